/*
 * Runs the agent's update controller with a real FeedUpdater against a local HTTP server. The
 * updater factory hands the controller that updater, two manual checks read two different feeds,
 * and an observer on the default notification centre gathers the task messages. The updater and
 * the controller's read function share mainSettings, so both go by the same feed address and
 * skipped version.
 */
#include "agent/agentupdate.h"
#include "agent/tasks/task.h"
#include "app/update/feedupdater.h"
#include "app/update/tests/updatetestkit.h"
#include "app/update/updatepolicy.h"
#include "app/web/tests/localhttpserver.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

namespace kr::app::update {
namespace {

using kr::test::HttpAnswer;
using kr::test::LocalHttpServer;
using namespace kr::app::update::test;

// The agent with the feed updater linked: the newest valid release of the
// main application's feed becomes the agent's "Software Update" message.
TEST(AgentUpdateNotice, NewerReleaseIsAnnouncedTheSkippedOneNot)
{
    ensureQtApplication();
    kr::test::TempDir dir;
    const std::string bundle = dir.file("Korvane.app");
    makeBundle(bundle, {.version = "3.2"});
    auto mainSettings = std::make_shared<Defaults>("com.quenmoor.Korvane2", dir.file("prefs"));
    LocalHttpServer server;
    ASSERT_TRUE(server.start());
    mainSettings->set(kFeedURLKey, Value(server.url("/feed.xml").toString().toStdString()));
    // With this false the updater must not check by itself, as asserted after setUp, so the two
    // checks made by hand are the only ones counted.
    mainSettings->set(kDontAskConnectKey, Value(false));
    mainSettings->set(kSkippedVersionKey, Value("3.2.1"));
    ASSERT_TRUE(mainSettings->synchronize());

    setUpdaterFactory([&](const std::string &host, UpdaterDelegate *delegate) {
        return std::unique_ptr<Updater>(
            std::make_unique<FeedUpdater>(host, delegate, mainSettings));
    });
    std::vector<std::string> messages;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        kr::tasks::kTaskMessage, [&](const Notification &n) {
            messages.push_back(
                std::any_cast<std::string>(n.userInfo.at(kr::tasks::kTaskMessageKey)));
        });
    auto read = [&] {
        (void) mainSettings->synchronize();
        return mainSettings->persistentDomain();
    };
    // The same read function serves the controller and the release rule; it synchronizes first, so
    // each call sees the stored state.
    agent::AgentUpdateController c(read, mainApplicationReleaseRule(read));
    c.setUp(bundle);
    auto *updater = dynamic_cast<FeedUpdater *>(c.updater());
    ASSERT_TRUE(updater);
    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    int checks = 0;
    QObject::connect(updater, &FeedUpdater::checkFinished, [&] { ++checks; });

    // Nothing here may be announced: 3.2.1 is the skipped version, 3.1 is older than the installed
    // 3.2, and 3.2 equals it.
    const QByteArray skippedOnly
        = "<releases><release version='3.2.1' date='2026-12-01'/><release version='3.1' "
          "date='2026-12-01'/><release version='3.2' date='2026-12-01'/></releases>";
    // The skipped 3.2.1 is listed again and must still be passed over, which leaves 3.2.2.
    const QByteArray newer = "<releases><release version='3.2.1' date='2026-12-01'/><release "
                             "version='3.2.2' date='2026-12-01' minimumSystemVersion='2.6'/>"
                             "</releases>";
    // The answers go out in order, one for each check.
    server.setAnswers({{HttpAnswer::Reply, 200, skippedOnly}, {HttpAnswer::Reply, 200, newer}});
    updater->checkForUpdates();
    ASSERT_TRUE(waitFor([&] { return checks == 1; }));
    // The check has ended by now, so an empty list means no announcement, not one still to come.
    EXPECT_TRUE(messages.empty());
    updater->checkForUpdates();
    ASSERT_TRUE(waitFor([&] { return checks == 2; }));
    EXPECT_EQ(messages, std::vector<std::string>{"Korvane version 3.2.2 is available!"});
    // The factory refers to locals of this test, so it is taken down before they go.
    setUpdaterFactory({});
}

} // namespace
} // namespace kr::app::update
