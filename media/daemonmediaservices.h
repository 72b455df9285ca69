#pragma once

// The probe and the S.M.A.R.T. query through korvaned, for front ends that
// do not run as root. The daemon answers each request with a request number
// at once and sends the outcome as a callback ("mediaProbeDidEnd:",
// "mediaSMARTStatusDidEnd:"); DaemonMediaRequests pairs the two and lets
// the asking thread wait for its outcome. Callbacks arrive on the main
// queue, so a wait on the main thread keeps it running (setMainThreadPump).
//
// Threads: any; outcomes may arrive before the asking thread waits for
// them.

#include "media/mediacontent.h"
#include "media/mediaservices.h"
#include "platform/value.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kr::media {

class DaemonMediaRequests : public std::enable_shared_from_this<DaemonMediaRequests>
{
public:
    // Sends one operation to the daemon and answers its reply.
    using Caller = std::function<Result<Value>(const std::string &op, Value::Array args)>;

    // How long a request waits for its outcome; the probe tool and the
    // drive's commands have far less.
    static constexpr std::chrono::seconds kOutcomeTimeout{120};

    explicit DaemonMediaRequests(Caller caller);

    // Sends `op` for the device and waits for its outcome dictionary.
    Result<Value> request(const std::string &op,
                          const std::string &bsdName,
                          std::chrono::milliseconds timeout = kOutcomeTimeout);
    // Takes a callback of the daemon; false when it is none of ours.
    bool deliver(const std::string &callback, const Value &outcome);

    // Over the process's helper proxy; its media callbacks come here.
    static std::shared_ptr<DaemonMediaRequests> overHelperProxy();

    // The process is ending (or, with false, goes on): requests fail at
    // once, and the waits under way end within a moment, instead of
    // waiting for outcomes the main queue no longer takes in.
    static void setEnding(bool ending);

    // How the main thread lets events in while it waits for an outcome (at
    // most the given time): by default one pass of the main run loop. A
    // front end whose main queue runs on another event loop (Qt) sets its
    // own; installMediaEventPump() of media/gui does.
    using MainThreadPump = std::function<void(std::chrono::milliseconds)>;
    static void setMainThreadPump(MainThreadPump pump);

private:
    Caller m_caller;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::map<int64_t, Value> m_outcomes; // guarded by m_mutex
    std::deque<int64_t> m_order;         // arrival order, to bound the table
};

class DaemonProbeRunner final : public ProbeRunner
{
public:
    explicit DaemonProbeRunner(std::shared_ptr<DaemonMediaRequests> requests)
        : m_requests(std::move(requests))
    {}
    Result<ProbeRun> run(const std::string &bsdName) override;

private:
    std::shared_ptr<DaemonMediaRequests> m_requests;
};

class DaemonSMARTService final : public SMARTService
{
public:
    explicit DaemonSMARTService(std::shared_ptr<DaemonMediaRequests> requests)
        : m_requests(std::move(requests))
    {}
    int32_t queryStatus(const std::string &bsdName) override;

private:
    std::shared_ptr<DaemonMediaRequests> m_requests;
};

// The content words and names of the whole disk `disk` as the daemon reads
// them ("contentNamesForMedia:"); an error when the daemon refuses (a device
// the caller may not read) or cannot read the table.
Result<DiskContent> readDiskContentThroughDaemon(DaemonMediaRequests &requests,
                                                 const std::string &disk);

} // namespace kr::media
