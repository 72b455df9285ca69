// A program started through the shared start function in the window-system
// forms, offscreen. KR_APP_MODE picks what it does once it has started;
// everything it has to tell goes to standard output, one line each.

#include "framework/gui/guiapplication.h"
#include "platform/queue.h"
#include "platform/runloop.h"

#include <QApplication>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

using namespace kr;

namespace {

// Runs an application object through one scenario and prints what happened, so that its output can
// be checked line by line. For the menubar value main passes a factory for MenuApp; otherwise it
// registers the GUI classes and an interface builder that creates a Controller and its window.
// Controller prints its launch steps, then from a zero-delay timer enters the bridge path, the
// wait path or an immediate terminate. The bridge path ends once four parts have reported to a
// shared counter, the wait path once its worker has finished waiting, and both terminate from a
// worker thread.
std::string mode()
{
    const char *m = std::getenv("KR_APP_MODE");
    return m ? m : "gui";
}

void say(const std::string &line)
{
    // Standard output is fully buffered when it goes to a pipe, so without the flush a line could
    // still sit in memory when the process ends.
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// On the GUI thread, inside QApplication::exec.
bool inGuiLoop()
{
    // The test of qApp comes before qApp->thread(), so a call without an application object
    // answers false. A loop level of 1 or more means an event loop is running on this thread;
    // nested loops count too.
    return RunLoop::isMainThread() && qApp && QThread::currentThread() == qApp->thread()
           && QThread::currentThread()->loopLevel() >= 1;
}

using Clock = std::chrono::steady_clock;
// Whole milliseconds, rounded down: 400.9 ms gives 400. The steady clock keeps changes of the wall
// clock out of the figure.
long long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// --- The bridge: main queue from many threads, timer, descriptor, signal,
// terminate from a worker.

// The worker that asked to terminate has written its line. The main thread
// waits for it before the process ends, so the line is never lost to the
// exit; a terminate that did not return leaves the wait to time out and the
// line missing.
struct TerminateReturned
{
    std::mutex mutex;
    std::condition_variable changed;
    bool said = false;

    void markSaid()
    {
        {
            // The flag changes under the mutex, so a waiter cannot miss it between testing the
            // predicate and going to sleep.
            std::lock_guard lock(mutex);
            said = true;
        }
        changed.notify_all();
    }
    void waitForIt()
    {
        std::unique_lock lock(mutex);
        // The predicate makes the order of the two calls irrelevant: if markSaid ran first, the
        // wait returns at once.
        changed.wait_for(lock, std::chrono::seconds(30), [this] { return said; });
    }
};
TerminateReturned g_terminateReturned;

// Only sets things up and returns; the reports come later from the main run loop, which must
// therefore keep running.
void runBridge(QMApplication *app)
{
    constexpr int kThreads = 8;
    constexpr int kBlocks = 300;
    struct Tally
    {
        std::mutex mutex;
        std::vector<int> next = std::vector<int>(kThreads, 0);
        int done = 0;
        bool inOrder = true;
        bool onGui = true;
    };
    // Shared ownership, because the detached threads and queued blocks go on using these after
    // runBridge has returned.
    auto tally = std::make_shared<Tally>();
    auto checkpoint = std::make_shared<std::atomic<int>>(0);
    auto finishOne = [app, checkpoint](const std::string &line) {
        say(line);
        // fetch_add gives the previous count, so exactly one caller sees 3 + 1 == 4 and starts the
        // terminating thread, whichever part reports last.
        if (checkpoint->fetch_add(1) + 1 == 4) {
            // Every part has reported: end from a worker thread.
            std::thread([app] {
                app->terminate(0);
                say("TERMINATE-RETURNED");
                g_terminateReturned.markSaid();
            }).detach();
        }
    };
    for (int p = 0; p < kThreads; ++p) {
        std::thread([p, tally, finishOne] {
            for (int i = 0; i < kBlocks; ++i) {
                Queue::main().async([p, i, tally, finishOne] {
                    std::lock_guard lock(tally->mutex);
                    // Order is checked per producer, not between producers. If block 5 of a
                    // producer ran while next[p] was 4, inOrder would turn false and stay false.
                    tally->inOrder = tally->inOrder && tally->next[p] == i;
                    tally->next[p] = i + 1;
                    tally->onGui = tally->onGui && inGuiLoop();
                    // Holds for the last of 8 * 300 = 2400 blocks only, so the tally is reported
                    // once.
                    if (++tally->done == kThreads * kBlocks)
                        finishOne("BLOCKS in-order=" + std::to_string(tally->inOrder)
                                  + " gui=" + std::to_string(tally->onGui));
                });
            }
        }).detach();
    }
    (void) RunLoop::main().addTimer(std::chrono::milliseconds(50), {}, [finishOne] {
        finishOne("TIMER gui=" + std::to_string(inGuiLoop()));
    });
    // Static, so the lambdas can use the descriptors without capturing them and after this
    // function has returned.
    static int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        std::abort();
    // The callback needs its own source id, which addFd returns only after the callback has been
    // built. The shared holder is filled in right after the call, before the byte is written.
    auto fdSource = std::make_shared<RunLoop::SourceId>(0);
    auto added = RunLoop::main().addFd(fds[0], FdEvent::Readable, [fdSource, finishOne](unsigned) {
        char c;
        // Empties the pipe. The write end stays open, so only O_NONBLOCK makes the last read fail
        // instead of blocking the GUI thread.
        while (::read(fds[0], &c, 1) == 1) {
        }
        // Removed on the first event, so that this part adds just one to the count of four.
        RunLoop::main().remove(*fdSource);
        finishOne("FD gui=" + std::to_string(inGuiLoop()));
    });
    *fdSource = added ? *added : 0;
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        [[maybe_unused]] auto n = ::write(fds[1], "x", 1);
    }).detach();
    // Observed before the thread below sends the signal, since the default action of SIGINT would
    // end the process.
    app->addObserverForSignal(SIGINT, std::nullopt, [finishOne](int sig) {
        finishOne("SIGNAL " + std::to_string(sig) + " gui=" + std::to_string(inGuiLoop()));
    });
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        ::kill(::getpid(), SIGINT);
    }).detach();
}

// --- waitInEventLoopFor on the GUI thread and on a worker.
void runWait(QMApplication *app)
{
    // Set by a block queued 100 ms into the 400 ms wait. It reads true only if the main queue is
    // served during the wait, on the GUI thread and inside a loop.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    std::thread([ran] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Queue::main().async([ran] { ran->store(inGuiLoop()); });
    }).detach();
    auto t0 = Clock::now();
    app->waitInEventLoopFor(0.4);
    say("WAIT elapsed=" + std::to_string(msSince(t0)) + " ran=" + std::to_string(ran->load()));

    // The block throws while the next wait runs. An elapsed time far below 5000 ms shows that the
    // exception cut the wait short.
    Queue::main().async([] { throw std::runtime_error("queued block failed"); });
    t0 = Clock::now();
    app->waitInEventLoopFor(5.0);
    say("THROW elapsed=" + std::to_string(msSince(t0)));

    // A worker's wait is the run-loop wait of its own thread.
    std::thread([app] {
        auto start = Clock::now();
        app->waitInEventLoopFor(0.2);
        say("WORKER elapsed=" + std::to_string(msSince(start)));
        app->terminate(0);
    }).detach();
}

class Controller : public QMGUIApplication
{
public:
    // Tells whether the base constructor has already made this object the shared one.
    Controller() { say("CONTROLLER-SHARED " + std::to_string(QMApp() == this)); }

    void logWithLevel(unsigned level, const std::string &text) override
    {
        say("LOG " + std::to_string(level) + " " + text);
    }

    void applicationWillFinishLaunching() override { say("WILL-FINISH"); }

    void applicationDidFinishLaunching() override
    {
        QMGUIApplication::applicationDidFinishLaunching();
        std::string options = "OPTIONS";
        // Without parsed options the line is the bare word OPTIONS.
        if (auto parsed = this->options()) {
            for (const auto &[k, v] : *parsed)
                options += " " + k + "=" + v;
        }
        say(options);
        // Runs from the event loop after this callback has returned, so launchComplete() is read
        // outside the launch callback.
        QTimer::singleShot(0, [this] {
            say("LAUNCH-COMPLETE " + std::to_string(launchComplete())
                + " gui=" + std::to_string(inGuiLoop()));
            const std::string m = mode();
            if (m == "bridge")
                runBridge(this);
            else if (m == "wait")
                runWait(this);
            else
                terminate(0);
        });
    }

    void applicationWillTerminate() override
    {
        // Limited to the bridge mode: nothing calls markSaid in the others, and the wait would
        // take its full 30 seconds.
        if (mode() == "bridge")
            g_terminateReturned.waitForIt();
        say("WILL-TERMINATE main=" + std::to_string(RunLoop::isMainThread()));
    }
};

class MenuApp : public QMMenuBarApplication
{
public:
    void awakeFromNib() override { say("AWAKE app=" + std::to_string(qApp != nullptr)); }

    void applicationDidFinishLaunching() override
    {
        QMMenuBarApplication::applicationDidFinishLaunching();
        say("OPTIONS-NONE " + std::to_string(!options().has_value())
            + " shared=" + std::to_string(QMApp() == this));
        auto *window = new QWidget;
        window->resize(100, 100);
        window->show();
        // Closes the only window at 50 ms. The STILL-UP line at 400 ms appears only if that did
        // not end the application, which is Qt's default on closing the last window.
        QTimer::singleShot(50, window, [window] { window->close(); });
        QTimer::singleShot(400, [this] {
            say("STILL-UP");
            terminate(0);
        });
    }

    void applicationWillTerminate() override { say("WILL-TERMINATE"); }
};

} // namespace

int main(int argc, char **argv)
{
    const std::string m = mode();
    if (m == "menubar")
        return QMApplicationMain([] { return new MenuApp; }, argc, argv);
    registerGUIApplicationClasses();
    setMainInterfaceBuilder([] {
        // Must come before the Controller is created, because its constructor may already change
        // what QMApp() returns.
        say("SHARED-BEFORE-INTERFACE " + std::string(QMApp() ? "set" : "none"));
        auto *controller = new Controller;
        auto *window = new QWidget;
        window->resize(200, 100);
        window->show();
        controller->setMainWindow(window);
    });
    return QMApplicationMain({}, argc, argv);
}
