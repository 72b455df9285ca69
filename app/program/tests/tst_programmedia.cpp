// The program's media on this machine's devices: a volume on a loop device
// the test makes, mounted and kept busy, refuses the program's Unmount, and
// the program says so in an alert naming the volume. A volume this system
// has no driver for: the user's Mount is told why, with no advice to repair
// a sound volume, and the program's own mount of it after a tool's work
// goes to the log without an alert.

#include "app/applicationside.h"
#include "app/program/tests/programtest.h"
#include "media/extfsmediacontroller.h"
#include "platform/notificationcenter.h"
#include "tests/support/loopdevice.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace kr::app::test {
namespace {

using kr::test::runCommand;
using kr::test::shellQuote;

// The menu bar's item titled `title` (in any menu), or none.
QAction *menuItem(QMenuBar *bar, const QString &title)
{
    for (QAction *top : bar->actions())
        if (QMenu *menu = top->menu())
            for (QAction *item : menu->actions())
                if (item->text().remove(QLatin1Char('&')) == title)
                    return item;
    return nullptr;
}

TEST_F(ProgramTest, ARefusedUnmountOfABusyVolumeShowsItsAlert)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("mkfs.ext2");
    const std::string image = m_root.file("busy.img");
    ASSERT_TRUE(runCommand("truncate -s 16M " + shellQuote(image)).ok());
    ASSERT_TRUE(runCommand("mkfs.ext2 -q -L BUSYVOL " + shellQuote(image)).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    const std::string mountPoint = m_root.file("busy");
    ASSERT_TRUE(makeDirectories(mountPoint));
    auto mounted = runCommand("mount -t ext2 " + loop->path() + " " + shellQuote(mountPoint));
    ASSERT_TRUE(mounted.ok()) << mounted.err;
    struct Unmount
    {
        std::string point;
        ~Unmount() { (void) runCommand("umount " + shellQuote(point)); }
    } unmountAtEnd{mountPoint};
    // A file held open on the volume keeps it busy.
    const std::string held = mountPoint + "/held";
    const int fd = ::open(held.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    struct Close
    {
        int fd;
        ~Close() { ::close(fd); }
    } closeAtEnd{fd};

    startProgram();
    if (HasFatalFailure())
        return;
    media::MediaPtr volume;
    ASSERT_TRUE(pumpUntil(
        [&] {
            // Named once its probe has read the volume, which a busy
            // machine can take a while to come to.
            for (const auto &m : window()->volumes())
                if (m && m->bsdName() == loop->name() && m->isMounted()
                    && m->volumeName().value_or("") == "BUSYVOL")
                    volume = m;
            return volume != nullptr;
        },
        std::chrono::seconds(60)))
        << "the volume is not listed under its name";
    // The Information tool takes every volume.
    window()->selectToolWithID("C72F1147-F31C-438E-95A9-772B89DE9550", nullptr);
    ASSERT_TRUE(window()->currentTool());
    pumpQueued();
    ASSERT_TRUE(pumpUntil([&] {
        if (window()->selectedMedia() != volume)
            window()->selectMedia(volume);
        pumpQueued();
        return window()->selectedMedia() == volume;
    })) << "the volume cannot be selected";

    answerAlerts();
    QAction *unmount = menuItem(window()->outlets().window->menuBar(), "Unmount");
    ASSERT_TRUE(unmount) << "no Unmount item";
    unmount->trigger();
    ASSERT_TRUE(pumpUntil([&] { return !alerts.empty(); }, std::chrono::seconds(60)))
        << "no alert\n"
        << logText();
    EXPECT_EQ(alerts[0].title, "Unmount Error") << alerts[0].text.toStdString();
    EXPECT_NE(alerts[0].text.indexOf("Unmount attempt failed for \"BUSYVOL\""), -1)
        << alerts[0].text.toStdString();
    // Still mounted, nothing lost.
    EXPECT_TRUE(runCommand("findmnt " + shellQuote(mountPoint)).ok());
}

// Whether this kernel mounts HFS Plus (listed, or a module it can load).
bool kernelMountsHFSPlus()
{
    const std::string listed = readFileText("/proc/filesystems").valueOr("");
    if (listed.find("\thfsplus\n") != std::string::npos)
        return true;
    struct utsname names
    {};
    if (::uname(&names) != 0)
        return false;
    const std::string aliases
        = readFileText(std::string("/lib/modules/") + names.release + "/modules.alias").valueOr("");
    return aliases.find("alias fs-hfsplus ") != std::string::npos;
}

// An HFS Plus volume filling a loop device the test makes, which this
// system's kernel cannot mount, listed by the started program.
class VolumeWithoutDriver : public ProgramTest
{
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        KR_REQUIRE_LOOP();
        if (kernelMountsHFSPlus())
            GTEST_SKIP() << "this kernel mounts HFS Plus: no mount here fails for want of a driver";
        const std::string image = m_root.file("sound.img");
        ASSERT_TRUE(runCommand("truncate -s 16M " + shellQuote(image)).ok());
        auto made = runCommand(std::string(KR_SUPPORT_DIR) + "/newfs_hfs -J -v SOUNDVOL "
                               + shellQuote(image));
        ASSERT_TRUE(made.ok()) << made.describe("newfs_hfs");
        auto loop = kr::test::LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(loop);
        m_loop.emplace(std::move(*loop));

        startProgram();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(pumpUntil(
            [&] {
                for (const auto &m : window()->volumes())
                    if (m && m->bsdName() == m_loop->name()
                        && m->volumeName().value_or("") == "SOUNDVOL")
                        volume = m;
                return volume != nullptr;
            },
            std::chrono::seconds(60)))
            << "the volume is not listed under its name";
        ASSERT_FALSE(volume->isMounted());
        // Failures of mounts reach the test as they reach the program.
        m_failures = NotificationCenter::defaultCenter().addObserver(
            media::kMediaOpFailure, [this](const Notification &n) {
                if (auto m = std::any_cast<media::MediaPtr>(&n.object); m && *m == volume)
                    ++failures;
            });
        answerAlerts();
    }
    void TearDown() override
    {
        m_failures = {};
        volume.reset();
        ProgramTest::TearDown();
        m_loop.reset();
    }

    media::MediaPtr volume;
    int failures = 0;

private:
    std::optional<kr::test::LoopDevice> m_loop;
    NotificationCenter::Observer m_failures;
};

TEST_F(VolumeWithoutDriver, TheUsersMountIsToldThatNoDriverServesIt)
{
    // The Information tool takes every volume; the user selects it and
    // chooses Mount.
    window()->selectToolWithID("C72F1147-F31C-438E-95A9-772B89DE9550", nullptr);
    pumpQueued();
    ASSERT_TRUE(pumpUntil([&] {
        if (window()->selectedMedia() != volume)
            window()->selectMedia(volume);
        pumpQueued();
        return window()->selectedMedia() == volume;
    })) << "the volume cannot be selected";
    QAction *mount = menuItem(window()->outlets().window->menuBar(), "Mount");
    ASSERT_TRUE(mount) << "no Mount item";
    mount->trigger();
    ASSERT_TRUE(pumpUntil([&] { return !alerts.empty(); }, std::chrono::seconds(60)))
        << "no alert\n"
        << logText();
    EXPECT_EQ(alerts[0].title, "Mount Error") << alerts[0].text.toStdString();
    const std::string text = alerts[0].text.toStdString();
    EXPECT_NE(text.find("Mount attempt failed for \"SOUNDVOL\""), std::string::npos) << text;
    EXPECT_NE(text.find("This system has no driver for Mac OS Extended"), std::string::npos)
        << text;
    // Nothing suggests the volume is damaged.
    for (const char *wrong : {"Verify", "repaired", "Unknown Error"})
        EXPECT_EQ(text.find(wrong), std::string::npos) << wrong << " in: " << text;
    EXPECT_FALSE(volume->isMounted());
}

TEST_F(VolumeWithoutDriver, TheProgramsOwnMountAfterAToolGoesToTheLogNotToAnAlert)
{
    // A tool that worked on the volume queues it to be mounted again, and
    // the program mounts it when the operation is over.
    applicationSide().queueMediaForRemount(volume);
    program->controller().krOperationDidFinish();
    ASSERT_TRUE(pumpUntil([&] { return failures > 0; }, std::chrono::seconds(60)))
        << "the program never tried to mount the volume\n"
        << logText();
    // Whatever the failure set off on the main thread has run.
    pumpQueued();
    EXPECT_TRUE(alerts.empty()) << shownTitles();
    EXPECT_TRUE(pumpUntil(
        [&] {
            return logText().find("Mount attempt failed for \"SOUNDVOL\"") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << "the failure is not in the log\n"
        << logText();
    EXPECT_TRUE(alerts.empty()) << shownTitles();
}

} // namespace
} // namespace kr::app::test
