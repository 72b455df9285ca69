// The controller's background-monitor and minimal-environment operations.
// The user's home comes from the connection's credentials, never from the
// settings the client sent.

#include "daemon/controller.h"
#include "daemon/helperapp.h"
#include "daemon/server.h"
#include "daemon/sysenv.h"
#include "framework/bundleinfo.h"
#include "platform/paths.h"
#include "platform/trustedpath.h"

#include <climits>
#include <cstdio>

#include <strings.h>
#include <unistd.h>

namespace kr {

bool Controller::installBackgroundMonitor()
{
    const std::string &support = HelperServer::shared().options().supportFolder;
    const bool installed
        = installBackgroundMonitorEntry(m_identity.home, m_identity.uid, m_identity.gid, support);
    // The main application's bundle is remembered beside the daemon, for the
    // agent and the shell to find it; every user's agent trusts the alias.
    if (mayWriteProductAlias())
        paths::writeProductAlias(m_clientBundle, support);
    return installed;
}

void Controller::uninstallBackgroundMonitor()
{
    uninstallBackgroundMonitorEntry(m_identity.home);
}

bool Controller::setupMinimalSystemEnvironment()
{
    return setupMinimalSystem(HelperServer::shared().options().supportFolder);
}

namespace {

// Whether the peer process runs the main application's program: an
// executable inside a bundle "com.quenmoor.Korvane2" that only root can
// change. The shell of the minimal environment plays what the files say as
// root, so no other program of the daemon's users may leave them.
bool peerIsMainApplication(pid_t pid)
{
    if (pid <= 0)
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char exe[PATH_MAX];
    const ssize_t n = ::readlink(link, exe, sizeof exe - 1);
    if (n <= 0)
        return false;
    exe[n] = '\0';
    const std::string id = bundleIdOfExecutable(exe);
    const std::string info = paths::join(paths::dirName(paths::dirName(exe)), "Info.plist");
    return ::strcasecmp(id.c_str(), "com.quenmoor.Korvane2") == 0 && isTrustedPath(exe, false)
           && isTrustedPath(info, false);
}

} // namespace

bool Controller::setMinimalSystemFiles(const Value &files)
{
    if (!peerIsMainApplication(m_identity.pid)) {
        server().log(1,
                     "minsys: refusing the minimal environment's files from process "
                         + std::to_string(m_identity.pid) + ": not the main application");
        return false;
    }
    const auto &entries = files.asDictionary();
    const auto playlist = entries.find("playlist");
    const auto settings = entries.find("settings");
    return writeMinimalSystemFiles(
        playlist != entries.end() ? playlist->second : Value(),
        settings != entries.end() ? std::optional<Value>(settings->second) : std::nullopt);
}

void Controller::teardownMinimalSystemEnvironment()
{
    teardownMinimalSystem([](const std::string &text) { HelperServer::shared().log(1, text); });
}

} // namespace kr
