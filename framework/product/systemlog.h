#pragma once

// The system log as the front ends see it: one line at a time with a
// priority (syslog(3) levels). The process has one; the default writes to
// syslog, tests hand in a fake that keeps the lines.
//
// Threads: write() may be called from any thread; set the log at start-up,
// before other threads write.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

class SystemLog
{
public:
    virtual ~SystemLog() = default;
    // `priority` is a syslog priority (LOG_ERR, LOG_NOTICE, ...).
    virtual void write(int priority, std::string_view text) = 0;
};

// The process's system log (syslog unless replaced).
std::shared_ptr<SystemLog> systemLog();
// Replaces it; none restores syslog. Answers the previous one.
std::shared_ptr<SystemLog> setSystemLog(std::shared_ptr<SystemLog> log);

// Keeps every line written, for tests.
class SystemLogFake : public SystemLog
{
public:
    struct Line
    {
        int priority;
        std::string text;
    };
    void write(int priority, std::string_view text) override;
    std::vector<Line> lines() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

} // namespace kr
