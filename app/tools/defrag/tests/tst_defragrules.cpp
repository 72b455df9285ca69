// The defragment tool's free-space rule and verdict line.

#include "app/tools/defrag/defragrules.h"
#include "tools/hfs/metadatazone.h"

#include <gtest/gtest.h>

using namespace kr::app;

namespace {
// Checks the defragment tool's decisions as plain functions, with figures and flags passed in and
// no window or disk involved. Free space is judged from the machine's memory and, on larger
// journaled volumes, from the metadata zone as well. The verdict line is built from fragmentation
// percentages, and the help text from a set of facts about the volume. Most expectations sit on
// either side of a limit, so a shifted comparison or a reordered rule shows up as a failure.
constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kGiB = uint64_t(1) << 30;
} // namespace

TEST(DefragRules, SpaceNeededFollowsMemory)
{
    EXPECT_EQ(defragSpaceNeeded(512 * kMiB), 32 * kMiB);
    EXPECT_EQ(defragSpaceNeeded(4 * kGiB), 64 * kMiB);
    // The need is a sixteenth of memory, capped at 64 MiB. This value lies just under the cap and
    // gives 64 MiB - 1 byte, while 4 GiB would give 256 MiB and is cut to 64.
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
    // Keeps the case with zone20 - 1 bytes free meaningful: that amount covers the 64 MiB need by
    // itself, so only the zone rule can refuse it.
    ASSERT_GT(zone20, 64 * kMiB);
    struct Case
    {
        const char *name;
        DefragVolumeSpace v;
        bool allowed;
    };
    // All rows are judged with 4 GiB of memory, so the need is 64 MiB. Missing geometry allows the
    // defrag rather than blocking it. Where the zone counts, free space must cover the zone plus
    // the need; free space below the zone must be refused too, as an unsigned subtraction there
    // would wrap to a huge number.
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
    // With 512 MiB of memory the need drops to 32 MiB, so the limit follows memory and not the
    // volume.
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
    // A negative percentage stands for figures that could not be loaded, and differs from zero,
    // which is a valid result.
    EXPECT_EQ(fragmentationVerdict(-1, 0, 25, false, size, size / 2),
              "Could not load fragmentation info");
    const QString figures = "The used space is 30% fragmented (15% of total space).";
    // The threshold is compared with the share of used space: 30 exceeds 25, and the advice
    // appears even though the 15 percent of total space does not.
    EXPECT_EQ(fragmentationVerdict(30, 15, 25, false, size, size / 2),
              figures + " A defrag is recommended.");
    // From here each call changes one input of the recommended case, and each change alone removes
    // the advice while the figures stay.
    EXPECT_EQ(fragmentationVerdict(30, 15, 25, true, size, size / 2), figures) << "an SSD";
    EXPECT_EQ(fragmentationVerdict(30, 15, 40, false, size, size / 2), figures) << "threshold";
    EXPECT_EQ(fragmentationVerdict(30, 0, 25, false, size, size / 2),
              "The used space is 30% fragmented (0% of total space).");
    // A twentieth of the volume is free space's complement here, so only 5 percent is used, which
    // is too little for advice.
    EXPECT_EQ(fragmentationVerdict(30, 15, 25, false, size, size - size / 20), figures)
        << "under a tenth used";
    // Zero available is read as an unknown amount, not as a completely full volume, which would
    // otherwise pass the used-space condition.
    EXPECT_EQ(fragmentationVerdict(30, 15, 25, false, size, 0), figures)
        << "no available size: no used space";
}

TEST(DefragRules, SolidStateDrivesAndTheHelpTextsInOrder)
{
    // Refusal takes both flags and a matching media name together; the next three calls each
    // change one of the three and are allowed.
    EXPECT_FALSE(allowDefragOfMedia(true, true, "OWC Mercury Extreme Pro 6G SSD Media"));
    EXPECT_TRUE(allowDefragOfMedia(false, true, "OWC Mercury Extreme Pro 6G SSD Media"));
    EXPECT_TRUE(allowDefragOfMedia(true, true, "Samsung SSD 860 EVO"));
    EXPECT_TRUE(allowDefragOfMedia(true, false, "OWC Mercury Extreme Pro 6G SSD Media"));

    const QString ssdShort = "There is no need to defragment the selected volume as Solid State "
                             "Drives do not benefit from defragmentation.";
    const QString noSpace = QString("There is not enough free space to defragment this volume. You "
                                    "can use Lorvex%1 to identify and remove unused files.")
                                .arg(QChar(0x2122));
    const QString appRoot = "Korvane is running from this volume. Please start Korvane from "
                            "another volume if you'd like to defragment this volume.";
    const QString ready = "Korvane is now ready to defragment your volume; please click the "
                          "Start button to begin.";
    struct Case
    {
        const char *name;
        DefragVolumeFacts facts;
        QString text;
        bool delay;
        bool mayStart;
    };
    // The first three rows leave later facts switched on, so they fix which rule takes precedence.
    // The second solid-state row is the one case that both delays the Start button and permits a
    // start.
    const Case cases[] = {
        // Every rule on: the first one wins.
        {"OWC by the user", {false, true, true, true, true}, ssdShort, false, false},
        {"no free space", {true, true, true, true, true}, noSpace, false, false},
        {"application's volume", {true, false, true, true, true}, appRoot, false, false},
        {"another SSD",
         {true, false, false, true, false},
         ssdShort
             + " However, if you would "
               "like to proceed please click the Start "
               "button when it becomes available.",
         true,
         true},
        {"startup volume",
         {true, false, false, false, true},
         "Korvane can display how fragmented the startup volume is, but cannot defragment the "
         "volume with the current OS X version. Please restart from another startup volume if "
         "you'd like to defragment this volume.",
         false,
         false},
        {"plain volume", {true, false, false, false, false}, ready, false, true},
    };
    for (const Case &c : cases) {
        const DefragHelp help = defragHelpFor(c.facts);
        // Texts are compared whole, so a change of wording in the rules must be repeated here.
        EXPECT_EQ(help.text, c.text) << c.name;
        EXPECT_EQ(help.delayStart, c.delay) << c.name;
        EXPECT_EQ(defragMayStart(c.facts, false), c.mayStart) << c.name;
    }
    EXPECT_FALSE(defragMayStart(DefragVolumeFacts{}, true)) << "while unmounting";
    EXPECT_TRUE(defragWelcomeText().startsWith("Welcome to the Defragment tool."));
}
