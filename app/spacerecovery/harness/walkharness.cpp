// Runs one space-recovery search and prints what the delegate receives, one
// line each: "R <NSFileSize> <access> <modification> <creation> <path>"
// (dates as whole Unix seconds, 0 when absent), "E <domain> <code> <path>",
// "X <old master> -> <new master>", and "C" at the completion. Used by the
// tests to search as another user, and by hand:
//   tst_spacerecovery_walk enumerate|enumerate-visible|large BYTES|dupes BYTES ROOT

#include "app/spacerecovery/catalogsearch.h"
#include "platform/runloop.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace kr;

namespace {

class Printer : public KRItemSearchDelegate
{
public:
    void itemSearchFoundResults(KRItemSearchController *, const Value::Array &results) override
    {
        for (const Value &r : results) {
            auto secs = [&](const char *key) {
                const Value &v = r[key];
                return v.isDate() ? (long long) std::floor(v.toDate().unixTime()) : 0LL;
            };
            std::printf("R %llu %lld %lld %lld %s\n",
                        (unsigned long long) r["NSFileSize"].toUInt64(),
                        secs("KRFileAccessDate"),
                        secs("NSFileModificationDate"),
                        secs("NSFileCreationDate"),
                        r["path"].asString().c_str());
        }
    }
    void itemSearchFailedWithError(KRItemSearchController *, const Error &e) override
    {
        auto it = e.info.find("path");
        std::printf(
            "E %s %d %s\n", e.domain.c_str(), e.code, it == e.info.end() ? "" : it->second.c_str());
    }
    void itemSearchReplacedDuplicateMaster(KRItemSearchController *,
                                           const std::string &a,
                                           const std::string &b) override
    {
        std::printf("X %s -> %s\n", a.c_str(), b.c_str());
    }
    void itemSearchDidComplete(KRItemSearchController *) override
    {
        std::printf("C\n");
        done = true;
        RunLoop::main().stop();
    }
    bool done = false;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s enumerate|enumerate-visible|large BYTES|dupes BYTES ROOT\n",
                     argv[0]);
        return 2;
    }
    const std::string plan = argv[1];
    const bool sized = plan == "large" || plan == "dupes";
    if (sized && argc < 4)
        return 2;
    const std::string root = argv[sized ? 3 : 2];
    auto search = KRItemSearchController::searchWithSource(root, true);
    auto printer = std::make_shared<Printer>();
    search->setDelegate(printer);
    if (plan == "enumerate")
        search->enumerate(false);
    else if (plan == "enumerate-visible")
        search->enumerate(true);
    else if (plan == "large")
        search->findFilesLargerThan(std::strtoull(argv[2], nullptr, 10), std::nullopt);
    else if (plan == "dupes")
        search->findDuplicateFilesLargerThan(std::strtoull(argv[2], nullptr, 10));
    else
        return 2;
    while (!printer->done)
        RunLoop::main().runOnce(std::chrono::seconds(10));
    std::fflush(stdout);
    return 0;
}
