/*
 * Carries out the repartition pane's edits on one device (add, delete, hide, reveal, shift,
 * resize, reset, rename, volume icon) and holds the rows they work on. Opening the window unmounts
 * the volumes, then claims the disk, and the table is read once the claim is granted; cleanup()
 * gives it all back. A long edit is a chain: a prepare step asks the user, a start step runs
 * through performLater, a daemon command is started, and its end arrives in endCommand, which
 * picks the next step by m_action. Steps pass the old row, the removed entry's uuid and the last
 * failure text to each other through members. operationFinished then hands the stored result to
 * the base class.
 */
#include "app/tools/repartition/repartitioncontroller.h"

#include "app/applicationside.h"
#include "app/localized.h"
#include "app/medianames.h"
#include "app/tooldelegate.h"
#include "app/tools/engines/paneunmount.h"
#include "app/tools/hfsstrip/embeddinghfsstripper.h"
#include "app/tools/unmountall/unmountall.h"
#include "framework/bundleinfo.h"
#include "media/daemonclient/helperproxy.h"
#include "media/extfsmediacontroller.h"
#include "media/gui/mediaicons.h"
#include "media/naming.h"
#include "platform/bytecount.h"
#include "platform/numberformat.h"
#include "platform/paths.h"
#include "platform/queue.h"
#include "platform/runloop.h"
#include "uikit/beep.h"
#include "uikit/icnsimage.h"
#include "uikit/imagestore.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

namespace kr::tools {

using namespace repartition;
using app::localized;

namespace {

// The static inside the function is built at first use and shared by all engines of the process.
// It is returned by reference so that setAlertHook can replace it and alert can test whether it is
// set.
KRRepartitionController::AlertHook &alertHook()
{
    static KRRepartitionController::AlertHook hook;
    return hook;
}

QString qs(const std::string &s)
{
    return QString::fromStdString(s);
}

std::string ss(const QString &s)
{
    return s.toStdString();
}

// Gigabytes as the size fields show them: at most two fraction digits,
// rounded towards zero.
QString repartitionGBText(double gb)
{
    // Two is the number of fraction digits; the static keeps one formatter for all calls.
    static const NumberFormatter formatter(2);
    // The truncation comes before the formatting, so the formatter has nothing left to round up:
    // 12.349 becomes 1234.9, then 1234, then 12.34.
    return qs(formatter.stringFromDouble(std::trunc(gb * 100) / 100));
}

// An empty "error" string means success, which is why the engine writes its own good results as
// {"error", ""}. Whether the answer is a dictionary at all is a separate question, which
// deletePartition and createPartition ask first.
bool hasError(const Value &answer)
{
    return !answer["error"].toString().empty();
}

// The rows of a table answer, when no partition manager makes them.
Rows rowsOfTableAnswer(const Value &answer,
                       const std::shared_ptr<media::ExtFSMediaController> &controller)
{
    Rows rows;
    const Value table = answer["table"];
    // An answer without a table array gives no rows rather than a failure.
    if (!table.isArray())
        return rows;
    for (const Value &entry : table.asArray()) {
        PartitionRow row;
        row.index = entry["index"].toInt64();
        row.type = entry["type"].toString();
        row.name = entry["name"].toString();
        row.start = entry["start"].toInt64();
        row.size = entry["size"].toInt64();
        row.bsdname = entry["bsdname"].toString();
        row.flags = entry["flags"].toUInt64();
        row.typeGuid = entry["type_guid"].toString();
        // Only numbered map entries are looked up in the media model. Free space, which has the
        // index 0 in this engine, keeps no medium.
        if (controller && row.index > 0)
            if (auto medium = controller->mediaWithBSDName(row.bsdname)) {
                row.media = medium;
                row.medium = rowMediumOf(*medium);
                row.bootable = row.medium.blessed;
            }
        rows.push_back(std::move(row));
    }
    // The engine takes the row at m_selectedRow + 1 for the space behind a partition, so the rows
    // have to be in the order of their start blocks, whatever the order of the answer.
    std::sort(rows.begin(), rows.end(), [](const PartitionRow &a, const PartitionRow &b) {
        return a.start < b.start;
    });
    return rows;
}

} // namespace

KRRepartitionController::KRRepartitionController(QObject *parent)
    : KROperationController(parent)
{}

KRRepartitionController::~KRRepartitionController()
{
    // The observers' callbacks capture `this`, so they go before the other members are destroyed.
    m_claimObserver.reset();
    m_childObserver.reset();
    m_finishObserver.reset();
}

void KRRepartitionController::setDelegate(OperationDelegate *delegate)
{
    KROperationController::setDelegate(delegate);
    // The cast gives null for a delegate that is only an OperationDelegate. Every use of
    // m_repDelegate therefore tests it, while delegate() can be set at the same time.
    m_repDelegate = dynamic_cast<RepartitionEngineDelegate *>(delegate);
}

std::shared_ptr<media::ExtFSMediaController> KRRepartitionController::mediaController() const
{
    // A controller given to the engine wins over the one of the process.
    return m_mediaController ? m_mediaController : media::ExtFSMediaController::mediaController();
}

void KRRepartitionController::setAlertHook(AlertHook hook)
{
    // An empty hook brings the message box back.
    alertHook() = std::move(hook);
}

// Returns the position of the chosen button in `buttons`, so the order of the list matters:
// continueResize passes OK first and takes any answer but 0 as Cancel.
int KRRepartitionController::alert(const QString &title,
                                   const QString &message,
                                   const QStringList &buttons)
{
    // The hook replaces the box completely, and its return value is used as the button's position.
    if (alertHook())
        return alertHook()(title, message, buttons);
    QMessageBox box(QMessageBox::Warning, title, title);
    box.setInformativeText(message);
    std::vector<QPushButton *> made;
    // The first button gets the accept role and the later ones the reject role. The pointers are
    // kept in list order so that the clicked one can be turned back into its position.
    for (const QString &b : buttons)
        made.push_back(
            box.addButton(b, made.empty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    box.exec();
    for (size_t i = 0; i < made.size(); ++i)
        if (box.clickedButton() == made[i])
            return int(i);
    return 0;
}

void KRRepartitionController::beep()
{
    ui::systemBeep();
}

// Adds the engine's delegate id to the arguments, so callers give only the command's own keys. A
// "delegate" key already in `args` would be replaced.
void KRRepartitionController::startDaemonCommand(const std::string &op, Value::Dictionary args)
{
    args["delegate"] = Value(delegateID());
    // A start the daemon refused ends through the proxy's own "not_started"
    // end, which comes a moment later; the engine makes up none.
    if (startCommand(op, std::move(args)) <= 0)
        setHelperCommand(0);
}

// Returns `busy` itself, so a caller can test and leave in one line; the beep is the only sign of
// the refusal.
bool KRRepartitionController::refusedWhile(bool busy)
{
    if (busy)
        beep();
    return busy;
}

void KRRepartitionController::log(int level, const std::string &line)
{
    (void) callDaemon("logWithLevel:msg:", {Value(int64_t(level)), Value(line)});
}

QString KRRepartitionController::deviceName() const
{
    return device() ? qs(device()->bsdName()) : QString();
}

// Points into m_volumes, so the pointer is dead as soon as the rows are replaced by setVolumes or
// cleared by initVolumeInfo. A step that needs the row after that takes a copy or asks again. Null
// when the selection is negative or past the end.
PartitionRow *KRRepartitionController::selected()
{
    return m_selectedRow >= 0 && size_t(m_selectedRow) < m_volumes.size()
               ? &m_volumes[size_t(m_selectedRow)]
               : nullptr;
}

// --- Life cycle ----------------------------------------------------------

void KRRepartitionController::initInternals()
{
    m_volumes.clear();
    // A placeholder until getPartitionTable knows the real scheme and whether exFAT can be made.
    m_formatItems = repartition::formatItems(Scheme::APM, false);
    if (!m_elapsed)
        m_elapsed = app::KRElapsedTime::elapsedTime(m_clock);
    // Must be recorded before unmountAll runs, since afterwards nothing is mounted any more.
    // cleanup reads it to decide whether the disk is queued for remounting. One mounted child is
    // enough.
    m_volumesWereMounted = false;
    if (device()) {
        m_volumesWereMounted = device()->isMounted();
        for (const auto &child : device()->children())
            m_volumesWereMounted = m_volumesWereMounted || child->isMounted();
    }
}

void KRRepartitionController::windowDidLoad()
{
    log(1, "Opened Repartition window");
    if (!m_elapsed)
        m_elapsed = app::KRElapsedTime::elapsedTime(m_clock);
    auto &center = NotificationCenter::defaultCenter();
    // The observers are registered before unmountAll at the end of this method, because the
    // unmount leads to the claim, whose outcome is received here. This first one goes on only
    // while a resize waits for its defragmentation.
    m_finishObserver
        = center.addObserver(app::kOperationDidFinishNotification, [this](const Notification &n) {
              if (m_action != Defragmenting)
                  return;
              // A missing "cancelled" key, or one that does not hold a bool, counts as not
              // cancelled.
              auto it = n.userInfo.find("cancelled");
              const bool *flag
                  = it != n.userInfo.end() ? std::any_cast<bool>(&it->second) : nullptr;
              const bool cancelled = flag && *flag;
              if (!cancelled) {
                  performLater("defragDidEnd", 0, [this] { defragDidEnd(); });
              } else {
                  // A cancelled defragmentation ends the resize as aborted; the partition has not
                  // been touched yet.
                  setAbort(true);
                  performLater("operationFinished", 0.01, [this] { operationFinished(); });
              }
          });
    m_claimObserver
        = center.addObserver(media::kMediaClaimRequestDidComplete, [this](const Notification &n) {
              // The pointer form of any_cast gives null for another type instead of throwing.
              // Claims of other devices are passed over.
              const auto *medium = std::any_cast<media::MediaPtr>(&n.object);
              if (!medium || !*medium || !device() || !device()->isEqual(**medium))
                  return;
              // Stays 0, which means granted, when the notification carries no error. Two casts
              // are needed because any_cast matches the exact type only, and the status may be a
              // 32-bit or a 64-bit integer.
              int64_t status = 0;
              if (auto it = n.userInfo.find(media::kOpFailureError); it != n.userInfo.end()) {
                  if (const auto *v = std::any_cast<int32_t>(&it->second))
                      status = *v;
                  else if (const auto *w = std::any_cast<int64_t>(&it->second))
                      status = *w;
              }
              claimDidComplete(status == 0);
          });
    m_childObserver = center.addObserver(media::kMediaChildChange,
                                         [this](const Notification &) { childChanged(); });
    // -1 stands for no chosen icon; selectedIconImage then shows the device's own.
    m_selectedIcon = -1;
    unmountAll();
}

void KRRepartitionController::unmountAll()
{
    media::MediaPtr medium = device();
    if (!medium)
        return;
    // Set before the unmount starts, so isBusy refuses edits until unmountAllDidComplete clears
    // it.
    m_waitingForUnmount = true;
    if (m_repDelegate)
        m_repDelegate->startSpinner();
    UnmountAllDelegate d;
    // The callbacks can come after the engine is gone; the QPointer is null by then and they do
    // nothing.
    QPointer<KRRepartitionController> self(this);
    // The unmount goes on only while the engine exists and still has the device it began with.
    d.shouldContinue = [self](const media::MediaPtr &root) {
        return self && self->device() && root && self->device()->isEqual(*root);
    };
    d.didComplete = [self](const media::MediaPtr &root, bool failure) {
        if (self)
            self->unmountAllDidComplete(root, failure);
    };
    UnmountAllOptions options;
    options.controller = mediaController();
    KRUnmountAllController::unmountAllWithMedia(
        medium, std::move(d), applicationUnmountOptions(std::move(options)));
    // Keeps the volumes from being mounted again during the edits. mountAll and cleanup allow it
    // again.
    medium->setMountAllowed(false);
}

void KRRepartitionController::unmountAllDidComplete(const media::MediaPtr &medium, bool failure)
{
    // The general delegate hears of the end for whatever medium it was. The engine's own state
    // changes only when the medium is its device.
    if (delegate())
        delegate()->unmountAllDidCompleteFor(medium, failure);
    if (!device() || !medium || !device()->isEqual(*medium))
        return;
    log(1, std::string("Unmount all completed, fail=") + (failure ? "1" : "0"));
    if (m_repDelegate)
        m_repDelegate->stopSpinner();
    m_waitingForUnmount = false;
    if (failure) {
        if (m_repDelegate)
            m_repDelegate->mediaFailure();
        return;
    }
    // No edit before the disk is ours: the rows load once the claim is granted.
    if (!m_exclusive) {
        if (auto controller = mediaController()) {
            // The flag and m_claimed are set before claimMedia is called, so that both are in
            // place whenever the outcome arrives. cleanup releases m_claimed, not device(), so the
            // medium that was claimed is the one let go.
            m_waitingForClaim = true;
            m_claimed = device();
            controller->claimMedia(device());
            return;
        }
    }
    // Reached when the disk is held already or there is no controller to ask; the engine goes on
    // as if a claim had just been granted.
    claimDidComplete(true);
}

void KRRepartitionController::claimDidComplete(bool granted)
{
    // Once the disk has been taken over, a completion nobody waits for is ignored. The direct call
    // from unmountAllDidComplete still passes the first time, because m_tookOver is false then.
    if (!m_waitingForClaim && m_tookOver)
        return;
    m_waitingForClaim = false;
    if (!granted) {
        // A refused claim leaves nothing to release, so cleanup must not find a medium here.
        m_claimed.reset();
        if (m_repDelegate)
            m_repDelegate->mediaFailure();
        return;
    }
    m_exclusive = true;
    m_tookOver = true;
    // The media model leaves a claimed disk alone: volumes it had not
    // probed yet when the claim came (a disk chosen right after the program
    // started, while the first probes still ran) are probed now, under the
    // claim, or none of their rows could be resized.
    if (const media::MediaPtr disk = device()) {
        const auto children = disk->children();
        if (std::any_of(children.begin(), children.end(), [](const media::MediaPtr &child) {
                return !child->probed();
            }))
            probeNewPartitions();
    }
    initVolumeInfo();
}

void KRRepartitionController::childChanged()
{
    // A change during an operation is mostly the engine's own doing, and the operation reloads the
    // rows itself when it ends.
    if (isBusy())
        return;
    // Only the first event schedules a reload; later ones are merely counted until initVolumeInfo
    // sets the counter back to 0. Five changes within the half second thus cause one reload.
    if (m_childEvents++ == 0) {
        cancelDelayed("initVolumeInfo");
        performLater("initVolumeInfo", 0.5, [this] { initVolumeInfo(); });
    }
}

// Gives back what the window took, in this order: the open device, the claim, the observers, and
// then the ban on mounting. The remount is queued last, when neither the claim nor the ban stands
// in its way.
void KRRepartitionController::cleanup()
{
    closeDevice();
    if (m_claimed) {
        if (auto controller = mediaController()) {
            // The claim this engine was granted is let go even when the
            // medium's own mark of it was lost meanwhile (the media model
            // clears it as the disk's partitions change under the claim).
            if (m_exclusive)
                m_claimed->setClaimedExclusive(true);
            controller->releaseClaimOnMedia(m_claimed);
        }
        m_claimed.reset();
    }
    m_exclusive = false;
    m_waitingForClaim = false;
    m_claimObserver.reset();
    m_childObserver.reset();
    m_finishObserver.reset();
    if (media::MediaPtr medium = device()) {
        // Mounting has to be allowed before the remount is queued. The queue is used only if
        // something was mounted when initInternals looked.
        medium->setMountAllowed(true);
        if (m_volumesWereMounted)
            app::applicationSide().queueMediaForRemount(medium);
    }
    m_formatItems.clear();
    m_elapsed.reset();
    m_tookOver = false;
    setResults(false, {}, {});
}

void KRRepartitionController::windowWillClose(QWidget *closingWindow)
{
    if (device())
        log(1, "Closing Repartition window");
    // cleanup still uses device(), so it runs before the base class handles the close.
    cleanup();
    KROperationController::windowWillClose(closingWindow);
}

// --- Model -------------------------------------------------------------------

bool KRRepartitionController::getPartitionTable()
{
    if (!device())
        return false;
    const Value answer
        = callDaemon("getPartitionTable:", {Value::dictionary({{"dev", Value(ss(deviceName()))}})});
    // On a failure the scheme and the format items stay as they were. The rows are already gone,
    // because initVolumeInfo clears them before it calls this.
    if (!answer.isDictionary() || hasError(answer))
        return false;
    const SchemeInfo info = schemeFromTableType(answer["table_type"].toInt64());
    m_scheme = info.scheme;
    m_bootcamp = info.bootcamp;
    bool exfat = false;
    // m_exfatMaker, when set, decides in place of the search. Otherwise exFAT is offered if
    // mkfs.exfat is in one of the three directories.
    if (m_exfatMaker)
        exfat = *m_exfatMaker;
    else
        for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"})
            exfat = exfat || std::filesystem::exists(std::string(dir) + "mkfs.exfat");
    m_formatItems = repartition::formatItems(m_scheme, exfat);
    // A delegate that returns true has taken over the answer, and with it the making of the rows.
    // Otherwise the rows are built here from the same answer.
    if (!m_repDelegate || !m_repDelegate->tableDidUpdate(answer))
        setVolumes(rowsOfTableAnswer(answer, mediaController()));
    return true;
}

void KRRepartitionController::initVolumeInfo()
{
    // A counter left above 0 would keep childChanged from scheduling another reload.
    m_childEvents = 0;
    log(1, "initVolumeInfo");
    // The next driveDictionary call fetches the memory anew, so edits to it that belong to an
    // operation are made before this reload. Clearing the rows ends the life of every PartitionRow
    // pointer taken earlier, and leaves an empty list if the read fails.
    m_driveInfo.reset();
    m_volumes.clear();
    // A reload during an operation follows this engine's own change: the
    // volumes it touched are probed again although the disk is claimed.
    if (getPartitionTable() && isBusy())
        probeNewPartitions();
}

void KRRepartitionController::probeNewPartitions()
{
    if (auto controller = mediaController(); controller && device())
        controller->probeNewPartitions(device());
}

void KRRepartitionController::setVolumes(Rows rows)
{
    m_volumes = std::move(rows);
    // The selection is kept by its number, not by partition, and falls back to the first row when
    // the number no longer exists: row 4 of a table that now has 3 rows becomes row 0. With no
    // rows it is 0 too, and selected() gives null.
    if (m_selectedRow < 0 || size_t(m_selectedRow) >= m_volumes.size())
        m_selectedRow = 0;
}

void KRRepartitionController::setSelectedRow(int row)
{
    // No range check here, since selected() makes it at each use.
    m_selectedRow = row;
}

void KRRepartitionController::setUserSelectedRow(int row)
{
    // A running operation finds its row again through m_selectedRow after every wait, so a click
    // must not move the selection meanwhile.
    if (refusedWhile(isBusy()))
        return;
    setSelectedRow(row);
}

// Besides the delegate's own word, the two waits at opening and any current action count as busy.
// A step that sets m_action back to Idle early therefore also changes what initVolumeInfo and
// childChanged do after it.
bool KRRepartitionController::isBusy() const
{
    return (m_repDelegate && m_repDelegate->isBusy()) || m_waitingForUnmount || m_waitingForClaim
           || m_action != Idle;
}

ButtonStates KRRepartitionController::buttonStates() const
{
    return adjustSelectionUI(m_scheme, device() ? device()->size() : 0, m_volumes, m_selectedRow);
}

KRRepartitionController::RowString KRRepartitionController::partitionRowString(int row)
{
    // A row number outside the table gives an empty RowString.
    RowString out;
    const PartitionRow *r = rowAt(m_volumes, row);
    if (!r)
        return out;
    std::string memoryName;
    bool remembered = false;
    // A remembered name that is empty (an entry made before the volume had
    // one) names nothing: the medium's name is shown instead.
    if (!isFreeSpaceAtRow(m_volumes, row))
        if (auto entry = pdWithStart(driveDictionary(), r->start, false);
            entry && !entry->volumeName.empty()) {
            memoryName = entry->volumeName;
            remembered = true;
        }
    const std::string name = partitionRowName(*r, remembered ? &memoryName : nullptr);
    // "free space" is the fixed name partitionRowName gives, so it is translated here and not
    // taken as a volume's name.
    out.name = name == "free space" ? localized("free space") : qs(name);
    out.firstLine = QStringLiteral("%1 (%2)").arg(out.name, qs(r->bsdname));
    out.secondLine = QStringLiteral("%1 : %2").arg(
        qs(r->type), qs(humanReadableStringFromByteCount(volumeSize(m_volumes, row))));
    out.colour = partitionRowColour(m_volumes, row);
    return out;
}

QImage KRRepartitionController::partitionRowIcon(int row)
{
    const PartitionRow *r = rowAt(m_volumes, row);
    if (!r)
        return QImage();
    // The cache is keyed by start block, which is why endShift has to move the icon along with the
    // partition. A null image in it counts as no icon.
    auto cached = m_iconCache.find(r->start);
    const bool hasCached = cached != m_iconCache.end() && !cached->second.isNull();
    switch (partitionRowIconSource(m_volumes, row, hasCached, bool(r->media))) {
    case RowIcon::Free:
        return ui::imageNamed(QStringLiteral("Apple_Free"));
    case RowIcon::Cached:
        return cached->second;
    case RowIcon::Own:
        return media::MediaIcons::shared().kricon(r->media);
    case RowIcon::Unknown:
        return ui::imageNamed(QStringLiteral("Apple_Unknown"));
    case RowIcon::None:
        break;
    }
    return QImage();
}

// The memory is fetched at the first use after a reload; without a manager it is an empty one that
// lasts until the next reload. The reference must not be kept across initVolumeInfo, which resets
// the memory.
DriveMemory &KRRepartitionController::driveDictionary()
{
    if (!m_driveInfo) {
        if (m_managerMemory)
            m_driveInfo = m_managerMemory();
        else
            m_driveInfo = DriveMemory();
    }
    return *m_driveInfo;
}

VolumeSummary KRRepartitionController::getInfoSummary()
{
    m_summary = {};
    PartitionRow *row = selected();
    if (!row)
        return m_summary;
    // Copied, because the row may have been replaced by the time the daemon has answered. The
    // selected row is then looked up again.
    const std::string bsd = row->bsdname;
    const Value answer
        = callDaemon("getHFSInfoSummary:", {Value::dictionary({{"dev", Value(bsd)}})});
    row = selected();
    // The answer describes the volume asked about; if another row is selected now, its fields must
    // not receive these numbers.
    if (!row || row->bsdname != bsd)
        return m_summary;
    if (answer.isDictionary() && !hasError(answer)) {
        m_summary.totalBlocks = answer["totalBlocks"].toInt64();
        m_summary.embeddedStart = answer["embedded_start"].toInt64();
        m_summary.embeddedTotalBlocks = answer["embedded_total_blocks"].toInt64();
        m_summary.freeBlocks = answer["free_blocks"].toInt64();
        m_summary.fsBlockSize = int32_t(answer["block_size"].toInt64());
        row->freeBlocks = m_summary.freeBlocks;
        row->lastUsed = answer["lastused"].toInt64(0);
    } else if (row->medium.present) {
        // Without an answer from the daemon, the media model supplies the size, turned from file
        // system blocks into 512-byte sectors: 1,000,000 blocks of 4096 bytes make 8,000,000. The
        // used extent stays unknown in this case.
        m_summary.fsBlockSize = int32_t(row->medium.fsBlockSize);
        m_summary.totalBlocks = int64_t(row->medium.fsBlockSize * row->medium.fsBlockCount / 512);
    }
    return m_summary;
}

// Asks the daemon anew, so the figure is current. 0 means that the extent is not known, and
// continueResize takes anything below 1 as a reason not to shrink.
int64_t KRRepartitionController::selectedVolumeUsedSectors()
{
    getInfoSummary();
    const PartitionRow *row = selected();
    return row && row->lastUsed ? usedSectors(*row->lastUsed, m_summary.fsBlockSize) : 0;
}

void KRRepartitionController::setMaxMinMediaSize(bool resize)
{
    // Replaces all limits, including sizes chosen earlier through setSize and setResize. m_summary
    // has to be filled or cleared for the selected row first.
    m_limits = repartition::setMaxMinMediaSize(m_volumes, m_selectedRow, resize, m_summary);
}

void KRRepartitionController::setSize(double gb)
{
    m_limits.addSize = clampSize(gb, m_limits.minSize, m_limits.maxSize);
}

void KRRepartitionController::setResize(double gb)
{
    // A resize has its own bounds, apart from those for a new volume in setSize.
    m_limits.resizeSize = clampSize(gb, m_limits.minSizeForResize, m_limits.resizeMax);
}

// --- Results -------------------------------------------------------------------

void KRRepartitionController::setResults(bool success, const QString &msg, const QString &info)
{
    // Only stored here; the three values are passed on when operationFinished runs.
    m_resultSuccess = success;
    m_resultMsg = msg;
    m_resultInfo = info;
}

// With no `info`, the text left in m_prevInfo by the failed call is used. An empty string is
// different: it shows no detail at all.
void KRRepartitionController::displayFailure(const QString &title,
                                             const std::optional<QString> &info)
{
    const QString detail = info ? *info : m_prevInfo;
    // Without a delegate nobody reads the stored result, so the failure is shown at once.
    if (!delegate())
        alert(title, detail, {localized("OK")});
    else
        setResults(false, title, detail);
    // Cleared so that a later failure with no text of its own does not show this one's.
    m_prevInfo.clear();
}

void KRRepartitionController::displayResults(const Value &result)
{
    if (hasError(result)) {
        // The title is built from m_operation, so that has to name the current operation before
        // the result is displayed.
        displayFailure(localized("%@ failed").replace("%@", m_operation),
                       qs(result["info"].toString()));
        return;
    }
    const QString title = localized("%@ succeeded").replace("%@", m_operation);
    // A reset shows its success in a box even with a delegate, which works only while m_action is
    // still Resetting.
    if (delegate() && m_action != Resetting)
        setResults(true, title, {});
    else
        alert(title, {}, {localized("OK")});
}

void KRRepartitionController::operationFinished()
{
    closeDevice();
    operationDidFinishSuccessfully(m_resultSuccess, m_resultInfo, m_resultMsg);
}

QString KRRepartitionController::selectedTarget() const
{
    const PartitionRow *row = rowAt(m_volumes, m_selectedRow);
    // With a medium, the shared phrase for it is used; the wording below is for rows that have
    // none.
    if (row && row->media)
        return app::targetPhrase(*row->media);
    const QString drive = device() ? app::mediumTitle(*device()) : QString();
    // A row the media model does not know: by the name the pane shows.
    QString name;
    if (row)
        name = qs(!row->displayName.empty()  ? row->displayName
                  : !row->volumeName.empty() ? row->volumeName
                                             : row->bsdname);
    return localized("the volume '%1' on the drive '%2'").arg(name, drive);
}

bool KRRepartitionController::confirm(const QString &target,
                                      const QString &message,
                                      bool ignorePreference)
{
    ConfirmQuestion q;
    q.title = m_operation;
    const QString backup
        = localized("Please make sure you have a current backup of any important data.");
    q.target = target;
    // The request for a backup is added to every question, and stands alone when there is no
    // message.
    q.message = message.isEmpty() ? backup : message + " " + backup;
    q.okTitle = m_operation;
    q.ignoreUserConfirmPreference = ignorePreference;
    const auto answer = askConfirmation(q);
    // Only the answer 0 refuses. No answer at all counts as consent, as it does in startResize.
    return !answer || *answer != 0;
}

// --- Map edits -------------------------------------------------------------

bool KRRepartitionController::deletePartition(int64_t number, bool update)
{
    // Cleared first, so that a failed removal does not leave the uuid of an earlier partition for
    // the next createPartition.
    m_removedUuid.clear();
    // Map entries are numbered from 1; free space has 0 and cannot be removed.
    if (number < 1)
        return false;
    const Value answer
        = callDaemon("partitionDelete:",
                     {Value::dictionary({{"dev", Value(ss(deviceName()))},
                                         {"partition", Value(number)},
                                         {"table_type", Value(int64_t(m_scheme))}})});
    if (!answer.isDictionary() || hasError(answer)) {
        m_prevInfo = qs(answer["info"].toString());
        return false;
    }
    // Kept for the steps that make the entry again and pass it to createPartition, so that the
    // partition keeps its identity.
    m_removedUuid = answer["uuid"].toString();
    if (PartitionRow *row = selected()) {
        // `update` is true for a real delete, which also forgets the remembered name and marks the
        // row free. It is false when the entry is about to be made again: the memory must then
        // survive.
        if (update) {
            pdRemoveWithKey(driveDictionary(), startKey(row->start));
            row->type = "Apple_Free";
        }
        // The row is changed in place in both cases, so a caller that needs the old number or
        // device name copies the row before the call.
        row->bsdname = "Free Space";
        row->index = 0;
    }
    return true;
}

// Makes a map entry of `nblocks` blocks from `start` and writes its number into the selected row.
// The flags come from m_pflags, not from a parameter: the caller sets them first, to 0 for a new
// volume or to the old row's flags for a replaced entry.
bool KRRepartitionController::createPartition(const std::string &name,
                                              const std::string &type,
                                              int64_t start,
                                              int64_t nblocks,
                                              const std::string &uuid)
{
    // 0 means that no partition was made.
    m_partno = 0;
    Value args = Value::dictionary({{"dev", Value(ss(deviceName()))},
                                    {"name", Value(name)},
                                    {"type", Value(type)},
                                    {"start", Value(start)},
                                    {"nblocks", Value(nblocks)},
                                    {"flags", Value(int64_t(m_pflags))}});
    // A new volume has no earlier uuid, and then the key is left out rather than sent empty.
    if (!uuid.empty())
        args.set("uuid", uuid);
    const Value answer = callDaemon("partitionCreate:", {args});
    if (!answer.isDictionary() || hasError(answer)) {
        m_prevInfo = qs(answer["info"].toString());
        return false;
    }
    m_partno = int32_t(answer["partition"].toInt64());
    // The kernel's new partition is a new medium, which the media model
    // would not probe under the claim: without its file system the row
    // could not be resized or renamed again.
    probeNewPartitions();
    if (PartitionRow *row = selected()) {
        // The new entry may get another number than the old one had, and the device name follows
        // the number.
        if (m_partno != row->index) {
            row->index = m_partno;
            row->bsdname = media::partitionBSDName(ss(deviceName()), unsigned(m_partno));
        }
        // A type made again by its GUID keeps the row's name for it.
        if (type != row->typeGuid)
            row->type = type;
    }
    return true;
}

// Puts the entry of `old` back after its replacement failed, at the same start and size and with
// the uuid noted at its removal. m_pflags must still hold the old flags.
bool KRRepartitionController::recreateOldEntry(const PartitionRow &old)
{
    // createPartition overwrites m_prevInfo when it fails. The first failure is the one to report,
    // so it is saved here and restored below.
    const QString failure = m_prevInfo;
    const std::string uuid = m_removedUuid;
    const bool back = createPartition(old.name, recreatableType(old), old.start, old.size, uuid);
    if (back)
        log(1, "Re-created the partition's old entry");
    m_removedUuid = uuid;
    m_prevInfo = failure;
    return back;
}

// --- Add -----------------------------------------------------------------------

bool KRRepartitionController::prepareAddDelete()
{
    return !refusedWhile(isBusy());
}

bool KRRepartitionController::prepareAdd()
{
    // Only a second add is refused here, not every busy state.
    return !refusedWhile(m_action == Adding);
}

bool KRRepartitionController::prepareDelete()
{
    m_operation = localized("Delete Volume");
    const PartitionRow *row = selected();
    (void) row;
    return confirm(localized("Continuing will delete %1.").arg(selectedTarget()),
                   localized("This operation cannot be undone."));
}

void KRRepartitionController::showDelete()
{
    // On free space there is nothing to delete, so the pane is prepared for a new volume instead.
    // The summary is emptied first, or the limits would be worked out with the figures of a volume
    // looked at before.
    if (isFreeSpaceAtRow(m_volumes, m_selectedRow)) {
        m_summary = {};
        setMaxMinMediaSize(false);
        m_volumeName = localized("New Volume");
        return;
    }
    getInfoSummary();
    log(1, ss(m_operation));
    setInProgress(true);
    performLater("startDelete", 0, [this] { startDelete(); });
}

void KRRepartitionController::add()
{
    if (!prepareAdd())
        return;
    m_action = Adding;
    m_operation = localized("Add Volume");
    log(1, ss(m_operation));
    setInProgress(true);
    performLater("startAdd", 0, [this] { startAdd(); });
}

// Reports the failure before the reload, and sets m_action to Idle after it. The reload therefore
// still counts as part of the operation and has new partitions probed.
void KRRepartitionController::addFailed(const QString &title, const std::optional<QString> &info)
{
    displayFailure(title, info);
    initVolumeInfo();
    m_action = Idle;
    setInProgress(false);
    operationFinished();
}

void KRRepartitionController::startAdd()
{
    // A negative index becomes the first format and one past the end the last. With no formats the
    // subtraction wraps to the largest value, which does no harm because the next line then uses
    // "Apple_HFS" without indexing.
    const size_t index
        = std::min<size_t>(size_t(std::max(m_formatIndex, 0)), m_formatItems.size() - 1);
    const std::string type = m_formatItems.empty() ? "Apple_HFS" : m_formatItems[index].type;
    // Decides where in the selected free space the volume goes; start and blocks are taken from
    // the result, not from the row.
    const AddPlacement place = placeAdd(m_scheme, m_volumes, m_selectedRow, m_limits.addSize);
    if (!place.fits) {
        addFailed(localized("Can't Add Volume"),
                  localized("There is not enough free space to create a volume with the requested "
                            "size. Please try reducing the size."));
        return;
    }
    if (m_volumeName.isEmpty())
        m_volumeName = localized("Untitled");
    pdWithStart(driveDictionary(), place.start, true);
    // Flags left by an earlier hide, shift or resize must not go into the new entry.
    m_pflags = 0;
    if (!createPartition(type + "_Partition", type, place.start, place.blocks)) {
        // Passing nullopt shows the daemon's own text, which createPartition left in m_prevInfo.
        addFailed(localized("Add Volume Failed"), std::nullopt);
        return;
    }
    if (m_partno != 0) {
        if (auto entry = pdWithStart(driveDictionary(), place.start, true))
            entry->volumeName = ss(m_volumeName);
        if (PartitionRow *row = selected())
            row->volumeName = ss(m_volumeName);
    }
    log(2, "About to create filesystem");
    // The row is passed on by number, since a pointer to it would not survive a reload in the
    // second before continueAdd.
    const int row = m_selectedRow;
    performLater("continueAdd", 1.0, [this, row] { continueAdd(row); });
}

void KRRepartitionController::continueAdd(int row)
{
    const PartitionRow *r = rowAt(m_volumes, row);
    const size_t index
        = std::min<size_t>(size_t(std::max(m_formatIndex, 0)), m_formatItems.size() - 1);
    const std::string type = m_formatItems.empty() ? "Apple_HFS" : m_formatItems[index].type;
    const Value command = Value::dictionary({{"dev", Value(r ? r->bsdname : std::string())},
                                             {"name", Value(ss(m_volumeName))},
                                             {"type", Value(type)},
                                             {"index", Value(int64_t(r ? r->index : 0))}});
    // Making a large volume takes a while: the daemon does it while the
    // window goes on; the answer comes back to the main thread. An engine
    // closed meanwhile drops it.
    m_makingVolume = true;
    QPointer<KRRepartitionController> self(this);
    // Captured to compare later: an engine that still exists may have changed or closed its device
    // while the volume was being made.
    const media::MediaPtr device = this->device();
    // The work on the global queue uses only captured copies. The engine's members are touched
    // again on the main queue.
    Queue::global().async([self, command, device] {
        Value answer;
        try {
            answer = EngineCommandPort::current().call("volumeInit:", {command});
        } catch (...) {
            // An empty Value is not a dictionary, so continueAdd2 treats an exception like any
            // other failure.
            answer = Value();
        }
        Queue::main().async([self, answer, device] {
            if (!self)
                return;
            self->m_makingVolume = false;
            if (!self->device() || self->device() != device)
                return;
            KRRepartitionController *engine = self.data();
            engine->performLater(
                "continueAdd2", 0.2, [engine, answer] { engine->continueAdd2(answer); });
        });
    });
}

void KRRepartitionController::continueAdd2(const Value &answer)
{
    // The partition already exists at this point, so a failure here is reported as a partly
    // completed add and the entry stays in the map.
    if (!answer.isDictionary() || hasError(answer)) {
        displayFailure(localized("Add Volume Partially Completed"),
                       localized("A partition was added, but a new volume could not be created."));
    } else {
        // The chosen icon goes onto the new volume at once (an HFS Plus
        // volume: the only kind that keeps one).
        QString info;
        const PartitionRow *row = selected();
        const std::string type = row ? row->type : std::string();
        // Runs only when an icon was chosen, since -1 means none. A failed icon becomes a note on
        // a successful add, because the volume itself is good.
        if (m_selectedIcon >= 0 && row && (type == "Apple_HFS" || type == "Apple_HFSX")
            && !set_custom_icon(row->bsdname))
            info = localized("The volume's icon could not be set: %@").replace("%@", m_prevInfo);
        // The text has been used in the note above and must not turn up in a later failure.
        m_prevInfo.clear();
        const QString title = localized("Add Volume Completed Successfully");
        if (!delegate())
            alert(title, info, {localized("OK")});
        else
            setResults(true, title, info);
    }
    initVolumeInfo();
    m_action = Idle;
    setInProgress(false);
    operationFinished();
}

// --- Delete --------------------------------------------------------------------

void KRRepartitionController::startDelete()
{
    const PartitionRow *row = selected();
    // A missing row counts as a failed delete. The result is carried to continueDelete, which
    // reports it.
    const bool ok = row && deletePartition(row->index, true);
    performLater("continueDelete", 1.0, [this, ok] { continueDelete(ok); });
}

void KRRepartitionController::continueDelete(bool ok)
{
    m_operation = localized("Delete Volume");
    if (ok)
        displayResults(Value::dictionary({{"error", ""}}));
    else
        displayFailure(localized("Volume Delete Failed"));
    initVolumeInfo();
    setInProgress(false);
    operationFinished();
}

// --- Hide and reveal -----------------------------------------------------------

bool KRRepartitionController::prepareHide()
{
    return !refusedWhile(isBusy());
}

void KRRepartitionController::hide()
{
    // One command serves both ways: a hidden row is revealed, any other is hidden. m_action
    // carries the choice to startHideReveal.
    if (isHiddenAtRow(m_volumes, m_selectedRow)) {
        m_action = Revealing;
        m_operation = localized("Reveal Volume");
    } else {
        m_action = Hiding;
        m_operation = localized("Hide Volume");
    }
    log(1, ss(m_operation));
    if (m_repDelegate)
        m_repDelegate->startSpinner();
    setInProgress(true);
    performLater("startHideReveal", 0, [this] { startHideReveal(); });
}

// Hiding and revealing leave the data alone. The map entry is removed and made again with another
// type at the same start, size, flags and uuid; if that fails, the old entry is put back.
void KRRepartitionController::startHideReveal()
{
    const QString title = localized("%@ Failed").replace("%@", m_operation);
    const bool revealing = m_action == Revealing;
    m_action = Idle;
    const PartitionRow *row = selected();
    int outcome = -1;
    if (row) {
        // A copy, because deletePartition empties the row's number and device name.
        const PartitionRow old = *row;
        std::string type = "Hidden_HFS";
        // A volume known to be HFSX gets its own type back; any other becomes Apple_HFS.
        if (revealing)
            type = old.medium.present && old.medium.fsType == media::FSType::HFSX ? "Apple_HFSX"
                                                                                  : "Apple_HFS";
        m_pflags = old.flags;
        // Nothing is removed before the device is open, so a failure here leaves the map as it
        // was.
        if (!openDevice()) {
            m_prevInfo = localized("Unable to open device for exclusive access");
        } else if (deletePartition(old.index, false)) {
            if (createPartition(old.name, type, old.start, old.size, m_removedUuid)) {
                outcome = 0;
            } else if (!recreateOldEntry(old)) {
                m_prevInfo += "\n"
                              + localized("The partition's entry could not be made again; its "
                                          "data is still at blocks %1 to %2.")
                                    .arg(old.start)
                                    .arg(old.start + old.size - 1);
            }
        }
    }
    if (outcome != 0)
        displayFailure(title);
    closeDevice();
    performLater("continueHideReveal", 0.3, [this, outcome] { continueHideReveal(outcome); });
}

void KRRepartitionController::continueHideReveal(int outcome)
{
    // A failure has already been reported or stored by startHideReveal, so only success sets a
    // result here. The reload and the end are common to both.
    if (outcome == 0) {
        const QString title = localized("%@ succeeded").replace("%@", m_operation);
        if (!delegate())
            alert(title, {}, {localized("OK")});
        else
            setResults(true, title, {});
    }
    initVolumeInfo();
    if (m_repDelegate)
        m_repDelegate->stopSpinner();
    setInProgress(false);
    operationFinished();
}

// --- Shift -----------------------------------------------------------------------

bool KRRepartitionController::prepareShift()
{
    if (refusedWhile(isBusy()))
        return false;
    // A shift removes the entry and makes it again at the new start: only
    // for a type the map can make.
    if (!selected() || recreatableType(*selected()).empty()) {
        beep();
        return false;
    }
    m_operation = localized("Move Partition");
    if (!confirm(localized("Continuing will move %1.").arg(selectedTarget()),
                 localized("Once started, a move cannot be canceled. Data could be lost if a "
                           "failure occurs.")))
        return false;
    // The rows may have changed during the question and the daemon call, so the row is fetched
    // again before its flags are read.
    getInfoSummary();
    const PartitionRow *row = selected();
    m_pflags = row ? row->flags : 0;
    // Works out how far the partition can move each way; shiftUp and shiftDown do nothing when
    // their distance is 0 or less.
    m_shift = repartition::prepareShift(m_scheme, m_volumes, m_selectedRow);
    if (!m_shift.refusal.empty()) {
        alert(localized("The partition cannot be shifted."),
              localized(m_shift.refusal.c_str()),
              {localized("OK")});
        return false;
    }
    return true;
}

bool KRRepartitionController::prepareShiftUp()
{
    return !refusedWhile(m_action == Moving);
}

bool KRRepartitionController::prepareShiftDown()
{
    return prepareShiftUp();
}

void KRRepartitionController::shiftUp()
{
    if (!prepareShiftUp() || m_shift.maxShiftUp <= 0)
        return;
    // -1 moves towards lower block numbers, 1 towards higher ones. startShift and moveBack both
    // depend on this sign.
    m_shiftDirection = -1;
    setInProgress(true);
    performLater("startShift", 0, [this] { startShift(); });
}

void KRRepartitionController::shiftDown()
{
    if (!prepareShiftDown() || m_shift.maxShiftDown <= 0)
        return;
    m_shiftDirection = 1;
    setInProgress(true);
    performLater("startShift", 0, [this] { startShift(); });
}

void KRRepartitionController::startShift()
{
    setProgressValue(0);
    const PartitionRow *row = selected();
    if (!row) {
        shiftFailed({});
        return;
    }
    // This copy describes the partition through the whole move and a possible way back, while the
    // row in the table is changed by the edits.
    m_shiftRow = *row;
    m_oldStart = row->start;
    m_oldSize = row->size;
    m_newStart = shiftedStart(m_shift, m_oldStart, m_shiftDirection);
    const int64_t distance
        = m_newStart > m_oldStart ? m_newStart - m_oldStart : m_oldStart - m_newStart;
    log(1,
        std::string(m_shiftDirection < 0 ? "Shifting volume up by " : "Shifting volume down by ")
            + std::to_string(distance) + " blocks");
    // These four values belong to one move. Left over from an earlier one, they could make
    // moveBack or endMoveBack act on the wrong blocks or entry.
    m_moved = 0;
    m_movingBack = false;
    m_entryRemoved = false;
    m_shiftFailure.clear();
    if (m_elapsed)
        m_elapsed->reset();
    // The data moves first; the old entry stays until the move is complete.
    if (!openDevice()) {
        shiftFailed(localized("Unable to open device for exclusive access"));
        return;
    }
    // Set before the command is started, because progressReport and endCommand go by it.
    m_action = Moving;
    startBlockMove(m_oldStart, m_newStart, m_oldSize);
}

void KRRepartitionController::startBlockMove(int64_t from, int64_t to, int64_t nblocks)
{
    m_operation = localized("Shift Volume");
    // `from`, `to` and `nblocks` count blocks of 512 bytes, the size given with them.
    startDaemonCommand("startBlockMove:",
                       {{"dev", Value(ss(deviceName()))},
                        {"from", Value(from)},
                        {"to", Value(to)},
                        {"size", Value(int64_t(512))},
                        {"nblocks", Value(nblocks)}});
}

// The common end of a shift that did not succeed, also after the data was moved back. m_action is
// Idle before the reload, so new partitions are not probed here.
void KRRepartitionController::shiftFailed(const QString &info)
{
    m_action = Idle;
    displayFailure(localized("Shift Volume Failed"), info);
    setInProgress(false);
    initVolumeInfo();
    operationFinished();
}

void KRRepartitionController::endShift()
{
    // The data is whole at the new start: replace the entry.
    m_moved = m_oldSize;
    // The old number is still valid, as the map has not changed during the move. Removing without
    // update keeps the remembered name, which is moved to the new start further down.
    if (!deletePartition(m_shiftRow.index, false)) {
        moveBack(m_prevInfo);
        return;
    }
    // Tells endMoveBack that the old entry has to be made again and not just left in place.
    m_entryRemoved = true;
    if (!createPartition(
            m_shiftRow.name, recreatableType(m_shiftRow), m_newStart, m_oldSize, m_removedUuid)) {
        moveBack(m_prevInfo);
        return;
    }
    closeDevice();
    // The partition changes places with the free space beside it, so the selection follows it by
    // one row, unless it is already at the end of the table.
    if (m_shiftDirection > 0 && size_t(m_selectedRow + 1) < m_volumes.size())
        ++m_selectedRow;
    else if (m_shiftDirection < 0 && m_selectedRow >= 1)
        --m_selectedRow;
    pdMoveFrom(driveDictionary(), m_oldStart, m_newStart);
    // The icon moves to the new key. With equal starts there is nothing to move.
    if (m_oldStart != m_newStart) {
        if (auto it = m_iconCache.find(m_oldStart); it != m_iconCache.end()) {
            QImage icon = it->second;
            m_iconCache.erase(it);
            m_iconCache[m_newStart] = icon;
        }
    }
    displayResults(Value::dictionary({{"error", ""}}));
    initVolumeInfo();
    if (m_repDelegate)
        m_repDelegate->setCompletedAction(9);
    setInProgress(false);
    operationFinished();
}

void KRRepartitionController::moveBack(const QString &why)
{
    m_shiftFailure = why;
    // Two ranges overlap when each begins before the other ends. With start 1000 and size 500, a
    // new start of 1200 overlaps, while 1500 does not.
    const bool overlapping
        = m_newStart < m_oldStart + m_oldSize && m_oldStart < m_newStart + m_oldSize;
    if (!overlapping || m_moved <= 0) {
        // The data never left its place (a move between disjoint ranges
        // copies): the old entry stays or comes back.
        endMoveBack(Value::dictionary({{"error", ""}}));
        return;
    }
    // The blocks already moved: the first ones moving up, the last ones
    // moving down (a move down runs from the end).
    const int64_t n = std::min(m_moved, m_oldSize);
    // Moving down, 200 blocks moved out of 500 are the partition's blocks 300 to 499, so the
    // offset is 300. Moving up they are blocks 0 to 199, and it is 0.
    const int64_t offset = m_shiftDirection > 0 ? m_oldSize - n : 0;
    log(1, "Moving " + std::to_string(n) + " moved blocks back");
    // Makes endCommand go to endMoveBack, and keeps progressReport from changing m_moved, which
    // endMoveBack needs if this move fails too.
    m_movingBack = true;
    m_action = Moving;
    startBlockMove(m_newStart + offset, m_oldStart + offset, n);
}

void KRRepartitionController::endMoveBack(const Value &result)
{
    m_movingBack = false;
    m_action = Idle;
    QString detail = m_shiftFailure;
    if (hasError(result)) {
        // The same count and offset as in moveBack, so the message names the blocks that are still
        // at the wrong place.
        const int64_t n = std::min(m_moved, m_oldSize);
        const int64_t offset = m_shiftDirection > 0 ? m_oldSize - n : 0;
        detail += "\n"
                  + localized("The moved blocks could not be moved back: blocks %1 to %2 of the "
                              "disk hold the partition's blocks %3 to %4. %5")
                        .arg(m_newStart + offset)
                        .arg(m_newStart + offset + n - 1)
                        .arg(offset)
                        .arg(offset + n - 1)
                        .arg(qs(result["info"].toString()));
    }
    // True only when endShift had removed the old entry and could not make the new one.
    if (m_entryRemoved) {
        // Select the shifted row again for the re-creation.
        for (size_t i = 0; i < m_volumes.size(); ++i)
            if (m_volumes[i].start == m_shiftRow.start)
                m_selectedRow = int(i);
        if (!recreateOldEntry(m_shiftRow))
            detail += "\n"
                      + localized("The partition's entry could not be made again; its data "
                                  "begins at block %1.")
                            .arg(m_oldStart);
        m_entryRemoved = false;
    }
    shiftFailed(detail);
}

// --- Resize ----------------------------------------------------------------------

bool KRRepartitionController::prepareResize()
{
    // True only when the size fields can be offered. The wrapper case below always gives false,
    // since the resize has to be asked for again after the strip.
    if (refusedWhile(isBusy()))
        return false;
    const PartitionRow *row = selected();
    if (row && row->medium.embeddedHFSPlus) {
        // A volume inside an HFS wrapper is first taken out of it, when the
        // user agrees; the resize is offered again once that has ended.
        if (!row->media || !KREmbeddingHFSStripper::canStrip(row->media)) {
            beep();
            return false;
        }
        QPointer<KRRepartitionController> self(this);
        auto stripper = KREmbeddingHFSStripper::embeddingHFSStripperWithMedia(
            row->media, [self](KREmbeddingHFSStripper &, const std::optional<Error> &) {
                if (!self)
                    return;
                // Runs at the end of the strip whether or not it worked: the engine becomes idle
                // first, and the reload then shows what is on the disk.
                self->m_action = Idle;
                if (self->m_repDelegate) {
                    self->m_repDelegate->stopSpinner();
                    self->m_repDelegate->setRunning(false);
                }
                self->initVolumeInfo();
            });
        if (!stripper) {
            beep();
            return false;
        }
        stripper->setMediaController(mediaController());
        const bool started = stripper->stripWithUserConfirmation(localized("Resize"));
        if (started) {
            // Set only when the strip really started. A user who said no leaves the engine idle.
            m_action = Stripping;
            if (m_repDelegate) {
                m_repDelegate->startSpinner();
                m_repDelegate->setRunning(true);
            }
        }
        return false;
    }
    // The limits are computed from this summary, so it has to be read before setMaxMinMediaSize.
    getInfoSummary();
    if (!canOfferResize(m_summary)) {
        beep();
        return false;
    }
    setMaxMinMediaSize(true);
    return true;
}

bool KRRepartitionController::prepareResize2()
{
    if (refusedWhile(m_action == Defragmenting))
        return false;
    const PartitionRow *row = selected();
    // A size the volume has already, or one the space after it cannot hold,
    // changes nothing: nothing to confirm.
    if (row) {
        const PartitionRow *next = rowAt(m_volumes, m_selectedRow + 1);
        // The used extent is passed as 0 because it has not been read yet. Whether the data fits
        // is decided in startResize.
        const ResizeDecision d = decideResize(
            m_limits.resizeSize, row->size, next ? next->size : 0, 0, m_summary.fsBlockSize);
        if (d.step == ResizeStep::Stop) {
            beep();
            return false;
        }
    }
    m_operation = localized("Resize Volume");
    const std::string warning
        = resizeStartupWarning(row && row->medium.present && row->medium.blessed, m_scheme);
    return confirm(localized("Continuing will resize %1.").arg(selectedTarget()),
                   warning.empty() ? QString() : localized(warning.c_str()));
}

void KRRepartitionController::resize(bool confirmed)
{
    // A caller that has already asked the user passes true and skips the question.
    if (!confirmed && !prepareResize2())
        return;
    setInProgress(true);
    performLater("startResize", 0.1, [this] { startResize(); });
}

void KRRepartitionController::startResize()
{
    log(1, ss(m_operation));
    const PartitionRow *row = selected();
    if (!row) {
        setInProgress(false);
        return;
    }
    const PartitionRow *next = rowAt(m_volumes, m_selectedRow + 1);
    const int64_t nextBlocks = next ? next->size : 0;
    const int64_t target = int64_t(m_limits.resizeSize * kGB / 512);
    // The used extent is read only for a shrink.
    int64_t used = 0;
    // A grow leaves `used` at 0 and spares the daemon call.
    if (target < row->size && target != row->size)
        used = selectedVolumeUsedSectors();
    const ResizeDecision d
        = decideResize(m_limits.resizeSize, row->size, nextBlocks, used, m_summary.fsBlockSize);
    switch (d.step) {
    case ResizeStep::Stop:
        beep();
        setInProgress(false);
        return;
    case ResizeStep::Failed:
        log(1, ss(m_operation));
        endWithInvalidUsedSpace();
        return;
    case ResizeStep::DefragNeeded: {
        log(1, "Defrag needed");
        ConfirmQuestion q;
        q.title = localized("Defragment Needed");
        q.message = localized("There is not enough contiguous free space to resize %1. Do you "
                              "want to continue and defragment the volume in an attempt to free "
                              "more space?")
                        .arg(selectedTarget());
        q.okTitle = localized("Defrag");
        q.ignoreUserConfirmPreference = true;
        const auto answer = askConfirmation(q);
        // Refusing the defragmentation ends the operation as aborted, before anything was changed.
        if (answer && *answer == 0) {
            setAbort(true);
            setInProgress(false);
            operationFinished();
            return;
        }
        // The engine now waits: the finish observer from windowDidLoad acts only in this state and
        // leads on to defragDidEnd.
        m_action = Defragmenting;
        if (m_repDelegate)
            m_repDelegate->doDefrag();
        return;
    }
    case ResizeStep::Go:
        // The decision may have adjusted the size, so its value replaces the one asked for.
        m_limits.resizeSize = d.resizeSize;
        continueResize();
        return;
    }
}

void KRRepartitionController::endWithInvalidUsedSpace()
{
    // The operation is ended before the alert, because the box waits for the user.
    setInProgress(false);
    operationFinished();
    alert(localized("Resize Failed"),
          localized("The total used space on the file system is invalid. The file system may "
                    "need repair."),
          {localized("OK")});
}

void KRRepartitionController::defragDidEnd()
{
    // Only a resize waiting for its defragmentation goes on.
    if (m_action != Defragmenting)
        return;
    m_action = ResizeAfterDefrag;
    continueResize();
}

void KRRepartitionController::continueResize()
{
    m_action = Idle;
    const PartitionRow *row = selected();
    const int64_t target = int64_t(m_limits.resizeSize * kGB / 512);
    if (row && target < row->size) {
        // Read again although startResize had it, since a defragmentation in between may have
        // moved the end of the data.
        const int64_t used = selectedVolumeUsedSectors();
        if (used < 1) {
            endWithInvalidUsedSpace();
            return;
        }
        // The smallest possible size is offered in place of one the data does not fit into. Any
        // answer but OK aborts with nothing changed.
        if (resizeTooSmall(m_limits.resizeSize, used)) {
            const double smallest = smallestResize(used);
            const QString message
                = localized("The requested size of %1 GB is too small. Would you like to resize "
                            "the volume to the smallest possible size of %2 GB instead?")
                      .arg(repartitionGBText(m_limits.resizeSize))
                      .arg(repartitionGBText(smallest));
            if (alert(localized("The Volume Is Too Full"),
                      message,
                      {localized("OK"), localized("Cancel")})
                != 0) {
                setAbort(true);
                setInProgress(false);
                operationFinished();
                return;
            }
            m_limits.resizeSize = smallest;
        }
    }
    // False means that nothing is running any more; doResize has already reported and finished
    // where that was needed.
    if (!doResize())
        setInProgress(false);
}

// Shrinks or grows the selected partition in the order that keeps the file system inside its entry
// at every moment. Returns true when the work goes on after the return.
bool KRRepartitionController::doResize()
{
    const PartitionRow *row = selected();
    if (!row)
        return false;
    const PartitionRow old = *row;
    m_newSize = resizeNewSize(m_scheme, m_volumes, m_selectedRow, m_limits.resizeSize);
    m_oldSize = old.size;
    m_pflags = old.flags;
    // Shared with the shift; continueShrink takes the old entry from here once the file system has
    // become smaller.
    m_shiftRow = old;
    if (m_newSize == m_oldSize) {
        operationFinished();
        return false;
    }
    if (m_newSize < m_oldSize) {
        // A shrink: the file system first, then the map.
        log(1,
            "Shrinking volume from " + std::to_string(m_oldSize) + " to "
                + std::to_string(m_newSize) + " blocks");
        m_action = Shrinking;
        // The daemon takes the size in bytes: 2,097,152 sectors are 1,073,741,824 bytes. The
        // product is made in 64 bits without a sign.
        startDaemonCommand(
            "startResizeVolume:",
            {{"dev", Value(old.bsdname)}, {"size", Value(uint64_t(m_newSize) * 512)}});
        return true;
    }
    // A grow: the map first, then the file system.
    log(1,
        "Resizing volume from " + std::to_string(m_oldSize) + " to " + std::to_string(m_newSize)
            + " blocks");
    if (!deletePartition(old.index, false)) {
        displayFailure(localized("Resize Volume Failed"));
        operationFinished();
        return false;
    }
    if (!createPartition(old.name, recreatableType(old), old.start, m_newSize, m_removedUuid)) {
        if (!recreateOldEntry(old))
            m_prevInfo += "\n"
                          + localized("The partition's entry could not be made again; its data "
                                      "is still at blocks %1 to %2.")
                                .arg(old.start)
                                .arg(old.start + old.size - 1);
        displayFailure(localized("Resize Volume failed"));
        initVolumeInfo();
        operationFinished();
        return false;
    }
    // The new entry may have another number, so the device name is read after createPartition and
    // not taken from the old row.
    const std::string bsd = selected() ? selected()->bsdname : old.bsdname;
    performLater("growVolume", 1.0, [this, bsd] {
        m_action = Growing;
        startDaemonCommand("startResizeVolume:",
                           {{"dev", Value(bsd)}, {"size", Value(uint64_t(m_newSize) * 512)}});
        // A grow is not stopped once it runs.
        setHelperCommand(0);
    });
    return true;
}

// Runs after the file system has shrunk: the map entry is replaced by one of the new size. Both
// failures become a result for endResize rather than ending the operation here.
void KRRepartitionController::continueShrink()
{
    Value result = Value::dictionary({{"error", ""}});
    getInfoSummary();
    const PartitionRow old = m_shiftRow;
    if (!deletePartition(old.index, false)) {
        result = Value::dictionary(
            {{"error", "failed"}, {"info", ss(localized("Can't delete partition"))}});
    } else if (!createPartition(
                   old.name, recreatableType(old), old.start, m_newSize, m_removedUuid)) {
        QString info = localized("Can't create partition");
        // The file system is already smaller: the old, larger entry holds it.
        if (!recreateOldEntry(old))
            info += "\n"
                    + localized("The partition's entry could not be made again; its data is "
                                "still at blocks %1 to %2.")
                          .arg(old.start)
                          .arg(old.start + m_newSize - 1);
        result = Value::dictionary({{"error", "failed"}, {"info", ss(info)}});
    }
    // Set before endResize, which writes 11 only where it does not find 13.
    if (m_repDelegate)
        m_repDelegate->setCompletedAction(13);
    endResize(result);
}

void KRRepartitionController::endResize(const Value &result)
{
    if (!hasError(result))
        if (PartitionRow *row = selected())
            row->size = m_newSize;
    if (m_repDelegate && m_repDelegate->completedAction() != 13)
        m_repDelegate->setCompletedAction(11);
    m_operation = localized("Resize Volume");
    m_action = Idle;
    initVolumeInfo();
    displayResults(result);
    setInProgress(false);
    operationFinished();
}

// --- Reset -----------------------------------------------------------------------

bool KRRepartitionController::prepareReset()
{
    if (refusedWhile(isBusy()))
        return false;
    // One blessed volume is enough for the startup warning, whether it is the device itself or a
    // child.
    bool blessed = device() && device()->isBlessed();
    if (device())
        for (const auto &child : device()->children())
            blessed = blessed || child->isBlessed();
    m_operation = localized("Reset Partition Map");
    const std::string warning = resetStartupWarning(blessed, m_scheme);
    return confirm(device() ? localized("Continuing will reset the partition map of %1.")
                                  .arg(app::targetPhrase(*device()))
                            : QString(),
                   warning.empty() ? QString() : localized(warning.c_str()));
}

void KRRepartitionController::reset()
{
    m_operation = localized("Reset Partition Map");
    setInProgress(true);
    performLater("startReset", 0, [this] { startReset(); });
}

void KRRepartitionController::startReset()
{
    log(1, ss(m_operation));
    // Lets endCommand recognise the end of this command and go to endReset.
    m_action = Resetting;
    if (m_repDelegate)
        m_repDelegate->startSpinner();
    startDaemonCommand("startRebuildPartitionTable:", {{"dev", Value(ss(deviceName()))}});
}

void KRRepartitionController::endReset(const Value &result)
{
    // Both the reload and displayResults depend on m_action still being Resetting: the one probes
    // the new partitions, the other shows its box. It becomes Idle only after them.
    initVolumeInfo();
    displayResults(result);
    if (m_repDelegate)
        m_repDelegate->stopSpinner();
    m_action = Idle;
    setInProgress(false);
    operationFinished();
}

// --- Rename and icon ---------------------------------------------------------------

bool KRRepartitionController::prepareMisc()
{
    if (refusedWhile(isBusy()))
        return false;
    // misc_done_action compares with this and writes an icon only when the selection differs.
    m_savedIconIndex = m_selectedIcon;
    m_miscEditable = false;
    if (const PartitionRow *row = selected()) {
        auto entry = pdWithStart(driveDictionary(), row->start, true);
        // Mountable, not a hidden HFS volume, a known file system.
        const RowMedium &m = row->medium;
        m_miscEditable = m.present && m.canMount && !m.hiddenHFS && m.fsType != 32767;
        if (m_miscEditable && entry && entry->iconIndex)
            m_selectedIcon = int(*entry->iconIndex);
    }
    setSelectedIcon();
    return true;
}

// --- Volume icons ------------------------------------------------------------------

const QStringList &KRRepartitionController::icons()
{
    // The folder is read once and the list kept. Without a folder of its own the engine uses
    // "Icons" in the main bundle's resources; with neither, the list is empty.
    if (!m_icons) {
        QString folder = m_iconsFolder;
        if (folder.isEmpty())
            if (auto bundle = QMBundleInfo::mainBundle())
                folder = qs(paths::join(bundle->resourcePath(), "Icons"));
        QStringList files;
        if (!folder.isEmpty()) {
            const QDir dir(folder);
            // The sorting matters: the selection and the remembered iconIndex are positions in
            // this list.
            for (const QString &name : dir.entryList({"*.icns"}, QDir::Files, QDir::Name))
                files.append(dir.filePath(name));
        }
        m_icons = files;
    }
    return *m_icons;
}

void KRRepartitionController::nextIcon()
{
    // May step past the last icon; setSelectedIcon brings it back into range.
    ++m_selectedIcon;
    setSelectedIcon();
}

void KRRepartitionController::previousIcon()
{
    --m_selectedIcon;
    setSelectedIcon();
}

void KRRepartitionController::setSelectedIcon()
{
    const int count = int(icons().size());
    // -1 is left alone, as it means no icon. With 5 icons, going back from 0 gives -1, and once
    // more gives -2, which becomes 4. Going forward from 4 gives 5, which becomes 0.
    if (m_selectedIcon != -1) {
        if (count == 0)
            m_selectedIcon = -1;
        else if (m_selectedIcon < 0)
            m_selectedIcon = count - 1;
        else if (m_selectedIcon >= count)
            m_selectedIcon = 0;
    }
    if (m_repDelegate)
        m_repDelegate->selectedIconDidChange(selectedIconImage());
}

QImage KRRepartitionController::selectedIconImage()
{
    if (m_selectedIcon < 0 || m_selectedIcon >= int(icons().size()))
        return device() ? media::MediaIcons::shared().kricon(device()) : QImage();
    return ui::imageFromIcnsFile(icons()[m_selectedIcon]);
}

bool KRRepartitionController::set_custom_icon(const std::string &bsdName)
{
    if (m_selectedIcon < 0 || m_selectedIcon >= int(icons().size()) || bsdName.empty())
        return false;
    const QString path = icons()[m_selectedIcon];
    QFile file(path);
    QByteArray bytes;
    // A file that cannot be opened or is larger than 4 MiB leaves `bytes` empty, and the check of
    // the image below then reports it.
    if (file.open(QIODevice::ReadOnly) && file.size() <= 4 * 1024 * 1024)
        bytes = file.readAll();
    // Decoded before the daemon call, so that bytes which are no icon are not written into a
    // volume. The daemon gets the file's bytes, and the image goes into the cache.
    const QImage image = ui::imageFromIcnsData(bytes);
    if (image.isNull()) {
        m_prevInfo = localized("The icon file could not be read.");
        return false;
    }
    // The engine holds the disk with its volumes unmounted: the daemon
    // writes the icon into the volume under the engine's claim, where the
    // system's file browsers find it once the volume is mounted again.
    const Value answer = callDaemon(
        "setVolumeIcon:",
        {Value::dictionary(
            {{"dev", Value(bsdName)}, {"icon", Value(Value::Data(bytes.begin(), bytes.end()))}})});
    if (!answer.isDictionary() || hasError(answer)) {
        m_prevInfo = qs(answer["info"].toString());
        log(1, "Setting the volume icon failed: " + answer["info"].toString());
        return false;
    }
    // The cache and the memory change only after the daemon has succeeded, and under the start
    // block of the row with this device name.
    for (const PartitionRow &row : m_volumes)
        if (row.bsdname == bsdName) {
            m_iconCache[row.start] = image;
            if (auto entry = pdWithStart(driveDictionary(), row.start, true))
                entry->iconIndex = m_selectedIcon;
        }
    return true;
}

bool KRRepartitionController::misc_done_action()
{
    // Nothing to change also counts as done.
    bool done = true;
    const PartitionRow *row = selected();
    if (row && m_selectedIcon != m_savedIconIndex && !row->bsdname.empty() && m_miscEditable) {
        m_operation = localized("Customize Volume");
        done = set_custom_icon(row->bsdname);
        if (!done)
            displayFailure(localized("Changing the Volume Icon Failed"));
    }
    initVolumeInfo();
    return done;
}

void KRRepartitionController::mountAll()
{
    log(1, "Mount all requested");
    media::MediaPtr d = device();
    auto controller = mediaController();
    if (!d || !controller)
        return;
    // Lifts the ban that unmountAll set, before any volume is mounted.
    d->setMountAllowed(true);
    // The volumes go back as they were: a volume this system cannot mount
    // is noted in the log, not put to the user.
    if (d->canMount() && !d->isMounted())
        (void) controller->mount(d, std::nullopt, media::MountAsker::Program);
    for (const media::MediaPtr &child : d->children())
        if (child->canMount() && !child->isMounted())
            (void) controller->mount(child, std::nullopt, media::MountAsker::Program);
}

bool KRRepartitionController::renameVolume(const QString &name)
{
    const PartitionRow *row = selected();
    if (!row)
        return false;
    m_operation = localized("Rename Volume");
    // The claim keeps the volume unmounted and the daemon names unmounted
    // volumes: no mount is needed.
    const Value answer = callDaemon(
        "renameVolume:",
        {Value::dictionary({{"dev", Value(row->bsdname)}, {"name", Value(ss(name))}})});
    // An answer that is no dictionary is turned into a failure, so that hasError and
    // displayResults can judge it like the others.
    const Value result
        = answer.isDictionary() ? answer : Value::dictionary({{"error", "failed"}, {"info", ""}});
    const bool renamed = !hasError(result);
    // The new name is remembered before the reload, which drops the fetched memory and makes `row`
    // invalid. An entry is changed only if there is one; none is made for it.
    if (renamed)
        if (auto entry = pdWithStart(driveDictionary(), row->start, false))
            entry->volumeName = ss(name);
    initVolumeInfo();
    displayResults(result);
    return renamed;
}

// --- Stopping ----------------------------------------------------------------------

void KRRepartitionController::stopCommand()
{
    abortCommand(helperCommand());
}

void KRRepartitionController::cancelWindow()
{
    // A block move is never stopped: its warning said so.
    if (refusedWhile(m_action == Defragmenting || m_action == Moving))
        return;
    if (helperCommand() > 0)
        stopCommand();
}

// While a helper command runs, a request to close stops the command and leaves the window open.
void KRRepartitionController::performClose()
{
    if (refusedWhile(isBusy()))
        return;
    if (helperCommand() < 1)
        KROperationController::performClose();
    else
        stopCommand();
}

// --- Daemon callbacks ----------------------------------------------------------------

void KRRepartitionController::progressReport(const Value &progress)
{
    const int64_t current = progress["current"].toInt64();
    const int64_t max = progress["max"].toInt64();
    // A maximum of 0 leaves the display unchanged and avoids a division by zero; 50 of 200 shows
    // 25.
    if (max > 0)
        setProgressValue(100.0 * double(current) / double(max));
    if (m_action == Moving && !m_movingBack) {
        // moveBack relies on this count when the move breaks off, so the way back must not write
        // to it.
        m_moved = current;
        if (m_elapsed) {
            // Negative counts become 0, since as unsigned numbers they would be enormous.
            m_elapsed->addUnitSample(uint64_t(std::max<int64_t>(current, 0)),
                                     uint64_t(std::max<int64_t>(max, 0)));
            if (m_repDelegate)
                m_repDelegate->setProgressDescription(
                    localized("Shifting volume. %@").replace("%@", qs(m_elapsed->sentenceValue())));
        }
    }
}

void KRRepartitionController::endAsyncCommand(const Value &result)
{
    // The result is copied into the step, so endCommand can run after this callback has returned.
    performLater("endCommand", 0, [this, result] { endCommand(result); });
}

void KRRepartitionController::commandDidCancel(const Value &result)
{
    // A stopped move has moved part of the data: it goes back first.
    if (m_action == Moving) {
        setHelperCommand(0);
        // Whatever the daemon answered, the error is set, so that endCommand takes the failure
        // path and calls moveBack.
        Value stopped = result.isDictionary() ? result : Value::dictionary({});
        stopped.set("error", "cancelled");
        performLater("endCommand", 0, [this, stopped] { endCommand(stopped); });
        return;
    }
    KROperationController::commandDidCancel(result);
}

// Sends the end of a daemon command to the next step by m_action. A branch that returns early
// leaves setInProgress and operationFinished to the step it calls; the others share the end at the
// bottom.
void KRRepartitionController::endCommand(const Value &result)
{
    setHelperCommand(0);
    // endResize handles both success and failure of a grow, so errors are not checked here.
    if (m_action == Growing) {
        m_action = Idle;
        endResize(result);
        return;
    }
    if (m_action == Moving) {
        m_action = Idle;
        if (m_movingBack) {
            endMoveBack(result);
            return;
        }
        if (hasError(result)) {
            QString info = qs(result["info"].toString());
            // The proxy's end for a refused start may have no text, and the user is given one
            // here.
            if (result["error"].toString() == "not_started" && info.isEmpty())
                info = localized("The move could not be started.");
            moveBack(info);
            return;
        }
        endShift();
        return;
    }
    if (hasError(result)) {
        if (m_repDelegate)
            m_repDelegate->stopSpinner();
        // Saved because m_action is set to Idle before it is asked about.
        const int action = m_action;
        m_action = Idle;
        if (action == Shrinking && m_repDelegate)
            m_repDelegate->setCompletedAction(13);
        displayResults(result);
        closeDevice();
        initVolumeInfo();
    } else {
        setProgressValue(100);
        switch (m_action) {
        case Resetting:
            endReset(result);
            return;
        case Shrinking:
            m_action = Idle;
            // The entry in the map still has the old size; the operation ends only after it has
            // been replaced.
            continueShrink();
            return;
        default: {
            const QString title = localized("%@ Succeeded").replace("%@", m_operation);
            if (!delegate())
                alert(title, {}, {localized("OK")});
            else
                setResults(true, title, {});
        }
        }
    }
    setInProgress(false);
    m_action = Idle;
    operationFinished();
}

} // namespace kr::tools
