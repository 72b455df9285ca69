// The table front end: which disks it opens, 512-byte units on disks with
// larger sectors, and the rebuild of a table from its own partitions.

#include "partition/gpt.h"
#include "partition/pttable.h"
#include "partition/tests/fakedisk.h"
#include "partition/tests/testsupport.h"

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::partition;
using namespace kr::partition::test;

namespace {
constexpr uint64_t kMiB = 1 << 20;
}

TEST(PtTable, ADiskWithOnlyAnMbrIsRecognisedButNotEdited)
{
    KR_REQUIRE_TOOL("sfdisk");
    TempDir dir;
    const auto img = dir.file("dos.img");
    makeImage(img, 16 * kMiB);
    // The doubled backslashes leave \n for the shell's printf to expand, and sfdisk reads the
    // resulting script from its standard input. The partition is put there by another program, so
    // the test does not depend on this library to make its MBR.
    auto r = run(
        {"sh",
         "-c",
         "printf 'label: dos\\nstart=2048, size=4096, type=83\\n' | sfdisk -q '" + img + "'"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(pt_detect_type_at(img), TableType::MbrOnly);
    EXPECT_EQ(blkidPtType(img), "dos");
    const auto before = run({"sfdisk", "-d", img}).out;
    // None names no type in advance, so the type has to be found from the disk. Opening for
    // writing must fail with ENOTSUP even though the MBR was recognised above.
    auto t = pt_open_table(img, TableType::None, OpenMode::ReadWrite);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().isPosix(ENOTSUP));
    // Nor does creating a GPT over it destroy the MBR's partitions.
    auto dev = openImage(img);
    EXPECT_FALSE(GptDisk::create(*dev).ok());
    EXPECT_EQ(run({"sfdisk", "-d", img}).out, before);

    // The same path now holds an image without a table, which shows the difference: a blank disk
    // is None, not MbrOnly, and does not open either.
    makeImage(img, 16 * kMiB);
    EXPECT_EQ(pt_detect_type_at(img), TableType::None);
    EXPECT_FALSE(pt_open_table(img, TableType::None, OpenMode::ReadOnly).ok());
}

TEST(PtTable, RowsAreIn512ByteUnitsOn4096ByteSectors)
{
    TempDir dir;
    const auto img = dir.file("4kn.img");
    makeImage(img, 64 * kMiB);
    {
        // An image file has no sector size of its own, so 4096 is given at each open. The block
        // closes this device before the table is opened by path.
        auto dev = openImage(img, OpenMode::ReadWrite, 4096);
        auto disk = GptDisk::create(*dev);
        ASSERT_TRUE(disk.ok());
        // LBA 0 is the MBR and LBA 1 the header; 128 entries of 128 bytes are 16384 bytes, four
        // sectors of 4096, so LBA 2 to 5 hold the array and 6 is the first one free.
        EXPECT_EQ(disk->header().firstUsableLba, 6u);
    }
    auto t = pt_open_table(img, TableType::None, OpenMode::ReadWrite, DeviceAccess(), 4096);
    ASSERT_TRUE(t.ok()) << t.error().describe();
    EXPECT_EQ((*t)->blockSize, 4096u);
    auto n = pt_add_partition(**t, "", "Apple_HFS", 2048, 16384, false);
    ASSERT_TRUE(n.ok()) << n.error().describe();
    // 40001 is not a multiple of 8, so it falls inside a 4096-byte sector. The size, 800, is a
    // multiple of 8 and the range is free, which leaves the start as the reason for the refusal.
    // The single row counted below shows that nothing was added.
    auto odd = pt_add_partition(**t, "", "Apple_HFS", 40001, 800, false);
    ASSERT_FALSE(odd.ok());
    EXPECT_TRUE(odd.error().isPosix(EINVAL));
    auto rows = pt_save_entries(**t);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].start, 2048);
    EXPECT_EQ((*rows)[0].size, 16384);
    // On the disk: sectors of 4096 bytes.
    auto dev = openImage(img, OpenMode::ReadOnly, 4096);
    auto disk = GptDisk::open(*dev, OpenMode::ReadOnly);
    // 2048 / 8 is 256 and 16384 / 8 is 2048 sectors. The ending LBA is inclusive, hence the - 1.
    // No pt_write_table comes before this, so pt_add_partition itself must have put the entry on
    // the disk.
    EXPECT_EQ(disk->entry(0).startingLba, 256u);
    EXPECT_EQ(disk->entry(0).endingLba, 256u + 2048 - 1);
}

// Saves the rows and the MBR, empties the table, writes the rows back and compares. The disk is
// made by sgdisk so that it carries types and names this library did not choose, and sfdisk and
// sgdisk also judge the result.
TEST(PtTable, RebuildKeepsGuidsNamesUnlistedTypesAndTheHybridMbr)
{
    KR_REQUIRE_TOOL("sgdisk");
    KR_REQUIRE_TOOL("sfdisk");
    TempDir dir;
    const auto img = dir.file("rebuild.img");
    makeImage(img, 64 * kMiB);
    // A start of 0 lets sgdisk take the next free place. The three partitions need 11 MiB from
    // sector 2048 on, so they end before sector 40960, where the MSDOS partition is added.
    auto r = run({"sgdisk",  "-n",      "1:2048:+1M", "-t",     "1:EF00",     "-c",     "1:EFI",
                  "-n",      "2:0:+8M", "-t",         "2:AF05", "-c",         "2:Core", "-n",
                  "3:0:+2M", "-t",      "3:AB00",     "-c",     "3:Recovery", img});
    ASSERT_EQ(r.status, 0) << r.out;
    {
        auto t = pt_open_table(img, TableType::None, OpenMode::ReadWrite);
        ASSERT_TRUE(t.ok());
        // A bootable MSDOS partition makes the MBR hybrid (with the two Apple
        // partitions before it: three entries, all the MBR holds).
        ASSERT_TRUE(pt_add_partition(**t, "", "MSDOS", 40960, 8192, true).ok());
        // The type is the one found at opening: the MBR on the disk is hybrid by now, but only the
        // next open reports GptHybrid.
        ASSERT_EQ((*t)->type, TableType::Gpt); // as opened
    }
    const auto dosBefore = run({"sfdisk", "--label-nested", "dos", "-d", img}).out;
    // Without a bootable entry here, the comparison of the two dumps at the end would say nothing
    // about the hybrid MBR being kept.
    ASSERT_NE(dosBefore.find("bootable"), std::string::npos) << dosBefore;

    auto t = pt_open_table(img, TableType::None, OpenMode::ReadWrite);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)->type, TableType::GptHybrid);
    // Set before the rows are saved, because the save is expected to fill savedMbr as well, as
    // checked below.
    pt_set_flags(**t, pt_table::KeepMbr);
    auto saved = pt_save_entries(**t);
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->size(), 4u);
    EXPECT_EQ((*saved)[1].type, "Apple_CoreStorage");
    EXPECT_EQ((*saved)[2].type, "Apple_Boot");
    ASSERT_TRUE((*t)->savedMbr);

    ASSERT_TRUE(pt_init_table(**t).ok());
    auto empty = pt_save_entries(**t);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    // Set again after pt_init_table, so that the flag is in force for the rewrite whatever the
    // initialising did to it.
    pt_set_flags(**t, pt_table::KeepMbr);
    ASSERT_TRUE(pt_rewrite_entries(**t, *saved).ok());

    auto again = pt_save_entries(**t);
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(again->size(), saved->size());
    // The unique GUIDs must come back too, not just the types: anything that finds a partition by
    // its GUID would lose it if the rebuild made new ones.
    for (size_t i = 0; i < saved->size(); ++i) {
        EXPECT_EQ((*again)[i].start, (*saved)[i].start) << i;
        EXPECT_EQ((*again)[i].size, (*saved)[i].size) << i;
        EXPECT_EQ((*again)[i].typeGuid, (*saved)[i].typeGuid) << i;
        EXPECT_EQ((*again)[i].uniqueGuid, (*saved)[i].uniqueGuid) << i;
        EXPECT_EQ((*again)[i].gptNameUtf8(), (*saved)[i].gptNameUtf8()) << i;
    }
    EXPECT_EQ(run({"sfdisk", "--label-nested", "dos", "-d", img}).out, dosBefore);
    expectSgdiskClean(img);
}

TEST(PtTable, AppleMapRebuildRecreatesItsPartitions)
{
    MemoryBlockDevice dev(32 * kMiB);
    {
        auto map = ApmMap::init(dev, nullptr);
        ASSERT_TRUE(map->add("Vol", "Apple_HFS", 2048, 8192).ok());
        ASSERT_TRUE(map->add("Shared", "DOS_FAT_32", 20480, 8192).ok());
        ASSERT_TRUE(map->write().ok());
    }
    auto t = pt_open_table(dev, TableType::None, OpenMode::ReadWrite);
    ASSERT_TRUE(t.ok());
    auto saved = pt_save_entries(**t);
    ASSERT_TRUE(saved.ok());
    std::vector<pt_entry> partitions;
    // The map's own entry is left out because pt_init_table already makes one. The reread then
    // finds three rows: the map and the two partitions.
    for (const auto &row : *saved)
        if (row.type != "Apple_partition_map")
            partitions.push_back(row);
    ASSERT_TRUE(pt_init_table(**t).ok());
    ASSERT_TRUE(pt_rewrite_entries(**t, partitions).ok());
    auto reread = pt_open_table(dev, TableType::None, OpenMode::ReadOnly);
    auto rows = pt_save_entries(**reread);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[1].name, "Vol");
    EXPECT_EQ((*rows)[2].name, "Shared");
    // The partition was added as DOS_FAT_32, but rows give the type as MSDOS, and the rewrite has
    // to accept that name back.
    EXPECT_EQ((*rows)[2].type, "MSDOS");
}

TEST(PtTable, ATableOpenedReadOnlyWritesNothing)
{
    MemoryBlockDevice dev(32 * kMiB);
    ASSERT_TRUE(GptDisk::create(dev).ok());
    // Only after the GPT has been created, which needs to write. From here on the device is
    // read-only as well as the table.
    dev.setWritable(false);
    const auto before = dev.peek(0, 40 * 512);
    auto t = pt_open_table(dev, TableType::None, OpenMode::ReadOnly);
    ASSERT_TRUE(t.ok());
    // The range is free and aligned, so the open mode is what refuses it. EBADF is also what
    // write() gives for a descriptor opened only for reading.
    auto n = pt_add_partition(**t, "", "Apple_HFS", 2048, 2048, false);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(n.error().isPosix(EBADF));
    EXPECT_FALSE(pt_init_table(**t).ok());
    EXPECT_EQ(dev.peek(0, 40 * 512), before);
}

TEST(PtTable, ATypeWithoutANameIsMadeByItsGuidOnGuidTablesOnly)
{
    const std::string linuxType = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
    MemoryBlockDevice dev(32 * kMiB);
    ASSERT_TRUE(GptDisk::create(dev).ok());
    {
        auto t = pt_open_table(dev, TableType::None, OpenMode::ReadWrite);
        ASSERT_TRUE(t.ok());
        auto n = pt_add_partition(**t, "", linuxType, 2048, 4096, false);
        ASSERT_TRUE(n.ok()) << n.error().describe();
        // Lower case names the same GUID.
        auto lower
            = pt_add_partition(**t, "", "0fc63daf-8483-4772-8e79-3d69d8477de4", 8192, 4096, false);
        ASSERT_TRUE(lower.ok()) << lower.error().describe();
        // A null GUID is no type; neither is a text that is no GUID.
        for (const char *bad : {"00000000-0000-0000-0000-000000000000", "0FC63DAF-8483"}) {
            // Sectors 16384 to 20479 are free, the second partition ending at 12287, so only the
            // type can be at fault. The two rows counted after reopening show that neither attempt
            // left an entry.
            auto refused = pt_add_partition(**t, "", bad, 16384, 4096, false);
            ASSERT_FALSE(refused.ok()) << bad;
            EXPECT_TRUE(refused.error().isPosix(EINVAL)) << bad;
        }
        ASSERT_TRUE(pt_write_table(**t).ok());
    }
    auto t = pt_open_table(dev, TableType::None, OpenMode::ReadOnly);
    auto rows = pt_save_entries(**t);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    for (const auto &row : *rows) {
        // toString() gives upper case, so the partition made from the lower-case text compares
        // equal as well.
        EXPECT_EQ(row.typeGuid.toString(), linuxType);
        EXPECT_EQ(row.type, "Unknown");
    }

    // An Apple map has no place for a type GUID.
    MemoryBlockDevice apm(32 * kMiB);
    {
        auto map = ApmMap::init(apm, nullptr);
        ASSERT_TRUE(map->write().ok());
    }
    auto a = pt_open_table(apm, TableType::None, OpenMode::ReadWrite);
    ASSERT_TRUE(a.ok());
    // Taken after opening, so that a difference could only come from the refused call. The same
    // range and type were accepted on the GPT above.
    const auto before = apm.peek(0, 64 * 512);
    auto refused = pt_add_partition(**a, "", linuxType, 2048, 4096, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().isPosix(EINVAL));
    EXPECT_EQ(apm.peek(0, 64 * 512), before);
}
