// The program's media on this machine's devices: a volume on a loop device
// the test makes, mounted and kept busy, refuses the program's Unmount, and
// the program says so in an alert naming the volume.

#include "app/program/tests/programtest.h"
#include "tests/support/loopdevice.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <fcntl.h>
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

} // namespace
} // namespace kr::app::test
