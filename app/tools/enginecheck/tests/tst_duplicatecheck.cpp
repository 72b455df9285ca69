// The duplicate engine through korvaned and krdupe on a loop device.

#include "app/tools/engines/duplicatecontroller.h"
#include "enginecheck.h"
#include "media/mediaarbitration.h"
#include "tools/hfs/tests/hfsfixture.h"

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using kr::test::runCommand;
using kr::test::shellQuote;

class DuplicateCheck : public EngineCheck
{
protected:
    void SetUp() override
    {
        EngineCheck::SetUp();
        if (IsSkipped())
            return;
        if (!makeDisk(48ull << 20))
            GTEST_SKIP() << "no loop device can be made here";
    }
};

TEST_F(DuplicateCheck, DiskToAnImageIsByteForByteEqual)
{
    ASSERT_TRUE(launch({KR_KRDUPE}));
    RecordingPane pane;
    KRDuplicateController engine;
    pane.engine = &engine;
    engine.setDelegate(&pane);
    engine.setDevice(medium());
    ASSERT_TRUE(engine.device());
    engine.setMediaController(m_media);
    engine.windowDidLoad();
    const std::string image = m_root.file("copy.dmg");
    engine.setTargetPath(image);
    engine.start();
    ASSERT_TRUE(pump([&] { return !pane.finishes.empty(); }, 300s)) << "no end";
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    EXPECT_EQ(pane.finishes[0].message.toStdString(),
              "'" + m_loop->name() + "' was successfully duplicated to a new disk image.");
    auto same = runCommand("cmp " + m_loop->path() + " " + shellQuote(image));
    EXPECT_TRUE(same.ok()) << same.out << same.err;
    engine.windowWillClose(nullptr);
}

// A GPT disk holding an HFS Plus volume, duplicated onto a larger disk: the
// copy's table fits its disk, the volume checks out with every file intact,
// and the copy's volume has an identifier of its own.
TEST_F(DuplicateCheck, GptDiskWithAnHfsVolumeOntoALargerDisk)
{
    using namespace kr::hfstest;
    for (const char *program : {"sgdisk", "blkid"})
        if (!runCommand(std::string("command -v ") + program).ok())
            GTEST_SKIP() << program << " is not installed";
    const std::string volume = m_root.file("volume.img");
    auto built = buildVolume(volume,
                             "volume size=16M name=Source\n"
                             "folder /Docs\n"
                             "file /Docs/a.bin data=seed:1:300K rsrc=seed:2:5K\n"
                             "file /Docs/b.bin data=seed:3:1M pieces=4\n"
                             "generate /Many count=30 size=9K seed=7\n");
    ASSERT_TRUE(built.ok()) << built.describe("newfs_hfs");
    const ManifestVolume manifest = readManifest(volume);

    // The source: a GPT disk with the volume in its first partition.
    auto table = runCommand("sgdisk -Z " + m_loop->path()
                            + " >/dev/null; sgdisk -o -n 1:2048:+16M -t 1:AF00 " + m_loop->path());
    ASSERT_TRUE(table.ok()) << table.err;
    auto parts = m_loop->addPartitions();
    ASSERT_TRUE(parts) << parts.error().describe();
    const std::string sourcePart = m_loop->partitionPath(1);
    ASSERT_TRUE(runCommand("dd if=" + shellQuote(volume) + " of=" + sourcePart
                           + " bs=1M conv=fsync status=none")
                    .ok());
    const std::string sourceUuid = runCommand("blkid -p -s UUID -o value " + sourcePart).out;
    ASSERT_FALSE(sourceUuid.empty());

    // The target: a larger, empty disk.
    const uint64_t sourceBytes = 48ull << 20, targetBytes = 80ull << 20;
    const std::string targetImage = m_root.file("target.img");
    ASSERT_TRUE(
        runCommand("truncate -s " + std::to_string(targetBytes) + " " + shellQuote(targetImage))
            .ok());
    auto target = kr::test::LoopDevice::attach(targetImage);
    if (!target)
        GTEST_SKIP() << "a second loop device cannot be made here";
    const std::string targetPart = target->partitionPath(1);
    // The media model's probes read the target disk: they end before it goes.
    media::test::MediaModelEnd modelEnd(m_media);

    // Both disks and their first partitions in the media list.
    const char *hfsType = "48465300-0000-11AA-AA11-00306543ECAC";
    Value::Array devices{
        media::test::fakeDevice(
            m_loop->name(), 250, sourceBytes, media::test::fakeDisk("GUID_partition_scheme")),
        media::test::fakeDevice(paths::baseName(sourcePart),
                                251,
                                16ull << 20,
                                media::test::fakePart(hfsType),
                                {{"parent", Value(m_loop->name())}}),
        media::test::fakeDevice(
            target->name(), 260, targetBytes, media::test::fakeDisk("GUID_partition_scheme")),
        media::test::fakeDevice(paths::baseName(targetPart),
                                261,
                                16ull << 20,
                                media::test::fakePart(hfsType),
                                {{"parent", Value(target->name())}}),
    };
    auto source = media::FakeDeviceSource::fromValue(Value::dictionary({
        {"devices", Value(std::move(devices))},
        {"mounts", Value::array({})},
    }));
    ASSERT_TRUE(source);
    m_media = media::ExtFSMediaController::create(std::move(*source));
    ASSERT_TRUE(pump([&] { return m_media->initialListingDone(); }, 20s));

    ASSERT_TRUE(launch({KR_KRDUPE}));
    // The target's claim goes to the daemon, as in the application.
    media::attachDaemonArbitration(m_media);
    RecordingPane pane;
    KRDuplicateController engine;
    pane.engine = &engine;
    engine.setDelegate(&pane);
    engine.setDevice(m_media->mediaWithBSDName(m_loop->name()));
    ASSERT_TRUE(engine.device());
    engine.setMediaController(m_media);
    engine.windowDidLoad();
    engine.setTargetDevice(m_media->mediaWithBSDName(target->name()));
    ASSERT_TRUE(engine.targetDevice());
    engine.start();
    ASSERT_TRUE(pump([&] { return !pane.finishes.empty(); }, 300s)) << "no end";
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    EXPECT_EQ(pane.finishes[0].message.toStdString(),
              "'" + m_loop->name() + "' was successfully duplicated to '" + target->name() + "'.");

    // The table: whole and in place on the larger disk.
    auto checked = runCommand("sgdisk -v " + target->path());
    EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("No problems found"), std::string::npos) << checked.out;
    // The volume: consistent, every fork as built, a new identifier.
    ASSERT_TRUE(pump([&] { return ::access(targetPart.c_str(), F_OK) == 0; }, 20s))
        << targetPart << " did not appear";
    auto verified = verifyVolume(targetPart);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(forkContents(targetPart, manifest), forkContents(volume, manifest));
    auto probe = runCommand("blkid -p -o export " + targetPart);
    EXPECT_NE(probe.out.find("TYPE=hfsplus"), std::string::npos) << probe.out;
    const std::string copyUuid = runCommand("blkid -p -s UUID -o value " + targetPart).out;
    EXPECT_FALSE(copyUuid.empty());
    EXPECT_NE(copyUuid, sourceUuid);
    // The daemon's notice of the release arrives after the end.
    EXPECT_TRUE(
        pump([&] { return !(engine.targetDevice() && engine.targetDevice()->claimedExclusive()); },
             60s));
    engine.windowWillClose(nullptr);
}

} // namespace
} // namespace kr::tools::test
