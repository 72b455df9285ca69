// Byte order, CRC-32, GUID layout, CHS encoding and GPT names.

#include "partition/crc32.h"
#include "partition/endian.h"
#include "partition/gpt.h"
#include "partition/mbr.h"

#include <cstring>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::partition;

// Checks the small conversions the partition code rests on against fixed values: byte-order
// wrappers, CRC-32, GUID layout, type names, CHS triples and UTF-16 names. Each test builds its
// input in memory, and none opens a device. The tests share no state, so they can run in any
// order. Where a value is both read and written, both directions are checked.
TEST(ByteOrder, WrappersStoreTheDiskLayout)
{
    struct
    {
        LittleEndian<uint32_t> le;
        BigEndian<uint32_t> be;
        BigEndian<uint16_t> be16;
    } s;
    // 4 + 4 + 2 bytes leave no room for padding, so the wrappers must have alignment 1. Ordinary
    // uint32_t members would round the struct up to 12, and the memcmp would compare padding.
    static_assert(sizeof s == 10);
    s.le = 0x11223344;
    s.be = 0x11223344;
    s.be16 = 0xABCD;
    const uint8_t want[] = {0x44, 0x33, 0x22, 0x11, 0x11, 0x22, 0x33, 0x44, 0xAB, 0xCD};
    EXPECT_EQ(std::memcmp(&s, want, sizeof want), 0);
    EXPECT_EQ(s.le.get(), 0x11223344u);
    EXPECT_EQ(uint32_t(s.be), 0x11223344u);
}

TEST(Crc32, MatchesTheIeeeCheckValues)
{
    EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32("", 0), 0u);
    const uint8_t zeros[32] = {};
    EXPECT_EQ(crc32(zeros, sizeof zeros), 0x190A55ADu);
}

TEST(GptGuid, FirstThreeFieldsAreLittleEndianOnDisk)
{
    // The first three fields are byte-swapped: 28 73 2A C1 reads as C12A7328, 1F F8 as F81F and D2
    // 11 as 11D2. The last eight bytes keep their order.
    const uint8_t disk[16] = {0x28,
                              0x73,
                              0x2A,
                              0xC1,
                              0x1F,
                              0xF8,
                              0xD2,
                              0x11,
                              0xBA,
                              0x4B,
                              0x00,
                              0xA0,
                              0xC9,
                              0x3E,
                              0xC9,
                              0x3B};
    EXPECT_EQ(guidFromDisk(disk), gptguid::kEfiSystem);
    uint8_t back[16];
    guidToDisk(gptguid::kEfiSystem, back);
    EXPECT_EQ(std::memcmp(back, disk, 16), 0);
}

TEST(GptTypes, NamesMapBothWays)
{
    struct Case
    {
        const char *name;
        const Uuid &guid;
        // -1 means the type has no MBR type; the loop turns an empty optional into it, as no type
        // byte can be negative.
        int mbrType;
        bool boot;
    } cases[] = {
        {"efi", gptguid::kEfiSystem, -1, false},
        {"EFI System Partition", gptguid::kEfiSystem, -1, false},
        {"Apple_HFSX", gptguid::kAppleHfs, 0xAF, false},
        {"Hidden_HFS", gptguid::kHiddenHfs, 0x17, false},
        {"ufs", gptguid::kAppleUfs, 0xA8, false},
        {"linux", gptguid::kBasicData, 0x83, true},
        {"MSDOS", gptguid::kBasicData, 0x0B, true},
        {"NTFS", gptguid::kBasicData, 0x07, true},
        {"eXfAt", gptguid::kBasicData, 0x07, true},
    };
    for (const auto &c : cases) {
        auto info = gptTypeForName(c.name);
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->typeGuid, c.guid) << c.name;
        EXPECT_EQ(info->mbrType ? int(*info->mbrType) : -1, c.mbrType) << c.name;
        EXPECT_EQ(info->bootableHonoured, c.boot) << c.name;
    }
    EXPECT_FALSE(gptTypeForName("msdos")); // exact names, ExFAT aside
    EXPECT_FALSE(gptTypeForName("Apple_Boot"));
    // Several names share this GUID, so the way back gives just one of them; linux or NTFS cannot
    // be told from the GUID alone.
    EXPECT_EQ(gptTypeNameForGuid(gptguid::kBasicData), "MSDOS");
    EXPECT_EQ(gptTypeNameForGuid(Uuid{}), "Apple_Free");
    EXPECT_EQ(gptTypeNameForGuid(*Uuid::parse("0FC63DAF-8483-4772-8E79-3D69D8477DE4")), "Unknown");
    EXPECT_EQ(gptTypeNameForGuid(*Uuid::parse("53746F72-6167-11AA-AA11-00306543ECAC")),
              "Apple_CoreStorage");
}

TEST(MbrChs, EncodesAndCapsAt1023Cylinders)
{
    struct Case
    {
        uint64_t lba;
        // Bytes are head, sector plus high cylinder bits, low cylinder byte, with 255 heads of 63
        // sectors. LBA 16065 is 255 * 63, hence cylinder 1, head 0, sector 1.
        std::array<uint8_t, 3> chs;
    } cases[] = {
        {0, {0, 1, 0}},
        {1, {0, 2, 0}},
        {63, {1, 1, 0}},
        {16065, {0, 1, 1}},
        {16065 * 256, {0, 0x41, 0}},   // cylinder 256: high bits in bits 6-7
        {16450559, {254, 0xFF, 0xFF}}, // last addressable: 1023/254/63
        {16450560, {254, 0xFF, 0xFF}}, // beyond: capped
        {0xFFFFFFFFull, {254, 0xFF, 0xFF}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mbr::encodeChs(c.lba), c.chs) << c.lba;
}

TEST(GptName, Utf16RoundTripKeepsSurrogatePairsWhole)
{
    pt_entry e;
    e.setGptName("Macintosh HD – Ünïcode 🍎");
    EXPECT_EQ(e.gptNameUtf8(), "Macintosh HD – Ünïcode 🍎");
    e.setGptName(std::string(35, 'a') + "🍎"); // the pair would straddle the 36-unit limit
    EXPECT_EQ(e.gptNameUtf8(), std::string(35, 'a'));
    // Plain characters may fill all 36 units, so no room is kept for a terminator.
    e.setGptName(std::string(50, 'b'));
    EXPECT_EQ(e.gptNameUtf8(), std::string(36, 'b'));
}
