// A tool's life in the main window: the pane calls in their order, the
// frames of every layout, Start, Cancel and Done, leaving, and the faults of
// interface files; with a recording pane and the manual clock.

#include "app/mainwindowcontroller.h"
#include "app/performanimationcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/toolinterface.h"
#include "uikit/imageview.h"
#include "uikit/kitview.h"
#include "uikit/textfield.h"

#include <QAbstractButton>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// Every call the tool controller and the window make, in order.
class RecordingPane : public ToolDelegate
{
public:
    // The call list is borrowed, not owned: it must outlive the pane, because calls made while the
    // window is torn down are still written to it.
    explicit RecordingPane(std::vector<std::string> *calls)
        : m_calls(calls)
    {}

    // Forwarding overrides note the call first and only then enter the base. Anything the base
    // calls in turn therefore lands behind its cause in the list.
    void setMainWindowController(MainWindowController *c) override
    {
        note("setMainWindowController");
        ToolDelegate::setMainWindowController(c);
    }
    void setToolController(ToolController *c) override
    {
        note("setToolController");
        ToolDelegate::setToolController(c);
    }
    void setAnimationController(PerformAnimationController *c) override
    {
        // A null controller gets a text of its own, so the expected list also tells whether the
        // pane was given an animation.
        note(c ? "setAnimationController" : "setAnimationController(none)");
        ToolDelegate::setAnimationController(c);
    }
    void prepareTool() override
    {
        note("prepareTool");
        ToolDelegate::prepareTool();
    }
    void setIsRunByUser(bool on) override
    {
        note(on ? "setIsRunByUser:YES" : "setIsRunByUser:NO");
        ToolDelegate::setIsRunByUser(on);
    }
    // Only recorded: the base's version is not run, so a test gets no work started just by opening
    // the tool.
    void runTool() override { note("runTool"); }
    // Agrees without asking the base, so whether a run starts does not depend on the base's own
    // conditions, such as a selected medium.
    bool shouldPerformAction(ToolController *) override
    {
        note("shouldPerformAction");
        return true;
    }
    void willPerformAction() override { note("willPerformAction"); }
    void performActionWithAC(PerformAnimationController *ac) override
    {
        note("performActionWithAC");
        ToolDelegate::performActionWithAC(ac);
    }
    void setBusy(bool busy) override
    {
        note(busy ? "setBusy:YES" : "setBusy:NO");
        ToolDelegate::setBusy(busy);
    }
    // Has three outcomes. With allowCancel off it returns false and leaves the pane untouched.
    // With engineEndsLater on it accepts, but the run goes on until the test reports the end
    // itself. Otherwise the base cancels and ends the run at once.
    bool cancel() override
    {
        note("cancel");
        if (!allowCancel)
            return false;
        // Set before the branch below, so that an end reported later still finds the run marked as
        // cancelled.
        cancelled = true;
        if (engineEndsLater)
            return true; // the engine reports the end later
        return ToolDelegate::cancel();
    }
    void performDone() override
    {
        note("performDone");
        ToolDelegate::performDone();
    }
    void leavingTool() override
    {
        note("leavingTool");
        ToolDelegate::leavingTool();
    }
    // This and remove() stop at the record and do not reach the base.
    void didLeave() override { note("didLeave"); }
    void remove() override { note("remove"); }

    // Both switches are read when cancel() is called, so a test can flip them in the middle of a
    // run.
    bool allowCancel = true;
    bool engineEndsLater = false;

private:
    void note(const std::string &call) { m_calls->push_back(call); }
    std::vector<std::string> *m_calls;
};

// Registers recording panes for the interfaces of one test.
struct RecordingPanes
{
    // The registered factories capture this object's address. It must stay where it is and live as
    // long as its names are registered.
    explicit RecordingPanes(std::vector<QString> nibs)
        : names(std::move(nibs))
    {
        for (const QString &nib : names)
            ToolInterfaceRegistry::registerInterface(nib, [this](ToolInterface &) {
                // The pane is handed over in PaneParts and not deleted here; the struct keeps a
                // plain pointer so that the test can steer it.
                auto *p = new RecordingPane(&calls);
                pane = p;
                return std::optional<PaneParts>(PaneParts{p, nullptr});
            });
    }
    // The registry is shared by the whole test program. A factory left behind would write through
    // a dangling pointer when a later test opens the same interface.
    ~RecordingPanes()
    {
        for (const QString &nib : names)
            ToolInterfaceRegistry::unregisterInterface(nib);
    }
    std::vector<QString> names;
    std::vector<std::string> calls;
    // Null until an interface is first loaded, then the pane made last. With several names it does
    // not say which one that was.
    RecordingPane *pane = nullptr;
};

// Asks for the direct parent, not just some ancestor, and accepts a null view as "not there".
// isHidden() looks at the view's own state, so the check also holds when the window itself is not
// on screen.
bool inWindowUnder(QWidget *view, QWidget *parent)
{
    return view && view->parentWidget() == parent && !view->isHidden();
}

// Sizes measured at one moment, from which the tests compute the frames they expect. They go stale
// with every change of layout, so they have to be taken again after Start and after Done.
struct Geometry
{
    double W, L, S, Wb, Cw, Ch;
};

Geometry geometryOf(MainWindowController &w)
{
    // W is the width of the whole content, L that of the source list, S the height of the main
    // status bar, Wb the width of the left status bar, and Cw and Ch the container's width and
    // height.
    Geometry g;
    g.W = w.outlets().contentView->width();
    g.L = ui::frameOf(w.deviceListView()).width();
    g.S = ui::frameOf(w.statusBarMain()).height();
    g.Wb = ui::frameOf(w.statusBarLeft()).width();
    g.Cw = ui::frameOf(w.containerView()).width();
    g.Ch = ui::frameOf(w.containerView()).height();
    return g;
}

} // namespace

// Goes once through opening, Start, Cancel, Done and the menu. After each step the frames are
// compared with freshly measured sizes, and at the end the whole list of pane calls is compared.
TEST(ToolLifeCycle, PaneCallsFramesAndButtonsThroughARunWithAnimation)
{
    // Declared before the fixture, so it is destroyed after it: the window may still call its
    // panes on the way down, and they write to this object's list.
    RecordingPanes panes({"AniScan"});
    AppFixture f(true);
    MainWindowController &w = f.window();
    w.window()->resize(1200, 800);
    int transitions = 0;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        kToolDidTransitionToMainViewNotification, [&](const Notification &) { ++transitions; });

    openTool(w, 4);
    ToolController *scan = w.tools()[4];
    ASSERT_EQ(w.currentTool(), scan);
    ASSERT_TRUE(panes.pane);
    EXPECT_EQ(transitions, 0) << "posted after the current event";
    pumpQueued();
    EXPECT_EQ(transitions, 1);
    // The history holds tool indexes, with -2 for the main menu; going back to the menu further
    // down appends another -2.
    EXPECT_EQ(w.history(), QList<int>({-2, 4}));

    // Main view: list shown, panel at the top, tool view under it.
    Geometry g = geometryOf(w);
    EXPECT_EQ(ui::frameOf(w.deviceListView()).x(), 0);
    EXPECT_EQ(ui::frameOf(w.containerView()), QRectF(g.L, 0, g.W - g.L, g.Ch));
    // Frames count y from the bottom edge. With Ch = 700 the panel starts at 532 and ends at 700,
    // the container's top.
    EXPECT_EQ(ui::frameOf(w.deviceInfoView()), QRectF(0, g.Ch - 168, g.Cw, 168));
    // The tool view fills what is left between the status bar and the panel: from S up to S + (Ch
    // - S - 168) = Ch - 168, where the panel begins.
    EXPECT_EQ(ui::frameOf(scan->toolView()), QRectF(0, g.S, g.Cw, g.Ch - g.S - 168));
    // The bar hangs out on the left: its right edge is at (25 - Wb) + Wb = 25, so a strip of 25
    // shows whatever its full width is.
    EXPECT_EQ(ui::frameOf(w.statusBarLeft()).x(), 25 - g.Wb);
    EXPECT_EQ(ui::frameOf(w.statusBarRight()).x(), (g.W - g.L) - 125);
    QWidget *start = scan->outlets().startPerform;
    ASSERT_TRUE(inWindowUnder(start, w.statusBarRight()));
    EXPECT_EQ(ui::frameOf(start).topLeft(), QPointF(27, 20));
    QWidget *help = scan->outlets().helpView;
    ASSERT_TRUE(inWindowUnder(help, w.statusBarMain()));
    // The 40 is a gap of 20 beside each side bar. The help starts at 25 + 20 = 45 and ends at 45 +
    // (W - L - 190) = W - L - 145, which is 20 short of the right bar at W - L - 125.
    EXPECT_EQ(ui::frameOf(help), QRectF(45, 0, g.W - g.L - 40 - 25 - 125, help->height()));
    EXPECT_EQ(scan->cancelDoneTitle(), "Done");

    // Start: the perform layout.
    scan->performAction();
    // Measured again because the container now has the full width; the old Cw would give wrong
    // expectations.
    g = geometryOf(w);
    EXPECT_TRUE(scan->isRunning());
    EXPECT_EQ(scan->cancelDoneTitle(), "Cancel");
    EXPECT_EQ(w.navigationDisabled(), 1);
    EXPECT_FALSE(w.deviceListView()->parentWidget()) << "the source list leaves the window";
    EXPECT_EQ(ui::frameOf(w.containerView()), QRectF(0, 0, g.W, g.Ch));
    // Panel and view have changed places: the panel now sits right on the status bar, and the
    // perform view takes the space from S + 168 up to Ch.
    EXPECT_EQ(ui::frameOf(w.deviceInfoView()), QRectF(0, g.S, g.W, 168));
    QWidget *performView = scan->performAC()->placeholder();
    ASSERT_TRUE(inWindowUnder(performView, w.containerView()));
    EXPECT_EQ(ui::frameOf(performView), QRectF(0, g.S + 168, g.W, g.Ch - 168 - g.S));
    EXPECT_FALSE(scan->toolView()->parentWidget()) << "the tool view leaves with an animation";
    // The strip grows from 25 to 125 to make room for the small icon. The icon's x of Wb - 84
    // inside the bar comes out at (125 - Wb) + (Wb - 84) = 41, so it covers 41 to 105 and keeps 20
    // to the bar's edge.
    EXPECT_EQ(ui::frameOf(w.statusBarLeft()).x(), 125 - g.Wb);
    EXPECT_EQ(ui::frameOf(w.statusBarRight()).x(), g.W - 125);
    QWidget *stop = scan->outlets().stopPerform;
    ASSERT_TRUE(inWindowUnder(stop, w.statusBarRight()));
    EXPECT_EQ(ui::frameOf(stop).topLeft(), QPointF(27, 20));
    EXPECT_TRUE(stop->isEnabled());
    QWidget *icon = scan->outlets().smallIcon;
    ASSERT_TRUE(inWindowUnder(icon, w.statusBarLeft()));
    EXPECT_EQ(ui::frameOf(icon), QRectF(g.Wb - 84, 16, 64, 64));
    EXPECT_TRUE(inWindowUnder(scan->outlets().progressView, w.statusBarMain()));
    EXPECT_EQ(ui::frameOf(scan->outlets().progressView).x(), 120);
    EXPECT_TRUE(scan->performAC()->isRunning());

    // Cancel: the end message stays until Done.
    scan->cancelDone();
    // The one button has two meanings: cancelDone() cancels while the tool runs and means Done
    // afterwards. This is why the test calls it twice.
    EXPECT_FALSE(scan->isRunning());
    EXPECT_TRUE(scan->userCanceled());
    EXPECT_EQ(scan->cancelDoneTitle(), "Done");
    EXPECT_EQ(w.navigationDisabled(), 0);
    EXPECT_TRUE(inWindowUnder(scan->outlets().abortDoneMessageView, w.statusBarMain()));
    f.app.get();
    // Runs whatever the manual clock has due within a second, to show that no delayed call brings
    // the main view back.
    DelayedCalls::main().advance(std::chrono::seconds(1));
    EXPECT_TRUE(scan->isPerformViewVisible()) << "only Done brings the main view back";

    // Done.
    scan->cancelDone();
    g = geometryOf(w);
    EXPECT_FALSE(scan->isPerformViewVisible());
    EXPECT_EQ(ui::frameOf(w.deviceListView()).x(), 0);
    EXPECT_EQ(ui::frameOf(w.deviceInfoView()), QRectF(0, g.Ch - 168, g.Cw, 168));
    EXPECT_EQ(ui::frameOf(scan->toolView()), QRectF(0, g.S, g.Cw, g.Ch - g.S - 168));
    EXPECT_TRUE(inWindowUnder(start, w.statusBarRight()));
    // Controls of the run are taken out of the window, not merely hidden, so having no parent is
    // the thing to check.
    EXPECT_FALSE(stop->parentWidget());
    EXPECT_FALSE(icon->parentWidget());
    EXPECT_FALSE(scan->outlets().abortDoneMessageView->parentWidget());
    pumpQueued();
    EXPECT_EQ(transitions, 2);

    // Leave for the menu.
    w.showMainmenu();
    EXPECT_FALSE(w.currentTool());
    EXPECT_EQ(w.history(), QList<int>({-2, 4, -2}));

    // The comparison is exact: an extra, missing or moved call fails it. "cancel" stands before
    // "setBusy:NO" because the base's cancel ends the run from inside that call, and "performDone"
    // comes from the second cancelDone().
    const std::vector<std::string> expected = {"setMainWindowController",
                                               "setToolController",
                                               "setAnimationController",
                                               "prepareTool",
                                               "setIsRunByUser:YES",
                                               "runTool",
                                               "shouldPerformAction",
                                               "willPerformAction",
                                               "performActionWithAC",
                                               "setBusy:YES",
                                               "cancel",
                                               "setBusy:NO",
                                               "performDone",
                                               "leavingTool",
                                               "didLeave",
                                               "setIsRunByUser:NO",
                                               "remove"};
    EXPECT_EQ(panes.calls, expected);
}

// Counterpart to the run with an animation: here the tool view keeps its place in the container
// while the progress view takes over the status bar.
TEST(ToolLifeCycle, WithoutAnAnimationTheToolViewStaysWhileRunning)
{
    RecordingPanes panes({"AniRepair"});
    AppFixture f(true);
    MainWindowController &w = f.window();
    openTool(w, 3);
    ToolController *repair = w.tools()[3];
    const QRectF before = ui::frameOf(repair->toolView());
    repair->performAction();
    ASSERT_TRUE(repair->isRunning());
    EXPECT_TRUE(inWindowUnder(repair->toolView(), w.containerView()));
    // Only the height is compared. It stays Ch - S - 168, since the panel takes 168 from the
    // container at either end; the width is left open.
    EXPECT_EQ(ui::frameOf(repair->toolView()).height(), before.height());
    EXPECT_TRUE(inWindowUnder(repair->outlets().progressView, w.statusBarMain()));
    // The first call cancels the run, the second is Done.
    repair->cancelDone();
    repair->cancelDone();
    EXPECT_FALSE(repair->isPerformViewVisible());
}

// Plays an engine that accepts the cancel but reports its end later. Between the two the tool is
// both cancelled by the user and still running.
TEST(ToolLifeCycle, CancelOnAToolThatReturnsByItselfSkipsTheEndMessage)
{
    RecordingPanes panes({"AniRecoverSpace"});
    AppFixture f(true);
    MainWindowController &w = f.window();
    openTool(w, 2);
    ToolController *lorvex = w.tools()[2];
    lorvex->performAction();
    ASSERT_TRUE(lorvex->isPerformViewVisible());
    // Set after the start and before the cancel, so that the pane accepts without letting the base
    // end the run.
    panes.pane->engineEndsLater = true;
    lorvex->cancelDone();
    EXPECT_TRUE(lorvex->userCanceled());
    EXPECT_TRUE(lorvex->isRunning());
    // Stands in for the engine's late report. The pane was marked as cancelled when it accepted,
    // and so the tool goes back by itself without waiting for Done.
    panes.pane->operationDidFinishSuccessfully(false, {}, {});
    EXPECT_FALSE(lorvex->outlets().stopPerform->isEnabled());
    EXPECT_FALSE(lorvex->outlets().abortDoneMessageView->parentWidget());
    EXPECT_TRUE(lorvex->isPerformViewVisible()) << "the main view returns after the event";
    // A step of zero runs what is already due: the return was put off until after the event, not
    // by any length of time.
    DelayedCalls::main().advance(std::chrono::milliseconds(0));
    EXPECT_FALSE(lorvex->isPerformViewVisible());
    EXPECT_FALSE(lorvex->outlets().abortDoneMessageView->parentWidget());
    EXPECT_TRUE(inWindowUnder(lorvex->outlets().startPerform, w.statusBarRight()));
}

// A refusal has to hold everywhere: for the button, for quitting the program and for going to the
// menu. Each attempt must leave the run, the tool and the history as they were.
TEST(ToolLifeCycle, APaneThatRefusesToCancelKeepsTheToolAndTheHistory)
{
    RecordingPanes panes({"AniScan"});
    AppFixture f(true);
    MainWindowController &w = f.window();
    openTool(w, 4);
    ToolController *scan = w.tools()[4];
    scan->performAction();
    panes.pane->allowCancel = false;
    scan->cancelDone();
    EXPECT_TRUE(scan->isRunning());
    EXPECT_FALSE(scan->userCanceled());
    // The count runs on through the whole test program, so only the difference is meaningful: one
    // beep for the refused quit, one more for the refused menu.
    const uint64_t beeps = ui::beepCount();
    EXPECT_FALSE(w.applicationShouldTerminate());
    EXPECT_EQ(ui::beepCount(), beeps + 1);
    w.showMainmenu();
    EXPECT_EQ(ui::beepCount(), beeps + 2);
    EXPECT_EQ(w.currentTool(), scan);
    EXPECT_EQ(w.history(), QList<int>({-2, 4}));
    // Still the second entry of {-2, 4}, the tool itself.
    EXPECT_EQ(w.currentIndex(), 1);
    panes.pane->allowCancel = true;
    scan->cancelDone();
    // A cancelled run no longer holds the program back, even though Done has not been pressed.
    EXPECT_TRUE(w.applicationShouldTerminate());
}

// Leaves straight after the end, without Done. quitTool() must then itself clear the message, icon
// and button that Done would have removed.
TEST(ToolLifeCycle, LeavingAfterTheEndTakesTheEndMessageAwayAndBringsNoList)
{
    RecordingPanes panes({"AniScan"});
    AppFixture f(true);
    MainWindowController &w = f.window();
    openTool(w, 4);
    ToolController *scan = w.tools()[4];
    scan->performAction();
    // The run ends by a report of its own here, not by Cancel.
    panes.pane->operationDidFinish();
    EXPECT_FALSE(scan->isRunning());
    ASSERT_TRUE(scan->outlets().abortDoneMessageView->parentWidget());
    EXPECT_TRUE(scan->quitTool());
    EXPECT_FALSE(scan->outlets().abortDoneMessageView->parentWidget());
    EXPECT_FALSE(scan->outlets().smallIcon->parentWidget());
    EXPECT_FALSE(scan->outlets().stopPerform->parentWidget());
    // Leaving clears the perform layout but does not build the main view again, so the source list
    // stays out of the window.
    EXPECT_FALSE(w.deviceListView()->parentWidget());
}

TEST(ToolLifeCycle, ADisabledToolShowsNoDevicePanel)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    openTool(w, 5);
    ToolController *vigilor = w.tools()[5];
    const Geometry g = geometryOf(w);
    // Starting at y = Ch, the panel lies wholly above the container's top edge and is out of
    // sight. The tool view gains its 168 and reaches from S to Ch.
    EXPECT_EQ(ui::frameOf(w.deviceInfoView()), QRectF(0, g.Ch, g.Cw, 168));
    EXPECT_EQ(ui::frameOf(vigilor->toolView()), QRectF(0, g.S, g.Cw, g.Ch - g.S));
    EXPECT_LT(ui::frameOf(w.deviceListView()).x(), 0) << "no source list for Vigilor";
}

// Covers two different faults: a factory that returns nothing makes the load fail, while one that
// returns parts without a delegate loads but leaves the tool without a pane.
TEST(ToolLifeCycle, InterfaceFaultsAreLoggedWhereTheyHappen)
{
    ToolInterfaceRegistry::registerInterface(
        "AniBenchmark", [](ToolInterface &) { return std::optional<PaneParts>(); });
    ToolInterfaceRegistry::registerInterface("AniIntegrity", [](ToolInterface &) {
        return std::optional<PaneParts>(PaneParts{nullptr, nullptr});
    });
    AppFixture f(true);
    MainWindowController &w = f.window();
    {
        // Each fault gets a recorder of its own, so that its lines are looked for only among what
        // it caused.
        LogRecorder log;
        openTool(w, 11);
        EXPECT_TRUE(log.has("Problem loading Nib:'AniBenchmark'"));
        EXPECT_TRUE(log.has("Nib not loaded:'AniBenchmark'"));
        EXPECT_FALSE(w.tools()[11]->isNibLoaded());
        EXPECT_TRUE(w.tools()[11]->quitTool()) << "a tool never loaded leaves at once";
        w.tools()[11]->remove();
    }
    {
        LogRecorder log;
        // Loaded directly and not through the window, since only the load and its warning matter
        // here.
        ToolController *integrity = w.tools()[6];
        EXPECT_TRUE(integrity->loadNib());
        EXPECT_TRUE(log.has("Warning: Integrity Check has no delegate"));
        EXPECT_FALSE(integrity->delegate());
    }
    // Nothing unregisters these by itself. The checks above are all EXPECT, which carry on after a
    // failure; an ASSERT would return early and leave the factories to later tests.
    ToolInterfaceRegistry::unregisterInterface("AniBenchmark");
    ToolInterfaceRegistry::unregisterInterface("AniIntegrity");
}

TEST(ToolLifeCycle, ThrowingTransitionObserversAreLoggedWithTheirPlace)
{
    RecordingPanes panes({"AniScan"});
    AppFixture f(true);
    MainWindowController &w = f.window();
    auto observer = NotificationCenter::defaultCenter().addObserver(
        kToolDidTransitionToMainViewNotification,
        [](const Notification &) { throw std::runtime_error("observer failed"); });
    openTool(w, 4);
    pumpQueued();
    // The number after the @ tells the posting places apart: the one reached on opening the tool
    // differs from the one reached on coming back from a run, checked below.
    EXPECT_TRUE(f.app->has("1 Exception @ 572: observer failed"));
    ToolController *scan = w.tools()[4];
    scan->performAction();
    // Cancel, then Done: only the second brings back the main view and with it the second
    // notification.
    scan->cancelDone();
    scan->cancelDone();
    pumpQueued();
    EXPECT_TRUE(f.app->has("1 Exception @ 499: observer failed"));
}

TEST(ToolLifeCycle, ACallbackToolHearsWhenTheRunItStartedIsOver)
{
    // Counts the calls and does not pass them to the base, so nothing else follows from them.
    struct CallbackTool : ToolController
    {
        using ToolController::ToolController;
        void toolIsDone() override { ++done; }
        int done = 0;
    };
    RecordingPanes panes({"AniDefrag"});
    AppFixture f(true);
    MainWindowController &w = f.window();
    CallbackTool repartition("Repartition",
                             "repartition",
                             "AniRepartition",
                             "",
                             0x18001,
                             "DDF0E6EA-F6C7-4FD5-BAD0-239712A64903",
                             nullptr,
                             &w);
    ToolController *defrag = w.tools()[1];
    openTool(w, 1);
    defrag->setCallbackTool(&repartition);
    defrag->performAction();
    // Forgets the calls of opening and starting, so the searches below see only what the end of
    // the run causes.
    panes.calls.clear();
    panes.pane->operationDidFinish();
    // Not inside the run's end report, which may come from the pane's
    // engine: the pane is left, and the caller hears, right after it.
    EXPECT_EQ(repartition.done, 0);
    EXPECT_EQ(std::find(panes.calls.begin(), panes.calls.end(), "leavingTool"), panes.calls.end());
    // Delivers what the end report had queued: first nothing has happened, then both the leaving
    // and the call back have.
    pumpQueued();
    EXPECT_EQ(repartition.done, 1);
    EXPECT_NE(std::find(panes.calls.begin(), panes.calls.end(), "leavingTool"), panes.calls.end());
}
