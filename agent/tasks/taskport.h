#pragma once

// The daemon as tasks see it: the asynchronous starts and the one-way
// operations they send. The program's port forwards to the shared helper
// proxy; tests install a fake that records the commands and answers the
// callbacks themselves.

#include "media/daemonclient/helperdelegate.h"
#include "platform/value.h"

#include <memory>
#include <string>

namespace kr::tasks {

class TaskCommandPort
{
public:
    virtual ~TaskCommandPort() = default;
    // An asynchronous start ("startScan:", ...): the serial, or -1.
    virtual int32_t
    startCommand(const std::string &op, Value command, std::shared_ptr<HelperDelegate> delegate)
        = 0;
    // Any other operation ("abortAsyncCommand:", ...) with its answer.
    virtual Value call(const std::string &op, Value::Array args) = 0;

    // The port in use: the helper proxy's unless one was installed.
    static TaskCommandPort &current();
    static void install(std::shared_ptr<TaskCommandPort> port);
};

// Forwards to KRHelperProxy::sharedHelperProxy(); -1 and Null without one.
class HelperProxyPort : public TaskCommandPort
{
public:
    int32_t startCommand(const std::string &op,
                         Value command,
                         std::shared_ptr<HelperDelegate> delegate) override;
    Value call(const std::string &op, Value::Array args) override;
};

} // namespace kr::tasks
