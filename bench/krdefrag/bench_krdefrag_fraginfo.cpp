// FRAGINFO on a volume with many files, against dd reading the catalog
// file's extents from the same device: the limit, since FRAGINFO must read
// the catalog once.
//
// Both read with direct I/O from the same loop device (root; else the image
// file), so neither finds the catalog in the device's own cache and both see
// the same state of the image file's cache: warm by default (the image was
// just written), or with --cold a loop device with direct I/O on its backing
// file, so every read of both reaches the disk.
//
// Paired rounds, alternating which side goes first. Per round:
//   dd        dd's own time for its reads (from its status line; the
//             catalog's extents, bs=1M, iflag=direct), without starting dd;
//   FRAGINFO  from sending the command to the "FRAGINFO,DONE" record, the
//             tool already started and the volume open (READY);
//   whole     the tool under the daemon's launcher from start to exit,
//             against dd from start to exit (both with their start-up).
// Prints each round, the medians, the median of the per-round ratios and the
// worst round, with the load average before and after.
//
//   bench_krdefrag_fraginfo [file count (200000)] [folder (/var/tmp)] [rounds (9)]
//                           [--cold] [--image PATH] [--tool PATH]
// --image keeps the volume at PATH (and uses one already there), for
// profiling the tool by hand; --tool times another krdefrag (an older
// build, for before-and-after figures).

#include "platform/hfsbuild/volumebuilder.h"
#include "platform/strings.h"
#include "tests/support/command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kr::hfsbuild;
using kr::test::runCommand;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct FragRun
{
    double command = -1; // FRAGINFO to DONE
    double whole = -1;   // start to exit
    std::string summary;
};

FragRun runFragInfo(const std::string &tool, const std::string &device)
{
    FragRun run;
    int in[2], out[2];
    if (pipe(in) || pipe(out))
        return run;
    const auto launched = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execl(KR_LAUNCHER, KR_LAUNCHER, "--pipe", "--", tool.c_str(), device.c_str(), nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FILE *r = fdopen(out[0], "r");
    char line[1024];
    Clock::time_point start;
    while (fgets(line, sizeof line, r)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (l == "READY") {
            start = Clock::now();
            [[maybe_unused]] ssize_t w = write(in[1], "FRAGINFO\n", 9);
        } else if (l == "FRAGINFO,DONE") {
            run.command = since(start);
            [[maybe_unused]] ssize_t w = write(in[1], "QUIT\n", 5);
        } else if (l.rfind("FRAGINFO,", 0) == 0 && l != "FRAGINFO,START") {
            run.summary = l;
        } else if (l.rfind("ERROR", 0) == 0) {
            run.summary = l;
        }
    }
    close(in[1]);
    fclose(r);
    waitpid(pid, nullptr, 0);
    run.whole = since(launched);
    return run;
}

struct ByteRange
{
    uint64_t offset;
    uint64_t bytes;
};

struct DdRun
{
    double own = -1;   // dd's own figure, summed over the extents
    double whole = -1; // dd started and ended, per extent
};

DdRun runDd(const std::string &device, const std::vector<ByteRange> &extents)
{
    DdRun run;
    run.own = 0;
    const auto t0 = Clock::now();
    for (const auto &e : extents) {
        auto res = runCommand("dd if=" + device
                              + " of=/dev/null bs=1M iflag=direct,skip_bytes,count_bytes skip="
                              + std::to_string(e.offset) + " count=" + std::to_string(e.bytes));
        // "... bytes (...) copied, 0.0196 s, 3.1 GB/s"
        const size_t at = res.err.find("copied, ");
        if (!res.ok() || at == std::string::npos)
            return {};
        run.own += std::strtod(res.err.c_str() + at + 8, nullptr);
    }
    run.whole = since(t0);
    return run;
}

// The catalog file's extents from the volume header (a plain, unwrapped
// volume at the start of the image).
bool catalogExtents(const std::string &image, std::vector<ByteRange> &extents, uint64_t &bytes)
{
    std::ifstream f(image, std::ios::binary);
    unsigned char h[512];
    if (!f.seekg(1024) || !f.read(reinterpret_cast<char *>(h), sizeof h))
        return false;
    auto be32 = [&](int at) {
        return uint32_t(h[at]) << 24 | uint32_t(h[at + 1]) << 16 | uint32_t(h[at + 2]) << 8
               | h[at + 3];
    };
    const uint32_t blockSize = be32(40);
    bytes = uint64_t(be32(272)) << 32 | be32(276);
    for (int i = 0; i < 8; ++i) {
        const uint32_t start = be32(272 + 16 + i * 8), count = be32(272 + 20 + i * 8);
        if (count)
            extents.push_back({uint64_t(start) * blockSize, uint64_t(count) * blockSize});
    }
    return !extents.empty() && (h[0] == 'H' && (h[1] == '+' || h[1] == 'X'));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string loadAverage()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned files = 200000;
    std::string folder = "/var/tmp";
    int rounds = 9;
    bool cold = false;
    std::string keep;
    std::string tool = KR_KRDEFRAG;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cold")
            cold = true;
        else if (a == "--image" && i + 1 < argc)
            keep = argv[++i];
        else if (a == "--tool" && i + 1 < argc)
            tool = argv[++i];
        else if (positional == 0)
            files = unsigned(std::atoi(a.c_str())), ++positional;
        else if (positional == 1)
            folder = a, ++positional;
        else if (positional == 2)
            rounds = std::max(1, std::atoi(a.c_str())), ++positional;
        else {
            fprintf(stderr,
                    "usage: %s [files] [folder] [rounds] [--cold] [--image PATH] [--tool PATH]\n",
                    argv[0]);
            return 2;
        }
    }
    const std::string image
        = keep.empty() ? folder + "/bench_krdefrag_" + std::to_string(getpid()) + ".img" : keep;

    struct stat st;
    double buildSeconds = 0;
    if (keep.empty() || stat(image.c_str(), &st) != 0) {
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
        buildSeconds = since(t0);
    }
    std::vector<ByteRange> extents;
    uint64_t catalogBytes = 0;
    if (!catalogExtents(image, extents, catalogBytes)) {
        fprintf(stderr, "%s: no HFS Plus volume header\n", image.c_str());
        return 1;
    }

    std::string device = image;
    if (geteuid() == 0) {
        std::string loop = kr::stringByTrimmingWhitespace(
            runCommand(std::string("losetup ") + (cold ? "--direct-io=on " : "") + "--find --show "
                       + image + " 2>/dev/null")
                .out);
        if (loop.rfind("/dev/loop", 0) == 0)
            device = loop;
    }
    std::string dio = "no";
    if (device != image) {
        std::ifstream f("/sys/block/" + device.substr(5) + "/loop/dio");
        f >> dio;
        dio = dio == "1" ? "yes" : "no";
    }
    if (cold && dio != "yes")
        fprintf(stderr, "warning: no direct I/O on the backing file; reads may be warm\n");

    const double mib = double(catalogBytes) / (1 << 20);
    printf("files                 %u%s\n",
           files,
           buildSeconds > 0 ? (" (volume built in " + std::to_string(buildSeconds) + " s)").c_str()
                            : " (volume reused)");
    printf("device                %s (direct I/O on the backing file: %s)\n",
           device.c_str(),
           dio.c_str());
    printf("catalog               %.1f MiB in %zu extent(s)\n", mib, extents.size());
    printf("tool                  %s\n", tool.c_str());
    printf("load average          %s\n", loadAverage().c_str());
    printf("round  first     dd ms  FRAGINFO ms  ratio   dd whole ms  tool whole ms  ratio\n");

    // One unmeasured run of each, so that the first round does not pay for
    // loading the programs.
    runDd(device, extents);
    std::string summary = runFragInfo(tool, device).summary;

    std::vector<double> dds, frags, ratios, ddWholes, fragWholes, wholeRatios;
    int rc = 0;
    for (int round = 0; round < rounds; ++round) {
        DdRun dd;
        FragRun frag;
        const bool ddFirst = round % 2 == 0;
        if (ddFirst)
            dd = runDd(device, extents);
        frag = runFragInfo(tool, device);
        if (!ddFirst)
            dd = runDd(device, extents);
        if (dd.own <= 0 || frag.command <= 0 || frag.summary != summary) {
            fprintf(stderr,
                    "round %d failed: dd %.3f, FRAGINFO %.3f (%s, first run %s)\n",
                    round + 1,
                    dd.own,
                    frag.command,
                    frag.summary.c_str(),
                    summary.c_str());
            rc = 1;
            break;
        }
        dds.push_back(dd.own);
        frags.push_back(frag.command);
        ratios.push_back(frag.command / dd.own);
        ddWholes.push_back(dd.whole);
        fragWholes.push_back(frag.whole);
        wholeRatios.push_back(frag.whole / dd.whole);
        printf("%5d  %-8s %6.1f  %11.1f  %5.2f   %11.1f  %13.1f  %5.2f\n",
               round + 1,
               ddFirst ? "dd" : "FRAGINFO",
               dd.own * 1e3,
               frag.command * 1e3,
               ratios.back(),
               dd.whole * 1e3,
               frag.whole * 1e3,
               wholeRatios.back());
        fflush(stdout);
    }
    if (!ratios.empty()) {
        printf("median                  %6.1f  %11.1f  %5.2f   %11.1f  %13.1f  %5.2f\n",
               median(dds) * 1e3,
               median(frags) * 1e3,
               median(ratios),
               median(ddWholes) * 1e3,
               median(fragWholes) * 1e3,
               median(wholeRatios));
        printf("worst round ratio       %.2f (whole %.2f)\n",
               *std::max_element(ratios.begin(), ratios.end()),
               *std::max_element(wholeRatios.begin(), wholeRatios.end()));
        printf("dd catalog read         %.0f MiB/s (median)\n", mib / median(dds));
        printf("FRAGINFO                %s\n", summary.c_str());
    }
    printf("load average          %s\n", loadAverage().c_str());
    if (device != image)
        runCommand("losetup -d " + device);
    if (keep.empty())
        unlink(image.c_str());
    return rc;
}
