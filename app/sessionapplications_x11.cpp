/*
 * Finds the processes behind the viewable windows of the X display and asks one of them to quit by
 * closing its windows. Both public calls open the connection on demand, share it until the object
 * is destroyed, and work from a fresh listed() scan of the window tree. Quitting first checks
 * every window's protocols, then sends the close messages, then waits on the process itself rather
 * than on its windows. Xlib's error handler is process-wide, so our connections are registered in
 * a set that the handler consults.
 */
#include "app/sessionapplications.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

// Last: the X headers' macros (None, Status...) would break the others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kr::app {

namespace {

// Errors on our connections are expected (a window gone between the list
// and the read of its properties) and ignored; any other connection's go to
// the handler that was there before.
std::mutex g_errorMutex;
std::set<Display *> g_ours;
XErrorHandler g_previous = nullptr;
bool g_installed = false;

// Drops errors whose display is in g_ours and forwards the rest. The lock's scope ends before the
// previous handler runs, so that handler is not called with the mutex held.
int onXError(Display *display, XErrorEvent *event)
{
    {
        std::lock_guard lock(g_errorMutex);
        if (g_ours.count(display))
            return 0;
    }
    return g_previous ? g_previous(display, event) : 0;
}

// The handler goes in with the first connection and stays; erasing a display just sends its errors
// to g_previous again. Installing twice would make onXError its own predecessor and recurse
// without end.
void ownErrors(Display *display, bool own)
{
    std::lock_guard lock(g_errorMutex);
    if (own) {
        g_ours.insert(display);
        if (!g_installed) {
            g_previous = XSetErrorHandler(onXError);
            g_installed = true;
        }
    } else {
        g_ours.erase(display);
    }
}

class X11SessionApplications : public SessionApplications
{
public:
    X11SessionApplications(pid_t ownPid, std::function<void(const std::string &)> log)
        : m_ownPid(ownPid)
        , m_log(std::move(log))
    {}
    ~X11SessionApplications() override { close(); }

    std::vector<SessionApplication> applications() override
    {
        std::vector<SessionApplication> out;
        if (!open())
            return out;
        for (const auto &[pid, app] : listed())
            out.push_back({pid, app.name});
        return out;
    }

    bool quitApplication(const SessionApplication &application,
                         std::chrono::milliseconds timeout,
                         int cancelFd) override
    {
        if (!open())
            return false;
        const auto all = listed();
        const auto it = all.find(application.pid);
        if (it == all.end())
            return true; // gone already
        // Every window must take the close request, else the program
        // refuses as a whole.
        for (Window window : it->second.windows)
            if (!takesDelete(window))
                return false;
        for (Window window : it->second.windows) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = m_protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = long(m_delete);
            event.xclient.data.l[1] = CurrentTime;
            // With an empty event mask the server delivers the event to the client that created
            // the window.
            XSendEvent(m_display, window, False, NoEventMask, &event);
        }
        // Pushes the messages out of Xlib's buffer. The wait that follows polls the process and
        // not the X connection, so they could otherwise sit unsent until the time-out.
        XSync(m_display, False);
        return waitForEnd(application.pid, timeout, cancelFd);
    }

private:
    struct Listed
    {
        std::string name;
        std::vector<Window> windows;
        bool ordinary = false; // has a window that is not the desktop's or a dock
    };

    bool open()
    {
        // A connection already made is reused; after a failure m_display stays null, so the next
        // call tries again.
        if (m_display)
            return true;
        m_display = XOpenDisplay(nullptr);
        if (!m_display) {
            if (m_log)
                m_log("Restart: no X display; no application is asked to quit");
            return false;
        }
        ownErrors(m_display, true);
        m_pidAtom = XInternAtom(m_display, "_NET_WM_PID", False);
        m_typeAtom = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE", False);
        m_desktopType = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
        m_dockType = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE_DOCK", False);
        m_protocols = XInternAtom(m_display, "WM_PROTOCOLS", False);
        m_delete = XInternAtom(m_display, "WM_DELETE_WINDOW", False);
        return true;
    }
    void close()
    {
        if (!m_display)
            return;
        ownErrors(m_display, false);
        XCloseDisplay(m_display);
        m_display = nullptr;
    }

    // The 32-bit values of a window's property.
    std::vector<unsigned long> cardinals(Window window, Atom property, Atom type)
    {
        std::vector<unsigned long> out;
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        // Asks for at most 64 values of the given type. A missing property, or one of another
        // type, gives callers an empty vector.
        if (XGetWindowProperty(m_display,
                               window,
                               property,
                               0,
                               64,
                               False,
                               type,
                               &actual,
                               &format,
                               &count,
                               &after,
                               &data)
                == Success
            && data && format == 32) {
            // Xlib hands format 32 data over as an array of C longs, 8 bytes each on 64-bit Linux,
            // so reading it as uint32_t would split the values.
            auto *values = reinterpret_cast<unsigned long *>(data);
            out.assign(values, values + count);
        }
        if (data)
            XFree(data);
        return out;
    }

    // Uses the class part of WM_CLASS and gives an empty string when the hint is not set. Both
    // strings belong to the caller of XGetClassHint, so the unused one is freed too.
    std::string nameOf(Window window)
    {
        XClassHint hint{};
        std::string name;
        if (XGetClassHint(m_display, window, &hint)) {
            if (hint.res_class)
                name = hint.res_class;
            if (hint.res_name)
                XFree(hint.res_name);
            if (hint.res_class)
                XFree(hint.res_class);
        }
        return name;
    }

    // The viewable top-level windows with a process, by process; ours and
    // processes with only desktop or dock windows are left out.
    std::map<pid_t, Listed> listed()
    {
        std::map<pid_t, Listed> byPid;
        Window root = DefaultRootWindow(m_display);
        Window rootReturn = 0, parent = 0;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(m_display, root, &rootReturn, &parent, &children, &count))
            return byPid;
        for (unsigned int i = 0; i < count; ++i) {
            // A window manager's frame holds the client one level down.
            std::vector<Window> candidates = {children[i]};
            Window r = 0, p = 0, *inner = nullptr;
            unsigned int n = 0;
            if (XQueryTree(m_display, children[i], &r, &p, &inner, &n)) {
                candidates.insert(candidates.end(), inner, inner + n);
                if (inner)
                    XFree(inner);
            }
            // Viewability is judged on the top-level window, so a client inside a frame counts as
            // its frame does.
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(m_display, children[i], &attributes)
                || attributes.map_state != IsViewable)
                continue;
            for (Window window : candidates) {
                const auto pids = cardinals(window, m_pidAtom, XA_CARDINAL);
                if (pids.empty())
                    continue;
                const pid_t pid = pid_t(pids.front());
                if (pid <= 0 || pid == m_ownPid)
                    continue;
                Listed &entry = byPid[pid];
                entry.windows.push_back(window);
                if (entry.name.empty())
                    entry.name = nameOf(window);
                const auto types = cardinals(window, m_typeAtom, XA_ATOM);
                // A window without a type property gives an empty list, any_of answers false, and
                // the window counts as ordinary.
                const bool desktopPart = std::any_of(types.begin(), types.end(), [&](auto t) {
                    return t == m_desktopType || t == m_dockType;
                });
                if (!desktopPart)
                    entry.ordinary = true;
                // The first candidate with a usable pid, the top-level itself before its children,
                // stands for the whole top-level, so no second window inside it gets a close
                // message.
                break;
            }
        }
        if (children)
            XFree(children);
        // Filtered after the scan, because a process's ordinary window may come after its dock.
        for (auto it = byPid.begin(); it != byPid.end();) {
            if (!it->second.ordinary)
                it = byPid.erase(it);
            else
                ++it;
        }
        return byPid;
    }

    // A window without readable WM_PROTOCOLS counts as not taking the request, which makes
    // quitApplication() refuse before it sends anything.
    bool takesDelete(Window window)
    {
        Atom *protocols = nullptr;
        int count = 0;
        bool takes = false;
        if (XGetWMProtocols(m_display, window, &protocols, &count)) {
            takes = std::find(protocols, protocols + count, m_delete) != protocols + count;
            XFree(protocols);
        }
        return takes;
    }

    // Waits for the process to end: YES when it did; NO at the time-out or
    // once `cancelFd` turns readable.
    static bool waitForEnd(pid_t pid, std::chrono::milliseconds timeout, int cancelFd)
    {
        // A pidfd turns readable when its process ends and stays tied to that process even if the
        // number is reused. If none can be opened, ESRCH means the process is gone already; other
        // errors count as not ended.
        const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0)
            return errno == ESRCH;
        pollfd p[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        bool ended = false;
        for (;;) {
            // Recomputed from the fixed deadline so that interrupted polls do not lengthen the
            // wait. Rounding up turns 0.4 ms left into 1 rather than 0, and the clamp below is
            // needed because poll() takes a negative time-out as endless.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int r = ::poll(p, cancelFd >= 0 ? 2 : 1, int(std::max<int64_t>(0, left.count())));
            if (r < 0 && errno == EINTR)
                continue;
            // If the process has ended and cancelFd is readable at the same time, the end wins.
            ended = r > 0 && (p[0].revents & POLLIN);
            break;
        }
        ::close(fd);
        return ended;
    }

    pid_t m_ownPid;
    std::function<void(const std::string &)> m_log;
    Display *m_display = nullptr;
    Atom m_pidAtom = 0, m_typeAtom = 0, m_desktopType = 0, m_dockType = 0;
    Atom m_protocols = 0, m_delete = 0;
};

} // namespace

std::unique_ptr<SessionApplications>
makeSessionApplications(pid_t ownPid, std::function<void(const std::string &)> log)
{
    return std::make_unique<X11SessionApplications>(ownPid, std::move(log));
}

} // namespace kr::app
