// krbench as a process on an 8 MiB image file and loop device.

#include "tools/common/testing/loopdevice.h"
#include "tools/common/testing/toolrun.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kr::toolcommon;
namespace fs = std::filesystem;
using ::testing::MatchesRegex;

namespace {
const std::string Tool = std::string(KR_SUPPORT_DIR) + "/krbench";
}

TEST(KrbenchProcess, EveryTestOnASmallDeviceEndsWithAResultAndTheDataKept)
{
    fs::path dir = fs::temp_directory_path() / ("krbench-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string image = (dir / "disk.img").string(), copy = (dir / "copy.img").string();
    ASSERT_TRUE(makeImage(image, 8 << 20));
    fs::copy_file(image, copy);

    std::string target = image;
    std::optional<LoopDevice> loop
        = LoopDevice::unavailableReason().empty() ? LoopDevice::attach(image) : std::nullopt;
    if (loop)
        target = loop->path();
    for (const char *type : {"0", "1", "2", "3"}) {
        ToolRun r = runTool(Tool, {"-b", "65536", "-s", "-t", type, "-B", "/nonexistent", target});
        EXPECT_EQ(r.status, 0) << "test " << type;
        EXPECT_TRUE(r.err.empty()) << r.err[0];
        ASSERT_FALSE(r.out.empty());
        EXPECT_THAT(r.out.back(), MatchesRegex("PROGRESS,[0-9]+"));
        if (loop) {
            EXPECT_THAT(
                r.out.front(),
                MatchesRegex("DEBUG,/dev/loop[0-9]+: max read = [0-9]+, max write = [0-9]+"));
        }
    }
    loop.reset();
    EXPECT_TRUE(sameContents(image, copy)) << "a write test changed the data";
    fs::remove_all(dir);
    if (!LoopDevice::unavailableReason().empty())
        GTEST_SKIP() << "ran on the image file only: " << LoopDevice::unavailableReason();
}
