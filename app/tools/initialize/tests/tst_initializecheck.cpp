// The Initialize pane end to end: pane, engine and korvaned on loop disks
// made here, the result checked with sgdisk, parted, blkid and the HFS+
// builder's verifier.

#include "app/korvane.h"
#include "app/mainwindowcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/panequestion.h"
#include "app/tools/enginecheck/tests/enginecheck.h"
#include "app/tools/initialize/initializepane.h"
#include "media/mediaservices.h"
#include "tests/support/faultydisk.h"
#include "tests/support/mountns.h"
#include "tests/support/skip.h"
#include "tools/hfs/tests/hfsfixture.h"
#include "uikit/beep.h"
#include "uikit/textfield.h"

#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include <csignal>
#include <ctime>
#include <sstream>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using kr::test::runCommand;
using kr::test::shellQuote;

constexpr int kInitializeTool = 7;

class InitializeCheck : public EngineCheck
{
protected:
    void SetUp() override
    {
        EngineCheck::SetUp();
        if (IsSkipped())
            return;
        // The volumes mounted here and the daemon started here stay out of
        // other programs' sight: each korvaned start elsewhere goes over the
        // mounted volumes.
        Status privateMounts = kr::test::usePrivateMountNamespace();
        ASSERT_TRUE(privateMounts) << privateMounts.error().describe();
        for (const char *program : {"sgdisk", "parted", "blkid", "mkfs.fat", "mkfs.ext4"})
            if (!runCommand(std::string("command -v ") + program).ok())
                GTEST_SKIP() << program << " is not installed";
    }
    void TearDown() override
    {
        if (m_sleeper > 0) {
            ::kill(m_sleeper, SIGKILL);
            runCommand("wait " + std::to_string(m_sleeper) + " 2>/dev/null");
        }
        if (!m_mountPoint.empty()) {
            ::umount2(m_mountPoint.c_str(), MNT_DETACH);
        }
        if (m_loop)
            (void) m_loop->removePartitions();
        EngineCheck::TearDown();
    }

    // A sparse disk of `bytes` on a loop device.
    bool makeSparseDisk(uint64_t bytes)
    {
        const std::string image = m_root.file("disk.img");
        if (!runCommand("truncate -s " + std::to_string(bytes) + " " + shellQuote(image)).ok())
            return false;
        auto loop = kr::test::LoopDevice::attach(image);
        if (!loop)
            return false;
        m_loop.emplace(std::move(*loop));
        return true;
    }

    // Partition 1: a mounted ext4 volume of 64 MiB on a GUID table.
    void makeMountedExt4()
    {
        auto table = runCommand("sgdisk -n 1:2048:+64M -t 1:8300 " + m_loop->path());
        ASSERT_TRUE(table.ok()) << table.err;
        auto parts = m_loop->addPartitions();
        ASSERT_TRUE(parts) << parts.error().describe();
        m_partitions = 1;
        // Inode tables written now: the kernel would otherwise fill them in
        // while mounted, changing the disk under the unchanged-disk check.
        auto made = runCommand("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "
                               + m_loop->partitionPath(1));
        ASSERT_TRUE(made.ok()) << made.err;
        m_mountPoint = m_root.file("mnt");
        ASSERT_TRUE(runCommand("mkdir -p " + shellQuote(m_mountPoint)).ok());
        auto mounted
            = runCommand("mount " + m_loop->partitionPath(1) + " " + shellQuote(m_mountPoint));
        ASSERT_TRUE(mounted.ok()) << mounted.err;
        // Written out now, not by the kernel's writeback while the test
        // compares the disk's bytes.
        ASSERT_TRUE(runCommand("echo data > " + shellQuote(m_mountPoint + "/file") + " && sync -f "
                               + shellQuote(m_mountPoint))
                        .ok());
    }

    // The disk (and its partitions) in a media list, partition 1 mounted
    // where the test mounted it.
    media::MediaPtr disk(const char *scheme = "GUID_partition_scheme")
    {
        Value::Array devices{media::test::fakeDevice(
            m_loop->name(), 250, 512ull << 20, media::test::fakeDisk(scheme, m_partitions == 0))};
        Value::Array mounts;
        for (int i = 1; i <= m_partitions; ++i)
            devices.push_back(media::test::fakeDevice(
                paths::baseName(m_loop->partitionPath(i)),
                uint32_t(250 + i),
                64ull << 20,
                media::test::fakePart("0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
                {{"parent", Value(m_loop->name())}}));
        if (!m_mountPoint.empty())
            mounts.push_back(app::test::fakeMount(
                paths::baseName(m_loop->partitionPath(1)), m_mountPoint, "ext4"));
        auto source = media::FakeDeviceSource::fromValue(Value::dictionary(
            {{"devices", Value(std::move(devices))}, {"mounts", Value(std::move(mounts))}}));
        if (!source)
            return nullptr;
        m_media = media::ExtFSMediaController::create(std::move(*source));
        pump([&] { return m_media->initialListingDone(); }, 20s);
        return m_media->mediaWithBSDName(m_loop->name());
    }

    // Opens the pane over `drive`, sets the scheme cell and the name, and
    // presses Start with the question answered yes; true once the run ended
    // (or never started).
    bool runPane(app::test::AppFixture &f,
                 const media::MediaPtr &drive,
                 int cell,
                 const QString &name,
                 bool *started = nullptr)
    {
        return runPaneIn(f.window(), drive, cell, name, started, true);
    }
    // The same in window `w`; `listDrive`: the window's drive list becomes
    // the drive alone (a window the program's media manager feeds keeps its
    // own).
    bool runPaneIn(app::MainWindowController &w,
                   const media::MediaPtr &drive,
                   int cell,
                   const QString &name,
                   bool *started,
                   bool listDrive)
    {
        app::registerInitializePane();
        app::setPaneQuestionHook([](const app::PaneQuestion &) { return std::optional<int>(1); });
        if (w.runEntry(kInitializeTool))
            w.newEntry(kInitializeTool);
        m_tool = w.tools()[kInitializeTool];
        m_pane = dynamic_cast<app::AniInitializeDelegate *>(m_tool->delegate());
        if (!m_pane)
            return false;
        if (listDrive)
            w.setDevices({drive});
        w.selectMedia(drive);
        // The tool's mask keeps a drive holding the system or the
        // application out of the window's selection; one that reaches the
        // pane all the same must still be refused.
        m_windowRefused = w.selectedMedia() != drive;
        if (m_windowRefused)
            m_pane->selectedMediaDidChange(drive);
        m_pane->partitionCell(cell)->click();
        m_pane->volumeNameText()->setText(name);
        QTest::mouseClick(m_tool->outlets().startPerform, Qt::LeftButton);
        if (started)
            *started = m_pane->isRunning();
        const bool ended = pump(
            [&] {
                QCoreApplication::processEvents();
                return !m_pane->isRunning();
            },
            300s);
        app::setPaneQuestionHook({});
        return ended;
    }

    QString endText() const
    {
        return (m_pane->helpDescription ? m_pane->helpDescription->stringValue() : QString()) + "|"
               + (m_pane->abortDoneMessage ? m_pane->abortDoneMessage->stringValue() : QString());
    }

    // Partitions of the new table in the kernel (the daemon adds them).
    std::string probe(int number)
    {
        return runCommand("blkid -p -o export " + m_loop->partitionPath(number)).out;
    }

    std::string m_mountPoint;
    pid_t m_sleeper = 0;
    bool m_windowRefused = false;
    app::ToolController *m_tool = nullptr;
    app::AniInitializeDelegate *m_pane = nullptr;
};

TEST_F(InitializeCheck, GuidDiskWithAMountedVolumeGetsAnEfiAndANamedHfsPlusVolume)
{
    if (!makeSparseDisk(512ull << 20))
        GTEST_SKIP() << "no loop device can be made here";
    makeMountedExt4();
    ASSERT_TRUE(launch({KR_NEWFS_HFS}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    media::MediaPtr drive = disk();
    ASSERT_TRUE(drive);
    ASSERT_TRUE(runPane(f, drive, 1, "Test Vol")) << "no end";
    EXPECT_FALSE(m_windowRefused);
    EXPECT_TRUE(endText().contains("Initialize Completed Successfully"))
        << endText().toStdString() << "\n"
        << logText();
    EXPECT_FALSE(runCommand("findmnt " + shellQuote(m_mountPoint)).ok()) << "still mounted";
    m_mountPoint.clear();

    // The daemon wrote the table through the disk and the volumes through
    // their partitions; what is read from outside is on the disk.
    flushDisk();
    auto checked = runCommand("sgdisk -v " + m_loop->path());
    EXPECT_NE(checked.out.find("No problems found"), std::string::npos) << checked.out;
    const std::string efi = probe(1), hfs = probe(2);
    EXPECT_NE(efi.find("TYPE=vfat"), std::string::npos) << efi;
    EXPECT_NE(efi.find("LABEL=EFI"), std::string::npos) << efi;
    EXPECT_NE(hfs.find("TYPE=hfsplus"), std::string::npos) << hfs;
    EXPECT_NE(hfs.find("LABEL=Test\\ Vol"), std::string::npos) << hfs;
    auto verified = kr::hfstest::verifyVolume(m_loop->partitionPath(2));
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    // Nothing holds the new disk after the tool: another client gets it.
    EXPECT_EQ(freeForAnotherClient(m_loop->name()), "") << logText();
}

TEST_F(InitializeCheck, AppleMapWithAnEmptyNameGetsTheProductsName)
{
    if (!makeSparseDisk(512ull << 20))
        GTEST_SKIP() << "no loop device can be made here";
    ASSERT_TRUE(launch({KR_NEWFS_HFS}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    media::MediaPtr drive = disk("");
    ASSERT_TRUE(drive);
    ASSERT_TRUE(runPane(f, drive, 0, "")) << "no end";
    EXPECT_TRUE(endText().contains("Initialize Completed Successfully")) << endText().toStdString();
    flushDisk();
    auto parted = runCommand("parted -s -m " + m_loop->path() + " print");
    EXPECT_NE(parted.out.find(":mac:"), std::string::npos) << parted.out << parted.err;
    int volumes = 0;
    for (int i = 1; i <= 4; ++i) {
        const std::string part = m_loop->partitionPath(i);
        if (::access(part.c_str(), F_OK) != 0)
            continue;
        const std::string found = probe(i);
        if (found.find("TYPE=hfsplus") == std::string::npos)
            continue;
        ++volumes;
        EXPECT_NE(found.find("LABEL=Korvane"), std::string::npos) << found;
        auto verified = kr::hfstest::verifyVolume(part);
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    }
    EXPECT_EQ(volumes, 1);
}

TEST_F(InitializeCheck, ABusyVolumeFailsWithTheDaemonsReasonAndTheDiskIsUnchanged)
{
    if (!makeSparseDisk(512ull << 20))
        GTEST_SKIP() << "no loop device can be made here";
    makeMountedExt4();
    // A program working in the volume keeps it from being unmounted.
    auto sleeper = runCommand("cd " + shellQuote(m_mountPoint)
                              + " && (sleep 600 >/dev/null 2>&1 & echo $!)");
    ASSERT_TRUE(sleeper.ok()) << sleeper.err;
    m_sleeper = pid_t(std::stol(sleeper.out));
    ASSERT_TRUE(launch({KR_NEWFS_HFS}));
    const std::string before = sha256();
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    media::MediaPtr drive = disk();
    ASSERT_TRUE(runPane(f, drive, 1, "Test Vol")) << "no end";
    EXPECT_TRUE(endText().contains("Initialize Failed: ")) << endText().toStdString();
    EXPECT_EQ(sha256(), before) << endText().toStdString() << "\n" << logText();
    EXPECT_TRUE(runCommand("findmnt " + shellQuote(m_mountPoint)).ok());
    // Nothing of the failed run holds the disk: once the volume's user is
    // gone and it is unmounted, another client gets the disk.
    ::kill(m_sleeper, SIGKILL);
    runCommand("wait " + std::to_string(m_sleeper) + " 2>/dev/null");
    m_sleeper = 0;
    ASSERT_TRUE(pump([&] { return ::umount2(m_mountPoint.c_str(), 0) == 0; }, 20s));
    m_mountPoint.clear();
    EXPECT_EQ(freeForAnotherClient(m_loop->name()), "") << logText();
}

TEST_F(InitializeCheck, ADiskFailingWritesAtItsStartFailsWithTheReason)
{
    KR_REQUIRE_FUSE();
    const std::string image = m_root.file("faulty.img");
    ASSERT_TRUE(runCommand("truncate -s 320M " + shellQuote(image)).ok());
    auto faulty = kr::test::FaultyDisk::start(image, kr::test::FaultMap().writeFail(0, 64));
    if (!faulty)
        GTEST_SKIP() << faulty.error().describe();
    auto loop = faulty->attachLoop();
    if (!loop)
        GTEST_SKIP() << loop.error().describe();
    ASSERT_TRUE(launch({KR_NEWFS_HFS}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    Value::Array devices{media::test::fakeDevice(
        (*loop)->name(), 250, 320ull << 20, media::test::fakeDisk("", true))};
    auto source = media::FakeDeviceSource::fromValue(
        Value::dictionary({{"devices", Value(std::move(devices))}, {"mounts", Value::array({})}}));
    ASSERT_TRUE(source);
    m_media = media::ExtFSMediaController::create(std::move(*source));
    pump([&] { return m_media->initialListingDone(); }, 20s);
    media::MediaPtr drive = m_media->mediaWithBSDName((*loop)->name());
    ASSERT_TRUE(drive);
    ASSERT_TRUE(runPane(f, drive, 1, "Test Vol")) << "no end";
    EXPECT_TRUE(endText().contains("Initialize Failed: The disk could not be partitioned"))
        << endText().toStdString();
    EXPECT_TRUE(media::test::endMediaModel(m_media)) << "a media probe still runs";
    ASSERT_TRUE(faulty->stop().ok());
}

// A disk too small for the EFI system partition beside a volume gets the
// one volume over the whole disk: nothing is written that then fails.
TEST_F(InitializeCheck, ASmallGuidDiskGetsItsVolumeWithoutAnEfiPartition)
{
    if (!makeSparseDisk(72ull << 20))
        GTEST_SKIP() << "no loop device can be made here";
    ASSERT_TRUE(launch({KR_NEWFS_HFS}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    media::MediaPtr drive = disk("");
    ASSERT_TRUE(drive);
    ASSERT_TRUE(runPane(f, drive, 1, "Small")) << "no end";
    EXPECT_TRUE(endText().contains("Initialize Completed Successfully"))
        << endText().toStdString() << "\n"
        << logText();
    flushDisk();
    auto checked = runCommand("sgdisk -v " + m_loop->path());
    EXPECT_NE(checked.out.find("No problems found"), std::string::npos) << checked.out;
    auto listed = runCommand("sgdisk -p " + m_loop->path());
    EXPECT_EQ(listed.out.find("EF00"), std::string::npos) << listed.out;
    const std::string hfs = probe(1);
    EXPECT_NE(hfs.find("TYPE=hfsplus"), std::string::npos) << hfs;
    EXPECT_NE(hfs.find("LABEL=Small"), std::string::npos) << hfs;
    auto verified = kr::hfstest::verifyVolume(m_loop->partitionPath(1));
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    // The volume was made now: its header's creation date (HFS seconds,
    // big-endian, at byte 16 of the header) is today's.
    auto date = runCommand("dd if=" + m_loop->partitionPath(1)
                           + " bs=1 skip=1040 count=4 status=none | od -An -tu1");
    std::istringstream bytes(date.out);
    uint64_t created = 0;
    for (unsigned byte = 0; bytes >> byte;)
        created = created << 8 | byte;
    const int64_t unixCreated = int64_t(created) - 2082844800;
    EXPECT_LT(std::llabs(unixCreated - int64_t(std::time(nullptr))), 24 * 3600)
        << "created " << unixCreated << " (" << date.out << ")";
}

// A disk on which no volume fits is refused before the first write.
TEST_F(InitializeCheck, ADiskTooSmallForAVolumeIsRefusedAndLeftAsItWas)
{
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("head -c 6M /dev/urandom > " + shellQuote(image)).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    if (!loop)
        GTEST_SKIP() << "no loop device can be made here";
    m_loop.emplace(std::move(*loop));
    ASSERT_TRUE(launch({KR_NEWFS_HFS}));
    const std::string before = sha256();
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    media::MediaPtr drive = disk("");
    ASSERT_TRUE(drive);
    ASSERT_TRUE(runPane(f, drive, 1, "Tiny")) << "no end";
    EXPECT_TRUE(endText().contains("Initialize Failed: The disk could not be partitioned"))
        << endText().toStdString();
    EXPECT_TRUE(endText().contains("too small")) << endText().toStdString();
    EXPECT_EQ(sha256(), before) << "the refused disk was written";
}

// A FAT volume of the disk mounted through FUSE (which holds no exclusive
// open of its device) is unmounted before the new table is written.
TEST_F(InitializeCheck, AVolumeMountedThroughFuseIsUnmountedBeforeTheTableIsWritten)
{
    KR_REQUIRE_FUSE();
    if (!makeSparseDisk(320ull << 20))
        GTEST_SKIP() << "no loop device can be made here";
    ASSERT_TRUE(runCommand("sgdisk -n 1:2048:+32M -t 1:0700 " + m_loop->path()).ok());
    auto parts = m_loop->addPartitions();
    ASSERT_TRUE(parts) << parts.error().describe();
    m_partitions = 1;
    const std::string fat = m_loop->partitionPath(1);
    ASSERT_TRUE(runCommand("mkfs.fat -F 32 -n SHREDME " + fat).ok());
    ASSERT_TRUE(launch({KR_NEWFS_HFS}));
    // Mounted the way the program mounts it: by the daemon, for a client.
    auto client = connectFrontEnd();
    ASSERT_TRUE(client);
    auto asked
        = client->call("mountMedia:", {Value::dictionary({{"dev", paths::baseName(fat)}})}, 20s);
    ASSERT_TRUE(asked && asked->toInt64(-1) == 0) << logText();
    const auto mountedFrom = [&](const std::string &source) {
        return runCommand("findmnt -n -S " + shellQuote(source)).ok();
    };
    ASSERT_TRUE(pump([&] { return mountedFrom(fat); }, 20s)) << logText();
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    media::MediaPtr drive = disk();
    ASSERT_TRUE(drive);
    ASSERT_TRUE(runPane(f, drive, 1, "Test Vol")) << "no end";
    EXPECT_TRUE(endText().contains("Initialize Completed Successfully"))
        << endText().toStdString() << "\n"
        << logText();
    EXPECT_FALSE(mountedFrom(fat)) << "the FAT volume stayed mounted over the new table";
    flushDisk();
    EXPECT_NE(probe(2).find("TYPE=hfsplus"), std::string::npos) << probe(2);
}

// The program's own window over the machine's devices: once the run has
// ended its lists show the disk as it now is, the new volume listed and the
// erased one gone, though the system announced no change of theirs.
TEST_F(InitializeCheck, AfterTheRunTheProgramsListsShowTheDiskAsItNowIs)
{
    if (!makeSparseDisk(320ull << 20))
        GTEST_SKIP() << "no loop device can be made here";
    ASSERT_TRUE(runCommand("sgdisk -n 1:2048:+64M -t 1:8300 " + m_loop->path()).ok());
    auto parts = m_loop->addPartitions();
    ASSERT_TRUE(parts) << parts.error().describe();
    ASSERT_TRUE(runCommand("mkfs.ext4 -q -F -L Erased " + m_loop->partitionPath(1)).ok());
    ASSERT_TRUE(launch({KR_NEWFS_HFS}));
    app::test::AppFixture f;
    DelayedCalls::main().useRealClock();
    auto controller = media::ExtFSMediaController::mediaController();
    if (!controller)
        GTEST_SKIP() << "no media controller over this machine's devices";
    m_media = controller;
    // The format probe the program runs from its support folder.
    controller->setProbeRunner(
        std::make_shared<media::ToolProbeRunner>(media::probeToolPath(KR_SUPPORT_DIR)));
    ASSERT_TRUE(pump([&] { return controller->initialListingDone(); }, 20s));
    app::KorvaneSession session(controller);
    app::MainWindowController &w = session.window();
    const auto volumeNamed = [&](const std::string &name) {
        for (const media::MediaPtr &v : w.volumes())
            if (v && v->progenitor() && v->progenitor()->bsdName() == m_loop->name()
                && v->volumeName().value_or("") == name)
                return true;
        return false;
    };
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return volumeNamed("Erased");
        },
        30s))
        << "the disk's ext4 volume was never listed";
    media::MediaPtr drive = controller->mediaWithBSDName(m_loop->name());
    ASSERT_TRUE(drive);
    ASSERT_TRUE(runPaneIn(w, drive, 1, "Made Now", nullptr, false)) << "no end";
    ASSERT_TRUE(endText().contains("Initialize Completed Successfully")) << endText().toStdString();
    EXPECT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return volumeNamed("Made Now") && !volumeNamed("Erased");
        },
        30s))
        << "listed:" << [&] {
               std::string text;
               for (const media::MediaPtr &v : w.volumes())
                   text += " " + v->bsdName() + "=" + v->volumeName().value_or("?");
               return text;
           }();
    app::ToolInterfaceRegistry::unregisterInterface("AniInitialize");
}

TEST_F(InitializeCheck, TheDriveHoldingTheApplicationIsRefusedWithABeep)
{
    if (!makeSparseDisk(512ull << 20))
        GTEST_SKIP() << "no loop device can be made here";
    makeMountedExt4();
    ASSERT_TRUE(launch({KR_NEWFS_HFS}));
    const std::string before = sha256();
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    media::MediaPtr drive = disk();
    ASSERT_TRUE(drive);
    // The mounted volume stands for the one the application runs from.
    struct stat st
    {};
    ASSERT_EQ(::stat(m_mountPoint.c_str(), &st), 0);
    media::ExtFSMedia::setAppVolumeDevice(uint64_t(st.st_dev));
    const uint64_t beeps = ui::beepCount();
    bool started = true;
    ASSERT_TRUE(runPane(f, drive, 1, "Test Vol", &started));
    EXPECT_TRUE(m_windowRefused);
    EXPECT_FALSE(started);
    EXPECT_EQ(ui::beepCount(), beeps + 1);
    EXPECT_EQ(sha256(), before);
    EXPECT_TRUE(runCommand("findmnt " + shellQuote(m_mountPoint)).ok());
}

} // namespace
} // namespace kr::tools::test
