// The Repair pane through its widgets: the chosen operation across
// refreshes, the question before verifying the system's volume, the texts of
// a run and of its cancel, and the damaged preference files it reveals or
// removes.

#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/engines/tests/enginetestsupport.h"
#include "app/tools/repair/repairpane.h"
#include "kittest.h"
#include "uikit/textfield.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextBlock>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// Index into the window's list of tools; opening the tool and reading it back through tool() must
// use the same one.
constexpr int kRepairTool = 3;

// Drives the real pane in a real window, with the edges replaced: commands go to a fake port,
// questions are recorded and answered from a member, and revealing and unmounting just leave a
// note. Tests steer it through answer and workspace and then read questions, revealed and
// unmounts.
class RepairPaneTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before the window and the engine exist, so that the preference folders they look up
        // lie in the temporary directory.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        registerRepairPane();
        // The interface is registered by now, so the tool can find its pane when it is opened
        // below.
        fixture = std::make_unique<AppFixture>(true);
        port = std::make_shared<tools::test::FakePort>();
        tools::EngineCommandPort::install(port);
        // This handler and the two hooks are static and capture the fixture, so TearDown has to
        // clear them before the fixture goes.
        tools::KROperationController::setConfirmationSheet(
            [this](const tools::ConfirmQuestion &q) -> std::optional<int> {
                questions.push_back(q);
                return answer;
            });
        RepairDelegate::setWorkspaceActiveHook([this] { return workspace; });
        RepairDelegate::setRevealHook([this](const QString &path) { revealed << path; });
        openTool(w(), kRepairTool);
        pane = dynamic_cast<RepairDelegate *>(tool()->delegate());
        // A fatal failure in SetUp skips the test body, which would otherwise use a null pane.
        ASSERT_TRUE(pane);
        // Completes at once within the call, so a run reaches its first command without waiting
        // for a real unmount.
        pane->engine()->setUnmountAll(
            [this](const media::MediaPtr &medium, tools::UnmountAllDelegate d) {
                unmounts.push_back(medium);
                d.didComplete(medium, false);
            });
    }
    void TearDown() override
    {
        // The reverse of SetUp: first whatever captures this object, then the window, while the
        // fake port is still installed for anything it does on closing, and last the port and the
        // interface.
        tools::KROperationController::setConfirmationSheet({});
        RepairDelegate::setWorkspaceActiveHook({});
        RepairDelegate::setRevealHook({});
        fixture.reset();
        tools::EngineCommandPort::install(nullptr);
        ToolInterfaceRegistry::unregisterInterface("AniRepair");
    }
    MainWindowController &w() { return fixture->window(); }
    ToolController *tool() { return w().tools()[kRepairTool]; }
    media::MediaPtr operator[](const char *name) { return (*fixture)[name]; }
    QString progressText() { return pane->progressDescription->stringValue(); }
    // Runs Verify Preferences and reports `bad` as failed files.
    void runPreferencesReporting(const QStringList &bad)
    {
        // Leaves the run in progress; the caller ends it with endAsyncCommand or cancels it.
        // Checking the last started command proves that the popup index really led to Verify
        // Preferences.
        w().selectMedia((*this)["sdb2"]);
        pane->operationPopup->setCurrentIndex(tools::KRRepairController::VerifyPreferences);
        tool()->performAction();
        ASSERT_EQ(port->startOps().back(), "startVerifyPreferenceFiles:");
        for (const QString &path : bad)
            pane->engine()->progressReport(
                Value::dictionary({{"info", Value(path.toStdString())},
                                   {"failed", Value(true)},
                                   {"fspath", Value(path.toStdString())}}));
    }
    QString makeFile(const QString &name)
    {
        // The folder lies under XDG_CONFIG_HOME and so counts as one of the checked folders, which
        // the reveal and remove filter demands. The file is closed, and its content written out,
        // when the QFile goes out of scope on return.
        QDir().mkpath(config.path() + "/quenmoor");
        const QString path = config.path() + "/quenmoor/" + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<?xml");
        return path;
    }

    QTemporaryDir config;
    std::unique_ptr<AppFixture> fixture;
    std::shared_ptr<tools::test::FakePort> port;
    std::vector<tools::ConfirmQuestion> questions;
    // 1 accepts a question, 0 declines it, and no value stands for confirmations being turned off.
    std::optional<int> answer = 1;
    bool workspace = false;
    QStringList revealed;
    std::vector<media::MediaPtr> unmounts;
    // Borrowed from the tool's controller and not deleted here; it is not to be used after
    // fixture.reset().
    RepairDelegate *pane = nullptr;
};

TEST_F(RepairPaneTest, ARefreshKeepsTheChosenOperationANewMediumShowsVerify)
{
    w().selectMedia((*this)["sdb2"]);
    ASSERT_EQ(pane->operationPopup->count(), 5);
    EXPECT_EQ(pane->operationPopup->itemText(0), "Verify");
    pane->operationPopup->setCurrentIndex(tools::KRRepairController::Rebuild);
    // Calls the pane directly with the medium it already has, which is how a refresh looks to it.
    // Rebuild, index 2, has to survive; the move to sda2 then falls back to index 0.
    pane->selectedMediaDidChange((*this)["sdb2"]);
    EXPECT_EQ(pane->operationPopup->currentIndex(), 2);
    EXPECT_EQ(pane->engine()->device(), (*this)["sdb2"]);
    w().selectMedia((*this)["sda2"]);
    EXPECT_EQ(pane->operationPopup->currentIndex(), 0);
    EXPECT_EQ(pane->engine()->device(), (*this)["sda2"]);
    // Start follows the selection.
    EXPECT_TRUE(tool()->outlets().startPerform->isEnabled());
    w().deselectAll();
    EXPECT_FALSE(tool()->outlets().startPerform->isEnabled());
}

TEST_F(RepairPaneTest, VerifyingTheSystemsVolumeAsksFirstOtherVolumesDoNot)
{
    // sda2 holds the root volume in the fixture, so Verify on it asks. Each of the three answers
    // below passes through the sheet once, which makes three questions.
    w().selectMedia((*this)["sda2"]);
    pane->operationPopup->setCurrentIndex(0);
    answer = 0;
    EXPECT_FALSE(pane->shouldPerformAction(tool()));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "Continue With Verify?");
    EXPECT_EQ(questions[0].okTitle, "Verify");
    EXPECT_TRUE(questions[0].warningTitle.isEmpty());
    EXPECT_TRUE(questions[0].message.startsWith("Verifying a volume that is in use by the system"));
    answer = 1;
    EXPECT_TRUE(pane->shouldPerformAction(tool()));
    answer = std::nullopt; // confirmations off
    EXPECT_TRUE(pane->shouldPerformAction(tool()));
    EXPECT_EQ(questions.size(), 3u);

    // Another operation on it, or Verify elsewhere: no question.
    pane->operationPopup->setCurrentIndex(tools::KRRepairController::Repair);
    EXPECT_TRUE(pane->shouldPerformAction(tool()));
    // Still three questions: neither Repair on the system's volume nor an operation on sdb2 adds
    // one.
    w().selectMedia((*this)["sdb2"]);
    EXPECT_TRUE(pane->shouldPerformAction(tool()));
    EXPECT_EQ(questions.size(), 3u);
}

TEST_F(RepairPaneTest, ARunShowsItsOperationAndACancelWaitsForTheEngine)
{
    w().selectMedia((*this)["sdb2"]);
    tool()->performAction();
    EXPECT_EQ(progressText(), "Running Verify");
    EXPECT_FALSE(pane->operationPopup->isEnabled());
    EXPECT_TRUE(pane->isRunning());
    EXPECT_FALSE(tool()->outlets().startPerform->isEnabled());
    ASSERT_EQ(unmounts.size(), 1u) << "a mounted volume is unmounted first";
    ASSERT_EQ(port->startOps(), (std::vector<std::string>{"startFsckCheck:"}));
    EXPECT_EQ(port->starts[0].command["dev"].toString(), "sdb2");

    // The cancel changes the text and disables Stop but does not end the run; that takes the
    // endAsyncCommand below, sent here by hand in the engine's place.
    EXPECT_TRUE(pane->cancel());
    EXPECT_EQ(progressText(),
              "Canceling Verify. This may take a while, please wait while Verify is safely "
              "stopped.");
    EXPECT_FALSE(tool()->outlets().stopPerform->isEnabled());
    EXPECT_TRUE(pane->isRunning()) << "the run ends when the engine says so";
    pane->engine()->endAsyncCommand(Value::dictionary({}));
    EXPECT_FALSE(pane->isRunning());
    EXPECT_TRUE(pane->cancelled);
    EXPECT_TRUE(tool()->outlets().stopPerform->isEnabled());
    // The end of the run releases Stop but not the popup, which waits for performDone.
    EXPECT_FALSE(pane->operationPopup->isEnabled());
    pane->performDone();
    EXPECT_TRUE(pane->operationPopup->isEnabled());
}

TEST_F(RepairPaneTest, ACancelledRunShowsNoButtonEvenWithDamagedFiles)
{
    const QString bad = makeFile("broken.plist");
    runPreferencesReporting({bad});
    pane->cancel();

    // The test sends no endAsyncCommand of its own: the run ends while the queued events are
    // handled. A damaged file was reported before the cancel, so hidden buttons show that the
    // cancelled flag outweighs the list.
    pumpQueued();
    EXPECT_TRUE(pane->cancelled);
    EXPECT_FALSE(pane->isRunning());
    EXPECT_FALSE(pane->removeButton->isVisible());
    EXPECT_FALSE(pane->revealButton->isVisible());
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 1u);
}

TEST_F(RepairPaneTest, WithoutAFileManagerRemovalAsksAndErasesPermanently)
{
    const QString bad = makeFile("broken.plist");
    const QString good = makeFile("good.plist");
    runPreferencesReporting({bad});
    pane->engine()->endAsyncCommand(Value::dictionary({}));
    EXPECT_EQ(pane->abortDoneMessage->stringValue(),
              "Verify Preferences Completed Successfully: 1 preference file may be corrupted.");
    // Block 1 is the second line of the log, where the failed file's path is written in red.
    EXPECT_EQ(pane->resultText->document()->findBlockByNumber(1).text(), bad);
    EXPECT_EQ(pane->resultText->document()
                  ->findBlockByNumber(1)
                  .begin()
                  .fragment()
                  .charFormat()
                  .foreground()
                  .color(),
              QColor(Qt::red));
    EXPECT_TRUE(pane->removeButton->isVisible());
    EXPECT_TRUE(pane->removeButton->isEnabled());
    EXPECT_FALSE(pane->revealButton->isVisible());
    EXPECT_EQ(RepairDelegate::representedPaths(pane->removeButton), QStringList{bad});

    // Declines first: the file, the buttons and their paths must all remain, so that the second
    // click below can still work.
    answer = 0;
    pane->removeButton->click();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "Remove Files?");
    EXPECT_EQ(questions[0].message, "The files will be permanently erased.");
    EXPECT_EQ(questions[0].okTitle, "Remove Files");
    EXPECT_TRUE(questions[0].warningTitle.isEmpty());
    EXPECT_TRUE(QFile::exists(bad)) << "cancel keeps the file";
    EXPECT_TRUE(pane->removeButton->isVisible()) << "and the buttons";

    answer = 1;
    pane->removeButton->click();
    EXPECT_FALSE(QFile::exists(bad));
    // Lies in the same folder but was not reported, so the removal must leave it alone.
    EXPECT_TRUE(QFile::exists(good));
    EXPECT_FALSE(pane->removeButton->isVisible());
    EXPECT_TRUE(RepairDelegate::representedPaths(pane->removeButton).isEmpty());
}

TEST_F(RepairPaneTest, WithAFileManagerBothButtonsTrashUnaskedAndReveal)
{
    QTemporaryDir data;
    // The desktop's trash is $XDG_DATA_HOME/Trash, so the file lands in a directory that is
    // deleted with the test and not in the user's own trash.
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    workspace = true;
    const QString bad = makeFile("broken.plist");
    // /etc/passwd is reported as failed too but lies outside the checked folders. It reaches the
    // buttons' list and must be filtered out at both clicks.
    runPreferencesReporting({bad, "/etc/passwd"});
    pane->engine()->endAsyncCommand(Value::dictionary({}));
    EXPECT_TRUE(pane->removeButton->isVisible());
    EXPECT_TRUE(pane->revealButton->isVisible());
    pane->revealButton->click();
    EXPECT_EQ(revealed, QStringList{bad}) << "only files inside the checked folders";
    pane->removeButton->click();
    EXPECT_TRUE(questions.empty());
    EXPECT_FALSE(QFile::exists(bad));
    EXPECT_TRUE(QFile::exists("/etc/passwd"));
    EXPECT_TRUE(QFile::exists(data.path() + "/Trash/files/broken.plist"));
    EXPECT_FALSE(pane->revealButton->isVisible());
    // The directory goes away with this test, so later tests must not inherit the variable.
    qunsetenv("XDG_DATA_HOME");
}

TEST_F(RepairPaneTest, ANewMediumOrLeavingEmptiesTheLogAndHidesTheButtons)
{
    const QString bad = makeFile("broken.plist");
    runPreferencesReporting({bad});
    pane->engine()->endAsyncCommand(Value::dictionary({}));
    // Done unlocks the popup but keeps the log and the buttons, so the user can still act on the
    // result; the change of medium below is what clears them.
    tool()->cancelDone(); // Done
    EXPECT_TRUE(pane->operationPopup->isEnabled());
    EXPECT_TRUE(pane->removeButton->isVisible());
    EXPECT_FALSE(pane->resultText->toPlainText().isEmpty());
    w().selectMedia((*this)["sda2"]);
    EXPECT_FALSE(pane->removeButton->isVisible());
    EXPECT_TRUE(pane->resultText->toPlainText().isEmpty());
    // The log is already empty by now, so some text is put in to prove that leaving the tool
    // clears it as well.
    pane->resultText->setPlainText("x");
    tool()->quitTool();
    EXPECT_TRUE(pane->resultText->toPlainText().isEmpty());
    EXPECT_FALSE(pane->engine()->delegate());
}

TEST_F(RepairPaneTest, Gallery)
{
    w().window()->resize(1100, 760);
    w().selectMedia((*this)["sdb2"]);
    pane->resultText->setPlainText("Verifying volume...\nChecking catalog file.\n");
    // Shown by hand, since no run has reported a file; the picture is meant to include a button.
    pane->removeButton->setVisible(true);
    // Lets the pending layout and show events run before the window is grabbed.
    pumpQueued();
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    QImage image = w().window()->grab().toImage();
    EXPECT_TRUE(image.save(folder + "/tool-repair-main-view.png"));
    EXPECT_FALSE(image.isNull());
}

} // namespace
