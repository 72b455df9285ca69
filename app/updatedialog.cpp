/*
 * Builds the window that shows one release and carries the user's answer back to the caller, and
 * builds a checkable action that mirrors the controller. The three buttons end in choose(), which
 * stores the answer and then closes the dialog; closing emits finished, and the handler set up by
 * offer() reads the stored answer and passes it on. A window closed by other means takes the same
 * path with the initial Later. The action and the controller update each other through signals,
 * the action reading its state back from the controller.
 */
#include "app/updatedialog.h"

#include "app/localized.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace kr::app {

UpdateDialog::UpdateDialog(const update::FeedRelease &release,
                           const std::string &installedVersion,
                           QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(localized("Software Update"));
    auto *layout = new QVBoxLayout(this);
    auto *headline = new QLabel(localized("A new version of Korvane is available!"), this);
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    headline->setObjectName("headline");
    layout->addWidget(headline);
    // Both versions go into one arg() call, which fills %1 and %2 in a single pass, so a "%2"
    // inside a version text would not be replaced.
    auto *versions = new QLabel(
        localized("Korvane %1 is now available (you have %2). Would you like to install it now?")
            .arg(QString::fromStdString(release.version), QString::fromStdString(installedVersion)),
        this);
    versions->setObjectName("versions");
    versions->setWordWrap(true);
    layout->addWidget(versions);
    auto *notesTitle = new QLabel(localized("Release Notes:"), this);
    notesTitle->setFont(bold);
    layout->addWidget(notesTitle);
    m_notes = new QTextBrowser(this);
    m_notes->setOpenExternalLinks(true);
    m_notes->setOpenLinks(true);
    // Plain notes stay off the HTML path, which would run their lines together and read "<" as
    // markup.
    if (Qt::mightBeRichText(release.notes))
        m_notes->setHtml(release.notes);
    else
        m_notes->setPlainText(release.notes);
    layout->addWidget(m_notes, 1);
    auto *buttons = new QHBoxLayout;
    m_skip = new QPushButton(localized("Skip This Version"), this);
    m_later = new QPushButton(localized("Remind Me Later"), this);
    m_install = new QPushButton(localized("Install Update"), this);
    m_install->setDefault(true);
    m_install->setAutoDefault(true);
    buttons->addWidget(m_skip);
    buttons->addStretch(1);
    buttons->addWidget(m_later);
    buttons->addWidget(m_install);
    layout->addLayout(buttons);
    connect(
        m_install, &QPushButton::clicked, this, [this] { choose(update::UpdateChoice::Install); });
    connect(m_skip, &QPushButton::clicked, this, [this] { choose(update::UpdateChoice::Skip); });
    connect(m_later, &QPushButton::clicked, this, [this] { choose(update::UpdateChoice::Later); });
    resize(560, 420);
}

void UpdateDialog::choose(update::UpdateChoice choice)
{
    // Stored before accept(), because accept() emits finished at once and the handler in offer()
    // reads choice() there.
    m_choice = choice;
    accept();
}

UpdateDialog *UpdateDialog::offer(const update::FeedRelease &release,
                                  const std::string &installedVersion,
                                  std::function<void(update::UpdateChoice)> answer,
                                  QWidget *parent)
{
    auto *dialog = new UpdateDialog(release, installedVersion, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The deletion asked for above waits for the event loop, so the dialog still exists while this
    // handler reads it. An empty `answer` is allowed.
    connect(dialog, &QDialog::finished, dialog, [dialog, answer = std::move(answer)](int) {
        if (answer)
            answer(dialog->choice());
    });
    dialog->show();
    dialog->raise();
    return dialog;
}

QAction *makeAutomaticUpdateCheckAction(update::UpdateController *controller, QObject *parent)
{
    auto *action = new QAction(controller->checkForUpdateTitle(), parent);
    action->setCheckable(true);
    action->setChecked(controller->automaticallyChecks());
    action->setToolTip(controller->checkForUpdateToolTip());
    // Connected after the first setChecked, so taking over the initial state is not written back
    // to the controller.
    QObject::connect(action, &QAction::toggled, controller, [controller](bool on) {
        controller->setAutomaticallyChecks(on);
    });
    // setChecked emits toggled only when the state changes, so a change that began at the action
    // ends here instead of going round again.
    QObject::connect(
        controller,
        &update::UpdateController::automaticallyChecksChanged,
        action,
        [action, controller] { action->setChecked(controller->automaticallyChecks()); });
    QObject::connect(
        controller,
        &update::UpdateController::checkForUpdateToolTipChanged,
        action,
        [action, controller] { action->setToolTip(controller->checkForUpdateToolTip()); });
    return action;
}

} // namespace kr::app
