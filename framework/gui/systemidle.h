#pragma once

// How long the user has left keyboard and mouse alone, and notices when the
// user has been idle for registered thresholds ("QMSystemDidIdle", object
// the threshold in whole seconds as uint64_t) and again when the user comes
// back ("QMSystemDidActivate", no object).
//
// Each threshold t (whole seconds, counted: each registration adds one) has
// one repeating timer of t + 1 seconds while it waits. When it fires and
// the user has been idle for less than t, the check runs again after
// t - idle + 1 seconds; otherwise the timer ends, the idle flag is set and,
// while the threshold still has a count, its notice is posted. While the
// idle flag is set the idle time is read about once a second; a reading
// below the previous one is the user's first input: "QMSystemDidActivate"
// is posted and every threshold in use is armed again.
//
// The idle time comes from a source chosen at first use: the X screen-saver
// extension when an X display offering it is reachable, else the login
// manager's idle hint of the caller's session on the system bus, else none,
// and then the user counts as idle since the process started (logged once),
// so checks gated on idleness still run. Whatever the source says, the idle
// time is never more than the time since the process started: the program
// starts at the user's login or by the user's own hand, so the user was at
// the computer then, though a display server that ran before the session
// (a login manager's, one kept for remote sessions) saw no input since.
//
// Threads: any thread may register, remove and ask; the timers, the checks
// and the notices run on the main run loop (on the GUI thread in the window
// system programs), or wherever the clock given to the constructor runs
// them.

#include "platform/error.h"
#include "platform/notificationcenter.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kr {

inline constexpr const char *kSystemDidIdleNotification = "QMSystemDidIdle";
inline constexpr const char *kSystemDidActivateNotification = "QMSystemDidActivate";

// Where the idle time comes from.
class IdleTimeSource
{
public:
    virtual ~IdleTimeSource() = default;
    // Seconds since the user's last input; none when it cannot be read now.
    virtual std::optional<double> idleSeconds() = 0;
    virtual std::string name() const = 0;
};

// The X screen-saver extension of the display in $DISPLAY (or `display`);
// null when no display offering it can be reached.
std::unique_ptr<IdleTimeSource> makeXScreenSaverIdleSource(const std::string &display = {});
// The login manager's IdleHint and IdleSinceHintMonotonic of the caller's
// session ("/org/freedesktop/login1/session/auto") on the system bus; null
// when the session object does not answer.
std::unique_ptr<IdleTimeSource> makeLogindIdleSource();
// Idle since the process started; never falls.
std::unique_ptr<IdleTimeSource> makeProcessStartIdleSource();
// The first of the three above that works.
std::unique_ptr<IdleTimeSource> chooseIdleTimeSource();

// Timers for the idle checks. Seconds as doubles; an interval of 0 fires
// once. cancel() of an unknown or finished timer does nothing.
class IdleClock
{
public:
    using TimerId = uint64_t;
    virtual ~IdleClock() = default;
    virtual TimerId addTimer(double firstIn, double interval, std::function<void()> callback) = 0;
    virtual void cancel(TimerId id) = 0;
};

// Timers of the main run loop.
std::shared_ptr<IdleClock> makeMainRunLoopIdleClock();

// A clock that moves only when told, and a source that reads it: the user's
// last input is set by the test.
class FakeIdleClock : public IdleClock
{
public:
    TimerId addTimer(double firstIn, double interval, std::function<void()> callback) override;
    void cancel(TimerId id) override;
    double now() const;
    // Moves the clock forward, running the timers that come due in time
    // order (on the calling thread).
    void advance(double seconds);
    size_t timerCount() const;

private:
    struct Timer
    {
        double due;
        double interval;
        std::function<void()> callback;
    };
    mutable std::recursive_mutex m_mutex;
    double m_now = 0;
    TimerId m_next = 1;
    std::map<TimerId, Timer> m_timers;
};

class FakeIdleTimeSource : public IdleTimeSource
{
public:
    explicit FakeIdleTimeSource(std::shared_ptr<FakeIdleClock> clock)
        : m_clock(std::move(clock))
    {}
    std::optional<double> idleSeconds() override { return m_clock->now() - m_lastInput; }
    std::string name() const override { return "fake"; }
    // The user touches a key now.
    void userInput() { m_lastInput = m_clock->now(); }

private:
    std::shared_ptr<FakeIdleClock> m_clock;
    double m_lastInput = 0;
};

class QMSystemIdle
{
public:
    // `presence`, when given, tells how long ago the user was last known to
    // be at the computer other than by input (the session's start): the idle
    // time is never more than it.
    QMSystemIdle(std::unique_ptr<IdleTimeSource> source,
                 std::shared_ptr<IdleClock> clock,
                 NotificationCenter &center,
                 std::unique_ptr<IdleTimeSource> presence = nullptr);
    ~QMSystemIdle();
    QMSystemIdle(const QMSystemIdle &) = delete;
    QMSystemIdle &operator=(const QMSystemIdle &) = delete;

    // The process's instance: the chosen source, bounded by the process's
    // start, the main run loop's timers and the default center. Never freed.
    static QMSystemIdle &shared();

    // The current idle time in seconds (0 when the source cannot tell).
    double idleTime();
    // The idle time is at least `seconds` (less one microsecond).
    bool hasBeenIdleFor(double seconds);
    static bool hasSystemBeenIdleFor(double seconds) { return shared().hasBeenIdleFor(seconds); }

    // Adds one count to the threshold of `seconds` truncated to whole
    // seconds; below 0.999999999 seconds an invalid-argument error.
    Status addThreshold(double seconds);
    // Takes one count off the threshold.
    void removeThreshold(double seconds);

    // The notification-centre forms: the threshold, and an observer of
    // "QMSystemDidIdle" (every threshold's notice; the object tells which).
    Result<NotificationCenter::Observer>
    addObserverWhenSystemHasBeenIdleFor(std::function<void(const Notification &)> handler,
                                        double seconds);
    void removeObserver(NotificationCenter::Observer &observer, double seconds);

    std::string sourceName() const;
    // For tests: the thresholds with a waiting timer, and the idle flag.
    std::vector<uint64_t> waitingThresholds() const;
    bool idleFlag() const;

private:
    void armLocked(uint64_t threshold);
    void systemDidIdle(uint64_t threshold);
    void poll();
    void systemDidActivate();

    std::unique_ptr<IdleTimeSource> m_source;
    std::unique_ptr<IdleTimeSource> m_presence;
    std::shared_ptr<IdleClock> m_clock;
    NotificationCenter &m_center;

    mutable std::mutex m_sourceMutex; // the source is read one caller at a time
    mutable std::mutex m_mutex;
    std::map<uint64_t, uint64_t> m_counts;
    std::map<uint64_t, IdleClock::TimerId> m_timers;
    std::map<uint64_t, IdleClock::TimerId> m_rechecks;
    bool m_idle = false;
    std::optional<IdleClock::TimerId> m_poll;
    double m_lastPollIdle = 0;
};

} // namespace kr
