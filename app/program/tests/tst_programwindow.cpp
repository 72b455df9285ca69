// The main window between launches and around a tool's work: its frame is
// where the user left it at the next start, and a file the Shred tool erased
// leaves the recent files.

#include "app/aniui.h"
#include "app/program/tests/programtest.h"
#include "app/recentfilesfolders.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "framework/gui/itemicons.h"
#include "tests/support/loopdevice.h"
#include "uikit/imageview.h"

#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QHelpEvent>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolTip>
#include <QUrl>

#include <cstdlib>
#include <fstream>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>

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

    // Resting the pointer on the switch shows its tool tip: when the last
    // check was, then what a check sends.
    const QPoint corner = window()->window()->geometry().topLeft() + QPoint(20, 20);
    application->popup(corner);
    ASSERT_TRUE(pumpUntil([&] { return application->isVisible(); })) << "the menu did not open";
    const QRect item = application->actionGeometry(automatic);
    ASSERT_FALSE(item.isEmpty());
    QHelpEvent hover(QEvent::ToolTip, item.center(), application->mapToGlobal(item.center()));
    QApplication::sendEvent(application, &hover);
    EXPECT_TRUE(QToolTip::isVisible()) << "no tool tip over the switch";
    EXPECT_EQ(QToolTip::text(),
              "Update check has not been performed. Anonymous system information is submitted "
              "along with update checks.");
    if (QToolTip::isVisible()) {
        // The menu with the tip over it, as the screen shows them.
        QWidget *tip = nullptr;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->inherits("QTipLabel") && top->isVisible())
                tip = top;
        ASSERT_TRUE(tip);
        const QRect both = application->geometry().united(tip->geometry());
        QImage picture(both.size(), QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::white);
        QPainter painter(&picture);
        painter.drawPixmap(application->geometry().topLeft() - both.topLeft(), application->grab());
        painter.drawPixmap(tip->geometry().topLeft() - both.topLeft(), tip->grab());
        painter.end();
        const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
        QDir().mkpath(folder);
        EXPECT_TRUE(picture.save(folder + "/application-menu-update-tool-tip.png"));
    }
    QToolTip::hideText();
    application->hide();

    const bool before = automatic->isChecked();
    automatic->trigger();
    EXPECT_EQ(automatic->isChecked(), !before);
    EXPECT_EQ(standardUserDefaults()->boolean("BBNetUpdateDontAskConnect"), !before);
}

// The help windows shown now.
QList<QWidget *> helpWindows()
{
    QList<QWidget *> shown;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->objectName() == "QMHelpViewer" && top->isVisible())
            shown << top;
    return shown;
}

// Every tool's main view has a help button at the right end of the status
// bar; a click on it opens the help book's page of that tool in the help
// window, from the bundle's resources.
TEST_F(ProgramTest, EveryToolsHelpButtonOpensItsPageOfTheHelpBook)
{
    {
        // The experts' tools are in the tool menu too.
        Defaults own(kKorvaneDomain, paths::preferencesFolder());
        own.set("EnableExpertTools", Value(true));
        ASSERT_TRUE(own.synchronize().ok());
    }
    startOnSimulatedMachine();
    if (HasFatalFailure())
        return;
    const std::map<QString, QString> pages{{"AniDrivedetails", "drivedetails"},
                                           {"AniDefrag", "defrag"},
                                           {"AniRecoverSpace", "recoverspace"},
                                           {"AniRepair", "repair"},
                                           {"AniScan", "scan"},
                                           {"AniVigilor", "vigilor"},
                                           {"AniIntegrity", "integrity"},
                                           {"AniInitialize", "initialize"},
                                           {"AniRepartition", "repartition"},
                                           {"AniDuplicate", "duplicate"},
                                           {"AniShred", "shred"},
                                           {"AniBenchmark", "benchmark"},
                                           {"AniSectedit", "sectedit"}};
    ASSERT_EQ(window()->tools().size(), pages.size());
    for (ToolController *tool : window()->tools()) {
        SCOPED_TRACE(tool->title().toStdString());
        window()->selectToolWithID(tool->uuid(), nullptr);
        ASSERT_TRUE(pumpUntil([&] { return window()->currentTool() == tool; }));
        QWidget *button = tool->outlets().helpButton.data();
        ASSERT_TRUE(button) << "no help button";
        ASSERT_TRUE(pumpUntil([&] { return button->isVisible(); })) << "the help button is hidden";
        // In the status bar, clear of the window's edges.
        const QRect inWindow(button->mapTo(button->window(), QPoint(0, 0)), button->size());
        EXPECT_TRUE(button->window()->rect().contains(inWindow));
        EXPECT_EQ(button->window(), window()->window());
        ASSERT_TRUE(helpWindows().isEmpty());
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        QTextBrowser *page = nullptr;
        ASSERT_TRUE(pumpUntil([&] {
            const auto shown = helpWindows();
            page = shown.size() == 1 ? shown.front()->findChild<QTextBrowser *>() : nullptr;
            return page != nullptr;
        })) << "no help window";
        const QString expected = pages.at(tool->nibName()) + ".html";
        EXPECT_EQ(page->source().fileName(), expected) << page->source().toString().toStdString();
        EXPECT_TRUE(page->toPlainText().contains("What it does"))
            << page->toPlainText().toStdString();
        if (tool->nibName() == "AniShred") {
            const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
            QDir().mkpath(folder);
            EXPECT_TRUE(
                page->window()->grab().toImage().save(folder + "/help-viewer-tool-page.png"));
            EXPECT_TRUE(
                window()->window()->grab().toImage().save(folder + "/tool-help-button.png"));
        }
        page->window()->close();
        ASSERT_TRUE(pumpUntil([&] { return helpWindows().isEmpty(); }));
        window()->showMainmenu();
        ASSERT_TRUE(pumpUntil([&] { return window()->currentTool() == nullptr; }));
    }
}

// The first results of a Lorvex search open the help on working with
// them, once: at the anchor "lxfiletips" of the tool's page.
TEST_F(ProgramTest, LorvexsFirstResultsOpenItsTipsOnce)
{
    // In the user's home: elsewhere the system's own items are not opened.
    const std::string folder = m_root.file("home/attic");
    ASSERT_TRUE(makeDirectories(folder + "/old"));
    const std::string big = folder + "/old/big.iso";
    std::ofstream(big, std::ios::binary) << std::string(12'000'000, 'x');
    const time_t when = ::time(nullptr) - 60 * 86400;
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
    startOnSimulatedMachine();
    if (HasFatalFailure())
        return;
    constexpr const char *kLorvexID = "8AFB0F51-E193-4DDA-B6AA-C1224789F555";
    window()->selectToolWithID(kLorvexID, nullptr);
    ToolController *lorvex = window()->currentTool();
    ASSERT_TRUE(lorvex);
    ASSERT_EQ(lorvex->uuid(), kLorvexID);
    EXPECT_FALSE(standardUserDefaults()->boolean("HasSeenLXFileResultsHelp"));
    ASSERT_TRUE(program->controller().openDroppedFiles({QString::fromStdString(folder)}));
    QWidget *start = lorvex->outlets().startPerform.data();
    ASSERT_TRUE(pumpUntil([&] { return start->isEnabled() && start->isVisible(); }))
        << "Search is not offered";
    QTest::mouseClick(start, Qt::LeftButton, {}, start->rect().center());
    QTextBrowser *page = nullptr;
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto shown = helpWindows();
            page = shown.size() == 1 ? shown.front()->findChild<QTextBrowser *>() : nullptr;
            return page != nullptr;
        },
        std::chrono::seconds(120)))
        << "no help with the first results";
    EXPECT_EQ(page->source().fileName(), "recoverspace.html");
    EXPECT_EQ(page->source().fragment(), "lxfiletips");
    EXPECT_TRUE(page->toPlainText().contains("Working with the items found"));
    EXPECT_TRUE(standardUserDefaults()->boolean("HasSeenLXFileResultsHelp"));
    // Scrolled to the tips: their heading shows (the page is scrolled as
    // far as it goes, or the heading is at its top).
    QTextCursor heading = page->document()->find("Working with the items found");
    ASSERT_FALSE(heading.isNull());
    EXPECT_TRUE(page->viewport()->rect().contains(page->cursorRect(heading)))
        << page->cursorRect(heading).top();
    EXPECT_TRUE(page->verticalScrollBar()->value() == page->verticalScrollBar()->maximum()
                || std::abs(page->cursorRect(heading).top()) < 40);
    const QString gallery = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(gallery);
    EXPECT_TRUE(page->window()->grab().toImage().save(gallery + "/help-viewer-lorvex-tips.png"));
    page->window()->close();
    ASSERT_TRUE(pumpUntil([&] { return helpWindows().isEmpty(); }));

    // The user ends the review; the tool comes back by itself; a second
    // search finds the file again and opens no help.
    auto *pane = dynamic_cast<AniRecoverSpaceDelegate *>(lorvex->delegate());
    ASSERT_TRUE(pane);
    const auto reviewing = [&] {
        const int state = pane->run().searchState();
        return state == RSRecoverSpaceRun::Results || state == RSRecoverSpaceRun::Marked;
    };
    ASSERT_TRUE(pumpUntil(reviewing, std::chrono::seconds(120)));
    QWidget *stop = lorvex->outlets().stopPerform.data();
    ASSERT_TRUE(pumpUntil([&] { return stop->isVisible() && stop->isEnabled(); }));
    QTest::mouseClick(stop, Qt::LeftButton, {}, stop->rect().center());
    ASSERT_TRUE(pumpUntil([&] { return !lorvex->isRunning(); }));
    ASSERT_TRUE(pumpUntil([&] { return start->isEnabled() && start->isVisible(); }));
    // Looking at the file (its kind) made it recent: old again.
    ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
    QTest::mouseClick(start, Qt::LeftButton, {}, start->rect().center());
    ASSERT_TRUE(pumpUntil(reviewing, std::chrono::seconds(120)));
    EXPECT_GT(pane->run().foundItems(), 0u);
    EXPECT_TRUE(helpWindows().isEmpty()) << "the tips came again";
    QTest::mouseClick(stop, Qt::LeftButton, {}, stop->rect().center());
    ASSERT_TRUE(pumpUntil([&] { return !lorvex->isRunning(); }));
}

// An item opened in a tool shows the desktop's icon of that item in the
// device panel; one that has gone since shows no picture at all.
TEST_F(ProgramTest, AnOpenedItemShowsItsOwnIconAndOneThatIsGoneNone)
{
    startOnSimulatedMachine();
    if (HasFatalFailure())
        return;
    window()->selectToolWithID(kShredID, nullptr);
    ToolController *shred = window()->currentTool();
    ASSERT_TRUE(shred && shred->delegate());
    const std::string file = m_root.file("home/notes.txt");
    std::ofstream(file) << "notes\n";
    shred->delegate()->setFile(QString::fromStdString(file));
    const QImage own = makeFileItemIconProvider()->iconForPath(file);
    ASSERT_FALSE(own.isNull()) << "the desktop has no icon for a text file";
    EXPECT_EQ(window()->outlets().deviceIcon->image(), own) << "not the file's own icon";

    ASSERT_EQ(::unlink(file.c_str()), 0);
    shred->delegate()->setFile(QString::fromStdString(file));
    EXPECT_TRUE(window()->outlets().deviceIcon->image().isNull())
        << "a picture for an item that is gone";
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
