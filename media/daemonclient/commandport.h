#pragma once

// The daemon as the application's engines and the agent's tasks see it:
// the asynchronous starts and every other operation by name. The program's
// port forwards to the shared helper proxy; tests install a fake that
// records the commands and answers the callbacks themselves.
//
// Threads: current() and install() may be called from any thread; a port
// installed by a test stays in use until the next install().

#include "media/daemonclient/helperdelegate.h"
#include "platform/value.h"

#include <memory>
#include <string>

namespace kr {

class CommandPort
{
public:
    virtual ~CommandPort() = default;
    // An asynchronous start ("startScan:", ...): the serial, or -1.
    virtual int32_t
    startCommand(const std::string &op, Value command, std::shared_ptr<HelperDelegate> delegate)
        = 0;
    // Any other operation ("abortAsyncCommand:", ...) with its answer.
    virtual Value call(const std::string &op, Value::Array args) = 0;

    // The port in use: the helper proxy's unless one was installed.
    static CommandPort &current();
    // Installs a port (none: back to the helper proxy's).
    static void install(std::shared_ptr<CommandPort> port);
};

// Forwards to KRHelperProxy::sharedHelperProxy(); -1 and Null without one.
class HelperProxyCommandPort : public CommandPort
{
public:
    int32_t startCommand(const std::string &op,
                         Value command,
                         std::shared_ptr<HelperDelegate> delegate) override;
    Value call(const std::string &op, Value::Array args) override;
};

} // namespace kr
