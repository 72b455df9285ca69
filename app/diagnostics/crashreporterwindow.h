#pragma once

// The crash reporter's window: an explanation naming the application, a
// field for the user's comments, a status line with a busy indicator, and
// Cancel and Send. Send walks through the reporter's steps with their
// status texts; the results show as sheets on the window: no connection
// (Try Again, Save…, Cancel), the service's message (shown as HTML without
// scripts or any loading; links open in the browser, http and https only),
// "Thank you!" and an automatic close after 1.5 s, or an error that lets
// the user try again. Every way out goes through cancelAction, which
// closes the window and lets the reporter remember the logs.

#include "app/diagnostics/crashreporter.h"

#include <QMessageBox>
#include <QPointer>
#include <QTextBrowser>
#include <QWidget>

#include <functional>
#include <optional>

class QDialog;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace kr::app {

// Shows no remote or local resource: the message is the service's text.
class QMCrashMessageView : public QTextBrowser
{
    Q_OBJECT
public:
    explicit QMCrashMessageView(QWidget *parent = nullptr);
    QVariant loadResource(int type, const QUrl &name) override;
};

class QMCrashReporterWindowController : public QWidget, public QMCrashReporterControllerDelegate
{
    Q_OBJECT
public:
    explicit QMCrashReporterWindowController(QMCrashReporter *reporter, QWidget *parent = nullptr);
    ~QMCrashReporterWindowController() override;

    void showCentered();

    // The save panel: calls back with the chosen path or none (tests hand
    // in their own).
    using SavePanelRunner = std::function<void(
        QWidget *window, const QString &folder, std::function<void(std::optional<QString>)>)>;
    void setSavePanelRunner(SavePanelRunner runner) { m_savePanel = std::move(runner); }
    // The automatic close after "Thank you!" (1500 ms).
    void setThankYouDelay(int milliseconds) { m_thankYouDelay = milliseconds; }

    QLabel *messageTextField() const { return m_message; }
    QLabel *statusTextField() const { return m_status; }
    QProgressBar *progressBar() const { return m_progress; }
    QPlainTextEdit *commentsTextView() const { return m_comments; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *sendButton() const { return m_send; }
    QDialog *messageWindow() const { return m_messageWindow; }
    QMCrashMessageView *messageWebView() const { return m_messageView; }
    QMessageBox *connectionAlert() const { return m_alert; }
    bool isBusy() const;

    void sendAction();
    void cancelAction();
    void closeMessageWindow();
    void sendCrashReport();

    void crashReporterStatusDidChange(QMCrashReporter *reporter, int status) override;
    void crashReporterDidFinishWithError(QMCrashReporter *reporter,
                                         int result,
                                         const std::optional<QString> &message) override;

    // The HTML the message is shown in.
    static QString messageHTML(const QString &message);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void setEditable(bool editable);
    void runSavePanel();
    void linkClicked(const QUrl &url);

    QPointer<QMCrashReporter> m_reporter;
    QLabel *m_message = nullptr;
    QLabel *m_status = nullptr;
    QProgressBar *m_progress = nullptr;
    QPlainTextEdit *m_comments = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_send = nullptr;
    QDialog *m_messageWindow = nullptr;
    QMCrashMessageView *m_messageView = nullptr;
    QPointer<QMessageBox> m_alert;
    SavePanelRunner m_savePanel;
    int m_thankYouDelay = 1500;
    bool m_cancelled = false;
};

} // namespace kr::app
