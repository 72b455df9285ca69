/*
 * Keeps the one command port that tasks use in this process, behind a mutex, and implements the
 * default port, which forwards to the shared helper proxy. Tests swap in a fake with install.
 */
#include "agent/tasks/taskport.h"

#include "media/daemonclient/helperproxy.h"

#include <mutex>

namespace kr::tasks {

namespace {

std::mutex &portMutex()
{
    // Never deleted, so it stays usable during static destruction.
    static auto *m = new std::mutex;
    return *m;
}

std::shared_ptr<TaskCommandPort> &portSlot()
{
    static auto *slot = new std::shared_ptr<TaskCommandPort>(std::make_shared<HelperProxyPort>());
    return *slot;
}

} // namespace

TaskCommandPort &TaskCommandPort::current()
{
    std::lock_guard lock(portMutex());
    // The reference carries no ownership, so don't keep it across an install.
    return *portSlot();
}

void TaskCommandPort::install(std::shared_ptr<TaskCommandPort> port)
{
    std::lock_guard lock(portMutex());
    // Null brings back the default port.
    portSlot() = port ? std::move(port) : std::make_shared<HelperProxyPort>();
}

int32_t HelperProxyPort::startCommand(const std::string &op,
                                      Value command,
                                      std::shared_ptr<HelperDelegate> delegate)
{
    auto proxy = KRHelperProxy::sharedHelperProxy();
    // Without a proxy, -1 reports that no command was started.
    if (!proxy)
        return -1;
    return proxy->startCommand(op, std::move(command), std::move(delegate));
}

Value HelperProxyPort::call(const std::string &op, Value::Array args)
{
    auto proxy = KRHelperProxy::sharedHelperProxy();
    if (!proxy)
        return Value();
    return proxy->call(op, std::move(args));
}

} // namespace kr::tasks
