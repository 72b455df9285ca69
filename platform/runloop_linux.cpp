// The run loop on epoll: descriptors are watched directly, timers are
// timerfds, signals signalfds, and an eventfd wakes the loop for performed
// blocks and stop(). Each epoll entry carries the source id, never a
// pointer, so an event for a source removed meanwhile finds nothing.

#include "platform/callbackguard.h"
#include "platform/runloop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <system_error>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace kr {

namespace {

constexpr RunLoop::SourceId WakeId = 0;
// Shared by the loops of the process, so an id names one source across them. Starting at 1 keeps 0
// free for the wake descriptor.
std::atomic<RunLoop::SourceId> g_nextId{1};

// Turns FdEvent bits into an epoll mask. EPOLLHUP and EPOLLERR are not requested because the
// kernel reports them regardless, even for an interest of 0.
unsigned toEpoll(unsigned interest)
{
    unsigned ev = 0;
    if (interest & FdEvent::Readable)
        ev |= EPOLLIN | EPOLLRDHUP;
    if (interest & FdEvent::Writable)
        ev |= EPOLLOUT;
    return ev;
}

unsigned fromEpoll(unsigned ev)
{
    unsigned bits = 0;
    if (ev & (EPOLLIN | EPOLLPRI))
        bits |= FdEvent::Readable;
    if (ev & EPOLLOUT)
        bits |= FdEvent::Writable;
    if (ev & (EPOLLHUP | EPOLLRDHUP))
        bits |= FdEvent::HangUp;
    if (ev & EPOLLERR)
        bits |= FdEvent::Error;
    return bits;
}

// Negative durations become zero, since timerfd_settime rejects negative fields. 1500 ms gives
// tv_sec 1 and tv_nsec 500000000.
timespec toTimespec(RunLoop::Clock::duration d)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns < 0)
        ns = 0;
    return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

} // namespace

// One watched descriptor with its callback. The map holds a reference and dispatch() takes another
// for the length of a call, so a callback may remove its own source without destroying the
// function it is running in. Of the three callbacks, the one that fits `kind` is set.
struct RunLoop::Source
{
    enum class Kind { Fd, Timer, Signal };
    Kind kind = Kind::Fd;
    int fd = -1;    // what epoll watches
    UniqueFd owned; // timerfd or signalfd; closed with the last reference
    // The wanted mask, kept while the source is disabled so that setEnabled() can register it
    // again.
    unsigned epollEvents = 0;
    bool enabled = true;
    bool oneShot = false;
    std::function<void(unsigned)> onFd;
    std::function<void()> onTimer;
    std::function<void(int)> onSignal;
};

// On Linux the first thread's id equals the process id; other threads have ids of their own.
bool RunLoop::isMainThread()
{
    return ::gettid() == ::getpid();
}

RunLoop::RunLoop()
{
    m_epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!m_epoll)
        throw std::system_error(errno, std::system_category(), "epoll_create1");
    // Non-blocking, so that reading an already drained counter returns at once instead of stalling
    // the loop.
    m_wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_wake)
        throw std::system_error(errno, std::system_category(), "eventfd");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WakeId;
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_wake.get(), &ev) < 0)
        throw std::system_error(errno, std::system_category(), "epoll_ctl");
}

RunLoop::~RunLoop() = default;

// Hands out a reference of its own, so the source outlives the lock. A disabled source counts as
// absent: an event that epoll had delivered before setEnabled(false) is dropped too.
std::shared_ptr<RunLoop::Source> RunLoop::findSource(SourceId id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_sources.find(id);
    if (it == m_sources.end() || !it->second->enabled)
        return nullptr;
    return it->second;
}

Result<RunLoop::SourceId> RunLoop::addSource(std::shared_ptr<Source> source, unsigned epollEvents)
{
    SourceId id = g_nextId.fetch_add(1);
    source->epollEvents = epollEvents;
    // The lock spans registration and insertion. A thread in epoll_wait can get an event as soon
    // as the entry exists; its findSource() then waits until the map holds the id.
    std::lock_guard lock(m_mutex);
    epoll_event ev{};
    ev.events = epollEvents;
    ev.data.u64 = id;
    // On failure nothing has been inserted, and dropping the source closes a timerfd or signalfd
    // it owns. A descriptor given to addFd() stays open.
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, source->fd, &ev) < 0)
        return Error::fromErrno("cannot watch descriptor", "fd " + std::to_string(source->fd));
    m_sources.emplace(id, std::move(source));
    return id;
}

Result<RunLoop::SourceId>
RunLoop::addFd(int fd, unsigned interest, std::function<void(unsigned)> callback)
{
    auto source = std::make_shared<Source>();
    source->kind = Source::Kind::Fd;
    source->fd = fd;
    source->onFd = std::move(callback);
    return addSource(std::move(source), toEpoll(interest));
}

Status RunLoop::setFdInterest(SourceId id, unsigned interest)
{
    std::lock_guard lock(m_mutex);
    auto it = m_sources.find(id);
    if (it == m_sources.end() || it->second->kind != Source::Kind::Fd)
        return Error::posix(ENOENT, "no such descriptor source");
    Source &s = *it->second;
    s.epollEvents = toEpoll(interest);
    // A disabled source has no epoll entry to modify; the mask stored above takes effect when it
    // is enabled.
    if (!s.enabled)
        return {};
    epoll_event ev{};
    ev.events = s.epollEvents;
    ev.data.u64 = id;
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_MOD, s.fd, &ev) < 0)
        return Error::fromErrno("cannot change descriptor source", "fd " + std::to_string(s.fd));
    return {};
}

Result<RunLoop::SourceId>
RunLoop::addTimer(Clock::duration firstIn, Clock::duration interval, std::function<void()> callback)
{
    auto source = std::make_shared<Source>();
    source->kind = Source::Kind::Timer;
    source->owned.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!source->owned)
        return Error::fromErrno("cannot create timer");
    source->fd = source->owned.get();
    // A zero or negative interval means a single firing, after which dispatch() removes the source
    // itself.
    source->oneShot = interval <= Clock::duration::zero();
    source->onTimer = std::move(callback);
    itimerspec spec{};
    spec.it_value = toTimespec(firstIn);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
        spec.it_value.tv_nsec = 1; // zero would disarm the timer
    if (!source->oneShot)
        spec.it_interval = toTimespec(interval);
    if (::timerfd_settime(source->fd, 0, &spec, nullptr) < 0)
        return Error::fromErrno("cannot arm timer");
    return addSource(std::move(source), EPOLLIN);
}

namespace {

Result<sigset_t> signalMask(const std::vector<int> &signals)
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : signals) {
        if (sigaddset(&mask, sig) < 0)
            return Error::posix(EINVAL, "invalid signal number", std::to_string(sig));
    }
    return mask;
}

} // namespace

Result<RunLoop::SourceId> RunLoop::addSignals(const std::vector<int> &signals,
                                              std::function<void(int)> callback)
{
    auto mask = signalMask(signals);
    if (!mask)
        return mask.error();
    auto source = std::make_shared<Source>();
    source->kind = Source::Kind::Signal;
    // A signalfd receives only signals that are blocked, and no mask is changed here, so the
    // caller must have them blocked in the threads that could otherwise take them.
    source->owned.reset(::signalfd(-1, &*mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!source->owned)
        return Error::fromErrno("cannot create signal source");
    source->fd = source->owned.get();
    source->onSignal = std::move(callback);
    return addSource(std::move(source), EPOLLIN);
}

Status RunLoop::setSignals(SourceId id, const std::vector<int> &signals)
{
    // Built before the lookup, so an invalid number leaves the old set in force.
    auto mask = signalMask(signals);
    if (!mask)
        return mask.error();
    std::lock_guard lock(m_mutex);
    auto it = m_sources.find(id);
    if (it == m_sources.end() || it->second->kind != Source::Kind::Signal)
        return Error::posix(ENOENT, "no such signal source");
    // Passing the existing descriptor swaps its mask in place, so the epoll entry and the id stay
    // valid. The new set replaces the old one rather than adding to it.
    if (::signalfd(it->second->fd, &*mask, 0) < 0)
        return Error::fromErrno("cannot change signal source");
    return {};
}

// Adds or deletes the epoll entry while the descriptor stays open. A timer keeps counting
// meanwhile: one of 10 ms that is disabled for 35 ms has expirations waiting and calls back once
// when enabled again.
void RunLoop::setEnabled(SourceId id, bool enabled)
{
    std::lock_guard lock(m_mutex);
    auto it = m_sources.find(id);
    if (it == m_sources.end() || it->second->enabled == enabled)
        return;
    Source &s = *it->second;
    // Deleting the epoll entry, rather than asking for no events, keeps a
    // hung-up descriptor from waking the loop while its source is off.
    if (enabled) {
        epoll_event ev{};
        ev.events = s.epollEvents;
        ev.data.u64 = id;
        // The flag stays false when registration fails, so it keeps matching what epoll holds.
        if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, s.fd, &ev) < 0)
            return;
    } else {
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, s.fd, nullptr);
    }
    s.enabled = enabled;
}

void RunLoop::remove(SourceId id)
{
    std::shared_ptr<Source> source;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_sources.find(id);
        if (it == m_sources.end())
            return;
        // Moved out so that a last reference is dropped after the lock is released; destroying the
        // captures may run code that calls back into the loop.
        source = std::move(it->second);
        m_sources.erase(it);
        // Deleted explicitly because a running callback may still hold the source and so keep its
        // descriptor open. A disabled source has no entry left to delete.
        if (source->enabled)
            ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, source->fd, nullptr);
    }
    // `source` (and the callback's captures) may be released here or, when a
    // callback of it is running, when that call ends.
}

// Queues a block for the loop. Only a push onto an empty queue writes to the eventfd: when blocks
// are already queued, their wake is still pending or runPerformed() is about to take them
// together.
void RunLoop::perform(std::function<void()> block)
{
    bool wasEmpty;
    {
        std::lock_guard lock(m_mutex);
        wasEmpty = m_performed.empty();
        m_performed.push_back(std::move(block));
    }
    if (wasEmpty)
        wakeUp();
}

void RunLoop::wakeUp()
{
    uint64_t one = 1;
    // Fails only when the counter is saturated, which wakes the loop anyway.
    [[maybe_unused]] auto n = ::write(m_wake.get(), &one, sizeof one);
}

// An epoll descriptor itself polls readable when something it watches is ready, so this loop can
// be nested in another. The loop keeps ownership.
int RunLoop::pollDescriptor() const
{
    return m_epoll.get();
}

// Takes the whole queue under the lock and runs it unlocked, so a block may itself call perform().
int RunLoop::runPerformed()
{
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_performed);
    }
    // Blocks performed while this batch runs wait for the next pass.
    int ran = 0;
    for (auto &block : batch) {
        guardedCall("RunLoop perform", block);
        // Frees the captures right after the call instead of holding them until the batch ends.
        block = nullptr;
        ++ran;
    }
    return ran;
}

// Runs the callback behind one epoll event and returns how many calls were made. An id removed or
// disabled earlier in the same batch gives 0.
int RunLoop::dispatch(SourceId id, unsigned epollEvents)
{
    auto source = findSource(id);
    if (!source)
        return 0;
    switch (source->kind) {
    case Source::Kind::Fd:
        guardedCall("RunLoop descriptor source", [&] { source->onFd(fromEpoll(epollEvents)); });
        return 1;
    case Source::Kind::Timer: {
        // Reading resets the count; otherwise the level-triggered entry would keep firing. Missed
        // expirations collapse: a count of 3 still calls onTimer once.
        uint64_t expirations = 0;
        if (::read(source->fd, &expirations, sizeof expirations) != sizeof expirations)
            return 0; // already handled by a nested pass
        // Removed before the call, so the callback finds its id already gone; the local reference
        // keeps onTimer alive.
        if (source->oneShot)
            remove(id);
        guardedCall("RunLoop timer", source->onTimer);
        return 1;
    }
    case Source::Kind::Signal: {
        int ran = 0;
        signalfd_siginfo info;
        while (::read(source->fd, &info, sizeof info) == sizeof info) {
            guardedCall("RunLoop signal source", [&] { source->onSignal(int(info.ssi_signo)); });
            ++ran;
            // The callback may have removed or disabled its source; signals not yet read then stay
            // pending.
            if (!findSource(id))
                break;
        }
        return ran;
    }
    }
    return 0;
}

// Waits up to `timeout` and handles one batch of at most 32 events; others stay ready for the next
// call. A zero or negative timeout polls once without blocking. Returns the number of callbacks
// and blocks run.
int RunLoop::runOnce(Clock::duration timeout)
{
    constexpr auto Far = std::chrono::hours(24 * 365 * 100);
    // Capped because adding a huge timeout such as duration::max() to the current time would
    // overflow.
    const auto deadline = Clock::now() + std::min<Clock::duration>(timeout, Far);
    int handled = 0;
    for (;;) {
        int ms = 0;
        auto left = deadline - Clock::now();
        if (timeout > Clock::duration::zero() && left > Clock::duration::zero()) {
            // Rounded up, so that a wait never ends just before its time and
            // spins.
            auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            // INT_MAX milliseconds is about 24.8 days; a longer wait wakes then, finds the
            // deadline still ahead and goes round again.
            ms = leftMs > INT_MAX ? INT_MAX : int(leftMs);
        }
        epoll_event events[32];
        int n = ::epoll_wait(m_epoll.get(), events, 32, ms);
        // After an interruption n is -1, so the event loop below is skipped and the next round
        // waits for the time left.
        if (n < 0 && errno != EINTR)
            return handled;
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == WakeId) {
                uint64_t count;
                // Reset before the queue is taken. The other way round, a block queued between the
                // two steps would lose its wake and sit unrun.
                [[maybe_unused]] auto r = ::read(m_wake.get(), &count, sizeof count);
                woken = true;
                handled += runPerformed();
            } else {
                handled += dispatch(events[i].data.u64, events[i].events);
            }
        }
        // An event that ran nothing, such as one for a removed source, does not end the wait. A
        // wake does, even with no block to run, so wakeUp() hands control back to the caller.
        if (handled > 0 || woken || ms == 0 || Clock::now() >= deadline)
            return handled;
    }
}

} // namespace kr
