/*
 * Posts drive-health notifications for invented disks and checks the task messages they turn into.
 * Both tests talk to the process-wide task and the default notification center, and both call
 * shared() before they post, so the task exists when the notification goes out. The first test
 * checks text and severity for each status code, the second that one notification gives one
 * message and that the task cannot be started or suspended.
 */
#include "agent/smarttask.h"
#include "media/extfsmediacontroller.h"

#include <gtest/gtest.h>

namespace kr::agent {
namespace {

TEST(SMARTTask, StatusAnnouncementsBecomeMessages)
{
    auto task = KRSMARTTask::shared();
    std::vector<std::pair<std::string, int>> seen;
    std::vector<bool> withInstance;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        tasks::kTaskMessage, [&](const Notification &n) {
            // The value form of any_cast throws on any other type, so the text must be a
            // std::string and the level an int; at() throws if a key is missing.
            seen.emplace_back(std::any_cast<std::string>(n.userInfo.at(tasks::kTaskMessageKey)),
                              std::any_cast<int>(n.userInfo.at(tasks::kTaskMessageLevelKey)));
            withInstance.push_back(n.userInfo.count(tasks::kTaskInstanceIDKey) > 0);
        });
    auto disk = std::make_shared<media::ExtFSMedia>("sdz");
    const std::string name = disk->displayName();
    struct Case
    {
        int32_t code;
        std::string expected;
        int level;
    };
    const Case cases[] = {
        {20, "A S.M.A.R.T. error has been detected on " + name + ": ", tasks::Level::Critical},
        {0, "S.M.A.R.T. status for " + name + ": ", tasks::Level::Informational},
        {-1, "S.M.A.R.T. status for " + name + ": ", tasks::Level::Informational},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Cleared for each case, so the size check counts this post's messages alone.
        seen.clear();
        std::map<std::string, std::any> info;
        for (const auto &[k, v] : media::ExtFSMediaController::SMARTStatusDescription(c.code))
            info[k] = v;
        NotificationCenter::defaultCenter().post(media::kMediaSMARTStatus, disk, info);
        ASSERT_EQ(seen.size(), 1u);
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // size check then demands text after the prefix.
        EXPECT_EQ(seen[0].first.rfind(c.expected, 0), 0u) << seen[0].first;
        EXPECT_GT(seen[0].first.size(), c.expected.size()) << "status text missing";
        EXPECT_EQ(seen[0].second, c.level);
        EXPECT_FALSE(withInstance.back());
    }
    // The error from code 20 outlasts the later codes 0 and -1.
    EXPECT_TRUE(task->hasError());
}

TEST(SMARTTask, OneInstanceOneObserverNeverQueued)
{
    auto first = KRSMARTTask::shared();
    auto second = KRSMARTTask::shared();
    EXPECT_EQ(first, second);
    int messages = 0;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        tasks::kTaskMessage, [&](const Notification &) { ++messages; });
    NotificationCenter::defaultCenter().post(media::kMediaSMARTStatus,
                                             std::make_shared<media::ExtFSMedia>("sdy"),
                                             {{"ExtFSMediaKeySMARTStatus", Value(0)}});
    EXPECT_EQ(messages, 1);
    // Always running, never runnable, never issuing a command.
    EXPECT_TRUE(first->isRunning());
    EXPECT_FALSE(first->canRun());
    EXPECT_FALSE(first->start());
    EXPECT_TRUE(first->suspend());
    EXPECT_FALSE(first->isSuspended());
    EXPECT_EQ(first->statusDescription(), "Running");
    EXPECT_FALSE(first->instanceID());
    for (const auto &info : tasks::KRTask::allTasks())
        EXPECT_NE(info.className, "KRSMARTTask");
}

} // namespace
} // namespace kr::agent
