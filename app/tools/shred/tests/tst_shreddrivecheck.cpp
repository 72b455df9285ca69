// The Shred pane end to end on whole small drives: pane, engine, korvaned,
// krse and the formatters on loop disks made here. An erased drive gets back
// a volume of the kind and name it had; a Stop confirmed while the drive's
// claim is on its way leaves every byte of it as it was.

#include "app/mainwindowcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/panequestion.h"
#include "app/tools/enginecheck/tests/enginecheck.h"
#include "app/tools/enginecheck/tests/modelunmount.h"
#include "app/tools/shred/shredpane.h"
#include "media/mediaarbitration.h"
#include "media/mediaservices.h"
#include "uikit/buttoncell.h"
#include "uikit/textfield.h"

#include <QComboBox>
#include <QTest>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using kr::test::runCommand;
using kr::test::shellQuote;

constexpr int kShredToolOfDrive = 10;
constexpr uint64_t kSmallDriveBytes = 64ull << 20;

class ShredDriveCheck : public EngineCheck
{
protected:
    void SetUp() override
    {
        EngineCheck::SetUp();
        if (IsSkipped())
            return;
        for (const char *program : {"sgdisk", "mkfs.fat", "fsck.fat", "blkid", "cmp"})
            if (!runCommand(std::string("command -v ") + program).ok())
                GTEST_SKIP() << program << " is not installed";
        const std::string image = m_root.file("disk.img");
        ASSERT_TRUE(runCommand("head -c " + std::to_string(kSmallDriveBytes) + " /dev/urandom > "
                               + shellQuote(image))
                        .ok());
        // A GUID table with one FAT volume "SHREDME" holding a marker.
        ASSERT_TRUE(runCommand("sgdisk -Z " + shellQuote(image)
                               + " >/dev/null; sgdisk -n "
                                 "1:2048:+48M -t 1:0700 "
                               + shellQuote(image))
                        .ok());
        auto loop = kr::test::LoopDevice::attach(image);
        if (!loop)
            GTEST_SKIP() << "no loop device can be made here";
        m_loop.emplace(std::move(*loop));
        auto parts = m_loop->addPartitions();
        ASSERT_TRUE(parts) << parts.error().describe();
        m_partitions = 1;
        m_part = m_loop->partitionPath(1);
        ASSERT_TRUE(runCommand("mkfs.fat -n SHREDME " + m_part).ok());
        auto wrote
            = runCommand("for i in $(seq 200); do echo 'small drive kr58 marker'; done | dd of="
                         + m_part + " bs=1M seek=8 conv=notrunc,fsync status=none");
        ASSERT_TRUE(wrote.ok()) << wrote.err;
    }
    void TearDown() override
    {
        m_unmountObserver.reset();
        app::AniShredDelegate::setUnmountAll({});
        app::setPaneQuestionHook({});
        app::ToolInterfaceRegistry::unregisterInterface("AniShred");
        if (m_loop)
            (void) m_loop->removePartitions();
        EngineCheck::TearDown();
    }

    // The Shred pane over a media list of the drive and its FAT volume, the
    // drive selected; claims and unmounts go to the daemon.
    // With `probed`, the drive's scheme and the volume's partition type are
    // the given ones and the volume is what the format probe (krprobe) finds
    // on it.
    void openPaneOnTheDrive(app::test::AppFixture &f,
                            const char *scheme = "GUID_partition_scheme",
                            const char *partition = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
                            bool probed = false)
    {
        DelayedCalls::main().useRealClock(); // the engine's steps run on the real clock
        Value::Array devices{
            media::test::fakeDevice(
                m_loop->name(), 250, kSmallDriveBytes, media::test::fakeDisk(scheme)),
            media::test::fakeDevice(paths::baseName(m_part),
                                    251,
                                    48ull << 20,
                                    media::test::fakePart(partition),
                                    {{"parent", Value(m_loop->name())}})};
        auto source = media::FakeDeviceSource::fromValue(Value::dictionary(
            {{"devices", Value(std::move(devices))}, {"mounts", Value::array({})}}));
        ASSERT_TRUE(source);
        m_media = media::ExtFSMediaController::create(std::move(*source));
        ASSERT_TRUE(pump([&] { return m_media->initialListingDone(); }, 20s));
        // What the format probe finds on the partition.
        media::MediaPtr volume = m_media->mediaWithBSDName(paths::baseName(m_part));
        ASSERT_TRUE(volume);
        if (probed) {
            m_media->setProbeRunner(std::make_shared<media::ToolProbeRunner>(KR_KRPROBE));
            // Once a probe of the listing that may be under way has ended.
            ASSERT_TRUE(pump(
                [&] {
                    volume->forceProbe();
                    return volume->fsType() == media::FSType::MSDOS;
                },
                20s))
                << "the probe found " << volume->fsType();
        } else {
            volume->applyProbeResult(
                {{"fstype", Value(int64_t(media::FSType::MSDOS))}, {"name", Value("SHREDME")}});
        }
        media::attachDaemonArbitration(m_media);
        app::registerShredPane();
        app::setPaneQuestionHook([this](const app::PaneQuestion &q) {
            m_questions.push_back(q);
            return std::optional<int>(1);
        });
        app::MainWindowController &w = f.window();
        if (w.runEntry(kShredToolOfDrive))
            w.newEntry(kShredToolOfDrive);
        m_tool = w.tools()[kShredToolOfDrive];
        m_pane = dynamic_cast<app::AniShredDelegate *>(m_tool->delegate());
        ASSERT_TRUE(m_pane);
        m_pane->engine()->setMediaController(m_media);
        app::AniShredDelegate::setUnmountAll(unmountThroughModel(m_media));
        // "1 Pass (Zeros)"
        m_pane->strengthMenu()->setCurrentIndex(m_pane->strengthMenu()->findData(0));
        media::MediaPtr drive = m_media->mediaWithBSDName(m_loop->name());
        ASSERT_TRUE(drive);
        w.setDevices({drive});
        w.selectMedia(drive);
        if (w.selectedMedia() != drive)
            m_pane->selectedMediaDidChange(drive);
        ASSERT_FALSE(m_pane->engine()->freeSpaceOnly());
    }
    bool runToEnd(std::chrono::seconds limit)
    {
        return pump(
            [&] {
                QCoreApplication::processEvents();
                return !m_pane->isRunning() && !m_pane->unmountInProgress();
            },
            limit);
    }
    QString endText() const
    {
        return (m_pane->helpDescription ? m_pane->helpDescription->stringValue() : QString()) + "|"
               + (m_pane->abortDoneMessage ? m_pane->abortDoneMessage->stringValue() : QString());
    }
    int markerCount()
    {
        auto counted = runCommand("dd if=" + m_loop->path()
                                  + " iflag=direct bs=1M status=none | grep -c -a 'small drive "
                                    "kr58 marker'");
        return std::atoi(counted.out.c_str());
    }

    std::string m_part;
    NotificationCenter::Observer m_unmountObserver;
    std::vector<app::PaneQuestion> m_questions;
    app::ToolController *m_tool = nullptr;
    app::AniShredDelegate *m_pane = nullptr;
};

// Erased whole, the small drive gets a new table and a FAT volume named as
// its volume was; the end says the run completed, and it did.
TEST_F(ShredDriveCheck, AnErasedSmallDriveGetsBackAFatVolumeOfItsFormerName)
{
    ASSERT_GT(markerCount(), 0);
    ASSERT_TRUE(launch({KR_KRSE, KR_NEWFS_HFS}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    ASSERT_NO_FATAL_FAILURE(openPaneOnTheDrive(f));
    QTest::mouseClick(m_tool->outlets().startPerform, Qt::LeftButton);
    ASSERT_TRUE(runToEnd(300s)) << "no end: " << endText().toStdString();
    EXPECT_EQ(m_questions.size(), 1u);
    EXPECT_TRUE(endText().contains("Shred Completed Successfully"))
        << endText().toStdString() << "\n"
        << logText();
    EXPECT_EQ(markerCount(), 0);
    flushDisk();
    auto checked = runCommand("sgdisk -v " + m_loop->path());
    EXPECT_NE(checked.out.find("No problems found"), std::string::npos) << checked.out;
    (void) m_loop->addPartitions();
    int volumes = 0;
    for (int i = 1; i <= 4; ++i) {
        const std::string part = m_loop->partitionPath(i);
        if (::access(part.c_str(), F_OK) != 0)
            continue;
        auto probe = runCommand("blkid -p -o export " + part);
        EXPECT_EQ(probe.out.find("TYPE=hfsplus"), std::string::npos) << probe.out;
        if (probe.out.find("TYPE=vfat") == std::string::npos)
            continue;
        ++volumes;
        EXPECT_NE(probe.out.find("LABEL=SHREDME\n"), std::string::npos) << probe.out;
        auto fsck = runCommand("fsck.fat -n " + part);
        EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
    }
    EXPECT_EQ(volumes, 1) << runCommand("sgdisk -p " + m_loop->path()).out;
    EXPECT_EQ(freeForAnotherClient(m_loop->name()), "") << logText();
}

// A drive's scheme and the FAT size of its volume, as made and as they
// must come back.
struct DriveKind
{
    const char *name;
    const char *make;      // the table of one 48 MiB partition ($DEV)
    const char *scheme;    // the drive's content in the media list
    const char *partition; // the partition's content in the media list
    int fatBits;
    const char *table; // sfdisk -J: label, partition count, first type
};

void PrintTo(const DriveKind &kind, std::ostream *out)
{
    *out << kind.name;
}

class ShredDriveKindCheck : public ShredDriveCheck, public ::testing::WithParamInterface<DriveKind>
{};

// An erased drive comes back in the scheme it had (sfdisk -J) with one FAT
// volume of the size it had (blkid -p), of its name, clean (fsck.fat).
TEST_P(ShredDriveKindCheck, AnErasedDriveKeepsItsSchemeAndItsFatSize)
{
    const DriveKind &kind = GetParam();
    for (const char *program : {"sfdisk", "python3"})
        if (!runCommand(std::string("command -v ") + program).ok())
            GTEST_SKIP() << program << " is not installed";
    ASSERT_TRUE(m_loop->removePartitions());
    std::string make = kind.make;
    make.replace(make.find("$DEV"), 4, m_loop->path());
    auto labelled = runCommand("sgdisk -Z " + m_loop->path() + " >/dev/null; " + make);
    ASSERT_TRUE(labelled.ok()) << labelled.out << labelled.err;
    ASSERT_TRUE(m_loop->addPartitions());
    const std::string version = "FAT" + std::to_string(kind.fatBits);
    ASSERT_TRUE(
        runCommand("mkfs.fat -F " + std::to_string(kind.fatBits) + " -n SHREDME " + m_part).ok());
    ASSERT_EQ(runCommand("blkid -p -o value -s VERSION " + m_part).out, version + "\n");
    ASSERT_TRUE(launch({KR_KRSE, KR_NEWFS_HFS}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    ASSERT_NO_FATAL_FAILURE(openPaneOnTheDrive(f, kind.scheme, kind.partition, true));
    QTest::mouseClick(m_tool->outlets().startPerform, Qt::LeftButton);
    ASSERT_TRUE(runToEnd(300s)) << "no end: " << endText().toStdString();
    EXPECT_TRUE(endText().contains("Shred Completed Successfully"))
        << endText().toStdString() << "\n"
        << logText();
    flushDisk();
    auto table = runCommand(
        "sfdisk -J " + m_loop->path()
        + " | python3 -c 'import json,sys\n"
          "t=json.load(sys.stdin)[\"partitiontable\"]\n"
          "print(t[\"label\"],len(t[\"partitions\"]),t[\"partitions\"][0][\"type\"])'");
    EXPECT_EQ(table.out, std::string(kind.table) + "\n")
        << table.err << runCommand("sfdisk -d " + m_loop->path()).out;
    (void) m_loop->addPartitions(); // the daemon may have told the kernel already
    auto probe = runCommand("blkid -p -o export " + m_part);
    EXPECT_NE(probe.out.find("TYPE=vfat\n"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("VERSION=" + version + "\n"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("LABEL=SHREDME\n"), std::string::npos) << probe.out;
    auto fsck = runCommand("fsck.fat -n " + m_part);
    EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
    EXPECT_EQ(freeForAnotherClient(m_loop->name()), "") << logText();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds,
    ShredDriveKindCheck,
    ::testing::Values(
        DriveKind{"DosFat32",
                  "printf 'label: dos\\nstart=2048, size=98304, type=c\\n' | sfdisk -q $DEV",
                  "FDisk_partition_scheme",
                  "DOS_FAT_32",
                  32,
                  "dos 1 c"},
        DriveKind{"DosFat16",
                  "printf 'label: dos\\nstart=2048, size=98304, type=e\\n' | sfdisk -q $DEV",
                  "FDisk_partition_scheme",
                  "DOS_FAT_16",
                  16,
                  "dos 1 e"},
        DriveKind{"GptFat32",
                  "sgdisk -n 1:2048:+48M -t 1:0700 $DEV",
                  "GUID_partition_scheme",
                  "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
                  32,
                  "gpt 1 EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"}),
    [](const ::testing::TestParamInfo<DriveKind> &info) { return std::string(info.param.name); });

// "Cancel Shred?" answered while the daemon's answer to the drive's claim
// is held back: once the claim is granted nothing is erased, the run does
// not report success, and the drive is free afterwards.
TEST_F(ShredDriveCheck, AStopWhileTheDriveIsClaimedLeavesEveryByteAsItWas)
{
    const std::string original = m_root.file("original.img");
    flushDisk();
    ASSERT_TRUE(runCommand("cp " + m_loop->path() + " " + shellQuote(original)).ok());
    ASSERT_TRUE(launch({KR_KRSE, KR_NEWFS_HFS}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    ASSERT_NO_FATAL_FAILURE(openPaneOnTheDrive(f));
    HeldClaimAnswers claims(m_media);
    QTest::mouseClick(m_tool->outlets().startPerform, Qt::LeftButton);
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return claims.answerHeld();
        },
        60s))
        << "the drive was never claimed: " << endText().toStdString() << "\n"
        << logText();
    ASSERT_TRUE(m_pane->isRunning());
    ASSERT_EQ(m_pane->engine()->helperCommand(), 0) << "the erase started already";
    // No confirmation sheet is installed: the Stop goes through at once, as
    // when the user turned confirmations off.
    ui::CellButton *stop = m_tool->outlets().stopPerform;
    ASSERT_TRUE(stop && stop->isEnabled());
    QTest::mouseClick(stop, Qt::LeftButton);
    claims.release();
    ASSERT_TRUE(runToEnd(120s)) << "no end after the stop: " << endText().toStdString();
    EXPECT_FALSE(endText().contains("Completed Successfully")) << endText().toStdString();
    flushDisk();
    auto same = runCommand("cmp " + m_loop->path() + " " + shellQuote(original));
    EXPECT_TRUE(same.ok()) << "the drive was written after the stop: " << same.out << same.err;
    EXPECT_EQ(freeForAnotherClient(m_loop->name()), "") << logText();
}

} // namespace
} // namespace kr::tools::test
