/*
 * Looks display texts up in one process-wide table that is loaded on first use. Both lookups hold
 * the mutex from the bundle check until the text is built, so neither a reload nor a reset can
 * replace the localizer under them.
 */
#include "daemon/localized.h"

#include "daemon/server.h"
#include "daemon/trustedbundles.h"

#include <mutex>

namespace kr {

namespace {

struct DaemonStrings
{
    std::mutex mutex;
    std::string bundle; // the bundle the table came from
    bool loaded = false;
    toolcommon::Localizer localizer;
};

DaemonStrings &strings()
{
    // Never deleted, so the mutex and the table stay usable for callers that run during static
    // destruction at exit.
    static DaemonStrings *s = new DaemonStrings;
    return *s;
}

// The table of the daemon's bundle; false when texts stay English. Called
// with the mutex held.
bool currentTable(DaemonStrings &s)
{
    if (HelperServer::shared().options().minimalSystem)
        return false;
    const std::string bundle = daemonBundle();
    if (bundle.empty())
        return false;
    // Only the path is compared: new contents under the same path are read after
    // resetDaemonStrings clears `loaded`.
    if (!s.loaded || s.bundle != bundle) {
        s.localizer = toolcommon::Localizer();
        auto languages = toolcommon::preferredLanguagesFromEnvironment();
        // Appended last, so the environment's languages stand ahead of these fallbacks in the
        // list.
        languages.emplace_back("en");
        languages.emplace_back("English");
        languages.emplace_back("Base");
        s.localizer.loadBundle(bundle, languages);
        s.bundle = bundle;
        s.loaded = true;
    }
    return true;
}

} // namespace

std::string localizedDaemonString(const std::string &key)
{
    DaemonStrings &s = strings();
    std::lock_guard lock(s.mutex);
    if (!currentTable(s))
        return key;
    return s.localizer.localized(key);
}

std::string localizedDaemonFormat(const std::string &format,
                                  std::initializer_list<toolcommon::FormatArg> args)
{
    DaemonStrings &s = strings();
    std::lock_guard lock(s.mutex);
    if (!currentTable(s))
        return toolcommon::formatTrusted(format, args);
    return s.localizer.format(format, args);
}

void resetDaemonStrings()
{
    DaemonStrings &s = strings();
    std::lock_guard lock(s.mutex);
    s.loaded = false;
    s.bundle.clear();
    s.localizer = toolcommon::Localizer();
}

} // namespace kr
