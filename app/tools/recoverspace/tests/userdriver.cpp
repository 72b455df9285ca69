// The space-recovery pane as an ordinary user, for the end-to-end test that
// runs it under another user id: connects to the running daemon, searches
// the folder with the large-file, duplicate and cache plans only, marks the
// given large file and cache item and the first duplicate, confirms with the
// archive path, waits for the end, then presses Done.
//
//   userdriver <settings folder> <folder> <archive path> <large file> <cache item>
//
// Prints "marked <path>" per marked result, "alias <path> <master>" for the
// duplicate, "message <text>" with the pane's text at the end and "welcome"
// once Done has brought back the welcome state. Exit status 0 when the run
// ended without an error text.

#include "app/tools/engines/engineport.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "app/tools/recoverspace/tests/pumpevents.h"
#include "framework/product/standarddefaults.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "platform/paths.h"

#include <QApplication>
#include <QLabel>

#include <chrono>
#include <cstdio>
#include <set>

using namespace kr;
using namespace kr::app;

namespace {

struct NullDelegate : HelperDelegate
{
    void endAsyncCommand(const Value &) override {}
    void progressReport(const Value &) override {}
    void commandDidCancel(const Value &) override {}
    std::string delegateID() override { return ""; }
};

bool pumpUntil(const std::function<bool()> &done)
{
    return kr::app::test::recoverspace::pumpEventsUntil(done, std::chrono::seconds(120));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6)
        return 64;
    QApplication app(argc, argv);
    const std::string settings = argv[1], folder = argv[2], archive = argv[3];
    const std::set<std::string> wanted = {argv[4], argv[5]};
    tools::EngineCommandPort::install(nullptr);
    const int launched = launchHelperWithArgs(paths::join(paths::sharedSupportFolder(), "korvaned"),
                                              {},
                                              std::make_shared<NullDelegate>(),
                                              true);
    if (launched != 0) {
        std::fprintf(stderr, "launch: %d\n", launched);
        return 3;
    }
    setStandardUserDefaults(std::make_shared<Defaults>("com.quenmoor.rse2e", settings));
    int status = 1;
    ToolInterface shared;
    shared.toolView = new QWidget;
    {
        AniRecoverSpaceDelegate pane(shared);
        pane.prepareTool();
        for (const auto &plan : pane.run().searchControllers()) {
            const int32_t tag = plan->tag();
            pane.run().setPlanState(plan.get(), tag == 0 || tag == 1 || tag == 3);
        }
        pane.setFile(QString::fromStdString(folder));
        pane.performActionWithAC(nullptr);
        if (!pumpUntil([&] { return pane.run().searchState() != RSRecoverSpaceRun::Searching; })) {
            std::fprintf(stderr, "the search did not end\n");
            return 4;
        }
        for (int32_t tag : {0, 1, 3}) {
            RSSearchController *plan = pane.run().searchControllerForTag(tag);
            bool markedDuplicate = false;
            plan->withList([&](const auto &list) {
                for (const auto &node : list) {
                    std::fprintf(stderr, "plan %d: %s\n", tag, node->path().c_str());
                    const bool mark = tag == 1 ? !markedDuplicate && !node->duplicateOf().empty()
                                               : wanted.count(node->path()) > 0;
                    if (!mark)
                        continue;
                    node->setState(true);
                    std::printf("marked %s\n", node->path().c_str());
                    if (tag == 1) {
                        markedDuplicate = true;
                        std::printf(
                            "alias %s %s\n", node->path().c_str(), node->duplicateOf().c_str());
                    }
                }
            });
            plan->notifyDelegateOfMarkedChanges();
        }
        pane.setSheetRunner([&](RSRemovalSheetModel &sheet, const QString &) {
            return std::optional<AniRecoverSpaceDelegate::SheetAnswer>(
                AniRecoverSpaceDelegate::SheetAnswer{sheet.items(), archive});
        });
        pane.recoverSpace();
        if (!pumpUntil([&] { return pane.run().searchState() == RSRecoverSpaceRun::Finished; })) {
            std::fprintf(stderr, "the removal did not end\n");
            return 5;
        }
        std::printf("message %s\n", pane.stateText().toUtf8().constData());
        status = pane.archiveRun().archiveState() == -1 ? 0 : 1;
        pane.performDone();
        pumpUntil([&] { return pane.run().searchState() == 0; });
        if (pane.run().searchState() == 0)
            std::printf("welcome\n");
    }
    delete shared.toolView;
    releaseHelperRootProxy();
    std::fflush(stdout);
    return status;
}
