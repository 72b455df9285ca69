#pragma once

// The licence agreement, asked once per version of the application: the
// setting "LicenseAccepted<version>" records the user's acceptance. The
// agreement is the main bundle's resource "License.html" (the user's
// language first), else "License.txt".
//
// Main thread.

#include "platform/defaults.h"

#include <QString>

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

// The agreement's file in the main bundle; empty when it has none.
QString bundleLicensePath();

// Shows the agreement in a modal QMLicenseViewer; answers the tag of the
// button pressed (1 accept), 0 when the file cannot be read.
int runLicenseViewer(const QString &path);

// True when the agreement of `version` was accepted before, or is accepted
// now (then stored); false when the user declined it (nothing is stored).
// Without an agreement file nothing is asked.
bool displayLicense(Defaults &settings,
                    const std::string &version,
                    const QString &path,
                    const std::function<int(const QString &)> &runViewer = runLicenseViewer);

} // namespace kr::app
