// The media model over the fake device source: attributes, transports and
// predicates of a simulated drive set, the order of notifications, the
// coalescing of updates.

#include "framework/product/standarddefaults.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/tests/mediatestsupport.h"
#include "platform/plist.h"
#include "tests/support/tempdir.h"

#include <utility>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::media;
using kr::media::test::fakeDevice;
using kr::media::test::fakeDisk;
using kr::media::test::fakePart;
using kr::media::test::NotificationRecorder;

namespace {

constexpr uint64_t GiB = 1ull << 30;

// The simulated machine: an internal SATA SSD with GPT (EFI, the startup
// volume, two recovery-sized partitions, a hidden HFS), an external USB disk
// with an Apple map, a DVD, a software RAID set and a member, a disk image
// with a hidden backing file, a RAM disk, a disk formatted without a table,
// and an MBR disk whose volume is mounted where the system keeps its own.
std::string fixturePlist()
{
    // Each partition names its disk under "parent" and carries no interconnect or location of its
    // own, so what the tests expect of it there must come from the disk. sda3 and sda4 share a
    // type and differ by one byte in size, 512 MiB against 512 MiB less one, to sit on both sides
    // of a size limit.
    Value devices = Value::array({
        fakeDevice("sda",
                   0,
                   500 * GiB,
                   fakeDisk("GUID_partition_scheme"),
                   {{"interconnect", Value("SATA")},
                    {"location", Value("Internal")},
                    {"vendor", Value("ATA")},
                    {"product", Value("Fast SSD")},
                    {"serial", Value("S123")},
                    {"mediumType", Value("Solid State")},
                    {"serviceName", Value("ATA Fast SSD")}}),
        fakeDevice("sda1",
                   1,
                   200 << 20,
                   fakePart("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
                   {{"parent", Value("sda")}}),
        fakeDevice("sda2",
                   2,
                   400 * GiB,
                   fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                   {{"parent", Value("sda")}}),
        fakeDevice("sda3",
                   3,
                   536870912,
                   fakePart("426F6F74-0000-11AA-AA11-00306543ECAC"),
                   {{"parent", Value("sda")}}),
        fakeDevice("sda4",
                   4,
                   536870911,
                   fakePart("426F6F74-0000-11AA-AA11-00306543ECAC"),
                   {{"parent", Value("sda")}}),
        fakeDevice("sda5",
                   5,
                   GiB,
                   fakePart("48AB5423-983E-4181-B04E-302B613618B5"),
                   {{"parent", Value("sda")}}),
        fakeDevice("sdb",
                   16,
                   64 * GiB,
                   fakeDisk("Apple_partition_scheme"),
                   {{"interconnect", Value("USB")},
                    {"location", Value("External")},
                    {"vendor", Value("Acme")},
                    {"product", Value("Stick")},
                    {"mediumType", Value("Rotational")}}),
        fakeDevice("sdb1", 17, 32256, fakePart("Apple_partition_map"), {{"parent", Value("sdb")}}),
        fakeDevice("sdb2", 18, 60 * GiB, fakePart("Apple_HFS"), {{"parent", Value("sdb")}}),
        fakeDevice("sr0",
                   32,
                   4 * GiB,
                   {{"Whole", Value(true)},
                    {"Leaf", Value(true)},
                    {"Content", Value("")},
                    {"Content Hint", Value("")},
                    {"Type", Value("DVD-ROM")},
                    {"Preferred Block Size", Value(2048u)}},
                   {{"interconnect", Value("ATAPI")},
                    {"location", Value("Internal")},
                    {"optical", Value("DVD")}}),
        fakeDevice("md0",
                   48,
                   100 * GiB,
                   {{"Whole", Value(true)},
                    {"Leaf", Value(true)},
                    {"Content", Value("")},
                    {"Content Hint", Value("")},
                    {"RAID", Value(int64_t(1))},
                    {"UUID", Value("6F1C2D3E-0000-4000-8000-000000000001")}}),
        fakeDevice("sdc",
                   64,
                   100 * GiB,
                   fakeDisk("GUID_partition_scheme"),
                   {{"interconnect", Value("SATA")}, {"location", Value("Internal")}}),
        fakeDevice("sdc1",
                   65,
                   99 * GiB,
                   fakePart("52414944-0000-11AA-AA11-00306543ECAC"),
                   {{"parent", Value("sdc")}}),
        fakeDevice("loop0",
                   80,
                   64 << 20,
                   fakeDisk("GUID_partition_scheme"),
                   {{"interconnect", Value("Virtual Interface")},
                    {"location", Value("File")},
                    {"backingFile", Value("/home/u/.cache/.scratch.img")}}),
        fakeDevice("zram0", 96, 8 * GiB, fakeDisk(""), {{"interconnect", Value("RAM")}}),
        fakeDevice("vdb", 112, 20 * GiB, fakeDisk("", true), {{"location", Value("Internal")}}),
        fakeDevice("sdd",
                   128,
                   16 * GiB,
                   fakeDisk("FDisk_partition_scheme"),
                   {{"interconnect", Value("USB")}, {"location", Value("External")}}),
        fakeDevice("sdd1", 129, 16 * GiB, fakePart("DOS_FAT_32"), {{"parent", Value("sdd")}}),
    });
    // Sizes are counted in blocks of "blockSize", so sda2 holds 1000000 * 4096 bytes. sda5 has no
    // entry on purpose of the mount tests below, which mount it themselves. Only sda2 is marked
    // journaled, and only sdd1 is marked hidden.
    Value mounts = Value::array({
        Value::dictionary({{"device", Value("sda2")},
                           {"mountPoint", Value("/")},
                           {"fsType", Value("hfsplus")},
                           {"journaled", Value(true)},
                           {"blockSize", Value(4096u)},
                           {"blocks", Value(1000000u)},
                           {"availableBlocks", Value(250000u)},
                           {"files", Value(5000u)},
                           {"freeFiles", Value(1000u)}}),
        Value::dictionary({{"device", Value("sdb2")},
                           {"mountPoint", Value("/media/stick")},
                           {"fsType", Value("hfsplus")},
                           {"blockSize", Value(4096u)},
                           {"blocks", Value(1000u)},
                           {"availableBlocks", Value(10u)}}),
        Value::dictionary({{"device", Value("vdb")},
                           {"mountPoint", Value("/data")},
                           {"fsType", Value("ext4")},
                           {"blockSize", Value(4096u)},
                           {"blocks", Value(5000u)},
                           {"availableBlocks", Value(4000u)}}),
        Value::dictionary({{"device", Value("sdd1")},
                           {"mountPoint", Value("/run/media/x")},
                           {"fsType", Value("vfat")},
                           {"hidden", Value(true)},
                           {"blockSize", Value(512u)},
                           {"blocks", Value(100u)},
                           {"availableBlocks", Value(10u)}}),
    });
    Value fixture = Value::dictionary(
        {{"devices", devices}, {"mounts", mounts}, {"bootTime", Value(int64_t(1700000000))}});
    auto xml = encodeXmlPlist(fixture);
    return xml ? *xml : std::string();
}

// A controller running over the simulated machine, ready for a test once the first listing is
// done. The tests change the machine through `fake` and watch the results through `recorder`,
// which has to run the main loop for notifications to arrive.
struct Fixture
{
    Fixture()
    {
        auto source = FakeDeviceSource::fromPlist(fixturePlist());
        EXPECT_TRUE(source.ok());
        // The plain pointer has to be taken before the next line moves the source into the
        // controller; afterwards `*source` is empty.
        fake = source->get();
        controller = ExtFSMediaController::create(std::move(*source));
        recorder.waitFor([&] { return controller->initialListingDone(); });
        // Gives notifications still queued behind the listing time to arrive, so they do not turn
        // up after a test has cleared `seen`.
        recorder.pump(std::chrono::milliseconds(50));
    }
    // Looks a medium up by name and records a test failure when it is missing, but still returns
    // null, so the test goes on. Checks that a medium is absent must therefore ask
    // mediaWithBSDName directly.
    MediaPtr operator[](const std::string &name) const
    {
        auto m = controller->mediaWithBSDName(name);
        EXPECT_TRUE(m) << name;
        return m;
    }
    // Declared first, so it observes before the controller exists and is destroyed after this
    // struct's reference to the controller is dropped.
    NotificationRecorder recorder;
    // Borrowed: the source belongs to the controller, so this may be used only while the
    // controller keeps it.
    FakeDeviceSource *fake = nullptr;
    std::shared_ptr<ExtFSMediaController> controller;
};

// The fake source with a change made right after the first read of the
// mount table: a volume mounted while the controller makes its first list.
class ChangedAfterFirstRead final : public DeviceSource
{
public:
    explicit ChangedAfterFirstRead(std::unique_ptr<FakeDeviceSource> inner)
        : m_inner(std::move(inner))
    {}

    std::vector<DeviceRecord> enumerate() override { return m_inner->enumerate(); }
    std::optional<DeviceRecord> read(const std::string &name) override
    {
        return m_inner->read(name);
    }
    std::vector<MountEntry> mounts() override
    {
        // The table is read before the change is made, so the caller gets the old entries and only
        // a later read can show the new mount.
        std::vector<MountEntry> entries = m_inner->mounts();
        // The hook is emptied before it runs, so a further read, even one set off by the change
        // itself, finds nothing to run.
        if (auto change = std::exchange(afterFirstRead, nullptr))
            change();
        return entries;
    }
    Result<FsStats> statFileSystem(const std::string &path) override
    {
        return m_inner->statFileSystem(path);
    }
    int64_t bootTime() override { return m_inner->bootTime(); }
    Status start(RunLoop &loop, Handler handler) override
    {
        // The handler goes to the inner source unchanged, so its change reports reach the
        // controller without passing through this class.
        return m_inner->start(loop, std::move(handler));
    }
    void stop() override { m_inner->stop(); }

    // Set before the controller starts; runs once, on its monitor thread.
    std::function<void()> afterFirstRead;

private:
    std::unique_ptr<FakeDeviceSource> m_inner;
};

} // namespace

// Compares a table of expected answers with the model, one medium a row, then checks facts that
// concern single media. The disks sdc and sdd have no row; the checks after the loop cover them.
TEST(FakeSource, TransportsAndPredicatesOfTheSimulatedMachine)
{
    Fixture f;
    // This is set on the class, not on one medium, so it is cleared to keep the expected answers
    // dependent on the fixture alone.
    ExtFSMedia::setAppVolumeDevice(std::nullopt);
    struct Row
    {
        const char *name;
        // The transport type and bus joined with OR, as the loop compares them. Partitions show
        // their disk's value: sda1 expects 0x4001 like sda, although only sda's fixture entry
        // names SATA and Internal.
        uint32_t transport;
        // sr0 expects writable to be false although fakeDevice fills in "Writable" as true, so the
        // model has to conclude it from the other facts of the drive. sda5 can be mounted yet
        // counts as having no file system while it is unmounted.
        bool ejectable, writable, canMount, hasFS, hfsPlus, hiddenHFS, root, fsPrivate, krDevice,
            supportedTable;
        // 2 goes with the GUID scheme and 1 with the Apple scheme. The rows for whole disks
        // without a table expect 0 although supportedTable is true for them, so the two columns
        // are not interchangeable.
        int tableType;
        // sda3 at 536870912 bytes expects true and sda4 at 536870911 false with the same partition
        // type, which fixes the lower size limit. sdc1 expects true at 99 GiB, so a large size
        // alone does not rule a partition out.
        bool recovery;
        // Some type GUIDs come back as names, such as "EFI" for sda1 and "Hidden_HFS" for sda5,
        // while the one shared by sda3 and sda4 stays as the GUID text.
        const char *content;
        // 32767 is expected of the rows whose medium has no entry in the mount table. The
        // journaled mount of sda2 gives 4 and the mount of sdb2, which lacks the mark, gives 3.
        int32_t fsType;
    };
    // clang-format off
    const Row rows[] = {
        // name    transport ej    wr     mount  fs     hfs+   hidHFS root   priv   dev    table  tt rec    content                      type
        {"sda",    0x4001,  false, true,  false, false, false, false, false, false, true,  true,  2, false, "GUID_partition_scheme",     32767},
        {"sda1",   0x4001,  false, true,  false, false, false, false, false, false, false, false, 0, false, "EFI",                       32767},
        {"sda2",   0x4001,  false, true,  true,  true,  true,  false, true,  false, false, false, 0, false, "Apple_HFS",                 4},
        {"sda3",   0x4001,  false, true,  false, false, false, false, false, false, false, false, 0, true,  "426F6F74-0000-11AA-AA11-00306543ECAC", 32767},
        {"sda4",   0x4001,  false, true,  false, false, false, false, false, false, false, false, 0, false, "426F6F74-0000-11AA-AA11-00306543ECAC", 32767},
        {"sda5",   0x4001,  false, true,  true,  false, false, true,  false, false, false, false, 0, false, "Hidden_HFS",                32767},
        {"sdb",    0x802,   true,  true,  false, false, false, false, false, false, true,  true,  1, false, "Apple_partition_scheme",    32767},
        {"sdb1",   0x802,   true,  true,  false, false, false, false, false, false, false, false, 0, false, "Apple_partition_map",       32767},
        {"sdb2",   0x802,   true,  true,  true,  true,  true,  false, false, false, false, false, 0, false, "Apple_HFS",                 3},
        {"sr0",    0x201,   false, false, false, false, false, false, false, false, true,  true,  0, false, "",                          32767},
        {"md0",    0x10004, true,  true,  false, false, false, false, false, false, true,  true,  0, false, "",                          32767},
        {"sdc1",   0x4001,  false, true,  false, false, false, false, false, false, false, false, 0, true,  "Apple_RAID",                32767},
        {"loop0",  0x2004,  true,  true,  false, false, false, false, false, true,  true,  true,  2, false, "GUID_partition_scheme",     32767},
        {"zram0",  0x80004, true,  true,  false, false, false, false, false, false, false, true,  0, false, "",                          32767},
        {"vdb",    0x80000001, false, true, true, true, false, false, false, false, false, true, 0, false, "",                          1},
        {"sdd1",   0x802,   true,  true,  true,  true,  false, false, false, true,  false, false, 0, false, "DOS_FAT_32",                10},
    };
    // clang-format on
    for (const Row &row : rows) {
        // The same lines run for each row, so a failure has to carry the name of its medium.
        SCOPED_TRACE(row.name);
        MediaPtr m = f[row.name];
        // Ends the test on a missing medium, since the checks below dereference it.
        ASSERT_TRUE(m);
        EXPECT_EQ(m->transportType() | m->transportBus(), row.transport);
        EXPECT_EQ(m->isEjectable(), row.ejectable);
        EXPECT_EQ(m->isMediaWritable(), row.writable);
        EXPECT_EQ(m->canMount(), row.canMount);
        EXPECT_EQ(m->hasFileSystem(), row.hasFS);
        EXPECT_EQ(m->isHFSPlus(), row.hfsPlus);
        EXPECT_EQ(m->isHiddenHFS(), row.hiddenHFS);
        EXPECT_EQ(m->isRoot(), row.root);
        EXPECT_EQ(m->isFilesystemPrivate(), row.fsPrivate);
        EXPECT_EQ(m->isKRDevice(), row.krDevice);
        EXPECT_EQ(m->isKRSupportedPartitionTable(), row.supportedTable);
        EXPECT_EQ(m->possiblePartitionTableType(), row.tableType);
        EXPECT_EQ(m->isPossibleOSXRecoveryVolume(), row.recovery);
        EXPECT_EQ(m->content().value_or("<none>"), row.content);
        EXPECT_EQ(m->fsType(), row.fsType);
    }

    // Facts that are not columns of the table.
    EXPECT_TRUE(f["sda"]->isSolidState());
    EXPECT_TRUE(f["sda2"]->isSolidState()) << "partitions take the disk's facts";
    EXPECT_FALSE(f["sdb"]->isSolidState());
    // Vendor, product and serial number are joined with nothing between them: "ATA", "Fast SSD"
    // and "S123".
    EXPECT_EQ(f["sda"]->valueForKey("e_SerialNumber_").toString(), "ATAFast SSDS123");
    EXPECT_EQ(f["sr0"]->opticalMediaType(), 3);
    EXPECT_TRUE(f["sr0"]->isOptical());
    EXPECT_TRUE(f["md0"]->attributeFlags() & MediaAttr::RAIDSet);
    EXPECT_EQ(f["md0"]->valueForKey("raiduuid").toString(), "6F1C2D3E-0000-4000-8000-000000000001");
    EXPECT_TRUE(f["sdc1"]->isRAIDMember());
    EXPECT_TRUE(f["sdc"]->isRAIDMember()) << "a disk with a member partition is a member";
    EXPECT_TRUE(f["loop0"]->suppressedUI()) << "image with a hidden backing file";
    EXPECT_TRUE(f["sda"]->containsRoot());
    EXPECT_TRUE(f["sdb"]->containsMountedVolumes());
    EXPECT_FALSE(f["sdc"]->containsMountedVolumes());
    EXPECT_EQ(f["sda2"]->mountPoint().value_or(""), "/");
    EXPECT_EQ(f["sda2"]->availableSize(), 250000ull * 4096);
    // A mounted volume reports the size of its file system, 4096000000 bytes here, and not the 400
    // GiB of its partition.
    EXPECT_EQ(f["sda2"]->size(), 1000000ull * 4096);
    EXPECT_TRUE(f["sda2"]->isJournaled());
    EXPECT_EQ(f.controller->mediaMountedAtPath("/"), f["sda2"]);
    // The lookup wants the exact mount point: "/media" lies below "/" and above "/media/stick",
    // and neither volume is returned.
    EXPECT_EQ(f.controller->mediaMountedAtPath("/media"), nullptr);
    EXPECT_EQ(f["sda"]->displayName(), "ATA Fast SSD");
    // An unmounted partition falls back to its kernel name and does not borrow the title of its
    // disk.
    EXPECT_EQ(f["sda1"]->displayName(), "sda1");
    EXPECT_EQ(f["sda"]->progenitor(), f["sda"]);
    EXPECT_EQ(f["sda5"]->progenitor(), f["sda"]);
    // The answer has three forms, checked in turn: a list with volumes, an empty list for a disk
    // whose volumes are all hidden, and no list at all. For sdb the partition map sdb1 is left
    // out, so only sdb2 counts.
    auto volumes = f["sdb"]->userAccessibleVolumes();
    ASSERT_TRUE(volumes);
    ASSERT_EQ(volumes->size(), 1u);
    EXPECT_EQ(f["sdb"]->displayProxy(), f["sdb2"]);
    auto sddVolumes = f["sdd"]->userAccessibleVolumes();
    ASSERT_TRUE(sddVolumes);
    EXPECT_TRUE(sddVolumes->empty()) << "a volume mounted where the system hides it";
    EXPECT_FALSE(f["sr0"]->userAccessibleVolumes()) << "never had a child";
    auto stats = f["sda"]->ioStatistics();
    EXPECT_FALSE(stats) << "no statistics in the fixture";
    // The five are sdb, sdb1, sdb2, sdd and sdd1, as partitions count under the bus of their disk.
    EXPECT_EQ(f.controller->mediaWithIOTransportBus(Transport::BusUSB).size(), 5u);
    // The whole disks of the fixture: sda, sdb, sr0, md0, sdc, loop0, zram0, vdb and sdd. A device
    // added to the fixture without a parent changes this number.
    EXPECT_EQ(f.controller->rootMedia().size(), 9u);
}

// Follows one disk and its partition through arrival, a repeated report and removal. `seen` is
// cleared before each stage, so the indexes and absences checked belong to that stage only.
TEST(FakeSource, PartitionOfAnUnannouncedDiskAnnouncesTheDiskFirst)
{
    Fixture f;
    Value disk = fakeDevice("sde",
                            160,
                            8 * GiB,
                            ::fakeDisk("GUID_partition_scheme"),
                            {{"interconnect", Value("USB")}, {"location", Value("External")}});
    Value partition = fakeDevice("sde1",
                                 161,
                                 7 * GiB,
                                 fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                                 {{"parent", Value("sde")}});
    f.recorder.seen.clear();
    // The source has the disk, but only the partition is reported.
    f.fake->addDevice(FakeDeviceSource::recordFromValue(disk), false);
    f.fake->addDevice(FakeDeviceSource::recordFromValue(partition));
    // The partition's own notification is expected last, so once it is there the two before it
    // must already be recorded.
    ASSERT_TRUE(f.recorder.waitFor([&] { return f.recorder.has(kMediaAppeared, "sde1"); }));
    int diskAppeared = f.recorder.indexOf(kMediaAppeared, "sde");
    int childAdded = f.recorder.indexOf(kMediaChildChange, "sde", "sde1");
    int partAppeared = f.recorder.indexOf(kMediaAppeared, "sde1");
    // indexOf gives -1 for a notification that never came, which would pass the "less than" check
    // below. With this one at 0 or more, the chain of comparisons proves that all three came.
    ASSERT_GE(diskAppeared, 0);
    EXPECT_LT(diskAppeared, childAdded);
    EXPECT_LT(childAdded, partAppeared);
    EXPECT_EQ(f["sde1"]->parent(), f["sde"]);
    // The partition's record names no transport, so 0x802 can only come from the new disk.
    EXPECT_EQ(f["sde1"]->transportType() | f["sde1"]->transportBus(), 0x802u);

    // A second report of a known device updates it in place.
    f.recorder.seen.clear();
    f.fake->changeDevice(FakeDeviceSource::recordFromValue(partition));
    ASSERT_TRUE(f.recorder.waitFor([&] { return f.recorder.has(kMediaUpdatedInfo, "sde1"); }));
    EXPECT_FALSE(f.recorder.has(kMediaAppeared, "sde1"));

    // A disk that goes takes its partition first.
    f.recorder.seen.clear();
    f.fake->removeDevice("sde");
    ASSERT_TRUE(f.recorder.waitFor([&] { return f.recorder.has(kMediaDisappeared, "sde"); }));
    EXPECT_LT(f.recorder.indexOf(kMediaDisappeared, "sde1"),
              f.recorder.indexOf(kMediaDisappeared, "sde"));
    // indexOf matches a child that was added or removed. As `seen` was cleared just before, the
    // match here is the removal.
    EXPECT_GE(f.recorder.indexOf(kMediaChildChange, "sde", "sde1"), 0);
    EXPECT_FALSE(f.controller->mediaWithBSDName("sde"));
    EXPECT_FALSE(f.controller->mediaWithBSDName("sde1"));
}

TEST(FakeSource, PartitionWithoutItsDiskIsNotCreated)
{
    Fixture f;
    Value partition = fakeDevice("sdf1",
                                 177,
                                 7 * GiB,
                                 fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                                 {{"parent", Value("sdf")}});
    f.fake->addDevice(FakeDeviceSource::recordFromValue(partition));
    // There is no notification to wait for when nothing is created. The empty task goes through
    // the monitor behind the report, so the checks do not pass merely because the report is still
    // waiting.
    f.controller->syncOnMonitor([] {});
    EXPECT_FALSE(f.controller->mediaWithBSDName("sdf1"));
    EXPECT_FALSE(f.controller->mediaWithBSDName("sdf"));
}

TEST(FakeSource, TenUpdatesGiveOneNotificationAfterTheLast)
{
    Fixture f;
    // The same record is reported again unchanged, so the notification depends on the report and
    // not on a difference in the data.
    auto record = f.fake->read("sdb2");
    ASSERT_TRUE(record);
    // Lets updates still pending from the first listing run out, so they are not counted below.
    f.recorder.pump(std::chrono::milliseconds(300));
    f.recorder.seen.clear();
    auto start = std::chrono::steady_clock::now();
    // Two media take turns, giving twenty reports in all. A delay shared by all media would let
    // each report cancel the other medium's pending one; kept for each medium, it leaves one
    // notification apiece.
    for (int i = 0; i < 10; ++i) {
        f.fake->changeDevice(*record);
        f.fake->changeDevice(*f.fake->read("sdc"));
    }
    ASSERT_TRUE(f.recorder.waitFor([&] {
        return f.recorder.has(kMediaUpdatedInfo, "sdb2")
               && f.recorder.has(kMediaUpdatedInfo, "sdc");
    }));
    // Nothing more follows once the changes are handled and the delay is over.
    f.controller->syncOnMonitor([] {});
    // Far longer than the delay of about 200 ms, so a second notification for either medium would
    // have arrived by now and spoil the counts.
    f.recorder.pump(std::chrono::milliseconds(600));
    EXPECT_EQ(f.recorder.count(kMediaUpdatedInfo, "sdb2"), 1u);
    EXPECT_EQ(f.recorder.count(kMediaUpdatedInfo, "sdc"), 1u) << "other media are not cancelled";
    int i = f.recorder.indexOf(kMediaUpdatedInfo, "sdb2");
    ASSERT_GE(i, 0);
    // Only a lower bound is checked, because a busy machine may deliver late but must not deliver
    // early. The 10 ms below 200 leave room for timer rounding.
    EXPECT_GE(f.recorder.seen[size_t(i)].when - start, std::chrono::milliseconds(190));
}

TEST(FakeSource, PendingUpdateOfARemovedMediumIsDroppedItsDisappearanceDelivered)
{
    Fixture f;
    f.recorder.pump(std::chrono::milliseconds(300));
    f.recorder.seen.clear();
    f.fake->changeDevice(*f.fake->read("sdc1"));
    // Follows the change at once, while the update notification is still held back by its delay.
    f.fake->removeDevice("sdc1");
    // A fixed time and not a wait for the disappearance: the dropped update can only be shown
    // missing after its delay has passed.
    f.recorder.pump(std::chrono::milliseconds(500));
    EXPECT_TRUE(f.recorder.has(kMediaDisappeared, "sdc1"));
    EXPECT_FALSE(f.recorder.has(kMediaUpdatedInfo, "sdc1"));
}

TEST(FakeSource, MountAndUnmountFollowTheMountTable)
{
    Fixture f;
    f.recorder.seen.clear();
    // setMounts takes the whole table, so the new entry is added to the current ones; a table with
    // the new entry alone would drop the other volumes.
    auto mounts = f.fake->mounts();
    // In order: block size, blocks, free blocks, available blocks, files and free files. Free and
    // available differ so that a mix-up of the two shows.
    FsStats stats{4096, 2000, 1500, 1000, 300, 100};
    auto entry = f.fake->mountEntryFor("sda5", "/Volumes/Hidden", "hfsplus", stats);
    ASSERT_TRUE(entry);
    mounts.push_back(*entry);
    f.fake->setMounts(mounts);
    ASSERT_TRUE(f.recorder.waitFor([&] { return f.recorder.has(kMediaMounted, "sda5"); }));
    MediaPtr m = f["sda5"];
    EXPECT_EQ(m->size(), 2000u * 4096);
    // The 1000 available blocks count here, not the 1500 free ones.
    EXPECT_EQ(m->availableSize(), 1000u * 4096);
    // Files in use are the total less the free ones: 300 - 100 = 200.
    EXPECT_EQ(m->fileCount(), 200u);
    EXPECT_EQ(m->fsType(), FSType::HFSPlus);
    EXPECT_TRUE(m->isWritable());
    mounts.pop_back();
    f.fake->setMounts(mounts);
    ASSERT_TRUE(f.recorder.waitFor([&] { return f.recorder.has(kMediaUnmounted, "sda5"); }));
    // `m` was fetched while the volume was mounted, so this shows that the same object is updated
    // in place.
    EXPECT_FALSE(m->isMounted());
    // Without a file system the size is that of the partition again, 1 GiB instead of 2000 * 4096
    // bytes.
    EXPECT_EQ(m->size(), GiB);
    EXPECT_EQ(f.recorder.count(kMediaMounted, "sda5"), 1u);
}

TEST(FakeSource, AMountMadeWhileTheFirstListIsMadeIsSeen)
{
    auto source = FakeDeviceSource::fromPlist(fixturePlist());
    ASSERT_TRUE(source.ok());
    // Kept because the source moves into the wrapper and then into the controller, while the hook
    // still has to reach it.
    FakeDeviceSource *fake = source->get();
    auto changed = std::make_unique<ChangedAfterFirstRead>(std::move(*source));
    // The hook works on the inner source, so its own read of the table does not pass through the
    // wrapper. The assertion inside leaves only the lambda, not the test.
    changed->afterFirstRead = [fake] {
        auto mounts = fake->mounts();
        auto entry = fake->mountEntryFor(
            "sda5", "/Volumes/Hidden", "hfsplus", FsStats{4096, 2000, 1500, 1000, 300, 100});
        ASSERT_TRUE(entry);
        mounts.push_back(*entry);
        fake->setMounts(mounts);
    };
    // Made before the controller so that no notification of the first listing is missed. Fixture
    // cannot serve here, as the hook must be in place before the controller starts.
    NotificationRecorder recorder;
    auto controller = ExtFSMediaController::create(std::move(changed));
    ASSERT_TRUE(recorder.waitFor([&] { return controller->initialListingDone(); }));
    MediaPtr m = controller->mediaWithBSDName("sda5");
    ASSERT_TRUE(m);
    // The first read came before the mount, so this notification depends on the controller looking
    // at the table again.
    EXPECT_TRUE(recorder.waitFor([&] { return recorder.has(kMediaMounted, "sda5"); }));
    EXPECT_TRUE(m->isMounted());
}

TEST(FakeSource, TheAgentLeavesReadOnlyMediaAloneWhenItsSettingSaysSo)
{
    Fixture f;
    kr::test::TempDir dir;
    auto defaults = std::make_shared<Defaults>("com.quenmoor.KRAgent", dir.path());
    // The defaults are shared by the whole process, so the test puts its own in place, stored in a
    // temporary folder, and takes them out at the end.
    setStandardUserDefaults(defaults);
    defaults->set("monitorIgnoreReadOnly", true);
    // The rest of the test needs one read-only and one writable medium, so both are made certain
    // first.
    ASSERT_FALSE(f["sr0"]->isMediaWritable());
    ASSERT_TRUE(f["sda"]->isMediaWritable());
    // The main application and the shell never consult the setting.
    EXPECT_FALSE(f["sr0"]->suppressedUI());

    ExtFSMedia::setIgnoresReadOnlyMediaSetting(true);
    EXPECT_TRUE(f["sr0"]->suppressedUI());
    EXPECT_TRUE(f["sr0"]->isFilesystemPrivate());
    EXPECT_FALSE(f["sda"]->suppressedUI());
    // The setting is consulted at each question and not remembered in the medium: changing it
    // alters the next answer with no update in between.
    defaults->set("monitorIgnoreReadOnly", false);
    EXPECT_FALSE(f["sr0"]->suppressedUI());
    // The stored mark holds either way.
    f["sda"]->setSuppressedUI(true);
    EXPECT_TRUE(f["sda"]->suppressedUI());
    f["sda"]->setSuppressedUI(false);

    // Both the switch and the defaults outlive this test, so they are put back for the tests that
    // follow, and before the temporary folder goes.
    ExtFSMedia::setIgnoresReadOnlyMediaSetting(false);
    setStandardUserDefaults(nullptr);
}
