// The pane end to end with the real daemon: a large old file found by the
// search, marked and removed through the daemon without an archive, or
// archived first into a squashfs image by the bundle's image tool; the
// other files of the tree are left as they were.

#include "app/tools/engines/engineport.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "daemon/tests/daemonfixture.h"
#include "framework/product/standarddefaults.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "platform/runloop.h"
#include "tests/support/testbed.h"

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
    kr::test::TempDir prefs, tree, archives;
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

TEST_F(RecoverSpaceThroughTheDaemon, AnArchiveIsMadeBeforeTheMarkedFileIsRemoved)
{
    for (const char *program : {"mksquashfs", "unsquashfs", "cmp"})
        KR_REQUIRE_PROGRAM(program);
    std::filesystem::create_directories(tree.file("keep"));
    makeOld(tree.file("keep/big.iso"), 12'000'000);
    makeOld(tree.file("keep/notes.txt"), 300);
    ASSERT_EQ(::chmod(tree.file("keep/big.iso").c_str(), 0640), 0);
    // The same bytes, written apart: reading the original would make it
    // recent.
    const std::string copy = archives.file("big.iso.before");
    makeOld(copy, 12'000'000);
    const std::string archive = archives.file("Korvane Archive.sqfs");
    ToolInterface shared;
    shared.toolView = new QWidget;
    {
        AniRecoverSpaceDelegate pane(shared);
        pane.prepareTool();
        pane.setFile(QString::fromStdString(tree.path()));
        pane.performActionWithAC(nullptr);
        ASSERT_TRUE(
            pumpFor([&] { return pane.run().searchState() != RSRecoverSpaceRun::Searching; }));
        RSSearchController *plan = pane.run().searchControllerForTag(0);
        ASSERT_EQ(plan->numberOfSearchResults(), 1u);
        plan->withList([](const auto &list) { list.front()->setState(true); });
        plan->notifyDelegateOfMarkedChanges();
        pane.setSheetRunner([&](RSRemovalSheetModel &sheet, const QString &) {
            return std::optional<AniRecoverSpaceDelegate::SheetAnswer>(
                AniRecoverSpaceDelegate::SheetAnswer{sheet.items(), archive});
        });
        pane.recoverSpace();
        ASSERT_TRUE(
            pumpFor([&] { return pane.run().searchState() == RSRecoverSpaceRun::Finished; }));
        EXPECT_EQ(pane.archiveRun().archiveState(), -1);
    }
    delete shared.toolView;
    EXPECT_FALSE(std::filesystem::exists(tree.file("keep/big.iso")));
    EXPECT_EQ(std::filesystem::file_size(tree.file("keep/notes.txt")), 300u);
    // The archive folder holds the image and the copy taken before, no
    // working folder.
    auto listed = kr::test::runCommand("ls -A " + kr::test::shellQuote(archives.path()));
    EXPECT_EQ(listed.out, "Korvane Archive.sqfs\nbig.iso.before\n");
    auto names = kr::test::runCommand("unsquashfs -l " + kr::test::shellQuote(archive));
    ASSERT_EQ(names.status, 0) << names.err;
    EXPECT_NE(names.out.find("squashfs-root" + tree.path() + "/keep/big.iso\n"), std::string::npos)
        << names.out;
    EXPECT_EQ(names.out.find("notes.txt"), std::string::npos) << names.out;
    const std::string restored = archives.file("restored");
    ASSERT_EQ(kr::test::runCommand("unsquashfs -q -n -d " + kr::test::shellQuote(restored) + " "
                                   + kr::test::shellQuote(archive))
                  .status,
              0);
    const std::string back = restored + tree.path() + "/keep/big.iso";
    auto same = kr::test::runCommand("cmp " + kr::test::shellQuote(back) + " "
                                     + kr::test::shellQuote(copy));
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    auto mode = kr::test::runCommand("stat -c '%a' " + kr::test::shellQuote(back));
    EXPECT_EQ(mode.out, "640\n");
}

} // namespace
} // namespace kr::app::test
