// The search options: registered defaults, languages from the environment,
// descriptions word for word and the rules that keep one flavor and one
// language.

#include "app/spacerecovery/searchoptions.h"
#include "platform/versions.h"
#include "tests/support/tempdir.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::test;

namespace {

// Sets LANG and LANGUAGE for one test and restores them.
class Languages
{
public:
    // Saves the four variables before changing them. LC_ALL and LC_MESSAGES are unset because they
    // take precedence over LANG, and a value from the developer's session would otherwise reach
    // the test. LANGUAGE takes a colon-separated list, most preferred first.
    explicit Languages(const char *language)
    {
        for (const char *name : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"}) {
            const char *v = std::getenv(name);
            // An empty optional records that the variable was not set, which differs from being
            // set to an empty text; the destructor then unsets it again.
            m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("LANG", "C", 1);
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANGUAGE", language, 1);
    }
    ~Languages()
    {
        for (auto &[name, value] : m_saved)
            value ? (void) ::setenv(name.c_str(), value->c_str(), 1)
                  : (void) ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Turns an array value into plain strings, so a whole list can be compared at once, order
// included.
std::vector<std::string> codes(const Value &array)
{
    std::vector<std::string> out;
    for (const Value &v : array.asArray())
        out.push_back(v.asString());
    return out;
}

// Keeps the defaults in a temporary folder, away from the user's own. dir must be declared before
// defaults, because members are initialized in that order and defaults needs its path. Create a
// Languages object first: the registered table depends on the environment at the moment of
// construction.
struct Settings
{
    TempDir dir;
    Defaults defaults{"com.quenmoor.Korvane", dir.path()};
    Settings() { defaults.registerDefaults(RSSearchOptionsController::defaults()); }
};

} // namespace

TEST(SearchOptions, TheDefaultsTable)
{
    Languages env("de:fr:en");
    const Value d(RSSearchOptionsController::defaults());
    EXPECT_EQ(d["RSLargeFileThreshold"], Value(10));
    EXPECT_EQ(d["RSLargeFileLastAccessedThreshold"], Value(30));
    EXPECT_EQ(d["RSCacheFileLastAccessedThreshold"], Value(14));
    EXPECT_EQ(d["RSDuplicateFileThreshold"], Value(1));
    EXPECT_EQ(d["RSDuplicateCreateAliases"], Value(true));
    // The expected value depends on the machine running the test, so it is asked for and not
    // written out.
    EXPECT_EQ(d["RSKeep64Bit"], Value(isProcessor64bitCapable()));
    EXPECT_EQ(d["RSKeep32Bit"], Value(true));
    // Seven keys are checked above; the eighth, RSSkippedLocalizations, has its own test below.
    EXPECT_EQ(d.size(), 8u);
}

TEST(SearchOptions, KeptLanguagesFollowThePreferredOnes)
{
    {
        Languages env("de:fr:en");
        // Despite its name the key holds the languages to keep. English in third place is kept
        // here, while Italian and French in third place are dropped in the next two cases.
        EXPECT_EQ(codes(RSSearchOptionsController::defaults()["RSSkippedLocalizations"]),
                  (std::vector<std::string>{"de", "fr", "en"}));
    }
    {
        Languages env("de:fr:it");
        EXPECT_EQ(codes(RSSearchOptionsController::defaults()["RSSkippedLocalizations"]),
                  (std::vector<std::string>{"de", "fr"}));
    }
    {
        Languages env("en:de:fr");
        EXPECT_EQ(codes(RSSearchOptionsController::defaults()["RSSkippedLocalizations"]),
                  (std::vector<std::string>{"en", "de"}));
    }
}

TEST(SearchOptions, TheSixDescriptions)
{
    Languages env("de:fr:en");
    Settings s;
    RSSearchOptionsController options(s.defaults);
    // Fixes the kind of system, so that the flavor sentences below do not depend on the machine
    // running the test.
    options.setSixtyFourBitSystem(true);
    EXPECT_EQ(options.descriptionForTag(0),
              "Find files larger than 10 MB and not accessed in the last 30 days.");
    EXPECT_EQ(options.descriptionForTag(1),
              "Find duplicate files larger than 1 MB and replace them with aliases.");
    // The same options object gives the new sentence right after the change, so descriptions are
    // built from the current defaults on each call.
    s.defaults.set("RSDuplicateCreateAliases", false);
    EXPECT_EQ(options.descriptionForTag(1), "Find duplicate files larger than 1 MB.");
    EXPECT_EQ(options.descriptionForTag(2),
              "Find files not associated with any application. This may include files not "
              "registered with the system but still critical to application use.");
    // The value 1 checks the singular, "1 day" against "30 days".
    s.defaults.set("RSCacheFileLastAccessedThreshold", 1);
    EXPECT_EQ(options.descriptionForTag(3),
              "Find cache and temporary items not accessed in the last 1 day.");
    EXPECT_EQ(options.descriptionForTag(4),
              "Find localized resources for any language except German, French, and English.");
    s.defaults.set("RSKeep64Bit", true);
    s.defaults.set("RSKeep32Bit", true);
    EXPECT_EQ(options.descriptionForTag(5),
              "Find applications that contain support for non-Intel processors.");
    // On a 64-bit system a cleared 32-bit flag adds its own clause to the sentence.
    s.defaults.set("RSKeep32Bit", false);
    EXPECT_EQ(options.descriptionForTag(5),
              "Find applications that contain support for non-Intel or 32-bit Intel processors.");
    // With the same flags on a system that is not 64-bit, the 32-bit clause goes away: that code
    // is what the system runs.
    options.setSixtyFourBitSystem(false);
    EXPECT_EQ(options.descriptionForTag(5),
              "Find applications that contain support for non-Intel processors.");
    // Both flags are now clear, which is possible because the test writes to the defaults directly
    // and not through the setters. The sentence names only the 64-bit flavor on this system.
    s.defaults.set("RSKeep64Bit", false);
    EXPECT_EQ(options.descriptionForTag(5),
              "Find applications that contain support for non-Intel or 64-bit Intel processors.");
    // Tags run from 0 to 5; one past the end gives an empty text.
    EXPECT_EQ(options.descriptionForTag(6), "");
    EXPECT_EQ(options.largeFileThresholdStringValue(), "10 MB");
    EXPECT_EQ(options.largeFileLastAccessedThresholdStringValue(), "30 days");
}

TEST(SearchOptions, LanguageListsJoinWithAndOrCommas)
{
    struct Case
    {
        const char *language;
        const char *sentence;
    } const cases[] = {
        {"de", "Find localized resources for any language except German."},
        {"de:fr:it", "Find localized resources for any language except German and French."},
    };
    for (const Case &c : cases) {
        // Made anew in each round, before Settings, so the registered languages are those of this
        // case; the old environment returns when the round ends.
        Languages env(c.language);
        Settings s;
        RSSearchOptionsController options(s.defaults);
        EXPECT_EQ(options.descriptionForTag(4), c.sentence) << c.language;
    }
    // A session in the C locale names no language: it keeps English, and
    // the sentence never stops after "except ".
    Languages env("");
    EXPECT_EQ(codes(RSSearchOptionsController::defaults()["RSSkippedLocalizations"]),
              (std::vector<std::string>{"en"}));
    Settings s;
    RSSearchOptionsController options(s.defaults);
    EXPECT_EQ(options.descriptionForTag(4),
              "Find localized resources for any language except English.");
}

TEST(SearchOptions, OneFlavorAndOneLanguageAlwaysStayKept)
{
    Languages env("de:fr:it");
    Settings s;
    RSSearchOptionsController options(s.defaults);
    // Clearing one flavor while the other is clear sets the other again.
    options.setKeep64Bit(false);
    // The 32-bit flag was still set when the 64-bit one was cleared, so only this second call
    // leaves neither and brings the 64-bit flag back.
    options.setKeep32Bit(false);
    EXPECT_TRUE(s.defaults.boolean("RSKeep64Bit"));
    EXPECT_FALSE(s.defaults.boolean("RSKeep32Bit"));
    // The rule also works the other way: clearing the 64-bit flag now sets the 32-bit one.
    options.setKeep64Bit(false);
    EXPECT_TRUE(s.defaults.boolean("RSKeep32Bit"));

    // de (first, kept), fr (kept), it (not kept).
    const Value::Array &l = options.localizations();
    // The rows list every preferred language in the order of LANGUAGE, kept or not, so row indexes
    // stay fixed while the kept list changes.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_FALSE(l[0]["uienabled"].toBool());
    EXPECT_TRUE(l[1]["uienabled"].toBool());
    EXPECT_TRUE(l[2]["uienabled"].toBool());
    // The first row is refused although fr is still kept, so this is not yet the rule about the
    // last language. A refused call returns false and leaves the stored list alone.
    EXPECT_FALSE(options.setLanguageEnabled(0, false));
    EXPECT_TRUE(options.setLanguageEnabled(1, false));
    EXPECT_EQ(codes(Value(s.defaults.array("RSSkippedLocalizations"))),
              std::vector<std::string>{"de"});
    // The last kept language cannot be unchecked.
    EXPECT_FALSE(options.localizations()[0]["uienabled"].toBool());
    EXPECT_FALSE(options.setLanguageEnabled(0, false));
    // Italian was not in the registered list; checking its row adds it after de.
    EXPECT_TRUE(options.setLanguageEnabled(2, true));
    EXPECT_EQ(codes(Value(s.defaults.array("RSSkippedLocalizations"))),
              (std::vector<std::string>{"de", "it"}));
    EXPECT_EQ(options.localizations()[2]["name"].asString(), "Italian");
}
