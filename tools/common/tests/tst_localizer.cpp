/*
 * Checks how tool texts are formatted, translated, loaded and matched to a language. The
 * formatting tests compare trusted built-in formats with translations, whose placeholders must fit
 * the values. The parser tests feed strings files as plain text, UTF-16 and property lists, and
 * the bundle tests load such tables from a temporary directory tree. The language test changes the
 * process environment.
 */
#include "platform/fileio.h"
#include "tools/common/localizer.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <plist/plist.h>

using namespace kr::toolcommon;
namespace fs = std::filesystem;

// The arguments carry their own types, so signed, unsigned, floating and text values can share one
// list. The value 1234.6 shows that "%.0f" rounds rather than truncates.
TEST(Format, BuiltInTextsFormatTheirValues)
{
    EXPECT_EQ(formatTrusted("%u bytes read at %lld does not match requested size of %u.",
                            {512u, -1024ll, 4096u}),
              "512 bytes read at -1024 does not match requested size of 4096.");
    EXPECT_EQ(formatTrusted("Failed to %s %u bytes at %lld.", {"write", 4096u, 8192ll}),
              "Failed to write 4096 bytes at 8192.");
    EXPECT_EQ(formatTrusted("PROGRESS,%.0f", {1234.6}), "PROGRESS,1235");
    EXPECT_EQ(formatTrusted("100%% of %d", {3}), "100% of 3");
    EXPECT_EQ(formatTrusted("%u", {-1}), "4294967295"); // narrowed to the format's type
}

// The English format fixes the value types as unsigned, long long, unsigned. A translation may
// reorder or leave out values, but each placeholder must agree with the type of the value it
// takes.
TEST(Format, TranslationsAreUsedOnlyWhenTheirPlaceholdersMatch)
{
    const char *english = "%u bytes read at %lld does not match requested size of %u.";
    struct Case
    {
        const char *translation;
        const char *expect; // nullptr: translation refused
    };
    // In the second case "%3$u" picks the third value, 4096, before "%1$u" picks 512. In the
    // fourth, 512 is padded on the left to five columns and 8192 on the right to six.
    const Case cases[] = {
        {"%u Bytes bei %lld gelesen, %u erwartet.", "512 Bytes bei 8192 gelesen, 4096 erwartet."},
        {"Erwartet %3$u, gelesen %1$u bei %2$lld.", "Erwartet 4096, gelesen 512 bei 8192."},
        {"Nur %2$lld.", "Nur 8192."},
        {"%5u|%-6lld|", "  512|8192  |"},
        {"100%% %u", "100% 512"},
        {"%s bytes", nullptr},    // wrong type: would read an integer as a pointer
        {"%d bytes", nullptr},    // wrong signedness
        {"%u %u %u %u", nullptr}, // more values than there are
        {"%n%u", nullptr},        // writes memory
        {"%*u", nullptr},         // width from the values
        {"%1$u %lld", nullptr},   // numbered and plain mixed
        {"%4$u", nullptr},        // beyond the values
        {"%lu", nullptr},         // other length
        {"%99999u", nullptr},     // absurd padding
        {"%", nullptr},           // cut off
    };
    for (const Case &c : cases) {
        auto got = formatTranslation(english, c.translation, {512u, 8192ll, 4096u});
        if (c.expect) {
            // Must be fatal, because the next line dereferences the optional.
            ASSERT_TRUE(got.has_value()) << c.translation;
            EXPECT_EQ(*got, c.expect);
        } else {
            EXPECT_FALSE(got.has_value()) << c.translation;
        }
    }
}

// The table offers "%s" where the English text has "%u", so format has to ignore the entry and use
// its key as the text. A text without an entry, like "write", comes back unchanged.
TEST(Format, LocalizerFallsBackToEnglishForABadTranslation)
{
    Localizer l;
    l.setTable({{"Invalid test (%u).", "Ungültiger Test (%s)."}, {"read", "lesen"}});
    EXPECT_EQ(l.format("Invalid test (%u).", {7u}), "Invalid test (7).");
    EXPECT_EQ(l.localized("read"), "lesen");
    EXPECT_EQ(l.localized("write"), "write");
}

TEST(StringsFile, ReadsTheTextFormWithCommentsAndEscapes)
{
    const char *text = "/* comment */\n"
                       "\"Device path not supplied.\" = \"Ger\\u00E4tepfad fehlt.\";\n"
                       "// line comment\n"
                       "\"a \\\"quoted\\\" key\" = \"tab\\there\";\n"
                       "bare_key = \"v\";\n"
                       "\"same\";\n";
    auto t = parseStringsFile(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->at("Device path not supplied."), "Ger\xC3\xA4tepfad fehlt.");
    EXPECT_EQ(t->at("a \"quoted\" key"), "tab\there");
    EXPECT_EQ(t->at("bare_key"), "v");
    EXPECT_EQ(t->at("same"), "same");
    // A syntax error refuses the whole text instead of returning the entries read up to there.
    EXPECT_FALSE(parseStringsFile("\"a\" = \"b\"").has_value()); // no ';'
    EXPECT_FALSE(parseStringsFile("\"a\" = \"unterminated;").has_value());
}

TEST(StringsFile, ReadsUtf16AndPropertyLists)
{
    // FF FE is the little-endian byte order mark, so each ASCII character is followed by a zero
    // byte.
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("\"k\" = \"v\";"))
        utf16 += std::string(1, c) + '\0';
    auto a = parseStringsFile(utf16);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->at("k"), "v");

    // The same dictionary is written as XML and as binary, and both must parse to equal tables.
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "read", plist_new_string("lire"));
    plist_dict_set_item(dict, "n", plist_new_uint(3)); // not a string: left out
    char *xml = nullptr;
    char *bin = nullptr;
    uint32_t xmlLen = 0, binLen = 0;
    plist_to_xml(dict, &xml, &xmlLen);
    plist_to_bin(dict, &bin, &binLen);
    auto fromXml = parseStringsFile(std::string_view(xml, xmlLen));
    auto fromBin = parseStringsFile(std::string_view(bin, binLen));
    // The buffers are freed before the tables are examined, so the tables must own their strings.
    // Freeing ahead of the assertion also avoids a leak when it fails.
    std::free(xml);
    std::free(bin);
    plist_free(dict);
    ASSERT_TRUE(fromXml && fromBin);
    EXPECT_EQ(fromXml->at("read"), "lire");
    EXPECT_EQ(*fromXml, *fromBin);
    EXPECT_EQ(fromXml->count("n"), 0u);
}

// Builds a small bundle in which German has a valid table and French has a file that does not
// parse. No other language has a directory.
class BundleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // directories.
        m_dir = fs::temp_directory_path() / ("krstrings-" + std::to_string(::getpid()));
        fs::create_directories(m_dir / "Client.app/Contents/Resources/de.lproj");
        fs::create_directories(m_dir / "Client.app/Contents/Resources/fr.lproj");
        ASSERT_TRUE(kr::writeFileAtomic(
            (m_dir / "Client.app/Contents/Resources/de.lproj/Localizable.strings").string(),
            std::string("\"read\" = \"lesen\";")));
        ASSERT_TRUE(kr::writeFileAtomic(
            (m_dir / "Client.app/Contents/Resources/fr.lproj/Localizable.strings").string(),
            std::string("not a strings file")));
    }
    // googletest calls this even after a fatal failure in SetUp, so a half-built tree is removed
    // too.
    void TearDown() override { fs::remove_all(m_dir); }
    std::string bundle() const { return (m_dir / "Client.app").string(); }
    fs::path m_dir;
};

TEST_F(BundleTest, LoadsTheFirstPreferredLanguageTheBundleHas)
{
    Localizer l;
    // "it" has no directory in the bundle, and that must not end the search before German is
    // reached.
    EXPECT_TRUE(l.loadBundle(bundle(), {"it", "de_DE", "de"}));
    EXPECT_EQ(l.localized("read"), "lesen");
}

// The first failures happen with no table loaded, where a text is its own translation. The later
// ones follow a successful German load, and "lesen" must survive them, which shows that a failed
// load does not clear the table.
TEST_F(BundleTest, AnythingMissingLeavesThePreviousTexts)
{
    Localizer l;
    EXPECT_FALSE(l.loadBundle(bundle(), {"it"})); // no matching language
    EXPECT_EQ(l.localized("read"), "read");
    EXPECT_FALSE(
        l.loadBundle("/tmp/3BD89698CF824A11BE31C25FDEBF542B", {"de"})); // daemon's placeholder
    EXPECT_EQ(l.localized("read"), "read");
    ASSERT_TRUE(l.loadBundle(bundle(), {"de"}));
    EXPECT_FALSE(l.loadBundle(bundle(), {"fr"})); // unreadable table
    EXPECT_FALSE(l.loadBundle("", {"de"}));
    EXPECT_EQ(l.localized("read"), "lesen");
}

TEST(Languages, ComeFromTheLocaleVariables)
{
    struct Case
    {
        const char *language, *lcAll, *lang;
        std::vector<std::string> expect;
    };
    // A locale loses its encoding and modifier and is followed by its bare language, so
    // "de_DE.UTF-8" gives "de_DE" and "de". LANGUAGE entries come first, and "de" is not repeated
    // when LANG would add it again. A "C" locale in LC_ALL empties the list even though LANGUAGE
    // is set.
    const Case cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", {"de_DE", "de"}},
        {"fr:de", nullptr, "de_DE.UTF-8", {"fr", "de", "de_DE"}},
        {"fr", "C", "de_DE.UTF-8", {}},
        {nullptr, nullptr, "C.UTF-8", {}},
        {nullptr, "pt_BR@latin", nullptr, {"pt_BR", "pt"}},
    };
    for (const Case &c : cases) {
        // A null value means that the variable is absent, which differs from empty. All four
        // variables are set or removed for each case, so neither the previous case nor the
        // caller's environment shows through.
        auto set = [](const char *name, const char *v) {
            if (v)
                ::setenv(name, v, 1);
            else
                ::unsetenv(name);
        };
        set("LANGUAGE", c.language);
        set("LC_ALL", c.lcAll);
        set("LC_MESSAGES", nullptr);
        set("LANG", c.lang);
        EXPECT_EQ(preferredLanguagesFromEnvironment(), c.expect);
    }
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LANG");
}
