// Placement of a plan's results in its tree: 100,000 results six folders
// deep below one root, given to the plan in batches of 1,000 as a search
// delivers them, placed by the plan's worker. Prints the mean time per
// result over the first 10,000, 50,000 and 100,000 results; the placement is
// near-linear when the figure at 100,000 is at most twice that at 10,000.

#include "app/spacerecovery/searchplancontroller.h"
#include "platform/runloop.h"

#include <chrono>
#include <cstdio>
#include <string>

using namespace kr;
using Clock = std::chrono::steady_clock;

namespace {

struct Done : RSSearchControllerDelegate
{
    void searchControllerDidFinishWorking(RSSearchController *) override { done = true; }
    bool done = false;
};

// Seconds to place the first `count` results.
double placeFirst(size_t count)
{
    RSSearchController plan;
    Done delegate;
    plan.setDelegate(&delegate);
    plan.setSourcePath("/bench");
    // Results spread over 10 x 10 x 10 x 10 x 5 folders, 6 levels deep.
    std::vector<Value::Array> batches;
    Value::Array batch;
    for (size_t i = 0; i < count; ++i) {
        char path[128];
        std::snprintf(path,
                      sizeof path,
                      "/bench/a%zu/b%zu/c%zu/d%zu/e%zu/file%zu",
                      i % 10,
                      (i / 10) % 10,
                      (i / 100) % 10,
                      (i / 1000) % 10,
                      (i / 10000) % 5,
                      i);
        batch.push_back(Value::dictionary(
            {{"path", Value(std::string(path))}, {"NSFileSize", Value(uint64_t(i % 4096))}}));
        if (batch.size() == 1000) {
            batches.push_back(std::move(batch));
            batch = {};
        }
    }
    if (!batch.empty())
        batches.push_back(std::move(batch));
    const auto start = Clock::now();
    plan.beginSearch();
    for (const auto &b : batches)
        plan.addSearchResults(b);
    plan.endSearch();
    while (!delegate.done)
        RunLoop::main().runOnce(std::chrono::milliseconds(1));
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main()
{
    double first = 0;
    for (size_t count : {size_t(10000), size_t(50000), size_t(100000)}) {
        const double seconds = placeFirst(count);
        const double perResult = seconds / double(count) * 1e6;
        if (first == 0)
            first = perResult;
        std::printf("%7zu results: %8.3f s, %6.2f us per result (%.2fx the figure at 10,000)\n",
                    count,
                    seconds,
                    perResult,
                    perResult / first);
        std::fflush(stdout);
    }
    return 0;
}
