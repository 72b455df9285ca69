// The file-operation chooser: the tools it offers from the real tool table
// (a disabled tool too), its questions, the button view's geometry, a
// modal run over a stand-in main window answered by a button, the close
// button or Escape, and the effects: blur, cell background and the light
// that follows the pointer.

#include "app/toolcontroller.h"
#include "app/tools/chooser/fileoperationchooser.h"
#include "app/tooltable.h"
#include "kittest.h"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QMainWindow>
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
