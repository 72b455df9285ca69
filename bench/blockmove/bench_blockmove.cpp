// Prints: a 1 GiB block move as a ratio to dd with direct I/O over the same
// ranges (aim: 80 %), and the decoding of a 128 MiB hexadecimal block map
// (aim: under 1 second).
//
//   bench_blockmove [folder for the 2.5 GiB image, default /var/tmp]

#include "daemon/blockmove.h"
#include "daemon/defragcontroller.h"
#include "platform/fileio.h"
#include "tests/support/testbed.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace kr;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void benchHexMap()
{
    // 128 MiB of hex text in BITMAP,DATA lines of 8 KiB digits, as the tool
    // prints them for a 2 TiB volume at scale 1.
    constexpr size_t kText = 128u << 20, kLine = 8192;
    std::string line(kLine, '0');
    const char digits[] = "0123456789ABCDEFabcdef";
    for (size_t i = 0; i < kLine; ++i)
        line[i] = digits[(i * 7) % 22];
    std::string text;
    text.reserve(kText + kText / kLine * 16);
    for (size_t n = 0; n < kText; n += kLine)
        text += "BITMAP,DATA," + line + "\r\n";
    std::vector<uint8_t> map;
    map.reserve(kText / 2);
    // Round 1 writes a fresh map (its pages are touched for the first
    // time); round 2 reuses the memory.
    for (const char *round : {"fresh map memory", "map memory reused"}) {
        map.clear();
        const auto t0 = Clock::now();
        const std::clock_t c0 = std::clock();
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = defragrecords::nextLineEnd(text, start);
            if (end == start) {
                ++start;
                continue;
            }
            std::string_view l(text.data() + start, end - start);
            if (auto at = l.find("BITMAP,DATA,"); at != std::string_view::npos)
                defragrecords::decodeHexMap(l.substr(at + 12), map);
            start = end + 1;
        }
        const double s = seconds(t0);
        const double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
        std::printf("hex map (%s): %zu MiB of text -> %zu MiB map in %.3f s, %.3f s of CPU "
                    "(%.0f MiB/s; aim under 1 s)\n",
                    round,
                    kText >> 20,
                    map.size() >> 20,
                    s,
                    cpu,
                    double(kText >> 20) / s);
    }
}

void benchBlockMove(const std::string &folder)
{
    if (::geteuid() != 0) {
        std::printf("block move: skipped (needs root for a loop device)\n");
        return;
    }
    constexpr uint64_t kMiB = 1u << 20, kMove = 1024 * kMiB, kTarget = 1280 * kMiB;
    const std::string image = folder + "/kr-bench-blockmove.img";
    // Allocated up front, so both sides overwrite blocks the file has.
    if (test::runCommand("fallocate -l 2560M " + image).status != 0) {
        std::printf("block move: skipped (cannot make %s)\n", image.c_str());
        return;
    }
    // Real blocks to move: fill the source range once.
    test::runCommand("dd if=/dev/urandom of=" + image
                     + " bs=1M count=1024 conv=notrunc,fsync status=none");
    auto loop = test::LoopDevice::attach(image);
    if (!loop) {
        std::printf("block move: skipped (%s)\n", loop.error().describe().c_str());
        ::unlink(image.c_str());
        return;
    }
    auto fd = openFile(loop->path(), O_RDWR | O_DIRECT);
    uint64_t size = 0;
    ::ioctl(fd->get(), BLKGETSIZE64, &size);
    for (int round = 0; round < 2; ++round) {
        ::ioctl(fd->get(), BLKFLSBUF, 0);
        auto t0 = Clock::now();
        const BlockMoveOutcome outcome = moveBlocks(
            fd->get(), size, 512, {"bench", 0, kTarget / 512, kMove / 512, 512}, BlockMoveHooks{});
        const double ours = seconds(t0);
        t0 = Clock::now();
        auto dd = test::runCommand("dd if=" + loop->path() + " of=" + loop->path()
                                   + " iflag=direct oflag=direct bs=1M count=1024 seek=1280"
                                     " conv=notrunc,fsync status=none");
        const double theirs = seconds(t0);
        std::printf("block move 1 GiB (%s): %.2f s (%.0f MiB/s), dd direct %.2f s (%.0f MiB/s): "
                    "%.0f %% of dd (aim 80 %%)%s\n",
                    outcome.kind == BlockMoveOutcome::Kind::Done ? "done" : "FAILED",
                    ours,
                    1024 / ours,
                    theirs,
                    1024 / theirs,
                    100 * theirs / ours,
                    dd.status == 0 ? "" : " (dd failed)");
    }
    fd->reset();
    (void) loop->detach();
    ::unlink(image.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    benchHexMap();
    benchBlockMove(argc > 1 ? argv[1] : "/var/tmp");
    return 0;
}
