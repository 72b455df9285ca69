// Open requests between starts of Korvane on a private session bus: the
// first start owns the name and serves OpenFiles and Activate, a later one
// finds it taken and hands its items over, its exit status the answer; the
// real program as the later start; the command line's item words.

#include "app/openrequests.h"
#include "platform/runloop.h"
#include "platform/spawn.h"
#include "tests/support/privatesessionbus.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace kr;
using namespace kr::app;
using kr::test::PrivateSessionBus;

namespace {

// Runs `work` on a thread while the main run loop serves; answers its
// result.
int whileServing(const std::function<int()> &work)
{
    // The worker writes the result before it sets the flag, and the result is read only after
    // join(), so the plain int needs no lock. It stays -1 until the work has answered, a value no
    // test here expects.
    std::atomic<bool> done{false};
    int result = -1;
    std::thread worker([&] {
        result = work();
        done = true;
    });
    // The first start lives in this same process and answers from the main loop. A handover made
    // on the main thread would block the loop that has to answer it, hence the worker. The
    // deadline bounds the serving; join() still waits for the work to return.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done && std::chrono::steady_clock::now() < deadline)
        RunLoop::main().runOnce(std::chrono::milliseconds(20));
    worker.join();
    return result;
}

} // namespace

TEST(OpenRequests, TheItemWordsAreThoseAfterTheOptionsMadeAbsolute)
{
    struct Case
    {
        std::vector<std::string> words;
        std::vector<std::string> items;
    };
    // A word with a dash takes the next word as its value unless that one starts with a dash too:
    // in "-flag -other x y" the x belongs to -other and y is the item. Pairs written with "=" are
    // skipped, spaced or not. The first item or "--" ends the options, after which words with a
    // dash are items as well.
    const std::vector<Case> cases = {
        {{"Korvane"}, {}},
        {{"Korvane", "/a/b", "c"}, {"/a/b", "/work/c"}},
        {{"Korvane", "-key", "value", "/x"}, {"/x"}},
        {{"Korvane", "-flag", "-other", "x", "y"}, {"/work/y"}},
        {{"Korvane", "key=value", "y"}, {"/work/y"}},
        {{"Korvane", "-key", "=", "v", "/z"}, {"/z"}},
        {{"Korvane", "--", "-named"}, {"/work/-named"}},
        {{"Korvane", "first", "-not-an-option"}, {"/work/first", "/work/-not-an-option"}},
        {{"Korvane", "-only"}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(openArguments(c.words, "/work"), c.items) << c.words.back();
    // With the root as working folder the slash must not be doubled.
    EXPECT_EQ(openArguments({"Korvane", "d"}, "/"), std::vector<std::string>{"/d"});
}

TEST(OpenRequests, ASecondStartHandsItsItemsToTheFirstAndEndsWithTheAnswer)
{
    KR_REQUIRE_PROGRAM("dbus-daemon");
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());

    std::vector<std::vector<std::string>> opened;
    int activations = 0;
    // Captured by reference, so the test changes the first start's reply between handovers without
    // claiming the name again.
    bool answer = true;
    OpenRequests first(bus.address());
    OpenRequests::Handlers handlers;
    handlers.openFiles = [&](const std::vector<std::string> &paths) {
        opened.push_back(paths);
        return answer;
    };
    handlers.activate = [&] { ++activations; };
    ASSERT_EQ(first.claim(handlers), OpenRequests::Claim::Owner);

    OpenRequests second(bus.address());
    // Empty handlers will do, because a start that finds the name taken serves no requests.
    ASSERT_EQ(second.claim({}), OpenRequests::Claim::Taken);
    // The second path has a space in it and must arrive as one item, and a handover with items
    // must not also count as an activation.
    EXPECT_EQ(whileServing([&] { return second.handOver({"/home/u/a", "/home/u/b c"}); }), 0);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], (std::vector<std::string>{"/home/u/a", "/home/u/b c"}));
    EXPECT_EQ(activations, 0);

    // Refused items: status 1.
    answer = false;
    // This one hands over without claiming the name first; a claim is no precondition.
    OpenRequests third(bus.address());
    EXPECT_EQ(whileServing([&] { return third.handOver({"/home/u/a"}); }), 1);
    EXPECT_EQ(opened.size(), 2u);

    // Without items the first start is raised.
    EXPECT_EQ(whileServing([&] { return third.handOver({}); }), 0);
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(opened.size(), 2u);
}

TEST(OpenRequests, WithoutABusAStartRunsAloneAndAHandOverFails)
{
    kr::test::TempDir dir;
    // No socket exists at this path, so the connection fails at once. This half needs no
    // dbus-daemon and therefore comes before the check that may skip the rest.
    OpenRequests alone("unix:path=" + dir.path() + "/no-bus");
    EXPECT_EQ(alone.claim({}), OpenRequests::Claim::NoBus);
    EXPECT_EQ(alone.handOver({"/x"}), 1);

    // A bus where nobody owns the name: nothing to hand over to.
    KR_REQUIRE_PROGRAM("dbus-daemon");
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    OpenRequests orphan(bus.address());
    // The bus works but nobody answers under the name. Both forms, with items and without, have to
    // report failure as status 1.
    EXPECT_EQ(orphan.handOver({"/x"}), 1);
    EXPECT_EQ(orphan.handOver({}), 1);
}

TEST(OpenRequests, TheProgramStartedASecondTimeHandsOverAndExits)
{
    KR_REQUIRE_PROGRAM("dbus-daemon");
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    kr::test::TempDir dir;

    std::vector<std::vector<std::string>> opened;
    int activations = 0;
    bool answer = true;
    OpenRequests first(bus.address());
    OpenRequests::Handlers handlers;
    handlers.openFiles = [&](const std::vector<std::string> &paths) {
        opened.push_back(paths);
        return answer;
    };
    handlers.activate = [&] { ++activations; };
    ASSERT_EQ(first.claim(handlers), OpenRequests::Claim::Owner);

    // Starts the real program with the given words and returns its exit status, while the main
    // loop serves the first start in this process.
    auto run = [&](std::vector<std::string> arguments) {
        SpawnOptions options;
        options.argv = {KR_KORVANE};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        // Relative words are made absolute against this folder, so notes.txt arrives as a path
        // inside it. The file is never created, and the handover passes the name on all the same.
        options.workingDirectory = dir.path();
        std::vector<std::string> environment = childEnvironment();
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
        // The offscreen platform lets the program start on a machine without a display.
        environment.push_back("QT_QPA_PLATFORM=offscreen");
        // LeakSanitizer ends a program that leaks with an exit code of its own, which would hide
        // the answer the test reads from the status.
        environment.push_back("LSAN_OPTIONS=suppressions=" KR_SOURCE_DIR
                              "/app/tests/lsan-system.supp");
        options.environment = environment;
        options.stdinMode = ChildIo::Null;
        return whileServing([&] {
            auto child = spawnProcess(options);
            if (!child)
                return -1;
            auto status = waitForExit(child->pid);
            // A failed wait or a death by signal becomes -1, so a crash cannot pass for the
            // answers 0 and 1.
            return status && !status->signaled ? status->code : -1;
        });
    };

    EXPECT_EQ(run({"notes.txt", "/srv/data"}), 0);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], (std::vector<std::string>{dir.path() + "/notes.txt", "/srv/data"}));
    answer = false;
    EXPECT_EQ(run({"/srv/data"}), 1);
    EXPECT_EQ(opened.size(), 2u);
    // Without words the program asks the first start to come forward, and no further open request
    // is recorded.
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(opened.size(), 2u);
}
