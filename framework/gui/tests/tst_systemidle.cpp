// Idle detection: thresholds and notices against a fake clock and source,
// and the three real sources: the X screen saver of an X server the test
// starts, the login manager's session object served on a private bus, and
// the process start.

#include "framework/gui/systemidle.h"
#include "platform/spawn.h"
#include "tests/support/skip.h"

#include <any>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

using namespace kr;

namespace {

// Source and detector share one fake clock, so a single advance moves the idle time and the timers
// together. The centre is declared before the detector that uses it and is therefore destroyed
// after it.
struct IdleFixture
{
    std::shared_ptr<FakeIdleClock> clock = std::make_shared<FakeIdleClock>();
    // Not owned: the detector holds the source, so this pointer is good for as long as the
    // detector lives.
    FakeIdleTimeSource *source = nullptr;
    NotificationCenter center;
    std::unique_ptr<QMSystemIdle> idle;
    std::vector<std::string> notices; // "idle 60", "activate"
    NotificationCenter::Observer activate;

    IdleFixture()
    {
        auto fake = std::make_unique<FakeIdleTimeSource>(clock);
        // Taken before the move, which leaves the unique pointer empty.
        source = fake.get();
        idle = std::make_unique<QMSystemIdle>(std::move(fake), clock, center);
        activate = center.addObserver(kSystemDidActivateNotification, [this](const Notification &) {
            notices.push_back("activate");
        });
    }
    // A refused registration is recorded as a failure but yields an empty observer, so the test
    // can go on.
    NotificationCenter::Observer observe(double seconds)
    {
        auto observer = idle->addObserverWhenSystemHasBeenIdleFor(
            [this](const Notification &n) {
                // The notice carries its threshold in whole seconds. any_cast needs exactly
                // uint64_t and throws on any other type, even another integer.
                notices.push_back("idle " + std::to_string(std::any_cast<uint64_t>(n.object)));
            },
            seconds);
        EXPECT_TRUE(observer);
        return observer ? std::move(*observer) : NotificationCenter::Observer();
    }
};

TEST(SystemIdle, ThresholdsAreWholeSecondsOfAtLeastOne)
{
    IdleFixture f;
    // Cut down to whole seconds, 0.5 would be 0, so it is refused and leaves nothing waiting.
    auto refused = f.idle->addThreshold(0.5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EINVAL);
    EXPECT_TRUE(f.idle->waitingThresholds().empty());
    EXPECT_TRUE(f.idle->addThreshold(1.0));
    // 1.9 is cut down to 1 and so falls together with the 1.0 before it: one threshold and one
    // timer.
    EXPECT_TRUE(f.idle->addThreshold(1.9));
    EXPECT_EQ(f.idle->waitingThresholds(), std::vector<uint64_t>{1});
    EXPECT_EQ(f.clock->timerCount(), 1u);
    // Two registrations of 300 share one timer.
    EXPECT_TRUE(f.idle->addThreshold(300));
    EXPECT_TRUE(f.idle->addThreshold(300));
    EXPECT_EQ(f.idle->waitingThresholds(), (std::vector<uint64_t>{1, 300}));
    EXPECT_EQ(f.clock->timerCount(), 2u);
}

TEST(SystemIdle, HasBeenIdleForZeroIsAlwaysTrue)
{
    IdleFixture f;
    f.source->userInput();
    EXPECT_TRUE(f.idle->hasBeenIdleFor(0));
    // Idle for exactly 5 s counts as reached. The question is not cut down to whole seconds as a
    // threshold is, so 5.1 is not yet reached.
    f.clock->advance(5);
    EXPECT_TRUE(f.idle->hasBeenIdleFor(5));
    EXPECT_FALSE(f.idle->hasBeenIdleFor(5.1));
}

TEST(SystemIdle, NoticesInOrderThenActivationRearmsEveryThreshold)
{
    IdleFixture f;
    // One observer gets the notices of every threshold.
    auto observer = f.observe(60);
    ASSERT_TRUE(f.idle->addThreshold(300));
    // The 60 timer fires at 61 and the user has been idle since 0.
    f.clock->advance(60.5);
    EXPECT_TRUE(f.notices.empty());
    // Now at 61.5, past the timer at 61. The threshold that fired leaves the waiting list while
    // 300 stays on it.
    f.clock->advance(1);
    EXPECT_EQ(f.notices, std::vector<std::string>{"idle 60"});
    EXPECT_TRUE(f.idle->idleFlag());
    EXPECT_EQ(f.idle->waitingThresholds(), std::vector<uint64_t>{300});
    // Moves the clock from 61.5 to 301, one second past the larger threshold.
    f.clock->advance(300 - 61.5 + 1);
    EXPECT_EQ(f.notices, (std::vector<std::string>{"idle 60", "idle 300"}));
    EXPECT_TRUE(f.idle->waitingThresholds().empty());

    // The user comes back: the next once-a-second reading falls.
    f.clock->advance(10);
    // The input comes at 311 and is noticed by the reading at 312, when the idle time has dropped
    // from about 311 s to 1 s.
    f.source->userInput();
    f.clock->advance(1);
    EXPECT_EQ(f.notices.back(), "activate");
    EXPECT_FALSE(f.idle->idleFlag());
    EXPECT_EQ(f.idle->waitingThresholds(), (std::vector<uint64_t>{60, 300}));
    // And the thresholds fire again a full wait later.
    f.notices.clear();
    // Armed again at 312, the 60 timer is due at 373. The user has then been idle for 62 s, so the
    // notice goes out at once.
    f.clock->advance(61);
    EXPECT_EQ(f.notices, std::vector<std::string>{"idle 60"});
}

TEST(SystemIdle, AnActiveUserIsCheckedAgainWhenTheThresholdCanHaveBeenReached)
{
    IdleFixture f;
    auto o60 = f.observe(60);
    // Input at 40: at 61 the user has been idle 21 s, so the check runs
    // again after 60 - 21 + 1 = 40 s, at 101, when the idle time is 61.
    f.clock->advance(40);
    f.source->userInput();
    f.clock->advance(21);
    EXPECT_TRUE(f.notices.empty());
    // The clock stands at 100.5, half a second before the second check.
    f.clock->advance(39.5);
    EXPECT_TRUE(f.notices.empty());
    f.clock->advance(0.5);
    EXPECT_EQ(f.notices, std::vector<std::string>{"idle 60"});
    // The repeating timer ended with the notice, so nothing more comes
    // while the user stays away.
    f.clock->advance(200);
    EXPECT_EQ(f.notices, std::vector<std::string>{"idle 60"});
}

TEST(SystemIdle, TwoRegistrationsPostOncePerIdlePeriodWhileOneRemains)
{
    IdleFixture f;
    // Both observers write to the same list, so one posted notice shows up as two entries.
    auto a = f.observe(300);
    auto b = f.observe(300);
    f.clock->advance(301);
    // Both observers get the one notice.
    EXPECT_EQ(f.notices, (std::vector<std::string>{"idle 300", "idle 300"}));
    // Takes back one of two registrations; the other keeps the threshold counted, so it is armed
    // again when the user returns.
    f.idle->removeObserver(a, 300);
    f.source->userInput();
    f.clock->advance(1);
    f.notices.clear();
    // Return was noticed at 302, so the clock now reaches 603. One observer is left, hence one
    // entry.
    f.clock->advance(301);
    EXPECT_EQ(f.notices, std::vector<std::string>{"idle 300"});
    // Without any count the threshold is not armed again on return.
    f.idle->removeObserver(b, 300);
    f.source->userInput();
    f.clock->advance(1);
    EXPECT_TRUE(f.idle->waitingThresholds().empty());
}

// --- Real sources -----------------------------------------------------------

TEST(IdleSources, ProcessStartSourceGrowsFromTheStartOfTheProcess)
{
    auto source = makeProcessStartIdleSource();
    auto first = source->idleSeconds();
    ASSERT_TRUE(first);
    EXPECT_GE(*first, 0.0);
    EXPECT_LT(*first, 600.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    auto second = source->idleSeconds();
    ASSERT_TRUE(second);
    // The bound is below the 60 ms slept, to leave room for a coarse start time.
    EXPECT_GE(*second - *first, 0.04);
}

// An X server of our own on a free display number.
class Xvfb
{
public:
    // The first display number depends on the process id, so that test processes running side by
    // side tend to start apart. Process 1234 tries 90 + 34 = 124, then 131, 138 and so on below
    // 300, until a server answers.
    Xvfb()
    {
        for (int n = 90 + int(::getpid() % 100); n < 300 && m_pid <= 0; n += 7) {
            const std::string display = ":" + std::to_string(n);
            SpawnOptions options;
            // The server listens on its local socket and not on TCP, and it does not reset itself
            // when its last client leaves.
            options.argv
                = {"Xvfb", display, "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24"};
            options.stderrMode = ChildIo::Null;
            options.stdoutMode = ChildIo::Null;
            auto child = spawnProcess(options);
            // If the program cannot be started at all, another display number would not help.
            if (!child)
                return;
            // Wait for its socket.
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            // Up to 100 rounds with 50 ms between them, about 5 s. The socket file can exist
            // before the server answers, so the wait ends only when a source could also be made.
            for (int i = 0; i < 100; ++i) {
                if (::access(socket.c_str(), F_OK) == 0
                    && (m_source = makeXScreenSaverIdleSource(display)))
                    break;
                int status;
                if (::waitpid(child->pid, &status, WNOHANG) == child->pid)
                    break; // display taken: try the next
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // Setting the pid ends the outer loop and hands the server over to the destructor.
            if (m_source) {
                m_pid = child->pid;
                m_display = display;
            } else {
                ::kill(child->pid, SIGTERM);
                ::waitpid(child->pid, nullptr, 0);
            }
        }
    }
    ~Xvfb()
    {
        // The source is a client of this server, so it is released before the server is stopped.
        m_source.reset();
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // Null if no server could be started; the tests use this to skip.
    IdleTimeSource *source() { return m_source.get(); }
    const std::string &display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
    std::unique_ptr<IdleTimeSource> m_source;
};

TEST(IdleSources, XScreenSaverIdleTimeGrowsAndFallsOnPointerMotion)
{
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0)
        GTEST_SKIP() << "needs Xvfb and xdotool (scripts/packages.d/gui.txt)";
    Xvfb x;
    if (!x.source())
        GTEST_SKIP() << "could not start an X server with the screen-saver extension";
    EXPECT_EQ(x.source()->name(), "X screen saver");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto before = x.source()->idleSeconds();
    ASSERT_TRUE(before);
    // The wait was 0.7 s; asking for 0.5 leaves some slack. After the motion the value must be
    // below 0.4, which cannot be met by an unchanged reading.
    EXPECT_GE(*before, 0.5);
    // The child's environment is replaced, so the pointer moves on the private server and not on
    // the desktop of whoever runs the test.
    auto moved = captureOutput(SpawnOptions{
        .argv = {"xdotool", "mousemove", "40", "30"},
        .environment = std::vector<std::string>{"DISPLAY=" + x.display(), "PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(moved && moved->status.success());
    auto after = x.source()->idleSeconds();
    ASSERT_TRUE(after);
    EXPECT_LT(*after, *before);
    EXPECT_LT(*after, 0.4);
}

// A login manager holding one session object, on a private bus.
class FakeSession
{
public:
    // The object is added before the name is requested, so a client that sees the name finds the
    // session behind it. The first step that fails stops the chain and leaves ok() false.
    explicit FakeSession(const std::string &address)
    {
        sd_bus_new(&m_bus);
        sd_bus_set_address(m_bus, address.c_str());
        sd_bus_set_bus_client(m_bus, 1);
        m_ok = sd_bus_start(m_bus) >= 0
               && sd_bus_add_object_vtable(m_bus,
                                           nullptr,
                                           "/org/freedesktop/login1/session/auto",
                                           "org.freedesktop.login1.Session",
                                           kVtable,
                                           this)
                      >= 0
               && sd_bus_request_name(m_bus, "org.freedesktop.login1", 0) >= 0;
        // Messages are handled with the lock held until none is left. The wait is outside the lock
        // and lasts at most 20 ms, so setIdle can get in and a stop request is soon noticed.
        m_thread = std::thread([this] {
            while (!m_stop) {
                {
                    std::lock_guard lock(m_mutex);
                    while (sd_bus_process(m_bus, nullptr) > 0) {
                    }
                }
                sd_bus_wait(m_bus, 20 * 1000);
            }
        });
    }
    ~FakeSession()
    {
        // The thread must have ended before the bus is closed, because a bus connection may not be
        // used by two threads at once.
        m_stop = true;
        m_thread.join();
        sd_bus_flush_close_unref(m_bus);
    }
    bool ok() const { return m_ok; }
    // The time is in microseconds of the monotonic clock. Both values change under one lock, so
    // the bus thread does not answer with half of an update.
    void setIdle(bool idle, uint64_t sinceMonotonicUsec)
    {
        std::lock_guard lock(m_mutex);
        m_idle = idle;
        m_since = sinceMonotonicUsec;
    }

private:
    // Runs inside sd_bus_process on the bus thread, where the mutex is already held. Locking it
    // again here would deadlock, as it is not recursive.
    static int getHint(sd_bus *,
                       const char *,
                       const char *,
                       const char *,
                       sd_bus_message *reply,
                       void *userdata,
                       sd_bus_error *)
    {
        auto *self = static_cast<FakeSession *>(userdata);
        // The "b" type reads an int from the variable arguments, hence the conversion from bool.
        return sd_bus_message_append(reply, "b", int(self->m_idle));
    }
    static int getSince(sd_bus *,
                        const char *,
                        const char *,
                        const char *,
                        sd_bus_message *reply,
                        void *userdata,
                        sd_bus_error *)
    {
        auto *self = static_cast<FakeSession *>(userdata);
        return sd_bus_message_append(reply, "t", self->m_since);
    }
    // The offsets of 0 hand the getters the pointer given at registration unchanged, so they can
    // cast it straight back to the object.
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("IdleHint", "b", &FakeSession::getHint, 0, 0),
        SD_BUS_PROPERTY("IdleSinceHintMonotonic", "t", &FakeSession::getSince, 0, 0),
        SD_BUS_VTABLE_END,
    };

    sd_bus *m_bus = nullptr;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    // Started in the constructor's body and not in the initialisers, so the members declared after
    // it are ready when the thread runs.
    std::thread m_thread;
    bool m_idle = false;
    uint64_t m_since = 0;
};

uint64_t monotonicUsec()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so the product is computed in 64 bits. 2 s and 5,000,000 ns give
    // 2,005,000.
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

TEST(IdleSources, LoginManagerSessionIdleHint)
{
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
        GTEST_SKIP() << "needs dbus-daemon (scripts/packages.d/gui.txt)";
    // A private bus stands in for the system bus.
    SpawnOptions options;
    // Without forking, the spawned pid is the daemon itself and can be stopped later. The address
    // goes to descriptor 1, which is the pipe read below.
    options.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    options.stdoutMode = ChildIo::Pipe;
    options.stderrMode = ChildIo::Null;
    auto daemon = spawnProcess(options);
    if (!daemon)
        GTEST_SKIP() << "cannot start dbus-daemon: " << daemon.error().describe();
    std::string address;
    char c;
    // Reads up to the line's end. If the daemon exits early the read returns 0 and the address may
    // stay empty.
    while (::read(daemon->stdoutFd.get(), &c, 1) == 1 && c != '\n')
        address += c;
    // Set up before the address is checked, so the daemon is also stopped when the test is skipped
    // there.
    struct Stop
    {
        pid_t pid;
        ~Stop()
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{daemon->pid};
    if (address.empty())
        GTEST_SKIP() << "dbus-daemon gave no address";

    const char *saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string savedValue = saved ? saved : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    {
        // Nobody serves the session yet: no source.
        EXPECT_EQ(makeLogindIdleSource(), nullptr);
        FakeSession session(address);
        ASSERT_TRUE(session.ok());
        // Idle since 5,000,000 microseconds ago, which must come out as about 5 s; the tolerance
        // covers the time spent on the bus.
        session.setIdle(true, monotonicUsec() - 5000000);
        auto source = makeLogindIdleSource();
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->name(), "login manager");
        auto idle = source->idleSeconds();
        ASSERT_TRUE(idle);
        EXPECT_NEAR(*idle, 5.0, 1.0);
        // The user is back: the hint clears and the idle time falls.
        session.setIdle(false, monotonicUsec());
        // The same source is asked again and must see the new state. With the hint clear the
        // answer is exactly 0, not the small time since the change.
        idle = source->idleSeconds();
        ASSERT_TRUE(idle);
        EXPECT_EQ(*idle, 0.0);
    }
    // A variable that was unset before is removed again, not left as empty text.
    if (saved)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedValue.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(IdleSources, WithoutDisplayOrSessionTheProcessStartIsUsed)
{
    const char *display = std::getenv("DISPLAY");
    const std::string savedDisplay = display ? display : "";
    const char *bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string savedBus = bus ? bus : "";
    ::unsetenv("DISPLAY");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // There is no display and the bus address leads nowhere, so the first two kinds of source
    // cannot be made and the choice falls to the last.
    auto source = chooseIdleTimeSource();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->name(), "process start");
    // Needs no other branch: the test removed this variable, so if it was unset before it already
    // is again. The bus address was set here and has to be removed.
    if (display)
        ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    if (bus)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedBus.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
