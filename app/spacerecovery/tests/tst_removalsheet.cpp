// The removal sheet's rules: items once and largest first, the room an
// archive needs, destinations refused for room or for large files, and a
// dropped line unmarking its result.

#include "app/spacerecovery/removalsheet.h"
#include "framework/product/productlogger.h"
#include "framework/product/standarddefaults.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <gtest/gtest.h>

namespace kr::test {
namespace {

// Builds a result from a path and a size and marks it at once, so that a later false state can
// only come from the sheet.
RSSearchController::NodePtr markedNode(const std::string &path, uint64_t size)
{
    auto n = std::make_shared<RSSearchResultNode>(
        Value::dictionary({{"path", Value(path)}, {"NSFileSize", Value(size)}}));
    n->setState(true);
    return n;
}

TEST(RemovalSheet, ItemsAreDistinctAndLargestFirst)
{
    RSRemovalSheetModel sheet([](const std::string &) { return RSVolumeSpace{}; });
    auto a = markedNode("/x/a", 10), b = markedNode("/x/b", 500), c = markedNode("/x/c", 70);
    auto again = markedNode("/x/b", 500);
    // Two kinds of repeat go in: again is a second object with b's path, and a is the same object
    // twice. Five inputs give three lines, so distinct means distinct by path, and the object
    // given first is the one kept, as the comparison with b shows.
    sheet.setFiles({a, b, c, again, a});
    ASSERT_EQ(sheet.items().size(), 3u);
    EXPECT_EQ(sheet.items()[0], b);
    EXPECT_EQ(sheet.items()[1], c);
    EXPECT_EQ(sheet.items()[2], a);
    // The distinct sizes are 10 + 500 + 70 = 580, and 580 * 2.25 = 1305. Had the repeats counted,
    // the sum would be 1090.
    EXPECT_EQ(sheet.minArchiveSize(), uint64_t(std::ceil(580 * 2.25)));
    // Dropping a line unmarks its result; dropping all disables the button.
    sheet.removeFromList(1);
    // Index 1 is a place in the sorted list, so the line dropped is c (70 bytes) and not the
    // second node passed in.
    EXPECT_FALSE(c->state());
    EXPECT_TRUE(b->state());
    // The remaining lines move up after each removal, so index 0 twice drops b and then a.
    sheet.removeFromList(0);
    sheet.removeFromList(0);
    EXPECT_FALSE(sheet.deleteEnabled());
}

TEST(RemovalSheet, DestinationsNeedMoreThanTheRoomAndLargeFileSupport)
{
    RSVolumeSpace space;
    // The lambda captures space by reference. Assigning to it changes what the next validation
    // sees, without a new model.
    RSRemovalSheetModel sheet([&](const std::string &) { return space; });
    sheet.setFiles({markedNode("/x/a", 600000), markedNode("/x/b", 400000)});
    EXPECT_EQ(sheet.minArchiveSize(), 2250000u);
    const struct
    {
        uint64_t available;
        bool large;
        // The comparison is strict: exactly 2250000 free bytes are refused and 2250001 are enough.
        // The last case passes without large file support because so small an archive does not
        // need it.
        int code;
    } cases[] = {{2250000, true, 28}, {0, true, 28}, {2250001, true, 0}, {2250001, false, 0}};
    for (const auto &c : cases) {
        space = {c.available, c.large};
        auto refusal = sheet.validateDestination("/dest/Korvane Archive.sqfs");
        // An empty refusal means that the destination is accepted; it is mapped to 0 so that both
        // outcomes fit one comparison.
        EXPECT_EQ(refusal ? refusal->code : 0, c.code) << c.available;
    }
    space = {1000000, true};
    auto refusal = sheet.validateDestination("/dest/A.sqfs");
    ASSERT_TRUE(refusal);
    // The missing room is 2250000 - 1000000 = 1250000 bytes, shown in decimal units as 1.25 MB.
    EXPECT_EQ(refusal->reason,
              "The selected archive destination is not large enough; another 1.25 MB is needed. "
              "Please select another destination.");
    // 1.5 GB of items need 3,375,000,000 bytes on a volume with large files.
    sheet.setFiles({markedNode("/x/big", 1500000000)});
    EXPECT_EQ(sheet.minArchiveSize(), 3375000000u);
    // One byte more than required passes the room check, so the refusal can only be about large
    // files.
    space = {3375000001, false};
    refusal = sheet.validateDestination("/dest/A.sqfs");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, 1);
    space.supportsLargeFiles = true;
    EXPECT_FALSE(sheet.validateDestination("/dest/A.sqfs"));
}

TEST(RemovalSheet, TheRealQueryReadsATemporaryFolder)
{
    TempDir dir;
    auto space = volumeSpaceOfFolder(dir.path());
    ASSERT_TRUE(space);
    EXPECT_GT(space->availableBytes, 0u);
    // A folder that does not exist gives an empty optional, which callers can tell from a volume
    // with zero bytes free.
    EXPECT_FALSE(volumeSpaceOfFolder(dir.file("missing/deeper")));
}

// The sheet's lines: the raw archive size at a log level above 0, and a
// destination without room at the delete button (not in the save panel's
// check).
TEST(RemovalSheet, WritesTheArchiveSizeAndARefusedDestination)
{
    std::mutex m;
    std::vector<std::string> lines;
    KRLogger::shared().setLocalWriter([&](const std::string &line) {
        std::lock_guard lock(m);
        lines.push_back(line);
    });
    // Counts the lines so far that contain the text, under the lock the writer also takes, so a
    // line arriving from another thread cannot disturb the vector during the count.
    auto count = [&](const std::string &text) {
        std::lock_guard lock(m);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.find(text) != std::string::npos;
        });
    };
    RSRemovalSheetModel sheet([](const std::string &) { return RSVolumeSpace{2250000, true}; });
    // The level doubles as the expected count: no line at 0, one at 1. The count runs over both
    // passes, so a line written at level 0 would also break the second pass.
    for (int level : {0, 1}) {
        standardUserDefaults()->set("log_level", Value(level));
        sheet.setFiles({markedNode("/x/a", 600000), markedNode("/x/b", 400000)});
        ASSERT_TRUE(KRLogFlush());
        EXPECT_EQ(count("LX: raw archive size is 1000000"), level) << level;
    }
    // The defaults are shared by the whole process; a level left behind would change what later
    // tests log.
    standardUserDefaults()->remove("log_level");
    const std::string refused
        = "Lorvex: /dest has 2250000 bytes free, 2250000 bytes are required; cannot continue.";
    // Passing false still refuses the destination but writes no line. The flush before the next
    // count matters, since a line still on its way would let the check for 0 pass by mistake.
    ASSERT_TRUE(sheet.validateDestination("/dest/A.sqfs", false));
    ASSERT_TRUE(KRLogFlush());
    EXPECT_EQ(count(refused), 0);
    ASSERT_TRUE(sheet.validateDestination("/dest/A.sqfs"));
    ASSERT_TRUE(KRLogFlush());
    EXPECT_EQ(count(refused), 1);
    // The writer refers to locals of this test, so it has to be detached before they go out of
    // scope.
    KRLogger::shared().setLocalWriter(nullptr);
}

} // namespace
} // namespace kr::test
