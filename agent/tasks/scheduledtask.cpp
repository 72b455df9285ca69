/*
 * Decides when a repeating task is due and puts its next and last run into words.
 * endAsyncCommand() computes and stores the dates, persistenceChanged() reads the next one back,
 * and canRun() compares it with the task clock. Dates are held as seconds since the reference date
 * and converted only for ICU and for midnight tests. Because the wording ages with the clock, a
 * repeating delayed send prompts observers to ask again.
 */
#include "agent/tasks/scheduledtask.h"

#include "agent/tasks/taskclock.h"
#include "platform/dates.h"

#include <chrono>
#include <cmath>
#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kr::tasks {

namespace {

// In seconds: the longest wait after a failed run, 12 hours.
constexpr double kRetryLimit = 43200;
// Seconds between two prompts to the observers, 5 minutes.
constexpr double kRefresh = 300;

// Reference-date seconds to ICU's UDate (milliseconds since 1970).
UDate toUDate(double sinceReference)
{
    return Value::Date{sinceReference}.unixTime() * 1000.0;
}

std::string
format(double when, icu::DateFormat::EStyle dateStyle, icu::DateFormat::EStyle timeStyle)
{
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateTimeInstance(dateStyle, timeStyle, icu::Locale::getDefault()));
    if (!formatter)
        return {};
    icu::UnicodeString text;
    formatter->format(toUDate(when), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

SystemTime toSystem(double sinceReference)
{
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::duration<double>(Value::Date{sinceReference}.unixTime())));
}

double fromSystem(SystemTime time)
{
    return Value::Date::fromUnixTime(std::chrono::duration<double>(time.time_since_epoch()).count())
        .sinceReferenceDate;
}

} // namespace

std::string scheduleText(std::optional<double> runDate, double now)
{
    // An overdue date reads the same as none at all.
    if (!runDate || *runDate < now)
        return "Scheduled to run as soon as possible.";
    const double t = *runDate - now;
    if (t <= 900)
        return "Scheduled to run very soon.";
    if (t <= 3600)
        return "Scheduled to run soon.";
    if (t <= 86400) {
        const std::string time = format(*runDate, icu::DateFormat::kNone, icu::DateFormat::kShort);
        // Within a day, the midnight that begins the run's day tells the two apart: at 23:00 a run
        // at 01:30 lies beyond it and is "tomorrow", while at 00:10 the same run is "today".
        if (now < fromSystem(midnightOfDay(toSystem(*runDate))))
            return "Scheduled to run tomorrow at " + time + ".";
        return "Scheduled to run today at " + time + ".";
    }
    // From three days (259200 seconds) on, the time of day is left out.
    const auto timeStyle = t >= 259200 ? icu::DateFormat::kNone : icu::DateFormat::kShort;
    return "Scheduled to run on " + format(*runDate, icu::DateFormat::kLong, timeStyle) + ".";
}

std::string lastRunText(double lastRun, double now)
{
    // The absolute value lets a last run slightly in the future, as after a clock change, still
    // read as recent.
    const double d = std::fabs(now - lastRun);
    if (d <= 86400) {
        const std::string time = format(lastRun, icu::DateFormat::kNone, icu::DateFormat::kShort);
        if (lastRun < fromSystem(midnightOfDay(toSystem(now))))
            return "Last ran yesterday at " + time + ".";
        return "Last ran today at " + time + ".";
    }
    const auto timeStyle = d >= 259200 ? icu::DateFormat::kNone : icu::DateFormat::kShort;
    return "Last ran " + format(lastRun, icu::DateFormat::kLong, timeStyle) + ".";
}

void KRScheduledTask::didCreate()
{
    KRTask::didCreate();
    tickleProgressObservers();
}

std::string KRScheduledTask::progressDescription() const
{
    if (isRunning())
        return {};
    const double now = TaskClock::current().now();
    std::string text = scheduleText(m_runDate, now);
    // The cast is needed because reading a persistent value is not a const operation.
    const Value last
        = const_cast<KRScheduledTask *>(this)->persistentValueForKey(persistentKey("LastRun-"));
    if (last.isDate() || last.isNumber())
        text
            += "\n"
               + lastRunText(last.isDate() ? last.toDate().sinceReferenceDate : last.toReal(), now);
    return text;
}

bool KRScheduledTask::canRun() const
{
    // Without a date the task counts as long overdue, so it may run at once if the base class
    // agrees.
    if (!m_runDate)
        m_runDate = kDistantPast;
    if (!KRTask::canRun())
        return false;
    return TaskClock::current().now() >= *m_runDate;
}

void KRScheduledTask::endAsyncCommand(const Value &result)
{
    const double interval = runInterval();
    if (interval > 0) {
        const double now = TaskClock::current().now();
        double next = now + interval;
        // Failure only shortens long waits: a weekly task (604800) tries again after 43200
        // seconds, while an hourly one keeps its 3600.
        if (!result[std::string_view("error")].toString().empty() && interval > kRetryLimit)
            next = now + kRetryLimit;
        m_runDate = next;
        setPersistentValue(Value(next), persistentKey("SchedDate-"));
        // Written after failures too, so "last ran" means the last attempt.
        setPersistentValue(Value(Value::Date{now}), persistentKey("LastRun-"));
    }
    KRTask::endAsyncCommand(result);
}

void KRScheduledTask::persistenceChanged()
{
    // A running task keeps its date, since endAsyncCommand() will set a new one. A missing or
    // non-numeric entry makes the task due immediately.
    if (!isRunning()) {
        const Value stored = persistentValueForKey(persistentKey("SchedDate-"));
        m_runDate = stored.isNumber() ? stored.toReal() : kDistantPast;
    }
    KRTask::persistenceChanged();
}

void KRScheduledTask::tickleProgressObservers()
{
    // Cancelling the pending send keeps a single chain alive however often this is called.
    if (m_tickle)
        cancelDelayedSend(m_tickle);
    if (!isRunning() && m_runDate)
        postNotification(kTaskProgressUpdate);
    m_tickle = sendAfter(kRefresh, [](KRTask &task) {
        auto &self = static_cast<KRScheduledTask &>(task);
        // Cleared first, as this send has already fired and the call below must not cancel it.
        self.m_tickle = 0;
        self.tickleProgressObservers();
    });
}

std::string KRScheduledTask::runDateText() const
{
    if (!m_runDate)
        return "(null)";
    return format(*m_runDate, icu::DateFormat::kLong, icu::DateFormat::kShort);
}

} // namespace kr::tasks
