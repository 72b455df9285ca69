// The animated tool arena with a synthetic mouse over its own composition:
// hovers at each entry's projected middle (and the entry drawn there), the
// frame pacing and the hover-change handshake, the hover's hold, pages,
// choices with their fades, a return during the fade-out, rendering rates
// and the logo.

#include "app/applicationside.h"
#include "app/arenamenu.h"
#include "app/mainwindowcontroller.h"
#include "app/menuanimationcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "kittest.h"
#include "uikit/kitservices.h"
#include "uikit/userdefaultscontroller.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <cmath>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// The flat colour of the test icons; isIcon looks for it in a grabbed frame to tell whether an
// icon was painted at a point.
const QColor kIconColour(230, 120, 20);

// Icons are one solid colour, the logo has the size the lookup is given.
struct IconLookup
{
    // Installs a lookup shared by the whole process, so it has to be in place before a menu asks
    // for its images. The size is captured by value, which lets the lookup outlive this
    // constructor's argument.
    explicit IconLookup(int logoSize = 512)
    {
        ui::setKitImageLookup([logoSize](const QString &name) {
            const int side = name == u"Velmar.png" ? logoSize : 128;
            QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
            image.fill(kIconColour);
            return image;
        });
    }
    // Puts an empty lookup back, so a later test does not get these coloured squares.
    ~IconLookup() { ui::setKitImageLookup({}); }
};

// Notes the menu's callbacks as text in the order they arrive. Hovers go to a list of their own,
// so that calls.back() still names the last other callback after the pointer has moved.
struct Delegate : MenuControllerDelegate
{
    // Puts the menu's view into the host and makes it fill it. `host` is dereferenced here, so it
    // must be set before startMenu().
    void menuControllerWillStart(MenuController *m) override
    {
        calls.push_back("willStart");
        QWidget *view = m->view();
        view->setParent(host);
        view->setGeometry(0, 0, host->width(), host->height());
        view->show();
    }
    void menuControllerDidSelectTool(MenuController *, int tool) override
    {
        calls.push_back("didSelect " + std::to_string(tool));
    }
    void menuControllerDidHoverTool(MenuController *, int tool) override { hovers.push_back(tool); }
    void menuControllerDidShowMenu(MenuController *) override { calls.push_back("didShow"); }
    // Besides the call, notes whether the menu still had a view when it asked for the tool to run.
    void menuControllerShouldRunTool(MenuController *m, int tool) override
    {
        calls.push_back("shouldRun " + std::to_string(tool));
        viewAtRun = m->view() != nullptr;
    }
    QWidget *host = nullptr;
    std::vector<std::string> calls;
    std::vector<int> hovers;
    // Starts as true, so that finding false proves that the run callback came and found no view.
    bool viewAtRun = true;
};

// The menu over the fixture's 13 tools in a shown, active window.
struct Arena
{
    // The order matters: the composition is registered and the host, tools and delegate are set
    // before startMenu(), which calls willStart on the delegate and there needs the host.
    explicit Arena(int logoSize = 512)
        : icons(logoSize)
    {
        registerArenaMenuComposition();
        host.resize(1000, 560);
        d.host = &host;
        menu.setTools(f.window().tools());
        menu.setDelegate(&d);
        menu.startMenu();
        EXPECT_TRUE(ui::test::activate(&host));
    }
    // One test replaces the cursor query; clearing it here keeps that fixed pointer position out
    // of the tests after it.
    ~Arena() { ui::setCursorQuery({}); }

    ui::KRQCView *view() const { return menu.qcView(); }
    ui::Composition *c() const { return menu.composition(); }
    QImage frame() const { return view()->grab().toImage(); }
    // The middle of an entry of the page shown, in widget coordinates.
    QPointF centre(int entry) const
    {
        // Entry numbers count within the page shown, so the rectangles must come from that page:
        // entry 0 is the first tool on the main page and Back on the second.
        const auto &rects = menu.viewingMainMenu() ? menu.menuRects() : menu.advancedRects();
        const QPointF unit = menu.sceneTransform().point2DFromPoint3D(rects[size_t(entry)].center);
        const QPointF up = arenaToCanvas(unit, view()->size());
        // The canvas measures y upwards from the bottom, a widget downwards from the top. In the
        // 560 pixel high view a canvas y of 100 becomes a widget y of 460.
        return QPointF(up.x(), view()->height() - up.y());
    }
    // As centre(), for a point already given in the arena's unit coordinates, such as one beside
    // or above an entry.
    QPointF fromUnit(const QPointF &unit) const
    {
        const QPointF up = arenaToCanvas(unit, view()->size());
        return QPointF(up.x(), view()->height() - up.y());
    }
    // One tracked event after a rendered frame.
    void move(const QPointF &p)
    {
        // The menu drops a move that comes before the frame for the last one is rendered, so a
        // frame is drawn first.
        view()->repaint();
        send(QEvent::MouseMove, p, Qt::NoButton, Qt::NoButton);
    }
    void click(const QPointF &p)
    {
        view()->repaint();
        // Press and release follow each other without a frame between them; the one repaint above
        // serves the whole click.
        send(QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
    }
    // Past the hover-change handshake: the first event may only lower
    // "hoverChanged", the second then is hit-tested.
    void hover(const QPointF &p)
    {
        move(p);
        move(p);
    }
    void send(QEvent::Type type, const QPointF &p, Qt::MouseButton b, Qt::MouseButtons bs)
    {
        QMouseEvent e(type, p, view()->mapToGlobal(p), b, bs, Qt::NoModifier);
        // sendEvent delivers the event before it returns, so a test can check the menu's state on
        // the next line.
        QApplication::sendEvent(view(), &e);
    }
    // Tells whether the page has come to rest. Each call also renders a frame, so polling it
    // through pumpUntil is what moves the turn and the fade on.
    bool settled()
    {
        view()->repaint();
        const double target = menu.viewingMainMenu() ? 0.0 : 180.0;
        // The comparison is exact: the rotation must have landed on 0 for the main page or 180 for
        // the second, not just be near it.
        return c()->valueForOutputKey("real_Y_Rotation").toDouble() == target
               && c()->valueForOutputKey("isFadedIn").toBool();
    }

    // Members are destroyed in reverse order. The menu is last here and so goes first, while the
    // delegate, the host and the tools it was given still exist; the image lookup goes last.
    IconLookup icons;
    AppFixture f;
    QWidget host;
    Delegate d;
    MenuAnimationController menu;
};

// Allows each channel to be off by less than 40, for scaling and shading: red from 191 up, green
// 81 to 159, blue up to 59.
bool isIcon(const QImage &image, const QPointF &p)
{
    const QColor got = image.pixelColor(p.toPoint());
    return std::abs(got.red() - kIconColour.red()) < 40
           && std::abs(got.green() - kIconColour.green()) < 40
           && std::abs(got.blue() - kIconColour.blue()) < 40;
}

} // namespace

TEST(AnimatedMenu, EntriesAreHoveredAndDrawnAtTheirProjectedMiddles)
{
    Arena a;
    ASSERT_TRUE(a.view());
    // The 13 tools are split 6 and 7. The main page adds More and so has 7 entries, the second
    // adds Back and has 8; mainEntriesCount() leaves More out.
    EXPECT_EQ(a.menu.menuEntries().size(), 7);
    EXPECT_EQ(a.menu.advancedMenuEntries().size(), 8);
    EXPECT_EQ(a.menu.advancedEntries(), 8);
    EXPECT_EQ(a.menu.mainEntriesCount(), 6);
    EXPECT_EQ(a.menu.selectedTool(), -1);
    EXPECT_TRUE(a.menu.checkEntries());
    EXPECT_EQ(a.menu.saveKeys(),
              QStringList({"save_X_Rotation", "save_Y_Translation", "save_Z_Translation"}));
    // The middles are worked out for the scene at rest, so the drawn entries can be compared with
    // them only once the page has settled.
    ASSERT_TRUE(pumpUntil([&] { return a.settled(); }));
    const int firstCodes[] = {0, 1, 2, 3, 4, 5, kMenuMore};
    for (int i = 0; i < 7; ++i) {
        const QPointF p = a.centre(i);
        a.hover(p);
        ASSERT_FALSE(a.d.hovers.empty());
        EXPECT_EQ(a.d.hovers.back(), firstCodes[i]) << "entry " << i;
        EXPECT_EQ(a.menu.currentHover(), i);
        EXPECT_TRUE(isIcon(a.frame(), p)) << "entry " << i << " drawn at its middle";
    }
    // Hovering over an entry must not choose it.
    EXPECT_TRUE(std::find(a.d.calls.begin(), a.d.calls.end(), "didSelect 0") == a.d.calls.end());

    // More turns the page, clears the hover and selects nothing.
    a.click(a.centre(6));
    EXPECT_FALSE(a.menu.viewingMainMenu());
    EXPECT_EQ(a.menu.currentHover(), -1);
    EXPECT_EQ(a.c()->valueForInputKey("hoverNumber").toInt(), -1);
    EXPECT_EQ(a.d.calls.back(), "didShow");
    ASSERT_TRUE(pumpUntil([&] { return a.settled(); }));
    // Entry 0 is Back, and entry i after it is tool i + 5: entry 1 is tool 6 and entry 7 is tool
    // 12.
    const int secondCodes[] = {kMenuBack, 6, 7, 8, 9, 10, 11, 12};
    for (int i = 0; i < 8; ++i) {
        const QPointF p = a.centre(i);
        a.hover(p);
        EXPECT_EQ(a.d.hovers.back(), secondCodes[i]) << "second page entry " << i;
        EXPECT_TRUE(isIcon(a.frame(), p)) << "second page entry " << i << " drawn";
        EXPECT_EQ(a.menu.toolNo(i), i == 0 ? -1 : i + 5);
    }
    a.click(a.centre(0));
    EXPECT_TRUE(a.menu.viewingMainMenu()) << "Back";
    EXPECT_EQ(a.menu.currentHover(), -1);
    // Goes through the whole record: neither More nor Back may have been reported as a chosen
    // tool.
    for (const std::string &call : a.d.calls)
        EXPECT_EQ(call.rfind("didSelect", 0), std::string::npos) << call;
}

TEST(AnimatedMenu, EventsArePacedByFramesAndHoverChangesAreHandedShake)
{
    Arena a;
    ASSERT_TRUE(pumpUntil([&] { return a.settled(); }));
    // Without a rendered frame in between, the second event is dropped.
    a.move(a.fromUnit(QPointF(0, 0.9)));
    const int frames = a.menu.frameCount();
    // Sent directly instead of through move(), which would render the frame that this step needs
    // to be absent.
    a.send(QEvent::MouseMove, a.centre(2), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(a.menu.frameCount(), frames);
    EXPECT_EQ(a.menu.currentHover(), -1);
    // The accepted move raised the count, but the composition reports a frame number only after
    // drawing it. With a count of 12, frameOut still says 11 until the repaint below.
    EXPECT_EQ(a.c()->valueForOutputKey("frameOut").toInt(), frames - 1) << "not rendered yet";
    a.view()->repaint();
    EXPECT_EQ(a.c()->valueForOutputKey("frameOut").toInt(), frames) << "frameOut follows frameIn";

    // Nothing to an entry: raised, and the scene's state becomes its rest.
    a.move(a.centre(2));
    EXPECT_EQ(a.menu.currentHover(), 2);
    EXPECT_TRUE(a.c()->valueForInputKey("hoverChanged").toBool());
    for (const char *key : {"X_Rotation", "Y_Translation", "Z_Translation"})
        EXPECT_EQ(a.c()->valueForInputKey(key).toDouble(),
                  a.c()->valueForOutputKey(QString("save_") + key).toDouble())
            << key;
    // The next event only lowers it.
    a.move(a.centre(3));
    EXPECT_FALSE(a.c()->valueForInputKey("hoverChanged").toBool());
    // The pointer is already over entry 3, but this event was spent on lowering the flag and was
    // not hit-tested, so the hover stays at 2.
    EXPECT_EQ(a.menu.currentHover(), 2);
    // Entry to entry raises nothing.
    a.move(a.centre(3));
    EXPECT_EQ(a.menu.currentHover(), 3);
    EXPECT_FALSE(a.c()->valueForInputKey("hoverChanged").toBool());
    EXPECT_TRUE(a.c()->valueForInputKey("isHovering").toBool());
    EXPECT_TRUE(a.c()->valueForInputKey("isInside").toBool());
    // Leaving the view ends the hover and raises it.
    a.menu.updateHoverNumber(-1);
    // Called directly with -1, the number for no entry, in place of a real leave event.
    EXPECT_EQ(a.menu.currentHover(), -1);
    EXPECT_TRUE(a.c()->valueForInputKey("hoverChanged").toBool());
    EXPECT_EQ(a.d.hovers.back(), -1);
}

TEST(AnimatedMenu, TheHoverHoldsUntilThePointerRisesAboveItsEntry)
{
    Arena a;
    ASSERT_TRUE(pumpUntil([&] { return a.settled(); }));
    a.hover(a.centre(1));
    ASSERT_EQ(a.menu.currentHover(), 1);
    const QRectF r = a.menu.sceneTransform().rectFromRect3D(a.menu.menuRects()[1]);
    // Heights are given as fractions of the entry's own, from its lower edge: 0 is the bottom and
    // 1 the top. For an entry at 0.2 with height 0.4, 1.7 is at 0.88 and still holds, 1.8 is at
    // 0.92 and lets go. The releasing row must stay last, as the rows share one hover.
    const struct
    {
        double fraction;
        int hover;
    } rows[] = {{-1.0, 1}, {1.2, 1}, {1.7, 1}, {1.8, -1}};
    for (const auto &row : rows) {
        a.hover(a.fromUnit(QPointF(r.center().x(), r.y() + row.fraction * r.height())));
        EXPECT_EQ(a.menu.currentHover(), row.hover) << row.fraction;
    }
}

TEST(AnimatedMenu, AChoiceFadesOutAndThenRunsTheToolAReturnReversesTheFade)
{
    Arena a;
    ASSERT_TRUE(pumpUntil([&] { return a.settled(); }));
    // -1 stands for no tool and must not start a fade.
    a.menu.toolSelected(-1);
    EXPECT_EQ(a.menu.selectedTool(), -1);
    EXPECT_FALSE(a.menu.isFadingOut());

    a.hover(a.centre(3));
    a.click(a.centre(3));
    EXPECT_EQ(a.d.calls.back(), "didSelect 3");
    EXPECT_EQ(a.menu.selectedTool(), 3);
    EXPECT_TRUE(a.menu.isFadingOut());
    EXPECT_FALSE(a.menu.isRunning());
    EXPECT_TRUE(a.c()->valueForInputKey("startFadeOut").toBool());
    // The tool is not run at the choice but once the fade-out has ended, so the test has to wait
    // for the callback.
    ASSERT_TRUE(pumpUntil([&] { return a.d.calls.back() == "shouldRun 3"; }));
    EXPECT_FALSE(a.d.viewAtRun) << "destroyed before the tool runs";
    EXPECT_FALSE(a.menu.view());

    // Coming back builds the view anew and fades in; clicks wait for it.
    ToolController *tool = a.f.window().tools()[3];
    a.menu.returnToMenuFromTool(tool);
    ASSERT_TRUE(a.view());
    EXPECT_TRUE(a.menu.isFadingIn());
    EXPECT_TRUE(a.menu.blocksClicks());
    EXPECT_TRUE(a.c()->valueForInputKey("startFadeIn").toBool());
    auto *arena = dynamic_cast<ArenaMenuComposition *>(a.c());
    ASSERT_TRUE(arena);
    EXPECT_EQ(arena->opacity(), 0.0) << "the new view fades in from nothing";
    // Counts the callbacks instead of looking at the last one, so that any new call caused by the
    // click would show.
    const size_t calls = a.d.calls.size();
    a.click(a.centre(4));
    EXPECT_EQ(a.d.calls.size(), calls) << "a click during the fade-in is ignored";
    // After the fade-in the hover follows the pointer without a move.
    const QPoint global = a.view()->mapToGlobal(a.centre(4)).toPoint();
    // Pins the pointer over entry 4. No mouse event follows, so a hover of 4 after the fade can
    // only come from the menu asking for the position itself.
    ui::setCursorQuery({[global] { return global; }, {}});
    ASSERT_TRUE(pumpUntil([&] { return !a.menu.isFadingIn(); }));
    EXPECT_FALSE(a.menu.blocksClicks());
    EXPECT_EQ(a.menu.currentHover(), 4);

    // A return during the fade-out reverses it on the same view.
    a.menu.toolSelected(5);
    // Kept to show below that the view was reused. After a finished fade-out the menu would have
    // built a new one.
    ui::KRQCView *view = a.view();
    ASSERT_TRUE(a.menu.isFadingOut());
    a.menu.returnToMenuFromTool(a.f.window().tools()[5]);
    EXPECT_FALSE(a.menu.isFadingOut());
    EXPECT_TRUE(a.menu.isRunning());
    EXPECT_EQ(a.view(), view);
    EXPECT_TRUE(a.c()->valueForInputKey("startFadeIn").toBool());
    EXPECT_FALSE(a.c()->valueForInputKey("startFadeOut").toBool());
    // Waits for the fade-in to finish before counting, which gives a fade-out that was not really
    // cancelled the time to run tool 5.
    ASSERT_TRUE(pumpUntil([&] { return !a.menu.isFadingIn() && a.settled(); }));
    EXPECT_EQ(std::count(a.d.calls.begin(), a.d.calls.end(), "shouldRun 5"), 0);
}

TEST(AnimatedMenu, RenderingSlowsDownWhileTheApplicationIsInactive)
{
    Arena a;
    EXPECT_EQ(a.view()->maxRenderingFrameRate(), 30.0);
    a.menu.applicationWillResignActive();
    // 0.1 frames a second is one frame in ten seconds.
    EXPECT_EQ(a.view()->maxRenderingFrameRate(), 0.1);
    a.menu.applicationWillBecomeActive();
    EXPECT_EQ(a.view()->maxRenderingFrameRate(), 30.0);
}

TEST(AnimatedMenu, TheLogoNeedsIts512PixelRepresentation)
{
    const struct
    {
        int size;
        bool logged;
    } rows[] = {{512, false}, {256, true}};
    for (const auto &row : rows) {
        // The recorder must exist before the arena, because the logo is looked up while the menu
        // starts.
        LogRecorder log;
        Arena a(row.size);
        const QVariantMap help = a.c()->valueForInputKey("Velmar").toMap();
        EXPECT_EQ(log.has("Couldn't get logo rep!"), row.logged) << row.size;
        // With the 256 pixel logo the port is left without a title and an image, so both read as
        // empty.
        EXPECT_EQ(help.value("Title").toString(),
                  row.logged ? QString() : QString("Get help from a Velmar\u2026"));
        EXPECT_EQ(help.value("Image").value<QImage>().isNull(), row.logged);
    }
}

TEST(AnimatedMenu, ACompositionLackingPortsIsLoggedAndTheMenuGoesOn)
{
    // Has a single input port, so the menu's check for its ports must fail while the menu can
    // still be built on it.
    struct Lacking : ui::Composition
    {
        Lacking() { addInputPort("menuEntries", QVariantList()); }
        void renderFrame(QPainter &, const QSizeF &, double) override {}
    };
    // Replaces the real composition under the same name. Arena's constructor calls
    // registerArenaMenuComposition() after this, so the test depends on that call leaving this
    // entry in place.
    ui::CompositionRegistry::registerComposition(kArenaMenuComposition,
                                                 [] { return std::make_unique<Lacking>(); });
    {
        LogRecorder log;
        Arena a;
        EXPECT_FALSE(a.menu.checkEntries());
        EXPECT_TRUE(log.has("lacks some of the menu's ports"));
        EXPECT_TRUE(a.menu.isRunning());
    }
    // The registry outlives the test, so the real composition is put back, after the arena using
    // the other one is gone.
    ui::CompositionRegistry::registerComposition(
        kArenaMenuComposition, [] { return std::make_unique<ArenaMenuComposition>(); });
}

TEST(AnimatedMenu, TheMainWindowUsesItWhenAnimationsAreOnAndRunsTheChosenTool)
{
    struct AnimationsOn : ApplicationSide
    {
        bool machineSupportsAnimation() const override { return true; }
    };
    // The menu maker, the application side and the setting must be in place before the fixture
    // creates its window, as they decide which menu it gets.
    MenuAnimationController::install();
    auto previous = setApplicationSide(std::make_shared<AnimationsOn>());
    ui::UserDefaultsController::shared().setValue("UseAnimatedMenu", true);
    {
        IconLookup icons;
        AppFixture f;
        MainWindowController &w = f.window();
        ASSERT_EQ(w.menuController()->className(), "MenuAnimationController");
        QWidget *view = w.menuController()->view();
        ASSERT_TRUE(view);
        EXPECT_EQ(view->window(), w.window());
        w.menuController()->toolSelected(4);
        ASSERT_TRUE(pumpUntil([&] { return w.menuController()->view() == nullptr; }));
        // The view is gone before the tool is run, so work still queued is let through before the
        // current tool is checked.
        pumpQueued();
        EXPECT_EQ(w.currentTool(), w.tools()[4]);
    }
    // Undone after the block, when the window that used these settings has been destroyed. The
    // empty menu maker takes back what install() set.
    ui::UserDefaultsController::shared().setValue("UseAnimatedMenu", false);
    setApplicationSide(previous);
    MainWindowController::setMenuMaker({});
}
