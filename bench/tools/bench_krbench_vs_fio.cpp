// krbench's sequential read and write figures against fio with direct I/O,
// measured like with like on one 32 MiB loop device (direct I/O): the test
// covers the whole device, so both start at offset 0 and move through the
// same 32 MiB in blocks of the same size, one at a time. krbench times only
// each transfer and flushes after each write (untimed); fio runs with
// fsync=1 and its figure is the block size over its mean transfer time,
// which likewise leaves the flush out. Several rounds in turns; prints the
// medians and their ratio (meant to agree within about 20 %).
//   bench_krbench_vs_fio [folder for the image] [rounds]

#include "tests/support/testbed.h"
#include "tools/common/testing/toolrun.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

using namespace kr::toolcommon;
using kr::test::runCommand;
using kr::test::shellQuote;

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

// MiB/s as block size / mean transfer time; negative on failure.
double fioRate(const std::string &device, bool write, unsigned blockSize)
{
    std::string dir = write ? "write" : "read";
    std::string cmd = "fio --name=kr --filename=" + device
                      + " --direct=1 --ioengine=psync --iodepth=1 --offset=0 --size=32M"
                      + (write ? " --fsync=1" : "") + " --rw=" + dir
                      + " --bs=" + std::to_string(blockSize)
                      + " --output-format=json 2>/dev/null | python3 -c 'import json,sys;"
                        " j=json.load(sys.stdin)[\"jobs\"][0][\""
                      + dir + "\"]; print(j[\"lat_ns\"][\"mean\"])'";
    auto r = runCommand(cmd);
    if (!r.ok() || r.out.empty())
        return -1;
    double ns = std::stod(r.out);
    return ns > 0 ? (blockSize / (1024.0 * 1024.0)) / (ns / 1e9) : -1;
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
    if (auto why = kr::test::whyNoProgram("fio")) {
        std::printf("skipped: %s\n", why->c_str());
        return 0;
    }
    kr::test::TempDir temp;
    std::string dir = argc > 1 ? argv[1] : temp.path();
    int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    std::string image = dir + "/krbench-bench-" + std::to_string(::getpid()) + ".img";
    if (!runCommand("dd if=/dev/urandom of=" + shellQuote(image) + " bs=1M count=32 status=none")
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
        std::printf("device %s (32 MiB in %s, direct-io loop), medians of %d rounds\n",
                    loop->path().c_str(),
                    dir.c_str(),
                    rounds);
        std::printf("%-6s %9s %16s %16s %7s\n", "test", "block", "krbench", "fio", "ratio");
        for (unsigned bs : {4096u, 65536u, 1048576u}) {
            for (int test : {0, 1}) {
                std::vector<double> k, f;
                for (int round = 0; round < rounds; ++round) {
                    double kr = krbenchRate(loop->path(), test, bs);
                    double fr = fioRate(loop->path(), test == 1, bs);
                    if (kr < 0 || fr < 0) {
                        rc = 1;
                        break;
                    }
                    k.push_back(kr);
                    f.push_back(fr);
                }
                if (rc)
                    break;
                std::printf("%-6s %9u %10.1f MiB/s %10.1f MiB/s %7.3f\n",
                            test == 0 ? "read" : "write",
                            bs,
                            median(k),
                            median(f),
                            median(k) / median(f));
            }
            if (rc)
                break;
        }
        if (rc)
            std::printf("a run failed\n");
    }
    ::unlink(image.c_str());
    return rc;
}
