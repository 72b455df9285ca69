/*
 * Formats printf-style lines and passes them to a sink if one is set, otherwise to the
 * application's log. Both public log functions build the full text first and leave the routing to
 * emit().
 */
#include "media/medialog.h"

#include "framework/application.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace kr::media {
namespace {

std::atomic<bool> g_debug{false};
std::mutex g_sinkMutex;
std::function<void(bool, const std::string &)> g_sink;

std::string format(const char *fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    // This pass only measures. It uses up a copy, because a va_list cannot be read twice.
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0)
        return {};
    // The extra byte takes the terminator and is cut off again below.
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(size_t(n));
    return text;
}

void emit(bool debug, std::string line)
{
    {
        // Held while the sink runs, so a sink must not log or replace itself. It gets debug lines
        // even when debug logging is off.
        std::lock_guard guard(g_sinkMutex);
        if (g_sink) {
            g_sink(debug, line);
            return;
        }
    }
    if (debug && !g_debug.load())
        return;
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (QMApplication *app = QMApp())
        app->log(line);
}

} // namespace

void mediaLog(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string line = format(fmt, args);
    va_end(args);
    emit(false, std::move(line));
}

void mediaDebugLog(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string line = format(fmt, args);
    va_end(args);
    emit(true, std::move(line));
}

void setMediaDebugLogging(bool enabled)
{
    g_debug.store(enabled);
}

void setMediaLogSink(std::function<void(bool, const std::string &)> sink)
{
    std::lock_guard guard(g_sinkMutex);
    g_sink = std::move(sink);
}

} // namespace kr::media
