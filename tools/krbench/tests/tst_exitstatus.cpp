// The failure table of both tools: exit status and error record for each
// way a start can go wrong, in one table.

#include "tools/common/testing/toolfixture.h"
#include "tools/krbench/benchmark.h"
#include "tools/krscan/surfacescan.h"

#include <gtest/gtest.h>

using namespace kr::toolcommon;
using kr::FakeBlockDevice;

namespace {

// Each value is one condition put in place before the tool starts. Tiny acts where the fake device
// is made, the others in the switch; a new value without a case there falls to the default and
// changes nothing.
enum class Setup { None, NotRoot, MountedRw, MountedRo, OpenFails, CountFails, SizeFails, Tiny };

struct Row
{
    // "krscan" selects runKrscan; any other text runs krbench.
    const char *tool;
    std::vector<std::string> args; // "IMG", "DIR" and "MISSING" stand for paths
    Setup setup;
    int status;
    std::string error; // the one "ERROR" record, or "" for none
};

// Most statuses are the system's errno values, such as 13 for EACCES and 25 for ENOTTY. A row
// should break just one rule, since the first failing check decides the outcome: the NotRoot row
// of krbench needs valid options because those are checked earlier. The size 1073742336 is 2^30 +
// 512, a multiple of 512, so only the upper limit can reject it. Rows with status 0 mark the
// combinations that a mount must not block.
const Row rows[] = {
    {"krscan", {}, Setup::None, 22, "ERROR,22,Device path not supplied."},
    {"krscan", {"IMG", "IMG"}, Setup::None, 22, "ERROR,22,Device path not supplied."},
    {"krscan", {"-q", "IMG"}, Setup::None, 22, "ERROR,22,Device path not supplied."},
    {"krscan", {"IMG"}, Setup::NotRoot, 1, ""},
    {"krscan", {"MISSING"}, Setup::None, 2, "ERROR,2,Failed to query device."},
    {"krscan", {"DIR"}, Setup::None, 19, "ERROR,19,File type not supported."},
    {"krscan", {"IMG"}, Setup::MountedRw, 16, "ERROR,16,The device is mounted."},
    {"krscan", {"-L", "IMG"}, Setup::MountedRw, 0, ""},
    {"krscan", {"-L", "-s", "IMG"}, Setup::MountedRw, 16, "ERROR,16,The device is mounted."},
    {"krscan", {"-e", "IMG"}, Setup::MountedRo, 0, ""},
    {"krscan", {"IMG"}, Setup::OpenFails, 13, "ERROR,13,Failed to open the device."},
    {"krscan", {"IMG"}, Setup::CountFails, 25, "ERROR,25,Failed to obtain device block count."},
    {"krscan", {"IMG"}, Setup::SizeFails, 25, "ERROR,25,Failed to obtain device block size."},
    {"krbench", {"-b", "4096", "-t", "0"}, Setup::None, 22, "ERROR,22,Device path not supplied."},
    {"krbench",
     {"-b", "1000", "-t", "0", "IMG"},
     Setup::None,
     22,
     "ERROR,22,Invalid block size (1000)"},
    {"krbench", {"-b", "0", "-t", "0", "IMG"}, Setup::None, 22, "ERROR,22,Invalid block size (0)"},
    {"krbench",
     {"-b", "1073742336", "-t", "0", "IMG"},
     Setup::None,
     22,
     "ERROR,22,Invalid block size (1073742336)"},
    {"krbench", {"-b", "4096", "IMG"}, Setup::None, 22, "ERROR,22,Invalid test (4294967295)."},
    {"krbench", {"-b", "4096", "-t", "4", "IMG"}, Setup::None, 22, "ERROR,22,Invalid test (4)."},
    {"krbench", {"-b", "4096", "-t", "0", "IMG"}, Setup::NotRoot, 1, ""},
    {"krbench",
     {"-b", "4096", "-t", "0", "MISSING"},
     Setup::None,
     2,
     "ERROR,2,Failed to query device."},
    {"krbench",
     {"-b", "4096", "-t", "0", "DIR"},
     Setup::None,
     19,
     "ERROR,19,File type not supported."},
    {"krbench",
     {"-b", "4096", "-t", "1", "IMG"},
     Setup::MountedRw,
     16,
     "ERROR,16,The device is mounted."},
    {"krbench", {"-b", "4096", "-t", "2", "IMG"}, Setup::MountedRw, 0, ""},
    {"krbench", {"-b", "4096", "-t", "3", "IMG"}, Setup::MountedRo, 0, ""},
    {"krbench",
     {"-b", "4096", "-t", "0", "IMG"},
     Setup::OpenFails,
     13,
     "ERROR,13,Failed to open the device."},
    {"krbench",
     {"-b", "4096", "-t", "0", "IMG"},
     Setup::CountFails,
     25,
     "ERROR,25,Failed to obtain device block count."},
    {"krbench",
     {"-b", "4096", "-t", "0", "IMG"},
     Setup::SizeFails,
     25,
     "ERROR,25,Failed to obtain device block size."},
    {"krbench",
     {"-b", "8192", "-t", "0", "IMG"},
     Setup::Tiny,
     27,
     "ERROR,27,The device is smaller than the given block size."},
};

} // namespace

TEST(ExitStatus, EveryFailureOfBothToolsHasItsStatusAndRecord)
{
    // A new fixture and device for each row keep records, faults and mounts from carrying over to
    // the next.
    for (const Row &row : rows) {
        ToolFixture fx;
        // Eight blocks of 512 bytes make 4096 bytes, less than the 8192 the Tiny row asks for; the
        // other rows get 1 MiB.
        auto dev = std::make_shared<FakeBlockDevice>(512, row.setup == Setup::Tiny ? 8 : 2048);
        dev->setLatency(std::chrono::microseconds(10));
        fx.useFake(dev);
        std::vector<std::string> args;
        // The real paths exist only once the fixture does, so the table holds placeholders. Only a
        // whole argument is replaced; options and numbers pass through as they are.
        for (const std::string &a : row.args) {
            if (a == "IMG")
                args.push_back(fx.imagePath());
            else if (a == "DIR")
                args.push_back(fx.dir());
            else if (a == "MISSING")
                args.push_back(fx.dir() + "/missing");
            else
                args.push_back(a);
        }
        switch (row.setup) {
        case Setup::NotRoot:
            fx.env().effectiveUid = 1000;
            break;
        case Setup::MountedRw:
        case Setup::MountedRo: {
            const char *opt = row.setup == Setup::MountedRw ? "rw" : "ro";
            // One line in the layout of Linux's mountinfo, with the image as the mount source so
            // that it matches the device under test. The option stands twice, once for the mount
            // and once for the file system, and both agree.
            fx.setMountInfo("36 22 7:3 / /mnt/x " + std::string(opt) + " - ext4 " + fx.imagePath()
                            + " " + opt + "\n");
            break;
        }
        case Setup::OpenFails:
            fx.failOpen(EACCES);
            break;
        case Setup::CountFails:
            // The first argument is the error for the block count, the second the one for the
            // block size; 0 lets that query succeed.
            dev->failGeometry(ENOTTY, 0);
            break;
        case Setup::SizeFails:
            dev->failGeometry(0, ENOTTY);
            break;
        default:
            break;
        }
        int status = std::string(row.tool) == "krscan" ? kr::krscan::runKrscan(args, fx.env())
                                                       : kr::krbench::runKrbench(args, fx.env());
        // All rows share one test body, so this text is what tells a failing row from the others.
        std::string where = std::string(row.tool) + " row with " + std::to_string(row.args.size())
                            + " arguments, expecting " + std::to_string(row.status);
        EXPECT_EQ(status, row.status) << where;
        auto errors = fx.records().stream(Stream::Err);
        if (row.error.empty()) {
            EXPECT_TRUE(errors.empty()) << where << ": " << (errors.empty() ? "" : errors[0]);
        } else {
            // An assertion rather than an expectation, because the next line reads the first
            // element. A failure here ends the whole test, and the remaining rows are not run.
            ASSERT_EQ(errors.size(), 1u) << where;
            EXPECT_EQ(errors[0], row.error) << where;
        }
        // Stricter than the empty error text, which covers only the error stream: no record may
        // appear on any stream.
        if (row.setup == Setup::NotRoot) {
            EXPECT_TRUE(fx.records().lines().empty()) << "a refused start writes nothing";
        }
        // A start that fails must leave the drive untouched, without even a flush. Rows with
        // status 0 are left out because a write test that runs does write.
        if (row.status != 0) {
            EXPECT_EQ(dev->totalWrites() + dev->flushes(), 0u) << where;
        }
    }
}
