// krbench's sequential read and write figures against fio with direct I/O
// and the same block size, on one loop device. Prints both and their
// ratio; they are meant to agree within about 20 %.
//   bench_krbench_vs_fio [folder for the image]

#include "tools/common/testing/loopdevice.h"
#include "tools/common/testing/toolrun.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include <unistd.h>

using namespace kr::toolcommon;
namespace fs = std::filesystem;

namespace {

constexpr double TestMiB = 32;

// MiB/s from krbench's summed time in microseconds; negative on failure.
double krbenchRate(const std::string &device, int test, unsigned blockSize)
{
    ToolRun r = runTool(std::string(KR_SUPPORT_DIR) + "/krbench",
                        {"-b", std::to_string(blockSize), "-t", std::to_string(test), device});
    if (r.status != 0 || r.out.empty() || !r.out.back().starts_with("PROGRESS,"))
        return -1;
    double us = std::stod(r.out.back().substr(9));
    return us > 0 ? TestMiB / (us / 1e6) : -1;
}

double fioRate(const std::string &device, bool write, unsigned blockSize)
{
    std::string out;
    std::string cmd
        = "fio --name=kr --filename=" + device
          + " --direct=1 --ioengine=psync --iodepth=1"
            " --rw="
          + std::string(write ? "write" : "read") + " --bs=" + std::to_string(blockSize)
          + " --size=32M --output-format=json 2>/dev/null | python3 -c 'import json,sys;"
            " j=json.load(sys.stdin)[\"jobs\"][0]; print(j[\""
          + (write ? "write" : "read") + "\"][\"bw_bytes\"])'";
    if (runCommand(cmd, &out) != 0 || out.empty())
        return -1;
    return std::stod(out) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char **argv)
{
    std::string why = LoopDevice::unavailableReason();
    if (!why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    if (runCommand("command -v fio >/dev/null") != 0) {
        std::printf("skipped: fio is not installed\n");
        return 0;
    }
    fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    fs::path image = dir / ("krbench-bench-" + std::to_string(::getpid()) + ".img");
    if (runCommand("dd if=/dev/urandom of='" + image.string() + "' bs=1M count=256 status=none")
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
        std::printf("%-6s %9s %12s %12s %7s\n", "test", "block", "krbench", "fio", "ratio");
        for (unsigned bs : {4096u, 65536u, 1048576u}) {
            for (int test : {0, 1}) {
                double k = 1e9, f = 0;
                for (int round = 0; round < 3; ++round) { // best of three for each
                    double kr = krbenchRate(loop->path(), test, bs);
                    double fr = fioRate(loop->path(), test == 1, bs);
                    if (kr < 0 || fr < 0) {
                        rc = 1;
                        break;
                    }
                    k = round == 0 ? kr : std::max(k, kr);
                    f = std::max(f, fr);
                }
                if (rc)
                    break;
                std::printf("%-6s %9u %9.1f MiB/s %9.1f MiB/s %7.3f\n",
                            test == 0 ? "read" : "write",
                            bs,
                            k,
                            f,
                            k / f);
            }
        }
        if (rc)
            std::printf("a run failed\n");
    }
    fs::remove(image);
    return rc;
}
