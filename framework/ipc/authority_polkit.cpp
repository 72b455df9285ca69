/*
 * Chooses how privileged commands will run: directly for root, otherwise through pkexec.
 */
#include "framework/ipc/authority.h"
#include "platform/spawn.h"

#include <unistd.h>

namespace kr {

std::optional<QMAuthorization> QMPolkitAuthority::obtainRight(const std::string &right,
                                                              const std::string &prompt,
                                                              std::string &reason)
{
    QMAuthorization auth{right, prompt, {}};
    if (::geteuid() == 0)
        return auth;
    Result<std::string> pkexec = resolveProgram("pkexec", childEnvironment());
    if (!pkexec) {
        reason = "pkexec is not available to ask for an administrator";
        return std::nullopt;
    }
    // Finding pkexec is enough to grant; no question is asked here, only when a command is run
    // with this prefix.
    auth.privilegedPrefix = {*pkexec};
    return auth;
}

} // namespace kr
