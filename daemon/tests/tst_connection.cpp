// korvaned as a process: start-up guards, the socket, who is served, what
// breaks a connection, the service operations and the device slots.

#include "daemon/tests/daemonfixture.h"
#include "framework/product/krapplication.h"
#include "framework/product/productlogger.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperprocessquery.h"
#include "media/daemonclient/helperproxy.h"
#include "platform/plist.h"

#include <fstream>

#include <dirent.h>
#include <poll.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// The exe link under /proc names the binary a pid really runs, whatever its argv says. An empty
// string comes back when the link cannot be read, for instance because the process is gone.
std::string exeOf(pid_t pid)
{
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned count.
    const ssize_t n
        = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A null connection, a failed call and a reply without a usable number all end as -1. Real pids
// are positive, so callers can pass connect() straight in and need only one comparison.
int64_t callPid(const std::shared_ptr<HelperConnection> &conn)
{
    if (!conn)
        return -1;
    auto pid = conn->call("getPID", {}, 10s);
    return pid ? pid->toInt64(-1) : -1;
}

// The ASSERTs in here end only this helper, not the test that called it.
void writeSettings(const std::string &xml, mode_t mode)
{
    const std::string path = HelperSettings::settingsPath();
    ASSERT_TRUE(makeDirectories(paths::dirName(path)));
    // The umask can take bits away when a file is created, so the chmod that follows sets the mode
    // exactly. The 0666 case depends on that.
    ASSERT_TRUE(writeFileAtomic(path, xml, mode));
    ::chmod(path.c_str(), mode);
}

// The arguments go into a shell command as they are, so callers put shellQuote around every path
// they pass.
std::string probe(const std::string &args)
{
    return std::string(KR_DAEMON_PROBE) + " " + args;
}

} // namespace

TEST_F(DaemonTest, ClientStartsTheDaemonAndGetPIDMatches)
{
    HelperLaunchConfig config;
    config.socketPath = m_socket;
    // With limitedSystem set, the launch does not depend on a product bundle. The -3 case further
    // down shows what happens without it.
    ASSERT_EQ(launchHelperWithArgs(KR_KORVANED, {}, nullptr, /*limitedSystem*/ true, config), 0);
    const pid_t pid = helperProcessId();
    ASSERT_GT(pid, 0);
    // The launcher started this daemon, not startDaemon(), so its pid is entered in the list by
    // hand.
    m_daemons.push_back(pid);
    // The launcher's idea of the pid is checked twice: against the binary the kernel says it runs,
    // and against what the daemon answers about itself.
    EXPECT_EQ(paths::baseName(exeOf(pid)), "korvaned");
    EXPECT_EQ(callPid(helperRootProxy()), pid);
    // A second launch finds the running daemon instead of starting one.
    ASSERT_EQ(launchHelperWithArgs(KR_KORVANED, {}, nullptr, true, config), 0);
    EXPECT_EQ(helperProcessId(), pid);
    // The root proxy is reached through a free function and would outlive this test body, so it is
    // dropped here.
    releaseHelperRootProxy();
}

TEST_F(DaemonTest, TheProcessLogGoesToTheDaemonWhileConnected)
{
    std::vector<std::string> local;
    // The writer captures the vector by reference, so it must not stay installed once the test has
    // returned.
    KRLogger::shared().setLocalWriter([&](const std::string &line) { local.push_back(line); });
    HelperLaunchConfig config;
    config.socketPath = m_socket;
    ASSERT_EQ(launchHelperWithArgs(KR_KORVANED, {}, nullptr, /*limitedSystem*/ true, config), 0);
    m_daemons.push_back(helperProcessId());
    ASSERT_TRUE(KRLogger::shared().daemonSink());
    KRLogLine("a line of the front end");
    // The flush comes first so that the checks do not judge a line that is still on its way.
    ASSERT_TRUE(KRLogFlush());
    EXPECT_TRUE(waitForLog("* a line of the front end"));
    // An empty vector shows that the line went to the daemon instead of the local writer, not to
    // both.
    EXPECT_TRUE(local.empty());

    releaseHelperRootProxy();
    EXPECT_FALSE(KRLogger::shared().daemonSink());
    KRLogLine("after the connection");
    ASSERT_TRUE(KRLogFlush());
    // Exactly one line: the writer gets what is logged after the release, and the earlier line is
    // not delivered to it a second time.
    EXPECT_EQ(local.size(), 1u);
    EXPECT_EQ(logText().find("after the connection"), std::string::npos);
    KRLogger::shared().setLocalWriter(nullptr);
}

TEST_F(DaemonTest, TheProcessWatcherAsksTheDaemonAndFallsBackToItsOwnView)
{
    KR_REQUIRE_PROGRAM("setpriv");
    // A copy of sleep under a name of our own, run as another user.
    const std::string program = m_root.file("krwatched-sleep");
    ASSERT_TRUE(runCommand("cp /bin/sleep " + shellQuote(program)).ok());
    ::chmod(program.c_str(), 0755);
    auto startWatched = [&] {
        SpawnOptions options;
        // Uid and gid 65534 without supplementary groups make the watched program belong to a
        // different user than the test.
        options.argv
            = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program, "60"};
        // The lambda returns a value, so a fatal ASSERT cannot be used in it. A failed spawn is
        // reported here and comes back as -1, which the caller's ASSERT_GT then stops on.
        auto child = spawnProcess(options);
        EXPECT_TRUE(child) << child.error().describe();
        return child ? child->pid : pid_t(-1);
    };
    // Waiting after the kill reaps the child. Without it a zombie would stay in the process table,
    // and the "not running" checks that follow could still meet it.
    auto stopWatched = [](pid_t pid) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    };
    // Its own view of an empty process table says no for every program, so
    // a yes can only come from the daemon.
    TempDir emptyProc;
    HelperProcessQuery throughDaemon(std::make_shared<ProcProcessQuery>(emptyProc.path()));
    // Default construction leaves this query with its normal view of the processes, so it can find
    // the program when no daemon is connected.
    HelperProcessQuery withOwnView;

    HelperLaunchConfig config;
    config.socketPath = m_socket;
    ASSERT_EQ(launchHelperWithArgs(KR_KORVANED, {}, nullptr, /*limitedSystem*/ true, config), 0);
    m_daemons.push_back(helperProcessId());
    // The connection made the daemon the watcher's source.
    EXPECT_TRUE(std::dynamic_pointer_cast<HelperProcessQuery>(KRApplication::processQuery()));

    const std::string name = paths::baseName(program);
    // Checked before the program starts, so that the later yes is known to come from this start
    // and not from a leftover process.
    EXPECT_FALSE(throughDaemon.isProcessRunning(name));
    pid_t watched = startWatched();
    ASSERT_GT(watched, 0);
    // setpriv replaces itself with the program: wait until the daemon sees it.
    bool seen = false;
    // Up to 100 looks 50 ms apart, so about five seconds before the test gives up.
    for (int i = 0; i < 100 && !seen; ++i) {
        seen = throughDaemon.isProcessRunning(name);
        if (!seen)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(seen);
    // The query takes a full path as well as a bare name.
    EXPECT_TRUE(throughDaemon.isProcessRunning(program));
    stopWatched(watched);
    EXPECT_FALSE(throughDaemon.isProcessRunning(name));

    // Without a connection this process's own view answers.
    releaseHelperRootProxy();
    watched = startWatched();
    ASSERT_GT(watched, 0);
    seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        seen = withOwnView.isProcessRunning(name);
        if (!seen)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(seen);
    // The program is running at this point, yet the answer is no: with the connection gone, the
    // fallback reads the empty directory.
    EXPECT_FALSE(throughDaemon.isProcessRunning(name));
    stopWatched(watched);
    EXPECT_FALSE(withOwnView.isProcessRunning(name));
    // The launch installed a process query for the whole application. It is taken out again so
    // that later code does not inherit it.
    KRApplication::setProcessQuery(nullptr);
}

TEST_F(DaemonTest, WithoutADaemonOrABundleTheLaunchFails)
{
    HelperLaunchConfig config;
    config.socketPath = m_socket;
    // Keeps the wait short, since /bin/true exits at once and its socket will not appear.
    config.polls = 3;
    // Not a daemon: nothing ever listens.
    EXPECT_EQ(launchHelperWithArgs("/bin/true", {}, nullptr, true, config), -57);
    // No product bundle outside a limited system.
    ASSERT_GT(startDaemon(), 0);
    ASSERT_TRUE(waitForSocket());
    config.productBundle = [] { return std::string(); };
    // A daemon is already serving here, so -3 comes from the empty bundle path and not from a
    // daemon that failed to start.
    EXPECT_EQ(launchHelperWithArgs(KR_KORVANED, {}, nullptr, false, config), -3);
}

// A daemon on its way out (killed a moment ago) may still take connections
// at its socket and then end them unanswered, or stop taking them between
// the launcher's look and its introduction: the launcher waits for it to be
// gone and starts a new daemon instead of failing.
TEST_F(DaemonTest, ADaemonGoingAwayDuringTheIntroductionIsReplaced)
{
    // One way for a daemon to vanish under the launcher. Both must end with a fresh daemon and a
    // successful launch.
    struct Case
    {
        const char *what;
        // Gone at the first connection it takes, rather than at the first
        // message.
        bool goesAtTheFirstLook;
    };
    for (const Case c : {Case{"the introduction ends unanswered", false},
                         Case{"the socket refuses the introduction", true}}) {
        SCOPED_TRACE(c.what);
        // No daemon has run yet in the first round, so the socket's directory has to be made
        // before anything can listen there.
        ASSERT_TRUE(makeDirectories(paths::dirName(m_socket), 0755));
        auto listener = ipcsocket::listenAt(m_socket);
        ASSERT_TRUE(listener) << listener.error().describe();
        // The stand-in of the dying daemon: it takes connections and goes
        // away (closes its socket, leaving the file) at the first one that
        // brings a message, or at the very first.
        std::thread dying([fd = std::move(*listener), &c]() mutable {
            // The lambda owns the listening descriptor, so returning from it closes the socket. A
            // peer that connects and leaves without sending makes read return 0, and the loop goes
            // on to the next one. That lets the launcher's first look pass, and only its
            // introduction ends the listener.
            for (;;) {
                pollfd p{fd.get(), POLLIN, 0};
                // The minute's limit keeps join() from hanging should the launcher not connect.
                if (::poll(&p, 1, 60000) <= 0)
                    return;
                auto peer = ipcsocket::acceptFrom(fd.get());
                if (!peer)
                    continue;
                // Returning here drops the accepted peer together with the listener, so the
                // launcher's next connection attempt finds nobody listening.
                if (c.goesAtTheFirstLook)
                    return;
                pollfd q{peer->get(), POLLIN, 0};
                if (::poll(&q, 1, 60000) <= 0)
                    return;
                char byte = 0;
                if (::read(peer->get(), &byte, 1) > 0)
                    return; // both the connection and the socket end here
            }
        });
        std::vector<std::string> lines;
        HelperLaunchConfig config;
        config.socketPath = m_socket;
        config.log = [&](const std::string &line) { lines.push_back(line); };
        const int result = launchHelperWithArgs(KR_KORVANED, {}, nullptr, true, config);
        // Joined ahead of the first ASSERT that could leave the loop body: destroying a thread
        // that is still joinable terminates the process, and the thread also refers to c.
        dying.join();
        // The pid is recorded before the result is checked, so a daemon that did start is in the
        // list even if the launch reported a failure.
        const pid_t pid = helperProcessId();
        if (pid > 0)
            m_daemons.push_back(pid);
        std::string log;
        for (const std::string &line : lines)
            log += line + "\n";
        ASSERT_EQ(result, 0) << log;
        EXPECT_NE(log.find("The daemon at the socket went away; looking for it again."),
                  std::string::npos)
            << log;
        ASSERT_GT(pid, 0);
        EXPECT_EQ(paths::baseName(exeOf(pid)), "korvaned");
        EXPECT_EQ(callPid(helperRootProxy()), pid);
        releaseHelperRootProxy();
        ::kill(pid, SIGKILL);
        // A death by signal is reported as 128 plus its number, here 128 + 9 = 137. Waiting for it
        // also ensures that this daemon is gone before the next case listens at the same path.
        EXPECT_EQ(waitExit(pid, 30s), 128 + SIGKILL);
    }
}

TEST_F(DaemonTest, ASecondDaemonExitsWith74AndTheFirstServesOn)
{
    const pid_t first = startDaemon();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitForSocket());
    const auto start = std::chrono::steady_clock::now();
    const pid_t second = startDaemon();
    ASSERT_GT(second, 0);
    EXPECT_EQ(waitExit(second, 10s), 74);
    // The second daemon does not give up at once. The clock starts before it is spawned, and the
    // limit sits a little under a second to leave room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    // The answer must carry the first pid, which shows that the socket was not taken over.
    EXPECT_EQ(callPid(connect()), first);
    EXPECT_TRUE(waitForLog("Can't register connection com.quenmoor.Korvane"));
}

TEST_F(DaemonTest, StartedByAnotherProgramItExits57BeforeOpeningItsLog)
{
    // The echo after the semicolon keeps the shell alive as the daemon's parent, where a lone
    // command might simply replace the shell. It also brings the exit status out as text.
    auto r = runCommand(shellQuote(KR_KORVANED) + "; echo status=$?");
    EXPECT_NE(r.out.find("status=57"), std::string::npos) << r.out << r.err;
    struct stat st
    {};
    // stat has to fail: the daemon must leave before it creates the file.
    EXPECT_NE(::stat(logPath().c_str(), &st), 0) << "a log file was opened";
}

TEST_F(DaemonTest, OnlyRootAndTheAllowedGroupAreServed)
{
    KR_REQUIRE_PROGRAM("setpriv");
    ASSERT_GT(startDaemon(), 0);
    ASSERT_TRUE(waitForSocket());
    // Clearing the supplementary groups leaves the client with gid 65534 alone, so being served
    // depends on that one group.
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups "
                                 + probe(shellQuote(m_socket) + " getpid");
    const std::string nogroup = "<plist version=\"1.0\"><dict><key>AllowedGroup</key>"
                                "<string>nogroup</string></dict></plist>";
    struct Case
    {
        const char *what;
        std::string settings; // "" for none
        mode_t mode;
        bool served;
    } cases[] = {
        {"no settings: root only", "", 0644, false},
        {"group of the user allowed", nogroup, 0644, true},
        {"settings others may write are ignored", nogroup, 0666, false},
    };
    // One daemon lives through all the cases, so each change of the settings file has to take
    // effect without a restart.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(HelperSettings::settingsPath().c_str());
        if (!c.settings.empty())
            writeSettings(c.settings, c.mode);
        auto r = runCommand(asNobody);
        if (c.served) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        } else {
            // The probe must both exit with 2 and name the exception, so a probe that failed for
            // some other reason does not pass as a refusal.
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_NE(r.out.find("NSFailedAuthenticationException"), std::string::npos) << r.out;
        }
    }
    EXPECT_TRUE(waitForLog("Refused a client: uid 65534"));
    // Refusing others must not shut out the test's own user, for whom no group is set up.
    EXPECT_GT(callPid(connect()), 0);
}

TEST_F(DaemonTest, AConnectionWithTheWrongSigningIsRefused)
{
    ASSERT_GT(startDaemon(), 0);
    ASSERT_TRUE(waitForSocket());
    NexusConstant other = defaultNexusConstant();
    // One flipped bit in one byte is enough to make the two sides' signatures differ.
    other[17] ^= 0x40;
    auto wrong = HelperConnection::connect(m_socket, std::make_unique<KRVeritasNexus>(other));
    // Connecting still works with the wrong constant. The refusal shows only when the first signed
    // call is answered.
    ASSERT_TRUE(wrong);
    auto answer = (*wrong)->call("getPID", {}, 10s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(helperExceptionName(answer.error()), HelperException::FailedAuthentication);

    auto old = HelperConnection::connect(m_socket, KRVeritasNexus::copyObsoleteAuthenticator());
    ASSERT_TRUE(old);
    // Only the failure is checked here, not which exception it carries.
    EXPECT_FALSE((*old)->call("getPID", {}, 10s));

    EXPECT_GT(callPid(connect()), 0);
}

TEST_F(DaemonTest, ServesAClientOnASocketHandedOverBySystemd)
{
    KR_REQUIRE_PROGRAM("systemd-socket-activate");
    // The activator binds the socket itself, so the directory must exist before it starts.
    ASSERT_TRUE(makeDirectories(paths::dirName(m_socket)));
    // The activator hands its program only the variables it is told to.
    const pid_t activator
        = startDaemon({"-l", m_socket, "-E", "KORVANE_ROOT=" + m_root.path(), KR_KORVANED},
                      "systemd-socket-activate");
    ASSERT_GT(activator, 0);
    ASSERT_TRUE(waitForSocket());
    // This connection is what makes the activator start the daemon, so the daemon's pid cannot be
    // known earlier.
    const int64_t pid = callPid(connect());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(paths::baseName(exeOf(static_cast<pid_t>(pid))), "korvaned");
    // If the activator replaced itself with the daemon, both pids are equal and startDaemon() has
    // already returned this one. Only a separate process needs its own entry.
    if (pid != activator)
        m_daemons.push_back(static_cast<pid_t>(pid));
}

TEST_F(DaemonTest, BadFramesCloseOnlyTheirOwnConnection)
{
    ASSERT_GT(startDaemon(), 0);
    ASSERT_TRUE(waitForSocket());
    // Opened before the bad frames and used again after them, to show that they did not disturb a
    // neighbouring connection.
    auto good = connect();
    ASSERT_TRUE(good);

    const auto auth = KRVeritasNexus::copyAuthenticator();
    // A correct signature and length carry the message past the outer checks, so these cases reach
    // the code that decodes its content.
    auto signedFrame = [&](const std::string &message) {
        return *ipcsocket::frame(helpersocket::signMessage(*auth, message));
    };
    HelperFrame callback;
    callback.kind = FrameKind::Callback;
    callback.op = "progressReport:";
    // The explicit length keeps this to the four prefix bytes. They announce 4294967295 bytes, and
    // only four follow.
    const std::string header4G("\xff\xff\xff\xff", 4);
    const struct
    {
        const char *what;
        // A std::string, because frames hold zero bytes that would end a C string. The truncated
        // case gives its length of 4 for that reason: 00 00 00 20 announces 32 bytes, but only the
        // 8 of "bplist00" follow.
        std::string bytes;
    } cases[] = {
        {"zero length", std::string(4, '\0')},
        {"length above the cap", header4G + "xxxx"},
        {"truncated frame", std::string("\0\0\0\x20", 4) + "bplist00"},
        {"garbage body", *ipcsocket::frame(std::string(40, '\x07'))},
        {"signed garbage", signedFrame("not a property list")},
        {"signed array", signedFrame(*encodeBinaryPlist(Value::array({1, 2})))},
        {"a callback sent to the daemon", signedFrame(*encodeHelperMessage(callback))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = m_root.file("frame.bin");
        ASSERT_TRUE(writeFileAtomic(file, c.bytes));
        auto r = runCommand(probe(shellQuote(m_socket) + " raw " + shellQuote(file)));
        EXPECT_EQ(r.out, "closed\n") << r.err;
    }
    // Saved fuzzing inputs, sent as they are.
    const std::string corpus = std::string(KR_SOURCE_DIR) + "/daemon/fuzz/corpus";
    // Without the corpus directory this part is passed over and the test goes on.
    if (DIR *dir = ::opendir(corpus.c_str())) {
        while (dirent *e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            // The outcome of a saved input is not judged. What counts is that the daemon still
            // answers the calls below.
            runCommand(probe(shellQuote(m_socket) + " raw " + shellQuote(corpus + "/" + e->d_name)
                             + " 200"));
        }
        ::closedir(dir);
    }
    // Unknown operations and wrong arguments answer an exception; the
    // connection stays.
    auto unknown = good->call("formatEverything:", {Value::dictionary({})}, 10s);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(helperExceptionName(unknown.error()), HelperException::InvalidArgument);
    // A string where the operation takes a slot number.
    auto wrongType = good->call("closeDevice:", {Value("one")}, 10s);
    ASSERT_FALSE(wrongType);
    EXPECT_EQ(helperExceptionName(wrongType.error()), HelperException::InvalidArgument);
    EXPECT_GT(callPid(good), 0);
}

TEST_F(DaemonTest, AClientKilledInTheMiddleOfACallLeavesTheDaemonServing)
{
    ASSERT_GT(startDaemon(), 0);
    ASSERT_TRUE(waitForSocket());
    auto other = connect();
    ASSERT_TRUE(other);
    SpawnOptions options;
    options.argv = {KR_DAEMON_PROBE, m_socket, "half"};
    options.stdoutMode = ChildIo::Pipe;
    auto child = spawnProcess(options);
    ASSERT_TRUE(child);
    char buf[16] = {};
    // Blocks until the probe has written something, so the kill comes after it has got under way
    // and not while it is still starting.
    ASSERT_GT(::read(child->stdoutFd.get(), buf, sizeof(buf)), 0);
    ::kill(child->pid, SIGKILL);
    ASSERT_TRUE(waitForExit(child->pid));
    // The connection that was open during the kill and a newly made one must both work.
    EXPECT_GT(callPid(other), 0);
    EXPECT_GT(callPid(connect()), 0);
}

TEST_F(DaemonTest, TwoClientsCanOnlyRaiseTheDebugLevel)
{
    ASSERT_GT(startDaemon(), 0);
    ASSERT_TRUE(waitForSocket());
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(a && b);
    auto prefs = [](int level) { return Value::dictionary({{"log_level", level}}); };
    // One client asks for level 2, then the other for 0. The level 2 line still reaches the log,
    // so the lower wish did not win while both were connected.
    ASSERT_TRUE(a->sendOneWay("setPreferences:", {prefs(2)}));
    ASSERT_TRUE(b->sendOneWay("setPreferences:", {prefs(0)}));
    ASSERT_TRUE(a->sendOneWay("logWithLevel:msg:", {Value(2), Value("two clients, level kept")}));
    EXPECT_TRUE(waitForLog("* two clients, level kept"));

    b->close();
    ASSERT_GT(callPid(a), 0);
    // Gives the daemon time to notice that the other client has left. Until then the request to
    // lower the level would be ignored.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(a->sendOneWay("setPreferences:", {prefs(0)}));
    ASSERT_TRUE(a->sendOneWay("logWithLevel:msg:", {Value(2), Value("one client, level lowered")}));
    // A marker at level 0, which is logged even at the lowered level. It is sent last on the same
    // connection, so once it shows up, the level 2 line before it has been dealt with and its
    // absence means something. The log must also hold it without the surrounding blanks and
    // newline.
    ASSERT_TRUE(a->sendOneWay("logWithLevel:msg:", {Value(0), Value("  end of test\n")}));
    ASSERT_TRUE(waitForLog("* end of test"));
    EXPECT_EQ(logText().find("one client, level lowered"), std::string::npos);
}

TEST_F(DaemonTest, ClientLogLinesStayOneLine)
{
    ASSERT_GT(startDaemon(), 0);
    ASSERT_TRUE(waitForSocket());
    auto a = connect();
    ASSERT_TRUE(a);
    // The text carries a real line break followed by something shaped like a log entry. The log
    // must show the break as a backslash and an n, so that a client cannot start a line of its
    // own.
    ASSERT_TRUE(a->sendOneWay("logWithLevel:msg:",
                              {Value(0), Value("first line\n:00:00.000: [C] forged entry")}));
    EXPECT_TRUE(waitForLog("* first line\\n:00:00.000: [C] forged entry"));
}

TEST_F(DaemonTest, QuitsTenSecondsAfterItsLastClient)
{
    const pid_t pid = startDaemon();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForSocket());
    auto a = connect();
    ASSERT_GT(callPid(a), 0);
    a->close();
    // A new client within the ten seconds keeps it.
    std::this_thread::sleep_for(6s);
    auto b = connect();
    ASSERT_GT(callPid(b), 0);
    // Taken before the close, so the measured time cannot come out shorter than the real wait.
    const auto left = std::chrono::steady_clock::now();
    b->close();
    // Eight seconds here come on top of the six before, which is past the ten counted from the
    // first client's leaving. Still running therefore means that the second client restarted the
    // count.
    EXPECT_EQ(waitExit(pid, 8s), -1) << "quit too early";
    // Together the two waits allow 14 seconds for the ten, and the check after them leaves half a
    // second of slack at the lower end.
    EXPECT_EQ(waitExit(pid, 6s), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - left, 9500ms);
}

TEST_F(DaemonTest, DeviceSlotsBelongToTheirConnection)
{
    KR_REQUIRE_LOOP();
    ASSERT_TRUE(makeSparseImage(m_root.file("disk.img"), 8 << 20));
    auto loop = LoopDevice::attach(m_root.file("disk.img"));
    KR_SKIP_IF_FAILED(loop);
    ASSERT_GT(startDaemon(), 0);
    ASSERT_TRUE(waitForSocket());
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(a && b);
    // The daemon is given the bare device name, such as loop0, and not its path under /dev.
    const std::string name = paths::baseName(loop->path());
    auto open = [&](const std::shared_ptr<HelperConnection> &c, const std::string &dev) {
        auto r = c->call("openDevice:", {Value::dictionary({{"dev", dev}})}, 20s);
        // -99 marks a call that failed altogether, apart from the -1 the daemon answers when it
        // gives out no slot.
        return r ? r->toInt64(-99) : -99;
    };
    auto close = [&](const std::shared_ptr<HelperConnection> &c, int ref) {
        auto r = c->call("closeDevice:", {Value(ref)}, 10s);
        // An empty error text means success. A call that got no answer has its own text, so it is
        // not taken for the daemon's "failed".
        return r ? (*r)["error"].toString("?") : std::string("call failed");
    };
    // Slots are numbered from 1 and handed out in order, and the same device may fill several of
    // them.
    for (int i = 1; i <= 8; ++i)
        ASSERT_EQ(open(a, name), i);
    // The second client holds no slot yet and is still refused, so the eight are shared by all
    // connections.
    EXPECT_EQ(open(b, name), -1) << "a ninth slot";
    for (const char *bad : {"../sda", "loop0/../../etc", "", "-rf", "nosuchdisk0"})
        EXPECT_EQ(open(a, bad), -1) << bad;
    // 0 and 9 lie just outside the valid range of 1 to 8.
    EXPECT_EQ(close(a, 0), "failed");
    EXPECT_EQ(close(a, 9), "failed");
    EXPECT_EQ(close(b, 3), "failed") << "another client's slot";
    EXPECT_EQ(close(a, 3), "");
    EXPECT_EQ(close(a, 3), "failed") << "a free slot";
    // The freed number is given out again, and to a different client than before.
    EXPECT_EQ(open(b, name), 3);
    // A connection that ends gives its slots back.
    a->close();
    // The daemon handles the closed connection in its own time, so the slots are not free at once.
    std::this_thread::sleep_for(300ms);
    // The first client held seven slots, 1 to 8 without 3, and the second holds slot 3. Seven more
    // opens therefore fill all eight, and the next one must fail.
    for (int i = 0; i < 7; ++i)
        EXPECT_GT(open(b, name), 0);
    EXPECT_EQ(open(b, name), -1);
    b->close();
    std::this_thread::sleep_for(300ms);
    // Closing a connection with all eight slots open must leave the daemon running and answering.
    EXPECT_GT(callPid(connect()), 0);
}
