// The repartition pane through its widgets, with the real engine and
// partition manager over a fake daemon: the table reaching the pie and the
// partition menu, Add on free space and on a partition, the shift slider,
// Start without an action, the customize name, help texts, the end report of
// a cancelled and a failed operation, the offer of a new volume after a
// shrink, and the layout following the view's size.

#include "app/tools/repartition/shiftimages.h"
#include "app/tools/repartitionpane/repartitiondelegate.h"
#include "app/tools/repartitionpane/tests/paneport.h"
#include "enginetestsupport.h"
#include "mediafixture.h"
#include "platform/runloop.h"
#include "tests/support/tempdir.h"
#include "uikit/beep.h"
#include "uikit/icnsimage.h"
#include "uikit/imagestore.h"
#include "uikit/kitview.h"
#include "uikit/piechartview.h"
#include "uikit/progressspinner.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QTest>

#include <mutex>

namespace kr::tools::test {
namespace {

using app::RepartitionDelegate;

constexpr int64_t kMiB = 2048; // blocks

// sdz1 (the fixture's 512 MiB partition) at 2048, free space after it.
std::vector<Value> paneTable(int64_t freeBlocks = 200 * kMiB)
{
    return {paneEntry(1, "Apple_HFS", 2048, 1024 * 256 * 4),
            paneEntry(0, "Apple_Free", 2048 + 1024 * 256 * 4, freeBlocks)};
}

class RepartitionPane : public ::testing::Test
{
protected:
    void SetUp() override
    {
        port = std::make_shared<PanePort>();
        EngineCommandPort::install(port);
        ASSERT_TRUE(media["sdz"]);
        ui::setBeepHook([] {});
        KROperationController::setConfirmationSheet({});
        KRRepartitionController::setAlertHook(
            [this](const QString &title, const QString &message, const QStringList &) {
                engineAlerts.push_back(title + "|" + message);
                return 0;
            });
        port->answers["openDevice:"] = Value(int64_t(7));
        setTable(paneTable());
        view.resize(700, 360);
        pane = std::make_unique<RepartitionDelegate>(&view);
        pane->mediaController = media.controller;
        pane->driveInfoFile = dir.file("drive-info.plist");
        pane->iconsFolder = KR_VOLUME_ICONS;
        pane->alert = [this](const QString &title, const QString &text) {
            alerts.push_back(title + "|" + text);
        };
        pane->ask
            = [this](const QString &title, const QString &, const QString &, const QString &) {
                  questions.push_back(title);
                  return false;
              };
        finished = NotificationCenter::defaultCenter().addObserver(
            app::kToolOperationDidFinishNotification, [this](const Notification &n) {
                auto it = n.userInfo.find("cancelled");
                finishCancelled.push_back(it != n.userInfo.end()
                                          && std::any_cast<bool>(it->second));
            });
        view.show();
    }
    void TearDown() override
    {
        finished.reset();
        pane.reset();
        KRRepartitionController::setAlertHook({});
        ui::setBeepHook({});
        EngineCommandPort::install(nullptr);
    }
    void setTable(std::vector<Value> rows)
    {
        port->answers["getPartitionTable:"] = Value::dictionary(
            {{"error", ""}, {"table_type", int64_t(2)}, {"table", Value(Value::Array(rows))}});
    }
    void pump(int turns = 10)
    {
        for (int i = 0; i < turns; ++i) {
            QCoreApplication::processEvents();
            RunLoop::main().runOnce(std::chrono::milliseconds(5));
        }
    }
    // Chooses the drive and gives the engine its claim.
    void chooseDrive()
    {
        pane->prepareTool();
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

    FakeMedia media;
    kr::test::TempDir dir;
    std::shared_ptr<PanePort> port;
    QWidget view;
    std::unique_ptr<RepartitionDelegate> pane;
    std::vector<QString> alerts, engineAlerts, questions;
    std::vector<bool> finishCancelled;
    NotificationCenter::Observer finished;
};

TEST(RepartitionPaneRules, ANewVolumeIsOfferedAfterAShrinkOnlyForUsefulSpace)
{
    struct Case
    {
        int64_t blocks;
        bool offered;
    };
    const Case cases[] = {
        {20 * kMiB, false},     // exactly 20 MiB
        {20 * kMiB + 1, true},  // one block more
        {100 * kMiB, true},     // under the reserve: all of it counts
        {140 * kMiB, false},    // 12 MiB once the reserve is off
        {148 * kMiB + 1, true}, // 20 MiB and a block past the reserve
        {0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(app::offersNewVolume(c.blocks), c.offered) << c.blocks;
}

TEST_F(RepartitionPane, TheTableReachesThePieAndTheMenu)
{
    EXPECT_TRUE(pane->helpText().startsWith("Welcome to the Repartition tool."));
    chooseDrive();
    ASSERT_TRUE(pane->manager());
    ASSERT_EQ(pane->tvName->count(), 2);
    EXPECT_EQ(pane->tvName->itemText(0), "sdz1");
    EXPECT_EQ(pane->tvName->itemText(1), "Free space #1");
    EXPECT_EQ(pane->pieChart->slices(), 2);
    EXPECT_EQ(pane->pieChart->indexOfSelectedItem(), 0);
    EXPECT_EQ(pane->tvPartitionType->text(), "Apple_HFS");
    EXPECT_EQ(pane->tvSize->text(), "536.87 MB");
    EXPECT_TRUE(pane->helpText().startsWith("Please select a partition from the pie chart"));
    EXPECT_FALSE(pane->startButton->isEnabled());

    // A click on the free slice selects it in the menu too.
    QTest::mouseClick(pane->pieChart, Qt::LeftButton, {}, pieAt(1));
    EXPECT_EQ(pane->pieChart->indexOfSelectedItem(), 1);
    EXPECT_EQ(pane->tvName->currentIndex(), 1);
    EXPECT_EQ(pane->tvPartitionType->text(), "Apple_Free");
}

TEST_F(RepartitionPane, AddOnFreeSpaceOpensItsSettings)
{
    chooseDrive();
    QTest::mouseClick(pane->pieChart, Qt::LeftButton, {}, pieAt(1));
    ASSERT_TRUE(pane->tvAddButton->isEnabled());
    QTest::mouseClick(pane->tvAddButton, Qt::LeftButton);
    EXPECT_EQ(pane->action(), RepartitionDelegate::Add);
    EXPECT_TRUE(pane->inSubview());
    EXPECT_TRUE(pane->addToolView->isVisible());
    EXPECT_FALSE(pane->shiftToolView->isVisible());
    EXPECT_EQ(pane->nameText->text(), "New Volume");
    EXPECT_TRUE(pane->startButton->isEnabled());
    EXPECT_FALSE(pane->pieChart->allowSelecting());
    EXPECT_TRUE(pane->helpText().startsWith("Please select the desired partition size"));
    EXPECT_FALSE(pane->pieChart->sliceView()->isHidden());
    EXPECT_GE(pane->formatType->count(), 3);
    // The 168-point strip over Cancel and Start, the pie raised above it and
    // still drawn (grey at its centre, on the black ground).
    EXPECT_EQ(ui::frameOf(pane->settingsStrip), QRectF(0, 40, 700, 168));
    EXPECT_EQ(ui::frameOf(pane->repartitionView).y(), 208);
    const QImage shot = view.grab().toImage();
    const QPoint centre = pane->pieChart->mapTo(
        &view, pane->pieChart->convertToWidget(pane->pieChart->centre()).toPoint());
    const QColor atCentre = shot.pixelColor(centre + QPoint(0, -3));
    EXPECT_GT(atCentre.lightness(), 40) << centre.x() << "," << centre.y();
    // The pie takes no clicks while the strip shows.
    QTest::mouseClick(pane->pieChart, Qt::LeftButton, {}, pieAt(0));
    EXPECT_EQ(pane->pieChart->indexOfSelectedItem(), 1);
    // No daemon work before Start.
    EXPECT_EQ(port->count("partitionCreate:"), 0u);

    // Cancel leaves the settings.
    QTest::mouseClick(pane->cancelButton, Qt::LeftButton);
    EXPECT_FALSE(pane->inSubview());
    EXPECT_EQ(pane->action(), RepartitionDelegate::None);
    EXPECT_TRUE(pane->pieChart->sliceView()->isHidden());
    EXPECT_TRUE(pane->pieChart->allowSelecting());
}

TEST_F(RepartitionPane, AddOnAPartitionDeletesAndSelectsNothingAfterwards)
{
    chooseDrive();
    ASSERT_EQ(pane->pieChart->indexOfSelectedItem(), 0);
    port->answers["partitionDelete:"] = Value::dictionary({{"error", ""}});
    QTest::mouseClick(pane->tvAddButton, Qt::LeftButton);
    EXPECT_EQ(pane->action(), RepartitionDelegate::Delete);
    EXPECT_FALSE(pane->inSubview());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port->count("partitionDelete:") == 0 && std::chrono::steady_clock::now() < deadline)
        pump(2);
    EXPECT_EQ(port->count("partitionDelete:"), 1u);
    while (finishCancelled.empty() && std::chrono::steady_clock::now() < deadline)
        pump(2);
    ASSERT_EQ(finishCancelled.size(), 1u);
    EXPECT_FALSE(finishCancelled[0]);
    EXPECT_FALSE(pane->isBusy());
}

TEST_F(RepartitionPane, StartWithoutAnActionBeeps)
{
    chooseDrive();
    const uint64_t beeps = ui::beepCount();
    pane->performAction();
    EXPECT_EQ(ui::beepCount(), beeps + 1);
    EXPECT_TRUE(pane->startButton->isEnabled());
    EXPECT_FALSE(pane->isBusy());
}

// A refresh of the drive's volumes while the user works in an action's
// strip (the volume just resized is probed again) leaves the strip its
// action: Start carries it out instead of beeping.
TEST_F(RepartitionPane, ARefreshWhileAStripIsUpKeepsItsAction)
{
    chooseDrive();
    if (!pane->tvCustomizeButton->isEnabled())
        GTEST_SKIP() << "the fixture's partition cannot be customized";
    QTest::mouseClick(pane->tvCustomizeButton, Qt::LeftButton);
    ASSERT_EQ(pane->action(), RepartitionDelegate::Customize);
    Notification update;
    update.name = repartition::kPMUpdateNotification;
    update.object = static_cast<const repartition::PartitionManager *>(pane->manager());
    NotificationCenter::defaultCenter().post(update);
    pump();
    ASSERT_TRUE(pane->inSubview());
    EXPECT_EQ(pane->action(), RepartitionDelegate::Customize);
    const uint64_t beeps = ui::beepCount();
    pane->miscVolumeName->setText("Archive");
    QTest::mouseClick(pane->startButton, Qt::LeftButton);
    EXPECT_EQ(ui::beepCount(), beeps);
    EXPECT_EQ(port->count("renameVolume:"), 1u);
}

TEST_F(RepartitionPane, AnUnchangedNameSendsNoRename)
{
    chooseDrive();
    if (!pane->tvCustomizeButton->isEnabled())
        GTEST_SKIP() << "the fixture's partition cannot be customized";
    QTest::mouseClick(pane->tvCustomizeButton, Qt::LeftButton);
    ASSERT_EQ(pane->action(), RepartitionDelegate::Customize);
    QTest::mouseClick(pane->startButton, Qt::LeftButton);
    EXPECT_EQ(port->count("renameVolume:"), 0u);
    EXPECT_FALSE(pane->inSubview());

    QTest::mouseClick(pane->tvCustomizeButton, Qt::LeftButton);
    pane->miscVolumeName->setText("Archive");
    QTest::mouseClick(pane->startButton, Qt::LeftButton);
    EXPECT_EQ(port->count("renameVolume:"), 1u);
}

TEST_F(RepartitionPane, ACancelledOperationEndsAsCancelledAndOffersNothing)
{
    chooseDrive();
    pane->engine()->setAbort(true);
    pane->setCompletedAction(RepartitionDelegate::Shrunk);
    pane->operationDidFinishSuccessfully(false, "stopped", "");
    EXPECT_EQ(pane->endMessage(), "Operation canceled by user.");
    ASSERT_EQ(finishCancelled.size(), 1u);
    EXPECT_TRUE(finishCancelled[0]);
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(pane->completedAction(), 0);
}

TEST_F(RepartitionPane, AFailureAlertsWithTheEnginesMessage)
{
    chooseDrive();
    pane->engine()->setResults(false, "Shift Volume Failed", "The disk refused a write.");
    pane->operationDidFinishSuccessfully(false, {}, {});
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Shift Volume Failed|The disk refused a write.");
    EXPECT_EQ(pane->endMessage(), "Shift Volume Failed The disk refused a write.");
}

TEST_F(RepartitionPane, ASuccessfulShrinkOffersANewVolumeInUsefulSpace)
{
    chooseDrive();
    pane->engine()->setResults(true, "Resize Volume succeeded", {});
    pane->setCompletedAction(RepartitionDelegate::Shrunk);
    pane->operationDidFinishSuccessfully(true, {}, {});
    // Asked once the engine's end has returned, not under it.
    EXPECT_TRUE(questions.empty());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (questions.empty() && std::chrono::steady_clock::now() < deadline)
        pump(1);
    ASSERT_EQ(questions.size(), 1u); // 200 MiB free after the partition
    EXPECT_EQ(questions[0], "Add a New Volume?");
}

// The pane's layout follows its view: the buttons keep their corners, the
// strip spans the width, the pie fills what is left and is drawn at its
// new radius, with and without the strip.
TEST_F(RepartitionPane, TheLayoutFollowsTheViewsSize)
{
    chooseDrive();
    // The pie's lightness at `fraction` of the radius towards the middle of
    // a slice not selected (the selected one sits pushed out): its dark
    // grey inside, the black ground outside.
    auto lightnessAt = [&](double fraction) {
        const auto &angles = pane->pieChart->sliceAngles();
        const size_t row = pane->pieChart->indexOfSelectedItem() == 0 ? 1 : 0;
        const double middle = (angles[row] + angles[row + 1]) / 2;
        const QPointF p
            = pane->pieChart->centre()
              + QPointF(std::cos(middle), std::sin(middle)) * fraction * pane->pieChart->radius();
        const QPoint at
            = pane->pieChart->mapTo(&view, pane->pieChart->convertToWidget(p).toPoint());
        return view.grab().toImage().pixelColor(at).lightness();
    };
    auto expectCorners = [&](double w, double h) {
        EXPECT_EQ(ui::frameOf(pane->rpToolButtons), QRectF(w - 20 - 456, h - 32, 456, 26));
        EXPECT_EQ(ui::frameOf(pane->resetButton), QRectF(20, h - 32, 88, 26));
        EXPECT_EQ(ui::frameOf(pane->cancelButton), QRectF(w - 20 - 184, 8, 88, 26));
        EXPECT_EQ(ui::frameOf(pane->startButton), QRectF(w - 20 - 92, 8, 88, 26));
    };
    const double oldRadius = pane->pieChart->radius();
    EXPECT_DOUBLE_EQ(oldRadius, 0.4 * 280);

    struct Size
    {
        int w, h;
    };
    for (const Size size : {Size{900, 500}, Size{620, 320}, Size{700, 360}}) {
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
        view.resize(size.w, size.h);
        pump();
        expectCorners(size.w, size.h);
        EXPECT_EQ(ui::frameOf(pane->repartitionView), QRectF(0, 40, size.w, size.h - 80));
        EXPECT_EQ(pane->pieChart->size(), pane->repartitionView->size());
        const double radius = 0.4 * std::min(size.w, size.h - 80);
        EXPECT_DOUBLE_EQ(pane->pieChart->radius(), radius);
        // Drawn to its new radius (at 900 by 500 well past the first one).
        EXPECT_GT(lightnessAt(0.9), 10);
        EXPECT_LT(lightnessAt(1.05), 8);
    }
    // With the strip: it spans the width, the pie sits above it.
    QTest::mouseClick(pane->pieChart, Qt::LeftButton, {}, pieAt(1));
    QTest::mouseClick(pane->tvAddButton, Qt::LeftButton);
    ASSERT_TRUE(pane->inSubview());
    for (const Size size : {Size{800, 450}, Size{1000, 560}}) {
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
        view.resize(size.w, size.h);
        pump();
        expectCorners(size.w, size.h);
        EXPECT_EQ(ui::frameOf(pane->settingsStrip), QRectF(0, 40, size.w, 168));
        EXPECT_EQ(pane->addToolView->width(), size.w);
        EXPECT_EQ(ui::frameOf(pane->repartitionView), QRectF(0, 208, size.w, size.h - 40 - 208));
        EXPECT_DOUBLE_EQ(pane->pieChart->radius(), 0.4 * std::min(size.w, size.h - 248));
        EXPECT_GT(lightnessAt(0.9), 10);
    }
    QTest::mouseClick(pane->cancelButton, Qt::LeftButton);
    EXPECT_EQ(ui::frameOf(pane->repartitionView), QRectF(0, 40, 1000, 480));
    EXPECT_TRUE(pane->settingsStrip->isHidden());
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(view.grab().toImage().save(folder + "/repartition-pane-large.png"));
}

// The partition menu lists each row with its icon, its name in the row's
// colour and its type and size; the selected row's icon and name are the
// pane's "volumeIcon" and "selectedVolumeName".
TEST_F(RepartitionPane, TheMenuShowsEachRowsIconAndTwoLines)
{
    media["sdz1"]->setSMARTStatus(25); // failing: the name is red
    QStringList names;
    QObject::connect(pane.get(),
                     &RepartitionDelegate::selectedVolumeNameChanged,
                     [&](const QString &name) { names.append(name); });
    chooseDrive();
    ASSERT_EQ(pane->tvName->count(), 2);
    const QImage partitionIcon = pane->tvName->itemData(0, Qt::DecorationRole).value<QImage>();
    const QImage freeIcon = pane->tvName->itemData(1, Qt::DecorationRole).value<QImage>();
    EXPECT_FALSE(partitionIcon.isNull());
    EXPECT_EQ(freeIcon, ui::imageNamed("Apple_Free"));
    EXPECT_NE(freeIcon, ui::imageNamed("Apple_Unknown"));
    EXPECT_EQ(pane->tvName->itemData(0, Qt::ForegroundRole).value<QColor>(), QColor(204, 0, 0));
    EXPECT_EQ(pane->tvName->itemData(0, Qt::UserRole + 1).toString(), "sdz1 (sdz1)");
    EXPECT_EQ(pane->tvName->itemData(0, Qt::UserRole + 2).toString(), "Apple_HFS : 536.87 MB");
    EXPECT_EQ(pane->tvName->itemData(1, Qt::UserRole + 1).toString(), "free space (Free Space)");
    EXPECT_EQ(pane->volumeIcon(), partitionIcon);
    EXPECT_FALSE(pane->volumeIconView->pixmap().isNull());

    QTest::mouseClick(pane->pieChart, Qt::LeftButton, {}, pieAt(1));
    EXPECT_EQ(pane->volumeIcon(), freeIcon);
    EXPECT_EQ(pane->selectedVolumeName(), "Free space #1");
    EXPECT_TRUE(names.contains("Free space #1"));
    // The list draws both lines (its rows are two lines high).
    pane->tvName->showPopup();
    pump();
    QAbstractItemView *list = pane->tvName->view();
    EXPECT_GE(list->visualRect(list->model()->index(0, 0)).height(), 30);
    const QImage shot = list->grab().toImage();
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(shot.save(folder + "/repartition-partition-menu.png"));
    pane->tvName->hidePopup();
}

// The size fields show two fraction digits, cut rather than rounded, with
// their unit beside them.
TEST_F(RepartitionPane, SizeFieldsCutToTwoDigits)
{
    // 1 GiB of free space: at most (1 GiB - 128 MiB) / 10^9 = 0.939524096 GB.
    setTable({paneEntry(1, "Apple_HFS", 2048, 1024 * 256 * 4),
              paneEntry(0, "Apple_Free", 2048 + 1024 * 256 * 4, 2 * 1024 * 1024)});
    chooseDrive();
    QTest::mouseClick(pane->pieChart, Qt::LeftButton, {}, pieAt(1));
    QTest::mouseClick(pane->tvAddButton, Qt::LeftButton);
    ASSERT_EQ(pane->action(), RepartitionDelegate::Add);
    EXPECT_EQ(pane->sizeText->text(), "0.93");
    EXPECT_EQ(pane->sizeUnitLabel->text(), RepartitionDelegate::resizeLabel());
    EXPECT_EQ(RepartitionDelegate::resizeLabel(), "GB");
    EXPECT_TRUE(pane->bootCapableButton->isVisible());
}

// Add shows the new volume's icon (the drive's own until another is
// chosen); while it runs the strip shows its spinner and progress title.
TEST_F(RepartitionPane, AddShowsItsIconSpinnerAndProgressTitle)
{
    chooseDrive();
    QTest::mouseClick(pane->pieChart, Qt::LeftButton, {}, pieAt(1));
    QTest::mouseClick(pane->tvAddButton, Qt::LeftButton);
    ASSERT_EQ(pane->action(), RepartitionDelegate::Add);
    EXPECT_FALSE(pane->iconView->pixmap().isNull());
    EXPECT_EQ(pane->engine()->selectedIcon(), -1);
    QTest::mouseClick(pane->addNextIconButton, Qt::LeftButton);
    EXPECT_EQ(pane->engine()->selectedIcon(), 0);
    const QImage first = pane->iconView->pixmap().toImage();
    QTest::mouseClick(pane->addPreviousIconButton, Qt::LeftButton);
    QTest::mouseClick(pane->addPreviousIconButton, Qt::LeftButton);
    EXPECT_EQ(pane->engine()->selectedIcon(), int(pane->engine()->icons().size()) - 1);
    EXPECT_NE(pane->iconView->pixmap().toImage(), first);
    EXPECT_EQ(pane->progressTitle(), "");
    QTest::mouseClick(pane->startButton, Qt::LeftButton);
    EXPECT_EQ(pane->progressTitle(), "Add Progress:");
    EXPECT_TRUE(pane->addSpinner->isAnimating());
    EXPECT_FALSE(pane->cancelButton->isEnabled());
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(view.grab().toImage().save(folder + "/repartition-pane-add-running.png"));
    // The end report takes the spinner and the progress line away.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (finishCancelled.empty() && std::chrono::steady_clock::now() < deadline)
        pump(2);
    ASSERT_EQ(finishCancelled.size(), 1u);
    EXPECT_FALSE(pane->addSpinner->isAnimating());
    EXPECT_EQ(pane->progressTitle(), "");
}

// The disk's table read again while the user sets up an Add (the system
// tells of a change on the disk a moment after the last operation): the
// settings stay what they were and Start adds the volume.
TEST_F(RepartitionPane, ATableReadWhileAddsSettingsShowKeepsTheAdd)
{
    chooseDrive();
    QTest::mouseClick(pane->pieChart, Qt::LeftButton, {}, pieAt(1));
    QTest::mouseClick(pane->tvAddButton, Qt::LeftButton);
    ASSERT_EQ(pane->action(), RepartitionDelegate::Add);
    const size_t reads = port->count("getPartitionTable:");
    bool updated = false;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        repartition::kPMUpdateNotification, [&updated](const Notification &) { updated = true; });
    Notification change;
    change.name = media::kMediaUpdatedInfo;
    change.object = media["sdz"];
    NotificationCenter::defaultCenter().post(change);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!updated && std::chrono::steady_clock::now() < deadline)
        pump(2);
    ASSERT_TRUE(updated);
    EXPECT_GT(port->count("getPartitionTable:"), reads);
    EXPECT_EQ(pane->action(), RepartitionDelegate::Add);
    EXPECT_TRUE(pane->inSubview());
    EXPECT_EQ(pane->pieChart->indexOfSelectedItem(), 1);

    const uint64_t beeps = ui::beepCount();
    QTest::mouseClick(pane->startButton, Qt::LeftButton);
    EXPECT_EQ(ui::beepCount(), beeps);
    while (finishCancelled.empty() && std::chrono::steady_clock::now() < deadline)
        pump(2);
    ASSERT_EQ(finishCancelled.size(), 1u);
    EXPECT_FALSE(finishCancelled[0]);
    EXPECT_EQ(port->count("partitionCreate:"), 1u);
    EXPECT_FALSE(pane->inSubview());
}

// Customize: a volume the system can mount, with a known file system, takes
// a name and an icon; the icon goes to the daemon even when the name stays,
// and the row shows it afterwards. Other volumes offer neither.
TEST_F(RepartitionPane, CustomizeSendsTheChosenIcon)
{
    chooseDrive();
    ASSERT_TRUE(pane->tvCustomizeButton->isEnabled());
    // Without a known file system: nothing to edit.
    QTest::mouseClick(pane->tvCustomizeButton, Qt::LeftButton);
    ASSERT_EQ(pane->action(), RepartitionDelegate::Customize);
    EXPECT_FALSE(pane->miscVolumeName->isEnabled());
    EXPECT_FALSE(pane->miscNextIconButton->isEnabled());
    QTest::mouseClick(pane->cancelButton, Qt::LeftButton);

    // The drive again, its volume now known as HFS Plus.
    media["sdz1"]->applyProbeResult({{"fstype", Value(int64_t(4))}, {"name", Value("Data")}});
    chooseDrive();
    port->answers["setVolumeIcon:"] = Value::dictionary({});
    QTest::mouseClick(pane->tvCustomizeButton, Qt::LeftButton);
    ASSERT_EQ(pane->action(), RepartitionDelegate::Customize);
    EXPECT_TRUE(pane->miscVolumeName->isEnabled());
    EXPECT_FALSE(pane->miscIconView->pixmap().isNull());
    QTest::mouseClick(pane->miscNextIconButton, Qt::LeftButton);
    QTest::mouseClick(pane->miscNextIconButton, Qt::LeftButton);
    ASSERT_EQ(pane->engine()->selectedIcon(), 1);
    QTest::mouseClick(pane->startButton, Qt::LeftButton);
    EXPECT_EQ(port->count("renameVolume:"), 0u);
    ASSERT_EQ(port->count("setVolumeIcon:"), 1u);
    Value sent;
    for (const auto &c : port->calls)
        if (c.op == "setVolumeIcon:")
            sent = c.command;
    EXPECT_EQ(sent["dev"].toString(), "sdz1");
    const QImage chosen = ui::imageFromIcnsFile(pane->engine()->icons()[1]);
    const auto &bytes = sent["icon"].asData();
    EXPECT_EQ(ui::imageFromIcnsData(QByteArray(reinterpret_cast<const char *>(bytes.data()),
                                               qsizetype(bytes.size()))),
              chosen);
    // The row shows the icon given to it.
    EXPECT_EQ(pane->engine()->partitionRowIcon(0), chosen);
    EXPECT_EQ(pane->tvName->itemData(0, Qt::DecorationRole).value<QImage>(), chosen);
    // Customize again: the remembered choice; unchanged, nothing is sent.
    QTest::mouseClick(pane->tvCustomizeButton, Qt::LeftButton);
    EXPECT_EQ(pane->engine()->selectedIcon(), 1);
    QTest::mouseClick(pane->startButton, Qt::LeftButton);
    EXPECT_EQ(port->count("setVolumeIcon:"), 1u);
}

TEST_F(RepartitionPane, GalleryPictures)
{
    chooseDrive();
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(view.grab().toImage().save(folder + "/repartition-pane.png"));
    QTest::mouseClick(pane->pieChart, Qt::LeftButton, {}, pieAt(1));
    QTest::mouseClick(pane->tvAddButton, Qt::LeftButton);
    ASSERT_TRUE(pane->inSubview());
    EXPECT_TRUE(view.grab().toImage().save(folder + "/repartition-pane-add.png"));
    QTest::mouseClick(pane->cancelButton, Qt::LeftButton);

    // The shift pictures of a shift of the first partition into the gap.
    const repartition::Rows rows = pane->engine()->volumes();
    ASSERT_EQ(rows.size(), 2u);
    repartition::ShiftLimits limits;
    limits.maxShiftDown = rows[1].size * 512;
    const repartition::ShiftImages images
        = repartition::createShiftAnimationImages(rows,
                                                  0,
                                                  rows[1].start + rows[1].size,
                                                  false,
                                                  limits,
                                                  repartition::previewShiftDown(limits));
    EXPECT_TRUE(images.before.save(folder + "/repartition-shift-before.png"));
    EXPECT_TRUE(images.after.save(folder + "/repartition-shift-after.png"));
}

} // namespace
} // namespace kr::tools::test
