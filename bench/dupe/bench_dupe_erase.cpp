// krdupe and krse against dd on the same pair of direct-I/O loop devices:
//   krdupe (whole copy)           vs dd iflag=direct oflag=direct bs=1M
//   krse -z -b 1M, -b 128K        vs dd if=/dev/zero oflag=direct, same bs
//   krse -s (one random pass)     vs krse -z, same block size
// and how fast the random bytes of a random pass are made on their own.
// Each pair runs in paired rounds that alternate which program goes first,
// so a busy moment of the machine does not fall on one of them only; each
// round's ratio (the other's time over the tool's: above 1 the tool is
// faster) is printed, then the median and the worst round. dd's runs end
// when its last write returns; the tools' runs include the flush of the
// device's cache that each pass ends with. The goal: at least 0.95 against
// dd in the median.
//   bench_dupe_erase [folder for the images] [size in MiB] [rounds]

#include "platform/uuid.h"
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

struct Pair
{
    std::string tool;  // what is measured
    std::string other; // what it is measured against
    std::function<bool()> runTool;
    std::function<bool()> runOther;
    std::vector<double> ratios;
};

// One round of a pair; false when a run failed.
bool runRound(Pair &p, int round)
{
    double tTool = 0, tOther = 0;
    if (round % 2 == 0) {
        tTool = seconds(p.runTool);
        tOther = seconds(p.runOther);
    } else {
        tOther = seconds(p.runOther);
        tTool = seconds(p.runTool);
    }
    if (tTool < 0 || tOther < 0) {
        std::printf("  %s: a run failed\n", p.tool.c_str());
        return false;
    }
    p.ratios.push_back(tOther / tTool);
    std::printf("  round %d (%s first): %-28s %6.2f s, %-34s %6.2f s, ratio %.3f\n",
                round + 1,
                round % 2 == 0 ? "tool" : "other",
                p.tool.c_str(),
                tTool,
                p.other.c_str(),
                tOther,
                tOther / tTool);
    std::fflush(stdout);
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The kernel's random bytes, the source of krse's random passes, in MiB/s.
double randomRate()
{
    constexpr size_t Piece = 1 << 20;
    constexpr int Pieces = 512;
    std::vector<uint8_t> buffer(Piece);
    const double t = seconds([&] {
        for (int i = 0; i < Pieces; ++i)
            kr::randomBytes(buffer.data(), buffer.size());
        return true;
    });
    return Pieces / t;
}

} // namespace

int main(int argc, char **argv)
{
    if (auto why = whyNoLoopDevices()) {
        std::printf("skipped: %s\n", why->c_str());
        return 0;
    }
    std::string folder = argc > 1 ? argv[1] : "/tmp";
    const long mib = argc > 2 ? std::stol(argv[2]) : 1024;
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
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
            const std::string bundle = " -B /tmp/3BD89698CF824A11BE31C25FDEBF542B ";
            auto run = [](const std::string &command) {
                return [command] { return runCommand(command).ok(); };
            };
            auto ddZero = [&](long bs) {
                return run("dd if=/dev/zero of=" + d + " oflag=direct bs=" + std::to_string(bs)
                           + " count=" + std::to_string(mib * 1048576 / bs) + " status=none");
            };
            auto erase = [&](const std::string &method, long bs) {
                return run(krse + " -p -b " + std::to_string(bs) + " " + method + bundle + d
                           + " >/dev/null");
            };
            std::vector<Pair> pairs = {
                {"krdupe -i (whole copy)",
                 "dd iflag=direct oflag=direct bs=1M",
                 run(std::string(KR_KORVANED_LAUNCHER) + " " + krdupe + " -i" + bundle + s + " " + d
                     + " >/dev/null"),
                 run("dd if=" + s + " of=" + d + " iflag=direct oflag=direct bs=1M status=none"),
                 {}},
                {"krse -z -b 1M",
                 "dd if=/dev/zero oflag=direct bs=1M",
                 erase("-z", 1048576),
                 ddZero(1048576),
                 {}},
                {"krse -z -b 128K",
                 "dd if=/dev/zero oflag=direct bs=128K",
                 erase("-z", 131072),
                 ddZero(131072),
                 {}},
                {"krse -s -b 128K",
                 "krse -z -b 128K",
                 erase("-s", 131072),
                 erase("-z", 131072),
                 {}},
            };
            std::printf("devices %s -> %s, %ld MiB each, direct-I/O loop devices, %d paired "
                        "rounds\n",
                        s.c_str(),
                        d.c_str(),
                        mib,
                        rounds);
            for (Pair &p : pairs) {
                std::printf("%s against %s:\n", p.tool.c_str(), p.other.c_str());
                for (int round = 0; round < rounds && rc == 0; ++round)
                    if (!runRound(p, round))
                        rc = 1;
            }
            if (rc == 0) {
                std::printf("\n%-28s %-36s %8s %8s\n", "tool", "against", "median", "worst");
                for (const Pair &p : pairs)
                    std::printf("%-28s %-36s %8.3f %8.3f\n",
                                p.tool.c_str(),
                                p.other.c_str(),
                                median(p.ratios),
                                *std::min_element(p.ratios.begin(), p.ratios.end()));
                std::printf("random bytes made on one thread: %.0f MiB/s (a random pass can "
                            "go no faster)\n",
                            randomRate());
                double load[3] = {};
                if (::getloadavg(load, 3) > 0)
                    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
            }
        }
    }
    ::unlink(srcImage.c_str());
    ::unlink(dstImage.c_str());
    return rc;
}
