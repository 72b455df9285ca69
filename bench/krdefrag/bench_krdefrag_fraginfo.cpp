// FRAGINFO on a volume with many files, against the time dd needs to read
// the catalog file's bytes from the same device. Prints both and their
// ratio. Runs on a loop device when it can (root), else on the image file.
//   bench_krdefrag_fraginfo [file count (200000)] [folder for the image (/var/tmp)]

#include "platform/hfsbuild/volumebuilder.h"
#include "platform/strings.h"
#include "tests/support/command.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

using namespace kr::hfsbuild;
using kr::test::runCommand;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds from sending FRAGINFO to its DONE record, and the summary line.
double timeFragInfo(const std::string &device, std::string &summary)
{
    int in[2], out[2];
    if (pipe(in) || pipe(out))
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execl(KR_LAUNCHER, KR_LAUNCHER, "--pipe", "--", KR_KRDEFRAG, device.c_str(), nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FILE *r = fdopen(out[0], "r");
    char line[1024];
    double seconds = -1;
    Clock::time_point start;
    while (fgets(line, sizeof line, r)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (l == "READY") {
            start = Clock::now();
            [[maybe_unused]] ssize_t w = write(in[1], "FRAGINFO\n", 9);
        } else if (l == "FRAGINFO,DONE") {
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            [[maybe_unused]] ssize_t w = write(in[1], "QUIT\n", 5);
        } else if (l.rfind("FRAGINFO,", 0) == 0 && l != "FRAGINFO,START") {
            summary = l;
        } else if (l.rfind("ERROR", 0) == 0) {
            summary = l;
        }
    }
    close(in[1]);
    fclose(r);
    waitpid(pid, nullptr, 0);
    return seconds;
}

double timeDd(const std::string &device,
              const ManifestFork &catalog,
              uint64_t volumeOffset,
              uint32_t blockSize)
{
    auto start = Clock::now();
    for (const auto &e : catalog.extents) {
        const uint64_t at = volumeOffset + uint64_t(e.start) * blockSize;
        const uint64_t bytes = uint64_t(e.count) * blockSize;
        runCommand("dd if=" + device
                   + " of=/dev/null bs=1M iflag=direct,skip_bytes,count_bytes skip="
                   + std::to_string(at) + " count=" + std::to_string(bytes) + " 2>/dev/null");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    const unsigned files = argc > 1 ? unsigned(std::atoi(argv[1])) : 200000;
    const std::string folder = argc > 2 ? argv[2] : "/var/tmp";
    const std::string image = folder + "/bench_krdefrag_" + std::to_string(getpid()) + ".img";

    VolumeSpec spec;
    spec.name = "Bench";
    spec.blockSize = 4096;
    spec.sizeBytes = uint64_t(files) * 3 * 4096 + (2ull << 30);
    for (unsigned i = 0; i < files; ++i) {
        EntrySpec e;
        e.path = "/d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
        e.data.content = Content::seeded(i, 4096 + (i % 5 == 0 ? 4096 : 0));
        e.data.pieces = i % 5 == 0 ? 2 : 1;
        spec.entries.push_back(e);
    }
    auto t0 = Clock::now();
    auto m = buildVolume(spec, Target{image});
    if (!m.ok()) {
        fprintf(stderr, "build failed: %s\n", m.error().describe().c_str());
        return 1;
    }
    const double buildSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const ManifestEntry *catalog = nullptr;
    for (auto &s : m->specialFiles)
        if (s.path == "(catalog)")
            catalog = &s;

    std::string device = image;
    if (geteuid() == 0) {
        std::string loop = kr::stringByTrimmingWhitespace(
            runCommand("losetup --find --show " + image + " 2>/dev/null").out);
        if (loop.rfind("/dev/loop", 0) == 0)
            device = loop;
    }
    std::string summary;
    // Each measured twice; the better run counts, so both see the same
    // cache state.
    double dd = 1e9, frag = 1e9;
    for (int i = 0; i < 2; ++i) {
        dd = std::min(dd, timeDd(device, catalog->data, m->volumeOffset, m->blockSize));
        frag = std::min(frag, timeFragInfo(device, summary));
    }
    const double mib = double(catalog->data.logicalSize) / (1 << 20);
    printf("files                 %u (volume built in %.1f s)\n", files, buildSeconds);
    printf("device                %s\n", device.c_str());
    printf("catalog               %.1f MiB in %zu extent(s)\n", mib, catalog->data.extents.size());
    printf("dd catalog read       %.3f s (%.0f MiB/s)\n", dd, mib / dd);
    printf("FRAGINFO              %.3f s (%s)\n", frag, summary.c_str());
    printf("ratio FRAGINFO / dd   %.2f\n", frag / dd);
    if (device != image)
        runCommand("losetup -d " + device);
    unlink(image.c_str());
    return frag > 0 ? 0 : 1;
}
