/*
 * Runs a program as a child process with its output captured in temporary files, and makes and
 * compares image files. runTool spawns, waits, and only then reads the files back and splits them
 * into lines. Files rather than pipes let the child write any amount to both streams without a
 * reader.
 */
#include "tools/common/testing/toolrun.h"

#include "platform/fileio.h"

#include <random>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kr::toolcommon {

namespace {
// A final line feed adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string readAll(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        s.append(buf, size_t(n));
    return s;
}
} // namespace

ToolRun runTool(const std::string &program,
                const std::vector<std::string> &args,
                const std::vector<std::string> &prefix)
{
    ToolRun run;
    char outName[] = "/tmp/krtoolout-XXXXXX";
    char errName[] = "/tmp/krtoolerr-XXXXXX";
    int outFd = ::mkstemp(outName);
    int errFd = ::mkstemp(errName);
    std::vector<std::string> argv = prefix;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers refer to the strings in argv, which must therefore not change until the spawn
    // is done.
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    // Standard input is empty, so a tool that reads it gets end of file instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // The first word, from the prefix if there is one, is looked up in PATH. If the spawn fails or
    // a signal ends the child, status keeps its -1.
    if (::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status))
            run.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::lseek(outFd, 0, SEEK_SET);
    ::lseek(errFd, 0, SEEK_SET);
    // The child wrote through duplicates that share these descriptors' offsets, so reading works
    // only after the rewind to 0.
    run.out = splitLines(readAll(outFd));
    run.err = splitLines(readAll(errFd));
    ::close(outFd);
    ::close(errFd);
    ::unlink(outName);
    ::unlink(errName);
    return run;
}

bool makeImage(const std::string &path, size_t size, unsigned seed)
{
    std::string data(size, '\0');
    std::mt19937_64 rng(seed);
    // Only whole groups of eight bytes are filled. A size of 20 gives 16 pseudo-random bytes and
    // four zeros.
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t v = rng();
        data.replace(i, 8, reinterpret_cast<const char *>(&v), 8);
    }
    return bool(writeFileAtomic(path, data));
}

bool sameContents(const std::string &a, const std::string &b)
{
    auto x = readFileText(a);
    auto y = readFileText(b);
    // A file that cannot be read counts as different, even from itself.
    return x && y && *x == *y;
}

} // namespace kr::toolcommon
