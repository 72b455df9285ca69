#include "media/daemonmediaservices.h"

#include "media/daemonclient/helperproxy.h"
#include "media/daemonclient/protocol.h"
#include "media/medialog.h"
#include "platform/runloop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kr::media {

namespace {

// Outcomes nobody waits for any more (a request that timed out) are dropped
// beyond this many.
constexpr size_t kKeptOutcomes = 64;

// How often a waiting thread looks whether the process is ending.
constexpr std::chrono::milliseconds kEndingCheck{100};

std::atomic<bool> g_ending{false};

// The daemon serves each user only so many media requests at once and
// refuses the rest, and a media model asks about every medium of the
// machine together (dozens where disks come and go). The process keeps its
// own requests under that limit, leaving room for the user's other
// programs: a request beyond it waits here for one to end.
constexpr int kMostRequestsAtOnce = 4;

class RequestSlots
{
public:
    // Takes a slot, pumping the main thread's run loop while it waits there.
    // The main thread never waits for a slot: a request it makes from within
    // a pumped wait must not wait on the ones below it on its own stack.
    Result<void>
    take(bool onMain, std::chrono::steady_clock::time_point deadline, const std::string &bsdName)
    {
        std::unique_lock lock(m_mutex);
        while (!onMain && m_taken >= kMostRequestsAtOnce) {
            if (g_ending.load())
                return Error::posix(ECANCELED, "the program is ending", bsdName);
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return Error::posix(ETIMEDOUT, "no room for a request to the daemon", bsdName);
            m_freed.wait_until(lock, std::min(deadline, now + kEndingCheck));
        }
        ++m_taken;
        return {};
    }

    void give()
    {
        {
            std::lock_guard lock(m_mutex);
            --m_taken;
        }
        m_freed.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_freed;
    int m_taken = 0;
};

RequestSlots &requestSlots()
{
    // Never destroyed: the media model's threads may still ask while the
    // process's statics end.
    static auto *slots = new RequestSlots;
    return *slots;
}

std::mutex g_pumpMutex;
DaemonMediaRequests::MainThreadPump &mainThreadPump()
{
    static DaemonMediaRequests::MainThreadPump pump
        = [](std::chrono::milliseconds most) { RunLoop::main().runOnce(most); };
    return pump;
}

} // namespace

void DaemonMediaRequests::setMainThreadPump(MainThreadPump pump)
{
    std::lock_guard guard(g_pumpMutex);
    mainThreadPump() = std::move(pump);
}

DaemonMediaRequests::DaemonMediaRequests(Caller caller)
    : m_caller(std::move(caller))
{}

void DaemonMediaRequests::setEnding(bool ending)
{
    g_ending.store(ending);
}

Result<Value> DaemonMediaRequests::request(const std::string &op,
                                           const std::string &bsdName,
                                           std::chrono::milliseconds timeout)
{
    if (g_ending.load())
        return Error::posix(ECANCELED, "the program is ending", bsdName);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool onMain = RunLoop::isMainThread();
    if (auto slot = requestSlots().take(onMain, deadline, bsdName); !slot)
        return slot.error();
    struct SlotGiver
    {
        ~SlotGiver() { requestSlots().give(); }
    } giver;
    auto answer = m_caller(op, {Value::dictionary({{"dev", bsdName}})});
    if (!answer)
        return answer.error();
    const int64_t number = answer->toInt64(-1);
    if (number <= 0)
        return Error::posix(ENODEV, "the daemon refused the request", bsdName);
    std::unique_lock lock(m_mutex);
    for (;;) {
        auto it = m_outcomes.find(number);
        if (it != m_outcomes.end()) {
            Value outcome = std::move(it->second);
            m_outcomes.erase(it);
            std::erase(m_order, number);
            return outcome;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return Error::posix(ETIMEDOUT, "no answer from the daemon", bsdName);
        if (g_ending.load())
            return Error::posix(ECANCELED, "the program is ending", bsdName);
        if (onMain) {
            lock.unlock();
            MainThreadPump pump;
            {
                std::lock_guard guard(g_pumpMutex);
                pump = mainThreadPump();
            }
            pump(std::chrono::milliseconds(20));
            lock.lock();
        } else {
            m_arrived.wait_until(lock, std::min(deadline, now + kEndingCheck));
        }
    }
}

bool DaemonMediaRequests::deliver(const std::string &callback, const Value &outcome)
{
    if (callback != UiCallback::MediaProbeDidEnd && callback != UiCallback::MediaSMARTStatusDidEnd
        && callback != UiCallback::MediaContentDidEnd)
        return false;
    const int64_t number = outcome["request"].toInt64(-1);
    if (number <= 0)
        return true;
    {
        std::lock_guard lock(m_mutex);
        m_outcomes[number] = outcome;
        m_order.push_back(number);
        while (m_order.size() > kKeptOutcomes) {
            m_outcomes.erase(m_order.front());
            m_order.pop_front();
        }
    }
    m_arrived.notify_all();
    return true;
}

std::shared_ptr<DaemonMediaRequests> DaemonMediaRequests::overHelperProxy()
{
    // Never destroyed: the media model's threads ask for it until the
    // process is gone, also while the exit destroys the statics made after
    // the model.
    struct Shared
    {
        std::mutex mutex;
        std::weak_ptr<KRHelperProxy> proxy;
        std::shared_ptr<DaemonMediaRequests> requests;
    };
    static auto *shared = new Shared;
    auto proxy = KRHelperProxy::sharedHelperProxy();
    if (!proxy)
        return nullptr;
    std::lock_guard guard(shared->mutex);
    if (shared->requests && shared->proxy.lock() == proxy)
        return shared->requests;
    std::weak_ptr<KRHelperProxy> weakProxy = proxy;
    auto requests = std::make_shared<DaemonMediaRequests>(
        [weakProxy](const std::string &op, Value::Array args) -> Result<Value> {
            auto p = weakProxy.lock();
            if (!p)
                return Error::posix(ENOTCONN, "no daemon connection");
            return p->call(op, std::move(args));
        });
    std::weak_ptr<DaemonMediaRequests> weak = requests;
    proxy->setMediaRequestHandler([weak](const std::string &op, const Value &arg) {
        if (auto r = weak.lock())
            r->deliver(op, arg);
    });
    shared->proxy = proxy;
    shared->requests = requests;
    return requests;
}

Result<ProbeRun> DaemonProbeRunner::run(const std::string &bsdName)
{
    auto outcome = m_requests->request("probeMedia:", bsdName);
    if (!outcome)
        return outcome.error();
    ProbeRun run;
    run.exitStatus = int((*outcome)["status"].toInt64(-1));
    const Value &output = (*outcome)["output"];
    if (output.isData())
        run.output.assign(output.asData().begin(), output.asData().end());
    return run;
}

int32_t DaemonSMARTService::queryStatus(const std::string &bsdName)
{
    auto outcome = m_requests->request("SMARTStatusForMedia:", bsdName);
    if (!outcome) {
        mediaLog("ExtFS: Could not create SMART plug-in interface for (%s)! (0x%x).\n",
                 bsdName.c_str(),
                 unsigned(outcome.error().code));
        return SMARTCode::Failed;
    }
    return int32_t((*outcome)["status"].toInt64(SMARTCode::Failed));
}

Result<DiskContent> readDiskContentThroughDaemon(DaemonMediaRequests &requests,
                                                 const std::string &disk)
{
    auto outcome = requests.request("contentNamesForMedia:", disk, std::chrono::seconds(30));
    if (!outcome)
        return outcome.error();
    const int64_t status = (*outcome)["status"].toInt64(EIO);
    if (status != 0)
        return Error::posix(int(status), "the daemon could not read the partition table", disk);
    return diskContentFromValue(*outcome);
}

} // namespace kr::media
