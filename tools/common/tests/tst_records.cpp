/*
 * Checks the one-line records that tools print, the exit status derived from an error code, and
 * option parsing. Records go into a MemoryRecordSink, which keeps each line with its stream for
 * comparison.
 */
#include "tools/common/options.h"
#include "tools/common/records.h"

#include <gtest/gtest.h>

using namespace kr::toolcommon;

TEST(Records, ErrorAndWarnGoToTheErrorStreamWithTheirCode)
{
    MemoryRecordSink sink;
    writeError(sink, 0x2000005, "Read failed, at 512.");
    writeWarn(sink, 22, "odd");
    ASSERT_EQ(sink.lines().size(), 2u);
    EXPECT_EQ(sink.lines()[0].stream, Stream::Err);
    // The code is printed in decimal (0x2000005 is 33554437), and the comma inside the text is not
    // escaped.
    EXPECT_EQ(sink.lines()[0].text, "ERROR,33554437,Read failed, at 512.");
    EXPECT_EQ(sink.lines()[1].text, "WARN,22,odd");
    // The high bits fall away: 0x2000005 leaves 5.
    EXPECT_EQ(exitStatusForCode(0x2000005), 5);
    EXPECT_EQ(exitStatusForCode(0x4000000 | 79), 79);
    EXPECT_EQ(exitStatusForCode(ToolCode::Mounted), 16);
}

TEST(Records, LongTextsAreCutAtACharacterAndStayOneLine)
{
    MemoryRecordSink sink;
    // The two-byte character fills bytes 4095 and 4096, so a plain cut at 4095 would split it. It
    // is dropped whole, leaving 4094; the "ERROR,5," prefix is not counted.
    std::string text(4094, 'a');
    text += "\xC3\xA9tail"; // 'é' straddles the 4095-byte limit
    writeError(sink, 5, text);
    const std::string &line = sink.lines()[0].text;
    EXPECT_EQ(line, "ERROR,5," + std::string(4094, 'a'));

    writeWarn(sink, 5, "two\nlines\r");
    EXPECT_EQ(sink.lines()[1].text, "WARN,5,two lines ");
}

TEST(Options, ParsesInThePosixManner)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string expectLetters;
        std::vector<std::string> operands;
        bool error;
    };
    const Case cases[] = {
        {{"-B", "/b", "-Ls", "-t5", "/dev/x"}, "BLst", {"/dev/x"}, false},
        {{"-z", "--", "-s"}, "z", {"-s"}, false},
        {{"/dev/x", "-s"}, "", {"/dev/x", "-s"}, false}, // no reordering
        {{"-q", "/dev/x"}, "", {}, true},
        {{"-t"}, "", {}, true},
    };
    for (const Case &c : cases) {
        // A colon marks a letter that takes a value, so -q fails as unknown and the final -t for
        // want of its value.
        ParsedCommandLine p = parseOptions(c.args, "B:Lb:erst:z");
        std::string letters;
        for (const auto &o : p.options)
            letters += o.letter;
        EXPECT_EQ(p.error.has_value(), c.error) << c.args[0];
        if (c.error)
            continue;
        EXPECT_EQ(letters, c.expectLetters);
        EXPECT_EQ(p.operands, c.operands);
    }
    EXPECT_EQ(parseOptions({"-t5"}, "t:").options[0].value, "5");
    // Parsing skips the leading blank and stops at the x.
    EXPECT_EQ(parseDecimal(" -5x"), -5);
    EXPECT_EQ(parseDecimal("abc"), 0);
}
