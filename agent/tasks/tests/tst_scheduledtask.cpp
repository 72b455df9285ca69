// Scheduled tasks: run dates after success and failure, and the schedule
// texts (en_US, fixed zone UTC).

#include "agent/tasks/scheduledtask.h"
#include "agent/tasks/tests/tasktestsupport.h"

#include <cstdlib>
#include <ctime>

namespace kr::tasks::test {
namespace {

// The texts depend on the locale and the zone: fix both before ICU or the C
// library read them.
const bool kFixedLocale = [] {
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    // Makes the C library take up the TZ value set above.
    tzset();
    return true;
}();

// A scheduled task whose repeat interval each test sets directly. With an interval of 0 it is due
// again at once after a run.
class IntervalTask : public KRScheduledTask
{
public:
    std::string className() const override { return "IntervalTask"; }
    double runInterval() const override { return interval; }
    bool start() override { return startCommand("startPlain:", Value::dictionary({})); }
    double interval = 0;

protected:
    friend class KRTask;
    using KRScheduledTask::KRScheduledTask;
};

// 2026-03-12 22:00:00 UTC as seconds since the reference date.
constexpr double kEvening = 795045600.0;

class ScheduledTask : public TaskTest
{};

// The wording depends on how far off the run is and on the calendar day. From 22:00, 600 seconds
// is "very soon" and 1800 is "soon", while five hours ahead is 03:00 and so already "tomorrow".
// Two days ahead still shows a time; four days ahead shows only the date.
TEST_F(ScheduledTask, ScheduleTexts)
{
    // Reading the constant confirms that its initialiser, which sets the zone and locale, has run.
    ASSERT_TRUE(kFixedLocale);
    const double now = kEvening;
    struct Case
    {
        std::optional<double> runDate;
        std::string text;
    };
    const std::vector<Case> cases{
        {std::nullopt, "Scheduled to run as soon as possible."},
        {now - 10, "Scheduled to run as soon as possible."},
        {now + 600, "Scheduled to run very soon."},
        {now + 1800, "Scheduled to run soon."},
        {now + 5 * 3600, "Scheduled to run tomorrow at 3:00\u202fAM."},
        {now + 2 * 86400, "Scheduled to run on March 14, 2026 at 10:00\u202fPM."},
        {now + 4 * 86400, "Scheduled to run on March 16, 2026."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(scheduleText(c.runDate, now), c.text);
    // Five hours ahead in the morning stays today.
    const double morning = kEvening - 12 * 3600;
    // 10:00 plus five hours is 15:00 on the same day.
    EXPECT_EQ(scheduleText(morning + 5 * 3600, morning), "Scheduled to run today at 3:00\u202fPM.");
}

// The day is judged by the calendar, not by elapsed hours: 23 hours before 22:00 is 23:00 on the
// day before, hence "yesterday". As with run dates, the time is dropped at four days.
TEST_F(ScheduledTask, LastRunTexts)
{
    const double now = kEvening;
    EXPECT_EQ(lastRunText(now - 3600, now), "Last ran today at 9:00\u202fPM.");
    EXPECT_EQ(lastRunText(now - 23 * 3600, now), "Last ran yesterday at 11:00\u202fPM.");
    EXPECT_EQ(lastRunText(now - 2 * 86400, now), "Last ran March 10, 2026 at 10:00\u202fPM.");
    EXPECT_EQ(lastRunText(now - 4 * 86400, now), "Last ran March 8, 2026.");
}

TEST_F(ScheduledTask, ANewTaskRunsAtOnceAndSaysSo)
{
    clock->setNow(kEvening);
    auto task = KRTask::create<IntervalTask>(std::vector<std::string>{"/p"});
    // Asked first, because canRun is what sets a new task's run date, which the next line
    // dereferences.
    EXPECT_TRUE(task->canRun());
    EXPECT_EQ(*task->runDate(), KRScheduledTask::kDistantPast);
    EXPECT_EQ(task->progressDescription(), "Scheduled to run as soon as possible.");
}

// After a success the next run is a full interval away. After a failure the delay is at most 43200
// seconds, so 604800 and 86400 both give 43200, while 60 stays 60.
TEST_F(ScheduledTask, RunDatesAfterSuccessAndFailure)
{
    struct Case
    {
        double interval;
        bool failed;
        double expectedDelay;
    };
    const std::vector<Case> cases{
        {604800, true, 43200},
        {86400, true, 43200},
        {60, true, 60},
        {604800, false, 604800},
        {0, false, 0},
    };
    for (const auto &c : cases) {
        // The previous pass moved the clock on, so each case sets its start time again.
        clock->setNow(kEvening);
        auto task = KRTask::create<IntervalTask>(std::vector<std::string>{"/p"});
        task->interval = c.interval;
        task->run();
        ASSERT_TRUE(task->isRunning());
        task->endAsyncCommand(c.failed ? Value::dictionary({{"error", "failed"}})
                                       : Value::dictionary({}));
        if (c.interval == 0) {
            EXPECT_EQ(*task->runDate(), KRScheduledTask::kDistantPast);
            continue;
        }
        EXPECT_DOUBLE_EQ(*task->runDate(), kEvening + c.expectedDelay) << c.interval;
        EXPECT_FALSE(task->canRun());
        // The task is due exactly at its run date, not only after it.
        clock->setNow(kEvening + c.expectedDelay);
        EXPECT_TRUE(task->canRun());
        // The schedule survives a reload of the persistent values.
        auto again = KRTask::create<IntervalTask>(std::vector<std::string>{"/p"});
        again->persistenceChanged();
        // Back to the evening of the run, so that the last run still reads as "today". The text is
        // expected after failed runs too.
        clock->setNow(kEvening);
        EXPECT_DOUBLE_EQ(*again->runDate(), kEvening + c.expectedDelay);
        EXPECT_NE(again->progressDescription().find("\nLast ran today at 10:00\u202fPM."),
                  std::string::npos)
            << again->progressDescription();
        // Tasks of the same paths share stored values, so without a fresh store the next case
        // would start with this schedule.
        TaskPersistenceStore::install(TaskPersistenceStore::memory());
    }
}

TEST_F(ScheduledTask, TheScheduleTextIsRefreshedEveryFiveMinutes)
{
    clock->setNow(kEvening);
    auto task = KRTask::create<IntervalTask>(std::vector<std::string>{"/p"});
    (void) task->canRun(); // sets the run date
    Recorder rec;
    // One second short of the 300-second refresh. Comparing with the count taken here leaves out
    // updates posted earlier.
    clock->advance(299);
    const size_t before = rec.count(kTaskProgressUpdate);
    clock->advance(1);
    EXPECT_EQ(rec.count(kTaskProgressUpdate), before + 1);
    clock->advance(300);
    EXPECT_EQ(rec.count(kTaskProgressUpdate), before + 2);
}

} // namespace
} // namespace kr::tasks::test
