// Items opened from outside and tool selections from other programs: the
// early open requests, the filters (system files, mount points), the beeps,
// and the selection of a tool on a medium.

#include "app/korvanecontroller.h"
#include "app/tests/apptest.h"
#include "app/tests/controllerfakes.h"
#include "framework/product/standarddefaults.h"
#include "platform/fileio.h"
#include "tests/support/tempdir.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// A started controller over fakes whose HOME is the test's folder.
struct OpenStart
{
    // The services are built from the call list and the folder, and the controller from the
    // services, so the order of these members matters: each is constructed after what it uses and
    // destroyed before it.
    kr::test::TempDir dir;
    Calls calls;
    FakeServices services{calls, dir.path()};
    std::shared_ptr<Defaults> settings;
    std::unique_ptr<RecordingController> controller;
    std::string oldHome;
    NotificationCenter::Observer launched;

    // Prepares the controller but does not start it, so a test can send open requests before
    // run(). HOME and the standard defaults belong to the whole process; the destructor puts HOME
    // back and takes the defaults away.
    explicit OpenStart(bool allowSystemFiles = false)
    {
        oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", (dir.path() + "/home").c_str(), 1);
        EXPECT_TRUE(makeDirectories(dir.path() + "/home"));
        settings = std::make_shared<Defaults>(kKorvaneDomain, dir.path() + "/prefs");
        setStandardUserDefaults(settings);
        controller = std::make_unique<RecordingController>(settings, services);
        settings->set("AllowSystemFiles", Value(allowSystemFiles));
        // The notification goes into the same list as the calls to the fakes, which lets a test
        // compare their order.
        launched = NotificationCenter::defaultCenter().addObserver(
            kKRLaunchDidCompleteNotification,
            [this](const Notification &) { calls.push_back("KRLaunchDidCompleteNotification"); });
    }
    ~OpenStart()
    {
        setStandardUserDefaults(nullptr);
        ::setenv("HOME", oldHome.c_str(), 1);
    }
    // Both steps of the launch, in the order the application takes them. Requests made before this
    // count as early ones.
    void run()
    {
        controller->applicationWillFinishLaunching();
        controller->applicationDidFinishLaunching();
    }
    // Creates the file inside the test's HOME, where the filter for system files lets it pass even
    // if root runs the test. The temporary stream closes at the end of its statement, so the file
    // is complete when the path is returned.
    std::string file(const std::string &name)
    {
        const std::string path = dir.path() + "/home/" + name;
        std::ofstream(path) << "x";
        return path;
    }
};

} // namespace

TEST(OpenItems, TheFirstEarlyRequestOpensAtTheEndOfStartUpTheSecondBeeps)
{
    OpenStart s;
    const std::string one = s.file("one.txt");
    const std::string two = s.file("two.txt");
    // Before the launch one request can wait. It is accepted without a call to the window; the
    // second finds the place taken, is refused and causes the single beep.
    EXPECT_TRUE(s.controller->openDroppedFiles({QString::fromStdString(one)}));
    EXPECT_FALSE(s.controller->openDroppedFiles({QString::fromStdString(two)}));
    EXPECT_EQ(s.calls, Calls{"beep"});
    s.run();
    ASSERT_TRUE(pumpUntil([&] { return contains(s.calls, "window.openFiles " + one); }));
    // Handed over after the reporter, before the launch notification; the
    // window gets it a loop turn later.
    const int reporter = position(s.calls, "startCrashReporter korvaned KRAgent.app");
    // The handover is recorded as a call with zero delay. It is scheduled before the launch
    // notification but runs a loop turn later, which is why the window's own entry comes after the
    // notification.
    const int handover = position(s.calls, "after 0.00");
    const int notice = position(s.calls, "KRLaunchDidCompleteNotification");
    EXPECT_LT(reporter, handover);
    EXPECT_LT(handover, notice);
    EXPECT_LT(notice, position(s.calls, "window.openFiles " + one));
    // The refused request is dropped, not kept for later.
    EXPECT_FALSE(contains(s.calls, "window.openFiles " + two));
}

TEST(OpenItems, AfterLaunchSheetsRunningToolsAndMountPointsBeep)
{
    OpenStart s;
    s.run();
    const QString item = QString::fromStdString(s.file("item.txt"));
    QDialog *sheet = s.services.window.makeSheet();
    sheet->show();
    // Start-up and the sheet have left entries of their own; after clearing, the list must hold
    // the beep and nothing else.
    s.calls.clear();
    EXPECT_FALSE(s.controller->openDroppedFiles({item}));
    EXPECT_EQ(s.calls, Calls{"beep"});
    sheet->hide();

    s.calls.clear();
    s.services.window.toolRunning = true;
    EXPECT_FALSE(s.controller->openDroppedFiles({item}));
    EXPECT_EQ(s.calls, Calls{"beep"});
    s.services.window.toolRunning = false;

    // A mount point alone is filtered out and beeps.
    const std::string volume = s.dir.path() + "/home/volume";
    ASSERT_TRUE(makeDirectories(volume));
    // The lister is replaced, so a plain folder counts as a mounted volume and nothing has to be
    // mounted.
    s.controller->setMountPointLister([volume] { return std::vector<std::string>{volume}; });
    LogRecorder log;
    s.calls.clear();
    EXPECT_FALSE(s.controller->openDroppedFiles({QString::fromStdString(volume)}));
    EXPECT_EQ(s.calls, Calls{"beep"});
    EXPECT_TRUE(
        log.has("The following paths were filtered because they appear to be mounted volumes"));

    // The volume with a file: the file goes through.
    s.calls.clear();
    // The answer is true as soon as one item is left after filtering; the volume is taken out and
    // does not hold back the file beside it.
    EXPECT_TRUE(s.controller->openDroppedFiles({QString::fromStdString(volume), item}));
    ASSERT_TRUE(
        pumpUntil([&] { return contains(s.calls, "window.openFiles " + item.toStdString()); }));
}

TEST(OpenItems, PossibleSystemFilesAreFilteredUnlessAllowed)
{
    // A file belongs to whoever creates it, so only a test run by root can make one that looks
    // like a system file.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the outside file must belong to root";
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow);
        OpenStart s(allow);
        s.run();
        // Root's file outside HOME, on the startup volume's file system.
        kr::test::TempDir outside;
        const std::string system = outside.path() + "/system.conf";
        std::ofstream(system) << "x";
        const std::string inside = s.file("mine.txt");
        LogRecorder log;
        s.calls.clear();
        // True in both rounds, since mine.txt lies in HOME and passes whatever the setting says.
        EXPECT_TRUE(s.controller->openDroppedFiles(
            {QString::fromStdString(system), QString::fromStdString(inside)}));
        // Waits for an openFiles call with whatever items it has, so a wrong list fails below with
        // the recorded calls printed and not as a timeout here.
        ASSERT_TRUE(pumpUntil([&] {
            for (const auto &c : s.calls)
                if (c.rfind("window.openFiles", 0) == 0)
                    return true;
            return false;
        }));
        // With system files allowed both paths arrive in the order given, joined by a comma;
        // otherwise just the one in HOME.
        const std::string expected = "window.openFiles " + (allow ? system + "," + inside : inside);
        EXPECT_TRUE(contains(s.calls, expected)) << ::testing::PrintToString(s.calls);
        EXPECT_EQ(log.has("The following paths were filtered because they appear to be system "
                          "files"),
                  !allow);
        // The user is told why the item was left out, not only the log.
        EXPECT_EQ(contains(s.calls,
                           "notice Possible System Files: \u201Csystem.conf\u201D appears to be a "
                           "system file and was not opened. Items that belong to the system and "
                           "lie outside your home folder are protected."),
                  !allow)
            << ::testing::PrintToString(s.calls);
    }
}

TEST(OpenItems, ToolSelectionsFromOtherProgramsSelectTheToolOnTheMedium)
{
    AppFixture machine(true);
    OpenStart s;
    s.run();
    // Device names are resolved in the tree of the other fixture, which is declared first and so
    // outlives the controller that calls this.
    s.controller->setMediaLookup(
        [&](const std::string &name) { return machine.controller->mediaWithBSDName(name); });
    const std::string defrag = "F3123E33-FD3C-4232-8E22-D67A9E507E05";
    // Posts as another program's selection would arrive: no object, and the details as Value
    // entries in the info map.
    auto post = [](std::map<std::string, std::any> info) {
        NotificationCenter::defaultCenter().post("KRSelectToolNotification", {}, std::move(info));
    };
    s.calls.clear();
    // With a device given, the path has no effect: the recorded call names the tool and sdb only.
    post({{"ID", Value(defrag)}, {"dev", Value("sdb")}, {"path", Value("/etc")}});
    EXPECT_EQ(s.calls, Calls{"window.selectToolWithID " + defrag + " sdb"});

    s.calls.clear();
    // An unknown device does not stop the selection. The problem is logged and the tool is
    // selected without a medium, recorded as "-".
    post({{"ID", Value(defrag)}, {"dev", Value("nosuchdisk")}});
    EXPECT_EQ(s.calls,
              (Calls{"KRDebugLog Media object for device nosuchdisk not found.",
                     "window.selectToolWithID " + defrag + " -"}));

    s.calls.clear();
    // Without an ID there is no tool to select, and the controller checks for an update instead.
    post({{"dev", Value("sdb")}});
    EXPECT_EQ(s.calls, Calls{"checkForUpdate"});

    s.calls.clear();
    // While a tool runs the selection is dropped with a log entry. Unlike a dropped file it causes
    // no beep, since the list holds that one entry.
    s.services.window.toolRunning = true;
    post({{"ID", Value(defrag)}});
    EXPECT_EQ(
        s.calls,
        Calls{"KRLog A tool is currently running, ignoring new selection for " + defrag + "."});
}
