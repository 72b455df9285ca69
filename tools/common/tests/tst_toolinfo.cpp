/*
 * Checks how a program is identified by the info list embedded in its executable, by its bundle's
 * Info.plist or by its file name, and how the same tests apply to a parent process. This test
 * program embeds a list of its own, so its executable serves as the sample. The last test reads
 * the built tools under KR_SUPPORT_DIR.
 */
#include "platform/fileio.h"
#include "platform/paths.h"
#include "tools/common/toolinfo.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

// Three of the tests below compare against this identifier, so a change here must be made there
// too.
KR_TOOL_INFO("com.quenmoor.Korvane.TestTool");

using namespace kr::toolcommon;
namespace fs = std::filesystem;

TEST(ToolInfo, TheEmbeddedListCarriesTheIdentifier)
{
    auto info = readEmbeddedInfo(kr::paths::executablePath());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->at("CFBundleIdentifier"), "com.quenmoor.Korvane.TestTool");
    EXPECT_EQ(info->at("CFBundleName"), "Korvane");
    // An executable without the list and a file that is no executable both give an empty optional.
    EXPECT_FALSE(readEmbeddedInfo("/bin/sh").has_value());
    EXPECT_FALSE(readEmbeddedInfo("/etc/hostname").has_value());
}

TEST(ToolInfo, ExecutablesMatchByNameByBundleOrByEmbeddedList)
{
    fs::path dir = fs::temp_directory_path() / ("krinfo-" + std::to_string(::getpid()));
    fs::create_directories(dir / "Client.app/Contents/MacOS");
    ASSERT_TRUE(kr::writeFileAtomic(
        (dir / "Client.app/Contents/Info.plist").string(),
        std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                    "<key>CFBundleIdentifier</key><string>com.quenmoor.Korvane2</string>"
                    "</dict></plist>")));
    // No file is created at this path; the match comes from Info.plist in the Contents directory
    // above MacOS.
    std::string inBundle = (dir / "Client.app/Contents/MacOS/Korvane").string();
    std::string self = kr::paths::executablePath();

    // Case is ignored, but the whole base name must agree: korvaned-evil is not accepted for its
    // beginning.
    EXPECT_TRUE(executableMatches("/usr/lib/korvane/KORVANED", std::nullopt, "korvaned"));
    EXPECT_FALSE(executableMatches("/tmp/korvaned-evil", std::nullopt, "korvaned"));
    EXPECT_TRUE(executableMatches(inBundle, "COM.quenmoor.korvane2", std::nullopt));
    EXPECT_FALSE(executableMatches(inBundle, "com.quenmoor.KRAgent", std::nullopt));
    EXPECT_TRUE(executableMatches(self, "com.quenmoor.Korvane.TestTool", std::nullopt));
    // With neither identifier nor name given, nothing matches.
    EXPECT_FALSE(executableMatches(self, std::nullopt, std::nullopt));
    EXPECT_FALSE(executableMatches("", std::nullopt, "korvaned"));
    fs::remove_all(dir);
}

TEST(ToolInfo, TheParentIsFoundThroughTheKernelNotItsArguments)
{
    // A child asks about its parent, this test program, whose argument
    // area names something else.
    std::string selfName = kr::paths::baseName(kr::paths::executablePath());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, since a failed EXPECT there would stay in its own
    // copy of the test state. It leaves by _exit so that the exit handlers inherited from the
    // parent do not run twice.
    if (pid == 0) {
        bool byName = parentProcessMatches(std::nullopt, selfName);
        bool byList = parentProcessMatches("com.quenmoor.Korvane.TestTool", std::nullopt);
        bool wrong = parentProcessMatches(std::nullopt, "korvaned");
        ::_exit(byName && byList && !wrong ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ToolInfo, EveryToolCarriesItsOwnIdentifier)
{
    // The client checks a tool by these identifiers, so each built tool
    // must carry exactly its own.
    const struct
    {
        const char *tool;
        const char *identifier;
    } tools[] = {
        {"krfs", "com.quenmoor.Korvane.FSTools"},
        {"krdupe", "com.quenmoor.Korvane.Duplicate"},
        {"krse", "com.quenmoor.Korvane.SecureErase"},
        {"krprobe", "com.quenmoor.Korvane.Probe"},
        {"krscan", "com.quenmoor.Korvane.Scan"},
        {"krbench", "com.quenmoor.Korvane.Benchtest"},
    };
    for (const auto &t : tools) {
        SCOPED_TRACE(t.tool);
        auto info = readEmbeddedInfo(std::string(KR_SUPPORT_DIR) + "/" + t.tool);
        // ASSERT, because the lines below dereference info; the first tool without a list
        // therefore ends the test, and the trace names it.
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->at("CFBundleIdentifier"), t.identifier);
        EXPECT_EQ(info->at("CFBundleName"), "Korvane");
    }
}
