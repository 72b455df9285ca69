// File-system and volume operations: the fsck_hfs reader on recorded lines,
// the label rules, and the operations through a running daemon on loop
// devices, checked with blkid, fsck.fat, fsck.exfat, parted, sgdisk and the
// HFS Plus builder's verifier.

#include "daemon/tests/daemonfixture.h"
#include "daemon/volumeops.h"
#include "media/daemonclient/protocol.h"
#include "platform/hfsbuild/verifier.h"
#include "platform/runloop.h"
#include "tests/support/loopdevice.h"
#include "tests/support/skip.h"

#include <cstring>
#include <fstream>
#include <map>

#include <sys/mount.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

// --- The fsck_hfs reader -----------------------------------------------------

namespace {

// One parser takes the whole list, so what an earlier line leaves pending is still there for the
// next. That is how a message waits for its arguments, which arrive one per line. A line that
// completes nothing yields no report, so the result can be shorter than the input.
std::vector<Value> feedAll(const std::vector<std::string> &lines)
{
    volumeops::FsckOutputParser parser;
    std::vector<Value> reports;
    for (const auto &l : lines)
        if (auto r = parser.feed(l))
            reports.push_back(*r);
    return reports;
}

} // namespace

TEST(FsckOutputParser, RecordedLines)
{
    const struct
    {
        const char *name;
        std::vector<std::string> lines;
        std::vector<std::pair<std::string, std::string>> reports; // info, error
    } cases[] = {
        {"two arguments fill two placeholders",
         {"(S,\"Volume %@ has %@ files\",2)", "Data", "12"},
         {{"Volume Data has 12 files", ""}}},
        {"six arguments are capped at four",
         {"(S,\"%@ %@ %@ %@ %@ %@\",6)", "a", "b", "c", "d", "e", "f"},
         {{"a b c d %@ %@", ""}}},
        {"an error with arguments keeps its mark",
         {"(E,\"Missing thread record (id = %@)\",1)", "22"},
         {{"Missing thread record (id = 22)", "fserr"}}},
        {"an error without arguments",
         {"(E,\"Invalid volume header\",0)"},
         {{"Invalid volume header", "fserr"}}},
        {"numbered placeholders take arguments in arrival order",
         {"(S,\"%2$@ before %1$@\",2)", "x", "y"},
         {{"x before y", ""}}},
        {"a new message drops unfinished arguments",
         {"(S,\"%@ and %@\",2)", "one", "(S,\"Checking catalog file.\",0)", "stray"},
         {{"Checking catalog file.", ""}}},
        {"lines without a closing quote or count are skipped",
         {"(S,\"unterminated", "(E,\"no count\"", "noise"},
         {}},
        {"messages naming the program give an empty report",
         {"(S,\"fsck_hfs %@\",1)", "completed"},
         {{"", ""}}},
    };
    // The count is asserted before the loop, because the loop indexes the expected reports by the
    // position of the actual ones. A case with an empty list passes only when no line produced a
    // report.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto reports = feedAll(c.lines);
        ASSERT_EQ(reports.size(), c.reports.size());
        for (size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i]["info"].toString(), c.reports[i].first);
            EXPECT_EQ(reports[i]["error"].toString(), c.reports[i].second);
        }
    }
    // A percentage line gives numbers instead of text: "(45%)" becomes current 45 out of max 100.
    const auto percent = feedAll({"(45%)"});
    ASSERT_EQ(percent.size(), 1u);
    EXPECT_EQ(percent[0]["current"].toInt64(), 45);
    EXPECT_EQ(percent[0]["max"].toInt64(), 100);
    // The expansion is capped at 255 bytes.
    const std::string longArg(200, 'x');
    // Two arguments of 200 bytes and the space between them would expand to 401 bytes, so the cut
    // falls inside the second argument.
    const auto capped = feedAll({"(S,\"%@ %@\",2)", longArg, longArg});
    ASSERT_EQ(capped.size(), 1u);
    EXPECT_EQ(capped[0]["info"].toString().size(), 255u);
}

TEST(VolumeLabels, FatAndExfatRules)
{
    // The FAT rule drops the colon and the dot and turns the rest to capitals, so twelve
    // characters become the ten of MYDISKNAME.
    EXPECT_EQ(volumeops::fatLabelFor("my:disk.name"), "MYDISKNAME");
    EXPECT_EQ(volumeops::fatLabelFor("a/b\\c*d?e<f>g|h"), "ABCDEFGH");
    // Sixteen letters are cut to eleven, the length of a FAT volume label.
    EXPECT_EQ(volumeops::fatLabelFor("abcdefghijklmnop"), "ABCDEFGHIJK");
    // Capitals are made beyond ASCII too: the two UTF-8 bytes C3 A9 (é) become C3 89 (É).
    EXPECT_EQ(volumeops::fatLabelFor("caf\xc3\xa9"), "CAF\xc3\x89");
    // When no usable character remains, the label falls back to a fixed word instead of being
    // empty. Here that happens with characters the FAT rule does not keep, and in the next line
    // with a name made only of dropped punctuation.
    EXPECT_EQ(volumeops::fatLabelFor("\xe6\x97\xa5\xe6\x9c\xac"), "UNTITLED");
    EXPECT_EQ(volumeops::fatLabelFor(".:"), "UNTITLED");
    // The exFAT rule keeps the case but has the same limit of eleven: seven letters, a space and
    // three more letters remain.
    EXPECT_EQ(volumeops::exfatLabelFor("Fifteen Letters"), "Fifteen Let");
    EXPECT_EQ(volumeops::exfatLabelFor("a:b|c"), "abc");
    EXPECT_EQ(volumeops::exfatLabelFor("::"), "Untitled");
}

// --- Through the daemon ------------------------------------------------------

namespace {

// Each test gets its own daemon, started from a support folder, and one front-end connection to
// it. Short operations answer through call(). Long ones return a number through start() and then
// report through m_callbacks, which waitForEnd() and progress() read. The disks are loop devices
// over image files, so root and loop support are needed.
class VolumeOpsTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip in the base class only returns from the base SetUp, so without this check the
        // rest would run on a fixture that was never prepared.
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        // The folder's path is kept in a member because a test may replace one of the programs in
        // it after the daemon has started, as the test with the unusable volume builder does.
        m_support
            = supportFolderWith({KR_KORVANED, KR_FSCK_HFS, KR_HFSJOURNAL, KR_PLUTIL, KR_NEWFS_HFS});
        ASSERT_FALSE(m_support.empty());
        ASSERT_GT(startDaemon({}, paths::join(m_support, "korvaned")), 0);
        m_conn = connectFrontEnd();
        ASSERT_TRUE(m_conn);
    }

    // For operations that answer at once. A refused operation is still a successful call: its
    // failure stands in the "error" and "info" fields of the answer, which the tests check
    // themselves. Only a call that brings no answer is reported here, and the empty Value lets the
    // test go on to its own checks.
    Value call(const std::string &op, Value args)
    {
        auto r = m_conn->call(op, {std::move(args)}, 60s);
        EXPECT_TRUE(r.ok()) << op;
        return r ? *r : Value();
    }

    // For operations that run on after the answer. A number above zero means started, and -1 is
    // the daemon's refusal. The fallback of -99 keeps a broken call apart from both, so a test
    // that expects -1 cannot pass because the connection failed.
    int64_t start(const std::string &op, Value args)
    {
        // Reports of an earlier operation must go before the request is sent. Otherwise
        // waitForEnd() would find the previous end callback and return at once with the wrong
        // result.
        m_callbacks.clear();
        auto r = m_conn->call(op, {std::move(args)}, 60s);
        return r ? r->toInt64(-99) : -99;
    }

    // Looks through the callbacks received so far, then runs the main loop for up to 50 ms and
    // looks again. An end that came in before the call is therefore found without waiting. Nothing
    // is returned once the limit has passed, so callers assert the result before they read it.
    std::optional<Value> waitForEnd(std::chrono::milliseconds limit = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto &[name, arg] : m_callbacks)
                if (name == UiCallback::EndAsyncCommand)
                    return arg;
            RunLoop::main().runOnce(50ms);
        }
        return std::nullopt;
    }

    // The progress reports since the last start(), in order of arrival. Call it after
    // waitForEnd(), since the main loop has to run for reports to come in.
    std::vector<Value> progress() const
    {
        std::vector<Value> out;
        for (const auto &[name, arg] : m_callbacks)
            if (name == UiCallback::ProgressReport)
                out.push_back(arg);
        return out;
    }

    // The -p option probes the device itself and passes over blkid's cache, which could still hold
    // the label or type from before the operation. The newline is stripped so that values compare
    // exactly; a tag that is not there gives an empty string.
    static std::string blkid(const std::string &tag, const std::string &dev)
    {
        auto r = runCommand("blkid -p -o value -s " + tag + " " + shellQuote(dev));
        std::string v = r.out;
        while (!v.empty() && v.back() == '\n')
            v.pop_back();
        return v;
    }

    // A disk image with `count` partitions of 64 MiB, attached, with its
    // partition devices.
    void attachPartitioned(int count)
    {
        const std::string img = m_root.file("disk.img");
        // The 2 MiB beyond the partitions leave room for the partition table at the start, its
        // backup at the end and the alignment of the first partition. Five partitions make an
        // image of 322 MiB.
        ASSERT_TRUE(makeSparseImage(img, uint64_t(count * 64 + 2) << 20));
        std::string cmd = "sgdisk -o";
        // A start of 0 lets sgdisk take the next free aligned sector, so the partitions follow one
        // another in number order.
        for (int i = 1; i <= count; ++i)
            cmd += " -n " + std::to_string(i) + ":0:+64M";
        auto made = runCommand(cmd + " " + shellQuote(img));
        ASSERT_TRUE(made.ok()) << made.describe("sgdisk");
        auto loop = LoopDevice::attach(img);
        KR_SKIP_IF_FAILED(loop);
        // The member keeps the attachment beyond this function; the device paths in m_parts refer
        // to it for the rest of the test.
        m_loop.emplace(std::move(*loop));
        auto parts = m_loop->addPartitions();
        ASSERT_TRUE(parts.ok()) << parts.error().describe();
        m_parts = *parts;
        ASSERT_EQ(m_parts.size(), size_t(count));
    }

    // Cuts the five characters of "/dev/", as the daemon is given bare device names:
    // "/dev/loop0p1" becomes "loop0p1". The path must begin with that prefix.
    static std::string nameOf(const std::string &path) { return path.substr(5); }

    std::string m_support;
    std::shared_ptr<HelperConnection> m_conn;
    std::optional<LoopDevice> m_loop;
    std::vector<std::string> m_parts;
};

} // namespace

TEST_F(VolumeOpsTest, VolumeInitMakesEachFileSystemAndRefusesUnknownTypes)
{
    KR_REQUIRE_PROGRAM("mkfs.fat");
    KR_REQUIRE_PROGRAM("mkfs.exfat");
    KR_REQUIRE_PROGRAM("fsck.exfat");
    attachPartitioned(5);
    // A skip or a fatal failure inside attachPartitioned() leaves only that function. The test has
    // to stop here itself, or it would index an empty m_parts.
    if (IsSkipped() || HasFatalFailure())
        return;

    Value r = call("volumeInit:",
                   Value::dictionary(
                       {{"dev", nameOf(m_parts[0])}, {"type", "MSDOS"}, {"name", "my:disk.name"}}));
    EXPECT_EQ(r["error"].toString(), "") << r["info"].toString();
    EXPECT_EQ(blkid("LABEL", m_parts[0]), "MYDISKNAME");
    EXPECT_TRUE(runCommand("fsck.fat -n " + m_parts[0]).ok());

    r = call("volumeInit:",
             Value::dictionary(
                 {{"dev", nameOf(m_parts[1])}, {"type", "ExFAT"}, {"name", "Fifteen Letters"}}));
    EXPECT_EQ(r["error"].toString(), "") << r["info"].toString();
    EXPECT_EQ(blkid("TYPE", m_parts[1]), "exfat");
    EXPECT_EQ(blkid("LABEL", m_parts[1]), "Fifteen Let");
    EXPECT_TRUE(runCommand("fsck.exfat -n " + m_parts[1]).ok());

    // Both HFS types show as "hfsplus" to blkid, so the type check alone does not tell them apart.
    for (int i : {2, 3}) {
        const char *type = i == 2 ? "Apple_HFS" : "Apple_HFSX";
        SCOPED_TRACE(type);
        r = call(
            "volumeInit:",
            Value::dictionary(
                {{"dev", nameOf(m_parts[size_t(i)])}, {"type", type}, {"name", "Mac Volume"}}));
        EXPECT_EQ(r["error"].toString(), "") << r["info"].toString();
        auto verified = runCommand(std::string(KR_HFSVERIFY) + " " + m_parts[size_t(i)]);
        EXPECT_TRUE(verified.ok()) << verified.out;
        EXPECT_EQ(blkid("TYPE", m_parts[size_t(i)]), "hfsplus");
        EXPECT_EQ(blkid("LABEL", m_parts[size_t(i)]), "Mac Volume");
    }

    // An unknown type leaves the device exactly as it was.
    const std::string saved = m_root.file("saved");
    // The partition first gets a real file system, so that there is content to lose. The full copy
    // taken next lets cmp find a change in any byte, including one made before the type was
    // refused.
    ASSERT_TRUE(runCommand("mkfs.ext4 -q " + m_parts[4]).ok());
    ASSERT_TRUE(runCommand("dd if=" + m_parts[4] + " of=" + saved + " bs=1M status=none").ok());
    r = call(
        "volumeInit:",
        Value::dictionary({{"dev", nameOf(m_parts[4])}, {"type", "Apple_ZFS"}, {"name", "x"}}));
    EXPECT_EQ(r["error"].toString(), "failed");
    EXPECT_EQ(r["info"].toString(), "Unsupported format");
    EXPECT_TRUE(runCommand("cmp " + m_parts[4] + " " + saved).ok());
}

TEST_F(VolumeOpsTest, RenameSetJournalAndPermissions)
{
    KR_REQUIRE_PROGRAM("fatlabel");
    KR_REQUIRE_PROGRAM("exfatlabel");
    attachPartitioned(4);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(runCommand("mkfs.ext4 -q -L old " + m_parts[0]).ok());
    ASSERT_TRUE(runCommand("mkfs.fat -F 32 -n OLD " + m_parts[1]).ok());
    ASSERT_TRUE(runCommand("mkfs.exfat -L old " + m_parts[2]).ok());
    // Made with a journal, which the journal checks further down take as their starting state.
    ASSERT_TRUE(
        runCommand(std::string(KR_NEWFS_HFS) + " -J -v Old " + shellQuote(m_parts[3])).ok());

    const std::string mnt = m_root.file("mnt");
    ASSERT_TRUE(makeDirectories(mnt));
    // This volume is renamed while it is mounted; the other three are renamed unmounted. The label
    // is read back only after the unmount.
    ASSERT_EQ(::mount(m_parts[0].c_str(), mnt.c_str(), "ext4", 0, nullptr), 0)
        << std::strerror(errno);
    Value r = call("renameVolume:",
                   Value::dictionary({{"dev", nameOf(m_parts[0])}, {"name", "Fresh"}}));
    EXPECT_EQ(r["error"].toString(), "") << r["info"].toString();
    ::umount2(mnt.c_str(), 0);
    EXPECT_EQ(blkid("LABEL", m_parts[0]), "Fresh");

    r = call("renameVolume:", Value::dictionary({{"dev", nameOf(m_parts[1])}, {"name", "FRESH"}}));
    EXPECT_EQ(r["error"].toString(), "") << r["info"].toString();
    EXPECT_EQ(blkid("LABEL", m_parts[1]), "FRESH");

    r = call("renameVolume:", Value::dictionary({{"dev", nameOf(m_parts[2])}, {"name", "Fresh"}}));
    EXPECT_EQ(r["error"].toString(), "") << r["info"].toString();
    EXPECT_EQ(blkid("LABEL", m_parts[2]), "Fresh");

    // HFS Plus in place, the name stored decomposed.
    r = call("renameVolume:",
             Value::dictionary({{"dev", nameOf(m_parts[3])}, {"name", "Fresh Caf\xC3\xA9"}}));
    EXPECT_EQ(r["error"].toString(), "") << r["info"].toString();
    // The one character é (C3 A9) comes back as a plain e followed by the combining accent CC 81.
    EXPECT_EQ(blkid("LABEL", m_parts[3]), "Fresh Cafe\xCC\x81");
    r = call("renameVolume:", Value::dictionary({{"dev", nameOf(m_parts[3])}, {"name", ""}}));
    EXPECT_EQ(r["error"].toString(), "failed");
    // A volume icon is written only under the caller's own claim.
    const std::string hfsBefore = runCommand("sha256sum < " + m_parts[3]).out;
    r = call(
        "setVolumeIcon:",
        Value::dictionary({{"dev", nameOf(m_parts[3])}, {"icon", Value(Value::Data(900, 3))}}));
    EXPECT_EQ(r["error"].toString(), "failed");
    EXPECT_EQ(r["info"].toString(), "The disk is not claimed for this change.");
    EXPECT_EQ(runCommand("sha256sum < " + m_parts[3]).out, hfsBefore);
    EXPECT_EQ(blkid("LABEL", m_parts[3]), "Fresh Cafe\xCC\x81");

    // Any type but "disable" enables: the journaled volume keeps its journal.
    auto journaled = [&]() {
        // Opens the volume anew on each call, so the attribute comes from the device as it is now.
        // It also runs the full verification, so each journal change is checked for damage as
        // well.
        auto v = hfsbuild::Verifier::open(m_parts[3]);
        EXPECT_TRUE(v.ok());
        const bool clean = v->verify().empty();
        EXPECT_TRUE(clean) << v->table();
        return bool(uint32_t(v->header().attributes) & hfsbuild::kAttrJournaled);
    };
    r = call("setJournal:", Value::dictionary({{"dev", nameOf(m_parts[3])}, {"type", "off"}}));
    EXPECT_EQ(r["error"].toString(), "") << r["info"].toString();
    EXPECT_TRUE(journaled());
    // Taken before the journal is switched. An unchanged identifier afterwards shows that the
    // volume was altered in place and not made again.
    const std::string uuid = blkid("UUID", m_parts[3]);
    // The volume is journaled at this point, so disabling comes first; in this order each of the
    // two requests has something to change.
    for (const char *type : {"disable", "enable"}) {
        SCOPED_TRACE(type);
        r = call("setJournal:", Value::dictionary({{"dev", nameOf(m_parts[3])}, {"type", type}}));
        EXPECT_EQ(r["error"].toString(), "") << r["info"].toString();
        EXPECT_EQ(journaled(), std::string(type) == "enable");
        EXPECT_EQ(blkid("TYPE", m_parts[3]), "hfsplus");
        EXPECT_EQ(blkid("UUID", m_parts[3]), uuid);
        // With -n the checker only reads and repairs nothing, so a zero status speaks for the
        // state the daemon left behind.
        auto checked = runCommand(std::string(KR_FSCK_HFS) + " -n " + m_parts[3]);
        EXPECT_EQ(checked.status, 0) << checked.out;
    }
    r = call("setJournal:", Value::dictionary({{"dev", "nosuchdisk9"}, {"type", "enable"}}));
    EXPECT_EQ(r["error"].toString(), "failed");
    EXPECT_FALSE(r["info"].toString().empty());
    // This request and the three extent and bitmap requests below are refused at the start, even
    // for a valid device, so there is no end callback to wait for.
    EXPECT_EQ(start("startRepairPermissions:", Value::dictionary({{"dev", nameOf(m_parts[3])}})),
              -1);
    for (const char *op : {"startAnalyzeExtents:", "startRepairExtents:", "startRebuildVolBitmap:"})
        EXPECT_EQ(start(op, Value::dictionary({{"dev", nameOf(m_parts[3])}})), -1) << op;
}

TEST_F(VolumeOpsTest, InitializeDiskWritesEachTableWithAnHfsVolume)
{
    KR_REQUIRE_PROGRAM("parted");
    KR_REQUIRE_PROGRAM("sgdisk");
    KR_REQUIRE_PROGRAM("sfdisk");
    for (int type : {1, 2, 3}) {
        SCOPED_TRACE(type);
        const std::string img = m_root.file("whole" + std::to_string(type) + ".img");
        ASSERT_TRUE(makeSparseImage(img, 320u << 20));
        auto loop = LoopDevice::attach(img);
        KR_SKIP_IF_FAILED(loop);
        Value args = Value::dictionary({{"dev", loop->name()}, {"table_type", type}});
        // Only the second type is given a name. The other two show the default, "Korvane", when
        // the label is compared at the end of the loop.
        if (type == 2)
            args.set("volume_name", "Backup");
        ASSERT_GT(start("startInitializeDisk:", args), 0);
        auto end = waitForEnd();
        ASSERT_TRUE(end);
        // The fallback "?" keeps a missing error field from passing for the empty string that
        // means success.
        EXPECT_EQ((*end)["error"].toString("?"), "") << (*end)["info"].toString();

        if (type == 1) {
            auto parted = runCommand("parted -s -m " + loop->path() + " print");
            EXPECT_TRUE(parted.ok()) << parted.out << parted.err;
            EXPECT_NE(parted.out.find(":mac:"), std::string::npos) << parted.out;
        } else if (type == 3) {
            // A DOS label of one HFS partition from the first MiB to the end.
            auto table = runCommand(
                "sfdisk -J " + loop->path()
                + " | python3 -c 'import json,sys\n"
                  "t=json.load(sys.stdin)[\"partitiontable\"]\n"
                  "print(t[\"label\"],*[(p[\"start\"],p[\"size\"],p[\"type\"]) for p in "
                  "t[\"partitions\"]])'");
            // The image of 320 MiB has 655360 sectors of 512 bytes. Less the first 2048, which are
            // 1 MiB, 653312 remain for the single partition.
            EXPECT_EQ(table.out, "dos (2048, 653312, 'af')\n") << table.err;
            EXPECT_EQ(::access(loop->partitionPath(2).c_str(), F_OK), -1);
        } else {
            auto v = runCommand("sgdisk -v " + loop->path());
            EXPECT_TRUE(v.ok()) << v.out;
            EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
            EXPECT_EQ(blkid("TYPE", loop->partitionPath(1)), "vfat");
            EXPECT_EQ(blkid("LABEL", loop->partitionPath(1)), "EFI");
        }
        // The HFS Plus partition is the last one the table lists.
        std::string last;
        // Later numbers overwrite earlier ones, so the highest partition that has a device node is
        // kept. With the DOS table that is partition 1; with type 2 partition 1 is the EFI one, so
        // the volume has to come after it.
        for (int n = 1; n <= 3; ++n) {
            struct stat st
            {};
            if (::stat(loop->partitionPath(n).c_str(), &st) == 0)
                last = loop->partitionPath(n);
        }
        ASSERT_FALSE(last.empty());
        auto verified = runCommand(std::string(KR_HFSVERIFY) + " " + last);
        EXPECT_TRUE(verified.ok()) << verified.out;
        EXPECT_EQ(blkid("TYPE", last), "hfsplus");
        EXPECT_EQ(blkid("LABEL", last), type == 2 ? "Backup" : "Korvane");
        ASSERT_TRUE(loop->detach().ok());
    }
    // The values on either side of the accepted range 1 to 3 are refused before anything starts.
    for (int type : {0, 4})
        EXPECT_EQ(start("startInitializeDisk:",
                        Value::dictionary({{"dev", "loop0"}, {"table_type", type}})),
                  -1)
            << type;
}

TEST_F(VolumeOpsTest, InitializeDiskEndsFailedWhenThePartitionOrEfiStepFails)
{
    KR_REQUIRE_FUSE();
    // Sector 0 takes the cleared start of the disk and the new table; sector
    // 2048 is the first of the EFI partition, which mkfs.fat writes.
    const struct
    {
        const char *name;
        uint64_t badSector;
        const char *reason;
    } cases[] = {
        {"the table cannot be written", 0, "The disk could not be partitioned"},
        {"the EFI partition cannot be formatted", 2048, "The EFI partition could not be formatted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases use the same image path, so each round ends by stopping the faulty disk
        // before the next one makes the file again.
        const std::string img = m_root.file("faulty.img");
        ASSERT_TRUE(makeSparseImage(img, 320u << 20));
        auto disk = FaultyDisk::start(img, FaultMap().writeFail(c.badSector));
        KR_SKIP_IF_FAILED(disk);
        auto loop = disk->attachLoop();
        KR_SKIP_IF_FAILED(loop);
        const int64_t serial
            = start("startInitializeDisk:",
                    Value::dictionary({{"dev", (*loop)->name()}, {"table_type", 2}}));
        // The request has started; its failure comes with the end callback.
        ASSERT_GT(serial, 0);
        auto end = waitForEnd();
        ASSERT_TRUE(end);
        EXPECT_EQ((*end)["error"].toString(), "failed");
        EXPECT_NE((*end)["info"].toString().find(c.reason), std::string::npos)
            << (*end)["info"].toString();
        ASSERT_TRUE(disk->stop().ok());
    }
}

// The table is written before the volume's builder runs: a builder that
// cannot start leaves a changed disk, which is reported as a failure with
// its reason, never as a request that did not start.
TEST_F(VolumeOpsTest, InitializeDiskEndsFailedWhenTheVolumeBuilderCannotStart)
{
    KR_REQUIRE_PROGRAM("sgdisk");
    // An executable that the system cannot run.
    const std::string builder = paths::join(m_support, "newfs_hfs");
    // The literal is in two pieces because a hex escape takes every hex digit after it: written
    // together, the E of ELF would be read as part of the \x7f.
    ASSERT_TRUE(writeFileAtomic(builder,
                                std::string("\x7f"
                                            "ELF, but no program\n")));
    // The file is made executable so that the start fails because of its contents and not for lack
    // of permission.
    ASSERT_EQ(::chmod(builder.c_str(), 0755), 0);
    const std::string img = m_root.file("builderless.img");
    ASSERT_TRUE(makeSparseImage(img, 320u << 20));
    auto loop = LoopDevice::attach(img);
    KR_SKIP_IF_FAILED(loop);
    const int64_t serial = start("startInitializeDisk:",
                                 Value::dictionary({{"dev", loop->name()}, {"table_type", 2}}));
    ASSERT_GT(serial, 0) << logText();
    auto end = waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"].toString(), "failed");
    EXPECT_NE((*end)["info"].toString().find("The volume could not be created"), std::string::npos)
        << (*end)["info"].toString();
    // What it changed: the new table with its EFI and volume partitions.
    auto table = runCommand("sgdisk -p " + loop->path());
    EXPECT_TRUE(table.ok()) << table.out << table.err;
    // EF00 and AF00 are sgdisk's type codes for an EFI system partition and an HFS partition. Both
    // must be listed although no volume was built in the second.
    EXPECT_NE(table.out.find("EF00"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("AF00"), std::string::npos) << table.out;
    ASSERT_TRUE(loop->detach().ok());
}

TEST_F(VolumeOpsTest, FsckCheckAndRepairThroughTheDaemon)
{
    const std::string img = m_root.file("hfs.img"), recipe = m_root.file("hfs.recipe");
    // The recipe builds a valid volume and then plants two faults, a wrong free count and a wrong
    // folder count in /A, for the check to find and the repair to mend.
    std::ofstream(recipe) << "volume size=32M name=\"Data\"\nfolder /A\nfile /A/f data=text:x\n"
                             "corrupt free-count 5\ncorrupt valence /A 1\n";
    ASSERT_TRUE(runCommand(std::string(KR_NEWFS_HFS) + " --recipe " + recipe + " " + img).ok());
    auto loop = LoopDevice::attach(img);
    KR_SKIP_IF_FAILED(loop);

    ASSERT_GT(start("startFsckCheck:", Value::dictionary({{"dev", loop->name()}})), 0);
    auto end = waitForEnd();
    ASSERT_TRUE(end);
    // Finding damage counts as a failed operation, even though the checker itself ran to its end.
    EXPECT_EQ((*end)["error"].toString(), "failed");
    bool sawPercent = false, sawFolderCount = false;
    // Two kinds of report come mixed together: percentages, which carry "current" and "max", and
    // messages, which carry "info". Each kind must turn up at least once.
    for (const Value &r : progress()) {
        if (r.contains("current")) {
            EXPECT_EQ(r["max"].toInt64(), 100);
            sawPercent = true;
        }
        if (r["info"].toString().find("Incorrect folder count") != std::string::npos) {
            // An error message with arguments keeps its mark.
            EXPECT_EQ(r["error"].toString(), "fserr");
            sawFolderCount = true;
        }
    }
    EXPECT_TRUE(sawPercent);
    EXPECT_TRUE(sawFolderCount);

    // The repair mends the folder count and the free count.
    ASSERT_GT(start("startFsckRepair:", Value::dictionary({{"dev", loop->name()}})), 0);
    end = waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"].toString("?"), "") << (*end)["info"].toString();
    auto verified = runCommand(std::string(KR_HFSVERIFY) + " " + loop->path());
    EXPECT_TRUE(verified.ok()) << verified.out;
    // After the separate verifier, the daemon's own check has to come out clean on the same device
    // that it failed before.
    ASSERT_GT(start("startFsckCheck:", Value::dictionary({{"dev", loop->name()}})), 0);
    end = waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"].toString("?"), "") << (*end)["info"].toString();
    // Without a device name the request is refused at the start.
    EXPECT_EQ(start("startFsckCheck:", Value::dictionary({})), -1);
}

TEST_F(VolumeOpsTest, FsckRebuildThroughTheDaemonMendsKeyOrder)
{
    const std::string img = m_root.file("hfs.img"), recipe = m_root.file("hfs.recipe");
    std::ofstream(recipe) << "volume size=32M journal\nfolder /A\nfile /A/f data=seed:1:40K\n"
                             "generate /B count=30 size=1K\ncorrupt key-order catalog\n";
    ASSERT_TRUE(runCommand(std::string(KR_NEWFS_HFS) + " --recipe " + recipe + " " + img).ok());
    auto loop = LoopDevice::attach(img);
    KR_SKIP_IF_FAILED(loop);
    // Proves that the planted key order really is a fault the verifier sees; without this, its
    // success after the rebuild would show nothing.
    EXPECT_FALSE(runCommand(std::string(KR_HFSVERIFY) + " " + loop->path()).ok());
    ASSERT_GT(start("startFsckRebuild:", Value::dictionary({{"dev", loop->name()}})), 0);
    auto end = waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"].toString("?"), "") << (*end)["info"].toString();
    bool sawRebuild = false;
    for (const Value &r : progress())
        sawRebuild = sawRebuild || r["info"].toString().find("Rebuilding") != std::string::npos;
    EXPECT_TRUE(sawRebuild);
    auto verified = runCommand(std::string(KR_HFSVERIFY) + " " + loop->path());
    EXPECT_TRUE(verified.ok()) << verified.out;
}

TEST_F(VolumeOpsTest, PreferenceFilesAreCheckedOnePerReport)
{
    KR_REQUIRE_PROGRAM("python3");
    const std::string dir = m_root.file("prefs");
    ASSERT_TRUE(makeDirectories(dir + "/sub"));
    // Writes the same dictionary once as XML, the default of plistlib, and once in the binary
    // format. The binary file lies in a subfolder, so the search has to go below the folder it was
    // given.
    ASSERT_TRUE(runCommand("python3 -c 'import plistlib; d={\"a\": 1}; "
                           "open(\""
                           + dir
                           + "/x.plist\",\"wb\").write(plistlib.dumps(d)); "
                             "open(\""
                           + dir
                           + "/sub/b.plist\",\"wb\").write(plistlib.dumps(d, "
                             "fmt=plistlib.FMT_BINARY))'")
                    .ok());
    std::ofstream(dir + "/cut.plist") << "<?xml version=\"1.0\"?><plist><dict><key>a";
    std::ofstream(dir + "/empty.plist").flush();
    std::ofstream(dir + "/other.txt") << "not checked";
    ASSERT_GT(
        start("startVerifyPreferenceFiles:",
              Value::dictionary({{"fspaths", Value::Array{Value(dir), Value("/nonexistent")}}})),
        0);
    auto end = waitForEnd();
    ASSERT_TRUE(end);
    // One of the two paths given does not exist and one of the files is cut short, yet the
    // operation as a whole ends without an error. Bad files show only in their own reports.
    EXPECT_EQ((*end)["error"].toString(), "") << (*end)["info"].toString();
    std::map<std::string, Value> byPath;
    for (const Value &r : progress()) {
        const std::string info = r["info"].toString();
        // The key is the report's text up to and including ".plist", which is six characters long:
        // "/p/x.plist: OK" is filed under "/p/x.plist".
        byPath[info.substr(0, info.find(".plist") + 6)] = r;
    }
    // The folder holds four .plist files, one of them empty, and other.txt, but only three paths
    // are expected.
    ASSERT_EQ(byPath.size(), 3u);
    for (const auto &[path, r] : byPath) {
        SCOPED_TRACE(path);
        // Python's plistlib is the independent judge of each file. The daemon must agree with it:
        // an OK line for a file Python can load, a failed mark with the path for one it cannot.
        const bool python = runCommand("python3 -c 'import plistlib,sys; "
                                       "plistlib.load(open(sys.argv[1],\"rb\"))' "
                                       + shellQuote(path))
                                .ok();
        if (python) {
            EXPECT_EQ(r["info"].toString(), path + ": OK");
            EXPECT_FALSE(r.contains("failed"));
        } else {
            EXPECT_TRUE(r["failed"].toBool());
            EXPECT_EQ(r["fspath"].toString(), path);
        }
    }
    // Makes sure the damaged file was among those reported, so that the failing branch above has
    // really been taken.
    EXPECT_TRUE(byPath.count(dir + "/cut.plist"));
}

TEST_F(VolumeOpsTest, RepairFixesTheFreeCountAndNewIdentifiersChangeTheUuid)
{
    const std::string img = m_root.file("hfs.img"), recipe = m_root.file("hfs.recipe");
    std::ofstream(recipe) << "volume size=32M journal\nfolder /A\nfile /A/f data=text:x\n"
                             "corrupt free-count 7\n";
    ASSERT_TRUE(runCommand(std::string(KR_NEWFS_HFS) + " --recipe " + recipe + " " + img).ok());
    auto loop = LoopDevice::attach(img);
    KR_SKIP_IF_FAILED(loop);
    ASSERT_GT(start("startFsckRepair:", Value::dictionary({{"dev", loop->name()}})), 0);
    auto end = waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"].toString("?"), "") << (*end)["info"].toString();
    auto verified = runCommand(std::string(KR_HFSVERIFY) + " " + loop->path());
    EXPECT_TRUE(verified.ok()) << verified.out;

    // Read after the repair, so that a difference later can only come from the new identifier.
    const std::string before = blkid("UUID", loop->path());
    ASSERT_FALSE(before.empty());
    Value r = call("initUUID:", Value::dictionary({{"dev", loop->name()}}));
    EXPECT_EQ(r["error"].toString(), "") << r["info"].toString();
    const std::string after = blkid("UUID", loop->path());
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after, before);
    // The new identifier must leave the volume consistent, so the verifier runs again on the
    // changed device.
    verified = runCommand(std::string(KR_HFSVERIFY) + " " + loop->path());
    EXPECT_TRUE(verified.ok()) << verified.out;
    r = call("initUUID:", Value::dictionary({{"dev", "nosuchdisk9"}}));
    EXPECT_EQ(r["info"].toString(), "Could not open volume.");
}

TEST_F(VolumeOpsTest, VolumeInitUnmountsAMountedVolumeBeforeFormatting)
{
    attachPartitioned(1);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(runCommand("mkfs.ext4 -q -L old " + m_parts[0]).ok());
    const std::string mnt = m_root.file("mnt");
    ASSERT_TRUE(makeDirectories(mnt));
    ASSERT_EQ(::mount(m_parts[0].c_str(), mnt.c_str(), "ext4", 0, nullptr), 0)
        << std::strerror(errno);
    Value r = call(
        "volumeInit:",
        Value::dictionary({{"dev", nameOf(m_parts[0])}, {"type", "Apple_HFS"}, {"name", "New"}}));
    // The state is noted before anything is checked, and a volume that is still mounted is taken
    // down first. A failing test then leaves no mount behind in its temporary folder.
    const bool stillMounted = isMountPoint(mnt);
    if (stillMounted)
        ::umount2(mnt.c_str(), 0);
    EXPECT_FALSE(stillMounted);
    EXPECT_EQ(r["error"].toString(), "") << r["info"].toString();
    EXPECT_EQ(blkid("TYPE", m_parts[0]), "hfsplus");
}
