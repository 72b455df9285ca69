// The static tool arena with a synthetic mouse, and the perform animation
// controller with a composition of the test's own.

#include "app/applicationside.h"
#include "app/mainwindowcontroller.h"
#include "app/performanimationcontroller.h"
#include "app/staticmenu.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "uikit/composition.h"
#include "uikit/kitview.h"
#include "uikit/openfilesreceiver.h"
#include "uikit/userdefaultscontroller.h"

#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QUrl>

#include <cmath>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// Select and run callbacks go into `calls`, hover and page callbacks into `hovers`, so a test can
// compare `calls` exactly however many mouse moves it sends. A shown page is noted in `hovers` as
// -1.
struct RecordingDelegate : MenuControllerDelegate
{
    void menuControllerWillStart(MenuController *) override { calls.push_back("willStart"); }
    void menuControllerDidSelectTool(MenuController *m, int tool) override
    {
        calls.push_back("didSelect " + std::to_string(tool));
        // Taken inside the callback because the parent may change before the click returns; the
        // select and run values together show when the menu leaves its parent.
        inSuperviewAtSelect = m->view()->parentWidget() != nullptr;
    }
    void menuControllerDidHoverTool(MenuController *, int tool) override { hovers.push_back(tool); }
    void menuControllerDidShowMenu(MenuController *) override { hovers.push_back(-1); }
    void menuControllerShouldRunTool(MenuController *m, int tool) override
    {
        calls.push_back("shouldRun " + std::to_string(tool));
        inSuperviewAtRun = m->view()->parentWidget() != nullptr;
    }
    std::vector<std::string> calls;
    std::vector<int> hovers;
    // Both start at the opposite of what the click test expects, so a callback that never comes
    // fails the check instead of passing by default.
    bool inSuperviewAtSelect = false, inSuperviewAtRun = true;
};

// A shown parent holding the menu at `size`.
struct MenuHost
{
    // The menu is parented and placed before the host is shown, so showing the host shows the menu
    // with it. A child added to a parent that is already visible stays hidden until its own
    // show().
    explicit MenuHost(QSize size)
    {
        host.resize(size);
        menu.setParent(&host);
        menu.setGeometry(0, 0, size.width(), size.height());
        host.show();
    }
    // The menu is a member and not a heap object, so the host must not own it as a child when the
    // host is destroyed. A click that runs a tool has already taken the menu out, and a second
    // setParent(nullptr) does no harm.
    ~MenuHost() { menu.setParent(nullptr); }
    QWidget host;
    StaticMenuController menu;
};

// The centre of a y-up rectangle in widget coordinates.
QPoint centreOf(const StaticMenuController &menu, const QRectF &r)
{
    // The hot spots count y from the bottom and Qt counts it from the top. In a menu 500 high, a
    // spot at y 297.5 with height 125 has its centre at 360, which is 140 in widget coordinates.
    return QPoint(int(r.center().x()), int(menu.height() - r.center().y()));
}

void moveTo(QWidget *w, QPoint p)
{
    // No button is held, so this is a plain hover. sendEvent delivers it before returning, and the
    // result can be checked on the next line without running the event loop or moving the real
    // pointer.
    QMouseEvent move(
        QEvent::MouseMove, p, w->mapToGlobal(p), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &move);
}

void clickAt(QWidget *w, QPoint p)
{
    // The pointer arrives before it presses, as with a real mouse, so the menu's hovered entry
    // already matches the point when the press and release come.
    moveTo(w, p);
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, p);
}

std::vector<ToolController *> thirteen(MainWindowController &w)
{
    return w.tools();
}

} // namespace

TEST(StaticMenu, HotSpotsFollowTheArcFormulasAndTheViewSize)
{
    // The fixture is declared before the menu host and therefore destroyed after it, so the tool
    // pointers handed to the menu outlive the menu.
    AppFixture f;
    MenuHost h(QSize(1000, 500));
    RecordingDelegate d;
    h.menu.setTools(thirteen(f.window()));
    h.menu.setDelegate(&d);
    // Seven spots are tools 0 to 5 and More; eight are Back and tools 6 to 12. Together the two
    // pages hold thirteen tools.
    ASSERT_EQ(h.menu.mainMenuRects().size(), 7u);
    ASSERT_EQ(h.menu.advancedMenuRects().size(), 8u);
    for (int page = 0; page < 2; ++page) {
        const auto &rects = page == 0 ? h.menu.mainMenuRects() : h.menu.advancedMenuRects();
        const int n = int(rects.size());
        for (int i = 0; i < n; ++i) {
            // `t` is the entry's distance from the middle of the page as a share of the entry
            // count: with seven entries, entry 0 gives -3/7 and entry 3 gives 0. It must stay a
            // float, as must the angles below, because the 1e-9 tolerance is finer than the gap
            // between float and double results.
            const float t = (float(i) - float(n - 1) * 0.5f) / float(n);
            // The formula finds the spot's centre and then takes off half its width, 0.05 or
            // 0.045, to get the left edge. Entry 0 of the main page comes to sin(-0.343) * 0.98 +
            // 0.45, about 0.1205 of the menu's width.
            const double x = page == 0 ? std::sin(0.8f * t) * 0.98 + 0.5 - 0.05
                                       : std::sin(0.8f * t) / 1.05 + 0.5 - 0.045;
            // The arc peaks in the middle and falls towards both ends; 0.125 is half the spot's
            // height. Entry 3 of the main page lies at 0.595 and entry 0 at about 0.562.
            const double y = 0.72 - (1 - std::cos(0.6f * t)) - 0.125;
            EXPECT_NEAR(rects[size_t(i)].x(), x, 1e-9);
            EXPECT_NEAR(rects[size_t(i)].y(), y, 1e-9);
            EXPECT_EQ(rects[size_t(i)].width(), page == 0 ? 0.1 : 0.09);
            EXPECT_EQ(rects[size_t(i)].height(), 0.25);
        }
    }
    h.menu.startMenu();
    ASSERT_EQ(h.menu.trackingRectsCount(), 7);
    const QRectF r0 = h.menu.trackingRects()[0];
    // Hot spots are fractions of the view and tracking rectangles are their pixels: 0.1205 of 1000
    // is about 120.5, and a height of 0.25 of 500 is 125.
    EXPECT_NEAR(r0.x(), h.menu.mainMenuRects()[0].x() * 1000, 1e-6);
    EXPECT_NEAR(r0.height(), 125, 1e-6);
    // The title's point size follows the menu's width divided by 50, so 1000 gives 20 and the 800
    // set further down gives 16.
    EXPECT_NEAR(h.menu.titleField()->font().pointSizeF(), 1000 / 50.0, 0.01);
    EXPECT_EQ(h.menu.titleField()->width(), 200);
    // A resize installs them again at the new size.
    h.host.resize(800, 400);
    // No layout links the two widgets, so resizing the host leaves the menu as it was. This call
    // is what makes the menu install its rectangles again.
    h.menu.setGeometry(0, 0, 800, 400);
    EXPECT_NEAR(h.menu.trackingRects()[0].x(), h.menu.mainMenuRects()[0].x() * 800, 1e-6);
    EXPECT_NEAR(h.menu.titleField()->font().pointSizeF(), 16, 0.01);
    EXPECT_EQ(h.menu.mainEntriesCount(), 6);
    // -1 means that no tool has been chosen; starting and resizing the menu must not choose one.
    EXPECT_EQ(h.menu.selectedTool(), -1);
}

TEST(StaticMenu, HoversClicksAndPages)
{
    AppFixture f;
    MenuHost h(QSize(1000, 500));
    RecordingDelegate d;
    h.menu.setTools(thirteen(f.window()));
    h.menu.setDelegate(&d);
    h.menu.startMenu();
    EXPECT_EQ(d.calls, std::vector<std::string>({"willStart"}));
    // Hover entry 2, then More.
    d.hovers.clear();
    moveTo(&h.menu, centreOf(h.menu, h.menu.trackingRects()[2]));
    EXPECT_EQ(h.menu.indexMouseInRect(), 2);
    EXPECT_EQ(d.hovers.back(), 2);
    EXPECT_EQ(h.menu.titleField()->text(), f.window().tools()[2]->title());
    const QRectF r2 = h.menu.trackingRects()[2];
    // The title stands 10 above the top edge of the hovered spot, in y-up coordinates and rounded
    // to a whole pixel. For entry 2 that is 295.66 + 125 + 10 = 430.66, so 431.
    EXPECT_EQ(ui::frameOf(h.menu.titleField()).y(), std::round(r2.y() + r2.height() + 10));
    moveTo(&h.menu, centreOf(h.menu, h.menu.trackingRects()[6]));
    // More reports its own constant and not a tool index, so a delegate has to tell it apart
    // before using the number to look up a tool.
    EXPECT_EQ(d.hovers.back(), kMenuMore);
    EXPECT_EQ(h.menu.titleField()->text(), QString("More") + QChar(0x2026));
    // A click on More turns the page and selects nothing.
    clickAt(&h.menu, centreOf(h.menu, h.menu.trackingRects()[6]));
    EXPECT_FALSE(h.menu.viewingMainMenu());
    EXPECT_EQ(h.menu.trackingRectsCount(), 8);
    // The one call is still the "willStart" from the beginning: turning the page is the menu's own
    // business and reaches the delegate neither as a selection nor as a run.
    EXPECT_EQ(d.calls.size(), 1u);
    // Outside every hot spot: nothing.
    clickAt(&h.menu, QPoint(5, 5));
    EXPECT_EQ(d.calls.size(), 1u);
    // Second page: Back, and entry i is tool i + 5.
    moveTo(&h.menu, centreOf(h.menu, h.menu.trackingRects()[0]));
    EXPECT_EQ(d.hovers.back(), kMenuBack);
    moveTo(&h.menu, centreOf(h.menu, h.menu.trackingRects()[3]));
    // Entry 3 of the second page is tool 3 + 5 = 8. The offset is 5 although the first page shows
    // six tools, because Back takes entry 0 and entry 1 is tool 6.
    EXPECT_EQ(d.hovers.back(), 8);
    clickAt(&h.menu, centreOf(h.menu, h.menu.trackingRects()[3]));
    // The order matters: the selection is announced while the menu is still in its parent, and the
    // run is asked for only once it has been taken out.
    EXPECT_EQ(d.calls, std::vector<std::string>({"willStart", "didSelect 8", "shouldRun 8"}));
    EXPECT_TRUE(d.inSuperviewAtSelect);
    EXPECT_FALSE(d.inSuperviewAtRun) << "the menu leaves before the tool runs";
}

TEST(StaticMenu, DroppedFilesReachTheOpenFilesReceiverAfterTheEvent)
{
    struct Receiver : ui::OpenFilesReceiver
    {
        void applicationOpenFiles(const QStringList &paths) override { got = paths; }
        QStringList got;
    } receiver;
    // The receiver is registered for the whole application but lives on this test's stack, so it
    // has to be unregistered before the test returns.
    ui::setApplicationOpenFilesReceiver(&receiver);
    AppFixture f;
    MenuHost h(QSize(600, 300));
    h.menu.setTools(thirteen(f.window()));
    h.menu.startMenu();
    // The drag events only point to this data and don't own it, so it has to outlive both of them.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/a"), QUrl::fromLocalFile("/tmp/b")});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&h.menu, &enter);
    EXPECT_EQ(h.menu.trackingRectsCount(), 0) << "tracking off while dragging";
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&h.menu, &drop);
    // The drop handler only queues the paths, so the receiver must still be empty when sendEvent
    // returns. Advancing the delayed calls by 0 ms then runs what is already due, without a real
    // wait.
    EXPECT_TRUE(receiver.got.isEmpty());
    DelayedCalls::main().advance(std::chrono::milliseconds(0));
    EXPECT_EQ(receiver.got, QStringList({"/tmp/a", "/tmp/b"}));
    EXPECT_GT(h.menu.trackingRectsCount(), 0)
        << "an arena the window left up answers the pointer again";
    ui::setApplicationOpenFilesReceiver(nullptr);
}

namespace {

// A composition with every port the controller knows.
class TestComposition : public ui::Composition
{
public:
    // The two arguments pick the fallbacks under test: without a LogCount port the controller has
    // to choose its own log limit, and a cycle length of one second or less isn't used.
    explicit TestComposition(bool logCount, double cycle)
    {
        addInputPort("Percentage", 0.0);
        addInputPort("StringArray");
        addInputPort("ImageArray");
        addInputPort("NumberArray");
        addInputPort("Log");
        // Starts as true so that a later false can only come from the controller having written to
        // the port.
        addInputPort("TestMode", true);
        if (logCount)
            addOutputPort("LogCount", 3);
        addOutputPort("CycleLength", cycle);
    }
    void renderFrame(QPainter &p, const QSizeF &size, double) override
    {
        p.fillRect(QRectF(QPointF(0, 0), size), Qt::green);
    }
};

// `on` can be flipped while a test runs, so the same controller can be started with animations off
// and then on. Support by the machine stays true throughout.
struct AnimationsOn : ApplicationSide
{
    bool machineSupportsAnimation() const override { return true; }
    bool showToolAnimations() const override { return on; }
    bool on = true;
};

} // namespace

TEST(PerformAnimation, StoredValuesAndDefaults)
{
    AppFixture f;
    // Nothing is registered under this name, so the checks below see the controller's own
    // defaults.
    PerformAnimationController ac("no such composition");
    const struct
    {
        // Percentages are clamped to 0..1 and NaN is stored as 0: 3.0 becomes 1.0, -0.5 becomes
        // 0.0 and 0.42 passes unchanged.
        float in, stored;
    } rows[] = {{-0.5f, 0.0f}, {NAN, 0.0f}, {0.42f, 0.42f}, {3.0f, 1.0f}};
    for (const auto &row : rows) {
        ac.setPercentage(row.in);
        EXPECT_EQ(ac.percentage(), row.stored);
    }
    EXPECT_EQ(ac.cycleLength(), 60.0f) << "missing composition";
    EXPECT_EQ(ac.nextUpdate(), 60.0f);
    ac.appendLog("before start");
    EXPECT_TRUE(ac.logStrings().isEmpty());
    EXPECT_EQ(ac.maxLogLines(), 1);
}

TEST(PerformAnimation, ACompositionIsFedWhileRunningAndResetWhenStopped)
{
    ui::CompositionRegistry::registerComposition(
        "test-log", [] { return std::make_unique<TestComposition>(false, 0.5); });
    ui::CompositionRegistry::registerComposition(
        "test-count", [] { return std::make_unique<TestComposition>(true, 12.0); });
    AppFixture f;
    auto side = std::make_shared<AnimationsOn>();
    // The application side is global to the process, so the old one is kept and put back at the
    // end for the tests that follow.
    auto previous = setApplicationSide(side);
    QWidget host;
    host.resize(400, 300);
    PerformAnimationController ac("test-log");
    // The placeholder gets its parent and frame before the start, because the composition's view
    // takes over its parent and its place.
    QWidget *placeholder = ac.getView();
    placeholder->setParent(&host);
    ui::setFrame(placeholder, QRectF(0, 0, 400, 300));
    host.show();
    // Values set with animations off reach a later start with them on.
    side->on = false;
    ac.start();
    EXPECT_FALSE(ac.compositionView());
    ac.stop();
    // Set after stop() and before the next start, since a stopped run goes back to 0, as the
    // getView check further down shows.
    ac.setPercentage(0.25f);
    side->on = true;
    ac.start();
    ASSERT_TRUE(ac.compositionView());
    ui::Composition *c = ac.compositionView()->composition();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->valueForInputKey("Percentage").toDouble(), 0.25);
    EXPECT_EQ(c->valueForInputKey("TestMode").toBool(), false);
    EXPECT_EQ(ac.compositionView()->parentWidget(), &host) << "in the placeholder's place";
    EXPECT_FALSE(placeholder->isVisible());
    EXPECT_EQ(ac.cycleLength(), 60.0f) << "a cycle of 1 s or less";
    EXPECT_EQ(ac.maxLogLines(), 100) << "Log without LogCount";
    // Only the newest 100 lines are kept: of 0 to 149 the first fifty drop out, which leaves 50 to
    // 149 with "50" in front.
    for (int i = 0; i < 150; ++i)
        ac.appendLog(QString::number(i));
    const QStringList shown = c->valueForInputKey("Log").toStringList();
    ASSERT_EQ(shown.size(), 100);
    EXPECT_EQ(shown.front(), "50");
    ac.pause();
    EXPECT_TRUE(c->isPaused());
    ac.resume();
    EXPECT_FALSE(c->isPaused());
    EXPECT_TRUE(ac.compositionView()->isRendering());
    // getView stops the run and gives the placeholder its place back.
    QWidget *view = ac.getView();
    EXPECT_EQ(view, placeholder);
    EXPECT_FALSE(ac.isRunning());
    EXPECT_TRUE(placeholder->isVisible());
    EXPECT_EQ(ac.percentage(), 0.0f);
    EXPECT_TRUE(ac.stringArray().isEmpty());

    // The second composition has a LogCount of 3 and a cycle of 12 s, so both values come from its
    // ports and not from the fallbacks of 100 and 60.
    PerformAnimationController counted("test-count");
    counted.getView()->setParent(&host);
    counted.start();
    EXPECT_EQ(counted.maxLogLines(), 3);
    EXPECT_EQ(counted.cycleLength(), 12.0f);
    EXPECT_EQ(counted.nextUpdate(), 12.0f) << "no NextUpdate answers the cycle length";
    counted.remove();
    setApplicationSide(previous);
}

TEST(MenuChoice, TheSettingSwapsTheMenuClassStartedOnlyOnTheMainMenu)
{
    // A stand-in for the animated menu, recording its starts.
    struct FakeAnimated : StaticMenuController
    {
        // The class name is how the test tells which menu the window holds; the behaviour is that
        // of the static menu apart from the counting.
        QString className() const override { return "MenuAnimationController"; }
        void startMenu() override
        {
            ++(*starts);
            StaticMenuController::startMenu();
        }
        int *starts = nullptr;
    };
    // Static so that the captureless lambda can reach it, and set to 0 again on the next line
    // because a static keeps its value when the test is repeated in one process.
    static int starts = 0;
    starts = 0;
    MainWindowController::setMenuMaker([](const QString &name) -> std::unique_ptr<MenuController> {
        if (name != "MenuAnimationController")
            return nullptr;
        auto menu = std::make_unique<FakeAnimated>();
        menu->starts = &starts;
        return menu;
    });
    auto side = std::make_shared<AnimationsOn>();
    auto previous = setApplicationSide(side);
    // Set before the window is built, so that a value left by an earlier test can't decide which
    // menu it begins with.
    ui::UserDefaultsController::shared().setValue("UseAnimatedMenu", false);
    {
        // The inner scope destroys the window before the menu maker and the application side are
        // put back, so those resets can't swap a menu in a live window.
        AppFixture f;
        MainWindowController &w = f.window();
        EXPECT_EQ(w.menuController()->className(), "StaticMenuController");
        ui::UserDefaultsController::shared().setValue("UseAnimatedMenu", true);
        EXPECT_EQ(w.menuController()->className(), "MenuAnimationController");
        EXPECT_EQ(starts, 1) << "started on the main menu";
        // Writing the value it already has must neither replace the menu nor start it again, so
        // the count stays at 1.
        ui::UserDefaultsController::shared().setValue("UseAnimatedMenu", true);
        EXPECT_EQ(starts, 1) << "the same class stays";
        ui::UserDefaultsController::shared().setValue("UseAnimatedMenu", false);
        // Entry 4's tool now takes the place of the menu. The next change of the setting still
        // swaps the class, but the start count has to stay where it was.
        ASSERT_TRUE(w.runEntry(4));
        w.newEntry(4);
        ui::UserDefaultsController::shared().setValue("UseAnimatedMenu", true);
        EXPECT_EQ(w.menuController()->className(), "MenuAnimationController");
        EXPECT_EQ(starts, 1) << "not started while a tool is shown";
        ui::UserDefaultsController::shared().setValue("UseAnimatedMenu", false);
    }
    MainWindowController::setMenuMaker({});
    setApplicationSide(previous);
}

TEST(MenuChoice, AChangeOfTheMachinesAnimationSupportSwapsTheMenuBothWays)
{
    struct FakeAnimated : StaticMenuController
    {
        QString className() const override { return "MenuAnimationController"; }
    };
    MainWindowController::setMenuMaker([](const QString &name) -> std::unique_ptr<MenuController> {
        if (name != "MenuAnimationController")
            return nullptr;
        return std::make_unique<FakeAnimated>();
    });
    // A machine whose support comes and goes (a display moved to another
    // graphics device), with the setting on throughout.
    struct Switching : ApplicationSide
    {
        bool machineSupportsAnimation() const override { return supported; }
        bool supported = false;
    };
    auto side = std::make_shared<Switching>();
    auto previous = setApplicationSide(side);
    // The setting stays on for the whole test, so the machine's support alone decides between the
    // two classes.
    ui::UserDefaultsController::shared().setValue("UseAnimatedMenu", true);
    {
        AppFixture f;
        MainWindowController &w = f.window();
        EXPECT_EQ(w.menuController()->className(), "StaticMenuController");
        side->supported = true;
        EXPECT_EQ(w.menuController()->className(), "StaticMenuController")
            << "nothing changes until the change is announced";
        side->machineSupportsAnimationDidChange();
        EXPECT_EQ(w.menuController()->className(), "MenuAnimationController");
        // Started on the main menu: the window placed its view.
        EXPECT_EQ(w.menuController()->view()->parentWidget(), w.outlets().contentView);
        // The way back needs the announcement too; the static menu then has to be put into the
        // content view as the animated one was.
        side->supported = false;
        side->machineSupportsAnimationDidChange();
        EXPECT_EQ(w.menuController()->className(), "StaticMenuController");
        EXPECT_EQ(w.menuController()->view()->parentWidget(), w.outlets().contentView);
    }
    ui::UserDefaultsController::shared().setValue("UseAnimatedMenu", false);
    MainWindowController::setMenuMaker({});
    setApplicationSide(previous);
}
