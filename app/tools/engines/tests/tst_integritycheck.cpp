// The integrity-check engine against a fake daemon and a hand-moved clock:
// repeated measurements for the chosen time, the sample store and the
// graph's widening axis, stop, cancel and failure.

#include "app/tools/engines/integritycheck.h"
#include "enginetestsupport.h"
#include "mediafixture.h"
#include "uikit/progressbar.h"

#include <QComboBox>

namespace kr::tools::test {
namespace {

// Plays the engine's surroundings by hand: the fake port records the commands it starts, end()
// delivers their results, and the clock stands still until a test changes `now`. Nothing here runs
// in real time.
class IntegrityCheck : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_TRUE(media["sdz"]);
        // The reference the engine holds while the device is open; after the end it has to be 0
        // again.
        port->answers["openDevice:"] = Value(int64_t(4));
        pane.engine = &engine;
        engine.setClock([this] { return now; });
        engine.setDelegate(&pane);
        engine.setProgressBar(&bar);
        engine.setGraphView(&graph);
        engine.setGraphTypePopup(&graphType);
        engine.setTestTypePopup(&testType);
        engine.setSizePopup(&size);
        engine.setTimePopup(&time);
        // The popups are plain combo boxes without entries, and an index can be selected only once
        // this call has filled them. It therefore comes after the setters and before any test
        // picks a row.
        engine.awakeFromNib();
        engine.setDevice(media["sdz"]);
        engine.windowDidLoad();
    }
    void TearDown() override
    {
        engine.windowWillClose(nullptr);
        EngineTest::TearDown();
    }
    // Reports the running measurement as ended. If the test goes on, the engine starts the next
    // one within this same call, so the port's count of starts can be checked straight afterwards.
    void end(double timing)
    {
        engine.endAsyncCommand(Value::dictionary({{"error", Value("")}, {"time", Value(timing)}}));
    }

    // The fraction is deliberate: an engine that cut its start to 500 would take 560.25 as past a
    // 60-second end, although exactly 60 seconds have gone by.
    double now = 500.25;
    FakeMedia media;
    FakePane pane;
    ui::ProgressbarWithPercentage bar;
    ui::KRIntegrityView graph;
    QComboBox graphType, testType, size, time;
    KRIntegrityCheck engine;
};

TEST_F(IntegrityCheck, RepeatsTheChosenMeasurementUntilTheTimeHasPassed)
{
    testType.setCurrentIndex(2);
    size.setCurrentIndex(0);
    time.setCurrentIndex(0); // 1 minute
    engine.doIntegrityCheck();
    EXPECT_TRUE(engine.inProgress());
    EXPECT_EQ(engine.testSeconds(), 60);
    EXPECT_EQ(engine.capacity(), 1200u);
    ASSERT_EQ(port->starts.size(), 1u);
    EXPECT_EQ(port->starts[0].op, "startBenchTest:");
    EXPECT_EQ(port->starts[0].command["type"].toString(), "randread");
    EXPECT_EQ(port->starts[0].command["size"].toInt64(), 32768);
    EXPECT_EQ(port->starts[0].command["dev"].toString(), "sdz");

    // 30 of 60 seconds have passed, hence the 50 on the bar.
    now += 30;
    end(50);
    EXPECT_DOUBLE_EQ(bar.doubleValue(), 50);
    EXPECT_EQ(port->starts.size(), 2u);
    now += 30; // exactly at the end: one more
    end(50);
    EXPECT_EQ(port->starts.size(), 3u);
    EXPECT_TRUE(pane.finishes.empty());
    now += 0.001; // past the end, however little
    end(60);
    EXPECT_EQ(port->starts.size(), 3u);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Integrity Check Completed Successfully");
    EXPECT_DOUBLE_EQ(bar.doubleValue(), 100);
    EXPECT_FALSE(engine.inProgress());
    EXPECT_EQ(port->callCount("closeDevice:"), 1u);
    // One sample for each measurement that ended, including the last one, which came after the
    // time was up.
    EXPECT_EQ(engine.nSamples(), 3);
    EXPECT_EQ(graph.testSampleCount(), 3);
}

TEST_F(IntegrityCheck, StoreGrowsByHalfAndTheAxisByFive)
{
    time.setCurrentIndex(0);
    engine.doIntegrityCheck();
    for (int i = 0; i < 40; ++i)
        end(100);
    EXPECT_EQ(engine.maxSamples(), 40);
    EXPECT_EQ(graph.maxGraphSamples(), 40);
    end(100);
    EXPECT_EQ(engine.maxSamples(), 45) << "widened when the curve reached its end";
    EXPECT_EQ(graph.maxGraphSamples(), 45);
    EXPECT_EQ(graph.testSampleCount(), 41);
    // 41 samples are stored so far; i from 41 to 1199 adds 1159 and fills the store to exactly
    // 1200. It grows only with the next one, to 1200 + 600 = 1800.
    for (int i = 41; i < 1200; ++i)
        end(100);
    EXPECT_EQ(engine.capacity(), 1200u);
    end(100);
    EXPECT_EQ(engine.capacity(), 1800u) << "grown by half when full";
    EXPECT_EQ(engine.nSamples(), 1201);
    EXPECT_TRUE(pane.finishes.empty()) << "the clock did not move";
}

TEST_F(IntegrityCheck, StopCompletesAfterTheRunningMeasurement)
{
    engine.doIntegrityCheck();
    // A stop sets the chosen time to 0 and leaves the running measurement alone, so nothing is
    // reported until that one ends.
    engine.stop();
    EXPECT_EQ(engine.testSeconds(), 0);
    EXPECT_TRUE(pane.finishes.empty());
    // No time has passed, and 0 is not past a limit of 0. By the rule that an exact end still gets
    // one more measurement the test would go on, so a stop has to end it regardless.
    end(70); // in the start's very second
    EXPECT_EQ(port->starts.size(), 1u);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Integrity Check Completed Successfully");
    EXPECT_DOUBLE_EQ(bar.doubleValue(), 100);
    EXPECT_EQ(engine.nSamples(), 1);
}

TEST_F(IntegrityCheck, FailedMeasurementFailsTheTest)
{
    engine.doIntegrityCheck();
    end(70);
    // The second measurement fails after a good first one. Its info text becomes the message, and
    // no third one is started.
    engine.endAsyncCommand(
        Value::dictionary({{"error", Value("exit")}, {"info", Value("I/O error on sdz.")}}));
    EXPECT_EQ(port->starts.size(), 2u);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_FALSE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Integrity Check Failed");
    EXPECT_EQ(pane.finishes[0].message, "I/O error on sdz.");
    EXPECT_FALSE(engine.inProgress());
}

TEST_F(IntegrityCheck, StoppedTestEndsOnceAsCancelled)
{
    engine.doIntegrityCheck();
    // Read before the close, so that the abort command can be compared with the serial of the
    // command that was running.
    const int32_t serial = engine.helperCommand();
    engine.performClose();
    ASSERT_EQ(port->callCount("abortAsyncCommand:"), 1u);
    EXPECT_EQ(port->calls.back().command["cmdserial"].toInt64(), serial);
    // A cancelled command may be answered by both callbacks, and only the first may produce a
    // finish.
    engine.endAsyncCommand(Value::dictionary({{"error", Value("killed")}}));
    engine.commandDidCancel(Value());
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].abortSeen);
    EXPECT_FALSE(engine.inProgress());
    EXPECT_EQ(engine.deviceRef(), 0);
    EXPECT_EQ(port->starts.size(), 1u);
}

TEST_F(IntegrityCheck, GraphKindChangesWaitForTheEnd)
{
    time.setCurrentIndex(0);
    engine.doIntegrityCheck();
    graphType.setCurrentIndex(1);
    engine.graphTypeAction();
    // The popup already shows the new kind, but the graph keeps the old one while samples are
    // still coming in.
    end(80);
    EXPECT_EQ(graph.graphType(), 0);
    // 61 seconds is past the chosen minute, so the next end finishes the test and the waiting
    // choice is applied.
    now += 61;
    end(80);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_EQ(graph.graphType(), 1);
    graphType.setCurrentIndex(2);
    engine.graphTypeAction();
    EXPECT_EQ(graph.graphType(), 2);
}

} // namespace
} // namespace kr::tools::test
