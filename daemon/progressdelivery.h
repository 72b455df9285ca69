#pragma once

// The way a space-recovery job running on a worker thread reports to its
// client: each progress value is handed to the client's block on the main
// thread, in order; the block's answer "stop" is kept for the worker to read,
// and the worker can wait until every value it sent has been delivered.
//
// Threads: send, waitForDeliveries and stopRequested on the worker; the
// block on the main thread.

#include "daemon/server.h"
#include "daemon/spacerecovery.h"
#include "platform/runloop.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kr {

class RSProgressDelivery : public std::enable_shared_from_this<RSProgressDelivery>
{
public:
    // `logName` starts the log line of a block that throws.
    RSProgressDelivery(RSProgressBlock block, std::string logName)
        : m_block(std::move(block))
        , m_logName(std::move(logName))
    {}

    bool hasBlock() const { return static_cast<bool>(m_block); }

    // Queues a call of the block on the main thread.
    void send(std::optional<Value> progress)
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_pending;
        }
        RunLoop::main().perform([self = shared_from_this(), progress = std::move(progress)] {
            bool stop = true;
            try {
                stop = self->m_block(progress);
            } catch (const std::exception &e) {
                server().log(1, self->m_logName + ": progress failed: " + e.what());
            }
            if (stop)
                self->m_stop.fetch_add(1, std::memory_order_acq_rel);
            std::lock_guard lock(self->m_mutex);
            --self->m_pending;
            self->m_delivered.notify_all();
        });
    }

    void waitForDeliveries()
    {
        std::unique_lock lock(m_mutex);
        m_delivered.wait(lock, [this] { return m_pending == 0; });
    }

    bool stopRequested() const { return m_stop.load(std::memory_order_acquire) != 0; }

private:
    RSProgressBlock m_block;
    std::string m_logName;
    std::atomic<uint32_t> m_stop{0};
    std::mutex m_mutex;
    std::condition_variable m_delivered;
    size_t m_pending = 0;
};

} // namespace kr
