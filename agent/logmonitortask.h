#pragma once

// KRLogMonitorTask: watches the kernel's messages as they arrive and posts
// a critical task message when a new line contains one of its trigger
// texts (case ignored), quoting the line from the match on. The agent runs
// one shared watcher for the process; it cannot be suspended or
// terminated and runs until its source fails.
//
// Threads: the watcher thread only reads the source and hands the lines to
// the main thread; matching, messages and task state are main-thread work.

#include "agent/kernellog.h"
#include "agent/tasks/task.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace kr::agent {

// The explanation key of a trigger's context.
inline constexpr const char *kContextKey = "kContextKey";
inline constexpr const char *kContextKeyInfo = "kContextKeyInfo";
// The kernel's reports of corrupted file systems, and what to do.
inline constexpr const char *kKernelLogTriggers[] = {"hfs: Runtime corruption",
                                                     "EXT4-fs error",
                                                     "BTRFS error",
                                                     "BTRFS critical",
                                                     "Corruption detected"};
inline constexpr const char *kKernelLogExplanation
    = "The volume should be repaired as soon as possible.";

// Whether a user may read the kernel's messages: root, or a member of
// `admGroup` ("adm" on Debian) by primary or supplementary group.
bool mayWatchKernelLog(uid_t euid, gid_t egid, const std::vector<gid_t> &groups, gid_t admGroup);

class KRLogMonitorTask : public tasks::KRTask
{
public:
    // The shared watcher of the kernel's messages, made on first use with
    // the triggers above; none for a user who may not read them.
    static std::shared_ptr<KRLogMonitorTask> kernelLogMonitor();

    static std::shared_ptr<KRLogMonitorTask> create(std::unique_ptr<KernelLogSource> source);
    ~KRLogMonitorTask() override;

    std::string className() const override { return "KRLogMonitorTask"; }
    std::string name() const override { return "Log Monitor"; }
    std::string statusDescription() const override { return "Running"; }

    void addTrigger(const std::string &text, std::optional<Value::Dictionary> context);
    void addTrigger(const std::string &text, const std::optional<std::string> &explanation);
    void removeTrigger(const std::string &text);
    const std::set<std::string> &triggers() const { return m_triggers; }
    void evaluateLogData(const std::vector<std::string> &lines);

    bool canRun() const override { return m_qfd.load() == -1; }
    bool isRunning() const override { return m_qfd.load() >= 0; }
    bool suspend() override { return false; }
    bool resume() override { return true; }
    void terminate() override {}
    void stop() override {}
    bool start() override;
    void commandDidCancel(const Value &) override {}
    void endAsyncCommand(const Value &) override {}
    void progressReport(const Value &) override {}
    int qfd() const { return m_qfd.load(); }

    // Seams: how the watcher waits between attempts to open its source
    // (seconds; answers false when woken to end), and where its log lines
    // go.
    void setSleeper(std::function<bool(double)> sleeper) { m_sleeper = std::move(sleeper); }
    void setLogger(std::function<void(const std::string &, bool debug)> logger)
    {
        m_logger = std::move(logger);
    }
    // Ends the watcher thread and waits for it.
    void shutdown();

private:
    explicit KRLogMonitorTask(std::unique_ptr<KernelLogSource> source);
    void monitorThread();
    void log(const std::string &text, bool debug = false);
    bool sleepFor(double seconds);

    std::set<std::string> m_triggers;
    Value::Dictionary m_triggerInfo;
    std::atomic<int> m_qfd{-1};
    int m_wakeFd = -1; // main thread
    std::unique_ptr<KernelLogSource> m_source;
    std::thread m_thread;
    std::function<bool(double)> m_sleeper;
    std::function<void(const std::string &, bool)> m_logger;
};

} // namespace kr::agent
