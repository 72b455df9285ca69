/*
 * Fills the application's settings with fallback values and carries settings over from older
 * domains. registerKorvaneDefaults builds one dictionary from fixed values, then the search
 * options' defaults, then the agent's stored monitor keys; a later source replaces an earlier one,
 * and the result is registered on `own`. It and migrateSettings both look for other domains beside
 * the file of `own`. Steps that may happen only once are guarded by boolean markers stored in
 * `own`.
 */
#include "app/registereddefaults.h"

#include "app/spacerecovery/searchoptions.h"
#include "platform/paths.h"
#include "platform/plist.h"

#include <algorithm>

#include <sys/stat.h>

namespace kr::app {

const std::vector<std::string> &builtInToolIdentifiers()
{
    static const std::vector<std::string> ids = {"C72F1147-F31C-438E-95A9-772B89DE9550",
                                                 "F3123E33-FD3C-4232-8E22-D67A9E507E05",
                                                 "8AFB0F51-E193-4DDA-B6AA-C1224789F555",
                                                 "E1DF596A-21AC-4692-B800-E3CDC9BDE195",
                                                 "7A8DD5B3-ADC0-40FA-B3B9-7933E9A565A4",
                                                 "09CF171A-391F-4DDD-BAA5-1E35737A3D1E",
                                                 "9EBB4935-A1E4-4288-9718-878C29B13385",
                                                 "CCEA95B3-6470-459D-9B89-FAFBAE636146",
                                                 "DDF0E6EA-F6C7-4FD5-BAD0-239712A64903",
                                                 "11C93D55-906E-433B-BE54-AD7F6EF1CFDA",
                                                 "22EEF053-56E8-4474-B039-7FED60E0D95B",
                                                 "8CBE8A5B-DE6F-48FC-BC97-001D548DDEBE",
                                                 "0FECDD36-5C48-46BB-A54E-4C920243DEBB"};
    return ids;
}

// The comparison is exact: the same identifier in lower case does not match.
bool isBuiltInToolIdentifier(const std::string &key)
{
    const auto &ids = builtInToolIdentifiers();
    return std::find(ids.begin(), ids.end(), key) != ids.end();
}

const std::vector<std::string> &synchronisedMonitorKeys()
{
    static const std::vector<std::string> keys = {"monitorBatterySuspend",
                                                  "monitorExternalDrives",
                                                  "monitorAlertNotifications",
                                                  "monitorAlertErrorsOnly",
                                                  "monitorPhysical",
                                                  "monitorVolumes",
                                                  "monitorFrag"};
    return keys;
}

// Looks on disk for a regular file, "<domain>.plist", so settings that are not yet written do not
// count, nor does a folder of that name. Any failure of stat answers false.
bool persistentDomainExists(const Defaults &own, const std::string &domain)
{
    struct stat st
    {};
    const std::string path = paths::join(paths::dirName(own.path()), domain + ".plist");
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

Value u64(uint64_t n)
{
    return Value(n);
}

Value i64(int64_t n)
{
    return Value(n);
}

// An empty dictionary in binary property list form, held as data rather than as a dictionary. If
// the encoding fails, the data is empty.
Value emptyArchivedDictionary()
{
    auto bytes = encodeBinaryPlist(Value(Value::Dictionary{}));
    return Value::data(bytes ? *bytes : std::string());
}

} // namespace

RegisteredDefaults registerKorvaneDefaults(Defaults &own)
{
    RegisteredDefaults result;
    // Taken before anything is written.
    result.ownDomainExisted = persistentDomainExists(own, own.domain());
    // Without this a value stored earlier would hide the 0 registered below.
    own.remove("log_level");

    // A reference into the result, so the caller gets back exactly the dictionary that is
    // registered.
    Value::Dictionary &d = result.values;
    d["AllowSystemFiles"] = Value(false);
    d["EnableExpertTools"] = Value(false);
    d["log_level"] = i64(0);
    d["DRTU"] = Value(false);
    d["HasSeenDroboWarning"] = Value(false);
    d["AIWARN"] = Value(true);
    d["BadBlockThreshold"] = u64(50);
    d["EmailTo"] = Value(Value::Array{});
    d["monitorSystemIdlePeriod"] = u64(300);
    // The animated menu has no platform fault to avoid here.
    d["UseAnimatedMenu"] = Value(true);
    d["DisplayAnimations"] = Value(false);
    d["showAnimations"] = Value(true);
    d["helpWasOpen"] = Value(false);
    d["showHelpFind"] = Value(true);
    d["BBNetUpdateDontAskConnect"] = Value(true);
    d["DuplicateVerification"] = Value(false);
    d["BackgroundMonitor"] = Value(true);
    d["fragWarningThreshold"] = i64(25);
    d["DefragShowPackageContents"] = Value(false);
    // Plain assignment: a search option with the same key as an entry above would replace it.
    for (const auto &[key, value] : RSSearchOptionsController::defaults())
        d[key] = value;
    d["SEDRC"] = Value(false);
    d["cfgData"] = emptyArchivedDictionary();
    d["monitorShowMenu"] = Value(true);
    d["monitorAlertNotifications"] = Value(true);
    d["monitorAlertErrorsOnly"] = Value(true);
    d["monitorBatterySuspend"] = Value(true);
    d["monitorExternalDrives"] = Value(true);
    d["monitorPhysical"] = Value(true);
    d["monitorVolumes"] = Value(true);
    d["monitorFrag"] = Value(true);
    d["monitorFragThreshold"] = i64(25);
    d["monitorPreventSleep"] = Value(true);
    d["monitorRunningAppSuspend"] = Value(Value::Array{});
    d["monitorIgnoreReadOnly"] = Value(true);

    // The agent's domain holds the only stored copy of the synchronised
    // monitor keys.
    const auto agent = Defaults::readDomain(kAgentDomain, paths::dirName(own.path()));
    // The agent's value replaces the fixed one set above. A key the agent lacks keeps the fixed
    // value, as do all of them when its domain cannot be read: "monitorFrag" then stays true. The
    // application's own copy is removed in either case, since it would hide the registered value.
    // This has to come before registerDefaults, which takes the finished dictionary.
    for (const std::string &key : synchronisedMonitorKeys()) {
        own.remove(key);
        if (agent) {
            if (const auto it = agent->find(key); it != agent->end())
                d[key] = it->second;
        }
    }

    own.registerDefaults(d);

    if (!own.boolean("upgradedTo301Defaults")) {
        own.remove("monitorAlertErrorsOnly");
        own.set("upgradedTo301Defaults", Value(true));
    }
    return result;
}

// Each early return leaves `own` untouched. In particular the marker stays unset while the old
// file is absent or unreadable, so a later call tries again.
bool migrateSettings(Defaults &own,
                     const std::string &oldDomain,
                     const std::string &marker,
                     const std::vector<std::string> &excluded)
{
    if (own.boolean(marker))
        return false;
    if (!persistentDomainExists(own, oldDomain))
        return false;
    const auto old = Defaults::readDomain(oldDomain, paths::dirName(own.path()));
    if (!old)
        return false;
    // Old values overwrite those `own` already has under the same keys; list a key in `excluded`
    // to keep the newer one.
    for (const auto &[key, value] : *old) {
        if (std::find(excluded.begin(), excluded.end(), key) == excluded.end())
            own.set(key, value);
    }
    // Set after the copy, so that an entry of the same name in the old domain cannot leave the
    // marker false. The result of the save is ignored: true means copied, not that the file was
    // written.
    own.set(marker, Value(true));
    (void) own.synchronize();
    return true;
}

} // namespace kr::app
