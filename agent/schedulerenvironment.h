#pragma once

// What the agent's scheduler asks of the machine: the user's idle time and
// idle notices, the load average, the power source, the sleep timer,
// running applications, the process watcher, the service queue and the
// end of the program. The program uses the system's forms
// (systemScheduleEnvironment()); tests hand in a fake.
//
// Threads: main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kr::agent {

class SchedulerEnvironment
{
public:
    virtual ~SchedulerEnvironment() = default;
    // The user has left keyboard and mouse alone for `seconds`.
    virtual bool hasSystemBeenIdleFor(double seconds) = 0;
    // From now on "QMSystemDidIdle" (object: the threshold, uint64_t) is
    // posted on the default centre each time the user has been idle for
    // `seconds`; removeIdleThreshold ends that.
    virtual void addIdleThreshold(uint64_t seconds) = 0;
    virtual void removeIdleThreshold(uint64_t seconds) = 0;
    // The load average of the last minute; none when it cannot be read.
    virtual std::optional<double> loadAverage() = 0;
    // The system's sleep timer in minutes; 0 when off or unknown.
    virtual uint64_t machineSleepTimer() = 0;
    // Whether a program of the bundle with this identifier runs.
    virtual bool isApplicationActive(const std::string &bundleID) = 0;
    // Launch and termination notices for the program at `path`.
    virtual void monitorProcess(const std::string &path) = 0;
    virtual void ignoreProcess(const std::string &path) = 0;
    // Whether the erase service has work under way.
    virtual bool serviceTasksRunning() = 0;
    // Ends the program.
    virtual void terminateApplication() = 0;
    // Into the product log; debug lines only while "log_level" is above 0.
    virtual void log(const std::string &text, bool debug = false) = 0;
};

// The system's forms: the application's idle detector, getloadavg, the
// application's process watcher and QMApp()'s termination.
std::shared_ptr<SchedulerEnvironment> systemSchedulerEnvironment();

} // namespace kr::agent
