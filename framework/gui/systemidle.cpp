/*
 * Tells observers when the user has been idle for a given number of seconds and when the user is
 * back. An idle source measures the time, a clock runs the timers, and QMSystemIdle joins the two:
 * a threshold's timer fires, the measured idle time confirms it or a recheck is set, and the
 * notification is posted. From the first threshold reached, a one-second poll watches for the idle
 * time to fall, which ends the idle period and arms the thresholds in use again. The threshold
 * state has one mutex and the sources another, and notifications are posted with neither held.
 */
#include "framework/gui/systemidle.h"

#include "framework/application.h"
#include "platform/fileio.h"
#include "platform/runloop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <vector>

#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

// Last: Xlib's macros would clash with our names.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#undef Status
#undef Bool
#undef None

namespace kr {

namespace {

// The login manager resolves "auto" to the caller's session, so no session id has to be looked up.
constexpr const char *kSessionPath = "/org/freedesktop/login1/session/auto";

// Owns the display connection and the info block, which each query fills again.
class XScreenSaverIdleSource : public IdleTimeSource
{
public:
    XScreenSaverIdleSource(Display *display, XScreenSaverInfo *info)
        : m_display(display)
        , m_info(info)
    {}
    ~XScreenSaverIdleSource() override
    {
        XFree(m_info);
        XCloseDisplay(m_display);
    }
    std::optional<double> idleSeconds() override
    {
        if (!XScreenSaverQueryInfo(m_display, DefaultRootWindow(m_display), m_info))
            return std::nullopt;
        // The X server reports milliseconds: 2500 becomes 2.5 seconds.
        return double(m_info->idle) / 1000.0;
    }
    std::string name() const override { return "X screen saver"; }

private:
    Display *m_display;
    XScreenSaverInfo *m_info;
};

double monotonicSeconds(clockid_t clock)
{
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class LogindIdleSource : public IdleTimeSource
{
public:
    explicit LogindIdleSource(sd_bus *bus)
        : m_bus(bus)
    {}
    ~LogindIdleSource() override { sd_bus_flush_close_unref(m_bus); }

    std::optional<double> idleSeconds() override
    {
        // sd-bus writes a D-Bus boolean as an int, so a C++ bool would be too small here.
        int hint = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_get_property_trivial(m_bus,
                                            "org.freedesktop.login1",
                                            kSessionPath,
                                            "org.freedesktop.login1.Session",
                                            "IdleHint",
                                            &error,
                                            'b',
                                            &hint);
        // Freeing also resets the error, which lets the second query use it again.
        sd_bus_error_free(&error);
        if (r < 0)
            return std::nullopt;
        // Without the hint the session is in use, so the time stamp is not asked for.
        if (!hint)
            return 0.0;
        uint64_t since = 0;
        r = sd_bus_get_property_trivial(m_bus,
                                        "org.freedesktop.login1",
                                        kSessionPath,
                                        "org.freedesktop.login1.Session",
                                        "IdleSinceHintMonotonic",
                                        &error,
                                        't',
                                        &since);
        sd_bus_error_free(&error);
        if (r < 0)
            return std::nullopt;
        // The stamp is in microseconds of the monotonic clock, so the same clock must be read
        // here: now at 100 s and a stamp of 90000000 give 10 s. A stamp ahead of the clock counts
        // as 0.
        const double idle = monotonicSeconds(CLOCK_MONOTONIC) - double(since) / 1e6;
        return idle > 0 ? idle : 0.0;
    }
    std::string name() const override { return "login manager"; }

private:
    sd_bus *m_bus;
};

// The process's start in seconds of the boot-time clock, from the start
// time the kernel keeps in clock ticks since boot.
std::optional<double> processStartBootTime()
{
    auto stat = readFileText("/proc/self/stat");
    if (!stat)
        return std::nullopt;
    // The command name may hold spaces and parentheses; fields follow the
    // last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // Skips the parenthesis and the space after it, so that the first word read is field 3.
    std::istringstream fields(stat->substr(close + 2));
    std::string field;
    // Field 3 (state) is the first after the name; the start time is 22.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field))
            return std::nullopt;
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0)
        return std::nullopt;
    // The loop leaves field 22 in the string. At 100 ticks a second, 250000 ticks mean a start
    // 2500 s after boot.
    return double(std::stoull(field)) / double(ticks);
}

// Reports the age of the process as idle time, on the boot-time clock, which also counts time
// spent suspended. It serves as the last choice of source and as the upper limit that idleTime()
// applies.
class ProcessStartIdleSource : public IdleTimeSource
{
public:
    ProcessStartIdleSource()
    {
        const double now = monotonicSeconds(CLOCK_BOOTTIME);
        // When the start time cannot be read, counting begins at construction. The check below
        // keeps the age from starting out negative.
        m_start = processStartBootTime().value_or(now);
        if (m_start > now)
            m_start = now;
    }
    std::optional<double> idleSeconds() override
    {
        return monotonicSeconds(CLOCK_BOOTTIME) - m_start;
    }
    std::string name() const override { return "process start"; }

private:
    double m_start;
};

class MainRunLoopIdleClock : public IdleClock
{
public:
    TimerId addTimer(double firstIn, double interval, std::function<void()> callback) override
    {
        using D = RunLoop::Clock::duration;
        auto toDuration = [](double s) {
            return std::chrono::duration_cast<D>(std::chrono::duration<double>(s));
        };
        auto id = RunLoop::main().addTimer(
            toDuration(firstIn), toDuration(interval), std::move(callback));
        // 0 stands for a timer that could not be added; cancel() ignores it.
        return id ? *id : 0;
    }
    void cancel(TimerId id) override
    {
        if (id)
            RunLoop::main().remove(id);
    }
};

} // namespace

std::unique_ptr<IdleTimeSource> makeXScreenSaverIdleSource(const std::string &display)
{
    // A null name makes Xlib use the DISPLAY environment variable.
    Display *dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!dpy)
        return nullptr;
    int eventBase = 0;
    int errorBase = 0;
    XScreenSaverInfo *info = nullptr;
    if (!XScreenSaverQueryExtension(dpy, &eventBase, &errorBase)
        || !(info = XScreenSaverAllocInfo())) {
        XCloseDisplay(dpy);
        return nullptr;
    }
    // From here the source owns the connection and the info block, so the null return below
    // releases both.
    auto source = std::make_unique<XScreenSaverIdleSource>(dpy, info);
    // A trial query: an extension that is present but does not answer must not be chosen.
    if (!source->idleSeconds())
        return nullptr;
    return source;
}

std::unique_ptr<IdleTimeSource> makeLogindIdleSource()
{
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return nullptr;
    // The login manager answers at once; a bus that does not should not
    // hold up a timer on the main thread for long.
    sd_bus_set_method_call_timeout(bus, 2 * 1000 * 1000);
    // The source now owns the bus and closes it if the trial query fails, as it does when the
    // caller has no session.
    auto source = std::make_unique<LogindIdleSource>(bus);
    if (!source->idleSeconds())
        return nullptr;
    return source;
}

std::unique_ptr<IdleTimeSource> makeProcessStartIdleSource()
{
    return std::make_unique<ProcessStartIdleSource>();
}

// Tries the sources in order of preference; each maker answers null unless its source has already
// given a reading. The process-start source needs no service, so the result is not null.
std::unique_ptr<IdleTimeSource> chooseIdleTimeSource()
{
    if (auto source = makeXScreenSaverIdleSource())
        return source;
    if (auto source = makeLogindIdleSource())
        return source;
    const char *text = "No idle-time source (no X screen saver, no login manager session); "
                       "the user counts as idle since the program started";
    if (QMApplication *app = QMApp())
        app->logWithLevel(2, text);
    else
        std::fprintf(stderr, "%s\n", text);
    return makeProcessStartIdleSource();
}

std::shared_ptr<IdleClock> makeMainRunLoopIdleClock()
{
    return std::make_shared<MainRunLoopIdleClock>();
}

// --- Fake clock ---------------------------------------------------------------

IdleClock::TimerId
FakeIdleClock::addTimer(double firstIn, double interval, std::function<void()> callback)
{
    std::lock_guard lock(m_mutex);
    const TimerId id = m_next++;
    m_timers.emplace(id, Timer{m_now + firstIn, interval, std::move(callback)});
    return id;
}

void FakeIdleClock::cancel(TimerId id)
{
    std::lock_guard lock(m_mutex);
    m_timers.erase(id);
}

double FakeIdleClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

size_t FakeIdleClock::timerCount() const
{
    std::lock_guard lock(m_mutex);
    return m_timers.size();
}

// Moves the fake time forward and runs the timers that fall due on the way, with now() showing
// each one's due time. A timer of 11 s made at 0 runs at 11 and 22 during advance(25), and the
// clock then stands at 25.
void FakeIdleClock::advance(double seconds)
{
    std::unique_lock lock(m_mutex);
    const double end = m_now + seconds;
    for (;;) {
        // The earliest timer due by the end; ties in the order they were
        // made.
        auto next = m_timers.end();
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
            // The small margin lets a timer count as due when sums of fractions leave it a hair
            // after the end.
            if (it->second.due <= end + 1e-9
                && (next == m_timers.end() || it->second.due < next->second.due))
                next = it;
        }
        if (next == m_timers.end())
            break;
        // A timer already overdue runs at the present time instead of setting the clock back.
        m_now = std::max(m_now, next->second.due);
        // Copied, because a one-shot timer's entry is erased before the call and a callback may
        // cancel its own timer.
        std::function<void()> callback = next->second.callback;
        if (next->second.interval > 0)
            next->second.due += next->second.interval;
        else
            m_timers.erase(next);
        // The callback may add or cancel timers, which takes this same mutex. The next round
        // searches from the start, since the map may have changed.
        lock.unlock();
        callback();
        lock.lock();
    }
    m_now = end;
}

// --- QMSystemIdle -------------------------------------------------------------

QMSystemIdle::QMSystemIdle(std::unique_ptr<IdleTimeSource> source,
                           std::shared_ptr<IdleClock> clock,
                           NotificationCenter &center,
                           std::unique_ptr<IdleTimeSource> presence)
    : m_source(std::move(source))
    , m_presence(std::move(presence))
    , m_clock(std::move(clock))
    , m_center(center)
{}

// The timers' callbacks hold a bare pointer to this object, so none may stay on the clock after it
// is gone.
QMSystemIdle::~QMSystemIdle()
{
    std::lock_guard lock(m_mutex);
    for (const auto &[t, id] : m_timers)
        m_clock->cancel(id);
    for (const auto &[t, id] : m_rechecks)
        m_clock->cancel(id);
    if (m_poll)
        m_clock->cancel(*m_poll);
}

QMSystemIdle &QMSystemIdle::shared()
{
    // Never deleted, so the timers' callbacks can use it until the process ends.
    static QMSystemIdle *idle = new QMSystemIdle(chooseIdleTimeSource(),
                                                 makeMainRunLoopIdleClock(),
                                                 NotificationCenter::defaultCenter(),
                                                 makeProcessStartIdleSource());
    return *idle;
}

std::string QMSystemIdle::sourceName() const
{
    std::lock_guard lock(m_sourceMutex);
    return m_source ? m_source->name() : "none";
}

double QMSystemIdle::idleTime()
{
    std::lock_guard lock(m_sourceMutex);
    if (!m_source)
        return 0;
    // A source that fails to answer counts as activity, so a failure does not announce idleness.
    const double idle = m_source->idleSeconds().value_or(0.0);
    // The user was there when the session began, whatever the source saw.
    if (m_presence)
        if (const std::optional<double> present = m_presence->idleSeconds())
            return std::min(idle, *present);
    return idle;
}

bool QMSystemIdle::hasBeenIdleFor(double seconds)
{
    // The margin absorbs rounding: 299.9999995 passes for 300.
    return idleTime() >= seconds - 0.000001;
}

Status QMSystemIdle::addThreshold(double seconds)
{
    // Written as a negation so that NaN is refused too.
    if (!(seconds >= 0.999999999))
        return Error::posix(EINVAL, "idle threshold below one second", std::to_string(seconds));
    // Thresholds are kept in whole seconds, so 300.2 and 300.9 share one count and one timer.
    const auto t = uint64_t(seconds);
    std::lock_guard lock(m_mutex);
    // Only the first user arms a timer, and a timer left over from an earlier user is taken over.
    // Someone who joins a threshold already announced in this idle period waits until activity
    // arms it again.
    if (m_counts[t]++ == 0 && !m_timers.count(t))
        armLocked(t);
    return {};
}

void QMSystemIdle::removeThreshold(double seconds)
{
    if (!(seconds >= 0.999999999))
        return;
    const auto t = uint64_t(seconds);
    std::lock_guard lock(m_mutex);
    // The timer keeps running with a count of 0; systemDidIdle() then posts nothing for it, and
    // the next activity drops it.
    auto it = m_counts.find(t);
    if (it != m_counts.end() && it->second > 0)
        --it->second;
}

Result<NotificationCenter::Observer>
QMSystemIdle::addObserverWhenSystemHasBeenIdleFor(std::function<void(const Notification &)> handler,
                                                  double seconds)
{
    // Registered first, so a refused threshold leaves no observer behind.
    if (auto added = addThreshold(seconds); !added)
        return added.error();
    return m_center.addObserver(kSystemDidIdleNotification, std::move(handler));
}

void QMSystemIdle::removeObserver(NotificationCenter::Observer &observer, double seconds)
{
    removeThreshold(seconds);
    observer.reset();
}

std::vector<uint64_t> QMSystemIdle::waitingThresholds() const
{
    std::lock_guard lock(m_mutex);
    std::vector<uint64_t> list;
    for (const auto &[t, id] : m_timers)
        list.push_back(t);
    return list;
}

bool QMSystemIdle::idleFlag() const
{
    std::lock_guard lock(m_mutex);
    return m_idle;
}

void QMSystemIdle::armLocked(uint64_t threshold)
{
    // The caller holds m_mutex. The extra second gives the measured idle time room to reach the
    // threshold: 300 is checked after 301 s.
    const double interval = double(threshold) + 1.0;
    m_timers[threshold]
        = m_clock->addTimer(interval, interval, [this, threshold] { systemDidIdle(threshold); });
}

// Runs when a threshold's timer or its recheck fires. The idle time is measured before m_mutex is
// taken, so a slow source does not block callers that change thresholds.
void QMSystemIdle::systemDidIdle(uint64_t threshold)
{
    const double idle = idleTime();
    if (double(threshold) > idle) {
        // The user was active during the wait: look again when the
        // threshold can have been reached at the earliest.
        std::lock_guard lock(m_mutex);
        if (!m_timers.count(threshold))
            return;
        // One recheck per threshold: the repeating timer can get here again while an earlier
        // recheck is still waiting.
        if (auto old = m_rechecks.find(threshold); old != m_rechecks.end())
            m_clock->cancel(old->second);
        // With a threshold of 300 and 120 s idle, it looks again in 181 s.
        m_rechecks[threshold]
            = m_clock->addTimer(double(threshold) - idle + 1.0, 0, [this, threshold] {
                  {
                      // The one-shot timer has fired, so its id is forgotten. The inner block
                      // releases the mutex, which systemDidIdle() takes itself.
                      std::lock_guard inner(m_mutex);
                      m_rechecks.erase(threshold);
                  }
                  systemDidIdle(threshold);
              });
        return;
    }
    bool wasIdle;
    uint64_t count = 0;
    {
        std::lock_guard lock(m_mutex);
        auto timer = m_timers.find(threshold);
        if (timer == m_timers.end())
            return; // ended meanwhile (the user came back)
        // The timer would repeat, so it is removed to announce the threshold once;
        // systemDidActivate() arms it again.
        m_clock->cancel(timer->second);
        m_timers.erase(timer);
        if (auto recheck = m_rechecks.find(threshold); recheck != m_rechecks.end()) {
            m_clock->cancel(recheck->second);
            m_rechecks.erase(recheck);
        }
        wasIdle = m_idle;
        m_idle = true;
        if (auto it = m_counts.find(threshold); it != m_counts.end())
            count = it->second;
        // The first threshold reached starts the poll, and longer ones reached later share it.
        if (!wasIdle) {
            m_lastPollIdle = idle;
            m_poll = m_clock->addTimer(1.0, 1.0, [this] { poll(); });
        }
    }
    // Posted after the lock is released, so that an observer may add or remove thresholds from its
    // handler.
    if (count > 0)
        m_center.post(kSystemDidIdleNotification, threshold);
}

void QMSystemIdle::poll()
{
    const double idle = idleTime();
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle)
            return;
        // Idle time grows while the user is away, so a fall means activity: 305 followed by 0.4
        // ends the idle period, while an equal reading does not.
        if (idle >= m_lastPollIdle) {
            m_lastPollIdle = idle;
            return;
        }
    }
    systemDidActivate();
}

void QMSystemIdle::systemDidActivate()
{
    std::vector<uint64_t> inUse;
    {
        std::lock_guard lock(m_mutex);
        m_idle = false;
        if (m_poll) {
            m_clock->cancel(*m_poll);
            m_poll.reset();
        }
        // Timers still waiting are dropped as well, so that each threshold in use starts a full
        // new wait from this activity.
        for (const auto &[t, id] : m_timers)
            m_clock->cancel(id);
        for (const auto &[t, id] : m_rechecks)
            m_clock->cancel(id);
        m_timers.clear();
        m_rechecks.clear();
        for (const auto &[t, count] : m_counts) {
            if (count > 0)
                inUse.push_back(t);
        }
    }
    m_center.post(kSystemDidActivateNotification);
    std::lock_guard lock(m_mutex);
    for (uint64_t t : inUse) {
        // An observer of the notification may have armed this threshold already; a second timer
        // would overwrite the first one's id and leave it running.
        if (!m_timers.count(t))
            armLocked(t);
    }
}

} // namespace kr
