#pragma once

// A front end's way to the daemon: launchHelperWithArgs finds korvaned at its
// socket (or, for a root caller, starts it and waits for its socket),
// signs the connection, introduces the client, checks that the installed
// daemon and tools are the bundle's own, and wires the process-wide
// KRHelperProxy to the connection. The same routine serves the first
// connection and the reconnection after the daemon died; a daemon found at
// the socket that goes away during the introduction (one killed a moment
// ago) is looked for again, as a new one is started.
//
// Results: 0 connected (also at once while another launch runs); -3 no
// product bundle outside a limited system; -6 the daemon refused or failed
// the introduction (or does not run as root); -57 no daemon appeared;
// -70 the installed files differ; -(c × 65536) the system-file check failed
// with code c; a positive errno when the daemon could not be started.
//
// Threads: main thread. Waits (for the daemon's answers too) let the caller's
// event loop run (or sleep when there is no application object); no wait is
// without a limit.

#include "media/daemonclient/helperconnection.h"
#include "media/daemonclient/helperdelegate.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace kr {

struct HelperLaunchConfig
{
    // Looks for the daemon's socket this many times after starting it (the
    // agent waits longer), 0.1 s apart.
    int polls = 60;
    // The main application checks the system programs first.
    bool checkSystemFiles = false;
    // A caller that may not start the daemon (not root) waits `polls` times
    // for the init system to bring its socket up (the agent) instead of
    // giving up at once.
    bool waitForSocketWhenNotRoot = false;
    // Where the daemon listens; "" for helperSocketPath().
    std::string socketPath;
    // The product bundle (".../Korvane.app"); "" when it cannot be found.
    std::function<std::string()> productBundle;
    // Where the daemon and tools are installed, compared with the bundle's
    // SharedSupport folder.
    std::string sharedSupportFolder;
    // "System Corruption" alert of the system-file check.
    std::function<void(const std::string &title, const std::string &message)> alert;
    std::function<void(const std::string &line)> log;
    // Time-out of each call.
    std::chrono::milliseconds callTimeout = HelperConnection::kDefaultTimeout;
};

int launchHelperWithArgs(const std::string &helperPath,
                         const std::vector<std::string> &args,
                         std::shared_ptr<HelperDelegate> uiObject,
                         bool limitedSystem,
                         const HelperLaunchConfig &config = {});

// The current connection (the daemon's "root proxy"), or none.
std::shared_ptr<HelperConnection> helperRootProxy();
// Drops the connection.
void releaseHelperRootProxy();
// The daemon's process id: -1 before a start, then the started child's id,
// then what getPID answered.
pid_t helperProcessId();
// The configuration of the latest launch (the proxy reconnects with it).
const HelperLaunchConfig &lastHelperLaunchConfig();

// Installs the daemon and the tools of the product bundle through the
// privileged installer helper "com.quenmoor.Korvane.vedur", or removes them
// (and, when asked, moves the application to the trash). Both block the
// calling thread until the helper has answered (never call them on the
// thread that serves the installer's connections); 0, 57 when the helper
// cannot be reached, kAuthorizationCanceled (-60006) when the user
// dismissed the administrator prompt that installs the helper, or the code
// of the helper's error. `reason` (when given) receives a sentence that says
// why a failure happened, for the user.
int installHelperViaVedur(std::string *reason = nullptr);
int uninstallHelperViaVedur(bool moveToTrash, std::string *reason = nullptr);
// The job behind both, with the helper's service name (tests use their own).
int runVedurJob(const std::string &service,
                bool moveToTrash,
                bool uninstall,
                std::string *reason = nullptr);

// The programs the product relies on, with the permission bits each must
// have.
std::vector<std::pair<std::string, mode_t>> defaultSystemFiles();
// 0 when every file exists, has its bits and is an ELF program or a script
// with an absolute interpreter line; 23 missing, 1 wrong permissions, 85
// another format. `badNames` receives the failing path. Never changes a
// file.
int checkSystemFiles(std::vector<std::string> *badNames,
                     const std::vector<std::pair<std::string, mode_t>> &files
                     = defaultSystemFiles());

} // namespace kr
