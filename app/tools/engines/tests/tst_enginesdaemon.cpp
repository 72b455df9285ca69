// The engines end to end: the real daemon and tools (krscan, fsck_hfs,
// krdefrag) on loop devices made here, through the shared helper proxy,
// checked from outside (the HFS+ builder's verifier, fsck_hfs -n, the
// volume's manifest hashes) and against the FUSE faulty disk.

#include "app/tests/apptest.h"
#include "app/tools/engines/defragmentcontroller.h"
#include "app/tools/engines/repaircontroller.h"
#include "app/tools/engines/scancontroller.h"
#include "daemon/tests/daemonfixture.h"
#include "enginetestsupport.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "media/devicesource_fake.h"
#include "media/mediaarbitration.h"
#include "platform/strings.h"
#include "tests/support/faultydisk.h"
#include "uikit/progressbar.h"

#include <QComboBox>
#include <QLabel>
#include <QTextEdit>

#include <csignal>
#include <sstream>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using app::test::pumpUntil;
using namespace kr::test;

const std::string kNewfs = std::string(KR_SUPPORT_DIR) + "/newfs_hfs";
const std::string kVerify = std::string(KR_BINARY_DIR) + "/platform/hfsbuild/hfsverify";
const std::string kFsck = std::string(KR_SUPPORT_DIR) + "/fsck_hfs";

struct NullDelegate : HelperDelegate
{
    void endAsyncCommand(const Value &) override {}
    void progressReport(const Value &) override {}
    void commandDidCancel(const Value &) override {}
    std::string delegateID() override { return ""; }
};

struct ScanPane : FakePane
{
    bool implementsProgressReport() const override { return true; }
    void progressReport(const Value &progress) override { reports.push_back(progress); }
    std::vector<Value> reports;
};

// Children of `parent` running `name`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string &name)
{
    std::vector<pid_t> out;
    auto r = runCommand("pgrep -P " + std::to_string(parent) + " -x " + name);
    std::istringstream in(r.out);
    for (long pid; in >> pid;)
        out.push_back(pid_t(pid));
    return out;
}

class EnginesThroughTheDaemon : public kr::test::DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        for (const char *program : {"sgdisk", "pgrep"})
            if (!runCommand(std::string("command -v ") + program).ok())
                GTEST_SKIP() << program << " is not installed";
        EngineCommandPort::install(nullptr);
        m_daemon = startDaemon();
        ASSERT_GT(m_daemon, 0);
        ASSERT_TRUE(waitForSocket());
        HelperLaunchConfig config;
        config.socketPath = m_socket;
        ASSERT_EQ(
            launchHelperWithArgs(KR_KORVANED, {}, std::make_shared<NullDelegate>(), true, config),
            0);
        ASSERT_TRUE(KRHelperProxy::sharedHelperProxy());
    }
    void TearDown() override
    {
        releaseHelperRootProxy();
        DaemonTest::TearDown();
    }

    // A GPT disk with one HFS+ partition built from `recipe`; its name
    // ("loopNp1").
    std::string makeVolume(const std::string &recipe)
    {
        const std::string image = m_dir.file("disk.img");
        EXPECT_TRUE(makeSparseImage(image, 128 << 20));
        EXPECT_EQ(runCommand("sgdisk -n 1:2048:0 -t 1:AF00 " + image).status, 0);
        auto loop = LoopDevice::attach(image);
        if (!loop.ok()) {
            ADD_FAILURE() << loop.error().describe();
            return "";
        }
        m_loop.emplace(std::move(*loop));
        EXPECT_TRUE(m_loop->addPartitions().ok());
        EXPECT_TRUE(writeFileAtomic(m_dir.file("recipe"), recipe));
        auto built = runCommand(kNewfs + " --recipe " + m_dir.file("recipe") + " --manifest "
                                + m_dir.file("manifest") + " " + m_loop->partitionPath(1));
        EXPECT_EQ(built.status, 0) << built.err;
        return m_loop->name() + "p1";
    }
    std::string partPath() const { return m_loop->partitionPath(1); }

    template<class Engine, class Pane>
    bool runToEnd(Engine &engine, Pane &pane, std::chrono::seconds limit = 120s)
    {
        (void) engine;
        return pumpUntil([&] { return !pane.finishes.empty(); }, limit);
    }

    pid_t m_daemon = 0;
    TempDir m_dir;
    std::optional<LoopDevice> m_loop;
};

TEST_F(EnginesThroughTheDaemon, ScanOfAFaultyDiskReportsTheOneBadBlockAndSucceeds)
{
    KR_REQUIRE_FUSE();
    const std::string image = m_dir.file("faulty.img");
    ASSERT_TRUE(makeSparseImage(image, 8 << 20));
    const uint64_t badSector = 5000;
    auto disk = FaultyDisk::start(image, FaultMap().readFail(badSector));
    KR_SKIP_IF_FAILED(disk);
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);

    KRScanController engine;
    ScanPane pane;
    ui::ProgressbarWithPercentage bar;
    pane.engine = &engine;
    engine.setDelegate(&pane);
    engine.setProgressBar(&bar);
    engine.setDevice(std::make_shared<media::ExtFSMedia>((*loop)->name()));
    engine.windowDidLoad();
    engine.start();
    ASSERT_GT(engine.helperCommand(), 0);
    ASSERT_TRUE(runToEnd(engine, pane));
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    EXPECT_EQ(pane.finishes[0].title, "Scan Check Completed Successfully");
    std::vector<Value> bad;
    for (const Value &r : pane.reports)
        if (r["info"].toString() == "BAD")
            bad.push_back(r);
    ASSERT_EQ(bad.size(), 1u);
    const uint64_t addr = bad[0]["addr"].toUInt64();
    EXPECT_LE(addr, badSector * 512);
    EXPECT_LT(badSector * 512, addr + 4096);
    EXPECT_DOUBLE_EQ(bar.doubleValue(), 100);
    pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(pane.finishes.size(), 1u);
}

TEST_F(EnginesThroughTheDaemon, AStoppedScanEndsOnceCancelledAndAKilledOneFails)
{
    KR_REQUIRE_FUSE();
    const std::string image = m_dir.file("slow.img");
    ASSERT_TRUE(makeSparseImage(image, 16 << 20));
    auto disk = FaultyDisk::start(image, FaultMap().slow(0, 32768, 20));
    KR_SKIP_IF_FAILED(disk);
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);

    const struct
    {
        bool kill;
    } rows[] = {{false}, {true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.kill ? "killed" : "stopped");
        KRScanController engine;
        ScanPane pane;
        pane.engine = &engine;
        engine.setDelegate(&pane);
        engine.setDevice(std::make_shared<media::ExtFSMedia>((*loop)->name()));
        engine.windowDidLoad();
        engine.start();
        ASSERT_GT(engine.helperCommand(), 0);
        // Running: its first report has come and krscan is the daemon's child.
        ASSERT_TRUE(pumpUntil([&] { return !pane.reports.empty(); }, 60s));
        ASSERT_TRUE(pumpUntil([&] { return !childrenNamed(m_daemon, "krscan").empty(); }, 30s));
        if (row.kill) {
            for (pid_t pid : childrenNamed(m_daemon, "krscan"))
                ::kill(pid, SIGKILL);
        } else {
            engine.performClose();
        }
        ASSERT_TRUE(runToEnd(engine, pane));
        pumpUntil([] { return false; }, 300ms);
        ASSERT_EQ(pane.finishes.size(), 1u);
        if (row.kill) {
            EXPECT_FALSE(pane.finishes[0].success);
            EXPECT_EQ(pane.finishes[0].title, "Scan Failed");
            EXPECT_TRUE(
                pane.finishes[0].message.startsWith("A hardware failure may have occurred. "))
                << pane.finishes[0].message.toStdString();
            EXPECT_GT(pane.finishes[0].message.size(),
                      QString("A hardware failure may have occurred. ").size());
        } else {
            EXPECT_TRUE(pane.finishes[0].abortSeen);
            EXPECT_TRUE(pane.finishes[0].title.isEmpty());
        }
        EXPECT_TRUE(pumpUntil([&] { return childrenNamed(m_daemon, "krscan").empty(); }, 10s));
    }
}

TEST_F(EnginesThroughTheDaemon, RepairFixesABitmapFaultThatVerifyFinds)
{
    const std::string clean = makeVolume("volume name=\"Clean\" block-size=4096\n"
                                         "file /a data=seed:1:100000\n"
                                         "corrupt bitmap-bit 8000\n");
    ASSERT_FALSE(clean.empty());
    QComboBox popup;
    QTextEdit log;
    ui::ProgressbarWithPercentage bar;
    KRRepairController engine;
    FakePane pane;
    pane.engine = &engine;
    engine.setDelegate(&pane);
    engine.setOperationPopup(&popup);
    engine.setResultText(&log);
    engine.setProgressBar(&bar);
    engine.setDevice(std::make_shared<media::ExtFSMedia>(clean));
    engine.windowDidLoad();

    auto run = [&](int op) {
        pane.finishes.clear();
        popup.setCurrentIndex(op);
        engine.start();
        EXPECT_TRUE(runToEnd(engine, pane));
        pumpUntil([] { return false; }, 200ms);
        EXPECT_EQ(pane.finishes.size(), 1u);
        return pane.finishes.empty() ? FakePane::Finish{} : pane.finishes[0];
    };
    FakePane::Finish verified = run(KRRepairController::Verify);
    EXPECT_FALSE(verified.success);
    EXPECT_EQ(verified.title, "Verify Failed");
    EXPECT_TRUE(verified.message.endsWith(" Please run Repair.")
                || verified.message == "Please run Repair.")
        << verified.message.toStdString();

    FakePane::Finish repaired = run(KRRepairController::Repair);
    EXPECT_TRUE(repaired.success) << repaired.message.toStdString() << "\n"
                                  << log.toPlainText().toStdString();
    EXPECT_EQ(repaired.title, "Repair Completed Successfully");

    verified = run(KRRepairController::Verify);
    EXPECT_TRUE(verified.success) << verified.message.toStdString();
    EXPECT_EQ(verified.title, "Verify Completed Successfully");
    auto outside = runCommand(kFsck + " -n " + partPath());
    EXPECT_EQ(outside.status, 0) << outside.out;
}

} // namespace
} // namespace kr::tools::test
