// Searching a volume for space with Lorvex: the user leaves a search while
// it walks the volume, comes back, searches again, then archives the items
// found and has them removed; every step checked from outside.

#include "platform/paths.h"
#include "tests/journeys/journey.h"
#include "tests/support/skip.h"

#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kr::test::journey {
namespace spacesearch {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Every entry below `root`: a file's SHA-256, a link's target, "folder".
std::map<std::string, std::string> contentOf(const std::string &root)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().string().substr(root.size());
        if (path.rfind("/lost+found", 0) == 0)
            continue;
        if (it->is_symlink())
            out[path] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[path] = "folder";
        else
            out[path] = digest(it->path().string());
    }
    EXPECT_FALSE(ec) << ec.message();
    return out;
}

// A file of `bytes` random bytes, last used and changed `days` ago.
void writeFile(const std::string &path, size_t bytes, int days)
{
    ASSERT_TRUE(
        runCommand("head -c " + std::to_string(bytes) + " /dev/urandom > " + shellQuote(path))
            .ok());
    const time_t when = ::time(nullptr) - time_t(days) * 86400;
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Unmounts the volume at the end, whatever the journey's end.
struct Mounted
{
    std::string folder;
    ~Mounted()
    {
        if (!folder.empty())
            (void) runCommand("umount -l " + shellQuote(folder));
    }
};

// Starts a search of `volume` held by the hand (`hold`: its first walk
// before the folder "Keep", once the volume's top folder is read, or a
// plan's worker before it adds its first result's size to the folders
// above it); answers once it waits there.
// `name`, when given: the volume's name, waited for before the search.
void startHeldSearch(Program *p,
                     const std::string &volume,
                     const std::string &hold,
                     const std::string &name = {})
{
    p->must("tool Lorvex\u2122");
    p->must("select " + volume);
    if (!name.empty())
        p->mustAbout(volume, "wait-text " + name + "|120");
    p->must(hold);
    p->must("click Search");
    p->must("wait-held 60");
}

} // namespace

// A volume with an old large file, a pair of equal files and files in use:
// search it and quit while the search walks it; come back, search and cancel
// while it walks, go to the main menu and back, search again; archive the
// old file and the copy and have them removed.
TEST_F(JourneyTest, SearchForSpaceLeaveComeBackArchiveAndRemove)
{
    for (const char *program : {"mkfs.ext4", "mksquashfs", "unsquashfs"})
        KR_REQUIRE_PROGRAM(program);
    Disk &disk = makeDisk(96ull << 20, "-n 1:0:+64M -t 1:8300 -n 2:0:0 -t 2:8300");
    ASSERT_FALSE(HasFailure());
    auto made = runCommand("mkfs.ext4 -q -F -L Attic " + disk.part(1));
    ASSERT_TRUE(made.ok()) << made.describe("mkfs.ext4");
    // The second partition is outside the search: bytes of its own.
    ASSERT_TRUE(runCommand("head -c 4194304 /dev/urandom | dd of=" + disk.part(2)
                           + " bs=1M conv=fsync status=none")
                    .ok());
    const std::string outside = digest(disk.part(2));

    // The volume mounted as a system's own table mounts it, on a folder of
    // any name, without access-time updates: the checks read the files
    // without making them recent.
    const std::string volume = m_root.file("data");
    ASSERT_TRUE(makeDirectories(volume));
    auto mounted
        = runCommand("mount -t ext4 -o noatime " + disk.part(1) + " " + shellQuote(volume));
    ASSERT_TRUE(mounted.ok()) << mounted.describe("mount");
    const Mounted unmountAtEnd{volume};
    for (const char *folder : {"/Movies", "/Docs", "/Keep"})
        ASSERT_TRUE(makeDirectories(volume + folder));
    writeFile(volume + "/Movies/old.iso", 14'000'000, 90);
    writeFile(volume + "/Movies/new.mkv", 12'000'000, 0);
    writeFile(volume + "/Docs/a.bin", 2'000'000, 90);
    ASSERT_TRUE(runCommand("cp --preserve=timestamps " + shellQuote(volume + "/Docs/a.bin") + " "
                           + shellQuote(volume + "/Keep/b.bin"))
                    .ok());
    writeFile(volume + "/Keep/notes.txt", 3000, 0);
    ASSERT_TRUE(runCommand("sync -f " + shellQuote(volume)).ok());
    const auto before = contentOf(volume);
    const std::string archives = m_root.file("archives");
    ASSERT_TRUE(makeDirectories(archives));
    const std::string archive = archives + "/Korvane Archive.sqfs";

    auto unchanged = [&](const char *step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(contentOf(volume), before);
        EXPECT_EQ(digest(disk.part(2)), outside) << "written outside the searched volume";
        EXPECT_EQ(runCommand("ls -A " + shellQuote(archives)).out, "");
    };

    Program *p = startProgram();
    ASSERT_TRUE(p);

    // A search finds its first result; the main menu waits while it runs,
    // so the user closes the window. The plan's worker sums the result's
    // size into its folders once the tool has been left and its results
    // dropped.
    startHeldSearch(p, disk.partName(1), "hold-worker sum");
    EXPECT_THAT(p->ask("home"), HasSubstr("cannot be clicked"));
    EXPECT_EQ(p->quit(), 0) << "the program did not end cleanly\n" << p->transcript();
    unchanged("quit during a search");

    // Back again: a search cancelled while it walks, the main menu and
    // back, and a search of the same volume to its end.
    m_program.reset();
    p = startProgram();
    ASSERT_TRUE(p);
    // The search names the volume by its name once the media model has read
    // it (before, by its mount folder): the program probes every disk of
    // the machine, which takes a while beside other tests' loop devices.
    startHeldSearch(p, disk.partName(1), "hold-walks Keep", "Attic");
    p->must("wait-text Searching \"Attic\"\u2026|30");
    p->must("click Cancel");
    // The cancel ends the run once the walk has finished its folder.
    p->must("wait-text Canceling|30");
    p->must("release");
    EXPECT_THAT(p->must("wait-idle 120"), HasSubstr("canceled"));
    unchanged("a cancelled search");
    p->must("home");
    p->must("tool Lorvex\u2122");
    p->must("select " + disk.partName(1));
    p->must("click Search");
    p->must("wait-text found.|120");
    // The old large file and one of the two equal files.
    p->must("wait-text 2 items (16 MB) found.|5");
    unchanged("a search to its end");

    // Archive both, then remove them: the copy becomes a link to the file
    // it copies.
    p->must("mark old.iso|on");
    p->must("click Duplicate Files");
    p->must("mark .bin|on");
    p->must("wait-text 2 items (16 MB) marked.|5");
    p->must("click Vesk Drive");
    // The sheet takes clicks once its items are prepared: its Cancel is
    // the only one shown then.
    p->must("wait-text Please review the items|30");
    p->must("wait-button Cancel|30");
    // The sheet's own button asks where the archive goes.
    p->must("click Vesk Drive");
    p->must("wait-button Choose|30");
    p->must("type fileNameEdit|" + archive);
    p->must("click Choose");
    EXPECT_THAT(p->must("wait-end 120"), HasSubstr("completed"));

    const auto after = contentOf(volume);
    EXPECT_EQ(after.count("/Movies/old.iso"), 0u) << "the old large file is left";
    // Which of the two is the copy depends on the order of the walk.
    const bool bIsCopy
        = after.count("/Keep/b.bin") && after.at("/Keep/b.bin").rfind("link ", 0) == 0;
    const std::string copy = bIsCopy ? "/Keep/b.bin" : "/Docs/a.bin";
    const std::string original = bIsCopy ? "/Docs/a.bin" : "/Keep/b.bin";
    ASSERT_TRUE(after.count(copy)) << "the copy is gone instead of linked";
    // The link leads through the volume (from one top folder to the other),
    // so it holds wherever the volume is mounted.
    EXPECT_EQ(after.at(copy), "link .." + original);
    auto expected = before;
    expected.erase("/Movies/old.iso");
    expected[copy] = "link .." + original;
    EXPECT_EQ(after, expected);
    EXPECT_EQ(digest(disk.part(2)), outside) << "written outside the searched volume";

    // The archive holds exactly the two files, byte for byte, besides the
    // empty marker the daemon leaves at the root of every archive.
    EXPECT_EQ(runCommand("ls -A " + shellQuote(archives)).out, "Korvane Archive.sqfs\n");
    const std::string restored = m_root.file("restored");
    auto unpacked
        = runCommand("unsquashfs -q -n -d " + shellQuote(restored) + " " + shellQuote(archive));
    ASSERT_TRUE(unpacked.ok()) << unpacked.describe("unsquashfs");
    std::map<std::string, std::string> archived;
    for (const auto &[path, sum] : contentOf(restored))
        if (sum != "folder")
            archived[path] = sum;
    EXPECT_EQ(archived["/.com.quenmoor.Korvane.archive"], digest("/dev/null"));
    archived.erase("/.com.quenmoor.Korvane.archive");
    EXPECT_EQ(archived,
              (std::map<std::string, std::string>{
                  {volume + "/Movies/old.iso", before.at("/Movies/old.iso")},
                  {volume + copy, before.at(copy)}}));

    EXPECT_EQ(p->must("beeps"), "0");
    EXPECT_TRUE(agentRunning()) << "KRAgent " << m_agentEnd;
}

} // namespace spacesearch
} // namespace kr::test::journey
