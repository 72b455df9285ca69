/*
 * Watches one X display on a thread of its own and tells the main queue when the displays fall
 * asleep or wake and when the active window enters or leaves full screen. create() opens the
 * connection, prepares the shared state and starts the thread, which waits in poll() for X events
 * or for a stop. State changes go through report(), which hands them to the handlers on the main
 * queue. The connection is used by one thread at a time: by create() before the thread starts, by
 * the thread while it runs, and by the destructor after the join.
 */
#include "agent/xdisplaywatcher.h"

#include "platform/queue.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Last: the X headers' macros (None, Status...) would break the others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace kr::agent {

// Held by the watcher and its thread; queued reports hold it weakly. The last values (active,
// fullScreen, asleep) belong to the thread and need no lock, while stopped is atomic because the
// main queue reads it too.
struct XDisplayWatcher::State
{
    Handlers handlers;
    Display *display = nullptr;
    int stopFd = -1;
    std::atomic<bool> stopped{false};
    std::thread thread;
    int saverEventBase = -1; // -1: no screen-saver extension
    Atom activeAtom = None;
    Atom stateAtom = None;
    Atom fullScreenAtom = None;
    Window active = None;
    bool fullScreen = false;
    bool asleep = false;
};

namespace {

// Errors on the watchers' connections are expected (a window gone between
// its notice and the read of its state) and ignored; any other connection's
// go to the handler that was there before.
std::mutex g_errorMutex;
std::set<Display *> g_watched; // guarded by g_errorMutex
XErrorHandler g_previousHandler = nullptr;
bool g_handlerInstalled = false; // guarded by g_errorMutex

// Xlib has one error handler per process, and its default ends the program, so errors have to be
// sorted by connection here.
int onXError(Display *display, XErrorEvent *event)
{
    {
        std::lock_guard lock(g_errorMutex);
        if (g_watched.count(display))
            return 0;
    }
    // Called outside the lock, so a previous handler that takes its time does not block other
    // watchers.
    return g_previousHandler ? g_previousHandler(display, event) : 0;
}

void watchErrors(Display *display, bool watch)
{
    std::lock_guard lock(g_errorMutex);
    if (watch)
        g_watched.insert(display);
    else
        g_watched.erase(display);
    // Installed once and left in place. A second installation would save onXError as its own
    // predecessor, and an error on a foreign connection would then recurse without end.
    if (watch && !g_handlerInstalled) {
        g_previousHandler = XSetErrorHandler(onXError);
        g_handlerInstalled = true;
    }
}

// The one window a property of `window` names; None when it names none.
Window windowProperty(Display *display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    Window found = None;
    // Asks for one 32-bit unit. Xlib delivers format 32 items as unsigned long, 8 bytes each on
    // 64-bit Linux, so the data is read through that type.
    if (XGetWindowProperty(display,
                           window,
                           property,
                           0,
                           1,
                           False,
                           XA_WINDOW,
                           &type,
                           &format,
                           &count,
                           &after,
                           &data)
            == Success
        && data && type == XA_WINDOW && format == 32 && count == 1)
        found = static_cast<Window>(reinterpret_cast<unsigned long *>(data)[0]);
    if (data)
        XFree(data);
    return found;
}

// Whether the atom list `property` of `window` holds `wanted`.
bool atomListHolds(Display *display, Window window, Atom property, Atom wanted)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    bool holds = false;
    if (XGetWindowProperty(
            display, window, property, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data)
            == Success
        && data && type == XA_ATOM && format == 32) {
        const auto *atoms = reinterpret_cast<unsigned long *>(data);
        for (unsigned long i = 0; i < count && !holds; ++i)
            holds = atoms[i] == wanted;
    }
    if (data)
        XFree(data);
    return holds;
}

// A report still queued when the watcher goes away finds the state expired or stopped and is
// dropped, so no handler runs for it.
void report(const std::shared_ptr<XDisplayWatcher::State> &state,
            std::function<void(bool)> XDisplayWatcher::Handlers::*handler,
            bool value)
{
    std::weak_ptr<XDisplayWatcher::State> weak = state;
    Queue::main().async([weak, handler, value] {
        auto s = weak.lock();
        if (s && !s->stopped.load() && s->handlers.*handler)
            (s->handlers.*handler)(value);
    });
}

// Follows the active window and reports a change of its full screen.
void updatePresentation(const std::shared_ptr<XDisplayWatcher::State> &s)
{
    Display *d = s->display;
    const Window root = DefaultRootWindow(d);
    const Window active = windowProperty(d, root, s->activeAtom);
    // Events of the new window are selected before its state is read below, so a change in between
    // arrives as an event and is not lost. If the old window is already gone, the resulting error
    // is swallowed by onXError.
    if (active != s->active) {
        if (s->active != None)
            XSelectInput(d, s->active, NoEventMask);
        if (active != None)
            XSelectInput(d, active, PropertyChangeMask);
        s->active = active;
    }
    const bool fullScreen
        = active != None && atomListHolds(d, active, s->stateAtom, s->fullScreenAtom);
    // Starts from false: a window that is full screen at the start is reported, an ordinary one is
    // not.
    if (fullScreen != s->fullScreen) {
        s->fullScreen = fullScreen;
        report(s, &XDisplayWatcher::Handlers::presentation, fullScreen);
    }
}

void updateSleep(const std::shared_ptr<XDisplayWatcher::State> &s, bool asleep)
{
    if (asleep != s->asleep) {
        s->asleep = asleep;
        report(s, &XDisplayWatcher::Handlers::displaysAsleep, asleep);
    }
}

void watch(const std::shared_ptr<XDisplayWatcher::State> &s)
{
    pthread_setname_np(pthread_self(), "agent.xdisplay");
    Display *d = s->display;
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, PropertyChangeMask);
    if (s->saverEventBase >= 0) {
        // Selected before the query for the same reason: a change after the query still arrives as
        // a notice.
        XScreenSaverSelectInput(d, root, ScreenSaverNotifyMask);
        if (XScreenSaverInfo *info = XScreenSaverAllocInfo()) {
            if (XScreenSaverQueryInfo(d, root, info))
                updateSleep(s, info->state == ScreenSaverOn);
            XFree(info);
        }
    }
    updatePresentation(s);
    while (!s->stopped.load()) {
        // Drains Xlib's own queue before waiting. Events already read from the socket would not
        // wake poll(), and XPending also flushes the requests made so far.
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (s->saverEventBase >= 0 && event.type == s->saverEventBase + ScreenSaverNotify) {
                const auto &notice = reinterpret_cast<const XScreenSaverNotifyEvent &>(event);
                // Other states, such as a cycle of the saver, leave the sleep state as it is.
                if (notice.state == ScreenSaverOn)
                    updateSleep(s, true);
                else if (notice.state == ScreenSaverOff)
                    updateSleep(s, false);
            } else if (event.type == PropertyNotify) {
                const XPropertyEvent &property = event.xproperty;
                if ((property.window == root && property.atom == s->activeAtom)
                    || (property.window == s->active && property.atom == s->stateAtom))
                    updatePresentation(s);
            }
        }
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {s->stopFd, POLLIN, 0}};
        // There is no timeout, so the eventfd is what ends an idle wait. After an interrupted call
        // both revents are still zero and the loop simply goes round again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            break;
        if (fds[0].revents & (POLLERR | POLLHUP))
            break;
    }
}

} // namespace

// Returns null when no display is named or set, when it cannot be opened, or when the eventfd
// fails; in the last case the connection is closed first.
std::unique_ptr<XDisplayWatcher> XDisplayWatcher::create(Handlers handlers,
                                                         const std::string &display)
{
    if (display.empty() && !std::getenv("DISPLAY"))
        return nullptr;
    Display *d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!d)
        return nullptr;
    auto state = std::make_shared<State>();
    state->handlers = std::move(handlers);
    state->display = d;
    state->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stopFd < 0) {
        XCloseDisplay(d);
        return nullptr;
    }
    int eventBase = 0;
    int errorBase = 0;
    // Without the extension the base stays -1: sleep is not reported, but full screen still is.
    if (XScreenSaverQueryExtension(d, &eventBase, &errorBase))
        state->saverEventBase = eventBase;
    // False makes the server create a missing atom, so the watcher also works when started before
    // a window manager has used these names.
    state->activeAtom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    state->stateAtom = XInternAtom(d, "_NET_WM_STATE", False);
    state->fullScreenAtom = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    // Comes before the thread starts, so that its very first requests are covered.
    watchErrors(d, true);
    state->thread = std::thread([state] { watch(state); });
    return std::unique_ptr<XDisplayWatcher>(new XDisplayWatcher(state));
}

XDisplayWatcher::XDisplayWatcher(std::shared_ptr<State> state)
    : m_state(std::move(state))
{}

XDisplayWatcher::~XDisplayWatcher()
{
    // The order matters: the flag is set before the write that wakes poll(), and the connection
    // and descriptor are closed only after the join, when the thread can no longer use them.
    m_state->stopped.store(true);
    const uint64_t one = 1;
    (void) !::write(m_state->stopFd, &one, sizeof one);
    if (m_state->thread.joinable())
        m_state->thread.join();
    watchErrors(m_state->display, false);
    XCloseDisplay(m_state->display);
    ::close(m_state->stopFd);
}

} // namespace kr::agent
