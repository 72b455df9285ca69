// The defragment tool's free-space rule and verdict line.

#include "app/tools/defrag/defragrules.h"
#include "tools/hfs/metadatazone.h"

#include <gtest/gtest.h>

using namespace kr::app;

namespace {
constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kGiB = uint64_t(1) << 30;
} // namespace

TEST(DefragRules, SpaceNeededFollowsMemory)
{
    EXPECT_EQ(defragSpaceNeeded(512 * kMiB), 32 * kMiB);
    EXPECT_EQ(defragSpaceNeeded(4 * kGiB), 64 * kMiB);
    EXPECT_EQ(defragSpaceNeeded(kGiB - 16), (kGiB - 16) / 16);
    EXPECT_EQ(defragSpaceNeeded(kGiB), 64 * kMiB);
}

TEST(DefragRules, FreeSpaceRuleAndTheMetadataZone)
{
    const uint32_t bs = 4096;
    const auto volume = [&](uint64_t bytes, uint64_t free, bool journaled) {
        return DefragVolumeSpace{bytes / bs, bs, free, journaled};
    };
    const uint64_t zone20 = kr::hfs::hfs_metadata_zone_size(20 * kGiB, bs);
    ASSERT_GT(zone20, 64 * kMiB);
    struct Case
    {
        const char *name;
        DefragVolumeSpace v;
        bool allowed;
    };
    const Case cases[] = {
        {"unknown geometry", DefragVolumeSpace{0, bs, 0, true}, true},
        {"no block size", DefragVolumeSpace{100, 0, 0, true}, true},
        {"small, enough", volume(kGiB, 64 * kMiB, false), true},
        {"small, short", volume(kGiB, 64 * kMiB - 1, false), false},
        {"exactly 10 GiB journaled: no zone off", volume(10 * kGiB, 64 * kMiB, true), true},
        {"20 GiB journaled, free below the zone", volume(20 * kGiB, zone20 - 1, true), false},
        {"20 GiB journaled, zone plus need", volume(20 * kGiB, zone20 + 64 * kMiB, true), true},
        {"20 GiB journaled, zone plus too little",
         volume(20 * kGiB, zone20 + 64 * kMiB - 1, true),
         false},
        {"20 GiB not journaled", volume(20 * kGiB, 64 * kMiB, false), true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(canDefragVolume(c.v, 4 * kGiB), c.allowed) << c.name;
    EXPECT_TRUE(canDefragVolume(volume(kGiB, 32 * kMiB, false), 512 * kMiB));
    EXPECT_FALSE(canDefragVolume(volume(kGiB, 32 * kMiB - 1, false), 512 * kMiB));
}

TEST(DefragRules, Verdicts)
{
    const uint64_t size = 100 * kGiB;
    EXPECT_EQ(fragmentationVerdict(0.5, 0.2, 25, false, size, size / 2),
              "The used space is not significantly fragmented.");
    EXPECT_EQ(fragmentationVerdict(0, 0, 25, false, size, size / 2),
              "The used space is not significantly fragmented.");
    EXPECT_EQ(fragmentationVerdict(-1, 0, 25, false, size, size / 2),
              "Could not load fragmentation info");
    const QString figures = "The used space is 30% fragmented (15% of total space).";
    EXPECT_EQ(fragmentationVerdict(30, 15, 25, false, size, size / 2),
              figures + " A defrag is recommended.");
    EXPECT_EQ(fragmentationVerdict(30, 15, 25, true, size, size / 2), figures) << "an SSD";
    EXPECT_EQ(fragmentationVerdict(30, 15, 40, false, size, size / 2), figures) << "threshold";
    EXPECT_EQ(fragmentationVerdict(30, 0, 25, false, size, size / 2),
              "The used space is 30% fragmented (0% of total space).");
    EXPECT_EQ(fragmentationVerdict(30, 15, 25, false, size, size - size / 20), figures)
        << "under a tenth used";
    EXPECT_EQ(fragmentationVerdict(30, 15, 25, false, size, 0), figures)
        << "no available size: no used space";
}
