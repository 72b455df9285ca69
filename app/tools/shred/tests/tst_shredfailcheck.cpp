// The Shred pane end to end on a failing drive: a disk whose sectors refuse
// writes, served by the FUSE faulty disk under a loop device. The pane must
// end in a failure naming the daemon's reason, never in success.

#include "app/mainwindowcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/panequestion.h"
#include "app/tools/enginecheck/tests/enginecheck.h"
#include "app/tools/shred/shredpane.h"
#include "media/mediaarbitration.h"
#include "tests/support/faultydisk.h"
#include "tests/support/skip.h"
#include "uikit/textfield.h"

#include <QComboBox>
#include <QTest>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using kr::test::runCommand;
using kr::test::shellQuote;

constexpr int kShredToolIndex = 10;

class ShredFailingDiskCheck : public EngineCheck
{};

TEST_F(ShredFailingDiskCheck, ADriveRefusingWritesEndsInShredFailed)
{
    KR_REQUIRE_FUSE();
    const uint64_t bytes = 64ull << 20;
    const std::string image = m_root.file("faulty.img");
    ASSERT_TRUE(runCommand("truncate -s " + std::to_string(bytes) + " " + shellQuote(image)).ok());
    // Sectors a little way into the drive refuse every write: the erase
    // reaches them whatever it writes first.
    auto faulty = kr::test::FaultyDisk::start(image, kr::test::FaultMap().writeFail(40960, 64));
    if (!faulty)
        GTEST_SKIP() << faulty.error().describe();
    auto loop = faulty->attachLoop();
    if (!loop)
        GTEST_SKIP() << loop.error().describe();
    ASSERT_TRUE(launch({KR_KRSE, KR_NEWFS_HFS}));

    app::test::AppFixture f;
    // The media model's probes log through the application object: they end first.
    media::test::MediaModelEnd modelEnd(m_media);
    DelayedCalls::main().useRealClock(); // the engine's steps run on the real clock
    Value::Array devices{media::test::fakeDevice(
        (*loop)->name(), 250, bytes, media::test::fakeDisk("GUID_partition_scheme", true))};
    auto source = media::FakeDeviceSource::fromValue(
        Value::dictionary({{"devices", Value(std::move(devices))}, {"mounts", Value::array({})}}));
    ASSERT_TRUE(source);
    m_media = media::ExtFSMediaController::create(std::move(*source));
    ASSERT_TRUE(pump([&] { return m_media->initialListingDone(); }, 20s));
    // Claims go to the daemon, as in the application.
    media::attachDaemonArbitration(m_media);
    media::MediaPtr drive = m_media->mediaWithBSDName((*loop)->name());
    ASSERT_TRUE(drive);

    app::registerShredPane();
    std::vector<app::PaneQuestion> questions;
    app::setPaneQuestionHook([&](const app::PaneQuestion &q) {
        questions.push_back(q);
        return std::optional<int>(1);
    });
    app::MainWindowController &w = f.window();
    if (w.runEntry(kShredToolIndex))
        w.newEntry(kShredToolIndex);
    app::ToolController *tool = w.tools()[kShredToolIndex];
    auto *pane = dynamic_cast<app::AniShredDelegate *>(tool->delegate());
    ASSERT_TRUE(pane);
    pane->engine()->setMediaController(m_media);
    w.setDevices({drive});
    w.selectMedia(drive);
    if (w.selectedMedia() != drive)
        w.setSelectedMedia(drive);
    // "1 Pass (Zeros)"
    pane->strengthMenu()->setCurrentIndex(pane->strengthMenu()->findData(0));
    ASSERT_FALSE(pane->engine()->freeSpaceOnly());

    QTest::mouseClick(tool->outlets().startPerform, Qt::LeftButton);
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return pane->isRunning();
        },
        20s))
        << "the run did not start";
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return !pane->isRunning();
        },
        300s))
        << "no end";
    EXPECT_EQ(questions.size(), 1u) << "a whole drive is erased after the question";
    const QString title = pane->helpDescription ? pane->helpDescription->stringValue() : QString();
    const QString message
        = pane->abortDoneMessage ? pane->abortDoneMessage->stringValue() : QString();
    const QString end = title + "|" + message;
    EXPECT_FALSE(end.contains("Completed Successfully")) << end.toStdString();
    EXPECT_TRUE(end.contains("Shred Failed")) << end.toStdString() << "\n" << logText();
    // The daemon's reason follows the title.
    EXPECT_TRUE(message.startsWith("Shred Failed: ") && message.size() > 14) << end.toStdString();
    // A failed write reached the disk and was refused.
    auto writes = faulty->writes();
    ASSERT_TRUE(writes) << writes.error().describe();
    EXPECT_TRUE(
        std::any_of(writes->begin(), writes->end(), [](const auto &r) { return r.failed; }));
    // The failed run gave its claim of the drive up.
    EXPECT_EQ(freeForAnotherClient((*loop)->name()), "") << logText();
    app::setPaneQuestionHook({});
    app::ToolInterfaceRegistry::unregisterInterface("AniShred");
    m_media.reset();
    ASSERT_TRUE(faulty->stop().ok());
}

} // namespace
} // namespace kr::tools::test
