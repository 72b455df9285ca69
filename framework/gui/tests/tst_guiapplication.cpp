// The window-system forms started through the shared start function in a
// program of their own (offscreen): start-up, the main-queue bridge onto
// Qt's loop, waiting in the loop, and the menu-bar form.

#include "platform/spawn.h"

#include <string>

#include <gtest/gtest.h>

using namespace kr;

namespace {

CapturedOutput runMode(const std::string &mode, std::vector<std::string> words = {})
{
    SpawnOptions options;
    options.argv = {KR_GUI_APP};
    options.argv.insert(options.argv.end(), words.begin(), words.end());
    std::vector<std::string> env = {"KR_APP_MODE=" + mode,
                                    "QT_QPA_PLATFORM=offscreen",
                                    "NO_AT_BRIDGE=1",
                                    "PATH=/usr/bin:/bin",
                                    "XDG_RUNTIME_DIR=/tmp"};
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "HOME"}) {
        if (const char *v = std::getenv(keep))
            env.push_back(std::string(keep) + "=" + v);
    }
    options.environment = env;
    auto result = captureOutput(options);
    EXPECT_TRUE(result) << (result ? "" : result.error().describe());
    return result ? *result : CapturedOutput{};
}

bool has(const std::string &out, const std::string &line)
{
    return out.find(line + "\n") != std::string::npos;
}

size_t count(const std::string &out, const std::string &what)
{
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
        ++n;
    return n;
}

long long number(const std::string &out, const std::string &key)
{
    const auto at = out.find(key + "=");
    if (at == std::string::npos)
        return -1;
    return std::atoll(out.c_str() + at + key.size() + 1);
}

TEST(GuiApplication, DefaultedFormBuildsTheInterfaceAndItsControllerBecomesShared)
{
    auto run = runMode("gui", {"-disk", "sda", "--fast"});
    ASSERT_TRUE(run.status.success()) << run.out << run.err;
    // The first object is un-shared before the interface is built, so the
    // controller the builder makes becomes the shared object.
    EXPECT_TRUE(has(run.out, "SHARED-BEFORE-INTERFACE none")) << run.out;
    EXPECT_TRUE(has(run.out, "CONTROLLER-SHARED 1")) << run.out;
    EXPECT_TRUE(has(run.out, "WILL-FINISH")) << run.out;
    EXPECT_TRUE(has(run.out, "OPTIONS disk=sda fast=fast")) << run.out;
    EXPECT_TRUE(has(run.out, "LAUNCH-COMPLETE 1 gui=1")) << run.out;
    EXPECT_EQ(count(run.out, "WILL-TERMINATE main=1"), 1u) << run.out;
}

TEST(GuiApplication, MainQueueTimersDescriptorsAndSignalsRunInTheGuiLoop)
{
    auto run = runMode("bridge");
    EXPECT_TRUE(run.status.success())
        << "code " << run.status.code << " signal " << run.status.signal << "\n"
        << run.out << run.err;
    EXPECT_TRUE(has(run.out, "BLOCKS in-order=1 gui=1")) << run.out;
    EXPECT_TRUE(has(run.out, "TIMER gui=1")) << run.out;
    EXPECT_TRUE(has(run.out, "FD gui=1")) << run.out;
    EXPECT_TRUE(has(run.out, "SIGNAL 2 gui=1")) << run.out;
    // terminate from a worker returns at once; the process ends once, on
    // the main thread.
    EXPECT_TRUE(has(run.out, "TERMINATE-RETURNED")) << run.out;
    EXPECT_EQ(count(run.out, "WILL-TERMINATE"), 1u) << run.out;
    EXPECT_TRUE(has(run.out, "WILL-TERMINATE main=1")) << run.out;
}

TEST(GuiApplication, WaitInEventLoopRunsForItsTimeAndEndsOnAnException)
{
    auto run = runMode("wait");
    ASSERT_TRUE(run.status.success()) << run.out << run.err;
    // No events: the whole time; a block arriving meanwhile is dispatched.
    const auto waited = number(run.out, "WAIT elapsed");
    EXPECT_GE(waited, 400) << run.out;
    EXPECT_LT(waited, 2000) << run.out;
    EXPECT_NE(run.out.find("ran=1"), std::string::npos) << run.out;
    // A queued block that throws ends the wait and is logged at level 1.
    EXPECT_LT(number(run.out, "THROW elapsed"), 2500) << run.out;
    EXPECT_NE(run.out.find("LOG 1 -[NSApplication(QMExtensions) waitInEventLoopFor:]::"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Exception: queued block failed Backtrace: ("), std::string::npos)
        << run.out;
    // A worker thread waits on its own run loop.
    EXPECT_GE(number(run.out, "WORKER elapsed"), 200) << run.out;
}

TEST(GuiApplication, MenuBarFormParsesNoOptionsAndOutlivesItsLastWindow)
{
    auto run = runMode("menubar", {"-s"});
    ASSERT_TRUE(run.status.success()) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "AWAKE app=1")) << run.out;
    EXPECT_TRUE(has(run.out, "OPTIONS-NONE 1 shared=1")) << run.out;
    EXPECT_TRUE(has(run.out, "STILL-UP")) << run.out;
    EXPECT_EQ(count(run.out, "WILL-TERMINATE"), 1u) << run.out;
}

} // namespace
