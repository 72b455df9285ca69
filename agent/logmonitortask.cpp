/*
 * Runs a thread that reads a kernel message source and turns matching lines into critical task
 * messages. start() makes an eventfd and the thread; monitorThread() splits what it reads into
 * lines and queues them to the main queue, where evaluateLogData() searches them for the triggers.
 * shutdown() writes to the eventfd to end a wait, then joins the thread. m_qfd holds the same
 * descriptor while the thread runs and -1 otherwise, which is what canRun() and isRunning() test.
 * The triggers have no lock, so change them on the main thread.
 */
#include "agent/logmonitortask.h"

#include "framework/application.h"
#include "framework/product/productlogger.h"
#include "platform/queue.h"
#include "platform/strings.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kr::agent {

namespace {

// In seconds. Four attempts have three pauses between them, so a source that never opens is given
// up after 3 * 300 s, 15 minutes.
constexpr double kOpenRetry = 300;
constexpr int kOpenAttempts = 4;
constexpr double kRotationPause = 5;

std::string lower(std::string text)
{
    // tolower() is undefined for negative values, so bytes above 127 must pass as unsigned char.
    // The length stays the same, which lets evaluateLogData() use an offset found in the folded
    // text on the original line.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return char(std::tolower(c));
    });
    return text;
}

} // namespace

bool mayWatchKernelLog(uid_t euid, gid_t egid, const std::vector<gid_t> &groups, gid_t admGroup)
{
    if (euid == 0)
        return true;
    // The effective group is tested by itself because getgroups() need not include it in its list.
    return egid == admGroup || std::find(groups.begin(), groups.end(), admGroup) != groups.end();
}

std::shared_ptr<KRLogMonitorTask> KRLogMonitorTask::kernelLogMonitor()
{
    static std::mutex mutex;
    static auto *shared = new std::shared_ptr<KRLogMonitorTask>;
    static bool made = false;
    std::lock_guard lock(mutex);
    if (made)
        return *shared;
    // Set before the checks, so a refusal is remembered too: later calls return the still empty
    // pointer without asking again.
    made = true;
    const group *adm = ::getgrnam("adm");
    // A size of 0 only asks for the count. Failure gives -1, which max() turns into an empty list.
    std::vector<gid_t> groups(size_t(std::max(0, ::getgroups(0, nullptr))));
    if (!groups.empty())
        groups.resize(size_t(std::max(0, ::getgroups(int(groups.size()), groups.data()))));
    // Without an "adm" group the placeholder id -1 is compared; the second condition then turns
    // away everyone but root, whatever that comparison gave.
    if (!mayWatchKernelLog(::geteuid(), ::getegid(), groups, adm ? adm->gr_gid : gid_t(-1))
        || (::geteuid() != 0 && !adm))
        return nullptr;
    *shared = create(makeKernelLogSource());
    for (const char *trigger : kKernelLogTriggers)
        (*shared)->addTrigger(trigger, std::optional<std::string>(kKernelLogExplanation));
    return *shared;
}

std::shared_ptr<KRLogMonitorTask> KRLogMonitorTask::create(std::unique_ptr<KernelLogSource> source)
{
    // didCreate() runs only once a shared_ptr owns the task, because weak_from_this() yields
    // nothing before that.
    auto task = std::shared_ptr<KRLogMonitorTask>(new KRLogMonitorTask(std::move(source)));
    task->didCreate();
    return task;
}

KRLogMonitorTask::KRLogMonitorTask(std::unique_ptr<KernelLogSource> source)
    : KRTask(std::vector<std::string>{source->path()})
    , m_source(std::move(source))
{}

KRLogMonitorTask::~KRLogMonitorTask()
{
    shutdown();
}

void KRLogMonitorTask::shutdown()
{
    // The order matters: wake the thread, wait for it, then close. Closing first could leave the
    // thread polling a number that was already given to another file. The final -1 makes a second
    // call, such as the destructor's after an explicit shutdown(), do nothing.
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        (void) !::write(m_wakeFd, &one, sizeof one);
    }
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    m_wakeFd = -1;
}

void KRLogMonitorTask::addTrigger(const std::string &text, std::optional<Value::Dictionary> context)
{
    m_triggers.insert(text);
    if (context)
        m_triggerInfo[kContextKey] = Value(std::move(*context));
}

void KRLogMonitorTask::addTrigger(const std::string &text,
                                  const std::optional<std::string> &explanation)
{
    // Without an explanation the empty optional is passed on, which leaves a context stored
    // earlier as it is.
    if (explanation)
        addTrigger(text,
                   std::optional<Value::Dictionary>(
                       Value::Dictionary{{kContextKeyInfo, Value(*explanation)}}));
    else
        addTrigger(text, std::optional<Value::Dictionary>());
}

void KRLogMonitorTask::removeTrigger(const std::string &text)
{
    m_triggers.erase(text);
    m_triggerInfo.erase(kContextKey);
}

void KRLogMonitorTask::evaluateLogData(const std::vector<std::string> &lines)
{
    std::string explanation;
    if (auto it = m_triggerInfo.find(kContextKey); it != m_triggerInfo.end())
        explanation = it->second[std::string_view(kContextKeyInfo)].toString();
    for (const auto &line : lines) {
        if (line.empty())
            continue;
        const std::string folded = lower(line);
        for (const auto &trigger : m_triggers) {
            // For "[12.5] EXT4-fs error (device sda1)" and the trigger "EXT4-fs error" the match
            // is at 7, so the message quotes "EXT4-fs error (device sda1)" in its original case. A
            // line containing two triggers posts two messages.
            const size_t at = folded.find(lower(trigger));
            if (at == std::string::npos)
                continue;
            std::string text
                = "A potentially critical system error has occurred:\n\n" + line.substr(at);
            if (!explanation.empty())
                text += "\n\n" + explanation;
            postMessage(text, tasks::Level::Critical);
        }
    }
}

void KRLogMonitorTask::log(const std::string &text, bool debug)
{
    if (m_logger) {
        m_logger(text, debug);
        return;
    }
    if (debug)
        KRDebugLog("%s", text.c_str());
    else
        KRLog("%s", text.c_str());
}

bool KRLogMonitorTask::sleepFor(double seconds)
{
    if (m_sleeper)
        return m_sleeper(seconds);
    // poll() gives 0 only when the full time has passed; a wake-up or an error answers false, and
    // monitorThread() then ends.
    pollfd fd{m_qfd.load(), POLLIN, 0};
    return ::poll(&fd, 1, int(seconds * 1000)) == 0;
}

bool KRLogMonitorTask::start()
{
    // Descriptor 0 is a valid one (an agent started with standard input
    // closed gets it); only a negative answer is a failure.
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
        log("Failed to create log monitor event queue.");
        return false;
    }
    // Call start() only while canRun() is true: on a running task this join would wait for a
    // thread that nobody has woken. After a normal end it just collects the finished thread.
    if (m_thread.joinable())
        m_thread.join();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    m_wakeFd = fd;
    // Stored before the thread starts, since monitorThread() reads it first.
    m_qfd.store(fd);
    m_thread = std::thread([this] { monitorThread(); });
    return true;
}

void KRLogMonitorTask::monitorThread()
{
    const int qfd = m_qfd.load();
    try {
        int attempts = 0;
        bool running = true;
        while (running) {
            if (!m_source->open()) {
                if (++attempts >= kOpenAttempts) {
                    log("Failed to open '" + m_source->path() + "' for monitoring.");
                    break;
                }
                if (!sleepFor(kOpenRetry))
                    break;
                continue;
            }
            // The limit counts failures in a row, so a reopening after a rotation has all its
            // attempts again.
            attempts = 0;
            for (;;) {
                std::vector<std::string> lines;
                const auto result = m_source->wait(qfd, lines);
                // Lines are handed on before the result is looked at, so those that arrive
                // together with a rotation or failure are kept.
                if (!lines.empty()) {
                    std::vector<std::string> split;
                    for (const auto &chunk : lines) {
                        size_t start = 0;
                        for (;;) {
                            const size_t nl = chunk.find('\n', start);
                            // "a\nb" gives "a" and "b"; "a\n" gives "a" and an empty line, which
                            // evaluateLogData() skips. Without a further newline the count is huge
                            // and substr() stops at the end of the chunk.
                            split.push_back(chunk.substr(start, nl - start));
                            if (nl == std::string::npos)
                                break;
                            start = nl + 1;
                        }
                    }
                    // A weak pointer keeps queued lines from prolonging the task's life; if it is
                    // gone by then, they are dropped.
                    std::weak_ptr<KRTask> weak = weak_from_this();
                    Queue::main().async([weak, split = std::move(split)] {
                        if (auto self = weak.lock())
                            static_cast<KRLogMonitorTask &>(*self).evaluateLogData(split);
                    });
                }
                if (result == KernelLogSource::WaitResult::Lines)
                    continue;
                m_source->close();
                if (result == KernelLogSource::WaitResult::Failed)
                    log("Log monitor event queue error");
                if (result == KernelLogSource::WaitResult::Rotated) {
                    log("log file disappeared", true);
                    // A full pause leaves only the inner loop, with running still true. A pause
                    // cut short falls through and ends the thread.
                    if (sleepFor(kRotationPause))
                        break; // open again
                }
                running = false;
                break;
            }
        }
    } catch (const std::exception &e) {
        // An exception leaving a thread function would end the whole process.
        log(std::string("KRLogMonitorTask::monitorThread Exception: ") + e.what());
    }
    // Also reached after the close in the loop, so the source's close() must accept repeated
    // calls.
    m_source->close();
    // The descriptor stays open until the next start or the teardown, so
    // that a late wake-up never writes to a reused number.
    m_qfd.store(-1);
}

} // namespace kr::agent
