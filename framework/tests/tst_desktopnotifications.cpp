// Desktop notices through a stand-in notification server on a private
// session bus: what the server is asked to show, the answers that come back
// (each notice's handler once), and a session without a server or bus.

#include "framework/desktopnotifications.h"
#include "framework/distributednotifications.h"
#include "tests/support/notificationserver.h"
#include "tests/support/skip.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

using Kind = DesktopNotificationResponse::Kind;

// Only the body varies between notices. The fixed fields are chosen so that each has a value the
// server's record can be checked against, such as critical urgency and a timeout of 0.
DesktopNotification sampleNotice(const std::string &body)
{
    DesktopNotification n;
    n.applicationName = "Vigilor";
    n.iconPath = "/opt/Korvane.app/Contents/Resources/Korvane.png";
    n.summary = "Vigilor\u2122 Drive Integrity Warning";
    n.body = body;
    n.actions = {{"default", "Open Korvane"}, {"cancel", "Cancel"}};
    n.urgency = DesktopNotification::Urgency::Critical;
    n.expireTimeout = 0;
    return n;
}

// Two notices are open at once and are answered in the opposite order, so an answer can only reach
// the right handler through its notice's id.
TEST(DesktopNotifications, ServerShowsTheNoticeAndAnswersOnce)
{
    KR_REQUIRE_PROGRAM("dbus-daemon");
    // The bus is declared before the server and the center, so it is destroyed after both of them.
    test::PrivateSessionBus session;
    ASSERT_FALSE(session.address().empty());
    test::StandInNotificationServer server(session.address());
    ASSERT_TRUE(server.running());
    DistributedNotificationCenter center(session.address());
    auto notifications = makeSessionDesktopNotifications(center);

    std::vector<DesktopNotificationResponse> first, second;
    ASSERT_TRUE(notifications
                    ->show(sampleNotice("Disk <b>sda</b> & more"),
                           [&](const DesktopNotificationResponse &r) { first.push_back(r); })
                    .ok());
    ASSERT_TRUE(notifications
                    ->show(sampleNotice("second"),
                           [&](const DesktopNotificationResponse &r) { second.push_back(r); })
                    .ok());
    // Calls and answers travel over the bus and are handled while the main loop runs, so each step
    // waits for its effect before the next one begins.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return server.calls.size() == 2; }));
    const auto &call = server.calls[0];
    EXPECT_EQ(call.applicationName, "Vigilor");
    EXPECT_EQ(call.icon, "/opt/Korvane.app/Contents/Resources/Korvane.png");
    EXPECT_EQ(call.summary, "Vigilor\u2122 Drive Integrity Warning");
    // The body is sent as markup, so its special characters are escaped on the way out, while the
    // summary goes out as it is.
    EXPECT_EQ(call.body, "Disk &lt;b&gt;sda&lt;/b&gt; &amp; more");
    // Each pair of key and label becomes two neighbouring strings, the flat form the notification
    // protocol uses.
    EXPECT_EQ(call.actions,
              (std::vector<std::string>{"default", "Open Korvane", "cancel", "Cancel"}));
    // In the desktop notification protocol 2 is critical urgency, an expire timeout of 0 means
    // that the notice does not expire, and a replaced id of 0 asks for a new notice.
    EXPECT_EQ(call.urgency, 2);
    EXPECT_EQ(call.expireTimeout, 0);
    EXPECT_EQ(call.replacesId, 0u);

    // Each answer reaches its own notice; the close that follows an action
    // calls nobody again.
    server.invoke(server.calls[1].id, "default");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !second.empty(); }));
    server.close(server.calls[0].id);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !first.empty(); }));
    // A third notice whose answer marks the end of the signals above.
    std::vector<DesktopNotificationResponse> third;
    ASSERT_TRUE(notifications
                    ->show(sampleNotice("third"),
                           [&](const DesktopNotificationResponse &r) { third.push_back(r); })
                    .ok());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return server.calls.size() == 3; }));
    server.invoke(server.calls[2].id, "cancel");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !third.empty(); }));

    // Checked only after the third answer has come in: a second call from the close that followed
    // the action would have arrived before it and made the count 2.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].kind, Kind::Action);
    EXPECT_EQ(second[0].action, "default");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].kind, Kind::Closed);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].action, "cancel");
}

TEST(DesktopNotifications, NoServerOnTheBusFailsTheNotice)
{
    KR_REQUIRE_PROGRAM("dbus-daemon");
    test::PrivateSessionBus session;
    ASSERT_FALSE(session.address().empty());
    DistributedNotificationCenter center(session.address());
    auto notifications = makeSessionDesktopNotifications(center);
    std::vector<DesktopNotificationResponse> answers;
    // The request itself succeeds, because the bus accepts the message; that nobody owns the
    // notification service is learnt later and reaches the handler as an answer.
    ASSERT_TRUE(notifications
                    ->show(sampleNotice("x"),
                           [&](const DesktopNotificationResponse &r) { answers.push_back(r); })
                    .ok());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !answers.empty(); }));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].kind, Kind::Failed);
    EXPECT_NE(answers[0].error.message.find("ServiceUnknown"), std::string::npos)
        << answers[0].error.describe();
}

TEST(DesktopNotifications, NoBusRefusesTheRequest)
{
    DistributedNotificationCenter center("unix:path=/nonexistent/bus");
    auto notifications = makeSessionDesktopNotifications(center);
    bool called = false;
    // Without a connection the failure is known at once, so it is returned and the handler stays
    // uncalled. A caller thus hears of a failure in one way, not in both.
    EXPECT_FALSE(notifications->show(sampleNotice("x"), [&](auto &) { called = true; }).ok());
    EXPECT_FALSE(called);
}

TEST(DesktopNotifications, MarkupEscapes)
{
    // The input is taken as plain text, so "&amp;" is escaped once more and shows up on screen as
    // typed. Quotes and line breaks pass unchanged.
    const std::pair<const char *, const char *> cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"<b>&", "&lt;b&gt;&amp;"},
        {"&amp;", "&amp;amp;"},
        {"a \"quoted\" 'x'", "a \"quoted\" 'x'"},
        {"line\nbreak", "line\nbreak"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(escapeNotificationMarkup(in), out) << in;
}

TEST(DesktopNotifications, FakeRecordsAndAnswersOnce)
{
    FakeDesktopNotifications fake;
    int calls = 0;
    ASSERT_TRUE(fake.show(sampleNotice("x"), [&](auto &) { ++calls; }).ok());
    ASSERT_EQ(fake.shown.size(), 1u);
    EXPECT_EQ(fake.shown[0].notification.summary, "Vigilor\u2122 Drive Integrity Warning");
    EXPECT_TRUE(fake.respond(fake.shown[0].id, {}));
    // The first answer used up the handler, so a second answer to the same id is turned down and
    // the count stays 1.
    EXPECT_FALSE(fake.respond(fake.shown[0].id, {}));
    EXPECT_EQ(calls, 1);
    fake.failShow = true;
    EXPECT_FALSE(fake.show(sampleNotice("y"), {}).ok());
}

} // namespace
} // namespace kr
