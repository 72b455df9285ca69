// Start-up, the framework's loop and termination, seen from outside: the
// test program is run through the shared start function in each mode.

#include "platform/spawn.h"

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kr;

namespace {

CapturedOutput runMode(const std::string &mode, std::vector<std::string> words = {})
{
    SpawnOptions options;
    options.argv = {KR_FRAMEWORK_APP};
    options.argv.insert(options.argv.end(), words.begin(), words.end());
    options.environment = std::vector<std::string>{"KR_APP_MODE=" + mode, "PATH=/usr/bin:/bin"};
    auto result = captureOutput(options);
    EXPECT_TRUE(result) << (result ? "" : result.error().describe());
    return result ? *result : CapturedOutput{};
}

TEST(Application, NoClassAndNoneRegisteredAnswers22)
{
    auto run = runMode("noclass");
    EXPECT_EQ(run.status.code, 22);
    EXPECT_EQ(run.out, "");
}

TEST(Application, DefaultedClassIsNotTheSharedObject)
{
    auto run = runMode("defaulted");
    EXPECT_TRUE(run.status.success()) << run.err;
    EXPECT_NE(run.out.find("SHARED-NULL 1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("SECOND-SHARED 1\n"), std::string::npos) << run.out;
    // A later object does not replace the shared one but resets the date.
    EXPECT_NE(run.out.find("THIRD-SHARED 0 DATE-RESET 1\n"), std::string::npos) << run.out;
}

TEST(Application, StartUpStepsThatThrowAreLoggedAndSurvived)
{
    auto run = runMode("steps");
    // The failing will-finish hook is logged with its location and a
    // backtrace, and the later steps still run; the exit status is the one
    // given to terminate.
    EXPECT_EQ(run.status.code, 3) << run.out << run.err;
    EXPECT_NE(run.out.find("LOG 1 Exception @ 459: will-finish failed Backtrace: (0x"),
              std::string::npos)
        << run.out;
    // The observer of the will-finish notification threw too.
    EXPECT_NE(run.out.find("Exception: observer failed Backtrace: (0x"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("DID-FINISH launchComplete=1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("WILL-TERMINATE main=1\n"), std::string::npos) << run.out;
}

TEST(Application, TerminateFromAWorkerExitsOnceOnTheMainThread)
{
    auto run = runMode("terminate-worker");
    EXPECT_EQ(run.status.code, 5) << run.out << run.err;
    // The worker's call returned at once; the exit happened on the main
    // thread, with the hook run once although it calls terminate again.
    EXPECT_NE(run.out.find("WORKER-RETURNED\n"), std::string::npos) << run.out;
    const auto first = run.out.find("WILL-TERMINATE main=1\n");
    EXPECT_NE(first, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("WILL-TERMINATE", first + 1), std::string::npos) << run.out;
}

TEST(Application, ExternalSignalReachesObserversWhateverThreadTheKernelPicks)
{
    // The program has a thread from before its first observer; a signal sent
    // to the process from outside must still reach the observer, several
    // times in a row.
    for (int round = 0; round < 5; ++round) {
        SpawnOptions options;
        options.argv = {KR_FRAMEWORK_APP};
        options.environment = std::vector<std::string>{"KR_APP_MODE=signals-external"};
        options.stdoutMode = ChildIo::Pipe;
        auto child = spawnProcess(options);
        ASSERT_TRUE(child) << child.error().describe();
        std::string out;
        char buf[256];
        auto readUntil = [&](const std::string &want) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (out.find(want) == std::string::npos
                   && std::chrono::steady_clock::now() < deadline) {
                pollfd p{child->stdoutFd.get(), POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                ssize_t n = ::read(child->stdoutFd.get(), buf, sizeof buf);
                if (n <= 0)
                    break;
                out.append(buf, size_t(n));
            }
            return out.find(want) != std::string::npos;
        };
        ASSERT_TRUE(readUntil("READY\n")) << out;
        ASSERT_EQ(::kill(child->pid, SIGUSR1), 0);
        EXPECT_TRUE(readUntil("SIGNAL " + std::to_string(SIGUSR1) + "\n")) << out;
        auto status = waitForExit(child->pid);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success()) << "signaled " << status->signal;
    }
}

} // namespace
