// The process watcher of KRApplication: a set of watched programs, checked
// once a second by one background thread, each change posted as the
// workspace's launch or termination notification on the main thread.

#include "framework/product/krapplication.h"
#include "platform/queue.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace kr {

namespace {

struct Watcher
{
    std::mutex mutex;
    // Exists while at least one path is watched; dropped by the thread.
    std::optional<std::set<std::string>> watched;
    std::shared_ptr<ProcessQuery> query;
    std::atomic<int> threads{0};
};

Watcher &watcher()
{
    static Watcher *w = new Watcher; // lives until exit
    return *w;
}

constexpr auto kWatchInterval = std::chrono::seconds(1);

} // namespace

void KRApplication::setProcessQuery(std::shared_ptr<ProcessQuery> query)
{
    std::lock_guard lock(watcher().mutex);
    watcher().query = std::move(query);
}

std::shared_ptr<ProcessQuery> KRApplication::processQuery()
{
    std::lock_guard lock(watcher().mutex);
    return watcher().query;
}

bool KRApplication::processWatcherRunning()
{
    return watcher().threads.load() > 0;
}

void KRApplication::sendProcessLaunchNote(const std::string &path)
{
    workspaceNotificationCenter().post(
        kWorkspaceDidLaunchApplicationNotification, {}, {{kApplicationPathKey, path}});
}

void KRApplication::sendProcessDiedNote(const std::string &path)
{
    workspaceNotificationCenter().post(
        kWorkspaceDidTerminateApplicationNotification, {}, {{kApplicationPathKey, path}});
}

void KRApplication::monitorProcess(const std::string &path)
{
    Watcher &w = watcher();
    std::lock_guard lock(w.mutex);
    if (w.watched) {
        w.watched->insert(path);
        return;
    }
    // Only the call that makes the set starts a thread, and only the thread
    // drops the set, both under the mutex: one thread at most.
    w.watched.emplace(std::set<std::string>{path});
    w.threads.fetch_add(1);
    std::thread([this] {
        try {
            processMonitorThread();
        } catch (...) {
            QMLogCaughtException("-[KRApplication processMonitorThread:]", 0);
        }
        watcher().threads.fetch_sub(1);
    }).detach();
}

void KRApplication::ignoreProcess(const std::string &path)
{
    Watcher &w = watcher();
    std::lock_guard lock(w.mutex);
    if (w.watched)
        w.watched->erase(path);
}

void KRApplication::processMonitorThread()
{
    Watcher &w = watcher();
    std::set<std::string> running;
    for (;;) {
        std::set<std::string> paths;
        std::shared_ptr<ProcessQuery> query;
        {
            std::lock_guard lock(w.mutex);
            if (w.watched && !w.watched->empty()) {
                paths = *w.watched;
            } else {
                w.watched.reset();
                return;
            }
            query = w.query;
        }
        for (const std::string &path : paths) {
            bool runs = false;
            try {
                runs = query && query->isProcessRunning(path);
            } catch (...) {
                runs = false;
            }
            if (runs && !running.contains(path)) {
                running.insert(path);
                Queue::main().async([this, path] { sendProcessLaunchNote(path); });
            } else if (!runs && running.contains(path)) {
                running.erase(path);
                Queue::main().async([this, path] { sendProcessDiedNote(path); });
            }
        }
        // A path no longer watched leaves the running set silently.
        std::erase_if(running, [&paths](const std::string &p) { return !paths.contains(p); });
        std::this_thread::sleep_for(kWatchInterval);
    }
}

} // namespace kr
