// Mount, unmount, eject and claim requests of the media controller over the
// fake device source, a recording arbitration and a clock the test turns:
// the pending lists, the failure report and its texts, the time-out of each
// mount request and the claims without and with an arbitration.

#include "framework/bundleinfo.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/medialog.h"
#include "media/mediausers.h"
#include "media/tests/mediatestsupport.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "tests/support/tempdir.h"

#include <cerrno>
#include <mutex>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::media;
using kr::media::test::NotificationRecorder;
using namespace std::chrono_literals;

namespace {

// Statuses of this form carry a system error number in the low bits over the base 3 << 14, which
// is 49152. With 16, the number for a busy device, this one is 49168.
constexpr int32_t kBusy = (3 << 14) | 16;

// Builds one device record for the source's property list. The whole flag also decides the leaf
// flag and the content, so a record is either a partitioned disk or a Linux partition. Entries in
// extra land beside "properties", not inside it.
Value device(const std::string &name, uint32_t minor, bool whole, Value::Dictionary extra = {})
{
    // The size is widened to 64 bits before the shift and comes to 1073741824 bytes, 1 GiB.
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
                                 {"properties", Value(std::move(props))}});
    for (auto &[k, v] : extra)
        d.set(k, v);
    return d;
}

// An internal disk sda (one partition) and a USB disk sdb (two partitions).
std::string fixture()
{
    // Interconnect and location stand on the whole disks only; a partition is tied to its disk
    // through "parent". Whether a partition can be ejected must therefore be found out through its
    // disk, which the unmount tests depend on.
    Value internal
        = Value::dictionary({{"interconnect", Value("SATA")}, {"location", Value("Internal")}});
    Value usb
        = Value::dictionary({{"interconnect", Value("USB")}, {"location", Value("External")}});
    // The minor numbers follow the Linux scheme for sd disks, sixteen to a disk: sda begins at 0
    // and sdb at 16, so sdb2 is 18.
    Value devices = Value::array({
        device("sda", 0, true, internal.asDictionary()),
        device("sda1", 1, false, {{"parent", Value("sda")}}),
        device("sdb", 16, true, usb.asDictionary()),
        device("sdb1", 17, false, {{"parent", Value("sdb")}}),
        device("sdb2", 18, false, {{"parent", Value("sdb")}}),
    });
    auto xml = encodeXmlPlist(Value::dictionary({{"devices", devices}}));
    return xml ? *xml : std::string();
}

// One call as the arbitration received it. The two flags have a meaning for "unmount" only and
// stay false for the other operations.
struct Request
{
    std::string op;
    std::string name;
    bool force = false;
    bool eject = false;
};

// Writes down what it is asked and returns a preset answer at once. It never reports an outcome by
// itself, so an accepted request stays pending until the test passes an outcome to
// handleArbitrationCallback or changes the mount table.
class RecordingArbitration : public MediaArbitration
{
public:
    // The second argument is not recorded, so these tests cannot tell one value of it from
    // another.
    int mount(const std::string &name, const std::optional<std::string> &) override
    {
        return note({"mount", name});
    }
    int unmount(const std::string &name, bool force, bool eject) override
    {
        return note({"unmount", name, force, eject});
    }
    int eject(const std::string &name) override { return note({"eject", name}); }
    int claim(const std::string &name) override { return note({"claim", name}); }
    int release(const std::string &name) override { return note({"release", name}); }
    // Reads the set the test fills by hand. A call to claim() does not add to it, so a test can
    // pose as another process holding the disk.
    bool isClaimed(const std::string &name) override
    {
        std::lock_guard lock(mutex);
        return claimed.count(name) > 0;
    }

    // Returns a copy taken under the lock, so the caller can walk it while another thread records
    // a further request.
    std::vector<Request> requests()
    {
        std::lock_guard lock(mutex);
        return seen;
    }

    std::mutex mutex;
    std::vector<Request> seen;
    std::set<std::string> claimed;
    // What the controller gets back from a request: 0 accepts it, anything else refuses it. Tests
    // set it to 2 or EPERM to play a refusal.
    int answer = 0;

private:
    // Records first and answers afterwards, so a refused request appears in the list as well.
    int note(Request r)
    {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(r));
        return answer;
    }
};

// A clock the test turns: timers fire when it passes their time.
class TestTimers : public MediaTimers
{
public:
    // Stores the absolute time at which the timer is due: asked at 10 s with a delay of 30 s, it
    // is due at 40 s. The number is raised before use, so the first id is 1.
    uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        std::lock_guard lock(mutex);
        timers[++next] = {now + delay, std::move(fire)};
        return next;
    }
    // Erasing an id that has already fired or was never given out changes nothing in the map.
    void cancel(uint64_t id) override
    {
        std::lock_guard lock(mutex);
        timers.erase(id);
        ++cancels;
    }
    // Moves the clock and runs what has become due on the calling thread. The callbacks are
    // collected under the lock and run after it is let go, because one that calls schedule() or
    // cancel() would otherwise lock the same mutex twice. They run in the order of their ids, not
    // of their due times.
    void advance(std::chrono::milliseconds by)
    {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex);
            now += by;
            for (auto it = timers.begin(); it != timers.end();) {
                // The comparison includes equality: a timer due at 30 s fires when the clock
                // stands at exactly 30 s, which the 29 s plus 1 s step of the time-out test needs.
                if (it->second.first <= now) {
                    // The callback is moved out before the erase destroys its entry; erase then
                    // hands back the next entry to look at.
                    due.push_back(std::move(it->second.second));
                    it = timers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto &fire : due)
            fire();
    }
    // Timers neither fired nor cancelled. Tests expect 0 here to show that a finished or refused
    // request left no timer behind.
    size_t live()
    {
        std::lock_guard lock(mutex);
        return timers.size();
    }

    std::mutex mutex;
    std::chrono::milliseconds now{0};
    std::map<uint64_t, std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    uint64_t next = 0;
    int cancels = 0;
};

// A copy of one delivered notification, kept so that a test can look at it later. The name of the
// medium is empty if the notification's object is not a medium.
struct Posted
{
    std::string name;
    std::string bsdName;
    std::map<std::string, std::any> info;
};

// Ties a controller to the fakes and collects its notifications. The observers capture this, so a
// fixture has to stay where it was built; the tests hold it as a local variable and pass it on by
// reference.
struct Fixture
{
    Fixture(bool withArbitration = true)
    {
        // The observers are in place before the controller is created, so what it posts while
        // listing the devices is collected too. A notice outside this list reaches neither posted
        // nor last.
        for (const char *name : {kMediaOpFailure,
                                 kMediaMounted,
                                 kMediaUnmounted,
                                 kMediaApplicationWillMount,
                                 kMediaApplicationWillUnmount,
                                 kMediaClaimRequestDidComplete,
                                 kMediaDidReleaseClaim})
            observers.push_back(NotificationCenter::defaultCenter().addObserver(
                name, [this](const Notification &n) {
                    Posted p{n.name, {}, n.userInfo};
                    if (auto m = std::any_cast<MediaPtr>(&n.object); m && *m)
                        p.bsdName = (*m)->bsdName();
                    posted.push_back(std::move(p));
                    // The whole notification is kept besides the flattened copy, since
                    // reportApplicationsUsingMediaAfterFailure takes a notification. It is
                    // overwritten by the next one observed.
                    last = n;
                }));
        auto source = FakeDeviceSource::fromPlist(fixture());
        EXPECT_TRUE(source.ok());
        // The raw pointer has to be taken before the next line moves the source into the
        // controller; afterwards source no longer holds it. The fixture does not own the object.
        fake = source->get();
        controller = ExtFSMediaController::create(std::move(*source));
        // The media are looked up by name from here on, so the first listing must be finished. The
        // pump after it delivers notices still on their way, before a test begins to count.
        recorder.waitFor([&] { return controller->initialListingDone(); });
        recorder.pump(50ms);
        if (withArbitration)
            controller->setArbitration(arbitration);
        // The timers are replaced before any test asks for a mount, so the 30 seconds run on the
        // test's clock and not in real time.
        controller->setMediaTimers(timers);
    }
    // The sink is set through a free function and not through the controller, so without this
    // reset a sink of one test would stay in place for the next one.
    ~Fixture() { setMediaLogSink({}); }

    // Looks the medium up afresh at each use. An unknown name is recorded as a failure and yields
    // null; a fatal assertion is not possible in a function that returns a value.
    MediaPtr operator[](const std::string &name) const
    {
        auto m = controller->mediaWithBSDName(name);
        EXPECT_TRUE(m) << name;
        return m;
    }
    // Settles the monitor thread, then delivers what it posted.
    void settle()
    {
        // The empty task is a barrier. It has to come before the pump: pumping first would leave
        // undelivered what the monitor thread posts afterwards.
        controller->syncOnMonitor([] {});
        recorder.pump(60ms);
    }
    // Counts notices by name; an empty bsd matches those of any medium.
    size_t count(const std::string &name, const std::string &bsd = {}) const
    {
        size_t n = 0;
        for (const Posted &p : posted)
            n += p.name == name && (bsd.empty() || p.bsdName == bsd);
        return n;
    }
    // Gives the first match, not the latest. The pointer leads into posted, so clearing the list
    // or a further notice can invalidate it; tests clear the list before a new step and then
    // search again.
    const Posted *find(const std::string &name) const
    {
        for (const Posted &p : posted)
            if (p.name == name)
                return &p;
        return nullptr;
    }
    // Adds one mount to those already in the table and waits until the medium shows it. A failed
    // ASSERT in here leaves this helper only; the calling test runs on.
    void mountInTable(const std::string &dev, const std::string &where)
    {
        // The last two figures are 10 files and 5 free ones, so a volume mounted this way reports
        // a file count of 10 - 5 = 5.
        auto entry = fake->mountEntryFor(dev, where, "ext4", FsStats{4096, 100, 50, 50, 10, 5});
        ASSERT_TRUE(entry);
        // setMounts takes the whole table, so the present entries are read and passed along;
        // otherwise a second mount would remove the first.
        std::vector<MountEntry> mounts = fake->mounts();
        mounts.push_back(*entry);
        fake->setMounts(mounts);
        ASSERT_TRUE(recorder.waitFor([&] { return (*this)[dev]->isMounted(); }));
        settle();
    }
    // Empties the table for every device, not for one. A test that has several volumes mounted
    // loses them all here.
    void clearMountTable()
    {
        fake->setMounts({});
        settle();
    }

    NotificationRecorder recorder;
    std::vector<NotificationCenter::Observer> observers;
    std::vector<Posted> posted;
    Notification last;
    FakeDeviceSource *fake = nullptr;
    std::shared_ptr<ExtFSMediaController> controller;
    std::shared_ptr<RecordingArbitration> arbitration = std::make_shared<RecordingArbitration>();
    std::shared_ptr<TestTimers> timers = std::make_shared<TestTimers>();
};

// Reads a text entry without throwing. The two markers keep a missing key and a value of another
// type apart from an entry that is present but empty, which the case of an unknown operation
// needs.
std::string text(const std::map<std::string, std::any> &info, const char *key)
{
    auto it = info.find(key);
    if (it == info.end())
        return "<absent>";
    auto s = std::any_cast<std::string>(&it->second);
    return s ? *s : "<not text>";
}

// The body of a completed operation as the arbitration callback takes it. The status is widened
// with its sign, so a code such as 0xF8DA0009, negative as a 32-bit number, keeps its value.
Value outcome(const char *op, const std::string &dev, int32_t status)
{
    return Value::dictionary({{"op", op}, {"dev", dev}, {"status", int64_t(status)}});
}

} // namespace

// Covers the two steps from a status to its text, first to a small code and then to words, and
// after that the dictionary built from them.
TEST(MediaFailureReport, CodesAndTextsFollowTheStatus)
{
    struct Case
    {
        int32_t status;
        int code;
        const char *text;
    };
    // A status comes either with the base 3 << 14 or as a plain number, and 16 gives code 2 in
    // both forms. The base with error 0 counts as success. 60 and 12 are codes of their own, while
    // 13 and 0x1FF are not listed and fall back to 1.
    const Case cases[] = {
        {0, 0, ""},
        {(3 << 14) | 0, 0, ""},
        {(3 << 14) | 1, 8, "Operation not permitted"},
        {(3 << 14) | 2, 6, "Device not found"},
        {(3 << 14) | 6, 10, "Device not ready"},
        {kBusy, 2, "Device is busy"},
        {(3 << 14) | 22, 3, "Bad argument"},
        {(3 << 14) | 5, 1, "Unknown Error"},
        {static_cast<int32_t>(0xF8DA0009u), 9, "Not authorized"},
        {kStatusExclusiveAccess, 4, "Device is locked"},
        {60, 60, "Operation timed out"},
        {12, 12, "Unsupported request"},
        {13, 1, "Unknown Error"},
        {16, 2, "Device is busy"},
        {0x1FF, 1, "Unknown Error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(opFailureCode(c.status), c.code);
        EXPECT_EQ(opFailureErrorText(opFailureCode(c.status)), c.text);
    }

    auto unmount = opFailureUserInfo("sdb2", MediaOp::Unmount, kBusy);
    // The ID is the name of the notice that success would have posted, so a listener can tell
    // which one will not come.
    EXPECT_EQ(text(unmount, kOpFailureID), kMediaUnmounted);
    EXPECT_EQ(text(unmount, kOpFailureType), "Unmount");
    EXPECT_EQ(text(unmount, kOpFailureBSDName), "sdb2");
    // The dictionary keeps the raw status, 49168, and not the code 2 derived from it.
    EXPECT_EQ(std::any_cast<int32_t>(unmount[kOpFailureError]), kBusy);
    EXPECT_EQ(text(unmount, kOpFailureErrorString), "Device is busy");
    EXPECT_EQ(text(unmount, kOpFailureMsgString), "The disk may be in use by an application.");

    auto mount = opFailureUserInfo("sdb2", MediaOp::Mount, 60);
    EXPECT_EQ(text(mount, kOpFailureID), kMediaMounted);
    EXPECT_EQ(text(mount, kOpFailureType), "Mount");
    EXPECT_EQ(text(mount, kOpFailureMsgString),
              "Please Verify the filesystem, it may need to be repaired.");
    // Both kinds of eject read the same in the report. They share the ID of an unmount but carry
    // no advice: the key is left out, not set to an empty text.
    for (int op : {MediaOp::Eject, MediaOp::EjectAfterUnmount}) {
        auto eject = opFailureUserInfo("sdb", op, kBusy);
        EXPECT_EQ(text(eject, kOpFailureType), "Eject");
        EXPECT_EQ(text(eject, kOpFailureID), kMediaUnmounted);
        EXPECT_EQ(text(eject, kOpFailureMsgString), "<absent>");
    }
    EXPECT_EQ(text(opFailureUserInfo("sdb", MediaOp::ChangeRequest, 1), kOpFailureType),
              "Change Request");
    // For an operation number without a name the ID is still present, as an empty text, so a
    // reader of the key finds a string in this case too.
    auto unknown = opFailureUserInfo("sdb", 9, 1);
    EXPECT_EQ(text(unknown, kOpFailureType), "Unknown");
    EXPECT_EQ(text(unknown, kOpFailureID), "");
}

// The text in the report is finer than the one for the bare code: error 5 has code 1 and thus
// "Unknown Error" there, but the report names it "Input/output error". For a mount, the advice
// depends on the status.
TEST(MediaFailureReport, AFailedMountNamesItsCauseAndAdvisesACheckOnlyWhereTheVolumeMayBeAtFault)
{
    // Builds the based form of an error number: ENODEV, 19 on Linux, becomes 49152 + 19 = 49171.
    const auto posix = [](int error) { return int32_t((3 << 14) | error); };
    const std::string kAdvice = "Please Verify the filesystem, it may need to be repaired.";
    struct Case
    {
        int operation;
        int32_t status;
        std::string fileSystem;
        std::string text;
        // Whether the report should carry advice. For a mount it is checked both ways and against
        // the exact text; for the other operations only a true value is checked.
        bool advised;
    };
    const Case cases[] = {
        // No driver for the type: the volume may be perfectly sound.
        {MediaOp::Mount,
         posix(ENODEV),
         "Mac OS Extended (Journaled)",
         "This system has no driver for Mac OS Extended (Journaled) volumes.",
         false},
        {MediaOp::Mount,
         posix(ENODEV),
         "",
         "This system has no driver for this volume's file system.",
         false},
        {MediaOp::Mount,
         posix(ENODEV),
         "Unknown",
         "This system has no driver for this volume's file system.",
         false},
        // The driver refused the volume's structure: a check may help.
        {MediaOp::Mount, posix(EINVAL), "", "Bad argument", true},
        {MediaOp::Mount, posix(EIO), "", "Input/output error", true},
        {MediaOp::Mount, posix(EUCLEAN), "", "Structure needs cleaning", true},
        {MediaOp::Mount, 60, "", "Operation timed out", true},
        // Causes outside the volume: named, no check advised.
        {MediaOp::Mount, posix(EACCES), "", "Permission denied", false},
        {MediaOp::Mount, posix(ENOTSUP), "", "Operation not supported", false},
        {MediaOp::Mount, posix(EPERM), "", "Operation not permitted", false},
        {MediaOp::Mount, kBusy, "", "Device is busy", false},
        {MediaOp::Mount, kStatusExclusiveAccess, "", "Device is locked", false},
        {MediaOp::Mount, kStatusNotPermitted, "", "Operation not permitted", false},
        // Other operations name an unlisted system error too; no driver is
        // a mount's matter only.
        {MediaOp::Unmount, posix(ENODEV), "", "No such device", true},
        {MediaOp::Eject, posix(EIO), "", "Input/output error", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.operation) + " " + std::to_string(c.status));
        auto info = opFailureUserInfo("sdb2", c.operation, c.status, c.fileSystem);
        EXPECT_EQ(text(info, kOpFailureErrorString), c.text);
        const std::string advice = text(info, kOpFailureMsgString);
        if (c.operation == MediaOp::Mount) {
            EXPECT_EQ(advice, c.advised ? kAdvice : "<absent>");
        } else if (c.advised) {
            // An unmount has advice of its own, so only its presence is asked for here, not the
            // wording used for mounts.
            EXPECT_NE(advice, "<absent>");
        }
        // A report built without an asker has no such key at all. Its absence, not a false value,
        // is the normal state.
        EXPECT_EQ(info.count(kOpFailureUnasked), 0u);
    }
}

// The mark has to follow the single request and not the volume: the same sdb2 is asked for in turn
// by the program and by the user, with the same error each time.
TEST(MediaRequests, AFailedMountTheProgramAskedForOnItsOwnIsMarkedSo)
{
    Fixture f;
    // A missing key, a value of another type and a false value all count as not marked.
    const auto unasked = [](const Posted &p) {
        auto it = p.info.find(kOpFailureUnasked);
        if (it == p.info.end())
            return false;
        auto v = std::any_cast<Value>(&it->second);
        return v && v->toBool();
    };
    const int32_t noDriver = (3 << 14) | ENODEV;
    // The program's own mount: refused by the system, and reported late,
    // after its time ran out.
    ASSERT_EQ(f.controller->mount(f["sdb2"], std::nullopt, MountAsker::Program), 0);
    // The recording arbitration has only accepted the mount; this call plays the daemon's answer
    // and brings about the failure notice.
    f.controller->handleArbitrationCallback("mediaOperationDidComplete:",
                                            outcome("mount", "sdb2", noDriver));
    f.settle();
    ASSERT_EQ(f.count(kMediaOpFailure, "sdb2"), 1u);
    EXPECT_TRUE(unasked(*f.find(kMediaOpFailure)));
    f.posted.clear();
    ASSERT_EQ(f.controller->mount(f["sdb2"], std::nullopt, MountAsker::Program), 0);
    // The time-out ends the pending request and posts the first failure. The daemon's late answer
    // then posts a second one, so who asked must still be known after the pending entry is gone.
    f.timers->advance(30s);
    f.controller->handleArbitrationCallback("mediaOperationDidComplete:",
                                            outcome("mount", "sdb2", noDriver));
    f.settle();
    ASSERT_EQ(f.count(kMediaOpFailure, "sdb2"), 2u);
    for (const Posted &p : f.posted)
        if (p.name == kMediaOpFailure) {
            EXPECT_TRUE(unasked(p));
        }

    // The user's mount of the same volume afterwards is the user's to hear.
    f.posted.clear();
    // Called without an asker, mount() counts as the user's. The program's mark from the two
    // rounds before must not carry over to it.
    ASSERT_EQ(f.controller->mount(f["sdb2"]), 0);
    f.controller->handleArbitrationCallback("mediaOperationDidComplete:",
                                            outcome("mount", "sdb2", noDriver));
    f.settle();
    ASSERT_EQ(f.count(kMediaOpFailure, "sdb2"), 1u);
    EXPECT_FALSE(unasked(*f.find(kMediaOpFailure)));
    // A program's request refused at once (one is under way) leaves the
    // user's request as it was.
    f.posted.clear();
    ASSERT_EQ(f.controller->mount(f["sdb2"]), 0);
    // The second request is turned away with 36 while the first is pending. Had it already put
    // down its asker, the failure below would wrongly be marked as the program's.
    EXPECT_EQ(f.controller->mount(f["sdb2"], std::nullopt, MountAsker::Program), 36);
    f.controller->handleArbitrationCallback("mediaOperationDidComplete:",
                                            outcome("mount", "sdb2", noDriver));
    f.settle();
    ASSERT_EQ(f.count(kMediaOpFailure, "sdb2"), 1u);
    EXPECT_FALSE(unasked(*f.find(kMediaOpFailure)));
}

TEST(MediaRequests, OverlappingRequestsAnswer36AndLeaveTheFirstAlone)
{
    Fixture f;
    auto sdb2 = f["sdb2"];
    EXPECT_EQ(f.controller->mount(sdb2), 0);
    EXPECT_EQ(f.controller->mount(sdb2), 36);
    // A pending mount blocks an unmount of the same medium as well, not just another mount.
    EXPECT_EQ(f.controller->unmount(sdb2, false, false), 36);
    EXPECT_TRUE(f.controller->isPendingMount("sdb2"));
    // The two refused calls were answered by the controller itself and did not reach the
    // arbitration.
    ASSERT_EQ(f.arbitration->requests().size(), 1u);
    EXPECT_EQ(f.arbitration->requests()[0].op, "mount");
    f.settle();
    EXPECT_EQ(f.count(kMediaApplicationWillMount, "sdb2"), 1u);

    // The mount completes: the medium leaves the pending list and its timer
    // goes with it; a new mount may be asked for.
    f.mountInTable("sdb2", "/media/korvane/B");
    EXPECT_FALSE(f.controller->isPendingMount("sdb2"));
    EXPECT_EQ(f.timers->live(), 0u);
    EXPECT_EQ(f.count(kMediaMounted, "sdb2"), 1u);

    // A request the arbitration refuses leaves nothing pending.
    f.arbitration->answer = 2;
    EXPECT_EQ(f.controller->mount(f["sda1"]), 2);
    EXPECT_FALSE(f.controller->isPendingMount("sda1"));
    EXPECT_EQ(f.timers->live(), 0u);
}

// Shows how the target of an unmount is chosen from the mount state, the eject flag and the kind
// of disk.
TEST(MediaRequests, UnmountTargetsAndNothingToUnmount)
{
    Fixture f;
    // Nothing mounted, no eject: 22 and nothing pending; with eject of an
    // ejectable disk's partition, the whole disk is ejected directly.
    EXPECT_EQ(f.controller->unmount(f["sdb2"], false, false), 22);
    EXPECT_FALSE(f.controller->isPendingUnmount("sdb2"));
    EXPECT_EQ(f.controller->unmount(f["sdb2"], false, true), 0);
    ASSERT_EQ(f.arbitration->requests().size(), 1u);
    EXPECT_EQ(f.arbitration->requests()[0].op, "eject");
    EXPECT_EQ(f.arbitration->requests()[0].name, "sdb");
    // The pending entry stands under the name of the disk, the real target, not under that of the
    // partition asked for. That is why the request for sdb1 below, which leads to the same disk,
    // gets 36.
    EXPECT_TRUE(f.controller->isPendingUnmount("sdb"));
    EXPECT_EQ(f.controller->unmount(f["sdb1"], false, true), 36);

    // Mounted: the ejectable disk is unmounted whole and ejected; the
    // partition of the internal disk is only unmounted.
    f.mountInTable("sda1", "/data");
    // Eject is asked for, but sda is internal: the request is reduced to a plain unmount of sda1,
    // while force is passed on. The entry still pending for sdb does not get in its way.
    EXPECT_EQ(f.controller->unmount(f["sda1"], true, true), 0);
    ASSERT_EQ(f.arbitration->requests().size(), 2u);
    const Request r = f.arbitration->requests()[1];
    EXPECT_EQ(r.op, "unmount");
    EXPECT_EQ(r.name, "sda1");
    EXPECT_TRUE(r.force);
    EXPECT_FALSE(r.eject);
    EXPECT_EQ(f.count(kMediaApplicationWillUnmount, "sda1"), 1u);

    // The outcome: unmounted, the pending entry ends.
    f.clearMountTable();
    f.controller->handleArbitrationCallback("mediaOperationDidComplete:",
                                            outcome("unmount", "sda1", 0));
    f.settle();
    EXPECT_FALSE(f.controller->isPendingUnmount("sda1"));
    EXPECT_EQ(f.count(kMediaUnmounted, "sda1"), 1u);
}

// Without an arbitration a mount or unmount cannot be carried out and answers 45, whereas a claim
// is settled inside the process.
TEST(MediaRequests, WithoutArbitrationRequestsAnswer45AndClaimsStayInProcess)
{
    Fixture f(false);
    auto sdb = f["sdb"];
    EXPECT_EQ(f.controller->mount(f["sdb2"]), 45);
    EXPECT_FALSE(f.controller->isPendingMount("sdb2"));
    // The volume has to be mounted for the next check, since an unmount with nothing mounted has
    // an answer of its own, 22 in the test above.
    f.mountInTable("sdb2", "/m");
    EXPECT_EQ(f.controller->unmount(f["sdb2"], false, false), 45);
    EXPECT_FALSE(f.controller->isPendingUnmount("sdb2"));

    f.controller->claimMedia(sdb);
    // Checked without settling: with no daemon to wait for, the claim and the exclusive mark on
    // the partitions hold as soon as claimMedia returns.
    EXPECT_TRUE(sdb->claimedByApplication());
    EXPECT_TRUE(f["sdb1"]->claimedExclusive());
    f.settle();
    // The completion notice is posted in this case too, with status 0, so a listener need not know
    // whether there is an arbitration.
    const Posted *done = f.find(kMediaClaimRequestDidComplete);
    ASSERT_TRUE(done);
    EXPECT_EQ(std::any_cast<int32_t>(done->info.at(kOpFailureError)), 0);
    f.controller->releaseClaimOnMedia(sdb);
    EXPECT_FALSE(sdb->claimedByApplication());
    EXPECT_FALSE(f["sdb1"]->claimedExclusive());
}

TEST(MediaRequests, FailuresArePostedWithTheirTextsAndClearThePendingState)
{
    Fixture f;
    std::vector<std::string> lines;
    std::mutex linesMutex;
    // The sink may be called from a thread other than the test's, so the lines are written and
    // read under a lock.
    setMediaLogSink([&](bool, const std::string &line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    f.mountInTable("sdb2", "/media/korvane/B");
    ASSERT_EQ(f.controller->unmount(f["sdb2"], false, false), 0);
    f.controller->handleArbitrationCallback("mediaOperationDidComplete:",
                                            outcome("unmount", "sdb2", kBusy));
    f.settle();
    EXPECT_FALSE(f.controller->isPendingUnmount("sdb2"));
    const Posted *failure = f.find(kMediaOpFailure);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->bsdName, "sdb2");
    EXPECT_EQ(text(failure->info, kOpFailureType), "Unmount");
    EXPECT_EQ(text(failure->info, kOpFailureErrorString), "Device is busy");
    EXPECT_EQ(text(failure->info, kOpFailureMsgString),
              "The disk may be in use by an application.");

    // The volume is still mounted: who uses it is written down.
    std::vector<std::string> asked;
    std::mutex askedMutex;
    // Stands in for the search for users of a path and names a program for the mount point only.
    // It also notes the paths, which shows afterwards what was asked and in which order.
    ApplicationsUsingPath users = [&](const std::string &path) {
        std::lock_guard lock(askedMutex);
        asked.push_back(path);
        return path == "/media/korvane/B" ? std::vector<std::string>{"/usr/bin/editor"}
                                          : std::vector<std::string>{};
    };
    // Works from f.last, so the failure must be the latest notice observed at this point. The true
    // result means that a search was started; its findings arrive later through the log.
    ASSERT_TRUE(reportApplicationsUsingMediaAfterFailure(f.last, users));
    // Finds the first line that begins with start; rfind with position 0 looks at the beginning of
    // the line and nowhere else.
    auto logged = [&](const std::string &start) {
        std::lock_guard lock(linesMutex);
        for (const auto &line : lines)
            if (line.rfind(start, 0) == 0)
                return line;
        return std::string();
    };
    ASSERT_TRUE(f.recorder.waitFor(
        [&] { return !logged("Applications that appear to be using (<sdb2").empty(); }));
    // The log line alone does not prove that the search is over, so the test also waits for the
    // third path before comparing the list.
    ASSERT_TRUE(f.recorder.waitFor([&] {
        std::lock_guard lock(askedMutex);
        return asked.size() == 3;
    }));
    EXPECT_NE(logged("Applications that appear to be using (<sdb2").find("/usr/bin/editor"),
              std::string::npos);
    // The mount point is asked first, then the two device names of the volume.
    EXPECT_EQ(asked, (std::vector<std::string>{"/media/korvane/B", "/dev/rsdb2", "/dev/sdb2"}));

    // A failed mount names nobody.
    f.posted.clear();
    ASSERT_EQ(f.controller->mount(f["sda1"]), 0);
    f.controller->handleArbitrationCallback("mediaOperationDidComplete:",
                                            outcome("mount", "sda1", (3 << 14) | 22));
    f.settle();
    const Posted *mountFailure = f.find(kMediaOpFailure);
    ASSERT_TRUE(mountFailure);
    EXPECT_EQ(text(mountFailure->info, kOpFailureType), "Mount");
    EXPECT_EQ(text(mountFailure->info, kOpFailureErrorString), "Bad argument");
    EXPECT_FALSE(f.controller->isPendingMount("sda1"));
    // A failure ends the request like a completion does and takes its timer away, so no time-out
    // can follow for the same mount.
    EXPECT_EQ(f.timers->live(), 0u);
    EXPECT_FALSE(reportApplicationsUsingMediaAfterFailure(f.last, users));

    // A report about a medium that is gone is dropped.
    f.controller->diskArbReportFailure("sdz9", MediaOp::Unmount, kBusy);
    f.settle();
    EXPECT_EQ(f.count(kMediaOpFailure, "sdz9"), 0u);
}

// The test's clock runs on through all the parts: the first ends at 30 s, the second at 95 s, so
// the t = 0 noted further down is 95 s on the clock.
TEST(MediaRequests, AMountTimerBelongsToItsRequest)
{
    Fixture f;
    // Neither completed nor failed in 30 seconds: "Operation timed out".
    ASSERT_EQ(f.controller->mount(f["sdb2"]), 0);
    f.timers->advance(29s);
    f.settle();
    EXPECT_EQ(f.count(kMediaOpFailure), 0u);
    f.timers->advance(1s);
    f.settle();
    const Posted *timedOut = f.find(kMediaOpFailure);
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->bsdName, "sdb2");
    EXPECT_EQ(text(timedOut->info, kOpFailureType), "Mount");
    EXPECT_EQ(text(timedOut->info, kOpFailureErrorString), "Operation timed out");
    EXPECT_EQ(std::any_cast<int32_t>(timedOut->info.at(kOpFailureError)), 60);
    EXPECT_FALSE(f.controller->isPendingMount("sdb2"));

    // Completed meanwhile: nothing is reported.
    f.posted.clear();
    ASSERT_EQ(f.controller->mount(f["sda1"]), 0);
    // Asked at 30 s, this mount would time out at 60 s. It completes at 35 s, and moving the clock
    // on to 95 s passes the due time without a report.
    f.timers->advance(5s);
    f.mountInTable("sda1", "/data");
    f.timers->advance(60s);
    f.settle();
    EXPECT_EQ(f.count(kMediaOpFailure), 0u);

    // Mount, unmount and mount again within 30 seconds: when the first
    // request's time is up, the second is not reported; at its own time it
    // is (it never completed).
    f.clearMountTable();
    f.posted.clear();
    ASSERT_EQ(f.controller->mount(f["sdb1"]), 0); // t = 0
    f.timers->advance(2s);
    f.mountInTable("sdb1", "/media/korvane/A"); // completes
    ASSERT_EQ(f.controller->unmount(f["sdb1"], false, false), 0);
    f.clearMountTable();
    f.controller->handleArbitrationCallback("mediaOperationDidComplete:",
                                            outcome("unmount", "sdb1", 0));
    f.settle();
    f.timers->advance(8s);
    ASSERT_EQ(f.controller->mount(f["sdb1"]), 0); // t = 10
    // On the clock this is 125 s, when the first request's timer would have been due. The second
    // was asked at 105 s and is due at 135 s, which the last step of 10 s reaches.
    f.timers->advance(20s);                       // t = 30: the first request's time
    f.settle();
    EXPECT_EQ(f.count(kMediaOpFailure), 0u);
    EXPECT_TRUE(f.controller->isPendingMount("sdb1"));
    f.timers->advance(10s); // t = 40
    f.settle();
    EXPECT_EQ(f.count(kMediaOpFailure, "sdb1"), 1u);

    // A stale time-out of an earlier request finds nothing to do.
    f.posted.clear();
    ASSERT_EQ(f.controller->mount(f["sdb1"]), 0);
    // A mount of sdb1 is pending again, so the name matches; only the request number 1, from an
    // earlier request, shows that this time-out is not meant for it.
    f.controller->mountDidTimeOut("sdb1", 1);
    f.settle();
    EXPECT_EQ(f.count(kMediaOpFailure), 0u);
}

// Follows a claim through denial, grant, release and refusal. The daemon's answers are played by
// hand, so each state can be looked at before the next one arrives.
TEST(MediaRequests, ClaimsThroughTheArbitration)
{
    Fixture f;
    std::vector<std::string> reprobed;
    std::mutex reprobedMutex;
    // The handler may run on another thread than the test, hence the lock around the list of
    // names.
    f.controller->setReprobeHandler([&](std::vector<MediaPtr> media) {
        std::lock_guard lock(reprobedMutex);
        for (const auto &m : media)
            reprobed.push_back(m->bsdName());
    });
    auto sdb = f["sdb"];
    f.controller->claimMedia(sdb);
    ASSERT_EQ(f.arbitration->requests().back().op, "claim");
    EXPECT_FALSE(sdb->claimedByApplication()); // not before the outcome

    // Another process holds the disk: denied, and the partitions count as
    // claimed for this process too.
    f.arbitration->claimed.insert("sdb");
    f.controller->handleArbitrationCallback("mediaOperationDidComplete:",
                                            outcome("claim", "sdb", kStatusExclusiveAccess));
    f.settle();
    EXPECT_FALSE(sdb->claimedByApplication());
    EXPECT_TRUE(f["sdb2"]->claimedExclusive());
    // The counter-check: a partition of the other disk is left unmarked.
    EXPECT_FALSE(f["sda1"]->claimedExclusive());
    const Posted *denied = f.find(kMediaClaimRequestDidComplete);
    ASSERT_TRUE(denied);
    EXPECT_EQ(std::any_cast<int32_t>(denied->info.at(kOpFailureError)), kStatusExclusiveAccess);

    // Granted: the claimed bit; released: the in-process notice, and the
    // daemon's notice re-probes the disk and its partitions.
    f.posted.clear();
    // No new claim is asked for. A grant that arrives without having been given up beforehand
    // counts as held, even after the denial just reported.
    f.controller->handleArbitrationCallback("mediaOperationDidComplete:",
                                            outcome("claim", "sdb", 0));
    f.settle();
    EXPECT_TRUE(sdb->claimedByApplication());
    // The answer is false for the disk this process has claimed and true for a partition of it,
    // although the claim covers both.
    EXPECT_FALSE(f.controller->releaseClaimForDevice("sdb"));
    EXPECT_TRUE(f.controller->releaseClaimForDevice("sdb1"));
    f.controller->releaseClaimOnMedia(sdb);
    EXPECT_FALSE(sdb->claimedByApplication());
    EXPECT_EQ(f.arbitration->requests().back().op, "release");
    f.settle();
    EXPECT_EQ(f.count(kMediaDidReleaseClaim, "sdb"), 1u);
    f.controller->handleArbitrationCallback("claimWasReleased:",
                                            Value::dictionary({{"dev", "sdb"}}));
    ASSERT_TRUE(f.recorder.waitFor([&] {
        std::lock_guard lock(reprobedMutex);
        return reprobed.size() == 3;
    }));
    // The order in which the media are handed over does not matter to this test, so the names are
    // sorted before the comparison.
    std::sort(reprobed.begin(), reprobed.end());
    EXPECT_EQ(reprobed, (std::vector<std::string>{"sdb", "sdb1", "sdb2"}));

    // A claim the arbitration cannot make completes as "not found".
    f.posted.clear();
    // With a refusal at once there is no outcome to wait for: the completion notice comes from the
    // refusal itself, and the answer 2 is translated into a status of the media layer.
    f.arbitration->answer = 2;
    f.controller->claimMedia(f["sda"]);
    f.settle();
    const Posted *notFound = f.find(kMediaClaimRequestDidComplete);
    ASSERT_TRUE(notFound);
    EXPECT_EQ(std::any_cast<int32_t>(notFound->info.at(kOpFailureError)), kStatusNotFound);

    // One the daemon refuses for the user's rights completes as "not
    // permitted", which the tools tell the user as such.
    f.posted.clear();
    f.arbitration->answer = EPERM;
    f.controller->claimMedia(f["sda"]);
    f.settle();
    const Posted *notPermitted = f.find(kMediaClaimRequestDidComplete);
    ASSERT_TRUE(notPermitted);
    EXPECT_EQ(std::any_cast<int32_t>(notPermitted->info.at(kOpFailureError)), kStatusNotPermitted);
}

// A claim is given up by the name it was asked with: the daemon holds it
// for this process whatever became of the medium object or its mark.
TEST(MediaRequests, AGrantedClaimIsGivenUpWhateverBecameOfItsMediumsMark)
{
    // The cases differ in what happens between grant and release; the expected result is the same
    // for all of them, so it is not part of the table.
    struct Case
    {
        const char *what;
        // What happens to the medium between the grant and the release; the
        // medium handed to the release.
        std::function<MediaPtr(Fixture &)> between;
    };
    const std::vector<Case> cases{
        {"the same medium", [](Fixture &f) { return f["sdb"]; }},
        {"its mark cleared by the model",
         [](Fixture &f) {
             f["sdb"]->setClaimedExclusive(false);
             return f["sdb"];
         }},
        {"another object of the same name",
         [](Fixture &) { return std::make_shared<ExtFSMedia>(std::string("sdb")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, so that claims and recorded requests do not carry over from
        // the one before.
        Fixture f;
        f.controller->claimMedia(f["sdb"]);
        f.controller->handleArbitrationCallback("mediaOperationDidComplete:",
                                                outcome("claim", "sdb", 0));
        f.settle();
        // The claims are counted under the name of the device, apart from the mark on the medium.
        // The release goes by this count, which is why clearing the mark in between does no harm.
        EXPECT_EQ(f.controller->claimsHeld("sdb"), 1);
        MediaPtr given = c.between(f);
        f.controller->releaseClaimOnMedia(given);
        auto requests = f.arbitration->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().op, "release");
        EXPECT_EQ(requests.back().name, "sdb");
        // The medium is looked up again, because in the last case the object given to the release
        // is not the one in the model, whose mark must go as well.
        EXPECT_FALSE(f["sdb"]->claimedByApplication());
        EXPECT_EQ(f.controller->claimsHeld("sdb"), 0);
        // Given up once: a second release asks nothing more.
        const size_t asked = requests.size();
        f.controller->releaseClaimOnMedia(given);
        EXPECT_EQ(f.arbitration->requests().size(), asked);
    }
}

// The grant may arrive after the claimant has lost interest. The controller has to remember that,
// or the daemon would hold the disk for a process that no longer wants it.
TEST(MediaRequests, AClaimGivenUpBeforeItsAnswerIsGivenBackAsItIsGranted)
{
    Fixture f;
    auto sdb = f["sdb"];
    f.controller->claimMedia(sdb);
    EXPECT_TRUE(f.controller->awaitsClaim("sdb"));
    f.controller->releaseClaimOnMedia(sdb);
    EXPECT_EQ(f.arbitration->requests().back().op, "claim") << "nothing held yet to give up";
    // The grant now sets off the release without a further call by the test, and neither a mark
    // nor a completion notice comes of it.
    f.controller->handleArbitrationCallback("mediaOperationDidComplete:",
                                            outcome("claim", "sdb", 0));
    f.settle();
    EXPECT_EQ(f.arbitration->requests().back().op, "release");
    EXPECT_FALSE(sdb->claimedByApplication());
    EXPECT_EQ(f.controller->claimsHeld("sdb"), 0);
    EXPECT_FALSE(f.controller->awaitsClaim("sdb"));
    EXPECT_EQ(f.count(kMediaClaimRequestDidComplete), 0u) << "nobody waits for it any more";

    // A refused claim leaves nothing to give up.
    f.controller->claimMedia(sdb);
    f.controller->handleArbitrationCallback("mediaOperationDidComplete:",
                                            outcome("claim", "sdb", kStatusExclusiveAccess));
    f.settle();
    const size_t asked = f.arbitration->requests().size();
    // The refusal left the count at 0, so this release sends no request and the number of requests
    // stays as it was.
    f.controller->releaseClaimOnMedia(sdb);
    EXPECT_EQ(f.arbitration->requests().size(), asked);

    // Two holders of the disk in this process: the first release keeps the
    // second holder's claim and mark.
    f.controller->claimMedia(sdb);
    f.controller->claimMedia(sdb);
    // One outcome for each of the two claims, which brings the count to 2. The releases below take
    // it to 1 and then to 0, and only the second clears the mark.
    for (int i = 0; i < 2; ++i)
        f.controller->handleArbitrationCallback("mediaOperationDidComplete:",
                                                outcome("claim", "sdb", 0));
    f.settle();
    f.controller->releaseClaimOnMedia(sdb);
    EXPECT_TRUE(sdb->claimedByApplication());
    EXPECT_EQ(f.controller->claimsHeld("sdb"), 1);
    f.controller->releaseClaimOnMedia(sdb);
    EXPECT_FALSE(sdb->claimedByApplication());
    auto requests = f.arbitration->requests();
    ASSERT_GE(requests.size(), 2u);
    // Each grant is given back by a release of its own, so the last two requests are both
    // releases.
    EXPECT_EQ(requests[requests.size() - 1].op, "release");
    EXPECT_EQ(requests[requests.size() - 2].op, "release");
}

// A denial set on the disk covers its partition. The call itself still answers 0, because the
// refusal is reported as a failure notice, and the arbitration is not asked at all.
TEST(MediaRequests, RefusedMountsFailAsRefusals)
{
    Fixture f;
    f.controller->mountDenyAdd("sdb");
    ASSERT_EQ(f.controller->mount(f["sdb1"]), 0);
    f.settle();
    EXPECT_TRUE(f.arbitration->requests().empty());
    const Posted *failure = f.find(kMediaOpFailure);
    ASSERT_TRUE(failure);
    EXPECT_EQ(std::any_cast<int32_t>(failure->info.at(kOpFailureError)), kStatusExclusiveAccess);
    EXPECT_FALSE(f.controller->isPendingMount("sdb1"));
}

TEST(MediaController, ARenamedVolumeIsReadAgainPastTheCache)
{
    Fixture f;
    f.mountInTable("sdb1", "/media/data");
    auto m = f["sdb1"];
    EXPECT_EQ(m->fileCount(), 5u); // 10 files, 5 free; the figures are fresh now
    // Lets notices from the mount arrive before the count is taken; one that came late would be
    // mistaken for an effect of the rename.
    f.recorder.pump(300ms);
    // Taken from the recorder, since the fixture's own list does not include this notice.
    const size_t before = f.recorder.count(kMediaUpdatedInfo, "sdb1");
    // Within the cache's window a read answers from the cache...
    EXPECT_EQ(m->fsInfo(), 0);
    f.recorder.pump(300ms);
    EXPECT_EQ(f.recorder.count(kMediaUpdatedInfo, "sdb1"), before);
    // ...a rename reads the file system again.
    f.controller->nameOfDevice("sdb1", "Renamed");
    // Exactly one further notice is expected for the rename, as the read from the cache above
    // added none.
    ASSERT_TRUE(f.recorder.waitFor(
        [&] { return f.recorder.count(kMediaUpdatedInfo, "sdb1") == before + 1; }));
    f.controller->nameOfDevice("nosuchdisk", "x"); // unknown: nothing
}

// The kernel's "change" event of a volume (its label changed, say) reads its
// file system again at once, not only after the cache's window.
TEST(MediaController, AChangedVolumeIsReadAgainPastTheCache)
{
    Fixture f;
    f.mountInTable("sdb1", "/media/data");
    auto m = f["sdb1"];
    EXPECT_EQ(m->fileCount(), 5u); // 10 files, 5 free
    // The file system changes; within the window a read answers from the
    // cache...
    f.fake->setFileSystemStats("/media/data", FsStats{4096, 100, 50, 50, 30, 5});
    f.settle();
    EXPECT_EQ(m->fileCount(), 5u);
    // ...the device's change event reads them.
    auto record = f.fake->read("sdb1");
    ASSERT_TRUE(record);
    f.fake->changeDevice(*record);
    EXPECT_TRUE(f.recorder.waitFor([&] { return m->fileCount() == 25u; }));
}

TEST(MediaController, ResourcesAreFoundInTheMainBundleByNameOfAnyType)
{
    Fixture f;
    kr::test::TempDir dir;
    const std::string resources = dir.file("Korvane.app/Contents/Resources");
    ASSERT_TRUE(makeDirectories(resources));
    // Besides completing the bundle, this file is the target of the "../Info.plist" case. It
    // exists, so finding nothing there shows that the name was refused and not that the file was
    // missing.
    ASSERT_TRUE(writeFileAtomic(dir.file("Korvane.app/Contents/Info.plist"),
                                std::string("<plist version=\"1.0\"><dict/></plist>")));
    ASSERT_TRUE(writeFileAtomic(resources + "/Removable.icns", std::string("icon")));
    ASSERT_TRUE(writeFileAtomic(resources + "/Help", std::string("help")));
    QMBundleInfo::setMainBundlePath(dir.file("Korvane.app"));
    // A name matches a file in full or without its extension. "Remov" is merely the beginning of
    // one and finds nothing, and neither does a name that leads out of the directory.
    const struct
    {
        const char *name;
        const char *found; // "" for none
    } cases[] = {
        {"Removable", "Removable.icns"},
        {"Removable.icns", "Removable.icns"},
        {"Help", "Help"},
        {"Remov", ""},
        {"../Info.plist", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto path = f.controller->pathForResource(c.name);
        if (*c.found)
            EXPECT_EQ(path.value_or("<none>"), resources + "/" + c.found);
        else
            EXPECT_FALSE(path);
    }
    // The main bundle path is static state of the class and not part of the fixture, so it must
    // not go on pointing into a temporary directory that ends with this test.
    QMBundleInfo::setMainBundlePath("");
}
