/*
 * Carries lists of items to erase between processes over the session bus and on to the service
 * controller. A sending process calls SecureErase through handOver(); the serving one exports that
 * method and asks for the name in claim(), and secureEraseMethod() queues each request on the main
 * queue. Items from the process's own command line wait in pendingItems() until
 * startSecureEraseService() takes them, and are served after the launch.
 */
#include "agent/secureeraseservice.h"

#include "agent/agentcontroller.h"
#include "agent/servicecontroller.h"
#include "framework/application.h"
#include "platform/notificationcenter.h"
#include "platform/queue.h"

#include <cerrno>

#include <systemd/sd-bus.h>

namespace kr::agent {

namespace {

// No value means the program was not started with the option; an empty list means the option came
// without items.
std::optional<std::vector<std::string>> &pendingItems()
{
    static std::optional<std::vector<std::string>> items;
    return items;
}

int secureEraseMethod(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    // sd-bus passes back the pointer given at registration, which is the address of m_handler in
    // claim().
    auto *handler = static_cast<std::function<void(std::vector<std::string>)> *>(userdata);
    char **strv = nullptr;
    const int r = sd_bus_message_read_strv(m, &strv);
    if (r < 0)
        return r;
    std::vector<std::string> items;
    // The strings and the array belong to this function after the read, so each is freed once
    // copied. The test of s covers a null array.
    for (char **s = strv; s && *s; ++s) {
        items.emplace_back(*s);
        free(*s);
    }
    free(strv);
    // The confirmations are modal: they run from the main queue, after
    // the caller has its answer and outside the bus's dispatch.
    if (handler && *handler)
        Queue::main().async([handler = *handler, items = std::move(items)] { handler(items); });
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kSecureEraseVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SecureErase", "as", "", secureEraseMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

std::optional<std::vector<std::string>> secureEraseArguments(const std::vector<std::string> &argv)
{
    // Starts at 1 to skip the program's name. {"KRAgent", "--secure-erase", "a", "b"} matches at 1
    // and gives {"a", "b"}; with the option as the last word the list is empty but present.
    for (size_t i = 1; i < argv.size(); ++i)
        if (argv[i] == kSecureEraseOption)
            return std::vector<std::string>(argv.begin() + long(i) + 1, argv.end());
    return std::nullopt;
}

SecureEraseRequests::SecureEraseRequests(std::string address)
    : m_address(std::move(address))
{}

SecureEraseRequests::~SecureEraseRequests() = default;

bool SecureEraseRequests::open()
{
    // An open connection is reused; after a failure m_bus is null, so the next call tries again.
    if (m_bus)
        return true;
    m_bus = RunLoopBus::open(m_address);
    return m_bus != nullptr;
}

SecureEraseRequests::Claim
SecureEraseRequests::claim(std::function<void(std::vector<std::string>)> handler)
{
    if (!open())
        return Claim::NoBus;
    m_handler = std::move(handler);
    // The object is added before the name is requested, so whoever finds the name also finds the
    // method. The slot keeps the address of m_handler: a repeated claim only replaces the
    // handler's content, and the object must not move.
    if (!(m_object && *m_object)
        && sd_bus_add_object_vtable(m_bus->bus(),
                                    m_object = m_bus->newSlot(),
                                    kAgentBusPath,
                                    kAgentBusInterface,
                                    kSecureEraseVtable,
                                    &m_handler)
               < 0)
        return Claim::NoBus;
    // Without flags the request neither queues for the name nor replaces its owner; a name held by
    // another process gives -EEXIST.
    const int r = sd_bus_request_name(m_bus->bus(), kAgentBusName, 0);
    if (r == -EEXIST)
        return Claim::Taken;
    if (r < 0)
        return Claim::NoBus;
    return m_bus->serve() ? Claim::Owner : Claim::NoBus;
}

SecureEraseRequests::HandOver SecureEraseRequests::handOver(const std::vector<std::string> &items)
{
    if (!open())
        return HandOver::NoBus;
    sd_bus_message *call = nullptr;
    // Each later step runs only while r is not negative, so a failure anywhere skips ahead to the
    // common cleanup, where the unref calls accept null.
    int r = sd_bus_message_new_method_call(
        m_bus->bus(), &call, kAgentBusName, kAgentBusPath, kAgentBusInterface, "SecureErase");
    // Never start a service for the name: no agent means this process
    // becomes the agent.
    if (r >= 0)
        r = sd_bus_message_set_auto_start(call, 0);
    if (r >= 0) {
        std::vector<char *> strv;
        for (const auto &item : items)
            strv.push_back(const_cast<char *>(item.c_str()));
        strv.push_back(nullptr);
        r = sd_bus_message_append_strv(call, strv.data());
    }
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Blocks until the reply, with 0 choosing the default timeout. The agent replies before it
    // shows its confirmations, so this does not wait for the user.
    if (r >= 0)
        r = sd_bus_call(m_bus->bus(), call, 0, &error, &reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return r >= 0 ? HandOver::Taken : HandOver::NoAgent;
}

void startSecureEraseService()
{
    serveSecureEraseRequests(KRAgentServiceController::serviceController(),
                             takePendingSecureErase());
}

void setPendingSecureErase(std::optional<std::vector<std::string>> items)
{
    pendingItems() = std::move(items);
}

std::optional<std::vector<std::string>> takePendingSecureErase()
{
    // Moving from an optional leaves it engaged; the exchange really empties it, so the items are
    // served only once.
    return std::exchange(pendingItems(), std::nullopt);
}

void serveSecureEraseRequests(KRAgentServiceController &controller,
                              std::optional<std::vector<std::string>> pending)
{
    // Lives until the process ends, like the controller.
    static auto *requests = new SecureEraseRequests;
    (void) requests->claim([&controller](std::vector<std::string> items) {
        controller.secureEraseService(secureEraseSelectionFromArguments(items));
    });
    if (!pending)
        return;
    auto serve = [&controller, items = *pending] {
        controller.secureEraseService(secureEraseSelectionFromArguments(items));
    };
    // After the launch the notification awaited below would not come any more, so the items are
    // queued directly.
    if (QMApp() && QMApp()->launchComplete()) {
        Queue::main().async(serve);
        return;
    }
    // Served once, when the launch completes.
    auto observer = std::make_shared<NotificationCenter::Observer>();
    // The callback needs the observer's handle, which exists only after addObserver() returns, so
    // both share it through a pointer. The flag stops a second notification that arrives before
    // the queued block has reset the observer.
    auto served = std::make_shared<bool>(false);
    *observer = NotificationCenter::defaultCenter().addObserver(
        kLaunchDidCompleteNotification, [observer, served, serve](const Notification &) {
            if (std::exchange(*served, true))
                return;
            // The reset is queued because it would otherwise destroy the callback while it runs.
            // It also breaks the cycle of the observer holding a callback that holds the observer.
            Queue::main().async([observer, serve] {
                observer->reset();
                serve();
            });
        });
}

} // namespace kr::agent
