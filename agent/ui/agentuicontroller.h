#pragma once

// KRAgentUIController: the agent's user interface in place of a main
// window. It receives the media manager's device and volume lists, keeps the
// status menu (one submenu per medium above the static commands: event
// viewer, reset of errors and warnings, opening Korvane, preferences, the
// badge, and quitting or disabling the monitor), shows the tray icon in the
// colour of the scheduler's worst finding, mirrors the main application's
// settings when it announces changes or quits, and starts the kernel-log
// watch.
//
// The menu exists whether or not a tray icon is shown ("monitorShowMenu"
// NO, or no tray on the desktop): the per-medium submenus observe their
// tasks either way. Where no tray host answers, the agent's window
// (KRAgentWindow) holds the menu instead of the tray icon.
//
// Threads: main thread only.

#include "agent/agentcontroller.h"
#include "agent/agentsettings.h"
#include "agent/logmonitortask.h"
#include "agent/tasks/taskcontroller.h"
#include "agent/ui/agentwindow.h"
#include "agent/ui/mediamenu.h"
#include "media/mediamanager.h"
#include "platform/notificationcenter.h"
#include "platform/value.h"

#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMenuBar;
class QSystemTrayIcon;

namespace kr::agent {

// The identifier of the main application's monitor tool, which "Disable
// Vigilor™" opens.
inline constexpr const char *kMonitorToolID = "0FECDD36-5C48-46BB-A54E-4C920243DEBB";
inline constexpr const char *kMonitorShowMenuKey = "monitorShowMenu";
inline constexpr const char *kMonitorHasQuitItemKey = "monitorHasQuitItem";
inline constexpr const char *kMonitorHasBadgeItemKey = "monitorHasBadgeItem";
inline constexpr const char *kResetErrorsLogLine = "Reset errors and warnings.";
// The kernel-log trigger the status menu adds (the first of the watcher's).
inline constexpr const char *kKernelLogTrigger = kKernelLogTriggers[0];

// The status item's images.
inline constexpr const char *kMenuImage = "vigilor_menu.png";
inline constexpr const char *kMenuHighlightImage = "vigilor_menu_highlight.png";
inline constexpr const char *kMenuWarningImage = "vigilor_menu_warn.png";
inline constexpr const char *kMenuErrorImage = "vigilor_menu_err.png";

// What the status menu asks of the rest of the agent. Empty members do
// nothing (or answer none).
struct AgentUIServices
{
    AgentSettings *settings = nullptr;
    // The scheduler whose tasks the submenus show and whose state the icon
    // follows.
    tasks::KRTaskController *taskController = nullptr;
    // The centre of the workspace's notices (the main application's end).
    NotificationCenter *workspaceCenter = nullptr;
    // The main application's bundle; none when it cannot be found.
    std::function<std::optional<std::string>()> korvanePath;
    // "Open Korvane": opens the application at the path.
    std::function<void(const std::string &path)> openApplication;
    // `launchKRTool:`: the selection of a tool ("ID") and the launch.
    std::function<std::optional<Value::Dictionary>(const std::string &toolID)> toolSelectionWithID;
    std::function<bool(const std::optional<Value::Dictionary> &)> launchKorvaneWithToolSelection;
    // "Quit".
    std::function<void()> terminate;
    // The product log, always written.
    std::function<void(const std::string &line)> log;
    // Adds the trigger to the shared kernel-log watcher and starts it.
    std::function<void(const std::string &trigger, const std::string &explanation)>
        startKernelLogWatcher;
    // Whether the secure-erase service has work under way.
    std::function<bool()> serviceTasksRunning;
    // Made with the status menu: the event-log and alert notifiers (after
    // the mirroring), the secure-erase service (last).
    std::function<void()> startNotifiers;
    std::function<void()> startServices;
    // The event viewer (made with the menu, so that a viewer left open at
    // the last quit opens again) and the preferences window.
    std::function<void()> makeEventViewer;
    std::function<void()> showEventViewer;
    std::function<void()> showPreferences;
    // Whether the desktop has a tray; the images by name.
    std::function<bool()> trayAvailable;
    std::function<QImage(const QString &name)> image;
    // What the submenus ask for.
    MediaMenuServices media;
};

// The status images drawn when the bundle has none.
QImage agentStatusImage(const QString &name);

class KRAgentUIController : public QObject, public AgentUI
{
public:
    explicit KRAgentUIController(AgentUIServices services, QObject *parent = nullptr);
    ~KRAgentUIController() override;

    // KorvaneUI.
    void setDevices(const std::vector<media::MediaPtr> &devices) override;
    void setVolumes(const std::vector<media::MediaPtr> &volumes) override;
    // The medium's entry takes its new name and picture, then the media
    // part is rebuilt (its order may have changed).
    void volumeInfoDidChange(const media::MediaPtr &medium) override { mediaInfoDidChange(medium); }
    void deviceInfoDidChange(const media::MediaPtr &medium) override { mediaInfoDidChange(medium); }
    void allMediaInfoDidChange() override {}
    void removeCachedInfoForMedia(const media::MediaPtr &) override {}
    void setBusy(bool) override {}
    media::MediaPtr selectedMedia() const override { return nullptr; }
    void updateSelectedMediaOverview() override {}
    void setSelectedMediaIsMounted(bool) override {}
    bool windowIsKey() const override { return false; }

    // Whether a check of the scheduler or an erase of the service runs.
    bool isToolRunning() const override;
    // Creates the tray icon (once; not when "monitorShowMenu" is NO) and,
    // where the desktop has no tray host, opens the agent's window.
    void showWindow() override;
    // Writes the settings to disk; the agent may end.
    bool applicationShouldTerminate() override;

    // Menu commands.
    void orderFrontPreferencePanel();
    void launchKRTool(QAction *item);
    void resetErrors(QAction *item);
    void openKorvane(QAction *item);
    void updateSelf();

    QMenu *statusMenu() const { return m_menu.get(); }
    QSystemTrayIcon *statusItem() const { return m_statusItem; }
    // The window that stands in for the tray icon; none while a tray host
    // shows the icon.
    KRAgentWindow *agentWindow() const { return m_window.get(); }
    // The bar of "File" (Close Window) and "Edit" (Copy, Cut, Paste, Select
    // All) for the agent's windows.
    static QMenuBar *createMainMenu(QWidget *parent = nullptr);
    size_t staticItems() const { return m_staticItems; }
    // The item of a command by its object name ("resetErrors", ...).
    QAction *staticItem(const QString &name) const;
    // The shown image's name ("vigilor_menu.png", ...).
    const QString &currentImageName() const { return m_imageName; }
    bool highlighted() const { return m_highlighted; }
    // The medium's entry, once it has been placed.
    QAction *itemForMedia(const media::MediaPtr &medium) const;
    KRMediaMenu *menuForMedia(const media::MediaPtr &medium) const;
    // Rebuilds the media part; while the menu is open the rebuild waits
    // until it closes, so that no item moves under the pointer.
    void updateStatusMenu();

private:
    void mediaInfoDidChange(const media::MediaPtr &medium);
    void createStatusMenu();
    void taskControllerStateDidUpdate();
    void setImage(const QString &name);
    QImage image(const QString &name) const;

    AgentUIServices m_services;
    std::vector<media::MediaPtr> m_volumes;
    std::vector<media::MediaPtr> m_devices;
    size_t m_staticItems = 0;
    std::unique_ptr<QMenu> m_menu;
    // Between the devices and the volumes of the media part; made once.
    QAction *m_mediaSeparator = nullptr;
    bool m_menuOpen = false;
    bool m_rebuildPending = false;
    QSystemTrayIcon *m_statusItem = nullptr;
    std::unique_ptr<KRAgentWindow> m_window;
    QString m_imageName;
    bool m_highlighted = false;
    struct MediumItem
    {
        std::weak_ptr<media::ExtFSMedia> medium;
        std::unique_ptr<KRMediaMenu> menu;
    };
    // Each medium's submenu, made when it is first placed and kept while
    // the medium lives.
    std::map<const media::ExtFSMedia *, MediumItem> m_items;
    std::vector<NotificationCenter::Observer> m_observers;
};

} // namespace kr::agent
