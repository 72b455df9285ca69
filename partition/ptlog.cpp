/*
 * Passes log lines to one replaceable sink, dropping them while none is set.
 */
#include "partition/ptlog.h"

#include <atomic>
#include <mutex>

namespace kr::partition {

namespace {

std::mutex g_mutex;
PtLogSink g_sink;
std::atomic<int> g_debugLevel{0};

} // namespace

void setPtLogSink(PtLogSink sink)
{
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
}

void setPtDebugLevel(int level)
{
    g_debugLevel = level;
}

int ptDebugLevel()
{
    return g_debugLevel;
}

// The lock is held during the sink call, so lines arrive one at a time and a sink must not log or
// replace itself.
void ptLog(const std::string &line)
{
    std::lock_guard lock(g_mutex);
    if (g_sink)
        g_sink(line);
}

void ptDebug(const std::string &line)
{
    if (g_debugLevel > 0)
        ptLog(line);
}

} // namespace kr::partition
