// The main window between launches and around a tool's work: its frame is
// where the user left it at the next start, and a file the Shred tool erased
// leaves the recent files.

#include "app/aniui.h"
#include "app/program/tests/programtest.h"
#include "app/recentfilesfolders.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "tests/support/loopdevice.h"
#include "uikit/imageview.h"

#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QTest>
#include <QTextBrowser>
#include <QUrl>

#include <fstream>

namespace kr::app::test {
namespace {

using kr::test::runCommand;
using kr::test::shellQuote;

TEST_F(ProgramTest, TheWindowComesBackWhereTheUserLeftIt)
{
    startOnSimulatedMachine();
    if (HasFatalFailure())
        return;
    QWidget *first = window()->window();
    const QRect before = first->geometry();
    first->setGeometry(
        QRect(before.x() + 37, before.y() + 23, before.width() + 64, before.height()));
    pumpQueued();
    const QRect moved = first->geometry();
    ASSERT_NE(moved, before);
    program.reset();

    startProgram();
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(pumpUntil([&] { return window()->window()->geometry() == moved; }))
        << "at " << window()->window()->geometry().x() << "," << window()->window()->geometry().y()
        << " " << window()->window()->geometry().width() << "x"
        << window()->window()->geometry().height();
}

// The application menu offers a check for updates now and the switch of
// the automatic checks, which the settings follow.
TEST_F(ProgramTest, TheApplicationMenuOffersTheUpdateChecks)
{
    startOnSimulatedMachine();
    if (HasFatalFailure())
        return;
    QMenuBar *bar = window()->outlets().window->menuBar();
    ASSERT_FALSE(bar->actions().isEmpty());
    QMenu *application = bar->actions().front()->menu();
    ASSERT_TRUE(application);
    QAction *now = nullptr, *automatic = nullptr;
    for (QAction *item : application->actions()) {
        if (item->text() == QString::fromUtf8("Check for Updates\u2026"))
            now = item;
        if (item->text() == "Check for updates automatically")
            automatic = item;
    }
    ASSERT_TRUE(now) << "no Check for Updates item";
    EXPECT_TRUE(now->isEnabled());
    ASSERT_TRUE(automatic) << "no automatic-check switch";
    ASSERT_TRUE(automatic->isCheckable());
    const bool before = automatic->isChecked();
    automatic->trigger();
    EXPECT_EQ(automatic->isChecked(), !before);
    EXPECT_EQ(standardUserDefaults()->boolean("BBNetUpdateDontAskConnect"), !before);
}

// A tool's help action opens the help book's page of that tool, in the help
// window, from the bundle's resources.
TEST_F(ProgramTest, AToolsHelpOpensItsPageOfTheHelpBook)
{
    startOnSimulatedMachine();
    if (HasFatalFailure())
        return;
    window()->selectToolWithID(kShredID, nullptr);
    ToolController *shred = window()->currentTool();
    ASSERT_TRUE(shred);
    shred->openHelp();
    QTextBrowser *page = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->objectName() == "QMHelpViewer" && top->isVisible())
                page = top->findChild<QTextBrowser *>();
        return page != nullptr;
    })) << "no help window";
    EXPECT_EQ(page->source().fileName(), "shred.html") << page->source().toString().toStdString();
    EXPECT_TRUE(page->toPlainText().contains("What it changes on the disk"))
        << page->toPlainText().toStdString();
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(page->window()->grab().toImage().save(folder + "/help-viewer-tool-page.png"));
    page->window()->close();
}

// Help (F1) on a desktop that has no program to open the help book's page
// with: the page comes up in the built-in help window, without a beep.
TEST_F(ProgramTest, HelpWithoutADesktopOpenerShowsTheBookInTheBuiltInViewer)
{
    startOnSimulatedMachine();
    if (HasFatalFailure())
        return;
    // No opener on the search path (xdg-open and its kin).
    const std::string emptyFolder = m_root.file("no-openers");
    ASSERT_TRUE(makeDirectories(emptyFolder));
    const char *pathWas = std::getenv("PATH");
    const std::string savedPath = pathWas ? pathWas : "";
    ::setenv("PATH", emptyFolder.c_str(), 1);
    struct RestorePath
    {
        std::string path;
        ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
    } restore{savedPath};

    // The Help menu's "Korvane Help", whose key is F1.
    QAction *help = nullptr;
    for (QAction *top : window()->outlets().window->menuBar()->actions())
        if (QMenu *menu = top->menu())
            for (QAction *item : menu->actions())
                if (item->text() == "Korvane Help")
                    help = item;
    ASSERT_TRUE(help) << "no Korvane Help item";
    EXPECT_TRUE(help->shortcuts().contains(QKeySequence(Qt::Key_F1)));
    const int beepsBefore = beeps;
    help->trigger();
    QTextBrowser *page = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->objectName() == "QMHelpViewer" && top->isVisible())
                page = top->findChild<QTextBrowser *>();
        return page != nullptr || beeps > beepsBefore;
    })) << "neither a help window nor a beep";
    ASSERT_TRUE(page) << "only a beep";
    EXPECT_EQ(beeps, beepsBefore);
    EXPECT_EQ(page->source().fileName(), "index.html") << page->source().toString().toStdString();
    EXPECT_FALSE(page->toPlainText().trimmed().isEmpty());
    page->window()->close();
}

class ShredFromTheProgram : public ProgramTest
{
protected:
    // What the window's recent list shows (the Shred tool takes files).
    QStringList shownRecentItems() const
    {
        auto *recent = dynamic_cast<RecentFilesFolders *>(window()->filesFoldersList());
        return recent ? recent->controller().content() : QStringList();
    }
};

// A file of the user's on a volume of a loop device, dropped on the Shred
// tool and shredded from its Start button: it is gone from the volume and
// from the recent files.
TEST_F(ShredFromTheProgram, AShreddedFileLeavesTheRecentFiles)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("mkfs.ext2");
    // The questions before a shred are off, as the user can set them.
    {
        Defaults own(kKorvaneDomain, paths::preferencesFolder());
        own.set("DoNotConfirmOperations", Value(true));
        ASSERT_TRUE(own.synchronize().ok());
    }
    const std::string image = m_root.file("files.img");
    ASSERT_TRUE(runCommand("truncate -s 16M " + shellQuote(image)).ok());
    ASSERT_TRUE(runCommand("mkfs.ext2 -q -L FILES " + shellQuote(image)).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    const std::string mountPoint = m_root.file("home/files");
    ASSERT_TRUE(makeDirectories(mountPoint));
    auto mounted = runCommand("mount -t ext2 " + loop->path() + " " + shellQuote(mountPoint));
    ASSERT_TRUE(mounted.ok()) << mounted.err;
    struct Unmount
    {
        std::string point;
        ~Unmount() { (void) runCommand("umount " + shellQuote(point)); }
    } unmountAtEnd{mountPoint};
    const std::string secret = mountPoint + "/secret.txt";
    std::ofstream(secret) << "to be shredded\n";
    ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(secret)));

    startProgram();
    if (HasFatalFailure())
        return;
    window()->selectToolWithID(kShredID, nullptr);
    ToolController *shred = window()->currentTool();
    ASSERT_TRUE(shred);
    ASSERT_EQ(shred->uuid(), kShredID);
    // Opened from outside (a file manager's "Open With"), it goes to the
    // current tool.
    ASSERT_TRUE(program->controller().openDroppedFiles({QString::fromStdString(secret)}));
    ASSERT_TRUE(pumpUntil([&] {
        return shownRecentItems().contains(QString::fromStdString(secret));
    })) << "the file did not arrive";
    // The device panel shows the file with its own icon.
    EXPECT_TRUE(pumpUntil([&] { return !window()->outlets().deviceIcon->image().isNull(); }))
        << "the opened file has no icon";

    QWidget *start = shred->outlets().startPerform.data();
    ASSERT_TRUE(start);
    ASSERT_TRUE(pumpUntil([&] { return start->isEnabled() && start->isVisible(); }))
        << "Start is not offered";
    answerAlerts();
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return !QFileInfo::exists(QString::fromStdString(secret)); },
                          std::chrono::seconds(120)))
        << "the file is still there\n"
        << logText();
    EXPECT_TRUE(
        pumpUntil([&] { return !shownRecentItems().contains(QString::fromStdString(secret)); },
                  std::chrono::seconds(60)))
        << "the shredded file is still among the recent files";
    EXPECT_TRUE(runCommand("findmnt " + shellQuote(mountPoint)).ok()) << "never unmounted";
}

} // namespace
} // namespace kr::app::test
