/*
 * Carries a speed-measuring run from the question through the unmount to the engine's start and
 * stop. confirmRun() and unmountBeforeRun() say whether the run may start now; if volumes are
 * mounted, the start is left to unmountAllDidCompleteFor(). While that unmount is pending,
 * m_unmountInProgress keeps the tool from being started. An engine must have been handed in before
 * the pane is run, cancelled or left.
 */
#include "app/tools/engines/measuredrunpane.h"

#include "app/applicationside.h"
#include "app/localized.h"
#include "app/medianames.h"
#include "app/panehost.h"
#include "app/toolcontroller.h"
#include "framework/product/productlogger.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"

namespace kr::tools {

MeasuredRunPane::MeasuredRunPane(Names names)
    : m_names(names)
{}

MeasuredRunPane::~MeasuredRunPane()
{
    // Members are destroyed in reverse order of declaration, so the bridge goes before the engine.
    // Clearing the delegate first keeps the engine from holding a pointer to a freed bridge.
    if (m_engine)
        m_engine->setDelegate(nullptr);
}

void MeasuredRunPane::setEngine(std::unique_ptr<KROperationController> engine,
                                std::unique_ptr<OperationDelegate> bridge)
{
    m_engine = std::move(engine);
    m_bridge = std::move(bridge);
}

void MeasuredRunPane::awakeFromNib()
{
    ToolDelegate::awakeFromNib();
    // The Start button follows this signal, which setUnmountInProgress() sends at both ends of an
    // unmount.
    connect(this, &ToolDelegate::allowsPerformingChanged, this, [this] {
        if (toolController() && toolController()->outlets().startPerform)
            toolController()->outlets().startPerform->setEnabled(canRun());
    });
}

void MeasuredRunPane::leavingTool()
{
    // A null window counts as the engine's own: the engine lets go of its medium, allows mounting
    // again and ignores replies to commands already sent.
    m_engine->windowWillClose(nullptr);
    m_engine->setDelegate(nullptr);
    ToolDelegate::leavingTool();
}

bool MeasuredRunPane::setEngineDevice(const media::MediaPtr &medium)
{
    if (!m_engine || m_engine->device() == medium)
        return false;
    // Must come before setDevice(), since closing clears the engine's medium and would drop the
    // new one.
    m_engine->windowWillClose(nullptr);
    m_engine->setDevice(medium);
    return true;
}

bool MeasuredRunPane::allowsPerforming() const
{
    if (isRunning() || m_unmountInProgress || disabled())
        return false;
    return host() && host()->selectedMedia();
}

void MeasuredRunPane::setUnmountInProgress(bool on)
{
    m_unmountInProgress = on;
    emit allowsPerformingChanged();
}

bool MeasuredRunPane::confirmRun(const media::MediaPtr &device,
                                 const QString &title,
                                 const QString &okTitle,
                                 const QString &target)
{
    if (!askBeforeRun(
            title, okTitle, {}, device ? target.arg(app::targetPhrase(*device)) : QString()))
        return false;
    // The medium may vanish while the sheet is open, and the engine then clears its device. The
    // comparison after the answer catches this, and also a run asked for without a medium.
    if (m_engine->device() != device || !device) {
        KRLog("%s: invalid device", m_names.logName);
        return false;
    }
    return true;
}

bool MeasuredRunPane::unmountBeforeRun(const media::MediaPtr &device)
{
    if (!device || (!device->isMounted() && !device->containsMountedVolumes()))
        return true;
    // Set before the unmount is started, so that Start is disabled for the whole wait.
    setUnmountInProgress(true);
    if (helpDescription) {
        helpDescription->setStringValue(app::localized(
            "Korvane is attempting to unmount the volume in preparation for the check. Please "
            "wait."));
        ui::TextFormat::assignDescriptionAttributes(helpDescription);
    }
    unmountForPane(*this, device, m_unmountAll);
    return false;
}

void MeasuredRunPane::unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed)
{
    ToolDelegate::unmountAllDidCompleteFor(medium, failed);
    if (failed) {
        reportUnmountFailure(*this);
    } else {
        app::applicationSide().queueMediaForRemount(medium);
        performAfterUnmount(*this, m_names.performCall);
    }
    // Cleared after success and failure alike; left set, it would keep the tool from being started
    // again.
    setUnmountInProgress(false);
}

void MeasuredRunPane::performActionWithAC(app::PerformAnimationController *)
{
    cancelled = false;
    setProperty("isRunning", true);
    setProgressMessageText(app::localized(m_names.running));
    startRun();
}

bool MeasuredRunPane::cancel()
{
    // Set before the engine is told to stop, so that an end reported from within stopCommand()
    // already finds the run marked as cancelled.
    cancelled = true;
    m_engine->stopCommand();
    setProgressMessageText(app::localized(m_names.canceling));
    return true;
}

} // namespace kr::tools
