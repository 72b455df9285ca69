// The partition manager: the display rows it makes of the daemon's table
// (hidden map entries, free-space names, type corrections, media matched by
// name and size), the memory file it keeps beside them, and when it reloads.

#include "app/tools/repartition/partitionmanager.h"
#include "enginetestsupport.h"
#include "mediafixture.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "platform/runloop.h"
#include "platform/spawn.h"
#include "tests/support/tempdir.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace kr::tools::test {
namespace {

using repartition::PartitionManager;
using repartition::Rows;

// A daemon port safe to call from the manager's global queue.
struct TablePort : EngineCommandPort
{
    int32_t startCommand(const std::string &, Value, std::shared_ptr<HelperDelegate>) override
    {
        return -1;
    }
    Value call(const std::string &op, Value::Array args) override
    {
        // A unique_lock, because the wait below gives the mutex up while it sleeps. Otherwise
        // calls() and hold() would block for as long as an answer is held.
        std::unique_lock lock(mutex);
        if (op == "getPartitionTable:") {
            // Counted before the wait, so a test can see that the call has arrived while its
            // answer is still held.
            ++tableCalls;
            dev = args.empty() ? std::string() : args.front()["dev"].toString();
            // A held answer waits until the test lets it go.
            released.wait(lock, [this] { return !held; });
        }
        return op == "getPartitionTable:" ? answer : Value();
    }
    int calls()
    {
        std::lock_guard lock(mutex);
        return tableCalls;
    }
    void hold(bool on)
    {
        {
            std::lock_guard lock(mutex);
            held = on;
        }
        released.notify_all();
    }
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    // Read on the manager's queue under the mutex but set by the tests without it, so a test has
    // to set it before it triggers a load.
    Value answer;
    int tableCalls = 0;
    std::string dev;
};

// Builds one entry as the daemon lists it. A partition with no name given becomes sdz followed by
// its index, which lets it match the fixture's media. Index 0 is used for free space and the map's
// own entries, whose name is passed on as given.
Value row(int64_t index,
          const std::string &type,
          int64_t start,
          int64_t size,
          const std::string &bsd = {})
{
    return Value::dictionary(
        {{"index", index},
         {"type", type},
         {"name", ""},
         {"start", start},
         {"size", size},
         {"bsdname", bsd.empty() && index > 0 ? "sdz" + std::to_string(index) : bsd},
         {"flags", int64_t(0)}});
}

// The type is the map code: the cases use 1 for APM, 2 for GPT, 3 for MBR, 4 for GPT with a hybrid
// MBR and 0 for no table.
Value table(std::vector<Value> rows, int64_t type)
{
    Value::Array array(rows.begin(), rows.end());
    return Value::dictionary({{"error", ""}, {"table", Value(array)}, {"table_type", type}});
}

std::vector<std::string> types(const Rows &rows)
{
    std::vector<std::string> out;
    for (const auto &r : rows)
        out.push_back(r.type);
    return out;
}

std::vector<std::string> shown(const Rows &rows)
{
    std::vector<std::string> out;
    for (const auto &r : rows)
        out.push_back(r.displayName);
    return out;
}

class PartitionManagerTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        tablePort = std::make_shared<TablePort>();
        EngineCommandPort::install(tablePort);
        ASSERT_TRUE(media["sdz"]);
        file = dir.file("drive-info.plist");
        updates = NotificationCenter::defaultCenter().addObserver(
            repartition::kPMUpdateNotification, [this](const Notification &) { ++posted; });
    }
    void TearDown() override
    {
        // A test that fails while an answer is held leaves the manager's queue waiting inside
        // call(). Letting it go first keeps the tear-down from waiting on a thread that cannot
        // finish.
        tablePort->hold(false);
        updates.reset();
        EngineTest::TearDown();
    }
    // Each manager gets the same device and file, so one made after another is released starts
    // from what that one saved.
    std::shared_ptr<PartitionManager> make()
    {
        return PartitionManager::create(media["sdz"], media.controller, file);
    }
    // Runs the main loop until the manager has posted `count` updates.
    bool waitForUpdates(int count)
    {
        // Measured in real time, so a load that does not finish makes the wait return false after
        // 20 seconds instead of hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The count runs from the start of the test, not of this call: once setPartitionTable has
        // posted, waiting for the next load means asking for 2.
        while (posted < count && std::chrono::steady_clock::now() < deadline)
            RunLoop::main().runOnce(std::chrono::milliseconds(10));
        return posted >= count;
    }

    FakeMedia media;
    kr::test::TempDir dir;
    std::string file;
    std::shared_ptr<TablePort> tablePort;
    NotificationCenter::Observer updates;
    int posted = 0;
};

// --- Display rows --------------------------------------------------------

TEST_F(PartitionManagerTest, HiddenEntriesFollowTheMapsRules)
{
    struct Case
    {
        const char *what;
        int64_t tableType;
        std::vector<Value> rows;
        std::vector<std::string> expected;
    };
    // On GPT a hidden type is dropped at the start or among the last two rows, so EFI between two
    // volumes stays visible. On APM just the leading run goes: Apple_Driver_ATA is next to last
    // and still shown. MBR and no table give no rows at all.
    const std::vector<Case> cases = {
        {"GPT: EFI at the start hidden, gaps shown",
         2,
         {row(1, "EFI System Partition", 40, 409600),
          row(0, "Apple_Free", 409640, 2048, "Free Space"),
          row(2, "Apple_HFS", 411688, 204800),
          row(0, "Apple_Free", 616488, 4096, "Free Space"),
          row(3, "Linux filesystem", 620584, 204800)},
         {"Apple_Free", "Apple_HFS", "Apple_Free", "Linux filesystem"}},
        {"GPT: hidden types among the last two rows hidden, between volumes shown",
         2,
         {row(1, "Apple_HFS", 40, 204800),
          row(2, "EFI System Partition", 204840, 2048),
          row(3, "Apple_HFS", 206888, 204800),
          row(0, "Sec GPT table", 411688, 32),
          row(0, "Sec GPT header", 411720, 1)},
         {"Apple_HFS", "EFI System Partition", "Apple_HFS"}},
        {"GPT with a hybrid MBR is GPT",
         4,
         {row(1, "EFI System Partition", 40, 409600), row(2, "Apple_HFS", 409640, 204800)},
         {"Apple_HFS"}},
        {"APM: map, drivers and patches first hidden; Apple_Boot and a driver later shown",
         1,
         {row(1, "Apple_partition_map", 1, 63),
          row(2, "Apple_Driver43", 64, 56),
          row(3, "Apple_Patches", 120, 512),
          row(4, "Apple_HFS", 632, 204800),
          row(5, "Apple_Boot", 205432, 40960),
          row(6, "Apple_Driver_ATA", 246392, 64),
          row(7, "Apple_HFS", 246456, 204800)},
         {"Apple_HFS", "Apple_Boot", "Apple_Driver_ATA", "Apple_HFS"}},
        {"MBR only: no rows",
         3,
         {row(1, "Linux filesystem", 2048, 204800), row(0, "Apple_Free", 206848, 2048)},
         {}},
        {"no table: no rows", 0, {row(0, "Apple_Free", 0, 204800, "Free Space")}, {}},
    };
    for (const Case &c : cases) {
        auto manager = make();
        manager->setPartitionTable(table(c.rows, c.tableType));
        EXPECT_EQ(types(manager->volumeList()), c.expected) << c.what;
        // A table handed in directly counts as the load, so nothing is pending and volumeList has
        // no reason to ask the daemon.
        EXPECT_FALSE(manager->reloadPending()) << c.what;
        EXPECT_EQ(tablePort->calls(), 0) << c.what;
    }
}

// The rows are given in reverse. Which entries are hidden depends on their place in the list, so
// code that walks the rows relies on this order.
TEST_F(PartitionManagerTest, TheTableIsSortedByStart)
{
    auto manager = make();
    manager->setPartitionTable(
        table({row(2, "Apple_HFS", 411688, 204800), row(1, "Apple_HFS", 40, 204800)}, 2));
    const Rows rows = manager->volumeList();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].start, 40);
    EXPECT_EQ(rows[1].start, 411688);
    EXPECT_EQ(manager->tableType(), 2);
}

// The two small gaps straddle the limit: 17 blocks are still Free Space, 16 are Unknown. Numbers
// count the free rows in disk order, tiny ones included, so the 16-block gap is #2 and the last is
// #3.
TEST_F(PartitionManagerTest, FreeSpaceIsNumberedAndTinyGapsAreUnknown)
{
    auto manager = make();
    manager->setPartitionTable(table({row(0, "Apple_Free", 34, 17),
                                      row(1, "Apple_HFS", 2048, 204800),
                                      row(0, "Apple_Free", 206848, 16),
                                      row(2, "Apple_HFS", 206864, 204800),
                                      row(0, "Apple_Free", 411664, 2048, "sdz9")},
                                     2));
    const Rows rows = manager->volumeList();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].bsdname, "Free Space");
    EXPECT_EQ(rows[2].bsdname, "Unknown");
    EXPECT_EQ(rows[4].bsdname, "sdz9"); // a name the daemon gave stays
    EXPECT_EQ(shown(rows),
              (std::vector<std::string>{
                  "Free space #1", "sdz1", "Free space #2", "sdz2", "Free space #3"}));
}

TEST_F(PartitionManagerTest, TypesAreCorrectedFromTheFileSystemOnThePartition)
{
    struct Case
    {
        int32_t fsType;
        const char *type;
        const char *expected;
    };
    const Case cases[] = {
        {media::FSType::HFSX, "Apple_HFS", "Apple_HFSX"},
        {media::FSType::HFSX, "MSDOS", "MSDOS"},
        {media::FSType::NTFS, "MSDOS", "NTFS"},
        {media::FSType::NTFS, "ExFAT", "NTFS"},
        {media::FSType::NTFS, "Apple_HFS", "Apple_HFS"},
        {media::FSType::ExFAT, "MSDOS", "ExFAT"},
        {media::FSType::ExFAT, "NTFS", "ExFAT"},
        {media::FSType::HFSPlus, "Apple_HFS", "Apple_HFS"},
    };
    for (const Case &c : cases) {
        media["sdz1"]->applyProbeResult({{"fstype", Value(int64_t(c.fsType))}});
        auto manager = make();
        // The file system is found through the matched medium, so the row needs sdz1's name and
        // size. A correction replaces just certain types: HFSX refines Apple_HFS but leaves MSDOS,
        // and NTFS replaces MSDOS but leaves Apple_HFS.
        manager->setPartitionTable(table({row(1, c.type, 2048, 1048576)}, 2));
        const Rows rows = manager->volumeList();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].type, c.expected) << c.fsType << " on " << c.type;
    }
}

TEST_F(PartitionManagerTest, MediaMatchByNameAndSizeAndNamesAreRemembered)
{
    media["sdz1"]->applyProbeResult(
        {{"fstype", Value(int64_t(media::FSType::HFSPlus))}, {"name", Value("Projects")}});
    // The medium's size is in bytes and the table's in blocks, so it is converted before the two
    // are compared.
    const int64_t blocks = int64_t(media["sdz1"]->size() / 512);
    {
        auto manager = make();
        // The same name with another size: not this medium.
        manager->setPartitionTable(table({row(1, "Apple_HFS", 2048, blocks + 8)}, 2));
        Rows rows = manager->volumeList();
        ASSERT_EQ(rows.size(), 1u);
        // Eight blocks too many are enough to lose the match although the name fits, and with it
        // the volume name that the medium would have supplied.
        EXPECT_FALSE(rows[0].media);
        EXPECT_EQ(rows[0].volumeName, "");
        EXPECT_EQ(rows[0].displayName, "sdz1");

        manager->setPartitionTable(table({row(1, "Apple_HFS", 2048, blocks)}, 2));
        rows = manager->volumeList();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].media, media["sdz1"]);
        EXPECT_EQ(rows[0].volumeName, "Projects");
        EXPECT_EQ(rows[0].displayName, "Projects");
        ASSERT_TRUE(manager->pdWithStart(2048, false));
        EXPECT_EQ(manager->pdWithStart(2048, false)->volumeName, "Projects");
    }
    // A later manager (the volume now hidden: no medium of that size) shows
    // the remembered name under the same start block.
    ASSERT_TRUE(std::filesystem::exists(file));
    auto manager = make();
    // At 8 blocks under the medium's size nothing matches, so the name can come from nowhere but
    // the remembered entry for block 2048.
    manager->setPartitionTable(table({row(1, "Hidden_HFS", 2048, blocks - 8)}, 2));
    const Rows rows = manager->volumeList();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].media);
    EXPECT_EQ(rows[0].volumeName, "Projects");
    EXPECT_EQ(rows[0].displayName, "Projects");
}

// --- The memory file -------------------------------------------------------

TEST_F(PartitionManagerTest, TheFileIsABinaryListThatPythonReads)
{
    {
        auto manager = make();
        manager->setPartitionTable(
            table({row(1, "Apple_HFS", 2048, 204800), row(2, "Apple_HFS", 206848, 204800)}, 2));
        // Edits inside an entry reach the file; keys added to the copy do not.
        repartition::DriveMemory copy = manager->info();
        ASSERT_EQ(copy.size(), 2u);
        // No save() follows these edits: releasing the manager at the end of the block is what
        // writes them to the file.
        copy["2048"]->iconIndex = 3;
        copy["2048"]->volumeName = "Old Name";
        copy["999"] = std::make_shared<repartition::MemoryEntry>();
        copy.erase("206848");
    }
    auto bytes = readFileText(file);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->substr(0, 8), "bplist00");

    // The arguments are the file and the disk's persistent ID, which is the top-level key.
    // icon_index is read with a default, so an entry without that key prints -1.
    const std::string script
        = "import plistlib,sys,json\n"
          "d=plistlib.load(open(sys.argv[1],'rb'))\n"
          "dev=d[sys.argv[2]]\n"
          "print(json.dumps({k:[v['volume_name'],v['boot_capable'],v.get('icon_index',-1)]"
          " for k,v in sorted(dev.items())},sort_keys=True))\n";
    auto run = captureOutput({"python3", "-c", script, file, media["sdz"]->persistentID()});
    // A missing python3 skips the test; other failures to run it still fail at the assertion
    // below.
    if (!run.ok() && run.error().isPosix(ENOENT))
        GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(run.ok()) << run.error().describe();
    EXPECT_TRUE(run->status.success()) << run->err;
    EXPECT_EQ(run->out, "{\"2048\": [\"Old Name\", false, 3], \"206848\": [\"\", false, -1]}\n");
}

TEST_F(PartitionManagerTest, AnUnreadableFileIsNeverRewritten)
{
    const std::string junk = "not a property list at all";
    ASSERT_TRUE(writeFileAtomic(file, junk).ok());
    {
        auto manager = make();
        manager->setPartitionTable(table({row(1, "Apple_HFS", 2048, 204800)}, 2));
        EXPECT_EQ(manager->volumeList().size(), 1u);
        // The table is still shown, but nothing is remembered: info is empty and even a request to
        // create an entry gets null. Entries made here could otherwise be saved over contents that
        // were not understood.
        EXPECT_TRUE(manager->info().empty());
        EXPECT_FALSE(manager->pdWithStart(2048, true));
        manager->save();
    }
    EXPECT_EQ(readFileText(file).valueOr({}), junk);
}

TEST_F(PartitionManagerTest, ARootWithoutDevicesIsNotWritten)
{
    {
        auto manager = make();
        // Only free space: no partition entry is ever made.
        manager->setPartitionTable(table({row(0, "Apple_Free", 34, 204800)}, 2));
        // With no entry for the disk, neither this explicit save nor the release after it creates
        // a file.
        manager->save();
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(PartitionManagerTest, OtherDevicesInTheFileAreKept)
{
    // The file is keyed by persistent device ID, then by start block as a decimal string. Saving
    // has to merge this disk into what was read, or the names kept for other disks would be lost.
    const Value root = Value::dictionary(
        {{"other-disk",
          Value::dictionary(
              {{"40",
                Value::dictionary({{"volume_name", "Elsewhere"}, {"boot_capable", false}})}})}});
    ASSERT_TRUE(writeFileAtomic(file, encodeBinaryPlist(root).valueOr({})).ok());
    {
        auto manager = make();
        manager->setPartitionTable(table({row(1, "Apple_HFS", 2048, 204800)}, 2));
    }
    auto value = decodePlist(readFileText(file).valueOr({}));
    ASSERT_TRUE(value.ok());
    EXPECT_EQ((*value)["other-disk"]["40"]["volume_name"].toString(), "Elsewhere");
    EXPECT_TRUE((*value)[media["sdz"]->persistentID()]["2048"].isDictionary());
}

// --- Loading -------------------------------------------------------------------

TEST_F(PartitionManagerTest, TheFirstListStartsALoadThroughTheDaemon)
{
    tablePort->answer = table({row(1, "Apple_HFS", 2048, 204800)}, 2);
    auto manager = make();
    // A new manager has a load due from the start. volumeList is what starts it, and it returns at
    // once with no rows instead of waiting for the daemon.
    EXPECT_TRUE(manager->reloadPending());
    EXPECT_TRUE(manager->volumeList().empty()); // the load runs meanwhile
    ASSERT_TRUE(waitForUpdates(1));
    EXPECT_EQ(tablePort->calls(), 1);
    EXPECT_EQ(tablePort->dev, "sdz");
    EXPECT_EQ(types(manager->volumeList()), std::vector<std::string>{"Apple_HFS"});
    EXPECT_EQ(tablePort->calls(), 1);
}

TEST_F(PartitionManagerTest, ADaemonErrorLeavesNoRows)
{
    tablePort->answer = Value::dictionary({{"error", "no such device"}});
    auto manager = make();
    manager->setPartitionTable(table({row(1, "Apple_HFS", 2048, 204800)}, 2));
    // setPartitionTable posts an update too, so the failed load brings the count to 2.
    ASSERT_EQ(posted, 1);
    manager->loadTableFromDevice();
    // The failure is told, so that a list shown is emptied.
    ASSERT_TRUE(waitForUpdates(2));
    EXPECT_EQ(tablePort->calls(), 1);
    EXPECT_TRUE(manager->volumeList().empty());
    // The shown rows and the raw table are kept apart: the error empties the first and leaves the
    // second.
    EXPECT_EQ(manager->partitionTable().size(), 1u); // the previous table stays
}

// A list asked for while a reload runs (a click on the pie just after the
// disk changed) shows the disk as it was until the new table replaces it.
TEST_F(PartitionManagerTest, AReloadKeepsTheRowsUntilTheNewTableComes)
{
    auto manager = make();
    manager->setPartitionTable(table({row(1, "Apple_HFS", 2048, 204800)}, 2));
    ASSERT_EQ(posted, 1);
    tablePort->answer
        = table({row(1, "Apple_HFS", 2048, 204800), row(2, "Apple_HFS", 206848, 4096)}, 2);
    // Held before the list is asked for, because the list starts the load and the answer could
    // otherwise arrive before the old rows are checked.
    tablePort->hold(true);
    // An update of a partition counts for its whole disk, so sdz1 makes the manager of sdz due for
    // a reload.
    NotificationCenter::defaultCenter().post(media::kMediaUpdatedInfo, media["sdz1"]);
    ASSERT_TRUE(manager->reloadPending());
    EXPECT_EQ(types(manager->volumeList()), std::vector<std::string>{"Apple_HFS"});
    EXPECT_FALSE(manager->reloadPending()) << "the list started the reload";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The call is made on another queue, so its arrival has to be waited for. Once it is counted,
    // the load is held in the port and the next checks see the state in between.
    while (tablePort->calls() < 1 && std::chrono::steady_clock::now() < deadline)
        RunLoop::main().runOnce(std::chrono::milliseconds(10));
    ASSERT_EQ(tablePort->calls(), 1);
    EXPECT_EQ(types(manager->volumeList()), std::vector<std::string>{"Apple_HFS"});
    EXPECT_EQ(posted, 1);
    tablePort->hold(false);
    ASSERT_TRUE(waitForUpdates(2));
    EXPECT_EQ(types(manager->volumeList()), (std::vector<std::string>{"Apple_HFS", "Apple_HFS"}));
    EXPECT_EQ(tablePort->calls(), 1);
}

TEST_F(PartitionManagerTest, ABurstOfUpdatesLoadsOnceAfterAFifthOfASecond)
{
    tablePort->answer = table({row(1, "Apple_HFS", 2048, 204800)}, 2);
    auto manager = make();
    // Ends the load that is due from the start, so that the updates below are what makes a new one
    // due. It also posts once, which is why the wait further down asks for 2.
    manager->setPartitionTable(tablePort->answer);
    auto &center = NotificationCenter::defaultCenter();
    center.post(media::kMediaUpdatedInfo, media["sdz"]);
    center.post(media::kMediaUpdatedInfo, media["sdz1"]);
    center.post(media::kMediaUpdatedInfo, media["sdz"]);
    // Another disk's update is not this manager's.
    center.post(media::kMediaUpdatedInfo, media["sdy"]);
    EXPECT_TRUE(manager->reloadPending());
    // The first step stops at 0.19 s, just short of the delay, and the second at 0.21 s, just past
    // it.
    advance(0.19);
    EXPECT_EQ(tablePort->calls(), 0);
    advance(0.02);
    ASSERT_TRUE(waitForUpdates(2));
    EXPECT_EQ(tablePort->calls(), 1);
    advance(1.0);
    RunLoop::main().runOnce(std::chrono::milliseconds(20));
    EXPECT_EQ(tablePort->calls(), 1);

    // Only another disk's update: nothing due.
    center.post(media::kMediaUpdatedInfo, media["sdx1"]);
    EXPECT_FALSE(manager->reloadPending());
}

TEST_F(PartitionManagerTest, AReleaseWithAReloadPendingSavesAndLoadsNothing)
{
    tablePort->answer = table({row(1, "Apple_HFS", 2048, 204800)}, 2);
    auto manager = make();
    manager->setPartitionTable(tablePort->answer);
    NotificationCenter::defaultCenter().post(media::kMediaUpdatedInfo, media["sdz"]);
    ASSERT_TRUE(manager->reloadPending());
    // Drops the test's reference while the delay is still running. The pending reload must not
    // reach the daemon afterwards, so the time is then moved well past the delay and the port has
    // to stay uncalled.
    manager.reset();
    EXPECT_TRUE(std::filesystem::exists(file));
    advance(1.0);
    RunLoop::main().runOnce(std::chrono::milliseconds(20));
    EXPECT_EQ(tablePort->calls(), 0);
}

TEST_F(PartitionManagerTest, TheDeviceDisappearingReleasesIt)
{
    auto manager = make();
    manager->setPartitionTable(table({row(1, "Apple_HFS", 2048, 204800)}, 2));
    NotificationCenter::defaultCenter().post(media::kMediaDisappeared, media["sdz"]);
    // The manager object outlives its disk here: it lets go of the device and its rows, and the
    // file is there before the object itself is destroyed.
    EXPECT_FALSE(manager->device());
    EXPECT_TRUE(manager->volumeList().empty());
    EXPECT_TRUE(std::filesystem::exists(file));
    // With no device there is nothing to ask about, so the load ends before it reaches the daemon.
    manager->loadTableFromDevice();
    EXPECT_EQ(tablePort->calls(), 0);
}

} // namespace
} // namespace kr::tools::test
