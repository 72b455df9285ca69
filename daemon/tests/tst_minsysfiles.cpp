// The main application's files for the shell of the minimal environment,
// through a running korvaned: only the main application's program may leave
// them; the playlist (without its description) and the settings snapshot
// are root-owned 0600 XML property lists that python's plistlib and the
// shell read; a
// link planted at either place is replaced, its target untouched; what is
// not a playlist, too large or cannot be written leaves nothing behind.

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

class MinimalSystemFilesTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        // The main application's program: the probe client inside a bundle
        // "com.quenmoor.Korvane2" that only root can change.
        ASSERT_EQ(::chmod(m_apps.path().c_str(), 0755), 0);
        const std::string bundle = m_apps.file("Korvane.app");
        ASSERT_TRUE(makeDirectories(bundle + "/Contents/MacOS"));
        std::ofstream(bundle + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>com.quenmoor.Korvane2</string>"
               "</dict></plist>\n";
        m_mainApp = bundle + "/Contents/MacOS/Korvane";
        ASSERT_EQ(kr::test::runCommand("cp " + kr::test::shellQuote(KR_DAEMON_PROBE) + " "
                                       + kr::test::shellQuote(m_mainApp))
                      .status,
                  0);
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
        const auto result = kr::test::runCommand(kr::test::shellQuote(program) + " "
                                                 + kr::test::shellQuote(m_socket) + " minsysfiles "
                                                 + kr::test::shellQuote(input));
        std::string out = result.out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    std::string send(const Value &files) { return send(files, m_mainApp); }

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
    std::string m_mainApp;
};

} // namespace

TEST_F(MinimalSystemFilesTest, TheMainApplicationLeavesRootOwnedFilesPythonReads)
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

TEST_F(MinimalSystemFilesTest, OtherProgramsAreRefusedAndWriteNothing)
{
    // The probe outside any bundle, and this test program (the shell's
    // bundle): both are clients the daemon serves, neither is the main
    // application.
    EXPECT_EQ(send(Value::dictionary({{"playlist", playlist()}}), KR_DAEMON_PROBE), "NO");
    auto conn = connect();
    ASSERT_TRUE(conn);
    auto answer = conn->call("setMinimalSystemFiles:",
                             {Value::dictionary({{"playlist", playlist()}})},
                             std::chrono::seconds(10));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->toBool());
    EXPECT_FALSE(exists(actionPlaylistPath()));
    EXPECT_FALSE(exists(settingsSnapshotPath()));
    EXPECT_NE(logText().find("not the main application"), std::string::npos);

    // The same program copied where others may change it is not trusted.
    ASSERT_EQ(::chmod(paths::dirName(m_mainApp).c_str(), 0777), 0);
    EXPECT_EQ(send(Value::dictionary({{"playlist", playlist()}})), "NO");
    EXPECT_FALSE(exists(actionPlaylistPath()));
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
