#pragma once

// Korvane as the program makes it, in the test's process: the daemon and
// the tools of the build installed under KORVANE_ROOT, the user's folders
// (home, settings, data, state) in the test's folder, the tool panes and the
// engines' confirmation sheet of the program, and the whole program made
// and started. Alerts and sheets are the program's own windows: the test
// answers them as a user would, by clicking their buttons.

#include "app/korvane.h"
#include "app/korvanecontroller.h"
#include "app/mainwindowcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolpanes.h"
#include "app/tools/chooser/fileoperationchooser.h"
#include "app/tools/confirm/engineconfirmation.h"
#include "daemon/tests/daemonfixture.h"
#include "framework/gui/guiapplication.h"
#include "framework/ipc/ipcsocket.h"
#include "framework/product/standarddefaults.h"
#include "media/daemonclient/helperlaunch.h"
#include "platform/defaults.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/trustedpath.h"
#include "tests/support/command.h"
#include "tests/support/skip.h"
#include "uikit/beep.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::app::test {

// The Shred tool's identifier.
inline constexpr const char *kShredID = "22EEF053-56E8-4474-B039-7FED60E0D95B";

// An alert or sheet the program showed: its title and text, and the
// buttons it offered.
struct ShownAlert
{
    QString title;
    QString text;
    QStringList buttons;
};

class ProgramTest : public kr::test::DaemonTest
{
protected:
    void SetUp() override
    {
        kr::test::DaemonTest::SetUp();
        if (IsSkipped())
            return;
        // The daemon runs its tools only from a folder root may trust.
        if (!isTrustedPath(KR_SUPPORT_DIR))
            GTEST_SKIP() << "the build's support folder is not one root may trust: "
                         << KR_SUPPORT_DIR;
        static bool once = false;
        if (!once) {
            gui::installMainLoopBridge();
            registerToolPanes();
            installEngineConfirmationSheet();
            once = true;
        }
        for (const char *name :
             {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "DISPLAY"})
            if (const char *value = std::getenv(name))
                m_environment[name] = value;
        // A display of the test's own (the program draws off screen): the
        // program looks for its agent among the processes of its user on its
        // display, and so never takes the agent tests running beside it,
        // which run from bundles of the agent's identifier, for its agent.
        ::setenv("DISPLAY", (":kr-program-test-" + std::to_string(::getpid())).c_str(), 1);
        ::setenv("HOME", m_root.file("home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", m_root.file("config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", m_root.file("data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", m_root.file("state").c_str(), 1);
        ASSERT_TRUE(makeDirectories(m_root.file("home")));
        // The daemon and its tools, installed where the program looks.
        const std::string shared = paths::sharedSupportFolder();
        ASSERT_TRUE(makeDirectories(shared));
        auto copied = kr::test::runCommand(
            "cp -a " + kr::test::shellQuote(std::string(KR_SUPPORT_DIR) + "/.") + " "
            + kr::test::shellQuote(shared));
        ASSERT_TRUE(copied.ok()) << copied.describe("cp");
        // No agent is started from here; the static tool arena.
        Defaults own(kKorvaneDomain, paths::preferencesFolder());
        own.set("BackgroundMonitor", Value(false));
        own.set("UseAnimatedMenu", Value(false));
        ASSERT_TRUE(own.synchronize().ok());
        ui::setBeepHook([this] { ++beeps; });
    }

    void TearDown() override
    {
        stopWatchingAlerts();
        program.reset();
        pumpQueued();
        ui::setBeepHook({});
        if (!IsSkipped()) {
            // The daemon the program started: asked for its process, then
            // ended; the next program connects to a new one.
            if (auto conn = connect()) {
                if (auto pid = conn->call("getPID", {}, std::chrono::seconds(5));
                    pid && pid->toInt64(0) > 0) {
                    ::kill(static_cast<pid_t>(pid->toInt64()), SIGKILL);
                    for (int i = 0; i < 250 && ipcsocket::connectTo(m_socket); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            releaseHelperRootProxy();
        }
        for (const char *name :
             {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "DISPLAY"}) {
            auto it = m_environment.find(name);
            if (it != m_environment.end())
                ::setenv(name, it->second.c_str(), 1);
            else
                ::unsetenv(name);
        }
        ::unsetenv("KORVANE_DEVICE_FIXTURE");
        kr::test::DaemonTest::TearDown();
    }

    // Over the simulated machine of the shell's tests instead of this
    // machine's devices.
    // `appFolder`: where the volume holding the application is mounted
    // (none: the test's folder).
    void useSimulatedMachine(const std::string &appFolder = {})
    {
        const std::string fixture = m_root.file("machine.plist");
        ASSERT_TRUE(
            writeFileAtomic(fixture, machinePlist(appFolder.empty() ? m_root.path() : appFolder)));
        ::setenv("KORVANE_DEVICE_FIXTURE", fixture.c_str(), 1);
    }

    // Makes the program and runs its start-up until the launch is complete.
    void startProgram()
    {
        program = std::make_unique<KorvaneProgram>();
        ASSERT_TRUE(program->start())
            << "the start-up ended the program: " << program->status() << "\n"
            << logText();
        ASSERT_TRUE(pumpUntil([] { return QMApp() && QMApp()->launchComplete(); },
                              std::chrono::seconds(60)))
            << logText();
        ASSERT_TRUE(window());
    }

    // Over the simulated machine: the program starts and, as it knows a
    // Drobo there, warns once ("Drobo Support"), which the user closes.
    void startOnSimulatedMachine(const std::string &appFolder = {})
    {
        useSimulatedMachine(appFolder);
        startProgram();
        if (::testing::Test::HasFatalFailure())
            return;
        answerAlerts();
        ASSERT_TRUE(pumpUntil([&] {
            return shownTitles().find("Drobo Support") != std::string::npos;
        })) << "no Drobo warning";
        ASSERT_TRUE(pumpUntil([&] { return !program->controller().uiController()->hasSheet(); }));
        alerts.clear();
    }

    MainWindowController *window() const { return program ? program->window() : nullptr; }

    // The recent files and folders as the window keeps them in the settings.
    QStringList recentItems() const
    {
        QStringList items;
        if (auto settings = standardUserDefaults())
            for (const char *key : {"RecentFiles", "RecentFolders"})
                for (const Value &entry : settings->array(key))
                    items << QString::fromStdString(entry["path"].toString());
        return items;
    }
    // The mount points the program's media model knows.
    std::string mountPoints() const
    {
        std::string text;
        for (const auto &m : program->mediaController()->media())
            if (m && m->isMounted())
                text += m->bsdName() + "=" + m->mountPoint().value_or("?") + " ";
        return text;
    }

    // From now on every alert or sheet the program shows is read and
    // answered with the button titled `answer` (none: its default button).
    void answerAlerts(const QString &answer = {})
    {
        m_answer = answer;
        if (m_watch)
            return;
        m_watch = std::make_unique<QTimer>();
        QObject::connect(m_watch.get(), &QTimer::timeout, [this] { answerShownAlert(); });
        m_watch->start(20);
    }
    void stopWatchingAlerts() { m_watch.reset(); }

    // The titles of what the program showed, for failure messages.
    std::string shownTitles() const
    {
        std::string text;
        for (const auto &a : alerts)
            text += "[" + a.title.toStdString() + ": " + a.text.toStdString() + "] ";
        return text;
    }

    std::unique_ptr<KorvaneProgram> program;
    std::vector<ShownAlert> alerts;
    int beeps = 0;

private:
    void answerShownAlert()
    {
        // The tools' chooser for opened files: the user turns it down with
        // Escape.
        if (KRFileOperationChooser::sharedFileOperationChooser().isRunning()) {
            auto *view = qobject_cast<KRFileOperationView *>(QApplication::focusWidget());
            for (QWidget *top : QApplication::allWidgets())
                if (!view)
                    if (auto *candidate = qobject_cast<KRFileOperationView *>(top);
                        candidate && candidate->isVisible())
                        view = candidate;
            if (view) {
                alerts.push_back({QStringLiteral("(tool chooser)"), {}, {}});
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(view, &escape);
            }
            return;
        }
        // Another modal window (a chooser, a panel) is noted and cancelled.
        if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            dialog && !qobject_cast<QMessageBox *>(dialog)) {
            alerts.push_back({dialog->windowTitle(), QStringLiteral("(dialog)"), {}});
            dialog->reject();
            return;
        }
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            for (QWidget *top : QApplication::topLevelWidgets())
                if (auto *candidate = qobject_cast<QMessageBox *>(top);
                    candidate && candidate->isVisible())
                    box = candidate;
        if (!box || !box->isVisible())
            return;
        ShownAlert shown{box->text(), box->informativeText(), {}};
        QAbstractButton *chosen = box->defaultButton();
        for (QAbstractButton *button : box->buttons()) {
            shown.buttons << button->text();
            if (!m_answer.isEmpty() && button->text() == m_answer)
                chosen = button;
        }
        alerts.push_back(shown);
        if (!chosen && !box->buttons().isEmpty())
            chosen = box->buttons().front();
        if (chosen)
            chosen->click();
        else
            box->close();
    }

    std::map<std::string, std::string> m_environment;
    std::unique_ptr<QTimer> m_watch;
    QString m_answer;
};

} // namespace kr::app::test
