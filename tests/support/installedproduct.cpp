/*
 * Installs a finished build into a temporary folder and lets tests run its programs against a
 * private system root there, then ends what they left running. install() fills the folder in two
 * parts: the staged installation, where the program paths point, and an empty root, from which the
 * home, preferences and environment paths are built. Processes are found by scanning /proc for the
 * program each one runs, so nothing has to record the pids. The destructor goes through
 * stopEverything(), which kills by process group first and then by program path.
 */
#include "tests/support/installedproduct.h"

#include "platform/fileio.h"
#include "platform/spawn.h"
#include "platform/uniquefd.h"
#include "tests/support/command.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::test {

namespace {

namespace fs = std::filesystem;

// The value of a variable in a CMake cache ("NAME:TYPE=value").
std::string cacheValue(const std::string &buildDir, const std::string &name)
{
    std::ifstream in(buildDir + "/CMakeCache.txt");
    std::string line;
    while (std::getline(in, line)) {
        // The colon makes the whole name match: "CMAKE_INSTALL_PREFIX:PATH=/usr" gives "/usr",
        // while a longer name with the same beginning is passed over.
        if (line.rfind(name + ":", 0) != 0)
            continue;
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            return line.substr(equals + 1);
    }
    return {};
}

// Empty when the link cannot be read, as for a kernel thread or a process that has just ended;
// processesWhere() skips those.
std::string programOf(const std::string &procEntry)
{
    char target[4096];
    const ssize_t n = ::readlink((procEntry + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    std::string program(target, size_t(n));
    // Linux adds this suffix to the link once the program's file is unlinked. Without cutting it,
    // a process that outlives its file would no longer match by path.
    constexpr std::string_view kDeleted = " (deleted)";
    if (program.ends_with(kDeleted))
        program.resize(program.size() - kDeleted.size());
    return program;
}

// Every process whose program satisfies `match`.
template<class Match>
std::vector<pid_t> processesWhere(Match match)
{
    std::vector<pid_t> pids;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return pids;
    while (dirent *e = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Entries such as "self" or "meminfo" are not whole numbers and drop out here. The calling
        // process is left out too, so stopEverything() cannot kill the test itself.
        if (!end || *end || pid <= 0 || pid == ::getpid())
            continue;
        const std::string program = programOf(std::string("/proc/") + e->d_name);
        if (!program.empty() && match(program))
            pids.push_back(pid_t(pid));
    }
    ::closedir(proc);
    return pids;
}

// Waits (bounded) until every one of `pids` has ended.
void waitForEnd(const std::vector<pid_t> &pids, std::chrono::milliseconds limit)
{
    // One deadline covers the whole list: with a limit of 10 s, a first process that takes 7 s
    // leaves 3 s for the rest.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (pid_t pid : pids) {
        auto handle = openProcessHandle(pid);
        if (!handle)
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        // The handle becomes readable when the process ends, so this also works for processes that
        // are not our children, which waitpid() would refuse.
        pollfd p{handle->get(), POLLIN, 0};
        (void) ::poll(&p, 1, int(left.count()));
    }
}

} // namespace

Result<std::unique_ptr<InstalledProduct>> InstalledProduct::install(const std::string &buildDir)
{
    const std::string prefix = cacheValue(buildDir, "CMAKE_INSTALL_PREFIX");
    if (prefix.empty() || prefix[0] != '/')
        return Error::posix(ENOENT, "The build has no installation prefix.", buildDir);
    // Owned from the start, so every early return below destroys it. Until m_root is set,
    // stopEverything() then returns at once.
    std::unique_ptr<InstalledProduct> product(new InstalledProduct);
    const std::string &dir = product->m_dir.path();
    // Root trusts nothing that others may change: the test's folder is
    // root's and closed to others' writes, as an installation's folders are.
    if (::chmod(dir.c_str(), 0755) != 0)
        return Error::fromErrno("cannot open the test folder", dir);
    product->m_stage = dir + "/stage";
    const CommandResult installed = runCommand("DESTDIR=" + shellQuote(product->m_stage)
                                               + " cmake --install " + shellQuote(buildDir));
    if (!installed.ok())
        return Error::posix(EIO, installed.describe("cmake --install"), buildDir);
    // DESTDIR goes in front of the absolute prefix: with /usr the bundle is at
    // <dir>/stage/usr/lib/korvane/Korvane.app.
    product->m_bundle = product->m_stage + prefix + "/lib/korvane/Korvane.app";
    if (!fs::is_directory(product->m_bundle + "/Contents"))
        return Error::posix(ENOENT, "The installation holds no bundle.", product->m_bundle);
    product->m_root = dir + "/root";
    for (const auto &[folder, mode] :
         std::vector<std::pair<std::string, mode_t>>{{product->m_root, 0755},
                                                     {product->home(), 0700},
                                                     {product->systemPath("/run/user/0"), 0700}}) {
        // The mode given at creation is subject to the umask, so the chmod after it sets the exact
        // bits.
        if (Status made = makeDirectories(folder, mode); !made)
            return made.error();
        (void) ::chmod(folder.c_str(), mode);
    }
    return product;
}

InstalledProduct::~InstalledProduct()
{
    // Runs while m_dir still exists, as members are destroyed only after this body; the search for
    // leftover processes needs its path.
    stopEverything();
}

std::string InstalledProduct::korvane() const
{
    return m_bundle + "/Contents/MacOS/Korvane";
}

std::string InstalledProduct::agent() const
{
    return m_bundle + "/Contents/Library/LoginItems/KRAgent.app/Contents/MacOS/KRAgent";
}

std::string InstalledProduct::home() const
{
    return m_root + "/root";
}

std::string InstalledProduct::systemPath(const std::string &absolute) const
{
    // Plain joining, so the path must begin with a slash: "/run/user/0" becomes
    // <m_root>/run/user/0.
    return m_root + absolute;
}

std::string InstalledProduct::preferences(const std::string &domain) const
{
    return home() + "/.config/quenmoor/" + domain + ".plist";
}

std::vector<std::string> InstalledProduct::environment(const std::string &display,
                                                       const std::vector<std::string> &extra) const
{
    std::vector<std::string> env{
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG=C.UTF-8",
        "HOME=" + home(),
        "XDG_CONFIG_HOME=" + home() + "/.config",
        "XDG_DATA_HOME=" + home() + "/.local/share",
        "XDG_STATE_HOME=" + home() + "/.local/state",
        "XDG_RUNTIME_DIR=" + systemPath("/run/user/0"),
        "KORVANE_ROOT=" + m_root,
        std::string("KORVANE_SYSTEMCTL=") + KR_TESTSUPPORT_STANDINS + "/systemctl",
    };
    // Passed on from the test's own environment only where set, so sanitizer settings and the time
    // zone also hold for the started programs.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"})
        if (const char *value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    if (!display.empty()) {
        env.push_back("DISPLAY=" + display);
        env.push_back("QT_QPA_PLATFORM=xcb");
    }
    // `extra` wins over what is set above.
    for (const std::string &entry : extra) {
        // The name keeps its "=", so "HOME=/x" replaces "HOME=..." but leaves a variable whose
        // name merely starts with HOME. Of two extras with one name, the later stays.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string &e) { return e.rfind(name, 0) == 0; });
        env.push_back(entry);
    }
    return env;
}

std::vector<pid_t> InstalledProduct::processesRunning(const std::string &program)
{
    std::error_code ec;
    // /proc shows the path with symbolic links resolved, so both spellings are compared. The weak
    // form also accepts a path whose last parts no longer exist.
    const std::string real = fs::weakly_canonical(program, ec).string();
    return processesWhere([&](const std::string &p) { return p == program || p == real; });
}

bool InstalledProduct::waitUntilNoneRuns(const std::string &program,
                                         std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Listed anew each round, so a process started during the wait is seen too. A limit of
        // zero makes this a single check.
        const std::vector<pid_t> pids = processesRunning(program);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (pids.empty() || left.count() <= 0)
            return pids.empty();
        waitForEnd(pids, left);
    }
}

std::vector<std::string> InstalledProduct::systemctlCalls() const
{
    std::vector<std::string> calls;
    // Without the file the list is empty, the same as when no call was made.
    std::ifstream in(systemPath("/run/standin-systemd/calls"));
    std::string line;
    while (std::getline(in, line))
        calls.push_back(line);
    return calls;
}

void InstalledProduct::stopEverything()
{
    if (m_root.empty())
        return;
    // Every activator the stand-in started, each a process group of its own.
    std::ifstream groups(systemPath("/run/standin-systemd/groups"));
    // Groups 0 and 1 are skipped because kill() reads 0 as the caller's own group and -1 as every
    // process it may signal.
    for (long group = 0; groups >> group;)
        if (group > 1)
            (void) ::kill(-pid_t(group), SIGKILL);
    // What the installation's programs started and left running: the
    // daemon, the agent, the helper (their programs lie in this folder).
    const std::string folder = m_dir.path() + "/";
    // The slash at the end of the folder keeps a neighbour out: /tmp/ab/ does not match a program
    // in /tmp/abc.
    const std::vector<pid_t> left
        = processesWhere([&](const std::string &p) { return p.rfind(folder, 0) == 0; });
    for (pid_t pid : left)
        (void) ::kill(pid, SIGKILL);
    // SIGKILL takes effect after kill() returns, so this waits, for at most ten seconds in all,
    // before the caller goes on.
    waitForEnd(left, std::chrono::seconds(10));
}

} // namespace kr::test
