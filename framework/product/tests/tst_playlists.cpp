// External settings, action playlists and tool selections: what is kept and
// what is stripped, the action dictionaries handed to the handler, round
// trips through python's plistlib, and the files root refuses to play.

#include "productfixture.h"
#include "tests/support/command.h"
#include "tests/support/skip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;

namespace {

const std::string kPeer = std::string(KR_SOURCE_DIR) + "/framework/product/tests/productpeer.py";

// Runs the python side. The script path is quoted here but args is pasted in as it stands, so that
// one string can carry several words. Callers must therefore pass each path through shellQuote
// themselves.
CommandResult peer(const std::string &args)
{
    return runCommand("python3 " + shellQuote(kPeer) + " " + args);
}

class Playlists : public ::testing::Test
{
protected:
    void SetUp() override
    {
        (void) app();
        // The application is reached through app() and is not a member of the fixture, so its
        // state outlives a test. AnActionThatThrowsIsLoggedAndPlaybackGoesOn leaves m_throwOn set
        // to "bad", for example; without these two resets a later test would inherit it, along
        // with actions nobody took.
        app().clear();
        app().m_throwOn.reset();
    }
    TempDir dir;
};

const std::string kP = "F3123E33-FD3C-4232-8E22-D67A9E507E05";

} // namespace

TEST_F(Playlists, PlaybackHandsOnStringsAndDictionariesAndSkipsTheRest)
{
    // Three entries of different types go in and two actions come out. The string "S" is wrapped
    // as {"action": "S"}, the dictionary keeps its own keys, and the number 5 is passed over
    // without making playback fail.
    const Value::Dictionary playlist{
        {"pid", kP},
        {"actions", Value::array({"S", Value::dictionary({{"dev", "sda2"}}), 5})},
    };
    ASSERT_TRUE(app().playbackActionPlaylist(playlist));
    // Taking the actions also empties the record, which is why RoundTripThroughPython can expect 2
    // in each pass of its loop and not 4 in the second.
    auto actions = app().takeActions();
    ASSERT_EQ(actions.size(), 2u);
    // Both kinds of action gain the playlist's pid and, under a key that is the pid itself, the
    // whole playlist. An action handler can thus get back to the playlist it came from.
    EXPECT_EQ(actions[0], (Value::Dictionary{{"action", "S"}, {"pid", kP}, {kP, Value(playlist)}}));
    EXPECT_EQ(actions[1], (Value::Dictionary{{"dev", "sda2"}, {"pid", kP}, {kP, Value(playlist)}}));
}

TEST_F(Playlists, PlaybackRefusesWithoutPidOrActionList)
{
    const struct
    {
        const char *name;
        Value::Dictionary playlist;
        // The expected return value. No case yields an action, so this value alone tells a refused
        // playlist from an accepted one with nothing to do: an empty list is valid, whereas a
        // missing or wrongly typed one is not.
        bool accepted;
    } cases[] = {
        {"no pid", {{"actions", Value::array({"S"})}}, false},
        {"no actions", {{"pid", kP}}, false},
        {"actions not a list", {{"pid", kP}, {"actions", "S"}}, false},
        {"empty list", {{"pid", kP}, {"actions", Value(Value::Array{})}}, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(app().playbackActionPlaylist(c.playlist), c.accepted) << c.name;
        EXPECT_TRUE(app().takeActions().empty()) << c.name;
    }
}

TEST_F(Playlists, AnActionThatThrowsIsLoggedAndPlaybackGoesOn)
{
    app().m_throwOn = "bad";
    world().systemLog->clear();
    const Value::Dictionary playlist{{"pid", kP}, {"actions", Value::array({"bad", "good"})}};
    EXPECT_TRUE(app().playbackActionPlaylist(playlist));
    // Two, because the handler records "bad" before it throws, and "good" is still handed on
    // afterwards.
    EXPECT_EQ(app().takeActions().size(), 2u);
    // Log lines are delivered later than they are logged, so flush before reading them; otherwise
    // the count below could be taken too early.
    ASSERT_TRUE(KRLogFlush());
    auto lines = world().systemLog->lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the start is compared, since the addresses of the backtrace differ from run to run. The
    // 588 is part of the expected text and has to match what the playback code logs.
    EXPECT_TRUE(lines[0].text.starts_with("-[KRApplication playbackActionPlaylist:]::588 "
                                          "Exception: action failed Backtrace: (0x"))
        << lines[0].text;
}

TEST_F(Playlists, RoundTripThroughPython)
{
    // The script leaves python.xml and python.binary in the directory, and the loop below builds
    // those names from the format.
    auto w = peer("write playlist " + shellQuote(dir.path()));
    ASSERT_TRUE(w.ok()) << w.describe("write");
    std::string saved;
    for (const char *format : {"xml", "binary"}) {
        auto playlist = app().loadActionPlaylist(dir.file(std::string("python.") + format));
        ASSERT_TRUE(playlist) << format;
        EXPECT_EQ((*playlist)["description"].toString(),
                  "Defragment the startup volume after the restart.");
        const std::string path = dir.file(std::string("saved.") + format);
        ASSERT_TRUE(app().saveActionPlaylist(*playlist, path));
        // The leading space lets the collected paths be appended straight to "check playlist", so
        // one python run checks both files.
        saved += " " + shellQuote(path);
        struct stat st
        {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly
        // read and write for the owner.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // And back: what was saved plays the same.
        auto again = app().loadActionPlaylist(path);
        ASSERT_TRUE(again);
        // The description was there after the first load, so it is saving that drops it. The pid
        // and the actions must survive, or the playback below would be refused.
        EXPECT_FALSE(again->contains("description"));
        EXPECT_TRUE(app().playbackActionPlaylist(*again));
        EXPECT_EQ(app().takeActions().size(), 2u);
    }
    auto c = peer("check playlist" + saved);
    EXPECT_TRUE(c.ok()) << c.out << c.err;
}

TEST_F(Playlists, SavingReplacesAPlantedLinkInsteadOfFollowingIt)
{
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(writeFileAtomic(victim, "keep me"));
    const std::string path = dir.file("playlist.plist");
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    // Saving has to put a new file in place of the name. Opening the existing path for writing
    // would go through the link and overwrite the victim's text.
    ASSERT_TRUE(app().saveActionPlaylist({{"pid", kP}, {"actions", Value::array({"S"})}}, path));
    EXPECT_EQ(readFileText(victim).valueOr(""), "keep me");
    struct stat st
    {};
    // lstat looks at the name itself. With stat, a link that was still there would be followed to
    // the victim, which is a regular file, and the check would pass wrongly.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Playlists, UnreadableOrMalformedFilesAreNone)
{
    EXPECT_FALSE(app().loadActionPlaylist(dir.file("missing")));
    ASSERT_TRUE(writeFileAtomic(dir.file("garbage"), "<plist><dict><key>x</key>"));
    EXPECT_FALSE(app().loadActionPlaylist(dir.file("garbage")));
    // A well-formed property list, but with an array at the top, where a playlist has to be a
    // dictionary.
    writePlist(dir.file("array.plist"), Value::array({"S"}));
    EXPECT_FALSE(app().loadActionPlaylist(dir.file("array.plist")));
    // A folder or a pipe is no playlist, and reading does not hang.
    EXPECT_FALSE(app().loadActionPlaylist(dir.path()));
    // Nothing ever opens this pipe for writing, so an ordinary blocking open for reading would
    // stall the test program here instead of failing.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    EXPECT_FALSE(app().loadActionPlaylist(dir.file("fifo")));
}

TEST_F(Playlists, RootPlaysOnlyItsOwnFilesThatOthersCannotChange)
{
    // Needed both to give a file to another user with chown and because the rule under test
    // concerns what root accepts.
    KR_REQUIRE_ROOT();
    const Value::Dictionary playlist{{"pid", kP}, {"actions", Value::array({"S"})}};
    // Each refused case breaks a single condition. The foreign file has a harmless 0600 mode, 0660
    // adds write permission for the group only, 0646 for others only, and the link points to a
    // file that would be accepted under its own name.
    const struct
    {
        const char *name;
        uid_t owner;
        mode_t mode;
        bool link;
        bool accepted;
    } cases[] = {
        {"root 0600", 0, 0600, false, true},
        {"root 0644", 0, 0644, false, true},
        {"planted by another user", 4321, 0600, false, false},
        {"group-writable", 0, 0660, false, false},
        {"writable by others", 0, 0646, false, false},
        {"link to a good file", 0, 0600, true, false},
    };
    for (const auto &c : cases) {
        const std::string file = dir.file(std::string("pl-") + c.name);
        writePlist(file, Value(playlist));
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        // Set explicitly, because chmod is not subject to the umask while the mode of a newly
        // created file is.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        std::string path = file;
        if (c.link) {
            path = file + ".link";
            ASSERT_EQ(::symlink(file.c_str(), path.c_str()), 0);
        }
        auto loaded = app().loadActionPlaylist(path);
        EXPECT_EQ(loaded.has_value(), c.accepted) << c.name;
        if (loaded) {
            EXPECT_EQ(*loaded, playlist) << c.name;
        }
    }
}

TEST_F(Playlists, ExternalSettingsFromPythonArePrunedAndRoundTrip)
{
    auto korvane = app().korvanePath();
    ASSERT_TRUE(korvane);
    // The settings file below is named after this ID. Checking it first keeps a wrong ID from
    // showing up later as settings that cannot be found.
    ASSERT_EQ(app().korvaneID(), "com.quenmoor.Korvane2");
    const std::string file = world().path("Applications/com.quenmoor.Korvane2.plist");
    auto w = peer("write settings " + shellQuote(dir.path()));
    ASSERT_TRUE(w.ok()) << w.describe("write");
    std::string outputs;
    for (const char *format : {"xml", "binary"}) {
        // Renaming replaces the previous pass's file in one step. It works only while both
        // directories are on the same file system.
        ASSERT_EQ(::rename(dir.file(std::string("python.") + format).c_str(), file.c_str()), 0);
        auto settings = app().externalResources();
        ASSERT_TRUE(settings) << format;
        EXPECT_FALSE(settings->contains("RecentFiles"));
        EXPECT_TRUE(settings->contains("cfgData"));
        int n = 0;
        // Each input format is written with both encoders, giving four files for python to
        // compare: out-xml0, out-xml1, out-binary0 and out-binary1.
        for (auto encode : {encodeXmlPlist, encodeBinaryPlist}) {
            auto bytes = encode(Value(*settings));
            ASSERT_TRUE(bytes);
            const std::string out = dir.file(std::string("out-") + format + std::to_string(n++));
            ASSERT_TRUE(writeFileAtomic(out, *bytes));
            outputs += " " + shellQuote(out);
        }
    }
    auto c = peer("check settings" + outputs);
    EXPECT_TRUE(c.ok()) << c.out << c.err;
    // Settings that parse but are not a dictionary count as none, just like the missing file
    // checked after the unlink.
    writePlist(file, Value::array({1}));
    EXPECT_FALSE(app().externalResources());
    ::unlink(file.c_str());
    EXPECT_FALSE(app().externalResources());
}

TEST_F(Playlists, StripKeepsOnlyWhatTheDaemonMaySee)
{
    const Value::Dictionary settings{{"NSWindow Frame main", "1 2 3 4"},
                                     {"NSRecentDocuments", 1},
                                     {"cfgData", Value::data("x")},
                                     {"RecentFiles", Value::array({"/a"})},
                                     {"BBNetUpdateLastCheck", 0},
                                     {"log_level", 2},
                                     {"nsLowerCase", true}};
    // The match on the NS prefix is case-sensitive: "NSRecentDocuments" goes, while "nsLowerCase"
    // stays.
    EXPECT_EQ(app().stripResources(settings),
              (Value::Dictionary{{"log_level", 2}, {"nsLowerCase", true}}));
    // Pruning is the milder of the two filters. It drops two of the seven entries and keeps
    // cfgData and the window frame, both of which stripping removes.
    Value::Dictionary pruned = app().pruneResources(settings);
    EXPECT_EQ(pruned.size(), 5u);
    EXPECT_TRUE(pruned.contains("cfgData"));
    EXPECT_TRUE(pruned.contains("NSWindow Frame main"));
}

TEST_F(Playlists, ToolSelections)
{
    auto medium = std::make_shared<ProductMediumFake>(
        "sdb2", "Backup", "0123456789abcdef0123456789abcdef01234567");
    const std::string id = "E1DF596A-21AC-4692-B800-E3CDC9BDE195";
    const struct
    {
        const char *name;
        // A variant, and the alternative it holds decides the outcome: a medium adds dev and
        // deviceID, a string is taken as a path unchanged, and a file URL is decoded first, so
        // "My%20Files" becomes "My Files". A web URL adds nothing, but the selection is still
        // made.
        ToolResource resource;
        Value::Dictionary expected;
    } cases[] = {
        {"nothing", std::monostate{}, {{"ID", id}}},
        {"medium",
         std::shared_ptr<const ProductMedium>(medium),
         {{"ID", id}, {"dev", "sdb2"}, {"deviceID", "0123456789abcdef0123456789abcdef01234567"}}},
        {"path", std::string("/home/al/big.iso"), {{"ID", id}, {"path", "/home/al/big.iso"}}},
        {"file URL",
         ToolResourceURL{"file:///home/al/My%20Files"},
         {{"ID", id}, {"path", "/home/al/My Files"}}},
        {"web page", ToolResourceURL{"https://example.com/index.html"}, {{"ID", id}}},
    };
    for (const auto &c : cases) {
        auto selection = app().toolSelectionWithID(id, c.resource);
        ASSERT_TRUE(selection) << c.name;
        EXPECT_EQ(*selection, c.expected) << c.name;
    }
    // Without an ID there is no selection, even though the path by itself would be usable.
    EXPECT_FALSE(app().toolSelectionWithID(std::nullopt, std::string("/x")));
}
