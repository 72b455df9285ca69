// The option syntax: the parser on word lists, and the real start function
// on real argument vectors (a test program started with execve).

#include "framework/options.h"
#include "platform/spawn.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kr;

namespace {

// One table of word lists is checked twice: by calling parseOptions() in this process, and by
// starting a child program with the same words and comparing everything it prints.
// expectedOutput() builds the child's text from the argument count and the expected dictionary, so
// a row added to kCases is covered both ways. Separate tests look at argv[0] and at words that are
// not valid UTF-8.
struct OptionCase
{
    std::vector<std::string> words; // after argv[0]
    OptionDictionary expected;
};

// An option without a value gets its own name as value. The next word becomes the value unless it
// starts with a dash, and a lone "=" may stand between them; with nothing after that "=" there is
// no entry. A word that is neither an option nor a value ends the parse, as does "--": in "-a b c
// -d" the word c stops it, so d is missing. Dashes and white space around names are trimmed, as is
// white space around values, and a repeated key keeps its last value.
const std::vector<OptionCase> kCases = {
    // The examples of the syntax.
    {{"-s"}, {{"s", "s"}}},
    {{"-key=value"}, {{"key", "value"}}},
    {{"--key", "=", "value"}, {{"key", "value"}}},
    {{"-key", "value", "-v"}, {{"key", "value"}, {"v", "v"}}},
    {{"-a", "-b"}, {{"a", "a"}, {"b", "b"}}},
    {{"name=value"}, {{"name", "value"}}},
    {{"-a=1=2"}, {{"a", "1=2"}}},
    {{"-a="}, {{"a", ""}}},
    {{"file", "-a"}, {}},
    {{"-a", "--", "-b"}, {{"a", "a"}}},
    {{"-key", "="}, {}},
    {{"-k", "one", "-k", "two"}, {{"k", "two"}}},
    // Edge cases.
    {{}, {}},
    {{"-"}, {{"", ""}}},
    {{"-="}, {{"", ""}}},
    {{"-key=-x"}, {{"key", "-x"}}},
    {{"-key", "-x"}, {{"key", "key"}, {"x", "x"}}},
    {{"--pad- ", " spaced value "}, {{"pad", "spaced value"}}},
    {{" -x"}, {}},
    {{"- -v- -"}, {{"v", "v"}}},
    {{"-tool-path", "/x"}, {{"tool-path", "/x"}}},
    {{"-a", "=", "b", "c", "-d"}, {{"a", "b"}}},
    {{"-a", "b", "c", "-d"}, {{"a", "b"}}},
    {{"--"}, {}},
    {{"-a", "x=y"}, {{"a", "x=y"}}},
    {{"-v", "-v-", "--v"}, {{"v", "v"}}},
    {{"-k=\n v \t"}, {{"k", "v"}}},
};

TEST(Options, TableOfWordLists)
{
    for (const auto &c : kCases) {
        std::vector<std::string> words = {"prog"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        auto parsed = parseOptions(words);
        ASSERT_TRUE(parsed.has_value());
        std::string shown;
        for (const auto &w : c.words)
            shown += "[" + w + "] ";
        EXPECT_EQ(*parsed, c.expected) << "words: " << shown;
    }
}

TEST(Options, ArgvZeroIsNeverAnOption)
{
    auto parsed = parseOptions({"-zero=1"});
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->empty());
    // A list without even a program name is no error either; it gives an empty dictionary.
    auto none = parseOptions({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Runs the test program with `words` after argv[0] and answers what it
// printed.
CapturedOutput runApp(const std::vector<std::string> &words, const std::string &mode = "options")
{
    SpawnOptions options;
    options.argv = {KR_FRAMEWORK_APP};
    options.argv.insert(options.argv.end(), words.begin(), words.end());
    options.environment = std::vector<std::string>{"KR_APP_MODE=" + mode, "PATH=/usr/bin:/bin"};
    auto result = captureOutput(options);
    EXPECT_TRUE(result) << (result ? "" : result.error().describe());
    // A failed start has been reported above; the empty output lets the caller's comparison fail
    // without reading a missing result.
    return result ? *result : CapturedOutput{};
}

std::string expectedOutput(size_t argc, const OptionDictionary &options)
{
    // The count includes argv[0], so callers pass the number of words plus one. For "-s" the text
    // is "ARGC 2", "OPT [s]=[s]" and "END", each on its own line.
    std::string out = "ARGC " + std::to_string(argc) + "\n";
    for (const auto &[k, v] : options)
        out += "OPT [" + k + "]=[" + v + "]\n";
    return out + "END\n";
}

TEST(Options, RealArgumentVectorsThroughTheStartFunction)
{
    for (const auto &c : kCases) {
        auto run = runApp(c.words);
        EXPECT_TRUE(run.status.success()) << run.err;
        // The will-terminate hook prints its line after the options.
        EXPECT_EQ(run.out,
                  expectedOutput(c.words.size() + 1, c.expected) + "WILL-TERMINATE main=1\n")
            << run.err;
    }
}

TEST(Options, WordThatIsNotUtf8EndsTheArgumentArray)
{
    // "\xff" is never valid UTF-8; the words before it still count.
    auto run = runApp({"-a", "1", "-bad\xff", "-c"});
    EXPECT_TRUE(run.status.success()) << run.err;
    // Three arguments remain: the program name, "-a" and "1". The valid "-c" is lost too, since it
    // comes after the bad word.
    EXPECT_EQ(run.out, expectedOutput(3, {{"a", "1"}}) + "WILL-TERMINATE main=1\n");

    // The byte c3 opens a two-byte sequence, but 28 is a plain "(" and cannot continue it. As the
    // first word it leaves only argv[0].
    auto first = runApp({"\xc3\x28", "-a"});
    EXPECT_EQ(first.out, expectedOutput(1, {}) + "WILL-TERMINATE main=1\n");

    // Valid multi-byte words are kept.
    auto utf8 = runApp({"-name=Jürgen"});
    EXPECT_EQ(utf8.out, expectedOutput(2, {{"name", "Jürgen"}}) + "WILL-TERMINATE main=1\n");
}

} // namespace
