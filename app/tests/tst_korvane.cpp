// The Korvane program: its window over a simulated machine, over the real
// one with a loop disk coming and going, and the program itself under an X
// server with its daemon (it connects, goes live, its window maps, SIGTERM
// ends it cleanly), and its restart into the minimal environment with the
// daemon, a refusing window and a stand-in login manager.

#include "app/korvane.h"
#include "app/mainwindowcontroller.h"
#include "app/mediatablemodel.h"
#include "app/minimalrestart.h"
#include "app/tests/apptest.h"
#include "app/tests/testxserver.h"
#include "daemon/tests/daemonfixture.h"
#include "framework/ipc/ipcsocket.h"
#include "framework/product/krapplication.h"
#include "framework/product/minimalsystem.h"
#include "media/gui/mediaicons.h"
#include "media/mediamanager.h"
#include "media/mediaservices.h"
#include "platform/defaults.h"
#include "platform/trustedpath.h"
#include "tests/support/command.h"
#include "tests/support/fakelogind.h"
#include "tests/support/loopdevice.h"
#include "tests/support/privatesessionbus.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"
#include "uikit/icnsimage.h"
#include "uikit/mediaiconart.h"
#include "uikit/sourcelist.h"
#include "uikit/tablecells.h"
#include "uikit/textfield.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// A volume with its own icon (".VolumeIcon.icns" at its root), mounted
// while the program runs: its row in the source list shows that icon;
// unmounted, the row shows the volume's kind again; mounted again, the icon
// is read back.
TEST(Korvane, AMountedVolumesOwnIconShowsInTheSourceList)
{
    KR_REQUIRE_LOOP();
    for (const char *program : {"mkfs.fat", "mcopy", "fusefat", "fusermount"})
        if (::kr::test::whyNoProgram(program))
            GTEST_SKIP() << program << " is not installed";
    ui::setShowAnimatedMenu(false);
    kr::test::TempDir dir;
    // The icon: a picture no volume kind has.
    QImage picture(128, 128, QImage::Format_ARGB32);
    picture.fill(QColor(20, 180, 60));
    const std::string root = dir.path() + "/root";
    ASSERT_TRUE(std::filesystem::create_directory(root));
    {
        QFile icon(QString::fromStdString(root + "/.VolumeIcon.icns"));
        ASSERT_TRUE(icon.open(QIODevice::WriteOnly));
        ASSERT_GT(icon.write(ui::icnsData(picture)), 0);
    }
    const QImage own = ui::imageFromIcnsFile(QString::fromStdString(root + "/.VolumeIcon.icns"));
    ASSERT_FALSE(own.isNull());
    const std::string image = dir.path() + "/disk.img";
    auto made = kr::test::runCommand(
        "truncate -s 16M " + kr::test::shellQuote(image) + " && mkfs.fat -n PICTURED "
        + kr::test::shellQuote(image) + " >/dev/null && mcopy -i " + kr::test::shellQuote(image)
        + " " + kr::test::shellQuote(root + "/.VolumeIcon.icns") + " ::/.VolumeIcon.icns");
    ASSERT_TRUE(made.ok()) << made.err;
    auto controller = media::ExtFSMediaController::mediaController();
    if (!controller)
        GTEST_SKIP() << "no media controller over this machine's devices";
    ASSERT_TRUE(pumpUntil([&] { return controller->initialListingDone(); }));
    KorvaneSession session(controller);
    MainWindowController &w = session.window();
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    const std::string name = loop->name();
    const std::string mountPoint = dir.path() + "/mnt";
    ASSERT_TRUE(std::filesystem::create_directory(mountPoint));
    media::MediaPtr volume;
    ASSERT_TRUE(pumpUntil([&] { return bool(volume = controller->mediaWithBSDName(name)); },
                          std::chrono::seconds(20)))
        << name << " never reached the media list";
    const auto rowIcon = [&] {
        const int row = w.volumeModel()->rowOf(volume);
        return row < 0 ? QImage()
                       : w.volumeModel()
                             ->data(w.volumeModel()->index(row, 0), ui::IconRole)
                             .value<QImage>();
    };
    const QImage small = own.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("mount " + std::to_string(round));
        // As korvaned mounts a FAT volume: read-only through fusefat.
        auto mounted = kr::test::runCommand("fusefat -o ro,fsname=" + loop->path()
                                            + ",subtype=vfat " + kr::test::shellQuote(loop->path())
                                            + " " + kr::test::shellQuote(mountPoint));
        ASSERT_TRUE(mounted.ok()) << mounted.err;
        EXPECT_TRUE(pumpUntil([&] { return volume->isMounted() && rowIcon() == small; },
                              std::chrono::seconds(20)))
            << "the source list does not show the volume's own icon; mounted: "
            << volume->isMounted() << " at " << volume->mountPoint().value_or("-") << ", row "
            << w.volumeModel()->rowOf(volume);
        EXPECT_TRUE(volume->attributeFlags() & media::MediaAttr::CustomIcon);
        // The program reads the volume's icon from the mount as it appears,
        // so the mount may be busy for a moment.
        std::string refused;
        ASSERT_TRUE(pumpUntil(
            [&] {
                auto r = kr::test::runCommand("fusermount -u " + kr::test::shellQuote(mountPoint));
                refused = r.err;
                return r.ok();
            },
            std::chrono::seconds(20)))
            << refused;
        EXPECT_TRUE(pumpUntil([&] { return !volume->isMounted() && rowIcon() != small; },
                              std::chrono::seconds(20)))
            << "the unmounted volume keeps its own icon";
        EXPECT_FALSE(volume->attributeFlags() & media::MediaAttr::CustomIcon);
        EXPECT_NE(media::MediaIcons::shared().icon(volume), own);
    }
    ASSERT_TRUE(loop->detach().ok());
}

namespace {

// The probe tool as the media model runs it: nothing found on any medium
// but `held`, whose run waits until opened and then finds an HFS Plus
// volume.
class HeldVolumeProbe final : public media::ProbeRunner
{
public:
    explicit HeldVolumeProbe(std::string held)
        : m_held(std::move(held))
    {}
    Result<media::ProbeRun> run(const std::string &bsdName) override
    {
        if (bsdName != m_held)
            return media::ProbeRun{1, {}};
        std::unique_lock lock(m_mutex);
        m_opened.wait(lock, [&] { return m_open; });
        return media::ProbeRun{0,
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                               "version=\"1.0\">\n<dict><key>fstype</key><integer>4</integer>"
                               "<key>name</key><string>Late</string></dict></plist>\n"};
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_opened.notify_all();
    }

private:
    const std::string m_held;
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

} // namespace

// A partition of a disk image whose probe finds its HFS Plus volume only
// after the media icons were loaded (it showed its disk's picture until
// then): its row in the source list shows the picture of an HFS Plus volume,
// not the disk image's.
TEST(Korvane, AVolumeProbedAfterTheIconLoadShowsItsKindsPicture)
{
    ui::setShowAnimatedMenu(false);
    kr::test::TempDir dir;
    auto made = media::FakeDeviceSource::fromPlist(machinePlist(dir.path()));
    ASSERT_TRUE(made);
    media::FakeDeviceSource *machine = made->get();
    auto controller = media::ExtFSMediaController::create(std::move(*made));
    auto probe = std::make_shared<HeldVolumeProbe>("loop7p1");
    controller->setProbeRunner(probe);
    struct Opener
    {
        std::shared_ptr<HeldVolumeProbe> probe;
        ~Opener() { probe->open(); }
    } opener{probe};
    // The disk image comes once the probe is in place: the media model probes
    // its partition with it, not with the program's own probe tool.
    machine->addDevice(media::FakeDeviceSource::recordFromValue(
        fakeDevice("loop7",
                   7,
                   64 << 20,
                   fakeDisk("GUID_partition_scheme"),
                   {{"interconnect", Value("Virtual Interface")},
                    {"location", Value("File")},
                    {"backingFile", Value("/srv/images/late.img")}})));
    machine->addDevice(media::FakeDeviceSource::recordFromValue(
        fakeDevice("loop7p1",
                   8,
                   60 << 20,
                   fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                   {{"parent", Value("loop7")}})));
    KorvaneSession session(controller);
    MainWindowController &w = session.window();
    ASSERT_TRUE(pumpUntil(
        [&] { return listed(w.devices(), "loop7") && media::MediaManager::mediaIconsLoaded(); }));
    const media::MediaPtr disk = controller->mediaWithBSDName("loop7");
    const media::MediaPtr partition = controller->mediaWithBSDName("loop7p1");
    ASSERT_TRUE(disk && partition);
    ASSERT_FALSE(partition->hasFileSystem());
    // The icons as the program loads them, the partition's among them (a
    // process that loaded its icons before this disk came loads them so for
    // the disk's rows).
    media::FrontEndMediaIconHook::loadIconHook(media::MediaIcons::shared())(disk);
    const QImage diskPicture = media::MediaIcons::shared().kricon(disk);
    ASSERT_EQ(media::MediaIcons::shared().kricon(partition), diskPicture);

    probe->open();
    ASSERT_TRUE(pumpUntil([&] { return listed(w.volumes(), "loop7p1"); }, std::chrono::seconds(20)))
        << "the probed volume never reached the volume list";
    const QImage volumePicture = ui::drawnMediaIcon(QStringLiteral("VolumeHFS"))
                                     .scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const auto rowIcon = [&] {
        const int row = w.volumeModel()->rowOf(partition);
        return row < 0 ? QImage()
                       : w.volumeModel()
                             ->data(w.volumeModel()->index(row, 0), ui::IconRole)
                             .value<QImage>();
    };
    EXPECT_TRUE(pumpUntil([&] { return rowIcon() == volumePicture; }))
        << "the volume's row does not show an HFS Plus volume's picture";
    EXPECT_NE(rowIcon(), diskPicture.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    EXPECT_EQ(media::MediaIcons::shared().icon(partition),
              ui::drawnMediaIcon(QStringLiteral("VolumeHFS")));
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    // The volume list as the window's own cell draws it.
    ui::SourceMediaTableView table;
    table.setModel(w.volumeModel());
    table.setItemDelegate(w.outlets().volumeList->itemDelegate());
    table.horizontalHeader()->hide();
    table.verticalHeader()->hide();
    table.verticalHeader()->setDefaultSectionSize(130);
    table.horizontalHeader()->setStretchLastSection(true);
    table.setShowGrid(false);
    table.resize(160, 130 * w.volumeModel()->rowCount() + 4);
    EXPECT_TRUE(table.grab().toImage().save(folder + "/source-list-probed-volume.png"));
}

namespace {

// Clicks through the window at the centre of `widget`, as the window system
// delivers a click: the widget under the point gets it.
void clickThroughWindow(QWidget *widget, QPoint at = {})
{
    QWidget *top = widget->window();
    const QPoint point = widget->mapTo(top, at.isNull() ? widget->rect().center() : at);
    QTest::mouseMove(top->windowHandle(), point);
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, point);
}

// The row of `medium` in `table`, clicked through the window.
void clickRow(QAbstractItemView *table, const MediaTableModel *model, const media::MediaPtr &m)
{
    const int row = model->rowOf(m);
    ASSERT_GE(row, 0) << m->bsdName();
    table->scrollTo(model->index(row, 0));
    clickThroughWindow(table->viewport(), table->visualRect(model->index(row, 0)).center());
}

std::vector<std::string> names(const std::vector<media::MediaPtr> &list)
{
    std::vector<std::string> out;
    for (const auto &m : list)
        out.push_back(m->bsdName());
    return out;
}

bool anyRowSelected(QAbstractItemView *table)
{
    return table->selectionModel() && table->selectionModel()->hasSelection();
}

} // namespace

// The source list of the program's window over a machine whose media come
// and go: what a click on a row selects is that row's medium, shown with its
// ring; a click on a section header selects nothing and clears what was
// selected; a medium stays selected, in its row, while other media appear
// and go around it.
TEST(Korvane, TheSourceListSelectsWhatIsClickedAndKeepsItWhileMediaComeAndGo)
{
    ui::setShowAnimatedMenu(false);
    kr::test::TempDir dir;
    auto made = media::FakeDeviceSource::fromPlist(machinePlist(dir.path()));
    ASSERT_TRUE(made);
    media::FakeDeviceSource *machine = made->get();
    auto controller = media::ExtFSMediaController::create(std::move(*made));
    KorvaneSession session(controller);
    MainWindowController &w = session.window();
    ASSERT_TRUE(
        pumpUntil([&] { return listed(w.devices(), "sdd") && listed(w.volumes(), "sdb3"); }));
    // Three more USB drives arrive.
    for (const char *name : {"sdh", "sdi", "sdj"})
        machine->addDevice(media::FakeDeviceSource::recordFromValue(
            fakeDevice(name,
                       uint32_t(176 + 16 * (name[2] - 'h')),
                       16ull << 30,
                       fakeDisk("GUID_partition_scheme"),
                       {{"interconnect", Value("USB")}, {"location", Value("External")}})));
    ASSERT_TRUE(pumpUntil([&] { return listed(w.devices(), "sdj"); }, std::chrono::seconds(20)));
    openTool(w, 10); // Shred: drives and volumes
    ui::QMCollapsibleList *list = w.outlets().sourceList;
    ASSERT_TRUE(pumpUntil([&] { return list->isVisible() && list->window() == w.window(); }));
    QAbstractItemView *drives = w.outlets().driveList, *volumes = w.outlets().volumeList;
    // The window is the active one, as the user's: a clicked table takes the
    // keyboard focus.
    w.window()->activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return w.window()->isActiveWindow(); }));
    const auto header = [&](int section) { return list->items()[section]->button(); };
    const auto expanded = [&](int section) {
        return pumpUntil([&] { return list->indexOfExpandedItem() == section; });
    };

    // A drive, chosen in the open drive section.
    clickThroughWindow(header(0));
    ASSERT_TRUE(expanded(0));
    // A drive the tool takes, and the next rows' drives too: nothing may
    // move the choice along the list.
    media::MediaPtr chosenDrive;
    for (size_t i = 0; i + 2 < w.devices().size() && !chosenDrive; ++i)
        if (w.isMediaSelectable(w.devices()[i]) && w.isMediaSelectable(w.devices()[i + 1])
            && w.isMediaSelectable(w.devices()[i + 2]))
            chosenDrive = w.devices()[i];
    ASSERT_TRUE(chosenDrive) << "no three drives the tool takes follow each other";
    clickRow(drives, w.driveModel(), chosenDrive);
    pumpQueued();
    ASSERT_EQ(w.selectedMedia(), chosenDrive);
    // Marked as selected: its row looks different from the same row unselected.
    const QRect chosenRect
        = drives->visualRect(w.driveModel()->index(w.driveModel()->rowOf(chosenDrive), 0));
    const QImage marked = drives->viewport()->grab(chosenRect).toImage();
    {
        QSignalBlocker block(drives->selectionModel());
        drives->selectionModel()->clearSelection();
    }
    drives->viewport()->repaint();
    const QImage plain = drives->viewport()->grab(chosenRect).toImage();
    EXPECT_NE(marked, plain) << "the selected row is drawn like any other";
    clickRow(drives, w.driveModel(), chosenDrive);
    pumpQueued();
    ASSERT_EQ(w.selectedMedia(), chosenDrive);
    ASSERT_TRUE(drives->hasFocus());

    // Another section: every selection is cleared, and the click on the
    // header selects nothing, in either section.
    clickThroughWindow(header(1));
    ASSERT_TRUE(expanded(1));
    pumpQueued();
    EXPECT_FALSE(w.selectedMedia())
        << "selected after a header click: " << w.selectedMedia()->bsdName();
    EXPECT_FALSE(anyRowSelected(drives));
    EXPECT_FALSE(anyRowSelected(volumes));
    // And back, with nothing selected.
    clickThroughWindow(header(0));
    ASSERT_TRUE(expanded(0));
    pumpQueued();
    EXPECT_FALSE(w.selectedMedia())
        << "selected after a header click: " << w.selectedMedia()->bsdName();
    EXPECT_FALSE(anyRowSelected(drives));

    // A volume chosen; media come and go before and after it in the list.
    clickThroughWindow(header(1));
    ASSERT_TRUE(expanded(1));
    const media::MediaPtr chosen = controller->mediaWithBSDName("sdb2");
    ASSERT_TRUE(chosen && w.isMediaSelectable(chosen));
    clickRow(volumes, w.volumeModel(), chosen);
    pumpQueued();
    ASSERT_EQ(w.selectedMedia(), chosen);
    const std::vector<std::string> orderBefore = names(w.volumes());
    // A volume that sorts before the chosen one appears, and goes again.
    machine->addDevice(media::FakeDeviceSource::recordFromValue(
        fakeDevice("sda9",
                   9,
                   4ull << 30,
                   fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                   {{"parent", Value("sda")}})));
    std::vector<media::MountEntry> mounts = machine->mounts();
    mounts.push_back(*machine->mountEntryFor("sda9", "/media/new", "hfsplus"));
    machine->setMounts(mounts);
    ASSERT_TRUE(pumpUntil([&] { return listed(w.volumes(), "sda9"); }, std::chrono::seconds(20)));
    const auto selectedRow = [&] {
        const QModelIndexList rows = volumes->selectionModel()->selectedRows();
        return rows.size() == 1 ? rows.front().row() : -1;
    };
    std::vector<std::string> expected = orderBefore;
    expected.insert(std::find(expected.begin(), expected.end(), "sda2") + 1, "sda9");
    EXPECT_EQ(names(w.volumes()), expected) << "the order changed";
    EXPECT_EQ(w.selectedMedia(), chosen);
    EXPECT_EQ(selectedRow(), w.volumeModel()->rowOf(chosen));
    machine->removeDevice("sda9");
    ASSERT_TRUE(pumpUntil([&] { return !listed(w.volumes(), "sda9"); }, std::chrono::seconds(20)));
    EXPECT_EQ(names(w.volumes()), orderBefore) << "the order changed";
    EXPECT_EQ(w.selectedMedia(), chosen);
    EXPECT_EQ(selectedRow(), w.volumeModel()->rowOf(chosen));
    // The selected medium going away clears the selection.
    machine->removeDevice("sdb2");
    ASSERT_TRUE(pumpUntil([&] { return !listed(w.volumes(), "sdb2"); }, std::chrono::seconds(20)));
    EXPECT_FALSE(w.selectedMedia());
    EXPECT_FALSE(anyRowSelected(volumes));
}

namespace {

// The media of the rows in view, from the first down, each with where its
// row's top stands in the view ("sdk@-40"); a row kept while its medium has
// gone shows as "(gone)".
std::vector<std::string> rowsInView(QTableView *table, const MediaTableModel *model)
{
    std::vector<std::string> out;
    const int first = table->rowAt(0);
    int last = table->rowAt(table->viewport()->height() - 1);
    if (last < 0)
        last = model->rowCount() - 1;
    for (int row = std::max(first, 0); first >= 0 && row <= last; ++row) {
        const media::MediaPtr m = model->mediumAt(row);
        out.push_back((m ? m->bsdName() : "(gone)") + "@"
                      + std::to_string(table->rowViewportPosition(row)));
    }
    return out;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : " ") + n;
    return out;
}

// Moves the pointer through the window to `at` in `widget`.
void movePointer(QWidget *widget, const QPoint &at)
{
    QWidget *top = widget->window();
    QTest::mouseMove(top->windowHandle(), widget->mapTo(top, at));
}

} // namespace

// The source list's rows hold still under the user's hand while media come
// and go: with the pointer resting on a row or a button pressed on it, the
// rows in view keep their places on screen (media that come above them are
// shown above, out of view; those that sort among them wait; a medium gone
// from among them keeps its row, which cannot be chosen), and the press
// keeps the row it was made on. When the hand has left the list, what
// waited comes, and the first row in view stays where it was.
TEST(Korvane, TheSourceListsRowsHoldStillUnderTheHandWhileMediaComeAndGo)
{
    ui::setShowAnimatedMenu(false);
    kr::test::TempDir dir;
    auto made = media::FakeDeviceSource::fromPlist(machinePlist(dir.path()));
    ASSERT_TRUE(made);
    media::FakeDeviceSource *machine = made->get();
    auto controller = media::ExtFSMediaController::create(std::move(*made));
    KorvaneSession session(controller);
    MainWindowController &w = session.window();
    uint32_t minor = 400;
    const auto addDrive = [&](const std::string &name) {
        machine->addDevice(media::FakeDeviceSource::recordFromValue(
            fakeDevice(name,
                       minor,
                       16ull << 30,
                       fakeDisk("GUID_partition_scheme"),
                       {{"interconnect", Value("USB")}, {"location", Value("External")}})));
        minor += 16;
    };
    // Enough USB drives that the list scrolls.
    for (const char *name : {"sdh", "sdi", "sdj", "sdk", "sdl", "sdm", "sdn", "sdo"})
        addDrive(name);
    ASSERT_TRUE(pumpUntil([&] { return listed(w.devices(), "sdo"); }, std::chrono::seconds(20)));
    openTool(w, 10); // Shred: drives and volumes
    ui::QMCollapsibleList *list = w.outlets().sourceList;
    ASSERT_TRUE(pumpUntil([&] { return list->isVisible() && list->window() == w.window(); }));
    w.window()->activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return w.window()->isActiveWindow(); }));
    clickThroughWindow(list->items()[0]->button());
    ASSERT_TRUE(pumpUntil([&] { return list->indexOfExpandedItem() == 0; }));
    ui::SourceMediaTableView *drives = w.outlets().driveList;
    MediaTableModel *model = w.driveModel();
    const auto medium = [&](const char *name) { return controller->mediaWithBSDName(name); };
    const auto rowRect = [&](const char *name) {
        return drives->visualRect(model->index(model->rowOf(medium(name)), 0));
    };
    const auto underPointer = [&](const QPoint &at) {
        const media::MediaPtr m = model->mediumAt(drives->rowAt(at.y()));
        return m ? m->bsdName() : std::string("(none)");
    };
    // The list scrolled to sdk; the pointer rests on sdl.
    drives->scrollTo(model->index(model->rowOf(medium("sdk")), 0),
                     QAbstractItemView::PositionAtTop);
    const QPoint aim = rowRect("sdl").center();
    movePointer(drives->viewport(), aim);
    pumpQueued();
    const std::vector<std::string> before = rowsInView(drives, model);
    ASSERT_GE(before.size(), 3u) << joined(before);
    ASSERT_EQ(before.front(), "sdk@0");
    ASSERT_EQ(underPointer(aim), "sdl");

    // A drive that sorts above the rows in view comes: it is listed, and the
    // rows in view stay where they are.
    addDrive("sdja");
    ASSERT_TRUE(pumpUntil([&] { return listed(w.devices(), "sdja"); }, std::chrono::seconds(20)));
    EXPECT_EQ(joined(rowsInView(drives, model)), joined(before)) << "a row moved under the hand";
    EXPECT_EQ(underPointer(aim), "sdl");
    EXPECT_GE(model->rowOf(medium("sdja")), 0) << "a drive above the view is shown at once";

    // One that sorts among them waits while the hand rests there.
    addDrive("sdla");
    ASSERT_TRUE(pumpUntil([&] { return listed(w.devices(), "sdla"); }, std::chrono::seconds(20)));
    EXPECT_EQ(joined(rowsInView(drives, model)), joined(before)) << "a row moved under the hand";
    EXPECT_LT(model->rowOf(medium("sdla")), 0) << "a drive came among the rows under the hand";

    // One in view goes: its row stays, drawn as one that cannot be chosen
    // and saying why, and a click on it chooses nothing.
    const QPoint goneAt = rowRect("sdm").center();
    machine->removeDevice("sdm");
    ASSERT_TRUE(pumpUntil([&] { return !listed(w.devices(), "sdm"); }, std::chrono::seconds(20)));
    std::vector<std::string> expected = before;
    for (std::string &row : expected)
        if (row.rfind("sdm@", 0) == 0)
            row.replace(0, 3, "(gone)");
    EXPECT_EQ(joined(rowsInView(drives, model)), joined(expected));
    const int goneRow = drives->rowAt(goneAt.y());
    EXPECT_TRUE(model->isGone(goneRow));
    EXPECT_FALSE(model->data(model->index(goneRow, 0), ui::SelectableRole).toBool());
    EXPECT_EQ(w.toolTipForRow(true, goneRow),
              "The current operation cannot be performed on this drive. It is no longer "
              "attached.");
    clickThroughWindow(drives->viewport(), goneAt);
    pumpQueued();
    EXPECT_FALSE(w.selectedMedia()) << w.selectedMedia()->bsdName();

    // Another drive comes under the gone one's name: it is another disk,
    // not the one the row showed; the row stays gone and the newcomer
    // waits with the others among the rows in view.
    addDrive("sdm");
    ASSERT_TRUE(pumpUntil([&] { return listed(w.devices(), "sdm"); }, std::chrono::seconds(20)));
    EXPECT_EQ(joined(rowsInView(drives, model)), joined(expected))
        << "a new disk took a row under the hand";
    EXPECT_LT(model->rowOf(medium("sdm")), 0);

    // A press on sdl; a drive comes above while the button is down and the
    // hand moves a little before letting go: sdl is chosen, and no row has
    // moved.
    QWidget *top = w.window();
    const QPoint pressAt = drives->viewport()->mapTo(top, aim);
    QTest::mousePress(top->windowHandle(), Qt::LeftButton, {}, pressAt);
    pumpQueued();
    EXPECT_EQ(w.selectedMedia(), medium("sdl"));
    addDrive("sdia");
    ASSERT_TRUE(pumpUntil([&] { return listed(w.devices(), "sdia"); }, std::chrono::seconds(20)));
    QTest::mouseMove(top->windowHandle(), pressAt + QPoint(0, 3));
    QTest::mouseRelease(top->windowHandle(), Qt::LeftButton, {}, pressAt + QPoint(0, 3));
    pumpQueued();
    EXPECT_EQ(w.selectedMedia(), medium("sdl"));
    EXPECT_EQ(joined(rowsInView(drives, model)), joined(expected)) << "a row moved under the hand";

    // The hand leaves the list: what waited comes (sdla shown, the gone row
    // goes), and the first row in view stays where it was.
    movePointer(w.outlets().deviceName, w.outlets().deviceName->rect().center());
    ASSERT_TRUE(pumpUntil([&] { return model->isCurrent(); })) << "the list never caught up";
    std::vector<std::string> settled = rowsInView(drives, model);
    EXPECT_EQ(settled.front(), "sdk@0") << joined(settled);
    EXPECT_GE(model->rowOf(medium("sdla")), 0);
    EXPECT_EQ(joined(settled).find("(gone)"), std::string::npos) << joined(settled);
    EXPECT_EQ(w.selectedMedia(), medium("sdl"));

    // With the hand away, a drive above comes: the first row in view stays.
    addDrive("sdha");
    ASSERT_TRUE(pumpUntil([&] { return listed(w.devices(), "sdha"); }, std::chrono::seconds(20)));
    EXPECT_TRUE(model->isCurrent());
    EXPECT_EQ(rowsInView(drives, model).front(), "sdk@0") << joined(rowsInView(drives, model));
    EXPECT_EQ(w.selectedMedia(), medium("sdl"));

    // At the end of the list, its last row against the bottom edge and the
    // first in view partly above the top: a drive that comes above leaves
    // every row in view where it stood, to the pixel.
    drives->scrollToBottom();
    pumpQueued();
    const std::vector<std::string> bottom = rowsInView(drives, model);
    addDrive("sdga");
    ASSERT_TRUE(pumpUntil([&] { return listed(w.devices(), "sdga"); }, std::chrono::seconds(20)));
    EXPECT_EQ(joined(rowsInView(drives, model)), joined(bottom));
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
        // The machine's Drobo would put its warning, on a timer of its own,
        // between the steps these tests wait for.
        own.set("HasSeenDroboWarning", Value(true));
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
    const auto result
        = kr::test::runCommand("xvfb-run -a -s '-screen 0 1280x1024x24 -noreset' sh -c "
                               + kr::test::shellQuote(script) + " 2>&1");
    EXPECT_NE(result.out.find("mapped=yes"), std::string::npos) << result.out << logText();
    EXPECT_NE(result.out.find("live=yes"), std::string::npos) << result.out << logText();
    EXPECT_NE(result.out.find("status=0"), std::string::npos) << result.out;
    // The start line names the bundle the program runs from.
    const std::string bundle = paths::dirName(paths::dirName(paths::dirName(KR_KORVANE)));
    EXPECT_NE(logText().find(" @ \"" + bundle + "\""), std::string::npos) << logText();
}

// A daemon that cannot start ends start-up with the "Launch Failure" alert;
// SIGTERM while it is up ends the program (as the alert's Quit does) instead
// of waiting for somebody to press Quit. It must end within 12 s, less than
// the 15 s a program that did not answer the signal once took to go.
TEST_F(KorvaneProgramTest, SigtermEndsItWhileTheLaunchFailureAlertIsUp)
{
    KR_REQUIRE_PROGRAM("xvfb-run");
    KR_REQUIRE_PROGRAM("xdotool");
    const std::string daemon = paths::join(paths::sharedSupportFolder(), "korvaned");
    ASSERT_TRUE(writeFileAtomic(daemon, std::string("not a program\n"), 0644));
    const std::string script
        = environment() + kr::test::shellQuote(KR_KORVANE)
          + " & pid=$!; alert=no; for i in $(seq 600); do "
            "if xdotool search --onlyvisible --name '^Launch Failure$' >/dev/null 2>&1; then "
            "alert=yes; break; fi; kill -0 $pid 2>/dev/null || break; sleep 0.1; done; "
            "kill -TERM $pid; ended=no; for i in $(seq 120); do "
            "kill -0 $pid 2>/dev/null || { ended=yes; break; }; sleep 0.1; done; "
            "[ $ended = yes ] || kill -KILL $pid; wait $pid; "
            "echo \"alert=$alert ended=$ended status=$?\"";
    const auto result
        = kr::test::runCommand("xvfb-run -a -s '-screen 0 1280x1024x24 -noreset' sh -c "
                               + kr::test::shellQuote(script) + " 2>&1");
    EXPECT_NE(result.out.find("alert=yes"), std::string::npos) << result.out << logText();
    EXPECT_NE(result.out.find("ended=yes status=1"), std::string::npos) << result.out;
}

// One Korvane per session: with the daemon and a session bus, the program
// reaches its launch notification; a second start hands a file over and
// ends with 0, a mount point alone is refused (1), without items the first
// is raised (0); the first keeps running until SIGTERM.
TEST_F(KorvaneProgramTest, ASecondStartHandsItsItemsToTheFirstOverTheSessionBus)
{
    KR_REQUIRE_PROGRAM("xvfb-run");
    KR_REQUIRE_PROGRAM("xdotool");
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
                               + korvane + " " + kr::test::shellQuote(item)
                               + "; echo \"file=$?\"; "
                                 // The file brings up the chooser of a tool over the
                                 // main window; the next starts are answered with it up.
                                 "for i in $(seq 600); do "
                                 "[ $(xdotool search --onlyvisible --pid $pid 2>/dev/null | wc -l) "
                                 "-ge 2 ] && { echo chooser=up; break; }; sleep 0.1; done; "
                               + korvane + " /; echo \"mountpoint=$?\"; " + korvane
                               + "; echo \"activate=$?\"; "
                                 "kill -0 $pid 2>/dev/null && echo first=running; "
                                 "kill -TERM $pid; wait $pid; echo \"status=$?\"";
    const auto result = kr::test::runCommand(
        "xvfb-run -a -s '-screen 0 1280x1024x24 -noreset' dbus-run-session -- sh -c "
        + kr::test::shellQuote(script) + " 2>&1");
    EXPECT_NE(result.out.find("launched=yes"), std::string::npos) << result.out << logText();
    EXPECT_NE(result.out.find("file=0"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("chooser=up"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("mountpoint=1"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("activate=0"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("first=running"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("status=0"), std::string::npos) << result.out;
}

namespace {

// A program's standard output read line by line, from the test's thread and
// from the stand-in login manager's: each read takes what has arrived.
class LineReader
{
public:
    explicit LineReader(int fd)
        : m_fd(fd)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // The next line not read yet, waiting up to `limit` for it; none when
    // the program ended or the time was up.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(120))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!drain())
                break;
            {
                std::lock_guard lock(m_mutex);
                if (m_taken < m_lines.size())
                    return m_lines[m_taken++];
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{m_fd, POLLIN, 0};
            ::poll(&p, 1, int(left.count()));
        }
        std::lock_guard lock(m_mutex);
        if (m_taken < m_lines.size())
            return m_lines[m_taken++];
        return std::nullopt;
    }
    // The next line beginning with one of `words` (others are skipped).
    std::string nextOf(std::initializer_list<const char *> words)
    {
        while (auto line = next()) {
            for (const char *word : words)
                if (line->rfind(word, 0) == 0)
                    return *line;
        }
        return "<nothing>";
    }
    // Takes what has arrived; false once the program closed its end.
    bool drain()
    {
        std::lock_guard lock(m_mutex);
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] == '\n') {
                        m_lines.push_back(m_partial);
                        m_partial.clear();
                    } else {
                        m_partial.push_back(buffer[i]);
                    }
                }
                continue;
            }
            return !(n == 0 || (errno != EAGAIN && errno != EINTR));
        }
    }
    // Whether `line` has arrived (read or not).
    bool arrived(const std::string &line)
    {
        drain();
        std::lock_guard lock(m_mutex);
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }

private:
    int m_fd;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    size_t m_taken = 0;
    std::string m_partial;
};

// Whether the process ended within `limit`; its status then.
std::optional<ExitStatus> endsWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, int(limit.count()));
        ::close(fd);
        if (r != 1)
            return std::nullopt;
    }
    auto status = waitForExit(pid);
    return status ? std::optional<ExitStatus>(*status) : std::nullopt;
}

void expectRootOnly(const std::string &path)
{
    struct stat st
    {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
}

bool exists(const std::string &path)
{
    struct stat st
    {};
    return ::lstat(path.c_str(), &st) == 0;
}

constexpr const char *kDefragmentToolID = "F3123E33-FD3C-4232-8E22-D67A9E507E05";

// The main application asked for the restart into the minimal environment
// the way the Defragment pane asks for the startup volume, with its daemon,
// on an X server of the test's own beside a window that refuses to close,
// and with a stand-in login manager on a private system bus. The program
// runs from a bundle of its own (the build's resources linked in): the
// daemon leaves the minimal environment's files only for a program of a
// "com.quenmoor.Korvane2" bundle that only root can change.
class RestartProgramTest : public KorvaneProgramTest
{
protected:
    void SetUp() override
    {
        KorvaneProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        KR_REQUIRE_PROGRAM("Xvfb");
        KR_REQUIRE_PROGRAM("dbus-daemon");
        KR_REQUIRE_PROGRAM("python3");
        ASSERT_FALSE(m_bus.address().empty()) << "dbus-daemon gave no address";
        m_logind = std::make_unique<kr::test::FakeLogind>(m_bus.address());
        ASSERT_TRUE(m_logind->ok());
        m_logind->setRebootHook([this] {
            // The sheet's end was written before the request was sent.
            m_closedBeforeReboot = m_out && m_out->arrived("sheet closed -2");
            std::lock_guard lock(m_rebootMutex);
            m_rebooted = true;
            m_rebootSeen.notify_all();
        });
        ASSERT_FALSE(m_x.display().empty()) << "Xvfb gave no display";

        ASSERT_EQ(::chmod(m_bundle.path().c_str(), 0755), 0);
        const std::filesystem::path real
            = std::filesystem::path(KR_KORVANE).parent_path().parent_path();
        const std::filesystem::path contents = m_bundle.file("Korvane.app/Contents");
        ASSERT_TRUE(makeDirectories(contents / "MacOS"));
        for (const auto &entry : std::filesystem::directory_iterator(real)) {
            const std::string name = entry.path().filename();
            if (name == "Info.plist")
                std::filesystem::copy_file(entry.path(), contents / name);
            else if (name != "MacOS")
                std::filesystem::create_symlink(entry.path(), contents / name);
        }
        m_program = contents / "MacOS/Korvane";
        if (::link(KR_RESTARTDRIVER, m_program.c_str()) != 0)
            std::filesystem::copy_file(KR_RESTARTDRIVER, m_program);
    }
    void TearDown() override
    {
        if (m_child > 0 && ::kill(m_child, 0) == 0) {
            ::kill(m_child, SIGKILL);
            (void) waitForExit(m_child);
        }
        if (m_stubborn > 0 && ::kill(m_stubborn, 0) == 0) {
            ::kill(m_stubborn, SIGKILL);
            (void) waitForExit(m_stubborn);
        }
        m_out.reset();
        m_logind.reset();
        KorvaneProgramTest::TearDown();
    }

    // Starts the window that ignores close requests; its output.
    std::unique_ptr<LineReader> startStubborn()
    {
        auto window = startWindow(m_x.display(), "ignore");
        EXPECT_TRUE(window) << (window ? "" : window.error().describe());
        if (!window)
            return nullptr;
        m_stubborn = window->pid;
        m_stubbornOut = std::move(window->stdoutFd);
        return std::make_unique<LineReader>(m_stubbornOut.get());
    }

    // Starts the program; it asks for the restart once it has launched.
    bool startProgram()
    {
        std::vector<std::string> environment = childEnvironment();
        const auto add = [&](const std::string &name, const std::string &value) {
            environment.push_back(name + "=" + value);
        };
        add("HOME", m_root.path());
        add("KORVANE_ROOT", m_root.path());
        add("XDG_CONFIG_HOME", m_root.file("config"));
        add("XDG_DATA_HOME", m_root.file("data"));
        add("XDG_STATE_HOME", m_root.file("state"));
        add("KORVANE_DEVICE_FIXTURE", m_fixture);
        add("QT_QPA_PLATFORM", "xcb");
        add("DISPLAY", m_x.display());
        add("DBUS_SYSTEM_BUS_ADDRESS", m_bus.address());
        add("LSAN_OPTIONS", "suppressions=" KR_SOURCE_DIR "/app/tests/lsan-system.supp");
        if (const char *asan = std::getenv("ASAN_OPTIONS"))
            add("ASAN_OPTIONS", asan);
        SpawnOptions options;
        options.argv = {m_program};
        options.environment = environment;
        options.stdinMode = ChildIo::Pipe;
        options.stdoutMode = ChildIo::Pipe;
        auto child = spawnProcess(options);
        EXPECT_TRUE(child) << (child ? "" : child.error().describe());
        if (!child)
            return false;
        m_child = child->pid;
        m_childIn = std::move(child->stdinFd);
        m_childOut = std::move(child->stdoutFd);
        m_out = std::make_unique<LineReader>(m_childOut.get());
        return true;
    }

    // The program up to the "Restarting" sheet: "Restart Required" with the
    // defragment playlist's description, answered "Restart".
    void restartUpToTheSheet()
    {
        // The driver writes line breaks as "\n".
        std::string description
            = actionPlaylistForTool(kDefragmentToolID)->at("description").toString();
        for (size_t at = description.find('\n'); at != std::string::npos;
             at = description.find('\n', at + 2))
            description.replace(at, 1, "\\n");
        EXPECT_EQ(m_out->nextOf({"launched"}), "launched") << logText();
        const std::string alert = m_out->nextOf({"alert"});
        EXPECT_EQ(alert.rfind("alert Restart Required|" + description + "|", 0), 0u) << alert;
        const std::string buttons = alert.substr(alert.rfind('|') + 1);
        EXPECT_TRUE(buttons == "Restart,Cancel" || buttons == "Cancel,Restart") << alert;
        EXPECT_EQ(m_out->nextOf({"sheet", "alert"}),
                  "sheet Restarting|Waiting for other applications to quit\u2026|Cancel Restart")
            << logText();
        EXPECT_EQ(m_out->nextOf({"answer", "alert"}), "answer YES");
    }

    bool waitForReboot(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_rebootMutex);
        return m_rebootSeen.wait_for(lock, limit, [this] { return m_rebooted; });
    }

    kr::test::PrivateSessionBus m_bus;
    std::unique_ptr<kr::test::FakeLogind> m_logind;
    TestXServer m_x;
    kr::test::TempDir m_bundle;
    std::string m_program;
    pid_t m_child = -1;
    UniqueFd m_childIn, m_childOut;
    std::unique_ptr<LineReader> m_out;
    pid_t m_stubborn = -1;
    UniqueFd m_stubbornOut;
    std::mutex m_rebootMutex;
    std::condition_variable m_rebootSeen;
    bool m_rebooted = false;
    std::atomic<bool> m_closedBeforeReboot{false};
};

} // namespace

// "Restart": the daemon leaves both files root-owned 0600 without the
// description, python's plistlib and the shell read them, links planted at
// their places are replaced and their target untouched; the restart waits
// while a window refuses to close, and once its program has quit the sheet
// closes and the login manager gets exactly one interactive Reboot.
TEST_F(RestartProgramTest, RestartLeavesTheShellsFilesWaitsForARefusingProgramThenRebootsOnce)
{
    const std::string folder = paths::systemPath(kMinimalSystemFolder);
    ASSERT_TRUE(makeDirectories(folder, 0700));
    const std::string victim = m_root.file("victim");
    ASSERT_TRUE(writeFileAtomic(victim, std::string("keep me\n"), 0644));
    ASSERT_EQ(::symlink(victim.c_str(), actionPlaylistPath().c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), settingsSnapshotPath().c_str()), 0);
    auto stubborn = startStubborn();
    ASSERT_TRUE(stubborn);
    ASSERT_TRUE(startProgram());
    restartUpToTheSheet();
    if (HasFailure())
        return;

    expectRootOnly(actionPlaylistPath());
    expectRootOnly(settingsSnapshotPath());
    EXPECT_EQ(readFileText(victim).valueOr(""), "keep me\n");
    const auto read = kr::test::runCommand("python3 -c 'import plistlib,sys,json\n"
                                           "for p in sys.argv[1:]:\n"
                                           "    d = plistlib.load(open(p,\"rb\"))\n"
                                           "    print(json.dumps(d.get(\"pid\")), "
                                           "json.dumps(d.get(\"actions\")), \"description\" in d, "
                                           "d.get(\"BackgroundMonitor\"))' "
                                           + kr::test::shellQuote(actionPlaylistPath()) + " "
                                           + kr::test::shellQuote(settingsSnapshotPath()));
    ASSERT_EQ(read.status, 0) << read.out;
    EXPECT_EQ(read.out,
              std::string("\"") + kDefragmentToolID + "\" [\"" + kDefragmentToolID
                  + "\", \"941F318E-6045-418C-835D-8D17040C12DC\"] False None\n"
                    "null null False False\n");
    // As the shell of the minimal environment reads the playlist, as root.
    KRApplication shell{ProductBuild::Shell};
    auto loaded = shell.loadActionPlaylist(actionPlaylistPath());
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["pid"], Value(kDefragmentToolID));
    EXPECT_EQ(
        (*loaded)["actions"],
        Value::array({Value(kDefragmentToolID), Value("941F318E-6045-418C-835D-8D17040C12DC")}));
    EXPECT_FALSE(loaded->count("description"));

    // The window is asked to close and refuses: the restart waits.
    EXPECT_EQ(stubborn->next().value_or("<nothing>"), "refused");
    EXPECT_TRUE(exists(minimalSystemScriptPath())) << "the environment is set up";
    EXPECT_TRUE(m_logind->reboots().empty());
    EXPECT_FALSE(m_out->arrived("sheet closed -2"));
    // Its program quits: the sheet closes, then the one restart request.
    ASSERT_EQ(::kill(m_stubborn, SIGTERM), 0);
    (void) waitForExit(m_stubborn);
    ASSERT_TRUE(waitForReboot(std::chrono::seconds(120))) << logText();
    EXPECT_TRUE(m_closedBeforeReboot.load());
    // Restarting, the program quits at once when asked.
    ASSERT_EQ(::kill(m_child, SIGTERM), 0);
    const auto status = endsWithin(m_child, std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the program did not end";
    m_child = -1;
    EXPECT_TRUE(status->success());
    EXPECT_EQ(m_logind->reboots(), std::vector<bool>{true});
}

// "Cancel Restart" while the restart waits for a refusing window: the
// environment and both files are taken down, nothing is restarted, the
// window's program is left running, and the program stops waiting for it
// (it ends at once when asked to quit).
TEST_F(RestartProgramTest, CancelRestartTearsEverythingDownAndStopsWaiting)
{
    auto stubborn = startStubborn();
    ASSERT_TRUE(stubborn);
    ASSERT_TRUE(startProgram());
    restartUpToTheSheet();
    if (HasFailure())
        return;
    expectRootOnly(actionPlaylistPath());
    EXPECT_EQ(stubborn->next().value_or("<nothing>"), "refused");
    EXPECT_TRUE(exists(minimalSystemScriptPath()));
    EXPECT_TRUE(exists(defaultTargetPath()));

    ASSERT_EQ(::write(m_childIn.get(), "cancel\n", 7), 7);
    EXPECT_EQ(m_out->nextOf({"sheet closed", "alert"}), "sheet closed 1");
    // The tear-down is a one-way request: the daemon takes everything down
    // a moment later.
    const std::vector<std::string> environment = {actionPlaylistPath(),
                                                  settingsSnapshotPath(),
                                                  minimalSystemScriptPath(),
                                                  minimalSystemDropInPath(),
                                                  defaultTargetPath()};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::any_of(environment.begin(), environment.end(), exists)
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const std::string &path : environment)
        EXPECT_FALSE(exists(path)) << path;

    ASSERT_EQ(::kill(m_child, SIGTERM), 0);
    const auto status = endsWithin(m_child, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "the program kept waiting for the refusing window";
    m_child = -1;
    EXPECT_TRUE(status->success());
    EXPECT_TRUE(m_logind->reboots().empty());
    EXPECT_EQ(::kill(m_stubborn, 0), 0) << "the refusing program was ended";
}
