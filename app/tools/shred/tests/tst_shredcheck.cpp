// The Shred pane end to end on a mounted ext4 volume of a loop disk made
// here: pane, engine, korvaned and krse. Free space is erased with the
// volume mounted and its files intact; chosen files leave no trace on the
// raw partition.

#include "app/mainwindowcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/panequestion.h"
#include "app/tools/enginecheck/tests/enginecheck.h"
#include "app/tools/enginecheck/tests/modelunmount.h"
#include "app/tools/shred/shredpane.h"
#include "app/tools/unmountall/unmountall.h"
#include "media/mediaarbitration.h"
#include "platform/files.h"
#include "tools/hfs/tests/hfsfixture.h"
#include "uikit/textfield.h"

#include <QCheckBox>
#include <QComboBox>
#include <QTest>

#include <sys/mount.h>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using kr::test::runCommand;
using kr::test::shellQuote;

// The Shred tool's place in the main window: openPane() uses the same number for runEntry(),
// newEntry() and the index into tools().
constexpr int kShredTool = 10;

// Each test writes its markers through the mounted volume or straight to the partition, launches
// the daemon, opens the pane with openPane() and drives it by a real click on the start button.
// Results are then read from the raw device with outside programs, so they don't depend on what
// the pane claims.
class ShredPaneCheck : public EngineCheck
{
protected:
    void SetUp() override
    {
        EngineCheck::SetUp();
        // A skip in the base's SetUp() returns only from that function, so it has to be tested
        // again here before disks are made.
        if (IsSkipped())
            return;
        for (const char *program : {"sgdisk", "mkfs.ext4", "e2fsck"})
            if (!runCommand(std::string("command -v ") + program).ok())
                GTEST_SKIP() << program << " is not installed";
        const std::string image = m_root.file("disk.img");
        // The image is sparse: 512 MiB in size, but taking up space only where something is
        // written.
        ASSERT_TRUE(runCommand("truncate -s 512M " + shellQuote(image)).ok());
        auto loop = kr::test::LoopDevice::attach(image);
        if (!loop)
            GTEST_SKIP() << "no loop device can be made here";
        // Moved into the fixture so that the loop device stays attached until TearDown().
        m_loop.emplace(std::move(*loop));
        // One 64 MiB partition starting at sector 2048. openPane() repeats the sizes of 512 and 64
        // MiB in its device list, so a change here has to be made there too.
        ASSERT_TRUE(runCommand("sgdisk -n 1:2048:+64M -t 1:8300 " + m_loop->path()).ok());
        auto parts = m_loop->addPartitions();
        ASSERT_TRUE(parts) << parts.error().describe();
        m_partitions = 1;
        m_part = m_loop->partitionPath(1);
        ASSERT_TRUE(runCommand("mkfs.ext4 -q -F " + m_part).ok());
        m_mountPoint = m_root.file("mnt");
        ASSERT_TRUE(runCommand("mkdir -p " + shellQuote(m_mountPoint) + " && mount " + m_part + " "
                               + shellQuote(m_mountPoint))
                        .ok());
    }
    void TearDown() override
    {
        // An empty mount point means that the test has unmounted the volume itself. EINVAL says
        // nothing is mounted there, as after an unmount by the pane. Any other failure, such as a
        // busy volume, falls back to a lazy detach so that the partition can still be removed.
        if (!m_mountPoint.empty() && ::umount2(m_mountPoint.c_str(), 0) != 0 && errno != EINVAL)
            ::umount2(m_mountPoint.c_str(), MNT_DETACH);
        if (m_loop)
            (void) m_loop->removePartitions();
        EngineCheck::TearDown();
    }

    // A file of `lines` marker lines.
    void writeMarkerFile(const std::string &name, const std::string &marker, int lines = 400)
    {
        // With the marker "kept file kr41 one" each line has 19 bytes, so 400 lines make 7600. The
        // marker sits in single quotes and must not contain one. The sync puts the data on the
        // device, where markerCount() looks for it.
        auto wrote
            = runCommand("for i in $(seq " + std::to_string(lines) + "); do echo '" + marker
                         + "'; done > " + shellQuote(m_mountPoint + "/" + name) + " && sync");
        ASSERT_TRUE(wrote.ok()) << wrote.err;
    }
    // Counts the lines of the raw partition that hold the marker; -a makes grep treat the binary
    // data as text. grep exits with 1 when it finds none, so the printed number is used and not
    // the exit status.
    int markerCount(const std::string &marker)
    {
        // Read past the page cache: the file system writes beside it.
        auto counted
            = runCommand("sync; dd if=" + m_part + " iflag=direct bs=1M status=none | grep -c -a '"
                         + marker + "'");
        return std::atoi(counted.out.c_str());
    }
    std::string sha(const std::string &name)
    {
        // sha256sum prints 64 hex digits and then the path; only the digits are kept.
        return runCommand("sha256sum " + shellQuote(m_mountPoint + "/" + name)).out.substr(0, 64);
    }

    // The Shred pane open over a media list naming the loop disk with its
    // mounted volume.
    void openPane(app::test::AppFixture &f, bool mounted = true)
    {
        // The engine's steps run on the real clock here.
        DelayedCalls::main().useRealClock();
        // The names come from the real loop device, so what the pane selects is what the daemon
        // will open. The "parent" entry makes the partition a child of the disk.
        Value::Array devices{
            media::test::fakeDevice(
                m_loop->name(), 250, 512ull << 20, media::test::fakeDisk("GUID_partition_scheme")),
            media::test::fakeDevice(paths::baseName(m_part),
                                    251,
                                    64ull << 20,
                                    media::test::fakePart("0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
                                    {{"parent", Value(m_loop->name())}})};
        // An empty mount list makes the pane see the volume as unmounted, so tests that pass false
        // unmount it for real first.
        Value::Array mountList;
        if (mounted)
            mountList.push_back(
                app::test::fakeMount(paths::baseName(m_part), m_mountPoint, "ext4"));
        auto source = media::FakeDeviceSource::fromValue(Value::dictionary(
            {{"devices", Value(std::move(devices))}, {"mounts", Value(std::move(mountList))}}));
        ASSERT_TRUE(source);
        // Taken before the source moves into the controller, which owns it from then on. m_fake is
        // a borrowed pointer for changing the mount table later.
        m_fake = source->get();
        m_media = media::ExtFSMediaController::create(std::move(*source));
        // The tests look media up by name, which needs the first listing to be complete.
        pump([&] { return m_media->initialListingDone(); }, 20s);
        // The interface has to be registered before the window opens the tool, or there would be
        // no Shred pane to create. The hook answers each question with 1, which lets the erase go
        // on, and records it so that tests can tell whether the user was asked.
        app::registerShredPane();
        app::setPaneQuestionHook([this](const app::PaneQuestion &q) {
            m_questions.push_back(q);
            return std::optional<int>(1);
        });
        app::MainWindowController &w = f.window();
        if (w.runEntry(kShredTool))
            w.newEntry(kShredTool);
        m_tool = w.tools()[kShredTool];
        m_pane = dynamic_cast<app::AniShredDelegate *>(m_tool->delegate());
        ASSERT_TRUE(m_pane);
        // "1 Pass (Zeros)"
        m_pane->strengthMenu()->setCurrentIndex(m_pane->strengthMenu()->findData(0));
    }
    // Returns false if the click did not start the run at once. It therefore suits free space and
    // chosen files, but not a whole drive, whose run begins only after its unmount.
    bool startAndWait()
    {
        QTest::mouseClick(m_tool->outlets().startPerform, Qt::LeftButton);
        if (!m_pane->isRunning())
            return false;
        return pump(
            [&] {
                QCoreApplication::processEvents();
                return !m_pane->isRunning();
            },
            120s);
    }
    // The pane shows an end of the run.
    bool ended() const
    {
        // Needed beside isRunning(), which is also false while the pane still waits for an
        // unmount. Only a final text shows that the run is over.
        const QString end = endText();
        return end.contains("Shred Failed") || end.contains("Shred Completed")
               || end.contains("Shred Partially") || end.contains("could not unmount");
    }
    QString endText() const
    {
        // Joins both places where a result can appear, since a failure before the run and the end
        // of a run need not use the same one.
        return (m_pane->helpDescription ? m_pane->helpDescription->stringValue() : QString()) + "|"
               + (m_pane->abortDoneMessage ? m_pane->abortDoneMessage->stringValue() : QString());
    }
    // One media model for the pane, its engine and the unmount sequencer,
    // claiming and unmounting through the daemon, as in the application; the
    // list's mount table follows the daemon's unmount.
    void oneMediaModel()
    {
        // Call after openPane(), which creates both the media model and the pane. Without the
        // observer the fake mount table would go on listing the volume after the daemon had
        // unmounted it.
        media::attachDaemonArbitration(m_media);
        m_pane->engine()->setMediaController(m_media);
        app::AniShredDelegate::setUnmountAll(unmountThroughModel(m_media));
        m_unmountObserver = NotificationCenter::defaultCenter().addObserver(
            media::kMediaApplicationWillUnmount, [this](const Notification &) {
                if (m_fake)
                    m_fake->setMounts({});
            });
    }
    void closePane()
    {
        // The unmount function, the question hook and the registered interface are all global and
        // outlast the fixture. The hook and the observer also capture this fixture, so they must
        // be gone before it is destroyed.
        m_unmountObserver.reset();
        app::AniShredDelegate::setUnmountAll({});
        app::setPaneQuestionHook({});
        app::ToolInterfaceRegistry::unregisterInterface("AniShred");
    }

    // Device node of the only partition, the one markerCount() reads.
    std::string m_part;
    // Empty once a test knows that the volume is no longer mounted; TearDown() then leaves it
    // alone.
    std::string m_mountPoint;
    media::FakeDeviceSource *m_fake = nullptr;
    NotificationCenter::Observer m_unmountObserver;
    // Questions in the order asked. Free space must leave this empty, while a volume, drive or
    // file list adds exactly one.
    std::vector<app::PaneQuestion> m_questions;
    app::ToolController *m_tool = nullptr;
    app::AniShredDelegate *m_pane = nullptr;
};

// The free-space erase keeps the volume mounted and its files intact.
TEST_F(ShredPaneCheck, FreeSpaceOfAMountedVolumeKeepsItsFilesAndTheVolumeSound)
{
    writeMarkerFile("keep1", "kept file kr41 one");
    writeMarkerFile("keep2", "kept file kr41 two");
    writeMarkerFile("gone", "deleted file kr41 marker");
    ASSERT_TRUE(runCommand("rm " + shellQuote(m_mountPoint + "/gone") + " && sync").ok());
    // Removing a file only frees its blocks. Finding the marker first shows that the raw read
    // works and that there is something to erase.
    ASSERT_GT(markerCount("deleted file kr41 marker"), 0) << "the deleted data is still there";
    // Taken before the erase, to be compared with the same files afterwards.
    const std::string one = sha("keep1"), two = sha("keep2");

    ASSERT_TRUE(launch({KR_KRSE}));
    app::test::AppFixture f;
    // The media model's probes log through the application object: they end first.
    media::test::MediaModelEnd modelEnd(m_media);
    openPane(f);
    media::MediaPtr volume = m_media->mediaWithBSDName(paths::baseName(m_part));
    ASSERT_TRUE(volume && volume->isMounted());
    f.window().setDevices({m_media->mediaWithBSDName(m_loop->name())});
    f.window().selectMedia(volume);
    // Falls back to setting the selection directly if selectMedia() did not bring it about.
    if (f.window().selectedMedia() != volume)
        f.window().setSelectedMedia(volume);
    // Nothing has touched the box: a mounted medium makes selectedMediaDidChange() choose free
    // space by itself.
    ASSERT_TRUE(m_pane->engine()->freeSpaceOnly());
    ASSERT_TRUE(startAndWait()) << "no end";
    EXPECT_TRUE(m_questions.empty()) << "free space is erased without a question";
    EXPECT_TRUE(endText().contains("Shred Completed Successfully"))
        << endText().toStdString() << "\n"
        << logText();
    EXPECT_TRUE(runCommand("findmnt " + shellQuote(m_mountPoint)).ok()) << "stays mounted";
    EXPECT_EQ(sha("keep1"), one);
    EXPECT_EQ(sha("keep2"), two);
    // e2fsck needs the volume unmounted for a dependable check. Clearing the path tells TearDown()
    // that this is done.
    ASSERT_EQ(unmountAt(m_mountPoint, 0), 0);
    m_mountPoint.clear();
    // -f checks even a file system marked clean, and -n answers no to every repair, so the check
    // reports damage without mending it.
    auto checked = runCommand("e2fsck -fn " + m_part);
    EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
    closePane();
}

// The deleted file's data must be gone too, also when it was deleted just
// before the erase.
TEST_F(ShredPaneCheck, FreeSpaceEraseLeavesNoDeletedData)
{
    writeMarkerFile("gone", "deleted file kr41 marker");
    ASSERT_TRUE(runCommand("rm " + shellQuote(m_mountPoint + "/gone") + " && sync").ok());
    ASSERT_TRUE(launch({KR_KRSE}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    openPane(f);
    media::MediaPtr volume = m_media->mediaWithBSDName(paths::baseName(m_part));
    ASSERT_TRUE(volume);
    f.window().setSelectedMedia(volume);
    ASSERT_TRUE(startAndWait()) << "no end";
    // The raw partition is read, so this also covers blocks that no longer belong to any file.
    EXPECT_EQ(markerCount("deleted file kr41 marker"), 0);
    closePane();
}

// A whole drive: its mounted volume is unmounted, the drive is erased under
// the engine's claim (the daemon answers it claimed meanwhile and refuses it
// to another client) and gets a new table and a volume named "Korvane" the
// verifier passes; afterwards nothing holds the drive.
TEST_F(ShredPaneCheck, AWholeDriveIsErasedUnderItsClaimAndLeftFreeAfterwards)
{
    writeMarkerFile("data", "whole drive kr41 marker");
    ASSERT_TRUE(launch({KR_KRSE, KR_NEWFS_HFS}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    openPane(f);
    oneMediaModel();
    media::MediaPtr drive = m_media->mediaWithBSDName(m_loop->name());
    ASSERT_TRUE(drive);
    f.window().setDevices({drive});
    f.window().selectMedia(drive);
    if (f.window().selectedMedia() != drive)
        f.window().setSelectedMedia(drive);
    ASSERT_FALSE(m_pane->engine()->freeSpaceOnly());
    // Clicked directly and not through startAndWait(), because the pane unmounts the volume before
    // the run begins.
    QTest::mouseClick(m_tool->outlets().startPerform, Qt::LeftButton);
    bool heldByOther = false;
    // A second client of the daemon, used to look at the claim from outside while the engine holds
    // it.
    auto other = connectFrontEnd("", true);
    ASSERT_TRUE(other);
    const Value dev = Value::dictionary({{"dev", m_loop->name()}});
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            // The claim can be seen only between the engine getting exclusive use and the end of
            // the run, so each turn of the loop asks until the daemon says yes. heldByOther then
            // stops the asking, so the rival claim is made just once.
            if (m_pane->engine()->exclusive() && m_pane->isRunning() && !heldByOther) {
                // Meanwhile the daemon answers the drive claimed, and
                // refuses it to the other client.
                auto claimed = other->call("isMediaClaimed:", {dev}, 20s);
                heldByOther = claimed && claimed->toBool();
                if (heldByOther) {
                    // 0 only says that the request was taken. Whether the claim was granted comes
                    // later as a callback, checked below.
                    EXPECT_EQ(other->call("claimMedia:", {dev}, 20s)->toInt64(-1), 0);
                }
            }
            return !m_pane->isRunning() && ended();
        },
        300s))
        << "no end: " << endText().toStdString();
    if (heldByOther) {
        // The daemon's answer to the other client's claim (callbacks come
        // on the main queue).
        std::optional<Value> outcome;
        pump(
            [&] {
                QCoreApplication::processEvents();
                // Picks the completion of a "claim" out of the callbacks; a status other than 0 is
                // the refusal wanted here.
                for (const auto &[op, arg] : m_callbacks)
                    if (op == "mediaOperationDidComplete:" && arg["op"].toString() == "claim")
                        outcome = arg;
                return outcome.has_value();
            },
            20s);
        ASSERT_TRUE(outcome) << "no answer to the other client's claim";
        EXPECT_NE((*outcome)["status"].toInt64(0), 0) << "the other client got the drive";
    }
    // The second client leaves before the final check, so it cannot be the one still holding the
    // drive.
    other.reset();
    // The pane has unmounted the volume and the partition was erased, so TearDown() has nothing
    // left to unmount.
    m_mountPoint.clear();
    EXPECT_EQ(m_questions.size(), 1u) << "a whole drive is erased after the question";
    EXPECT_TRUE(endText().contains("Shred Completed Successfully"))
        << endText().toStdString() << "\n"
        << logText();
    EXPECT_TRUE(heldByOther) << "the daemon never answered the drive claimed during the erase";
    // Reads the whole loop device and not just m_part, as the old partition no longer describes
    // the drive.
    auto marker
        = runCommand("dd if=" + m_loop->path()
                     + " iflag=direct bs=1M status=none | grep -c -a 'whole drive kr41 marker'");
    EXPECT_EQ(std::atoi(marker.out.c_str()), 0);
    auto checked = runCommand("sgdisk -v " + m_loop->path());
    EXPECT_NE(checked.out.find("No problems found"), std::string::npos) << checked.out;
    // One new HFS Plus volume named "Korvane", and the verifier passes it.
    (void) m_loop->addPartitions();
    int volumes = 0;
    // The new table may place the volume in any slot and hold other partitions too. Missing nodes
    // and other file systems are passed over, and the total must come to exactly one.
    for (int i = 1; i <= 8; ++i) {
        const std::string part = m_loop->partitionPath(i);
        if (::access(part.c_str(), F_OK) != 0)
            continue;
        auto probe = runCommand("blkid -p -o export " + part);
        if (probe.out.find("TYPE=hfsplus") == std::string::npos)
            continue;
        ++volumes;
        // The newline makes the match exact: a label such as "Korvane 1" would not pass.
        EXPECT_NE(probe.out.find("LABEL=Korvane\n"), std::string::npos) << probe.out;
        auto verified = kr::hfstest::verifyVolume(part);
        EXPECT_EQ(verified.status, 0) << part << ": " << verified.out << verified.err;
    }
    EXPECT_EQ(volumes, 1) << runCommand("sgdisk -p " + m_loop->path()).out;
    // The claim ended with the tool.
    EXPECT_EQ(freeForAnotherClient(m_loop->name()), "") << logText();
    closePane();
}

// A drive another client of the daemon holds: the erase is refused before
// anything is written.
TEST_F(ShredPaneCheck, ADriveAnotherClientHoldsIsLeftUnchanged)
{
    writeMarkerFile("data", "held drive kr41 marker");
    // Unmounted before the copy is made, so the file system cannot write to the drive between the
    // copy and the comparison.
    ASSERT_EQ(unmountAt(m_mountPoint, 0), 0);
    m_mountPoint.clear();
    // The reference for cmp at the end. --sparse=always keeps runs of zeros from taking up space
    // in the copy.
    const std::string original = m_root.file("original.img");
    ASSERT_TRUE(
        runCommand("cp --sparse=always " + m_loop->path() + " " + shellQuote(original)).ok());
    ASSERT_TRUE(launch({KR_KRSE, KR_NEWFS_HFS}));
    auto holder = connectFrontEnd("", false);
    ASSERT_TRUE(holder);
    const Value dev = Value::dictionary({{"dev", m_loop->name()}});
    // As with any claim, 0 means only that the request was accepted. The loop below waits until
    // the daemon reports the drive as claimed, so the erase cannot get in first.
    ASSERT_EQ(holder->call("claimMedia:", {dev}, 20s)->toInt64(-1), 0);
    ASSERT_TRUE(pump(
        [&] {
            auto claimed = holder->call("isMediaClaimed:", {dev}, 20s);
            return claimed && claimed->toBool();
        },
        20s))
        << "the other client's claim was not granted";

    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    openPane(f, false);
    oneMediaModel();
    media::MediaPtr drive = m_media->mediaWithBSDName(m_loop->name());
    ASSERT_TRUE(drive);
    f.window().setDevices({drive});
    f.window().selectMedia(drive);
    if (f.window().selectedMedia() != drive)
        f.window().setSelectedMedia(drive);
    QTest::mouseClick(m_tool->outlets().startPerform, Qt::LeftButton);
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return !m_pane->isRunning() && ended();
        },
        120s))
        << "no end: " << endText().toStdString();
    EXPECT_TRUE(endText().contains("Shred Failed")) << endText().toStdString() << "\n" << logText();
    EXPECT_TRUE(endText().contains("Exclusive use denied")) << endText().toStdString();
    // Compares the whole drive byte for byte, so a single block written before the refusal would
    // show, in the partition table as well as in the volume.
    auto same = runCommand("cmp " + m_loop->path() + " " + shellQuote(original));
    EXPECT_TRUE(same.ok()) << same.out << same.err;
    // Still the holder's, and the holder's alone: once it lets go the drive
    // is free.
    auto claimed = holder->call("isMediaClaimed:", {dev}, 20s);
    EXPECT_TRUE(claimed && claimed->toBool());
    // The holder lets go first. If the drive were still taken after that, the refused erase would
    // have left a claim of its own behind.
    EXPECT_EQ(holder->call("releaseClaimOnMedia:", {dev}, 20s)->toInt64(-1), 0);
    EXPECT_EQ(freeForAnotherClient(m_loop->name()), "") << logText();
    holder.reset();
    closePane();
}

// An unmounted FAT partition: erased, then given a FAT volume of its old
// name again.
TEST_F(ShredPaneCheck, AnUnmountedFatPartitionKeepsItsNameAndLosesItsData)
{
    if (!runCommand("command -v mkfs.fat && command -v fsck.fat").ok())
        GTEST_SKIP() << "dosfstools is not installed";
    // The ext4 volume from SetUp() has to be unmounted before mkfs.fat can write over it.
    ASSERT_EQ(unmountAt(m_mountPoint, 0), 0);
    m_mountPoint.clear();
    auto made = runCommand("mkfs.fat -n OLDNAME " + m_part);
    ASSERT_TRUE(made.ok()) << made.err;
    // The marker in the volume's data area, as a file's contents would lie.
    auto wrote = runCommand("for i in $(seq 200); do echo 'fat volume kr41 marker'; done | dd of="
                            + m_part + " bs=1M seek=8 conv=notrunc,fsync status=none");
    // 200 lines of 23 bytes make 4600 bytes, starting 8 MiB into the 64 MiB partition and so well
    // past the tables at its front. fsync puts them on the device before dd ends.
    ASSERT_TRUE(wrote.ok()) << wrote.err;
    ASSERT_TRUE(launch({KR_KRSE, KR_NEWFS_HFS}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    openPane(f, false);
    oneMediaModel();
    media::MediaPtr volume = m_media->mediaWithBSDName(paths::baseName(m_part));
    ASSERT_TRUE(volume);
    // What the format probe finds on the partition.
    volume->applyProbeResult(
        {{"fstype", Value(int64_t(media::FSType::MSDOS))}, {"name", Value("OLDNAME")}});
    f.window().setDevices({m_media->mediaWithBSDName(m_loop->name())});
    f.window().selectMedia(volume);
    if (f.window().selectedMedia() != volume)
        f.window().setSelectedMedia(volume);
    // An unmounted medium is offered for a full erase, so the pane has to ask and then make a new
    // volume.
    ASSERT_FALSE(m_pane->engine()->freeSpaceOnly());
    QTest::mouseClick(m_tool->outlets().startPerform, Qt::LeftButton);
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return !m_pane->isRunning() && ended();
        },
        300s))
        << "no end: " << endText().toStdString();
    EXPECT_EQ(m_questions.size(), 1u) << "an unmounted partition is erased after the question";
    EXPECT_TRUE(endText().contains("Shred Completed Successfully"))
        << endText().toStdString() << "\n"
        << logText();
    EXPECT_EQ(markerCount("fat volume kr41 marker"), 0);
    // -n only checks and writes nothing, so a fault in the new volume is reported and not
    // repaired.
    auto checked = runCommand("fsck.fat -n " + m_part);
    EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
    // The type and label follow from the probe result applied above: the medium has its own file
    // system, so shouldPerformAction() hands its type and the name "OLDNAME" to the engine for the
    // new volume.
    auto probe = runCommand("blkid -p -o export " + m_part);
    EXPECT_NE(probe.out.find("TYPE=vfat"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("LABEL=OLDNAME"), std::string::npos) << probe.out;
    EXPECT_EQ(freeForAnotherClient(m_loop->name()), "") << logText();
    closePane();
}

// Covers the route without a medium: setFiles() passes paths to the engine, the question lists
// them, and the run starts without an unmount. The second file acts as a control, showing that the
// erase kept to what was chosen and that markers can still be found afterwards.
TEST_F(ShredPaneCheck, ChosenFilesLeaveNoTraceOnTheRawPartition)
{
    writeMarkerFile("secret", "chosen file kr41 marker");
    writeMarkerFile("other", "other file kr41 kept");
    ASSERT_GT(markerCount("chosen file kr41 marker"), 0);
    ASSERT_TRUE(launch({KR_KRSE}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    openPane(f);
    std::vector<std::string> removed;
    // Declared after the vector it writes to, so the observer is gone before the vector is.
    auto observer = NotificationCenter::defaultCenter().addObserver(
        kDidRemoveFilesPermanently, [&](const Notification &n) {
            // The pointer form of any_cast gives null for another type and does not throw. In that
            // case "(posted)" still records that the notification came.
            if (const auto *paths = std::any_cast<std::vector<std::string>>(&n.object))
                removed = *paths;
            else
                removed.push_back("(posted)");
        });
    const QString secret = QString::fromStdString(m_mountPoint + "/secret");
    m_pane->setFiles({secret});
    ASSERT_TRUE(startAndWait()) << "no end";
    // An assertion that stops the test, since the next line reads the first question.
    ASSERT_EQ(m_questions.size(), 1u);
    EXPECT_EQ(m_questions[0].paths, QStringList{secret});
    EXPECT_TRUE(endText().contains("Shred Completed Successfully")) << endText().toStdString();
    EXPECT_FALSE(QFileInfo::exists(secret));
    EXPECT_FALSE(removed.empty()) << "KRDidRemoveFilesPermanently";
    EXPECT_EQ(markerCount("chosen file kr41 marker"), 0);
    EXPECT_GT(markerCount("other file kr41 kept"), 0);
    EXPECT_TRUE(runCommand("findmnt " + shellQuote(m_mountPoint)).ok()) << "never unmounted";
    closePane();
}

} // namespace
} // namespace kr::tools::test
