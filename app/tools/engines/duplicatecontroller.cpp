/*
 * Runs a duplication from the choice of a destination to the finishing steps on the copy.
 * windowDidLoad fills the list of destinations, and start hands the chosen device or file path to
 * duplicateToTarget. A device must be claimed first, while a file is only created; both then wait
 * half a second before the daemon command goes out. endAsyncCommand reads m_step to pick the next
 * stage: 0 is the copy, 1 the resize, 3 the partition table and 2 the new identifiers, which come
 * last. releaseTarget undoes the claim and the mount ban after success, failure, cancel or close.
 */
#include "app/tools/engines/duplicatecontroller.h"

#include "app/applicationside.h"
#include "app/localized.h"
#include "app/medianames.h"
#include "framework/product/productlogger.h"
#include "framework/product/standarddefaults.h"
#include "media/daemonclient/protocol.h"
#include "platform/bytecount.h"
#include "platform/numberformat.h"
#include "platform/paths.h"
#include "uikit/placeholders.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kr::tools {

namespace {

QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

QString readable(uint64_t bytes)
{
    return qs(humanReadableStringFromByteCount(bytes));
}

// Opens the raw node read-only and closes it at once, purely to learn whether this process can
// reach the medium. No data is read.
bool defaultRawDeviceOpens(const media::MediaPtr &medium)
{
    const std::string path = "/dev/" + medium->bsdName();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

KRDuplicateController::KRDuplicateController(QObject *parent)
    : KROperationController(parent)
    , m_rawDeviceOpens(defaultRawDeviceOpens)
{}

KRDuplicateController::~KRDuplicateController()
{
    // A controller freed in the middle of a run must not leave the destination claimed or barred
    // from mounting.
    releaseTarget();
}

// Emits on each call, even when the text is unchanged, so a listener may receive the same line
// twice.
void KRDuplicateController::setCompletedText(const QString &text)
{
    m_completedText = text;
    emit completedTextChanged(text);
}

// A controller given through setMediaController wins over the shared one. The result can be null,
// and the callers test for that.
std::shared_ptr<media::ExtFSMediaController> KRDuplicateController::mediaController() const
{
    return m_mediaController ? m_mediaController : media::ExtFSMediaController::mediaController();
}

void KRDuplicateController::setBarIndeterminate(bool on)
{
    ui::ProgressbarWithPercentage *bar = progressBar();
    if (!bar)
        return;
    bar->setIndeterminate(on);
    if (on)
        bar->startAnimation();
    else
        bar->stopAnimation();
}

// Decides whether a medium is offered as a destination when the window loads. The raw open comes
// after the plain property tests, so media already ruled out are not opened.
bool KRDuplicateController::keeps(const media::MediaPtr &candidate) const
{
    const media::MediaPtr source = device();
    if (!candidate || !source || candidate->isEqual(*source))
        return false;
    if (!candidate->isWritable())
        return false;
    // A source that can mount needs a destination that can mount too; for any other source this
    // test is skipped.
    if (source->canMount() && !candidate->canMount())
        return false;
    if (candidate->size() < source->size())
        return false;
    // Writing over the medium that holds the root would destroy the running system.
    if (candidate->containsRoot() || candidate->hasSparseBackingStore())
        return false;
    if (!m_rawDeviceOpens || !m_rawDeviceOpens(candidate))
        return false;
    if (source->canMount()) {
        // The source's file system block must be a whole multiple of the destination's device
        // block: 4096 on 512 passes, 1024 on 4096 leaves 1024 and is refused. The zero test also
        // guards the modulo against division by zero.
        const uint32_t block = candidate->blockSize();
        if (block == 0 || source->fsBlockSize() % block != 0)
            return false;
    }
    return true;
}

QString KRDuplicateController::itemTitle(const media::MediaPtr &medium) const
{
    // The title reads like "disk2s1 (size) name". The name comes from the volume when the medium
    // can mount and from the I/O Registry otherwise.
    std::string name;
    if (medium->canMount())
        name = medium->volumeName().value_or("");
    else
        name = medium->ioRegistryName();
    return ui::fillPlaceholders(QStringLiteral("%@ (%@) %@"),
                                {qs(medium->bsdName()), qs(medium->prettySize()), qs(name)});
}

void KRDuplicateController::windowDidLoad()
{
    setBarIndeterminate(false);
    // The clock is taken here, so setClock has an effect only when called before the window loads.
    m_elapsedTime = app::KRElapsedTime::elapsedTime(m_clock);
    const media::MediaPtr source = device();
    if (source)
        m_totalText = readable(source->size());
    m_devices.clear();
    if (auto controller = mediaController(); controller && source) {
        // A whole disk that is not itself an HFS volume is offered other root media only. A single
        // volume may go to any medium the controller knows, whole disk or partition.
        std::vector<media::MediaPtr> candidates = source->isWholeDisk() && !source->isHFS()
                                                      ? controller->rootMedia()
                                                      : controller->media();
        // Sorting before the filter gives m_devices, and with it the popup, a stable order.
        std::sort(candidates.begin(), candidates.end(), [](const auto &a, const auto &b) {
            return a->compare(*b) < 0;
        });
        for (const media::MediaPtr &candidate : candidates)
            if (keeps(candidate))
                m_devices.push_back(candidate);
    }
    if (QComboBox *popup = m_devicePopup) {
        popup->clear();
        // The BSD name is stored as item data because mediaRemove later finds the row by it.
        for (const media::MediaPtr &medium : m_devices)
            popup->addItem(itemTitle(medium), QString::fromStdString(medium->bsdName()));
        popup->insertSeparator(popup->count());
        popup->addItem(app::localized("New Disk Image"));
        // The disk image entry is last and preselected, so no existing device is the destination
        // until one is picked.
        popup->setCurrentIndex(popup->count() - 1);
    }
}

void KRDuplicateController::mediaAdd(const media::MediaPtr &medium)
{
    const media::MediaPtr source = device();
    // A medium that appears while the tool is open joins the list if it passes these tests. The
    // none_of check keeps a medium announced twice from getting two rows.
    if (medium && source && m_rawDeviceOpens && m_rawDeviceOpens(medium) && medium->isWritable()
        && medium->canMount() && medium->size() >= source->size()
        && !medium->hasSparseBackingStore()
        && std::none_of(m_devices.begin(), m_devices.end(), [&](const media::MediaPtr &known) {
               return known->isEqual(*medium);
           })) {
        m_devices.push_back(medium);
        if (QComboBox *popup = m_devicePopup) {
            // New rows go above the separator and the disk image entry. With three devices the
            // popup has five items, so the row goes in at index 3 and pushes the separator to 4.
            // max covers a popup with fewer than two items.
            const int at = std::max(0, popup->count() - 2);
            popup->insertItem(at, itemTitle(medium), QString::fromStdString(medium->bsdName()));
        }
    }
    KROperationController::mediaAdd(medium);
}

void KRDuplicateController::mediaRemove(const media::MediaPtr &medium)
{
    if (medium) {
        auto it = std::find_if(m_devices.begin(), m_devices.end(), [&](const auto &known) {
            return known->isEqual(*medium);
        });
        if (it != m_devices.end()) {
            m_devices.erase(it);
            if (QComboBox *popup = m_devicePopup) {
                // The list is searched with isEqual, but the popup holds no media, only names, so
                // its row is looked up by BSD name. A row that is not found is left alone.
                const int index = popup->findData(QString::fromStdString(medium->bsdName()));
                if (index >= 0)
                    popup->removeItem(index);
            }
        }
    }
    KROperationController::mediaRemove(medium);
}

void KRDuplicateController::start()
{
    setBarIndeterminate(false);
    setProgressValue(0);
    if (m_elapsedTime)
        m_elapsedTime->reset();
    // A Stop left over from the previous run would otherwise make endIfStoppedBeforeStart end this
    // one before it copies anything.
    setAbort(false);
    setInProgress(true);
    m_step = 0;
    // A chosen device takes precedence over a path that is also set.
    if (m_targetDevice)
        duplicateToTarget(m_targetDevice->bsdName());
    else
        duplicateToTarget(m_targetPath);
}

void KRDuplicateController::duplicateToTarget(const std::string &target)
{
    // The source is kept from being mounted, and so from changing, while it is read.
    if (device())
        device()->setMountAllowed(false);
    setBarIndeterminate(false);
    setProgressValue(0);
    // The leading slash tells a file path from a device: "/tmp/copy.img" is a file, "disk3" a BSD
    // name.
    if (!target.empty() && target.front() == '/') {
        // Creating the file here shows an unusable path before the daemon is involved. O_TRUNC
        // empties an existing file of that name, and mode 0600 gives a new one to its owner alone.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            // errno is saved first because the text calls that follow may overwrite it.
            const int error = errno;
            fail(ui::fillPlaceholders(app::localized("Could not create file '%@'. %@"),
                                      {qs(target), qs(std::strerror(error))}));
            return;
        }
        ::close(fd);
        continueDuplicateToTarget(target);
        return;
    }
    if (!m_targetDevice)
        return;
    m_targetDevice->setMountAllowed(false);
    // The observer must be in place before claimMedia is called, or an answer posted during that
    // call would be missed and the run would never go on.
    m_claimObserver = NotificationCenter::defaultCenter().addObserver(
        media::kMediaClaimRequestDidComplete,
        [this](const Notification &n) { claimDidComplete(n); });
    setBarIndeterminate(true);
    // Set before the answer is known, so that releaseTarget also gives up a claim that is still on
    // its way.
    m_claimAsked = true;
    if (auto controller = mediaController())
        controller->claimMedia(m_targetDevice);
}

void KRDuplicateController::claimDidComplete(const Notification &notification)
{
    const auto *medium = std::any_cast<media::MediaPtr>(&notification.object);
    // The notification is shared by all claims, so answers about other media are ignored, as is
    // one that arrives after the target was dropped.
    if (!medium || !*medium || !m_targetDevice || !m_targetDevice->isEqual(**medium))
        return;
    // One answer is enough; a later claim notice for the same medium must not start the copy
    // again.
    m_claimObserver.reset();
    // The user may have pressed Stop while the claim was pending. This is tested before the
    // status, so a stopped run ends as cancelled even if the claim was refused.
    if (endIfStoppedBeforeStart())
        return;
    if (const int64_t error = claimStatus(notification); error != 0) {
        // Another holder keeps the destination, or the user's own rights
        // do not reach it: nothing is written to it.
        setInProgress(false);
        setBarIndeterminate(false);
        fail(claimRefusalText(error));
        return;
    }
    m_claimed = true;
    continueDuplicateToTarget(m_targetDevice->bsdName());
}

void KRDuplicateController::continueDuplicateToTarget(const std::string &target)
{
    // Dropping a start that is still pending keeps two copy commands from going out for one run.
    // The half second is also a last chance to stop before the copy begins.
    cancelDelayed("startDuplicateToTarget");
    performLater("startDuplicateToTarget", 0.5, [this, target] { startDuplicateToTarget(target); });
}

bool KRDuplicateController::endIfStoppedBeforeStart()
{
    // Cleans up much as fail does, but ends through commandDidCancel, so the user sees a cancel
    // and not an error. It also lets the source mount again.
    if (!abort())
        return false;
    setInProgress(false);
    setBarIndeterminate(false);
    if (OperationDelegate *pane = delegate())
        pane->setStopPerformEnabled(true);
    m_step = 0;
    releaseTarget();
    if (device())
        device()->setMountAllowed(true);
    setHelperCommand(0);
    commandDidCancel(Value::dictionary({}));
    return true;
}

void KRDuplicateController::startDuplicateToTarget(const std::string &target)
{
    // Second test for a Stop, this time for one that came during the half second of delay.
    if (endIfStoppedBeforeStart())
        return;
    const media::MediaPtr source = device();
    if (!source)
        return;
    Value::Dictionary command{{"dev", Value(source->bsdName())}, {"destdev", Value(target)}};
    if (auto settings = standardUserDefaults()) {
        const Value verify = settings->value("DuplicateVerification");
        // The key is sent only when the preference has been set; otherwise the choice is left to
        // the daemon.
        if (!verify.isNull())
            command["verify"] = Value(verify.toBool());
    }
    const bool toDevice = target.empty() || target.front() != '/';
    // Only an HFS volume going to a device is copied as a volume. The same volume going to an
    // image file takes the disk path below, which also needs the size.
    if (source->isHFS() && toDevice) {
        command["hfs+"] = Value(true);
        setBarIndeterminate(true);
        startCommand("startDuplicateVolume:", std::move(command));
    } else {
        command["hfs+"] = Value(false);
        command["size"] = Value(source->size());
        startCommand("startDuplicateDisk:", std::move(command));
    }
}

void KRDuplicateController::progressReport(const Value &progress)
{
    // Only the copy drives the bar and the text. Reports from the finishing stages would overwrite
    // texts such as "Updating File System".
    if (m_step != 0)
        return;
    // A volume copy starts with an indeterminate bar; its first report switches it to percentages.
    if (progressBar() && progressBar()->isIndeterminate())
        setBarIndeterminate(false);
    if (progress["name"].toString() == "BADBLK") {
        static const NumberFormatter formatter(0);
        ConfirmQuestion question;
        question.message = ui::fillPlaceholders(
            app::localized(
                "A possible bad block was found at offset %@. The block can be skipped "
                "(substituting zeros for the data) and duplication will continue, or the "
                "duplication can be canceled. Skipping a block may allow the destination "
                "to be used with some minor data loss, or it may leave the destination "
                "unusable. Canceling will always leave the destination in an unusable "
                "state."),
            {qs(formatter.stringFromUnsignedInteger(progress["addr"].toUInt64()))});
        question.okTitle = app::localized("Skip Bad Block");
        question.alternateTitle = app::localized("Always Skip Bad Blocks");
        question.title = app::localized("Skip Bad Block?");
        question.warningTitle = app::localized("Duplication Error");
        const std::optional<int> answer = askConfirmation(question);
        // 1 is the OK button and -1 the alternate one. Always skipping implies skipping this block
        // as well. Any other answer, or none, sends both flags as false.
        const bool skip = answer && (*answer == 1 || *answer == -1);
        const bool always = answer && *answer == -1;
        callDaemon("respondToPrompt:",
                   {Value::dictionary({{"name", Value(progress["name"].toString())},
                                       {"SKIPBLK", Value(skip)},
                                       {"ASKIPBLK", Value(always)},
                                       {"cmdserial", Value(int64_t(helperCommand()))}})});
        // The time spent waiting for the user would distort the estimate, so timing starts afresh.
        if (m_elapsedTime)
            m_elapsedTime->reset();
        return;
    }
    const uint64_t done = progress["current"].toUInt64();
    const uint64_t total = static_cast<uint64_t>(progress["max"].toReal());
    // A zero total would divide by zero, and a zero count gives nothing to estimate from. 50 of
    // 200 sets the bar to 25. The sample is capped at the total, so the estimate never sees more
    // than the whole.
    if (done > 0 && total > 0) {
        setProgressValue(static_cast<double>(done) * 100.0 / static_cast<double>(total));
        if (m_elapsedTime)
            m_elapsedTime->addUnitSample(std::min(done, total), total);
    }
    const media::MediaPtr source = device();
    const uint64_t sourceBytes
        = source ? source->devBlockCount() * uint64_t(source->blockSize()) : 0;
    // A total below the source's full size means that only the blocks in use are copied, and the
    // text says so. With 200 GB in use on a 500 GB source it speaks of used space.
    QString text
        = ui::fillPlaceholders(total < sourceBytes ? app::localized("%@ of %@ used space copied.")
                                                   : app::localized("%@ of %@ copied."),
                               {readable(done), readable(total)});
    if (m_elapsedTime)
        text += QLatin1Char(' ') + qs(m_elapsedTime->sentenceValue());
    setCompletedText(text);
    if (OperationDelegate *pane = delegate(); pane && pane->implementsProgressReport())
        pane->progressReport(progress);
}

// Common end of a failed run. The message must be complete before the call, since releaseTarget
// drops m_targetDevice. The report comes last, when the state is already cleared.
void KRDuplicateController::fail(const QString &message)
{
    if (OperationDelegate *pane = delegate())
        pane->setStopPerformEnabled(true);
    m_step = 0;
    releaseTarget();
    setHelperCommand(0);
    operationDidFinishSuccessfully(false, message, app::localized("Duplication Failed"));
}

namespace {

// A whole disk holding a GUID or Apple partition map: the only tables whose
// copy the daemon rebuilds for the destination's size. A bare volume, nothing,
// an MBR or a single volume copied onto a drive carry none to rebuild.
bool carriesRebuildableTable(const media::MediaPtr &source)
{
    // A medium with a parent is a partition and not a whole disk, so it has no table of its own to
    // carry over.
    if (!source || source->parent())
        return false;
    const std::optional<std::string> content = source->content();
    return content && !content->empty() && source->isKRSupportedPartitionTable();
}

} // namespace

// Ends one stage and starts the next. A resized destination passes through stages 0, 1, 2; one
// whose table is rebuilt through 0, 3, 2; any other device through 0, 2. An image file is finished
// after stage 0. An error at any stage leads to fail.
void KRDuplicateController::endAsyncCommand(const Value &result)
{
    setCompletedText(m_totalText);
    setInProgress(false);
    setBarIndeterminate(false);
    // The resize changed the volume, so it is probed again before its title is used below.
    if (m_step == 1 && m_targetDevice)
        m_targetDevice->probe();

    const media::MediaPtr source = device();
    const std::string error = result["error"].toString();
    if (!error.empty()) {
        const std::string type = result["type"].toString();
        const QString info = qs(result["info"].toString());
        const QString scan
            = app::localized("'%@' may have a hardware defect. A Scan is recommended.");
        QString message = info;
        // Only the first letter of the type counts: 't' puts the blame on the target and 's' on
        // the source. Any other type shows the daemon's info alone.
        if (!type.empty() && type[0] == 't') {
            if (m_targetDevice)
                message = ui::fillPlaceholders(
                    QStringLiteral("%@ \n\n %@"),
                    {info, ui::fillPlaceholders(scan, {app::mediumTitle(*m_targetDevice)})});
            else
                message = ui::fillPlaceholders(
                    app::localized("The disk containing the file '%@' may have a hardware "
                                   "defect. A Scan is recommended."),
                    {qs(paths::baseName(m_targetPath))});
        } else if (!type.empty() && type[0] == 's') {
            message = ui::fillPlaceholders(
                QStringLiteral("%@ \n\n %@"),
                {info,
                 ui::fillPlaceholders(scan, {source ? app::mediumTitle(*source) : QString()})});
        }
        fail(message);
        return;
    }

    setProgressValue(100);
    if (m_step == 0 && m_targetDevice) {
        // The resize has precedence and returns, so a destination that is grown does not go
        // through the table stage.
        if (m_resize && source && m_targetDevice->size() > source->size()) {
            setInProgress(true);
            setCompletedText(ui::fillPlaceholders(app::localized("Resizing %@"),
                                                  {app::mediumTitle(*m_targetDevice)}));
            performLater("resize", 0, [this] { resizeVolume(); });
            return;
        }
        // Both sides must qualify: the destination has to show a supported table, and the source
        // must be a whole disk that brought one.
        if (m_targetDevice->isKRSupportedPartitionTable() && carriesRebuildableTable(source)) {
            setInProgress(true);
            setCompletedText(ui::fillPlaceholders(app::localized("Updating %@ partitions"),
                                                  {app::mediumTitle(*m_targetDevice)}));
            // Stop stays disabled while the table is rewritten and comes back in fail or at the
            // end of the run.
            if (OperationDelegate *pane = delegate())
                pane->setStopPerformEnabled(false);
            performLater(
                "resetPartitionHeader", 0, [this] { resetPartitionHeader(m_targetDevice); });
            return;
        }
    }
    // Each device run passes here once, after the copy, resize or table stage. Step 2 is excluded
    // because genNewUUID ends by calling this method again, which would loop.
    if (m_targetDevice && m_step != 2) {
        setInProgress(true);
        setCompletedText(app::localized("Updating File System"));
        performLater("genNewUUID", 0.25, [this] { genNewUUID(m_targetDevice); });
        return;
    }

    // Each drive or volume by the name its row shows.
    const QString sourceName = source ? app::mediumTitle(*source) : QString();
    QString destination;
    if (m_targetDevice) {
        // The remount request and the title both need m_targetDevice, so they must come before
        // releaseTarget clears it.
        app::applicationSide().queueMediaForRemount(m_targetDevice);
        destination
            = ui::fillPlaceholders(QStringLiteral("'%@'"), {app::mediumTitle(*m_targetDevice)});
    } else {
        destination = app::localized("a new disk image");
    }
    if (OperationDelegate *pane = delegate())
        pane->setStopPerformEnabled(true);
    m_step = 0;
    releaseTarget();
    setHelperCommand(0);
    if (!m_identifierFailures.empty()) {
        // The copy is whole, but it carries the original's identifier: the
        // two must not be mounted side by side. Not a success.
        const auto [volume, reason] = m_identifierFailures.front();
        // The pair was copied out of the list, so clearing it does not touch the texts used below.
        // Only the first failure is named to the user.
        m_identifierFailures.clear();
        operationDidFinishSuccessfully(
            false,
            ui::fillPlaceholders(
                app::localized("'%@' was duplicated to %@, but the copy on '%@' could not be "
                               "given a new volume identifier (%@). Do not mount the copy and "
                               "the original at the same time."),
                {sourceName, destination, qs(volume), qs(reason)}),
            app::localized("Duplication Partially Completed"));
        return;
    }
    operationDidFinishSuccessfully(
        true,
        ui::fillPlaceholders(app::localized("'%@' was successfully duplicated to %@."),
                             {sourceName, destination}),
        app::localized("Duplication Completed Successfully"));
}

void KRDuplicateController::resizeVolume()
{
    // The step is set before the command is sent, so that its result is read as the end of the
    // resize and not of the copy.
    m_step = 1;
    setBarIndeterminate(true);
    if (m_targetDevice)
        startCommand("startResizeVolume:", {{"dev", Value(m_targetDevice->bsdName())}});
}

void KRDuplicateController::resetPartitionHeader(const media::MediaPtr &destination)
{
    // As with the resize, the step is set first; the result then leads on to genNewUUID.
    m_step = 3;
    setBarIndeterminate(true);
    if (destination)
        startCommand("startRebuildPartitionTable:", {{"dev", Value(destination->bsdName())}});
}

void KRDuplicateController::genNewUUID(const media::MediaPtr &destination)
{
    m_step = 2;
    setBarIndeterminate(true);
    // Failures from an earlier run must not turn this one into a partial success.
    m_identifierFailures.clear();
    if (destination) {
        auto newId = [&](const media::MediaPtr &medium) {
            const Value answer
                = callDaemon("initUUID:", {Value::dictionary({{"dev", Value(medium->bsdName())}})});
            medium->probe();
            // A volume of another file system has no such identifier: the
            // step does not apply to it. A failure names the volume.
            const std::string info = answer["info"].toString();
            if (!answer["error"].toString().empty() && info != kNotHfsVolumeInfo) {
                KRLog("Could not generate new volume id for %s. (%s)",
                      medium->displayName().c_str(),
                      info.c_str());
                m_identifierFailures.emplace_back(app::mediumTitle(*medium).toStdString(), info);
            }
        };
        // An HFS source means that the destination itself is the copied volume and needs the new
        // identifier. Otherwise it is only probed, and the volumes among its children get theirs
        // below.
        if (device() && device()->isHFS())
            newId(destination);
        else
            destination->probe();
        for (const media::MediaPtr &child : destination->children())
            newId(child);
    }
    // The calls above return their answers directly, with no asynchronous result to wait for, so
    // this stage reports its own end.
    endAsyncCommand(Value::dictionary({{"error", Value("")}}));
}

// Can be called repeatedly: without a target only the observer is dropped. Since the target is
// cleared, setTargetDevice must be called again before another run to a device.
void KRDuplicateController::releaseTarget()
{
    m_claimObserver.reset();
    if (!m_targetDevice)
        return;
    // Asked for: the media model gives up the granted claim (also when the
    // target's mark of it was lost as its partitions were made again) or
    // the one still on its way once it is granted.
    if (m_claimed || m_claimAsked) {
        if (auto controller = mediaController())
            controller->releaseClaimOnMedia(m_targetDevice);
    }
    m_claimed = false;
    m_claimAsked = false;
    // The ban is lifted only after the claim has been given up, and before the last use of the
    // pointer.
    m_targetDevice->setMountAllowed(true);
    m_targetDevice.reset();
}

void KRDuplicateController::performClose()
{
    // With nothing running there is nothing to ask about, and the base class closes.
    if (!inProgress()) {
        KROperationController::performClose();
        return;
    }
    ConfirmQuestion question;
    question.warningTitle = app::localized("Cancel Duplication?");
    question.message = app::localized("Canceling will leave the destination in an unusable state.");
    question.okTitle = app::localized("Continue Duplication");
    question.whileRunning = this;
    // The tool may be left (freeing this controller) while the question
    // waits for the user; a run that ends meanwhile takes its question away.
    QPointer<KRDuplicateController> self(this);
    const std::optional<int> answer = askConfirmation(question);
    // The OK button means continue, so 1 leaves the run alone. self is tested first, because no
    // member may be touched once the controller is gone.
    if (!self || (answer && *answer == 1))
        return;
    // The flag is needed even without a command number: during the claim or the delay there is
    // nothing to abort, and endIfStoppedBeforeStart picks the flag up.
    setAbort(true);
    if (helperCommand() >= 1)
        abortCommand(helperCommand());
}

void KRDuplicateController::windowWillClose(QWidget *closingWindow)
{
    m_step = 0;
    setHelperCommand(0);
    setInProgress(false);
    if (device())
        device()->setMountAllowed(true);
    // Called while m_targetDevice is still set, since the claim can be given up only through it.
    // The base class comes last, after this class's own state is cleared.
    releaseTarget();
    m_targetPath.clear();
    m_devices.clear();
    m_elapsedTime.reset();
    KROperationController::windowWillClose(closingWindow);
}

} // namespace kr::tools
