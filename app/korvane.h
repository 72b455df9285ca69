#pragma once

// The main application's start until the application controller takes it
// over: the media controller (over the machine's devices, or over a fake
// source read from the property list named by KORVANE_DEVICE_FIXTURE), the
// daemon connection when a daemon answers, the main window, the media
// manager with the window as its KorvaneUI, and the media lists, which are
// read again for a tool's disk when the tool's run ends. Runs the event loop
// until the window closes or SIGTERM arrives.

#include "media/gui/mediaicons.h"
#include "platform/notificationcenter.h"

#include <QStringList>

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

    // Where items dropped on the window go (none: straight to the window);
    // the program hands them to the application controller.
    void setOpenFilesRoute(std::function<void(const QStringList &)> route);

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

class KorvaneController;
class MaintenanceCommands;

// The program Korvane short of its event loop: the settings, the
// application controller with the program's services, the start-up checks,
// the background monitor, the maintenance commands, and, once started, the
// session (window, media model, daemon connection), the menus and the
// restart into the minimal environment. runKorvane() runs one; tests make
// one in their own process to drive the real objects. One at a time; main
// thread; needs the QApplication.
class KorvaneProgram
{
public:
    KorvaneProgram();
    // Ends it as the program ends (finish()).
    ~KorvaneProgram();
    KorvaneProgram(const KorvaneProgram &) = delete;
    KorvaneProgram &operator=(const KorvaneProgram &) = delete;

    // The start-up; false when the program ends at once, with status().
    bool start();
    int status() const;
    // Whether the program may end now (the controller's answer to a quit).
    bool mayQuit();
    // The event loop until the program quits; its exit status.
    int run();
    // The controller's end and the tear-down; once.
    void finish();

    KorvaneController &controller() const;
    // None before start() and after finish().
    KorvaneSession *session() const;
    MainWindowController *window() const;
    std::shared_ptr<media::ExtFSMediaController> mediaController() const;
    MaintenanceCommands &commands() const;

private:
    struct Parts;
    std::unique_ptr<Parts> d;
};

int runKorvane(int argc, char **argv);

} // namespace kr::app
