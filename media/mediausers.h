#pragma once

// Who keeps a volume busy: after an unmount or eject of a still-mounted
// volume failed, two log lines name the programs that have files open on
// it, "Applications that appear to be using (<medium>-'<mount point>'):"
// with those under the mount point, then "Applications that appear to be
// using (<medium>):" with those that have the device itself open.
//
// The programs come from the daemon's applicationsUsingPath: (an array of
// executable paths, or process ids as text) through the narrow
// ApplicationsUsingPath, which tests replace.

#include "media/extfsmedia.h"
#include "platform/notificationcenter.h"

#include <functional>
#include <string>
#include <vector>

namespace kr::media {

using ApplicationsUsingPath = std::function<std::vector<std::string>(const std::string &path)>;

// Asks the daemon (the shared helper proxy); empty when it cannot.
ApplicationsUsingPath daemonApplicationsUsingPath();

// Writes the two lines (mediaLog) for a medium.
void reportApplicationsUsingMedia(const MediaPtr &medium, const ApplicationsUsingPath &users);

// The failure observer's part: when the failed operation of an
// "ExtFSMediaNotificationOpFailure" would have posted the unmounted
// notification and its medium is still mounted, the report runs on a
// background queue. True when it was started.
bool reportApplicationsUsingMediaAfterFailure(const Notification &failure,
                                              const ApplicationsUsingPath &users);

} // namespace kr::media
