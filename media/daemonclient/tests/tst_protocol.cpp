// The shared protocol: the operation table, message round trips, framing,
// signing, the settings file and the system-file check.

#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "media/daemonclient/helpersettings.h"
#include "media/daemonclient/helpersocket.h"
#include "media/daemonclient/protocol.h"
#include "media/daemonclient/veritasnexus.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "tests/support/testbed.h"

#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kr;

namespace {

Value sampleArgument(ArgType type)
{
    switch (type) {
    case ArgType::Dictionary:
        // Strings, an integer, a boolean, raw bytes and a nested array all pass through the codec
        // this way. The byte string needs its explicit length of 3, because its first byte is NUL
        // and a plain literal would end there.
        return Value::dictionary({{"dev", "loop3"},
                                  {"$uid$", "0x1234_7"},
                                  {"numpasses", 7},
                                  {"lowpri", true},
                                  {"data", Value::data(std::string("\0\x01\xff", 3))},
                                  {"fspaths", Value::array({"/a", "/b"})}});
    case ArgType::Integer:
        return Value(-3);
    case ArgType::String:
        return Value("/Applications/Korvane.app");
    case ArgType::StringArray:
        return Value::array({"krscan", "krse"});
    }
    return Value();
}

std::string_view bytesOf(const NexusConstant &c)
{
    return {reinterpret_cast<const char *>(c.data()), c.size()};
}

} // namespace

// Pins the table by position, number, name and kind. Adding an async or one-way operation means
// raising the counts below together with the table.
TEST(HelperProtocol, HasItsFortyNineOperationsInOrder)
{
    // The media operations follow the 49 of the service.
    auto ops = helperOperations();
    ASSERT_GE(ops.size(), 49u);
    EXPECT_STREQ(ops[48].name, "teardownMinimalSystemEnvironment");
    std::set<std::string> names;
    for (size_t i = 0; i < ops.size(); ++i) {
        // Numbers start at 1: index 48 carries 49 and index 60 carries 61. The lookup is compared
        // by address, so it must return the table's own entry, and two entries of one name could
        // not both pass.
        EXPECT_EQ(ops[i].number, static_cast<int>(i + 1));
        names.insert(ops[i].name);
        EXPECT_EQ(findHelperOperation(ops[i].name), &ops[i]);
    }
    EXPECT_EQ(names.size(), ops.size());
    int async = 0, oneWay = 0;
    for (const auto &op : ops) {
        async += op.kind == OperationKind::AsyncStart;
        oneWay += op.kind == OperationKind::OneWay;
    }
    // The service's 22 and the space-recovery archive image.
    EXPECT_EQ(async, 23);
    const OperationInfo *archive = findHelperOperation("startMakeArchiveImage:");
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->kind, OperationKind::AsyncStart);
    EXPECT_EQ(archive->number, 61);
    EXPECT_EQ(ops.back().kind, OperationKind::Dictionary);
    EXPECT_STREQ(ops.back().name, "setVolumeIcon:");
    EXPECT_EQ(oneWay, 5);
    EXPECT_EQ(findHelperOperation("startScan"), nullptr);
}

TEST(HelperProtocol, EveryOperationSurvivesAnEncodeDecodeRoundTrip)
{
    for (const OperationInfo &op : helperOperations()) {
        SCOPED_TRACE(op.name);
        HelperFrame request;
        request.kind = op.kind == OperationKind::OneWay ? FrameKind::OneWay : FrameKind::Request;
        // Ids are positive, as the decoder refuses -1, and differ per operation: number 61 is sent
        // as 1061.
        request.id = 1000 + op.number;
        request.op = op.name;
        for (ArgType t : op.args)
            request.args.push_back(sampleArgument(t));
        ASSERT_TRUE(checkArguments(op, request.args));
        auto bytes = encodeHelperMessage(request);
        ASSERT_TRUE(bytes);
        auto back = decodeHelperMessage(*bytes);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->kind, request.kind);
        EXPECT_EQ(back->id, request.id);
        EXPECT_EQ(back->op, request.op);
        EXPECT_TRUE(Value(back->args) == Value(request.args));
        EXPECT_FALSE(back->result);

        HelperFrame reply;
        reply.kind = FrameKind::Reply;
        reply.id = request.id;
        reply.op = op.name;
        // Void and one-way operations leave the result unset, and decoding must keep it unset.
        // Dictionary operations answer the sample dictionary, the other kinds their own number.
        if (op.kind != OperationKind::Void && op.kind != OperationKind::OneWay)
            reply.result = op.kind == OperationKind::Dictionary
                               ? sampleArgument(ArgType::Dictionary)
                               : Value(op.number);
        auto replyBack = decodeHelperMessage(*encodeHelperMessage(reply));
        ASSERT_TRUE(replyBack);
        EXPECT_EQ(replyBack->result.has_value(), reply.result.has_value());
        if (reply.result) {
            EXPECT_TRUE(*replyBack->result == *reply.result);
        }
    }
    HelperFrame failed;
    failed.kind = FrameKind::Reply;
    failed.id = 9;
    failed.op = "getPID";
    failed.exception = HelperFrame::Exception{"NSGenericException", "it broke"};
    auto back = decodeHelperMessage(*encodeHelperMessage(failed));
    ASSERT_TRUE(back && back->exception);
    EXPECT_EQ(back->exception->name, "NSGenericException");
    EXPECT_EQ(back->exception->reason, "it broke");
}

// The cases are, in order: no arguments, an integer among an array's strings, an integer in a
// string's place, a string in an integer's place, 2^40, which does not fit in 32 bits, and one
// argument too many. The count must match exactly, not just suffice.
TEST(HelperProtocol, ArgumentsOfTheWrongShapeAreRefused)
{
    const OperationInfo &compare = *findHelperOperation("compareFiles:directory1:directory2:");
    const OperationInfo &close = *findHelperOperation("closeDevice:");
    const struct
    {
        const OperationInfo *op;
        Value::Array args;
    } cases[] = {
        {&compare, {}},
        {&compare, {Value::array({"a", 3}), Value("/x"), Value("/y")}},
        {&compare, {Value::array({"a"}), Value(1), Value("/y")}},
        {&close, {Value("1")}},
        {&close, {Value(int64_t(1) << 40)}},
        {&close, {Value(1), Value(2)}},
    };
    for (const auto &c : cases)
        EXPECT_FALSE(checkArguments(*c.op, c.args)) << c.op->name << " " << c.args.size();
}

// Covers bytes that are no binary property list and then well-formed lists of the wrong shape: an
// array at the top, a request without "a", an unknown "t", a negative id, an id given as a string,
// and a reply whose "x" is a plain string.
TEST(HelperProtocol, MalformedMessagesAreRefused)
{
    auto encode = [](const Value &v) { return *encodeBinaryPlist(v); };
    const std::string cases[] = {
        "",
        "bplist00",
        "<plist><dict/></plist>",
        encode(Value::array({1})),
        encode(Value::dictionary({{"t", "req"}, {"id", 1}, {"op", "getPID"}})),
        encode(Value::dictionary(
            {{"t", "nope"}, {"id", 1}, {"op", "getPID"}, {"a", Value::array({})}})),
        encode(Value::dictionary(
            {{"t", "req"}, {"id", -1}, {"op", "getPID"}, {"a", Value::array({})}})),
        encode(Value::dictionary(
            {{"t", "req"}, {"id", "1"}, {"op", "getPID"}, {"a", Value::array({})}})),
        encode(Value::dictionary(
            {{"t", "rep"}, {"id", 1}, {"op", "getPID"}, {"a", Value::array({})}, {"x", "boom"}})),
    };
    for (const std::string &bytes : cases)
        EXPECT_FALSE(decodeHelperMessage(bytes)) << bytes.size();
}

TEST(VeritasNexus, DigestsFollowTheirDefinitions)
{
    // This is the standard check value of CRC-64/WE. It anchors the expectations below, which call
    // crc64we themselves.
    EXPECT_EQ(crc64we("123456789"), 0x62EC59E3F1A4F00Aull);
    const NexusConstant &k = defaultNexusConstant();
    KRVeritasNexus nexus(k);
    KRVeritasNexusMort mort(k);

    // No data components: the CRC of the constant alone / its byte sum.
    const uint64_t crcK = crc64we(bytesOf(k));
    // The bytes are laid out by hand, lowest first, independently of the digest's own byte-order
    // helper. With a single component the XOR starts from 0 and leaves that component's CRC as it
    // is.
    std::string expected(8, '\0');
    for (int i = 0; i < 8; ++i)
        expected[i] = static_cast<char>((crcK >> (8 * i)) & 0xff);
    EXPECT_EQ(nexus.authenticationDataForComponents({}), expected);
    // The sum is at most 128 * 255 = 32640, so it fits in 16 bits and the upper two digest bytes
    // are 0.
    uint32_t sum = 0;
    for (uint8_t b : k)
        sum += b;
    const std::string sumBytes{static_cast<char>(sum & 0xff),
                               static_cast<char>((sum >> 8) & 0xff),
                               static_cast<char>((sum >> 16) & 0xff),
                               static_cast<char>(sum >> 24)};
    EXPECT_EQ(mort.authenticationDataForComponents({}), sumBytes);

    // Empty items change nothing; order does not matter; twins cancel.
    EXPECT_EQ(nexus.authenticationDataForComponents({"", "abc", ""}),
              nexus.authenticationDataForComponents({"abc"}));
    EXPECT_EQ(nexus.authenticationDataForComponents({"abc", "defg"}),
              nexus.authenticationDataForComponents({"defg", "abc"}));
    EXPECT_EQ(nexus.authenticationDataForComponents({"same", "same"}),
              nexus.authenticationDataForComponents({}));
    EXPECT_EQ(mort.authenticationDataForComponents({"ab", "c"}),
              mort.authenticationDataForComponents({"c", "ab"}));
    // A single component is summed itself: 1 + 2 = 3. The explicit length keeps the three zero
    // bytes, which a plain literal would lose.
    EXPECT_EQ(nexusByteSumDigest({"\x01\x02"}), std::string("\x03\0\0\0", 4));

    // The two forms never accept each other's digests.
    EXPECT_TRUE(nexus.authenticateComponents({"m"}, nexus.authenticationDataForComponents({"m"})));
    EXPECT_FALSE(nexus.authenticateComponents({"m"}, mort.authenticationDataForComponents({"m"})));
    EXPECT_FALSE(mort.authenticateComponents({"m"}, nexus.authenticationDataForComponents({"m"})));
}

// The error code tells the failures apart: EACCES for a body whose digest does not match its
// message, EINVAL for one that cannot be taken apart at all.
TEST(HelperSocket, SignedBodiesRefuseTampering)
{
    KRVeritasNexus nexus(defaultNexusConstant());
    const std::string body = helpersocket::signMessage(nexus, "bplist00-message");
    auto opened = helpersocket::openMessage(nexus, body);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "bplist00-message");

    std::string flipped = body;
    flipped.back() ^= 1;
    EXPECT_TRUE(helpersocket::openMessage(nexus, flipped).error().isPosix(EACCES));
    EXPECT_TRUE(helpersocket::openMessage(nexus, "").error().isPosix(EINVAL));
    EXPECT_TRUE(
        helpersocket::openMessage(nexus, std::string("\x40short", 6)).error().isPosix(EINVAL));
    KRVeritasNexusMort mort(defaultNexusConstant());
    EXPECT_FALSE(helpersocket::openMessage(nexus, helpersocket::signMessage(mort, "m")));
}

TEST(HelperSocket, FramesAreReassembledAndBadOnesBreakTheStream)
{
    const std::string a = *ipcsocket::frame("first");
    const std::string b = *ipcsocket::frame(std::string(70000, 'b'));
    const std::string stream = a + b;
    // Every split point of the stream gives the same two frames.
    for (size_t cut : {size_t(0),
                       size_t(1),
                       size_t(3),
                       size_t(4),
                       a.size() - 1,
                       a.size(),
                       a.size() + 2,
                       stream.size() - 1}) {
        // The reader holds incomplete bytes between the two calls, so each cut needs a fresh one.
        // Both calls append to the same list, and the count of 2 therefore covers frames completed
        // by either of them.
        ipcsocket::FrameReader reader;
        std::vector<std::string> frames;
        EXPECT_EQ(reader.feed(stream.substr(0, cut), frames), ipcsocket::FrameReader::State::Open);
        EXPECT_EQ(reader.feed(stream.substr(cut), frames), ipcsocket::FrameReader::State::Open);
        ASSERT_EQ(frames.size(), 2u) << cut;
        EXPECT_EQ(frames[0], "first");
        EXPECT_EQ(frames[1].size(), 70000u);
    }
    for (const std::string &bad : {std::string("\x7f\xff\xff\xff", 4)}) {
        ipcsocket::FrameReader reader;
        std::vector<std::string> frames;
        // The impossible length sits between two good frames: "first" comes out before it is
        // reached, the frame after it does not. The next call feeds a valid frame and still adds
        // nothing, so a broken reader cannot be used again.
        EXPECT_EQ(reader.feed(a + bad + b, frames), ipcsocket::FrameReader::State::Broken);
        EXPECT_EQ(reader.feed(a, frames), ipcsocket::FrameReader::State::Broken);
        EXPECT_EQ(frames.size(), 1u);
    }
    EXPECT_FALSE(ipcsocket::frame(std::string(kIPCMaxFrameLength + 1, 'x')));
}

// Takes one file through four states: absent, acceptable, writable by its group, owned by another
// user. Only the acceptable one replaces the defaults. Each load() must look at the file again, as
// nothing is reset in between.
TEST(HelperSettings, OnlyARootOwnedFileNobodyElseMayWriteIsRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a root-owned settings file";
    // The variable set below moves the settings path into this folder, so the machine's own
    // settings neither influence the test nor get overwritten.
    test::TempDir root;
    ::setenv("KORVANE_ROOT", root.path().c_str(), 1);
    EXPECT_EQ(HelperSettings::load().allowedGroup, "korvane");
    EXPECT_EQ(HelperSettings::load().nexusConstant, defaultNexusConstant());

    NexusConstant other{};
    other.fill(0x5a);
    Value settings
        = Value::dictionary({{"AllowedGroup", "disk"},
                             {"NexusConstant", Value(Value::Data(other.begin(), other.end()))}});
    const std::string path = HelperSettings::settingsPath();
    ASSERT_TRUE(makeDirectories(paths::dirName(path)));
    ASSERT_TRUE(writeFileAtomic(path, *encodeXmlPlist(settings), 0644));
    EXPECT_EQ(HelperSettings::load().allowedGroup, "disk");
    EXPECT_EQ(HelperSettings::load().nexusConstant, other);

    ::chmod(path.c_str(), 0664);
    // The contents still name "disk" and only the group-write bit was added: a file that fails the
    // check is ignored, not reported.
    EXPECT_EQ(HelperSettings::load().allowedGroup, "korvane");
    ::chmod(path.c_str(), 0644);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(HelperSettings::load().nexusConstant, defaultNexusConstant());
    ::unsetenv("KORVANE_ROOT");
}

// Expects 0 when every file passes, 23 for a missing file, 85 for a script whose interpreter path
// is not absolute or a text without an interpreter line, and 1 for missing permission bits.
TEST(SystemFiles, AreCheckedWithoutBeingChanged)
{
    test::TempDir dir;
    auto make = [&](const char *name, const std::string &text, mode_t mode) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(writeFileAtomic(path, text, mode));
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string script = make("script", "#!/bin/sh\nexit 0\n", 0755);
    const std::string relative = make("relative", "#!sh\n", 0755);
    const std::string text = make("text", "plain words\n", 0755);
    const std::string closed = make("closed", "#!/bin/sh\n", 0700);
    // The mode beside each path is a minimum, not an exact match: 0755 & 0555 is 0555, so the
    // script passes, while 0700 & 0555 is only 0500, so "closed" does not.
    const struct
    {
        std::vector<std::pair<std::string, mode_t>> files;
        int code;
        std::string bad;
    } cases[] = {
        {{{"/usr/bin/env", 0555}, {script, 0555}}, 0, ""},
        {{{dir.file("missing"), 0555}}, 23, dir.file("missing")},
        {{{script, 0555}, {relative, 0555}}, 85, relative},
        {{{text, 0555}}, 85, text},
        {{{closed, 0555}}, 1, closed},
    };
    for (const auto &c : cases) {
        std::vector<std::string> bad;
        EXPECT_EQ(checkSystemFiles(&bad, c.files), c.code) << c.bad;
        EXPECT_EQ(bad.empty() ? std::string() : bad.front(), c.bad);
    }
    struct stat st
    {};
    ASSERT_EQ(::stat(closed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the check changed a file's mode";
}

// A record has the form ERROR,code,message. Text before it is dropped, and only the first comma
// after the code separates, so "a,b" stays whole. Without a nonzero number followed by a message,
// the rest is kept as the info and no errCode is set: "ERROR,0,x" becomes "0,x". With an empty
// error the info is left untouched.
TEST(HelperProxy, StandardizesToolErrorRecords)
{
    const struct
    {
        const char *error;
        const char *info;
        const char *expectedInfo;
        int64_t errCode; // 0: none
    } cases[] = {
        {"failed", "scan: ERROR,22,Invalid block size.", "Invalid block size. (22)", 22},
        {"failed", "ERROR,22,a,b", "a,b (22)", 22},
        {"failed", "ERROR,abc,x", "abc,x", 0},
        {"failed", "ERROR,5", "5", 0},
        {"failed", "ERROR,0,x", "0,x", 0},
        {"", "ERROR,22,x", "ERROR,22,x", 0},
        {"failed", "no record here", "no record here", 0},
    };
    for (const auto &c : cases) {
        Value in = Value::dictionary({{"error", c.error}, {"info", c.info}, {"$uid$", "u"}});
        Value out = KRHelperProxy::standardizedHelperResults(in);
        EXPECT_EQ(out["info"].toString(), c.expectedInfo) << c.info;
        EXPECT_EQ(out["errCode"].toInt64(0), c.errCode) << c.info;
        EXPECT_EQ(out["$uid$"].toString(), "u");
    }
}
