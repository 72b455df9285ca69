/*
 * Runs the file, volume and URL helpers against a real temporary folder and the live system. Small
 * helpers build the files; sizes, mount points and volume types are compared with what find, stat,
 * du and getconf report, so the expected figures do not come from the code being tested. Fork
 * sizes are the exception, as they are worked out by hand from made-up numbers. Some tests depend
 * on privileges and skip themselves: unmounting needs root, and the unreadable folder needs a user
 * who is not root.
 */
#include "platform/fileio.h"
#include "platform/files.h"
#include "platform/hooks.h"
#include "platform/urls.h"
#include "testutil.h"

#include <cerrno>
#include <climits>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;

namespace {

void writeFile(const std::string &path, size_t size, char fill = 'x')
{
    // The content is one repeated character, so two files of equal size and fill are identical
    // byte for byte.
    std::string data(size, fill);
    ASSERT_TRUE(writeFileAtomic(path, data).ok()) << path;
}

void makeDir(const std::string &path)
{
    ASSERT_TRUE(makeDirectories(path).ok()) << path;
}

// A sparse file: `size` bytes with one written block in the middle.
void writeSparse(const std::string &path, off_t size)
{
    // ftruncate sets the length without storing data, and the four bytes written at the middle
    // need only a little space. On a volume that supports holes the allocation is therefore far
    // below the size.
    auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd.ok());
    ASSERT_EQ(::ftruncate(fd->get(), size), 0);
    ASSERT_TRUE(pwriteFull(fd->get(), "data", 4, static_cast<uint64_t>(size / 2)).ok());
}

// A tree with empty, small, block-sized, odd-sized, nested and sparse files.
void buildTree(const TempDir &dir)
{
    // One call makes the whole chain of folders, so a and a/b need no calls of their own.
    makeDir(dir / "tree/a/b/c");
    makeDir(dir / "tree/empty");
    writeFile(dir / "tree/zero", 0);
    writeFile(dir / "tree/one", 1);
    writeFile(dir / "tree/a/block", 4096);
    // One byte more than 4096, so on a volume with 4096-byte blocks it spills into a second one.
    writeFile(dir / "tree/a/block+1", 4097);
    writeFile(dir / "tree/a/b/odd", 12345);
    writeFile(dir / "tree/a/b/c/big", 300000);
    writeFile(dir / "tree/a/b/c/name with spaces", 77);
    writeSparse(dir / "tree/a/sparse", 10 * 1024 * 1024 + 123);
}

uint64_t sumLines(const std::string &text)
{
    std::istringstream in(text);
    uint64_t sum = 0, v;
    // Reading stops at the end or at the first thing that is not a number; empty text gives 0.
    while (in >> v)
        sum += v;
    return sum;
}

} // namespace

// ---- Catalog sizes ----

TEST(CatalogSize, LogicalSizeIsTheSumOfFileSizes)
{
    TempDir dir;
    buildTree(dir);
    // With -type f folders add nothing to the sum. For this tree it comes to 10,806,499 bytes, of
    // which the sparse file accounts for 10,485,883.
    const auto find = runCommand("find " + shellQuote(dir / "tree") + " -type f -printf '%s\\n'");
    ASSERT_EQ(find.status, 0);
    // errno starts out with an error so that the check below proves a successful call resets it to
    // 0.
    errno = EBADF;
    EXPECT_EQ(QMCatalogSizeAtPath((dir / "tree").c_str(), CatalogSizeLogical),
              sumLines(find.output));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(logicalSizeOfDirectory(dir / "tree"), sumLines(find.output));
    // One file alone.
    EXPECT_EQ(QMCatalogSizeAtPath((dir / "tree/a/b/odd").c_str(), CatalogSizeLogical), 12345u);
}

TEST(CatalogSize, AllocatedSizeRoundsSparseFilesUpToTheBlockSize)
{
    TempDir dir;
    buildTree(dir);
    // Independent figures: the volume's block size and each file's size and
    // allocation as stat(1) reports them.
    const auto fsBlock = runCommand("stat -f -c %s " + shellQuote(dir / "tree"));
    ASSERT_EQ(fsBlock.status, 0);
    const uint64_t blockSize = std::stoull(fsBlock.output);
    // For each file stat prints its size, the number of allocated blocks and the unit those blocks
    // are counted in. That unit need not equal the volume's block size, so the two are kept apart.
    const auto files
        = runCommand("find " + shellQuote(dir / "tree") + " -type f -exec stat -c '%s %b %B' {} +");
    ASSERT_EQ(files.status, 0);
    std::istringstream in(files.output);
    uint64_t size, blocks, unit, expected = 0, physical = 0;
    bool sawSparse = false;
    while (in >> size >> blocks >> unit) {
        const uint64_t allocated = blocks * unit;
        physical += allocated;
        // A file whose allocation covers its size counts as allocated. Otherwise it has holes, and
        // its size is rounded up: with 4096-byte blocks 10,485,883 becomes 2561 blocks, or
        // 10,489,856 bytes.
        if (allocated >= size) {
            expected += allocated;
        } else {
            sawSparse = true;
            expected += (size + blockSize - 1) / blockSize * blockSize;
        }
    }
    // Without a file with holes the rounding would go untested and the allocated and physical
    // totals would be equal.
    ASSERT_TRUE(sawSparse) << "the volume under the temporary folder stored no sparse file";
    EXPECT_EQ(QMCatalogSizeAtPath((dir / "tree").c_str(), CatalogSizeAllocated), expected);
    EXPECT_EQ(physicalSizeOfDirectory(dir / "tree"), expected);
    // The physical mode adds up the real allocation and rounds nothing, so the sparse file counts
    // far less here.
    EXPECT_EQ(QMCatalogSizeAtPath((dir / "tree").c_str(), CatalogSizePhysical), physical);

    // The sparse file alone: its size rounded up to the block size.
    const uint64_t sparseSize = 10 * 1024 * 1024 + 123;
    EXPECT_EQ(QMCatalogSizeAtPath((dir / "tree/a/sparse").c_str(), CatalogSizeAllocated),
              (sparseSize + blockSize - 1) / blockSize * blockSize);
    // du agrees for an ordinary file.
    const auto du = runCommand("du -B1 " + shellQuote(dir / "tree/a/b/c/big") + " | cut -f1");
    EXPECT_EQ(QMCatalogSizeAtPath((dir / "tree/a/b/c/big").c_str(), CatalogSizeAllocated),
              std::stoull(du.output));
}

TEST(CatalogSize, EmptyFolderMissingPathAndUnknownMode)
{
    TempDir dir;
    makeDir(dir / "empty");
    // A size of 0 can mean an empty folder or a failure, and errno tells them apart: 0 for
    // success, ENOENT for a missing path, EINVAL for mode 3 or a null path. A caller has to read
    // it right after the call.
    for (int mode : {0, 1, 2, 4}) {
        EXPECT_EQ(QMCatalogSizeAtPath((dir / "empty").c_str(), mode), 0u);
        EXPECT_EQ(errno, 0);
    }
    EXPECT_EQ(QMCatalogSizeAtPath((dir / "missing").c_str(), 0), 0u);
    EXPECT_EQ(errno, ENOENT);
    writeFile(dir / "f", 10);
    EXPECT_EQ(QMCatalogSizeAtPath((dir / "f").c_str(), 3), 0u);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(QMCatalogSizeAtPath(nullptr, 0), 0u);
    EXPECT_EQ(errno, EINVAL);
}

TEST(CatalogSize, LinksInsideAreNotFollowedButTheGivenPathIs)
{
    TempDir dir;
    makeDir(dir / "t");
    writeFile(dir / "t/f", 1000);
    writeFile(dir / "outside", 50000);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "t/link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "t").c_str(), (dir / "tlink").c_str()), 0);
    // The size of a symbolic link is the length of the path it holds. The link inside the folder
    // adds just that, not the 50000 bytes of the file it points to.
    const uint64_t linkLength = (dir / "outside").size();
    EXPECT_EQ(QMCatalogSizeAtPath((dir / "t").c_str(), 0), 1000 + linkLength);
    // Here the link is the path given, so it is followed and yields the same total as the folder
    // itself.
    EXPECT_EQ(QMCatalogSizeAtPath((dir / "tlink").c_str(), 0), 1000 + linkLength);
}

TEST(CatalogSize, UnreadableFolderCountsZero)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every folder, so none can be made unreadable";
    TempDir dir;
    makeDir(dir / "t/closed");
    writeFile(dir / "t/open", 100);
    writeFile(dir / "t/closed/hidden", 5000);
    // Without permissions the folder cannot be listed, so its 5000 bytes are left out while the
    // file beside it still counts. The mode is put back afterwards because the folder could not be
    // emptied otherwise.
    ASSERT_EQ(::chmod((dir / "t/closed").c_str(), 0), 0);
    EXPECT_EQ(QMCatalogSizeAtPath((dir / "t").c_str(), 0), 100u);
    ::chmod((dir / "t/closed").c_str(), 0755);
}

TEST(CatalogSize, ForkArithmetic)
{
    struct Case
    {
        // The four numbers are the data fork's logical and physical size, then the same pair for
        // the resource fork.
        CatalogForkSizes forks;
        // Mode 0 adds the logical sizes and mode 1 the physical ones, as in 4096 + 50 = 4146. Mode
        // 2 chooses for each fork: 300 logical plus 4096 allocated is 4396. Mode 4 rounds sparse
        // forks up: 10000 becomes 12288, the resource fork's 100 makes 12388, and rounding again
        // gives 16384. Mode 3 is unknown and gives 0.
        int mode;
        uint64_t expected;
    } cases[] = {
        // A file with only a resource fork counts its resource fork.
        {{0, 0, 100, 4096}, 0, 100},
        {{0, 0, 100, 4096}, 4, 4096},
        {{0, 0, 100, 0}, 4, 4096},
        // Physical sizes that cover the logical ones are taken as they are.
        {{5000, 8192, 0, 0}, 4, 8192},
        {{5000, 8192, 10, 4096}, 4, 12288},
        // Sparse data fork: logical size rounded up, plus the resource fork,
        // rounded again.
        {{10000, 4096, 0, 0}, 4, 12288},
        {{10000, 4096, 100, 0}, 4, 16384},
        {{10000, 4096, 100, 50}, 1, 4146},
        // Mode 2 takes the logical size where nothing is allocated.
        {{300, 0, 20, 4096}, 2, 4396},
        {{300, 512, 20, 0}, 2, 532},
        {{300, 512, 20, 0}, 0, 320},
        {{1, 0, 0, 0}, 3, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(catalogItemSize(c.forks, c.mode, 4096), c.expected)
            << c.forks.dataLogical << "/" << c.forks.dataPhysical << " mode " << c.mode;
    // A block size that is not a power of two falls back to 4096.
    EXPECT_EQ(catalogItemSize({10000, 0, 0, 0}, 4, 3000), 12288u);
}

// ---- Item counts ----

TEST(ItemCount, CountsDirectChildrenOnly)
{
    TempDir dir;
    buildTree(dir);
    EXPECT_EQ(itemCountForDirectory(dir / "tree"), 4u); // a, empty, zero, one
    EXPECT_EQ(itemCountForDirectory(dir / "tree/empty"), 0u);
    // A missing path and a plain file answer nullopt, so a count of 0 does mean an empty folder.
    EXPECT_EQ(itemCountForDirectory(dir / "missing"), std::nullopt);
    EXPECT_EQ(itemCountForDirectory(dir / "tree/one"), std::nullopt);
}

// ---- Volumes ----

TEST(Volumes, MountPointMatchesStat)
{
    TempDir dir;
    const auto ref = runCommand("stat -c %m " + shellQuote(dir.path()));
    ASSERT_EQ(ref.status, 0);
    std::string expected = ref.output;
    // The command's output ends with a newline, which is not part of the mount point.
    while (!expected.empty() && expected.back() == '\n')
        expected.pop_back();
    EXPECT_EQ(mountPointForPath(dir.path()), expected);
    EXPECT_EQ(mountPointForPath("/proc/self/status"), "/proc");
    EXPECT_EQ(mountPointForPath("/"), "/");
    // A path that does not exist comes back unchanged.
    EXPECT_EQ(mountPointForPath(dir / "missing"), dir / "missing");

    char buf[PATH_MAX];
    EXPECT_STREQ(QMMountPointForPath("/proc/1", buf, sizeof buf), "/proc");
    // "/proc" needs six bytes with its terminator. A buffer that is too small gets an empty string
    // and a null result, not a shortened path; the x characters show that the terminator was
    // really written.
    char tiny[3] = {'x', 'x', 'x'};
    EXPECT_EQ(QMMountPointForPath("/proc/1", tiny, sizeof tiny), nullptr);
    EXPECT_STREQ(tiny, "");
}

TEST(Volumes, FormatCapabilitiesOfTheTemporaryVolume)
{
    TempDir dir;
    const auto type = runCommand("stat -f -c %T " + shellQuote(dir.path()));
    ASSERT_EQ(type.status, 0);
    const uint32_t caps = QMVolumeFormatCapabilities(dir.path().c_str());
    // The search from position 0 tests for a prefix, and stat uses the name "ext2/ext3" for ext4
    // as well. On other file system types the test makes no claim about these bits.
    if (type.output.rfind("ext2/ext3", 0) == 0 || type.output.rfind("tmpfs", 0) == 0
        || type.output.rfind("xfs", 0) == 0 || type.output.rfind("btrfs", 0) == 0) {
        EXPECT_EQ(caps & (VolumeFormatCaseSensitive | VolumeFormatCasePreserving),
                  VolumeFormatCaseSensitive | VolumeFormatCasePreserving);
        EXPECT_TRUE(caps & VolumeFormatSparseFiles);
        EXPECT_TRUE(caps & VolumeFormat2TBFileSize);
        EXPECT_TRUE(volumeSupportsLargeFiles(dir.path()));
    }
    // The journal bits come and go together.
    EXPECT_EQ(bool(caps & VolumeFormatJournal), bool(caps & VolumeFormatJournalActive));
    EXPECT_EQ(QMVolumeFormatCapabilities((dir / "missing").c_str()), 0u);
    // FILESIZEBITS is the number of bits needed for the largest file size on the volume, so more
    // than 32 means files beyond 4 GiB are possible.
    const auto bits = runCommand("getconf FILESIZEBITS " + shellQuote(dir.path()));
    if (bits.status == 0 && std::stoi(bits.output) > 32) {
        EXPECT_TRUE(volumeSupportsLargeFiles(dir.path()));
    }
}

// The mount's number decides what goes: a path that leads to another mount
// takes nothing down, and the named mount goes from where it stands.
TEST(Volumes, AnUnmountByNumberTakesDownOnlyThatMount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting takes root";
    TempDir dir;
    const std::string mine = dir / "mine/volume", other = dir / "other/volume";
    for (const std::string &p : {mine, other})
        ASSERT_EQ(runCommand("mkdir -p " + shellQuote(p) + " && mount -t tmpfs -o size=64k kr-test "
                             + shellQuote(p))
                      .status,
                  0);
    // Takes down whatever is still mounted when the test ends, also after a failed assertion. It
    // is declared after dir and so destroyed before it, which frees the temporary folder for
    // removal. Errors are discarded because normally both mounts are gone by then.
    struct Unmount
    {
        std::vector<std::string> points;
        ~Unmount()
        {
            for (const std::string &p : points)
                runCommand("umount -l " + shellQuote(p) + " 2>/dev/null");
        }
    } atEnd{{mine, other}};
    // statx reports the number of the mount a path lies on, which is what unmountMount compares.
    auto numberOf = [](const std::string &p) {
        struct statx st
        {};
        EXPECT_EQ(::statx(AT_FDCWD, p.c_str(), 0, STATX_MNT_ID, &st), 0) << p;
        return uint64_t(st.stx_mnt_id);
    };
    // Once its volume is gone, the path is a plain folder on the same mount as the temporary
    // folder, so equal numbers mean not mounted.
    auto mounted = [&](const std::string &p) { return numberOf(p) != numberOf(dir.path()); };
    const uint64_t mineId = numberOf(mine), otherId = numberOf(other);
    ASSERT_NE(mineId, otherId);

    // The path leads to one mount and the number names the other. The call must refuse with EAGAIN
    // and leave both in place.
    EXPECT_EQ(unmountMount(mine, otherId, 0), EAGAIN);
    EXPECT_TRUE(mounted(mine));
    EXPECT_TRUE(mounted(other));
    // A relative path, the root and a path ending in ".." are refused even though the number
    // belongs to a real mount.
    for (const std::string &bad : {std::string("volume"), std::string("/"), mine + "/.."})
        EXPECT_EQ(unmountMount(bad, mineId, 0), EINVAL) << bad;

    EXPECT_EQ(unmountMount(mine, mineId, 0), 0);
    EXPECT_FALSE(mounted(mine));
    EXPECT_TRUE(mounted(other));
    EXPECT_EQ(unmountMount(other, otherId, 0), 0);
    EXPECT_FALSE(mounted(other));
}

TEST(Volumes, Names)
{
    EXPECT_EQ(volumeNameAtPath("/proc/self/status"), "proc");
    EXPECT_EQ(volumeNameAtPath("/nonexistent/path/for/sure"), std::nullopt);
    // The name of the root volume differs between machines, so the test only asks that there is
    // one.
    const auto root = volumeNameAtPath("/");
    ASSERT_TRUE(root.has_value());
    EXPECT_FALSE(root->empty());
}

// ---- Unique paths ----

TEST(UniquePaths, NumbersCountFromOne)
{
    TempDir dir;
    EXPECT_EQ(makePathUnique(dir / "new"), dir / "new");
    writeFile(dir / "f.txt", 1);
    // The number goes at the very end, after the extension.
    EXPECT_EQ(makePathUnique(dir / "f.txt"), dir / "f.txt 1");
    writeFile(dir / "f.txt 1", 1);
    makeDir(dir / "f.txt 2");
    // Files and folders both occupy a name: 1 is taken by a file and 2 by a folder, so 3 is the
    // first free one.
    EXPECT_EQ(makePathUnique(dir / "f.txt"), dir / "f.txt 3");
    // A dangling link occupies its name.
    ASSERT_EQ(::symlink("/nonexistent", (dir / "dangling").c_str()), 0);
    EXPECT_EQ(makePathUnique(dir / "dangling"), dir / "dangling 1");
    // A folder given with a trailing slash.
    makeDir(dir / "d");
    // The slash has to go before the number is added, or the result would name something inside
    // the folder.
    EXPECT_EQ(makePathUnique(dir / "d/"), dir / "d 1");
}

// ---- Folder comparison ----

TEST(FolderCompare, SameTreesWhateverTheNames)
{
    TempDir dir;
    for (const char *root : {"x", "y"}) {
        makeDir(dir / (std::string(root) + "/sub"));
        writeFile(dir / (std::string(root) + "/sub/big"), 10000, 'q');
        writeFile(dir / (std::string(root) + "/small"), 10, 's');
    }
    EXPECT_TRUE(isDirectoryEqualToDirectory(dir / "x", dir / "y"));
    // Names are not compared, only kinds, sizes and bytes in sorted order.
    ASSERT_EQ(::rename((dir / "y/small").c_str(), (dir / "y/smaller").c_str()), 0);
    // "smaller" still sorts before "sub", just as "small" did, so the same items are paired as
    // before the rename.
    EXPECT_TRUE(isDirectoryEqualToDirectory(dir / "x", dir / "y"));
    EXPECT_TRUE(isDirectoryEqualToDirectory(dir / "x", dir / "x"));
}

TEST(FolderCompare, Differences)
{
    TempDir dir;
    auto make = [&](const std::string &root) {
        makeDir(dir / (root + "/sub"));
        writeFile(dir / (root + "/sub/big"), 10000, 'q');
        writeFile(dir / (root + "/small"), 10, 's');
    };
    make("base");

    make("lastbyte"); // differs only in the third 4096-byte read
    {
        auto fd = openFile(dir / "lastbyte/sub/big", O_WRONLY);
        ASSERT_TRUE(fd.ok());
        // Offset 9999 is the last of 10000 bytes, so the sizes stay equal and only comparing the
        // contents up to the end finds the change.
        ASSERT_TRUE(pwriteFull(fd->get(), "Z", 1, 9999).ok());
    }
    make("longer");
    writeFile(dir / "longer/small", 11, 's');
    make("extra");
    writeFile(dir / "extra/sub/more", 1);
    make("kind");
    ASSERT_EQ(::unlink((dir / "kind/small").c_str()), 0);
    // Name and position stay the same, but a folder now stands where the other tree has a file.
    makeDir(dir / "kind/small");
    // The two link targets have the same length, so only their text tells these trees apart.
    make("linked");
    ASSERT_EQ(::symlink("a", (dir / "linked/sub/l").c_str()), 0);
    make("linked2");
    ASSERT_EQ(::symlink("b", (dir / "linked2/sub/l").c_str()), 0);

    for (const char *other : {"lastbyte", "longer", "extra", "kind", "missing"})
        EXPECT_FALSE(isDirectoryEqualToDirectory(dir / "base", dir / other)) << other;
    EXPECT_FALSE(isDirectoryEqualToDirectory(dir / "linked", dir / "linked2"));
    // Both paths name the same plain file, yet the answer is false because neither is a folder.
    EXPECT_FALSE(isDirectoryEqualToDirectory(dir / "base/small", dir / "base/small"));
}

TEST(FolderCompare, SpecialFilesAreNeverOpened)
{
    TempDir dir;
    for (const char *root : {"p", "q"}) {
        makeDir(dir / root);
        // Opening a FIFO for reading would wait for a writer forever.
        ASSERT_EQ(::mkfifo((dir / (std::string(root) + "/fifo")).c_str(), 0600), 0);
    }
    // Two FIFOs at the same place count as equal by their kind alone.
    EXPECT_TRUE(isDirectoryEqualToDirectory(dir / "p", dir / "q"));
}

// ---- URLs and bundles ----

TEST(Urls, LoopbackIsReachableAndAHostWithoutAddressIsNot)
{
    // The address is numeric, so no name lookup is needed, and the test starts no server on these
    // ports.
    EXPECT_TRUE(connectionPossible("http://127.0.0.1/"));
    EXPECT_TRUE(connectionPossible("http://127.0.0.1:8080/form"));
    EXPECT_TRUE(connectionPossibleWithInteraction("https://user@127.0.0.1:8443/x?q#f", true));
    // The name .invalid is reserved and never resolves; the other three texts contain no usable
    // host.
    for (const char *url : {"https:///", "not a url", "", "https://host.invalid/"}) {
        EXPECT_FALSE(connectionPossible(url)) << url;
        EXPECT_FALSE(connectionPossibleWithInteraction(url, true)) << url;
    }
}

TEST(Urls, NothingIsReachableInANetworkNamespaceWithoutInterfaces)
{
    // A new network namespace has only its loopback device, and that down.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // unshare changes the calling process for good, so it is done in a child and the test process
    // keeps its network. The exit status carries the answer: 0 for not reachable, 1 for reachable,
    // 77 if no namespace could be made.
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0)
            ::_exit(77);
        ::_exit(connectionPossible("http://127.0.0.1/") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "a network namespace cannot be made here (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Urls, HandlerRunsOnTheTargetAndItsExceptionsAreLogged)
{
    std::vector<std::string> trail;
    // Both executors run their work at once on the calling thread, so everything has finished when
    // the call returns, and the trail shows which one was used first.
    auto background = [&](std::function<void()> work) {
        trail.push_back("background");
        work();
    };
    auto target = [&](std::function<void()> work) {
        trail.push_back("target");
        work();
    };
    // An empty optional means the handler never ran, which a plain bool could not tell from a
    // false answer.
    std::optional<bool> answer;
    connectionPossibleWithHandler(
        "https:///", [&](bool ok) { answer = ok; }, background, target);
    EXPECT_EQ(answer, false);
    EXPECT_EQ(trail, (std::vector<std::string>{"background", "target"}));

    // The handler throws whatever the answer is, so the result does not depend on whether the host
    // can be reached. An exception that got out would end the test here, since the work runs
    // inline.
    std::string logged;
    setExceptionLogHook([&](std::string_view, std::string_view what) { logged = what; });
    connectionPossibleWithHandler(
        "https://example.com/",
        [](bool) { throw std::runtime_error("handler failed"); },
        background,
        target);
    // The hook refers to a local string and has to be removed before that goes out of scope.
    setExceptionLogHook(nullptr);
    EXPECT_EQ(logged, "handler failed");
}

TEST(Urls, BookmarksHaveNoMeaningHere)
{
    // The path exists, so the missing bookmark is not due to a missing file.
    EXPECT_EQ(persistentAccessBookmark("/tmp"), std::nullopt);
    EXPECT_EQ(persistentAccessReadOnlyBookmark("/tmp"), std::nullopt);
    EXPECT_EQ(persistentAccessBookmarkContainedInDocument("/tmp", "/tmp/doc"), std::nullopt);
    EXPECT_EQ(URLWithPersistentAccessBookmark(BookmarkData{1, 2, 3}, ""), std::nullopt);
    EXPECT_FALSE(startAccessingSecurityScopedResource("/tmp"));
}

TEST(Urls, BundlePlaces)
{
    EXPECT_EQ(pathForHelper("/opt/Korvane.app", "krsh"), "/opt/Korvane.app/Contents/Helpers/krsh");
    // A trailing slash on the bundle path makes no difference and is not doubled in the result.
    EXPECT_EQ(pathForHelper("/opt/Korvane.app/", "krsh"), "/opt/Korvane.app/Contents/Helpers/krsh");
    EXPECT_EQ(URLForLoginItem("/opt/Korvane.app", "KRMonitor.app"),
              "/opt/Korvane.app/Contents/Library/LoginItems/KRMonitor.app");
}
