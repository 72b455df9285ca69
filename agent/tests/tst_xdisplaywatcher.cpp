// The displays' sleep and full-screen windows as an X server of the test's
// own reports them: the test plays the window manager's part (the active
// window and its state on the root and the window) and forces the screen
// saver on and off.

#include "agent/xdisplaywatcher.h"
#include "platform/runloop.h"
#include "platform/spawn.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

// Last: the X headers' macros (None, Status...) would break the others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace kr::agent {
namespace {

using namespace std::chrono_literals;

// An X server of the test's own on a free display number, and a client
// connection to it.
class OwnXServer
{
public:
    // Tries display numbers in steps of 11 until a client connects; process 1234 starts at 150 +
    // 34 = 184, then takes 195, 206 and so on below 400. When none works client() stays null,
    // which the test takes as its reason to skip.
    OwnXServer()
    {
        for (int n = 150 + int(::getpid() % 100); n < 400 && !m_client; n += 11) {
            const std::string display = ":" + std::to_string(n);
            SpawnOptions options;
            options.argv
                = {"Xvfb", display, "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24"};
            options.stderrMode = ChildIo::Null;
            options.stdoutMode = ChildIo::Null;
            auto child = spawnProcess(options);
            // A failed spawn ends the search at once, with client() still null.
            if (!child)
                return;
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            // Its socket, or its end (the number was taken): bounded.
            for (int i = 0; i < 200 && !m_client; ++i) {
                // The server creates its socket some time after it is spawned, so connecting is
                // tried only once the file exists. 200 rounds of 50 ms give one server about ten
                // seconds.
                if (::access(socket.c_str(), F_OK) == 0)
                    m_client = XOpenDisplay(display.c_str());
                int status = 0;
                // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended,
                // so a server that gave up does not use the whole wait.
                if (!m_client && ::waitpid(child->pid, &status, WNOHANG) == child->pid)
                    break;
                if (!m_client)
                    std::this_thread::sleep_for(50ms);
            }
            if (m_client) {
                m_pid = child->pid;
                m_display = display;
            } else {
                ::kill(child->pid, SIGTERM);
                ::waitpid(child->pid, nullptr, 0);
            }
        }
    }
    ~OwnXServer()
    {
        // The connection goes before the server: Xlib's default handler for a lost connection ends
        // the whole process. The waitpid after the signal leaves no zombie behind.
        if (m_client)
            XCloseDisplay(m_client);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Display *client() const { return m_client; }
    const std::string &display() const { return m_display; }

    Window newWindow()
    {
        // The window is never mapped; its properties are enough for these tests.
        return XCreateSimpleWindow(m_client, DefaultRootWindow(m_client), 0, 0, 50, 50, 0, 0, 0);
    }
    Atom atom(const char *name) { return XInternAtom(m_client, name, False); }
    // The window manager's part.
    void setActive(Window window)
    {
        // Xlib takes format 32 data as an array of longs, which Window and Atom both are, so the
        // address can be passed directly.
        XChangeProperty(m_client,
                        DefaultRootWindow(m_client),
                        atom("_NET_ACTIVE_WINDOW"),
                        XA_WINDOW,
                        32,
                        PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&window),
                        1);
        // Xlib buffers requests and the test reads no events on this connection, so without the
        // flush the change could stay in the buffer.
        XFlush(m_client);
    }
    void setFullScreen(Window window, bool fullScreen)
    {
        // FULLSCREEN comes second on purpose of the count below: 2 sends both states, 1 sends
        // ABOVE alone. The property is therefore never empty, and a reader has to search the list
        // instead of looking at its first entry.
        const Atom state[] = {atom("_NET_WM_STATE_ABOVE"), atom("_NET_WM_STATE_FULLSCREEN")};
        XChangeProperty(m_client,
                        window,
                        atom("_NET_WM_STATE"),
                        XA_ATOM,
                        32,
                        PropModeReplace,
                        reinterpret_cast<const unsigned char *>(state),
                        fullScreen ? 2 : 1);
        XFlush(m_client);
    }

private:
    pid_t m_pid = -1;
    std::string m_display;
    Display *m_client = nullptr;
};

bool pumpUntil(const std::function<bool()> &done)
{
    // The deadline is generous because it is reached only on failure; the loop runs in slices of
    // 20 ms and stops as soon as the condition holds.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < end)
        RunLoop::main().runOnce(20ms);
    return done();
}

TEST(XDisplayWatcher, FullScreenActiveWindowIsAPresentationAndTheScreenSaverIsSleep)
{
    if (::access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "needs Xvfb (scripts/packages.d/gui.txt)";
    OwnXServer x;
    if (!x.client())
        GTEST_SKIP() << "could not start an X server";
    // A window in full screen before the watcher: reported at its start.
    const Window first = x.newWindow();
    x.setFullScreen(first, true);
    x.setActive(first);

    // Declared before the watcher, whose callbacks refer to them, so they are destroyed after it.
    std::vector<bool> presentation;
    std::vector<bool> asleep;
    auto watcher = XDisplayWatcher::create(
        {.displaysAsleep = [&](bool value) { asleep.push_back(value); },
         .presentation = [&](bool value) { presentation.push_back(value); }},
        x.display());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(pumpUntil([&] { return presentation.size() == 1; }));
    EXPECT_TRUE(presentation[0]);

    struct Step
    {
        const char *what;
        std::function<void()> act;
        bool fullScreen;
    };
    // Created without any state, which makes it the window that is not in full screen when it
    // becomes active.
    const Window second = x.newWindow();
    const Step steps[] = {
        {"the active window leaves full screen", [&] { x.setFullScreen(first, false); }, false},
        {"and enters it again", [&] { x.setFullScreen(first, true); }, true},
        {"another window, not in full screen, becomes active", [&] { x.setActive(second); }, false},
        {"that window enters full screen", [&] { x.setFullScreen(second, true); }, true},
        {"no window is active", [&] { x.setActive(None); }, false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        // Each step alternates the expected value, so each must add one report to those before it.
        const size_t before = presentation.size();
        step.act();
        ASSERT_TRUE(pumpUntil([&] { return presentation.size() == before + 1; }));
        EXPECT_EQ(presentation.back(), step.fullScreen);
    }
    // A window that is not the active one changes nothing.
    x.setFullScreen(first, false);
    // Off and on again while no window is active; a report caused by this would show in the count
    // taken after the screen-saver steps have run the loop.
    x.setFullScreen(first, true);

    // The screen saver forced on, then off.
    int eventBase = 0;
    int errorBase = 0;
    if (!XScreenSaverQueryExtension(x.client(), &eventBase, &errorBase))
        GTEST_SKIP() << "the X server has no screen-saver extension";
    // Ten minutes of idle time keep the server from starting the saver by itself during the test.
    XSetScreenSaver(x.client(), 600, 600, DontPreferBlanking, AllowExposures);
    XForceScreenSaver(x.client(), ScreenSaverActive);
    XFlush(x.client());
    ASSERT_TRUE(pumpUntil([&] { return asleep.size() == 1; }));
    EXPECT_TRUE(asleep[0]);
    XForceScreenSaver(x.client(), ScreenSaverReset);
    XFlush(x.client());
    ASSERT_TRUE(pumpUntil([&] { return asleep.size() == 2; }));
    EXPECT_FALSE(asleep[1]);
    // One report from the start plus one for each of the five steps makes six.
    EXPECT_EQ(presentation.size(), std::size(steps) + 1);

    // Ended: nothing more arrives.
    watcher.reset();
    // With a live watcher, making this window active could bring a report. XSync waits until the
    // server has handled both requests, so an event would be on its way before the loop runs once
    // more.
    x.setFullScreen(second, false);
    x.setActive(second);
    XSync(x.client(), False);
    RunLoop::main().runOnce(100ms);
    EXPECT_EQ(presentation.size(), std::size(steps) + 1);
}

TEST(XDisplayWatcher, NoneWithoutAnXServer)
{
    // The callbacks are empty, since with no server to connect to create() has to return nothing.
    EXPECT_FALSE(XDisplayWatcher::create({}, ":399.7"));
}

} // namespace
} // namespace kr::agent
