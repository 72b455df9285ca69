/*
 * Runs the scan engine from a tool pane and shows its results. prepareTool() makes the engine,
 * selectedMediaDidChange() gives it a device, and shouldPerformAction() confirms and, if needed,
 * starts an unmount whose completion resumes the action. performActionWithAC() then resets the log
 * and starts the engine, whose reports pass through ScanLog to the text view, the progress text
 * and the animation. The finish handler closes the log and raises the integrity alert. The engine
 * exists only between prepareTool() and leavingTool(), so the methods in between test it for null.
 */
#include "app/tools/scanpane/aniscandelegate.h"

#include "app/applicationside.h"
#include "app/localized.h"
#include "app/medianames.h"
#include "app/panehost.h"
#include "app/performanimationcontroller.h"
#include "app/toolcontroller.h"
#include "app/toolinterface.h"
#include "app/tools/confirm/confirmoperation.h"
#include "app/tools/elapsedtime/elapsedtime.h"
#include "app/tools/engines/paneunmount.h"
#include "app/tools/scan/scanselection.h"
#include "app/tools/scanpane/scancomposition.h"
#include "framework/gui/guiapplication.h"
#include "framework/product/productlogger.h"
#include "framework/userinteraction.h"
#include "platform/bytecount.h"
#include "platform/delayedcalls.h"
#include "uikit/beep.h"
#include "uikit/kitview.h"
#include "uikit/krqcview.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"
#include "uikit/userdefaultscontroller.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>

#include <chrono>

namespace kr::app {

namespace {

constexpr const char *kSetBadBlock = "setAnimationHasBadBlock:";
constexpr const char *kClearBadBlock = "clearAnimationHasBadBlock:";
constexpr const char *kPerformAfterUnmount = "performActionWithAC:";
constexpr double kDefaultBadBlockThreshold = 50;

// A steady clock is not moved by changes to the system time, so the one-second pacing in ScanLog,
// which compares two readings, cannot stall or jump.
double steadySeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Goes through the application object when that offers user interaction, and otherwise falls back
// to a plain alert with one button. dynamic_cast answers null in the second case.
void showApplicationAlert(bool critical, const QString &title, const QString &message)
{
    const std::string ok = localized("OK").toStdString();
    if (auto *ui = dynamic_cast<QMUserInteraction *>(QMApp())) {
        if (critical)
            ui->criticalAlertWithTitle(title.toStdString(), message.toStdString(), ok);
        else
            ui->alertWithTitle(title.toStdString(), message.toStdString(), ok);
        return;
    }
    gui::oneButtonAlert(critical ? gui::AlertStyle::Critical : gui::AlertStyle::Informational,
                        title.toStdString(),
                        message.toStdString(),
                        ok,
                        false);
}

} // namespace

// `now` and `alert` are function members set to defaults, so they can be replaced from outside.
// The check boxes pass their state to the engine only while there is one, and they stay disabled
// until a medium allows them.
AniScanDelegate::AniScanDelegate(QWidget *view, QObject *parent)
    : ToolDelegate(parent)
    , now(steadySeconds)
    , alert(showApplicationAlert)
    , m_view(view)
{
    // The choices at the top left under the tool's header, the log below.
    spareBlocksButton = new QCheckBox(localized("Spare Bad Blocks"), view);
    spareBlocksButton->setObjectName("spareBlocksButton");
    extScanButton = new QCheckBox(localized("Extended Scan"), view);
    extScanButton->setObjectName("extScanButton");
    logText = new QTextEdit(view);
    logText->setObjectName("logText");
    logText->setReadOnly(true);
    logText->setLineWrapMode(QTextEdit::WidgetWidth);
    // The layout is computed once from the view's present size, so the view must have been resized
    // before. At a height of 360 the boxes span 264 to 286 and the log 16 to 252, which leaves a
    // gap of 12 between them.
    const double w = view->width();
    const double h = view->height();
    ui::setFrame(spareBlocksButton, QRectF(24, h - 96, 200, 22));
    ui::setFrame(extScanButton, QRectF(236, h - 96, 200, 22));
    ui::setFrame(logText, QRectF(20, 16, w - 40, h - 124));
    QObject::connect(spareBlocksButton, &QCheckBox::toggled, this, [this](bool on) {
        if (m_classic)
            m_classic->setSpareBlocks(on);
    });
    QObject::connect(extScanButton, &QCheckBox::toggled, this, [this](bool on) {
        if (m_classic)
            m_classic->setExtendedScan(on);
    });
    setChoicesEnabled(false);
}

// Detaches from the engine before closing it, so that closing cannot call back into an object
// being destroyed. Cancelling the delayed calls first drops flashes still waiting.
AniScanDelegate::~AniScanDelegate()
{
    DelayedCalls::main().cancelAll(this);
    if (m_classic) {
        m_classic->setDelegate(nullptr);
        m_classic->windowWillClose(nullptr);
    }
}

// --- Helpers ------------------------------------------------------------------

void AniScanDelegate::setHelpText(const QString &text)
{
    if (!helpDescription)
        return;
    helpDescription->setStringValue(text);
    ui::TextFormat::assignDescriptionAttributes(helpDescription);
}

void AniScanDelegate::setUnmountInProgress(bool on)
{
    m_unmountInProgress = on;
    // Emitted after the flag has changed, because listeners will ask allowsPerforming(), which
    // reads it.
    emit allowsPerformingChanged();
}

// Without an engine both choices count as off, so calling this after the engine is gone clears the
// boxes.
void AniScanDelegate::syncChoices()
{
    // The boxes show the engine's choices (a binding in both directions).
    const bool spare = m_classic && m_classic->spareBlocks();
    const bool ext = m_classic && m_classic->extendedScan();
    if (spareBlocksButton && spareBlocksButton->isChecked() != spare) {
        // setChecked() would otherwise emit toggled() and write the value straight back to the
        // engine.
        QSignalBlocker block(spareBlocksButton);
        spareBlocksButton->setChecked(spare);
    }
    if (extScanButton && extScanButton->isChecked() != ext) {
        QSignalBlocker block(extScanButton);
        extScanButton->setChecked(ext);
    }
}

void AniScanDelegate::setChoicesEnabled(bool enabled)
{
    if (spareBlocksButton)
        spareBlocksButton->setEnabled(enabled);
    if (extScanButton)
        extScanButton->setEnabled(enabled);
}

void AniScanDelegate::appendToLog(const QString &text)
{
    if (!logText || text.isEmpty())
        return;
    // A separate cursor does the insertion, so the view's own cursor and selection are not used
    // for it. Inserting through the document also works while the view is read-only to the user.
    QTextCursor cursor(logText->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
}

void AniScanDelegate::showLog()
{
    // Replaces the whole text. This is needed after ScanLog::finish(), which puts the summary on
    // top, where appendToLog() cannot reach.
    if (logText)
        logText->setPlainText(m_log.log());
}

// Null when there is no animation controller or it has no view, so callers must test the result.
ui::Composition *AniScanDelegate::composition() const
{
    PerformAnimationController *ac = animationController();
    if (!ac || !ac->compositionView())
        return nullptr;
    return ac->compositionView()->composition();
}

// A stored value that does not convert to a number gives the default of 50.
double AniScanDelegate::badBlockThreshold() const
{
    bool ok = false;
    const double value
        = ui::UserDefaultsController::shared().value("BadBlockThreshold").toDouble(&ok);
    return ok ? value : kDefaultBadBlockThreshold;
}

// --- Tool life ------------------------------------------------------------------

void AniScanDelegate::awakeFromNib()
{
    ToolDelegate::awakeFromNib();
    if (logText) {
        logText->verticalScrollBar()->setSingleStep(20);
        logText->verticalScrollBar()->setPageStep(1);
        logText->clear();
    }
    m_log.clearLog();
}

void AniScanDelegate::prepareTool()
{
    ToolDelegate::prepareTool();
    m_uiStrings.clear();
    setHelpText(scanWelcomeText());
    setAbortDoneMessageText(QString());
    // The delegate is set before a device is ever handed over, so reports have somewhere to go
    // from the first scan on.
    m_classic = std::make_unique<tools::KRScanController>();
    m_classic->setDelegate(this);
    m_classic->setProgressBar(progressIndicator);
    syncChoices();
    setChoicesEnabled(false);
    m_elapsedTime = KRElapsedTime::elapsedTime();
}

void AniScanDelegate::selectedMediaDidChange(const media::MediaPtr &medium)
{
    ToolDelegate::selectedMediaDidChange(medium);
    if (!m_classic)
        return;
    // Compared before setDevice() below replaces the old device. Selecting the same medium again
    // keeps its log, so that it can still be read and saved.
    if (medium != m_classic->device()) {
        m_log.clearLog();
        if (logText)
            logText->clear();
    }
    // The engine is closed on the old device, given the new one and loaded again only when there
    // is a medium.
    m_classic->windowWillClose(nullptr);
    m_classic->setDevice(medium);
    setProgressMessageText(QString());
    if (!medium) {
        setChoicesEnabled(false);
        setHelpText(scanWelcomeText());
        return;
    }
    m_uiStrings.clear();
    m_classic->windowDidLoad();
    const QString name = mediumTitle(*medium);
    m_uiStrings["scanning"]
        = localized("Scanning %1 (%2)")
              .arg(name, QString::fromStdString(humanReadableStringFromByteCount(medium->size())));

    const ScanSelection selection = scanSelectionFor(*medium);
    m_readOnlyScan = selection.readOnlyScan;
    // The choices are turned off in the engine, not just in the boxes, since the engine's values
    // decide whether a question is asked and what the scan does. syncChoices() then carries them
    // to the boxes.
    if (m_readOnlyScan) {
        m_classic->setSpareBlocks(false);
        m_classic->setExtendedScan(false);
    }
    syncChoices();
    setChoicesEnabled(selection.choicesEnabled);
    m_classic->setLowpri(selection.lowpri);
    setHelpText(selection.helpText);
}

bool AniScanDelegate::allowsPerforming() const
{
    return ToolDelegate::allowsPerforming() && !m_unmountInProgress;
}

// True lets the action start at once. False means either that it was refused or that an unmount is
// under way; in the second case unmountAllDidCompleteFor() picks the action up again.
bool AniScanDelegate::shouldPerformAction(ToolController *)
{
    if (!m_classic)
        return false;
    const media::MediaPtr d = m_classic->device();
    if (!d)
        return false;
    if (const std::optional<ScanQuestion> question
        = scanQuestion(m_classic->spareBlocks(), m_classic->extendedScan())) {
        if (auto sheet = KRConfirmOperationController::make(host())) {
            sheet->setTitle(question->title);
            sheet->setOKButtonTitle(question->okTitle);
            if (!question->message.isEmpty())
                sheet->setMessage(question->message);
            sheet->setTarget(localized("Continuing will scan %1.").arg(targetPhrase(*d)));
            sheet->showWindow();
            if (sheet->didUserCancel())
                return false;
        }
    }
    // The engine may have gone, or been given another device, while the sheet was open. `d` is the
    // medium the question named, so no other may be scanned on the strength of that answer.
    if (!m_classic || m_classic->device() != d) {
        KRLog("scan: invalid device");
        return false;
    }
    if (!d->isMounted() && !d->containsMountedVolumes())
        return true;
    // A low-priority scan is read-only and runs beside mounted volumes, so nothing is unmounted
    // for it.
    if (m_classic->lowpri())
        return true;

    // Set before the unmount begins because its completion clears the flag; set afterwards, a
    // completion that came at once would leave the pane blocked.
    setUnmountInProgress(true);
    setHelpText(localized("Korvane is attempting to unmount the volume in preparation for the "
                          "scan. Please wait."));
    tools::UnmountAllOptions options;
    options.force = applicationSide().limitedSystem();
    options.beep = [] { ui::systemBeep(); };
    options.controller = mediaController;
    tools::unmountForPane(*this, d, {}, std::move(options));
    return false;
}

void AniScanDelegate::unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed)
{
    ToolDelegate::unmountAllDidCompleteFor(medium, failed);
    if (failed) {
        tools::reportUnmountFailure(*this);
    } else {
        // Queued before the scan is resumed, so the medium is already noted for remounting
        // whatever the scan's outcome.
        applicationSide().queueMediaForRemount(medium);
        tools::performAfterUnmount(*this, kPerformAfterUnmount);
    }
    // Reached after failure and success alike, so the pane can be used again in both cases.
    setUnmountInProgress(false);
}

// Everything left from an earlier run is reset before the engine starts on the last line, because
// its reports rely on fresh counts, timing and animation inputs.
void AniScanDelegate::performActionWithAC(PerformAnimationController *controller)
{
    cancelled = false;
    if (applicationSide().showToolAnimations()) {
        if (ui::Composition *c = composition()) {
            c->setValueForInputKey("MaxBadSectors", badBlockThreshold());
            c->setValueForInputKey("BadSectors", 0);
            c->setValueForInputKey("UpdateInterval", 1.0);
            c->setValueForInputKey("IsOk", true);
            c->setValueForInputKey("BadBlocksString", localized("bad blocks"));
        }
        // True means that no flash is waiting, so the next bad block may schedule one.
        m_cycleIsOk = true;
    }
    if (m_elapsedTime)
        m_elapsedTime->reset();
    m_log.reset();
    ToolDelegate::performActionWithAC(controller);
    if (m_classic)
        m_classic->start();
}

// The percentage and the log line are handled for each report; the rest runs only when the summary
// was rebuilt, which limits how often the animation and the progress text change during a burst of
// bad blocks.
void AniScanDelegate::progressReport(const Value &report)
{
    const double current = report["current"].toReal();
    const double max = report["max"].toReal();
    if (PerformAnimationController *ac = animationController())
        ac->setPercentage(max > 0 ? float(current / max) : 0.0f);
    const ScanLog::Step step = m_log.progressReport(report, now ? now() : steadySeconds());
    appendToLog(step.line);
    if (!step.summaryRebuilt)
        return;

    // A warned block also sets off the flash, while the number handed to the animation counts bad
    // blocks alone.
    const uint64_t n = m_log.badBlocks() + m_log.warnBlocks();
    if (n > 0 && applicationSide().showToolAnimations()) {
        if (ui::Composition *c = composition()) {
            c->setValueForInputKey("BadSectors", qulonglong(m_log.badBlocks()));
            c->setValueForInputKey("BadBlocksString",
                                   m_log.badBlocks() == 1 ? localized("bad block")
                                                          : localized("bad blocks"));
            // Lets one flash wait at a time. The flag is raised again in
            // setAnimationHasBadBlock(), when that flash has begun.
            if (m_cycleIsOk) {
                m_cycleIsOk = false;
                PerformAnimationController *ac = animationController();
                // The flash is put off to the animation's next update; with no controller, or no
                // time left to wait, it runs at once.
                const double wait = ac ? ac->nextUpdate() : 0.0;
                QPointer<AniScanDelegate> self(this);
                auto flash = [self] {
                    if (self)
                        self->setAnimationHasBadBlock(self->composition());
                };
                if (wait > 0)
                    DelayedCalls::main().perform(this, kSetBadBlock, wait, flash);
                else
                    flash();
            }
        }
    }
    if (m_elapsedTime) {
        m_elapsedTime->addUnitSample(report["current"].toUInt64(), report["max"].toUInt64());
        setProgressMessageText(m_log.summary() + QStringLiteral(" ")
                               + QString::fromStdString(m_elapsedTime->sentenceValue()));
    } else {
        setProgressMessageText(m_log.summary());
    }
}

// Switches the animation to its bad state and schedules the way back. If the controller gives no
// waiting time, the "UpdateInterval" input is used, which performActionWithAC() sets to 1.0, so
// the state lasts one second.
void AniScanDelegate::setAnimationHasBadBlock(ui::Composition *c)
{
    if (!c)
        return;
    c->setValueForInputKey("IsOk", false);
    m_cycleIsOk = true;
    double wait = 0;
    if (PerformAnimationController *ac = animationController())
        wait = ac->nextUpdate();
    if (!(wait > 0))
        wait = c->valueForInputKey("UpdateInterval").toDouble();
    QPointer<AniScanDelegate> self(this);
    // The composition is looked up again when the call runs, not captured, because it may have
    // been replaced or removed by then.
    DelayedCalls::main().perform(this, kClearBadBlock, wait, [self] {
        if (self)
            self->clearAnimationHasBadBlock(self->composition());
    });
}

void AniScanDelegate::clearAnimationHasBadBlock(ui::Composition *c)
{
    if (c)
        c->setValueForInputKey("IsOk", true);
}

void AniScanDelegate::operationDidFinishSuccessfully(bool success,
                                                     const QString &message,
                                                     const QString &messageTitle)
{
    // A scan that met bad blocks did its job, but the drive did not pass:
    // the completion banner shows a failure, never a success.
    ToolDelegate::operationDidFinishSuccessfully(
        success && m_log.badBlocks() == 0, message, messageTitle);
    const QString current = abortDoneMessage ? abortDoneMessage->stringValue() : QString();
    // Must be read before finish(), which empties the summary.
    const bool hadSummary = !m_log.summary().isEmpty();
    const QString done = m_log.finish(current, message);
    if (hadSummary)
        setAbortDoneMessageText(done);
    showLog();
    // Scrolls to the top, where finish() has just placed the summary.
    if (logText)
        logText->verticalScrollBar()->setValue(0);

    const media::MediaPtr medium = m_classic ? m_classic->device() : nullptr;
    if (!medium)
        return;
    const double threshold = badBlockThreshold();
    // The counts are still those of the run, since finish() does not clear them. A negative
    // threshold has no unsigned value and is taken as 0, at which a single bad block is enough for
    // a warning; 50.7 is cut to 50.
    const ScanLog::Alert kind
        = m_log.integrityAlert(medium->isMediaWritable(),
                               m_classic->spareBlocks(),
                               threshold > 0 ? uint64_t(threshold) : uint64_t(0));
    if (kind == ScanLog::Alert::None || !alert)
        return;
    // Extensive sparing is only informational; the two warnings about blocks that stayed bad are
    // critical.
    alert(kind != ScanLog::Alert::ExtensiveSparing,
          ScanLog::alertTitle(),
          m_log.alertMessage(kind, QString::fromStdString(medium->displayName())));
}

bool AniScanDelegate::cancel()
{
    if (!m_classic)
        return false;
    m_classic->performClose();
    // abort() is read after performClose(), and its answer is both kept for the pane and returned.
    cancelled = m_classic->abort();
    return cancelled;
}

// Here the object is still whole, so the engine is closed while it can still report and is
// detached only afterwards. Destroying it before syncChoices() is what makes both boxes read as
// off.
void AniScanDelegate::leavingTool()
{
    DelayedCalls::main().cancelAll(this);
    if (m_classic) {
        m_classic->windowWillClose(nullptr);
        m_classic->setDelegate(nullptr);
    }
    m_classic.reset();
    syncChoices();
    setChoicesEnabled(false);
    m_uiStrings.clear();
    m_elapsedTime.reset();
    m_log.clearLog();
    if (logText)
        logText->clear();
    ToolDelegate::leavingTool();
}

bool AniScanDelegate::hasStopPerform() const
{
    return tools::paneHasStopPerform(this);
}

bool AniScanDelegate::stopPerformEnabled() const
{
    return tools::paneStopPerformEnabled(this);
}

void AniScanDelegate::setStopPerformEnabled(bool enabled)
{
    tools::setPaneStopPerformEnabled(this, enabled);
}

// --- Saving the log ---------------------------------------------------------------

bool AniScanDelegate::canSave() const
{
    return m_classic && m_classic->device();
}

void AniScanDelegate::saveDocument()
{
    // The second test keeps a repeated save command from opening another panel while one is up.
    if (!canSave() || m_savePanel)
        return;
    const media::MediaPtr medium = m_classic->device();
    QWidget *window = host() ? host()->window() : nullptr;
    auto *panel = new QFileDialog(window);
    panel->setObjectName("scanSavePanel");
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setNameFilter(localized("Text (*.txt)"));
    panel->setDefaultSuffix("txt");
    panel->selectFile(ScanLog::resultsFileName(QString::fromStdString(medium->ioRegistryName())));
    // Qt deletes the panel when it closes, so nothing here may keep using it after that.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    m_savePanel = panel;
    QPointer<AniScanDelegate> self(this);
    // Handles the result for both ways of showing the panel below: exec() blocks until it is
    // closed, while open() returns at once. With `this` as context the connection also ends with
    // the delegate.
    QObject::connect(panel, &QFileDialog::finished, this, [self, panel](int result) {
        if (!self)
            return;
        const QStringList chosen = panel->selectedFiles();
        self->savePanelDidEnd(result == QDialog::Accepted ? 1 : 0,
                              chosen.isEmpty() ? QString() : chosen.front());
    });
    // A window that already shows a sheet gets a modal panel; else the
    // panel is a sheet on the window.
    if (QApplication::activeModalWidget()) {
        panel->exec();
    } else {
        panel->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
        panel->open();
    }
}

void AniScanDelegate::savePanelDidEnd(int returnCode, const QString &path)
{
    if (returnCode != 1 || path.isEmpty())
        return;
    // Asked anew, because the medium may have changed while the panel was open. Without one, the
    // file holds just the log.
    const media::MediaPtr medium = m_classic ? m_classic->device() : nullptr;
    QString description;
    if (medium) {
        if (auto *app = dynamic_cast<KRApplication *>(QMApp()))
            description = QString::fromStdString(app->description());
    }
    const QString text
        = m_log.resultsText(description,
                            medium ? QString::fromStdString(medium->ioRegistryName()) : QString(),
                            bool(medium));
    // The result is not needed here: saveResults() beeps by itself when writing fails.
    ScanLog::saveResults(path, text);
}

// --- Registration ---------------------------------------------------------------------

void registerScanPane()
{
    // The name is checked first, so registering the pane again does not register the composition
    // twice.
    if (!ui::CompositionRegistry::contains(kScanCompositionName))
        ui::CompositionRegistry::registerComposition(
            kScanCompositionName, [] { return std::make_unique<ScanComposition>(); });
    ToolInterfaceRegistry::registerInterface("AniScan", [](ToolInterface &) {
        auto *view = new QWidget;
        view->setObjectName("scanToolView");
        // Resized before the delegate is made, since its constructor places the controls by the
        // view's width and height.
        view->resize(700, 360);
        auto *pane = new AniScanDelegate(view);
        return std::optional<PaneParts>(PaneParts{pane, view});
    });
}

} // namespace kr::app
