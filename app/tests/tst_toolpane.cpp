// The panes' base: end texts and the two end notifications, delegate
// identifiers, timed disabling, the sleep assertion, opened items and the
// log lines of a tool's life.

#include "app/mainwindowcontroller.h"
#include "app/notify/notificationcontrollers.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/toolengine.h"
#include "platform/fileio.h"
#include "tests/support/tempdir.h"
#include "uikit/imageview.h"
#include "uikit/textfield.h"

#include <QDir>
#include <QFile>

#include <thread>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// Answers the two questions that an end report puts to an engine: which medium, and whether it was
// aborted. Both are read at the time of the report, so a test may change them between two reports.
struct FakeEngine : ToolEngine
{
    media::MediaPtr device() const override { return medium; }
    bool abort() const override { return aborted; }
    media::MediaPtr medium;
    bool aborted = false;
};

// The engine is borrowed and may live on the test's stack. It has to be set before the end is
// reported, because a null engine counts as having none.
struct EnginePane : ToolDelegate
{
    ToolEngine *classic() const override { return engine; }
    ToolEngine *engine = nullptr;
};

// Notifications of one name, recorded.
struct Posted
{
    // The callback holds this object's address, so the object must not be moved or copied while it
    // observes. The notifications are kept whole for later checks of their userInfo.
    explicit Posted(const char *name)
    {
        observer = NotificationCenter::defaultCenter().addObserver(
            name, [this](const Notification &n) { seen.push_back(n); });
    }
    NotificationCenter::Observer observer;
    std::vector<Notification> seen;
};

// A program for the e-mail notifier: settings and the application's
// account in a folder of the test's, the user away.
struct PaneMailHost : notify::ApplicationEmailHost
{
    // The account path is built from the folder before the file is written there;
    // pathForResource() later hands out this same path.
    explicit PaneMailHost(const std::string &folder)
        : notify::ApplicationEmailHost(std::make_shared<Defaults>("com.quenmoor.Korvane", folder))
        , account(folder + "/default.plist")
    {
        (void) writeFileAtomic(account,
                               std::string("<plist version=\"1.0\"><dict>"
                                           "<key>server</key><string>smtp://localhost</string>"
                                           "<key>from</key><string>k@localhost</string>"
                                           "</dict></plist>"));
    }
    std::vector<std::string> emailTo() override { return {"a@b.c"}; }
    // Says yes for whatever time is asked, so a mail is not held back because the user is at the
    // machine.
    bool hasSystemBeenIdleFor(double) override { return true; }
    std::optional<std::string> mailtoHandler() override { return std::nullopt; }
    std::string emailFolder() override { return account + ".none"; }
    std::optional<std::string>
    pathForResource(const std::string &name, const std::string &, const std::string &) override
    {
        // Only the name "default" is found, whatever type or folder is asked for; other resources
        // count as absent.
        return name == "default" ? std::optional<std::string>(account) : std::nullopt;
    }
    void log(const std::string &) override {}
    std::string account;
};

// Opens the tool as the window would: the entry is only made if runEntry() allows it. The delegate
// is returned either way and may be null if nothing was loaded.
ToolDelegate *openPane(MainWindowController &w, int index)
{
    if (w.runEntry(index))
        w.newEntry(index);
    return w.tools()[size_t(index)]->delegate();
}

} // namespace

// The rows give the precedence. Message and title are joined as "title: message", and either one
// alone stands as it is, even for a cancelled run. Only with neither does the tool's name with
// "canceled" or "completed" appear.
TEST(ToolPane, EndTextsByWhatTheReportGives)
{
    AppFixture f;
    ToolDelegate *pane = openPane(f.window(), 3);
    ASSERT_TRUE(pane);
    struct Row
    {
        const char *message, *title;
        bool cancelled;
        const char *text;
    };
    const Row rows[] = {
        {"3 files repaired", "Repair", false, "Repair: 3 files repaired"},
        {"only a message", nullptr, false, "only a message"},
        {nullptr, "only a title", true, "only a title"},
        {nullptr, nullptr, true, "Repair canceled."},
        {nullptr, nullptr, false, "Repair completed."},
    };
    for (const Row &row : rows) {
        // Set for each row, since the flag stays on the pane from one row to the next.
        pane->cancelled = row.cancelled;
        // A null pointer is turned into a null QString, the form in which a report leaves a text
        // out.
        EXPECT_EQ(pane->endText(row.message ? QString(row.message) : QString(),
                                row.title ? QString(row.title) : QString()),
                  row.text);
    }
}

TEST(ToolPane, TheEndReportPostsBothNotificationsOnlyWithoutAnEngine)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    ToolDelegate *pane = openPane(w, 3);
    // Both must be observing before the first report; their counts then run on through both halves
    // of the test.
    Posted tool(kToolOperationDidFinishNotification), operation(kOperationDidFinishNotification);
    // Nothing selected, no engine: no "media".
    pane->setProperty("isRunning", true);
    pane->cancelled = true;
    pane->operationDidFinishSuccessfully(false, {}, {});
    ASSERT_EQ(tool.seen.size(), 1u);
    ASSERT_EQ(operation.seen.size(), 1u);
    // The values are std::any, and any_cast throws unless the exact stored type is named. The
    // texts have to be read as std::string, not as QString.
    const auto &info = tool.seen[0].userInfo;
    EXPECT_EQ(std::any_cast<bool>(info.at("cancelled")), true);
    EXPECT_EQ(std::any_cast<std::string>(info.at("operation")), "Repair");
    EXPECT_EQ(std::any_cast<std::string>(info.at("message")), "Repair canceled.");
    EXPECT_EQ(info.count("media"), 0u);
    EXPECT_FALSE(pane->isRunning());
    // The end text went to the help field (it is in the window).
    EXPECT_EQ(pane->helpDescription->stringValue(), "Repair canceled.");

    // With an engine: its device, its abort, and only the tool's notice.
    f.window().tools()[3]->quitTool();
    // Built by hand and wired to tool and window below. The tool does not know it as its own pane,
    // so the test deletes it at the end.
    auto *enginePane = new EnginePane;
    FakeEngine engine;
    engine.medium = f["sdb2"];
    engine.aborted = true;
    enginePane->engine = &engine;
    enginePane->setToolController(w.tools()[3]);
    enginePane->setMainWindowController(&w);
    // Reports success although the engine was aborted: the abort wins.
    enginePane->operationDidFinishSuccessfully(true, "done", {});
    EXPECT_TRUE(enginePane->cancelled) << "an aborted engine makes the run a cancel";
    ASSERT_EQ(tool.seen.size(), 2u);
    // Still the one from the first half: with an engine, the pane leaves this notification out.
    EXPECT_EQ(operation.seen.size(), 1u);
    EXPECT_EQ(std::any_cast<media::MediaPtr>(tool.seen[1].userInfo.at("media")), f["sdb2"]);
    delete enginePane;
}

// Follows a report the whole way: the pane posts the notification, the notifier observes it and
// queues a mail, and the fake transport keeps what would have been sent.
TEST(ToolPane, AFinishedOperationIsMailedWithItsMediumsName)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    kr::test::TempDir dir;
    // Shared with the notifier, so that the test can look at the mails after they went out.
    auto transport = std::make_shared<notify::FakeMailTransport>();
    notify::KREmailNotificationController notifier(std::make_shared<PaneMailHost>(dir.path()),
                                                   transport);
    notifier.startObserving();
    auto *pane = new EnginePane;
    FakeEngine engine;
    engine.medium = f["sdb2"];
    ASSERT_TRUE(engine.medium);
    pane->engine = &engine;
    pane->setToolController(w.tools()[3]);
    pane->setMainWindowController(&w);
    pane->operationDidFinishSuccessfully(true, "done", {});
    // Mails go out through a queue, so it has to be empty before the transport is read. Without
    // the wait the count could still be 0.
    notify::KREmailNotificationController::waitForQueue();
    const auto sent = transport->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message.subject, "Korvane: Repair");
    const std::string start = "Repair finished on \"" + engine.medium->displayName() + "\"\n";
    // rfind() with position 0 only matches at the very start, so this is a check of the prefix;
    // what follows it in the body is left open.
    EXPECT_EQ(sent[0].message.body.rfind(start, 0), 0u) << sent[0].message.body;
    // A cancelled run is not mailed.
    engine.aborted = true;
    // The same report again with only the abort changed. The count must stay at 1, and the wait
    // before it makes sure that no second mail is still on its way.
    pane->operationDidFinishSuccessfully(true, "done", {});
    notify::KREmailNotificationController::waitForQueue();
    EXPECT_EQ(transport->sent().size(), 1u);
    delete pane;
}

// Both observers throw. The second notification must go out although the first one's observer
// failed, and the differing numbers show which posting each exception came from.
TEST(ToolPane, ThrowingEndObserversAreLoggedWithTheirPlaces)
{
    AppFixture f;
    ToolDelegate *pane = openPane(f.window(), 3);
    auto a = NotificationCenter::defaultCenter().addObserver(
        kToolOperationDidFinishNotification,
        [](const Notification &) { throw std::runtime_error("a"); });
    auto b = NotificationCenter::defaultCenter().addObserver(
        kOperationDidFinishNotification,
        [](const Notification &) { throw std::runtime_error("b"); });
    pane->operationDidFinish();
    EXPECT_TRUE(f.app->has("1 Exception @ 449: a"));
    EXPECT_TRUE(f.app->has("1 Exception @ 452: b"));
}

TEST(ToolPane, DelegateIdentifiersStayUntilRenewedAndDifferPerPane)
{
    AppFixture f;
    ToolDelegate *a = openPane(f.window(), 3);
    ToolDelegate b;
    const std::string first = a->delegateID();
    EXPECT_EQ(a->delegateID(), first);
    char expectPrefix[32];
    // What %p prints depends on the platform, so the prefix is made the same way and not written
    // out. On 64-bit Linux it takes at most 2 + 16 digits, the underscore and the final zero, 20
    // of the 32 bytes.
    std::snprintf(expectPrefix, sizeof expectPrefix, "%p_", static_cast<void *>(a));
    EXPECT_EQ(first.rfind(expectPrefix, 0), 0u) << first;
    EXPECT_NE(b.delegateID(), first);
    // From another thread: the same, made on the main thread.
    std::string fromThread;
    // The identifier is made on the main thread, so this thread waits for it. The main thread must
    // keep its events going until then; a join() right away would leave both waiting for each
    // other.
    std::thread t([&] { fromThread = a->delegateID(); });
    EXPECT_TRUE(pumpUntil([&] { return !fromThread.empty(); }));
    t.join();
    EXPECT_EQ(fromThread, first);
    a->newDelegateID();
    const std::string second = a->delegateID();
    EXPECT_NE(second, first);
    a->operationDidFinish();
    // Asking again makes a new identifier at once, so a dropped one shows only by its difference
    // from the one before.
    EXPECT_NE(a->delegateID(), second) << "an end report drops it";
    const std::string third = a->delegateID();
    a->prepareTool();
    EXPECT_NE(a->delegateID(), third) << "so does opening the tool";
}

TEST(ToolPane, TimedDisablingAndMediumChanges)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    ToolDelegate *pane = openPane(w, 4);
    int changes = 0;
    QObject::connect(pane, &ToolDelegate::allowsPerformingChanged, [&] { ++changes; });
    // Half a second is too short to have an effect, while the full second below disables the pane.
    pane->setDisabledForDuration(0.5);
    EXPECT_FALSE(pane->disabled());
    pane->setDisabledForDuration(1);
    EXPECT_TRUE(pane->disabled());
    // The end is exact: after 999 ms the pane is still disabled, and with the one that makes 1000
    // it is free.
    DelayedCalls::main().advance(std::chrono::milliseconds(999));
    EXPECT_TRUE(pane->disabled());
    DelayedCalls::main().advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(pane->disabled());

    // A new medium ends a timed disable at once and renews the identifier.
    pane->setDisabledForDuration(5);
    const std::string id = pane->delegateID();
    changes = 0;
    w.selectMedia(f["sda"]);
    EXPECT_EQ(w.selectedMedia(), f["sda"]);
    EXPECT_FALSE(pane->disabled());
    EXPECT_NE(pane->delegateID(), id);
    // At least one, because the change of medium and the end of the disabling may each send the
    // signal.
    EXPECT_GE(changes, 1);
    EXPECT_TRUE(pane->allowsPerforming());
    // Sets the Qt property directly to play a run without starting one.
    pane->setProperty("isRunning", true);
    EXPECT_FALSE(pane->allowsPerforming());
    pane->setProperty("isRunning", false);
    w.deselectAll();
    EXPECT_FALSE(pane->allowsPerforming()) << "nothing selected";
}

// The assertion hangs on the isRunning property: setting it takes one, clearing it gives it back.
TEST(ToolPane, OneSleepAssertionPerRunGivenBackAtItsEndOrOnLeaving)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    ToolDelegate *pane = openPane(w, 4);
    EXPECT_TRUE(f.power->assertions.empty());
    pane->setProperty("isRunning", true);
    ASSERT_EQ(f.power->assertions.size(), 1u);
    EXPECT_EQ(f.power->assertions[0].reason, "Scan - ");
    pane->setPreventSleep(true);
    EXPECT_EQ(f.power->assertions.size(), 1u) << "one per run";
    pane->setProperty("isRunning", false);
    EXPECT_TRUE(f.power->assertions.empty());
    pane->setProperty("isRunning", true);
    EXPECT_EQ(f.power->assertions.size(), 1u);
    // The pane still counts as running here; leaving must give the assertion back without waiting
    // for the end of the run.
    pane->leavingTool();
    EXPECT_TRUE(f.power->assertions.empty());
}

TEST(ToolPane, OpenedItemsShowOneNameOrMultipleItems)
{
    AppFixture f;
    MainWindowController &w = f.window();
    ToolDelegate *pane = openPane(w, 12);
    QTemporaryDir dir;
    const QString one = dir.filePath("notes.txt");
    // Opening for writing creates the empty file, and the temporary QFile closes it at the end of
    // the statement.
    QFile(one).open(QIODevice::WriteOnly);
    pane->setFile(one);
    EXPECT_EQ(w.outlets().deviceName->stringValue(), "notes.txt");
    // The panel shows the item's icon, or the icons of several, where a
    // medium's icon stands.
    EXPECT_FALSE(w.outlets().deviceIcon->image().isNull()) << "a file's icon";
    pane->setFile(dir.path());
    EXPECT_FALSE(w.outlets().deviceIcon->image().isNull()) << "a folder's icon";
    pane->setFiles({one, dir.path()});
    EXPECT_EQ(w.outlets().deviceName->stringValue(), "Multiple items");
    EXPECT_FALSE(w.outlets().deviceIcon->image().isNull()) << "the icons of several";
    // An empty list changes nothing, so the name from the call before is still shown.
    pane->setFiles({});
    EXPECT_EQ(w.outlets().deviceName->stringValue(), "Multiple items") << "nothing for none";
}

TEST(ToolPane, BaseCancelAndTheLogLinesOfATool)
{
    AppFixture f;
    MainWindowController &w = f.window();
    // Started before the tool is opened, or the "opened" line would be missed.
    LogRecorder log;
    ToolDelegate *pane = openPane(w, 3);
    // Setting the property is enough for the "started" line. No medium is selected in this test,
    // which is why the lines say "unknown".
    pane->setProperty("isRunning", true);
    EXPECT_TRUE(pane->cancel());
    EXPECT_FALSE(pane->isRunning());
    EXPECT_EQ(pane->progressDescription->stringValue(), "The user aborted the action!");
    w.showMainmenu();
    const int opened = log.indexOf("** Repair opened **");
    const int started = log.indexOf("** Repair started on unknown **");
    const int stopped = log.indexOf("** Repair stopped on unknown **");
    const int closed = log.indexOf("** Repair closed **");
    // The first index must be at least 0 and each following one larger, so a line that is missing
    // with a negative index fails the chain as well as one out of order.
    EXPECT_GE(opened, 0);
    EXPECT_GT(started, opened);
    EXPECT_GT(stopped, started);
    EXPECT_GT(closed, stopped);
}

// The other half of the rule for the end text: before a run the help field is in the window and
// takes it, but once performAction() has replaced the help, the text goes to the end message.
TEST(ToolPane, TheEndTextGoesToTheEndMessageOnceTheHelpIsOutOfTheWindow)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    ToolDelegate *pane = openPane(w, 4);
    ToolController *scan = w.tools()[4];
    w.selectMedia(f["sda"]);
    scan->performAction();
    pane->operationDidFinishSuccessfully(true, "No bad blocks found.", {});
    EXPECT_EQ(pane->abortDoneMessage->stringValue(), "No bad blocks found.");
    EXPECT_NE(pane->helpDescription->stringValue(), "No bad blocks found.");
    // isVisible() also needs every parent to be shown, so the message must really be in the window
    // and not just hold the text.
    EXPECT_TRUE(pane->abortDoneMessage->isVisible());
}
