// A full benchtest run through korvaned and krbench on a 64 MiB loop device
// with direct I/O, its 40 speeds as the benchmark graph shows them (3200 /
// hundredths of a second for 32 MiB), beside fio --direct=1 at the same
// block sizes and patterns (sequential or random, read or write, 32 MiB
// each). Prints the table and the median ratio. Needs root and loop
// devices; the program runs from a bundle of its own, as the daemon only
// accepts a starter from inside one of the product's bundles.
//   bench_benchtest_vs_fio [folder for the image]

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

double fioRate(const std::string &device, const char *rw, unsigned blockSize)
{
    const std::string cmd = "fio --name=kr --filename=" + device
                            + " --direct=1 --ioengine=psync --iodepth=1 --offset=0 --size=32M"
                            + " --rw=" + rw + " --bs=" + std::to_string(blockSize)
                            + " --output-format=json 2>/dev/null | python3 -c 'import json,sys;"
                              " j=json.load(sys.stdin)[\"jobs\"][0]; "
                              "d=j[\"read\"] if j[\"read\"][\"io_bytes\"] else j[\"write\"]; "
                              "print(d[\"bw_bytes\"]/1048576.0)'";
    auto r = runCommand(cmd);
    return r.ok() ? std::atof(r.out.c_str()) : -1;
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
                                   Value::dictionary({{"Size", Value(uint64_t(64) << 20)},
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

    const char *names[] = {"sustained read", "sustained write", "random read", "random write"};
    const char *fioRw[] = {"read", "write", "randread", "randwrite"};
    std::printf("benchtest through korvaned on %s (direct I/O), %.1f s for 40 measurements\n",
                loop->path().c_str(),
                seconds);
    std::printf("%-16s %9s %12s %10s %7s\n", "test", "block", "graph MiB/s", "fio MiB/s", "ratio");
    std::vector<double> ratios;
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 10; ++i) {
            const unsigned block = 32768u << i;
            const double graph = 3200.0 / std::max(1.0f, engine.sample(t, i));
            const double fio = fioRate(loop->path(), fioRw[t], block);
            const double ratio = fio > 0 ? graph / fio : 0;
            ratios.push_back(ratio);
            std::printf("%-16s %9u %12.1f %10.1f %7.2f\n", names[t], block, graph, fio, ratio);
        }
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median graph/fio ratio: %.2f (aim: within 20 %%)\n", ratios[ratios.size() / 2]);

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
