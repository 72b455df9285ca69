#pragma once

// Fakes of the application controller's services and main window: each
// call is recorded, in order, into one shared list.

#include "app/korvanecontroller.h"
#include "platform/defaults.h"

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kr::app::test {

using Calls = std::vector<std::string>;

// Matches the whole line, arguments included: "beep" is found by "beep", but "launchHelper" alone
// does not find "launchHelper /x limited".
inline bool contains(const Calls &calls, const std::string &call)
{
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Index of the first equal line, or -1. A missing call therefore sorts before every recorded one,
// so an order check such as position(a) < position(b) also needs a to be present.
inline int position(const Calls &calls, const std::string &call)
{
    auto it = std::find(calls.begin(), calls.end(), call);
    return it == calls.end() ? -1 : int(it - calls.begin());
}

// Holds a real QWidget, so the QApplication must exist before this is constructed. Its lines start
// with "window." to keep them apart from those of the services.
class FakeWindowSide : public KorvaneWindowSide
{
public:
    explicit FakeWindowSide(Calls &calls)
        : m_calls(calls)
    {}
    QWidget *window() const override { return const_cast<QWidget *>(&m_window); }
    // A sheet that was made but not shown, or has been hidden again, counts as no sheet.
    QWidget *sheet() const override { return m_sheet && m_sheet->isVisible() ? m_sheet : nullptr; }
    bool isToolRunning() const override { return toolRunning; }
    uint32_t currentToolAbilities() const override { return abilities; }
    bool applicationShouldTerminate() override
    {
        m_calls.push_back("window.applicationShouldTerminate");
        return mayTerminate;
    }
    void setToolEnabled(const std::string &toolID, bool enabled) override
    {
        m_calls.push_back("window.setToolEnabled " + toolID + (enabled ? " YES" : " NO"));
    }
    void openFiles(const QStringList &paths) override
    {
        m_calls.push_back("window.openFiles " + paths.join(",").toStdString());
    }
    void selectToolWithID(const std::string &toolID, const media::MediaPtr &medium) override
    {
        // A null medium is written as "-", so the line has the same number of parts either way.
        m_calls.push_back("window.selectToolWithID " + toolID + " "
                          + (medium ? medium->bsdName() : std::string("-")));
    }
    void setMessage(const QString &message, const QString &title) override
    {
        // The quotes keep an empty message visible: clearing it under the title T gives
        // "window.setMessage '' T".
        m_calls.push_back("window.setMessage '" + message.toStdString() + "' "
                          + title.toStdString());
    }
    void updateSelectedMediaOverview() override
    {
        m_calls.push_back("window.updateSelectedMediaOverview");
    }
    void setTitle(const QString &title) override
    {
        m_calls.push_back("window.setTitle " + title.toStdString());
        m_window.setWindowTitle(title);
    }
    void showWindow() override
    {
        m_calls.push_back("window.showWindow");
        m_window.show();
    }

    // A sheet over the window (shown or not).
    QDialog *makeSheet()
    {
        // The window is the parent and deletes the dialog. A second call only moves the pointer;
        // the earlier dialog stays a child until the window goes.
        m_sheet = new QDialog(&m_window);
        // Qt ignores a change of modality while a widget is visible, so this is set before the
        // test shows the sheet.
        m_sheet->setWindowModality(Qt::WindowModal);
        return m_sheet;
    }

    bool toolRunning = false;
    bool mayTerminate = true;
    uint32_t abilities = 0;

private:
    Calls &m_calls;
    QWidget m_window;
    QDialog *m_sheet = nullptr;
};

class FakeServices : public KorvaneServices
{
public:
    // The folder is given without a trailing slash: "/tmp/t" yields "/tmp/t/autostart". Nothing
    // here creates these folders.
    explicit FakeServices(Calls &calls, const std::string &folder)
        : calls(calls)
        , folder(folder)
        , window(calls)
    {}

    uid_t realUserId() const override { return uid; }
    bool commandOrControlHeld() const override { return modifierHeld; }
    std::string autostartFolder() const override { return folder + "/autostart"; }
    std::string sharedSupportPath() const override { return folder + "/shared"; }
    std::string userSupportPath() const override { return folder + "/support"; }
    std::string bundlePath() const override { return "/opt/Korvane.app"; }
    std::string description() const override { return "Korvane 3.0.1/301 (x86_64)"; }
    std::string applicationVersion() const override { return appVersion; }
    void baseApplicationWillFinishLaunching() override
    {
        calls.push_back("base.applicationWillFinishLaunching");
    }
    void baseApplicationDidFinishLaunching() override
    {
        calls.push_back("base.applicationDidFinishLaunching");
    }

    bool updaterAvailable() const override { return hasUpdater; }
    void configureUpdater() override { calls.push_back("configureUpdater"); }
    // Recorded under a name that differs from the method's, so tests must look for this text.
    void scheduleAppStats() override { calls.push_back("QMAppStatsSchedule"); }
    void performAutomaticUpdateCheck() override { calls.push_back("performAutomaticUpdateCheck"); }

    int launchHelper(const std::string &path, bool limited) override
    {
        calls.push_back("launchHelper " + path + (limited ? " limited" : ""));
        // Results are scripted, one per launch from the front, and 0 once they run out: with {5,
        // 7} three launches return 5, 7 and 0.
        if (launchResults.empty())
            return 0;
        const int result = launchResults.front();
        launchResults.pop_front();
        return result;
    }
    int installHelper() override
    {
        calls.push_back("installHelper");
        return installResult;
    }
    std::string installFailureReason() const override { return installReason; }
    void setPreferences(const Value::Dictionary &settings) override
    {
        calls.push_back("setPreferences");
        // The line holds no contents; a test reads the latest settings from this field.
        preferences = settings;
    }
    void daemonLog(unsigned level, const std::string &line) override
    {
        calls.push_back("daemonLog " + std::to_string(level) + " " + line);
    }
    void teardownMinimalSystemEnvironment() override
    {
        calls.push_back("teardownMinimalSystemEnvironment");
    }
    bool minimalSystemMarkerExists() const override { return markerExists; }

    void initializeDiskManager(uint64_t intervalMs, uint32_t flags) override
    {
        calls.push_back("initializeDiskManager " + std::to_string(intervalMs) + " "
                        + std::to_string(flags));
    }
    QWidget *displayInitializationNotice() override
    {
        calls.push_back("displayInitializationNotice");
        // The widget has no parent and is not deleted here, so that is left to the caller. The
        // QPointer turns null once it is deleted, which lets a test see that the notice is gone.
        notice = new QWidget;
        notice->setWindowTitle("Init");
        notice->show();
        return notice;
    }
    KorvaneWindowSide *initializeUI() override
    {
        calls.push_back("initializeUI");
        // Points at a member, so the caller must not delete it.
        return &window;
    }
    void initializeMedia() override { calls.push_back("initializeMedia"); }
    void processRemountQueue() override { calls.push_back("processRemountQueue"); }
    void setMachineSupportsAnimation(bool supported) override
    {
        calls.push_back(std::string("setMachineSupportsAnimation ") + (supported ? "YES" : "NO"));
    }

    void killBackgroundMonitor() override { calls.push_back("killBackgroundMonitor"); }
    void initializeBackgroundMonitor() override { calls.push_back("initializeBackgroundMonitor"); }
    void startCrashReporter(const std::vector<std::string> &apps) override
    {
        std::string line = "startCrashReporter";
        for (const auto &app : apps)
            line += " " + app;
        calls.push_back(line);
    }

    int criticalAlert(const std::string &title,
                      const std::vector<std::string> &buttons,
                      const std::string &message) override
    {
        std::string line = "alert " + title + " [";
        // The separator goes before each button but the first: title T, buttons A and B and
        // message M give "alert T [A|B] M".
        for (size_t i = 0; i < buttons.size(); ++i)
            line += (i ? "|" : "") + buttons[i];
        calls.push_back(line + "] " + message);
        return alertAnswer;
    }
    void beep() override { calls.push_back("beep"); }
    void log(unsigned level, const std::string &line) override
    {
        // The prefix tells the logging routes apart: "log 3 x" here, "daemonLog 3 x", "KRLog x"
        // and "KRDebugLog x" elsewhere.
        calls.push_back("log " + std::to_string(level) + " " + line);
    }
    void krLog(const std::string &line) override { calls.push_back("KRLog " + line); }
    void krDebugLog(const std::string &line) override { calls.push_back("KRDebugLog " + line); }
    void observeDistributedNotification(const std::string &name) override
    {
        calls.push_back("observe " + name);
    }
    void after(double seconds, std::function<void()> block) override
    {
        char text[32];
        std::snprintf(text, sizeof text, "after %.2f", seconds);
        calls.push_back(text);
        // The block really runs, after real time and only while Qt's events are processed; even a
        // delay of 0 does not run it inside this call. The line above marks the scheduling, not
        // the run. Seconds become whole milliseconds, 0.25 giving 250.
        QTimer::singleShot(int(seconds * 1000), qApp, std::move(block));
    }
    void waitInEventLoop(double seconds) override
    {
        char text[32];
        std::snprintf(text, sizeof text, "wait %.2f", seconds);
        // Returns at once without processing events, so blocks given to after() do not fire during
        // this wait.
        calls.push_back(text);
    }
    void terminate(int status) override
    {
        calls.push_back("terminate " + std::to_string(status));
        // Unlike a real exit this returns, and the caller's code carries on; the flag shows that
        // the end was requested.
        terminated = true;
    }
    void saveSupportInformationAndTerminate() override
    {
        // Leaves the terminated flag alone, so a test checks for this line instead.
        calls.push_back("saveSupportInformationAndTerminate");
    }
    void removePersistentDomain(const std::string &domain) override
    {
        calls.push_back("removePersistentDomain " + domain);
    }

    Calls &calls;
    std::string folder;
    FakeWindowSide window;
    uid_t uid = 1000;
    bool modifierHeld = false;
    bool hasUpdater = true;
    std::deque<int> launchResults;
    int installResult = 0;
    std::string installReason;
    bool markerExists = false;
    int alertAnswer = 1;
    bool terminated = false;
    std::string appVersion = "3.0.1";
    Value::Dictionary preferences;
    QPointer<QWidget> notice;
};

// The controller with the later steps recorded.
class RecordingController : public KorvaneController
{
public:
    // The base is constructed before m_calls is bound; the overrides below are not reached from
    // the base constructor, so none of them can use the list too early.
    RecordingController(std::shared_ptr<Defaults> settings, FakeServices &services)
        : KorvaneController(std::move(settings), services)
        , m_calls(services.calls)
    {}
    void initializeBootEnvironment() override
    {
        m_calls.push_back("initializeBootEnvironment");
        // The limited state is entered during this step, so only what runs later sees it. The flag
        // must be set before the step, and false leaves the state untouched.
        if (limitedAtBoot)
            setLimitedSystem(true);
    }
    // Like the overrides after it, this replaces the base step without calling it, so only the
    // line remains of it.
    void displayBatteryWarning() override { m_calls.push_back("displayBatteryWarning"); }
    void loadExternalResources() override { m_calls.push_back("loadExternalResources"); }
    void displayLicense() override { m_calls.push_back("displayLicense"); }
    void authenticateNonAdminUser() override { m_calls.push_back("authenticateNonAdminUser"); }
    void initializeAnimations() override { m_calls.push_back("initializeAnimations"); }
    void addApplicationMenuItems() override { m_calls.push_back("addApplicationMenuItems"); }
    void handleReadOnlyInstall() override { m_calls.push_back("handleReadOnlyInstall"); }
    void displaySystemFileWarning() override { m_calls.push_back("displaySystemFileWarning"); }
    void machineSupportsBackgroundMonitorDidChange() override
    {
        m_calls.push_back("machineSupportsBackgroundMonitorDidChange");
    }
    void checkForUpdate() override { m_calls.push_back("checkForUpdate"); }

    bool limitedAtBoot = false;

private:
    Calls &m_calls;
};

} // namespace kr::app::test
