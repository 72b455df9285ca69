// plutil -lint against Python's plistlib as the independent reader.

#include "tests/support/command.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"
#include "tools/plutil/plutil.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::test;

namespace {

// plistlib.load raises on a file it cannot parse, which gives the interpreter a nonzero exit
// status, so ok() carries its verdict.
bool pythonReads(const std::string &path)
{
    return runCommand("python3 -c 'import plistlib,sys; plistlib.load(open(sys.argv[1],\"rb\"))' "
                      + shellQuote(path))
        .ok();
}

} // namespace

// Runs the built program once over two good files and three damaged or foreign ones, then compares
// its verdict on each with that of plistlib instead of a fixed list.
TEST(Plutil, LintAgreesWithPlistlib)
{
    KR_REQUIRE_PROGRAM("python3");
    TempDir dir;
    const std::string xml = dir.file("a.plist"), bin = dir.file("b.plist"),
                      cut = dir.file("c.plist"), junk = dir.file("d.plist"),
                      badBin = dir.file("e.plist");
    // The last ten bytes are cut from the second binary copy, so it keeps its bplist00 header, and
    // takes the binary branch, but has a broken trailer.
    ASSERT_TRUE(runCommand("python3 -c 'import plistlib; d={\"k\": [1, 2.5, True, \"t\"]}; "
                           "open(\""
                           + xml
                           + "\",\"wb\").write(plistlib.dumps(d)); "
                             "b=plistlib.dumps(d, fmt=plistlib.FMT_BINARY); "
                             "open(\""
                           + bin
                           + "\",\"wb\").write(b); "
                             "open(\""
                           + badBin + "\",\"wb\").write(b[:-10])'")
                    .ok());
    {
        std::ifstream in(xml);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The temporary streams close at the end of their statements, so both files are complete
        // before the command runs.
        std::ofstream(cut) << text.substr(0, text.size() / 2);
        std::ofstream(junk) << "not a property list";
    }
    auto r
        = runCommand(std::string(KR_PLUTIL) + " -lint " + shellQuote(xml) + " " + shellQuote(bin)
                     + " " + shellQuote(cut) + " " + shellQuote(junk) + " " + shellQuote(badBin));
    EXPECT_EQ(r.status, 1);
    std::istringstream lines(r.out);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);)
        got.push_back(l);
    // Must stop the test on failure, as the loop below indexes got up to 4.
    ASSERT_EQ(got.size(), 5u) << r.out;
    const std::string files[] = {xml, bin, cut, junk, badBin};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(got[i].rfind(files[i] + ": ", 0), 0u) << got[i];
        const bool ok = got[i] == files[i] + ": OK";
        EXPECT_EQ(ok, pythonReads(files[i])) << got[i];
    }
    EXPECT_TRUE(runCommand(std::string(KR_PLUTIL) + " -lint " + shellQuote(xml)).ok());
}

// Calls lintLine directly for an empty file, a missing one and a directory, which is there but is
// not a regular file; the usage error is checked through the real program for its exit status.
TEST(Plutil, UnreadableAndOddFilesAreReportedOneLineEach)
{
    TempDir dir;
    std::ofstream(dir.file("empty.plist")).flush();
    // Starts true so that the first EXPECT_FALSE shows that lintLine wrote to it.
    bool ok = true;
    EXPECT_EQ(plutil::lintLine(dir.file("empty.plist"), &ok),
              dir.file("empty.plist") + ": empty file");
    EXPECT_FALSE(ok);
    EXPECT_EQ(plutil::lintLine(dir.file("absent"), &ok).rfind(dir.file("absent") + ": ", 0), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(plutil::lintLine(dir.path(), &ok).rfind(dir.path() + ": ", 0), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(runCommand(std::string(KR_PLUTIL) + " -p x").status, 2);
}
