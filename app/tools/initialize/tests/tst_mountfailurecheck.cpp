// A mount the daemon cannot make, in the program's window over its media
// manager: the kernel here has no driver for HFS Plus, and the failure is
// told the user in the program's alert, with the volume and the reason.

#include "app/korvane.h"
#include "app/mainwindowcontroller.h"
#include "app/tests/apptest.h"
#include "app/tools/enginecheck/tests/enginecheck.h"
#include "framework/gui/guiapplication.h"
#include "framework/product/krapplication.h"
#include "media/mediaarbitration.h"
#include "tests/support/skip.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using kr::test::runCommand;
using kr::test::shellQuote;

class MountFailureCheck : public EngineCheck
{};

TEST_F(MountFailureCheck, AMountThatFailsIsShownWithItsReason)
{
    if (readFileText("/proc/filesystems").valueOr("").find("hfsplus") != std::string::npos)
        GTEST_SKIP() << "the kernel mounts HFS Plus here";
    const std::string image = m_root.file("photos.img");
    ASSERT_TRUE(runCommand("truncate -s 16M " + shellQuote(image)).ok());
    auto made = runCommand(std::string(KR_NEWFS_HFS) + " -J -v Photos " + shellQuote(image));
    ASSERT_TRUE(made.ok()) << made.err;
    auto loop = kr::test::LoopDevice::attach(image);
    if (!loop)
        GTEST_SKIP() << "no loop device can be made here";
    m_loop.emplace(std::move(*loop));
    ASSERT_TRUE(launch({}));
    ui::setShowAnimatedMenu(false);
    // The program's application object.
    QMGUIApplicationForm<KRApplication> application(ProductBuild::MainApplication);
    auto source = media::FakeDeviceSource::fromValue(Value::dictionary(
        {{"devices",
          Value::array({media::test::fakeDevice(
              m_loop->name(), 250, 16ull << 20, media::test::fakeDisk("", true))})},
         {"mounts", Value::array({})}}));
    ASSERT_TRUE(source);
    m_media = media::ExtFSMediaController::create(std::move(*source));
    ASSERT_TRUE(pump([&] { return m_media->initialListingDone(); }, 20s));
    media::attachDaemonArbitration(m_media);
    {
        app::KorvaneSession session(m_media);
        media::MediaPtr volume = m_media->mediaWithBSDName(m_loop->name());
        ASSERT_TRUE(volume);
        volume->applyProbeResult({{"fstype", Value(int64_t(media::FSType::HFSPlusJournaled))},
                                  {"name", Value("Photos")}});
        // The alert, read and closed as it comes up (modal or not).
        QString shown;
        QTimer answerer;
        answerer.setInterval(20);
        QObject::connect(&answerer, &QTimer::timeout, [&] {
            for (QWidget *top : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(top); box && box->isVisible()) {
                    shown = box->text() + "|" + box->informativeText();
                    box->done(0);
                }
        });
        answerer.start();
        ASSERT_EQ(m_media->mount(volume), 0);
        EXPECT_TRUE(pump(
            [&] {
                QCoreApplication::processEvents();
                return !shown.isEmpty();
            },
            30s))
            << "no alert; the daemon's log:\n"
            << logText();
        EXPECT_TRUE(shown.contains("Mount attempt failed for \"Photos\"")) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QString::fromStdString(m_loop->name()))) << shown.toStdString();
        // The daemon's status: no driver for the file system (ENODEV).
        EXPECT_TRUE(shown.contains("0xC013")) << shown.toStdString();
    }
}

} // namespace
} // namespace kr::tools::test
