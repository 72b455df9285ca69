#pragma once

// Shared pieces of the agent's tests: a scheduler environment whose idle
// time, load, sleep timer and running applications the test sets, and
// checks that the scheduler creates per medium.

#include "agent/schedulerenvironment.h"
#include "agent/tasks/tests/tasktestsupport.h"

#include <set>
#include <string>
#include <vector>

namespace kr::agent::test {

struct FakeSchedulerEnvironment : SchedulerEnvironment
{
    bool hasSystemBeenIdleFor(double seconds) override { return idleSeconds >= seconds; }
    void addIdleThreshold(uint64_t seconds) override { thresholds.insert(seconds); }
    void removeIdleThreshold(uint64_t seconds) override { thresholds.erase(seconds); }
    std::optional<double> loadAverage() override { return load; }
    uint64_t machineSleepTimer() override { return sleepTimer; }
    bool isApplicationActive(const std::string &id) override { return running.count(id) > 0; }
    void monitorProcess(const std::string &path) override { monitored.insert(path); }
    void ignoreProcess(const std::string &path) override { monitored.erase(path); }
    bool serviceTasksRunning() override { return serviceBusy; }
    void terminateApplication() override { ++terminations; }
    void log(const std::string &text, bool debug) override
    {
        (debug ? debugLines : lines).push_back(text);
    }

    double idleSeconds = 1e9;
    std::optional<double> load = 0.2;
    uint64_t sleepTimer = 0;
    std::set<std::string> running;
    std::set<uint64_t> thresholds;
    std::set<std::string> monitored;
    bool serviceBusy = false;
    int terminations = 0;
    std::vector<std::string> lines;
    std::vector<std::string> debugLines;
};

} // namespace kr::agent::test
