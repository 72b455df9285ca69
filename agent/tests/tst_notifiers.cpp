// The agent's alert and e-mail notifiers: which task messages reach a
// stand-in notification server on a private session bus and how, what the
// answers open, and which messages are mailed through a fake transport.

#include "agent/agentchecks.h"
#include "agent/agentupdate.h"
#include "agent/alertnotifier.h"
#include "agent/emailnotifier.h"
#include "agent/tasks/tests/tasktestsupport.h"
#include "app/notify/tests/notifytestsupport.h"
#include "framework/distributednotifications.h"
#include "framework/product/krapplication.h"
#include "tests/support/notificationserver.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

namespace kr::agent {
namespace {

// A check with a tool, as the scheduler's are.
class NotifierTestCheck : public KRAgentTask
{
public:
    // The class and tool names are those of a scan check, while the display name is set here so
    // that the expected titles can be spelled out.
    std::string className() const override { return "KRAgentScanTask"; }
    std::string name() const override { return "Surface Scan"; }
    // Comes back as the "ID" of the selection when an alert on this check is opened.
    std::string toolID() const override { return KRAgentScanTask::kToolID; }

protected:
    friend class tasks::KRTask;
    using KRAgentTask::KRAgentTask;
    // No test here runs the check. It only sends messages, so there is no command to issue.
    bool issueCommand() override { return false; }
};

// Sends a message the two ways the notifiers must understand: through the task's own
// postMessage(), or, with a null task, as a bare notice that carries its title in the header key.
void postTaskMessage(const tasks::TaskPtr &task, const std::string &text, int level)
{
    if (task) {
        task->postMessage(text, level);
        return;
    }
    // The software-update notice: no task, a header title.
    NotificationCenter::defaultCenter().post(
        tasks::kTaskMessage,
        {},
        {{tasks::kTaskMessageLevelKey, level},
         {tasks::kTaskMessageKey, text},
         {kTaskMessageHeaderKey, std::string(kSoftwareUpdateHeader)}});
}

// Offers two tasks on the same disk, one with a tool and one without, and hooks that record
// instead of act: launches holds what an answer would have opened, logLines what would have been
// logged. The e-mail test uses the same tasks and settings.
class AlertNotifierTest : public tasks::test::TaskTest
{
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        settings = std::make_shared<Defaults>("com.quenmoor.KRAgent", dir.path());
        disk = std::make_shared<media::ExtFSMedia>("sdz");
        check = tasks::KRTask::create<NotifierTestCheck>(disk);
        plain = tasks::KRTask::create<tasks::test::PlainTask>(disk);
    }
    // The hooks capture the fixture, so a controller made with them must not outlive it. The tests
    // keep their controllers as locals of the test body, which go first.
    KRAgentAlertNotificationController::Hooks hooks()
    {
        KRAgentAlertNotificationController::Hooks h;
        // The selection is built by a real KRApplication, so the dictionary checked later is the
        // one it makes; only the launch is replaced.
        h.toolSelection = [this](const std::string &id, const media::MediaPtr &medium) {
            return app.toolSelectionWithID(id, std::shared_ptr<const ProductMedium>(medium));
        };
        // An empty selection is recorded too, so an opening without a tool can be told from no
        // opening at all.
        h.launchKorvane = [this](const std::optional<Value::Dictionary> &selection) {
            launches.push_back(selection);
        };
        // The file need not exist: the path only has to come out again as the icon of the server's
        // call.
        h.iconPath = [] { return std::string("/b/Korvane.png"); };
        h.log = [this](const std::string &line) { logLines.push_back(line); };
        return h;
    }

    kr::test::TempDir dir;
    KRApplication app{ProductBuild::Agent};
    std::shared_ptr<Defaults> settings;
    media::MediaPtr disk;
    tasks::TaskPtr check;
    tasks::TaskPtr plain;
    std::vector<std::optional<Value::Dictionary>> launches;
    std::vector<std::string> logLines;
};

TEST_F(AlertNotifierTest, MessagesReachTheNotificationServer)
{
    KR_REQUIRE_PROGRAM("dbus-daemon");
    kr::test::PrivateSessionBus session;
    ASSERT_FALSE(session.address().empty());
    kr::test::StandInNotificationServer server(session.address());
    ASSERT_TRUE(server.running());
    DistributedNotificationCenter center(session.address());
    KRAgentAlertNotificationController alerts(
        settings, makeSessionDesktopNotifications(center), hooks());
    alerts.startObserving();

    struct Case
    {
        const char *what;
        std::function<void()> setUp;
        tasks::TaskPtr task;
        int level;
        std::string text;
        bool shown;
        int urgency;
        std::string summary;
    };
    // The summary expected from level 4 upwards for messages of a task, whatever the task's name.
    // A warning, level 3, has the task's name in its summary instead.
    const std::string warning = "Vigilor\u2122 Drive Integrity Warning";
    // The order of the cases counts, because they share one settings store. The third switches
    // "errors only" off for those after it, the sixth switches alerts off and the seventh on
    // again.
    const Case cases[] = {
        {"informational", [] {}, check, 2, "info", false, 0, ""},
        {"warning while errors only (default)", [] {}, check, 3, "warn", false, 0, ""},
        {"warning",
         [this] { settings->set(kMonitorAlertErrorsOnlyKey, Value(false)); },
         check,
         3,
         "warn",
         true,
         1,
         "Vigilor\u2122 Surface Scan"},
        {"error", [] {}, check, 4, "Disk <b>sdz</b> & co", true, 2, warning},
        {"critical", [] {}, check, 10, "critical", true, 2, warning},
        {"alerts off",
         [this] { settings->set(kMonitorAlertNotificationsKey, Value(false)); },
         check,
         10,
         "off",
         false,
         0,
         ""},
        {"software update",
         [this] { settings->set(kMonitorAlertNotificationsKey, Value(true)); },
         nullptr,
         4,
         "Korvane version 3.1 is available!",
         true,
         2,
         "Software Update"},
        {"task without a tool", [] {}, plain, 4, "plain", true, 2, warning},
    };
    // The number of calls due so far. A shown case adds 1, a hidden one 0, so the eight cases
    // bring it to 5.
    size_t expected = 0;
    for (const Case &c : cases) {
        c.setUp();
        postTaskMessage(c.task, c.text, c.level);
        expected += c.shown;
        // A sentinel shows that nothing else came before it.
        ASSERT_TRUE(kr::test::runMainLoopUntil([&] { return server.calls.size() >= expected; }))
            << c.what;
        if (!c.shown)
            continue;
        // This also checks the hidden cases before it. Their wait above is met at once, as the
        // count was already reached, so a stray call of theirs shows up here as one too many.
        ASSERT_EQ(server.calls.size(), expected) << c.what;
        const auto &call = server.calls.back();
        EXPECT_EQ(call.applicationName, "Vigilor") << c.what;
        EXPECT_EQ(call.icon, "/b/Korvane.png") << c.what;
        EXPECT_EQ(call.summary, c.summary) << c.what;
        EXPECT_EQ(call.urgency, c.urgency) << c.what;
        // In the desktop notification protocol 0 means that the alert does not expire: it stays
        // until the user answers it.
        EXPECT_EQ(call.expireTimeout, 0) << c.what;
        // Actions travel as one flat list of key and label in turn. The keys are what comes back
        // in an answer, so the controller tells them apart by "default" and "cancel".
        EXPECT_EQ(call.actions,
                  (std::vector<std::string>{"default", "Open Korvane", "cancel", "Cancel"}))
            << c.what;
    }
    // The ones left out never arrive, even after the last one shown.
    settings->set(kMonitorAlertErrorsOnlyKey, Value(true));
    postTaskMessage(check, "left out", 3);
    postTaskMessage(check, "last", 4);
    // The warning is posted before the error, so had it been let through it would be the sixth
    // call and the body check below would find "left out".
    ASSERT_TRUE(kr::test::runMainLoopUntil([&] { return server.calls.size() == expected + 1; }));
    EXPECT_EQ(server.calls.back().body, "last");
    // Five calls from the cases and "last".
    ASSERT_EQ(server.calls.size(), 6u);
    // calls[1] belongs to the "error" case. Notification bodies may hold markup, so the characters
    // <, > and & of a message have to arrive escaped to be shown as they are.
    EXPECT_EQ(server.calls[1].body, "Disk &lt;b&gt;sdz&lt;/b&gt; &amp; co");

    // Answers: "default" opens the tool on the medium; cancel and a close
    // nothing; a task without a tool opens no selection.
    server.invoke(server.calls[2].id, "cancel");
    // calls[2] is the critical message and calls[3] the software update. Both answers go out
    // before the first "default", so a launch caused by either would upset the counts or the
    // selections checked below.
    server.close(server.calls[3].id);
    server.invoke(server.calls[1].id, "default");
    ASSERT_TRUE(kr::test::runMainLoopUntil([&] { return launches.size() == 1; }));
    // calls[4] is the message of the task without a tool, the last of the eight cases.
    server.invoke(server.calls[4].id, "default");
    ASSERT_TRUE(kr::test::runMainLoopUntil([&] { return launches.size() == 2; }));
    ASSERT_TRUE(launches[0].has_value());
    EXPECT_EQ(Value(*launches[0]),
              Value::dictionary({{"ID", Value(KRAgentScanTask::kToolID)},
                                 {"dev", Value("sdz")},
                                 {"deviceID", Value(disk->persistentID())}}));
    EXPECT_FALSE(launches[1].has_value());
    // With a server that takes the alerts there is nothing to report.
    EXPECT_TRUE(logLines.empty());
}

// Counts the answers its backend gives.
struct CountingNotifications : DesktopNotifications
{
    explicit CountingNotifications(std::unique_ptr<DesktopNotifications> backend)
        : inner(std::move(backend))
    {}
    // Puts its own handler in front of the caller's and counts each answer before passing it on,
    // also when the caller gave no handler. The handler keeps a plain pointer to this object,
    // which therefore has to live until the answers are in.
    Status show(const DesktopNotification &notification, ResponseHandler handler) override
    {
        return inner->show(notification, [this, handler](const DesktopNotificationResponse &r) {
            ++answers;
            if (handler)
                handler(r);
        });
    }
    std::unique_ptr<DesktopNotifications> inner;
    int answers = 0;
};

TEST_F(AlertNotifierTest, NoServerIsLoggedOnce)
{
    KR_REQUIRE_PROGRAM("dbus-daemon");
    kr::test::PrivateSessionBus session;
    ASSERT_FALSE(session.address().empty());
    // The bus runs but has no notification server on it, so both alerts are answered with a
    // failure.
    DistributedNotificationCenter center(session.address());
    auto counting
        = std::make_shared<CountingNotifications>(makeSessionDesktopNotifications(center));
    KRAgentAlertNotificationController alerts(settings, counting, hooks());
    alerts.startObserving();
    postTaskMessage(check, "one", 4);
    postTaskMessage(check, "two", 10);
    // Waits for both answers and not for the log line: a wrong second line would come only with
    // the second answer.
    ASSERT_TRUE(kr::test::runMainLoopUntil([&] { return counting->answers == 2; }));
    ASSERT_EQ(logLines.size(), 1u);
    // rfind() with position 0 tests for a prefix; the rest of the line is left open.
    EXPECT_EQ(logLines[0].rfind("no alert shown: the desktop notification server", 0), 0u)
        << logLines[0];
    EXPECT_TRUE(launches.empty());
}

// Without a bus the fake backend can be asked directly, so no main loop has to turn between a
// message and its effect.
TEST_F(AlertNotifierTest, SharedNotifierAndFakeBackend)
{
    auto fake = std::make_shared<FakeDesktopNotifications>();
    KRAgentAlertNotificationController alerts(settings, fake, hooks());
    alerts.startObserving();
    postTaskMessage(check, "error", 4);
    ASSERT_EQ(fake->shown.size(), 1u);
    fake->respond(fake->shown[0].id,
                  {DesktopNotificationResponse::Kind::Action, "default", Error{}});
    ASSERT_EQ(launches.size(), 1u);
    // A backend that cannot send: logged once, nothing opened.
    fake->failShow = true;
    postTaskMessage(check, "error", 4);
    postTaskMessage(check, "error", 4);
    // One line for two failed alerts, and none from the alert that worked before them.
    EXPECT_EQ(logLines.size(), 1u);
}

// --- E-mail ------------------------------------------------------------------

TEST_F(AlertNotifierTest, MessagesAboveInformationalAreMailed)
{
    auto host = std::make_shared<notify::test::TestHost>(dir.path() + "/mail", settings);
    auto transport = std::make_shared<notify::FakeMailTransport>();
    notify::test::writeAccount(host->resourceFolder + "/Scripts/default.plist", "smtp://localhost");
    host->setSetting("EmailTo", Value::array({Value("a@b.c")}));
    // Mail waits for an idle machine; with 300 s here, the clock step below is what makes the
    // difference.
    host->setSetting("monitorSystemIdlePeriod", Value(int64_t(300)));
    KRAgentEmailNotificationController mail(host, transport);
    mail.startObserving();

    // The user is at the machine: nothing goes out.
    host->idleSource->userInput();
    postTaskMessage(check, "busy", 4);
    // Mail is sent through a queue. Without waiting for it, an empty list would only show that the
    // queue had not got that far.
    notify::KREmailNotificationController::waitForQueue();
    EXPECT_TRUE(transport->sent().empty());
    // Idle long enough.
    host->clock->advance(400);
    postTaskMessage(check, "info", 2);
    postTaskMessage(check, "a warning", 3);
    postTaskMessage(check, "an error", 4);
    postTaskMessage(nullptr, "Korvane version 3.1 is available!", 4);
    notify::KREmailNotificationController::waitForQueue();
    const auto sent = transport->sent();
    // Of four messages "info" is left out for its level. "busy" is missing as well, so a message
    // that comes while the user is active is dropped and not kept for later.
    ASSERT_EQ(sent.size(), 3u);
    // The subject is a prefix and the same title an alert would have: the check's name for a
    // warning, the integrity warning for an error.
    EXPECT_EQ(sent[0].message.subject, "Korvane: Vigilor\u2122 Surface Scan");
    EXPECT_EQ(sent[1].message.subject, "Korvane: Vigilor\u2122 Drive Integrity Warning");
    EXPECT_EQ(sent[1].message.body.rfind("an error\n\n", 0), 0u) << sent[1].message.body;
    EXPECT_EQ(sent[2].message.subject, "Korvane: ");
    EXPECT_EQ(sent[2].message.body.rfind("Korvane version 3.1 is available!", 0), 0u);
    EXPECT_EQ(sent[0].message.to, (std::vector<std::string>{"a@b.c"}));
}

} // namespace
} // namespace kr::agent
