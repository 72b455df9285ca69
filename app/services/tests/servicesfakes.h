/*
 * Lets the commands be tested without a real disk, main window or installer helper. FakeMediaSet
 * runs the media controller over a scripted device source, FakeHost notes the actions asked of it
 * in one ordered list and answers from public fields, and FakeWorkspace records what would be
 * opened. A test puts a ScopedWorkspace in place, hands a FakeHost to MaintenanceCommands, runs a
 * command and compares the records. Settings and recycling still go to real Defaults and
 * DesktopWorkspace objects.
 */
#pragma once

// Fakes of the services' tests: a host that records what the commands ask
// of it in order and answers as a test sets it up, and a workspace that
// records the addresses and files handed to the desktop.

#include "app/services/maintenancecommands.h"
#include "app/services/workspace.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/tests/mediatestsupport.h"
#include "platform/defaults.h"
#include "platform/runloop.h"

#include <QCoreApplication>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kr::app::test {

// A disk "sdz" with two partitions from a fake device source.
class FakeMediaSet
{
public:
    FakeMediaSet()
    {
        // Each partition names its disk in the parent key. The sizes fit: 400000000 plus 500000000
        // stays under the disk's 1000000000.
        const char *fixture = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>devices</key><array>
<dict><key>name</key><string>sdz</string><key>major</key><integer>8</integer>
 <key>minor</key><integer>0</integer><key>serviceName</key><string>Acme Disk</string>
 <key>properties</key><dict><key>Size</key><integer>1000000000</integer>
 <key>Whole</key><true/><key>Writable</key><true/><key>Content</key><string>GUID_partition_scheme</string></dict></dict>
<dict><key>name</key><string>sdz1</string><key>major</key><integer>8</integer>
 <key>minor</key><integer>1</integer><key>parent</key><string>sdz</string>
 <key>properties</key><dict><key>Size</key><integer>400000000</integer>
 <key>Writable</key><true/><key>Content</key><string>0FC63DAF-8483-4772-8E79-3D69D8477DE4</string></dict></dict>
<dict><key>name</key><string>sdz2</string><key>major</key><integer>8</integer>
 <key>minor</key><integer>2</integer><key>parent</key><string>sdz</string>
 <key>properties</key><dict><key>Size</key><integer>500000000</integer>
 <key>Writable</key><true/><key>Content</key><string>0FC63DAF-8483-4772-8E79-3D69D8477DE4</string></dict></dict>
</array></dict></plist>)";
        auto source = media::FakeDeviceSource::fromPlist(fixture);
        // The controller then stays null and medium() gives null for every name, so a test should
        // check the medium first.
        if (!source.ok())
            return;
        controller = media::ExtFSMediaController::create(std::move(*source));
        // The constructor returns when the listing is done or 20 seconds have passed, and a
        // timeout is not reported. Both the RunLoop and Qt's events are turned meanwhile, so that
        // work queued on this thread can run. Changes of the system time do not move steady_clock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!controller->initialListingDone() && std::chrono::steady_clock::now() < deadline) {
            RunLoop::main().runOnce(std::chrono::milliseconds(20));
            QCoreApplication::processEvents();
        }
    }
    media::MediaPtr medium(const std::string &name) const
    {
        return controller ? controller->mediaWithBSDName(name) : nullptr;
    }
    // Must stay declared before m_modelEnd, which is initialised from it and, as members end in
    // reverse order, destroyed first.
    std::shared_ptr<media::ExtFSMediaController> controller;

private:
    // The probes still running end first: the process's exit tears down
    // what they use (the digest of a medium's identifier) under them.
    media::test::MediaModelEnd m_modelEnd{controller};
};

// Opening is only noted and reported as done, so with this workspace showHelp() does not fall back
// to the built-in viewer.
class FakeWorkspace : public Workspace
{
public:
    bool openUrl(const QUrl &url) override
    {
        urls.push_back(url);
        return true;
    }
    bool openFile(const QString &path) override
    {
        files.push_back(path);
        return true;
    }
    bool recycle(const QString &path) override
    {
        recycled.push_back(path);
        // Unlike the two open calls, this one passes the path on to a DesktopWorkspace and returns
        // its answer, so a test should name only files of its own.
        return desktop.recycle(path);
    }
    std::vector<QUrl> urls;
    std::vector<QString> files;
    std::vector<QString> recycled;
    DesktopWorkspace desktop;
};

// Installs a fake workspace for the scope.
class ScopedWorkspace
{
public:
    ScopedWorkspace()
        : fake(std::make_shared<FakeWorkspace>())
    {
        // setWorkspace hands back the workspace it replaces, and the destructor puts that one in
        // again; nested scopes must therefore end in reverse order, as local objects do.
        m_previous = setWorkspace(fake);
    }
    ~ScopedWorkspace() { setWorkspace(m_previous); }
    std::shared_ptr<FakeWorkspace> fake;

private:
    std::shared_ptr<Workspace> m_previous;
};

// FakeHost::alert() fills this by position, so the order of the fields matters.
struct RecordedAlert
{
    gui::AlertStyle style;
    std::string title;
    std::string message;
    gui::AlertButtons buttons;
};

class FakeHost : public MaintenanceHost
{
public:
    // The settings and removePersistentDomain use the same folder, so an uninstall under test
    // looks for the domain where the settings were kept.
    explicit FakeHost(const std::string &folder)
        : preferences(folder)
        , m_settings(std::make_shared<Defaults>("com.quenmoor.Korvane2", folder))
    {}

    bool limitedSystem() const override { return limited; }
    bool readOnlyInstall() const override { return readOnly; }
    Qt::KeyboardModifiers keyboardModifiers() const override { return modifiers; }
    Defaults &settings() const override { return *m_settings; }
    // Must equal the domain m_settings is made with, since uninstallSelf() removes the settings
    // under this name.
    std::string bundleIdentifier() const override { return "com.quenmoor.Korvane2"; }
    std::string userSupportFolder() const override { return supportFolder; }
    std::string benchmarkResultsFile() const override { return benchmarkFile; }
    std::string supportSentence() const override { return "Call us."; }

    QWidget *mainWindow() const override { return window; }
    QWidget *mainWindowSheet() const override { return sheet; }
    media::MediaPtr selectedMedia() const override { return selected; }
    std::vector<media::MediaPtr> devices() const override { return deviceList; }
    std::vector<media::MediaPtr> volumes() const override { return volumeList; }
    std::string detailsForMedia(const media::MediaPtr &medium) const override
    {
        return "Name: " + medium->bsdName() + "\n";
    }
    int mount(const media::MediaPtr &medium) override
    {
        // The medium must not be null; the commands return earlier when nothing is selected.
        calls.push_back("mount " + medium->bsdName());
        return 0;
    }
    int unmount(const media::MediaPtr &medium, bool force, bool eject) override
    {
        // The flags become words in a fixed order: a forced unmount of sdz2 is noted as "unmount
        // sdz2 force", an eject of sdz as "unmount sdz eject".
        calls.push_back("unmount " + medium->bsdName() + (force ? " force" : "")
                        + (eject ? " eject" : ""));
        return 0;
    }
    bool saveDocument() override
    {
        calls.push_back("saveDocument");
        return true;
    }

    void showAbout() override { calls.push_back("about"); }
    void showHelpViewer() override { calls.push_back("helpViewer"); }
    QString helpIndexPath() const override { return helpIndex; }
    void setPreferences(const Value::Dictionary &settings) override
    {
        calls.push_back("setPreferences");
        sentSettings.push_back(settings);
    }
    void killBackgroundMonitor() override { calls.push_back("killBackgroundMonitor"); }
    void uninstallBackgroundMonitor() override { calls.push_back("uninstallBackgroundMonitor"); }
    int uninstallHelper(bool moveToTrash) override
    {
        calls.push_back(std::string("uninstallHelper") + (moveToTrash ? " trash" : ""));
        return helperResult;
    }
    void refreshSystemServices() override { calls.push_back("refreshSystemServices"); }
    void terminate() override { calls.push_back("terminate"); }
    void waitInEventLoop(double seconds) override
    {
        // Noted in whole milliseconds without waiting: the 0.2 seconds of uninstall() become "wait
        // 200".
        calls.push_back("wait " + std::to_string(int(seconds * 1000)));
    }
    Status removePersistentDomain(const std::string &domain) override
    {
        calls.push_back("removeDomain " + domain);
        return Defaults::removePersistentDomain(domain, preferences);
    }

    std::optional<QString> runSavePanel(const SavePanelRequest &request) override
    {
        calls.push_back("savePanel");
        savePanels.push_back(request);
        return saveAnswer;
    }
    std::optional<QString> runOpenPanel(const OpenPanelRequest &request) override
    {
        calls.push_back("openPanel");
        openPanels.push_back(request);
        // Runs while the command still waits for the panel, so a test can see attachingDiskImage()
        // true here. openAnswer is read afterwards, so the hook may still set it.
        if (onOpenPanel)
            onOpenPanel();
        return openAnswer;
    }
    int alert(gui::AlertStyle style,
              const std::string &title,
              const std::string &message,
              const gui::AlertButtons &buttons) override
    {
        calls.push_back("alert " + title);
        alerts.push_back({style, title, message, buttons});
        return alertAnswer;
    }
    void beep() override { calls.push_back("beep"); }
    QWidget *showWaitWindow(const QString &text) override
    {
        calls.push_back("wait window");
        waitText = text;
        // The notice has no parent and is not shown. The command deletes it, and waitWindow, a
        // QPointer, then turns null for a test to check.
        auto *notice = new QWidget(nullptr, Qt::Dialog);
        notice->setWindowTitle("Init");
        waitWindow = notice;
        return notice;
    }

    bool has(const std::string &call) const
    {
        // Whole entries are compared: "unmount sdz2" does not find "unmount sdz2 force".
        for (const auto &c : calls)
            if (c == call)
                return true;
        return false;
    }
    int indexOf(const std::string &call) const
    {
        // Gives the first match. The -1 for a missing call is less than every index, so make sure
        // the call is there before comparing order.
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == call)
                return int(i);
        return -1;
    }

    std::string preferences;
    bool limited = false;
    bool readOnly = false;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    std::string supportFolder;
    std::string benchmarkFile;
    QString helpIndex;
    QWidget *window = nullptr;
    QWidget *sheet = nullptr;
    media::MediaPtr selected;
    std::vector<media::MediaPtr> deviceList;
    std::vector<media::MediaPtr> volumeList;
    // 0 is the helper's success; set -60006 for a dismissed prompt or 2 for resources not found.
    int helperResult = 0;
    // 1 is the default button, which uninstall() takes as Uninstall; set 0 to cancel or -1 for
    // Uninstall All.
    int alertAnswer = 1;
    // Unset stands for a cancelled panel, so a save goes no further until a test gives a path.
    std::optional<QString> saveAnswer;
    std::optional<QString> openAnswer;
    std::function<void()> onOpenPanel;
    QString waitText;
    QPointer<QWidget> waitWindow;

    std::vector<std::string> calls;
    std::vector<Value::Dictionary> sentSettings;
    std::vector<SavePanelRequest> savePanels;
    std::vector<OpenPanelRequest> openPanels;
    std::vector<RecordedAlert> alerts;

private:
    std::shared_ptr<Defaults> m_settings;
};

} // namespace kr::app::test
