#pragma once

// The main application's settings: the domain "com.quenmoor.Korvane2", the
// defaults it registers at start (with the monitor settings the agent owns),
// the one-time corrections, and the migration from the older domains.
//
// Threads: main thread.

#include "platform/defaults.h"
#include "platform/value.h"

#include <string>
#include <vector>

namespace kr::app {

inline constexpr const char *kKorvaneDomain = "com.quenmoor.Korvane2";
inline constexpr const char *kAgentDomain = "com.quenmoor.KRAgent";

// The identifiers of the thirteen built-in tools.
const std::vector<std::string> &builtInToolIdentifiers();
bool isBuiltInToolIdentifier(const std::string &key);

// The monitor settings the application edits and keeps in step with the
// agent's domain, where their only stored copy lives.
const std::vector<std::string> &synchronisedMonitorKeys();

struct RegisteredDefaults
{
    // Whether the application's own domain existed before anything was
    // written to it.
    bool ownDomainExisted = false;
    // The registered dictionary.
    Value::Dictionary values;
};

// Builds and registers the defaults of `own`. The agent's domain and the
// marker settings are read from and written to the folder of `own`'s file.
// A stored "log_level" is removed (debug logging is off at every start
// unless the start turns it on), the synchronised monitor keys are taken
// from the agent's domain, and "monitorAlertErrorsOnly" is removed once.
RegisteredDefaults registerKorvaneDefaults(Defaults &own);

// Whether the domain has a stored file in `own`'s folder.
bool persistentDomainExists(const Defaults &own, const std::string &domain);

// Copies the keys of an older domain once (marker set, settings saved);
// nothing when the marker is set or the old domain has no stored file.
// Answers whether it copied.
bool migrateSettings(Defaults &own,
                     const std::string &oldDomain,
                     const std::string &marker,
                     const std::vector<std::string> &excluded);

} // namespace kr::app
