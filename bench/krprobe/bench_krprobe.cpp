// krprobe on loop devices: the time per device (process start included) and
// the reads it makes, counted by the block layer (/sys/block/<loop>/stat),
// against what its design allows: the first 16 KiB, the device's last
// 4 KiB twice (software RAID, alternate header), an embedded volume's first
// 4 KiB, the catalog's first 32 KiB and root node, an exFAT root block.
//
// Two times: the whole program as the media model starts it (process start
// included; a /bin/true start is printed as the floor of this machine), and
// the probe itself in-process (open, the reads, the probes, the property
// list).
//
//   bench_krprobe [runs]     (needs root and loop devices)

#include "tools/krprobe/probe.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

int shell(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    std::string text;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = ::pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Reads
{
    unsigned long long ios = 0;
    unsigned long long sectors = 0;
};

Reads readStat(const std::string &name)
{
    std::ifstream in("/sys/block/" + name + "/stat");
    Reads r;
    unsigned long long merges = 0;
    in >> r.ios >> merges >> r.sectors;
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    if (::geteuid() != 0) {
        std::printf("bench_krprobe: needs root for loop devices; skipped\n");
        return 0;
    }
    char dirTemplate[] = "/tmp/bench-krprobe-XXXXXX";
    if (!::mkdtemp(dirTemplate))
        return 1;
    const std::string dir = dirTemplate;
    const std::string newfs = KR_NEWFS_HFS;
    struct Medium
    {
        const char *name;
        std::string make;
        unsigned allowedReads; // beyond the first 16 KiB
    };
    const std::vector<Medium> media = {
        {"blank 64 MiB", "true", 2},
        {"FAT32 64 MiB", "mkfs.fat -F 32 -s 1 -n BENCH", 1},
        {"exFAT 64 MiB", "mkfs.exfat -L BENCH", 2},
        {"ext4 64 MiB", "mkfs.ext4 -q -F", 1},
        {"HFS+ journaled 64 MiB", newfs + " -J -v Bench", 3},
        {"HFS+ wrapped 64 MiB", newfs + " --wrapper -v Bench", 4},
    };
    {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i)
            shell("/bin/true");
        auto t1 = std::chrono::steady_clock::now();
        std::printf("process start floor (/bin/true through the shell): %.2f ms\n",
                    std::chrono::duration<double, std::milli>(t1 - t0).count() / runs);
    }
    std::printf("%-24s %12s %12s %14s %14s %10s\n",
                "medium",
                "ms/program",
                "ms/probe",
                "reads/probe",
                "KiB/probe",
                "allowed");
    for (const Medium &m : media) {
        const std::string image = dir + "/m.img";
        shell("rm -f " + image + " && truncate -s 64M " + image);
        if (shell(m.make + " " + image + " >/dev/null 2>&1") != 0) {
            std::printf("%-24s could not be made\n", m.name);
            continue;
        }
        std::string loop;
        if (shell("losetup --find --show " + image, &loop) != 0 || loop.empty()) {
            std::printf("bench_krprobe: no loop device\n");
            break;
        }
        loop.erase(loop.find_last_not_of("\n") + 1);
        const std::string name = loop.substr(loop.rfind('/') + 1);
        const std::string command = std::string(KR_KRPROBE) + " " + name + " >/dev/null";
        shell(command); // warm the program itself into the page cache
        const Reads before = readStat(name);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i)
            shell(command);
        auto t1 = std::chrono::steady_clock::now();
        const Reads after = readStat(name);
        const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count() / runs;
        std::ostringstream sink;
        auto t2 = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) {
            sink.str({});
            kr::krprobe::runKrprobe({"krprobe", name}, sink, sink);
        }
        auto t3 = std::chrono::steady_clock::now();
        const double inProcess = std::chrono::duration<double, std::milli>(t3 - t2).count() / runs;
        std::printf("%-24s %12.2f %12.3f %14.1f %14.1f %10u\n",
                    m.name,
                    ms,
                    inProcess,
                    double(after.ios - before.ios) / runs,
                    double(after.sectors - before.sectors) * 512 / 1024 / runs,
                    1 + m.allowedReads);
        shell("losetup -d " + loop);
    }
    shell("rm -rf " + dir);
    return 0;
}
