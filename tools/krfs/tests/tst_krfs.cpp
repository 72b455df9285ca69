/*
 * Exercises the krfs front end in two ways: inside the test process with its records kept in
 * memory, and as the real program started by a launcher that stands in for the daemon. Most tests
 * build an image from a text recipe, attach it to a loop device, run a job on it and compare
 * status, records and bytes on disk. Mounted volumes are imitated by a mount table written to a
 * temporary file, so nothing is mounted. The tests that need loop devices start with
 * KR_REQUIRE_LOOP.
 */
#include "tools/common/records.h"
#include "tools/hfs/hfsvolume.h"
#include "tools/hfs/tests/hfsfixture.h"
#include "tools/krfs/krfs.h"
#include "tools/krfs/volumemarker.h"

#include <fstream>

#include <gtest/gtest.h>

using namespace kr::krfs;
using namespace kr::hfstest;
using namespace kr::toolcommon;
using kr::test::LoopDevice;
using kr::test::runCommand;
using kr::test::shellQuote;
using kr::test::TempDir;

namespace {

// Byte offset of the primary HFS Plus volume header in an image; offsets from the vh namespace are
// added to it.
constexpr size_t kHeader = 1024;

// Recipe lines that follow a volume line. The text ends with a line feed so that tests can append
// further lines directly. The corruption cases name /big, /other, /Applications and /readme.txt,
// so renaming a file here breaks them.
const char *kFiles = "file /readme.txt data=text:hello\n"
                     "file /big data=seed:3:300K pieces=4\n"
                     "file /other data=seed:9:20K\n"
                     "folder /Applications\n"
                     "file /Applications/tool data=seed:4:40K rsrc=seed:5:9K\n";

// krfs run in-process with its records collected.
struct KrfsRun
{
    // Stays -1 until runKrfs has answered, a value none of the tests expects.
    int status = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// The defaults describe the normal case: root, started by the daemon, with the real mount table.
// The user id is only what the front end is told; the rights of the test process do not change.
KrfsRun runInProcess(const std::vector<std::string> &args,
                     uid_t uid = 0,
                     bool fromDaemon = true,
                     const std::string &mountInfo = "/proc/self/mountinfo")
{
    // The environment holds pointers to the sink and the localizer, so both have to live until the
    // run is over.
    MemoryRecordSink sink;
    Localizer localizer;
    ToolEnvironment env;
    env.sink = &sink;
    env.localizer = &localizer;
    env.effectiveUid = uid;
    // Leaves the signal handling of the test process as it was.
    env.installSignalHandlers = false;
    env.changePriority = false;
    env.mounts.mountInfoPath = mountInfo;
    KrfsHooks hooks;
    // The parent of the test process is not the daemon, so the answer is supplied here instead of
    // being looked up.
    hooks.parentIsDaemon = [fromDaemon] { return fromDaemon; };
    KrfsRun r;
    r.status = runKrfs(args, env, hooks);
    r.out = sink.stream(Stream::Out);
    r.err = sink.stream(Stream::Err);
    return r;
}

// The real krfs, started by the stand-in daemon.
kr::test::CommandResult runFromDaemon(const std::string &args)
{
    // The arguments reach a command line unquoted, so callers quote paths that may need it. The
    // launcher passes on the exit status of krfs.
    return runCommand(std::string(KR_KORVANED_LAUNCHER) + " " + KR_KRFS + " " + args);
}

std::string firstLine(const std::vector<std::string> &lines)
{
    // An empty text for no records lets a comparison fail with a message instead of reading past
    // the end of the vector.
    return lines.empty() ? std::string() : lines[0];
}

// Overwrites four bytes with a big-endian number and keeps the length. The offset counts from the
// start of the header, not of the image.
std::string patchHeader(const std::string &header, size_t offset, uint32_t value)
{
    std::string h = header;
    h.replace(offset, 4, be32Bytes(value));
    return h;
}

} // namespace

// Pins the order of the checks: usage errors come first and write a record, then the user and the
// parent process, which answer with a status alone. The devices named here are not opened by the
// refused runs.
TEST(KrfsCommandLine, UsageAndRights)
{
    EXPECT_EQ(runInProcess({}).status, 22);
    EXPECT_EQ(firstLine(runInProcess({}).err), "ERROR,22,Operation not specified.");
    EXPECT_EQ(firstLine(runInProcess({"-c"}).err), "ERROR,22,Device path not supplied.");
    EXPECT_EQ(firstLine(runInProcess({"-c", "/dev/a", "/dev/b"}).err),
              "ERROR,22,Device path not supplied.");
    // Not root: status 1 and no record; resize and size need the daemon.
    KrfsRun notRoot = runInProcess({"-c", "/dev/null"}, 1000);
    EXPECT_EQ(notRoot.status, 1);
    EXPECT_TRUE(notRoot.err.empty() && notRoot.out.empty());
    // Root but not started by the daemon: the parent check refuses before /dev/null is looked at.
    KrfsRun orphan = runInProcess({"-r", "1048576", "/dev/null"}, 0, false);
    EXPECT_EQ(orphan.status, 57);
    EXPECT_TRUE(orphan.err.empty());
    EXPECT_EQ(runInProcess({"-S", "k", "/"}, 0, false).status, 57);
    // The last job option wins: -c then -d lists, which needs no operand.
    EXPECT_EQ(runInProcess({"-c", "-d", "/nonexistent"}).status, 0);
}

// A regular file is refused by its type even though it holds a valid volume, which is why the
// other tests go through loop devices.
TEST(KrfsCheck, ImageFilesAreNotDevices)
{
    TempDir dir;
    std::string image = dir.file("v.img");
    ASSERT_TRUE(buildVolume(image, std::string("volume size=8M\n") + kFiles).ok());
    KrfsRun r = runInProcess({"-c", image});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(firstLine(r.err), "ERROR,22,File type not supported.");
    KrfsRun missing = runInProcess({"-c", dir.file("none")});
    // The errno of the failed stat serves both as the exit status and as the code in the record.
    EXPECT_EQ(missing.status, ENOENT);
    EXPECT_EQ(firstLine(missing.err), "ERROR,2,Failed to query device.");
}

// Each seeded fault the quick check covers gives its message; the faults it
// does not look for (key order, overlapping forks, the journal, ...) pass.
TEST(KrfsCheck, SeededCorruptionsTable)
{
    KR_REQUIRE_LOOP();
    const std::string repair = "ERROR,22,The file system needs repair. (";
    const std::string ok = "CK,PROGRESS,The file system appears OK.";
    struct Case
    {
        // Also names the image file and the trace, so it has to be unique within the table.
        std::string name;
        std::string recipeLine;                             // a corruption line of the builder
        // Receives the 512 header bytes and returns them changed; an empty function leaves the
        // image as built.
        std::function<std::string(std::string)> patch = {}; // or a patch of the primary header
        // The complete first record: on the output stream when it equals ok, otherwise on the
        // error stream.
        std::string expected;
    };
    // The block size of these volumes, so the 8 MiB image has 2048 blocks; the patched numbers
    // below are chosen against that.
    const uint32_t B = 4096;
    const std::vector<Case> cases = {
        {"healthy", "", {}, ok},
        {"inconsistent-bit",
         "corrupt inconsistent-bit",
         {},
         repair + kr::hfs::message::NotShutDown + ")"},
        {"fsck-mark",
         "",
         [](std::string h) { return h.replace(kr::hfs::vh::lastMountedVersion, 4, "FSK!"); },
         repair + kr::hfs::message::NotShutDown + ")"},
        {"alternate-header-missing",
         "corrupt alternate-header-missing",
         {},
         repair + kr::hfs::message::BackupHeader + ")"},
        {"free-count", "corrupt free-count 5", {}, repair + kr::hfs::message::FreeCount + ")"},
        {"bitmap-bit", "corrupt bitmap-bit 1500", {}, repair + kr::hfs::message::FreeCount + ")"},
        {"catalog-header",
         "corrupt btree-header catalog last-leaf 9999",
         {},
         repair + kr::hfs::message::CatalogStructure + ")"},
        {"block-size",
         "",
         [](std::string h) { return patchHeader(h, kr::hfs::vh::blockSize, 3000); },
         repair + kr::hfs::message::Counts + ")"},
        {"larger-than-device",
         "",
         [](std::string h) { return patchHeader(h, kr::hfs::vh::totalBlocks, 4096); },
         repair + kr::hfs::message::LargerThanDevice + ")"},
        {"allocation-extents",
         "",
         [](std::string h) {
             // Moves the start of the first extent to block 5000, beyond the 2048 blocks of the
             // volume.
             return patchHeader(h, kr::hfs::vh::allocationFile + kr::hfs::fork::extents, 5000);
         },
         repair + kr::hfs::message::AllocationExtents + ")"},
        {"extents-file-extents",
         "",
         [](std::string h) {
             // An extent is a 32-bit start followed by a 32-bit count, so + 4 sets the count of
             // the first extent to 0.
             return patchHeader(h, kr::hfs::vh::extentsFile + kr::hfs::fork::extents + 4, 0);
         },
         repair + kr::hfs::message::OverflowExtents + ")"},
        {"catalog-extents",
         "",
         [B](std::string h) {
             // The logical size is a 64-bit big-endian field, so + 4 reaches its low half and
             // makes the catalog 12288 bytes long, which no longer fits its extents.
             return patchHeader(
                 h, kr::hfs::vh::catalogFile + kr::hfs::fork::logicalSize + 4, 3 * B);
         },
         repair + kr::hfs::message::CatalogExtents + ")"},
        {"attributes-extents",
         "",
         [](std::string h) {
             // Block 0 holds the volume header here, so no file may have its first extent there.
             return patchHeader(h, kr::hfs::vh::attributesFile + kr::hfs::fork::extents, 0);
         },
         repair + kr::hfs::message::AttributesExtents + ")"},
        // Not looked at by the quick check.
        {"key-order", "corrupt key-order catalog", {}, ok},
        {"overlap", "corrupt overlap /big /other", {}, ok},
        {"valence", "corrupt valence /Applications 1", {}, ok},
        {"thread-missing", "corrupt thread-missing /readme.txt", {}, ok},
        {"journal-dirty", "corrupt journal-dirty", {}, ok},
        {"unmounted-bit", "corrupt unmounted-bit", {}, ok},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = dir.file(c.name + ".img");
        // All images are built with a journal, the part that the journal-dirty case changes. A
        // case without a corruption line adds just an empty line to the recipe.
        auto built = buildVolume(image,
                                 std::string("volume size=8M journal journal-size=512K\n") + kFiles
                                     + c.recipeLine + "\n");
        ASSERT_TRUE(built.ok()) << built.out << built.err;
        if (c.patch) {
            // Only the primary header is patched, and before the loop device is attached, so the
            // device shows the change from the start.
            ASSERT_TRUE(writeBytes(image, kHeader, c.patch(readBytes(image, kHeader, 512))));
        }
        auto loop = LoopDevice::attach(image);
        ASSERT_TRUE(loop.ok()) << loop.error().describe();
        KrfsRun r = runInProcess({"-c", loop->path()});
        if (c.expected == ok) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(firstLine(r.out), ok);
        } else {
            EXPECT_EQ(r.status, 22);
            EXPECT_EQ(firstLine(r.err), c.expected);
        }
    }
    // No HFS Plus volume at all.
    std::string blank = dir.file("blank.img");
    // A sparse image reads as zeros and therefore has no volume signature.
    ASSERT_TRUE(kr::test::makeSparseImage(blank, 8 << 20));
    auto loop = LoopDevice::attach(blank);
    ASSERT_TRUE(loop.ok());
    EXPECT_EQ(firstLine(runInProcess({"-c", loop->path()}).err),
              "ERROR,22,The file system is not supported.");
}

// Compares the list line for a device given as operand with the line found through a mount table,
// which must be the same.
TEST(KrfsList, OneDeviceLine)
{
    KR_REQUIRE_LOOP();
    TempDir dir;
    std::string image = dir.file("v.img");
    ASSERT_TRUE(
        buildVolume(image,
                    std::string("volume size=8M name=Listed uuid=00000000000000ab\n") + kFiles)
            .ok());
    auto loop = LoopDevice::attach(image);
    ASSERT_TRUE(loop.ok());
    KrfsRun r = runInProcess({"-d", loop->path()});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), 1u);
    ManifestVolume m = readManifest(image);
    // The fields are separated by tabs. The recipe's identifier 00000000000000ab comes out as AB,
    // without its leading zeros.
    EXPECT_EQ(r.out[0], loop->path() + "\tListed\t" + m.uuid + "\tAB");

    // Without an operand: the mounted file systems that hold HFS Plus, one
    // line each; others and sources that are no device are left out.
    std::string blank = dir.file("blank.img");
    ASSERT_TRUE(kr::test::makeSparseImage(blank, 1 << 20));
    auto other = LoopDevice::attach(blank);
    ASSERT_TRUE(other.ok());
    std::string mounts = dir.file("mountinfo");
    // The tmpfs line falls out because its source has no slash. The ext4 line is opened and falls
    // out because the blank image holds no volume; runList does not look at the type column.
    std::ofstream(mounts) << "20 1 0:19 / /run rw - tmpfs tmpfs rw\n"
                          << "50 1 7:0 / /mnt/x rw - hfsplus " << loop->path() << " rw\n"
                          << "51 1 7:1 / /mnt/y rw - ext4 " << other->path() << " rw\n";
    KrfsRun all = runInProcess({"-d"}, 0, true, mounts);
    EXPECT_EQ(all.status, 0);
    ASSERT_EQ(all.out.size(), 1u);
    EXPECT_EQ(all.out[0], r.out[0]);
}

TEST(KrfsResize, ShrinkAndGrowOnLoopDevicesFromTheDaemon)
{
    KR_REQUIRE_LOOP();
    struct Case
    {
        const char *name;
        const char *recipe;
        // Size of the image file and thus of the device, which may be larger than the volume built
        // in it.
        uint64_t imageBytes;
        std::string args; // before the device
        uint64_t expectBytes;
    };
    // 20971520 bytes are 20 MiB. The first case shrinks from 32 MiB, the second fills its 40 MiB
    // device, and the third grows from 12 MiB but stops short of the 24 MiB device.
    const Case cases[] = {
        {"shrink", "volume size=32M", 32 << 20, "-r 20971520", 20 << 20},
        {"grow", "volume size=12M block-size=512", 40 << 20, "-g", 40 << 20},
        {"grow-journaled", "volume size=12M journal", 24 << 20, "-r 20971520", 20 << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string image = dir.file("v.img");
        ASSERT_TRUE(kr::test::makeSparseImage(image, c.imageBytes));
        // "volume size=" is 12 characters long, so substr(12, 3) picks out a size such as 32M.
        // Each recipe has to start with that text and a size of exactly three characters.
        auto built = buildVolume(image,
                                 std::string(c.recipe) + "\n" + kFiles,
                                 "--size " + std::string(c.recipe).substr(12, 3));
        ASSERT_TRUE(built.ok()) << built.out << built.err;
        ManifestVolume m = readManifest(image);
        // Taken before the resize, to prove afterwards that the file contents survived it.
        auto files = forkContents(image, m);
        {
            // Lives in an inner scope, so the loop device object is gone before the image is cut
            // and read as a file.
            auto loop = LoopDevice::attach(image);
            ASSERT_TRUE(loop.ok());
            auto r = runFromDaemon(c.args + " " + loop->path());
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("RSZ,PROGRESS,DONE"), std::string::npos) << r.out;
            KrfsRun check = runInProcess({"-c", loop->path()});
            EXPECT_EQ(firstLine(check.out), "CK,PROGRESS,The file system appears OK.")
                << firstLine(check.err);
        }
        // Cuts the image to the new volume size, because the verifier takes the end of the image
        // for the end of the volume.
        ASSERT_EQ(::truncate(image.c_str(), off_t(c.expectBytes)), 0);
        auto v = verifyVolume(image);
        EXPECT_EQ(v.status, 0) << v.out;
        // The factor is 64 bits wide, so the product of block count and block size cannot overflow
        // 32 bits.
        EXPECT_EQ(be32(readBytes(image, kHeader, 512), kr::hfs::vh::totalBlocks)
                      * uint64_t(m.blockSize),
                  c.expectBytes);
        EXPECT_EQ(forkContents(image, m), files);
    }
}

TEST(KrfsResize, RefusalsLeaveTheDiskAlone)
{
    KR_REQUIRE_LOOP();
    TempDir dir;
    std::string image = dir.file("v.img");
    // One file lies at block 3000 of 4096: no shrink to 8 MiB.
    ASSERT_TRUE(buildVolume(image,
                            std::string("volume size=16M\n") + kFiles
                                + "file /high data=seed:1:8K data-extents=3000+2\n")
                    .ok());
    // Digest of the whole image, compared after all the refusals to show that none of them wrote
    // anything.
    const std::string before = fileDigest(image);
    {
        auto loop = LoopDevice::attach(image);
        ASSERT_TRUE(loop.ok());
        // Below the last allocated block: the library's 27.
        auto r = runFromDaemon("-r 8388608 " + loop->path());
        // 8388608 bytes are 2048 blocks of 4 KiB, but /high occupies blocks 3000 and 3001.
        EXPECT_EQ(r.status, 27);
        EXPECT_NE(r.err.find("ERROR,27,The file system could not be resized."), std::string::npos)
            << r.err;
        // Already the device's size.
        r = runFromDaemon("-g " + loop->path());
        EXPECT_EQ(r.status, 27);
        EXPECT_NE(r.err.find("ERROR,27,The file system could not be resized."), std::string::npos)
            << r.err;
        // Larger than the device; and too small.
        r = runFromDaemon("-r 33554432 " + loop->path());
        // The same number as the library's refusals above, so only the message shows that krfs
        // itself stopped the request by comparing block counts.
        EXPECT_EQ(r.status, 27);
        EXPECT_NE(r.err.find("ERROR,27,The device is smaller than the new size."),
                  std::string::npos);
        // 512 bytes are not more than one driver block, which is the smallest size krfs_resize
        // rejects.
        r = runFromDaemon("-r 512 " + loop->path());
        EXPECT_EQ(r.status, 22);
        // Mounted (as the mount table says): 16.
        std::string mounts = dir.file("mountinfo");
        std::ofstream(mounts) << "50 1 7:0 / /mnt/x rw,relatime - hfsplus " << loop->path()
                              << " rw\n";
        // Runs in process because the program started by the launcher would read the real mount
        // table, where this device is not listed.
        KrfsRun mounted = runInProcess({"-r", "8388608", loop->path()}, 0, true, mounts);
        EXPECT_EQ(mounted.status, 16);
        EXPECT_EQ(firstLine(mounted.err), "ERROR,16,The device is mounted.");
    }
    // An image file is refused as a device; not started by the daemon: 57.
    auto r = runFromDaemon("-r 8388608 " + shellQuote(image));
    // The daemon check passes here, so 22 comes from the file type. The next run has no daemon as
    // its parent and stops earlier, with 57.
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(runCommand(std::string(KR_KRFS) + " -r 8388608 " + shellQuote(image)).status, 57);
    EXPECT_EQ(fileDigest(image), before);

    // A journal with transactions still in it is refused, in either byte
    // order of its header; an empty one in either order is resized, and so
    // is one still to be set up by the first mount.
    for (const char *order : {"journal", "journal-order=little", "journal-needs-init"}) {
        for (bool transactions : {true, false}) {
            // A journal the first mount sets up has no transactions.
            if (transactions && std::string(order) == "journal-needs-init")
                continue;
            SCOPED_TRACE(std::string(order) + (transactions ? ", transactions" : ", empty"));
            // A separate image, rebuilt under the same name in each round; it hides the outer one,
            // whose digest has already been compared.
            std::string image = dir.file("journal.img");
            ASSERT_TRUE(buildVolume(image,
                                    std::string("volume size=16M ") + order + "\n" + kFiles
                                        + (transactions ? "corrupt journal-dirty\n" : ""))
                            .ok());
            const std::string digest = fileDigest(image);
            auto loop = LoopDevice::attach(image);
            ASSERT_TRUE(loop.ok());
            // The quick check does not look at the journal, so it passes with transactions too;
            // only the resize below tells the two apart.
            EXPECT_EQ(runInProcess({"-c", loop->path()}).status, 0);
            auto d = runFromDaemon("-r 12582912 " + loop->path());
            if (transactions) {
                EXPECT_EQ(d.status, 22);
                EXPECT_NE(d.err.find(std::string("The file system needs repair. (")
                                     + kr::hfs::message::JournalNotEmpty + ")"),
                          std::string::npos)
                    << d.err;
                // Detached before the digest is taken, so the image is read without a device still
                // on top of it.
                ASSERT_TRUE(loop->detach().ok());
                EXPECT_EQ(fileDigest(image), digest);
            } else {
                EXPECT_EQ(d.status, 0) << d.err;
                EXPECT_EQ(runInProcess({"-c", loop->path()}).status, 0);
            }
        }
    }
}

TEST(KrfsIdentifier, NewIdentifierAndMountedRefusal)
{
    KR_REQUIRE_LOOP();
    TempDir dir;
    std::string image = dir.file("v.img");
    ASSERT_TRUE(
        buildVolume(image, std::string("volume size=8M uuid=0123456789abcdef\n") + kFiles).ok());
    auto loop = LoopDevice::attach(image);
    ASSERT_TRUE(loop.ok());
    // The eight identifier bytes, the same ones the list prints, read through the device.
    const std::string oldId = readBytes(loop->path(), kHeader + kr::hfs::vh::finderInfo + 24, 8);
    // Mounted: 16 and nothing written, no record.
    std::string mounts = dir.file("mountinfo");
    // Only the table says that the device is mounted; the run further down uses the real table and
    // goes through.
    std::ofstream(mounts) << "50 1 7:0 / /mnt/x rw,relatime - hfsplus " << loop->path() << " rw\n";
    KrfsRun mounted = runInProcess({"-U", loop->path()}, 0, true, mounts);
    EXPECT_EQ(mounted.status, 16);
    EXPECT_TRUE(mounted.out.empty() && mounted.err.empty());
    EXPECT_EQ(readBytes(loop->path(), kHeader + kr::hfs::vh::finderInfo + 24, 8), oldId);

    KrfsRun r = runInProcess({"-U", loop->path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.empty() && r.err.empty());
    // The new value is not predictable here, so the test asks only that it differs from the old
    // one.
    EXPECT_NE(readBytes(loop->path(), kHeader + kr::hfs::vh::finderInfo + 24, 8), oldId);
    KrfsRun check = runInProcess({"-c", loop->path()});
    EXPECT_EQ(check.status, 0) << firstLine(check.err);
}

// A device 2 KiB longer than the volume's last 4 KiB block: a new
// identifier, a shrink and a grow to such a device each leave the verifier
// finding the alternate header at the device's end equal to the primary.
TEST(KrfsAlternateHeader, FollowsAnUnevenDeviceEnd)
{
    KR_REQUIRE_LOOP();
    // Half a 4 KiB block, so the end of the device does not fall on a block boundary.
    constexpr uint64_t kOdd = 2048;
    struct Case
    {
        const char *name;
        const char *recipe;
        std::string args;       // before the device
        uint64_t deviceBytes;   // the device krfs sees
        uint64_t verifiedBytes; // the image the verifier reads
    };
    // 32770K is 32 MiB plus 2 KiB, the uneven length itself. The grow case starts from an even 32
    // MiB volume and gets the uneven end from its device.
    const Case cases[] = {
        {"new-id", "volume size=32770K", "-U", (32 << 20) + kOdd, (32 << 20) + kOdd},
        {"shrink",
         "volume size=32770K",
         "-r " + std::to_string((20 << 20) + kOdd),
         (32 << 20) + kOdd,
         (20 << 20) + kOdd},
        {"grow", "volume size=32M", "-g", (40 << 20) + kOdd, (40 << 20) + kOdd},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string image = dir.file("v.img");
        auto built = buildVolume(image, std::string(c.recipe) + "\n" + kFiles);
        ASSERT_TRUE(built.ok()) << built.out << built.err;
        ManifestVolume m = readManifest(image);
        auto files = forkContents(image, m);
        // Lengthens the image in the grow case before the loop device is attached; the other two
        // already have this length.
        ASSERT_EQ(::truncate(image.c_str(), off_t(c.deviceBytes)), 0);
        {
            auto loop = LoopDevice::attach(image);
            ASSERT_TRUE(loop.ok());
            auto r = runFromDaemon(c.args + " " + loop->path());
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            KrfsRun check = runInProcess({"-c", loop->path()});
            EXPECT_EQ(firstLine(check.out), "CK,PROGRESS,The file system appears OK.")
                << firstLine(check.err);
        }
        // Only the shrink case is cut here, from 32 MiB to 20 MiB plus 2 KiB, to give the verifier
        // an image that ends where the volume now ends.
        ASSERT_EQ(::truncate(image.c_str(), off_t(c.verifiedBytes)), 0);
        const std::string primary = readBytes(image, kHeader, 512);
        // The alternate header starts 1024 bytes before the end. After the shrink that is byte
        // 20972544, past the last whole 4 KiB block, which ends at 20971520.
        EXPECT_EQ(readBytes(image, c.verifiedBytes - 1024, 512), primary);
        auto v = verifyVolume(image);
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(v.out.find("ALT_"), std::string::npos) << v.out;
        EXPECT_EQ(forkContents(image, m), files);
    }
}

// Writes and compares the marker on one device throughout, so each step depends on the value left
// by the step before.
TEST(KrfsMarker, RoundTripOnALoopDevice)
{
    KR_REQUIRE_LOOP();
    TempDir dir;
    std::string image = dir.file("v.img");
    ASSERT_TRUE(buildVolume(image, std::string("volume size=8M\n") + kFiles).ok());
    auto loop = LoopDevice::attach(image);
    ASSERT_TRUE(loop.ok());
    const std::string dev = loop->path();
    // The marker occupies the first 8 of the last 16 bytes of the 8 MiB device, from byte 8388592.
    // The bytes are read anew at each call.
    auto markerBytes = [&] { return readBytes(dev, (8 << 20) - 16, 8); };
    // Nothing has been written yet, so the comparison answers 2, the status for a different value.
    EXPECT_EQ(runInProcess({"-m", kVolumeMarkerGuardText, dev}).status, 2);
    // Written, and -c after the device is never looked at.
    KrfsRun w = runInProcess({"-M", kVolumeMarkerGuardText, dev, "-c"});
    EXPECT_EQ(w.status, 0);
    EXPECT_TRUE(w.out.empty() && w.err.empty());
    EXPECT_EQ(markerBytes(), "KRVNMRK1");
    EXPECT_EQ(runInProcess({"-m", kVolumeMarkerGuardText, dev}).status, 0);
    // A value that was not written compares as different.
    EXPECT_EQ(runInProcess({"-m", "0x4B52564E4D524B32", dev}).status, 2);
    // The volume must still verify with the marker in place.
    EXPECT_EQ(verifyVolume(image).status, 0);

    // krfs gives the value no meaning: any value is written, in any of the
    // C notations, and only the value written last compares equal.
    struct Case
    {
        const char *text;
        std::string bytes;
    };
    // The bytes are the value in big-endian order: 01000 is octal for 512, hence 02 00. The
    // literal with the zero byte needs its explicit length, or it would end before that byte.
    // 18446744073709551615 is the largest value that fits in 64 bits.
    const Case cases[] = {
        {"0x1234", std::string(6, '\0') + "\x12\x34"},
        {"0", std::string(8, '\0')},
        {"18446744073709551615", std::string(8, '\xff')},
        {"01000", std::string(6, '\0') + std::string("\x02\x00", 2)},
        {"0x0102030405060708", "\x01\x02\x03\x04\x05\x06\x07\x08"},
    };
    // Neighbouring values in the table have to differ, or the comparison with the previous one
    // would not answer 2.
    const char *previous = kVolumeMarkerGuardText;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(runInProcess({"-M", c.text, dev}).status, 0);
        EXPECT_EQ(markerBytes(), c.bytes);
        EXPECT_EQ(runInProcess({"-m", c.text, dev}).status, 0);
        EXPECT_EQ(runInProcess({"-m", previous, dev}).status, 2);
        previous = c.text;
    }
    // A value that is not a number is refused and nothing is written.
    for (const char *bad : {"", "x12", "-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(runInProcess({"-M", bad, dev}).status, 22);
        // Still the last value of the table, so the refused calls left the marker alone. -1 is in
        // the list because strtoull by itself would accept it.
        EXPECT_EQ(markerBytes(), cases[std::size(cases) - 1].bytes);
    }
    EXPECT_EQ(verifyVolume(image).status, 0);

    std::string small = dir.file("small.img");
    ASSERT_TRUE(buildVolume(small, "volume size=8M block-size=512\n").ok());
    auto smallLoop = LoopDevice::attach(small);
    ASSERT_TRUE(smallLoop.ok());
    // The resize test opens a volume with 512-byte blocks without trouble, so it is the marker
    // comparison that refuses this one, with 45 and not with the 2 of a different value.
    EXPECT_EQ(runInProcess({"-m", "1", smallLoop->path()}).status, 45);
}

TEST(KrfsSize, UnitsAndAllocatedBytes)
{
    struct Case
    {
        uint64_t bytes;
        const char *unit;
        const char *expected;
    };
    // 1572864 bytes are exactly 1.5 MiB, so the three roundings and the two decimals can be told
    // apart. An unknown second letter, as in gx, prints decimals like no letter at all.
    const Case cases[] = {
        {1572864, "m-", "2"},
        {1572864, "mr", "1"},
        {1572864, "mR", "2"},
        {1572864, "m", "1.50"},
        {1572864, "b", "1572864"},
        {1572864, "", "1572864"},
        {3ull << 30, "gx", "3.00"},
        {1 << 20, "k-", "1024"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatSize(c.bytes, c.unit), c.expected) << c.unit;

    // A folder of 1.5 MiB through the whole job.
    TempDir dir;
    std::string tree = dir.file("tree");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0755), 0);
    std::ofstream(tree + "/a", std::ios::binary) << std::string(1 << 20, 'a');
    // The sync that follows matters because the job counts allocated blocks, and a file system may
    // put off allocating them until the data is written out.
    std::ofstream(tree + "/sub/b", std::ios::binary) << std::string(512 << 10, 'b');
    ::sync();
    // 1 MiB and 512 KiB both fill whole 4 KiB blocks, so the allocated size equals the length. The
    // exact 1572864 also shows that the two folders themselves add nothing.
    const std::pair<const char *, const char *> runs[]
        = {{"m-", "2"}, {"mr", "1"}, {"m", "1.50"}, {"b", "1572864"}};
    for (const auto &[unit, expected] : runs) {
        // The operand is a folder, which this job accepts because it does not ask for a device.
        KrfsRun r = runInProcess({"-S", unit, tree});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(firstLine(r.out), expected) << unit;
    }
}
