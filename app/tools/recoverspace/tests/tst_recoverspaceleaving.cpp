// Leaving the space-recovery tool in the main window while its search runs,
// and coming back: the walks and the plans' workers of the run that was left
// go on in the background for a while. Nothing they still touch may have
// been freed (the sanitized build sees it), and a late walk of the run left
// behind never spoils the next run's cache of the same folder. Hooks hold a
// walk before a folder and a worker before it sums a result's size, so the
// tool is left exactly while they are in the middle of their work.

#include "app/mainwindowcontroller.h"
#include "app/spacerecovery/catalogsearch.h"
#include "app/spacerecovery/itemsearchcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "framework/product/standarddefaults.h"
#include "tests/support/tempdir.h"

#include <QApplication>
#include <QDir>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::app::rsleaving {
namespace {

using namespace std::chrono_literals;
constexpr int kLorvexTool = 2;
constexpr int kFolders = 120;

// A point a background thread waits at until the test opens it.
class Gate
{
public:
    void arrive()
    {
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        m_changed.wait(lock, [&] { return m_open; });
    }
    int arrived()
    {
        std::lock_guard lock(m_mutex);
        return m_arrived;
    }
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_arrived = 0;
    bool m_open = false;
};

class RSLeavingTheTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("LC_ALL", "en_US.UTF-8", 1);
        setStandardUserDefaults(std::make_shared<Defaults>("com.quenmoor.rsleave", prefs.path()));
        standardUserDefaults()->set("HasSeenLXFileResultsHelp", Value(true));
        // A folder per large file (12 MB, sparse, each with its own first
        // bytes), last used two months ago.
        for (int i = 0; i < kFolders; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "d%03d", i);
            const std::string folder = tree.file(name);
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            const std::string file = folder + "/big.bin";
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, name, 4), 4);
            ASSERT_EQ(::ftruncate(fd, 12'000'000), 0);
            ::close(fd);
        }
        ageFiles();
        registerRecoverSpacePane();
        f = std::make_unique<test::AppFixture>();
        window().window()->resize(1200, 800);
        QApplication::processEvents();
        enter();
    }
    void TearDown() override
    {
        walkGate.open();
        KRItemSearchByCatalog::setBeforeFolderHook({});
        if (window().currentTool())
            window().showMainmenu();
        // What the runs left behind ends before the window goes.
        for (const auto &search : searches)
            EXPECT_TRUE(pumpUntil([&] { return search->finished(); }));
        if (pane) {
            for (const auto &plan : pane->run().searchControllers())
                EXPECT_TRUE(pumpUntil([&] { return !plan->isWorking(); }));
        }
        f.reset();
        setStandardUserDefaults(nullptr);
    }
    MainWindowController &window() { return f->window(); }
    // Every file last used two months ago (a search that compares
    // contents reads them).
    void ageFiles()
    {
        const time_t when = ::time(nullptr) - 60 * 86400;
        const timespec times[2] = {{when, 0}, {when, 0}};
        for (int i = 0; i < kFolders; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "d%03d/big.bin", i);
            ASSERT_EQ(::utimensat(AT_FDCWD, tree.file(name).c_str(), times, 0), 0);
        }
    }
    bool pumpUntil(const std::function<bool()> &done)
    {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            RunLoop::main().runOnce(2ms);
            DelayedCalls::main().advance(20ms);
        }
        return true;
    }
    // Into the tool from the main menu, as the menu does; every search the
    // pane makes is remembered.
    void enter()
    {
        test::openTool(window(), kLorvexTool);
        tool = window().tools()[kLorvexTool];
        ASSERT_EQ(window().currentTool(), tool);
        pane = dynamic_cast<AniRecoverSpaceDelegate *>(tool->delegate());
        ASSERT_TRUE(pane);
        pane->run().setSearchFactory([this](const std::string &source, bool ignoring) {
            auto search = KRItemSearchController::searchWithSource(source, ignoring);
            searches.push_back(search);
            return search;
        });
    }
    // Back to the main menu while the search runs.
    void leave()
    {
        window().showMainmenu();
        ASSERT_EQ(window().currentTool(), nullptr);
    }
    // The folder as the source, then Start.
    void start()
    {
        ageFiles();
        pane->setFile(QString::fromStdString(tree.path()));
        ASSERT_TRUE(pane->allowsPerforming());
        tool->performAction();
        ASSERT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Searching);
    }
    RSSearchController *largeFiles() { return pane->run().searchControllerForTag(0); }
    // The run ends with its results up.
    void expectEveryLargeFile()
    {
        ASSERT_TRUE(pumpUntil([&] {
            return pane->run().searchState() != RSRecoverSpaceRun::Searching
                   && !largeFiles()->isWorking();
        }));
        EXPECT_EQ(largeFiles()->numberOfSearchResults(), size_t(kFolders));
        size_t placed = 0;
        largeFiles()->withTree([&](RSSearchResultNode *root) {
            for (const auto &folder : root->subnodes())
                placed += folder->subnodes().size();
        });
        EXPECT_EQ(placed, size_t(kFolders));
    }

    kr::test::TempDir prefs, tree;
    std::unique_ptr<test::AppFixture> f;
    ToolController *tool = nullptr;
    AniRecoverSpaceDelegate *pane = nullptr;
    std::vector<std::shared_ptr<KRItemSearchController>> searches;
    Gate walkGate;
};

TEST_F(RSLeavingTheTool, AWorkerSummingAResultWhenTheToolIsLeftTouchesNothingFreed)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto gate = std::make_shared<Gate>();
        // The large-file plan's worker stops before it adds its first
        // result's size to the folders above it.
        largeFiles()->setWorkerHook([gate](const char *step, RSSearchResultNode *) {
            if (std::string(step) == "sum")
                gate->arrive();
        });
        start();
        ASSERT_TRUE(pumpUntil([&] { return gate->arrived() > 0; }));
        leave();
        enter();
        gate->open();
        ASSERT_TRUE(pumpUntil([&] { return !largeFiles()->isWorking(); }));
        largeFiles()->setWorkerHook({});
        // The run left behind is over: the tool is ready for the next.
        EXPECT_FALSE(tool->isRunning());
        EXPECT_FALSE(pane->isRunning());
        EXPECT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Welcome);
        // The next search of the same folder finds every file.
        start();
        expectEveryLargeFile();
        leave();
        enter();
    }
}

TEST_F(RSLeavingTheTool, ALateWalkOfTheRunLeftBehindLeavesTheNextRunsCacheAlone)
{
    // The first run's walk stops before its eleventh folder; the next run's
    // walk before its first, until the first run's searches have ended.
    Gate nextGate;
    std::atomic<bool> firstHeld{false};
    std::thread::id firstWalk;
    std::mutex idMutex;
    KRItemSearchByCatalog::setBeforeFolderHook([&](const std::string &path) {
        if (path.size() >= 5 && path.compare(path.size() - 5, 5, "/d010") == 0
            && !firstHeld.load()) {
            {
                std::lock_guard lock(idMutex);
                firstWalk = std::this_thread::get_id();
            }
            firstHeld = true;
            walkGate.arrive();
            return;
        }
        if (!firstHeld.load())
            return;
        {
            std::lock_guard lock(idMutex);
            if (std::this_thread::get_id() == firstWalk)
                return;
        }
        nextGate.arrive();
    });
    start();
    ASSERT_TRUE(pumpUntil([&] { return firstHeld.load(); }));
    const size_t firstRun = searches.size();
    ASSERT_GE(firstRun, 2u) << "the large-file and the duplicate searches";
    leave();
    enter();
    start();
    ASSERT_TRUE(pumpUntil([&] { return nextGate.arrived() > 0; }));
    // The first run's walk goes on, sees its cancel and ends.
    walkGate.open();
    ASSERT_TRUE(pumpUntil([&] {
        for (size_t i = 0; i < firstRun; ++i)
            if (!searches[i]->finished())
                return false;
        return true;
    }));
    nextGate.open();
    expectEveryLargeFile();
}

} // namespace
} // namespace kr::app::rsleaving
