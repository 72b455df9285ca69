// The volume file sampler's answer time on two tmpfs trees, beside
// `find ROOT -size +100k` on the same tree:
//   - small: 1,000,000 empty files in folders of 1,000;
//   - large: 10,000 sparse files of 1 MiB in folders of 100.
// The sampler is timed from the request to the delivery on the main queue,
// once with a question answered on the walking thread and once with each
// question hopping to the main thread and back, as the tool panes ask it.
//   bench_filesampler [--small N] [--large N] [--root DIR]
// Without --root a tmpfs is mounted on a temporary folder (needs root).

#include "app/tools/filesampler/filesampler.h"
#include "platform/queue.h"
#include "platform/runloop.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kr;
using namespace kr::tools;

namespace {

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool makeTree(const std::string &root, uint64_t files, uint64_t perFolder, off_t size)
{
    if (::mkdir(root.c_str(), 0755) != 0)
        return false;
    for (uint64_t i = 0; i < files; ++i) {
        const std::string folder = root + "/d" + std::to_string(i / perFolder);
        if (i % perFolder == 0 && ::mkdir(folder.c_str(), 0755) != 0)
            return false;
        const std::string file = folder + "/f" + std::to_string(i);
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const bool ok = size == 0 || ::ftruncate(fd, size) == 0;
        ::close(fd);
        if (!ok)
            return false;
    }
    return true;
}

// The sampler's time to the delivery and the number of paths it gave.
double timeSampler(const std::string &root, bool hopToMain, size_t *delivered)
{
    clearSampleCache();
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    SampleFilesAtPath(root, [&](const std::string &, const std::vector<std::string> *paths) {
        if (paths) {
            *delivered = paths->size();
            done = true;
            return true;
        }
        if (hopToMain) {
            bool goOn = false;
            Queue::main().sync([&] { goOn = !done.load(); });
            return goOn;
        }
        return true;
    });
    while (!done)
        RunLoop::main().runOnce(std::chrono::milliseconds(2));
    return seconds(start);
}

double timeFind(const std::string &root)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string command = "find '" + root + "' -size +100k | wc -l > /dev/null";
    if (std::system(command.c_str()) != 0)
        return -1;
    return seconds(start);
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t small = 1000000, large = 10000;
    std::string root;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--small"))
            small = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--large"))
            large = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--root"))
            root = argv[i + 1];
    }
    bool mounted = false;
    if (root.empty()) {
        char folder[] = "/tmp/bench_filesampler.XXXXXX";
        if (!::mkdtemp(folder)) {
            std::perror("mkdtemp");
            return 1;
        }
        root = folder;
        if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=4g,nr_inodes=3000000") != 0) {
            std::perror("mount tmpfs (run as root or give --root)");
            return 1;
        }
        mounted = true;
    }
    struct Tree
    {
        const char *name;
        uint64_t files;
        uint64_t perFolder;
        off_t size;
    } trees[] = {{"small", small, 1000, 0}, {"large", large, 100, 1 << 20}};
    std::printf("%-6s %10s %12s %12s %12s %8s\n",
                "tree",
                "files",
                "sampler_s",
                "hopping_s",
                "find_s",
                "paths");
    for (const Tree &t : trees) {
        const std::string where = root + "/" + t.name;
        if (!makeTree(where, t.files, t.perFolder, t.size)) {
            std::perror(where.c_str());
            return 1;
        }
        size_t paths = 0, hopPaths = 0;
        const double sampler = timeSampler(where, false, &paths);
        const double hopping = timeSampler(where, true, &hopPaths);
        const double find = timeFind(where);
        std::printf("%-6s %10llu %12.3f %12.3f %12.3f %8zu\n",
                    t.name,
                    (unsigned long long) t.files,
                    sampler,
                    hopping,
                    find,
                    paths);
    }
    if (mounted) {
        ::umount2(root.c_str(), MNT_DETACH);
        ::rmdir(root.c_str());
    }
    return 0;
}
