// Hostile partition tables: every damaged or malicious table is refused
// with an error (never a crash, never a write), and random damage to valid
// tables either opens to a sound table or is refused. The recipe tables
// here are the saved corpus of the GPT, MBR and Apple-map parsers.

#include "partition/apm.h"
#include "partition/crc32.h"
#include "partition/gpt.h"
#include "partition/mbr.h"
#include "partition/tests/fakedisk.h"

#include <cstring>
#include <functional>
#include <random>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::partition;

namespace {

// In bytes: 8 MiB, which is 16384 sectors of 512, so the last LBA is 16383. Values in the cases
// below are chosen against this size, such as the map count 20000, which is more blocks than the
// disk has.
constexpr uint64_t kDisk = 8 << 20;

// A fresh in-memory disk whose GPT is written out by commit(). The partitions cover LBA 2048 to
// 6143 and 8192 to 10239 and become entries 0 and 1, which the mutations count on: moving the
// start of entry 1 to 3000 puts it inside entry 0.
std::unique_ptr<MemoryBlockDevice> validGpt()
{
    auto dev = std::make_unique<MemoryBlockDevice>(kDisk);
    auto disk = GptDisk::create(*dev);
    pt_entry a, b;
    a.type = "Apple_HFS";
    a.start = 2048;
    a.size = 4096;
    b.type = "MSDOS";
    b.start = 8192;
    b.size = 2048;
    EXPECT_TRUE(disk->addPartition(a).ok());
    EXPECT_TRUE(disk->addPartition(b).ok());
    EXPECT_TRUE(disk->commit().ok());
    return dev;
}

// Makes the CRCs match a changed header and array again, so that an open gets past the CRC checks
// to the field under test. The array CRC comes first because the header CRC covers the field it is
// stored in.
void fixCrcs(GptHeader &h, const std::vector<uint8_t> &array)
{
    // Widened to 64 bits, since a mutated count or size could wrap in 32. An array said to be
    // longer than the bytes at hand keeps its old CRC rather than being read past its end:
    // 0xFFFFFFFF entries of 128 bytes are far more than the 16384 bytes held.
    const uint64_t bytes = uint64_t(h.numberOfEntries) * h.entrySize;
    if (bytes <= array.size())
        h.entryArrayCrc = crc32(array.data(), bytes);
    // The header CRC is defined over the header with this field zero, so a stale value left here
    // would give a wrong sum.
    h.headerCrc = 0;
    h.headerCrc = crc32(&h, sizeof h);
}

using GptMutation = std::function<void(GptHeader &, std::vector<uint8_t> &)>;

// Applies `f` to both copies of the table (so no copy is left to fall back
// on), with the CRCs made right again when `fix` is set.
void mutateBoth(MemoryBlockDevice &dev, const GptMutation &f, bool fix)
{
    // The backup header sits in the last sector of the disk, the primary in LBA 1.
    const uint64_t last = dev.sectorCount() - 1;
    for (uint64_t lba : {uint64_t(1), last}) {
        GptHeader h;
        auto raw = dev.peek(lba * 512, sizeof h);
        std::memcpy(&h, raw.data(), sizeof h);
        // Taken before `f` runs: the array goes back to where it was read from even when `f`
        // points the header elsewhere, as to LBA 1 << 40, which is outside the disk.
        const uint64_t pel = h.partitionEntryLba;
        auto array = dev.peek(pel * 512, 128 * 128);
        f(h, array);
        dev.poke(pel * 512, array.data(), array.size());
        if (fix)
            fixCrcs(h, array);
        dev.poke(lba * 512, &h, sizeof h);
    }
}

// The reference points into the vector's own storage, so a write through it changes the array that
// mutateBoth puts back. Entries are taken to be 128 bytes long, so entry 1 starts at byte 128.
GptEntry &entryIn(std::vector<uint8_t> &array, int i)
{
    return *reinterpret_cast<GptEntry *>(array.data() + 128 * i);
}

// Both open modes must fail, and the start of the disk must stay as it was. The ASSERT returns
// from this helper only, so the caller's loop still goes on to its next case.
void expectRefused(MemoryBlockDevice &dev, const char *what)
{
    // 64 sectors reach over the MBR, the primary header and the 32 sectors of its entry array. The
    // copy is taken after the damage, so it is the damaged bytes that must be left alone.
    const auto before = dev.peek(0, 64 * 512);
    auto ro = GptDisk::open(dev, OpenMode::ReadOnly);
    ASSERT_FALSE(ro.ok()) << what;
    EXPECT_EQ(ro.error().code, EINVAL) << what << ": " << ro.error().describe();
    auto rw = GptDisk::open(dev, OpenMode::ReadWrite);
    EXPECT_FALSE(rw.ok()) << what;
    EXPECT_EQ(dev.peek(0, 64 * 512), before) << what << ": a refused table was written to";
}

} // namespace

TEST(HostileGpt, DamagedOrMaliciousTablesAreRefused)
{
    struct Case
    {
        const char *what;
        // False leaves the stale CRCs in place, so that they are what the open trips over. True
        // recomputes them, so that the refusal has to come from a check of the changed field
        // itself.
        bool fixCrc;
        GptMutation f;
    } cases[] = {
        {"bad header CRC", false, [](GptHeader &h, auto &) { h.firstUsableLba = 40; }},
        {"bad entry array CRC", false, [](GptHeader &, auto &a) { a[5] ^= 0x40; }},
        {"bad signature", true, [](GptHeader &h, auto &) { h.signature[7] = 'X'; }},
        {"unknown revision", true, [](GptHeader &h, auto &) { h.revision = 0x00020000; }},
        {"header size 0", true, [](GptHeader &h, auto &) { h.headerSize = 0; }},
        {"header size past the sector", true, [](GptHeader &h, auto &) { h.headerSize = 4000; }},
        {"header names another LBA", true, [](GptHeader &h, auto &) { h.myLba = 7; }},
        {"entry array outside the disk",
         true,
         [](GptHeader &h, auto &) { h.partitionEntryLba = 1ull << 40; }},
        {"entry array running off the end",
         true,
         [](GptHeader &h, auto &) { h.partitionEntryLba = kDisk / 512 - 4; }},
        {"entry array inside the usable area",
         true,
         [](GptHeader &h, auto &) { h.partitionEntryLba = 100; }},
        {"absurd entry count", true, [](GptHeader &h, auto &) { h.numberOfEntries = 0xFFFFFFFF; }},
        {"no entries", true, [](GptHeader &h, auto &) { h.numberOfEntries = 0; }},
        {"entry size 0", true, [](GptHeader &h, auto &) { h.entrySize = 0; }},
        {"entry size 100", true, [](GptHeader &h, auto &) { h.entrySize = 100; }},
        {"entry size 1 MiB", true, [](GptHeader &h, auto &) { h.entrySize = 1u << 20; }},
        {"first usable after last usable",
         true,
         [](GptHeader &h, auto &) { h.firstUsableLba = h.lastUsableLba + 5; }},
        {"last usable past the disk",
         true,
         [](GptHeader &h, auto &) { h.lastUsableLba = 1ull << 40; }},
        {"usable area over the header", true, [](GptHeader &h, auto &) { h.firstUsableLba = 1; }},
        {"partition past the usable area",
         true,
         [](GptHeader &h, auto &a) { entryIn(a, 1).endingLba = h.lastUsableLba + 10; }},
        {"partition ending before it starts",
         true,
         [](GptHeader &, auto &a) { entryIn(a, 0).startingLba = entryIn(a, 0).endingLba + 1; }},
        {"overlapping partitions",
         true,
         [](GptHeader &, auto &a) { entryIn(a, 1).startingLba = 3000; }},
        {"partition over the entry array",
         true,
         [](GptHeader &, auto &a) { entryIn(a, 0).startingLba = 2; }},
    };
    for (const auto &c : cases) {
        // A new disk for each case, or the mutation of one case would still be there in the next.
        auto dev = validGpt();
        mutateBoth(*dev, c.f, c.fixCrc);
        expectRefused(*dev, c.what);
    }
}

TEST(HostileGpt, DamageToOneCopyOpensFromTheOther)
{
    auto dev = validGpt();
    const uint64_t last = dev->sectorCount() - 1;
    // Byte 20 comes just after the CRC field at bytes 16 to 19 but is covered by that CRC, so
    // changing it makes the stored sum wrong.
    dev->poke(last * 512 + 20, "\xFF", 1); // backup header CRC
    auto disk = GptDisk::open(*dev, OpenMode::ReadOnly);
    ASSERT_TRUE(disk.ok());
    EXPECT_EQ(disk->partitions(false).size(), 2u);
    // The backup is still damaged at this point, so no copy is left to open from.
    dev->poke(512 + 20, "\xFF", 1); // and now the primary too
    EXPECT_FALSE(GptDisk::open(*dev, OpenMode::ReadOnly).ok());
}

TEST(HostileMbr, HybridEntriesOutsideTheDiskOrOverlappingAreNotTrusted)
{
    const uint64_t sectors = 100000;
    // The two entries meet exactly: the 0xEE entry covers LBA 1 to 2047 and the next one 2048 to
    // 6143. Each call builds a new sector, so a case changes only its own copy.
    auto base = [] {
        MbrSector m{};
        mbr::setEntry(m.entries[0], 0xEE, 1, 2047, false);
        mbr::setEntry(m.entries[1], 0x0B, 2048, 4096, true);
        m.setSignature();
        return m;
    };
    // The unchanged sector counts as hybrid, which ties the refusals below to the one change each
    // case makes.
    EXPECT_TRUE(mbr::isHybrid(base(), sectors));
    // The entry past the disk also tests for overflow: 2048 + 0xFFFFFFF0 is 0x1000007F0, which cut
    // to 32 bits is 2032 and would seem to fit in 100000 sectors. The overlapping entry covers LBA
    // 4000 to 4099, inside the 2048 to 6143 of entry 1.
    struct Case
    {
        const char *what;
        std::function<void(MbrSector &)> f;
    } cases[] = {
        {"no signature", [](MbrSector &m) { m.signature[1] = 0; }},
        {"protective entry not first", [](MbrSector &m) { m.entries[0].type = 0x0B; }},
        {"protective entry not at LBA 1", [](MbrSector &m) { m.entries[0].startLba = 2; }},
        {"protective entry empty", [](MbrSector &m) { m.entries[0].sectorCount = 0; }},
        {"entry past the disk", [](MbrSector &m) { m.entries[1].sectorCount = 0xFFFFFFF0; }},
        {"entry at LBA 0", [](MbrSector &m) { m.entries[1].startLba = 0; }},
        {"entries overlapping",
         [](MbrSector &m) { mbr::setEntry(m.entries[2], 0x07, 4000, 100, false); }},
        {"entry inside the protective range", [](MbrSector &m) { m.entries[1].startLba = 100; }},
    };
    for (const auto &c : cases) {
        auto m = base();
        c.f(m);
        EXPECT_FALSE(mbr::isGptMbr(m, sectors)) << c.what;
        // The device has exactly the sector count given to isGptMbr, so the calls that read the
        // MBR from a disk meet the same sector on a disk of the same size.
        MemoryBlockDevice dev(sectors * 512);
        dev.poke(0, &m, sizeof m);
        EXPECT_FALSE(mbr::mbr_mbr(dev).ok()) << c.what;
        EXPECT_FALSE(mbr::mbr_save(dev)) << c.what;
    }
}

namespace {

// A fresh disk with an Apple map of three entries: the map itself is entry 1, "One" is entry 2
// with blocks 64 to 4159, and "Two" is entry 3 with blocks 8192 to 10239. The cases below address
// the entries by these numbers.
std::unique_ptr<MemoryBlockDevice> validApm()
{
    auto dev = std::make_unique<MemoryBlockDevice>(kDisk);
    auto map = ApmMap::init(*dev, nullptr);
    EXPECT_TRUE(map.ok());
    EXPECT_TRUE(map->add("One", "Apple_HFS", 64, 4096).ok());
    EXPECT_TRUE(map->add("Two", "DOS_FAT_32", 8192, 2048).ok());
    EXPECT_TRUE(map->write().ok());
    return dev;
}

// Apple maps are big-endian. Shifting the bytes out one by one gives the same result on any host:
// 20000 is stored as 00 00 4E 20.
void putBe32(MemoryBlockDevice &dev, uint64_t offset, uint32_t v)
{
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    dev.poke(offset, b, 4);
}

void putBe16(MemoryBlockDevice &dev, uint64_t offset, uint16_t v)
{
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    dev.poke(offset, b, 2);
}

// Entry i's field at `field` bytes into the entry.
uint64_t at(int entry, int field)
{
    // Entry i lies in block i, because block 0 holds the driver descriptor. Field 12 of entry 2 is
    // therefore at byte 1036.
    return uint64_t(entry) * 512 + field;
}

} // namespace

TEST(HostileApm, DamagedOrMaliciousMapsAreRefused)
{
    // In a map entry the signature is at byte 0, the map count at 4, the start at 8 and the block
    // count at 12. In block 0 the block size is at 2 and the driver count at 16. A start of
    // 0xFFFFFF00 plus the 4096 blocks of "One" would wrap in 32 bits to 3840, which looks like a
    // place on the disk.
    struct Case
    {
        const char *what;
        std::function<void(MemoryBlockDevice &)> f;
    } cases[] = {
        {"map count 0", [](auto &d) { putBe32(d, at(1, 4), 0); }},
        {"absurd map count", [](auto &d) { putBe32(d, at(1, 4), 0xFFFFFFFF); }},
        {"map count past the disk", [](auto &d) { putBe32(d, at(1, 4), 20000); }},
        {"map count not the same in every entry", [](auto &d) { putBe32(d, at(2, 4), 9); }},
        {"entry without its signature", [](auto &d) { d.poke(at(3, 0), "XX", 2); }},
        {"entry past the disk", [](auto &d) { putBe32(d, at(2, 12), 0x7FFFFFFF); }},
        {"entry starting past the disk", [](auto &d) { putBe32(d, at(2, 8), 0xFFFFFF00); }},
        {"overlapping entries", [](auto &d) { putBe32(d, at(3, 8), 100); }},
        {"block size 3", [](auto &d) { putBe16(d, 2, 3); }},
        {"block size 0", [](auto &d) { putBe16(d, 2, 0); }},
        {"driver count 200", [](auto &d) { putBe16(d, 16, 200); }},
        {"no map entry in block 1", [](auto &d) { d.poke(at(1, 0), "\0\0", 2); }},
        {"more entries than the map partition holds",
         [](auto &d) {
             // All 70 blocks get the signature and the same count, so neither of those checks can
             // be what refuses the map. "One" starts at block 64, so the map partition has room
             // for 63 entries at most.
             for (int i = 1; i <= 70; ++i) {
                 d.poke(at(i, 0), "PM", 2);
                 putBe32(d, at(i, 4), 70);
             }
         }},
    };
    for (const auto &c : cases) {
        auto dev = validApm();
        c.f(*dev);
        // Taken after the damage; 80 blocks take in the 70 forged entries of the last case as
        // well.
        const auto before = dev->peek(0, 80 * 512);
        auto map = ApmMap::open(*dev, OpenMode::ReadWrite);
        // This ASSERT is in the test body itself, so the first map that opens ends the test,
        // unlike the one in expectRefused.
        ASSERT_FALSE(map.ok()) << c.what;
        EXPECT_EQ(map.error().code, EINVAL) << c.what << ": " << map.error().describe();
        EXPECT_EQ(dev->peek(0, 80 * 512), before) << c.what;
    }
}

TEST(HostileApm, ABlockCountLargerThanTheDiskIsCappedToTheDisk)
{
    auto dev = validApm();
    // Bytes 4 to 7 of block 0 hold the disk's block count. Unlike the damage above, a count that
    // is too large is put up with, and 16384 is used in its place.
    putBe32(*dev, 4, 0xFFFFFFF0);
    auto map = ApmMap::open(*dev, OpenMode::ReadOnly);
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map->mediaBlocks(), kDisk / 512);
}

// Random damage: whatever opens must be sound, everything else an error.
TEST(HostileFuzz, RandomDamageNeverYieldsAnUnsoundTable)
{
    // The fixed seed repeats the same damage on each run with the same standard library, so the
    // round number in a failure is enough to find it again. Both loops draw from this generator,
    // so an extra draw in the first changes the damage in the second.
    std::mt19937 rng(20240607);
    // Gives 0 to n - 1. `n` must not be 0, since n - 1 would wrap to the largest 64-bit value.
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    for (int round = 0; round < 300; ++round) {
        auto dev = validGpt();
        const uint64_t last = dev->sectorCount() - 1;
        const int flips = 1 + int(pick(8));
        for (int i = 0; i < flips; ++i) {
            // Picks LBA 1 or 2, or one of the last two sectors: a header or a sector of an entry
            // array. In a header the damage stays within the first 92 bytes, the fields the header
            // defines.
            const uint64_t sector = pick(2) ? 1 + pick(2) : last - pick(2);
            const uint8_t value = uint8_t(pick(256));
            dev->poke(
                sector * 512 + (sector == 1 || sector == last ? pick(92) : pick(512)), &value, 1);
        }
        if (pick(2)) { // let some damage through the CRCs to reach the deeper checks
            for (uint64_t lba : {uint64_t(1), last}) {
                GptHeader h;
                auto raw = dev->peek(lba * 512, sizeof h);
                std::memcpy(&h, raw.data(), sizeof h);
                const uint64_t pel = h.partitionEntryLba;
                // The LBA may itself be damaged. Below 16352 the 32 sectors read still end on the
                // disk; subtracting on this side keeps a huge value from wrapping, as pel + 32
                // could. Otherwise the CRCs stay wrong.
                if (pel < dev->sectorCount() - 32)
                    fixCrcs(h, dev->peek(pel * 512, 128 * 128));
                dev->poke(lba * 512, &h, sizeof h);
            }
        }
        auto disk = GptDisk::open(*dev, OpenMode::ReadOnly);
        if (!disk) {
            EXPECT_NE(disk.error().message, "") << round;
            continue;
        }
        const auto &h = disk->header();
        auto rows = disk->partitions(true);
        // The last LBA of the row before, inclusive, so the next start must be greater. With -1
        // the first row passes whatever its start.
        int64_t prevEnd = -1;
        for (const auto &r : rows) {
            EXPECT_GE(r.start, int64_t(h.firstUsableLba)) << round;
            EXPECT_LE(r.start + r.size - 1, int64_t(h.lastUsableLba)) << round;
            EXPECT_GT(r.start, prevEnd) << round;
            prevEnd = r.start + r.size - 1;
        }
        EXPECT_LT(h.lastUsableLba, dev->sectorCount());
    }
    for (int round = 0; round < 300; ++round) {
        auto dev = validApm();
        const int flips = 1 + int(pick(8));
        for (int i = 0; i < flips; ++i) {
            const uint8_t value = uint8_t(pick(256));
            // Six blocks take in block 0, the three map entries and two blocks after them.
            dev->poke(pick(6 * 512), &value, 1);
        }
        auto map = ApmMap::open(*dev, OpenMode::ReadOnly);
        if (!map)
            continue;
        uint64_t prevEnd = 0;
        for (const auto *e : map->byStart()) {
            EXPECT_LE(e->start() + e->count(), map->mediaBlocks()) << round;
            // Here prevEnd is the first block after the previous entry, so an entry may start
            // right at it. Empty entries occupy nothing and are left out of the overlap check.
            if (e->count()) {
                EXPECT_GE(e->start(), prevEnd) << round;
                prevEnd = e->start() + e->count();
            }
        }
    }
}
