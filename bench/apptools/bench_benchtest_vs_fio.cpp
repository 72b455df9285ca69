// A full benchtest run through korvaned and krbench on a 64 MiB loop device
// with direct I/O, its 40 speeds as the benchmark graph shows them (3200 /
// hundredths of a second for 32 MiB, at most 3200 MiB/s), beside fio
// --direct=1 doing the same transfers the same way:
// - one request at a time (psync, depth 1), 32 MiB per block size;
// - sequential tests from one start, random tests at 512-byte aligned places
//   anywhere on the device, drawn with repetition (krbench draws device
//   blocks; fio by default would align to the block size and visit each
//   place once, in the first 32 MiB only);
// - write tests flush the device after each write, as krbench does after
//   restoring each block, so each timed write meets an idle device;
// - the same scheduling priority (krbench raises its own to -10 unless run
//   at low priority; on a busy machine the wake-up after each transfer
//   otherwise dominates small transfers);
// - the same measure: krbench sums the time of its transfers alone, so fio's
//   figure is its bytes over the sum of its per-request latencies (fio's own
//   bandwidth divides by the whole run in whole milliseconds).
// Paired rounds: each round runs the benchtest, then fio over the 40 cases;
// each case's median over the rounds is compared. The graph tops out at
// 3200 MiB/s, so the ratio compares both sides as the graph would show them
// (capped); the uncapped krbench figure is printed beside. Prints the table,
// the load average and the median ratio. Needs root and loop devices; the
// program runs from a bundle of its own, as the daemon only accepts a starter
// from inside one of the product's bundles.
//   bench_benchtest_vs_fio [folder for the image] [rounds (3)]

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

// MiB per second over the summed request latencies; -1 when fio failed.
double fioRate(const std::string &device, int test, unsigned blockSize)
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
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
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
    std::vector<std::vector<double>> ours(40), theirs(40);
    std::printf("benchtest through korvaned on %s (direct I/O) beside fio, %d paired rounds; "
                "load average before: %s\n",
                loop->path().c_str(),
                rounds,
                loadAverage().c_str());
    for (int round = 0; round < rounds; ++round) {
        pane.done = false;
        pane.success = false;
        const auto started = std::chrono::steady_clock::now();
        engine.doBenchtest();
        while (!pane.done)
            RunLoop::main().runOnce(std::chrono::milliseconds(20));
        const double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!pane.success) {
            std::fprintf(stderr, "benchtest failed: %s\n", pane.message.toStdString().c_str());
            return 1;
        }
        for (int t = 0; t < 4; ++t)
            for (int i = 0; i < 10; ++i) {
                // Uncapped: what krbench measured, as the graph computes it.
                const float sample = engine.sample(t, i);
                ours[size_t(t * 10 + i)].push_back(sample > 0 ? GraphCeiling / sample : 0);
            }
        const auto fioStarted = std::chrono::steady_clock::now();
        for (int t = 0; t < 4; ++t)
            for (int i = 0; i < 10; ++i)
                theirs[size_t(t * 10 + i)].push_back(fioRate(loop->path(), t, 32768u << i));
        const double fioSeconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - fioStarted).count();
        std::printf("round %d: benchtest %.1f s, fio %.1f s, load average %s\n",
                    round + 1,
                    seconds,
                    fioSeconds,
                    loadAverage().c_str());
    }

    std::printf("medians of %d rounds (MiB/s)\n", rounds);
    std::printf(
        "%-16s %9s %12s %12s %10s %7s\n", "test", "block", "graph", "krbench", "fio", "ratio");
    std::vector<double> ratios;
    int within = 0;
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 10; ++i) {
            const unsigned block = 32768u << i;
            const double measured = median(ours[size_t(t * 10 + i)]);
            const double fio = median(theirs[size_t(t * 10 + i)]);
            const double graph = std::min(measured, GraphCeiling);
            const double ratio = fio > 0 ? graph / std::min(fio, GraphCeiling) : 0;
            ratios.push_back(ratio);
            within += ratio >= 0.8 && ratio <= 1.2;
            std::printf("%-16s %9u %12.1f %12.1f %10.1f %7.2f\n",
                        names[t],
                        block,
                        graph,
                        measured,
                        fio,
                        ratio);
        }
    }
    std::printf("median graph/fio ratio: %.2f (aim: within 20 %%); %d of 40 cases within 20 %%\n",
                median(ratios),
                within);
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
