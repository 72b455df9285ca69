/*
 * Connects the updater to the agent's own messages. setUp() creates and configures the updater,
 * then follows the settings notice to keep automatic checks current. When the updater asks for the
 * best item, the newest valid one is posted as a task message and the updater gets no item back.
 */
#include "agent/agentupdate.h"

#include "agent/agentsettings.h"
#include "agent/tasks/task.h"
#include "framework/bundleinfo.h"

#include <algorithm>

namespace kr::agent {

AgentUpdateController::AgentUpdateController(
    std::function<Value::Dictionary()> mainSettings,
    std::function<bool(const UpdateItem &, const std::string &)> validity)
    : m_mainSettings(std::move(mainSettings))
    , m_validity(std::move(validity))
{}

AgentUpdateController::~AgentUpdateController() = default;

void AgentUpdateController::setUp(const std::optional<std::string> &hostBundle)
{
    if (!hostBundle || hostBundle->empty())
        return;
    m_updater = makeUpdater(*hostBundle, this);
    // Without an updater no observer is registered, and applyAutomaticChecks() does nothing.
    if (!m_updater)
        return;
    m_updater->setAutomaticallyDownloadsUpdates(false);
    m_updater->setSendsSystemProfile(false);
    applyAutomaticChecks();
    m_observer = NotificationCenter::defaultCenter().addObserver(
        kSharedSettingsDidChangeNotification,
        [this](const Notification &) { applyAutomaticChecks(); });
}

void AgentUpdateController::applyAutomaticChecks()
{
    if (m_updater)
        m_updater->setAutomaticallyChecksForUpdates(
            automaticUpdateChecksFrom(m_mainSettings ? m_mainSettings() : Value::Dictionary{}));
}

bool AgentUpdateController::itemIsValid(const UpdateItem &item, const std::string &hostBundle)
{
    // A supplied rule decides alone; the version test is only the fallback.
    if (m_validity)
        return m_validity(item, hostBundle);
    return !item.version.empty();
}

std::optional<UpdateItem>
AgentUpdateController::bestValidUpdate(const std::vector<UpdateItem> &items,
                                       const std::string &hostBundle)
{
    // Sorting a copy leaves the feed untouched, and the stable sort keeps feed order among equal
    // versions.
    auto sorted = items;
    std::stable_sort(sorted.begin(), sorted.end(), [](const UpdateItem &a, const UpdateItem &b) {
        return compareVersionTexts(a.version, b.version) > 0;
    });
    for (const auto &item : sorted) {
        if (!itemIsValid(item, hostBundle))
            continue;
        std::string name;
        if (auto bundle = QMBundleInfo::bundleWithPath(hostBundle)) {
            name = bundle->infoString("CFBundleDisplayName");
            if (name.empty())
                name = bundle->infoString("CFBundleName");
        }
        NotificationCenter::defaultCenter().post(
            tasks::kTaskMessage,
            {},
            {{tasks::kTaskMessageLevelKey, int(tasks::Level::Error)},
             {tasks::kTaskMessageKey,
              name + " version "
                  + (item.displayVersion.empty() ? item.version : item.displayVersion)
                  + " is available!"},
             {kTaskMessageHeaderKey, std::string(kSoftwareUpdateHeader)}});
        // One message is enough: older valid items are not announced.
        break;
    }
    // The updater never shows its own window.
    return std::nullopt;
}

} // namespace kr::agent
