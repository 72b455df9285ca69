/*
 * Sends each log line to exactly one of three places, tried in order: the hook, the application,
 * standard error. The formatted and exception variants build their text and hand it to ipcLog,
 * except that a caught exception goes straight to the application's own exception logging when no
 * hook is set. The hook is the only shared state, guarded by one mutex.
 */
#include "framework/ipc/ipclog.h"

#include "framework/application.h"
#include "platform/backtrace.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kr {

namespace {

std::mutex g_mutex;
std::shared_ptr<const QMIPCLogHook> g_hook;

} // namespace

void setIPCLogHook(QMIPCLogHook hook)
{
    auto next = hook ? std::make_shared<const QMIPCLogHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(g_mutex);
    g_hook = std::move(next);
}

void ipcLog(unsigned level, const std::string &line)
{
    std::shared_ptr<const QMIPCLogHook> hook;
    {
        // Only the pointer is copied under the lock. The hook runs after it is released, so it may
        // log or replace the hook itself without deadlock, and the copy keeps it alive meanwhile.
        std::lock_guard lock(g_mutex);
        hook = g_hook;
    }
    if (hook) {
        try {
            (*hook)(level, line);
        } catch (...) {
        }
        return;
    }
    if (QMApplication *app = QMApp()) {
        app->logWithLevel(level, line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

void ipcLogf(unsigned level, const char *format, ...)
{
    // Longer text is cut to 1023 characters.
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    ipcLog(level, buf);
}

void ipcLogCaughtException(unsigned location) noexcept
{
    bool hooked = false;
    {
        std::lock_guard lock(g_mutex);
        hooked = g_hook != nullptr;
    }
    if (!hooked && QMApp()) {
        QMLogCaughtException(nullptr, location);
        return;
    }
    // Building the text allocates and may throw; leaving a noexcept function that way would end
    // the process.
    try {
        std::string what = "unknown exception";
        try {
            // Rethrows the exception being handled to learn its type. With none active this would
            // call std::terminate.
            throw;
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        std::string stack;
        for (const std::string &address : qm_formattedCallStackReturnAddresses()) {
            if (!stack.empty())
                stack += ", ";
            stack += address;
        }
        char head[64];
        std::snprintf(head, sizeof head, "Exception @ %u: ", location);
        ipcLog(1, head + what + " Backtrace: (" + stack + ")");
    } catch (...) {
    }
}

} // namespace kr
