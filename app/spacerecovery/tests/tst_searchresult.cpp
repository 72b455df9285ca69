// The search result model: sizes, working paths, merging, equality and the
// containing package.

#include "app/spacerecovery/searchresult.h"
#include "platform/fileio.h"
#include "tests/support/command.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::test;

TEST(SearchResult, APathOnlyDictionary)
{
    TempDir dir;
    // The file really exists with four bytes, so the zero size below shows that a missing
    // NSFileSize is not made up from the disk.
    ASSERT_TRUE(writeFileAtomic(dir.file("file.txt"), "text").ok());
    ASSERT_TRUE(makeDirectories(dir.file("Tool.app/Contents")).ok());
    RSSearchResult file(Value::dictionary({{"path", dir.file("file.txt")}}));
    EXPECT_EQ(file.size(), 0u);
    EXPECT_FALSE(file.modificationDate());
    // A plain file without other keys is its own single working path.
    EXPECT_EQ(file.workingPaths(), std::vector<std::string>{dir.file("file.txt")});
    EXPECT_EQ(file.userDescription(), "");
    EXPECT_EQ(file.displayName(), "file.txt");
    EXPECT_FALSE(file.kind().empty());
    RSSearchResult package(Value::dictionary({{"path", dir.file("Tool.app")}}));
    // Unlike the plain file above, a package known only by its path has no working paths; they
    // come from binaries or localizations.
    EXPECT_TRUE(package.workingPaths().empty());
    EXPECT_TRUE(package.isBundle());
    // "<RSSearchResult:" is 16 characters long; only this prefix is fixed, whatever follows may
    // vary.
    EXPECT_EQ(package.description().substr(0, 16), "<RSSearchResult:");
}

TEST(SearchResult, LocalizationsAreTheWorkingPathsNamedInNumericOrder)
{
    RSSearchResult r(Value::dictionary({
        {"path", "/Apps/A.app"},
        {"NSFileSize", uint64_t(5000)},
        {"KRLocalizationPaths",
         Value::array({"/Apps/A.app/Contents/Resources/fr.lproj",
                       "/Apps/A.app/Contents/Resources/de.lproj"})},
        {"KRLocalizationNames", Value::array({"lang10", "Lang2", "lang1"})},
    }));
    // Working paths keep the order they were given in, fr before de; the sorting below applies to
    // the names alone.
    EXPECT_EQ(r.workingPaths(),
              (std::vector<std::string>{"/Apps/A.app/Contents/Resources/fr.lproj",
                                        "/Apps/A.app/Contents/Resources/de.lproj"}));
    EXPECT_EQ(r.size(), 5000u);
    // Digits compare as numbers and case is ignored. A plain byte order would give "Lang2, lang1,
    // lang10" instead.
    EXPECT_EQ(r.userDescription(), "lang1, Lang2, lang10");
}

TEST(SearchResult, APackageMergesItsExecutables)
{
    TempDir dir;
    const std::string app = dir.file("Fat.app");
    // Only the directories are made. The binaries b0 to b2 never exist, so merging works from the
    // dictionaries alone.
    ASSERT_TRUE(makeDirectories(app + "/Contents/MacOS").ok());
    RSSearchResultNode node(RSSearchResult::dictionaryForPath(app));
    EXPECT_TRUE(node.modificationDate());
    // dictionaryForPath supplies a modification date but no size, so the node starts at 0 and the
    // sum below holds nothing but the executables.
    EXPECT_EQ(node.size(), 0u);
    const char *flavors[] = {"Intel, PowerPC", "PowerPC, PowerPC 64-bit", "Intel"};
    for (int i = 0; i < 3; ++i)
        node.addWorkingPathFromDictionary(Value::dictionary({
            {"path", app + "/x" + std::to_string(i)},
            {"KRBundleBinary", app + "/Contents/MacOS/b" + std::to_string(i)},
            {"KRBinaryFlavors", flavors[i]},
            {"NSFileSize", uint64_t(100 * (i + 1))},
        }));
    // Where a dictionary has both keys, KRBundleBinary becomes the working path and "path" (the x0
    // to x2 names) is passed over.
    EXPECT_EQ(node.workingPaths(),
              (std::vector<std::string>{app + "/Contents/MacOS/b0",
                                        app + "/Contents/MacOS/b1",
                                        app + "/Contents/MacOS/b2"}));
    // Sizes add up over the merged executables: 100 + 200 + 300.
    EXPECT_EQ(node.size(), 600u);
    // The three flavor strings merge into one list: repeated flavors appear once, and "PowerPC
    // 64-bit" gets no entry of its own beside PowerPC.
    EXPECT_EQ(node.userDescription(), "Intel, PowerPC");
    // Neither a binary nor a path: nothing changes, not even the size.
    node.addWorkingPathFromDictionary(Value::dictionary({{"NSFileSize", uint64_t(7)}}));
    EXPECT_EQ(node.size(), 600u);
    EXPECT_EQ(node.workingPaths().size(), 3u);
}

TEST(SearchResult, EqualWorkingPathsMeanEqualResultsAndEqualHashes)
{
    RSSearchResult a(Value::dictionary({{"path", "/one"}, {"KRBundleBinary", "/bin/x"}}));
    RSSearchResult b(Value::dictionary({{"path", "/two"}, {"KRBundleBinary", "/bin/x"}}));
    RSSearchResult c(Value::dictionary({{"path", "/one"}, {"KRBundleBinary", "/bin/y"}}));
    // The differing "path" values do not count, only the working path /bin/x that both share. The
    // hashes must then agree too, or hashed containers would hold both.
    EXPECT_TRUE(a.isEqual(b));
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a.isEqual(c));
    RSSearchResultNode n(Value::dictionary({{"path", "/one"}, {"KRBundleBinary", "/bin/x"}}));
    EXPECT_TRUE(a.isEqual(n));
    // Equality is not symmetric between the two classes: a plain result accepts a node with the
    // same working paths, but a node does not accept a plain result. The side the call is made on
    // matters.
    EXPECT_FALSE(n.isEqual(a));
}

TEST(SearchResult, ArchivedSizeIsTheContainingPackagesSizeMeasuredOnce)
{
    TempDir dir;
    const std::string app = dir.file("Big.app");
    ASSERT_TRUE(makeDirectories(app + "/Contents/Resources").ok());
    ASSERT_TRUE(writeFileAtomic(app + "/Contents/Resources/data", std::string(100000, 'd')).ok());
    auto root = std::make_shared<RSSearchResultNode>(RSSearchResult::dictionaryForPath(dir.path()));
    auto package = std::make_shared<RSSearchResultNode>(RSSearchResult::dictionaryForPath(app));
    auto leaf = std::make_shared<RSSearchResultNode>(Value::dictionary(
        {{"path", app + "/Contents/Resources/data"}, {"NSFileSize", uint64_t(123)}}));
    // Parents are raw pointers while children are held by shared_ptr, so the local variables here
    // keep each node alive throughout the test.
    leaf->setParent(package.get());
    package->setParent(root.get());
    package->setSubnodes({leaf});
    root->setSubnodes({package});
    // The search goes up from the leaf and stops at Big.app; the root above it is an ordinary
    // directory, not a package.
    EXPECT_EQ(leaf->containingBundle(), package.get());
    // The files' allocated bytes, as find sees them.
    const uint64_t du
        = std::stoull(runCommand("find " + shellQuote(app)
                                 + " -type f -printf '%b\\n' | awk '{s+=$1*512} END {print s}'")
                          .out);
    // The leaf's own NSFileSize of 123 is left out of the answer, which is the whole package's
    // total. The command multiplies by 512 because find's %b counts 512-byte blocks.
    EXPECT_EQ(leaf->archivedSize(), du);
    // Measured once: growing the package later does not change the answer.
    ASSERT_TRUE(writeFileAtomic(app + "/Contents/Resources/more", std::string(100000, 'm')).ok());
    EXPECT_EQ(leaf->archivedSize(), du);
    // A node outside packages costs its own size.
    auto loose = std::make_shared<RSSearchResultNode>(
        Value::dictionary({{"path", dir.file("loose")}, {"NSFileSize", uint64_t(55)}}));
    loose->setParent(root.get());
    // Its only ancestor is the plain root directory, so no package is found and NSFileSize is
    // used; the file itself need not exist.
    EXPECT_EQ(loose->archivedSize(), 55u);
    // Replacing children leaves the old ones without a parent.
    root->setSubnodes({});
    // The local shared_ptr still owns the package after root lets go of it, so asking for its
    // parent here is valid.
    EXPECT_EQ(package->parent(), nullptr);
}
