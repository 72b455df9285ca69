// The agent's controller and checks against a real korvaned: the daemon
// killed under a running check, and the checks' findings on HFS+ volumes
// made by the project's builder on loop devices.

#include "agent/agentchecks.h"
#include "agent/agentcontroller.h"
#include "agent/agentsettings.h"
#include "agent/secureeraseservice.h"
#include "agent/servicecontroller.h"
#include "agent/tasks/taskport.h"
#include "daemon/tests/daemonfixture.h"
#include "framework/gui/extensions.h"
#include "framework/product/krapplication.h"
#include "framework/product/standarddefaults.h"
#include "media/daemonclient/helperproxy.h"
#include "media/devicesource.h"
#include "media/mediaarbitration.h"
#include "platform/notificationcenter.h"
#include "platform/plist.h"
#include "platform/spawn.h"
#include "tests/support/command.h"
#include "tests/support/faultydisk.h"
#include "tests/support/loopdevice.h"
#include "tests/support/notificationserver.h"
#include "tests/support/skip.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <sys/wait.h>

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

// A stand-in for the main application: a copy of sleep inside a bundle
// with the main application's identifier, running until it goes.
class StubMainApplication
{
public:
    explicit StubMainApplication(const std::string &folder)
    {
        const std::string bundle = paths::join(folder, "Korvane.app");
        const std::string program = paths::join(bundle, "Contents/MacOS/Korvane");
        auto sleeper = readFileText("/bin/sleep");
        auto info = encodeXmlPlist(Value::dictionary(
            {{"CFBundleIdentifier", Value(kMainBundleID)}, {"CFBundleName", Value("Korvane")}}));
        if (!sleeper || !info || !makeDirectories(paths::dirName(program))
            || !writeFileAtomic(program, *sleeper, 0755)
            || !writeFileAtomic(paths::join(bundle, "Contents/Info.plist"), *info))
            return;
        SpawnOptions options;
        options.argv = {program, "600"};
        if (auto child = spawnProcess(options))
            m_pid = child->pid;
    }
    ~StubMainApplication()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

struct Alert
{
    std::string title, message;
    std::chrono::steady_clock::time_point at;
    std::string defaultButton, alternateButton;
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
    // while a process of its bundle runs, as in the agent's program.
    bool startAgent(const std::string &support, bool expectLive = true)
    {
        AgentHooks h;
        h.helperPath = paths::join(support, "korvaned");
        h.launchConfig.socketPath = m_socket;
        // As long as the agent's program waits for a daemon it started.
        h.launchConfig.polls = 900;
        // A main bundle whose support folder holds nothing the daemon's
        // would have to match.
        const std::string bundle = m_root.file("Korvane.app");
        if (!makeDirectories(paths::join(bundle, "Contents/SharedSupport")))
            return false;
        h.launchConfig.productBundle = [bundle] { return bundle; };
        h.launchConfig.sharedSupportFolder = support;
        h.launchConfig.log = [this](const std::string &line) { launchLines.push_back(line); };
        h.description = "KRAgent test";
        h.bundlePath = "/opt/Korvane.app/Contents/Library/LoginItems/KRAgent.app";
        h.korvanePath = [] { return std::optional<std::string>("/opt/Korvane.app"); };
        h.criticalAlert = [this](const std::string &t,
                                 const std::string &m,
                                 const std::string &d,
                                 const std::string &a,
                                 const std::string &) {
            alerts.push_back({t, m, std::chrono::steady_clock::now(), d, a});
            return alertAnswer;
        };
        h.quitSelfAndLaunchApp = [this](const std::string &path) { relaunched.push_back(path); };
        h.terminate = [this](int) { ++terminations; };
        // As the agent's program asks: the running processes' bundles.
        h.isApplicationActive
            = [](const std::string &id) { return kr::isApplicationActive({}, id); };
        settings = std::make_unique<AgentSettings>(defaults, m_root.file("prefs"));
        controller = std::make_unique<AgentController>(*settings, h);
        if (!controller->applicationDidFinishLaunching()) {
            if (!expectLive)
                return false;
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
    // Ends the agent and starts it again as a new process would: nothing of
    // the first run stays in memory, only what it wrote to disk.
    bool restartAgent()
    {
        controller.reset();
        settings.reset();
        setStandardUserDefaults(nullptr);
        tasks::TaskPersistenceStore::install(nullptr);
        defaults = std::make_shared<Defaults>(kAgentBundleID, m_root.file("prefs"));
        defaults->registerDefaults(agentDefaults());
        setStandardUserDefaults(defaults);
        return startAgent(m_support);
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
    int alertAnswer = 0;
    std::vector<std::string> relaunched;
    int terminations = 0;
    std::vector<Alert> alerts;
    std::vector<std::string> launchLines;
    std::vector<std::pair<std::string, int>> posted;
    NotificationCenter::Observer messages;
    std::string m_support;
};

// kill -9 of the daemon under a running check: the check ends and waits
// again at once, the agent's launcher starts a new daemon (at once, or after
// the grace while a process of the main application's bundle runs), tells
// the user once, and the check runs again on the new daemon.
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
        std::optional<StubMainApplication> mainApplication;
        if (c.mainRunning) {
            mainApplication.emplace(m_root.file("stub"));
            ASSERT_TRUE(mainApplication->running());
            // Seen in the process table as the agent's program sees it.
            ASSERT_TRUE(kr::isApplicationActive({}, kMainBundleID));
        }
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

        pumpUntil([&] { return !alerts.empty(); }, 150s);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].title, "Internal Failure");
        EXPECT_EQ(alerts[0].message,
                  "An internal failure occurred, but Korvane was able to recover. However, if an "
                  "operation was in progress, it may not have completed successfully.")
            << logText() << [&] {
                   std::string text;
                   for (const auto &l : launchLines)
                       text += l + "\n";
                   return text;
               }();
        const double waited = std::chrono::duration<double>(alerts[0].at - killed).count();
        EXPECT_GE(waited, c.grace);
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

// A front end's mount refusal outlives a daemon's death: the rule the
// dead daemon left goes when the new one starts, the front end's media
// model sends its refusal to the new daemon, and lifting it there removes
// the rule.
TEST_F(AgentDaemonTest, MountRefusalsAreSentAgainToARelaunchedDaemon)
{
    KR_REQUIRE_LOOP();
    m_support = supportFolderWith({KR_KORVANED});
    ASSERT_FALSE(m_support.empty());
    ASSERT_TRUE(startAgent(m_support));
    const std::string image = m_root.file("refused.img");
    ASSERT_TRUE(makeSparseImage(image, 8 << 20).ok());
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    const std::string rule
        = paths::systemPath("/run/udev/rules.d/90-korvane-refuse-" + loop->name() + ".rules");
    auto exists = [&] {
        struct stat st
        {};
        return ::stat(rule.c_str(), &st) == 0;
    };
    auto media = media::ExtFSMediaController::create(media::makeLinuxDeviceSource());
    media::attachDaemonArbitration(media);
    media->mountDenyAdd(loop->name());
    ASSERT_TRUE(exists());

    const pid_t old = daemonPid();
    ASSERT_GT(old, 0);
    ASSERT_EQ(::kill(old, SIGKILL), 0);
    pumpUntil([&] { return !alerts.empty(); }, 150s);
    ASSERT_EQ(alerts.size(), 1u) << logText();
    EXPECT_EQ(alerts[0].title, "Internal Failure");
    pumpUntil([&] { return logText().find("left behind") != std::string::npos && exists(); });
    EXPECT_NE(logText().find("left behind"), std::string::npos) << logText();
    EXPECT_TRUE(exists()) << "the refusal was not sent again";
    media->mountDenyRemove(loop->name());
    EXPECT_FALSE(exists()) << "the new daemon does not know the refusal";
}

// A daemon whose support files differ from the main application's: the
// agent's launcher gives up with -70, and the agent offers to open the main
// application or to quit.
TEST_F(AgentDaemonTest, ADaemonWhoseSupportFilesDifferIsALaunchFailure)
{
    m_support = supportFolderWith({KR_KORVANED});
    ASSERT_FALSE(m_support.empty());
    // The main application's copy of the daemon is another program.
    const std::string bundleSupport = m_root.file("Korvane.app/Contents/SharedSupport");
    ASSERT_TRUE(makeDirectories(bundleSupport));
    ASSERT_TRUE(writeFileAtomic(
        paths::join(bundleSupport, "korvaned"), std::string("#!/bin/sh\nexit 0\n"), 0755));
    alertAnswer = 1; // "Open Korvane"
    EXPECT_FALSE(startAgent(m_support, false));
    ASSERT_EQ(alerts.size(), 1u) << logText();
    EXPECT_EQ(alerts[0].title, "Launch Failure");
    EXPECT_EQ(alerts[0].message,
              "Secondary application failure. An install may be needed. Please open the main "
              "Korvane application. (-70)");
    EXPECT_EQ(alerts[0].defaultButton, "Open Korvane");
    EXPECT_EQ(alerts[0].alternateButton, "Quit");
    EXPECT_EQ(relaunched, std::vector<std::string>{"/opt/Korvane.app"});
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(controller->isLive());
}

// The daemon with the build's real tools beside it, for the checks on
// volumes made by the HFS+ builder on loop devices.
class AgentChecksOnVolumesTest : public AgentDaemonTest
{
protected:
    void SetUp() override
    {
        AgentDaemonTest::SetUp();
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        m_support = m_root.file("support");
        ASSERT_TRUE(makeDirectories(m_support));
        auto copied = runCommand("cp -a " + shellQuote(std::string(KR_SUPPORT_DIR) + "/.") + " "
                                 + shellQuote(m_support));
        ASSERT_TRUE(copied.ok()) << copied.describe("cp");
        setMediumFactsReader([this](const media::MediaPtr &m) {
            auto it = facts.find(m->bsdName());
            return it == facts.end() ? CheckMediumFacts{} : it->second;
        });
        ASSERT_TRUE(startAgent(m_support));
    }
    // Builds `recipe` on a new loop device; its manifest in `manifest`.
    std::optional<LoopDevice>
    build(const std::string &name, const std::string &recipe, std::string *manifest = nullptr)
    {
        const std::string image = m_root.file(name + ".img");
        if (!makeSparseImage(image, 32 << 20).ok()) {
            ADD_FAILURE() << "no image";
            return std::nullopt;
        }
        auto loop = LoopDevice::attach(image);
        if (!loop) {
            ADD_FAILURE() << "no loop device";
            return std::nullopt;
        }
        if (!writeFileAtomic(m_root.file(name + ".recipe"), recipe)) {
            ADD_FAILURE() << "no recipe";
            return std::nullopt;
        }
        auto built = runCommand(paths::join(m_support, "newfs_hfs") + " --recipe "
                                + shellQuote(m_root.file(name + ".recipe")) + " --manifest "
                                + shellQuote(m_root.file(name + ".manifest")) + " " + loop->path());
        if (!built.ok()) {
            ADD_FAILURE() << built.describe("newfs_hfs");
            return std::nullopt;
        }
        if (manifest)
            *manifest = readFileText(m_root.file(name + ".manifest")).valueOr("");
        return std::move(*loop);
    }
    // A writable, unmounted HFS+ volume of `blocks` 4 KiB blocks.
    CheckMediumFacts hfsVolume(const std::string &name, uint64_t blocks, uint64_t freeBlocks)
    {
        CheckMediumFacts f;
        f.displayName = name;
        f.writable = f.deviceWritable = true;
        f.hfs = true;
        f.fsBlockCount = blocks;
        f.devBlockSize = 512;
        f.devBlockCount = blocks * 8;
        f.size = blocks * 4096;
        f.availableSize = freeBlocks * 4096;
        f.transportType = media::Transport::Internal;
        return f;
    }
    // Runs `task` until it has ended; whether it did.
    bool runToEnd(const tasks::TaskPtr &task)
    {
        task->run();
        if (!task->isRunning()) {
            ADD_FAILURE() << "the check did not start: " << task->statusDescription() << "\n"
                          << logText();
            return false;
        }
        pumpUntil([&] { return !task->isRunning(); }, 120s);
        return !task->isRunning();
    }
    std::map<std::string, CheckMediumFacts> facts;
};

// One field of a manifest line ("key=value", tab-separated).
std::string field(const std::string &line, const std::string &key)
{
    std::stringstream in(line);
    for (std::string part; std::getline(in, part, '\t');)
        if (part.rfind(key + "=", 0) == 0)
            return part.substr(key.size() + 1);
    return {};
}

TEST_F(AgentChecksOnVolumesTest, FragmentationReportsTheDefragmentersFigures)
{
    std::string manifest;
    auto loop = build("frag",
                      "volume name=\"Frag\" block-size=4096\n"
                      "file /a.txt data=seed:1:100000\n"
                      "folder /dir\n"
                      "file /dir/b data=seed:2:300000 pieces=3\n"
                      "file /c data=seed:3:200000 pieces=4\n",
                      &manifest);
    ASSERT_TRUE(loop);
    // The figures from the builder's own account of where it put the files.
    uint64_t total = 0, freeBlocks = 0, allBlocks = 0, fragBlocks = 0;
    std::stringstream lines(manifest);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("volume\t", 0) == 0) {
            total = std::stoull(field(line, "total-blocks"));
            freeBlocks = std::stoull(field(line, "free-blocks"));
        } else if (line.rfind("file\t", 0) == 0) {
            const uint64_t blocks = std::stoull(field(line, "data.blocks"));
            allBlocks += blocks;
            if (field(line, "data.extents").find(',') != std::string::npos)
                fragBlocks += blocks;
        }
    }
    ASSERT_GT(total, 0u);
    ASSERT_GT(fragBlocks, 0u);
    const uint64_t fragPercent = fragBlocks * 100 / allBlocks;
    ASSERT_GE(fragPercent, 1u);
    ASSERT_GE(double(fragBlocks) / double(total), 0.01);

    facts[loop->name()] = hfsVolume("Frag", total, freeBlocks);
    auto task
        = KRAgentFragStatusTask::taskWithMedia(std::make_shared<media::ExtFSMedia>(loop->name()));
    ASSERT_TRUE(task);
    ASSERT_TRUE(runToEnd(task));
    EXPECT_FALSE(task->hasError());
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].first,
              "The used space on the volume Frag is "
                  + KRPercentFormatter().stringFromDouble(double(fragPercent) / 100)
                  + " fragmented ("
                  + KRPercentFormatter().stringFromDouble(double(fragBlocks) / double(total))
                  + " of total space). Fragmented files may slow down data-intensive "
                    "applications such as those using databases, music, or video.");
    // Nearly empty: a note, not a warning.
    EXPECT_EQ(posted[0].second, tasks::Level::Informational);
}

TEST_F(AgentChecksOnVolumesTest, ConsistencyCheckReportsASeededCorruptionOnly)
{
    struct Case
    {
        const char *what;
        const char *damage;
        bool reported;
    };
    const Case cases[] = {
        {"clean", "", false},
        {"wrong free count and folder count", "corrupt free-count 5\ncorrupt valence /A 1\n", true},
        {"catalog keys out of order", "corrupt key-order catalog\n", true}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        posted.clear();
        // The loop device's name comes back: a fresh record of past runs.
        tasks::TaskPersistenceStore::install(tasks::TaskPersistenceStore::memory());
        const std::string name = "vol" + std::to_string(n++);
        auto loop = build(name,
                          "volume size=32M name=\"Data\"\nfolder /A\nfile /A/f data=text:x\n"
                          "generate /B count=30 size=1K\n"
                              + std::string(c.damage));
        ASSERT_TRUE(loop);
        facts[loop->name()] = hfsVolume("Data", 8192, 4096);
        auto task
            = KRAgentVerifyTask::taskWithMedia(std::make_shared<media::ExtFSMedia>(loop->name()));
        ASSERT_TRUE(task);
        ASSERT_TRUE(runToEnd(task));
        if (c.reported) {
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(posted[0].first,
                      "The Data volume contains errors. The volume should be repaired as soon as "
                      "possible.");
            EXPECT_EQ(posted[0].second, tasks::Level::Critical);
        } else {
            EXPECT_TRUE(posted.empty()) << posted[0].first;
            EXPECT_FALSE(task->hasError());
        }
    }
}

// The processes named `name` below `ancestor` (its children, theirs...).
std::vector<pid_t> descendantsNamed(pid_t ancestor, const std::string &name)
{
    auto parentOf = [](pid_t pid) -> pid_t {
        const std::string stat = readFileText("/proc/" + std::to_string(pid) + "/stat").valueOr("");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            return 0;
        std::istringstream in(stat.substr(close + 2));
        std::string state;
        long parent = 0;
        in >> state >> parent;
        return pid_t(parent);
    };
    std::vector<pid_t> out;
    auto found = runCommand("pgrep -x " + name);
    std::istringstream in(found.out);
    for (long pid; in >> pid;) {
        for (pid_t p = parentOf(pid_t(pid)); p > 1; p = parentOf(p)) {
            if (p == ancestor) {
                out.push_back(pid_t(pid));
                break;
            }
        }
    }
    return out;
}

// The scan's last block as the agent's settings file holds it, read by
// Python's plistlib; none when it holds none.
std::optional<uint64_t> storedLastBlock(const std::string &file)
{
    const char *script = "import plistlib,sys\n"
                         "def find(v):\n"
                         "    if isinstance(v, dict):\n"
                         "        if 'ScanLastBlock' in v: return v['ScanLastBlock']\n"
                         "        for x in v.values():\n"
                         "            r = find(x)\n"
                         "            if r is not None: return r\n"
                         "    return None\n"
                         "r = find(plistlib.load(open(sys.argv[1], 'rb')))\n"
                         "print('none' if r is None else r)\n";
    auto read = runCommand("python3 -c " + shellQuote(script) + " " + shellQuote(file));
    if (!read.ok() || read.out.rfind("none", 0) == 0)
        return std::nullopt;
    return std::stoull(read.out);
}

// The arguments of a running process, one per element.
std::vector<std::string> argumentsOf(pid_t pid)
{
    std::vector<std::string> args;
    const std::string text = readFileText("/proc/" + std::to_string(pid) + "/cmdline").valueOr("");
    std::string::size_type from = 0;
    for (auto zero = text.find('\0'); zero != std::string::npos; zero = text.find('\0', from)) {
        args.push_back(text.substr(from, zero - from));
        from = zero + 1;
    }
    return args;
}

// A surface scan of a disk with a bad sector and slow reads after it: the
// bad block is reported, the user's return suspends the scan (its scanner
// ends, its last block is in the agent's settings file), the agent ends and
// starts again, the next run's scanner starts at that block and the end
// reports the one bad block. After one more start of the agent the finished
// scan is not due.
TEST_F(AgentChecksOnVolumesTest, ScanOfAFaultyDiskSuspendsAndGoesOnWhereItStopped)
{
    KR_REQUIRE_FUSE();
    KR_REQUIRE_PROGRAM("python3");
    const std::string settingsFile = m_root.file("prefs/com.quenmoor.KRAgent.plist");
    constexpr uint64_t kSectors = 32768;
    constexpr uint64_t kBad = 3000;
    // Each read request past the bad block waits 0.3 s: a chunk of the
    // scanner stays well within its read timeout, the rest takes about half
    // a minute.
    const FaultMap slowAfterTheBadBlock
        = FaultMap().readFail(kBad).slow(kBad + 64, kSectors - kBad - 64, 300);
    const std::string image = m_root.file("faulty.img");
    ASSERT_TRUE(makeSparseImage(image, kSectors * 512).ok());
    auto disk = FaultyDisk::start(image, slowAfterTheBadBlock);
    KR_SKIP_IF_FAILED(disk);
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);
    const std::string name = (*loop)->name();
    CheckMediumFacts f;
    f.displayName = "Faulty";
    f.writable = f.deviceWritable = f.whole = true;
    f.devBlockSize = 512;
    f.devBlockCount = kSectors;
    f.size = kSectors * 512;
    f.transportType = media::Transport::Internal;
    facts[name] = f;

    auto task = std::dynamic_pointer_cast<KRAgentScanTask>(
        KRAgentScanTask::taskWithMedia(std::make_shared<media::ExtFSMedia>(name)));
    ASSERT_TRUE(task);
    task->run();
    ASSERT_TRUE(task->isRunning()) << task->canRun() << " " << task->statusDescription() << "\n"
                                   << logText();
    const pid_t daemon = daemonPid();
    ASSERT_GT(daemon, 0);
    // The bad block is reported, the scan goes on (slowly) past it.
    pumpUntil([&] { return !posted.empty() && storedLastBlock(settingsFile).value_or(0) > 0; },
              120s);
    ASSERT_EQ(posted.size(), 1u) << logText();
    EXPECT_EQ(posted[0].first.rfind("A bad block was found on Faulty at offset ", 0), 0u)
        << posted[0].first;
    EXPECT_EQ(posted[0].second, tasks::Level::Warning);
    pumpUntil([&] { return storedLastBlock(settingsFile).value_or(0) > kBad; }, 120s);
    ASSERT_TRUE(task->isRunning());
    ASSERT_FALSE(descendantsNamed(daemon, "krscan").empty());

    // The user is back: the scheduler suspends the running high-impact
    // checks.
    ASSERT_TRUE(task->suspend());
    pumpUntil([&] { return !task->isRunning() && descendantsNamed(daemon, "krscan").empty(); });
    EXPECT_FALSE(task->isRunning());
    EXPECT_TRUE(descendantsNamed(daemon, "krscan").empty());
    const auto saved = storedLastBlock(settingsFile);
    ASSERT_TRUE(saved);
    EXPECT_GT(*saved, kBad);
    EXPECT_LT(*saved, kSectors);

    // The session ends and a new one starts: the agent's check of the
    // disk, made afresh, goes on at the saved block.
    task.reset();
    ASSERT_TRUE(restartAgent());
    task = std::dynamic_pointer_cast<KRAgentScanTask>(
        KRAgentScanTask::taskWithMedia(std::make_shared<media::ExtFSMedia>(name)));
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->canRun());
    EXPECT_EQ(task->lastBlock(), *saved);

    // The next idle run: its scanner starts at the saved block.
    posted.clear();
    task->run();
    ASSERT_TRUE(task->isRunning());
    std::vector<pid_t> scanners;
    pumpUntil([&] { return !(scanners = descendantsNamed(daemon, "krscan")).empty(); });
    ASSERT_EQ(scanners.size(), 1u);
    const auto args = argumentsOf(scanners[0]);
    const auto b = std::find(args.begin(), args.end(), "-b");
    ASSERT_NE(b, args.end());
    ASSERT_NE(b + 1, args.end());
    EXPECT_EQ(*(b + 1), std::to_string(*saved));
    // The rest fast: the end reports the one bad block of the whole scan.
    ASSERT_TRUE(disk->setMap(FaultMap().readFail(kBad)).ok());
    pumpUntil([&] { return !task->isRunning(); }, 120s);
    ASSERT_FALSE(task->isRunning());
    // Ended whole, with its critical message.
    EXPECT_TRUE(task->hasError());
    EXPECT_EQ(storedLastBlock(settingsFile), kSectors);
    ASSERT_EQ(posted.size(), 1u) << [&] {
        std::string text;
        for (const auto &p : posted)
            text += p.first + "\n";
        return text;
    }();
    EXPECT_EQ(posted[0].first,
              "Faulty contains 1 bad block. The drive should be backed up and erased (using "
              "zeros) as soon as possible.");
    EXPECT_EQ(posted[0].second, tasks::Level::Critical);

    // One more login: the whole pass is done, the check is not due (a
    // month from now), and the first idle stretch starts nothing.
    task.reset();
    ASSERT_TRUE(restartAgent());
    task = std::dynamic_pointer_cast<KRAgentScanTask>(
        KRAgentScanTask::taskWithMedia(std::make_shared<media::ExtFSMedia>(name)));
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->canRun());
    task->run();
    EXPECT_FALSE(task->isRunning());
}

// The agent as its program runs it, with the main application at a
// chosen path.
class AgentWithMainApplication : public KRApplication
{
public:
    explicit AgentWithMainApplication(std::string path)
        : KRApplication(ProductBuild::Agent)
        , m_path(std::move(path))
    {}
    std::optional<std::string> korvanePath() override { return m_path; }

private:
    std::string m_path;
};

// Truncated preference files in the user's configuration folder, checked by
// the daemon's property-list checker: one of the main application names the
// name in its bundle, one of another application the desktop knows names
// the name in its desktop entry, an unknown one gets the general text, a
// sound one none.
TEST_F(AgentChecksOnVolumesTest, TruncatedPreferenceFilesAreReported)
{
    const std::string whole = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                              "version=\"1.0\">\n<dict>\n<key>a</key><integer>1</integer>\n"
                              "</dict>\n</plist>\n";
    const std::string cut = whole.substr(0, whole.size() / 2);
    const struct
    {
        const char *what;
        // The main application's bundle name (none: no main application
        // found), and the desktop entry's name of its identifier.
        const char *bundleName;
        const char *desktopName;
        const char *named;
    } rows[] = {
        {"desktop entry", nullptr, "Korvane", "Korvane"},
        {"main bundle", "Korvane Deluxe", "Something Else", "Korvane Deluxe"},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string base = m_root.file("prefs-check-" + std::to_string(n++));
        const std::string config = base + "/config";
        const std::string data = base + "/share";
        ASSERT_TRUE(makeDirectories(config));
        ASSERT_TRUE(makeDirectories(data + "/applications"));
        ASSERT_TRUE(writeFileAtomic(data + "/applications/com.quenmoor.Korvane2.desktop",
                                    std::string("[Desktop Entry]\nType=Application\nName=")
                                        + row.desktopName + "\nExec=korvane\n"));
        std::unique_ptr<AgentWithMainApplication> app;
        if (row.bundleName) {
            const std::string bundle = base + "/Applications/Korvane.app";
            auto info = encodeXmlPlist(Value::dictionary(
                {{"CFBundleIdentifier", kMainBundleID}, {"CFBundleName", row.bundleName}}));
            ASSERT_TRUE(info);
            ASSERT_TRUE(makeDirectories(bundle + "/Contents/MacOS"));
            ASSERT_TRUE(writeFileAtomic(bundle + "/Contents/Info.plist", *info));
            app = std::make_unique<AgentWithMainApplication>(bundle);
            ASSERT_EQ(QMApp(), app.get());
            auto found = app->korvaneBundle();
            ASSERT_TRUE(found);
            ASSERT_EQ(found->bundleIdentifier(), kMainBundleID);
        }
        const std::string known = config + "/com.quenmoor.Korvane2.plist";
        const std::string unknown = config + "/org.example.Thing.plist";
        ASSERT_TRUE(writeFileAtomic(known, cut));
        ASSERT_TRUE(writeFileAtomic(unknown, cut));
        ASSERT_TRUE(writeFileAtomic(config + "/org.example.Sound.plist", whole));
        struct Environment
        {
            const char *name;
            std::optional<std::string> before;
        } saved[] = {{"XDG_CONFIG_HOME", {}}, {"XDG_DATA_DIRS", {}}, {"XDG_DATA_HOME", {}}};
        for (auto &e : saved)
            if (const char *v = std::getenv(e.name))
                e.before = v;
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (base + "/nothing").c_str(), 1);

        CheckMediumFacts root;
        root.displayName = "System";
        root.mounted = true;
        root.mountPoint = "/";
        facts["root"] = root;
        posted.clear();
        // Each row's check is a first one.
        tasks::TaskPersistenceStore::install(tasks::TaskPersistenceStore::memory());
        auto task = KRVerifyPrefsTask::taskWithMedia(std::make_shared<media::ExtFSMedia>("root"));
        const bool ran = task && runToEnd(task);
        for (auto &e : saved) {
            if (e.before)
                ::setenv(e.name, e.before->c_str(), 1);
            else
                ::unsetenv(e.name);
        }
        ASSERT_TRUE(task);
        ASSERT_TRUE(ran);
        // The startup volume's configuration folder may hold files of its own.
        std::vector<std::pair<std::string, int>> ours;
        for (const auto &p : posted)
            if (p.first.find(config + "/") != std::string::npos)
                ours.push_back(p);
        ASSERT_EQ(ours.size(), 2u) << logText();
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(ours[0].first,
                  "The preference file at '" + known + "' may be corrupted. This file may cause "
                      + row.named + " to crash and should be moved to the Trash.");
        EXPECT_EQ(ours[1].first,
                  "The preference file at '" + unknown
                      + "' may be corrupted. Corrupted files can cause application crashes and "
                        "should be moved to the Trash.");
        EXPECT_EQ(ours[0].second, tasks::Level::Warning);
        EXPECT_EQ(ours[1].second, tasks::Level::Warning);
    }
}

// The secure-erase service end to end: the desktop entry's program hands a
// file to the service on a private session bus, the service's erase runs
// the daemon's real eraser on a loop-mounted ext4, and afterwards the
// file's pattern is nowhere on the image; the same for the free space of
// the volume after a pattern file was deleted, which leaves no fill files.
class SecureEraseOnExt4Test : public AgentChecksOnVolumesTest
{
protected:
    void SetUp() override
    {
        AgentChecksOnVolumesTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        KR_REQUIRE_PROGRAM("mkfs.ext4");
        KR_REQUIRE_PROGRAM("dbus-daemon");
        image = m_root.file("erase.img");
        ASSERT_TRUE(makeSparseImage(image, 48 << 20).ok());
        auto attached = LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(attached);
        loop.emplace(std::move(*attached));
        auto made = runCommand("mkfs.ext4 -q -F " + shellQuote(loop->path()));
        ASSERT_TRUE(made.ok()) << made.describe("mkfs.ext4");
        mountPoint = m_root.file("mnt");
        ASSERT_TRUE(makeDirectories(mountPoint));
        ASSERT_TRUE(mount()) << mountFailure;
        CheckMediumFacts f;
        f.displayName = "Erase";
        f.writable = f.deviceWritable = f.mounted = true;
        f.mountPoint = mountPoint;
        facts[loop->name()] = f;
        runs = NotificationCenter::defaultCenter().addObserver(
            tasks::kTaskDidRun, [this](const Notification &) { ++started; });
    }
    void TearDown() override
    {
        runs.reset();
        if (mounted)
            (void) runCommand("umount -l " + shellQuote(mountPoint));
        loop.reset();
        AgentChecksOnVolumesTest::TearDown();
    }
    // Mounts the volume (read-only when asked). A device just unmounted can
    // answer busy for a moment while the system still looks at it (udev's
    // probe of the change, another program's scan): the mount is tried
    // again then, and any other failure is kept in mountFailure.
    bool mount(const std::string &options = {})
    {
        const std::string command = "mount -t ext4 "
                                    + (options.empty() ? "" : "-o " + options + " ")
                                    + shellQuote(loop->path()) + " " + shellQuote(mountPoint);
        for (int attempt = 0; attempt < 50; ++attempt) {
            const CommandResult result = runCommand(command);
            mounted = result.ok();
            if (mounted || result.err.find("busy") == std::string::npos) {
                mountFailure = mounted ? std::string() : result.describe("mount");
                break;
            }
            mountFailure = result.describe("mount");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return mounted;
    }
    std::string mountFailure;
    bool unmount()
    {
        if (!runCommand("umount " + shellQuote(mountPoint)).ok())
            return false;
        mounted = false;
        return true;
    }
    // A 64 KiB file of the test's own marker, on the device.
    void writePattern(const std::string &path)
    {
        std::string data;
        while (data.size() < 65536)
            data += marker + "\n";
        data.resize(65536);
        ASSERT_TRUE(writeFileAtomic(path, data));
        ASSERT_TRUE(runCommand("sync -f " + shellQuote(path)).ok());
    }
    // Lines of the image holding the marker (the volume unmounted, so that
    // everything has reached the image).
    int markerCount()
    {
        auto counted = runCommand("grep -c -a " + shellQuote(marker) + " " + shellQuote(image));
        return std::atoi(counted.out.c_str());
    }
    KRAgentServiceController::Hooks hooks()
    {
        KRAgentServiceController::Hooks h;
        h.mountedLocalVolumePaths = [this] { return std::vector<std::string>{mountPoint}; };
        h.mediaMountedAtPath = [this](const std::string &path) -> media::MediaPtr {
            if (path != mountPoint)
                return nullptr;
            return std::make_shared<media::ExtFSMedia>(loop->name());
        };
        h.volumeName = [](const std::string &) { return std::optional<std::string>("Erase"); };
        h.confirm = [this](const SecureEraseAlert &alert) {
            confirmations.push_back(alert.message);
            return true;
        };
        h.notice = [this](const std::string &title, const std::string &, const std::string &) {
            confirmations.push_back(title);
        };
        h.log = [this](const std::string &line) { launchLines.push_back(line); };
        return h;
    }
    // Waits until `runs` erases have started in all and the service's queue
    // is empty again.
    bool erased(KRAgentServiceController &service, size_t runs)
    {
        pumpUntil([&] { return started >= runs && service.taskQueue().tasks().empty(); }, 180s);
        return started >= runs && service.taskQueue().tasks().empty();
    }

    std::string image;
    std::optional<LoopDevice> loop;
    std::string mountPoint;
    bool mounted = false;
    const std::string marker = "KRSE-5f0c3a9e81d44b6c-pattern-marker";
    std::vector<std::string> confirmations;
    size_t started = 0;
    NotificationCenter::Observer runs;
};

TEST_F(SecureEraseOnExt4Test, HandedOverFileAndFreeSpaceAreErased)
{
    const std::string file = paths::join(mountPoint, "pattern.bin");
    writePattern(file);
    ASSERT_TRUE(unmount());
    ASSERT_GT(markerCount(), 0) << "the pattern never reached the image";
    ASSERT_TRUE(mount()) << mountFailure;

    KRAgentServiceController service(hooks());
    PrivateSessionBus session;
    ASSERT_FALSE(session.address().empty());
    SecureEraseRequests requests(session.address());
    size_t requestsSeen = 0;
    ASSERT_EQ(requests.claim([&](std::vector<std::string> items) {
        ++requestsSeen;
        service.secureEraseService(secureEraseSelectionFromArguments(items));
    }),
              SecureEraseRequests::Claim::Owner);

    SpawnOptions options;
    options.argv = {KR_AGENT, "--secure-erase", "file://" + file};
    options.environment = std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + session.address(),
                                                   "PATH=/usr/bin:/bin",
                                                   "HOME=" + m_root.path()};
    options.stdinMode = ChildIo::Null;
    auto child = spawnProcess(options);
    ASSERT_TRUE(child.ok());
    int status = -1;
    pumpUntil([&] { return ::waitpid(child->pid, &status, WNOHANG) == child->pid; });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(erased(service, 1)) << logText();
    EXPECT_EQ(requestsSeen, 1u);
    EXPECT_EQ(confirmations,
              std::vector<std::string>{"Are you sure you want to destroy the following file?"});
    struct stat st
    {};
    EXPECT_NE(::lstat(file.c_str(), &st), 0) << "the file is still there";
    ASSERT_TRUE(unmount());
    EXPECT_EQ(markerCount(), 0) << "the file's pattern is still on the image";

    // Free space: a deleted file's pattern goes too.
    ASSERT_TRUE(mount()) << mountFailure;
    const std::string deleted = paths::join(mountPoint, "deleted.bin");
    writePattern(deleted);
    ASSERT_EQ(::unlink(deleted.c_str()), 0);
    ASSERT_TRUE(unmount());
    ASSERT_GT(markerCount(), 0) << "the deleted file's pattern is not on the image";
    ASSERT_TRUE(mount()) << mountFailure;
    confirmations.clear();
    service.secureEraseService({{"file://" + mountPoint}, {}});
    ASSERT_TRUE(erased(service, 2)) << logText();
    EXPECT_EQ(confirmations,
              std::vector<std::string>{
                  "Do you want to securely erase the free space on the following volume?"});
    auto listed = runCommand("ls -A " + shellQuote(mountPoint));
    EXPECT_EQ(listed.out, "lost+found\n") << "fill files left behind";
    ASSERT_TRUE(unmount());
    EXPECT_EQ(markerCount(), 0) << "the deleted file's pattern is still in the free space";

    // A file on a read-only mount is left out (even for root): nothing
    // valid remains.
    ASSERT_TRUE(mount()) << mountFailure;
    const std::string kept = paths::join(mountPoint, "kept.bin");
    ASSERT_TRUE(writeFileAtomic(kept, std::string("kept")));
    ASSERT_TRUE(unmount());
    ASSERT_TRUE(mount("ro")) << mountFailure;
    confirmations.clear();
    service.secureEraseService({{"file://" + kept}, {}});
    EXPECT_EQ(confirmations, std::vector<std::string>{"No Vaild Items"});
    EXPECT_TRUE(service.taskQueue().tasks().empty());
    EXPECT_EQ(readFileText(kept).valueOr(""), "kept");
}

} // namespace
} // namespace agentdaemon
