// A plan's results: the flat list and the tree the worker builds below the
// search root, package merging, folder sizes, marks, the pending count,
// cancelling, a second search waiting for the first worker, the worker's
// thread name and its failure log lines.

#include "app/spacerecovery/searchplancontroller.h"
#include "framework/product/productlogger.h"
#include "framework/product/standarddefaults.h"
#include "platform/defaults.h"
#include "platform/fileio.h"
#include "platform/runloop.h"
#include "tests/support/tempdir.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kr::test {
namespace {

using namespace std::chrono_literals;
using Node = RSSearchResultNode;

// Builds one search result as a dictionary. The extra entries are written last, so they win over
// the path and size when a key repeats.
Value result(const std::string &path, uint64_t size, Value::Dictionary extra = {})
{
    Value::Dictionary d{{"path", Value(path)}, {"NSFileSize", Value(size)}};
    for (auto &[k, v] : extra)
        d[k] = v;
    return Value(std::move(d));
}

// Counts the plan's messages. The counters are plain integers, which holds only as long as the
// messages arrive on the thread that runs the main loop and reads them.
struct Recorder : RSSearchControllerDelegate
{
    void searchControllerDidChangeNumberOfMarkedFiles(RSSearchController *) override { ++marks; }
    void searchControllerDidFinishWorking(RSSearchController *) override { ++finished; }
    int marks = 0;
    int finished = 0;
};

// Runs the main loop in slices of 10 ms until the condition holds. Merely sleeping would not do,
// because the plan's completion message is delivered by that loop. It returns false after the
// limit, so a stuck worker fails the test instead of hanging it.
bool pumpUntil(const std::function<bool()> &done, std::chrono::seconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        RunLoop::main().runOnce(10ms);
    }
    return true;
}

class PlanController : public ::testing::Test
{
protected:
    void SetUp() override { plan.setDelegate(&recorder); }
    // One whole run over `batches` from `source`; waits for the worker.
    void run(const std::string &source, const std::vector<Value::Array> &batches)
    {
        // The order follows the plan's rules: results are taken only between beginSearch and
        // endSearch, so clearing and adding both come after the begin.
        plan.setSourcePath(source);
        plan.beginSearch();
        plan.clearResults();
        plan.setCheckboxesEnabled(true);
        for (const auto &b : batches)
            plan.addSearchResults(b);
        // Read before endSearch, so a worker that finishes quickly is not missed. Comparing with
        // the earlier count also lets a test call run more than once.
        const int before = recorder.finished;
        plan.endSearch();
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(pumpUntil([&] { return recorder.finished > before; }));
    }
    // "name(children...)" of the tree below `node`.
    static std::string shape(Node *node)
    {
        // Children are written in their stored order, so comparing the text checks the sorting as
        // well as the nesting. A leaf has no parentheses.
        std::string out;
        for (const auto &child : node->subnodes()) {
            const std::string name = child->path().substr(child->path().rfind('/') + 1);
            out += out.empty() ? "" : " ";
            out += name;
            if (!child->isLeaf())
                out += "(" + shape(child.get()) + ")";
        }
        return out;
    }
    // Looks one level down only and compares full paths; null means that there is no such child.
    Node *child(Node *node, const std::string &path)
    {
        for (const auto &c : node->subnodes())
            if (c->path() == path)
                return c.get();
        return nullptr;
    }

    // Declared before plan and therefore destroyed after it, so the delegate outlives the plan
    // that reports to it.
    Recorder recorder;
    RSSearchController plan;
};

TEST_F(PlanController, ResultsGoBelowTheirFoldersFromTheRootFolder)
{
    // The root "/" already ends in a separator, unlike other sources, so the first level must come
    // out as /a and /top. The folder a comes first because its 10 bytes exceed the 7 of top.
    run("/", {{result("/a/b/file", 10), result("/top", 7)}});
    Node *root = plan.sourceNode();
    ASSERT_EQ(root->subnodes().size(), 2u);
    EXPECT_EQ(shape(root), "a(b(file)) top");
    Node *a = child(root, "/a");
    ASSERT_TRUE(a);
    Node *b = child(a, "/a/b");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->isLeaf());
    EXPECT_EQ(b->parent(), a);
    ASSERT_TRUE(child(b, "/a/b/file"));
    EXPECT_TRUE(child(b, "/a/b/file")->isLeaf());
    EXPECT_EQ(child(b, "/a/b/file")->parent(), b);
    EXPECT_EQ(child(root, "/top")->parent(), root);
    // Only results are counted, not the folders a and b made to hold them.
    EXPECT_EQ(plan.numberOfSearchResults(), 2u);
    EXPECT_EQ(RSSearchController::existingNodeForPath("/a/b", root), b);
    EXPECT_EQ(RSSearchController::existingNodeForPath("/x", root), nullptr);
}

TEST_F(PlanController, FolderSizesAreTheSumsOfTheirResultsAndTheTreeIsLargestFirst)
{
    run("/src",
        {{result("/src/x/one", 100), result("/src/x/y/two", 250), result("/src/x/y/three", 50)},
         {result("/src/z/four", 1000), result("/src/five", 3)}});
    Node *root = plan.sourceNode();
    // The order is by total at each level: z 1000, x 400, five 3; within x, y 300 before one 100;
    // within y, two 250 before three 50.
    EXPECT_EQ(shape(root), "z(four) x(y(two three) one) five");
    Node *x = child(root, "/src/x");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->size(), 400u);
    EXPECT_EQ(child(x, "/src/x/y")->size(), 300u);
    EXPECT_EQ(child(root, "/src/z")->size(), 1000u);
    // The root's total is 1000 + 400 + 3 = 1403.
    EXPECT_EQ(plan.sizeOfNode(root), 1403u);
    // The flat list follows the list order: largest first, then by name.
    plan.setTableSortDescriptors({{"displayName", true}});
    std::vector<std::string> names;
    // The single descriptor sorts by name, ascending, whatever the sizes: five (3 bytes) comes
    // before four (1000 bytes). The tree keeps its own order by size.
    plan.withList([&](const auto &list) {
        for (const auto &n : list)
            names.push_back(n->displayName());
    });
    EXPECT_EQ(names, (std::vector<std::string>{"five", "four", "one", "three", "two"}));
}

TEST_F(PlanController, ItemsOfOnePackageBecomeOneResult)
{
    plan.setSourcePath("/s");
    plan.beginSearch();
    const std::string app = "/s/Tool.app";
    // The return value counts new lines in the flat list. The first item of a package adds one;
    // the second joins that line and gives 0.
    EXPECT_EQ(plan.addSearchResults({result(
                  app + "/Contents/Resources/de.lproj", 40, {{"KRContainingBundlePath", app}})}),
              1u);
    EXPECT_EQ(plan.addSearchResults({result(
                  app + "/Contents/Resources/fr.lproj", 60, {{"KRContainingBundlePath", app}})}),
              0u);
    plan.endSearch();
    ASSERT_TRUE(pumpUntil([&] { return recorder.finished == 1; }));
    ASSERT_EQ(plan.numberOfSearchResults(), 1u);
    std::shared_ptr<Node> merged;
    plan.withList([&](const auto &list) { merged = list.front(); });
    // The merged result takes the package's path and the sum 40 + 60 = 100, while the paths of the
    // two items stay available through workingPaths.
    EXPECT_EQ(merged->path(), app);
    EXPECT_EQ(merged->size(), 100u);
    const auto paths = merged->workingPaths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), app + "/Contents/Resources/de.lproj"),
              paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), app + "/Contents/Resources/fr.lproj"),
              paths.end());
}

TEST_F(PlanController, AnItemInsideAPackageResultMergesIntoIt)
{
    TempDir dir;
    const std::string app = dir.file("Viewer.app");
    std::filesystem::create_directories(app + "/Contents");
    // Gives the folder on disk the usual layout of an application package, with an Info.plist
    // below Contents.
    std::ofstream(app + "/Contents/Info.plist") << "<plist/>";
    plan.setSourcePath(dir.path());
    plan.beginSearch();
    // Here the package itself is the first result, with a size of its own. The later item adds to
    // it, 500 + 70 = 570, and gives no line of its own.
    EXPECT_EQ(plan.addSearchResults({result(app, 500)}), 1u);
    EXPECT_EQ(plan.addSearchResults(
                  {result(app + "/Contents/big.dat", 70, {{"KRContainingBundlePath", app}})}),
              0u);
    plan.endSearch();
    ASSERT_TRUE(pumpUntil([&] { return recorder.finished == 1; }));
    EXPECT_EQ(plan.numberOfSearchResults(), 1u);
    plan.withList([&](const auto &list) { EXPECT_EQ(list.front()->size(), 570u); });
}

TEST_F(PlanController, DuplicatesFollowANewMaster)
{
    plan.setSourcePath("/d");
    plan.beginSearch();
    plan.addSearchResults({result("/d/copy1", 5, {{"KRDuplicateOf", "/d/master"}}),
                           result("/d/copy2", 5, {{"KRDuplicateOf", "/d/master"}})});
    // Called after the copies were added, so it has to change results the plan already holds, and
    // both of them.
    plan.replaceDuplicateMaster("/d/master", "/d/newer");
    plan.endSearch();
    ASSERT_TRUE(pumpUntil([&] { return recorder.finished == 1; }));
    plan.withList([&](const auto &list) {
        for (const auto &n : list)
            EXPECT_EQ(n->duplicateOf(), "/d/newer");
    });
}

TEST_F(PlanController, AFolderIsMarkedWhenAllChildrenAreAndMixedWhenSomeAre)
{
    run("/m",
        {{result("/m/f/a", 1),
          result("/m/f/b", 1),
          result("/m/g/c", 1),
          result("/m/g/h/d", 1),
          result("/m/g/h/e", 1)}});
    Node *root = plan.sourceNode();
    Node *f = child(root, "/m/f");
    Node *g = child(root, "/m/g");
    Node *h = child(g, "/m/g/h");
    // Only leaves are marked through this helper; the states of the folders above are then worked
    // out from their children. The ASSERT leaves just the lambda when a path has no node.
    auto mark = [&](const std::string &path, bool on) {
        Node *n = RSSearchController::existingNodeForPath(path, root);
        ASSERT_TRUE(n) << path;
        plan.setStateForNode(on, n);
    };
    // A folder without children is marked.
    Node empty;
    // Without this the node could count as a leaf and report its own mark. As an empty folder it
    // has no unmarked child, which gives 1.
    empty.setLeaf(false);
    EXPECT_EQ(plan.stateForNode(&empty), 1);
    EXPECT_EQ(plan.stateForNode(f), 0);
    EXPECT_EQ(plan.stateForNode(root), 0);
    // g: c marked, h mixed (d marked, e not): mixed, not unmarked.
    mark("/m/g/c", true);
    mark("/m/g/h/d", true);
    EXPECT_EQ(plan.stateForNode(h), -1);
    // The children of g are 1 (c) and -1 (h). One mixed child is enough to make the parent mixed.
    EXPECT_EQ(plan.stateForNode(g), -1);
    // f: both marked; root: f marked, g mixed.
    mark("/m/f/a", true);
    mark("/m/f/b", true);
    EXPECT_EQ(plan.stateForNode(f), 1);
    // One fully marked child does not outweigh the mixed one: f is 1 and g is -1, so the root is
    // -1.
    EXPECT_EQ(plan.stateForNode(root), -1);
    // A folder's mark reaches everything below it.
    plan.setStateForNode(true, g);
    EXPECT_EQ(plan.stateForNode(h), 1);
    // Marking g also marked e, the last unmarked leaf. Since f was complete already, the root
    // becomes 1.
    EXPECT_EQ(plan.stateForNode(root), 1);
    plan.setStateForNode(false, root);
    EXPECT_EQ(plan.stateForNode(root), 0);
    EXPECT_EQ(plan.stateForNode(h), 0);
    plan.notifyDelegateOfMarkedChanges();
    // Six calls of setStateForNode came before, yet the count is 1: changing marks sends no
    // message, and callers have to notify once they are done.
    EXPECT_EQ(recorder.marks, 1);
}

TEST_F(PlanController, AMarkedResultWhoseFileWentIsNeitherValidNorMarked)
{
    TempDir dir;
    // Real files are needed, because validity depends on what is on disk when the question is
    // asked.
    ASSERT_TRUE(writeFileAtomic(dir.file("keep"), std::string("k")));
    ASSERT_TRUE(writeFileAtomic(dir.file("gone"), std::string("g")));
    ASSERT_TRUE(writeFileAtomic(dir.file("unmarked"), std::string("u")));
    run(dir.path(),
        {{result(dir.file("keep"), 1),
          result(dir.file("gone"), 1),
          result(dir.file("unmarked"), 1)}});
    plan.withList([&](const auto &list) {
        for (const auto &n : list)
            n->setState(n->displayName() != "unmarked");
    });
    std::filesystem::remove(dir.file("gone"));
    // Valid files are counted whether marked or not: keep and unmarked remain. The marked list
    // below needs both the mark and the file, which leaves only keep.
    EXPECT_EQ(plan.validFiles().size(), 2u);
    const auto marked = plan.markedFiles();
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0]->path(), dir.file("keep"));
}

TEST_F(PlanController, NothingIsTakenOutsideASearch)
{
    plan.setSourcePath("/n");
    EXPECT_EQ(plan.addSearchResults({result("/n/a", 1)}), 0u);
    run("/n", {{result("/n/a", 1)}});
    // Refused again once the search has ended, so a late batch cannot change a finished list.
    EXPECT_EQ(plan.addSearchResults({result("/n/b", 1)}), 0u);
    EXPECT_EQ(plan.numberOfSearchResults(), 1u);
    EXPECT_FALSE(plan.isWorking());
    EXPECT_EQ(plan.nodesToProcessCount(), 0u);
}

// A worker hook that holds the worker at its first placement until let go.
struct Gate
{
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, open = false;
    // Only the first caller is held; later calls return at once, so the worker gets through its
    // other nodes after the release. Waiting gives up the lock, which lets release() take it.
    void arrive()
    {
        std::unique_lock lock(m);
        if (reached)
            return;
        reached = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    // Blocks the test until the worker stands in the hook. It does not run the main loop, so no
    // completion message is delivered meanwhile.
    void waitReached()
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return reached; });
    }
    void release()
    {
        std::lock_guard lock(m);
        // The flag stays set and the wait checks it, so a release that comes before the wait is
        // not lost.
        open = true;
        cv.notify_all();
    }
};

TEST_F(PlanController, CancellingStopsPlacementAtTheNextNodeAndCountsNothingPending)
{
    Gate gate;
    // Atomic because the hook counts on the worker's thread while the test reads on its own.
    std::atomic<int> sorts{0};
    plan.setWorkerHook([&](const char *step, Node *) {
        if (std::string(step) == "place")
            gate.arrive();
        else if (std::string(step) == "sort")
            ++sorts;
    });
    plan.setSourcePath("/c");
    plan.beginSearch();
    Value::Array many;
    // Spreads 1000 files over ten folders of 100 each; f123, for example, goes into d3.
    for (int i = 0; i < 1000; ++i)
        many.push_back(result("/c/d" + std::to_string(i % 10) + "/f" + std::to_string(i), 1));
    plan.addSearchResults(many);
    gate.waitReached();
    // The node held in the hook still counts as pending, hence 1000 and not 999.
    EXPECT_EQ(plan.nodesToProcessCount(), 1000u);
    plan.cancelSearch();
    // The count falls to zero with the cancel itself, while the worker is still held, so it does
    // not depend on the worker noticing.
    EXPECT_EQ(plan.nodesToProcessCount(), 0u);
    // Must come after the cancel: a worker let go earlier could place many more nodes before it
    // saw it.
    gate.release();
    ASSERT_TRUE(pumpUntil([&] { return recorder.finished == 1; }));
    // A cancelled worker still does its sort, once, and reports completion.
    EXPECT_EQ(sorts.load(), 1);
    EXPECT_EQ(plan.nodesToProcessCount(), 0u);
    EXPECT_FALSE(plan.isWorking());
    // The flat list keeps what came; the tree got at most the first.
    EXPECT_EQ(plan.numberOfSearchResults(), 1000u);
    size_t leaves = 0;
    plan.withTree([&](Node *root) {
        for (const auto &folder : root->subnodes())
            leaves += folder->subnodes().size();
    });
    // The node already in the hook may still be placed after the release, so either 0 or 1 leaf is
    // right.
    EXPECT_LE(leaves, 1u);
}

TEST_F(PlanController, ANewSearchWaitsForThePreviousWorkerWhileTheLoopRuns)
{
    Gate gate;
    plan.setWorkerHook([&](const char *step, Node *) {
        if (std::string(step) == "place")
            gate.arrive();
    });
    int waits = 0;
    // Stands in for the pause between two checks, so it has to run the main loop itself. Otherwise
    // the first worker's completion would not be delivered and beginSearch would go on waiting.
    plan.setWaitHook([&](double seconds) {
        EXPECT_DOUBLE_EQ(seconds, 0.02);
        // The worker is freed only inside the first wait. A beginSearch that did not wait would
        // return with waits at 0 and the worker still held.
        if (++waits == 1)
            gate.release();
        RunLoop::main().runOnce(10ms);
    });
    plan.setSourcePath("/w");
    plan.beginSearch();
    plan.addSearchResults({result("/w/a", 1), result("/w/b", 2)});
    plan.endSearch();
    gate.waitReached();
    EXPECT_TRUE(plan.isWorking());
    plan.beginSearch();
    // It returned only after the first worker had reported completion.
    EXPECT_GE(waits, 1);
    EXPECT_EQ(recorder.finished, 1);
    // Beginning a search does not empty the tree; the first search's two results stay until
    // clearResults is called.
    EXPECT_EQ(plan.sourceNode()->subnodes().size(), 2u);
    plan.endSearch();
    ASSERT_TRUE(pumpUntil([&] { return recorder.finished == 2; }));
}

TEST_F(PlanController, TheWorkerThreadIsNamedWhileItWorks)
{
    Gate gate;
    plan.setWorkerHook([&](const char *step, Node *) {
        if (std::string(step) == "place")
            gate.arrive();
    });
    plan.setSourcePath("/t");
    plan.beginSearch();
    plan.addSearchResults({result("/t/a", 1)});
    // Reached before endSearch, so the worker places results while the search is still going on.
    // Holding it here keeps its thread alive while the names are read.
    gate.waitReached();
    int named = 0;
    // Linux lists each thread of the process here, with its name in comm. That name is cut after
    // 15 characters; "kr.rs.worker" has 12 and fits.
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        named += name == "kr.rs.worker";
    }
    EXPECT_EQ(named, 1);
    gate.release();
    plan.endSearch();
    ASSERT_TRUE(pumpUntil([&] { return recorder.finished == 1; }));
}

TEST_F(PlanController, FailuresAreLoggedWithTheirLocationAndTheWorkerGoesOnOrStops)
{
    std::mutex linesMutex;
    std::vector<std::string> lines;
    KRLogger::shared().setLocalWriter([&](const std::string &line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    standardUserDefaults()->set("log_level", Value(1));
    // Throws at two different places: during placement for one node only, and at the sort. The
    // first must cost just that node, the second ends the work.
    plan.setWorkerHook([&](const char *step, Node *node) {
        if (std::string(step) == "place" && node->displayName() == "bad")
            throw std::runtime_error("placement failed");
        if (std::string(step) == "sort")
            throw std::runtime_error("sort failed");
    });
    run("/e", {{result("/e/bad", 1), result("/e/good", 2)}});
    // Wait for the lines before detaching the writer, which refers to locals of this test and must
    // not outlive them.
    ASSERT_TRUE(KRLogFlush());
    standardUserDefaults()->remove("log_level");
    KRLogger::shared().setLocalWriter(nullptr);
    // The good result was still placed; the worker stopped at the sort and
    // still reported completion.
    EXPECT_EQ(shape(plan.sourceNode()), "good");
    EXPECT_EQ(recorder.finished, 1);
    std::lock_guard lock(linesMutex);
    int place = 0, stop = 0;
    for (const auto &line : lines) {
        // The text stops after "(0x" because the addresses that follow differ from run to run.
        // Each match adds 1, so the totals also show that neither failure was logged twice.
        place += line.find("-[RSSearchController workerThread]::1077 Exception: placement failed "
                           "Backtrace: (0x")
                 != std::string::npos;
        stop += line.find("-[RSSearchController workerThread]::1099 Exception: sort failed "
                          "Backtrace: (0x")
                != std::string::npos;
    }
    EXPECT_EQ(place, 1);
    EXPECT_EQ(stop, 1);
}

} // namespace
} // namespace kr::test
