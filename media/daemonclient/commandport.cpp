/*
 * Chooses the port that daemon commands go through, and forwards those of the default port to the
 * shared helper proxy. One process-wide state holds an optional installed port, which takes
 * precedence, and the built-in one to fall back on.
 */
#include "media/daemonclient/commandport.h"

#include "media/daemonclient/helperproxy.h"

#include <mutex>

namespace kr {

namespace {

// Left to leak: a port may be asked for while statics of other files are
// being destroyed at exit.
struct PortState
{
    std::mutex mutex;
    std::shared_ptr<CommandPort> installed;
    HelperProxyCommandPort proxy;
};

PortState &portState()
{
    static auto *state = new PortState;
    return *state;
}

} // namespace

// The lock covers the choice, not the use: the reference owns nothing, so an installed port must
// be kept alive until its callers are done with it, even across install().
CommandPort &CommandPort::current()
{
    PortState &state = portState();
    std::lock_guard lock(state.mutex);
    if (state.installed)
        return *state.installed;
    return state.proxy;
}

void CommandPort::install(std::shared_ptr<CommandPort> port)
{
    PortState &state = portState();
    std::lock_guard lock(state.mutex);
    state.installed = std::move(port);
}

int32_t HelperProxyCommandPort::startCommand(const std::string &op,
                                             Value command,
                                             std::shared_ptr<HelperDelegate> delegate)
{
    auto proxy = KRHelperProxy::sharedHelperProxy();
    if (!proxy)
        return -1;
    return proxy->startCommand(op, std::move(command), std::move(delegate));
}

Value HelperProxyCommandPort::call(const std::string &op, Value::Array args)
{
    auto proxy = KRHelperProxy::sharedHelperProxy();
    if (!proxy)
        return Value();
    return proxy->call(op, std::move(args));
}

} // namespace kr
