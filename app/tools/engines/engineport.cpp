/*
 * Passes engine commands to an installed port or, without one, to the shared helper proxy.
 * Installing null brings the proxy back.
 */
#include "app/tools/engines/engineport.h"

#include "media/daemonclient/helperproxy.h"

#include <mutex>

namespace kr::tools {

namespace {

// Guards g_port, which current() reads and install() replaces.
std::mutex g_portMutex;
std::shared_ptr<EngineCommandPort> g_port;

} // namespace

EngineCommandPort &EngineCommandPort::current()
{
    static HelperProxyEnginePort proxyPort;
    std::lock_guard lock(g_portMutex);
    if (g_port)
        return *g_port;
    return proxyPort;
}

void EngineCommandPort::install(std::shared_ptr<EngineCommandPort> port)
{
    std::lock_guard lock(g_portMutex);
    g_port = std::move(port);
}

int32_t HelperProxyEnginePort::startCommand(const std::string &op,
                                            Value command,
                                            std::shared_ptr<HelperDelegate> delegate)
{
    auto proxy = KRHelperProxy::sharedHelperProxy();
    // Without a proxy nothing is started, and -1 stands in for the command number.
    if (!proxy)
        return -1;
    return proxy->startCommand(op, std::move(command), std::move(delegate));
}

Value HelperProxyEnginePort::call(const std::string &op, Value::Array args)
{
    auto proxy = KRHelperProxy::sharedHelperProxy();
    // Here a default Value is returned, so callers get no daemon answer to read.
    if (!proxy)
        return Value();
    return proxy->call(op, std::move(args));
}

} // namespace kr::tools
