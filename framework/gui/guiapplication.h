#pragma once

// The window-system forms of the application object: QMGUIApplication (the
// main application) and QMMenuBarApplication (the agent, which lives in the
// tray and has no main window), on Qt Widgets.
//
// One QApplication per process. The core main queue, the main run loop's
// timers and descriptor sources (the signal descriptor included) run on
// Qt's event loop: blocks for the main queue are posted to the GUI thread,
// and the main run loop's poll descriptor is watched by a socket notifier
// that runs one pass of that loop whenever it has something to do.
//
// The forms are templates over their base so that the product's
// application class can sit on the form each front end uses:
// QMGUIApplicationForm<KRApplication> in the main application,
// QMMenuBarApplicationForm<KRApplication> in the agent.
//
// Start-up of the main application: QMApplicationMain with no class finds
// "QMGUIApplication" (registerGUIApplicationClasses()), whose main() parses
// the options, makes the QApplication, runs the main-interface builder (which
// makes the controller, the next application object and so the shared one,
// and its windows), calls the controller's launch hooks and runs the loop.
// When the loop ends (the last window closed) the shared object terminates.
//
// Threads: everything here runs on the main thread, except terminate() and
// waitInEventLoopFor(), which may be called from any thread.

#include "framework/application.h"
#include "framework/userinteraction.h"

#include <QColor>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace kr {

// Builds the main interface: makes the controller (an application object,
// which thereby becomes the shared one) and its windows. The main
// application sets it before QMApplicationMain.
void setMainInterfaceBuilder(std::function<void()> builder);

// Registers QMGUIApplication and QMMenuBarApplication by name, so that
// QMApplicationMain finds "QMGUIApplication" when given no class.
void registerGUIApplicationClasses();

namespace gui {

// The parts of the forms that do not depend on their base.

enum class AlertStyle { Informational, Critical };

struct AlertButtons
{
    std::string defaultButton;
    std::string alternateButton;
    std::string otherButton;
};

// A modal box; answers the code of the button pressed (closing the box
// answers the alternate button's code when there is one, else 1).
// `activate` raises the box and makes it the active window first.
int runModalAlert(AlertStyle style,
                  const std::string &title,
                  const std::string &message,
                  const AlertButtons &buttons,
                  bool activate);
// The one-button form (see QMUserInteraction).
int oneButtonAlert(AlertStyle style,
                   const std::string &title,
                   const std::string &message,
                   const std::string &button,
                   bool activate);

// The active window, else the window marked as the main one.
QWidget *mainWindow();
// Marks `window` as the main window (the controller does, for its document
// window); null clears the mark. The mark ends with the window.
void setMainWindow(QWidget *window);

// Makes the QApplication when there is none yet (argc and argv are kept for
// the life of the process) and bridges the main queue and the main run loop
// onto its loop. Safe to call again.
void ensureApplication(int argc, char **argv);
// Bridges the main queue and main run loop onto the existing QApplication.
void installMainLoopBridge();

// Processes Qt events on the main thread until `seconds` have passed. An
// exception from a queued block or source ends the wait; it is logged at
// level 1 naming "-[NSApplication(QMExtensions) waitInEventLoopFor:]".
void waitInEventLoopFor(double seconds);
// Whether the calling thread is the GUI thread of a running QApplication.
bool onGuiThread();

// Runs the window-system application for `self`: the main form parses the
// options and runs the main-interface builder, the menu-bar form does
// neither and keeps running when its last window closes. Then the launch
// hooks of the shared object (or `self` when there is none) and the loop.
// When the loop ends, the shared object terminates (the process exits).
void runApplication(QMApplication &self, int argc, char **argv, bool menuBar);

// The warm text colours.
QColor errorTextColor();   // (220/255, 0, 0)
QColor warningTextColor(); // (1, 180/255, 20/255)

// Every "LSItemContentTypes" entry of every "CFBundleDocumentTypes" entry of
// the bundle's Info.plist, in order; none when it cannot be read.
std::vector<std::string> documentIdentifiersOfBundle(const std::string &bundlePath);
// The bundle folder holding the running program (".../Korvane.app"), or "".
std::string runningBundlePath();

// Whether a machine of that model with that many display devices switches
// between graphics processors: the model's letters must be "MacBookPro"
// (any case), the generation read from its digits at least 6 (the number n
// they read divided by 100 when above 99, else by 10), and there must be
// more than one display device.
bool autoSwitchingGPUs(const std::string &modelName, size_t displayDevices);
// The display devices of the machine (PCI display controllers); tests set
// a stand-in.
void setDisplayDeviceCounter(std::function<size_t()> counter);
size_t displayDeviceCount();

} // namespace gui

// The window-system form over `Base` (QMApplication, or the product's
// application class).
template<class Base>
class QMGUIApplicationForm : public Base, public QMUserInteraction
{
public:
    using Base::Base;

    // The text colours are made, then the window-system application runs;
    // the menu-bar form goes through the base main() (so its run() takes
    // over, without option parsing).
    int main(int argc, char **argv) override
    {
        (void) gui::errorTextColor();
        (void) gui::warningTextColor();
        if (isMenuBarApplication())
            return Base::main(argc, argv);
        gui::runApplication(*this, argc, argv, false);
        return 0;
    }

    // Qt's loop on the GUI thread; the base wait elsewhere.
    void waitInEventLoopFor(double seconds) override
    {
        if (gui::onGuiThread())
            gui::waitInEventLoopFor(seconds);
        else
            Base::waitInEventLoopFor(seconds);
    }

    virtual bool isMenuBarApplication() const { return false; }

    QWidget *mainWindow() const { return gui::mainWindow(); }
    void setMainWindow(QWidget *window) { gui::setMainWindow(window); }

    std::vector<std::string> documentIdentifiers() const
    {
        static const std::vector<std::string> ids
            = gui::documentIdentifiersOfBundle(gui::runningBundlePath());
        return ids;
    }

    bool machineHasAutoSwitchingGPUs()
    {
        static const bool answer = gui::autoSwitchingGPUs(
            this->machineModelName().value_or(std::string()), gui::displayDeviceCount());
        return answer;
    }
    bool machineAutoGPUSwitchingEnabled() { return machineHasAutoSwitchingGPUs(); }

    static QColor errorTextColor() { return gui::errorTextColor(); }
    static QColor warningTextColor() { return gui::warningTextColor(); }

    int alertWithTitle(const std::string &title,
                       const std::string &message,
                       const std::string &defaultButton,
                       const std::string &alternateButton,
                       const std::string &otherButton) override
    {
        return gui::runModalAlert(gui::AlertStyle::Informational,
                                  title,
                                  message,
                                  {defaultButton, alternateButton, otherButton},
                                  isMenuBarApplication());
    }
    int criticalAlertWithTitle(const std::string &title,
                               const std::string &message,
                               const std::string &defaultButton,
                               const std::string &alternateButton,
                               const std::string &otherButton) override
    {
        return gui::runModalAlert(gui::AlertStyle::Critical,
                                  title,
                                  message,
                                  {defaultButton, alternateButton, otherButton},
                                  isMenuBarApplication());
    }
    int alertWithTitle(const std::string &title,
                       const std::string &message,
                       const std::string &defaultButton) override
    {
        return gui::oneButtonAlert(
            gui::AlertStyle::Informational, title, message, defaultButton, false);
    }
    int criticalAlertWithTitle(const std::string &title,
                               const std::string &message,
                               const std::string &defaultButton) override
    {
        return gui::oneButtonAlert(gui::AlertStyle::Critical, title, message, defaultButton, false);
    }
};

// The menu-bar form: no option parsing, no main window, keeps running when
// its last window closes, and brings the application forward before its
// five-argument alerts.
template<class Base>
class QMMenuBarApplicationForm : public QMGUIApplicationForm<Base>
{
public:
    using QMGUIApplicationForm<Base>::QMGUIApplicationForm;

    bool isMenuBarApplication() const override { return true; }

    // Called once the window-system application exists, before the launch
    // hooks.
    virtual void awakeFromNib() {}

    void run() override
    {
        gui::ensureApplication(m_argc, m_argv);
        this->guarded(1101, [this] { awakeFromNib(); });
        gui::runApplication(*this, m_argc, m_argv, true);
    }

    int main(int argc, char **argv) override
    {
        m_argc = argc;
        m_argv = argv;
        return QMGUIApplicationForm<Base>::main(argc, argv);
    }

private:
    int m_argc = 0;
    char **m_argv = nullptr;
};

class QMGUIApplication : public QMGUIApplicationForm<QMApplication>
{
public:
    using QMGUIApplicationForm<QMApplication>::QMGUIApplicationForm;
};

class QMMenuBarApplication : public QMMenuBarApplicationForm<QMApplication>
{
public:
    using QMMenuBarApplicationForm<QMApplication>::QMMenuBarApplicationForm;
};

} // namespace kr
