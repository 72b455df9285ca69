/*
 * Compares successive scans of the running programs and posts the differences as launch and quit
 * notices. start() takes the baseline on the caller's thread, run() rescans on its own thread, and
 * each notice hops to the main queue, where the shared alive flag decides whether it is still
 * posted.
 */
#include "agent/applicationwatcher.h"

#include "agent/agenttaskcontroller.h"
#include "framework/product/krapplication.h"
#include "platform/queue.h"

#include <map>

#include <pthread.h>

namespace kr::agent {

namespace {

// Keyed by path, so several instances of one program count as one; emplace keeps the first
// identifier seen.
std::map<std::string, std::string> byPath(const std::vector<RunningApplication> &apps)
{
    std::map<std::string, std::string> out;
    for (const RunningApplication &app : apps)
        out.emplace(app.path, app.bundleIdentifier);
    return out;
}

} // namespace

ApplicationWatcher::ApplicationWatcher(NotificationCenter &center,
                                       Scan scan,
                                       std::chrono::milliseconds interval)
    : m_center(center)
    , m_scan(std::move(scan))
    , m_interval(interval)
{}

ApplicationWatcher::~ApplicationWatcher()
{
    *m_alive = false;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void ApplicationWatcher::start()
{
    if (m_thread.joinable())
        return;
    // The capture runs m_scan() here, before the thread exists, so a program launched after
    // start() returns is not taken for baseline.
    m_thread = std::thread([this, baseline = m_scan()] { run(baseline); });
}

void ApplicationWatcher::run(std::vector<RunningApplication> baseline)
{
    pthread_setname_np(pthread_self(), "agent.appwatch");
    NotificationCenter *center = &m_center;
    std::map<std::string, std::string> known = byPath(baseline);
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            // True only on stop; a timeout gives false and leads to the next scan.
            if (m_wake.wait_for(lock, m_interval, [this] { return m_stop; }))
                return;
        }
        std::map<std::string, std::string> now = byPath(m_scan());
        auto post = [center, alive = m_alive](
                        const char *name, const std::string &path, const std::string &id) {
            std::map<std::string, std::any> info{{kApplicationPathKey, path}};
            if (!id.empty())
                info.emplace(kApplicationBundleIdentifierKey, id);
            // Captures the centre and flag rather than `this`, as the watcher may be gone when the
            // block runs.
            Queue::main().async([center, alive, name, info] {
                if (*alive)
                    center->post(name, {}, info);
            });
        };
        for (const auto &[path, id] : known)
            if (!now.count(path))
                post(kWorkspaceDidTerminateApplicationNotification, path, id);
        for (const auto &[path, id] : now)
            if (!known.count(path))
                post(kWorkspaceDidLaunchApplicationNotification, path, id);
        known = std::move(now);
    }
}

} // namespace kr::agent
