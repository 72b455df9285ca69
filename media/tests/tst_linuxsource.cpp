// The Linux device source on loop devices made by the test, while the
// partition table of a disk changes under it: the table is rewritten through
// the device node (sgdisk) and the kernel is told partition by partition with
// BLKPG, as the daemon does (partx, or the test bed's removal of one
// partition). The source runs on a loop this thread
// drives, and a reader stands in for the media model: it reads every device
// the source reports, as the media controller does. After each change the
// reader must hold the new table, not what the source read before it.

#include "media/devicesource.h"
#include "media/extfsmediacontroller.h"
#include "media/naming.h"
#include "media/tests/mediatestsupport.h"
#include "platform/runloop.h"
#include "tests/support/testbed.h"

#include <map>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::media;
using kr::media::test::NotificationRecorder;
using kr::test::runCommand;
using kr::test::shellQuote;

namespace {

const char *const kLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
const char *const kLinuxSwap = "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F";
const char *const kLinuxHome = "933AC7E1-2EB4-4F13-B844-0E14E2AEF915";
const char *const kAppleHFS = "48465300-0000-11AA-AA11-00306543ECAC";

// Failing waits end here; passing ones end at the awaited event.
constexpr auto kPatience = std::chrono::seconds(60);

// The source on a loop of this thread, and what a reader of its reports
// holds: every device read when it was reported, dropped when it went.
class WatchedSource
{
public:
    WatchedSource()
    {
        LinuxSourceOptions options;
        options.rescanInterval = std::chrono::milliseconds(100);
        m_source = makeLinuxDeviceSource(options);
        DeviceSource::Handler handler;
        handler.devices = [this](const std::vector<DeviceEvent> &batch) { take(batch); };
        started = m_source->start(m_loop, std::move(handler));
        for (DeviceRecord &record : m_source->enumerate())
            model[record.name] = std::move(record);
    }
    ~WatchedSource() { m_source->stop(); }

    // Drives the loop until `done` holds; false when it never did.
    bool waitFor(const std::function<bool()> &done)
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            m_loop.runOnce(std::chrono::milliseconds(100));
        }
        return true;
    }

    // The last report about `name` from report number `since` on.
    std::optional<DeviceEvent::Kind> lastReport(const std::string &name, size_t since) const
    {
        std::optional<DeviceEvent::Kind> kind;
        for (size_t i = since; i < events.size(); ++i)
            if (events[i].name == name)
                kind = events[i].kind;
        return kind;
    }
    bool reportedGone(const std::string &name, size_t since) const
    {
        return lastReport(name, since) == DeviceEvent::Kind::Remove;
    }
    bool reportedPresent(const std::string &name, size_t since) const
    {
        auto kind = lastReport(name, since);
        return kind && *kind != DeviceEvent::Kind::Remove;
    }

    Status started;
    std::vector<DeviceEvent> events;
    std::map<std::string, DeviceRecord> model;

private:
    void take(const std::vector<DeviceEvent> &batch)
    {
        for (const DeviceEvent &event : batch) {
            events.push_back(event);
            if (event.kind == DeviceEvent::Kind::Remove) {
                model.erase(event.name);
                continue;
            }
            if (auto record = m_source->read(event.name))
                model[event.name] = std::move(*record);
            else
                model.erase(event.name);
        }
    }

    RunLoop m_loop;
    std::unique_ptr<DeviceSource> m_source;
};

std::string propertyText(const DeviceRecord &record, const char *key)
{
    auto it = record.properties.find(key);
    return it == record.properties.end() ? "<none>" : it->second.toString("<not text>");
}

uint64_t propertyNumber(const DeviceRecord &record, const char *key)
{
    auto it = record.properties.find(key);
    return it == record.properties.end() ? 0 : it->second.toUInt64();
}

// One partition as the reader must hold it (sectors of 512 bytes).
struct Partition
{
    int number;
    uint64_t start;
    uint64_t size;
    std::string content;
    std::string name;
};

struct Step
{
    enum Kind {
        Table,        // sgdisk `args` on the device; the kernel is not told
        KernelRemove, // partx -d: the kernel drops partition `number`
        KernelAdd,    // partx -a: the kernel adds it as the table has it
        KernelResize, // partx -u: the kernel resizes it in place
        AnnounceDisk, // a "change" uevent of the whole disk
        RemoveAndAdd, // partx -d then -a before the source looks
    } kind;
    int number = 0;
    std::string args = {};
};

struct TableChange
{
    const char *title;
    std::vector<Step> steps;
    std::vector<Partition> after;
    std::vector<int> gone = {};
};

// Two 8 MiB Linux partitions at sectors 2048 and 18432 of a 64 MiB disk,
// free space from sector 34816 on.
const char *const kFirstLayout
    = "-n 1:2048:+8M -t 1:8300 -c 1:one -n 2:18432:+8M -t 2:8300 -c 2:two";

std::string sectorStart(const std::string &partitionName)
{
    auto r = runCommand("cat /sys/class/block/" + partitionName + "/start");
    return r.ok() ? std::string(r.out.substr(0, r.out.find('\n'))) : "<none>";
}

} // namespace

// A whole disk's shown name: vendor and model, a loop device's file, else
// the kernel name; a vendor number (virtio disks give "0x1af4") is no name.
TEST(DiskTitle, VendorModelFileOrKernelNameNeverAVendorNumber)
{
    struct Case
    {
        const char *vendor, *product, *backing, *name, *expected;
    } cases[] = {
        {"ATA", "Fast SSD", "", "sda", "ATA Fast SSD"},
        {"0x1af4", "", "", "vda", "vda"},
        {"0X1AF4", "QEMU Disk", "", "vdb", "QEMU Disk"},
        {"", "Samsung SSD 970", "", "nvme0n1", "Samsung SSD 970"},
        {"", "", "/srv/images/disk.img", "loop0", "disk.img"},
        {"  ", " ", "", "sdc", "sdc"},
        {"0xZZ", "", "", "sdd", "0xZZ"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(media::diskTitle(c.vendor, c.product, c.backing, c.name), c.expected);
    }
    EXPECT_TRUE(media::isVendorNumber("0x1af4"));
    EXPECT_FALSE(media::isVendorNumber("0x"));
    EXPECT_FALSE(media::isVendorNumber("ATA"));
}

TEST(LinuxDeviceSource, AfterATableChangeTheReaderHoldsTheNewTable)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_ROOT(); // the source reads tables itself only as root
    KR_REQUIRE_PROGRAM("sgdisk");

    const std::string swap = kLinuxSwap, home = kLinuxHome, data = kLinuxData;
    const std::vector<TableChange> cases = {
        {"hidden: the entry is deleted and made again with another type and name",
         {{Step::Table, 0, "-d 2"},
          {Step::KernelRemove, 2},
          {Step::Table, 0, "-n 2:18432:+8M -t 2:" + swap + " -c 2:hidden"},
          {Step::KernelAdd, 2}},
         {{1, 2048, 16384, data, "one"}, {2, 18432, 16384, swap, "hidden"}}},
        {"shifted: the entry is deleted and made again further on",
         {{Step::Table, 0, "-d 2"},
          {Step::KernelRemove, 2},
          {Step::Table, 0, "-n 2:40960:+8M -t 2:8300 -c 2:two"},
          {Step::KernelAdd, 2}},
         {{1, 2048, 16384, data, "one"}, {2, 40960, 16384, data, "two"}}},
        {"added in the free space",
         {{Step::Table, 0, "-n 3:51200:+4M -t 3:AF00 -c 3:three"}, {Step::KernelAdd, 3}},
         {{2, 18432, 16384, data, "two"}, {3, 51200, 8192, kAppleHFS, "three"}}},
        {"grown in place",
         {{Step::Table, 0, "-d 2 -n 2:18432:+16M -t 2:8300 -c 2:two"}, {Step::KernelResize, 2}},
         {{1, 2048, 16384, data, "one"}, {2, 18432, 32768, data, "two"}}},
        {"deleted",
         {{Step::Table, 0, "-d 2"}, {Step::KernelRemove, 2}},
         {{1, 2048, 16384, data, "one"}},
         {2}},
        {"retyped and renamed in place, the disk announced as changed",
         {{Step::Table, 0, "-t 2:" + home + " -c 2:home"}, {Step::AnnounceDisk, 2}},
         {{1, 2048, 16384, data, "one"}, {2, 18432, 16384, home, "home"}}},
        {"deleted and made again elsewhere before the source looked",
         {{Step::Table, 0, "-d 2 -n 2:40960:+8M -t 2:" + swap + " -c 2:moved"},
          {Step::RemoveAndAdd, 2}},
         {{1, 2048, 16384, data, "one"}, {2, 40960, 16384, swap, "moved"}}},
    };

    for (const TableChange &change : cases) {
        SCOPED_TRACE(change.title);
        kr::test::TempDir dir;
        const std::string image = dir.file("disk.img");
        ASSERT_TRUE(kr::test::makeSparseImage(image, 64 << 20).ok());
        auto made = runCommand(std::string("sgdisk ") + kFirstLayout + " " + shellQuote(image));
        ASSERT_TRUE(made.ok()) << made.describe("sgdisk");
        auto disk = kr::test::LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(disk);
        ASSERT_TRUE(disk->addPartitions().ok());
        const std::string diskName = disk->name();
        auto part = [&](int n) { return diskName + "p" + std::to_string(n); };

        WatchedSource watched;
        ASSERT_TRUE(watched.started.ok()) << watched.started.error().describe();
        ASSERT_TRUE(watched.model.count(part(2))) << "the first listing has the partitions";
        EXPECT_EQ(propertyText(watched.model[part(2)], "Content"), data);

        for (const Step &step : change.steps) {
            const size_t since = watched.events.size();
            const std::string nr = " --nr " + std::to_string(step.number) + " ";
            // Another program's look at a partition (a media model probing
            // every loop device) keeps it busy for a moment: the test bed
            // tries a removal from the kernel's table again until it goes
            // through.
            if (step.kind == Step::KernelRemove || step.kind == Step::RemoveAndAdd) {
                const Status removed = disk->removePartition(step.number);
                ASSERT_TRUE(removed) << removed.error().describe();
            }
            std::string command;
            switch (step.kind) {
            case Step::Table:
                command = "sgdisk " + step.args + " " + shellQuote(disk->path());
                break;
            case Step::KernelRemove:
                break;
            case Step::KernelAdd:
            case Step::RemoveAndAdd:
                command = "partx -a" + nr + shellQuote(disk->path());
                break;
            case Step::KernelResize:
                command = "partx -u" + nr + shellQuote(disk->path());
                break;
            case Step::AnnounceDisk:
                command = "echo change > /sys/block/" + diskName + "/uevent";
                break;
            }
            if (!command.empty()) {
                const kr::test::CommandResult done = runCommand(command);
                // sgdisk warns that the kernel keeps the old table and ends 0.
                ASSERT_TRUE(done.ok()) << done.describe(command);
            }
            if (step.kind == Step::Table)
                continue;
            const std::string name = part(step.number);
            if (step.kind == Step::KernelRemove)
                ASSERT_TRUE(watched.waitFor([&] { return watched.reportedGone(name, since); }))
                    << name << " reported gone";
            else
                ASSERT_TRUE(watched.waitFor([&] { return watched.reportedPresent(name, since); }))
                    << name << " reported as there, at sector " << sectorStart(name);
        }

        for (const Partition &expected : change.after) {
            const std::string name = part(expected.number);
            SCOPED_TRACE(name);
            ASSERT_EQ(sectorStart(name), std::to_string(expected.start)) << "the kernel's view";
            ASSERT_TRUE(watched.model.count(name)) << "the reader has it";
            const DeviceRecord &record = watched.model[name];
            EXPECT_EQ(propertyText(record, "Content"), expected.content);
            EXPECT_EQ(propertyText(record, "Content Hint"), expected.content);
            EXPECT_EQ(record.serviceName, expected.name);
            EXPECT_EQ(propertyNumber(record, "Size"), expected.size * 512);
            EXPECT_EQ(record.parent, diskName);
        }
        for (int gone : change.gone)
            EXPECT_FALSE(watched.model.count(part(gone))) << part(gone);
        ASSERT_TRUE(watched.model.count(diskName));
        EXPECT_EQ(propertyText(watched.model[diskName], "Content"), "GUID_partition_scheme");
        ASSERT_TRUE(disk->detach().ok());
    }
}

// The same through the media controller: a partition deleted and made again
// (hidden, shifted) is a medium with the new table's content, not the old one
// and not none; one retyped in place takes the new type when its disk is
// announced as changed.
TEST(LinuxDeviceSource, TheMediaModelShowsAPartitionWithItsNewEntry)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_ROOT();
    KR_REQUIRE_PROGRAM("sgdisk");

    struct MadeAgain
    {
        const char *title;
        std::string create;
        std::string content;
        std::string name;
        bool inPlace = false; // the entry is edited, the kernel's partition stays
    };
    const std::vector<MadeAgain> cases = {
        {"hidden",
         std::string("-n 2:18432:+8M -c 2:hidden -t 2:") + kLinuxSwap,
         kLinuxSwap,
         "hidden"},
        {"shifted", std::string("-n 2:40960:+8M -c 2:two -t 2:") + kLinuxHome, kLinuxHome, "two"},
        {"retyped", std::string("-c 2:home -t 2:") + kLinuxHome, kLinuxHome, "home", true},
    };

    NotificationRecorder recorder;
    LinuxSourceOptions options;
    options.rescanInterval = std::chrono::milliseconds(100);
    auto controller = ExtFSMediaController::create(makeLinuxDeviceSource(options));
    ASSERT_TRUE(recorder.waitFor([&] { return controller->initialListingDone(); }, kPatience));

    for (const MadeAgain &change : cases) {
        SCOPED_TRACE(change.title);
        recorder.seen.clear();
        kr::test::TempDir dir;
        const std::string image = dir.file("disk.img");
        ASSERT_TRUE(kr::test::makeSparseImage(image, 64 << 20).ok());
        ASSERT_TRUE(
            runCommand(std::string("sgdisk ") + kFirstLayout + " " + shellQuote(image)).ok());
        auto disk = kr::test::LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(disk);
        ASSERT_TRUE(disk->addPartitions().ok());
        const std::string p2 = disk->name() + "p2";
        ASSERT_TRUE(recorder.waitFor([&] { return recorder.has(kMediaAppeared, p2); }, kPatience));
        controller->syncOnMonitor([] {});
        ASSERT_TRUE(controller->mediaWithBSDName(p2));
        EXPECT_EQ(controller->mediaWithBSDName(p2)->content().value_or("<none>"), kLinuxData);

        if (change.inPlace) {
            recorder.seen.clear();
            ASSERT_TRUE(
                runCommand("sgdisk " + change.create + " " + shellQuote(disk->path())).ok());
            ASSERT_TRUE(runCommand("echo change > /sys/block/" + disk->name() + "/uevent").ok());
            // The probe of the partition's first appearance may end after the
            // change and report its update first: the wait is for an update
            // that holds the new type.
            const auto content
                = [&] { return controller->mediaWithBSDName(p2)->content().value_or("<none>"); };
            EXPECT_TRUE(recorder.waitFor(
                [&] { return recorder.has(kMediaUpdatedInfo, p2) && content() == change.content; },
                kPatience))
                << content();
            ASSERT_TRUE(disk->detach().ok());
            ASSERT_TRUE(
                recorder.waitFor([&] { return recorder.has(kMediaDisappeared, p2); }, kPatience));
            continue;
        }

        // The daemon's order: the entry goes, the kernel is told, the entry
        // is made again, the kernel is told.
        recorder.seen.clear();
        ASSERT_TRUE(runCommand("sgdisk -d 2 " + shellQuote(disk->path())).ok());
        // A probe of the partition (this model's, or another program's media
        // model looking at every loop device) keeps it busy for a moment:
        // the test bed tries the removal again until it goes through.
        const Status removed = disk->removePartition(2);
        ASSERT_TRUE(removed) << removed.error().describe();
        ASSERT_TRUE(
            recorder.waitFor([&] { return recorder.has(kMediaDisappeared, p2); }, kPatience));
        controller->syncOnMonitor([] {});
        recorder.seen.clear();
        ASSERT_TRUE(runCommand("sgdisk " + change.create + " " + shellQuote(disk->path())).ok());
        ASSERT_TRUE(runCommand("partx -a --nr 2 " + shellQuote(disk->path())).ok());
        ASSERT_TRUE(recorder.waitFor([&] { return recorder.has(kMediaAppeared, p2); }, kPatience));
        controller->syncOnMonitor([] {});

        MediaPtr medium = controller->mediaWithBSDName(p2);
        ASSERT_TRUE(medium);
        EXPECT_EQ(medium->content().value_or("<none>"), change.content);
        EXPECT_EQ(medium->ioRegistryName(), change.name);
        ASSERT_TRUE(disk->detach().ok());
        ASSERT_TRUE(
            recorder.waitFor([&] { return recorder.has(kMediaDisappeared, p2); }, kPatience));
    }
}
