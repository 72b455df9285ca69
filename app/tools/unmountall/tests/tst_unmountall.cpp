// The unmount-all sequencer over the fake device source and an arbitration
// that answers each unmount the way the test says: order, delegate answers,
// failures, forcing, and media that change or vanish on the way.

#include "app/tools/unmountall/unmountall.h"
#include "framework/product/productlogger.h"
#include "framework/product/standarddefaults.h"
#include "media/devicesource_fake.h"
#include "platform/plist.h"
#include "platform/queue.h"
#include "platform/runloop.h"

#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kr;
using namespace kr::media;
using namespace kr::tools;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// Runs KRUnmountAllController against an in-memory set of devices and checks which unmounts it
// asks for, in what order, and what its completion reports. A test puts mounts into the fake
// source, waits until the media model shows them, then starts a sequencer. Its unmount requests
// land in AnsweringArbitration, which records them and may post an outcome to the main queue for
// the controller. The test turns the main run loop itself, through waitFor or pump, so a result
// has to be waited for before it is checked. Fake, controller and arbitration are tied together by
// raw pointers that SetUp fills in.
constexpr int32_t kBusy = (3 << 14) | 16;

// Minors must differ between devices, because unmountInTable tells mounts apart by major and
// minor, and the major is 8 throughout.
Value device(const std::string &name, uint32_t minor, bool whole, const std::string &parent = {})
{
    Value::Dictionary props{{"Size", Value(uint64_t(1) << 30)},
                            {"Preferred Block Size", Value(512u)},
                            {"Writable", Value(true)},
                            {"Whole", Value(whole)},
                            {"Leaf", Value(!whole)},
                            {"Content", Value(whole ? "GUID_partition_scheme" : "Linux")},
                            {"Content Hint", Value(whole ? "" : "Linux")}};
    Value d = Value::dictionary({{"name", Value(name)},
                                 {"major", Value(8u)},
                                 {"minor", Value(minor)},
                                 {"properties", Value(std::move(props))},
                                 {"interconnect", Value("USB")},
                                 {"location", Value("External")}});
    // A whole disk gets no "parent" key at all, rather than an empty one.
    if (!parent.empty())
        d.set("parent", Value(parent));
    return d;
}

// sdb: partitions sdb1, sdb2 and sdb3; sdb3 carries a volume of its own
// (sdb3v). sdc: one partition.
std::string fixture()
{
    Value devices = Value::array({
        device("sdb", 16, true),
        device("sdb1", 17, false, "sdb"),
        device("sdb2", 18, false, "sdb"),
        device("sdb3", 19, false, "sdb"),
        device("sdb3v", 20, false, "sdb3"),
        device("sdc", 32, true),
        device("sdc1", 33, false, "sdc"),
    });
    auto xml = encodeXmlPlist(Value::dictionary({{"devices", devices}}));
    return xml ? *xml : std::string();
}

// Builds the argument of the completion callback: status 0 reports a finished unmount, kBusy a
// failed one.
Value outcome(const std::string &dev, int32_t status)
{
    return Value::dictionary({{"op", "unmount"}, {"dev", dev}, {"status", int64_t(status)}});
}

// Answers each unmount on a later turn: unmounted (the mount table loses the
// entry), busy, or nothing at all; or refuses to start it.
class AnsweringArbitration : public MediaArbitration
{
public:
    // Busy and Silent both return 0 from unmount, so the start counts as accepted: Busy reports a
    // failure later, Silent never reports. Refuse is the one answer that fails in the call itself.
    enum class Answer { Unmount, Busy, Silent, Refuse };

    // Like eject, claim and release below, this starts nothing and just returns a non-zero code,
    // as a refused unmount does.
    int mount(const std::string &, const std::optional<std::string> &) override { return 45; }
    // Returns 0 once the unmount counts as started and posts the result separately, so the caller
    // sees the call return before any completion arrives. The request is recorded before the
    // answer is looked at, which is why refused names show up in requests too.
    int unmount(const std::string &name, bool force, bool) override
    {
        Answer answer = Answer::Unmount;
        {
            // The lock covers the recording and the lookup only. It is released before onUnmount
            // runs, so a hook may take the mutex itself.
            std::lock_guard lock(mutex);
            requests.push_back(name);
            forced.push_back(force);
            // A name without an entry keeps the default and is unmounted, so a test lists just the
            // media that should behave differently.
            if (auto it = answers.find(name); it != answers.end())
                answer = it->second;
        }
        // Refusal comes before the hook, so onUnmount sees accepted requests only.
        if (answer == Answer::Refuse)
            return 16;
        if (onUnmount)
            onUnmount(name);
        if (answer == Answer::Silent)
            return 0;
        Queue::main().async([this, name, answer] {
            // The mount goes from the table before success is reported, so the source already
            // agrees when the controller handles status 0. A Busy answer leaves the table alone
            // and the medium stays mounted.
            if (answer == Answer::Unmount)
                unmountInTable(name);
            controller->handleArbitrationCallback(
                "mediaOperationDidComplete:", outcome(name, answer == Answer::Busy ? kBusy : 0));
        });
        return 0;
    }
    int eject(const std::string &) override { return 45; }
    int claim(const std::string &) override { return 45; }
    int release(const std::string &) override { return 45; }
    bool isClaimed(const std::string &) override { return false; }

    // Asks the fake for an entry under this name merely to learn its major and minor, then keeps
    // the mounts that differ in either. With sdb1 (8:17) and sdb2 (8:18) mounted, unmounting sdb1
    // leaves the 8:18 entry. If the fake gives no entry for the name, the table stays as it was.
    void unmountInTable(const std::string &name)
    {
        std::vector<MountEntry> left;
        for (const auto &entry : fake->mounts()) {
            auto gone = fake->mountEntryFor(name, entry.mountPoint, "ext4");
            if (!gone || gone->major != entry.major || gone->minor != entry.minor)
                left.push_back(entry);
        }
        fake->setMounts(left);
    }

    std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<bool> forced;
    std::map<std::string, Answer> answers;
    // Called within unmount, before it returns. A hook that changes devices should queue the
    // change, so that it happens after the request was accepted.
    std::function<void(const std::string &)> onUnmount;
    FakeDeviceSource *fake = nullptr;
    ExtFSMediaController *controller = nullptr;
};

class UnmountAll : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto source = FakeDeviceSource::fromPlist(fixture());
        ASSERT_TRUE(source.ok());
        // The raw pointer has to be taken before the source is moved into the controller, which
        // holds it from then on.
        fake = source->get();
        controller = ExtFSMediaController::create(std::move(*source));
        // Tests look media up by name and use the result unchecked, so the first listing must be
        // complete before any of them starts.
        ASSERT_TRUE(waitFor([&] { return controller->initialListingDone(); }));
        arbitration->fake = fake;
        arbitration->controller = controller.get();
        controller->setArbitration(arbitration);
    }
    // Queued answers capture the arbitration by raw pointer, so they have to run before the
    // fixture is destroyed. After that no sequencer may be left alive, whichever way the test
    // ended.
    void TearDown() override
    {
        pump();
        EXPECT_EQ(KRUnmountAllController::liveCount(), 0u);
    }

    // Must run on the main thread, since it turns the main run loop in slices of up to 20 ms
    // between checks. The condition is tested before the deadline, so one that already holds
    // returns true without running the loop.
    bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            RunLoop::main().runOnce(20ms);
        }
        return true;
    }
    // Lets the monitor thread settle and delivers what it posted.
    void pump()
    {
        controller->syncOnMonitor([] {});
        while (RunLoop::main().runOnce(0ms) > 0) {
        }
        // What was just delivered may have given the monitor thread more to do, so it is
        // synchronised a second time.
        controller->syncOnMonitor([] {});
        RunLoop::main().runOnce(250ms); // coalesced information updates
        while (RunLoop::main().runOnce(0ms) > 0) {
        }
    }
    MediaPtr medium(const std::string &name) { return controller->mediaWithBSDName(name); }
    // Adds to the mounts already there, in the order given, so a test can make the table's order
    // differ from the drive's. The names must exist in the fixture. A failed ASSERT leaves only
    // this helper, not the calling test.
    void mount(const std::vector<std::string> &names)
    {
        std::vector<MountEntry> entries = fake->mounts();
        for (const auto &name : names) {
            auto entry = fake->mountEntryFor(
                name, "/media/" + name, "ext4", FsStats{4096, 100, 50, 50, 10, 5});
            ASSERT_TRUE(entry);
            entries.push_back(*entry);
        }
        fake->setMounts(entries);
        ASSERT_TRUE(waitFor([&] {
            for (const auto &name : names)
                if (!medium(name)->isMounted())
                    return false;
            return true;
        }));
        pump();
    }

    struct Outcome
    {
        // More than one call would mean a repeated completion; run expects exactly one.
        int calls = 0;
        bool failure = false;
        // Counts the shouldContinue questions and stays 0 when run gets no answer function.
        int asked = 0;
    };
    // Starts a sequencer on `name` and waits for its completion.
    Outcome run(const std::string &name,
                std::function<bool(int asked)> answer = nullptr,
                UnmountAllOptions options = {})
    {
        // Shared with the callbacks, so a completion that arrives after a timeout still writes to
        // live memory.
        auto out = std::make_shared<Outcome>();
        UnmountAllDelegate delegate;
        if (answer)
            delegate.shouldContinue
                = [out, answer](const MediaPtr &) { return answer(++out->asked); };
        // Captures no test state by reference, for the same reason.
        delegate.didComplete = [out](const MediaPtr &, bool failure) {
            ++out->calls;
            out->failure = failure;
        };
        options.controller = controller;
        KRUnmountAllController::unmountAllWithMedia(medium(name), delegate, options);
        EXPECT_EQ(out->calls, 0); // never before the caller has returned
        EXPECT_TRUE(waitFor([&] { return out->calls > 0; }));
        // Gives a second completion the chance to arrive before the count is checked.
        pump();
        EXPECT_EQ(out->calls, 1);
        return *out;
    }
    std::vector<std::string> requests()
    {
        std::lock_guard lock(arbitration->mutex);
        return arbitration->requests;
    }

    FakeDeviceSource *fake = nullptr;
    std::shared_ptr<ExtFSMediaController> controller;
    std::shared_ptr<AnsweringArbitration> arbitration = std::make_shared<AnsweringArbitration>();
};

TEST_F(UnmountAll, ChildrenInTheDrivesOrderThenTheDrive)
{
    // The mount order is shuffled on purpose: the expected order can then come only from the
    // device tree.
    mount({"sdb", "sdb2", "sdb1", "sdb3v", "sdb3"});
    const Outcome o = run("sdb");
    EXPECT_FALSE(o.failure);
    // A partition's own volume before the partition, the drive last.
    EXPECT_THAT(requests(), ElementsAre("sdb1", "sdb2", "sdb3v", "sdb3", "sdb"));
    for (const char *name : {"sdb", "sdb1", "sdb2", "sdb3", "sdb3v"})
        EXPECT_FALSE(medium(name)->isMounted()) << name;
}

TEST_F(UnmountAll, APartitionsChildrenGoFirst)
{
    // sdb1 is a sibling of sdb3, not a child, so it has to stay mounted.
    mount({"sdb3", "sdb3v", "sdb1"});
    const Outcome o = run("sdb3");
    EXPECT_FALSE(o.failure);
    EXPECT_THAT(requests(), ElementsAre("sdb3v", "sdb3"));
    EXPECT_TRUE(medium("sdb1")->isMounted());
}

TEST_F(UnmountAll, NothingMountedCompletesWithoutAsking)
{
    const Outcome o = run("sdb", [](int) { return true; });
    EXPECT_FALSE(o.failure);
    EXPECT_EQ(o.asked, 0);
    EXPECT_TRUE(requests().empty());
}

TEST_F(UnmountAll, TheDelegateCanStopBeforeTheNextUnmount)
{
    mount({"sdb1", "sdb2", "sdb3"});
    // The first question gets asked = 1 and a yes, so sdb1 goes. The second gets 2 and a no, which
    // ends the run before sdb2 is requested. Stopping this way is not a failure.
    const Outcome o = run("sdb", [](int asked) { return asked < 2; });
    EXPECT_FALSE(o.failure);
    EXPECT_EQ(o.asked, 2);
    EXPECT_THAT(requests(), ElementsAre("sdb1"));
    EXPECT_FALSE(medium("sdb1")->isMounted());
    EXPECT_TRUE(medium("sdb2")->isMounted());
    EXPECT_TRUE(medium("sdb3")->isMounted());
}

TEST_F(UnmountAll, AThrowingQuestionCountsAsYes)
{
    mount({"sdb1", "sdb2"});
    // The function throws each time it is asked, so both requests show that an exception does not
    // stop the sequence.
    const Outcome o = run("sdb", [](int) -> bool { throw std::runtime_error("delegate"); });
    EXPECT_FALSE(o.failure);
    EXPECT_THAT(requests(), ElementsAre("sdb1", "sdb2"));
}

TEST_F(UnmountAll, ARefusedStartFailsAtOnceWithABeepWhenThereIsAHook)
{
    for (bool withHook : {true, false}) {
        SCOPED_TRACE(withHook);
        mount({"sdb1", "sdb2"});
        {
            std::lock_guard lock(arbitration->mutex);
            // Requests from the previous round are dropped, so the check below sees this round's
            // single attempt.
            arbitration->requests.clear();
            arbitration->answers = {{"sdb1", AnsweringArbitration::Answer::Refuse}};
        }
        int beeps = 0;
        UnmountAllOptions options;
        // Without a hook the option stays empty, and the refusal must still end in a failure.
        if (withHook)
            options.beep = [&] { ++beeps; };
        const Outcome o = run("sdb", nullptr, options);
        EXPECT_TRUE(o.failure);
        EXPECT_EQ(beeps, withHook ? 1 : 0);
        EXPECT_THAT(requests(), ElementsAre("sdb1"));
        EXPECT_TRUE(medium("sdb2")->isMounted());
    }
}

TEST_F(UnmountAll, AReportedFailureOfAListedMediumEndsWithFailure)
{
    mount({"sdb1", "sdb2"});
    // The start succeeds here and the failure comes through the callback, unlike a refusal. sdb2
    // must not be tried afterwards.
    arbitration->answers = {{"sdb1", AnsweringArbitration::Answer::Busy}};
    const Outcome o = run("sdb");
    EXPECT_TRUE(o.failure);
    EXPECT_THAT(requests(), ElementsAre("sdb1"));
    EXPECT_TRUE(medium("sdb1")->isMounted());
    EXPECT_TRUE(medium("sdb2")->isMounted());
}

TEST_F(UnmountAll, UnmountsAreForcedOnlyWhenTheCallerSaysSo)
{
    for (bool force : {false, true}) {
        // The first round unmounted sdc1, so it is mounted anew. The drive itself has no mount,
        // which makes the last recorded flag the one for sdc1.
        mount({"sdc1"});
        UnmountAllOptions options;
        options.force = force;
        run("sdc", nullptr, options);
        std::lock_guard lock(arbitration->mutex);
        EXPECT_EQ(arbitration->forced.back(), force);
    }
}

TEST_F(UnmountAll, AThrowingCompletionIsLogged)
{
    std::mutex linesMutex;
    std::vector<std::string> lines;
    // The writer refers to locals of this test, so it is taken out again before they go out of
    // scope.
    KRLogger::shared().setLocalWriter([&](const std::string &line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    standardUserDefaults()->set("log_level", Value(1));
    mount({"sdc1"});
    bool called = false;
    UnmountAllDelegate delegate;
    delegate.didComplete = [&](const MediaPtr &, bool) {
        called = true;
        throw std::runtime_error("completion broke");
    };
    UnmountAllOptions options;
    options.controller = controller;
    KRUnmountAllController::unmountAllWithMedia(medium("sdc"), delegate, options);
    ASSERT_TRUE(waitFor([&] { return called; }));
    // Lines have to be flushed to the writer before it is removed and the list is searched.
    ASSERT_TRUE(KRLogFlush());
    standardUserDefaults()->remove("log_level");
    KRLogger::shared().setLocalWriter(nullptr);
    std::lock_guard lock(linesMutex);
    bool found = false;
    for (const auto &line : lines)
        found = found
                || line.find("unmountAll delegate exception completion broke") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST_F(UnmountAll, AMediumDroppedByAChildChangeStillMovesTheSequenceOn)
{
    mount({"sdb1", "sdb2"});
    // While sdb1's unmount runs, sdb1 leaves the drive: the rebuilt list no
    // longer holds it, and its Unmounted notice must still move on.
    arbitration->onUnmount = [&](const std::string &name) {
        if (name == "sdb1")
            Queue::main().async([this] { fake->removeDevice("sdb1"); });
    };
    // No completion callback comes for sdb1, so only its removal can move the sequence on to sdb2.
    arbitration->answers = {{"sdb1", AnsweringArbitration::Answer::Silent}};
    const Outcome o = run("sdb");
    EXPECT_FALSE(o.failure);
    EXPECT_THAT(requests(), ElementsAre("sdb1", "sdb2"));
    EXPECT_FALSE(medium("sdb2")->isMounted());
}

TEST_F(UnmountAll, TheRootDisappearingEndsWithFailure)
{
    // The drive's own volume is being unmounted when the drive goes.
    mount({"sdc"});
    // With no answer to the unmount, the removal queued by the hook is what ends the run.
    arbitration->answers = {{"sdc", AnsweringArbitration::Answer::Silent}};
    arbitration->onUnmount
        = [&](const std::string &) { Queue::main().async([this] { fake->removeDevice("sdc"); }); };
    EXPECT_TRUE(run("sdc").failure);
}

TEST_F(UnmountAll, ASequencerWithoutDelegateMessagesStillUnmounts)
{
    mount({"sdb1", "sdb2"});
    // No didComplete is set, so the live count falling to 0 is the sign that the sequencer has
    // finished.
    KRUnmountAllController::unmountAllWithMedia(medium("sdb"), {}, {false, nullptr, controller});
    ASSERT_TRUE(waitFor([&] { return KRUnmountAllController::liveCount() == 0; }));
    pump();
    EXPECT_FALSE(medium("sdb1")->isMounted());
    EXPECT_FALSE(medium("sdb2")->isMounted());
}

} // namespace
