// The defragmenter driver against a stub krdefrag that records its argument
// vector and the commands it reads, and prints scripted records.

#include "daemon/defragcontroller.h"
#include "platform/fileio.h"
#include "platform/runloop.h"
#include "tests/support/testbed.h"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::test;
using namespace kr::defragrecords;
using namespace std::chrono_literals;

namespace {

// Each run overwrites argv but appends to launches and commands, so those two add up over a test.
// The first word of a command picks the answer: NAME.out is printed, then NAME.sh is sourced.
// Sourcing keeps the script in the stub's own shell, so an "exit 3" or "kill -9 $$" in it ends the
// tool itself. start.sh is sourced before READY, for failures at launch. A command with neither
// file gets no answer, and the end of input ends the loop with status 0.
const char *kStub = R"(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/argv"
echo launched >> "$dir/launches"
[ -f "$dir/start.sh" ] && . "$dir/start.sh"
echo READY
while IFS= read -r line; do
    printf '%s\n' "$line" >> "$dir/commands"
    word=${line%% *}
    [ -f "$dir/$word.out" ] && cat "$dir/$word.out"
    [ -f "$dir/$word.sh" ] && . "$dir/$word.sh"
done
exit 0
)";

// A file that can't be opened gives an empty list, so a command log that was never written
// compares as no commands.
std::vector<std::string> linesOf(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class DefragDriverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_tool = m_dir.file("krdefrag");
        ASSERT_TRUE(writeFileAtomic(m_tool, std::string(kStub), 0755));
    }

    // The controller lets go of its environment (and so of the log) once
    // its last step has run on the queues; wait for that, so no step is
    // still running when the program ends.
    void TearDown() override
    {
        // Dropped before the wait, so that nothing the stop function may hold keeps the log's use
        // count above one.
        m_stop = nullptr;
        const auto end = std::chrono::steady_clock::now() + 30s;
        // The fixture's own pointer counts as one; anything above that is a copy of the
        // environment's log function still alive. The main loop is run here because remaining
        // steps may need the main queue, and the time limit keeps a lasting reference from hanging
        // the program.
        while (m_log.use_count() > 1 && std::chrono::steady_clock::now() < end)
            RunLoop::main().runOnce(20ms);
    }

    void script(const std::string &name, const std::string &text)
    {
        ASSERT_TRUE(writeFileAtomic(m_dir.file(name), text));
    }

    DefragController::Environment environment(bool safeBoot = false)
    {
        DefragController::Environment env;
        env.toolPath = m_tool;
        env.safeBoot = safeBoot;
        // The tool may end after the test: the log outlives the fixture.
        env.log = [log = m_log](unsigned, const std::string &text) {
            std::lock_guard lock(log->lock);
            log->lines.push_back(text);
        };
        // Fixed facts that the bitmap test counts on: a zone of 50 blocks from block 100 ends at
        // 100 + 50 - 1 = 149, and file sizes are multiples of 8192.
        env.volumeFacts = [](const std::string &) {
            DefragController::VolumeFacts facts;
            facts.blockSize = 8192;
            facts.zoneStart = 100;
            facts.zoneCount = 50;
            return facts;
        };
        return env;
    }

    // Runs an operation to its end; answers every result delivered.
    std::vector<Value> run(bool bitmapLoad, Value request, int stopAtResult = -1)
    {
        // Reset for each run, since some tests call run() several times on one fixture.
        m_ended = false;
        std::vector<Value> results;
        // The controller's callback: an empty optional marks the end of the operation, and a
        // non-zero answer asks it to stop.
        auto progress = [&](const std::optional<Value> &result) -> int {
            EXPECT_TRUE(Queue::main().isCurrent());
            if (!result) {
                m_ended = true;
                return 0;
            }
            results.push_back(*result);
            // The count is at least 1 here, so the default of -1 never matches and the run goes to
            // its end.
            return int(results.size()) == stopAtResult ? 1 : 0;
        };
        if (!request.contains("dev"))
            request.set("dev", "sdz9");
        m_stop = bitmapLoad ? DefragController::startBitmapload(request, progress, environment())
                            : DefragController::startDefragment(request, progress, environment());
        // The callback is delivered on the main queue, so this thread must turn the main loop for
        // anything to arrive. The limit turns an operation that never ends into a failed
        // expectation instead of a hang.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!m_ended && std::chrono::steady_clock::now() < end)
            RunLoop::main().runOnce(20ms);
        EXPECT_TRUE(m_ended) << "the operation did not end";
        return results;
    }

    // Holds the commands of every run since the file was last removed; a test that compares them
    // run by run has to unlink the file in between.
    std::vector<std::string> commands() { return linesOf(m_dir.file("commands")); }
    std::vector<std::string> argv() { return linesOf(m_dir.file("argv")); }

    // The results without the empty ones (the client is sent nothing for
    // those).
    static std::vector<Value> nonEmpty(const std::vector<Value> &all)
    {
        std::vector<Value> out;
        for (const Value &v : all)
            if (v.size() > 0)
                out.push_back(v);
        return out;
    }

    TempDir m_dir;
    std::string m_tool;
    std::function<void()> m_stop;
    bool m_ended = false;
    // Shared by the fixture and the log functions given to controllers. Lines are added under the
    // lock, so the logger may be called from any thread.
    struct Log
    {
        std::mutex lock;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Log> m_log = std::make_shared<Log>();
};

// Builds the expected result of a move. The arguments stand in the order of the fields after
// DEFRAG,PROGRESS, so "10,100,5,10,500" is move(10, 100, 5, 10, 500).
Value move(int time, int64_t from, int64_t to, int64_t n, int64_t max)
{
    return Value::dictionary({{"type", "DefragToStart"},
                              {"time", time},
                              {"from", from},
                              {"to", to},
                              {"nblocks", n},
                              {"max", max}});
}

} // namespace

TEST(DefragRecords, HexMapsDecodeTwoDigitsAByteWithOtherCharactersAsZero)
{
    // A lone last digit is the high half of its byte ("7" gives 0x70), and a bad character zeroes
    // only its own half ("Ab-9" gives 0xAB, 0x09).
    const struct
    {
        const char *hex;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"", {}},
        {"00FF", {0x00, 0xFF}},
        {"0aFf", {0x0A, 0xFF}},
        {"zz1G", {0x00, 0x10}},
        {"Ab-9", {0xAB, 0x09}},
        {"7", {0x70}},
    };
    for (const auto &c : cases) {
        // The byte already there must survive: decoding appends to the buffer, as a map arrives in
        // several DATA records.
        std::vector<uint8_t> out{0x55};
        decodeHexMap(c.hex, out);
        std::vector<uint8_t> expected{0x55};
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(out, expected) << c.hex;
    }
}

TEST(DefragRecords, FileRecordsBecomeResultDictionaries)
{
    std::vector<std::string> log;
    auto logger = [&](unsigned, const std::string &t) { log.push_back(t); };
    ScanState state;
    state.blockSize = 4096;

    Value r = Value::dictionary({});
    // A name ending in a backslash is escaped as two before its comma.
    ASSERT_EQ(handleFileScanLine(
                  R"(SCAN,FILE,2,31,/Docs/a\\,1000,2000,3000,54455854,74747874,10,3,20,2,99)",
                  state,
                  r,
                  logger),
              1);
    EXPECT_EQ(r["parentCNID"].toInt64(), 2);
    EXPECT_EQ(r["CNID"].toInt64(), 31);
    // With no mount point set, the path loses its leading slash.
    EXPECT_EQ(r["fspath"].toString(), "Docs/a\\");
    EXPECT_EQ(r["display_name"].toString(), "a\\");
    EXPECT_EQ(r["createDate"].toDate().unixTime(), 1000);
    EXPECT_EQ(r["accessDate"].toDate().unixTime(), 3000);
    EXPECT_EQ(r["typeCode"].toUInt64(), 0x54455854u);
    EXPECT_EQ(r["creatorCode"].toUInt64(), 0x74747874u);
    EXPECT_EQ(r["extents"], Value::array({10, 3, 20, 2})); // the odd last field is dropped
    // The extents are pairs of start and length: 3 + 2 blocks of 4096 bytes.
    EXPECT_EQ(r["size"].toUInt64(), 5u * 4096);

    Value n = Value::dictionary({});
    ASSERT_EQ(
        handleFileScanLine(R"(SCAN,FILE,2,32,/x\xC0\x80y\,z:w,1,2,3,0,0,5,1)", state, n, logger),
        1);
    // The escaped bytes C0 80 stand for a NUL inside the name. The length of 7 is given because a
    // string built from the literal alone would end at that NUL.
    EXPECT_EQ(n["fspath"].toString(), std::string("x\0y,z:w", 7));
    // Only the display name turns ':' into '/'; the path keeps the colon.
    EXPECT_EQ(n["display_name"].toString(), std::string("x\0y,z/w", 7));

    state.mountPoint = "/mnt/vol";
    // A block size of zero falls back to 4096, so the 2 blocks below still give 8192 bytes.
    state.blockSize = 0;
    Value m = Value::dictionary({});
    ASSERT_EQ(handleFileScanLine("SCAN,FILE,2,33,/a/b,1,2,3,0,0,7,2", state, m, logger), 1);
    EXPECT_EQ(m["fspath"].toString(), "/mnt/vol/a/b");
    EXPECT_EQ(m["size"].toUInt64(), 2u * 4096);

    // Answers for lines that fill in nothing: 1 for a file record passed over as incomplete, 0 for
    // the end of the scan, -1 for a line that is not a valid scan record here. The dictionary must
    // stay empty in each case.
    const struct
    {
        const char *line;
        int answer;
    } others[] = {
        {"SCAN,FILE,2,34,/a,1,2,3,0", 1},          // fewer than 8 fields
        {"SCAN,FILE,2,34,,1,2,3,0,0,1,1", 1},      // an empty field
        {"SCAN,FILE,0,34,/a,1,2,3,0,0,1,1", -1},   // no parent
        {"SCAN,FILE,2,34,name,1,2,3,0,0,1,1", -1}, // not a full path
        {"SCAN,PROGRESS,50", -1},
        {"SCAN,DONE", 0},
        {"FRAGINFO,DONE", -1},
    };
    for (const auto &o : others) {
        Value v = Value::dictionary({});
        EXPECT_EQ(handleFileScanLine(o.line, state, v, logger), o.answer) << o.line;
        EXPECT_EQ(v.size(), 0u) << o.line;
    }
}

TEST(DefragRecords, ContiguousMovesMergeUpTo2047Blocks)
{
    MoveMerger merger;
    EXPECT_FALSE(merger.add(move(1, 100, 5, 10, 900)));
    // Follows the first move on both sides: 100 + 10 = 110 and 5 + 10 = 15. It is held back, so
    // add() returns nothing yet.
    EXPECT_FALSE(merger.add(move(2, 110, 15, 20, 900)));
    auto sent = merger.add(move(3, 130, 35, 2020, 900)); // 30 + 2020 > 2047
    ASSERT_TRUE(sent);
    // The merged move has the start blocks of the first, the time of the last and the sum of the
    // lengths, 10 + 20. The move that did not fit is now the one held.
    EXPECT_EQ(*sent, move(2, 100, 5, 30, 900));
    sent = merger.add(move(4, 5000, 6000, 1, 900)); // not contiguous
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, move(3, 130, 35, 2020, 900));
    // The last move comes out only through flush(), which then leaves the merger empty.
    EXPECT_EQ(merger.flush(), move(4, 5000, 6000, 1, 900));
    EXPECT_FALSE(merger.flush());
}

TEST_F(DefragDriverTest, DefragmentSendsMergedMovesAndEnds)
{
    // The first two records join into 30 blocks; the third would make 2050, so it stays apart and
    // is sent when DONE arrives.
    script("DEFRAG.out",
           "DEFRAG,START\nDEFRAG,PROGRESS,10,100,5,10,500\nDEFRAG,PROGRESS,20,110,15,20,500\n"
           "DEFRAG,PROGRESS,30,130,35,2020,500\nDEFRAG,DONE\n");
    const auto results = run(false, Value::dictionary({{"localizedStringsPath", "/s/L.strings"}}));
    EXPECT_EQ(results,
              (std::vector<Value>{move(20, 100, 5, 30, 500), move(30, 130, 35, 2020, 500)}));
    EXPECT_EQ(commands(), std::vector<std::string>{"DEFRAG"});
    EXPECT_EQ(argv(), (std::vector<std::string>{"-s", "/s/L.strings", "/dev/sdz9"}));
}

TEST_F(DefragDriverTest, CompactSendsCompact)
{
    script("COMPACT.out", "COMPACT,START\nCOMPACT,DONE\n");
    const auto results = run(false, Value::dictionary({{"compact", true}}));
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(commands(), std::vector<std::string>{"COMPACT"});
}

TEST_F(DefragDriverTest, CommandLinesCarryTheirOptions)
{
    script("FRAGINFO.out", "FRAGINFO,1,2,0\nFRAGINFO,DONE\n");
    // Size 0 leaves out the bitmap, and the scripted percentage of 0 leaves out the file scan, so
    // FRAGINFO is the only command that needs a script.
    run(true, Value::dictionary({{"lowpri", true}, {"size", 0}}));
    EXPECT_EQ(argv(), (std::vector<std::string>{"-L", "/dev/sdz9"}));

    // The minimal system adds --safe-boot; no strings path, no -s.
    std::vector<std::string> argvSafe;
    auto c = DefragController::controllerWithDevice("sdz9", environment(true));
    c->setStringsFile("/x/Localizable.strings");
    // The empty string and the number are dropped from the parameters. The tool's path comes first
    // here, while the argv file lacks it because the stub records only "$@".
    EXPECT_EQ(c->argumentsWithParameters({Value("-L"), Value(""), Value(5), Value("/dev/sdz9")}),
              (std::vector<std::string>{
                  m_tool, "-s", "/x/Localizable.strings", "--safe-boot", "-L", "/dev/sdz9"}));
}

TEST_F(DefragDriverTest, BitmapThenFragmentationRunOnOneTool)
{
    // The two DATA records decode to 2 bytes each ("zz1" to 0x00, 0x10), which makes up the
    // announced LENGTH of 4. The block numbers carry C-style prefixes: 0x20 is 32 and 017 is octal
    // for 15.
    script("BITMAP.out",
           "BITMAP,START\nBITMAP,LENGTH,4\nBITMAP,DATA,0aFf\nBITMAP,DATA,zz1\n"
           "BITMAP,FIRSTUNUSEDBLOCK,0x20\nBITMAP,LASTUSEDBLOCK,017\nBITMAP,DONE\n");
    script("FRAGINFO.out", "FRAGINFO,START\nFRAGINFO,40,400,10\nFRAGINFO,DONE\n");
    // The /short record has too few fields and gives an empty result, which nonEmpty() removes;
    // that leaves the map, the fragmentation and one file.
    script("SCAN.out",
           "SCAN,START\nSCAN,FILE,2,20,/f,1,2,3,0,0,10,1,20,1\nSCAN,FILE,2,21,/short,1\n"
           "SCAN,DONE\n");
    const auto results = nonEmpty(run(true, Value::dictionary({{"size", 8}, {"fragInfo", true}})));
    EXPECT_EQ(
        commands(),
        (std::vector<std::string>{"BITMAP -m 8", "FRAGINFO", "SCAN --full-paths --frag-only"}));
    // One launch for three commands: the same process answers them all.
    EXPECT_EQ(linesOf(m_dir.file("launches")).size(), 1u);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]["data"].toData(), (Value::Data{0x0A, 0xFF, 0x00, 0x10}));
    EXPECT_EQ(results[0]["firstunused"].toUInt64(), 0x20u);
    EXPECT_EQ(results[0]["lastused"].toUInt64(), 15u);
    EXPECT_EQ(results[0]["metadataZone_startBlock"].toUInt64(), 100u);
    EXPECT_EQ(results[0]["metadataZone_endBlock"].toUInt64(), 149u);
    EXPECT_EQ(
        results[1],
        Value::dictionary(
            {{"fragInfo", true}, {"fragBlocks", 40u}, {"totalBlocks", 400u}, {"fragPercent", 10}}));
    EXPECT_EQ(results[2]["fspath"].toString(), "f");
    EXPECT_EQ(results[2]["size"].toUInt64(), 2u * 8192);
}

TEST_F(DefragDriverTest, FragmentationAloneAndWithoutFileLists)
{
    // The file scan follows only when the percentage is above 0 and noFragFiles is not set. A
    // negative size skips the bitmap just as 0 does.
    const struct
    {
        const char *what;
        Value request;
        const char *fragLine;
        std::vector<std::string> commands;
    } cases[] = {
        {"size 0 runs only FRAGINFO",
         Value::dictionary({{"size", 0}, {"fragInfo", true}}),
         "FRAGINFO,1,2,50",
         {"FRAGINFO", "SCAN --full-paths --frag-only"}},
        {"noFragFiles",
         Value::dictionary({{"size", 0}, {"noFragFiles", true}}),
         "FRAGINFO,1,2,50",
         {"FRAGINFO"}},
        {"fragPercent 0", Value::dictionary({{"size", -3}}), "FRAGINFO,0,2,0", {"FRAGINFO"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(m_dir.file("commands").c_str());
        script("FRAGINFO.out", std::string(c.fragLine) + "\nFRAGINFO,DONE\n");
        script("SCAN.out", "SCAN,DONE\n");
        const auto results = nonEmpty(run(true, c.request));
        EXPECT_EQ(commands(), c.commands);
        // The scan script holds only DONE, so the fragmentation record is the sole result even
        // where a scan runs.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0]["fragInfo"].toBool());
        EXPECT_FALSE(results[0].contains("error"));
    }
}

TEST_F(DefragDriverTest, RunsThatStopBeforeTheirLastRecordFail)
{
    // Each case breaks the run at another point: before READY, inside a map, after an error record
    // that DONE still follows, by exit status, by signal, and between FRAGINFO and the end of the
    // scan. An info of nullptr means the tool gave no message to compare.
    const struct
    {
        const char *what;
        bool bitmap;
        Value request;
        std::string file, text;
        const char *info;
    } cases[] = {
        {"cannot open the volume",
         true,
         Value::dictionary({{"size", 1}}),
         "start.sh",
         "echo 'ERROR,Cannot open /dev/sdz9.'; exit 1\n",
         "Cannot open /dev/sdz9."},
        {"a map cut short",
         true,
         Value::dictionary({{"size", 1}}),
         "BITMAP.sh",
         "echo BITMAP,START; echo BITMAP,DATA,FF; exit 0\n",
         nullptr},
        {"a map after an error",
         true,
         Value::dictionary({{"size", 1}}),
         "BITMAP.out",
         "BITMAP,ERROR,The bitmap could not be read.\nBITMAP,DONE\n",
         "The bitmap could not be read."},
        {"exits non-zero", false, Value::dictionary({}), "DEFRAG.sh", "exit 3\n", nullptr},
        {"killed", true, Value::dictionary({{"size", 0}}), "FRAGINFO.sh", "kill -9 $$\n", nullptr},
        {"files cut short", true, Value::dictionary({{"size", 0}}), "SCAN.sh", "exit 0\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one folder, so a script left by the case before would break the next run
        // at the wrong place.
        for (const char *f : {"start.sh", "BITMAP.out", "DEFRAG.sh", "FRAGINFO.sh", "SCAN.sh"})
            ::unlink(m_dir.file(f).c_str());
        // The percentage of 3 is above 0, so the fragmentation runs go on to ask for SCAN, which
        // the last case needs.
        script("FRAGINFO.out", "FRAGINFO,1,2,3\nFRAGINFO,DONE\n");
        script(c.file, c.text);
        const auto results = nonEmpty(run(c.bitmap, c.request));
        ASSERT_FALSE(results.empty());
        // The failure is the last result; records read before the break may come ahead of it.
        EXPECT_EQ(results.back()["error"].toString(), "failed");
        if (c.info) {
            EXPECT_EQ(results.back()["info"].toString(), c.info);
        }
    }
}

TEST_F(DefragDriverTest, AMissingToolFails)
{
    ::unlink(m_tool.c_str());
    const auto results = run(false, Value::dictionary({}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["error"].toString(), "failed");
}

TEST_F(DefragDriverTest, AStopRequestInterruptsTheToolAndEndsWithoutFailure)
{
    // There is no DONE, so the operation can't end by itself. The second move does not continue
    // the first, which pushes the first out as result 1, the one that asks for the stop.
    script("DEFRAG.out", "DEFRAG,START\nDEFRAG,PROGRESS,1,1,2,3,9\nDEFRAG,PROGRESS,2,50,60,3,9\n");
    // The stub then waits for its next command until the interrupt comes.
    const auto start = std::chrono::steady_clock::now();
    const auto results = run(false, Value::dictionary({}), 1);
    // Well under the 10 seconds run() would wait, so the end must come from the interrupt.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Neither an error for the interrupted tool nor the second move, still held for merging, is
    // delivered after the stop.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], move(1, 1, 2, 3, 9));
}
