// The plan filters: duplicates (against jdupes and fdupes), temporary and
// cache items, orphans with a fake and a desktop-file registry,
// localizations and universal binaries.

#include "app/spacerecovery/filters.h"
#include "framework/bundleinfo.h"
#include "platform/appregistry.h"
#include "searchtestutil.h"
#include "tests/support/machofile.h"

#include <cstdio>
#include <map>
#include <random>
#include <sstream>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;

namespace {

// Sets both dates in whole seconds. Call it after the contents are written, since writing moves
// the modification date. A link gets the dates itself, not its target. A failed assertion leaves
// this helper but not the test that called it.
void setTimes(const std::string &path, time_t atime, time_t mtime)
{
    const timespec times[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A universal file with one slice for each of the two processor types, both padded to 9000 bytes.
std::string fatExecutable(uint32_t a, uint32_t b)
{
    auto slice = [](uint32_t cpu) {
        ThinSpec spec;
        spec.cpuType = cpu;
        spec.is64 = cpu & 0x01000000;
        // Clearing the top byte makes 32-bit and 64-bit PowerPC both come out as 18, so either one
        // is written big-endian, as its real files are.
        spec.bigEndian = (cpu & 0xFFFFFF) == 18;
        spec.padTo = 9000;
        return thinMachO(spec);
    };
    return universalFile({{a, 12, slice(a)}, {b, 12, slice(b)}});
}

// The duplicate groups a search found: each master with its duplicates.
std::set<std::set<std::string>> groupsOf(const RecordingDelegate &d)
{
    // A disjoint-set forest: each path points towards the root of its group. Pairs can't simply be
    // collected by master, because a master may later become a duplicate itself. The reports B of
    // A and then A of C give the chain B, A, C, and so one group of three.
    std::map<std::string, std::string> parent;
    std::function<std::string(const std::string &)> find = [&](const std::string &x) {
        auto it = parent.find(x);
        if (it == parent.end() || it->second == x)
            return x;
        // Shortens the chain on the way back. It changes existing entries and never adds one,
        // which lets the loop over `parent` further down call it while iterating.
        return it->second = find(it->second);
    };
    for (const Value &r : d.allResults()) {
        // Both ends are resolved to their roots first, so a pair joins two whole groups and not
        // just two paths.
        const std::string a = find(r["path"].asString()), b = find(r["KRDuplicateOf"].asString());
        parent[a] = b;
        // Gives the master an entry of its own. A master that is never reported as a duplicate
        // would otherwise be missing from its group, as the groups are gathered from the keys of
        // `parent`.
        parent.emplace(b, b);
    }
    std::map<std::string, std::set<std::string>> groups;
    for (const auto &[x, p] : parent)
        groups[find(x)].insert(x);
    // Drops the roots: which file ended as master does not take part in the comparison, nor does
    // the order of the groups.
    std::set<std::set<std::string>> out;
    for (auto &[root, g] : groups)
        out.insert(g);
    return out;
}

// Groups as jdupes and fdupes print them: paths, a blank line between.
std::set<std::set<std::string>> groupsFromTool(const std::string &output)
{
    // Splits at line ends, so it needs paths without line breaks. Empty output gives no groups.
    std::set<std::set<std::string>> out;
    std::set<std::string> group;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (!group.empty())
                out.insert(group);
            group.clear();
        } else {
            group.insert(line);
        }
    }
    // The last group counts even when no blank line follows it.
    if (!group.empty())
        out.insert(group);
    return out;
}

// Flushes the search controller's cache before and after each test, so that no test works with
// what another left there. A test that runs several searches and needs a fresh start between them
// flushes again itself.
class FilterTest : public ::testing::Test
{
protected:
    void SetUp() override { KRItemSearchController::flushCache(); }
    void TearDown() override { KRItemSearchController::flushCache(); }
};

} // namespace

TEST_F(FilterTest, ThreeCopiesTheNewestBecomesTheMaster)
{
    TempDir dir;
    const std::string root = dir.file("root");
    const std::string a = root + "/A", b = root + "/d/B", c = root + "/d/e/C";
    makeDir(root + "/d/e");
    const std::string data(20000, 'q');
    for (const std::string &p : {a, b, c})
        writeFile(p, data);
    setTimes(a, 1000000000, 1000000000);
    setTimes(b, 900000000, 900000000);
    // C has the modification date of A and a later access date, so the access date alone makes it
    // the newest.
    setTimes(c, 1500000000, 1000000000);
    SearchRun run = runSearch(root, [](auto &s) { s.findDuplicateFilesLargerThan(1); });
    ASSERT_TRUE(run.delegate->wellOrdered());
    std::vector<std::pair<std::string, std::string>> reported;
    std::vector<std::pair<std::string, std::string>> replaced;
    // Collects the reported pairs and the changes of master in the order of the events, because
    // the order within either list is part of what is expected.
    for (const SearchEvent &e : run.delegate->events) {
        if (e.kind == SearchEvent::Results)
            for (const Value &r : e.results)
                reported.emplace_back(r["path"].asString(), r["KRDuplicateOf"].asString());
        if (e.kind == SearchEvent::Replaced)
            replaced.emplace_back(e.oldMaster, e.newMaster);
    }
    // B is older than A and is reported as its duplicate. Then C turns up and is newer than A, so
    // A is reported as a duplicate of C and the change from A to C is announced. The first pair is
    // not reported again with its new master; a receiver has to apply the change to it.
    EXPECT_EQ(reported, (std::vector<std::pair<std::string, std::string>>{{b, a}, {a, c}}));
    EXPECT_EQ(replaced, (std::vector<std::pair<std::string, std::string>>{{a, c}}));
    // The checksum is a working value of the search and must not reach the delegate.
    for (const Value &r : run.delegate->allResults())
        EXPECT_FALSE(r.contains("crc"));
}

TEST_F(FilterTest, OnlyWholeEqualContentsAreDuplicates)
{
    TempDir dir;
    const std::string root = dir.file("root");
    makeDir(root + "/sub");
    // Three files of 20000 bytes, so their size can't separate them. One differs at offset 10 and
    // the other not before 15000, which a comparison of the beginnings alone would miss.
    std::string base(20000, 'x');
    std::string early = base, late = base;
    early[10] = 'y';
    late[15000] = 'y';
    writeFile(root + "/base", base);
    writeFile(root + "/sub/early", early);
    writeFile(root + "/sub/late", late);
    writeFile(root + "/empty1", "");
    writeFile(root + "/sub/empty2", "");
    writeFile(root + "/small1", "tiny");
    writeFile(root + "/sub/small2", "tiny");
    // The threshold of 100 bytes leaves out the two equal 4-byte files, and the large ones differ,
    // so nothing remains to report.
    SearchRun run = runSearch(root, [](auto &s) { s.findDuplicateFilesLargerThan(100); });
    EXPECT_TRUE(run.delegate->allResults().empty());
    // Without a threshold the small pair is found; empty files never.
    SearchRun all = runSearch(root, [](auto &s) { s.findDuplicateFilesLargerThan(0); });
    EXPECT_EQ(groupsOf(*all.delegate),
              (std::set<std::set<std::string>>{{root + "/small1", root + "/sub/small2"}}));
}

TEST_F(FilterTest, DuplicateGroupsEqualThoseOfJdupesAndFdupes)
{
    KR_REQUIRE_PROGRAM("jdupes");
    KR_REQUIRE_PROGRAM("fdupes");
    TempDir dir;
    const std::string root = dir.file("root");
    // The fixed seed gives the same random sequence in every run, so a failure can be repeated.
    std::mt19937 random(34);
    std::vector<std::string> contents;
    for (int i = 0; i < 30; ++i) {
        // Sizes run from 1000 to 30999 bytes.
        std::string s(1000 + random() % 30000, '\0');
        for (char &ch : s)
            ch = char(random());
        contents.push_back(s);
    }
    // Same size, same first block, different end.
    std::string twin = contents[0];
    twin.back() ^= 1;
    contents.push_back(twin);
    for (int f = 0; f < 6; ++f)
        makeDir(root + "/f" + std::to_string(f) + "/g");
    int n = 0;
    for (size_t i = 0; i < contents.size(); ++i) {
        // One to four copies. Contents written once belong to no group, neither here nor in the
        // output of the tools.
        const int copies = 1 + int(random() % 4);
        for (int c = 0; c < copies; ++c, ++n) {
            // `n` runs on across the contents, so no two files share a name and none overwrites
            // another, whichever directory is drawn.
            const std::string path = root + "/f" + std::to_string(random() % 6)
                                     + (random() % 2 ? "/g" : "") + "/file" + std::to_string(n);
            writeFile(path, contents[i]);
            // Dates spread over 1000 seconds make the choice of master vary. The groups must come
            // out the same whichever copy wins.
            setTimes(path, 1000000000 + random() % 1000, 1000000000 + random() % 1000);
        }
    }
    SearchRun run = runSearch(root, [](auto &s) { s.findDuplicateFilesLargerThan(1); });
    const auto mine = groupsOf(*run.delegate);
    // Without this the test would also pass if the search and both tools found nothing.
    EXPECT_FALSE(mine.empty());
    // The tools get the same root string as the search, so the paths they print can be compared as
    // text.
    EXPECT_EQ(mine, groupsFromTool(sh("jdupes -r -q " + shellQuote(root))));
    EXPECT_EQ(mine, groupsFromTool(sh("fdupes -r -q " + shellQuote(root))));
}

// Files of one size are compared together, also more of them than are
// opened at once: the sets equal those of their contents.
TEST_F(FilterTest, FilesOfOneSizeSplitByContents)
{
    // One set of files: file `i` gets variant `i % variants`. The sizes are equal within a case,
    // so the contents alone decide.
    struct Case
    {
        const char *name;
        size_t files;
        size_t variants; // distinct contents, given round-robin
        size_t size;
        size_t firstDifference; // where the variants first differ
    } const cases[] = {
        {"a few copies", 7, 2, 20000, 0},
        {"equal first block", 9, 3, 40000, 30000},
        {"more than open at once", kDuplicateFilesAtOnce * 2 + 17, 5, 20000, 12000},
        {"all different late",
         kDuplicateFilesAtOnce * 2 + 3,
         kDuplicateFilesAtOnce * 2 + 3,
         9000,
         8192},
        {"all equal", kDuplicateFilesAtOnce + 40, 1, 300000, 0},
        {"one file", 1, 1, 100, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::mt19937 random(7);
        std::string base(c.size, '\0');
        for (char &ch : base)
            ch = char(random());
        std::vector<uint32_t> ids;
        std::vector<std::string> paths;
        std::map<size_t, std::set<uint32_t>> expected;
        for (size_t i = 0; i < c.files; ++i) {
            const size_t variant = i % c.variants;
            std::string data = base;
            // Writes the variant number into the base data by XOR, one byte at each of four
            // places, lowest byte first. For 9000 bytes with a first difference at 8192 these are
            // 8192, 8381, 8570 and 8759; variant 258 changes the first by 2 and the second by 1.
            // Variant 0 leaves the base as it is.
            for (size_t k = 0; k < 4; ++k)
                data[c.firstDifference + (k * 997) % (c.size - c.firstDifference)]
                    ^= char(variant >> (8 * k));
            // Ids in the given order, not in order of value.
            const uint32_t id = uint32_t(1000 - i);
            ids.push_back(id);
            paths.push_back(dir.file("f" + std::to_string(i)));
            writeFile(paths.back(), data);
            expected[variant].insert(id);
        }
        // One file is gone before the comparison: left out.
        ids.push_back(5000);
        // Nothing is written at this path. The id 5000 lies outside the others, which count down
        // from 1000, so it would show up in any set that wrongly held it. Ids and paths are
        // matched by position and must stay equally long.
        paths.push_back(dir.file("gone"));
        // The last argument is asked whether to stop; here it answers no throughout.
        const auto sets = splitByContents(ids, paths, [] { return false; });
        std::set<std::set<uint32_t>> got, want;
        for (const auto &set : sets) {
            ASSERT_FALSE(set.empty());
            // Members keep the given order (descending ids here).
            EXPECT_TRUE(std::is_sorted(set.rbegin(), set.rend()));
            got.emplace(set.begin(), set.end());
        }
        // Files without a twin are expected too, as sets of one: dropping those is not the task of
        // `splitByContents`.
        for (const auto &[variant, set] : expected)
            want.insert(set);
        EXPECT_EQ(got, want);
    }
    // A cancelled comparison answers nothing.
    TempDir dir;
    // Two equal files, which would form a set if they were compared, so the empty answer below is
    // due to the cancellation.
    writeFile(dir.file("a"), "same");
    writeFile(dir.file("b"), "same");
    EXPECT_TRUE(
        splitByContents({1, 2}, {dir.file("a"), dir.file("b")}, [] { return true; }).empty());
}

TEST_F(FilterTest, ComparingLeavesAccessDatesAsTheyWere)
{
    KR_REQUIRE_ROOT();
    // With `strictatime` each read moves the access date. Under the usual relaxed rule a read may
    // leave it alone, and the test would pass without proving anything. Mounting a volume is also
    // why root is required.
    Ext4Volume volume(32, "strictatime");
    KR_TEST_SKIP_WITH(volume.skipReason());
    const std::string root = volume.mountPoint() + "/root";
    makeDir(root + "/sub");
    const std::string data(30000, 'z');
    writeFile(root + "/one", data);
    writeFile(root + "/sub/two", data);
    std::string other = data;
    // Same size but different from offset 20000 on, so this file has to be read as well before it
    // can be ruled out.
    other[20000] = 'w';
    writeFile(root + "/sub/three", other);
    const std::string stat = "stat -c '%X %n' " + shellQuote(root + "/one") + " "
                             + shellQuote(root + "/sub/two") + " "
                             + shellQuote(root + "/sub/three");
    sh("sync");
    const std::string before = sh(stat);
    SearchRun run = runSearch(root, [](auto &s) { s.findDuplicateFilesLargerThan(1); });
    // One result for the pair shows that the contents really were compared; unchanged dates would
    // mean little otherwise.
    EXPECT_EQ(run.delegate->allResults().size(), 1u);
    EXPECT_EQ(sh(stat), before);
}

TEST_F(FilterTest, CacheAndTemporaryItems)
{
    ScratchDir dir;
    const std::string root = dir.file("root");
    // 40 days old, well before the cutoff of 14 days used below, while `now` lies after it.
    const time_t now = ::time(nullptr), old = now - 40 * 86400;
    makeDir(root + "/Library/Caches/app");
    makeDir(root + "/.cache/tool");
    makeDir(root + "/work/tmp/.svn");
    makeDir(root + "/work/.git/tmp");
    // Each file that must not be found fails for one reason: `young` is too recent, `held` is open
    // in another process, and `elsewhere` lies in no cache or temporary directory. The `.svn` and
    // `.git` files show that version control data is left alone, whether its directory lies below
    // `tmp` or above it.
    struct File
    {
        std::string path;
        time_t time;
    } const files[] = {
        {root + "/Library/Caches/app/old", old},
        {root + "/Library/Caches/app/young", now},
        {root + "/.cache/tool/old", old},
        {root + "/work/tmp/old", old},
        {root + "/work/tmp/.svn/old", old},
        {root + "/work/.git/tmp/old", old},
        {root + "/Library/Caches/app/held", old},
        {root + "/elsewhere", old},
    };
    for (const File &f : files) {
        writeFile(f.path, "data");
        setTimes(f.path, f.time, f.time);
    }
    // A child process holds one cache file open.
    FILE *child = ::popen(
        ("exec 3<" + shellQuote(root + "/Library/Caches/app/held") + "; echo $$; exec sleep 600")
            .c_str(),
        "r");
    ASSERT_NE(child, nullptr);
    char line[32] = {};
    // Waits for the child's line. The shell opens the file before it prints, so once the line is
    // here the file is being held.
    ASSERT_NE(::fgets(line, sizeof line, child), nullptr);
    // `exec` replaces the shell without changing its process number, so this is the number of the
    // `sleep`. Killing it lets `pclose` return at once and not after ten minutes.
    const pid_t pid = std::atoi(line);
    const auto cutoff = Value::Date::fromUnixTime(double(now - 14 * 86400));
    // Both searches have to finish before the child is killed, or `held` would no longer be in use
    // and would be reported.
    SearchRun caches = runSearch(root, [&](auto &s) { s.findCacheItemsAccessedBefore(cutoff); });
    SearchRun temps = runSearch(root, [&](auto &s) { s.findTemporaryItemsAccessedBefore(cutoff); });
    ::kill(pid, SIGKILL);
    ::pclose(child);
    const auto cached = caches.delegate->paths();
    EXPECT_EQ(std::set<std::string>(cached.begin(), cached.end()),
              (std::set<std::string>{root + "/Library/Caches/app/old", root + "/.cache/tool/old"}));
    EXPECT_EQ(temps.delegate->paths(), std::vector<std::string>{root + "/work/tmp/old"});
}

TEST_F(FilterTest, OrphansWithAFakeRegistry)
{
    ScratchDir dir;
    const std::string root = dir.file("root");
    makeDir(root + "/prefs");
    makeDir(root + "/Some Tool/data");
    makeDir(root + "/misc");
    auto apps = std::make_shared<AppRegistryFake>();
    // Bundle identifier, application name, program name and the types it opens; the cases below
    // match files against these.
    apps->add({"com.example.tool", "SomeTool", "sometool", {"application/x-example"}});
    apps->add({"org.example.Editor", "Editor", "editor", {"text/plain"}});
    // The literal is split after `\x7f` because the E that follows is a hexadecimal digit and
    // would be read as part of the escape.
    const std::string elf = "\x7f"
                            "ELF\x02\x01\x01"
                            + std::string(9000, '\0');
    ThinSpec macho;
    macho.padTo = 9000;
    // What keeps a file from being an orphan: a registered bundle identifier in its name, an
    // identifier beginning with com.apple even though no such application is registered, a parent
    // directory named after an application ("Some Tool" matches "SomeTool"), a type that an
    // application opens, executable contents, or the name of a log. `com.gone.app.plist` and
    // `blob.zzq` have none of these.
    struct Case
    {
        std::string name;
        std::string bytes;
        bool orphan;
    } const cases[] = {
        {"prefs/com.example.tool.plist", "<plist/>", false},
        {"prefs/com.apple.finder.plist", "<plist/>", false},
        {"prefs/com.gone.app.plist", "<plist/>", true},
        {"Some Tool/data/state.bin", std::string(100, '\1'), false},
        {"misc/notes.txt", "plain text\n", false},
        {"misc/program", elf, false},
        {"misc/macho", thinMachO(macho), false},
        {"misc/pef", "Joy!peff" + std::string(100, '\2'), false},
        {"misc/trace.log", std::string(100, '\3'), false},
        {"misc/blob.zzq", std::string(100, '\4'), true},
    };
    for (const Case &c : cases)
        writeFile(root + "/" + c.name, c.bytes);
    SearchRun run = makeSearch(root);
    // The registry must be in place before the search starts, which is why this test uses
    // `makeSearch` and starts the search itself. The cast is unchecked and relies on `makeSearch`
    // creating a catalog search.
    std::static_pointer_cast<KRItemSearchByCatalog>(run.search)->setAppRegistry(apps);
    // No date limit, so files written a moment ago are judged too.
    run.search->findOrphanedItemsAccessedBefore(std::nullopt);
    // The delegate may be read only after this returns; before that its list can be incomplete.
    waitForCompletion({run.delegate.get()});
    std::set<std::string> expected;
    for (const Case &c : cases)
        if (c.orphan)
            expected.insert(root + "/" + c.name);
    const auto paths = run.delegate->paths();
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), expected);
}

TEST_F(FilterTest, OrphansWithADesktopFileRegistry)
{
    TempDir dir;
    makeDir(dir.file("share/applications"));
    writeFile(dir.file("share/applications/org.example.Viewer.desktop"),
              "[Desktop Entry]\nType=Application\nName=Picture Viewer\n"
              "Exec=/opt/viewer/bin/viewpics %F\nMimeType=image/png;text/x-zzz;\n");
    // The old value is copied into a string, since the pointer from `getenv` need not survive the
    // `setenv` that follows. The variables then point into the test directory, so applications
    // installed on this machine have no say.
    const char *saved = std::getenv("XDG_DATA_DIRS");
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_DATA_DIRS", dir.file("share").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.file("nohome").c_str(), 1);
    // The environment is put back right after this call, so the registry has to take in the
    // desktop files here and not at the first question.
    auto apps = AppRegistry::system();
    // A variable that was not set is removed again and not left behind empty.
    saved ? (void) ::setenv("XDG_DATA_DIRS", keep.c_str(), 1) : (void) ::unsetenv("XDG_DATA_DIRS");
    ::unsetenv("XDG_DATA_HOME");
    // The identifier is the file name without `.desktop`. An application answers to its `Name` in
    // any case, to the last part of its identifier and to the file name of its `Exec` command, but
    // not to a directory on the way to that command.
    EXPECT_TRUE(apps->hasBundleIdentifier("org.example.Viewer"));
    EXPECT_TRUE(apps->hasApplicationNamed("picture viewer"));
    EXPECT_TRUE(apps->hasApplicationNamed("Viewer"));
    EXPECT_TRUE(apps->hasApplicationNamed("viewpics"));
    EXPECT_FALSE(apps->hasApplicationNamed("bin"));
    EXPECT_TRUE(apps->opensAnyMimeType({"image/png"}));
    EXPECT_FALSE(apps->opensAnyMimeType({"image/gif"}));

    ScratchDir scratch;
    const std::string root = scratch.file("root");
    makeDir(root + "/viewpics/cache");
    makeDir(root + "/other");
    // Kept for its place below a directory that bears the name of the program, `viewpics`; the
    // name and contents of the file itself point to no application.
    writeFile(root + "/viewpics/cache/thumb.bin", std::string(50, '\5'));
    // Kept because the viewer opens image/png. That leaves `blob.zzq` as the one orphan.
    writeFile(root + "/other/picture.png", "\x89PNG\r\n\x1a\n" + std::string(50, '\0'));
    writeFile(root + "/other/blob.zzq", std::string(50, '\6'));
    SearchRun run = makeSearch(root);
    std::static_pointer_cast<KRItemSearchByCatalog>(run.search)->setAppRegistry(apps);
    run.search->findOrphanedItemsAccessedBefore(std::nullopt);
    waitForCompletion({run.delegate.get()});
    EXPECT_EQ(run.delegate->paths(), std::vector<std::string>{root + "/other/blob.zzq"});
}

TEST_F(FilterTest, UnusedLocalizations)
{
    TempDir dir;
    const std::string root = dir.file("root");
    // Builds a package with an `Info.plist` and one 3000-byte strings file for each language, and
    // returns its path.
    auto bundle
        = [&](const std::string &name, const std::string &id, std::vector<std::string> languages) {
              const std::string app = root + "/" + name;
              makeDir(app + "/Contents/Resources");
              writeFile(app + "/Contents/Info.plist", infoPlist("x", id));
              for (const std::string &l : languages) {
                  makeDir(app + "/Contents/Resources/" + l + ".lproj");
                  writeFile(app + "/Contents/Resources/" + l + ".lproj/Localizable.strings",
                            std::string(3000, 's'));
              }
              return app;
          };
    // Has the kept language, under its long name, and one to spare, so its French part can go.
    const std::string both = bundle("Both.app", "com.example.both", {"English", "French"});
    // Contains none of the languages to keep. It must not be reported, since removing what is
    // there would leave it without a language.
    bundle("Foreign.app", "com.example.foreign", {"fr", "de"});
    // Has `en` and two more, and is passed over because of its vendor, whose name is recognised in
    // any letter case.
    bundle("Adobe.app", "COM.Adobe.Thing", {"en", "fr", "de"});
    const std::string linked = bundle("Linked.app", "com.example.linked", {});
    // Moves the resources out of the package and puts a link in their place. The `fr.lproj` there
    // would otherwise qualify, so its absence from the result shows that the link is not followed.
    sh("mv " + shellQuote(linked + "/Contents/Resources") + " " + shellQuote(root + "/res"));
    makeDir(root + "/res/en.lproj");
    makeDir(root + "/res/fr.lproj");
    writeFile(root + "/res/fr.lproj/x", "x");
    ASSERT_EQ(::symlink((root + "/res").c_str(), (linked + "/Contents/Resources").c_str()), 0);

    SearchRun run = runSearch(root, [](auto &s) { s.findLocalizations({"en"}); });
    // An assertion and not an expectation, because the next line takes the first result and needs
    // one to be there.
    ASSERT_EQ(run.delegate->paths(), std::vector<std::string>{both});
    const Value r = run.delegate->allResults()[0];
    EXPECT_EQ(r["KRLocalizationPaths"], Value::array({both + "/Contents/Resources/French.lproj"}));
    EXPECT_EQ(r["KRLocalizationNames"], Value::array({"French"}));
    // The size of the French file alone: the result counts what can be removed, not the package.
    EXPECT_EQ(r["NSFileSize"].toUInt64(), 3000u);
    KRItemSearchController::flushCache();
    // An empty list of languages to keep finds nothing; it does not make every localization
    // superfluous.
    SearchRun none = runSearch(root, [](auto &s) { s.findLocalizations({}); });
    EXPECT_TRUE(none.delegate->paths().empty());
}

TEST_F(FilterTest, UniversalBinaries)
{
    ScratchDir dir;
    const std::string root = dir.file("root");
    makeDir(root + "/tools");
    writeFile(root + "/tools/intel", fatExecutable(kMachI386, kMachX86_64));
    writeFile(root + "/tools/ppc", fatExecutable(kMachPPC, kMachPPC64));
    // Holds the same two flavors as the executable of Tool.app, yet neither search may return it:
    // it is left out because of its name.
    writeFile(root + "/tools/psmatlab.dylib", fatExecutable(kMachPPC, kMachI386));
    const std::string app = root + "/Tool.app";
    makeDir(app + "/Contents/MacOS");
    writeFile(app + "/Contents/Info.plist", infoPlist("Tool", "com.example.tool"));
    writeFile(app + "/Contents/MacOS/Tool", fatExecutable(kMachPPC, kMachI386));
    const std::string adobe = root + "/Adobe.app";
    makeDir(adobe + "/Contents/MacOS");
    writeFile(adobe + "/Contents/Info.plist", infoPlist("A", "com.adobe.reader"));
    // Would qualify by its slices, but the identifier in its `Info.plist` belongs to an excluded
    // vendor.
    writeFile(adobe + "/Contents/MacOS/A", fatExecutable(kMachPPC, kMachI386));

    SearchRun keep
        = runSearch(root, [](auto &s) { s.findFatBinariesIgnoringArchVariants(false, {}); });
    std::map<std::string, Value> byPath;
    for (const Value &r : keep.delegate->allResults())
        byPath[r["path"].asString()] = r;
    // The two plain tools and Tool.app. The map is keyed by path, so the results can arrive in any
    // order.
    EXPECT_EQ(byPath.size(), 3u);
    EXPECT_EQ(byPath[root + "/tools/intel"]["KRBinaryFlavors"].asString(), "Intel, Intel 64-bit");
    EXPECT_EQ(byPath[root + "/tools/ppc"]["KRBinaryFlavors"].asString(), "PowerPC, PowerPC 64-bit");
    // A package is reported under its own path, with the executable that was examined in a
    // separate key.
    EXPECT_EQ(byPath[app]["KRBundleBinary"].asString(), app + "/Contents/MacOS/Tool");
    // The PowerPC slice comes first in the file, but the names keep their fixed order.
    EXPECT_EQ(byPath[app]["KRBinaryFlavors"].asString(), "Intel, PowerPC");
    EXPECT_FALSE(byPath[app].contains("KRContainingBundlePath"));
    // The package's executable is not reported again as a loose file, and
    // a rejected item leaves nothing for the next result.
    for (const auto &[path, r] : byPath)
        EXPECT_FALSE(r.contains("KRContainingBundlePath")) << path;

    KRItemSearchController::flushCache();
    // With `true`, Intel and Intel 64-bit count as variants of one architecture, so `tools/intel`
    // drops out. The pair of PowerPC and PowerPC 64-bit is still reported, as is the package,
    // which mixes two families.
    SearchRun ignore
        = runSearch(root, [](auto &s) { s.findFatBinariesIgnoringArchVariants(true, {}); });
    const auto paths = ignore.delegate->paths();
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
              (std::set<std::string>{root + "/tools/ppc", app}));
}

TEST(FilterRules, ExcludedVendorsAndLanguageNames)
{
    TempDir dir;
    // Writes a package with the given property list and reads it back. The callers dereference the
    // result without a check, so the list must be one that can be read.
    auto bundleAt = [&](const std::string &name, const std::string &plist) {
        makeDir(dir.file(name + "/Contents"));
        writeFile(dir.file(name + "/Contents/Info.plist"), plist);
        return QMBundleInfo::read(dir.file(name));
    };
    // The vendor is recognised in upper case and behind a stray quotation mark.
    EXPECT_TRUE(isExcludedVendorBundle(*bundleAt("a.app", infoPlist("a", "\"COM.MICROSOFT.Word"))));
    EXPECT_FALSE(isExcludedVendorBundle(*bundleAt("b.app", infoPlist("b", "com.example.b"))));
    // No identifier here: the signature 8BIM is enough by itself.
    EXPECT_TRUE(isExcludedVendorBundle(
        *bundleAt("c.app",
                  "<plist version=\"1.0\"><dict><key>CFBundleSignature</key><string>8BIM</string>"
                  "</dict></plist>")));
    // The property list is empty, so the name of the package decides, and its extension may be in
    // upper case.
    EXPECT_TRUE(
        isExcludedVendorBundle(*bundleAt("Photoshop adapter.PLUGIN", "<plist><dict/></plist>")));
    EXPECT_EQ(languageDisplayName("fr", "en_US"), "French");
    // A language directory may carry the code or the English name, so both are kept. This is what
    // lets `English.lproj` count as `en` in the localization test.
    EXPECT_EQ(keptLanguageNames({"en"}), (std::set<std::string>{"en", "English"}));
}
