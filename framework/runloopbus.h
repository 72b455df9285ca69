#pragma once

// A D-Bus connection served on the main run loop: the user's session bus or
// a bus at a given address, the slots (matches, objects) that live as long
// as it does, and the watch that dispatches its messages on the main thread.
// Closing flushes what is still queued.
//
// Main thread.

#include "platform/error.h"
#include "platform/runloop.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_slot;

namespace kr {

class RunLoopBus
{
public:
    // The session bus when `address` is empty, else the bus at `address`
    // (the tests' own); a negative errno when it cannot be reached.
    static std::unique_ptr<RunLoopBus> open(const std::string &address, int *error = nullptr);
    ~RunLoopBus();
    RunLoopBus(const RunLoopBus &) = delete;
    RunLoopBus &operator=(const RunLoopBus &) = delete;

    sd_bus *bus() const { return m_bus; }
    // Where a slot made on this bus is kept until the bus closes.
    sd_bus_slot **newSlot();
    // Starts dispatching on the main run loop (once).
    Status serve();
    // Dispatches what has arrived and updates the watch (after a send).
    void process();

private:
    RunLoopBus() = default;
    unsigned interest() const;

    sd_bus *m_bus = nullptr;
    std::vector<std::unique_ptr<sd_bus_slot *>> m_slots;
    std::optional<RunLoop::SourceId> m_source;
};

} // namespace kr
