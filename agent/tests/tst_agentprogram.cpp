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

#include <gtest/gtest.h>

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
        = runCommand("xvfb-run -a -s '-screen 0 1280x1024x24' dbus-run-session -- sh -c "
                     + shellQuote(script) + " 2>&1");
    const std::string output = readFileText(m_root.file("agent.out")).valueOr("");
    EXPECT_NE(result.out.find("live=yes"), std::string::npos) << result.out << output << logText();
    EXPECT_NE(result.out.find("ended=yes status=0"), std::string::npos) << result.out << output;
    const std::string text = logText();
    EXPECT_NE(text.find("KRAgent.app\""), std::string::npos) << text;
    EXPECT_NE(text.find("Terminating due to logout/restart/shutdown request."), std::string::npos)
        << text;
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
