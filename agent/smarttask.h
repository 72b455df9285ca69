#pragma once

// KRSMARTTask: turns the media model's S.M.A.R.T. status announcements into
// task messages, so that they reach the event log, alerts and e-mail like
// every other finding. A task in form only: one instance for the process,
// always running, never queued, never issuing a daemon command, not in the
// task registry.
//
// Threads: main thread (the announcements arrive there).

#include "agent/tasks/task.h"

namespace kr::agent {

class KRSMARTTask : public tasks::KRTask
{
public:
    // The one instance; the first call registers its observer.
    static std::shared_ptr<KRSMARTTask> shared();

    std::string className() const override { return "KRSMARTTask"; }
    std::string name() const override { return "S.M.A.R.T. Monitor"; }
    std::string statusDescription() const override { return "Running"; }
    bool canRun() const override { return false; }
    bool isRunning() const override { return true; }
    void run() override {}
    bool suspend() override { return true; }
    bool resume() override { return true; }
    void terminate() override {}
    bool start() override { return false; }
    void stop() override {}
    void commandDidCancel(const Value &) override {}
    void endAsyncCommand(const Value &) override {}
    void progressReport(const Value &) override {}

    // The announcement of one disk's status.
    void smartStatusReport(const Notification &notification);

private:
    KRSMARTTask() = default;
    NotificationCenter::Observer m_observer;
};

} // namespace kr::agent
