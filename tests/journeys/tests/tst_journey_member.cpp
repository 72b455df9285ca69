// A journey with the front end as an ordinary user of the daemon's group
// and the daemon as root, as users run the program: the user works on a
// disk of their own and is refused root's, which stays byte for byte as it
// was.

#include "tests/journeys/journey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::test::journey {
namespace member {

using ::testing::HasSubstr;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

// The program mounts the volume a tool has just let go of; a system
// without an HFS Plus driver refuses, which the program keeps to its log.
void settleMemberMount(Program *p)
{
    const std::string mounts = p->must("wait-mounts 60");
    if (mounts.rfind("refused", 0) == 0) {
        // A mount the program made on its own goes to its log, not to an
        // alert.
        EXPECT_THAT(mounts, HasSubstr("no alert"));
        if (mounts.find("no alert") == std::string::npos)
            p->must("click OK");
    }
}

// The user's disk is theirs as a desktop makes a plugged-in disk the
// user's: here its image is the user's own file (and only theirs). Root's
// disk is an image only root may read.
TEST_F(JourneyTest, AMemberWorksOnTheirOwnDiskAndIsRefusedRoots)
{
    constexpr uint64_t kSize = 32ull << 20;
    Disk &mine = makeDisk(kSize);
    Disk &roots = makeDisk(kSize, "-n 1:0:0 -t 1:AF00");
    ASSERT_FALSE(HasFailure());
    buildVolume(roots.part(1),
                "volume name=\"System\" block-size=4096 journal\n"
                "file /secret.txt data=text:\"root's own\"\n");
    ASSERT_EQ(::chown(mine.image.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(::chmod(mine.image.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(roots.image.c_str(), 0600), 0);
    const std::string rootsDigest = digest(roots.path());
    Program *p = startProgramAsUser();
    ASSERT_TRUE(p);

    // The user initializes their disk.
    p->must("tool Initialize");
    p->must("select " + mine.name());
    p->must("click Apple Partition Map");
    p->must("type Korvane|Mine");
    p->must("click Start");
    p->must("click Initialize");
    EXPECT_THAT(p->must("wait-end 120"), HasSubstr("Initialize Completed Successfully"));
    EXPECT_EQ(probe(mine.path())["PTTYPE"], "mac");
    auto volume = probe(mine.part(2));
    EXPECT_EQ(volume["TYPE"], "hfsplus");
    EXPECT_EQ(volume["LABEL"], "Mine");
    const VolumeContent fresh = readVolume(mine.part(2));
    EXPECT_TRUE(fresh.consistent) << fresh.findings;
    EXPECT_EQ(digest(roots.path()), rootsDigest) << "Initialize wrote to root's disk";

    // Fills it, then shreds it.
    buildVolume(mine.part(2),
                "volume name=\"Mine\" block-size=4096 journal\n"
                "file /diary.txt data=text:\"dear diary\"\n");
    ASSERT_TRUE(readVolume(mine.part(2)).files.count("/diary.txt"));
    p->must("home");
    p->must("tool Shred");
    p->must("select " + mine.name());
    p->must("choose strength|1 Pass (Zeros)");
    p->must("click Start");
    p->must("wait-button Shred|30");
    p->must("click Shred");
    EXPECT_THAT(p->must("wait-end 180"), HasSubstr("Shred Completed Successfully"));
    settleMemberMount(p);
    EXPECT_EQ(probe(mine.part(2))["TYPE"], "hfsplus");
    const VolumeContent shredded = readVolume(mine.part(2));
    EXPECT_TRUE(shredded.consistent) << shredded.findings;
    EXPECT_FALSE(shredded.files.count("/diary.txt"));
    EXPECT_FALSE(runCommand("grep -c 'dear diary' " + mine.path()).ok());
    EXPECT_EQ(digest(roots.path()), rootsDigest) << "Shred wrote to root's disk";

    // The same on root's disk: refused, with a reason the user can read.
    p->must("home");
    p->must("tool Shred");
    p->must("select " + roots.name());
    p->must("choose strength|1 Pass (Zeros)");
    p->must("click Start");
    p->must("wait-button Shred|30");
    p->must("click Shred");
    const std::string shredEnd = p->must("wait-end 60");
    EXPECT_THAT(shredEnd, HasSubstr("Shred Failed"));
    EXPECT_THAT(shredEnd, HasSubstr("You do not have permission to change this disk"));
    EXPECT_EQ(digest(roots.path()), rootsDigest) << "Shred wrote to root's disk";

    p->must("home");
    p->must("tool Initialize");
    p->must("select " + roots.name());
    p->must("click Start");
    p->must("wait-button Initialize|30");
    p->must("click Initialize");
    // The daemon refuses to start it, and the end says why.
    const std::string initEnd = p->must("wait-end 60");
    EXPECT_THAT(initEnd, HasSubstr("Initialize Failed"));
    EXPECT_THAT(initEnd, HasSubstr("You do not have permission to use this disk."));
    EXPECT_EQ(digest(roots.path()), rootsDigest) << "Initialize wrote to root's disk";
    EXPECT_EQ(sgdiskProblems(roots.path()), "");
    EXPECT_EQ(probe(roots.part(1))["LABEL"], "System");
    const VolumeContent theirs = readVolume(roots.part(1));
    EXPECT_TRUE(theirs.consistent) << theirs.findings;
    EXPECT_TRUE(theirs.files.count("/secret.txt"));

    // The user's disk is still theirs to use.
    EXPECT_TRUE(readVolume(mine.part(2)).consistent);
    EXPECT_TRUE(agentRunning()) << "KRAgent " << m_agentEnd;
}

// The user's crash report carries the daemon's log of its previous run
// ("Korvane0.log"), which the program reads with the user's own rights: the
// log is for root and the daemon's group.
TEST_F(JourneyTest, AMembersCrashReportCarriesTheDaemonsPreviousLog)
{
    // The daemon's run of an earlier session, ended as the system ends it.
    const pid_t earlier = startDaemonOnItsSocket();
    ASSERT_GT(earlier, 0);
    ASSERT_TRUE(waitForLog("Entering run loop")) << logText();
    ::kill(earlier, SIGTERM);
    ASSERT_GE(waitExit(earlier, 60s), 0);
    const std::string earlierLog = logPath() + ".earlier";
    ASSERT_TRUE(runCommand("cp " + shellQuote(logPath()) + " " + shellQuote(earlierLog)).ok());

    Program *p = startProgramAsUser();
    ASSERT_TRUE(p);
    const std::string previous = p->must("previous-log");
    EXPECT_EQ(previous, digest(earlierLog)) << "not the earlier run's log";
}

} // namespace member
} // namespace kr::test::journey
