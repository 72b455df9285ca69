// The shred engine through korvaned and krse on a loop device.

#include "app/tools/engines/shredcontroller.h"
#include "enginecheck.h"
#include "media/mediaarbitration.h"
#include "tools/hfs/tests/hfsfixture.h"

#include <sys/stat.h>
#include <unistd.h>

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
    // The daemon's notice of the release arrives after the end.
    EXPECT_TRUE(pump([&] { return !engine.device()->claimedExclusive(); }, 60s));
    engine.windowWillClose(nullptr);
}

// While the engine's client holds the whole disk, another client of the
// daemon can neither shred it nor duplicate onto it, and nothing is written.
TEST_F(ShredCheck, AnotherClientCannotShredOrDuplicateOntoTheClaimedDisk)
{
    // A second disk as the other client's duplicate source.
    const std::string otherImage = m_root.file("other.img");
    ASSERT_TRUE(runCommand("truncate -s 16M " + shellQuote(otherImage)).ok());
    auto other = kr::test::LoopDevice::attach(otherImage);
    if (!other)
        GTEST_SKIP() << "a second loop device cannot be made here";

    ASSERT_TRUE(launch({}));
    // The erasing tool waits until the test lets it go, so the engine holds
    // its claim for as long as the test needs.
    const std::string started = m_root.file("krse-started");
    const std::string gate = m_root.file("krse-gate");
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    ASSERT_TRUE(stub("krse",
                     "touch " + shellQuote(started) + "\ncat " + shellQuote(gate)
                         + " > /dev/null\nexit 1\n"));
    // Lets the stub go when it is waiting (a no-op otherwise).
    auto openGate = [&] {
        const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        return fd >= 0;
    };
    struct GateGuard
    {
        std::function<bool()> open;
        ~GateGuard() { open(); }
    } guard{openGate};

    const std::string before = sha256();
    ASSERT_FALSE(before.empty());
    RecordingPane pane;
    KRShredController engine;
    pane.engine = &engine;
    engine.setDelegate(&pane);
    engine.setDevice(medium());
    ASSERT_TRUE(engine.device());
    engine.setMediaController(m_media);
    // Claims go to the daemon, as in the application.
    media::attachDaemonArbitration(m_media);
    engine.setPasses(1);
    engine.windowDidLoad();
    engine.start();
    ASSERT_TRUE(
        pump([&] { return ::access(started.c_str(), F_OK) == 0 || !pane.finishes.empty(); }, 60s))
        << "the erase did not start";
    ASSERT_TRUE(pane.finishes.empty()) << pane.finishes[0].message.toStdString();
    ASSERT_TRUE(engine.device()->claimedExclusive());

    auto intruder = connectFrontEnd("", false);
    ASSERT_TRUE(intruder);
    const std::string disk = m_loop->name();
    const std::vector<std::pair<std::string, Value>> starts = {
        {"startShred:", Value::dictionary({{"dev", disk}, {"numpasses", 1}})},
        {"startShred:", Value::dictionary({{"dev", disk}, {"numpasses", 3}})},
        {"startDuplicateDisk:",
         Value::dictionary({{"dev", other->name()}, {"destdev", disk}, {"hfs+", false}})},
        {"startDuplicateVolume:",
         Value::dictionary({{"dev", other->name()}, {"destdev", disk}, {"hfs+", true}})},
    };
    for (const auto &[op, args] : starts) {
        SCOPED_TRACE(op + " " + args.toString());
        auto answer = intruder->call(op, {args}, 20s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->toInt64(0), -1);
    }
    intruder.reset();

    // The holder's own run goes on to its end (the stub fails it), and the
    // claim goes with it.
    ASSERT_TRUE(pump([&] { return openGate() || !pane.finishes.empty(); }, 10s));
    ASSERT_TRUE(pump([&] { return !pane.finishes.empty(); }, 60s)) << "no end";
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_FALSE(pane.finishes[0].success);
    EXPECT_EQ(sha256(), before);
    // The daemon's notice of the release arrives after the end.
    EXPECT_TRUE(pump([&] { return !engine.device()->claimedExclusive(); }, 60s));
    engine.windowWillClose(nullptr);
}

// A shredded whole disk keeps its partitioning scheme and gets one new HFS
// Plus volume; the old data is gone.
struct WholeDiskCase
{
    const char *name;
    const char *content;     // the scheme as the media list names it
    const char *makeTable;   // command making that scheme on $DEV
    const char *partedLabel; // the scheme as `parted -m` names it
    uint64_t bytes;          // room for the scheme's partitions
};

class ShredWholeDisk : public ShredCheck, public ::testing::WithParamInterface<WholeDiskCase>
{
protected:
    void SetUp() override
    {
        EngineCheck::SetUp();
        if (IsSkipped())
            return;
        if (!makeDisk(GetParam().bytes))
            GTEST_SKIP() << "no loop device can be made here";
    }
};

TEST_P(ShredWholeDisk, KeepsTheSchemeAndGetsAVolumeTheVerifierPasses)
{
    const WholeDiskCase c = GetParam();
    for (const char *program : {"sgdisk", "parted", "blkid", "mkfs.fat"})
        if (!runCommand(std::string("command -v ") + program).ok())
            GTEST_SKIP() << program << " is not installed";
    auto table = runCommand("DEV=" + m_loop->path() + "; " + c.makeTable);
    ASSERT_TRUE(table.ok()) << table.out << table.err;
    auto wrote = runCommand("for i in $(seq 200); do echo 'marker text kr37b whole'; done | "
                            "dd of="
                            + m_loop->path() + " bs=1M seek=20 conv=notrunc,fsync status=none");
    ASSERT_TRUE(wrote.ok()) << wrote.err;
    ASSERT_EQ(runCommand("grep -c -a 'marker text kr37b' " + m_loop->path()).out, "200\n");

    m_diskContent = c.content;
    ASSERT_TRUE(launch({KR_KRSE, KR_NEWFS_HFS}));
    RecordingPane pane;
    KRShredController engine;
    pane.engine = &engine;
    engine.setDelegate(&pane);
    engine.setDevice(medium());
    ASSERT_TRUE(engine.device());
    engine.setMediaController(m_media);
    media::attachDaemonArbitration(m_media);
    engine.setPasses(1);
    engine.windowDidLoad();
    engine.start();
    ASSERT_TRUE(pump([&] { return !pane.finishes.empty(); }, 300s)) << "no end";
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString() << "\n"
                                          << logText();
    EXPECT_EQ(pane.finishes[0].title.toStdString(), "Shred Completed Successfully");
    // The daemon's notice of the release arrives after the end.
    EXPECT_TRUE(pump([&] { return !engine.device()->claimedExclusive(); }, 60s));
    engine.windowWillClose(nullptr);

    EXPECT_EQ(runCommand("grep -c -a 'marker text kr37b' " + m_loop->path()).out, "0\n");
    auto parted = runCommand("parted -s -m " + m_loop->path() + " print");
    EXPECT_NE(parted.out.find(std::string(":") + c.partedLabel + ":"), std::string::npos)
        << parted.out << parted.err;
    if (std::string(c.partedLabel) == "gpt") {
        auto checked = runCommand("sgdisk -v " + m_loop->path());
        EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("No problems found"), std::string::npos) << checked.out;
    }
    // Exactly one HFS Plus volume, and the verifier passes it.
    int volumes = 0;
    for (int i = 1; i <= 8; ++i) {
        const std::string part = m_loop->partitionPath(i);
        if (::access(part.c_str(), F_OK) != 0)
            continue;
        auto probe = runCommand("blkid -p -o export " + part);
        if (probe.out.find("TYPE=hfsplus") == std::string::npos)
            continue;
        ++volumes;
        auto verified = kr::hfstest::verifyVolume(part);
        EXPECT_EQ(verified.status, 0) << part << ": " << verified.out << verified.err;
    }
    EXPECT_EQ(volumes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes,
    ShredWholeDisk,
    ::testing::Values(
        WholeDiskCase{"Gpt", "GUID_partition_scheme", "sgdisk -o $DEV", "gpt", 256ull << 20},
        WholeDiskCase{"AppleMap",
                      "Apple_partition_scheme",
                      "parted -s $DEV mklabel mac",
                      "mac",
                      96ull << 20}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kr::tools::test
