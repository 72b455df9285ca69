/*
 * Carries out one disk operation (check, repair, rebuild, permissions or preference files) as a
 * sequence of daemon commands, one at a time. start() chooses the sequence from the popup; if the
 * volume must be unmounted first, it returns and is entered again from unmountAllDidCompleteFor().
 * Each step's end arrives in endAsyncCommand(), which schedules the next step or reports the
 * result, while progressReport() moves the bar and buffers lines for the result text. m_step
 * indexes m_sequence, and setting it to m_nSteps keeps further steps from starting. An m_curOp of
 * -1 makes endAsyncCommand() ignore whatever still arrives.
 */
#include "app/tools/engines/repaircontroller.h"

#include "app/applicationside.h"
#include "app/tools/engines/paneunmount.h"
#include "app/tooltable.h"
#include "platform/delayedcalls.h"
#include "platform/paths.h"
#include "uikit/beep.h"

#include <QScrollBar>
#include <QStandardItemModel>
#include <QTextCursor>

#include <chrono>

#include <pwd.h>
#include <unistd.h>

namespace kr::tools {

namespace {

const std::vector<int> kVerifyMounted{KRRepairController::VerifyStep};
const std::vector<int> kVerifyUnmounted{KRRepairController::VerifyStep};
const std::vector<int> kRepair{KRRepairController::RepairStep};
// The only sequence with several steps: each takes a third of the progress bar, and an error in
// one keeps the following ones from running.
const std::vector<int> kRebuild{KRRepairController::RepairStep,
                                KRRepairController::RebuildStep,
                                KRRepairController::VerifyStep};
const std::vector<int> kPermissions{KRRepairController::PermissionsStep};
const std::vector<int> kPreferences{KRRepairController::PrefsStep};

constexpr const char *kDelayedCmdStart = "delayedCmdStart";

// Seconds on the delayed calls' clock (manual in tests).
double clockSeconds()
{
    return std::chrono::duration<double>(DelayedCalls::main().now().time_since_epoch()).count();
}

// The user's home folder as the password database has it.
std::string passwordHome()
{
    // getpwuid() hands back storage it may reuse, so the folder is copied into the returned
    // string. A missing entry or an empty folder falls through to the application's own idea of
    // home.
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return pw->pw_dir;
    return paths::homeFolder();
}

void setItemEnabled(QComboBox *popup, int index, bool enabled)
{
    // The items of a combo box's default model can be disabled one by one; with a different kind
    // of model the popup is left as it is.
    auto *model = qobject_cast<QStandardItemModel *>(popup->model());
    if (!model)
        return;
    if (QStandardItem *item = model->item(index))
        item->setEnabled(enabled);
}

} // namespace

KRRepairController::~KRRepairController() = default;

// The order must match the operation codes: the popup is filled from this list, start() takes its
// index as m_curOp, and operationName() uses that code to index the list again.
QStringList KRRepairController::operationNames()
{
    // Looked up once and kept for the life of the process.
    static const QStringList names{app::localized("Verify"),
                                   app::localized("Repair"),
                                   app::localized("Rebuild"),
                                   app::localized("Repair Permissions"),
                                   app::localized("Verify Preferences")};
    return names;
}

QString KRRepairController::operationName(int64_t op) const
{
    // Codes outside the list, such as the -1 of a finished run, give an empty name instead of
    // reaching at(), which requires a valid index. The upper bound has to follow the length of
    // operationNames().
    if (op < 0 || op > 4)
        return {};
    return operationNames().at(int(op));
}

QString KRRepairController::opTitle() const
{
    return operationName(m_curOp);
}

std::vector<std::string> KRRepairController::preferenceFolders(const media::MediaPtr &medium)
{
    const std::string home = passwordHome();
    std::string mountPoint;
    if (medium)
        mountPoint = medium->mountPoint().value_or("");
    // The first three folders belong to the current user whatever medium is selected; only the
    // last one depends on the medium's mount point.
    return {paths::preferencesFolder(),
            paths::join(home, "Library/Safari"),
            paths::join(home, "Library/Application Support/Camino"),
            paths::join(mountPoint, "Library/Preferences")};
}

void KRRepairController::windowDidLoad()
{
    const QStringList names = operationNames();
    media::MediaPtr medium = device();
    if (QComboBox *popup = m_operationPopup) {
        // Refilling drops the disabled states and tool tips set for an earlier medium, so the
        // rules below start from a popup with every item enabled. Without a medium it stays that
        // way.
        popup->clear();
        popup->addItems(names);
        if (medium) {
            if (medium->isRoot()) {
                if (!medium->canAccessRawDevice())
                    setItemEnabled(popup, Verify, false);
            } else {
                setItemEnabled(popup, RepairPermissions, false);
                if (!medium->isBlessed()) {
                    setItemEnabled(popup, VerifyPreferences, false);
                    const QString tip = app::localized(
                        "This drive does not appear to contain a Mac OS X system install.");
                    popup->setItemData(RepairPermissions, tip, Qt::ToolTipRole);
                    popup->setItemData(VerifyPreferences, tip, Qt::ToolTipRole);
                } else {
                    popup->setItemData(RepairPermissions,
                                       app::localized("Permisssions cannot be repaired unless you "
                                                      "start your computer using the selected "
                                                      "drive and then run Korvane."),
                                       Qt::ToolTipRole);
                }
            }
            // start() unmounts a mounted medium before Repair and Rebuild, which cannot be done to
            // the volume that the system or the application is running from.
            if (medium->isRoot() || medium->isAppRoot()) {
                setItemEnabled(popup, Repair, false);
                setItemEnabled(popup, Rebuild, false);
            }
        }
    }
    if (auto *bar = progressBar())
        bar->setIndeterminate(false);
    m_progressBuffer.clear();
}

void KRRepairController::start()
{
    // Without a popup the code is -1, which ends in the default case below: a beep and an
    // immediate finish report.
    m_curOp = m_operationPopup ? m_operationPopup->currentIndex() : -1;
    media::MediaPtr medium = device();
    const bool fileSystemOp = m_curOp >= Verify && m_curOp <= Rebuild;
    // Only the three file-system operations need the volume unmounted. Verify is let through on a
    // medium that contains the root volume, since that one has to stay mounted. m_unmountedForRun
    // marks the second entry, so the unmount is not requested again.
    if (fileSystemOp && medium && medium->isMounted() && !m_unmountedForRun
        && !(m_curOp == Verify && medium->containsRoot())) {
        if (auto *bar = progressBar()) {
            bar->setIndeterminate(true);
            bar->startAnimation();
        }
        // Stop is switched off for the length of the unmount; unmountAllDidCompleteFor() switches
        // it on again whichever way the unmount ends.
        if (OperationDelegate *pane = delegate())
            pane->setStopPerformEnabled(false);
        unmountForPane(*this, medium, m_unmountAll);
        return;
    }
    // Used up here, so that the next run checks the mount state and unmounts afresh.
    m_unmountedForRun = false;

    if (auto *bar = progressBar())
        bar->setIndeterminate(false);
    const std::vector<int> *table = nullptr;
    switch (m_curOp) {
    case Verify:
        table = medium && medium->isMounted() ? &kVerifyMounted : &kVerifyUnmounted;
        break;
    case Repair:
        table = &kRepair;
        break;
    case Rebuild:
        table = &kRebuild;
        break;
    case RepairPermissions:
        table = &kPermissions;
        break;
    case VerifyPreferences:
        table = &kPreferences;
        break;
    default:
        ui::systemBeep();
        operationDidFinish();
        return;
    }
    if (startSequence(*table) >= 0) {
        setInProgress(true);
        return;
    }
    // The first step could not start: reported here, once; the proxy's
    // made-up end of that start finds no operation and is dropped.
    const QString title = app::localized("%@ Failed").replace("%@", opTitle());
    // Reset only after the title is built, because opTitle() reads m_curOp.
    m_curOp = -1;
    operationDidFinishSuccessfully(
        false,
        app::localized("Please see the log text for any possible diagnostic messages."),
        title);
}

void KRRepairController::unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed)
{
    if (OperationDelegate *pane = delegate())
        pane->unmountAllDidCompleteFor(medium, failed);
    if (auto *bar = progressBar())
        bar->stopAnimation();
    if (failed) {
        setInProgress(false);
        operationDidFinish();
    } else {
        // The flag has to be set before start() is called, or a medium that still reads as mounted
        // would be unmounted again instead of moving on to the first step.
        m_unmountedForRun = true;
        start();
        app::applicationSide().queueMediaForRemount(medium);
    }
    if (OperationDelegate *pane = delegate())
        pane->setStopPerformEnabled(true);
}

int32_t KRRepairController::startSequence(const std::vector<int> &sequence)
{
    m_sequence = sequence;
    m_nSteps = int(sequence.size());
    m_step = 0;
    setProgressValue(0);
    // Cleared once per run and not per step, so the output of a rebuild's three steps collects in
    // one text.
    if (m_resultText)
        m_resultText->clear();
    if (sequence.empty())
        return -1;
    return startCmd(sequence.front());
}

int32_t KRRepairController::startCmd(int code)
{
    // With the last update at zero, a step's first line does not wait for the half-second limit in
    // progressReport(), provided the clock is already past that.
    m_lastProgressUpdate = 0;
    m_progressBuffer.clear();
    m_badPrefs.clear();

    const std::string dev = device() ? device()->bsdName() : std::string();
    std::string op;
    QString title;
    Value::Dictionary args;
    bool animate = false;
    switch (code) {
    case VerifyStep:
        title = app::localized("Verifying volume");
        op = "startFsckCheck:";
        args["dev"] = Value(dev);
        break;
    case RepairStep:
        title = app::localized("Repairing volume");
        op = "startFsckRepair:";
        args["dev"] = Value(dev);
        break;
    case RebuildStep:
        title = app::localized("Rebuilding volume");
        op = "startFsckRebuild:";
        args["dev"] = Value(dev);
        break;
    case PermissionsStep:
        title = app::localized("Repairing permissions");
        op = "startRepairPermissions:";
        args["dev"] = Value(dev);
        animate = true;
        break;
    case PrefsStep: {
        title = app::localized("Verifying preference files");
        op = "startVerifyPreferenceFiles:";
        Value::Array folders;
        for (const std::string &folder : preferenceFolders(device()))
            folders.push_back(Value(folder));
        args["fspaths"] = Value(std::move(folders));
        animate = true;
        break;
    }
    default:
        return -1;
    }
    insertResultsCommandTitle(title);
    if (animate) {
        if (auto *bar = progressBar()) {
            bar->setIndeterminate(true);
            bar->startAnimation();
        }
    }
    const int32_t serial = startCommand(op, std::move(args));
    // startCommand() has stored its serial already; this replaces anything below 1 with 0, so no
    // failed start is kept as a command to abort.
    setHelperCommand(serial >= 1 ? serial : 0);
    return serial;
}

void KRRepairController::delayedCmdStart(int code)
{
    if (startCmd(code) >= 1)
        return;
    // A later step that cannot start is turned into an ordinary failed end, so endAsyncCommand()
    // does the clean-up and the single report. The number shown is the zero-based step: if the
    // second step of a rebuild fails to start, the text ends in "(1)".
    Value::Dictionary result{
        {"error", Value("failed")},
        {"info",
         Value(QString("%1 (%2)")
                   .arg(app::localized("Operation could not be continued."))
                   .arg(m_step)
                   .toStdString())},
        {"delayedCmd", Value("true")},
    };
    endAsyncCommand(Value(std::move(result)));
}

void KRRepairController::insertResultsCommandTitle(const QString &title)
{
    if (!m_resultText)
        return;
    QTextCursor cursor(m_resultText->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    cursor.insertText(title + "...\n", bold);
}

void KRRepairController::appendLine(const QString &text, bool red)
{
    m_progressBuffer.emplace_back(text, red);
}

void KRRepairController::flushProgressBuffer()
{
    if (m_resultText) {
        QTextCursor cursor(m_resultText->document());
        cursor.movePosition(QTextCursor::End);
        // Each line gets a fresh format, so the red of one failed file does not carry over to the
        // next line.
        for (const auto &[line, red] : m_progressBuffer) {
            QTextCharFormat format;
            if (red)
                format.setForeground(Qt::red);
            cursor.insertText(line, format);
        }
        m_resultText->moveCursor(QTextCursor::End);
        if (QScrollBar *bar = m_resultText->verticalScrollBar())
            bar->setValue(bar->maximum());
    }
    // Emptied even when there is no text view, so the buffer does not grow over a long run.
    m_progressBuffer.clear();
}

void KRRepairController::progressReport(const Value &progress)
{
    const double max = progress["max"].toReal();
    if (max > 0 && m_nSteps > 0) {
        // Each step fills an equal share of the bar, after the shares of the steps before it.
        // Halfway through the second of three steps this gives 0.5 * 33.3 + 33.3, about 50. The
        // check on max avoids a division by zero.
        setProgressValue(progress["current"].toReal() / max * (100.0 / m_nSteps)
                         + m_step * 100.0 / m_nSteps);
    }
    const std::string info = progress["info"].toString();
    if (info.empty())
        return;
    bool red = false;
    if (m_curOp == VerifyPreferences && progress["failed"].toBool()) {
        red = true;
        if (progress.contains("fspath"))
            m_badPrefs.append(QString::fromStdString(progress["fspath"].toString()));
    }
    appendLine(QString::fromStdString(info) + "\n", red);
    const double now = clockSeconds();
    // Limits redrawing to about twice a second. After a flush at 10.0, a line at 10.3 is held and
    // one at 10.6 shows both; whatever is left at the end of the step is flushed by
    // endAsyncCommand().
    if (now - m_lastProgressUpdate > 0.5) {
        m_lastProgressUpdate = now;
        flushProgressBuffer();
    }
}

void KRRepairController::endAsyncCommand(const Value &result)
{
    if (m_curOp == -1)
        return;
    if (m_curOp == RepairPermissions || m_curOp == VerifyPreferences) {
        if (auto *bar = progressBar()) {
            bar->stopAnimation();
            bar->setIndeterminate(false);
        }
    }
    if (!m_progressBuffer.empty())
        flushProgressBuffer();

    // Any non-empty error ends the whole run, whichever step it came from and however many were
    // still to follow.
    if (!result["error"].toString().empty()) {
        QString message = QString::fromStdString(result["info"].toString());
        if (m_curOp == Verify) {
            const QString advice = app::localized("Please run Repair.");
            // The daemon's text may end without a stop ("... ended with
            // status 8"); the advice is a sentence of its own.
            if (!message.isEmpty() && !QStringLiteral(".!?").contains(message.back()))
                message += u'.';
            message = message.isEmpty() ? advice : message + " " + advice;
        }
        setInProgress(false);
        setProgressValue(0);
        const QString title = app::localized("%@ Failed").replace("%@", opTitle());
        if (m_resultText) {
            QTextCursor cursor(m_resultText->document());
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(title + ".\n", QTextCharFormat());
        }
        // Later ends (the proxy's end of a step that never started) are
        // dropped from here on.
        setHelperCommand(-1);
        m_curOp = -1;
        operationDidFinishSuccessfully(false, message, title);
        return;
    }

    ++m_step;
    if (m_step < m_nSteps) {
        const int code = m_sequence[size_t(m_step)];
        // inProgress stays true during this pause. The call is made by name so that performClose()
        // can find it pending and cancel it.
        performLater(kDelayedCmdStart, 2.0, [this, code] { delayedCmdStart(code); });
        return;
    }
    setInProgress(false);
    setProgressValue(100);
    // Reached after performClose() has let a file-system step finish: the step itself succeeded,
    // but the user had asked to stop.
    if (abort()) {
        // Stopped: the cancel path reports the end, once, as cancelled.
        KROperationController::commandDidCancel(Value::dictionary({{"error", ""}}));
        return;
    }
    QString message;
    if (m_curOp == VerifyPreferences && !m_badPrefs.isEmpty()) {
        const auto count = unsigned(m_badPrefs.size());
        message = (count == 1 ? app::localized("%u preference file may be corrupted.")
                              : app::localized("%u preference files may be corrupted."))
                      .replace("%u", QString::number(count));
    }
    const QString title = app::localized("%@ Completed Successfully").replace("%@", opTitle());
    operationDidFinishSuccessfully(true, message, title);
}

void KRRepairController::stopCommand()
{
    abortCommand(helperCommand(), true);
}

void KRRepairController::performClose()
{
    if (inProgress() && m_step < m_nSteps) {
        // Read before m_step moves to m_nSteps, which is past the last element of m_sequence.
        const int code = m_sequence[size_t(m_step)];
        m_step = m_nSteps;
        setAbort(true);
        if (DelayedCalls::main().pending(this, kDelayedCmdStart) > 0) {
            // Between two steps: the next one never starts; the run ends
            // here, once, as cancelled.
            cancelDelayed(kDelayedCmdStart);
            setInProgress(false);
            KROperationController::commandDidCancel(Value::dictionary({{"error", ""}}));
            return;
        }
        // Permissions and preference steps are aborted at once and the engine closes. A check,
        // repair or rebuild step is left to run to its end, and endAsyncCommand() then finds abort
        // set and reports the cancellation.
        if (code == PermissionsStep || code == PrefsStep) {
            stopCommand();
            setInProgress(false);
            if (auto *bar = progressBar()) {
                bar->stopAnimation();
                bar->setIndeterminate(false);
            }
            KROperationController::performClose();
        }
        return;
    }
    // A repeated stop request, made when m_step is already at the end, only keeps the abort set
    // and goes on waiting for the running step.
    if (inProgress()) {
        m_step = m_nSteps;
        setAbort(true);
        return;
    }
    KROperationController::performClose();
}

void KRRepairController::windowWillClose(QWidget *closingWindow)
{
    m_badPrefs.clear();
    m_progressBuffer.clear();
    KROperationController::windowWillClose(closingWindow);
}

} // namespace kr::tools
