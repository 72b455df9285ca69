// bench_app: how long the main window takes to repaint its drive and volume
// tables holding 256 media each, beside a stock QTableView showing the same
// rows as plain text (the aim: within twice its time); and how long one
// frame of the animated tool arena, and of each perform composition
// registered, takes at 1920 x 1080 beside the 33 ms of a 30 fps frame (the
// aim: under 10 ms). Offscreen.
//
//   bench_app [rounds]

#include "app/arenamenu.h"
#include "app/mainwindowcontroller.h"
#include "app/toolcontroller.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/mediamanager.h"
#include "platform/plist.h"
#include "platform/runloop.h"
#include "uikit/sourcelist.h"
#include "uikit/viewanimation.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QTableView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace kr;

namespace {

// Describes a made-up machine as an XML property list: each disk is a whole device with one
// mounted ext4 partition. Disk 3 is vd3 with minor number 6, its partition vd3p1 has minor 7 and
// is mounted at /media/v3. If encoding fails the result is an empty string.
std::string machine(int disks)
{
    std::vector<Value> devices, mounts;
    for (int i = 0; i < disks; ++i) {
        const std::string disk = "vd" + std::to_string(i);
        const std::string part = disk + "p1";
        // The size is widened to 64 bits before the shift, since 8 << 30 (8 GiB) does not fit an
        // int.
        devices.push_back(
            Value::dictionary({{"name", Value(disk)},
                               {"major", Value(252u)},
                               {"minor", Value(uint32_t(i * 2))},
                               {"properties",
                                Value::dictionary({{"Size", Value(uint64_t(8) << 30)},
                                                   {"Whole", Value(true)},
                                                   {"Leaf", Value(false)},
                                                   {"Writable", Value(true)},
                                                   {"Preferred Block Size", Value(512u)},
                                                   {"Content", Value("GUID_partition_scheme")},
                                                   {"Content Hint", Value("")}})}}));
        // The "parent" entry repeats the name of the disk pushed just before, which ties the two
        // together. Using i * 2 and i * 2 + 1 keeps the minor numbers of all devices distinct.
        devices.push_back(
            Value::dictionary({{"name", Value(part)},
                               {"major", Value(252u)},
                               {"minor", Value(uint32_t(i * 2 + 1))},
                               {"parent", Value(disk)},
                               {"properties",
                                Value::dictionary({{"Size", Value(uint64_t(4) << 30)},
                                                   {"Whole", Value(false)},
                                                   {"Leaf", Value(true)},
                                                   {"Writable", Value(true)},
                                                   {"Preferred Block Size", Value(512u)},
                                                   {"Content", Value("Linux")},
                                                   {"Content Hint", Value("Linux")}})}}));
        // The mount refers to the partition and not to the disk, by the same name as in the device
        // list.
        mounts.push_back(Value::dictionary({{"device", Value(part)},
                                            {"mountPoint", Value("/media/v" + std::to_string(i))},
                                            {"fsType", Value("ext4")},
                                            {"blockSize", Value(4096u)},
                                            {"blocks", Value(1000u)},
                                            {"availableBlocks", Value(500u)}}));
    }
    Value fixture = Value::dictionary(
        {{"devices", Value(Value::Array(devices))}, {"mounts", Value(Value::Array(mounts))}});
    return encodeXmlPlist(fixture).valueOr(std::string());
}

// Milliseconds per full repaint of `view` (median of `rounds`).
double repaintMs(QWidget *view, int rounds)
{
    // Allocated once outside the loop, so the times hold painting only.
    QImage canvas(view->size(), QImage::Format_ARGB32_Premultiplied);
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        // render() paints the widget and its children into the image before it returns, so no
        // event loop or screen refresh is part of the time.
        view->render(&canvas);
        times.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    // With an even count this is the upper of the two middle values, index 25 of 50. At least one
    // round is needed, which main ensures. The median keeps a slow first paint from shifting the
    // figure.
    return times[times.size() / 2];
}

// Milliseconds per frame of `c` into a 1920 x 1080 canvas (median of
// `rounds`), the composition's time moving on by a 30 fps frame each round.
double frameMs(ui::Composition &c, int rounds)
{
    QImage canvas(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> times;
    // Start and stop stay outside the timed part, so the cost of setting up the composition there
    // is not counted.
    c.start();
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing);
        // Moves the origin to the bottom left with y pointing up: y = 0 lands on the lower edge of
        // the image and y = 1080 on the upper one.
        painter.translate(0, canvas.height());
        painter.scale(1, -1);
        // The time follows the round number and not the clock, so round 30 draws the state at 1.0
        // s however slow the machine is, and runs draw the same moments.
        c.renderFrame(painter, QSizeF(canvas.size()), i / 30.0);
        painter.end();
        times.push_back(t.nsecsElapsed() / 1e6);
    }
    c.stop();
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    // Without an argument 50 rounds are run. Text that is not a number reads as 0 and is raised to
    // 1, which keeps the medians defined.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    // Must come before QApplication, which picks its platform plugin while being constructed. It
    // replaces any value set in the environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ui::setShowAnimatedMenu(false);

    // 256 disks make 512 devices and 256 mounts.
    auto source = media::FakeDeviceSource::fromPlist(machine(256));
    if (!source.ok()) {
        std::fprintf(stderr, "bench_app: fixture not readable\n");
        return 1;
    }
    auto controller = media::ExtFSMediaController::create(std::move(*source));
    // The wait ends after 30 seconds even if the listing is not done. The run then goes on with
    // the media found so far, so check the counts printed below before trusting a figure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!controller->initialListingDone() && std::chrono::steady_clock::now() < deadline)
        RunLoop::main().runOnce(std::chrono::milliseconds(20));

    std::vector<media::MediaPtr> devices, volumes;
    // The drive test comes first, so a medium that passes both tests counts as a drive only, and
    // one that passes neither is left out.
    for (const auto &m : controller->media()) {
        if (media::MediaManager::belongsInDeviceList(*m))
            devices.push_back(m);
        else if (media::MediaManager::belongsInVolumeList(*m))
            volumes.push_back(m);
    }

    app::MainWindowController window;
    window.window()->resize(1400, 1000);
    window.window()->show();
    window.setDevices(devices);
    window.setVolumes(volumes);
    if (window.runEntry(0))
        window.newEntry(0);
    // Handles the pending show and layout events, so the list size read below is the settled one.
    QCoreApplication::processEvents();

    // The stock table with the same rows: name and size as text.
    QStandardItemModel model;
    // Each row holds two lines of text, the name and the size. The model is declared before the
    // view and so outlives it, as the view does not own it.
    for (const auto &m : devices)
        model.appendRow(new QStandardItem(app::MainWindowController::rowName(*m) + "\n"
                                          + QString::fromStdString(m->prettySize())));
    QTableView stock;
    stock.setModel(&model);
    // Row height decides how many rows a repaint draws: at 120 pixels a 600 pixel viewport shows
    // five. Changing it shifts the reference time and with it the ratio.
    stock.verticalHeader()->setDefaultSectionSize(120);
    stock.horizontalHeader()->setStretchLastSection(true);
    // The same size as the drive list, so both paint an equal area.
    stock.resize(window.outlets().driveList->size());
    stock.show();
    QCoreApplication::processEvents();

    // The list is brought up and its events handled before timing, so that layout work does not
    // fall into the first round. The volumes below get the same treatment.
    window.showDrives();
    QCoreApplication::processEvents();
    const double drives = repaintMs(window.outlets().driveList, rounds);
    window.showVolumes();
    QCoreApplication::processEvents();
    const double volumesMs = repaintMs(window.outlets().volumeList, rounds);
    const double reference = repaintMs(&stock, rounds);

    std::printf("media: %zu drives, %zu volumes; table %dx%d; median of %d rounds\n",
                devices.size(),
                volumes.size(),
                stock.width(),
                stock.height(),
                rounds);
    std::printf("drive table repaint:   %8.3f ms\n", drives);
    std::printf("volume table repaint:  %8.3f ms\n", volumesMs);
    std::printf("stock QTableView:      %8.3f ms\n", reference);
    // 3.0 ms against 2.0 ms prints 1.50. The aims are only printed: a miss does not change the
    // exit status, which is 1 just for an unreadable fixture.
    std::printf("ratio (drives/stock):  %8.2f   (aim: 2.00 or less)\n", drives / reference);

    // The animated arena's composition with the window's thirteen tools, an
    // entry hovered (the busiest frame: the title is drawn too).
    app::registerArenaMenuComposition();
    // Compositions are created by name, so the registration above has to come first.
    auto arena = ui::CompositionRegistry::create(app::kArenaMenuComposition);
    QVariantList first, second;
    const auto &tools = window.tools();
    for (size_t i = 0; i < tools.size(); ++i) {
        // The first six tools go to the first menu and the rest to the second. Thirteen tools give
        // 6 and 7, and with the "More…" and "Back…" entries added below 7 and 8.
        const QVariantMap entry{{"Image", tools[i]->icon()}, {"Title", tools[i]->title()}};
        (i < 6 ? first : second).append(entry);
    }
    first.append(QVariantMap{{"Title", QString("More\u2026")}});
    second.prepend(QVariantMap{{"Title", QString("Back\u2026")}});
    arena->setValueForInputKey("menuEntries", first);
    arena->setValueForInputKey("advanceMenuEntries", second);
    arena->setValueForInputKey("hoverNumber", 2);
    const double arenaMs = frameMs(*arena, rounds);
    std::printf("frame budget at 30 fps: 33.333 ms (aim: under 10 ms), 1920x1080\n");
    std::printf("ArenaMenu2 frame:      %8.3f ms\n", arenaMs);
    // A name without a registered composition gives null and is reported as such, so the benchmark
    // still runs to its end.
    for (const char *name : {"scan", "defrag", "duplicate", "shred", "shift"}) {
        if (auto c = ui::CompositionRegistry::create(name))
            std::printf("%-9s frame:       %8.3f ms\n", name, frameMs(*c, rounds));
        else
            std::printf("%-9s frame:       not registered\n", name);
    }
    return 0;
}
