// The catalog walk: what a walk reports against find and stat on an ext4
// volume, mounts, denied and vanishing folders, packages and signatures,
// cancelling, two searches sharing one walk, replays and batches.

#include "searchtestutil.h"
#include "tests/support/machofile.h"

#include <cmath>
#include <future>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;

namespace {

// An application package whose executable is `executable`.
void makeApp(const std::string &path, const std::string &executable, const std::string &id)
{
    // The name lies between the last slash and the last dot: in /t/Fat.app they stand at 2 and 6,
    // which gives 6 - 2 - 1 = 3 letters, Fat. The path therefore needs an extension. Info.plist
    // and the file in MacOS must share this name, or the package would point at a missing
    // executable.
    const std::string name
        = path.substr(path.rfind('/') + 1, path.rfind('.') - path.rfind('/') - 1);
    makeDir(path + "/Contents/MacOS");
    makeDir(path + "/Contents/Resources");
    writeFile(path + "/Contents/Info.plist", infoPlist(name, id));
    writeFile(path + "/Contents/MacOS/" + name, executable);
}

// Differs from unsignedExecutable() only in its list of load commands. Both are padded to 16384
// bytes, above the 10000 bytes the package test searches for, so neither can be left out for its
// size.
std::string signedExecutable()
{
    ThinSpec spec;
    spec.commands = {0x19, 0x1D};
    spec.padTo = 16384;
    return thinMachO(spec);
}

std::string unsignedExecutable()
{
    ThinSpec spec;
    spec.padTo = 16384;
    return thinMachO(spec);
}

// stat prints whole seconds, so the fraction is dropped by rounding down, which also holds before
// 1970: -0.5 becomes -1, where a bare cast would give 0. A value that is no date gives 0, as stat
// does for an unknown creation date.
long long secondsOf(const Value &v)
{
    return v.isDate() ? (long long) std::floor(v.toDate().unixTime()) : 0;
}

// The file system lists a folder in no fixed order, so paths are compared as sets. That also hides
// an item reported twice; a test that cares compares the counts as well.
std::set<std::string> asSet(const std::vector<std::string> &v)
{
    return {v.begin(), v.end()};
}

// Every node of the root's registered cache: path -> flags.
std::map<std::string, uint16_t> cachedNodes(const std::string &root)
{
    std::map<std::string, uint16_t> nodes;
    bool created = false;
    // Asking for a path's cache makes one when none is registered. created must stay false, or the
    // nodes would come from a new cache rather than from the search under test.
    auto cache = KRItemSearchController::cacheForPath(root, &created);
    EXPECT_FALSE(created);
    // nextEntry() moves this context on, fills in the path and returns null after the last node.
    // The flags are copied into the map, so nothing in it points into the cache once the context
    // is handed back.
    auto context = cache->cacheContext();
    std::string path;
    while (KRItemCacheNode *n = cache->nextEntry(*context, &path))
        nodes[path] = n->nodeFlags;
    KRItemCache::releaseCacheContext(std::move(context));
    return nodes;
}

// Caches are shared by the searches of the process, so a leftover one would turn a test's walk
// into a replay. The folder hook is dropped as well, because the hooks set here refer to a test's
// local variables.
class CatalogWalkTest : public ::testing::Test
{
protected:
    void SetUp() override { KRItemSearchController::flushCache(); }
    void TearDown() override
    {
        KRItemSearchByCatalog::setBeforeFolderHook({});
        KRItemSearchController::flushCache();
    }
};

} // namespace

// Builds a tree with examples for the skip rules, lets find and stat describe it, and expects the
// walk to agree with them. Root is needed for the mounts.
TEST_F(CatalogWalkTest, EnumerateReportsWhatFindListsLessTheSkipRules)
{
    KR_REQUIRE_ROOT();
    Ext4Volume volume(96);
    KR_TEST_SKIP_WITH(volume.skipReason());
    // A folder below the mount point, since mkfs.ext4 puts lost+found at the top of a new volume.
    const std::string root = volume.mountPoint() + "/root";
    makeDir(root);
    for (int d = 0; d < 6; ++d) {
        const std::string dir = root + "/dir" + std::to_string(d);
        makeDir(dir + "/sub");
        writeFile(dir + "/empty", "");
        writeFile(dir + "/small", std::string(100 + d, 's'));
        writeFile(dir + "/sub/medium", std::string(5000 + d, 'm'));
        // One byte written at offset 100 of an otherwise empty file takes a single 4096-byte
        // block, and conv=notrunc keeps the length. NSFileSize must then be 8 x 512 = 4096, while
        // the large-files search below has to go by the 70000 bytes and more.
        sh("truncate -s " + std::to_string(70000 + d) + " " + shellQuote(dir + "/sparse"));
        sh("printf x | dd of=" + shellQuote(dir + "/sparse")
           + " bs=1 seek=100 conv=notrunc status=none");
    }
    writeFile(root + "/.hidden", "h");
    writeFile(root + "/dir0/.DS_Store", "ds");
    // The language rule goes by the name, so it is tried on a folder with a file in it and, in
    // dir1, on a plain file.
    makeDir(root + "/dir0/en.lproj");
    writeFile(root + "/dir0/en.lproj/strings", "x");
    writeFile(root + "/dir1/fr.lproj", "a file named like a language folder");
    ASSERT_EQ(::symlink("dir0", (root + "/link").c_str()), 0);
    writeFile(root + "/dir1/linked", "two names");
    // Both names now have a link count of 2, and neither is to be reported.
    ASSERT_EQ(::link((root + "/dir1/linked").c_str(), (root + "/dir2/linked").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/dir3/fifo").c_str(), 0644), 0);
    makeDir(root + "/.Trashes/x");
    makeDir(root + "/usr/share");
    writeFile(root + "/usr/share/f", "f");
    makeDir(root + "/dir4/usr");
    writeFile(root + "/dir4/usr/kept", "below the top, usr is an ordinary folder");
    // A non-UTF-8 name and a path of 2,000 bytes and more.
    writeFile(root + "/dir5/bad\xff\xfe name", "bytes");
    // Each turn adds a slash and 180 letters, short of ext4's 255 bytes for one name. The loop
    // ends between 2,000 and 2,180 bytes, still within the 4,096 of PATH_MAX.
    std::string deep = root + "/deep";
    while (deep.size() < 2000)
        deep += "/" + std::string(180, 'n');
    makeDir(deep);
    writeFile(deep + "/leaf", "deep");
    // A nested mount and a bind mount are not entered.
    makeDir(root + "/tmpfs");
    ASSERT_EQ(::mount("none", (root + "/tmpfs").c_str(), "tmpfs", 0, "size=1m"), 0);
    volume.addInnerMount(root + "/tmpfs");
    // Written after the mount, so it lies on the tmpfs and not on the volume.
    writeFile(root + "/tmpfs/inside", "i");
    makeDir(root + "/bind");
    // A bind mount of the same volume has the volume's own device number, so comparing devices
    // does not reveal it: find enters it in spite of -xdev, and its entries have to be filtered
    // out below.
    ASSERT_EQ(
        ::mount((root + "/dir0").c_str(), (root + "/bind").c_str(), nullptr, MS_BIND, nullptr), 0);
    volume.addInnerMount(root + "/bind");

    // The peer: find, less links, FIFOs, multi-link files, ".DS_Store",
    // ".lproj" items, ignored top-level names and mount points with what
    // lies below them.
    std::set<std::string> expected;
    std::istringstream found(
        sh("find " + shellQuote(root) + " -mindepth 1 -xdev -printf '%y %n %p\\n'"));
    for (std::string line; std::getline(found, line);) {
        const char type = line[0];
        const std::string rest = line.substr(2);
        // A line such as "f 1 /m/root/a b" splits into the type, the link count, where stoi stops
        // at the space, and the path after that space, which may hold spaces itself.
        const int links = std::stoi(rest);
        const std::string path = rest.substr(rest.find(' ') + 1);
        const std::string name = path.substr(path.rfind('/') + 1);
        // The first component below root. For an item directly in root the search for a slash
        // gives npos, and the huge count that results is cut at the end of the string.
        const std::string top
            = path.substr(root.size() + 1, path.find('/', root.size() + 1) - root.size() - 1);
        // The link count is looked at for files only, because an ext4 folder normally has more
        // than one link of its own.
        if (type == 'l' || type == 'p' || (type == 'f' && links > 1) || name == ".DS_Store")
            continue;
        if (path.find(".lproj") != std::string::npos)
            continue;
        if (top == ".Trashes" || top == "usr" || top == "tmpfs" || top == "bind")
            continue;
        expected.insert(path);
    }
    EXPECT_TRUE(expected.count(deep + "/leaf"));
    EXPECT_TRUE(expected.count(root + "/dir5/bad\xff\xfe name"));

    // Sizes and dates as stat gives them.
    std::map<std::string, std::string> byStat;
    // Names pass to stat separated by null bytes, so the space and the non-UTF-8 bytes in one of
    // them come through whole.
    std::istringstream stats(
        sh("find " + shellQuote(root)
           + " -mindepth 1 -xdev -print0 | xargs -0 stat -c '%b %X %Y %W %n'"));
    for (std::string line; std::getline(stats, line);) {
        std::istringstream fields(line);
        long long b, x, y, w;
        fields >> b >> x >> y >> w;
        std::string path;
        std::getline(fields, path);
        // getline leaves the space before the name, hence substr(1). %b counts blocks of 512
        // bytes, so the first field is the space taken on disk. The order of the fields must match
        // the string built from each result below.
        byStat[path.substr(1)] = std::to_string(b * 512) + " " + std::to_string(x) + " "
                                 + std::to_string(y) + " " + std::to_string(w);
    }
    // The peers ran first: they update the folders' access dates as they
    // read them, the walk does not.
    SearchRun run = runSearch(root, [](auto &s) { s.enumerate(false); });
    EXPECT_TRUE(run.delegate->errors().empty());
    EXPECT_TRUE(run.delegate->wellOrdered());

    EXPECT_EQ(asSet(run.delegate->paths()), expected);
    // The sets above would be equal even if an item came twice, so the count is compared too.
    EXPECT_EQ(run.delegate->paths().size(), expected.size()) << "reported twice";
    for (const Value &r : run.delegate->allResults()) {
        const std::string mine = std::to_string(r["NSFileSize"].toUInt64()) + " "
                                 + std::to_string(secondsOf(r["KRFileAccessDate"])) + " "
                                 + std::to_string(secondsOf(r["NSFileModificationDate"])) + " "
                                 + std::to_string(secondsOf(r["NSFileCreationDate"]));
        // A reported path that stat did not list gets an empty string from operator[] and fails
        // the comparison.
        EXPECT_EQ(mine, byStat[r["path"].asString()]) << r["path"].asString();
    }

    // Logical sizes: the large-files plan at 5,000 bytes reports exactly the
    // files find sees at that size or more.
    SearchRun large = runSearch(root, [](auto &s) { s.findFilesLargerThan(5000, std::nullopt); });
    std::set<std::string> big;
    // +4999c means more than 4999 bytes, so dir0/sub/medium with exactly 5000 is in the list and
    // checks that the limit itself counts. The loop then takes out the bind mount's second view of
    // dir0.
    std::istringstream sized(
        sh("find " + shellQuote(root)
           + " -mindepth 1 -xdev -type f -links 1 -size +4999c -printf '%p\\n'"));
    for (std::string line; std::getline(sized, line);)
        if (line.find("/bind/") == std::string::npos && line.find("/usr/") == std::string::npos)
            big.insert(line);
    EXPECT_EQ(asSet(large.delegate->paths()), big);

    // With "/." paths left out.
    SearchRun visible = runSearch(root, [](auto &s) { s.enumerate(true); });
    // A "/." anywhere in the path drops it, so what lies below a dot folder goes as well as the
    // dot item itself.
    std::set<std::string> visibleExpected;
    for (const std::string &p : expected)
        if (p.find("/.") == std::string::npos)
            visibleExpected.insert(p);
    EXPECT_EQ(asSet(visible.delegate->paths()), visibleExpected);
}

// Root may read a folder whatever its mode, so the walk runs as nobody in a process of its own and
// is judged by the lines it prints.
TEST_F(CatalogWalkTest, ADeniedFolderIsReportedAndTheWalkGoesOnForAnOrdinaryUser)
{
    KR_REQUIRE_ROOT();
    KR_REQUIRE_PROGRAM("setpriv");
    TempDir dir;
    // nobody has to pass through this folder to reach both the tree and the copied harness.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string root = dir.file("root");
    makeDir(root + "/open");
    makeDir(root + "/closed");
    makeDir(root + "/zz");
    writeFile(root + "/open/a", "a");
    writeFile(root + "/closed/secret", "s");
    writeFile(root + "/zz/b", "b");
    ASSERT_EQ(::chmod((root + "/closed").c_str(), 0700), 0);
    // The harness must be readable by nobody wherever the build lies.
    const std::string harness = dir.file("walk");
    sh("cp " + shellQuote(KR_WALK_HARNESS) + " " + shellQuote(harness) + " && chmod 755 "
       + shellQuote(harness));
    const std::string out = sh("setpriv --reuid=nobody --regid=nogroup --clear-groups "
                               + shellQuote(harness) + " enumerate " + shellQuote(root));
    // 13 is EACCES. The error names the closed folder, while the files in both of its siblings are
    // still listed.
    EXPECT_NE(out.find("E NSPOSIXErrorDomain 13 " + root + "/closed\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" " + root + "/open/a\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" " + root + "/zz/b\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "C\n");
}

TEST_F(CatalogWalkTest, AFolderRemovedMidWalkIsSkipped)
{
    TempDir dir;
    const std::string root = dir.file("root");
    for (const char *d : {"a", "b", "c"}) {
        makeDir(root + "/" + d + "/inner");
        writeFile(root + "/" + d + "/inner/f", "f");
    }
    const std::string victim = root + "/b/inner";
    // The hook runs just before a folder is read, when the walk already knows of it from its
    // parent. Removing it at that point leaves a known folder that is gone when it is opened.
    KRItemSearchByCatalog::setBeforeFolderHook([&](const std::string &path) {
        if (path == victim)
            sh("rm -rf " + shellQuote(victim));
    });
    SearchRun run = runSearch(root, [](auto &s) { s.findFilesLargerThan(0, std::nullopt); });
    // The vanished folder gives a single error that carries its path; the file that was inside is
    // not reported separately.
    ASSERT_EQ(run.delegate->errors().size(), 1u);
    const Error e = run.delegate->errors()[0];
    EXPECT_TRUE(e.isPosix(ENOENT));
    EXPECT_EQ(e.info.at("path"), victim);
    EXPECT_EQ(asSet(run.delegate->paths()),
              (std::set<std::string>{root + "/a/inner/f", root + "/c/inner/f"}));
    EXPECT_TRUE(run.delegate->wellOrdered());
}

TEST_F(CatalogWalkTest, ARootThatIsAFileGivesMinus50ThenNoSuchFile)
{
    TempDir dir;
    writeFile(dir.file("file"), "x");
    SearchRun run
        = runSearch(dir.file("file"), [](auto &s) { s.findFilesLargerThan(0, std::nullopt); });
    const auto errors = run.delegate->errors();
    // Both errors come in this order, and the search still sends its completion, without which
    // waitForCompletion() would not return.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].domain, kOSStatusErrorDomain);
    EXPECT_EQ(errors[0].code, -50);
    EXPECT_TRUE(errors[1].isPosix(ENOENT));
    EXPECT_EQ(run.delegate->events.back().kind, SearchEvent::Complete);
}

TEST_F(CatalogWalkTest, SignedPackagesAreNeitherEnteredNorOffered)
{
    TempDir dir;
    const std::string root = dir.file("root");
    makeApp(root + "/Signed.app", signedExecutable(), "com.example.signed");
    makeApp(root + "/Plain.app", unsignedExecutable(), "com.example.plain");
    writeFile(root + "/Signed.app/Contents/Resources/big", std::string(20000, 'b'));
    writeFile(root + "/Plain.app/Contents/Resources/big", std::string(20000, 'b'));
    writeFile(root + "/big.bin", std::string(20000, 'b'));
    writeFile(root + "/tool", signedExecutable());

    // Each executable has 16384 bytes and each big file 20000, so size rules out none of them at
    // 10000. big.bin is the single result: the others lie in a package or, like tool, are signed.
    SearchRun large = runSearch(root, [](auto &s) { s.findFilesLargerThan(10000, std::nullopt); });
    EXPECT_EQ(large.delegate->paths(), std::vector<std::string>{root + "/big.bin"});
    // The mask 0xC000 keeps two bits. 0x4000 is set on a package and on the file inside it, 0x8000
    // on a signed item: Signed.app has both, tool only the second, big.bin neither. Signed.app has
    // no Contents node at all, because the walk did not enter it.
    const auto nodes = cachedNodes(root);
    ASSERT_TRUE(nodes.count(root + "/Signed.app"));
    EXPECT_EQ(nodes.at(root + "/Signed.app") & 0xC000, 0xC000);
    EXPECT_FALSE(nodes.count(root + "/Signed.app/Contents"));
    EXPECT_EQ(nodes.at(root + "/Plain.app") & 0xC000, 0x4000);
    EXPECT_EQ(nodes.at(root + "/Plain.app/Contents/Resources/big") & 0xC000, 0x4000);
    EXPECT_EQ(nodes.at(root + "/tool") & 0xC000, 0x8000);
    EXPECT_EQ(nodes.at(root + "/big.bin") & 0xC000, 0);
}

TEST_F(CatalogWalkTest, CancelEndsTheFolderReportsItAndDropsTheCache)
{
    TempDir dir;
    const std::string root = dir.file("root");
    for (const char *d : {"a", "b", "c", "d"}) {
        makeDir(root + "/" + d);
        for (int i = 0; i < 5; ++i)
            writeFile(root + "/" + d + "/f" + std::to_string(i), "x");
    }
    SearchRun run = makeSearch(root);
    std::vector<std::string> opened;
    std::string stopAt;
    // The root is the first folder opened, so the third call comes for the second subfolder. Which
    // one that is depends on the listing order, so the hook records the names instead of assuming
    // them.
    KRItemSearchByCatalog::setBeforeFolderHook([&](const std::string &path) {
        opened.push_back(path);
        if (opened.size() == 3) {
            stopAt = path;
            run.search->cancel();
        }
    });
    run.search->findFilesLargerThan(0, std::nullopt);
    waitForCompletion({run.delegate.get()});
    // The cancel came during the third call, and no fourth folder is opened after it.
    ASSERT_EQ(opened.size(), 3u);
    size_t inStopped = 0;
    for (const std::string &p : run.delegate->paths()) {
        const std::string folder = p.substr(0, p.rfind('/'));
        EXPECT_TRUE(folder == opened[1] || folder == stopAt) << p;
        inStopped += folder == stopAt;
    }
    // The entry at hand ends the folder, and it is still reported.
    EXPECT_EQ(inStopped, 1u);
    // The first subfolder's 5 files and the one entry at hand: 5 + 1 = 6.
    EXPECT_EQ(run.delegate->paths().size(), 6u);
    EXPECT_TRUE(run.delegate->wellOrdered());
    bool created = false;
    // A cache left registered would make the next search replay a half-walked tree as if it were
    // whole.
    KRItemSearchController::cacheForPath(root, &created);
    EXPECT_TRUE(created) << "the cancelled walk's cache stayed registered";
}

TEST_F(CatalogWalkTest, TwoSearchesOfOneRootReadEachFolderOnce)
{
    TempDir dir;
    const std::string root = dir.file("root");
    for (int d = 0; d < 8; ++d) {
        makeDir(root + "/d" + std::to_string(d));
        for (int i = 0; i < 4; ++i)
            writeFile(root + "/d" + std::to_string(d) + "/f" + std::to_string(i), "x");
    }
    for (bool cancelFirst : {false, true}) {
        SCOPED_TRACE(cancelFirst ? "first cancelled" : "first completes");
        KRItemSearchController::flushCache();
        // Holds the first search's walk at its fourth folder until the second search has begun, so
        // the sharing does not depend on timing.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // The walk waits inside the hook while this thread goes on running the loop, so the two
        // are different threads and the count has to be atomic.
        std::atomic<int> folders{0};
        KRItemSearchByCatalog::setBeforeFolderHook([&](const std::string &) {
            if (++folders == 4)
                released.wait();
        });
        // The counter is not reset between rounds, so only its increase is compared.
        const uint64_t before = KRItemSearchByCatalog::foldersReadFromDisk();
        SearchRun first = makeSearch(root);
        first.search->findFilesLargerThan(0, std::nullopt);
        SearchRun second = makeSearch(root);
        // The second starts once the first has registered its cache: it
        // waits for the first's start message.
        while (first.delegate->events.empty())
            RunLoop::main().runOnce(std::chrono::seconds(5));
        second.search->findFilesLargerThan(0, std::nullopt);
        while (second.delegate->events.empty())
            RunLoop::main().runOnce(std::chrono::seconds(5));
        // The cancel is given while the walk is still held, so it is in place before the walk goes
        // on.
        if (cancelFirst)
            first.search->cancel();
        release.set_value();
        waitForCompletion({first.delegate.get(), second.delegate.get()});
        const uint64_t read = KRItemSearchByCatalog::foldersReadFromDisk() - before;
        if (!cancelFirst) {
            // The root and its 8 subfolders make 9 reads, where two separate walks would make 18.
            // The 8 folders with 4 files each give 32 paths, in the same order for both searches.
            EXPECT_EQ(read, 9u);
            EXPECT_EQ(second.delegate->paths(), first.delegate->paths());
            EXPECT_EQ(first.delegate->paths().size(), 32u);
        } else {
            // Three folders got past the hook before the hold, and the one held there may still be
            // read, hence at most 4.
            EXPECT_LE(read, 4u);
            // The second ends with what the first had walked.
            for (const std::string &p : second.delegate->paths())
                EXPECT_TRUE(asSet(first.delegate->paths()).count(p)) << p;
        }
        EXPECT_TRUE(second.delegate->wellOrdered());
        // The hook refers to this round's local variables, so it has to go before they do.
        KRItemSearchByCatalog::setBeforeFolderHook({});
    }
}

TEST_F(CatalogWalkTest, AReplayOffersTheRootAndReportsVanishedItems)
{
    TempDir dir;
    // The search root is itself an application with a universal executable.
    const std::string root = dir.file("Fat.app");
    // Two slices, PowerPC and i386, make the executable universal, which is what the two searches
    // below look for.
    makeApp(
        root,
        universalFile(
            {{kMachPPC, 12, thinMachO(ThinSpec{kMachPPC, false, true, 2, {0x19}, -1, -1, 9000})},
             {kMachI386,
              12,
              thinMachO(ThinSpec{kMachI386, false, false, 2, {0x19}, -1, -1, 9000})}}),
        "com.example.fat");
    // A walk offers what lies below the root: the executable as a loose file.
    SearchRun walked
        = runSearch(root, [](auto &s) { s.findFatBinariesIgnoringArchVariants(true, {}); });
    EXPECT_EQ(walked.delegate->paths(), std::vector<std::string>{root + "/Contents/MacOS/Fat"});
    // The flavors are not listed in the order of the slices: PowerPC comes first in the file.
    EXPECT_EQ(walked.delegate->allResults()[0]["KRBinaryFlavors"].asString(), "Intel, PowerPC");
    // A replay offers the root first: the package stands for its executable.
    SearchRun replayed
        = runSearch(root, [](auto &s) { s.findFatBinariesIgnoringArchVariants(true, {}); });
    // The cache was not flushed after the first search, so this one is answered from it.
    ASSERT_EQ(replayed.delegate->paths(), std::vector<std::string>{root});
    EXPECT_EQ(replayed.delegate->allResults()[0]["KRBundleBinary"].asString(),
              root + "/Contents/MacOS/Fat");

    KRItemSearchController::flushCache();
    const std::string other = dir.file("other");
    makeDir(other);
    writeFile(other + "/kept", "k");
    writeFile(other + "/gone", "g");
    // This search is run to fill the cache. The file is deleted only afterwards, so its node is
    // still there when the next search replays the tree.
    runSearch(other, [](auto &s) { s.findFilesLargerThan(0, std::nullopt); });
    ASSERT_EQ(::unlink((other + "/gone").c_str()), 0);
    SearchRun replay = runSearch(other, [](auto &s) { s.findFilesLargerThan(0, std::nullopt); });
    EXPECT_EQ(replay.delegate->paths(), std::vector<std::string>{other + "/kept"});
    ASSERT_EQ(replay.delegate->errors().size(), 1u);
    // A replay reports the missing file with the OSStatus code -43, where a walk reports a
    // vanished folder with the POSIX ENOENT.
    EXPECT_EQ(replay.delegate->errors()[0].domain, kOSStatusErrorDomain);
    EXPECT_EQ(replay.delegate->errors()[0].code, -43);
    EXPECT_EQ(replay.delegate->errors()[0].info.at("path"), other + "/gone");
}

// A walk sends one batch for each folder with results; the root holds only folders, so none comes
// from it. A replay ignores folder bounds and cuts the 303 results into 129 + 129 + 45.
TEST_F(CatalogWalkTest, BatchesAreOnePerFolderWalkingAnd129Replaying)
{
    TempDir dir;
    const std::string root = dir.file("root");
    makeDir(root + "/many");
    makeDir(root + "/few");
    for (int i = 0; i < 300; ++i)
        writeFile(root + "/many/f" + std::to_string(i), "x");
    for (int i = 0; i < 3; ++i)
        writeFile(root + "/few/f" + std::to_string(i), "x");
    SearchRun walked = runSearch(root, [](auto &s) { s.findFilesLargerThan(0, std::nullopt); });
    auto sizes = walked.delegate->batchSizes();
    // Which of the two folders is walked first is not fixed, so the sizes are sorted before they
    // are compared.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{3, 300}));
    SearchRun replayed = runSearch(root, [](auto &s) { s.findFilesLargerThan(0, std::nullopt); });
    EXPECT_EQ(replayed.delegate->batchSizes(), (std::vector<size_t>{129, 129, 45}));
    // The replay gives the paths in the order of the walk, even though the batches are cut
    // elsewhere.
    EXPECT_EQ(replayed.delegate->paths(), walked.delegate->paths());
}

TEST(CatalogWalkRules, ComponentsOfPathDropUsersAndApplications)
{
    // The leading slash yields the empty first component, which a relative path does not have.
    // Users and Applications are dropped, while me, Tool and x keep their order.
    EXPECT_EQ(KRItemSearchByCatalog::componentsOfPath("/Users/me/Applications/Tool/x"),
              (std::vector<std::string>{"", "me", "Tool", "x"}));
    EXPECT_EQ(KRItemSearchByCatalog::componentsOfPath("rel/a"),
              (std::vector<std::string>{"rel", "a"}));
}
