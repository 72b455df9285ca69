// The layout rules as tables: reserves, placements, shift and resize limits,
// button states, row texts and the partition memory.

#include "app/tools/repartition/layoutrules.h"

#include <gtest/gtest.h>

using namespace kr::repartition;

namespace {

// Blocks are 512 bytes, so 2,048 make one MiB and 2,097,152 one GiB. kMiB counts bytes instead,
// and mixing the two is wrong by a factor of 512.
constexpr int64_t kMiBBlocks = 2048;
constexpr int64_t kGiBBlocks = 2097152;
constexpr uint64_t kMiB = 1048576;

PartitionRow freeRow(int64_t start, int64_t blocks)
{
    PartitionRow r;
    r.type = "Apple_Free";
    r.bsdname = "Free Space";
    r.start = start;
    r.size = blocks;
    return r;
}

// The device name is made from the index, such as loop0p3 for 3. Without a medium the row keeps
// the defaults of PartitionRow, which the reserve and naming cases use.
PartitionRow
part(int64_t index, const std::string &type, int64_t start, int64_t blocks, bool withMedium = true)
{
    PartitionRow r;
    r.index = index;
    r.type = type;
    r.start = start;
    r.size = blocks;
    r.bsdname = "loop0p" + std::to_string(index);
    if (withMedium) {
        r.medium.present = true;
        r.medium.bsdName = r.bsdname;
        r.medium.hfsPlus = type == "Apple_HFS" || type == "Apple_HFSX";
        r.medium.fsType = r.medium.hfsPlus ? 4 : 32767;
    }
    return r;
}

// Rows laid end to end from block 40 (sizes in blocks).
struct Layout
{
    Rows rows;
    int64_t next = 40;
    // The start passed in is overwritten, which is why callers give 0: after a first row of
    // 409,600 blocks the second starts at 409,640. Reading .rows at the end of a chain copies the
    // vector before the temporary Layout is destroyed, so a reference bound to it would dangle.
    Layout &add(PartitionRow r)
    {
        r.start = next;
        next += r.size;
        rows.push_back(std::move(r));
        return *this;
    }
    Layout &free(int64_t blocks) { return add(freeRow(0, blocks)); }
    Layout &hfs(int64_t blocks, int64_t index, bool medium = true)
    {
        return add(part(index, "Apple_HFS", 0, blocks, medium));
    }
};

} // namespace

TEST(RepartitionModel, SchemeFourIsGPTWithBootcamp)
{
    struct Case
    {
        int64_t code;
        Scheme scheme;
        bool bootcamp;
    } cases[] = {{0, Scheme::None, false},
                 {1, Scheme::APM, false},
                 {2, Scheme::GPT, false},
                 {3, Scheme::MBR, false},
                 {4, Scheme::GPT, true}};
    for (const auto &c : cases) {
        const auto info = schemeFromTableType(c.code);
        EXPECT_EQ(info.scheme, c.scheme) << c.code;
        EXPECT_EQ(info.bootcamp, c.bootcamp) << c.code;
    }
    // Behaves as GPT: the reserve after a partition, GPT's invisible types.
    const Scheme s = schemeFromTableType(4).scheme;
    const std::string efi = "EFI System Partition";
    EXPECT_TRUE(isTypeInvisible(s, &efi));
    const auto rows = Layout().hfs(4 * kGiBBlocks, 1).free(int64_t(kReserveBytes / 512)).rows;
    EXPECT_TRUE(isReservedFreeSpaceAtRow(s, 8 * kGiB, rows, 1));
}

// The window is half open: a gap counts as reserved from 134,217,728 bytes (128 MiB) up to but not
// including 155,189,248 (148 MiB). Each other failing case breaks one further condition: the
// device is just under 1 GiB, the neighbour is EFI, or the neighbour has no medium.
TEST(RepartitionModel, ReserveWindows)
{
    struct Case
    {
        const char *what;
        Scheme scheme;
        uint64_t device;
        // Divided by 512 when the row is made, so each value has to be a multiple of 512; a finer
        // step would be cut off.
        uint64_t freeBytes;
        const char *neighbourType;
        bool neighbourMedium;
        bool reserved;
    } cases[] = {
        {"exactly the reserve", Scheme::GPT, 8 * kGiB, 134217728, "Apple_HFS", true, true},
        {"one block less", Scheme::GPT, 8 * kGiB, 134217728 - 512, "Apple_HFS", true, false},
        {"148 MiB", Scheme::GPT, 8 * kGiB, 155189248, "Apple_HFS", true, false},
        {"just under 148 MiB", Scheme::GPT, 8 * kGiB, 155189248 - 512, "Apple_HFS", true, true},
        {"after EFI", Scheme::GPT, 8 * kGiB, 134217728, "EFI System Partition", true, false},
        {"after a row without medium", Scheme::GPT, 8 * kGiB, 134217728, "Apple_HFS", false, false},
        {"device under 1 GiB", Scheme::GPT, kGiB - 512, 134217728, "Apple_HFS", true, false},
        {"APM: before a partition", Scheme::APM, 8 * kGiB, 134217728, "Apple_HFS", true, true},
    };
    for (const auto &c : cases) {
        Layout l;
        // A small partition: the window applies whatever the neighbour's size.
        auto neighbour = part(1, c.neighbourType, 0, 100 * kMiBBlocks, c.neighbourMedium);
        // On GPT the reserve lies after the volume that owns it, on APM before it. The neighbour
        // therefore changes sides, and the free row lands at index 1 or 0.
        if (c.scheme == Scheme::GPT)
            l.add(neighbour).free(int64_t(c.freeBytes / 512));
        else
            l.free(int64_t(c.freeBytes / 512)).add(neighbour);
        const int freeIndex = c.scheme == Scheme::GPT ? 1 : 0;
        EXPECT_EQ(isReservedFreeSpaceAtRow(c.scheme, c.device, l.rows, freeIndex), c.reserved)
            << c.what;
        // A reserved row never takes a volume.
        const auto b = adjustSelectionUI(c.scheme, c.device, l.rows, freeIndex);
        EXPECT_EQ(b.addDelete.title, "Add");
        EXPECT_EQ(b.addDelete.enabled, !c.reserved) << c.what;
    }
    // One-byte exactness: 134,217,727 bytes can only be held by the byte rule.
    EXPECT_EQ(KRBytesLessReserve(134217727), 134217727u);
}

// The result does not simply grow with the gap: sizes below the reserve pass unchanged and the
// subtraction starts at the reserve itself, so 134,217,727 gives itself while one byte more gives
// 0.
TEST(RepartitionModel, BytesLessReserve)
{
    EXPECT_EQ(KRBytesLessReserve(0), 0u);
    EXPECT_EQ(KRBytesLessReserve(134217727), 134217727u);
    EXPECT_EQ(KRBytesLessReserve(134217728), 0u);
    EXPECT_EQ(KRBytesLessReserve(134217728 + 20971521), 20971521u);
}

// Matching is exact and depends on the scheme: "apple_boot" is visible where "Apple_Boot" is not,
// and "Apple_Boot" is hidden on APM but shown on GPT. Both spellings of the partition map type
// have to be recognised. MBR and None hide even ordinary volume types.
TEST(RepartitionModel, InvisibleTypes)
{
    struct Case
    {
        Scheme scheme;
        const char *type;
        bool invisible;
    } cases[] = {{Scheme::APM, "Apple_partition_map", true},
                 {Scheme::APM, "Apple_patition_map", true},
                 {Scheme::APM, "Apple_Driver_ATAPI", true},
                 {Scheme::APM, "Apple_Boot", true},
                 {Scheme::APM, "Apple_HFS", false},
                 {Scheme::APM, "apple_boot", false},
                 {Scheme::GPT, "EFI System Partition", true},
                 {Scheme::GPT, "Sec GPT header", true},
                 {Scheme::GPT, "Apple_Boot", false},
                 {Scheme::MBR, "Apple_HFS", true},
                 {Scheme::None, "MSDOS", true}};
    for (const auto &c : cases) {
        const std::string t = c.type;
        EXPECT_EQ(isTypeInvisible(c.scheme, &t), c.invisible) << c.type;
    }
    // Null has to be tested before the scheme: Scheme::None hides a real type such as "MSDOS", yet
    // a missing type is not invisible.
    EXPECT_FALSE(isTypeInvisible(Scheme::None, nullptr));
}

TEST(RepartitionModel, RowQuestions)
{
    auto rows = Layout()
                    .add(part(1, "EFI System Partition", 0, 409600))
                    .add(part(2, "Hidden_HFS", 0, 100 * kMiBBlocks))
                    .add(part(3, "Apple_UFS", 0, 100 * kMiBBlocks))
                    .free(100)
                    .rows;
    EXPECT_TRUE(isEFIAtRow(rows, 0));
    EXPECT_TRUE(isAppleHFSAtRow(rows, 1));
    EXPECT_TRUE(isHiddenAtRow(rows, 1));
    EXPECT_TRUE(isAppleUFSAtRow(rows, 2));
    EXPECT_TRUE(isFreeSpaceAtRow(rows, 3));
    // Row 4 is one past the end. The row questions accept such an index and answer false, 0 or -1
    // instead of reading outside the vector.
    EXPECT_FALSE(isFreeSpaceAtRow(rows, 4));
    EXPECT_EQ(volumeSize(rows, 9), 0u);
    EXPECT_EQ(SMARTStatusAtRow(rows, 9), -1);
    EXPECT_EQ(volumeStart(rows, 1), uint64_t(40 + 409600) * 512);
    // Used space only from a sound free count.
    rows[1].freeBlocks = 10 * kMiBBlocks;
    // Free blocks are 512-byte units like the row size, so 100 MiB less 10 MiB free leaves 90 MiB.
    EXPECT_EQ(volumeUsedSpace(rows, 1), 90 * kMiB);
    rows[1].freeBlocks = 200 * kMiBBlocks;
    EXPECT_EQ(volumeUsedSpace(rows, 1), 0u);
    rows[1].freeBlocks = 0;
    // A free count of 0 is taken as unknown, not as a full volume, so the used space is 0 and not
    // 100 MiB.
    EXPECT_EQ(volumeUsedSpace(rows, 1), 0u);
    // Kernel names: partition 10's name with 3 gives partition 3's.
    EXPECT_EQ(makeBsdName("loop0p10", 3), "loop0p3");
    EXPECT_EQ(makeBsdName("sdb9", 3), "sdb3");
    EXPECT_EQ(makeBsdName("nvme0n1p2", 5), "nvme0n1p5");
    EXPECT_EQ(makeBsdName("", 5), "");
}

TEST(RepartitionModel, ButtonStates)
{
    // The two gaps straddle the limit for Add: 40,960 blocks (20 MiB) in row 2 are refused and
    // 40,961 in row 4 are enough.
    auto rows = Layout()
                    .add(part(1, "EFI System Partition", 0, 409600))
                    .add(part(2, "Hidden_HFS", 0, 100 * kMiBBlocks))
                    .free(20971520 / 512)
                    .add(part(3, "Apple_HFS", 0, 100 * kMiBBlocks))
                    .free(20971520 / 512 + 1)
                    .add(part(4, "MSDOS", 0, 100 * kMiBBlocks))
                    .rows;
    rows[3].medium.coreStorageMember = false;
    struct Case
    {
        int row;
        const char *addTitle;
        int addTag;
        bool add;
        const char *hideTitle;
        int hideTag;
        // Hide needs an HFS type, shown or hidden, while the MSDOS row may still shift. Resize is
        // narrower: the hidden HFS row may shift but not resize.
        bool hide, shift, resize, misc;
    } cases[] = {
        {0, "Delete", 3, false, "Hide", 4, false, false, false, false}, // EFI
        {1, "Delete", 3, true, "Reveal", 5, true, true, false, true},   // hidden HFS
        {2, "Add", 2, false, "Hide", 4, false, false, false, false},    // exactly 20 MiB
        {3, "Delete", 3, true, "Hide", 4, true, true, true, true},
        {4, "Add", 2, true, "Hide", 4, false, false, false, false}, // one block more
        {5, "Delete", 3, true, "Hide", 4, false, true, false, false},
        {-1, "Delete", 3, false, "Hide", 4, false, false, false, false},
    };
    for (const auto &c : cases) {
        const auto b = adjustSelectionUI(Scheme::GPT, 8 * kGiB, rows, c.row);
        EXPECT_EQ(b.addDelete.title, c.addTitle) << c.row;
        EXPECT_EQ(b.addDelete.tag, c.addTag) << c.row;
        EXPECT_EQ(b.addDelete.enabled, c.add) << c.row;
        EXPECT_EQ(b.hideRestore.title, c.hideTitle) << c.row;
        EXPECT_EQ(b.hideRestore.tag, c.hideTag) << c.row;
        EXPECT_EQ(b.hideRestore.enabled, c.hide) << c.row;
        EXPECT_EQ(b.shift, c.shift) << c.row;
        EXPECT_EQ(b.resize, c.resize) << c.row;
        EXPECT_EQ(b.misc, c.misc) << c.row;
        // Reset does not depend on the selection, so it stays enabled on the EFI row and with no
        // row selected.
        EXPECT_TRUE(b.reset);
    }
    // A type the map cannot make again does not shift.
    rows[5].type = "Unknown";
    // A shift has to write the entry again at another start and so needs a type it can write.
    // Deleting does not, and stays enabled.
    EXPECT_FALSE(adjustSelectionUI(Scheme::GPT, 8 * kGiB, rows, 5).shift);
    EXPECT_TRUE(adjustSelectionUI(Scheme::GPT, 8 * kGiB, rows, 5).addDelete.enabled);
    // One the listing gives the type GUID of is made again by it.
    rows[5].typeGuid = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
    EXPECT_TRUE(adjustSelectionUI(Scheme::GPT, 8 * kGiB, rows, 5).shift);
    rows[5].typeGuid.clear();
    // A Core Storage member neither shifts nor resizes.
    rows[3].medium.coreStorageMember = true;
    const auto b = adjustSelectionUI(Scheme::GPT, 8 * kGiB, rows, 3);
    EXPECT_FALSE(b.shift);
    EXPECT_FALSE(b.resize);
}

TEST(RepartitionModel, TheTypeAnEntryIsMadeAgainWith)
{
    const std::string linuxType = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
    struct Case
    {
        std::string type, typeGuid, expected;
    } cases[] = {
        {"Apple_HFS", "48465300-0000-11AA-AA11-00306543ECAC", "Apple_HFS"},
        {"MSDOS", "", "MSDOS"},
        {"Unknown", linuxType, linuxType},
        {"Unknown", "", ""},
        {"Unknown", "00000000-0000-0000-0000-000000000000", ""},
        {"Unknown", "0FC63DAF", ""},
        {"", linuxType, ""},
    };
    // A usable type name wins even when a GUID is listed too. "Unknown" falls back to the GUID,
    // but "0FC63DAF" is too short to be one and yields nothing.
    for (const auto &c : cases) {
        PartitionRow row;
        row.type = c.type;
        row.typeGuid = c.typeGuid;
        EXPECT_EQ(recreatableType(row), c.expected) << c.type << " " << c.typeGuid;
    }
}

TEST(RepartitionModel, SizeLimits)
{
    // Add into 1 GiB of free space.
    auto rows = Layout().hfs(4 * kGiBBlocks, 1).free(kGiBBlocks).rows;
    auto l = setMaxMinMediaSize(rows, 1, false, {});
    // Limits are in decimal GB while rows count blocks: 1,073,741,824 - 134,217,728 = 939,524,096
    // bytes gives 0.939524096. The minimum is 20 MiB, or 20,971,520 bytes.
    EXPECT_DOUBLE_EQ(l.maxSize, 0.939524096);
    EXPECT_DOUBLE_EQ(l.addSize, 0.939524096);
    EXPECT_DOUBLE_EQ(l.minSize, 0.02097152);
    // Free space below 1 GiB keeps no reserve.
    rows = Layout().hfs(4 * kGiBBlocks, 1).free(512 * kMiBBlocks).rows;
    // The gap of 536,870,912 bytes is offered whole although the volume before it is 4 GiB: here
    // the size of the gap decides, not that of its neighbour.
    EXPECT_DOUBLE_EQ(setMaxMinMediaSize(rows, 1, false, {}).maxSize, 0.536870912);

    // Resize of a 2 GiB volume with 1 GiB free after it, 4 KiB blocks, half used.
    rows = Layout().hfs(2 * kGiBBlocks, 1).free(kGiBBlocks).rows;
    // Half of the volume is free, so 1 GiB is used, and the resize minimum adds 10,000,000 bytes
    // to that: 1.083741824 GB. The maximum joins volume and gap and takes off the reserve:
    // 3,221,225,472 - 134,217,728 = 3,087,007,744 bytes.
    rows[0].freeBlocks = kGiBBlocks;
    VolumeSummary sum;
    sum.fsBlockSize = 4096;
    l = setMaxMinMediaSize(rows, 0, true, sum);
    EXPECT_DOUBLE_EQ(l.maxSize, double(3 * kGiB - kReserveBytes) / 1e9);
    EXPECT_DOUBLE_EQ(l.resizeMax, l.maxSize);
    EXPECT_DOUBLE_EQ(l.resizeSize, l.resizeMax);
    EXPECT_DOUBLE_EQ(l.minSizeForResize, double(kGiB + 10000000) / 1e9);
    // A wrapper ahead of the embedded volume is not resizable space.
    sum.embeddedStart = 1024;
    EXPECT_DOUBLE_EQ(setMaxMinMediaSize(rows, 0, true, sum).maxSize,
                     double(3 * kGiB - 1024 * 512 - kReserveBytes) / 1e9);
    // 512-byte blocks cap the volume at 2 TiB less two blocks.
    rows = Layout().hfs(3000 * kGiBBlocks, 1).rows;
    sum = {};
    sum.fsBlockSize = 512;
    l = setMaxMinMediaSize(rows, 0, true, sum);
    EXPECT_DOUBLE_EQ(l.resizeMax, double(512 * 4294967294LL - int64_t(kReserveBytes)) / 1e9);
    // Without a block size no resize is offered.
    EXPECT_FALSE(canOfferResize({}));
    EXPECT_TRUE(canOfferResize(sum));
    // The clamp: below the minimum first.
    EXPECT_DOUBLE_EQ(clampSize(0.01, 0.02, 1), 0.02);
    EXPECT_DOUBLE_EQ(clampSize(2, 0.02, 1), 1);
    EXPECT_DOUBLE_EQ(clampSize(0.5, 0.02, 1), 0.5);
}

TEST(RepartitionModel, FormatItems)
{
    struct Case
    {
        Scheme scheme;
        bool exfat;
        std::vector<std::string> types;
    } cases[] = {
        {Scheme::GPT, true, {"Apple_HFS", "Apple_HFSX", "MSDOS", "ExFAT"}},
        {Scheme::GPT, false, {"Apple_HFS", "Apple_HFSX", "MSDOS"}},
        {Scheme::APM, true, {"Apple_HFS", "Apple_HFSX"}},
        {Scheme::MBR, true, {"Apple_HFS", "Apple_HFSX"}},
    };
    // ExFAT needs both GPT and the exfat flag. On APM and MBR the flag changes nothing, and the
    // FAT type is left out as well.
    for (const auto &c : cases) {
        std::vector<std::string> types;
        for (const auto &item : formatItems(c.scheme, c.exfat))
            types.push_back(item.type);
        EXPECT_EQ(types, c.types);
    }
    const auto items = formatItems(Scheme::GPT, true);
    EXPECT_EQ(items[0].title, "Mac OS Extended (Journaled)");
    EXPECT_EQ(items[1].title, "Mac OS Extended (Case-sensitive, Journaled)");
    EXPECT_EQ(items[2].title, "MSDOS (FAT)");
    EXPECT_EQ(items[3].title, "Extended FAT");
    EXPECT_EQ(formatTypes()[3], "ExFAT");
}

TEST(RepartitionRules, AddPlacements)
{
    // Two reserves can come off one gap. On GPT the volume before keeps R at the head of the gap
    // and a large new volume keeps R behind itself; on APM the new volume keeps R ahead of it and
    // the partition after does the same. Either way 5 GiB becomes 10,485,760 - 2 x 262,144 =
    // 9,961,472 blocks.
    const int64_t R = kReserveBlocks;
    struct Case
    {
        const char *what;
        Scheme scheme;
        Rows rows;
        int row;
        // In decimal GB, and raised to the 20 MiB minimum if smaller: 0.01 GB is 19,531 blocks,
        // yet the first case gets 40,960.
        double addSize;
        bool fits;
        int64_t startOffset; // from the free row's start
        // Rounded down to whole 4 KiB, which is 8 blocks: 0.5 GB is 976,562 blocks and becomes
        // 976,560.
        int64_t blocks;
    } cases[] = {
        {"APM: 0.01 GB into 1 GB before a 2 GB partition",
         Scheme::APM,
         Layout().free(1000000000 / 512).hfs(2000000000 / 512, 2).rows,
         0,
         0.01,
         true,
         0,
         40960},
        {"GPT: all of 5 GiB after a 10 GiB volume",
         Scheme::GPT,
         Layout().hfs(10 * kGiBBlocks, 1).free(5 * kGiBBlocks).rows,
         1,
         double(5 * kGiB - kReserveBytes) / 1e9,
         true,
         R,
         5 * kGiBBlocks - 2 * R},
        {"APM: all of 5 GiB before a 2 GiB partition",
         Scheme::APM,
         Layout().free(5 * kGiBBlocks).hfs(2 * kGiBBlocks, 2).rows,
         0,
         double(5 * kGiB - kReserveBytes) / 1e9,
         true,
         R,
         5 * kGiBBlocks - 2 * R},
        {"GPT: the first thing on the disk keeps no reserve before it",
         Scheme::GPT,
         Layout().add(part(1, "EFI System Partition", 0, 2 * kGiBBlocks)).free(kGiBBlocks).rows,
         1,
         0.5,
         true,
         0,
         (500000000 / 512) & ~7},
        {"GPT: only the reserve after a large volume is left",
         Scheme::GPT,
         Layout().hfs(2 * kGiBBlocks, 1).free(R + 10 * kMiBBlocks).rows,
         1,
         1,
         false,
         R,
         0},
    };
    for (const auto &c : cases) {
        const auto p = placeAdd(c.scheme, c.rows, c.row, c.addSize);
        EXPECT_EQ(p.fits, c.fits) << c.what;
        EXPECT_EQ(p.start - c.rows[size_t(c.row)].start, c.startOffset) << c.what;
        // When nothing fits, the start is still compared but the block count is not. In the last
        // case 10 MiB remain after the reserve, which is under the 20 MiB minimum.
        if (c.fits) {
            EXPECT_EQ(p.blocks, c.blocks) << c.what;
            EXPECT_EQ(p.blocks % 8, 0) << c.what;
        }
    }
}

TEST(RepartitionRules, ShiftLimitsAndRefusals)
{
    const int64_t R = int64_t(kReserveBytes);
    const std::string none = "There is no available space to shift either before or after it.";
    const std::string gptN = "There is no available space to shift after it, and the free space "
                             "before it is reserved for the preceding volume.";
    const std::string apmN = "There is no available space to shift before it, and the free space "
                             "after it is reserved for the succeeding volume.";
    struct Case
    {
        const char *what;
        Scheme scheme;
        Rows rows;
        int row;
        // Limits are in bytes. A gap smaller than the reserve it must hold gives 0, not a negative
        // room: 100 MiB beside a 2 GiB volume falls short of 128 MiB. The moved partition's own
        // reserve counts too, so 1 GiB after a large GPT volume leaves 939,524,096 bytes.
        int64_t up, down;
        // The text about a reserved gap is for another volume's reserve: the gap before on GPT,
        // the gap after on APM. The first case gets the plain text because the reserve that fills
        // its gap is its own.
        std::string refusal;
    } cases[] = {
        {"APM: 100 MiB before a last 2 GiB partition",
         Scheme::APM,
         Layout().free(100 * kMiBBlocks).hfs(2 * kGiBBlocks, 1).rows,
         1,
         0,
         0,
         none},
        {"GPT: a large partition, free space after it only",
         Scheme::GPT,
         Layout().hfs(2 * kGiBBlocks, 1).free(kGiBBlocks).rows,
         0,
         0,
         int64_t(kGiB) - R,
         ""},
        {"GPT: free space before is the preceding volume's reserve",
         Scheme::GPT,
         Layout().hfs(2 * kGiBBlocks, 1).free(100 * kMiBBlocks).hfs(100 * kMiBBlocks, 2).rows,
         2,
         0,
         0,
         gptN},
        {"APM: free space after is the succeeding volume's reserve",
         Scheme::APM,
         Layout().hfs(100 * kMiBBlocks, 1).free(100 * kMiBBlocks).hfs(2 * kGiBBlocks, 2).rows,
         0,
         0,
         0,
         apmN},
        {"GPT: small partition between gaps moves both ways",
         Scheme::GPT,
         Layout()
             .hfs(100 * kMiBBlocks, 1)
             .free(50 * kMiBBlocks)
             .hfs(100 * kMiBBlocks, 2)
             .free(30 * kMiBBlocks)
             .rows,
         2,
         50 * int64_t(kMiB),
         30 * int64_t(kMiB),
         ""},
        {"1 MiB less one byte is no room", // sizes in blocks: 1 MiB - 512
         Scheme::GPT,
         Layout().hfs(100 * kMiBBlocks, 1).free(kMiBBlocks - 1).hfs(100 * kMiBBlocks, 2).rows,
         2,
         int64_t(kMiB) - 512,
         0,
         none},
    };
    for (const auto &c : cases) {
        const auto s = prepareShift(c.scheme, c.rows, c.row);
        EXPECT_EQ(s.maxShiftUp, c.up) << c.what;
        EXPECT_EQ(s.maxShiftDown, c.down) << c.what;
        // A limit above 0 does not by itself allow a shift: 2,047 blocks are reported as 1,048,064
        // bytes and still refused for being under 1 MiB.
        EXPECT_EQ(s.refusal, c.refusal) << c.what;
    }
    // Previews and the new start.
    const auto rows = Layout()
                          .hfs(100 * kMiBBlocks, 1)
                          .free(50 * kMiBBlocks)
                          .hfs(100 * kMiBBlocks, 2)
                          .free(30 * kMiBBlocks)
                          .rows;
    const auto s = prepareShift(Scheme::GPT, rows, 2);
    // A preview takes the full distance one way, so all 50 + 30 = 80 MiB of free space end up on
    // the other side.
    const auto up = previewShiftUp(s);
    EXPECT_EQ(up.newSpaceBefore, 0);
    EXPECT_EQ(up.newSpaceAfter, 80 * int64_t(kMiB));
    const auto down = previewShiftDown(s);
    EXPECT_EQ(down.newSpaceBefore, 80 * int64_t(kMiB));
    EXPECT_EQ(down.newSpaceAfter, 0);
    // The last argument is the direction, -1 towards the start of the disk and 1 towards its end.
    // Byte limits become blocks before they are applied: row 2 starts at 307,240 and moves up by
    // 102,400 to 204,840, or down by 61,440 to 368,680.
    EXPECT_EQ(shiftedStart(s, rows[2].start, -1), rows[1].start);
    EXPECT_EQ(shiftedStart(s, rows[2].start, 1), rows[2].start + 30 * kMiBBlocks);
}

TEST(RepartitionRules, ResizeDecisions)
{
    const int64_t O = 400 * kMiBBlocks; // the volume
    const int64_t N = 100 * kMiBBlocks; // the row after
    const int64_t U = 200 * kMiBBlocks; // used extent
    const double gb = 1e9 / 512;
    struct Case
    {
        const char *what;
        int64_t target; // blocks requested
        int64_t used;
        // Stop covers a size equal to the present one and a size past O + N. A used extent of 0,
        // or one beyond the volume, gives no usable lower bound for a shrink and is Failed.
        ResizeStep step;
        // Up to and including 5 MiB under the used extent, the target is raised to U + 8 = 409,608
        // blocks, one 4 KiB file system block past it. At 6 MiB under, it is kept as asked and a
        // defrag is called for.
        int64_t result;
    } cases[] = {
        {"equal", O, U, ResizeStep::Stop, O},
        {"past O + N", O + N + 8, U, ResizeStep::Stop, O + N + 8},
        {"a grow", O + N, U, ResizeStep::Go, O + N},
        {"4 MiB below the used extent", U - 4 * kMiBBlocks, U, ResizeStep::Go, U + 8},
        {"exactly 5 MiB below", U - 5 * kMiBBlocks, U, ResizeStep::Go, U + 8},
        {"6 MiB below", U - 6 * kMiBBlocks, U, ResizeStep::DefragNeeded, U - 6 * kMiBBlocks},
        {"above the used extent", U + 1000, U, ResizeStep::Go, U + 1000},
        {"last used 0", U, 0, ResizeStep::Failed, U},
        {"used beyond the volume", U, O + 8, ResizeStep::Failed, U},
    };
    for (const auto &c : cases) {
        // The half block keeps floating-point error from landing just under the wanted count,
        // which would lose a block when the size is cut to whole blocks.
        const double size = (double(c.target) + 0.5) / gb;
        const auto d = decideResize(size, O, N, c.used, 4096);
        EXPECT_EQ(d.step, c.step) << c.what;
        EXPECT_EQ(d.target, c.result) << c.what;
        if (c.result != c.target) {
            EXPECT_DOUBLE_EQ(d.resizeSize, double(c.result) * 512 / 1e9) << c.what;
        }
    }
    // The used extent from the last used block.
    EXPECT_EQ(usedSectors(0, 4096), 0);
    // Block numbers start at 0, so last used block 99 means 100 blocks of 8 sectors each. Block 0
    // gives 0 and not 8, and decideResize reports a used extent of 0 as Failed.
    EXPECT_EQ(usedSectors(99, 4096), 800);
    // Too full: offers (U + 20,480) / 1,953,125 GB.
    EXPECT_TRUE(resizeTooSmall(double(U - 8) * 512 / 1e9, U));
    EXPECT_FALSE(resizeTooSmall((double(U) + 0.5) * 512 / 1e9, U));
    // The 20,480 blocks are 10 MiB of room above the used extent: 430,080 / 1,953,125 = 0.22020096
    // GB.
    EXPECT_DOUBLE_EQ(smallestResize(U), double(U + 20480) / 1953125.0);
}

TEST(RepartitionRules, GrowKeepsTheReserve)
{
    const int64_t R = kReserveBlocks;
    // GPT: growing into all of 1 GiB free after a 2 GiB volume leaves R.
    auto rows = Layout().hfs(2 * kGiBBlocks, 1).free(kGiBBlocks).rows;
    // Asks for the whole 3 GiB, plus half a block against rounding down. The answer is 4,194,304 +
    // 2,097,152 - 262,144 = 6,029,312 blocks.
    EXPECT_EQ(resizeNewSize(Scheme::GPT, rows, 0, double(3 * kGiB + 256) / 1e9),
              2 * kGiBBlocks + kGiBBlocks - R);
    // A small volume keeps none.
    rows = Layout().hfs(100 * kMiBBlocks, 1).free(200 * kMiBBlocks).rows;
    EXPECT_EQ(resizeNewSize(Scheme::GPT, rows, 0, double(300 * kMiB + 256) / 1e9),
              300 * kMiBBlocks);
    // APM: the reserve of a large partition two rows after.
    rows = Layout().hfs(100 * kMiBBlocks, 1).free(200 * kMiBBlocks).hfs(2 * kGiBBlocks, 2).rows;
    // The volume itself is small; what holds space back is the 2 GiB partition beyond the gap,
    // whose reserve lies before it on APM: 204,800 + 409,600 - 262,144 = 352,256 blocks.
    EXPECT_EQ(resizeNewSize(Scheme::APM, rows, 0, double(300 * kMiB + 256) / 1e9),
              (100 * kMiBBlocks + 200 * kMiBBlocks - R) & ~7);
    // A shrink rounds down to whole 4 KiB.
    EXPECT_EQ(resizeNewSize(Scheme::GPT, rows, 0, 0.05), (50000000 / 512) & ~7);
}

TEST(RepartitionRules, MacOS9WarningsOnlyOnAPM)
{
    EXPECT_EQ(resizeStartupWarning(true, Scheme::APM),
              "This volume will no longer be able start in Mac OS 9.");
    EXPECT_EQ(resizeStartupWarning(true, Scheme::GPT), "");
    EXPECT_EQ(resizeStartupWarning(false, Scheme::APM), "");
    EXPECT_EQ(resetStartupWarning(true, Scheme::APM),
              "All volumes on this disk will no longer be able to start in Mac OS 9.");
    EXPECT_EQ(resetStartupWarning(true, Scheme::GPT), "");
}

TEST(RepartitionModel, RowTextColourAndIcon)
{
    auto rows = Layout().hfs(100 * kMiBBlocks, 1).free(100).hfs(100 * kMiBBlocks, 2, false).rows;
    rows[0].medium.volumeName = "Data";
    EXPECT_EQ(partitionRowName(rows[0], nullptr), "loop0p1 (Data)");
    const std::string remembered = "Old Name";
    // A remembered name replaces the whole text, device name included, whereas a name from the
    // medium follows the device name in brackets. Free space ignores the remembered name.
    EXPECT_EQ(partitionRowName(rows[0], &remembered), "Old Name");
    EXPECT_EQ(partitionRowName(rows[1], &remembered), "free space");
    EXPECT_EQ(partitionRowName(rows[2], nullptr), "loop0p2");
    rows[0].medium.volumeName.reset();
    rows[0].medium.mountPoint = "/media/x/Photos/";
    EXPECT_EQ(partitionRowName(rows[0], nullptr), "loop0p1 (Photos)");

    struct Colour
    {
        int32_t smart;
        bool mounted;
        RowColour colour;
    } colours[] = {{20, false, RowColour::Red},
                   {19, true, RowColour::Black},
                   {19, false, RowColour::Disabled},
                   {0, true, RowColour::Black}};
    // The SMART value comes first: 20 gives red even when unmounted, while 19 leaves the mount
    // state to choose between black and disabled.
    for (const auto &c : colours) {
        rows[0].smart = c.smart;
        rows[0].medium.mounted = c.mounted;
        EXPECT_EQ(partitionRowColour(rows, 0), c.colour) << c.smart;
    }
    // The medium's status is used when none is cached.
    rows[0].smart.reset();
    rows[0].medium.smartStatus = 25;
    // The loop left the row mounted, so without the medium's 25 it would be black.
    EXPECT_EQ(partitionRowColour(rows, 0), RowColour::Red);

    struct Icon
    {
        int row;
        bool cached, own;
        RowIcon icon;
    } icons[] = {{1, true, true, RowIcon::Free},
                 {0, true, true, RowIcon::Cached},
                 {0, false, true, RowIcon::Own},
                 {0, false, false, RowIcon::Unknown},
                 {7, true, true, RowIcon::None}};
    // Sources are tried in order: free space, then a cached icon, then the volume's own, and
    // Unknown if there is none. A row past the end gives None even with both flags set.
    for (const auto &c : icons)
        EXPECT_EQ(partitionRowIconSource(rows, c.row, c.cached, c.own), c.icon);
}

TEST(RepartitionModel, IconSteps)
{
    struct Case
    {
        int current, step, count, next;
    } cases[] = {
        {-1, -1, 5, 4}, {-1, 1, 5, 0}, {4, 1, 5, 0}, {0, -1, 5, 4}, {2, 1, 5, 3}, {-1, 1, 0, -1}};
    // No icon yet is -1, and a step back from it goes to the last icon: a bare (-1 - 1) modulo 5
    // would give 3, not 4. An empty list gives -1, so the count has to be tested before dividing
    // by it.
    for (const auto &c : cases)
        EXPECT_EQ(stepIcon(c.current, c.step, c.count), c.next) << c.current << " " << c.step;
}

TEST(RepartitionModel, MemoryEntriesAreShared)
{
    DriveMemory manager;
    // The last argument asks for a missing entry to be made; with false a start that has none
    // gives null, as for 4096 below.
    auto entry = pdWithStart(manager, 2048, true);
    entry->volumeName = "Data";
    EXPECT_FALSE(entry->bootCapable);
    EXPECT_EQ(pdWithStart(manager, 4096, false), nullptr);
    // The engine's copy edits the manager's entries in place...
    DriveMemory engine = manager;
    // Copying the map copies shared pointers, not entries, so both maps hold the same object under
    // "2048".
    pdWithStart(engine, 2048, false)->iconIndex = 3;
    EXPECT_EQ(manager.at("2048")->iconIndex, 3);
    // ...while moves and removals stay in the copy.
    pdMoveFrom(engine, 2048, 8192);
    EXPECT_EQ(pdWithStart(engine, 8192, false)->volumeName, "Data");
    EXPECT_EQ(pdWithStart(engine, 2048, false), nullptr);
    EXPECT_NE(pdWithStart(manager, 2048, false), nullptr);
    pdMoveFrom(engine, 4096, 2048); // nothing there: nothing moves
    EXPECT_EQ(pdWithStart(engine, 2048, false), nullptr);
    pdRemoveWithKey(engine, startKey(8192));
    EXPECT_TRUE(engine.empty());
    EXPECT_EQ(manager.size(), 1u);
}
