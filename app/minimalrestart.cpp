/*
 * Takes the user from a consent alert to a restart of the computer. The prompt hands the playlist
 * and settings to the backend; then a sheet goes up while a worker thread has the environment set
 * up and asks applications to quit, posting its outcome back to the object's own thread. Both
 * threads share the in-progress flag: clearing it is the cancel, and a condition variable and an
 * event counter carry that news to a waiting worker. As a cancel can arrive between two steps, the
 * flag is read again along the way.
 */
#include "app/minimalrestart.h"

#include "uikit/imageview.h"
#include "uikit/windowblur.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace kr::app {

namespace {

constexpr const char *kDefragmentToolID = "F3123E33-FD3C-4232-8E22-D67A9E507E05";
constexpr const char *kRepairToolID = "E1DF596A-21AC-4692-B800-E3CDC9BDE195";
constexpr const char *kSecondSentence
    = "During this time you will not be able to use your computer for other purposes.";

} // namespace

// Matches the identifier exactly. The defragment playlist holds two actions, the tool itself and
// then the startup repair; the repair playlist holds just its own. The "description" entry is text
// for the consent alert and must be present, or the prompt refuses the playlist.
std::optional<Value::Dictionary> actionPlaylistForTool(const std::string &toolID)
{
    if (toolID == kDefragmentToolID)
        return Value::Dictionary{
            {"pid", Value(toolID)},
            {"actions", Value::array({Value(toolID), Value(kStartupRepairActionID)})},
            {"description",
             Value(std::string("In order to defragment the startup volume, the system must be "
                               "restarted into a minimal environment where Korvane has exclusive "
                               "access to the volume.\n\n")
                   + kSecondSentence)}};
    if (toolID == kRepairToolID)
        return Value::Dictionary{
            {"pid", Value(toolID)},
            {"actions", Value::array({Value(toolID)})},
            {"description",
             Value(std::string("In order to repair the startup volume, the system must be "
                               "restarted into a minimal environment where Korvane has exclusive "
                               "access to the volume.\n\n")
                   + kSecondSentence)}};
    return std::nullopt;
}

MinimalRestartPrompt::MinimalRestartPrompt(MinimalSystemBackend &backend, Alert alert)
    : m_backend(backend)
    , m_alert(std::move(alert))
{}

bool MinimalRestartPrompt::promptUserAndRebootToMinimalSystem(const Value::Dictionary &playlist,
                                                              const Value::Dictionary &settings)
{
    // Cleared first, so that each early return below leaves the prompt reporting no restart.
    m_inProgress.store(false);
    const auto description = playlist.find("description");
    if (description == playlist.end()) {
        m_alert("Internal Failure",
                {"OK"},
                "A resource specification is missing, please contact support.");
        return false;
    }
    // The alert answers a button index: 0 is "Restart", and any other answer counts as a refusal,
    // with nothing written yet.
    if (m_alert("Restart Required", {"Restart", "Cancel"}, description->second.toString()) != 0)
        return false;
    // The file is written without the text shown to the user.
    Value::Dictionary stored = playlist;
    stored.erase("description");
    bool written = false;
    // An exception from the backend ends like a false answer: the user is told, and the restart
    // does not begin.
    try {
        written = m_backend.setMinimalSystemFiles(stored, settings);
    } catch (...) {
        written = false;
    }
    if (!written) {
        m_alert("Restart Canceled",
                {"OK"},
                "The auto-configuration file could not be written. Please verify your startup "
                "volume is not full.");
        return false;
    }
    m_inProgress.store(true);
    return true;
}

} // namespace kr::app

// --- The restart ---------------------------------------------------------------

namespace kr::app {

namespace {

// The sheet's end when the restart goes on (not a cancel).
constexpr int kClosedForRestart = -2;

} // namespace

// The prompt copies its alert from m_hooks, not from the moved-from parameter, so m_hooks must
// stay declared before m_prompt. The event counter is non-blocking so that clearing it when
// nothing was raised returns at once.
MinimalRestart::MinimalRestart(MinimalSystemBackend &backend,
                               SessionApplications &applications,
                               Hooks hooks,
                               QObject *parent)
    : QObject(parent)
    , m_backend(backend)
    , m_applications(applications)
    , m_hooks(std::move(hooks))
    , m_prompt(backend, m_hooks.alert)
    , m_cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{}

MinimalRestart::~MinimalRestart()
{
    // The worker uses this object's members, so it is joined before anything is taken apart.
    stopWorker();
    removeBlur();
    delete m_sheet.data();
}

// Ends a worker in either of its waits: m_stopping wakes pause(), the event counter ends a wait
// for an application. Both are reset after the join, so the next worker starts with neither
// raised. The in-progress flag is left as it was.
void MinimalRestart::stopWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // A worker waiting for an application to quit stops waiting.
    raiseCancel();
    if (m_worker.joinable())
        m_worker.join();
    clearCancel();
    std::lock_guard lock(m_mutex);
    m_stopping = false;
}

void MinimalRestart::raiseCancel()
{
    // An event counter takes writes of exactly eight bytes and stays readable while its count is
    // above zero, so raising it twice does no harm.
    const uint64_t one = 1;
    if (m_cancel.get() >= 0)
        (void) !::write(m_cancel.get(), &one, sizeof one);
}

void MinimalRestart::clearCancel()
{
    // One read sets the count back to zero, however often it was raised.
    uint64_t count = 0;
    if (m_cancel.get() >= 0)
        (void) !::read(m_cancel.get(), &count, sizeof count);
}

// The two flag hooks belong together: with just one of them given, the value written and the value
// read would live in different places.
bool MinimalRestart::restartInProgress() const
{
    return m_hooks.inProgress ? m_hooks.inProgress() : m_ownFlag.load();
}

// The flag changes under the mutex so that pause() cannot test it, miss the change and then sleep
// through the notification. The setInProgress hook runs with the mutex held and must not call back
// into anything that locks it.
void MinimalRestart::setInProgress(bool on)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_hooks.setInProgress)
            m_hooks.setInProgress(on);
        else
            m_ownFlag.store(on);
    }
    m_wake.notify_all();
    if (!on)
        raiseCancel();
}

bool MinimalRestart::pause(std::chrono::milliseconds span)
{
    std::unique_lock lock(m_mutex);
    m_wake.wait_for(lock, span, [this] { return m_stopping || !restartInProgress(); });
    return !m_stopping && restartInProgress();
}

// The blur lies under the alert and goes again if the user refuses. Once the prompt succeeds the
// files are written, so from then on a cancel owes the backend a teardown.
bool MinimalRestart::promptUserAndRebootToMinimalSystem(const Value::Dictionary &playlist,
                                                        const Value::Dictionary &settings)
{
    setInProgress(false);
    layBlur();
    if (!m_prompt.promptUserAndRebootToMinimalSystem(playlist, settings)) {
        removeBlur();
        return false;
    }
    m_needsTeardown = true;
    // Set before the worker starts: it looks at the flag first.
    setInProgress(true);
    finishMinimalSetupAndRestart();
    return true;
}

// The stopWorker() call matters even without an earlier worker: clearing the flag before the
// prompt raised the event counter, and unless it is reset here the first wait for an application
// would end at once.
void MinimalRestart::finishMinimalSetupAndRestart()
{
    // A worker of an earlier, ended restart.
    stopWorker();
    if (!m_sheet) {
        QWidget *window = m_hooks.window ? m_hooks.window() : nullptr;
        auto *sheet = new QDialog(window);
        sheet->setObjectName("restartingSheet");
        sheet->setWindowTitle(QStringLiteral("Restarting"));
        auto *layout = new QVBoxLayout(sheet);
        auto *title = new QLabel(QStringLiteral("Restarting"), sheet);
        title->setObjectName("title");
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        auto *message
            = new QLabel(QStringLiteral("Waiting for other applications to quit\u2026"), sheet);
        message->setObjectName("message");
        auto *cancel = new QPushButton(QStringLiteral("Cancel Restart"), sheet);
        cancel->setObjectName("cancelRestart");
        cancel->setDefault(true);
        layout->addWidget(title);
        layout->addWidget(message);
        layout->addWidget(cancel, 0, Qt::AlignRight);
        connect(cancel, &QPushButton::clicked, sheet, [sheet] { sheet->done(1); });
        // The button ends the sheet with 1 and Escape with 0; both arrive here and count as a
        // cancel, since just kClosedForRestart lets the restart go on.
        connect(
            sheet, &QDialog::finished, this, [this](int code) { cancelRebootAlertDidClose(code); });
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
        m_sheet = sheet;
        sheet->open();
    }
    // An exception that left the thread function would terminate the whole program, so it stops
    // here.
    m_worker = std::thread([this] {
        try {
            finishMinimalSetupInBackground();
        } catch (...) {
        }
    });
}

void MinimalRestart::finishMinimalSetupInBackground()
{
    if (!pause(setupDelay))
        return;
    // The set-up cannot be interrupted, so a cancel meanwhile may have run its teardown too early.
    // The worker then tears down once more, and the backend must accept a second call, from this
    // thread.
    if (m_backend.setupMinimalSystemEnvironment()) {
        if (restartInProgress())
            quitApplicationsAndRestartInBackground();
        else
            // Cancelled during the set-up.
            m_backend.teardownMinimalSystemEnvironment();
        return;
    }
    // Widgets belong to the main thread, so the sheet is closed by a queued call; its end then
    // runs the teardown.
    setInProgress(false);
    QMetaObject::invokeMethod(
        this,
        [this] { closeRebootPromptWithError("The minimal environment could not be created."); },
        Qt::QueuedConnection);
}

void MinimalRestart::quitApplicationsAndRestartInBackground()
{
    // Each pass asks for a fresh list, so applications that have quit drop out. If one of three
    // refuses, the other two are still asked, and after passPause a new pass begins. A pass
    // without a refusal, an empty list included, ends the loop.
    for (;;) {
        bool retry = false;
        for (const SessionApplication &application : m_applications.applications()) {
            if (!restartInProgress()) {
                retry = false;
                break;
            }
            if (!m_applications.quitApplication(application, quitTimeout, m_cancel.get())) {
                if (m_hooks.log)
                    m_hooks.log("Restart: " + application.name + " ("
                                + std::to_string(application.pid)
                                + ") did not quit; it is asked again");
                retry = true;
            }
        }
        if (!restartInProgress())
            return;
        if (!retry)
            break;
        if (!pause(passPause))
            return;
    }
    QMetaObject::invokeMethod(
        this, [this] { reboot(); }, Qt::QueuedConnection);
}

void MinimalRestart::reboot()
{
    // A cancel may have come while this call was queued, and another may come during restartDelay,
    // hence the second test in the timer.
    if (!restartInProgress())
        return;
    closeRebootPromptWithError(std::nullopt);
    QTimer::singleShot(restartDelay, this, [this] {
        if (!restartInProgress())
            return;
        m_backend.restartSystem();
        emit restartRequested();
    });
}

void MinimalRestart::closeRebootPromptWithError(const std::optional<std::string> &message)
{
    // done() emits finished at once, so cancelRebootAlertDidClose() has run before the lines
    // below.
    if (m_sheet)
        m_sheet->done(message ? 1 : kClosedForRestart);
    if (!message)
        return;
    const std::string text = *message;
    QTimer::singleShot(100, this, [this, text] {
        if (m_hooks.alert)
            m_hooks.alert("Restart Canceled", {"OK"}, text);
    });
}

void MinimalRestart::layBlur()
{
    removeBlur();
    QWidget *window = m_hooks.window ? m_hooks.window() : nullptr;
    QWidget *content = window ? ui::QMBlurExtensions::contentView(window) : nullptr;
    QWidget *blur = content ? ui::QMBlurExtensions::staticGaussianBlurForWindow(window) : nullptr;
    if (!blur)
        return;
    blur->setObjectName("restartBlur");
    // A change of parent hides a widget, so show() has to come after it.
    blur->setParent(content);
    blur->setGeometry(content->rect());
    blur->show();
    blur->raise();
    m_blur = blur;
}

void MinimalRestart::removeBlur()
{
    delete m_blur.data();
    m_blur = nullptr;
}

// Runs whenever the sheet ends. On a cancel the flag is cleared before the teardown, so the worker
// stops waiting first; m_needsTeardown keeps this path from tearing down twice for one restart.
void MinimalRestart::cancelRebootAlertDidClose(int returnCode)
{
    m_sheet = nullptr;
    removeBlur();
    if (returnCode == kClosedForRestart)
        return;
    setInProgress(false);
    if (m_needsTeardown) {
        m_needsTeardown = false;
        // The daemon's teardown also removes the playlist and the settings.
        m_backend.teardownMinimalSystemEnvironment();
    }
    emit restartCanceled();
}

} // namespace kr::app
