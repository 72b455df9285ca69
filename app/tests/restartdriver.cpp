// The main application as the restart's end-to-end test runs it: the whole
// program, plus a hand that asks for the restart into the minimal
// environment once start-up has completed, the way the Defragment pane does
// for the startup volume, and presses the buttons a user would. It answers
// "Restart Required" with "Restart" and every other alert with its default
// button, and reports on standard output, one line each:
//   launched
//   alert <title>|<message>|<button>,<button>...
//   sheet <title>|<message>|<button>      the "Restarting" sheet is up
//   sheet closed <code>                    it ended (after the program's own
//                                          handling of its end)
//   answer YES|NO                          the pane's request returned
// A line "cancel" on standard input presses "Cancel Restart".

#include "app/applicationside.h"
#include "app/korvane.h"
#include "app/korvanecontroller.h"
#include "app/toolpanes.h"
#include "app/tools/confirm/engineconfirmation.h"
#include "platform/notificationcenter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

constexpr const char *kDefragmentToolID = "F3123E33-FD3C-4232-8E22-D67A9E507E05";

// One line each: line breaks inside are written as "\n".
void say(std::string line)
{
    for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at + 2))
        line.replace(at, 1, "\\n");
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class RestartHand : public QObject
{
public:
    RestartHand()
    {
        qApp->installEventFilter(this);
        m_input = std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read);
        connect(m_input.get(), &QSocketNotifier::activated, this, [this] { readCommand(); });
    }

    // What the Defragment pane does for the startup volume.
    static void askForTheRestart()
    {
        kr::app::ApplicationSide &app = kr::app::applicationSide();
        const kr::Value playlist
            = app.actionPlaylistForTool(QString::fromLatin1(kDefragmentToolID));
        const bool underWay = app.promptUserAndRebootToMinimalSystem(playlist);
        say(underWay ? "answer YES" : "answer NO");
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto *box = qobject_cast<QMessageBox *>(watched))
                answer(box);
            else if (auto *dialog = qobject_cast<QDialog *>(watched);
                     dialog && dialog->objectName() == QLatin1String("restartingSheet"))
                sheetShown(dialog);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void answer(QMessageBox *box)
    {
        std::string buttons;
        QAbstractButton *choice = box->defaultButton();
        for (QAbstractButton *button : box->buttons()) {
            buttons += (buttons.empty() ? "" : ",") + button->text().toStdString();
            if (box->text() == QLatin1String("Restart Required")
                && button->text() == QLatin1String("Restart"))
                choice = button;
        }
        say("alert " + box->text().toStdString() + "|" + box->informativeText().toStdString() + "|"
            + buttons);
        QPointer<QAbstractButton> pressed(choice);
        QTimer::singleShot(0, box, [pressed] {
            if (pressed)
                QTest::mouseClick(pressed, Qt::LeftButton);
        });
    }

    void sheetShown(QDialog *sheet)
    {
        if (m_sheet == sheet)
            return;
        m_sheet = sheet;
        const auto *message = sheet->findChild<QLabel *>(QStringLiteral("message"));
        const auto *cancel = sheet->findChild<QPushButton *>(QStringLiteral("cancelRestart"));
        say("sheet " + sheet->windowTitle().toStdString() + "|"
            + (message ? message->text().toStdString() : std::string()) + "|"
            + (cancel ? cancel->text().toStdString() : std::string()));
        connect(sheet, &QDialog::finished, this, [](int code) {
            say("sheet closed " + std::to_string(code));
        });
    }

    void readCommand()
    {
        char c = 0;
        if (::read(0, &c, 1) != 1) {
            m_input->setEnabled(false);
            return;
        }
        if (c != '\n') {
            m_command.push_back(c);
            return;
        }
        if (m_command == "cancel" && m_sheet) {
            if (auto *cancel = m_sheet->findChild<QPushButton *>(QStringLiteral("cancelRestart")))
                QTest::mouseClick(cancel, Qt::LeftButton);
        }
        m_command.clear();
    }

    std::unique_ptr<QSocketNotifier> m_input;
    QPointer<QDialog> m_sheet;
    std::string m_command;
};

} // namespace

int main(int argc, char **argv)
{
    kr::app::installEngineConfirmationSheet();
    kr::app::registerToolPanes();
    std::unique_ptr<RestartHand> hand;
    auto launched = kr::NotificationCenter::defaultCenter().addObserver(
        kr::app::kKRLaunchDidCompleteNotification, [&hand](const kr::Notification &) {
            if (hand)
                return;
            hand = std::make_unique<RestartHand>();
            say("launched");
            QTimer::singleShot(0, qApp, [] { RestartHand::askForTheRestart(); });
        });
    const int status = kr::app::runKorvane(argc, argv);
    launched.reset();
    hand.reset();
    return status;
}
