// The Integrity Check pane through its widgets: which popups are on when,
// the question before a writing test only, the unmount before a run and its
// two ends, and a run's samples and cancel.

#include "app/applicationside.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/engines/tests/enginetestsupport.h"
#include "app/tools/integrity/integritypane.h"
#include "kittest.h"
#include "uikit/textfield.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// The tool's index in the window's tool list, used both to open it and to find its controller.
constexpr int kIntegrityTool = 6;

// Stands in for the application and notes which media are to be mounted again, without mounting
// them.
struct RemountSide : ApplicationSide
{
    void queueMediaForRemount(const media::MediaPtr &medium) override { queued.push_back(medium); }
    std::vector<media::MediaPtr> queued;
};

class IntegrityPaneTest : public ::testing::Test
{
protected:
    // The interface is registered before the window is made, and the side, port and sheet are in
    // place before the tool opens.
    void SetUp() override
    {
        registerIntegrityPane();
        fixture = std::make_unique<AppFixture>(true);
        side = std::make_shared<RemountSide>();
        setApplicationSide(side);
        port = std::make_shared<tools::test::FakePort>();
        tools::EngineCommandPort::install(port);
        tools::KROperationController::setConfirmationSheet(
            [this](const tools::ConfirmQuestion &q) -> std::optional<int> {
                // Recorded before onQuestion runs, so the question is kept even when that callback
                // changes the device.
                questions.push_back(q);
                if (onQuestion)
                    onQuestion();
                return answer;
            });
        openTool(w(), kIntegrityTool);
        pane = dynamic_cast<IntegrityDelegate *>(tool()->delegate());
        ASSERT_TRUE(pane);
        // Replaces the real unmount: the request is noted and its delegate kept in pending, so a
        // test decides when the unmount ends and whether it failed.
        pane->setUnmountAll([this](const media::MediaPtr &m, tools::UnmountAllDelegate d) {
            unmounts.push_back(m);
            pending = std::move(d);
        });
    }
    // The window and its pane go first, while the side and the port they use are still installed.
    void TearDown() override
    {
        tools::KROperationController::setConfirmationSheet({});
        fixture.reset();
        setApplicationSide(nullptr);
        tools::EngineCommandPort::install(nullptr);
        ToolInterfaceRegistry::unregisterInterface("AniIntegrity");
    }
    MainWindowController &w() { return fixture->window(); }
    ToolController *tool() { return w().tools()[kIntegrityTool]; }
    media::MediaPtr operator[](const char *name) { return (*fixture)[name]; }
    // In the order graph type, test type, size, time; the expected arrays below follow it.
    std::array<bool, 4> popupsOn()
    {
        return {pane->graphTypePopup->isEnabled(),
                pane->testTypePopup->isEnabled(),
                pane->sizePopup->isEnabled(),
                pane->timePopup->isEnabled()};
    }
    // A drive without mounted volumes.
    media::MediaPtr unmountedDrive()
    {
        w().showDrives();
        auto drive = (*this)["sdd"];
        w().selectMedia(drive);
        return drive;
    }

    std::unique_ptr<AppFixture> fixture;
    std::shared_ptr<RemountSide> side;
    std::shared_ptr<tools::test::FakePort> port;
    std::vector<tools::ConfirmQuestion> questions;
    std::optional<int> answer = 1;
    std::function<void()> onQuestion;
    std::vector<media::MediaPtr> unmounts;
    tools::UnmountAllDelegate pending;
    IntegrityDelegate *pane = nullptr;
};

// Follows the popups through no medium, a chosen drive, a run and Done. The graph type is the odd
// one: off when the drive is chosen, on from the first run.
TEST_F(IntegrityPaneTest, PopupsFollowTheMediumAndTheRun)
{
    using On = std::array<bool, 4>;
    EXPECT_EQ(popupsOn(), (On{false, false, false, false})) << "no medium";
    EXPECT_EQ(pane->testTypePopup->count(), 4);
    EXPECT_EQ(pane->sizePopup->currentText(), "1MiB");
    EXPECT_EQ(pane->timePopup->currentText(), "30 minutes");
    auto drive = unmountedDrive();
    ASSERT_EQ(pane->engine()->device(), drive);
    EXPECT_EQ(popupsOn(), (On{false, true, true, true}));
    EXPECT_TRUE(tool()->outlets().startPerform->isEnabled());
    pane->testTypePopup->setCurrentIndex(0); // Sustained Read
    tool()->performAction();
    EXPECT_TRUE(questions.empty()) << "a reading test starts unasked";
    EXPECT_EQ(popupsOn(), (On{true, false, false, false}));
    EXPECT_EQ(pane->progressDescription->stringValue(), "Running Integrity Check");
    ASSERT_EQ(port->startOps(), (std::vector<std::string>{"startBenchTest:"}));
    EXPECT_EQ(port->starts[0].command["type"].toString(), "sustread");
    EXPECT_EQ(port->starts[0].command["dev"].toString(), "sdd");
    EXPECT_FALSE(tool()->outlets().startPerform->isEnabled());

    // Three samples, then a cancel.
    for (int i = 0; i < 3; ++i)
        pane->engine()->endAsyncCommand(Value::dictionary({{"time", Value(80.0 + i)}}));
    // Each end of a command adds one sample, so three ends give three.
    EXPECT_EQ(pane->graphView->testSampleCount(), 3);
    // Cancelling takes two steps: cancel() sends the abort and changes the text, but the run ends
    // when the engine hears commandDidCancel. The samples taken so far stay in the graph.
    EXPECT_TRUE(pane->cancel());
    EXPECT_EQ(pane->progressDescription->stringValue(), "Canceling Integrity Check");
    EXPECT_GE(port->callCount("abortAsyncCommand:"), 1u);
    pane->engine()->commandDidCancel(Value::dictionary({}));
    EXPECT_FALSE(pane->isRunning());
    EXPECT_TRUE(pane->cancelled);
    EXPECT_EQ(pane->graphView->testSampleCount(), 3);
    pane->performDone();
    EXPECT_EQ(popupsOn(), (On{true, true, true, true}));
}

// Calls shouldPerformAction directly, so even a yes starts nothing and the port must stay empty to
// the end.
TEST_F(IntegrityPaneTest, AWritingTestAsksAndAChangedDeviceStopsIt)
{
    unmountedDrive();
    pane->testTypePopup->setCurrentIndex(1); // Sustained Write
    answer = 0;
    EXPECT_FALSE(pane->shouldPerformAction(tool()));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "Continue With Integrity Check?");
    EXPECT_EQ(questions[0].okTitle, "Check Integrity");
    answer = 1;
    EXPECT_TRUE(pane->shouldPerformAction(tool()));

    LogRecorder log;
    // Changes the engine's device while the question is open. The answer is still 1, so the
    // refusal comes from the device no longer being the one asked about.
    onQuestion = [this] { pane->engine()->setDevice((*this)["sdb"]); };
    pane->testTypePopup->setCurrentIndex(3); // Random Write
    EXPECT_FALSE(pane->shouldPerformAction(tool()));
    EXPECT_TRUE(log.has("integrity: invalid device"));
    EXPECT_TRUE(port->starts.empty());
}

// The first Start only begins the unmount. The test then completes it by hand and sees the volume
// queued for remounting and the run begin.
TEST_F(IntegrityPaneTest, MountedVolumesAreUnmountedFirstAndRemountedAfter)
{
    w().showDrives();
    auto drive = (*this)["sdb"];
    w().selectMedia(drive);
    pane->testTypePopup->setCurrentIndex(0);
    tool()->performAction();
    ASSERT_EQ(unmounts.size(), 1u);
    EXPECT_EQ(unmounts[0], drive);
    EXPECT_TRUE(pane->unmountInProgress());
    EXPECT_FALSE(tool()->outlets().startPerform->isEnabled()) << "Start off meanwhile";
    EXPECT_EQ(pane->helpDescription->stringValue(),
              "Korvane is attempting to unmount the volume in preparation for the check. "
              "Please wait.");
    EXPECT_TRUE(port->starts.empty());
    // The second argument tells whether the unmount failed; false lets the run go on.
    pending.didComplete(drive, false);
    EXPECT_FALSE(pane->unmountInProgress());
    ASSERT_EQ(side->queued.size(), 1u);
    EXPECT_TRUE(tool()->isPerformViewVisible());
    // The start is a delayed call with no wait, so advancing the clock by zero is enough to let it
    // run. Without this the port would still be empty.
    DelayedCalls::main().advance(std::chrono::milliseconds(0));
    EXPECT_EQ(port->startOps(), (std::vector<std::string>{"startBenchTest:"}));
    EXPECT_TRUE(pane->isRunning());
}

// The same path with a failed unmount: nothing is queued for remounting, as nothing was unmounted.
TEST_F(IntegrityPaneTest, AFailedUnmountEndsTheRunWithItsMessage)
{
    w().showDrives();
    auto drive = (*this)["sdb"];
    w().selectMedia(drive);
    tool()->performAction();
    ASSERT_EQ(unmounts.size(), 1u);
    pending.didComplete(drive, true);
    EXPECT_FALSE(pane->unmountInProgress());
    EXPECT_TRUE(pane->cancelled);
    EXPECT_EQ(pane->helpDescription->stringValue(),
              "Korvane could not unmount the volume. It may be in use by another application.");
    EXPECT_TRUE(side->queued.empty());
    // Gives a wrongly scheduled start the chance to run before the port is checked.
    DelayedCalls::main().advance(std::chrono::milliseconds(0));
    EXPECT_TRUE(port->starts.empty());
}

// Feeds twelve samples that go 60, 70, 80, 90 and round again, so the saved picture shows a graph
// with some shape.
TEST_F(IntegrityPaneTest, Gallery)
{
    w().window()->resize(1100, 760);
    unmountedDrive();
    tool()->performAction();
    for (int i = 0; i < 12; ++i)
        pane->engine()->endAsyncCommand(
            Value::dictionary({{"time", Value(60.0 + (i % 4) * 10.0)}}));
    pumpQueued();
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    QImage image = w().window()->grab().toImage();
    EXPECT_TRUE(image.save(folder + "/tool-integrity-running.png"));
    EXPECT_FALSE(image.isNull());
}

} // namespace
