// The Korvane program: its window over a simulated machine, over the real
// one with a loop disk coming and going, and the program itself under an X
// server with its daemon (it connects, goes live, its window maps, SIGTERM
// ends it cleanly).

#include "app/korvane.h"
#include "app/mainwindowcontroller.h"
#include "app/mediatablemodel.h"
#include "app/tests/apptest.h"
#include "daemon/tests/daemonfixture.h"
#include "framework/ipc/ipcsocket.h"
#include "media/gui/mediaicons.h"
#include "media/mediamanager.h"
#include "platform/defaults.h"
#include "platform/trustedpath.h"
#include "tests/support/command.h"
#include "tests/support/loopdevice.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"
#include "uikit/sourcelist.h"
#include "uikit/tablecells.h"

#include <QCoreApplication>
#include <QHeaderView>

#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

bool listed(const std::vector<media::MediaPtr> &list, const std::string &name)
{
    return std::any_of(list.begin(), list.end(), [&](const media::MediaPtr &m) {
        return m && m->bsdName() == name;
    });
}

std::string writeFixture(const std::string &folder, const std::string &appFolder)
{
    const std::string path = folder + "/machine.plist";
    std::ofstream(path) << machinePlist(appFolder);
    return path;
}

} // namespace

TEST(Korvane, OverTheSimulatedMachineTheWindowListsItsDrivesAndVolumes)
{
    ui::setShowAnimatedMenu(false);
    kr::test::TempDir dir;
    const std::string fixture = writeFixture(dir.path(), dir.path());
    ::setenv("KORVANE_DEVICE_FIXTURE", fixture.c_str(), 1);
    auto controller = KorvaneSession::makeMediaController();
    ::unsetenv("KORVANE_DEVICE_FIXTURE");
    ASSERT_TRUE(controller);
    // As in the program: the window and its manager before the first
    // media notices are delivered.
    KorvaneSession session(controller);
    MainWindowController &w = session.window();
    ASSERT_TRUE(
        pumpUntil([&] { return listed(w.devices(), "sda") && listed(w.volumes(), "sdb2"); }));
    for (const char *drive : {"sda", "sdb", "sr0", "md0", "loop0", "sdd", "sdc", "sdf"})
        EXPECT_TRUE(listed(w.devices(), drive)) << drive;
    for (const char *volume : {"sda2", "sdb2", "sdb3"})
        EXPECT_TRUE(listed(w.volumes(), volume)) << volume;
    EXPECT_FALSE(listed(w.devices(), "sdb2"));
    EXPECT_FALSE(listed(w.volumes(), "sda"));
    // The tables show them, in their sections.
    EXPECT_EQ(w.driveModel()->rowCount(), int(w.devices().size()));
    EXPECT_EQ(w.volumeModel()->rowCount(), int(w.volumes().size()));
    EXPECT_TRUE(w.window()->isVisible());
    EXPECT_EQ(w.window()->windowTitle(), "Korvane");
}

TEST(Korvane, EachRowShowsItsMediumsOwnIcon)
{
    ui::setShowAnimatedMenu(false);
    kr::test::TempDir dir;
    const std::string fixture = writeFixture(dir.path(), dir.path());
    ::setenv("KORVANE_DEVICE_FIXTURE", fixture.c_str(), 1);
    auto controller = KorvaneSession::makeMediaController();
    ::unsetenv("KORVANE_DEVICE_FIXTURE");
    ASSERT_TRUE(controller);
    KorvaneSession session(controller);
    MainWindowController &w = session.window();
    ASSERT_TRUE(pumpUntil([&] {
        return listed(w.devices(), "sda") && listed(w.devices(), "sr0")
               && media::MediaManager::mediaIconsLoaded();
    }));
    // The row's icon is the medium's own picture, made small for the row:
    // an internal disk and an optical drive look different.
    auto rowOf = [&](const std::string &name) {
        for (size_t i = 0; i < w.devices().size(); ++i)
            if (w.devices()[i]->bsdName() == name)
                return int(i);
        return -1;
    };
    std::map<std::string, QImage> shown;
    for (const std::string name : {"sda", "sr0"}) {
        const int row = rowOf(name);
        ASSERT_GE(row, 0) << name;
        const QImage icon
            = w.driveModel()->data(w.driveModel()->index(row, 0), ui::IconRole).value<QImage>();
        ASSERT_FALSE(icon.isNull()) << name;
        EXPECT_LE(std::max(icon.width(), icon.height()), 64) << name;
        const QImage own = media::MediaIcons::shared().icon(w.devices()[size_t(row)]);
        ASSERT_FALSE(own.isNull()) << name;
        EXPECT_EQ(icon, own.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation)) << name;
        shown[name] = icon;
    }
    EXPECT_NE(shown["sda"], shown["sr0"]);

    // Drawn by the window's own cell: the icon's place in the row holds the
    // picture, not the list's background.
    ui::SourceMediaTableView table;
    table.setModel(w.driveModel());
    table.setItemDelegate(w.outlets().driveList->itemDelegate());
    table.horizontalHeader()->hide();
    table.verticalHeader()->hide();
    table.verticalHeader()->setDefaultSectionSize(130);
    table.horizontalHeader()->setStretchLastSection(true);
    table.setShowGrid(false);
    table.resize(160, 130 * (rowOf("sr0") + 1) + 4);
    const QImage image = table.grab().toImage();
    const QRect rowRect = table.visualRect(w.driveModel()->index(rowOf("sr0"), 0));
    const QPoint origin = table.viewport()->mapTo(&table, rowRect.topLeft());
    const QRect iconRect(origin.x() + (rowRect.width() - 64) / 2, origin.y() + 10, 64, 64);
    const QColor background = image.pixelColor(origin + QPoint(4, 4));
    int drawn = 0;
    for (int y = iconRect.top(); y <= iconRect.bottom(); ++y)
        for (int x = iconRect.left(); x <= iconRect.right(); ++x)
            drawn += image.pixelColor(x, y) != background;
    EXPECT_GT(drawn, 64 * 64 / 4) << "the icon drawn in its place";
}

TEST(Korvane, ALoopDiskAppearsInTheDriveListAndGoesWhenDetached)
{
    KR_REQUIRE_LOOP();
    ui::setShowAnimatedMenu(false);
    kr::test::TempDir dir;
    const std::string image = dir.path() + "/disk.img";
    ASSERT_EQ(kr::test::runCommand("truncate -s 64M " + kr::test::shellQuote(image)).status, 0);
    auto controller = media::ExtFSMediaController::mediaController();
    if (!controller)
        GTEST_SKIP() << "no media controller over this machine's devices";
    ASSERT_TRUE(pumpUntil([&] { return controller->initialListingDone(); }));
    KorvaneSession session(controller);
    MainWindowController &w = session.window();
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    const std::string name = loop->name();
    EXPECT_TRUE(pumpUntil([&] { return listed(w.devices(), name); }, std::chrono::seconds(20)))
        << name << " never reached the drive list";
    ASSERT_TRUE(loop->detach().ok());
    EXPECT_TRUE(pumpUntil([&] { return !listed(w.devices(), name); }, std::chrono::seconds(20)))
        << name << " stayed in the drive list";
}

namespace {

// The program started from the build with its daemon and tools installed
// under KORVANE_ROOT: it starts the daemon, connects and goes live.
class KorvaneProgramTest : public kr::test::DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        // The daemon runs its tools only from a folder root may trust.
        if (!isTrustedPath(KR_SUPPORT_DIR))
            GTEST_SKIP() << "the build's support folder is not one root may trust: "
                         << KR_SUPPORT_DIR;
        const std::string shared = paths::sharedSupportFolder();
        ASSERT_TRUE(makeDirectories(shared));
        auto copied = kr::test::runCommand(
            "cp -a " + kr::test::shellQuote(std::string(KR_SUPPORT_DIR) + "/.") + " "
            + kr::test::shellQuote(shared));
        ASSERT_TRUE(copied.ok()) << copied.describe("cp");
        m_fixture = writeFixture(m_root.path(), m_root.path());
        // No agent is started from here.
        const std::string prefs = m_root.file("config/quenmoor");
        ASSERT_TRUE(makeDirectories(prefs));
        Defaults own("com.quenmoor.Korvane2", prefs);
        own.set("BackgroundMonitor", Value(false));
        // The X server draws in software: a stored animated menu would be
        // turned off after an alert first.
        own.set("UseAnimatedMenu", Value(false));
        ASSERT_TRUE(own.synchronize().ok());
    }
    void TearDown() override
    {
        // The daemon the program started: asked for its process, then ended.
        if (!IsSkipped()) {
            if (auto conn = connect()) {
                if (auto pid = conn->call("getPID", {}, std::chrono::seconds(5));
                    pid && pid->toInt64(0) > 0) {
                    ::kill(static_cast<pid_t>(pid->toInt64()), SIGKILL);
                    for (int i = 0; i < 250 && ipcsocket::connectTo(m_socket); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        }
        DaemonTest::TearDown();
    }
    std::string environment() const
    {
        return "export HOME=" + kr::test::shellQuote(m_root.path())
               + " KORVANE_ROOT=" + kr::test::shellQuote(m_root.path())
               + " XDG_CONFIG_HOME=" + kr::test::shellQuote(m_root.file("config"))
               + " XDG_DATA_HOME=" + kr::test::shellQuote(m_root.file("data")) + " XDG_STATE_HOME="
               + kr::test::shellQuote(m_root.file("state")) + " KORVANE_DEVICE_FIXTURE="
               + kr::test::shellQuote(m_fixture) + " QT_QPA_PLATFORM=xcb LSAN_OPTIONS=suppressions="
               + kr::test::shellQuote(KR_SOURCE_DIR "/app/tests/lsan-system.supp") + "; ";
    }
    std::string m_fixture;
};

} // namespace

TEST_F(KorvaneProgramTest, UnderAnXServerItConnectsGoesLiveAndSigtermEndsIt)
{
    KR_REQUIRE_PROGRAM("xvfb-run");
    KR_REQUIRE_PROGRAM("xdotool");
    const std::string log = logPath();
    // Inside the X server: start the program, wait (bounded) until its
    // window is mapped under the application's name and the daemon's log
    // says it went live, end it with SIGTERM and report how it ended.
    const std::string script
        = environment() + kr::test::shellQuote(KR_KORVANE)
          + " & pid=$!; found=no; live=no; for i in $(seq 600); do "
            "if [ $found = no ] && xdotool search --onlyvisible --name '^Korvane 3$' >/dev/null "
            "2>&1; then found=yes; fi; "
            "if grep -q 'UI initialized, going live' "
          + kr::test::shellQuote(log)
          + " 2>/dev/null; then live=yes; fi; "
            "[ $found = yes ] && [ $live = yes ] && break; "
            "kill -0 $pid 2>/dev/null || break; sleep 0.1; done; "
            "kill -TERM $pid; wait $pid; echo \"mapped=$found live=$live status=$?\"";
    const auto result = kr::test::runCommand("xvfb-run -a -s '-screen 0 1280x1024x24' sh -c "
                                             + kr::test::shellQuote(script) + " 2>&1");
    EXPECT_NE(result.out.find("mapped=yes"), std::string::npos) << result.out << logText();
    EXPECT_NE(result.out.find("live=yes"), std::string::npos) << result.out << logText();
    EXPECT_NE(result.out.find("status=0"), std::string::npos) << result.out;
    // The start line names the bundle the program runs from.
    const std::string bundle = paths::dirName(paths::dirName(paths::dirName(KR_KORVANE)));
    EXPECT_NE(logText().find(" @ \"" + bundle + "\""), std::string::npos) << logText();
}

// One Korvane per session: with the daemon and a session bus, the program
// reaches its launch notification; a second start hands a file over and
// ends with 0, a mount point alone is refused (1), without items the first
// is raised (0); the first keeps running until SIGTERM.
TEST_F(KorvaneProgramTest, ASecondStartHandsItsItemsToTheFirstOverTheSessionBus)
{
    KR_REQUIRE_PROGRAM("xvfb-run");
    KR_REQUIRE_PROGRAM("dbus-run-session");
    const std::string log = logPath();
    const std::string item = m_root.file("notes.txt");
    ASSERT_TRUE(writeFileAtomic(item, std::string("notes\n")));
    const std::string korvane = kr::test::shellQuote(KR_KORVANE);
    const std::string script = environment() + korvane
                               + " & pid=$!; launched=no; for i in $(seq 600); do "
                                 "if grep -q 'KRLaunchDidCompleteNotification' "
                               + kr::test::shellQuote(log)
                               + " 2>/dev/null; then launched=yes; break; fi; "
                                 "kill -0 $pid 2>/dev/null || break; sleep 0.1; done; "
                                 "echo \"launched=$launched\"; "
                               + korvane + " " + kr::test::shellQuote(item) + "; echo \"file=$?\"; "
                               + korvane + " /; echo \"mountpoint=$?\"; " + korvane
                               + "; echo \"activate=$?\"; "
                                 "kill -0 $pid 2>/dev/null && echo first=running; "
                                 "kill -TERM $pid; wait $pid; echo \"status=$?\"";
    const auto result
        = kr::test::runCommand("xvfb-run -a -s '-screen 0 1280x1024x24' dbus-run-session -- sh -c "
                               + kr::test::shellQuote(script) + " 2>&1");
    EXPECT_NE(result.out.find("launched=yes"), std::string::npos) << result.out << logText();
    EXPECT_NE(result.out.find("file=0"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("mountpoint=1"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("activate=0"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("first=running"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("status=0"), std::string::npos) << result.out;
}
