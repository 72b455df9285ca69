/*
 * Spawns a program on a pseudo-terminal and collects its output in one growing string that tests
 * search. Reading goes through readSome(), which appends to m_output and sets m_eof once the
 * output has ended; waitFor() and waitForExit() call it in short slices until their deadline.
 * Nothing reads in between, so output arrives only during a wait. m_mark records how far earlier
 * waits consumed the string, and m_reaped tells the destructor that no child is left to kill.
 */
#include "tests/support/ptysession.h"

#include <cerrno>
#include <csignal>
#include <utility>

#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace kr::test {

Result<PtySession> PtySession::start(std::vector<std::string> argv,
                                     std::optional<std::vector<std::string>> environment,
                                     bool echo,
                                     bool lines)
{
    // cfmakeraw clears line editing, echo, signal keys and output processing; ISIG is then put
    // back so the control characters below still raise signals.
    termios settings{};
    cfmakeraw(&settings);
    settings.c_lflag |= ISIG;
    if (lines) {
        settings.c_lflag |= ICANON;
        settings.c_cc[VEOF] = 0x04;
    }
    if (echo)
        settings.c_lflag |= ECHO;
    settings.c_cc[VINTR] = 0x03;
    settings.c_cc[VSUSP] = 0x1A;
    settings.c_cc[VQUIT] = 0x1C;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, B38400);
    cfsetospeed(&settings, B38400);
    SpawnOptions options;
    options.argv = std::move(argv);
    options.environment = std::move(environment);
    options.pseudoTerminal = true;
    options.terminalSettings = settings;
    auto spawned = spawnProcess(options);
    if (!spawned)
        return spawned.error();
    PtySession session;
    session.m_pid = spawned->pid;
    session.m_terminal = std::move(spawned->terminal);
    return session;
}

PtySession::PtySession(PtySession &&other) noexcept
{
    *this = std::move(other);
}

PtySession &PtySession::operator=(PtySession &&other) noexcept
{
    if (this != &other) {
        // The source is left with pid -1, so its destructor neither kills nor waits for the
        // program now owned here.
        m_pid = std::exchange(other.m_pid, -1);
        m_terminal = std::move(other.m_terminal);
        m_output = std::move(other.m_output);
        m_mark = other.m_mark;
        m_eof = other.m_eof;
        m_reaped = other.m_reaped;
    }
    return *this;
}

PtySession::~PtySession()
{
    // A pid of -1 must not reach kill(), where it means every process the caller may signal; a
    // reaped pid may already belong to another process.
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void PtySession::send(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_terminal.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

bool PtySession::readSome(std::chrono::milliseconds limit)
{
    if (m_eof)
        return false;
    pollfd p{m_terminal.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, int(limit.count()));
    // A timeout or an interrupted poll is not the end of output: true lets the caller check its
    // deadline and try again.
    if (ready <= 0)
        return true;
    char buffer[4096];
    const ssize_t n = ::read(m_terminal.get(), buffer, sizeof buffer);
    if (n > 0) {
        m_output.append(buffer, size_t(n));
        return true;
    }
    if (n < 0 && errno == EINTR)
        return true;
    m_eof = true; // EIO: the program's side of the terminal is closed
    return false;
}

bool PtySession::waitFor(const std::string &text, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // All text since the mark is searched each time, so a match split over two reads is found.
        // With "kr# list\nkr# " read, a first wait for "kr# " moves the mark to 4; a second finds
        // position 9 and moves it to 13.
        const size_t at = m_output.find(text, m_mark);
        if (at != std::string::npos) {
            m_mark = at + text.size();
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || m_eof)
            return false;
        readSome(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                          std::chrono::milliseconds(200)));
    }
}

std::optional<ExitStatus> PtySession::waitForExit(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Draining comes first: a program whose output nobody reads can block on a full terminal and
    // never exit.
    while (!m_eof && std::chrono::steady_clock::now() < deadline)
        readSome(std::chrono::milliseconds(200));
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(m_pid, &status, WNOHANG);
        if (got == m_pid) {
            m_reaped = true;
            ExitStatus out;
            out.signaled = WIFSIGNALED(status);
            // The code is 0 after a signal too, so callers look at signaled first.
            out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
            out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return out;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        // The terminal closed before the exit was recorded: wait for it.
        pollfd none{};
        (void) ::poll(&none, 0, 20);
    }
}

} // namespace kr::test
