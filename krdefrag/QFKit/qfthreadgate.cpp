#include "krdefrag/QFKit/qfthreadgate.h"

void QFThreadGate::waitForTurn(std::unique_lock<std::mutex> &lock, Waiter &self)
{
    m_waiters.push_back(&self);
    m_signal.wait(lock, [&] { return self.granted; });
}

// Gives the gate to the head waiter with a count of 1, or frees it.
void QFThreadGate::handToHead()
{
    if (m_waiters.empty()) {
        m_owner = std::thread::id();
        m_refcnt = 0;
        return;
    }
    Waiter *next = m_waiters.front();
    m_waiters.pop_front();
    m_owner = next->thread;
    m_refcnt = 1;
    next->granted = true;
    // Every waiter re-checks its own flag; only the granted one proceeds.
    m_signal.notify_all();
}

void QFThreadGate::close()
{
    std::unique_lock lock(m_lock);
    const auto self = std::this_thread::get_id();
    if (m_owner == std::thread::id() || m_owner == self) {
        m_owner = self;
        ++m_refcnt;
        return;
    }
    Waiter w{self};
    waitForTurn(lock, w);
}

void QFThreadGate::open()
{
    std::unique_lock lock(m_lock);
    if (m_owner != std::this_thread::get_id() || m_refcnt == 0)
        return;
    if (--m_refcnt == 0)
        handToHead();
}

void QFThreadGate::yield()
{
    std::unique_lock lock(m_lock);
    const auto self = std::this_thread::get_id();
    if (m_owner != self || m_waiters.empty())
        return;
    const uint32_t saved = m_refcnt;
    Waiter w{self};
    m_waiters.push_back(&w);
    // Hand over to the waiter that was at the head before us.
    Waiter *next = m_waiters.front();
    m_waiters.pop_front();
    m_owner = next->thread;
    m_refcnt = 1;
    next->granted = true;
    m_signal.notify_all();
    m_signal.wait(lock, [&] { return w.granted; });
    m_refcnt = saved;
}

bool QFThreadGate::isOwnedByCurrentThread() const
{
    std::lock_guard lock(m_lock);
    return m_owner == std::this_thread::get_id();
}

uint32_t QFThreadGate::waiterCount() const
{
    std::lock_guard lock(m_lock);
    return uint32_t(m_waiters.size());
}
