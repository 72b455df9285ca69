#pragma once

// The application object of the in-process tests: one per test process,
// with its log lines recorded and its power hooks observable.

#include "framework/application.h"

#include <mutex>
#include <string>
#include <vector>

namespace kr::test {

class RecordingApp : public QMApplication
{
public:
    void logWithLevel(unsigned level, const std::string &text) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::to_string(level) + " " + text);
    }
    std::vector<std::string> takeLines()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_lines, {});
    }

    bool systemShouldSleep() override
    {
        hooks.push_back("shouldSleep");
        if (throwInHooks)
            throw std::runtime_error("hook failed");
        return maySleep;
    }
    void systemWillSleep() override { hooks.push_back("willSleep"); }
    void systemWillPowerOff() override { hooks.push_back("willPowerOff"); }
    void systemWillWake() override { hooks.push_back("willWake"); }
    void systemDidWake() override { hooks.push_back("didWake"); }

    bool maySleep = true;
    bool throwInHooks = false;
    std::vector<std::string> hooks;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The process's shared application object, made on first use.
inline RecordingApp &app()
{
    static RecordingApp *shared = new RecordingApp;
    return *shared;
}

} // namespace kr::test
