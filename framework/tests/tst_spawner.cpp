// The process spawner and task capture.

#include "framework/spawner.h"
#include "platform/spawn.h"
#include "tests/support/tempdir.h"

#include <cerrno>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kr;

namespace {

// Reads the terminal's controlling side until the child has gone (EIO).
std::string readTerminal(int master)
{
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            break;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0)
            out.append(buf, size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    return out;
}

// Catches what a call writes on standard error.
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), 2);
    }
    std::string take()
    {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        std::string text;
        std::rewind(m_file);
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0)
            text.append(buf, n);
        std::fclose(m_file);
        return text;
    }

private:
    int m_saved = -1;
    std::FILE *m_file = nullptr;
};

bool hasWord(const std::string &text, const std::string &word)
{
    // stty -a separates its settings with blanks, semicolons and newlines.
    std::string padded = " " + text + " ";
    for (auto &c : padded)
        if (c == '\n' || c == '\r' || c == ';')
            c = ' ';
    return padded.find(" " + word + " ") != std::string::npos;
}

TEST(Spawner, TerminalChildSeesTheModesOfItsFlags)
{
    for (unsigned flags : {0u, unsigned(QMSpawnLineMode)}) {
        char *argv[] = {const_cast<char *>("stty"), const_cast<char *>("-a"), nullptr};
        pid_t pid = 0;
        int master = -1;
        ASSERT_EQ(QMSpawnProcess("/bin/stty", argv, flags, &pid, &master), 0);
        ASSERT_GT(pid, 0);
        ASSERT_GE(master, 0);
        EXPECT_TRUE(::isatty(master));
        EXPECT_TRUE(::fcntl(master, F_GETFD) & FD_CLOEXEC);
        const std::string out = readTerminal(master);
        ::close(master);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        EXPECT_TRUE(hasWord(out, "-echo")) << out;
        EXPECT_TRUE(hasWord(out, flags & QMSpawnLineMode ? "icanon" : "-icanon")) << out;
    }
}

TEST(Spawner, NoArgumentVectorWaitAndMissingProgram)
{
    test::TempDir dir;
    const std::string script = dir.file("show-args");
    std::ofstream(script) << "#!/bin/sh\necho \"$0:$#\"\n";
    ::chmod(script.c_str(), 0755);

    pid_t pid = 0;
    int master = -1;
    ASSERT_EQ(QMSpawnProcess(script.c_str(), nullptr, QMSpawnWait, &pid, &master), 0);
    EXPECT_EQ(pid, -1); // waited for
    const std::string out = readTerminal(master);
    ::close(master);
    EXPECT_EQ(out, script + ":0\r\n");

    StderrCapture capture;
    const int err = QMSpawnProcess("/nonexistent/program", nullptr, 0, &pid, nullptr);
    const std::string lines = capture.take();
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(lines, "posix_spawn failed for /nonexistent/program (2)\n");
}

TEST(Spawner, ExecReplacesTheProcessWithCleanSignals)
{
    SpawnOptions options;
    options.argv = {KR_FRAMEWORK_APP};
    options.environment = std::vector<std::string>{"KR_APP_MODE=exec"};
    auto run = captureOutput(options);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->status.success()) << run->out << run->err;
    EXPECT_EQ(run->out.find("EXEC-FAILED"), std::string::npos) << run->out;
    const uint64_t mine = (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1));
    auto field = [&](const std::string &name) {
        auto at = run->out.find(name + ":");
        return at == std::string::npos
                   ? ~0ull
                   : std::stoull(run->out.substr(at + name.size() + 1), nullptr, 16);
    };
    EXPECT_EQ(field("SigBlk"), 0u) << run->out;
    EXPECT_EQ(field("SigIgn") & mine, 0u) << run->out;
}

TEST(TaskCapture, OutputAndErrorTogether)
{
    auto both = outputDataForTaskAtPath("/bin/sh", {"-c", "echo out; echo err >&2; echo more"});
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, "out\nerr\nmore\n");
    EXPECT_EQ(outputStringForTaskAtPath("/bin/true"), "");
    EXPECT_TRUE(outputDataForTaskAtPath("/bin/true").has_value());
}

TEST(TaskCapture, LargeInputAndOutputDoNotDeadlock)
{
    // cat writes before it has read all its input: both pipes fill up
    // unless input and output are served together.
    std::string input(4 << 20, '\0');
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = char('a' + i % 26);
    auto out = outputDataForTaskAtPath("/bin/cat", {}, input);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), input.size());
    EXPECT_TRUE(*out == input);
}

TEST(TaskCapture, ProgramsThatCannotRun)
{
    test::TempDir dir;
    const std::string plain = dir.file("not-executable");
    std::ofstream(plain) << "#!/bin/sh\necho hi\n";
    EXPECT_FALSE(outputDataForTaskAtPath(""));
    EXPECT_FALSE(outputDataForTaskAtPath("/nonexistent/tool"));
    EXPECT_FALSE(outputDataForTaskAtPath(plain));
    EXPECT_FALSE(outputDataForTaskAtPath(dir.path())); // a folder
    EXPECT_EQ(outputStringForTaskAtPath("/nonexistent/tool"), "");
}

} // namespace

namespace {

TEST(TaskCapture, ChildrenOfRootGetACleanEnvironment)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: only children of root get the fixed environment";
    ::setenv("PERL5OPT", "-Mplanted", 1);
    auto out = outputStringForTaskAtPath("/usr/bin/env");
    ::unsetenv("PERL5OPT");
    EXPECT_EQ(out.find("PERL5OPT"), std::string::npos) << out;
    EXPECT_NE(out.find("LANG=C.UTF-8"), std::string::npos) << out;
}

} // namespace
