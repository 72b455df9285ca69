/*
 * Runs an event loop on the main thread over input text, signals and posted blocks, and runs tasks
 * on threads beside it. run() takes one event from the queue, makes it m_currentEvent and sends it
 * to the responder; completing it clears that slot and lets processInput cut the next unit from
 * the buffered bytes. Other threads reach the loop by queueing under a lock and then writing to
 * the event descriptor, which ends the poll. m_eventLock guards the event queue, the current event
 * and the buffered input; it is recursive because processInput posts events while holding it.
 */
#include "krdefrag/QFKit/qftoolapplication.h"

#include "krdefrag/QFKit/qflog.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

QFToolApplication *g_sharedApplication = nullptr;

std::mutex g_observerLock;
std::vector<std::function<void(const std::shared_ptr<QFToolTask> &)>> g_observers;

// Set by threadMain for its own thread, so it stays null on the main thread.
thread_local QFToolTask *t_currentTask = nullptr;

} // namespace

const char *QFToolEventTypeName(QFToolEventType type)
{
    switch (type) {
    case QFToolEventType::Arguments:
        return "QFToolEventArgumentsType";
    case QFToolEventType::Character:
        return "QFToolEventCharacterType";
    case QFToolEventType::String:
        return "QFToolEventStringType";
    }
    return "?";
}

void QFToolEvent::complete()
{
    if (QFToolApplication *app = QFToolApplication::sharedToolApplication())
        app->completeEvent(this);
}

QFToolApplication::QFToolApplication(int argc, const char *const *argv, int inputFd)
    : m_mainThread(std::this_thread::get_id())
    , m_inputFd(inputFd)
{
    g_sharedApplication = this;
    // Must exist before the first postEvent below, whose wake() writes to it. It is non-blocking,
    // so a full counter cannot stall a posting thread.
    m_eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_eventFd < 0)
        QFPanic("eventfd failed: %s", strerror(errno));
    // With a pipe or file as input m_haveTerminal stays false, and the later terminal mode changes
    // do nothing.
    if (::isatty(m_inputFd) && tcgetattr(m_inputFd, &m_savedTerminal) == 0)
        m_haveTerminal = true;
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i)
        words.emplace_back(argv[i] ? argv[i] : "");
    postEvent(std::make_shared<QFToolEvent>(QFToolEventType::Arguments, std::move(words)), true);
}

QFToolApplication::~QFToolApplication()
{
    if (m_haveTerminal) {
        tcsetattr(m_inputFd, TCSADRAIN, &m_savedTerminal);
    }
    if (m_signalFd >= 0)
        ::close(m_signalFd);
    ::close(m_eventFd);
    // An application constructed later has taken over the pointer, which must then stay.
    if (g_sharedApplication == this)
        g_sharedApplication = nullptr;
}

QFToolApplication *QFToolApplication::sharedToolApplication()
{
    return g_sharedApplication;
}

void QFToolApplication::wake()
{
    uint64_t one = 1;
    // A full counter means a wake-up is already pending.
    [[maybe_unused]] ssize_t n = ::write(m_eventFd, &one, sizeof one);
}

void QFToolApplication::performOnMainThread(std::function<void()> block)
{
    {
        std::lock_guard lock(m_performLock);
        m_performQueue.push_back(std::move(block));
    }
    wake();
}

void QFToolApplication::addSignalHandler(int signal, std::function<void(int)> handler)
{
    if (signal < 1 || signal > 31)
        QFPanic("illegal signal number: %d", signal);
    // Registering a signal again only swaps its handler; it is already blocked and in the
    // descriptor's set.
    const bool first = m_signalHandlers.count(signal) == 0;
    m_signalHandlers[signal] = std::move(handler);
    if (!first)
        return;
    sigset_t set;
    sigemptyset(&set);
    // signalfd replaces the whole set of an existing descriptor, so the earlier signals are listed
    // again along with the new one.
    for (auto &[sig, h] : m_signalHandlers)
        sigaddset(&set, sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    // An unblocked signal would take its normal action instead of waiting in the descriptor. The
    // mask belongs to the calling thread and is inherited by threads created later, which is why
    // handlers go in before tasks start.
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
    int fd = ::signalfd(m_signalFd, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0)
        QFPanic("signalfd failed: %s", strerror(errno));
    m_signalFd = fd;
}

void QFToolApplication::processSignals()
{
    for (;;) {
        struct signalfd_siginfo info;
        ssize_t n = ::read(m_signalFd, &info, sizeof info);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n != ssize_t(sizeof info))
            QFPanic("signal queue read failed: %s", strerror(errno));
        auto it = m_signalHandlers.find(int(info.ssi_signo));
        if (it != m_signalHandlers.end() && it->second)
            it->second(int(info.ssi_signo));
    }
}

void QFToolApplication::applyTerminalMode()
{
    if (!m_haveTerminal)
        return;
    struct termios t;
    if (tcgetattr(m_inputFd, &t) != 0)
        return;
    if (m_inputType == QFToolEventType::Character) {
        t.c_lflag &= ~tcflag_t(ICANON | ECHO);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    } else {
        t.c_lflag |= ICANON;
        // Echo comes back only if the terminal had it when the application was constructed.
        t.c_lflag = (t.c_lflag & ~tcflag_t(ECHO)) | (m_savedTerminal.c_lflag & ECHO);
    }
    tcsetattr(m_inputFd, TCSANOW, &t);
}

void QFToolApplication::setEventInputType(QFToolEventType type)
{
    {
        std::lock_guard lock(m_eventLock);
        m_inputType = type;
        m_inputOffset = 0;
        applyTerminalMode();
    }
    // The buffer may already hold a complete unit of the new type, and no further input need
    // arrive to trigger the cut.
    processInput(nullptr, 0);
}

QFToolEventType QFToolApplication::eventInputType() const
{
    std::lock_guard lock(m_eventLock);
    return m_inputType;
}

void QFToolApplication::terminate()
{
    m_terminated = true;
    wake();
}

QFToolEventRef QFToolApplication::currentEvent() const
{
    std::lock_guard lock(m_eventLock);
    return m_currentEvent;
}

void QFToolApplication::postEvent(const QFToolEventRef &event, bool atStart)
{
    // A null event only wakes the loop. An event still in the queue must not be posted again, as
    // QFQueue stops the process on a duplicate.
    if (event) {
        std::lock_guard lock(m_eventLock);
        if (atStart)
            m_eventQueue.enqueueHeadObject(event);
        else
            m_eventQueue.enqueueTailObject(event);
    }
    wake();
}

void QFToolApplication::sendEvent(const QFToolEventRef &event)
{
    switch (event->type()) {
    case QFToolEventType::Arguments:
        m_firstResponder->argumentsEvent(event);
        break;
    case QFToolEventType::Character:
        m_firstResponder->characterEvent(event);
        break;
    case QFToolEventType::String:
        m_firstResponder->stringEvent(event);
        break;
    }
}

void QFToolApplication::completeEvent(QFToolEvent *event)
{
    // m_currentEvent is changed on the main thread only, so another thread posts the same call and
    // returns before the event is released.
    if (!isMainThread()) {
        // Keep the event alive until the main thread has taken it back.
        QFToolEventRef keep;
        {
            std::lock_guard lock(m_eventLock);
            if (m_currentEvent.get() == event)
                keep = m_currentEvent;
        }
        performOnMainThread([this, event, keep] { completeEvent(event); });
        return;
    }
    {
        std::lock_guard lock(m_eventLock);
        if (m_currentEvent.get() != event)
            QFPanic("completed event is not the current event");
        m_currentEvent.reset();
    }
    // The slot is free now; lines that arrived together with the completed one would otherwise
    // stay in the buffer.
    processInput(nullptr, 0);
}

// Cuts the next unit of the input type from the buffer; false when the
// buffer holds no complete unit.
bool QFToolApplication::cutUnit(std::string &unit)
{
    if (m_inputType == QFToolEventType::String) {
        size_t nl = m_inputData.find('\n', m_inputOffset);
        if (nl == std::string::npos) {
            // Remembers how far the search got. After "ab" the offset is 2; when "c\n" arrives,
            // the search starts there, finds the newline at 3 and cuts "abc".
            m_inputOffset = m_inputData.size();
            return false;
        }
        unit.assign(m_inputData, 0, nl);
        m_inputData.erase(0, nl + 1);
        m_inputOffset = 0;
        return true;
    }
    if (m_inputData.empty())
        return false;
    const auto *b = reinterpret_cast<const unsigned char *>(m_inputData.data());
    const size_t have = m_inputData.size();
    const unsigned char c = b[0];
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    bool valid = !(c == 0xC0 || c == 0xC1 || c > 0xF4) && !(c >= 0x80 && c < 0xC0);
    for (size_t i = 1; valid && i < len && i < have; ++i) {
        const unsigned char x = b[i];
        if (x < 0x80 || x > 0xBF)
            valid = false;
        // These leads narrow the range of the second byte: 0xE0 0x80 and 0xF0 0x80 would start
        // overlong forms, and 0xF4 0x90 would lie above U+10FFFF.
        if (i == 1
            && ((c == 0xE0 && x < 0xA0) || (c == 0xF0 && x < 0x90) || (c == 0xF4 && x > 0x8F)))
            valid = false;
    }
    // A bad sequence gives up its first byte alone and cutting resumes at the next, so 0xE2 0x41
    // comes out as two units instead of waiting for a third byte.
    if (!valid)
        len = 1;
    else if (have < len)
        return false; // incomplete: wait for more bytes
    unit.assign(m_inputData, 0, len);
    m_inputData.erase(0, len);
    m_inputOffset = 0;
    return true;
}

void QFToolApplication::processInput(const char *data, size_t size)
{
    std::lock_guard lock(m_eventLock);
    if (data) {
        // Reading pauses once bytes arrive and resumes below when no event is current or queued
        // and no complete unit is left. If two lines come in one block, the first is posted,
        // completing it cuts the second, and completing that one turns reading back on.
        m_inputEnabled = false;
        m_inputData.append(data, size);
        m_inputDisabled = true;
    }
    if (!m_currentEvent && m_eventQueue.count() == 0) {
        std::string unit;
        if (cutUnit(unit)) {
            postEvent(std::make_shared<QFToolEvent>(m_inputType, std::move(unit)), false);
        } else if (m_inputDisabled) {
            m_inputEnabled = true;
        }
    } else {
        wake();
    }
}

void QFToolApplication::readInput()
{
    char buf[4096];
    ssize_t n;
    do {
        n = ::read(m_inputFd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
        return;
    if (n <= 0) {
        // End of input; a terminal whose other side went away reads EIO.
        if (n < 0 && errno != EIO)
            QFPanic("input read failed: %s", strerror(errno));
        // Keeps the descriptor out of later polls, which would report its end over and over if an
        // overriding terminate() lets the loop go on.
        m_inputOpen = false;
        terminate();
        return;
    }
    processInput(buf, size_t(n));
}

int QFToolApplication::run()
{
    if (!isMainThread())
        QFPanic("run called off the main thread");
    while (!m_terminated) {
        QFToolEventRef next;
        {
            std::lock_guard lock(m_eventLock);
            if (!m_currentEvent && m_eventQueue.count() > 0) {
                // Dequeued and made current under one lock, so no thread sees both places empty
                // and cuts another unit in between. `next` keeps the event alive while the
                // responder runs, even if that completes it.
                next = *m_eventQueue.dequeueHeadObject();
                m_currentEvent = next;
            }
        }
        if (next) {
            sendEvent(next);
            continue;
        }

        struct pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {m_eventFd, POLLIN, 0};
        const int signalIndex = m_signalFd >= 0 ? int(n) : -1;
        if (m_signalFd >= 0)
            fds[n++] = {m_signalFd, POLLIN, 0};
        int inputIndex = -1;
        if (m_inputOpen && m_inputEnabled) {
            inputIndex = int(n);
            fds[n++] = {m_inputFd, POLLIN, 0};
        }
        int r = ::poll(fds, n, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            QFPanic("poll failed: %s", strerror(errno));
        }
        if (fds[0].revents) {
            uint64_t count;
            // The counter is cleared before the queue is taken. In the opposite order, a block
            // posted in between would lose its wake-up and could wait while poll sleeps.
            [[maybe_unused]] ssize_t got = ::read(m_eventFd, &count, sizeof count);
            std::deque<std::function<void()>> blocks;
            {
                std::lock_guard lock(m_performLock);
                blocks.swap(m_performQueue);
            }
            // Runs without m_performLock, so a block may post another; that one lands in the
            // emptied queue and wakes a later pass.
            for (auto &b : blocks)
                b();
        }
        if (signalIndex >= 0 && fds[signalIndex].revents)
            processSignals();
        // A block or signal handler of this same pass may have called terminate(); the input is
        // then left unread.
        if (inputIndex >= 0 && fds[inputIndex].revents && m_inputEnabled && !m_terminated)
            readInput();
    }
    return m_exitStatus;
}

QFToolTask::~QFToolTask()
{
    if (m_thread.joinable()) {
        // The last reference can be the one threadMain holds. A thread cannot join itself, and
        // destroying a joinable std::thread ends the process, so it is detached.
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
}

QFToolTask *QFToolTask::currentToolTask()
{
    return t_currentTask;
}

bool QFToolTask::aborted() const
{
    std::lock_guard lock(m_lock);
    return m_aborted;
}

void QFToolTask::abort()
{
    std::lock_guard lock(m_lock);
    // Only sets a flag: running work has to ask aborted() and return by itself.
    m_aborted = true;
}

void QFToolTask::start()
{
    std::unique_lock lock(m_lock);
    if (m_started || m_thread.joinable())
        QFPanic("task started twice");
    // The thread gets its own reference, so the task outlives a caller that drops it; the task
    // must therefore be held by a shared_ptr. m_lock is held until the wait, so m_thread is
    // assigned before threadMain gets past its first lock. The wait releases one level of the
    // recursive lock, so the caller must not hold lock() here.
    m_thread = std::thread(&QFToolTask::threadMain, this, shared_from_this());
    m_startedSignal.wait(lock, [this] { return m_started; });
}

void QFToolTask::join()
{
    // Returns at once for a task that was not started or is already joined.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void QFToolTask::threadMain(std::shared_ptr<QFToolTask> self)
{
    t_currentTask = this;
    {
        std::lock_guard lock(m_lock);
        m_started = true;
    }
    m_startedSignal.notify_all();
    if (m_work)
        m_work();
    std::vector<std::function<void(const std::shared_ptr<QFToolTask> &)>> observers;
    {
        std::lock_guard lock(g_observerLock);
        // Copied so that observers run without the lock and may add or remove observers
        // themselves; such changes do not affect this round.
        observers = g_observers;
    }
    for (auto &o : observers)
        o(self);
    // Comes after the observers, so they have finished before the application can go on to the
    // next event.
    if (m_event)
        m_event->complete();
    t_currentTask = nullptr;
}

void QFToolTask::addTerminationObserver(std::function<void(const std::shared_ptr<QFToolTask> &)> o)
{
    std::lock_guard lock(g_observerLock);
    g_observers.push_back(std::move(o));
}

void QFToolTask::removeAllTerminationObservers()
{
    std::lock_guard lock(g_observerLock);
    g_observers.clear();
}
