// krbench's sequential read and write figures against fio with direct I/O,
// measured like with like on one 32 MiB loop device (direct I/O): the test
// covers the whole device, so both start at offset 0 and move through the
// same 32 MiB in blocks of the same size, one at a time. krbench times only
// each transfer and flushes after each write (untimed); fio runs with
// fsync=1 and its figure is the block size over its mean transfer time,
// which likewise leaves the flush out. A third figure comes from a plain
// loop in this program timing each pread or pwrite the same way, so that
// when the two disagree it shows which one is off. Several rounds, the order
// of the runs changing from round to round, as this machine's disk speed
// wanders by more than the difference looked for; prints the medians and
// the median of each round's krbench/fio ratio (meant to agree within about
// 20 %).
//   bench_krbench_vs_fio [folder for the image] [rounds]

#include "tests/support/testbed.h"
#include "tools/common/testing/toolrun.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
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
                      + " --direct=1 --ioengine=psync --iodepth=1 --offset=0 --size=32M --loops=4"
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

// MiB/s of a plain loop: each transfer timed on its own, a write's flush
// untimed; negative on failure.
double plainRate(const std::string &device, bool write, unsigned blockSize)
{
    int fd = ::open(device.c_str(), (write ? O_RDWR : O_RDONLY) | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        return -1;
    void *buf = nullptr;
    if (::posix_memalign(&buf, 4096, blockSize) != 0) {
        ::close(fd);
        return -1;
    }
    std::memset(buf, 0x55, blockSize);
    double sum = 0;
    bool ok = ::pread(fd, buf, blockSize, 0) == ssize_t(blockSize); // as krbench, untimed
    for (uint64_t offset = 0; ok && offset < uint64_t(TestMiB * 1024 * 1024); offset += blockSize) {
        auto t0 = std::chrono::steady_clock::now();
        ssize_t n = write ? ::pwrite(fd, buf, blockSize, off_t(offset))
                          : ::pread(fd, buf, blockSize, off_t(offset));
        sum += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ok = n == ssize_t(blockSize) && (!write || ::fdatasync(fd) == 0);
    }
    ::free(buf);
    ::close(fd);
    return ok && sum > 0 ? TestMiB / sum : -1;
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
        std::printf("%-6s %9s %16s %16s %16s %7s\n",
                    "test",
                    "block",
                    "krbench",
                    "fio",
                    "plain loop",
                    "ratio");
        for (unsigned bs : {4096u, 65536u, 1048576u}) {
            for (int test : {0, 1}) {
                std::vector<double> k, f, p, ratios;
                for (int round = 0; round < rounds; ++round) {
                    double kr = -1, fr = -1, pr = -1;
                    auto runKrbench = [&] { kr = krbenchRate(loop->path(), test, bs); };
                    auto runFio = [&] { fr = fioRate(loop->path(), test == 1, bs); };
                    if (round % 2 == 0) {
                        runKrbench();
                        runFio();
                    } else {
                        runFio();
                        runKrbench();
                    }
                    pr = plainRate(loop->path(), test == 1, bs);
                    if (kr < 0 || fr < 0 || pr < 0) {
                        rc = 1;
                        break;
                    }
                    k.push_back(kr);
                    f.push_back(fr);
                    p.push_back(pr);
                    ratios.push_back(kr / fr);
                }
                if (rc)
                    break;
                std::printf("%-6s %9u %10.1f MiB/s %10.1f MiB/s %10.1f MiB/s %7.3f\n",
                            test == 0 ? "read" : "write",
                            bs,
                            median(k),
                            median(f),
                            median(p),
                            median(ratios));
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
