// The plan tab strip offscreen: the strip's and the buttons' geometry, the
// badge and the name by count, the spinner turning on the delayed calls'
// clock and moving the badge, selection by clicks (a disabled tab included),
// what the buttons, the badge and the panel draw, the accessibility texts;
// then in the pane: a searching plan's spinner and its disabled tabs still
// showing their plans' results; and the strip's picture for the gallery.

#include "app/localized.h"
#include "app/spacerecovery/itemsearchcontroller.h"
#include "app/tools/recoverspace/checkboxbutton.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "app/tools/recoverspace/rstabview.h"
#include "app/tools/recoverspace/tests/pumpevents.h"
#include "framework/product/standarddefaults.h"
#include "kittest.h"
#include "platform/delayedcalls.h"
#include "platform/runloop.h"
#include "tests/support/tempdir.h"
#include "uikit/drawinghelpers.h"
#include "uikit/imagebuttons.h"
#include "uikit/progressbar.h"
#include "uikit/style.h"
#include "uikit/textfield.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFontMetricsF>
#include <QStackedWidget>
#include <QTest>

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

namespace kr::app::test::tabstrip {
namespace {

using namespace std::chrono_literals;
using ui::test::colorNear;
using ui::test::pixelAt;
using ui::test::renderView;

struct RecordingDelegate : RSTabViewDelegate
{
    void tabViewDidSelectItem(RSTabView *tabView, RSTabViewItem *item) override
    {
        strips.push_back(tabView);
        items.push_back(item);
    }
    std::vector<RSTabView *> strips;
    std::vector<RSTabViewItem *> items;
};

int spinnersOn(const RSTabButtonView &button)
{
    int n = 0;
    for (QWidget *child : button.findChildren<QWidget *>())
        n += dynamic_cast<RSTabSpinner *>(child) != nullptr;
    return n;
}

// A strip of `n` tabs, each showing a plain view of its own.
struct Strip
{
    explicit Strip(int n, QSize size = QSize(600, 400))
    {
        view.resize(size);
        for (int i = 0; i < n; ++i) {
            auto *content = new QWidget;
            content->setObjectName(QString("content%1").arg(i));
            RSTabViewItem *item = view.addTabItemWithView(content);
            item->setLabel(QString("Plan %1").arg(i));
            items.push_back(item);
            contents.push_back(content);
        }
        view.setDelegate(&delegate);
        view.show();
    }
    RSTabButtonView *button(int i) const { return items[size_t(i)]->tabButton(); }

    RSTabView view;
    RecordingDelegate delegate;
    std::vector<RSTabViewItem *> items;
    std::vector<QWidget *> contents;
};

QColor white(double w)
{
    return ui::calibratedWhite(w);
}

TEST(RSTabView, StripAndButtonsKeepTheirPlacesAsTheStripGrowsAndTabsHide)
{
    Strip s(3);
    EXPECT_EQ(s.view.leftView()->geometry(), QRect(0, 0, 190, 400));
    EXPECT_EQ(s.view.rightView()->geometry(), QRect(190, 0, 410, 400));
    EXPECT_EQ(s.view.innerTabView()->geometry(), QRect(0, 0, 410, 400));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.button(i)->parentWidget(), s.view.leftView());
        EXPECT_EQ(s.button(i)->geometry(), QRect(0, 28 + 32 * i, 190, 28)) << i;
        EXPECT_EQ(s.view.tabViewItemForTabButton(s.button(i)), s.items[size_t(i)]);
        EXPECT_EQ(s.items[size_t(i)]->view(), s.contents[size_t(i)]);
        EXPECT_TRUE(s.view.innerTabView()->isAncestorOf(s.contents[size_t(i)]));
    }
    // Hiding a tab leaves the others where they are.
    s.items[1]->setHidden(true);
    EXPECT_TRUE(s.items[1]->isHidden());
    EXPECT_TRUE(s.button(1)->isHidden());
    EXPECT_EQ(s.button(2)->geometry(), QRect(0, 92, 190, 28));
    // A taller, wider strip: the buttons keep their distance from the top,
    // the panel and the content follow the size.
    s.view.resize(700, 520);
    EXPECT_EQ(s.view.leftView()->geometry(), QRect(0, 0, 190, 520));
    EXPECT_EQ(s.view.rightView()->geometry(), QRect(190, 0, 510, 520));
    EXPECT_EQ(s.view.innerTabView()->geometry(), QRect(0, 0, 510, 520));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.button(i)->geometry(), QRect(0, 28 + 32 * i, 190, 28)) << i;
    // The panel: white 0.87, bordered in white 0.65, all corners rounded.
    EXPECT_TRUE(colorNear(s.view.rightView()->backgroundColor(), white(0.87), 1));
    ASSERT_TRUE(s.view.rightView()->borderColor());
    EXPECT_TRUE(colorNear(*s.view.rightView()->borderColor(), white(0.65), 1));
    EXPECT_EQ(s.view.rightView()->corners(), 30);
    // A content view set on the panel fills it and follows it.
    auto *content = new QWidget;
    s.view.setContentView(content);
    EXPECT_EQ(content->parentWidget(), s.view.rightView());
    EXPECT_EQ(content->geometry(), QRect(0, 0, 510, 520));
    s.view.resize(650, 300);
    EXPECT_EQ(content->geometry(), QRect(0, 0, 460, 300));
}

TEST(RSTabView, TheBadgeAndTheNameFollowTheCount)
{
    const QFontMetricsF bold(RSCountView::countFont());
    struct Case
    {
        uint32_t count;
        bool hidden;
    };
    const Case cases[] = {{0, true}, {7, false}, {42, false}, {123456789, false}};
    for (const Case &c : cases) {
        RSTabButtonView button("Large Files");
        button.setCount(c.count);
        const QSize badge = RSCountView::sizeForCount(c.count);
        const double text = bold.horizontalAdvance(RSCountView::textForCount(c.count));
        EXPECT_EQ(badge.width(), std::max(22, int(std::ceil(text)) + 12)) << c.count;
        EXPECT_EQ(badge.height(), 14);
        EXPECT_EQ(button.countView()->geometry(),
                  QRect(190 - 4 - badge.width(), 7, badge.width(), 14))
            << c.count;
        EXPECT_EQ(button.nameField()->geometry(), QRect(4, 7, 190 - 4 - badge.width() - 4, 14))
            << c.count;
        EXPECT_EQ(button.countView()->countIsHidden(), c.hidden);
        EXPECT_EQ(button.countView()->countField()->isHidden(), c.hidden);
        EXPECT_EQ(button.count(), c.count);
    }
    // Count 0: the name reaches 26 short of the right edge.
    RSTabButtonView empty("Large Files");
    EXPECT_EQ(empty.nameField()->geometry().right() + 1, 190 - 26);
    EXPECT_EQ(RSCountView::sizeForCount(7).width(), 22);
    EXPECT_GT(RSCountView::sizeForCount(123456789).width(), 22);

    // A wide count shortens the name, truncated at its end.
    RSTabButtonView wide("Cache/Temporary Items of every user");
    wide.setCount(123456789);
    const QString shown = wide.nameField()->stringValue();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_LE(QFontMetricsF(wide.nameField()->cellFont()).horizontalAdvance(shown),
              wide.nameField()->width());
    wide.setCount(0);
    EXPECT_GT(wide.nameField()->stringValue().size(), shown.size());
    RSTabButtonView fits("Large Files");
    fits.setCount(123456789);
    EXPECT_EQ(fits.nameField()->stringValue(), "Large Files");
    EXPECT_EQ(wide.title(), "Cache/Temporary Items of every user");
    // The name: white 0.2 with its etched shadow, label font of 11.
    EXPECT_TRUE(colorNear(wide.nameField()->textColor(), white(0.2), 1));
    EXPECT_DOUBLE_EQ(ui::fontPixelSize(wide.nameField()->cellFont()), 11.0);
    EXPECT_DOUBLE_EQ(ui::fontPixelSize(RSCountView::countFont()), 11.0);
    EXPECT_TRUE(RSCountView::countFont().bold());
}

class DelayedClock : public ::testing::Test
{
protected:
    void SetUp() override { DelayedCalls::main().useManualClock(); }
    void TearDown() override { DelayedCalls::main().useRealClock(); }
};

TEST_F(DelayedClock, TheSpinnerTurnsOnTheDelayedCallsClockAndMovesTheBadge)
{
    RSTabButtonView button("Duplicate Files");
    button.setCount(42);
    const QRect rest = button.countView()->geometry();
    button.startAnimation();
    button.startAnimation();
    EXPECT_EQ(spinnersOn(button), 1);
    RSTabSpinner *spinner = button.progress();
    ASSERT_TRUE(spinner);
    EXPECT_EQ(spinner->geometry(), QRect(190 - 4 - 16, 6, 16, 16));
    EXPECT_TRUE(spinner->isSpinning());
    EXPECT_EQ(button.countView()->geometry(), rest.translated(-(16 + 4), 0));
    EXPECT_EQ(button.nameField()->geometry().right() + 1, rest.x() - 20);

    // It turns one pole per tick of the clock, and only then.
    const double angle = spinner->startAngle();
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(spinner->startAngle(), angle);
    DelayedCalls::main().advance(std::chrono::milliseconds(50));
    EXPECT_NE(spinner->startAngle(), angle);
    const double turned = spinner->startAngle();
    const QImage before = spinner->grab().toImage();
    DelayedCalls::main().advance(std::chrono::milliseconds(50));
    EXPECT_NEAR(spinner->startAngle(), turned - 2 * M_PI / 12, 1e-9);
    const QImage after = spinner->grab().toImage();
    EXPECT_NE(before, after);
    // Its poles are drawn: something dark inside its square.
    int ink = 0;
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x)
            ink += qAlpha(after.pixel(x, y)) > 100;
    EXPECT_GT(ink, 10);

    // Stopped: gone, the badge back at the right edge, nothing left to run.
    button.stopAnimation();
    EXPECT_EQ(button.progress(), nullptr);
    EXPECT_EQ(spinnersOn(button), 0);
    EXPECT_EQ(button.countView()->geometry(), rest);
    DelayedCalls::main().advance(std::chrono::milliseconds(200));
    // Stopping twice is harmless; starting again makes a new spinner.
    button.stopAnimation();
    button.startAnimation();
    EXPECT_EQ(spinnersOn(button), 1);
}

TEST(RSTabView, OneTabIsOnAfterEveryClickAndDisabledTabsStillTakeClicks)
{
    Strip s(3);
    s.view.selectTabItem(s.items[0]);
    EXPECT_TRUE(s.button(0)->isChecked());
    EXPECT_FALSE(s.button(1)->isChecked());
    EXPECT_EQ(s.view.selectedTabItem(), s.items[0]);
    ASSERT_EQ(s.delegate.items.size(), 1u);
    EXPECT_EQ(s.delegate.items[0], s.items[0]);
    EXPECT_EQ(s.delegate.strips[0], &s.view);

    const auto onButtons = [&] {
        int n = 0;
        for (int i = 0; i < 3; ++i)
            n += s.button(i)->isChecked();
        return n;
    };
    QTest::mouseClick(s.button(1), Qt::LeftButton, {}, QPoint(40, 14));
    EXPECT_EQ(onButtons(), 1);
    EXPECT_TRUE(s.button(1)->isChecked());
    EXPECT_EQ(s.view.selectedTabItem(), s.items[1]);
    EXPECT_EQ(s.view.innerTabView()->currentWidget(), s.contents[1]);
    ASSERT_EQ(s.delegate.items.size(), 2u);
    EXPECT_EQ(s.delegate.items[1], s.items[1]);

    // The selected tab takes no clicks, from the mouse or the keyboard.
    QTest::mouseClick(s.button(1), Qt::LeftButton, {}, QPoint(40, 14));
    QTest::keyClick(s.button(1), Qt::Key_Space);
    EXPECT_TRUE(s.button(1)->isChecked());
    EXPECT_EQ(onButtons(), 1);
    EXPECT_EQ(s.delegate.items.size(), 2u);

    // A disabled tab: the flag reaches its plan's box, the button still
    // selects on a click and shows its content; the name keeps its colour.
    s.items[2]->setEnabled(false);
    EXPECT_FALSE(s.items[2]->enabled());
    EXPECT_FALSE(s.button(2)->enabled());
    EXPECT_FALSE(s.button(2)->checkbox()->isEnabled());
    EXPECT_TRUE(s.button(2)->isEnabled());
    EXPECT_TRUE(colorNear(s.button(2)->nameField()->textColor(), white(0.2), 1));
    QTest::mouseClick(s.button(2), Qt::LeftButton, {}, QPoint(180, 14));
    EXPECT_TRUE(s.button(2)->isChecked());
    EXPECT_EQ(onButtons(), 1);
    EXPECT_EQ(s.view.innerTabView()->currentWidget(), s.contents[2]);
    ASSERT_EQ(s.delegate.items.size(), 3u);
    EXPECT_EQ(s.delegate.items[2], s.items[2]);
    s.items[2]->setEnabled(true);
    EXPECT_TRUE(s.items[2]->enabled());
    EXPECT_TRUE(s.button(2)->checkbox()->isEnabled());

    // The keyboard selects an off tab as a click does.
    QTest::keyClick(s.button(0), Qt::Key_Space);
    EXPECT_TRUE(s.button(0)->isChecked());
    EXPECT_EQ(onButtons(), 1);
    EXPECT_EQ(s.view.selectedTabItem(), s.items[0]);
}

TEST(RSTabView, ItemsForwardToTheirButtons)
{
    Strip s(1);
    RSTabViewItem *item = s.items[0];
    RSTabButtonView *button = s.button(0);
    item->setLabel("Large Files");
    EXPECT_EQ(item->label(), "Large Files");
    EXPECT_EQ(button->title(), "Large Files");
    item->setCount(5'000'000'000ULL);
    EXPECT_EQ(item->count(), 5'000'000'000ULL);
    EXPECT_EQ(button->count(), uint32_t(5'000'000'000ULL));
    item->setCount(12);
    EXPECT_EQ(button->count(), 12u);
    item->setState(true);
    EXPECT_TRUE(item->state());
    EXPECT_TRUE(button->checkbox()->isChecked());
    item->setState(false);
    EXPECT_FALSE(button->checkbox()->isChecked());
    item->setToolTip("Files larger than 10 MB");
    EXPECT_EQ(item->toolTip(), "Files larger than 10 MB");
    EXPECT_EQ(button->toolTip(), "Files larger than 10 MB");
    item->startAnimation();
    EXPECT_TRUE(button->progress());
    item->stopAnimation();
    EXPECT_FALSE(button->progress());
    // The hidden box: 18 x 18 at x 4, not on the tab.
    EXPECT_EQ(button->checkbox()->geometry(), QRect(4, 5, 18, 18));
    EXPECT_FALSE(button->isAncestorOf(button->checkbox()));
}

TEST(RSTabView, ButtonsBadgesAndPanelDrawTheirShades)
{
    // Off: from white 0.87 at the bottom to 0.95 at the top.
    RSTabButtonView button("Large Files");
    QImage picture = renderView(&button);
    const QColor bottom = pixelAt(picture, {95, 2}), top = pixelAt(picture, {95, 25});
    EXPECT_GT(top.lightness() - bottom.lightness(), 10);
    EXPECT_TRUE(colorNear(pixelAt(picture, {95, 14}), white(0.91), 4));
    // The outline in white 0.65 along the top, bottom and left; open to the
    // right, where the panel joins; the left corners rounded.
    EXPECT_TRUE(colorNear(pixelAt(picture, {95, 0}, false), white(0.65), 3));
    EXPECT_TRUE(colorNear(pixelAt(picture, {95, 27}, false), white(0.65), 3));
    EXPECT_TRUE(colorNear(pixelAt(picture, {0, 14}, false), white(0.65), 3));
    EXPECT_GT(pixelAt(picture, {189, 14}, false).lightness(), 200);
    EXPECT_LT(pixelAt(picture, {0, 0}, false).alpha(), 60);
    EXPECT_EQ(pixelAt(picture, {189, 0}, false).alpha(), 255);

    // On: from white 0.75 at the left to 0.87 at the right.
    button.setChecked(true);
    picture = renderView(&button);
    EXPECT_TRUE(colorNear(pixelAt(picture, {2, 14}), white(0.75), 4));
    EXPECT_TRUE(colorNear(pixelAt(picture, {187, 14}), white(0.87), 4));
    EXPECT_TRUE(colorNear(pixelAt(picture, {95, 4}), pixelAt(picture, {95, 24}), 1));

    // Pressed: from white 0.65 at the left.
    RSTabButtonView pressed("Duplicate Files");
    pressed.show();
    QTest::mousePress(&pressed, Qt::LeftButton, {}, QPoint(40, 14));
    ASSERT_TRUE(pressed.isDown());
    picture = renderView(&pressed);
    EXPECT_TRUE(colorNear(pixelAt(picture, {2, 14}), white(0.65), 4));
    QTest::mouseRelease(&pressed, Qt::LeftButton, {}, QPoint(40, 14));
    EXPECT_TRUE(pressed.isChecked());

    // The badge: nothing at 0, else a grey capsule with the count.
    RSCountView badge;
    badge.resize(RSCountView::sizeForCount(0));
    picture = renderView(&badge);
    int drawn = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            drawn += qAlpha(picture.pixel(x, y)) != 0;
    EXPECT_EQ(drawn, 0);
    badge.setCount(5);
    badge.resize(RSCountView::sizeForCount(5));
    picture = renderView(&badge);
    EXPECT_TRUE(colorNear(pixelAt(picture, {3, 7}), white(0.6), 3));
    EXPECT_LT(pixelAt(picture, {0, 0}).alpha(), 60);
    int light = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            light += QColor(picture.pixel(x, y)).lightness() > 200
                     && qAlpha(picture.pixel(x, y)) > 200;
    EXPECT_GT(light, 3);

    // The panel: white 0.87 inside its white 0.65 border, corners rounded.
    RSSimpleView panel;
    panel.resize(100, 60);
    panel.setBackgroundColor(white(0.87));
    panel.setBorderColor(white(0.65));
    panel.setCorners(ui::RoundRectAllCorners);
    picture = renderView(&panel);
    EXPECT_TRUE(colorNear(pixelAt(picture, {50, 30}), white(0.87), 2));
    EXPECT_TRUE(colorNear(pixelAt(picture, {50, 0}, false), white(0.65), 3));
    EXPECT_TRUE(colorNear(pixelAt(picture, {0, 30}, false), white(0.65), 3));
    EXPECT_LT(pixelAt(picture, {0, 0}, false).alpha(), 60);
    EXPECT_LT(pixelAt(picture, {99, 59}, false).alpha(), 60);
    // Without a border the fill reaches the edge.
    panel.setBorderColor(std::nullopt);
    picture = renderView(&panel);
    EXPECT_TRUE(colorNear(pixelAt(picture, {50, 0}, false), white(0.87), 2));
}

TEST(RSTabView, AssistiveApplicationsReadTheStripAndItsTabs)
{
    Strip s(3);
    s.items[1]->setLabel("Duplicate Files");
    s.items[1]->setCount(3);
    QAccessibleInterface *button = QAccessible::queryAccessibleInterface(s.button(1));
    ASSERT_TRUE(button);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_EQ(button->text(QAccessible::Name), "Duplicate Files");
    EXPECT_EQ(button->text(QAccessible::Description), "Duplicate Files, 3 items found");
    EXPECT_EQ(button->text(kRSRoleDescriptionText), "Search item");
    EXPECT_EQ(button->childCount(), 0);

    QAccessibleInterface *strip = QAccessible::queryAccessibleInterface(&s.view);
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->role(), QAccessible::Grouping);
    for (QAccessible::Text t :
         {QAccessible::Help, QAccessible::Description, kRSRoleDescriptionText})
        EXPECT_EQ(strip->text(t), "Select one or more items.") << int(t);
    ASSERT_EQ(strip->childCount(), 2);
    EXPECT_EQ(strip->child(0)->object(), s.view.leftView());
    EXPECT_EQ(strip->child(1)->object(), s.view.rightView());
    EXPECT_EQ(strip->indexOfChild(strip->child(1)), 1);
    EXPECT_EQ(strip->child(0)->text(QAccessible::Description), "Lorvex Vesking Plans.");
    EXPECT_EQ(strip->child(1)->text(QAccessible::Description), "Lorvex results file list.");
    // A point over a tab answers its button; elsewhere no child: the strip
    // itself (never the strip as its own child).
    const QPoint overTab = s.button(1)->mapToGlobal(QPoint(50, 14));
    QAccessibleInterface *hit = strip->childAt(overTab.x(), overTab.y());
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->object(), s.button(1));
    const QPoint below = s.view.mapToGlobal(QPoint(50, 300));
    EXPECT_EQ(strip->childAt(below.x(), below.y()), nullptr);
    // A hidden tab is never hit.
    s.items[1]->setHidden(true);
    EXPECT_EQ(strip->childAt(overTab.x(), overTab.y()), nullptr);
}

// --- In the pane -------------------------------------------------------------------------

// A search that starts when asked and then waits for the test.
class HeldSearch : public KRItemSearchController
{
public:
    HeldSearch(std::string source, bool ignoring)
        : KRItemSearchController(std::move(source), ignoring)
    {}
    void findFilesLargerThan(uint64_t, std::optional<Value::Date>) override { markStarted(); }
    void findDuplicateFilesLargerThan(uint64_t) override { markStarted(); }
};

class PaneTabs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setStandardUserDefaults(std::make_shared<Defaults>("com.quenmoor.rstabs", prefs.path()));
        shared.toolView = new QWidget;
        shared.progressDescription = new ui::TextField;
        shared.percentageBar = new ui::ProgressbarWithPercentage;
        shared.abortDoneMessage = new ui::TextField;
        pane = std::make_unique<AniRecoverSpaceDelegate>(shared);
        pane->run().setSearchFactory([this](const std::string &source, bool ignoring) {
            auto search = std::make_shared<HeldSearch>(source, ignoring);
            searches.push_back(search);
            return search;
        });
        pane->toolView()->resize(800, 600);
        pane->toolView()->show();
        pane->prepareTool();
    }
    void TearDown() override
    {
        pane.reset();
        searches.clear();
        delete shared.toolView;
        delete shared.progressDescription;
        delete shared.percentageBar;
        delete shared.abortDoneMessage;
        setStandardUserDefaults(nullptr);
        DelayedCalls::main().useRealClock();
    }

    kr::test::TempDir prefs, tree;
    ToolInterface shared;
    std::unique_ptr<AniRecoverSpaceDelegate> pane;
    std::vector<std::shared_ptr<HeldSearch>> searches;
};

TEST_F(PaneTabs, ASearchingPlanSpinsInItsTabAndDisabledTabsStillShowTheirPlans)
{
    // Before a run every tab is enabled, none spins; the plans' labels.
    RSTabView *strip = pane->rsTabView();
    ASSERT_TRUE(strip);
    EXPECT_TRUE(pane->tabsView()->isAncestorOf(strip));
    EXPECT_EQ(pane->tabButton(0)->title(), "Large Files");
    EXPECT_EQ(pane->tabButton(1)->title(), "Duplicate Files");
    EXPECT_TRUE(pane->tabItem(0)->state());
    EXPECT_FALSE(pane->tabItem(4)->state());
    EXPECT_TRUE(pane->tabItem(0)->enabled());
    EXPECT_EQ(pane->tabButton(0)->geometry(), QRect(0, 28, 190, 28));
    EXPECT_EQ(pane->tabButton(1)->geometry(), QRect(0, 60, 190, 28));

    pane->setFile(QString::fromStdString(tree.path()));
    pane->willPerformAction();
    pane->performActionWithAC(nullptr);
    ASSERT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Searching);
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(pane->selectedTag(), 0);
    EXPECT_TRUE(pane->tabButton(0)->isChecked());
    // Searching: every tab disabled.
    for (int32_t tag : RSRecoverSpaceRun::tabOrder())
        EXPECT_FALSE(pane->tabItem(tag)->enabled()) << tag;

    // The large-file search begins: its tab spins and turns on the delayed
    // calls' clock; the other plan's tab does not spin yet.
    RSTabButtonView *large = pane->tabButton(0);
    searches[0]->queueStart();
    ASSERT_TRUE(recoverspace::pumpEventsUntil([&] { return large->progress() != nullptr; }));
    EXPECT_EQ(pane->tabButton(1)->progress(), nullptr);
    EXPECT_EQ(large->progress()->geometry(), QRect(170, 6, 16, 16));
    DelayedCalls::main().useManualClock();
    const double angle = large->progress()->startAngle();
    DelayedCalls::main().advance(std::chrono::milliseconds(50));
    EXPECT_NE(large->progress()->startAngle(), angle);
    DelayedCalls::main().useRealClock();
    // The pane while searching, for the gallery.
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    const QImage searching = pane->toolView()->grab().toImage();
    EXPECT_TRUE(searching.save(folder + "/recoverspace-searching-tabs.png"));
    const QPoint tabCentre = large->mapTo(pane->toolView(), QPoint(95, 14));
    EXPECT_TRUE(colorNear(searching.pixelColor(tabCentre), white(0.81), 4));

    // A disabled tab takes the click and shows its plan's results.
    RSTabButtonView *dupes = pane->tabButton(1);
    QTest::mouseClick(dupes, Qt::LeftButton, {}, QPoint(60, 14));
    EXPECT_EQ(pane->selectedTag(), 1);
    EXPECT_TRUE(dupes->isChecked());
    EXPECT_FALSE(large->isChecked());
    EXPECT_EQ(strip->innerTabView()->currentWidget(), pane->resultView(1));
    // Over the spinner too.
    QTest::mouseClick(large, Qt::LeftButton, {}, large->progress()->geometry().center());
    EXPECT_EQ(pane->selectedTag(), 0);
    EXPECT_EQ(strip->innerTabView()->currentWidget(), pane->resultView(0));

    // Both searches end: the spinners stop when the plans' workers finish,
    // the tabs are enabled again.
    searches[1]->queueStart();
    for (const auto &search : searches)
        search->queueCompletion();
    ASSERT_TRUE(recoverspace::pumpEventsUntil([&] {
        return pane->run().searchState() != RSRecoverSpaceRun::Searching && !large->progress()
               && !dupes->progress();
    }));
    for (int32_t tag : RSRecoverSpaceRun::tabOrder())
        EXPECT_TRUE(pane->tabItem(tag)->enabled()) << tag;
}

TEST(RSTabView, Gallery)
{
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    Strip s(4, QSize(520, 200));
    const char *labels[]
        = {"Large Files", "Duplicate Files", "Cache/Temporary Items", "Unused Localizations"};
    const uint32_t counts[] = {12, 0, 1234, 7};
    for (int i = 0; i < 4; ++i) {
        s.items[size_t(i)]->setLabel(labels[i]);
        s.items[size_t(i)]->setCount(counts[i]);
    }
    s.view.selectTabItem(s.items[0]);
    s.items[2]->startAnimation();
    const QImage picture = renderView(&s.view);
    EXPECT_TRUE(picture.save(folder + "/recoverspace-tabstrip.png"));
    // Drawn: the selected tab's gradient and the panel's grey.
    EXPECT_TRUE(colorNear(pixelAt(picture, {300, 100}), white(0.87), 2));
    EXPECT_GT(pixelAt(picture, {100, 200 - 28 - 14}).alpha(), 200);
}

} // namespace
} // namespace kr::app::test::tabstrip
