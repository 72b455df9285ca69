/*
 * Holds the process's system log behind a mutex, starting with one that forwards to syslog.
 * Callers get shared ownership, so a log still in use outlives its replacement.
 */
#include "framework/product/systemlog.h"

#include <string>

#include <syslog.h>

namespace kr {

namespace {

class Syslog : public SystemLog
{
public:
    void write(int priority, std::string_view text) override
    {
        // A string_view need not end in a null, which the "%s" below requires; the copy supplies
        // it.
        const std::string line(text);
        ::syslog(priority, "%s", line.c_str());
    }
};

struct Holder
{
    std::mutex mutex;
    std::shared_ptr<SystemLog> log = std::make_shared<Syslog>();
};

Holder &holder()
{
    static Holder *h = new Holder; // lives until exit
    return *h;
}

} // namespace

std::shared_ptr<SystemLog> systemLog()
{
    std::lock_guard lock(holder().mutex);
    return holder().log;
}

std::shared_ptr<SystemLog> setSystemLog(std::shared_ptr<SystemLog> log)
{
    std::lock_guard lock(holder().mutex);
    std::shared_ptr<SystemLog> old = std::move(holder().log);
    holder().log = log ? std::move(log) : std::make_shared<Syslog>();
    return old;
}

} // namespace kr
