// fsck_hfs on volumes made by the HFS Plus builder: clean layouts pass, each
// seeded fault is reported, and the repair fixes what it may touch and
// nothing else.

#include "platform/hfsbuild/recipe.h"
#include "platform/hfsbuild/verifier.h"
#include "platform/hfsbuild/volumebuilder.h"
#include "platform/uniquefd.h"
#include "tests/support/command.h"
#include "tests/support/tempdir.h"
#include "tools/fsck_hfs/fsckhfs.h"

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>

using namespace kr;
using namespace kr::test;

namespace {

// The tree the tests put on their volumes. A catalog record holds eight extents of a fork, so the
// 12 and 30 pieces of /fragmented and /many spill into the extents overflow file and give its
// checks something to work on. The damage lines and the expected hashes refer to these paths, so a
// renamed entry has to be changed there too. The text ends in a newline because "corrupt" lines
// are appended directly to it.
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

// Builds through the newfs_hfs program and gives back the image path even when that failed; the
// failure is recorded, and later steps then fail on the image. The file names are fixed, so a
// second build in the same directory would replace the first.
std::string build(const TempDir &dir, const std::string &recipe)
{
    const std::string img = dir.file("v.img"), r = dir.file("v.recipe");
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // the program below reads it.
    std::ofstream(r) << recipe;
    auto made = runCommand(std::string(KR_NEWFS_HFS) + " --recipe " + shellQuote(r) + " "
                           + shellQuote(img));
    EXPECT_TRUE(made.ok()) << made.describe("newfs_hfs") << made.out;
    return img;
}

// Runs the real program, for its exit status and printed lines; check() below calls the library in
// this process instead. The options go in unquoted so that "-n -g" reaches the program as two
// arguments, while the path is quoted.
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

// Gives the problem codes, which the printed output carries only as message texts. The initialiser
// follows the field order of Options: mode, debug off, front end output on, device. A field
// inserted ahead of these would shift the values.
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
        // An exit status of 0 alone could hide an error message that did not count towards the
        // result, so the output is searched for one as well.
        EXPECT_EQ(r.out.find("(E,"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("(100%)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("appears to be OK"), std::string::npos) << r.out;
    }
}

// The bytes of every file's forks, read through the builder's independent
// verifier: path -> data and resource fork hashes.
std::map<std::string, std::string> fileHashes(const std::string &img)
{
    // Stays empty when the volume cannot be opened, so a comparison with a manifest that lists
    // files fails rather than passing by default.
    std::map<std::string, std::string> out;
    auto v = hfsbuild::Verifier::open(img);
    if (!v)
        return out;
    // The verdict is dropped on purpose: this also runs on damaged volumes, where only the
    // readable entries matter.
    v->verify();
    for (const auto &e : v->entries()) {
        if (e.folder)
            continue;
        // 0x00 and 0xFF are the HFS Plus fork type numbers of the data and the resource fork.
        auto d = v->readFork(e, 0x00), r = v->readFork(e, 0xFF);
        // A fork that cannot be read becomes "?", which no hexadecimal digest equals, so it shows
        // up as a mismatch against the manifest.
        out[e.path] = (d ? hfsbuild::sha256Hex(d->data(), d->size()) : "?") + "/"
                      + (r ? hfsbuild::sha256Hex(r->data(), r->size()) : "?");
    }
    return out;
}

// The builder's manifest in the same form.
std::map<std::string, std::string> manifestHashes(const hfsbuild::Manifest &m)
{
    // Folders are left out as in fileHashes(), so the two maps can be compared whole or by size.
    // Symlinks stay in, since their target is stored as fork data.
    std::map<std::string, std::string> out;
    for (const auto &e : m.entries)
        if (e.kind != hfsbuild::EntryKind::Folder)
            out[e.path] = e.data.sha256 + "/" + e.rsrc.sha256;
    return out;
}

// Builds in this process, unlike build(), because the caller needs the manifest: the hashes the
// contents should have, known without reading the volume back. When the recipe or the build fails,
// the failure is recorded and the manifest comes back empty, which a caller can test by its
// entries.
hfsbuild::Manifest buildWithManifest(const std::string &img, const std::string &recipe)
{
    auto spec = hfsbuild::parseRecipe(recipe);
    EXPECT_TRUE(spec.ok()) << (spec ? "" : spec.error().describe());
    if (!spec)
        return {};
    auto m = hfsbuild::buildVolume(*spec, {img, 0, 0});
    EXPECT_TRUE(m.ok()) << (m ? "" : m.error().describe());
    return m ? *m : hfsbuild::Manifest{};
}

// Compares byte by byte; a missing file also counts as different, because cmp then exits with an
// error.
bool sameFile(const std::string &a, const std::string &b)
{
    return runCommand("cmp -s " + shellQuote(a) + " " + shellQuote(b)).ok();
}

// Long runs of zeros become holes in the copy, so images of tens of megabytes take little room
// while reading back the same. An existing copy of that name is overwritten, which the interrupted
// repair test relies on.
std::string copyOf(const TempDir &dir, const std::string &img, const std::string &name)
{
    const std::string copy = dir.file(name);
    EXPECT_TRUE(runCommand("cp --sparse=always " + shellQuote(img) + " " + shellQuote(copy)).ok());
    return copy;
}

// The volumes the damage table runs on.
const char *kVolumes[] = {
    "volume size=32M journal extents-node-size=512",
    // The device ends 2 KiB after the last 4 KiB block: the alternate
    // header lies past the blocks, at the device's end.
    "volume size=32770K hfsx case-sensitive",
    "volume size=32M block-size=512",
    // A catalog of several levels: small nodes, many records.
    "volume size=48M catalog-node-size=4096 extents-node-size=512\n"
    "generate /more count=300 size=1K",
};

// One row of the damage table. The test builds each of the kVolumes layouts with the row's damage,
// so a line has to make sense on all of them.
struct DamageCase
{
    // A recipe line that starts with "corrupt ": the generator of the test names skips those eight
    // characters without looking.
    const char *line;
    // Spelled as problemName() gives it, because the findings are compared as strings.
    const char *problem; // the problem that must be among the findings
    const char *repair;  // "-y" or "-r"
    // Files whose bytes the damage itself changes: they are compared with
    // what could be read before the repair instead of with the manifest.
    std::vector<std::string> touched = {};
    bool cut = false; // the touched file loses what lay outside the volume
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DamageCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const DamageCase &c, std::ostream *os)
{
    *os << '"' << c.line << "\" " << c.repair;
}

class SeededDamage : public ::testing::TestWithParam<DamageCase>
{};

// Takes one kind of damage through its whole course on each layout: the damage is seen by an
// independent program, reported by a check that writes nothing, repaired, and confirmed as gone,
// and then the file contents are compared. The readings taken before the repair have to come
// first, since the repair works on the same image.
TEST_P(SeededDamage, IsReportedThenRepairedKeepingEveryFilesBytes)
{
    const DamageCase &c = GetParam();
    for (const char *volume : kVolumes) {
        SCOPED_TRACE(volume);
        TempDir dir;
        const std::string img = dir.file("v.img");
        const auto manifest
            = buildWithManifest(img, std::string(volume) + "\n" + kFiles + c.line + "\n");
        // The build has already recorded its failure; going on would only add errors about an
        // image that is not there.
        if (manifest.entries.empty())
            return;
        // Shows that the seeded fault really is on the volume. Otherwise a fault that was never
        // written could not be told from one that fsck_hfs overlooked.
        auto verified = runCommand(std::string(KR_HFSVERIFY) + " " + shellQuote(img));
        EXPECT_EQ(verified.status, 1) << "the builder's verifier misses the damage";
        // Taken before the repair for the files named in `touched`, whose bytes no longer match
        // the manifest once the damage is in.
        const auto before = fileHashes(img);

        // The check reports and writes nothing.
        const std::string untouched = copyOf(dir, img, "before.img");
        auto r = fsck("-n -d -f -g", img);
        EXPECT_EQ(r.status, 8) << r.out;
        EXPECT_NE(r.out.find("(E,\""), std::string::npos) << r.out;
        // The expected code has to be among the findings, not alone: one fault may show in several
        // checks, as a wrong bitmap bit can also upset the free count.
        const auto found = problemNames(check(img).found);
        EXPECT_NE(std::find(found.begin(), found.end(), c.problem), found.end())
            << ::testing::PrintToString(found);
        // Covers both checks above, the program's and the one in this process.
        EXPECT_TRUE(sameFile(img, untouched));

        auto repaired = fsck(std::string(c.repair) + " -g", img);
        EXPECT_EQ(repaired.status, 0) << repaired.out;
        EXPECT_NE(repaired.out.find("repaired successfully"), std::string::npos);
        // The repair's own verdict is not enough: a fresh check and the separate verifier both
        // have to find the volume consistent.
        auto again = fsck("-n -g", img);
        EXPECT_EQ(again.status, 0) << again.out;
        verified = runCommand(std::string(KR_HFSVERIFY) + " " + shellQuote(img));
        EXPECT_EQ(verified.status, 0) << verified.out;

        const auto after = fileHashes(img);
        const auto want = manifestHashes(manifest);
        // Catches files the repair added, which the loop over the manifest would not notice.
        EXPECT_EQ(after.size(), want.size());
        for (const auto &[path, hash] : want) {
            SCOPED_TRACE(path);
            // Ends the test when the file is gone, because at() below would throw for a missing
            // path.
            ASSERT_TRUE(after.count(path));
            const bool touched
                = std::find(c.touched.begin(), c.touched.end(), path) != c.touched.end();
            // Three outcomes: an untouched file has to match the manifest, a touched one has to
            // read as it did before the repair, and a cut one only has to exist still. For
            // "corrupt overlap" both sharing files belong to the second group, so separating their
            // blocks must keep what each of them showed.
            if (!touched) {
                EXPECT_EQ(after.at(path), hash);
            } else if (!c.cut) {
                EXPECT_EQ(after.at(path), before.at(path));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    SeededDamage,
    ::testing::Values(
        DamageCase{"corrupt free-count 5", "FREE_COUNT", "-y"},
        DamageCase{"corrupt free-count -1", "FREE_COUNT", "-y"},
        DamageCase{"corrupt bitmap-bit 8000", "BITMAP_ORPHANED_BLOCKS", "-y"},
        DamageCase{"corrupt bitmap-bit 0", "BITMAP_UNDER_ALLOCATED", "-y"},
        DamageCase{"corrupt valence /Applications 1", "FOLDER_COUNT", "-y"},
        DamageCase{"corrupt header-counts 2 -1", "VOLUME_COUNTS", "-y"},
        DamageCase{"corrupt thread-missing /readme.txt", "THREAD_MISSING", "-y"},
        DamageCase{"corrupt thread-extra 5000", "THREAD_ORPHANED", "-y"},
        DamageCase{"corrupt key-order catalog", "KEY_ORDER", "-y"},
        DamageCase{"corrupt key-order catalog", "KEY_ORDER", "-r"},
        DamageCase{"corrupt key-order extents", "KEY_ORDER", "-r"},
        DamageCase{"corrupt btree-header catalog leaf-records 3", "TREE_HEADER", "-y"},
        DamageCase{"corrupt btree-header extents free-nodes 1", "TREE_HEADER", "-y"},
        DamageCase{"corrupt btree-header catalog last-leaf 1", "TREE_HEADER", "-r"},
        DamageCase{"corrupt node-bitmap catalog 7", "TREE_HEADER", "-y"},
        DamageCase{"corrupt node-bitmap catalog 1", "NODE_STRUCTURE", "-y"},
        DamageCase{"corrupt alternate-header-missing", "ALTERNATE_HEADER", "-y"},
        DamageCase{"corrupt alternate-header-signature", "ALTERNATE_HEADER", "-y"},
        DamageCase{"corrupt overlap /fragmented /readme.txt",
                   "EXTENT_OVERLAP",
                   "-y",
                   {"/fragmented", "/readme.txt"}},
        DamageCase{
            "corrupt extent-outside /fragmented", "EXTENT_INVALID", "-y", {"/fragmented"}, true},
        DamageCase{"corrupt extent-record-orphan 7000", "EXTENT_INVALID", "-y"},
        DamageCase{
            "corrupt extent-record-missing /many", "FORK_BLOCK_COUNT", "-y", {"/many"}, true},
        DamageCase{"corrupt unmounted-bit", "NOT_UNMOUNTED", "-y"},
        DamageCase{"corrupt inconsistent-bit", "INCONSISTENT", "-y"}),
    [](const auto &info) {
        // Skips "corrupt " and the dash of the option, then turns what GoogleTest does not allow
        // in a name into underscores. The first row, "corrupt free-count 5" with "-y", becomes
        // "0_free_count_5_y".
        std::string n = std::string(info.param.line + 8) + "_" + (info.param.repair + 1);
        for (char &ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        // The index keeps the names distinct, as GoogleTest demands, even if two rows differ only
        // in characters that became underscores.
        return std::to_string(info.index) + "_" + n;
    });

TEST(FsckHfs, AMultiLevelCatalogIsRebuiltWithItsLevels)
{
    TempDir dir;
    const std::string img = dir.file("v.img");
    const auto m = buildWithManifest(img, std::string(kVolumes[3]) + "\n" + kFiles);
    // Reads the tree depth straight from the image. The catalog's first node is its header node: a
    // node descriptor of 14 bytes, then the header record, which begins with the depth as a
    // big-endian 16-bit number, hence bytes 14 and 15.
    auto depth = [&]() {
        auto v = hfsbuild::Verifier::open(img);
        EXPECT_TRUE(v.ok());
        v->verify();
        const auto &fork = v->header().catalogFile;
        uint8_t node[512];
        std::ifstream in(img, std::ios::binary);
        // The start block is widened to 64 bits before the multiplication, so the byte offset
        // cannot wrap at 4 GiB.
        in.seekg(std::streamoff(uint64_t(uint32_t(fork.extents[0].startBlock)) * m.blockSize));
        in.read(reinterpret_cast<char *>(node), sizeof node);
        return (node[14] << 8) | node[15];
    };
    // Secures the premise: if the catalog had a single level to begin with, the same test after
    // the rebuild would say nothing about index nodes.
    EXPECT_GE(depth(), 2);
    EXPECT_EQ(fsck("-r", img).status, 0);
    EXPECT_GE(depth(), 2);
    EXPECT_EQ(fsck("-n", img).status, 0);
    EXPECT_TRUE(runCommand(std::string(KR_HFSVERIFY) + " " + shellQuote(img)).ok());
    EXPECT_EQ(fileHashes(img), manifestHashes(m));
}

TEST(FsckHfs, APrimaryHeaderIsRestoredFromTheAlternate)
{
    for (const char *volume :
         {"volume size=32M journal", "volume size=32M block-size=512", "volume size=32770K hfsx"}) {
        SCOPED_TRACE(volume);
        TempDir dir;
        const std::string img = dir.file("v.img");
        const auto m = buildWithManifest(img, std::string(volume) + "\n" + kFiles);
        {
            std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
            const std::string zeros(512, '\0');
            // The primary volume header lies 1024 bytes into the volume and is 512 bytes long. The
            // enclosing block closes the stream, so the zeros are in the file before it is copied
            // and checked.
            f.seekp(1024);
            f.write(zeros.data(), 512);
        }
        const std::string before = copyOf(dir, img, "before.img");
        auto r = fsck("-n -g", img);
        EXPECT_EQ(r.status, 8) << r.out;
        EXPECT_NE(r.out.find("(E,\"Invalid primary volume header\",0)"), std::string::npos)
            << r.out;
        EXPECT_TRUE(sameFile(img, before));
        auto repaired = fsck("-y -g", img);
        EXPECT_EQ(repaired.status, 0) << repaired.out;
        EXPECT_EQ(fsck("-n", img).status, 0);
        EXPECT_TRUE(runCommand(std::string(KR_HFSVERIFY) + " " + shellQuote(img)).ok());
        EXPECT_EQ(fileHashes(img), manifestHashes(m));
    }
}

// HFSX folders can carry a count of their subfolders beside the valence, which counts files as
// well. /Applications holds one subfolder, Tool.app, so the seeded count is wrong while the
// folder's contents are intact.
TEST(FsckHfs, HfsxSubfolderCountsAreRepaired)
{
    TempDir dir;
    const std::string img = dir.file("v.img");
    const auto m = buildWithManifest(img,
                                     std::string("volume size=32M hfsx\n") + kFiles
                                         + "corrupt folder-count /Applications 2\n");
    auto r = fsck("-n -g", img);
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_NE(r.out.find("(E,\"Incorrect number of subfolders"), std::string::npos) << r.out;
    EXPECT_EQ(fsck("-y", img).status, 0);
    EXPECT_EQ(fsck("-n", img).status, 0);
    auto verified = runCommand(std::string(KR_HFSVERIFY) + " " + shellQuote(img));
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_EQ(fileHashes(img), manifestHashes(m));
}

// Replaces the first occurrence of `from` in the catalog file by `to`.
bool patchCatalog(const std::string &img,
                  const hfsbuild::Manifest &m,
                  const std::string &from,
                  const std::string &to)
{
    for (const auto &e : m.specialFiles) {
        // Takes only a catalog in one extent, where an offset in the file is the same distance
        // from the extent's start in the image. With more extents the computed position could fall
        // into another file's blocks.
        if (e.path != "(catalog)" || e.data.extents.size() != 1)
            continue;
        std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
        const uint64_t at = uint64_t(e.data.extents[0].start) * m.blockSize;
        std::string bytes(e.data.logicalSize, '\0');
        f.seekg(std::streamoff(at));
        f.read(bytes.data(), std::streamsize(bytes.size()));
        const size_t hit = bytes.find(from);
        if (hit == std::string::npos)
            return false;
        // Overwrites in place and moves nothing, so `to` needs the length of `from`; a longer one
        // would run into the bytes behind it. The keys from readmeKey() are all 28 bytes long.
        f.seekp(std::streamoff(at + hit));
        f.write(to.data(), std::streamsize(to.size()));
        return true;
    }
    return false;
}

// The key of /readme.txt's record: key length 26, parent 2, ten UTF-16 units.
std::string readmeKey(uint32_t parent, uint16_t nameLength)
{
    // Built from a list of characters because a string literal would end at the first zero byte.
    // The 26 counts what follows the length field: 4 bytes of parent, 2 of name length and 20 of
    // name. It also keeps a search off the file's thread record, which holds the same parent and
    // name but has other bytes in front. `nameLength` changes only the number stored, never the
    // name itself, so it can be made to lie.
    std::string k = {0,
                     26,
                     char(parent >> 24),
                     char(parent >> 16),
                     char(parent >> 8),
                     char(parent),
                     char(nameLength >> 8),
                     char(nameLength)};
    // Each ASCII letter becomes one big-endian UTF-16 unit: 'r' is written as 00 72.
    for (char c : std::string("readme.txt")) {
        k += '\0';
        k += c;
    }
    return k;
}

// Damages the key of one file record while its thread record, which repeats the parent and the
// name, stays intact. The repair has to bring the file back under its old path, which the final
// comparison by path and hash shows.
TEST(FsckHfs, DamagedKeysAreMendedFromTheirThreads)
{
    struct Case
    {
        const char *name;
        std::string to;
        const char *problem;
    };
    // A name of 51 units would need 102 bytes, far more than a key of 26 bytes can hold. In the
    // second case the key is well formed, but no folder has the id 9999.
    const Case cases[] = {
        {"a name length past the key", readmeKey(2, 51), "NODE_STRUCTURE"},
        {"a parent that does not exist", readmeKey(9999, 10), "PARENT_MISSING"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string img = dir.file("v.img");
        const auto m = buildWithManifest(img, std::string("volume size=32M\n") + kFiles);
        // Stops here if the key was not found, since the rest would then examine an undamaged
        // volume.
        ASSERT_TRUE(patchCatalog(img, m, readmeKey(2, 10), c.to));
        const auto found = problemNames(check(img).found);
        EXPECT_NE(std::find(found.begin(), found.end(), c.problem), found.end())
            << ::testing::PrintToString(found);
        auto repaired = fsck("-y -g", img);
        EXPECT_EQ(repaired.status, 0) << repaired.out;
        EXPECT_EQ(fsck("-n", img).status, 0);
        auto verified = runCommand(std::string(KR_HFSVERIFY) + " " + shellQuote(img));
        EXPECT_EQ(verified.status, 0) << verified.out;
        // The file is back under its own name, with its bytes.
        EXPECT_EQ(fileHashes(img), manifestHashes(m));
    }
}

// The wrong free count is damage that "-y" mends on other volumes. With it in place, an image that
// stays identical shows that the waiting journal held the repair back, not that there was nothing
// to do.
TEST(FsckHfs, JournalThatNeedsReplayIsNotRepaired)
{
    TempDir dir;
    const std::string img = build(dir,
                                  std::string("volume size=32M journal\n") + kFiles
                                      + "corrupt journal-dirty\ncorrupt free-count 3\n");
    const std::string before = copyOf(dir, img, "before.img");
    auto r = fsck("-y -g", img);
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_TRUE(sameFile(img, before));
}

// Damage no repair can undo ends 8 with the volume as it was.
TEST(FsckHfs, UnrecoverableDamageLeavesTheVolumeUnchanged)
{
    struct Case
    {
        const char *name;
        // Gets the open image and the manifest, which tells where the structures lie.
        std::function<void(std::fstream &, const hfsbuild::Manifest &)> damage;
    };
    const Case cases[] = {
        {"both headers",
         [](std::fstream &f, const hfsbuild::Manifest &m) {
             const std::string zeros(512, '\0');
             f.seekp(1024);
             f.write(zeros.data(), 512);
             // The alternate header starts 1024 bytes before the end of the volume. With both
             // copies gone nothing says where the trees are.
             f.seekp(std::streamoff(m.volumeBytes - 1024));
             f.write(zeros.data(), 512);
         }},
        {"every catalog leaf",
         [](std::fstream &f, const hfsbuild::Manifest &m) {
             // A lambda called on the spot that finds the catalog's entry. The lookup is separate
             // because ASSERT_NE works only in a function that returns nothing; when it fails it
             // leaves the damage function, not the whole test.
             const auto *cat = [&]() -> const hfsbuild::ManifestEntry * {
                 for (const auto &e : m.specialFiles)
                     if (e.path == "(catalog)")
                         return &e;
                 return nullptr;
             }();
             ASSERT_NE(cat, nullptr);
             // All but the header node.
             uint8_t head[64];
             const uint64_t at = uint64_t(cat->data.extents[0].start) * m.blockSize;
             f.seekg(std::streamoff(at));
             f.read(reinterpret_cast<char *>(head), sizeof head);
             // The node size is at offset 32: 14 bytes of node descriptor, then 18 bytes of header
             // record in front of it. The bytes 10 00 give 4096.
             const uint32_t nodeSize = (head[32] << 8) | head[33];
             std::vector<char> zeros(cat->data.logicalSize - nodeSize, 0);
             // The single write below covers the rest of the file, so the file has to be
             // contiguous; otherwise the zeros would spill over whatever follows the first extent.
             ASSERT_EQ(cat->data.extents.size(), 1u);
             f.seekp(std::streamoff(at + nodeSize));
             f.write(zeros.data(), std::streamsize(zeros.size()));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string img = dir.file("v.img");
        const auto m = buildWithManifest(img, std::string("volume size=32M\n") + kFiles);
        {
            std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
            c.damage(f, m);
        }
        const std::string before = copyOf(dir, img, "before.img");
        EXPECT_EQ(fsck("-n -g", img).status, 8);
        // Both modes run on the same image. That works because each has to leave it as it was,
        // which is compared after every run.
        for (const char *mode : {"-y -g", "-r -g"}) {
            auto r = fsck(mode, img);
            EXPECT_EQ(r.status, 8) << r.out;
            EXPECT_TRUE(sameFile(img, before)) << mode;
        }
    }
}

// A write that fails at any point of a repair leaves a volume the check
// reports and the next repair mends, with every file's bytes.
TEST(FsckHfs, InterruptedRepairsAreFinishedByTheNextRepair)
{
    struct Case
    {
        const char *damage;
        fsckhfs::Mode mode;
    };
    const Case cases[] = {
        {"corrupt key-order catalog\ncorrupt valence /Applications 1\ncorrupt "
         "extent-record-orphan 7000\ncorrupt bitmap-bit 8000\n",
         fsckhfs::Mode::Repair},
        {"corrupt overlap /fragmented /readme.txt\ncorrupt thread-missing /empty\n",
         fsckhfs::Mode::Rebuild},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.damage);
        TempDir dir;
        const std::string base = dir.file("base.img");
        const auto m = buildWithManifest(base,
                                         std::string("volume size=32M journal "
                                                     "extents-node-size=512\n")
                                             + kFiles + c.damage);
        // The overlap changes what /fragmented and /readme.txt contain, so those two are compared
        // with their state before any repair and the others with the manifest.
        const auto wanted = fileHashes(base);
        bool finished = false;
        int n = 0;
        // `n` is the index of the write that fails. The limit of 200 ends the loop should no run
        // ever complete, and the test after it then fails.
        for (; !finished && n < 200; ++n) {
            SCOPED_TRACE("failing write " + std::to_string(n));
            // Each round starts from the same damage, because the previous one left a mended image
            // under this name.
            const std::string img = copyOf(dir, base, "v.img");
            int writes = 0;
            fsckhfs::Options options{c.mode, false, true, img};
            options.writeFault = [&](uint64_t, size_t size) {
                // Flushes neither fail nor count, so `n` numbers real writes only.
                if (size == 0)
                    return 0;
                // Only write `n` fails. The counter moves on even then, so it ends above `n`
                // exactly when the failure was reached.
                return writes++ == n ? EIO : 0;
            };
            std::ostringstream out;
            const auto outcome = fsckhfs::runCheck(options, out);
            // For a repair of 9 writes, rounds 0 to 8 each break one of them. In round 9 the
            // counter stops at 9, which is not above `n`, so nothing failed.
            if (writes <= n) {
                // Every write went through: the repair is complete.
                EXPECT_EQ(outcome.exitStatus, 0) << out.str();
                finished = true;
            } else {
                EXPECT_EQ(outcome.exitStatus, 8) << out.str();
                EXPECT_EQ(fsck("-n", img).status, 8);
                // A plain repair follows even when the interrupted run was a rebuild, so what a
                // rebuild leaves behind must not need another rebuild.
                auto second = fsck("-y", img);
                EXPECT_EQ(second.status, 0) << second.out;
            }
            EXPECT_EQ(fsck("-n", img).status, 0);
            EXPECT_TRUE(runCommand(std::string(KR_HFSVERIFY) + " " + shellQuote(img)).ok());
            const auto after = fileHashes(img);
            for (const auto &[path, hash] : manifestHashes(m))
                if (path != "/fragmented" && path != "/readme.txt") {
                    EXPECT_EQ(after.at(path), hash) << path;
                }
            for (const char *p : {"/fragmented", "/readme.txt"})
                EXPECT_EQ(after.at(p), wanted.at(p)) << p;
        }
        EXPECT_TRUE(finished);
        // The header mark, the tree and bitmap writes, the header switch and
        // the clean mark were each interrupted at least once.
        EXPECT_GE(n, 8);
        // The loop adds one more to `n` after the complete run: with 9 writes it ends at 10, and 9
        // were interrupted.
        std::cout << "repair interrupted at each of " << n - 1 << " writes\n";
    }
}

TEST(FsckHfs, JournalSwitchesOnAndOff)
{
    for (const char *volume : {"volume size=32M", "volume size=32M hfsx block-size=512"}) {
        SCOPED_TRACE(volume);
        TempDir dir;
        const std::string img = dir.file("v.img");
        const auto m = buildWithManifest(img, std::string(volume) + "\n" + kFiles);
        // Reads the journal bit from the volume header through the verifier, independently of what
        // switchJournal() reports.
        auto journaled = [&]() {
            auto v = hfsbuild::Verifier::open(img);
            EXPECT_TRUE(v.ok());
            v->verify();
            return bool(uint32_t(v->header().attributes) & hfsbuild::kAttrJournaled);
        };
        // Probes the image directly, without blkid's cache. The output is compared after each
        // switch, so what blkid tells about the volume must not change with the journal.
        auto blkid = [&]() { return runCommand("blkid -p -o export " + shellQuote(img)).out; };
        const std::string probed = blkid();
        // Turning it on a second time shows that switching off left nothing in the way, and it
        // leaves the volume journaled for the repeated switch at the end.
        for (bool on : {true, false, true}) {
            SCOPED_TRACE(on ? "on" : "off");
            UniqueFd fd(::open(img.c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_TRUE(fd);
            std::string why;
            EXPECT_EQ(fsckhfs::switchJournal(fd.get(), on, &why), 0) << why;
            // Closes the image before other programs and the verifier open it.
            fd.reset();
            EXPECT_EQ(journaled(), on);
            auto r = fsck("-n", img);
            EXPECT_EQ(r.status, 0) << r.out;
            auto verified = runCommand(std::string(KR_HFSVERIFY) + " " + shellQuote(img));
            EXPECT_EQ(verified.status, 0) << verified.out;
            EXPECT_EQ(blkid(), probed);
            const auto hashes = fileHashes(img);
            // A journaled volume has two more files in its root folder, the journal info block and
            // the journal, and the verifier lists them. Switching off has to remove both again.
            EXPECT_EQ(hashes.size(), manifestHashes(m).size() + (on ? 2 : 0));
            for (const auto &[path, hash] : manifestHashes(m))
                EXPECT_EQ(hashes.at(path), hash) << path;
        }
        // Switching to the state the volume has changes nothing.
        const std::string before = copyOf(dir, img, "before.img");
        UniqueFd fd(::open(img.c_str(), O_RDWR | O_CLOEXEC));
        std::string why;
        EXPECT_EQ(fsckhfs::switchJournal(fd.get(), true, &why), 0) << why;
        EXPECT_TRUE(sameFile(img, before));
    }
}

TEST(FsckHfs, JournalProgramAnswersWithTheDiskUtilityMessages)
{
    TempDir dir;
    const std::string img = build(dir, std::string("volume size=32M\n") + kFiles);
    const std::string tool = KR_HFSJOURNAL;
    auto on = runCommand(tool + " enable " + shellQuote(img));
    EXPECT_EQ(on.status, 0) << on.out;
    EXPECT_NE(on.out.find("Journaling has been enabled"), std::string::npos) << on.out;
    EXPECT_EQ(fsck("-n", img).status, 0);
    auto off = runCommand(tool + " disable " + shellQuote(img));
    EXPECT_EQ(off.status, 0) << off.out;
    EXPECT_NE(off.out.find("Journaling has been disabled"), std::string::npos) << off.out;
    EXPECT_EQ(fsck("-n", img).status, 0);
    EXPECT_TRUE(runCommand(std::string(KR_HFSVERIFY) + " " + shellQuote(img)).ok());
    // A wrong word is a usage error and exits 2, while a device that cannot be opened exits 1.
    EXPECT_EQ(runCommand(tool + " toggle " + shellQuote(img)).status, 2);
    auto missing = runCommand(tool + " enable " + shellQuote(dir.file("absent.img")));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out.find("Journaling has been"), std::string::npos);
}

// The refusal has to come before the first write: the answer is 8 with a reason, and the image
// stays identical although the descriptor is open for writing.
TEST(FsckHfs, JournalIsNotSwitchedOnADamagedVolume)
{
    TempDir dir;
    const std::string img = build(
        dir, std::string("volume size=32M\n") + kFiles + "corrupt valence /Applications 1\n");
    const std::string before = copyOf(dir, img, "before.img");
    UniqueFd fd(::open(img.c_str(), O_RDWR | O_CLOEXEC));
    std::string why;
    EXPECT_EQ(fsckhfs::switchJournal(fd.get(), true, &why), 8);
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(sameFile(img, before));
}

TEST(FsckHfs, ProgressAndMessageLinesHaveTheReaderFormat)
{
    TempDir dir;
    // The volume gets a name so that the argument line of the closing message has a known value to
    // look for.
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
        // Progress lines such as "(40%)" have neither a message form nor arguments, so they are
        // passed over before the format is tested.
        if (l.size() > 2 && l.compare(l.size() - 2, 2, "%)") == 0) {
            sawPercent = true;
            continue;
        }
        ASSERT_TRUE(l.rfind("(S,\"", 0) == 0 || l.rfind("(E,\"", 0) == 0) << l;
        // The count follows the last comma, as the text itself may contain commas. From "2)" the
        // conversion stops at the bracket and gives 2.
        const int n = std::stoi(l.substr(l.rfind(',') + 1));
        ASSERT_LE(i + n, lines.size() - 1);
        sawArgs = sawArgs || n > 0;
        // Steps over the argument lines, which are free text and would fail the format test above.
        i += size_t(n);
    }
    // Without these two the loop would also pass on output that had no arguments or no progress at
    // all.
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

TEST(FsckHfs, RebuildOfASoundVolumeAndUsageErrors)
{
    TempDir dir;
    const std::string img = build(dir, std::string("volume size=16M\n") + kFiles);
    // A rebuild on a volume without faults still has to succeed, report no error and leave a
    // volume that both checkers accept.
    auto r = fsck("-r -d -f -g", img);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("(E,\""), std::string::npos) << r.out;
    EXPECT_EQ(fsck("-n", img).status, 0);
    EXPECT_TRUE(runCommand(std::string(KR_HFSVERIFY) + " " + shellQuote(img)).ok());
    EXPECT_EQ(fsck("-q", img).status, 8);
    // Checking only and repairing contradict each other, so the pair is refused as a usage error.
    EXPECT_EQ(fsck("-n -y", img).status, 8);
    EXPECT_EQ(fsck("-n", dir.file("absent.img")).status, 8);
    // Not HFS Plus at all.
    ASSERT_TRUE(makeSparseImage(dir.file("zero.img"), 1 << 20));
    // An image of 1 MiB of zeros has no volume header, neither primary nor alternate, so the check
    // and the repair both have to answer 8.
    EXPECT_EQ(fsck("-n -g", dir.file("zero.img")).status, 8);
    EXPECT_EQ(fsck("-y -g", dir.file("zero.img")).status, 8);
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
        // The exact status matters: a crash or an endless walk through the tree would not end with
        // 8.
        EXPECT_EQ(r.status, 8) << r.out;
        // The records are still there to rebuild the tree from.
        auto repaired = fsck("-y -g", img);
        EXPECT_EQ(repaired.status, 0) << repaired.out;
        EXPECT_EQ(fsck("-n", img).status, 0);
        EXPECT_TRUE(runCommand(std::string(KR_HFSVERIFY) + " " + shellQuote(img)).ok());
    }
}
