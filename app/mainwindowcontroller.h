#pragma once

// The application's main window: the source list with its drive, volume and
// files/folders sections, the selection of a medium or of items for the
// current tool, the device information panel above the tool view, the main
// status bar with its two side bars, the toolbar and the navigation history
// between the tool arena and the thirteen tools. It owns the tool table and
// is the front end's KorvaneUI: the media manager feeds it the device and
// volume lists and their changes.
//
// Frames are y-up (uikit/kitview.h). Main thread only.

#include "app/aniui.h"
#include "app/menucontroller.h"
#include "app/toolhost.h"
#include "media/extfsmedia.h"
#include "media/mediamanager.h"
#include "platform/notificationcenter.h"
#include "uikit/collapsiblelist.h"
#include "uikit/popupbuttons.h"

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractItemView;

namespace kr::app {

class MediaTableModel;
class PerformAnimationController;
class ToolController;

// The recent files and folders list the window shows in its third section.
class FilesFoldersList
{
public:
    virtual ~FilesFoldersList() = default;
    virtual QWidget *view() = 0;
    virtual void addPaths(const QStringList &paths) = 0;
    virtual void removePaths(const QStringList &paths) = 0;
    virtual void setFlags(uint32_t mask) = 0;
    virtual void deselectAll() = 0;
};

// Posted (object: the removed paths, a std::vector<std::string>) when files
// are gone.
inline constexpr const char *kDidRemoveFilesPermanentlyNotification = "KRDidRemoveFilesPermanently";

// Why a medium cannot be selected for the current tool, in the order the
// selection test asks.
enum class MediaRefusal {
    None,
    ToolDisabled,
    Hidden,
    Locked,
    // Mounted read-only on a drive that can be written.
    ReadOnlyMount,
    DrivesOnly,
    // A whole disk without partitions whose volume fills it, where the tool
    // takes drives only.
    Partitionless,
    UnsupportedVolume,
    Startup,
    NotMounted,
    Virtual,
    UnsupportedScheme,
    RAIDMember,
    Sparse,
    NoRawAccess,
};

class MainWindowController : public QObject,
                             public media::KorvaneUI,
                             public MenuControllerDelegate,
                             public ui::QMCollapsibleListDelegate,
                             public ui::ToolbarViewItemValidation,
                             public ToolHost
{
    Q_OBJECT
    Q_PROPERTY(bool selectedMediaCanMount READ selectedMediaCanMount WRITE setSelectedMediaCanMount
                   NOTIFY selectedMediaCanMountChanged)
    Q_PROPERTY(bool selectedMediaIsMounted READ selectedMediaIsMounted WRITE
                   setSelectedMediaIsMounted NOTIFY selectedMediaIsMountedChanged)
    Q_PROPERTY(int currentIndex READ currentIndex WRITE setCurrentIndex NOTIFY currentIndexChanged)
    Q_PROPERTY(bool drivesVisible READ drivesVisible WRITE setDrivesVisible)

public:
    // Size rules of the window.
    static constexpr double kMinimumWidth = 930;
    static constexpr double kStatusBarHeight = 90;
    static constexpr double kSourceListWidth = 220;
    static constexpr double kSideBarWidth = 150;

    // Builds the window ("AniUI") and loads it (awakeFromNib). With no
    // recent list given, the third section holds an empty placeholder.
    explicit MainWindowController(std::unique_ptr<FilesFoldersList> filesFolders = nullptr);
    ~MainWindowController() override;

    QWidget *window() const override { return m_ui.window; }
    const AniUIOutlets &outlets() const override { return m_ui; }

    // --- Tool table -----------------------------------------------------------
    void setupTools();
    const std::vector<ToolController *> &tools() const override { return m_toolPointers; }
    const std::vector<ToolController *> &fileTools();
    // Perform-animation controllers by composition name, in creation order.
    const std::vector<std::shared_ptr<PerformAnimationController>> &performControllers() const
    {
        return m_performControllers;
    }
    ToolController *currentTool() const override { return m_currentTool; }
    uint32_t currentToolAbilities() const;
    uint32_t currentDeviceMask() const { return m_currentDeviceMask; }
    bool isMediaSelectable(const media::MediaPtr &medium) const;
    // The step of the selection test that refuses the medium for the
    // current tool, None when it may be selected.
    MediaRefusal refusalFor(const media::MediaPtr &medium) const;
    bool shouldSelectMedia(const media::MediaPtr &medium) const
    {
        return isMediaSelectable(medium);
    }
    void setToolEnabled(const QString &uuid, bool enabled);
    bool isToolRunning() const;
    bool currentToolCanSave() const;
    int indexOfTool(const ToolController *tool) const;

    // --- KorvaneUI ----------------------------------------------------------------
    void setDevices(const std::vector<media::MediaPtr> &devices) override;
    void setVolumes(const std::vector<media::MediaPtr> &volumes) override;
    void volumeInfoDidChange(const media::MediaPtr &medium) override;
    void deviceInfoDidChange(const media::MediaPtr &medium) override;
    void allMediaInfoDidChange() override;
    void removeCachedInfoForMedia(const media::MediaPtr &medium) override;
    void setBusy(bool) override {}
    media::MediaPtr selectedMedia() const override { return m_selectedMedia; }
    QMetaObject::Connection observeSelectedMedia(QObject *context,
                                                 std::function<void()> changed) override;
    void updateSelectedMediaOverview() override;
    void setSelectedMediaIsMounted(bool mounted) override;
    bool windowIsKey() const override;

    const std::vector<media::MediaPtr> &devices() const { return m_devices; }
    const std::vector<media::MediaPtr> &volumes() const { return m_volumes; }
    void setSelectedMedia(const media::MediaPtr &medium);
    bool selectedMediaCanMount() const { return m_selectedMediaCanMount; }
    void setSelectedMediaCanMount(bool canMount);
    bool selectedMediaIsMounted() const { return m_selectedMediaIsMounted; }
    // What the Disk menu's Mount and Unmount can do for the selection.
    bool selectionCanBeMounted() const
    {
        return m_selectedMedia && m_selectedMediaCanMount && !m_selectedMediaIsMounted;
    }
    bool selectionCanBeUnmounted() const { return m_selectedMedia && m_selectedMediaIsMounted; }
    QString selectedMediaOverview();
    void setOverview(const QString &text, const QImage &icon, const QString &toolTip) override;
    void setMessage(const QString &, const QString &) {}
    void forceMessageDisplay();
    void openFiles(const QStringList &paths);
    void selectToolWithID(const QString &uuid, const media::MediaPtr &medium);

    // --- Source list ----------------------------------------------------------------
    void showDrives();
    void showVolumes();
    bool drivesVisible() const { return m_drivesVisible; }
    void setDrivesVisible(bool visible);
    void listWillExpandItem(ui::QMCollapsibleList *list, ui::QMCollapsibleListItem *item) override;
    void deselectAll() override;
    void selectMedia(const media::MediaPtr &medium);
    // The row's tool tip text (empty for a selectable row).
    QString toolTipForRow(bool driveTable, int row) const;
    // The selection of a table changed (null: no table).
    void tableViewSelectionDidChange(QAbstractItemView *table);
    bool tableShouldSelectRow(bool driveTable, int row) const;
    MediaTableModel *driveModel() const { return m_driveModel; }
    MediaTableModel *volumeModel() const { return m_volumeModel; }
    // The name text of a row ("name\nsize") and whether the name is red.
    static QString rowName(const media::ExtFSMedia &medium);

    // --- Device information panel -------------------------------------------------
    void initNoSelectionMsg();
    void updateWithMedia(const media::MediaPtr &medium) override;
    void setOverviewWithMedia(const media::MediaPtr &medium);
    void darkenDeviceInfoBackground(bool dark) override;
    // A medium's icon as the lists show it: scaled once for a row and kept
    // (a new icon of the medium makes a new copy).
    static QImage smallIconForMedia(const media::MediaPtr &medium);
    void setDeviceInfoColor(const QColor &color);
    QWidget *deviceInfoView() const override;
    QWidget *mainSpinner() const override;

    // --- Layout services for the tools -------------------------------------------
    QWidget *containerView() const override { return m_ui.containerView; }
    QWidget *statusBarMain() const override { return m_ui.statusBarMain; }
    QWidget *statusBarLeft() const override { return m_ui.statusBarLeft; }
    QWidget *statusBarRight() const override { return m_ui.statusBarRight; }
    QWidget *deviceListView() const override { return m_ui.deviceListView; }
    QWidget *menuDescriptionView() const;
    QRectF hideDevices() const override;
    QRectF showDevices(uint32_t mask) override;
    void removeDeviceList() override;
    QRectF frameForStatusContent(bool statusContent,
                                 bool withDeviceList,
                                 bool wideLeft,
                                 bool wideRight,
                                 bool inPlace,
                                 QWidget *view) override;
    void slideStatusInfoIn(
        QWidget *view, bool withDeviceList, bool wideLeft, bool wideRight, bool blocking) override;
    void slideStatusInfoOutBlocking(bool blocking) override;
    QWidget *statusInfo() const override;

    // --- Items -------------------------------------------------------------------
    void handleFiles(const QStringList &paths);
    void filesFoldersSelectionChanged(const QString &path);
    void setFileOperationChooser(FileOperationChooser chooser) { m_chooser = std::move(chooser); }
    // The chooser of windows that were given none (the program's own).
    static void setDefaultFileOperationChooser(FileOperationChooser chooser);
    FilesFoldersList *filesFoldersList() const { return m_filesFolders.get(); }

    // --- Termination ---------------------------------------------------------------
    bool applicationShouldTerminate();

    // --- Window size ----------------------------------------------------------------
    void setMinimalWindowSize();
    // The size the window takes for a requested size (16 : 9 above the status bar).
    QSize windowWillResize(const QSize &requested) const;

    // --- Navigation ------------------------------------------------------------------
    const QList<int> &history() const { return m_history; }
    int currentIndex() const { return m_currentIndex; }
    void setCurrentIndex(int index);
    bool nextEnabled() const { return m_history.size() - m_currentIndex > 1; }
    bool previousEnabled() const { return m_currentIndex > 0; }
    void newEntry(int index);
    bool runEntry(int index);
    void changeEntry(int segment);
    void showMainmenu();
    void selectTool();
    void prepareTool(int index);
    void runTool();
    void disableNavigation() override;
    void restoreNavigation() override;
    void enableNavigation();
    int navigationDisabled() const { return m_navigationDisabled; }
    bool validateToolbarViewItem(ui::KRToolbarViewItem *item) override;
    void validateToolbarItems();

    // --- Tool menu -------------------------------------------------------------------
    void setupMenuController();
    MenuController *menuController() const { return m_menuController.get(); }
    // The window's frame is kept between launches under its autosave name
    // "KRMainWindow": saved half a second after it last moved or changed
    // size, and when the controller goes; restored by the program once the
    // window has its menus (a frame too small for the window's rules or off
    // every screen is not used).
    void windowFrameDidChange();
    void saveWindowFrame();
    void restoreWindowFrame();
    // Makes the menu for a class name (tests and the animated menu's code
    // install their makers); the static menu is built in.
    using MenuMaker = std::function<std::unique_ptr<MenuController>(const QString &className)>;
    static void setMenuMaker(MenuMaker maker);
    QRectF menuFrame() const;
    void updateStatusDescriptionTool(int index);
    void setMenuDescriptionString(const QString &text);
    void setMenuDescriptionVisible(bool visible);
    QString menuDescriptionText() const;
    void menuControllerWillStart(MenuController *menu) override;
    void menuControllerDidSelectTool(MenuController *menu, int tool) override;
    void menuControllerDidHoverTool(MenuController *menu, int tool) override;
    void menuControllerDidShowMenu(MenuController *menu) override;
    void menuControllerShouldRunTool(MenuController *menu, int tool) override;

signals:
    void selectedMediaChanged();
    void selectedMediaCanMountChanged(bool);
    void selectedMediaIsMountedChanged(bool);
    void currentIndexChanged(int);
    void currentToolCanSaveChanged();

private:
    bool m_frameShown = false;
    void awakeFromNib();
    void setupCustomViews();
    void setupToolbar();
    void setupSegmentView();
    void setupPopupButton();
    void setCurrentTool(ToolController *tool);
    void reloadTable(bool driveTable);
    void selectRow(QAbstractItemView *table, int row);
    void applyWindowSizeRule();

    AniUIOutlets m_ui;
    std::vector<std::unique_ptr<ToolController>> m_tools;
    std::vector<ToolController *> m_toolPointers;
    std::vector<ToolController *> m_fileTools;
    bool m_fileToolsMade = false;
    std::vector<std::shared_ptr<PerformAnimationController>> m_performControllers;
    ToolController *m_currentTool = nullptr;
    std::unique_ptr<MenuController> m_menuController;
    std::unique_ptr<FilesFoldersList> m_filesFolders;
    FileOperationChooser m_chooser;
    uint32_t m_currentDeviceMask = 3;
    bool m_drivesVisible = false;
    std::vector<media::MediaPtr> m_devices;
    std::vector<media::MediaPtr> m_volumes;
    MediaTableModel *m_driveModel = nullptr;
    MediaTableModel *m_volumeModel = nullptr;
    media::MediaPtr m_selectedMedia;
    std::optional<QString> m_selectedMediaOverview;
    bool m_selectedMediaCanMount = false;
    bool m_selectedMediaIsMounted = false;
    QList<int> m_history;
    int m_currentIndex = 0;
    int m_navigationDisabled = 0;
    bool m_inSelectionChange = false;
    NotificationCenter::Observer m_removedFilesObserver;
};

} // namespace kr::app
