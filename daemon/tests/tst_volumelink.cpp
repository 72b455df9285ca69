// The link that takes a removed duplicate's place: relative through the
// volume when the link and the copy it leads to lie on one mount, so that
// it still leads there when the volume is mounted elsewhere; absolute
// otherwise.

#include "daemon/volumelink.h"
#include "platform/uniquefd.h"
#include "tests/support/command.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kr {
namespace {

TEST(VolumeLink, TheRelativeTextGoesUpToTheSharedFolderThenDown)
{
    const struct
    {
        const char *link;
        const char *target;
        std::optional<std::string> text;
    } cases[] = {
        {"/v/Keep/b.bin", "/v/Keep/a.bin", "a.bin"},
        {"/v/Keep/b.bin", "/v/Docs/a.bin", "../Docs/a.bin"},
        {"/v/a/b/c/x", "/v/y", "../../../y"},
        {"/v/x", "/v/deep/er/y", "deep/er/y"},
        {"/x", "/y/z", "y/z"},
        {"/v//Keep/b.bin", "/v/Keep//a.bin", "a.bin"},
        // Names that only begin alike share nothing.
        {"/vol/ab/x", "/vol/abc/y", "../abc/y"},
        // Refused: relative paths, dot components, the link itself, a
        // folder holding the link.
        {"v/x", "/v/y", std::nullopt},
        {"/v/x", "v/y", std::nullopt},
        {"/v/../x", "/v/y", std::nullopt},
        {"/v/x", "/v/./y", std::nullopt},
        {"/v/x", "/v/x", std::nullopt},
        {"/v/a/x", "/v/a", std::nullopt},
        {"/v/a/x", "/v", std::nullopt},
        {"/", "/v", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
        EXPECT_EQ(relativeLinkText(c.link, c.target), c.text);
    }
}

// On real mounts: a folder of the test's with a small file system mounted
// in it. A link within one mount is relative and resolves; one that would
// cross a mount point keeps the absolute path.
TEST(VolumeLink, OnlyALinkWithinOneMountIsRelative)
{
    KR_REQUIRE_ROOT();
    kr::test::TempDir dir;
    const std::string vol = dir.file("vol");
    std::filesystem::create_directories(vol);
    auto mounted = kr::test::runCommand("mount -t tmpfs -o size=1m kr-volumelink "
                                        + kr::test::shellQuote(vol));
    ASSERT_TRUE(mounted.ok()) << mounted.describe("mount");
    struct Unmount
    {
        std::string at;
        ~Unmount() { (void) kr::test::runCommand("umount " + kr::test::shellQuote(at)); }
    } unmount{vol};
    for (const char *folder : {"/vol/Keep", "/vol/Docs/old", "/outside"})
        std::filesystem::create_directories(dir.path() + folder);
    for (const char *file : {"/vol/Keep/a.bin", "/vol/Docs/old/c.bin", "/outside/o.bin"})
        std::ofstream(dir.path() + file) << "same\n";

    const struct
    {
        const char *link;
        const char *target;
        const char *text; // empty: the target's absolute path
    } cases[] = {
        {"/vol/Keep/b.bin", "/vol/Keep/a.bin", "a.bin"},
        {"/vol/Keep/b.bin", "/vol/Docs/old/c.bin", "../Docs/old/c.bin"},
        {"/vol/Docs/old/d.bin", "/vol/Keep/a.bin", "../../Keep/a.bin"},
        // Out of the volume, and into it from outside.
        {"/vol/Keep/b.bin", "/outside/o.bin", ""},
        {"/outside/p.bin", "/vol/Keep/a.bin", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        const std::string link = dir.path() + c.link;
        const std::string target = dir.path() + c.target;
        UniqueFd folder(::open(std::filesystem::path(link).parent_path().c_str(),
                               O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        const std::string text = volumeLinkText(folder.get(), link, target);
        EXPECT_EQ(text, *c.text ? std::string(c.text) : target);
        // Made, it leads to the target.
        ASSERT_EQ(::symlink(text.c_str(), link.c_str()), 0);
        EXPECT_TRUE(std::filesystem::equivalent(link, target));
        ::unlink(link.c_str());
    }
}

} // namespace
} // namespace kr
