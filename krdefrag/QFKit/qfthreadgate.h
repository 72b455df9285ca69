#pragma once

// QFThreadGate: a re-entrant gate that lets threads take turns at a shared
// resource (the device) first come, first served. The owner may close it
// again (counted); open() by the owner gives one count back and, at zero,
// hands the gate straight to the longest-waiting thread, so a late arrival
// can never overtake a waiter. yield() lets an owner step aside for one
// turn when someone waits. Calls by a thread that does not own the gate
// have no effect on open() and yield().

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

class QFThreadGate
{
public:
    QFThreadGate() = default;
    QFThreadGate(const QFThreadGate &) = delete;
    QFThreadGate &operator=(const QFThreadGate &) = delete;

    void close();
    void open();
    void yield();

    // For tests and assertions: whether the calling thread owns the gate.
    bool isOwnedByCurrentThread() const;
    uint32_t waiterCount() const;

private:
    struct Waiter
    {
        std::thread::id thread;
        bool granted = false;
    };
    void waitForTurn(std::unique_lock<std::mutex> &lock, Waiter &self);
    void handToHead();

    mutable std::mutex m_lock;
    std::condition_variable m_signal;
    std::thread::id m_owner; // default id: free
    uint32_t m_refcnt = 0;
    std::deque<Waiter *> m_waiters;
};
