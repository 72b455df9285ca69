// The Korvane program: its window over a simulated machine, over the real
// one with a loop disk coming and going, and the program itself under an X
// server (its window maps, SIGTERM ends it cleanly).

#include "app/korvane.h"
#include "app/mainwindowcontroller.h"
#include "app/mediatablemodel.h"
#include "app/tests/apptest.h"
#include "tests/support/command.h"
#include "tests/support/loopdevice.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <QCoreApplication>

#include <algorithm>
#include <fstream>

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

TEST(Korvane, UnderAnXServerTheWindowMapsAndSigtermEndsIt)
{
    KR_REQUIRE_PROGRAM("xvfb-run");
    KR_REQUIRE_PROGRAM("xdotool");
    kr::test::TempDir dir;
    const std::string fixture = writeFixture(dir.path(), dir.path());
    // Inside the X server: start the program, wait until its window is
    // mapped (bounded), end it with SIGTERM and report how it ended.
    const std::string script = "export KORVANE_DEVICE_FIXTURE=" + kr::test::shellQuote(fixture)
                               + "; export QT_QPA_PLATFORM=xcb; export LSAN_OPTIONS=suppressions="
                               + kr::test::shellQuote(KR_SOURCE_DIR "/app/tests/lsan-system.supp")
                               + "; " + kr::test::shellQuote(KR_KORVANE)
                               + " & pid=$!; found=no; for i in $(seq 300); do "
                                 "if xdotool search --onlyvisible --name '^Korvane$' >/dev/null "
                                 "2>&1; then found=yes; break; fi; "
                                 "kill -0 $pid 2>/dev/null || break; sleep 0.1; done; "
                                 "kill -TERM $pid; wait $pid; echo \"mapped=$found status=$?\"";
    const auto result = kr::test::runCommand("xvfb-run -a -s '-screen 0 1280x1024x24' sh -c "
                                             + kr::test::shellQuote(script) + " 2>&1");
    EXPECT_NE(result.out.find("mapped=yes"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("status=0"), std::string::npos) << result.out;
}
