// The Apple partition map: maps of parted read the same, maps we write are
// shown by parted, and adds and deletes keep the map covering the disk.

#include "partition/apm.h"
#include "partition/pttable.h"
#include "partition/tests/fakedisk.h"
#include "partition/tests/testsupport.h"

#include <cstring>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::partition;
using namespace kr::partition::test;

namespace {

// One MiB is 2048 sectors of 512 bytes, so the 16 MiB disks below have 32768 blocks.
constexpr uint64_t kMiB = 1 << 20;

// "start:count:type" for every entry in start order.
std::string layout(const ApmMap &map)
{
    // Each entry is followed by a space, the last one too, so the expected strings end in one.
    std::string out;
    for (const auto *e : map.byStart())
        out += std::to_string(e->start()) + ":" + std::to_string(e->count()) + ":"
               + e->data.typeText() + " ";
    return out;
}

} // namespace

TEST(ApmRead, MapsOfPartedListTheSame)
{
    KR_REQUIRE_TOOL("parted");
    KR_REQUIRE_TOOL("blkid");
    TempDir dir;
    const auto img = dir.file("mac.img");
    makeImage(img, 64 * kMiB);
    auto r = run({"parted",
                  "-s",
                  img,
                  "unit",
                  "s",
                  "mklabel",
                  "mac",
                  "mkpart",
                  "MacHD",
                  "hfs+",
                  "2048",
                  "40959",
                  "mkpart",
                  "data",
                  "fat32",
                  "40960",
                  "81919"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(pt_detect_type_at(img), TableType::AppleMap);
    EXPECT_EQ(blkidPtType(img), "mac");
    auto t = pt_open_table(img, TableType::None, OpenMode::ReadOnly);
    ASSERT_TRUE(t.ok()) << t.error().describe();
    // The saved rows are used here because they include the map's own entry, which the normal
    // listing leaves out.
    auto rows = pt_save_entries(**t);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 3u); // the map entry and the two partitions
    EXPECT_EQ((*rows)[0].type, "Apple_partition_map");
    EXPECT_EQ((*rows)[1].name, "MacHD");
    EXPECT_EQ((*rows)[1].type, "Apple_HFS");
    EXPECT_EQ((*rows)[1].start, 2048);
    // parted's end sector is inclusive: 40959 - 2048 + 1 = 38912.
    EXPECT_EQ((*rows)[1].size, 38912);
    EXPECT_EQ((*rows)[2].name, "data");
    EXPECT_EQ((*rows)[2].start, 40960);
    // The listing hides the map itself but shows free space.
    auto listed = pt_read_entries(**t);
    ASSERT_TRUE(listed.ok());
    for (const auto &row : *listed)
        EXPECT_NE(row.type, "Apple_partition_map");
}

TEST(ApmWrite, OurMapsAreShownByPartedAndBlkid)
{
    KR_REQUIRE_TOOL("parted");
    TempDir dir;
    const auto img = dir.file("ours.img");
    makeImage(img, 32 * kMiB);
    {
        // The inner scope closes the device before the image is opened again by path, so the table
        // below is read from what was written.
        auto dev = openImage(img);
        auto map = ApmMap::init(*dev, nullptr);
        ASSERT_TRUE(map.ok());
        ASSERT_TRUE(map->write().ok());
    }
    auto t = pt_open_table(img, TableType::None, OpenMode::ReadWrite);
    ASSERT_TRUE(t.ok());
    auto n = pt_add_partition(**t, "Volume", "Apple_HFS", 2048, 20480, false);
    ASSERT_TRUE(n.ok());
    // Starts right where the first partition ends, 2048 + 20480 = 22528, leaving no free entry
    // between them.
    auto m = pt_add_partition(**t, "Shared", "MSDOS", 22528, 20480, false);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(pt_write_table(**t).ok());
    // "MSDOS" is stored as DOS_FAT_32 and listed as MSDOS again.
    auto rows = pt_read_entries(**t);
    ASSERT_TRUE(rows.ok());
    bool sawMsdos = false;
    for (const auto &r : *rows)
        sawMsdos |= r.name == "Shared" && r.type == "MSDOS";
    EXPECT_TRUE(sawMsdos);
    // Closed before parted reads the file, so that it sees the finished map.
    ASSERT_TRUE(pt_close_table(std::move(*t)).ok());

    auto p = run({"parted", "-m", "-s", img, "unit", "s", "print"});
    EXPECT_EQ(p.status, 0) << p.out;
    // parted prints inclusive ends, so 2048 + 20480 appears as 22527 and 22528 + 20480 as 43007.
    EXPECT_NE(p.out.find(":2048s:22527s:20480s::Volume:"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find(":22528s:43007s:20480s::Shared:"), std::string::npos) << p.out;
    EXPECT_EQ(blkidPtType(img), "mac");
}

TEST(ApmEdit, DeletingBetweenTwoFreeEntriesLeavesOneFreeEntry)
{
    MemoryBlockDevice dev(16 * kMiB);
    auto map = ApmMap::init(dev, nullptr);
    ASSERT_TRUE(map.ok());
    auto a = map->add("A", "Apple_HFS", 1000, 1000);
    auto b = map->add("B", "Apple_HFS", 3000, 1000);
    ASSERT_TRUE(a.ok() && b.ok());
    // Block 0 belongs to no entry. From block 1 on each entry starts where the one before it ends,
    // up to 4000 + 28768 = 32768, the size of the disk.
    EXPECT_EQ(layout(*map),
              "1:63:Apple_partition_map 64:936:Apple_Free 1000:1000:Apple_HFS "
              "2000:1000:Apple_Free 3000:1000:Apple_HFS 4000:28768:Apple_Free ");
    ASSERT_TRUE(map->remove(*a).ok());
    // The freed range joins both neighbours: 936 + 1000 + 1000 = 2936 blocks. Six entries become
    // four.
    EXPECT_EQ(layout(*map),
              "1:63:Apple_partition_map 64:2936:Apple_Free 3000:1000:Apple_HFS "
              "4000:28768:Apple_Free ");
    // Each entry carries the number of entries in the whole map, so a removal has to update all of
    // them and not just the neighbours.
    for (const auto &e : map->entries())
        EXPECT_EQ(e.data.mapBlockCount, map->entries().size());
    ASSERT_TRUE(map->write().ok());
    auto reread = ApmMap::open(dev, OpenMode::ReadOnly);
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ(layout(*reread), layout(*map));
}

TEST(ApmEdit, DeletingMergesOnlyFreeEntriesThatTouch)
{
    MemoryBlockDevice dev(16 * kMiB);
    auto map = ApmMap::init(dev, nullptr);
    ASSERT_TRUE(map->add("A", "Apple_HFS", 1000, 1000).ok());
    ASSERT_TRUE(map->add("Hole", "Apple_Driver", 2000, 8).ok());
    ASSERT_TRUE(map->add("B", "Apple_HFS", 2008, 992).ok());
    // "Hole" sits between the free space before A and B: deleting A and B
    // must not swallow it.
    ASSERT_TRUE(map->remove(map->byStart()[2]->number).ok()); // A
    // Relies on entry numbers following the start order, so the entry before the trailing free one
    // has the next lower number.
    const uint32_t b = map->byStart().back()->number - 1;     // B, before the trailing free entry
    ASSERT_TRUE(map->remove(b).ok());
    // A's 1000 blocks join the 936 before them to make 1936, and B's 992 join the 29768 after them
    // to make 30760. The driver entry keeps the two apart.
    EXPECT_EQ(layout(*map),
              "1:63:Apple_partition_map 64:1936:Apple_Free 2000:8:Apple_Driver "
              "2008:30760:Apple_Free ");
}

TEST(ApmEdit, MapEntryCannotBeDeletedAndAnExactFillNeedsNoNewEntry)
{
    MemoryBlockDevice dev(1 * kMiB);
    auto map = ApmMap::init(dev, nullptr);
    ASSERT_TRUE(map.ok());
    EXPECT_FALSE(map->remove(1).ok()); // the map itself
    EXPECT_EQ(map->entries().size(), 2u);

    // A map with room for its two entries only: a split must fail, an exact
    // fill of the free entry must not.
    MemoryBlockDevice tiny(64 * 512);
    auto small = ApmMap::init(tiny, nullptr);
    ASSERT_TRUE(small.ok());
    ASSERT_EQ(small->maxEntries(), 2);
    // Taking blocks 10 to 13 out of the free range 3 to 63 would leave free space on both sides,
    // four entries in all where two fit.
    auto split = small->add("X", "Apple_HFS", 10, 4);
    ASSERT_FALSE(split.ok());
    EXPECT_EQ(split.error().message, "the map is not big enough");
    // The refused add must leave the map as it was, with no half-made split.
    EXPECT_EQ(layout(*small), "1:2:Apple_partition_map 3:61:Apple_Free ");
    // Using all 61 free blocks turns the free entry into the new one, so the count stays at two.
    auto fill = small->add("X", "Apple_HFS", 3, 61);
    ASSERT_TRUE(fill.ok()) << fill.error().describe();
    EXPECT_EQ(layout(*small), "1:2:Apple_partition_map 3:61:Apple_HFS ");
    EXPECT_EQ(small->find(*fill)->data.status, apmflags::kHfs);
}

TEST(ApmMedia, LargeSectorsAreReadAndWrittenAsWholeSectors)
{
    MemoryBlockDevice dev(16 * kMiB, 2048);
    const std::vector<uint8_t> marker(512, 0xA5); // shares the last 2048-byte sector of the map
    {
        auto map = ApmMap::init(dev, nullptr);
        ASSERT_TRUE(map.ok());
        ASSERT_TRUE(map->add("Vol", "Apple_HFS", 2048, 4096).ok());
        ASSERT_TRUE(map->write().ok());
    }
    // Map, free space, volume and free space make four entries, in blocks 1 to 4. The marker then
    // goes into block 5 at byte 2560, inside the 2048-byte sector that starts at 2048 and also
    // holds the fourth entry.
    const uint32_t n = uint32_t(ApmMap::open(dev, OpenMode::ReadOnly)->entries().size());
    dev.poke((n + 1) * 512, marker.data(), marker.size());
    auto map = ApmMap::open(dev, OpenMode::ReadWrite);
    ASSERT_TRUE(map.ok()) << map.error().describe();
    EXPECT_EQ(map->physicalBlockSize(), 2048u);
    EXPECT_EQ(map->logicalBlockSize(), 512u);
    // The removal changes the map so that write() has work to do, and it must write back the
    // sector that holds the marker.
    ASSERT_TRUE(map->remove(map->byStart()[2]->number).ok());
    ASSERT_TRUE(map->write().ok());
    EXPECT_EQ(dev.peek((n + 1) * 512, 512), marker); // the rest of the sector survived
    // Rows in 512-byte units whatever the sector size. (Detection looks for
    // the map at the block size of block 0, like blkid, so name the type.)
    auto t = pt_open_table(dev, TableType::AppleMap, OpenMode::ReadOnly);
    ASSERT_TRUE(t.ok());
    auto rows = pt_read_entries(**t);
    ASSERT_TRUE(rows.ok());
    // The last row ends at unit 32768, the size of the disk. The table takes the map's 512-byte
    // logical blocks, not the 2048-byte sectors, so nothing is multiplied.
    EXPECT_EQ(rows->back().start + rows->back().size, int64_t(16 * kMiB / 512));
}

TEST(ApmMedia, AMissingBlockZeroIsMadeUpAndWrittenBack)
{
    MemoryBlockDevice dev(8 * kMiB);
    {
        auto map = ApmMap::init(dev, nullptr);
        ASSERT_TRUE(map->write().ok());
    }
    // Only block 0 is wiped; the entries from block 1 on are still there for open() to find.
    const std::vector<uint8_t> zeros(512, 0);
    dev.poke(0, zeros.data(), zeros.size());
    auto map = ApmMap::open(dev, OpenMode::ReadWrite);
    ASSERT_TRUE(map.ok()) << map.error().describe();
    // The map must count as changed right after opening, as write() is expected to bring the "ER"
    // signature back without any edit.
    EXPECT_TRUE(map->changed());
    ASSERT_TRUE(map->write().ok());
    EXPECT_EQ(dev.peek(0, 2), (std::vector<uint8_t>{'E', 'R'}));
}

TEST(ApmList, SmallEntriesOfOtherTypesAreHiddenLargeOnesShown)
{
    MemoryBlockDevice dev(32 * kMiB);
    {
        auto map = ApmMap::init(dev, nullptr);
        // Starts at 64, where the free space of a new map begins, so no free entry precedes it.
        ASSERT_TRUE(map->add("Driver", "Apple_Driver43", 64, 100).ok());
        ASSERT_TRUE(map->add("Big", "Weird_Type", 1000, 20000).ok());
        ASSERT_TRUE(map->add("Win", "Windows_NTFS", 21000, 100).ok());
        ASSERT_TRUE(map->write().ok());
    }
    auto t = pt_open_table(dev, TableType::None, OpenMode::ReadOnly);
    ASSERT_TRUE(t.ok());
    auto rows = pt_read_entries(**t);
    ASSERT_TRUE(rows.ok());
    std::string seen;
    for (const auto &r : *rows)
        seen += r.type + " ";
    // The first free entry is the gap from 164 to 999 behind the hidden driver. The NTFS entry has
    // only 100 blocks too, but is shown for its known type.
    EXPECT_EQ(seen, "Apple_Free Weird_Type NTFS Apple_Free ");
}
