// Journeys through the whole program, each what a user does in one sitting.

#include "platform/paths.h"
#include "tests/journeys/journey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kr::test::journey {
namespace {

using ::testing::HasSubstr;

// A volume of a few files, some of them in pieces, for the disks the user
// brings along.
std::string travelRecipe(const std::string &name)
{
    std::string recipe = "volume name=\"" + name + "\" block-size=4096 journal\nfolder /Photos\n";
    for (int i = 0; i < 12; ++i)
        recipe += "file /Photos/p" + std::to_string(i) + ".jpg data=seed:" + std::to_string(i + 1)
                  + ":150000 pieces=3\n";
    recipe += "file /notes.txt data=text:\"the way back\"\n";
    return recipe;
}

// The program mounts the volume a tool has just let go of (at `device`,
// when given); a system without an HFS Plus driver refuses, which the
// program keeps to its log.
void settleMount(Program *p, const std::string &device = {})
{
    const std::string mounts = p->must("wait-mounts 60");
    if (mounts.rfind("refused", 0) == 0) {
        // A mount the program made on its own goes to its log, not to an
        // alert.
        EXPECT_THAT(mounts, HasSubstr("no alert"));
        if (mounts.find("no alert") == std::string::npos)
            p->must("click OK");
    } else if (!device.empty()) {
        EXPECT_TRUE(runCommand("findmnt -n " + device).ok()) << mounts;
    }
}

// Initialize a disk and fill it, duplicate it onto another, check the copy,
// then shred the original; every step checked from outside.
TEST_F(JourneyTest, InitializeDuplicateAndShredADisk)
{
    constexpr uint64_t kSize = 32ull << 20;
    Disk &travel = makeDisk(kSize);
    Disk &spare = makeDisk(kSize);
    ASSERT_FALSE(HasFailure());
    Program *p = startProgram();
    ASSERT_TRUE(p);

    // Initialize the first disk with an Apple partition map and one volume.
    p->must("tool Initialize");
    p->must("select " + travel.name());
    p->must("click Apple Partition Map");
    p->must("type Korvane|Travel");
    p->must("click Start");
    p->must("click Initialize");
    EXPECT_THAT(p->must("wait-end 120"), HasSubstr("Initialize Completed Successfully"));
    EXPECT_EQ(probe(travel.path())["PTTYPE"], "mac");
    auto volume = probe(travel.part(2));
    EXPECT_EQ(volume["TYPE"], "hfsplus");
    EXPECT_EQ(volume["LABEL"], "Travel");
    const VolumeContent fresh = readVolume(travel.part(2));
    EXPECT_TRUE(fresh.consistent) << fresh.findings;
    for (const auto &[path, sum] : fresh.files)
        EXPECT_EQ(path.rfind("/.journal", 0), 0u) << path << " on a new volume";
    EXPECT_TRUE(allZero(spare.path())) << "Initialize wrote to another disk";

    // The user fills it (the builder stands in for the Finder).
    buildVolume(travel.part(2), travelRecipe("Travel"));
    const VolumeContent original = readVolume(travel.part(2));
    ASSERT_TRUE(original.consistent) << original.findings;
    ASSERT_TRUE(original.files.count("/notes.txt"));
    const std::string travelDigest = digest(travel.path());

    // Duplicate it onto the other disk.
    p->must("home");
    p->must("tool Duplicate");
    p->must("select " + travel.name());
    p->must("click-row " + paths::baseName(spare.image));
    p->must("click Start");
    p->must("click Duplicate");
    EXPECT_THAT(p->must("wait-end 180"), HasSubstr("Duplication Completed Successfully"));
    EXPECT_EQ(digest(travel.path()), travelDigest) << "Duplicate wrote to its source";
    // The partition map byte for byte; the volume file for file.
    EXPECT_TRUE(runCommand("cmp -n 32768 " + travel.path() + " " + spare.path()).ok());
    auto copy = probe(spare.part(2));
    EXPECT_EQ(copy["TYPE"], "hfsplus");
    EXPECT_EQ(copy["LABEL"], "Travel");
    const VolumeContent copied = readVolume(spare.part(2));
    EXPECT_TRUE(copied.consistent) << copied.findings;
    EXPECT_EQ(copied.files, original.files);
    const std::string copyDigest = digest(spare.path());
    settleMount(p, spare.part(2));

    // Shred the original: overwritten with zeros and given a new empty
    // volume; the copy untouched.
    p->must("home");
    p->must("tool Shred");
    p->must("select " + travel.name());
    p->must("choose 3 Pass (Random)|1 Pass (Zeros)");
    p->must("click Start");
    p->must("wait-button Shred|30");
    p->must("click Shred");
    EXPECT_THAT(p->must("wait-end 180"), HasSubstr("Shred Completed Successfully"));
    settleMount(p, travel.part(2));
    EXPECT_EQ(digest(spare.path()), copyDigest) << "Shred wrote to another disk";
    const VolumeContent after = readVolume(travel.part(2));
    EXPECT_TRUE(after.consistent) << after.findings;
    for (const auto &[path, sum] : after.files)
        EXPECT_EQ(path.rfind("/.journal", 0), 0u) << path << " left after shredding";
    // None of the files' data is left anywhere on the disk.
    EXPECT_FALSE(runCommand("grep -c 'the way back' " + travel.path()).ok());

    EXPECT_TRUE(agentRunning()) << "KRAgent " << m_agentEnd;
}

// Stop a shred and leave its question unanswered while the shred runs to
// its end; then go on to another tool on the same disk.
TEST_F(JourneyTest, StopAShredThatEndsWhileTheQuestionIsUp)
{
    constexpr uint64_t kSize = 32ull << 20;
    Disk &disk = makeDisk(kSize, "-n 1:0:0 -t 1:AF00");
    Disk &other = makeDisk(kSize, "-n 1:0:0 -t 1:AF00");
    ASSERT_FALSE(HasFailure());
    buildVolume(disk.part(1), travelRecipe("Old"));
    buildVolume(other.part(1), travelRecipe("Other"));
    const std::string otherDigest = digest(other.path());
    Program *p = startProgram();
    ASSERT_TRUE(p);

    p->must("tool Shred");
    p->must("select " + disk.name());
    // Passes enough that the question comes up while the shred runs.
    p->must("choose 3 Pass (Random)|35 Pass (Gutmann)");
    p->must("click Start");
    p->must("wait-button Shred|30");
    p->must("click Shred");
    p->must("wait-button Cancel|30");
    p->must("click Cancel");
    p->must("wait-button Continue Shred|30");
    // The shred ends before the user answers: its question goes with it.
    EXPECT_THAT(p->must("wait-idle 180"), HasSubstr("Shred"));
    p->must("wait-gone Cancel Shred?|30");
    settleMount(p);
    EXPECT_FALSE(runCommand("grep -c 'the way back' " + disk.path()).ok());
    EXPECT_EQ(digest(other.path()), otherDigest) << "Shred wrote to another disk";

    // Off to another tool on the same disk: its claim is free again.
    p->must("home");
    p->must("tool Initialize");
    p->must("select " + disk.name());
    p->must("click Apple Partition Map");
    p->must("type Korvane|New");
    p->must("click Start");
    p->must("click Initialize");
    EXPECT_THAT(p->must("wait-end 120"), HasSubstr("Initialize Completed Successfully"));
    EXPECT_EQ(probe(disk.path())["PTTYPE"], "mac");
    EXPECT_EQ(probe(disk.part(2))["LABEL"], "New");
    const VolumeContent fresh = readVolume(disk.part(2));
    EXPECT_TRUE(fresh.consistent) << fresh.findings;

    EXPECT_EQ(p->must("beeps"), "0");
    EXPECT_EQ(digest(other.path()), otherDigest);
    EXPECT_TRUE(readVolume(disk.part(2)).consistent);
    EXPECT_TRUE(agentRunning()) << "KRAgent " << m_agentEnd;
}

// Quit the program while a shred runs and confirm stopping it; start the
// program again and initialize the disk.
TEST_F(JourneyTest, QuitWhileAShredRunsThenComeBack)
{
    constexpr uint64_t kSize = 32ull << 20;
    Disk &disk = makeDisk(kSize, "-n 1:0:0 -t 1:AF00");
    Disk &other = makeDisk(kSize, "-n 1:0:0 -t 1:AF00");
    ASSERT_FALSE(HasFailure());
    buildVolume(other.part(1), travelRecipe("Other"));
    const std::string otherDigest = digest(other.path());
    Program *p = startProgram();
    ASSERT_TRUE(p);

    p->must("tool Shred");
    p->must("select " + disk.name());
    // Passes enough that the shred still runs when the user quits.
    p->must("choose 3 Pass (Random)|35 Pass (Gutmann)");
    p->must("click Start");
    p->must("wait-button Shred|30");
    p->must("click Shred");
    p->must("wait-button Cancel|30");
    // Closing the window asks first; the user stops the shred.
    p->must("quit");
    p->must("wait-button Continue Shred|30");
    p->must("click Cancel");
    EXPECT_EQ(p->waitForEnd(60s), 0) << "the program did not end cleanly\n" << p->transcript();
    // Whether the bytes changed in the disk's own image or its loop device
    // now shows something else tells a write from a device taken away.
    EXPECT_EQ(digest(other.path()), otherDigest)
        << "Shred wrote to another disk; its image "
        << (digest(other.image) == otherDigest ? "is unchanged" : "changed too") << "; "
        << runCommand("losetup -l " + other.path()).out << "\n"
        << p->transcript();

    // Back again: the disk is free for the next tool.
    m_program.reset();
    p = startProgram();
    ASSERT_TRUE(p);
    p->must("tool Initialize");
    p->must("select " + disk.name());
    p->must("click Apple Partition Map");
    p->must("type Korvane|Again");
    p->must("click Start");
    p->must("click Initialize");
    EXPECT_THAT(p->must("wait-end 120"), HasSubstr("Initialize Completed Successfully"));
    EXPECT_EQ(probe(disk.path())["PTTYPE"], "mac");
    EXPECT_EQ(probe(disk.part(2))["LABEL"], "Again");
    const VolumeContent fresh = readVolume(disk.part(2));
    EXPECT_TRUE(fresh.consistent) << fresh.findings;
    EXPECT_EQ(digest(other.path()), otherDigest);
    EXPECT_TRUE(agentRunning()) << "KRAgent " << m_agentEnd;
}

} // namespace
} // namespace kr::test::journey
