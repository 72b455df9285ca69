// The main application's files for the shell of the minimal environment,
// through a running korvaned: only root, the administrators' group or an
// administrator's authentication may leave them (or set the environment up
// or take it down), whatever program asks; the playlist (without its
// description) and the settings snapshot are root-owned 0600 XML property
// lists that python's plistlib and the shell read; a link planted at
// either place is replaced, its target untouched; what is not a playlist,
// too large or cannot be written leaves nothing behind.

#include "daemon/sysenv.h"
#include "daemon/tests/daemonfixture.h"
#include "framework/product/krapplication.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "tests/support/command.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;

namespace {

const char *kDefragID = "F3123E33-FD3C-4232-8E22-D67A9E507E05";

Value playlist()
{
    return Value::dictionary(
        {{"pid", Value(kDefragID)},
         {"actions",
          Value::array({Value(kDefragID), Value("941F318E-6045-418C-835D-8D17040C12DC")})},
         {"description", Value("In order to defragment the startup volume\u2026")}});
}

// The administrators' group of these tests (the installer helper's
// setting).
constexpr gid_t kAdministrators = 6;
const char *kAdministratorsName = "disk";

class MinimalSystemFilesTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(::chmod(m_apps.path().c_str(), 0755), 0);
        ASSERT_GT(startDaemon(), 0);
        ASSERT_TRUE(waitForSocket());
    }

    // Sends `files` from `program`; its answer ("YES", "NO" or an error).
    std::string send(const Value &files, const std::string &program)
    {
        const std::string input = m_apps.file("files.plist");
        auto bytes = encodeXmlPlist(files);
        EXPECT_TRUE(bytes);
        EXPECT_TRUE(writeFileAtomic(input, *bytes));
        ::chmod(input.c_str(), 0644);
        const auto result = kr::test::runCommand(program + " " + kr::test::shellQuote(m_socket)
                                                 + " minsysfiles " + kr::test::shellQuote(input));
        std::string out = result.out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    std::string send(const Value &files)
    {
        return send(files, kr::test::shellQuote(KR_DAEMON_PROBE));
    }

    static bool exists(const std::string &path)
    {
        struct stat st
        {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    static void expectRootOnly(const std::string &path)
    {
        struct stat st
        {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_gid, 0u) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }

    kr::test::TempDir m_apps;
};

} // namespace

TEST_F(MinimalSystemFilesTest, RootLeavesRootOwnedFilesPythonReads)
{
    KR_REQUIRE_PROGRAM("python3");
    const Value settings = Value::dictionary(
        {{"BackgroundMonitor", Value(true)}, {"log_level", Value(3)}, {"Name", Value("a\u00e9")}});
    ASSERT_EQ(send(Value::dictionary({{"playlist", playlist()}, {"settings", settings}})), "YES")
        << logText();
    const std::string list = actionPlaylistPath();
    const std::string snapshot = settingsSnapshotPath();
    expectRootOnly(list);
    expectRootOnly(snapshot);
    // As python reads them: the playlist without its description.
    const auto read = kr::test::runCommand(
        "python3 -c 'import plistlib,sys,json\n"
        "for p in sys.argv[1:]:\n"
        "    print(json.dumps(plistlib.load(open(p,\"rb\")), sort_keys=True))' "
        + kr::test::shellQuote(list) + " " + kr::test::shellQuote(snapshot));
    ASSERT_EQ(read.status, 0) << read.out;
    EXPECT_EQ(
        read.out,
        std::string("{\"actions\": [\"") + kDefragID
            + "\", \"941F318E-6045-418C-835D-8D17040C12DC\"], \"pid\": \"" + kDefragID
            + "\"}\n{\"BackgroundMonitor\": true, \"Name\": \"a\\u00e9\", \"log_level\": 3}\n");
    // As the shell reads the playlist as root (root-owned, no link).
    KRApplication shell{ProductBuild::Shell};
    auto loaded = shell.loadActionPlaylist(list);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["pid"], Value(kDefragID));
    EXPECT_FALSE(loaded->count("description"));
    // The folder is root's alone.
    struct stat st
    {};
    ASSERT_EQ(::stat(paths::systemPath(kMinimalSystemFolder).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(MinimalSystemFilesTest, OnlyRootAndAdministratorsChangeTheEnvironment)
{
    KR_REQUIRE_PROGRAM("setpriv");
    // Members of the allowed group ("nogroup"); the administrators' group
    // is named in the installer helper's root-owned settings.
    const std::string settings = HelperSettings::settingsPath();
    ASSERT_TRUE(makeDirectories(paths::dirName(settings)));
    ASSERT_TRUE(writeFileAtomic(settings,
                                std::string("<plist version=\"1.0\"><dict><key>AllowedGroup</key>"
                                            "<string>nogroup</string></dict></plist>"),
                                0644));
    ASSERT_TRUE(writeFileAtomic(
        paths::join(paths::dirName(settings), "com.quenmoor.Korvane.vedur.plist"),
        *encodeXmlPlist(Value::dictionary({{"AdministratorsGroup", Value(kAdministratorsName)}})),
        0644));
    const std::string probe = kr::test::shellQuote(KR_DAEMON_PROBE);
    const std::string member = "setpriv --reuid=65534 --regid=65534 --clear-groups " + probe;
    const std::string admin = "setpriv --reuid=65534 --regid=65534 --groups="
                              + std::to_string(kAdministrators) + " " + probe;
    auto run = [&](const std::string &as, const char *op) {
        const std::string input = m_apps.file("calls.plist");
        EXPECT_TRUE(writeFileAtomic(
            input, *encodeXmlPlist(Value::array({Value::dictionary({{"op", Value(op)}})})), 0644));
        auto r = kr::test::runCommand(as + " " + kr::test::shellQuote(m_socket) + " calls "
                                      + kr::test::shellQuote(input));
        auto out = decodePlist(r.out);
        EXPECT_TRUE(out && out->isArray() && out->size() == 1) << r.out << r.err;
        return out && out->isArray() && out->size() == 1 ? out->asArray()[0]["answer"] : Value();
    };

    // A member that is no administrator: nothing is written, set up or
    // taken down, whatever its program.
    EXPECT_EQ(send(Value::dictionary({{"playlist", playlist()}}), member), "NO");
    EXPECT_FALSE(exists(actionPlaylistPath()));
    EXPECT_FALSE(exists(settingsSnapshotPath()));
    EXPECT_FALSE(run(member, "setupMinimalSystemEnvironment").toBool());
    EXPECT_FALSE(exists(minimalSystemScriptPath()));
    EXPECT_TRUE(waitForLog("setMinimalSystemFiles: uid 65534 is not an administrator"));

    // An administrator sets it up; the member cannot take it down.
    EXPECT_TRUE(run(admin, "setupMinimalSystemEnvironment").toBool()) << logText();
    EXPECT_TRUE(exists(minimalSystemScriptPath()));
    EXPECT_EQ(send(Value::dictionary({{"playlist", playlist()}}), admin), "YES");
    expectRootOnly(actionPlaylistPath());
    run(member, "teardownMinimalSystemEnvironment");
    EXPECT_TRUE(exists(minimalSystemScriptPath()));
    EXPECT_TRUE(waitForLog("teardownMinimalSystemEnvironment: uid 65534 is not an administrator"));
    run(admin, "teardownMinimalSystemEnvironment");
    EXPECT_FALSE(exists(minimalSystemScriptPath()));
}

TEST_F(MinimalSystemFilesTest, PlantedLinksAreReplacedAndTheirTargetsUntouched)
{
    const std::string folder = paths::systemPath(kMinimalSystemFolder);
    ASSERT_TRUE(makeDirectories(folder, 0700));
    const std::string victim = m_apps.file("victim");
    ASSERT_TRUE(writeFileAtomic(victim, std::string("keep me\n"), 0644));
    ASSERT_EQ(::symlink(victim.c_str(), actionPlaylistPath().c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), settingsSnapshotPath().c_str()), 0);
    ASSERT_EQ(send(Value::dictionary(
                  {{"playlist", playlist()}, {"settings", Value::dictionary({{"a", Value(1)}})}})),
              "YES");
    expectRootOnly(actionPlaylistPath());
    expectRootOnly(settingsSnapshotPath());
    EXPECT_EQ(readFileText(victim).valueOr(""), "keep me\n");
    auto stored = decodePlist(readFileText(actionPlaylistPath()).valueOr(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["pid"].toString(), kDefragID);
    EXPECT_FALSE(stored->asDictionary().count("description"));
}

TEST_F(MinimalSystemFilesTest, WhatIsNotAPlaylistLeavesNothingAndTakesTheEnvironmentDown)
{
    std::string large(kMinimalSystemFileLimit, 'x');
    const std::vector<std::pair<const char *, Value>> refused = {
        {"missing", Value::dictionary({{"settings", Value::dictionary({})}})},
        {"not a dictionary", Value::dictionary({{"playlist", Value("x")}})},
        {"no pid",
         Value::dictionary(
             {{"playlist", Value::dictionary({{"actions", Value::array({Value("A")})}})}})},
        {"no actions",
         Value::dictionary(
             {{"playlist",
               Value::dictionary({{"pid", Value("P")}, {"actions", Value::array({})}})}})},
        {"a number as action",
         Value::dictionary(
             {{"playlist",
               Value::dictionary({{"pid", Value("P")}, {"actions", Value::array({Value(5)})}})}})},
        {"too large",
         Value::dictionary({{"playlist",
                             Value::dictionary({{"pid", Value(large)},
                                                {"actions", Value::array({Value("A")})}})}})},
    };
    // A left-over start-up script stands for an environment set up before.
    const std::string script = minimalSystemScriptPath();
    for (const auto &[name, files] : refused) {
        ASSERT_TRUE(makeDirectories(paths::dirName(script)));
        ASSERT_TRUE(writeFileAtomic(script, std::string("#!/bin/sh\n"), 0500));
        EXPECT_EQ(send(files), "NO") << name;
        EXPECT_FALSE(exists(actionPlaylistPath())) << name;
        EXPECT_FALSE(exists(settingsSnapshotPath())) << name;
        EXPECT_FALSE(exists(script)) << name;
    }
    // A settings snapshot that is not a dictionary is left out; the
    // playlist is written.
    EXPECT_EQ(send(Value::dictionary({{"playlist", playlist()}, {"settings", Value(3)}})), "YES");
    EXPECT_TRUE(exists(actionPlaylistPath()));
    EXPECT_FALSE(exists(settingsSnapshotPath()));
}

TEST_F(MinimalSystemFilesTest, AFolderOthersMayChangeIsRefused)
{
    const std::string folder = paths::systemPath(kMinimalSystemFolder);
    ASSERT_TRUE(makeDirectories(folder, 0700));
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(send(Value::dictionary({{"playlist", playlist()}})), "NO");
    EXPECT_FALSE(exists(actionPlaylistPath()));
}
