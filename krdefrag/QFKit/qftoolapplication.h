#pragma once

// The line-driven application object of krdefrag and its tasks.
//
// QFToolApplication runs on the main thread: it reads its input descriptor
// (standard input) in blocks, cuts it into events (lines or UTF-8
// characters) and hands one event at a time to the first responder; the
// next one is cut only after the current one was completed, so reading
// pauses while a complete unit waits. Signals registered with
// addSignalHandler arrive as calls on the main thread. Blocks given to
// performOnMainThread run on the main thread in a later pass; any thread may
// post them. End of input calls terminate().
//
// QFToolTask runs one unit of work on a thread of its own, completes its
// event when the work ends and tells its termination observers (on the
// task's thread).

#include "krdefrag/QFKit/qfqueue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <termios.h>

class QFToolApplication;

enum class QFToolEventType { Arguments, Character, String };
// The type constants by their names.
const char *QFToolEventTypeName(QFToolEventType type);

class QFToolEvent
{
public:
    QFToolEvent(QFToolEventType type, std::vector<std::string> words)
        : m_type(type)
        , m_words(std::move(words))
    {}
    QFToolEvent(QFToolEventType type, std::string text)
        : m_type(type)
        , m_text(std::move(text))
    {}

    QFToolEventType type() const { return m_type; }
    // Arguments events: the command-line words, the program path first.
    const std::vector<std::string> &words() const { return m_words; }
    // Character and string events: the text read.
    const std::string &text() const { return m_text; }

    // Hands the event back to the application; any thread.
    void complete();

private:
    QFToolEventType m_type;
    std::vector<std::string> m_words;
    std::string m_text;
};

using QFToolEventRef = std::shared_ptr<QFToolEvent>;

class QFToolResponder
{
public:
    virtual ~QFToolResponder() = default;
    // The base versions complete the event at once.
    virtual void argumentsEvent(const QFToolEventRef &event) { event->complete(); }
    virtual void characterEvent(const QFToolEventRef &event) { event->complete(); }
    virtual void stringEvent(const QFToolEventRef &event) { event->complete(); }
};

class QFToolApplication : public QFToolResponder
{
public:
    // Must run on the main thread; posts the arguments event at the head of
    // the queue. `inputFd` is the descriptor read for input (not owned).
    QFToolApplication(int argc, const char *const *argv, int inputFd = 0);
    ~QFToolApplication() override;
    QFToolApplication(const QFToolApplication &) = delete;
    QFToolApplication &operator=(const QFToolApplication &) = delete;

    static QFToolApplication *sharedToolApplication();

    // Runs until terminate(); answers the exit status.
    int run();

    // Signal 1 to 31; the signal is blocked and delivered to `handler` on the
    // main thread. Install handlers before any task thread starts.
    void addSignalHandler(int signal, std::function<void(int)> handler);

    void setEventInputType(QFToolEventType type);
    QFToolEventType eventInputType() const;

    // Ends the loop; subclasses stop their work first.
    virtual void terminate();

    QFToolEventRef currentEvent() const;
    QFToolResponder *firstResponder() const { return m_firstResponder; }
    void postEvent(const QFToolEventRef &event, bool atStart);
    void sendEvent(const QFToolEventRef &event);

    // Runs `block` on the main thread in a later pass, without waiting.
    void performOnMainThread(std::function<void()> block);

    bool isMainThread() const { return std::this_thread::get_id() == m_mainThread; }

    // Internal steps, public for QFToolEvent.
    void completeEvent(QFToolEvent *event);

private:
    void processInput(const char *data, size_t size);
    void processSignals();
    void readInput();
    void wake();
    bool cutUnit(std::string &unit);
    void applyTerminalMode();

    std::thread::id m_mainThread;
    int m_inputFd = 0;
    bool m_inputEnabled = true;
    bool m_inputOpen = true;
    bool m_inputDisabled = false;
    std::string m_inputData;
    size_t m_inputOffset = 0;
    int m_eventFd = -1;
    int m_signalFd = -1;
    std::map<int, std::function<void(int)>> m_signalHandlers;
    mutable std::recursive_mutex m_eventLock;
    QFQueue<QFToolEventRef> m_eventQueue;
    QFToolEventRef m_currentEvent;
    QFToolEventType m_inputType = QFToolEventType::String;
    QFToolResponder *m_firstResponder = this;
    std::mutex m_performLock;
    std::deque<std::function<void()>> m_performQueue;
    bool m_haveTerminal = false;
    struct termios m_savedTerminal
    {};
    int m_exitStatus = 0;
    std::atomic<bool> m_terminated{false};
};

class QFToolTask : public QFToolResponder, public std::enable_shared_from_this<QFToolTask>
{
public:
    QFToolTask() = default;
    ~QFToolTask() override;

    // The task whose thread calls it, else none.
    static QFToolTask *currentToolTask();

    const std::vector<std::string> &arguments() const { return m_arguments; }
    void setArguments(std::vector<std::string> args) { m_arguments = std::move(args); }
    QFToolEventRef event() const { return m_event; }
    void setEvent(QFToolEventRef event) { m_event = std::move(event); }
    const std::string &name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }
    // The work run on the task's thread.
    void setWork(std::function<void()> work) { m_work = std::move(work); }

    bool aborted() const;
    void abort();
    void lock() const { m_lock.lock(); }
    void unlock() const { m_lock.unlock(); }

    // Starts the task's thread and returns once it runs; a second start is a
    // programming error.
    void start();
    // Waits for the task's thread to end (after its work ended; never from
    // the task's own thread).
    void join();

    // Called on the task's thread after the work ended, before the event is
    // completed.
    static void addTerminationObserver(std::function<void(const std::shared_ptr<QFToolTask> &)> o);
    static void removeAllTerminationObservers();

protected:
    mutable std::recursive_mutex m_lock;

private:
    void threadMain(std::shared_ptr<QFToolTask> self);

    std::vector<std::string> m_arguments;
    QFToolEventRef m_event;
    std::string m_name;
    std::function<void()> m_work;
    bool m_aborted = false;
    bool m_started = false;
    std::condition_variable_any m_startedSignal;
    std::thread m_thread;
};
