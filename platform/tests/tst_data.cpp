/*
 * Checks the gzip, Base64, local-midnight and call-stack helpers against answers that do not come
 * from them: the gzip and base64 commands, fixed vectors and hand-worked UTC instants. For gzip
 * and for the comparison with base64, bytes are built in memory, written to a temporary folder and
 * then read by a command or by the library's own reader. The random parts come from generators
 * with fixed seeds, so a failure shows up again on the next run. The date tests with fixed
 * instants set their own time zone first, because the results depend on it.
 */
#include "platform/backtrace.h"
#include "platform/base64.h"
#include "platform/dates.h"
#include "platform/fileio.h"
#include "platform/gzip.h"
#include "testutil.h"

#include <chrono>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <gtest/gtest.h>

using namespace kr;
using namespace kr::test;

namespace {

std::vector<uint8_t> bytes(std::string_view s)
{
    // The iterator pair keeps the bytes as they are, including those above 0x7f, which become 128
    // to 255 in the unsigned vector.
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Text-like data (compresses well) followed by random bytes (does not), big
// enough to need several rounds of output growth.
std::vector<uint8_t> sampleData(size_t textSize, size_t randomSize)
{
    std::vector<uint8_t> data;
    const std::string line = "The quick brown fox jumps over the lazy disk 0123456789\n";
    while (data.size() < textSize)
        data.insert(data.end(), line.begin(), line.end());
    // Whole 56-byte lines are added, so the loop may overshoot. For a textSize of 20000 it stops
    // at 358 lines, 20048 bytes, and this cuts off the last 48.
    data.resize(textSize);
    std::mt19937 rng(42);
    for (size_t i = 0; i < randomSize; ++i)
        data.push_back(static_cast<uint8_t>(rng()));
    return data;
}

void writeBytes(const std::string &path, const std::vector<uint8_t> &data)
{
    // ASSERT returns from this helper alone, and needs it to be void. The calling test records the
    // failure but carries on.
    ASSERT_TRUE(writeFileAtomic(path, data.data(), data.size()).ok());
}

} // namespace

// ---- gzip ----

TEST(Gzip, OutputIsAcceptedByGzip)
{
    TempDir dir;
    const auto data = sampleData(300000, 100000);
    const auto gz = gzipCompressed(data);
    ASSERT_TRUE(gz.has_value());
    // The 100000 random bytes cannot shrink, so the saving has to come from the 300000 bytes of
    // text.
    EXPECT_LT(gz->size(), data.size());
    // A gzip stream starts with the two bytes 1f 8b.
    EXPECT_EQ((*gz)[0], 0x1f);
    EXPECT_EQ((*gz)[1], 0x8b);
    writeBytes(dir / "a.gz", *gz);
    writeBytes(dir / "a", data);
    // gzip -t unpacks the stream and checks it against the CRC and length in its trailer, without
    // writing a file.
    EXPECT_EQ(runCommand("gzip -t " + shellQuote(dir / "a.gz") + " 2>&1").status, 0);
    // The status of a pipeline is that of its last command, here cmp, so 0 means the unpacked
    // bytes equal the original file.
    EXPECT_EQ(
        runCommand("gzip -dc " + shellQuote(dir / "a.gz") + " | cmp -s - " + shellQuote(dir / "a"))
            .status,
        0);
}

TEST(Gzip, SmallInputsAndEmptyData)
{
    // Empty input has no compressed form here: the answer is nullopt, not a gzip stream that holds
    // nothing.
    EXPECT_EQ(gzipCompressed({}), std::nullopt);
    TempDir dir;
    for (std::string_view s : {"x", "hello, world"}) {
        const auto gz = gzipCompressed(bytes(s));
        ASSERT_TRUE(gz.has_value());
        writeBytes(dir / "s.gz", *gz);
        EXPECT_EQ(runCommand("gzip -dc " + shellQuote(dir / "s.gz")).output, s);
    }
}

TEST(Gzip, ReadsFilesWrittenByGzipAndByUs)
{
    TempDir dir;
    const auto data = sampleData(50000, 5000);
    writeBytes(dir / "plain", data);
    // The -k option keeps the plain file and puts plain.gz beside it.
    ASSERT_EQ(runCommand("gzip -k " + shellQuote(dir / "plain")).status, 0);
    EXPECT_EQ(dataWithDecompressedContentsOfGzipFile(dir / "plain.gz"), data);
    writeBytes(dir / "ours.gz", *gzipCompressed(data));
    EXPECT_EQ(dataWithDecompressedContentsOfGzipFile(dir / "ours.gz"), data);
}

TEST(Gzip, RefusesMissingEmptyAndDamagedFiles)
{
    TempDir dir;
    EXPECT_EQ(dataWithDecompressedContentsOfGzipFile(dir / "missing.gz"), std::nullopt);
    writeBytes(dir / "empty", {});
    EXPECT_EQ(dataWithDecompressedContentsOfGzipFile(dir / "empty"), std::nullopt);

    const auto data = sampleData(20000, 20000);
    auto gz = *gzipCompressed(data);
    auto truncated = gz;
    // Cutting the file in half removes the trailer and ends the compressed data early, so a reader
    // that returned what it had unpacked so far would fail here.
    truncated.resize(gz.size() / 2);
    writeBytes(dir / "truncated.gz", truncated);
    EXPECT_EQ(dataWithDecompressedContentsOfGzipFile(dir / "truncated.gz"), std::nullopt);

    auto badCrc = gz;
    // The trailer is eight bytes, the CRC-32 and then the length, four each. In a 100-byte file
    // the CRC fills 92 to 95 and this changes 94, so the data still unpacks and only the checksum
    // comparison can notice.
    badCrc[badCrc.size() - 6] ^= 0xFF; // inside the CRC-32 of the trailer
    writeBytes(dir / "badcrc.gz", badCrc);
    EXPECT_EQ(dataWithDecompressedContentsOfGzipFile(dir / "badcrc.gz"), std::nullopt);

    auto badData = gz;
    // The 20000 random bytes hardly shrink while the text does, so the middle of the file lies in
    // their part of the stream. The change either breaks the stream or yields bytes that miss the
    // CRC.
    badData[gz.size() / 2] ^= 0x55;
    writeBytes(dir / "baddata.gz", badData);
    EXPECT_EQ(dataWithDecompressedContentsOfGzipFile(dir / "baddata.gz"), std::nullopt);
}

// ---- Base64 ----

TEST(Base64, StandardVectorsBothWays)
{
    // The vectors cover all three remainders of a length divided by 3, which give no, two or one
    // padding sign. The last two need the signs past the letters and digits: ff fe fd splits into
    // the six-bit values 63, 63, 59, 61, which is "//79".
    struct Case
    {
        const char *plain, *encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
        {"\xfb\xef", "++8="},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(base64Encoding(bytes(c.plain)), c.encoded) << c.plain;
        EXPECT_EQ(dataWithBase64EncodedString(c.encoded), bytes(c.plain)) << c.encoded;
    }
}

TEST(Base64, DecodingSkipsWhiteSpaceAndPadding)
{
    // Padding is skipped wherever it stands, so "Z=g=" reads as "Zg". Those two characters carry
    // 12 bits: eight make the "f" and the other four are dropped.
    struct Case
    {
        const char *text, *plain;
    } cases[] = {
        {"Zm9v\nYmFy", "foobar"},
        {" Zm9v YmE= \r\n", "fooba"},
        {"Zm9vYg", "foob"}, // padding is optional
        {"Zg=", "f"},
        {"Z=g=", "f"},
        {"====", ""},
        {"\t\n", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dataWithBase64EncodedString(c.text), bytes(c.plain)) << c.text;
}

TEST(Base64, InvalidText)
{
    // "Zm9vY" and "Z" leave a single character over, whose six bits cannot fill a byte. The signs
    // - and _ belong to the URL variant of the alphabet and are refused, as are bytes above 0x7f.
    for (const char *text : {"Zm9v!", "Zm9vY", "Z", "Zm-9", "Zm_9", "Zm9v\xc3\xa9", "Zm9v\x80"})
        EXPECT_EQ(dataWithBase64EncodedString(text), std::nullopt) << text;
    // Bad text answers nullopt, but a null pointer throws. The cast gives the null the type of a C
    // string.
    try {
        (void) dataWithBase64EncodedString(static_cast<const char *>(nullptr));
        FAIL() << "a null string must throw";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Input string cannot be nil.");
    }
}

TEST(Base64, AgreesWithCoreutilsOnEveryLength)
{
    TempDir dir;
    std::mt19937 rng(7);
    // 57 bytes encode to 76 characters, the width at which the base64 command wraps its lines by
    // default, so 57 to 59 lie around that edge.
    for (size_t len : {1u, 2u, 3u, 4u, 5u, 57u, 58u, 59u, 1000u, 4097u}) {
        std::vector<uint8_t> data(len);
        for (auto &b : data)
            b = static_cast<uint8_t>(rng());
        writeBytes(dir / "blob", data);
        // With -w0 the command neither wraps nor ends with a newline, so its output can be
        // compared as it is.
        const auto ref = runCommand("base64 -w0 " + shellQuote(dir / "blob"));
        ASSERT_EQ(ref.status, 0);
        const std::string ours = base64Encoding(data);
        EXPECT_EQ(ours, ref.output) << len;
        EXPECT_EQ(dataWithBase64EncodedString(ours), data) << len;
    }
}

// ---- Dates ----

namespace {

// Takes its fields as UTC. sys_days knows no time zone, so a ScopedTimeZone in the test does not
// shift the result.
SystemTime utc(int y, int mo, int d, int h, int mi, int s)
{
    using namespace std::chrono;
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

} // namespace

TEST(Dates, MidnightOfDayInLocalTime)
{
    ScopedTimeZone tz("America/New_York");
    struct Case
    {
        // Both instants are UTC, so a New York midnight appears as 05:00 in winter and 04:00 in
        // summer.
        SystemTime when, midnight;
    } cases[] = {
        // An ordinary winter day: EST is UTC-5.
        {utc(2024, 1, 15, 20, 0, 0), utc(2024, 1, 15, 5, 0, 0)},
        // 02:00 local on 2024-01-16 is still that day.
        {utc(2024, 1, 16, 7, 0, 0), utc(2024, 1, 16, 5, 0, 0)},
        // Just before midnight local belongs to the day before.
        {utc(2024, 1, 16, 4, 59, 59), utc(2024, 1, 15, 5, 0, 0)},
        // Exactly midnight is its own day.
        {utc(2024, 1, 15, 5, 0, 0), utc(2024, 1, 15, 5, 0, 0)},
        // The day clocks go forward, after the change: midnight was still EST.
        {utc(2024, 3, 10, 19, 0, 0), utc(2024, 3, 10, 5, 0, 0)},
        // A summer day: EDT is UTC-4.
        {utc(2024, 7, 4, 12, 0, 0), utc(2024, 7, 4, 4, 0, 0)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(midnightOfDay(c.when), c.midnight);
    // Fractions of a second before a midnight stay on the earlier day.
    const auto justBefore = utc(2024, 1, 15, 5, 0, 0) - std::chrono::milliseconds(1);
    // The instant is 23:59:59.999 on 14 January in New York. Rounding it to the nearest second
    // would move it to the 15th.
    EXPECT_EQ(midnightOfDay(justBefore), utc(2024, 1, 14, 5, 0, 0));
}

TEST(Dates, ComingMidnightAcrossClockChanges)
{
    // On 10 March 06:00 UTC is 01:00 EST, and the next midnight is only 22 hours off because the
    // hour from 02:00 is skipped. On 3 November 04:30 UTC is 00:30 EDT; 86,400 seconds later it is
    // 23:30 EST on the same day.
    ScopedTimeZone tz("America/New_York");
    // A 23-hour day: the next midnight is EDT.
    EXPECT_EQ(midnightAfter(utc(2024, 3, 10, 6, 0, 0)), utc(2024, 3, 11, 4, 0, 0));
    // A 25-hour day: the next midnight is EST; adding 86,400 s would miss it.
    EXPECT_EQ(midnightAfter(utc(2024, 11, 3, 4, 30, 0)), utc(2024, 11, 4, 5, 0, 0));
    // Across a month and a year end.
    EXPECT_EQ(midnightAfter(utc(2024, 12, 31, 17, 0, 0)), utc(2025, 1, 1, 5, 0, 0));
}

TEST(Dates, DayWithoutAMidnightStartsAtTheFirstMoment)
{
    // Brazil moved its clocks from 00:00 to 01:00 on 2018-11-04.
    ScopedTimeZone tz("America/Sao_Paulo");
    // Midnight at UTC-3 would be 03:00 UTC, the very moment the clocks jumped, so the day starts
    // there with local clocks showing 01:00.
    EXPECT_EQ(midnightOfDay(utc(2018, 11, 4, 15, 0, 0)), utc(2018, 11, 4, 3, 0, 0));
}

TEST(Dates, MidnightIsAhead)
{
    // The time is read before midnight() is called, so the result must lie after it even if the
    // day changes in between. The bound of 25 hours allows for the day on which clocks go back.
    const auto now = std::chrono::system_clock::now();
    const auto m = midnight();
    EXPECT_GT(m, now);
    EXPECT_LE(m - now, std::chrono::hours(25));
    EXPECT_EQ(midnightOfDay(m), m);
}

// ---- Call stacks ----

namespace {

// Work after the call keeps the compiler from turning it into a jump, which
// would take this function off the stack.
__attribute__((noinline)) std::vector<std::string> stackFromHere()
{
    auto frames = qm_formattedCallStackReturnAddresses();
    frames.shrink_to_fit();
    return frames;
}

} // namespace

TEST(Backtrace, AddressesAsHex)
{
    const auto frames = stackFromHere();
    // The stack must hold at least stackFromHere and the test that called it.
    ASSERT_GE(frames.size(), 2u);
    for (const auto &f : frames) {
        // Searching backwards from position 0 can only match at the start, so this tests for the
        // prefix.
        EXPECT_EQ(f.rfind("0x", 0), 0u) << f;
        EXPECT_GT(f.size(), 2u) << f;
        EXPECT_EQ(f.find_first_not_of("0123456789abcdef", 2), std::string::npos) << f;
    }
    // The given addresses come out in lower case without leading zeros, and the second needs more
    // than 32 bits.
    EXPECT_EQ(qm_formattedCallStackReturnAddresses(
                  {reinterpret_cast<void *>(0x1234), reinterpret_cast<void *>(0xdeadbeef0)}),
              (std::vector<std::string>{"0x1234", "0xdeadbeef0"}));
}

TEST(Backtrace, InnermostFrameIsTheCaller)
{
    // The first address lies in stackFromHere, just after its call.
    const auto frames = stackFromHere();
    ASSERT_FALSE(frames.empty());
    // In base 16 stoull accepts the leading 0x.
    const auto first = std::stoull(frames[0], nullptr, 16);
    const auto fn = reinterpret_cast<uintptr_t>(&stackFromHere);
    EXPECT_GT(first, fn);
    // The upper bound only has to exceed the size of the small function; 4096 bytes leaves ample
    // room.
    EXPECT_LT(first, fn + 4096);
}
