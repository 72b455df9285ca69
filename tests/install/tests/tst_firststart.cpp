// The first start as a user makes it, as far as this machine allows: the
// build installed by `cmake --install` into a staging folder, a fresh
// KORVANE_ROOT, and Korvane started from the installed bundle under an X
// server of the test's own. This machine runs no systemd and no polkit: a
// stand-in systemctl serves the units the application registers with
// systemd-socket-activate (tests/install/standins/systemctl), and the test
// runs as root, so the privileged steps need no administrator prompt
// (pkexec is not used). Each step is checked from outside: the files in
// the root, the processes and their programs, the windows on the display.

#include "platform/fileio.h"
#include "platform/plist.h"
#include "platform/spawn.h"
#include "tests/support/command.h"
#include "tests/support/installedproduct.h"
#include "tests/support/skip.h"
#include "tests/support/xserver.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char *kHelper = "com.quenmoor.Korvane.vedur";
constexpr const char *kEntry = "com.quenmoor.KRMonitor.desktop";

struct Stat
{
    bool exists = false;
    ino_t inode = 0;
    timespec changed{};
};

Stat statOf(const std::string &path)
{
    struct stat st
    {};
    Stat s;
    if (::lstat(path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.inode = st.st_ino;
    s.changed = st.st_ctim;
    return s;
}

bool exists(const std::string &path)
{
    return statOf(path).exists;
}

// What a start of Korvane came to.
enum class Start { MainWindow, LaunchFailure, Ended, TimedOut };

const char *name(Start s)
{
    switch (s) {
    case Start::MainWindow:
        return "main window";
    case Start::LaunchFailure:
        return "Launch Failure";
    case Start::Ended:
        return "ended";
    case Start::TimedOut:
        return "nothing within the time";
    }
    return "?";
}

// An X server of the test's own, large enough for the main window.
class XServer : public kr::test::XServer
{
public:
    XServer()
        : kr::test::XServer("1280x1024x24")
    {}
};

class FirstStart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KR_REQUIRE_ROOT();
        for (const char *program : {"Xvfb", "xdotool", "systemd-socket-activate", "setsid"})
            KR_REQUIRE_PROGRAM(program);
        ASSERT_FALSE(m_x.display().empty()) << "Xvfb gave no display";
        auto product = InstalledProduct::install(KR_BINARY_DIR);
        ASSERT_TRUE(product) << product.error().describe();
        m_product = std::move(*product);
        // A simulated machine: the test looks at installing, not at disks.
        m_devices = m_product->root() + "/machine.plist";
        ASSERT_TRUE(writeFileAtomic(
            m_devices,
            *encodeXmlPlist(Value::dictionary(
                {{"devices", Value(Value::Array{})}, {"mounts", Value(Value::Array{})}}))));
        // The X server draws in software: the plain tool menu.
        setPreference("UseAnimatedMenu", Value(false));
        setPreference("BackgroundMonitor", Value(false));
    }
    void TearDown() override
    {
        endKorvane();
        m_product.reset();
    }

    void setPreference(const std::string &key, const Value &value)
    {
        const std::string file = m_product->preferences("com.quenmoor.Korvane2");
        Value settings = Value(Value::Dictionary{});
        if (auto text = readFileText(file))
            if (auto read = decodePlist(*text); read && read->isDictionary())
                settings = *read;
        settings.set(key, value);
        ASSERT_TRUE(makeDirectories(paths(file)));
        ASSERT_TRUE(writeFileAtomic(file, *encodeXmlPlist(settings)));
    }
    static std::string paths(const std::string &file) { return fs::path(file).parent_path(); }

    std::string xdotool(const std::string &arguments)
    {
        return runCommand("DISPLAY=" + m_x.display() + " xdotool " + arguments + " 2>/dev/null")
            .out;
    }
    // The visible windows of that title, as window ids.
    std::vector<std::string> windows(const std::string &title)
    {
        std::vector<std::string> ids;
        std::istringstream in(
            xdotool("search --onlyvisible --name " + shellQuote("^" + title + "$")));
        for (std::string id; std::getline(in, id);)
            if (!id.empty())
                ids.push_back(id);
        return ids;
    }
    bool windowShown(const std::string &title) { return !windows(title).empty(); }
    // The main window (titled like the start-up notice, but larger).
    std::string mainWindow()
    {
        for (const std::string &id : windows("Korvane 3")) {
            const std::string text = xdotool("getwindowgeometry " + id);
            const size_t at = text.find("Geometry: ");
            if (at != std::string::npos && std::stoi(text.substr(at + 10)) >= 900)
                return id;
        }
        return {};
    }

    // Starts the installed Korvane and waits for what it comes to.
    Start startKorvane()
    {
        m_output = m_product->root() + "/korvane-" + std::to_string(++m_starts) + ".log";
        SpawnOptions options;
        options.argv
            = {"/bin/sh", "-c", "exec \"$0\" >\"$1\" 2>&1", m_product->korvane(), m_output};
        options.environment = m_product->environment(m_x.display(),
                                                     {"KORVANE_DEVICE_FIXTURE=" + m_devices,
                                                      "LSAN_OPTIONS=suppressions=" KR_SOURCE_DIR
                                                      "/app/tests/lsan-system.supp"});
        options.stdinMode = ChildIo::Null;
        auto child = spawnProcess(options);
        EXPECT_TRUE(child) << (child ? "" : child.error().describe());
        if (!child)
            return Start::Ended;
        m_korvane = child->pid;
        auto handle = openProcessHandle(m_korvane);
        // Bounded: a first start installs the daemon and the tools.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (windowShown("Launch Failure"))
                return Start::LaunchFailure;
            if (!mainWindow().empty())
                return Start::MainWindow;
            pollfd p{handle ? handle->get() : -1, POLLIN, 0};
            if (handle && ::poll(&p, 1, 100) == 1)
                return Start::Ended;
        }
        ADD_FAILURE() << "Korvane showed nothing within the time" << whatRuns();
        return Start::TimedOut;
    }
    // SIGTERM, and its end.
    void endKorvane()
    {
        if (m_korvane <= 0)
            return;
        const pid_t korvane = m_korvane;
        ::kill(korvane, SIGTERM);
        auto status = waitForExit(korvane);
        m_korvane = -1;
        EXPECT_TRUE(status && (status->success() || leakCheckerCrashed(korvane))) << output();
    }
    // Waits (bounded) for Korvane to end by itself; whether it did, with 0.
    bool korvaneEnds(std::chrono::milliseconds limit)
    {
        auto handle = openProcessHandle(m_korvane);
        pollfd p{handle ? handle->get() : -1, POLLIN, 0};
        if (!handle || ::poll(&p, 1, int(limit.count())) != 1) {
            ADD_FAILURE() << "Korvane still runs" << whatRuns();
            return false;
        }
        const pid_t korvane = m_korvane;
        auto status = waitForExit(korvane);
        m_korvane = -1;
        return status && (status->success() || leakCheckerCrashed(korvane));
    }
    // LeakSanitizer's tracer, which stops every thread at the end to look
    // for leaks, now and then crashes itself before it has looked ("Tracer
    // caught signal 11"): that end is the sanitizer's, not Korvane's. A leak
    // it finds still fails the check.
    bool leakCheckerCrashed(pid_t korvane) const
    {
        const std::string text = readFileText(m_output).valueOr("");
        return text.find("Tracer caught signal") != std::string::npos
               && text.find("==" + std::to_string(korvane)
                            + "==LeakSanitizer has encountered a fatal error")
                      != std::string::npos;
    }
    // For a start or an end that does not come: the processes of this
    // installation, and where Korvane and the installer helper wait.
    std::string whatRuns() const
    {
        std::string text = "\n--- processes:\n"
                           + runCommand("ps -eo pid,ppid,etime,args | grep -F "
                                        + shellQuote(m_product->root()) + " | grep -v grep")
                                 .out;
        std::vector<pid_t> pids
            = InstalledProduct::processesRunning(shared("PrivilegedHelperTools/") + kHelper);
        pids.insert(pids.begin(), m_korvane);
        for (const pid_t pid : pids)
            text += "\n--- the stacks of " + std::to_string(pid) + ":\n" + stacksOf(pid);
        return text;
    }
    std::string output() const
    {
        return "\n--- Korvane's output:\n" + readFileText(m_output).valueOr("")
               + "\n--- the daemon's log:\n"
               + readFileText(m_product->systemPath("/var/log/korvane/Korvane.log")).valueOr("");
    }

    std::string shared(const std::string &name = {}) const
    {
        return m_product->systemPath("/var/lib/korvane") + (name.empty() ? "" : "/" + name);
    }
    std::string supportOfBundle() const { return m_product->bundle() + "/Contents/SharedSupport"; }
    std::string daemon() const { return shared("korvaned"); }
    std::string entry() const { return m_product->home() + "/.config/autostart/" + kEntry; }
    std::string realAgent() const { return fs::canonical(m_product->agent()); }

    XServer m_x;
    std::unique_ptr<InstalledProduct> m_product;
    std::string m_devices, m_output;
    int m_starts = 0;
    pid_t m_korvane = -1;
};

} // namespace

TEST_F(FirstStart, InstallsTheDaemonOnceStartsTheMonitorAndUninstallsEverything)
{
    // 1. The first start registers the installer helper, which installs the
    // daemon and the tools; the window comes up with the installed daemon.
    ASSERT_STREQ(name(startKorvane()), name(Start::MainWindow)) << output();
    for (const auto &item : fs::directory_iterator(supportOfBundle())) {
        const std::string name = item.path().filename();
        ASSERT_TRUE(exists(shared(name))) << name << " is not installed" << output();
        EXPECT_EQ(readFileText(shared(name)).valueOr("-"), readFileText(item.path()).valueOr("+"))
            << name;
    }
    EXPECT_EQ(fs::read_symlink(shared("Korvane.alias")), fs::canonical(m_product->bundle()));
    for (const char *unit : {".socket", ".service"})
        EXPECT_TRUE(exists(m_product->systemPath("/etc/systemd/system/") + kHelper + unit));
    EXPECT_TRUE(exists(shared("PrivilegedHelperTools/") + kHelper));
    EXPECT_FALSE(InstalledProduct::processesRunning(daemon()).empty())
        << "the daemon does not run from the shared support folder" << output();
    const std::vector<std::string> firstCalls = m_product->systemctlCalls();
    EXPECT_FALSE(firstCalls.empty()) << "the helper was not registered";
    endKorvane();

    // 2. A second start installs nothing and asks for nothing.
    const Stat installed = statOf(daemon());
    ASSERT_STREQ(name(startKorvane()), name(Start::MainWindow)) << output();
    EXPECT_EQ(m_product->systemctlCalls(), firstCalls);
    const Stat again = statOf(daemon());
    EXPECT_EQ(again.inode, installed.inode);
    EXPECT_EQ(again.changed.tv_nsec, installed.changed.tv_nsec);
    endKorvane();

    // 3. With the monitor switched on, the start installs its autostart entry
    // and starts the agent from the installed bundle; the entry names it.
    setPreference("BackgroundMonitor", Value(true));
    ASSERT_STREQ(name(startKorvane()), name(Start::MainWindow)) << output();
    const std::string agent = realAgent();
    for (int i = 0; i < 600 && InstalledProduct::processesRunning(agent).empty(); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(InstalledProduct::processesRunning(agent).empty())
        << "KRAgent does not run" << output();
    const std::string text = readFileText(entry()).valueOr("");
    const size_t exec = text.find("\nExec=");
    ASSERT_NE(exec, std::string::npos) << text;
    const std::string program = text.substr(exec + 6, text.find('\n', exec + 1) - exec - 6);
    EXPECT_EQ(fs::canonical(program), agent) << text;
    endKorvane();
    EXPECT_FALSE(InstalledProduct::processesRunning(agent).empty())
        << "the agent ended with Korvane";

    // 4. Switched off, the start ends the agent and removes its entry.
    setPreference("BackgroundMonitor", Value(false));
    ASSERT_STREQ(name(startKorvane()), name(Start::MainWindow)) << output();
    EXPECT_TRUE(InstalledProduct::waitUntilNoneRuns(agent, 30s)) << output();
    for (int i = 0; i < 300 && exists(entry()); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(exists(entry()));
    endKorvane();

    // 5. On again, then "Uninstall Korvane…" from the application menu:
    // nothing of the installation is left, and nothing of it runs.
    setPreference("BackgroundMonitor", Value(true));
    ASSERT_STREQ(name(startKorvane()), name(Start::MainWindow)) << output();
    for (int i = 0; i < 600 && InstalledProduct::processesRunning(agent).empty(); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(InstalledProduct::processesRunning(agent).empty()) << output();
    const std::string id = mainWindow();
    ASSERT_FALSE(id.empty());
    // The application menu is the menu bar's first (a click at its title
    // opens it, as a window of its own); its items: About, Check for
    // Updates, the automatic checks' switch, Save Support Information,
    // Uninstall.
    const auto shownWindows = [&] {
        return xdotool("search --onlyvisible --pid " + std::to_string(m_korvane) + " ''");
    };
    const std::string before = shownWindows();
    xdotool("windowfocus --sync " + id + " mousemove --window " + id + " 30 10 click 1");
    for (int i = 0; i < 300 && shownWindows() == before; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(shownWindows(), before) << "the application menu did not open";
    xdotool("key Down Down Down Down Down Return");
    for (int i = 0; i < 300 && !windowShown("Uninstall Korvane 3"); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(windowShown("Uninstall Korvane 3")) << output();
    xdotool("search --onlyvisible --name '^Uninstall Korvane 3$' windowfocus --sync key Return");
    EXPECT_TRUE(korvaneEnds(60s)) << "Korvane did not end after the uninstall" << output();
    EXPECT_TRUE(InstalledProduct::waitUntilNoneRuns(agent, 30s));
    EXPECT_TRUE(InstalledProduct::waitUntilNoneRuns(daemon(), 60s));
    EXPECT_TRUE(
        InstalledProduct::waitUntilNoneRuns(shared("PrivilegedHelperTools/") + kHelper, 30s));
    EXPECT_FALSE(exists(shared())) << "the shared support folder is left";
    EXPECT_FALSE(exists(entry()));
    for (const char *unit : {".socket", ".service"})
        EXPECT_FALSE(exists(m_product->systemPath("/etc/systemd/system/") + kHelper + unit));
    EXPECT_FALSE(exists(m_product->systemPath("/etc/systemd/system/sockets.target.wants")));
    EXPECT_TRUE(exists(m_product->bundle())) << "\"Uninstall\" keeps the application";
}
