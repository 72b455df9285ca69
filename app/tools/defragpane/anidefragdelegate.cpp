/*
 * Drives the defragmentation pane: it builds the block map, legend and fragmented-file table, and
 * passes the work to an engine held in m_classic. The engine lives from prepareTool to
 * leavingTool, so nearly every method that uses it tests it for null first. Selecting a volume
 * resets the engine and loads its map; a start then passes through confirmation, an unmount if the
 * volume is mounted, and performActionWithAC. During the run the engine's map updates come to this
 * object, which turns them into animation images. Afterwards, if the run had unmounted the volume,
 * the pane waits for a mount notification and selects the volume again.
 */
#include "app/tools/defragpane/anidefragdelegate.h"

#include "app/applicationside.h"
#include "app/autoresize.h"
#include "app/localized.h"
#include "app/medianames.h"
#include "app/panehost.h"
#include "app/performanimationcontroller.h"
#include "app/toolcontroller.h"
#include "app/toolinterface.h"
#include "app/tools/confirm/confirmoperation.h"
#include "app/tools/defrag/defragrules.h"
#include "app/tools/defragpane/defragcomposition.h"
#include "app/tools/engines/paneunmount.h"
#include "framework/application.h"
#include "framework/product/productlogger.h"
#include "platform/delayedcalls.h"
#include "uikit/beep.h"
#include "uikit/gradienttabbar.h"
#include "uikit/kitview.h"
#include "uikit/legendview.h"
#include "uikit/progressspinner.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"
#include "uikit/userdefaultscontroller.h"

#include <QEvent>
#include <QHeaderView>

#include <exception>

namespace kr::app {

namespace {

constexpr const char *kPerformAfterUnmount = "performActionWithAC:";
// The reselection after a mount is queued and cancelled under this one key, so both places have to
// use the same string.
constexpr const char *kSelectAfterMount = "selectedMediaDidChange:";
constexpr const char *kDeselectAll = "deselectAll";
constexpr double kSolidStateDelay = 30;
constexpr double kDefaultFragWarningThreshold = 25;
constexpr double kScrubWidth = 24;
constexpr double kScrubSpacing = 8;

// The same text is shown when a load starts and compared with the verdict when it ends, so both
// uses must come from here.
QString loadingText()
{
    return localized("Loading fragmentation info") + QChar(0x2026);
}

QString noVolumeText()
{
    return localized("No volume selected.");
}

// Without an application object this falls back to 2^32 bytes, which is 4 GiB. The cast comes
// before the shift because shifting a 32-bit int by 32 is undefined.
uint64_t machineMemory()
{
    if (QMApplication *app = QMApp())
        return app->physicalMemory();
    return uint64_t(1) << 32;
}

// Gathers the plain facts the defrag rules decide on. The two flags are passed in because they
// depend on the pane's state, while the rest is read from the volume.
DefragVolumeFacts factsFor(const media::ExtFSMedia &v, bool allowed, bool noFreeSpace)
{
    DefragVolumeFacts facts;
    facts.allowed = allowed;
    facts.noFreeSpace = noFreeSpace;
    facts.appRootExclusive = v.isAppRootExclusive();
    facts.solidState = v.isSolidState();
    facts.isRoot = v.isRoot();
    return facts;
}

} // namespace

AniDefragDelegate::AniDefragDelegate(QWidget *view, QObject *parent)
    : ToolDelegate(parent)
    , physicalMemory(machineMemory)
    , m_view(view)
{
    // The children get their sizes from layoutViews at the end, so only the order in which they
    // depend on each other matters here.
    tabBar = new ui::GradientTabBar(view);
    tabBar->setObjectName("tabBar");
    tabView = new QStackedWidget(view);
    tabView->setObjectName("tabView");

    // Tab 0: the block map with its strip, the legend and the verdict.
    volumeFragView = new QWidget;
    volumeFragView->setObjectName("volumeFragView");
    scrubView = new DefragScrubView(volumeFragView);
    scrubView->setObjectName("scrubView");
    scrollView = new KRDefragScrollView(volumeFragView);
    scrollView->setObjectName("scrollView");
    diskMapView = new KRDefragView;
    diskMapView->setObjectName("diskMapView");
    // The map, its scroll view and the strip are linked in both directions; the file list and the
    // animation images take the map pointer later, so the map has to exist before them.
    scrollView->setDefragView(diskMapView);
    diskMapView->setScrubView(scrubView);
    scrubView->setDefragView(diskMapView);
    const QString names[4]
        = {localized("Free"), localized("Used"), localized("Header"), localized("Fragmented")};
    // Pointers to the four member pointers let one loop create the swatches. The order must match
    // the names above and the array in layoutViews, or labels and colours no longer pair up.
    QPointer<ui::KRLegendColorView> *swatches[4]
        = {&colorFree, &colorUsed, &colorHeader, &colorFragmented};
    for (int i = 0; i < 4; ++i) {
        *swatches[i] = new ui::KRLegendColorView(volumeFragView);
        m_legendLabels[i] = new QLabel(names[i], volumeFragView);
    }
    loadProgress = new ui::QMProgressSpinner(volumeFragView);
    loadProgress->setObjectName("loadProgress");
    loadProgressMsg = new ui::TextField(volumeFragView);
    loadProgressMsg->setObjectName("loadProgressMsg");
    loadProgressMsg->setWraps(true);
    tabView->addWidget(volumeFragView);

    // Tab 1: the fragmented files.
    fileFragView = new QWidget;
    fileFragView->setObjectName("fileFragView");
    m_files = new FragmentedFileList(diskMapView, this);
    fileFragmentsTableView = new QTableView(fileFragView);
    fileFragmentsTableView->setObjectName("fileFragmentsTableView");
    fileFragmentsTableView->setModel(m_files->model());
    fileFragmentsTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    fileFragmentsTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    fileFragmentsTableView->verticalHeader()->hide();
    fileFragmentsTableView->horizontalHeader()->setStretchLastSection(true);
    tabView->addWidget(fileFragView);

    m_images = new DefragAnimationImages(this);
    m_images->setDefragView(diskMapView);

    // The engine's messages go under the progress bar.
    m_messageField = new QLabel;
    m_messageField->setObjectName("defragMessageField");

    layoutViews();
    // Needs the layout done first, because the column takes its width from the table. With a view
    // 700 wide the table is 660 wide and the column gets 396.
    fileFragmentsTableView->setColumnWidth(FragmentedFileModel::FileColumn,
                                           int(fileFragmentsTableView->width() * 0.6));
    view->installEventFilter(this);
}

// Places everything from the current size of the view, with y counted upwards from the bottom
// edge. A view of 700 x 360 gives a tab area of 660 x 252 starting at y 12, and the tab bar sits
// directly on top of it at y 264.
void AniDefragDelegate::layoutViews()
{
    const double w = m_view->width();
    const double h = m_view->height();
    ui::setFrame(tabBar, QRectF(20, h - 96, w - 40, ui::GradientTabBar::kTabHeight));
    ui::setFrame(tabView, QRectF(20, 12, w - 40, h - 108));
    const double W = w - 40;
    const double H = h - 108;
    volumeFragView->resize(int(W), int(H));
    fileFragView->resize(int(W), int(H));
    // The strip at the left of the map; the map takes its place when it is
    // hidden.
    // Under the map: the legend, each swatch with its name at the name's
    // own width, then the spinner and the verdict in two lines.
    constexpr double kFooter = 36;
    ui::setFrame(scrubView, QRectF(0, kFooter + 4, kScrubWidth, H - kFooter - 4));
    // Asks whether the strip is hidden relative to its own parent, so the answer is also right
    // while the tab or the whole pane is not on screen. With the strip the map starts at x 32,
    // without it at 0.
    const double x = scrubView->isVisibleTo(volumeFragView) ? kScrubWidth + kScrubSpacing : 0;
    ui::setFrame(scrollView, QRectF(x, kFooter + 4, W - x, H - kFooter - 4));
    QPointer<ui::KRLegendColorView> swatches[4]
        = {colorFree, colorUsed, colorHeader, colorFragmented};
    double left = 0;
    for (int i = 0; i < 4; ++i) {
        const double width = m_legendLabels[i]->sizeHint().width();
        ui::setFrame(swatches[i], QRectF(left, kFooter - 15, 12, 12));
        ui::setFrame(m_legendLabels[i], QRectF(left + 16, kFooter - 18, width, 18));
        // The step is 16 for swatch and gap, the name's width, and 14 before the next swatch: a
        // name 30 wide moves the next one from 0 to 60.
        left += 16 + width + 14;
    }
    ui::setFrame(loadProgress, QRectF(left, kFooter - 17, 16, 16));
    left += 22;
    // The verdict takes what is left of the row; in a narrow pane the width stops at 0 instead of
    // going negative.
    ui::setFrame(loadProgressMsg, QRectF(left, 0, std::max(0.0, W - left), kFooter));
    fileFragmentsTableView->setGeometry(0, 0, int(W), int(H));
}

bool AniDefragDelegate::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_view && event->type() == QEvent::Resize)
        layoutViews();
    return ToolDelegate::eventFilter(watched, event);
}

// Queued calls are dropped first, then the engine loses its delegate before it is closed, so that
// closing does not call back into an object being destroyed.
AniDefragDelegate::~AniDefragDelegate()
{
    DelayedCalls::main().cancelAll(this);
    if (m_classic) {
        m_classic->setDelegate(nullptr);
        m_classic->windowWillClose(nullptr);
    }
    if (m_messageField && !m_messageField->parent())
        delete m_messageField.data();
}

// --- Helpers -------------------------------------------------------------------

void AniDefragDelegate::setHelpText(const QString &text)
{
    if (!helpDescription)
        return;
    helpDescription->setStringValue(text);
    ui::TextFormat::assignDescriptionAttributes(helpDescription);
}

void AniDefragDelegate::setVerdict(const QString &text)
{
    if (loadProgressMsg)
        loadProgressMsg->setStringValue(text);
}

// Read back by loadingBitmapChanged, which makes the shown text part of the pane's state: it tells
// whether a load has already been answered with a verdict.
QString AniDefragDelegate::verdict() const
{
    return loadProgressMsg ? loadProgressMsg->stringValue() : QString();
}

// allowsPerforming depends on this flag, so the signal has to follow each change for the start
// button to be judged again.
void AniDefragDelegate::setUnmountInProgress(bool on)
{
    m_unmountInProgress = on;
    emit allowsPerformingChanged();
}

// May be called before the engine exists. The controller is kept here and prepareTool hands it to
// the new engine; an engine already present gets it at once.
void AniDefragDelegate::setMediaController(std::shared_ptr<media::ExtFSMediaController> controller)
{
    m_mediaController = std::move(controller);
    if (m_classic)
        m_classic->setMediaController(m_mediaController);
}

uint64_t AniDefragDelegate::numberOfFragmentedFiles() const
{
    return m_files ? m_files->numberOfFragmentedFiles() : 0;
}

void AniDefragDelegate::clearFiles()
{
    if (m_files)
        m_files->clear();
}

// Old observers are released first, so repeated calls with true do not leave two sets registered.
// Passing false just ends the waiting.
void AniDefragDelegate::observeMounts(bool on)
{
    m_mountObservers[0].reset();
    m_mountObservers[1].reset();
    m_waitingForMount = on;
    if (!on)
        return;
    auto &center = NotificationCenter::defaultCenter();
    QPointer<AniDefragDelegate> self(this);
    const auto observer = [self](const Notification &n) {
        if (!self)
            return;
        // The pointer form of any_cast gives null for another type instead of throwing, so
        // notifications that carry no medium are ignored.
        if (auto m = std::any_cast<media::MediaPtr>(&n.object); m && *m)
            self->volumeDidMount(*m);
    };
    m_mountObservers[0] = center.addObserver(media::kMediaMounted, observer);
    // A failed operation goes to the same handler as a mount, so the pane also leaves its waiting
    // state when the volume could not be mounted.
    m_mountObservers[1] = center.addObserver(media::kMediaOpFailure, observer);
}

bool AniDefragDelegate::isMediaMounted() const
{
    const media::MediaPtr d = m_classic ? m_classic->device() : nullptr;
    return d && d->isMounted();
}

// --- Rules ------------------------------------------------------------------------

bool AniDefragDelegate::canDefragMedia(const media::MediaPtr &volume) const
{
    if (!volume)
        return true;
    // The namespace is spelled out because the member of the same name would otherwise hide the
    // free function. The memory source can be replaced; if it is empty, machineMemory is used.
    return app::canDefragMedia(*volume, physicalMemory ? physicalMemory() : machineMemory());
}

bool AniDefragDelegate::allowDefragOfMedia(const media::MediaPtr &volume) const
{
    if (!volume)
        return true;
    // The registry name is taken from the whole disk where there is one, since the volume's own
    // name is only the fallback.
    const media::MediaPtr whole = volume->progenitor();
    const QString registry
        = QString::fromStdString(whole ? whole->ioRegistryName() : volume->ioRegistryName());
    return app::allowDefragOfMedia(isRunByUser(), volume->isSolidState(), registry);
}

bool AniDefragDelegate::systemSupportsLiveDefrag()
{
    return kSystemSupportsLiveDefrag;
}

bool AniDefragDelegate::supportsVolume(const media::MediaPtr &medium) const
{
    return medium && medium->isHFSPlus();
}

QString AniDefragDelegate::unsupportedVolumeReason(const media::MediaPtr &) const
{
    return localized("Only HFS+ volumes can be defragmented.");
}

// --- Tool life ---------------------------------------------------------------------

void AniDefragDelegate::awakeFromNib()
{
    ToolDelegate::awakeFromNib();
    colorFree->setColor(KRDefragView::colorForBlockType(KRDefragView::Free));
    colorUsed->setColor(KRDefragView::colorForBlockType(KRDefragView::Used));
    colorHeader->setColor(KRDefragView::colorForBlockType(KRDefragView::Reserved));
    colorFragmented->setColor(KRDefragView::colorForBlockType(KRDefragView::Fragmented));
    QPointer<AniDefragDelegate> self(this);
    connect(fileFragmentsTableView,
            &QAbstractItemView::doubleClicked,
            this,
            [self](const QModelIndex &index) {
                if (self && self->m_files)
                    self->m_files->doubleClickedRow(index.row());
            });
    auto volumeTab = std::make_shared<ui::GradientTabBarItem>(localized("Volume Fragmentation"));
    auto fileTab = std::make_shared<ui::GradientTabBarItem>(localized("File Fragmentation"));
    tabBar->setTabBarItems({volumeTab, fileTab});
    ui::GradientTabBarDelegate tabs;
    tabs.shouldSelectItem = [](ui::GradientTabBar *, ui::GradientTabBarItem *) { return true; };
    // The lambda keeps a shared pointer to the first tab's item, so the address it compares with
    // stays valid. Anything other than that item shows the file table.
    tabs.didSelectItem = [self, volumeTab](ui::GradientTabBar *, ui::GradientTabBarItem *item) {
        if (self && self->tabView)
            self->tabView->setCurrentIndex(item == volumeTab.get() ? 0 : 1);
    };
    tabBar->setDelegate(std::move(tabs));
    tabBar->selectTabBarItem(volumeTab.get());
    tabView->setCurrentIndex(0);
    // Left edge of the map minus right edge of the strip: 32 - (0 + 24) = 8. Measured with the
    // strip hidden, the map would start at 0 and the result would be -24.
    m_scrubDefragViewSpacing = ui::frameOf(scrollView).x()
                               - (ui::frameOf(scrubView).x() + ui::frameOf(scrubView).width());
    loadProgress->setColor(Qt::white);
    loadProgress->setDisplayedWhenStopped(false);
    m_defaultsObservation = connect(&ui::UserDefaultsController::shared(),
                                    &ui::UserDefaultsController::valueChanged,
                                    this,
                                    [self](const QString &key) {
                                        // Only the setting that decides how packages are shown
                                        // regroups the list; changes to other keys pass by.
                                        if (self && self->m_files
                                            && key == QLatin1String("DefragShowPackageContents"))
                                            self->m_files->regroupPackages();
                                    });
    // The engine's message line lies over the progress description.
    if (progressDescription && progressDescription->parentWidget()) {
        m_messageField->setParent(progressDescription->parentWidget());
        m_messageField->setGeometry(progressDescription->geometry());
        m_messageField->show();
    }
    // Asked for at each use rather than copied, so the list sees the new identifier that
    // defragWillStart creates.
    m_files->delegateID = [self] { return self ? self->delegateID() : std::string(); };
    m_files->zoom = [self] {
        // The engine's zoom is set to 0 before a map is loaded; the list is given at least 1, and
        // also 1 when there is no engine.
        return self && self->m_classic ? uint64_t(std::max(self->m_classic->zoom(), 1)) : 1;
    };
}

// Makes a fresh engine for this visit to the tool and sets it to its empty state. The signals are
// connected before any volume is chosen, so the first load is already reported.
void AniDefragDelegate::prepareTool()
{
    ToolDelegate::prepareTool();
    setHelpText(defragWelcomeText());
    setAbortDoneMessageText(QString());
    setVerdict(noVolumeText());
    m_classic = std::make_unique<tools::KRDefragmentController>();
    m_classic->setDelegate(this);
    m_classic->setProgressBar(progressIndicator);
    m_classic->setMessageField(m_messageField);
    m_classic->setHelperCommand(0);
    m_classic->setTotalBlocks(0);
    m_classic->setZoom(0);
    m_classic->setMediaController(m_mediaController);
    connect(m_classic.get(),
            &tools::KRDefragmentController::loadingBitmapChanged,
            this,
            &AniDefragDelegate::loadingBitmapChanged);
    connect(m_classic.get(),
            &tools::KRDefragmentController::fragmentationLevelChanged,
            this,
            &AniDefragDelegate::fragmentationLevelChanged);
    m_images->setAnimationController(animationController());
    // Nothing is selected yet, so the strip is hidden and the map takes over its room.
    showScrubView(false);
}

// Brings the pane back to a clean state for the new selection, or for none. It is also the way
// back after a run, when volumeDidMount calls it for the same volume. A change during a run is
// ignored, so the engine keeps its device.
void AniDefragDelegate::selectedMediaDidChange(const media::MediaPtr &v)
{
    if (isRunning() || !m_classic)
        return;
    ToolDelegate::selectedMediaDidChange(v);
    m_wasMounted = false;
    observeMounts(false);
    // A reselection still queued for the earlier volume would otherwise arrive later and undo this
    // choice.
    DelayedCalls::main().cancel(this, kSelectAfterMount);
    // The old device's work is closed before the device is replaced and the counters return to 0.
    m_classic->windowWillClose(nullptr);
    m_classic->setDevice(v);
    m_classic->setHelperCommand(0);
    m_classic->setTotalBlocks(0);
    m_classic->setZoom(0);
    setProgressMessageText(QString());
    if (m_messageField)
        m_messageField->clear();
    // A run replaces the engine's map view with this object and its scroll view with null, so both
    // are put back before windowDidLoad.
    m_classic->setDiskMapView(diskMapView);
    m_classic->setScrollView(scrollView);

    diskMapView->clearAll();
    showScrubView(bool(v));
    clearFiles();

    if (!v) {
        m_noFreeSpace = false;
        setHelpText(defragWelcomeText());
        setVerdict(noVolumeText());
    } else {
        // Kept in a member because allowsPerforming reads it again after the selection. It is
        // stored before the help text is chosen, which uses it too.
        m_noFreeSpace = !canDefragMedia(v);
        m_classic->windowDidLoad();
        const DefragHelp help = defragHelpFor(factsFor(*v, allowDefragOfMedia(v), m_noFreeSpace));
        setHelpText(help.text);
        if (help.delayStart)
            setDisabledForDuration(kSolidStateDelay);
    }
    emit allowsPerformingChanged();
}

// The cheap refusals come first; then the rules are asked about the volume the host has selected
// now. No host or no selection means no start.
bool AniDefragDelegate::allowsPerforming() const
{
    if (!ToolDelegate::allowsPerforming() || m_noFreeSpace || m_unmountInProgress)
        return false;
    const media::MediaPtr selected = host() ? host()->selectedMedia() : nullptr;
    if (!selected)
        return false;
    return defragMayStart(factsFor(*selected, allowDefragOfMedia(selected), m_noFreeSpace),
                          m_unmountInProgress);
}

// Returns true only if the run can start at once, which is the case for a volume that is not
// mounted. For a mounted one it starts the unmount and returns false, and unmountAllDidCompleteFor
// carries on from there.
bool AniDefragDelegate::shouldPerformAction(ToolController *)
{
    if (!m_classic)
        return false;
    const media::MediaPtr d = m_classic->device();
    if (!d)
        return false;
    if (!isRunByUser() && d->isEmbeddedHFSPlus())
        return false;
    bool check = false;
    if (auto sheet = KRConfirmOperationController::make(host())) {
        sheet->setTitle(localized("Continue With Defragment?"));
        sheet->setTarget(localized("Continuing will defragment %1.").arg(targetPhrase(*d)));
        if (d->isRoot()) {
            sheet->setOKButtonTitle(localized("Restart and Defrag Startup Disk"));
        } else {
            sheet->setOKButtonTitle(localized("Check Disk and Defrag"));
            sheet->setAlternateButtonTitle(localized("Defrag Without Disk Check"));
        }
        sheet->showWindow();
        if (sheet->didUserCancel())
            return false;
        // Only the default button on an ordinary volume asks for the disk check. On the startup
        // disk the same button means restart, so the flag stays false.
        check = sheet->clickedButton() == KRConfirmOperationController::kDefaultTag && !d->isRoot();
    }
    // The sheet lets other events run while it is up, so the engine may be gone or hold another
    // device by now. The run goes on only for the volume the user confirmed.
    if (!m_classic || m_classic->device() != d) {
        KRLog("defrag: invalid device");
        return false;
    }
    if (d->isRoot()) {
        KRLog("** Defrag prompting for restart **");
        // The application's restart into the minimal environment, where the
        // shell plays the defragment action on the startup volume.
        ApplicationSide &app = applicationSide();
        const Value playlist = app.actionPlaylistForTool(QString::fromLatin1(kToolIdentifier));
        if (app.promptUserAndRebootToMinimalSystem(playlist)) {
            // An exception while closing is logged and goes no further, so the deselection below
            // is still queued.
            try {
                m_classic->windowWillClose(nullptr);
            } catch (const std::exception &e) {
                if (QMApplication *app = QMApp())
                    app->logWithLevel(1, std::string("Exception @ 0: ") + e.what());
            }
            QPointer<AniDefragDelegate> self(this);
            DelayedCalls::main().perform(this, kDeselectAll, 0.1, [self] {
                if (self && self->host())
                    self->host()->deselectAll();
            });
        }
        // The startup volume is never defragmented from here, whether or not the restart was
        // accepted.
        return false;
    }
    if (check)
        m_classic->setFsck(true);
    // Noted before the unmount, because reinitializeOperation later needs to know whether a volume
    // now unmounted was mounted before the run.
    m_wasMounted = d->isMounted();
    if (!m_wasMounted)
        return true;
    unmount(d);
    if (isRunByUser())
        applicationSide().queueMediaForRemount(d);
    return false;
}

// The flag goes up before the request, so no second start is allowed while the answer is pending.
// Force is used only in the limited system.
void AniDefragDelegate::unmount(const media::MediaPtr &medium)
{
    setUnmountInProgress(true);
    setHelpText(localized("Korvane is attempting to unmount the volume in preparation for the "
                          "defragment. Please wait."));
    tools::UnmountAllOptions options;
    options.force = applicationSide().limitedSystem();
    options.beep = [] { ui::systemBeep(); };
    options.controller = m_mediaController;
    tools::unmountForPane(*this, medium, {}, std::move(options));
}

// Continues or ends the start that shouldPerformAction left open. On success the images are
// prepared before the run is requested; the in-progress flag is cleared in both cases, or the pane
// would stay disabled.
void AniDefragDelegate::unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed)
{
    ToolDelegate::unmountAllDidCompleteFor(medium, failed);
    if (failed) {
        tools::reportUnmountFailure(*this);
    } else {
        willPerformAction();
        tools::performAfterUnmount(*this, kPerformAfterUnmount);
    }
    setUnmountInProgress(false);
}

void AniDefragDelegate::willPerformAction()
{
    // The volume's picture shows in the perform view whether it animates
    // or stands still. Started before its map had loaded (or after a load
    // an unmount stopped), the picture is made from the run's own map
    // (performActionWithAC loads it) once that has come.
    m_imagesAwaitMap = diskMapView && diskMapView->data().isEmpty();
    if (!m_imagesAwaitMap)
        m_images->genInitialImages();
}

// Order matters: the animation state is reset, the engine loads the map the run works from, and
// only then does the defragmentation begin. Without a device, or on the startup volume, it returns
// before the base class is told of a run.
void AniDefragDelegate::performActionWithAC(PerformAnimationController *controller)
{
    cancelled = false;
    m_images->resetImageCycle();
    m_images->deallocPxBuffers();
    if (controller)
        m_images->setAnimationController(controller);
    if (!m_classic || !m_classic->device() || m_classic->device()->isRoot())
        return;
    ToolDelegate::performActionWithAC(controller);
    // The run's map is loaded at the scale of a 512 x 512 map, the one the
    // animation images use.
    const QSize noted = scrollView->size();
    // The view is resized only around loadBitmap and then gets its noted size back, so the user's
    // layout is kept.
    scrollView->resize(512, 512);
    m_classic->loadBitmap();
    scrollView->resize(noted);
    if (m_classic->fsck())
        KRLog("** Defrag will verify **");
    m_classic->doDefragment();
}

// From here the engine treats this object as its map view, so updates arrive in updateDiskMapFrom.
// There is no scroll view in this phase; the next selection restores both.
void AniDefragDelegate::defragWillStart()
{
    // Reports still queued from the loading belong to the old identifier.
    newDelegateID();
    if (m_classic) {
        m_classic->setDiskMapView(this);
        m_classic->setScrollView(nullptr);
    }
}

void AniDefragDelegate::updateDiskMapFrom(qint64 from, qint64 to, qint64 blocks, bool update)
{
    // A negative count becomes 0 before it is narrowed to 32 bits; otherwise -1 would turn into
    // 4294967295 blocks.
    m_images->updateDiskMapFrom(from, to, uint32_t(std::max<qint64>(blocks, 0)), update);
}

void AniDefragDelegate::fileFound(const Value &file)
{
    if (m_files)
        m_files->fileFound(file);
}

void AniDefragDelegate::operationDidFinishSuccessfully(bool success,
                                                       const QString &message,
                                                       const QString &messageTitle)
{
    ToolDelegate::operationDidFinishSuccessfully(success, message, messageTitle);
    m_imagesAwaitMap = false;
    // cancel disabled the stop button when the abort was accepted; it is enabled again here so
    // that the next run can be stopped.
    if (cancelled || (m_classic && m_classic->abort()))
        enableStopPerformButton();
    m_images->deallocPxBuffers();
    setHelpText(localized("Please select another volume to defragment."));
}

// If the run left a once mounted volume unmounted, the base class's reset is put off: the pane
// observes mounts, and the selection made in volumeDidMount does the resetting. In other cases the
// base class resets at once.
void AniDefragDelegate::reinitializeOperation()
{
    const media::MediaPtr d = m_classic ? m_classic->device() : nullptr;
    if (d && !d->isMounted() && m_wasMounted) {
        observeMounts(true);
        setVerdict(localized("Waiting for volume to mount") + QChar(0x2026));
        m_classic->windowWillClose(nullptr);
        return;
    }
    ToolDelegate::reinitializeOperation();
}

// Notifications come for other volumes as well, so only the one equal to the host's selection
// counts.
void AniDefragDelegate::volumeDidMount(const media::MediaPtr &medium)
{
    const media::MediaPtr selected = host() ? host()->selectedMedia() : nullptr;
    if (!selected || !medium || !selected->isEqual(*medium))
        return;
    QPointer<AniDefragDelegate> self(this);
    // Queued instead of called directly, because selecting releases the mount observers, and one
    // of them is still running at this point. The volume is captured, so it stays alive until the
    // call.
    DelayedCalls::main().perform(this, kSelectAfterMount, 0.0, [self, selected] {
        if (self)
            self->selectedMediaDidChange(selected);
    });
}

// Returns whether the engine really accepted the abort, since the user can decline it. The stop
// button is disabled only after a yes, so that a declined question leaves it usable.
bool AniDefragDelegate::cancel()
{
    if (!m_classic)
        return false;
    m_classic->performClose();
    // Leaving the tool while the question was up freed the engine.
    if (!m_classic)
        return false;
    cancelled = m_classic->abort();
    if (cancelled)
        disableStopPerformButton();
    return cancelled;
}

// Closes the engine while it still has its delegate, then cuts delegate and signals before freeing
// it, so its destruction reaches no slot here. The map, file list and image buffers are emptied
// afterwards.
void AniDefragDelegate::leavingTool()
{
    if (m_classic) {
        m_classic->windowWillClose(nullptr);
        m_classic->setDelegate(nullptr);
        disconnect(m_classic.get(), nullptr, this, nullptr);
    }
    m_classic.reset();
    m_imagesAwaitMap = false;
    m_images->deallocPxBuffers();
    diskMapView->clearAll();
    clearFiles();
    observeMounts(false);
    ToolDelegate::leavingTool();
}

bool AniDefragDelegate::hasStopPerform() const
{
    return tools::paneHasStopPerform(this);
}

bool AniDefragDelegate::stopPerformEnabled() const
{
    return tools::paneStopPerformEnabled(this);
}

void AniDefragDelegate::setStopPerformEnabled(bool enabled)
{
    tools::setPaneStopPerformEnabled(this, enabled);
}

void AniDefragDelegate::showScrubView(bool show)
{
    // Returning when nothing changes matters: the shift below is relative, so applying it twice
    // would move the map's edge too far.
    if (!scrubView || !scrollView || scrubView->isVisibleTo(volumeFragView) == show)
        return;
    scrubView->setVisible(show);
    const double shift = ui::frameOf(scrubView).width() + m_scrubDefragViewSpacing;
    QRectF frame = ui::frameOf(scrollView);
    // Only the left edge moves and the right one stays. With a strip of 24 and a gap of 8 the
    // shift is 32, so a map from 0 to 660 becomes one from 32 to 660.
    if (show)
        frame.adjust(shift, 0, 0, 0);
    else
        frame.adjust(-shift, 0, 0, 0);
    ui::setFrame(scrollView, frame);
}

// --- Loading and verdict ------------------------------------------------------------

void AniDefragDelegate::loadingBitmapChanged(bool loading)
{
    if (loading) {
        loadProgress->startAnimation();
        setVerdict(loadingText());
        return;
    }
    loadProgress->stopAnimation();
    // Makes the images that willPerformAction had to postpone. The flag is cleared first so they
    // are made once, and an empty map leaves it set for a later load.
    if (m_imagesAwaitMap && diskMapView && !diskMapView->data().isEmpty()) {
        m_imagesAwaitMap = false;
        m_images->genInitialImages();
    }
    // A load that brought no figures still ends its "loading" line.
    if (verdict() == loadingText())
        fragmentationLevelChanged();
}

// Turns the engine's two figures into the verdict line, using the warning threshold from the
// settings or 25 if that is missing or not a number.
void AniDefragDelegate::fragmentationLevelChanged()
{
    if (!m_classic)
        return;
    const double u = m_classic->usedSpaceFragmentation();
    const double t = m_classic->totalSpaceFragmentation();
    // The figures are reset as a load starts: the loading line stays.
    if (m_classic->loadingBitmap() && u == 0 && t == 0)
        return;
    bool ok = false;
    double threshold
        = ui::UserDefaultsController::shared().value("fragWarningThreshold").toDouble(&ok);
    if (!ok)
        threshold = kDefaultFragWarningThreshold;
    const media::MediaPtr d = m_classic->device();
    const uint64_t size = d ? d->size() : 0;
    // An unmounted volume (the run unmounts it; some file systems never
    // mount here) tells its free space from its own header, as the
    // free-space rule reads it.
    uint64_t available = 0;
    // For an unmounted volume the free space is blocks times block size: 1000 free blocks of 4096
    // bytes give 4096000 bytes. Without a device, size and free space both stay 0.
    if (d)
        available = d->isMounted() ? d->availableSize() : d->fsFreeBlockCount() * d->fsBlockSize();
    setVerdict(fragmentationVerdict(u, t, threshold, d && d->isSolidState(), size, available));
}

// --- Registration ----------------------------------------------------------------------

void registerDefragPane()
{
    if (!ui::CompositionRegistry::contains(kDefragCompositionName))
        ui::CompositionRegistry::registerComposition(
            kDefragCompositionName, [] { return std::make_unique<DefragComposition>(); });
    ToolInterfaceRegistry::registerInterface("AniDefrag", [](ToolInterface &) {
        auto *view = new QWidget;
        view->setObjectName("defragToolView");
        // The size is set before the delegate is made, because its constructor lays out the
        // children and the table column from it.
        view->resize(700, 360);
        auto *pane = new AniDefragDelegate(view);
        return std::optional<PaneParts>(PaneParts{pane, view});
    });
}

} // namespace kr::app
