// The tool kit and the record conventions: queue, gate, pretty sizes, string
// helpers, escaping, message formats and strings files, the metadata zone.

#include "krdefrag/HFSPlus/hfsplusmetadatazone.h"
#include "krdefrag/HFSPlus/krdefragerror.h"
#include "krdefrag/QFKit/qfqueue.h"
#include "krdefrag/QFKit/qfstring.h"
#include "krdefrag/QFKit/qfthreadgate.h"
#include "krdefrag/Tasks/stringsfile.h"
#include "tools/hfs/hfsnames.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// The insert calls take the new object first and its neighbour second. The queue grows from 2 to 1
// 2, then 1 2 4, then 1 2 3 4, then 1 2 3 4 5.
TEST(QFQueue, KeepsOrderAndFindsNeighbours)
{
    QFQueue<int> q;
    q.enqueueTailObject(2);
    q.enqueueHeadObject(1);
    q.enqueueTailObject(4);
    q.enqueueObjectBefore(3, 4);
    q.enqueueObjectAfter(5, 4);
    EXPECT_EQ(q.getObjects(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(*q.nextObject(3), 4);
    EXPECT_EQ(*q.prevObject(3), 2);
    // The last object has no successor, so the result is empty.
    EXPECT_FALSE(q.nextObject(5));
    // Removes the neighbour, not the object named: 2 goes first, leaving 1 3 4 5, then 4, leaving
    // 1 3 5. Taking head and tail afterwards leaves only 3.
    EXPECT_EQ(*q.dequeueNextObject(1), 2);
    EXPECT_EQ(*q.dequeuePrevObject(5), 4);
    q.dequeueObject(42); // not queued: nothing happens
    EXPECT_EQ(*q.dequeueHeadObject(), 1);
    EXPECT_EQ(*q.dequeueTailObject(), 5);
    EXPECT_EQ(q.count(), 1u);
    q.dequeueAllObjects();
    EXPECT_FALSE(q.headObject());
}

// The statement runs in a child process, so the queue is built inside it, and the child's error
// output has to contain the text given.
TEST(QFQueueDeathTest, QueueingTwiceStopsTheProcess)
{
    EXPECT_DEATH(
        {
            QFQueue<int> q;
            q.enqueueTailObject(1);
            q.enqueueTailObject(1);
        },
        "already queued");
}

TEST(QFThreadGate, OwnerReentersAndWaitersGetItInArrivalOrder)
{
    QFThreadGate gate;
    // Closing twice by the same thread must not block; it raises the count to 2, and two opens are
    // then needed to let go.
    gate.close();
    gate.close();
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // i is captured by value, because the loop variable changes while the threads run.
        threads.emplace_back([&, i] {
            gate.close();
            {
                // The list has its own lock, so recording does not depend on the gate that is
                // being tested.
                std::lock_guard l(m);
                order.push_back(i);
            }
            gate.open();
        });
        // Each waiter queues before the next one starts.
        while (gate.waiterCount() != uint32_t(i + 1))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gate.open();
    // Gives a waiter that was let through too early time to add itself to the list.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(order.empty()) << "one open of two closes must keep the gate";
    gate.open();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(QFThreadGate, YieldHandsOverOnlyWhenSomeoneWaits)
{
    QFThreadGate gate;
    gate.close();
    gate.close();
    gate.yield(); // nobody waits: returns at once and keeps the count
    EXPECT_TRUE(gate.isOwnedByCurrentThread());
    std::atomic<bool> ran{false};
    std::thread t([&] {
        gate.close();
        ran = true;
        gate.open();
    });
    // The yield below must find a waiter, or it would return at once as the first one did.
    while (gate.waiterCount() != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gate.yield();
    // yield() has to come back only after the other thread has had the gate and opened it, so ran
    // is already set here, before the join.
    EXPECT_TRUE(ran);
    EXPECT_TRUE(gate.isOwnedByCurrentThread());
    gate.open();
    EXPECT_TRUE(gate.isOwnedByCurrentThread()) << "the count of 2 was restored";
    gate.open();
    EXPECT_FALSE(gate.isOwnedByCurrentThread());
    t.join();
}

// Up to three decimals are shown and trailing zeros dropped: 1101005 / 1048576 is about 1.05. GiB
// is the largest unit, so 3 TiB appears as 3072GiB.
TEST(QFString, PrettySizes)
{
    const std::pair<uint64_t, const char *> cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1KiB"},
        {1536, "1.5KiB"},
        {1101005, "1.05MiB"},
        {1053819, "1.005MiB"},
        {1ull << 30, "1GiB"},
        {3ull << 40, "3072GiB"},
    };
    for (auto &[bytes, text] : cases)
        EXPECT_EQ(QFPrettySize(bytes), text) << bytes;
}

// Runs of separators count as one, and those at either end yield no empty parts.
TEST(QFString, Components)
{
    EXPECT_EQ(QFFirstComponent("  \tscan  -f ", " \t"), "scan");
    EXPECT_EQ(QFFirstComponent("   ", " \t"), "");
    EXPECT_EQ(QFTrimmedComponents(" a\t\tb  c ", " \t"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Records, Escaping)
{
    // Each character is escaped by itself, so a backslash followed by a comma becomes three
    // backslashes and a comma. The zero byte turns into visible escape text, not raw bytes; its
    // input needs an explicit length to get past the zero.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a,b", "a\\,b"},
        {"a\\b", "a\\\\b"},
        {"\\,", "\\\\\\,"},
        {std::string("x\0y", 3), "x\\xC0\\x80y"},
    };
    for (auto &[in, out] : cases)
        EXPECT_EQ(KROutputSafeString(in), out);
}

TEST(Records, HFSNamesShowSlashAsColon)
{
    // The zero unit inside the name must survive, so both sides carry an explicit length of 5.
    const uint16_t name[] = {'a', '/', 'b', 0, 'c'};
    EXPECT_EQ(hfsunicode::toUtf8(name, 5, true), std::string("a:b\0c", 5));
}

TEST(Messages, FormatsFillPositionsAndTypes)
{
    EXPECT_EQ(KRFormat("%1$@ version %2$u is not supported.", {"HFSX", 4u}),
              "HFSX version 4 is not supported.");
    EXPECT_EQ(
        KRFormat("Read failed with an error %d at offset %llu and size %lu.", {5, 4096ull, 512ul}),
        "Read failed with an error 5 at offset 4096 and size 512.");
    // Numbered placeholders pick their argument, so a translation may change the word order; a
    // doubled percent sign prints one.
    EXPECT_EQ(KRFormat("%2$@ then %1$@ %%", {"a", "b"}), "b then a %");
}

TEST(Messages, TranslationsMustMatchTheKeysPlaceholders)
{
    // A translation is used only when it names the same arguments in the
    // same kinds; a hostile one cannot turn into a printf attack.
    EXPECT_TRUE(KRFormatsCompatible("%1$@ is not a recognized command.", "Befehl %1$@ unbekannt."));
    EXPECT_FALSE(KRFormatsCompatible("%1$@ is not a recognized command.", "%1$@ %2$@"));
    EXPECT_FALSE(KRFormatsCompatible("%1$@ is not a recognized command.", "%n%n%n"));
    // Same argument, but as a number instead of an object, so the kinds differ.
    EXPECT_FALSE(KRFormatsCompatible("%1$@ is not a recognized command.", "%1$d"));
    EXPECT_FALSE(KRFormatsCompatible("%1$@ x", "%*d"));
    // The first translation does not fit its key, so the lookup must fall back to the key's own
    // text; the second has no placeholders on either side and is used.
    KRDefragStrings::setTable({{"%1$@ is not a recognized command.", "%1$@%n%s%s%s"},
                               {"No device specified.", "Kein Gerät."}});
    EXPECT_EQ(KRDefragStrings::localizedFormat("%1$@ is not a recognized command.", {"X"}),
              "X is not a recognized command.");
    EXPECT_EQ(KRDefragError::withFormat("No device specified.").description(), "Kein Gerät.");
    // The table is shared by the whole process and would otherwise change the messages seen by
    // later tests.
    KRDefragStrings::clear();
}

// Comments are skipped, and commas and escaped quotes inside a string belong to it. A property
// list whose root is not a dictionary is refused, as is an unfinished string.
TEST(StringsFiles, TextXmlAndRefusals)
{
    auto text = KRParseStringsData("/* c */ \"A\" = \"B\"; // x\n\"C,D\" = \"E\\\"F\";\n");
    ASSERT_TRUE(text);
    EXPECT_EQ((*text)["A"], "B");
    EXPECT_EQ((*text)["C,D"], "E\"F");
    auto xml = KRParseStringsData(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string>v</string>"
        "</dict></plist>");
    ASSERT_TRUE(xml);
    EXPECT_EQ((*xml)["k"], "v");
    EXPECT_FALSE(
        KRParseStringsData("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"));
    EXPECT_FALSE(KRParseStringsData("\"unterminated"));
}

TEST(MetadataZone, SizesOfTheTable)
{
    // 500 GiB journaled with 4 KiB blocks: blocks 1..425,983, data from 425,984.
    EXPECT_EQ(hfsMetadataZoneBlocks(4096, uint32_t((500ull << 30) / 4096), true), 425984u);
    // 0 means no zone: here for a journaled volume of 9 GiB, and below for a large one without a
    // journal.
    EXPECT_EQ(hfsMetadataZoneBlocks(4096, uint32_t((9ull << 30) / 4096), true), 0u);
    EXPECT_EQ(hfsMetadataZoneBlocks(4096, uint32_t((500ull << 30) / 4096), false), 0u);
}

TEST(Names, FoldingAndBinaryOrder)
{
    const uint16_t a[] = {'R', 'e', 'a', 'd'}, b[] = {'r', 'E', 'A', 'D'};
    EXPECT_EQ(hfsunicode::compareFolding(a, 4, b, 4), 0);
    // Binary order compares the raw units, and 'R' (0x52) is less than 'r' (0x72).
    EXPECT_LT(hfsunicode::compareBinary(a, 4, b, 4), 0);
    // U+200D, the zero width joiner, is skipped by the folding comparison, so names of different
    // lengths can be equal.
    const uint16_t withIgnorable[] = {'a', 0x200D, 'b'}, plain[] = {'a', 'b'};
    EXPECT_EQ(hfsunicode::compareFolding(withIgnorable, 3, plain, 2), 0);
    const std::u16string composed = u"\u00E9";
    EXPECT_EQ(*hfsunicode::decompose(composed), std::u16string(u"e\u0301"));
}
