/*
 * Runs shell commands for the tests and hands back their exit status and output. runCommand spawns
 * /bin/sh with its input from /dev/null and two pipes for output, drains both pipes, and only then
 * collects the exit status. Failures to start are reported in the result, with the status left at
 * -1. stacksOf builds on runCommand, and shellQuote turns a text into a single word for such a
 * command.
 */
#include "tests/support/command.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kr::test {

namespace {

// The environment for children: ours with LC_ALL=C and the sbin folders on
// the PATH, where losetup, partx and sgdisk live.
std::vector<std::string> childEnvironment()
{
    std::vector<std::string> env;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (char **e = environ; *e; ++e) {
        std::string_view entry(*e);
        // LC_ALL and PATH are held back here and added once after the loop, so the child never
        // sees two entries for either.
        if (entry.starts_with("LC_ALL="))
            continue;
        if (entry.starts_with("PATH=")) {
            path = std::string(entry.substr(5));
            continue;
        }
        env.emplace_back(entry);
    }
    for (const char *dir : {"/usr/sbin", "/sbin"}) {
        // The colons at both ends make whole entries match: "/sbin" is not taken as present
        // because "/usr/sbin" is.
        std::string padded = ":" + path + ":";
        if (padded.find(std::string(":") + dir + ":") == std::string::npos)
            path += std::string(":") + dir;
    }
    env.push_back("PATH=" + path);
    env.push_back("LC_ALL=C");
    return env;
}

} // namespace

std::string CommandResult::describe(const std::string &command) const
{
    std::string text = command + ": status " + std::to_string(status);
    if (!err.empty())
        text += ": " + err;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

CommandResult runCommand(const std::string &command)
{
    CommandResult result;
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe ends themselves out of the child; the copies dup2 makes as 1
    // and 2 stay open there.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<std::string> env = childEnvironment();
    // These pointers lead into the strings of env, which must stay unchanged until the spawn.
    std::vector<char *> envp;
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string shell = "/bin/sh", dashC = "-c", text = command;
    char *argv[] = {shell.data(), dashC.data(), text.data(), nullptr};

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp.data());
    // The parent has to close its write ends, or the reads below would never see the end of the
    // output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        result.err = std::string("cannot start /bin/sh: ") + std::strerror(rc);
        return result;
    }

    // Both pipes are drained together, since a child blocked on a full stderr pipe would never
    // finish its stdout.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd &p : fds) {
        if (p.fd >= 0)
            ::close(p.fd);
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return result;
    }
    // A shell killed by signal 9 gives 137.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

std::string shellQuote(const std::string &text)
{
    // For example, it's becomes 'it'\''s', and an empty text becomes '', still one argument.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string pythonProgram()
{
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

std::string stacksOf(int pid)
{
    // The grep keeps only stack frames and thread headings, so gdb's other messages, errors
    // included, are dropped.
    return runCommand("timeout 60 gdb -p " + std::to_string(pid)
                      + " -batch -nx -ex 'thread apply all bt 25' 2>&1 | grep -E '^(#|Thread)'")
        .out;
}

} // namespace kr::test
