/*
 * Plays the daemon, the pane and the map view for the defragment engine and checks what it sends
 * and reports. A test calls setUp for a volume, which starts a map load for a user's run, ends
 * that load, then starts a run and moves the manual clock past the start delay. Commands pile up
 * in port->starts, and the test answers them by calling progressReport and endAsyncCommand on the
 * engine itself. A load left open holds up a run, so tests that run once per row end the reload
 * that follows before going on.
 */
#include "app/tests/apptest.h"
#include "app/tools/engines/defragmentcontroller.h"
#include "enginetestsupport.h"
#include "media/mediaarbitration.h"
#include "uikit/progressbar.h"

#include <QLabel>

#include <mutex>

namespace kr::tools::test {
namespace {

using app::test::AppFixture;
using app::test::LogRecorder;

// Keeps the map calls as text in one list, because their order matters to the load test, and the
// block moves in a list of their own, with the update flag stored as 1 or 0.
struct MapView : DefragMapReceiver
{
    bool isDefragView() const override { return mapView; }
    void setData(const QByteArray &data) override { calls.push_back("data:" + data.toStdString()); }
    void setTotalBlocks(qint64 blocks) override
    {
        calls.push_back("total:" + std::to_string(blocks));
    }
    void setReservedZoneLastBlock(qint64 block) override
    {
        calls.push_back("reserved:" + std::to_string(block));
    }
    void adjustDiskMapViewSize() override { calls.push_back("adjust"); }
    void scrollToOrigin() override { calls.push_back("scroll"); }
    void redisplay() override { calls.push_back("redisplay"); }
    void updateDiskMapFrom(qint64 from, qint64 to, qint64 cells, bool update) override
    {
        moves.push_back({from, to, cells, update ? 1 : 0});
    }
    bool mapView = true;
    std::vector<std::string> calls;
    std::vector<std::array<qint64, 4>> moves;
};

struct DefragPane : DefragEngineDelegate
{
    bool implementsFinishWithMessage() const override { return true; }
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &title) override
    {
        finishes.push_back({success, message, title, engine && engine->abort()});
    }
    void reinitializeOperation() override { ++reinitializations; }
    bool hasStopPerform() const override { return true; }
    void setStopPerformEnabled(bool enabled) override { stopEnabled = enabled; }
    void fileFound(const Value &file) override { files.push_back(file); }
    bool implementsDefragWillStart() const override { return true; }
    void defragWillStart() override
    {
        ++willStart;
        if (ops)
            ops->push_back("defragWillStart");
    }
    bool isRunByUser() const override { return byUser; }

    std::vector<FakePane::Finish> finishes;
    const KROperationController *engine = nullptr;
    int reinitializations = 0;
    bool stopEnabled = true;
    std::vector<Value> files;
    int willStart = 0;
    bool byUser = true;
    std::vector<std::string> *ops = nullptr;
};

// Writes its calls to a log the fixture owns and gives a fixed sentence, so the text in the
// message field can be compared word for word.
struct FakeEstimate : DefragTimeEstimate
{
    explicit FakeEstimate(std::vector<std::string> *log)
        : log(log)
    {}
    void reset() override { log->push_back("reset"); }
    void setUnitSample(uint64_t done, uint64_t total) override
    {
        log->push_back("sample " + std::to_string(done) + "/" + std::to_string(total));
    }
    QString sentenceValue() const override { return "About 2 minutes remaining."; }
    std::vector<std::string> *log;
};

// Claims that are never answered.
struct SilentArbitration : media::MediaArbitration
{
    int mount(const std::string &, const std::optional<std::string> &) override { return 45; }
    int unmount(const std::string &, bool, bool) override { return 45; }
    int eject(const std::string &) override { return 45; }
    int claim(const std::string &name) override
    {
        claims.push_back(name);
        return 0;
    }
    int release(const std::string &name) override
    {
        releases.push_back(name);
        return 0;
    }
    bool isClaimed(const std::string &) override { return false; }
    std::vector<std::string> claims, releases;
};

class DefragEngine : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The maker is held by the class and captures this fixture, so TearDown must clear it
        // before the next test.
        KRDefragmentController::setEstimateMaker(
            [this] { return std::make_unique<FakeEstimate>(&estimates); });
        f = std::make_unique<AppFixture>(true);
        scroll.resize(500, 400);
        engine = std::make_unique<KRDefragmentController>();
        engine->setMediaController(f->controller);
        pane.engine = engine.get();
        engine->setDelegate(&pane);
        engine->setProgressBar(&bar);
        engine->setMessageField(&message);
        engine->setDiskMapView(&map);
        engine->setScrollView(&scroll);
    }
    void TearDown() override
    {
        // The engine goes first, while the volumes, bars and views it was given still exist. The
        // maker and the confirmation sheet belong to the class and can hold references into the
        // finished test, so they are emptied too.
        engine.reset();
        f.reset();
        KRDefragmentController::setEstimateMaker({});
        KROperationController::setConfirmationSheet({});
        EngineTest::TearDown();
    }
    // Sets the engine up for `name` with `blocks` file-system blocks.
    void setUp(const char *name, uint64_t blocks = 0)
    {
        // Closing first lets a test call this once per row: the engine lets go of the volume from
        // the last row before it gets a new one.
        engine->windowWillClose(nullptr);
        engine->setDevice((*f)[name]);
        engine->windowDidLoad();
        if (blocks) {
            // Replaces the count read from the volume. The load that windowDidLoad began used the
            // old count, so it is ended and a second one is started, and emptying starts makes
            // that one starts[0].
            engine->setTotalBlocks(blocks);
            // A fresh load at that size.
            engine->endAsyncCommand(Value::dictionary({}));
            port->starts.clear();
            engine->loadBitmap(true);
        }
    }
    // Ends the running map load with a map of `zoom` and figures.
    void finishLoad(Value::Dictionary map = {})
    {
        Value::Dictionary report{{"data", Value(Value::Data{'m', 'a', 'p'})},
                                 {"metadataZone_endBlock", Value(uint64_t(64))}};
        // Keys given by the caller replace the defaults, so a metadataZone_endBlock of 0 takes the
        // place of the 64 above.
        for (auto &[k, v] : map)
            report[k] = v;
        engine->progressReport(Value(report));
        engine->progressReport(
            Value::dictionary({{"fragPercent", 12}, {"fragBlocks", Value(uint64_t(500))}}));
        engine->endAsyncCommand(Value::dictionary({}));
    }

    std::unique_ptr<AppFixture> f;
    std::vector<std::string> estimates;
    ui::ProgressbarWithPercentage bar;
    QLabel message;
    QWidget scroll;
    MapView map;
    DefragPane pane;
    std::unique_ptr<KRDefragmentController> engine;
};

TEST_F(DefragEngine, MapScaleIsTheSmallestPowerOfTwoThatFitsTheView)
{
    // With the view, 10,000,000 blocks need more than four times the 2,400,000 that fit, so the
    // scale is 8, and one block over the limit gives 2. Without a scroll view it is the next power
    // of two above the count: 1000 gives 1024, 1024 gives 2048. The scale stops at 2^30, as the
    // row with 2^40 blocks shows.
    const struct
    {
        uint64_t blocks;
        bool withScroll;
        int zoom;
    } rows[] = {
        {10'000'000, true, 8},
        {2'400'000, true, 1},
        {2'400'001, true, 2},
        {1000, false, 1024},
        {1024, false, 2048},
        {uint64_t(1) << 40, false, 1 << 30},
    };
    setUp("sdb2");
    for (const auto &row : rows) {
        engine->setScrollView(row.withScroll ? &scroll : nullptr);
        // Ends the load of the row before. A new load while one runs would send an abort for the
        // old one first.
        engine->endAsyncCommand(Value::dictionary({}));
        port->starts.clear();
        engine->setTotalBlocks(row.blocks);
        engine->loadBitmap(true);
        ASSERT_EQ(port->starts.size(), 1u) << row.blocks;
        EXPECT_EQ(port->starts[0].op, "startBitmapLoad:");
        EXPECT_EQ(port->starts[0].command["size"].toInt64(), row.zoom) << row.blocks;
        EXPECT_EQ(port->starts[0].command["dev"].toString(), "sdb2");
        EXPECT_TRUE(port->starts[0].command["fragInfo"].toBool());
    }
}

TEST_F(DefragEngine, SetUpClaimsLoadsWithFiguresAndFeedsMapFilesAndFigures)
{
    std::vector<bool> loading;
    std::vector<double> levels;
    QObject::connect(engine.get(), &KRDefragmentController::loadingBitmapChanged, [&](bool on) {
        loading.push_back(on);
    });
    QObject::connect(engine.get(),
                     &KRDefragmentController::fragmentationLevelChanged,
                     [&](double level) { levels.push_back(level); });
    setUp("sdb2");
    EXPECT_TRUE(engine->waitingForClaim());
    // The claim is answered through the run loop, so the loop has to turn before the wait can end.
    ASSERT_TRUE(app::test::pumpUntil([&] { return !engine->waitingForClaim(); }));
    EXPECT_TRUE((*f)["sdb2"]->claimedByApplication());
    ASSERT_EQ(port->starts.size(), 1u);
    EXPECT_EQ(engine->totalBlocks(), 100000u);
    EXPECT_TRUE(engine->loadingBitmap());
    EXPECT_TRUE(bar.isIndeterminate());

    engine->progressReport(Value::dictionary({{"CNID", 42}, {"name", "file.bin"}, {"extents", 3}}));
    ASSERT_EQ(pane.files.size(), 1u);
    EXPECT_EQ(pane.files[0]["CNID"].toInt64(), 42);
    const int zoom = engine->targetZoom();
    finishLoad({{"metadataZone_endBlock", Value(uint64_t(0))}});
    EXPECT_EQ(engine->zoom(), zoom);
    // An end block of 0 is expected to count as 1 before scaling. The view gets both figures in
    // map cells, so the 100,000 blocks are divided by the scale as well, and it is redrawn last,
    // after size and position are set.
    EXPECT_EQ(map.calls,
              (std::vector<std::string>{"data:map",
                                        "total:" + std::to_string(100000 / zoom),
                                        "reserved:" + std::to_string(1 / zoom),
                                        "adjust",
                                        "scroll",
                                        "redisplay"}));
    EXPECT_DOUBLE_EQ(engine->usedSpaceFragmentation(), 12);
    // 500 fragmented blocks out of 100,000 are 0.5 percent; the used-space level is taken from the
    // report as it is.
    EXPECT_DOUBLE_EQ(engine->totalSpaceFragmentation(), 0.5);
    EXPECT_FALSE(engine->loadingBitmap());
    EXPECT_EQ(loading, (std::vector<bool>{true, false}));
    EXPECT_EQ(levels.back(), 12);
    EXPECT_TRUE(pane.finishes.empty());
    EXPECT_FALSE(bar.isIndeterminate());

    // Tear-down releases the claim and closes the engine.
    engine->windowWillClose(nullptr);
    EXPECT_FALSE((*f)["sdb2"]->claimedByApplication());
    EXPECT_EQ(engine->helperCommand(), -1001);
}

TEST_F(DefragEngine, AFailedLoadSetsBothLevelsWithoutAFinishReport)
{
    setUp("sdb2");
    engine->progressReport(Value::dictionary({{"error", "failed"}, {"info", "x"}}));
    // The failing report sets this level at once; the total level is checked after the end of the
    // command, by which time it has to be -1 too.
    EXPECT_DOUBLE_EQ(engine->usedSpaceFragmentation(), -1);
    engine->endAsyncCommand(Value::dictionary({{"error", "failed"}, {"info", "x"}}));
    EXPECT_DOUBLE_EQ(engine->usedSpaceFragmentation(), -1);
    EXPECT_DOUBLE_EQ(engine->totalSpaceFragmentation(), -1);
    EXPECT_FALSE(engine->loadingBitmap());
    EXPECT_TRUE(pane.finishes.empty());
    EXPECT_EQ(pane.reinitializations, 0);
}

TEST_F(DefragEngine, WithoutAFileSystemBlockCountTheDeviceSizeIsUsedAndLogged)
{
    LogRecorder log;
    setUp("sdd");
    // 16 GiB in blocks of 4096 bytes are 4,194,304 blocks.
    EXPECT_EQ(engine->totalBlocks(), (16ull << 30) / 4096);
    EXPECT_TRUE(log.has("defrag warning: failed to obtain fs block count for sdd"));
}

TEST_F(DefragEngine, RunWithCheckScansVerifiesThenDefragmentsElseDefragmentsAlone)
{
    std::vector<std::string> ops;
    pane.ops = &ops;
    const struct
    {
        bool fsck;
        std::vector<std::string> steps;
    } rows[] = {
        {true, {"startScan:", "startFsckCheck:", "defragWillStart", "startDefragment:"}},
        {false, {"defragWillStart", "startDefragment:"}},
    };
    for (const auto &row : rows) {
        setUp("sdb2");
        finishLoad();
        port->starts.clear();
        ops.clear();
        engine->setFsck(row.fsck);
        engine->doDefragment();
        EXPECT_TRUE(engine->inProgress());
        EXPECT_FALSE(pane.stopEnabled);
        // Nothing may be sent after 0.2 s and the first command has to be out after 0.3 s, so the
        // start delay lies between them.
        advance(0.2);
        EXPECT_TRUE(port->starts.empty());
        advance(0.1);
        // Two checks at most come before the defragmentation, so four passes are enough; once
        // startDefragment: is the last start, the remaining passes do nothing.
        for (int i = 0; i < 4; ++i) {
            if (!port->starts.empty() && port->starts.back().op != "startDefragment:") {
                const std::string op = port->starts.back().op;
                if (op == "startScan:") {
                    EXPECT_TRUE(port->starts.back().command["bootScan"].toBool());
                    EXPECT_EQ(message.text(),
                              QString("Checking disk, please wait") + QChar(0x2026));
                } else {
                    EXPECT_EQ(message.text(),
                              QString("Verifying volume, please wait") + QChar(0x2026));
                }
                EXPECT_TRUE(pane.stopEnabled);
                engine->endAsyncCommand(Value::dictionary({}));
                // Stop goes off again between two steps. The next step is a delayed call with no
                // delay, so it needs the advance(0.0) below to run.
                EXPECT_FALSE(pane.stopEnabled);
                advance(0.0);
            }
        }
        // The pane hears defragWillStart just before the defragmentation.
        std::vector<std::string> sequence;
        for (const auto &s : port->starts)
            sequence.push_back(s.op);
        ASSERT_EQ(pane.willStart, 1);
        sequence.insert(sequence.end() - 1, "defragWillStart");
        EXPECT_EQ(sequence, row.steps);
        EXPECT_FALSE(port->starts.back().command["compact"].toBool());
        EXPECT_EQ(message.text(), QString("Preparing for defragmentation") + QChar(0x2026));
        // The request for a check holds for one run; a caller has to set it again before the next.
        EXPECT_FALSE(engine->fsck());
        engine->endAsyncCommand(Value::dictionary({}));
        ASSERT_FALSE(pane.finishes.empty());
        EXPECT_TRUE(pane.finishes.back().success);
        EXPECT_EQ(pane.finishes.back().title, "Defragment Completed Successfully");
        EXPECT_FALSE(engine->inProgress());
        // The map is loaded again 0.1 s later.
        port->starts.clear();
        advance(0.1);
        ASSERT_EQ(port->starts.size(), 1u);
        EXPECT_EQ(port->starts[0].op, "startBitmapLoad:");
        engine->endAsyncCommand(Value::dictionary({}));
        pane.willStart = 0;
    }
}

TEST_F(DefragEngine, ACheckProblemEndsFailedWithTheAdviceAndMovesNothing)
{
    const std::string scanAdvice
        = "The disk may have a hardware issue. Please run Scan and try again.";
    const std::string repairAdvice
        = "The file system may be corrupted. Please run Repair and try again.";
    // A check can fail in two ways. In the rows with a report the command itself ends without an
    // error, so the engine has to remember the bad report until then; in the others the end
    // carries the error. The failing step decides the advice: the boot-zone check gives the scan
    // advice, the verification the repair advice.
    const struct
    {
        int failingStep; // 0 boot-zone check, 1 verification
        Value report;    // a progress report, or none: the end fails
        Value end;
        std::string advice;
    } rows[] = {
        {0,
         Value::dictionary({{"current", 8}, {"max", 100}, {"info", "BAD"}}),
         Value::dictionary({}),
         scanAdvice},
        {0, Value(), Value::dictionary({{"error", "not_started"}}), scanAdvice},
        {1,
         Value::dictionary({{"info", "Invalid extent"}, {"error", "fserr"}}),
         Value::dictionary({}),
         repairAdvice},
        {1, Value(), Value::dictionary({{"error", "failed"}, {"info", "x"}}), repairAdvice},
    };
    for (const auto &row : rows) {
        setUp("sdb2");
        finishLoad();
        port->starts.clear();
        pane.finishes.clear();
        engine->setFsck(true);
        engine->doDefragment();
        advance(0.3);
        if (row.failingStep == 1) {
            engine->endAsyncCommand(Value::dictionary({}));
            advance(0.0);
        }
        ASSERT_EQ(port->starts.size(), size_t(row.failingStep + 1));
        if (!row.report.isNull())
            engine->progressReport(row.report);
        engine->endAsyncCommand(row.end);
        advance(0.0);
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_FALSE(pane.finishes[0].success);
        EXPECT_EQ(pane.finishes[0].title, "Defragment Failed");
        // The blank line is there but no detail follows it: texts such as "BAD" and "x" are not
        // passed on to the user for a failed check.
        EXPECT_EQ(pane.finishes[0].message.toStdString(), row.advice + "\n\n");
        for (const auto &s : port->starts)
            EXPECT_NE(s.op, "startDefragment:");
        EXPECT_EQ(pane.willStart, 0);
        EXPECT_FALSE(engine->inProgress());
        advance(0.1);
        engine->endAsyncCommand(Value::dictionary({}));
    }
}

TEST_F(DefragEngine, DefragmentationFailureAdviceByErrorCode)
{
    // The code picks the advice: 5 leads to the scan advice and 22 to the repair advice. Unlike
    // after a failed check, the text from info follows the blank line.
    const struct
    {
        Value end;
        std::string message;
    } rows[] = {
        {Value::dictionary({{"error", "failed"}, {"errCode", 5}, {"info", "I/O error (5)"}}),
         "The disk may have a hardware issue. Please run Scan and try again.\n\nI/O error (5)"},
        {Value::dictionary({{"error", "failed"}, {"errCode", 22}, {"info", "Bad extent (22)"}}),
         "The file system may be corrupted. Please run Repair and try again.\n\nBad extent (22)"},
    };
    for (const auto &row : rows) {
        setUp("sdb2");
        finishLoad();
        pane.finishes.clear();
        engine->doDefragment();
        advance(0.3);
        engine->endAsyncCommand(row.end);
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_FALSE(pane.finishes[0].success);
        EXPECT_EQ(pane.finishes[0].title, "Defragment Failed");
        EXPECT_EQ(pane.finishes[0].message.toStdString(), row.message);
        advance(0.1);
        engine->endAsyncCommand(Value::dictionary({}));
    }
}

TEST_F(DefragEngine, MovesBecomeSentencesAndMapUpdates)
{
    setUp("sdb2", 10'000'000);
    finishLoad();
    ASSERT_EQ(engine->zoom(), 8);
    engine->doDefragment();
    advance(0.3);
    EXPECT_TRUE(bar.isIndeterminate());
    // At scale 8 block numbers are divided and rounded down: 1,234,567 becomes cell 154,320 and
    // 100 becomes 12. The cell count is the block count over 8 plus one, so 4096 blocks give 513
    // and 1 block gives 1. Blocks 17 and 20 both lie in cell 2, so that move is not drawn.
    const struct
    {
        Value::Dictionary report;
        std::string message; // "" : unchanged
        // The whole list of moves so far, not just those of this row, which is why a row that adds
        // none repeats the one before.
        std::vector<std::array<qint64, 4>> moves;
    } rows[] = {
        {{{"type", "DefragToStart"}, {"time", 10.0}, {"from", 80000}, {"to", 16}, {"nblocks", 1}},
         "Moved 1 block from the old starting block of 80,000 to the new starting block of 16. "
         "About 2 minutes remaining.",
         {{10000, 2, 1, 1}}},
        {{{"type", "DefragToStart"},
          {"time", 20.0},
          {"from", 1234567},
          {"to", 100},
          {"nblocks", 4096}},
         "Moved 4,096 blocks from the old starting block of 1,234,567 to the new starting block "
         "of 100. About 2 minutes remaining.",
         {{10000, 2, 1, 1}, {154320, 12, 513, 1}}},
        // The same map cell: bar and estimate only.
        {{{"type", "DefragToStart"}, {"time", 30.0}, {"from", 17}, {"to", 20}, {"nblocks", 3}},
         "",
         {{10000, 2, 1, 1}, {154320, 12, 513, 1}}},
        // Other reports change nothing.
        {{{"type", "Other"}, {"time", 90.0}, {"from", 800}, {"to", 0}, {"nblocks", 3}},
         "",
         {{10000, 2, 1, 1}, {154320, 12, 513, 1}}},
    };
    double lastBar = 0;
    for (const auto &row : rows) {
        const QString before = message.text();
        engine->progressReport(Value(row.report));
        if (row.message.empty())
            EXPECT_EQ(message.text(), before);
        else
            EXPECT_EQ(message.text().toStdString(), row.message);
        EXPECT_EQ(map.moves, row.moves);
        // Just the moves drive the bar, so the 90 in the "Other" report must leave it at 30.
        if (Value(row.report)["type"].toString() == "DefragToStart")
            lastBar = Value(row.report)["time"].toReal();
        EXPECT_DOUBLE_EQ(bar.doubleValue(), lastBar);
    }
    EXPECT_FALSE(bar.isIndeterminate());
    EXPECT_TRUE(pane.stopEnabled);
    // One reset for the run, then one sample per move out of 100, even for the move within a cell;
    // the "Other" report gives none.
    EXPECT_EQ(
        estimates,
        (std::vector<std::string>{"reset", "sample 10/100", "sample 20/100", "sample 30/100"}));
}

TEST_F(DefragEngine, ItsDefaultEstimateIsTheApplicationsEstimator)
{
    double now = 1;
    // Replaces the fixture's fixed sentence by the real estimator, driven by a clock that moves
    // only where the test changes now.
    KRDefragmentController::setEstimateMaker(
        [&] { return KRDefragmentController::defaultEstimate([&] { return now; }); });
    setUp("sdb2", 10'000'000);
    finishLoad();
    engine->doDefragment();
    advance(0.3);
    auto move = [&](double percent, int64_t from) {
        engine->progressReport(Value(Value::Dictionary{{"type", "DefragToStart"},
                                                       {"time", percent},
                                                       {"from", from},
                                                       {"to", 16},
                                                       {"nblocks", 1}}));
        // The sentence about the move ends with the first ". " in the text, since the numbers use
        // commas; what follows it is the estimate.
        const QString text = message.text();
        return text.mid(text.indexOf(". ") + 2).toStdString();
    };
    const std::string estimating = "Estimating" + QString(QChar(0x2026)).toStdString() + ".";
    EXPECT_EQ(move(10, 80000), estimating) << "the first sample starts the clock";
    now += 0.5;
    EXPECT_EQ(move(20, 90000), estimating) << "under a second later";
    // Half done 150 s after the first sample: 150 s for the other half.
    now += 149.5;
    // 150 s are two and a half minutes and are shown as 2.
    EXPECT_EQ(move(50, 100000), "About 2 minutes remaining.");
    // The next run on the same volume starts a new estimate.
    engine->endAsyncCommand(
        Value::dictionary({{"error", "failed"}, {"errCode", 5}, {"info", "I/O error (5)"}}));
    advance(0.1);
    engine->endAsyncCommand(Value::dictionary({}));
    engine->doDefragment();
    advance(0.3);
    // Had the first run's clock gone on, 60 percent after this long would give a number of
    // minutes; the new estimate has seen one sample and cannot give one yet.
    now += 600;
    EXPECT_EQ(move(60, 110000), estimating);
}

// Without a maker installed the engine still estimates.
TEST(DefragEstimate, TheDefaultCountsOnTheMonotonicClock)
{
    KRDefragmentController::setEstimateMaker({});
    auto estimate = KRDefragmentController::defaultEstimate();
    ASSERT_TRUE(dynamic_cast<ElapsedTimeEstimate *>(estimate.get()));
    // The first sample merely starts the clock, so the sentence does not depend on how fast the
    // test runs.
    estimate->setUnitSample(10, 100);
    EXPECT_TRUE(estimate->sentenceValue().startsWith("Estimating"));
}

TEST_F(DefragEngine, ForTheRepartitionToolItCompactsAndLoadsNoMap)
{
    // Must be set before setUp, because that is where a map load would be started for a run by the
    // user.
    pane.byUser = false;
    setUp("sdb2");
    EXPECT_TRUE(port->starts.empty());
    EXPECT_TRUE(engine->repartActive());
    engine->doDefragment();
    advance(0.3);
    ASSERT_EQ(port->starts.size(), 1u);
    EXPECT_EQ(port->starts[0].op, "startDefragment:");
    EXPECT_TRUE(port->starts[0].command["compact"].toBool());
    // A map view that changes size loads no map with figures either.
    NotificationCenter::defaultCenter().post(kDiskMapViewDidChange,
                                             static_cast<DefragMapReceiver *>(&map));
    engine->endAsyncCommand(Value::dictionary({}));
}

TEST_F(DefragEngine, AStartWhileALoadRunsRetriesEverySecond)
{
    setUp("sdb2");
    ASSERT_TRUE(engine->loadingBitmap());
    port->starts.clear();
    engine->doDefragment();
    // The first try falls in these 0.3 s and finds the load running, and each later try comes 1 s
    // after the last one. The end of the load does not start the run: the try due at 3.3 s does,
    // so at 3.2 s there is still nothing.
    advance(0.3);
    advance(1.0);
    advance(1.0);
    EXPECT_TRUE(port->starts.empty());
    finishLoad();
    advance(0.9);
    EXPECT_TRUE(port->starts.empty());
    advance(0.1);
    ASSERT_EQ(port->starts.size(), 1u);
    EXPECT_EQ(port->starts[0].op, "startDefragment:");
}

TEST_F(DefragEngine, AStoppedLoadAbortsAtOnceUnderAFreshIdentifier)
{
    const struct
    {
        bool byUnmount;
    } rows[] = {{false}, {true}};
    for (const auto &row : rows) {
        setUp("sdb2");
        ASSERT_TRUE(engine->loadingBitmap());
        auto oldForwarder = port->lastDelegate;
        const int32_t serial = engine->helperCommand();
        const std::string id = engine->delegateID();
        port->calls.clear();
        port->starts.clear();
        // Two things stop a running load here: notice that the volume is about to be unmounted,
        // which starts nothing new, and a call for another load, which does.
        if (row.byUnmount)
            NotificationCenter::defaultCenter().post(media::kMediaApplicationWillUnmount,
                                                     (*f)["sdb2"]);
        else
            engine->loadBitmap();
        ASSERT_EQ(port->callCount("abortAsyncCommand:"), 1u);
        EXPECT_EQ(port->calls[0].command["cmdserial"].toInt64(), serial);
        EXPECT_TRUE(port->calls[0].command["dieNow"].toBool());
        // The fresh identifier is what cuts the old load off: an end that comes through the
        // earlier delegate no longer belongs to the engine.
        EXPECT_NE(engine->delegateID(), id);
        if (row.byUnmount) {
            EXPECT_FALSE(engine->loadingBitmap());
            EXPECT_TRUE(port->starts.empty());
        } else {
            // The new load, without figures.
            ASSERT_EQ(port->starts.size(), 1u);
            EXPECT_FALSE(port->starts[0].command["fragInfo"].toBool());
            EXPECT_TRUE(engine->loadingBitmap());
        }
        // The aborted load's late end is dropped.
        oldForwarder->endAsyncCommand(Value::dictionary({{"error", "failed"}}));
        // A failed end that got through would set this level to -1 and would mark the new load as
        // finished.
        EXPECT_NE(engine->usedSpaceFragmentation(), -1);
        EXPECT_EQ(engine->loadingBitmap(), !row.byUnmount);
        engine->endAsyncCommand(Value::dictionary({}));
    }
}

TEST_F(DefragEngine, StopAsksWhileACommandRunsAndOnlyThen)
{
    std::vector<ConfirmQuestion> asked;
    std::optional<int> answer;
    KROperationController::setConfirmationSheet([&](const ConfirmQuestion &q) {
        asked.push_back(q);
        return answer;
    });
    setUp("sdb2");
    finishLoad();
    // Nothing runs: closes without asking.
    engine->performClose();
    EXPECT_TRUE(asked.empty());
    ASSERT_EQ(pane.finishes.size(), 1u);
    pane.finishes.clear();

    engine->doDefragment();
    advance(0.3);
    const int32_t serial = engine->helperCommand();
    // 1 is the button titled "Continue Defrag" and lets the run go on. 0 stops it, and so does a
    // sheet that comes back with no answer.
    const struct
    {
        std::optional<int> answer;
        bool stops;
    } rows[] = {{1, false}, {0, true}, {std::nullopt, true}};
    for (const auto &row : rows) {
        asked.clear();
        port->calls.clear();
        // All rows use the one running command, so the abort flag and command number that a
        // stopping row changed are put back.
        engine->setAbort(false);
        answer = row.answer;
        engine->setHelperCommand(serial);
        engine->performClose();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].warningTitle, "Cancel Defragment?");
        EXPECT_EQ(asked[0].message,
                  "No data will be lost, but portions of the volume may still be fragmented.");
        EXPECT_EQ(asked[0].okTitle, "Continue Defrag");
        EXPECT_EQ(engine->abort(), row.stops);
        EXPECT_EQ(port->callCount("abortAsyncCommand:"), row.stops ? 1u : 0u);
        if (row.stops) {
            EXPECT_EQ(port->calls[0].command["cmdserial"].toInt64(), serial);
        }
    }
    // Asking for the abort reports nothing; the finish report is made when the cancel callback
    // comes, with the abort flag still set.
    EXPECT_TRUE(pane.finishes.empty());
    engine->commandDidCancel(Value::dictionary({}));
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].abortSeen);
    EXPECT_FALSE(engine->inProgress());
}

TEST_F(DefragEngine, TearDownWaitsForTheClaimAskedAtSetUpThenReleasesIt)
{
    LogRecorder log;
    setUp("sdb2");
    EXPECT_TRUE(engine->waitingForClaim());
    // The claim is still open here, so tear-down has to wait for the answer before it can release
    // it; the warning would mean that it gave up.
    engine->windowWillClose(nullptr);
    EXPECT_FALSE(log.has("defrag cleanup: exclusive claim still pending!"));
    EXPECT_FALSE((*f)["sdb2"]->claimedByApplication());
    EXPECT_EQ(engine->helperCommand(), -1001);
}

TEST_F(DefragEngine, APendingClaimIsReleasedAfterHalfASecondAndLogged)
{
    auto arbitration = std::make_shared<SilentArbitration>();
    f->controller->setArbitration(arbitration);
    LogRecorder log;
    setUp("sdb2");
    EXPECT_EQ(arbitration->claims, (std::vector<std::string>{"sdb2"}));
    const auto started = std::chrono::steady_clock::now();
    engine->windowWillClose(nullptr);
    // The wait runs on real time and not on the manual clock, which nobody advances here. The
    // limit of 450 ms leaves some room below the half second.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
    EXPECT_TRUE(log.has("defrag cleanup: exclusive claim still pending!"));
    EXPECT_FALSE(engine->waitingForClaim());
    EXPECT_EQ(engine->helperCommand(), -1001);
    f->controller->setArbitration(nullptr);
}

} // namespace
} // namespace kr::tools::test
