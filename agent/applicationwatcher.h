#pragma once

// Launch and quit of programs, announced as the workspace does: a scan of
// the running programs once a second on a thread of its own, each program
// that appeared posted as "NSWorkspaceDidLaunchApplicationNotification" and
// each that went as "NSWorkspaceDidTerminateApplicationNotification" on the
// given centre, on the main thread, with "NSApplicationPath" (a bundle's
// path, else the executable's) and, for a bundle with one,
// "NSApplicationBundleIdentifier". The programs running at the start are
// the baseline: they are not announced.
//
// Threads: construct, start and destroy on the main thread.

#include "framework/gui/extensions.h"
#include "platform/notificationcenter.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kr::agent {

class ApplicationWatcher
{
public:
    using Scan = std::function<std::vector<RunningApplication>()>;

    explicit ApplicationWatcher(
        NotificationCenter &center,
        Scan scan = [] { return runningApplications(); },
        std::chrono::milliseconds interval = std::chrono::seconds(1));
    // Stops the scans; notices queued for the main thread are dropped.
    ~ApplicationWatcher();
    ApplicationWatcher(const ApplicationWatcher &) = delete;
    ApplicationWatcher &operator=(const ApplicationWatcher &) = delete;

    // Takes the baseline now and starts the scans.
    void start();

private:
    void run(std::vector<RunningApplication> baseline);

    NotificationCenter &m_center;
    Scan m_scan;
    std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false; // guarded by m_mutex
    // Whether notices are still posted (main thread).
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::thread m_thread;
};

} // namespace kr::agent
