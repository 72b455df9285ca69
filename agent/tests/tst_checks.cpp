/*
 * Drives the agent's checks for fragmentation, bad blocks, volume errors and preference files
 * without a disk or a daemon. A typical test describes a medium by a CheckMediumFacts record, lets
 * taskWithMedia decide whether the check applies, and runs the task. The command then lands in
 * port->starts, and the test plays the daemon by calling progressReport and endAsyncCommand.
 * Outcomes are read from the collected messages, the task's state and its stored values, and the
 * clock is moved by hand. Facts reader, user defaults and observer are set globally, so TearDown
 * takes them back.
 */
#include "agent/agentchecks.h"
#include "agent/agentsettings.h"
#include "agent/tasks/tests/tasktestsupport.h"
#include "framework/product/krapplication.h"
#include "framework/product/standarddefaults.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace kr::agent {
namespace {

using tasks::TaskPtr;

struct Message
{
    std::string text;
    int level;
};

class ChecksTest : public tasks::test::TaskTest
{
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        settings = std::make_shared<Defaults>(kAgentBundleID, dir.path());
        // Registered values answer for the keys a test doesn't set, so the checks start from the
        // agent's own defaults.
        settings->registerDefaults(agentDefaults());
        setStandardUserDefaults(settings);
        // Looks the facts up by device name at the time of the call. A name without an entry gives
        // default-made facts instead of an error.
        setMediumFactsReader([this](const media::MediaPtr &m) {
            auto it = facts.find(m->bsdName());
            return it == facts.end() ? CheckMediumFacts{} : it->second;
        });
        observer = NotificationCenter::defaultCenter().addObserver(
            tasks::kTaskMessage, [this](const Notification &n) {
                messages.push_back(
                    {std::any_cast<std::string>(n.userInfo.at(tasks::kTaskMessageKey)),
                     std::any_cast<int>(n.userInfo.at(tasks::kTaskMessageLevelKey))});
            });
    }
    void TearDown() override
    {
        // The observer and the facts reader capture this fixture, so both go before it does;
        // otherwise a later test could call into a destroyed object.
        observer.reset();
        setMediumFactsReader({});
        setApplicationNameLookup({});
        setStandardUserDefaults(nullptr);
        TaskTest::TearDown();
    }
    // A writable HFS+ volume of 1 GiB in 4 KiB blocks, 60 % full.
    CheckMediumFacts volume(const std::string &name)
    {
        CheckMediumFacts f;
        f.displayName = name;
        f.writable = f.deviceWritable = true;
        f.hfs = true;
        f.mounted = true;
        f.mountPoint = dir.path() + "/" + name;
        f.size = 1ull << 30;
        f.availableSize = f.size * 4 / 10;
        // 1 GiB makes 262144 file system blocks of 4 KiB here, and 2097152 device blocks of 512
        // bytes below.
        f.fsBlockCount = f.size / 4096;
        f.devBlockSize = 512;
        f.devBlockCount = f.size / 512;
        f.transportType = media::Transport::Internal;
        return f;
    }
    // A whole drive with no file system and no mount point. The size follows from the blocks: the
    // 2000 used by the scan tests make 1024000 bytes.
    CheckMediumFacts drive(const std::string &name, uint64_t blocks)
    {
        CheckMediumFacts f;
        f.displayName = name;
        f.writable = f.deviceWritable = f.whole = true;
        f.devBlockSize = 512;
        f.devBlockCount = blocks;
        f.size = blocks * 512;
        f.transportType = media::Transport::Internal;
        return f;
    }
    media::MediaPtr medium(const std::string &name, CheckMediumFacts f)
    {
        // Stored under the name before the medium exists, so a task can ask for the facts as soon
        // as it is made. Using a name again replaces the facts for media already handed out under
        // it.
        facts[name] = std::move(f);
        return std::make_shared<media::ExtFSMedia>(name);
    }
    template<class T>
    std::shared_ptr<T> make(const media::MediaPtr &m)
    {
        // Null if the check refuses the medium. The tests mostly use the result unchecked, so the
        // facts have to be ones that the check accepts.
        return std::dynamic_pointer_cast<T>(T::taskWithMedia(m));
    }
    std::vector<Message> at(int level) const
    {
        // A copy in order of arrival, so it stays valid when messages is cleared or grows.
        std::vector<Message> out;
        for (const auto &m : messages)
            if (m.level == level)
                out.push_back(m);
        return out;
    }

    kr::test::TempDir dir;
    std::shared_ptr<Defaults> settings;
    std::map<std::string, CheckMediumFacts> facts;
    std::vector<Message> messages;
    NotificationCenter::Observer observer;
};

TEST_F(ChecksTest, WhichMediaGetWhichChecks)
{
    registerAgentChecks();
    struct Case
    {
        const char *what;
        // Applied to a fresh HFS+ volume, so a row states just its difference from the plain case.
        std::function<void(CheckMediumFacts &)> change;
        // Whether each of the four checks takes the medium, in the order of the four expectations
        // in the loop.
        bool frag, scan, verify, prefs;
    };
    // Turns the volume into a whole drive. The mount point has to go as well as the mounted flag,
    // since a drive itself is not mounted.
    auto asDrive = [](CheckMediumFacts &f) {
        f.whole = true;
        f.hfs = false;
        f.mounted = false;
        f.mountPoint.reset();
    };
    const Case cases[] = {
        {"hfs volume", [](CheckMediumFacts &) {}, true, false, true, false},
        {"solid-state volume",
         [](CheckMediumFacts &f) { f.solidState = true; },
         false,
         false,
         true,
         false},
        {"read-only volume",
         [](CheckMediumFacts &f) { f.writable = f.deviceWritable = false; },
         false,
         false,
         false,
         false},
        {"private volume",
         [](CheckMediumFacts &f) { f.privateFileSystem = true; },
         false,
         false,
         false,
         false},
        {"drobo volume", [](CheckMediumFacts &f) { f.drobo = true; }, false, false, true, false},
        {"ext4 volume", [](CheckMediumFacts &f) { f.hfs = false; }, false, false, false, false},
        {"startup volume",
         [](CheckMediumFacts &f) {
             // With hfs off this row differs from the ext4 row in the mount point alone, which
             // shows that "/" is what brings in the preference check.
             f.hfs = false;
             f.mountPoint = "/";
         },
         false,
         false,
         false,
         true},
        {"internal drive", asDrive, false, true, false, false},
        {"virtual drive",
         [&](CheckMediumFacts &f) {
             asDrive(f);
             // The transport alone decides here: a virtual drive gets no scan, while the internal
             // and external ones do.
             f.transportType = media::Transport::Virtual;
         },
         false,
         false,
         false,
         false},
        {"external drive",
         [&](CheckMediumFacts &f) {
             asDrive(f);
             f.transportType = media::Transport::External;
         },
         false,
         true,
         false,
         false},
        {"drobo drive",
         [&](CheckMediumFacts &f) {
             asDrive(f);
             f.drobo = true;
         },
         false,
         false,
         false,
         false},
        {"read-only drive",
         [&](CheckMediumFacts &f) {
             asDrive(f);
             // writable is still true here, so a device that can't be written is enough by itself
             // to rule out the scan.
             f.deviceWritable = false;
         },
         false,
         false,
         false,
         false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto f = volume("m");
        c.change(f);
        // A name of its own for each row, m0 to m11, keeps the facts of one row from replacing
        // those of another.
        auto m = medium("m" + std::to_string(n++), f);
        EXPECT_EQ(KRAgentFragStatusTask::taskWithMedia(m) != nullptr, c.frag);
        EXPECT_EQ(KRAgentScanTask::taskWithMedia(m) != nullptr, c.scan);
        EXPECT_EQ(KRAgentVerifyTask::taskWithMedia(m) != nullptr, c.verify);
        EXPECT_EQ(KRVerifyPrefsTask::taskWithMedia(m) != nullptr, c.prefs);
    }
    // The registry holds the four as agent checks.
    int agentChecks = 0;
    // The registry may hold other tasks as well, so the flag is summed, with true adding 1,
    // instead of taking the size of the list.
    for (const auto &info : tasks::KRTask::allTasks())
        agentChecks += info.agentTask;
    EXPECT_EQ(agentChecks, 4);
}

TEST_F(ChecksTest, FlagsIntervalsAndCommands)
{
    auto vol = medium("disk2s1", volume("Data"));
    auto frag = make<KRAgentFragStatusTask>(vol);
    auto verify = make<KRAgentVerifyTask>(vol);
    auto scan = make<KRAgentScanTask>(medium("disk2", drive("Disk", 2000)));
    EXPECT_FALSE(frag->isHighImpact());
    EXPECT_TRUE(scan->isHighImpact());
    EXPECT_TRUE(verify->isHighImpact());
    // This check words its own findings, so the general failure text is switched off;
    // VolumeConsistency relies on that when it expects no informational message.
    EXPECT_TRUE(verify->flags() & tasks::TaskFlag::NoFailureMessage);
    // 604800 seconds are seven days, and the 86400 of the volume check are one day.
    EXPECT_EQ(frag->runInterval(), 604800);
    EXPECT_EQ(verify->runInterval(), 86400);
    EXPECT_EQ(frag->toolID(), "F3123E33-FD3C-4232-8E22-D67A9E507E05");

    frag->run();
    ASSERT_EQ(port->starts.size(), 1u);
    // The fragmentation check has no operation of its own: it asks for a bitmap load, with
    // fragInfo set to get the figures and noFragFiles to leave out the list of files.
    EXPECT_EQ(port->starts[0].op, "startBitmapLoad:");
    const Value &c = port->starts[0].command;
    EXPECT_EQ(c["dev"].toString(), "disk2s1");
    EXPECT_TRUE(c["fragInfo"].toBool());
    EXPECT_TRUE(c["lowpri"].toBool());
    EXPECT_TRUE(c["noFragFiles"].toBool());

    // Each check is off with its setting.
    settings->set(kMonitorFragKey, Value(false));
    settings->set(kMonitorVolumesKey, Value(false));
    settings->set(kMonitorPhysicalKey, Value(false));
    EXPECT_FALSE(verify->canRun());
    EXPECT_FALSE(scan->canRun());
    // The scan task made earlier follows the change without being rebuilt: canRun answers by the
    // setting as it stands at the call.
    settings->set(kMonitorPhysicalKey, Value(true));
    EXPECT_TRUE(scan->canRun());
}

TEST_F(ChecksTest, FragmentationLevels)
{
    struct Case
    {
        const char *what;
        double percentFull;
        // Fragmented blocks as a share of all blocks of the volume, not of the used ones.
        double fragShare;
        int level; // 0: none
    };
    // Of 262144 blocks a share of 0.2 is 52428, shown as 20 %, and the fullness then picks the
    // level: Warning at 60 %, Informational at 40 %. A share of 0.005 is 1310 blocks, half a
    // percent, and stays silent although 30 % of the used space is reported as fragmented.
    const Case cases[] = {{"60 % full", 0.6, 0.2, tasks::Level::Warning},
                          {"40 % full", 0.4, 0.2, tasks::Level::Informational},
                          {"little fragmented space", 0.6, 0.005, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        messages.clear();
        // Every fake medium has the same persistent identity.
        tasks::TaskPersistenceStore::install(tasks::TaskPersistenceStore::memory());
        auto f = volume("Data");
        // The facts hold free space, so the fullness is turned round: 60 % full leaves 40 % of the
        // size available.
        f.availableSize = uint64_t(double(f.size) * (1 - c.percentFull));
        auto task = make<KRAgentFragStatusTask>(medium("disk3s1", f));
        task->run();
        task->progressReport(Value::dictionary(
            {{"fragInfo", Value(true)},
             {"fragPercent", Value(30.0)},
             {"fragBlocks", Value(uint64_t(double(f.fsBlockCount) * c.fragShare))}}));
        // Ends this row early, because the checks below index messages[0].
        if (c.level == 0) {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].level, c.level);
        // rfind with position 0 tests for a prefix. The text after "30" is left open, as decimals
        // and their separator depend on the formatting.
        EXPECT_EQ(messages[0].text.rfind("The used space on the volume Data is 30", 0), 0u)
            << messages[0].text;
        EXPECT_NE(messages[0].text.find("fragmented (20"), std::string::npos) << messages[0].text;
    }
    // Below 1 % fragmented nothing is said.
    messages.clear();
    auto task = make<KRAgentFragStatusTask>(medium("disk3s2", volume("Other")));
    task->run();
    // The block count is far beyond the volume's 262144, so the low percentage is the one thing
    // that can keep the check silent.
    task->progressReport(Value::dictionary({{"fragInfo", Value(true)},
                                            {"fragPercent", Value(0.5)},
                                            {"fragBlocks", Value(uint64_t(1) << 40)}}));
    EXPECT_TRUE(messages.empty());
}

TEST_F(ChecksTest, ScanBadBlockMessages)
{
    struct Case
    {
        uint64_t bad;
        std::string final;
    };
    // One and three bad blocks differ in the plural only and advise erasing the drive; fifty are
    // past the limit where the advice becomes replacing it. With none there is no closing message.
    const Case cases[]
        = {{1,
            "Disk contains 1 bad block. The drive should be backed up and erased (using zeros) as "
            "soon as possible."},
           {3,
            "Disk contains 3 bad blocks. The drive should be backed up and erased (using zeros) "
            "as soon as possible."},
           {50,
            "Disk contains a significant number of bad blocks. The drive should be backed up and "
            "replaced as soon as possible."},
           {0, ""}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bad);
        messages.clear();
        tasks::TaskPersistenceStore::install(tasks::TaskPersistenceStore::memory());
        auto task = make<KRAgentScanTask>(medium("sd" + std::to_string(n++), drive("Disk", 2000)));
        task->run();
        // "current" is the position of the scan and "addr" the place named in the message. Three
        // bad blocks give the addresses 5120 to 5122 and three warnings: neighbours are not
        // merged.
        for (uint64_t i = 0; i < c.bad; ++i)
            task->progressReport(Value::dictionary(
                {{"current", Value(10 + i)}, {"info", Value("BAD")}, {"addr", Value(5120 + i)}}));
        // An empty error text means success, and the closing message comes with this end, not with
        // the reports.
        task->endAsyncCommand(Value::dictionary({{"error", Value("")}}));
        EXPECT_EQ(at(tasks::Level::Warning).size(), c.bad);
        if (c.bad) {
            // The expected number goes through the same formatter as the message, so the grouping
            // of digits can't upset the comparison.
            EXPECT_EQ(at(tasks::Level::Warning)[0].text,
                      "A bad block was found on Disk at offset "
                          + KRDecimalFormatter().stringFromInteger(5120) + ".");
        }
        const auto critical = at(tasks::Level::Critical);
        if (c.final.empty()) {
            EXPECT_TRUE(critical.empty());
        } else {
            ASSERT_EQ(critical.size(), 1u);
            EXPECT_EQ(critical[0].text, c.final);
        }
        // A completed pass: the next one in 30 days, from block 0.
        EXPECT_EQ(task->lastBlock(), 2000u);
        EXPECT_EQ(*task->runDate(), clock->now() + 2592000);
        // Moves exactly onto the run date, which is late enough for the next pass to start.
        clock->advance(2592000);
        task->run();
        EXPECT_EQ(port->starts.back().command["block"].toUInt64(), 0u);
        // The new pass starts its count afresh and does not add to the last one's.
        EXPECT_EQ(task->badBlocks(), 0u);
    }
}

TEST_F(ChecksTest, InterruptedScanResumesWhereItStopped)
{
    auto disk = medium("sdb", drive("Disk", 2000));
    auto task = make<KRAgentScanTask>(disk);
    task->run();
    EXPECT_EQ(port->starts.back().command["block"].toUInt64(), 0u);
    // A report without "BAD" moves the position and adds no bad block.
    task->progressReport(Value::dictionary({{"current", Value(1000)}}));
    task->endAsyncCommand(
        Value::dictionary({{"error", Value("io")}, {"info", Value("Input/output error")}}));
    const auto warnings = at(tasks::Level::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    // The text in parentheses is the result's "info", not its short error code.
    EXPECT_EQ(warnings[0].text,
              "A possible hardware error was encountered while checking Disk. (Input/output "
              "error)");
    EXPECT_TRUE(task->hasError());
    EXPECT_EQ(task->lastBlock(), 1000u);
    // A broken-off scan is tried again after 60 seconds and not after 30 days, and until then
    // canRun refuses.
    EXPECT_EQ(*task->runDate(), clock->now() + 60);
    EXPECT_FALSE(task->canRun());
    clock->advance(60);
    task->run();
    EXPECT_EQ(port->starts.back().command["block"].toUInt64(), 1000u);

    // The position survives a new agent: a fresh task reads it back.
    task->progressReport(Value::dictionary({{"current", Value(1500)}}));
    auto again = make<KRAgentScanTask>(disk);
    // The new task shares nothing with the old one but the stored values, and this call makes it
    // take them over.
    again->persistenceChanged();
    EXPECT_EQ(again->lastBlock(), 1500u);
    // 1500 of 2000 blocks are 75 %. Only the digits are looked for, so the wording around them may
    // change.
    EXPECT_NE(again->progressDescription().find("75"), std::string::npos)
        << again->progressDescription();
}

TEST_F(ChecksTest, StalledScanStartsOverAfterThirtyDays)
{
    auto disk = medium("sdc", drive("Disk", 2000));
    auto task = make<KRAgentScanTask>(disk);
    task->run();
    // One report that both moves the position and counts a bad block, so there are two stored
    // values to be dropped later.
    task->progressReport(Value::dictionary({{"current", Value(700)}, {"info", Value("BAD")}}));
    task->suspend();
    // One second past the 30 days, so the stored position is surely too old to go on from.
    clock->advance(2592000 + 1);
    auto later = make<KRAgentScanTask>(disk);
    later->persistenceChanged();
    EXPECT_EQ(later->lastBlock(), 0u);
    EXPECT_EQ(later->badBlocks(), 0u);
    // The stored key is gone, not just set to zero, so a later task finds nothing to resume.
    EXPECT_TRUE(later->persistentValueForKey("ScanLastBlock").isNull());
}

TEST_F(ChecksTest, StoppedCheckWaitsForTheDaemonBeforeItsNextCommand)
{
    auto task = make<KRAgentScanTask>(medium("sdd", drive("Disk", 2000)));
    task->run();
    // Kept from before the stop, because the abort has to name the serial of the scan that is
    // under way.
    const int32_t first = task->cid();
    task->progressReport(Value::dictionary({{"current", Value(400)}}));
    ASSERT_TRUE(task->suspend());
    // Suspended at once, the daemon told to die now.
    EXPECT_TRUE(task->isSuspended());
    ASSERT_EQ(port->calls.size(), 1u);
    EXPECT_EQ(port->calls[0].op, "abortAsyncCommand:");
    EXPECT_EQ(port->calls[0].command["cmdserial"].toInt64(), first);
    EXPECT_TRUE(port->calls[0].command["dieNow"].toBool());

    // Resumed before the daemon's end: no second scan yet.
    ASSERT_TRUE(task->resume());
    EXPECT_EQ(port->starts.size(), 1u);
    // A late report of the stopped scan changes nothing.
    task->progressReport(Value::dictionary({{"current", Value(900)}}));
    EXPECT_EQ(task->lastBlock(), 400u);
    // Its end arrives: it changes no bookkeeping, and the resumed scan starts.
    task->endAsyncCommand(Value::dictionary({{"error", Value("killed")}}));
    // The "killed" error belongs to the scan that was stopped on purpose, so it gives no warning
    // and no error state.
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(task->hasError());
    ASSERT_EQ(port->starts.size(), 2u);
    // The new command starts at 400, the position held at the stop, and not at the 900 of the late
    // report.
    EXPECT_EQ(port->starts[1].command["block"].toUInt64(), 400u);
    EXPECT_TRUE(task->isRunning());
}

TEST_F(ChecksTest, VolumeConsistency)
{
    const std::string errorText
        = "The Data volume contains errors. The volume should be repaired as soon as possible.";
    struct Case
    {
        const char *what;
        bool backup;
        // Handed to the task between run() and the end, as the daemon would send them.
        std::vector<Value> reports;
        // How an end error is read depends on the kind of run. A backup volume gets the quick
        // check, which reports no single problems, so there the error alone is the critical
        // finding; a full run needs a reported problem for that.
        Value result;
        bool critical;
        bool failed;
    };
    const Case cases[] = {
        {"clean", false, {}, Value::dictionary({{"error", Value("")}}), false, false},
        {"errors reported",
         false,
         {Value::dictionary({{"error", Value("Invalid B-tree node size")}})},
         Value::dictionary({{"error", Value("fsck")}}),
         true,
         true},
        // A full run's end error without a problem reported: a failed run.
        {"checker failed",
         false,
         {},
         Value::dictionary({{"error", Value("not_started")}}),
         false,
         true},
        {"backup volume failing",
         true,
         {},
         Value::dictionary({{"error", Value("fsck")}}),
         true,
         true},
        {"backup volume clean", true, {}, Value::dictionary({{"error", Value("")}}), false, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        messages.clear();
        // Every fake medium has the same persistent identity.
        tasks::TaskPersistenceStore::install(tasks::TaskPersistenceStore::memory());
        auto f = volume("Data");
        // The folder has to exist for real, since the task tells a backup volume by looking for
        // Backups.backupdb at its mount point.
        std::filesystem::create_directories(*f.mountPoint);
        // All rows use the same mount point, so the folder of an earlier backup row would
        // otherwise turn a later plain row into a quick check.
        std::filesystem::remove_all(*f.mountPoint + "/Backups.backupdb");
        if (c.backup)
            std::filesystem::create_directories(*f.mountPoint + "/Backups.backupdb");
        auto task = make<KRAgentVerifyTask>(medium("v" + std::to_string(n++), f));
        task->run();
        EXPECT_EQ(task->quick(), c.backup);
        EXPECT_EQ(port->starts.back().op, "startFsckCheck:");
        // qfsck carries the choice to the daemon and has to agree with what quick() says.
        EXPECT_EQ(port->starts.back().command["qfsck"].toBool(), c.backup);
        for (const auto &r : c.reports)
            task->progressReport(r);
        task->endAsyncCommand(c.result);
        const auto critical = at(tasks::Level::Critical);
        EXPECT_EQ(critical.size(), c.critical ? 1u : 0u);
        if (c.critical && !critical.empty()) {
            EXPECT_EQ(critical[0].text, errorText);
        }
        // No generic failure text.
        EXPECT_TRUE(at(tasks::Level::Informational).empty());
        // A failed run and a volume with errors are different things: the "checker failed" row
        // sets the error state but gives no critical message.
        EXPECT_EQ(task->hasError(), c.failed);
        // After a failure the next run comes in 43200 seconds, twelve hours, which is half the
        // usual day.
        EXPECT_EQ(*task->runDate(), clock->now() + (c.failed ? 43200 : 86400));
    }
}

TEST_F(ChecksTest, PreferenceFiles)
{
    // A fixed lookup makes the texts independent of the programs installed on the machine.
    setApplicationNameLookup([](const std::string &id) -> std::optional<std::string> {
        if (id == "com.quenmoor.Korvane2")
            return std::string("Korvane");
        return std::nullopt;
    });
    auto f = volume("System");
    f.hfs = false;
    // This check is made for the volume mounted at "/"; with another mount point the task would be
    // null.
    f.mountPoint = "/";
    auto task = make<KRVerifyPrefsTask>(medium("root", f));
    ASSERT_TRUE(task);
    task->run();
    EXPECT_EQ(task->progressDescription(), "Verifying");
    ASSERT_EQ(port->starts.back().op, "startVerifyPreferenceFiles:");
    const Value folders = port->starts.back().command["fspaths"];
    // The first folder depends on the user's environment, so its path is not compared, just
    // checked for doubled slashes as the second one is.
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders.at(1).toString(), "/etc/xdg");
    for (size_t i = 0; i < folders.size(); ++i)
        EXPECT_EQ(folders.at(i).toString().find("//"), std::string::npos);

    // The file name without its ending is the identifier to look up: com.quenmoor.Korvane2 gives
    // Korvane, which the message then names, while org.example.Thing is unknown and gets the
    // general text.
    const std::string known = "/home/u/.config/com.quenmoor.Korvane2.plist";
    const std::string unknown = "/home/u/.config/org.example.Thing.plist";
    task->progressReport(Value::dictionary(
        {{"info", Value("truncated")}, {"failed", Value(true)}, {"fspath", Value(known)}}));
    task->progressReport(Value::dictionary(
        {{"info", Value("truncated")}, {"failed", Value(true)}, {"fspath", Value(unknown)}}));
    task->progressReport(Value::dictionary(
        {{"info", Value("ok")}, {"failed", Value(false)}, {"fspath", Value(unknown)}}));
    // Three reports make two messages: the one with failed set to false is passed over.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text,
              "The preference file at '" + known
                  + "' may be corrupted. This file may cause Korvane to crash and should be moved "
                    "to the Trash.");
    EXPECT_EQ(messages[1].text,
              "The preference file at '" + unknown
                  + "' may be corrupted. Corrupted files can cause application crashes and should "
                    "be moved to the Trash.");
    EXPECT_EQ(messages[0].level, tasks::Level::Warning);
}

TEST_F(ChecksTest, ApplicationNamesFromDesktopEntries)
{
    const std::string data = dir.path() + "/data";
    std::filesystem::create_directories(data + "/applications");
    {
        // The inner block closes the stream, so the entry is fully written before it is looked up.
        std::ofstream out(data + "/applications/org.example.Editor.desktop");
        // The second group has a Name of its own, so a reader that ignored the groups and took the
        // last one would answer "New".
        out << "[Desktop Entry]\nType=Application\nName=Example Editor\nExec=editor\n"
               "[Desktop Action new]\nName=New\n";
    }
    // The lookup appends "applications" and the file name to this folder, hence the layout created
    // above.
    setenv("XDG_DATA_DIRS", data.c_str(), 1);
    EXPECT_EQ(applicationNameForIdentifier("org.example.Editor").value_or(""), "Example Editor");
    EXPECT_FALSE(applicationNameForIdentifier("org.example.Missing"));
    // An identifier that contains a path matches no entry and gives no name, just like a missing
    // one.
    EXPECT_FALSE(applicationNameForIdentifier("../../etc/passwd"));
    unsetenv("XDG_DATA_DIRS");
}

} // namespace
} // namespace kr::agent
