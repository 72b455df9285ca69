// The shred engine through korvaned and krse on a loop device.

#include "app/tools/engines/shredcontroller.h"
#include "enginecheck.h"

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using kr::test::runCommand;
using kr::test::shellQuote;

class ShredCheck : public EngineCheck
{
protected:
    void SetUp() override
    {
        EngineCheck::SetUp();
        if (IsSkipped())
            return;
        if (!makeDisk(96ull << 20))
            GTEST_SKIP() << "no loop device can be made here";
    }
};

TEST_F(ShredCheck, FatPartitionKeepsNoTraceAndGetsItsFileSystemBack)
{
    auto table = runCommand("sgdisk -n 1:2048:0 -t 1:0700 " + m_loop->path());
    ASSERT_TRUE(table.ok()) << table.err;
    auto parts = m_loop->addPartitions();
    ASSERT_TRUE(parts) << parts.error().describe();
    m_partitions = 1;
    const std::string part = m_loop->partitionPath(1);
    auto made = runCommand("mkfs.fat -F 32 -n OLDLABEL " + part);
    ASSERT_TRUE(made.ok()) << made.err;
    // The marker goes into the volume's data area (8 MiB in), as a file's
    // contents would lie there.
    auto wrote = runCommand("for i in $(seq 200); do echo 'marker text kr37b shred'; done | "
                            "dd of="
                            + part + " bs=1M seek=8 conv=notrunc,fsync status=none");
    ASSERT_TRUE(wrote.ok()) << wrote.err;
    ASSERT_EQ(runCommand("grep -c -a 'marker text kr37b' " + part).out, "200\n");

    ASSERT_TRUE(launch({KR_KRSE}));
    RecordingPane pane;
    KRShredController engine;
    pane.engine = &engine;
    engine.setMediaController(m_media ? m_media : nullptr);
    engine.setDelegate(&pane);
    engine.setDevice(medium(1));
    ASSERT_TRUE(engine.device());
    engine.setMediaController(m_media);
    engine.setFstype(10);
    engine.setVolname("OLDLABEL");
    engine.setPasses(1);
    engine.windowDidLoad();
    engine.start();
    ASSERT_TRUE(pump([&] { return !pane.finishes.empty(); }, 300s)) << "no end";
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    EXPECT_EQ(pane.finishes[0].title, "Shred Completed Successfully");
    EXPECT_EQ(runCommand("grep -c -a 'marker text kr37b' " + part).out, "0\n");
    auto probe = runCommand("blkid -p -o export " + part);
    EXPECT_NE(probe.out.find("TYPE=vfat"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("LABEL=OLDLABEL"), std::string::npos) << probe.out;
    EXPECT_FALSE(engine.device()->claimedExclusive());
    engine.windowWillClose(nullptr);
}

} // namespace
} // namespace kr::tools::test
