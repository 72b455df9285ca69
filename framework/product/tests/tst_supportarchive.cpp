/*
 * Checks the support archive: which requested files end up in the zip, what its volume report says
 * and what remains on disk afterwards. The fixture builds a scratch tree and a complete request,
 * and the tests that write an archive change only what they need before calling
 * writeSupportArchive. An older archive at the destination must be replaced on success but survive
 * a failing zip. After each outcome the destination and temporary folders are searched for
 * forgotten working files.
 */
#include "framework/product/supportarchive.h"
#include "platform/fileio.h"
#include "tests/support/command.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kr {
namespace {

using test::runCommand;
using test::shellQuote;

// Creates the parent folders first, since opening a stream for writing does not, and replaces
// whatever text the file had.
void writeText(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string &path)
{
    return readFileText(path).valueOr("");
}

class SupportArchiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Temporary files are directed into the test's own directory, where leftovers() can find
        // them and no other program adds any.
        tmp = dir.file("tmp");
        std::filesystem::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        chosen = dir.file("chosen");
        std::filesystem::create_directories(chosen);
        writeText(dir.file("prefs/com.quenmoor.Korvane2.plist"), "<plist/>");
        writeText(dir.file("support/Korvane.log"), "log line\n");
        // One of each kind: a file, a path that does not exist and must be skipped, and a folder
        // that must be archived with its contents.
        request.candidates = {dir.file("prefs/com.quenmoor.Korvane2.plist"),
                              dir.file("prefs/missing.plist"),
                              dir.file("support")};
        // The second volume has an empty hardware ID, for which the report must leave out the
        // whole line instead of printing an empty value.
        request.volumeReport = volumeReportEntry("Name: Data\n", "WD-1234", "5F0C")
                               + volumeReportEntry("Name: Disk\n", "", "77AA");
        request.destination = chosen + "/Korvane Support.zip";
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }
    // Lists working files that were not removed. In the destination folder only names starting
    // with a dot count, because the archive and the user's own files belong there; in the
    // temporary folder everything counts.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(chosen)) {
            const std::string name = e.path().filename();
            if (name.front() == '.')
                out.push_back(name);
        }
        for (const auto &e : std::filesystem::directory_iterator(tmp))
            out.push_back(e.path().filename());
        return out;
    }
    test::TempDir dir;
    std::string tmp, chosen;
    SupportArchiveRequest request;
};

TEST_F(SupportArchiveTest, ArchiveHoldsTheExistingCandidatesAndTheVolumeReport)
{
    KR_REQUIRE_PROGRAM("zip");
    KR_REQUIRE_PROGRAM("unzip");
    // The user's file has the same name as the report inside the archive, so preparing the report
    // under that name in this folder would destroy it.
    writeText(chosen + "/KR Vol Info.txt", "mine");
    writeText(request.destination, "an older archive");
    ASSERT_EQ(writeSupportArchive(request), SupportArchiveResult::Saved);

    auto list = runCommand("unzip -Z1 " + shellQuote(request.destination));
    ASSERT_TRUE(list.ok()) << list.describe("unzip");
    EXPECT_NE(list.out.find("prefs/com.quenmoor.Korvane2.plist\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("support/Korvane.log\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("missing.plist"), std::string::npos);
    // The added line break lets the search match a whole line even if the entry comes first, and
    // so proves that the report is at the top of the archive and not in a folder.
    EXPECT_NE(("\n" + list.out).find("\nKR Vol Info.txt\n"), std::string::npos) << list.out;

    auto report = runCommand("unzip -p " + shellQuote(request.destination) + " 'KR Vol Info.txt'");
    EXPECT_EQ(report.out,
              "Name: Data\nHardware ID: WD-1234\nPersistent ID: 5F0C\n"
              "++=====================================================++\n"
              "Name: Disk\nPersistent ID: 77AA\n"
              "++=====================================================++\n");
    struct stat st
    {};
    ASSERT_EQ(::stat(request.destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(leftovers().empty());
    // The user's own file of that name is left alone.
    EXPECT_EQ(readText(chosen + "/KR Vol Info.txt"), "mine");
}

TEST_F(SupportArchiveTest, NothingToSave)
{
    // The request still has its volume report, but a report alone is not enough for an archive: at
    // least one candidate must exist.
    request.candidates = {dir.file("nothing"), dir.file("none")};
    EXPECT_EQ(writeSupportArchive(request), SupportArchiveResult::NothingToSave);
    EXPECT_FALSE(std::filesystem::exists(request.destination));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(SupportArchiveTest, FailingZipKeepsTheOlderArchive)
{
    const std::string stub = dir.file("zip");
    // Stands in for zip and always fails, so this test does not need the real program.
    writeText(stub, "#!/bin/sh\nexit 1\n");
    ::chmod(stub.c_str(), 0755);
    request.zipProgram = stub;
    writeText(request.destination, "an older archive");
    EXPECT_EQ(writeSupportArchive(request), SupportArchiveResult::Failed);
    EXPECT_EQ(readText(request.destination), "an older archive");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(SupportArchiveTest, DefaultCandidatesInOrder)
{
    auto all = defaultSupportCandidates(dir.path());
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(std::filesystem::path(all[0]).filename(), "com.quenmoor.Korvane2.plist");
    EXPECT_EQ(std::filesystem::path(all[1]).filename(), "com.quenmoor.KRAgent.plist");
    // The folder comes back with its links resolved, so the plain path would not match where the
    // temporary directory is reached through a link.
    EXPECT_EQ(all[2], std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(all[5], "/var/log/syslog");
    EXPECT_EQ(all[6], "/var/log/kern.log");
}

} // namespace
} // namespace kr
