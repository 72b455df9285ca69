#pragma once

// The agent's software-update check of the main application: once the
// launch is complete it makes the linked updater for the main bundle (none:
// nothing happens), with automatic downloads and the system profile off and
// automatic checks following the main application's
// "BBNetUpdateDontAskConnect", read again on each settings notice. It never
// lets the updater show its own window: the newest valid item becomes a
// task message ("Software Update") that reaches the user like any finding.
//
// Threads: main thread.

#include "framework/product/updater.h"
#include "platform/notificationcenter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kr::agent {

// The user-information key of a task message's title.
inline constexpr const char *kTaskMessageHeaderKey = "KRTaskMessageHeader";
inline constexpr const char *kSoftwareUpdateHeader = "Software Update";

class AgentUpdateController : public UpdaterDelegate
{
public:
    // `mainSettings` reads the main application's stored settings;
    // `validity` is the main application's rule for feed items (none:
    // every item with a version is valid).
    AgentUpdateController(std::function<Value::Dictionary()> mainSettings,
                          std::function<bool(const UpdateItem &, const std::string &)> validity
                          = {});
    ~AgentUpdateController() override;

    // The set-up for the main bundle at `hostBundle` (none: nothing).
    void setUp(const std::optional<std::string> &hostBundle);
    Updater *updater() const { return m_updater.get(); }

    bool shouldPromptForPermissionToCheck() override { return false; }
    bool itemIsValid(const UpdateItem &item, const std::string &hostBundle) override;
    std::optional<UpdateItem> bestValidUpdate(const std::vector<UpdateItem> &items,
                                              const std::string &hostBundle) override;

private:
    void applyAutomaticChecks();

    std::function<Value::Dictionary()> m_mainSettings;
    std::function<bool(const UpdateItem &, const std::string &)> m_validity;
    std::unique_ptr<Updater> m_updater;
    NotificationCenter::Observer m_observer;
};

} // namespace kr::agent
