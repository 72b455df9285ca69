#pragma once

// The agent's settings: its own preference domain "com.quenmoor.KRAgent"
// with the registered defaults every launch starts from, the one-time
// upgrades of stored values, the one-time copy of the lite edition's agent
// settings, and the three settings mirrored from the main application's
// domain ("cfgData", "AIWARN", "EmailTo").
//
// The main application writes the monitor switches straight into the
// agent's domain; the agent only reads them, after re-reading the domain
// from disk.
//
// Threads: main thread.

#include "platform/defaults.h"
#include "platform/notificationcenter.h"
#include "platform/value.h"

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kr::agent {

inline constexpr const char *kAgentBundleID = "com.quenmoor.KRAgent";
inline constexpr const char *kMainBundleID = "com.quenmoor.Korvane2";
inline constexpr const char *kLiteMainBundleID = "com.quenmoor.Korvane3LE";
inline constexpr const char *kLiteAgentDomain = "com.quenmoor.KRLEAgent";
inline constexpr const char *kOtherProductBundleID = "com.quenmoor.Salvora3";
// The settings notice the main application and the agent exchange; its
// userInfo names the sender's bundle identifier under the same key.
inline constexpr const char *kSharedSettingsDidChangeNotification
    = "0EE45C09963B4CFAA5CE82E082449717";

// Setting keys the agent reads.
inline constexpr const char *kLogLevelKey = "log_level";
inline constexpr const char *kMonitorSystemIdlePeriodKey = "monitorSystemIdlePeriod";
inline constexpr const char *kMonitorBatterySuspendKey = "monitorBatterySuspend";
inline constexpr const char *kMonitorExternalDrivesKey = "monitorExternalDrives";
inline constexpr const char *kMonitorRunningAppSuspendKey = "monitorRunningAppSuspend";
inline constexpr const char *kMonitorPhysicalKey = "monitorPhysical";
inline constexpr const char *kMonitorVolumesKey = "monitorVolumes";
inline constexpr const char *kMonitorFragKey = "monitorFrag";
inline constexpr const char *kMonitorFragThresholdKey = "monitorFragThreshold";
inline constexpr const char *kMonitorPreventSleepKey = "monitorPreventSleep";
inline constexpr const char *kBadBlockThresholdKey = "BadBlockThreshold";
inline constexpr const char *kUpgradedTo301DefaultsKey = "upgradedTo301Defaults";
inline constexpr const char *kLitePrefsMigratedKey = "LitePrefsMigrated";

// The keys mirrored from the main application, in the order they are
// copied.
inline constexpr const char *kMirroredKeys[] = {"cfgData", "AIWARN", "EmailTo"};

// The identifiers of the main application's thirteen tools.
const std::set<std::string> &toolIdentifiers();

// The agent's registered defaults in the order of registration.
std::vector<std::pair<std::string, Value>> agentDefaultsInOrder();
Value::Dictionary agentDefaults();

class AgentSettings
{
public:
    // Runs the class set-up over `defaults` (the agent's domain); the main
    // application's and the lite edition's domains are read from `folder`
    // (empty: the preferences folder). Steps: the first-launch flag, the
    // removal of a stored "log_level", the registration of the defaults and
    // the defaults upgrade.
    explicit AgentSettings(std::shared_ptr<Defaults> defaults, std::string folder = {});

    // The process's settings over the standard preferences, made on first
    // use.
    static AgentSettings &shared();

    Defaults &defaults() const { return *m_defaults; }
    const std::shared_ptr<Defaults> &sharedDefaults() const { return m_defaults; }
    // YES when the main application's domain did not exist at set-up.
    bool firstLaunch() const { return m_firstLaunch; }
    // The immutable copy of the registered defaults.
    const Value::Dictionary &registeredDefaults() const { return m_registered; }
    // Registers more defaults over the registered ones (the external
    // resources of a first launch).
    void registerAdditionalDefaults(const Value::Dictionary &values);

    // The one-time copy of the lite edition's agent settings; YES when it
    // copied.
    bool migrateLiteEdition();
    // With a modifier held at launch: "log_level" 10 for this launch.
    void applyLaunchModifiers(bool controlOrCommandHeld);

    // Re-reads the agent's domain and copies (or removes) the mirrored keys
    // from the main application's domain.
    void mirrorMainSettings();
    // Whether a settings notice's userInfo asks for mirroring: it names a
    // bundle identifier other than the agent's own.
    static bool noticeAsksForMirroring(const std::map<std::string, std::any> &userInfo);
    // Whether a workspace termination notice is the main application's.
    static bool isMainApplicationTermination(const std::map<std::string, std::any> &userInfo);

    // Observes the settings notice (default centre) and the main
    // application's termination (workspace centre) and mirrors on each;
    // stops with reset().
    void startMirroring(NotificationCenter &settingsCenter, NotificationCenter &workspaceCenter);
    void stopMirroring();
    // How many times mirroring ran (for tests and the event log).
    unsigned mirrorCount() const { return m_mirrorCount; }

private:
    std::string domainPath(const std::string &domain) const;

    std::shared_ptr<Defaults> m_defaults;
    std::string m_folder;
    bool m_firstLaunch = false;
    Value::Dictionary m_registered;
    unsigned m_mirrorCount = 0;
    NotificationCenter::Observer m_settingsObserver;
    NotificationCenter::Observer m_workspaceObserver;
};

} // namespace kr::agent
