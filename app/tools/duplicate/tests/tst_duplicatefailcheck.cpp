// The Duplicate pane end to end onto destinations that cannot take the copy:
// a drive refusing writes (the FUSE faulty disk under a loop device) and a
// drive another client of the daemon holds claimed. The run ends in
// "Duplication Failed", never in success, and the source is left as it was.

#include "app/mainwindowcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/panequestion.h"
#include "app/tools/duplicate/duplicatepane.h"
#include "app/tools/enginecheck/tests/enginecheck.h"
#include "media/mediaarbitration.h"
#include "tests/support/faultydisk.h"
#include "tests/support/skip.h"
#include "uikit/textfield.h"

#include <QListWidget>
#include <QTest>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using kr::test::runCommand;
using kr::test::shellQuote;

constexpr int kDuplicateToolIndex = 9;
constexpr uint64_t kSourceBytes = 48ull << 20;
constexpr uint64_t kTargetBytes = 64ull << 20;

class DuplicateFailureCheck : public EngineCheck
{
protected:
    void SetUp() override
    {
        EngineCheck::SetUp();
        if (IsSkipped())
            return;
        if (!makeDisk(kSourceBytes))
            GTEST_SKIP() << "no loop device can be made here";
        m_sourceImage = m_root.file("disk.img");
    }

    // Both whole disks in a media list, claims going to the daemon.
    void listDisks(const std::string &target)
    {
        Value::Array devices{
            media::test::fakeDevice(
                m_loop->name(), 250, kSourceBytes, media::test::fakeDisk("", true)),
            media::test::fakeDevice(target, 260, kTargetBytes, media::test::fakeDisk("", true))};
        auto source = media::FakeDeviceSource::fromValue(Value::dictionary(
            {{"devices", Value(std::move(devices))}, {"mounts", Value::array({})}}));
        ASSERT_TRUE(source);
        m_media = media::ExtFSMediaController::create(std::move(*source));
        ASSERT_TRUE(pump([&] { return m_media->initialListingDone(); }, 20s));
        media::attachDaemonArbitration(m_media);
    }

    // Runs the pane from the source disk onto `target`, the question answered
    // yes; the end texts, or an empty string when the run never ended.
    QString duplicateOnto(app::test::AppFixture &f, const std::string &target)
    {
        DelayedCalls::main().useRealClock(); // the engine's steps run on the real clock
        app::registerDuplicatePane();
        app::setPaneQuestionHook([&](const app::PaneQuestion &q) {
            m_questions.push_back(q);
            return std::optional<int>(1);
        });
        app::MainWindowController &w = f.window();
        if (w.runEntry(kDuplicateToolIndex))
            w.newEntry(kDuplicateToolIndex);
        app::ToolController *tool = w.tools()[kDuplicateToolIndex];
        auto *pane = dynamic_cast<app::AniDuplicateDelegate *>(tool->delegate());
        if (!pane) {
            ADD_FAILURE() << "no Duplicate pane";
            return {};
        }
        pane->engine()->setMediaController(m_media);
        w.setSelectedMedia(m_media->mediaWithBSDName(m_loop->name()));
        // The window hands its selection to the pane from its loop; the
        // destinations are offered once the pane has the source.
        const media::MediaPtr destination = m_media->mediaWithBSDName(target);
        const auto &valid = pane->validMedia();
        pump(
            [&] {
                QCoreApplication::processEvents();
                return std::find(valid.begin(), valid.end(), destination) != valid.end();
            },
            20s);
        const auto row = std::find(valid.begin(), valid.end(), destination);
        if (!destination || row == valid.end()) {
            ADD_FAILURE() << target << " is not offered as a destination";
            return {};
        }
        pane->destinationDevices()->setCurrentRow(int(row - valid.begin()));
        if (pane->selectedMedia() != destination) {
            ADD_FAILURE() << "the destination row did not select " << target;
            return {};
        }
        // The run's end text, as the tool posts it when the run is over (the
        // pane itself goes back to the main window's selection afterwards).
        QString end;
        auto ended = NotificationCenter::defaultCenter().addObserver(
            app::kToolOperationDidFinishNotification, [&](const Notification &n) {
                if (auto it = n.userInfo.find("message"); it != n.userInfo.end())
                    if (auto text = std::any_cast<std::string>(&it->second))
                        end = QString::fromStdString(*text);
            });
        QTest::mouseClick(tool->outlets().startPerform, Qt::LeftButton);
        pump(
            [&] {
                QCoreApplication::processEvents();
                return !end.isEmpty() && !pane->isRunning();
            },
            300s);
        app::setPaneQuestionHook({});
        app::ToolInterfaceRegistry::unregisterInterface("AniDuplicate");
        return end;
    }

    std::string fileSha(const std::string &path)
    {
        return runCommand("sha256sum " + shellQuote(path)).out.substr(0, 64);
    }

    std::string m_sourceImage;
    std::vector<app::PaneQuestion> m_questions;
};

TEST_F(DuplicateFailureCheck, ADestinationRefusingWritesEndsInDuplicationFailed)
{
    KR_REQUIRE_FUSE();
    const std::string original = m_root.file("original.img");
    ASSERT_TRUE(runCommand("cp " + shellQuote(m_sourceImage) + " " + shellQuote(original)).ok());
    const std::string image = m_root.file("faulty.img");
    ASSERT_TRUE(
        runCommand("truncate -s " + std::to_string(kTargetBytes) + " " + shellQuote(image)).ok());
    // Sectors a little way into the destination refuse every write.
    auto faulty = kr::test::FaultyDisk::start(image, kr::test::FaultMap().writeFail(20480, 64));
    if (!faulty)
        GTEST_SKIP() << faulty.error().describe();
    auto loop = faulty->attachLoop();
    if (!loop)
        GTEST_SKIP() << loop.error().describe();
    const std::string target = (*loop)->name();
    ASSERT_TRUE(launch({KR_KRDUPE}));
    app::test::AppFixture f;
    // The media model's probes log through the application object: they end first.
    media::test::MediaModelEnd modelEnd(m_media);
    listDisks(target);

    const QString end = duplicateOnto(f, target);
    ASSERT_FALSE(end.isEmpty()) << "no end\n" << logText();
    EXPECT_FALSE(end.contains("Completed Successfully")) << end.toStdString();
    EXPECT_TRUE(end.contains("Duplication Failed")) << end.toStdString() << "\n" << logText();
    EXPECT_TRUE(end.contains(QString::fromStdString(
        "'" + target + "' may have a hardware defect. A Scan is recommended.")))
        << end.toStdString();
    auto writes = faulty->writes();
    ASSERT_TRUE(writes) << writes.error().describe();
    EXPECT_TRUE(std::any_of(writes->begin(), writes->end(), [](const auto &r) { return r.failed; }))
        << "no write reached the failing sectors";
    // The failed run gave its claim of the destination up.
    EXPECT_EQ(freeForAnotherClient(target), "") << logText();
    // The source is read only.
    auto same = runCommand("cmp " + m_loop->path() + " " + shellQuote(original));
    EXPECT_TRUE(same.ok()) << same.out << same.err;
    m_media.reset();
    ASSERT_TRUE(faulty->stop().ok());
}

TEST_F(DuplicateFailureCheck, ADestinationAnotherClientHoldsIsLeftUnchanged)
{
    const std::string original = m_root.file("original.img");
    ASSERT_TRUE(runCommand("cp " + shellQuote(m_sourceImage) + " " + shellQuote(original)).ok());
    const std::string targetImage = m_root.file("target.img");
    ASSERT_TRUE(runCommand("head -c " + std::to_string(kTargetBytes) + " /dev/urandom > "
                           + shellQuote(targetImage))
                    .ok());
    auto targetLoop = kr::test::LoopDevice::attach(targetImage);
    if (!targetLoop)
        GTEST_SKIP() << "a second loop device cannot be made here";
    const std::string target = targetLoop->name();
    const std::string targetBefore = fileSha(targetLoop->path());
    ASSERT_FALSE(targetBefore.empty());
    ASSERT_TRUE(launch({KR_KRDUPE}));

    // Another client of the daemon claims the destination first.
    auto holder = connectFrontEnd("", false);
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->call("claimMedia:", {Value::dictionary({{"dev", target}})}, 20s)->toInt64(-1),
              0);
    ASSERT_TRUE(pump(
        [&] {
            auto claimed
                = holder->call("isMediaClaimed:", {Value::dictionary({{"dev", target}})}, 20s);
            return claimed && claimed->toBool();
        },
        20s))
        << "the other client's claim was not granted";

    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    listDisks(target);
    const QString end = duplicateOnto(f, target);
    ASSERT_FALSE(end.isEmpty()) << "no end\n" << logText();
    EXPECT_FALSE(end.contains("Completed Successfully")) << end.toStdString();
    EXPECT_TRUE(end.contains("Duplication Failed")) << end.toStdString() << "\n" << logText();
    EXPECT_EQ(fileSha(targetLoop->path()), targetBefore) << "the claimed destination was written";
    auto same = runCommand("cmp " + m_loop->path() + " " + shellQuote(original));
    EXPECT_TRUE(same.ok()) << same.out << same.err;
    holder.reset();
    m_media.reset();
}

} // namespace
} // namespace kr::tools::test
