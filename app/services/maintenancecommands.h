#pragma once

// MaintenanceCommands: the application's menu commands that are not disk
// tools: About and its hidden logging switch, Help, Save through the
// current tool, the support archive, opening a disk image, mounting,
// unmounting and ejecting the selected medium, and uninstalling the
// product.
//
// Everything the commands touch outside themselves goes through
// MaintenanceHost (the application controller's state, the daemon, the
// main window, panels and alerts, the agent, the installer helper) and the
// process's Workspace, so tests hand in fakes. The commands never write to
// a device themselves: mounts and unmounts are requests to the media
// controller, which reports their outcome through its notifications.
//
// Main thread.

#include "framework/gui/guiapplication.h"
#include "media/extfsmedia.h"
#include "platform/defaults.h"
#include "platform/value.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace kr::app {

// What a save panel is asked to show.
struct SavePanelRequest
{
    QString proposedName;     // "Korvane Support.zip"
    QStringList allowedTypes; // {"zip"}: no other type allowed
    QString message;          // the panel's message (outside the limited system)
    QString accessoryText;    // the accessory text (limited system only)
};

// What an open panel is asked to show.
struct OpenPanelRequest
{
    QStringList allowedTypes;
    bool chooseFiles = true;
    bool chooseDirectories = false;
    bool multipleSelection = false;
    // Shown as a sheet on this window; none: application-modal.
    QWidget *sheetParent = nullptr;
};

class MaintenanceHost
{
public:
    virtual ~MaintenanceHost() = default;

    // --- State ----------------------------------------------------------
    virtual bool limitedSystem() const = 0;
    // The application lies on a local read-only volume.
    virtual bool readOnlyInstall() const = 0;
    // The keyboard modifiers of the event being answered.
    virtual Qt::KeyboardModifiers keyboardModifiers() const = 0;
    // The application's settings (the main bundle's domain).
    virtual Defaults &settings() const = 0;
    virtual std::string bundleIdentifier() const = 0;
    // The per-user application-support folder.
    virtual std::string userSupportFolder() const = 0;
    // The benchmark results file of the user.
    virtual std::string benchmarkResultsFile() const = 0;
    // "If the problem persists, please contact ..."
    virtual std::string supportSentence() const = 0;

    // --- Window and media ---------------------------------------------
    // The main window (none before it is made) and its sheet.
    virtual QWidget *mainWindow() const = 0;
    virtual QWidget *mainWindowSheet() const = 0;
    virtual media::MediaPtr selectedMedia() const = 0;
    // Every drive, then every volume, as the source list shows them.
    virtual std::vector<media::MediaPtr> devices() const = 0;
    virtual std::vector<media::MediaPtr> volumes() const = 0;
    // The details text of a medium for the volume report.
    virtual std::string detailsForMedia(const media::MediaPtr &medium) const = 0;
    virtual int mount(const media::MediaPtr &medium) = 0;
    virtual int unmount(const media::MediaPtr &medium, bool force, bool eject) = 0;
    // Forwards Save to the current tool's pane; false when it has none.
    virtual bool saveDocument() = 0;

    // --- Outside the program ------------------------------------------
    virtual void showAbout() = 0;
    // The built-in help window (limited system).
    virtual void showHelpViewer() = 0;
    // The help book's start page; empty when there is none.
    virtual QString helpIndexPath() const = 0;
    // The whole settings dictionary to the daemon.
    virtual void setPreferences(const Value::Dictionary &settings) = 0;
    virtual void killBackgroundMonitor() = 0;
    virtual void uninstallBackgroundMonitor() = 0;
    // The installer helper's uninstall; blocks. 0, -60006 when the user
    // cancelled the administrator prompt, else the helper's code.
    virtual int uninstallHelper(bool moveToTrash) = 0;
    // Refreshes the desktop's list of applications and their services.
    virtual void refreshSystemServices() = 0;
    virtual void terminate() = 0;
    virtual void waitInEventLoop(double seconds) = 0;
    virtual Status removePersistentDomain(const std::string &domain) = 0;

    // --- Panels, alerts, sounds ---------------------------------------
    // The chosen path; none when cancelled.
    virtual std::optional<QString> runSavePanel(const SavePanelRequest &request) = 0;
    virtual std::optional<QString> runOpenPanel(const OpenPanelRequest &request) = 0;
    // 1 default, 0 alternate, -1 other button.
    virtual int alert(gui::AlertStyle style,
                      const std::string &title,
                      const std::string &message,
                      const gui::AlertButtons &buttons)
        = 0;
    virtual void beep() = 0;
    // The "Init" notice with `text` in its first field; the commands close
    // and delete it.
    virtual QWidget *showWaitWindow(const QString &text) = 0;
};

class MaintenanceCommands : public QObject
{
    Q_OBJECT

public:
    // The uninstall helper's answer when the user dismissed the prompt.
    static constexpr int kUserCanceled = -60006;
    // The helper's answer when resources it should remove were not found.
    static constexpr int kResourcesNotFound = 2;
    // The domains "Uninstall All" removes beside the application's own.
    static const std::vector<std::string> &uninstalledDomains();

    explicit MaintenanceCommands(MaintenanceHost &host, QObject *parent = nullptr);
    ~MaintenanceCommands() override;

    // The zip program of the support archive (tests give a stand-in).
    void setZipProgram(std::string program) { m_zipProgram = std::move(program); }
    // The archive's candidate items (tests give their own).
    void setSupportCandidates(std::vector<std::string> candidates);
    std::vector<std::string> supportCandidates() const;

    bool attachingDiskImage() const { return m_attachingDiskImage; }

    // Whether every modifier of `mask` is held now.
    bool hasAllModifiers(Qt::KeyboardModifiers mask) const;

    // --- Actions ---------------------------------------------------------
    // With Shift, Control, Alt and Meta held: logging on or off; otherwise
    // the About window.
    void aboutAction();
    void startLogging();
    void stopLogging();
    void saveDocument();
    // In the limited system the built-in help window; otherwise the help
    // book's start page in the desktop's browser.
    void showHelp();
    // `atQuit`: called while the application quits (no beep or alert when
    // nothing is there, and the panel says why it comes up).
    void saveSupportInformation(bool atQuit = false);
    void attachDiskImage();
    void attachDiskImageDidEnd(const std::optional<QString> &chosen);
    void mount();
    // `alternate`: the forced form of the menu item (Alt held).
    void unmount(bool alternate);
    void eject();
    void uninstall();
    int uninstallSelf();

    // The volume report's text over the host's media.
    std::string volumeReport() const;

private:
    MaintenanceHost &m_host;
    std::string m_zipProgram = "/usr/bin/zip";
    std::optional<std::vector<std::string>> m_candidates;
    bool m_attachingDiskImage = false;
};

} // namespace kr::app
