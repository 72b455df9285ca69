// krdupe and krse against dd on the same pair of direct-I/O loop devices:
//   krdupe (whole copy)           vs dd iflag=direct oflag=direct bs=1M
//   krse -z -b 1M, -b 128K        vs dd if=/dev/zero oflag=direct, same bs
//   krse -z (the device's block)  vs dd if=/dev/zero oflag=direct bs=1M
//   krse -s (one random pass)     vs dd of random bytes, and vs krse -z
// and how fast the random bytes of a random pass are made on their own.
// Each pair runs in paired rounds that alternate which program goes first,
// so a busy moment of the machine does not fall on one of them only; each
// round's ratio (the other's time over the tool's: above 1 the tool is
// faster) is printed, then the median and the worst round. The goal: at
// least 0.95 against dd in the median.
//
// dd's runs end when its last write returns; the tools end each pass (and
// the copy) with a flush of the device's cache, which on a disk with a
// write-back cache (a virtual disk whose host caches it, too) is when the
// bytes written so far really go down. So every round also times the tool
// up to that flush (its "sync" record; krdupe's last progress record) and
// dd with the same flush at its end (conv=fsync), and prints those ratios
// beside the plain one. Each run starts after an untimed flush of the
// target, so none pays for what an earlier run left in the cache.
//   bench_dupe_erase [folder for the images] [size in MiB] [rounds]

#include "platform/uuid.h"
#include "tests/support/testbed.h"
#include "tools/krse/passes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace kr::test;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double seconds(const std::function<bool()> &run)
{
    auto t0 = Clock::now();
    if (!run())
        return -1;
    return since(t0);
}

// A timed run: the whole of it, and up to the first line of its output
// that `marks` accepts (the whole run when none does).
struct Timing
{
    double total = -1;
    double beforeFlush = -1;
};

using Run = std::function<Timing()>;

// Runs `command` through the shell, reading its output as it comes.
Timing timed(const std::string &command, const std::function<bool(const std::string &)> &marks)
{
    Timing t;
    const auto t0 = Clock::now();
    FILE *out = ::popen(command.c_str(), "r");
    if (!out)
        return t;
    char line[512];
    while (std::fgets(line, sizeof line, out))
        if (t.beforeFlush < 0 && marks && marks(line))
            t.beforeFlush = since(t0);
    const int status = ::pclose(out);
    if (status != 0)
        return Timing{};
    t.total = since(t0);
    if (t.beforeFlush < 0)
        t.beforeFlush = t.total;
    return t;
}

struct Pair
{
    std::string tool;  // what is measured
    std::string other; // what it is measured against
    Run runTool;
    Run runOther;
    // The other with a flush of the device's cache at its end; none for a
    // pair of two tools, which both flush.
    std::function<bool()> runOtherFlushed;
    std::vector<double> ratios;        // the other's time over the tool's
    std::vector<double> writeRatios;   // ... up to the tool's flush
    std::vector<double> flushedRatios; // the flushed other over the tool
};

// Sends what the host still caches of earlier writes to `device` down,
// untimed. A run that ends without a flush (plain dd) leaves its writes in
// a virtual disk's write-back cache, and the next run's flush would pay for
// them: every run starts from an empty cache instead.
void settle(const std::string &device)
{
    const int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void) ::fsync(fd);
        ::close(fd);
    }
}

// One round of a pair on `device`; false when a run failed.
bool runRound(Pair &p, int round, const std::string &device)
{
    Timing tool, other;
    double otherFlushed = 0;
    auto runTool = [&] {
        settle(device);
        tool = p.runTool();
    };
    auto runOther = [&] {
        settle(device);
        other = p.runOther();
        if (p.runOtherFlushed) {
            settle(device);
            otherFlushed = seconds(p.runOtherFlushed);
        }
    };
    if (round % 2 == 0) {
        runTool();
        runOther();
    } else {
        runOther();
        runTool();
    }
    if (tool.total < 0 || other.total < 0 || otherFlushed < 0) {
        std::printf("  %s: a run failed\n", p.tool.c_str());
        return false;
    }
    p.ratios.push_back(other.total / tool.total);
    p.writeRatios.push_back(other.beforeFlush / tool.beforeFlush);
    std::printf("  round %d (%s first): %s %.2f s (%.2f s before its flush), %s %.2f s",
                round + 1,
                round % 2 == 0 ? "tool" : "other",
                p.tool.c_str(),
                tool.total,
                tool.beforeFlush,
                p.other.c_str(),
                other.total);
    if (p.runOtherFlushed) {
        p.flushedRatios.push_back(otherFlushed / tool.total);
        std::printf(", %.2f s with conv=fsync", otherFlushed);
    }
    std::printf(": ratio %.3f\n", other.total / tool.total);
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

// How fast random bytes are made on one thread, in MiB/s: the kernel's
// (the seed of each random pass), and the stream a random pass writes.
double randomRate(const std::function<void(uint8_t *, size_t)> &make)
{
    constexpr size_t Piece = 1 << 20;
    constexpr int Pieces = 512;
    std::vector<uint8_t> buffer(Piece);
    const double t = seconds([&] {
        for (int i = 0; i < Pieces; ++i)
            make(buffer.data(), buffer.size());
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
            auto plain = [](const std::string &command) -> Run {
                return [command] { return timed(command, nullptr); };
            };
            auto flushed = [](const std::string &command) -> std::function<bool()> {
                return [command] { return runCommand(command).ok(); };
            };
            const std::string total = std::to_string(mib * 1048576);
            // krse's first "sync" record; krdupe's progress record of the
            // copy's last bytes.
            auto eraseMark = [](const std::string &line) { return line.rfind("sync,", 0) == 0; };
            auto copyMark = [total](const std::string &line) {
                return line.rfind("PROGRESS,", 0) == 0
                       && line.find("," + total + "," + total) != std::string::npos;
            };
            auto ddZero = [&](long bs, const std::string &extra) {
                return "dd if=/dev/zero of=" + d + " oflag=direct bs=" + std::to_string(bs)
                       + " count=" + std::to_string(mib * 1048576 / bs) + extra + " status=none";
            };
            auto erase = [&](const std::string &method, long bs) -> Run {
                const std::string size = bs ? " -b " + std::to_string(bs) : std::string();
                const std::string command = krse + " -p" + size + " " + method + bundle + d;
                return [command, eraseMark] { return timed(command, eraseMark); };
            };
            auto ddRandom = [&](const std::string &extra) {
                return "dd if=" + srcImage + " of=" + d + " oflag=direct bs=1M" + extra
                       + " status=none";
            };
            const std::string ddCopy
                = "dd if=" + s + " of=" + d + " iflag=direct oflag=direct bs=1M status=none";
            const std::string dupe
                = std::string(KR_KORVANED_LAUNCHER) + " " + krdupe + " -i" + bundle + s + " " + d;
            std::vector<Pair> pairs = {
                {"krdupe -i (whole copy)",
                 "dd iflag=direct oflag=direct bs=1M",
                 [dupe, copyMark] { return timed(dupe, copyMark); },
                 plain(ddCopy),
                 flushed(ddCopy + " conv=fsync"),
                 {},
                 {},
                 {}},
                {"krse -z -b 1M",
                 "dd if=/dev/zero oflag=direct bs=1M",
                 erase("-z", 1048576),
                 plain(ddZero(1048576, "")),
                 flushed(ddZero(1048576, " conv=fsync")),
                 {},
                 {},
                 {}},
                {"krse -z -b 128K",
                 "dd if=/dev/zero oflag=direct bs=128K",
                 erase("-z", 131072),
                 plain(ddZero(131072, "")),
                 flushed(ddZero(131072, " conv=fsync")),
                 {},
                 {},
                 {}},
                {"krse -z (device blocks)",
                 "dd if=/dev/zero oflag=direct bs=1M",
                 erase("-z", 0),
                 plain(ddZero(1048576, "")),
                 flushed(ddZero(1048576, " conv=fsync")),
                 {},
                 {},
                 {}},
                // Random bytes cost some devices more than zeros (a virtual
                // disk whose host finds zero blocks): the random pass
                // against dd writing random bytes from the source image
                // (in the page cache since it was made).
                {"krse -s -b 1M",
                 "dd if=(random image) oflag=direct bs=1M",
                 erase("-s", 1048576),
                 plain(ddRandom("")),
                 flushed(ddRandom(" conv=fsync")),
                 {},
                 {},
                 {}},
                {"krse -s -b 128K",
                 "krse -z -b 128K",
                 erase("-s", 131072),
                 erase("-z", 131072),
                 {},
                 {},
                 {},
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
                    if (!runRound(p, round, d))
                        rc = 1;
            }
            if (rc == 0) {
                std::printf("\n%-24s %-40s %7s %7s %9s %9s\n",
                            "tool",
                            "against",
                            "median",
                            "worst",
                            "to flush",
                            "vs fsync");
                auto worst = [](const std::vector<double> &v) {
                    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
                };
                for (const Pair &p : pairs) {
                    std::printf("%-24s %-40s %7.3f %7.3f %9.3f",
                                p.tool.c_str(),
                                p.other.c_str(),
                                median(p.ratios),
                                worst(p.ratios),
                                median(p.writeRatios));
                    if (p.flushedRatios.empty())
                        std::printf(" %9s\n", "-");
                    else
                        std::printf(" %9.3f\n", median(p.flushedRatios));
                }
                std::printf("(median and worst: whole runs; to flush: the tool up to its flush "
                            "against the other's whole run; vs fsync: dd with conv=fsync "
                            "against the tool's whole run)\n");
                std::printf("random bytes made on one thread: kernel %.0f MiB/s, a random "
                            "pass's stream %.0f MiB/s\n",
                            randomRate([](uint8_t *b, size_t n) { kr::randomBytes(b, n); }),
                            [] {
                                kr::krse::RandomStream stream;
                                const kr::krse::RandomSource source = kr::krse::kernelRandom();
                                stream.start(source);
                                return randomRate(
                                    [&](uint8_t *b, size_t n) { (void) stream.fill(b, n); });
                            }());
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
