/*
 * Puts the crash logs' consent window on screen and drives one send from it: Send hands the
 * comments to the reporter, whose status and result callbacks come back to the same object and
 * become texts, sheets or a return to editing. Saving to a file joins the same path, because its
 * outcome is fed into the result callback as if a send had ended. Leaving, by button or by the
 * title bar, detaches the window from the reporter first and then calls the reporter's cleanup.
 * One flag keeps that to a single run, and guarded pointers let window and reporter disappear in
 * either order.
 */
#include "app/diagnostics/crashreporterwindow.h"

#include "app/localized.h"
#include "framework/gui/extensions.h"
#include "uikit/placeholders.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace kr::app {

QMCrashMessageView::QMCrashMessageView(QWidget *parent)
    : QTextBrowser(parent)
{
    // With link opening off the view never navigates by itself; a click only emits anchorClicked,
    // which the controller connects to linkClicked.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setContextMenuPolicy(Qt::NoContextMenu);
}

// Text documents ask here for images, style sheets and other sources named in the HTML. The
// invalid variant means "nothing found", so a message naming an image shows without it and no file
// or network is touched.
QVariant QMCrashMessageView::loadResource(int, const QUrl &)
{
    return {};
}

QMCrashReporterWindowController::QMCrashReporterWindowController(QMCrashReporter *reporter,
                                                                 QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_reporter(reporter)
{
    setWindowTitle(localized("Problem Report"));
    // Closing also destroys the window, by a deferred delete, so code that runs after a close must
    // not count on this object for later events.
    setAttribute(Qt::WA_DeleteOnClose);
    const QString appName = reporter ? reporter->defaultAppName() : QString();
    // These widgets start without a parent; the window takes ownership once the layouts holding
    // them are installed on it below. A null reporter leaves the name in the text empty.
    m_message = new QLabel(kr::ui::fillPlaceholders(
        localized("%@ or one of its helpers quit unexpectedly recently. Sending a report helps "
                  "Quenmoor to find and fix the problem. Please describe what you were doing "
                  "when it happened (optional)."),
        {appName}));
    m_message->setWordWrap(true);
    m_comments = new QPlainTextEdit;
    m_comments->setObjectName(QStringLiteral("comments"));
    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("status"));
    m_progress = new QProgressBar;
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    m_progress->setFixedWidth(120);
    m_progress->setVisible(false);
    m_cancel = new QPushButton(localized("Cancel"));
    m_send = new QPushButton(localized("Send"));
    m_send->setDefault(true);

    auto *statusRow = new QHBoxLayout;
    statusRow->addWidget(m_progress);
    statusRow->addWidget(m_status, 1);
    statusRow->addWidget(m_cancel);
    statusRow->addWidget(m_send);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_message);
    layout->addWidget(m_comments, 1);
    layout->addLayout(statusRow);
    resize(520, 340);

    // The service's message, as a sheet on the window.
    m_messageWindow = new QDialog(this);
    m_messageWindow->setWindowModality(Qt::WindowModal);
    m_messageView = new QMCrashMessageView(m_messageWindow);
    auto *close = new QPushButton(localized("Close"), m_messageWindow);
    close->setObjectName(QStringLiteral("closeMessage"));
    auto *sheetLayout = new QVBoxLayout(m_messageWindow);
    sheetLayout->addWidget(m_messageView, 1);
    sheetLayout->addWidget(close, 0, Qt::AlignRight);
    m_messageWindow->resize(420, 260);
    connect(
        close, &QPushButton::clicked, this, &QMCrashReporterWindowController::closeMessageWindow);
    connect(m_messageView,
            &QTextBrowser::anchorClicked,
            this,
            &QMCrashReporterWindowController::linkClicked);

    connect(m_send, &QPushButton::clicked, this, &QMCrashReporterWindowController::sendAction);
    connect(m_cancel, &QPushButton::clicked, this, &QMCrashReporterWindowController::cancelAction);

    m_savePanel = [](QWidget *window,
                     const QString &folder,
                     std::function<void(std::optional<QString>)> done) {
        // Ends in one call of done: with the first chosen path on acceptance, with none on
        // rejection or an empty selection. The default suffix turns a typed "report" into
        // "report.txt".
        auto *panel = new QFileDialog(window, QString(), folder, QStringLiteral("Text (*.txt)"));
        panel->setAcceptMode(QFileDialog::AcceptSave);
        panel->setDefaultSuffix(QStringLiteral("txt"));
        panel->setLabelText(QFileDialog::FileName, localized("Crash Report"));
        panel->setWindowModality(Qt::WindowModal);
        panel->setAttribute(Qt::WA_DeleteOnClose);
        // The selection is read inside the finished handler, while the panel still exists; it
        // deletes itself after closing.
        QObject::connect(panel, &QFileDialog::finished, panel, [panel, done](int result) {
            const QStringList chosen = panel->selectedFiles();
            if (result == QDialog::Accepted && !chosen.isEmpty())
                done(chosen.first());
            else
                done(std::nullopt);
        });
        panel->open();
    };
}

// The reporter can outlive the window and holds a plain pointer to it, so the pointer must be
// cleared here or a later callback would reach a destroyed object.
QMCrashReporterWindowController::~QMCrashReporterWindowController()
{
    if (m_reporter)
        m_reporter->setControllerDelegate(nullptr);
}

void QMCrashReporterWindowController::showCentered()
{
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centres within the area left free by docks and task bars. With 1920 x 1040 free at the
        // origin the centre is (959, 519), so a 520 x 340 window lands at (699, 349).
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    show();
    raise();
    activateWindow();
}

bool QMCrashReporterWindowController::isBusy() const
{
    // Visibility depends on the parents too, so this is also false while the window itself is
    // hidden.
    return m_progress->isVisible();
}

void QMCrashReporterWindowController::setEditable(bool editable)
{
    m_cancel->setEnabled(editable);
    m_send->setEnabled(editable);
    m_comments->setReadOnly(!editable);
}

void QMCrashReporterWindowController::sendAction()
{
    sendCrashReport();
}

// Also the entry for Try Again, so it sets up the whole busy state anew each time. The delegate
// must be set before the send starts, or the first status would be lost.
void QMCrashReporterWindowController::sendCrashReport()
{
    if (!m_reporter)
        return;
    // An empty range, 0 to 0, makes the bar show endless activity; the result handler restores 0
    // to 1.
    m_progress->setRange(0, 0);
    m_progress->setVisible(true);
    setEditable(false);
    m_reporter->setControllerDelegate(this);
    m_reporter->sendWithUserComments(m_comments->toPlainText());
}

void QMCrashReporterWindowController::crashReporterStatusDidChange(QMCrashReporter *, int status)
{
    switch (status) {
    case CheckingConnection:
        m_status->setText(localized("Checking internet connection\u2026"));
        break;
    case CollectingData:
        m_status->setText(localized("Collecting data\u2026"));
        break;
    case Sending:
        m_status->setText(localized("Sending\u2026"));
        break;
    default:
        break;
    }
}

// The message goes in as HTML, so its markup takes effect. The template must keep "%1" as its only
// place marker, as arg() would fill further ones too.
QString QMCrashReporterWindowController::messageHTML(const QString &message)
{
    return QStringLiteral("<html><head><style type='text/css'>body{font-family: Helvetica;}</style>"
                          "</head><body>%1</body></html>")
        .arg(message);
}

// Takes results from the reporter and from runSavePanel. Only the error branch enables the
// controls again; the others leave them locked, since they lead on to a sheet or to the closing of
// the window.
void QMCrashReporterWindowController::crashReporterDidFinishWithError(
    QMCrashReporter *, int result, const std::optional<QString> &message)
{
    m_progress->setRange(0, 1);
    m_progress->setVisible(false);
    switch (result) {
    case NoConnection: {
        m_status->clear();
        auto *box = new QMessageBox(QMessageBox::Critical,
                                    localized("Failed to detect internet connection"),
                                    localized("Failed to detect internet connection"),
                                    QMessageBox::NoButton,
                                    this);
        box->setInformativeText(
            localized("No internet connection has been found. Please check your connection and "
                      "try again. You can also save the report to a file which can be emailed to "
                      "us at a later time."));
        QPushButton *again = box->addButton(localized("Try Again"), QMessageBox::AcceptRole);
        QPushButton *save = box->addButton(localized("Save\u2026"), QMessageBox::ActionRole);
        box->addButton(localized("Cancel"), QMessageBox::RejectRole);
        box->setDefaultButton(again);
        m_alert = box;
        QPointer<QMessageBox> guard(box);
        beginSheetForWindow(box, this, [this, guard, again, save](int) {
            // By the time the delayed step runs the box may be gone, so the button pointers are
            // only compared there, never followed. A vanished box gives null, which matches
            // neither button and therefore counts as Cancel.
            QAbstractButton *clicked = guard ? guard->clickedButton() : nullptr;
            // The sheet ends before the next step starts.
            QTimer::singleShot(0, this, [this, clicked, again, save] {
                if (clicked == again)
                    sendCrashReport();
                else if (clicked == save)
                    runSavePanel();
                else
                    cancelAction();
            });
        });
        break;
    }
    case Done:
        if (message) {
            m_status->clear();
            m_messageView->setHtml(messageHTML(*message));
            m_messageWindow->open();
        } else {
            m_status->setText(localized("Thank you!"));
            // Bound to this window: if the user closes it during the delay, the timer dies with it
            // or cancelAction returns at its flag.
            QTimer::singleShot(
                m_thankYouDelay, this, &QMCrashReporterWindowController::cancelAction);
        }
        break;
    default:
        // The typed comments are still in the field, so a second Send uses them with whatever the
        // user changed. A failed save ends here as well.
        setEditable(true);
        m_status->setText(localized("An error occurred. Please try again."));
        break;
    }
}

void QMCrashReporterWindowController::runSavePanel()
{
    if (!m_reporter)
        return;
    // The panel answers later, so the callback checks that the window still exists before touching
    // it. Dismissing the panel gives up the report as Cancel does, while a saved file counts as
    // Done and leads to the thank-you text.
    QPointer<QMCrashReporterWindowController> self(this);
    m_savePanel(this, m_reporter->defaultSaveLocation(), [self](std::optional<QString> path) {
        if (!self)
            return;
        if (!path) {
            self->cancelAction();
            return;
        }
        const bool saved = self->m_reporter && self->m_reporter->saveToFile(*path);
        self->crashReporterDidFinishWithError(
            self->m_reporter, saved ? Done : Failure, std::nullopt);
    });
}

void QMCrashReporterWindowController::linkClicked(const QUrl &url)
{
    // Only web links leave the window, to the user's browser.
    const QString scheme = url.scheme().toLower();
    // A "mailto:" or "file:" link, or a relative one with an empty scheme, is ignored.
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        QDesktopServices::openUrl(url);
}

void QMCrashReporterWindowController::closeMessageWindow()
{
    m_messageWindow->close();
    cancelAction();
}

void QMCrashReporterWindowController::cancelAction()
{
    if (m_cancelled)
        return;
    // Set before close(), because close() runs closeEvent at once; seeing the flag, that handler
    // leaves the cleanup to this method.
    m_cancelled = true;
    // A local guarded copy, so the steps after close() don't depend on the window's members.
    QPointer<QMCrashReporter> reporter = m_reporter;
    close();
    if (reporter) {
        // Detach before cleanup: cleanup tells the reporter's delegate that it is finished, and
        // the delegate may then delete the reporter.
        reporter->setControllerDelegate(nullptr);
        reporter->cleanup();
    }
}

void QMCrashReporterWindowController::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    // The window's own close button is a way out too.
    if (m_cancelled)
        return;
    m_cancelled = true;
    QPointer<QMCrashReporter> reporter = m_reporter;
    // Queued on the application object rather than on this window, which is about to be deleted
    // and would take the pending call with it. The cleanup thus runs after the close event has
    // been handled, and is skipped if the reporter has gone by then. This path also works during a
    // send, when the Cancel button is disabled.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [reporter] {
            if (reporter) {
                reporter->setControllerDelegate(nullptr);
                reporter->cleanup();
            }
        },
        Qt::QueuedConnection);
}

} // namespace kr::app
