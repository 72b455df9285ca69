// The agent's controller and checks against a real korvaned: the daemon
// killed under a running check, and the checks' findings on HFS+ volumes
// made by the project's builder on loop devices.

#include "agent/agentchecks.h"
#include "agent/agentcontroller.h"
#include "agent/agentsettings.h"
#include "agent/tasks/taskport.h"
#include "daemon/tests/daemonfixture.h"
#include "framework/product/krapplication.h"
#include "framework/product/standarddefaults.h"
#include "media/daemonclient/helperproxy.h"
#include "platform/notificationcenter.h"
#include "tests/support/command.h"
#include "tests/support/skip.h"

#include <fstream>

namespace agentdaemon {

using namespace kr;
using namespace kr::agent;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

const char *kStub = R"(#!/bin/sh
dir=$(dirname "$0"); name=$(basename "$0")
[ -f "$dir/$name.script" ] && . "$dir/$name.script"
exit 0
)";

// A loop device name the kernel knows (the stub scanner never opens it).
std::string someLoopName()
{
    for (int i = 0; i < 64; ++i) {
        const std::string name = "loop" + std::to_string(i);
        struct stat st
        {};
        if (::stat(("/sys/class/block/" + name).c_str(), &st) == 0
            && ::stat(("/dev/" + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            return name;
    }
    return {};
}

void pumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 30s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end)
        RunLoop::main().runOnce(20ms);
}

struct Alert
{
    std::string title, message;
    std::chrono::steady_clock::time_point at;
};

class AgentDaemonTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        defaults = std::make_shared<Defaults>(kAgentBundleID, m_root.file("prefs"));
        defaults->registerDefaults(agentDefaults());
        setStandardUserDefaults(defaults);
        tasks::TaskPersistenceStore::install(tasks::TaskPersistenceStore::memory());
        messages = NotificationCenter::defaultCenter().addObserver(
            tasks::kTaskMessage, [this](const Notification &n) {
                posted.push_back({std::any_cast<std::string>(n.userInfo.at(tasks::kTaskMessageKey)),
                                  std::any_cast<int>(n.userInfo.at(tasks::kTaskMessageLevelKey))});
            });
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            // The daemons the agent's launcher started.
            if (auto proxy = KRHelperProxy::sharedHelperProxy()) {
                proxy->setReconnectGrace(nullptr);
                proxy->setAlertHandler(nullptr);
            }
            if (auto conn = connect()) {
                if (auto pid = conn->call("getPID", {}, 5s); pid && pid->toInt64(0) > 0) {
                    ::kill(static_cast<pid_t>(pid->toInt64()), SIGKILL);
                    for (int i = 0; i < 250 && ipcsocket::connectTo(m_socket); ++i)
                        std::this_thread::sleep_for(20ms);
                }
            }
            releaseHelperRootProxy();
            for (pid_t pid : scannerPids())
                ::kill(pid, SIGKILL);
        }
        messages.reset();
        controller.reset();
        settings.reset();
        setMediumFactsReader({});
        setStandardUserDefaults(nullptr);
        tasks::TaskPersistenceStore::install(nullptr);
        DaemonTest::TearDown();
    }
    // Starts the agent's controller over the daemon in `support`, started
    // by the agent's own launcher; the main application counts as running
    // while `mainRunning` is set.
    bool startAgent(const std::string &support)
    {
        AgentHooks h;
        h.helperPath = paths::join(support, "korvaned");
        h.launchConfig.socketPath = m_socket;
        h.launchConfig.polls = 300;
        // A main bundle whose support folder holds nothing the daemon's
        // would have to match.
        const std::string bundle = m_root.file("Korvane.app");
        if (!makeDirectories(paths::join(bundle, "Contents/SharedSupport")))
            return false;
        h.launchConfig.productBundle = [bundle] { return bundle; };
        h.launchConfig.sharedSupportFolder = support;
        h.description = "KRAgent test";
        h.bundlePath = "/opt/Korvane.app/Contents/Library/LoginItems/KRAgent.app";
        h.korvanePath = [] { return std::optional<std::string>("/opt/Korvane.app"); };
        h.criticalAlert = [this](const std::string &t,
                                 const std::string &m,
                                 const std::string &,
                                 const std::string &,
                                 const std::string &) {
            alerts.push_back({t, m, std::chrono::steady_clock::now()});
            return 0;
        };
        h.terminate = [](int) {};
        h.isApplicationActive
            = [this](const std::string &id) { return mainRunning && id == kMainBundleID; };
        settings = std::make_unique<AgentSettings>(defaults, m_root.file("prefs"));
        controller = std::make_unique<AgentController>(*settings, h);
        if (!controller->applicationDidFinishLaunching()) {
            for (const auto &a : alerts)
                ADD_FAILURE() << a.title << ": " << a.message << "\n" << logText();
            return false;
        }
        auto proxy = KRHelperProxy::sharedHelperProxy();
        if (!proxy)
            return false;
        // As the agent's application wires it.
        proxy->setLimitedSystem(false);
        proxy->setAlertHandler([this](const std::string &title, const std::string &message) {
            alerts.push_back({title, message, std::chrono::steady_clock::now()});
        });
        proxy->setReconnectGrace([this] { return controller->reconnectGrace(); });
        return true;
    }
    std::vector<pid_t> scannerPids() const
    {
        std::vector<pid_t> pids;
        if (m_support.empty())
            return pids;
        std::ifstream in(paths::join(m_support, "krscan.pids"));
        for (long pid; in >> pid;)
            pids.push_back(static_cast<pid_t>(pid));
        return pids;
    }
    pid_t daemonPid()
    {
        auto conn = connect();
        if (!conn)
            return 0;
        auto pid = conn->call("getPID", {}, 5s);
        return pid ? static_cast<pid_t>(pid->toInt64(0)) : 0;
    }

    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<AgentSettings> settings;
    std::unique_ptr<AgentController> controller;
    bool mainRunning = false;
    std::vector<Alert> alerts;
    std::vector<std::pair<std::string, int>> posted;
    NotificationCenter::Observer messages;
    std::string m_support;
};

// kill -9 of the daemon under a running check: the check ends and waits
// again at once, the agent's launcher starts a new daemon (at once, or after
// the grace while the main application runs), tells the user once, and the
// check runs again on the new daemon.
TEST_F(AgentDaemonTest, AKilledDaemonIsRelaunchedAndTheCheckGoesOn)
{
    const std::string dev = someLoopName();
    if (dev.empty())
        GTEST_SKIP() << "no loop device node to name";
    m_support = supportFolderWith({KR_KORVANED});
    ASSERT_FALSE(m_support.empty());
    for (const char *tool : {"krscan", "krse", "krdupe", "krbench", "krfs"}) {
        ASSERT_TRUE(writeFileAtomic(paths::join(m_support, tool), std::string(kStub), 0755));
        ::chmod(paths::join(m_support, tool).c_str(), 0755);
    }
    // The scanner records itself and runs until it is killed.
    ASSERT_TRUE(writeFileAtomic(paths::join(m_support, "krscan.script"),
                                "echo $$ >> \"$dir/krscan.pids\"\nexec sleep 600\n"));
    CheckMediumFacts disk;
    disk.displayName = "Disk";
    disk.writable = disk.deviceWritable = disk.whole = true;
    disk.devBlockSize = 512;
    disk.devBlockCount = 4096;
    disk.size = 4096 * 512;
    disk.transportType = media::Transport::Internal;
    setMediumFactsReader([disk](const media::MediaPtr &) { return disk; });

    ASSERT_TRUE(startAgent(m_support));

    struct Case
    {
        const char *what;
        bool mainRunning;
        double grace;
    };
    for (const Case c : {Case{"alone", false, 0}, Case{"main application running", true, 15}}) {
        SCOPED_TRACE(c.what);
        mainRunning = c.mainRunning;
        alerts.clear();
        auto task = std::dynamic_pointer_cast<KRAgentScanTask>(
            KRAgentScanTask::taskWithMedia(std::make_shared<media::ExtFSMedia>(dev)));
        ASSERT_TRUE(task);
        const size_t scannersBefore = scannerPids().size();
        task->run();
        ASSERT_TRUE(task->isRunning());
        pumpUntil([&] { return scannerPids().size() == scannersBefore + 1; });
        ASSERT_EQ(scannerPids().size(), scannersBefore + 1);

        const pid_t old = daemonPid();
        ASSERT_GT(old, 0);
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(old, SIGKILL), 0);
        // The check is back to waiting at once; with a grace, before the
        // reconnection.
        pumpUntil([&] { return !task->isRunning(); });
        EXPECT_FALSE(task->isRunning());
        EXPECT_EQ(task->statusDescription(), "Pending");
        if (c.grace > 0) {
            EXPECT_TRUE(alerts.empty());
        }

        pumpUntil([&] { return !alerts.empty(); }, 60s);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].title, "Internal Failure");
        EXPECT_EQ(alerts[0].message,
                  "An internal failure occurred, but Korvane was able to recover. However, if an "
                  "operation was in progress, it may not have completed successfully.");
        const double waited = std::chrono::duration<double>(alerts[0].at - killed).count();
        EXPECT_GE(waited, c.grace);
        if (c.grace == 0) {
            EXPECT_LT(waited, 15.0);
        }
        // A new daemon answers, and the check runs on it.
        const pid_t fresh = daemonPid();
        EXPECT_GT(fresh, 0);
        EXPECT_NE(fresh, old);
        task->run();
        EXPECT_TRUE(task->isRunning());
        pumpUntil([&] { return scannerPids().size() == scannersBefore + 2; });
        EXPECT_EQ(scannerPids().size(), scannersBefore + 2);
        // No second alert came meanwhile.
        EXPECT_EQ(alerts.size(), 1u);
        task->terminate();
        pumpUntil([&] { return !task->isRunning(); });
    }
}

} // namespace
} // namespace agentdaemon
