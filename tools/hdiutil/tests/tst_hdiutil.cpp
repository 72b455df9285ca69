/*
 * Tests the parser, the three verbs and the built program. Most cases call the functions
 * in-process, with printers that collect output in a Lines object and folders made in a TempDir.
 * convert() is given a fake ImageService, so its progress and outcome are scripted and no daemon
 * is needed. The last test runs the executable itself, using the folder one command made as input
 * to the next.
 */
#include "tests/support/testbed.h"
#include "tools/hdiutil/hdiutil.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::hdiutil {
namespace {

using test::TempDir;

// Collects what a verb prints, one element per line. The printers capture `this`, so the object
// must outlive them and stay where it is.
struct Lines
{
    std::vector<std::string> out, err;
    Printer outPrinter()
    {
        return [this](const std::string &line) { out.push_back(line); };
    }
    Printer errPrinter()
    {
        return [this](const std::string &line) { err.push_back(line); };
    }
};

// A create command line with every option the verb knows and the path last. Tests vary only the
// volume name and the path.
std::vector<std::string> createVector(const std::string &name, const std::string &path)
{
    return {"create",
            "-puppetstrings",
            "-fs",
            "HFS+",
            "-volName",
            name,
            "-megabytes",
            "129",
            "-type",
            "SPARSE",
            "-imageKey",
            "sparse-band-size=32768",
            path};
}

TEST(HdiutilArguments, AValueBeginningWithADashStaysAValue)
{
    std::string error;
    // "-rf" is not an option of create, so parsing would fail if the value were examined as one.
    auto call = parse(createVector("-rf", "/tmp/x.sparseimage"), error);
    ASSERT_TRUE(call) << error;
    EXPECT_EQ(call->verb, "create");
    EXPECT_EQ(call->values["-volName"], "-rf");
    EXPECT_EQ(call->values["-megabytes"], "129");
    EXPECT_EQ(call->values["-imageKey"], "sparse-band-size=32768");
    EXPECT_EQ(call->path, "/tmp/x.sparseimage");

    // The same rule for "-o", here with the path ahead of the options instead of last.
    auto convert = parse(
        {"convert", "/a/img", "-puppetstrings", "-format", "UDRO", "-ov", "-o", "-out"}, error);
    ASSERT_TRUE(convert) << error;
    EXPECT_EQ(convert->values["-o"], "-out");
    EXPECT_EQ(convert->path, "/a/img");
}

TEST(HdiutilArguments, MalformedVectorsAreRefused)
{
    // Each vector breaks one rule, so a refusal points to that rule. The empty one gets the usage
    // line.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"detach", "/a"},
        {"create", "-volName"},                             // value missing
        {"create", "-fs", "HFS+", "-bogus", "/a"},          // unknown option
        {"create", "/a", "/b"},                             // two paths
        {"create", "-volName", "x"},                        // no path
        {"create", "-volName", "x", "-volName", "y", "/a"}, // twice
        {"attach", "/a", "-puppetstrings"},                 // no mount point
        {"convert", "/a", "-format", "UDRO"},               // no output
        {"convert", "/a", "-o", "/b"},                      // no format
        {"attach", "/a", "-mountpoint", "/m", "-mountpoint", "/n"},
    };
    for (const auto &arguments : bad) {
        std::string error;
        EXPECT_FALSE(parse(arguments, error)) << (arguments.empty() ? "" : arguments[0]);
        EXPECT_FALSE(error.empty());
        Lines lines;
        // run() must turn the parse error into status 1 and exactly one error line. No verb is
        // reached, so paths such as "/a" are not touched.
        EXPECT_EQ(run(arguments, lines.outPrinter(), lines.errPrinter()), 1);
        EXPECT_EQ(lines.err.size(), 1u);
    }
}

TEST(HdiutilCreate, MakesAPrivateFolderAndNeverReusesAPath)
{
    TempDir dir;
    const std::string image = dir.file(".UUID.sparseimage");
    // With the umask cleared, nothing in the environment narrows the mode, so the 0700 checked
    // below comes from the tool itself. The old mask is put back before other files are made.
    const mode_t old = ::umask(0);
    Lines lines;
    EXPECT_EQ(run(createVector("Korvane Archive", image), lines.outPrinter(), lines.errPrinter()),
              0);
    ::umask(old);
    struct stat st
    {};
    // lstat() does not follow a link, so a link to a folder would not pass as the folder.
    ASSERT_EQ(::lstat(image.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits, which must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());

    // An existing path, folder or file or link, fails and stays as it was.
    std::ofstream(dir.file("file")) << "keep";
    // The link leads to an existing folder; create must fail on the link's own name.
    ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
    for (const std::string name : {".UUID.sparseimage", "file", "link"}) {
        Lines again;
        EXPECT_EQ(run(createVector("x", dir.file(name)), again.outPrinter(), again.errPrinter()), 1)
            << name;
        EXPECT_EQ(again.err.size(), 1u);
    }
    // The refused create must have left the file's content alone.
    std::ifstream kept(dir.file("file"));
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
}

TEST(HdiutilAttach, AcceptsOnlyAnEmptyFolderOfTheUser)
{
    TempDir dir;
    const std::string empty = dir.file("empty");
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    const std::string full = dir.file("full");
    ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
    std::ofstream(full + "/x") << "x";
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(empty.c_str(), link.c_str()), 0);
    const std::string other = dir.file("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    // Only root can normally give a folder to another owner, so that case is prepared and checked
    // only when the tests run as root.
    const bool root = ::getuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    }

    // Passes the same folder as image and mount point, which is how the tool is meant to be used.
    auto attachAt = [](const std::string &mountPoint, Lines &lines) {
        return run({"attach",
                    mountPoint,
                    "-puppetstrings",
                    "-noverify",
                    "-nobrowse",
                    "-noautoopen",
                    "-mountpoint",
                    mountPoint},
                   lines.outPrinter(),
                   lines.errPrinter());
    };
    Lines ok;
    EXPECT_EQ(attachAt(empty, ok), 0);
    EXPECT_TRUE(ok.err.empty());

    Lines gone;
    EXPECT_EQ(attachAt(dir.file("gone"), gone), 1);
    ASSERT_EQ(gone.err.size(), 1u);
    // The exact text is checked, since a missing folder has a different message from the other
    // refusals.
    EXPECT_EQ(gone.err[0], "Error: failed to create temporary archive location.");

    // One case per check: a folder with an entry, a link, and a plain file. The link leads to the
    // empty folder accepted above, so being a link is the sole reason to refuse it.
    for (const std::string &refused : {full, link, dir.file("full/x")}) {
        Lines lines;
        EXPECT_EQ(attachAt(refused, lines), 1) << refused;
    }
    if (root) {
        Lines lines;
        EXPECT_EQ(attachAt(other, lines), 1);
    }
}

TEST(HdiutilConvert, PrintsTheJobsProgressAndItsOutcome)
{
    struct Case
    {
        bool succeeds;
        int status;
    };
    // Both runs get identical reports and differ only in the outcome, so the progress lines must
    // be the same for success and failure.
    for (const Case c : {Case{true, 0}, Case{false, 1}}) {
        std::string askedFolder, askedArchive;
        ImageService service;
        // Stands in for the daemon: notes the paths it was given, then sends 0, 12.5, 99 and the
        // verification report in that order.
        service.makeImage = [&](const std::string &folder,
                                const std::string &archive,
                                std::function<void(double, bool)> progress,
                                std::string &failure) {
            askedFolder = folder;
            askedArchive = archive;
            progress(0, false);
            progress(12.5, false);
            progress(99, false);
            progress(-1, true);
            if (!c.succeeds)
                failure = "IMAGE";
            return c.succeeds;
        };
        std::string error;
        auto call = parse({"convert",
                           "/v/.U.sparseimage",
                           "-puppetstrings",
                           "-format",
                           "UDRO",
                           "-ov",
                           "-o",
                           "/v/A.sqfs"},
                          error);
        ASSERT_TRUE(call);
        Lines lines;
        EXPECT_EQ(convert(*call, service, lines.outPrinter(), lines.errPrinter()), c.status);
        EXPECT_EQ(askedFolder, "/v/.U.sparseimage");
        EXPECT_EQ(askedArchive, "/v/A.sqfs");
        // The report of 0 leaves no line, so 12.5 comes first. The count is a minimum because
        // success adds a "created:" line after these three and failure does not.
        ASSERT_GE(lines.out.size(), 3u);
        EXPECT_EQ(lines.out[0], "PERCENT:12.500000");
        EXPECT_EQ(lines.out[1], "PERCENT:99.000000");
        EXPECT_EQ(lines.out[2], "PERCENT:-1");
        EXPECT_EQ(lines.err.size(), c.succeeds ? 0u : 1u);
    }

    // Only the read-only format is made.
    std::string error;
    // parse() checks that a format is given, not which one; the refusal has to come from
    // convert().
    auto call = parse({"convert", "/v/i", "-format", "UDZO", "-o", "/v/a"}, error);
    ASSERT_TRUE(call);
    ImageService never;
    // Takes whatever arguments it is called with and fails the test if it is called at all.
    never.makeImage = [](auto &&...) {
        ADD_FAILURE() << "no job for another format";
        return false;
    };
    Lines lines;
    EXPECT_EQ(convert(*call, never, lines.outPrinter(), lines.errPrinter()), 1);
}

TEST(HdiutilProgram, ExitsWithTheVerbsStatus)
{
    TempDir dir;
    const std::string image = dir.file(".U.sparseimage");
    // "-x" is the volume name here, not an unknown option, so the rule is checked through a real
    // command line too.
    auto made = test::runCommand(std::string(KR_HDIUTIL) + " create -puppetstrings -volName -x "
                                 + test::shellQuote(image));
    EXPECT_EQ(made.status, 0) << made.err;
    // The folder now exists, so the same path must fail.
    auto again = test::runCommand(std::string(KR_HDIUTIL) + " create " + test::shellQuote(image));
    EXPECT_EQ(again.status, 1);
    // The failed create left the folder empty and still the user's, which is just what attach
    // requires.
    auto attached = test::runCommand(std::string(KR_HDIUTIL) + " attach " + test::shellQuote(image)
                                     + " -mountpoint " + test::shellQuote(image));
    EXPECT_EQ(attached.status, 0) << attached.err;
}

} // namespace
} // namespace kr::hdiutil
