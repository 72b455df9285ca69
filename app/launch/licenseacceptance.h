#pragma once

// The record of the licence agreement's acceptance, one per version of the
// application: the setting "LicenseAccepted<version>". Showing the agreement
// is the caller's part.
//
// Main thread.

#include "platform/defaults.h"

#include <functional>
#include <string>

namespace kr::app {

// The setting that records the acceptance of `version`.
std::string licenseAcceptedKey(const std::string &version);

// True when the agreement of `version` was accepted before, or when `ask`
// answers that it is accepted now (then stored); false when `ask` answers
// that it was declined (nothing is stored).
bool acceptLicenseOnce(Defaults &settings,
                       const std::string &version,
                       const std::function<bool()> &ask);

} // namespace kr::app
