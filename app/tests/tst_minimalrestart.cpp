// The restart into the minimal environment: the built-in playlists and the
// prompt before anything is handed to the daemon.

#include "app/minimalrestart.h"

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;

namespace {

using Calls = std::vector<std::string>;

class FakeBackend : public MinimalSystemBackend
{
public:
    bool setMinimalSystemFiles(const Value::Dictionary &p, const Value::Dictionary &s) override
    {
        calls.push_back("setMinimalSystemFiles");
        playlist = p;
        settings = s;
        return accept;
    }
    bool setupMinimalSystemEnvironment() override
    {
        calls.push_back("setup");
        return true;
    }
    void teardownMinimalSystemEnvironment() override { calls.push_back("teardown"); }
    void restartSystem() override { calls.push_back("restart"); }
    Calls calls;
    bool accept = true;
    Value::Dictionary playlist, settings;
};

} // namespace

TEST(MinimalRestart, TheDefragmentAndRepairToolsHavePlaylists)
{
    const std::string defrag = "F3123E33-FD3C-4232-8E22-D67A9E507E05";
    const std::string repair = "E1DF596A-21AC-4692-B800-E3CDC9BDE195";
    auto d = actionPlaylistForTool(defrag);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["pid"], Value(defrag));
    EXPECT_EQ((*d)["actions"], Value::array({Value(defrag), Value(kStartupRepairActionID)}));
    EXPECT_EQ((*d)["description"].toString(),
              "In order to defragment the startup volume, the system must be restarted into a "
              "minimal environment where Korvane has exclusive access to the volume.\n\nDuring "
              "this time you will not be able to use your computer for other purposes.");
    auto r = actionPlaylistForTool(repair);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["actions"], Value::array({Value(repair)}));
    EXPECT_EQ((*r)["description"].toString().rfind("In order to repair the startup volume", 0), 0u);
    for (const char *other : {"C72F1147-F31C-438E-95A9-772B89DE9550", "", "nonsense"})
        EXPECT_FALSE(actionPlaylistForTool(other)) << other;
}

TEST(MinimalRestart, ThePromptWritesOnlyWithConsentAndWithoutTheDescription)
{
    const Value::Dictionary playlist
        = *actionPlaylistForTool("E1DF596A-21AC-4692-B800-E3CDC9BDE195");
    const Value::Dictionary settings = {{"log_level", Value(int64_t(0))}};
    struct Case
    {
        const char *name;
        Value::Dictionary playlist;
        int answer;
        bool accept;
        Calls alerts;
        bool written;
        bool underWay;
    };
    Value::Dictionary noDescription = playlist;
    noDescription.erase("description");
    const std::vector<Case> cases = {
        {"no description",
         noDescription,
         0,
         true,
         {"Internal Failure [OK] A resource specification is missing, please contact support."},
         false,
         false},
        {"cancel",
         playlist,
         1,
         true,
         {"Restart Required [Restart|Cancel] " + playlist.at("description").toString()},
         false,
         false},
        {"restart",
         playlist,
         0,
         true,
         {"Restart Required [Restart|Cancel] " + playlist.at("description").toString()},
         true,
         true},
        {"refused playlist",
         playlist,
         0,
         false,
         {"Restart Required [Restart|Cancel] " + playlist.at("description").toString(),
          "Restart Canceled [OK] The auto-configuration file could not be written. Please "
          "verify your startup volume is not full."},
         true,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        backend.accept = c.accept;
        Calls alerts;
        MinimalRestartPrompt prompt(backend,
                                    [&](const std::string &title,
                                        const std::vector<std::string> &buttons,
                                        const std::string &message) {
                                        std::string line = title + " [";
                                        for (size_t i = 0; i < buttons.size(); ++i)
                                            line += (i ? "|" : "") + buttons[i];
                                        alerts.push_back(line + "] " + message);
                                        return c.answer;
                                    });
        EXPECT_EQ(prompt.promptUserAndRebootToMinimalSystem(c.playlist, settings), c.underWay);
        EXPECT_EQ(prompt.restartInProgress(), c.underWay);
        EXPECT_EQ(alerts, c.alerts);
        EXPECT_EQ(backend.calls.size(), c.written ? 1u : 0u);
        if (c.written) {
            EXPECT_FALSE(backend.playlist.count("description"));
            EXPECT_EQ(backend.playlist.at("pid"), playlist.at("pid"));
            EXPECT_EQ(backend.settings, settings);
        }
    }
}
