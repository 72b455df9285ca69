// krscan's read throughput against dd with direct I/O, side by side on one
// clean loop device (1 GiB by default, direct I/O). The two run in turns,
// several rounds, the one to go first alternating, so that a busy moment of
// the machine falls on both alike; prints each round, the best and the
// median of each, and the median of the rounds' own ratios (each round's
// two runs are neighbours in time). The scan is meant to reach at least
// 90 % of dd.
//   bench_krscan_throughput [folder for the image] [size in MiB] [rounds]

#include "tests/support/testbed.h"
#include "tools/common/testing/toolrun.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace kr::toolcommon;
using kr::test::runCommand;
using kr::test::shellQuote;

namespace {

double seconds(const std::function<bool()> &run)
{
    auto t0 = std::chrono::steady_clock::now();
    if (!run())
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (auto why = kr::test::whyNoLoopDevices()) {
        std::printf("skipped: %s\n", why->c_str());
        return 0;
    }
    kr::test::TempDir temp;
    std::string dir = argc > 1 ? argv[1] : temp.path();
    long mib = argc > 2 ? std::stol(argv[2]) : 1024;
    int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
    std::string image = dir + "/krscan-bench-" + std::to_string(::getpid()) + ".img";
    // Written, not sparse, so both readers meet real blocks.
    if (!runCommand("dd if=/dev/urandom of=" + shellQuote(image)
                    + " bs=1M status=none count=" + std::to_string(mib))
             .ok()) {
        std::printf("could not write the image\n");
        return 1;
    }
    int rc = 0;
    {
        auto loop = kr::test::LoopDevice::attach(image, {.directIo = true});
        if (!loop) {
            std::printf("no loop device: %s\n", loop.error().describe().c_str());
            ::unlink(image.c_str());
            return 1;
        }
        const std::string krscan = std::string(KR_SUPPORT_DIR) + "/krscan";
        std::string maxKb
            = runCommand("cat /sys/block/" + loop->name() + "/queue/max_sectors_kb").out;
        while (!maxKb.empty() && maxKb.back() == '\n')
            maxKb.pop_back();
        std::vector<double> dd, scan;
        std::vector<double> ratios;
        auto runDd = [&] {
            return seconds([&] {
                return runCommand("dd if=" + loop->path()
                                  + " of=/dev/null bs=1M iflag=direct status=none")
                    .ok();
            });
        };
        auto runScan = [&] {
            return seconds([&] {
                ToolRun r = runTool(krscan, {"-t", "0", loop->path()});
                return r.status == 0 && !r.out.empty() && r.out.back().starts_with("PROGRESS,FIN,");
            });
        };
        for (int round = 0; round < rounds && rc == 0; ++round) {
            double d, s;
            if (round % 2 == 0) {
                d = runDd();
                s = runScan();
            } else {
                s = runScan();
                d = runDd();
            }
            if (d < 0 || s < 0) {
                std::printf("a run failed\n");
                rc = 1;
                break;
            }
            dd.push_back(double(mib) / d);
            scan.push_back(double(mib) / s);
            ratios.push_back(d / s);
            std::printf("round %d: dd %8.1f MiB/s, krscan %8.1f MiB/s, ratio %.3f\n",
                        round + 1,
                        dd.back(),
                        scan.back(),
                        ratios.back());
        }
        if (rc == 0) {
            std::printf("device %s (%ld MiB in %s, direct-io loop, max_sectors_kb %s), %d rounds\n",
                        loop->path().c_str(),
                        mib,
                        dir.c_str(),
                        maxKb.c_str(),
                        rounds);
            std::printf("dd iflag=direct bs=1M : best %8.1f MiB/s, median %8.1f MiB/s\n",
                        *std::max_element(dd.begin(), dd.end()),
                        median(dd));
            std::printf("krscan (whole process): best %8.1f MiB/s, median %8.1f MiB/s\n",
                        *std::max_element(scan.begin(), scan.end()),
                        median(scan));
            std::printf("ratio krscan/dd       : best %8.3f, median %8.3f (goal >= 0.90)\n",
                        *std::max_element(scan.begin(), scan.end())
                            / *std::max_element(dd.begin(), dd.end()),
                        median(scan) / median(dd));
            std::printf("ratio per round       : median %8.3f\n", median(ratios));
        }
    }
    ::unlink(image.c_str());
    return rc;
}
