/*
 * Keeps one acceptance flag per version, so a stored yes answers later calls without asking.
 */
#include "app/launch/licenseacceptance.h"

namespace kr::app {

std::string licenseAcceptedKey(const std::string &version)
{
    return "LicenseAccepted" + version;
}

bool acceptLicenseOnce(Defaults &settings,
                       const std::string &version,
                       const std::function<bool()> &ask)
{
    const std::string key = licenseAcceptedKey(version);
    if (settings.boolean(key))
        return true;
    // A no returns before the store below, so the next call asks again.
    if (!ask())
        return false;
    settings.set(key, Value(true));
    (void) settings.synchronize();
    return true;
}

} // namespace kr::app
