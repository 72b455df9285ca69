// The space-recovery pane's logic with recording item searches: the plans in
// tab order and their stored states, the expert plan, the searches a run
// prepares from the settings, the state texts of states 0 to 4, the end of a
// run (results, nothing found, cancelled), the finishing text while plans
// still place results, and the button strip arithmetic.

#include "app/spacerecovery/recoverspacerun.h"
#include "framework/product/productlogger.h"
#include "framework/product/standarddefaults.h"
#include "platform/delayedcalls.h"
#include "platform/fileio.h"
#include "platform/runloop.h"
#include "tests/support/tempdir.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

namespace kr::test {
namespace {

using namespace std::chrono_literals;

// The run's clock always returns this value, so cutoff dates can be compared exactly: 7 days
// before it is 1799395200.
constexpr double kNow = 1.8e9; // seconds since 1970

// Counts are checked in English: the shared formatters take the locale when
// first used, so it is set before any test runs.
class EnglishNumbers : public ::testing::Environment
{
public:
    // The last argument replaces a value already set. LC_ALL outranks LANG and the other LC_
    // variables, so the caller's environment can't change the expected texts.
    void SetUp() override { setenv("LC_ALL", "en_US.UTF-8", 1); }
};
// Registered while statics are initialized, so it is in place before the tests start. GoogleTest
// takes ownership of the object and deletes it.
[[maybe_unused]] const auto *const kEnglish
    = ::testing::AddGlobalTestEnvironment(new EnglishNumbers);

// One plan method as it was received. The methods below fill it by position, so the members must
// keep their order; arguments a method doesn't have stay at their defaults, as bytes is 0 for
// "orphans".
struct Call
{
    std::string selector;
    uint64_t bytes = 0;
    std::optional<Value::Date> date;
    std::vector<std::string> list;
    bool flag = false;
};

// An item search that records the plan method it was sent; the test
// delivers its reports through the real delivery path.
class RecordingSearch : public KRItemSearchController
{
public:
    // `log` is borrowed from the fixture and shared by all searches of a run, which is what makes
    // the order of calls across plans visible.
    RecordingSearch(std::string source, bool ignoring, std::vector<Call> *log)
        : KRItemSearchController(std::move(source), ignoring)
        , m_log(log)
        , ignoringSystem(ignoring)
    {}
    void findFilesLargerThan(uint64_t bytes, std::optional<Value::Date> before) override
    {
        record({"large", bytes, before});
    }
    void findDuplicateFilesLargerThan(uint64_t bytes) override { record({"dupes", bytes}); }
    void findOrphanedItemsAccessedBefore(std::optional<Value::Date> d) override
    {
        record({"orphans", 0, d});
    }
    void findTemporaryItemsAccessedBefore(std::optional<Value::Date> d) override
    {
        record({"temp", 0, d});
    }
    void findCacheItemsAccessedBefore(std::optional<Value::Date> d) override
    {
        record({"cache", 0, d});
    }
    void findLocalizations(const std::vector<std::string> &keep) override
    {
        record({"local", 0, {}, keep});
    }
    void findFatBinariesIgnoringArchVariants(bool ignore,
                                             const std::vector<std::string> &x) override
    {
        record({"univ", 0, {}, x, ignore});
    }
    // Takes the place of a real walk: it marks the search started and notes the call, but finds
    // nothing. Start, results and completion reach the run only when a test queues them.
    void record(Call c)
    {
        markStarted();
        // Copied before the next line moves the call into the log, which would leave c.selector
        // unspecified.
        selector = c.selector;
        m_log->push_back(std::move(c));
    }
    std::vector<Call> *m_log;
    bool ignoringSystem;
    std::string selector;
};

// Texts, finishes and transitions are kept in order, so back() is the latest and the whole history
// can be searched. The flags keep only their last value.
struct RecordingView : RSRecoverSpaceView
{
    void setStateText(const std::string &t) override { stateTexts.push_back(t); }
    void setProgressText(const std::string &t) override { progressTexts.push_back(t); }
    void setActionButtonHidden(bool h) override { actionHidden = h; }
    void setMessageViewHidden(bool h) override { messageHidden = h; }
    void setTabsEnabled(bool e) override { tabsEnabled = e; }
    // Kept apart from operationDidFinish(), because a run that found nothing ends with a message
    // and a cancelled one without, and the tests must tell these ends apart.
    void finishWithMessage(bool success, const std::string &message) override
    {
        finishes.push_back({success, message});
    }
    void operationDidFinish() override { ++plainFinishes; }
    // helpExists lets a test play a missing help book; the attempt is recorded either way.
    bool openHelp(const std::string &anchor) override
    {
        helpOpened.push_back(anchor);
        return helpExists;
    }
    void transition(const std::string &name) override { transitions.push_back(name); }

    std::vector<std::string> stateTexts, progressTexts, helpOpened, transitions;
    std::vector<std::pair<bool, std::string>> finishes;
    int plainFinishes = 0;
    bool actionHidden = true, messageHidden = true, tabsEnabled = true, helpExists = true;
};

// Runs the main loop in slices of 5 ms until the condition holds. The condition is tested first,
// so one that already holds returns true without running the loop. After the limit it returns
// false, which turns a run that hangs into a failed assertion. It measures with the steady clock,
// so a manual DelayedCalls clock doesn't stop the limit.
bool pumpUntil(const std::function<bool()> &done, std::chrono::seconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        RunLoop::main().runOnce(5ms);
    }
    return true;
}

class RecoverSpaceRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Registered before the run is made, so the run never sees the settings without their
        // defaults.
        settings.registerDefaults(RSSearchOptionsController::defaults());
        run = std::make_unique<RSRecoverSpaceRun>(settings, view);
        run->setClock([] { return kNow; });
        // The fixture keeps each search the run asks for, in order of creation. Tests reach them
        // by index, so searches[0] belongs to the first plan that is switched on.
        run->setSearchFactory([this](const std::string &source, bool ignoring) {
            auto s = std::make_shared<RecordingSearch>(source, ignoring, &calls);
            searches.push_back(s);
            return s;
        });
    }
    void TearDown() override
    {
        // The run goes first, while the view and settings it was given still exist. The
        // delayed-call clock is shared by the process, so a manual clock left by one test would
        // stall the next.
        run.reset();
        DelayedCalls::main().useRealClock();
    }
    // Tags in the order the run keeps its plans, which is the order of the tabs and not that of
    // the numbers.
    std::vector<int32_t> tags() const
    {
        std::vector<int32_t> out;
        for (const auto &p : run->searchControllers())
            out.push_back(p->tag());
        return out;
    }
    std::vector<int32_t> onTags() const
    {
        std::vector<int32_t> out;
        for (const auto &p : run->searchControllers())
            if (p->state())
                out.push_back(p->tag());
        return out;
    }
    // Every search begins, sends `results` (on the first search) and ends.
    void finishSearches(const Value::Array &results = {})
    {
        // All searches begin before any result is sent or any search ends, so the run can't finish
        // early with some of its searches not yet begun.
        for (const auto &s : searches)
            s->queueStart();
        // The first search belongs to the large-file plan unless a test switched that plan off.
        if (!results.empty())
            searches.front()->addResults(results);
        for (const auto &s : searches)
            s->queueCompletion();
        // Three things must hold: every search has ended, no plan is still placing results, and
        // the run has left Searching. The end of the searches alone is not enough, since workers
        // may still be busy. A failure here returns from this helper only; the calling test goes
        // on.
        ASSERT_TRUE(pumpUntil([&] {
            for (const auto &s : searches)
                if (!s->finished())
                    return false;
            for (const auto &p : run->searchControllers())
                if (p->isWorking())
                    return false;
            return run->searchState() != RSRecoverSpaceRun::Searching;
        }));
    }

    // The order of these members matters. The settings live in the folder of `dir`, so they never
    // touch the user's own, and the run uses both settings and view. Destruction goes the other
    // way round, so the searches are released before the `calls` they point to.
    TempDir dir;
    Defaults settings{"com.quenmoor.rstest", dir.path()};
    RecordingView view;
    std::unique_ptr<RSRecoverSpaceRun> run;
    std::vector<Call> calls;
    std::vector<std::shared_ptr<RecordingSearch>> searches;
};

TEST_F(RecoverSpaceRun, PlansAreInTabOrderWithLargeAndDuplicateFilesOnByDefault)
{
    EXPECT_EQ(tags(), (std::vector<int32_t>{0, 1, 4, 5, 3, 2}));
    EXPECT_EQ(onTags(), (std::vector<int32_t>{0, 1}));
    // Plan 2 is in the list although it is hidden, so code that walks the plans must ask
    // isHidden() and not rely on its absence.
    EXPECT_TRUE(run->isHidden(run->searchControllerForTag(2)));
    EXPECT_EQ(RSRecoverSpaceRun::labelForTag(3), "Cache/Temporary Items");
    EXPECT_EQ(RSRecoverSpaceRun::imageForTag(5), "vesk_univ.png");
    EXPECT_EQ(RSRecoverSpaceRun::imageForTag(9), "No Icon.png");
    // Switching a plan stores every plan's state by decimal tag.
    run->setPlanState(run->searchControllerForTag(4), true);
    const Value::Dictionary stored = settings.dictionary("RSTabStatesByTag");
    // Only plan 4 was switched, yet all six states are written.
    EXPECT_EQ(stored.size(), 6u);
    EXPECT_TRUE(stored.at("4").toBool());
    EXPECT_FALSE(stored.at("5").toBool());
}

TEST_F(RecoverSpaceRun, TheExpertPlanIsOffWhileHiddenAndComesBackWithItsStoredState)
{
    settings.set("EnableExpertTools", Value(true));
    // The run has to be told; after changing the setting, each step here calls
    // expertToolsDidChange() before it looks at the plans.
    run->expertToolsDidChange();
    run->setPlanState(run->searchControllerForTag(2), true);
    EXPECT_EQ(onTags(), (std::vector<int32_t>{0, 1, 2}));
    settings.set("EnableExpertTools", Value(false));
    run->expertToolsDidChange();
    EXPECT_EQ(onTags(), (std::vector<int32_t>{0, 1}));
    // Hiding switches the plan off but leaves its stored state alone, which is how it can come
    // back on below.
    EXPECT_TRUE(settings.dictionary("RSTabStatesByTag").at("2").toBool());
    settings.set("EnableExpertTools", Value(true));
    run->expertToolsDidChange();
    EXPECT_EQ(onTags(), (std::vector<int32_t>{0, 1, 2}));
    // A switch while it is hidden stores it off.
    settings.set("EnableExpertTools", Value(false));
    run->expertToolsDidChange();
    // Switching any plan stores the current state of all of them. Plan 2 is off while hidden, so
    // its stored true is overwritten with false, and showing it again leaves 0, 1 and 5 on.
    run->setPlanState(run->searchControllerForTag(5), true);
    settings.set("EnableExpertTools", Value(true));
    run->expertToolsDidChange();
    EXPECT_EQ(onTags(), (std::vector<int32_t>{0, 1, 5}));
}

TEST_F(RecoverSpaceRun, ARunPreparesEachPlansSearchesFromTheSettings)
{
    settings.set("EnableExpertTools", Value(true));
    run->expertToolsDidChange();
    // Plans 0 and 1 are on by default, so with these four all six take part.
    for (int32_t tag : {2, 3, 4, 5})
        run->setPlanState(run->searchControllerForTag(tag), true);
    settings.set("RSLargeFileThreshold", Value(25));
    settings.set("RSLargeFileLastAccessedThreshold", Value(7));
    settings.set("RSDuplicateFileThreshold", Value(3));
    settings.set("RSCacheFileLastAccessedThreshold", Value(2));
    settings.set("RSSkippedLocalizations", Value::array({"de", "en"}));
    settings.set("RSKeep64Bit", Value(true));
    settings.set("RSKeep32Bit", Value(true));
    run->setFile(dir.path());
    // The first call puts an item cache for the folder in place, so that the call after
    // performAction() can show it was dropped.
    bool created = false;
    (void) KRItemSearchController::cacheForPath(dir.path(), &created);
    EXPECT_EQ(run->willPerformAction(), 0);
    run->performAction();
    // The item caches were flushed, so the run walks again.
    (void) KRItemSearchController::cacheForPath(dir.path(), &created);
    EXPECT_TRUE(created);
    std::vector<std::string> order;
    for (const auto &c : calls)
        order.push_back(c.selector);
    // The searches follow the tab order 0, 1, 4, 5, 3, 2, with plan 3 adding "temp" and then
    // "cache".
    EXPECT_EQ(
        order,
        (std::vector<std::string>{"large", "dupes", "local", "univ", "temp", "cache", "orphans"}));
    auto at = [](double seconds) { return Value::Date::fromUnixTime(seconds); };
    // The size settings count in units of 1,000,000 bytes, not 1,048,576: 25 gives 25,000,000 and
    // 3 gives 3,000,000.
    EXPECT_EQ(calls[0].bytes, 25000000u);
    // The age settings are days of 86400 seconds counted back from the run's clock: 7 days is
    // 604,800 seconds before kNow.
    EXPECT_EQ(calls[0].date, at(kNow - 7 * 86400.0));
    EXPECT_EQ(calls[1].bytes, 3000000u);
    EXPECT_EQ(calls[2].list, (std::vector<std::string>{"de", "en"}));
    // Keeping both flavors sets the flag and leaves the list empty.
    EXPECT_TRUE(calls[3].flag);
    EXPECT_TRUE(calls[3].list.empty());
    // One setting serves both searches of plan 3, so "temp" and "cache" get the same cutoff.
    EXPECT_EQ(calls[4].date, at(kNow - 2 * 86400.0));
    EXPECT_EQ(calls[5].date, at(kNow - 2 * 86400.0));
    // The cutoff for orphans follows none of the settings changed above: 15,552,000 seconds is 180
    // days of 86400 seconds.
    EXPECT_EQ(calls[6].date, at(kNow - 15552000.0));
    // Plan 3 has two searches; every search ignores system files.
    EXPECT_EQ(searches.size(), 7u);
    for (const auto &s : searches) {
        EXPECT_TRUE(s->ignoringSystem);
        EXPECT_EQ(s->source(), dir.path());
    }
    // Reports arrive with the search that sent them, so both searches of plan 3 must lead back to
    // the same plan.
    EXPECT_EQ(run->searchControllerForItemSearch(searches[4].get()),
              run->searchControllerForItemSearch(searches[5].get()));
    EXPECT_EQ(run->searchState(), RSRecoverSpaceRun::Searching);
    const std::string name = dir.path().substr(dir.path().rfind('/') + 1);
    EXPECT_EQ(view.progressTexts.front(), "Searching \"" + name + "\"\u2026");
    EXPECT_EQ(view.stateTexts.back(), "Searching \"" + name + "\"\u2026");
    EXPECT_FALSE(view.tabsEnabled);
    // Lets the run end in the normal way before TearDown() destroys it.
    finishSearches();
}

TEST_F(RecoverSpaceRun, AVolumeIsNamedByItsNameWhereverItIsMounted)
{
    const std::string folderName = dir.path().substr(dir.path().rfind('/') + 1);
    ASSERT_TRUE(run->selectedMediaDidChange("loop9p1", dir.path(), "Attic"));
    // The leading space belongs to the name, so it can follow a word directly, as in Searching
    // "Attic". With no name the whole string is empty and leaves no stray space.
    EXPECT_EQ(run->quotedSourceName(), " \"Attic\"");
    // A volume without a name: the folder it is mounted on.
    ASSERT_TRUE(run->selectedMediaDidChange("loop9p1", dir.path(), ""));
    EXPECT_EQ(run->quotedSourceName(), " \"" + folderName + "\"");
    // Its name read after it was selected names it from then on.
    run->sourceVolumeNameDidChange("Attic");
    EXPECT_EQ(run->quotedSourceName(), " \"Attic\"");
    // A folder is named by its own name, whatever was selected before.
    ASSERT_TRUE(run->selectedMediaDidChange("loop9p1", dir.path(), "Attic"));
    run->setFile(dir.path());
    EXPECT_EQ(run->quotedSourceName(), " \"" + folderName + "\"");
    // A volume name that arrives late must not rename a folder that was chosen in the meantime.
    run->sourceVolumeNameDidChange("Other");
    EXPECT_EQ(run->quotedSourceName(), " \"" + folderName + "\"");
    // An unmounted volume: no name at all.
    ASSERT_TRUE(run->selectedMediaDidChange("loop9p1", std::nullopt, "Attic"));
    EXPECT_EQ(run->quotedSourceName(), "");
}

TEST_F(RecoverSpaceRun, OnlyBothFlavorsKeptIgnoreArchVariants)
{
    // With only plan 5 on, the run makes a single search, and index 0 below is certain to be the
    // one meant.
    run->setPlanState(run->searchControllerForTag(0), false);
    run->setPlanState(run->searchControllerForTag(1), false);
    run->setPlanState(run->searchControllerForTag(5), true);
    settings.set("RSKeep64Bit", Value(true));
    settings.set("RSKeep32Bit", Value(false));
    // AllowSystemFiles reverses what the searches are told: here ignoringSystem is false, while
    // without the setting it is true.
    settings.set("AllowSystemFiles", Value(true));
    run->setFile(dir.path());
    run->performAction();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].flag);
    EXPECT_FALSE(searches[0]->ignoringSystem);
    finishSearches();
}

TEST_F(RecoverSpaceRun, TheCachePlanBeginsOnceAndEndsAfterBothSearches)
{
    run->setPlanState(run->searchControllerForTag(0), false);
    run->setPlanState(run->searchControllerForTag(1), false);
    run->setPlanState(run->searchControllerForTag(3), true);
    run->setFile(dir.path());
    run->performAction();
    ASSERT_EQ(searches.size(), 2u);
    RSSearchController *plan = run->searchControllerForTag(3);
    // Both searches report a start to the same plan. Were the second start to begin the plan anew,
    // results that had already arrived would be lost.
    searches[0]->queueStart();
    searches[1]->queueStart();
    searches[0]->addResults(Value::Array{
        Value::dictionary({{"path", dir.file("tmp/a")}, {"NSFileSize", uint64_t(1000)}})});
    searches[0]->queueCompletion();
    ASSERT_TRUE(pumpUntil([&] { return searches[0]->finished(); }));
    EXPECT_EQ(plan->numberOfSearchResults(), 1u);
    // One completion out of two must not end the plan.
    EXPECT_TRUE(plan->isSearching());
    searches[1]->addResults(Value::Array{
        Value::dictionary({{"path", dir.file("cache/b")}, {"NSFileSize", uint64_t(500)}})});
    searches[1]->queueCompletion();
    ASSERT_TRUE(pumpUntil([&] { return run->searchState() != RSRecoverSpaceRun::Searching; }));
    // Both batches stayed in the plan: it began only once.
    EXPECT_EQ(plan->numberOfSearchResults(), 2u);
    EXPECT_EQ(run->searchState(), RSRecoverSpaceRun::Results);
    EXPECT_EQ(run->foundItems(), 2u);
    // 1000 + 500 = 1500 bytes, shown as 1.5 KB because the texts count 1000 bytes to the KB.
    EXPECT_EQ(run->foundSize(), 1500u);
    EXPECT_EQ(view.stateTexts.back(),
              "2 items (1.5 KB) found. Review the results in each search type and mark the items "
              "you wish to remove or modify, or click Cancel to start a new search.");
    EXPECT_FALSE(view.messageHidden);
    EXPECT_EQ(view.transitions.back(), "transitionContentUp");
}

TEST_F(RecoverSpaceRun, StateTextsForOneAndManyItems)
{
    run->setFile(dir.path());
    EXPECT_EQ(*run->stateText(),
              "Welcome to the Lorvex\u2122 tool. Please select a volume or folder and a vesking "
              "plan, then click Search to begin.");
    EXPECT_EQ(run->recoverSpaceButtonTitle(), "Vesk Folder");
    run->performAction();
    Value::Array one{
        Value::dictionary({{"path", dir.file("big")}, {"NSFileSize", uint64_t(2500000)}})};
    finishSearches(one);
    EXPECT_EQ(view.stateTexts.back(),
              "1 item (2.5 MB) found. Mark the item if you wish to remove or modify it, or click "
              "Cancel to start a new search.");
    const std::string name = dir.path().substr(dir.path().rfind('/') + 1);
    // The whole history is searched, because another progress text may have followed this one
    // before the run ended.
    EXPECT_NE(std::find(view.progressTexts.begin(),
                        view.progressTexts.end(),
                        "Searching \"" + name + "\"\u2026 1 item (2.5 MB) found"),
              view.progressTexts.end());
    // Marks: one, none.
    ASSERT_TRUE(writeFileAtomic(dir.file("big"), std::string("x")));
    RSSearchController *plan = run->searchControllerForTag(0);
    // Marks are set on the node itself, inside withList(). The checks follow the call to
    // notifyDelegateOfMarkedChanges(), through which the run hears of the change.
    plan->withList([](const auto &list) { list.front()->setState(true); });
    plan->notifyDelegateOfMarkedChanges();
    EXPECT_EQ(run->searchState(), RSRecoverSpaceRun::Marked);
    EXPECT_FALSE(view.actionHidden);
    EXPECT_EQ(
        view.stateTexts.back(),
        "1 item (2.5 MB) marked. Click Vesk Folder to continue; to cancel, unmark all items.");
    plan->withList([](const auto &list) { list.front()->setState(false); });
    plan->notifyDelegateOfMarkedChanges();
    // Removing the last mark hides the button again, and the text differs from the one shown
    // before anything was marked.
    EXPECT_TRUE(view.actionHidden);
    EXPECT_EQ(view.stateTexts.back(),
              "No items are marked, click Cancel to start a new search or mark some items to "
              "continue.");
    // Sets the state by hand, without an operation, to see only what the update does with it: an
    // empty text and no message view.
    run->setSearchState(RSRecoverSpaceRun::Operating);
    run->updateUIForSearchState();
    EXPECT_EQ(view.stateTexts.back(), "");
    EXPECT_TRUE(view.messageHidden);
}

TEST_F(RecoverSpaceRun, ManyItemsUseEnglishGrouping)
{
    // The trailing slash must not lead to an empty name; the folder is still called "Projects"
    // below. It needn't exist, as the results are made up by the test.
    run->setFile("/data/Projects/");
    run->performAction();
    Value::Array many;
    for (int i = 0; i < 1234; ++i)
        many.push_back(Value::dictionary(
            {{"path", "/data/Projects/f" + std::to_string(i)}, {"NSFileSize", uint64_t(1000)}}));
    finishSearches(many);
    EXPECT_EQ(run->quotedSourceName(), " \"Projects\"");
    // 1234 results of 1000 bytes are 1,234,000 bytes, which the text rounds to 1.23 MB. The first
    // 25 characters cover the count and the size.
    EXPECT_EQ(view.stateTexts.back().substr(0, 25), "1,234 items (1.23 MB) fou");
}

TEST_F(RecoverSpaceRun, ARunThatFindsNothingEndsAtOnce)
{
    run->setFile(dir.path());
    run->performAction();
    finishSearches();
    EXPECT_EQ(run->searchState(), RSRecoverSpaceRun::NoItems);
    ASSERT_EQ(view.finishes.size(), 1u);
    EXPECT_FALSE(view.finishes[0].first);
    EXPECT_EQ(view.finishes[0].second, "No items found. Click Done to refine your search.");
    // The recording view only notes the message, so the test makes the call that moves the run
    // from NoItems to Finished.
    run->operationDidFinishSuccessfully(false);
    EXPECT_EQ(run->searchState(), RSRecoverSpaceRun::Finished);
    // performDone() returns the name of the transition and puts the run back to Welcome, ready for
    // another search.
    EXPECT_EQ(run->performDone(), "transitionToMainView");
    EXPECT_EQ(run->searchState(), RSRecoverSpaceRun::Welcome);
}

TEST_F(RecoverSpaceRun, CancellingShowsCancelingUntilEverySearchEnded)
{
    run->setFile(dir.path());
    run->performAction();
    for (const auto &s : searches)
        s->queueStart();
    // The queued starts arrive through the main loop, so this waits until cancel() meets two plans
    // that are really searching.
    ASSERT_TRUE(pumpUntil([&] {
        return run->searchControllerForTag(0)->isSearching()
               && run->searchControllerForTag(1)->isSearching();
    }));
    // Cancelling is only a request. The run stays in Searching until each search has reported its
    // end.
    EXPECT_TRUE(run->cancel());
    EXPECT_EQ(view.progressTexts.back(), "Canceling\u2026");
    EXPECT_EQ(run->searchState(), RSRecoverSpaceRun::Searching);
    searches[0]->queueCompletion();
    ASSERT_TRUE(pumpUntil([&] { return searches[0]->finished(); }));
    EXPECT_EQ(view.plainFinishes, 0);
    searches[1]->queueCompletion();
    // A cancelled run ends through operationDidFinish(), without a message, and not before the
    // second search is done.
    ASSERT_TRUE(pumpUntil([&] { return view.plainFinishes == 1; }));
    EXPECT_EQ(run->searchState(), RSRecoverSpaceRun::Finished);
    // Results of a cancelled run are dropped by the pane's finish.
    run->operationDidFinishSuccessfully(false);
    EXPECT_EQ(run->searchControllerForTag(0)->numberOfSearchResults(), 0u);
}

TEST_F(RecoverSpaceRun, AMediumChangeDuringARunIsOnlyLogged)
{
    std::mutex m;
    std::vector<std::string> lines;
    // The writer may be called from another thread, hence the lock around `lines`.
    KRLogger::shared().setLocalWriter([&](const std::string &line) {
        std::lock_guard lock(m);
        lines.push_back(line);
    });
    // The return value tells whether the medium was taken: true before the run, false while it
    // searches, when the source path must stay as it was.
    EXPECT_TRUE(run->selectedMediaDidChange("sdb1", std::string("/media/b")));
    EXPECT_EQ(run->recoverSpaceButtonTitle(), "Vesk Drive");
    EXPECT_EQ(run->sourcePath(), "/media/b");
    run->performAction();
    EXPECT_FALSE(run->selectedMediaDidChange("sdc1", std::string("/media/c")));
    EXPECT_EQ(run->sourcePath(), "/media/b");
    // Flushed before the lines are searched, so that the message is among them. The writer refers
    // to local variables and is removed before they go out of scope.
    ASSERT_TRUE(KRLogFlush());
    KRLogger::shared().setLocalWriter(nullptr);
    std::lock_guard lock(m);
    bool found = false;
    for (const auto &l : lines)
        found = found
                || l.find("Lorvex: ignoring media change event during an active search (sdc1).")
                       != std::string::npos;
    EXPECT_TRUE(found);
    finishSearches();
}

TEST_F(RecoverSpaceRun, SearchNeedsAPlanAndASource)
{
    // The argument makes up for a missing source but not for a missing plan: true is enough
    // without a file, yet with every plan switched off the answer is false.
    EXPECT_FALSE(run->allowsPerforming(false));
    EXPECT_TRUE(run->allowsPerforming(true));
    run->setFile(dir.path());
    EXPECT_TRUE(run->allowsPerforming(false));
    run->setPlanState(run->searchControllerForTag(0), false);
    run->setPlanState(run->searchControllerForTag(1), false);
    EXPECT_FALSE(run->allowsPerforming(true));
}

TEST_F(RecoverSpaceRun, TheResultsHelpOpensOnceWhenTheBookExists)
{
    view.helpExists = false;
    // With the book missing the call still returns true, but nothing is stored as seen, so the
    // next call tries again.
    EXPECT_TRUE(run->displayFileResultsHelp());
    EXPECT_FALSE(settings.boolean("HasSeenLXFileResultsHelp"));
    view.helpExists = true;
    EXPECT_TRUE(run->displayFileResultsHelp());
    EXPECT_TRUE(settings.boolean("HasSeenLXFileResultsHelp"));
    // Once seen, the call returns false and doesn't ask the view: helpOpened holds only the two
    // earlier attempts.
    EXPECT_FALSE(run->displayFileResultsHelp());
    EXPECT_EQ(view.helpOpened, (std::vector<std::string>{"lxfiletips", "lxfiletips"}));
}

TEST_F(RecoverSpaceRun, PendingPlacementsAreCountedEverySecond)
{
    // With a manual clock the repeating text moves on only through advance(), so its interval can
    // be checked without waiting.
    DelayedCalls::main().useManualClock();
    run->setFile(dir.path());
    run->performAction();
    RSSearchController *plan = run->searchControllerForTag(0);
    // A worker held at its first placement keeps 3 results pending.
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, open = false;
    plan->setWorkerHook([&](const char *step, RSSearchResultNode *) {
        // The other steps pass straight through; only a placement is held.
        if (std::string(step) != "place")
            return;
        std::unique_lock lock(m);
        reached = true;
        cv.notify_all();
        // Waiting gives up the lock, so the main thread can read `reached` and later set `open`.
        // The predicate also covers an `open` that was set before the wait began.
        cv.wait(lock, [&] { return open; });
    });
    Value::Array three;
    for (int i = 0; i < 3; ++i)
        three.push_back(Value::dictionary(
            {{"path", dir.file("p" + std::to_string(i))}, {"NSFileSize", uint64_t(1)}}));
    for (const auto &s : searches)
        s->queueStart();
    searches[0]->addResults(three);
    for (const auto &s : searches)
        s->queueCompletion();
    // Holds once the worker is stopped and both searches have ended. From then on only the three
    // placements keep the run in Searching.
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard lock(m);
        return reached && searches[0]->finished() && searches[1]->finished();
    }));
    DelayedCalls::main().advance(std::chrono::milliseconds(1));
    EXPECT_EQ(view.progressTexts.back(), "Finishing, 3 items pending update\u2026");
    view.progressTexts.clear();
    // The manual clock now stands at 901 ms, short of a second since the first text, so no new one
    // may appear. The next 100 ms complete the second.
    DelayedCalls::main().advance(std::chrono::milliseconds(900));
    EXPECT_TRUE(view.progressTexts.empty());
    DelayedCalls::main().advance(std::chrono::milliseconds(100));
    EXPECT_EQ(view.progressTexts.back(), "Finishing, 3 items pending update\u2026");
    {
        // The inner block frees the lock before notify_all(), so the worker can take it as soon as
        // it wakes.
        std::lock_guard lock(m);
        open = true;
    }
    cv.notify_all();
    // Only the finished placements let the run move on to its results.
    ASSERT_TRUE(pumpUntil([&] { return run->searchState() != RSRecoverSpaceRun::Searching; }));
    EXPECT_EQ(run->searchState(), RSRecoverSpaceRun::Results);
}

TEST_F(RecoverSpaceRun, AFailedSearchOnlyWritesItsDebugLine)
{
    std::mutex m;
    std::vector<std::string> lines;
    KRLogger::shared().setLocalWriter([&](const std::string &line) {
        std::lock_guard lock(m);
        lines.push_back(line);
    });
    // The level is set in the standard defaults, which other tests share, and not in the fixture's
    // own settings, so it is removed again below.
    standardUserDefaults()->set("log_level", Value(1));
    run->setFile(dir.path());
    run->performAction();
    Error e = Error::posix(13, "Permission denied");
    e.info["path"] = "/x/y";
    // An error doesn't end a search. finishSearches() still has to complete it, and the run then
    // ends as NoItems, like any run without results.
    searches[0]->queueError(e);
    finishSearches();
    ASSERT_TRUE(KRLogFlush());
    standardUserDefaults()->remove("log_level");
    KRLogger::shared().setLocalWriter(nullptr);
    EXPECT_EQ(run->searchState(), RSRecoverSpaceRun::NoItems);
    std::lock_guard lock(m);
    bool found = false;
    for (const auto &l : lines)
        found = found || l.find("'/x/y' failed with error: ") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST(RecoverSpaceButtons, CentredInA127PointStripWhateverTheWidth)
{
    // Each x is the origin plus half the space left of 127, rounded down to a whole point. Width
    // 80 leaves 47, half is 23.5, so x is 23. Width 150 leaves -23, half is -11.5, and x is -12:
    // rounding goes down, not towards zero. With origin -5 and width 100, -5 + 13.5 = 8.5 gives 8.
    const struct
    {
        double origin, width, x;
    } cases[] = {{0, 80, 23}, {0, 81, 23}, {10, 127, 10}, {0, 40, 43}, {-5, 100, 8}, {0, 150, -12}};
    for (const auto &c : cases)
        EXPECT_EQ(RSRecoverSpaceRun::centeredButtonX(c.origin, c.width), c.x) << c.width;
}

} // namespace
} // namespace kr::test
