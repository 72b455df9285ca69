// The bundle information cache: what it reads from a bundle folder, how it
// caches (also the absence of a bundle), and that every spelling of a path
// finds the one description.

#include "framework/bundleinfo.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "tests/support/command.h"
#include "tests/support/tempdir.h"

#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::test;

namespace {

// Writes a property list and first makes the folders above it, taking the path up to its last
// slash, so the path must contain one. An ASSERT in here leaves only this helper: the calling test
// goes on and then fails at its own lookup.
void writePlist(const std::string &path, const Value &value)
{
    ASSERT_TRUE(makeDirectories(path.substr(0, path.rfind('/'))));
    auto bytes = encodeXmlPlist(value);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(writeFileAtomic(path, *bytes));
}

// Sets an environment variable for the scope.
class ScopedEnv
{
public:
    // A null value removes the variable for the scope, which is not the same as setting it to an
    // empty string.
    ScopedEnv(const char *name, const char *value)
        : m_name(name)
    {
        // The old value is copied into a string, since the pointer from getenv may no longer be
        // valid once setenv has run.
        if (const char *old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char *m_name;
    // Empty when the variable was not set before, so that the destructor removes it instead of
    // leaving an empty one behind.
    std::optional<std::string> m_old;
};

class BundleInfo : public ::testing::Test
{
protected:
    // The cache belongs to the process, not to the fixture. Without the flush, descriptions and
    // remembered misses for one test's paths would stay for the tests that follow.
    void TearDown() override { QMBundleInfo::flushCache(); }
    TempDir dir;
};

} // namespace

TEST_F(BundleInfo, ReadsABinaryInfoPlistWrittenByPython)
{
    const std::string bundle = dir.file("Tool.app");
    ASSERT_TRUE(makeDirectories(bundle + "/Contents/Resources"));
    // Python's plistlib writes the file, so the binary reader is checked against another
    // implementation rather than against this program's own encoder.
    const std::string script
        = "import plistlib,sys\n"
          "d={'CFBundleIdentifier':'com.quenmoor.KRAgent','CFBundleExecutable':'KRAgent',"
          "'CFBundleVersion':'250','LSUIElement':True,'Numbers':[1,2,3]}\n"
          "open(sys.argv[1],'wb').write(plistlib.dumps(d,fmt=plistlib.FMT_BINARY))\n";
    auto run = runCommand("python3 -c " + shellQuote(script) + " "
                          + shellQuote(bundle + "/Contents/Info.plist"));
    ASSERT_TRUE(run.ok()) << run.describe("python3");

    auto info = QMBundleInfo::bundleWithPath(bundle);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bundlePath(), bundle);
    EXPECT_EQ(info->resourcePath(), bundle + "/Contents/Resources");
    EXPECT_EQ(info->bundleIdentifier(), "com.quenmoor.KRAgent");
    // This is the bare CFBundleExecutable entry, not a full path into the bundle.
    EXPECT_EQ(info->executablePath(), "KRAgent");
    EXPECT_EQ(info->objectForInfoDictionaryKey("LSUIElement"), Value(true));
    EXPECT_EQ(info->objectForInfoDictionaryKey("Numbers"), Value::array({1, 2, 3}));
    EXPECT_TRUE(info->objectForInfoDictionaryKey("Missing").isNull());
    // Without string tables the localized dictionary is the plain one.
    EXPECT_EQ(info->localizedInfoDictionary(), info->infoDictionary());
}

TEST_F(BundleInfo, APathWithoutABundleIsRememberedUntilTheCacheIsFlushed)
{
    const std::string bundle = dir.file("Later.app");
    // This first lookup stores the miss that the next one has to return.
    EXPECT_FALSE(QMBundleInfo::bundleWithPath(bundle));
    writePlist(bundle + "/Contents/Info.plist", Value::dictionary({{"CFBundleName", "Later"}}));
    // Examined once: the answer stays none although a bundle is there now.
    EXPECT_FALSE(QMBundleInfo::bundleWithPath(bundle));
    QMBundleInfo::flushCache();
    auto info = QMBundleInfo::bundleWithPath(bundle);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->infoString("CFBundleName"), "Later");
    EXPECT_FALSE(QMBundleInfo::bundleWithPath(""));
    // A file is no bundle.
    ASSERT_TRUE(writeFileAtomic(dir.file("plain"), "x"));
    EXPECT_FALSE(QMBundleInfo::bundleWithPath(dir.file("plain")));
}

TEST_F(BundleInfo, FlushGivesANewDescriptionEqualToTheOld)
{
    const std::string bundle = dir.file("A.app");
    writePlist(bundle + "/Contents/Info.plist", Value::dictionary({{"CFBundleName", "A"}}));
    auto first = QMBundleInfo::bundleWithPath(bundle);
    ASSERT_TRUE(first);
    // Comparing the shared pointers compares addresses, so this asks for the very same object and
    // not just for equal content.
    EXPECT_EQ(QMBundleInfo::bundleWithPath(bundle), first); // cached
    QMBundleInfo::flushCache();
    auto second = QMBundleInfo::bundleWithPath(bundle);
    ASSERT_TRUE(second);
    // Two objects at different addresses, yet equal by content below; the hashes have to follow
    // the content, or equal descriptions would land in different buckets of a hash table.
    EXPECT_NE(second, first);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(second->hash(), first->hash());
    EXPECT_EQ(std::hash<QMBundleInfo>()(*second), first->hash());
    // The description held by the caller is still whole.
    EXPECT_EQ(first->infoString("CFBundleName"), "A");
}

TEST_F(BundleInfo, EverySpellingOfAPathFindsTheSameDescription)
{
    const std::string bundle = dir.file("Spelled.app");
    writePlist(bundle + "/Contents/Info.plist", Value::dictionary({{"CFBundleName", "S"}}));
    // The folder has to exist, because the spelling "sub/../Spelled.app" is only a valid path on
    // disk if "sub" can be entered.
    ASSERT_TRUE(makeDirectories(dir.file("sub")));
    // The first lookup uses a spelling with a final slash, so the stored description must already
    // carry the cleaned path, and the later spellings must arrive at that same entry.
    auto canonical = QMBundleInfo::bundleWithPath(bundle + "/");
    ASSERT_TRUE(canonical);
    EXPECT_EQ(canonical->bundlePath(), bundle);
    for (const std::string &spelling : {bundle,
                                        bundle + "//",
                                        dir.path() + "//Spelled.app/.",
                                        dir.path() + "/./Spelled.app",
                                        dir.path() + "/sub/../Spelled.app"}) {
        EXPECT_EQ(QMBundleInfo::bundleWithPath(spelling), canonical) << spelling;
    }
    auto byUrl = QMBundleInfo::bundleWithURL("file://" + bundle + "/");
    EXPECT_EQ(byUrl, canonical);
    // The path part names the existing bundle, so only the scheme can be the reason for the
    // refusal.
    EXPECT_FALSE(QMBundleInfo::bundleWithURL("https://example.com" + bundle));
}

TEST_F(BundleInfo, FileURLsAreDecoded)
{
    // The authority may be empty or "localhost" and the scheme may be in capitals. Refused are an
    // escape cut short ("%2"), an escaped zero byte, which would end a C path early, another host
    // and another scheme.
    EXPECT_EQ(pathFromFileURL("file:///a%20b/c.app"), "/a b/c.app");
    EXPECT_EQ(pathFromFileURL("FILE://localhost/x"), "/x");
    EXPECT_FALSE(pathFromFileURL("file:///a%2"));
    EXPECT_FALSE(pathFromFileURL("file:///a%00b"));
    EXPECT_FALSE(pathFromFileURL("file://host/x"));
    EXPECT_FALSE(pathFromFileURL("http:///x"));
}

TEST_F(BundleInfo, LocalizedInfoComesFromTheUsersLanguage)
{
    const std::string bundle = dir.file("Loc.app");
    writePlist(bundle + "/Contents/Info.plist",
               Value::dictionary({{"CFBundleName", "Korvane"},
                                  {"CFBundleDevelopmentRegion", "en"},
                                  {"CFBundleVersion", "1"}}));
    const std::string res = bundle + "/Contents/Resources/";
    writePlist(res + "en.lproj/InfoPlist.strings",
               Value::dictionary({{"CFBundleName", "Korvane (en)"}}));
    writePlist(res + "de.lproj/InfoPlist.strings",
               Value::dictionary({{"CFBundleName", "Korvane (de)"}}));
    // A language folder without a string table still counts as a localization, while the folder
    // without the ".lproj" ending must not show up in the list.
    ASSERT_TRUE(makeDirectories(res + "fr.lproj"));
    ASSERT_TRUE(makeDirectories(res + "NotALocalization"));

    {
        // LANGUAGE goes before LC_ALL in the gettext order, so a value inherited from the
        // developer's session could choose another language.
        ScopedEnv language("LANGUAGE", nullptr);
        // The bundle has no "de_CH", so the region and the encoding must be dropped to arrive at
        // "de.lproj".
        ScopedEnv all("LC_ALL", "de_CH.UTF-8");
        auto info = QMBundleInfo::bundleWithPath(bundle);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->localizedInfoDictionary()["CFBundleName"].toString(), "Korvane (de)");
        // The German table has no version entry; it is laid over the plain dictionary, and keys it
        // lacks keep their plain value.
        EXPECT_EQ(info->localizedInfoDictionary()["CFBundleVersion"].toString(), "1");
        EXPECT_EQ(info->infoString("CFBundleName"), "Korvane");
        EXPECT_EQ(info->localizations(), (std::vector<std::string>{"de", "en", "fr"}));
    }
    // The second block needs a new description: one from the cache could still hold the German
    // choice made above.
    QMBundleInfo::flushCache();
    {
        // A language the bundle lacks falls back to the development region.
        ScopedEnv language("LANGUAGE", "ja:pt_BR");
        ScopedEnv all("LC_ALL", nullptr);
        // With LC_ALL removed and LANG set to "C", only LANGUAGE names languages here, and the
        // bundle has neither of them.
        ScopedEnv lang("LANG", "C");
        auto info = QMBundleInfo::bundleWithPath(bundle);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->localizedInfoDictionary()["CFBundleName"].toString(), "Korvane (en)");
    }
}

TEST_F(BundleInfo, ConcurrentFirstLookupsAllGetTheStoredDescription)
{
    const std::string bundle = dir.file("Busy.app");
    writePlist(bundle + "/Contents/Info.plist", Value::dictionary({{"CFBundleName", "Busy"}}));
    // Sized before the threads start: each thread writes only its own element, so the vector needs
    // no lock and must not grow meanwhile.
    std::vector<std::shared_ptr<const QMBundleInfo>> answers(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i) {
        // The index is captured by value, because the loop changes it while the threads are
        // already running.
        threads.emplace_back([&answers, i, &bundle] {
            answers[i] = QMBundleInfo::bundleWithPath(i % 2 ? bundle + "/" : bundle);
            (void) answers[i]->localizations();
        });
    }
    for (auto &t : threads)
        t.join();
    // Threads that look up the path at the same time may each build a description, but all must be
    // given the one that was stored; the pointers are compared, not the contents.
    for (const auto &answer : answers)
        EXPECT_EQ(answer, answers[0]);
}

TEST_F(BundleInfo, TheMainBundleCanBeHandedIn)
{
    const std::string bundle = dir.file("Main.app");
    writePlist(bundle + "/Contents/Info.plist",
               Value::dictionary({{"CFBundleIdentifier", "com.quenmoor.Korvane.shell"}}));
    QMBundleInfo::setMainBundlePath(bundle);
    auto main = QMBundleInfo::mainBundle();
    // Reset before the assertions, so that a failing ASSERT cannot leave the path set for later
    // tests. The description fetched above stays usable through its shared pointer.
    QMBundleInfo::setMainBundlePath({});
    ASSERT_TRUE(main);
    EXPECT_EQ(main->bundleIdentifier(), "com.quenmoor.Korvane.shell");
    // The test program itself runs outside a bundle.
    EXPECT_FALSE(QMBundleInfo::mainBundle());
}
