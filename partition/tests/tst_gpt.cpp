// GPT and its protective/hybrid MBR: tables of other tools read the same,
// our tables pass their checks, and no write step leaves a disk unreadable.

#include "partition/gpt.h"
#include "partition/mbr.h"
#include "partition/tests/fakedisk.h"
#include "partition/tests/testsupport.h"

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::partition;
using namespace kr::partition::test;

namespace {

// Takes GptDisk through creating, reading, editing and recovering tables, on in-memory disks and
// on image files. An edit changes the object and reaches the device with commit, whereas create
// writes an empty table at once; tests therefore reopen the device to judge what is really stored.
// A read-write open may itself write repairs, so damage is inspected through a read-only open
// first. Image files let sgdisk, sfdisk, parted and blkid give a second opinion, and each image is
// closed before such a tool runs on it.
constexpr uint64_t kMiB = 1 << 20;

// Start and size are in sectors. A start of 0 leaves the choice of place to addPartition.
pt_entry part(const char *type, int64_t start, int64_t size, uint32_t flags = 0)
{
    pt_entry e;
    e.type = type;
    e.start = start;
    e.size = size;
    e.flags = flags;
    return e;
}

// A GPT image with an HFS partition, made by our library.
void makeOurGpt(const std::string &path, uint64_t bytes = 8 * kMiB)
{
    makeImage(path, bytes);
    auto dev = openImage(path);
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but
    // carries on.
    ASSERT_TRUE(dev);
    auto disk = GptDisk::create(*dev);
    ASSERT_TRUE(disk.ok()) << disk.error().describe();
    ASSERT_TRUE(disk->addPartition(part("Apple_HFS", 2048, 4096)).ok());
    ASSERT_TRUE(disk->commit().ok());
}

// Opens read-only, so that looking at a table cannot repair it. If the open fails, the test is
// marked as failed and gets an empty list instead of a crash.
std::vector<pt_entry> rowsOf(const std::string &path)
{
    auto dev = openImage(path, OpenMode::ReadOnly);
    auto disk = GptDisk::open(*dev, OpenMode::ReadOnly);
    EXPECT_TRUE(disk.ok()) << disk.error().describe();
    return disk.ok() ? disk->partitions(false) : std::vector<pt_entry>{};
}

// Same partitions; `withGuids` false ignores unique GUIDs (each run of an
// add draws a fresh one).
bool sameRows(const std::vector<pt_entry> &a, const std::vector<pt_entry> &b, bool withGuids = true)
{
    if (a.size() != b.size())
        return false;
    // Type name and flags are not compared. The name can depend on the MBR as well as on the GPT,
    // while the type GUID is the entry's own.
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].start != b[i].start || a[i].size != b[i].size || a[i].number != b[i].number
            || (withGuids && a[i].uniqueGuid != b[i].uniqueGuid) || a[i].typeGuid != b[i].typeGuid
            || a[i].gptName != b[i].gptName)
            return false;
    return true;
}

} // namespace

TEST(GptCreate, LayoutFor512And4096ByteSectors)
{
    struct Case
    {
        uint32_t sectorSize;
        // The MBR and the header take one sector each, and 128 entries of 128 bytes take 16384
        // bytes. That is 32 sectors of 512, so the first usable one is 34, or 4 sectors of 4096,
        // which gives 6.
        uint64_t firstUsable;
    } cases[] = {{512, 34}, {4096, 6}};
    for (const auto &c : cases) {
        MemoryBlockDevice dev(64 * kMiB, c.sectorSize);
        auto disk = GptDisk::create(dev);
        ASSERT_TRUE(disk.ok()) << disk.error().describe();
        const uint64_t last = dev.sectorCount() - 1;
        // Sectors in one entry array: the first usable sector less the MBR and the header, so 32
        // or 4.
        const uint64_t t = c.firstUsable - 2;
        EXPECT_EQ(disk->header().firstUsableLba, c.firstUsable);
        // The backup header fills the last sector and its array the t sectors before it. With
        // 512-byte sectors the last one is 131071, so the last usable one is 131071 - 32 - 1 =
        // 131038.
        EXPECT_EQ(disk->header().lastUsableLba, last - t - 1);
        EXPECT_EQ(disk->header().numberOfEntries, 128u);
        // There was no commit, so this passes only because create has already written both copies.
        auto reread = GptDisk::open(dev, OpenMode::ReadOnly);
        ASSERT_TRUE(reread.ok());
        EXPECT_TRUE(reread->report().primaryValid && reread->report().backupValid);
        const auto &pmbr = reread->mbrSector().entries[0];
        EXPECT_EQ(pmbr.type, 0xEE);
        EXPECT_EQ(pmbr.startLba, 1u);
        // The protective entry runs from sector 1 to the end of the disk, so its length equals the
        // number of the last sector.
        EXPECT_EQ(pmbr.sectorCount, last);
    }
}

TEST(GptCreate, ProtectiveCountIsCappedOnA3TBDisk)
{
    MemoryBlockDevice dev(3'000'000'000'000ull);
    auto disk = GptDisk::create(dev);
    ASSERT_TRUE(disk.ok()) << disk.error().describe();
    // 3 TB are 5859375000 sectors of 512 bytes, more than the 32-bit field can hold. The count
    // must stop at its maximum; cut to 32 bits, it would describe a much smaller disk.
    EXPECT_EQ(disk->mbrSector().entries[0].sectorCount, 0xFFFFFFFFu);
}

TEST(GptCreate, KeepsTheDiskSignatureAndPassesTheOutsideChecks)
{
    KR_REQUIRE_TOOL("sgdisk");
    KR_REQUIRE_TOOL("sfdisk");
    TempDir dir;
    const auto img = dir.file("new.img");
    makeImage(img, 16 * kMiB);
    {
        auto dev = openImage(img);
        // Stands for a disk that was in use before: no partitions, just a signature that create
        // has to carry over into the protective MBR.
        MbrSector old{};
        old.diskSignature = 0xC0FFEE11;
        old.setSignature();
        ASSERT_TRUE(dev->writeAt(0, &old, sizeof old).ok());
        auto disk = GptDisk::create(*dev);
        ASSERT_TRUE(disk.ok()) << disk.error().describe();
        ASSERT_TRUE(disk->addPartition(part("EFI System Partition", 2048, 4096)).ok());
        // Sector 0 holds the MBR, so a start of 0 cannot be meant literally; addPartition finds a
        // free range for the 8192 sectors.
        auto named = part("Apple_HFS", 0, 8192);
        named.setGptName("Macintosh HD");
        ASSERT_TRUE(disk->addPartition(named).ok());
        ASSERT_TRUE(disk->commit().ok());
        EXPECT_EQ(disk->mbrSector().diskSignature, 0xC0FFEE11u);
    }
    expectSgdiskClean(img);
    auto json = run({"sfdisk", "-J", img});
    EXPECT_EQ(json.status, 0) << json.out;
    EXPECT_NE(json.out.find("\"label\": \"gpt\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"name\": \"Macintosh HD\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), std::string::npos);
    EXPECT_EQ(blkidPtType(img), "gpt");
    EXPECT_EQ(pt_detect_type_at(img), TableType::Gpt);
}

TEST(GptRead, TablesOfSgdiskReadTheSame)
{
    KR_REQUIRE_TOOL("sgdisk");
    TempDir dir;
    const auto img = dir.file("sgdisk.img");
    makeImage(img, 32 * kMiB);
    const std::string u1 = "11111111-2222-4333-8444-555555555555";
    const std::string u2 = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
    auto r = run({"sgdisk",  "-n",       "1:2048:+1M", "-t",      "1:EF00", "-c",       "1:EFI",
                  "-n",      "2:0:+10M", "-t",         "2:AF00",  "-c",     "2:Mac HD", "-u",
                  "2:" + u1, "-n",       "3:0:+5M",    "-t",      "3:0700", "-c",       "3:Data",
                  "-u",      "3:" + u2,  "-n",         "4:0:+2M", "-t",     "4:8300",   img});
    ASSERT_EQ(r.status, 0) << r.out;
    auto rows = rowsOf(img);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].type, "EFI System Partition");
    EXPECT_EQ(rows[0].gptNameUtf8(), "EFI");
    // Partition 1 takes 1 MiB, or 2048 sectors, from 2048 on, so the next free sector is 4096. The
    // 10 MiB of partition 2 are 20480 sectors.
    EXPECT_EQ(rows[1].start, 4096);
    EXPECT_EQ(rows[1].size, 20480);
    EXPECT_EQ(rows[1].type, "Apple_HFS");
    EXPECT_EQ(rows[1].uniqueGuid.toString(), u1);
    EXPECT_EQ(rows[1].gptNameUtf8(), "Mac HD");
    EXPECT_EQ(rows[2].type, "MSDOS");
    EXPECT_EQ(rows[2].uniqueGuid.toString(), u2);
    EXPECT_EQ(rows[2].number, 3u);
    // sgdisk's 8300 is the Linux filesystem GUID, for which the type table has no name. The row is
    // still listed rather than dropped.
    EXPECT_EQ(rows[3].type, "Unknown");
    EXPECT_EQ(pt_detect_type_at(img), TableType::Gpt);
    EXPECT_EQ(blkidPtType(img), "gpt");

    // sgdisk's hybrid MBR: type 4, still a GPT to blkid; the MBR type names the row.
    r = run({"sgdisk", "-h", "3", "-A", "3:set:2", img});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(pt_detect_type_at(img), TableType::GptHybrid);
    EXPECT_EQ(blkidPtType(img), "gpt");
    // The rows come from the GPT, so the copy of partition 3 in the MBR does not add a fifth one.
    EXPECT_EQ(rowsOf(img).size(), 4u);
}

TEST(GptRead, TablesOfSfdiskAndPartedReadTheSame)
{
    KR_REQUIRE_TOOL("sfdisk");
    KR_REQUIRE_TOOL("parted");
    TempDir dir;
    const auto img = dir.file("sfdisk.img");
    makeImage(img, 32 * kMiB);
    // sfdisk reads its script from standard input, so a shell is needed for the pipe. The doubled
    // backslashes leave \n for printf to expand.
    auto r = run({"sh",
                  "-c",
                  "printf 'label: gpt\\nstart=2048, size=8192, "
                  "type=48465300-0000-11AA-AA11-00306543ECAC, name=\"One\"\\nsize=4096, "
                  "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q '"
                      + img + "'"});
    ASSERT_EQ(r.status, 0) << r.out;
    auto rows = rowsOf(img);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].gptNameUtf8(), "One");
    EXPECT_EQ(rows[0].type, "Apple_HFS");
    // The second script line gives no start, so sfdisk places it right after the first partition:
    // 2048 + 8192 = 10240.
    EXPECT_EQ(rows[1].start, 10240);
    EXPECT_EQ(rows[1].type, "MSDOS");

    const auto pimg = dir.file("parted.img");
    makeImage(pimg, 32 * kMiB);
    r = run({"parted",
             "-s",
             pimg,
             "unit",
             "s",
             "mklabel",
             "gpt",
             "mkpart",
             "alpha",
             "2048",
             "10239",
             "mkpart",
             "beta",
             "10240",
             "20479"});
    ASSERT_EQ(r.status, 0) << r.out;
    rows = rowsOf(pimg);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].gptNameUtf8(), "alpha");
    EXPECT_EQ(rows[1].start, 10240);
    // parted's end sector is inclusive: 10240 to 20479 makes 10240 sectors.
    EXPECT_EQ(rows[1].size, 10240);
    EXPECT_EQ(blkidPtType(pimg), "gpt");
}

TEST(GptHybrid, AddingMsdosMakesAHybridMbrAndRemovingItRestoresTheProtectiveOne)
{
    KR_REQUIRE_TOOL("sfdisk");
    TempDir dir;
    const auto img = dir.file("hybrid.img");
    makeOurGpt(img, 32 * kMiB);
    // Kept outside the block because the second half reopens the image and needs the number to
    // remove the partition.
    uint32_t number = 0;
    {
        auto dev = openImage(img);
        auto disk = GptDisk::open(*dev, OpenMode::ReadWrite);
        ASSERT_TRUE(disk.ok());
        auto n = disk->addPartition(part("MSDOS", 10240, 8192, pt_entry::Bootable));
        ASSERT_TRUE(n.ok());
        number = *n;
        ASSERT_TRUE(disk->commit().ok());
    }
    auto dos = run({"sfdisk", "--label-nested", "dos", "-d", img});
    // In a hybrid MBR the EE entry covers only the GPT's own sectors, the header and 32 array
    // sectors: 1 to 33. Reaching further would overlap the partitions listed beside it.
    EXPECT_NE(dos.out.find("start=           1, size=          33, type=ee"), std::string::npos)
        << dos.out;
    // The HFS partition was there before the MBR became hybrid; the rebuild lists it as well, not
    // just the partition being added.
    EXPECT_NE(dos.out.find("start=        2048, size=        4096, type=af"), std::string::npos)
        << dos.out;
    EXPECT_NE(dos.out.find("start=       10240, size=        8192, type=b, bootable"),
              std::string::npos)
        << dos.out;
    EXPECT_EQ(pt_detect_type_at(img), TableType::GptHybrid);
    expectSgdiskClean(img);
    auto rows = rowsOf(img);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].flags & pt_entry::Bootable, pt_entry::Bootable);

    {
        auto dev = openImage(img);
        auto disk = GptDisk::open(*dev, OpenMode::ReadWrite);
        ASSERT_TRUE(disk->removePartition(number).ok());
        ASSERT_TRUE(disk->commit().ok());
    }
    dos = run({"sfdisk", "--label-nested", "dos", "-d", img});
    // 32 MiB are 65536 sectors, so the protective entry again spans 1 to 65535.
    EXPECT_NE(dos.out.find("start=           1, size=       65535, type=ee"), std::string::npos)
        << dos.out;
    // The HFS partition still exists in the GPT. Its MBR entry goes away with the MSDOS one,
    // because HFS alone does not call for a hybrid MBR.
    EXPECT_EQ(dos.out.find("type=af"), std::string::npos) << dos.out;
    EXPECT_EQ(pt_detect_type_at(img), TableType::Gpt);
    expectSgdiskClean(img);
}

TEST(GptHybrid, AppleHfsOnAProtectiveDiskLeavesTheMbrUntouched)
{
    MemoryBlockDevice dev(64 * kMiB);
    auto disk = GptDisk::create(dev);
    ASSERT_TRUE(disk.ok());
    // Taken after create, so it already holds the protective MBR, and adding the partition must
    // not alter a byte of it.
    const auto before = dev.peek(0, 512);
    ASSERT_TRUE(disk->addPartition(part("Apple_HFS", 2048, 2048)).ok());
    ASSERT_TRUE(disk->commit().ok());
    EXPECT_EQ(dev.peek(0, 512), before);
}

TEST(GptHybrid, LinuxAndNtfsRowsComeFromTheMbrTypeWhichRebuildsKeep)
{
    MemoryBlockDevice dev(64 * kMiB);
    auto disk = GptDisk::create(dev);
    // "linux" alone leaves the protective MBR, so it lists as MSDOS ...
    ASSERT_TRUE(disk->addPartition(part("linux", 2048, 2048)).ok());
    EXPECT_EQ(disk->partitions(false)[0].type, "MSDOS");
    ASSERT_TRUE(disk->removePartition(1).ok());
    // ... while on a hybrid disk it gets its own MBR type. Rebuilding the
    // hybrid MBR for a later partition keeps the types already there.
    ASSERT_TRUE(disk->addPartition(part("NTFS", 2048, 2048)).ok());
    // NTFS has already made the MBR hybrid, which linux does not do by itself. This partition
    // therefore gets its own MBR entry, with type 0x83.
    ASSERT_TRUE(disk->addPartition(part("linux", 4096, 2048)).ok());
    ASSERT_TRUE(disk->addPartition(part("Apple_HFS", 8192, 2048)).ok());
    ASSERT_TRUE(disk->commit().ok());
    auto rows = GptDisk::open(dev, OpenMode::ReadOnly)->partitions(false);
    ASSERT_EQ(rows.size(), 3u);
    // NTFS and linux share one type GUID, so after reopening only the MBR types 0x07 and 0x83 can
    // tell them apart. Had the last rebuild reset them, both rows would read as MSDOS.
    EXPECT_EQ(rows[0].type, "NTFS");
    EXPECT_EQ(rows[1].type, "linux");
    EXPECT_EQ(rows[2].type, "Apple_HFS");
}

TEST(GptEdit, NewPartitionsGetFreshGuidsAndNothingOfADeletedEntry)
{
    MemoryBlockDevice dev(64 * kMiB);
    auto disk = GptDisk::create(dev);
    auto named = part("Apple_HFS", 2048, 2048);
    named.setGptName("Old");
    auto n = disk->addPartition(named);
    ASSERT_TRUE(n.ok());
    const Uuid oldGuid = disk->partitions(false)[0].uniqueGuid;
    ASSERT_TRUE(disk->removePartition(*n).ok());
    // Same type and place but no name, so an old name or GUID showing up below could only be left
    // over from the deleted entry.
    auto again = disk->addPartition(part("Apple_HFS", 2048, 2048));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *n); // the same slot ...
    auto rows = disk->partitions(false);
    EXPECT_NE(rows[0].uniqueGuid, oldGuid); // ... but a new identity
    EXPECT_EQ(rows[0].gptNameUtf8(), "");
}

TEST(GptEdit, RefusalsLeaveTheTableAsItWas)
{
    MemoryBlockDevice dev(8 * kMiB);
    auto disk = GptDisk::create(dev, 4);
    ASSERT_TRUE(disk.ok());
    EXPECT_FALSE(disk->addPartition(part("zfs", 2048, 100)).ok());
    ASSERT_TRUE(disk->addPartition(part("Apple_HFS", 2048, 2048)).ok());
    // Sectors 3000 to 3099 lie inside the existing 2048 to 4095. The request is refused with
    // ENOSPC and not moved elsewhere.
    auto overlap = disk->addPartition(part("Apple_HFS", 3000, 100));
    ASSERT_FALSE(overlap.ok());
    EXPECT_TRUE(overlap.error().isPosix(ENOSPC));
    // 8 MiB are 16384 sectors, and this range would end at 16999.
    EXPECT_FALSE(disk->addPartition(part("Apple_HFS", 16000, 1000)).ok()); // past the usable end
    EXPECT_FALSE(disk->removePartition(7).ok());
    EXPECT_EQ(disk->partitions(false).size(), 1u);
}

TEST(GptRecover, ACopyOnALargerDiskGetsABackupAtTheNewEnd)
{
    KR_REQUIRE_TOOL("sgdisk");
    TempDir dir;
    const auto img = dir.file("grow.img");
    makeOurGpt(img, 8 * kMiB);
    const auto before = rowsOf(img);
    // The old backup stays at sector 16383, now the middle of the file, while the last sector,
    // 32767, holds nothing.
    std::filesystem::resize_file(img, 16 * kMiB);
    {
        auto dev = openImage(img, OpenMode::ReadOnly);
        auto ro = GptDisk::open(*dev, OpenMode::ReadOnly);
        ASSERT_TRUE(ro.ok());
        EXPECT_FALSE(ro->report().backupValid);
        EXPECT_FALSE(ro->report().backupRestored); // nothing written read-only
    }
    {
        auto dev = openImage(img);
        auto disk = GptDisk::open(*dev, OpenMode::ReadWrite);
        ASSERT_TRUE(disk.ok()) << disk.error().describe();
        EXPECT_TRUE(disk->report().backupRestored);
        const uint64_t last = 16 * kMiB / 512 - 1;
        // The usable area grows with the disk: 32767 less 32 array sectors and the backup header
        // gives 32734.
        EXPECT_EQ(disk->header().lastUsableLba, last - 32 - 1);
    }
    expectSgdiskClean(img);
    // Unique GUIDs are compared too, so the repair has to keep each partition's identity and not
    // add it anew.
    EXPECT_TRUE(sameRows(rowsOf(img), before));
}

TEST(GptRecover, ABackupThatWouldCutOffAPartitionIsNotRebuilt)
{
    MemoryBlockDevice dev(8 * kMiB);
    auto disk = GptDisk::create(dev);
    const int64_t lastUsable = int64_t(disk->header().lastUsableLba);
    // Both ends count, hence the + 1. The partition fills everything from 2048 to the last usable
    // sector, 16350, which is 14303 sectors.
    ASSERT_TRUE(disk->addPartition(part("Apple_HFS", 2048, lastUsable - 2048 + 1)).ok());
    ASSERT_TRUE(disk->commit().ok());
    // Cutting 16 sectors leaves 16367 as the last one. A backup there would lower the last usable
    // sector to 16334, while the partition reaches 16350, so its array would overwrite partition
    // data.
    auto smaller = dev.resizedCopy(8 * kMiB - 16 * 512); // backup gone, primary still sound
    auto rw = GptDisk::open(*smaller, OpenMode::ReadWrite);
    ASSERT_FALSE(rw.ok());
    EXPECT_NE(rw.error().message.find("backup GPT cannot be rebuilt"), std::string::npos);
    // Read-only needs no room for a backup, so the sound primary is enough, and its header is
    // shown unchanged.
    auto ro = GptDisk::open(*smaller, OpenMode::ReadOnly);
    ASSERT_TRUE(ro.ok());
    EXPECT_EQ(int64_t(ro->header().lastUsableLba), lastUsable);
}

TEST(GptRecover, ADamagedPrimaryFallsBackToTheBackupAndIsRestoredReadWrite)
{
    KR_REQUIRE_TOOL("sgdisk");
    TempDir dir;
    const auto img = dir.file("bad-primary.img");
    makeOurGpt(img);
    const auto before = rowsOf(img);
    {
        auto dev = openImage(img);
        uint8_t junk = 0x5A;
        ASSERT_TRUE(dev->writeAt(512 + 100, &junk, 1).ok()); // in the primary header's CRC range?
        // The primary array starts at sector 2, byte 1024, so this hits the type GUID of the first
        // entry, and the array no longer matches the CRC stored in the header.
        ASSERT_TRUE(dev->writeAt(1024 + 5, &junk, 1).ok());  // and in its entry array
    }
    {
        auto dev = openImage(img, OpenMode::ReadOnly);
        auto ro = GptDisk::open(*dev, OpenMode::ReadOnly);
        ASSERT_TRUE(ro.ok()) << ro.error().describe();
        EXPECT_FALSE(ro->report().primaryValid);
        // The rows can only match because they were read from the backup; the primary on disk is
        // still damaged at this point.
        EXPECT_TRUE(sameRows(ro->partitions(false), before));
    }
    {
        auto dev = openImage(img);
        auto rw = GptDisk::open(*dev, OpenMode::ReadWrite);
        ASSERT_TRUE(rw.ok());
        EXPECT_TRUE(rw->report().primaryRestored);
    }
    expectSgdiskClean(img);
    EXPECT_TRUE(sameRows(rowsOf(img), before));
}

TEST(GptRoundTrip, ReadWriteReadGivesTheSameTableByteForByte)
{
    MemoryBlockDevice dev(64 * kMiB);
    {
        auto disk = GptDisk::create(dev);
        ASSERT_TRUE(disk->addPartition(part("EFI System Partition", 40, 2000)).ok());
        ASSERT_TRUE(disk->addPartition(part("MSDOS", 4096, 4096)).ok());
        ASSERT_TRUE(disk->commit().ok());
    }
    // 64 sectors cover all the table data at either end: MBR, header and 32 array sectors in
    // front, 33 sectors of backup at the back.
    const auto image = dev.peek(0, 64 * 512);
    const auto tail = dev.peek(64 * kMiB - 64 * 512, 64 * 512);
    auto disk = GptDisk::open(dev, OpenMode::ReadWrite);
    ASSERT_TRUE(disk.ok());
    const auto rows = disk->partitions(true);
    // Committing without an edit has to reproduce the same bytes, so nothing may be drawn afresh
    // or reordered: not GUIDs, not slots, not the disk signature.
    ASSERT_TRUE(disk->commit().ok());
    EXPECT_EQ(dev.peek(0, 64 * 512), image);
    EXPECT_EQ(dev.peek(64 * kMiB - 64 * 512, 64 * 512), tail);
    EXPECT_TRUE(sameRows(GptDisk::open(dev, OpenMode::ReadOnly)->partitions(true), rows));
}

// Every write of an edit fails in turn: what is left must open (from the
// primary or the backup) with the old or the new table, and after a
// read-write open sgdisk finds nothing wrong.
TEST(GptInterrupted, EveryWriteStepLeavesAReadableTable)
{
    KR_REQUIRE_TOOL("sgdisk");
    TempDir dir;
    const auto base = dir.file("base.img");
    makeOurGpt(base, 4 * kMiB);
    const auto oldRows = rowsOf(base);

    struct Op
    {
        const char *what;
        // Each operation opens or creates its own GptDisk on the device it is given, so all its
        // writes pass through the fault wrapper and it can be repeated on a fresh copy.
        std::function<Status(partition::BlockDevice &)> run;
    } ops[] = {
        {"add msdos (hybrid MBR)",
         [](partition::BlockDevice &d) -> Status {
             auto disk = GptDisk::open(d, OpenMode::ReadWrite);
             if (!disk)
                 return disk.error();
             // A bootable MSDOS partition makes the MBR hybrid, so the sequence includes an MBR
             // write besides those of both GPT copies.
             auto n = disk->addPartition(part("MSDOS", 6144, 1024, pt_entry::Bootable));
             if (!n)
                 return n.error();
             return disk->commit();
         }},
        {"remove",
         [](partition::BlockDevice &d) -> Status {
             auto disk = GptDisk::open(d, OpenMode::ReadWrite);
             if (!disk)
                 return disk.error();
             if (auto st = disk->removePartition(1); !st)
                 return st;
             return disk->commit();
         }},
        {"create over the old table",
         [](partition::BlockDevice &d) -> Status {
             // No commit follows, as create does the writing; the new table in this case is an
             // empty one.
             auto disk = GptDisk::create(d);
             return disk ? Status() : Status(disk.error());
         }},
    };
    for (const auto &op : ops) {
        // Count the writes of an undisturbed run and keep its result.
        const auto full = dir.file("full.img");
        std::filesystem::copy_file(base, full, std::filesystem::copy_options::overwrite_existing);
        int writes = 0;
        {
            auto dev = openImage(full);
            // No fault is set here; the wrapper only counts how many writes the operation makes,
            // and that count bounds the loop below.
            FaultyBlockDevice counting(*dev);
            ASSERT_TRUE(op.run(counting).ok()) << op.what;
            writes = counting.writeCount();
        }
        const auto newRows = rowsOf(full);
        // Keeps the loop below from passing with little or nothing to interrupt. A GPT has two
        // headers and two entry arrays to write.
        ASSERT_GE(writes, 4) << op.what;
        // Write n and all later ones fail, so the first n - 1 reach the image. With n = 1 nothing
        // is written and the old table must still be there.
        for (int n = 1; n <= writes; ++n) {
            const auto img = dir.file("cut.img");
            std::filesystem::copy_file(
                base, img, std::filesystem::copy_options::overwrite_existing);
            {
                auto dev = openImage(img);
                FaultyBlockDevice faulty(*dev);
                faulty.failWritesFrom(n);
                // Even when only the last write is lost, the operation has to report it; success
                // here would hide an incomplete table.
                EXPECT_FALSE(op.run(faulty).ok()) << op.what << " write " << n;
            }
            {
                auto dev = openImage(img);
                // A fresh device without faults, as after a restart. Opening read-write also mends
                // whichever copy was left stale, which the sgdisk check below depends on.
                auto disk = GptDisk::open(*dev, OpenMode::ReadWrite);
                ASSERT_TRUE(disk.ok())
                    << op.what << " write " << n << ": " << disk.error().describe();
                const auto rows = disk->partitions(false);
                // The old rows must match with their GUIDs, as they were never redrawn. The new
                // rows come from another run of the same operation, so an added partition has a
                // different GUID there.
                EXPECT_TRUE(sameRows(rows, oldRows) || sameRows(rows, newRows, false))
                    << op.what << " write " << n;
            }
            // Runs after the block above has closed the image, so sgdisk sees the repaired table.
            // It is called directly so that a failure names the operation and the write that was
            // cut.
            auto check = run({"sgdisk", "-v", img});
            EXPECT_NE(check.out.find("No problems found"), std::string::npos)
                << op.what << " write " << n << "\n"
                << check.out;
        }
    }
}
