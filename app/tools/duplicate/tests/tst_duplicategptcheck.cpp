// The Duplicate pane end to end, drive to larger drive: a GUID disk with a
// journaled HFS Plus volume and an ext4 volume copied through the pane, the
// engine, korvaned and krdupe onto a disk twice its size. The copy's table is
// whole on the larger disk, its partitions sit where the source's do, the
// ext4 volume is byte for byte the source's and the HFS Plus volume passes
// the verifier under an identifier of its own.

#include "app/mainwindowcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/panequestion.h"
#include "app/tools/duplicate/duplicatepane.h"
#include "app/tools/enginecheck/tests/enginecheck.h"
#include "media/mediaarbitration.h"
#include "tools/hfs/tests/hfsfixture.h"
#include "uikit/textfield.h"

#include <QListWidget>
#include <QTest>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using kr::test::runCommand;
using kr::test::shellQuote;

constexpr int kDuplicateTool = 9;

class DuplicateDriveCheck : public EngineCheck
{
protected:
    void TearDown() override
    {
        if (m_target)
            (void) m_target->removePartitions();
        m_target.reset();
        if (m_loop)
            (void) m_loop->removePartitions();
        EngineCheck::TearDown();
    }

    // The start and size of every partition `sfdisk -J` lists on `device`,
    // a line each.
    static std::string layout(const std::string &device)
    {
        auto listed = runCommand("sfdisk -J " + device + " | grep -E '\"(start|size)\"'");
        return listed.ok() ? listed.out : std::string();
    }

    std::optional<kr::test::LoopDevice> m_target;
};

TEST_F(DuplicateDriveCheck, GuidDiskOntoADiskTwiceItsSize)
{
    using namespace kr::hfstest;
    for (const char *program : {"sgdisk", "sfdisk", "blkid", "mkfs.ext4", "cmp"})
        if (!runCommand(std::string("command -v ") + program).ok())
            GTEST_SKIP() << program << " is not installed";
    const uint64_t sourceBytes = 256ull << 20, targetBytes = 512ull << 20;
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(
        runCommand("truncate -s " + std::to_string(sourceBytes) + " " + shellQuote(image)).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    if (!loop)
        GTEST_SKIP() << "no loop device can be made here";
    m_loop.emplace(std::move(*loop));
    const std::string targetImage = m_root.file("target.img");
    ASSERT_TRUE(
        runCommand("truncate -s " + std::to_string(targetBytes) + " " + shellQuote(targetImage))
            .ok());
    auto target = kr::test::LoopDevice::attach(targetImage);
    if (!target)
        GTEST_SKIP() << "a second loop device cannot be made here";
    m_target.emplace(std::move(*target));

    // The source: a journaled HFS Plus volume and an ext4 volume with files.
    const std::string volume = m_root.file("volume.img");
    auto built = buildVolume(volume,
                             "volume size=32M name=Source journal\n"
                             "folder /Docs\n"
                             "file /Docs/a.bin data=seed:1:300K rsrc=seed:2:5K\n"
                             "generate /Many count=20 size=9K seed=7\n");
    ASSERT_TRUE(built.ok()) << built.describe("newfs_hfs");
    auto table
        = runCommand("sgdisk -o -n 1:2048:+32M -t 1:AF00 -n 2:0:+96M -t 2:8300 " + m_loop->path());
    ASSERT_TRUE(table.ok()) << table.err;
    auto parts = m_loop->addPartitions();
    ASSERT_TRUE(parts) << parts.error().describe();
    m_partitions = 2;
    const std::string hfsPart = m_loop->partitionPath(1), extPart = m_loop->partitionPath(2);
    ASSERT_TRUE(runCommand("dd if=" + shellQuote(volume) + " of=" + hfsPart
                           + " bs=1M conv=fsync status=none")
                    .ok());
    ASSERT_TRUE(runCommand("mkfs.ext4 -q -F -L Data " + extPart).ok());
    const std::string mnt = m_root.file("mnt");
    auto filled = runCommand("mkdir -p " + shellQuote(mnt) + " && mount " + extPart + " "
                             + shellQuote(mnt) + " && head -c 5M /dev/urandom > "
                             + shellQuote(mnt + "/blob") + " && umount " + shellQuote(mnt));
    ASSERT_TRUE(filled.ok()) << filled.err;
    const std::string sourceUuid = runCommand("blkid -p -s UUID -o value " + hfsPart).out;
    ASSERT_FALSE(sourceUuid.empty());
    const std::string sourceLayout = layout(m_loop->path());
    ASSERT_EQ(std::count(sourceLayout.begin(), sourceLayout.end(), '\n'), 4) << sourceLayout;

    // Both disks and the source's partitions in the media list.
    Value::Array devices{
        media::test::fakeDevice(
            m_loop->name(), 250, sourceBytes, media::test::fakeDisk("GUID_partition_scheme")),
        media::test::fakeDevice(paths::baseName(hfsPart),
                                251,
                                32ull << 20,
                                media::test::fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                                {{"parent", Value(m_loop->name())}}),
        media::test::fakeDevice(paths::baseName(extPart),
                                252,
                                96ull << 20,
                                media::test::fakePart("0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
                                {{"parent", Value(m_loop->name())}}),
        // The destination as the system lists it once the copy's table is
        // read: its partitions where the source's are.
        media::test::fakeDevice(
            m_target->name(), 260, targetBytes, media::test::fakeDisk("GUID_partition_scheme")),
        media::test::fakeDevice(paths::baseName(m_target->partitionPath(1)),
                                261,
                                32ull << 20,
                                media::test::fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                                {{"parent", Value(m_target->name())}}),
        media::test::fakeDevice(paths::baseName(m_target->partitionPath(2)),
                                262,
                                96ull << 20,
                                media::test::fakePart("0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
                                {{"parent", Value(m_target->name())}}),
    };
    auto source = media::FakeDeviceSource::fromValue(
        Value::dictionary({{"devices", Value(std::move(devices))}, {"mounts", Value::array({})}}));
    ASSERT_TRUE(source);
    m_media = media::ExtFSMediaController::create(std::move(*source));
    ASSERT_TRUE(pump([&] { return m_media->initialListingDone(); }, 20s));

    ASSERT_TRUE(launch({KR_KRDUPE}));
    // The destination's claim goes to the daemon, as in the application.
    media::attachDaemonArbitration(m_media);
    app::test::AppFixture f;
    // The media model's probes log through the application object: they end first.
    media::test::MediaModelEnd modelEnd(m_media);
    DelayedCalls::main().useRealClock(); // the engine's steps run on the real clock
    app::registerDuplicatePane();
    std::vector<app::PaneQuestion> questions;
    app::setPaneQuestionHook([&](const app::PaneQuestion &q) {
        questions.push_back(q);
        return std::optional<int>(1);
    });
    app::MainWindowController &w = f.window();
    if (w.runEntry(kDuplicateTool))
        w.newEntry(kDuplicateTool);
    app::ToolController *tool = w.tools()[kDuplicateTool];
    auto *pane = dynamic_cast<app::AniDuplicateDelegate *>(tool->delegate());
    ASSERT_TRUE(pane);
    pane->engine()->setMediaController(m_media);
    pane->selectedMediaDidChange(m_media->mediaWithBSDName(m_loop->name()));
    const media::MediaPtr destination = m_media->mediaWithBSDName(m_target->name());
    const auto &valid = pane->validMedia();
    const auto row = std::find(valid.begin(), valid.end(), destination);
    ASSERT_TRUE(destination && row != valid.end()) << "the larger disk is not offered";
    pane->destinationDevices()->setCurrentRow(int(row - valid.begin()));
    ASSERT_EQ(pane->selectedMedia(), destination);
    app::test::LogRecorder log;
    QTest::mouseClick(tool->outlets().startPerform, Qt::LeftButton);
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return pane->isRunning();
        },
        20s))
        << "the run did not start";
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return !pane->isRunning();
        },
        300s))
        << "no end";
    const QString end
        = pane->helpDescription->stringValue() + "|" + pane->abortDoneMessage->stringValue();
    EXPECT_TRUE(end.contains("Duplication Completed Successfully")) << end.toStdString() << "\n"
                                                                    << logText();
    EXPECT_EQ(questions.size(), 1u) << "the destination is erased after the question";
    // The ext4 copy has no HFS Plus identifier to renew: no step failed, and
    // none is said to have failed.
    const auto loggedFailure = [&] {
        const std::string text = "Could not generate new volume id";
        KRLogFlush();
        return logText().find(text) != std::string::npos || log.has(text);
    };
    EXPECT_FALSE(loggedFailure()) << logText();
    app::setPaneQuestionHook({});
    app::ToolInterfaceRegistry::unregisterInterface("AniDuplicate");

    // The table: whole on the larger disk, the partitions where the source's are.
    auto checked = runCommand("sgdisk -v " + m_target->path());
    EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("No problems found"), std::string::npos) << checked.out;
    EXPECT_EQ(layout(m_target->path()), sourceLayout);
    (void) m_target->addPartitions();
    const std::string copyHfs = m_target->partitionPath(1), copyExt = m_target->partitionPath(2);
    ASSERT_TRUE(pump([&] { return ::access(copyExt.c_str(), F_OK) == 0; }, 20s))
        << copyExt << " did not appear";
    auto same = runCommand("cmp " + extPart + " " + copyExt);
    EXPECT_TRUE(same.ok()) << same.out << same.err;
    auto verified = verifyVolume(copyHfs);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    const std::string copyUuid = runCommand("blkid -p -s UUID -o value " + copyHfs).out;
    EXPECT_FALSE(copyUuid.empty());
    EXPECT_NE(copyUuid, sourceUuid);
    // The destination's claim ended with the tool: another client gets the
    // disk, and its copied volume mounts.
    EXPECT_EQ(freeForAnotherClient(m_target->name()), "") << logText();
    const std::string copyMnt = m_root.file("copymnt");
    auto mounted = runCommand("mkdir -p " + shellQuote(copyMnt) + " && mount " + copyExt + " "
                              + shellQuote(copyMnt) + " && test -f " + shellQuote(copyMnt + "/blob")
                              + "; r=$?; umount " + shellQuote(copyMnt) + "; exit $r");
    EXPECT_TRUE(mounted.ok()) << mounted.out << mounted.err;
    m_media.reset();
}

} // namespace
} // namespace kr::tools::test
