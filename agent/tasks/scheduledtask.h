#pragma once

// KRScheduledTask: a task that may run only once its run date has come, that
// sets its next run date itself when its command ends, keeps that date and
// the date of its last run in its medium's persistent values ("SchedDate-"
// and "LastRun-" with the class name) and describes its schedule in words.
// Dates are formatted with ICU in the user's locale and time zone: long date
// style, short time style.

#include "agent/tasks/task.h"

#include <optional>

namespace kr::tasks {

class KRScheduledTask : public KRTask
{
public:
    std::string className() const override { return "KRScheduledTask"; }
    // Seconds since the reference date; none until first needed.
    std::optional<double> runDate() const { return m_runDate; }
    // Seconds between runs; 0 reschedules nothing.
    virtual double runInterval() const { return 0; }
    std::string progressDescription() const override;
    bool canRun() const override;
    void endAsyncCommand(const Value &result) override;
    void persistenceChanged() override;
    void tickleProgressObservers();
    std::string scheduleDescription() const { return description() + ", @ " + runDateText(); }

    // The distant past, as the run date of a task with nothing scheduled.
    static constexpr double kDistantPast = -63113904000.0;

protected:
    using KRTask::KRTask;
    void didCreate() override;

private:
    std::string runDateText() const;
    mutable std::optional<double> m_runDate;
    uint64_t m_tickle = 0;
};

// The texts of the schedule, for a run date and a last-run date (seconds
// since the reference date) at `now`; exposed for tests.
std::string scheduleText(std::optional<double> runDate, double now);
std::string lastRunText(double lastRun, double now);

} // namespace kr::tasks
