// The controller's background-monitor and minimal-environment operations.
// The user's home comes from the connection's credentials, never from the
// settings the client sent.

#include "daemon/controller.h"
#include "daemon/server.h"
#include "daemon/sysenv.h"
#include "framework/bundleinfo.h"
#include "platform/paths.h"

namespace kr {

bool Controller::installBackgroundMonitor()
{
    const std::string &support = HelperServer::shared().options().supportFolder;
    const bool installed
        = installBackgroundMonitorEntry(m_identity.home, m_identity.uid, m_identity.gid, support);
    // The main application's bundle is remembered beside the daemon, for the
    // agent and the shell to find it.
    const std::string &bundle = HelperServer::shared().clientBundle();
    if (!bundle.empty()) {
        auto info = QMBundleInfo::bundleWithPath(bundle);
        if (info && info->bundleIdentifier() == "com.quenmoor.Korvane2")
            paths::writeProductAlias(bundle, support);
    }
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

void Controller::teardownMinimalSystemEnvironment()
{
    teardownMinimalSystem([](const std::string &text) { HelperServer::shared().log(1, text); });
}

} // namespace kr
