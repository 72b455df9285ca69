// S.M.A.R.T.: the pass-through command blocks, the health query over a
// scripted drive, the per-medium answer and its age, the status texts and
// the monitor thread.

#include "media/atasmart_fake.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/tests/mediatestsupport.h"
#include "platform/notificationcenter.h"

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::media;
using kr::media::test::NotificationRecorder;
using namespace std::chrono_literals;

namespace {

using Bytes = std::array<uint8_t, 16>;

// --- Command blocks ------------------------------------------------------------

TEST(AtaPassThrough, CommandBlocksAreTheExpectedBytes)
{
    // Rows are compared whole, so bytes that must stay zero are checked as well. In this 16-byte
    // form the features register sits at byte 4, the count at 6, the LBA middle and high registers
    // at 10 and 12 and the command at 14. Bytes 3, 5, 7, 9 and 11 are the high halves for 48-bit
    // commands.
    struct Row
    {
        const char *what;
        AtaCommand command;
        Bytes expected;
    };
    // byte 1: protocol << 1 (3 non-data, 4 PIO in); byte 2: CK_COND 0x20,
    // T_DIR 0x08, BYT_BLOK 0x04, T_LENGTH 2 (count field).
    const Row rows[] = {
        {"IDENTIFY",
         ataIdentify(),
         {0x85, 0x08, 0x0E, 0, 0x00, 0, 0x01, 0, 0, 0, 0x00, 0, 0x00, 0, 0xEC, 0}},
        {"ENABLE",
         ataSmartEnable(true),
         {0x85, 0x06, 0x00, 0, 0xD8, 0, 0x00, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}},
        {"DISABLE",
         ataSmartEnable(false),
         {0x85, 0x06, 0x00, 0, 0xD9, 0, 0x00, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}},
        {"AUTOSAVE on",
         ataSmartAutosave(true),
         {0x85, 0x06, 0x00, 0, 0xD2, 0, 0xF1, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}},
        {"AUTOSAVE off",
         ataSmartAutosave(false),
         {0x85, 0x06, 0x00, 0, 0xD2, 0, 0x00, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}},
        {"RETURN STATUS",
         ataSmartReturnStatus(),
         {0x85, 0x06, 0x20, 0, 0xDA, 0, 0x00, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}},
        {"READ DATA",
         ataSmartReadData(),
         {0x85, 0x08, 0x0E, 0, 0xD0, 0, 0x01, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}},
    };
    // The rows after IDENTIFY share command 0xB0 and the signature 0x4F, 0xC2 that S.M.A.R.T.
    // commands need in the LBA registers. The feature byte tells them apart, and for autosave the
    // count: 0xF1 for on, 0 for off. RETURN STATUS sets CK_COND because its answer comes back in
    // the registers, not as data.
    for (const Row &row : rows)
        EXPECT_EQ(ataPassThrough16(row.command), row.expected) << row.what;
}

// RETURN STATUS answers with 0x4F and 0xC2 for a healthy drive and with 0xF4 and 0x2C once a
// threshold is exceeded. The descriptor sample carries the second pair and the fixed sample the
// first.
TEST(AtaPassThrough, RegistersFromDescriptorAndFixedSense)
{
    // Descriptor format: recovered error, ATA PASS THROUGH INFORMATION
    // AVAILABLE, one ATA Status Return descriptor.
    const uint8_t descriptor[] = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0,    14,   0x09, 0x0C, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0, 0, 0xF4, 0x00, 0x2C, 0xA0, 0x50};
    // The descriptor starts at byte 8, so LBA middle is at byte 17, LBA high at 19 and the status
    // in the last byte, 21.
    auto d = ataRegistersFromSense(descriptor);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->lbaMid, 0xF4);
    EXPECT_EQ(d->lbaHigh, 0x2C);
    EXPECT_EQ(d->status, 0x50);

    // Fixed format has no descriptors: the status is at byte 4 and the LBA middle and high
    // registers at 10 and 11. The six bytes not listed are zero.
    uint8_t fixed[18] = {0x70, 0, 0x01, 0x00, 0x50, 0xA0, 0x00, 10, 0, 0x00, 0x4F, 0xC2};
    auto f = ataRegistersFromSense(fixed);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->lbaMid, 0x4F);
    EXPECT_EQ(f->lbaHigh, 0xC2);
    EXPECT_EQ(f->status, 0x50);

    // A descriptor list without the ATA descriptor, and a truncated one.
    const uint8_t other[] = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 4, 0x02, 0x02, 0, 0};
    EXPECT_FALSE(ataRegistersFromSense(other).ok());
    // The header promises 14 bytes and three follow. Reading the status at byte 21 would run past
    // this 11-byte array.
    const uint8_t cut[] = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 14, 0x09, 0x0C, 0x00};
    EXPECT_FALSE(ataRegistersFromSense(cut).ok());
}

// --- The query over a scripted drive -----------------------------------------------

TEST(SMARTQuery, StatusCodesOfTheDrive)
{
    // selfTest is the raw status byte: the high four bits are the result, the low four the part
    // still to run. So 0x73 is result 7, a read failure, and gives 24. failing lists the commands
    // the scripted drive refuses.
    struct Row
    {
        const char *what;
        bool exceeded;
        uint8_t selfTest;
        bool badChecksum;
        std::vector<uint8_t> failing;
        int32_t expected;
    };
    // The self-test result counts only once a threshold is exceeded: the healthy row has the same
    // 0x73 as the next one and still gives 0. Data that can't be read or has a bad checksum falls
    // back to 21, the unknown error. A failed IDENTIFY or RETURN STATUS gives -1, as the health
    // itself is then not known.
    const Row rows[] = {
        {"healthy", false, 0x73, false, {}, 0},
        {"exceeded, read failure", true, 0x73, false, {}, 24},
        {"exceeded, bad checksum", true, 0x73, true, {}, 21},
        {"exceeded, data unreadable", true, 0x73, false, {Ata::SmartReadData}, 21},
        // A self-test that passed says nothing about the exceeded threshold.
        {"exceeded, self-test passed", true, 0x00, false, {}, 21},
        {"exceeded, reserved 8", true, 0x80, false, {}, 21},
        {"exceeded, reserved 15", true, 0xF4, false, {}, 21},
        {"exceeded, aborted", true, 0x10, false, {}, 2},
        {"exceeded, interrupted", true, 0x20, false, {}, 3},
        {"exceeded, fatal", true, 0x30, false, {}, 20},
        {"exceeded, unknown", true, 0x40, false, {}, 21},
        {"exceeded, electrical", true, 0x50, false, {}, 22},
        {"exceeded, servo", true, 0x60, false, {}, 23},
        {"return status fails", false, 0, false, {Ata::SmartReturnStatus}, -1},
        {"identify fails", false, 0, false, {Ata::Identify}, -1},
    };
    for (const Row &row : rows) {
        auto drive = std::make_shared<FakeAtaSmartDrive>();
        drive->thresholdExceeded = row.exceeded;
        drive->selfTestStatus = row.selfTest;
        drive->badChecksum = row.badChecksum;
        drive->failing = row.failing;
        FakeAtaSmartTransport transport(drive);
        EXPECT_EQ(querySMARTStatus(transport), row.expected) << row.what;
    }
}

// A drive that can't be asked gives NotSupported (-2), not the -1 of a failed command. The media
// tests below rely on that difference to mark a disk as having no service.
TEST(SMARTQuery, NoPassThroughIsNotSupported)
{
    auto drive = std::make_shared<FakeAtaSmartDrive>();
    drive->noPassThrough = true;
    FakeAtaSmartTransport transport(drive);
    EXPECT_EQ(querySMARTStatus(transport), SMARTCode::NotSupported);
}

// The query switches the feature set on, asks, and undoes its changes in reverse order, so the
// drive ends as it was found.
TEST(SMARTQuery, DisabledFeatureSetIsEnabledForTheQueryOnly)
{
    auto drive = std::make_shared<FakeAtaSmartDrive>();
    drive->smartEnabled = false;
    FakeAtaSmartTransport transport(drive);
    EXPECT_EQ(querySMARTStatus(transport), 0);
    // S.M.A.R.T. commands share one command code, so the feature is noted for them. The count
    // shows whether 0xD2 turns autosave on or off.
    std::vector<std::pair<uint8_t, uint8_t>> sent; // feature (or command), count
    for (const AtaCommand &c : drive->commands())
        sent.push_back({c.command == Ata::Smart ? c.features : c.command, c.count});
    // In order: IDENTIFY, ENABLE, autosave on, RETURN STATUS, autosave off, DISABLE. The data
    // read, 0xD0, is absent because no threshold is exceeded.
    const std::vector<std::pair<uint8_t, uint8_t>> expected
        = {{0xEC, 1}, {0xD8, 0}, {0xD2, 0xF1}, {0xDA, 0}, {0xD2, 0x00}, {0xD9, 0}};
    EXPECT_EQ(sent, expected);
    EXPECT_FALSE(drive->smartEnabled);

    // An enabled drive is left as it is.
    auto on = std::make_shared<FakeAtaSmartDrive>();
    FakeAtaSmartTransport onTransport(on);
    EXPECT_EQ(querySMARTStatus(onTransport), 0);
    // The six commands above less the two pairs that switch something on and off again.
    EXPECT_EQ(on->commandCount(), 2u);
}

// --- Media ----------------------------------------------------------------------

Value device(const std::string &name, uint32_t minor, bool whole, const std::string &parent = {})
{
    // Builds one device record in the shape the fake source reads. The major number is fixed at 8,
    // so callers give each device its own minor.
    Value::Dictionary props{{"Size", Value(uint64_t(1) << 30)},
                            {"Preferred Block Size", Value(512u)},
                            {"Writable", Value(true)},
                            {"Whole", Value(whole)},
                            {"Leaf", Value(!whole)},
                            {"Content", Value(whole ? "GUID_partition_scheme" : "Linux")},
                            {"Content Hint", Value("")}};
    Value d = Value::dictionary({{"name", Value(name)},
                                 {"major", Value(8u)},
                                 {"minor", Value(minor)},
                                 {"properties", Value(std::move(props))},
                                 {"interconnect", Value("SATA")},
                                 {"location", Value("Internal")}});
    if (!parent.empty())
        d.set("parent", Value(parent));
    return d;
}

// A SATA disk "sda" with two partitions and a disk "vda" whose device has no
// pass-through; the S.M.A.R.T. service runs over scripted drives.
struct SMARTFixture
{
    // The order matters: the source is handed over, the service is put in place, and then the
    // fixture waits for the first listing, so a test starts with its disks known.
    SMARTFixture()
    {
        Value fixture = Value::dictionary({{"devices",
                                            Value::array({device("sda", 0, true),
                                                          device("sda1", 1, false, "sda"),
                                                          device("sda2", 2, false, "sda"),
                                                          device("vda", 16, true)})}});
        auto source = FakeDeviceSource::fromValue(fixture);
        EXPECT_TRUE(source.ok());
        // Taken before the move below. The controller then holds the source, and this plain
        // pointer lets a test add devices to it later.
        fake = source->get();
        controller = ExtFSMediaController::create(std::move(*source));
        controller->setProbeRunner(nullptr);
        sda->smartEnabled = true;
        vda->noPassThrough = true;
        // The opener picks the scripted drive by name. It captures this, so it must not run once
        // the fixture is gone.
        controller->setSMARTService(std::make_shared<TransportSMARTService>(
            [this](const std::string &name) -> Result<std::unique_ptr<AtaSmartTransport>> {
                // Failed opens are counted too, so a test can show that a disk was not tried
                // again.
                ++opens;
                if (name == "sda")
                    return std::unique_ptr<AtaSmartTransport>(new FakeAtaSmartTransport(sda));
                if (name == "sdb")
                    return std::unique_ptr<AtaSmartTransport>(new FakeAtaSmartTransport(sdb));
                if (name == "vda")
                    return Error::posix(ENOTSUP, "no pass-through");
                return Error::posix(ENOENT, "no such drive");
            }));
        recorder.waitFor([&] { return controller->initialListingDone(); });
        recorder.pump(50ms);
    }
    ~SMARTFixture()
    {
        // The monitor's pass uses the scripted drives of this fixture: let
        // it end before they go.
        controller->monitorSMARTStatusStop();
        // The stop is only a request, so the loop waits until the monitor reports itself inactive.
        // The ten seconds keep a pass that hangs from hanging the test run.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (controller->SMARTMonitorActive() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
    }
    MediaPtr operator[](const std::string &name) const
    {
        return controller->mediaWithBSDName(name);
    }

    // Members are destroyed in reverse order: the fixture lets go of the controller first, while
    // the drives and the recorder still exist.
    NotificationRecorder recorder;
    std::shared_ptr<FakeAtaSmartDrive> sda = std::make_shared<FakeAtaSmartDrive>();
    std::shared_ptr<FakeAtaSmartDrive> vda = std::make_shared<FakeAtaSmartDrive>();
    // Not in the first listing; it serves the disk that a test adds later.
    std::shared_ptr<FakeAtaSmartDrive> sdb = std::make_shared<FakeAtaSmartDrive>();
    FakeDeviceSource *fake = nullptr;
    // Atomic because the opener can run on the monitor's thread while a test reads the count.
    std::atomic<int> opens{0};
    std::shared_ptr<ExtFSMediaController> controller;
};

TEST(SMARTMedia, QueryStoresTheStatusAndItsTime)
{
    SMARTFixture f;
    auto sda = f["sda"];
    ASSERT_TRUE(sda);
    f.sda->thresholdExceeded = true;
    f.sda->selfTestStatus = 0x73;
    // Times are whole seconds and the query may end in the same second, hence the comparison with
    // greater or equal.
    const int64_t before = std::time(nullptr);
    EXPECT_EQ(sda->SMART(), 24);
    EXPECT_EQ(sda->smartStatus(), 24);
    EXPECT_GE(sda->lastSMARTUpdate(), before);
    auto description = ExtFSMediaController::SMARTStatusDescription(sda->smartStatus());
    EXPECT_EQ(description["ExtFSMediaKeySMARTStatusSeverity"].toInt64(), 2);

    // Fresh: neither conditionalSMART nor SMARTStatus asks the drive again.
    const size_t sent = f.sda->commandCount();
    // Both calls leave the drive alone but answer differently: conditionalSMART says Busy, while
    // SMARTStatus hands back the stored 24.
    EXPECT_EQ(sda->conditionalSMART(), SMARTCode::Busy);
    EXPECT_EQ(sda->SMARTStatus(), 24);
    EXPECT_EQ(f.sda->commandCount(), sent);
}

// A partition passes the question to its whole disk, and the answer is kept there, where the
// sibling partition finds it.
TEST(SMARTMedia, APartitionAnswersItsDisksStatus)
{
    SMARTFixture f;
    auto sda = f["sda"], sda2 = f["sda2"];
    ASSERT_TRUE(sda && sda2);
    f.sda->thresholdExceeded = true;
    f.sda->selfTestStatus = 0x50;
    EXPECT_EQ(sda2->SMARTStatus(), 22);
    EXPECT_EQ(sda->smartStatus(), 22);     // stored on the disk
    EXPECT_EQ(sda2->lastSMARTUpdate(), 0); // not on the partition
    EXPECT_EQ(f["sda1"]->SMARTStatus(), 22);
    // Two partitions asked and the drive was opened once: the second was served from the disk's
    // stored status.
    EXPECT_EQ(f.opens.load(), 1);
}

// The first NotSupported sets the NotSMART flag. After that even the direct SMART() must answer
// without opening the device.
TEST(SMARTMedia, NoServiceIsRememberedAndNeverAskedAgain)
{
    SMARTFixture f;
    auto vda = f["vda"];
    ASSERT_TRUE(vda);
    // Until a query has shown otherwise, a disk counts as having the service.
    EXPECT_TRUE(vda->isSMART());
    EXPECT_EQ(vda->SMARTStatus(), SMARTCode::NotSupported);
    EXPECT_TRUE(vda->attributeFlags() & MediaAttr::NotSMART);
    EXPECT_FALSE(vda->isSMART());
    const int opens = f.opens.load();
    EXPECT_EQ(vda->SMART(), SMARTCode::NotSupported);
    EXPECT_EQ(vda->SMARTStatus(), SMARTCode::NotSupported);
    EXPECT_EQ(f.opens.load(), opens);
}

// Holds one query inside the drive while the test's own thread makes a second. If the second
// reached the drive too, it would block on the same gate and the test would hang.
TEST(SMARTMedia, TwoQueriesAtOnceGiveTheRealCodeAndOne)
{
    SMARTFixture f;
    auto sda = f["sda"];
    ASSERT_TRUE(sda);
    f.sda->thresholdExceeded = true;
    f.sda->selfTestStatus = 0x30;
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    // Runs on the querying thread: it announces that the query is inside, then sleeps until
    // release. As release stays true, later commands of that query pass straight through.
    f.sda->gate = [&] {
        std::unique_lock lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    int32_t first = 0;
    std::thread t([&] { first = sda->SMART(); });
    {
        std::unique_lock lock(m);
        // Without this wait the second call could come first and be the real query.
        cv.wait(lock, [&] { return inside; });
    }
    // The first query is inside the drive now.
    const int32_t second = sda->SMART();
    EXPECT_EQ(second, SMARTCode::InProgress);
    EXPECT_EQ(sda->lastSMARTUpdate(), 0); // the second stored nothing
    {
        std::lock_guard lock(m);
        // Set under the mutex, so the change can't fall between the gate's test of release and its
        // sleep, where the wake-up would be lost.
        release = true;
    }
    cv.notify_all();
    // Joined before first is read and before the locals the gate refers to go out of scope.
    t.join();
    EXPECT_EQ(first, 20);
    EXPECT_EQ(sda->smartStatus(), 20);
}

// Codes 7 and 25 have no text, yet they still count as critical.
TEST(SMARTMedia, Descriptions)
{
    struct Row
    {
        int32_t code;
        int severity;
        const char *text; // nullptr: no description key
    };
    const Row rows[] = {
        {-2, 0, "The S.M.A.R.T. service is not supported by this disk."},
        {-1, 1, "The status query failed due to an OS error."},
        {0, 0, "Disk verified."},
        {1, 0, "The disk test is currently in progress."},
        {2, 1, "Test aborted."},
        {3, 0, "Test interrupted."},
        {7, 2, nullptr},
        {21,
         2,
         "An unknown disk error was detected! The disk should be immediately replaced after "
         "copying all data."},
        {24,
         2,
         "A disk read failure was detected! The disk should be immediately replaced after "
         "copying all data."},
        {25, 2, nullptr},
    };
    // Indexed by severity, so a row's severity must stay within 0 to 2.
    const char *severities[] = {"Informational Status", "Warning Status", "!! Critical Error !!"};
    for (const Row &row : rows) {
        auto d = ExtFSMediaController::SMARTStatusDescription(row.code);
        EXPECT_EQ(d["ExtFSMediaKeySMARTStatus"].toInt64(), row.code);
        EXPECT_EQ(d["ExtFSMediaKeySMARTStatusSeverity"].toInt64(), row.severity) << row.code;
        EXPECT_EQ(d["ExtFSMediaKeySMARTStatusSeverityDescription"].asString(),
                  severities[row.severity]);
        if (row.text)
            EXPECT_EQ(d["ExtFSMediaKeySMARTStatusDescription"].asString(), row.text) << row.code;
        else
            EXPECT_FALSE(d.count("ExtFSMediaKeySMARTStatusDescription")) << row.code;
    }
}

// --- Monitor ----------------------------------------------------------------------

struct SMARTPosts
{
    // Records the posts in order of arrival. The callback captures this, so the object must not
    // move while the observer is registered.
    SMARTPosts()
    {
        observer = NotificationCenter::defaultCenter().addObserver(
            kMediaSMARTStatus, [this](const Notification &n) {
                // The pointer form of any_cast gives null for another type instead of throwing;
                // such a post is recorded with an empty disk name.
                auto m = std::any_cast<MediaPtr>(&n.object);
                auto code = n.userInfo.find("ExtFSMediaKeySMARTStatus");
                auto severity = n.userInfo.find("ExtFSMediaKeySMARTStatusSeverity");
                auto text = n.userInfo.find("ExtFSMediaKeySMARTStatusDescription");
                Post p;
                p.disk = m && *m ? (*m)->bsdName() : "";
                if (code != n.userInfo.end())
                    p.code = std::any_cast<Value>(code->second).toInt64();
                if (severity != n.userInfo.end())
                    p.severity = std::any_cast<Value>(severity->second).toInt64();
                if (text != n.userInfo.end())
                    p.text = std::any_cast<Value>(text->second).asString();
                posts.push_back(p);
            });
    }
    struct Post
    {
        std::string disk;
        // This default and the -1 below match no expected value, so a post without the key fails
        // the comparison instead of passing as code 0 or severity 0.
        int64_t code = -99;
        int64_t severity = -1;
        std::string text;
    };
    std::vector<Post> posts;
    // Declared after posts and so destroyed before it, as the callback appends to that vector.
    NotificationCenter::Observer observer;
};

TEST(SMARTMonitor, FlagsZeroReportsNoHealthyDriveAndADriveWithoutTheServiceOnce)
{
    SMARTFixture f;
    SMARTPosts seen;
    // The interval is in milliseconds. An hour keeps a second timed pass out of the test and gives
    // the cache window of 3600 seconds checked at the end.
    ASSERT_TRUE(f.controller->monitorSMARTStatusWithPollInterval(3600000, 0));
    // The first pass queries every drive (sda, vda); vda is said to have no
    // S.M.A.R.T. and is not asked again.
    ASSERT_TRUE(f.recorder.waitFor([&] { return f["sda"]->lastSMARTUpdate() != 0; }));
    ASSERT_TRUE(f.recorder.waitFor([&] { return !seen.posts.empty(); }));
    f.controller->SMARTMediaDidAppear(f["vda"]);
    // Gives a wrong extra post time to arrive; without the pause the count below would prove
    // little.
    f.recorder.pump(300ms);
    ASSERT_EQ(seen.posts.size(), 1u);
    EXPECT_EQ(seen.posts[0].disk, "vda");
    EXPECT_EQ(seen.posts[0].code, -2);
    EXPECT_EQ(seen.posts[0].severity, 0);
    EXPECT_EQ(seen.posts[0].text, "The S.M.A.R.T. service is not supported by this disk.");
    EXPECT_EQ(ExtFSMediaController::SMARTCacheWindow(), 3600);
}

// With flags 1 the healthy drive is reported as well, and sda's post comes before vda's.
TEST(SMARTMonitor, FlagsOneReportsVerifiedAndAFailingDriveIsReported)
{
    SMARTFixture f;
    SMARTPosts seen;
    ASSERT_TRUE(f.controller->monitorSMARTStatusWithPollInterval(3600000, 1));
    ASSERT_TRUE(f.recorder.waitFor([&] { return !seen.posts.empty(); }));
    EXPECT_EQ(seen.posts[0].disk, "sda");
    EXPECT_EQ(seen.posts[0].code, 0);
    EXPECT_EQ(seen.posts[0].severity, 0);
    EXPECT_EQ(seen.posts[0].text, "Disk verified.");
    f.recorder.pump(200ms);
    // vda has no service: said once.
    ASSERT_EQ(seen.posts.size(), 2u);
    EXPECT_EQ(seen.posts[1].disk, "vda");
    EXPECT_EQ(seen.posts[1].code, -2);
}

// A start is refused for interval 0, and also while a monitor is active, even if the new interval
// would be valid.
TEST(SMARTMonitor, StartRulesAndStop)
{
    SMARTFixture f;
    EXPECT_FALSE(f.controller->monitorSMARTStatusWithPollInterval(0, 0));
    EXPECT_FALSE(f.controller->SMARTMonitorActive());
    ASSERT_TRUE(f.controller->monitorSMARTStatusWithPollInterval(3600000, 0));
    EXPECT_TRUE(f.controller->SMARTMonitorActive());
    EXPECT_FALSE(f.controller->monitorSMARTStatusWithPollInterval(1000, 0));
    f.controller->monitorSMARTStatusStop();
    // The stop may return before the thread has ended, so the restart below has to wait for the
    // monitor to become inactive.
    ASSERT_TRUE(f.recorder.waitFor([&] { return !f.controller->SMARTMonitorActive(); }, 5s));
    // Stopped: it may start again.
    EXPECT_TRUE(f.controller->monitorSMARTStatusWithPollInterval(3600000, 0));
}

// The next timed pass is an hour away, so a post within five seconds has to come from the disk's
// appearance.
TEST(SMARTMonitor, ANewDiskIsCheckedAtOnce)
{
    SMARTFixture f;
    SMARTPosts seen;
    ASSERT_TRUE(f.controller->monitorSMARTStatusWithPollInterval(3600000, 0));
    ASSERT_TRUE(f.recorder.waitFor([&] { return f["sda"]->lastSMARTUpdate() != 0; }));
    // A failing drive that appears while the monitor waits its hour.
    f.sdb->thresholdExceeded = true;
    f.sdb->selfTestStatus = 0x73;
    f.fake->addDevice(FakeDeviceSource::recordFromValue(device("sdb", 32, true)));
    // Searches anew on each call, because a new post can move the vector's elements and leave an
    // older pointer dangling.
    auto sdb = [&]() -> const SMARTPosts::Post * {
        for (const auto &post : seen.posts)
            if (post.disk == "sdb")
                return &post;
        return nullptr;
    };
    ASSERT_TRUE(f.recorder.waitFor([&] { return sdb() != nullptr; }, 5s));
    EXPECT_EQ(sdb()->code, 24);
    EXPECT_EQ(sdb()->severity, 2);
}

// Checking for a running monitor and starting one must be a single step, or two of the eight
// threads could both see none and both return true.
TEST(SMARTMonitor, OneOfManyStartsAtOnceWins)
{
    SMARTFixture f;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (f.controller->monitorSMARTStatusWithPollInterval(3600000, 0))
                ++started;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_TRUE(f.controller->SMARTMonitorActive());
}

TEST(SMARTMonitor, APausedPassAsksNoDrive)
{
    SMARTFixture f;
    std::atomic<int> asked{0};
    f.controller->setShouldProbeSMARTStatus([&] {
        ++asked;
        return false;
    });
    ASSERT_TRUE(f.controller->monitorSMARTStatusWithPollInterval(3600000, 1));
    // Waiting for the callback shows that the pass did run, so the zero commands below don't just
    // mean a slow start.
    ASSERT_TRUE(f.recorder.waitFor([&] { return asked.load() > 0; }));
    f.recorder.pump(200ms);
    EXPECT_EQ(f.sda->commandCount(), 0u);
    EXPECT_EQ(f["sda"]->lastSMARTUpdate(), 0);
}

// The disks of this machine that are no SCSI disks (virtio, NVMe, zram,
// memory cards) have no ATA pass-through: the service answers "not
// supported" for them without opening their node (which a sandbox may
// refuse even to root), never an operating-system error.
TEST(SMARTQuery, DisksWithoutTheSCSILayerHaveNoService)
{
    // The list comes from the real machine. A disk whose name fits but which has a scsi_device
    // entry is left out, as it does sit on the SCSI layer.
    std::vector<std::string> disks;
    for (const char *prefix : {"vd", "nvme", "zram", "mmcblk", "xvd"})
        for (const auto &entry : std::filesystem::directory_iterator("/sys/block"))
            if (const std::string name = entry.path().filename().string();
                name.rfind(prefix, 0) == 0
                && !std::filesystem::exists(entry.path() / "device/scsi_device"))
                disks.push_back(name);
    // Skipped rather than passed: with an empty list the loop below would check nothing.
    if (disks.empty())
        GTEST_SKIP() << "this machine has no disk outside the SCSI layer";
    TransportSMARTService service;
    for (const std::string &disk : disks) {
        SCOPED_TRACE(disk);
        // Checked at two levels: the opener, which takes the path, must give ENOTSUP, and the
        // service, which takes the plain name, must turn that into NotSupported.
        auto transport = openAtaSmartTransport("/dev/" + disk);
        ASSERT_FALSE(transport.ok());
        EXPECT_TRUE(transport.error().isPosix(ENOTSUP)) << transport.error().describe();
        EXPECT_EQ(service.queryStatus(disk), SMARTCode::NotSupported);
    }
}

} // namespace
