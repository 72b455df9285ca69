// A stand-in for the daemon in tests: it is named "korvaned", so the tools'
// parent check accepts it, and it runs one tool the way the daemon does:
// under a pseudo-terminal (without echo and output processing), relaying
// its own standard input to the tool and the tool's output to its standard
// output. The end of its input reaches the tool as an end of file; INT and
// TERM are passed on. It exits with the tool's status.
//
//   korvaned [--pipe] [--uid N] -- program [arguments...]

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

static pid_t g_child = -1;

static void forward(int sig)
{
    if (g_child > 0)
        kill(g_child, sig);
}

static bool writeAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

int main(int argc, char **argv)
{
    bool pipeMode = false;
    long uid = -1;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--pipe")
            pipeMode = true;
        else if (a == "--uid" && i + 1 < argc)
            uid = std::atol(argv[++i]);
        else if (a == "--") {
            ++i;
            break;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "usage: korvaned [--pipe] [--uid N] -- program [args]\n");
        return 2;
    }
    int toChild = -1, fromChild = -1;
    if (pipeMode) {
        int in[2], out[2];
        if (pipe(in) || pipe(out))
            return 2;
        g_child = fork();
        if (g_child == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
        } else {
            close(in[0]);
            close(out[1]);
            toChild = in[1];
            fromChild = out[0];
        }
    } else {
        // Every control character disabled but the end of file.
        struct termios t;
        memset(&t, 0, sizeof t);
        cfmakeraw(&t);
        t.c_lflag |= ICANON;
        t.c_lflag &= ~tcflag_t(ECHO);
        t.c_oflag &= ~tcflag_t(OPOST);
        t.c_cc[VEOF] = 4;
        t.c_cc[VMIN] = 1;
        int master = -1;
        g_child = forkpty(&master, nullptr, &t, nullptr);
        toChild = fromChild = master;
    }
    if (g_child < 0)
        return 2;
    if (g_child == 0) {
        if (uid >= 0 && setuid(uid_t(uid)) != 0)
            _exit(3);
        execv(argv[i], argv + i);
        _exit(127);
    }
    signal(SIGINT, forward);
    signal(SIGTERM, forward);
    signal(SIGPIPE, SIG_IGN);

    bool inputOpen = true;
    char buf[4096];
    for (;;) {
        struct pollfd fds[2] = {{fromChild, POLLIN, 0}, {0, short(inputOpen ? POLLIN : 0), 0}};
        int r = poll(fds, inputOpen ? 2 : 1, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
        if (fds[0].revents) {
            ssize_t n = read(fromChild, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // the tool closed its side (EIO on a terminal)
            writeAll(1, buf, size_t(n));
        }
        if (inputOpen && fds[1].revents) {
            ssize_t n = read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                inputOpen = false;
                if (pipeMode)
                    close(toChild);
                else
                    // The first ends a pending partial line, the second is the end of file.
                    writeAll(toChild, "\x04\x04", 2);
            } else {
                writeAll(toChild, buf, size_t(n));
            }
        }
    }
    int status = 0;
    while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
