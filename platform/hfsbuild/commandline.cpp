/*
 * Runs two command-line tools, one that makes an HFS Plus volume and one that checks it, as
 * functions that print to the given streams and return the exit status. newfsMain reads all
 * options first, then starts from the recipe's spec or the default one, lays the options over it,
 * builds the volume and writes the manifest last. verifyMain opens the image, prints the table and
 * turns the findings into a status. Status 1 means bad usage or a recipe that does not parse in
 * newfsMain, but findings in verifyMain; 2 covers file and build errors in the first, and bad
 * usage or an image that cannot be opened in the second.
 */
#include "platform/hfsbuild/commandline.h"

#include "platform/fileio.h"
#include "platform/hfsbuild/recipe.h"
#include "platform/hfsbuild/verifier.h"
#include "platform/hfsbuild/volumebuilder.h"

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace kr::hfsbuild {

namespace {

// "/dev/rdisk2s1" names the raw node on the original platform; here the
// block device is the same node without the "r".
std::string devicePath(const std::string &path)
{
    struct stat st
    {};
    // Only a path that cannot be found is rewritten, so an existing node whose name happens to
    // start with r is kept. "/dev/rdisk2s1" loses its first six characters and becomes
    // "/dev/disk2s1". The new path is not checked here.
    if (path.rfind("/dev/r", 0) == 0 && path.size() > 6 && ::stat(path.c_str(), &st) != 0)
        return "/dev/" + path.substr(6);
    return path;
}

// Now in HFS seconds (since 1904-01-01 00:00 UTC).
uint32_t hfsDateNow()
{
    constexpr int64_t kHfsEpochOffset = 2082844800; // 1904 to 1970
    return uint32_t(int64_t(std::time(nullptr)) + kHfsEpochOffset);
}

} // namespace

int newfsMain(int argc, char **argv, std::ostream &out, std::ostream &err)
{
    // argv[0] is skipped, so argc must be at least 1.
    std::vector<std::string> args(argv + 1, argv + argc);
    bool caseSensitive = false, journaled = false, wrapper = false, claimHeld = false;
    std::string name, recipe, manifest, target;
    // Zero means "not given" for the journal, block and volume sizes: an explicit 0 leaves the
    // spec's own value in place.
    uint64_t journalSize = 0, blockSize = 0, size = 0, offset = 0;
    // Kept apart from name so that an empty name given with -v still replaces the recipe's.
    bool haveName = false;
    auto usage = [&](const std::string &why) {
        err << "newfs_hfs: " << why << "\n"
            << "usage: newfs_hfs [-s] [-J [size]] [-v name] [-b block-size] [--size bytes] "
               "[--offset bytes] [--wrapper] [--recipe file] [--manifest file] [--claim-held] "
               "device\n"
            << "  --claim-held  korvaned holds the disk's exclusive open for this run: the\n"
               "                device is opened without O_EXCL (a mounted one is still\n"
               "                refused)\n";
        return 1;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Takes the next argument as a size and moves i past it, so the loop does not see it again
        // as an option or device. On failure v keeps its old value.
        auto value = [&](uint64_t &v) -> bool {
            if (i + 1 >= args.size())
                return false;
            auto s = parseSize(args[++i]);
            if (!s)
                return false;
            v = *s;
            return true;
        };
        if (a == "-s") {
            caseSensitive = true;
        } else if (a == "-J") {
            journaled = true;
            // An optional size: taken only when it parses and is not the
            // last operand (the device).
            if (i + 2 < args.size() && parseSize(args[i + 1]).ok()) {
                // For "-J 1024 disk" at the start, i + 2 is 2 and there are 3 arguments, so 1024
                // is the size if it parses. For "-J 1024" alone the test fails and 1024 is left to
                // be the device.
                journalSize = *parseSize(args[++i]);
            }
        } else if (a == "-v") {
            if (i + 1 >= args.size())
                return usage("-v needs a name");
            name = args[++i];
            haveName = true;
        } else if (a == "-b") {
            if (!value(blockSize))
                return usage("-b needs a block size");
        } else if (a == "--size") {
            if (!value(size))
                return usage("--size needs a size");
        } else if (a == "--offset") {
            if (!value(offset))
                return usage("--offset needs a size");
        } else if (a == "--wrapper") {
            wrapper = true;
        } else if (a == "--claim-held") {
            claimHeld = true;
        } else if (a == "--recipe") {
            if (i + 1 >= args.size())
                return usage("--recipe needs a file");
            recipe = args[++i];
        } else if (a == "--manifest") {
            if (i + 1 >= args.size())
                return usage("--manifest needs a file");
            manifest = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            return usage("unknown option " + a);
        } else if (target.empty()) {
            target = a;
        } else {
            return usage("more than one device given");
        }
    }
    if (target.empty())
        return usage("no device given");

    VolumeSpec spec;
    if (!recipe.empty()) {
        auto text = readFileText(recipe);
        if (!text) {
            err << "newfs_hfs: " << text.error().describe() << "\n";
            return 2;
        }
        auto parsed = parseRecipe(*text);
        if (!parsed) {
            err << "newfs_hfs: " << parsed.error().describe() << "\n";
            return 1;
        }
        spec = std::move(*parsed);
    }
    // Switches such as this one can only turn a feature on; a recipe that already asks for it
    // cannot be overruled from the command line.
    if (caseSensitive) {
        spec.hfsx = true;
        spec.caseSensitive = true;
    }
    if (journaled) {
        spec.journaled = true;
        if (journalSize)
            spec.journalBytes = journalSize;
    }
    // A volume made for use (no recipe) carries the time it was made;
    // recipes keep their fixed date, so test images stay reproducible.
    if (recipe.empty() && spec.date == 0)
        spec.date = hfsDateNow();
    if (wrapper)
        spec.wrapper = true;
    if (haveName)
        spec.name = name;
    if (blockSize)
        spec.blockSize = uint32_t(blockSize);
    if (size)
        spec.sizeBytes = size;

    Target t;
    t.path = devicePath(target);
    t.offset = offset;
    t.claimHeld = claimHeld;
    auto m = buildVolume(spec, t);
    if (!m) {
        err << "newfs_hfs: " << m.error().describe() << "\n";
        return 2;
    }
    // The volume is already built at this point, so status 2 from a failed manifest does not mean
    // that the device was left untouched.
    if (!manifest.empty()) {
        if (auto s = writeFileAtomic(manifest, m->text()); !s) {
            err << "newfs_hfs: " << s.error().describe() << "\n";
            return 2;
        }
    }
    // The shift counts whole units of 1048576 bytes and rounds down. The path shown is the one
    // devicePath() settled on, which may differ from the argument.
    out << "Initialized " << t.path << " as a " << (m->volumeBytes >> 20) << " MB "
        << (spec.caseSensitive ? "case-sensitive HFSX"
            : spec.hfsx        ? "HFSX"
                               : "HFS Plus")
        << " volume" << (spec.journaled ? " with a journal" : "") << "\n";
    return 0;
}

int verifyMain(int argc, char **argv, std::ostream &out, std::ostream &err)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    uint64_t offset = 0, size = 0;
    std::string target;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Answers at once and needs no image, but a bad argument placed before it still ends the
        // run first.
        if (a == "--codes") {
            for (const auto &c : findingCodes())
                out << c.code << "\t" << c.meaning << "\n";
            return 0;
        }
        // When either option comes last and has no value, this test fails and the next branch
        // reports it as an unknown option.
        if ((a == "--offset" || a == "--size") && i + 1 < args.size()) {
            auto v = parseSize(args[++i]);
            if (!v) {
                err << "hfsverify: bad " << a << "\n";
                return 2;
            }
            (a == "--offset" ? offset : size) = *v;
        } else if (!a.empty() && a[0] == '-') {
            err << "hfsverify: unknown option " << a << "\n";
            return 2;
        } else {
            target = a;
        }
    }
    if (target.empty()) {
        err << "usage: hfsverify [--offset bytes] [--size bytes] [--codes] image\n";
        return 2;
    }
    auto v = Verifier::open(devicePath(target), offset, size);
    if (!v) {
        err << "hfsverify: " << v.error().describe() << "\n";
        return 2;
    }
    // The table is printed whether or not there are findings; f only decides between status 0 and
    // 1.
    const auto &f = v->verify();
    out << v->table();
    return f.empty() ? 0 : 1;
}

} // namespace kr::hfsbuild
