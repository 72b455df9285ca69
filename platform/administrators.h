#pragma once

// The administrators' group: the group the installer helper's settings name
// under "AdministratorsGroup" (com.quenmoor.Korvane.vedur.plist in the
// system settings folder), "sudo" when they name none. The file counts only
// while root alone can change it: a regular file owned by root that neither
// its group nor others may write, opened without following a link.

#include <string>

namespace kr {

inline constexpr const char *kVedurSettingsName = "com.quenmoor.Korvane.vedur.plist";
inline constexpr const char *kAdministratorsGroupKey = "AdministratorsGroup";
inline constexpr const char *kDefaultAdministratorsGroup = "sudo";

struct AdministratorsSetting
{
    std::string group = kDefaultAdministratorsGroup;
    // The settings file is there but others than root could change it, so
    // it was passed over.
    bool unsafeFileIgnored = false;
};

AdministratorsSetting readAdministratorsSetting();

// readAdministratorsSetting().group.
std::string administratorsGroupName();

} // namespace kr
