/*
 * Drives the engine that verifies, repairs and rebuilds a volume, and that handles its permissions
 * and preference files, with the helper played by hand. A test picks a volume with useVolume,
 * starts an operation by its menu index with run, then feeds progressReport and endStep and moves
 * the clock with advance. What the engine sends is read from port, and what the user would be told
 * from pane.finishes, the bar and the log. An unmount stays open until the test answers the stored
 * callback. Several tests reuse one engine for more than one run, so they clear the recorded lists
 * in between.
 */
#include "app/applicationside.h"
#include "app/tests/apptest.h"
#include "app/tools/engines/repaircontroller.h"
#include "enginetestsupport.h"
#include "platform/paths.h"
#include "uikit/progressbar.h"

#include <QStandardItemModel>
#include <QTextBlock>

namespace kr::tools::test {
namespace {

using app::test::AppFixture;

// Keeps the volumes handed over for remounting, so a test can see that a volume unmounted for a
// check is not forgotten, and that one whose unmount failed is not queued.
struct RemountSide : app::ApplicationSide
{
    void queueMediaForRemount(const media::MediaPtr &medium) override { queued.push_back(medium); }
    std::vector<media::MediaPtr> queued;
};

// Keeps each unmount result passed on to the pane, with true for a failed one, apart from the
// finishes that report the end of the run.
struct RepairPane : FakePane
{
    void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed) override
    {
        unmounts.emplace_back(medium, failed);
    }
    std::vector<std::pair<media::MediaPtr, bool>> unmounts;
};

class RepairEngine : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        side = std::make_shared<RemountSide>();
        app::setApplicationSide(side);
        engine = std::make_unique<KRRepairController>();
        pane.engine = engine.get();
        pane.hasStop = true;
        engine->setDelegate(&pane);
        engine->setProgressBar(&bar);
        engine->setOperationPopup(&popup);
        engine->setResultText(&log);
        // The request is stored and not answered. This leaves the engine waiting between the
        // unmount and the first step, where a test can look at it and then choose success or
        // failure.
        engine->setUnmountAll([this](const media::MediaPtr &medium, UnmountAllDelegate d) {
            unmountRequests.push_back(medium);
            pendingUnmount = std::move(d);
        });
    }
    void TearDown() override
    {
        // The engine goes first, while the pane, bar, popup and log it was given by pointer still
        // exist and before the base fixture is taken down.
        engine.reset();
        app::setApplicationSide(nullptr);
        EngineTest::TearDown();
    }
    // An unmounted volume by name only (no predicates hold).
    void useVolume(media::MediaPtr medium)
    {
        // The former volume is closed before the next is set, and windowDidLoad comes last because
        // the menu is built for the device known at that moment. A test can therefore change
        // volumes on one engine.
        engine->windowWillClose(nullptr);
        engine->setDevice(std::move(medium));
        engine->windowDidLoad();
    }
    void run(int op)
    {
        // The operation's value doubles as its index in the popup, and start() takes the choice
        // from there. Setting the index in code also selects an item that is disabled for the
        // user.
        popup.setCurrentIndex(op);
        engine->start();
    }
    // A result without an error ends the step as a success, so the plain call means "this step
    // went well".
    void endStep(Value result = Value::dictionary({})) { engine->endAsyncCommand(result); }
    bool itemEnabled(int index)
    {
        // Enabling is a property of the model's item, not of the combo box. A missing item or
        // another kind of model reads as disabled.
        auto *model = qobject_cast<QStandardItemModel *>(popup.model());
        return model && model->item(index) && model->item(index)->isEnabled();
    }
    QString tip(int index) { return popup.itemData(index, Qt::ToolTipRole).toString(); }

    std::shared_ptr<RemountSide> side;
    ui::ProgressbarWithPercentage bar;
    QComboBox popup;
    QTextEdit log;
    RepairPane pane;
    std::unique_ptr<KRRepairController> engine;
    std::vector<media::MediaPtr> unmountRequests;
    // Holds the latest request's callbacks only; a new request replaces them.
    UnmountAllDelegate pendingUnmount;
};

// One Rebuild is three helper commands: repair, rebuild, check. Each has a third of the bar, and
// the pane hears of the end once, after the last.
TEST_F(RepairEngine, RebuildRunsRepairRebuildVerifyTwoSecondsApartInThirds)
{
    useVolume(std::make_shared<media::ExtFSMedia>("sdx2"));
    run(KRRepairController::Rebuild);
    EXPECT_TRUE(engine->inProgress());
    EXPECT_EQ(port->startOps(), (std::vector<std::string>{"startFsckRepair:"}));
    EXPECT_EQ(port->starts[0].command["dev"].toString(), "sdx2");
    // Half of the first third: 0.5 / 3 of 100 is 16.67.
    engine->progressReport(Value::dictionary({{"current", 50}, {"max", 100}}));
    EXPECT_NEAR(bar.doubleValue(), 100.0 / 6, 1e-9);
    endStep();
    // 1.9 s is still inside the pause; the further 0.2 s makes 2.1 s and lets the second command
    // go out.
    advance(1.9);
    EXPECT_EQ(port->starts.size(), 1u);
    advance(0.2);
    EXPECT_EQ(port->startOps(),
              (std::vector<std::string>{"startFsckRepair:", "startFsckRebuild:"}));
    // The second step is complete, so the bar stands at two thirds, 66.67, and not at 100.
    engine->progressReport(Value::dictionary({{"current", 100}, {"max", 100}}));
    EXPECT_NEAR(bar.doubleValue(), 200.0 / 3, 1e-9);
    endStep();
    advance(2.0);
    EXPECT_EQ(
        port->startOps(),
        (std::vector<std::string>{"startFsckRepair:", "startFsckRebuild:", "startFsckCheck:"}));
    // Zero progress in the third step is the same place as the end of the second, so the bar does
    // not jump back between steps.
    engine->progressReport(Value::dictionary({{"current", 0}, {"max", 100}}));
    EXPECT_NEAR(bar.doubleValue(), 200.0 / 3, 1e-9);
    EXPECT_TRUE(pane.finishes.empty());
    endStep();
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Rebuild Completed Successfully");
    EXPECT_TRUE(pane.finishes[0].message.isEmpty());
    EXPECT_DOUBLE_EQ(bar.doubleValue(), 100);
    EXPECT_FALSE(engine->inProgress());
    // Each step's title in the log, in order, in bold.
    const QString text = log.toPlainText();
    const int repair = text.indexOf("Repairing volume...\n");
    const int rebuild = text.indexOf("Rebuilding volume...\n");
    const int verify = text.indexOf("Verifying volume...\n");
    EXPECT_TRUE(repair >= 0 && repair < rebuild && rebuild < verify) << text.toStdString();
    // The first fragment of the first block is the first step's title, so its format is the one
    // checked.
    EXPECT_EQ(log.document()->begin().begin().fragment().charFormat().fontWeight(), QFont::Bold);
}

TEST_F(RepairEngine, MenuEnablingAndTipsByVolumeKind)
{
    AppFixture f(true);
    const QString noSystem = "This drive does not appear to contain a Mac OS X system install.";
    const struct
    {
        const char *name;
        bool enabled[5];
        bool noSystemTips;
    } rows[] = {
        // The startup volume: everything but Repair and Rebuild.
        {"sda2", {true, false, false, true, true}, false},
        // Another volume without a system: no permissions, no preferences.
        {"sdb2", {true, true, true, false, false}, true},
        // The volume the application runs from.
        {"sde1", {true, false, false, false, false}, true},
    };
    // The engine is reloaded for each row. The count of 5 also shows that a reload replaces the
    // menu's items and does not add to them.
    for (const auto &row : rows) {
        useVolume(f[row.name]);
        ASSERT_EQ(popup.count(), 5);
        EXPECT_EQ(popup.itemText(0), "Verify");
        EXPECT_EQ(popup.itemText(4), "Verify Preferences");
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(itemEnabled(i), row.enabled[i]) << row.name << " item " << i;
        // Comparing the two truth values checks both ways: the tip has to be there where no system
        // is found, and has to be absent on the startup volume.
        EXPECT_EQ(tip(3) == noSystem, row.noSystemTips) << row.name;
        EXPECT_EQ(tip(4) == noSystem, row.noSystemTips) << row.name;
    }
}

TEST_F(RepairEngine, VerifyOfTheStartupVolumeRunsMountedOthersAreUnmountedAndRemounted)
{
    AppFixture f(true);
    useVolume(f["sda2"]);
    run(KRRepairController::Verify);
    // The startup volume cannot be unmounted while the system runs from it, so the check goes out
    // at once, without a request.
    EXPECT_TRUE(unmountRequests.empty());
    EXPECT_EQ(port->startOps(), (std::vector<std::string>{"startFsckCheck:"}));
    endStep();
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_EQ(pane.finishes[0].title, "Verify Completed Successfully");

    // sdb2 is mounted: unmounted first with Stop disabled, then verified and
    // queued for remounting.
    port->starts.clear();
    useVolume(f["sdb2"]);
    run(KRRepairController::Verify);
    ASSERT_EQ(unmountRequests.size(), 1u);
    EXPECT_EQ(unmountRequests[0], f["sdb2"]);
    // Nothing may reach the helper while the volume could still be mounted; the command waits for
    // the callback below.
    EXPECT_TRUE(port->starts.empty());
    EXPECT_FALSE(pane.stopEnabled);
    EXPECT_TRUE(bar.isIndeterminate());
    // False means the unmount did not fail. The same call passes the result to the pane, queues
    // the volume, enables Stop again and starts the check.
    pendingUnmount.didComplete(f["sdb2"], false);
    EXPECT_EQ(port->startOps(), (std::vector<std::string>{"startFsckCheck:"}));
    ASSERT_EQ(side->queued.size(), 1u);
    EXPECT_EQ(side->queued[0], f["sdb2"]);
    ASSERT_EQ(pane.unmounts.size(), 1u);
    EXPECT_FALSE(pane.unmounts[0].second);
    EXPECT_TRUE(pane.stopEnabled);
    EXPECT_TRUE(engine->inProgress());
}

TEST_F(RepairEngine, AFailedUnmountRunsNothingAndEndsCancelled)
{
    AppFixture f(true);
    useVolume(f["sdb2"]);
    // The three operations that work on the file system itself share this path. Each pass also
    // needs the one before to have left the engine idle.
    for (int op :
         {KRRepairController::Verify, KRRepairController::Repair, KRRepairController::Rebuild}) {
        pane.finishes.clear();
        pane.unmounts.clear();
        run(op);
        ASSERT_TRUE(pendingUnmount.didComplete);
        // True reports the failure. The volume is still mounted, so no command may start and there
        // is nothing to queue for remounting.
        pendingUnmount.didComplete(f["sdb2"], true);
        EXPECT_TRUE(port->starts.empty());
        ASSERT_EQ(pane.unmounts.size(), 1u);
        EXPECT_TRUE(pane.unmounts[0].second);
        ASSERT_EQ(pane.finishes.size(), 1u);
        // Success with an empty title is the form of a cancelled run. A failed one has success
        // false and a title such as "Repair Failed".
        EXPECT_TRUE(pane.finishes[0].success);
        EXPECT_TRUE(pane.finishes[0].title.isEmpty());
        EXPECT_FALSE(engine->inProgress());
        EXPECT_TRUE(side->queued.empty());
    }
}

// Breaking off a file system step halfway could leave the volume worse than before. The stop is
// therefore only remembered, and it takes effect when the running step ends.
TEST_F(RepairEngine, StopLetsAFileSystemStepFinishAndStartsNoOther)
{
    useVolume(std::make_shared<media::ExtFSMedia>("sdx2"));
    run(KRRepairController::Rebuild);
    engine->performClose();
    EXPECT_TRUE(engine->abort());
    // The request is noted in abort(), but no abort command goes to the helper and the pane is not
    // told yet.
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 0u);
    EXPECT_TRUE(pane.finishes.empty());
    endStep();
    // Well past the two-second pause, so a rebuild step that was still scheduled would have shown
    // up as a second start.
    advance(5);
    EXPECT_EQ(port->starts.size(), 1u);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].abortSeen);
    EXPECT_EQ(pane.reinitializations, 1);
    // The flag is cleared once the run has ended; otherwise the next Rebuild would begin as
    // already stopped.
    EXPECT_FALSE(engine->abort());
    EXPECT_FALSE(engine->inProgress());

    // Stopped in the pause between two steps: the next never starts.
    port->starts.clear();
    pane.finishes.clear();
    run(KRRepairController::Rebuild);
    endStep();
    engine->performClose();
    advance(5);
    EXPECT_EQ(port->starts.size(), 1u);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].abortSeen);
}

// These steps need not run to their end. The stop sends an abort with dieNow and finishes the run
// without waiting for the helper's answer, so there is no endStep here.
TEST_F(RepairEngine, PermissionAndPreferenceStepsAreAbortedAtOnce)
{
    useVolume(std::make_shared<media::ExtFSMedia>("sdx2"));
    for (int op : {KRRepairController::RepairPermissions, KRRepairController::VerifyPreferences}) {
        // Calls and finishes are cleared in each pass, but starts is not. That is why the checks
        // after the loop find both commands, at 0 and 1.
        port->calls.clear();
        pane.finishes.clear();
        run(op);
        // Taken before the stop, which ends the run; the abort has to name the command that was
        // running.
        const int32_t serial = engine->helperCommand();
        engine->performClose();
        ASSERT_EQ(port->callCount("abortAsyncCommand:"), 1u);
        EXPECT_EQ(port->calls.back().command["cmdserial"].toInt64(), serial);
        EXPECT_TRUE(port->calls.back().command["dieNow"].toBool());
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_TRUE(pane.finishes[0].abortSeen);
        EXPECT_FALSE(engine->inProgress());
    }
    EXPECT_EQ(port->starts[0].op, "startRepairPermissions:");
    EXPECT_EQ(port->starts[0].command["dev"].toString(), "sdx2");
    EXPECT_EQ(port->starts[1].op, "startVerifyPreferenceFiles:");
}

TEST_F(RepairEngine, PreferenceFoldersAreTheSettingsFolderTheHomesAndTheVolumes)
{
    AppFixture f(true);
    useVolume(f["sdb2"]);
    // The volume is mounted, but reading its preference files needs no unmount: the command goes
    // out although no unmount is answered here.
    run(KRRepairController::VerifyPreferences);
    ASSERT_EQ(port->starts.size(), 1u);
    const Value &folders = port->starts[0].command["fspaths"];
    // The order counts: the application's settings folder, two folders from the home, and last the
    // one on the volume.
    ASSERT_EQ(folders.size(), 4u);
    EXPECT_EQ(folders.at(0).toString(), paths::preferencesFolder());
    EXPECT_NE(folders.at(1).toString().find("/Library/Safari"), std::string::npos);
    EXPECT_NE(folders.at(2).toString().find("/Library/Application Support/Camino"),
              std::string::npos);
    EXPECT_EQ(folders.at(3).toString(), "/media/stick/Library/Preferences");
    // This step works on folders, so the helper is given paths and no device.
    EXPECT_FALSE(port->starts[0].command.contains("dev"));
}

// The advice to run Repair is added after a failed Verify and not after the other operations. Info
// without a final full stop gets one before the advice, info that has one does not get a second,
// and without info the advice stands alone.
TEST_F(RepairEngine, FailedStepTexts)
{
    useVolume(std::make_shared<media::ExtFSMedia>("sdx2"));
    const struct
    {
        int op;
        Value result;
        const char *message;
        const char *title;
    } rows[] = {
        {KRRepairController::Verify,
         Value::dictionary({{"error", "fserr"}, {"info", "Invalid volume free block count"}}),
         "Invalid volume free block count. Please run Repair.",
         "Verify Failed"},
        {KRRepairController::Verify,
         Value::dictionary({{"error", "failed"}, {"info", "fsck_hfs ended with status 8"}}),
         "fsck_hfs ended with status 8. Please run Repair.",
         "Verify Failed"},
        {KRRepairController::Verify,
         Value::dictionary({{"error", "fserr"}, {"info", "The volume needs to be repaired."}}),
         "The volume needs to be repaired. Please run Repair.",
         "Verify Failed"},
        {KRRepairController::Verify,
         Value::dictionary({{"error", "failed"}}),
         "Please run Repair.",
         "Verify Failed"},
        {KRRepairController::Repair,
         Value::dictionary({{"error", "failed"}, {"info", "The volume could not be repaired."}}),
         "The volume could not be repaired.",
         "Repair Failed"},
        {KRRepairController::RepairPermissions,
         Value::dictionary({{"error", "not_started"}, {"info", "x"}}),
         "x",
         "Repair Permissions Failed"},
    };
    // The rows run one after another on one engine, so a failure also has to leave it ready for
    // the next start.
    for (const auto &row : rows) {
        pane.finishes.clear();
        run(row.op);
        endStep(row.result);
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_FALSE(pane.finishes[0].success);
        EXPECT_EQ(pane.finishes[0].message, row.message);
        EXPECT_EQ(pane.finishes[0].title, row.title);
        EXPECT_TRUE(log.toPlainText().endsWith(QString(row.title) + ".\n"))
            << log.toPlainText().toStdString();
        // A failure leaves no operation title and a helper command of -1, so nothing that arrives
        // later can be taken for part of this run.
        EXPECT_EQ(engine->opTitle(), "");
        EXPECT_EQ(engine->helperCommand(), -1);
        EXPECT_DOUBLE_EQ(bar.doubleValue(), 0);
        // A late end after the failure is dropped.
        endStep();
        EXPECT_EQ(pane.finishes.size(), 1u);
    }
}

TEST_F(RepairEngine, BadPreferenceFilesRedCollectedAndCounted)
{
    useVolume(std::make_shared<media::ExtFSMedia>("sdx2"));
    const struct
    {
        int bad;
        const char *message;
    } rows[] = {{0, ""},
                {1, "1 preference file may be corrupted."},
                {2, "2 preference files may be corrupted."}};
    // The rows share an engine and a log. The third run must count 2 bad files and 2 red lines,
    // not 3, so both are started afresh by each run.
    for (const auto &row : rows) {
        pane.finishes.clear();
        run(KRRepairController::VerifyPreferences);
        engine->progressReport(
            Value::dictionary({{"info", "good.plist: OK"}, {"fspath", "/p/good.plist"}}));
        for (int i = 0; i < row.bad; ++i) {
            // One second is longer than the half second between log flushes, so each bad file's
            // line is due for a flush of its own.
            advance(1.0);
            const std::string path = "/p/bad" + std::to_string(i) + ".plist";
            engine->progressReport(Value::dictionary(
                {{"info", path + ": not valid"}, {"failed", true}, {"fspath", path}}));
        }
        endStep();
        ASSERT_EQ(pane.finishes.size(), 1u);
        // Bad files do not make the run a failure. The step did its work, and the message tells
        // how many files were found.
        EXPECT_TRUE(pane.finishes[0].success);
        EXPECT_EQ(pane.finishes[0].message, row.message);
        EXPECT_EQ(pane.finishes[0].title, "Verify Preferences Completed Successfully");
        EXPECT_EQ(engine->badPrefs().size(), row.bad);
        // Failed lines red, others not.
        int red = 0;
        // A fragment is a stretch of text in one format, so its colour holds for all of its text.
        // Asking for "not valid" as well keeps other red text out of the count.
        for (QTextBlock b = log.document()->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (it.fragment().charFormat().foreground().color() == Qt::red
                    && it.fragment().text().contains("not valid"))
                    ++red;
        EXPECT_EQ(red, row.bad);
    }
}

// By the clock: "one" at 0 s is shown, "two" at 0 s and "three" at 0.3 s are held back, and "four"
// at 0.6 s brings out all three. "five" has to wait again.
TEST_F(RepairEngine, LogFlushesAtMostEveryHalfSecond)
{
    useVolume(std::make_shared<media::ExtFSMedia>("sdx2"));
    run(KRRepairController::Verify);
    // Returns the log as it stands right after the report, so text that is held back is seen as
    // missing.
    auto line = [&](const char *text) {
        engine->progressReport(Value::dictionary({{"info", text}}));
        return log.toPlainText();
    };
    EXPECT_TRUE(line("one").contains("one"));
    EXPECT_FALSE(line("two").contains("two"));
    advance(0.3);
    EXPECT_FALSE(line("three").contains("three"));
    advance(0.3);
    const QString text = line("four");
    EXPECT_TRUE(text.contains("two") && text.contains("three") && text.contains("four"));
    EXPECT_FALSE(line("five").contains("five"));
    // The end of a step flushes whatever is still held, so the last lines are not lost when no
    // further report comes.
    endStep();
    EXPECT_TRUE(log.toPlainText().contains("five"));
}

TEST_F(RepairEngine, ALaterStepThatCannotStartEndsTheRunOnce)
{
    useVolume(std::make_shared<media::ExtFSMedia>("sdx2"));
    run(KRRepairController::Rebuild);
    // The port now refuses the next command. The first step is already running, so it is the
    // rebuild, two seconds after that step ends, that meets the refusal.
    port->nextSerial = -1;
    endStep();
    advance(2.0);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_FALSE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].message, "Operation could not be continued. (1)");
    // The title names the operation the user chose; the message tells that it broke off on the
    // way.
    EXPECT_EQ(pane.finishes[0].title, "Rebuild Failed");
    // The proxy's own end for that start follows and is dropped.
    endStep(Value::dictionary(
        {{"error", "not_started"}, {"info", "Asynchronous command could not be started."}}));
    EXPECT_EQ(pane.finishes.size(), 1u);
}

TEST_F(RepairEngine, AFirstStepThatCannotStartIsReportedOnce)
{
    useVolume(std::make_shared<media::ExtFSMedia>("sdx2"));
    port->nextSerial = -1;
    // The refusal is met inside start() itself, so the finish is there without moving the clock.
    // It has a more general message than a refusal at a later step.
    run(KRRepairController::Repair);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_FALSE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].message,
              "Please see the log text for any possible diagnostic messages.");
    EXPECT_EQ(pane.finishes[0].title, "Repair Failed");
    EXPECT_FALSE(engine->inProgress());
    // The helper's own report of the same failure arrives afterwards and must not produce a second
    // finish.
    endStep(Value::dictionary(
        {{"error", "not_started"}, {"info", "Asynchronous command could not be started."}}));
    EXPECT_EQ(pane.finishes.size(), 1u);
}

TEST_F(RepairEngine, AnOperationOutsideTheMenuBeepsAndEnds)
{
    useVolume(std::make_shared<media::ExtFSMedia>("sdx2"));
    // An empty function keeps the test silent, while beepCount() goes on counting. The count
    // covers more than this test, so the difference is what is compared.
    ui::setBeepHook([] {});
    const uint64_t beeps = ui::beepCount();
    // An emptied combo box has a current index of -1, which is none of the operations.
    popup.clear();
    engine->start();
    EXPECT_EQ(ui::beepCount(), beeps + 1);
    ASSERT_EQ(pane.finishes.size(), 1u);
    // It ends in the same way as a cancelled run, not as a failure, and nothing reaches the
    // helper.
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_TRUE(port->starts.empty());
    ui::setBeepHook({});
}

} // namespace
} // namespace kr::tools::test
