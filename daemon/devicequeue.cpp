/*
 * Runs queued work one item at a time for each queue name, on a detached thread that exists while
 * its queue has items. run() appends an item and starts a thread when the queue has none; drain()
 * is that thread's loop and removes the queue when it is empty. One mutex guards the queues and
 * the counts of pending items by owner, and it is released while work runs, so work may queue more
 * work.
 */
#include "daemon/devicequeue.h"

#include "daemon/devicenames.h"
#include "daemon/server.h"
#include "platform/callbackguard.h"

#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace kr::devicequeue {

namespace {

struct Item
{
    const void *owner = nullptr;
    std::function<void()> work;
};

struct Queue
{
    std::deque<Item> items;
    // A thread runs the queue (the item at the front while it runs).
    bool running = false;
};

struct State
{
    std::mutex mutex;
    std::map<std::string, Queue> queues;
    std::map<const void *, size_t> pending;
};

// Never destroyed: queue threads may still run while the process exits.
State &state()
{
    static auto *s = new State;
    return *s;
}

void drain(const std::string &name)
{
    State &s = state();
    std::unique_lock lock(s.mutex);
    for (;;) {
        Queue &queue = s.queues[name];
        if (queue.items.empty()) {
            // Erasing also drops the running flag, under the same lock that found the queue empty.
            // A later run() therefore makes a new entry and starts a new thread, and no item is
            // left without one.
            s.queues.erase(name);
            return;
        }
        // Only the function is taken out. The item stays at the front while it runs, so the entry
        // is not empty and the owner still counts as pending.
        std::function<void()> work = std::move(queue.items.front().work);
        const void *owner = queue.items.front().owner;
        lock.unlock();
        try {
            work();
        } catch (...) {
            reportCallbackException(std::current_exception(), "device queue " + name);
        }
        // Destroys what the work captured while the lock is free and before the item stops
        // counting; a destructor that queues work would otherwise block on the mutex.
        work = nullptr;
        lock.lock();
        Queue &again = s.queues[name];
        again.items.pop_front();
        if (auto it = s.pending.find(owner); it != s.pending.end() && --it->second == 0)
            s.pending.erase(it);
    }
}

} // namespace

std::string queueFor(const std::string &dev)
{
    const std::string disk = wholeDiskOf(dev);
    return disk.empty() ? dev : disk;
}

std::string queueForUser(unsigned uid)
{
    // Device names hold no space, so no device's queue has this name.
    return "user " + std::to_string(uid);
}

bool run(const std::string &name, const void *owner, std::function<void()> work)
{
    State &s = state();
    std::unique_lock lock(s.mutex);
    Queue &queue = s.queues[name];
    queue.items.push_back(Item{owner, std::move(work)});
    ++s.pending[owner];
    if (queue.running)
        return true;
    try {
        // The lock is still held, so the new thread waits in drain() until the running flag is set
        // below.
        std::thread([name] { drain(name); }).detach();
    } catch (const std::system_error &e) {
        // Nobody else could touch the queue since the push, so the last item is the one just
        // added.
        queue.items.pop_back();
        if (--s.pending[owner] == 0)
            s.pending.erase(owner);
        if (queue.items.empty())
            s.queues.erase(name);
        lock.unlock();
        server().log(1, "cannot start the work on " + name + ": " + e.what());
        return false;
    }
    queue.running = true;
    return true;
}

bool othersPending(const void *owner)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    for (const auto &[who, count] : s.pending)
        if (who && who != owner && count > 0)
            return true;
    return false;
}

} // namespace kr::devicequeue
