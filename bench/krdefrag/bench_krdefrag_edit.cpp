// The defragmenter's metadata editing layer on a volume of many fragmented
// files: every fork is remapped into one free run (catalog record rewritten,
// its overflow record deleted, old blocks cleared and new ones set) and the
// volume flushed every so many forks, as the defragment rounds do. Only
// metadata is written (no data is copied). Prints forks per second, the
// flushes and the device writes, and bitmap change rates.
//   bench_krdefrag_edit [file count (20000)] [folder for the image (/var/tmp)]

#include "krdefrag/HFSPlus/hfsplusallocation.h"
#include "krdefrag/HFSPlus/hfspluscatalog.h"
#include "krdefrag/HFSPlus/hfsplusforkextents.h"
#include "krdefrag/HFSPlus/hfsplusfreemap.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "platform/hfsbuild/volumebuilder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

using namespace kr::hfsbuild;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a scratch volume, opens it, and times two passes over it with a steady clock. The first
// pass takes each file's cnid from the build result, loads its fork, gets a destination from the
// free map, moves the extents there and calls update, with flushes in between. The second toggles
// clear stretches of the allocation bitmap. Both work on the same open volume, so the bitmap pass
// sees the layout the remapping left behind.
double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

} // namespace

int main(int argc, char **argv)
{
    const uint32_t files = argc > 1 ? uint32_t(strtoul(argv[1], nullptr, 10)) : 20000;
    const std::string folder = argc > 2 ? argv[2] : "/var/tmp";
    // The process ID in the name keeps simultaneous runs in one folder from sharing an image.
    const std::string image = folder + "/bench_krdefrag_edit." + std::to_string(getpid()) + ".img";
    const uint32_t pieces = 12, blocksPerPiece = 2, bs = 4096;

    VolumeSpec spec;
    spec.name = "Bench";
    spec.blockSize = bs;
    // Room for three times the file data plus 65536 blocks, so destinations can be found while the
    // sources are still occupied. For 20000 files that is 20000 * 24 * 3 + 65536 = 1505536 blocks.
    // The cast makes the product 64-bit.
    spec.sizeBytes = (uint64_t(files) * pieces * blocksPerPiece * 3 + 65536) * bs;
    // A catalog record holds eight extents, so a 12-piece fork also needs the extents overflow
    // file, which therefore grows with the file count.
    spec.extentsBytes = uint64_t(files) * 512 + (1 << 20);
    EntrySpec folderEntry;
    folderEntry.path = "/d";
    folderEntry.kind = EntryKind::Folder;
    spec.entries.push_back(folderEntry);
    for (uint32_t i = 0; i < files; ++i) {
        EntrySpec e;
        e.path = "/d/f" + std::to_string(i);
        e.data.content = Content::zeros(uint64_t(pieces) * blocksPerPiece * bs);
        e.data.pieces = pieces;
        spec.entries.push_back(e);
    }
    auto t0 = Clock::now();
    auto built = buildVolume(spec, Target{image});
    if (!built.ok()) {
        fprintf(stderr, "build failed: %s\n", built.error().message.c_str());
        return 1;
    }
    printf("volume: %u files of %u extents, %s built in %.1f s\n",
           files,
           pieces,
           image.c_str(),
           seconds(t0));

    auto opened = KRDefragVolume::initWithDevice(image);
    if (!opened.ok()) {
        fprintf(stderr, "open failed: %s\n", opened.error().description().c_str());
        unlink(image.c_str());
        return 1;
    }
    HFSPlusVolume &v = *opened.value();
    std::vector<uint32_t> ids;
    for (const auto &e : built->entries)
        if (e.kind == EntryKind::File)
            ids.push_back(e.cnid);

    auto freeMap = HFSPlusFreeMap::initWithVolume(v, v.firstDataBlock(), v.totalBlocks(), 64);
    if (!freeMap.ok()) {
        fprintf(stderr, "free map: %s\n", freeMap.error().description().c_str());
        return 1;
    }
    const uint64_t writes0 = v.deviceWriteCount();
    uint32_t flushes = 0, remapped = 0;
    t0 = Clock::now();
    for (uint32_t id : ids) {
        auto fork = HFSPlusForkExtents::initWithVolume(v, id, 0);
        if (!fork.ok()) {
            fprintf(stderr, "fork %u: %s\n", id, fork.error().description().c_str());
            return 1;
        }
        uint32_t want = pieces * blocksPerPiece;
        auto dest = freeMap.value()->allocate(want);
        // allocate can lower want to the length it found. A short run ends the loop early without
        // failing the benchmark, and the figures then cover only the forks counted in remapped.
        if (!dest.ok() || want < pieces * blocksPerPiece)
            break;
        uint32_t at = dest.value();
        // Pieces land back to back in list order: with at = 1000 and two-block pieces, they start
        // at 1000, 1002 and so on up to 1022.
        for (const auto &d : fork.value()->copyExtentDescriptors(0)) {
            if (!fork.value()->move(d.startBlock, at, d.blockCount).ok())
                return 1;
            at += d.blockCount;
        }
        KRStatus s = fork.value()->update();
        if (!s.ok()) {
            fprintf(stderr, "update %u: %s\n", id, s.error().description().c_str());
            return 1;
        }
        ++remapped;
        if (remapped % 1000 == 0) {
            if (!v.flush().ok())
                return 1;
            ++flushes;
        }
    }
    // Stays inside the timed span so that changes since the last periodic flush are paid for. With
    // 20000 forks this makes 21 flushes.
    if (!v.flush().ok())
        return 1;
    ++flushes;
    const double remapSeconds = seconds(t0);
    printf("remap: %u forks in %.2f s = %.0f forks/s, %u flushes, %llu device writes\n",
           remapped,
           remapSeconds,
           remapped / remapSeconds,
           flushes,
           (unsigned long long) (v.deviceWriteCount() - writes0));

    // Bitmap changes over the whole volume in 1024-block steps.
    HFSPlusAllocation &a = *v.allocation();
    const uint32_t first = v.firstDataBlock(), total = v.totalBlocks();
    auto t1 = Clock::now();
    uint64_t bits = 0;
    // Tests 1024 blocks out of every 2048 and skips a tail too short for a full window.
    for (int round = 0; round < 64; ++round)
        for (uint32_t b = first; b + 1024 <= total; b += 2048) {
            auto free = a.isClear(b, 1024);
            if (free.ok() && free.value() == 1024) {
                (void) a.set(b, 1024);
                (void) a.clear(b, 1024);
                // Setting and clearing 1024 blocks counts as 2048 changes and leaves the window
                // clear for the next round.
                bits += 2048;
            }
        }
    const double bitSeconds = seconds(t1);
    printf(
        "bitmap: %.1f M bits changed per second (%.2f s)\n", bits / bitSeconds / 1e6, bitSeconds);
    (void) v.flush();
    // Ends the volume's life before its image is unlinked; v must not be used afterwards.
    opened.value().reset();
    unlink(image.c_str());
    return 0;
}
