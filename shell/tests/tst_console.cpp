// The console on a pseudo-terminal: input split over reads, bad input,
// unknown commands, help, in-place lines, errors, the input switch, alerts
// and the end of input.

#include "tests/support/ptysession.h"
#include "tests/support/testbed.h"

#include <fstream>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Runs the console program as a child process, types commands to it and compares what it prints
// with the expected text. The helper below starts it on a pseudo-terminal and hands over the
// session after the first prompt, so a test can type at once. From there tests pair send() with
// waitFor(), which keeps them in step with the child, and search output() for the finer points.
// Where input has to end at once or come from a file, the child runs without a terminal. The tests
// share no state, as each starts its own process.
PtySession startConsole()
{
    auto session = PtySession::start({KR_CONSOLE_APP});
    if (!session.ok())
        ADD_FAILURE() << session.error().describe();
    EXPECT_TRUE(session->waitFor("kr> "));
    return std::move(*session);
}

// The first prompt comes only after the launch has dropped what was typed
// before it: a line typed right after that prompt runs, however slow the
// launch was.
TEST(Console, ALineTypedRightAfterTheFirstPromptRuns)
{
    std::vector<std::string> env = childEnvironment();
    env.push_back("CONSOLE_SLOW_LAUNCH=1");
    // Losing the typed line would depend on timing, so three fresh processes give it more chances
    // to show.
    for (int round = 0; round < 3; ++round) {
        auto s = PtySession::start({KR_CONSOLE_APP}, env);
        ASSERT_TRUE(s.ok()) << s.error().describe();
        ASSERT_TRUE(s->waitFor("kr> ", 30s)) << s->output();
        s->send("say typed at once\n");
        ASSERT_TRUE(s->waitFor("typed at once\n", 30s)) << s->output();
        // A missing "launching" fails here too: find() then gives npos, which is larger than any
        // position.
        EXPECT_LT(s->output().find("launching"), s->output().find("kr> ")) << s->output();
    }
}

// Counts overlapping matches as well, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa".
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(Console, ALineSentInTwoPiecesRunsOnce)
{
    auto s = startConsole();
    s.send("sa");
    s.send("y hello there\n");
    ASSERT_TRUE(s.waitFor("hello there\n\nkr> "));
    s.send("say é");
    s.send("\xC3\xA9\n"); // the second character in its own read
    // C3 A9 is é in UTF-8, so the line must come back as "éé", joined from both pieces.
    ASSERT_TRUE(s.waitFor("é\xC3\xA9\n"));
    // The typed line holds these words too, so a count of 1 also means that the input is not
    // echoed.
    EXPECT_EQ(count(s.output(), "hello there"), 1u);
}

TEST(Console, BadInputAndUnknownCommandsAreReported)
{
    auto s = startConsole();
    // The bytes FF and FE occur nowhere in valid UTF-8.
    s.send("say \xFF\xFE\n");
    ASSERT_TRUE(s.waitFor("// Invalid input data received; UTF-8 string expected.\n"));
    ASSERT_TRUE(s.waitFor("kr> "));
    s.send("frobnicate now\n");
    ASSERT_TRUE(s.waitFor("// Unknown command \"frobnicate\".\n"));
    ASSERT_TRUE(s.waitFor("kr> "));
    s.send("\n"); // an empty line is skipped
    s.send("throw\n");
    s.send("say alive\n"); // typed while the last line still ran: kept
    ASSERT_TRUE(s.waitFor("alive\n"));
    EXPECT_EQ(s.output().find("Unknown command \"\""), std::string::npos);
}

TEST(Console, HelpPadsToTheLongestNameAndListsNoAlias)
{
    auto s = startConsole();
    s.send("help\n");
    ASSERT_TRUE(s.waitFor("kr> "));
    const std::string out = s.output();
    // The name column is 36 wide and the colon comes before the padding: "check" has 5 letters, so
    // 31 spaces follow its colon.
    const std::string pad(36 - 5, ' ');
    EXPECT_NE(out.find("\tcheck:" + pad + "   Check something.\n"), std::string::npos) << out;
    // An option's text starts 44 characters after the tab (36 + 5 + 3), four further in than a
    // command's description at 40 (5 + 1 + 31 + 3).
    EXPECT_NE(out.find("\t" + std::string(36, ' ') + "     " + "   -l: The long form.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\thelp:" + std::string(36 - 4, ' ') + "   Display this help.\n"),
              std::string::npos);
    // A command without a description gets neither colon nor padding.
    EXPECT_NE(out.find("\tquit\n"), std::string::npos);
    // The tab ties the search to the start of an entry, so the same word inside a description
    // would not count.
    EXPECT_EQ(out.find("\texit"), std::string::npos);
    EXPECT_EQ(out.find("\t?"), std::string::npos);
    EXPECT_EQ(out.find("\t941F318E"), std::string::npos);
}

TEST(Console, InPlaceLinesOverwriteEachOtherWhileInputIsOff)
{
    auto s = startConsole();
    // Three texts of 5 characters: each later one is preceded by 5 backspaces, the length of the
    // text it overwrites.
    s.send("progress 5 3\n");
    ASSERT_TRUE(s.waitFor("done\n"));
    const std::string out = s.output();
    // A normal line after in-place ones just follows them.
    EXPECT_NE(out.find("aaaaa\b\b\b\b\bbbbbb\b\b\b\b\bcccccdone\n"), std::string::npos) << out;
    ASSERT_TRUE(s.waitFor("kr> "));
    // Longer than 1023 characters: a newline instead of backspaces.
    s.send("progress 1100 2\n");
    ASSERT_TRUE(s.waitFor("done\n"));
    EXPECT_NE(s.output().find(std::string(1100, 'a') + "\n" + std::string(1100, 'b')),
              std::string::npos);
    ASSERT_TRUE(s.waitFor("kr> "));
    // A marker inside a text is printed as it is.
    s.send("say volume:n:name\n");
    ASSERT_TRUE(s.waitFor("volume:n:name\n"));
}

TEST(Console, ErrorsCarryTheMarkOnlyOnATerminal)
{
    auto s = startConsole();
    s.send("err broken\n");
    ASSERT_TRUE(s.waitFor("// broken\n"));

    TempDir dir;
    // Only the error stream goes to the file; prompt and input stay on the terminal. With exec the
    // console replaces the shell, so the exit awaited below is its own.
    auto redirected = PtySession::start(
        {"/bin/sh", "-c", std::string("exec ") + KR_CONSOLE_APP + " 2>" + dir.file("err.txt")});
    ASSERT_TRUE(redirected.ok());
    ASSERT_TRUE(redirected->waitFor("kr> "));
    redirected->send("err into a file\n");
    redirected->send("say next\n");
    // The error itself never shows on the terminal, so the reply to the command after it tells
    // that it was handled.
    ASSERT_TRUE(redirected->waitFor("next\n"));
    redirected->send("quit\n");
    // The file is read only after the exit, when nothing more can be written to it.
    ASSERT_TRUE(redirected->waitForExit());
    std::ifstream in(dir.file("err.txt"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("into a file\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("// "), std::string::npos) << text;
}

TEST(Console, InputSwitchedOffTwiceNeedsTwoSwitchOns)
{
    auto s = startConsole();
    s.mark();
    s.send("twice\n");
    // After one switch-on the text ends with a newline and no prompt; the
    // prompt comes with the second.
    ASSERT_TRUE(s.waitFor("still off\n\nkr> "));
    // The text awaited above has a second newline before the prompt, so it does not match this
    // one.
    EXPECT_EQ(s.output().find("still off\nkr> "), std::string::npos);
    s.send("say back\n");
    ASSERT_TRUE(s.waitFor("back\n"));
}

TEST(Console, AlertsOfferTheButtonsAndAskAgainAfterAWrongAnswer)
{
    auto s = startConsole();
    s.send("ask\n");
    ASSERT_TRUE(s.waitFor("Proceed?\n Other / Cancel / Continue: "));
    // This names none of the buttons, so the whole question must come again.
    s.send("maybe\n");
    ASSERT_TRUE(s.waitFor("Proceed?\n Other / Cancel / Continue: "));
    // Capitals are accepted although the button is shown as "Continue".
    s.send("CONTINUE\n");
    ASSERT_TRUE(s.waitFor("answer 1\n"));
    ASSERT_TRUE(s.waitFor("kr> "));
    s.send("ask\n");
    ASSERT_TRUE(s.waitFor("Continue: "));
    s.send("cancel\n");
    ASSERT_TRUE(s.waitFor("answer 0\n"));
    ASSERT_TRUE(s.waitFor("kr> "));
    s.send("ask\n");
    ASSERT_TRUE(s.waitFor("Continue: "));
    s.send("other\n");
    ASSERT_TRUE(s.waitFor("answer -1\n"));
}

TEST(Console, QuitAndEndOfInputExitZero)
{
    {
        auto s = startConsole();
        s.send("exit\n");
        auto status = s.waitForExit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success());
    }
    // Two ways to have no input: a pipe whose writing end is closed, and the null device, which
    // reads as ended from the start.
    for (ChildIo input : {ChildIo::Pipe, ChildIo::Null}) {
        SpawnOptions options;
        options.argv = {KR_CONSOLE_APP};
        options.stdinMode = input;
        options.stdoutMode = ChildIo::Pipe;
        options.stderrMode = ChildIo::Merge;
        auto child = spawnProcess(options);
        ASSERT_TRUE(child.ok());
        // While this end stayed open, the child would wait for input and the read loop below would
        // not finish.
        child->stdinFd.reset(); // end of input at once
        std::string out;
        char buffer[4096];
        ssize_t n;
        // Reading to the end before waiting for the exit keeps the child from blocking on a full
        // pipe.
        while ((n = ::read(child->stdoutFd.get(), buffer, sizeof buffer)) > 0)
            out.append(buffer, size_t(n));
        auto status = waitForExit(child->pid);
        ASSERT_TRUE(status.ok());
        EXPECT_TRUE(status->success()) << out;
    }
}

TEST(Console, CommandsFromAFileRunInOrder)
{
    TempDir dir;
    {
        // The inner block closes the stream, so both commands are in the file before the console
        // opens it.
        std::ofstream script(dir.file("commands.txt"));
        script << "say one\nsay two\n";
    }
    auto done = runCommand(std::string(KR_CONSOLE_APP) + " < " + dir.file("commands.txt"));
    // The file has no "quit": running out of commands must also end with status 0.
    EXPECT_EQ(done.status, 0);
    EXPECT_NE(done.out.find("one\n"), std::string::npos) << done.out;
    EXPECT_LT(done.out.find("one"), done.out.find("two"));
}

} // namespace
