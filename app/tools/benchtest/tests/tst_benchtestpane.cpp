// The Benchtest pane through its widgets: the refusals and the question
// before a run, the unmount before it, saving the current results through
// the save panel, and renaming and deleting saved results in the editor.

#include "app/applicationside.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/benchtest/benchtestpane.h"
#include "app/tools/engines/tests/enginetestsupport.h"
#include "kittest.h"
#include "platform/plist.h"
#include "uikit/beep.h"
#include "uikit/textfield.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// The index of the Benchtest tool in the window's tools(), used both to open it and to fetch its
// controller.
constexpr int kBenchTool = 11;

// Records the drives handed over for remounting, so that a test can check that this happens after
// a successful unmount and not after a failed one.
struct RemountSide : ApplicationSide
{
    void queueMediaForRemount(const media::MediaPtr &medium) override { queued.push_back(medium); }
    std::vector<media::MediaPtr> queued;
};

// Opens the pane in a real main window but replaces what lies around it: engine commands go to a
// fake port, questions are answered from a member, and unmounts are recorded and finished by the
// test. Measurements are fed in by calling the engine's endAsyncCommand(), so no drive is read.
class BenchtestPaneTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before the fixture is made, so that configuration and data land in the temporary
        // folder.
        qputenv("XDG_CONFIG_HOME", folder.filePath("config").toUtf8());
        qputenv("XDG_DATA_HOME", folder.filePath("data").toUtf8());
        QDir().mkpath(folder.filePath("Benchtests"));
        QFile profile(folder.filePath("Benchtests/Reference Disk.txt"));
        ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
        // Forty values: four test types times ten block sizes. All are above zero, which lets a
        // test see whether the profile is drawn.
        for (int i = 0; i < 40; ++i)
            profile.write("0.5\n");
        profile.close();
        resultsFile = folder.filePath("results.plist").toStdString();
        // Has to be in place before openTool(), which leads to the engine being made; the engine
        // then reads this folder's profile and results file.
        BenchtestDelegate::setEngineSetUp([this](tools::KRBenchtestController &engine) {
            tools::BenchmarkResultsLocations where;
            where.user = resultsFile;
            where.legacy = folder.filePath("legacy.plist").toStdString();
            engine.setResultsFile(tools::BenchmarkResultsFile(where));
            engine.setProfileFolder(folder.filePath("Benchtests").toStdString());
        });
        registerBenchtestPane();
        fixture = std::make_unique<AppFixture>(true);
        side = std::make_shared<RemountSide>();
        setApplicationSide(side);
        port = std::make_shared<tools::test::FakePort>();
        tools::EngineCommandPort::install(port);
        // Stands in for the confirmation sheet: it records the question, lets the test change
        // something while the question is open, then returns the prepared answer.
        tools::KROperationController::setConfirmationSheet(
            [this](const tools::ConfirmQuestion &q) -> std::optional<int> {
                questions.push_back(q);
                if (onQuestion)
                    onQuestion();
                return answer;
            });
        openTool(w(), kBenchTool);
        pane = dynamic_cast<BenchtestDelegate *>(tool()->delegate());
        ASSERT_TRUE(pane);
        // Keeps the completion callbacks instead of unmounting, so the test decides when the
        // unmount ends and whether it failed.
        pane->setUnmountAll([this](const media::MediaPtr &m, tools::UnmountAllDelegate d) {
            unmounts.push_back(m);
            pending = std::move(d);
        });
    }
    // The hooks capture this fixture and would outlive it, so they are cleared. The window goes
    // before the application side and the port, which are therefore still installed while the pane
    // is destroyed.
    void TearDown() override
    {
        tools::KROperationController::setConfirmationSheet({});
        BenchtestDelegate::setEngineSetUp({});
        fixture.reset();
        setApplicationSide(nullptr);
        tools::EngineCommandPort::install(nullptr);
        ToolInterfaceRegistry::unregisterInterface("AniBenchmark");
    }
    MainWindowController &w() { return fixture->window(); }
    ToolController *tool() { return w().tools()[kBenchTool]; }
    media::MediaPtr operator[](const char *name) { return (*fixture)[name]; }
    // Goes through the main window's selection, so the pane learns of the drive the way it does in
    // use, instead of having the engine's device set directly.
    media::MediaPtr selectDrive(const char *name)
    {
        w().showDrives();
        auto drive = (*this)[name];
        w().selectMedia(drive);
        return drive;
    }
    // A run on the unmounted drive sdd that measured `samples` and was
    // cancelled.
    void runAndCancelAfter(int samples)
    {
        selectDrive("sdd");
        tool()->performAction();
        for (int i = 0; i < samples; ++i)
            pane->engine()->endAsyncCommand(Value::dictionary({{"time", Value(50.0 + i)}}));
        pane->cancel();
        pane->engine()->commandDidCancel(Value::dictionary({}));
        ASSERT_FALSE(pane->isRunning());
    }
    // A whole run on the unmounted drive sdd: the 40 measurements, each
    // taking a little longer than the one before, to the run's end.
    void runToItsEnd()
    {
        selectDrive("sdd");
        tool()->performAction();
        // The times run from 40 through 43 and 46 up to 157 for the fortieth measurement. The loop
        // also stops if the run ends early.
        for (int i = 0; i < 40 && pane->isRunning(); ++i)
            pane->engine()->endAsyncCommand(Value::dictionary({{"time", Value(40.0 + 3 * i)}}));
        // Lets queued events through before the end is checked.
        pumpQueued();
        ASSERT_FALSE(pane->isRunning()) << "the run did not end";
        // The closing message may stand in either of two fields, so their texts are joined and
        // searched together.
        QString end;
        for (ui::TextField *field : {pane->helpDescription.data(), pane->abortDoneMessage.data()})
            if (field)
                end += field->stringValue();
        ASSERT_TRUE(end.contains("Bench Test Completed Successfully")) << end.toStdString();
    }
    // Saved sets with the given names.
    void saveSets(const std::vector<std::string> &names)
    {
        Value::Dictionary sets;
        for (const auto &name : names)
            sets[name] = Value(std::string("1.000000\n") + name);
        ASSERT_TRUE(pane->engine()->saveUserResults(sets));
        pane->engine()->populateSavedResultsMenu();
    }
    // Asks the engine for the saved results and not the editor's copy, which is how the tests tell
    // written changes from pending ones.
    std::vector<std::string> savedNames()
    {
        std::vector<std::string> names;
        for (const auto &[name, v] : pane->engine()->userResults())
            names.push_back(name);
        return names;
    }
    QStringList tableNames()
    {
        QStringList names;
        for (int r = 0; r < pane->editTable->rowCount(); ++r)
            names << pane->editTable->item(r, 0)->text();
        return names;
    }
    void selectRow(int row)
    {
        pane->editTable->selectRow(row);
        pumpQueued();
    }

    // Declared first and so destroyed last: the folder is removed after the other members are
    // gone.
    QTemporaryDir folder;
    std::string resultsFile;
    std::unique_ptr<AppFixture> fixture;
    std::shared_ptr<RemountSide> side;
    std::shared_ptr<tools::test::FakePort> port;
    std::vector<tools::ConfirmQuestion> questions;
    // 1 agrees to the question and 0 declines it.
    std::optional<int> answer = 1;
    std::function<void()> onQuestion;
    std::vector<media::MediaPtr> unmounts;
    // The callbacks of the latest unmount; calling didComplete with true reports a failure.
    tools::UnmountAllDelegate pending;
    // Belongs to the tool in the fixture's window, so it must not be used once the fixture is
    // reset.
    BenchtestDelegate *pane = nullptr;
};

TEST_F(BenchtestPaneTest, TheComparisonProfileShowsFromTheStart)
{
    // No pop-up touched: the graph already holds the profile the
    // comparison pop-up names, before and after a drive is chosen.
    ASSERT_TRUE(pane->graphView);
    // One sample above zero is enough, since the reference profile holds 0.5 throughout.
    const auto drawn = [this] {
        const auto &profile = pane->graphView->benchmarkSamples();
        return std::any_of(profile.begin(), profile.end(), [](float v) { return v > 0; });
    };
    EXPECT_TRUE(drawn());
    selectDrive("sdd");
    EXPECT_TRUE(drawn());
}

TEST_F(BenchtestPaneTest, TheSystemsDriveBeepsAndOthersAreAskedFirst)
{
    EXPECT_EQ(pane->graphTypePopup->count(), 3);
    EXPECT_EQ(pane->testTypePopup->count(), 4);
    EXPECT_EQ(pane->systemTypePopup->itemText(0), "Reference Disk");

    // Sets the device on the engine itself, so that the refusal is tested whatever the drive list
    // offers.
    pane->engine()->setDevice((*this)["sda"]); // the list may not offer it
    const uint64_t beeps = ui::beepCount();
    EXPECT_FALSE(pane->shouldPerformAction(tool()));
    EXPECT_EQ(ui::beepCount(), beeps + 1);
    EXPECT_TRUE(questions.empty()) << "no sheet";

    // sdd has nothing mounted, so the answer alone decides here: 0 stops the action after one
    // question, 1 lets it go ahead at once.
    selectDrive("sdd");
    answer = 0;
    EXPECT_FALSE(pane->shouldPerformAction(tool()));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "Continue With Benchtest?");
    EXPECT_EQ(questions[0].okTitle, "Benchtest");
    answer = 1;
    EXPECT_TRUE(pane->shouldPerformAction(tool())) << "nothing mounted: at once";

    LogRecorder log;
    // Swaps the engine's device while the question is open. The user has then agreed to another
    // drive than the one now set, so the action is refused and no command starts.
    onQuestion = [this] { pane->engine()->setDevice((*this)["sdb"]); };
    EXPECT_FALSE(pane->shouldPerformAction(tool()));
    EXPECT_TRUE(log.has("bench: invalid device"));
    EXPECT_TRUE(port->starts.empty());
}

TEST_F(BenchtestPaneTest, MountedVolumesAreUnmountedFirstThenTheRunStarts)
{
    auto drive = selectDrive("sdb");
    tool()->performAction();
    // Up to the callback the pane only waits: the start button is disabled and no command has been
    // sent.
    ASSERT_EQ(unmounts.size(), 1u);
    EXPECT_TRUE(pane->unmountInProgress());
    EXPECT_FALSE(tool()->outlets().startPerform->isEnabled());
    EXPECT_TRUE(port->starts.empty());
    // False means the unmount did not fail; only then is the drive queued for remounting.
    pending.didComplete(drive, false);
    EXPECT_FALSE(pane->unmountInProgress());
    ASSERT_EQ(side->queued.size(), 1u);
    EXPECT_EQ(side->queued[0], drive);
    // The run starts from a delayed call of zero length, which advancing the clock by nothing lets
    // through.
    DelayedCalls::main().advance(std::chrono::milliseconds(0));
    EXPECT_TRUE(pane->isRunning());
    EXPECT_EQ(pane->progressDescription->stringValue(), "Running Benchtest");
    ASSERT_FALSE(port->starts.empty());
    EXPECT_EQ(port->startOps().back(), "startBenchTest:");

    EXPECT_TRUE(pane->cancel());
    EXPECT_EQ(pane->progressDescription->stringValue(), "Canceling Benchtest");
    EXPECT_TRUE(pane->cancelled);
}

TEST_F(BenchtestPaneTest, AFailedUnmountEndsWithTheUntitledMessage)
{
    auto drive = selectDrive("sdb");
    tool()->performAction();
    // With a failed unmount the message appears, and the drive is not queued for remounting.
    pending.didComplete(drive, true);
    EXPECT_EQ(pane->helpDescription->stringValue(),
              "Korvane could not unmount the volume. It may be in use by another application.");
    EXPECT_FALSE(pane->unmountInProgress());
    EXPECT_TRUE(side->queued.empty());
    // Gives a delayed start the chance to fire, so that the empty list of commands means that none
    // was scheduled.
    DelayedCalls::main().advance(std::chrono::milliseconds(0));
    EXPECT_TRUE(port->starts.empty());
}

TEST_F(BenchtestPaneTest, SavingAfterAFirstSampleThroughThePanel)
{
    selectDrive("sdd");
    EXPECT_FALSE(pane->canSave());
    EXPECT_FALSE(pane->saveButton->isEnabled());
    tool()->performAction();
    // One sample gives the engine results, yet saving stays off until the run has stopped.
    pane->engine()->endAsyncCommand(Value::dictionary({{"time", Value(50.0)}}));
    EXPECT_FALSE(pane->canSave()) << "not while running";
    pane->cancel();
    // Plays the command's own report that it was cancelled, after which the pane counts as stopped
    // and may save.
    pane->engine()->commandDidCancel(Value::dictionary({}));
    EXPECT_TRUE(pane->canSave());
    EXPECT_TRUE(pane->saveButton->isEnabled());

    pane->saveButton->click();
    EXPECT_TRUE(pane->savePanel->isVisible());
    const auto drive = (*this)["sdd"];
    const QString expected = QString("%1 (%2) Results")
                                 .arg(QString::fromStdString(drive->ioRegistryName()),
                                      QString::fromStdString(drive->transportName().value_or("")));
    EXPECT_EQ(pane->saveNameField->text(), expected);
    // The whole proposal is selected, so typing replaces it.
    EXPECT_EQ(pane->saveNameField->selectedText(), expected);
    pane->saveCancelButton->click();
    EXPECT_FALSE(pane->savePanel->isVisible());
    EXPECT_TRUE(savedNames().empty()) << "cancel saves nothing";

    pane->saveButton->click();
    pane->saveNameField->setText("Mine");
    // Checked as a plain number so that a changed constant shows up here; saveResults() saves only
    // for this tag.
    ASSERT_EQ(pane->saveOKButton->property("tag").toInt(), 1001);
    pane->saveOKButton->click();
    EXPECT_EQ(savedNames(), std::vector<std::string>{"Mine"});
    // Saved sets stand before the reference profile in the popup, which is refilled by the save.
    EXPECT_EQ(pane->systemTypePopup->itemText(0), "Mine");
    // A known name is overwritten.
    pane->saveButton->click();
    pane->saveNameField->setText("Mine");
    pane->saveOKButton->click();
    EXPECT_EQ(savedNames(), std::vector<std::string>{"Mine"});

    // python3 plistlib reads 40 "%f\n" lines.
    QProcess python;
    // Reads the file with an independent property list parser. Each value ends in a newline, so
    // splitting gives 41 pieces, the last one empty; dropping it leaves 40 values of six decimals
    // each.
    python.start("python3",
                 {"-c",
                  "import plistlib,sys,re;d=plistlib.load(open(sys.argv[1],'rb'));"
                  "l=d['Mine'].split('\\n');assert l[-1]=='';l=l[:-1];"
                  "assert len(l)==40,len(l);"
                  "assert all(re.fullmatch(r'\\d+\\.\\d{6}',x) for x in l),l;print(l[0])",
                  QString::fromStdString(resultsFile)});
    // Waits at most 30 seconds, given in milliseconds.
    ASSERT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    EXPECT_EQ(QString(python.readAllStandardOutput()).trimmed(), "0.500000");
}

TEST_F(BenchtestPaneTest, RenamesStayInTheCopyUntilTheEditorCloses)
{
    saveSets({"Alpha", "Beta", "Gamma"});
    // The three saved sets take the entries 0 to 2, so the item that opens the editor is number 3.
    // Its last character is the single ellipsis sign and not three dots.
    ASSERT_EQ(pane->systemTypePopup->itemText(3), QString("Edit") + QChar(0x2026));
    pane->systemTypePopup->setCurrentIndex(3);
    // setCurrentIndex() does not emit activated, which Qt sends only for a user's choice, so the
    // test emits it.
    emit pane->systemTypePopup->activated(3);
    ASSERT_TRUE(pane->editPanel->isVisible());
    EXPECT_EQ(tableNames(), (QStringList{"Alpha", "Beta", "Gamma"}));
    EXPECT_FALSE(pane->deleteButton->isEnabled());

    // To its own name: kept.
    pane->editTable->item(0, 0)->setText("Alpha");
    // Runs the delayed reload; until then the table still shows its rows as they were before the
    // rename.
    DelayedCalls::main().advance(std::chrono::milliseconds(0));
    EXPECT_EQ(tableNames(), (QStringList{"Alpha", "Beta", "Gamma"}));
    // To another saved name: one entry of that name, holding the renamed set.
    pane->editTable->item(0, 0)->setText("Gamma");
    DelayedCalls::main().advance(std::chrono::milliseconds(0));
    EXPECT_EQ(tableNames(), (QStringList{"Beta", "Gamma"}));
    // The text still ends in Alpha, which proves that the renamed set replaced the one called
    // Gamma before.
    EXPECT_EQ(pane->resultsCopy()->at("Gamma").toString(), "1.000000\nAlpha");
    EXPECT_EQ(savedNames(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}))
        << "nothing written yet";
    // Row 0 is now Beta, as the reload has sorted the remaining names afresh.
    pane->editTable->item(0, 0)->setText("Delta");
    DelayedCalls::main().advance(std::chrono::milliseconds(0));
    EXPECT_EQ(tableNames(), (QStringList{"Delta", "Gamma"}));

    pane->closeEditorButton->click();
    EXPECT_FALSE(pane->editPanel->isVisible());
    EXPECT_EQ(savedNames(), (std::vector<std::string>{"Delta", "Gamma"}));
    EXPECT_EQ(pane->systemTypePopup->itemText(0), "Delta");
    EXPECT_EQ(pane->systemTypePopup->itemText(1), "Gamma");
    // The copy is released on closing, so the next opening starts from what is saved.
    EXPECT_FALSE(pane->resultsCopy());
}

TEST_F(BenchtestPaneTest, DeletingWritesAtOnceAndDropsUnsavedRenames)
{
    saveSets({"Alpha", "Beta", "Gamma"});
    pane->editResults();
    // Leaves a rename pending in the copy, to be lost when another row is deleted.
    pane->editTable->item(2, 0)->setText("Omega");
    DelayedCalls::main().advance(std::chrono::milliseconds(0));
    EXPECT_EQ(tableNames(), (QStringList{"Alpha", "Beta", "Omega"}));

    const uint64_t beeps = ui::beepCount();
    // Called directly, because with no row selected the button is disabled and a click would do
    // nothing.
    pane->deleteSavedResult();
    EXPECT_EQ(ui::beepCount(), beeps + 1) << "no selection";

    selectRow(1);
    EXPECT_TRUE(pane->deleteButton->isEnabled());
    pane->deleteButton->click();
    // Only Beta is gone from the saved results; Gamma keeps its name, since Omega was never
    // written.
    EXPECT_EQ(savedNames(), (std::vector<std::string>{"Alpha", "Gamma"})) << "written at once";
    EXPECT_EQ(tableNames(), (QStringList{"Alpha", "Gamma"})) << "the rename is dropped";
    EXPECT_FALSE(pane->deleteButton->isEnabled());
    // Closing writes the copy once more. It was taken afresh after the deletion, so neither Beta
    // nor Omega comes back.
    pane->closeEditor();
    EXPECT_EQ(savedNames(), (std::vector<std::string>{"Alpha", "Gamma"}));
}

// After a run the bar and line graphs keep their grid, labels and bars
// inside the graph's frame, at the size the pane gives it: bands along its
// right and top edges hold the plot's white only, and the grid is drawn.
TEST_F(BenchtestPaneTest, AfterARunTheGraphStaysInsideItsFrame)
{
    w().window()->resize(1100, 760);
    runToItsEnd();
    // A failed ASSERT in a helper returns only from the helper, so the test has to stop itself.
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(pane->graphView);
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        pane->graphView->setGraphType(type);
        const QImage image = pane->graphView->grab().toImage();
        // The graph is made at 400 by 200, so a larger picture shows that it has grown with the
        // pane and that the check is not made at its first size.
        ASSERT_GT(image.width(), 400);
        ASSERT_GT(image.height(), 200);
        int outside = 0, inside = 0;
        for (int y = 2; y < image.height() - 2; ++y)
            for (int x = 2; x < image.width() - 2; ++x) {
                // The outermost two pixels are skipped by the loops, which leaves a band of five
                // columns at the right and four rows at the top. In a picture 500 wide the columns
                // are 493 to 497.
                const bool band = x >= image.width() - 7 || y < 6;
                const bool white = image.pixelColor(x, y) == QColor(Qt::white);
                if (band && !white)
                    ++outside;
                else if (!band && !white)
                    ++inside;
            }
        EXPECT_EQ(outside, 0);
        // Guards against an empty plot, which would pass the check of the bands without drawing
        // anything.
        EXPECT_GT(inside, 1000) << "no grid drawn";
    }
}

// Writes pictures for people to look at; beyond the run's end it checks only that they could be
// saved.
TEST_F(BenchtestPaneTest, Gallery)
{
    w().window()->resize(1100, 760);
    runToItsEnd();
    if (HasFatalFailure())
        return;
    // Hides the fixture's member of the same name: the pictures go to the build folder and remain
    // after the temporary one is removed.
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    QImage image = w().window()->grab().toImage();
    EXPECT_TRUE(image.save(folder + "/tool-benchtest-after-a-run.png"));
    saveSets({"Alpha", "Beta"});
    pane->editResults();
    pumpQueued();
    EXPECT_TRUE(pane->editPanel->grab().toImage().save(folder + "/benchtest-editor.png"));
}

} // namespace
