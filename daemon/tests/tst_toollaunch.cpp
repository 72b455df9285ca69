// Tool launches through a running daemon, with stub tools beside a copy of
// korvaned: each stub records its argument vector and runs a script the test
// writes.

#include "daemon/tests/daemonfixture.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "platform/runloop.h"
#include "tests/support/faultydisk.h"
#include "tests/support/loopdevice.h"

#include <fstream>

#include <dirent.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// One text serves all stubs: the name comes from $0, so krscan writes krscan.argv and reads
// krscan.script. The record is truncated at each start and holds one argument per line, so it
// shows the latest start. The script is sourced, not run as a child, so it can use $dir, and its
// exit or trap acts on the stub itself; without one the stub exits with 0.
const char *kStub = R"(#!/bin/sh
dir=$(dirname "$0"); name=$(basename "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/$name.argv"
[ -f "$dir/$name.script" ] && . "$dir/$name.script"
exit 0
)";

// A scan script's report of its whole count, one the daemon always passes
// on: written once the script has set its trap, it tells a check that an
// abort will no longer meet a shell without one.
const std::string kTrapSet = "echo PROGRESS,INFO,512,100\necho PROGRESS,100\n";

// A loop device name the kernel knows (the stubs never open it).
std::string someLoopName()
{
    for (int i = 0; i < 64; ++i) {
        const std::string name = "loop" + std::to_string(i);
        struct stat st
        {};
        // The name must be known to the kernel and also have a block device node in /dev; either
        // alone is not enough. If none of loop0 to loop63 qualifies, the result is empty and the
        // caller skips.
        if (::stat(("/sys/class/block/" + name).c_str(), &st) == 0
            && ::stat(("/dev/" + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            return name;
    }
    return {};
}

// SetUp starts a daemon from a folder of stub tools. A test then writes a stub's script(),
// launches it through start(), waits for callbacks, which gather in m_callbacks until cleared, and
// reads what the tool was given with argvOf().
class ToolLaunchTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip inside the base SetUp returns from that function alone, so it has to be asked for
        // here before going on.
        if (IsSkipped())
            return;
        m_dev = someLoopName();
        if (m_dev.empty())
            GTEST_SKIP() << "no loop device node to name";
        m_support = supportFolderWith({KR_KORVANED});
        ASSERT_FALSE(m_support.empty());
        for (const char *tool : {"krscan", "krse", "krdupe", "krbench", "krfs"}) {
            // The stubs carry the real tools' names and lie beside the daemon's copy, which is
            // where the daemon started from this folder finds its tools.
            ASSERT_TRUE(writeFileAtomic(paths::join(m_support, tool), std::string(kStub), 0755));
            ::chmod(paths::join(m_support, tool).c_str(), 0755);
        }
        ASSERT_GT(startDaemon({}, paths::join(m_support, "korvaned")), 0);
        m_conn = connectFrontEnd();
        ASSERT_TRUE(m_conn);
        // The daemon's start runs krse once for itself ("-C", the erasures'
        // clean-up), beside whatever the test starts: its record is let go
        // first, or it could land after, and in place of, the test's own.
        const auto end = std::chrono::steady_clock::now() + 60s;
        // Waits for the full contents, not just for the file: the shell creates the file empty
        // before the first argument is printed into it.
        while (argvOf("krse") != std::vector<std::string>{"-C"}
               && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(argvOf("krse"), std::vector<std::string>{"-C"}) << "no start-up clean-up";
        ASSERT_EQ(::unlink(paths::join(m_support, "krse.argv").c_str()), 0);
    }

    // The stub reads its script at start, so this must come before start(). The text stays in
    // force for later starts until replaced. A failed ASSERT in here returns from this helper, not
    // from the test.
    void script(const std::string &tool, const std::string &text)
    {
        ASSERT_TRUE(writeFileAtomic(paths::join(m_support, tool + ".script"), text));
    }

    // A missing record gives an empty list. An argument with a space stays one entry, while one
    // with a line break would become two.
    std::vector<std::string> argvOf(const std::string &tool)
    {
        std::vector<std::string> lines;
        std::ifstream in(paths::join(m_support, tool + ".argv"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Returns the command's serial, or -1 where the daemon refuses. A call that fails or a reply
    // that is no number gives -99, so a broken connection cannot pass for a refusal.
    int64_t start(const std::string &op, Value args)
    {
        auto r = m_conn->call(op, {std::move(args)}, 20s);
        return r ? r->toInt64(-99) : -99;
    }

    // Keeps the order of arrival, so back() is the latest report; it covers everything since
    // m_callbacks was last cleared.
    std::vector<Value> progress() const
    {
        std::vector<Value> out;
        for (const auto &[name, arg] : m_callbacks)
            if (name == UiCallback::ProgressReport)
                out.push_back(arg);
        return out;
    }

    std::string m_dev;
    std::string m_support;
    std::shared_ptr<HelperConnection> m_conn;
};

// Gives EXPECT_EQ a vector to compare with, since a bare list in braces cannot be passed to it.
std::vector<std::string> words(std::initializer_list<std::string> list)
{
    return list;
}

} // namespace

TEST_F(ToolLaunchTest, ScanCommandLinesFollowTheirArguments)
{
    const std::string dev = "/dev/" + m_dev;
    // The path expected after -B; the arguments in this test name no bundle of their own.
    const std::string bundle = paths::join(m_support, "NoClientBundle");
    // A block may come as text: "100" gives "-b 100". With bootScan the 55 is passed on as 0, -z
    // is added and -t changes from 0 to 1. In the third case lowpri, spareBlks and extScan add -L,
    // -s and -e.
    const struct
    {
        Value args;
        std::vector<std::string> argv;
    } cases[] = {
        {Value::dictionary({{"dev", m_dev}, {"block", "100"}}),
         words({"-B", bundle, "-b", "100", "-t", "0", dev})},
        {Value::dictionary({{"dev", m_dev}, {"block", 55}, {"bootScan", true}}),
         words({"-B", bundle, "-b", "0", "-z", "-t", "1", dev})},
        {Value::dictionary(
             {{"dev", m_dev}, {"lowpri", true}, {"spareBlks", true}, {"extScan", true}}),
         words({"-B", bundle, "-L", "-b", "0", "-t", "0", "-s", "-e", dev})},
    };
    for (const auto &c : cases) {
        // An end callback left over from the previous round could satisfy the wait below before
        // this scan has run.
        m_callbacks.clear();
        ASSERT_GT(start("startScan:", c.args), 0);
        ASSERT_TRUE(waitFor(UiCallback::EndAsyncCommand));
        // The end callback follows the stub's exit, so its record is complete by now. Whole
        // vectors are compared, so the order of the options counts too.
        EXPECT_EQ(argvOf("krscan"), c.argv);
    }
    // "../sda" would lead out of /dev and "-z" would look like an option; these, an empty name and
    // an unknown device must all be refused with -1 instead of a serial.
    for (const char *bad : {"../sda", "", "nosuchdisk9", "-z"})
        EXPECT_EQ(start("startScan:", Value::dictionary({{"dev", bad}})), -1) << bad;
}

TEST_F(ToolLaunchTest, EraseDuplicateAndBenchmarkCommandLines)
{
    const std::string dev = "/dev/" + m_dev;
    const std::string bundle = paths::join(m_support, "NoClientBundle");
    // 0, 7 and 35 have options of their own, and 8 and 34 are passed on as counts. 36 and -1 lie
    // outside the range and fall back to a single pass.
    const std::pair<Value, std::string> passes[] = {
        {0, "-z"},
        {7, "-m"},
        {8, "-n 8"},
        {35, "-h"},
        {36, "-n 1"},
        {-1, "-n 1"},
        {34, "-n 34"},
    };
    for (const auto &[n, option] : passes) {
        m_callbacks.clear();
        ASSERT_GT(start("startShred:", Value::dictionary({{"dev", m_dev}, {"numpasses", n}})), 0);
        ASSERT_TRUE(waitFor(UiCallback::EndAsyncCommand));
        // Option and number travel as one argument: "-n 8" is a single line in the record, and
        // passing "-n" and "8" apart would fail here.
        EXPECT_EQ(argvOf("krse"), words({"-p", "-b", "131072", option, "-B", bundle, dev}));
    }
    m_callbacks.clear();
    ASSERT_GT(start("startShred:",
                    Value::dictionary(
                        {{"dev", m_dev}, {"numpasses", 99}, {"data", 165}, {"lowpri", true}})),
              0);
    ASSERT_TRUE(waitFor(UiCallback::EndAsyncCommand));
    // The fill byte is passed in hexadecimal: data 165 becomes "-u A5". With data given, the 99
    // itself does not appear in the command line.
    EXPECT_EQ(argvOf("krse"), words({"-L", "-p", "-b", "131072", "-u A5", "-B", bundle, dev}));
    // Without data, 99 is refused; it does not fall back to one pass the way 36 does.
    EXPECT_EQ(start("startShred:", Value::dictionary({{"dev", m_dev}, {"numpasses", 99}})), -1);
    EXPECT_EQ(start("startShred:", Value::dictionary({{"numpasses", 1}})), -1);

    m_callbacks.clear();
    // An image file may be the destination. Its path is passed on as it is, while the source name
    // gets /dev/ put in front.
    const std::string image = m_root.file("copy.img");
    ASSERT_GT(start("startDuplicateDisk:",
                    Value::dictionary({{"dev", m_dev}, {"destdev", image}, {"verify", true}})),
              0);
    ASSERT_TRUE(waitFor(UiCallback::EndAsyncCommand));
    EXPECT_EQ(argvOf("krdupe"), words({"-i", "-I", "-v", "-B", bundle, dev, image}));
    EXPECT_EQ(start("startDuplicateDisk:", Value::dictionary({{"dev", m_dev}})), -1);
    // The path begins with /dev/ yet leads to /etc/passwd, so a check of the beginning alone would
    // let it through.
    EXPECT_EQ(start("startDuplicateVolume:",
                    Value::dictionary({{"dev", m_dev}, {"destdev", "/dev/../etc/passwd"}})),
              -1);

    // An unknown type is no error: "other" runs with code 0, the same as "sustread".
    const std::pair<const char *, const char *> types[] = {{"sustread", "0"},
                                                           {"suswrite", "1"},
                                                           {"randread", "2"},
                                                           {"randwrite", "3"},
                                                           {"other", "0"}};
    for (const auto &[type, code] : types) {
        m_callbacks.clear();
        ASSERT_GT(start("startBenchTest:",
                        Value::dictionary({{"dev", m_dev}, {"size", 1048576}, {"type", type}})),
                  0);
        ASSERT_TRUE(waitFor(UiCallback::EndAsyncCommand));
        EXPECT_EQ(argvOf("krbench"), words({"-b", "1048576", "-s", "-t", code, "-B", bundle, dev}));
    }
    // Unlike the type, the size has no fallback, so a start without it is refused.
    EXPECT_EQ(start("startBenchTest:", Value::dictionary({{"dev", m_dev}})), -1) << "no size";
}

TEST_F(ToolLaunchTest, ScanProgressIsLimitedButBadBlocksAlwaysCome)
{
    // Prints 998 plain progress lines in one burst, with a BAD and a SPARED line among them, far
    // more than a client should be sent.
    script("krscan",
           "echo PROGRESS,INFO,512,1000\n"
           "i=1; while [ $i -le 300 ]; do echo PROGRESS,$i; i=$((i+1)); done\n"
           "echo PROGRESS,BAD,301,154112,5\n"
           "echo PROGRESS,SPARED,302,154624\n"
           "i=303; while [ $i -le 999 ]; do echo PROGRESS,$i; i=$((i+1)); done\n"
           "echo PROGRESS,1000\n"
           "echo PROGRESS,FIN\n");
    ASSERT_GT(start("startScan:", Value::dictionary({{"dev", m_dev}, {"$uid$", "d_1"}})), 0);
    auto end = waitFor(UiCallback::EndAsyncCommand);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"].toString("?"), "");
    EXPECT_EQ((*end)["$uid$"].toString(), "d_1");
    const auto reports = progress();
    // Three reports are certain: BAD, SPARED and the last block. The limit of 8 leaves room for
    // five plain ones that get through while the script runs.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_LE(reports.size(), 8u) << "progress was not limited";
    std::vector<std::string> infos;
    for (const Value &r : reports) {
        // The total comes from the INFO line's last field and is repeated in each report, as is
        // the client's $uid$, so a report can be understood on its own.
        EXPECT_EQ(r["max"].toInt64(), 1000);
        EXPECT_EQ(r["$uid$"].toString(), "d_1");
        if (r.contains("info"))
            infos.push_back(r["info"].toString());
    }
    // Plain reports have no info key, so the list holds just the two special ones, in the order
    // they were printed.
    EXPECT_EQ(infos, words({"BAD", "SPARED"}));
    EXPECT_EQ(reports.back()["current"].toInt64(), 1000) << "the last block is always reported";
}

TEST_F(ToolLaunchTest, ToolFailuresEndTheCommandWithAnError)
{
    // The message depends on how the tool ended: an ERROR line on standard error supplies text and
    // code, a bare exit its status, and a signal its number. Since the script is sourced, $$ is
    // the stub itself, so "kill -9 $$" ends the very process the daemon started.
    const struct
    {
        const char *script;
        const char *info;
    } cases[] = {
        {"echo PROGRESS,INFO,512,10\necho ERROR,5,Cannot read the disk. >&2\nexit 5\n",
         "Cannot read the disk. (5)"},
        {"exit 3\n", "krscan ended with status 3"},
        {"kill -9 $$\n", "An unrecoverable error occurred. (Abnormal exit: 9)"},
        {"kill -INT $$\n", "An unrecoverable error occurred. (Abnormal exit: 2)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        m_callbacks.clear();
        script("krscan", c.script);
        ASSERT_GT(start("startScan:", Value::dictionary({{"dev", m_dev}})), 0);
        auto end = waitFor(UiCallback::EndAsyncCommand);
        ASSERT_TRUE(end);
        // A tool that dies of SIGINT without an abort request still ends as "failed"; a cancel
        // callback belongs to commands the client aborted.
        EXPECT_EQ((*end)["error"].toString(), "failed");
        EXPECT_EQ((*end)["info"].toString(), c.info);
    }
}

TEST_F(ToolLaunchTest, AbortStopsAtTheNextLineOrAtOnce)
{
    // Without dieNow the scan stops at its next output line.
    script("krscan",
           "trap 'echo interrupted > \"$dir/krscan.int\"; exit 0' INT\n" + kTrapSet
               + "while true; do echo PROGRESS,1; sleep 0.3; done\n");
    int64_t serial = start("startScan:", Value::dictionary({{"dev", m_dev}}));
    ASSERT_GT(serial, 0);
    // The first report comes from kTrapSet, so from here on the interrupt meets a stub whose trap
    // is in place.
    ASSERT_TRUE(waitFor(UiCallback::ProgressReport));
    ASSERT_TRUE(m_conn->call("abortAsyncCommand:",
                             {Value::dictionary({{"cmdserial", serial}, {"dieNow", false}})},
                             10s));
    ASSERT_TRUE(waitFor(UiCallback::CommandDidCancel));
    // Cancel and end exclude each other: an aborted command must not send an end callback as well.
    EXPECT_FALSE(waitFor(UiCallback::EndAsyncCommand, 300ms));
    // The trap writes this file, so it proves that the tool was interrupted and had the chance to
    // clean up.
    EXPECT_TRUE(readFileText(paths::join(m_support, "krscan.int")));

    // With dieNow at once, and a tool that ignores the interrupt is killed
    // after two seconds.
    m_callbacks.clear();
    // With an empty trap the shell ignores the interrupt, and so does the sleep it starts, so the
    // loop goes on until the daemon kills it.
    script("krscan", "trap '' INT\n" + kTrapSet + "while true; do sleep 0.1; done\n");
    serial = start("startScan:", Value::dictionary({{"dev", m_dev}}));
    ASSERT_GT(serial, 0);
    ASSERT_TRUE(waitFor(UiCallback::ProgressReport));
    // Taken before the request is sent, so the measured time covers the whole timeout.
    const auto aborted = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_conn->call(
        "abortAsyncCommand:", {Value::dictionary({{"cmdserial", serial}, {"dieNow", true}})}, 10s));
    ASSERT_TRUE(waitFor(UiCallback::CommandDidCancel));
    // Leaves 100 ms of slack below the two seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - aborted, 1900ms);
    EXPECT_TRUE(waitForLog("krscan failed to exit within the timeout period"));

    // Serials of ended commands and of other clients do nothing.
    m_callbacks.clear();
    ASSERT_TRUE(
        m_conn->call("abortAsyncCommand:", {Value::dictionary({{"cmdserial", serial}})}, 10s));
    // The call itself succeeds for a finished serial; what must not come is a second cancel.
    EXPECT_FALSE(waitFor(UiCallback::CommandDidCancel, 300ms));
}

TEST_F(ToolLaunchTest, TheBadBlockPromptRoundTrip)
{
    // Each read blocks until the daemon writes an answer to the stub's standard input, and the
    // answers are collected in a file. The last line reports an error although the stub then exits
    // with 0.
    script("krdupe",
           "echo PROMPT,BADBLK,0x1000\nread a; echo \"$a\" >> \"$dir/answers\"\n"
           "echo PROMPT,BADBLK,8192\nread a; echo \"$a\" >> \"$dir/answers\"\n"
           "echo ERROR,67108869,Cannot write the target. >&2\n");
    const int64_t serial
        = start("startDuplicateDisk:",
                Value::dictionary({{"dev", m_dev}, {"destdev", m_root.file("t.img")}}));
    ASSERT_GT(serial, 0);
    auto prompt = waitFor(UiCallback::ProgressReport);
    ASSERT_TRUE(prompt);
    EXPECT_EQ((*prompt)["name"].toString(), "BADBLK");
    // The tool may print an address in hexadecimal or decimal: 0x1000 arrives as the number 4096.
    EXPECT_EQ((*prompt)["addr"].toInt64(), 4096);
    // SKIPBLK answers the open prompt with "y". ASKIPBLK makes the daemon give the same answer to
    // later ones, so the prompt for 8192 does not reach the client.
    ASSERT_TRUE(m_conn->call(
        "respondToPrompt:",
        {Value::dictionary(
            {{"cmdserial", serial}, {"name", "BADBLK"}, {"SKIPBLK", true}, {"ASKIPBLK", true}})},
        10s));
    auto end = waitFor(UiCallback::EndAsyncCommand);
    ASSERT_TRUE(end);
    EXPECT_EQ(readFileText(paths::join(m_support, "answers")).valueOr(""), "y\ny\n");
    EXPECT_EQ(progress().size(), 1u) << "the second bad block was answered without asking";
    EXPECT_EQ((*end)["type"].toString(), "t");
    // The tool's code 67108869 is 0x4000005; the message shows just its low part, 5, and the end
    // callback carries type "t" beside it.
    EXPECT_EQ((*end)["info"].toString(), "Cannot write the target. (5)");
}

TEST_F(ToolLaunchTest, AClientThatDiesTakesItsCommandsAlong)
{
    script("krscan",
           "trap 'echo stopped > \"$dir/krscan.int\"; exit 0' INT\n" + kTrapSet
               + "while true; do sleep 0.1; done\n");
    ASSERT_GT(start("startScan:", Value::dictionary({{"dev", m_dev}})), 0);
    // A second client is connected before the first one goes, so the test can check afterwards
    // that the daemon still answers.
    auto other = connect();
    ASSERT_TRUE(other);
    ASSERT_TRUE(waitFor(UiCallback::ProgressReport)) << "the scan set its trap";
    m_conn->close();
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The closed connection can bring no more callbacks, so the test watches for the file that the
    // stub's trap writes.
    while (!readFileText(paths::join(m_support, "krscan.int"))
           && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(readFileText(paths::join(m_support, "krscan.int")));
    auto pid = other->call("getPID", {}, 10s);
    EXPECT_TRUE(pid);
}

namespace {

// Stores the values it is handed, so that a test can count and read them once pumpUntil returns.
class RecordingDelegate : public HelperDelegate
{
public:
    void endAsyncCommand(const Value &result) override
    {
        // Once false it stays false, so a single end on another thread is enough to fail a later
        // check.
        onMainThread = onMainThread && RunLoop::isMainThread();
        ends.push_back(result);
    }
    void progressReport(const Value &progress) override { reports.push_back(progress); }
    void commandDidCancel(const Value &result) override { cancels.push_back(result); }
    std::string delegateID() override { return m_id; }

    std::vector<Value> ends, reports, cancels;
    bool onMainThread = true;

private:
    // Made once and kept, so that the id stays the same for as long as the delegate exists;
    // callbacks find their delegate by it through $uid$.
    std::string m_id = makeDelegateID(this);
};

// The proxy's callbacks arrive through the main run loop, so the waiting thread has to turn it;
// sleeping would hold them back. It returns without a word when the limit passes, so callers must
// check their condition again.
void pumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end)
        RunLoop::main().runOnce(20ms);
}

} // namespace

TEST_F(ToolLaunchTest, TheProxyRoutesCallbacksAndEndsCommandsThatNeverStarted)
{
    HelperLaunchConfig config;
    // The socket of the daemon that SetUp started, so the launch meets a running daemon.
    config.socketPath = m_socket;
    auto defaultController = std::make_shared<RecordingDelegate>();
    ASSERT_EQ(launchHelperWithArgs(
                  paths::join(m_support, "korvaned"), {}, defaultController, true, config),
              0);
    auto proxy = KRHelperProxy::sharedHelperProxy();
    ASSERT_TRUE(proxy);

    // A start the daemon refuses ends with a made-up "not_started".
    auto refused = std::make_shared<RecordingDelegate>();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(proxy->startCommand("startScan:", Value::dictionary({{"dev", "../sda"}}), refused),
              -1);
    pumpUntil([&] { return !refused->ends.empty(); });
    ASSERT_EQ(refused->ends.size(), 1u);
    // The end must not come from inside startCommand: the caller first gets its -1, and the
    // callback follows no sooner than 90 ms after the start.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
    EXPECT_EQ(refused->ends[0]["error"].toString(), "not_started");
    EXPECT_TRUE(refused->onMainThread);
    // The made-up end also removes the delegate's registration, just as a real one does.
    EXPECT_EQ(proxy->delegateCount(), 0u);

    // A started command reaches its own delegate, with tool errors made
    // readable; one without a delegate reaches the default controller.
    script("krscan",
           "echo PROGRESS,INFO,512,4\necho PROGRESS,BAD,2,1024,5\n"
           "echo ERROR,22,Invalid block size. >&2\nexit 22\n");
    auto scan = std::make_shared<RecordingDelegate>();
    ASSERT_GT(proxy->startCommand("startScan:", Value::dictionary({{"dev", m_dev}}), scan), 0);
    // The same scan without a delegate, so its callbacks have no receiver but the default
    // controller.
    ASSERT_GT(proxy->startCommand("startScan:", Value::dictionary({{"dev", m_dev}})), 0);
    pumpUntil([&] { return !scan->ends.empty() && !defaultController->ends.empty(); });
    ASSERT_EQ(scan->ends.size(), 1u);
    // The INFO line makes no report of its own, so the BAD line accounts for the single one.
    ASSERT_EQ(scan->reports.size(), 1u);
    EXPECT_EQ(scan->reports[0]["info"].toString(), "BAD");
    EXPECT_EQ(scan->ends[0]["error"].toString(), "failed");
    EXPECT_EQ(scan->ends[0]["info"].toString(), "Invalid block size. (22)");
    // Exactly one end shows that the first scan's callback went to its own delegate and not to the
    // default controller as well.
    EXPECT_EQ(defaultController->ends.size(), 1u);
    EXPECT_EQ(proxy->delegateCount(), 0u);

    // Failure values of the other kinds.
    auto closed = proxy->call("closeDevice:", {Value(0)});
    EXPECT_EQ(closed["error"].toString(), "failed");
    EXPECT_EQ(proxy->call("getPID", {}).toInt64(), proxy->call("getPID", {}).toInt64());
    releaseHelperRootProxy();
    // The proxy can still be called after its release; the call returns the failure value.
    EXPECT_EQ(proxy->call("openDevice:", {Value::dictionary({{"dev", m_dev}})}).toInt64(), -1);
}

// When the daemon dies, every command in flight ends with one cancel from the
// proxy (the dead daemon never answers), and the user is told.
TEST_F(ToolLaunchTest, ADeadDaemonCancelsEachCommandInFlightOnce)
{
    HelperLaunchConfig config;
    config.socketPath = m_socket;
    // The daemon runs already; a relaunch from this path cannot start one,
    // so no second daemon outlives the test.
    ASSERT_EQ(launchHelperWithArgs(paths::join(m_support, "no-such-korvaned"),
                                   {},
                                   std::make_shared<RecordingDelegate>(),
                                   true,
                                   config),
              0);
    auto proxy = KRHelperProxy::sharedHelperProxy();
    ASSERT_TRUE(proxy);
    std::vector<std::string> alerts;
    // Catches the titles in a list, so the test can check both the text and that the user is told
    // just once.
    proxy->setAlertHandler(
        [&](const std::string &title, const std::string &) { alerts.push_back(title); });

    // Two scans that wait until the test ends them.
    script("krscan", "echo $$ >> \"$dir/krscan.pids\"\nexec sleep 600\n");
    auto first = std::make_shared<RecordingDelegate>();
    auto second = std::make_shared<RecordingDelegate>();
    ASSERT_GT(proxy->startCommand("startScan:", Value::dictionary({{"dev", m_dev}}), first), 0);
    ASSERT_GT(proxy->startCommand("startScan:", Value::dictionary({{"dev", m_dev}}), second), 0);
    EXPECT_EQ(proxy->delegateCount(), 2u);
    const std::string pidFile = paths::join(m_support, "krscan.pids");
    // Reads the ids the stubs appended; no file yet means an empty list. exec keeps the process
    // id, so the number written from $$ is that of the sleep which replaced the shell.
    auto scanPids = [&] {
        std::vector<pid_t> pids;
        std::ifstream in(pidFile);
        for (long pid; in >> pid;)
            pids.push_back(static_cast<pid_t>(pid));
        return pids;
    };
    // Both tools must be running before the daemon is killed; their ids are also needed to end
    // them afterwards.
    pumpUntil([&] { return scanPids().size() == 2; });

    ASSERT_FALSE(m_daemons.empty());
    // SIGKILL cannot be caught, so the daemon has no chance to send cancels or to stop its tools.
    ASSERT_EQ(::kill(m_daemons.back(), SIGKILL), 0);
    pumpUntil([&] { return !alerts.empty(); });
    // The alert goes with the lost connection, not with the command: two cancelled scans still
    // give one.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Internal Failure");
    for (const auto &delegate : {first, second}) {
        EXPECT_EQ(delegate->cancels.size(), 1u);
        EXPECT_TRUE(delegate->ends.empty());
        EXPECT_TRUE(delegate->onMainThread);
    }
    // With both registrations gone, the late end below finds no delegate to go to.
    EXPECT_EQ(proxy->delegateCount(), 0u);
    // A late end for one of them reaches nobody.
    proxy->endAsyncCommand(Value::dictionary({{"$uid$", first->delegateID()}}));
    EXPECT_TRUE(first->ends.empty());
    // The killed daemon could not stop the two sleeps, which would otherwise last for up to 600
    // seconds.
    for (pid_t pid : scanPids())
        ::kill(pid, SIGKILL);
}

// With a reconnection grace (the agent's while the main application runs)
// the commands in flight still end at once, but the reconnection and its
// alert wait for the grace, once.
TEST_F(ToolLaunchTest, ADeadDaemonIsReconnectedAfterTheGrace)
{
    HelperLaunchConfig config;
    config.socketPath = m_socket;
    ASSERT_EQ(launchHelperWithArgs(paths::join(m_support, "no-such-korvaned"),
                                   {},
                                   std::make_shared<RecordingDelegate>(),
                                   true,
                                   config),
              0);
    auto proxy = KRHelperProxy::sharedHelperProxy();
    ASSERT_TRUE(proxy);
    std::vector<std::string> alerts;
    proxy->setAlertHandler(
        [&](const std::string &title, const std::string &) { alerts.push_back(title); });
    int asked = 0;
    // The returned 1.0 is in seconds, which the check for 1000 ms below relies on; the counter
    // shows how often the proxy asks.
    proxy->setReconnectGrace([&] {
        ++asked;
        return 1.0;
    });
    script("krscan", "exec sleep 600\n");
    auto scan = std::make_shared<RecordingDelegate>();
    ASSERT_GT(proxy->startCommand("startScan:", Value::dictionary({{"dev", m_dev}}), scan), 0);

    ASSERT_FALSE(m_daemons.empty());
    // Read before the kill, so the time up to the alert cannot come out shorter than the grace.
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(m_daemons.back(), SIGKILL), 0);
    pumpUntil([&] { return !scan->cancels.empty(); });
    EXPECT_EQ(scan->cancels.size(), 1u);
    // The cancel does not wait for the grace: it has arrived while the alert is still outstanding.
    EXPECT_TRUE(alerts.empty());
    pumpUntil([&] { return !alerts.empty(); });
    EXPECT_GE(std::chrono::steady_clock::now() - killed, std::chrono::milliseconds(1000));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Internal Failure");
    // The grace is asked for once per lost connection, not again while it runs.
    EXPECT_EQ(asked, 1);
    // Takes back the function, which refers to a local variable of this test.
    proxy->setReconnectGrace(nullptr);
}

// The whole road of one operation: a client asks the daemon for a surface
// scan, the daemon runs the real scanning tool on a disk with a bad sector,
// and the tool's findings come back as progress and end callbacks.
TEST_F(ToolLaunchTest, ARealSurfaceScanReportsItsBadBlockAndCanBeCancelled)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_FUSE();
    // Puts the real tool in the stub's place under the same name. The daemon is already running
    // and needs no restart, since the tool is run from this folder at each scan.
    auto copied = runCommand("cp " + shellQuote(paths::join(KR_SUPPORT_DIR, "krscan")) + " "
                             + shellQuote(m_support));
    ASSERT_TRUE(copied.ok()) << copied.err;

    constexpr uint64_t kSectors = 16384; // 8 MiB
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("head -c " + std::to_string(kSectors * 512) + " /dev/urandom > "
                           + shellQuote(image))
                    .ok());
    // One unreadable sector, 5000 of 16384, lies well inside the disk, so the scan has to carry on
    // past it to reach the end.
    auto disk = FaultyDisk::start(image, FaultMap().readFail(5000));
    KR_SKIP_IF_FAILED(disk);
    // Locals are destroyed in reverse order, so the loop device goes before the disk it is
    // attached to; keep it declared after.
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);
    const std::string dev = (*loop)->name();

    ASSERT_GT(start("startScan:", Value::dictionary({{"dev", dev}, {"$uid$", "scan_1"}})), 0);
    auto end = waitFor(UiCallback::EndAsyncCommand, 120s);
    ASSERT_TRUE(end) << logText();
    // A bad block is a finding, not a failure: the scan still ends without an error.
    EXPECT_EQ((*end)["error"].toString("?"), "") << (*end)["info"].toString();
    EXPECT_EQ((*end)["$uid$"].toString(), "scan_1");
    const auto reports = progress();
    ASSERT_FALSE(reports.empty());
    int bad = 0;
    for (const Value &r : reports)
        bad += r["info"].toString() == "BAD" ? 1 : 0;
    EXPECT_EQ(bad, 1) << "one bad block";
    // The last report reaches the total with the real tool too, so a progress display ends at its
    // full count.
    EXPECT_EQ(reports.back()["current"].toInt64(), reports.back()["max"].toInt64());

    // A slow disk: the scan is cancelled while it runs.
    m_callbacks.clear();
    // Slows all 16384 sectors. A scan of 8 MiB at full speed could finish before the abort arrives
    // and send an end instead of a cancel.
    ASSERT_TRUE(disk->setMap(FaultMap().slow(0, kSectors, 40)));
    const int64_t serial = start("startScan:", Value::dictionary({{"dev", dev}}));
    ASSERT_GT(serial, 0);
    ASSERT_TRUE(waitFor(UiCallback::ProgressReport, 30s));
    ASSERT_TRUE(m_conn->call("abortAsyncCommand:",
                             {Value::dictionary({{"cmdserial", serial}, {"dieNow", false}})},
                             10s));
    // With dieNow false the tool is stopped at its next output line, which a slow disk delays,
    // hence the long wait.
    EXPECT_TRUE(waitFor(UiCallback::CommandDidCancel, 30s));
    EXPECT_FALSE(waitFor(UiCallback::EndAsyncCommand, 300ms));
}
