// The duplicate-files plan beside jdupes -r, rmlint and fdupes -r on the same
// tree of a fresh ext4 volume, warm and cold (page cache dropped before each
// run). The first set: files of 4 KiB-4 MiB (sizes spread evenly on a log
// scale), a fifth of them copies in groups of 2-5. The second set: 200
// files of 64 KiB sharing their first 8 KiB (printed only: the plan
// compares such files pairwise).
// Each round runs the plan and then each tool, so that each of our figures
// has its references taken under the same load; medians are printed.
//   bench_duplicates [--files N]      (default 2000; 20000 for the full figure)
//                    [--rounds R]     (default 3)
//                    [--warm]         (no cold rounds)

#include "benchsupport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

using namespace kr;
using namespace kr::bench;

namespace {

bool writeFile(const std::string &path, const std::vector<char> &data, size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, data.data(), size) == ssize_t(size);
    ::close(fd);
    return ok;
}

bool makeSet(const std::string &root, uint64_t files, uint64_t &bytes)
{
    std::mt19937_64 random(20000);
    std::vector<char> data(4 << 20);
    ::mkdir(root.c_str(), 0755);
    for (int f = 0; f < 64; ++f)
        ::mkdir((root + "/d" + std::to_string(f)).c_str(), 0755);
    uint64_t made = 0;
    while (made < files) {
        const size_t size = size_t(4096.0 * std::pow(1024.0, double(random() % 10000) / 10000.0));
        for (size_t i = 0; i < size; i += 8)
            *reinterpret_cast<uint64_t *>(&data[i]) = random();
        // A fifth of the files are copies: groups of 2-5.
        const int copies = (random() % 100 < 8) ? 2 + int(random() % 4) : 1;
        for (int c = 0; c < copies && made < files; ++c, ++made) {
            const std::string path
                = root + "/d" + std::to_string(random() % 64) + "/f" + std::to_string(made);
            if (!writeFile(path, data, size))
                return false;
            bytes += size;
        }
    }
    return true;
}

bool makeSharedPrefixSet(const std::string &root)
{
    std::mt19937_64 random(8192);
    std::vector<char> data(65536);
    for (size_t i = 0; i < data.size(); i += 8)
        *reinterpret_cast<uint64_t *>(&data[i]) = random();
    ::mkdir(root.c_str(), 0755);
    for (int i = 0; i < 200; ++i) {
        for (size_t j = 8192; j < data.size(); j += 8)
            *reinterpret_cast<uint64_t *>(&data[j]) = random();
        if (!writeFile(root + "/p" + std::to_string(i), data, data.size()))
            return false;
    }
    return true;
}

// The duplicates jdupes finds: files printed less one per group.
uint64_t jdupesDuplicates(const std::string &root)
{
    FILE *p = ::popen(("jdupes -r -q " + test::shellQuote(root) + " 2>/dev/null").c_str(), "r");
    if (!p)
        return 0;
    uint64_t files = 0, groups = 0;
    bool inGroup = false;
    char line[8192];
    while (std::fgets(line, sizeof line, p)) {
        if (line[0] == '\n') {
            inGroup = false;
        } else {
            ++files;
            if (!inGroup)
                ++groups;
            inGroup = true;
        }
    }
    ::pclose(p);
    return files - groups;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void compare(
    const std::string &label, const std::string &root, int rounds, bool warmOnly, bool jdupesOnly)
{
    struct Tool
    {
        const char *name;
        std::string command;
    };
    const std::string q = test::shellQuote(root);
    const Tool tools[] = {
        {"jdupes", "jdupes -r -q " + q},
        {"rmlint", "cd /tmp && rmlint -T df -o fdupes:stdout " + q + " 2>/dev/null"},
        {"fdupes", "fdupes -r -q " + q},
    };
    const size_t toolCount = jdupesOnly ? 1 : std::size(tools);
    for (bool cold : {false, true}) {
        if (cold && warmOnly)
            break;
        if (!cold)
            countLines("cat $(find " + q + " -type f) > /dev/null; echo");
        // The walk alone: the large-files plan over the same tree, finding
        // nothing.
        std::vector<double> walk;
        std::vector<double> ours;
        std::vector<std::vector<double>> theirs(std::size(tools)), ratios(std::size(tools));
        uint64_t n = 0;
        for (int r = 0; r < rounds; ++r) {
            if (cold)
                dropCaches();
            KRItemSearchController::flushCache();
            walk.push_back(seconds([&] {
                runPlan(root,
                        [](auto &s) { s.findFilesLargerThan(uint64_t(1) << 50, std::nullopt); });
            }));
            KRItemSearchController::flushCache();
            if (cold)
                dropCaches();
            ours.push_back(seconds(
                [&] { n = runPlan(root, [](auto &s) { s.findDuplicateFilesLargerThan(1); }); }));
            for (size_t t = 0; t < toolCount; ++t) {
                if (test::whyNoProgram(tools[t].name))
                    continue;
                if (cold)
                    dropCaches();
                theirs[t].push_back(seconds([&] { countLines(tools[t].command); }));
                ratios[t].push_back(ours.back() / theirs[t].back());
            }
        }
        std::printf("%s, %s, median of %d: duplicate plan %.2f s (%llu duplicates",
                    label.c_str(),
                    cold ? "cold" : "warm",
                    rounds,
                    median(ours),
                    (unsigned long long) n);
        if (!test::whyNoProgram("jdupes"))
            std::printf(", jdupes %llu", (unsigned long long) jdupesDuplicates(root));
        std::printf(", walk alone %.2f s)", median(walk));
        for (size_t t = 0; t < toolCount; ++t) {
            if (theirs[t].empty())
                std::printf(", %s missing", tools[t].name);
            else
                std::printf(", %s %.2f s (plan/%s %.2f)",
                            tools[t].name,
                            median(theirs[t]),
                            tools[t].name,
                            median(ratios[t]));
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Figures appear as they are made, also when the output is a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    uint64_t files = 2000;
    int rounds = 3;
    bool warmOnly = false;
    bool jdupesOnly = false;
    std::string given;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--files" && i + 1 < argc)
            files = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--warm")
            warmOnly = true;
        else if (arg == "--root" && i + 1 < argc)
            given = argv[++i];
        else if (arg == "--jdupes-only")
            jdupesOnly = true;
    }
    // The mean file is about 600 KiB.
    std::unique_ptr<BenchVolume> volume;
    if (given.empty()) {
        volume = std::make_unique<BenchVolume>(files * 700 / 1024 + 1024, files * 2 + 10000);
        if (!volume->ok()) {
            std::fprintf(stderr, "no ext4 volume\n");
            return 1;
        }
    }
    const std::string base = given.empty() ? volume->mountPoint() : given;
    uint64_t bytes = 0;
    const std::string first = base + "/set1";
    const std::string second = base + "/set2";
    struct stat existing
    {};
    if (::stat(first.c_str(), &existing) != 0) {
        if (!makeSet(first, files, bytes) || !makeSharedPrefixSet(second)) {
            std::fprintf(stderr, "could not make the trees\n");
            return 1;
        }
        ::sync();
        std::printf("set 1: %llu files, %.1f MiB\n", (unsigned long long) files, bytes / 1048576.0);
    }
    compare("set 1", first, rounds, warmOnly, jdupesOnly);
    compare("set 2 (200 files sharing 8 KiB)", second, rounds, warmOnly, jdupesOnly);
    return 0;
}
