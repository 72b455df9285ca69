// The catalog walk over a large tree on a fresh ext4 volume of a loop
// device: the enumeration and the large-files plan beside
// `find ROOT -xdev -printf '%s %A@ %T@\n'`, warm and cold (page cache
// dropped before each run), and the walk's peak memory less the item
// cache's node bytes after a quarter, half and all of the entries.
// Files are 0-64 KiB, most of them sparse past their first 4 KiB, in
// folders of 50 entries.
// Each round runs find and then the two plans, so that each of our figures
// has its reference taken under the same load; medians are printed.
//   bench_catalog_walk [--entries N]      (default 200000; 1000000 for the full figure;
//                                          with --root also where memory is sampled)
//                      [--rounds R]       (default 3)
//                      [--warm]           (no cold rounds)
//                      [--enumerate-only] (no memory figures, no large-files plan)
//                      [--root DIR]       (walk DIR, made there when missing,
//                                          instead of a fresh volume)

#include "benchsupport.h"

#include <algorithm>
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

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    // Figures appear as they are made, also when the output is a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    uint64_t entries = 200000;
    int rounds = 3;
    std::string given;
    bool warmOnly = false;
    bool enumerateOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--entries" && i + 1 < argc)
            entries = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--enumerate-only")
            enumerateOnly = true;
        else if (arg == "--warm")
            warmOnly = true;
        else if (arg == "--root" && i + 1 < argc)
            given = argv[++i];
    }
    std::unique_ptr<BenchVolume> volume;
    if (given.empty()) {
        volume = std::make_unique<BenchVolume>(entries / 32 + 2048, entries + entries / 10 + 10000);
        if (!volume->ok()) {
            std::fprintf(stderr, "no ext4 volume\n");
            return 1;
        }
    }
    const std::string root = given.empty() ? volume->mountPoint() + "/tree" : given;
    struct stat existing
    {};
    if (given.empty() || ::stat(root.c_str(), &existing) != 0) {
        std::printf("making %llu entries...\n", (unsigned long long) entries);
        const double made = seconds([&] {
            if (!makeTree(root, entries))
                std::exit(1);
            ::sync();
        });
        std::printf("tree made in %.1f s\n", made);
    }
    if (!enumerateOnly) {
        // Memory first, so that the peak is this walk's own: a shared walk,
        // sampled as its cache grows.
        KRItemSearchController::flushCache();
        std::shared_ptr<KRItemCache> cache;
        const uint64_t marks[] = {entries / 4, entries / 2, entries};
        std::vector<double> lessNodes;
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
                    // The pages of the libraries count in the peak; the
                    // system may take them back under memory pressure.
                    std::printf(
                        "after %llu entries: peak %llu KiB, cache nodes %llu KiB, peak less nodes "
                        "%llu KiB (of mapped files now %llu KiB)\n",
                        (unsigned long long) cache->count(),
                        (unsigned long long) peak,
                        (unsigned long long) nodes,
                        (unsigned long long) (peak - nodes),
                        (unsigned long long) statusKiB("RssFile:"));
                    lessNodes.push_back(double(peak - nodes));
                    ++next;
                }
            });
        if (!lessNodes.empty()) {
            const auto [low, high] = std::minmax_element(lessNodes.begin(), lessNodes.end());
            std::printf("peak less nodes at the %zu points: %.1f-%.1f MiB, %.1f %% apart (goal: "
                        "within 10 %%)\n",
                        lessNodes.size(),
                        *low / 1024,
                        *high / 1024,
                        (*high - *low) * 100 / *low);
        }
    }
    KRItemSearchController::flushCache();

    const std::string find = "find " + test::shellQuote(root) + " -xdev -printf '%s %A@ %T@\\n'";

    for (bool cold : {false, true}) {
        if (cold && warmOnly)
            break;
        if (!cold)
            countLines(find); // warm the cache once
        std::vector<double> tFind, tEnum, tLarge, ratio;
        uint64_t found = 0, enumerated = 0, large = 0;
        for (int r = 0; r < rounds; ++r) {
            if (cold)
                dropCaches();
            tFind.push_back(seconds([&] { found = countLines(find); }));
            if (cold)
                dropCaches();
            KRItemSearchController::flushCache();
            tEnum.push_back(
                seconds([&] { enumerated = runPlan(root, [](auto &s) { s.enumerate(false); }); }));
            ratio.push_back(tEnum.back() / tFind.back());
            if (cold)
                dropCaches();
            KRItemSearchController::flushCache();
            tLarge.push_back(enumerateOnly ? 0 : seconds([&] {
                large = runPlan(root, [](auto &s) { s.findFilesLargerThan(60000, std::nullopt); });
            }));
            std::printf("  %s round %d: find %.2f s, enumerate %.2f s, large files %.2f s\n",
                        cold ? "cold" : "warm",
                        r + 1,
                        tFind.back(),
                        tEnum.back(),
                        tLarge.back());
        }
        std::printf("%s, median of %d: find %.2f s (%llu lines), enumerate %.2f s (%llu items, "
                    "%.2fx find), large files %.2f s (%llu items)\n",
                    cold ? "cold" : "warm",
                    rounds,
                    median(tFind),
                    (unsigned long long) found,
                    median(tEnum),
                    (unsigned long long) enumerated,
                    median(ratio),
                    median(tLarge),
                    (unsigned long long) large);
    }

    KRItemSearchController::flushCache();
    return 0;
}
