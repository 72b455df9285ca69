// Archiving and removing from the space-recovery tool in the main window,
// through the real daemon and the bundle's image tool: what the archive
// animation and the progress bar do while the daemon works on an item
// (held there by the daemon's test pause), while the Stop question is up
// and at the end; and what is left at the archive's place when the archive
// cannot be made.

#include "app/applicationside.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/confirmoperation.h"
#include "app/tools/confirm/engineconfirmation.h"
#include "app/tools/engines/engineport.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "daemon/tests/daemonfixture.h"
#include "framework/product/standarddefaults.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "tests/support/command.h"
#include "tests/support/tempdir.h"
#include "uikit/buttoncell.h"
#include "uikit/krqcview.h"
#include "uikit/progressbar.h"
#include "uikit/textfield.h"
#include "uikit/userdefaultscontroller.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::app::rsarchive {
namespace {

using namespace std::chrono_literals;
constexpr int kLorvexTool = 2;

struct NullDelegate : HelperDelegate
{
    void endAsyncCommand(const Value &) override {}
    void progressReport(const Value &) override {}
    void commandDidCancel(const Value &) override {}
    std::string delegateID() override { return ""; }
};

// Tool animations on: the archive animation plays.
struct Side : ApplicationSide
{
    bool showToolAnimations() const override { return true; }
};

void click(QWidget *button)
{
    QTest::mouseClick(
        button, Qt::LeftButton, {}, QPoint(button->width() / 2, button->height() / 2));
}

// Once a modal sheet is up: runs `seen` and clicks its button tagged `tag`.
// Lives for the scope.
class SheetAnswerer
{
public:
    SheetAnswerer(int tag, std::function<void(QWidget *sheet)> seen)
    {
        m_poll.setInterval(0);
        QObject::connect(&m_poll, &QTimer::timeout, [this, tag, seen] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            for (ui::CellButton *button : modal->findChildren<ui::CellButton *>())
                if (button->isVisible() && button->property("tag").toInt() == tag) {
                    m_poll.stop();
                    seen(modal);
                    click(button);
                    return;
                }
        });
        m_poll.start();
    }

private:
    QTimer m_poll;
};

class RSArchiveInTheWindow : public kr::test::DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        ::setenv("LC_ALL", "en_US.UTF-8", 1);
        // The daemon holds a job at its first item where the test has put
        // the pause's two FIFOs.
        m_pause = m_root.file("pause");
        ASSERT_EQ(::mkdir(m_pause.c_str(), 0755), 0);
        m_daemonEnvironment.push_back("KORVANE_TEST_LORVEX_PAUSE=" + m_pause);
        ASSERT_GT(startDaemon(), 0);
        ASSERT_TRUE(waitForSocket());
        tools::EngineCommandPort::install(nullptr);
        HelperLaunchConfig config;
        config.socketPath = m_socket;
        ASSERT_EQ(
            launchHelperWithArgs(KR_KORVANED, {}, std::make_shared<NullDelegate>(), true, config),
            0);
        setStandardUserDefaults(std::make_shared<Defaults>("com.quenmoor.rsarch", prefs.path()));
        standardUserDefaults()->set("HasSeenLXFileResultsHelp", Value(true));
        std::filesystem::create_directories(tree.file("Projects/old"));
        big = tree.file("Projects/old/big.iso");
        std::ofstream(big, std::ios::binary) << std::string(12'000'000, 'x');
        const time_t when = ::time(nullptr) - 60 * 86400;
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
        registerRecoverSpacePane();
        previous = setApplicationSide(std::make_shared<Side>());
        f = std::make_unique<test::AppFixture>();
        window().window()->resize(1200, 800);
        QApplication::processEvents();
        test::openTool(window(), kLorvexTool);
        tool = window().tools()[kLorvexTool];
        pane = dynamic_cast<AniRecoverSpaceDelegate *>(tool->delegate());
        ASSERT_TRUE(pane);
        // The engines' questions on the program's sheet over the window.
        ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", false);
        tools::KROperationController::setConfirmationSheet(engineConfirmationSheet(&window()));
    }
    void TearDown() override
    {
        tools::KROperationController::setConfirmationSheet({});
        if (pane)
            pane->leavingTool();
        f.reset();
        if (previous)
            setApplicationSide(previous);
        setStandardUserDefaults(nullptr);
        releaseHelperRootProxy();
        DaemonTest::TearDown();
    }
    MainWindowController &window() { return f->window(); }
    bool pumpUntil(const std::function<bool()> &done)
    {
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            RunLoop::main().runOnce(2ms);
            DelayedCalls::main().runDue();
        }
        return true;
    }
    // The folder searched from the Start button; its old large file marked.
    void searchAndMark()
    {
        pane->setFile(QString::fromStdString(tree.path()));
        ASSERT_TRUE(pane->allowsPerforming());
        click(tool->outlets().startPerform);
        ASSERT_TRUE(pumpUntil([&] {
            return pane->run().searchState() != RSRecoverSpaceRun::Searching
                   && !pane->run().searchControllerForTag(0)->isWorking();
        }));
        RSSearchController *plan = pane->run().searchControllerForTag(0);
        ASSERT_EQ(plan->numberOfSearchResults(), 1u);
        plan->withList([](const auto &list) { list.front()->setState(true); });
        plan->notifyDelegateOfMarkedChanges();
        ASSERT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Marked);
        ASSERT_TRUE(pane->rsButton() && pane->rsButton()->isVisible());
    }
    // The removal sheet answered with the archive path.
    void archiveTo(const std::string &path)
    {
        pane->setSheetRunner([path](RSRemovalSheetModel &sheet, const QString &) {
            return std::optional<AniRecoverSpaceDelegate::SheetAnswer>(
                AniRecoverSpaceDelegate::SheetAnswer{sheet.items(), path});
        });
    }
    ui::ProgressbarWithPercentage *bar() { return tool->outlets().percentageBar; }
    QString endMessage() { return tool->outlets().abortDoneMessage->stringValue(); }

    kr::test::TempDir prefs, tree, archives;
    std::string m_pause, big;
    std::shared_ptr<ApplicationSide> previous;
    std::unique_ptr<test::AppFixture> f;
    ToolController *tool = nullptr;
    AniRecoverSpaceDelegate *pane = nullptr;
};

// While the daemon archives the one item, the bar keeps running (one item
// has no share to show). Stop asks first, with the names standing still;
// "Continue Vesking" lets them go on. At the end the animation stops and
// holds no names.
TEST_F(RSArchiveInTheWindow, TheAnimationStandsStillWhileAskedAndAtTheEnd)
{
    for (const char *program : {"mksquashfs", "unsquashfs"})
        KR_REQUIRE_PROGRAM(program);
    ASSERT_EQ(::mkfifo((m_pause + "/paused").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((m_pause + "/resume").c_str(), 0600), 0);
    // Open for reading and writing: the daemon's line is taken whenever it
    // comes.
    UniqueFd paused(::open((m_pause + "/paused").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(paused);
    searchAndMark();
    const std::string archive = archives.file("Korvane Archive.sqfs");
    archiveTo(archive);
    click(pane->rsButton());
    ASSERT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Operating);
    ui::KRQCView *animation = pane->aniArchiveView();
    ASSERT_TRUE(animation && animation->composition()) << "no archive animation";
    EXPECT_TRUE(animation->isRendering());

    // The daemon reported the item and holds it.
    ASSERT_TRUE(pumpUntil([&] {
        return pane->progressText().startsWith("Archiving and removing big.iso");
    })) << pane->progressText().toStdString();
    char line[512] = {};
    const ssize_t n = ::read(paused.get(), line, sizeof line - 1);
    ASSERT_EQ(std::string(line, size_t(std::max<ssize_t>(n, 0))), "paused " + big + "\n");
    EXPECT_TRUE(bar()->isIndeterminate()) << "one item made the bar show a share";
    EXPECT_GE(pane->archiveRun().helperCommand(), 0);
    EXPECT_FALSE(animation->composition()->isPaused());

    // Stop, then go on.
    bool stillWhileAsked = false;
    {
        SheetAnswerer goOn(KRConfirmOperationController::kDefaultTag, [&](QWidget *) {
            stillWhileAsked = animation->composition()->isPaused();
        });
        click(tool->outlets().stopPerform);
    }
    EXPECT_TRUE(stillWhileAsked) << "the names went on while the question was up";
    EXPECT_FALSE(animation->composition()->isPaused()) << "the names stay still after Continue";
    EXPECT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Operating);
    EXPECT_GE(pane->archiveRun().helperCommand(), 0);
    EXPECT_TRUE(tool->isRunning());

    // The daemon goes on; the run ends.
    {
        UniqueFd resume(::open((m_pause + "/resume").c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(resume);
    }
    ASSERT_TRUE(
        pumpUntil([&] { return pane->run().searchState() == RSRecoverSpaceRun::Finished; }));
    EXPECT_EQ(pane->archiveRun().archiveState(), -1);
    EXPECT_TRUE(animation->composition()->isPaused()) << "the animation runs on after the end";
    EXPECT_TRUE(pane->aniArchivedFiles().isEmpty());
    EXPECT_FALSE(std::filesystem::exists(big));
    EXPECT_EQ(kr::test::runCommand("ls -A " + kr::test::shellQuote(archives.path())).out,
              "Korvane Archive.sqfs\n");
}

// The image tool's check of the working folder fails (here: the folder it
// made was handed to another owner before the check): the run ends with
// "Failed to attach the archive.", nothing was removed, and nothing is left
// at the archive's place, nor the working folder beside it.
TEST_F(RSArchiveInTheWindow, AnArchiveThatCannotBeAttachedLeavesNothingAtItsPlace)
{
    searchAndMark();
    const std::string archive = archives.file("Korvane Archive.sqfs");
    archiveTo(archive);
    pane->archiveRun().setUUIDMaker([] { return std::string("AAAA-TEST"); });
    const std::string working = archives.file(".AAAA-TEST.sparseimage");
    UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), archives.path().c_str(), IN_CREATE | IN_MOVED_TO),
              0);
    // The image tool starts making the folder; the window's events wait
    // meanwhile, so the check cannot come before the test's change.
    click(pane->rsButton());
    ASSERT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Operating);
    struct stat st
    {};
    while (::lstat(working.c_str(), &st) != 0) {
        pollfd ready{watch.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the image tool made no working folder";
        char events[4096];
        (void) ::read(watch.get(), events, sizeof events);
    }
    ASSERT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(::chown(working.c_str(), 4321, 4321), 0);

    ASSERT_TRUE(
        pumpUntil([&] { return pane->run().searchState() == RSRecoverSpaceRun::Finished; }));
    EXPECT_EQ(endMessage(), "Failed to attach the archive.");
    EXPECT_TRUE(std::filesystem::exists(big)) << "removed without an archive";
    EXPECT_EQ(kr::test::runCommand("ls -A " + kr::test::shellQuote(archives.path())).out, "")
        << "an empty archive took the archive's place";
}

} // namespace
} // namespace kr::app::rsarchive
