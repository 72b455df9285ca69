// The agent's status menu over the media model of this machine: the media
// manager as the agent makes it, the Linux device source and the probe tool
// of the build, and a volume on a loop device that another program makes
// anew while the menu is up. The medium's entry follows: its title and its
// picture are those of what the volume holds now.

#include "agent/agentsettings.h"
#include "agent/ui/agentuicontroller.h"
#include "agent/ui/tests/agentuitest.h"
#include "kittest.h"
#include "media/devicesource.h"
#include "media/extfsmediacontroller.h"
#include "media/gui/mediaicons.h"
#include "media/mediamanager.h"
#include "media/mediamanagerservices.h"
#include "media/mediaservices.h"
#include "platform/paths.h"
#include "tests/support/command.h"
#include "tests/support/loopdevice.h"
#include "tests/support/skip.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::agent;
using namespace kr::agent::test;
using namespace std::chrono_literals;

namespace {

class StatusMenuDisksTest : public AgentUITest
{
protected:
    void TearDown() override
    {
        manager.reset();
        ui.reset();
        controller.reset();
        AgentUITest::TearDown();
    }
    // Runs the main loops until `done` holds; false when it did not within
    // `limit` (a failure guard only: nothing waits for a time).
    static bool pumpUntil(const std::function<bool()> &done, std::chrono::seconds limit = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            QCoreApplication::processEvents();
            RunLoop::main().runOnce(20ms);
        }
        return true;
    }
    // The status menu and the media manager over the machine's devices, as
    // the agent makes them.
    void start()
    {
        media::LinuxSourceOptions source;
        source.rescanInterval = 200ms;
        controller = media::ExtFSMediaController::create(media::makeLinuxDeviceSource(source));
        controller->setProbeRunner(std::make_shared<media::ToolProbeRunner>(
            paths::join(KR_SUPPORT_DIR, std::string("krprobe"))));
        AgentUIServices services;
        services.settings = settings.get();
        services.taskController = &tasks;
        ui = std::make_shared<KRAgentUIController>(services);
        // The pictures are made on the main thread as the view asks for them.
        auto frontEnd = std::make_shared<media::FrontEndMediaServices>(
            controller, nullptr, media::FrontEndMediaServices::Hooks{});
        media::MediaManager::Options options;
        options.agent = true;
        manager = media::MediaManager::create(ui, frontEnd, options);
        manager->initializeMedia();
        ASSERT_TRUE(pumpUntil([&] { return controller->initialListingDone(); }));
    }
    // The title of the medium's entry in the status menu; empty when it has
    // none.
    std::string entryTitle(const std::string &bsdName) const
    {
        const media::MediaPtr medium = controller->mediaWithBSDName(bsdName);
        QAction *item = medium ? ui->itemForMedia(medium) : nullptr;
        return item && ui->statusMenu()->actions().contains(item) ? item->text().toStdString()
                                                                  : std::string();
    }
    QImage entryPicture(const std::string &bsdName) const
    {
        const media::MediaPtr medium = controller->mediaWithBSDName(bsdName);
        KRMediaMenu *menu = medium ? ui->menuForMedia(medium) : nullptr;
        return menu && menu->mediaItemView() ? menu->mediaItemView()->icon() : QImage();
    }

    tasks::KRTaskController tasks;
    std::shared_ptr<media::ExtFSMediaController> controller;
    std::shared_ptr<KRAgentUIController> ui;
    std::shared_ptr<media::MediaManager> manager;
};

// A FAT volume that another program makes anew (an ext4 file system on its
// partition, as an initialization leaves a volume of another kind): the
// volume's entry takes the new name and the new kind's picture.
TEST_F(StatusMenuDisksTest, AVolumeMadeAnewByAnotherProgramIsRetitledAndRedrawn)
{
    KR_REQUIRE_LOOP();
    for (const char *program : {"mkfs.vfat", "mkfs.ext4", "sgdisk"})
        KR_REQUIRE_PROGRAM(program);
    const std::string image = dir.file("disk.img");
    ASSERT_TRUE(kr::test::makeSparseImage(image, 64 << 20).ok());
    ASSERT_TRUE(
        kr::test::runCommand("sgdisk -o -n1:2048:0 -t1:0700 " + kr::test::shellQuote(image)).ok());
    start();
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    auto parts = loop->addPartitions();
    ASSERT_TRUE(parts.ok()) << parts.error().describe();
    ASSERT_TRUE(kr::test::runCommand("mkfs.vfat -n OLDFAT " + loop->partitionPath(1)).ok());
    const std::string volume = loop->partitionPath(1).substr(5);
    ASSERT_TRUE(pumpUntil([&] { return entryTitle(volume) == "OLDFAT"; }))
        << "entry: '" << entryTitle(volume) << "'";
    ASSERT_TRUE(pumpUntil([&] { return media::MediaManager::mediaIconsLoaded(); }));
    const media::MediaPtr medium = controller->mediaWithBSDName(volume);
    ASSERT_TRUE(medium);
    ASSERT_EQ(media::MediaIcons::iconKind(*medium), "VolumeFAT");
    ASSERT_TRUE(pumpUntil(
        [&] { return entryPicture(volume) == media::MediaIcons::shared().icon(medium); }));
    const QImage fatPicture = entryPicture(volume);

    // Another program makes the volume anew.
    ASSERT_TRUE(kr::test::runCommand("mkfs.ext4 -q -F -L NEWEXT " + loop->partitionPath(1)).ok());

    EXPECT_TRUE(pumpUntil([&] { return entryTitle(volume) == "NEWEXT"; }))
        << "entry: '" << entryTitle(volume) << "'";
    const media::MediaPtr now = controller->mediaWithBSDName(volume);
    ASSERT_TRUE(now);
    EXPECT_EQ(media::MediaIcons::iconKind(*now), "VolumeExt");
    EXPECT_TRUE(pumpUntil([&] {
        return entryPicture(volume) != fatPicture
               && entryPicture(volume) == media::MediaIcons::shared().icon(now);
    }));
    manager.reset();
    ui.reset();
    ASSERT_TRUE(loop->detach().ok());
}

} // namespace
