#pragma once

// Skipping a test that cannot run here, always with the reason. Each
// whyNo*() answers the reason, or nothing when the facility is there.

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kr::test {

std::optional<std::string> whyNoRoot();
// Root, /dev/loop-control, losetup and partx.
std::optional<std::string> whyNoLoopDevices();
// /dev/fuse, fusermount3 and the kr-faultydisk program of this build.
std::optional<std::string> whyNoFuse();
// `name` on the PATH (with /usr/sbin and /sbin added).
std::optional<std::string> whyNoProgram(const std::string &name);

} // namespace kr::test

#define KR_TEST_SKIP_WITH(why_expr)                                                                \
    do {                                                                                           \
        if (std::optional<std::string> krWhy_ = (why_expr))                                        \
            GTEST_SKIP() << *krWhy_;                                                               \
    } while (0)

#define KR_REQUIRE_ROOT() KR_TEST_SKIP_WITH(::kr::test::whyNoRoot())
#define KR_REQUIRE_LOOP() KR_TEST_SKIP_WITH(::kr::test::whyNoLoopDevices())
#define KR_REQUIRE_FUSE() KR_TEST_SKIP_WITH(::kr::test::whyNoFuse())
#define KR_REQUIRE_PROGRAM(name) KR_TEST_SKIP_WITH(::kr::test::whyNoProgram(name))

// Skips when a set-up step answered an error (losetup found no free device,
// the FUSE mount did not come up): the error text is the reason.
#define KR_SKIP_IF_FAILED(result)                                                                  \
    do {                                                                                           \
        if (!(result).ok())                                                                        \
            GTEST_SKIP() << (result).error().describe();                                           \
    } while (0)
