// Wrapper stripping, block moves and the defragmenter driver through a
// running daemon, on loop disks made here.

#include "daemon/tests/daemonfixture.h"
#include "media/daemonclient/protocol.h"
#include "platform/runloop.h"

#include <cstring>
#include <map>
#include <sstream>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Drives a running daemon through its front-end connection to strip HFS+ wrappers, move blocks and
// run the defragmenter, each on loop disks backed by images in temporary folders. A test builds a
// volume, sends an operation with start(), which gives back a serial or a refusal, and then waits
// for the callbacks that report progress, end or cancellation. The result is read back with
// outside tools such as dd, blkid, sfdisk and parted and compared with the builder's manifest or
// with values taken before the operation. The connection and the collected callbacks are shared by
// the steps of a test, so callbacks are cleared before a further command whose own answer matters.
// One fixture runs the real tools, the other puts a scripted stub in the defragmenter's place.
const char *kRecipe = R"(volume wrapper name="Wrapped Vol" block-size=4096
file /a.txt data=seed:1:100000
folder /dir
file /dir/b data=seed:2:300000 pieces=3
)";

// Fixture for tests on real volumes. The daemon starts in SetUp, but the disks are made in the
// test bodies, because each test needs another layout.
class DaemonMovesTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be asked for here
        // before the daemon is started.
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        KR_REQUIRE_PROGRAM("sgdisk");
        KR_REQUIRE_PROGRAM("parted");
        KR_REQUIRE_PROGRAM("blkid");
        ASSERT_GT(startDaemon(), 0);
        m_conn = connectFrontEnd();
        ASSERT_TRUE(m_conn);
    }

    // Sends one command and gives its serial when it was accepted. The tests expect -1 for a
    // command refused at once; -99 stands for no reply or a reply that is not a number, so the two
    // cannot be confused.
    int64_t start(const std::string &op, Value args)
    {
        auto r = m_conn->call(op, {std::move(args)}, 20s);
        return r ? r->toInt64(-99) : -99;
    }

    // A loop disk with a wrapped HFS+ volume in partition `number`.
    struct Disk
    {
        std::optional<LoopDevice> loop;
        std::string partition;
        // The blkid tags from before the operation, for comparing label and UUID afterwards.
        std::map<std::string, std::string> before;
    };
    // Partitions an image, attaches it and builds the wrapped volume of kRecipe in the partition.
    // It reports through gtest's skip and fatal failures, which leave only this function, so a
    // caller must check IsSkipped() and HasFatalFailure() before it uses the disk.
    void makeDisk(Disk &disk, bool apple, int &number)
    {
        const std::string image = m_dir.file(apple ? "apm.img" : "gpt.img");
        ASSERT_TRUE(makeSparseImage(image, 64 << 20));
        // Both layouts start the partition at sector 2048: sgdisk is given the sector, and
        // parted's 1MiB is 1048576 / 512 = 2048. The expected starts in the strip tests build on
        // this.
        const std::string make
            = apple ? "parted -s " + image + " mklabel mac mkpart primary hfs+ 1MiB 41MiB"
                    : "sgdisk -n 1:2048:+40M -t 1:AF00 -c 1:'Mac HD' " + image;
        ASSERT_EQ(runCommand(make).status, 0);
        // An Apple partition map lists itself as partition 1, so the volume made by parted is
        // number 2; on GPT it is number 1.
        number = apple ? 2 : 1;
        auto loop = LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(loop);
        // The device moves into the caller's Disk so that it stays attached after this function
        // returns.
        disk.loop.emplace(std::move(*loop));
        ASSERT_TRUE(disk.loop->addPartitions().ok());
        disk.partition = disk.loop->partitionPath(number);
        ASSERT_TRUE(writeFileAtomic(m_dir.file("recipe"), std::string(kRecipe)));
        // The manifest records where the builder put each file and the checksum of its data;
        // checkFiles() reads it again after the strip.
        auto built = runCommand(kNewfs + " --recipe " + m_dir.file("recipe") + " --manifest "
                                + m_dir.file("manifest") + " " + disk.partition);
        ASSERT_EQ(built.status, 0) << built.err;
        disk.before = blkid(disk.partition);
        ASSERT_EQ(disk.before["TYPE"], "hfsplus");
    }

    // Every file's data read back from the device equals the manifest.
    void checkFiles(const std::string &device)
    {
        auto manifest = readFileText(m_dir.file("manifest"));
        ASSERT_TRUE(manifest.ok());
        std::istringstream in(*manifest);
        int files = 0;
        for (std::string line; std::getline(in, line);) {
            // rfind with position 0 can match only at the beginning, which makes it a prefix test.
            if (line.rfind("file\t", 0) != 0)
                continue;
            std::map<std::string, std::string> f;
            std::istringstream fields(line);
            for (std::string field; std::getline(fields, field, '\t');)
                if (auto eq = field.find('='); eq != std::string::npos)
                    f[field.substr(0, eq)] = field.substr(eq + 1);
            // Chains one dd per extent, so that the pieces reach sha256sum in file order as one
            // stream. An extent "12+3" becomes skip=12 count=3, which is 12288 bytes from byte
            // 49152.
            std::string cmd = "{";
            std::istringstream extents(f["data.extents"]);
            for (std::string e; std::getline(extents, e, ',');) {
                const auto plus = e.find('+');
                cmd += " dd if=" + device + " bs=4096 skip=" + e.substr(0, plus)
                       + " count=" + e.substr(plus + 1) + " status=none;";
            }
            // Extents are whole blocks, so the tail after the file's end has to be cut off before
            // hashing. For /a.txt, 100000 bytes take 25 blocks or 102400 bytes, and head drops the
            // last 2400.
            cmd += " } | head -c " + f["data.size"] + " | sha256sum";
            auto r = runCommand(cmd);
            // sha256sum prints 64 hex digits before the file name, and only those are compared.
            EXPECT_EQ(r.out.substr(0, 64), f["data.sha256"]) << f["path"];
            ++files;
        }
        // Without the count, a manifest with no file lines would pass with nothing compared.
        EXPECT_EQ(files, 2);
    }

    // Holds the images, the recipe and the manifest, through which makeDisk() and checkFiles()
    // share what was built.
    TempDir m_dir;
    std::shared_ptr<HelperConnection> m_conn;
};

// Looks up one partition in sfdisk's JSON by plain text search and returns its first sector, or -1
// when the partition is not listed. In that case `uuid` is left as it was; when the entry is there
// but has no UUID, it becomes empty.
int64_t sfdiskStart(const std::string &disk, int number, std::string *uuid = nullptr)
{
    auto r = runCommand("sfdisk -J " + disk);
    auto json = r.out;
    // Linux puts a "p" before the partition number when the disk's name ends in a digit:
    // /dev/loop0 gives /dev/loop0p1, while /dev/sda gives /dev/sda1.
    const std::string node = "\"node\": \"" + disk + (std::isdigit(disk.back()) ? "p" : "")
                             + std::to_string(number) + "\"";
    auto at = json.find(node);
    if (at == std::string::npos)
        return -1;
    // The search begins at the node's position, so it finds the start of this partition and not
    // that of an earlier one.
    auto s = json.find("\"start\":", at);
    if (uuid) {
        // The searched text is 9 characters long, hence u + 9, and a UUID in text form has 36.
        auto u = json.find("\"uuid\": \"", at);
        *uuid = u == std::string::npos ? "" : json.substr(u + 9, 36);
    }
    // The 8 skips the key and its colon; stoll then passes over blanks and stops at the comma
    // after the number.
    return std::stoll(json.substr(s + 8));
}

} // namespace

TEST_F(DaemonMovesTest, StrippingMovesTheGptPartitionToTheEmbeddedVolume)
{
    Disk disk;
    int number = 0;
    makeDisk(disk, false, number);
    // A skip or fatal failure inside makeDisk() does not end the test by itself, and `disk` may
    // hold no loop device then.
    if (IsSkipped() || HasFatalFailure())
        return;
    std::string uuidBefore, uuidAfter;
    // Start and UUID are taken before the command, because the strip rewrites the entry they are
    // read from.
    const int64_t startBefore = sfdiskStart(disk.loop->path(), number, &uuidBefore);
    const int64_t serial = start(
        "startStripEmbeddingHFSVol:",
        Value::dictionary({{"dev", disk.loop->name()}, {"partition", number}, {"size", 1}}));
    ASSERT_GT(serial, 0);
    auto end = waitFor(UiCallback::EndAsyncCommand);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"].toString(), "") << (*end)["info"].toString();
    EXPECT_EQ((*end)["bsdname"].toString(), disk.loop->name() + "p1");
    // The partition is expected to begin 8 sectors, or 4096 bytes, later, so 2048 becomes 2056.
    // The unchanged UUID below shows that it still counts as the same partition.
    EXPECT_EQ(sfdiskStart(disk.loop->path(), number, &uuidAfter), startBefore + 8);
    EXPECT_EQ(uuidAfter, uuidBefore);
    auto after = blkid(disk.partition);
    EXPECT_EQ(after["TYPE"], "hfsplus");
    EXPECT_EQ(after["LABEL"], disk.before["LABEL"]);
    EXPECT_EQ(after["UUID"], disk.before["UUID"]);
    // The volume fills the partition: its block count (big-endian at
    // offset 44 of the header) times 4096 is the device's size.
    auto fills = runCommand("echo $(( $(od -An -tu1 -j1068 -N4 " + disk.partition
                            + " | awk '{print ($1*16777216+$2*65536+$3*256+$4)*4096}') - "
                              "$(blockdev --getsize64 "
                            + disk.partition + ") ))");
    // The header lies at byte 1024, so its offset 44 is byte 1068. od prints single bytes and awk
    // joins them, which keeps the host's byte order out of it: 0 0 40 0 is 40 * 256 = 10240
    // blocks, or 40 MiB. The shell prints the difference from the device's size, so 0 means an
    // exact fit.
    EXPECT_EQ(fills.out, "0\n") << fills.err;
    auto verified = runCommand(kVerify + " " + disk.partition);
    EXPECT_EQ(verified.status, 0) << verified.out;
    checkFiles(disk.partition);
}

// On an Apple map the partition is checked through the name the daemon reports at the end, not
// through the path from before the strip.
TEST_F(DaemonMovesTest, StrippingOnAnAppleMapRewritesTheHeaders)
{
    KR_REQUIRE_PROGRAM("parted");
    Disk disk;
    int number = 0;
    makeDisk(disk, true, number);
    if (IsSkipped() || HasFatalFailure())
        return;
    const int64_t serial
        = start("startStripEmbeddingHFSVol:",
                Value::dictionary({{"dev", disk.loop->name()}, {"partition", number}}));
    ASSERT_GT(serial, 0);
    auto end = waitFor(UiCallback::EndAsyncCommand);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"].toString(), "") << (*end)["info"].toString();
    const std::string part = "/dev/" + (*end)["bsdname"].toString();
    auto print = runCommand("parted -m -s " + disk.loop->path() + " unit s print");
    // parted's machine output separates fields with colons, so the pattern matches a whole field.
    // 2056 is the old start 2048 plus the 8 sectors in front of the embedded volume.
    EXPECT_NE(print.out.find(":2056s:"), std::string::npos) << print.out;
    auto after = blkid(part);
    EXPECT_EQ(after["TYPE"], "hfsplus");
    EXPECT_EQ(after["LABEL"], disk.before["LABEL"]);
    EXPECT_EQ(after["UUID"], disk.before["UUID"]);
    // The primary and the alternate header at the device's end are equal.
    auto headers = runCommand("dd if=" + part
                              + " bs=512 skip=2 count=1 status=none | sha256sum;"
                                "dd if="
                              + part + " bs=512 skip=$(( $(blockdev --getsz " + part
                              + ") - 2 )) count=1 status=none | sha256sum");
    // Each sha256sum line for standard input has 64 digits, two blanks, a dash and a newline, 68
    // characters in all. The second digest therefore begins at 68; the size check comes first so
    // that substr stays in range.
    ASSERT_EQ(headers.out.size(), 2 * 68u) << headers.out;
    EXPECT_EQ(headers.out.substr(0, 64), headers.out.substr(68, 64));
    auto verified = runCommand(kVerify + " " + part);
    EXPECT_EQ(verified.status, 0) << verified.out;
    checkFiles(part);
}

// Both cases are accepted with a serial and fail only in the end callback, with a text for the
// user. A request that names no partition is refused at once instead.
TEST_F(DaemonMovesTest, StrippingRefusesBareVolumesAndMissingPartitions)
{
    Disk disk;
    int number = 0;
    makeDisk(disk, false, number);
    if (IsSkipped() || HasFatalFailure())
        return;
    // Formats the partition again without a wrapper, so that the partition exists but has nothing
    // to strip.
    ASSERT_EQ(runCommand(kNewfs + " -v Bare " + disk.partition).status, 0);
    const struct
    {
        int partition;
        const char *info;
    } cases[] = {
        {number, "The specified partition is not an embedded volume type."},
        {7, "Could not find the specified partition."},
    };
    for (const auto &c : cases) {
        // waitFor() can answer from callbacks collected earlier, so the end of the previous case
        // would otherwise be taken for the end of this one.
        m_callbacks.clear();
        ASSERT_GT(
            start("startStripEmbeddingHFSVol:",
                  Value::dictionary({{"dev", disk.loop->name()}, {"partition", c.partition}})),
            0);
        auto end = waitFor(UiCallback::EndAsyncCommand);
        ASSERT_TRUE(end);
        EXPECT_EQ((*end)["error"].toString(), "failed");
        EXPECT_EQ((*end)["info"].toString(), c.info);
    }
    EXPECT_EQ(start("startStripEmbeddingHFSVol:", Value::dictionary({{"dev", "loop0"}})), -1);
}

// Stripping partition 1 would change the table of a disk whose partition 2 is in use, so the
// daemon has to refuse although the wrapped volume itself is not mounted. A block move on the
// mounted partition is refused before it gets a serial.
TEST_F(DaemonMovesTest, NeitherStripNorBlockMoveTouchesADiskWithAMountedVolume)
{
    KR_REQUIRE_PROGRAM("mkfs.ext2");
    KR_REQUIRE_PROGRAM("findmnt");
    // A wrapped volume in partition 1 and a mounted ext2 volume in 2.
    const std::string image = m_dir.file("mounted.img");
    ASSERT_TRUE(makeSparseImage(image, 64 << 20));
    // Partition 2 has start 0, which lets sgdisk take the first free place behind partition 1.
    ASSERT_EQ(runCommand("sgdisk -n 1:2048:+40M -t 1:AF00 -n 2:0:+8M -t 2:8300 " + image).status,
              0);
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    ASSERT_TRUE(loop->addPartitions().ok());
    ASSERT_TRUE(writeFileAtomic(m_dir.file("recipe"), std::string(kRecipe)));
    ASSERT_EQ(
        runCommand(kNewfs + " --recipe " + m_dir.file("recipe") + " " + loop->partitionPath(1))
            .status,
        0);
    ASSERT_EQ(runCommand("mkfs.ext2 -q " + loop->partitionPath(2)).status, 0);
    const std::string data = loop->name() + "p2";
    ASSERT_EQ(m_conn->call("mountMedia:", {Value::dictionary({{"dev", data}})}, 20s)->toInt64(-1),
              0);
    auto mounted = waitFor(UiCallback::MediaOperationDidComplete);
    ASSERT_TRUE(mounted);
    ASSERT_EQ((*mounted)["status"].toInt64(-1), 0);
    // The mount point is chosen by the daemon and is known only from this callback.
    const std::string point = (*mounted)["path"].toString();
    struct Unmount
    {
        std::string point;
        // The object is declared after `loop` and so is destroyed first: the volume is unmounted
        // before the device goes, also when an ASSERT leaves the test early. The lazy unmount
        // works even while something still uses the mount point.
        ~Unmount() { runCommand("umount -l " + shellQuote(point)); }
    } unmount{point};
    const std::string tableBefore = runCommand("sgdisk -p " + loop->path()).out;
    // These 8 sectors at 4096 are exactly the target of the block move tried below, so a move that
    // wrote in spite of its refusal would change the checksum.
    const std::string dataBefore = runCommand("dd if=" + loop->partitionPath(2)
                                              + " bs=512 skip=4096 count=8 status=none | sha256sum")
                                       .out;

    m_callbacks.clear();
    ASSERT_GT(start("startStripEmbeddingHFSVol:",
                    Value::dictionary({{"dev", loop->name()}, {"partition", 1}})),
              0);
    auto end = waitFor(UiCallback::EndAsyncCommand);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"].toString(), "failed");
    // The whole printed table is compared, so a change to either partition's entry would show.
    EXPECT_EQ(runCommand("sgdisk -p " + loop->path()).out, tableBefore);
    EXPECT_TRUE(waitForLog("stripHFS: " + loop->name() + " has a mounted volume"));

    // -1 comes back from the call itself, so no end callback is awaited here; the reason is looked
    // for in the daemon's log.
    EXPECT_EQ(start("startBlockMove:",
                    Value::dictionary(
                        {{"dev", data}, {"from", 0}, {"to", 4096}, {"nblocks", 8}, {"size", 512}})),
              -1);
    EXPECT_TRUE(waitForLog("blockMove: " + data + " is mounted"));
    // The refusals must leave the volume mounted, not unmount it to get their way.
    EXPECT_EQ(runCommand("findmnt -rn " + shellQuote(point)).status, 0);
    EXPECT_EQ(runCommand("dd if=" + loop->partitionPath(2)
                         + " bs=512 skip=4096 count=8 status=none | sha256sum")
                  .out,
              dataBefore);
}

// Stops a move halfway, then checks three things: the command ends with the cancel callback alone,
// the blocks reported as moved are at their target, and the disk was flushed after the last write.
TEST_F(DaemonMovesTest, AnAbortedBlockMoveEndsCancelledWithItsBlocksFlushed)
{
    KR_REQUIRE_FUSE();
    const std::string image = m_dir.file("disk.img");
    std::string bytes(8 << 20, '\0');
    // Each 512-byte block begins with its own number, so no two blocks are alike. A target block
    // that equals its source must therefore have been copied.
    for (size_t b = 0; b < bytes.size() / 512; ++b)
        std::memcpy(&bytes[b * 512], &b, sizeof b);
    ASSERT_TRUE(writeFileAtomic(image, bytes));
    // The image has 8 MiB / 512 = 16384 blocks, and all of them are made slow, so that the abort
    // finds the move still running.
    auto disk = FaultyDisk::start(image, FaultMap().slow(0, 16384, 40));
    KR_SKIP_IF_FAILED(disk);
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);
    // Blocks 0 to 7999 go to 8000 to 15999. The ranges do not overlap, so the source is intact
    // afterwards and can be compared with the target.
    const int64_t serial = start("startBlockMove:",
                                 Value::dictionary({{"dev", (*loop)->name()},
                                                    {"from", 0},
                                                    {"to", 8000},
                                                    {"nblocks", 8000},
                                                    {"size", 512}}));
    ASSERT_GT(serial, 0);
    // The first report shows that blocks are being moved; an abort before it could find nothing
    // done.
    ASSERT_TRUE(waitFor(UiCallback::ProgressReport));
    ASSERT_TRUE(
        m_conn->sendOneWay("abortAsyncCommand:", {Value::dictionary({{"cmdserial", serial}})})
            .ok());
    auto cancelled = waitFor(UiCallback::CommandDidCancel);
    ASSERT_TRUE(cancelled);
    // A cancelled command must not also report a normal end. The short wait gives a wrong callback
    // time to arrive.
    EXPECT_FALSE(waitFor(UiCallback::EndAsyncCommand, 200ms));
    int64_t current = 0;
    // The callbacks are in order of arrival, so after the loop `current` holds the last report.
    for (const auto &[name, arg] : m_callbacks)
        if (name == UiCallback::ProgressReport) {
            current = arg["current"].toInt64();
            EXPECT_EQ(arg["max"].toInt64(), 8000);
        }
    // Both limits are needed: 0 would leave nothing to compare, and 8000 would mean the move had
    // finished before the abort.
    ASSERT_GT(current, 0);
    ASSERT_LT(current, 8000);
    // Backwards: the last `current` blocks are at their target.
    const int64_t first = 8000 - current;
    // cmp reads two ranges of the same image. With current = 1000, first is 7000, and 512000 bytes
    // at block 7000 are compared with those at block 15000. The image is read, not the loop
    // device, so only data that has reached the backing file counts.
    auto same = runCommand("cmp -n " + std::to_string(current * 512) + " -i "
                           + std::to_string(first * 512) + ":"
                           + std::to_string((8000 + first) * 512) + " " + image + " " + image);
    EXPECT_EQ(same.status, 0) << same.out;
    auto flushed = disk->flushedAfterLastWrite();
    ASSERT_TRUE(flushed.ok());
    EXPECT_TRUE(*flushed);
}

// The device has 4 MiB / 512 = 8192 blocks and the target would end at 8000 + 1000 = 9000. The
// source is within the device, so only the target's end can be the reason for the failure.
TEST_F(DaemonMovesTest, ABlockMovePastTheDeviceEndFails)
{
    const std::string image = m_dir.file("small.img");
    ASSERT_TRUE(writeFileAtomic(image, std::string(4 << 20, '\0')));
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    ASSERT_GT(start("startBlockMove:",
                    Value::dictionary({{"dev", loop->name()},
                                       {"from", 0},
                                       {"to", 8000},
                                       {"nblocks", 1000},
                                       {"size", 512}})),
              0);
    auto end = waitFor(UiCallback::EndAsyncCommand);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"].toString(), "failed");
    // Nothing was written: the device still reads as zeros.
    EXPECT_EQ(runCommand("cmp -n 4194304 /dev/zero " + loop->path()).status, 0);
}

namespace {

// Stands in for the defragmenter. It writes its arguments to krdefrag.argv, says READY, then logs
// each command line it reads and answers by the line's first word: DEFRAG prints DEFRAG.out and
// then runs DEFRAG.sh, if they exist. The files are looked up at each command, so a test can write
// them after the daemon has started. The loop ends when the daemon closes the tool's input.
const char *kDefragStub = R"(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/krdefrag.argv"
echo READY
while IFS= read -r line; do
    printf '%s\n' "$line" >> "$dir/krdefrag.commands"
    word=${line%% *}
    [ -f "$dir/$word.out" ] && cat "$dir/$word.out"
    [ -f "$dir/$word.sh" ] && . "$dir/$word.sh"
done
)";

// The driver through a daemon whose support folder holds a stub krdefrag.
class DefragDaemonTest : public DaemonTest
{
protected:
    // Does the work of SetUp with arguments for the daemon, since the tests start it with
    // different options. As with makeDisk(), the caller must check for a skip or fatal failure
    // afterwards.
    void startWith(std::vector<std::string> daemonArgs)
    {
        m_support = supportFolderWith({KR_KORVANED});
        ASSERT_FALSE(m_support.empty());
        ASSERT_TRUE(writeFileAtomic(m_support + "/krdefrag", std::string(kDefragStub), 0755));
        ::chmod((m_support + "/krdefrag").c_str(), 0755);
        // A client bundle with English texts, in a folder only root may
        // change (the daemon takes no other).
        m_bundleFolder
            = std::string(KR_BINARY_DIR) + "/daemon/defragclient-" + std::to_string(::getpid());
        m_bundle = m_bundleFolder + "/Client.app";
        ASSERT_TRUE(makeDirectories(m_bundle + "/Contents/Resources/en.lproj"));
        ASSERT_TRUE(writeFileAtomic(m_bundle + "/Contents/Info.plist",
                                    std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                "<plist version=\"1.0\"><dict><key>"
                                                "CFBundleIdentifier</key><string>x.y</string>"
                                                "</dict></plist>\n")));
        ASSERT_TRUE(writeFileAtomic(m_bundle + "/Contents/Resources/en.lproj/Localizable.strings",
                                    std::string("\"a\" = \"b\";\n")));
        runCommand("chmod -R go-w " + shellQuote(m_bundleFolder));
        // The daemon is started from the support folder, so that the stub lies beside it.
        ASSERT_GT(startDaemon(daemonArgs, m_support + "/korvaned"), 0);
        m_conn = connectFrontEnd(m_bundle);
        ASSERT_TRUE(m_conn);
        const std::string image = m_root.file("disk.img");
        // An empty image is enough, because the stub never reads the device.
        ASSERT_TRUE(makeSparseImage(image, 1 << 20).ok());
        auto loop = LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(loop);
        m_loop.emplace(std::move(*loop));
    }

    int64_t start(const std::string &op, Value args)
    {
        auto r = m_conn->call(op, {std::move(args)}, 20s);
        return r ? r->toInt64(-99) : -99;
    }

    // A file that cannot be read gives an empty list, so a comparison with expected lines fails
    // instead of stopping the test program.
    std::vector<std::string> lines(const std::string &file)
    {
        std::vector<std::string> out;
        std::istringstream in(readFileText(m_support + "/" + file).valueOr(""));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // The bundle lies in the build folder and not in a temporary one, so it has to be removed
    // here. The name is empty when startWith() did not get that far, and nothing is removed then.
    void TearDown() override
    {
        DaemonTest::TearDown();
        if (!m_bundleFolder.empty())
            runCommand("rm -rf " + shellQuote(m_bundleFolder));
    }

    std::string m_support, m_bundle, m_bundleFolder;
    std::optional<LoopDevice> m_loop;
    std::shared_ptr<HelperConnection> m_conn;
};

} // namespace

// Shows that the tool is given the strings file of the connected client, and that an abort ends
// the command with the cancel callback only.
TEST_F(DefragDaemonTest, TheToolGetsTheClientsStringsAndTheAbortEndsCancelled)
{
    KR_REQUIRE_LOOP();
    startWith({});
    if (IsSkipped() || HasFatalFailure())
        return;
    // The driver holds back each move until the next record arrives. The second record therefore
    // releases the first, whose report has from = 1, and the move from 70 stays pending.
    ASSERT_TRUE(writeFileAtomic(m_support + "/DEFRAG.out",
                                std::string("DEFRAG,START\nDEFRAG,PROGRESS,5,1,2,3,9\n"
                                            "DEFRAG,PROGRESS,6,70,80,3,9\n")));
    // The pause leaves time for the abort to arrive before the third record releases the pending
    // move.
    ASSERT_TRUE(writeFileAtomic(m_support + "/DEFRAG.sh",
                                std::string("sleep 1; echo DEFRAG,PROGRESS,7,200,300,3,9\n")));
    const int64_t serial = start("startDefragment:", Value::dictionary({{"dev", m_loop->name()}}));
    ASSERT_GT(serial, 0);
    auto first = waitFor(UiCallback::ProgressReport);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["from"].toInt64(), 1);
    // The whole argument list is compared, so an extra or reordered option also fails.
    EXPECT_EQ(
        lines("krdefrag.argv"),
        (std::vector<std::string>{
            "-s", m_bundle + "/Contents/Resources/en.lproj/Localizable.strings", m_loop->path()}));
    ASSERT_TRUE(
        m_conn->sendOneWay("abortAsyncCommand:", {Value::dictionary({{"cmdserial", serial}})})
            .ok());
    // The next result the driver passes on (the pending move, sent when the
    // tool's next record arrives) stops the tool.
    ASSERT_TRUE(waitFor(UiCallback::CommandDidCancel));
    EXPECT_FALSE(waitFor(UiCallback::EndAsyncCommand, 300ms));
    // The abort sent the tool no further command line; DEFRAG is the only one it logged.
    EXPECT_EQ(lines("krdefrag.commands"), std::vector<std::string>{"DEFRAG"});
}

// Started with -s, the daemon must run the tool with --safe-boot and without the strings file,
// although the client named a bundle that has one.
TEST_F(DefragDaemonTest, TheMinimalSystemRunsTheToolInSafeBootWithoutStrings)
{
    KR_REQUIRE_LOOP();
    startWith({"-s"});
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(writeFileAtomic(m_support + "/FRAGINFO.out",
                                std::string("FRAGINFO,1,10,10\nFRAGINFO,DONE\n")));
    const int64_t serial = start(
        "startBitmapLoad:",
        Value::dictionary(
            {{"dev", m_loop->name()}, {"size", 0}, {"noFragFiles", true}, {"lowpri", true}}));
    ASSERT_GT(serial, 0);
    auto end = waitFor(UiCallback::EndAsyncCommand);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"].toString(), "");
    EXPECT_EQ(lines("krdefrag.argv"),
              (std::vector<std::string>{"--safe-boot", "-L", m_loop->path()}));
    // The report came before the end callback awaited above; waitFor() still finds it among those
    // collected.
    auto report = waitFor(UiCallback::ProgressReport);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["fragPercent"].toInt64(), 10);
}

namespace {

using Fields = std::map<std::string, std::string>;

// Collects the manifest lines of one kind as maps from key to value. For the kind "file", a line
// with path=/c becomes an entry whose "path" is "/c". The tab in the prefix keeps a longer word
// that begins with the same letters from matching.
std::vector<Fields> manifestLines(const std::string &text, const std::string &kind)
{
    std::vector<Fields> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(kind + "\t", 0) != 0)
            continue;
        Fields f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');)
            if (auto eq = field.find('='); eq != std::string::npos)
                f[field.substr(0, eq)] = field.substr(eq + 1);
        out.push_back(f);
    }
    return out;
}

// "12+3,40+2" -> {12, 3, 40, 2}
std::vector<int64_t> extentList(const std::string &text)
{
    std::vector<int64_t> out;
    std::istringstream in(text);
    for (std::string e; std::getline(in, e, ',');) {
        const auto plus = e.find('+');
        if (plus == std::string::npos)
            continue;
        // Start and count are added together, so even places hold starts and odd places counts;
        // the loops that sum blocks from index 1 in steps of 2 rely on it.
        out.push_back(std::stoll(e.substr(0, plus)));
        out.push_back(std::stoll(e.substr(plus + 1)));
    }
    return out;
}

// The map's first block is the highest bit of its first byte. Block 10 is in byte 1 under the mask
// 0x80 >> 2 = 0x20. A block beyond the map counts as unused.
bool bitAt(const Value::Data &map, uint64_t n)
{
    return n / 8 < map.size() && (map[n / 8] & (0x80 >> (n % 8)));
}

} // namespace

// Compares what the real tool reports with what the builder wrote down: first the bitmap at two
// scales, then the fragmentation figures and the list of fragmented files.
TEST_F(DaemonMovesTest, TheRealDefragmenterReportsTheBuildersVolume)
{
    const std::string image = m_dir.file("volume.img");
    ASSERT_TRUE(makeSparseImage(image, 32 << 20).ok());
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    ASSERT_TRUE(writeFileAtomic(m_dir.file("recipe"),
                                std::string("volume name=\"Frag\" block-size=4096\n"
                                            "file /a.txt data=seed:1:100000\n"
                                            "folder /dir\n"
                                            "file /dir/b data=seed:2:300000 pieces=3\n"
                                            "file /c data=seed:3:200000 pieces=4\n")));
    auto built = runCommand(kNewfs + " --recipe " + m_dir.file("recipe") + " --manifest "
                            + m_dir.file("manifest") + " " + loop->path());
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string manifest = readFileText(m_dir.file("manifest")).valueOr("");
    const Fields volume = manifestLines(manifest, "volume").at(0);
    const uint64_t total = std::stoull(volume.at("total-blocks"));
    const uint64_t freeBlocks = std::stoull(volume.at("free-blocks"));

    std::vector<Value> maps;
    // At scale 1 a bit stands for one block, at scale 8 for eight. The maps are added in this
    // order, so maps[0] is the fine one and maps[1] the coarse one.
    for (int scale : {1, 8}) {
        m_callbacks.clear();
        ASSERT_GT(start("startBitmapLoad:",
                        Value::dictionary(
                            {{"dev", loop->name()}, {"size", scale}, {"fragInfo", scale == 1}})),
                  0);
        auto end = waitFor(UiCallback::EndAsyncCommand);
        ASSERT_TRUE(end);
        EXPECT_EQ((*end)["error"].toString(), "") << (*end)["info"].toString();
        for (const auto &[name, arg] : m_callbacks)
            if (name == UiCallback::ProgressReport && arg.contains("data"))
                maps.push_back(arg);
    }
    // Each load must send its bitmap in a single report, otherwise the indexes below would mix up
    // the scales.
    ASSERT_EQ(maps.size(), 2u);
    const Value::Data map1 = maps[0]["data"].toData();
    const Value::Data map8 = maps[1]["data"].toData();
    ASSERT_GE(map1.size() * 8, total);
    // firstUnused starts at the block count, which is what would remain if the volume had no free
    // block.
    uint64_t unused = 0, lastUsed = 0, firstUnused = total;
    for (uint64_t b = 0; b < total; ++b) {
        if (bitAt(map1, b)) {
            // The last used block leaves out the alternate header's block.
            if (b + 1 < total)
                lastUsed = b;
        } else if (unused++ == 0) {
            firstUnused = b;
        }
    }
    EXPECT_EQ(unused, freeBlocks);
    EXPECT_EQ(maps[0]["firstunused"].toUInt64(), firstUnused);
    EXPECT_EQ(maps[0]["lastused"].toUInt64(), lastUsed);
    // Also at scale 8 the figure is a block number and not a cell number.
    EXPECT_EQ(maps[1]["firstunused"].toUInt64(), firstUnused);
    // Scale 8: a cell is used when at least half of its blocks are.
    for (uint64_t cell = 0; cell + 1 < total / 8; ++cell) {
        int used = 0;
        for (uint64_t b = cell * 8; b < cell * 8 + 8; ++b)
            used += bitAt(map1, b);
        // Four used blocks out of eight set the bit, three leave it clear.
        EXPECT_EQ(bitAt(map8, cell), used >= 4) << "cell " << cell;
    }

    // Fragmentation: the figures and one record per fragmented file.
    uint64_t allBlocks = 0, fragBlocks = 0;
    std::map<std::string, std::vector<int64_t>> fragmented;
    for (const Fields &f : manifestLines(manifest, "file")) {
        const auto extents = extentList(f.at("data.extents"));
        uint64_t blocks = 0;
        for (size_t i = 1; i < extents.size(); i += 2)
            blocks += uint64_t(extents[i]);
        allBlocks += blocks;
        // Two numbers describe one extent, so more than two mean that the file is in pieces.
        if (extents.size() > 2) {
            fragBlocks += blocks;
            // The manifest's paths begin with a slash and the reported ones do not, so "/dir/b" is
            // stored as "dir/b".
            fragmented[f.at("path").substr(1)] = extents;
        }
    }
    std::optional<Value> figures;
    std::map<std::string, std::vector<int64_t>> listed;
    m_callbacks.clear();
    // With size 0 the reports read below carry fragmentation data: one with the figures, and one
    // for each fragmented file.
    ASSERT_GT(start("startBitmapLoad:", Value::dictionary({{"dev", loop->name()}, {"size", 0}})),
              0);
    auto end = waitFor(UiCallback::EndAsyncCommand);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"].toString(), "");
    for (const auto &[name, arg] : m_callbacks) {
        if (name != UiCallback::ProgressReport)
            continue;
        if (arg.contains("fragInfo"))
            figures = arg;
        else if (arg.contains("extents")) {
            std::vector<int64_t> extents;
            for (const Value &v : arg["extents"].asArray())
                extents.push_back(v.toInt64());
            listed[arg["fspath"].toString()] = extents;
            // The reported size is that of the blocks, not the file's length: 300000 bytes in 74
            // blocks are listed as 74 * 4096 = 303104.
            EXPECT_EQ(
                arg["size"].toUInt64(), 0u + [&] {
                    uint64_t n = 0;
                    for (size_t i = 1; i < extents.size(); i += 2)
                        n += uint64_t(extents[i]);
                    return n * 4096;
                }());
        }
    }
    ASSERT_TRUE(figures);
    EXPECT_EQ((*figures)["fragBlocks"].toUInt64(), fragBlocks);
    // The total counts the blocks of file data, not those of the volume. If each file takes just
    // the blocks it needs, that is 25 + 74 + 49 = 148; with 123 of them in fragmented files, the
    // share is 12300 / 148, rounded down to 83.
    EXPECT_EQ((*figures)["totalBlocks"].toUInt64(), allBlocks);
    EXPECT_EQ((*figures)["fragPercent"].toInt64(), int64_t(fragBlocks * 100 / allBlocks));
    // Equal maps mean the same files with the same extents in the same order, and no whole file
    // listed as fragmented.
    EXPECT_EQ(listed, fragmented);
}

// DEFRAG through the daemon with the real defragmenter: afterwards a new
// load finds no fragmented file and the volume still verifies.
TEST_F(DaemonMovesTest, TheRealDefragmenterLeavesNoFragmentedFile)
{
    const std::string image = m_dir.file("frag.img");
    ASSERT_TRUE(makeSparseImage(image, 256 << 20).ok());
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    ASSERT_TRUE(writeFileAtomic(m_dir.file("recipe"),
                                std::string("volume name=\"Frag\" block-size=4096\n"
                                            "file /a data=seed:1:100000\n"
                                            "file /b data=seed:2:300000 pieces=3\n"
                                            "file /c data=seed:3:200000 pieces=4\n")));
    auto built = runCommand(kNewfs + " --recipe " + m_dir.file("recipe") + " " + loop->path());
    ASSERT_EQ(built.status, 0) << built.err;

    // The fragment report of a bitmap load; why there is none in `why`.
    std::string why;
    // Returns nothing on failure and leaves the reason in `why`, because gtest's ASSERT macros
    // work only in functions that return void. The callers assert on the result and print the
    // reason with the daemon's log.
    auto fragInfo = [&]() -> std::optional<Value> {
        // Clearing first makes sure that the end and the report found below belong to this load.
        m_callbacks.clear();
        if (start("startBitmapLoad:", Value::dictionary({{"dev", loop->name()}, {"size", 0}}))
            <= 0) {
            why = "the bitmap load was refused";
            return std::nullopt;
        }
        auto end = waitFor(UiCallback::EndAsyncCommand, 60s);
        if (!end) {
            why = "the bitmap load did not end";
            return std::nullopt;
        }
        if (!(*end)["error"].toString().empty()) {
            why = "the bitmap load ended with " + (*end)["error"].toString() + ": "
                  + (*end)["info"].toString();
            return std::nullopt;
        }
        for (const auto &[name, arg] : m_callbacks)
            if (name == UiCallback::ProgressReport && arg.contains("fragInfo"))
                return arg;
        why = "the bitmap load reported no fragments";
        return std::nullopt;
    };
    auto before = fragInfo();
    ASSERT_TRUE(before) << why << "\n" << logText();
    // The volume must be fragmented at the start, or the zeros checked at the end would prove
    // nothing.
    EXPECT_GT((*before)["fragBlocks"].toInt64(), 0);

    // fragInfo() leaves its own end callback behind, which would be taken for the end of the
    // defragmentation.
    m_callbacks.clear();
    ASSERT_GT(start("startDefragment:", Value::dictionary({{"dev", loop->name()}})), 0);
    auto end = waitFor(UiCallback::EndAsyncCommand, 120s);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"].toString(), "") << (*end)["info"].toString();

    auto after = fragInfo();
    ASSERT_TRUE(after) << why << "\n" << logText();
    // The default of -1 makes a report without the figure fail instead of passing as 0.
    EXPECT_EQ((*after)["fragPercent"].toInt64(-1), 0);
    EXPECT_EQ((*after)["fragBlocks"].toInt64(-1), 0);
    auto verified = runCommand(kVerify + " " + loop->path());
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}
