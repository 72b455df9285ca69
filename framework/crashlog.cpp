/*
 * Writes a text report to disk when a fatal signal strikes, then lets that signal end the process.
 * Installation gathers in advance the texts, modes and UTC offset the report needs, stores them in
 * one global, and then sets the handlers. In the handler the header is put together from that
 * global with fixed buffers and system calls, since locks or heap memory may be in a broken state
 * by then. Control runs from the handler through the local time and the choice of file name to the
 * header, and the stack frames come last.
 */
#include "framework/crashlog.h"

#include "framework/bundleinfo.h"
#include "framework/machinefacts.h"
#include "platform/paths.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kr {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr int kMaxFrames = 128;
// A separate stack lets the handler run even when the fault is an overflow of the normal one.
constexpr size_t kAltStackSize = 256 * 1024;

// What the handler writes, prepared when the writer is installed.
struct Prepared
{
    char folder[PATH_MAX];
    char program[256];
    char host[256];
    char path[PATH_MAX];
    char version[256];
    char system[256];
    long utcOffset; // seconds east of UTC at installation
    mode_t mode;
    mode_t folderMode;
};

Prepared g_prepared;
std::atomic<bool> g_installed{false};
alignas(16) char g_altStack[kAltStackSize];

// Cuts text that does not fit and always ends it with a NUL. The size must be at least 1, as size
// - 1 would wrap.
void copyInto(char *to, size_t size, const std::string &from)
{
    const size_t n = std::min(size - 1, from.size());
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

// A fixed buffer filled with async-signal-safe formatting.
class Line
{
public:
    void text(const char *s)
    {
        while (*s && m_length < sizeof m_buffer)
            m_buffer[m_length++] = *s++;
    }
    void number(unsigned long value, unsigned width = 1)
    {
        char digits[24];
        unsigned n = 0;
        // Digits come out lowest first and are copied back to front; do-while makes 0 print as
        // "0". With width 2, 7 is stored as '7', '0' and printed as "07".
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value);
        while (n < width && n < sizeof digits)
            digits[n++] = '0';
        while (n && m_length < sizeof m_buffer)
            m_buffer[m_length++] = digits[--n];
    }
    void hex(unsigned long value)
    {
        char digits[20];
        unsigned n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value);
        text("0x");
        while (n && m_length < sizeof m_buffer)
            m_buffer[m_length++] = digits[--n];
    }
    const char *c_str()
    {
        m_buffer[std::min(m_length, sizeof m_buffer - 1)] = '\0';
        return m_buffer;
    }
    void writeTo(int fd)
    {
        size_t done = 0;
        // write may take just part of the bytes or be interrupted by a signal, hence the loop.
        // After another error the rest is given up; the line is emptied for reuse in either case.
        while (done < m_length) {
            const ssize_t n = ::write(fd, m_buffer + done, m_length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        m_length = 0;
    }

private:
    char m_buffer[1024];
    size_t m_length = 0;
};

template<class T>
unsigned long ul(T value)
{
    return static_cast<unsigned long>(value);
}

const char *signalName(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "signal";
    }
}

// Civil date of a day count since 1970-01-01 (Howard Hinnant's algorithm).
void civilFromDays(long z, long &y, unsigned &m, unsigned &d)
{
    // The shift counts days from 1 March of year 0, so a leap day falls at the end of its year.
    // For z = 0, era 4, yoe 369, doy 306 and mp 10 give 1 January; that month belongs to the next
    // civil year, so 1969 becomes 1970.
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned long doe = static_cast<unsigned long>(z - era * 146097);
    const unsigned long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long>(yoe) + era * 400;
    const unsigned long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned long mp = (5 * doy + 2) / 153;
    d = unsigned(doy - (153 * mp + 2) / 5 + 1);
    m = unsigned(mp < 10 ? mp + 3 : mp - 9);
    y += m <= 2;
}

struct Stamp
{
    long year;
    unsigned month, day, hour, minute, second;
};

Stamp localStamp()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long local = long(now.tv_sec) + g_prepared.utcOffset;
    long days = local / 86400;
    long rest = local % 86400;
    // Division truncates toward zero, so times before 1970 need a floor: local = -3600 gives days
    // 0 and rest -3600, corrected to day -1 and 82800, which is 23:00.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    Stamp s{};
    civilFromDays(days, s.year, s.month, s.day);
    s.hour = unsigned(rest / 3600);
    s.minute = unsigned(rest / 60 % 60);
    s.second = unsigned(rest % 60);
    return s;
}

// Makes the folder and the missing ones above it (only system calls).
void makeFolders(char *folder, mode_t mode)
{
    // Starts behind the leading slash and ends the string at each later one in turn: "/a/b" makes
    // "/a", then "/a/b". The text is changed in place, so it must be writable. mkdir results are
    // ignored because a folder may exist already; a real failure shows when openLog() opens the
    // file.
    for (char *p = folder + 1;; ++p) {
        if (*p != '/' && *p != '\0')
            continue;
        const char saved = *p;
        *p = '\0';
        ::mkdir(folder, mode);
        *p = saved;
        if (saved == '\0')
            break;
    }
}

int openLog(const Stamp &s)
{
    makeFolders(g_prepared.folder, g_prepared.folderMode);
    // O_EXCL refuses an existing file, so an earlier report is not overwritten. If
    // "demo_1970-01-02-030405_host.crash" is taken, process 77 tries
    // "demo_1970-01-02-030405-77_host.crash" once; other errors end the search at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Line name;
        name.text(g_prepared.folder);
        name.text("/");
        name.text(g_prepared.program);
        name.text("_");
        name.number(ul(s.year), 4);
        name.text("-");
        name.number(s.month, 2);
        name.text("-");
        name.number(s.day, 2);
        name.text("-");
        name.number(s.hour, 2);
        name.number(s.minute, 2);
        name.number(s.second, 2);
        if (attempt > 0) {
            name.text("-");
            name.number(ul(::getpid()));
        }
        name.text("_");
        name.text(g_prepared.host);
        name.text(".crash");
        const int fd = ::open(
            name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, g_prepared.mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

void writeLog(int sig, siginfo_t *info)
{
    const Stamp s = localStamp();
    const int fd = openLog(s);
    if (fd < 0)
        return;
    // The mode is exact whatever the umask.
    ::fchmod(fd, g_prepared.mode);
    Line line;
    line.text("Process:         ");
    line.text(g_prepared.program);
    line.text(" [");
    line.number(ul(::getpid()));
    line.text("]\nPath:            ");
    line.text(g_prepared.path);
    line.text("\nVersion:         ");
    line.text(g_prepared.version);
    line.text("\nOS Version:      ");
    line.text(g_prepared.system);
    line.text("\n");
    line.writeTo(fd);
    line.text("Date/Time:       ");
    line.number(ul(s.year), 4);
    line.text("-");
    line.number(s.month, 2);
    line.text("-");
    line.number(s.day, 2);
    line.text(" ");
    line.number(s.hour, 2);
    line.text(":");
    line.number(s.minute, 2);
    line.text(":");
    line.number(s.second, 2);
    line.text(g_prepared.utcOffset < 0 ? " -" : " +");
    // The sign is already written, so hours and minutes use the absolute offset: -12600 gives 3
    // and 210 % 60 = 30, printed as "-0330".
    const long offset = g_prepared.utcOffset < 0 ? -g_prepared.utcOffset : g_prepared.utcOffset;
    line.number(ul(offset / 3600), 2);
    line.number(ul(offset / 60 % 60), 2);
    line.text("\n\nException Type:  ");
    line.text(signalName(sig));
    line.text(" (signal ");
    line.number(ul(sig));
    line.text(")\nException Codes: code ");
    // si_code can be negative for signals sent by a process; through unsigned, -6 prints as
    // 4294967290.
    line.number(ul(info ? unsigned(info->si_code) : 0u));
    // si_addr shares its storage with other fields, such as the sender's process id, so it is
    // printed just for these fault signals.
    if (info && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE)) {
        line.text(" at ");
        line.hex(reinterpret_cast<unsigned long>(info->si_addr));
    }
    const long tid = ::syscall(SYS_gettid);
    line.text("\nCrashed Thread:  ");
    line.number(ul(tid));
    line.text("\n\nThread ");
    line.number(ul(tid));
    line.text(" Crashed:\n");
    line.writeTo(fd);

    // The header is already written before the stack is walked, so a fault inside backtrace still
    // leaves that part in the file.
    void *frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
        line.number(unsigned(i));
        // Padding keeps the addresses in one column: three spaces after "9", two after "10", one
        // after "100".
        line.text(i < 10 ? "   " : (i < 100 ? "  " : " "));
        line.hex(reinterpret_cast<unsigned long>(frames[i]));
        line.text("  ");
        line.writeTo(fd);
        // One "object(symbol+offset) [address]" line per frame.
        ::backtrace_symbols_fd(&frames[i], 1, fd);
    }
    ::fsync(fd);
    ::close(fd);
}

void onFatalSignal(int sig, siginfo_t *info, void *)
{
    const int savedErrno = errno;
    static std::atomic<bool> writing{false};
    // A second fault while writing (or in another thread) only ends the
    // process.
    if (!writing.exchange(true))
        writeLog(sig, info);
    // Back to the default action; the signal, raised again (or the fault,
    // met again on return), ends the process by that signal.
    struct sigaction dfl
    {};
    // The signal stays blocked while its handler runs, so the raise below takes effect on return,
    // when the default action is already in place.
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    errno = savedErrno;
    ::raise(sig);
}

std::string hostName()
{
    char host[256] = {};
    // One byte less is offered than the zeroed array holds, so a name cut short by gethostname
    // still ends in a NUL.
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0])
        return "localhost";
    std::string name(host);
    // The short name, without characters a file name should not hold.
    name = name.substr(0, name.find('.'));
    // '_' parts the fields of the report's file name and '/' would name a folder: "lab_1.local"
    // gives "lab-1".
    for (char &c : name)
        if (c == '/' || c == '_')
            c = '-';
    return name;
}

} // namespace

CrashLogRole crashLogRoleForProgram(const std::string &program)
{
    // Both conditions are needed: one of these programs started by an ordinary user logs to the
    // user's folder.
    if (::geteuid() == 0 && (program == "korvaned" || program == "vedur"))
        return CrashLogRole::RootService;
    return CrashLogRole::User;
}

std::string crashLogFolder(CrashLogRole role)
{
    return paths::join(role == CrashLogRole::RootService ? paths::daemonLogFolder()
                                                         : paths::userLogFolder(),
                       "DiagnosticReports");
}

void installCrashLogWriter(const std::string &program, CrashLogRole role)
{
    const std::string folder = crashLogFolder(role);
    const bool rootService = role == CrashLogRole::RootService;

    Prepared p{};
    copyInto(p.folder, sizeof p.folder, folder);
    std::string safeProgram = program.empty() ? std::string("program") : program;
    for (char &c : safeProgram)
        if (c == '/')
            c = '-';
    copyInto(p.program, sizeof p.program, safeProgram);
    copyInto(p.host, sizeof p.host, hostName());
    copyInto(p.path, sizeof p.path, paths::executablePath());
    std::string version = "unknown";
    if (const auto bundle = QMBundleInfo::mainBundle()) {
        const std::string shortVersion = bundle->infoString("CFBundleShortVersionString");
        const std::string build = bundle->infoString("CFBundleVersion");
        // One of the two is enough to replace "unknown"; "1.2" and "345" give "1.2 (345)".
        if (!shortVersion.empty() || !build.empty())
            version = shortVersion + " (" + build + ")";
    }
    copyInto(p.version, sizeof p.version, version);
    copyInto(p.system, sizeof p.system, operatingSystemText());
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    p.utcOffset = tm.tm_gmtoff;
    p.mode = rootService ? 0644 : 0600;
    p.folderMode = rootService ? 0755 : 0700;
    g_prepared = p;

    // Load what backtrace needs now, not inside the handler.
    void *prime[4];
    (void) ::backtrace(prime, 4);

    // A repeated call has refreshed the prepared data by now; the handlers are already in place
    // and stay.
    if (g_installed.exchange(true))
        return;
    // The alternate stack is set for the calling thread alone; another thread runs the handler on
    // its own stack unless it sets one up too.
    stack_t stack{};
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof g_altStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action
    {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals)
        ::sigaction(sig, &action, nullptr);
}

bool crashLogWriterInstalled()
{
    return g_installed.load();
}

} // namespace kr
