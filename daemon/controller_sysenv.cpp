// The controller's background-monitor and minimal-environment operations.
// The user's home comes from the connection's credentials, never from the
// settings the client sent.

#include "daemon/controller.h"
#include "daemon/helperapp.h"
#include "daemon/server.h"
#include "daemon/sysenv.h"

namespace kr {

bool Controller::installBackgroundMonitor()
{
    // The entry starts the agent through the product alias, which only the
    // installer helper writes: no client's bundle goes there.
    return installBackgroundMonitorEntry(m_identity.home,
                                         m_identity.uid,
                                         m_identity.gid,
                                         HelperServer::shared().options().supportFolder);
}

void Controller::uninstallBackgroundMonitor()
{
    uninstallBackgroundMonitorEntry(m_identity.home);
}

// The minimal environment changes what the machine starts into and what
// runs there as root: only root, the administrators' group or an
// administrator's authentication may set it up, leave its files or take it
// down. Who the process claims to be (its executable) decides nothing.

bool Controller::setupMinimalSystemEnvironment()
{
    if (!mayChangeStartup("setupMinimalSystemEnvironment"))
        return false;
    return setupMinimalSystem(HelperServer::shared().options().supportFolder);
}

bool Controller::setMinimalSystemFiles(const Value &files)
{
    if (!mayChangeStartup("setMinimalSystemFiles"))
        return false;
    const auto &entries = files.asDictionary();
    const auto playlist = entries.find("playlist");
    const auto settings = entries.find("settings");
    return writeMinimalSystemFiles(
        playlist != entries.end() ? playlist->second : Value(),
        settings != entries.end() ? std::optional<Value>(settings->second) : std::nullopt);
}

void Controller::teardownMinimalSystemEnvironment()
{
    if (!mayChangeStartup("teardownMinimalSystemEnvironment"))
        return;
    teardownMinimalSystem([](const std::string &text) { HelperServer::shared().log(1, text); });
}

} // namespace kr
