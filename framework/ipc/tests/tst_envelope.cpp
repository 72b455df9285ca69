// Messages, packet data, the tag codec, envelopes and frames, in one process.

#include "framework/ipc/connection.h"
#include "framework/ipc/ipcsocket.h"
#include "framework/ipc/tagcodec.h"
#include "ipctest.h"
#include "platform/plist.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/socket.h>

// Checks the layers a message passes through on its way to a socket, mostly against bytes built by
// hand, so no service has to run. A message turns into packet data, which is a property list; a
// connection wraps that in an envelope with a request number and, if it has a codec, a tag; a
// frame puts a four-byte length in front. Each layer is tested in both directions, with good input
// and with input that must be refused. The tag is also compared with the python script's result,
// and the last test runs saved inputs through krIpcFuzzOne().
int krIpcFuzzOne(const uint8_t *data, size_t size);

namespace kr {
namespace {

// A connection with no peer behind it, made so that encodedMessage() and decodeMessage() can be
// called directly.
struct LocalConnection : QMIPCConnection
{
    LocalConnection()
        : QMIPCConnection(nullptr)
    {}
};

// Gives two lower-case digits for each byte. The loop variable is unsigned because a negative char
// would be widened: 0x8b would print as ffffff8b and be cut to "ff" by the three-byte buffer.
std::string hex(const std::string &bytes)
{
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// The system's python when there is one: version shims on PATH are slow to
// start.
std::string python(const std::string &args)
{
    // The arguments are appended to a command string without quoting, so callers pass only words
    // free of spaces and shell characters, such as hex and service names.
    const char *interpreter
        = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3 " : "python3 ";
    return test::runCommand(interpreter
                            + std::string(KR_SOURCE_DIR "/framework/ipc/tests/ipc_peer.py ") + args)
        .output;
}

// --- Messages ----------------------------------------------------------------

TEST(Message, ReplyKeepsOnlyOutOfBandEntriesAndTheTypes)
{
    auto request = QMIPCMessage::messageWithType("QMinstall");
    request->setObject(Value("/Applications/Korvane.app"), "QMurl", "Location");
    request->setOutOfBandEntry(std::any(42), "__ob_Xc_");

    auto reply = QMIPCMessage::replyToMessage(*request, "QMresponse");
    // Sorted so that the comparison does not depend on the order keys() gives. Neither "QMurl" nor
    // the entry for its localized name may be among them.
    std::vector<std::string> keys = reply->keys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"__ob_Xc_", "_rtY", "_tY"}));
    EXPECT_EQ(reply->type(), "QMresponse");
    EXPECT_EQ(reply->objectForKey("_rtY"), Value("QMinstall"));
    // The value is still an int held in the std::any, so it was carried over as it stands and not
    // turned into a property-list value.
    EXPECT_EQ(std::any_cast<int>(reply->outOfBandEntry("__ob_Xc_")), 42);
}

TEST(Message, NullValueRemovesKeyAndItsName)
{
    auto m = QMIPCMessage::message();
    m->setObject(Value(5), "size", "Size");
    EXPECT_EQ(m->localizedNameForKey("size"), "Size");
    // The localized name is an entry of its own under a key derived from "size", so removing the
    // value has to remove two entries. A name left behind would show up in keys() below.
    EXPECT_EQ(m->objectForKey("_size_l9d_"), Value("Size"));
    m->setObject(Value(), "size");
    EXPECT_TRUE(m->objectForKey("size").isNull());
    EXPECT_FALSE(m->localizedNameForKey("size"));
    // A message made without a type still has its "_tY" entry.
    EXPECT_EQ(m->keys(), std::vector<std::string>{"_tY"});
}

TEST(Message, PacketDataLeavesOutOfBandEntriesOutAndReadsBack)
{
    auto m = QMIPCMessage::messageWithType("QMinstall");
    m->setObject(Value("file:///opt/Korvane.app/"), "QMurl");
    m->setObject(Value::array({1, "two", true}), "list");
    m->setOOBObject(std::any(std::string("secret")), "context");
    // Set through the ordinary setter, so it is the key's prefix that keeps an entry out of the
    // packet and not the method used.
    m->setObject(Value("kept in the process"), "__ob_raw_");

    std::optional<std::string> packet = m->packetData();
    ASSERT_TRUE(packet);
    Result<Value> parsed = decodePlist(*packet);
    ASSERT_TRUE(parsed);
    for (const auto &[key, value] : parsed->asDictionary())
        EXPECT_FALSE(key.starts_with("__ob_")) << key;

    auto back = QMIPCMessage::fromPacketData(packet);
    // The two are equal although `m` also holds out-of-band entries, so entries() leaves those
    // out, the one with the raw key included.
    EXPECT_EQ(back->entries(), m->entries());
    EXPECT_FALSE(back->error());
}

TEST(Message, OutOfBandKeysFromAPeerAreDropped)
{
    // A peer must not be able to plant credentials or contexts.
    Value forged = Value::dictionary({{"_tY", "QMinstall"}, {"__ob_peer_", "root"}});
    // Encoded directly, since packetData() would have left the key out on the sending side. This
    // tests the receiving side alone.
    auto m = QMIPCMessage::fromPacketData(*encodeBinaryPlist(forged));
    EXPECT_EQ(m->keys(), std::vector<std::string>{"_tY"});
    EXPECT_FALSE(m->peerCredentials());
}

TEST(Message, InvalidPacketDataGivesAnEmptyMessageWithError22)
{
    // The cases run from no data at all, through bytes that do not parse, to sound property lists
    // whose root is an array or a string. The root must be a dictionary.
    const std::vector<std::optional<std::string>> cases{
        std::nullopt,
        std::string(),
        std::string("not a property list"),
        *encodeBinaryPlist(Value::array({"a", "b"})),
        *encodeXmlPlist(Value("a string")),
    };
    for (const auto &data : cases) {
        auto m = QMIPCMessage::fromPacketData(data);
        std::optional<Error> error = m->error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "NSPOSIXErrorDomain");
        EXPECT_EQ(error->code, 22);
        EXPECT_EQ(error->message, "The message data was invalid.");
        // The error is the only entry; there is not even the "_tY" that message() puts in.
        EXPECT_EQ(m->keys(), std::vector<std::string>{"_err_"});
    }
}

TEST(Message, ErrorsTravelAsPlainDictionaries)
{
    Error sent
        = Error::make("com.quenmoor.Korvane.vedur", 7, "The bundle is not trusted.", "/opt/x");
    sent.info["reason"] = "owner";
    auto m = QMIPCMessage::messageWithType("QMresponse");
    m->setError(sent);
    auto back = QMIPCMessage::fromPacketData(m->packetData());
    std::optional<Error> got = back->error();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->domain, sent.domain);
    EXPECT_EQ(got->code, 7);
    EXPECT_EQ(got->message, sent.message);
    EXPECT_EQ(got->where, "/opt/x");
    EXPECT_EQ(got->info, sent.info);

    // Malformed error entries read as no error; non-plain info values are
    // left out.
    const std::vector<Value> malformed{
        Value("an archived object"),
        Value::data("\x01\x02"),
        Value::dictionary({{"domain", "x"}}),
        Value::dictionary({{"domain", ""}, {"code", 1}}),
        Value::dictionary({{"domain", "x"}, {"code", "1"}}),
        Value::dictionary({{"domain", "x"}, {"code", int64_t(1) << 40}}),
        Value::dictionary({{"domain", "x"}, {"code", 1}, {"info", "text"}}),
    };
    for (const Value &v : malformed) {
        auto e = QMIPCMessage::message();
        // Put straight under the error key, because setError() would only write well-formed
        // entries.
        e->setObject(v, "_err_");
        EXPECT_FALSE(e->error());
    }
    // Here info is a dictionary, so the error stands and only the blob is dropped. The other
    // values become text: 5 reads as "5" and true as "true".
    Value mixed = Value::dictionary(
        {{"domain", "x"},
         {"code", 3},
         {"info", Value::dictionary({{"n", 5}, {"flag", true}, {"blob", Value::data("z")}})}});
    std::optional<Error> e = errorFromValue(mixed);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->info, (std::map<std::string, std::string>{{"n", "5"}, {"flag", "true"}}));
}

TEST(Message, CopyIsIndependentAndConnectionIsNotCopied)
{
    auto m = QMIPCMessage::messageWithType("a");
    auto c = m->copy();
    // Changed after the copy was taken, so an entry seen through `c` would mean that the two share
    // their storage.
    m->setObject(Value(1), "later");
    EXPECT_TRUE(c->objectForKey("later").isNull());
    EXPECT_EQ(c->type(), "a");
}

// --- Tag -------------------------------------------------------------------

TEST(Tag, ZeroWhenDataEqualsName)
{
    EXPECT_EQ(QMIPCServiceNameTagCodec::tag("", ""), std::string(8, '\0'));
    EXPECT_EQ(
        QMIPCServiceNameTagCodec::tag("com.quenmoor.Korvane.vedur", "com.quenmoor.Korvane.vedur"),
        std::string(8, '\0'));
    EXPECT_EQ(QMIPCServiceNameTagCodec::fnv1a64(""), 0xcbf29ce484222325ull);
    // For one byte, FNV-1a XORs the starting value with the byte (0x61 for "a") and then
    // multiplies by the 64-bit FNV prime, keeping the low 64 bits. Multiplying first would give
    // another number.
    EXPECT_EQ(QMIPCServiceNameTagCodec::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
}

TEST(Tag, MatchesAnIndependentComputation)
{
    const std::string name = "com.quenmoor.Korvane.vedur";
    std::string bytes;
    // The step 37 is odd, so the first 256 rounds produce each byte value once, starting 11, 48,
    // 85; the last 44 rounds repeat. Bytes above 0x7f would expose a hash that sign-extends them.
    for (int i = 0; i < 300; ++i)
        bytes += static_cast<char>(i * 37 + 11); // every byte value range, high bit set
    std::string ours, args = "tag " + name;
    for (const std::string &data :
         {std::string("x"), bytes, *QMIPCMessage::message()->packetData()}) {
        // The script's output is compared as a whole, so the expected text has one line for each
        // sample, in the order of the arguments.
        ours += hex(QMIPCServiceNameTagCodec::tag(data, name)) + "\n";
        args += " " + hex(data);
    }
    EXPECT_EQ(python(args), ours);
}

// --- Envelope --------------------------------------------------------------

class Envelope : public ::testing::Test
{
protected:
    // Only `tagged` gets a codec. `plain` stays without one, so the tests can set the two kinds of
    // receiver against each other.
    void SetUp() override
    {
        tagged->setAerrorHandler(QMIPCServiceNameTagCodec::codecBlock(test::kTestService));
        request->setObject(Value("file:///opt/Korvane.app/"), "QMurl");
    }
    std::shared_ptr<LocalConnection> tagged = std::make_shared<LocalConnection>();
    std::shared_ptr<LocalConnection> plain = std::make_shared<LocalConnection>();
    QMIPCMessage::Ptr request = QMIPCMessage::messageWithType("QMinstall");
    test::LogRecorder log;
};

TEST_F(Envelope, RoundTripCarriesPacketTagAndId)
{
    std::optional<std::string> env = tagged->encodedMessage(*request, 9);
    ASSERT_TRUE(env);
    Result<Value> v = decodePlist(*env);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["__s_"].asData().size(), 8u);
    EXPECT_EQ((*v)["__i_"].toUInt64(), 9u);
    // Starts at 0, so the 9 checked below must have been written by decodeMessage().
    uint64_t id = 0;
    std::optional<std::string> packet = tagged->decodeMessage(*env, &id);
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, *request->packetData());
    EXPECT_EQ(id, 9u);
    // Reads the number from the envelope alone, with no connection or codec involved.
    EXPECT_EQ(QMIPCConnection::envelopeRequestId(*env), 9u);
}

TEST_F(Envelope, AnyChangedByteOfDataOrTagIsRefused)
{
    // A good envelope taken apart. Each round below copies it and changes a single byte, so a
    // refusal can only be due to that byte.
    Value env = *decodePlist(*tagged->encodedMessage(*request));
    const Value::Data data = env["__d_"].asData();
    const Value::Data tag = env["__s_"].asData();
    for (size_t i = 0; i < data.size(); ++i) {
        Value bad = env;
        Value::Data d = data;
        // XOR with a value other than zero changes the byte whatever it was, so no round sends the
        // data unaltered.
        d[i] ^= 0x20;
        bad.set("__d_", Value(d));
        EXPECT_FALSE(tagged->decodeMessage(*encodeBinaryPlist(bad))) << "data byte " << i;
    }
    for (size_t i = 0; i < tag.size(); ++i) {
        Value bad = env;
        Value::Data t = tag;
        t[i] ^= 0x01;
        bad.set("__s_", Value(t));
        EXPECT_FALSE(tagged->decodeMessage(*encodeBinaryPlist(bad))) << "tag byte " << i;
    }
    // The first 7 bytes are the right ones; a tag that matches as far as it goes must still fail
    // for its length.
    Value shortTag = env;
    shortTag.set("__s_", Value(Value::Data(tag.begin(), tag.begin() + 7)));
    EXPECT_FALSE(tagged->decodeMessage(*encodeBinaryPlist(shortTag)));
}

TEST_F(Envelope, TagPresenceMustMatchTheCodec)
{
    std::optional<std::string> withTag = tagged->encodedMessage(*request);
    std::optional<std::string> withoutTag = plain->encodedMessage(*request);
    ASSERT_TRUE(withTag && withoutTag);
    EXPECT_FALSE(decodePlist(*withoutTag)->contains("__s_"));
    // The mismatch is refused in both directions: a missing tag by the end with a codec, and a tag
    // that cannot be checked by the end without one.
    EXPECT_FALSE(tagged->decodeMessage(*withoutTag));
    EXPECT_FALSE(plain->decodeMessage(*withTag));
    EXPECT_TRUE(plain->decodeMessage(*withoutTag));
    // Another service's tag is refused as well.
    auto other = std::make_shared<LocalConnection>();
    other->setAerrorHandler(QMIPCServiceNameTagCodec::codecBlock("com.quenmoor.other"));
    EXPECT_FALSE(other->decodeMessage(*withTag));
}

TEST_F(Envelope, NonDictionaryIsLoggedAndRefused)
{
    // This parses as a property list but has the wrong root. The log is checked before the second,
    // unparseable input is tried, so the line must come from this one.
    EXPECT_FALSE(tagged->decodeMessage(*encodeBinaryPlist(Value::array({1}))));
    EXPECT_TRUE(log.contains("ipc: unexpected message type"));
    EXPECT_FALSE(tagged->decodeMessage("garbage"));
}

TEST_F(Envelope, UnserialisableMessageGivesAnEmptyEnvelope)
{
    // A message's entries are always property-list values here, so only the
    // empty envelope form is checked: every receiver refuses it.
    std::string empty = *encodeBinaryPlist(Value(Value::Dictionary{}));
    // The plain connection expects no tag, so there the missing data alone must be enough for a
    // refusal.
    EXPECT_FALSE(tagged->decodeMessage(empty));
    EXPECT_FALSE(plain->decodeMessage(empty));
}

// --- Frames ----------------------------------------------------------------

TEST(Frames, SplitDeliveryGivesWholeFrames)
{
    std::string stream
        = *ipcsocket::frame("one") + *ipcsocket::frame("") + *ipcsocket::frame("three");
    // Keeps an unfinished header or body between calls. The stream is 3 headers of 4 bytes plus 3
    // + 0 + 5 bytes of body, so it arrives in 20 calls and most of them complete nothing.
    ipcsocket::FrameReader reader;
    std::vector<std::string> frames;
    for (char c : stream)
        EXPECT_EQ(reader.feed(std::string_view(&c, 1), frames),
                  ipcsocket::FrameReader::State::Open);
    // The empty frame counts as a frame and is delivered between the other two.
    EXPECT_EQ(frames, (std::vector<std::string>{"one", "", "three"}));
}

TEST(Frames, BrokenFramingIsReported)
{
    struct Case
    {
        const char *name;
        std::string bytes;
        ipcsocket::FrameReader::State expected;
    };
    const uint32_t over = uint32_t(kIPCMaxFrameLength) + 1;
    std::string overHeader{char(over >> 24), char(over >> 16), char(over >> 8), char(over)};
    // Lengths are given because the bytes contain zeros. The body "ab" is a separate literal since
    // a and b are hex digits and would be read as part of the \x05 escape; 4 header bytes and 2 of
    // the announced 5 make 6.
    const std::vector<Case> cases{
        {"whole frame then end", *ipcsocket::frame("abc"), ipcsocket::FrameReader::State::Closed},
        {"end inside the header", std::string("\0\0", 2), ipcsocket::FrameReader::State::Broken},
        {"end inside the body",
         std::string("\0\0\0\x05"
                     "ab",
                     6),
         ipcsocket::FrameReader::State::Broken},
        {"over the cap", overHeader, ipcsocket::FrameReader::State::Broken},
    };
    for (const Case &c : cases) {
        int sv[2];
        // Non-blocking, so a reader that asks for more than there is gets an error back and does
        // not hang the test.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        // Everything is written before this end is closed. The reader still gets the bytes and
        // then sees the end of the stream, which is clean only between frames.
        ASSERT_EQ(::write(sv[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        ::close(sv[1]);
        ipcsocket::FrameReader reader;
        std::vector<std::string> frames;
        EXPECT_EQ(reader.readAvailable(sv[0], frames), c.expected) << c.name;
        ::close(sv[0]);
    }
    // The limit holds for the sender too: one byte over it gives no frame.
    EXPECT_FALSE(ipcsocket::frame(std::string(kIPCMaxFrameLength + 1, 'x')));
}

TEST(Frames, ServiceNamesCannotLeaveTheFolder)
{
    for (const char *bad : {"", "..", "../etc/x", "a/b", ".hidden", "sp ace", "nul\n"})
        EXPECT_FALSE(ipcsocket::socketPath("/run/korvaned", bad)) << bad;
    EXPECT_EQ(*ipcsocket::socketPath("/run/korvaned", "com.quenmoor.Korvane.vedur"),
              "/run/korvaned/com.quenmoor.Korvane.vedur.sock");
    // The name is valid here, so the length is what fails: 121 characters of folder plus "/a.sock"
    // make 128, more than a Unix socket address can hold.
    EXPECT_FALSE(ipcsocket::socketPath("/" + std::string(120, 'x'), "a"));
}

// --- Saved fuzz corpus -------------------------------------------------------

TEST(EnvelopeFuzzCorpus, EveryInputIsHandled)
{
    // Takes the log lines that the malformed inputs cause; its contents are not looked at.
    test::LogRecorder quiet;
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(KR_IPC_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being read as the
        // declaration of a function.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The result is not checked; an input passes if the call returns.
        krIpcFuzzOne(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        ++count;
    }
    // An empty corpus folder would otherwise let the test pass without having tried anything.
    EXPECT_GT(count, 10u);
}

} // namespace
} // namespace kr
