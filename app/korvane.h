#pragma once

// The main application's start until the application controller takes it
// over: the media controller (over the machine's devices, or over a fake
// source read from the property list named by KORVANE_DEVICE_FIXTURE), the
// daemon connection when a daemon answers, the main window, the media
// manager with the window as its KorvaneUI, and the media lists, which are
// read again for a tool's disk when the tool's run ends. Runs the event loop
// until the window closes or SIGTERM arrives.

#include "platform/notificationcenter.h"

#include "media/gui/mediaicons.h"

#include <functional>
#include <memory>

namespace kr::media {
class ExtFSMediaController;
class MediaManager;
} // namespace kr::media

namespace kr::app {

class MainWindowController;

// The window and the media manager over a media controller, wired as the
// program runs them (the window shown, the media lists loaded). Main thread;
// needs the QApplication.
class KorvaneSession
{
public:
    // Over the machine's devices, or the fixture of KORVANE_DEVICE_FIXTURE;
    // none when neither can be read.
    static std::shared_ptr<media::ExtFSMediaController> makeMediaController();

    explicit KorvaneSession(std::shared_ptr<media::ExtFSMediaController> controller);
    // The phases one at a time, as the application controller runs them:
    // the window (hidden), then showing it, then the media lists.
    struct Phased
    {};
    KorvaneSession(std::shared_ptr<media::ExtFSMediaController> controller, Phased);
    void makeWindow();
    void showWindow();
    void startMedia();
    ~KorvaneSession();
    KorvaneSession(const KorvaneSession &) = delete;
    KorvaneSession &operator=(const KorvaneSession &) = delete;

    // Called with each session's window once it is made, and with none
    // before it goes: the program installs what lies over the window (the
    // disk tools' confirmation sheet) from here.
    using WindowHook = std::function<void(MainWindowController *window)>;
    static void setWindowHook(WindowHook hook);

    MainWindowController &window() const { return *m_window; }
    media::MediaManager &manager() const { return *m_manager; }
    bool hasManager() const { return m_manager != nullptr; }

private:
    struct Receiver;
    std::shared_ptr<media::ExtFSMediaController> m_controller;
    std::unique_ptr<MainWindowController> m_window;
    std::unique_ptr<Receiver> m_receiver;
    std::shared_ptr<media::MediaManager> m_manager;
    media::MediaIcons::MountObservers m_mountIcons;
    NotificationCenter::Observer m_operationObserver;
};

int runKorvane(int argc, char **argv);

} // namespace kr::app
