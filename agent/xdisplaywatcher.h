#pragma once

// The X server's view of the displays for the agent's scheduler: the
// screen saver coming on and going off (the screen-saver extension's
// notices) stand for the displays going to sleep and waking, and the active
// window in full screen (the window manager's _NET_ACTIVE_WINDOW and its
// _NET_WM_STATE_FULLSCREEN) for a presentation. A thread of its own holds a
// connection to the display and reports each change, on the main thread.
// Without an X display there is neither.
//
// Threads: create and destroy on the main thread; the handlers run there.

#include <functional>
#include <memory>
#include <string>

namespace kr::agent {

class XDisplayWatcher
{
public:
    struct Handlers
    {
        // True when the screen saver came on, false when it went off.
        std::function<void(bool asleep)> displaysAsleep;
        // True when the active window is in full screen, false when it is
        // not any more.
        std::function<void(bool fullScreen)> presentation;
    };

    // The watcher of the display in $DISPLAY (or `display`); none when no
    // display can be reached.
    static std::unique_ptr<XDisplayWatcher> create(Handlers handlers,
                                                   const std::string &display = {});
    // Stops the thread; reports already queued for the main thread are
    // dropped.
    ~XDisplayWatcher();
    XDisplayWatcher(const XDisplayWatcher &) = delete;
    XDisplayWatcher &operator=(const XDisplayWatcher &) = delete;

    struct State;

private:
    explicit XDisplayWatcher(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace kr::agent
