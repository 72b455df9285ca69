// The product logger: lines reach the daemon sink at level 0 with the
// build's prefix, in order, formatted when logged; without a sink, or when
// the sink throws, the bare line goes to the local fallback.

#include "platform/spawn.h"
#include "productfixture.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <syslog.h>

using namespace kr;
using namespace kr::test;

namespace {

// Keeps the lines it is given so that tests can compare them. The list is guarded by a mutex
// because a line may arrive on another thread than the one that reads the list.
class FakeDaemonSink : public DaemonLogSink
{
public:
    struct Line
    {
        int level;
        std::string text;
    };
    void logWithLevel(int level, const std::string &message) override
    {
        // Throws before anything is stored, so a failed line never shows up in lines().
        if (m_throw)
            throw std::runtime_error("connection broke");
        std::lock_guard lock(m_mutex);
        m_lines.push_back({level, message});
    }
    // Returns a copy made under the lock, which callers can walk through while further lines
    // arrive.
    std::vector<Line> lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // Read without the lock, so set it before the sink is installed.
    bool m_throw = false;

private:
    std::mutex m_mutex;
    std::vector<Line> m_lines;
};

class ProductLogger : public ::testing::Test
{
protected:
    void SetUp() override
    {
        (void) app();
        // The order matters: a line still pending from an earlier test would otherwise reach the
        // system log after it was cleared and spoil the counts.
        ASSERT_TRUE(KRLogFlush());
        world().systemLog->clear();
        KRLogger::shared().setBuild(ProductBuild::MainApplication);
    }
    void TearDown() override
    {
        // Flush while the test's sink is still installed. If the sink were taken away first,
        // pending lines would end up in the local fallback instead.
        EXPECT_TRUE(KRLogFlush());
        KRLogger::shared().setDaemonSink(nullptr);
        KRLogger::shared().setBuild(ProductBuild::MainApplication);
        // The defaults are shared by the whole test program, and a log_level left behind would
        // switch debug lines on in other tests.
        standardUserDefaults()->remove("log_level");
    }
};

} // namespace

TEST_F(ProductLogger, SinkGetsLevelZeroAndTheBuildsPrefix)
{
    const struct
    {
        ProductBuild build;
        const char *expected;
    } cases[] = {
        {ProductBuild::MainApplication, "disk0 mounted 3"},
        {ProductBuild::Agent, "(M) disk0 mounted 3"},
        {ProductBuild::Shell, "(S) disk0 mounted 3"},
    };
    for (const auto &c : cases) {
        // A new sink for each build, so that exactly one line is expected every time. The flush at
        // the end of each pass makes sure that no line is still under way when the sink and the
        // build change.
        auto sink = std::make_shared<FakeDaemonSink>();
        KRLogger::shared().setDaemonSink(sink);
        KRLogger::shared().setBuild(c.build);
        KRLog("%s mounted %d", "disk0", 3);
        ASSERT_TRUE(KRLogFlush());
        auto lines = sink->lines();
        ASSERT_EQ(lines.size(), 1u) << c.expected;
        EXPECT_EQ(lines[0].level, 0);
        EXPECT_EQ(lines[0].text, c.expected);
    }
    // Nothing went to the local fallback.
    EXPECT_TRUE(world().systemLog->lines().empty());
}

TEST_F(ProductLogger, FrameworkLogCallsOfAnyLevelReachTheSinkAtLevelZero)
{
    auto sink = std::make_shared<FakeDaemonSink>();
    KRLogger::shared().setDaemonSink(sink);
    // Logged at level 1 but expected at 0 below: the caller's level is not passed on to the sink.
    app().logWithLevel(1, "from the framework");
    app().logf("count %u", 9u);
    ASSERT_TRUE(KRLogFlush());
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 0);
    EXPECT_EQ(lines[0].text, "from the framework");
    EXPECT_EQ(lines[1].text, "count 9");
}

TEST_F(ProductLogger, LinesFromManyThreadsKeepEachThreadsOrder)
{
    auto sink = std::make_shared<FakeDaemonSink>();
    KRLogger::shared().setDaemonSink(sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                KRLog("%d %d", t, i);
        });
    }
    for (auto &thread : threads)
        thread.join();
    ASSERT_TRUE(KRLogFlush());
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 400u);
    // The next number expected from each thread. Threads may interleave freely: "2 0", "0 0", "2
    // 1" passes, while "2 1" ahead of "2 0" fails.
    int next[4] = {0, 0, 0, 0};
    for (const auto &line : lines) {
        int t = -1, i = -1;
        // Both numbers must be read before t is used as an index, as it starts at -1.
        ASSERT_EQ(std::sscanf(line.text.c_str(), "%d %d", &t, &i), 2);
        EXPECT_EQ(i, next[t]++) << "thread " << t;
    }
}

TEST_F(ProductLogger, TextIsFormattedWhenLogged)
{
    auto sink = std::make_shared<FakeDaemonSink>();
    KRLogger::shared().setDaemonSink(sink);
    {
        // By the time of the flush this string has been overwritten and destroyed. A logger that
        // kept the pointer and formatted later would print something else or read freed memory.
        std::string changing = "before";
        KRLog("value %s", changing.c_str());
        changing.assign(64, 'x'); // and then freed
    }
    ASSERT_TRUE(KRLogFlush());
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_EQ(sink->lines()[0].text, "value before");
}

TEST_F(ProductLogger, ASinkThatThrowsSendsTheBareLineToTheFallback)
{
    auto sink = std::make_shared<FakeDaemonSink>();
    sink->m_throw = true;
    KRLogger::shared().setDaemonSink(sink);
    // The agent is used because its lines normally carry "(M) "; with the main application, which
    // has no prefix, a bare line could not be told from a prefixed one.
    KRLogger::shared().setBuild(ProductBuild::Agent);
    KRLog("lost connection %d", 1);
    ASSERT_TRUE(KRLogFlush());
    auto local = world().systemLog->lines();
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].text, "lost connection 1"); // without "(M) "
    EXPECT_EQ(local[0].priority, LOG_ERR);
}

TEST_F(ProductLogger, WithoutASinkTheSystemLogGetsTheLine)
{
    // No sink is installed here, since TearDown takes it away after each test of this fixture.
    KRLog("no daemon");
    ASSERT_TRUE(KRLogFlush());
    auto local = world().systemLog->lines();
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].text, "no daemon");
}

TEST_F(ProductLogger, DebugLinesOnlyWithAPositiveLogLevel)
{
    auto sink = std::make_shared<FakeDaemonSink>();
    KRLogger::shared().setDaemonSink(sink);
    const struct
    {
        // No value means that the key is absent from the defaults, which must act like 0. Negative
        // levels keep debug lines off as well.
        std::optional<int> level;
        bool logged;
    } cases[] = {{std::nullopt, false}, {0, false}, {-1, false}, {1, true}, {5, true}};
    // A running total, because one sink serves all cases: 0, 0, 0, 1 and then 2.
    size_t expected = 0;
    for (const auto &c : cases) {
        if (c.level)
            standardUserDefaults()->set("log_level", *c.level);
        else
            standardUserDefaults()->remove("log_level");
        KRDebugLog("debug %d", c.level.value_or(99));
        ASSERT_TRUE(KRLogFlush());
        expected += c.logged ? 1 : 0;
        EXPECT_EQ(sink->lines().size(), expected) << "log_level " << c.level.value_or(99);
    }
}

// Each front end's program without a daemon: the window-system builds write
// to the system log (the test program's stand-in prints "SYSLOG <priority>
// <text>" on its standard output), the shell to standard error.
TEST(ProductLoggerProgram, LocalFallbackOfEachBuild)
{
    // Both streams are compared in full, so each case also shows that nothing was written to the
    // other one. The 3 is the value of LOG_ERR, the priority the fallback uses above.
    const struct
    {
        const char *build;
        const char *out;
        const char *err;
    } cases[] = {
        {"main", "SYSLOG 3 hello 42\n", ""},
        {"agent", "SYSLOG 3 hello 42\n", ""},
        {"shell", "", "hello 42\n"},
    };
    for (const auto &c : cases) {
        auto run = captureOutput({KR_PRODUCT_APP, c.build, "log"});
        // A program that could not be run at all ends the test here; one that ran and failed is
        // reported by the next check, with its error output.
        ASSERT_TRUE(run) << run.error().describe();
        EXPECT_TRUE(run->status.success()) << c.build << ": " << run->err;
        EXPECT_EQ(run->out, c.out) << c.build;
        EXPECT_EQ(run->err, c.err) << c.build;
    }
}

// Only the main application moves the old support folder at start-up.
TEST(ProductStartUpProgram, SupportFolderMovesInTheMainApplicationOnly)
{
    for (const char *build : {"main", "agent", "shell"}) {
        // A new directory for each build, as the move made by the main application would otherwise
        // be seen by the builds after it.
        TempDir data;
        ASSERT_TRUE(makeDirectories(data.file("com.quenmoor.Korvane3LE")));
        SpawnOptions options;
        options.argv = {KR_PRODUCT_APP, build, "startup"};
        // Both variables point to the temporary directory, so the program works on the folder made
        // above and not on the one of the user running the tests.
        options.environment = std::vector<std::string>{
            "XDG_DATA_HOME=" + data.path(), "HOME=" + data.path(), "PATH=/usr/bin:/bin"};
        auto run = captureOutput(options);
        ASSERT_TRUE(run) << run.error().describe();
        EXPECT_TRUE(run->status.success()) << build << ": " << run->err;
        EXPECT_EQ(run->out, "FORMATTER 7\n") << build;
        // After a move the old name remains as a symbolic link and "Korvane" is a real directory.
        // In the other two builds the old folder must still be a directory itself, and "Korvane"
        // must not exist.
        const bool moved = std::filesystem::is_symlink(data.file("com.quenmoor.Korvane3LE"));
        EXPECT_EQ(moved, std::string(build) == "main") << build;
        EXPECT_EQ(std::filesystem::is_directory(data.file("Korvane")), moved) << build;
    }
}
