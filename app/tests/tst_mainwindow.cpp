// The main window over the simulated machine: rows and their tool tips, the
// selection and its facts, the source list by device mask, the size rules,
// opened items, and the navigation history.

#include "app/mainwindowcontroller.h"
#include "app/mediatablemodel.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/toolinterface.h"
#include "uikit/attributedstring.h"
#include "uikit/collapsiblelist.h"
#include "uikit/popupbuttons.h"
#include "uikit/segmentedcontrol.h"
#include "uikit/sourcelist.h"
#include "uikit/tablecells.h"
#include "uikit/textfield.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFile>
#include <QItemSelectionModel>
#include <QPointer>

#include <cmath>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// The row found belongs to the model passed in, since drives and volumes count their rows
// separately. Tests that depend on a medium being listed first check that the number is at least
// 0.
int rowOf(MediaTableModel *model, const media::MediaPtr &m)
{
    return model->rowOf(m);
}

// Shared opening of the refusal tips. The reasons appended to it below start with a space, so the
// two join into one readable text.
const QString kCannot = "The current operation cannot be performed on this drive.";

} // namespace

// Pins the state right after start, with no tool opened: three sections, the second one open, and
// the welcome text placed in the main status bar.
TEST(MainWindow, LoadsWithThreeSectionsVolumesOpenAndTheWelcomeText)
{
    AppFixture f;
    MainWindowController &w = f.window();
    const auto &items = w.outlets().sourceList->items();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->label(), "Drives");
    EXPECT_EQ(items[1]->label(), "Volumes");
    EXPECT_EQ(items[2]->label(), "Files/Folders");
    // Index 1 is the Volumes section, which is why the drives must not be visible in the next
    // check.
    EXPECT_EQ(w.outlets().sourceList->indexOfExpandedItem(), 1);
    EXPECT_FALSE(w.drivesVisible());
    EXPECT_TRUE(w.menuDescriptionText().startsWith("Welcome to Korvane. This is the tool arena;"));
    EXPECT_TRUE(w.menuDescriptionView()->parentWidget() == w.statusBarMain());
    EXPECT_EQ(w.currentDeviceMask(), 3u);
    // The history is never empty at start: it holds -2, the code the pop-up menu stores for Main
    // Menu. Tools are entered by their index, counted from 0.
    EXPECT_EQ(w.history(), QList<int>({-2}));
    EXPECT_EQ(w.window()->windowTitle(), "Korvane");
    EXPECT_EQ(w.window()->objectName(), "KRMainWindow");
    EXPECT_EQ(w.menuController()->className(), "StaticMenuController");
}

// Checks one row twice, before and after its drive's SMART status changes, and then the name of a
// volume row.
TEST(MainWindow, RowNamesSizesAndARedNameForAFailingDrive)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    openTool(w, 4);
    MediaTableModel *drives = w.driveModel();
    const int row = rowOf(drives, f["sdd"]);
    ASSERT_GE(row, 0);
    // A row's plain title is the name, a line break and the size. Testing only the end keeps this
    // check free of how the name is made.
    const QString text = drives->data(drives->index(row, 0), ui::TitleRole).toString();
    EXPECT_TRUE(text.endsWith("\n" + QString::fromStdString(f["sdd"]->prettySize())))
        << text.toStdString();
    // Reads the colour at character 0, which lies in the name. When no colour is set it gives an
    // invalid QColor, which equals neither red nor black, so a missing colour cannot pass for one
    // of them.
    auto nameColour = [&](int r) {
        auto value = drives->data(drives->index(r, 0), ui::AttributedTitleRole)
                         .value<ui::AttributedString>();
        return value.attributesAt(0).foregroundColor.value_or(QColor());
    };
    // The name must not be red beforehand, or the check at status 20 would prove nothing.
    EXPECT_NE(nameColour(row), QColor(Qt::red));
    // The name truncates in the middle on its own line above the size.
    const auto title = drives->data(drives->index(row, 0), ui::AttributedTitleRole)
                           .value<ui::AttributedString>();
    ASSERT_TRUE(title.attributesAt(0).paragraphStyle.has_value());
    EXPECT_EQ(title.attributesAt(0).paragraphStyle->lineBreakMode,
              ui::LineBreakMode::TruncatingMiddle);
    // The last character belongs to the size, which carries no paragraph style, so truncation
    // applies to the name alone.
    EXPECT_FALSE(title.attributesAt(title.length() - 1).paragraphStyle.has_value());
    // Laid out in a box of 160 by 35, the title must give exactly two lines. A name too long for
    // the width is shortened rather than wrapped, otherwise the size would slip to a third line
    // and lines[1] would hold part of the name.
    const auto lines = ui::layOutAttributedString(
        title, ui::DeviceListCell::nameFont(), 160, 35, Qt::AlignHCenter);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text.string(), QString::fromStdString(f["sdd"]->prettySize()));
    // The model is not told to reload here. The same row is read again at once, so its colour has
    // to follow the status the medium has at that moment.
    f["sdd"]->setSMARTStatus(20);
    EXPECT_EQ(nameColour(row), QColor(Qt::red)) << "red at 20 even unmounted";
    // A volume's row name is its volume name, else the mount point's last part.
    const int vrow = rowOf(w.volumeModel(), f["sdb2"]);
    ASSERT_GE(vrow, 0);
    const QString vtext
        = w.volumeModel()->data(w.volumeModel()->index(vrow, 0), ui::TitleRole).toString();
    EXPECT_TRUE(
        vtext.startsWith("stick\n")
        || vtext.startsWith(QString::fromStdString(f["sdb2"]->volumeName().value_or("?")) + "\n"))
        << vtext.toStdString();
}

// The last part of the mount point "/" is empty, so the usual fallback gives no usable name and
// the device name has to step in.
TEST(MainWindow, TheRootVolumesRowIsNamedByItsDeviceNotASlash)
{
    AppFixture f(true);
    // sda2 is mounted at "/" and has no volume name here.
    ASSERT_EQ(f["sda2"]->mountPoint().value_or(""), "/");
    // A volume name would win over the mount point, and the fallback would then not be reached, so
    // the test is skipped rather than passed for the wrong reason.
    if (auto name = f["sda2"]->volumeName(); name && !name->empty())
        GTEST_SKIP() << "the volume has a name of its own";
    EXPECT_EQ(MainWindowController::rowName(*f["sda2"]), "sda2");
}

// Measures the dimmed colour as a contrast ratio instead of fixing its exact value, so the shade
// may change as long as it stays readable.
TEST(MainWindow, UnmountedNamesAreDimmedYetReadableOnTheList)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    openTool(w, 0);
    auto nameColour = [](MediaTableModel *model, int row) {
        return model->data(model->index(row, 0), ui::AttributedTitleRole)
            .value<ui::AttributedString>()
            .attributesAt(0)
            .foregroundColor.value_or(QColor());
    };
    // Relative luminance contrast (WCAG) against the list's background.
    auto luminance = [](const QColor &c) {
        // Turns an sRGB channel from 0 to 1 into linear light: a straight line for very dark
        // values, a power curve above them. The weights below can only be applied to linear
        // values.
        auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF())
               + 0.0722 * channel(c.blueF());
    };
    // The background is written out here, not read from the widget. If the list's colour changes,
    // this value must change with it or the ratio is measured against the wrong colour.
    const QColor list = QColor::fromRgbF(0.839f, 0.867f, 0.898f);
    auto contrast = [&](const QColor &c) {
        // The 0.05 keeps the divisor above zero even for black. Dividing the larger by the smaller
        // gives a ratio of at least 1, whichever colour is lighter. The list's luminance is about
        // 0.717, so black text gives 0.767 / 0.05, about 15.3.
        const double a = luminance(c) + 0.05, b = luminance(list) + 0.05;
        return std::max(a, b) / std::min(a, b);
    };
    const QColor unmounted = nameColour(w.driveModel(), rowOf(w.driveModel(), f["sdd"]));
    const QColor mounted = nameColour(w.volumeModel(), rowOf(w.volumeModel(), f["sdb2"]));
    EXPECT_EQ(mounted, QColor(Qt::black));
    EXPECT_NE(unmounted, mounted) << "an unmounted medium's name is dimmed";
    // 4.5 is the WCAG AA minimum for normal text. Against this background the dimmed colour's
    // luminance may be about 0.12 at most, since 0.767 / 4.5 is about 0.17 and 0.05 of that is the
    // added term.
    EXPECT_GE(contrast(unmounted), 4.5) << unmounted.name().toStdString();
}

// The same medium is tried under different tools, because a refusal depends on the pair of tool
// and medium and not on the medium alone.
TEST(MainWindow, ToolTipsGiveTheReasonOfTheRefusingStep)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    openTool(w, 10); // Shred: no startup media, no read-only devices
    const int sda = rowOf(w.driveModel(), f["sda"]);
    EXPECT_EQ(w.toolTipForRow(true, sda),
              kCannot
                  + " This is the current startup drive, please restart your computer with another "
                    "system drive to work with this drive.");
    openTool(w, 4); // Scan takes the startup drive
    EXPECT_TRUE(w.isMediaSelectable(f["sda"]));
    // The row number found under tool 10 is used again under tool 4, so the drive list must keep
    // its order when the tool changes. An empty tip goes with a medium that can be selected.
    EXPECT_TRUE(w.toolTipForRow(true, sda).isEmpty());
    openTool(w, 8); // Repartition: a read-only DVD is locked
    EXPECT_EQ(w.toolTipForRow(true, rowOf(w.driveModel(), f["sr0"])),
              kCannot
                  + " The drive is locked (read-only). If this is not an optical drive, please "
                    "unlock the drive to work with it.");
    openTool(w, 0);
    EXPECT_TRUE(w.isMediaSelectable(f["sr0"])) << "Information takes read-only media";
    // A row past the end must give an empty tip, not an out-of-range access.
    EXPECT_TRUE(w.toolTipForRow(true, 999).isEmpty());
    // Every other refusal names its own reason, not one of the three above.
    const struct
    {
        int tool;
        const char *medium;
        // Picks both the model searched and the first argument of toolTipForRow. The two must
        // agree, because a row number means nothing in the other list.
        bool drive;
        const char *reason;
    } rows[] = {
        {8, "sdc", true, " It is, or holds, a member of a RAID set."},
        {3, "sdb3", false, " The volume is not an HFS volume."},
        {4,
         "loop0",
         true,
         " It is a disk image or another virtual device, which this tool cannot test."},
        {11,
         "loop0",
         true,
         " It is a disk image or another virtual device, which this tool cannot test."},
        {4,
         "sdf",
         true,
         " It lies on sparse (thin-provisioned) storage, which this tool cannot work on."},
    };
    for (const auto &row : rows) {
        openTool(w, row.tool);
        MediaTableModel *model = row.drive ? w.driveModel() : w.volumeModel();
        const int at = rowOf(model, f[row.medium]);
        ASSERT_GE(at, 0) << row.medium;
        EXPECT_EQ(w.toolTipForRow(row.drive, at), kCannot + row.reason)
            << row.medium << " in tool " << row.tool;
    }
}

// Builds a disk whose file system covers all of it, so that it stands in the volume list although
// it is a whole disk, and checks that its refusal differs from that of an ordinary volume.
TEST(MainWindow, APartitionlessDiskIsRefusedAsSuchNotAsNoDrive)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    // A disk without partitions, its FAT volume filling it.
    f.fake->addDevice(media::FakeDeviceSource::recordFromValue(
        fakeDevice("sdh",
                   176,
                   8ull << 30,
                   fakeDisk("DOS_FAT_32", true),
                   {{"interconnect", Value("USB")}, {"location", Value("External")}})));
    // The new entry is appended to the current mounts and the whole list handed back, so the media
    // already mounted keep their entries.
    std::vector<media::MountEntry> mounts = f.fake->mounts();
    auto whole = f.fake->mountEntryFor("sdh", "/media/WHOLE", "fuse.vfat");
    ASSERT_TRUE(whole);
    // The mount is read-only, yet the tip expected below speaks of the missing partitions, so that
    // reason has to be the one reported.
    whole->readOnly = true;
    mounts.push_back(*whole);
    f.fake->setMounts(mounts);
    // The new device and its mount do not appear at once, so the test waits for both. The lookup
    // can give null until the disk is known, hence the check of m before its mount is asked for.
    ASSERT_TRUE(pumpUntil([&] {
        auto m = f.controller->mediaWithBSDName("sdh");
        return m && m->isMounted();
    }));
    ASSERT_TRUE(f["sdh"]->hasFileSystem());
    // The window is given both lists again by hand, so that the row lookup below can find sdh
    // among the volumes.
    w.setDevices(f.devicesOf());
    w.setVolumes(f.volumesOf());

    // Initialize works on drives: a disk without partitions says so, a
    // volume of a partitioned drive is still asked to be a drive.
    const struct
    {
        const char *medium;
        const char *reason;
    } rows[] = {
        {"sdh",
         " It is a disk without partitions, its one volume filling the whole drive, which this "
         "tool does not work on."},
        {"sdb2", " This tool works on whole drives; please select a drive."},
    };
    openTool(w, 7);
    for (const auto &row : rows) {
        const int at = rowOf(w.volumeModel(), f[row.medium]);
        ASSERT_GE(at, 0) << row.medium;
        EXPECT_FALSE(w.isMediaSelectable(f[row.medium])) << row.medium;
        // Compared as std::string because gtest prints that as readable text when the check fails.
        EXPECT_EQ(w.toolTipForRow(false, at).toStdString(), (kCannot + row.reason).toStdString())
            << row.medium;
    }
}

// Follows one selection from being made to being lost, when the window receives a list without the
// selected medium.
TEST(MainWindow, SelectionFactsAndAMediumLeavingItsList)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    openTool(w, 0);
    w.selectMedia(f["sda2"]);
    EXPECT_EQ(w.selectedMedia(), f["sda2"]);
    // A volume can be mounted and still not be open to mounting by the user: for the startup
    // volume this fact is false and the next one true.
    EXPECT_FALSE(w.selectedMediaCanMount()) << "the startup volume";
    EXPECT_TRUE(w.selectedMediaIsMounted());
    EXPECT_EQ(w.outlets().deviceName->stringValue(),
              QString::fromStdString(f["sda2"]->volumeName().value_or("sda2")));
    w.selectMedia(f["sdb2"]);
    EXPECT_TRUE(w.selectedMediaCanMount());
    // The list without it: the selection goes.
    auto volumes = w.volumes();
    // std::remove only moves the entries to keep to the front and returns the new end. The erase
    // then cuts off what is left behind it.
    volumes.erase(std::remove(volumes.begin(), volumes.end(), f["sdb2"]), volumes.end());
    w.setVolumes(volumes);
    // A selection must not outlive its list entry. The facts drawn from it fall back to false and
    // the name returns to the open tool's prompt.
    EXPECT_FALSE(w.selectedMedia());
    EXPECT_FALSE(w.selectedMediaCanMount());
    EXPECT_EQ(w.outlets().deviceName->stringValue(), "Select a Drive or Volume");
}

// One name for one medium: the name over the selection is the one its row
// shows, a drive's title (vendor and model, or its image file's name)
// rather than its device name.
TEST(MainWindow, TheSelectionsNameIsTheOneItsRowShows)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    f.fake->addDevice(
        media::FakeDeviceSource::recordFromValue(fakeDevice("sdk",
                                                            400,
                                                            16ull << 30,
                                                            fakeDisk("GUID_partition_scheme"),
                                                            {{"serviceName", Value("Backup Disk")},
                                                             {"interconnect", Value("USB")},
                                                             {"location", Value("External")}})));
    ASSERT_TRUE(pumpUntil([&] { return f.controller->mediaWithBSDName("sdk") != nullptr; }));
    w.setDevices(f.devicesOf());
    openTool(w, 0);
    w.selectMedia(f["sdk"]);
    // The name checks below would be misleading if the drive had not been selected, so the test
    // stops here in that case.
    ASSERT_EQ(w.selectedMedia(), f["sdk"]);
    EXPECT_EQ(w.outlets().deviceName->stringValue(), "Backup Disk");
    const int row = rowOf(w.driveModel(), f["sdk"]);
    EXPECT_TRUE(w.driveModel()
                    ->data(w.driveModel()->index(row, 0), ui::TitleRole)
                    .toString()
                    .startsWith("Backup Disk\n"));
    // A startup drive, a mounted volume and an unmounted drive. Each is compared with rowName, so
    // the two places cannot drift apart in how they name a medium.
    for (const char *name : {"sda", "sdb2", "sdd"}) {
        w.selectMedia(f[name]);
        EXPECT_EQ(w.outlets().deviceName->stringValue(), MainWindowController::rowName(*f[name]))
            << name;
    }
}

// The caller does not say which list the medium is in. Selecting it switches the visible section,
// 0 for Drives and 1 for Volumes, and both directions are tried.
TEST(MainWindow, SelectMediaSearchesVolumesThenDrivesAndOpensTheSection)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    openTool(w, 0);
    EXPECT_FALSE(w.drivesVisible());
    w.selectMedia(f["sdd"]);
    EXPECT_EQ(w.selectedMedia(), f["sdd"]);
    EXPECT_TRUE(w.drivesVisible());
    EXPECT_EQ(w.outlets().sourceList->indexOfExpandedItem(), 0);
    w.selectMedia(f["sdb2"]);
    EXPECT_FALSE(w.drivesVisible());
    EXPECT_EQ(w.outlets().sourceList->indexOfExpandedItem(), 1);
}

// Traced on the manual clock: the request comes at 0 ms with the window hidden, and the try at 200
// ms still finds it hidden. The window is shown, nothing happens up to 399 ms, and the try at 400
// ms selects the volume.
TEST(MainWindow, SelectMediaBeforeTheWindowIsUpRetriesEveryFifthOfASecond)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    w.window()->hide();
    openTool(w, 0);
    w.selectMedia(f["sdb2"]);
    EXPECT_FALSE(w.selectedMedia());
    DelayedCalls::main().advance(std::chrono::milliseconds(200));
    EXPECT_FALSE(w.selectedMedia());
    w.window()->show();
    // Showing the window does not trigger the selection by itself; only the next timed try does.
    // One millisecond short of it the selection must still be empty.
    DelayedCalls::main().advance(std::chrono::milliseconds(199));
    EXPECT_FALSE(w.selectedMedia());
    DelayedCalls::main().advance(std::chrono::milliseconds(1));
    EXPECT_EQ(w.selectedMedia(), f["sdb2"]);
}

// Walks through tools that accept different kinds of media and checks that the list, the enabled
// sections and the prompt all follow the tool's mask.
TEST(MainWindow, ShowDevicesByMaskAndTheNoSelectionTitles)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    const auto &items = w.outlets().sourceList->items();
    struct Row
    {
        int tool;
        bool listShown, drives, volumes, files;
        const char *title;
    };
    const Row rows[] = {
        {0, true, true, true, false, "Select a Drive or Volume"},
        {1, true, false, true, false, "Select a Volume"},
        {2, true, false, true, true, "Select a Volume"},
        {5, false, false, false, false, "Select a Drive"},
        {8, true, true, false, false, "Select a Drive"},
        {10, true, true, true, true, "Select a Drive or Volume"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.tool);
        openTool(w, row.tool);
        // The list is judged hidden by its position: it counts as shown when its left edge is at 0
        // or more, not by the widget's visible flag.
        EXPECT_EQ(ui::frameOf(w.deviceListView()).x() >= 0, row.listShown);
        EXPECT_EQ(items[0]->isEnabled(), row.drives);
        EXPECT_EQ(items[1]->isEnabled(), row.volumes);
        EXPECT_EQ(items[2]->isEnabled(), row.files);
        EXPECT_EQ(w.outlets().deviceName->stringValue(), row.title);
        EXPECT_EQ(w.currentDeviceMask(), w.tools()[size_t(row.tool)]->deviceMask());
        // The open section is settled only when a tool takes exactly one of the two kinds. Tool 8
        // takes drives only, so drives must show; tool 0 takes both and tool 5 neither, so nothing
        // is asserted for them.
        if (row.drives && !row.volumes) {
            EXPECT_TRUE(w.drivesVisible());
        }
        if (row.volumes && !row.drives) {
            EXPECT_FALSE(w.drivesVisible());
        }
    }
}

// Tries a size that is too tall and one that is too wide. In each case the dimension that fits is
// kept and the other is worked out from it.
TEST(MainWindow, SizeRulesKeepSixteenByNineAboveTheStatusBar)
{
    AppFixture f;
    MainWindowController &w = f.window();
    const QWidget *window = w.window();
    EXPECT_EQ(window->minimumWidth(), 930);
    // The part of the height the ratio leaves out: all that lies outside the content view, plus 90
    // of the content view itself. It is measured from the live window, so it follows the real
    // frame and toolbar.
    const double chrome = window->height() - w.outlets().contentView->height() + 90;
    // Too tall: the width stays, the height goes to the ratio.
    QSize s = w.windowWillResize(QSize(1000, 2000));
    EXPECT_EQ(s.width(), 1000);
    // With a chrome of 100, for example, a width of 1000 gives 562.5 + 100 = 662.5, rounded to
    // 663.
    EXPECT_EQ(s.height(), int(std::lround(1000 * 9.0 / 16.0 + chrome)));
    // Too wide: the height stays, the width follows it.
    s = w.windowWillResize(QSize(3000, 700));
    EXPECT_EQ(s.height(), 700);
    // The chrome comes off before the ratio is applied. With a chrome of 100, a height of 700
    // leaves 600, and 600 * 16 / 9 is rounded to 1067.
    EXPECT_EQ(s.width(), int(std::lround((700 - chrome) * 16.0 / 9.0)));
}

// Counts model resets instead of comparing rows, so a reload is noticed even when the media are
// unchanged. At 99 ms the drives must still be waiting, and at 100 ms they reload exactly once.
TEST(MainWindow, AllMediaInfoReloadsVolumesNowAndDrivesATenthLater)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    int drives = 0, volumes = 0;
    QObject::connect(w.driveModel(), &QAbstractItemModel::modelReset, [&] { ++drives; });
    QObject::connect(w.volumeModel(), &QAbstractItemModel::modelReset, [&] { ++volumes; });
    w.allMediaInfoDidChange();
    EXPECT_EQ(volumes, 1);
    EXPECT_EQ(drives, 0);
    DelayedCalls::main().advance(std::chrono::milliseconds(99));
    EXPECT_EQ(drives, 0);
    DelayedCalls::main().advance(std::chrono::milliseconds(1));
    EXPECT_EQ(drives, 1);
}

// Runs through the outcomes in one window: nothing chosen, a tool chosen, the open tool taking the
// items itself, and a running tool refusing to give way. The steps build on each other, so their
// order matters.
TEST(MainWindow, HandledFilesGoToTheToolOrThroughTheChooser)
{
    // Sector Edit's pane, which can be told to refuse to stop.
    static bool stubborn = false;
    struct EditPane : ToolDelegate
    {
        bool cancel() override { return stubborn ? false : ToolDelegate::cancel(); }
    };
    // A static keeps its value when the test is repeated in the same process, so it is set back
    // here. It is static because a member function of a local class cannot use an ordinary local
    // variable.
    stubborn = false;
    // Registered before the fixture builds the window, so the pane is in place whenever the tool
    // first asks for it.
    ToolInterfaceRegistry::registerInterface("AniSectedit", [](ToolInterface &) {
        return std::optional<PaneParts>(PaneParts{new EditPane, nullptr});
    });
    AppFixture f(true);
    MainWindowController &w = f.window();
    QTemporaryDir dir;
    const QString file = dir.filePath("a.txt"), other = dir.filePath("b.txt");
    // Opening for writing creates the empty file, and the temporary QFile closes it at the end of
    // the statement.
    QFile(file).open(QIODevice::WriteOnly);
    QFile(other).open(QIODevice::WriteOnly);
    std::vector<std::vector<QString>> offers;
    // The chooser captures this by reference, so assigning it later changes what the next choice
    // returns. Null stands for choosing nothing.
    ToolController *answer = nullptr;
    w.setFileOperationChooser([&](const QStringList &, const std::vector<ToolController *> &tools) {
        std::vector<QString> titles;
        for (ToolController *t : tools)
            titles.push_back(t->title());
        offers.push_back(titles);
        return answer;
    });
    // On the main menu: two files offer Shred only; one folder Lorvex and Shred.
    w.handleFiles({file, other});
    w.handleFiles({dir.path()});
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[0], std::vector<QString>({"Shred"}));
    EXPECT_EQ(offers[1], std::vector<QString>({QString("Lorvex") + QChar(0x2122), "Shred"}));
    // Both offers were answered with null, so the window must still be on the main menu.
    EXPECT_FALSE(w.currentTool());
    // The chosen tool opens through the history and takes the items.
    answer = w.tools()[10];
    w.handleFiles({file, other});
    EXPECT_EQ(w.currentTool(), w.tools()[10]);
    EXPECT_EQ(w.history().back(), 10);
    EXPECT_EQ(w.outlets().deviceName->stringValue(), "Multiple items");
    // Shred takes a file itself: no chooser.
    offers.clear();
    w.handleFiles({file});
    EXPECT_TRUE(offers.empty());
    EXPECT_EQ(w.outlets().deviceName->stringValue(), "a.txt");
    // A running tool that will not stop keeps the items from going
    // elsewhere, with a beep.
    ASSERT_TRUE(w.runEntry(12));
    // Tool 12 has to be entered in the history as well as opened, since the last check on the
    // history expects 12 at its end.
    w.newEntry(12);
    ToolDelegate *edit = w.tools()[12]->delegate();
    // Makes the tool report that it is running without starting any work. The assertion that
    // follows makes sure the property really has that effect.
    edit->setProperty("isRunning", true);
    ASSERT_TRUE(w.tools()[12]->isRunning());
    stubborn = true;
    // The chooser now names a tool that would open, so the only thing that can stop the switch is
    // the pane's refusal to cancel.
    answer = w.tools()[2];
    const uint64_t beeps = ui::beepCount();
    w.handleFiles({dir.path()}); // Sector Edit takes no folders
    // One beep from the tool that stays, one from the refused switch.
    EXPECT_EQ(ui::beepCount(), beeps + 2);
    EXPECT_EQ(w.currentTool(), w.tools()[12]);
    EXPECT_EQ(w.history().back(), 12);
    // Lets the pane stop again before the fixture is torn down at the end of the test.
    stubborn = false;
    // The registry is shared by the whole process, so an entry left behind would give later tests
    // this pane.
    ToolInterfaceRegistry::unregisterInterface("AniSectedit");
}

// Uses a recording list instead of the fixture, because the list has to be handed over when the
// window is constructed.
TEST(MainWindow, RemovedFilesReachTheRecentList)
{
    struct Recent : FilesFoldersList
    {
        // The widget may be deleted by a parent it was given. The QPointer is then null and
        // deleting null does nothing, so the widget is never deleted twice.
        ~Recent() override { delete widget.data(); }
        QWidget *view() override { return widget; }
        void addPaths(const QStringList &p) override { added += p; }
        void removePaths(const QStringList &p) override { removed += p; }
        void setFlags(uint32_t mask) override { flags = mask; }
        void deselectAll() override {}
        QPointer<QWidget> widget = new QWidget;
        QStringList added, removed;
        uint32_t flags = 0;
    };
    ui::setShowAnimatedMenu(false);
    DelayedCalls::main().useManualClock();
    auto recent = std::make_unique<Recent>();
    // Kept for reading the records after ownership moves into the window, so it is used only
    // inside the block in which the window lives.
    Recent *r = recent.get();
    {
        MainWindowController w(std::move(recent));
        // As the shred engine posts it.
        NotificationCenter::defaultCenter().post(kDidRemoveFilesPermanentlyNotification,
                                                 std::vector<std::string>{"/tmp/gone"});
        EXPECT_EQ(r->removed, QStringList({"/tmp/gone"}));
        w.openFiles({"/tmp/x"});
        EXPECT_EQ(r->added, QStringList({"/tmp/x"}));
        w.prepareTool(10);
        // The stub only stores the mask it is given, so this checks that preparing a tool passes
        // the list its flags.
        EXPECT_EQ(r->flags, 0x88EBu);
    }
    // The manual clock is a global setting. It is given back only after the inner block has
    // destroyed the window.
    DelayedCalls::main().useRealClock();
}

// Goes through the history rules in one run: a new choice adds an entry, going back only moves the
// position, and a choice made after going back replaces what lay ahead.
TEST(Navigation, HistoryRulesOfBackForwardAndThePopUp)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    auto *popup = w.outlets().toolSelectButton;
    // Main Menu, a blank entry and 13 tools. A tool's place in the pop-up is therefore its index
    // plus 2, which is why every choice below adds 2.
    ASSERT_EQ(popup->count(), 15);
    EXPECT_EQ(popup->itemText(0), "Main Menu");
    EXPECT_EQ(popup->itemData(0).toInt(), -2);
    EXPECT_TRUE(popup->itemText(1).isEmpty());
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(popup->itemText(i + 2), w.tools()[size_t(i)]->title());
        EXPECT_EQ(popup->itemData(i + 2).toInt(), i);
    }
    auto *segments = w.outlets().backForwardButton;
    EXPECT_FALSE(segments->segmentButton(0)->isEnabled());
    EXPECT_FALSE(segments->segmentButton(1)->isEnabled());

    w.showMainmenu(); // on the menu: nothing
    EXPECT_EQ(w.history(), QList<int>({-2}));
    popup->setCurrentIndex(1 + 2);
    w.selectTool(); // A = Defrag
    popup->setCurrentIndex(3 + 2);
    w.selectTool(); // B = Repair
    EXPECT_EQ(w.history(), QList<int>({-2, 1, 3}));
    EXPECT_TRUE(segments->segmentButton(0)->isEnabled());
    EXPECT_FALSE(segments->segmentButton(1)->isEnabled());
    // Segment 0 goes back and segment 1 forward. The entries stay as they are and only the
    // position moves, here from 2 to 1.
    w.changeEntry(0); // back to A
    EXPECT_EQ(w.currentTool(), w.tools()[1]);
    EXPECT_EQ(w.currentIndex(), 1);
    EXPECT_TRUE(segments->segmentButton(1)->isEnabled());
    popup->setCurrentIndex(1 + 2);
    w.selectTool(); // the current tool: nothing
    EXPECT_EQ(w.history(), QList<int>({-2, 1, 3}));
    popup->setCurrentIndex(6 + 2);
    w.selectTool(); // C
    // The choice was made at position 1 of -2, 1, 3, so the 3 ahead is dropped before 6 is added,
    // and there is nothing left to go forward to.
    EXPECT_EQ(w.history(), QList<int>({-2, 1, 6}));
    EXPECT_EQ(popup->currentIndex(), 8);
    w.changeEntry(1); // forward at the end: nothing
    EXPECT_EQ(w.currentIndex(), 2);
    // From the second page back to the menu: the second page shows.
    w.showMainmenu();
    // The menu opens on the page holding the tool just left, tool 6, and the pop-up and the status
    // text must agree with that page.
    EXPECT_FALSE(w.menuController()->viewingMainMenu());
    EXPECT_EQ(popup->currentIndex(), 0);
    EXPECT_TRUE(w.menuDescriptionText().startsWith("This is the second page"));
}

// The lock is a count, not a flag. After two disables one restore still leaves the toolbar locked,
// so nested operations can each lock and release without knowing of one another.
TEST(Navigation, TheLockHoldsUntilEveryDisableIsMatched)
{
    AppFixture f;
    MainWindowController &w = f.window();
    w.disableNavigation();
    w.disableNavigation();
    for (auto *item : w.outlets().toolbarItems)
        EXPECT_FALSE(item->isEnabled());
    w.restoreNavigation();
    for (auto *item : w.outlets().toolbarItems)
        EXPECT_FALSE(item->isEnabled());
    w.restoreNavigation();
    for (auto *item : w.outlets().toolbarItems)
        EXPECT_TRUE(item->isEnabled());
    w.disableNavigation();
    w.disableNavigation();
    // Unlike restoreNavigation, this clears the whole count in one call, however many disables are
    // still open.
    w.enableNavigation();
    EXPECT_EQ(w.navigationDisabled(), 0);
    for (auto *item : w.outlets().toolbarItems)
        EXPECT_TRUE(item->isEnabled());
}

// The tool and the medium are handled separately: an unknown ID keeps the current tool but must
// not lose the medium that came with it.
TEST(Navigation, OutsideSelectionWithAnUnknownToolStillSelectsTheMedium)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    openTool(w, 0);
    w.selectToolWithID("nope", f["sdb2"]);
    EXPECT_EQ(w.currentTool(), w.tools()[0]);
    EXPECT_EQ(w.selectedMedia(), f["sdb2"]);
    w.selectToolWithID("09CF171A-391F-4DDD-BAA5-1E35737A3D1E", f["sda"]);
    EXPECT_EQ(w.currentTool(), w.tools()[4]);
    EXPECT_EQ(w.selectedMedia(), f["sda"]);
}

// Checks the wrapped text twice, by the computed line layout and by the pixels drawn, since a
// correct layout alone does not show that the widget paints it that way.
TEST(MainWindow, TheStatusLineWrapsLongTextsBetweenTheSideBars)
{
    AppFixture f;
    MainWindowController &w = f.window();
    // 0 is not a width. It marks the last round, which keeps the size from 1400 and sends the line
    // through a tool and back.
    for (const int width : {930, 1100, 1400, 0}) {
        if (width > 0) {
            // The wanted size passes through the window's own rules first, so the text is tried
            // only at sizes those rules produce.
            w.window()->resize(w.windowWillResize(QSize(width, 800)));
        } else {
            // Back from a tool, the line takes its place again.
            openTool(w, 4);
            w.showMainmenu();
            ASSERT_EQ(w.menuDescriptionView()->parentWidget(), w.statusBarMain());
        }
        // Lets pending layout and resize events run, so the positions read below are the settled
        // ones.
        QCoreApplication::processEvents();
        auto *field = static_cast<ui::TextField *>(w.menuDescriptionView());
        ASSERT_TRUE(field->wraps());
        // The field lies between the side bars.
        const QRect inBar(field->mapTo(w.statusBarMain(), QPoint(0, 0)), field->size());
        EXPECT_GE(inBar.left(), w.statusBarLeft()->geometry().right()) << width;
        EXPECT_LE(inBar.right(), w.statusBarRight()->geometry().left()) << width;
        // The welcome text takes more than one line, each inside the field,
        // and all of it fits.
        const auto lines = ui::layOutAttributedString(field->attributedStringValue(),
                                                      field->cellFont(),
                                                      field->width(),
                                                      field->height(),
                                                      Qt::AlignLeading,
                                                      true);
        ASSERT_GE(lines.size(), 2u) << width;
        QStringList words;
        for (const ui::LaidOutLine &line : lines) {
            EXPECT_LE(line.rect.right(), field->width()) << width;
            EXPECT_LE(line.rect.bottom(), field->height()) << width;
            words << line.text.string();
        }
        // Joining the lines with single spaces must give back the whole text, which shows that no
        // word was lost at a break and no ellipsis was put in.
        EXPECT_EQ(words.join(' '), w.menuDescriptionText()) << width;
        // Drawn: ink on two lines, none past the field's right edge.
        const QImage image = w.statusBarMain()->grab().toImage();
        QList<int> inked;
        int rightmost = 0;
        for (int y = inBar.top(); y <= inBar.bottom(); ++y) {
            bool any = false;
            // Rows are limited to the field, but each is scanned over the full width of the bar,
            // so text that spills over the field's right edge is noticed.
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The text is light, so a pixel counts as ink when all three channels are above
                // 220.
                if (c.red() > 220 && c.green() > 220 && c.blue() > 220) {
                    any = true;
                    rightmost = std::max(rightmost, x);
                }
            }
            if (any)
                inked << y;
        }
        // The count below starts at 1, so it would report a line even if nothing had been drawn.
        ASSERT_FALSE(inked.isEmpty());
        int bands = 1;
        // Adds one for each gap between inked rows. Rows 3, 4, 5, 12, 13 have one gap, as 12 is
        // more than 5 + 1, which makes two bands of text.
        for (int i = 1; i < inked.size(); ++i)
            bands += inked[i] > inked[i - 1] + 1;
        EXPECT_GE(bands, 2) << width;
        EXPECT_LE(rightmost, inBar.right()) << width;
    }
    // The tool's help line and the device name wrap too, ending in an
    // ellipsis when they run out of room.
    EXPECT_TRUE(w.outlets().deviceName->wraps());
    EXPECT_TRUE(w.outlets().deviceName->truncatesLastVisibleLine());
    openTool(w, 4);
    const ToolInterface &o = w.tools()[4]->outlets();
    // Both fields are pointers, so the test stops here if the tool has not set them, before they
    // are used.
    ASSERT_TRUE(o.helpDescription && o.abortDoneMessage);
    EXPECT_TRUE(o.helpDescription->wraps());
    EXPECT_TRUE(o.helpDescription->truncatesLastVisibleLine());
    EXPECT_TRUE(o.abortDoneMessage->wraps());
}

// The hover codes are a numbering of their own: 0 and up are tools, but -2 here means the entry
// for more tools, while in the history and the pop-up it means the main menu.
TEST(Navigation, StatusLineTextsByHoverCode)
{
    AppFixture f;
    MainWindowController &w = f.window();
    w.updateStatusDescriptionTool(-3);
    EXPECT_EQ(w.menuDescriptionText(), "Back to main Korvane tools");
    w.updateStatusDescriptionTool(-2);
    EXPECT_EQ(w.menuDescriptionText(), "More Korvane tools");
    w.updateStatusDescriptionTool(4);
    EXPECT_EQ(w.menuDescriptionText(), w.tools()[4]->description());
    // -1 stands for hovering over nothing and must bring the welcome text back after the others
    // have replaced it.
    w.updateStatusDescriptionTool(-1);
    EXPECT_TRUE(w.menuDescriptionText().startsWith("Welcome to Korvane."));
}
