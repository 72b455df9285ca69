/*
 * Ties the Integrity Check's widgets to its engine and decides when a run may start. awakeFromNib
 * makes the engine and its bridge, prepareTool hands over the outlets, and selectedMediaDidChange
 * passes the drive on and opens the setup popups. A start passes shouldPerformAction, which may
 * ask and may have to unmount first, and then startRun, which locks those popups until
 * performDone. The factory at the end sets the outlets while it builds the view, so they are there
 * before the life cycle calls use them.
 */
#include "app/tools/integrity/integritypane.h"

#include "app/localized.h"
#include "app/toolinterface.h"
#include "platform/delayedcalls.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace kr::app {

namespace {

constexpr const char *kIntegrityPerform = "integrityPerform";

} // namespace

IntegrityDelegate::IntegrityDelegate()
    : MeasuredRunPane(
        {kIntegrityPerform, "integrity", "Running Integrity Check", "Canceling Integrity Check"})
{}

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

// Covers test type, size and time, but not the graph type, which may be changed during a run. A
// popup that is gone is skipped.
void IntegrityDelegate::setSetupPopupsEnabled(bool enabled)
{
    for (QComboBox *popup : {testTypePopup.data(), sizePopup.data(), timePopup.data()})
        if (popup)
            popup->setEnabled(enabled);
}

void IntegrityDelegate::awakeFromNib()
{
    MeasuredRunPane::awakeFromNib();
    showWelcome();
    // The engine has to exist before the graph type popup is connected, as the handler calls it.
    setEngine(std::make_unique<tools::KRIntegrityCheck>(),
              std::make_unique<tools::ToolPaneBridge>(this));
    if (graphTypePopup)
        connect(
            graphTypePopup, &QComboBox::activated, this, [this] { engine()->graphTypeAction(); });
}

void IntegrityDelegate::connectOutlets()
{
    engine()->setGraphTypePopup(graphTypePopup);
    engine()->setTestTypePopup(testTypePopup);
    engine()->setSizePopup(sizePopup);
    engine()->setTimePopup(timePopup);
    engine()->setGraphView(graphView);
    engine()->setProgressBar(progressIndicator);
}

void IntegrityDelegate::prepareTool()
{
    ToolDelegate::prepareTool();
    // Delegate and outlets come before the engine's awakeFromNib, so that it wakes with its
    // widgets at hand.
    engine()->setDelegate(bridge());
    connectOutlets();
    engine()->awakeFromNib();
    if (graphTypePopup)
        graphTypePopup->setEnabled(false);
    setSetupPopupsEnabled(false);
    emit allowsPerformingChanged();
}

void IntegrityDelegate::selectedMediaDidChange(const media::MediaPtr &medium)
{
    // The popups change when setEngineDevice returns true; the welcome text is put back either
    // way. A null medium turns the setup popups off.
    if (setEngineDevice(medium)) {
        if (graphTypePopup)
            graphTypePopup->setEnabled(false);
        setSetupPopupsEnabled(medium != nullptr);
    }
    showWelcome();
}

bool IntegrityDelegate::shouldPerformAction(ToolController *)
{
    const media::MediaPtr device = engine()->device();
    const int test = testTypePopup ? testTypePopup->currentIndex() : 0;
    // Indexes 1 and 3 are the writing tests, Sustained Write and Random Write; 0 and 2 pass
    // unasked. Without a popup the test counts as 0.
    if ((test == 1 || test == 3)
        && !confirmRun(device,
                       localized("Continue With Integrity Check?"),
                       localized("Check Integrity"),
                       localized("Continuing will test %1.")))
        return false;
    // False need not mean refusal: with mounted volumes the unmount has begun, and the run follows
    // once it completes.
    return unmountBeforeRun(device);
}

void IntegrityDelegate::startRun()
{
    // The graph type stays off until the first run gives it something to show.
    if (graphTypePopup)
        graphTypePopup->setEnabled(true);
    setSetupPopupsEnabled(false);
    engine()->doIntegrityCheck();
}

void IntegrityDelegate::performDone()
{
    setSetupPopupsEnabled(true);
    ToolDelegate::performDone();
}

// --- Interface --------------------------------------------------------------------

void registerIntegrityPane()
{
    // Pane and view are made with new and handed over together in PaneParts. The popups and the
    // graph are children of the view and go with it.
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
