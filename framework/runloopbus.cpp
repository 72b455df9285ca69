/*
 * Connects sd-bus to the main run loop. After open, serve watches the connection's descriptor, and
 * process dispatches messages and then renews the watch, because the events sd-bus waits for
 * change as it reads and writes.
 */
#include "framework/runloopbus.h"

#include <poll.h>
#include <systemd/sd-bus.h>

namespace kr {

std::unique_ptr<RunLoopBus> RunLoopBus::open(const std::string &address, int *error)
{
    // On failure the destructor also releases a half-built bus.
    std::unique_ptr<RunLoopBus> bus(new RunLoopBus);
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_user(&bus->m_bus);
    } else {
        r = sd_bus_new(&bus->m_bus);
        if (r >= 0)
            r = sd_bus_set_address(bus->m_bus, address.c_str());
        if (r >= 0)
            r = sd_bus_set_bus_client(bus->m_bus, 1);
        if (r >= 0)
            r = sd_bus_start(bus->m_bus);
    }
    if (error)
        *error = r < 0 ? r : 0;
    if (r < 0)
        return nullptr;
    return bus;
}

RunLoopBus::~RunLoopBus()
{
    // The watch goes first: its callback holds this object and its descriptor belongs to the bus.
    if (m_source)
        RunLoop::main().remove(*m_source);
    for (const auto &slot : m_slots)
        if (*slot)
            sd_bus_slot_unref(*slot);
    if (m_bus)
        sd_bus_flush_close_unref(m_bus);
}

sd_bus_slot **RunLoopBus::newSlot()
{
    // Each pointer has its own heap cell, so its address survives growth of the vector.
    m_slots.push_back(std::make_unique<sd_bus_slot *>(nullptr));
    return m_slots.back().get();
}

Status RunLoopBus::serve()
{
    if (m_source)
        return {};
    auto id
        = RunLoop::main().addFd(sd_bus_get_fd(m_bus), interest(), [this](unsigned) { process(); });
    if (!id)
        return id.error();
    m_source = *id;
    // Messages already queued inside sd-bus would not wake the descriptor.
    process();
    return {};
}

unsigned RunLoopBus::interest() const
{
    const int events = sd_bus_get_events(m_bus);
    unsigned out = 0;
    if (events > 0 && (events & POLLIN))
        out |= FdEvent::Readable;
    if (events > 0 && (events & POLLOUT))
        out |= FdEvent::Writable;
    return out;
}

void RunLoopBus::process()
{
    // The limit of 64 lets a busy bus hand control back to the loop.
    for (int i = 0; i < 64; ++i)
        if (sd_bus_process(m_bus, nullptr) <= 0)
            break;
    if (m_source)
        (void) RunLoop::main().setFdInterest(*m_source, interest());
}

} // namespace kr
