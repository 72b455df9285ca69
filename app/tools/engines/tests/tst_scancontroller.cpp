/*
 * Drives the surface scan engine over a port that records commands, with the test in the helper's
 * place. A run goes from start(), which sends one command with the options, through
 * progressReport, which moves the bar and may be passed on to the pane, to endAsyncCommand or
 * commandDidCancel, which give the pane its one finish. The serial kept in helperCommand() links
 * the stages: it is set by the start, used to abort, and back at 0 after an end.
 */
#include "app/tools/engines/scancontroller.h"
#include "enginetestsupport.h"
#include "uikit/progressbar.h"

namespace kr::tools::test {
namespace {

// The engine asks implementsProgressReport() before it forwards a report, so turning
// forwardReports off gives a pane without that call.
struct ScanPane : FakePane
{
    bool implementsProgressReport() const override { return forwardReports; }
    void progressReport(const Value &progress) override { reports.push_back(progress); }
    bool forwardReports = true;
    std::vector<Value> reports;
};

class Scan : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        engine = std::make_unique<KRScanController>();
        pane.engine = engine.get();
        engine->setDelegate(&pane);
        engine->setProgressBar(&bar);
        engine->setDevice(std::make_shared<media::ExtFSMedia>("sdb"));
        // Comes after the device and the bar are set, and puts the options back to their starting
        // values, so tests set options after this point.
        engine->windowDidLoad();
    }
    void TearDown() override
    {
        // The engine is destroyed while the pane and bar it points to, and the base fixture, still
        // exist.
        engine.reset();
        EngineTest::TearDown();
    }
    ui::ProgressbarWithPercentage bar;
    ScanPane pane;
    std::unique_ptr<KRScanController> engine;
};

TEST_F(Scan, StartSendsExactlyTheFourKeysWithTheOptions)
{
    const struct
    {
        bool spare, ext, low;
    } rows[]
        = {{false, false, false}, {true, false, true}, {false, true, false}, {true, true, true}};
    for (const auto &row : rows) {
        port->starts.clear();
        // The options are set by property name, as a bound check box would do it, so the names are
        // part of what is tested.
        engine->setProperty("spareBlocks", row.spare);
        engine->setProperty("extendedScan", row.ext);
        engine->setProperty("lowpri", row.low);
        engine->start();
        ASSERT_EQ(port->starts.size(), 1u);
        EXPECT_EQ(port->starts[0].op, "startScan:");
        const Value &args = port->starts[0].command;
        std::vector<std::string> keys;
        for (const auto &[key, value] : args.asDictionary())
            keys.push_back(key);
        // Comparing the whole list, in the dictionary's own order, fails on an additional key as
        // well as on a missing one.
        EXPECT_EQ(keys, (std::vector<std::string>{"dev", "extScan", "lowpri", "spareBlks"}));
        EXPECT_EQ(args["dev"].toString(), "sdb");
        EXPECT_EQ(args["spareBlks"], Value(row.spare));
        EXPECT_EQ(args["extScan"], Value(row.ext));
        EXPECT_EQ(args["lowpri"], Value(row.low));
        EXPECT_TRUE(engine->inProgress());
        // The port hands out nextSerial and then counts on, so the command just started has the
        // number before it.
        EXPECT_EQ(engine->helperCommand(), port->nextSerial - 1);
        // The engine goes to the proxy under "delegate" with its identifier.
        ASSERT_TRUE(port->lastDelegate);
        EXPECT_EQ(port->lastDelegate->delegateID(), engine->delegateID());
        // Ends the run, so that the next row starts from an idle engine.
        engine->endAsyncCommand(Value::dictionary({}));
    }
}

TEST_F(Scan, SetUpClearsLowPriority)
{
    engine->setLowpri(true);
    // Loading the window again must not carry over the low priority from an earlier use.
    engine->windowDidLoad();
    EXPECT_FALSE(engine->lowpri());
}

// The bar is 100 * current / max, so 250 of 1000 gives 25 and 512 of 1024 gives 50. Further keys
// such as info and addr do not change that, and they have to reach the pane intact.
TEST_F(Scan, BarFollowsCurrentOverMaxAndReportsPassUnchanged)
{
    engine->start();
    const struct
    {
        Value report;
        double bar;
    } rows[] = {
        {Value::dictionary({{"current", 0}, {"max", 1000}}), 0},
        {Value::dictionary({{"current", 250}, {"max", 1000}}), 25},
        {Value::dictionary({{"current", 1}, {"max", 3}}), 100.0 / 3},
        {Value::dictionary(
             {{"current", 512}, {"max", 1024}, {"info", "BAD"}, {"addr", Value(uint64_t(262144))}}),
         50},
        {Value::dictionary({{"current", 1024}, {"max", 1024}}), 100},
    };
    for (const auto &row : rows) {
        engine->progressReport(row.report);
        EXPECT_DOUBLE_EQ(bar.doubleValue(), row.bar);
    }
    ASSERT_EQ(pane.reports.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(pane.reports[i], rows[i].report);

    // A pane without the call gets none.
    pane.forwardReports = false;
    // The bar falls from 100 back to 25, which shows that the engine did handle this report
    // although the pane got nothing.
    engine->progressReport(rows[1].report);
    EXPECT_EQ(pane.reports.size(), std::size(rows));
    EXPECT_DOUBLE_EQ(bar.doubleValue(), 25);
}

// The info text is shown after a failure only, behind a fixed sentence. With no info that sentence
// stands alone, with its trailing space.
TEST_F(Scan, EndTextsBySuccessOrFailure)
{
    const struct
    {
        Value result;
        bool success;
        const char *message;
        const char *title;
    } rows[] = {
        {Value::dictionary({}), true, "", "Scan Check Completed Successfully"},
        {Value::dictionary({{"error", ""}, {"info", "ignored"}}),
         true,
         "",
         "Scan Check Completed Successfully"},
        {Value::dictionary({{"error", "failed"}, {"info", "Input/output error (5)"}}),
         false,
         "A hardware failure may have occurred. Input/output error (5)",
         "Scan Failed"},
        {Value::dictionary(
             {{"error", "not_started"}, {"info", "Asynchronous command could not be started."}}),
         false,
         "A hardware failure may have occurred. Asynchronous command could not be started.",
         "Scan Failed"},
        {Value::dictionary({{"error", "x"}}),
         false,
         "A hardware failure may have occurred. ",
         "Scan Failed"},
    };
    for (const auto &row : rows) {
        pane.finishes.clear();
        pane.reinitializations = 0;
        engine->start();
        engine->endAsyncCommand(row.result);
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_EQ(pane.finishes[0].success, row.success);
        EXPECT_EQ(pane.finishes[0].message, row.message);
        EXPECT_EQ(pane.finishes[0].title, row.title);
        EXPECT_EQ(pane.reinitializations, 1);
        EXPECT_FALSE(engine->inProgress());
        // The serial is given up after success and failure alike, so a later stop has no command
        // left to abort.
        EXPECT_EQ(engine->helperCommand(), 0);
        if (row.success) {
            EXPECT_DOUBLE_EQ(bar.doubleValue(), 100);
        }
    }
}

// A stop has two halves: the abort is sent, then the helper confirms. The pane is told at the
// second, so the run still counts as going on in between.
TEST_F(Scan, StopAbortsWithoutAskingAndTheCancelEndsOnceAsCancelled)
{
    engine->start();
    const int32_t serial = engine->helperCommand();
    engine->performClose();
    EXPECT_TRUE(engine->abort());
    ASSERT_EQ(port->callCount("abortAsyncCommand:"), 1u);
    EXPECT_EQ(port->calls.back().command["cmdserial"].toInt64(), serial);
    // The scan is asked to stop and is not killed, unlike the permission and preference steps of
    // the repair engine, which send dieNow.
    EXPECT_FALSE(port->calls.back().command.contains("dieNow"));
    EXPECT_TRUE(pane.finishes.empty());

    engine->commandDidCancel(Value::dictionary({{"error", "cancelled"}}));
    ASSERT_EQ(pane.finishes.size(), 1u);
    // The result holds an error, but because a stop was asked for, the end is a cancel: success,
    // with no title and no message.
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_TRUE(pane.finishes[0].abortSeen);
    EXPECT_TRUE(pane.finishes[0].message.isEmpty());
    EXPECT_TRUE(pane.finishes[0].title.isEmpty());
    EXPECT_FALSE(engine->abort());
    EXPECT_FALSE(engine->inProgress());
    EXPECT_EQ(pane.reinitializations, 1);
}

TEST_F(Scan, IdleStopClosesThroughTheBase)
{
    // With no command running there is nothing to abort or to wait for, so the pane gets its
    // finish at once.
    engine->performClose();
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 0u);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_TRUE(pane.finishes[0].title.isEmpty());
}

} // namespace
} // namespace kr::tools::test
