// A stand-in for the daemon in tests: "korvaned <program> [arguments...]"
// starts the program as its child with the same standard streams (so the
// tool's parent check sees an executable named korvaned), waits for it and
// exits with its status, or 128 + the signal that ended it.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: korvaned program [arguments...]\n");
        return 125;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return 125;
    }
    if (pid == 0) {
        ::execv(argv[1], argv + 1);
        std::fprintf(stderr, "korvaned: cannot run %s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 125;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
