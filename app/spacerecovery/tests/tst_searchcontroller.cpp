// The item search controller: its flags, the ignored names, the order of
// the delegate's messages on the main thread, and delegates that throw.

#include "searchtestutil.h"

using namespace kr;
using namespace kr::test;

namespace {

// Records each message before throwing, so the recorded order stays complete and can be checked
// like that of a well-behaved delegate. One method throws a std::runtime_error and the other a
// plain int, so a handler for std::exception alone would not be enough.
class ThrowingDelegate : public RecordingDelegate
{
public:
    void itemSearchWillBegin(KRItemSearchController *s) override
    {
        RecordingDelegate::itemSearchWillBegin(s);
        throw std::runtime_error("begin");
    }
    void itemSearchFoundResults(KRItemSearchController *s, const Value::Array &r) override
    {
        RecordingDelegate::itemSearchFoundResults(s, r);
        throw 42;
    }
};

} // namespace

TEST(ItemSearchController, IgnoredNamesWithAndWithoutSystemFiles)
{
    auto strict = KRItemSearchController::searchWithSource("/", true);
    auto allowed = KRItemSearchController::searchWithSource("/", false);
    // The smaller set has eleven names, of which four are checked here. The names in the second
    // loop are ignored only when the flag is true.
    EXPECT_EQ(allowed->ignored().size(), 11u);
    for (const char *name :
         {".fseventsd", ".Trashes", "Backups.backupdb", ".DocumentRevisions-V100"})
        EXPECT_TRUE(allowed->ignored().count(name)) << name;
    for (const char *name : {"System",
                             "bin",
                             "sbin",
                             "usr",
                             "Previous Systems.localized",
                             "Developer",
                             "boot",
                             "lib",
                             "lib32",
                             "lib64",
                             "libx32"}) {
        EXPECT_TRUE(strict->ignored().count(name)) << name;
        EXPECT_FALSE(allowed->ignored().count(name)) << name;
    }
    EXPECT_EQ(strict->searchPath(), "/");
    strict->setSource("/srv");
    EXPECT_EQ(strict->source(), "/srv");
}

TEST(ItemSearchController, CancelBeforeTheStartFinishesAtOnceAndWalksNothing)
{
    TempDir dir;
    writeFile(dir.file("a"), "x");
    SearchRun run = makeSearch(dir.path());
    EXPECT_EQ(run.search->elapsedTime(), 0);
    // Cancelling a search that has not started makes it finished at once. The later start still
    // sends Begin and Complete, so a delegate waiting for completion does not hang.
    run.search->cancel();
    EXPECT_TRUE(run.search->cancelled());
    EXPECT_TRUE(run.search->finished());
    // The counter belongs to the class and not to this search, so the test compares it with an
    // earlier reading and not with zero.
    const uint64_t before = KRItemSearchByCatalog::foldersReadFromDisk();
    run.search->findFilesLargerThan(0, std::nullopt);
    waitForCompletion({run.delegate.get()});
    ASSERT_EQ(run.delegate->events.size(), 2u);
    EXPECT_EQ(run.delegate->events.front().kind, SearchEvent::Begin);
    EXPECT_EQ(run.delegate->events.back().kind, SearchEvent::Complete);
    EXPECT_EQ(KRItemSearchByCatalog::foldersReadFromDisk(), before);
    // Nothing stays registered for the root.
    bool created = false;
    // The lookup creates a cache when none is registered and reports that in created. True
    // therefore shows that the cancelled search left none behind.
    KRItemSearchController::cacheForPath(dir.path(), &created);
    EXPECT_TRUE(created);
    // The lookup above registered a cache itself, which has to go before the folder does.
    KRItemSearchController::removeCacheForPath(dir.path());
}

TEST(ItemSearchController, MessagesArriveOnTheMainThreadStartFirstCompletionLast)
{
    TempDir dir;
    for (int i = 0; i < 5; ++i) {
        makeDir(dir.file("d" + std::to_string(i)));
        writeFile(dir.file("d" + std::to_string(i) + "/f"), "data");
    }
    SearchRun run = runSearch(dir.path(), [](auto &s) { s.enumerate(false); });
    EXPECT_FALSE(run.delegate->offMainThread);
    EXPECT_TRUE(run.delegate->wellOrdered());
    EXPECT_EQ(run.delegate->events.front().kind, SearchEvent::Begin);
    // Five folders and one file in each give ten results; the root itself is not reported.
    EXPECT_EQ(run.delegate->allResults().size(), 10u);
    EXPECT_TRUE(run.search->finished());
    EXPECT_GT(run.search->elapsedTime(), 0);
}

TEST(ItemSearchController, AThrowingDelegateStillGetsTheRest)
{
    TempDir dir;
    makeDir(dir.file("a"));
    makeDir(dir.file("b"));
    writeFile(dir.file("a/1"), "1");
    writeFile(dir.file("b/2"), "2");
    auto search = KRItemSearchController::searchWithSource(dir.path(), true);
    auto delegate = std::make_shared<ThrowingDelegate>();
    search->setDelegate(delegate);
    search->enumerate(false);
    waitForCompletion({delegate.get()});
    EXPECT_TRUE(delegate->wellOrdered());
    // Each folder read gives one batch, so a throw from one batch does not keep the following ones
    // from arriving.
    EXPECT_EQ(delegate->batchSizes().size(), 3u); // root, a, b
    // The four are the folders a and b and the files a/1 and b/2.
    EXPECT_EQ(delegate->allResults().size(), 4u);
}

TEST(ItemSearchController, AGoneDelegateIsNotCalled)
{
    TempDir dir;
    auto search = KRItemSearchController::searchWithSource(dir.path(), true);
    {
        // This is the only owning reference. The search does not keep its delegate alive, so
        // leaving the block destroys it and delegate() returns null.
        auto delegate = std::make_shared<RecordingDelegate>();
        search->setDelegate(delegate);
    }
    EXPECT_EQ(search->delegate(), nullptr);
    // With no delegate to record a completion, the test has to watch finished() and run the main
    // loop itself.
    search->enumerate(false);
    // Run until the search is over; nothing can be delivered.
    while (!search->finished())
        RunLoop::main().runOnce(std::chrono::seconds(5));
}
