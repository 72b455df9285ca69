// Signal observers: order, duplicates, coalescing, counted disabling, proxies
// on queues, exceptions, and children that a SIGINT still stops.

#include "framework/spawner.h"
#include "platform/queue.h"
#include "platform/runloop.h"
#include "testapp.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kr;
using kr::test::app;

namespace {

void pump(double seconds = 0.15)
{
    app().waitInEventLoopFor(seconds);
}

TEST(Signals, LastRegisteredFirstNoDuplicatesAndCoalesced)
{
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    std::vector<std::string> calls;
    app().addObserver(
        a, "first:", [&](int sig) { calls.push_back("A" + std::to_string(sig)); }, SIGUSR1);
    app().addObserver(
        b, "first:", [&](int) { calls.push_back("B"); }, SIGUSR1);
    app().addObserver(
        a, "first:", [&](int) { calls.push_back("A-again"); }, SIGUSR1);
    app().addObserver(
        a, "second:", [&](int) { calls.push_back("A2"); }, SIGUSR1);
    app().addObserver(
        a, "zero:", [&](int) { calls.push_back("never"); }, 0);

    // Three arrivals before the loop runs give one delivery.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    pump();
    EXPECT_EQ(calls, (std::vector<std::string>{"A2", "B", "A" + std::to_string(SIGUSR1)}));

    // Without a method name every record of the target goes.
    calls.clear();
    app().removeObserver(a.get(), std::nullopt, SIGUSR1);
    ::kill(::getpid(), SIGUSR1);
    pump();
    EXPECT_EQ(calls, std::vector<std::string>{"B"});

    // -1 removes the target from every signal; the signal keeps being
    // caught, so it no longer ends the process.
    calls.clear();
    app().removeObserver(b.get(), std::nullopt, -1);
    EXPECT_EQ(b.use_count(), 1); // the records held it
    ::kill(::getpid(), SIGUSR1);
    pump();
    EXPECT_TRUE(calls.empty());
}

TEST(Signals, DisableAndEnableAreCounted)
{
    auto target = std::make_shared<int>(0);
    int delivered = 0;
    app().addObserver(
        target, "count:", [&](int) { ++delivered; }, SIGUSR2);

    EXPECT_TRUE(app().disableSignals());
    EXPECT_FALSE(app().disableSignals());
    EXPECT_FALSE(app().deliverSignals());
    ::kill(::getpid(), SIGUSR2);
    ::kill(::getpid(), SIGUSR2);
    pump();
    EXPECT_EQ(delivered, 0);

    EXPECT_FALSE(app().enableSignals()); // still disabled once
    EXPECT_FALSE(app().deliverSignals());
    pump();
    EXPECT_EQ(delivered, 0);

    EXPECT_TRUE(app().enableSignals());
    EXPECT_TRUE(app().deliverSignals());
    pump();
    EXPECT_EQ(delivered, 1); // what arrived while off, once

    EXPECT_FALSE(app().enableSignals()); // unbalanced: answers NO, stays on
    EXPECT_TRUE(app().deliverSignals());
    ::kill(::getpid(), SIGUSR2);
    pump();
    EXPECT_EQ(delivered, 2);

    app().setDeliverSignals(false);
    EXPECT_FALSE(app().deliverSignals());
    app().setDeliverSignals(true);
    EXPECT_TRUE(app().deliverSignals());
    app().removeObserver(target.get(), std::nullopt, -1);
}

TEST(Signals, ObserverThatThrowsIsLoggedAndTheNextOneRuns)
{
    auto quiet = std::make_shared<int>(0);
    auto loud = std::make_shared<int>(0);
    bool quietCalled = false;
    app().addObserver(
        quiet, "quiet:", [&](int) { quietCalled = true; }, SIGHUP);
    app().addObserver(
        loud, "loud:", [](int) { throw std::runtime_error("boom"); }, SIGHUP);
    app().takeLines();
    ::kill(::getpid(), SIGHUP);
    pump();
    EXPECT_TRUE(quietCalled);
    auto lines = app().takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("1 -[QMApplication signalDidFire]::", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" Exception: boom Backtrace: (0x"), std::string::npos) << lines[0];
    app().removeObserver(quiet.get(), std::nullopt, -1);
    app().removeObserver(loud.get(), std::nullopt, -1);
}

TEST(Signals, ProxiesRunOnTheirQueue)
{
    std::atomic<int> onMain{0};
    auto mainProxy = app().addObserverForSignal(SIGURG, std::nullopt, [&](int sig) {
        onMain = (RunLoop::isMainThread() && Queue::main().isCurrent() && sig == SIGURG) ? 1 : -1;
    });
    Queue serial = Queue::serial("test.signals");
    Semaphore done;
    std::atomic<int> onSerial{0};
    auto serialProxy = app().addObserverForSignal(SIGURG, serial, [&](int) {
        onSerial = serial.isCurrent() && !RunLoop::isMainThread() ? 1 : -1;
        done.signal();
    });
    ::kill(::getpid(), SIGURG);
    pump();
    ASSERT_TRUE(done.waitFor(std::chrono::seconds(5)));
    pump(0.05); // the main queue's block
    EXPECT_EQ(onMain.load(), 1);
    EXPECT_EQ(onSerial.load(), 1);

    app().removeObserverForSignal(SIGURG, mainProxy);
    app().removeObserverForSignal(SIGURG, serialProxy);
    EXPECT_EQ(mainProxy.use_count(), 1);
}

std::string statusField(pid_t pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(name.size() + 1);
    }
    return "<none>";
}

TEST(Signals, SigintStopsASpawnedChildOfAnObservingParent)
{
    auto target = std::make_shared<int>(0);
    app().addObserver(
        target, "interrupt:", [](int) {}, SIGINT);
    // The parent also ignores one signal outright.
    struct sigaction ignore
    {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGQUIT, &ignore, &saved);

    for (bool terminal : {false, true}) {
        char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};
        pid_t pid = -1;
        int master = -1;
        ASSERT_EQ(QMSpawnProcess("/bin/sleep", argv, 0, &pid, terminal ? &master : nullptr), 0);
        ASSERT_GT(pid, 0);
        // The child blocks nothing and ignores neither SIGINT nor SIGQUIT.
        const uint64_t mine = (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1));
        EXPECT_EQ(std::stoull(statusField(pid, "SigBlk"), nullptr, 16), 0u);
        EXPECT_EQ(std::stoull(statusField(pid, "SigIgn"), nullptr, 16) & mine, 0u);
        ASSERT_EQ(::kill(pid, SIGINT), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGINT);
        if (master >= 0)
            ::close(master);
    }
    ::sigaction(SIGQUIT, &saved, nullptr);
    app().removeObserver(target.get(), std::nullopt, -1);
}

} // namespace
