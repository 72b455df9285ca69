/*
 * Holds the agent's settings: registers their built-in values, takes over the lite edition's
 * stored ones once, and keeps a set of keys equal to the main application's. Construction must
 * come first, as it clears the old log level and registers the defaults that show through wherever
 * no value is stored. Mirroring then relies on this, removing a key to bring its default back. Two
 * notifications trigger it, a settings change from another sender and the end of the main
 * application.
 */
#include "agent/agentsettings.h"

#include "framework/product/standarddefaults.h"
#include "platform/paths.h"
#include "platform/plist.h"

#include <sys/stat.h>

namespace kr::agent {

namespace {

constexpr const char *kBundleIdentifierKey = "NSApplicationBundleIdentifier";

// An encoding failure gives empty data, so the default keeps the data type in either case.
Value emptyArchivedDictionary()
{
    auto bytes = encodeBinaryPlist(Value(Value::Dictionary{}));
    if (!bytes)
        return Value(Value::Data{});
    return Value::data(*bytes);
}

// Reads a string from a notice's user info, whose sender may have stored it in one of three types.
// The pointer form of any_cast gives null on a mismatch where the other form would throw. A
// missing key or another type gives nullopt.
std::optional<std::string> stringOf(const std::map<std::string, std::any> &info, const char *key)
{
    auto it = info.find(key);
    if (it == info.end())
        return std::nullopt;
    if (const auto *s = std::any_cast<std::string>(&it->second))
        return *s;
    if (const auto *c = std::any_cast<const char *>(&it->second))
        return std::string(*c);
    if (const auto *v = std::any_cast<Value>(&it->second); v && v->isString())
        return v->toString();
    return std::nullopt;
}

} // namespace

const std::set<std::string> &toolIdentifiers()
{
    // Allocated once and never freed, so references to it stay valid even during program exit. The
    // tool IDs of the fragmentation, surface scan and consistency checks are among these.
    static const auto *ids = new std::set<std::string>{"C72F1147-F31C-438E-95A9-772B89DE9550",
                                                       "F3123E33-FD3C-4232-8E22-D67A9E507E05",
                                                       "8AFB0F51-E193-4DDA-B6AA-C1224789F555",
                                                       "E1DF596A-21AC-4692-B800-E3CDC9BDE195",
                                                       "09CF171A-391F-4DDD-BAA5-1E35737A3D1E",
                                                       "0FECDD36-5C48-46BB-A54E-4C920243DEBB",
                                                       "9EBB4935-A1E4-4288-9718-878C29B13385",
                                                       "CCEA95B3-6470-459D-9B89-FAFBAE636146",
                                                       "DDF0E6EA-F6C7-4FD5-BAD0-239712A64903",
                                                       "11C93D55-906E-433B-BE54-AD7F6EF1CFDA",
                                                       "22EEF053-56E8-4474-B039-7FED60E0D95B",
                                                       "7A8DD5B3-ADC0-40FA-B3B9-7933E9A565A4",
                                                       "8CBE8A5B-DE6F-48FC-BC97-001D548DDEBE"};
    return *ids;
}

std::vector<std::pair<std::string, Value>> agentDefaultsInOrder()
{
    // The explicit integer types are part of each default: the bad-block threshold is a uint64_t,
    // the idle period a uint32_t.
    return {
        {"AllowSystemFiles", Value(false)},
        {"EnableExpertTools", Value(false)},
        {kLogLevelKey, Value(int32_t(0))},
        {"DRTU", Value(false)},
        {"HasSeenDroboWarning", Value(false)},
        {"AIWARN", Value(true)},
        {kBadBlockThresholdKey, Value(uint64_t(50))},
        {"EmailTo", Value(Value::Array{})},
        {kMonitorSystemIdlePeriodKey, Value(uint32_t(300))},
        {"SEDRC", Value(false)},
        {"cfgData", emptyArchivedDictionary()},
        {"monitorShowMenu", Value(true)},
        {"monitorAlertNotifications", Value(true)},
        {"monitorAlertErrorsOnly", Value(true)},
        {kMonitorBatterySuspendKey, Value(true)},
        {kMonitorExternalDrivesKey, Value(true)},
        {kMonitorPhysicalKey, Value(true)},
        {kMonitorVolumesKey, Value(true)},
        {kMonitorFragKey, Value(true)},
        {kMonitorFragThresholdKey, Value(int32_t(25))},
        {kMonitorPreventSleepKey, Value(true)},
        {kMonitorRunningAppSuspendKey, Value(Value::Array{})},
        {"monitorIgnoreReadOnly", Value(true)},
        {"monitorHasQuitItem", Value(false)},
        {"monitorHasBadgeItem", Value(true)},
        {"eventLogDisplayErrorsOnly", Value(false)},
        {"eventLogDisplayDateRange", Value(uint32_t(0))},
    };
}

Value::Dictionary agentDefaults()
{
    Value::Dictionary out;
    for (auto &[key, value] : agentDefaultsInOrder())
        out.emplace(key, value);
    return out;
}

AgentSettings::AgentSettings(std::shared_ptr<Defaults> defaults, std::string folder)
    : m_defaults(std::move(defaults))
    , m_folder(std::move(folder))
{
    struct stat st
    {};
    // A first launch is judged by the main application's settings file, not the agent's own; any
    // failure of stat counts as missing.
    m_firstLaunch = ::stat(domainPath(kMainBundleID).c_str(), &st) != 0;
    (void) toolIdentifiers();
    // Every launch starts at the registered log level.
    m_defaults->remove(kLogLevelKey);
    // Kept as a member so that the controller can merge external resources into the same set
    // later.
    m_registered = agentDefaults();
    m_defaults->registerDefaults(m_registered);
    // Runs once per settings domain: the stored value is dropped so that the registered true
    // applies, and the flag keeps a later choice of the user from being dropped at the next
    // launch.
    if (!m_defaults->boolean(kUpgradedTo301DefaultsKey)) {
        m_defaults->remove("monitorAlertErrorsOnly");
        m_defaults->set(kUpgradedTo301DefaultsKey, Value(true));
    }
    (void) m_defaults->synchronize();
}

AgentSettings &AgentSettings::shared()
{
    // Never destroyed, so the reference that the controller keeps stays valid until the process
    // ends.
    static auto *settings = new AgentSettings(standardUserDefaults());
    return *settings;
}

std::string AgentSettings::domainPath(const std::string &domain) const
{
    // An empty folder means the user's preferences folder. Folder "/tmp/t" and domain "a.b" give
    // "/tmp/t/a.b.plist".
    return (m_folder.empty() ? paths::preferencesFolder() : m_folder) + "/" + domain + ".plist";
}

void AgentSettings::registerAdditionalDefaults(const Value::Dictionary &values)
{
    // m_registered is not changed by this and keeps the built-in set.
    m_defaults->registerDefaults(values);
}

bool AgentSettings::migrateLiteEdition()
{
    if (m_defaults->boolean(kLitePrefsMigratedKey))
        return false;
    struct stat st
    {};
    // Without a lite settings file the flag stays unset, so a later launch looks again.
    if (::stat(domainPath(kLiteAgentDomain).c_str(), &st) != 0)
        return false;
    auto lite = Defaults::readDomain(kLiteAgentDomain, m_folder);
    if (!lite)
        return false;
    // Lite values replace those the agent has already stored. The flag is set only after the
    // copying, so a migration cut short is repeated.
    for (const auto &[key, value] : *lite)
        m_defaults->set(key, value);
    m_defaults->set(kLitePrefsMigratedKey, Value(true));
    (void) m_defaults->synchronize();
    return true;
}

void AgentSettings::applyLaunchModifiers(bool controlOrCommandHeld)
{
    // The level is stored like any other setting; it lasts only for this run because the
    // constructor removes it at the next launch.
    if (controlOrCommandHeld)
        m_defaults->set(kLogLevelKey, Value(int32_t(10)));
}

void AgentSettings::mirrorMainSettings()
{
    (void) m_defaults->synchronize();
    auto main = Defaults::readDomain(kMainBundleID, m_folder);
    // An unreadable or missing domain is treated as empty, so every mirrored key is removed and
    // falls back to its registered default.
    const Value::Dictionary domain = main ? *main : Value::Dictionary{};
    for (const char *key : kMirroredKeys) {
        auto it = domain.find(key);
        if (it != domain.end())
            m_defaults->set(key, it->second);
        else
            m_defaults->remove(key);
    }
    (void) m_defaults->synchronize();
    ++m_mirrorCount;
}

bool AgentSettings::noticeAsksForMirroring(const std::map<std::string, std::any> &userInfo)
{
    // The sender's identifier is stored under the notification's own name. The agent's own notices
    // are ignored, as is one without a sender.
    auto sender = stringOf(userInfo, kSharedSettingsDidChangeNotification);
    return sender && *sender != kAgentBundleID;
}

bool AgentSettings::isMainApplicationTermination(const std::map<std::string, std::any> &userInfo)
{
    auto id = stringOf(userInfo, kBundleIdentifierKey);
    return id && *id == kMainBundleID;
}

void AgentSettings::startMirroring(NotificationCenter &settingsCenter,
                                   NotificationCenter &workspaceCenter)
{
    // Both callbacks capture this object, so stopMirroring() has to be called before it goes away;
    // the controller's destructor does so.
    m_settingsObserver = settingsCenter.addObserver(kSharedSettingsDidChangeNotification,
                                                    [this](const Notification &n) {
                                                        if (noticeAsksForMirroring(n.userInfo))
                                                            mirrorMainSettings();
                                                    });
    m_workspaceObserver = workspaceCenter.addObserver(
        "NSWorkspaceDidTerminateApplicationNotification", [this](const Notification &n) {
            if (isMainApplicationTermination(n.userInfo))
                mirrorMainSettings();
        });
}

void AgentSettings::stopMirroring()
{
    // Has nothing to drop if mirroring was never started, so the controller calls it whichever
    // user interface was in use.
    m_settingsObserver.reset();
    m_workspaceObserver.reset();
}

} // namespace kr::agent
