// What each pass writes, and how operands and free space are cut up.

#include "tools/krse/passes.h"
#include "tools/krse/shred.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kr::krse;
using ::testing::ElementsAre;

namespace {
// Checks what each erase pass writes and how sizes are divided, calling the planning functions
// directly on values in memory. The Passes tests go from the parsed user pattern through PassPlan
// to fillPass, which takes its random bytes from a callable, so a test can pass in one that fails.
// The Plans tests give sizes, block counts and memory figures and compare the chunks, blocks and
// files that come back.
std::vector<uint8_t> bytes(std::initializer_list<int> v)
{
    return std::vector<uint8_t>(v.begin(), v.end());
}
} // namespace

TEST(Passes, UserPatternIsTheValuesSignificantBytes)
{
    // The text is read as one hex number, not as digit pairs: "10000" has five digits and gives 01
    // 00 00. Zero still gives one byte, so a valid pattern is never empty.
    struct Case
    {
        const char *text;
        std::optional<std::vector<uint8_t>> pattern;
    } cases[] = {
        {"1A2B", bytes({0x1A, 0x2B})},
        {"0", bytes({0x00})},
        {"ff", bytes({0xFF})},
        {"10000", bytes({0x01, 0x00, 0x00})},
        {"0102030405060708", bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {"zz", std::nullopt},
        {"", std::nullopt},
        {"123456789ABCDEF01", std::nullopt}, // more than 64 bits
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseUserPattern(c.text), c.pattern) << c.text;
}

TEST(Passes, SequencesOfEachMethod)
{
    auto fixed = [](std::initializer_list<int> v) { return PassContent{false, bytes(v)}; };
    const PassContent random{true, {}};
    // Pass numbers start at 1 and run up to and including passes().
    auto all = [](const PassPlan &p) {
        std::vector<PassContent> v;
        for (unsigned n = 1; n <= p.passes(); ++n)
            v.push_back(p.pass(n));
        return v;
    };
    EXPECT_THAT(all(PassPlan(Method::Zeros, 0, {})), ElementsAre(fixed({0})));
    EXPECT_THAT(all(PassPlan(Method::User, 0, bytes({0x1A, 0x2B}))),
                ElementsAre(fixed({0x1A, 0x2B})));
    // The count of 3 matters here; the seven-pass plan below is given 0 and still has seven.
    EXPECT_THAT(all(PassPlan(Method::Random, 3, {})), ElementsAre(random, random, random));
    EXPECT_THAT(all(PassPlan(Method::SevenPass, 0, {})),
                ElementsAre(fixed({0xF6}),
                            fixed({0x00}),
                            fixed({0xFF}),
                            random,
                            fixed({0x00}),
                            fixed({0xFF}),
                            random));
}

TEST(Passes, GutmannUsesEachFixedPatternOnceInARandomOrder)
{
    // Holds the distinct orders seen. One repeat is allowed; the test fails only if all four runs
    // agree.
    std::set<std::vector<std::vector<uint8_t>>> orders;
    for (int run = 0; run < 4; ++run) {
        PassPlan plan(Method::Gutmann, 0, {});
        ASSERT_EQ(plan.prepare(kernelRandom()), 0);
        ASSERT_EQ(plan.passes(), 35u);
        for (unsigned n : {1u, 2u, 3u, 4u, 32u, 33u, 34u, 35u})
            EXPECT_TRUE(plan.pass(n).random) << n;
        std::vector<std::vector<uint8_t>> middle;
        // Four random passes at each end leave 5 to 31 for the fixed patterns: 4 + 27 + 4 = 35.
        for (unsigned n = 5; n <= 31; ++n) {
            EXPECT_FALSE(plan.pass(n).random);
            middle.push_back(plan.pass(n).pattern);
        }
        // Each of the 27 table entries once (the table itself repeats some
        // byte values, so compare as multisets).
        auto sorted = middle;
        auto table = gutmannPatterns();
        std::sort(sorted.begin(), sorted.end());
        std::sort(table.begin(), table.end());
        EXPECT_EQ(sorted, table);
        // This has to be the unsorted list: sorted copies would be equal in every run and the set
        // would stay at one entry.
        orders.insert(middle);
    }
    EXPECT_GT(orders.size(), 1u) << "the order never changed";
}

TEST(Passes, AFailingRandomSourceIsReported)
{
    PassPlan plan(Method::Gutmann, 0, {});
    // The source's own error code must come back unchanged, here and from fillPass.
    EXPECT_EQ(plan.prepare([](void *, size_t) { return EIO; }), EIO);
    uint8_t buf[16];
    EXPECT_EQ(
        fillPass(PassContent{true, {}}, buf, sizeof buf, 0, [](void *, size_t) { return ENOSYS; }),
        ENOSYS);
}

TEST(Passes, PatternsContinueAcrossChunksOfAnyLength)
{
    // 131072 is no multiple of 3 or 5: each chunk starts at its own phase.
    for (const auto &pattern : {bytes({0x92, 0x49, 0x24}), bytes({1, 2, 3, 4, 5})}) {
        PassContent pass{false, pattern};
        std::vector<uint8_t> whole;
        uint64_t offset = 0;
        // 131072 leaves 2 when divided by 3 or by 5, so the second chunk has to begin at
        // pattern[2]. The short chunks then start at offsets 262144 and 263144.
        for (size_t chunk : {131072u, 131072u, 1000u, 7u}) {
            std::vector<uint8_t> buf(chunk);
            // No random source is given, because a fixed pattern must be written without one.
            ASSERT_EQ(fillPass(pass, buf.data(), chunk, offset, nullptr), 0);
            whole.insert(whole.end(), buf.begin(), buf.end());
            offset += chunk;
        }
        for (size_t i = 0; i < whole.size(); ++i)
            ASSERT_EQ(whole[i], pattern[i % pattern.size()]) << "byte " << i;
    }
}

TEST(Passes, RandomPassesAreFreshBytes)
{
    std::vector<uint8_t> a(65536), b(65536);
    PassContent pass{true, {}};
    ASSERT_EQ(fillPass(pass, a.data(), a.size(), 0, kernelRandom()), 0);
    ASSERT_EQ(fillPass(pass, b.data(), b.size(), 0, kernelRandom()), 0);
    // Both fills use offset 0, so bytes worked out from the position alone would be equal.
    EXPECT_NE(a, b);
    std::set<uint8_t> values(a.begin(), a.end());
    // Among 65536 random bytes the chance that some value is absent is negligible.
    EXPECT_EQ(values.size(), 256u) << "not one byte repeated";
}

TEST(Plans, ChunksOfAnOperand)
{
    struct Case
    {
        uint64_t size, chunk;
        // The remainder is added to the last chunk, not written as an extra one. A size below the
        // chunk size shrinks the chunk to fit, so 1000 bytes give one chunk and not none; size 0
        // gives all zeros.
        ChunkPlan plan;
    } cases[] = {
        {300000, 131072, {131072, 2, 37856}}, // last chunk 168928 bytes
        {1000, 131072, {1000, 1, 0}},
        {0, 131072, {0, 0, 0}},
        {262144, 131072, {131072, 2, 0}},
    };
    for (const Case &c : cases) {
        ChunkPlan p = chunksForSize(c.size, c.chunk);
        EXPECT_EQ(p.chunk, c.plan.chunk) << c.size;
        EXPECT_EQ(p.count, c.plan.count) << c.size;
        EXPECT_EQ(p.remainder, c.plan.remainder) << c.size;
    }
}

TEST(Plans, TheStartupVolumeKeepsItsReservedBlocks)
{
    struct statvfs vfs
    {};
    // f_bfree counts all free blocks, f_bavail only those open to ordinary users, so 50 are
    // reserved here. Only root on a volume other than the startup one gets them.
    vfs.f_bfree = 1000;
    vfs.f_bavail = 950;
    EXPECT_EQ(fillableBlocks(vfs, /*root*/ true, /*startup*/ true), 950u);
    EXPECT_EQ(fillableBlocks(vfs, true, false), 1000u);
    EXPECT_EQ(fillableBlocks(vfs, false, false), 950u);
    EXPECT_EQ(fillableBlocks(vfs, false, true), 950u);
}

TEST(Plans, FillFiles)
{
    constexpr uint64_t MiB = 1 << 20, GiB = 1ull << 30;
    struct Case
    {
        uint64_t total;
        bool manySmall, largeFiles;
        uint64_t memory;
        // With small files, memory limits the count: 2 GiB / 2 MiB = 1024, plus one is 1025, which
        // is not made even. Without that limit 64 GiB would need 32768 files. Rounding up can plan
        // more than the total, as 6 files of 2 MiB for 10 MiB, while a single file stays single.
        uint64_t fileBytes, count;
    } cases[] = {
        {100 * MiB, false, true, 8 * GiB, 100 * MiB, 1},
        {10 * MiB, true, true, 8 * GiB, 2 * MiB, 6},     // 5 rounded up to even
        {64 * GiB, true, true, 1 * GiB, 2 * MiB, 1025},  // memory counted as 2 GiB
        {64 * GiB, true, true, 16 * GiB, 2 * MiB, 2049}, // and as at most 4 GiB
        {5 * GiB, false, false, 8 * GiB, 2 * GiB, 4},    // 3 rounded up to even
        {1 * GiB, false, false, 8 * GiB, 1 * GiB, 1},
    };
    for (const Case &c : cases) {
        FillPlan p = fillPlan(c.total, c.manySmall, c.largeFiles, c.memory);
        EXPECT_EQ(p.fileBytes, c.fileBytes) << c.total;
        EXPECT_EQ(p.count, c.count) << c.total;
    }
}
