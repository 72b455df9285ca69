// The prompts of start-up: battery, system files, shipped settings,
// licence, administrator, and the copy of an application that runs from a
// read-only disk.

#include "framework/bundleinfo.h"
#include "launchtest.h"
#include "tests/support/tempdir.h"

#include <filesystem>

namespace kr::app::test {

namespace {

// One simulated machine with 4 GiB of memory and a chosen battery status, plus a settings domain
// in the same temporary folder. Alerts go to the recorder in `quiet` until realAlerts() puts the
// real ones in their place.
struct ChecksStart
{
    kr::test::TempDir dir;
    std::shared_ptr<Defaults> settings;
    std::unique_ptr<QuietEnvironment> quiet;

    explicit ChecksStart(const std::string &battery = {})
    {
        makeMachineTree(dir.path() + "/machine", 4 << 20, battery);
        settings = std::make_shared<Defaults>("com.quenmoor.Korvane2", dir.path());
        quiet = std::make_unique<QuietEnvironment>(dir.path() + "/machine");
    }
    // Each call makes a new LaunchChecks, standing for another start. What one start should pass
    // to the next has to go through the settings.
    std::unique_ptr<LaunchChecks> checks()
    {
        return std::make_unique<LaunchChecks>(quiet->env, settings);
    }
    // Real alerts, answered through their buttons.
    void realAlerts() { quiet->env.alert = LaunchEnvironment::system({}).alert; }
    // Reads the domain from disk, past the settings object. A domain that cannot be read counts as
    // nothing stored.
    Value::Dictionary stored() const
    {
        auto d = Defaults::readDomain("com.quenmoor.Korvane2", dir.path());
        return d.ok() ? *d : Value::Dictionary{};
    }
};

} // namespace

TEST(LaunchChecks, ADischargingBatteryWarnsAndItsQuitEnds)
{
    const std::string message
        = "Your computer is currently on battery power. Use of Korvane while on battery power can "
          "greatly reduce your battery time. If the battery loses power while a Korvane tool is "
          "running, disk corruption can occur; for this reason, Korvane should only be used "
          "while your computer is connected to a power adapter.";
    {
        ChecksStart s("Discharging");
        s.realAlerts();
        AlertAnswerer answerer({"Quit"});
        // False tells the caller to end the start-up, true to go on.
        EXPECT_FALSE(s.checks()->displayBatteryWarning());
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].title, "Disk Corruption Possibility");
        EXPECT_EQ(answerer.seen[0].message, message);
        // The order matters as well as the labels: Quit comes first in this alert.
        EXPECT_EQ(answerer.seen[0].buttons, (std::vector<std::string>{"Quit", "Continue"}));
        // The choice is not remembered, so the warning returns at the next start on battery.
        EXPECT_TRUE(s.stored().empty());
    }
    {
        ChecksStart s("Discharging");
        s.realAlerts();
        AlertAnswerer answerer({"Continue"});
        EXPECT_TRUE(s.checks()->displayBatteryWarning());
        EXPECT_EQ(answerer.seen.size(), 1u);
    }
    // These run without real alerts, so an unexpected warning lands in the recorder and does not
    // wait for a click.
    for (const char *status : {"Charging", "Full", ""}) {
        ChecksStart s(status);
        EXPECT_TRUE(s.checks()->displayBatteryWarning()) << status;
        EXPECT_TRUE(s.quiet->alerts.empty()) << status;
    }
}

TEST(LaunchChecks, SystemFileSupportWarnsNamingTheApplication)
{
    ChecksStart s;
    s.realAlerts();
    AlertAnswerer answerer({"OK"});
    s.checks()->displaySystemFileWarning();
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].title, "System File Support is Active");
    EXPECT_EQ(answerer.seen[0].buttons, std::vector<std::string>{"OK"});
    const std::string &message = answerer.seen[0].message;
    // rfind with position 0 can match only at the very beginning, so this checks what the message
    // starts with. The rest is checked by fragments.
    EXPECT_EQ(message.rfind("Modifying System files may cause System corruption or crashes. "
                            "Please keep this in mind when using Korvane as further warnings "
                            "will not be displayed.\n\n",
                            0),
              0u);
    EXPECT_NE(message.find("\"Expert Preferences\""), std::string::npos);
    EXPECT_NE(message.find("from the Korvane 3 menu."), std::string::npos);
}

// Settings rank in three layers: what the user stored, then what was shipped, then what was
// registered. "BadBlockThreshold" goes from the registered 50 to the shipped 10, while "EmailTo"
// keeps the stored address although a shipped one exists.
TEST(LaunchChecks, ShippedSettingsWinOverTheRegisteredOnes)
{
    ChecksStart s;
    Value::Dictionary registered{{"UseAnimatedMenu", Value(true)},
                                 {"BadBlockThreshold", Value(int64_t(50))},
                                 {"EmailTo", Value(std::string())}};
    // Registered values are only fallbacks; the set() on the next line stores a value that
    // outranks them.
    s.settings->registerDefaults(registered);
    s.settings->set("EmailTo", Value("me@example.com"));
    s.quiet->env.externalResources = [] {
        return std::optional<Value::Dictionary>(
            Value::Dictionary{{"UseAnimatedMenu", Value(false)},
                              {"BadBlockThreshold", Value(int64_t(10))},
                              {"EmailTo", Value("shipped@example.com")},
                              {"DVDOnly", Value(true)}});
    };
    auto checks = s.checks();
    // Takes the dictionary by reference and merges the shipped values into it, so the caller's
    // copy changes too: its 50 reads 10 further down.
    EXPECT_TRUE(checks->loadExternalResources(registered));
    EXPECT_FALSE(s.settings->boolean("UseAnimatedMenu"));
    EXPECT_EQ(s.settings->integer("BadBlockThreshold"), 10);
    // A shipped key that was never registered is taken over as well.
    EXPECT_TRUE(s.settings->boolean("DVDOnly"));
    // What the user stored still wins.
    EXPECT_EQ(s.settings->string("EmailTo"), "me@example.com");
    EXPECT_EQ(registered.at("BadBlockThreshold").toInt64(), 10);
    // Nothing shipped: nothing changes.
    s.quiet->env.externalResources = [] { return std::optional<Value::Dictionary>(); };
    // A separate copy, because the call may change the dictionary it is given.
    Value::Dictionary again = registered;
    // False means that nothing was shipped.
    EXPECT_FALSE(s.checks()->loadExternalResources(again));
}

TEST(LaunchChecks, TheLicenceIsAcceptedOncePerVersionAndItsRefusalStoresNothing)
{
    ChecksStart s;
    // The bundle's version becomes part of the settings key, so 3.0.1 is remembered as
    // "LicenseAccepted3.0.1".
    s.quiet->env.bundlePath
        = makeBundle(s.dir.path(), "Korvane.app", "com.quenmoor.Korvane2", "3.0.1");
    int shown = 0;
    bool accept = false;
    // Captures by reference, so the test changes the answer through `accept` and counts the
    // viewings in `shown` without replacing the callback.
    s.quiet->env.licenseViewer = [&] {
        ++shown;
        return accept;
    };
    EXPECT_FALSE(s.checks()->displayLicense());
    EXPECT_EQ(shown, 1);
    // A refusal leaves no trace, which is why the next start shows the licence again.
    EXPECT_TRUE(s.stored().empty());

    accept = true;
    EXPECT_TRUE(s.checks()->displayLicense());
    EXPECT_EQ(shown, 2);
    // The acceptance has to be on disk by now, because the next start is a new LaunchChecks.
    ASSERT_TRUE(s.stored().count("LicenseAccepted3.0.1"));
    EXPECT_TRUE(s.stored().at("LicenseAccepted3.0.1").toBool());
    // Not asked again for this version.
    EXPECT_TRUE(s.checks()->displayLicense());
    EXPECT_EQ(shown, 2);
    // A new version asks again.
    s.quiet->env.bundlePath
        = makeBundle(s.dir.path() + "/new", "Korvane.app", "com.quenmoor.Korvane2", "3.1");
    accept = false;
    EXPECT_FALSE(s.checks()->displayLicense());
    EXPECT_EQ(shown, 3);
    EXPECT_FALSE(s.stored().count("LicenseAccepted3.1"));
}

TEST(LaunchChecks, ANonAdministratorMustAuthenticate)
{
    {
        // An administrator sees no prompt.
        ChecksStart s;
        // This authority refuses every request, so the call could not return true if it asked.
        auto authority = std::make_shared<QMFakeAuthority>(false);
        s.quiet->env.authority = authority;
        // Only 1000 counts as an administrator, so this also checks that the real user's id is the
        // one handed over.
        s.quiet->env.userIsAdmin = [](uid_t uid) { return uid == 1000; };
        EXPECT_TRUE(s.checks()->authenticateNonAdminUser());
        EXPECT_TRUE(authority->prompts().empty());
        EXPECT_TRUE(s.quiet->alerts.empty());
    }
    {
        // Refused: beep, "Authentication Failed", the end.
        ChecksStart s;
        s.realAlerts();
        auto authority = std::make_shared<QMFakeAuthority>(false);
        s.quiet->env.authority = authority;
        s.quiet->env.userIsAdmin = [](uid_t) { return false; };
        AlertAnswerer answerer({"Quit"});
        EXPECT_FALSE(s.checks()->authenticateNonAdminUser());
        // Asked once; a refusal is not followed by a second try.
        ASSERT_EQ(authority->prompts().size(), 1u);
        EXPECT_EQ(authority->prompts()[0].right, "system.privilege.admin");
        EXPECT_EQ(authority->prompts()[0].text, "Korvane Requires Administrator Privileges\n\n");
        // The beep is still counted by the quiet environment, since only its alerts were replaced.
        EXPECT_EQ(s.quiet->beeps, 1);
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].title, "Authentication Failed");
        EXPECT_EQ(answerer.seen[0].message, "Korvane will now quit.");
        EXPECT_EQ(answerer.seen[0].buttons, std::vector<std::string>{"Quit"});
    }
    {
        // Granted: the approval is used once, for a harmless program.
        ChecksStart s;
        s.quiet->env.authority = std::make_shared<QMFakeAuthority>(true);
        s.quiet->env.userIsAdmin = [](uid_t) { return false; };
        std::vector<std::string> ran;
        // Records the right it was given. A granted approval counts only once a program has run
        // with it.
        s.quiet->env.runAuthorized = [&ran](const QMAuthorization &authorization) {
            ran.push_back(authorization.right);
            return true;
        };
        EXPECT_TRUE(s.checks()->authenticateNonAdminUser());
        EXPECT_EQ(ran, std::vector<std::string>{"system.privilege.admin"});
        EXPECT_TRUE(s.quiet->alerts.empty());
        // The program failing counts as a refusal.
        s.quiet->env.runAuthorized = [](const QMAuthorization &) { return false; };
        EXPECT_FALSE(s.checks()->authenticateNonAdminUser());
        // The successful first call left no alert, so this one belongs to the failure.
        EXPECT_EQ(s.quiet->alerts.size(), 1u);
    }
}

namespace {

// A running copy on a "disc", an installed copy found through the link,
// and the Applications folder.
struct Relocation
{
    // Supplies the temporary folder, settings and quiet environment. The callbacks below hold
    // `this`, so a Relocation must not be moved.
    ChecksStart s;
    std::string dvd;
    std::string running;
    std::string applications;

    Relocation()
    {
        dvd = s.dir.path() + "/dvd";
        running = makeBundle(dvd, "Korvane.app", "com.quenmoor.Korvane2", "3.0.1", "Korvane");
        // Gives the running copy a program file, whose presence elsewhere later proves that the
        // bundle was really copied.
        writeText(running + "/Contents/MacOS/Korvane", "program");
        // The folder's own name, "korvane", is what the update button shows.
        applications = s.dir.path() + "/lib/korvane";
        std::filesystem::create_directories(applications);
        s.quiet->env.bundlePath = running;
        s.quiet->env.applicationsFolder = applications;
        // Every existing folder counts as writable, whoever runs the tests. The "disc" does too,
        // so a copy there has to be turned down for another reason.
        s.quiet->env.isWritableFolder
            = [](const std::string &path) { return std::filesystem::is_directory(path); };
        // Knows two trash layouts: a volume's "/.Trash-0/" and the user's "/Trash/files".
        // "/mnt/.Trash/Korvane.app" matches neither, so the code under test has to recognise the
        // old trash folder by itself.
        s.quiet->env.isInTrash = [](const std::string &path) {
            return path.find("/.Trash-0/") != std::string::npos
                   || path.find("/Trash/files") != std::string::npos;
        };
        // Moves the bundle to one fixed name in the same temporary folder, where a rename is
        // enough. That serves one bundle per Relocation. The path is noted even when the rename
        // fails.
        s.quiet->env.moveToTrash = [this](const std::string &path) {
            s.quiet->trashed.push_back(path);
            std::error_code ec;
            std::filesystem::rename(path, s.dir.path() + "/trashed", ec);
            return !ec;
        };
        // The real copy, so the tests can look at the files it leaves.
        s.quiet->env.copyBundle = LaunchEnvironment::system({}).copyBundle;
    }
    // Makes the link lead to `path`. Without this call the quiet environment's own answer stands.
    void aliasTo(const std::string &path)
    {
        s.quiet->env.resolveKorvaneAlias = [path] { return std::optional<std::string>(path); };
    }
    // `folder` begins with a slash and is taken below the temporary folder: "/Tools" gives
    // Tools/Korvane.app there. No program text is written into this copy, unlike the running one.
    std::string installed(const std::string &folder, const std::string &version)
    {
        return makeBundle(s.dir.path() + folder, "Korvane.app", "com.quenmoor.Korvane2", version);
    }
};

} // namespace

TEST(LaunchChecks, AReadOnlyInstallOffersTheRightCopy)
{
    const std::string copy = "Copy to the Applications Folder and Relaunch";
    struct Row
    {
        const char *what;
        std::string folder; // of the installed copy the link names; "" none
        std::string version;
        std::string button;
    };
    // An update is offered only for a usable copy of the same major version. The running copy is
    // 3.0.1, so 3.0.0 qualifies and 2.5 does not. Copies in the running copy's folder, in a trash
    // or in a backup, those without a version and a link that leads nowhere all fall back to
    // copying.
    const Row rows[] = {
        {"same major elsewhere", "/Tools", "3.0.0", "Update in the Tools Folder and Relaunch"},
        {"another major", "/Tools", "2.5", copy},
        {"same folder as the running copy", "/dvd", "3.0.0", copy},
        {"in the user's trash", "/home/Trash/files", "3.0.0", copy},
        {"in a volume's trash", "/mnt/.Trash-0/files", "3.0.0", copy},
        {"in the old trash folder", "/mnt/.Trash", "3.0.0", copy},
        {"in a backup", "/Backups.backupdb/Mac/Latest", "3.0.0", copy},
        {"no version", "/Tools", "", copy},
        {"no link", "", "", copy},
    };
    for (const Row &row : rows) {
        Relocation r;
        if (!row.folder.empty()) {
            const std::string installed = r.installed(row.folder, row.version);
            // For "/dvd" the link names the running bundle itself.
            r.aliasTo(row.folder == "/dvd" ? r.running : installed);
        }
        r.s.quiet->answers = {0}; // Continue
        // Starts as true, so the check below proves that the call clears it and does not just
        // leave it alone.
        bool relaunched = true;
        EXPECT_TRUE(r.s.checks()->handleReadOnlyInstall(relaunched)) << row.what;
        EXPECT_FALSE(relaunched) << row.what;
        ASSERT_EQ(r.s.quiet->alerts.size(), 1u) << row.what;
        const SeenAlert &alert = r.s.quiet->alerts[0];
        EXPECT_EQ(alert.title, "Copy to Computer?") << row.what;
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{row.button, "Continue", "Quit"}))
            << row.what;
        EXPECT_TRUE(r.s.quiet->trashed.empty()) << row.what;
        // Continue runs from the disc and leaves the computer as it was.
        EXPECT_FALSE(std::filesystem::exists(r.applications + "/Korvane.app")) << row.what;
    }
    // Without a usable link, a copy in the Applications folder is the
    // installed one.
    Relocation r;
    // Version 2.0 has another major version than the running 3.0.1, yet an update is offered: the
    // comparison made for linked copies does not hold back the one in the Applications folder.
    makeBundle(r.applications, "Korvane.app", "com.quenmoor.Korvane2", "2.0");
    r.s.quiet->answers = {0};
    bool relaunched = false;
    r.s.checks()->handleReadOnlyInstall(relaunched);
    ASSERT_EQ(r.s.quiet->alerts.size(), 1u);
    // The folder's name is taken from the last part of its path, lib/korvane.
    EXPECT_EQ(r.s.quiet->alerts[0].buttons[0], "Update in the korvane Folder and Relaunch");
    EXPECT_EQ(r.s.quiet->alerts[0].message,
              "Korvane appears to be running from an install DVD/Image. It is highly recommended "
              "that you copy Korvane to your computer and open it from there; if launched from an "
              "external disk, then that disk must always be available when using Korvane, "
              "including during login.");
}

// The return value and `relaunched` belong together. True with `relaunched` set means that the new
// copy was started, true without it that this copy goes on, and false that the start-up ends.
TEST(LaunchChecks, UpdatingReplacesTheInstalledCopyAndRelaunchesIt)
{
    Relocation r;
    const std::string installed = r.installed("/Tools", "3.0.0");
    r.aliasTo(installed);
    // Answers follow the order of the buttons: 1 is the first, 0 the second and -1 the third.
    r.s.quiet->answers = {1};
    bool relaunched = false;
    EXPECT_TRUE(r.s.checks()->handleReadOnlyInstall(relaunched));
    EXPECT_TRUE(relaunched);
    // The old copy goes to the trash and is not deleted, and the new one takes over exactly its
    // path, which is then relaunched.
    EXPECT_EQ(r.s.quiet->trashed, std::vector<std::string>{installed});
    EXPECT_EQ(r.s.quiet->relaunched, std::vector<std::string>{installed});
    // The new copy is the running one's.
    const auto info = QMBundleInfo::read(installed);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->infoString("CFBundleShortVersionString"), "3.0.1");
    EXPECT_TRUE(std::filesystem::exists(installed + "/Contents/MacOS/Korvane"));
    // No temporary copy is left beside it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator(r.s.dir.path() + "/Tools"))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(LaunchChecks, CopyingGoesToTheApplicationsFolder)
{
    // No link is set and the Applications folder is empty, so there is no installed copy to
    // replace.
    Relocation r;
    r.s.quiet->answers = {1};
    bool relaunched = false;
    EXPECT_TRUE(r.s.checks()->handleReadOnlyInstall(relaunched));
    EXPECT_TRUE(relaunched);
    // Nothing was replaced, so nothing goes to the trash.
    EXPECT_TRUE(r.s.quiet->trashed.empty());
    EXPECT_EQ(r.s.quiet->relaunched, std::vector<std::string>{r.applications + "/Korvane.app"});
    EXPECT_TRUE(std::filesystem::exists(r.applications + "/Korvane.app/Contents/MacOS/Korvane"));
}

TEST(LaunchChecks, AFailingCopyKeepsTheInstalledCopy)
{
    struct Row
    {
        const char *what;
        bool copyFails;
        bool trashFails;
    };
    // The two failures fall on either side of the copying: in the first row the new copy is
    // incomplete, in the second it is complete but cannot take the old one's place.
    const Row rows[] = {
        {"the copy fails", true, false},
        {"the installed copy cannot go to the trash", false, true},
    };
    for (const Row &row : rows) {
        Relocation r;
        const std::string installed = r.installed("/Tools", "3.0.0");
        r.aliasTo(installed);
        if (row.copyFails)
            r.s.quiet->env.copyBundle = [](const std::string &, const std::string &to) {
                // Half a copy, then the failure.
                std::filesystem::create_directories(to + "/Contents");
                return false;
            };
        // Here the real copy succeeds, and the finished bundle has to be removed again.
        if (row.trashFails)
            r.s.quiet->env.moveToTrash = [](const std::string &) { return false; };
        // The first answer accepts the offer, the second presses the only button of the error
        // alert.
        r.s.quiet->answers = {1, 1};
        bool relaunched = false;
        // A failed copy ends the start-up; it does not fall back to running from the disc.
        EXPECT_FALSE(r.s.checks()->handleReadOnlyInstall(relaunched)) << row.what;
        EXPECT_FALSE(relaunched) << row.what;
        EXPECT_TRUE(r.s.quiet->relaunched.empty()) << row.what;
        // Index 0 is the offer to copy, index 1 the error that follows it.
        ASSERT_EQ(r.s.quiet->alerts.size(), 2u) << row.what;
        EXPECT_EQ(r.s.quiet->alerts[1].title, "Copy Error") << row.what;
        EXPECT_EQ(r.s.quiet->alerts[1].message,
                  "Korvane could not be copied. Please use the Finder to copy Korvane from the "
                  "install disk to your computer.")
            << row.what;
        EXPECT_EQ(r.s.quiet->alerts[1].buttons, std::vector<std::string>{"Quit"}) << row.what;
        // The installed copy is untouched, nothing is left beside it.
        const auto info = QMBundleInfo::read(installed);
        ASSERT_TRUE(info) << row.what;
        EXPECT_EQ(info->infoString("CFBundleShortVersionString"), "3.0.0") << row.what;
        size_t entries = 0;
        for ([[maybe_unused]] const auto &entry :
             std::filesystem::directory_iterator(r.s.dir.path() + "/Tools"))
            ++entries;
        // One entry is the old Korvane.app alone: neither the half copy nor the finished one
        // remains.
        EXPECT_EQ(entries, 1u) << row.what;
    }
}

TEST(LaunchChecks, QuitAtTheCopyPromptEnds)
{
    Relocation r;
    // -1 stands for Quit, the third button.
    r.s.quiet->answers = {-1};
    bool relaunched = false;
    // Unlike Continue, which returns true, Quit ends the start-up. Neither of them copies
    // anything.
    EXPECT_FALSE(r.s.checks()->handleReadOnlyInstall(relaunched));
    EXPECT_FALSE(relaunched);
    EXPECT_EQ(r.s.quiet->alerts.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(r.applications + "/Korvane.app"));
}

} // namespace kr::app::test
