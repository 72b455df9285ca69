// The partition library's table work on a loop device with direct I/O, for
// 512- and 4096-byte sectors:
//   list        a table opened read-only, its rows read, closed
//   add+delete  a partition added and deleted, each a read-write open,
//               change, commit and close (the close waits until the device
//               opens again)
//   krpart      the same list and add/delete as the shell runs them, the
//               whole process (a /bin/true start is printed as the floor)
// Each round runs every kind in turn; prints each round and the median time
// per operation of each kind over the rounds.
//   bench_partition [folder for the image] [rounds]     (needs root)

#include "partition/pttable.h"
#include "tests/support/testbed.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace kr;
using namespace kr::partition;
using kr::test::runCommand;
using kr::test::shellQuote;

namespace {

constexpr int kListOps = 100;
constexpr int kChangeOps = 20;
constexpr int kProcessOps = 20;

// Milliseconds per operation for `ops` runs of `op`; negative when one fails.
double msPerOp(int ops, const std::function<bool()> &op)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < ops; ++i)
        if (!op())
            return -1;
    const auto s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return 1000 * s / ops;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool listOnce(const std::string &path)
{
    auto t = pt_open_table(path, TableType::None, OpenMode::ReadOnly);
    if (!t)
        return false;
    auto rows = pt_read_entries(**t);
    return rows && pt_close_table(std::move(*t));
}

bool changeOnce(const std::string &path, bool add)
{
    auto t = pt_open_table(path, TableType::None, OpenMode::ReadWrite);
    if (!t)
        return false;
    Status st;
    if (add) {
        auto n = pt_add_partition(**t, "Bench", "Apple_HFS", 40960, 81920, false);
        if (!n)
            return false;
        st = pt_write_table(**t);
    } else {
        st = pt_delete_partition(**t, 2);
        if (st)
            st = pt_write_table(**t);
    }
    return st && pt_close_table(std::move(*t));
}

struct Kind
{
    const char *name;
    std::function<double()> run;
    std::vector<double> ms;
};

int benchSectorSize(const std::string &dir, unsigned sectorSize, int rounds)
{
    const std::string image = dir + "/kr-bench-partition-" + std::to_string(::getpid()) + ".img";
    if (!kr::test::makeSparseImage(image, 256ull << 20)) {
        std::printf("could not make the image\n");
        return 1;
    }
    int rc = 0;
    {
        auto loop
            = kr::test::LoopDevice::attach(image, {.sectorSize = sectorSize, .directIo = true});
        if (!loop) {
            std::printf("no loop device: %s\n", loop.error().describe().c_str());
            ::unlink(image.c_str());
            return 1;
        }
        const std::string dev = loop->path();
        const std::string krpart = shellQuote(std::string(KR_SUPPORT_DIR) + "/krpart");
        // A GPT with one partition that stays; the added one comes and goes.
        if (!runCommand(krpart + " create-gpt " + dev).ok()
            || !runCommand(krpart + " add " + dev + " Apple_HFS 2048 32768 Base").ok()) {
            std::printf("could not write the table\n");
            rc = 1;
        }
        std::vector<Kind> kinds{
            {"list (in-process)",
             [&] { return msPerOp(kListOps, [&] { return listOnce(dev); }); },
             {}},
            {"add+delete (in-process)",
             [&] {
                 return msPerOp(kChangeOps,
                                [&] { return changeOnce(dev, true) && changeOnce(dev, false); });
             },
             {}},
            {"krpart list",
             [&] {
                 return msPerOp(kProcessOps,
                                [&] { return runCommand(krpart + " list " + dev).ok(); });
             },
             {}},
            {"krpart add+delete",
             [&] {
                 return msPerOp(kProcessOps, [&] {
                     return runCommand(krpart + " add " + dev + " Apple_HFS 40960 81920 Bench").ok()
                            && runCommand(krpart + " delete " + dev + " 2").ok();
                 });
             },
             {}},
            {"/bin/true (floor)",
             [&] { return msPerOp(kProcessOps, [] { return runCommand("/bin/true").ok(); }); },
             {}},
        };
        for (int round = 0; round < rounds && rc == 0; ++round) {
            std::printf("%u-byte sectors, round %d:", sectorSize, round + 1);
            // The kind to go first rotates, so a busy moment falls on all alike.
            for (size_t i = 0; i < kinds.size() && rc == 0; ++i) {
                Kind &k = kinds[(i + size_t(round)) % kinds.size()];
                const double ms = k.run();
                if (ms < 0) {
                    std::printf("\n%s failed\n", k.name);
                    rc = 1;
                    break;
                }
                k.ms.push_back(ms);
            }
            if (rc == 0)
                for (const Kind &k : kinds)
                    std::printf("  %s %.3f ms", k.name, k.ms.back());
            std::printf("\n");
        }
        if (rc == 0) {
            std::printf("%s, %u-byte sectors, direct-io loop, %d rounds: median per operation\n",
                        dev.c_str(),
                        sectorSize,
                        rounds);
            for (const Kind &k : kinds)
                std::printf("  %-26s %8.3f ms (best %.3f)\n",
                            k.name,
                            median(k.ms),
                            *std::min_element(k.ms.begin(), k.ms.end()));
        }
    }
    ::unlink(image.c_str());
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (auto why = kr::test::whyNoLoopDevices()) {
        std::printf("skipped: %s\n", why->c_str());
        return 0;
    }
    kr::test::TempDir temp;
    const std::string dir = argc > 1 ? argv[1] : temp.path();
    const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
    for (unsigned sectorSize : {512u, 4096u})
        if (int rc = benchSectorSize(dir, sectorSize, rounds))
            return rc;
    return 0;
}
