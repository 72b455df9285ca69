/*
 * Drives the block map loads and the defragmentation of one volume as daemon commands, and turns
 * their reports into bar, message, level and map updates. Setting up a medium claims it and then
 * loads the map; a run goes through an optional scan and verification before the defragmentation
 * itself. The commands share progressReport and endWith, which tell them apart by two flags,
 * m_waitingForFsck tested first and m_loadingBitmap second. A run therefore waits until no load is
 * active, and the flags must be set before a command starts and cleared when it ends. Moves are
 * drawn at the zoom of the last displayed map.
 */
#include "app/tools/engines/defragmentcontroller.h"

#include "app/tooltable.h"
#include "framework/product/productlogger.h"
#include "media/extfsmediacontroller.h"
#include "platform/delayedcalls.h"
#include "uikit/beep.h"

#include <QLocale>
#include <QPointer>

namespace kr::tools {

namespace {

// Names of the delayed calls; startDefrag cancels its own pending call by the same name it was
// scheduled under.
constexpr const char *kStartDefrag = "startDefrag";
constexpr const char *kContinueDefrag = "continueDefrag";
constexpr const char *kReloadMap = "reloadMap";
// Negative, so performClose's test for a command below 1 sees a closed controller as having
// nothing to abort.
constexpr int32_t kClosed = -1001;
// Bounds the doubling of the zoom: the last step goes from 2^29 to 2^30, which still fits an int.
constexpr int kLargestZoom = 1 << 30;
const QString kEllipsis = QString(QChar(0x2026));

// One maker for the whole process, empty until setEstimateMaker fills it. The function-local
// static is built on first use, so it does not depend on the order of static initialisation.
KRDefragmentController::EstimateMaker &estimateMaker()
{
    static KRDefragmentController::EstimateMaker maker;
    return maker;
}

std::unique_ptr<DefragTimeEstimate> makeEstimate()
{
    if (estimateMaker())
        return estimateMaker()();
    return KRDefragmentController::defaultEstimate();
}

QString grouped(int64_t number)
{
    return QLocale().toString(qlonglong(number));
}

} // namespace

KRDefragmentController::~KRDefragmentController() = default;

ElapsedTimeEstimate::ElapsedTimeEstimate(app::KRElapsedTime::Clock clock)
    : m_time(std::move(clock))
{}

void ElapsedTimeEstimate::reset()
{
    m_time.reset();
}

void ElapsedTimeEstimate::setUnitSample(uint64_t done, uint64_t total)
{
    m_time.setUnitSample(done, total);
}

QString ElapsedTimeEstimate::sentenceValue() const
{
    return QString::fromStdString(m_time.sentenceValue());
}

std::unique_ptr<DefragTimeEstimate>
KRDefragmentController::defaultEstimate(app::KRElapsedTime::Clock clock)
{
    return std::make_unique<ElapsedTimeEstimate>(std::move(clock));
}

void KRDefragmentController::setEstimateMaker(EstimateMaker maker)
{
    estimateMaker() = std::move(maker);
}

// Null when there is no pane or the pane is only a plain OperationDelegate, so callers have to
// test the result.
DefragEngineDelegate *KRDefragmentController::defragDelegate() const
{
    return dynamic_cast<DefragEngineDelegate *>(delegate());
}

void KRDefragmentController::setLoadingBitmap(bool loading)
{
    m_loadingBitmap = loading;
    emit loadingBitmapChanged(loading);
}

// Both levels are stored before the signal, so a listener that reads the total as well gets the
// matching pair. Zeros mark a load that has just begun, -1 for both a load that failed.
void KRDefragmentController::setLevels(double used, double total)
{
    m_fragmentationLevel = used;
    m_fragTotalLevel = total;
    emit fragmentationLevelChanged(used);
}

void KRDefragmentController::setStopEnabled(bool enabled)
{
    if (OperationDelegate *pane = delegate())
        pane->setStopPerformEnabled(enabled);
}

std::shared_ptr<media::ExtFSMediaController> KRDefragmentController::mediaController() const
{
    return m_mediaController ? m_mediaController : media::ExtFSMediaController::mediaController();
}

void KRDefragmentController::showMessage(const QString &text)
{
    if (m_messageField)
        m_messageField->setText(text);
}

// Prepares the controller for the current device: block count, observers, claim, then the first
// load. The observers are registered before the claim is requested, so an answer posted during the
// request is not missed.
void KRDefragmentController::windowDidLoad()
{
    media::MediaPtr medium = device();
    bool deferLoad = false;
    m_loadAfterClaim = false;
    m_elapsedTime = makeEstimate();
    setFsck(false);

    m_totalBlocks = medium ? medium->fsBlockCount() : 0;
    if (medium && m_totalBlocks == 0) {
        KRLog("defrag warning: failed to obtain fs block count for %s", medium->bsdName().c_str());
        // The fallback counts in 4096-byte units: 1,000,000 device blocks of 512 bytes give
        // 125,000.
        m_totalBlocks = medium->blockCount() * uint64_t(medium->blockSize()) / 4096;
    }
    setLevels(0, 0);

    if (medium) {
        auto &center = NotificationCenter::defaultCenter();
        m_unmountObserver = center.addObserver(
            media::kMediaApplicationWillUnmount, [this](const Notification &n) {
                if (auto m = std::any_cast<media::MediaPtr>(&n.object); m && *m)
                    volumeWillUnmount(*m);
            });
        m_claimObserver = center.addObserver(
            media::kMediaClaimRequestDidComplete, [this](const Notification &n) {
                // claimDidComplete dereferences its medium unchecked, so a notification with
                // another kind of object or a null medium must be dropped here.
                if (auto m = std::any_cast<media::MediaPtr>(&n.object); m && *m)
                    claimDidComplete(*m);
            });
        // Set before claimMedia: if the answer arrives inside that call, claimDidComplete clears
        // the flag, and the test at the end of this method then loads at once instead of waiting
        // for an answer already given.
        m_waitingForClaim = true;
        m_claimedMedium = medium;
        if (auto controller = mediaController()) {
            // Through the daemon the load waits for the claim: krdefrag then
            // opens the volume under it, never beside a claim being taken.
            deferLoad
                = controller->arbitration() && controller->mediaWithBSDName(medium->bsdName());
            controller->claimMedia(medium);
        }
    }

    DefragEngineDelegate *pane = defragDelegate();
    // Without a pane, or with one that is no DefragEngineDelegate, the run counts as the user's.
    m_repartActive = delegate() && pane && !pane->isRunByUser();

    // Dropping the old observer first keeps two from being registered at once when a medium is set
    // up again without a close.
    m_mapObserver.reset();
    m_mapObserver = NotificationCenter::defaultCenter().addObserver(
        kDiskMapViewDidChange, [this](const Notification &n) {
            if (auto view = std::any_cast<DefragMapReceiver *>(&n.object))
                diskMapViewChanged(*view);
        });
    // Zero means no map has been displayed yet; progressReport ignores moves until
    // displayBitmapWithResults sets a real zoom.
    m_zoom = m_targetZoom = 0;
    if (m_repartActive)
        return;
    if (deferLoad && m_waitingForClaim)
        m_loadAfterClaim = true;
    else
        diskMapViewChanged(m_diskMapView);
}

void KRDefragmentController::diskMapViewChanged(DefragMapReceiver *view)
{
    // The passed pointer is only compared, never dereferenced, so a notification about some other
    // view is harmless. During a defragmentation the receiver may be the pane, whose isDefragView
    // is false, and then no load starts.
    if (view && view == m_diskMapView && m_diskMapView->isDefragView())
        loadBitmap(!m_repartActive);
}

// Starts a load unless one is already running. The result arrives later through progressReport,
// and endWith clears the loading flag.
void KRDefragmentController::loadBitmap(bool withFigures)
{
    if (m_loadingBitmap)
        return;
    setLoadingBitmap(true);
    setLevels(0, 0);
    if (auto *bar = progressBar()) {
        bar->setIndeterminate(true);
        bar->startAnimation();
    }
    uint64_t area = 0;
    if (m_scrollView)
        area = uint64_t(m_scrollView->width()) * uint64_t(m_scrollView->height()) * 12;
    // Finds the smallest power of two that brings the map down to the area limit. With a limit of
    // 120,000 cells and 1,000,000 blocks, zoom 8 still gives 125,000, so 16 is chosen, giving
    // 62,500. Without a scroll view the limit is 0, and the zoom grows until the quotient is 0 or
    // the largest zoom is reached.
    m_targetZoom = 1;
    while (m_targetZoom < kLargestZoom && m_totalBlocks / uint64_t(m_targetZoom) > area)
        m_targetZoom *= 2;
    const int32_t serial
        = startCommand("startBitmapLoad:",
                       {{"dev", Value(device() ? device()->bsdName() : std::string())},
                        {"size", Value(m_targetZoom)},
                        {"fragInfo", Value(withFigures)}});
    if (serial < 1)
        ui::systemBeep();
}

void KRDefragmentController::loadBitmap()
{
    if (m_loadingBitmap) {
        // Ends the old load locally, which clears the loading flag; otherwise the call below would
        // return without loading.
        stopBitmapLoad();
        waitInEventLoopFor(0.25);
    }
    loadBitmap(false);
}

void KRDefragmentController::stopBitmapLoad()
{
    // The abort comes first because endWith resets the helper command to 0, after which its number
    // would be lost.
    abortCommand(helperCommand(), true);
    endWith(Value());
    // The aborted load's late end (if any) goes to an identifier no longer
    // ours.
    dropDelegateID();
}

void KRDefragmentController::volumeWillUnmount(const media::MediaPtr &medium)
{
    media::MediaPtr own = device();
    // Only a map load on this same volume is stopped; other volumes and a running defragmentation
    // are left alone.
    if (own && medium && own->isEqual(*medium) && m_loadingBitmap) {
        stopBitmapLoad();
        waitInEventLoopFor(0.2);
    }
}

void KRDefragmentController::claimDidComplete(const media::MediaPtr &medium)
{
    if (!m_claimedMedium || !m_claimedMedium->isEqual(*medium))
        return;
    // One answer is enough: the observer goes away, so later claims on the same volume cannot
    // trigger another first load.
    m_claimObserver.reset();
    m_waitingForClaim = false;
    if (m_loadAfterClaim) {
        m_loadAfterClaim = false;
        diskMapViewChanged(m_diskMapView);
    }
}

// Shows a loaded map. The data must be set together with the zoom it was requested at, because
// later moves are converted to cells with m_zoom.
void KRDefragmentController::displayBitmapWithResults(const Value &results)
{
    if (!m_diskMapView || !m_diskMapView->isDefragView())
        return;
    const Value::Data data = results["data"].toData();
    // This QByteArray constructor copies the bytes, so the view does not depend on the local data.
    m_diskMapView->setData(
        QByteArray(reinterpret_cast<const char *>(data.data()), qsizetype(data.size())));
    // The requested zoom takes effect only now; until the new map arrives, m_zoom still describes
    // the one on screen.
    m_zoom = m_targetZoom;
    m_diskMapView->setTotalBlocks(qint64(m_totalBlocks / uint64_t(m_zoom)));
    uint32_t reservedEnd = uint32_t(results["metadataZone_endBlock"].toUInt64());
    if (reservedEnd == 0)
        reservedEnd = 1;
    // Converted from blocks to cells: an end block of 4096 at zoom 16 becomes cell 256.
    m_diskMapView->setReservedZoneLastBlock(qint64(reservedEnd / uint32_t(m_zoom)));
    m_diskMapView->adjustDiskMapViewSize();
    m_diskMapView->scrollToOrigin();
    m_diskMapView->redisplay();
}

void KRDefragmentController::doDefragment()
{
    setInProgress(true);
    if (auto *bar = progressBar()) {
        bar->setIndeterminate(true);
        bar->startAnimation();
    }
    // Stop stays disabled until a check has been started or the first move is reported.
    setStopEnabled(false);
    performLater(kStartDefrag, 0.3, [this] { startDefrag(); });
}

void KRDefragmentController::startDefrag()
{
    cancelDelayed(kStartDefrag);
    // Reports that arrive while m_loadingBitmap is set are read as map records, so the run tries
    // again each second until the load has ended.
    if (m_loadingBitmap) {
        performLater(kStartDefrag, 1.0, [this] { startDefrag(); });
        return;
    }
    m_scanCheck = false;
    m_fsckFailed = false;
    startScan();
}

// First stage of a run. With m_fsck off it goes straight on; otherwise the scan's end leads
// through endWith to continueDefrag.
void KRDefragmentController::startScan()
{
    if (!m_fsck) {
        continueDefrag();
        return;
    }
    // Remembered so that a failure in this stage gets the hardware advice instead of the repair
    // advice.
    m_scanCheck = true;
    m_waitingForFsck = true;
    startCommand("startScan:",
                 {{"dev", Value(device() ? device()->bsdName() : std::string())},
                  {"bootScan", Value(true)}});
    showMessage(app::localized("Checking disk, please wait") + kEllipsis);
    setStopEnabled(true);
}

// Passed twice in a checked run: after the scan m_fsck is still on and the verification starts;
// that turns it off, so the second pass defragments.
void KRDefragmentController::continueDefrag()
{
    m_scanCheck = false;
    if (m_fsck)
        startFsck();
    else
        runDefrag();
}

void KRDefragmentController::startFsck()
{
    // Without this the end of the verification would start another one. A later run is checked
    // only if the flag is set again.
    setFsck(false);
    m_waitingForFsck = true;
    startCommand("startFsckCheck:",
                 {{"dev", Value(device() ? device()->bsdName() : std::string())}});
    showMessage(app::localized("Verifying volume, please wait") + kEllipsis);
    setStopEnabled(true);
}

void KRDefragmentController::runDefrag()
{
    if (!m_elapsedTime)
        m_elapsedTime = makeEstimate();
    // Samples of an earlier run must not enter this run's estimate.
    m_elapsedTime->reset();
    showMessage(app::localized("Preparing for defragmentation") + kEllipsis);
    if (DefragEngineDelegate *pane = defragDelegate(); pane && pane->implementsDefragWillStart()) {
        try {
            pane->defragWillStart();
        } catch (const std::exception &e) {
            // A std::exception from the pane is logged and the defragmentation still starts.
            KRLog("%s::%u Exception: %s Backtrace: %s",
                  "-[KRDefragmentController runDefrag]",
                  __LINE__,
                  e.what(),
                  "");
        }
    }
    startCommand("startDefragment:",
                 {{"dev", Value(device() ? device()->bsdName() : std::string())},
                  {"compact", Value(m_repartActive)}});
}

// Routes a report by the current stage: check, map load, or move. The order matches endWith.
void KRDefragmentController::progressReport(const Value &progress)
{
    if (m_waitingForFsck) {
        // Kept until the command ends, because a check can report a bad volume and still end
        // without an error of its own.
        if (!progress["error"].toString().empty() || progress["info"].toString() == "BAD")
            m_fsckFailed = true;
        return;
    }
    if (m_loadingBitmap) {
        if (!progress["error"].toString().empty()) {
            // Load records carry no type and are told apart by their keys: an error, a CNID for a
            // fragmented file, fragPercent for the figures, and anything else is taken as the map
            // itself.
            setLevels(-1, -1);
        } else if (progress.contains("CNID")) {
            if (DefragEngineDelegate *pane = defragDelegate()) {
                try {
                    pane->fileFound(progress);
                } catch (const std::exception &e) {
                    KRLog("%s::%u Exception: %s Backtrace: %s",
                          "-[KRDefragmentController progressReport:]",
                          __LINE__,
                          e.what(),
                          "");
                }
            }
        } else if (!progress.contains("fragPercent")) {
            displayBitmapWithResults(progress);
        } else {
            const double used = double(progress["fragPercent"].toInt64());
            // Share of the whole volume in percent: 5,000 fragmented blocks of 200,000 give 2.5.
            // An unknown block count gives 0 instead of a division by zero.
            const double total
                = m_totalBlocks ? progress["fragBlocks"].toReal() * 100.0 / double(m_totalBlocks)
                                : 0.0;
            setLevels(used, total);
        }
        return;
    }
    // Also protects the divisions by m_zoom below.
    if (m_zoom <= 0 || progress["type"].toString() != "DefragToStart")
        return;
    // The first move ends the preparation phase: the bar switches to real values and the run can
    // be stopped.
    if (auto *bar = progressBar(); bar && bar->isIndeterminate()) {
        setStopEnabled(true);
        bar->stopAnimation();
        bar->setIndeterminate(false);
        bar->setDoubleValue(0);
    }
    const double percent = progress["time"].toReal();
    if (m_elapsedTime)
        m_elapsedTime->setUnitSample(uint64_t(std::max(0.0, percent)), 100);
    setProgressValue(percent);
    const int64_t from = progress["from"].toInt64();
    const int64_t to = progress["to"].toInt64();
    const int64_t blocks = progress["nblocks"].toInt64();
    const int64_t fromCell = from / m_zoom;
    const int64_t toCell = to / m_zoom;
    const int64_t cells = blocks / m_zoom;
    // A move inside one cell changes nothing on the map. At zoom 16, blocks 165 and 170 both lie
    // in cell 10, so only the progress value is updated.
    if (toCell == fromCell)
        return;
    const QString sentence
        = (blocks == 1 ? app::localized("Moved %@ block from the old starting block of %@ to the "
                                        "new starting block of %@.")
                       : app::localized("Moved %@ blocks from the old starting block of %@ to the "
                                        "new starting block of %@."));
    QString text = sentence;
    // Each pass fills the first placeholder left, so a translation must keep three of them in the
    // order count, old start, new start.
    for (int64_t n : {blocks, from, to})
        text.replace(text.indexOf("%@"), 2, grouped(n));
    showMessage(text + " " + (m_elapsedTime ? m_elapsedTime->sentenceValue() : QString()));
    if (m_diskMapView)
        m_diskMapView->updateDiskMapFrom(fromCell, toCell, cells + 1, true);
}

void KRDefragmentController::endAsyncCommand(const Value &result)
{
    endWith(result);
}

// Common end of the commands, also called with an empty value by stopBitmapLoad. A passed check
// schedules the next stage and a finished load returns quietly; only a failed check or the
// defragmentation itself reaches the finish report.
void KRDefragmentController::endWith(const Value &given)
{
    Value result = given;
    setHelperCommand(0);
    if (m_waitingForFsck) {
        m_waitingForFsck = false;
        // A check that itself failed (or never started) is a problem too:
        // nothing is moved on a volume that was not checked.
        if (!result["error"].toString().empty())
            m_fsckFailed = true;
        if (!m_fsckFailed) {
            setStopEnabled(false);
            // Deferred, so the next command starts from the event loop and not from within the end
            // of this one.
            performLater(kContinueDefrag, 0.0, [this] { continueDefrag(); });
            return;
        }
        // The check's own text is dropped; the error entry leads to the failure branch below,
        // where m_scanCheck chooses the advice.
        result = Value::dictionary({{"error", "failed"}, {"info", ""}});
    }
    if (m_loadingBitmap) {
        // A run may be waiting for this load to end, and its busy bar must then keep turning.
        if (!inProgress()) {
            if (auto *bar = progressBar()) {
                bar->stopAnimation();
                bar->setIndeterminate(false);
                bar->setDoubleValue(0);
            }
        }
        if (!result["error"].toString().empty())
            setLevels(-1, -1);
        setLoadingBitmap(false);
        return;
    }
    // Still indeterminate means that the run ended before a move was reported, so the bar is
    // settled here.
    if (auto *bar = progressBar(); bar && bar->isIndeterminate()) {
        setStopEnabled(true);
        bar->stopAnimation();
        bar->setIndeterminate(false);
        bar->setDoubleValue(0);
    }
    if (!result["error"].toString().empty()) {
        const QString advice
            = m_scanCheck || result["errCode"].toInt64() == 5
                  ? app::localized(
                      "The disk may have a hardware issue. Please run Scan and try again.")
                  : app::localized(
                      "The file system may be corrupted. Please run Repair and try again.");
        const QString message = advice + "\n\n" + QString::fromStdString(result["info"].toString());
        m_scanCheck = false;
        operationDidFinishSuccessfully(false, message, app::localized("Defragment Failed"));
    } else {
        setProgressValue(100);
        operationDidFinishSuccessfully(
            true, {}, app::localized("Defragment Completed Successfully"));
    }
    setInProgress(false);
    // Goes through diskMapViewChanged so that the usual conditions apply: no load without a map
    // view, and figures only in a user's run.
    performLater(kReloadMap, 0.1, [this] { diskMapViewChanged(m_diskMapView); });
}

void KRDefragmentController::commandDidCancel(const Value &result)
{
    setHelperCommand(0);
    // Left set, it would make progressReport swallow the next load's records as check reports.
    m_waitingForFsck = false;
    setInProgress(false);
    if (m_loadingBitmap)
        setLoadingBitmap(false);
    KROperationController::commandDidCancel(result);
}

void KRDefragmentController::stopCommand()
{
    abortCommand(helperCommand());
}

void KRDefragmentController::performClose()
{
    if (helperCommand() < 1) {
        KROperationController::performClose();
        return;
    }
    ConfirmQuestion question;
    question.warningTitle = app::localized("Cancel Defragment?");
    question.message = app::localized(
        "No data will be lost, but portions of the volume may still be fragmented.");
    question.okTitle = app::localized("Continue Defrag");
    question.whileRunning = this;
    // The tool may be left (freeing this controller) while the question
    // waits for the user; a run that ends meanwhile takes its question away.
    QPointer<KRDefragmentController> self(this);
    const std::optional<int> answer = askConfirmation(question);
    // Answer 1 leaves the run going. The self test comes first, since no member may be touched
    // once the controller is gone.
    if (!self || (answer && *answer == 1))
        return;
    setAbort(true);
    stopCommand();
}

// Tears down in a fixed order. The map observer and the deferred load go first, because the wait
// below runs the event loop and could otherwise start a load on a closing pane.
void KRDefragmentController::windowWillClose(QWidget *closingWindow)
{
    m_mapObserver.reset();
    m_unmountObserver.reset();
    m_loadAfterClaim = false;
    const media::MediaPtr medium = m_claimedMedium;
    if (m_waitingForClaim) {
        // Waits up to half a second for the claim's answer, so that the release follows it. The
        // claim observer has to live through the wait, as claimDidComplete is what clears the
        // flag.
        for (int i = 0; i < 5 && m_waitingForClaim; ++i)
            waitInEventLoopFor(0.1);
        if (m_waitingForClaim) {
            m_waitingForClaim = false;
            KRLog("defrag cleanup: exclusive claim still pending!");
        }
    }
    m_claimObserver.reset();
    if (medium) {
        if (auto controller = mediaController())
            controller->releaseClaimOnMedia(medium);
        m_claimedMedium.reset();
    }
    // The pending calls capture this and must not outlive the controller.
    DelayedCalls::main().cancelAll(this);
    if (m_loadingBitmap)
        stopBitmapLoad();
    m_elapsedTime.reset();
    // Set after stopBitmapLoad, whose endWith would reset the value to 0.
    setHelperCommand(kClosed);
    KROperationController::windowWillClose(closingWindow);
}

} // namespace kr::tools
