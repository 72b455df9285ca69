// The benchtest and integrity-check engines through korvaned and krbench on
// a loop device.

#include "app/tools/engines/benchtestcontroller.h"
#include "app/tools/engines/integritycheck.h"
#include "enginecheck.h"
#include "media/daemonclient/commandport.h"
#include "uikit/progressbar.h"

#include <QComboBox>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;

// Gives each test a 64 MiB loop device of random bytes, so that a hash of the disk shows a block
// that was overwritten and not put back. The daemon is left to the tests, since each needs a
// different tool beside it.
class BenchCheck : public EngineCheck
{
protected:
    void SetUp() override
    {
        EngineCheck::SetUp();
        // A skip in the base class's SetUp() returns from that function only, so it has to be
        // asked for here before going on.
        if (IsSkipped())
            return;
        if (!makeDisk(64ull << 20))
            GTEST_SKIP() << "no loop device can be made here";
    }
};

TEST_F(BenchCheck, FullRunMeasuresFortyAndLeavesTheDataAsItWas)
{
    ASSERT_TRUE(launch({KR_KRBENCH}));
    const std::string before = sha256();
    // sha256() gives an empty string when the command fails; without this check two failures would
    // compare as equal at the end.
    ASSERT_EQ(before.size(), 64u);

    RecordingPane pane;
    ui::ProgressbarWithPercentage bar;
    ui::KRGraphView graph;
    QComboBox graphType, testType, profiles;
    // Declared after the pane and the widgets, so it is destroyed before them: it is handed plain
    // pointers to them.
    KRBenchtestController engine;
    pane.engine = &engine;
    BenchmarkResultsLocations where;
    where.user = m_root.file("results/" + std::string(kBenchmarkResultsFileName));
    where.legacy = m_root.file("legacy.plist");
    engine.setResultsFile(BenchmarkResultsFile(where));
    engine.setProfileFolder(m_root.file("none"));
    engine.setDelegate(&pane);
    engine.setProgressBar(&bar);
    engine.setGraphView(&graph);
    engine.setGraphTypePopup(&graphType);
    engine.setTestTypePopup(&testType);
    engine.setSystemTypePopup(&profiles);
    engine.awakeFromNib();
    engine.setDevice(medium());
    ASSERT_TRUE(engine.device());
    engine.windowDidLoad();
    engine.doBenchtest();
    // Waiting has to run the main loop, as pump() does, for the daemon's reports to reach the
    // engine. The limit is an upper bound; the wait ends with the first finish report.
    ASSERT_TRUE(pump([&] { return !pane.finishes.empty(); }, 600s)) << "no end";
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    EXPECT_EQ(pane.finishes[0].title, "Bench Test Completed Successfully");
    // Four tests of ten samples each make the 40 values that the saved file is checked for below.
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(engine.maxSamples(t), 10);
        for (int i = 0; i < 10; ++i)
            EXPECT_GT(engine.sample(t, i), 0.0f) << t << " " << i;
    }
    EXPECT_EQ(engine.deviceRef(), 0) << "the device was closed";
    EXPECT_EQ(sha256(), before) << "the write tests put the data back";

    engine.saveResultsWithName("loop run");
    // Reads the saved file with an independent plist parser. The entry is one string with a number
    // per line; splitlines() gives 40 with or without a final newline, so that newline is tested
    // separately.
    auto lines = kr::test::runCommand(
        "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
        "v=d[\"loop run\"]; print(len(v.splitlines()), all(float(x) > 0 for x in "
        "v.splitlines()), v.endswith(\"\\n\"))' "
        + kr::test::shellQuote(where.user));
    ASSERT_TRUE(lines.ok()) << lines.err;
    EXPECT_EQ(lines.out, "40 True True\n");
    engine.windowWillClose(nullptr);
}

TEST_F(BenchCheck, CrashingBenchmarkToolFailsTheRun)
{
    ASSERT_TRUE(launch({}));
    // Has to follow launch(), which sets the support folder that stub() writes into. The script
    // sends the signal to its own shell, so the tool dies by SIGSEGV instead of exiting with a
    // status.
    ASSERT_TRUE(stub("krbench", "kill -SEGV $$\n"));
    RecordingPane pane;
    KRBenchtestController engine;
    pane.engine = &engine;
    BenchmarkResultsLocations where;
    where.user = m_root.file("results.plist");
    engine.setResultsFile(BenchmarkResultsFile(where));
    engine.setDelegate(&pane);
    engine.setDevice(medium());
    engine.doBenchtest();
    ASSERT_TRUE(pump([&] { return !pane.finishes.empty(); }, 60s)) << "no end";
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_FALSE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Bench Test Failed");
    EXPECT_FALSE(engine.hasResults());
    EXPECT_FALSE(engine.inProgress());
    engine.windowWillClose(nullptr);
}

TEST_F(BenchCheck, StoppedIntegrityCheckCompletesAfterItsRunningMeasurement)
{
    ASSERT_TRUE(launch({KR_KRBENCH}));
    RecordingPane pane;
    ui::KRIntegrityView graph;
    QComboBox graphType, testType, size, time;
    KRIntegrityCheck engine;
    pane.engine = &engine;
    engine.setDelegate(&pane);
    engine.setGraphView(&graph);
    engine.setGraphTypePopup(&graphType);
    engine.setTestTypePopup(&testType);
    engine.setSizePopup(&size);
    engine.setTimePopup(&time);
    engine.awakeFromNib();
    // The boxes are created empty, and an empty QComboBox has no row to select, so the choices are
    // made after awakeFromNib().
    testType.setCurrentIndex(0); // sustained read
    time.setCurrentIndex(4);     // a day
    engine.setDevice(medium());
    engine.windowDidLoad();
    engine.doIntegrityCheck();
    // An early finish ends the wait too, so a failed run is reported by the next line at once and
    // not after two minutes.
    ASSERT_TRUE(pump([&] { return engine.nSamples() >= 2 || !pane.finishes.empty(); }, 120s));
    ASSERT_TRUE(pane.finishes.empty()) << pane.finishes[0].message.toStdString();
    // Unlike stopCommand() in the test further down, stop() lets the running measurement complete,
    // and the check ends as a success.
    engine.stop();
    // Read before the main loop runs again, so no report can slip in between: with 2 samples here,
    // the end may show 2 or 3.
    const int32_t atStop = engine.nSamples();
    ASSERT_TRUE(pump([&] { return !pane.finishes.empty(); }, 120s)) << "no end after stop";
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Integrity Check Completed Successfully");
    EXPECT_LE(engine.nSamples(), atStop + 1) << "only the running measurement was added";
    EXPECT_GE(graph.testSampleCount(), 2);
    EXPECT_EQ(engine.deviceRef(), 0);
    engine.windowWillClose(nullptr);
}

// The program's port to the daemon, passing everything on, with a hook
// that runs once just before an engine hears that a command ended: the
// user's Stop arriving while the end is already on its way.
class StopAtAnEndPort : public CommandPort
{
public:
    class Relay : public HelperDelegate
    {
    public:
        // The relay keeps a plain pointer to the port, which must therefore outlive the commands
        // started through it, but shares ownership of the engine's delegate.
        Relay(StopAtAnEndPort *port, std::shared_ptr<HelperDelegate> engine)
            : m_port(port)
            , m_engine(std::move(engine))
        {}
        void endAsyncCommand(const Value &result) override
        {
            // The hook is taken out before it is called, so it runs for one end only, even if it
            // leads to another end being reported.
            if (auto hook = std::exchange(m_port->beforeEnd, {}))
                hook();
            // Passed on after the hook, so the engine has already been told to stop when it hears
            // that the measurement ended.
            m_engine->endAsyncCommand(result);
        }
        void progressReport(const Value &progress) override { m_engine->progressReport(progress); }
        void commandDidCancel(const Value &result) override { m_engine->commandDidCancel(result); }
        std::string delegateID() override { return m_engine->delegateID(); }

    private:
        StopAtAnEndPort *m_port;
        std::shared_ptr<HelperDelegate> m_engine;
    };

    int32_t startCommand(const std::string &op,
                         Value command,
                         std::shared_ptr<HelperDelegate> delegate) override
    {
        // Counted before the command is handed on, so a start that the daemon refuses would count
        // as well.
        ++starts;
        return m_real.startCommand(
            op, std::move(command), std::make_shared<Relay>(this, std::move(delegate)));
    }
    Value call(const std::string &op, Value::Array args) override
    {
        // Direct calls are passed on uncounted; the count covers commands started with a delegate.
        return m_real.call(op, std::move(args));
    }

    std::function<void()> beforeEnd;
    int starts = 0;

private:
    HelperProxyCommandPort m_real;
};

// Stop pressed when a measurement has just ended: the abort reaches the
// daemon too late to stop it, and no further measurement may start; the
// test ends at once as cancelled.
TEST_F(BenchCheck, AnIntegrityStopMeetingTheEndOfAMeasurementStartsNoOther)
{
    ASSERT_TRUE(launch({KR_KRBENCH}));
    auto port = std::make_shared<StopAtAnEndPort>();
    EngineCommandPort::install(port);
    struct Uninstall
    {
        // A failed ASSERT returns from the test at once, so a destructor takes the port out again;
        // otherwise it would stay installed for later tests. It runs after the engine, declared
        // below it, is gone.
        ~Uninstall() { EngineCommandPort::install(nullptr); }
    } uninstall;
    RecordingPane pane;
    ui::KRIntegrityView graph;
    QComboBox graphType, testType, size, time;
    KRIntegrityCheck engine;
    pane.engine = &engine;
    engine.setDelegate(&pane);
    engine.setGraphView(&graph);
    engine.setGraphTypePopup(&graphType);
    engine.setTestTypePopup(&testType);
    engine.setSizePopup(&size);
    engine.setTimePopup(&time);
    engine.awakeFromNib();
    testType.setCurrentIndex(0); // sustained read
    time.setCurrentIndex(4);     // a day
    engine.setDevice(medium());
    engine.windowDidLoad();
    // Stays -1 if the hook never runs, which tells that case apart from a stop before any start.
    int startsAtStop = -1;
    // What the pane's Stop does.
    port->beforeEnd = [&] {
        startsAtStop = port->starts;
        engine.stopCommand();
    };
    engine.doIntegrityCheck();
    ASSERT_TRUE(pump([&] { return !pane.finishes.empty(); }, 120s)) << "no end after the stop";
    EXPECT_EQ(startsAtStop, 1);
    EXPECT_EQ(port->starts, 1) << "a measurement started after the stop";
    ASSERT_EQ(pane.finishes.size(), 1u);
    // The pane reads abort() at the moment of the report, so the check does not depend on what the
    // engine does with it afterwards.
    EXPECT_TRUE(pane.finishes[0].abortSeen) << "the test ends as cancelled";
    // The measurement that had already ended is still recorded, although the stop came before its
    // report.
    EXPECT_EQ(engine.nSamples(), 1);
    EXPECT_FALSE(engine.inProgress());
    EXPECT_EQ(engine.deviceRef(), 0);
    engine.windowWillClose(nullptr);
}

} // namespace
} // namespace kr::tools::test
