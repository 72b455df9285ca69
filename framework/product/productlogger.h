#pragma once

// The product logger of the front ends (main application, agent, shell):
// they keep no log file; their lines go to the daemon, which writes them
// into the product's log file.
//
// KRLog formats the line on the caller's thread and queues it on one serial
// queue ("krlog", on the low-priority global queue), so lines leave the
// process one at a time in the order they were logged, and a slow daemon
// delays later lines, never the caller. On that queue KRLogger::log hands
// the line to the daemon sink at level 0, with the build's prefix ("" for
// the main application, "(M) " for the agent, "(S) " for the shell). With
// no sink, or when the sink throws, the bare line is written locally: with
// writeError of the shared KRApplication (the system log in the window-system
// front ends, standard error in the shell), or standard error when the
// shared application object is not a KRApplication.
//
// Threads: every function may be called from any thread.

#include <chrono>
#include <cstdarg>
#include <functional>
#include <memory>
#include <string>

namespace kr {

// Which front end a program is; fixes the logger's prefix and where local
// lines go.
enum class ProductBuild { MainApplication, Agent, Shell };

// "", "(M) " or "(S) ".
const char *productLogPrefix(ProductBuild build);

// Where lines go while the process is connected to the daemon: the daemon's
// root proxy (bound by the daemon connection). A send may throw (a broken
// connection); the logger then writes the line locally.
class DaemonLogSink
{
public:
    virtual ~DaemonLogSink() = default;
    virtual void logWithLevel(int level, const std::string &message) = 0;
};

void KRLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void KRLogv(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
// As KRLog, but only when the integer "log_level" of the standard
// preferences is above 0; otherwise nothing is formatted.
void KRDebugLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Queues a line that is already formatted.
void KRLogLine(std::string line);
// Waits until the lines queued so far have been delivered; false when the
// time ran out first.
bool KRLogFlush(std::chrono::milliseconds timeout = std::chrono::seconds(2));

class KRLogger
{
public:
    using LocalWriter = std::function<void(const std::string &line)>;

    // The one logger of the process.
    static KRLogger &shared();

    // Delivers one line (see above). Never throws.
    void log(const std::string &line) noexcept;

    void setBuild(ProductBuild build);
    ProductBuild build() const;

    // The daemon connection sets the sink while connected and clears it
    // (none) when the connection ends.
    void setDaemonSink(std::shared_ptr<DaemonLogSink> sink);
    std::shared_ptr<DaemonLogSink> daemonSink() const;

    // Replaces the local writer (none: the default described above).
    void setLocalWriter(LocalWriter writer);

private:
    KRLogger() = default;
    void writeLocally(const std::string &line) noexcept;

    struct State;
    State &state() const;
};

} // namespace kr
