// The media model over the Linux device source, on loop devices made by the
// test while the controller runs. Checked against lsblk, df, blockdev and an
// independent SHA-1 in python. The machine's own disks are listed by the
// controller but nothing here asserts on them.

#include "media/extfsmediacontroller.h"
#include "media/mediareport.h"
#include "media/tests/mediatestsupport.h"
#include "platform/strings.h"
#include "tests/support/testbed.h"

#include <map>
#include <sstream>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::media;
using kr::media::test::NotificationRecorder;
using kr::test::runCommand;
using kr::test::shellQuote;

namespace {

// One device as lsblk reports it, held to compare with the model's own answers. pkname is "-" for
// a device without a parent, because an empty field would shift the fields after it when the line
// is read back.
struct LsblkRow
{
    std::string pkname;
    uint64_t size = 0;
    uint32_t logSec = 0;
    bool ro = false, rm = false;
    std::string type;
};

// lsblk -J, flattened by python into one line per device.
std::map<std::string, LsblkRow> lsblk(const std::vector<std::string> &devices)
{
    // -b makes lsblk print sizes in bytes. Without it a size such as "64M" would not read into the
    // 64-bit field.
    std::string cmd = "lsblk -J -b -o NAME,PKNAME,SIZE,LOG-SEC,RO,RM,TYPE";
    for (const auto &d : devices)
        cmd += " " + shellQuote(d);
    // lsblk nests partitions under "children", so the script walks down and prints a disk before
    // its partitions. int() turns either a JSON boolean or a text "0" or "1" into a digit that the
    // stream below can read. The script sits in single quotes for the shell, so it may only use
    // double quotes itself.
    cmd += " | python3 -c 'import json,sys\n"
           "def walk(ds):\n"
           "  for d in ds:\n"
           "    print(d[\"name\"], d[\"pkname\"] or \"-\", d[\"size\"], d[\"log-sec\"], "
           "int(d[\"ro\"]), "
           "int(d[\"rm\"]), d[\"type\"])\n"
           "    walk(d.get(\"children\", []))\n"
           "walk(json.load(sys.stdin)[\"blockdevices\"])'";
    auto r = runCommand(cmd);
    EXPECT_TRUE(r.ok()) << r.describe(cmd);
    std::map<std::string, LsblkRow> rows;
    std::istringstream in(r.out);
    std::string name;
    LsblkRow row;
    int ro, rm;
    // Reading stops at the first line that lacks one of the seven fields. Empty output therefore
    // gives an empty map, and the caller notices it as a missing device name.
    while (in >> name >> row.pkname >> row.size >> row.logSec >> ro >> rm >> row.type) {
        row.ro = ro;
        row.rm = rm;
        rows[name] = row;
    }
    return rows;
}

uint64_t number(const std::string &cmd)
{
    auto r = runCommand(cmd);
    EXPECT_TRUE(r.ok()) << r.describe(cmd);
    // Empty output counts as 0, since std::stoull would throw on an empty string and end the test
    // before the comparison could report anything. The newline after the digits is ignored by
    // std::stoull.
    return std::stoull(r.out.empty() ? "0" : r.out);
}

// SHA-1 in python of the identifier's byte layout: size (8 bytes, least
// significant first), the drive's name, then for a partition the drive's
// size. Loop devices have no UUID, serial or probe result.
std::string
pythonPersistentID(uint64_t size, const std::string &name, std::optional<uint64_t> diskSize)
{
    // '<Q' packs an unsigned 64-bit number with the lowest byte first: 64 MiB is 0x04000000 and
    // becomes the bytes 00 00 00 04 00 00 00 00. The name goes in as an argument, so it needs no
    // quoting inside the python code.
    std::string script = "import hashlib,struct,sys; b=struct.pack('<Q'," + std::to_string(size)
                         + ")+sys.argv[1].encode()";
    // A whole disk passes no diskSize, so its hash ends with the name. A partition passes its
    // disk's size as well as its disk's name.
    if (diskSize)
        script += "+struct.pack('<Q'," + std::to_string(*diskSize) + ")";
    script += "; print(hashlib.sha1(b).hexdigest())";
    auto r = runCommand("python3 -c " + shellQuote(script) + " " + shellQuote(name));
    EXPECT_TRUE(r.ok());
    return stringByTrimmingWhitespace(r.out);
}

// Gives the value of the first row with this label. A missing row gives a marker that names the
// label, so it differs from a row with an empty value and can be read in a failure message. The
// has() helper in the FAT test compares with this exact text, so both must change together.
std::string detail(const std::vector<DetailRow> &rows, const std::string &label)
{
    for (const auto &row : rows)
        if (row.label == label)
            return row.value;
    return "<missing " + label + ">";
}

ReportFormatters plainFormatters()
{
    ReportFormatters f;
    f.integer = [](uint64_t v) { return std::to_string(v); };
    f.percent = [](double v) { return std::to_string(int(v * 100 + 0.5)) + "%"; };
    return f;
}

// Unmounts by hand at the end even when the test fails half-way.
struct MountGuard
{
    std::string path;
    // The mount point is tested first, so nothing is run after the test has unmounted the volume
    // itself. Declare the guard after the temporary directory and the loop device: destruction
    // runs in reverse order, and the volume has to be unmounted before either goes away.
    ~MountGuard()
    {
        if (!path.empty() && kr::test::isMountPoint(path))
            runCommand("umount " + shellQuote(path));
    }
};

} // namespace

// The phases build on one another: the same devices are attached, compared, mounted, unmounted,
// changed and detached. recorder.seen is cleared between phases so that a wait cannot be satisfied
// by a notification from an earlier one.
TEST(LoopMedia, ControllerFollowsLoopDevicesMountsAndReports)
{
    KR_REQUIRE_LOOP();
    for (const char *program :
         {"sgdisk", "parted", "mkfs.ext4", "lsblk", "blockdev", "df", "python3"})
        KR_REQUIRE_PROGRAM(program);

    kr::test::TempDir dir;
    const std::string gptImage = dir.file("gpt.img");
    const std::string macImage = dir.file("mac.img");
    const std::string rawImage = dir.file("ro4k.img");
    ASSERT_TRUE(kr::test::makeSparseImage(gptImage, 64 << 20).ok());
    ASSERT_TRUE(kr::test::makeSparseImage(macImage, 32 << 20).ok());
    ASSERT_TRUE(kr::test::makeSparseImage(rawImage, 16 << 20).ok());
    // Partition 1 starts at sector 2048 and takes 8 MiB, partition 2 takes the next 32 MiB, and
    // the zeros give partition 3 the rest. The differing sizes matter for the persistent
    // identifiers below, and the 32 MiB is checked again after the unmount.
    ASSERT_TRUE(runCommand("sgdisk -n1:2048:+8M -t1:EF00 -n2:0:+32M -t2:8300 -n3:0:0 -t3:AF00 "
                           + shellQuote(gptImage))
                    .ok());
    ASSERT_TRUE(
        runCommand("parted -s " + shellQuote(macImage) + " mklabel mac mkpart data hfs+ 1MiB 24MiB")
            .ok());

    NotificationRecorder recorder;
    LinuxSourceOptions options;
    // The pauses of 400 ms further down are chosen against this interval: they leave room for two
    // rescans.
    options.rescanInterval = std::chrono::milliseconds(150);
    auto controller = ExtFSMediaController::create(makeLinuxDeviceSource(options));
    ASSERT_TRUE(recorder.waitFor([&] { return controller->initialListingDone(); }));
    // Lets notifications still under way from the first listing arrive before the record is
    // cleared. The images are attached only after that, so the devices have to be found by the
    // running controller and not by its first listing.
    recorder.pump(std::chrono::milliseconds(100));
    EXPECT_GT(controller->mediaCount(), 0u) << "the machine's own disks are listed";
    recorder.seen.clear();

    auto gpt = kr::test::LoopDevice::attach(gptImage);
    KR_SKIP_IF_FAILED(gpt);
    auto gptParts = gpt->addPartitions();
    ASSERT_TRUE(gptParts.ok());
    auto mac = kr::test::LoopDevice::attach(macImage);
    KR_SKIP_IF_FAILED(mac);
    auto macParts = mac->addPartitions();
    ASSERT_TRUE(macParts.ok());
    kr::test::LoopOptions roOptions;
    roOptions.readOnly = true;
    // A sector size other than 512 shows up code that takes 512 for granted: this 16 MiB image has
    // 4096 blocks, not 32768.
    roOptions.sectorSize = 4096;
    auto raw = kr::test::LoopDevice::attach(rawImage, roOptions);
    KR_SKIP_IF_FAILED(raw);

    std::vector<std::string> ours = {gpt->name(), mac->name(), raw->name()};
    // substr(5) cuts off "/dev/", so "/dev/loop7p1" becomes "loop7p1", the form in which the model
    // and lsblk name devices.
    for (const auto &p : *gptParts)
        ours.push_back(p.substr(5));
    for (const auto &p : *macParts)
        ours.push_back(p.substr(5));
    ASSERT_TRUE(recorder.waitFor([&] {
        for (const auto &name : ours)
            if (!recorder.has(kMediaAppeared, name))
                return false;
        return true;
    })) << "every loop device and partition is announced";
    // The batch that announced the last partition also updates its disk.
    controller->syncOnMonitor([] {});

    // Order: a disk, then its child change, then the partition.
    for (const auto &p : *gptParts) {
        std::string part = p.substr(5);
        int disk = recorder.indexOf(kMediaAppeared, gpt->name());
        // The third argument asks for the child change that names this partition, so that a change
        // caused by one of its siblings is not taken for it.
        int child = recorder.indexOf(kMediaChildChange, gpt->name(), part);
        int appeared = recorder.indexOf(kMediaAppeared, part);
        EXPECT_LT(disk, child) << part;
        EXPECT_LT(child, appeared) << part;
    }

    // Tree, sizes, block sizes and flags against lsblk.
    auto rows = lsblk({gpt->path(), mac->path(), raw->path()});
    // Kept until the end of the test, where the objects themselves are compared, because a name
    // alone cannot tell an old medium from a new one.
    std::map<std::string, MediaPtr> ourMedia;
    for (const auto &name : ours) {
        SCOPED_TRACE(name);
        // Checked before rows[name], which would insert an empty row for an unknown name and turn
        // a missing device into a set of confusing mismatches.
        ASSERT_TRUE(rows.count(name));
        const LsblkRow &row = rows[name];
        MediaPtr m = controller->mediaWithBSDName(name);
        ASSERT_TRUE(m);
        ourMedia[name] = m;
        EXPECT_EQ(m->size(), row.size);
        EXPECT_EQ(m->devBlockSize(), row.logSec);
        EXPECT_EQ(!m->isMediaWritable(), row.ro);
        EXPECT_EQ(m->isRemovable(), row.rm);
        EXPECT_EQ(m->isWholeDisk(), row.type != "part");
        auto parent = m->parent();
        // A medium without a parent is written as "-" here to match what the python script prints
        // for a null pkname.
        EXPECT_EQ(parent ? parent->bsdName() : std::string("-"), row.pkname);
    }
    MediaPtr gptDisk = controller->mediaWithBSDName(gpt->name());
    MediaPtr efi = controller->mediaWithBSDName(gpt->name() + "p1");
    MediaPtr data = controller->mediaWithBSDName(gpt->name() + "p2");
    MediaPtr hfs = controller->mediaWithBSDName(gpt->name() + "p3");
    MediaPtr macDisk = controller->mediaWithBSDName(mac->name());
    MediaPtr roDisk = controller->mediaWithBSDName(raw->name());
    ASSERT_TRUE(gptDisk && efi && data && hfs && macDisk && roDisk);
    EXPECT_EQ(gptDisk->children().size(), 3u);
    EXPECT_FALSE(gptDisk->isLeafDisk());
    EXPECT_EQ(gptDisk->transportType() | gptDisk->transportBus(), 0x2004u) << "a disk image";
    EXPECT_TRUE(gptDisk->isEjectable());
    EXPECT_EQ(efi->transportType() | efi->transportBus(), 0x2004u);
    if (kr::test::whyNoRoot() == std::nullopt) {
        EXPECT_EQ(gptDisk->content().value_or(""), "GUID_partition_scheme");
        EXPECT_EQ(efi->content().value_or(""), "EFI");
        EXPECT_FALSE(efi->canMount());
        // The Linux type set with 8300 comes out as its bare GUID, whereas EF00 and AF00 come out
        // as names.
        EXPECT_EQ(data->content().value_or(""), "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
        EXPECT_EQ(hfs->content().value_or(""), "Apple_HFS");
        EXPECT_EQ(macDisk->content().value_or(""), "Apple_partition_scheme");
        EXPECT_EQ(macDisk->possiblePartitionTableType(), 1);
        EXPECT_EQ(gptDisk->possiblePartitionTableType(), 2);
        // The fallback text separates the two cases: the content has to be present and empty, not
        // absent.
        EXPECT_EQ(roDisk->content().value_or("<none>"), "");
        EXPECT_TRUE(roDisk->attributeFlags() & MediaAttr::NoContent);
    }
    EXPECT_EQ(roDisk->devBlockSize(), 4096u);
    EXPECT_FALSE(roDisk->isMediaWritable());
    EXPECT_TRUE(roDisk->attributeFlags() & MediaAttr::ProbeBlocked) << "read-only: never probed";

    // Persistent identifiers against python, and the same after a restart.
    const std::string driveName = gptDisk->ioRegistryName();
    EXPECT_EQ(driveName, "gpt.img");
    EXPECT_EQ(gptDisk->persistentID(),
              pythonPersistentID(gptDisk->size(), driveName, std::nullopt));
    // The name hashed for a partition is the drive's, not its own. Partitions of one drive thus
    // share the name and the drive size, and only their own sizes, here 8 MiB and 32 MiB, make the
    // identifiers of efi and data differ.
    EXPECT_EQ(data->persistentID(), pythonPersistentID(data->size(), driveName, gptDisk->size()));
    EXPECT_NE(efi->persistentID(), data->persistentID());
    EXPECT_EQ(controller->mediaWithPersistentID(data->persistentID()), data);
    {
        // Stands in for a restart: this controller makes its own listing while the first still
        // runs, so equal identifiers must come from what the devices report and not from state
        // held by the first controller.
        auto again = ExtFSMediaController::create(makeLinuxDeviceSource(options));
        ASSERT_TRUE(recorder.waitFor([&] { return again->initialListingDone(); }));
        auto data2 = again->mediaWithBSDName(data->bsdName());
        ASSERT_TRUE(data2);
        EXPECT_EQ(data2->persistentID(), data->persistentID());
        EXPECT_EQ(again->mediaWithBSDName(gptDisk->bsdName())->persistentID(),
                  gptDisk->persistentID());
    }

    // Reports of the loop disks against blockdev.
    const ReportFormatters plain = plainFormatters();
    for (const auto &[medium, path] :
         {std::pair{gptDisk, gpt->path()}, std::pair{roDisk, raw->path()}}) {
        auto details = detailRowsForMedia(*medium, plain);
        // --getsz counts in units of 512 bytes whatever the device's sector size, while --getss
        // gives the logical sector size. For the read-only image, 32768 * 512 / 4096 gives 4096
        // blocks; for the GPT image, 131072 * 512 / 512 gives 131072.
        const uint64_t sectors512 = number("blockdev --getsz " + path);
        const uint64_t sectorSize = number("blockdev --getss " + path);
        EXPECT_EQ(detail(details, "Block Size"), std::to_string(sectorSize) + " bytes");
        EXPECT_EQ(detail(details, "Block Count"), std::to_string(sectors512 * 512 / sectorSize));
        // Only the exact byte count at the end of the row is compared, so the rounded figure in
        // front of it may be worded freely.
        EXPECT_NE(detail(details, "Size").find(", " + std::to_string(sectors512 * 512) + " bytes)"),
                  std::string::npos)
            << detail(details, "Size");
        EXPECT_EQ(detail(details, "S.M.A.R.T."),
                  "The S.M.A.R.T. service is not supported by this disk.");
        EXPECT_EQ(detail(details, "Whole"), "Yes");
        EXPECT_EQ(detail(details, "Connected Via"), "Disk Image");
        auto overview = overviewForMedia(
            *medium, [](const ExtFSMedia &) { return true; }, plain);
        EXPECT_NE(overview.text.find("\nS.M.A.R.T. not supported"), std::string::npos)
            << overview.text;
    }
    EXPECT_EQ(detail(detailRowsForMedia(*roDisk, plain), "Writable"), "No");

    // An ext4 volume mounted and unmounted by hand.
    ASSERT_TRUE(runCommand("mkfs.ext4 -q -F " + shellQuote("/dev/" + data->bsdName())).ok());
    const std::string mountPoint = dir.file("mnt");
    ASSERT_TRUE(runCommand("mkdir -p " + shellQuote(mountPoint)).ok());
    // Formatting the partition can itself cause updates. They are given time to arrive and are
    // then cleared, so that what follows belongs to the mount.
    recorder.pump(std::chrono::milliseconds(400));
    recorder.seen.clear();
    // Set up before the mount, because a failed ASSERT returns from the test at once and the
    // volume would otherwise stay mounted.
    MountGuard guard{mountPoint};
    ASSERT_TRUE(
        runCommand("mount -t ext4 /dev/" + data->bsdName() + " " + shellQuote(mountPoint)).ok());
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.has(kMediaMounted, data->bsdName()); }));
    // -B1 makes df count in bytes and tail drops its heading. avail leaves out the blocks ext4
    // reserves for root, so the model has to report what ordinary users can still fill, not every
    // free block.
    auto df = runCommand("df -B1 --output=size,avail " + shellQuote(mountPoint) + " | tail -1");
    std::istringstream dfIn(df.out);
    uint64_t dfSize = 0, dfAvail = 0;
    dfIn >> dfSize >> dfAvail;
    EXPECT_EQ(data->size(), dfSize);
    EXPECT_EQ(data->availableSize(), dfAvail);
    EXPECT_EQ(data->mountPoint().value_or(""), mountPoint);
    // Ext3 is also the type given to ext4 volumes. The report still tells them apart, as the
    // "Formatted As" row below shows.
    EXPECT_EQ(data->fsType(), FSType::Ext3);
    EXPECT_TRUE(data->hasFileSystem());
    EXPECT_TRUE(data->isJournaled());
    EXPECT_EQ(controller->mediaMountedAtPath(mountPoint), data);
    {
        auto details = detailRowsForMedia(*data, plain);
        EXPECT_EQ(detail(details, "Mounted"), "Yes");
        EXPECT_EQ(detail(details, "Formatted As"), "Linux Ext4 (Journaled)");
        EXPECT_EQ(detail(details, "Journal"), "Enabled");
        EXPECT_NE(detail(details, "Available").find(", " + std::to_string(dfAvail) + " bytes)"),
                  std::string::npos)
            << detail(details, "Available");
        // While mounted, the size is the file system's.
        const uint64_t sectorSize = number("blockdev --getss /dev/" + data->bsdName());
        EXPECT_EQ(detail(details, "Block Count"), std::to_string(dfSize / sectorSize));
        EXPECT_NE(detail(details, "Size").find(", " + std::to_string(dfSize) + " bytes)"),
                  std::string::npos)
            << detail(details, "Size");
        auto text = detailsForMedia(*data, plain).text;
        EXPECT_NE(text.find("BSD Name: " + data->bsdName() + "\n"), std::string::npos);
        auto overview = overviewForMedia(*data, nullptr, plain);
        EXPECT_NE(overview.text.find(" used\n"), std::string::npos) << overview.text;
    }
    ASSERT_TRUE(runCommand("umount " + shellQuote(mountPoint)).ok());
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.has(kMediaUnmounted, data->bsdName()); }));
    EXPECT_FALSE(data->isMounted());
    // Once unmounted, the size is the partition's again: 33554432 bytes, more than the file system
    // reported while it was mounted.
    EXPECT_EQ(data->size(), 32ull << 20);

    // Ten rapid changes are coalesced. They are written by one shell, so they
    // follow each other within the coalescing delay however loaded the
    // machine is; the monitor may still read them in two batches when its
    // thread is held up between them, which gives two updates, never ten.
    recorder.pump(std::chrono::milliseconds(400));
    recorder.seen.clear();
    // Writing "change" to a device's uevent file makes the kernel send out a change event for it,
    // without anything on the disk being altered.
    ASSERT_TRUE(runCommand("for i in 1 2 3 4 5 6 7 8 9 10; do echo change > /sys/block/"
                           + mac->name() + "/uevent; done")
                    .ok());
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.has(kMediaUpdatedInfo, mac->name()); }));
    controller->syncOnMonitor([] {});
    // The wait above ends at the first update. This pause lets later ones arrive as well, since
    // the upper limit below would mean little if they were counted too early.
    recorder.pump(std::chrono::milliseconds(600));
    EXPECT_LE(recorder.count(kMediaUpdatedInfo, mac->name()), 2u);

    // Partitions removed and devices detached: everything disappears.
    recorder.seen.clear();
    ASSERT_TRUE(gpt->detach().ok());
    ASSERT_TRUE(mac->detach().ok());
    ASSERT_TRUE(raw->detach().ok());
    EXPECT_TRUE(recorder.waitFor([&] {
        for (const auto &name : ours)
            if (!recorder.has(kMediaDisappeared, name))
                return false;
        return true;
    })) << "every loop device and partition disappears";
    // A freed number may already be another program's new loop device: the
    // model holds none of the media it had under these names.
    for (const auto &name : ours)
        EXPECT_NE(controller->mediaWithBSDName(name), ourMedia[name]) << name;
}

// A FAT volume mounted on a loop device (by the kernel where it has a FAT
// driver, else through fusefat, which answers no size for FAT32): the model
// and its report show the file system's size and free space only where it
// tells them, df's figures then, and never a number of files, which FAT does
// not keep.
TEST(LoopMedia, AFatVolumeShowsOnlyTheFiguresItsFileSystemTells)
{
    KR_REQUIRE_LOOP();
    for (const char *program : {"mkfs.vfat", "mcopy", "df"})
        KR_REQUIRE_PROGRAM(program);
    kr::test::TempDir dir;
    const std::string image = dir.file("fat.img");
    // 40 MiB is 81920 sectors of 512 bytes, which leaves room for the 65525 clusters FAT32 needs
    // at one sector each. There is no partition table: the file system fills the image, so the
    // loop device itself is the volume.
    constexpr uint64_t kBytes = 40ull << 20;
    ASSERT_TRUE(kr::test::makeSparseImage(image, kBytes).ok());
    ASSERT_TRUE(runCommand("mkfs.vfat -F 32 -n FIGURES " + shellQuote(image)).ok());
    // mcopy writes into the image without mounting it. The one scratch file is overwritten in each
    // round and copied in as f0 to f5, so the volume does hold files when the report is checked
    // for leaving their number out.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(runCommand("echo " + std::to_string(i) + " > " + shellQuote(dir.file("f"))
                               + " && mcopy -i " + shellQuote(image) + " "
                               + shellQuote(dir.file("f")) + " ::/f" + std::to_string(i))
                        .ok());

    NotificationRecorder recorder;
    LinuxSourceOptions options;
    options.rescanInterval = std::chrono::milliseconds(150);
    auto controller = ExtFSMediaController::create(makeLinuxDeviceSource(options));
    ASSERT_TRUE(recorder.waitFor([&] { return controller->initialListingDone(); }));
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.has(kMediaAppeared, loop->name()); }));
    MediaPtr volume = controller->mediaWithBSDName(loop->name());
    ASSERT_TRUE(volume);

    const std::string mountPoint = dir.file("mnt");
    ASSERT_TRUE(runCommand("mkdir -p " + shellQuote(mountPoint)).ok());
    MountGuard guard{mountPoint};
    // The kernel's driver where there is one, else fusefat.
    auto mounted
        = runCommand("mount -t vfat " + loop->path() + " " + shellQuote(mountPoint) + " 2>&1");
    if (!mounted.ok()) {
        KR_REQUIRE_FUSE();
        KR_REQUIRE_PROGRAM("fusefat");
        // fsname puts the loop device's path into the mount table as the source of the mount,
        // which links the FUSE mount to this device. allow_other opens the mount to users other
        // than the one who made it.
        mounted = runCommand("fusefat -o ro,allow_other,subtype=vfat,fsname=" + loop->path() + " "
                             + loop->path() + " " + shellQuote(mountPoint));
    }
    ASSERT_TRUE(mounted.ok()) << mounted.err;
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.has(kMediaMounted, loop->name()); }));
    auto df = runCommand("df -B1 --output=size,avail " + shellQuote(mountPoint) + " | tail -1");
    std::istringstream dfIn(df.out);
    uint64_t dfSize = 0, dfAvail = 0;
    dfIn >> dfSize >> dfAvail;

    const auto details = detailRowsForMedia(*volume, plainFormatters());
    auto has = [&](const std::string &label) {
        return detail(details, label) != "<missing " + label + ">";
    };
    EXPECT_FALSE(has("Number of Files")) << detail(details, "Number of Files");
    EXPECT_FALSE(has("Number of Folders"));
    // The variables start at 0, and a dash printed by df in place of a number also leaves 0, so
    // both forms of "no size" end up in this branch.
    if (dfSize == 0) {
        // No size told: the device's size stays, no free space is shown.
        EXPECT_EQ(volume->size(), kBytes);
        EXPECT_FALSE(has("Available")) << detail(details, "Available");
        EXPECT_FALSE(has("Used")) << detail(details, "Used");
    } else {
        EXPECT_EQ(volume->size(), dfSize);
        EXPECT_NE(detail(details, "Available").find(", " + std::to_string(dfAvail) + " bytes)"),
                  std::string::npos)
            << detail(details, "Available");
    }
    // A FUSE mount can be busy for a moment after its first use.
    ASSERT_TRUE(recorder.waitFor([&] {
        // The condition does the work itself: it tries to unmount each time it is evaluated, until
        // that succeeds. Asking for the mount point first keeps it from failing on a volume that
        // is already gone.
        return !kr::test::isMountPoint(mountPoint)
               || runCommand("umount " + shellQuote(mountPoint)).ok();
    }));
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.has(kMediaUnmounted, loop->name()); }));
}
