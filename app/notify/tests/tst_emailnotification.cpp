// The notification controllers over a fake transport: when a mail goes
// out and when not, what it says, the account lookup through the host, the
// shared notifier, and the title rule.

#include "app/notify/notificationcontrollers.h"
#include "app/notify/tests/notifytestsupport.h"
#include "framework/product/medium.h"

#include <gtest/gtest.h>

namespace kr::notify {
namespace {

// A controller whose surroundings would let a mail go out, so that a test has to change just the
// one thing it is about. The members are built in this order because the host needs the folder's
// path and the controller needs host and transport.
struct Fixture
{
    kr::test::TempDir dir;
    std::shared_ptr<test::TestHost> host = std::make_shared<test::TestHost>(dir.path());
    std::shared_ptr<FakeMailTransport> transport = std::make_shared<FakeMailTransport>();
    KREmailNotificationController controller{host, transport};

    Fixture()
    {
        test::writeAccount(host->resourceFolder + "/Scripts/default.plist", "smtp://localhost");
        // The blanks around the address are deliberate: they show that trimming happens when
        // mailing, not when storing.
        host->setSetting("EmailTo", Value::array({Value(" a@b.c\n")}));
        // A period of 0 takes the idle rule out of play; IdleRule sets its own periods.
        host->setSetting("monitorSystemIdlePeriod", Value(int64_t(0)));
    }

    Notification finished(const std::string &operation,
                          const std::string &medium,
                          const std::string &message,
                          bool cancelled = false)
    {
        Notification n;
        n.name = kToolOperationDidFinish;
        n.userInfo["operation"] = operation;
        n.userInfo["message"] = message;
        n.userInfo["cancelled"] = cancelled;
        n.userInfo["media"] = std::shared_ptr<const ProductMedium>(
            std::make_shared<ProductMediumFake>("loop0p1", medium, std::string(40, 'a')));
        return n;
    }

    std::vector<FakeMailTransport::Sent> sent()
    {
        // Mails go out through a queue, so wait for it before looking. Without the wait, a check
        // that nothing was sent could pass merely because the mail was still on its way.
        KREmailNotificationController::waitForQueue();
        return transport->sent();
    }
};

TEST(EmailNotification, FinishedOperationIsMailed)
{
    Fixture f;
    f.controller.toolDidFinish(f.finished("Scan", "My Disk", "No bad blocks were found."));
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    const MailMessage &m = sent[0].message;
    EXPECT_EQ(m.subject, "Korvane: Scan");
    // The first line joins the operation and the medium's name, then comes the message. After a
    // blank line follow the three descriptions that TestHost returns.
    EXPECT_EQ(m.body,
              "Scan finished on \"My Disk\"\nNo bad blocks were found.\n\n"
              "testhost.example\nLinux 6.1.0-test\nKorvane 3.0/300 (x86_64)");
    EXPECT_EQ(m.to, (std::vector<std::string>{"a@b.c"}));
    EXPECT_EQ(m.from, "korvane@testhost.example");
    EXPECT_EQ(sent[0].account.server, "smtp://localhost");
    EXPECT_NE(m.messageId.find("@testhost.example>"), std::string::npos);
    EXPECT_NE(m.date, 0);
    // The stored setting keeps its form.
    EXPECT_EQ(f.host->settings->array("EmailTo")[0].asString(), " a@b.c\n");
}

// Each row of the table spoils one condition of a fixture that would otherwise send. The part
// after the table looks at the log and at missing texts.
TEST(EmailNotification, NothingGoesOutTable)
{
    struct Case
    {
        const char *what;
        std::function<void(Fixture &)> setUp;
        bool cancelled;
    };
    const Case cases[] = {
        {"cancelled", [](Fixture &) {}, true},
        {"limited system", [](Fixture &f) { f.host->limited = true; }, false},
        {"empty EmailTo",
         [](Fixture &f) { f.host->setSetting("EmailTo", Value(Value::Array{})); },
         false},
        {"no EmailTo", [](Fixture &f) { f.host->settings->remove("EmailTo"); }, false},
        {"only addresses that are not plain",
         [](Fixture &f) {
             // The first entry carries a display name and the second has no "@", so no recipient
             // is left and the mail is dropped as a whole.
             f.host->setSetting("EmailTo", Value::array({Value("Boss <a@b.c>"), Value("x")}));
         },
         false},
        {"no account file",
         [](Fixture &f) { ::unlink((f.host->resourceFolder + "/Scripts/default.plist").c_str()); },
         false},
    };
    for (const Case &c : cases) {
        // A new fixture for each row keeps a removed setting or file from affecting the next one.
        Fixture f;
        c.setUp(f);
        f.controller.toolDidFinish(f.finished("Scan", "My Disk", "done", c.cancelled));
        EXPECT_TRUE(f.sent().empty()) << c.what;
    }
    Fixture f;
    f.host->setSetting("EmailTo", Value::array({Value("Boss <a@b.c>")}));
    f.controller.sendEmailWithSubject("x", std::string("y"));
    KREmailNotificationController::waitForQueue();
    EXPECT_TRUE(f.host->logged("left out a recipient that is not one plain address: "
                               "\"Boss <a@b.c>\""));
    // A missing body sends nothing; a missing subject leaves the prefix.
    f.host->setSetting("EmailTo", Value::array({Value("a@b.c")}));
    f.controller.sendEmailWithSubject("x", std::nullopt);
    f.controller.sendEmailWithSubject(std::nullopt, std::string("body"));
    const auto sent = f.sent();
    // Three calls were made on this fixture: the first had no usable recipient and the second no
    // body. The one mail therefore comes from the third, whose missing subject adds nothing after
    // the prefix.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message.subject, "Korvane: ");
}

// Time comes from the fake clock, so the test does not sleep. The counts of sent mails add up over
// the whole test.
TEST(EmailNotification, IdleRule)
{
    Fixture f;
    f.host->setSetting("monitorSystemIdlePeriod", Value(int64_t(300)));
    // The user touched a key a minute ago.
    f.host->clock->advance(240);
    f.host->idleSource->userInput();
    f.host->clock->advance(60);
    // The clock has advanced 300 s in all, but just 60 s since the input. A count from the start
    // instead of from the last input would wrongly mail here.
    f.controller.toolDidFinish(f.finished("Scan", "My Disk", "done"));
    EXPECT_TRUE(f.sent().empty()) << "idle 60 s of 300";
    // 60 s and 240 s make exactly 300 s since the input, which shows that reaching the period is
    // enough.
    f.host->clock->advance(240);
    f.controller.toolDidFinish(f.finished("Scan", "My Disk", "done"));
    EXPECT_EQ(f.sent().size(), 1u) << "idle 300 s of 300";
    // Below 1 s: at once, however busy the user is.
    f.host->idleSource->userInput();
    f.host->setSetting("monitorSystemIdlePeriod", Value(0.5));
    f.controller.toolDidFinish(f.finished("Scan", "My Disk", "done"));
    EXPECT_EQ(f.sent().size(), 2u) << "period 0.5";
}

// Twenty mails are queued without waiting in between; the transport must have received them in the
// order of the calls.
TEST(EmailNotification, MailsKeepTheirOrder)
{
    Fixture f;
    for (int i = 0; i < 20; ++i)
        f.controller.sendEmailWithSubject("mail " + std::to_string(i), std::string("body"));
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(sent[size_t(i)].message.subject, "Korvane: mail " + std::to_string(i));
}

TEST(EmailNotification, FailureIsLogged)
{
    Fixture f;
    // The transport's error does not come back to the caller of sendEmailWithSubject(), so the log
    // is the place to look for it.
    f.transport->setFailure("connection refused");
    f.controller.sendEmailWithSubject("x", std::string("y"));
    KREmailNotificationController::waitForQueue();
    EXPECT_TRUE(f.host->logged("sending email generated an exception: connection refused"));
}

// The account follows the host's "mailto" handler: first its file in the email folder or the
// resources, then the default one. A handler that is not installed goes straight to the default.
TEST(EmailNotification, AccountOfTheMailApplication)
{
    Fixture f;
    test::writeAccount(f.host->resourceFolder + "/Scripts/org.mail.Res.plist",
                       "smtp://res.example");
    test::writeAccount(f.host->emailFolderPath + "/org.mail.Own.plist", "smtp://own.example");
    test::writeAccount(f.host->emailFolderPath + "/org.mail.Gone.plist", "smtp://gone.example");
    struct Case
    {
        std::optional<std::string> handler;
        std::vector<std::string> installed;
        const char *server;
    };
    // "Res" has its file in the resources and "Own" in the email folder. "None" is installed but
    // has no file, so it gets the default account.
    const Case cases[] = {
        {std::nullopt, {}, "smtp://localhost"},
        {"org.mail.Res", {"org.mail.Res"}, "smtp://res.example"},
        {"org.mail.Own", {"org.mail.Own"}, "smtp://own.example"},
        // Not installed: the default account, not its own file.
        {"org.mail.Gone", {}, "smtp://localhost"},
        {"org.mail.None", {"org.mail.None"}, "smtp://localhost"},
    };
    for (const Case &c : cases) {
        // A new controller for each row, so that an account loaded for one row cannot serve the
        // next.
        KREmailNotificationController controller(f.host, f.transport);
        f.host->handler = c.handler;
        f.host->installed = c.installed;
        const auto account = controller.loadScript();
        ASSERT_TRUE(account.has_value()) << c.handler.value_or("none");
        EXPECT_EQ(account->server, c.server) << c.handler.value_or("none");
    }
    // An account file that cannot be compiled: logged, nothing sent.
    (void) writeFileAtomic(f.host->emailFolderPath + "/org.mail.Bad.plist", std::string("{{"));
    KREmailNotificationController controller(f.host, f.transport);
    f.host->handler = "org.mail.Bad";
    f.host->installed = {"org.mail.Bad"};
    // The default account is still there and would work. That nothing is sent shows that a broken
    // file of the chosen application is an error and not a reason to fall back.
    controller.sendEmailWithSubject("x", std::string("y"));
    EXPECT_TRUE(f.sent().empty());
    EXPECT_TRUE(f.host->logged("failed to compile email script " + f.host->emailFolderPath
                               + "/org.mail.Bad.plist"));
}

TEST(EmailNotification, SharedNotifierObservesOnce)
{
    Fixture f;
    // The shared notifier belongs to the whole process, so this test needs to be the first in the
    // program to set it up.
    ASSERT_EQ(KREmailNotificationController::sharedIfAny(), nullptr);
    auto first = std::make_unique<KREmailNotificationController>(f.host, f.transport);
    // Taken before the move empties `first`, to compare the addresses later.
    KREmailNotificationController *expected = first.get();
    auto other = std::make_shared<FakeMailTransport>();
    KREmailNotificationController &a = KREmailNotificationController::init(std::move(first));
    // A second init() gives back the first controller and does not put the new one in its place;
    // the unused transport below stays empty.
    KREmailNotificationController &b = KREmailNotificationController::init(
        std::make_unique<KREmailNotificationController>(f.host, other));
    EXPECT_EQ(&a, expected);
    EXPECT_EQ(&b, expected);
    EXPECT_EQ(&KREmailNotificationController::emailNotificationController(), expected);
    NotificationCenter::defaultCenter().post(f.finished("Scan", "My Disk", "done"));
    // The fixture's own controller uses the same transport. One mail therefore shows that the
    // shared one is registered once and that building a controller does not register it.
    EXPECT_EQ(f.sent().size(), 1u);
    EXPECT_TRUE(other->sent().empty());
}

// Without a task there is no title, whatever the number. With one, the title changes between 3 and
// 4, so both sides of that limit are tested.
TEST(EmailNotification, TitleRule)
{
    EXPECT_EQ(KRUserNotificationController::suggestedTitleForTask(std::nullopt, 2), std::nullopt);
    EXPECT_EQ(KRUserNotificationController::suggestedTitleForTask(std::nullopt, 10), std::nullopt);
    EXPECT_EQ(KRUserNotificationController::suggestedTitleForTask("Scan", 2), "Vigilor\u2122 Scan");
    EXPECT_EQ(KRUserNotificationController::suggestedTitleForTask("Scan", 3), "Vigilor\u2122 Scan");
    EXPECT_EQ(KRUserNotificationController::suggestedTitleForTask("Scan", 4),
              "Vigilor\u2122 Drive Integrity Warning");
    EXPECT_EQ(KRUserNotificationController::suggestedTitleForTask("Scan", 10),
              "Vigilor\u2122 Drive Integrity Warning");
}

} // namespace
} // namespace kr::notify
