#pragma once

// The system's authority (polkit) for what a client may not do by its own
// rights: the daemon asks it, over the system bus, whether the client's
// process may perform one of the actions the product declares in its
// policy file (installed as com.quenmoor.korvane.policy). Those actions take
// an administrator's authentication, kept for a short while by the
// authority itself.
//
// Where there is no system bus or no authority on it, the answer is
// Absent and the daemon serves only root and callers with the rights.
//
// checkAuthorization blocks until the authority answers (which includes
// the time a person takes to authenticate): call it off the main thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace kr {

// The actions of the policy file.
inline constexpr const char *kReadDeviceAction = "com.quenmoor.korvane.read-device";
inline constexpr const char *kChangeDeviceAction = "com.quenmoor.korvane.change-device";
inline constexpr const char *kMinimalEnvironmentAction = "com.quenmoor.korvane.minimal-environment";

enum class AuthorityAnswer {
    Granted,
    Denied, // also: not answered in time, or authentication not given
    Absent, // no system bus, or no authority on it
};

// The client process the question is about: pid and start time pin the
// process, uid the user it ran as when it connected.
struct AuthoritySubject
{
    pid_t pid = 0;
    uint64_t startTime = 0;
    uid_t uid = static_cast<uid_t>(-1);
};

using AuthorityDetails = std::vector<std::pair<std::string, std::string>>;

// CheckAuthorization for `subject` and `action`, allowing the authority to
// ask the user for authentication. `why` (when set) gets the reason of a
// denial or absence, for the log.
AuthorityAnswer checkAuthorization(const AuthoritySubject &subject,
                                   const std::string &action,
                                   const AuthorityDetails &details,
                                   std::chrono::milliseconds timeout,
                                   std::string *why = nullptr);

// Raised by a request's authorisation check when only the system's
// authority can decide: the connection asks it off the main thread and
// then runs the request again, with the answer noted under `key`.
struct AuthorityNeeded
{
    std::string action;
    AuthorityDetails details;
    std::string key;
};

} // namespace kr
