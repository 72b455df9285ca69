// Signal observers of the application object. Observed signals are read from
// a signal descriptor on the run loop of the thread that registered first
// (the main thread in practice), so observers never run in signal-handler
// context. The signals are blocked in that thread and in every thread it
// starts afterwards; a thread that existed before and still receives one
// passes it on to the loop's thread from a tiny handler. Observed signals
// are never set to "ignore", and children started through the spawner get
// default dispositions and an empty mask, so a SIGINT sent to a child stops
// it whatever its parent observes.

#include "framework/application.h"
#include "platform/runloop.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <pthread.h>
#include <signal.h>

namespace kr {

namespace {

struct ObserverRecord
{
    std::shared_ptr<void> target;
    std::string selname;
    std::function<void(int)> method;
};

struct SignalTable
{
    std::mutex mutex;
    std::map<int, std::vector<ObserverRecord>> observers;
    std::set<int> signals;
    RunLoop *loop = nullptr;
    std::optional<RunLoop::SourceId> source;
};

SignalTable &table()
{
    static SignalTable *t = new SignalTable; // lives until exit
    return *t;
}

pthread_t g_loopThread;
std::atomic<bool> g_haveLoopThread{false};

// Runs on a thread that does not block the signal; hands it to the loop's
// thread, where it stays pending for the signal descriptor.
void forwardSignal(int signal)
{
    if (g_haveLoopThread.load() && !pthread_equal(pthread_self(), g_loopThread))
        (void) pthread_kill(g_loopThread, signal);
}

std::vector<int> signalList()
{
    return {table().signals.begin(), table().signals.end()};
}

} // namespace

void QMApplication::addObserver(std::shared_ptr<void> target,
                                std::string selname,
                                std::function<void(int)> method,
                                int signal)
{
    if (signal < 1 || signal >= NSIG || !method)
        return;
    SignalTable &t = table();
    std::lock_guard lock(t.mutex);
    if (!t.loop) {
        t.loop = &RunLoop::current();
        g_loopThread = pthread_self();
        g_haveLoopThread.store(true);
        auto source = t.loop->addSignals(
            {}, [this](int sig) { guarded(887, [&] { signalSourceFired(sig); }); });
        if (!source) {
            t.loop = nullptr;
            g_haveLoopThread.store(false);
            logWithLevelf(1, "cannot observe signals: %s", source.error().describe().c_str());
            return;
        }
        t.source = *source;
        if (m_signalsDisabled.load() > 0)
            t.loop->setEnabled(*t.source, false);
    }
    if (!t.signals.count(signal)) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        pthread_sigmask(SIG_BLOCK, &one, nullptr);
        struct sigaction action
        {};
        action.sa_handler = forwardSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
        t.signals.insert(signal);
        (void) t.loop->setSignals(*t.source, signalList());
    }
    auto &records = t.observers[signal];
    for (const auto &record : records) {
        if (record.target.get() == target.get() && record.selname == selname)
            return;
    }
    records.push_back({std::move(target), std::move(selname), std::move(method)});
}

void QMApplication::removeObserver(const void *target,
                                   const std::optional<std::string> &selname,
                                   int signal)
{
    SignalTable &t = table();
    std::vector<ObserverRecord> removed; // released after the lock
    std::lock_guard lock(t.mutex);
    for (auto &[sig, records] : t.observers) {
        if (signal != -1 && sig != signal)
            continue;
        auto keep
            = std::stable_partition(records.begin(), records.end(), [&](const ObserverRecord &r) {
                  return !(r.target.get() == target && (!selname || r.selname == *selname));
              });
        std::move(keep, records.end(), std::back_inserter(removed));
        records.erase(keep, records.end());
    }
}

std::shared_ptr<QMSignalProxy> QMApplication::addObserverForSignal(int signal,
                                                                   std::optional<Queue> queue,
                                                                   std::function<void(int)> handler)
{
    auto proxy = std::make_shared<QMSignalProxy>(std::move(handler), std::move(queue));
    addObserverForSignal(signal, proxy);
    return proxy;
}

void QMApplication::addObserverForSignal(int signal, const std::shared_ptr<QMSignalProxy> &proxy)
{
    if (!proxy)
        return;
    QMSignalProxy *raw = proxy.get();
    addObserver(
        proxy, "signalHandler:", [raw](int sig) { raw->signalHandler(sig); }, signal);
}

void QMApplication::removeObserverForSignal(int signal, const std::shared_ptr<QMSignalProxy> &proxy)
{
    if (proxy)
        removeObserver(proxy.get(), std::string("signalHandler:"), signal);
}

bool QMApplication::disableSignals()
{
    if (m_signalsDisabled.fetch_add(1) + 1 != 1)
        return false;
    SignalTable &t = table();
    std::lock_guard lock(t.mutex);
    if (t.loop && t.source)
        t.loop->setEnabled(*t.source, false);
    return true;
}

bool QMApplication::enableSignals()
{
    const int64_t result = m_signalsDisabled.fetch_sub(1) - 1;
    if (result > 0)
        return false;
    // An unbalanced call brings the counter back to 0.
    int64_t current = result;
    while (current < 0 && !m_signalsDisabled.compare_exchange_weak(current, 0)) {
    }
    SignalTable &t = table();
    std::lock_guard lock(t.mutex);
    if (t.loop && t.source)
        t.loop->setEnabled(*t.source, true);
    return result == 0;
}

void QMApplication::setDeliverSignals(bool deliver)
{
    if (deliver)
        enableSignals();
    else
        disableSignals();
}

void QMApplication::signalSourceFired(int signal)
{
    signalDidFire(signal);
}

void QMApplication::signalDidFire(int signal)
{
    std::vector<ObserverRecord> records;
    {
        SignalTable &t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.observers.find(signal);
        if (it == t.observers.end())
            return;
        records = it->second;
    }
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        guardedNamed("-[QMApplication signalDidFire]", 893, [&] { it->method(signal); });
}

QMSignalProxy::QMSignalProxy(std::function<void(int)> handler, std::optional<Queue> queue)
    : m_handler(std::move(handler))
    , m_queue(queue ? std::move(*queue) : Queue::main())
{}

void QMSignalProxy::signalHandler(int signal)
{
    auto handler = m_handler;
    m_queue.async([handler, signal] {
        try {
            handler(signal);
        } catch (...) {
            QMLogCaughtException(nullptr, 918);
        }
    });
}

} // namespace kr
