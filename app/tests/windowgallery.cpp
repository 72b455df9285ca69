// The main window at the size the program opens it, with the program's own
// tool panes, over the simulated machine: pictures for people to look at
// (gallery/app/window-*.png), and pixel probes of what goes missing without
// anyone noticing: each tool's icon where the arena shows it, the stop sign
// over a refused medium, the monitor switch's two states, texts that stay
// inside their frames.

#include "app/mainwindowcontroller.h"
#include "app/mediatablemodel.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/toolinterface.h"
#include "app/toolpanes.h"
#include "app/tools/engines/tests/enginetestsupport.h"
#include "framework/bundleinfo.h"
#include "kittest.h"
#include "uikit/bundleart.h"
#include "uikit/onoffbutton.h"
#include "uikit/progressbar.h"
#include "uikit/sourcelist.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"
#include "uikit/userdefaultscontroller.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QScrollBar>
#include <QTableView>
#include <QTextEdit>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

enum Tool {
    Information = 0,
    Defrag = 1,
    Lorvex = 2,
    Repair = 3,
    Scan = 4,
    Vigilor = 5,
    Integrity = 6,
    Initialize = 7,
    Repartition = 8,
    Duplicate = 9,
    Shred = 10,
    Benchtest = 11,
    SectorEdit = 12,
};

QString galleryFolder()
{
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    return folder;
}

// The simulated machine with the program's panes, the engines' commands
// kept here (no daemon), the window at its first size.
class WindowGallery : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerToolPanes(); }
    void SetUp() override
    {
        port = std::make_shared<tools::test::FakePort>();
        tools::EngineCommandPort::install(port);
        ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", false);
        f = std::make_unique<AppFixture>(true);
        pumpQueued();
    }
    void TearDown() override
    {
        if (MainWindowController *w = f ? &f->window() : nullptr) {
            if (ToolController *tool = w->currentTool(); tool && tool->delegate())
                tool->delegate()->leavingTool();
        }
        f.reset();
        tools::EngineCommandPort::install(nullptr);
    }
    MainWindowController &w() { return f->window(); }
    QImage grab(const QString &name)
    {
        pumpQueued();
        const QImage image = w().window()->grab().toImage();
        EXPECT_TRUE(image.save(galleryFolder() + "/window-" + name + ".png")) << name.toStdString();
        return image;
    }
    void open(int tool)
    {
        ASSERT_TRUE(w().runEntry(tool));
        w().newEntry(tool);
        pumpQueued();
    }
    // A point of `view` in the window's picture.
    QPoint inWindow(QWidget *view, const QPointF &point)
    {
        return view->mapTo(w().window(), point.toPoint());
    }

    std::shared_ptr<tools::test::FakePort> port;
    std::unique_ptr<AppFixture> f;
};

// How far apart two colours are, channel by channel.
int distance(const QColor &a, const QColor &b)
{
    return std::max({std::abs(a.red() - b.red()),
                     std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
}

// Texts of the window that do not fit their frames, or whose frames lie
// outside what their parents show: one line each.
QStringList textsOutsideTheirFrames(QWidget *window, const QString &skipInside = QString())
{
    QStringList faults;
    const QRect windowArea = window->rect();
    for (QWidget *view : window->findChildren<QWidget *>()) {
        if (!view->isVisibleTo(window) || view->width() <= 0 || view->height() <= 0)
            continue;
        // What scrolls is cut by its scroll area on purpose.
        bool scrolled = false;
        for (QWidget *parent = view->parentWidget(); parent && parent != window;
             parent = parent->parentWidget())
            scrolled = scrolled || qobject_cast<QAbstractScrollArea *>(parent);
        if (scrolled)
            continue;
        if (!skipInside.isEmpty()) {
            bool inside = false;
            for (QWidget *parent = view->parentWidget(); parent && parent != window;
                 parent = parent->parentWidget())
                inside = inside || parent->objectName() == skipInside;
            if (inside)
                continue;
        }
        QString text;
        QSize needed;
        if (auto *field = dynamic_cast<ui::TextField *>(view)) {
            text = field->stringValue();
            if (text.trimmed().isEmpty())
                continue;
            if (field->wraps()) {
                const auto lines = ui::layOutAttributedString(field->attributedStringValue(),
                                                              field->cellFont(),
                                                              field->width(),
                                                              1e6,
                                                              Qt::AlignLeading);
                const double bottom = lines.empty() ? 0 : lines.back().rect.bottom();
                needed = QSize(field->width(), int(std::ceil(bottom - 0.5)));
            } else {
                QFont font = field->cellFont();
                const auto &value = field->attributedStringValue();
                if (value.length() > 0 && value.attributesAt(0).font)
                    font = *value.attributesAt(0).font;
                const QFontMetricsF metrics(font);
                needed = QSize(int(std::ceil(metrics.horizontalAdvance(text) - 0.5)),
                               int(std::ceil(metrics.height() - 0.5)));
            }
        } else if (auto *label = qobject_cast<QLabel *>(view)) {
            text = label->text();
            if (text.trimmed().isEmpty() || label->textFormat() == Qt::RichText)
                continue;
            needed = label->wordWrap()
                         ? QSize(label->width(), label->heightForWidth(label->width()))
                         : label->sizeHint();
        } else {
            continue;
        }
        // The frame inside each parent up to the window; a view moved
        // wholly out of its parent (a panel slid away) is not shown at all.
        const QRect frame(view->mapTo(window, QPoint(0, 0)), view->size());
        QRect shown = windowArea;
        for (QWidget *parent = view->parentWidget(); parent && parent != window;
             parent = parent->parentWidget())
            shown &= QRect(parent->mapTo(window, QPoint(0, 0)), parent->size());
        if (!shown.intersects(frame))
            continue;
        const QString what = QStringLiteral("%1 \"%2\"").arg(view->objectName(), text.left(40));
        if (needed.width() > view->width() + 1 || needed.height() > view->height() + 1)
            faults << QStringLiteral("%1 needs %2x%3 in %4x%5")
                          .arg(what)
                          .arg(needed.width())
                          .arg(needed.height())
                          .arg(view->width())
                          .arg(view->height());
        if (!shown.contains(frame))
            faults << QStringLiteral("%1 is cut by its parents' edges").arg(what);
    }
    return faults;
}

} // namespace

TEST_F(WindowGallery, TheArenaShowsEachToolsIconAtItsPlace)
{
    const QSize defaultSize = w().window()->size();
    // Every tool has its picture, as the arena, the header and the side bar
    // show it; no tool falls back to letters.
    for (ToolController *tool : w().tools()) {
        EXPECT_FALSE(tool->icon().isNull()) << tool->title().toStdString();
        EXPECT_GE(tool->icon().width(), 128) << tool->title().toStdString();
    }
    for (bool first : {true, false}) {
        w().menuController()->showMainMenu(first);
        const QImage picture = grab(first ? "arena-first-page" : "arena-second-page");
        EXPECT_EQ(w().window()->size(), defaultSize);
        QWidget *menu = w().menuController()->view();
        const int entries = first ? 7 : int(w().tools().size()) - 5;
        const std::vector<QRectF> spots = ui::arenaEntryFractions(entries, first);
        for (int i = 0; i < entries; ++i) {
            const QRectF &s = spots[size_t(i)];
            const QPointF centre((s.x() + s.width() / 2) * menu->width(),
                                 menu->height() - (s.y() + s.height() / 2) * menu->height());
            const QPoint at = inWindow(menu, centre);
            // The stage beside the entries at the same height, and the
            // picture across the entry's middle: an icon is drawn there.
            const QColor stage = picture.pixelColor(inWindow(menu, QPointF(3, centre.y())));
            int differing = 0;
            for (int dx = -12; dx <= 12; dx += 3)
                for (int dy = -12; dy <= 12; dy += 3)
                    differing += distance(picture.pixelColor(at + QPoint(dx, dy)), stage) > 60;
            EXPECT_GT(differing, 15) << (first ? "first" : "second") << " page, entry " << i;
        }
    }
    w().menuController()->showMainMenu(true);
}

TEST_F(WindowGallery, TheSourceListMarksRefusedMediaAndShowsTheSelection)
{
    open(Scan);
    w().showDrives();
    w().selectMedia((*f)["sdb"]);
    const QImage picture = grab("source-list-scan-drives");
    // loop0 (a disk image) is refused by Scan: its row carries the stop
    // sign over the icon's lower right corner; sdb (selectable) carries none.
    auto *table = w().window()->findChild<QTableView *>("driveList");
    ASSERT_TRUE(table) << "the drive table";
    ui::DeviceListCell cell;
    cell.setAlignment(Qt::AlignHCenter); // as the window's rows
    auto badgeIsRed = [&](const char *medium) {
        const int row = [&] {
            for (int r = 0; r < w().driveModel()->rowCount(); ++r)
                if (w().driveModel()->mediumAt(r) == (*f)[medium])
                    return r;
            return -1;
        }();
        EXPECT_GE(row, 0) << medium;
        const QRect frame = table->visualRect(table->model()->index(row, 0));
        // The sign's red above its white bar.
        const QRectF badge = cell.disabledSymbolRectForBounds(QRectF(frame));
        const QPoint at = inWindow(table->viewport(), badge.center() - QPointF(0, 7));
        const QColor c = picture.pixelColor(at);
        return c.red() > 150 && c.green() < 90 && c.blue() < 90;
    };
    EXPECT_TRUE(badgeIsRed("loop0"));
    EXPECT_FALSE(badgeIsRed("sdb"));
    // The selected row's ring keeps clear of its name: no ring blue across
    // the top of the name's band.
    for (int r = 0; r < w().driveModel()->rowCount(); ++r) {
        if (w().driveModel()->mediumAt(r) != (*f)["sdb"])
            continue;
        const QRectF frame(table->visualRect(table->model()->index(r, 0)));
        const QRectF title = cell.titleRectForBounds(frame);
        int blue = 0;
        for (double x = title.left(); x < title.right(); x += 1)
            for (double y = title.top(); y < title.top() + 4; y += 1) {
                const QColor c = picture.pixelColor(inWindow(table->viewport(), QPointF(x, y)));
                blue += c.blue() > 200 && c.red() < 90;
            }
        EXPECT_EQ(blue, 0) << "ring pixels over the name";
    }
    EXPECT_TRUE(textsOutsideTheirFrames(w().window()).isEmpty())
        << textsOutsideTheirFrames(w().window()).join("\n").toStdString();

    // The volumes of Defrag: the HFS+ volume selected, the ext4 one refused.
    open(Defrag);
    w().showVolumes();
    w().selectMedia((*f)["sdb2"]);
    grab("source-list-defrag-volumes");
}

TEST_F(WindowGallery, TheMonitorSwitchShowsItsTwoStates)
{
    open(Vigilor);
    auto *button = w().window()->findChild<ui::QMOnOffButton *>("onOffButton");
    ASSERT_TRUE(button);
    auto *state = w().window()->findChild<QLabel *>("onOffState");
    ASSERT_TRUE(state);
    QImage pictures[2];
    for (bool on : {false, true}) {
        button->setOnAnimated(on, false);
        pictures[on] = grab(on ? "tool-vigilor-on" : "tool-vigilor-off");
        EXPECT_EQ(state->text(), on ? "On" : "Off");
        EXPECT_EQ(state->palette().color(QPalette::WindowText),
                  ui::OnColorTransformer::transformedValue(on));
        EXPECT_TRUE(textsOutsideTheirFrames(w().window()).isEmpty())
            << textsOutsideTheirFrames(w().window()).join("\n").toStdString();
    }
    // The light tab sits at the left end when off, at the right end when
    // on; the recessed track shows where it is not.
    const QPoint left = inWindow(button, QPointF(10, button->height() / 2.0));
    const QPoint right = inWindow(button, QPointF(button->width() - 10, button->height() / 2.0));
    EXPECT_GT(pictures[0].pixelColor(left).lightness(),
              pictures[0].pixelColor(right).lightness() + 30);
    EXPECT_GT(pictures[1].pixelColor(right).lightness(),
              pictures[1].pixelColor(left).lightness() + 30);
    ui::UserDefaultsController::shared().setValue("BackgroundMonitor", QVariant());
}

TEST_F(WindowGallery, EachToolsMainViewKeepsItsTextsInsideTheirFrames)
{
    const struct
    {
        int tool;
        const char *name;
        const char *medium; // selected, or none
        bool drive;
        const char *skipInside; // a box that lays out its own rows
    } views[] = {
        {Information, "information", "sdb2", false, nullptr},
        {Defrag, "defrag", "sdb2", false, nullptr},
        {Lorvex, "lorvex", nullptr, false, "rsSummary"},
        {Repartition, "repartition", "md0", true, nullptr},
        {Duplicate, "duplicate", "sdb2", false, nullptr},
        {Shred, "shred", nullptr, false, nullptr},
        {Benchtest, "benchtest", "sdb", true, nullptr},
    };
    for (const auto &view : views) {
        SCOPED_TRACE(view.name);
        // The tools read what the program's bundle ships (the benchmark's
        // comparison profiles) from the bundle the build makes.
        if (view.tool == Benchtest)
            QMBundleInfo::setMainBundlePath(KR_BINARY_DIR "/Korvane.app");
        open(view.tool);
        if (view.medium) {
            if (view.drive)
                w().showDrives();
            else
                w().showVolumes();
            w().selectMedia((*f)[view.medium]);
        }
        if (view.tool == Defrag) {
            // A map as the engine hands it on.
            QByteArray bits(2048, char(0));
            for (int i = 0; i < bits.size(); ++i)
                bits[i] = char(i % 7 == 0 ? 0x0F : (i % 3 ? 0xFF : 0x00));
            if (port->lastDelegate) {
                port->lastDelegate->progressReport(
                    Value::dictionary({{"data", Value(Value::Data(bits.begin(), bits.end()))},
                                       {"metadataZone_endBlock", Value(uint64_t(400))}}));
                port->lastDelegate->progressReport(Value::dictionary(
                    {{"fragPercent", Value(int64_t(95))}, {"fragBlocks", Value(uint64_t(9000))}}));
                port->lastDelegate->endAsyncCommand(Value::dictionary({}));
            }
        }
        const QImage picture = grab(QStringLiteral("tool-%1").arg(QString::fromLatin1(view.name)));
        if (view.tool == Benchtest) {
            // Before any pop-up is touched the graph shows the comparison
            // profile the pop-up names: its blue bars stand in the plot.
            auto *systems = w().window()->findChild<QComboBox *>("systemTypePopup");
            auto *graph = w().window()->findChild<QWidget *>("graphView");
            ASSERT_TRUE(systems && graph);
            EXPECT_EQ(systems->currentText(), "Linux loop device");
            int blue = 0;
            const QRect area(inWindow(graph, QPointF(0, 0)), graph->size());
            for (int y = area.top(); y <= area.bottom(); y += 2)
                for (int x = area.left(); x <= area.right(); x += 2) {
                    const QColor c = picture.pixelColor(x, y);
                    blue += c.blue() > 90 && c.red() < 40 && c.green() < 40;
                }
            EXPECT_GT(blue, 500) << "no profile bars";
            QMBundleInfo::setMainBundlePath({});
        }
        // Long texts open at their first line.
        for (QTextEdit *text : w().window()->findChildren<QTextEdit *>()) {
            if (!text->isVisibleTo(w().window()))
                continue;
            EXPECT_EQ(text->verticalScrollBar()->value(), 0) << text->objectName().toStdString();
        }
        const QStringList faults = textsOutsideTheirFrames(
            w().window(), view.skipInside ? QString::fromLatin1(view.skipInside) : QString());
        EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
    }
}

TEST_F(WindowGallery, ARunsProgressTextsStayBetweenTheSideBars)
{
    // The perform layout of the defragment tool, as a run shows it: the
    // tool's name over the bar and the engine's latest line under it.
    open(Defrag);
    w().showVolumes();
    w().selectMedia((*f)["sdb2"]);
    ToolController *tool = w().tools()[Defrag];
    tool->animatePerform(true);
    pumpQueued();
    const ToolInterface &o = tool->outlets();
    ASSERT_TRUE(o.progressDescription);
    o.progressDescription->setAttributedStringValue(ui::TextFormat::attributedProgressNormalString(
        QStringLiteral("Moved 1,234 of 5,678 fragmented files (21 MB of 96 MB)")));
    o.percentageBar->setDoubleValue(37);
    grab("tool-defrag-perform");
    const QStringList faults = textsOutsideTheirFrames(w().window());
    EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
    // The texts start right of the left side bar.
    const int leftBar
        = w().statusBarLeft()->mapTo(w().window(), QPoint(0, 0)).x() + w().statusBarLeft()->width();
    for (QWidget *text : {static_cast<QWidget *>(o.progressName.data()),
                          static_cast<QWidget *>(o.progressDescription.data())})
        EXPECT_GE(text->mapTo(w().window(), QPoint(0, 0)).x(), leftBar)
            << text->objectName().toStdString();
    tool->animatePerform(false);
}

TEST_F(WindowGallery, TheRepartitionAddViewNamesItsFieldsAndUnit)
{
    open(Repartition);
    w().showDrives();
    w().selectMedia((*f)["md0"]);
    auto *add = w().window()->findChild<QAbstractButton *>("tvAddButton");
    ASSERT_TRUE(add);
    if (add->isEnabled()) {
        add->click();
        pumpQueued();
    }
    grab("tool-repartition-add");
    auto *unit = w().window()->findChild<QLabel *>("sizeUnitLabel");
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->text(), "GB");
    const QStringList faults = textsOutsideTheirFrames(w().window());
    EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
}

TEST_F(WindowGallery, ControlsTheUserCannotUseAreHiddenOrDisabled)
{
    // Information and Vigilor have no Start action: no Start button.
    for (int tool : {Information, Vigilor}) {
        open(tool);
        EXPECT_FALSE(w().tools()[size_t(tool)]->outlets().startPerform) << tool;
        EXPECT_FALSE(w().statusBarRight()->findChild<QAbstractButton *>("startPerform")) << tool;
    }
    // Shred's Start follows what the pane allows: nothing chosen, nothing
    // to start.
    open(Shred);
    QAbstractButton *start = w().tools()[Shred]->outlets().startPerform;
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->isEnabled());
    w().showVolumes();
    w().selectMedia((*f)["sdb2"]);
    EXPECT_TRUE(start->isEnabled());
    // The Disk menu's Unmount only for a mounted selection, Mount only for
    // one that can be mounted and is not.
    EXPECT_TRUE(w().selectionCanBeUnmounted());
    EXPECT_FALSE(w().selectionCanBeMounted());
    open(Information);
    w().showDrives();
    w().selectMedia((*f)["sdd"]);
    EXPECT_FALSE(w().selectionCanBeUnmounted());
}
