// The Korvane program: its window over a simulated machine, over the real
// one with a loop disk coming and going, and the program itself under an X
// server (its window maps, SIGTERM ends it cleanly).

#include "app/korvane.h"
#include "app/mainwindowcontroller.h"
#include "app/mediatablemodel.h"
#include "app/tests/apptest.h"
#include "media/gui/mediaicons.h"
#include "media/mediamanager.h"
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
