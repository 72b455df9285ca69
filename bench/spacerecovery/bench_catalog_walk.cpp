// The catalog walk over a large tree on a fresh ext4 volume of a loop
// device: the enumeration and the large-files plan beside
// `find ROOT -xdev -printf '%s %A@ %T@\n'`, warm and cold (page cache
// dropped before each run), and the walk's peak memory less the item
// cache's node bytes after a quarter, half and all of the entries.
// Files are 0-64 KiB, most of them sparse past their first 4 KiB, in
// folders of 50 entries.
//   bench_catalog_walk [--entries N]      (default 200000; 1000000 for the full figure)

#include "benchsupport.h"

#include <cstdlib>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

using namespace kr;
using namespace kr::bench;

namespace {

bool makeTree(const std::string &root, uint64_t entries)
{
    std::mt19937 random(1000003);
    std::vector<char> data(65536);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(random());
    const uint64_t perFolder = 50;
    const uint64_t folders = (entries + perFolder - 1) / perFolder;
    if (::mkdir(root.c_str(), 0755) != 0)
        return false;
    uint64_t made = 0;
    for (uint64_t f = 0; f < folders && made < entries; ++f) {
        // Two levels: 100 top folders, the rest below them.
        const std::string top = root + "/t" + std::to_string(f % 100);
        ::mkdir(top.c_str(), 0755);
        const std::string folder = top + "/f" + std::to_string(f);
        if (::mkdir(folder.c_str(), 0755) != 0)
            return false;
        made += 1 + (f < 100 ? 1 : 0);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (uint64_t i = 1; i < perFolder && made < entries; ++i, ++made) {
            const std::string name = "file" + std::to_string(i);
            const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                return false;
            const size_t size = random() % 65537;
            // One file in 16 written whole, the others only in their first
            // block: the rest of them is a hole.
            const size_t written = (random() % 16 == 0) ? size : std::min<size_t>(size, 4096);
            if (::write(fd, data.data(), written) != ssize_t(written)
                || ::ftruncate(fd, off_t(size)))
                return false;
            ::close(fd);
        }
        ::close(dir);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Figures appear as they are made, also when the output is a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    uint64_t entries = 200000;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--entries" && i + 1 < argc)
            entries = std::strtoull(argv[++i], nullptr, 10);
    BenchVolume volume(entries / 10 + 2048, entries + entries / 10 + 10000);
    if (!volume.ok()) {
        std::fprintf(stderr, "no ext4 volume\n");
        return 1;
    }
    const std::string root = volume.mountPoint() + "/tree";
    std::printf("making %llu entries...\n", (unsigned long long) entries);
    const double made = seconds([&] {
        if (!makeTree(root, entries))
            std::exit(1);
        ::sync();
    });
    std::printf("tree made in %.1f s\n", made);
    // Memory first, so that the peak is this walk's own: a shared walk,
    // sampled as its cache grows.
    KRItemSearchController::flushCache();
    std::shared_ptr<KRItemCache> cache;
    const uint64_t marks[] = {entries / 4, entries / 2, entries};
    size_t next = 0;
    runPlan(
        root,
        [](auto &s) { s.findFilesLargerThan(0, std::nullopt); },
        [&] {
            if (!cache) {
                bool created = false;
                cache = KRItemSearchController::cacheForPath(root, &created);
            }
            while (next < 3 && cache->count() >= marks[next] * 98 / 100) {
                const uint64_t peak = peakResidentKiB();
                const uint64_t nodes = cache->nodeBytes() / 1024;
                std::printf(
                    "after %llu entries: peak %llu KiB, cache nodes %llu KiB, peak less nodes "
                    "%llu KiB\n",
                    (unsigned long long) cache->count(),
                    (unsigned long long) peak,
                    (unsigned long long) nodes,
                    (unsigned long long) (peak - nodes));
                ++next;
            }
        });
    KRItemSearchController::flushCache();

    const std::string find = "find " + test::shellQuote(root) + " -xdev -printf '%s %A@ %T@\\n'";

    for (bool cold : {false, true}) {
        if (!cold)
            countLines(find); // warm the cache once
        uint64_t n = 0;
        if (cold)
            dropCaches();
        const double tFind = seconds([&] { n = countLines(find); });
        const uint64_t found = n;
        if (cold)
            dropCaches();
        KRItemSearchController::flushCache();
        const double tEnum
            = seconds([&] { n = runPlan(root, [](auto &s) { s.enumerate(false); }); });
        const uint64_t enumerated = n;
        if (cold)
            dropCaches();
        KRItemSearchController::flushCache();
        const double tLarge = seconds([&] {
            n = runPlan(root, [](auto &s) { s.findFilesLargerThan(60000, std::nullopt); });
        });
        std::printf("%s: find %.2f s (%llu lines), enumerate %.2f s (%llu items, %.2fx find), "
                    "large files %.2f s (%llu items)\n",
                    cold ? "cold" : "warm",
                    tFind,
                    (unsigned long long) found,
                    tEnum,
                    (unsigned long long) enumerated,
                    tEnum / tFind,
                    tLarge,
                    (unsigned long long) n);
    }

    KRItemSearchController::flushCache();
    return 0;
}
