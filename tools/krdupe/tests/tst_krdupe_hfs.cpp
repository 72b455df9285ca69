// krdupe's used-range copies of HFS Plus volumes between loop devices, run
// as the daemon runs it (a child of a program named korvaned): the target
// holds every file of the source by its content hash, passes the builder's
// verifier, keeps its own bytes in the volume's free blocks, and a volume
// inside an HFS wrapper arrives as a bare volume.

#include "platform/hfsbuild/manifest.h"
#include "tests/support/testbed.h"
#include "tools/hfs/tests/hfsfixture.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace kr::test;
using namespace kr::hfstest;

namespace {

const std::string Tool = std::string(KR_SUPPORT_DIR) + "/krdupe";
const std::string Launcher = KR_KORVANED_LAUNCHER;

std::vector<std::string> splitLines(const std::string &text)
{
    // getline drops the newline and a closing one adds no empty last entry: "a\nb\n" gives two
    // lines, empty text none.
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// The content hash the builder's manifest gives every file fork, by the
// fork's name in forkContents() ("/path/data", "/path/rsrc").
std::map<std::string, std::string> manifestHashes(const std::string &image)
{
    std::map<std::string, std::string> out;
    // A manifest line is a kind and then key=value fields, split by tabs. A field is cut at its
    // first '=', so its value may hold further ones; a field without '=' is passed over.
    for (const std::string &line : splitLines(wholeFile(image + ".manifest"))) {
        std::map<std::string, std::string> f;
        std::istringstream fields(line);
        std::string kind, field;
        std::getline(fields, kind, '\t');
        while (std::getline(fields, field, '\t')) {
            auto eq = field.find('=');
            if (eq != std::string::npos)
                f[field.substr(0, eq)] = field.substr(eq + 1);
        }
        // Both forks are entered even for an empty file: /empty gives the keys /empty/data and
        // /empty/rsrc. A missing hash field leaves an empty string, because operator[] creates the
        // entry, and the comparison with a computed hash then fails.
        if (kind == "file")
            for (const char *which : {"data", "rsrc"})
                out[f["path"] + "/" + which] = f[std::string(which) + ".sha256"];
    }
    return out;
}

// Every file fork of the volume at `device`'s start, hashed.
std::map<std::string, std::string> hashesOnDevice(const std::string &device, ManifestVolume m)
{
    // The copy puts the volume at the target's first byte even when a wrapper preceded it in the
    // source, so the source's offset must not be used. m is passed by value, and the caller's
    // manifest keeps its offset.
    m.offset = 0;
    std::map<std::string, std::string> out;
    for (const auto &[name, bytes] : forkContents(device, m))
        out[name] = kr::hfsbuild::sha256Hex(bytes.data(), bytes.size());
    return out;
}

CommandResult krdupe(const std::vector<std::string> &args)
{
    // The launcher is the program started and gets the tool's path as its first argument. Input
    // comes from /dev/null, so a prompt would meet end of file instead of waiting.
    std::string command = shellQuote(Launcher) + " " + shellQuote(Tool);
    for (const auto &a : args)
        command += " " + shellQuote(a);
    return runCommand(command + " </dev/null");
}

// Appended to a volume line, which has to end in a newline. The forks add up to 300K + 5K + 1M +
// 40 * 9K, about 1.7M, well below half of a 16M or 8M volume, the bound the range copies are held
// to.
const char *const Files = "folder /Docs\n"
                          "file /Docs/a.bin data=seed:1:300K rsrc=seed:2:5K\n"
                          "file /Docs/b.bin data=seed:3:1M pieces=4\n"
                          "file /empty data=zero:0\n"
                          "generate /Many count=40 size=9K seed=7\n";

uint64_t progressTotal(const std::vector<std::string> &out)
{
    // Searches backwards for the last progress line and takes the number behind its last comma:
    // PROGRESS,1048576,16777216,16777216 gives 16777216. VPROGRESS lines do not match, since the
    // word has to start the line.
    for (auto it = out.rbegin(); it != out.rend(); ++it)
        if (it->rfind("PROGRESS,", 0) == 0)
            return std::stoull(it->substr(it->rfind(',') + 1));
    return 0;
}

bool hasLinePrefix(const std::vector<std::string> &out, const std::string &prefix)
{
    for (const auto &l : out)
        if (l.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// The sector sizes are those of the two loop devices, blockSize is the volume's. In the cases
// below a block is at least as large as a sector of either device.
struct RangeCase
{
    unsigned sourceSector;
    unsigned targetSector;
    unsigned blockSize;
    bool wrapped;
};

class KrdupeVolumeCopy : public ::testing::TestWithParam<RangeCase>
{};

} // namespace

TEST_P(KrdupeVolumeCopy, CopiesTheUsedBlocksSoEveryFileAndTheVolumeCheckOut)
{
    KR_REQUIRE_LOOP();
    const RangeCase c = GetParam();
    TempDir dir;
    const std::string image = dir.file("source.img");
    const uint64_t volumeBytes = 16 << 20, targetBytes = 20 << 20;
    const std::string recipe
        = "volume size=16M name=Source block-size=" + std::to_string(c.blockSize) + "\n" + Files;
    auto built = buildVolume(image, recipe, c.wrapped ? "--wrapper" : "");
    ASSERT_TRUE(built.ok()) << built.describe("newfs_hfs");
    const ManifestVolume m = readManifest(image);
    // Without this check a builder that left out the wrapper would let the wrapped cases pass on a
    // bare volume.
    ASSERT_EQ(m.offset != 0, c.wrapped);
    {
        // With 0xEE everywhere, blocks the copy leaves alone can be told from written ones. The
        // inner scope closes and so flushes the stream before the loop device is attached.
        std::ofstream t(dir.file("target.img"), std::ios::binary);
        const std::string stale(1 << 20, char(0xEE));
        for (uint64_t i = 0; i < targetBytes; i += stale.size())
            t << stale;
    }
    auto source = LoopDevice::attach(image, {.sectorSize = c.sourceSector});
    KR_SKIP_IF_FAILED(source);
    auto target = LoopDevice::attach(dir.file("target.img"),
                                     {.sectorSize = c.targetSector, .directIo = true});
    KR_SKIP_IF_FAILED(target);
    // The volume header lies 1024 bytes into the volume, which in a wrapped image itself starts at
    // m.offset.
    const std::string sourceHeader = readBytes(source->path(), m.offset + 1024, 512);

    // The target is named with an r before its device name while the checks below read
    // target->path(), so both names have to lead to the same device.
    auto r = krdupe({"-v", source->path(), "/dev/r" + target->name()});
    ASSERT_EQ(r.status, 0) << r.describe("krdupe");
    const auto out = splitLines(r.out);
    EXPECT_TRUE(hasLinePrefix(out, "DEBUG,block ranges: ")) << r.out;

    // Only the used blocks were copied.
    const uint64_t volumeSize = uint64_t(m.totalBlocks) * m.blockSize;
    const uint64_t copied = progressTotal(out);
    // progressTotal() gives 0 when there is no progress line, which would pass the upper bound
    // alone.
    EXPECT_GT(copied, 0u);
    EXPECT_LT(copied, volumeSize / 2);

    // Every file of the source, by the builder's hashes.
    const auto expected = manifestHashes(image);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(hashesOnDevice(target->path(), m), expected);
    // The target is larger than the volume, so the verifier is told the volume's size.
    auto verified = verifyVolume(target->path(), "--size " + std::to_string(volumeSize));
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    // A bare volume at the target's start, its header stamped as written by
    // us once more; free blocks keep the target's old bytes.
    const std::string header = readBytes(target->path(), 1024, 512);
    ASSERT_EQ(header.size(), 512u);
    EXPECT_EQ(header.substr(0, 2), std::string("H+"));
    EXPECT_EQ(be32(header, 8), 0x4B72766Eu); // "Krvn"
    // Bytes 68 to 71 hold the header's big-endian write count; the stamp adds one to the source's
    // value.
    EXPECT_EQ(be32(header, 68), be32(sourceHeader, 68) + 1);
    // Four blocks and 4096 bytes before the volume's end, clear of the alternate header in its
    // last 1024 bytes. For a bare volume with 4096-byte blocks that is 16777216 - 16384 - 4096 =
    // 16756736.
    EXPECT_EQ(readBytes(target->path(), volumeSize - 4 * m.blockSize - 4096, 1), "\xEE");
    // Behind the volume the target keeps its bytes (the volume's own
    // alternate header ends it).
    EXPECT_EQ(readBytes(target->path(), volumeBytes + 4096, 1), "\xEE");
}

INSTANTIATE_TEST_SUITE_P(SectorSizes,
                         KrdupeVolumeCopy,
                         ::testing::Values(RangeCase{512, 4096, 4096, false},
                                           RangeCase{4096, 512, 4096, false},
                                           RangeCase{512, 512, 512, false},
                                           RangeCase{512, 4096, 8192, true},
                                           RangeCase{512, 512, 4096, true}),
                         [](const auto &info) {
                             // gtest needs unique names of letters, digits and underscores; the
                             // fourth case becomes 512to4096Blocks8192Wrapped.
                             const RangeCase &c = info.param;
                             return std::to_string(c.sourceSector) + "to"
                                    + std::to_string(c.targetSector) + "Blocks"
                                    + std::to_string(c.blockSize) + (c.wrapped ? "Wrapped" : "");
                         });

// Eight 512-byte blocks share one 4096-byte target sector, so a range of blocks could start or end
// inside a sector. The tool then copies all 8388608 bytes, free blocks included.
TEST(KrdupeVolumeCopy, AVolumeWithBlocksSmallerThanTheTargetsIsCopiedWhole)
{
    KR_REQUIRE_LOOP();
    TempDir dir;
    const std::string image = dir.file("source.img");
    auto built
        = buildVolume(image, std::string("volume size=8M name=Small block-size=512\n") + Files);
    ASSERT_TRUE(built.ok()) << built.describe("newfs_hfs");
    ASSERT_TRUE(makeSparseImage(dir.file("target.img"), 8 << 20).ok());
    auto source = LoopDevice::attach(image, {.sectorSize = 512});
    KR_SKIP_IF_FAILED(source);
    auto target = LoopDevice::attach(dir.file("target.img"), {.sectorSize = 4096});
    KR_SKIP_IF_FAILED(target);

    auto r = krdupe({source->path(), target->path()});
    ASSERT_EQ(r.status, 0) << r.describe("krdupe");
    const auto out = splitLines(r.out);
    EXPECT_FALSE(hasLinePrefix(out, "DEBUG,block ranges: "));
    EXPECT_EQ(progressTotal(out), 8u << 20);
    EXPECT_EQ(hashesOnDevice(target->path(), readManifest(image)), manifestHashes(image));
    EXPECT_EQ(verifyVolume(target->path()).status, 0);
}

TEST(KrdupeVolumeCopy, AVolumeThatNeedsRepairIsCopiedWholeWithAWarning)
{
    KR_REQUIRE_ROOT();
    TempDir dir;
    const std::string image = dir.file("source.img"), target = dir.file("target.img");
    auto built = buildVolume(
        image, std::string("volume size=8M name=Dirty\ncorrupt free-count 3\n") + Files);
    ASSERT_TRUE(built.ok()) << built.describe("newfs_hfs");

    auto r = krdupe({"-I", image, target});
    ASSERT_EQ(r.status, 0) << r.describe("krdupe");
    // The whole error output is compared, so the warning has to be the single line there, and the
    // exit status is still 0.
    EXPECT_EQ(
        splitLines(r.err),
        std::vector<std::string>{
            "WARN,22,The file system on the source device needs "
            "repair. (The file system free count does not equal the allocation file free count.)"});
    EXPECT_FALSE(hasLinePrefix(splitLines(r.out), "DEBUG,block ranges: "));
    EXPECT_EQ(progressTotal(splitLines(r.out)), 8u << 20);
    // Equal digests mean that the wrong free count is carried over and the header is not stamped,
    // unlike after a copy by ranges.
    EXPECT_EQ(fileDigest(target), fileDigest(image));
}

TEST(KrdupeVolumeCopy, AnImageVolumeIsCopiedByRangesIntoAnImage)
{
    KR_REQUIRE_ROOT();
    TempDir dir;
    const std::string image = dir.file("source.img"), target = dir.file("target.img");
    auto built = buildVolume(image, std::string("volume size=8M name=Img\n") + Files);
    ASSERT_TRUE(built.ok()) << built.describe("newfs_hfs");

    auto r = krdupe({"-v", "-I", image, target});
    ASSERT_EQ(r.status, 0) << r.describe("krdupe");
    EXPECT_TRUE(hasLinePrefix(splitLines(r.out), "DEBUG,block ranges: "));
    EXPECT_LT(progressTotal(splitLines(r.out)), 4u << 20);
    // Less than 4M is copied, yet the new file has to reach the volume's full 8M, as the alternate
    // header sits at its end.
    EXPECT_EQ(std::filesystem::file_size(target), 8u << 20);
    EXPECT_EQ(hashesOnDevice(target, readManifest(image)), manifestHashes(image));
    auto verified = verifyVolume(target);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}
