#pragma once

// The agent's application object: the menu-bar form of the product's
// application, running the agent's controller. The core runs headless; the
// status menu and windows come on top of it.
//
// Threads: main thread.

#include "agent/agentcontroller.h"
#include "agent/agentupdate.h"
#include "agent/applicationwatcher.h"
#include "agent/xdisplaywatcher.h"
#include "framework/gui/guiapplication.h"
#include "framework/product/krapplication.h"

#include <functional>
#include <memory>

namespace kr::agent {

class KorvaneAgent : public QMMenuBarApplicationForm<KRApplication>
{
public:
    KorvaneAgent();
    ~KorvaneAgent() override;

    std::string sharedApplicationSupportPath() override;
    // The product layer's answer, else the Korvane.app around the agent's
    // own bundle.
    std::optional<std::string> korvanePath() override;
    void applicationWillFinishLaunching() override;
    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;
    bool systemShouldSleep() override;
    // Restart or shut-down: the scheduler logs it and ends the agent.
    void systemWillPowerOff() override;

    // Where the relaunch of the main application goes; the program opens
    // the application once the agent has ended.
    virtual void quitSelfAndLaunchApp(const std::string &path);

    AgentController *controller() const { return m_controller.get(); }

    // Makes the agent's user interface at start-up (none: the agent runs
    // headless). Set before the launch.
    using UIFactory = std::function<std::shared_ptr<AgentUI>(KorvaneAgent &)>;
    void setUserInterfaceFactory(UIFactory factory) { m_uiFactory = std::move(factory); }
    // Loads the media's icons for the interface's lists.
    void setMediaIconLoader(std::function<void(const media::MediaPtr &)> loader)
    {
        m_iconLoader = std::move(loader);
    }

private:
    AgentHooks makeHooks();

    UIFactory m_uiFactory;
    std::function<void(const media::MediaPtr &)> m_iconLoader;
    std::unique_ptr<AgentController> m_controller;
    std::vector<std::shared_ptr<QMSignalProxy>> m_signals;
    std::optional<std::string> m_korvanePath;
    std::unique_ptr<AgentUpdateController> m_update;
    std::unique_ptr<ApplicationWatcher> m_applications;
    std::unique_ptr<XDisplayWatcher> m_displays;
    NotificationCenter::Observer m_launchObserver;
};

// The path of the Korvane.app holding the agent's bundle at `agentBundle`
// (".../Korvane.app/Contents/Library/LoginItems/KRAgent.app"); none when it
// is not inside one.
std::optional<std::string> enclosingMainBundle(const std::string &agentBundle);

// Starts the program of the application bundle at `bundlePath`, detached;
// false when it has none or it cannot be started.
bool launchApplicationBundle(const std::string &bundlePath);
// Posts the tool selection to the main application over the session bus.
void postToolSelection(const Value::Dictionary &selection);

} // namespace kr::agent
