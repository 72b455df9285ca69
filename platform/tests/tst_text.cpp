/*
 * Checks the helpers for text, time intervals, numbers, byte counts and version numbers, mostly by
 * running a table of inputs and expected results through one loop. The parts build on each other:
 * byte counts are printed through a NumberFormatter, and unit names and time words pass through
 * the localized string hook. That hook is shared by the whole process, so the test that sets it
 * also clears it. Tests that need English digit grouping are skipped when the locale is not
 * installed, while others use the classic locale, which is always present.
 */
#include "platform/bytecount.h"
#include "platform/hooks.h"
#include "platform/numberformat.h"
#include "platform/strings.h"
#include "platform/versions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <sys/utsname.h>

using namespace kr;

namespace {

// Number formatting in English needs the en_US.UTF-8 locale installed (the
// set-up script generates it).
std::unique_ptr<NumberFormatter> englishFormatter(int fractionDigits)
{
    try {
        // The constructor throws for a locale the system does not know; the null result lets the
        // caller skip its test instead of failing.
        return std::make_unique<NumberFormatter>("en_US.UTF-8", fractionDigits);
    } catch (const std::runtime_error &) {
        return nullptr;
    }
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would go on with a null formatter. It declares var in the
// test itself, so two uses in one test need two names.
#define REQUIRE_ENGLISH(var, digits)                                                               \
    auto var = englishFormatter(digits);                                                           \
    if (!var)                                                                                      \
    GTEST_SKIP() << "the en_US.UTF-8 locale is not installed (scripts/setup.sh generates it)"

// Restores the English defaults when a test has plugged in a string table.
struct HookReset
{
    // Runs on every way out of the test's scope, so a table set by one test does not reach the
    // next.
    ~HookReset() { setLocalizedStringHook(nullptr); }
};

} // namespace

// ---- Character sets, trimming, file-system form ----

TEST(Strings, ReplacingCharactersInSetCollapsesRunsAndDropsLeadingOnes)
{
    struct Case
    {
        // set lists single characters, not a substring, and a run may mix them: with ".-" as the
        // set, "a.-b" becomes "a+b". Runs at the start vanish, but one at the end still gives a
        // replacement, so "..a..b.." becomes "a-b-".
        const char *text, *set, *replacement, *expected;
    } cases[] = {
        {"..a..b..", ".", "-", "a-b-"},
        {"abc", ".", "-", "abc"},
        {"", ".", "-", ""},
        {"...", ".", "-", ""},
        {"a.b", ".", "", "ab"},
        {"a.-b", ".-", "+", "a+b"},
        {"1.0a", "abd", ".", "1.0."},
        {"x\u2013\u2013y\u2013", "\u2013", "-", "x-y-"}, // a set member that is not ASCII
        {"\xff.\xfe", ".", "|", "\xff|\xfe"},            // invalid bytes are kept
        {"caf\u00e9.", "\u00e9", "E", "cafE."},
    };
    // The streamed text names the failing row, since all rows share this one line.
    for (const auto &c : cases)
        EXPECT_EQ(qm_stringByReplacingCharactersInSet(c.text, c.set, c.replacement), c.expected)
            << c.text;
}

TEST(Strings, RemovingCharactersInSet)
{
    EXPECT_EQ(qm_stringByRemovingCharactersInSet("a-b_c-", "-_"), "abc");
    EXPECT_EQ(qm_stringByRemovingCharactersInSet("\u00e9t\u00e9", "\u00e9"), "t");
    // An empty set has no members, so the text comes back unchanged.
    EXPECT_EQ(qm_stringByRemovingCharactersInSet("abc", ""), "abc");
    // A multi-byte member must not remove a character that shares its first byte.
    EXPECT_EQ(qm_stringByRemovingCharactersInSet("\u00e8\u00e9", "\u00e9"), "\u00e8");
}

TEST(Strings, TrimmingWhitespaceAndNewlines)
{
    struct Case
    {
        // Unicode spaces count as well, such as U+00A0 and U+3000. Spaces inside the text stay,
        // and an invalid byte is kept as ordinary text.
        const char *text, *expected;
    } cases[] = {
        {"  \t a b \n", "a b"},
        {"", ""},
        {" \r\n ", ""},
        {"x", "x"},
        {"\u00a0x\u3000", "x"},
        {"\u2028 x y\u2003", "x y"},
        {"\xff ", "\xff"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stringByTrimmingWhitespace(c.text), c.expected) << c.text;
        std::string s = c.text;
        // The in-place form must agree with the copying one on each row.
        trimWhitespace(s);
        EXPECT_EQ(s, c.expected);
    }
}

TEST(Strings, FileSystemRepresentation)
{
    EXPECT_EQ(safeFileSystemRepresentation("/tmp/\u00e9t\u00e9"), "/tmp/\u00e9t\u00e9");
    // The explicit length puts the zero byte into the string; from the literal alone it would end
    // after "a". System calls would cut such a path short, so it has no representation.
    EXPECT_EQ(safeFileSystemRepresentation(std::string("a\0b", 3)), std::nullopt);
    // 0xC3 starts a two-byte sequence whose second byte is not there.
    EXPECT_EQ(safeFileSystemRepresentation("bad\xc3"), std::nullopt);
    EXPECT_EQ(safeFileSystemRepresentation("\xed\xa0\x80"), std::nullopt); // a surrogate
}

TEST(Strings, OutsideTextIsValidUtf8WithoutControlCharacters)
{
    struct Case
    {
        // A std::string because one row contains zero bytes. Its length of 9 takes in the
        // literal's closing zero as well, which is dropped like the other control characters.
        std::string bytes;
        // Control characters vanish, while malformed input leaves one U+FFFD for each bad byte:
        // the three bytes of the surrogate give three. U+FFFE is well formed but not allowed, so
        // its three bytes give just one.
        std::string expected;
    } cases[] = {
        {"Plain Label", "Plain Label"},
        {"\u00e9t\u00e9 \U0001F600", "\u00e9t\u00e9 \U0001F600"},
        {std::string("a\0b\tc\nd\x7f", 9), "abcd"},
        {"\xc2\x85x", "x"},                     // a C1 control
        {"bad\xc3", "bad\ufffd"},               // cut short
        {"\xff\xfe", "\ufffd\ufffd"},           // never UTF-8
        {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"}, // a surrogate
        {"\xc0\xaf", "\ufffd\ufffd"},           // overlong
        {"\xef\xbf\xbe!", "\ufffd!"},           // U+FFFE
    };
    for (const auto &c : cases)
        EXPECT_EQ(outsideUtf8Text(c.bytes), c.expected) << c.bytes;

    std::string out;
    // Of these seven, 0x41 and 0x10FFFF are kept and the controls 0x1F and 0x9F are dropped. The
    // surrogate, the noncharacter 0xFFFF and the value past the Unicode range each turn into
    // U+FFFD.
    for (char32_t cp : {char32_t(0x41),
                        char32_t(0x1F),
                        char32_t(0x9F),
                        char32_t(0xDC00),
                        char32_t(0xFFFF),
                        char32_t(0x110000),
                        char32_t(0x10FFFF)})
        appendOutsideCodePoint(out, cp);
    EXPECT_EQ(out, "A\ufffd\ufffd\ufffd\U0010FFFF");
}

TEST(Strings, UnsignedLongLongValue)
{
    struct Case
    {
        // Leading spaces are skipped and reading stops at the first character that is not a digit.
        // Text without a number gives 0, so a caller cannot tell "abc" from "0".
        const char *text;
        uint64_t expected;
    } cases[] = {
        {"123abc", 123},
        {"", 0},
        {"  42", 42},
        {"abc", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", UINT64_MAX}, // saturates
        {"007", 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(unsignedLongLongValue(c.text), c.expected) << c.text;
}

// ---- Comparison ----

TEST(Strings, CaseInsensitiveNumericCompare)
{
    struct Case
    {
        const char *a, *b;
        // The result is compared exactly, so it must be -1, 0 or 1 and not just carry the right
        // sign. Digit runs compare by value: 9 is below 10 although "9" sorts after "1", and "02"
        // equals "2".
        int expected;
    } cases[] = {
        {"file9", "File10", -1},
        {"File10", "file9", 1},
        {"\u00c9mile", "emile", 0},
        {"e\u0301mile", "Emile", 0}, // a combining accent
        {"stra\u00dfe", "STRASSE", 0},
        {"a2b", "a02b", 0},
        {"abc", "abd", -1},
        {"x", "xy", -1},
        {"", "", 0},
        {"", "a", -1},
        {"10", "9", 1},
        {"r\u00e9sum\u00e9 2", "Resume 10", -1},
        {"a99999999999999999999999", "a100000000000000000000000", -1},           // beyond 64 bits
        {"\u0391\u03b8\u03ae\u03bd\u03b1", "\u03b1\u03b8\u03b7\u03bd\u03b1", 0}, // Greek
        {"\u0416", "\u0436", 0},                                                 // Cyrillic
        {"v1.10", "v1.9", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(caseInsensitiveNumericCompare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(Strings, CompareSortsNamesAsPeopleExpect)
{
    std::vector<std::string> names
        = {"Disk 10", "disk 2", "\u00c9t\u00e9", "Disk 1", "apple", "Zebra", "disk 02b"};
    // std::sort leaves equal elements in no fixed order, so the expected list is certain only
    // because no two of these names compare equal.
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return caseInsensitiveNumericCompare(a, b) < 0;
    });
    // "disk 02b" follows "disk 2" because the numbers are equal and the longer text then comes
    // last. The accented name sorts as if written "ete", between the disks and "Zebra".
    const std::vector<std::string> expected
        = {"apple", "Disk 1", "disk 2", "disk 02b", "Disk 10", "\u00c9t\u00e9", "Zebra"};
    EXPECT_EQ(names, expected);
}

// ---- Time intervals ----

TEST(Strings, TimeIntervalAsClock)
{
    struct Case
    {
        // Seconds are rounded to the nearest whole, but the form is chosen first: 3599.6 is below
        // 3600, so it stays in minutes and seconds and then rounds up to "60:00".
        double seconds;
        const char *expected;
    } cases[] = {
        {0, "0:00"},
        {7.4, "0:07"},
        {59.4, "0:59"},
        {59.6, "0:60"}, // the limits are tested before rounding
        {60, "1:00"},
        {725, "12:05"},
        {3599.6, "60:00"},
        {3600, "1:00:00"},
        {3723, "1:02:03"},
        {360000, "100:00:00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stringWithTimeInterval(c.seconds, 0), c.expected) << c.seconds;
}

TEST(Strings, TimeIntervalInWords)
{
    struct Case
    {
        // Here fractions are cut, not rounded, so 7199 seconds is still "1 hour". The change to
        // minutes comes early: 45.9 gives "45 seconds", but 46 already gives "1 minute".
        double seconds;
        const char *expected;
    } cases[] = {
        {0, "0 seconds"},
        {1, "1 second"},
        {1.9, "1 second"},
        {2, "2 seconds"},
        {45.9, "45 seconds"},
        {46, "1 minute"},
        {59.9, "1 minute"},
        {60, "1 minute"},
        {119, "1 minute"},
        {120, "2 minutes"},
        {3599, "59 minutes"},
        {3600, "1 hour"},
        {7199, "1 hour"},
        {7200, "2 hours"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stringWithTimeInterval(c.seconds, 1), c.expected) << c.seconds;
}

TEST(Strings, TimeIntervalOtherFormatsAndValues)
{
    // An unknown format number gives an empty string, as do values that are not finite or are too
    // large to be turned into a clock time.
    EXPECT_EQ(stringWithTimeInterval(10, 2), "");
    EXPECT_EQ(stringWithTimeInterval(10, -1), "");
    EXPECT_EQ(stringWithTimeInterval(NAN, 0), "");
    EXPECT_EQ(stringWithTimeInterval(INFINITY, 1), "");
    EXPECT_EQ(stringWithTimeInterval(1e300, 0), "");
}

TEST(Strings, WordsComeFromTheStringTable)
{
    HookReset reset;
    // The hook receives the English text as its key, with the %d still in it, and the number is
    // put in afterwards. Returning the key itself keeps the English wording.
    setLocalizedStringHook([](std::string_view english) -> std::string {
        if (english == "%d seconds")
            return "%d Sekunden";
        if (english == "1 hour")
            return "1 Stunde";
        if (english == "%d minutes")
            return "%s %n %d"; // a hostile table entry is text, never a format
        if (english == "bytes")
            return "Bytes";
        return std::string(english);
    });
    EXPECT_EQ(stringWithTimeInterval(5, 1), "5 Sekunden");
    EXPECT_EQ(stringWithTimeInterval(3600, 1), "1 Stunde");
    // 300 seconds is 5 minutes. Only %d is replaced; the %s and %n of the entry come out as they
    // are.
    EXPECT_EQ(stringWithTimeInterval(300, 1), "%s %n 5");
    NumberFormatter c(std::locale::classic(), 2);
    EXPECT_EQ(humanReadableStringFromByteCount(5, &c), "5 Bytes");
    setLocalizedStringHook(nullptr);
    EXPECT_EQ(stringWithTimeInterval(5, 1), "5 seconds");
}

// ---- Numbers ----

TEST(Numbers, EnglishDecimalStyle)
{
    REQUIRE_ENGLISH(f, 2);
    EXPECT_EQ(f->stringFromInt(-1234567), "-1,234,567");
    // The smallest 64-bit value has no positive counterpart in its type, so a formatter that
    // simply negated it would overflow.
    EXPECT_EQ(f->stringFromInteger(INT64_MIN), "-9,223,372,036,854,775,808");
    EXPECT_EQ(f->stringFromUnsignedLongLong(UINT64_MAX), "18,446,744,073,709,551,615");
    EXPECT_EQ(f->stringFromUnsignedInt(999), "999");
    EXPECT_EQ(f->stringFromUnsignedInteger(1000), "1,000");
    EXPECT_EQ(f->stringFromDouble(1.5), "1.5");
    // The digit count is a maximum: trailing zeros are dropped, together with the decimal point
    // when nothing follows it.
    EXPECT_EQ(f->stringFromDouble(1.0), "1");
    EXPECT_EQ(f->stringFromDouble(0.125), "0.12"); // half to even
    EXPECT_EQ(f->stringFromDouble(2.675), "2.67"); // the double is just below 2.675
    // A negative value that rounds to zero loses its sign as well, so "-0" is not shown.
    EXPECT_EQ(f->stringFromDouble(-0.001), "0");
    EXPECT_EQ(f->stringFromDouble(-1234.5), "-1,234.5");
    // Beyond the range of 64-bit integers, so the result cannot come from a conversion to one.
    EXPECT_EQ(f->stringFromDouble(1e20), "100,000,000,000,000,000,000");
    EXPECT_EQ(f->stringFromFloat(0.5f), "0.5");
    EXPECT_EQ(f->stringFromDouble(NAN), "NaN");
    REQUIRE_ENGLISH(three, 3);
    EXPECT_EQ(three->stringFromDouble(3.14159), "3.142");
}

TEST(Numbers, CLocaleHasNoGrouping)
{
    NumberFormatter f(std::locale::classic(), 2);
    EXPECT_EQ(f.stringFromInt(1234567), "1234567");
    EXPECT_EQ(f.stringFromDouble(1234.5), "1234.5");
}

TEST(Numbers, UnknownLocaleIsRefused)
{
    // englishFormatter depends on this exact exception type to detect a missing locale.
    EXPECT_THROW(NumberFormatter("xx_NOWHERE.UTF-8", 2), std::runtime_error);
}

// ---- Byte counts ----

TEST(ByteCounts, DecimalUnits)
{
    REQUIRE_ENGLISH(f, 2);
    struct Case
    {
        // Worked through: 1234567 is divided by 1000 twice to give 1.234567, shown as "1.23 MB".
        // 1000000 is divided once, and the resulting 1000 is not greater than the base, so it
        // stays "1,000 KB".
        uint64_t count;
        const char *expected;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1000, "1,000 bytes"}, // divided only while greater than the base
        {1001, "1 KB"},
        {1500, "1.5 KB"},
        {1000000, "1,000 KB"},
        {1000001, "1 MB"},
        {1234567, "1.23 MB"},
        {1005000, "1 MB"},
        {4000000000000ULL, "4 TB"},
        {UINT64_MAX, "18.45 EB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(humanReadableStringFromByteCount(c.count, f.get()), c.expected) << c.count;
    EXPECT_EQ(SIHumanReadableStringFromByteCount(1500, f.get()), "1.5 KB");
}

TEST(ByteCounts, BinaryUnits)
{
    REQUIRE_ENGLISH(f, 2);
    struct Case
    {
        // The same rule with base 1024: 1025 / 1024 is about 1.001, which two decimals show as "1
        // KiB". The largest count comes to 16 after six divisions.
        uint64_t count;
        const char *expected;
    } cases[] = {
        {1, "1 byte"},
        {1000, "1,000 bytes"},
        {1024, "1,024 bytes"},
        {1025, "1 KiB"},
        {1536, "1.5 KiB"},
        {1048576, "1,024 KiB"},
        {1048577, "1 MiB"},
        {5ULL << 30, "5 GiB"},
        {UINT64_MAX, "16 EiB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(binaryHumanReadableStringFromByteCount(c.count, f.get()), c.expected) << c.count;
    EXPECT_EQ(alternateHumanReadableStringFromByteCount(1536, f.get()), "1.5 KiB");
}

TEST(ByteCounts, CustomTablesAndBases)
{
    NumberFormatter c(std::locale::classic(), 2);
    // The first entry names the undivided count and each later one stands for one more division,
    // so this table allows a single division.
    const char *const units[] = {"bytes", "K"};
    // The last unit absorbs everything beyond the table.
    EXPECT_EQ(QMByteCountString(5000000, units, 1000, &c), "5000 K");
    // A base that could never end the division leaves the count in bytes.
    EXPECT_EQ(QMByteCountString(5000, units, 1, &c), "5000 bytes");
    EXPECT_EQ(QMByteCountString(5000, units, 0, &c), "5000 bytes");
}

TEST(ByteCounts, SharedFormatterUsesTheEnvironmentLocale)
{
    // Built with the environment's locale and two decimals like the shared formatter, so the calls
    // with and without a formatter argument must agree whatever that locale is.
    NumberFormatter fromEnvironment(2);
    for (uint64_t n : {1ULL, 999ULL, 1536ULL, 123456789ULL})
        EXPECT_EQ(binaryHumanReadableStringFromByteCount(n),
                  binaryHumanReadableStringFromByteCount(n, &fromEnvironment));
    // Each call returns the same object, not a fresh formatter.
    EXPECT_EQ(&byteCountFormatter(), &byteCountFormatter());
    EXPECT_EQ(byteCountFormatter().maximumFractionDigits(), 2);
}

// ---- Versions ----

TEST(Versions, Components)
{
    using V = std::vector<std::string>;
    // A letter such as the "a" here separates components just as a dot does, so one at the end
    // leaves an empty last component. Text before the first number adds none.
    EXPECT_EQ(QMVersionComponents("1.0a"), (V{"1", "0", ""}));
    EXPECT_EQ(QMVersionComponents("3.2b4"), (V{"3", "2", "4"}));
    EXPECT_EQ(QMVersionComponents("2.0d1"), (V{"2", "0", "1"}));
    EXPECT_EQ(QMVersionComponents("a1.2"), (V{"1", "2"}));
    EXPECT_EQ(QMVersionComponents("1..2"), (V{"1", "", "2"}));
    EXPECT_EQ(QMVersionComponents("Version 10.6.8 (x)"), (V{"10", "6", "8"}));
    EXPECT_EQ(QMVersionComponents(static_cast<const char *>(nullptr)), V{});
}

TEST(Versions, Packing)
{
    struct Case
    {
        const char *text;
        // Three components fill one byte each above a low byte of FF: 3.2.1 becomes 03 02 01 FF. A
        // version with only zeros gives plain 0, the same as an empty text.
        uint64_t number;
        uint32_t full;
        uint32_t base;
    } cases[] = {
        {"3.2.1", 0x030201FF, 0x030201FF, 0x03020100},
        {"3.2b4", 0x030204FF, 0x030204FF, 0x03020400},
        {"3.2.4", 0x030204FF, 0x030204FF, 0x03020400},
        {"", 0, 255, 0},
        {"0.0.0", 0, 255, 0},
        {"1", 0x010000FF, 0x010000FF, 0x01000000},
        {"3.2.1.7", 0x030201FF, 0x03020107, 0x03020100},
        {"10.6.8", 0x0A0608FF, 0x0A0608FF, 0x0A060800},
        {"1.0a", 0x010000FF, 0x010000FF, 0x01000000},
        // Masks: 20 bits of the first component in the 64-bit packing, 8
        // bits of the others; the 32-bit packing keeps the low byte of c0.
        {"1048577.256.257", 0x010001FF, 0x010001FF, 0x01000100},
        {"300.2.1", 0x12C0201FF, 0x2C0201FF, 0x2C020100},
    };
    // In the last row 300 is 0x12C: the 64-bit number keeps it whole, while the 32-bit ones keep
    // only 2C.
    for (const auto &c : cases) {
        EXPECT_EQ(QMVersionNumberFromString(c.text), c.number) << c.text;
        EXPECT_EQ(QMFullVersionNumberFromString(c.text), c.full) << c.text;
        EXPECT_EQ(QMBaseVersionNumberFromString(c.text), c.base) << c.text;
    }
    // Newer versions compare greater.
    EXPECT_LT(QMVersionNumberFromString("3.2.1"), QMVersionNumberFromString("3.10"));
    // 9.9.9 packs to 0x090909FF and 10.0 to 0x0A0000FF, so plain integer comparison orders
    // versions by their first differing component.
    EXPECT_LT(QMVersionNumberFromString("9.9.9"), QMVersionNumberFromString("10.0"));
}

TEST(Versions, SystemVersion)
{
    // Anything after the numeric part, here "-18-amd64", is left out, and the low byte is 0 rather
    // than FF.
    EXPECT_EQ(systemVersionNumberFromRelease("6.1.0-18-amd64"), 0x06010000u);
    EXPECT_EQ(systemVersionNumberFromRelease("5.10.209-1"), 0x050AD100u);
    // 337 does not fit in a byte. Masking would give 81 and make this release look older than
    // 4.9.100, so it is held at 255.
    EXPECT_EQ(systemVersionNumberFromRelease("4.9.337"), 0x0409FF00u); // capped
    EXPECT_EQ(systemVersionNumberFromRelease("6.8"), 0x06080000u);
    EXPECT_EQ(systemVersionNumberFromRelease(""), 0u);
    EXPECT_EQ(systemVersionNumberFromRelease("x"), 0u);
    struct utsname u;
    ASSERT_EQ(::uname(&u), 0);
    // uname supplies the release of the running kernel, so this holds on whatever machine runs the
    // tests.
    EXPECT_EQ(QMSystemVersionNumber(), systemVersionNumberFromRelease(u.release));
    EXPECT_NE(QMSystemVersionNumber(), 0u);
    EXPECT_EQ(QMSystemVersionNumber() & 255, 0u);
    EXPECT_TRUE(isProcessor64bitCapable());
}
