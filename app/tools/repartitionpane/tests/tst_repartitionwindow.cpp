// The Repartition tool in the main window, reached through the tool table,
// with the real pane and engine over a fake daemon: the settings strip's
// frames and the pie taking no clicks while it shows, the "shift" animation
// for a shift and none for other actions, and the Defragment tool run inside
// the window for a resize, which hands the window back to the resize
// settings when it ends; the tool's views following the window's size.

#include "app/applicationside.h"
#include "app/performanimationcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/toolinterface.h"
#include "app/tools/defragpane/anidefragdelegate.h"
#include "app/tools/repartitionpane/repartitiondelegate.h"
#include "app/tools/repartitionpane/repartitionwindowcontroller.h"
#include "app/tools/repartitionpane/tests/paneport.h"
#include "app/tooltable.h"
#include "enginetestsupport.h"
#include "mediafixture.h"
#include "uikit/composition.h"
#include "uikit/imageview.h"
#include "uikit/kitview.h"
#include "uikit/piechartview.h"
#include "uikit/textfield.h"

#include <QDir>
#include <QPainter>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>

#include <mutex>

namespace kr::tools::test {
namespace {

using app::RepartitionController;
using app::RepartitionDelegate;

constexpr int64_t kWinMiB = 2048; // blocks

// The Defragment tool's pane as a stand-in: it records its run and ends it
// when the test says so.
class StandInDefragPane : public app::ToolDelegate
{
public:
    void selectedMediaDidChange(const media::MediaPtr &medium) override
    {
        given = medium;
        app::ToolDelegate::selectedMediaDidChange(medium);
    }
    void performActionWithAC(app::PerformAnimationController *ac) override
    {
        ++runs;
        runAC = ac;
        setIsRunning(true);
    }
    void leavingTool() override
    {
        ++left;
        app::ToolDelegate::leavingTool();
    }
    media::MediaPtr given;
    app::PerformAnimationController *runAC = nullptr;
    int runs = 0;
    int left = 0;
};

// Tool animations on: the shift pictures are made.
class AnimatingSide : public app::ApplicationSide
{
public:
    bool machineSupportsAnimation() const override { return true; }
    bool userDefaultBool(const QString &key) const override
    {
        return key == "DisplayAnimations" || app::ApplicationSide::userDefaultBool(key);
    }
};

class RepartitionWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app::registerRepartitionPane();
        if (realDefragPane)
            app::registerDefragPane();
        else
            app::ToolInterfaceRegistry::registerInterface(
                "AniDefrag", [this](app::ToolInterface &) {
                    defragPane = new StandInDefragPane;
                    return std::optional<app::PaneParts>(app::PaneParts{defragPane, nullptr});
                });
        side = std::make_shared<AnimatingSide>();
        oldSide = app::setApplicationSide(side);
        port = std::make_shared<PanePort>();
        EngineCommandPort::install(port);
        ASSERT_TRUE(media["sdz"]);
        // sdz1 holds an HFS Plus volume.
        media["sdz1"]->applyProbeResult({{"fstype", Value(int64_t(media::FSType::HFSPlus))}});
        KROperationController::setConfirmationSheet({});
        KRRepartitionController::setAlertHook(
            [](const QString &, const QString &, const QStringList &) { return 0; });
        port->answers["openDevice:"] = Value(int64_t(7));
        port->answers["partitionDelete:"]
            = Value::dictionary({{"error", ""}, {"uuid", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"}});
        port->answers["partitionCreate:"]
            = Value::dictionary({{"error", ""}, {"partition", int64_t(1)}});
        // sdz1 (512 MiB HFS+, as the media list has it), 200 MiB free after it.
        port->answers["getPartitionTable:"] = Value::dictionary(
            {{"error", ""},
             {"table_type", int64_t(2)},
             {"table",
              Value::array({paneEntry(1, "Apple_HFS", 2048, 512 * kWinMiB),
                            paneEntry(0, "Apple_Free", 2048 + 512 * kWinMiB, 200 * kWinMiB)})}});
        fixture = std::make_unique<app::test::AppFixture>(true);
        // The engine's pauses run on the real clock.
        DelayedCalls::main().useRealClock();
        app::MainWindowController &w = fixture->window();
        w.window()->resize(1200, 800);
        app::test::openTool(w, app::kRepartitionToolIndex);
        tool = dynamic_cast<RepartitionController *>(w.currentTool());
        ASSERT_TRUE(tool) << "the Repartition tool has its own controller";
        pane = dynamic_cast<RepartitionDelegate *>(tool->delegate());
        ASSERT_TRUE(pane);
        ASSERT_EQ(pane->windowController(), tool);
        pump();
    }
    void TearDown() override
    {
        if (pane)
            pane->leavingTool();
        fixture.reset();
        app::ToolInterfaceRegistry::unregisterInterface("AniDefrag");
        app::ToolInterfaceRegistry::unregisterInterface("AniRepartition");
        app::ToolControllerRegistry::unregisterController("AniRepartition");
        app::setApplicationSide(oldSide);
        KRRepartitionController::setAlertHook({});
        KROperationController::setConfirmationSheet({});
        EngineCommandPort::install(nullptr);
    }
    void pump(int turns = 10)
    {
        for (int i = 0; i < turns; ++i) {
            QCoreApplication::processEvents();
            RunLoop::main().runOnce(std::chrono::milliseconds(5));
        }
    }
    // The drive as the window hands it to the pane, the engine's claim given.
    void chooseDrive()
    {
        pane->mediaController = media.controller;
        pane->driveInfoFile = (dir.path() + "/drive-info.plist").toStdString();
        pane->selectedMediaDidChange(media["sdz"]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pane->engine()->hasTakenOver() && std::chrono::steady_clock::now() < deadline) {
            pump(2);
            if (!pane->engine()->hasTakenOver()) {
                Notification n;
                n.name = media::kMediaClaimRequestDidComplete;
                n.object = media["sdz"];
                NotificationCenter::defaultCenter().post(n);
            }
        }
        ASSERT_TRUE(pane->engine()->hasTakenOver());
        pump();
        ASSERT_EQ(pane->tvName->count(), 2);
    }
    QPoint pieAt(int64_t row)
    {
        const auto &angles = pane->pieChart->sliceAngles();
        const double middle = (angles[size_t(row)] + angles[size_t(row) + 1]) / 2;
        const QPointF p
            = pane->pieChart->centre()
              + QPointF(std::cos(middle), std::sin(middle)) * 0.5 * pane->pieChart->radius();
        return pane->pieChart->convertToWidget(p).toPoint();
    }
    void clickRow(int64_t row)
    {
        QTest::mouseClick(pane->pieChart, Qt::LeftButton, {}, pieAt(row));
        ASSERT_EQ(pane->pieChart->indexOfSelectedItem(), row);
    }
    app::MainWindowController &window() { return fixture->window(); }
    double statusHeight() { return ui::frameOf(window().statusBarMain()).height(); }
    static bool shownIn(QWidget *view, QWidget *parent)
    {
        return view && view->parentWidget() == parent && !view->isHidden();
    }
    void saveGallery(const QString &name)
    {
        const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
        QDir().mkpath(folder);
        EXPECT_TRUE(window().window()->grab().toImage().save(folder + "/" + name + ".png"));
    }
    // The settings layout: strip on the status bar, the repartition view
    // raised above it, Cancel and Start in the right status bar, the source
    // list gone, the pie taking no clicks.
    void expectSettingsLayout()
    {
        app::MainWindowController &w = window();
        const double S = statusHeight();
        const QRectF c = ui::frameOf(w.containerView());
        const double W = w.outlets().contentView->width();
        EXPECT_EQ(c, QRectF(0, c.y(), W, c.height()));
        EXPECT_LT(ui::frameOf(w.deviceListView()).x(), 0) << "the source list is away";
        ASSERT_TRUE(shownIn(pane->settingsStrip, w.containerView()));
        EXPECT_EQ(ui::frameOf(pane->settingsStrip), QRectF(0, S, W, 168));
        EXPECT_EQ(tool->settingsView(), pane->settingsStrip.data());
        ASSERT_TRUE(shownIn(tool->toolView(), w.containerView()));
        EXPECT_EQ(ui::frameOf(tool->toolView()), QRectF(0, S + 168, W, c.height() - S - 168));
        EXPECT_TRUE(shownIn(pane->cancelButton, w.statusBarRight()));
        EXPECT_TRUE(shownIn(pane->startButton, w.statusBarRight()));
        EXPECT_EQ(ui::frameOf(pane->cancelButton).topLeft(), QPointF(27, 50));
        EXPECT_EQ(ui::frameOf(pane->startButton).topLeft(), QPointF(27, 20));
        EXPECT_TRUE(pane->rpToolButtons->isHidden());
        EXPECT_FALSE(pane->pieChart->allowSelecting());
    }
    void expectToolsListLayout()
    {
        app::MainWindowController &w = window();
        const double S = statusHeight();
        const QRectF c = ui::frameOf(w.containerView());
        EXPECT_GE(ui::frameOf(w.deviceListView()).x(), 0) << "the source list shows";
        EXPECT_FALSE(shownIn(pane->settingsStrip, w.containerView()));
        EXPECT_EQ(tool->settingsView(), nullptr);
        EXPECT_EQ(ui::frameOf(tool->toolView()), QRectF(0, S, c.width(), c.height() - S - 168));
        EXPECT_FALSE(shownIn(pane->startButton, w.statusBarRight()));
        EXPECT_FALSE(shownIn(pane->cancelButton, w.statusBarRight()));
        EXPECT_FALSE(pane->rpToolButtons->isHidden());
        EXPECT_EQ(ui::frameOf(pane->rpToolButtons), tool->frameForRPToolButtons());
        EXPECT_TRUE(shownIn(pane->resetButton, w.deviceInfoView()));
        EXPECT_TRUE(pane->pieChart->allowSelecting());
    }

    FakeMedia media;
    QTemporaryDir dir;
    std::shared_ptr<AnimatingSide> side;
    std::shared_ptr<app::ApplicationSide> oldSide;
    std::shared_ptr<PanePort> port;
    std::unique_ptr<app::test::AppFixture> fixture;
    RepartitionController *tool = nullptr;
    RepartitionDelegate *pane = nullptr;
    StandInDefragPane *defragPane = nullptr;
    // The program's own Defragment pane instead of the stand-in.
    bool realDefragPane = false;
};

TEST_F(RepartitionWindow, TheSettingsStripComesInAndGoesWithItsFrames)
{
    chooseDrive();
    expectToolsListLayout();
    // Reset stands at the panel's right edge, clear of the description's
    // lines (five of them for a drive).
    const QRectF reset = ui::frameOf(pane->resetButton);
    EXPECT_DOUBLE_EQ(reset.right(), window().deviceInfoView()->width() - 20);
    // The title stands out on the black view.
    ASSERT_TRUE(tool->outlets().toolTitle);
    EXPECT_GE(tool->outlets().toolTitle->textColor().lightness(), 200);
    QTextBrowser *description = window().outlets().deviceDescription;
    ASSERT_TRUE(description);
    EXPECT_GE(reset.x(), ui::frameOf(description).x() + description->document()->idealWidth());
    saveGallery("repartition-window");

    clickRow(1);
    QTest::mouseClick(pane->tvAddButton, Qt::LeftButton);
    ASSERT_EQ(pane->action(), RepartitionDelegate::Add);
    ASSERT_TRUE(pane->inSubview());
    expectSettingsLayout();
    EXPECT_TRUE(pane->addToolView->isVisible());
    // The pie takes no clicks while the strip shows.
    QTest::mouseClick(pane->pieChart, Qt::LeftButton, {}, pieAt(0));
    EXPECT_EQ(pane->pieChart->indexOfSelectedItem(), 1);
    saveGallery("repartition-window-add");

    // The strip's Cancel takes it away again.
    ASSERT_TRUE(pane->cancelButton->isEnabled());
    QTest::mouseClick(pane->cancelButton, Qt::LeftButton);
    EXPECT_FALSE(pane->inSubview());
    expectToolsListLayout();
    clickRow(0);

    // The next action's strip comes in the same way.
    ASSERT_TRUE(pane->tvShiftButton->isEnabled());
    QTest::mouseClick(pane->tvShiftButton, Qt::LeftButton);
    ASSERT_EQ(pane->action(), RepartitionDelegate::Shift);
    expectSettingsLayout();
    EXPECT_TRUE(pane->shiftToolView->isVisible());
    EXPECT_FALSE(pane->addToolView->isVisible());
    saveGallery("repartition-window-shift");
    QTest::mouseClick(pane->cancelButton, Qt::LeftButton);
    expectToolsListLayout();
}

// The window made smaller and larger: the tool's views keep their places
// relative to the window, the strip and its settings span its width and
// the pie is drawn at the radius of its new size.
TEST_F(RepartitionWindow, TheLayoutFollowsTheWindowsSize)
{
    chooseDrive();
    // The repartition view keeps its margins in the tool view.
    const int margin = tool->toolView()->height() - pane->repartitionView->height();
    auto expectPie = [&] {
        const QSize size = pane->pieChart->size();
        EXPECT_EQ(size, pane->repartitionView->size());
        EXPECT_EQ(pane->repartitionView->width(), tool->toolView()->width());
        EXPECT_EQ(tool->toolView()->height() - pane->repartitionView->height(), margin);
        EXPECT_DOUBLE_EQ(pane->pieChart->radius(), 0.4 * std::min(size.width(), size.height()));
        // A slice not selected (the selected one is pushed out) drawn out
        // to 0.9 of the radius (dark grey on black), nothing past it.
        const auto &angles = pane->pieChart->sliceAngles();
        const size_t row = pane->pieChart->indexOfSelectedItem() == 0 ? 1 : 0;
        const double middle = (angles[row] + angles[row + 1]) / 2;
        const QImage shot = window().window()->grab().toImage();
        auto lightnessAt = [&](double fraction) {
            const QPointF p = pane->pieChart->centre()
                              + QPointF(std::cos(middle), std::sin(middle)) * fraction
                                    * pane->pieChart->radius();
            const QPoint at = pane->pieChart->mapTo(window().window(),
                                                    pane->pieChart->convertToWidget(p).toPoint());
            return shot.pixelColor(at).lightness();
        };
        EXPECT_GT(lightnessAt(0.9), 10);
        EXPECT_LT(lightnessAt(1.05), 8);
    };
    expectPie();
    const double firstRadius = pane->pieChart->radius();
    for (const QSize size : {QSize(1000, 700), QSize(1400, 900)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        window().window()->resize(size);
        pump();
        expectToolsListLayout();
        expectPie();
    }
    EXPECT_GT(pane->pieChart->radius(), firstRadius);

    clickRow(1);
    QTest::mouseClick(pane->tvAddButton, Qt::LeftButton);
    ASSERT_TRUE(pane->inSubview());
    for (const QSize size : {QSize(1100, 720), QSize(1300, 860)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        window().window()->resize(size);
        pump();
        expectSettingsLayout();
        EXPECT_EQ(pane->addToolView->size(), pane->settingsStrip->size());
        expectPie();
    }
    saveGallery("repartition-window-add-large");
    QTest::mouseClick(pane->cancelButton, Qt::LeftButton);
    expectToolsListLayout();
    expectPie();
}

TEST_F(RepartitionWindow, AShiftPlaysTheShiftAnimationAndOtherActionsNone)
{
    chooseDrive();
    clickRow(0);
    QTest::mouseClick(pane->tvShiftButton, Qt::LeftButton);
    ASSERT_EQ(pane->action(), RepartitionDelegate::Shift);
    QTest::mouseClick(pane->startButton, Qt::LeftButton);
    pump();
    ASSERT_TRUE(tool->isPerformViewVisible());
    app::PerformAnimationController *ac = tool->performAC();
    ASSERT_TRUE(ac);
    EXPECT_EQ(ac, tool->shiftAC());
    EXPECT_EQ(ac->qcName(), "shift");
    EXPECT_EQ(pane->animationController(), ac);
    ASSERT_TRUE(ac->compositionView()) << "the composition plays";
    EXPECT_TRUE(shownIn(ac->compositionView(), window().containerView()));
    // The two pictures and the moving ring's radii.
    ASSERT_EQ(ac->imageArray().size(), 2);
    EXPECT_EQ(ac->imageArray()[0].value<QImage>().size(), QSize(512, 512));
    ASSERT_EQ(ac->numberArray().size(), 4);
    for (const QVariant &n : ac->numberArray()) {
        EXPECT_GE(n.toDouble(), 87.0 / 255 - 1e-9);
        EXPECT_LE(n.toDouble(), 1.0 + 1e-9);
    }
    // The strip and the tool view left the window; the shift went out.
    EXPECT_FALSE(shownIn(pane->settingsStrip, window().containerView()));
    EXPECT_FALSE(shownIn(tool->toolView(), window().containerView()));
    EXPECT_EQ(port->startCount("startBlockMove:"), 1u);
    saveGallery("repartition-window-shift-running");

    // The move ends: Done brings the tool list back without an animation.
    pane->engine()->endAsyncCommand(Value::dictionary({{"error", ""}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (tool->isRunning() && std::chrono::steady_clock::now() < deadline)
        pump(2);
    ASSERT_FALSE(tool->isRunning());
    tool->cancelDone();
    pump();
    EXPECT_FALSE(tool->isPerformViewVisible());
    EXPECT_EQ(tool->performAC(), nullptr);
    EXPECT_EQ(pane->animationController(), nullptr);
    expectToolsListLayout();

    // An add: the plain perform layout, no animation controller.
    while (pane->isBusy() && std::chrono::steady_clock::now() < deadline)
        pump(2);
    clickRow(1);
    QTest::mouseClick(pane->tvAddButton, Qt::LeftButton);
    ASSERT_EQ(pane->action(), RepartitionDelegate::Add);
    tool->animatePerform(true);
    EXPECT_EQ(tool->performAC(), nullptr);
    EXPECT_EQ(pane->animationController(), nullptr);
    EXPECT_FALSE(shownIn(pane->resetButton, window().deviceInfoView()));
    tool->animatePerform(false);
    expectToolsListLayout();
}

TEST_F(RepartitionWindow, TheShiftCompositionBlendsThePicturesAndMovesTheRing)
{
    auto composition = ui::CompositionRegistry::create("shift");
    ASSERT_TRUE(composition);
    QImage before(512, 512, QImage::Format_ARGB32_Premultiplied);
    before.fill(Qt::red);
    QImage after(512, 512, QImage::Format_ARGB32_Premultiplied);
    after.fill(Qt::blue);
    ASSERT_TRUE(composition->setValueForInputKey("ImageArray",
                                                 QVariantList{QVariant(before), QVariant(after)}));
    // The ring from 0.4-0.5 of the radius to 0.8-0.9.
    ASSERT_TRUE(composition->setValueForInputKey("NumberArray", QVariantList{0.4, 0.5, 0.8, 0.9}));
    const double cycle = composition->valueForOutputKey("CycleLength").toDouble();
    ASSERT_GT(cycle, 0);
    auto frameAt = [&](double time) {
        QImage canvas(200, 200, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::black);
        QPainter painter(&canvas);
        composition->renderFrame(painter, QSizeF(200, 200), time);
        return canvas;
    };
    // Radii in pixels of the 200-point canvas: 100 × the numbers.
    const QImage start = frameAt(0);
    EXPECT_GT(start.pixelColor(100, 100 - 20).red(), 200) << "the before picture inside the ring";
    EXPECT_GT(start.pixelColor(100, 100 - 45).blue(), 200) << "the ring at 0.45";
    EXPECT_LT(start.pixelColor(100, 100 - 85).blue(), 100) << "no ring at 0.85 yet";
    const QImage end = frameAt(cycle * 0.8);
    EXPECT_GT(end.pixelColor(100, 100 - 20).blue(), 200) << "the after picture";
    EXPECT_GT(end.pixelColor(100, 100 - 85).green(), 120) << "the ring at 0.85";
    EXPECT_LT(end.pixelColor(100, 100 - 45).green(), 60) << "the ring left 0.45";
}

TEST_F(RepartitionWindow, DefragmentRunsInsideTheWindowAndReturnsToTheResizeSettings)
{
    chooseDrive();
    clickRow(0);
    port->answers["getHFSInfoSummary:"] = Value::dictionary({{"error", ""},
                                                             {"block_size", int64_t(4096)},
                                                             {"totalBlocks", 64 * kWinMiB},
                                                             {"free_blocks", 32 * kWinMiB},
                                                             {"lastused", 60 * kWinMiB}});
    ASSERT_TRUE(pane->tvResizeButton->isEnabled());
    QTest::mouseClick(pane->tvResizeButton, Qt::LeftButton);
    ASSERT_EQ(pane->action(), RepartitionDelegate::Resize);
    expectSettingsLayout();
    EXPECT_TRUE(pane->resizeToolView->isVisible());

    // The engine found the volume too fragmented for the shrink.
    pane->doDefrag();
    pump();
    app::ToolController *defrag = tool->defragController();
    ASSERT_TRUE(defrag);
    ASSERT_TRUE(defragPane);
    EXPECT_EQ(defragPane->runs, 1);
    EXPECT_EQ(defragPane->given, media["sdz1"]);
    EXPECT_EQ(defragPane->runAC, defrag->performAC());
    EXPECT_EQ(defrag->callbackTool(), tool);
    EXPECT_TRUE(defrag->isPerformViewVisible());
    EXPECT_FALSE(shownIn(tool->toolView(), window().containerView()));
    EXPECT_FALSE(shownIn(pane->settingsStrip, window().containerView()));
    EXPECT_FALSE(shownIn(pane->resetButton, window().deviceInfoView()));
    EXPECT_FALSE(pane->startButton->isEnabled());
    saveGallery("repartition-window-defragment");

    // The Defragment run ends: the window is the resize settings again.
    defragPane->operationDidFinish();
    pump();
    EXPECT_EQ(defragPane->left, 1);
    EXPECT_EQ(defrag->callbackTool(), nullptr);
    EXPECT_EQ(pane->action(), RepartitionDelegate::Resize);
    expectSettingsLayout();
    EXPECT_TRUE(pane->resizeToolView->isVisible());
    EXPECT_TRUE(shownIn(pane->resetButton, window().deviceInfoView()));
    EXPECT_TRUE(shownIn(tool->outlets().helpView, window().statusBarMain()));
    EXPECT_FALSE(shownIn(defrag->outlets().stopPerform, window().statusBarRight()));
    EXPECT_FALSE(shownIn(defrag->outlets().smallIcon, window().statusBarLeft()));
    saveGallery("repartition-window-after-defragment");
}

// The strip's Cancel while the engine works for the strip's action (a
// shrink that defragments first): it is out of the window while the
// Defragment tool runs and shown but disabled while the shrink runs, so it
// neither leaves the settings under a running command nor stops it; the
// end of the resize gives it back.
TEST_F(RepartitionWindow, TheStripsCancelStopsNothingWhileTheEngineWorks)
{
    chooseDrive();
    clickRow(0);
    port->answers["getHFSInfoSummary:"] = Value::dictionary({{"error", ""},
                                                             {"block_size", int64_t(4096)},
                                                             {"totalBlocks", 64 * kWinMiB},
                                                             {"free_blocks", 256 * kWinMiB},
                                                             {"lastused", 60 * kWinMiB}});
    KROperationController::setConfirmationSheet([](const ConfirmQuestion &q) -> std::optional<int> {
        if (!q.ignoreUserConfirmPreference)
            return std::nullopt; // confirmations are off
        return 1;                // "Defrag"
    });
    QTest::mouseClick(pane->tvResizeButton, Qt::LeftButton);
    ASSERT_EQ(pane->action(), RepartitionDelegate::Resize);
    ASSERT_TRUE(pane->cancelButton->isEnabled());
    // 0.4 GB: more than the volume's data, less than its used extent.
    pane->resizeText->selectAll();
    QTest::keyClicks(pane->resizeText, "0.4");
    QTest::keyClick(pane->resizeText, Qt::Key_Return);
    QTest::mouseClick(pane->startButton, Qt::LeftButton);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!defragPane || defragPane->runs == 0) && std::chrono::steady_clock::now() < deadline)
        pump(2);
    ASSERT_TRUE(defragPane);
    ASSERT_EQ(defragPane->runs, 1) << "the resize did not defragment first";
    EXPECT_FALSE(shownIn(pane->cancelButton, window().statusBarRight()));
    EXPECT_FALSE(pane->cancelButton->isEnabled());

    // The Defragment run ends; the shrink starts.
    defragPane->operationDidFinish();
    while (port->startCount("startResizeVolume:") == 0
           && std::chrono::steady_clock::now() < deadline)
        pump(2);
    ASSERT_EQ(port->startCount("startResizeVolume:"), 1u);
    ASSERT_TRUE(pane->engine()->isBusy());
    ASSERT_TRUE(shownIn(pane->cancelButton, window().statusBarRight()));
    EXPECT_FALSE(pane->cancelButton->isEnabled());
    EXPECT_EQ(pane->cancelButton->toolTip(), "This operation may not be canceled.");
    QTest::mouseClick(pane->cancelButton, Qt::LeftButton);
    pump();
    EXPECT_TRUE(pane->inSubview());
    EXPECT_EQ(pane->action(), RepartitionDelegate::Resize);
    EXPECT_TRUE(pane->engine()->isBusy());
    EXPECT_EQ(port->count("abortAsyncCommand:"), 0u);

    // The shrink ends and the freed space is offered for a new volume (the
    // window's answer: "Add Volume"): the add settings come with a Cancel
    // that works again.
    pane->engine()->endAsyncCommand(Value::dictionary({{"error", ""}}));
    while (
        (pane->action() != RepartitionDelegate::Add || pane->isBusy() || pane->engine()->isBusy())
        && std::chrono::steady_clock::now() < deadline)
        pump(2);
    ASSERT_EQ(pane->action(), RepartitionDelegate::Add);
    ASSERT_TRUE(pane->cancelButton->isEnabled());
    EXPECT_EQ(pane->cancelButton->toolTip(), "Return to Repartition Tools.");
    QTest::mouseClick(pane->cancelButton, Qt::LeftButton);
    EXPECT_FALSE(pane->inSubview());
    expectToolsListLayout();
}

// The program's own Defragment pane, run inside the window for one resize
// and then for the next: every time it gets the volume and starts its run.
class RepartitionWindowWithDefragment : public RepartitionWindow
{
protected:
    RepartitionWindowWithDefragment() { realDefragPane = true; }
};

TEST_F(RepartitionWindowWithDefragment, EveryResizeThatNeedsADefragmentRunsIt)
{
    chooseDrive();
    port->answers["getHFSInfoSummary:"] = Value::dictionary({{"error", ""},
                                                             {"block_size", int64_t(4096)},
                                                             {"totalBlocks", 64 * kWinMiB},
                                                             {"free_blocks", 32 * kWinMiB},
                                                             {"lastused", 60 * kWinMiB}});
    app::ToolController *defrag = tool->defragController();
    ASSERT_TRUE(defrag);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("resize " + std::to_string(round));
        clickRow(0);
        ASSERT_TRUE(pane->tvResizeButton->isEnabled());
        QTest::mouseClick(pane->tvResizeButton, Qt::LeftButton);
        ASSERT_EQ(pane->action(), RepartitionDelegate::Resize);
        // The engine found the volume too fragmented for the shrink.
        pane->doDefrag();
        pump();
        auto *defragment = dynamic_cast<app::AniDefragDelegate *>(defrag->delegate());
        ASSERT_TRUE(defragment);
        EXPECT_EQ(defrag->callbackTool(), tool);
        EXPECT_TRUE(defragment->isRunning()) << "the Defragment run did not start";
        EXPECT_EQ(port->startCount("startBitmapLoad:"), size_t(round));
        // The Defragment run ends (its pane's end report); the window is
        // the Repartition tool's again, the resize carried on or ended.
        static_cast<app::ToolDelegate *>(defragment)->operationDidFinish();
        pump();
        EXPECT_EQ(defrag->callbackTool(), nullptr);
        EXPECT_FALSE(defragment->isRunning());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((pane->isBusy() || pane->engine()->isBusy())
               && std::chrono::steady_clock::now() < deadline)
            pump(2);
        ASSERT_FALSE(pane->engine()->isBusy());
        if (pane->inSubview())
            QTest::mouseClick(pane->cancelButton, Qt::LeftButton);
        expectToolsListLayout();
    }
}

} // namespace
} // namespace kr::tools::test
