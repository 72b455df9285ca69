/*
 * Writes log lines to standard error, filtered by a level that is read from the environment and
 * cached until it is reset. QFLog() passes through QFLogv(), which gathers text in a buffer of the
 * calling thread and writes it out line by line, so one line may be built from several calls.
 * QFPanic() goes round the filter and the buffer for its message, asks for a backtrace and ends
 * the process. Two helpers tell whether a tracer is attached and shorten source paths.
 */
#include "krdefrag/QFKit/qflog.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <execinfo.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// 0 means not read yet, as the levels in the table start at 1. Two threads that both find 0 just
// read the environment twice.
std::atomic<int> g_threshold{0};

int readThreshold()
{
    const char *v = std::getenv("QFDebugLevel");
    static const struct
    {
        const char *name;
        int level;
    } names[]
        = {{"panic", 1}, {"err", 2}, {"warn", 3}, {"info", 4}, {"debug", 5}, {"debug_more", 6}};
    if (v)
        for (const auto &n : names)
            if (strcasecmp(v, n.name) == 0)
                return n.level;
    // An unset variable and an unknown word, a digit such as 4 included, both end here.
    return QFLogWarn;
}

int threshold()
{
    int t = g_threshold.load(std::memory_order_relaxed);
    if (t == 0) {
        t = readThreshold();
        g_threshold.store(t, std::memory_order_relaxed);
    }
    return t;
}

void writeAll(const std::string &s)
{
    const char *p = s.data();
    size_t n = s.size();
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            // A failed write drops the rest of the text, as there is nowhere left to report it.
            return;
        }
        p += w;
        n -= size_t(w);
    }
}

std::string prefix(int level)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char when[64];
    strftime(when, sizeof when, "%F %T", &tm);
    char buf[160];
    snprintf(buf,
             sizeof buf,
             "%s.%03d %s[%d]: ",
             when,
             int(tv.tv_usec / 1000),
             program_invocation_short_name,
             int(getpid()));
    std::string p = buf;
    if (level == QFLogPanic)
        p += "PANIC: ";
    else if (level == QFLogErr)
        p += "ERROR: ";
    else if (level == QFLogWarn)
        p += "WARNING: ";
    return p;
}

// The calling thread's partial line; written out when the thread ends.
struct LineBuffer
{
    std::string text;
    int level = 0;
    ~LineBuffer() { flushPartial(); }
    void flushPartial()
    {
        if (!text.empty()) {
            writeAll(text + "\n");
            text.clear();
        }
    }
};

thread_local LineBuffer t_line;

} // namespace

bool QFLogEnabled(int level)
{
    return level <= threshold();
}

void QFLogResetLevel()
{
    g_threshold.store(readThreshold(), std::memory_order_relaxed);
}

void QFLogv(int level, const char *format, va_list args)
{
    if (!QFLogEnabled(level))
        return;
    // Measuring uses up an argument list, so it works on a copy and the original is left for the
    // real formatting.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0)
        return;
    std::string msg(size_t(n) + 1, '\0');
    vsnprintf(msg.data(), msg.size(), format, args);
    msg.resize(size_t(n));

    LineBuffer &line = t_line;
    // Levels do not share a line: a partial line of another level is ended first.
    if (!line.text.empty() && line.level != level)
        line.flushPartial();
    // For the text a, newline, b, the first line goes out with its prefix, and b waits with a
    // prefix of its own until a newline, a message of another level or the thread's end.
    for (char c : msg) {
        if (line.text.empty()) {
            line.text = prefix(level);
            line.level = level;
        }
        if (c == '\n') {
            line.text += '\n';
            writeAll(line.text);
            line.text.clear();
        } else {
            line.text += c;
        }
    }
}

void QFLog(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    QFLogv(level, format, args);
    va_end(args);
}

void QFLogBacktrace(int level, int skip)
{
    if (!QFLogEnabled(level))
        return;
    void *frames[50];
    int n = ::backtrace(frames, 50);
    // Leave out this function's own frame as well.
    int first = 1 + (skip > 0 ? skip : 0);
    QFLog(level, "   Frame     %*sCaller\n", 12, "");
    // backtrace() puts the innermost frame first, so counting down shows the outermost caller
    // first. With skip 1, first is 2, which hides this function and the one that called it.
    for (int i = n - 1; i >= first; --i) {
        uintptr_t ret = uintptr_t(frames[i]);
        if (ret <= 3 || ret == 4096 || ret >= uintptr_t(-4))
            continue;
        Dl_info info{};
        std::string symbol = "(unknown)";
        if (dladdr(frames[i], &info) && info.dli_sname) {
            symbol = info.dli_sname;
            // Cut at the first colon outside square brackets.
            int depth = 0;
            // The name -[A b:c] stays whole, while a:b becomes a.
            for (size_t k = 0; k < symbol.size(); ++k) {
                if (symbol[k] == '[')
                    ++depth;
                else if (symbol[k] == ']')
                    --depth;
                else if (symbol[k] == ':' && depth == 0) {
                    symbol.resize(k);
                    break;
                }
            }
            char off[32];
            snprintf(off, sizeof off, "+0x%lx", (unsigned long) (ret - uintptr_t(info.dli_saddr)));
            symbol += off;
        }
        // The frame address is not available without frame pointers; the
        // index stands in for it.
        QFLog(
            level, "%016lx  %016lx  %s\n", (unsigned long) i, (unsigned long) ret, symbol.c_str());
    }
}

void QFPanic(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // A panic is always written, whatever the threshold.
    char buf[1024];
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::string line = prefix(QFLogPanic) + buf + "\n";
    writeAll(line);
    QFLogBacktrace(QFLogPanic, 1);
    // Does not return, and callers rely on that: KRDefragVolume::write() would otherwise go on to
    // write.
    __builtin_trap();
}

bool QFIsBeingDebugged()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives 0 here when no tracer is attached. The number follows the 10 characters
        // of the label, and atoi skips the blank before it. A file that cannot be read counts as
        // not debugged.
        if (line.rfind("TracerPid:", 0) == 0)
            return std::atoi(line.c_str() + 10) != 0;
    }
    return false;
}

std::string QFRelativeSourcePath(const char *path)
{
    // The kit lives in <root>/QFKit/; paths are shown from <root>/ on.
    static const std::string kit = __FILE__;
    std::string p = path ? path : "";
    std::string base = kit;
    auto cut = base.rfind("/QFKit/");
    if (cut == std::string::npos)
        return p;
    base.resize(cut + 1);
    size_t common = 0;
    while (common < p.size() && common < base.size() && p[common] == base[common])
        ++common;
    // With base /r/k/, the path /r/k/H/a.cpp gives H/a.cpp. The path /r/kx/a.cpp shares 4
    // characters, and going back to the last slash among them gives kx/a.cpp instead of a name cut
    // in the middle.
    auto slash = p.rfind('/', common ? common - 1 : 0);
    if (common == 0 || slash == std::string::npos)
        return p;
    return p.substr(slash + 1);
}
