// A full benchtest run through korvaned and krbench on a 64 MiB loop device
// with direct I/O, its 40 speeds as the benchmark graph shows them (3200 /
// hundredths of a second for 32 MiB, at most 3200 MiB/s), beside fio
// --direct=1 on the same device, two ways:
// - "fio": fio replays the very transfers krbench makes (an I/O log made
//   here): one request at a time (psync), the untimed wake-up read at 0,
//   32 MiB per block size, sequential tests from a random 512-byte aligned
//   start, random tests at 512-byte aligned places anywhere on the device
//   drawn with repetition; a write test reads each block, writes the 0x55
//   pattern over it, writes it again and flushes the device, and only the
//   pattern write is timed. fio logs every request's latency; the figure is
//   the bytes of the timed requests over the sum of their latencies, as
//   krbench sums the time of its timed transfers. Same priority (nice -10,
//   as krbench raises its own).
// - "plain": fio's own sequential and random workloads of the same sizes
//   (writes with --fsync=1, no read before each write), for reference.
// Paired rounds alternate which side goes first; each case's median over
// the rounds is compared. The graph tops out at 3200 MiB/s, so the ratio
// compares both sides as the graph would show them (capped); the uncapped
// krbench figure is printed beside. Prints the table, the load average and
// the median ratios. Needs root and loop devices; the program runs from a
// bundle of its own, as the daemon only accepts a starter from inside one
// of the product's bundles.
//   bench_benchtest_vs_fio [folder for the image] [rounds (5)]

#include "app/tools/engines/benchtestcontroller.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helpersettings.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "platform/runloop.h"
#include "tests/support/command.h"
#include "tests/support/loopdevice.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kr;
using kr::test::runCommand;
using kr::test::shellQuote;

namespace {

struct Pane : tools::OperationDelegate
{
    bool done = false;
    bool success = false;
    QString message;
    void operationDidFinishSuccessfully(bool ok, const QString &text, const QString &) override
    {
        done = true;
        success = ok;
        message = text;
    }
    void reinitializeOperation() override {}
};

constexpr uint64_t DeviceBytes = uint64_t(64) << 20;
constexpr double GraphCeiling = 3200.0;

// fio's own workload: MiB per second over the summed request latencies; -1
// when fio failed.
double fioPlainRate(const std::string &device, int test, unsigned blockSize)
{
    static const char *rw[] = {"read", "write", "randread", "randwrite"};
    const bool random = test >= 2;
    const bool write = test == 1 || test == 3;
    std::string cmd = "nice -n -10 fio --name=kr --filename=" + device
                      + " --direct=1 --ioengine=psync --iodepth=1 --invalidate=0 --rw=" + rw[test]
                      + " --bs=" + std::to_string(blockSize);
    if (random)
        cmd += " --offset=0 --size=" + std::to_string(DeviceBytes)
               + " --io_size=32M --blockalign=512 --norandommap --randrepeat=0";
    else
        cmd += " --offset=0 --size=32M";
    if (write)
        cmd += " --fsync=1";
    cmd += " --output-format=json 2>/dev/null | python3 -c 'import json,sys;"
           " j=json.load(sys.stdin)[\"jobs\"][0]; "
           "d=j[\"read\"] if j[\"read\"][\"io_bytes\"] else j[\"write\"]; "
           "t=d[\"lat_ns\"][\"mean\"]*d[\"total_ios\"]; "
           "print(d[\"io_bytes\"]/1048576.0/(t/1e9) if t > 0 else -1)'";
    auto r = runCommand(cmd);
    return r.ok() ? std::atof(r.out.c_str()) : -1;
}

// fio replaying krbench's transfers for one test and block size (see the
// head of this file): MiB per second over the summed latencies of the timed
// requests; -1 when fio failed. `folder` takes the I/O log and fio's
// latency log.
double fioReplayRate(const std::string &device,
                     int test,
                     unsigned blockSize,
                     const std::string &folder,
                     std::mt19937_64 &random)
{
    constexpr uint64_t TestBytes = uint64_t(32) << 20;
    constexpr uint64_t Sector = 512;
    const bool randomPlaces = test >= 2;
    const bool write = test == 1 || test == 3;
    const uint64_t operations = std::max<uint64_t>(1, TestBytes / blockSize);
    const uint64_t deviceBlocks = DeviceBytes / Sector;
    const uint64_t blocksPerOperation = (blockSize + Sector - 1) / Sector;
    const uint64_t coveredBlocks = (operations * blockSize + Sector - 1) / Sector;

    const std::string log = folder + "/replay.iolog";
    {
        std::ofstream out(log);
        out << "fio version 2 iolog\n" << device << " add\n" << device << " open\n";
        out << device << " read 0 " << blockSize << "\n"; // the wake-up read
        uint64_t offset = 0;
        if (!randomPlaces && deviceBlocks > coveredBlocks)
            offset = (random() % (deviceBlocks - coveredBlocks)) * Sector;
        for (uint64_t op = 0; op < operations; ++op) {
            if (randomPlaces && deviceBlocks > blocksPerOperation)
                offset = (random() % (deviceBlocks - blocksPerOperation)) * Sector;
            if (!write) {
                out << device << " read " << offset << " " << blockSize << "\n";
            } else {
                out << device << " read " << offset << " " << blockSize << "\n"
                    << device << " write " << offset << " " << blockSize << "\n"
                    << device << " write " << offset << " " << blockSize << "\n"
                    << device << " sync 0 0\n";
            }
            offset += blockSize;
        }
        out << device << " close\n";
    }
    const std::string latency = folder + "/replay";
    (void) runCommand("rm -f " + shellQuote(latency) + "_*.log");
    const std::string cmd = "nice -n -10 fio --name=kr --filename=" + device
                            + " --direct=1 --ioengine=psync --iodepth=1 --invalidate=0"
                              " --buffer_pattern=0x55 --read_iolog="
                            + shellQuote(log) + " --write_lat_log=" + shellQuote(latency)
                            + " --log_offset=1 --output-format=json >/dev/null 2>&1";
    if (!runCommand(cmd).ok())
        return -1;
    // One line per request: time (ms), latency (ns), direction (0 read, 1
    // write), size, offset, priority.
    std::ifstream in(latency + "_lat.1.log");
    double timedNs = 0;
    uint64_t timed = 0, reads = 0, writes = 0;
    for (std::string line; std::getline(in, line);) {
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream fields(line);
        double when = 0, ns = 0;
        int direction = -1;
        if (!(fields >> when >> ns >> direction))
            continue;
        bool counted = false;
        if (direction == 0) {
            // The first read wakes the device; a write test's reads are not
            // timed.
            counted = !write && reads > 0;
            ++reads;
        } else if (direction == 1) {
            counted = writes % 2 == 0; // the pattern write, not the restore
            ++writes;
        }
        if (counted) {
            timedNs += ns;
            ++timed;
        }
    }
    if (timed != operations || timedNs <= 0)
        return -1;
    return double(timed) * blockSize / 1048576.0 / (timedNs / 1e9);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string loadAverage()
{
    auto r = runCommand("cut -d' ' -f1-3 /proc/loadavg");
    std::string s = r.out;
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root (korvaned and loop devices)\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string folder = argc > 1 ? argv[1] : "/var/tmp";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    char rootTemplate[] = "/var/tmp/kr-bench-root-XXXXXX";
    const std::string root = ::mkdtemp(rootTemplate);
    ::chmod(root.c_str(), 0755);
    ::setenv("KORVANE_ROOT", root.c_str(), 1);
    const std::string image = folder + "/kr-benchtest.img";
    if (!runCommand("head -c 67108864 /dev/urandom > " + shellQuote(image)).ok())
        return 1;
    kr::test::LoopOptions options;
    options.directIo = true;
    auto loop = kr::test::LoopDevice::attach(image, options);
    if (!loop) {
        std::fprintf(stderr, "no loop device: %s\n", loop.error().describe().c_str());
        return 1;
    }

    HelperLaunchConfig config;
    config.socketPath = helperSocketPath();
    if (launchHelperWithArgs(std::string(KR_SUPPORT_DIR) + "/korvaned", {}, nullptr, true, config)
        != 0) {
        std::fprintf(stderr, "korvaned could not be started\n");
        return 1;
    }
    const pid_t daemon = helperProcessId();

    const Value fixture = Value::dictionary(
        {{"devices",
          Value::array(
              {Value::dictionary({{"name", Value(loop->name())},
                                  {"major", Value(7u)},
                                  {"minor", Value(200u)},
                                  {"properties",
                                   Value::dictionary({{"Size", Value(DeviceBytes)},
                                                      {"Preferred Block Size", Value(512u)},
                                                      {"Writable", Value(true)},
                                                      {"Whole", Value(true)},
                                                      {"Leaf", Value(true)},
                                                      {"Content", Value("")}})}})})},
         {"mounts", Value::array({})}});
    auto source = media::FakeDeviceSource::fromValue(fixture);
    auto controller = media::ExtFSMediaController::create(std::move(*source));
    while (!controller->initialListingDone())
        RunLoop::main().runOnce(std::chrono::milliseconds(20));

    Pane pane;
    tools::KRBenchtestController engine;
    tools::BenchmarkResultsLocations where;
    where.user = root + "/results.plist";
    engine.setResultsFile(tools::BenchmarkResultsFile(where));
    engine.setDelegate(&pane);
    engine.setDevice(controller->mediaWithBSDName(loop->name()));

    const char *names[] = {"sustained read", "sustained write", "random read", "random write"};
    // [test * 10 + size][round]
    std::vector<std::vector<double>> ours(40), replayed(40), plain(40);
    std::mt19937_64 random(std::random_device{}());
    std::printf("benchtest through korvaned on %s (direct I/O) beside fio, %d paired rounds; "
                "load average before: %s\n",
                loop->path().c_str(),
                rounds,
                loadAverage().c_str());
    auto runBenchtest = [&]() -> bool {
        pane.done = false;
        pane.success = false;
        engine.doBenchtest();
        while (!pane.done)
            RunLoop::main().runOnce(std::chrono::milliseconds(20));
        if (!pane.success) {
            std::fprintf(stderr, "benchtest failed: %s\n", pane.message.toStdString().c_str());
            return false;
        }
        for (int t = 0; t < 4; ++t)
            for (int i = 0; i < 10; ++i) {
                // Uncapped: what krbench measured, as the graph computes it.
                const float sample = engine.sample(t, i);
                ours[size_t(t * 10 + i)].push_back(sample > 0 ? GraphCeiling / sample : 0);
            }
        return true;
    };
    auto runFio = [&] {
        for (int t = 0; t < 4; ++t)
            for (int i = 0; i < 10; ++i) {
                const unsigned block = 32768u << i;
                replayed[size_t(t * 10 + i)].push_back(
                    fioReplayRate(loop->path(), t, block, root, random));
                plain[size_t(t * 10 + i)].push_back(fioPlainRate(loop->path(), t, block));
            }
    };
    auto secondsOf = [](const auto &work) {
        const auto started = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    for (int round = 0; round < rounds; ++round) {
        // Alternate which side meets the device first, so neither always
        // follows the other's writes.
        bool ok = true;
        double benchSeconds = 0, fioSeconds = 0;
        if (round % 2 == 0) {
            benchSeconds = secondsOf([&] { ok = runBenchtest(); });
            if (ok)
                fioSeconds = secondsOf(runFio);
        } else {
            fioSeconds = secondsOf(runFio);
            benchSeconds = secondsOf([&] { ok = runBenchtest(); });
        }
        if (!ok)
            return 1;
        std::printf("round %d (%s first): benchtest %.1f s, fio %.1f s, load average %s\n",
                    round + 1,
                    round % 2 == 0 ? "benchtest" : "fio",
                    benchSeconds,
                    fioSeconds,
                    loadAverage().c_str());
    }

    std::printf("medians of %d rounds (MiB/s); fio: krbench's transfers replayed, plain: fio's "
                "own workload\n",
                rounds);
    std::printf("%-16s %9s %10s %10s %10s %10s %7s %7s\n",
                "test",
                "block",
                "graph",
                "krbench",
                "fio",
                "plain",
                "ratio",
                "/plain");
    std::vector<double> ratios, plainRatios;
    int within = 0;
    auto capped = [&](double graph, double fio) {
        return fio > 0 ? graph / std::min(fio, GraphCeiling) : 0;
    };
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 10; ++i) {
            const size_t k = size_t(t * 10 + i);
            const double measured = median(ours[k]);
            const double fio = median(replayed[k]);
            const double fioPlain = median(plain[k]);
            const double graph = std::min(measured, GraphCeiling);
            const double ratio = capped(graph, fio);
            ratios.push_back(ratio);
            plainRatios.push_back(capped(graph, fioPlain));
            within += ratio >= 0.8 && ratio <= 1.2;
            std::printf("%-16s %9u %10.1f %10.1f %10.1f %10.1f %7.2f %7.2f\n",
                        names[t],
                        32768u << i,
                        graph,
                        measured,
                        fio,
                        fioPlain,
                        ratio,
                        plainRatios.back());
        }
    }
    std::printf("median graph/fio ratio: %.2f (aim: within 20 %%); %d of 40 cases within 20 %%\n",
                median(ratios),
                within);
    std::printf("median graph/plain fio ratio: %.2f\n", median(plainRatios));
    std::printf("load average after: %s\n", loadAverage().c_str());

    engine.windowWillClose(nullptr);
    releaseHelperRootProxy();
    if (daemon > 0) {
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
    }
    (void) loop->detach();
    ::unlink(image.c_str());
    (void) runCommand("rm -rf " + shellQuote(root));
    return 0;
}
