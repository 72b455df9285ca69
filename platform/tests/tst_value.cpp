/*
 * Exercises the Value type and the binary and XML property-list codecs: by direct assertions, by
 * exchanging files with a Python script in both directions, and by feeding the decoder malformed
 * input. fixture() supplies the content that both languages must agree on, and expectSameKinds()
 * adds the type check that equality leaves out. RawPlist lays out a binary file by hand, so that a
 * test can spoil one field while the rest stays consistent. The tests that use the script need
 * python3 and a writable /tmp.
 */
#include "platform/fileio.h"
#include "platform/plist.h"
#include "platform/value.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace kr;

namespace {

// A folder of its own per test, removed afterwards.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp writes the generated name over the X characters, so the pattern has to be a
        // local array and not a string literal.
        char pattern[] = "/tmp/tst_value.XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~TempDir() { (void) std::system(("rm -rf '" + m_path + "'").c_str()); }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

const std::string kPeer = std::string(KR_SOURCE_DIR) + "/platform/tests/plistpeer.py";

// Answers the script's exit code, or -1 when the shell did not end normally, for instance when a
// signal killed it. A result of 0 therefore means that the script ran and succeeded.
int runPeer(const std::string &command, const std::string &format, const std::string &path)
{
    std::string line = "python3 '" + kPeer + "' " + command + " " + format + " '" + path + "'";
    int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The sum is exact for the dates used here: 1588748889 + 0.5 needs far fewer bits than a double's
// mantissa has.
Value::Date utc(int64_t unixSeconds, double fraction = 0)
{
    return Value::Date::fromUnixTime(double(unixSeconds) + fraction);
}

// The same content as fixture() in plistpeer.py.
Value fixture(bool binary)
{
    // One more than the largest int64_t, so it can only be held as an unsigned integer.
    const uint64_t u63 = uint64_t(1) << 63;
    // The numbers sit on both sides of the 1, 2, 4 and 8 byte widths and of the signed limit.
    // ReadsWhatPythonWrites addresses two of them by position (index 2 is -1, index 12 the largest
    // uint64_t), so a new number belongs at the end.
    Value integers = Value::array({0,
                                   1,
                                   -1,
                                   255,
                                   256,
                                   65535,
                                   int64_t(1) << 31,
                                   -(int64_t(1) << 31),
                                   int64_t(1) << 32,
                                   std::numeric_limits<int64_t>::max(),
                                   std::numeric_limits<int64_t>::min(),
                                   u63,
                                   std::numeric_limits<uint64_t>::max()});
    // Holds each byte value once. Its 256 bytes also exceed the 14 that fit in a binary marker's
    // low nibble, so the count has to be written as a separate integer.
    Value::Data bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(uint8_t(i));
    // A leap day (2024-02-29 12:34:56), the start of 1900, the Unix epoch and the last second of
    // 2100, which is a century year without a leap day.
    Value dates = Value::array({utc(1709210096), utc(-2208988800), utc(0), utc(4133980799)});
    // XML dates hold whole seconds, so a half second would survive the round trip in the binary
    // format only.
    if (binary)
        dates.append(utc(1588748889, 0.5));
    Value v = Value::dictionary({
        {"integers", integers},
        {"reals", Value::array({0.1, -2.5, 1e300, 3.141592653589793, 5e-324})},
        {"bools", Value::array({true, false})},
        {"strings",
         Value::array({"",
                       "plain",
                       "h\u00e9llo w\u00f6rld \u2713 \u65e5\u672c\u8a9e \U0001F389",
                       "a<b&c>\"'"})},
        {"data", Value::array({Value::Data(), bytes})},
        {"dates", dates},
        {"cl\u00e9 \u2713", "non-ASCII key"},
        {"nested",
         Value::dictionary(
             {{"list",
               Value::array(
                   {1,
                    Value::array({2, Value::array({3, Value::dictionary({{"deep", "x"}})})}),
                    Value::Dictionary()})},
              {"empty_array", Value::Array()},
              {"empty_dict", Value::Dictionary()}})},
    });
    return v;
}

// Checks integer kinds as well as numbers, which operator== deliberately
// does not.
void expectSameKinds(const Value &a, const Value &b, const std::string &where = "root")
{
    // A mismatch returns from this call alone, so the siblings of the differing element are still
    // compared. Element counts are not checked here; the callers compare the two values with
    // EXPECT_EQ first.
    ASSERT_EQ(a.type(), b.type()) << where;
    if (a.isArray())
        for (size_t i = 0; i < a.size(); ++i)
            expectSameKinds(a.at(i), b.at(i), where + "/" + std::to_string(i));
    if (a.isDictionary())
        for (const auto &[k, v] : a.asDictionary())
            expectSameKinds(v, b[k], where + "/" + k);
}

// Builds a binary plist from raw objects, for hostile inputs. Offsets and
// trailer fields default to the consistent values and can be overridden.
struct RawPlist
{
    std::vector<std::string> objects;
    unsigned offsetSize = 1;
    unsigned refSize = 1;
    std::optional<uint64_t> objectCount, top, tableOffset;
    std::vector<std::optional<uint64_t>> offsets; // overrides by index

    // Writes the header, the objects, the offset table and the 32-byte trailer (six zero bytes,
    // two sizes, three 8-byte numbers). An override changes only the number that is written: the
    // objects and the table stay where they are, so exactly that field disagrees with the layout.
    std::string build() const
    {
        std::string b = "bplist00";
        std::vector<uint64_t> at;
        for (const std::string &o : objects) {
            // The offset is taken before the object is appended; the first one is 8, the length of
            // the header.
            at.push_back(b.size());
            b += o;
        }
        // Bounded by both lists, so a test may override the first offsets and leave the others
        // out.
        for (size_t i = 0; i < offsets.size() && i < at.size(); ++i)
            if (offsets[i])
                at[i] = *offsets[i];
        const uint64_t table = b.size();
        for (uint64_t off : at)
            put(b, off, offsetSize);
        b += std::string(6, '\0');
        b.push_back(char(offsetSize));
        b.push_back(char(refSize));
        put(b, objectCount.value_or(objects.size()), 8);
        put(b, top.value_or(0), 8);
        put(b, tableOffset.value_or(table), 8);
        return b;
    }
    // Writes the low n bytes of v, highest first: 0x0102 with n = 2 is shifted by 8 and then by 0,
    // giving 01 02. With n = 0 nothing is written, which the "offset size 0" case relies on.
    static void put(std::string &b, uint64_t v, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i)
            b.push_back(char(uint8_t(v >> (8 * (n - 1 - i)))));
    }
};

// Takes int so that values such as 0xFF can stand in the braces; where char is signed they would
// be refused there as narrowing.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int c : list)
        s.push_back(char(uint8_t(c)));
    return s;
}

} // namespace

// --- Value -----------------------------------------------------------------

TEST(Value, LiteralsPickTheirKinds)
{
    // A character pointer converts to bool by a built-in conversion, which C++ prefers over one to
    // std::string. This pins that a literal still becomes a string.
    EXPECT_TRUE(Value("text").isString());
    EXPECT_TRUE(Value(std::string("text")).isString());
    EXPECT_TRUE(Value(true).isBool());
    EXPECT_TRUE(Value(-3).isSigned());
    EXPECT_TRUE(Value(3u).isUnsigned());
    EXPECT_TRUE(Value(uint64_t(1) << 63).isUnsigned());
    EXPECT_TRUE(Value(2.5).isReal());
    EXPECT_TRUE(Value(Value::Date{1}).isDate());
    EXPECT_TRUE(Value::data("ab").isData());
    EXPECT_TRUE(Value().isNull());
}

// The argument of each read is the fallback for a value that does not convert. The fallbacks
// differ from any plausible conversion result, so -7 for the largest uint64_t shows that the
// number was refused and not wrapped to -1.
TEST(Value, TypedReadsConvertOnlyWhatFits)
{
    EXPECT_EQ(Value(std::numeric_limits<uint64_t>::max()).toInt64(-7), -7);
    EXPECT_EQ(Value(-1).toUInt64(9), 9u);
    EXPECT_EQ(Value(42u).toInt64(), 42);
    EXPECT_DOUBLE_EQ(Value(3).toReal(), 3.0);
    EXPECT_EQ(Value("3").toInt64(5), 5);
    EXPECT_TRUE(Value(2).toBool());
    // The fallback is true, so false can only come from converting 0.0.
    EXPECT_FALSE(Value(0.0).toBool(true));
    EXPECT_TRUE(Value("yes").toBool(true));
    EXPECT_EQ(Value(1).toString("fallback"), "fallback");
    EXPECT_EQ(Value(1).asString(), "");
}

TEST(Value, IntegersCompareByNumberAcrossKinds)
{
    EXPECT_EQ(Value(5), Value(5u));
    // Both have the same 64 bits, so a comparison that merely cast one side to the other's type
    // would call them equal.
    EXPECT_NE(Value(-1), Value(std::numeric_limits<uint64_t>::max()));
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_EQ(Value::array({1, "a"}), Value::array({1u, "a"}));
    EXPECT_NE(Value::dictionary({{"a", 1}}), Value::dictionary({{"a", 2}}));
}

// A path step is text even for arrays, where it is read as an index. A missing key, an index past
// the end and a step that is no number each give a null value, so a long path needs no checks on
// the way.
TEST(Value, LookupsAndPaths)
{
    Value v = Value::dictionary(
        {{"Volumes", Value::array({Value::dictionary({{"Name", "Data"}, {"Size", 512}})})}});
    EXPECT_EQ(v.atPath({"Volumes", "0", "Name"}).asString(), "Data");
    EXPECT_EQ(v.atPath({"Volumes", "0", "Size"}).toInt64(), 512);
    EXPECT_TRUE(v.atPath({"Volumes", "1", "Name"}).isNull());
    EXPECT_TRUE(v.atPath({"Volumes", "x"}).isNull());
    EXPECT_TRUE(v.atPath({"Missing", "0"}).isNull());
    EXPECT_TRUE(v["Missing"].isNull());
    EXPECT_EQ(v.find("Missing"), nullptr);

    // A null value turns into a dictionary on the first entry() or set(), and into an array on the
    // first append(). entry() also creates a missing key, which lets the calls be chained.
    Value m;
    m.entry("a").entry("b") = 3;
    m.set("c", "x");
    EXPECT_EQ(m.atPath({"a", "b"}).toInt64(), 3);
    EXPECT_TRUE(m.remove("c"));
    EXPECT_FALSE(m.remove("c"));
    EXPECT_EQ(m.size(), 1u);
    Value list;
    list.append(1);
    list.append("two");
    EXPECT_EQ(list, Value::array({1, "two"}));
}

TEST(Value, DatesConvertToAndFromUnixTime)
{
    // 978307200 is the Unix time of 2001-01-01 00:00:00 UTC, the zero point of the stored date.
    EXPECT_DOUBLE_EQ(Value::Date::fromUnixTime(978307200).sinceReferenceDate, 0);
    EXPECT_DOUBLE_EQ(Value::Date{-978307200}.unixTime(), 0);
    double now = Value::Date::now().unixTime();
    // The clock is read twice and time() drops the fraction, so the two can differ by about a
    // second even when both are right.
    EXPECT_NEAR(now, double(::time(nullptr)), 2.0);
}

// --- Codecs against python's plistlib ---------------------------------------

class PlistPeer : public ::testing::TestWithParam<const char *>
{};

// Checks the decoder alone against files that plistlib wrote, so an error shared by our encoder
// and decoder cannot hide itself.
TEST_P(PlistPeer, ReadsWhatPythonWrites)
{
    const std::string format = GetParam();
    TempDir dir;
    const std::string path = dir.file("fixture.plist");
    ASSERT_EQ(runPeer("write", format, path), 0);
    Result<std::string> raw = readFileText(path);
    ASSERT_TRUE(raw.ok());
    Result<Value> decoded = decodePlist(*raw);
    ASSERT_TRUE(decoded.ok()) << decoded.error().describe();
    const Value expected = fixture(format == "binary");
    EXPECT_EQ(*decoded, expected);
    expectSameKinds(*decoded, expected);
    // These two are spelled out because they sit at the ends of the range: -1 must stay signed,
    // and the last number does not fit a signed read.
    EXPECT_TRUE(decoded->atPath({"integers", "2"}).isSigned());
    EXPECT_EQ(decoded->atPath({"integers", "12"}).toUInt64(), std::numeric_limits<uint64_t>::max());
}

// Checks the encoder first with the Python reader and then with our own decoder; only the first
// would notice a mistake that both of our sides make alike.
TEST_P(PlistPeer, PythonReadsWhatWeWrite)
{
    const std::string format = GetParam();
    const bool binary = format == "binary";
    TempDir dir;
    const std::string path = dir.file("ours.plist");
    const Value v = fixture(binary);
    Result<std::string> encoded = binary ? encodeBinaryPlist(v) : encodeXmlPlist(v);
    ASSERT_TRUE(encoded.ok()) << encoded.error().describe();
    // The magic has to be present for binary and absent for XML, so this catches output in the
    // wrong format before Python sees it.
    EXPECT_EQ(encoded->starts_with("bplist00"), binary);
    ASSERT_TRUE(writeFileAtomic(path, *encoded).ok());
    EXPECT_EQ(runPeer("check", format, path), 0);

    // And back: our own output reads back to the same value.
    Result<Value> back = decodePlist(*encoded);
    ASSERT_TRUE(back.ok()) << back.error().describe();
    EXPECT_EQ(*back, v);
    expectSameKinds(*back, v);
}

// Each PlistPeer test runs once per name; the name is also passed to the script as its format
// argument.
INSTANTIATE_TEST_SUITE_P(Formats, PlistPeer, ::testing::Values("binary", "xml"));

// The negative date tells rounding down from cutting off: -4.75 becomes -5, which is 23:59:55 on
// the day before the reference date, while cutting off would give -4 and 23:59:56.
TEST(Plist, XmlDatesKeepWholeSecondsRoundedDown)
{
    Value v = Value::array({Value::Date{-4.75}, Value::Date{10.9}});
    Result<std::string> xml = encodeXmlPlist(v);
    ASSERT_TRUE(xml.ok());
    EXPECT_NE(xml->find("2000-12-31T23:59:55Z"), std::string::npos) << *xml;
    Result<Value> back = decodePlist(*xml);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, Value::array({Value::Date{-5}, Value::Date{10}}));
}

TEST(Plist, EncodersRefuseWhatCannotBeStored)
{
    // Each entry has one fault: a null at the top or inside an array, a NUL or malformed UTF-8 in
    // a string or key, or a date that is not a number or far beyond any calendar. Both encoders
    // must refuse all of them.
    const Value bad[] = {
        Value(),
        Value::array({1, Value()}),
        Value(std::string("a\0b", 3)),
        Value("h\x8a\xa9llo"),
        Value("\xed\xa0\x80"),                // an encoded surrogate
        Value::dictionary({{"\xc0\xaf", 1}}), // an overlong form
        Value::dictionary({{std::string("k\0", 2), 1}}),
        Value(Value::Date{std::nan("")}),
        Value(Value::Date{1e300}),
    };
    for (const Value &v : bad) {
        EXPECT_FALSE(encodeBinaryPlist(v).ok());
        EXPECT_FALSE(encodeXmlPlist(v).ok());
    }
    // Wraps an integer in kPlistMaxDepth + 1 arrays. Moving the nest into each new outer array
    // avoids copying all the inner levels again at every step.
    Value deep = 1;
    for (size_t i = 0; i < kPlistMaxDepth + 1; ++i) {
        Value outer;
        outer.append(std::move(deep));
        deep = std::move(outer);
    }
    Result<std::string> r = encodeBinaryPlist(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().isPosix(E2BIG));
}

// --- Hostile input -----------------------------------------------------------

TEST(Plist, EveryTruncationIsRefused)
{
    Result<std::string> good = encodeBinaryPlist(
        Value::dictionary({{"a", Value::array({1, "two", 3.5, Value::data("xyz")})}, {"b", true}}));
    ASSERT_TRUE(good.ok());
    // The intact bytes must decode first; otherwise the loop below would pass for a reason that
    // has nothing to do with the missing end.
    ASSERT_TRUE(decodePlist(*good).ok());
    for (size_t n = 0; n < good->size(); ++n)
        EXPECT_FALSE(decodePlist(good->substr(0, n)).ok()) << "length " << n;
}

TEST(Plist, CorruptedBytesNeverCrash)
{
    Result<std::string> good
        = encodeBinaryPlist(Value::dictionary({{"k",
                                                Value::array({-1,
                                                              std::numeric_limits<uint64_t>::max(),
                                                              "\u00e9",
                                                              2.5,
                                                              Value::Date{3},
                                                              Value::data("d")})},
                                               {"n", Value::dictionary({{"x", Value::Array()}})}}));
    ASSERT_TRUE(good.ok());
    // Every byte of the file, set to values that hit markers, sizes and
    // offsets: each decode answers a value or an error.
    for (size_t i = 0; i < good->size(); ++i) {
        // The results are dropped because some changes still leave a valid file, such as another
        // letter inside a string. The test only asks that each call returns.
        for (int c : {0x00, 0x0F, 0x13, 0x14, 0x4F, 0x5F, 0x6F, 0xAF, 0xDF, 0x7F, 0xFF}) {
            std::string bad = *good;
            bad[i] = char(c);
            (void) decodePlist(bad);
        }
    }
}

// One input with the errno its refusal must carry: EINVAL for malformed data, ELOOP for objects
// that contain themselves, E2BIG for too much nesting or expansion.
struct HostileCase
{
    const char *name;
    std::string input;
    int expectedErrno;
};

TEST(Plist, HostileInputsAreRefused)
{
    const std::string one = bytes({0x10, 0x01});
    std::vector<HostileCase> cases;
    auto add = [&](const char *name, const RawPlist &raw, int err = EINVAL) {
        cases.push_back({name, raw.build(), err});
    };

    cases.push_back({"empty", "", EINVAL});
    cases.push_back({"header only", "bplist00", EINVAL});
    cases.push_back({"other version", RawPlist{{one}}.build().replace(6, 2, "01"), EINVAL});
    cases.push_back({"not xml", "hello, world", EINVAL});
    // With one two-byte object the file has 8 + 2 + 1 + 32 = 43 bytes and the table starts at 10,
    // so 200 lies outside it altogether.
    add("offset past the table", {.objects = {one}, .offsets = {uint64_t(200)}});
    add("offset into the header", {.objects = {one}, .offsets = {uint64_t(2)}});
    add("top object missing", {.objects = {one}, .top = 1});
    add("object count too large", {.objects = {one}, .objectCount = 1000000});
    add("object count zero", {.objects = {one}, .objectCount = 0});
    add("table offset past the end", {.objects = {one}, .tableOffset = 5000});
    add("table offset in the header", {.objects = {one}, .tableOffset = 3});
    add("reference size 9", {.objects = {one}, .refSize = 9});
    add("offset size 0", {.objects = {one}, .offsetSize = 0});
    add("array references a missing object", {.objects = {bytes({0xA1, 0x07}), one}});
    add("array references itself", {.objects = {bytes({0xA1, 0x00})}}, ELOOP);
    add("two arrays in a loop", {.objects = {bytes({0xA1, 0x01}), bytes({0xA1, 0x00})}}, ELOOP);
    // 0xD1 is a dictionary with one pair, followed by the key's reference and then the value's.
    // Here the key is object 1 and the value is object 0, the dictionary itself.
    add("dictionary value is itself",
        {.objects = {bytes({0xD1, 0x01, 0x00}), bytes({0x51, 'k'})}},
        ELOOP);
    add("dictionary key holds a NUL",
        {.objects = {bytes({0xD1, 0x01, 0x02}), bytes({0x52, 'a', 0}), one}});
    add("dictionary key is a number", {.objects = {bytes({0xD1, 0x01, 0x01}), one}});
    add("dictionary key is an array", {.objects = {bytes({0xD1, 0x01, 0x02}), bytes({0xA0}), one}});
    // The low nibble 0xF says that an integer with the real count follows, and 0x13 is an 8-byte
    // integer, here 2^62. Multiplied by the size of an element, such a count overflows 64 bits.
    add("huge array count",
        {.objects = {bytes({0xAF, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x01}), one}});
    add("huge data count",
        {.objects = {bytes({0x4F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}});
    // 0x22 marks a 4-byte real where the integer with the count is expected.
    add("count marker not an integer", {.objects = {bytes({0x4F, 0x22, 0, 0, 0, 0})}});
    // 0x5E announces 14 characters from byte 9, so the string would end at 23. The objects end at
    // 11 but the file has 44 bytes, so a check against the end of the file alone would not notice.
    add("string past the end", {.objects = {bytes({0x5E, 'a', 'b'})}});
    add("ASCII string with a high byte", {.objects = {bytes({0x52, 'a', 0xFF})}});
    // A single UTF-16 unit, 0xD800, which is the first half of a surrogate pair whose second half
    // is absent.
    add("UTF-16 string with a lone surrogate", {.objects = {bytes({0x61, 0xD8, 0x00})}});
    add("UTF-16 string past the end", {.objects = {bytes({0x64, 0x00, 0x41})}});
    // The 16 bytes hold 2^64, one more than the largest uint64_t. The upper half decides: the
    // lower eight bytes alone would read as 0.
    add("integer wider than 64 bits",
        {.objects = {bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})}});
    add("integer size 32 bytes", {.objects = {bytes({0x15, 0})}});
    add("integer past the end", {.objects = {bytes({0x13, 0, 0})}});
    add("real of 2 bytes", {.objects = {bytes({0x21, 0, 0})}});
    // The bit pattern of a quiet NaN; the next case is 2^1023, which is finite but no usable date.
    add("date that is not a number", {.objects = {bytes({0x33, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0})}});
    add("date out of range", {.objects = {bytes({0x33, 0x7F, 0xE0, 0, 0, 0, 0, 0, 0})}});
    add("UID object", {.objects = {bytes({0x80, 0x01})}});
    add("null object", {.objects = {bytes({0x00})}});
    add("set object", {.objects = {bytes({0xC0})}});

    // Containers nested deeper than the limit.
    RawPlist deep;
    // Object i is an array holding only object i + 1, and the last one is an integer. The two zero
    // bytes are room for the reference, which the next loop fills in.
    for (int i = 0; i < 1000; ++i)
        deep.objects.push_back(i + 1 < 1000 ? bytes({0xA1, 0, 0}) : one);
    // References need two bytes because indexes pass 255: object 299 points to 300, stored as 01
    // 2C.
    deep.refSize = 2;
    for (int i = 0; i + 1 < 1000; ++i) {
        deep.objects[i][1] = char((i + 1) >> 8);
        deep.objects[i][2] = char((i + 1) & 0xFF);
    }
    // The last object starts at 8 + 999 * 3 = 3005, too far for a one-byte offset.
    deep.offsetSize = 2;
    add("nested 1000 deep", deep, E2BIG);

    // Each level refers twice to the next: 2^40 objects once expanded.
    RawPlist laughs;
    // There is no loop here, so detecting cycles does not help. The file has only 203 bytes, and
    // its highest offset, 128, still fits the default width of one byte.
    for (int i = 0; i < 40; ++i)
        laughs.objects.push_back(bytes({0xA2, i + 1, i + 1}));
    laughs.objects.push_back(one);
    add("shared arrays expanding exponentially", laughs, E2BIG);

    // The arrays are never closed, yet the expected answer is E2BIG: the depth has to be noticed
    // while reading, before the missing end tags.
    std::string deepXml = "<plist version=\"1.0\">";
    for (int i = 0; i < 100000; ++i)
        deepXml += "<array>";
    cases.push_back({"XML nested 100000 deep", deepXml, E2BIG});

    for (const HostileCase &c : cases) {
        Result<Value> r = decodePlist(c.input);
        // Stops the test when an input is accepted, because error() on the next line needs a
        // failed result.
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(r.error().isPosix(c.expectedErrno)) << c.name << ": " << r.error().describe();
    }
}

TEST(Plist, SharedObjectsAreRead)
{
    // One string and one array referred to from several places (as writers
    // that unique their objects produce) read as copies.
    RawPlist raw{
        .objects
        = {bytes({0xA3, 0x01, 0x02, 0x02}), bytes({0x51, 'x'}), bytes({0xA2, 0x01, 0x01})}};
    // Object 2 refers twice to object 1, and the root lists object 1 once and object 2 twice.
    // Using an object again is allowed; only containing itself is a loop.
    Value xx = Value::array({"x", "x"});
    for (unsigned width : {1u, 3u, 8u}) {
        // Offsets and references of any width from 1 to 8 bytes.
        raw.offsetSize = width;
        Result<Value> r = decodePlist(raw.build());
        ASSERT_TRUE(r.ok()) << r.error().describe();
        EXPECT_EQ(*r, Value::array({"x", xx, xx}));
    }
}

TEST(Plist, MalformedXmlIsRefused)
{
    // A document that breaks off, a wrong end tag, an unknown element, a NUL written as a
    // character reference, and bytes that are not UTF-8 in a string and in a key.
    const char *refused[] = {
        "<plist version=\"1.0\"><integer>12",
        "<?xml version=\"1.0\"?><plist><array><string>x</array></plist>",
        "<plist><unknown/></plist>",
        "<plist><dict><key>a&#0;b</key><true/></dict></plist>",
        "<plist><string>h\x8a\xa9llo</string></plist>",
        "<plist><dict><key>\xff</key><true/></dict></plist>",
    };
    for (const char *input : refused)
        EXPECT_FALSE(decodePlist(input).ok()) << input;
    // The XML reader is lenient with these; they must still answer without
    // harm.
    const std::string lenient[] = {
        "<plist version=\"1.0\"><dict><key>a</key></dict>",
        "<plist><data>!!!</data></plist>",
        "<plist><date>not a date</date></plist>",
        std::string("<plist><dict><key>a\0b</key><true/></dict></plist>", 48),
    };
    for (const std::string &input : lenient)
        (void) decodePlist(input);
}
