// The controller's background-monitor and minimal-environment operations.
// The user's home comes from the connection's credentials, never from the
// settings the client sent.

#include "daemon/controller.h"
#include "daemon/sysenv.h"

namespace kr {

bool Controller::installBackgroundMonitor()
{
    return installBackgroundMonitorEntry(m_identity.home,
                                         m_identity.uid,
                                         m_identity.gid,
                                         HelperServer::shared().options().supportFolder);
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
    teardownMinimalSystem();
}

} // namespace kr
