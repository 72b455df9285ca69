#include "app/tools/integrity/integritypane.h"

#include "app/applicationside.h"
#include "app/localized.h"
#include "app/medianames.h"
#include "app/panehost.h"
#include "app/toolcontroller.h"
#include "app/toolinterface.h"
#include "framework/product/productlogger.h"
#include "platform/delayedcalls.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace kr::app {

namespace {

constexpr const char *kIntegrityPerform = "integrityPerform";

} // namespace

IntegrityDelegate::IntegrityDelegate() = default;

IntegrityDelegate::~IntegrityDelegate()
{
    if (m_classic)
        m_classic->setDelegate(nullptr);
}

void IntegrityDelegate::showWelcome()
{
    if (!helpDescription)
        return;
    helpDescription->setStringValue(
        localized("Welcome to the Integrity Check tool. This tool performs a long term "
                  "integrity test on the selected device. In the popup menus above, you can "
                  "select graph type, test type, read/write size, and duration of test. Click "
                  "start when ready."));
    ui::TextFormat::assignDescriptionAttributes(helpDescription);
}

void IntegrityDelegate::setSetupPopupsEnabled(bool enabled)
{
    for (QComboBox *popup : {testTypePopup.data(), sizePopup.data(), timePopup.data()})
        if (popup)
            popup->setEnabled(enabled);
}

void IntegrityDelegate::awakeFromNib()
{
    ToolDelegate::awakeFromNib();
    showWelcome();
    m_classic = std::make_unique<tools::KRIntegrityCheck>();
    m_bridge = std::make_unique<tools::ToolPaneBridge>(this);
    connect(this, &ToolDelegate::allowsPerformingChanged, this, [this] {
        if (toolController() && toolController()->outlets().startPerform)
            toolController()->outlets().startPerform->setEnabled(canRun());
    });
    if (graphTypePopup)
        connect(
            graphTypePopup, &QComboBox::activated, this, [this] { m_classic->graphTypeAction(); });
}

void IntegrityDelegate::connectOutlets()
{
    m_classic->setGraphTypePopup(graphTypePopup);
    m_classic->setTestTypePopup(testTypePopup);
    m_classic->setSizePopup(sizePopup);
    m_classic->setTimePopup(timePopup);
    m_classic->setGraphView(graphView);
    m_classic->setProgressBar(progressIndicator);
}

void IntegrityDelegate::prepareTool()
{
    ToolDelegate::prepareTool();
    m_classic->setDelegate(m_bridge.get());
    connectOutlets();
    m_classic->awakeFromNib();
    if (graphTypePopup)
        graphTypePopup->setEnabled(false);
    setSetupPopupsEnabled(false);
    emit allowsPerformingChanged();
}

void IntegrityDelegate::leavingTool()
{
    m_classic->windowWillClose(nullptr);
    m_classic->setDelegate(nullptr);
    ToolDelegate::leavingTool();
}

void IntegrityDelegate::selectedMediaDidChange(const media::MediaPtr &medium)
{
    if (m_classic->device() != medium) {
        m_classic->windowWillClose(nullptr);
        m_classic->setDevice(medium);
        if (graphTypePopup)
            graphTypePopup->setEnabled(false);
        setSetupPopupsEnabled(medium != nullptr);
    }
    showWelcome();
}

bool IntegrityDelegate::allowsPerforming() const
{
    if (isRunning() || m_unmountInProgress || disabled())
        return false;
    return host() && host()->selectedMedia();
}

void IntegrityDelegate::setUnmountInProgress(bool on)
{
    m_unmountInProgress = on;
    emit allowsPerformingChanged();
}

bool IntegrityDelegate::shouldPerformAction(ToolController *)
{
    const media::MediaPtr device = m_classic->device();
    const int test = testTypePopup ? testTypePopup->currentIndex() : 0;
    if (test == 1 || test == 3) {
        if (!tools::askBeforeRun(
                localized("Continue With Integrity Check?"),
                localized("Check Integrity"),
                {},
                device ? localized("Continuing will test %1.").arg(targetPhrase(*device))
                       : QString()))
            return false;
        if (m_classic->device() != device || !device) {
            KRLog("integrity: invalid device");
            return false;
        }
    }
    if (!device || (!device->isMounted() && !device->containsMountedVolumes()))
        return true;
    setUnmountInProgress(true);
    if (helpDescription) {
        helpDescription->setStringValue(localized("Korvane is attempting to unmount the volume "
                                                  "in preparation for the check. Please wait."));
        ui::TextFormat::assignDescriptionAttributes(helpDescription);
    }
    tools::unmountForPane(*this, device, m_unmountAll);
    return false;
}

void IntegrityDelegate::unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed)
{
    ToolDelegate::unmountAllDidCompleteFor(medium, failed);
    if (failed) {
        tools::reportUnmountFailure(*this);
    } else {
        applicationSide().queueMediaForRemount(medium);
        tools::performAfterUnmount(*this, kIntegrityPerform);
    }
    setUnmountInProgress(false);
}

void IntegrityDelegate::performActionWithAC(PerformAnimationController *)
{
    cancelled = false;
    setProperty("isRunning", true);
    setProgressMessageText(localized("Running Integrity Check"));
    if (graphTypePopup)
        graphTypePopup->setEnabled(true);
    setSetupPopupsEnabled(false);
    m_classic->doIntegrityCheck();
}

void IntegrityDelegate::performDone()
{
    setSetupPopupsEnabled(true);
    ToolDelegate::performDone();
}

bool IntegrityDelegate::cancel()
{
    cancelled = true;
    m_classic->stopCommand();
    setProgressMessageText(localized("Canceling Integrity Check"));
    return true;
}

// --- Interface --------------------------------------------------------------------

void registerIntegrityPane()
{
    ToolInterfaceRegistry::registerInterface("AniIntegrity", [](ToolInterface &) {
        auto *pane = new IntegrityDelegate;
        auto *view = new QWidget;
        view->setObjectName("integrityView");
        view->resize(700, 360);
        auto *layout = new QVBoxLayout(view);
        layout->setContentsMargins(20, 76, 20, 12);
        auto *row = new QHBoxLayout;
        auto popup = [&](const char *name) {
            auto *p = new QComboBox(view);
            p->setObjectName(name);
            row->addWidget(p);
            return p;
        };
        pane->graphTypePopup = popup("graphTypePopup");
        pane->testTypePopup = popup("testTypePopup");
        pane->sizePopup = popup("sizePopup");
        pane->timePopup = popup("timePopup");
        row->addStretch(1);
        layout->addLayout(row);
        pane->graphView = new ui::KRIntegrityView(view);
        pane->graphView->setObjectName("graphView");
        pane->graphView->resize(660, 240);
        pane->graphView->awakeFromNib();
        layout->addWidget(pane->graphView, 1);
        return std::optional<PaneParts>(PaneParts{pane, view});
    });
}

} // namespace kr::app
