#pragma once

// Root's own settings of the daemon connection, shared by korvaned and its
// clients: "/etc/korvane/korvaned.plist" (under KORVANE_ROOT). Every client
// can read the file; only root may write it. A file that is not owned by
// root, or that group or others may write, is ignored as a whole and the
// built-in defaults apply.
//
//   "AllowedGroup"    string  group whose members may use the daemon besides
//                             root (default "korvane")
//   "NexusConstant"   data    the 128-byte constant of the message signing
//                             (default: the built-in one)
//
// The socket lives at "/run/korvaned/socket" (under KORVANE_ROOT).

#include "media/daemonclient/veritasnexus.h"

#include <string>

namespace kr {

inline constexpr const char *kHelperServiceName = "com.quenmoor.Korvane";

struct HelperSettings
{
    std::string allowedGroup = "korvane";
    NexusConstant nexusConstant = defaultNexusConstant();

    // Reads the settings file (defaults when it is missing or untrusted).
    static HelperSettings load();
    static std::string settingsPath();
};

// "<runtime folder>/socket".
std::string helperSocketPath();

} // namespace kr
