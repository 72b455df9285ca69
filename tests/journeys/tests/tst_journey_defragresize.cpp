// A journey through the volume tools: scan a disk, defragment its volume,
// then shrink and grow the volume in the repartition tool, each step
// checked from outside.

#include "tests/journeys/journey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

namespace kr::test::journey {
namespace defragresize {

using ::testing::HasSubstr;

constexpr uint64_t kMiB = 1ull << 20;
// The volume's partition: 128 MiB from sector 2048, 32 MiB free after it.
constexpr uint64_t kDiskSize = 160 * kMiB;
constexpr uint64_t kVolumeSectors = 128 * kMiB / 512;

// Photos in pieces, and a film that was copied last and lies near the
// volume's end, where a shrink cannot leave it.
std::string piecesRecipe(const std::string &name, bool film)
{
    std::string recipe = "volume name=\"" + name + "\" block-size=4096 journal\nfolder /Photos\n";
    for (int i = 0; i < 12; ++i)
        recipe += "file /Photos/p" + std::to_string(i) + ".jpg data=seed:" + std::to_string(i + 1)
                  + ":150000 pieces=4\n";
    if (film)
        recipe += "folder /Films\nfile /Films/late.mov data=seed:99:1048576 "
                  "data-extents=28000+256\n";
    recipe += "file /notes.txt data=text:\"the way back\"\n";
    return recipe;
}

// The volume as the user left it: consistent, the same files with the same
// contents, its type and name; the disk's map sound.
void expectVolume(const Disk &disk,
                  const VolumeContent &original,
                  const std::string &step,
                  VolumeContent *out = nullptr)
{
    SCOPED_TRACE(step);
    const VolumeContent now = readVolume(disk.part(1));
    EXPECT_TRUE(now.consistent) << now.findings;
    EXPECT_EQ(now.files, original.files);
    auto volume = probe(disk.part(1));
    EXPECT_EQ(volume["TYPE"], "hfsplus");
    EXPECT_EQ(volume["LABEL"], "Travel");
    EXPECT_EQ(sgdiskProblems(disk.path()), "");
    if (out)
        *out = now;
}

// Asks the repartition tool for a new size of the chosen volume (in GB, as
// typed) and confirms it.
void askResize(Program *p, const std::string &gigabytes)
{
    p->must("press Resize");
    p->must("type resizeText|" + gigabytes);
    p->must("press Start");
    p->must("wait-button Resize Volume|30");
    p->must("press Resize Volume");
}

// The size of the volume's partition, in sectors.
uint64_t volumeSectors(const Disk &disk)
{
    const auto table = partitionTable(disk.path());
    auto it = table.find(1);
    return it == table.end() ? 0 : it->second.second;
}

} // namespace defragresize

using namespace defragresize;

// Scan a disk, defragment its volume, then shrink the volume (which asks to
// defragment first, as a file lies beyond the new end) and grow it again;
// every button clicked once, through the X server, as a user clicks.
TEST_F(JourneyTest, ScanDefragmentThenResizeAVolume)
{
    Disk &disk = makeDisk(kDiskSize, "-n 1:2048:+128M -t 1:AF00");
    Disk &other = makeDisk(32 * kMiB, "-n 1:0:0 -t 1:AF00");
    ASSERT_FALSE(HasFailure());
    buildVolume(disk.part(1), piecesRecipe("Travel", true));
    buildVolume(other.part(1), piecesRecipe("Other", false));
    const VolumeContent original = readVolume(disk.part(1));
    ASSERT_TRUE(original.consistent) << original.findings;
    ASSERT_GT(original.extents, original.files.size()) << "no file lies in pieces";
    ASSERT_EQ(volumeSectors(disk), kVolumeSectors);
    const std::string otherDigest = digest(other.path());
    const std::string diskDigest = digest(disk.path());
    Program *p = startProgram();
    ASSERT_TRUE(p);

    // Scan: the surface scan tests drive hardware; a disk on a loop device
    // is refused with its reason, and nothing is written.
    p->must("tool Scan");
    EXPECT_THAT(p->ask("select " + disk.name()), HasSubstr("another virtual device"));
    EXPECT_EQ(digest(disk.path()), diskDigest);

    // Defragment the volume: one click on Start, one on the sheet. The
    // volume was never mounted (no HFS Plus driver here): nothing to mount
    // again after.
    p->must("home");
    p->must("tool Defrag");
    p->must("select " + disk.partName(1));
    // Start is clicked as soon as it is offered, the map perhaps still
    // loading.
    p->must("wait-button Start|60");
    p->must("press Start");
    p->must("wait-button Check Disk and Defrag|30");
    p->must("press Check Disk and Defrag");
    EXPECT_THAT(p->must("wait-end 120"), HasSubstr("Defragment Completed Successfully"));
    VolumeContent defragmented;
    expectVolume(disk, original, "defragmented", &defragmented);
    EXPECT_EQ(defragmented.extents, defragmented.files.size()) << "a file is still in pieces";
    EXPECT_EQ(volumeSectors(disk), kVolumeSectors);
    EXPECT_EQ(digest(other.path()), otherDigest) << "Defragment wrote to another disk";

    // Shrink it to 80 MB: the film lies beyond the new end, so the volume
    // is defragmented first, inside the repartition tool, in the same run
    // of the program as the Defragment tool's.
    p->must("home");
    // Out of the tool, the user copies a film onto it, which lands near
    // the volume's end (the builder stands in for the Finder).
    buildVolume(disk.part(1), piecesRecipe("Travel", true));
    const VolumeContent refilled = readVolume(disk.part(1));
    ASSERT_TRUE(refilled.consistent) << refilled.findings;
    p->must("tool Repartition");
    p->must("select " + disk.name());
    p->must("wait-button Resize|60");
    p->must("choose tvName|Travel");
    askResize(p, "0.08");
    p->must("wait-gone Resize Volume|10");
    p->must("wait-button Defrag|60");
    p->must("press Defrag");
    p->must("wait-gone Defragment Needed|10");
    // The freed space may take a new volume; the user declines.
    p->must("wait-button Add Volume|300");
    p->must("press Cancel");
    EXPECT_THAT(p->must("wait-idle 60"), HasSubstr("Resize Volume succeeded"));
    const uint64_t shrunk = volumeSectors(disk);
    EXPECT_LT(shrunk, kVolumeSectors);
    EXPECT_NEAR(double(shrunk) * 512, 80e6, 1e6);
    VolumeContent small;
    expectVolume(disk, refilled, "shrunk", &small);
    EXPECT_LE(small.blocks * small.blockSize, shrunk * 512);
    EXPECT_EQ(digest(other.path()), otherDigest) << "Resize wrote to another disk";

    // Grow it to 120 MB, into the space freed. Resize is offered once the
    // model has read the changed volume's file system again, which on a
    // loaded machine can take a while.
    p->mustAbout(disk.partName(1), "wait-button Resize|180");
    askResize(p, "0.12");
    p->must("wait-gone Resize Volume|10");
    EXPECT_THAT(p->must("wait-end 300"), HasSubstr("Resize Volume succeeded"));
    const uint64_t grown = volumeSectors(disk);
    EXPECT_NEAR(double(grown) * 512, 120e6, 1e6);
    VolumeContent large;
    expectVolume(disk, refilled, "grown", &large);
    EXPECT_GT(large.blocks * large.blockSize, 110e6);
    EXPECT_LE(large.blocks * large.blockSize, grown * 512);
    EXPECT_EQ(digest(other.path()), otherDigest) << "Resize wrote to another disk";

    EXPECT_EQ(p->must("beeps"), "0");
    EXPECT_TRUE(agentRunning()) << "KRAgent " << m_agentEnd;
}

// Shrink a volume and log out while the program asks whether to add a
// volume in the space freed: the program ends cleanly, the volume shrunk
// and sound.
TEST_F(JourneyTest, LogOutWhileAShrinkAsksForANewVolume)
{
    Disk &disk = makeDisk(kDiskSize, "-n 1:2048:+128M -t 1:AF00");
    ASSERT_FALSE(HasFailure());
    buildVolume(disk.part(1), piecesRecipe("Travel", false));
    const VolumeContent original = readVolume(disk.part(1));
    ASSERT_TRUE(original.consistent) << original.findings;
    Program *p = startProgram();
    ASSERT_TRUE(p);

    p->must("tool Repartition");
    p->must("select " + disk.name());
    p->must("wait-button Resize|60");
    p->must("choose tvName|Travel");
    askResize(p, "0.08");
    p->must("wait-button Add Volume|300");
    // The session ends: SIGTERM, as a logout sends it.
    ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
    EXPECT_EQ(p->waitForEnd(60s), 0) << "the program did not end cleanly\n" << p->transcript();
    EXPECT_NEAR(double(volumeSectors(disk)) * 512, 80e6, 1e6);
    expectVolume(disk, original, "shrunk");
    EXPECT_TRUE(agentRunning()) << "KRAgent " << m_agentEnd;
}

} // namespace kr::test::journey
