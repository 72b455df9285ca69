// The Scan tool end to end: opened from the tool menu of the main window,
// Start pressed, the pane's engine runs krscan through the real daemon on a
// loop device over the FUSE faulty disk, whose unreadable sectors come back
// as bad blocks in the pane's log, summary and end.

#include "app/applicationside.h"
#include "app/mainwindowcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/engines/engineport.h"
#include "app/tools/scanpane/aniscandelegate.h"
#include "daemon/tests/daemonfixture.h"
#include "kittest.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "tests/support/faultydisk.h"
#include "tests/support/skip.h"
#include "uikit/completionbanner.h"
#include "uikit/textfield.h"
#include "uikit/userdefaultscontroller.h"

#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;
using namespace std::chrono_literals;

namespace {

struct NullDelegate : HelperDelegate
{
    void endAsyncCommand(const Value &) override {}
    void progressReport(const Value &) override {}
    void commandDidCancel(const Value &) override {}
    std::string delegateID() override { return ""; }
};

class ScanPaneThroughTheDaemon : public kr::test::DaemonTest
{
protected:
    void SetUp() override
    {
        ::setenv("LC_ALL", "en_US.UTF-8", 1);
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        KR_REQUIRE_FUSE();
        tools::EngineCommandPort::install(nullptr);
        ASSERT_GT(startDaemon(), 0);
        ASSERT_TRUE(waitForSocket());
        HelperLaunchConfig config;
        config.socketPath = m_socket;
        ASSERT_EQ(
            launchHelperWithArgs(KR_KORVANED, {}, std::make_shared<NullDelegate>(), true, config),
            0);
        ASSERT_TRUE(KRHelperProxy::sharedHelperProxy());
    }
    void TearDown() override
    {
        releaseHelperRootProxy();
        DaemonTest::TearDown();
    }
    kr::test::TempDir m_dir;
};

TEST_F(ScanPaneThroughTheDaemon, UnreadableSectorsInThreeBlocksAreLoggedCountedAndWarned)
{
    const std::string image = m_dir.file("faulty.img");
    ASSERT_TRUE(kr::test::makeSparseImage(image, 8 << 20));
    // Three unreadable sectors, each in a scan block of its own.
    auto disk = kr::test::FaultyDisk::start(
        image, kr::test::FaultMap().readFail(2000).readFail(6000).readFail(12000));
    KR_SKIP_IF_FAILED(disk);
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);
    const std::string name = (*loop)->name();

    registerScanPane();
    AppFixture f;
    // The daemon's callbacks and the engine's steps run on the real clock.
    DelayedCalls::main().useRealClock();
    ui::UserDefaultsController::shared().setValue("BadBlockThreshold", 2);
    auto source = media::FakeDeviceSource::fromValue(Value::dictionary({
        {"devices",
         Value::array({media::test::fakeDevice(
             name, 250, 8 << 20, media::test::fakeDisk("FDisk_partition_scheme", true))})},
        {"mounts", Value::array({})},
    }));
    ASSERT_TRUE(source.ok());
    auto controller = media::ExtFSMediaController::create(std::move(*source));
    // The model's probes log through the application object: they end first.
    media::test::MediaModelEnd modelEnd(controller);
    ASSERT_TRUE(pumpUntil([&] { return controller->initialListingDone(); }, 20s));
    media::MediaPtr medium = controller->mediaWithBSDName(name);
    ASSERT_TRUE(medium);

    MainWindowController &w = f.window();
    w.window()->resize(1200, 800);
    w.setDevices({medium});
    openTool(w, 4);
    ToolController *tool = w.currentTool();
    ASSERT_TRUE(tool);
    auto *pane = dynamic_cast<AniScanDelegate *>(tool->delegate());
    ASSERT_TRUE(pane);
    pane->mediaController = controller;
    struct Shown
    {
        bool critical;
        QString message;
    };
    std::vector<Shown> alerts;
    pane->alert = [&](bool critical, const QString &, const QString &message) {
        alerts.push_back({critical, message});
    };
    w.setSelectedMedia(medium);
    pumpQueued();
    ASSERT_TRUE(pane->allowsPerforming());
    // No choice on: no question, nothing mounted: the scan starts at once.
    QTest::mouseClick(tool->outlets().startPerform, Qt::LeftButton);
    ASSERT_TRUE(pane->isRunning());
    ASSERT_GT(pane->engine()->helperCommand(), 0);
    ASSERT_TRUE(pumpUntil([&] { return !pane->isRunning(); }, 180s));

    const QString log = pane->logText->toPlainText();
    EXPECT_EQ(log.count("Error: Block "), 3) << log.toStdString();
    EXPECT_EQ(pane->scanLog().badBlocks(), 3u);
    // The summary on top, then the three lines.
    EXPECT_TRUE(log.contains(QRegularExpression(
        "^Scanned [0-9,]+ of [0-9,]+ blocks\\. [0-9.]+% \\(3\\) are bad or suspect\\.\n\nError: ")))
        << log.toStdString();
    EXPECT_TRUE(pane->abortDoneMessage->stringValue().contains("(3) are bad or suspect."));
    // Bad blocks make the run's banner a failure.
    EXPECT_EQ(ui::KRSuccessAlert::sharedAlert().textField()->stringValue(),
              ui::KRSuccessAlert::textForType(ui::KRSuccessAlert::Failed, tool->title()));
    // Over the threshold of two: the drive is called out.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].critical);
    EXPECT_TRUE(alerts[0].message.endsWith(
        "contains a significant number of bad blocks. The drive should be replaced as soon as "
        "possible."));
    ui::UserDefaultsController::shared().setValue("BadBlockThreshold", QVariant());
    pane->leavingTool();
}

} // namespace
