// The space-recovery tool in the main window, as the program opens it from
// its tool menu, for the test that reads it the way assistive applications
// do: over the accessibility bus of its session (the platform's bridge
// finds it through the session bus and serves the window's elements there).
// The window stands over the shell tests' simulated machine.
//
//   a11ydriver <settings folder>
//
// Prints "shown" once the tool is up, then reads commands, one per line,
// answering "ok" to each once it is done:
//   expert on|off   switches the experts' tools (the experts' plan shows or
//                   hides)
//   search <folder> searches the folder with the plans that are on, to the
//                   end of the search (the plan tabs and results show)
//   quit            ends the program

#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "framework/gui/settingsstore.h"
#include "framework/product/standarddefaults.h"
#include "uikit/userdefaultscontroller.h"

#include <QAccessible>
#include <QApplication>
#include <QFont>
#include <QSocketNotifier>

#include <cstdio>
#include <string>

#include <unistd.h>

using namespace kr;
using namespace kr::app;

namespace {

constexpr int kLorvexTool = 2;

void settle()
{
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        RunLoop::main().runOnce(std::chrono::milliseconds(0));
        DelayedCalls::main().runDue();
    }
}

void answer(const char *text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 64;
    QApplication app(argc, argv);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(13 * 0.75);
    QApplication::setFont(font);
    setStandardUserDefaults(std::make_shared<Defaults>("com.quenmoor.rsa11y", argv[1]));
    standardUserDefaults()->set("HasSeenLXFileResultsHelp", Value(true));
    // The preferences' switches write the settings, as in the program.
    ui::UserDefaultsController::shared().setStore(std::make_unique<SettingsDefaultsStore>(
        standardUserDefaults(), SettingsDefaultsStore::Write::AtOnce));
    registerRecoverSpacePane();
    int status = 0;
    {
        kr::app::test::AppFixture fixture;
        fixture.window().window()->resize(1200, 800);
        settle();
        kr::app::test::openTool(fixture.window(), kLorvexTool);
        settle();
        if (!dynamic_cast<AniRecoverSpaceDelegate *>(
                fixture.window().tools()[kLorvexTool]->delegate())) {
            std::fprintf(stderr, "the tool did not open\n");
            return 3;
        }
        // The platform's bridge serves the elements once the session's
        // accessibility bus has answered it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!QAccessible::isActive() && std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            RunLoop::main().runOnce(std::chrono::milliseconds(5));
        }
        if (!QAccessible::isActive()) {
            std::fprintf(stderr, "no accessibility bus answered\n");
            return 4;
        }
        settle();
        answer("shown");

        std::string pending;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                QCoreApplication::exit(n == 0 ? 0 : 1);
                return;
            }
            pending.append(buffer, size_t(n));
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line == "quit") {
                    QCoreApplication::exit(0);
                    return;
                }
                if (line == "expert on" || line == "expert off") {
                    ui::UserDefaultsController::shared().setValue("EnableExpertTools",
                                                                  line == "expert on");
                    settle();
                    answer("ok");
                    continue;
                }
                if (line.rfind("search ", 0) == 0) {
                    auto *pane = dynamic_cast<AniRecoverSpaceDelegate *>(
                        fixture.window().tools()[kLorvexTool]->delegate());
                    pane->setFile(QString::fromStdString(line.substr(7)));
                    fixture.window().tools()[kLorvexTool]->performAction();
                    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                    while (pane->run().searchState() == RSRecoverSpaceRun::Searching
                           && std::chrono::steady_clock::now() < end) {
                        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                        RunLoop::main().runOnce(std::chrono::milliseconds(5));
                        DelayedCalls::main().advance(std::chrono::milliseconds(20));
                    }
                    settle();
                    answer(pane->run().searchState() == RSRecoverSpaceRun::Searching ? "searching"
                                                                                     : "ok");
                    continue;
                }
                answer("unknown");
            }
        });
        status = QApplication::exec();
        if (ToolController *tool = fixture.window().tools()[kLorvexTool])
            if (tool->delegate())
                tool->delegate()->leavingTool();
    }
    ui::UserDefaultsController::shared().setStore(nullptr);
    setStandardUserDefaults(nullptr);
    return status;
}
