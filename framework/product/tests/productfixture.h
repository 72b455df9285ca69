/*
 * Builds one shared world on first use: a temporary tree with two bundles, the environment
 * pointing into it, preferences, a fake system log and the recording application. app() goes
 * through world(), so reaching the application that way completes the set-up first. The world
 * lasts until the process exits, so alerts, files and preferences carry over from test to test
 * unless they are reset.
 */
#pragma once

// The one application object of the product tests: a main-application
// KRApplication that records its alerts and actions, made once per process
// with every system path below a temporary root (KORVANE_ROOT, XDG folders,
// HOME) and a system log that keeps its lines.

#include "framework/product/krapplication.h"
#include "framework/product/standarddefaults.h"
#include "framework/product/systemlog.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "tests/support/tempdir.h"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kr::test {

// Stands in for the user: alerts and actions are put in lists that tests read back. The mutex
// guards both lists.
class RecordingApp : public KRApplication
{
public:
    using KRApplication::KRApplication;

    struct Alert
    {
        std::string title, message, button;
    };

    // Returns at once, so no test waits for an answer.
    int criticalAlertWithTitle(const std::string &title,
                               const std::string &message,
                               const std::string &button) override
    {
        std::lock_guard lock(m_mutex);
        m_alerts.push_back({title, message, button});
        return 1;
    }
    void actionHandler(const Value::Dictionary &action) override
    {
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the check below, so an action that is made to throw is still found
            // by takeActions.
            m_actions.push_back(action);
        }
        if (m_throwOn && action.contains("action") && action.at("action") == Value(*m_throwOn))
            throw std::runtime_error("action failed");
    }

    std::vector<Alert> alerts()
    {
        std::lock_guard lock(m_mutex);
        return m_alerts;
    }
    std::vector<Value::Dictionary> takeActions()
    {
        std::lock_guard lock(m_mutex);
        // Copies out and empties under one lock, so an action arriving meanwhile is neither lost
        // nor taken twice.
        return std::exchange(m_actions, {});
    }
    // Leaves m_throwOn as it is; a test that sets it must reset it.
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_alerts.clear();
        m_actions.clear();
    }
    // When set, actionHandler throws for an action whose "action" entry equals this text. It is
    // read outside the mutex, so set it before the action is sent.
    std::optional<std::string> m_throwOn;

private:
    std::mutex m_mutex;
    std::vector<Alert> m_alerts;
    std::vector<Value::Dictionary> m_actions;
};

struct ProductWorld
{
    // Optional so that the exit handler can destroy the folder object while the world itself
    // remains.
    std::optional<TempDir> root{std::in_place};
    std::shared_ptr<SystemLogFake> systemLog = std::make_shared<SystemLogFake>();
    RecordingApp *app = nullptr;

    std::string path(const std::string &relative) const { return root->file(relative); }
};

// Writes a plist file (XML).
inline void writePlist(const std::string &path, const Value &value)
{
    (void) makeDirectories(path.substr(0, path.rfind('/')));
    auto bytes = encodeXmlPlist(value);
    if (!bytes || !writeFileAtomic(path, *bytes, 0644))
        throw std::runtime_error("cannot write " + path);
}

// A bundle folder <path>/Contents with an Info.plist.
inline void makeBundle(const std::string &path, const Value::Dictionary &info)
{
    writePlist(path + "/Contents/Info.plist", Value(info));
    (void) makeDirectories(path + "/Contents/Resources");
}

inline ProductWorld &world()
{
    static ProductWorld *w = [] {
        auto *made = new ProductWorld;
        // atexit takes a plain function, so its lambda can capture nothing and reaches the world
        // through this static.
        static ProductWorld *forExit = made;
        std::atexit([] { forExit->root.reset(); });
        ::setenv("KORVANE_ROOT", made->path("sys").c_str(), 1);
        ::setenv("HOME", made->path("home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", made->path("home/.local/share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", made->path("home/.config").c_str(), 1);
        (void) makeDirectories(made->path("home"));
        // The running program's bundle, beside which the main application
        // is looked for.
        makeBundle(made->path("Applications/Front.app"),
                   {{"CFBundleIdentifier", "com.quenmoor.Korvane2"},
                    {"CFBundleName", "Korvane"},
                    {"CFBundleShortVersionString", "2.5"},
                    {"CFBundleVersion", "250"}});
        QMBundleInfo::setMainBundlePath(made->path("Applications/Front.app"));
        // The main application beside it.
        makeBundle(made->path("Applications/Korvane.app"),
                   {{"CFBundleIdentifier", "com.quenmoor.Korvane2"}, {"CFBundleName", "Korvane"}});
        // Handed in before the application is made, so that its first use of the preferences does
        // not open the default domain.
        setStandardUserDefaults(std::make_shared<Defaults>("com.quenmoor.Korvane2",
                                                           made->path("home/.config/quenmoor")));
        setSystemLog(made->systemLog);
        // Made last, when the paths, preferences and system log are in place.
        made->app = new RecordingApp(ProductBuild::MainApplication);
        return made;
    }();
    return *w;
}

inline RecordingApp &app()
{
    return *world().app;
}

} // namespace kr::test
