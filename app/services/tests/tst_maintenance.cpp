// The maintenance commands over a recording host: the hidden logging switch
// of About, the support archive made by zip (or a failing stand-in), disk
// images handed to their default application, mount, unmount and eject of
// the selected medium, and the uninstall with every answer of the helper.

#include "app/services/mainmenu.h"
#include "app/services/maintenancecommands.h"
#include "app/services/tests/servicestest.h"
#include "servicesfakes.h"
#include "tests/support/command.h"
#include "tests/support/tempdir.h"

#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kr::app::test {

namespace {

using kr::test::runCommand;
using kr::test::shellQuote;
using kr::test::TempDir;

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any failure of
// the call, not just a missing file, gives false.
bool exists(const std::string &path)
{
    struct stat st
    {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Collects the bare names in one folder without descending. Hidden files are included, so a
// temporary file left behind makes a comparison fail. The set makes the result independent of
// directory order, and a missing folder throws.
std::set<std::string> folderEntries(const std::string &folder)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Returns the archive's entry names, one per line as `unzip -Z1` prints them. A failing unzip is
// recorded with EXPECT, so the caller still gets whatever was printed, perhaps an empty list.
std::vector<std::string> zipListing(const std::string &archive)
{
    const auto listed = runCommand("unzip -Z1 " + shellQuote(archive));
    EXPECT_TRUE(listed.ok()) << listed.err;
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(listed.out);
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// Matches the whole entry name, so a file stored under a different folder in the archive does not
// count.
bool listed(const std::vector<std::string> &lines, const std::string &entry)
{
    return std::find(lines.begin(), lines.end(), entry) != lines.end();
}

// zip drops the leading slash of absolute paths, so "/tmp/x/a.plist" is looked up as
// "tmp/x/a.plist". The path needs at least one character other than a slash, or substr throws.
std::string withoutSlash(const std::string &path)
{
    return path.substr(path.find_first_not_of('/'));
}

} // namespace

// --- About and the logging switch ---------------------------------------------------

TEST(MaintenanceCommands, AllFourModifiersToggleLoggingOthersOpenAbout)
{
    TempDir dir;
    FakeHost host(dir.path());
    MaintenanceCommands commands(host);
    // An unrelated key placed in the settings beforehand. Finding it later in the sent copy shows
    // that the whole domain was sent and not just log_level.
    host.settings().set("cfgData", Value(Value::Data{1, 2, 3}));

    const Qt::KeyboardModifiers all
        = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    // Every set of fewer modifiers opens About.
    for (Qt::KeyboardModifier missing :
         {Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier, Qt::MetaModifier}) {
        // Cleared on each pass so that the comparison below sees the calls of this one
        // combination.
        host.calls.clear();
        // Removes one modifier from the four, for example Control, Alt and Meta when Shift is the
        // missing one.
        host.modifiers = all & ~Qt::KeyboardModifiers(missing);
        commands.aboutAction();
        EXPECT_EQ(host.calls, std::vector<std::string>{"about"}) << int(missing);
    }
    host.calls.clear();
    host.modifiers = Qt::NoModifier;
    commands.aboutAction();
    EXPECT_EQ(host.calls, std::vector<std::string>{"about"});

    // All four: on, then off, the whole settings sent each time.
    host.calls.clear();
    // The keypad flag is an extra bit beside the four. The switch must still work, so the command
    // has to look for the four modifiers and not compare the whole set for equality.
    host.modifiers = all | Qt::KeypadModifier;
    commands.aboutAction();
    EXPECT_EQ(host.settings().integer("log_level"), 10);
    // A fatal check, because the lines after it index the vector.
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts[0].title, "Logging Activated");
    EXPECT_EQ(host.alerts[0].message, "");
    EXPECT_EQ(host.alerts[0].buttons.defaultButton, "OK");
    ASSERT_EQ(host.sentSettings.size(), 1u);
    EXPECT_EQ(host.sentSettings[0].at("log_level").toInt64(), 10);
    EXPECT_TRUE(host.sentSettings[0].count("cfgData")) << "the settings go unfiltered";
    // The calls were cleared just before, so index 0 means the settings were sent ahead of the
    // alert being shown.
    EXPECT_EQ(host.indexOf("setPreferences"), 0);
    // Reads the domain by name from the preferences folder and not through host.settings(), so a
    // value held just in memory would not pass.
    EXPECT_EQ(Defaults::readDomain("com.quenmoor.Korvane2", dir.path())->at("log_level").toInt64(),
              10)
        << "stored";

    // The modifiers are still held and log_level is now 10, so the same action takes the other
    // branch and goes back to 0.
    commands.aboutAction();
    EXPECT_EQ(host.settings().integer("log_level"), 0);
    ASSERT_EQ(host.alerts.size(), 2u);
    EXPECT_EQ(host.alerts[1].title, "Logging Deactivated");
    // The recorded settings were not cleared between the two actions, so the second sending is at
    // index 1.
    ASSERT_EQ(host.sentSettings.size(), 2u);
    EXPECT_EQ(host.sentSettings[1].at("log_level").toInt64(), 0);
    // The call list covers both toggles, so this rules out About opening after either of them.
    EXPECT_FALSE(host.has("about"));
}

TEST(MaintenanceCommands, SaveGoesToTheCurrentToolsPane)
{
    TempDir dir;
    FakeHost host(dir.path());
    MaintenanceCommands commands(host);
    commands.saveDocument();
    EXPECT_EQ(host.calls, std::vector<std::string>{"saveDocument"});
}

TEST(MaintenanceCommands, HelpIsTheBuiltInWindowOnlyInTheLimitedSystem)
{
    TempDir dir;
    ScopedWorkspace ws;
    FakeHost host(dir.path());
    MaintenanceCommands commands(host);
    // A plain path goes in and a file URL is expected out, opened through the workspace. The
    // host's call list therefore stays empty in the ordinary system.
    host.helpIndex = "/bundle/Resources/Help/index.html";
    commands.showHelp();
    EXPECT_TRUE(host.calls.empty());
    ASSERT_EQ(ws.fake->urls.size(), 1u);
    EXPECT_EQ(ws.fake->urls[0], QUrl("file:///bundle/Resources/Help/index.html"));

    // The help index is still set here, so the limited system has to take precedence over an
    // available help book. The URL count staying at 1 shows that the workspace was not used again.
    host.limited = true;
    commands.showHelp();
    EXPECT_EQ(host.calls, std::vector<std::string>{"helpViewer"});
    EXPECT_EQ(ws.fake->urls.size(), 1u);

    host.limited = false;
    // Back in the ordinary system but with no index to open. The call list still holds
    // "helpViewer" from the step before, which is why just the last entry is compared.
    host.helpIndex.clear();
    commands.showHelp();
    EXPECT_EQ(host.calls.back(), "beep") << "no help book";
}

// --- Support archive ---------------------------------------------------------------------

class SupportArchive : public ::testing::Test
{
protected:
    // Builds a preferences folder, a support folder with one log and an empty output folder, then
    // points the command at them. Tests change single answers of the host afterwards. A fatal
    // failure in here makes the framework skip the test body.
    void SetUp() override
    {
        host = std::make_unique<FakeHost>(dir.file("prefs"));
        commands = std::make_unique<MaintenanceCommands>(*host);
        writeFile(dir.file("prefs/com.quenmoor.Korvane2.plist"), "<plist/>");
        writeFile(dir.file("support/Logs/Korvane.log"), "log line\n");
        std::filesystem::create_directories(dir.file("out"));
        // Of these four candidates the first and third exist. The agent's settings and the crash
        // reports were never created, so the archive must be made without them.
        commands->setSupportCandidates({dir.file("prefs/com.quenmoor.Korvane2.plist"),
                                        dir.file("prefs/com.quenmoor.KRAgent.plist"),
                                        dir.file("support"),
                                        dir.file("crash/DiagnosticReports")});
        host->supportFolder = dir.file("support");
        // The answer the save panel will give. Its folder exists and is empty, which lets the
        // tests compare the complete contents afterwards.
        host->saveAnswer = QString::fromStdString(dir.file("out/Korvane Support.zip"));

        disk = mediaSet.medium("sdz");
        part = mediaSet.medium("sdz1");
        ASSERT_TRUE(disk && part);
        // The disk gets a serial number and the partition does not, so one report shows both forms
        // of a record.
        disk->setValueForKey("e_SerialNumber_", Value("SERIAL-42"));
        host->deviceList = {disk};
        host->volumeList = {part};
    }

    // Declared first and so destroyed last, after the objects that work with files in it. In the
    // same way `commands`, which is built on `*host`, goes before the host.
    TempDir dir;
    FakeMediaSet mediaSet;
    std::unique_ptr<FakeHost> host;
    std::unique_ptr<MaintenanceCommands> commands;
    media::MediaPtr disk;
    media::MediaPtr part;
};

TEST_F(SupportArchive, ZipHoldsTheExistingItemsAndTheVolumeReportOnly)
{
    commands->saveSupportInformation();

    ASSERT_EQ(host->savePanels.size(), 1u);
    // A reference into the host's vector. It stays valid as long as no further panel is recorded,
    // so the command must not be run again while it is in use.
    const SavePanelRequest &panel = host->savePanels[0];
    EXPECT_EQ(panel.proposedName, "Korvane Support.zip");
    EXPECT_EQ(panel.allowedTypes, QStringList{"zip"});
    EXPECT_EQ(panel.message, "Please choose a location to save the Korvane support logs.");
    EXPECT_TRUE(panel.accessoryText.isEmpty());
    EXPECT_EQ(host->waitText, QString("Please wait while the information is gathered\u2026"));
    EXPECT_TRUE(host->waitWindow.isNull()) << "the wait window is closed and freed";
    EXPECT_TRUE(host->alerts.empty());
    EXPECT_FALSE(host->has("beep"));

    const std::string archive = dir.file("out/Korvane Support.zip");
    EXPECT_EQ(folderEntries(dir.file("out")), std::set<std::string>{"Korvane Support.zip"})
        << "nothing else left in the chosen folder";
    struct stat st
    {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits. A file made with mkstemp would
    // have mode 0600, so a temporary archive moved into place has to be given the ordinary 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    const auto entries = zipListing(archive);
    EXPECT_TRUE(listed(entries, withoutSlash(dir.file("prefs/com.quenmoor.Korvane2.plist"))));
    EXPECT_TRUE(listed(entries, withoutSlash(dir.file("support/Logs/Korvane.log"))));
    // The report sits at the top of the archive without a folder, unlike the other items, which
    // keep their full path.
    EXPECT_TRUE(listed(entries, "KR Vol Info.txt"));
    // Searches for a fragment in each name, so the missing agent settings are ruled out under
    // whatever folder they might appear.
    for (const auto &entry : entries)
        EXPECT_EQ(entry.find("KRAgent"), std::string::npos) << "missing items are left out";
    for (const auto &entry : entries)
        EXPECT_EQ(entry.find("DiagnosticReports"), std::string::npos);

    // With -p unzip writes just the file's content to standard output, so the text can be compared
    // byte for byte.
    const auto report = runCommand("unzip -p " + shellQuote(archive) + " 'KR Vol Info.txt'");
    ASSERT_TRUE(report.ok());
    const std::string separator = "++=====================================================++\n";
    // One record for each medium, the device list ahead of the volume list, with the separator
    // after each record including the last. The "Hardware ID" line is left out altogether for
    // sdz1, not printed empty.
    EXPECT_EQ(report.out,
              "Name: sdz\nHardware ID: SERIAL-42\nPersistent ID: " + disk->persistentID() + "\n"
                  + separator + "Name: sdz1\nPersistent ID: " + part->persistentID() + "\n"
                  + separator)
        << "a serial only where the medium has one";
}

TEST_F(SupportArchive, FailingZipKeepsTheOlderArchiveAndSaysSo)
{
    const std::string archive = dir.file("out/Korvane Support.zip");
    // An archive already stands at the chosen place, so a command that wrote straight to the
    // destination or removed it first would lose it.
    writeFile(archive, "older archive");
    // A script standing in for zip that writes nothing and exits with 12. It needs the execute bit
    // set below before it can be run.
    writeFile(dir.file("bin/zip"), "#!/bin/sh\nexit 12\n");
    ::chmod(dir.file("bin/zip").c_str(), 0755);
    commands->setZipProgram(dir.file("bin/zip"));

    commands->saveSupportInformation();

    ASSERT_EQ(host->alerts.size(), 1u);
    EXPECT_EQ(host->alerts[0].title, "Save Error");
    EXPECT_EQ(host->alerts[0].message,
              "The support information could not be compressed and saved.");
    EXPECT_EQ(host->alerts[0].buttons.defaultButton, "OK");
    // The position in the call list is compared, so the beep must sound before the alert goes up
    // and not after it is dismissed.
    EXPECT_LT(host->indexOf("beep"), host->indexOf("alert Save Error"));
    EXPECT_TRUE(host->waitWindow.isNull());
    // The same single name as before the command, so no half-made archive or temporary file may
    // remain beside the old one.
    EXPECT_EQ(folderEntries(dir.file("out")), std::set<std::string>{"Korvane Support.zip"});
    std::ifstream in(archive);
    // Stream buffer iterators take the bytes as they are, whereas formatted reading would drop the
    // space in the text.
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "older archive");
}

TEST_F(SupportArchive, NothingToSaveBeepsOrAtQuitSaysNothing)
{
    // Neither path exists. The command has to notice this itself, since the candidates are given
    // unconditionally.
    commands->setSupportCandidates({dir.file("none/a.plist"), dir.file("none/b")});
    commands->saveSupportInformation();
    // The full list of calls, so neither a save panel nor the wait window may appear before the
    // command finds that there is nothing to save.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"beep", "alert Save Error"}));
    EXPECT_EQ(host->alerts[0].message, "Could not find any support files to save.");

    host->calls.clear();
    // The argument marks a call made while quitting. The candidates are still missing, and the
    // sole difference from the call above is this flag.
    commands->saveSupportInformation(true);
    EXPECT_TRUE(host->calls.empty()) << "no panel, beep or alert at quit";
}

TEST_F(SupportArchive, LimitedSystemPanelExplainsTheDriveAndCancelEndsTheCommand)
{
    host->limited = true;
    // An empty optional stands for a cancelled panel. Both calls below therefore end at the panel,
    // and what is compared is the text each one asked for.
    host->saveAnswer.reset();
    commands->saveSupportInformation();
    commands->saveSupportInformation(true);
    ASSERT_EQ(host->savePanels.size(), 2u);
    // In the limited system the whole explanation goes into the accessory text and the message
    // stays empty. The ordinary system does the reverse.
    const QString base
        = "Please choose a location to save the Korvane support logs. You may insert "
          "a Flash/Thumb drive if no other writable volumes are available.";
    EXPECT_EQ(host->savePanels[0].accessoryText, base);
    EXPECT_TRUE(host->savePanels[0].message.isEmpty());
    // At quit the same text is extended by one sentence, joined with a single space, because the
    // user did not ask for the panel.
    EXPECT_EQ(host->savePanels[1].accessoryText,
              base
                  + " Saving the support logs can be helpful if you need to contact technical "
                    "support.");
    EXPECT_FALSE(host->has("wait window")) << "a cancelled panel ends the command";
    EXPECT_TRUE(folderEntries(dir.file("out")).empty());
}

// --- Disk images and media ---------------------------------------------------------------

TEST(MaintenanceCommands, DiskImageOpensInItsDefaultApplication)
{
    TempDir dir;
    ScopedWorkspace ws;
    FakeHost host(dir.path());
    MaintenanceCommands commands(host);
    QWidget window;
    host.window = &window;
    host.openAnswer = QString("/images/Disk Image.dmg");
    // attachDiskImage() returns after the panel is done, so the flag can be seen set only from
    // inside the panel's callback. It must be true while the panel is up and false again after the
    // call.
    bool flagWhileUp = false;
    host.onOpenPanel = [&] { flagWhileUp = commands.attachingDiskImage(); };

    commands.attachDiskImage();
    EXPECT_TRUE(flagWhileUp);
    EXPECT_FALSE(commands.attachingDiskImage());
    ASSERT_EQ(host.openPanels.size(), 1u);
    EXPECT_EQ(host.openPanels[0].allowedTypes, (QStringList{"dmg", "img", "iso"}));
    EXPECT_FALSE(host.openPanels[0].multipleSelection);
    EXPECT_FALSE(host.openPanels[0].chooseDirectories);
    EXPECT_EQ(host.openPanels[0].sheetParent, &window) << "a sheet over the main window";
    // The path reaches the workspace as it was chosen, with its space neither escaped nor quoted.
    EXPECT_EQ(ws.fake->files, std::vector<QString>{"/images/Disk Image.dmg"});

    // With a sheet up the panel is modal; a cancelled panel opens nothing.
    QWidget sheet;
    // The window already carries a sheet, so the panel must not be attached to it as a second one
    // and gets no parent. The answer is cleared at the same time to cover cancelling.
    host.sheet = &sheet;
    host.openAnswer.reset();
    commands.attachDiskImage();
    EXPECT_EQ(host.openPanels[1].sheetParent, nullptr);
    EXPECT_EQ(ws.fake->files.size(), 1u);
    // The flag must also be reset on the cancel path, or the application would go on believing
    // that a panel is open.
    EXPECT_FALSE(commands.attachingDiskImage());
}

TEST(MaintenanceCommands, EjectTakesTheWholeDiskUnmountIsForcedWithAlt)
{
    TempDir dir;
    FakeHost host(dir.path());
    MaintenanceCommands commands(host);
    FakeMediaSet mediaSet;
    // A partition is selected and not the disk, so the device name in each request shows which of
    // the two the command acted on.
    auto part = mediaSet.medium("sdz2");
    ASSERT_TRUE(part);

    // Nothing is selected yet. Each command has to check for that itself and return without a beep
    // or an alert.
    commands.eject();
    commands.mount();
    commands.unmount(false);
    EXPECT_TRUE(host.calls.empty()) << "no selection, no request";

    host.selected = part;
    commands.eject();
    commands.mount();
    commands.unmount(false);
    commands.unmount(true);
    // Eject turns sdz2 into its whole disk sdz, while mount and unmount stay with the partition.
    // The argument of unmount adds "force" to the request and changes nothing else.
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{
                  "unmount sdz eject", "mount sdz2", "unmount sdz2", "unmount sdz2 force"}));
}

// --- Uninstall ------------------------------------------------------------------------------

class Uninstall : public ::testing::Test
{
protected:
    // Points HOME and XDG_DATA_HOME into the temporary folder before anything is trashed, so the
    // freedesktop trash used is the test's own. Then it creates a support folder, a benchmark file
    // and one settings file for each domain the uninstall removes.
    void SetUp() override
    {
        // Saved before they are overwritten below. qgetenv gives a null array for a variable that
        // is not set, which TearDown uses to tell unset from empty.
        m_home = qgetenv("HOME");
        m_data = qgetenv("XDG_DATA_HOME");
        // The freedesktop trash of a home of the test's own.
        qputenv("HOME", QByteArray::fromStdString(dir.file("home")));
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir.file("home/.local/share")));
        std::filesystem::create_directories(dir.file("home/.local/share"));
        host = std::make_unique<FakeHost>(dir.file("prefs"));
        commands = std::make_unique<MaintenanceCommands>(*host);
        host->supportFolder = dir.file("home/.local/share/Korvane");
        // The benchmark file lies inside the support folder, so the order in which the two are
        // trashed matters.
        host->benchmarkFile = dir.file("home/.local/share/Korvane/Benchmarks.plist");
        writeFile(host->benchmarkFile, "<plist/>");
        writeFile(dir.file("home/.local/share/Korvane/Logs/Korvane.log"), "x");
        // A value in the main domain, stored by the synchronize below, so that its settings file
        // exists and its removal can be observed.
        host->settings().set("log_level", Value(int64_t(10)));
        (void) host->settings().synchronize();
        for (const std::string &domain : MaintenanceCommands::uninstalledDomains())
            writeFile(dir.file("prefs/" + domain + ".plist"),
                      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
    }
    // The environment belongs to the whole process, so it is put back for the tests that run
    // afterwards. XDG_DATA_HOME is removed again if it was not set, because an empty value is not
    // the same as none.
    void TearDown() override
    {
        qputenv("HOME", m_home);
        if (m_data.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", m_data);
    }
    // Looks for the file of the domain and not at loaded settings, so it answers for what is
    // stored on disk.
    bool domainStored(const std::string &domain) const
    {
        return exists(dir.file("prefs/" + domain + ".plist"));
    }

    TempDir dir;
    ScopedWorkspace ws;
    std::unique_ptr<FakeHost> host;
    std::unique_ptr<MaintenanceCommands> commands;

private:
    QByteArray m_home;
    QByteArray m_data;
};

TEST_F(Uninstall, TheDialogNamesTheProductAndCancelDoesNothing)
{
    // The alert answers 0 for the alternate button, which is Cancel here. The other tests use 1
    // for the default button, Uninstall, and -1 for the other button, Uninstall All.
    host->alertAnswer = 0;
    commands->uninstall();
    ASSERT_EQ(host->alerts.size(), 1u);
    const RecordedAlert &dialog = host->alerts[0];
    EXPECT_EQ(dialog.title, "Uninstall Korvane 3");
    EXPECT_EQ(dialog.buttons.defaultButton, "Uninstall");
    EXPECT_EQ(dialog.buttons.alternateButton, "Cancel");
    EXPECT_EQ(dialog.buttons.otherButton, "Uninstall All");
    // The quotation marks are part of the search, so the text must name both buttons and not
    // merely contain the word.
    EXPECT_NE(dialog.message.find("\"Uninstall\""), std::string::npos);
    EXPECT_NE(dialog.message.find("\"Uninstall All\""), std::string::npos);
    EXPECT_TRUE(
        dialog.message.ends_with("\n\nA logout may be required to finalize the uninstall."));
    // The one call is the dialog itself, so neither the monitor nor the helper was touched.
    EXPECT_EQ(host->calls.size(), 1u) << "Cancel ends the command";
}

TEST_F(Uninstall, UninstallKeepsTheUsersFilesAndSettings)
{
    host->alertAnswer = 1;
    commands->uninstall();
    // The complete sequence. The monitor is stopped before it is uninstalled, the helper follows,
    // and the system services are refreshed after the wait. Quitting comes last, since nothing
    // could run after it.
    EXPECT_EQ(host->calls,
              (std::vector<std::string>{"alert Uninstall Korvane 3",
                                        "killBackgroundMonitor",
                                        "uninstallBackgroundMonitor",
                                        "uninstallHelper",
                                        "wait 200",
                                        "refreshSystemServices",
                                        "terminate"}));
    EXPECT_TRUE(exists(host->supportFolder));
    EXPECT_TRUE(domainStored("com.quenmoor.Korvane2"));
    // The domains on the uninstall list are removed by Uninstall All alone. The plain uninstall
    // leaves their files in place.
    for (const std::string &domain : MaintenanceCommands::uninstalledDomains())
        EXPECT_TRUE(domainStored(domain)) << domain;
    EXPECT_TRUE(ws.fake->recycled.empty());
}

TEST_F(Uninstall, UninstallAllTrashesTheUsersFilesAndRemovesTheDomains)
{
    host->alertAnswer = -1;
    commands->uninstall();
    // With Uninstall All the helper is asked to trash the application too, which is recorded as
    // "uninstallHelper trash".
    EXPECT_LT(host->indexOf("uninstallBackgroundMonitor"), host->indexOf("uninstallHelper trash"));
    EXPECT_LT(host->indexOf("killBackgroundMonitor"), host->indexOf("uninstallBackgroundMonitor"));
    // The settings are removed after the helper has finished and the services are refreshed, so a
    // failing helper leaves them intact.
    EXPECT_LT(host->indexOf("refreshSystemServices"),
              host->indexOf("removeDomain com.quenmoor.Korvane2"));
    EXPECT_EQ(host->calls.back(), "terminate");

    // The freedesktop trash holds both, with their information files.
    const std::string trash = dir.file("home/.local/share/Trash");
    EXPECT_FALSE(exists(host->supportFolder));
    // Both items must show up under their own names in the trash. If the support folder went
    // first, the benchmark file would travel inside it and have no entry of its own.
    EXPECT_TRUE(exists(trash + "/files/Korvane"));
    EXPECT_TRUE(exists(trash + "/info/Korvane.trashinfo"));
    EXPECT_TRUE(exists(trash + "/files/Benchmarks.plist"));
    EXPECT_EQ(ws.fake->recycled.front(), QString::fromStdString(host->benchmarkFile));

    EXPECT_FALSE(domainStored("com.quenmoor.Korvane2"));
    for (const std::string &domain : MaintenanceCommands::uninstalledDomains())
        EXPECT_FALSE(domainStored(domain)) << domain;
    // Checks the settings in memory as well as the file. Values left there would be written out by
    // the synchronize below and would recreate the domain.
    EXPECT_TRUE(host->settings().persistentDomain().empty());
    (void) host->settings().synchronize();
    EXPECT_FALSE(domainStored("com.quenmoor.Korvane2")) << "nothing writes the settings back";
}

TEST_F(Uninstall, ReadOnlyInstallKeepsTheApplication)
{
    // Uninstall All is chosen as in the test before, so the read-only install is the one thing
    // that changes the request to the helper.
    host->readOnly = true;
    host->alertAnswer = -1;
    commands->uninstall();
    EXPECT_TRUE(host->has("uninstallHelper")) << "the application is not sent to the trash";
    EXPECT_FALSE(host->has("uninstallHelper trash"));
    EXPECT_FALSE(domainStored("com.quenmoor.KRAgent")) << "the user's data still goes";
}

TEST_F(Uninstall, HelperAnswersDecideWhatFollows)
{
    struct Case
    {
        int result;
        bool alert;
        std::string reason;
    };
    // A cancelled prompt is silent, 2 has a text of its own, and 57 and -1 stand for the remaining
    // values, which share the general text. The negative number also shows that the sign is
    // printed.
    const std::vector<Case> cases{
        {MaintenanceCommands::kUserCanceled, false, ""},
        {2, true, "some resources were not found. Please re-launch Korvane and try again"},
        {57, true, "an error occurred"},
        {-1, true, "an error occurred"},
    };
    for (const Case &c : cases) {
        // Both buttons that start an uninstall are tried with each result, which makes eight runs.
        // They can share one fixture because a failed uninstall must leave all of its files in
        // place.
        for (int answer : {1, -1}) {
            host->calls.clear();
            host->alerts.clear();
            host->helperResult = c.result;
            host->alertAnswer = answer;
            commands->uninstall();
            // Names the combination in failure messages, such as "57 -1" for result 57 after
            // Uninstall All.
            SCOPED_TRACE(std::to_string(c.result) + " " + std::to_string(answer));
            EXPECT_FALSE(host->has("terminate"));
            EXPECT_FALSE(host->has("refreshSystemServices"));
            // Also holds for Uninstall All, so trashing and removing domains must wait until the
            // helper has succeeded.
            EXPECT_TRUE(exists(host->supportFolder));
            EXPECT_TRUE(domainStored("com.quenmoor.KRAgent"));
            if (!c.alert) {
                // The one alert is the opening dialog, which is shown on each run.
                EXPECT_EQ(host->alerts.size(), 1u) << "a cancelled prompt shows nothing";
                continue;
            }
            ASSERT_EQ(host->alerts.size(), 2u);
            EXPECT_EQ(host->alerts[1].title, "Korvane Uninstall Failure");
            // For 57 this gives "Uninstall failed because an error occurred. Call us. (57)".
            EXPECT_EQ(host->alerts[1].message,
                      "Uninstall failed because " + c.reason + ". Call us. ("
                          + std::to_string(c.result) + ")");
            EXPECT_EQ(host->alerts[1].buttons.defaultButton, "OK");
        }
    }
}

} // namespace kr::app::test

namespace kr::app::test {

// --- The menu bar ----------------------------------------------------------------------------

TEST(MainMenu, ItemsReachTheCommandsAndFollowTheirRules)
{
    TempDir dir;
    ScopedWorkspace ws;
    FakeHost host(dir.path());
    MaintenanceCommands commands(host);
    FakeMediaSet mediaSet;
    host.selected = mediaSet.medium("sdz1");
    ASSERT_TRUE(host.selected);
    host.helpIndex = "/help/index.html";
    QMenuBar bar;
    int opened = 0;
    int quits = 0;
    // This set and `held` are captured by reference, so changing them later changes what the menu
    // is told without building it again.
    std::set<int> disabled{menutags::kAttachDiskImage};
    Qt::KeyboardModifiers held = Qt::NoModifier;
    // The four callbacks are, in order, open, quit, whether the item with a given tag is enabled,
    // and the modifiers held at the moment.
    buildMainMenu(&bar,
                  commands,
                  {[&] { ++opened; },
                   [&] { ++quits; },
                   [&](int tag) { return !disabled.count(tag); },
                   [&] { return held; }});

    for (int tag : {menutags::kApplicationMenu,
                    menutags::kFileMenu,
                    menutags::kDiskMenu,
                    menutags::kHelpMenu})
        ASSERT_TRUE(menuItemWithTag(&bar, tag) && menuItemWithTag(&bar, tag)->menu()) << tag;
    QMenu *application = menuItemWithTag(&bar, menutags::kApplicationMenu)->menu();
    // The insertion point is found by its tag and must be third in the application menu, as
    // indexes start at 0.
    EXPECT_EQ(application->actions().indexOf(menuItemWithTag(&bar, menutags::kInsertionPoint)), 2);
    EXPECT_EQ(menuItemWithTag(&bar, menutags::kHelpMenu), bar.actions().back());

    // Triggers an item by tag as a click would, without opening its menu. A failed ASSERT leaves
    // just this lambda, so the test would go on with the next choice.
    auto choose = [&](int tag) {
        QAction *item = menuItemWithTag(&bar, tag);
        ASSERT_TRUE(item) << tag;
        item->trigger();
    };
    choose(menutags::kAbout);
    choose(menutags::kSave);
    choose(menutags::kMount);
    choose(menutags::kUnmount);
    // Changed between two unmounts of the same item, so the menu must ask for the modifiers when
    // the item is chosen and not when it is built. Alt is still held for the eject, which must not
    // become forced.
    held = Qt::AltModifier;
    choose(menutags::kUnmount);
    choose(menutags::kEject);
    choose(menutags::kOpen);
    choose(menutags::kQuit);
    choose(menutags::kHelp);
    // Open, quit and help are missing here because they go to the callbacks and the workspace,
    // which the checks below count.
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"about",
                                        "saveDocument",
                                        "mount sdz1",
                                        "unmount sdz1",
                                        "unmount sdz1 force",
                                        "unmount sdz eject"}));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(ws.fake->urls.size(), 1u);

    // A menu asks for its items' state as it opens.
    QMenu *file = menuItemWithTag(&bar, menutags::kFileMenu)->menu();
    // Emits the signal by name, so the items are refreshed without a real popup that would wait
    // for input.
    QMetaObject::invokeMethod(file, "aboutToShow");
    EXPECT_FALSE(menuItemWithTag(&bar, menutags::kAttachDiskImage)->isEnabled());
    EXPECT_TRUE(menuItemWithTag(&bar, menutags::kOpen)->isEnabled());
    // The opposite choice, with the menu already refreshed once. An item disabled earlier has to
    // be enabled again, so the state is set in both directions on each opening.
    disabled = {menutags::kOpen};
    QMetaObject::invokeMethod(file, "aboutToShow");
    EXPECT_TRUE(menuItemWithTag(&bar, menutags::kAttachDiskImage)->isEnabled());
    EXPECT_FALSE(menuItemWithTag(&bar, menutags::kOpen)->isEnabled());
}

} // namespace kr::app::test
