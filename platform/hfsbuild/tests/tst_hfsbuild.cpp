/*
 * Builds HFS+ and HFSX images in temporary directories, most of them from text recipes, and checks
 * them with the project's own verifier and, where it is installed, with blkid. The usual path is
 * parseRecipe, buildVolume, Verifier::open, then verify, with an empty table or an exact set of
 * finding codes as the expected result. Corruption cases damage an image through a recipe
 * statement or by patching its bytes, then open a new verifier on it. Verification comes before
 * the manifest comparison and before lookups by path. The later tests cover name folding and
 * order, recipe errors and the two command-line entry points.
 */
#include "platform/hfsbuild/commandline.h"
#include "platform/hfsbuild/hfsformat.h"
#include "platform/hfsbuild/names.h"
#include "platform/hfsbuild/recipe.h"
#include "platform/hfsbuild/verifier.h"
#include "platform/hfsbuild/volumebuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kr::hfsbuild;

namespace {

// Owns a fresh directory and removes it with all its contents on destruction. Tests declare it
// before the verifiers and streams that use its files, so it is destroyed after them.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/hfsbuild-XXXXXX";
        m_path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Returns what the shell command wrote to standard output. The exit status is dropped, so a
// command that fails silently and one that has nothing to say both give an empty string.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

// Parses blkid's KEY=value lines into a map. The -p option probes the image itself instead of
// using blkid's cache. If blkid recognises nothing the map stays empty, and the callers'
// operator[] lookups then yield empty strings that fail their comparisons.
std::map<std::string, std::string> blkid(const std::string &path)
{
    std::map<std::string, std::string> kv;
    std::istringstream in(run("blkid -p -o export '" + path + "' 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value;
        for (size_t i = eq + 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            value += line[i];
        }
        kv[line.substr(0, eq)] = value;
    }
    return kv;
}

bool haveBlkid()
{
    // The shell returns a non-zero status when it can't find the command, so a missing blkid gives
    // false here.
    return std::system("blkid -V >/dev/null 2>&1") == 0;
}

std::string lower(std::string s)
{
    // The lambda takes unsigned char because tolower is undefined for negative char values.
    std::transform(
        s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Parses and builds in one step. A function that returns a value can't use ASSERT, so a failure is
// recorded with EXPECT and an empty manifest comes back. A caller that can't go on without a
// volume must check for that itself.
Manifest buildFrom(const std::string &recipe, const std::string &image)
{
    auto spec = parseRecipe(recipe);
    EXPECT_TRUE(spec.ok()) << (spec ? "" : spec.error().describe());
    if (!spec)
        return {};
    auto m = buildVolume(*spec, Target{image});
    EXPECT_TRUE(m.ok()) << (m ? "" : m.error().describe());
    return m ? *m : Manifest{};
}

// Reduces the findings to their distinct codes. Order and repetition are lost, so the tests pin
// which kinds of damage are reported and not how often.
std::set<std::string> codes(const Verifier &v)
{
    std::set<std::string> s;
    for (const auto &f : v.findings())
        s.insert(f.code);
    return s;
}

// Reads a B-tree's header record straight from the image, without the verifier. The header node is
// the first node of the tree's file, so the first extent is enough to find it. Extents count
// blocks from the start of the volume, hence the added volumeOffset.
BTHeaderRec treeHeader(const std::string &image, const Manifest &m, const char *special)
{
    for (const auto &e : m.specialFiles) {
        if (e.path == special) {
            std::ifstream f(image, std::ios::binary);
            f.seekg(std::streamoff(m.volumeOffset + uint64_t(e.data.extents[0].start) * m.blockSize
                                   + kHeaderRecOffset));
            uint8_t buf[sizeof(BTHeaderRec)];
            f.read(reinterpret_cast<char *>(buf), sizeof buf);
            return loadAt<BTHeaderRec>(buf);
        }
    }
    return {};
}

// Shared contents for most volumes. Other tests depend on the details: the text of /readme.txt,
// the target of /link, the single subfolder in /Applications and the many extents of /fragmented.
// The text starts and ends with a newline, so statements can be joined on either side.
const char *kFiles = R"(
folder /Applications
folder /Applications/Tool.app
file /Applications/Tool.app/run data=seed:3:70K rsrc=text:resource
file /readme.txt data=text:"hello, volume" type=TEXT creator=ttxt
file /empty
file /fragmented data=seed:5:300K pieces=12
symlink /link /readme.txt
xattr /readme.txt com.example.note text:noted
)";

} // namespace

// ---------------------------------------------------------------------------
// Layouts: each one verifies clean, reads back as the manifest says, and is
// recognised by blkid with its label and UUID.

struct LayoutCase
{
    // Becomes part of the gtest test name, so it may hold only letters, digits and underscores,
    // and must be unique in the table.
    const char *name;
    // The whole volume statement without its newline, which the test adds.
    const char *volume;
    // Statements placed after kFiles, so they can refer to its paths, as the bootcache lines do.
    const char *extra;
};

// Fixture for the table-driven case only. The plain TEST(Layouts, ...) cases share the suite name
// but not this class.
class Layouts : public ::testing::TestWithParam<LayoutCase>
{};

// gtest finds this by argument-dependent lookup. Without it a failure message would dump the
// struct's bytes, which are just pointers.
void PrintTo(const LayoutCase &c, std::ostream *os)
{
    *os << c.name;
}

TEST_P(Layouts, VerifyReadBackAndBlkid)
{
    const LayoutCase &c = GetParam();
    TempDir dir;
    std::string img = dir.file("v.img");
    std::string recipe = std::string(c.volume) + "\n" + kFiles + c.extra;
    Manifest m = buildFrom(recipe, img);
    // buildFrom has already recorded any build failure; this stops the test before it works on an
    // image that isn't there.
    ASSERT_GT(m.totalBlocks, 0u);

    auto v = Verifier::open(img);
    ASSERT_TRUE(v.ok());
    v->verify();
    // An empty table means no findings. It is checked before and after the manifest comparison, so
    // a failure shows whether the structure or the comparison is at fault.
    EXPECT_EQ(v->table(), "") << c.name;
    v->compareManifest(m);
    EXPECT_EQ(v->table(), "") << c.name;
    // Every file read back through the verifier's own catalog walk.
    const VerifiedEntry *e = v->find("/readme.txt");
    ASSERT_NE(e, nullptr);
    auto bytes = v->readFork(*e, kForkData);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "hello, volume");
    // A symlink keeps its target path as the contents of its data fork, so it is read like a file.
    const VerifiedEntry *l = v->find("/link");
    ASSERT_NE(l, nullptr);
    auto target = v->readFork(*l, kForkData);
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(std::string(target->begin(), target->end()), "/readme.txt");

    // GTEST_SKIP returns from the test, so the blkid part comes last and the checks above still
    // run on machines without it.
    if (!haveBlkid())
        GTEST_SKIP() << "blkid is not installed";
    auto id = blkid(img);
    // HFSX and wrapped volumes are expected to give this same type, so the value doesn't depend on
    // the case.
    EXPECT_EQ(id["TYPE"], "hfsplus") << c.name;
    // blkid reads the first leaf at the start of its block, so it finds no
    // label when catalog nodes are smaller than blocks (64 KiB blocks).
    if (m.blockSize <= 32768) {
        EXPECT_EQ(id["LABEL"], m.name) << c.name;
    }
    // Both sides are lowered because the case of the hex digits carries no meaning.
    EXPECT_EQ(lower(id["UUID"]), lower(m.uuid)) << c.name;
}

// The cases vary block size, signature, name comparison, journal and wrapper, then force the less
// common structures. For example, /Case and /case can coexist only in the case-sensitive volume. A
// file record holds eight extents, so 300 pieces leave 292 for the extents tree, or 37 records of
// eight, and 20 resource pieces leave 12, or two records.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Layouts,
    ::testing::Values(
        LayoutCase{"hfsplus512", "volume size=24M block-size=512 name=Plain512", ""},
        LayoutCase{"hfsplus4096", "volume size=48M block-size=4096 name=\"Plain 4K\"", ""},
        LayoutCase{"hfsplus64k", "volume size=64M block-size=64K name=Big", ""},
        LayoutCase{"hfsx_folding", "volume size=32M hfsx name=Folding", "file /Case data=text:x\n"},
        LayoutCase{"hfsx_binary",
                   "volume size=32M case-sensitive name=Binary",
                   "file /Case data=text:x\nfile /case data=text:y\n"},
        LayoutCase{"journaled", "volume size=64M journal name=Journaled", ""},
        LayoutCase{"wrapped", "volume size=40M wrapper journal name=Wrapped", ""},
        LayoutCase{
            "wrapped_hfsx_512", "volume size=40M block-size=512 wrapper hfsx name=WrapX", ""},
        LayoutCase{"multilevel_catalog",
                   "volume size=64M catalog-node-size=4096 name=ManyFiles",
                   "generate /many count=600 size=1K\n"},
        LayoutCase{"overflow_extents",
                   "volume size=64M extents-node-size=512 name=Overflow",
                   "file /pieces data=seed:8:2M pieces=300 rsrc=seed:9:100K rsrc-pieces=20\n"},
        LayoutCase{"hot_and_bootcache",
                   "volume size=64M journal name=Profiles",
                   "file /hot data=seed:2:8K hot=50\nbootcache /fragmented batch=2\n"
                   "bootcache /readme.txt batch=1\nbootcache-order little\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Makes sure that small nodes really produce index levels, so the multilevel layouts above can't
// pass with a single leaf. File records of 248 bytes for 600 files need about 149,000 bytes, far
// over one 4096-byte node. The 37 overflow records of /pieces carry 64 bytes of extents apiece,
// 2368 in all, against 512-byte nodes.
TEST(Layouts, TreesHaveTheDepthTheCaseAsksFor)
{
    TempDir dir;
    std::string img = dir.file("v.img");
    Manifest m = buildFrom("volume size=64M catalog-node-size=4096 extents-node-size=512\n"
                           "generate /many count=600 size=1K\n"
                           "file /pieces data=seed:8:2M pieces=300\n",
                           img);
    EXPECT_GE(treeHeader(img, m, "(catalog)").treeDepth.get(), 2);
    EXPECT_GE(treeHeader(img, m, "(extents)").treeDepth.get(), 2);
    const ManifestEntry *p = m.find("/pieces");
    ASSERT_NE(p, nullptr);
    // The manifest lists the full run of extents, including those that overflow the catalog
    // record.
    EXPECT_EQ(p->data.extents.size(), 300u);
}

TEST(Layouts, SparseHalfTerabyteVolumeCostsOnlyItsMetadata)
{
    TempDir dir;
    std::string img = dir.file("big.img");
    Manifest m = buildFrom(
        "volume size=500G journal name=Huge\nfile /a data=seed:1:1M\nfile /h data=text:hot hot=9\n",
        img);
    // 500 GiB divided by 4096-byte blocks is 131,072,000.
    ASSERT_EQ(m.totalBlocks, 131072000u);
    struct stat st
    {};
    ASSERT_EQ(::stat(img.c_str(), &st), 0);
    // st_size is the apparent length and includes the holes, while st_blocks below counts what is
    // really allocated, in units of 512 bytes.
    EXPECT_EQ(uint64_t(st.st_size), 500ull << 30);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 256ull << 20); // metadata and a little data

    // Ordinary data starts after the metadata zone; the hot file lies inside.
    EXPECT_EQ(metadataZoneBlocks(500ull << 30, 4096, true), 425984u);
    // The zone's 425,984 blocks of 4096 bytes come to 1664 MiB, and block numbers start at 0, so
    // this is the first block past the zone.
    EXPECT_GE(m.find("/a")->data.extents[0].start, 425984u);
    EXPECT_LT(m.find("/h")->data.extents[0].start, 425984u);

    auto v = Verifier::open(img);
    ASSERT_TRUE(v.ok());
    v->verify();
    v->compareManifest(m);
    EXPECT_EQ(v->table(), "");
    if (!haveBlkid())
        GTEST_SKIP() << "blkid is not installed";
    auto id = blkid(img);
    EXPECT_EQ(id["TYPE"], "hfsplus");
    EXPECT_EQ(id["LABEL"], "Huge");
    EXPECT_EQ(lower(id["UUID"]), lower(m.uuid));
}

// Zero means that the volume has no zone. The cases show that both a large size and a journal are
// needed, and leave the exact size limit open between 9 and 100 GiB.
TEST(Layouts, MetadataZoneOnlyForLargeJournaledVolumes)
{
    EXPECT_EQ(metadataZoneBlocks(9ull << 30, 4096, true), 0u);
    EXPECT_EQ(metadataZoneBlocks(500ull << 30, 4096, false), 0u);
    EXPECT_GT(metadataZoneBlocks(100ull << 30, 4096, true), 0u);
}

// 20,000 bytes need five blocks of 4096, which 2+3 supplies exactly. The higher run comes first on
// purpose: extents are in file order, so sorting them by block number would scramble the contents.
TEST(Layouts, ExplicitExtentsAreKeptExactly)
{
    TempDir dir;
    std::string img = dir.file("v.img");
    Manifest m
        = buildFrom("volume size=32M\nfile /p data=seed:4:20000 data-extents=6000+2,5000+3\n", img);
    const ManifestEntry *p = m.find("/p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data.extents, (std::vector<Extent>{{6000, 2}, {5000, 3}}));
    auto v = Verifier::open(img);
    ASSERT_TRUE(v.ok());
    v->verify();
    v->compareManifest(m);
    EXPECT_EQ(v->table(), "");
}

// Uses a VolumeSpec directly, since the recipe statements have no way to set the playlist's
// extents.
TEST(Layouts, PlaylistGoesWhereItIsPlaced)
{
    TempDir dir;
    VolumeSpec s;
    s.sizeBytes = 32 << 20;
    EntrySpec a;
    a.path = "/a";
    a.data.content = Content::seeded(1, 20000);
    s.entries.push_back(a);
    s.bootCache = {{"/a", 1}};
    s.playlistExtents = {{5000, 1}};
    const std::string img = dir.file("v.img");
    auto m = buildVolume(s, Target{img});
    ASSERT_TRUE(m.ok()) << m.error().describe();
    const ManifestEntry *p = m->find(kPlaylistPath);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data.extents, (std::vector<Extent>{{5000, 1}}));
    auto v = Verifier::open(img);
    ASSERT_TRUE(v.ok());
    v->verify();
    v->compareManifest(*m);
    EXPECT_EQ(v->table(), "");

    // Refused: taken by a file, outside the volume, too small (two entries
    // of 20 bytes past 4096 would need two blocks), and without a playlist.
    struct Bad
    {
        const char *why;
        std::function<void(VolumeSpec &)> change;
    };
    const std::vector<Bad> bad = {
        {"overlap",
         [](VolumeSpec &b) {
             // The file's five blocks are 5000 to 5004, and the playlist wants block 5000.
             b.entries[0].data.extents = {{5000, 5}};
         }},
        {"outside",
         [](VolumeSpec &b) {
             // 32 MiB holds 8192 blocks of 4096 bytes, so block 9000 doesn't exist.
             b.playlistExtents = {{9000, 1}};
         }},
        {"no playlist", [](VolumeSpec &b) { b.bootCache.clear(); }},
        {"too small",
         [](VolumeSpec &b) {
             // 205 entries of 20 bytes take 4100 bytes, more than the one block given below.
             b.bootCache.assign(205, {"/a", 1});
             b.playlistExtents = {{5000, 1}};
         }},
    };
    for (const Bad &c : bad) {
        // Starts again from the good spec, so the one change is the only reason for the refusal.
        VolumeSpec b = s;
        c.change(b);
        auto r = buildVolume(b, Target{dir.file("bad.img")});
        EXPECT_FALSE(r.ok()) << c.why;
        ::unlink(dir.file("bad.img").c_str());
    }
}

TEST(Layouts, VolumeInASliceOfAFile)
{
    TempDir dir;
    std::string img = dir.file("disk.img");
    auto spec = parseRecipe("volume size=16M name=Slice\nfile /a data=seed:1:10K\n");
    ASSERT_TRUE(spec.ok());
    // The volume begins 1 MiB into the file. The verifier below must be given the same offset, and
    // the 16 MiB length from the recipe, both in bytes.
    auto m = buildVolume(*spec, Target{img, 1 << 20, 0});
    ASSERT_TRUE(m.ok()) << m.error().describe();
    EXPECT_EQ(m->volumeOffset, 1u << 20);
    auto v = Verifier::open(img, 1 << 20, 16 << 20);
    ASSERT_TRUE(v.ok());
    v->verify();
    v->compareManifest(*m);
    EXPECT_EQ(v->table(), "");
}

TEST(Layouts, RefusesWhatCannotBeBuilt)
{
    TempDir dir;
    struct Bad
    {
        const char *recipe;
    };
    // These recipes are valid as text, so the refusal has to come from buildVolume. For instance,
    // 100K needs 25 blocks but gets one, block 999999 is past the end of a 32M volume, and /a
    // claims blocks 100 and 101 while /b claims 101 again.
    for (const char *r : {
             "volume size=32M block-size=3000\n",
             "volume size=16K\n",
             "volume size=32M\nfile /a data=text:x\nfile /A data=text:y\n", // same name when folded
             "volume size=32M\nfile /a data=seed:1:100K data-extents=10+1\n",
             "volume size=32M\nfile /a data=text:x data-extents=999999+1\n",
             "volume size=32M\nfile /a data=text:x data-extents=100+2\nfile /b data=text:y "
             "data-extents=101+1\n",
             "volume size=1M\nfile /a data=seed:1:2M\n",
         }) {
        auto spec = parseRecipe(r);
        ASSERT_TRUE(spec.ok()) << r;
        auto m = buildVolume(*spec, Target{dir.file("bad.img")});
        EXPECT_FALSE(m.ok()) << r;
        ::unlink(dir.file("bad.img").c_str());
    }
}

// A device node that is missing (a partition dropped a moment ago) is refused;
// no regular file takes its place in /dev. Image files elsewhere are still
// made as needed.
TEST(Layouts, MissingDeviceNodeIsRefusedAndNotCreated)
{
    auto spec = parseRecipe("volume size=1M\n");
    ASSERT_TRUE(spec.ok());
    // The process id keeps parallel test runs from using the same name.
    const std::string missing = "/dev/kr-missing-" + std::to_string(::getpid()) + "p1";
    struct stat st
    {};
    // The test proves nothing if the node already exists, so that is ruled out first.
    ASSERT_NE(::stat(missing.c_str(), &st), 0) << missing;
    // The second spelling reaches the same node through "/dev/.", which a plain text comparison of
    // the parent directory with "/dev" would miss.
    for (const std::string &path : {missing, "/dev/./" + missing.substr(5)}) {
        auto m = buildVolume(*spec, Target{path});
        EXPECT_FALSE(m.ok()) << path;
        if (!m.ok()) {
            EXPECT_TRUE(m.error().isPosix(ENOENT)) << m.error().describe();
            EXPECT_NE(m.error().describe().find("no such device"), std::string::npos)
                << m.error().describe();
        }
        // Looks at the real name for both spellings. A file made by mistake is removed, so it
        // can't affect the next round or stay in /dev.
        const bool created = ::stat(missing.c_str(), &st) == 0;
        EXPECT_FALSE(created) << path << " made a file in /dev";
        if (created)
            ::unlink(missing.c_str());
    }
    TempDir dir;
    const std::string image = dir.file("made.img");
    ASSERT_TRUE(buildVolume(*spec, Target{image}).ok());
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// ---------------------------------------------------------------------------
// Seeded corruptions: the verifier reports the corruption's code and only the
// follow-on codes listed for it.

struct CorruptionCase
{
    // Either empty, for the undamaged control case, or one statement starting with "corrupt ",
    // because the test name is made by skipping those eight characters.
    const char *line;
    // The complete set of codes: one too many fails the case just as one missing does.
    std::set<std::string> expected;
};

class Corruptions : public ::testing::TestWithParam<CorruptionCase>
{};

// The quotes keep the empty control line visible in messages.
void PrintTo(const CorruptionCase &c, std::ostream *os)
{
    *os << '"' << c.line << '"';
}

// The base volume gives the corruptions something to hit: a journal, two trees with records and
// files in pieces. The 30 pieces of /many leave 22 extents past the first eight, in three overflow
// records, so losing one can strand those after it.
TEST_P(Corruptions, ReportTheirCodesAndNothingElse)
{
    const CorruptionCase &c = GetParam();
    TempDir dir;
    std::string img = dir.file("c.img");
    std::string recipe = std::string("volume size=32M journal extents-node-size=512\n") + kFiles
                         + "file /many data=seed:7:400K pieces=30\n"
                         + "generate /gen count=40 size=2K\n" + c.line + "\n";
    // The manifest isn't needed, as the image is meant to be damaged. A failed build is still
    // reported inside buildFrom.
    buildFrom(recipe, img);
    auto v = Verifier::open(img);
    ASSERT_TRUE(v.ok());
    v->verify();
    EXPECT_EQ(codes(*v), c.expected) << c.line << "\n" << v->table();
}

// The empty first case shows that the base volume has no findings of its own. The volume has 8192
// blocks: block 8000 near the end is free, while block 0 holds the volume header and is in use.
// Changing either bit also makes the stored free count disagree with the bitmap.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Corruptions,
    ::testing::Values(CorruptionCase{"", {}},
                      CorruptionCase{"corrupt free-count 5", {"FREE_COUNT"}},
                      CorruptionCase{"corrupt free-count -1", {"FREE_COUNT"}},
                      // A free block marked used leaks; a used block marked free is missing.
                      CorruptionCase{"corrupt bitmap-bit 8000", {"BITMAP_LEAK", "FREE_COUNT"}},
                      CorruptionCase{"corrupt bitmap-bit 0", {"BITMAP_MISSING", "FREE_COUNT"}},
                      CorruptionCase{"corrupt btree-header catalog leaf-records 3", {"BT_HEADER"}},
                      CorruptionCase{"corrupt btree-header extents free-nodes 1", {"BT_HEADER"}},
                      CorruptionCase{"corrupt btree-header catalog last-leaf 1", {"BT_HEADER"}},
                      CorruptionCase{"corrupt key-order catalog", {"BT_KEY_ORDER"}},
                      CorruptionCase{"corrupt key-order extents", {"BT_KEY_ORDER"}},
                      CorruptionCase{"corrupt overlap /fragmented /readme.txt", {"EXTENT_OVERLAP"}},
                      CorruptionCase{"corrupt unmounted-bit", {"VH_NOT_CLEAN"}},
                      CorruptionCase{"corrupt inconsistent-bit", {"VH_INCONSISTENT"}},
                      CorruptionCase{"corrupt alternate-header-missing", {"ALT_MISSING"}},
                      CorruptionCase{"corrupt valence /Applications 1", {"CAT_VALENCE"}},
                      CorruptionCase{"corrupt thread-missing /readme.txt", {"CAT_THREAD_MISSING"}},
                      // The blocks of the lost record stay marked in the bitmap, and the
                      // records after it can no longer be reached.
                      CorruptionCase{
                          "corrupt extent-record-missing /many",
                          {"EXTENT_RECORD_MISSING", "BITMAP_LEAK", "EXTENT_RECORD_ORPHAN"}},
                      CorruptionCase{"corrupt journal-dirty", {"JNL_NOT_EMPTY"}}),
    [](const auto &info) {
        // Test names allow only letters, digits and underscores. "corrupt free-count 5" at index 1
        // becomes "1_free_count_5", and the empty line becomes "0_none". The index keeps names
        // apart even if two lines turn into the same text.
        std::string n = info.param.line[0] ? info.param.line + 8 : "none";
        for (char &ch : n) {
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        }
        return std::to_string(info.index) + "_" + n;
    });

// The builder writes the journal header in either byte order, marked in its
// endian field; the verifier reads every field in the marked order.
TEST(Journal, HeaderInEitherByteOrder)
{
    struct Case
    {
        const char *volume;
        const char *extra;
        // The first four bytes as they lie on disk, so the little-endian form reads backwards.
        std::string magic;
        std::set<std::string> expected;
    } cases[] = {
        {"journal", "", "JNLx", {}},
        {"journal-order=big", "", "JNLx", {}},
        {"journal-order=little", "", "xLNJ", {}},
        {"journal", "corrupt journal-dirty", "JNLx", {"JNL_NOT_EMPTY"}},
        {"journal-order=little", "corrupt journal-dirty", "xLNJ", {"JNL_NOT_EMPTY"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.volume) + " " + c.extra);
        TempDir dir;
        std::string img = dir.file("j.img");
        buildFrom(std::string("volume size=32M ") + c.volume + "\n" + kFiles + c.extra + "\n", img);
        auto v = Verifier::open(img);
        ASSERT_TRUE(v.ok());
        v->verify();
        EXPECT_EQ(codes(*v), c.expected) << v->table();
        const VerifiedEntry *journal = v->find(kJournalPath);
        ASSERT_NE(journal, nullptr);
        ASSERT_FALSE(journal->dataExtents.empty());
        std::ifstream f(img, std::ios::binary);
        // Extents count blocks, and these volumes use 4096-byte blocks.
        f.seekg(std::streamoff(uint64_t(journal->dataExtents[0].start) * 4096));
        std::string magic(4, '\0');
        f.read(magic.data(), 4);
        EXPECT_EQ(magic, c.magic);
        // A mark that is neither order, or a magic not in the marked order.
        for (size_t at : {size_t(4), size_t(0)}) {
            // Offset 4 is the endian field and offset 0 the magic. The original bytes are put back
            // after each round, so the two faults are tested one at a time.
            std::fstream rw(img, std::ios::in | std::ios::out | std::ios::binary);
            const std::streamoff field
                = std::streamoff(uint64_t(journal->dataExtents[0].start) * 4096 + at);
            std::string bytes(4, '\0');
            rw.seekg(field);
            rw.read(bytes.data(), 4);
            std::string flipped = bytes;
            // Swapping two bytes gives a value that fits neither order: "JNLx" turns into "NJLx"
            // and "xLNJ" into "LxNJ".
            std::swap(flipped[0], flipped[1]);
            rw.seekp(field);
            rw.write(flipped.data(), 4);
            // Closing flushes the change to the file before the next verifier reads it.
            rw.close();
            auto bad = Verifier::open(img);
            ASSERT_TRUE(bad.ok());
            bad->verify();
            // Holds for the dirty journals too: once the header is unreadable, JNL_NOT_EMPTY is no
            // longer reported.
            EXPECT_EQ(codes(*bad), std::set<std::string>{"JNL_HEADER"}) << at;
            // This stream is closed at the end of the loop body, so the bytes are back before the
            // next round opens the image.
            std::fstream restore(img, std::ios::in | std::ios::out | std::ios::binary);
            restore.seekp(field);
            restore.write(bytes.data(), 4);
        }
    }
    EXPECT_FALSE(parseRecipe("volume size=32M journal-order=middle\n").ok());
}

// "journal-needs-init": the journal left for the first mount to set up, as a
// formatter may leave it: the info block says "in the file system" and
// "needs init" (0x5), the header is all zeros, and the verifier finds
// nothing to replay.
TEST(Journal, LeftForTheFirstMountToSetUp)
{
    TempDir dir;
    std::string img = dir.file("j.img");
    buildFrom(std::string("volume size=32M journal-needs-init\n") + kFiles, img);
    auto v = Verifier::open(img);
    ASSERT_TRUE(v.ok());
    v->verify();
    EXPECT_EQ(codes(*v), std::set<std::string>{}) << v->table();
    const VerifiedEntry *info = v->find(kJournalInfoPath);
    const VerifiedEntry *journal = v->find(kJournalPath);
    ASSERT_TRUE(info && journal);
    ASSERT_FALSE(info->dataExtents.empty());
    ASSERT_FALSE(journal->dataExtents.empty());
    std::ifstream f(img, std::ios::binary);
    std::string flags(4, '\0');
    f.seekg(std::streamoff(uint64_t(info->dataExtents[0].start) * 4096));
    f.read(flags.data(), 4);
    // The explicit length is needed because the text starts with NUL bytes. The flags are
    // big-endian, so 5 is in the last byte.
    EXPECT_EQ(flags, std::string("\0\0\0\x05", 4));
    // Filled with 'x' so that a short read can't pass for a header of zeros.
    std::string header(512, 'x');
    f.seekg(std::streamoff(uint64_t(journal->dataExtents[0].start) * 4096));
    f.read(header.data(), 512);
    EXPECT_EQ(header, std::string(512, '\0'));
}

// HFSX folder records hold a count of subfolders besides the valence, which counts all direct
// children. No recipe statement changes that count, so the test patches the record in the image.
TEST(Corruptions, HfsxFolderCountsAreChecked)
{
    TempDir dir;
    std::string img = dir.file("x.img");
    buildFrom(std::string("volume size=32M hfsx\n") + kFiles, img);
    // Clear the folder count of /Applications by hand: find its record.
    auto v = Verifier::open(img);
    ASSERT_TRUE(v.ok());
    v->verify();
    ASSERT_EQ(v->table(), "");
    const VerifiedEntry *apps = v->find("/Applications");
    ASSERT_NE(apps, nullptr);
    // Patch the on-disk folder record: search the catalog for folderID.
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    // Reading through the buffer iterators leaves the stream's end-of-file flag unset, so the same
    // stream can seek and write below.
    std::string all((std::istreambuf_iterator<char>(f)), {});
    uint8_t pattern[8];
    // Rebuilds the first 12 bytes of the folder record to search for: type, flags, valence and
    // folder ID, all big-endian. The valence is 1 because Tool.app is the only child.
    storeAt(pattern, be16(uint16_t(kRecFolder)));
    storeAt(pattern + 2, be16(kHasFolderCountMask));
    storeAt(pattern + 4, be32(1)); // valence of /Applications
    std::string pat(reinterpret_cast<char *>(pattern), 8);
    // Puts the ID in the last of four bytes, which works for values below 256. User IDs start at
    // 16 and this volume has few entries.
    pat += std::string("\0\0\0", 3) + char(apps->cnid);
    size_t at = all.find(pat);
    ASSERT_NE(at, std::string::npos);
    // The folder count is the last field of the 88-byte folder record, at offset 84.
    f.seekp(std::streamoff(at + 84));
    // Big-endian 7, where the true count is 1.
    uint8_t zero[4] = {0, 0, 0, 7};
    f.write(reinterpret_cast<char *>(zero), 4);
    f.close();
    auto v2 = Verifier::open(img);
    v2->verify();
    EXPECT_EQ(codes(*v2), std::set<std::string>{"CAT_FOLDER_COUNT"});
}

TEST(Corruptions, VerifierSurvivesGarbage)
{
    TempDir dir;
    std::string img = dir.file("g.img");
    buildFrom("volume size=8M\nfile /a data=seed:1:100K\n", img);
    // Overwrite the catalog and extents areas with noise: the verifier must
    // report, not crash.
    auto v0 = Verifier::open(img);
    v0->verify();
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    // The noise is computed from the index, so a failure can be repeated. It starts at byte 8192
    // and so spares the volume header at 1024, which lets the verifier open the image and go on
    // into the damaged structures.
    std::string noise(256 * 1024, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 2654435761u) >> 13);
    f.seekp(8192);
    f.write(noise.data(), std::streamsize(noise.size()));
    f.close();
    auto v = Verifier::open(img);
    ASSERT_TRUE(v.ok());
    v->verify();
    EXPECT_FALSE(v->findings().empty());
}

// ---------------------------------------------------------------------------
// Names and key order.

TEST(Names, CaseFoldingOrder)
{
    // The first argument of compareNames selects binary comparison when true and case folding when
    // false.
    auto n = [](const char *s) { return *toHfsName(s); };
    EXPECT_EQ(compareNames(false, n("readme"), n("README")), 0);
    EXPECT_LT(compareNames(false, n("abc"), n("ABD")), 0);
    // 'A' is 0x41 and 'a' is 0x61, so the first letter decides. With folding the third letter
    // would decide, and the order would be reversed.
    EXPECT_LT(compareNames(true, n("ABD"), n("abc")), 0); // capitals first in binary
    EXPECT_NE(compareNames(true, n("readme"), n("README")), 0);
    EXPECT_LT(compareNames(false, n("ab"), n("abc")), 0);
    // Ignorable characters are skipped; U+0000 sorts after everything.
    Name zw = u"a\u200Db";
    EXPECT_EQ(compareNames(false, zw, u"ab"), 0);
    // Built by count because a name made from a literal would end at the NUL.
    Name nul = std::u16string(1, u'\0') + u"x";
    EXPECT_GT(compareNames(false, nul, u"zzz"), 0);
    // Letters without a decomposition fold; Greek and Cyrillic capitals too.
    EXPECT_EQ(foldUnit(u'\u00C6'), u'\u00E6');
    EXPECT_EQ(foldUnit(u'\u0391'), u'\u03B1');
    EXPECT_EQ(foldUnit(u'\u0419'), u'\u0419'); // decomposes, so not folded
    EXPECT_EQ(foldUnit(u'\u0410'), u'\u0430');
    EXPECT_EQ(foldUnit(u'\uFF21'), u'\uFF41');
    EXPECT_EQ(foldUnit(u'\u00C9'), u'\u00C9'); // precomposed, stored decomposed
}

TEST(Names, StoredDecomposed)
{
    // The two escaped bytes are U+00E9 in UTF-8. It is stored as a plain e followed by the
    // combining acute accent.
    auto e = toHfsName("caf\xC3\xA9");
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(*e, Name(u"cafe\u0301"));
    // The excluded ranges keep their composition.
    auto k = toHfsName("\xE2\x84\xAB"); // U+212B ANGSTROM SIGN
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(*k, Name(u"\u212B"));
    // The byte 0xFF can't occur in valid UTF-8.
    EXPECT_FALSE(toHfsName("bad\xFF").ok());
    // One more than the 255 UTF-16 units an HFS+ name can hold.
    EXPECT_FALSE(toHfsName(std::string(256, 'a')).ok());
}

// ---------------------------------------------------------------------------
// Recipes and the command lines.

TEST(Recipe, ErrorsNameTheLine)
{
    struct Case
    {
        const char *text;
        const char *where;
    };
    for (Case c : {Case{"volume size=1M\nbogus\n", "recipe line 2"},
                   Case{"file /a data=seed:1\n", "recipe line 1"},
                   Case{"volume size=1M frob=2\n", "recipe line 1"},
                   Case{"\n\ncorrupt nothing\n", "recipe line 3"},
                   Case{"file /a data=\"open\n", "recipe line 1"},
                   Case{"xattr /nowhere n text:v\n", "recipe line 1"}}) {
        auto r = parseRecipe(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().where, c.where) << c.text;
    }
    EXPECT_EQ(*parseSize("3K"), 3072u);
    // 2 to the power 31, one more than a signed 32-bit integer can hold.
    EXPECT_EQ(*parseSize("2G"), 2147483648u);
    EXPECT_FALSE(parseSize("12Q").ok());
}

TEST(CommandLine, NewfsOptionsAsTheDaemonPassesThem)
{
    TempDir dir;
    std::string img = dir.file("n.img");
    std::string man = dir.file("n.man");
    std::string size = "48M";
    // The checks below tie the options to their effects: -s gives the HFSX signature, -J sets the
    // journaled attribute and -v sets the name, here one with a blank in it.
    const char *argv[] = {"newfs_hfs",
                          "-s",
                          "-J",
                          "-v",
                          "Daemon Vol",
                          "--size",
                          size.c_str(),
                          "--manifest",
                          man.c_str(),
                          img.c_str()};
    std::ostringstream out, err;
    // The count must match the array, which has no closing null pointer as the argv of a real main
    // does.
    ASSERT_EQ(newfsMain(10, const_cast<char **>(argv), out, err), 0) << err.str();
    auto v = Verifier::open(img);
    ASSERT_TRUE(v.ok());
    v->verify();
    EXPECT_EQ(v->table(), "");
    EXPECT_EQ(uint16_t(v->header().signature), kSigHFSX);
    EXPECT_TRUE(uint32_t(v->header().attributes) & kAttrJournaled);
    std::ifstream mf(man);
    std::string first;
    std::getline(mf, first);
    EXPECT_NE(first.find("name=Daemon Vol\tsignature=HX"), std::string::npos);

    const char *verifyArgv[] = {"hfsverify", img.c_str()};
    std::ostringstream vout, verr;
    // With no findings the exit code is 0 and nothing is printed.
    EXPECT_EQ(verifyMain(2, const_cast<char **>(verifyArgv), vout, verr), 0);
    EXPECT_EQ(vout.str(), "");

    // The -v option comes last and lacks its value, so this must fail with exit code 1.
    const char *bad[] = {"newfs_hfs", "-v"};
    std::ostringstream o2, e2;
    EXPECT_EQ(newfsMain(2, const_cast<char **>(bad), o2, e2), 1);
}

TEST(CommandLine, VerifyReportsATable)
{
    TempDir dir;
    std::string img = dir.file("n.img");
    buildFrom("volume size=16M\nfile /a data=text:x\ncorrupt free-count 2\n", img);
    const char *argv[] = {"hfsverify", img.c_str()};
    std::ostringstream out, err;
    // Findings give exit code 1, so scripts can tell the result without reading the table.
    EXPECT_EQ(verifyMain(2, const_cast<char **>(argv), out, err), 1);
    // With a start position of 0, rfind can match only at the beginning, so this checks that the
    // table opens with the code and a tab.
    EXPECT_EQ(out.str().rfind("FREE_COUNT\t", 0), 0u);
}
