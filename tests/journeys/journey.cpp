#include "tests/journeys/journey.h"

#include "framework/ipc/ipcsocket.h"
#include "platform/administrators.h"
#include "platform/defaults.h"
#include "platform/fileio.h"
#include "platform/hfsbuild/verifier.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/spawn.h"
#include "tests/support/mountns.h"
#include "tests/support/skip.h"
#include "tests/support/xserver.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kr::test::journey {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kUser = 65534;  // nobody
constexpr gid_t kGroup = 65534; // nogroup, the daemon's group here

std::string hex(const unsigned char *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// The home folder of `uid` as the daemon finds it: the user database's,
// below the test's root as every system path is; none when it names none.
std::string homeOfUser(uid_t uid)
{
    passwd pw{};
    passwd *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir
        || pw.pw_dir[0] != '/')
        return {};
    return paths::systemPath(pw.pw_dir);
}

// Waits for the process to end within `limit`; its status, or none.
std::optional<ExitStatus> endsWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, int(limit.count()));
        ::close(fd);
        if (r != 1)
            return std::nullopt;
    }
    auto status = waitForExit(pid);
    return status ? std::optional<ExitStatus>(*status) : std::nullopt;
}

class BuildLayout : public ProgramLayout
{
public:
    std::string program() const override { return KR_JOURNEY_PROGRAM; }
    std::string agent() const override { return KR_AGENT; }
    std::string daemon() const override
    {
        return paths::join(paths::sharedSupportFolder(), "korvaned");
    }
    std::string install() override
    {
        // The bundle's support files are its own, as in an installed
        // bundle: the daemon compares them with the installed copies for a
        // user other than root without following a link.
        const std::string bundleSupport
            = paths::join(paths::dirName(paths::dirName(program())), "SharedSupport");
        const std::string support = shellQuote(std::string(KR_SUPPORT_DIR) + "/.");
        auto own = runCommand("rm -rf " + shellQuote(bundleSupport) + " && mkdir "
                              + shellQuote(bundleSupport) + " && (cp -al " + support + " "
                              + shellQuote(bundleSupport) + " 2>/dev/null || cp -a " + support + " "
                              + shellQuote(bundleSupport) + ")");
        if (!own.ok())
            return own.describe("cp");
        // The daemon and tools where an installation leaves them.
        const std::string shared = paths::sharedSupportFolder();
        if (!makeDirectories(shared))
            return "cannot make " + shared;
        // Linked where the file system allows it: the sanitized programs
        // are large and every journey installs them anew.
        const std::string from = shellQuote(std::string(KR_SUPPORT_DIR) + "/.");
        auto copied = runCommand("cp -al " + from + " " + shellQuote(shared)
                                 + " 2>/dev/null || cp -a " + from + " " + shellQuote(shared));
        if (!copied.ok())
            return copied.describe("cp");
        // The installer's link to the bundle it installed from, the one
        // bundle the daemon takes from its clients and the agent starts from.
        paths::writeProductAlias(paths::dirName(paths::dirName(paths::dirName(program()))), shared);
        return {};
    }
};

} // namespace

std::unique_ptr<ProgramLayout> makeProgramLayout(const std::string &)
{
    return std::make_unique<BuildLayout>();
}

// --- The X server ---------------------------------------------------------------

// An X server of the test's own, large enough for the main window.
class XServer : public test::XServer
{
public:
    XServer()
        : test::XServer("1280x1024x24")
    {}
};

// --- The program ------------------------------------------------------------------

std::unique_ptr<Program> Program::start(const std::string &program,
                                        std::vector<std::string> environment,
                                        const std::optional<User> &user)
{
    SpawnOptions options;
    if (user) {
        options.argv = {"setpriv",
                        "--reuid=" + std::to_string(user->uid),
                        "--regid=" + std::to_string(user->gid),
                        "--clear-groups",
                        "--",
                        program};
    } else {
        options.argv = {program};
    }
    // KR_JOURNEY_WRAP="program args": the program runs under that (a
    // debugger's script, say) when a journey is looked into by hand.
    if (const char *wrap = std::getenv("KR_JOURNEY_WRAP")) {
        std::vector<std::string> argv;
        std::istringstream words(wrap);
        for (std::string w; words >> w;)
            argv.push_back(w);
        options.argv.insert(options.argv.begin(), argv.begin(), argv.end());
    }
    options.environment = std::move(environment);
    options.stdinMode = ChildIo::Pipe;
    options.stdoutMode = ChildIo::Pipe;
    auto child = spawnProcess(options);
    if (!child) {
        ADD_FAILURE() << "cannot start the program: " << child.error().describe();
        return nullptr;
    }
    std::unique_ptr<Program> p(new Program());
    p->m_pid = child->pid;
    p->m_in = std::move(child->stdinFd);
    p->m_out = std::move(child->stdoutFd);
    ::fcntl(p->m_out.get(), F_SETFL, ::fcntl(p->m_out.get(), F_GETFL) | O_NONBLOCK);
    return p;
}

Program::~Program()
{
    if (m_pid > 0 && ::kill(m_pid, 0) == 0) {
        ::kill(m_pid, SIGKILL);
        (void) waitForExit(m_pid);
    }
}

std::optional<std::string> Program::nextLine(Clock::time_point deadline)
{
    for (;;) {
        if (const size_t end = m_buffer.find('\n'); end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            m_transcript += line + "\n";
            if (line.rfind("note ", 0) == 0) {
                m_notes.push_back(line.substr(5));
                continue;
            }
            return line;
        }
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{m_out.get(), POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(m_out.get(), buffer, sizeof buffer);
        if (n == 0)
            return std::nullopt;
        if (n > 0)
            m_buffer.append(buffer, size_t(n));
    }
}

bool Program::waitForLaunch(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (auto line = nextLine(deadline))
        if (*line == "launched")
            return true;
    return false;
}

std::string Program::ask(const std::string &command, std::chrono::milliseconds limit)
{
    // A wait gets its own time and some more for the answer.
    if (command.rfind("wait", 0) == 0) {
        const size_t at = command.find_last_of(" |");
        const double seconds = std::atof(command.c_str() + at + 1);
        limit = std::max(limit, std::chrono::milliseconds(int64_t(seconds * 1000) + 30000));
    }
    const std::string line = command + "\n";
    if (::write(m_in.get(), line.data(), line.size()) != ssize_t(line.size()))
        return "";
    const auto since
        = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_started);
    m_transcript
        += "> " + command + "  [" + std::to_string(since.count() / 1000.0).substr(0, 5) + " s]\n";
    const auto deadline = Clock::now() + limit;
    while (auto answer = nextLine(deadline)) {
        if (answer->rfind("ok", 0) == 0 || answer->rfind("error", 0) == 0)
            return *answer;
    }
    return "";
}

std::string Program::must(const std::string &command, std::chrono::milliseconds limit)
{
    return mustWith(command, limit, {});
}

std::string Program::mustAbout(const std::string &bsdName, const std::string &command)
{
    return mustWith(command, 120s, bsdName);
}

std::string Program::mustWith(const std::string &command,
                              std::chrono::milliseconds limit,
                              const std::string &medium)
{
    const std::string answer = ask(command, limit);
    if (answer != "ok" && answer.rfind("ok ", 0) != 0) {
        // Where the program waits, and which disks its media model is
        // reading (a name or a state that never comes waits on a probe).
        std::string where;
        if (running()) {
            where = "the program's stacks:\n" + stacksOf(m_pid) + "probe tools running:\n"
                    + runCommand("ps -o pid,etimes,stat,wchan:24,args -C krprobe").out;
            if (!medium.empty())
                where
                    += "the media model holds of " + medium + ": " + ask("medium " + medium) + "\n";
        }
        ADD_FAILURE() << command << ": " << (answer.empty() ? "no answer" : answer) << "\n"
                      << m_transcript << where;
        return "";
    }
    return answer.size() > 3 ? answer.substr(3) : "";
}

std::vector<std::string> Program::notes() const
{
    return m_notes;
}

bool Program::running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == 0)
        return true;
    // Ended and reaped: its number is free for another process from now on,
    // so it is never signalled again.
    m_pid = -1;
    m_endStatus = WIFEXITED(status) ? WEXITSTATUS(status)
                                    : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
    return false;
}

int Program::quit(std::chrono::milliseconds limit)
{
    if (m_pid <= 0)
        return -1;
    (void) ask("quit", 10s);
    return waitForEnd(limit);
}

int Program::waitForEnd(std::chrono::milliseconds limit)
{
    if (m_pid <= 0)
        return m_endStatus.value_or(-1);
    auto status = endsWithin(m_pid, limit);
    if (!status) {
        ::kill(m_pid, SIGKILL);
        (void) waitForExit(m_pid);
        m_pid = -1;
        return -1;
    }
    m_pid = -1;
    return status->success() ? 0 : (status->signaled ? 128 + status->signal : status->code);
}

// --- Outside checks ---------------------------------------------------------------

std::string Disk::partName(int n) const
{
    return paths::baseName(part(n));
}

VolumeContent readVolume(const std::string &device)
{
    VolumeContent content;
    auto verifier = hfsbuild::Verifier::open(device);
    if (!verifier) {
        content.findings = verifier.error().describe();
        return content;
    }
    verifier->verify();
    content.consistent = verifier->findings().empty();
    content.findings = verifier->table();
    content.blocks = verifier->header().totalBlocks;
    content.blockSize = verifier->header().blockSize;
    for (const hfsbuild::VerifiedEntry &entry : verifier->entries()) {
        if (entry.folder)
            continue;
        auto bytes = verifier->readFork(entry, 0);
        unsigned char sum[SHA256_DIGEST_LENGTH];
        if (bytes)
            SHA256(bytes->data(), bytes->size(), sum);
        content.files[entry.path] = bytes ? hex(sum, sizeof sum) : "unreadable";
        content.extents += entry.dataExtents.size();
    }
    return content;
}

std::map<std::string, std::string> probe(const std::string &device)
{
    return kr::test::blkid(device);
}

std::string sgdiskProblems(const std::string &device)
{
    auto r = runCommand("sgdisk -v " + shellQuote(device));
    if (r.ok() && r.out.find("No problems found") != std::string::npos)
        return "";
    return r.out + r.err;
}

std::map<int, std::pair<uint64_t, uint64_t>> partitionTable(const std::string &device)
{
    auto r = runCommand(
        "sfdisk -J " + shellQuote(device)
        + " | python3 -c 'import json,sys,re\n"
          "for p in json.load(sys.stdin)[\"partitiontable\"].get(\"partitions\",[]):\n"
          "  print(re.search(r\"(\\d+)$\",p[\"node\"]).group(1),p[\"start\"],p[\"size\"])'");
    std::map<int, std::pair<uint64_t, uint64_t>> table;
    std::istringstream in(r.out);
    int n = 0;
    uint64_t start = 0, size = 0;
    while (in >> n >> start >> size)
        table[n] = {start, size};
    return table;
}

std::string digest(const std::string &path)
{
    auto r = runCommand("sha256sum < " + shellQuote(path));
    return r.out.substr(0, 64);
}

bool allZero(const std::string &path)
{
    auto r = runCommand("cmp -s -n \"$(blockdev --getsize64 " + shellQuote(path)
                        + " 2>/dev/null || stat -c %s " + shellQuote(path) + ")\" "
                        + shellQuote(path) + " /dev/zero");
    return r.ok();
}

// --- The fixture --------------------------------------------------------------------

JourneyTest::JourneyTest() = default;
JourneyTest::~JourneyTest() = default;

void JourneyTest::SetUp()
{
    // A program that has ended fails the command written to it; the test
    // goes on to report it.
    std::signal(SIGPIPE, SIG_IGN);
    DaemonTest::SetUp();
    if (IsSkipped())
        return;
    KR_REQUIRE_LOOP();
    for (const char *program : {"Xvfb",
                                "sgdisk",
                                "sfdisk",
                                "blkid",
                                "cmp",
                                "setpriv",
                                "python3",
                                "systemd-socket-activate"})
        KR_REQUIRE_PROGRAM(program);
    // The volumes the journeys mount stay out of other programs' sight, and
    // theirs out of the program's: each daemon start goes over the mounts.
    Status privateMounts = usePrivateMountNamespace();
    ASSERT_TRUE(privateMounts) << privateMounts.error().describe();
    m_layout = makeProgramLayout(m_root.path());
    const std::string installed = m_layout->install();
    ASSERT_EQ(installed, "");
    m_x = std::make_unique<XServer>();
    m_display = m_x->display();
    ASSERT_FALSE(m_display.empty()) << "Xvfb gave no display";
}

void JourneyTest::TearDown()
{
    if (m_program) {
        if (HasFailure() || std::getenv("KR_JOURNEY_TRANSCRIPT"))
            std::cerr << "What the program was asked and answered:\n" << m_program->transcript();
        const bool wasRunning = m_program->running();
        const int status = m_program->quit();
        if (wasRunning && !IsSkipped()) {
            EXPECT_EQ(status, 0) << "the program did not end cleanly\n" << m_program->transcript();
        }
        m_program.reset();
        // The daemon put the monitor's autostart entry in the user's home.
        const std::string log = logText();
        EXPECT_EQ(log.find("failed to copy"), std::string::npos) << log;
        if (HasFailure()) {
            // A daemon started while one runs finds it running and ends, but
            // first rotates the log: the running one's lines are then in
            // the older files.
            for (const char *older : {"Korvane1.log", "Korvane0.log"})
                if (auto text = readFileText(paths::join(paths::daemonLogFolder(), older)))
                    std::cerr << "The daemon's earlier log " << older << ":\n" << *text;
            std::cerr << "The daemon's log:\n" << log;
        }
    }
    // KRAgent ends on SIGTERM, as at the end of a session; with it any
    // agent the program started for this test's session.
    if (m_agent > 0) {
        ::kill(m_agent, SIGTERM);
        if (!endsWithin(m_agent, 20s)) {
            ADD_FAILURE() << "KRAgent did not end on SIGTERM\n" << stacksOf(m_agent);
            ::kill(m_agent, SIGKILL);
            (void) waitForExit(m_agent);
        }
        m_agent = -1;
    }
    for (pid_t other : agentsOfThisTest()) {
        ADD_FAILURE() << "a KRAgent (" << other << ") the test did not start runs in its session";
        const int fd = int(::syscall(SYS_pidfd_open, other, 0));
        if (fd < 0)
            continue;
        ::kill(other, SIGTERM);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) {
            ADD_FAILURE() << "KRAgent " << other << " did not end on SIGTERM\n" << stacksOf(other);
            (void) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        }
        ::close(fd);
    }
    // The daemon the program started: asked for its process, then ended
    // as the system ends it (SIGTERM), so that what it reports on its way
    // out reaches the test's output.
    pid_t daemon = -1;
    if (auto conn = ipcsocket::connectTo(m_socket) ? connect() : nullptr) {
        if (auto pid = conn->call("getPID", {}, std::chrono::seconds(5));
            pid && pid->toInt64(0) > 0)
            daemon = static_cast<pid_t>(pid->toInt64());
        conn->close();
    }
    if (daemon > 0 && std::find(m_daemons.begin(), m_daemons.end(), daemon) == m_daemons.end()) {
        // Not this process's child: its end is watched through a pidfd.
        const int fd = int(::syscall(SYS_pidfd_open, daemon, 0));
        ::kill(daemon, SIGTERM);
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1)
                ADD_FAILURE() << "the daemon did not end on SIGTERM";
            ::close(fd);
        }
        ::kill(daemon, SIGKILL);
    }
    for (auto &disk : m_disks)
        if (disk->loop)
            (void) disk->loop->detach();
    m_disks.clear();
    m_bus.reset();
    m_x.reset();
    DaemonTest::TearDown();
}

std::vector<std::string> JourneyTest::environment(const std::string &home) const
{
    std::vector<std::string> env = childEnvironment();
    auto set = [&env](const std::string &name, const std::string &value) {
        std::erase_if(env, [&](const std::string &e) { return e.rfind(name + "=", 0) == 0; });
        env.push_back(name + "=" + value);
    };
    set("HOME", home);
    set("KORVANE_ROOT", m_root.path());
    set("XDG_CONFIG_HOME", home + "/config");
    set("XDG_DATA_HOME", home + "/data");
    set("XDG_STATE_HOME", home + "/state");
    set("XDG_CACHE_HOME", home + "/cache");
    set("XDG_RUNTIME_DIR", home + "/runtime");
    set("DISPLAY", m_display);
    set("QT_QPA_PLATFORM", "xcb");
    set("LSAN_OPTIONS", "suppressions=" KR_SOURCE_DIR "/app/tests/lsan-system.supp");
    if (const char *asan = std::getenv("ASAN_OPTIONS"))
        set("ASAN_OPTIONS", asan);
    return env;
}

void JourneyTest::writeSettings(const std::string &configHome, uid_t owner, gid_t group)
{
    const std::string prefs = configHome + "/quenmoor";
    ASSERT_TRUE(makeDirectories(prefs));
    Defaults own("com.quenmoor.Korvane2", prefs);
    // The agent runs beside the window.
    own.set("BackgroundMonitor", Value(true));
    // The X server draws in software: the tool menu is the static one.
    own.set("UseAnimatedMenu", Value(false));
    ASSERT_TRUE(own.synchronize().ok());
    if (owner != 0) {
        ASSERT_TRUE(runCommand("chown -R " + std::to_string(owner) + ":" + std::to_string(group)
                               + " " + shellQuote(configHome))
                        .ok());
    }
}

Program *JourneyTest::startProgram()
{
    // Where the daemon puts the user's autostart entries, too.
    std::string home = m_user ? m_user->home : homeOfUser(0);
    if (home.empty())
        home = m_root.file("home");
    if (!m_user) {
        EXPECT_TRUE(makeDirectories(home, 0700));
        for (const char *sub : {"/config", "/data", "/state", "/cache", "/runtime"})
            EXPECT_TRUE(makeDirectories(home + sub, 0700));
        writeSettings(home + "/config", 0, 0);
    }
    std::vector<std::string> env = environment(home);
    if (!m_bus) {
        std::vector<std::string> runAs;
        if (m_user)
            runAs = {"setpriv",
                     "--reuid=" + std::to_string(m_user->uid),
                     "--regid=" + std::to_string(m_user->gid),
                     "--clear-groups",
                     "--"};
        m_bus = std::make_unique<PrivateSessionBus>(std::move(runAs));
        EXPECT_FALSE(m_bus->address().empty()) << "no session bus";
    }
    std::erase_if(
        env, [](const std::string &e) { return e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0; });
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus->address());
    // KRAgent first, as the session starts it at login (once a session).
    SpawnOptions agent;
    // It ends with the test, should the test end before its tear-down.
    agent.argv = {"setpriv", "--pdeathsig", "KILL"};
    if (m_user) {
        for (std::string arg : {"--reuid=" + std::to_string(m_user->uid),
                                "--regid=" + std::to_string(m_user->gid),
                                std::string("--clear-groups")})
            agent.argv.push_back(arg);
    }
    agent.argv.push_back("--");
    agent.argv.push_back(m_layout->agent());
    agent.environment = env;
    agent.stdinMode = ChildIo::Null;
    agent.stdoutMode = ChildIo::Null;
    agent.newProcessGroup = true;
    if (!agentRunning()) {
        auto started = spawnProcess(agent);
        EXPECT_TRUE(started) << (started ? "" : started.error().describe());
        if (started)
            m_agent = started->pid;
    }

    m_program = Program::start(m_layout->program(), env, m_user);
    if (!m_program)
        return nullptr;
    if (!m_program->waitForLaunch()) {
        ADD_FAILURE() << "the program did not launch\n" << m_program->transcript() << logText();
        return nullptr;
    }
    return m_program.get();
}

pid_t JourneyTest::startDaemonOnItsSocket()
{
    // The system starts the daemon on its socket, which every user may
    // reach (the socket unit's mode); an ordinary user cannot start it.
    // The daemon asks no authority: none runs for the test.
    const std::string socket = m_socket;
    EXPECT_TRUE(makeDirectories(paths::dirName(socket)));
    // A socket an earlier run left goes first: the one made now is the one
    // every user is given.
    (void) ::unlink(socket.c_str());
    SpawnOptions options;
    options.argv = {"systemd-socket-activate",
                    "-E",
                    "KORVANE_ROOT",
                    "-E",
                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + m_root.file("no-system-bus"),
                    "-l",
                    socket,
                    m_layout->daemon()};
    if (const char *asan = std::getenv("ASAN_OPTIONS"))
        options.argv.insert(options.argv.begin() + 1, {"-E", std::string("ASAN_OPTIONS=") + asan});
    options.stdinMode = ChildIo::Null;
    auto child = spawnProcess(options);
    EXPECT_TRUE(child) << (child ? "" : child.error().describe());
    if (child)
        m_daemons.push_back(child->pid);
    const auto until = std::chrono::steady_clock::now() + 30s;
    struct stat st
    {};
    while (::stat(socket.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(::chmod(socket.c_str(), 0666), 0) << socket;
    EXPECT_TRUE(waitForSocket(30s)) << logText();
    return child ? child->pid : -1;
}

Program *JourneyTest::startProgramAsUser()
{
    // The daemon lets the members of its group in.
    const std::string settings = HelperSettings::settingsPath();
    EXPECT_TRUE(makeDirectories(paths::dirName(settings)));
    EXPECT_TRUE(writeFileAtomic(settings,
                                std::string("<plist version=\"1.0\"><dict><key>AllowedGroup"
                                            "</key><string>nogroup</string></dict></plist>"),
                                0644));
    // The user administers the desktop (the installer helper's
    // administrators' group is the user's group), as whoever installs the
    // program does: Korvane asks anyone else for an administrator's
    // password at start. The daemon gives an administrator no more of the
    // disks than the user's own rights.
    const std::string administrators
        = paths::join(paths::systemSettingsFolder(), kVedurSettingsName);
    EXPECT_TRUE(makeDirectories(paths::dirName(administrators)));
    EXPECT_TRUE(writeFileAtomic(administrators,
                                std::string("<plist version=\"1.0\"><dict><key>")
                                    + kAdministratorsGroupKey
                                    + "</key><string>nogroup</string></dict></plist>",
                                0644));
    startDaemonOnItsSocket();

    std::string userHome = homeOfUser(kUser);
    if (userHome.empty())
        userHome = m_root.file("user");
    Program::User user{kUser, kGroup, userHome};
    EXPECT_TRUE(makeDirectories(user.home, 0700));
    for (const char *sub : {"/config", "/data", "/state", "/cache", "/runtime"})
        EXPECT_TRUE(makeDirectories(user.home + sub, 0700));
    writeSettings(user.home + "/config", kUser, kGroup);
    EXPECT_TRUE(runCommand("chown -R " + std::to_string(kUser) + ":" + std::to_string(kGroup) + " "
                           + shellQuote(user.home))
                    .ok());
    m_user = user;
    return startProgram();
}

std::vector<pid_t> JourneyTest::agentsOfThisTest() const
{
    // An agent of this test's session runs KRAgent with this test's root.
    std::vector<pid_t> found;
    const std::string root = "KORVANE_ROOT=" + m_root.path();
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code linkError;
        const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        if (linkError || paths::baseName(exe) != "KRAgent")
            continue;
        auto env = readFileText(entry.path().string() + "/environ");
        if (!env)
            continue;
        std::istringstream items(*env);
        for (std::string item; std::getline(items, item, '\0');)
            if (item == root)
                found.push_back(pid_t(std::stol(name)));
    }
    return found;
}

bool JourneyTest::agentRunning()
{
    if (m_agent <= 0)
        return false;
    int status = 0;
    if (::waitpid(m_agent, &status, WNOHANG) == 0)
        return true;
    m_agentEnd = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                     : "ended with status " + std::to_string(WEXITSTATUS(status));
    m_agent = -1;
    return false;
}

Disk &JourneyTest::makeDisk(uint64_t bytes, const std::string &layout)
{
    auto disk = std::make_unique<Disk>();
    // Named after the test's own folder: the program lists disk images by
    // their file's name, and tests beside this one have disks of their own.
    disk->image = m_root.file(paths::baseName(m_root.path()) + "-disk"
                              + std::to_string(m_disks.size()) + ".img");
    EXPECT_TRUE(makeSparseImage(disk->image, bytes));
    if (!layout.empty()) {
        auto made = runCommand("sgdisk " + layout + " " + shellQuote(disk->image));
        EXPECT_TRUE(made.ok()) << made.describe("sgdisk");
    }
    auto loop = LoopDevice::attach(disk->image);
    EXPECT_TRUE(loop) << (loop ? "" : loop.error().describe());
    if (loop) {
        disk->loop = std::make_unique<LoopDevice>(std::move(*loop));
        if (!layout.empty()) {
            auto parts = disk->loop->addPartitions();
            EXPECT_TRUE(parts) << (parts ? "" : parts.error().describe());
        }
    }
    m_disks.push_back(std::move(disk));
    return *m_disks.back();
}

void JourneyTest::buildVolume(const std::string &device, const std::string &recipe)
{
    const std::string file = m_root.file("recipe" + std::to_string(::rand()));
    ASSERT_TRUE(writeFileAtomic(file, recipe));
    auto built = runCommand(std::string(KR_SUPPORT_DIR) + "/newfs_hfs --recipe " + shellQuote(file)
                            + " " + shellQuote(device));
    ASSERT_TRUE(built.ok()) << built.describe("newfs_hfs") << built.out;
}

} // namespace kr::test::journey
