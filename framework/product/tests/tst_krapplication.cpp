// KRApplication's own services: identity texts, finding the main
// application and its resources, alerts for failed media operations, the
// path filters, the support-folder move and the shared formatters.

#include "framework/machinefacts.h"
#include "platform/paths.h"
#include "productfixture.h"
#include "tests/support/skip.h"

#include <filesystem>
#include <locale>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;

namespace {

// Gives each test empty alert, action and log lists, since the application object is shared by the
// whole process. Files and preferences are not reset here, so a test that changes them must clean
// up after itself.
class Product : public ::testing::Test
{
protected:
    void SetUp() override
    {
        (void) app();
        app().clear();
        // Lines queued by an earlier test must arrive before the log is cleared, or they would
        // turn up in this test's lines.
        ASSERT_TRUE(KRLogFlush());
        world().systemLog->clear();
    }
    void TearDown() override
    {
        // Some tests move the main bundle. Putting it back here also works when a failed assertion
        // ends the test early.
        QMBundleInfo::setMainBundlePath(world().path("Applications/Front.app"));
    }

    // The lines logged since SetUp (the product log falls back to the
    // system log: no daemon here).
    std::vector<std::string> logged()
    {
        // Product log lines are delivered on another thread, so they must be flushed before the
        // fake is read.
        EXPECT_TRUE(KRLogFlush());
        std::vector<std::string> texts;
        for (const auto &line : world().systemLog->lines())
            texts.push_back(line.text);
        return texts;
    }
};

} // namespace

TEST(ProductIdentity, HardwareDescription)
{
    const uint64_t GiB = uint64_t(1) << 30;
    // The count in parentheses appears only when the available number exceeds the physical one: 8
    // and 16 give "8 (16)", while 8 and 8 or 8 and 4 give just "8".
    const struct
    {
        // In bytes. The fourth row is one byte short of 1025 mebibytes and must still read 1024MB.
        uint64_t memory;
        unsigned physical, available;
        uint64_t hertz;
        const char *expected;
    } cases[] = {
        {8 * GiB, 8, 16, 2600000000, "Memory: 8192MB, CPU: 8 (16) @ 2600 Mhz"},
        {8 * GiB, 8, 8, 2600000000, "Memory: 8192MB, CPU: 8 @ 2600 Mhz"},
        {8 * GiB, 8, 4, 2600000000, "Memory: 8192MB, CPU: 8 @ 2600 Mhz"},
        // Whole mebibytes and megahertz, rounded down.
        {GiB + 1048575, 1, 1, 2999999999, "Memory: 1024MB, CPU: 1 @ 2999 Mhz"},
        // Frequencies above 4.29 GHz do not fit 32 bits.
        {64 * GiB, 16, 32, 5800000000, "Memory: 65536MB, CPU: 16 (32) @ 5800 Mhz"},
        {0, 1, 1, 0, "Memory: 0MB, CPU: 1 @ 0 Mhz"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hardwareDescriptionText(c.memory, c.physical, c.available, c.hertz), c.expected);
}

TEST_F(Product, DescriptionAndIdentity)
{
    // The name, 2.5 and 250 are those in the Info.plist that world() writes for Front.app.
    EXPECT_EQ(app().description(), "Korvane 2.5/250 (" + architectureText() + ")");
    EXPECT_EQ(app().systemDescription(), operatingSystemText());
    EXPECT_EQ(app().korvaneID(), "com.quenmoor.Korvane2");
    EXPECT_EQ(KRApplication::classKorvaneID(), "com.quenmoor.Korvane2");
    EXPECT_TRUE(app().isKnownDevice(ProductMediumFake("sda", "Disk", "")));
    // The path is that of the sibling Korvane.app, although the bundle checked below is the
    // running Front.app.
    EXPECT_EQ(app().korvanePath(), world().path("Applications/Korvane.app"));
    // The main application's bundle is its own main bundle.
    ASSERT_TRUE(app().korvaneBundle());
    EXPECT_EQ(app().korvaneBundle()->bundlePath(), world().path("Applications/Front.app"));
}

TEST_F(Product, MainApplicationFoundBesideTheRunningBundleOrThroughTheAlias)
{
    const std::string apps = world().path("Applications");
    const std::string alias = paths::join(app().sharedApplicationSupportPath(), "Korvane.alias");
    // Ends the test here if the alias would lie outside the temporary tree, before a link is made.
    ASSERT_EQ(alias, world().path("sys/var/lib/korvane/Korvane.alias"));

    // A real folder beside the running bundle.
    EXPECT_EQ(app().resolveKorvaneAlias(), apps + "/Korvane.app");
    // The alias wins; its relative target is taken from its own folder, not
    // from the working folder.
    const std::string installed = world().path("opt/Korvane.app");
    makeBundle(installed, {{"CFBundleIdentifier", "com.quenmoor.Korvane2"}});
    // The alias lies in sys/var/lib/korvane, so four steps up reach the root of the tree and
    // opt/Korvane.app lies below that.
    ASSERT_EQ(::symlink("../../../../opt/Korvane.app", alias.c_str()), 0);
    EXPECT_EQ(app().resolveKorvaneAlias(), installed);
    // An alias whose target is gone is like none.
    std::filesystem::rename(installed, installed + ".moved");
    EXPECT_EQ(app().resolveKorvaneAlias(), apps + "/Korvane.app");
    // The target must be back for the last check, so that only the link's owner can be the reason
    // for refusing it.
    std::filesystem::rename(installed + ".moved", installed);
    // One line for each of the three lookups so far, naming where the answer came from.
    EXPECT_EQ(
        logged(),
        (std::vector<std::string>{"Resolved KR link from sibling. " + apps + "/Korvane.app",
                                  "Resolved KR link from bookmark. " + installed,
                                  "Resolved KR link from sibling. " + apps + "/Korvane.app"}));
    // Giving a link to another user takes root's rights, so other users skip this part.
    if (::geteuid() == 0) {
        // A link made by another user is not followed.
        ASSERT_EQ(::lchown(alias.c_str(), 4321, 4321), 0);
        EXPECT_EQ(app().resolveKorvaneAlias(), apps + "/Korvane.app");
    }
    ::unlink(alias.c_str());
}

TEST_F(Product, SiblingLinks)
{
    TempDir dir;
    const std::string apps = dir.file("Apps");
    makeBundle(apps + "/Front.app", {{"CFBundleIdentifier", "com.quenmoor.KRAgent"}});
    makeBundle(dir.file("Real/Korvane.app"), {{"CFBundleIdentifier", "com.quenmoor.Korvane2"}});
    // Moves the running bundle to a tree of its own, where the Korvane.app made by world() is not
    // beside it. TearDown moves it back.
    QMBundleInfo::setMainBundlePath(apps + "/Front.app");
    const std::string sibling = apps + "/Korvane.app";

    // Nothing beside it.
    EXPECT_EQ(app().resolveKorvaneAlias(), std::nullopt);
    // A relative link, resolved from the link's folder.
    ASSERT_EQ(::symlink("../Real/Korvane.app", sibling.c_str()), 0);
    const std::string previous = std::filesystem::current_path();
    // From here a target resolved against the working folder would be "/Real/Korvane.app", so a
    // right answer proves that the link's own folder was used.
    std::filesystem::current_path("/");
    EXPECT_EQ(app().resolveKorvaneAlias(), dir.file("Real/Korvane.app"));
    // The check above is an EXPECT, so the working folder is restored even when it fails.
    std::filesystem::current_path(previous);
    // Two lookups have run but there is one line: the lookup that found nothing logs nothing.
    EXPECT_EQ(
        logged(),
        std::vector<std::string>{"Resolved KR link from symlink. " + dir.file("Real/Korvane.app")});
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(sibling.c_str(), 4321, 4321), 0);
        // Here no other place is left to fall back on, so refusing the link means no answer at
        // all.
        EXPECT_EQ(app().resolveKorvaneAlias(), std::nullopt);
    }
    // A link to a missing target.
    ::unlink(sibling.c_str());
    ASSERT_EQ(::symlink("../Gone/Korvane.app", sibling.c_str()), 0);
    EXPECT_EQ(app().resolveKorvaneAlias(), std::nullopt);
}

TEST_F(Product, ResourcesOfTheMainApplication)
{
    // The files go into Front.app, not Korvane.app, because the running bundle is the one this
    // build takes as the main application's.
    const std::string resources = world().path("Applications/Front.app/Contents/Resources");
    ASSERT_TRUE(makeDirectories(resources + "/Tools"));
    ASSERT_TRUE(writeFileAtomic(resources + "/Tools/Scan.png", "png"));
    ASSERT_TRUE(makeDirectories(resources + "/en.lproj"));
    ASSERT_TRUE(writeFileAtomic(resources + "/en.lproj/Help.html", "<html>"));
    ASSERT_TRUE(writeFileAtomic(resources + "/Licence.rtf", "{\\rtf}"));
    QMBundleInfo::flushCache(); // its localizations were read without en.lproj

    EXPECT_EQ(app().pathForResource("Scan", "png", "Tools"), resources + "/Tools/Scan.png");
    EXPECT_EQ(app().pathForResource("Licence", "rtf"), resources + "/Licence.rtf");
    // No folder is named, yet the file is found in the language folder en.lproj.
    EXPECT_EQ(app().pathForResource("Help", "html"), resources + "/en.lproj/Help.html");
    // Tools is not a language folder, so a file in it is found only when the caller names the
    // folder.
    EXPECT_EQ(app().pathForResource("Scan", "png"), std::nullopt);
    EXPECT_EQ(app().pathForResource("Missing", "png", "Tools"), std::nullopt);
}

TEST_F(Product, MediaErrorAlertsUnlessTheMediumIsKeptOutOfTheInterface)
{
    ProductMediumFake backup("sdb2", "Backup", "0123456789abcdef0123456789abcdef01234567");
    // 0xE00002C0 is 3758097088, too large for a signed 32-bit integer. Held in 64 bits, it must
    // appear in the message with the same digits.
    const Value::Dictionary withAdvice{{kMediaOpFailureTypeKey, "Verify"},
                                       {kMediaOpFailureErrorKey, int64_t(0xE00002C0)},
                                       {kMediaOpFailureErrorStringKey, "Input/output error"},
                                       {kMediaOpFailureMsgStringKey, "Check the cable."}};
    app().mediaError(backup, withAdvice);
    Value::Dictionary noAdvice = withAdvice;
    noAdvice.erase(kMediaOpFailureMsgStringKey);
    noAdvice[kMediaOpFailureErrorKey] = 5;
    app().mediaError(backup, noAdvice);
    // A format in the texts stays text.
    ProductMediumFake odd("sdc1", "100%s %@ %n", "");
    app().mediaError(odd, noAdvice);

    // A copy, so alerts[0] is still there to compare with after the application's list is cleared
    // below.
    auto alerts = app().alerts();
    ASSERT_EQ(alerts.size(), 3u);
    EXPECT_EQ(alerts[0].title, "Verify Error");
    EXPECT_EQ(alerts[0].message,
              "Verify attempt failed for \"Backup\". Check the cable. (sdb2, Input/output error "
              "0xE00002C0)");
    EXPECT_EQ(alerts[0].button, "OK");
    // Without advice the error text moves into the sentence. Its place in the parentheses stays
    // empty, which leaves two spaces before the code.
    EXPECT_EQ(alerts[1].message,
              "Verify attempt failed for \"Backup\". Input/output error (sdb2,  0x5)");
    EXPECT_EQ(alerts[2].message,
              "Verify attempt failed for \"100%s %@ %n\". Input/output error (sdc1,  0x5)");

    app().clear();
    ProductMediumFake hidden("sdd", "Hidden", "", true);
    app().mediaError(hidden, withAdvice);
    EXPECT_TRUE(app().alerts().empty());

    // The same through the notification.
    Notification note;
    note.name = kMediaOpFailureNotification;
    note.object = std::shared_ptr<const ProductMedium>(
        std::make_shared<ProductMediumFake>("sdb2", "Backup", ""));
    for (const auto &[key, value] : withAdvice)
        note.userInfo[key] = value;
    app().mediaError(note);
    ASSERT_EQ(app().alerts().size(), 1u);
    // This medium has an empty third text where the first had a long one; the message must not
    // differ.
    EXPECT_EQ(app().alerts()[0].message, alerts[0].message);

    // What the program asked for on its own is not put to the user.
    app().clear();
    Value::Dictionary unasked = withAdvice;
    unasked[kMediaOpFailureUnaskedKey] = true;
    app().mediaError(backup, unasked);
    EXPECT_TRUE(app().alerts().empty());
}

TEST_F(Product, WriteErrorGoesToTheSystemLogInTheWindowSystemBuilds)
{
    KRApplication agent(ProductBuild::Agent); // not the shared object
    agent.writeError("agent says");
    app().writeError("app says");
    // Read without a flush: writeError does not go through the log queue, and the line must be
    // there when it returns.
    auto lines = world().systemLog->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "agent says");
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_EQ(lines[1].text, "app says");
}

TEST(ProductPaths, PossibleSystemFilesCompareWholeComponentsOfHome)
{
    // A path equal to the home folder or inside it is not a system file, whoever owns it. Doubled
    // and trailing slashes make no difference, so "/etc//passwd" is inside "/etc".
    const struct
    {
        const char *path;
        const char *home;
        bool system;
    } cases[] = {
        {"/etc/passwd", "/home/al", true},
        {"/etc/passwd", "/etc", false},
        {"/etc/passwd", "/etc/", false},
        {"/etc/passwd", "/et", true}, // not inside "/et"
        {"/etc", "/etc", false},
        {"/etc/passwd", "/etc/passwd", false},
        {"/etc//passwd", "/etc", false},
        // Unreadable: counts as root's, on the startup volume.
        {"/nonexistent/item", "/home/al", true},
        {"/home/alice/x", "/home/al", true},
        {"/home/al/x", "/home/al", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(possibleSystemFile(c.path, c.home), c.system) << c.path << " in " << c.home;
}

TEST_F(Product, PathFilters)
{
    const std::vector<std::string> paths{"/etc/passwd", "/nonexistent/x"};
    TempDir dir;
    std::vector<std::string> withMine = paths;
    const std::string mine = dir.file("mine");
    ASSERT_TRUE(writeFileAtomic(mine, "x"));
    // A file made by root would itself count as a system file, so it is given to another user.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(mine.c_str(), 4321, 4321), 0);
    }
    withMine.push_back(mine);

    standardUserDefaults()->set("AllowSystemFiles", true);
    EXPECT_EQ(arrayByRemovingSystemPaths(withMine), withMine);
    // Removed for the filtering check below, and so that the shared preferences do not carry it
    // into other tests.
    standardUserDefaults()->remove("AllowSystemFiles");
    EXPECT_EQ(arrayByRemovingSystemPaths(withMine), std::vector<std::string>{mine});
    // A single line for both calls, so the call with the preference set logged nothing.
    EXPECT_EQ(
        logged(),
        std::vector<std::string>{"The following paths were filtered because they appear "
                                 "to be system files: (\"/etc/passwd\", \"/nonexistent/x\")"});

    world().systemLog->clear();
    // Only an exact mount point is dropped: "/media/a" goes, while "/media/a/x" below it stays.
    // The order of the rest is kept.
    EXPECT_EQ(arrayByRemovingMountedVolumePaths({"/media/a", "/media/b", "/media/a/x"},
                                                {"/", "/media/a"}),
              (std::vector<std::string>{"/media/b", "/media/a/x"}));
    EXPECT_EQ(logged(),
              std::vector<std::string>{"The following paths were filtered because they appear "
                                       "to be mounted volumes: (\"/media/a\")"});
}

TEST(ProductStartUp, OldSupportFolderMovesOnceAndLeavesALink)
{
    TempDir home;
    const std::string old = home.file("com.quenmoor.Korvane3LE");
    const std::string current = home.file("Korvane");
    ASSERT_TRUE(makeDirectories(old));
    ASSERT_TRUE(writeFileAtomic(old + "/History.plist", "kept"));

    KRApplication::migrateSupportFolder(home.path(), "Korvane");
    EXPECT_EQ(readFileText(current + "/History.plist").valueOr(""), "kept");
    // The link is relative, so it stays right when the folder that holds both is moved.
    EXPECT_EQ(std::filesystem::read_symlink(old), "./Korvane");
    // Again: the link stays, nothing moves.
    KRApplication::migrateSupportFolder(home.path(), "Korvane");
    EXPECT_EQ(std::filesystem::read_symlink(old), "./Korvane");
    // symlink_status does not follow links, so this fails if the current folder has itself become
    // a link.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(current)));
    EXPECT_EQ(readFileText(current + "/History.plist").valueOr(""), "kept");

    // An existing current folder with contents is left as it is.
    TempDir other;
    ASSERT_TRUE(makeDirectories(other.file("com.quenmoor.Korvane3LE")));
    ASSERT_TRUE(makeDirectories(other.file("Korvane")));
    ASSERT_TRUE(writeFileAtomic(other.file("com.quenmoor.Korvane3LE/a"), "old"));
    ASSERT_TRUE(writeFileAtomic(other.file("Korvane/b"), "new"));
    KRApplication::migrateSupportFolder(other.path(), "Korvane");
    // Had the old folder become a link to Korvane, "a" would not be found there and the text would
    // be empty.
    EXPECT_EQ(readFileText(other.file("com.quenmoor.Korvane3LE/a")).valueOr(""), "old");
    EXPECT_EQ(readFileText(other.file("Korvane/b")).valueOr(""), "new");
}

TEST(ProductFormatters, SharedFormattersInEnglish)
{
    try {
        // Constructing a locale that is not installed throws, and the expected texts below depend
        // on this one.
        std::locale probe("en_US.UTF-8");
    } catch (const std::exception &) {
        GTEST_SKIP() << "the en_US.UTF-8 locale is not installed";
    }
    using Style = KRNumberFormatter::Style;
    const KRNumberFormatter decimal(Style::Decimal, "en_US.UTF-8");
    const KRNumberFormatter down(Style::DecimalDown, "en_US.UTF-8");
    const KRNumberFormatter integer(Style::Integer, "en_US.UTF-8");
    const KRNumberFormatter percent(Style::Percent, "en_US.UTF-8");
    // At most two decimals, rounded to the nearest: 1234.567 gives 1,234.57. The next check shows
    // that 1.5 is not padded to 1.50.
    EXPECT_EQ(decimal.stringFromDouble(1234.567), "1,234.57");
    EXPECT_EQ(decimal.stringFromDouble(1.5), "1.5");
    EXPECT_EQ(down.stringFromDouble(1234.567), "1,234.56");
    // In binary 0.29 * 100 comes out just below 29, so simply cutting off the product would give
    // 0.28.
    EXPECT_EQ(down.stringFromDouble(0.29), "0.29");
    EXPECT_EQ(down.stringFromDouble(1.999), "1.99");
    // Down means towards zero: -1.999 gives -1.99, not -2.
    EXPECT_EQ(down.stringFromDouble(-1.999), "-1.99");
    EXPECT_EQ(integer.stringFromDouble(1234567.4), "1,234,567");
    EXPECT_EQ(integer.stringFromInteger(-1000), "-1,000");
    // The fraction is multiplied by 100 and keeps up to two decimals, so 0.4567 gives 45.67% and 1
    // gives 100%.
    EXPECT_EQ(percent.stringFromDouble(0.4567), "45.67%");
    EXPECT_EQ(percent.stringFromDouble(1), "100%");
}
