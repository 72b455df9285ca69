// The repartition engine against a fake daemon that records the commands
// and replays answers: each operation's commands in order, the restores
// after a failed step, the failure titles, progress and stopping.

#include "app/medianames.h"
#include "app/tools/repartition/repartitioncontroller.h"
#include "enginetestsupport.h"
#include "mediafixture.h"
#include "uikit/beep.h"

#include <QCoreApplication>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kr::tools::test {
namespace {

using repartition::kGiB;

// One MiB counted in 512-byte blocks: 2048 * 512 = 1048576 bytes. Starts and sizes in the tables
// and in the partition commands are in blocks, while the resize commands and the shift limits are
// in bytes, which is why the expectations multiply by 512 in some places and not in others.
constexpr int64_t kMiBBlocks = 2048;
// The GUID the fake daemon gives back when an entry is deleted. A create that remakes that entry
// has to carry it again, so that the partition keeps its identity; the tests compare the create's
// "uuid" with this.
const char *const kUuid = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// Answers queued per operation (the last one repeats), every call recorded.
struct SeqPort : FakePort
{
    // Looks for an answer in the queue first, then in the fixed answers, and gives an empty Value
    // when neither has one. The call is recorded before the lookup, so an operation without a
    // prepared answer still shows in ops().
    Value call(const std::string &op, Value::Array args) override
    {
        threadOf[op] = std::this_thread::get_id();
        // Just the first argument is kept, since the tests look at the command dictionary alone; a
        // call without arguments is recorded with an empty Value.
        calls.push_back({op, args.empty() ? Value() : args.front()});
        auto it = queued.find(op);
        if (it != queued.end() && !it->second.empty()) {
            Value v = it->second.front();
            // The last answer stays in the queue. A queue with one failure therefore fails each
            // later call of that operation too, while {failure, created} fails the first call and
            // lets the second one and those after it succeed.
            if (it->second.size() > 1)
                it->second.pop_front();
            return v;
        }
        auto a = answers.find(op);
        return a == answers.end() ? Value() : a->second;
    }
    // The operations sent, without the log lines.
    std::vector<std::string> ops() const
    {
        std::vector<std::string> out;
        for (const auto &c : calls)
            if (c.op != "logWithLevel:msg:")
                out.push_back(c.op);
        return out;
    }
    // The commands sent for one operation, in the order they were sent. The result is empty if the
    // operation was not sent, so tests check its size before they index it.
    std::vector<Value> argsOf(const std::string &op) const
    {
        std::vector<Value> out;
        for (const auto &c : calls)
            if (c.op == op)
                out.push_back(c.command);
        return out;
    }
    // An operation with a non-empty queue here hides its entry in the fixed answers. Tests that
    // loop over cases clear this map at the end of a case, or the repeating last answer would leak
    // into the next one.
    std::map<std::string, std::deque<Value>> queued;
    // The thread of each operation's last call.
    std::map<std::string, std::thread::id> threadOf;
};

// The pane as the engine sees it: it keeps each finish report, completed action and progress text
// for the test to read. Nothing here is reset by load(), so a test that runs several operations
// clears finishes itself before the next one.
struct RepPane : RepartitionEngineDelegate
{
    std::vector<FakePane::Finish> finishes;
    std::vector<int> completed;
    std::vector<QString> descriptions;
    int defrags = 0;
    int last = 0;
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &title) override
    {
        finishes.push_back({success, message, title, false});
    }
    void reinitializeOperation() override {}
    void setCompletedAction(int action) override
    {
        completed.push_back(action);
        last = action;
    }
    // Gives back the action set last, so the engine reads what it stored itself, as it would from
    // a real pane.
    int completedAction() const override { return last; }
    void doDefrag() override { ++defrags; }
    void setProgressDescription(const QString &text) override { descriptions.push_back(text); }
};

// The plain answer for a step that worked. It carries no result, so steps whose result the engine
// needs, such as the new partition's number or the deleted entry's GUID, get a dictionary of their
// own instead.
Value ok()
{
    return Value::dictionary({{"error", ""}});
}

// A refused step. The info text is what the user gets to see: tests find it again in the message
// of the finish report.
Value failed(const std::string &info)
{
    return Value::dictionary({{"error", "failed"}, {"info", info}});
}

// One row of the daemon's table. Index 0 stands for free space, which gets no name and no device
// name of its own; an index above 0 becomes the device, so index 2 gives "sdz2". Start and size
// are in blocks.
Value entry(int64_t index, const std::string &type, int64_t start, int64_t size)
{
    return Value::dictionary({{"index", index},
                              {"type", type},
                              {"name", index > 0 ? "disk image" : ""},
                              {"start", start},
                              {"size", size},
                              {"bsdname", index > 0 ? "sdz" + std::to_string(index) : "Free Space"},
                              {"flags", int64_t(0)}});
}

// Sets up a real engine on the fake disk sdz, with the recording port in place of the daemon, a
// pane that records reports, and a clock the test moves by hand. The usual course of a test is
// load(), select a row, prepare, start the operation, settle(), and end() for a command that runs
// asynchronously.
class RepartitionEngine : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        seq = std::make_shared<SeqPort>();
        // ACommandThatDoesNotStartEndsOnceThroughTheProxysEnd depends on this: it refuses the
        // start and then waits for the failure report without calling end() itself.
        seq->endsRefusedStarts = true;
        // Installed before the engine gets its device, so that whatever the engine sends from then
        // on is recorded here.
        EngineCommandPort::install(seq);
        ASSERT_TRUE(media["sdz"]);
        // No confirmation sheet from an earlier test may answer here. Without a sheet the prepare
        // calls go through, which the tests that do not install one count on.
        KROperationController::setConfirmationSheet({});
        KRRepartitionController::setAlertHook(
            [this](const QString &title, const QString &message, const QStringList &buttons) {
                alerts.push_back(title + "|" + message);
                (void) buttons;
                return alertAnswer;
            });
        // Keeps the tests silent. Refusals are still visible, since the tests compare
        // ui::beepCount() before and after a call.
        ui::setBeepHook([] {});
        engine.setMediaController(media.controller);
        engine.setDelegate(&pane);
        engine.setDevice(media["sdz"]);
        // Adds the fourth format, "Extended FAT", which the first test expects in the list
        // whatever is installed on the machine.
        engine.setExFATMakerAvailable(true);
        // The time estimate reads the fixture's own counter, so a test decides how much time lies
        // between two progress reports by changing now.
        engine.setEstimateClock([this] { return now; });
        seq->answers["openDevice:"] = Value(int64_t(7));
        seq->answers["partitionDelete:"] = Value::dictionary({{"error", ""}, {"uuid", kUuid}});
        // The partition number in this answer names the new device: with 2, the volume an Add
        // makes is initialized on "sdz2".
        seq->answers["partitionCreate:"]
            = Value::dictionary({{"error", ""}, {"partition", int64_t(2)}});
    }
    void TearDown() override
    {
        // The engine is closed while the fake port and the hooks are still in place, so anything
        // it does on closing still meets them. The hooks go afterwards; the alert hook holds a
        // pointer to this fixture and must not outlive it.
        engine.windowWillClose(nullptr);
        KRRepartitionController::setAlertHook({});
        KROperationController::setConfirmationSheet({});
        ui::setBeepHook({});
        EngineTest::TearDown();
    }
    // A table: sdz1 (100 MiB) at 2048, free, sdz2 (100 MiB), free after.
    // The daemon's answer to the engine's table reads.
    void answerTable(std::vector<Value> rows, int64_t tableType = 2)
    {
        // The table type goes back to the daemon in later commands: a delete is expected to send
        // the default 2 again. With 4 the engine reports a GPT scheme and a Bootcamp disk.
        seq->answers["getPartitionTable:"] = Value::dictionary(
            {{"error", ""}, {"table_type", tableType}, {"table", Value(Value::Array(rows))}});
    }
    // Until the model's probes of its listing are over.
    void waitForListingProbes()
    {
        // Background probes run in real time, so the limit is on the steady clock and not on the
        // test's own. On a timeout this just returns, and the checks that follow in the test tell
        // the failure.
        const auto listed = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (media.controller->probePending() && std::chrono::steady_clock::now() < listed)
            RunLoop::main().runOnce(std::chrono::milliseconds(5));
    }
    // Gives the engine a table and lets it read it, then forgets the calls that took, so ops()
    // starts with the operation under test. Asynchronous starts, finish reports and queued answers
    // are left as they are; a test that loads more than once clears them where it needs to.
    void load(std::vector<Value> rows, int64_t tableType = 2)
    {
        answerTable(std::move(rows), tableType);
        engine.initInternals();
        engine.initVolumeInfo();
        seq->calls.clear();
    }
    // Runs what is due now, then moves the clock on and runs what is due.
    void settle(double seconds = 0)
    {
        // The first round runs work that is due already, so that timers this work sets exist
        // before the clock moves. The second round moves the clock and runs what has become due. A
        // timer that is set in the second round with a delay waits for the next settle().
        for (double step : {0.0, seconds}) {
            advance(step);
            // Several passes, because work that has run may post more work to the run loop or to
            // Qt's event queue; a single pass would leave a chain of such steps half done.
            for (int i = 0; i < 3; ++i) {
                advance(0);
                QCoreApplication::processEvents();
            }
        }
    }
    // Plays the daemon's end of the running asynchronous command and runs what follows at once.
    // The clock does not move, so steps the engine delays need a further settle() with seconds.
    void end(const Value &result)
    {
        engine.endAsyncCommand(result);
        settle();
    }
    // Needs at least one recorded start, so the tests assert the size of starts before they use
    // it.
    Value lastStart() const { return seq->starts.back().command; }
    // Until the new volume's answer is back on the main thread.
    void waitForVolume()
    {
        // The volume is made on a thread of its own, which moving the test's clock does not hurry;
        // hence a deadline in real time. When no volume is being made the loop ends at once, so
        // failure cases may call this too.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (engine.isMakingVolume() && std::chrono::steady_clock::now() < deadline) {
            RunLoop::main().runOnce(std::chrono::milliseconds(5));
            QCoreApplication::processEvents();
        }
        ASSERT_FALSE(engine.isMakingVolume());
    }

    FakeMedia media;
    std::shared_ptr<SeqPort> seq;
    // Declared before the engine, and so destroyed after it: the engine holds a pointer to the
    // pane as its delegate.
    RepPane pane;
    KRRepartitionController engine;
    std::vector<QString> alerts;
    int alertAnswer = 0;
    double now = 100;
};

// Blocks of the four rows: sdz1 at 2048, 50 MiB free at 206848, sdz2 at 309248, 30 MiB free at
// 514048. Each volume is 204800 blocks. Rows 0 and 2 are the volumes and rows 1 and 3 the gaps, so
// sdz2 can move up by 50 MiB or down by 30 MiB, and sdz1 can grow to 150 MiB.
std::vector<Value> twoPartitions()
{
    return {entry(1, "Apple_HFS", 2048, 100 * kMiBBlocks),
            entry(0, "Apple_Free", 2048 + 100 * kMiBBlocks, 50 * kMiBBlocks),
            entry(2, "Apple_HFS", 2048 + 150 * kMiBBlocks, 100 * kMiBBlocks),
            entry(0, "Apple_Free", 2048 + 250 * kMiBBlocks, 30 * kMiBBlocks)};
}

TEST_F(RepartitionEngine, TheTableGivesRowsSchemeAndFormats)
{
    load(twoPartitions(), 4);
    EXPECT_EQ(engine.volumes().size(), 4u);
    EXPECT_EQ(engine.scheme(), repartition::Scheme::GPT);
    EXPECT_TRUE(engine.isBootcamp());
    ASSERT_EQ(engine.formatItems().size(), 4u);
    EXPECT_EQ(engine.formatItems()[3].title, "Extended FAT");
    // The medium of a row comes from the media model by name.
    EXPECT_TRUE(engine.volumes()[0].medium.present);
    // The fake media model knows sdz1 but not sdz2. Tests that need a medium behind the row use
    // row 0 for that reason.
    EXPECT_FALSE(engine.volumes()[2].medium.present);
    // A table that cannot be read changes nothing.
    seq->answers["getPartitionTable:"] = failed("Can't open device");
    // The read fails before the rows are replaced, so the four rows of the last good table stay.
    EXPECT_FALSE(engine.getPartitionTable());
    EXPECT_EQ(engine.volumes().size(), 4u);
}

TEST_F(RepartitionEngine, HideReplacesTheEntryWithItsGuidAndReloadsAfterAPause)
{
    load(twoPartitions());
    engine.setSelectedRow(2);
    ASSERT_TRUE(engine.prepareHide());
    engine.hide();
    settle();
    // The table read is missing from this list on purpose: settle() without seconds does not reach
    // the reload, which the engine delays. The device is closed before that, so the reload does
    // not meet it still open.
    EXPECT_EQ(seq->ops(),
              (std::vector<std::string>{
                  "openDevice:", "partitionDelete:", "partitionCreate:", "closeDevice:"}));
    const Value create = seq->argsOf("partitionCreate:").at(0);
    EXPECT_EQ(create["type"].toString(), "Hidden_HFS");
    EXPECT_EQ(create["start"].toInt64(), 2048 + 150 * kMiBBlocks);
    EXPECT_EQ(create["nblocks"].toInt64(), 100 * kMiBBlocks);
    // The GUID comes from the answer to the delete, so the delete has to run first and its answer
    // has to be kept for the create.
    EXPECT_EQ(create["uuid"].toString(), kUuid);
    EXPECT_EQ(seq->argsOf("partitionDelete:").at(0)["partition"].toInt64(), 2);
    // Success is reported after the reload, not after the last command, so the pane does not
    // announce a result while its rows still show the old table.
    EXPECT_TRUE(pane.finishes.empty());
    settle(0.3);
    EXPECT_EQ(seq->ops().back(), "getPartitionTable:");
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Hide Volume succeeded");
}

// A probe runner that finds an HFS Plus volume everywhere and records the
// names it was run on.
class HFSPlusEverywhere final : public media::ProbeRunner
{
public:
    Result<media::ProbeRun> run(const std::string &bsdName) override
    {
        // The model may run probes on a background thread while the test reads the names, so both
        // sides take the lock.
        std::lock_guard lock(m_mutex);
        m_names.push_back(bsdName);
        // The tests expect the media model to take this property list as HFS Plus, for whatever
        // device it is asked about.
        return media::ProbeRun{0,
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                               "version=\"1.0\">\n<dict><key>fstype</key><integer>3</integer>"
                               "<key>fsBlockSize</key><integer>4096</integer></dict></plist>\n"};
    }
    std::vector<std::string> names()
    {
        // Returns a copy made under the lock, so the caller can go through it while probes are
        // still being added.
        std::lock_guard lock(m_mutex);
        return m_names;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_names;
};

// The entry an edit makes again is a new medium, which the media model's
// background probes leave alone under the engine's claim; the engine has it
// probed, or its row would lose its file system (and Resize with it).
TEST_F(RepartitionEngine, AnEntryMadeAgainIsProbedUnderTheClaim)
{
    // The listing's own probes (without a runner) are over.
    waitForListingProbes();
    // Installed after the listing's own probes have ended, so that none of them reaches this
    // runner and a name in its list can come from a later probe alone.
    auto runner = std::make_shared<HFSPlusEverywhere>();
    media.controller->setProbeRunner(runner);
    media["sdz"]->setClaimedExclusive(true);
    load(twoPartitions());
    // A reload of its own accord probes nothing.
    EXPECT_TRUE(runner->names().empty());
    // The wait below ends when the type becomes HFS Plus. It would prove nothing if the type were
    // known already.
    ASSERT_NE(media["sdz1"]->fsType(), media::FSType::HFSPlus);

    // Row 0, because sdz1 is the volume the media model has a medium for.
    engine.setSelectedRow(0);
    ASSERT_TRUE(engine.prepareHide());
    engine.hide();
    settle();
    ASSERT_EQ(seq->callCount("partitionCreate:"), 1u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (media["sdz1"]->fsType() != media::FSType::HFSPlus
           && std::chrono::steady_clock::now() < deadline) {
        RunLoop::main().runOnce(std::chrono::milliseconds(5));
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(media["sdz1"]->fsType(), media::FSType::HFSPlus);
    const auto names = runner->names();
    // Shows that the type came from a probe of sdz1 through this runner and was not merely carried
    // over from somewhere else.
    EXPECT_NE(std::find(names.begin(), names.end(), "sdz1"), names.end());
    media["sdz"]->setClaimedExclusive(false);
}

// The engine takes the disk over (unmount, claim) with the model's listing
// probed as `probeFirst` says: sdz1 probed before the claim, or not reached
// by the model's first probes when the disk was chosen.
class RepartitionTakeover : public RepartitionEngine
{
protected:
    // Runs the takeover as opening the window does. With probeFirst, sdz1 has its file system
    // before the claim; otherwise the engine has to have it probed afterwards. Callers wrap this
    // in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT in a helper leaves just the helper and
    // not the test.
    void takeOver(bool probeFirst)
    {
        waitForListingProbes();
        // The listing's own probes had no runner: nothing was probed.
        ASSERT_FALSE(media["sdz1"]->probed());
        media.controller->setProbeRunner(runner);
        if (probeFirst) {
            media["sdz1"]->forceProbe();
            ASSERT_TRUE(media["sdz1"]->probed());
        }
        // Taken after the forced probe, so that one is not counted as a probe of the takeover.
        probesBefore = runner->names().size();
        // Prepares the answer without load(), because the window's own loading is to read the
        // table here.
        answerTable(twoPartitions());
        engine.windowDidLoad();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits for the takeover and for the file system type. When sdz1 was probed first the type
        // is there already and the takeover alone is waited for.
        while ((!engine.hasTakenOver() || media["sdz1"]->fsType() != media::FSType::HFSPlus)
               && std::chrono::steady_clock::now() < deadline) {
            RunLoop::main().runOnce(std::chrono::milliseconds(5));
            settle();
        }
        ASSERT_TRUE(engine.hasTakenOver());
        // Gives delayed work a second of the test's clock, so that a late and unwanted probe would
        // still show in the count.
        settle(1.0);
    }
    std::shared_ptr<HFSPlusEverywhere> runner = std::make_shared<HFSPlusEverywhere>();
    size_t probesBefore = 0;
};

TEST_F(RepartitionTakeover, VolumesTheModelHadNotProbedAreProbedUnderTheClaim)
{
    ASSERT_NO_FATAL_FAILURE(takeOver(false));
    EXPECT_EQ(media["sdz1"]->fsType(), media::FSType::HFSPlus);
    const auto names = runner->names();
    EXPECT_NE(std::find(names.begin(), names.end(), "sdz1"), names.end());
}

TEST_F(RepartitionTakeover, VolumesProbedBeforeTheClaimAreNotProbedAgain)
{
    ASSERT_NO_FATAL_FAILURE(takeOver(true));
    EXPECT_EQ(runner->names().size(), probesBefore);
}

TEST_F(RepartitionEngine, AFailedHideKeepsTheOldEntryClosesAndReloads)
{
    // The queue of creates decides the case. The first answer goes to the create with the hidden
    // type, the second to the one that restores the old entry; in the second case the single
    // failure repeats and both of them fail.
    struct Case
    {
        const char *what;
        std::vector<Value> creates;
        bool entryBack;
    } cases[] = {
        {"the old entry is made again",
         {failed("no room"), Value::dictionary({{"error", ""}, {"partition", int64_t(2)}})},
         true},
        {"neither create works", {failed("no room")}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load(twoPartitions());
        pane.finishes.clear();
        seq->queued["partitionCreate:"] = std::deque<Value>(c.creates.begin(), c.creates.end());
        engine.setSelectedRow(2);
        engine.hide();
        settle();
        const auto creates = seq->argsOf("partitionCreate:");
        ASSERT_EQ(creates.size(), 2u);
        // The second create undoes the delete: old type, same start, same size and same GUID.
        // Without it a failed Hide would leave the volume without an entry in the map.
        EXPECT_EQ(creates[1]["type"].toString(), "Apple_HFS");
        EXPECT_EQ(creates[1]["start"].toInt64(), creates[0]["start"].toInt64());
        EXPECT_EQ(creates[1]["nblocks"].toInt64(), 100 * kMiBBlocks);
        EXPECT_EQ(creates[1]["uuid"].toString(), kUuid);
        EXPECT_EQ(seq->ops().back(), "closeDevice:");
        settle(0.3);
        EXPECT_EQ(seq->ops().back(), "getPartitionTable:");
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_FALSE(pane.finishes[0].success);
        EXPECT_EQ(pane.finishes[0].title, "Hide Volume Failed");
        EXPECT_TRUE(pane.finishes[0].message.startsWith("no room"));
        // The message begins with the daemon's reason in both cases. The extra sentence appears
        // just when the restore failed as well, since the user then has a volume without an entry.
        EXPECT_EQ(pane.finishes[0].message.contains("could not be made again"), !c.entryBack);
        seq->queued.clear();
    }
}

TEST_F(RepartitionEngine, ShiftMovesTheDataBeforeTheEntry)
{
    load(twoPartitions());
    engine.setSelectedRow(2);
    ASSERT_TRUE(engine.prepareShift());
    // The 30 MiB gap behind sdz2, in bytes: 61440 blocks * 512 = 31457280.
    EXPECT_EQ(engine.shiftLimits().maxShiftDown, 30 * int64_t(kMiBBlocks) * 512);
    // No distance was set, so the volume goes as far as the limit allows, from block 309248 to
    // 370688.
    engine.shiftDown();
    settle();
    // Open and move: no entry is touched while the data moves.
    EXPECT_EQ(seq->ops(), (std::vector<std::string>{"getHFSInfoSummary:", "openDevice:"}));
    ASSERT_EQ(seq->starts.size(), 1u);
    EXPECT_EQ(seq->starts[0].op, "startBlockMove:");
    const int64_t oldStart = 2048 + 150 * kMiBBlocks, n = 100 * kMiBBlocks;
    EXPECT_EQ(lastStart()["from"].toInt64(), oldStart);
    EXPECT_EQ(lastStart()["to"].toInt64(), oldStart + 30 * kMiBBlocks);
    EXPECT_EQ(lastStart()["nblocks"].toInt64(), n);
    EXPECT_EQ(lastStart()["size"].toInt64(), 512);
    // Stopping is refused while it moves.
    const uint64_t beeps = ui::beepCount();
    // Both ways out of the window are refused, each with one beep, and no abort reaches the
    // daemon.
    engine.cancelWindow();
    engine.performClose();
    EXPECT_EQ(ui::beepCount(), beeps + 2);
    EXPECT_EQ(seq->callCount("abortAsyncCommand:"), 0u);
    // Progress with the estimate.
    engine.progressReport(Value::dictionary({{"current", n / 4}, {"max", n}}));
    now += 10;
    engine.progressReport(Value::dictionary({{"current", n / 2}, {"max", n}}));
    ASSERT_FALSE(pane.descriptions.empty());
    EXPECT_TRUE(pane.descriptions.back().startsWith("Shifting volume. "))
        << pane.descriptions.back().toStdString();
    end(ok());
    // After the move has ended, the delete, the create and the close follow without a delay, and
    // so does the reload. In contrast to Hide, end() reaches all of it without moving the clock.
    EXPECT_EQ(seq->ops(),
              (std::vector<std::string>{"getHFSInfoSummary:",
                                        "openDevice:",
                                        "partitionDelete:",
                                        "partitionCreate:",
                                        "closeDevice:",
                                        "getPartitionTable:"}));
    const Value create = seq->argsOf("partitionCreate:").at(0);
    EXPECT_EQ(create["start"].toInt64(), oldStart + 30 * kMiBBlocks);
    EXPECT_EQ(create["nblocks"].toInt64(), n);
    EXPECT_EQ(create["uuid"].toString(), kUuid);
    EXPECT_EQ(pane.completed, std::vector<int>{9});
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Shift Volume succeeded");
}

// A type the map has no name for (a Linux file system's) is made again by
// the type GUID its listing carries, also when the entry is restored after a
// failure; without a GUID such a partition does not shift.
TEST_F(RepartitionEngine, APartitionOfATypeWithoutANameShiftsByItsTypeGuid)
{
    const char *const linuxType = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
    auto rows = twoPartitions();
    rows[2] = entry(2, "Unknown", 2048 + 150 * kMiBBlocks, 100 * kMiBBlocks);
    // The map's name for the type is just "Unknown" here, which would be of no use in a create;
    // the listing's GUID is what the engine can send instead.
    rows[2].set("type_guid", linuxType);
    load(rows);
    EXPECT_EQ(engine.volumes()[2].typeGuid, linuxType);
    engine.setSelectedRow(2);
    ASSERT_TRUE(engine.prepareShift());
    engine.shiftDown();
    settle();
    end(ok());
    const auto creates = seq->argsOf("partitionCreate:");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0]["type"].toString(), linuxType);
    EXPECT_EQ(creates[0]["uuid"].toString(), kUuid);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success);

    // A create at the new place that fails: the old entry comes back with
    // the same type GUID.
    load(rows);
    // load() has cleared the calls but not the reports and starts of the first round, which the
    // size checks below would otherwise count.
    pane.finishes.clear();
    seq->starts.clear();
    seq->queued["partitionCreate:"]
        = {failed("no room"), Value::dictionary({{"error", ""}, {"partition", int64_t(2)}})};
    engine.setSelectedRow(2);
    ASSERT_TRUE(engine.prepareShift());
    engine.shiftDown();
    settle();
    end(ok());
    // A move of 30 MiB overlaps a volume of 100 MiB, so the blocks have to go back before the old
    // entry is of use. That second move is waiting for its end here.
    if (seq->starts.size() > 1)
        end(ok()); // the moved blocks went back
    const auto again = seq->argsOf("partitionCreate:");
    // The first is the refused create at the new place, the second the old entry at its old start.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1]["type"].toString(), linuxType);
    EXPECT_EQ(again[1]["start"].toInt64(), 2048 + 150 * kMiBBlocks);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_EQ(pane.finishes[0].title, "Shift Volume Failed");
    seq->queued.clear();

    // No GUID to make it again by: no shift, nothing sent.
    rows[2] = entry(2, "Unknown", 2048 + 150 * kMiBBlocks, 100 * kMiBBlocks);
    load(rows);
    engine.setSelectedRow(2);
    const uint64_t beeps = ui::beepCount();
    EXPECT_FALSE(engine.prepareShift());
    EXPECT_EQ(ui::beepCount(), beeps + 1);
    // The refusal comes before the first command, so not even the file system summary was asked
    // for.
    EXPECT_TRUE(seq->calls.empty());
}

// Each case breaks a shift off at another point and checks what is put back: the blocks that had
// moved, the entry, or neither. The expected move back comes from the last progress report,
// because that is how the engine knows how far the copy got.
TEST_F(RepartitionEngine, AFailedShiftPutsTheMovedBlocksBack)
{
    const int64_t n = 100 * kMiBBlocks;
    const int64_t s1 = 2048, s2 = 2048 + 150 * kMiBBlocks;
    struct Case
    {
        const char *what;
        int row;
        // Below 0 shifts up, towards the start of the disk; otherwise down.
        int direction;
        int64_t progress;   // last progress before the end
        Value end;          // the move's end
        Value deleteAnswer; // after a complete move
        std::deque<Value> creates;
        // An overlapping move up copies from the low end, so after a quarter the first 51200
        // blocks lie at 206848 and go back to 309248. A move down copies from the high end: after
        // half, the upper 102400 blocks lie at 473088 and go back to 411648. The half not yet
        // copied is still in place and is left alone. After a complete move all 204800 blocks
        // return.
        int64_t backFrom, backTo, backCount; // 0 count: no move back
        Value backEnd;
        // One if the old entry had been deleted and has to come back; 0 if the delete was not
        // reached or was refused, since the entry is then still in the map.
        int recreates; // creates at the old start
        const char *detail;
    };
    const Value created = Value::dictionary({{"error", ""}, {"partition", int64_t(2)}});
    const Value deleted = Value::dictionary({{"error", ""}, {"uuid", kUuid}});
    // In the overlapping cases the copy has overwritten part of the source, so the data must be
    // moved back. In the disjoint case sdz1 goes from 2048 to 309248, past its old end at 206848:
    // the source is untouched, and making the entry again is enough. A move that did not start
    // needs neither.
    Case cases[] = {
        {"up, overlapping, fails after a quarter",
         2,
         -1,
         n / 4,
         failed("read error at 42"),
         deleted,
         {created},
         s2 - 50 * kMiBBlocks,
         s2,
         n / 4,
         ok(),
         0,
         "read error at 42"},
        {"down, overlapping, stopped halfway",
         2,
         1,
         n / 2,
         Value::dictionary({{"error", "cancelled"}}),
         deleted,
         {created},
         s2 + 30 * kMiBBlocks + n / 2,
         s2 + n / 2,
         n / 2,
         ok(),
         0,
         ""},
        {"down, complete, create fails",
         2,
         1,
         n,
         ok(),
         deleted,
         {failed("table full"), created},
         s2 + 30 * kMiBBlocks,
         s2,
         n,
         ok(),
         1,
         "table full"},
        {"down, complete, delete fails",
         2,
         1,
         n,
         ok(),
         failed("busy"),
         {created},
         s2 + 30 * kMiBBlocks,
         s2,
         n,
         ok(),
         0,
         "busy"},
        {"down, overlapping, move back fails too",
         2,
         1,
         n / 2,
         failed("write error"),
         deleted,
         {created},
         s2 + 30 * kMiBBlocks + n / 2,
         s2 + n / 2,
         n / 2,
         failed("write error"),
         0,
         "could not be moved back"},
        {"down, not overlapping, create fails: data never left",
         0,
         1,
         n,
         ok(),
         deleted,
         {failed("table full"), created},
         0,
         0,
         0,
         ok(),
         1,
         "table full"},
        {"not started",
         2,
         1,
         0,
         Value::dictionary({{"error", "not_started"}}),
         deleted,
         {created},
         0,
         0,
         0,
         ok(),
         0,
         ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The first partition gets 150 MiB free after it for the disjoint case.
        std::vector<Value> rows = twoPartitions();
        // Leaves a gap of 150 MiB behind a volume of 100 MiB, so that the full shift lands clear
        // of the old place.
        if (c.row == 0)
            rows = {entry(1, "Apple_HFS", s1, n),
                    entry(0, "Apple_Free", s1 + n, 150 * kMiBBlocks),
                    entry(2, "Apple_HFS", s1 + n + 150 * kMiBBlocks, n)};
        load(rows);
        pane.finishes.clear();
        seq->starts.clear();
        seq->queued["partitionDelete:"] = {c.deleteAnswer};
        seq->queued["partitionCreate:"] = c.creates;
        engine.setSelectedRow(c.row);
        ASSERT_TRUE(engine.prepareShift());
        c.direction < 0 ? engine.shiftUp() : engine.shiftDown();
        settle();
        ASSERT_EQ(seq->starts.size(), 1u);
        const int64_t oldStart = lastStart()["from"].toInt64();
        // With no progress to report nothing is sent, so the engine has to take it that no block
        // was moved.
        if (c.progress)
            engine.progressReport(Value::dictionary({{"current", c.progress}, {"max", n}}));
        end(c.end);
        if (c.backCount) {
            ASSERT_EQ(seq->starts.size(), 2u);
            EXPECT_EQ(lastStart()["from"].toInt64(), c.backFrom);
            EXPECT_EQ(lastStart()["to"].toInt64(), c.backTo);
            EXPECT_EQ(lastStart()["nblocks"].toInt64(), c.backCount);
            // The failure is not reported while blocks are still on their way back; the pane would
            // otherwise let the user go on with the volume in two halves.
            EXPECT_TRUE(pane.finishes.empty());
            end(c.backEnd);
        } else {
            EXPECT_EQ(seq->starts.size(), 1u);
        }
        // Entries: only re-creations at the old start after a move.
        int recreated = 0;
        // The create at the new place has another start and is not counted, so this sees restored
        // entries alone.
        for (const Value &create : seq->argsOf("partitionCreate:"))
            if (create["start"].toInt64() == oldStart) {
                ++recreated;
                EXPECT_EQ(create["uuid"].toString(), kUuid);
                EXPECT_EQ(create["nblocks"].toInt64(), n);
            }
        EXPECT_EQ(recreated, c.recreates);
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_FALSE(pane.finishes[0].success);
        EXPECT_EQ(pane.finishes[0].title, "Shift Volume Failed");
        EXPECT_TRUE(pane.finishes[0].message.contains(c.detail))
            << pane.finishes[0].message.toStdString();
        EXPECT_EQ(seq->ops().back(), "closeDevice:");
        // The list is not cleared between the cases, so this also shows that none of the failed
        // shifts before recorded a completed action.
        EXPECT_TRUE(pane.completed.empty());
        // Back at rest, or the next operation could not begin.
        EXPECT_EQ(engine.action(), 0);
        seq->queued.clear();
    }
}

TEST_F(RepartitionEngine, GrowEnlargesTheMapFirstAndAFailedResizeKeepsTheRowSize)
{
    load(twoPartitions());
    engine.setSelectedRow(0);
    seq->answers["getHFSInfoSummary:"] = Value::dictionary({{"error", ""},
                                                            {"block_size", int64_t(4096)},
                                                            {"totalBlocks", 100 * kMiBBlocks},
                                                            {"free_blocks", 50 * kMiBBlocks},
                                                            {"lastused", int64_t(1000)}});
    ASSERT_TRUE(engine.prepareResize());
    // The size is given in units of 1e9 bytes. The added 256 bytes are half a block: a small loss
    // in the division and on the way back cannot push the result under the 286720 blocks that make
    // 140 MiB.
    engine.setResize(double(140 * kMiBBlocks * 512 + 256) / 1e9);
    engine.resize();
    settle(0.1);
    // The partition has to be larger before the file system can grow into it, so the map comes
    // first. The resize of the file system follows about a second later and has not started yet.
    EXPECT_EQ(
        seq->ops(),
        (std::vector<std::string>{"getHFSInfoSummary:", "partitionDelete:", "partitionCreate:"}));
    EXPECT_EQ(seq->argsOf("partitionCreate:").at(0)["nblocks"].toInt64(), 140 * kMiBBlocks);
    EXPECT_EQ(seq->argsOf("partitionCreate:").at(0)["uuid"].toString(), kUuid);
    EXPECT_TRUE(seq->starts.empty());
    settle(1.0);
    ASSERT_EQ(seq->starts.size(), 1u);
    EXPECT_EQ(seq->starts[0].op, "startResizeVolume:");
    EXPECT_EQ(lastStart()["size"].toUInt64(), uint64_t(140 * kMiBBlocks) * 512);
    EXPECT_EQ(engine.helperCommand(), 0); // a grow is not stopped
    end(failed("krfs: no space"));
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_FALSE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Resize Volume failed");
    EXPECT_EQ(pane.finishes[0].message, "krfs: no space");
    // A completed action is recorded although the operation as a whole failed, unlike in a failed
    // shift: the larger entry is in the map by then.
    EXPECT_EQ(pane.completed, std::vector<int>{11});
}

TEST_F(RepartitionEngine, ShrinkResizesTheFileSystemFirst)
{
    load(twoPartitions());
    engine.setSelectedRow(0);
    // The last used block is 2559, so the data ends at 2560 * 4096 bytes = 10 MiB. That is well
    // under the 60 MiB asked for, and no defragmentation is needed.
    seq->answers["getHFSInfoSummary:"] = Value::dictionary({{"error", ""},
                                                            {"block_size", int64_t(4096)},
                                                            {"totalBlocks", 100 * kMiBBlocks},
                                                            {"free_blocks", 80 * kMiBBlocks},
                                                            {"lastused", int64_t(2559)}});
    ASSERT_TRUE(engine.prepareResize());
    engine.setResize(double(60 * kMiBBlocks * 512 + 256) / 1e9);
    engine.resize();
    settle(0.1);
    ASSERT_EQ(seq->starts.size(), 1u);
    EXPECT_EQ(seq->starts[0].op, "startResizeVolume:");
    EXPECT_EQ(lastStart()["dev"].toString(), "sdz1");
    EXPECT_EQ(lastStart()["size"].toUInt64(), uint64_t(60 * kMiBBlocks) * 512);
    // The entry stays at its old size until the file system has shrunk. Cutting it first would
    // leave the file system reaching past the end of its partition.
    EXPECT_EQ(seq->callCount("partitionDelete:"), 0u);
    // A shrink can be stopped, so the engine keeps the number of the running command; the grow
    // above gives 0 here.
    EXPECT_GT(engine.helperCommand(), 0);
    end(ok());
    const auto creates = seq->argsOf("partitionCreate:");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0]["nblocks"].toInt64(), 60 * kMiBBlocks);
    EXPECT_EQ(creates[0]["start"].toInt64(), 2048);
    EXPECT_EQ(pane.completed, std::vector<int>{13});
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Resize Volume succeeded");
}

TEST_F(RepartitionEngine, DefragmentNeededIsAskedEvenWithConfirmationsOff)
{
    load(twoPartitions());
    engine.setSelectedRow(0);
    // 10 MiB used, but the last used block 40 MiB in: a request of 30 MiB is
    // 10 MiB below the used extent.
    seq->answers["getHFSInfoSummary:"] = Value::dictionary({{"error", ""},
                                                            {"block_size", int64_t(4096)},
                                                            {"totalBlocks", 100 * kMiBBlocks},
                                                            {"free_blocks", 90 * kMiBBlocks},
                                                            {"lastused", int64_t(10239)}});
    std::vector<ConfirmQuestion> asked;
    // Acts like a user who has turned confirmations off: an ordinary question gets no answer, and
    // one that ignores the preference gets 1, which accepts.
    KROperationController::setConfirmationSheet(
        [&](const ConfirmQuestion &q) -> std::optional<int> {
            asked.push_back(q);
            if (!q.ignoreUserConfirmPreference)
                return std::nullopt; // confirmations are off
            return 1;
        });
    ASSERT_TRUE(engine.prepareResize());
    engine.setResize(double(30 * kMiBBlocks * 512 + 256) / 1e9);
    engine.resize();
    settle(0.1);
    // The ordinary resize question comes first and goes unanswered, which does not hold the
    // operation up; the second is the one that must be answered.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].title, "Defragment Needed");
    EXPECT_EQ(asked[1].okTitle, "Defrag");
    EXPECT_EQ(pane.defrags, 1);
    EXPECT_EQ(engine.action(), KRRepartitionController::Defragmenting);
    // The file system is not resized yet, as its data still reaches past the new end.
    EXPECT_TRUE(seq->starts.empty());
    // The pane's Cancel beeps while the defragmentation runs.
    const uint64_t beeps = ui::beepCount();
    engine.cancelWindow();
    EXPECT_EQ(ui::beepCount(), beeps + 1);
}

// Each question before a change of the disk says what it changes: the
// volume, by the name the pane shows, and the drive it lies on; or the
// drive.
TEST_F(RepartitionEngine, EachQuestionNamesTheVolumeAndItsDrive)
{
    load(twoPartitions());
    // The second volume, which the media model does not know: by its
    // device name, as its row shows it.
    ASSERT_FALSE(engine.volumes()[2].media);
    engine.setSelectedRow(2);
    // Data ends at 2561 * 4096 bytes, a little over 10 MiB, so the 50 MiB asked for below fit and
    // the plain resize question comes up, not the one about defragmenting.
    seq->answers["getHFSInfoSummary:"] = Value::dictionary({{"error", ""},
                                                            {"block_size", int64_t(4096)},
                                                            {"totalBlocks", 100 * kMiBBlocks},
                                                            {"free_blocks", 90 * kMiBBlocks},
                                                            {"lastused", int64_t(2560)}});
    std::vector<ConfirmQuestion> asked;
    int answer = 0; // the user declines: nothing changes
    KROperationController::setConfirmationSheet(
        [&](const ConfirmQuestion &q) -> std::optional<int> {
            asked.push_back(q);
            return answer;
        });
    const QString volume = "the volume 'sdz2' on the drive 'sdz'";
    EXPECT_FALSE(engine.prepareDelete());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.back().target, "Continuing will delete " + volume + ".");
    EXPECT_EQ(asked.back().message,
              "This operation cannot be undone. Please make sure you have a current backup of "
              "any important data.");
    EXPECT_FALSE(engine.prepareShift());
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked.back().target, "Continuing will move " + volume + ".");
    ASSERT_TRUE(engine.prepareResize());
    engine.setResize(double(50 * kMiBBlocks * 512) / 1e9);
    // Resize asks when it is started, because the new size is chosen after prepareResize().
    // Delete, shift and reset ask in their prepare call, which returns false when the user
    // declines.
    engine.resize();
    settle(0.1);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked.back().target, "Continuing will resize " + volume + ".");
    EXPECT_TRUE(seq->starts.empty());
    EXPECT_FALSE(engine.prepareReset());
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked.back().target, "Continuing will reset the partition map of the drive 'sdz'.");

    // A shrink below the data asks to defragment the same volume first.
    seq->answers["getHFSInfoSummary:"] = Value::dictionary({{"error", ""},
                                                            {"block_size", int64_t(4096)},
                                                            {"totalBlocks", 100 * kMiBBlocks},
                                                            {"free_blocks", 90 * kMiBBlocks},
                                                            {"lastused", int64_t(10239)}});
    // From here on the user accepts, so the resize goes past its first question to the second. The
    // count rises from four to six.
    answer = 1;
    ASSERT_TRUE(engine.prepareResize());
    engine.setResize(double(30 * kMiBBlocks * 512 + 256) / 1e9);
    engine.resize();
    settle(0.1);
    ASSERT_EQ(asked.size(), 6u);
    EXPECT_EQ(asked.back().title, "Defragment Needed");
    EXPECT_TRUE(asked.back().message.startsWith(
        "There is not enough contiguous free space to resize " + volume + "."))
        << asked.back().message.toStdString();

    // A volume the media model knows: by the name its row in the source
    // list shows.
    load(twoPartitions());
    ASSERT_TRUE(engine.volumes()[0].media);
    engine.setSelectedRow(0);
    answer = 0;
    EXPECT_FALSE(engine.prepareDelete());
    const media::MediaPtr sdz1 = engine.volumes()[0].media;
    // Whether sdz1 has a file system in the model decides between the words volume and partition,
    // so the expected text is chosen by the same test.
    const QString known = QString(sdz1->hasFileSystem() ? "the volume '%1' on the drive 'sdz'"
                                                        : "the partition '%1' on the drive 'sdz'")
                              .arg(app::mediumTitle(*sdz1));
    EXPECT_EQ(asked.back().target, "Continuing will delete " + known + ".");
}

TEST_F(RepartitionEngine, AddPlacesCreatesAndMakesTheVolume)
{
    load(twoPartitions());
    engine.setSelectedRow(1);
    ASSERT_TRUE(engine.prepareAddDelete());
    ASSERT_TRUE(engine.prepareAdd());
    engine.showDelete();
    // The whole gap of row 1: 50 MiB are 52428800 bytes, 0.0524288 in the unit of the pane. No
    // size is set afterwards, so the new partition fills the gap.
    EXPECT_DOUBLE_EQ(engine.limits().maxSize, double(50 * kMiBBlocks * 512) / 1e9);
    engine.setVolumeName("Photos");
    engine.setFormatIndex(2);
    seq->answers["volumeInit:"] = ok();
    engine.add();
    settle();
    const auto creates = seq->argsOf("partitionCreate:");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0]["type"].toString(), "MSDOS");
    EXPECT_EQ(creates[0]["name"].toString(), "MSDOS_Partition");
    EXPECT_EQ(creates[0]["start"].toInt64(), 2048 + 100 * kMiBBlocks);
    EXPECT_EQ(creates[0]["nblocks"].toInt64(), 50 * kMiBBlocks);
    // A new partition has no earlier identity to keep, so no GUID is sent, in contrast to entries
    // that are made again.
    EXPECT_FALSE(creates[0].find("uuid"));
    // The volume is not made right after the entry but after a delay, which the next settle()
    // covers.
    EXPECT_EQ(seq->callCount("volumeInit:"), 0u);
    settle(1.0);
    // The engine stays busy while the volume is made, although the main thread is free, so that no
    // second operation starts on the same disk.
    EXPECT_TRUE(engine.isBusy());
    waitForVolume();
    ASSERT_EQ(seq->argsOf("volumeInit:").size(), 1u);
    // The volume is made off the main thread, the window going on.
    EXPECT_NE(seq->threadOf["volumeInit:"], std::this_thread::get_id());
    EXPECT_EQ(seq->argsOf("volumeInit:")[0]["name"].toString(), "Photos");
    // Built from the partition number in the create's answer, not from the row that was selected.
    EXPECT_EQ(seq->argsOf("volumeInit:")[0]["dev"].toString(), "sdz2");
    settle(0.2);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_EQ(pane.finishes[0].title, "Add Volume Completed Successfully");
    // The drive dictionary is keyed by the start block as decimal text, here "206848".
    EXPECT_EQ(engine.driveDictionary().count(std::to_string(2048 + 100 * kMiBBlocks)), 0u)
        << "reloaded";
}

TEST_F(RepartitionEngine, AddFailures)
{
    // Title by title how far an Add got: refused for want of room, no entry made, or an entry made
    // without a volume on it. The last one is reported as partial, because the map has changed by
    // then.
    struct Case
    {
        const char *what;
        int64_t freeMiB;
        Value create, init;
        const char *title;
    } cases[] = {
        {"under the smallest volume", 10, Value(), Value(), "Can't Add Volume"},
        {"create fails", 30, failed("no slot"), ok(), "Add Volume Failed"},
        {"volume fails",
         30,
         Value::dictionary({{"error", ""}, {"partition", int64_t(3)}}),
         failed("mkfs"),
         "Add Volume Partially Completed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto rows = twoPartitions();
        rows[3] = entry(0, "Apple_Free", 2048 + 250 * kMiBBlocks, c.freeMiB * kMiBBlocks);
        load(rows);
        pane.finishes.clear();
        engine.setSelectedRow(3);
        engine.showDelete();
        // 30000000 bytes, about 28.6 MiB: it fits in the gap of 30 MiB but not in the one of 10
        // MiB.
        engine.setSize(0.03);
        seq->queued["partitionCreate:"] = {c.create};
        seq->queued["volumeInit:"] = {c.init};
        engine.add();
        settle(1.0);
        waitForVolume();
        settle(0.2);
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_FALSE(pane.finishes[0].success);
        EXPECT_EQ(pane.finishes[0].title, c.title);
        EXPECT_EQ(engine.action(), 0);
        seq->queued.clear();
    }
}

TEST_F(RepartitionEngine, ResetIsAnnouncedByTheEnginesOwnAlert)
{
    load(twoPartitions());
    // A result from an earlier operation. The reset must leave it alone, since it announces its
    // own end through the alert.
    engine.setResults(false, "before", "kept");
    ASSERT_TRUE(engine.prepareReset());
    engine.reset();
    settle();
    ASSERT_EQ(seq->starts.size(), 1u);
    EXPECT_EQ(seq->starts[0].op, "startRebuildPartitionTable:");
    EXPECT_EQ(lastStart()["dev"].toString(), "sdz");
    end(ok());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].startsWith("Reset Partition Map succeeded"));
    EXPECT_EQ(engine.resultMsg(), "before");
    ASSERT_EQ(pane.finishes.size(), 1u);
}

// A command the daemon does not start ends once, with the proxy's own
// "not_started" end that comes a moment later: one failure report, for each
// of the engine's asynchronous commands.
TEST_F(RepartitionEngine, ACommandThatDoesNotStartEndsOnceThroughTheProxysEnd)
{
    const Value summary = Value::dictionary({{"error", ""},
                                             {"block_size", int64_t(4096)},
                                             {"totalBlocks", 100 * kMiBBlocks},
                                             {"free_blocks", 80 * kMiBBlocks},
                                             {"lastused", int64_t(2559)}});
    struct Case
    {
        const char *what;
        // The steps that lead to the asynchronous start. An ASSERT in here leaves just the lambda,
        // so the checks in the loop below still run.
        std::function<void()> start;
        const char *title;
    } cases[] = {
        {"reset",
         [&] {
             ASSERT_TRUE(engine.prepareReset());
             engine.reset();
         },
         "Reset Partition Map failed"},
        {"shift",
         [&] {
             engine.setSelectedRow(2);
             ASSERT_TRUE(engine.prepareShift());
             engine.shiftDown();
         },
         "Shift Volume Failed"},
        {"shrink",
         [&] {
             engine.setSelectedRow(0);
             ASSERT_TRUE(engine.prepareResize());
             engine.setResize(double(60 * kMiBBlocks * 512 + 256) / 1e9);
             engine.resize();
         },
         "Resize Volume failed"},
        {"grow",
         [&] {
             engine.setSelectedRow(0);
             ASSERT_TRUE(engine.prepareResize());
             engine.setResize(double(140 * kMiBBlocks * 512 + 256) / 1e9);
             engine.resize();
             settle(0.1);
             settle(1.0); // the file system grows a second after the map
         },
         "Resize Volume failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load(twoPartitions());
        seq->answers["getHFSInfoSummary:"] = summary;
        pane.finishes.clear();
        seq->starts.clear();
        // Makes the port refuse the start. The attempt is recorded all the same, so starts holds
        // one entry below.
        seq->nextSerial = -1;
        c.start();
        settle(0.1);
        // One start for the shift too: nothing was moved, so nothing is moved back.
        ASSERT_EQ(seq->starts.size(), 1u);
        // Nothing more comes later.
        settle(1.0);
        settle(1.0);
        // The refusal is seen twice, once as the failed start and once as the end that follows.
        // Exactly one report may come of it.
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_FALSE(pane.finishes[0].success);
        EXPECT_EQ(pane.finishes[0].title, c.title);
        EXPECT_EQ(engine.action(), 0);
        EXPECT_FALSE(engine.isBusy());
        // Lets commands start again for the next case, which sets the refusal itself after it has
        // loaded its table.
        seq->nextSerial = 1;
    }
}

TEST_F(RepartitionEngine, DeleteRemovesTheEntryAndItsMemory)
{
    load(twoPartitions());
    engine.setSelectedRow(2);
    repartition::pdWithStart(engine.driveDictionary(), 2048 + 150 * kMiBBlocks, true)->volumeName
        = "Old";
    ASSERT_TRUE(engine.prepareDelete());
    // On the row of a volume this sends the delete. The Add tests call it on a free row, where it
    // is followed by add().
    engine.showDelete();
    settle(1.0);
    EXPECT_EQ(seq->argsOf("partitionDelete:").size(), 1u);
    EXPECT_EQ(seq->argsOf("partitionDelete:")[0]["table_type"].toInt64(), 2);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_EQ(pane.finishes[0].title, "Delete Volume succeeded");
    // A failing delete.
    load(twoPartitions());
    pane.finishes.clear();
    // An answer without an info text, so there is no reason to show and the message stays empty.
    seq->queued["partitionDelete:"] = {Value::dictionary({{"error", "failed"}})};
    engine.setSelectedRow(2);
    engine.showDelete();
    settle(1.0);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_EQ(pane.finishes[0].title, "Volume Delete Failed");
    EXPECT_EQ(pane.finishes[0].message, "");
}

TEST_F(RepartitionEngine, AChildChangeStormReloadsOnce)
{
    load(twoPartitions());
    engine.windowDidLoad();
    settle();
    // Idle once the unmount pass has ended.
    for (int i = 0; i < 50 && engine.isBusy(); ++i) {
        RunLoop::main().runOnce(std::chrono::milliseconds(5));
        settle();
    }
    ASSERT_FALSE(engine.isBusy());
    // Drops the table reads that opening the window has made, so that the count below is that of
    // the notifications.
    seq->calls.clear();
    // Five changes within half a second of the test's clock, as when a new partition table makes
    // many children come and go.
    for (int i = 0; i < 5; ++i) {
        Notification n;
        n.name = media::kMediaChildChange;
        NotificationCenter::defaultCenter().post(n);
        settle(0.1);
    }
    EXPECT_EQ(seq->callCount("getPartitionTable:"), 1u);
    // A further second shows that the changes were joined into the one reload and did not leave
    // another behind.
    settle(1.0);
    EXPECT_EQ(seq->callCount("getPartitionTable:"), 1u);
}

TEST_F(RepartitionEngine, RenameSendsTheNameWithoutAMount)
{
    load(twoPartitions());
    engine.setSelectedRow(0);
    seq->answers["renameVolume:"] = ok();
    engine.renameVolume("Archive");
    // Nothing is sent ahead of the rename, and the result is there without settle(): the command
    // is answered within the call.
    EXPECT_EQ(seq->ops().front(), "renameVolume:");
    EXPECT_EQ(seq->argsOf("renameVolume:")[0]["dev"].toString(), "sdz1");
    EXPECT_EQ(seq->argsOf("renameVolume:")[0]["name"].toString(), "Archive");
    EXPECT_EQ(engine.resultMsg(), "Rename Volume succeeded");
}

} // namespace
} // namespace kr::tools::test
