// krbench as a process on an 8 MiB image file and loop device.

#include "tests/support/testbed.h"
#include "tools/common/testing/toolrun.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kr::toolcommon;
namespace fs = std::filesystem;
using ::testing::MatchesRegex;

namespace {
// Runs the krbench executable once for each test type from 0 to 3 on one image, through a loop
// device if one can be attached and on the plain file otherwise, then compares the image with a
// copy taken beforehand.
const std::string Tool = std::string(KR_SUPPORT_DIR) + "/krbench";
}

TEST(KrbenchProcess, EveryTestOnASmallDeviceEndsWithAResultAndTheDataKept)
{
    kr::test::TempDir dir;
    std::string image = dir.file("disk.img"), copy = dir.file("copy.img");
    ASSERT_TRUE(makeImage(image, 8 << 20));
    fs::copy_file(image, copy);

    // On a loop device where there can be one, else on the image file.
    std::optional<std::string> noLoop = kr::test::whyNoLoopDevices();
    std::optional<kr::test::LoopDevice> loop;
    if (!noLoop) {
        auto attached = kr::test::LoopDevice::attach(image);
        if (attached)
            loop.emplace(std::move(*attached));
        else
            noLoop = attached.error().describe();
    }
    std::string target = loop ? loop->path() : image;
    for (const char *type : {"0", "1", "2", "3"}) {
        ToolRun r = runTool(Tool, {"-b", "65536", "-s", "-t", type, "-B", "/nonexistent", target});
        EXPECT_EQ(r.status, 0) << "test " << type;
        // The streamed text is evaluated only when the check fails, so r.err[0] is never reached
        // on an empty list.
        EXPECT_TRUE(r.err.empty()) << r.err[0];
        // Must abort rather than continue, since back() and front() below need at least one line.
        ASSERT_FALSE(r.out.empty());
        EXPECT_THAT(r.out.back(), MatchesRegex("PROGRESS,[0-9]+"));
        if (loop) {
            EXPECT_THAT(
                r.out.front(),
                MatchesRegex("DEBUG,/dev/loop[0-9]+: max read = [0-9]+, max write = [0-9]+"));
        }
    }
    // Destroys the loop device object before the image is compared; does nothing when the plain
    // file was used.
    loop.reset();
    EXPECT_TRUE(sameContents(image, copy)) << "a write test changed the data";
    // Skipping last keeps the checks above in force: a failure already recorded still fails the
    // test.
    if (noLoop)
        GTEST_SKIP() << "ran on the image file only: " << *noLoop;
}
