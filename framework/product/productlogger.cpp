/*
 * Carries lines from any thread over one serial queue to the daemon sink, or to a local writer
 * when there is no sink or the send throws. The build, sink and writer share one mutex; a delivery
 * copies what it needs under the lock and calls out after releasing it, so a sink or writer may
 * itself use the logger's setters. The sink is read at delivery, so a change also applies to lines
 * still waiting in the queue.
 */
#include "framework/product/productlogger.h"

#include "framework/product/krapplication.h"
#include "framework/product/standarddefaults.h"
#include "platform/fileio.h"
#include "platform/queue.h"

#include <cstdio>
#include <mutex>

#include <unistd.h>

namespace kr {

namespace {

std::string vformat(const char *format, va_list args)
{
    va_list copy;
    // The measuring pass uses up an argument list, so it gets a copy and the original is left for
    // the second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // Covers an empty result as well as a formatting error; KRLogv still queues the empty line.
    if (n <= 0)
        return {};
    // One more byte for the null that vsnprintf writes: "hello 42" measures 8, needs 9 and is cut
    // back to 8.
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(size_t(n));
    return text;
}

const Queue &loggerQueue()
{
    static const Queue *queue
        = new Queue(Queue::serial("krlog", Queue::global(Queue::Priority::Low)));
    return *queue;
}

void writeStandardError(const std::string &line) noexcept
{
    std::string text = line;
    if (text.empty() || text.back() != '\n')
        text += '\n';
    (void) writeFull(STDERR_FILENO, text.data(), text.size());
}

} // namespace

struct KRLogger::State
{
    // Guards the three fields below.
    mutable std::mutex mutex;
    ProductBuild build = ProductBuild::MainApplication;
    std::shared_ptr<DaemonLogSink> sink;
    LocalWriter writer;
};

const char *productLogPrefix(ProductBuild build)
{
    switch (build) {
    case ProductBuild::Agent:
        return "(M) ";
    case ProductBuild::Shell:
        return "(S) ";
    case ProductBuild::MainApplication:
        break;
    }
    return "";
}

KRLogger &KRLogger::shared()
{
    // Made before anything can log and never destroyed, so lines queued at
    // exit still find it.
    static KRLogger *logger = new KRLogger;
    return *logger;
}

KRLogger::State &KRLogger::state() const
{
    static State *s = new State;
    return *s;
}

void KRLogger::setBuild(ProductBuild build)
{
    std::lock_guard lock(state().mutex);
    state().build = build;
}

ProductBuild KRLogger::build() const
{
    std::lock_guard lock(state().mutex);
    return state().build;
}

void KRLogger::setDaemonSink(std::shared_ptr<DaemonLogSink> sink)
{
    std::lock_guard lock(state().mutex);
    state().sink = std::move(sink);
}

std::shared_ptr<DaemonLogSink> KRLogger::daemonSink() const
{
    std::lock_guard lock(state().mutex);
    return state().sink;
}

void KRLogger::setLocalWriter(LocalWriter writer)
{
    std::lock_guard lock(state().mutex);
    state().writer = std::move(writer);
}

void KRLogger::writeLocally(const std::string &line) noexcept
{
    try {
        LocalWriter writer;
        {
            std::lock_guard lock(state().mutex);
            writer = state().writer;
        }
        if (writer) {
            writer(line);
            return;
        }
        // The cast also gives null when there is no application object, and the line then goes to
        // standard error.
        if (auto *app = dynamic_cast<KRApplication *>(QMApp())) {
            app->writeError(line);
            return;
        }
    } catch (...) {
    }
    // Also reached when the writer or writeError throws, so the line still gets a last try.
    writeStandardError(line);
}

void KRLogger::log(const std::string &line) noexcept
{
    std::shared_ptr<DaemonLogSink> sink;
    std::string prefix;
    try {
        std::lock_guard lock(state().mutex);
        sink = state().sink;
        prefix = productLogPrefix(state().build);
    } catch (...) {
    }
    if (sink) {
        try {
            sink->logWithLevel(0, prefix + line);
            return;
        } catch (...) {
            // The connection broke under the send: keep the line locally.
        }
    }
    writeLocally(line);
}

void KRLogLine(std::string line)
{
    loggerQueue().async([line = std::move(line)] { KRLogger::shared().log(line); });
}

void KRLogv(const char *format, va_list args)
{
    if (!format)
        return;
    KRLogLine(vformat(format, args));
}

void KRLog(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    KRLogv(format, args);
    va_end(args);
}

void KRDebugLog(const char *format, ...)
{
    if (standardUserDefaults()->integer("log_level") <= 0)
        return;
    va_list args;
    va_start(args, format);
    KRLogv(format, args);
    va_end(args);
}

bool KRLogFlush(std::chrono::milliseconds timeout)
{
    auto done = std::make_shared<Semaphore>();
    // The queue is serial, so this marker runs after the lines queued before it; later lines are
    // not waited for. The marker shares ownership of the semaphore because it may still run after
    // a timed-out wait has returned.
    loggerQueue().async([done] { done->signal(); });
    return done->waitFor(timeout);
}

} // namespace kr
