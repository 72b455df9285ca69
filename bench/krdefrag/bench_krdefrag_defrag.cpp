// DEFRAG on a fragmented volume of 2 GiB with 20,000 files, as krdefrag runs
// it under the daemon's launcher: the bytes it moved per second, against a
// dd copy with direct I/O (bs=1M) of the same volume's bytes on the same
// storage, with the rounds and copy lists the run took and FRAGINFO before
// and after. Runs on a loop device with direct I/O when it can (root), else
// on the image. Several rounds; prints each and the median ratio.
//
// DEFRAG waits for the device to keep each copy list's data before the
// metadata that points at it is written; a plain dd copy never waits, so
// the device may still hold its bytes in a cache when it ends. The same dd
// copy made durable at its end (conv=fsync) is the second reference: what
// a copy that survives a power loss costs on this storage.
//   bench_krdefrag_defrag [file count (20000)] [volume MiB (2048)] [folder (/var/tmp)]
//                         [rounds (3)]

#include "platform/hfsbuild/volumebuilder.h"
#include "platform/strings.h"
#include "tests/support/command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace kr::hfsbuild;
using kr::test::runCommand;
using Clock = std::chrono::steady_clock;

namespace {

struct Result
{
    double seconds = -1;
    uint64_t blocksMoved = 0;
    uint64_t moves = 0;
    std::string summary; // FRAGINFO line, or the error
    std::string stats;   // the run's rounds and copy lists
};

// Sends one command and collects its records until "<NAME>,DONE".
Result command(const std::string &device, const std::string &name, const std::string &line)
{
    Result res;
    int in[2], out[2];
    if (pipe(in) || pipe(out))
        return res;
    // The tool's log goes to a file, read once it ended.
    char logPath[] = "/tmp/bench_krdefrag_log_XXXXXX";
    const int log = mkstemp(logPath);
    if (log < 0)
        return res;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(log, 2);
        for (int fd : {in[0], in[1], out[0], out[1], log})
            close(fd);
        setenv("QFDebugLevel", "info", 1);
        execl(KR_LAUNCHER, KR_LAUNCHER, "--pipe", "--", KR_KRDEFRAG, device.c_str(), nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FILE *r = fdopen(out[0], "r");
    char buf[4096];
    Clock::time_point start;
    const std::string prefix = name + ",";
    while (fgets(buf, sizeof buf, r)) {
        std::string l(buf);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (l == "READY") {
            start = Clock::now();
            std::string cmd = line + "\n";
            [[maybe_unused]] ssize_t w = write(in[1], cmd.data(), cmd.size());
        } else if (l == name + ",DONE") {
            res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            [[maybe_unused]] ssize_t w = write(in[1], "QUIT\n", 5);
        } else if (l.rfind(prefix + "ERROR", 0) == 0 || l.rfind("ERROR", 0) == 0) {
            res.summary = l;
        } else if (l.rfind(prefix + "PROGRESS,", 0) == 0) {
            // "DEFRAG,PROGRESS,percent,from,to,count,allocated" per move;
            // "DEFRAG,PROGRESS,percent" is the throttled record.
            std::vector<std::string> f;
            size_t from = 0;
            for (;;) {
                size_t c = l.find(',', from);
                f.push_back(l.substr(from, c == std::string::npos ? c : c - from));
                if (c == std::string::npos)
                    break;
                from = c + 1;
            }
            if (f.size() == 7) {
                res.blocksMoved += std::strtoull(f[5].c_str(), nullptr, 10);
                ++res.moves;
            }
        } else if (l.rfind(prefix, 0) == 0 && l != name + ",START") {
            res.summary = l;
        }
    }
    close(in[1]);
    fclose(r);
    waitpid(pid, nullptr, 0);
    FILE *e = fdopen(log, "r");
    rewind(e);
    while (fgets(buf, sizeof buf, e))
        if (strstr(buf, "rounds"))
            res.stats = buf;
    fclose(e);
    unlink(logPath);
    while (!res.stats.empty() && res.stats.back() == '\n')
        res.stats.pop_back();
    return res;
}

std::string loadAverage()
{
    std::string text = "?\n";
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        char line[128];
        if (fgets(line, sizeof line, f))
            text = line;
        fclose(f);
    }
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    const unsigned files = argc > 1 ? unsigned(std::atoi(argv[1])) : 20000;
    const uint64_t mib = argc > 2 ? uint64_t(std::atoll(argv[2])) : 2048;
    const std::string folder = argc > 3 ? argv[3] : "/var/tmp";
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    const std::string image
        = folder + "/bench_krdefrag_defrag_" + std::to_string(getpid()) + ".img";
    const std::string scratch = image + ".dd";

    // About 45 % full: files of 8 to 60 KiB in 2 to 4 pieces, interleaved
    // in groups so every group's files are fragmented.
    VolumeSpec spec;
    spec.name = "Bench";
    spec.blockSize = 4096;
    spec.sizeBytes = mib << 20;
    const uint64_t budget = spec.sizeBytes * 45 / 100;
    const uint64_t perFile = budget / files;
    for (unsigned i = 0; i < files; ++i) {
        EntrySpec e;
        e.path = "/d" + std::to_string(i / 500) + "/f" + std::to_string(i);
        const uint64_t size = std::max<uint64_t>(8192, perFile / 2 + (i * 7919) % perFile);
        e.data.content = Content::seeded(i, size);
        e.data.pieces = 2 + i % 3;
        e.data.interleaveGroup = 1 + i / 8;
        spec.entries.push_back(e);
    }

    // Each round builds the volume afresh (a defragmented volume has nothing
    // left to move) and times DEFRAG and, right after it, dd: this machine's
    // disk speed wanders, so each round's own ratio counts.
    std::vector<double> ratios, durableRatios, defragRates, ddRates, durableRates;
    int rc = 0;
    for (int round = 0; round < rounds && rc == 0; ++round) {
        auto t0 = Clock::now();
        auto m = buildVolume(spec, Target{image});
        if (!m.ok()) {
            fprintf(stderr, "build failed: %s\n", m.error().describe().c_str());
            return 1;
        }
        const double buildSeconds = std::chrono::duration<double>(Clock::now() - t0).count();

        std::string device = image;
        if (geteuid() == 0) {
            std::string loop = kr::stringByTrimmingWhitespace(
                runCommand("losetup --direct-io=on --find --show " + image + " 2>/dev/null").out);
            if (loop.rfind("/dev/loop", 0) == 0)
                device = loop;
        }
        // dd: the volume's first bytes copied with direct I/O to a scratch
        // file on the same storage, as much as DEFRAG moved (at least
        // 256 MiB), after DEFRAG: before it, much of that range would be
        // holes of the sparse image, which read without touching the disk.
        // Two copies of each kind, alternating which kind goes first; the
        // faster counts.
        auto ddCopy = [&](uint64_t mibToCopy, bool durable) {
            auto d0 = Clock::now();
            runCommand("dd if=" + device + " of=" + scratch
                       + " bs=1M iflag=direct oflag=direct count=" + std::to_string(mibToCopy)
                       + (durable ? " conv=fsync" : "") + " 2>/dev/null");
            const double s = std::chrono::duration<double>(Clock::now() - d0).count();
            unlink(scratch.c_str());
            return s;
        };
        Result before = command(device, "FRAGINFO", "FRAGINFO");
        Result defrag = command(device, "DEFRAG", "DEFRAG");
        Result after = command(device, "FRAGINFO", "FRAGINFO");

        const uint64_t moved = defrag.blocksMoved * m->blockSize;
        const uint64_t ddMiB = std::min<uint64_t>(mib, std::max<uint64_t>(256, moved >> 20));
        double ddSeconds = 1e9, durableSeconds = 1e9;
        for (int k = 0; k < 4; ++k) {
            const bool durable = (round + k) % 2 == 1;
            double &best = durable ? durableSeconds : ddSeconds;
            best = std::min(best, ddCopy(ddMiB, durable));
        }
        const double ddRate = double(ddMiB) / ddSeconds;
        const double durableRate = double(ddMiB) / durableSeconds;
        const double defragRate = double(moved) / (1 << 20) / defrag.seconds;
        printf("round %d\n", round + 1);
        printf("  files                %u on %llu MiB (built in %.1f s)\n",
               files,
               (unsigned long long) mib,
               buildSeconds);
        printf("  device               %s\n", device.c_str());
        printf("  FRAGINFO before      %s\n", before.summary.c_str());
        printf("  DEFRAG               %.2f s, %llu moves, %.1f MiB moved %s\n",
               defrag.seconds,
               (unsigned long long) defrag.moves,
               double(moved) / (1 << 20),
               defrag.summary.c_str());
        printf("  DEFRAG run           %s\n", defrag.stats.c_str());
        printf("  FRAGINFO after       %s\n", after.summary.c_str());
        printf("  DEFRAG rate          %.1f MiB/s moved\n", defragRate);
        printf("  dd direct copy       %llu MiB in %.2f s (%.1f MiB/s), the faster of two\n",
               (unsigned long long) ddMiB,
               ddSeconds,
               ddRate);
        printf("  dd made durable      %llu MiB in %.2f s (%.1f MiB/s), conv=fsync, the faster of "
               "two\n",
               (unsigned long long) ddMiB,
               durableSeconds,
               durableRate);
        printf("  ratio DEFRAG / dd    %.0f %%\n", 100.0 * defragRate / ddRate);
        printf("  ratio DEFRAG / durable dd %.0f %%\n", 100.0 * defragRate / durableRate);
        printf("  load average         %s", loadAverage().c_str());
        if (device != image)
            runCommand("losetup -d " + device);
        unlink(image.c_str());
        if (defrag.seconds <= 0)
            rc = 1;
        else {
            ratios.push_back(defragRate / ddRate);
            durableRatios.push_back(defragRate / durableRate);
            defragRates.push_back(defragRate);
            ddRates.push_back(ddRate);
            durableRates.push_back(durableRate);
        }
    }
    if (!ratios.empty()) {
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        };
        printf("median of %zu rounds: DEFRAG %.1f MiB/s, dd %.1f MiB/s, dd made durable %.1f "
               "MiB/s\n",
               ratios.size(),
               median(defragRates),
               median(ddRates),
               median(durableRates));
        printf("ratio DEFRAG / dd      median of the rounds' own ratios %.0f %% (goal: at least "
               "85 %%)\n",
               100.0 * median(ratios));
        printf("ratio DEFRAG / durable dd median of the rounds' own ratios %.0f %%\n",
               100.0 * median(durableRatios));
    }
    return rc;
}
