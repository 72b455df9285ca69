// The pane end to end with the real daemon: a large old file found by the
// search, marked and removed through the daemon without an archive; the
// other files of the tree are left as they were.

#include "app/tools/engines/engineport.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "daemon/tests/daemonfixture.h"
#include "framework/product/standarddefaults.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "platform/runloop.h"

#include <QCoreApplication>
#include <QDir>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

namespace kr::app::test {
namespace {

using namespace std::chrono_literals;

struct NullDelegate : HelperDelegate
{
    void endAsyncCommand(const Value &) override {}
    void progressReport(const Value &) override {}
    void commandDidCancel(const Value &) override {}
    std::string delegateID() override { return ""; }
};

bool pumpFor(const std::function<bool()> &done, std::chrono::seconds limit = 60s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        RunLoop::main().runOnce(5ms);
    }
    return true;
}

void makeOld(const std::string &path, size_t bytes)
{
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'y');
    const time_t when = ::time(nullptr) - 90 * 86400;
    const timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class RecoverSpaceThroughTheDaemon : public kr::test::DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        tools::EngineCommandPort::install(nullptr);
        ASSERT_GT(startDaemon(), 0);
        ASSERT_TRUE(waitForSocket());
        HelperLaunchConfig config;
        config.socketPath = m_socket;
        ASSERT_EQ(
            launchHelperWithArgs(KR_KORVANED, {}, std::make_shared<NullDelegate>(), true, config),
            0);
        ASSERT_TRUE(KRHelperProxy::sharedHelperProxy());
        setStandardUserDefaults(std::make_shared<Defaults>("com.quenmoor.rse2e", prefs.path()));
    }
    void TearDown() override
    {
        setStandardUserDefaults(nullptr);
        releaseHelperRootProxy();
        DaemonTest::TearDown();
    }
    kr::test::TempDir prefs, tree;
};

TEST_F(RecoverSpaceThroughTheDaemon, AMarkedLargeFileIsRemovedAndNothingElse)
{
    std::filesystem::create_directories(tree.file("keep"));
    makeOld(tree.file("keep/big.iso"), 12'000'000);
    makeOld(tree.file("keep/notes.txt"), 300);
    makeOld(tree.file("other.bin"), 2'000'000);
    ToolInterface shared;
    shared.toolView = new QWidget;
    {
        AniRecoverSpaceDelegate pane(shared);
        pane.prepareTool();
        pane.setFile(QString::fromStdString(tree.path()));
        pane.performActionWithAC(nullptr);
        ASSERT_TRUE(
            pumpFor([&] { return pane.run().searchState() != RSRecoverSpaceRun::Searching; }));
        ASSERT_EQ(pane.run().searchState(), RSRecoverSpaceRun::Results);
        RSSearchController *plan = pane.run().searchControllerForTag(0);
        ASSERT_EQ(plan->numberOfSearchResults(), 1u);
        plan->withList([](const auto &list) { list.front()->setState(true); });
        plan->notifyDelegateOfMarkedChanges();
        pane.setSheetRunner([](RSRemovalSheetModel &sheet, const QString &) {
            return std::optional<AniRecoverSpaceDelegate::SheetAnswer>(
                AniRecoverSpaceDelegate::SheetAnswer{sheet.items(), std::nullopt});
        });
        pane.recoverSpace();
        ASSERT_TRUE(
            pumpFor([&] { return pane.run().searchState() == RSRecoverSpaceRun::Finished; }));
        EXPECT_FALSE(std::filesystem::exists(tree.file("keep/big.iso")));
        EXPECT_EQ(std::filesystem::file_size(tree.file("keep/notes.txt")), 300u);
        EXPECT_EQ(std::filesystem::file_size(tree.file("other.bin")), 2'000'000u);
        EXPECT_EQ(pane.archiveRun().archiveState(), -1);
    }
    delete shared.toolView;
}

} // namespace
} // namespace kr::app::test
