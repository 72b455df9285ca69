// The main window between launches and around a tool's work: its frame is
// where the user left it at the next start, and a file the Shred tool erased
// leaves the recent files.

#include "app/aniui.h"
#include "app/program/tests/programtest.h"
#include "app/recentfilesfolders.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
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
#include <QTest>
#include <QTextBrowser>
#include <QToolTip>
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
