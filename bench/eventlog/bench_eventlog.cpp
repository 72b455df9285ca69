// The agent's event log with 100,000 entries (one a second, every tenth on
// a medium):
//   bench_eventlog [entries]
// Prints the time and size of one save (encode and the atomic write)
// beside python3's plistlib writing the same array, and the time of the
// selection of the newest 1 % (a snapshot and a binary search) beside a
// linear scan of the same entries for the same date. Best of several runs.

#include "agent/eventlog.h"
#include "agent/tasks/taskclock.h"
#include "platform/plist.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace kr;

namespace {

template<class F>
double bestSeconds(int runs, F f)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

const char *kPython = R"(
import plistlib, sys, time, os
entries = plistlib.load(open(sys.argv[1], 'rb'))
out = sys.argv[1] + '.py'
best = 1e30
for _ in range(3):
    t0 = time.perf_counter()
    with open(out, 'wb') as f:
        plistlib.dump(entries, f, fmt=plistlib.FMT_BINARY)
        f.flush()
        os.fsync(f.fileno())
    best = min(best, time.perf_counter() - t0)
print(len(entries), best, os.path.getsize(out))
os.unlink(out)
)";

} // namespace

int main(int argc, char **argv)
{
    const long count = argc > 1 ? std::atol(argv[1]) : 100000;
    char folderTemplate[] = "/tmp/bench_eventlog.XXXXXX";
    if (!::mkdtemp(folderTemplate)) {
        std::perror("temporary folder");
        return 1;
    }
    const std::string root = folderTemplate;

    // The entries follow the launch, one a second.
    const auto launch = std::chrono::system_clock::now();
    auto clock = std::make_shared<tasks::ManualClock>(
        Value::Date::fromUnixTime(std::chrono::duration<double>(launch.time_since_epoch()).count())
            .sinceReferenceDate);
    tasks::TaskClock::install(clock);
    agent::KREventLog::Options options;
    options.folder = root + "/EventLog";
    options.launchDate = launch;
    options.saveInterval = 0;
    agent::KREventLog log(options);

    const Value medium = Value::dictionary({{agent::kEventLogObjectIDKey, std::string(40, 'a')},
                                            {agent::kEventLogTypeKey, "KRAgentScanTask"}});
    const auto fill0 = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        clock->advance(1);
        log.logMessage("Surface Scan finished for Data " + std::to_string(i) + ".",
                       i % 50 == 0 ? 3 : 2,
                       i % 10 == 0 ? medium : Value());
    }
    const double fill
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - fill0).count();

    // Each save writes the whole store again.
    double save = 1e30;
    for (int run = 0; run < 3; ++run) {
        log.logMessage("one more", 2);
        save = std::min(save, bestSeconds(1, [&] { log.save(true); }));
    }
    // Of which the encoding (on the caller's thread) of the same array.
    const agent::KREventLog::Entries store = log.messagesSinceDate(std::nullopt, 0);
    const double encode = bestSeconds(3, [&] { (void) encodeBinaryPlist(Value(store)); });
    struct stat st
    {};
    ::stat(log.filePath().c_str(), &st);

    // python3 plistlib writing the same array.
    const std::string script = std::string("python3 -c \"") + kPython + "\" " + log.filePath();
    FILE *py = ::popen(script.c_str(), "r");
    long pyCount = 0;
    double pySave = 0;
    long long pySize = 0;
    const bool pyOk = py && std::fscanf(py, "%ld %lf %lld", &pyCount, &pySave, &pySize) == 3;
    if (py)
        ::pclose(py);

    // The newest 1 %: everything at or after the date of entry n/100.
    const size_t newest = size_t(log.count() / 100);
    const agent::KREventLog::Entries all = log.messagesSinceDate(std::nullopt, 0);
    const Value::Date date = all.at(newest - 1)[agent::kEventLogDateKey].toDate();
    size_t selected = 0, scanned = 0;
    const int runs = 20;
    const double select
        = bestSeconds(runs, [&] { selected = log.messagesSinceDate(date, 0).size(); });
    const double scan = bestSeconds(runs, [&] {
        agent::KREventLog::Entries found;
        for (const auto &e : all)
            if (!(e[agent::kEventLogDateKey].toDate() < date))
                found.push_back(e);
        scanned = found.size();
    });

    std::printf("entries: %zu (filled in %.0f ms)\n", log.count(), fill * 1e3);
    std::printf("%-22s %10s %12s\n", "", "save ms", "bytes");
    std::printf("%-22s %10.1f %12lld\n", "event log", save * 1e3, (long long) st.st_size);
    std::printf("%-22s %10.1f\n", "  of which encoding", encode * 1e3);
    if (pyOk)
        std::printf("%-22s %10.1f %12lld  (%ld entries read back)\n",
                    "python3 plistlib",
                    pySave * 1e3,
                    pySize,
                    pyCount);
    else
        std::printf("python3 plistlib: not available\n");
    std::printf("newest 1 %%: %zu entries (scan found %zu)\n", selected, scanned);
    std::printf("%-22s %10.3f ms\n", "selection", select * 1e3);
    std::printf("%-22s %10.3f ms\n", "linear scan", scan * 1e3);
    std::printf("selection is %.1fx faster than the scan\n", scan / select);

    std::filesystem::remove_all(root);
    tasks::TaskClock::install(nullptr);
    const bool ok = selected == scanned && selected == newest && scan / select >= 10
                    && (!pyOk || pyCount == long(log.count()));
    if (!ok)
        std::printf("FAILED: the selection must match the scan and beat it tenfold\n");
    return ok ? 0 : 1;
}
