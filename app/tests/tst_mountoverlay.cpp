// Panels while the application mounts and unmounts: the row's capacity and
// layout, closing by the media tree, and the panel's background by pixel
// probes.

#include "app/mountoverlay.h"
#include "app/tests/apptest.h"
#include "kittest.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helpersettings.h"
#include "media/extfsmediacontroller.h"
#include "media/mediaarbitration.h"
#include "platform/spawn.h"
#include "tests/support/testbed.h"

#include <QLabel>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// Builds the device tree the fake source serves: four disks with their partitions and an empty
// mount table. The names come in pairs where one is a prefix of the other, loop1 and loop10, sda
// and sdaa, so a test can tell a real parent link from a mere likeness of names. If encoding fails
// the result is an empty string, which the fixture checks through the source it makes from it.
std::string treePlist()
{
    constexpr uint64_t GiB = 1ull << 30;
    // A partition hangs under its disk only through this property; the similar names alone create
    // no relation.
    auto parentOf = [](const char *p) { return Value::Dictionary{{"parent", Value(p)}}; };
    Value devices = Value::array({
        fakeDevice("loop1", 1, GiB, fakeDisk("GUID_partition_scheme")),
        fakeDevice("loop1p1", 2, GiB / 2, fakePart("Linux"), parentOf("loop1")),
        fakeDevice("loop10", 10, GiB, fakeDisk("GUID_partition_scheme")),
        fakeDevice("loop10p1", 11, GiB / 2, fakePart("Linux"), parentOf("loop10")),
        fakeDevice("sda", 20, GiB, fakeDisk("GUID_partition_scheme")),
        fakeDevice("sda1", 21, GiB / 2, fakePart("Linux"), parentOf("sda")),
        fakeDevice("sda2", 22, GiB / 2, fakePart("Linux"), parentOf("sda")),
        fakeDevice("sdaa", 30, GiB, fakeDisk("GUID_partition_scheme")),
        fakeDevice("sdaa1", 31, GiB / 2, fakePart("Linux"), parentOf("sdaa")),
    });
    Value fixture = Value::dictionary({{"devices", devices}, {"mounts", Value::array({})}});
    auto xml = encodeXmlPlist(fixture);
    return xml ? *xml : std::string();
}

struct OverlayFixture
{
    // Animation is switched off before a panel exists, because the tests read panel frames
    // straight after a post without running the loop. The first listing must also be finished
    // here, since post() looks its medium up by name.
    OverlayFixture()
    {
        ui::setShowAnimatedMenu(false);
        auto source = media::FakeDeviceSource::fromPlist(treePlist());
        EXPECT_TRUE(source.ok());
        controller = media::ExtFSMediaController::create(std::move(*source));
        EXPECT_TRUE(pumpUntil([&] { return controller->initialListingDone(); }));
        // The callback reads the member each time it is called, so a test can assign another
        // rectangle to screen later and have panels laid out for that one.
        overlay.setVisibleFrame([this] { return screen; });
    }
    // The overlay controller is shared by the whole process and outlives the fixture, so panels
    // left open here would be counted by the next test.
    ~OverlayFixture() { overlay.closeAll(); }
    media::MediaPtr operator[](const char *name) { return controller->mediaWithBSDName(name); }
    // Sends the notification with the medium itself as its object, looked up by BSD name in the
    // fixture's own tree.
    void post(const char *name, const char *medium)
    {
        NotificationCenter::defaultCenter().post(name, (*this)[medium]);
    }

    std::shared_ptr<media::ExtFSMediaController> controller;
    KRMountOverlayController &overlay = KRMountOverlayController::shared();
    // By the capacity table below, a width of 1280 gives a row of 6, so three panels fit with room
    // left.
    QRectF screen{0, 0, 1280, 1024};
};

} // namespace

TEST(MountOverlay, RowCapacityByScreenWidth)
{
    // The expected counts fit n panels of 210 each plus one more margin of 10 into the width. 1060
    // is exactly 5 * 210 + 10 and gives 5, while 1050 falls ten short and gives 4. 1280 leaves 10
    // over after 6, and 200 is too narrow even for the 220 that one panel needs.
    const struct
    {
        double width;
        int panels;
    } rows[] = {{1050, 4}, {1060, 5}, {1000, 4}, {1280, 6}, {200, 0}};
    for (const auto &row : rows)
        EXPECT_EQ(KRMountOverlayController::rowCapacity(row.width), row.panels) << row.width;
}

TEST(MountOverlay, PanelsSideBySideEachClosingWithItsMedium)
{
    OverlayFixture f;
    f.post(media::kMediaApplicationWillUnmount, "loop1p1");
    f.post(media::kMediaApplicationWillUnmount, "loop10p1");
    f.post(media::kMediaApplicationWillUnmount, "sda1");
    ASSERT_EQ(f.overlay.showing().size(), 3u);
    // T is the width of a full row of six, 1270. The three panels take 3 * 210 + 10 = 640, so x0
    // is 635 - 320 + 5 = 320 and the panels start at 320, 530 and 740. The 640 block then runs
    // from 320 to 960, centred in 1280.
    const double c = 3, T = 6 * 210 + 10, W = 1280;
    const double x0
        = std::round(T * 0.5) - std::floor((c * 210 + 10) / 2) + std::round((W - T) * 0.5);
    // The first two moved into the row; the third joined at its end.
    EXPECT_EQ(ui::frameOf(f.overlay.showing()[0]).x(), x0);
    EXPECT_EQ(ui::frameOf(f.overlay.showing()[1]).x(), x0 + 210);
    EXPECT_EQ(ui::frameOf(f.overlay.showing()[2]).x(), x0 + 420);
    // A second will-mount for a shown medium adds nothing.
    f.post(media::kMediaApplicationWillMount, "sda1");
    // The same medium had announced an unmount before, so the kind of operation does not matter:
    // one medium has one panel.
    EXPECT_EQ(f.overlay.showing().size(), 3u);
    // Closing the middle one moves the first right.
    QWidget *first = f.overlay.showing()[0];
    // The remaining two close the gap from the left: the panel at 320 moves to 530, next to the
    // one at 740.
    f.post(media::kMediaUnmounted, "loop10p1");
    ASSERT_EQ(f.overlay.showing().size(), 2u);
    EXPECT_EQ(ui::frameOf(first).x(), x0 + 210);
    // Taken after the middle panel has closed, so index 1 is now the panel of sda1. Its position
    // is read before the next close in order to compare it afterwards.
    QWidget *last = f.overlay.showing()[1];
    const double lastX = ui::frameOf(last).x();
    f.post(media::kMediaUnmounted, "loop1p1");
    EXPECT_EQ(ui::frameOf(last).x(), lastX) << "closing the first moves nothing";
    // A failed operation must close the panel as well, or it would stay up waiting for a report of
    // success that does not come.
    f.post(media::kMediaOpFailure, "sda1");
    EXPECT_TRUE(f.overlay.showing().empty());
    EXPECT_TRUE(f.overlay.overlays().isEmpty());
}

TEST(MountOverlay, APanelClosesForItsMediumOrADescendantNeverForALookAlikeName)
{
    OverlayFixture f;
    // These panels stand for whole disks, while most reports below name partitions, so closing
    // depends on walking from the reported medium up to its parents.
    f.post(media::kMediaApplicationWillUnmount, "loop1");
    f.post(media::kMediaApplicationWillUnmount, "sda");
    ASSERT_EQ(f.overlay.overlays().size(), 2);
    // A comparison by name prefix would take loop10p1 and loop10 for parts of loop1, and sdaa1 for
    // a part of sda. Both panels have to survive all three reports.
    f.post(media::kMediaUnmounted, "loop10p1");
    f.post(media::kMediaUnmounted, "sdaa1");
    f.post(media::kMediaUnmounted, "loop10");
    EXPECT_EQ(f.overlay.overlays().size(), 2) << "loop10p1, sdaa1 and loop10 are not below them";
    f.post(media::kMediaUnmounted, "sda2");
    EXPECT_FALSE(f.overlay.overlays().contains("sda")) << "a volume of the disk closes it";
    f.post(media::kMediaUnmounted, "loop1p1");
    EXPECT_TRUE(f.overlay.overlays().isEmpty());
}

TEST(MountOverlay, HiddenMediaGetNoPanelAndExtraPanelsWaitCentred)
{
    OverlayFixture f;
    // A medium with its UI suppressed is announced like the others but must not open a panel. The
    // flag is cleared again below because the same medium serves as the extra panel.
    f["sda1"]->setSuppressedUI(true);
    f.post(media::kMediaApplicationWillMount, "sda1");
    EXPECT_TRUE(f.overlay.overlays().isEmpty());
    f["sda1"]->setSuppressedUI(false);
    // 2 * 210 + 10 = 430 fits into 500, but a third panel would need 640.
    f.screen = QRectF(0, 0, 500, 480); // room for 2
    f.post(media::kMediaApplicationWillMount, "loop1p1");
    f.post(media::kMediaApplicationWillMount, "loop10p1");
    f.post(media::kMediaApplicationWillMount, "sda1");
    // showing() holds just the panels in the row, while overlays() also counts the one that found
    // no place there.
    EXPECT_EQ(f.overlay.showing().size(), 2u);
    ASSERT_EQ(f.overlay.overlays().size(), 3);
    QWidget *extra = f.overlay.overlays().value("sda1");
    // Without a place in the row the panel sits in the middle of the screen: (500 - 200) / 2 = 150
    // and (480 - 200) / 2 = 140.
    EXPECT_EQ(ui::frameOf(extra), QRectF(150, 140, 200, 200)) << "centred where it was made";
    auto *name = extra->findChild<QLabel *>("name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), "sda1") << "a mount names the BSD name";
    // The waiting panel closes by its own medium too, and since it was not part of the row, the
    // row keeps its two.
    f.post(media::kMediaMounted, "sda1");
    EXPECT_FALSE(f.overlay.overlays().contains("sda1"));
    EXPECT_EQ(f.overlay.showing().size(), 2u);
}

TEST(MountOverlay, TheBackgroundIsARoundedTranslucentPanel)
{
    // The view is drawn alone, without the controller or a medium, so the probes see nothing but
    // the background.
    KROverlayView view;
    view.resize(200, 200);
    const QImage image = ui::test::renderView(&view);
    EXPECT_EQ(ui::test::pixelAt(image, QPointF(1, 1)).alpha(), 0) << "outside the corner radius";
    EXPECT_EQ(ui::test::pixelAt(image, QPointF(198, 198)).alpha(), 0);
    const QColor middle = ui::test::pixelAt(image, QPointF(100, 100));
    // Black at 0.38 under a gradient at 0.1: about 0.44 of opacity.
    EXPECT_NEAR(middle.alphaF(), 0.38 + 0.1 * 0.62, 0.03);
    EXPECT_LT(middle.red(), 40);
    // The probes count y upwards from the bottom edge: 195 lies near the top of the 200 high view
    // and 5 near its bottom.
    const QColor top = ui::test::pixelAt(image, QPointF(100, 195));
    const QColor bottom = ui::test::pixelAt(image, QPointF(100, 5));
    EXPECT_GT(top.red() + 0 * top.alpha(), bottom.red()) << "lighter at the top";
    EXPECT_NE(ui::test::pixelAt(image, QPointF(26, 100)).alpha(), 0);
}

// The daemon on a socket handed over by socket activation, as its socket
// unit starts it, with its socket, log and settings in a folder of the
// test's own; the front end's connection goes to it.
class RunningDaemon
{
public:
    // A constructor cannot use the fatal test assertions, so a failure is kept as text and the
    // test asserts that failure() is empty before it goes on.
    RunningDaemon()
    {
        ::chmod(m_root.path().c_str(), 0755);
        ::setenv("KORVANE_ROOT", m_root.path().c_str(), 1);
        // Asked only after KORVANE_ROOT is set, so that the path lies in the test's own folder.
        // Its parent folder has to exist before the activator can bind a socket there.
        const std::string socket = helperSocketPath();
        std::filesystem::create_directories(std::filesystem::path(socket).parent_path());
        SpawnOptions options;
        // The activator listens on the path given with -l and starts the daemon at the first
        // connection. It passes on few variables of its own accord, so -E names the one that leads
        // the daemon to the test's folder.
        options.argv = {"systemd-socket-activate", "-E", "KORVANE_ROOT", "-l", socket, KR_KORVANED};
        options.stdinMode = ChildIo::Null;
        options.stderrMode = ChildIo::Null;
        auto child = spawnProcess(options);
        if (!child) {
            m_failure = child.error().describe();
            return;
        }
        m_pid = child->pid;
        // The socket is there once the activator listens (bounded).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        HelperLaunchConfig config;
        config.socketPath = socket;
        config.polls = 100;
        // This connection is what makes the activator start the daemon; a result other than 0 is
        // recorded as the failure.
        const int launched = launchHelperWithArgs(KR_KORVANED, {}, nullptr, true, config);
        if (launched != 0)
            m_failure = "no connection to the daemon: " + std::to_string(launched);
    }
    ~RunningDaemon()
    {
        // The daemon starts a session of its own: it is ended by the process
        // id it answered, the activator by its own.
        const pid_t daemon = helperProcessId();
        // The daemon's process id has to be read before this, as it is answered over the
        // connection that is released here.
        releaseHelperRootProxy();
        // An id of 0 or -1 would make kill() signal the whole process group or every process root
        // may reach, so only positive ids are used. If the daemon runs under the activator's own
        // id, the block below ends it.
        if (daemon > 0 && daemon != m_pid)
            ::kill(daemon, SIGTERM);
        // m_pid is still -1 when the spawn failed. Otherwise the child is waited for, so that it
        // does not remain as a zombie and is gone before its folder is removed.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            (void) waitForExit(m_pid);
        }
        ::unsetenv("KORVANE_ROOT");
    }
    const std::string &failure() const { return m_failure; }

private:
    // Members are destroyed after the destructor's body has run, so the folder outlasts the
    // processes that use it.
    kr::test::TempDir m_root;
    pid_t m_pid = -1;
    std::string m_failure;
};

TEST(MountOverlay, VolumesUnmountedThroughTheDaemonShowPanelsThatCloseWithEachUnmount)
{
    KR_REQUIRE_ROOT();
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("sgdisk");
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    KR_REQUIRE_PROGRAM("systemd-socket-activate");
    ui::setShowAnimatedMenu(false);

    // A loop disk of three ext4 volumes, each mounted.
    kr::test::TempDir dir;
    const std::string image = dir.file("disk.img");
    // 100 MiB hold three partitions of 24 MiB, 72 in all, with space left for the partition tables
    // and alignment.
    ASSERT_TRUE(kr::test::makeSparseImage(image, 100ull << 20));
    const auto made = kr::test::runCommand("sgdisk -o -n 1:0:+24M -n 2:0:+24M -n 3:0:+24M "
                                           + kr::test::shellQuote(image));
    ASSERT_TRUE(made.ok()) << made.describe("sgdisk");
    // The table is written to the image before the loop device is attached, so the partitions are
    // already there to be added.
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    auto parts = loop->addPartitions();
    ASSERT_TRUE(parts.ok()) << parts.error().describe();
    ASSERT_EQ(parts->size(), 3u);
    std::vector<std::string> names;
    for (size_t i = 0; i < parts->size(); ++i) {
        const std::string &part = (*parts)[i];
        const auto fs = kr::test::runCommand("mkfs.ext4 -q -F -L vol" + std::to_string(i + 1) + " "
                                             + kr::test::shellQuote(part));
        ASSERT_TRUE(fs.ok()) << fs.describe("mkfs.ext4");
        const std::string where = dir.file("mnt" + std::to_string(i + 1));
        std::filesystem::create_directories(where);
        const auto mounted = kr::test::runCommand("mount -t ext4 " + kr::test::shellQuote(part)
                                                  + " " + kr::test::shellQuote(where));
        ASSERT_TRUE(mounted.ok()) << mounted.describe("mount");
        // Cuts off the five characters of "/dev/", so /dev/loop0p1 becomes loop0p1, the name under
        // which the controller knows the volume.
        names.push_back(part.substr(5));
    }
    // Whatever happens below, nothing stays mounted.
    struct Unmounter
    {
        // Declared after the folder and the loop device and therefore destroyed before them: the
        // volumes are released while device and mount points still exist. In a good run they are
        // already unmounted, so umount fails and its result and messages are dropped.
        std::vector<std::string> parts;
        ~Unmounter()
        {
            for (const std::string &part : parts)
                (void) kr::test::runCommand("umount " + kr::test::shellQuote(part)
                                            + " 2>/dev/null");
        }
    } unmounter{*parts};

    RunningDaemon daemon;
    ASSERT_EQ(daemon.failure(), "");
    auto controller = media::ExtFSMediaController::create(media::makeLinuxDeviceSource());
    media::attachDaemonArbitration(controller);
    // Asking for an unmount makes sense only once the model has listed all three volumes and read
    // them as mounted; until then the condition keeps the loop running, for at most 30 seconds.
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (!controller->initialListingDone())
                return false;
            for (const std::string &name : names) {
                auto m = controller->mediaWithBSDName(name);
                if (!m || !m->isMounted())
                    return false;
            }
            return true;
        },
        std::chrono::seconds(30)))
        << "the three volumes never showed as mounted";

    KRMountOverlayController &overlay = KRMountOverlayController::shared();
    const QRectF screen(0, 0, 1280, 1024);
    // The rectangle is captured by value because the shared controller keeps the callback beyond
    // this test.
    overlay.setVisibleFrame([screen] { return screen; });
    std::vector<media::MediaPtr> volumes;
    for (const std::string &name : names)
        volumes.push_back(controller->mediaWithBSDName(name));

    // Each unmount announces itself before the daemon is asked: the three
    // panels stand side by side in a centred row, in the order asked.
    for (const media::MediaPtr &volume : volumes) {
        ASSERT_EQ(controller->unmount(volume, false, false), 0) << volume->bsdName();
    }
    ASSERT_EQ(overlay.showing().size(), 3u);
    // The same sum as in the test with fake devices: panels at 320, 530 and 740.
    const double c = 3, T = 6 * 210 + 10, W = screen.width();
    const double x0
        = std::round(T * 0.5) - std::floor((c * 210 + 10) / 2) + std::round((W - T) * 0.5);
    for (size_t i = 0; i < 3; ++i) {
        // The map finds the panel by its volume's name and showing() gives its place, so comparing
        // the two proves the order as well as the positions.
        QWidget *panel = overlay.overlays().value(QString::fromStdString(names[i]));
        ASSERT_TRUE(panel) << names[i];
        EXPECT_EQ(overlay.showing()[i], panel) << names[i];
        EXPECT_EQ(ui::frameOf(panel).x(), x0 + 210 * double(i)) << names[i];
        EXPECT_EQ(ui::frameOf(panel).size(), QSizeF(200, 200));
    }

    // Each closes when its volume is reported unmounted.
    EXPECT_TRUE(pumpUntil([&] { return overlay.overlays().isEmpty(); }, std::chrono::seconds(30)))
        << overlay.overlays().size() << " panels still open";
    EXPECT_TRUE(overlay.showing().empty());
    // The model reads the mount table again on its own turn, which on a
    // busy machine may come a little after the daemon's reports.
    EXPECT_TRUE(pumpUntil(
        [&] {
            return std::none_of(volumes.begin(), volumes.end(), [](const media::MediaPtr &v) {
                return v->isMounted();
            });
        },
        std::chrono::seconds(30)));
    // After the wait this names the volume that is still mounted, which the single condition above
    // cannot do.
    for (const media::MediaPtr &volume : volumes)
        EXPECT_FALSE(volume->isMounted()) << volume->bsdName();
    overlay.closeAll();
}
