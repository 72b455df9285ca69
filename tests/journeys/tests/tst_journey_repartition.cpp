// Initialize a disk with a GUID partition table, fill its volume, shrink it
// and add a second volume in the space it gave up, then repair the first
// volume after a crash left a wrong count in its header.

#include "platform/uniquefd.h"
#include "tests/journeys/journey.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kr::test::journey {
namespace repartitionjourney {

using ::testing::HasSubstr;

// The user's own files: photos in pieces and a note.
std::string filesRecipe(const std::string &name)
{
    std::string recipe = "volume name=\"" + name + "\" block-size=4096 journal\nfolder /Photos\n";
    for (int i = 0; i < 8; ++i)
        recipe += "file /Photos/p" + std::to_string(i) + ".jpg data=seed:" + std::to_string(i + 7)
                  + ":200000 pieces=4\n";
    recipe += "file /notes.txt data=text:\"the long way round\"\n";
    return recipe;
}

// The volume header's file count as a crash leaves it: the catalog was
// written, the header's count (offset 32 of the header at 1024) was not.
// The old count, or none when the device could not be read or written.
std::optional<uint32_t> misstateFileCount(const std::string &device, uint32_t added)
{
    UniqueFd fd(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    unsigned char bytes[4];
    if (!fd || ::pread(fd.get(), bytes, 4, 1024 + 32) != 4)
        return std::nullopt;
    const uint32_t count
        = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    const uint32_t wrong = count + added;
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(wrong >> (24 - 8 * i));
    if (::pwrite(fd.get(), bytes, 4, 1024 + 32) != 4 || ::fsync(fd.get()) != 0)
        return std::nullopt;
    return count;
}

TEST_F(JourneyTest, InitializeRepartitionAndRepairADisk)
{
    // Large enough for the EFI system partition a GUID table gets and for a
    // second volume after the first has been shrunk.
    constexpr uint64_t kSize = 640ull << 20;
    Disk &disk = makeDisk(kSize);
    Disk &other = makeDisk(32ull << 20, "-n 1:0:0 -t 1:AF00");
    ASSERT_FALSE(HasFailure());
    buildVolume(other.part(1), filesRecipe("Other"));
    const std::string otherDigest = digest(other.path());
    Program *p = startProgram();
    ASSERT_TRUE(p);

    // Initialize: a GUID partition table (what the tool offers first) and
    // one volume.
    p->must("tool Initialize");
    p->must("select " + disk.name());
    p->must("wait-text Partition Scheme:|30");
    p->must("click GUID Partition Table");
    p->must("type Korvane|Journey");
    p->must("click Start");
    p->must("click Initialize");
    EXPECT_THAT(p->must("wait-end 120"), HasSubstr("Initialize Completed Successfully"));
    EXPECT_EQ(sgdiskProblems(disk.path()), "");
    EXPECT_EQ(probe(disk.path())["PTTYPE"], "gpt");
    auto table = partitionTable(disk.path());
    ASSERT_EQ(table.size(), 2u) << "an EFI system partition and the volume";
    EXPECT_EQ(probe(disk.part(1))["PART_ENTRY_TYPE"], "c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
    auto volume = probe(disk.part(2));
    EXPECT_EQ(volume["TYPE"], "hfsplus");
    EXPECT_EQ(volume["LABEL"], "Journey");
    EXPECT_EQ(volume["PART_ENTRY_TYPE"], "48465300-0000-11aa-aa11-00306543ecac");
    const VolumeContent fresh = readVolume(disk.part(2));
    EXPECT_TRUE(fresh.consistent) << fresh.findings;
    EXPECT_EQ(digest(other.path()), otherDigest) << "Initialize wrote to another disk";

    // The user fills it (the builder stands in for the Finder).
    buildVolume(disk.part(2), filesRecipe("Journey"));
    const VolumeContent filled = readVolume(disk.part(2));
    ASSERT_TRUE(filled.consistent) << filled.findings;
    ASSERT_TRUE(filled.files.count("/notes.txt"));
    const uint64_t oldStart = table[2].first;

    // Repartition: shrink the volume to 0.2 GB, then take the tool's offer
    // of a new volume in the space it gave up.
    p->must("home");
    p->must("tool Repartition");
    p->must("select " + disk.name());
    p->must("wait-item tvName|Journey|60");
    p->must("choose tvName|Journey");
    p->must("click Resize");
    p->must("wait-text New size:|30");
    p->must("type resizeText|0.2");
    p->must("click Start");
    p->must("wait-button Resize Volume|30");
    p->must("click Resize Volume");
    EXPECT_THAT(p->must("wait-end 180"), HasSubstr("Resize Volume succeeded"));
    table = partitionTable(disk.path());
    EXPECT_EQ(table[2].first, oldStart) << "the volume moved";
    EXPECT_LE(table[2].second * 512, 200'000'000u);
    EXPECT_GE(table[2].second * 512, 190'000'000u);
    EXPECT_EQ(sgdiskProblems(disk.path()), "");
    VolumeContent shrunk = readVolume(disk.part(2));
    EXPECT_TRUE(shrunk.consistent) << shrunk.findings;
    EXPECT_EQ(shrunk.files, filled.files);
    EXPECT_LE(shrunk.blocks * shrunk.blockSize, table[2].second * 512);

    p->must("wait-button Add Volume|60");
    p->must("click Add Volume");
    p->must("wait-text Format:|30");
    p->must("type nameText|Spare");
    p->must("click Start");
    EXPECT_THAT(p->must("wait-end 180"), HasSubstr("Add Volume Completed Successfully"));
    EXPECT_EQ(sgdiskProblems(disk.path()), "");
    table = partitionTable(disk.path());
    ASSERT_EQ(table.size(), 3u);
    EXPECT_GE(table[3].first, table[2].first + table[2].second) << "the new volume overlaps";
    auto spare = probe(disk.part(3));
    EXPECT_EQ(spare["TYPE"], "hfsplus");
    EXPECT_EQ(spare["LABEL"], "Spare");
    const VolumeContent spareContent = readVolume(disk.part(3));
    EXPECT_TRUE(spareContent.consistent) << spareContent.findings;
    for (const auto &[path, sum] : spareContent.files)
        EXPECT_EQ(path.rfind("/.journal", 0), 0u) << path << " on a new volume";
    EXPECT_EQ(probe(disk.part(2))["LABEL"], "Journey");
    shrunk = readVolume(disk.part(2));
    EXPECT_TRUE(shrunk.consistent) << shrunk.findings;
    EXPECT_EQ(shrunk.files, filled.files);
    EXPECT_EQ(digest(other.path()), otherDigest) << "Repartition wrote to another disk";

    // A crash leaves the first volume's header counting files it does not
    // hold.
    const std::string spareDigest = digest(disk.part(3));
    ASSERT_TRUE(misstateFileCount(disk.part(2), 5));
    const VolumeContent damaged = readVolume(disk.part(2));
    ASSERT_FALSE(damaged.consistent) << "the wrong count went unseen";

    // Repair mends it; the files stay as they were.
    p->must("home");
    p->must("tool Repair");
    p->must("select " + disk.partName(2));
    p->must("choose Verify|Repair");
    p->must("click Start");
    const std::string repaired = p->must("wait-end 180");
    EXPECT_THAT(repaired, HasSubstr("Repair Completed Successfully"));
    p->must("wait-text was repaired successfully|10");
    const VolumeContent mended = readVolume(disk.part(2));
    EXPECT_TRUE(mended.consistent) << mended.findings;
    EXPECT_EQ(mended.files, filled.files);
    EXPECT_EQ(probe(disk.part(2))["LABEL"], "Journey");
    EXPECT_EQ(sgdiskProblems(disk.path()), "");
    EXPECT_EQ(partitionTable(disk.path()), table);
    EXPECT_EQ(digest(disk.part(3)), spareDigest) << "Repair wrote to the other volume";
    EXPECT_EQ(digest(other.path()), otherDigest) << "Repair wrote to another disk";

    EXPECT_EQ(p->must("beeps"), "0");
    EXPECT_TRUE(agentRunning()) << "KRAgent " << m_agentEnd;
}

} // namespace repartitionjourney
} // namespace kr::test::journey
