#pragma once

// The daemon as the engines see it: asynchronous starts and every other
// operation by name. The program's port forwards to the shared helper proxy;
// tests install a fake that records the commands and answers the callbacks
// themselves.

#include "media/daemonclient/helperdelegate.h"
#include "platform/value.h"

#include <memory>
#include <string>

namespace kr::tools {

class EngineCommandPort
{
public:
    virtual ~EngineCommandPort() = default;
    // An asynchronous start ("startScan:", ...): the serial, or -1.
    virtual int32_t
    startCommand(const std::string &op, Value command, std::shared_ptr<HelperDelegate> delegate)
        = 0;
    // Any other operation ("abortAsyncCommand:", ...) with its answer.
    virtual Value call(const std::string &op, Value::Array args) = 0;

    // The port in use: the helper proxy's unless one was installed.
    static EngineCommandPort &current();
    // Installs a port (none: back to the helper proxy's).
    static void install(std::shared_ptr<EngineCommandPort> port);
};

// Forwards to KRHelperProxy::sharedHelperProxy(); -1 and Null without one.
class HelperProxyEnginePort : public EngineCommandPort
{
public:
    int32_t startCommand(const std::string &op,
                         Value command,
                         std::shared_ptr<HelperDelegate> delegate) override;
    Value call(const std::string &op, Value::Array args) override;
};

} // namespace kr::tools
