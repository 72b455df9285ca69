/*
 * Runs the agent's update controller against a fake updater and reads what it does from the
 * outside. The fixture installs a factory that hands the controller a FakeUpdater and keeps a raw
 * pointer to it, while an observer on the default notification center collects the task messages.
 * A test gives the controller a closure over mainSettings, calls bestValidUpdate or setUp, and
 * then looks at the collected messages or at the fake's switches. The ordering of version texts is
 * tested on its own, without the fixture.
 */
#include "agent/agentsettings.h"
#include "agent/agentupdate.h"
#include "agent/tasks/task.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kr::agent {
namespace {

struct FakeUpdater : Updater
{
    explicit FakeUpdater(std::string host)
        : host(std::move(host))
    {}
    std::string hostBundle() const override { return host; }
    void setAutomaticallyChecksForUpdates(bool on) override
    {
        automatic = on;
        ++switches;
    }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyDownloadsUpdates(bool on) override { downloads = on; }
    void setSendsSystemProfile(bool on) override { profile = on; }
    void checkForUpdates() override {}
    std::string host;
    // downloads and profile start as true, the opposite of what the test expects, so its checks
    // pass only if setUp called both setters with false.
    bool automatic = false, downloads = true, profile = true;
    int switches = 0;
};

class AgentUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bundle = dir.file("Korvane.app");
        std::filesystem::create_directories(bundle + "/Contents");
        std::ofstream(bundle + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>com.quenmoor.Korvane2</string>"
               "<key>CFBundleName</key><string>Korvane</string></dict></plist>\n";
        setUpdaterFactory([this](const std::string &host, UpdaterDelegate *) {
            auto u = std::make_unique<FakeUpdater>(host);
            // Ownership leaves with the returned unique_ptr, so made is good only while the
            // receiver keeps that updater.
            made = u.get();
            return u;
        });
        observer = NotificationCenter::defaultCenter().addObserver(
            tasks::kTaskMessage, [this](const Notification &n) { messages.push_back(n); });
    }
    // The installed factory captures this fixture and would outlive it, so an empty one takes its
    // place.
    void TearDown() override { setUpdaterFactory({}); }
    kr::test::TempDir dir;
    std::string bundle;
    FakeUpdater *made = nullptr;
    Value::Dictionary mainSettings;
    std::vector<Notification> messages;
    // Declared after messages and so destroyed before it: the callback appends to that vector.
    NotificationCenter::Observer observer;
};

TEST_F(AgentUpdateTest, NewestValidItemBecomesAMessage)
{
    AgentUpdateController c(
        [this] { return mainSettings; },
        [](const UpdateItem &item, const std::string &) { return item.info.count("valid") > 0; });
    // The beta is the highest version but lacks the "valid" key and drops out. Of the other two
    // 3.0.10 wins because 10 is above 5 as a number; compared as plain text, 3.0.5 would win.
    const std::vector<UpdateItem> items{
        {"3.0.5", "3.0.5", {{"valid", Value(true)}}},
        {"3.1b2", "3.1 beta 2", {}},
        {"3.0.10", "3.0.10", {{"valid", Value(true)}}},
    };
    // The result is false even with a valid item found: the find is told by the message, not by
    // the return value.
    EXPECT_FALSE(c.bestValidUpdate(items, bundle));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::any_cast<std::string>(messages[0].userInfo.at(tasks::kTaskMessageKey)),
              "Korvane version 3.0.10 is available!");
    EXPECT_EQ(std::any_cast<int>(messages[0].userInfo.at(tasks::kTaskMessageLevelKey)), 4);
    EXPECT_EQ(std::any_cast<std::string>(messages[0].userInfo.at(kTaskMessageHeaderKey)),
              "Software Update");
    EXPECT_FALSE(messages[0].object.has_value());

    messages.clear();
    EXPECT_FALSE(c.bestValidUpdate({{"3.1b2", "3.1 beta 2", {}}}, bundle));
    EXPECT_TRUE(messages.empty());
}

TEST_F(AgentUpdateTest, AutomaticChecksFollowTheMainApplicationsSetting)
{
    AgentUpdateController c([this] { return mainSettings; });
    c.setUp(bundle);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->host, bundle);
    EXPECT_FALSE(made->downloads);
    EXPECT_FALSE(made->profile);
    EXPECT_TRUE(made->automatic); // absent: on
    struct Case
    {
        Value value;
        bool automatic;
    };
    // The text "NO" counts as off, while an array, which is no switch at all, leaves checks on
    // just as an absent key does.
    for (const auto &k : {Case{Value(false), false},
                          Case{Value(true), true},
                          Case{Value("NO"), false},
                          Case{Value(Value::Array{}), true}}) {
        mainSettings["BBNetUpdateDontAskConnect"] = k.value;
        // Changing mainSettings alone tells the controller nothing; this notice makes it read the
        // closure again.
        NotificationCenter::defaultCenter().post(kSharedSettingsDidChangeNotification);
        EXPECT_EQ(made->automatic, k.automatic);
    }
}

TEST_F(AgentUpdateTest, WithoutAnUpdaterOrBundleNothingHappens)
{
    setUpdaterFactory({});
    AgentUpdateController c([this] { return mainSettings; });
    c.setUp(bundle);
    EXPECT_EQ(c.updater(), nullptr);
    c.setUp(std::nullopt);
    EXPECT_EQ(c.updater(), nullptr);
}

TEST(VersionTexts, Order)
{
    EXPECT_LT(compareVersionTexts("3.0.5", "3.0.10"), 0);
    // A beta suffix sorts before the plain release, and in the next line missing parts count as
    // zero.
    EXPECT_GT(compareVersionTexts("3.1", "3.1b2"), 0);
    EXPECT_EQ(compareVersionTexts("3.0", "3.0.0"), 0);
    EXPECT_GT(compareVersionTexts("10", "9.9"), 0);
}

} // namespace
} // namespace kr::agent
