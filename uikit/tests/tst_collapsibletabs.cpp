/*
 * Tests the collapsible list, its header button and the gradient tab bar. The list fixture swaps
 * the list's animator for one that records a slide and sets the final frames at once, and it
 * writes delegate calls into the same log, so a test can check the order of events and then read
 * settled frames. The tab fixture sends mouse events straight to the bar and logs what the
 * delegate is asked and told. Tab rectangles are read after a rendering, since that lays the tabs
 * out. Frames and probe points are y-up, with 0 at the bottom edge.
 */
#include "listtest.h"
#include "uikit/collapsiblelist.h"
#include "uikit/colorview.h"
#include "uikit/gradienttabbar.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

using namespace kr::ui;
using kr::ui::test::colorNear;
using kr::ui::test::pixelAt;
using kr::ui::test::renderView;

namespace {

// A 200 x 300 list of three sections whose slides are recorded (and
// applied at once), with a delegate writing into the same log.
struct ListFixture : QMCollapsibleListDelegate
{
    QMCollapsibleList list;
    QList<QMCollapsibleListItem *> items;
    QStringList log;
    QList<QList<QRectF>> slides;

    ListFixture()
    {
        // With 300 in height and headers of 24, the open section gets 300 - 2 * 24 = 252, of which
        // 228 is content.
        list.resize(200, 300);
        for (const char *label : {"Drives", "Volumes", "Files and Folders"})
            items.append(QMCollapsibleListItem::itemWithLabel(label, new ColorView));
        list.setItems(items);
        // The delegate and the animator below refer to `this`, so the fixture must stay where it
        // was built.
        list.setDelegate(this);
        list.show();
        list.setAnimator([this](const QList<QWidget *> &views,
                                const QList<QRectF> &frames,
                                double duration,
                                AnimationBlockingMode mode) {
            // Reads as view count, seconds and mode: two views over a quarter of a second give
            // "slide 2 0.25 blocking".
            log.append(QStringLiteral("slide %1 %2 %3")
                           .arg(views.size())
                           .arg(duration)
                           .arg(mode == AnimationBlockingMode::Blocking ? "blocking" : "free"));
            slides.append(frames);
            // The frames are end positions, so setting them here lets a test read the final layout
            // without waiting.
            for (int i = 0; i < views.size(); ++i)
                setFrame(views[i], frames[i]);
        });
    }
    void listWillExpandItem(QMCollapsibleList *, QMCollapsibleListItem *item) override
    {
        // Sharing one log with the slides shows that the delegate hears of the opening before
        // anything moves.
        log.append(QStringLiteral("will expand %1").arg(item->label()));
    }
    QRectF frame(int i) const { return frameOf(items[i]->view()); }
    // The header's place in the list, y-up.
    QRectF header(int i) const
    {
        const QRectF view = frame(i);
        // The header is the top 24 of the section's frame: a frame at y = -228 with height 252 has
        // its header at y = 0.
        return QRectF(view.x(), view.y() + view.height() - 24, view.width(), 24);
    }
    // Clicks the real header button, so a disabled header refuses the click as it would for a
    // user.
    void click(int i) { QTest::mouseClick(items[i]->button(), Qt::LeftButton); }
};

} // namespace

TEST(QMCollapsibleList, LastSectionOpensBelowTheClosedHeaders)
{
    ListFixture f;
    EXPECT_EQ(f.list.indexOfExpandedItem(), 2);
    EXPECT_EQ(f.frame(2), QRectF(0, 0, 200, 252));
    EXPECT_EQ(f.items[2]->contentView()->height(), 228);
    EXPECT_TRUE(f.items[2]->contentView()->isVisibleTo(&f.list));
    // Closed headers stack down from the top edge: 300 - 24 = 276, then 252, which is where the
    // open section's frame ends.
    EXPECT_EQ(f.header(0), QRectF(0, 276, 200, 24));
    EXPECT_EQ(f.header(1), QRectF(0, 252, 200, 24));
    EXPECT_TRUE(f.items[0]->isCollapsed());
    EXPECT_FALSE(f.items[0]->contentView()->isVisibleTo(&f.list));
    EXPECT_EQ(f.items[0]->list(), &f.list);
    EXPECT_EQ(f.items[0]->button()->attributedTitle().string(), QStringLiteral("Drives"));
}

TEST(QMCollapsibleList, OpeningTheFirstSlidesTheOthersDownTogether)
{
    ListFixture f;
    f.click(0);
    ASSERT_EQ(f.log, QStringList({"will expand Drives", "slide 2 0.25 blocking"}));
    // Both sections below the first move down by one content height, 228. A closed section keeps
    // its height of 252 and hangs below the list's edge with its header in sight: the second lands
    // at 24 - 228 = -204, so its header is at -204 + 252 - 24 = 24.
    EXPECT_EQ(f.slides[0],
              QList<QRectF>({QRectF(0, 24, 200, 252).translated(0, -228),
                             QRectF(0, 0, 200, 252).translated(0, -228)}));
    EXPECT_EQ(f.list.indexOfExpandedItem(), 0);
    EXPECT_TRUE(f.items[1]->isCollapsed());
    EXPECT_TRUE(f.items[2]->isCollapsed());
    EXPECT_TRUE(f.items[0]->contentView()->isVisibleTo(&f.list));
    EXPECT_FALSE(f.items[2]->contentView()->isVisibleTo(&f.list));
    EXPECT_EQ(f.header(0), QRectF(0, 276, 200, 24));
    EXPECT_EQ(f.header(1), QRectF(0, 24, 200, 24));
    EXPECT_EQ(f.header(2), QRectF(0, 0, 200, 24));

    // Anchored to the bottom: a taller list leaves them there and gives the
    // open section the room.
    f.list.resize(200, 400);
    EXPECT_EQ(f.header(1), QRectF(0, 24, 200, 24));
    EXPECT_EQ(f.header(2), QRectF(0, 0, 200, 24));
    EXPECT_EQ(f.header(0), QRectF(0, 376, 200, 24));
    // The open section takes the whole gain: 400 less three headers of 24.
    EXPECT_EQ(f.items[0]->contentView()->height(), 328);
}

TEST(QMCollapsibleList, OpeningOneBelowSlidesTheSectionsBetweenUp)
{
    ListFixture f;
    f.list.expandItem(f.items[0], false);
    // Drops what the setup step logged, so the comparison below sees a single opening.
    f.log.clear();
    f.slides.clear();
    f.list.expandItem(f.items[2], true);
    // The second and third sections travel; the first already has its header at the top edge.
    ASSERT_EQ(f.log, QStringList({"will expand Files and Folders", "slide 2 0.25 blocking"}));
    EXPECT_EQ(f.list.indexOfExpandedItem(), 2);
    EXPECT_EQ(f.header(0), QRectF(0, 276, 200, 24));
    EXPECT_EQ(f.header(1), QRectF(0, 252, 200, 24));
    EXPECT_EQ(f.frame(2), QRectF(0, 0, 200, 252));
    // The section between is anchored to the top now.
    f.list.resize(200, 400);
    // The header keeps its distance from the top edge: 400 - 2 * 24 = 352, no longer 252.
    EXPECT_EQ(f.header(1), QRectF(0, 352, 200, 24));
}

TEST(QMCollapsibleList, OpeningTheOpenSectionMovesNothing)
{
    ListFixture f;
    // The last section is open from the start. A click, a list call and an item call must all pass
    // without a slide and without telling the delegate.
    f.click(2);
    f.list.expandItem(f.items[2], true);
    f.items[2]->expand();
    EXPECT_TRUE(f.log.isEmpty());
    EXPECT_EQ(f.frame(2), QRectF(0, 0, 200, 252));
}

TEST(QMCollapsibleList, DisablingTheOpenSectionOpensTheFirstEnabledAtOnce)
{
    ListFixture f;
    f.items[0]->setEnabled(false);
    EXPECT_TRUE(f.log.isEmpty()) << "a closed section only greys out";
    EXPECT_FALSE(f.items[0]->button()->isEnabled());
    f.items[2]->setEnabled(false);
    // The second section is the first one still enabled. Its header is already in place, so one
    // view moves, the third, and the animator is given a duration of -1 instead of 0.25.
    EXPECT_EQ(f.log, QStringList({"will expand Volumes", "slide 1 -1 blocking"}));
    EXPECT_EQ(f.list.indexOfExpandedItem(), 1);
    EXPECT_FALSE(f.items[2]->button()->isEnabled());
    f.click(2);
    EXPECT_EQ(f.list.indexOfExpandedItem(), 1) << "a disabled header cannot be clicked";

    f.log.clear();
    f.items[1]->setEnabled(false);
    EXPECT_TRUE(f.log.isEmpty());
    EXPECT_EQ(f.list.indexOfExpandedItem(), 1) << "none enabled: it stays open";
    f.items[1]->setEnabled(true);
    EXPECT_TRUE(f.items[1]->button()->isEnabled());
}

TEST(QMCollapsibleList, RenamingRetitlesTheHeader)
{
    ListFixture f;
    QMCollapsibleListHeaderButton *button = f.items[1]->button();
    f.items[1]->setLabel("Partitions");
    // Renaming keeps the same button object, so a pointer taken earlier can still be used.
    EXPECT_EQ(f.items[1]->button(), button);
    EXPECT_EQ(button->attributedTitle().string(), QStringLiteral("Partitions"));
}

TEST(QMCollapsibleList, SlidesSnapWithAnimationsOffAndRunWithThemOn)
{
    // A bare list without the recording animator, so the list's own sliding is what runs here.
    QMCollapsibleList list;
    list.resize(200, 300);
    QList<QMCollapsibleListItem *> items;
    for (const char *label : {"A", "B", "C"})
        items.append(QMCollapsibleListItem::itemWithLabel(label, new ColorView));
    list.setItems(items);

    // With the setting off, even an opening asked to animate has its final frames when the call
    // returns: the third section is at -228, one content height down.
    setShowAnimatedMenu(false);
    list.expandItem(items[0], true);
    EXPECT_EQ(frameOf(items[2]->view()), QRectF(0, -228, 200, 252));

    setShowAnimatedMenu(true);
    QElapsedTimer clock;
    clock.start();
    list.expandItem(items[2], true);
    // The call returns after the slide has run; 200 leaves 50 ms of slack below the 250 ms
    // duration.
    EXPECT_GE(clock.elapsed(), 200) << "a blocking 0.25 s slide";
    EXPECT_EQ(frameOf(items[2]->view()), QRectF(0, 0, 200, 252));
    EXPECT_EQ(frameOf(items[1]->view()), QRectF(0, 24, 200, 252));
    // The setting is not part of this list and would outlast it, so it is switched off again for
    // later tests.
    setShowAnimatedMenu(false);
}

TEST(QMCollapsibleListHeaderButton, GradientsRunFromTheTopAndTheTitleSitsAtEight)
{
    QMCollapsibleListHeaderButton button;
    button.resize(200, 24);
    button.setAttributedTitle(AttributedString("Drives"));
    struct Case
    {
        bool enabled;
        bool down;
        // Levels at the top edge, just above the middle, just below it and at the bottom edge. The
        // upper half is flat; the lower half starts darker and brightens downwards.
        double levels[4];
    };
    const Case cases[] = {{true, false, {0.4, 0.4, 0.34, 0.45}},
                          {true, true, {0.25, 0.25, 0.19, 0.30}},
                          {false, false, {0.7, 0.7, 0.64, 0.75}}};
    for (const Case &c : cases) {
        button.setEnabled(c.enabled);
        button.setDown(c.down);
        const QImage image = renderView(&button);
        const auto grey = [](double level) { return calibratedWhite(level); };
        // y-up probes: the top row, just above and below the middle, the
        // bottom row.
        EXPECT_TRUE(colorNear(pixelAt(image, {190, 23.5}), grey(c.levels[0])));
        EXPECT_TRUE(colorNear(pixelAt(image, {190, 12.5}), grey(c.levels[1])));
        EXPECT_TRUE(colorNear(pixelAt(image, {190, 11.5}), grey(c.levels[2])));
        // The bottom row's centre lies half a pixel inside a half that is 12 high, so 0.5 / 12 = 1
        // / 24 of the rise is missing: 0.45 - 0.11 / 24 is about 0.445. The probe at y = 11.5 has
        // the same offset, but that is about 1.2 levels and within the tolerance of 2.
        EXPECT_TRUE(colorNear(pixelAt(image, {190, 0.5}),
                              grey(c.levels[3] - (c.levels[3] - c.levels[2]) / 24)));
    }
    // The white title starts at x = 8 and is centred vertically.
    button.setEnabled(true);
    button.setDown(false);
    const QImage image = renderView(&button);
    // Finds the box around the title's bright pixels; the enabled gradient ends at white 0.45, far
    // below the threshold. The start values lie outside the button, so a title that was not drawn
    // leaves `left` at 200 and fails the check.
    int left = 200, top = 24, bottom = -1;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 200; ++x)
            if (image.pixelColor(x, y).lightness() > 200) {
                left = std::min(left, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    // The first letter's own margin and soft edge may take up to 2 pixels after x = 8.
    EXPECT_GE(left, 8);
    EXPECT_LE(left, 10);
    // 11.5 is the centre of rows 0 to 23.
    EXPECT_LE(std::abs((top + bottom) / 2.0 - 11.5), 2.5);
}

// --- tab bar -----------------------------------------------------------------

namespace {

struct TabFixture
{
    GradientTabBar bar;
    GradientTabBarItemPtr left = std::make_shared<GradientTabBarItem>("Volume Fragmentation");
    GradientTabBarItemPtr right = std::make_shared<GradientTabBarItem>("File Fragmentation");
    QStringList calls;
    // Read each time the delegate is asked, so a test can change the answer after useDelegate().
    bool allow = true;

    TabFixture()
    {
        bar.resize(400, 40);
        bar.setTabBarItems({left, right});
        bar.selectTabBarItem(left.get());
        renderView(&bar); // lays the tabs out
    }
    void useDelegate()
    {
        // The first function answers whether the tab may be selected; the second is told once it
        // has been.
        bar.setDelegate({[this](GradientTabBar *, GradientTabBarItem *item) {
                             calls.append("should " + item->title());
                             return allow;
                         },
                         [this](GradientTabBar *, GradientTabBarItem *item) {
                             calls.append("did " + item->title());
                         }});
    }
    // A mouse event at `p` (bar coordinates, y-up).
    void send(QEvent::Type type, QPointF p, Qt::MouseButtons buttons)
    {
        // Tabs are placed y-up while Qt events count y down, so the point is converted first.
        // sendEvent() delivers at once, so the bar has reacted when this returns.
        const QPointF at = bar.convertToWidget(p);
        QMouseEvent event(type, at, bar.mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(&bar, &event);
    }
    void click(QPointF p)
    {
        send(QEvent::MouseButtonPress, p, Qt::LeftButton);
        // A release carries no held button, because Qt reports the state after the event.
        send(QEvent::MouseButtonRelease, p, Qt::NoButton);
    }
    QPointF centre(const GradientTabBarItemPtr &item) const { return item->tabRect().center(); }
};

} // namespace

TEST(GradientTabBar, TabsAreCentredAsARun)
{
    const QRectF bar(0, 0, 400, 40);
    const QList<QRectF> spaced = GradientTabBar::tabRectsForWidths({132, 152}, 10, bar);
    // The run is 132 + 10 + 152 = 294 wide, so it starts at (400 - 294) / 2 = 53 and the second
    // tab at 53 + 132 + 10 = 195.
    EXPECT_EQ(spaced, QList<QRectF>({QRectF(53, 0, 132, 22), QRectF(195, 0, 152, 22)}));
    // Spacing 0 makes neighbours overlap by 8: the run is 276 wide and starts at 62, and the
    // second tab begins at 62 + 132 - 8 = 186. A negative spacing gives the same result.
    const QList<QRectF> overlapping = GradientTabBar::tabRectsForWidths({132, 152}, 0, bar);
    EXPECT_EQ(overlapping, QList<QRectF>({QRectF(62, 0, 132, 22), QRectF(186, 0, 152, 22)}));
    EXPECT_EQ(GradientTabBar::tabRectsForWidths({132, 152}, -4, bar), overlapping);

    TabFixture f;
    // The laid-out tabs are checked by their relations, because title widths depend on the font.
    EXPECT_DOUBLE_EQ(f.left->tabRect().width(), f.left->attributedTitleSize().width() + 32);
    EXPECT_DOUBLE_EQ(f.right->tabRect().x() - f.left->tabRect().right(), 10);
    const double total = f.right->tabRect().right() - f.left->tabRect().x();
    EXPECT_DOUBLE_EQ(f.left->tabRect().x(), (400 - total) / 2);
}

TEST(GradientTabBar, OverlapAnswersTheSelectedTab)
{
    TabFixture f;
    f.bar.setTabSpacing(0);
    // Lays the tabs out with the new spacing before their rectangles are read.
    renderView(&f.bar);
    // 4 into the second tab is the middle of the overlap, which lies in both tabs, so the
    // selection decides the answer.
    const double overlap = f.right->tabRect().x() + 4;
    ASSERT_LT(overlap, f.left->tabRect().right());
    f.bar.selectTabBarItem(f.right.get());
    EXPECT_EQ(f.bar.tabBarItemAtPoint({overlap, 10}), f.right.get());
    f.bar.selectTabBarItem(f.left.get());
    EXPECT_EQ(f.bar.tabBarItemAtPoint({overlap, 10}), f.left.get());
    EXPECT_EQ(f.bar.tabBarItemAtPoint({5, 10}), nullptr);
    EXPECT_EQ(f.bar.tabBarItemAtPoint({f.left->tabRect().x() + 5, 30}), nullptr)
        << "above the tabs";
}

TEST(GradientTabBar, SelectedTabIsDrawnOverItsNeighbour)
{
    TabFixture f;
    f.bar.setTabSpacing(0);
    const QColor tab = GradientTabBar::tabBackgroundColor();
    const QColor selected = GradientTabBar::tabSelectedColor();
    f.bar.selectTabBarItem(f.right.get());
    QImage image = renderView(&f.bar);
    const double overlap = f.right->tabRect().x() + 5;
    EXPECT_TRUE(colorNear(pixelAt(image, {overlap, 18}), selected, 6));
    f.bar.selectTabBarItem(f.left.get());
    image = renderView(&f.bar);
    EXPECT_TRUE(colorNear(pixelAt(image, {overlap, 18}), selected, 6));
    // The far end of the right tab is not overlapped, so its unselected colour must show there.
    EXPECT_TRUE(colorNear(pixelAt(image, {f.right->tabRect().right() - 6, 18}), tab, 6));
}

TEST(GradientTabBar, PressDragOffAndReleaseSelectsNothing)
{
    TabFixture f;
    f.useDelegate();
    f.send(QEvent::MouseButtonPress, f.centre(f.right), Qt::LeftButton);
    EXPECT_TRUE(f.right->isHighlighted());
    // (5, 30) is off the tabs both ways: left of the run and above the tab height of 22.
    f.send(QEvent::MouseMove, {5, 30}, Qt::LeftButton);
    EXPECT_FALSE(f.right->isHighlighted());
    f.send(QEvent::MouseMove, f.centre(f.right), Qt::LeftButton);
    EXPECT_TRUE(f.right->isHighlighted()) << "back over the pressed tab";
    f.send(QEvent::MouseMove, {5, 30}, Qt::LeftButton);
    // The release decides: off the pressed tab, the selection stays and the delegate is not even
    // asked.
    f.send(QEvent::MouseButtonRelease, {5, 30}, Qt::NoButton);
    EXPECT_TRUE(f.left->isSelected());
    EXPECT_FALSE(f.right->isSelected());
    EXPECT_FALSE(f.right->isHighlighted());
    EXPECT_TRUE(f.calls.isEmpty());
}

TEST(GradientTabBar, DelegateDecidesAndIsTold)
{
    TabFixture f;
    f.useDelegate();
    f.allow = false;
    // A refusal ends the click after the question: no second call, the old selection stays, and
    // the highlight of the press is gone.
    f.click(f.centre(f.right));
    EXPECT_EQ(f.calls, QStringList({"should File Fragmentation"}));
    EXPECT_TRUE(f.left->isSelected());
    EXPECT_FALSE(f.right->isHighlighted());

    f.calls.clear();
    f.allow = true;
    f.click(f.centre(f.right));
    EXPECT_EQ(f.calls, QStringList({"should File Fragmentation", "did File Fragmentation"}));
    EXPECT_TRUE(f.right->isSelected());
    EXPECT_FALSE(f.left->isSelected());

    f.calls.clear();
    f.click(f.centre(f.right));
    EXPECT_TRUE(f.calls.isEmpty()) << "clicking the selected tab does nothing";

    f.bar.selectTabBarItem(f.left.get());
    EXPECT_TRUE(f.calls.isEmpty()) << "selecting in code asks and tells nobody";
    EXPECT_TRUE(f.left->isSelected());
    GradientTabBarItem stranger("Other");
    // An item that is not one of the bar's tabs is ignored, and the current selection survives.
    f.bar.selectTabBarItem(&stranger);
    EXPECT_TRUE(f.left->isSelected());
    EXPECT_FALSE(stranger.isSelected());
}

TEST(GradientTabBar, WithoutDelegateAClickSelectsAtOnce)
{
    TabFixture f;
    f.click(f.centre(f.right));
    EXPECT_TRUE(f.right->isSelected());
    EXPECT_FALSE(f.left->isSelected());
}

TEST(GradientTabBar, Colours)
{
    TabFixture f;
    QImage image = renderView(&f.bar);
    EXPECT_TRUE(colorNear(pixelAt(image, {5, 28}), QColor(60, 70, 89)));
    EXPECT_TRUE(colorNear(pixelAt(image, {200, 39.5}), calibratedWhite(0.2)));
    // 5 into the tab is clear of the title, and y = 18 is below the tab's top edge at 22.
    const QPointF onRight(f.right->tabRect().x() + 5, 18);
    EXPECT_TRUE(colorNear(pixelAt(image, onRight), QColor(138, 157, 185), 4));
    const QPointF onLeft(f.left->tabRect().x() + 5, 18);
    EXPECT_TRUE(colorNear(pixelAt(image, onLeft), GradientTabBar::tabSelectedColor(), 4));

    // The selected title is dark (white 0.2), the others white.
    const auto extreme = [&](const GradientTabBarItemPtr &item, bool darkest) {
        // Scans the title's area, 16 in from either side. The extreme pixel is taken because glyph
        // edges blend into the tab colour, while the core of a stroke has the true text colour.
        const QRectF tab = item->tabRect();
        int best = darkest ? 255 : 0;
        for (double x = tab.x() + 16; x < tab.right() - 16; ++x)
            for (double y = tab.y() + 4; y < tab.bottom() - 2; ++y) {
                const int l = pixelAt(image, {x, y}).lightness();
                best = darkest ? std::min(best, l) : std::max(best, l);
            }
        return best;
    };
    // White 0.2 is level 0.2 * 255 = 51.
    EXPECT_NEAR(extreme(f.left, true), 51, 4);
    EXPECT_GE(extreme(f.right, false), 250);

    // Pressed without a release, so the highlight is what gets drawn: 30 levels off each channel,
    // as in 138 to 108.
    f.send(QEvent::MouseButtonPress, f.centre(f.right), Qt::LeftButton);
    image = renderView(&f.bar);
    EXPECT_TRUE(colorNear(pixelAt(image, onRight), QColor(108, 127, 155), 4));
}
