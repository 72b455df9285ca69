/*
 * Erases files, free space or a device through one daemon command, and gives an erased device a
 * new volume afterwards. start() defers to startShred(), which picks the file or device path; a
 * full device erase first waits for the claim notification. The daemon's replies come in through
 * progressReport() and endAsyncCommand(), and processResults() decides what follows. m_state is 0
 * while erasing and 1 once the new volume is being made, so a whole drive passes through
 * processResults() twice. m_claimed remembers the medium whose claim must be given back on each
 * way out.
 */
#include "app/tools/engines/shredcontroller.h"

#include "app/applicationside.h"
#include "app/localized.h"
#include "framework/product/productlogger.h"
#include "platform/numberformat.h"
#include "uikit/placeholders.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <cctype>

namespace kr::tools {

namespace {

QString number(uint64_t value)
{
    static const NumberFormatter formatter(0);
    return QString::fromStdString(formatter.stringFromUnsignedInteger(value));
}

bool containsNoCase(const std::string &text, const std::string &part)
{
    auto lower = [](std::string s) {
        // std::tolower is undefined for negative values, so each character is taken as unsigned
        // char.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
            return static_cast<char>(std::tolower(c));
        });
        return s;
    };
    return lower(text).find(lower(part)) != std::string::npos;
}

} // namespace

KRShredController::KRShredController(QObject *parent)
    : KROperationController(parent)
{}

KRShredController::~KRShredController()
{
    // Covers a controller destroyed without its window closing. After a normal close m_claimed is
    // already empty and this does nothing.
    releaseClaim();
}

void KRShredController::setCompletedText(const QString &text)
{
    m_completedText = text;
    emit completedTextChanged(text);
}

std::shared_ptr<media::ExtFSMediaController> KRShredController::mediaController() const
{
    return m_mediaController ? m_mediaController : media::ExtFSMediaController::mediaController();
}

const char *KRShredController::volumeTypeForFSType(int fstype)
{
    // Codes not listed, including the initial 0 of m_fstype, give plain "Apple_HFS".
    switch (fstype) {
    case 5:
        return "Apple_HFSX";
    case 10:
        return "MSDOS";
    case 13:
        return "ExFAT";
    case 6:
        return "Apple_UFS";
    default:
        return "Apple_HFS";
    }
}

void KRShredController::windowDidLoad()
{
    m_elapsedTime = KRElapsedTime::elapsedTime(m_clock);
    if (progressBar())
        progressBar()->setIndeterminate(false);
    // The callback holds this controller's bare pointer; windowWillClose() drops the observer, and
    // startShred() registers it again if a later run needs it.
    m_claimObserver = NotificationCenter::defaultCenter().addObserver(
        media::kMediaClaimRequestDidComplete,
        [this](const Notification &n) { exclusiveClaimDidComplete(n); });
}

void KRShredController::windowWillClose(QWidget *closingWindow)
{
    // Undoes what a device run may have left behind: the claim and the mount ban set by
    // shredDevice().
    releaseClaim();
    if (device())
        device()->setMountAllowed(true);
    m_paths.clear();
    m_elapsedTime.reset();
    m_claimObserver.reset();
    KROperationController::windowWillClose(closingWindow);
}

void KRShredController::start()
{
    // Must be set before the claim is answered, since exclusiveClaimDidComplete() ignores
    // notifications while no run is in progress.
    setInProgress(true);
    performLater("startShred", 0, [this] { startShred(); });
}

void KRShredController::startShred()
{
    m_state = 0;
    if (device()) {
        // Free space is erased without a claim, and a claim already held is not requested again;
        // both go straight to shredDevice().
        if (!m_freeSpaceOnly && !m_exclusive) {
            // The erase starts once the claim was granted.
            if (!m_claimObserver.active())
                m_claimObserver = NotificationCenter::defaultCenter().addObserver(
                    media::kMediaClaimRequestDidComplete,
                    [this](const Notification &n) { exclusiveClaimDidComplete(n); });
            // Recorded before the request is made, so that releaseClaim() can also withdraw a
            // claim that is still pending.
            m_claimed = device();
            if (auto controller = mediaController())
                controller->claimMedia(device());
            return;
        }
        performLater("shredDevice", 0, [this] { shredDevice(); });
    } else {
        performLater("shredFSObject", 0, [this] { shredFSObject(); });
    }
}

void KRShredController::exclusiveClaimDidComplete(const Notification &notification)
{
    // The pointer form of any_cast gives null for an object of another type instead of throwing.
    // Claims for other media are also ignored here.
    const auto *medium = std::any_cast<media::MediaPtr>(&notification.object);
    if (!medium || !*medium || !device() || !device()->isEqual(**medium))
        return;
    // A late answer after the run ended, or a second one after the claim was granted, must not
    // start another erase.
    if (!inProgress() || m_exclusive)
        return;
    // The claim may have been waited for while the user stopped the run.
    if (endIfStoppedBeforeStart())
        return;
    const int64_t error = claimStatus(notification);
    if (error == 0) {
        m_exclusive = true;
        shredDevice();
        return;
    }
    // A refusal takes the same way as a daemon failure: with m_state still 0, processResults()
    // releases the claim and reports "Shred Failed".
    endAsyncCommand(Value::dictionary(
        {{"error", Value("failed")}, {"info", Value(claimRefusalText(error).toStdString())}}));
}

void KRShredController::addStrength(Value::Dictionary &command)
{
    m_data.reset();
    // No strength set becomes 3 passes, and -1 is sent as "numpasses" 99 with "data" 63. Other
    // numbers go out unchanged and without "data".
    if (!m_passes) {
        m_passes = 3;
    } else if (*m_passes == -1) {
        m_passes = 99;
        m_data = 63;
    }
    command["numpasses"] = Value(int64_t(*m_passes));
    if (m_data)
        command["data"] = Value(int64_t(*m_data));
}

// Before the erase command is sent there is no daemon command whose cancellation could end the
// run, so this does the clean-up and calls commandDidCancel() itself with an empty result. Callers
// must return at once when it gives true.
bool KRShredController::endIfStoppedBeforeStart()
{
    if (!abort())
        return false;
    setInProgress(false);
    releaseClaim();
    if (device())
        device()->setMountAllowed(true);
    setHelperCommand(0);
    commandDidCancel(Value::dictionary({}));
    return true;
}

void KRShredController::shredFSObject()
{
    if (endIfStoppedBeforeStart())
        return;
    m_volname.clear();
    m_tabletype = -1;
    if (progressBar())
        progressBar()->setIndeterminate(false);
    setProgressValue(0);
    if (m_elapsedTime)
        m_elapsedTime->reset();
    // The paths are copied into the command, as processResults() still needs m_paths to announce
    // the erased files.
    Value::Array paths;
    for (const std::string &path : m_paths)
        paths.push_back(Value(path));
    Value::Dictionary command{{"fspaths", Value(std::move(paths))}};
    addStrength(command);
    startCommand("startShred:", std::move(command));
}

void KRShredController::shredDevice()
{
    // Checked again because a stop can arrive between queuing this call and running it.
    if (endIfStoppedBeforeStart())
        return;
    if (progressBar())
        progressBar()->setIndeterminate(false);
    setProgressValue(0);
    if (m_elapsedTime)
        m_elapsedTime->reset();
    const media::MediaPtr medium = device();
    if (!medium)
        return;
    // A medium without a parent is a whole drive. Its scheme has to be read before the erase,
    // because processResults() sends it as "table_type" afterwards. A content text containing
    // "FDisk_partition" in any letter case gives 3, and an empty one gives 2.
    if (!medium->parent()) {
        // The drive is made again in the scheme it had: an Apple map, a DOS
        // label, or else a GUID table.
        const std::string scheme = medium->content().value_or("");
        m_tabletype = containsNoCase(scheme, "Apple_partition")   ? 1
                      : containsNoCase(scheme, "FDisk_partition") ? 3
                                                                  : 2;
    }
    Value::Dictionary command{{"dev", Value(medium->bsdName())}};
    addStrength(command);
    // A device being erased must not be mounted; processResults() lifts the ban before the new
    // volume is made. A free-space run leaves mounting alone and marks the command instead.
    if (!m_freeSpaceOnly)
        medium->setMountAllowed(false);
    else
        command["freeSpace"] = Value("YES");
    startCommand("startShred:", std::move(command));
}

void KRShredController::progressReport(const Value &progress)
{
    // Reports that come in while the new volume is made would overwrite the "Creating new volume"
    // text.
    if (m_state != 0)
        return;
    if (progress.contains("fspath")) {
        setProgressValue(0);
        // The pane may be a plain OperationDelegate, which has no setOverview(); the cast then
        // gives null and the overview stays as it is.
        if (auto *pane = dynamic_cast<ShredEngineDelegate *>(delegate())) {
            const QString path = QString::fromStdString(progress["fspath"].toString());
            pane->setOverview(app::applicationSide().overviewForPath(path),
                              app::applicationSide().iconForPath(path));
        }
    }
    const std::string info = progress["info"].toString();
    if (info == "flushing") {
        setCompletedText(app::localized("Flushing data to disk"));
        return;
    }
    QString text;
    if (info == "alloctmp") {
        text = app::localized("Preparing free space");
    } else {
        text = ui::fillPlaceholders(
            app::localized("%@ of %@ blocks processed, pass %d of %d."),
            {number(progress["block"].toUInt64()), number(progress["totalBlocks"].toUInt64())});
        // The first remaining "%d" is replaced each time, so the order matters: for pass 2 of 3
        // the first call writes the 2 and the second then finds the other "%d" for the 3. A
        // translation must keep both in this order.
        text.replace(
            text.indexOf(QLatin1String("%d")), 2, QString::number(progress["pass"].toInt64()));
        text.replace(text.indexOf(QLatin1String("%d")),
                     2,
                     QString::number(progress["totalpasses"].toInt64()));
    }
    // The bar uses "current" and "max", not the block counts shown in the text: 250 of 1000 gives
    // 25. A zero "max" leaves the bar where it is.
    const uint64_t current = progress["current"].toUInt64();
    const uint64_t max = progress["max"].toUInt64();
    if (max > 0)
        setProgressValue(100.0 * static_cast<double>(current) / static_cast<double>(max));
    // Preparation ends here, so it adds no sample to the time estimate and is not passed on to the
    // pane.
    if (info == "alloctmp") {
        setCompletedText(text);
        return;
    }
    if (m_elapsedTime) {
        // Capped so that a sample never exceeds its own total.
        m_elapsedTime->addUnitSample(std::min(current, max), max);
        text += QLatin1Char(' ') + QString::fromStdString(m_elapsedTime->sentenceValue());
    }
    setCompletedText(text);
    if (OperationDelegate *pane = delegate(); pane && pane->implementsProgressReport())
        pane->progressReport(progress);
}

void KRShredController::endAsyncCommand(const Value &result)
{
    setCompletedText(m_totalText);
    // Deferred so that the reply handler returns first, as processResults() may wait in the event
    // loop and call the daemon. The lambda keeps its own copy of the result.
    performLater("processResults", 0, [this, result] { processResults(result); });
}

void KRShredController::releaseClaim()
{
    // Tests m_claimed and not m_exclusive, because a claim may still be on its way. Emptying it
    // below makes repeated calls harmless.
    if (!m_claimed)
        return;
    // The media model gives up what this engine asked for: a granted claim
    // even when the medium's mark of it was lost meanwhile, one still on its
    // way as soon as it is granted, nothing for a refused one.
    if (auto controller = mediaController())
        controller->releaseClaimOnMedia(m_claimed);
    m_exclusive = false;
    m_claimed.reset();
}

void KRShredController::finish(bool success, const QString &message, const QString &title)
{
    // Cleared before the report, so a stopCommand() made from the pane's handler finds nothing to
    // abort.
    setHelperCommand(0);
    operationDidFinishSuccessfully(success, message, title);
}

void KRShredController::processResults(const Value &result)
{
    setInProgress(false);
    const std::string error = result["error"].toString();
    const media::MediaPtr medium = device();
    // Only in state 0 does an error mean that the erase failed. In state 1 the data is already
    // erased and the error concerns the new volume, which is reported below as a partial
    // completion.
    if (!error.empty() && m_state == 0) {
        releaseClaim();
        setProgressValue(0);
        finish(false,
               QString::fromStdString(result["info"].toString()),
               app::localized("Shred Failed"));
        return;
    }

    if (medium && !m_freeSpaceOnly) {
        // On a drive's second pass these hold the answer of "startInitializeDisk:"; for a
        // partition the "volumeInit:" answer replaces them.
        std::string newError = error;
        std::string newInfo = result["info"].toString();
        if (m_state == 0) {
            if (ui::ProgressbarWithPercentage *bar = progressBar()) {
                bar->setIndeterminate(true);
                bar->startAnimation();
            }
            medium->setMountAllowed(true);
            setCompletedText(app::localized("Creating new volume") + QChar(0x2026));
            // Lets the event loop run briefly so the new text and the animated bar can appear
            // before the daemon call below holds up this method.
            waitInEventLoopFor(0.1);
            m_state = 1;
            // A whole drive is initialized by an asynchronous command, so the method returns here
            // and is entered again with m_state 1 when that command ends. A partition goes on
            // below and gets its volume within this call.
            if (!medium->parent()) {
                // The drive gets back a volume of the kind and name it had.
                Value::Dictionary command{{"dev", Value(medium->bsdName())},
                                          {"table_type", Value(int64_t(m_tabletype))}};
                if (m_fstype == media::FSType::HFSX || m_fstype == media::FSType::MSDOS
                    || m_fstype == media::FSType::ExFAT)
                    command["volume_type"] = Value(volumeTypeForFSType(m_fstype));
                if (!m_volname.isEmpty())
                    command["volume_name"] = Value(m_volname.toStdString());
                // The entry size is left out when it is 0, that is unknown.
                if (m_fstype == media::FSType::MSDOS && m_fatbits)
                    command["fat_size"] = Value(int64_t(m_fatbits));
                const int32_t serial = startCommand("startInitializeDisk:", std::move(command));
                if (serial >= 0) {
                    // Stop is disabled only if the command got a serial number; the second pass
                    // enables it again.
                    if (OperationDelegate *pane = delegate())
                        pane->setStopPerformEnabled(false);
                }
                return;
            }
            if (m_volname.isEmpty())
                m_volname = app::localized("Untitled");
            const Value answer
                = callDaemon("volumeInit:",
                             {Value::dictionary({{"dev", Value(medium->bsdName())},
                                                 {"type", Value(volumeTypeForFSType(m_fstype))},
                                                 {"name", Value(m_volname.toStdString())}})});
            // Anything but a dictionary counts as a failure, so a missing answer cannot pass as
            // success.
            if (answer.isDictionary()) {
                newError = answer["error"].toString();
                newInfo = answer["info"].toString();
            } else {
                newError = "no answer";
                newInfo.clear();
            }
        }
        if (OperationDelegate *pane = delegate())
            pane->setStopPerformEnabled(true);
        if (ui::ProgressbarWithPercentage *bar = progressBar()) {
            bar->stopAnimation();
            bar->setIndeterminate(false);
        }
        setProgressValue(100);
        if (!newError.empty()) {
            KRLog("Shred: failed to create HFS volume - error '%s', info '%s'",
                  newError.c_str(),
                  newInfo.c_str());
            releaseClaim();
            // Tests for the prefix, so "Apple_HFS" and "Apple_HFSX" both choose the HFS wording,
            // while "MSDOS" gets the general one.
            const bool hfs = std::string(volumeTypeForFSType(m_fstype)).rfind("Apple_HFS", 0) == 0;
            finish(false,
                   hfs ? app::localized(
                       "The device was shredded, but a new HFS volume could not be created.")
                       : app::localized(
                           "The device was shredded, but a new volume could not be created."),
                   app::localized("Shred Partially Completed"));
            return;
        }
        // Reached only when the new volume was made without an error. A free-space run takes
        // neither this branch nor the next and goes straight to the success report.
        app::applicationSide().queueMediaForRemount(medium);
    } else if (!medium) {
        Notification n;
        n.name = kDidRemoveFilesPermanently;
        n.object = m_paths;
        // An exception from an observer is logged and goes no further, since the files are already
        // erased and the run must still report its end.
        try {
            NotificationCenter::defaultCenter().post(n);
        } catch (const std::exception &e) {
            KRLog("shred: %s", e.what());
        }
        m_paths.clear();
    }
    releaseClaim();
    setProgressValue(100);
    finish(true, {}, app::localized("Shred Completed Successfully"));
}

void KRShredController::stopCommand()
{
    // While the claim is awaited there may be no command to abort; the abort mark set by
    // performClose() then ends the run through endIfStoppedBeforeStart().
    if (helperCommand() >= 1)
        abortCommand(helperCommand());
}

void KRShredController::performClose()
{
    if (!inProgress()) {
        KROperationController::performClose();
        return;
    }
    // Stopping a free-space run asks nothing.
    if (!m_freeSpaceOnly) {
        ConfirmQuestion question;
        question.warningTitle = app::localized("Cancel Shred?");
        question.message
            = device() ? app::localized("Canceling will leave the device in an unusable state.")
                       : app::localized("Canceling will leave the file in an unusable state.");
        question.okTitle = app::localized("Continue Shred");
        question.whileRunning = this;
        // The tool may be left (freeing this controller) while the question
        // waits for the user; a run that ends meanwhile takes its question
        // away.
        QPointer<KRShredController> self(this);
        const std::optional<int> answer = askConfirmation(question);
        // self is tested first because no member may be touched once the controller is gone.
        // Answer 1 is "Continue Shred" and leaves the run going.
        if (!self || (answer && *answer == 1))
            return;
    }
    // The abort needs the command number, so it has to come before the number is cleared.
    stopCommand();
    setHelperCommand(0);
    setAbort(true);
}

} // namespace kr::tools
