// krdupe and krse against dd on the same pair of direct-I/O loop devices,
// printed side by side:
//   krdupe (whole copy)      vs dd iflag=direct oflag=direct bs=1M
//   krse -z -b 131072        vs dd if=/dev/zero oflag=direct bs=128K
// Each figure is the best of five runs of the whole process, the four
// programs taking turns; each round also pairs every program with its dd
// run, and the median of those paired ratios is printed beside it. The
// goals: krdupe at least 0.90 of dd, krse at least 0.85.
//   bench_dupe_erase [folder for the images] [size in MiB]

#include "tests/support/testbed.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace kr::test;

namespace {

double seconds(const std::function<bool()> &run)
{
    auto t0 = std::chrono::steady_clock::now();
    if (!run())
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

constexpr int Rounds = 5;

} // namespace

int main(int argc, char **argv)
{
    if (auto why = whyNoLoopDevices()) {
        std::printf("skipped: %s\n", why->c_str());
        return 0;
    }
    std::string folder = argc > 1 ? argv[1] : "/tmp";
    long mib = argc > 2 ? std::stol(argv[2]) : 1024;
    const std::string tag = std::to_string(::getpid());
    const std::string srcImage = folder + "/krdupe-bench-src-" + tag + ".img";
    const std::string dstImage = folder + "/krdupe-bench-dst-" + tag + ".img";
    const std::string count = std::to_string(mib);
    if (!runCommand("dd if=/dev/urandom of=" + srcImage + " bs=1M count=" + count + " status=none")
             .ok()
        || !runCommand("dd if=/dev/zero of=" + dstImage + " bs=1M count=" + count + " status=none")
                .ok()) {
        std::printf("could not write the images\n");
        return 1;
    }
    int rc = 0;
    {
        auto src = LoopDevice::attach(srcImage, {.directIo = true});
        auto dst = LoopDevice::attach(dstImage, {.directIo = true});
        if (!src.ok() || !dst.ok()) {
            std::printf("no loop devices\n");
            rc = 1;
        } else {
            const std::string s = src->path(), d = dst->path();
            const std::string krdupe = std::string(KR_SUPPORT_DIR) + "/krdupe";
            const std::string krse = std::string(KR_SUPPORT_DIR) + "/krse";
            auto ddCopyRun = [&] {
                return runCommand("dd if=" + s + " of=" + d
                                  + " iflag=direct oflag=direct bs=1M status=none")
                    .ok();
            };
            auto dupeRun = [&] {
                return runCommand(std::string(KR_KORVANED_LAUNCHER) + " " + krdupe + " -i -B "
                                  + "/tmp/3BD89698CF824A11BE31C25FDEBF542B " + s + " " + d
                                  + " >/dev/null")
                    .ok();
            };
            const std::string blocks128k = std::to_string(mib * 8);
            auto ddZeroRun = [&] {
                return runCommand("dd if=/dev/zero of=" + d + " oflag=direct bs=128K count="
                                  + blocks128k + " status=none && sync " + d)
                    .ok();
            };
            auto eraseRun
                = [&] { return runCommand(krse + " -p -b 131072 -z " + d + " >/dev/null").ok(); };
            // Rounds alternate the programs, so a busy moment of the machine
            // does not fall on one of them only.
            double ddCopy = 1e18, dupe = 1e18, ddZero = 1e18, erase = 1e18;
            std::vector<double> dupeRatios, eraseRatios;
            for (int round = 0; round < Rounds && ddCopy > 0 && dupe > 0 && ddZero > 0 && erase > 0;
                 ++round) {
                auto keep = [](double &bestSoFar, double t) {
                    bestSoFar = t < 0 ? -1 : std::min(bestSoFar, t);
                };
                const double tDdCopy = seconds(ddCopyRun), tDupe = seconds(dupeRun);
                const double tDdZero = seconds(ddZeroRun), tErase = seconds(eraseRun);
                keep(ddCopy, tDdCopy);
                keep(dupe, tDupe);
                keep(ddZero, tDdZero);
                keep(erase, tErase);
                if (tDupe > 0 && tErase > 0) {
                    dupeRatios.push_back(tDdCopy / tDupe);
                    eraseRatios.push_back(tDdZero / tErase);
                    std::printf("round %d: dd copy %.2f s, krdupe %.2f s (%.3f); dd zero %.2f s, "
                                "krse %.2f s (%.3f)\n",
                                round + 1,
                                tDdCopy,
                                tDupe,
                                tDdCopy / tDupe,
                                tDdZero,
                                tErase,
                                tDdZero / tErase);
                    std::fflush(stdout);
                }
            }
            auto median = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                return v.empty() ? 0.0 : v[v.size() / 2];
            };
            if (ddCopy < 0 || dupe < 0 || ddZero < 0 || erase < 0) {
                std::printf("a run failed\n");
                rc = 1;
            } else {
                auto rate = [&](double t) { return double(mib) / t; };
                std::printf("devices %s -> %s, %ld MiB each, direct-io loop devices, best of %d\n",
                            s.c_str(),
                            d.c_str(),
                            mib,
                            Rounds);
                std::printf(
                    "%-44s %9.1f MiB/s\n", "dd iflag=direct oflag=direct bs=1M", rate(ddCopy));
                std::printf("%-44s %9.1f MiB/s   ratio %.3f, paired median %.3f (goal >= 0.90)\n",
                            "krdupe -i (whole copy)",
                            rate(dupe),
                            ddCopy / dupe,
                            median(dupeRatios));
                std::printf(
                    "%-44s %9.1f MiB/s\n", "dd if=/dev/zero oflag=direct bs=128K", rate(ddZero));
                std::printf("%-44s %9.1f MiB/s   ratio %.3f, paired median %.3f (goal >= 0.85)\n",
                            "krse -p -b 131072 -z (one pass)",
                            rate(erase),
                            ddZero / erase,
                            median(eraseRatios));
            }
        }
    }
    ::unlink(srcImage.c_str());
    ::unlink(dstImage.c_str());
    return rc;
}
