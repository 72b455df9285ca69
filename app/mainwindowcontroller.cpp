/*
 * Runs the main window: the tool menu, the source list, the information panel and the status bar.
 * Tools are opened and left through runEntry, which either swaps them directly or hands over to
 * the menu controller, which calls back into prepareTool, newEntry and runTool. The current tool's
 * device mask steers the rest: refusalFor tests a medium against it, and showDevices opens the
 * sections it allows. User selections arrive in tableViewSelectionDidChange, which sets the
 * selected medium and then refreshes the panel. Lists, models, history and tool numbers are shared
 * state, so the order of the steps matters.
 */
#include "app/mainwindowcontroller.h"

#include "app/applicationside.h"
#include "app/autoresize.h"
#include "app/medianames.h"
#include "app/mediatablemodel.h"
#include "app/performanimationcontroller.h"
#include "app/staticmenu.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/tooltable.h"
#include "framework/application.h"
#include "framework/product/standarddefaults.h"
#include "media/gui/mediaicons.h"
#include "platform/delayedcalls.h"
#include "platform/notificationcenter.h"
#include "uikit/beep.h"
#include "uikit/colorview.h"
#include "uikit/imageview.h"
#include "uikit/kitservices.h"
#include "uikit/kitview.h"
#include "uikit/progressspinner.h"
#include "uikit/segmentedcontrol.h"
#include "uikit/sourcelist.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"
#include "uikit/userdefaultscontroller.h"
#include "uikit/viewanimation.h"

#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLayout>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>
#include <QTextBrowser>
#include <QToolBar>

#include <map>

namespace kr::app {

namespace {

constexpr const char *kWelcomeText
    = "Welcome to Korvane. This is the tool arena; from here you can select which tool you "
      "want to use. Click on one of the icons above to open its corresponding tool. The arrow "
      "on the right reveals a second page of tools to choose from.";
constexpr const char *kSecondPageText
    = "This is the second page of the tool arena. Click on the tool you wish to use. The arrow "
      "on the left returns you to the first page of the tool arena.";
constexpr const char *kCannotPerform = "The current operation cannot be performed on this drive.";
constexpr const char *kLockedReason
    = "The drive is locked (read-only). If this is not an optical drive, please unlock the drive "
      "to work with it.";
constexpr const char *kStartupReason
    = "This is the current startup drive, please restart your computer with another system "
      "drive to work with this drive.";
constexpr const char *kReadOnlyMountReason = "The volume is mounted read-only.";
constexpr const char *kReadOnlyFATReason
    = "The volume is mounted read-only, as this system has no FAT driver that writes.";
constexpr const char *kNotMountedReason = "The volume is not mounted.";
constexpr const char *kHiddenReason = "The volume is hidden and reserved for the system.";
constexpr const char *kDrivesOnlyReason = "This tool works on whole drives; please select a drive.";
constexpr const char *kPartitionlessReason
    = "It is a disk without partitions, its one volume filling the whole drive, which this tool "
      "does not work on.";
constexpr const char *kVirtualReason
    = "It is a disk image or another virtual device, which this tool cannot test.";
constexpr const char *kSchemeReason
    = "The drive's partition scheme is not supported. Use the Initialize tool to erase it first.";
constexpr const char *kRAIDReason = "It is, or holds, a member of a RAID set.";
constexpr const char *kSparseReason
    = "It lies on sparse (thin-provisioned) storage, which this tool cannot work on.";
constexpr const char *kRawAccessReason = "Its raw device cannot be opened.";
constexpr const char *kGoneReason = "It is no longer attached.";

// The process-wide row cache: a medium's icon name (its BSD name) +
// ".small" -> the icon scaled for a row, with the key of the image it was
// made from (a new icon for the medium makes a new copy).
struct RowIcon
{
    qint64 source = 0;
    QImage image;
};
// Made by the first window in awakeFromNib and shared by later ones. While it is null,
// smallIconForMedia returns the icon unscaled.
std::map<QString, RowIcon> *s_rowCache = nullptr;

} // namespace

// The conversion to the base class needs the complete window class, so a caller that has just the
// two declared names can get the host here.
ToolHost *hostOf(MainWindowController *window)
{
    return window;
}

QImage sourceListIcon(const media::MediaPtr &medium)
{
    return MainWindowController::smallIconForMedia(medium);
}

// The connection ends by itself when the context object is destroyed, so a callback that captures
// the context does not outlive it. The returned handle lets the caller end it sooner.
QMetaObject::Connection MainWindowController::observeSelectedMedia(QObject *context,
                                                                   std::function<void()> changed)
{
    return connect(this, &MainWindowController::selectedMediaChanged, context, std::move(changed));
}

// The icon a row shows: the medium's icon as the front end shows it, scaled
// to the row's icon place once and kept in the row cache.
QImage MainWindowController::smallIconForMedia(const media::MediaPtr &medium)
{
    if (!medium)
        return {};
    const QImage icon = media::MediaIcons::shared().kricon(medium);
    if (icon.isNull() || !s_rowCache)
        return icon;
    // The subscript makes an empty entry for a name not seen before, and its null image leads into
    // the scaling below. A BSD name of disk1 gives the key "disk1.small", which
    // removeCachedInfoForMedia must build in the same way.
    RowIcon &entry = (*s_rowCache)[QString::fromStdString(medium->bsdName()) + ".small"];
    if (entry.image.isNull() || entry.source != icon.cacheKey()) {
        constexpr int kSide = 64;
        entry.source = icon.cacheKey();
        // The longer side becomes 64 and the shape is kept: 128 by 64 turns into 64 by 32, and a
        // 32 by 32 icon is enlarged to 64 by 64. An icon of the right size is taken without
        // scaling.
        entry.image
            = icon.size() == QSize(kSide, kSide)
                  ? icon
                  : icon.scaled(kSide, kSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return entry.image;
}

namespace {

MainWindowController::MenuMaker &menuMaker()
{
    // Made at first use, so a maker can be installed before the first window exists, whatever the
    // order of static initialisation.
    static MainWindowController::MenuMaker s_maker;
    return s_maker;
}

// The recent list's stand-in until the real one is installed.
class EmptyFilesFolders final : public FilesFoldersList
{
public:
    QWidget *view() override
    {
        // The view is made on demand and then belongs to whoever gives it a parent. The guarded
        // pointer turns null when that parent deletes it, so no stale view is returned.
        if (!m_view)
            m_view = new QWidget;
        return m_view;
    }
    void addPaths(const QStringList &paths) override { m_paths += paths; }
    void removePaths(const QStringList &paths) override
    {
        for (const QString &p : paths)
            m_paths.removeAll(p);
    }
    void setFlags(uint32_t) override {}
    void deselectAll() override {}

private:
    QPointer<QWidget> m_view;
    QStringList m_paths;
};

// Refuses the selection of rows the current tool cannot take.
class MediaSelectionModel : public QItemSelectionModel
{
public:
    MediaSelectionModel(QAbstractItemModel *model,
                        std::function<bool(int)> shouldSelect,
                        QObject *parent)
        : QItemSelectionModel(model, parent)
        , m_shouldSelect(std::move(shouldSelect))
    {}
    // Only commands that select are tested; clearing and deselecting pass through. A refused
    // ClearAndSelect is dropped as a whole, so the row selected before stays selected.
    void select(const QModelIndex &index, QItemSelectionModel::SelectionFlags command) override
    {
        if ((command & QItemSelectionModel::Select) && index.isValid()
            && !m_shouldSelect(index.row()))
            return;
        QItemSelectionModel::select(index, command);
    }
    void select(const QItemSelection &selection,
                QItemSelectionModel::SelectionFlags command) override
    {
        // One refused row drops the whole command, not just that row, so a mixed selection changes
        // nothing.
        if (command & QItemSelectionModel::Select)
            for (const QModelIndex &index : selection.indexes())
                if (!m_shouldSelect(index.row()))
                    return;
        QItemSelectionModel::select(selection, command);
    }

private:
    std::function<bool(int)> m_shouldSelect;
};

// Watches the window's resizes for the 16 : 9 rule.
class WindowSizeFilter : public QObject
{
public:
    explicit WindowSizeFilter(MainWindowController *owner)
        : QObject(owner)
        , m_owner(owner)
    {}
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // resize() below sends a new Resize event through this same filter. The flag keeps that
        // inner event from correcting the size again; it is still reported as a frame change.
        if (event->type() == QEvent::Resize && !m_adjusting) {
            auto *window = static_cast<QWidget *>(watched);
            const QSize wanted = m_owner->windowWillResize(window->size());
            if (wanted != window->size()) {
                m_adjusting = true;
                window->resize(wanted);
                m_adjusting = false;
            }
        }
        // The frame is kept once the user has seen the window.
        const QEvent::Type type = event->type();
        if ((type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize)
            && static_cast<QWidget *>(watched)->isVisible())
            m_owner->windowFrameDidChange();
        // The event is only watched: false lets the window handle it as usual.
        return false;
    }

private:
    MainWindowController *m_owner;
    bool m_adjusting = false;
};

} // namespace

QString MainWindowController::rowName(const media::ExtFSMedia &medium)
{
    return mediumTitle(medium);
}

void MainWindowController::setMenuMaker(MenuMaker maker)
{
    menuMaker() = std::move(maker);
}

MainWindowController::MainWindowController(std::unique_ptr<FilesFoldersList> filesFolders)
    : m_filesFolders(filesFolders ? std::move(filesFolders) : std::make_unique<EmptyFilesFolders>())
{
    // The widgets must exist before awakeFromNib, which fills and connects them.
    m_ui = buildAniUI(kStatusBarHeight, kSourceListWidth, kSideBarWidth);
    awakeFromNib();
}

MainWindowController::~MainWindowController()
{
    // A window that was not shown leaves the stored frame alone. The save is made directly because
    // the next step cancels a save that is still waiting.
    if (m_frameShown)
        saveWindowFrame();
    DelayedCalls::main().cancelAll(this);
    // The menu and the tools are released while the window and its views still exist.
    if (m_menuController)
        m_menuController->destroy();
    m_menuController.reset();
    m_tools.clear();
    // Views taken out of the window are not the window's to delete.
    QPointer<QWidget> info(m_ui.deviceInfoView);
    QPointer<QWidget> description(m_ui.menuDescription);
    QPointer<QWidget> list(m_ui.deviceListView);
    // Views still inside the window are deleted with it, which turns their guarded pointers null,
    // and deleting null does nothing. Those taken out, as the source list is while the menu shows,
    // are still there and are deleted one by one.
    delete m_ui.window;
    delete info.data();
    delete description.data();
    delete list.data();
}

void MainWindowController::awakeFromNib()
{
    // 1.
    m_currentDeviceMask = 3;
    if (!s_rowCache)
        s_rowCache = new std::map<QString, RowIcon>;
    // The tools come before the pop-up, which lists their titles, and before the menu controller,
    // which is given the finished list.
    setupTools();
    // 2.
    QPalette palette = m_ui.contentView->palette();
    palette.setColor(QPalette::Window, Qt::white);
    m_ui.contentView->setPalette(palette);
    darkenDeviceInfoBackground(false);
    // 3.
    m_history = {-2};
    // The history starts with the menu alone, entry -2. The arrows have no two segments to enable
    // until setupSegmentView has run, so that method sets the index once more.
    setCurrentIndex(0);
    setupSegmentView();
    setupPopupButton();
    setupToolbar();
    // 4.
    ui::TextFormat::assignTitleAttributes(m_ui.deviceName);
    m_ui.deviceName->setWraps(true);
    m_ui.deviceName->setTruncatesLastVisibleLine(true);
    setMenuDescriptionString(localized(kWelcomeText));
    // 5.
    connect(&ui::UserDefaultsController::shared(),
            &ui::UserDefaultsController::valueChanged,
            this,
            [this](const QString &key) {
                // Other settings keys come through the same signal and are ignored.
                // setupMenuController keeps the present menu when its kind does not change.
                if (key == "UseAnimatedMenu")
                    setupMenuController();
            });
    connect(&ApplicationSideNotifier::shared(),
            &ApplicationSideNotifier::machineSupportsAnimationChanged,
            this,
            [this] { setupMenuController(); });
    setupMenuController();
    // 6.
    m_drivesVisible = true;
    m_ui.sourceList->setDelegate(this);
    // The models hold pointers to m_devices and m_volumes, not lists of their own. setDevices and
    // setVolumes therefore assign to these same vectors and then call reloadTable to have the
    // model follow them.
    m_driveModel
        = new MediaTableModel(&m_devices,
                              {[this](const media::MediaPtr &m) { return isMediaSelectable(m); },
                               [](const media::MediaPtr &m) { return smallIconForMedia(m); },
                               [this](int row) { return toolTipForRow(true, row); }},
                              this);
    m_volumeModel
        = new MediaTableModel(&m_volumes,
                              {[this](const media::MediaPtr &m) { return isMediaSelectable(m); },
                               [](const media::MediaPtr &m) { return smallIconForMedia(m); },
                               [this](int row) { return toolTipForRow(false, row); }},
                              this);
    auto *drives = ui::QMCollapsibleListItem::itemWithLabel(localized("Drives"), m_ui.driveList);
    auto *volumes = ui::QMCollapsibleListItem::itemWithLabel(localized("Volumes"), m_ui.volumeList);
    auto *files = ui::QMCollapsibleListItem::itemWithLabel(localized("Files/Folders"),
                                                           m_filesFolders->view());
    // The order is relied on throughout the class: items()[0] is the drives, [1] the volumes and
    // [2] the files and folders.
    m_ui.sourceList->setItems({drives, volumes, files});
    // 7.
    setupCustomViews();
    setMinimalWindowSize();
    setDrivesVisible(false);
    // The arena shows no source list: it comes in with the first tool.
    setViewFrame(m_ui.containerView,
                 QRectF(0, 0, m_ui.contentView->width(), m_ui.contentView->height()));
    // The list is parked just left of the window before it is taken out. showDevices finds that
    // negative position later and lets the list come in from the left edge.
    setViewFrame(m_ui.deviceListView, hideDevices());
    removeDeviceList();
    // The menu status line spans the status bar as wide as the arena has it.
    setMenuDescriptionVisible(true);
    // 9.
    m_ui.window->setObjectName("KRMainWindow");
    // Installed after the set-up, so the layout steps above are not taken for resizes by the user.
    // The filter is a child of the controller and lives as long as it does.
    m_ui.window->installEventFilter(new WindowSizeFilter(this));
    // 10.
    m_removedFilesObserver = NotificationCenter::defaultCenter().addObserver(
        kDidRemoveFilesPermanentlyNotification, [this](const Notification &n) {
            // Given a pointer, any_cast returns null for another type instead of throwing, so a
            // notification with a different object is ignored.
            if (auto paths = std::any_cast<std::vector<std::string>>(&n.object)) {
                QStringList removed;
                for (const std::string &path : *paths)
                    removed << QString::fromStdString(path);
                m_filesFolders->removePaths(removed);
            }
        });
}

namespace {

// The window's frame under its autosave name, as "x y width height".
constexpr const char *windowFrameKey()
{
    return "NSWindow Frame KRMainWindow";
}

} // namespace

void MainWindowController::windowFrameDidChange()
{
    m_frameShown = true;
    // Each move or resize replaces the waiting save, so dragging the window writes the settings
    // once, half a second after the last event, instead of at every step.
    DelayedCalls::main().cancel(this, "saveWindowFrame");
    DelayedCalls::main().perform(this, "saveWindowFrame", 0.5, [this] { saveWindowFrame(); });
}

void MainWindowController::saveWindowFrame()
{
    const std::shared_ptr<Defaults> settings = standardUserDefaults();
    if (!m_ui.window || !settings)
        return;
    // geometry() leaves out the window system's frame, and restoreWindowFrame uses setGeometry,
    // which leaves it out too. Mixing in pos() or frameGeometry() would shift the window a little
    // at every start. A stored value reads like "100 80 1000 700".
    const QRect frame = m_ui.window->geometry();
    settings->set(windowFrameKey(),
                  Value(QStringLiteral("%1 %2 %3 %4")
                            .arg(frame.x())
                            .arg(frame.y())
                            .arg(frame.width())
                            .arg(frame.height())
                            .toStdString()));
    (void) settings->synchronize();
}

void MainWindowController::restoreWindowFrame()
{
    const std::shared_ptr<Defaults> settings = standardUserDefaults();
    if (!settings)
        return;
    const QStringList parts
        = QString::fromStdString(settings->string(windowFrameKey())).split(QLatin1Char(' '));
    // A missing key gives an empty string, which splits into one part and ends here. The window
    // then keeps the place it already has.
    if (parts.size() != 4)
        return;
    int numbers[4] = {};
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        // One part that is not a whole number rejects the stored frame entirely; nothing is
        // applied by halves.
        numbers[i] = parts[i].toInt(&ok);
        if (!ok)
            return;
    }
    // A frame too small for the window's rules, or off every screen (a
    // display that is gone), is not used.
    const QRect frame(numbers[0], numbers[1], numbers[2], numbers[3]);
    if (frame.width() < m_ui.window->minimumWidth()
        || frame.height() < m_ui.window->minimumHeight())
        return;
    // With no screen known the frame is accepted, as there is nothing to test it against.
    // Otherwise an overlap with one screen is enough: a window half off the edge is still
    // restored.
    bool onScreen = QGuiApplication::screens().isEmpty();
    for (QScreen *screen : QGuiApplication::screens())
        onScreen = onScreen || screen->availableGeometry().intersects(frame);
    if (!onScreen)
        return;
    // The size rules count the menus and bars above the content: their
    // places first.
    if (QLayout *layout = m_ui.window->layout())
        layout->activate();
    // The resize that follows passes through WindowSizeFilter, so a stored size that breaks the 16
    // : 9 rule is corrected here.
    m_ui.window->setGeometry(frame);
}

void MainWindowController::setupCustomViews()
{
    const QColor listColor = QColor::fromRgbF(0.839f, 0.867f, 0.898f, 1.0f);
    for (ui::SourceMediaTableView *table : {m_ui.driveList, m_ui.volumeList}) {
        table->setItemDelegate(new ui::DeviceListCellDelegate(table));
        QPalette p = table->palette();
        p.setColor(QPalette::Base, listColor);
        p.setColor(QPalette::Window, listColor);
        table->setPalette(p);
        table->setAutoFillBackground(true);
        const bool drive = table == m_ui.driveList;
        QAbstractItemModel *model
            = drive ? static_cast<QAbstractItemModel *>(m_driveModel) : m_volumeModel;
        table->setModel(model);
        // setModel has just given the table a fresh selection model, so the replacement must come
        // after it; in the other order it would be lost. setSelectionModel does not delete the
        // model it replaces, hence the delete below.
        QItemSelectionModel *old = table->selectionModel();
        table->setSelectionModel(new MediaSelectionModel(
            model, [this, drive](int row) { return tableShouldSelectRow(drive, row); }, table));
        delete old;
        table->setToolTipDelegate(
            [this, drive](ui::SourceMediaTableView *, QAbstractItemDelegate *, int, int row) {
                return toolTipForRow(drive, row);
            });
        // Connected after the exchange, because the signal must come from the new selection model
        // and not from the one just deleted.
        connect(table->selectionModel(),
                &QItemSelectionModel::selectionChanged,
                this,
                [this, table] { tableViewSelectionDidChange(table); });
        // What was held back while the user's hand was on the rows comes
        // once it has left them.
        table->setRowsReleasedHandler([this, drive] {
            // A model that already matches its list needs no reload, so letting go of the rows
            // normally changes nothing.
            if (!(drive ? m_driveModel : m_volumeModel)->isCurrent())
                reloadTable(drive);
        });
    }
    QPalette p = m_filesFolders->view()->palette();
    p.setColor(QPalette::Window, listColor);
    m_filesFolders->view()->setPalette(p);
    m_filesFolders->view()->setAutoFillBackground(true);
}

// --- Tool table ------------------------------------------------------------------------

void MainWindowController::setupTools()
{
    // A second call would append every tool again and shift the tool numbers away from their
    // meaning.
    if (!m_tools.empty())
        return;
    std::map<QString, std::shared_ptr<PerformAnimationController>> byName;
    // One controller for each animation name. Tools that name the same animation share it through
    // the map, and a tool without a name gets a null one.
    for (const QString &name : performAnimationOrder()) {
        auto controller = std::make_shared<PerformAnimationController>(name);
        m_performControllers.push_back(controller);
        byName[name] = controller;
    }
    for (const ToolEntry &entry : toolTable()) {
        std::shared_ptr<PerformAnimationController> ac;
        if (!entry.performAnimation.isEmpty())
            ac = byName[entry.performAnimation];
        // The registry may supply a controller of its own for the entry. When it returns none, a
        // plain ToolController is made from the same table row, so each row yields exactly one
        // tool.
        std::unique_ptr<ToolController> tool = ToolControllerRegistry::make(entry, ac, this);
        if (!tool)
            tool = std::make_unique<ToolController>(entry.title,
                                                    entry.icon,
                                                    entry.nibName,
                                                    entry.description,
                                                    entry.deviceMask,
                                                    entry.uuid,
                                                    ac,
                                                    this);
        // The position in this list is the tool's number. The history, the pop-up's item data and
        // the menu controller all use it, so the order must not change once the tools are made.
        m_toolPointers.push_back(tool.get());
        m_tools.push_back(std::move(tool));
    }
}

const std::vector<ToolController *> &MainWindowController::fileTools()
{
    // Gathered once, at the first call, from tools that stay the same after set-up. The flag is
    // separate from the list because an empty result is valid too.
    if (!m_fileToolsMade) {
        for (ToolController *tool : m_toolPointers)
            if (tool->deviceMask() & (DeviceMask::Files | DeviceMask::Folders))
                m_fileTools.push_back(tool);
        m_fileToolsMade = true;
    }
    return m_fileTools;
}

uint32_t MainWindowController::currentToolAbilities() const
{
    // With no tool open the mask is 0, and refusalFor then refuses every medium: a locked one as
    // locked, the others at the latest where neither drives nor volumes are allowed.
    return m_currentTool ? m_currentTool->deviceMask() : 0;
}

int MainWindowController::indexOfTool(const ToolController *tool) const
{
    for (size_t i = 0; i < m_toolPointers.size(); ++i)
        if (m_toolPointers[i] == tool)
            return int(i);
    // Also the answer for a null tool. runEntry refuses -1 as out of range, so callers can pass
    // the result straight on.
    return -1;
}

bool MainWindowController::isMediaSelectable(const media::MediaPtr &m) const
{
    return m && refusalFor(m) == MediaRefusal::None;
}

// Tests a medium against the current tool, step by step; the first step that fails gives the
// answer. The order therefore decides which reason the user reads: a locked drive in a RAID set is
// reported as locked when the tool takes neither. New tests need a place in this order as well as
// a text in toolTipForRow.
MediaRefusal MainWindowController::refusalFor(const media::MediaPtr &m) const
{
    using namespace DeviceMask;
    if (!m)
        return MediaRefusal::ToolDisabled;
    const ToolController *tool = m_currentTool;
    const uint32_t mask = currentToolAbilities();
    // 1.
    if (tool && tool->disabled())
        return MediaRefusal::ToolDisabled;
    // 2.
    if (m->suppressedUI() && !(tool && tool->uuid() == kInformationToolID))
        return MediaRefusal::Hidden;
    // 3.
    if (!m->isMediaWritable() && !(mask & ReadOnlyDevices))
        return MediaRefusal::Locked;
    // 4.
    const bool drive = m->isKRDevice();
    // A drive passes straight on when the tool takes drives. Everything else is tested as a
    // volume, including a whole drive when the tool takes volumes but not drives.
    if (!(drive && (mask & Drives))) {
        if (!(mask & (Volumes | MountedWritableVolumes))) {
            // A volume on a disk without partitions is the whole drive.
            return m->isWholeDisk() && !m->parent() && m->hasFileSystem()
                       ? MediaRefusal::Partitionless
                       : MediaRefusal::DrivesOnly;
        }
        // The tool's pane decides which volumes it supports. Before there is a pane, HFS volumes
        // are the ones accepted.
        ToolDelegate *pane = tool ? tool->delegate() : nullptr;
        const bool supported = pane ? pane->supportsVolume(m) : m->isHFS();
        if (!supported)
            return MediaRefusal::UnsupportedVolume;
    }
    // 5.
    if (!(mask & StartupMedia) && m->containsRoot()) {
        // StartupVolumeItself admits the root volume and the application's volume, but not a drive
        // that merely contains the root: that one is still refused as the startup drive.
        if (!((mask & StartupVolumeItself) && (m->isRoot() || m->isAppRoot())))
            return MediaRefusal::Startup;
    }
    // 6.
    if ((mask & MountedWritableVolumes) && !(mask & Volumes)) {
        // Reached when the tool wants mounted, writable volumes and has no general permission for
        // volumes. With the Volumes bit set as well, an unmounted volume goes through.
        if (!m->isMounted())
            return MediaRefusal::NotMounted;
        // Two causes of one symptom: a writable medium mounted read-only is told apart from a
        // medium that cannot be written at all, because the user needs different advice for each.
        if (!m->isWritable())
            return m->isMediaWritable() ? MediaRefusal::ReadOnlyMount : MediaRefusal::Locked;
    }
    // 7.
    if ((mask & RefuseVirtual) && m->transportType() == media::Transport::Virtual
        && m->transportBus() != media::Transport::BusRAID)
        return MediaRefusal::Virtual;
    // 8.
    if (!(mask & UnsupportedSchemes) && drive && !m->hasFileSystem()
        && !m->isKRSupportedPartitionTable())
        return MediaRefusal::UnsupportedScheme;
    // 9.
    if (!(mask & RAIDMembers) && m->isRAIDMember())
        return MediaRefusal::RAIDMember;
    // 10.
    if (!(mask & SparseDrives) && drive && m->hasSparseBackingStore())
        return MediaRefusal::Sparse;
    // 11.
    if (!(mask & SparseVolumes) && !drive && m->hasSparseBackingStore())
        return MediaRefusal::Sparse;
    // 12.
    if ((mask & RawDrives) && drive && !m->canAccessRawDevice())
        return MediaRefusal::NoRawAccess;
    // 13.
    if ((mask & RawVolumes) && !drive && !m->canAccessRawDevice())
        return MediaRefusal::NoRawAccess;
    return MediaRefusal::None;
}

void MainWindowController::setToolEnabled(const QString &uuid, bool enabled)
{
    ToolController *found = nullptr;
    for (ToolController *tool : m_toolPointers)
        if (tool->uuid() == uuid)
            found = tool;
    if (!found)
        return;
    found->setDisabled(!enabled);
    // The rows depend on the current tool's state alone, so switching another tool needs no
    // reload. An unknown identifier has already returned above.
    if (found == m_currentTool) {
        reloadTable(true);
        reloadTable(false);
    }
}

bool MainWindowController::isToolRunning() const
{
    return m_currentTool && m_currentTool->delegate() && m_currentTool->delegate()->isRunning();
}

bool MainWindowController::currentToolCanSave() const
{
    return m_currentTool && m_currentTool->delegate() && m_currentTool->delegate()->canSave();
}

// --- KorvaneUI -------------------------------------------------------------------------

void MainWindowController::reloadTable(bool driveTable)
{
    // The model takes over the changed list first, then the table is scrolled to the place the
    // model returns, and last the selection is set by the new row numbers. In another order the
    // row could belong to the old list.
    MediaTableModel *model = driveTable ? m_driveModel : m_volumeModel;
    ui::SourceMediaTableView *table = driveTable ? m_ui.driveList : m_ui.volumeList;
    // The rows in view stay where they are on screen, and while the user's
    // hand is on them no row moves under it.
    const MediaTableModel::RowPlace place = model->follow(table->rowWindow());
    table->showRowFirst(place.first, place.offset);
    // The selection of a medium still listed survives the reload.
    if (m_selectedMedia) {
        const int row = model->rowOf(m_selectedMedia);
        if (row >= 0) {
            // The medium has not changed, just its row, so observers must not hear a new
            // selection. Without the blocker each refresh of the list would run
            // tableViewSelectionDidChange.
            QSignalBlocker block(table->selectionModel());
            table->selectionModel()->select(model->index(row, 0),
                                            QItemSelectionModel::ClearAndSelect);
        }
    }
}

void MainWindowController::setDevices(const std::vector<media::MediaPtr> &devices)
{
    // Asked before the reload, while the model still shows the old rows. A medium selected in the
    // other table gives false here, so losing a drive from this list does not clear a selected
    // volume.
    const bool wasListed = m_selectedMedia && m_driveModel->rowOf(m_selectedMedia) >= 0;
    m_devices = devices;
    reloadTable(true);
    // The change is reported by a direct call too, because clearSelection sends no signal when no
    // row was selected in the table, and m_selectedMedia would then keep a medium that has gone.
    if (wasListed && m_driveModel->rowOf(m_selectedMedia) < 0)
        m_ui.driveList->selectionModel()->clearSelection(),
            tableViewSelectionDidChange(m_ui.driveList);
}

void MainWindowController::setVolumes(const std::vector<media::MediaPtr> &volumes)
{
    // The same steps as for the drives: the old state is read first, and the selection is given up
    // if the selected volume was listed before and is not any more.
    const bool wasListed = m_selectedMedia && m_volumeModel->rowOf(m_selectedMedia) >= 0;
    m_volumes = volumes;
    reloadTable(false);
    if (wasListed && m_volumeModel->rowOf(m_selectedMedia) < 0)
        m_ui.volumeList->selectionModel()->clearSelection(),
            tableViewSelectionDidChange(m_ui.volumeList);
}

void MainWindowController::volumeInfoDidChange(const media::MediaPtr &medium)
{
    m_volumeModel->redrawRow(m_volumeModel->rowOf(medium));
}

void MainWindowController::deviceInfoDidChange(const media::MediaPtr &medium)
{
    m_driveModel->redrawRow(m_driveModel->rowOf(medium));
}

void MainWindowController::allMediaInfoDidChange()
{
    reloadTable(false);
    // The volumes are reloaded at once and the drives a tenth of a second later. A burst of
    // changes cancels and renews the waiting call, so the drive table is reloaded once at its end.
    DelayedCalls::main().cancel(this, "reloadDriveTable");
    QPointer<MainWindowController> self(this);
    DelayedCalls::main().perform(this, "reloadDriveTable", 0.1, [self] {
        if (self)
            self->reloadTable(true);
    });
}

void MainWindowController::removeCachedInfoForMedia(const media::MediaPtr &medium)
{
    // The next request for the row icon scales it afresh. The key has to match the one
    // smallIconForMedia builds.
    if (medium && s_rowCache)
        s_rowCache->erase(QString::fromStdString(medium->bsdName()) + ".small");
}

void MainWindowController::updateSelectedMediaOverview()
{
    updateWithMedia(m_selectedMedia);
}

void MainWindowController::setSelectedMediaIsMounted(bool mounted)
{
    m_selectedMediaIsMounted = mounted;
    emit selectedMediaIsMountedChanged(mounted);
}

void MainWindowController::setSelectedMediaCanMount(bool canMount)
{
    m_selectedMediaCanMount = canMount;
    emit selectedMediaCanMountChanged(canMount);
}

bool MainWindowController::windowIsKey() const
{
    return m_ui.window && m_ui.window->isActiveWindow();
}

void MainWindowController::setSelectedMedia(const media::MediaPtr &medium)
{
    // The cached text belongs to one medium, so it is dropped before the signal: an observer that
    // asks for the overview during the signal gets the new medium's text. Setting the same medium
    // again keeps it.
    if (medium != m_selectedMedia)
        m_selectedMediaOverview.reset();
    m_selectedMedia = medium;
    // Observers hear every set, as with a key-value observed property.
    emit selectedMediaChanged();
}

QString MainWindowController::selectedMediaOverview()
{
    // Made at the first request and kept until the medium changes or the panel is refreshed. The
    // empty text for no selection is not kept, so the next selection is not hidden by it.
    if (m_selectedMediaOverview)
        return *m_selectedMediaOverview;
    if (!m_selectedMedia)
        return QString("");
    m_selectedMediaOverview = applicationSide().overviewForMedia(m_selectedMedia);
    return *m_selectedMediaOverview;
}

void MainWindowController::setOverview(const QString &text,
                                       const QImage &icon,
                                       const QString &toolTip)
{
    // Writes to the panel alone; the cached overview stays as it is. The text lasts until the next
    // updateWithMedia, which a selection change also brings.
    m_ui.deviceDescription->setPlainText(text);
    m_ui.deviceIcon->setImage(icon);
    m_ui.deviceDescription->setToolTip(toolTip);
    m_ui.deviceIcon->setToolTip(toolTip);
}

void MainWindowController::forceMessageDisplay()
{
    // repaint() draws before it returns, so the message is drawn even when the caller then keeps
    // the main thread busy.
    m_ui.menuDescription->repaint();
}

void MainWindowController::openFiles(const QStringList &paths)
{
    m_filesFolders->addPaths(paths);
    handleFiles(paths);
}

void MainWindowController::selectToolWithID(const QString &uuid, const media::MediaPtr &medium)
{
    try {
        // One past the last tool, a value no pop-up item carries. An unknown identifier therefore
        // finds no item and leaves the tool as it is, but the medium is still selected.
        int index = int(m_toolPointers.size());
        for (size_t i = 0; i < m_toolPointers.size(); ++i)
            if (m_toolPointers[i]->uuid() == uuid) {
                index = int(i);
                break;
            }
        const int item = m_ui.toolSelectButton->findData(index);
        if (item >= 0) {
            // The tool is started by the direct call below, so the pop-up should not announce its
            // own change as well. The medium comes after the tool, because prepareTool clears the
            // selection and the new mask decides which rows can be taken.
            QSignalBlocker block(m_ui.toolSelectButton);
            m_ui.toolSelectButton->setCurrentIndex(item);
            selectTool();
        }
        if (medium)
            selectMedia(medium);
    } catch (...) {
    }
}

// --- Source list -----------------------------------------------------------------------

void MainWindowController::showDrives()
{
    setDrivesVisible(true);
}

void MainWindowController::showVolumes()
{
    setDrivesVisible(false);
}

void MainWindowController::setDrivesVisible(bool visible)
{
    deselectAll();
    const auto &items = m_ui.sourceList->items();
    if (visible) {
        // The flag alone is not enough: the expanded section is asked as well, so the drives are
        // opened again whenever another section stands open. A section the tool's mask does not
        // allow is not opened, and the flag then keeps its old value.
        if (!m_drivesVisible || m_ui.sourceList->indexOfExpandedItem() != 0) {
            if (m_currentDeviceMask & DeviceMask::Drives) {
                m_ui.sourceList->expandItem(items[0], false);
                m_drivesVisible = true;
            }
        }
    } else if (m_currentDeviceMask & (DeviceMask::Volumes | DeviceMask::MountedWritableVolumes)) {
        m_ui.sourceList->expandItem(items[1], false);
        m_drivesVisible = false;
    }
}

void MainWindowController::listWillExpandItem(ui::QMCollapsibleList *,
                                              ui::QMCollapsibleListItem *item)
{
    // A selection does not survive a change of section. Opening the files section makes
    // m_drivesVisible false as well, since the flag tells just whether the drives are the open
    // section.
    deselectAll();
    const auto &items = m_ui.sourceList->items();
    if (!items.isEmpty())
        m_drivesVisible = item == items[0];
}

void MainWindowController::deselectAll()
{
    for (QAbstractItemView *table : {static_cast<QAbstractItemView *>(m_ui.driveList),
                                     static_cast<QAbstractItemView *>(m_ui.volumeList)}) {
        // Both tables are cleared silently and the change is reported once at the end, with no
        // table, which stands for no selection. If no medium was selected, nothing is reported.
        QSignalBlocker block(table->selectionModel());
        table->selectionModel()->clearSelection();
    }
    m_filesFolders->deselectAll();
    if (m_selectedMedia)
        tableViewSelectionDidChange(nullptr);
}

void MainWindowController::selectMedia(const media::MediaPtr &medium)
{
    if (!medium)
        return;
    // While the window is hidden the request is put off by 0.2 seconds, and again each time it is
    // still hidden. The guarded pointer stops the chain if the window has been destroyed.
    if (!m_ui.sourceList->window() || !m_ui.sourceList->window()->isVisible()) {
        QPointer<MainWindowController> self(this);
        DelayedCalls::main().perform(this, "selectMedia:", 0.2, [self, medium] {
            if (self)
                self->selectMedia(medium);
        });
        return;
    }
    const auto &items = m_ui.sourceList->items();
    // Volumes are searched first, so a medium that stands in both lists, such as a disk without
    // partitions might, is selected as a volume. A medium in neither list is ignored.
    int row = m_volumeModel->rowOf(medium);
    bool drive = false;
    if (row < 0) {
        row = m_driveModel->rowOf(medium);
        drive = true;
    }
    if (row < 0)
        return;
    ui::QMCollapsibleListItem *section = items[drive ? 0 : 1];
    // The section is opened before the row is selected: listWillExpandItem clears the selection,
    // so the other order would lose it.
    if (section->isCollapsed()) {
        m_ui.sourceList->expandItem(section, false);
        m_drivesVisible = drive;
    }
    QAbstractItemView *table
        = drive ? static_cast<QAbstractItemView *>(m_ui.driveList) : m_ui.volumeList;
    table->selectionModel()->select(table->model()->index(row, 0),
                                    QItemSelectionModel::ClearAndSelect);
    // Called directly because selecting a row that is already selected sends no signal. If the
    // selection model refused the row, this reads whatever the table really has selected.
    tableViewSelectionDidChange(table);
}

QString MainWindowController::toolTipForRow(bool driveTable, int row) const
{
    MediaTableModel *model = driveTable ? m_driveModel : m_volumeModel;
    // A row kept in its place while its medium has gone.
    if (model->isGone(row))
        return localized(kCannotPerform) + " " + localized(kGoneReason);
    media::MediaPtr m = model->mediumAt(row);
    if (!m)
        return {};
    const MediaRefusal refusal = refusalFor(m);
    // A row that can be selected needs no explanation and gets an empty tip.
    if (refusal == MediaRefusal::None)
        return {};
    // The step of the selection test that refused the medium says why.
    QString reason;
    switch (refusal) {
    case MediaRefusal::None:
    case MediaRefusal::ToolDisabled:
        break;
    case MediaRefusal::Hidden:
        reason = localized(kHiddenReason);
        break;
    case MediaRefusal::Locked:
        reason = localized(kLockedReason);
        break;
    case MediaRefusal::ReadOnlyMount:
        // FAT mounted through the user-space driver, which this system
        // uses read-only where its kernel has no FAT driver.
        reason = localized(m->fsType() == media::FSType::MSDOS && m->isMountedThroughUserSpace()
                               ? kReadOnlyFATReason
                               : kReadOnlyMountReason);
        break;
    case MediaRefusal::DrivesOnly:
        reason = localized(kDrivesOnlyReason);
        break;
    case MediaRefusal::Partitionless:
        reason = localized(kPartitionlessReason);
        break;
    case MediaRefusal::UnsupportedVolume: {
        // The pane that refused the volume words the reason. Without a pane the reason stays
        // empty.
        ToolDelegate *pane = m_currentTool ? m_currentTool->delegate() : nullptr;
        reason = pane ? pane->unsupportedVolumeReason(m) : QString();
        break;
    }
    case MediaRefusal::Startup:
        reason = localized(kStartupReason);
        break;
    case MediaRefusal::NotMounted:
        reason = localized(kNotMountedReason);
        break;
    case MediaRefusal::Virtual:
        reason = localized(kVirtualReason);
        break;
    case MediaRefusal::UnsupportedScheme:
        reason = localized(kSchemeReason);
        break;
    case MediaRefusal::RAIDMember:
        reason = localized(kRAIDReason);
        break;
    case MediaRefusal::Sparse:
        reason = localized(kSparseReason);
        break;
    case MediaRefusal::NoRawAccess:
        reason = localized(kRawAccessReason);
        break;
    }
    // The general sentence stands alone when there is no reason, as for a disabled tool. A locked
    // medium gives "The current operation cannot be performed on this drive." followed by the
    // sentence about unlocking it.
    QString text = localized(kCannotPerform);
    if (!reason.isEmpty())
        text += " " + reason;
    return text;
}

bool MainWindowController::tableShouldSelectRow(bool driveTable, int row) const
{
    return shouldSelectMedia((driveTable ? m_driveModel : m_volumeModel)->mediumAt(row));
}

void MainWindowController::tableViewSelectionDidChange(QAbstractItemView *table)
{
    // Observers of the signals sent below may change the selection and come back here. The inner
    // call is ignored, so the outer one finishes with the medium it has read.
    if (m_inSelectionChange)
        return;
    m_inSelectionChange = true;
    media::MediaPtr medium;
    // A null table means that nothing is selected; deselectAll and the files list call it that
    // way.
    if (table && table->selectionModel()->hasSelection()) {
        const QModelIndexList rows = table->selectionModel()->selectedIndexes();
        if (!rows.isEmpty()) {
            MediaTableModel *model = table == m_ui.driveList ? m_driveModel : m_volumeModel;
            medium = model->mediumAt(rows.front().row());
        }
    }
    // An exception from an observer ends here, so the mount state and the panel below are still
    // brought up to date.
    try {
        setSelectedMedia(medium);
    } catch (...) {
        if (medium)
            QMLogCaughtException("-[MainWindowController tableViewSelectionDidChange:]", 117);
    }
    if (!medium) {
        setSelectedMediaCanMount(false);
        setSelectedMediaIsMounted(false);
    } else {
        // The root volume and hidden HFS volumes are reported as not mountable whatever canMount()
        // would say.
        setSelectedMediaCanMount(medium->isRoot() || medium->isHiddenHFS() ? false
                                                                           : medium->canMount());
        setSelectedMediaIsMounted(medium->isMounted());
    }
    updateWithMedia(m_selectedMedia);
    m_inSelectionChange = false;
}

// --- Device information panel --------------------------------------------------------------

void MainWindowController::initNoSelectionMsg()
{
    m_ui.deviceDescription->setPlainText(QString());
    m_selectedMediaOverview.reset();
    m_ui.deviceDescription->setToolTip(QString());
    m_ui.deviceIcon->setToolTip(QString());
    const uint32_t mask = currentToolAbilities();
    QString title;
    // The prompt follows the mask: both bits name both kinds, a volume bit without that pair asks
    // for a volume, and anything else, even a mask of 0, asks for a drive.
    if ((mask & DeviceMask::Drives) && (mask & DeviceMask::Volumes))
        title = localized("Select a Drive or Volume");
    else if (mask & (DeviceMask::Volumes | DeviceMask::MountedWritableVolumes))
        title = localized("Select a Volume");
    else
        title = localized("Select a Drive");
    m_ui.deviceName->setStringValue(title);
    ui::TextFormat::assignTitleAttributes(m_ui.deviceName);
    m_ui.deviceIcon->setImage(ui::kitImageNamed("selection"));
}

void MainWindowController::updateWithMedia(const media::MediaPtr &medium)
{
    QImage icon = medium ? media::MediaIcons::shared().icon(medium) : QImage();
    // The "selection" image stands in both for no medium and for a medium whose icon is null, so
    // the place is not left empty.
    m_ui.deviceIcon->setImage(icon.isNull() ? ui::kitImageNamed("selection") : icon);
    m_ui.deviceIcon->setToolTip(QString());
    if (!medium)
        initNoSelectionMsg();
    else
        setOverviewWithMedia(medium);
}

void MainWindowController::setOverviewWithMedia(const media::MediaPtr &medium)
{
    // The overview is asked for anew here, not taken from the cache, and then replaces the cached
    // text. The panel and selectedMediaOverview so agree after a refresh.
    const QString overview = applicationSide().overviewForMedia(medium);
    m_ui.deviceDescription->setPlainText(overview);
    m_ui.deviceDescription->setToolTip(QString());
    m_selectedMediaOverview = overview;
    // The name the medium's row shows.
    m_ui.deviceName->setStringValue(mediumTitle(*medium));
    ui::TextFormat::assignTitleAttributes(m_ui.deviceName);
}

void MainWindowController::darkenDeviceInfoBackground(bool dark)
{
    setDeviceInfoColor(dark ? QColor::fromRgbF(0.9f, 0.9f, 0.9f) : QColor(Qt::white));
}

void MainWindowController::setDeviceInfoColor(const QColor &color)
{
    m_ui.deviceInfoView->setColor(color);
    // The text browser paints its own background from the Base colour; without this it would stand
    // out as a block of another colour in the panel.
    QPalette p = m_ui.deviceDescription->palette();
    p.setColor(QPalette::Base, color);
    m_ui.deviceDescription->setPalette(p);
}

QWidget *MainWindowController::deviceInfoView() const
{
    return m_ui.deviceInfoView;
}

QWidget *MainWindowController::mainSpinner() const
{
    return m_ui.deviceSpinner;
}

QWidget *MainWindowController::menuDescriptionView() const
{
    return m_ui.menuDescription;
}

// --- Layout services ----------------------------------------------------------------------------

QRectF MainWindowController::hideDevices() const
{
    // Only works out where the hidden list belongs; the caller moves it there. A list 220 wide
    // goes to x = -220, just outside the left edge.
    QRectF f = viewFrame(m_ui.deviceListView);
    f.moveLeft(-f.width());
    return f;
}

QRectF MainWindowController::showDevices(uint32_t mask)
{
    using namespace DeviceMask;
    const QRectF container = viewFrame(m_ui.containerView);
    QRectF f = viewFrame(m_ui.deviceListView);
    // setY moves the top edge and leaves the bottom one, which changes the height. The height must
    // therefore be set after it.
    f.setY(0);
    f.setHeight(container.height());
    // A list that is out of the window is put back first. If it was parked to the left it starts
    // exactly one width outside, so an animation to the returned frame brings it in from the edge.
    if (!m_ui.deviceListView->parentWidget()) {
        if (f.x() < 0)
            f.moveLeft(-f.width());
        setViewFrame(m_ui.deviceListView, f);
        addSubview(m_ui.contentView, m_ui.deviceListView, m_ui.containerView, Place::Below);
        setResizeMask(m_ui.deviceListView, Resize::Height | Resize::RightMargin);
    }
    // Stored before the sections are switched: showVolumes and showDrives end in setDrivesVisible,
    // which opens a section only if this mask allows it.
    m_currentDeviceMask = mask;
    const auto &items = m_ui.sourceList->items();
    items[0]->setEnabled(mask & Drives);
    if (!(mask & Drives) && m_drivesVisible)
        showVolumes();
    items[1]->setEnabled(mask & (Volumes | MountedWritableVolumes));
    if (!(mask & (Volumes | MountedWritableVolumes)) && !m_drivesVisible)
        showDrives();
    // The result is the target frame, and the list itself has not moved there yet. A tool that
    // takes just files gets a target outside the window, so no source list appears for it.
    f.moveLeft((mask & (Drives | Volumes | MountedWritableVolumes)) ? 0 : -f.width());
    return f;
}

void MainWindowController::removeDeviceList()
{
    removeFromSuperview(m_ui.deviceListView);
}

QRectF MainWindowController::frameForStatusContent(bool statusContent,
                                                   bool withDeviceList,
                                                   bool wideLeft,
                                                   bool wideRight,
                                                   bool inPlace,
                                                   QWidget *view)
{
    if (!view)
        return {};
    QRectF f = viewFrame(view);
    // The hidden place is directly above the bar, at the same x and width. Nothing is moved; the
    // caller gets the frame as a target.
    if (!statusContent) {
        f.moveTop(-f.height());
        return f;
    }
    // In a content view 1000 wide without the list, the narrow sides give x = 45 and a width of
    // 910, which leaves 45 on the right. With both sides wide it is x = 120 and a width of 735,
    // leaving 145.
    double width = m_ui.contentView->width() - 40.0;
    if (withDeviceList)
        width -= viewFrame(m_ui.deviceListView).width();
    double x = 20;
    if (wideLeft) {
        x += 100;
        width -= 100;
    } else {
        x += 25;
        width -= 25;
    }
    width -= wideRight ? 125 : 25;
    // In a window still hidden the status bar's children may stand as laid
    // out for an earlier width of the bar (they follow the new one when the
    // window shows): the frame is made for that width too. The bar spans
    // the container: the content view, less the source list when it shows.
    if (!m_ui.window->isVisible()) {
        // If the bar is still laid out 800 wide in a content view of 1000, the width is made 200
        // smaller. When the bar grows to 1000 the view grows with it, because its resize mask
        // follows the width, and ends at the intended size.
        const double barWidth = m_ui.contentView->width()
                                - (withDeviceList ? viewFrame(m_ui.deviceListView).width() : 0.0);
        width += laidOutSize(m_ui.statusBarMain).width() - barWidth;
    }
    // setX moves the left edge alone and so alters the width; setWidth must follow it.
    f.setX(x);
    f.setWidth(width);
    // The view is put into the bar at its hidden place, below the left part in the stacking order,
    // and the caller slides or sets it to the returned frame. With inPlace the view is left where
    // it is and only the frame is worked out.
    if (!inPlace) {
        QRectF hidden = f;
        hidden.moveTop(-f.height());
        setViewFrame(view, hidden);
        addSubview(m_ui.statusBarMain, view, m_ui.statusBarLeft, Place::Below);
        setResizeMask(view, Resize::Width | Resize::BottomMargin);
    }
    f.moveTop(0);
    return f;
}

void MainWindowController::slideStatusInfoIn(
    QWidget *view, bool withDeviceList, bool wideLeft, bool wideRight, bool blocking)
{
    if (!view)
        return;
    const QRectF target
        = frameForStatusContent(true, withDeviceList, wideLeft, wideRight, false, view);
    ui::AnimationHelper::scrollViews({view},
                                     {target},
                                     ui::AnimationHelper::kDefaultDuration,
                                     blocking ? ui::AnimationBlockingMode::Blocking
                                              : ui::AnimationBlockingMode::NonBlocking);
}

void MainWindowController::slideStatusInfoOutBlocking(bool blocking)
{
    QWidget *view = statusInfo();
    if (!view)
        return;
    QRectF f = viewFrame(view);
    // From its place at 0 the view goes up by its own height, out of the bar.
    f.moveTop(f.y() - f.height());
    QPointer<ui::KRViewAnimation> running = ui::AnimationHelper::scrollViews(
        {view},
        {f},
        ui::AnimationHelper::kDefaultDuration,
        blocking ? ui::AnimationBlockingMode::Blocking : ui::AnimationBlockingMode::NonBlocking);
    // A running animation still needs the view, so it is removed when the animation object is
    // destroyed. After a blocking slide, or when there is no animation, it is removed at once. The
    // guarded pointer covers a view deleted in the meantime.
    if (running && !blocking) {
        QPointer<QWidget> v(view);
        connect(running, &QObject::destroyed, this, [v] {
            if (v)
                removeFromSuperview(v);
        });
    } else {
        removeFromSuperview(view);
    }
}

QWidget *MainWindowController::statusInfo() const
{
    for (QObject *child : m_ui.statusBarMain->children()) {
        auto *view = qobject_cast<QWidget *>(child);
        // The first child that is neither side part counts as the content. isHidden() is asked
        // rather than isVisible(), because in a window not yet shown no child is visible although
        // it may well be in use.
        if (view && view != m_ui.statusBarLeft && view != m_ui.statusBarRight && !view->isHidden())
            return view;
    }
    return nullptr;
}

// --- Items ---------------------------------------------------------------------------------------

namespace {

bool toolTakes(uint32_t mask, const QStringList &paths)
{
    if (paths.isEmpty())
        return false;
    // The first path alone decides whether the items are treated as folders or as files.
    const bool folder = QFileInfo(paths.front()).isDir();
    if (!(mask & (folder ? DeviceMask::Folders : DeviceMask::Files)))
        return false;
    if (paths.size() > 1
        && !(mask & (DeviceMask::Files | DeviceMask::MultipleItems | DeviceMask::Folders)))
        return false;
    return true;
}

} // namespace

namespace {

FileOperationChooser &programFileOperationChooser()
{
    static FileOperationChooser chooser;
    return chooser;
}

} // namespace

void MainWindowController::setDefaultFileOperationChooser(FileOperationChooser chooser)
{
    programFileOperationChooser() = std::move(chooser);
}

void setDefaultFileOperationChooser(FileOperationChooser chooser)
{
    MainWindowController::setDefaultFileOperationChooser(std::move(chooser));
}

void MainWindowController::handleFiles(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    ToolController *tool = nullptr;
    // A tool that is already open and can take the paths gets them without a question.
    if (m_currentTool && toolTakes(m_currentTool->deviceMask(), paths)) {
        tool = m_currentTool;
    } else {
        const bool onMenu = !m_currentTool;
        if (onMenu && m_menuController)
            m_menuController->setTracking(false);
        std::vector<ToolController *> offered;
        // The bits a tool must have to be offered. One folder asks for Folders, one file for
        // Files, and two or more paths for Files, Folders and MultipleItems together, whatever the
        // paths are; the loop below demands all of the bits, not one of them.
        uint32_t required;
        if (paths.size() > 1)
            required = DeviceMask::Files | DeviceMask::MultipleItems | DeviceMask::Folders;
        else if (QFileInfo(paths.front()).isDir())
            required = DeviceMask::Folders;
        else
            required = DeviceMask::Files;
        for (ToolController *t : fileTools())
            if ((t->deviceMask() & required) == required)
                offered.push_back(t);
        // The window's own chooser goes before the one set for the whole program. With neither, or
        // when the chooser returns null, no tool is chosen and the paths are not handed to one.
        if (m_chooser)
            tool = m_chooser(paths, offered);
        else if (const FileOperationChooser &chooser = programFileOperationChooser())
            tool = chooser(paths, offered);
        // Switched back on before the early return below, so a cancelled choice leaves the menu as
        // it was.
        if (onMenu && m_menuController)
            m_menuController->setTracking(true);
        if (!tool)
            return;
    }
    if (tool != m_currentTool) {
        const int index = indexOfTool(tool);
        // Fails for instance when the open tool refuses to quit. The files must then not reach a
        // tool that is not on the screen.
        if (!runEntry(index)) {
            ui::systemBeep();
            return;
        }
        // The start may already have recorded this entry, through the menu or without one.
        // newEntry ignores an entry equal to the current one, so the tool does not appear twice in
        // the history.
        newEntry(index);
    }
    if (ToolDelegate *pane = tool->delegate()) {
        if (paths.size() == 1)
            pane->setFile(paths.front());
        else
            pane->setFiles(paths);
    }
}

void MainWindowController::filesFoldersSelectionChanged(const QString &path)
{
    // A null string means that nothing is selected any more. An empty string that is not null is a
    // different value and goes to handleFiles.
    if (path.isNull())
        tableViewSelectionDidChange(nullptr);
    else
        handleFiles({path});
}

bool MainWindowController::applicationShouldTerminate()
{
    if (!m_currentTool)
        return true;
    // The tool has the last word: a refusal here keeps the application running. On the menu there
    // is nothing to ask.
    return m_currentTool->quitTool();
}

// --- Window size -------------------------------------------------------------------------------

namespace {

double chromeHeight(const QMainWindow *window, const QWidget *content)
{
    // The part of the window's height that is not content, such as the menu and tool bars. It is
    // measured each time because the bars get their final height from the layout.
    return window->height() - content->height();
}

} // namespace

void MainWindowController::setMinimalWindowSize()
{
    const double border = 0;
    const double chrome = chromeHeight(m_ui.window, m_ui.contentView);
    // The menu area below the status bar is to be 16 : 9 at the smallest width. A width of 960,
    // for example, needs 540, to which the window's bars and the status bar are added.
    const double minHeight = (kMinimumWidth - border) * 9.0 / 16.0 + chrome + kStatusBarHeight;
    m_ui.window->setMinimumSize(int(kMinimumWidth), int(std::lround(minHeight)));
}

QSize MainWindowController::windowWillResize(const QSize &requested) const
{
    const double border = 0;
    const double chrome = chromeHeight(m_ui.window, m_ui.contentView) + kStatusBarHeight;
    const double w = requested.width();
    const double h = requested.height();
    // With 100 of bars, a width of 1600 wants a height of 1000. A request of 1600 by 1200 is too
    // high and becomes 1600 by 1000. One of 1600 by 820 is too wide: 720 times 16 / 9 gives 1280
    // by 820. One side is kept and the other shrinks, so the result stays inside the request apart
    // from rounding.
    const double wanted = (w - border) * 9.0 / 16.0 + chrome;
    if (h > wanted)
        return QSize(int(w), int(std::lround(wanted)));
    return QSize(int(std::lround((h - chrome) * 16.0 / 9.0 + border)), int(h));
}

// --- Navigation ---------------------------------------------------------------------------------

void MainWindowController::setupToolbar()
{
    for (ui::KRToolbarViewItem *item : m_ui.toolbarItems)
        item->setTarget(this);
    connect(m_ui.showAllButton, &QAbstractButton::clicked, this, [this] { showMainmenu(); });
    validateToolbarItems();
}

void MainWindowController::setupSegmentView()
{
    ui::QMSegmentedControl *control = m_ui.backForwardButton;
    control->setSegmentCount(2);
    // No labels: the back and forward arrows.
    control->setImage(ui::kitImageNamed("NSGoLeftTemplate"), 0);
    control->setImage(ui::kitImageNamed("NSGoRightTemplate"), 1);
    connect(control, &ui::QMSegmentedControl::segmentChosen, this, [this](int segment) {
        changeEntry(segment);
    });
    // The index is unchanged, but now there are two segments whose buttons can be enabled or
    // disabled.
    setCurrentIndex(m_currentIndex);
}

void MainWindowController::setupPopupButton()
{
    ui::ToolbarPopUpButton *popup = m_ui.toolSelectButton;
    QSignalBlocker block(popup);
    popup->clear();
    // Item 0 is the menu with the value -2 and item 1 the separator, so the tool with number i
    // stands at item i + 2. prepareTool counts on this offset.
    popup->addItem(localized("Main Menu"), -2);
    popup->insertSeparator(1);
    for (size_t i = 0; i < m_toolPointers.size(); ++i)
        popup->addItem(m_toolPointers[i]->title(), int(i));
    popup->setCurrentIndex(0);
    // activated is sent for a choice by the user and not when the program sets the index, so this
    // does not start a tool a second time.
    connect(popup, &QComboBox::activated, this, [this](int) { selectTool(); });
}

void MainWindowController::setCurrentIndex(int index)
{
    m_currentIndex = index;
    // With the history -2, 3, 5 and index 1, both arrows are on; at index 2 only the back arrow
    // is. The guard covers the first call, made before the segments exist.
    if (m_ui.backForwardButton && m_ui.backForwardButton->segmentCount() == 2) {
        m_ui.backForwardButton->segmentButton(0)->setEnabled(index > 0);
        m_ui.backForwardButton->segmentButton(1)->setEnabled(index < m_history.size() - 1);
    }
    emit currentIndexChanged(index);
}

void MainWindowController::newEntry(int index)
{
    try {
        if (m_currentIndex >= 0 && m_currentIndex < m_history.size()
            && m_history[m_currentIndex] == index)
            return;
        // Of the negative values only -2, the menu, is an entry; -1 and the like are not recorded.
        if (index < 0 && index != -2)
            return;
        // A new entry cuts off what lay ahead. With -2, 3, 5 at index 1, opening tool 7 gives -2,
        // 3, 7 at index 2, and the forward arrow goes off.
        while (m_history.size() > m_currentIndex + 1)
            m_history.removeLast();
        m_history.append(index);
        setCurrentIndex(int(m_history.size()) - 1);
    } catch (...) {
        QMLogCaughtException("-[MainWindowController newEntry:]", 659);
    }
}

// Opens a tool by number, or the menu for -2, and tells whether the change was accepted. Callers
// move the history only on true, so a refused change leaves the arrows as they were.
bool MainWindowController::runEntry(int index)
{
    if (index == -2) {
        if (!m_currentTool)
            return false;
        if (m_menuController && m_menuController->isFadingOut() && m_currentTool->delegate())
            m_currentTool->delegate()->runTool();
        // Asked before anything is taken down: a tool that refuses stays open with the menu, the
        // pop-up and the history untouched.
        if (!m_currentTool->quitTool())
            return false;
        ToolController *tool = m_currentTool;
        if (m_menuController)
            m_menuController->returnToMenuFromTool(tool);
        else
            tool->remove();
        setMenuDescriptionVisible(true);
        if (m_menuController && indexOfTool(tool) >= m_menuController->mainEntriesCount())
            m_menuController->showMainMenu(false);
        setCurrentTool(nullptr);
        QSignalBlocker block(m_ui.toolSelectButton);
        m_ui.toolSelectButton->setCurrentIndex(0);
        return true;
    }
    if (index < 0 || index >= int(m_toolPointers.size()))
        return false;
    // From tool to tool there is no detour through the menu. The old tool has to agree and leave
    // before the new one becomes current, and recording the entry is left to the caller.
    if (m_currentTool) {
        if (m_currentTool == m_toolPointers[size_t(index)])
            return false;
        if (!m_currentTool->quitTool())
            return false;
        m_currentTool->remove();
        prepareTool(index);
        runTool();
        return true;
    }
    // With a menu the rest comes back through menuControllerDidSelectTool, which prepares the
    // tool, and menuControllerShouldRunTool, which records and runs it. True means here that the
    // request was passed on, not that the tool is already running. Without a menu the same three
    // steps are made at once.
    if (m_menuController)
        m_menuController->toolSelected(index);
    else {
        prepareTool(index);
        newEntry(index);
        runTool();
    }
    return true;
}

void MainWindowController::setCurrentTool(ToolController *tool)
{
    // Sent on both sides of the change, so an observer sees the old state and then the new one.
    // prepareTool does the same.
    emit currentToolCanSaveChanged();
    m_currentTool = tool;
    emit currentToolCanSaveChanged();
}

void MainWindowController::changeEntry(int segment)
{
    if (segment == 1) {
        if (m_currentIndex >= m_history.size() - 1)
            return;
        const int position = m_currentIndex + 1;
        // The index follows only if the entry was opened. With -2, 3 at index 1, back runs entry
        // -2 and moves to 0; if tool 3 refuses to quit, the index stays 1.
        if (runEntry(m_history[position]))
            setCurrentIndex(position);
    } else if (segment == 0) {
        if (m_currentIndex < 1)
            return;
        const int position = m_currentIndex - 1;
        if (runEntry(m_history[position]))
            setCurrentIndex(position);
    }
}

void MainWindowController::showMainmenu()
{
    if (runEntry(-2))
        newEntry(-2);
}

void MainWindowController::selectTool()
{
    const int item = m_ui.toolSelectButton->currentIndex();
    if (item < 0)
        return;
    // The first item is the menu; the others carry their tool number as item data.
    const int index = item == 0 ? -2 : m_ui.toolSelectButton->itemData(item).toInt();
    if (runEntry(index))
        newEntry(index);
}

void MainWindowController::prepareTool(int index)
{
    // Done while the old tool is still current: a medium chosen under its rules may not suit the
    // new one. The index must be a valid tool number, as it is not checked here.
    deselectAll();
    ToolController *tool = m_toolPointers[size_t(index)];
    emit currentToolCanSaveChanged();
    m_currentTool = tool;
    tool->prepareMainview();
    emit currentToolCanSaveChanged();
    {
        QSignalBlocker block(m_ui.toolSelectButton);
        m_ui.toolSelectButton->setCurrentIndex(index + 2);
    }
    // Reads the mask of m_currentTool for its prompt, so it has to come after the assignment
    // above. deselectAll refreshes the panel only if a medium was selected, which is why the
    // prompt is set here in any case.
    initNoSelectionMsg();
    setMenuDescriptionVisible(false);
    const uint32_t mask = tool->deviceMask();
    m_ui.sourceList->items()[2]->setEnabled(mask & (DeviceMask::Files | DeviceMask::Folders));
    m_filesFolders->setFlags(mask);
}

void MainWindowController::runTool()
{
    if (m_currentTool)
        m_currentTool->runMainview();
}

void MainWindowController::disableNavigation()
{
    // A count, not a switch, so that nested users do not free each other's lock: two calls here
    // need two of restoreNavigation before the toolbar works again.
    ++m_navigationDisabled;
    validateToolbarItems();
}

void MainWindowController::restoreNavigation()
{
    // A restore without a matching disable is ignored, which keeps the count from going below
    // zero.
    if (m_navigationDisabled >= 1) {
        --m_navigationDisabled;
        if (m_navigationDisabled == 0)
            enableNavigation();
    }
    validateToolbarItems();
}

void MainWindowController::enableNavigation()
{
    // Drops all locks at once, however many are held; a later restoreNavigation then finds zero
    // and does nothing to the count.
    m_navigationDisabled = 0;
    validateToolbarItems();
}

bool MainWindowController::validateToolbarViewItem(ui::KRToolbarViewItem *)
{
    return m_navigationDisabled == 0;
}

void MainWindowController::validateToolbarItems()
{
    for (ui::KRToolbarViewItem *item : m_ui.toolbarItems)
        item->validate();
}

// --- Tool menu -------------------------------------------------------------------------------------

void MainWindowController::setupMenuController()
{
    const QString wanted = applicationSide().showAnimatedMenu() ? QString("MenuAnimationController")
                                                                : QString("StaticMenuController");
    // Comes first so that an unrelated change does not tear down a working menu.
    if (m_menuController && m_menuController->className() == wanted)
        return;
    std::unique_ptr<MenuController> made;
    if (menuMaker())
        made = menuMaker()(wanted);
    if (!made)
        made = std::make_unique<StaticMenuController>();
    // Needed after the fallback. If the animated menu is wanted but the maker gives none, a static
    // one is made; when a static one is already in use, the new one is dropped here instead of
    // replacing its equal.
    if (m_menuController && m_menuController->className() == made->className())
        return;
    if (m_menuController)
        m_menuController->destroy();
    m_menuController = std::move(made);
    // Tools and delegate are set before the start, because a starting menu reports to the delegate
    // and needs the tool list. With a tool open the new menu is not started, so it does not cover
    // the tool.
    m_menuController->setTools(m_toolPointers);
    m_menuController->setDelegate(this);
    if (!m_currentTool)
        m_menuController->startMenu();
}

QRectF MainWindowController::menuFrame() const
{
    const double W = m_ui.contentView->width();
    const double H = m_ui.contentView->height();
    const double S = viewFrame(m_ui.statusBarMain).height();
    // The content area below the status bar: 1000 by 600 with a bar of 40 gives a frame at y = 40,
    // 1000 wide and 560 high.
    return QRectF(0, S, W, H - S);
}

void MainWindowController::updateStatusDescriptionTool(int index)
{
    QString text;
    if (index == kMenuBack)
        text = localized("Back to main Korvane tools");
    else if (index == kMenuMore)
        text = localized("More Korvane tools");
    else if (index == kMenuNothing)
        text = (!m_menuController || m_menuController->viewingMainMenu())
                   ? localized(kWelcomeText)
                   : localized(kSecondPageText);
    else if (index >= 0 && index < int(m_toolPointers.size()))
        text = m_toolPointers[size_t(index)]->description();
    // A number that is neither a special value nor a tool leaves the text empty, which clears the
    // line. While there is no menu controller, kMenuNothing counts as the first page.
    setMenuDescriptionString(text);
}

void MainWindowController::setMenuDescriptionString(const QString &text)
{
    m_ui.menuDescription->setStringValue(text);
    ui::TextFormat::assignDescriptionAttributes(m_ui.menuDescription);
}

QString MainWindowController::menuDescriptionText() const
{
    return m_ui.menuDescription->stringValue();
}

void MainWindowController::setMenuDescriptionVisible(bool visible)
{
    if (visible) {
        const QRectF f
            = frameForStatusContent(true, false, false, false, false, m_ui.menuDescription);
        // Puts the line straight into place, without a slide: frameForStatusContent has just added
        // it to the bar at the hidden position above.
        setViewFrame(m_ui.menuDescription, f);
    } else {
        removeFromSuperview(m_ui.menuDescription);
    }
}

void MainWindowController::menuControllerWillStart(MenuController *menu)
{
    QWidget *view = menu->view();
    // Set at every start, since the window may have been resized while the menu's view was out of
    // it. The view is added to the content only if it is not there already.
    setViewFrame(view, menuFrame());
    if (view->parentWidget() != m_ui.contentView)
        addSubview(m_ui.contentView, view, m_ui.containerView, Place::Above);
    setResizeMask(view, Resize::Width | Resize::Height);
}

void MainWindowController::menuControllerDidSelectTool(MenuController *, int tool)
{
    prepareTool(tool);
}

void MainWindowController::menuControllerDidHoverTool(MenuController *, int tool)
{
    updateStatusDescriptionTool(tool);
}

void MainWindowController::menuControllerDidShowMenu(MenuController *)
{
    // Nothing is under the pointer yet, so the text for the page now showing is set.
    updateStatusDescriptionTool(kMenuNothing);
}

void MainWindowController::menuControllerShouldRunTool(MenuController *, int tool)
{
    // The tool was prepared earlier, in menuControllerDidSelectTool. runTool uses m_currentTool
    // and not the number given here, so this call must follow that one.
    newEntry(tool);
    runTool();
}

} // namespace kr::app
