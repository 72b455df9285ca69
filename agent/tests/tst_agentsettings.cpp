/*
 * Tests how AgentSettings registers defaults, upgrades stored values, migrates the lite edition
 * and mirrors the main application's settings, all against preference files in a temporary folder.
 * Results are read in two ways: through the live settings, where an unset key falls back to its
 * registered default, and through the agent's file, where such a key is absent. Building another
 * AgentSettings on the same folder stands for the next launch, so the order of the blocks within a
 * test matters.
 */
#include "agent/agentsettings.h"
#include "platform/plist.h"
#include "tests/support/tempdir.h"

#include <fstream>

#include <gtest/gtest.h>

namespace kr::agent {
namespace {

using kr::test::TempDir;

class AgentSettingsTest : public ::testing::Test
{
protected:
    // Each call makes a new object on the same domain and folder, so successive launches share the
    // file and not the object.
    std::shared_ptr<Defaults> agentDomain()
    {
        return std::make_shared<Defaults>(kAgentBundleID, dir.path());
    }
    // Writes another domain's file as the main application would.
    void writeDomain(const std::string &domain, const Value::Dictionary &values)
    {
        Defaults other(domain, dir.path());
        for (const auto &[k, v] : values)
            other.set(k, v);
        // A failed ASSERT returns only from this helper: the calling test is marked failed but
        // runs on.
        ASSERT_TRUE(other.synchronize().ok());
    }
    // What the agent's file holds.
    Value::Dictionary stored() { return Defaults::readDomain(kAgentBundleID, dir.path()).value(); }
    // GoogleTest builds a new fixture for each test, so no settings file passes from one test to
    // the next.
    TempDir dir;
};

TEST_F(AgentSettingsTest, FirstLaunchRegistersEveryDefaultWithItsType)
{
    AgentSettings settings(agentDomain(), dir.path());
    EXPECT_TRUE(settings.firstLaunch());
    const auto order = agentDefaultsInOrder();
    // Adding or removing a default changes this count and the registeredDefaults() count below.
    ASSERT_EQ(order.size(), 27u);
    EXPECT_EQ(order.front().first, "AllowSystemFiles");
    EXPECT_EQ(order.back().first, "eventLogDisplayDateRange");
    struct Case
    {
        const char *key;
        Value value;
        Value::Type type;
    };
    // The number types count as much as the values: 300u must come back as UnsignedInteger, 25 as
    // Integer.
    const Case cases[] = {
        {"AllowSystemFiles", Value(false), Value::Type::Bool},
        {"log_level", Value(0), Value::Type::Integer},
        {"AIWARN", Value(true), Value::Type::Bool},
        {"BadBlockThreshold", Value(50u), Value::Type::UnsignedInteger},
        {"EmailTo", Value(Value::Array{}), Value::Type::Array},
        {"monitorSystemIdlePeriod", Value(300u), Value::Type::UnsignedInteger},
        {"monitorFragThreshold", Value(25), Value::Type::Integer},
        {"monitorPreventSleep", Value(true), Value::Type::Bool},
        {"monitorHasQuitItem", Value(false), Value::Type::Bool},
        {"monitorRunningAppSuspend", Value(Value::Array{}), Value::Type::Array},
        {"eventLogDisplayDateRange", Value(0u), Value::Type::UnsignedInteger},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        const Value v = settings.defaults().value(c.key);
        EXPECT_EQ(v.type(), c.type);
        EXPECT_EQ(v, c.value);
    }
    // "cfgData": an archived empty dictionary.
    const Value cfg = settings.defaults().value("cfgData");
    ASSERT_TRUE(cfg.isData());
    const auto &bytes = cfg.asData();
    // The view does not copy the bytes; they belong to cfg, which stays in scope through the
    // decoding.
    auto decoded
        = decodePlist(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->isDictionary());
    EXPECT_EQ(decoded->size(), 0u);
    EXPECT_EQ(settings.registeredDefaults().size(), 27u);
    EXPECT_EQ(toolIdentifiers().size(), 13u);

    writeDomain(kMainBundleID, {{"AIWARN", Value(false)}});
    AgentSettings later(agentDomain(), dir.path());
    EXPECT_FALSE(later.firstLaunch());
}

TEST_F(AgentSettingsTest, ChangedAlertSettingSurvivesLaterLaunches)
{
    {
        // Seeded through a plain Defaults, because constructing AgentSettings already performs the
        // upgrade and stores its marker.
        auto d = agentDomain();
        // A stored value from before the upgrade is dropped once.
        d->set("monitorAlertErrorsOnly", Value(false));
        ASSERT_TRUE(d->synchronize().ok());
    }
    {
        AgentSettings first(agentDomain(), dir.path());
        EXPECT_TRUE(first.defaults().boolean("monitorAlertErrorsOnly"));
        EXPECT_TRUE(stored().at("upgradedTo301Defaults").toBool());
        first.defaults().set("monitorAlertErrorsOnly", Value(false));
        ASSERT_TRUE(first.defaults().synchronize().ok());
    }
    // The second pass proves that the first relaunch did not drop the value either. The registered
    // default and the fallback are both true, so false can only be the stored choice.
    for (int launch = 0; launch < 2; ++launch) {
        AgentSettings again(agentDomain(), dir.path());
        EXPECT_FALSE(again.defaults().boolean("monitorAlertErrorsOnly", true));
    }
}

TEST_F(AgentSettingsTest, DebugLevelLastsOneLaunchUnlessTheModifierIsHeldAgain)
{
    {
        AgentSettings s(agentDomain(), dir.path());
        s.applyLaunchModifiers(true);
        EXPECT_EQ(s.defaults().integer("log_level"), 10);
        ASSERT_TRUE(s.defaults().synchronize().ok());
        EXPECT_EQ(stored().at("log_level").toInt64(), 10);
    }
    {
        AgentSettings s(agentDomain(), dir.path());
        s.applyLaunchModifiers(false);
        // The key is gone from the file, so 0 is the registered default; without one the fallback
        // -1 would show.
        EXPECT_EQ(s.defaults().integer("log_level", -1), 0);
        EXPECT_EQ(stored().count("log_level"), 0u);
    }
    {
        AgentSettings s(agentDomain(), dir.path());
        s.applyLaunchModifiers(true);
        EXPECT_EQ(s.defaults().integer("log_level"), 10);
    }
}

TEST_F(AgentSettingsTest, LiteMigrationCopiesOnce)
{
    {
        AgentSettings s(agentDomain(), dir.path());
        // No lite domain: nothing stored, tried again next launch.
        EXPECT_FALSE(s.migrateLiteEdition());
        EXPECT_EQ(stored().count("LitePrefsMigrated"), 0u);
    }
    writeDomain(kLiteAgentDomain, {{"monitorFrag", Value(false)}, {"Custom", Value("lite")}});
    {
        AgentSettings s(agentDomain(), dir.path());
        // The migration writes the agent's file itself: stored() sees the copied values with no
        // synchronize() here.
        EXPECT_TRUE(s.migrateLiteEdition());
        EXPECT_FALSE(stored().at("monitorFrag").toBool());
        EXPECT_EQ(stored().at("Custom").toString(), "lite");
        EXPECT_TRUE(stored().at("LitePrefsMigrated").toBool());
        s.defaults().set("Custom", Value("mine"));
        ASSERT_TRUE(s.defaults().synchronize().ok());
    }
    // The lite value changes after the migration. The stored marker keeps it out: "lite" was
    // copied, the user made it "mine", and "later" must not replace that.
    writeDomain(kLiteAgentDomain, {{"Custom", Value("later")}});
    {
        AgentSettings s(agentDomain(), dir.path());
        EXPECT_FALSE(s.migrateLiteEdition());
        EXPECT_EQ(stored().at("Custom").toString(), "mine");
    }
}

TEST_F(AgentSettingsTest, MirroringCopiesOrDeletesTheMainApplicationsKeys)
{
    AgentSettings s(agentDomain(), dir.path());
    // Both values disagree with the main domain written below: EmailTo is missing there and must
    // go, AIWARN is false there and must be overwritten.
    s.defaults().set("EmailTo", Value(Value::Array{Value("old@example.org")}));
    s.defaults().set("AIWARN", Value(true));
    ASSERT_TRUE(s.defaults().synchronize().ok());
    // Compared only for equality, so the bytes need not be a real property list.
    const Value cfg = Value::data("bplist-of-rules");
    writeDomain(kMainBundleID, {{"cfgData", cfg}, {"AIWARN", Value(false)}});

    s.mirrorMainSettings();
    auto file = stored();
    EXPECT_EQ(file.at("cfgData"), cfg);
    EXPECT_FALSE(file.at("AIWARN").toBool());
    // Absent in the main domain: deleted here, the registered list applies.
    EXPECT_EQ(file.count("EmailTo"), 0u);
    EXPECT_TRUE(s.defaults().array("EmailTo").empty());

    // Without a main domain every mirrored key goes back to its default.
    std::remove(Defaults(kMainBundleID, dir.path()).path().c_str());
    s.mirrorMainSettings();
    file = stored();
    for (const char *key : kMirroredKeys)
        EXPECT_EQ(file.count(key), 0u) << key;
    // The mirrored false is gone, so the registered true shows again.
    EXPECT_TRUE(s.defaults().boolean("AIWARN"));
}

TEST_F(AgentSettingsTest, MirroringRunsOnNoticesOfOtherBundlesAndTheMainApplicationsQuit)
{
    AgentSettings s(agentDomain(), dir.path());
    NotificationCenter settingsCenter;
    NotificationCenter workspace;
    s.startMirroring(settingsCenter, workspace);
    writeDomain(kMainBundleID, {{"EmailTo", Value(Value::Array{Value("a@example.org")})}});

    struct Case
    {
        const char *what;
        // std::any keeps the exact type put in, so the identifiers are wrapped in std::string;
        // any_cast to std::string would fail on a bare literal.
        std::map<std::string, std::any> info;
        bool mirrors;
    };
    const Case cases[] = {
        {"own bundle",
         {{kSharedSettingsDidChangeNotification, std::string(kAgentBundleID)}},
         false},
        {"no key", {{"other", std::string(kMainBundleID)}}, false},
        {"main application",
         {{kSharedSettingsDidChangeNotification, std::string(kMainBundleID)}},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Taking the difference makes each case independent of earlier mirrorings. The count is
        // read right after the post, so the observer has to run within it.
        const unsigned before = s.mirrorCount();
        settingsCenter.post(kSharedSettingsDidChangeNotification, {}, c.info);
        EXPECT_EQ(s.mirrorCount() - before, c.mirrors ? 1u : 0u);
    }
    EXPECT_EQ(s.defaults().array("EmailTo").size(), 1u);

    // Writing the file mirrors nothing by itself: AIWARN stays true through another application's
    // quit and turns false only when the main application's quit is posted.
    writeDomain(kMainBundleID, {{"AIWARN", Value(false)}});
    workspace.post("NSWorkspaceDidTerminateApplicationNotification",
                   {},
                   {{"NSApplicationBundleIdentifier", std::string("org.example.other")}});
    EXPECT_TRUE(s.defaults().boolean("AIWARN"));
    workspace.post("NSWorkspaceDidTerminateApplicationNotification",
                   {},
                   {{"NSApplicationBundleIdentifier", std::string(kMainBundleID)}});
    EXPECT_FALSE(s.defaults().boolean("AIWARN"));
    // The centers were declared after s and are destroyed before it, so mirroring is stopped while
    // they still exist.
    s.stopMirroring();
}

} // namespace
} // namespace kr::agent
