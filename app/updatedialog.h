#pragma once

// The window that offers a new release: the new and the installed
// versions, the release notes, and "Install Update" (default), "Skip This
// Version" and "Remind Me Later". Links in the notes open in the browser.
// Also the "Check for updates automatically" menu item over the stored
// setting.
//
// Threads: main thread.

#include "app/update/updatecontroller.h"

#include <QDialog>

#include <functional>

class QAction;
class QPushButton;
class QTextBrowser;

namespace kr::app {

class UpdateDialog : public QDialog
{
    Q_OBJECT
public:
    UpdateDialog(const update::FeedRelease &release,
                 const std::string &installedVersion,
                 QWidget *parent = nullptr);

    update::UpdateChoice choice() const { return m_choice; }
    QTextBrowser *notes() const { return m_notes; }
    QPushButton *installButton() const { return m_install; }
    QPushButton *skipButton() const { return m_skip; }
    QPushButton *laterButton() const { return m_later; }

    // Shows the dialog on its own (not modal) and hands the user's answer
    // to `answer` once; closing the window is "Remind Me Later". The dialog
    // frees itself.
    static UpdateDialog *offer(const update::FeedRelease &release,
                               const std::string &installedVersion,
                               std::function<void(update::UpdateChoice)> answer,
                               QWidget *parent = nullptr);

private:
    void choose(update::UpdateChoice choice);

    update::UpdateChoice m_choice = update::UpdateChoice::Later;
    QTextBrowser *m_notes = nullptr;
    QPushButton *m_install = nullptr;
    QPushButton *m_skip = nullptr;
    QPushButton *m_later = nullptr;
};

// A checkable item titled "Check for updates automatically" that shows and
// sets the controller's automatic checks, its tool tip following the last
// check.
QAction *makeAutomaticUpdateCheckAction(update::UpdateController *controller, QObject *parent);

} // namespace kr::app
