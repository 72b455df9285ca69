// fsck_hfs on volumes made by the HFS Plus builder: clean layouts pass, each
// seeded fault is reported, and the repair fixes what it may touch and
// nothing else.

#include "tests/support/command.h"
#include "tests/support/tempdir.h"
#include "tools/fsck_hfs/fsckhfs.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::test;

namespace {

const char *kFiles = R"(
folder /Applications
folder /Applications/Tool.app
file /Applications/Tool.app/run data=seed:3:70K rsrc=text:resource
file /readme.txt data=text:"hello, volume" type=TEXT creator=ttxt
file /empty
file /fragmented data=seed:5:300K pieces=12
file /many data=seed:7:400K pieces=30
symlink /link /readme.txt
xattr /readme.txt com.example.note text:noted
generate /gen count=40 size=2K
)";

std::string build(const TempDir &dir, const std::string &recipe)
{
    const std::string img = dir.file("v.img"), r = dir.file("v.recipe");
    std::ofstream(r) << recipe;
    auto made = runCommand(std::string(KR_NEWFS_HFS) + " --recipe " + shellQuote(r) + " "
                           + shellQuote(img));
    EXPECT_TRUE(made.ok()) << made.describe("newfs_hfs") << made.out;
    return img;
}

CommandResult fsck(const std::string &options, const std::string &img)
{
    return runCommand(std::string(KR_FSCK_HFS) + " " + options + " " + shellQuote(img));
}

std::vector<std::string> problemNames(const std::vector<fsckhfs::Finding> &findings)
{
    std::vector<std::string> out;
    for (const auto &f : findings)
        out.push_back(fsckhfs::problemName(f.problem));
    return out;
}

fsckhfs::Outcome check(const std::string &img, fsckhfs::Mode mode = fsckhfs::Mode::Check)
{
    std::ostringstream out;
    return fsckhfs::runCheck({mode, false, true, img}, out);
}

} // namespace

TEST(FsckHfs, CleanLayoutsPass)
{
    const char *volumes[] = {
        "volume size=32M",
        "volume size=32M journal",
        "volume size=32M hfsx case-sensitive",
        "volume size=32M block-size=512",
        "volume size=48M wrapper",
        "volume size=32M catalog-node-size=8192 catalog-size=2M extents-node-size=512",
    };
    for (const char *v : volumes) {
        SCOPED_TRACE(v);
        TempDir dir;
        const std::string img = build(dir, std::string(v) + "\n" + kFiles);
        auto r = fsck("-n -g", img);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("(E,"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("(100%)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("appears to be OK"), std::string::npos) << r.out;
    }
}

struct FaultCase
{
    const char *line;
    const char *problem; // the problem that must be among the findings
    bool repairable;
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << '"' << c.line << '"';
}

class SeededFaults : public ::testing::TestWithParam<FaultCase>
{};

TEST_P(SeededFaults, AreErrorsAndOnlyAllocationFaultsAreRepaired)
{
    const FaultCase &c = GetParam();
    TempDir dir;
    const std::string img = build(dir,
                                  std::string("volume size=32M journal extents-node-size=512\n")
                                      + kFiles + c.line + "\n");
    auto r = fsck("-n -d -f -g", img);
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_NE(r.out.find("(E,\""), std::string::npos) << r.out;
    const auto found = problemNames(check(img).found);
    EXPECT_NE(std::find(found.begin(), found.end(), c.problem), found.end())
        << ::testing::PrintToString(found);

    const std::string before = dir.file("before.img");
    ASSERT_TRUE(
        runCommand("cp --sparse=always " + shellQuote(img) + " " + shellQuote(before)).ok());
    auto repaired = fsck("-y -g", img);
    if (c.repairable) {
        EXPECT_EQ(repaired.status, 0) << repaired.out;
        EXPECT_NE(repaired.out.find("repaired successfully"), std::string::npos);
        auto again = fsck("-n -g", img);
        EXPECT_EQ(again.status, 0) << again.out;
        auto verified = runCommand(std::string(KR_HFSVERIFY) + " " + shellQuote(img));
        EXPECT_EQ(verified.status, 0) << verified.out;
    } else {
        // Nothing is written when anything but the allocation is wrong.
        EXPECT_EQ(repaired.status, 8) << repaired.out;
        EXPECT_TRUE(runCommand("cmp -s " + shellQuote(img) + " " + shellQuote(before)).ok());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    SeededFaults,
    ::testing::Values(FaultCase{"corrupt free-count 5", "FREE_COUNT", true},
                      FaultCase{"corrupt free-count -1", "FREE_COUNT", true},
                      FaultCase{"corrupt bitmap-bit 8000", "BITMAP_ORPHANED_BLOCKS", true},
                      FaultCase{"corrupt bitmap-bit 0", "BITMAP_UNDER_ALLOCATED", true},
                      FaultCase{
                          "corrupt btree-header catalog leaf-records 3", "TREE_HEADER", false},
                      FaultCase{"corrupt btree-header extents free-nodes 1", "TREE_HEADER", false},
                      FaultCase{"corrupt btree-header catalog last-leaf 1", "TREE_HEADER", false},
                      FaultCase{"corrupt key-order catalog", "KEY_ORDER", false},
                      FaultCase{"corrupt key-order extents", "KEY_ORDER", false},
                      FaultCase{"corrupt overlap /fragmented /readme.txt", "EXTENT_OVERLAP", false},
                      FaultCase{"corrupt unmounted-bit", "NOT_UNMOUNTED", false},
                      FaultCase{"corrupt inconsistent-bit", "INCONSISTENT", false},
                      FaultCase{"corrupt alternate-header-missing", "ALTERNATE_HEADER", false},
                      FaultCase{"corrupt valence /Applications 1", "FOLDER_COUNT", false},
                      FaultCase{"corrupt thread-missing /readme.txt", "THREAD_MISSING", false},
                      FaultCase{"corrupt extent-record-missing /many", "FORK_BLOCK_COUNT", false},
                      FaultCase{"corrupt journal-dirty", "JOURNAL_DIRTY", false}),
    [](const auto &info) {
        std::string n = info.param.line + 8;
        for (char &ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return std::to_string(info.index) + "_" + n;
    });

TEST(FsckHfs, ProgressAndMessageLinesHaveTheReaderFormat)
{
    TempDir dir;
    const std::string img = build(dir,
                                  std::string("volume size=32M name=\"Data\"\n") + kFiles
                                      + "corrupt valence /Applications 2\ncorrupt free-count 3\n");
    auto r = fsck("-n -g", img);
    EXPECT_EQ(r.status, 8);
    // A message with arguments is followed by exactly that many lines.
    std::istringstream in(r.out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    bool sawArgs = false, sawPercent = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        if (l.size() > 2 && l.compare(l.size() - 2, 2, "%)") == 0) {
            sawPercent = true;
            continue;
        }
        ASSERT_TRUE(l.rfind("(S,\"", 0) == 0 || l.rfind("(E,\"", 0) == 0) << l;
        const int n = std::stoi(l.substr(l.rfind(',') + 1));
        ASSERT_LE(i + n, lines.size() - 1);
        sawArgs = sawArgs || n > 0;
        i += size_t(n);
    }
    EXPECT_TRUE(sawArgs);
    EXPECT_TRUE(sawPercent);
    EXPECT_NE(
        r.out.find("(E,\"Invalid volume free block count (It should be %@ instead of %@)\",2)"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(S,\"The volume %@ needs to be repaired.\",1)\nData\n"),
              std::string::npos)
        << r.out;
}

TEST(FsckHfs, RebuildIsRefusedAndUsageErrorsExitEight)
{
    TempDir dir;
    const std::string img = build(dir, std::string("volume size=16M\n"));
    auto r = fsck("-r -d -f -g", img);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out.rfind("(E,\"", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("(E,\"", 1), std::string::npos) << r.out;
    EXPECT_EQ(fsck("-q", img).status, 8);
    EXPECT_EQ(fsck("-n -y", img).status, 8);
    EXPECT_EQ(fsck("-n", dir.file("absent.img")).status, 8);
    // Not HFS Plus at all.
    ASSERT_TRUE(makeSparseImage(dir.file("zero.img"), 1 << 20));
    EXPECT_EQ(fsck("-n -g", dir.file("zero.img")).status, 8);
}

TEST(FsckHfs, HostileTreesAreReportedNotFollowed)
{
    // Tree headers pointing outside their files, or at themselves.
    const char *lines[] = {
        "corrupt btree-header catalog root 9999",
        "corrupt btree-header catalog depth 40",
        "corrupt btree-header extents total-nodes 100000",
        "corrupt btree-header catalog root 0",
        "corrupt btree-header catalog first-leaf 0",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        TempDir dir;
        const std::string img = build(dir, std::string("volume size=16M\n") + kFiles + line + "\n");
        auto r = fsck("-n -g", img);
        EXPECT_EQ(r.status, 8) << r.out;
    }
}
