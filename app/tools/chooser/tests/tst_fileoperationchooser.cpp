// The file-operation chooser: the tools it offers from the real tool table
// (a disabled tool too), its questions, the button view's geometry, a
// modal run over a stand-in main window answered by a button, the close
// button or Escape, and the effects: blur, cell background and the light
// that follows the pointer. Then the items' way through the main window:
// the recent list in its "Files/Folders" section, a chosen row handed to the
// tools through the chooser, and the list's menu.

#include "app/recentfilesfolders.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/toolinterface.h"
#include "app/tools/chooser/fileoperationchooser.h"
#include "app/tooltable.h"
#include "kittest.h"
#include "tests/support/tempdir.h"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;

namespace {

// The thirteen tools of the table, without a window (the chooser needs
// only their titles, icons, descriptions and masks).
struct ToolSet
{
    std::vector<std::unique_ptr<ToolController>> all;
    explicit ToolSet(uint32_t extraBits = 0)
    {
        for (const ToolEntry &e : toolTable())
            all.push_back(std::make_unique<ToolController>(e.title,
                                                           e.icon,
                                                           e.nibName,
                                                           e.description,
                                                           e.deviceMask | extraBits,
                                                           e.uuid,
                                                           nullptr,
                                                           nullptr));
    }
    // Those with 0x20 or 0x80, in table order.
    std::vector<ToolController *> fileTools() const
    {
        std::vector<ToolController *> tools;
        for (const auto &t : all)
            if (t->deviceMask() & (DeviceMask::Files | DeviceMask::Folders))
                tools.push_back(t.get());
        return tools;
    }
};

QStringList titles(const std::vector<ToolController *> &tools)
{
    QStringList out;
    for (ToolController *t : tools)
        out.append(t->title());
    return out;
}

// A file, a second file and a folder.
struct Items
{
    QTemporaryDir dir;
    QString file = dir.filePath("a.txt");
    QString other = dir.filePath("b.txt");
    QString folder = dir.filePath("folder");
    Items()
    {
        QFile(file).open(QIODevice::WriteOnly);
        QFile(other).open(QIODevice::WriteOnly);
        QDir().mkpath(folder);
    }
};

// Runs `action` once the chooser's view is up (checked on the event loop
// the modal run spins).
void whenShown(KRFileOperationChooser &chooser, std::function<void(KRFileOperationView *)> action)
{
    auto *poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, &chooser, action] {
        KRFileOperationView *view = chooser.contentView();
        if (!view || !view->isVisible() || !chooser.panel() || !chooser.panel()->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        action(view);
    });
    poll->start();
}

struct StandInMainWindow
{
    QMainWindow window;
    StandInMainWindow()
    {
        window.setCentralWidget(new QWidget);
        window.resize(930, 560);
        window.move(40, 30);
        window.show();
        (void) QTest::qWaitForWindowExposed(&window);
    }
};

const QString kLorvex = QString("Lorvex") + QChar(0x2122);

} // namespace

TEST(FileOperationChooser, OffersTheToolsThatAcceptTheItems)
{
    Items items;
    ToolSet tools;
    EXPECT_EQ(titles(tools.fileTools()), (QStringList{kLorvex, "Shred", "Sector Edit"}));
    struct Case
    {
        QStringList paths;
        QStringList offered;
        QString question;
    } cases[] = {
        {{items.file}, {"Shred", "Sector Edit"}, "What would you like to do with the file?"},
        {{items.folder}, {kLorvex, "Shred"}, "What would you like to do with the folder?"},
        {{items.file, items.other}, {"Shred"}, "What would you like to do with the files?"},
        {{items.file, items.folder}, {"Shred"}, "What would you like to do with the files?"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(titles(offeredTools(c.paths, tools.fileTools())), c.offered)
            << c.question.toStdString();
        EXPECT_EQ(chooserQuestion(c.paths), c.question);
    }
    // The disabled bit is not looked at.
    ToolSet disabled(DeviceMask::Disabled);
    EXPECT_EQ(titles(offeredTools({items.file}, disabled.fileTools())),
              (QStringList{"Shred", "Sector Edit"}));
}

TEST(FileOperationChooser, ButtonViewGeometry)
{
    Items items;
    ToolSet tools;
    // Two tools.
    KRFileOperationView two({items.folder}, tools.fileTools(), false);
    EXPECT_EQ(two.rowFrame().size(), QSizeF(276, 170));
    EXPECT_EQ(two.rowFrame().y(), 20);
    EXPECT_EQ(two.questionFrame().topLeft(), QPointF(20, 220));
    EXPECT_EQ(two.closeButtonFrame(), QRectF(8, two.height() - 23, 15, 15));
    EXPECT_EQ(two.closeButton()->geometry(), QRect(8, 8, 15, 15)); // top left, y-down
    ASSERT_EQ(two.toolButtons().size(), 2u);
    const double x0 = two.rowFrame().x();
    EXPECT_EQ(two.toolButtons()[0]->geometry(), two.toWidget(QRectF(x0, 30, 128, 160)));
    EXPECT_EQ(two.toolButtons()[1]->geometry(), two.toWidget(QRectF(x0 + 138, 30, 128, 160)));
    EXPECT_EQ(two.toolButtons()[1]->toolTip(), two.toolButtons()[1]->tool()->description());
    EXPECT_EQ(two.height(), int(std::ceil(200 + two.questionFrame().height() + 44)));

    // A row wider than its question: the question keeps its fitted width
    // at (20, 220), the row starts at 20.
    ToolSet many(DeviceMask::Files);
    KRFileOperationView wideRow({items.file}, many.fileTools(), false);
    ASSERT_EQ(wideRow.toolButtons().size(), 13u);
    EXPECT_EQ(wideRow.rowFrame(), QRectF(20, 20, 13 * 138, 170));
    EXPECT_LT(wideRow.questionFrame().width(), 13 * 138);
    EXPECT_EQ(wideRow.width(), 13 * 138 + 44);
    const QRectF q = wideRow.questionFrame();
    EXPECT_EQ(q.topLeft(), QPointF(20, 220));
    EXPECT_EQ(wideRow.height(), int(std::ceil(200 + q.height() + 44)));

    // One tool under a wider question: widened by 20, the row centred.
    KRFileOperationView one({items.file, items.other}, tools.fileTools(), false);
    const QRectF wide = one.questionFrame();
    ASSERT_GT(wide.width(), 138);
    EXPECT_EQ(wide.x(), 20);
    EXPECT_EQ(one.width(), int(std::ceil(wide.width() + 44)));
    EXPECT_DOUBLE_EQ(one.rowFrame().x(), 20 + (wide.width() - 138) / 2);
    EXPECT_DOUBLE_EQ(one.rowFrame().center().x(), wide.center().x());
    EXPECT_EQ(one.questionField()->text(), "What would you like to do with the files?");

    // No tool: the question and the close button still show.
    KRFileOperationView none({items.file}, {}, false);
    EXPECT_TRUE(none.toolButtons().empty());
    EXPECT_EQ(none.rowFrame().width(), 0);
    EXPECT_TRUE(none.closeButton());
}

TEST(FileOperationChooser, ModalRunAnswersTheClickedToolOrNone)
{
    Items items;
    ToolSet tools;
    StandInMainWindow main;
    KRFileOperationChooser &chooser = KRFileOperationChooser::sharedFileOperationChooser();
    chooser.setRichEffectsOverride(false);

    // A click on the second button answers its tool; the panel was centred
    // on the window's content.
    QRect panelFrame;
    whenShown(chooser, [&](KRFileOperationView *view) {
        panelFrame = chooser.panel()->geometry();
        QTest::mouseClick(view->toolButtons()[1], Qt::LeftButton);
    });
    ToolController *chosen
        = chooser.runModalForPaths({items.file}, tools.fileTools(), &main.window);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->title(), "Sector Edit");
    const QRect content(main.window.centralWidget()->mapToGlobal(QPoint(0, 0)),
                        main.window.centralWidget()->size());
    EXPECT_LE(std::abs(panelFrame.center().x() - content.center().x()), 1);
    EXPECT_LE(std::abs(panelFrame.center().y() - content.center().y()), 1);
    EXPECT_FALSE(chooser.contentView());

    // The close button and Escape answer none.
    whenShown(chooser, [](KRFileOperationView *view) {
        QTest::mouseClick(view->closeButton(), Qt::LeftButton);
    });
    EXPECT_EQ(chooser.runModalForPaths({items.folder}, tools.fileTools(), &main.window), nullptr);
    whenShown(chooser, [](KRFileOperationView *view) { QTest::keyClick(view, Qt::Key_Escape); });
    EXPECT_EQ(chooser.runModalForPaths({items.folder}, tools.fileTools(), &main.window), nullptr);
    EXPECT_FALSE(chooser.isRunning());
    QApplication::processEvents();
    EXPECT_FALSE(chooser.panel());
}

TEST(FileOperationChooser, EffectsBlurLightAndCellBackground)
{
    Items items;
    ToolSet tools;
    StandInMainWindow main;
    KRFileOperationChooser &chooser = KRFileOperationChooser::sharedFileOperationChooser();

    struct Seen
    {
        bool overlay = false;
        bool spotlight = false;
        QColor cellCorner;
    };
    auto run = [&](bool effects,
                   const QStringList &paths,
                   std::function<void(KRFileOperationView *)> extra) {
        chooser.setRichEffectsOverride(effects);
        Seen seen;
        whenShown(chooser, [&](KRFileOperationView *view) {
            seen.overlay = chooser.parentOverlay() != nullptr;
            seen.spotlight = view->hasSpotlight();
            const QImage cell = ui::test::renderView(view->toolButtons()[0]);
            seen.cellCorner = cell.pixelColor(1, cell.height() - 2);
            if (extra)
                extra(view);
            QTest::keyClick(view, Qt::Key_Escape);
        });
        chooser.runModalForPaths(paths, tools.fileTools(), &main.window);
        return seen;
    };

    const Seen plain = run(false, {items.folder}, {});
    EXPECT_FALSE(plain.overlay);
    EXPECT_FALSE(plain.spotlight);
    EXPECT_EQ(plain.cellCorner.alpha(), 204);
    EXPECT_EQ(plain.cellCorner.rgb() & 0xffffff, 0u);

    // With effects and two tools: the light follows the pointer.
    bool litOnEnter = false, clearedOnLeave = false, brighter = false;
    const Seen rich = run(true, {items.folder}, [&](KRFileOperationView *view) {
        KRFileOperationCell *cell = view->toolButtons()[0];
        const QPointF middle = cell->rect().center();
        const QColor before = ui::test::renderView(cell).pixelColor(middle.toPoint());
        QEnterEvent enter(middle, cell->mapToGlobal(middle), cell->mapToGlobal(middle));
        QApplication::sendEvent(cell, &enter);
        litOnEnter = view->litCell() == cell;
        const QColor lit = ui::test::renderView(cell).pixelColor(middle.toPoint());
        brighter = lit.lightness() > before.lightness() || lit.alpha() > before.alpha();
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(cell, &leave);
        clearedOnLeave = view->litCell() == nullptr;
    });
    EXPECT_TRUE(rich.overlay);
    EXPECT_TRUE(rich.spotlight);
    EXPECT_EQ(rich.cellCorner.alpha(), 0);
    EXPECT_TRUE(litOnEnter);
    EXPECT_TRUE(brighter);
    EXPECT_TRUE(clearedOnLeave);

    // One tool: no light.
    const Seen single = run(true, {items.file, items.other}, {});
    EXPECT_FALSE(single.spotlight);
    // Nothing is left over the window after a run.
    EXPECT_FALSE(chooser.parentOverlay());
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(main.window.centralWidget()->findChildren<QWidget *>().size(), 0);
    chooser.setRichEffectsOverride(std::nullopt);
}

TEST(FileOperationChooser, Gallery)
{
    Items items;
    ToolSet tools;
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    for (const auto &[name, paths] : std::vector<std::pair<QString, QStringList>>{
             {"chooser-file", {items.file}}, {"chooser-items", {items.file, items.other}}}) {
        KRFileOperationView view(paths, tools.fileTools(), false);
        const QImage picture = ui::test::renderView(&view);
        EXPECT_FALSE(picture.isNull());
        EXPECT_TRUE(picture.save(folder + "/" + name + ".png"));
    }
}

// --- Through the main window -------------------------------------------------------

namespace {

// Sector Edit's pane, recording the files it is given.
QStringList g_editedFiles;
struct EditPane : ToolDelegate
{
    void setFile(const QString &path) override { g_editedFiles.append(path); }
};

constexpr int kRepairTool = 3;
constexpr int kSectorEditTool = 12;

// A main window as the program makes it (the recent list attached), over
// preferences of the test's own, shown.
struct WindowWithRecentItems
{
    kr::test::TempDir dir;
    std::shared_ptr<Defaults> defaults
        = std::make_shared<Defaults>("com.quenmoor.RecentTest", dir.file("prefs"));
    RecentFilesFolders *recent = nullptr;
    std::unique_ptr<MainWindowController> window;
    QString file = QString::fromStdString(dir.file("notes.txt"));

    WindowWithRecentItems()
    {
        QFile(file).open(QIODevice::WriteOnly);
        auto list = std::make_unique<RecentFilesFolders>(defaults);
        recent = list.get();
        window = std::make_unique<MainWindowController>(std::move(list));
        recent->attach(*window);
        window->window()->show();
        (void) QTest::qWaitForWindowExposed(window->window());
    }
    FilesFoldersController &list() { return recent->controller(); }
    // The user picks row 0 of the list.
    void chooseFirstRow()
    {
        QItemSelectionModel *selection = list().tableView()->selectionModel();
        selection->clearSelection();
        selection->select(list().tableView()->model()->index(0, 0),
                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
};

} // namespace

TEST(MainWindowItems, TheRecentListIsTheFilesFoldersSectionAndItsMenuClearsIt)
{
    app::test::AppFixture f;
    WindowWithRecentItems w;
    QWidget *section = w.list().view();
    ASSERT_TRUE(section);
    const auto &sections = w.window->outlets().sourceList->items();
    ASSERT_EQ(sections.size(), 3);
    EXPECT_EQ(sections[2]->label(), "Files/Folders");
    EXPECT_EQ(sections[2]->contentView(), section);
    // The tool's mask reaches the list.
    w.window->prepareTool(kSectorEditTool);
    EXPECT_EQ(w.list().flags(), w.window->tools()[kSectorEditTool]->deviceMask());
    EXPECT_EQ(w.list().chooseLabel()->text(), QString("Choose File") + QChar(0x2026));
    // Opened items join the list and its setting.
    w.list().addPaths({w.file});
    EXPECT_EQ(w.list().content(), QStringList{w.file});
    ASSERT_EQ(w.defaults->array("RecentFiles").size(), 1u);
    // Removed files leave it.
    NotificationCenter::defaultCenter().post(kDidRemoveFilesPermanentlyNotification,
                                             std::vector<std::string>{w.file.toStdString()});
    EXPECT_TRUE(w.list().content().isEmpty());
    // Its menu: "Clear Recents" once something is listed.
    w.list().addPaths({w.file});
    QMenu *menu = w.list().tableView()->menu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Clear Recents");
    menu->actions()[0]->trigger();
    EXPECT_TRUE(w.list().content().isEmpty());
    EXPECT_FALSE(w.defaults->contains("RecentFiles"));
    EXPECT_FALSE(w.list().tableView()->menu());
}

TEST(MainWindowItems, EscapeInTheChooserKeepsTheToolAndARecentRowReachesIt)
{
    g_editedFiles.clear();
    ToolInterfaceRegistry::registerInterface("AniSectedit", [](ToolInterface &) {
        return std::optional<PaneParts>(PaneParts{new EditPane, nullptr});
    });
    registerFileOperationChooser();
    app::test::AppFixture f;
    WindowWithRecentItems w;
    KRFileOperationChooser &chooser = KRFileOperationChooser::sharedFileOperationChooser();
    chooser.setRichEffectsOverride(false);
    MainWindowController &window = *w.window;
    // Repair takes no files: the chooser asks.
    ASSERT_TRUE(window.runEntry(kRepairTool));
    window.newEntry(kRepairTool);
    ASSERT_EQ(window.currentTool(), window.tools()[kRepairTool]);
    const QList<int> history = window.history();

    QStringList offered;
    whenShown(chooser, [&](KRFileOperationView *view) {
        for (KRFileOperationCell *cell : view->toolButtons())
            offered.append(cell->tool()->title());
        QTest::keyClick(view, Qt::Key_Escape);
    });
    window.handleFiles({w.file});
    EXPECT_EQ(offered, (QStringList{"Shred", "Sector Edit"}));
    EXPECT_FALSE(chooser.isRunning());
    EXPECT_EQ(window.currentTool(), window.tools()[kRepairTool]);
    EXPECT_EQ(window.history(), history);
    EXPECT_TRUE(g_editedFiles.isEmpty());

    // Sector Edit picked: that tool opens with the file.
    whenShown(chooser, [&](KRFileOperationView *view) {
        QTest::mouseClick(view->toolButtons()[1], Qt::LeftButton);
    });
    window.handleFiles({w.file});
    EXPECT_EQ(window.currentTool(), window.tools()[kSectorEditTool]);
    EXPECT_EQ(window.history().back(), kSectorEditTool);
    EXPECT_EQ(g_editedFiles, QStringList{w.file});

    // The recent list (files, for this tool) hands a chosen row to it.
    g_editedFiles.clear();
    w.list().addPaths({w.file});
    ASSERT_EQ(w.list().content(), QStringList{w.file});
    EXPECT_TRUE(g_editedFiles.isEmpty()) << "adding selects without handing on";
    w.chooseFirstRow();
    EXPECT_EQ(g_editedFiles, QStringList{w.file});
    EXPECT_EQ(window.currentTool(), window.tools()[kSectorEditTool]);
    ToolInterfaceRegistry::unregisterInterface("AniSectedit");
    MainWindowController::setDefaultFileOperationChooser({});
}
