// The Initialize pane through its widgets over the simulated machine: what
// it sends the daemon (recorded), the drive rules and the question before
// the erase, the run's states and the engine's own stop question.

#include "app/mainwindowcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/panequestion.h"
#include "app/tools/engines/tests/enginetestsupport.h"
#include "app/tools/initialize/initializepane.h"
#include "kittest.h"
#include "uikit/beep.h"
#include "uikit/textfield.h"

#include <QAbstractButton>
#include <QDir>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// The tool's index in the window's list. The same number goes to runEntry, newEntry and tools(),
// so it must match the position of the Initialize entry there.
constexpr int kInitializeTool = 7;

// Presses and releases the left button at the widget's centre, for example at (40, 12) in an 80 by
// 24 button, so the click takes the widget's own event path and not a direct call.
void click(QWidget *button)
{
    QTest::mouseClick(
        button, Qt::LeftButton, {}, QPoint(button->width() / 2, button->height() / 2));
}

// The simulated machine with the Initialize tool open, a recording daemon
// port and the pane's questions answered by `answer` (recorded).
struct InitializeFixture
{
    // The window is made in the initializer list, before the body runs. Registration, port and
    // question hook must then be in place before the tool is opened, because from that point on
    // the pane can reach for them.
    InitializeFixture()
        : app(true)
    {
        registerInitializePane();
        port = std::make_shared<tools::test::FakePort>();
        tools::EngineCommandPort::install(port);
        setPaneQuestionHook([this](const PaneQuestion &q) {
            questions.push_back(q);
            // Runs while the pane still waits for the answer, so a test can change the selection
            // in the middle of the question.
            if (duringQuestion)
                duringQuestion();
            return answer;
        });
        MainWindowController &w = app.window();
        if (w.runEntry(kInitializeTool))
            w.newEntry(kInitializeTool);
        tool = w.tools()[kInitializeTool];
        // Null when the delegate is of another class.
        pane = dynamic_cast<AniInitializeDelegate *>(tool->delegate());
    }
    // The body runs before the members are destroyed, so the hook that captured this fixture is
    // gone before its question list. The engine's sheet is cleared too, since one test sets it
    // with references to its own locals.
    ~InitializeFixture()
    {
        setPaneQuestionHook({});
        tools::KROperationController::setConfirmationSheet({});
        tools::EngineCommandPort::install(nullptr);
        ToolInterfaceRegistry::unregisterInterface("AniInitialize");
    }
    void select(const std::string &name) { app.window().selectMedia(app[name]); }
    // Goes through the tool's Start button, so the pane's drive rules and its question come before
    // the command as they do for a user.
    void start() { click(tool->outlets().startPerform); }
    // Joins both places where a run's end may be shown; a label that was never made gives an empty
    // half, as in "|text".
    QString endText() const
    {
        const QString help = pane->helpDescription ? pane->helpDescription->stringValue() : "";
        const QString end = pane->abortDoneMessage ? pane->abortDoneMessage->stringValue() : "";
        return help + "|" + end;
    }

    // Declared first and therefore destroyed last. The raw tool and pane pointers below point into
    // it and own nothing.
    AppFixture app;
    std::shared_ptr<tools::test::FakePort> port;
    std::vector<PaneQuestion> questions;
    // 1 goes on, 0 cancels, and no value stands for confirmations switched off, where the run goes
    // on as well.
    std::optional<int> answer = 1;
    std::function<void()> duringQuestion;
    ToolController *tool = nullptr;
    AniInitializeDelegate *pane = nullptr;
};

} // namespace

// Follows the pane's choices into the command the port recorded. A new fixture per case keeps a
// name or cell from leaking into the next one.
TEST(InitializePane, SendsTheChosenSchemeAndOnlyANameThatWasTyped)
{
    struct Case
    {
        const char *what;
        int cell; // -1: leave the default
        const char *typed;
        // One more than the cell's number: cell 0 sends 1 and cell 1, the default, sends 2.
        int64_t tableType;
        const char *volumeName; // none: no "volume_name" key
    };
    const Case cases[] = {
        {"default GUID cell, offered name", -1, nullptr, 2, "Korvane"},
        {"Apple map cell, typed name", 0, "Test Vol", 1, "Test Vol"},
        {"GUID cell again, empty name", 1, "", 2, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InitializeFixture f;
        ASSERT_TRUE(f.pane);
        f.select("sdb");
        // Must hold before typing, as a disabled field takes no keys.
        ASSERT_TRUE(f.pane->volumeNameText()->isEnabled());
        if (c.cell >= 0)
            click(f.pane->partitionCell(c.cell));
        // An empty string still clears the field, while a null pointer leaves the offered name
        // alone; the third case depends on that difference.
        if (c.typed) {
            f.pane->volumeNameText()->selectAll();
            QTest::keyClick(f.pane->volumeNameText(), Qt::Key_Backspace);
            QTest::keyClicks(f.pane->volumeNameText(), c.typed);
        }
        f.start();
        ASSERT_EQ(f.questions.size(), 1u);
        EXPECT_EQ(f.questions[0].title, "Continue With Initialization?");
        EXPECT_EQ(f.questions[0].okTitle, "Initialize");
        EXPECT_EQ(f.questions[0].medium, f.app["sdb"]);
        ASSERT_EQ(f.port->startOps(), std::vector<std::string>{"startInitializeDisk:"});
        const Value &sent = f.port->starts[0].command;
        EXPECT_EQ(sent["dev"].toString(), "sdb");
        EXPECT_EQ(sent["table_type"].toInt64(0), c.tableType);
        // An emptied name must leave the key out altogether; an empty string under "volume_name"
        // would not do.
        if (c.volumeName)
            EXPECT_EQ(sent["volume_name"].toString(), c.volumeName);
        else
            EXPECT_EQ(sent.find("volume_name"), nullptr) << sent.toString();
    }
}

// Walks one pane through no drive, a drive, the same drive again, another drive and none, to show
// when the typed name survives.
TEST(InitializePane, NameFieldFollowsTheDrive)
{
    InitializeFixture f;
    QLineEdit *name = f.pane->volumeNameText();
    EXPECT_FALSE(name->isEnabled()) << "no drive yet";
    EXPECT_TRUE(name->text().isEmpty());
    EXPECT_EQ(f.pane->selectedPartitionCell(), 1) << "GUID by default";

    f.select("sdb");
    EXPECT_TRUE(name->isEnabled());
    EXPECT_EQ(name->text(), "Korvane");
    // The offered name comes up selected, so typing replaces it.
    EXPECT_EQ(name->selectedText(), "Korvane");
    auto *engine = f.pane->engine();
    name->setText("Typed");
    click(f.pane->partitionCell(0));
    // The engine holds the cell's own number here; the command's "table_type" is one higher.
    EXPECT_EQ(engine->partFormat(), 0);

    f.select("sdb"); // the same drive: kept
    EXPECT_EQ(f.pane->engine(), engine);
    EXPECT_EQ(name->text(), "Typed");

    f.select("sdd"); // a new drive: the offered name again
    EXPECT_EQ(f.pane->engine(), engine);
    EXPECT_EQ(engine->device(), f.app["sdd"]);
    EXPECT_EQ(name->text(), "Korvane");

    f.app.window().deselectAll();
    EXPECT_FALSE(name->isEnabled());
    EXPECT_TRUE(name->text().isEmpty());
    EXPECT_FALSE(engine->device());
}

// The refusal has to come first: no question recorded, nothing sent and no run begun.
TEST(InitializePane, RefusesTheSystemAndApplicationDrivesWithABeepBeforeAnyQuestion)
{
    for (const char *drive : {"sda", "sde"}) {
        SCOPED_TRACE(drive);
        InitializeFixture f;
        // The tool's mask keeps these drives out of the list; a drive that
        // reaches the pane all the same is still refused.
        f.app.window().setSelectedMedia(f.app[drive]);
        ASSERT_EQ(f.pane->engine()->device(), f.app[drive]);
        // The counter runs on over the whole process, so the test compares with its value just
        // before Start.
        const uint64_t beeps = ui::beepCount();
        f.start();
        EXPECT_EQ(ui::beepCount(), beeps + 1);
        EXPECT_TRUE(f.questions.empty());
        EXPECT_TRUE(f.port->starts.empty());
        EXPECT_FALSE(f.pane->isRunning());
    }
}

// Three outcomes of the question: cancelled, overtaken by another drive, and not shown at all. The
// last one does send the command.
TEST(InitializePane, ACancelledQuestionOrAChangedDriveSendsNothing)
{
    {
        InitializeFixture f;
        f.answer = 0;
        f.select("sdb");
        f.start();
        EXPECT_EQ(f.questions.size(), 1u);
        EXPECT_TRUE(f.port->starts.empty());
        EXPECT_FALSE(f.pane->isRunning());
    }
    {
        InitializeFixture f;
        LogRecorder log;
        f.select("sdb");
        // The answer is still 1, so what stops the run is the change of drive and not the user.
        // The log line tells the two apart.
        f.duringQuestion = [&] { f.select("sdd"); };
        f.start();
        EXPECT_TRUE(f.port->starts.empty());
        EXPECT_FALSE(f.pane->isRunning());
        EXPECT_TRUE(log.has("init: invalid device"));
    }
    {
        // Confirmations switched off: no sheet, the run goes on.
        InitializeFixture f;
        f.answer = std::nullopt;
        f.select("sdb");
        f.start();
        EXPECT_EQ(f.port->startOps(), std::vector<std::string>{"startInitializeDisk:"});
    }
}

// Plays the daemon's end by hand through the delegate the port kept, once with an empty error and
// once with a failure whose info becomes the shown reason.
TEST(InitializePane, RunCannotBeCancelledAndEndsWithTheDaemonsResult)
{
    struct Case
    {
        const char *what;
        Value end;
        const char *shown;
        bool success;
    };
    const Case cases[] = {
        {"success", Value::dictionary({{"error", ""}}), "Initialize Completed Successfully", true},
        {"failure",
         Value::dictionary({{"error", "failed"}, {"info", "The disk could not be partitioned."}}),
         "Initialize Failed: The disk could not be partitioned.",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InitializeFixture f;
        f.select("sdb");
        f.start();
        ASSERT_TRUE(f.pane->isRunning());
        EXPECT_EQ(f.pane->progressDescription->stringValue(), "Initializing device");
        // One button has two roles: it is disabled as Stop during the run and enabled as Done
        // afterwards. The pane's cancel() is tried directly as well, because a disabled button
        // proves nothing about it.
        QWidget *stop = f.tool->outlets().stopPerform;
        EXPECT_FALSE(stop->isEnabled());
        EXPECT_FALSE(f.pane->cancel());
        EXPECT_TRUE(f.pane->isRunning());

        f.port->lastDelegate->endAsyncCommand(c.end);
        // The end is handled through queued events, so the pane's state is read after they have
        // run.
        pumpQueued();
        EXPECT_FALSE(f.pane->isRunning());
        EXPECT_TRUE(f.endText().contains(c.shown)) << f.endText().toStdString();
        EXPECT_TRUE(stop->isEnabled()) << "Done";
        EXPECT_FALSE(f.pane->engine()->inProgress());

        click(stop); // Done
        EXPECT_FALSE(f.app.window().selectedMedia()) << "the drive's volumes are gone";
        EXPECT_EQ(f.pane->helpDescription->stringValue(), AniInitializeDelegate::welcomeText());
    }
}

// The OK button here means to go on, so the answers read the other way round: 1 keeps the run,
// while 0 or no sheet aborts it.
TEST(InitializePane, TheEnginesStopAsksAndAbortsUnlessTheUserContinues)
{
    struct Case
    {
        const char *what;
        std::optional<int> answer;
        bool aborts;
    };
    const Case cases[] = {
        {"Continue Initialization", 1, false},
        {"Cancel", 0, true},
        {"no sheet", std::nullopt, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InitializeFixture f;
        std::vector<tools::ConfirmQuestion> asked;
        tools::KROperationController::setConfirmationSheet([&](const tools::ConfirmQuestion &q) {
            asked.push_back(q);
            return c.answer;
        });
        f.select("sdb");
        f.start();
        auto *engine = f.pane->engine();
        ASSERT_TRUE(engine->inProgress());
        // Taken before the stop, so the abort can be matched with the command it is meant to end.
        const int32_t serial = engine->helperCommand();
        engine->performClose();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].title, "Cancel Initialization?");
        EXPECT_TRUE(asked[0].warningTitle.isEmpty()) << "the default warning line stays";
        EXPECT_EQ(asked[0].message, "Canceling will leave the device in an unusable state.");
        EXPECT_EQ(asked[0].okTitle, "Continue Initialization");
        EXPECT_EQ(f.port->callCount("abortAsyncCommand:"), c.aborts ? 1u : 0u);
        EXPECT_EQ(engine->abort(), c.aborts);
        if (c.aborts) {
            EXPECT_EQ(f.port->calls.back().command["cmdserial"].toInt64(0), serial);
        }
    }
}

// Saves a picture of the pane with a drive chosen. The folder is made first, since saving an image
// does not create it.
TEST(InitializePane, Gallery)
{
    InitializeFixture f;
    f.select("sdb");
    QWidget *view = f.tool->toolView();
    ASSERT_TRUE(view);
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(kr::ui::test::renderView(view).save(folder + "/initialize-pane.png"));
}
