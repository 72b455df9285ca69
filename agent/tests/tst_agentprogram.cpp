// KRAgent as a program: under an X server, started from the build with its
// support folder installed under KORVANE_ROOT, it starts the daemon,
// connects, goes live and ends with status 0 on SIGTERM. No check touches
// the machine's disks: the test's settings turn them off.

#include "daemon/tests/daemonfixture.h"
#include "platform/defaults.h"
#include "platform/fileio.h"
#include "platform/trustedpath.h"
#include "tests/support/command.h"
#include "tests/support/skip.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

class AgentProgramTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        // The daemon runs its tools only from a folder root may trust.
        if (!isTrustedPath(KR_SUPPORT_DIR))
            GTEST_SKIP() << "the build's support folder is not one root may trust: "
                         << KR_SUPPORT_DIR;
        // The daemon and its tools, installed where the agent looks.
        const std::string shared = paths::sharedSupportFolder();
        ASSERT_TRUE(makeDirectories(shared));
        auto copied = runCommand("cp -a " + shellQuote(std::string(KR_SUPPORT_DIR) + "/.") + " "
                                 + shellQuote(shared));
        ASSERT_TRUE(copied.ok()) << copied.describe("cp");
        const std::string prefs = m_root.file("config/quenmoor");
        ASSERT_TRUE(makeDirectories(prefs));
        Defaults agent("com.quenmoor.KRAgent", prefs);
        for (const char *key : {"monitorPhysical", "monitorVolumes", "monitorFrag"})
            agent.set(key, Value(false));
        ASSERT_TRUE(agent.synchronize().ok());
    }
    void TearDown() override
    {
        // The daemon the agent started: asked for its process, then ended.
        if (!IsSkipped()) {
            if (auto conn = connect()) {
                if (auto pid = conn->call("getPID", {}, 5s); pid && pid->toInt64(0) > 0) {
                    ::kill(static_cast<pid_t>(pid->toInt64()), SIGKILL);
                    for (int i = 0; i < 250 && ipcsocket::connectTo(m_socket); ++i)
                        std::this_thread::sleep_for(20ms);
                }
            }
        }
        DaemonTest::TearDown();
    }
    std::string environment() const
    {
        return "export HOME=" + shellQuote(m_root.path()) + " KORVANE_ROOT="
               + shellQuote(m_root.path()) + " XDG_CONFIG_HOME=" + shellQuote(m_root.file("config"))
               + " XDG_DATA_HOME=" + shellQuote(m_root.file("data"))
               + " QT_QPA_PLATFORM=xcb LSAN_OPTIONS=suppressions="
               + shellQuote(KR_SOURCE_DIR "/app/tests/lsan-system.supp") + "; ";
    }
};

TEST_F(AgentProgramTest, UnderAnXServerItConnectsGoesLiveAndEndsOnSigterm)
{
    KR_REQUIRE_PROGRAM("xvfb-run");
    KR_REQUIRE_PROGRAM("dbus-run-session");
    const std::string log = logPath();
    // Inside the X server and a session bus of its own, as in a login
    // session: start the agent (its output to a file, so that nothing it
    // leaves behind holds the test's pipe), wait (bounded) until the
    // daemon's log says it went live, end it with SIGTERM and wait for its
    // end, also bounded: an agent still there after 90 s is killed and
    // reported as hung.
    const std::string script = environment() + shellQuote(KR_AGENT) + " >"
                               + shellQuote(m_root.file("agent.out"))
                               + " 2>&1 & pid=$!; live=no; for i in $(seq 1200); do "
                                 "if grep -q 'UI initialized, going live' "
                               + shellQuote(log)
                               + " 2>/dev/null; then live=yes; break; fi; "
                                 "kill -0 $pid 2>/dev/null || break; sleep 0.1; done; "
                                 "kill -TERM $pid; ended=no; for i in $(seq 900); do "
                                 "kill -0 $pid 2>/dev/null || { ended=yes; break; }; sleep 0.1; "
                                 "done; [ $ended = yes ] || kill -KILL $pid; wait $pid; "
                                 "echo \"live=$live ended=$ended status=$?\"";
    const auto result
        = runCommand("xvfb-run -a -s '-screen 0 1280x1024x24 -noreset' dbus-run-session -- sh -c "
                     + shellQuote(script) + " 2>&1");
    const std::string output = readFileText(m_root.file("agent.out")).valueOr("");
    EXPECT_NE(result.out.find("live=yes"), std::string::npos) << result.out << output << logText();
    EXPECT_NE(result.out.find("ended=yes status=0"), std::string::npos) << result.out << output;
    const std::string text = logText();
    EXPECT_NE(text.find("KRAgent.app\""), std::string::npos) << text;
    EXPECT_NE(text.find("Terminating due to logout/restart/shutdown request."), std::string::npos)
        << text;
}

// Connections made to the listening socket at `path` that its server has
// not taken yet: the kernel lists each with the socket's path, connecting,
// without a node of its own.
int connectionsWaitingAt(const std::string &path)
{
    int waiting = 0;
    std::istringstream table(readFileText("/proc/net/unix").valueOr(""));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, name;
        if (fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name
            && name == path && state == "02" && inode == "0")
            ++waiting;
    }
    return waiting;
}

TEST_F(AgentProgramTest, SigtermWhileTheDaemonHasNotAnsweredYetEndsTheAgent)
{
    // The daemon runs, but does not answer yet (as one busy at its start):
    // the agent connects and waits for its introduction's answer.
    const pid_t daemon = startDaemon();
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(waitForSocket(30s)) << logText();
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    SpawnOptions options;
    options.argv = {KR_AGENT};
    options.environment = childEnvironment();
    for (const std::string &entry :
         {"HOME=" + m_root.path(),
          "KORVANE_ROOT=" + m_root.path(),
          "XDG_CONFIG_HOME=" + m_root.file("config"),
          "XDG_DATA_HOME=" + m_root.file("data"),
          std::string("QT_QPA_PLATFORM=offscreen"),
          std::string("LSAN_OPTIONS=suppressions=" KR_SOURCE_DIR "/app/tests/lsan-system.supp")}) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(*options.environment,
                      [&](const std::string &e) { return e.rfind(name, 0) == 0; });
        options.environment->push_back(entry);
    }
    options.stdinMode = ChildIo::Null;
    options.stdoutMode = ChildIo::Null;
    auto agent = spawnProcess(options);
    ASSERT_TRUE(agent) << agent.error().describe();
    // Its probe of the socket, then the connection it introduces itself on.
    bool waiting = false;
    for (int i = 0; i < 6000 && !waiting; ++i) {
        waiting = connectionsWaitingAt(m_socket) >= 2;
        if (!waiting)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(waiting) << "the agent never connected";
    // The end of the session: the agent ends at once, with status 0.
    const int handle = int(::syscall(SYS_pidfd_open, agent->pid, 0));
    ASSERT_GE(handle, 0);
    ::kill(agent->pid, SIGTERM);
    pollfd end{handle, POLLIN, 0};
    const bool ended = ::poll(&end, 1, 60000) == 1;
    ::close(handle);
    if (!ended)
        ::kill(agent->pid, SIGKILL);
    int raw = 0;
    ::waitpid(agent->pid, &raw, 0);
    ::kill(daemon, SIGCONT);
    ASSERT_TRUE(ended) << "KRAgent did not end on SIGTERM while it waited for the daemon";
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "status " << raw;
}

TEST(AgentAutostart, EntryNamesTheAgentsBundleAndIsValid)
{
    const std::string entry = KR_SOURCE_DIR "/daemon/resources/com.quenmoor.KRMonitor.desktop";
    const std::string text = readFileText(entry).valueOr("");
    EXPECT_NE(text.find("\nExec=/var/lib/korvane/Korvane.alias/Contents/Library/LoginItems/"
                        "KRAgent.app/Contents/MacOS/KRAgent\n"),
              std::string::npos)
        << text;
    KR_REQUIRE_PROGRAM("desktop-file-validate");
    auto valid = runCommand("desktop-file-validate " + shellQuote(entry));
    EXPECT_TRUE(valid.ok()) << valid.out << valid.err;
}

} // namespace
