// The wrapper stripper: its question, the daemon request it makes, its
// reports and alerts, and the disk's mount permission on every path, with a
// fake daemon; once end to end with the real daemon on a wrapped volume the
// HFS+ builder made on a GPT loop disk.

#include "app/applicationside.h"
#include "app/tests/apptest.h"
#include "app/tooldelegate.h"
#include "app/tools/engines/tests/enginetestsupport.h"
#include "app/tools/hfsstrip/embeddinghfsstripper.h"
#include "daemon/tests/daemonfixture.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/mediaarbitration.h"
#include "media/tests/mediatestsupport.h"
#include "platform/notificationcenter.h"
#include "platform/plist.h"

#include <map>
#include <sstream>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using app::test::fakeMount;
using app::test::pumpUntil;

// Takes the place of the real application side. A disk handed over for remounting is only recorded
// here, so a test can check which disk was queued and how many times, and no mount is attempted.
struct RemountSide : app::ApplicationSide
{
    void queueMediaForRemount(const media::MediaPtr &medium) override { queued.push_back(medium); }
    std::vector<media::MediaPtr> queued;
};

// A controller over the fake source: "sdw" holds the startup volume "sdw2";
// "sdz" has a wrapped volume "sdz3" (mounted) and "sdz1"; "nvme0n1" and
// "loop0" each have a partition 3.
std::shared_ptr<media::ExtFSMediaController> fakeMachine()
{
    using media::test::fakeDevice;
    using media::test::fakeDisk;
    using media::test::fakePart;
    // This is the GPT partition type of Apple HFS and HFS+ volumes, the same type sgdisk writes
    // for its code AF00 in the loop disk test below.
    const char *hfs = "48465300-0000-11AA-AA11-00306543ECAC";
    // The parent entry is what makes a device a partition of a disk. The whole disks in the list
    // are given none, and that is why no stripper can be made for them.
    auto child = [](const char *parent) { return Value::Dictionary{{"parent", Value(parent)}}; };
    const Value fixture = Value::dictionary({
        {"devices",
         Value::array({
             fakeDevice("sdw", 200, 1ull << 30, fakeDisk("GUID_partition_scheme")),
             fakeDevice("sdw2", 202, 1ull << 29, fakePart(hfs), child("sdw")),
             fakeDevice("sdz", 240, 1ull << 30, fakeDisk("GUID_partition_scheme")),
             fakeDevice("sdz1", 241, 1ull << 28, fakePart(hfs), child("sdz")),
             fakeDevice("sdz3", 243, 1ull << 28, fakePart(hfs), child("sdz")),
             fakeDevice("nvme0n1", 300, 1ull << 30, fakeDisk("GUID_partition_scheme")),
             fakeDevice("nvme0n1p3", 303, 1ull << 28, fakePart(hfs), child("nvme0n1")),
             fakeDevice("loop0", 700, 1ull << 30, fakeDisk("GUID_partition_scheme")),
             fakeDevice("loop0p3", 703, 1ull << 28, fakePart(hfs), child("loop0")),
         })},
        {"mounts",
         Value::array({fakeMount("sdw2", "/", "hfs"), fakeMount("sdz3", "/media/Old", "hfs")})},
    });
    auto source = media::FakeDeviceSource::fromValue(fixture);
    EXPECT_TRUE(source.ok());
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // above and null is returned. SetUp() then stops the test at its own check of the machine.
    if (!source.ok())
        return nullptr;
    // The controller lists its media asynchronously. Waiting here lets the tests look up media by
    // name straight after SetUp().
    auto controller = media::ExtFSMediaController::create(std::move(*source));
    EXPECT_TRUE(pumpUntil([&] { return controller->initialListingDone(); }));
    return controller;
}

// What the client's callback saw. The key is copied while the callback runs, because the stripper
// takes it off the disk once it is finished and a later read would find nothing.
struct Report
{
    bool called = false;
    std::optional<Error> error;
    std::string keyAtReport;
};

// Drives a strip by hand, one stage at a time. strip() stops at the held unmount, finishUnmount()
// lets it go on to the recorded daemon request, and the test then ends that request through the
// port's last delegate. Between the stages a test can look at the mount permission, the alerts and
// the stripper's lifetime.
class HFSStripper : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        machine = fakeMachine();
        ASSERT_TRUE(machine);
        side = std::make_shared<RemountSide>();
        app::setApplicationSide(side);
        KREmbeddingHFSStripper::setAlertPresenter(
            [this](const KREmbeddingHFSStripper::Alert &alert) { alerts.push_back(alert); });
        // The question is answered at once with the current value of the answer field, read at the
        // time of the call, so a test may change it after SetUp().
        KROperationController::setConfirmationSheet([this](const ConfirmQuestion &q) {
            questions.push_back(q);
            return std::optional<int>(answer);
        });
        observer = NotificationCenter::defaultCenter().addObserver(
            app::kOperationDidFinishNotification, [this](const Notification &n) {
                // The pointer form of any_cast gives null for an object of another type instead of
                // throwing, so such a notice is passed over.
                if (const auto *m = std::any_cast<media::MediaPtr>(&n.object))
                    finishNotices.push_back(*m);
            });
    }
    // The hooks and the observer capture this fixture, and the hooks are global. They are cleared
    // before the base class tears down, or a late call would reach a destroyed object.
    void TearDown() override
    {
        observer.reset();
        KROperationController::setConfirmationSheet(nullptr);
        KREmbeddingHFSStripper::setAlertPresenter(nullptr);
        app::setApplicationSide(nullptr);
        EngineTest::TearDown();
    }
    media::MediaPtr operator[](const std::string &name) const
    {
        return machine->mediaWithBSDName(name);
    }
    // A stripper of `volume` whose unmount is held until the test answers.
    std::shared_ptr<KREmbeddingHFSStripper> make(const std::string &volume)
    {
        // The callback writes into the fixture's single report, so a test that makes several
        // strippers has to reset the report between them.
        auto stripper = KREmbeddingHFSStripper::embeddingHFSStripperWithMedia(
            (*this)[volume], [this](KREmbeddingHFSStripper &s, const std::optional<Error> &e) {
                report.called = true;
                report.error = e;
                report.keyAtReport
                    = s.device()->valueForKey(KREmbeddingHFSStripper::kMediaKey).toString();
            });
        // A whole disk or a missing medium yields no stripper, and the null is passed on for the
        // caller to check.
        if (stripper) {
            stripper->setMediaController(machine);
            // Nothing is unmounted. The request is stored, which leaves the stripper in the middle
            // of its work until finishUnmount() answers it.
            stripper->setUnmountAll([this](const media::MediaPtr &m, UnmountAllDelegate d) {
                unmounted.push_back(m);
                pendingUnmount = std::move(d);
            });
        }
        return stripper;
    }
    // Answers the latest held unmount. Passing true reports that some volume stayed mounted, and
    // passing false lets the stripper go on to the daemon.
    void finishUnmount(bool failure)
    {
        ASSERT_TRUE(pendingUnmount.didComplete);
        pendingUnmount.didComplete(unmounted.back(), failure);
    }

    std::shared_ptr<media::ExtFSMediaController> machine;
    std::shared_ptr<RemountSide> side;
    std::vector<KREmbeddingHFSStripper::Alert> alerts;
    std::vector<ConfirmQuestion> questions;
    // The button the user is taken to press: 1 agrees to the conversion and 0 declines it.
    int answer = 1;
    std::vector<media::MediaPtr> finishNotices;
    NotificationCenter::Observer observer;
    std::vector<media::MediaPtr> unmounted;
    UnmountAllDelegate pendingUnmount;
    Report report;
};

// Two conditions are told apart here. sdz and sdw fail because they are whole disks, while sdw2 is
// a partition but lies on the disk that holds the root mount. A mounted partition such as sdz3
// still qualifies.
TEST_F(HFSStripper, OnlyAPartitionOffTheStartupDiskCanBeStripped)
{
    EXPECT_FALSE(KREmbeddingHFSStripper::canStrip((*this)["sdz"]));
    EXPECT_FALSE(KREmbeddingHFSStripper::canStrip((*this)["sdw"]));
    EXPECT_FALSE(KREmbeddingHFSStripper::canStrip((*this)["sdw2"]));
    EXPECT_TRUE(KREmbeddingHFSStripper::canStrip((*this)["sdz1"]));
    EXPECT_TRUE(KREmbeddingHFSStripper::canStrip((*this)["sdz3"]));
    EXPECT_FALSE(KREmbeddingHFSStripper::canStrip(nullptr));
    // A medium without a parent gives no stripper.
    EXPECT_FALSE(KREmbeddingHFSStripper::embeddingHFSStripperWithMedia((*this)["sdz"], {}));
}

// The disk's name has to go first, because it may hold digits itself. For nvme0n1p3 on nvme0n1, p3
// is left and gives 3, whereas all the digits together would read 0013. When no digit is left, as
// for sdbx on sdb, the result is -1.
TEST_F(HFSStripper, ThePartitionNumberIsTheNameWithoutTheDiskAndNonDigits)
{
    const struct
    {
        const char *volume;
        const char *disk;
        int number;
    } cases[] = {
        {"sdb3", "sdb", 3},
        {"loop0p3", "loop0", 3},
        {"nvme0n1p3", "nvme0n1", 3},
        {"mmcblk1p12", "mmcblk1", 12},
        {"disk2s3", "disk2", 3},
        {"sdb", "sdb", -1},
        {"sdbx", "sdb", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(KREmbeddingHFSStripper::partitionNumber(c.volume, c.disk), c.number) << c.volume;
}

TEST_F(HFSStripper, DecliningTheQuestionStartsNothing)
{
    answer = 0;
    auto stripper = make("sdz3");
    ASSERT_TRUE(stripper);
    // The disk carries the chosen volume's name under this key as soon as the stripper is made,
    // before the user has been asked.
    EXPECT_EQ((*this)["sdz"]->valueForKey("$hfsstrip$").toString(), "sdz3");
    EXPECT_FALSE(stripper->stripWithUserConfirmation("Repartition"));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "Convert Volume?");
    EXPECT_EQ(questions[0].okTitle, "Convert");
    EXPECT_TRUE(questions[0].message.startsWith(
        "The selected volume contains Mac OS 9 boot support. Repartition cannot be used with "
        "this type of volume. Would you like to remove Mac OS 9 boot support?\n\nIf the "
        "computer is turned off"));
    EXPECT_TRUE(unmounted.empty());
    EXPECT_TRUE(port->starts.empty());
    // A declined question is not a failure, so the client's callback is not run at all.
    EXPECT_FALSE(report.called);
    // Without a tool name the question names "The current tool".
    EXPECT_FALSE(stripper->stripWithUserConfirmation());
    EXPECT_TRUE(questions[1].message.contains(" The current tool cannot be used "));
}

TEST_F(HFSStripper, ASuccessfulStripSendsThePartitionAndReportsTheNewName)
{
    std::weak_ptr<KREmbeddingHFSStripper> weak;
    {
        // The test's own strong reference ends with this block. From then on the weak pointer
        // shows whether the stripper is still held by its own work.
        auto stripper = make("sdz3");
        weak = stripper;
        EXPECT_TRUE(stripper->stripWithUserConfirmation("Repartition"));
    }
    // The stripper keeps itself alive while it works.
    ASSERT_FALSE(weak.expired());
    media::MediaPtr disk = (*this)["sdz"];
    // Mounting is already denied while the unmount is pending. Otherwise a volume could be mounted
    // again between the unmount and the rewrite of the partition.
    EXPECT_TRUE(machine->isMountDenied("sdz"));
    ASSERT_EQ(unmounted.size(), 1u);
    EXPECT_EQ(unmounted[0], disk);
    // Whether the disk had mounted volumes is noted at the start, since after the unmount it could
    // no longer be seen. Here sdz3 is mounted at /media/Old.
    EXPECT_TRUE(weak.lock()->volumesWereMounted());
    finishUnmount(false);
    ASSERT_EQ(port->starts.size(), 1u);
    EXPECT_EQ(port->starts[0].op, "startStripEmbeddingHFSVol:");
    const Value &command = port->starts[0].command;
    // The request names the whole disk and the partition's number separately, so sdz3 travels as
    // sdz and 3.
    EXPECT_EQ(command["dev"].toString(), "sdz");
    EXPECT_EQ(command["partition"].toInt64(), 3);
    // Resizing is on unless setResize(false) was called, and the request then carries a size entry
    // of 1.
    EXPECT_EQ(command["size"].toInt64(), 1);
    EXPECT_EQ(weak.lock()->command(), 1);
    ASSERT_TRUE(port->lastDelegate);
    EXPECT_FALSE(port->lastDelegate->delegateID().empty());

    // The reply names sdz4 although sdz3 was stripped. The differing name proves that the key seen
    // by the client comes from the reply and not from the original request.
    port->lastDelegate->endAsyncCommand(Value::dictionary({{"bsdname", "sdz4"}}));
    ASSERT_TRUE(report.called);
    EXPECT_FALSE(report.error);
    EXPECT_EQ(report.keyAtReport, "sdz4");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_FALSE(alerts[0].critical);
    EXPECT_EQ(alerts[0].title, "Volume Conversion Successful");
    EXPECT_TRUE(alerts[0].message.isEmpty());
    // Mounting allowed again, the disk queued for remounting and announced,
    // the key gone and the stripper released.
    EXPECT_FALSE(machine->isMountDenied("sdz"));
    ASSERT_EQ(side->queued.size(), 1u);
    EXPECT_EQ(side->queued[0], disk);
    ASSERT_EQ(finishNotices.size(), 1u);
    EXPECT_EQ(finishNotices[0], disk);
    EXPECT_TRUE(disk->valueForKey("$hfsstrip$").isNull());
    // The port still refers to the delegate of the last command. That reference is dropped first,
    // so that the check below is about the stripper's hold on itself alone.
    port->lastDelegate.reset();
    EXPECT_TRUE(weak.expired());
}

// The three faults stop the work at successive stages: before the request, when it is started, and
// in its reply. The client must get the same kind of error from each, and the disk must be left as
// it was found.
TEST_F(HFSStripper, EveryFailureReachesTheClientAndAllowsMountingAgain)
{
    enum class Fault { Unmount, NoStart, Daemon };
    const struct
    {
        Fault fault;
        const char *text;
    } cases[] = {
        {Fault::Unmount, "Some volumes could not be unmounted."},
        {Fault::NoStart, "The command failed to start."},
        {Fault::Daemon, "The specified partition is not an embedded volume type."},
    };
    for (const auto &c : cases) {
        // The loop shares one fixture, and the counts below are exact. Without clearing them, the
        // second round would also count what the first one left behind.
        report = {};
        alerts.clear();
        side->queued.clear();
        finishNotices.clear();
        port->starts.clear();
        // A serial of -1 makes the port refuse the command, while 5 is just a valid serial.
        port->nextSerial = c.fault == Fault::NoStart ? -1 : 5;
        std::weak_ptr<KREmbeddingHFSStripper> weak;
        {
            auto stripper = make("sdz1");
            weak = stripper;
            stripper->strip();
        }
        // sdz3 is mounted, so the disk had mounted volumes.
        finishUnmount(c.fault == Fault::Unmount);
        // Only a failure reported by the daemon raises an alert. A failed unmount or a refused
        // start is left to the client, who learns of it through the callback.
        if (c.fault == Fault::Daemon) {
            ASSERT_TRUE(port->lastDelegate);
            port->lastDelegate->endAsyncCommand(
                Value::dictionary({{"error", "failed"}, {"info", c.text}}));
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_TRUE(alerts[0].critical);
            EXPECT_EQ(alerts[0].title, "Volume Conversion Failed");
            EXPECT_EQ(alerts[0].message, c.text);
        } else {
            EXPECT_TRUE(alerts.empty());
        }
        // After a failed unmount the daemon must not be asked at all, since a volume may still be
        // in use. A refused start still counts as one request, because the port records it before
        // giving its answer.
        EXPECT_EQ(port->starts.size(), c.fault == Fault::Unmount ? 0u : 1u);
        ASSERT_TRUE(report.called) << c.text;
        ASSERT_TRUE(report.error);
        EXPECT_EQ(report.error->domain, "hfsstrip");
        EXPECT_EQ(report.error->code, -1);
        EXPECT_EQ(report.error->message, c.text);
        EXPECT_EQ(report.keyAtReport, "sdz1");
        EXPECT_FALSE(machine->isMountDenied("sdz")) << c.text;
        // The disk is queued for remounting after a failure too, because volumes that were mounted
        // before may have been unmounted by then.
        EXPECT_EQ(side->queued.size(), 1u);
        EXPECT_EQ(finishNotices.size(), 1u);
        EXPECT_TRUE((*this)["sdz"]->valueForKey("$hfsstrip$").isNull());
        port->lastDelegate.reset();
        EXPECT_TRUE(weak.expired()) << c.text;
    }
}

// Nothing on these two disks is mounted, so there is nothing to bring back and neither the remount
// queue nor the finish notice is used. Their names end in a digit, which also covers the p before
// the partition number.
TEST_F(HFSStripper, WithoutResizeTheRequestHasNoSizeAndAnUnmountedDiskIsNotRequeued)
{
    const struct
    {
        const char *volume;
        const char *disk;
    } cases[] = {{"nvme0n1p3", "nvme0n1"}, {"loop0p3", "loop0"}};
    for (const auto &c : cases) {
        port->starts.clear();
        report = {};
        side->queued.clear();
        finishNotices.clear();
        auto stripper = make(c.volume);
        stripper->setResize(false);
        stripper->strip();
        EXPECT_FALSE(stripper->volumesWereMounted());
        finishUnmount(false);
        ASSERT_EQ(port->starts.size(), 1u);
        const Value &command = port->starts[0].command;
        EXPECT_EQ(command["dev"].toString(), c.disk);
        EXPECT_EQ(command["partition"].toInt64(), 3);
        // The size entry has to be missing altogether, not present with a value of 0.
        EXPECT_FALSE(command.contains("size"));
        port->lastDelegate->endAsyncCommand(Value::dictionary({{"bsdname", c.volume}}));
        EXPECT_TRUE(report.called);
        EXPECT_FALSE(report.error);
        EXPECT_TRUE(side->queued.empty());
        EXPECT_TRUE(finishNotices.empty());
        EXPECT_FALSE(machine->isMountDenied(c.disk));
        port->lastDelegate.reset();
    }
}

TEST_F(HFSStripper, AClientThatThrowsStillLeavesTheDiskMountable)
{
    auto stripper = KREmbeddingHFSStripper::embeddingHFSStripperWithMedia(
        (*this)["sdz1"], [](KREmbeddingHFSStripper &, const std::optional<Error> &) {
            throw std::runtime_error("x");
        });
    stripper->setMediaController(machine);
    // This unmount fails at once, so the callback throws inside strip() itself. An exception that
    // got out would end the test before the checks below, which expect the mount permission and
    // the key to be restored all the same.
    stripper->setUnmountAll(
        [](const media::MediaPtr &m, UnmountAllDelegate d) { d.didComplete(m, true); });
    stripper->strip();
    EXPECT_FALSE(machine->isMountDenied("sdz"));
    EXPECT_TRUE((*this)["sdz"]->valueForKey("$hfsstrip$").isNull());
}

// --- With the real daemon -------------------------------------------------------

const std::string kNewfs = std::string(KR_SUPPORT_DIR) + "/newfs_hfs";
const std::string kVerify = std::string(KR_BINARY_DIR) + "/platform/hfsbuild/hfsverify";

// Launching the helper needs a delegate, but this one ignores what it is told. The test waits for
// the stripper's own callback instead.
struct NullDelegate : HelperDelegate
{
    void endAsyncCommand(const Value &) override {}
    void progressReport(const Value &) override {}
    void commandDidCancel(const Value &) override {}
    std::string delegateID() override { return ""; }
};

class HFSStripperThroughTheDaemon : public kr::test::DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip in the base SetUp() only returns from that function. Without this check the rest
        // would run on without its requirements.
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        KR_REQUIRE_PROGRAM("sgdisk");
        KR_REQUIRE_PROGRAM("blkid");
        // Takes away an installed port, so that the stripper's command goes to the daemon. The
        // daemon's socket must exist before the helper is launched, because the configuration
        // below points the connection at it.
        EngineCommandPort::install(nullptr);
        ASSERT_GT(startDaemon(), 0);
        ASSERT_TRUE(waitForSocket());
        HelperLaunchConfig config;
        config.socketPath = m_socket;
        ASSERT_EQ(
            launchHelperWithArgs(KR_KORVANED, {}, std::make_shared<NullDelegate>(), true, config),
            0);
        ASSERT_TRUE(KRHelperProxy::sharedHelperProxy());
        KREmbeddingHFSStripper::setAlertPresenter(
            [this](const KREmbeddingHFSStripper::Alert &alert) { alerts.push_back(alert); });
    }
    // googletest calls this after a skipped or failed SetUp() as well. The proxy is released while
    // the daemon fixture still stands, before the base class takes it down.
    void TearDown() override
    {
        KREmbeddingHFSStripper::setAlertPresenter(nullptr);
        releaseHelperRootProxy();
        DaemonTest::TearDown();
    }

    // Members are destroyed in reverse order, so the loop device below goes before the directory
    // that holds its image file.
    kr::test::TempDir m_dir;
    std::optional<kr::test::LoopDevice> m_loop;
    std::vector<KREmbeddingHFSStripper::Alert> alerts;
};

// With a block size of 1, skip and count are plain byte numbers. If dd fails, its output is empty
// and the caller's comparison fails.
std::string bytesAt(const std::string &device, int offset, int count)
{
    auto r = kr::test::runCommand("dd if=" + device + " bs=1 skip=" + std::to_string(offset)
                                  + " count=" + std::to_string(count) + " status=none");
    return r.out;
}

TEST_F(HFSStripperThroughTheDaemon, AWrappedVolumeOnAGptDiskBecomesAPlainHFSPlusVolume)
{
    using namespace kr::test;
    const std::string image = m_dir.file("gpt.img");
    // The image has 64 MiB. The partition starts at sector 2048, which is 1 MiB with 512-byte
    // sectors, and takes 40 MiB, so free space is left behind it.
    ASSERT_TRUE(makeSparseImage(image, 64 << 20));
    ASSERT_EQ(runCommand("sgdisk -n 1:2048:+40M -t 1:AF00 -c 1:'Mac HD' " + image).status, 0);
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    // Moved into the fixture so that the loop device lasts as long as the test, even when an
    // ASSERT leaves the body early.
    m_loop.emplace(std::move(*loop));
    ASSERT_TRUE(m_loop->addPartitions().ok());
    const std::string part = m_loop->partitionPath(1);
    ASSERT_TRUE(writeFileAtomic(m_dir.file("recipe"),
                                std::string("volume wrapper name=\"Wrapped Vol\" block-size=4096\n"
                                            "file /a.txt data=seed:1:100000\n")));
    auto built = runCommand(kNewfs + " --recipe " + m_dir.file("recipe") + " " + part);
    ASSERT_EQ(built.status, 0) << built.err;
    // An HFS volume keeps its signature at byte 1024. BD is the plain HFS wrapper, and this check
    // makes sure there is something to strip before the daemon is asked.
    ASSERT_EQ(bytesAt(part, 1024, 2), "BD");

    using media::test::fakeDevice;
    using media::test::fakeDisk;
    using media::test::fakePart;
    const std::string disk = m_loop->name();
    // The media tree is written by hand to match the real loop disk. The names must be the real
    // ones, since the daemon opens the device named in the request.
    Value devices = Value::array({
        fakeDevice(disk, 900, 64 << 20, fakeDisk("GUID_partition_scheme")),
        fakeDevice(disk + "p1",
                   901,
                   40 << 20,
                   fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                   Value::Dictionary{{"parent", Value(disk)}}),
    });
    auto source = media::FakeDeviceSource::fromValue(
        Value::dictionary({{"devices", devices}, {"mounts", Value::array({})}}));
    ASSERT_TRUE(source.ok());
    auto controller = media::ExtFSMediaController::create(std::move(*source));
    ASSERT_TRUE(pumpUntil([&] { return controller->initialListingDone(); }));
    media::attachDaemonArbitration(controller);

    Report report;
    bool done = false;
    auto stripper = KREmbeddingHFSStripper::embeddingHFSStripperWithMedia(
        controller->mediaWithBSDName(disk + "p1"),
        [&](KREmbeddingHFSStripper &s, const std::optional<Error> &e) {
            done = true;
            report.error = e;
            report.keyAtReport
                = s.device()->valueForKey(KREmbeddingHFSStripper::kMediaKey).toString();
        });
    ASSERT_TRUE(stripper);
    stripper->setMediaController(controller);
    // No unmount hook is set here, so the stripper uses its own way of unmounting. The reference
    // dropped next shows again that it lives on by itself until the work is done.
    stripper->strip();
    stripper.reset();
    ASSERT_TRUE(pumpUntil([&] { return done; }, 120s));
    EXPECT_FALSE(report.error) << (report.error ? report.error->message : "");
    EXPECT_EQ(report.keyAtReport, disk + "p1");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Volume Conversion Successful");
    EXPECT_EQ(KREmbeddingHFSStripper::liveCount(), 0u);
    EXPECT_FALSE(controller->isMountDenied(disk));

    // The partition now begins with the HFS+ volume's own header.
    EXPECT_EQ(bytesAt(part, 1024, 2), "H+");
    // The signature alone would not show that the volume is sound, so the whole of it is checked
    // by the verifier, and blkid then probes the device directly instead of using its cache.
    auto verified = runCommand(kVerify + " " + part);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    auto probed = runCommand("blkid -p -o value -s TYPE " + part);
    EXPECT_EQ(probed.out, "hfsplus\n");
}

} // namespace
} // namespace kr::tools::test
