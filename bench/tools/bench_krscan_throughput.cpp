// krscan's read throughput against dd with direct I/O, side by side on one
// clean 1 GiB loop device. Prints both speeds and their ratio; the scan is
// meant to reach at least 90 % of dd.
//   bench_krscan_throughput [folder for the image] [size in MiB]

#include "tools/common/testing/loopdevice.h"
#include "tools/common/testing/toolrun.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

using namespace kr::toolcommon;
namespace fs = std::filesystem;

static double seconds(const std::function<bool()> &run)
{
    auto t0 = std::chrono::steady_clock::now();
    if (!run())
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char **argv)
{
    std::string why = LoopDevice::unavailableReason();
    if (!why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    long mib = argc > 2 ? std::stol(argv[2]) : 1024;
    fs::path image = dir / ("krscan-bench-" + std::to_string(::getpid()) + ".img");
    // Written, not sparse, so both readers meet real blocks.
    if (runCommand("dd if=/dev/urandom of='" + image.string()
                   + "' bs=1M count=" + std::to_string(mib) + " status=none")
        != 0) {
        std::printf("could not write the image\n");
        return 1;
    }
    int rc = 0;
    {
        auto loop = LoopDevice::attach(image.string(), true);
        if (!loop) {
            std::printf("no loop device\n");
            fs::remove(image);
            return 1;
        }
        const std::string krscan = std::string(KR_SUPPORT_DIR) + "/krscan";
        std::string maxKb;
        runCommand("cat /sys/block/" + loop->path().substr(5) + "/queue/max_sectors_kb", &maxKb);
        double bestDd = 1e9, bestScan = 1e9;
        for (int round = 0; round < 3; ++round) {
            double d = seconds([&] {
                return runCommand("dd if=" + loop->path()
                                  + " of=/dev/null bs=1M iflag=direct status=none")
                       == 0;
            });
            double s = seconds([&] {
                ToolRun r = runTool(krscan, {"-t", "0", loop->path()});
                return r.status == 0 && !r.out.empty() && r.out.back().starts_with("PROGRESS,FIN,");
            });
            if (d < 0 || s < 0) {
                std::printf("a run failed\n");
                rc = 1;
                break;
            }
            bestDd = std::min(bestDd, d);
            bestScan = std::min(bestScan, s);
        }
        if (rc == 0) {
            double ddRate = double(mib) / bestDd, scanRate = double(mib) / bestScan;
            std::printf("device %s (%ld MiB, direct-io loop, max_sectors_kb %s)",
                        loop->path().c_str(),
                        mib,
                        maxKb.empty() ? "?\n" : maxKb.c_str());
            std::printf("dd iflag=direct bs=1M : %8.1f MiB/s (best of 3)\n", ddRate);
            std::printf("krscan                : %8.1f MiB/s (best of 3, whole process)\n",
                        scanRate);
            std::printf("ratio krscan/dd       : %8.3f (goal >= 0.90)\n", scanRate / ddRate);
        }
    }
    fs::remove(image);
    return rc;
}
