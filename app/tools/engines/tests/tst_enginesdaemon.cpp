// The engines end to end: the real daemon and tools (krscan, fsck_hfs,
// krdefrag) on loop devices made here, through the shared helper proxy,
// checked from outside (the HFS+ builder's verifier, fsck_hfs -n, the
// volume's manifest hashes) and against the FUSE faulty disk.

#include "app/tests/apptest.h"
#include "app/tools/enginecheck/tests/forkhashes.h"
#include "app/tools/engines/defragmentcontroller.h"
#include "app/tools/engines/repaircontroller.h"
#include "app/tools/engines/scancontroller.h"
#include "daemon/tests/daemonfixture.h"
#include "enginetestsupport.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "media/devicesource_fake.h"
#include "media/mediaarbitration.h"
#include "platform/plist.h"
#include "platform/strings.h"
#include "tests/support/faultydisk.h"
#include "uikit/progressbar.h"

#include <QComboBox>
#include <QLabel>
#include <QTextEdit>

#include <csignal>
#include <map>
#include <sstream>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using app::test::pumpUntil;
using namespace kr::test;

// Full paths from the build settings, so the checks run these particular binaries and not programs
// of the same name found through PATH.
const std::string kNewfs = std::string(KR_SUPPORT_DIR) + "/newfs_hfs";
const std::string kVerify = std::string(KR_BINARY_DIR) + "/platform/hfsbuild/hfsverify";
const std::string kFsck = std::string(KR_SUPPORT_DIR) + "/fsck_hfs";

// Passed to launchHelperWithArgs, which takes a delegate. It drops every callback, since the tests
// read their results from the panes attached to the engines.
struct NullDelegate : HelperDelegate
{
    void endAsyncCommand(const Value &) override {}
    void progressReport(const Value &) override {}
    void commandDidCancel(const Value &) override {}
    std::string delegateID() override { return ""; }
};

// Keeps every progress report in order of arrival. One test waits for the first entry as proof
// that the scan is running, another searches the list for bad blocks after the end.
struct ScanPane : FakePane
{
    bool implementsProgressReport() const override { return true; }
    void progressReport(const Value &progress) override { reports.push_back(progress); }
    std::vector<Value> reports;
};

// Children of `parent` running `name`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string &name)
{
    // pgrep's -P limits the match to direct children and -x to the exact process name. Its exit
    // status is not looked at: with no match it prints nothing, and the result is an empty vector.
    std::vector<pid_t> out;
    auto r = runCommand("pgrep -P " + std::to_string(parent) + " -x " + name);
    std::istringstream in(r.out);
    // Reading stops at the end of the output or at the first word that is not a number.
    for (long pid; in >> pid;)
        out.push_back(pid_t(pid));
    return out;
}

// Counts how often a map is delivered and ignores the bytes, because the test only asks whether a
// map arrived.
struct MapView : DefragMapReceiver
{
    bool isDefragView() const override { return true; }
    void setData(const QByteArray &) override { ++maps; }
    int maps = 0;
};

struct DefragPane : DefragEngineDelegate
{
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &title) override
    {
        // The abort flag is read during the call, because the engine clears it once it has
        // reported; a look at it afterwards would miss a cancel. Without an engine the flag is
        // recorded as false.
        finishes.push_back({success, message, title, engine && engine->abort()});
    }
    void reinitializeOperation() override {}
    void fileFound(const Value &) override { ++files; }
    std::vector<FakePane::Finish> finishes;
    const KROperationController *engine = nullptr;
    int files = 0;
};

// A media model that knows the loop disk and its partition, and claims
// through the daemon connection of the helper proxy.
std::shared_ptr<media::ExtFSMediaController> mediaModelFor(const std::string &disk,
                                                           uint64_t partBytes)
{
    using media::test::fakeDevice;
    using media::test::fakeDisk;
    using media::test::fakePart;
    // The disk is stated 2 MiB larger than its partition, and the partition names the disk as its
    // parent. Both sizes come from the caller, not from the loop device.
    Value devices = Value::array({
        fakeDevice(disk, 900, partBytes + (2 << 20), fakeDisk("GUID_partition_scheme")),
        fakeDevice(disk + "p1",
                   901,
                   partBytes,
                   fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                   Value::Dictionary{{"parent", Value(disk)}}),
    });
    auto xml
        = encodeXmlPlist(Value::dictionary({{"devices", devices}, {"mounts", Value::array({})}}));
    auto source = media::FakeDeviceSource::fromPlist(xml ? *xml : std::string());
    if (!source.ok())
        return nullptr;
    auto controller = media::ExtFSMediaController::create(std::move(*source));
    // The model is handed out only after its first listing, so that a caller can look up the
    // partition by name at once. A timeout gives null, which the caller has to check.
    if (!pumpUntil([&] { return controller->initialListingDone(); }))
        return nullptr;
    media::attachDaemonArbitration(controller);
    return controller;
}

// Gives each test a running daemon and a shared helper proxy connected to its socket, so that an
// engine's commands take the real route. makeVolume adds a partitioned loop disk for the tests
// that need a volume; the scan tests and the boot zone test make their own faulty disk instead.
class EnginesThroughTheDaemon : public kr::test::DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip in the base class only returns from its own SetUp, so it has to be asked for here
        // or this one would carry on without its preconditions.
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        for (const char *program : {"sgdisk", "pgrep"})
            if (!runCommand(std::string("command -v ") + program).ok())
                GTEST_SKIP() << program << " is not installed";
        // No substitute command port may be in place here: the commands have to reach the real
        // daemon.
        EngineCommandPort::install(nullptr);
        m_daemon = startDaemon();
        ASSERT_GT(m_daemon, 0);
        // The daemon creates its socket some time after it has started, so the launch below has to
        // wait for it.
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
        // Taken down in the reverse order of SetUp: first the proxy, then what the base class set
        // up.
        releaseHelperRootProxy();
        DaemonTest::TearDown();
    }

    // A GPT disk with one HFS+ partition built from `recipe`; its name
    // ("loopNp1").
    std::string makeVolume(const std::string &recipe)
    {
        // Checks in this method are EXPECT and not ASSERT, because an ASSERT cannot return from a
        // function with a result. Only a failed attach gives an empty name, so callers test for
        // that, while the other failures are recorded and the method goes on.
        const std::string image = m_dir.file("disk.img");
        EXPECT_TRUE(makeSparseImage(image, 128 << 20));
        // One partition from sector 2048, which is 1 MiB into the image, to the last usable
        // sector; AF00 is sgdisk's code for HFS+.
        EXPECT_EQ(runCommand("sgdisk -n 1:2048:0 -t 1:AF00 " + image).status, 0);
        auto loop = LoopDevice::attach(image);
        if (!loop.ok()) {
            ADD_FAILURE() << loop.error().describe();
            return "";
        }
        m_loop.emplace(std::move(*loop));
        // The partition's node has to exist before the builder below can write to it.
        EXPECT_TRUE(m_loop->addPartitions().ok());
        EXPECT_TRUE(writeFileAtomic(m_dir.file("recipe"), recipe));
        auto built = runCommand(kNewfs + " --recipe " + m_dir.file("recipe") + " --manifest "
                                + m_dir.file("manifest") + " " + m_loop->partitionPath(1));
        EXPECT_EQ(built.status, 0) << built.err;
        return m_loop->name() + "p1";
    }
    std::string partPath() const { return m_loop->partitionPath(1); }

    // Ends as soon as the pane holds a report, or returns false at the limit. A pane used for a
    // second run must have its finishes cleared first, or this returns at once with the old
    // result.
    template<class Engine, class Pane>
    bool runToEnd(Engine &engine, Pane &pane, std::chrono::seconds limit = 120s)
    {
        (void) engine;
        return pumpUntil([&] { return !pane.finishes.empty(); }, limit);
    }

    // Also the parent under which childrenNamed looks for krscan.
    pid_t m_daemon = 0;
    TempDir m_dir;
    // Declared after m_dir and therefore destroyed before it, so the loop device goes before the
    // directory that holds its image.
    std::optional<LoopDevice> m_loop;
};

TEST_F(EnginesThroughTheDaemon, ScanOfAFaultyDiskReportsTheOneBadBlockAndSucceeds)
{
    KR_REQUIRE_FUSE();
    const std::string image = m_dir.file("faulty.img");
    ASSERT_TRUE(makeSparseImage(image, 8 << 20));
    // The 8 MiB image has 16384 sectors, so sector 5000 lies well inside it.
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
    // A bad block is a finding of the scan and not a failure of it, so the run still ends as a
    // success.
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    EXPECT_EQ(pane.finishes[0].title, "Scan Check Completed Successfully");
    std::vector<Value> bad;
    for (const Value &r : pane.reports)
        if (r["info"].toString() == "BAD")
            bad.push_back(r);
    ASSERT_EQ(bad.size(), 1u);
    const uint64_t addr = bad[0]["addr"].toUInt64();
    // The report may name the start of a larger block that contains the sector. Sector 5000 begins
    // at byte 5000 * 512 = 2560000, so an address from 2555905 to 2560000 passes.
    EXPECT_LE(addr, badSector * 512);
    EXPECT_LT(badSector * 512, addr + 4096);
    EXPECT_DOUBLE_EQ(bar.doubleValue(), 100);
    // The condition is never true, so this runs the event loop for the full 200 ms and gives a
    // wrongly repeated finish the time to arrive before the count is checked again.
    pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(pane.finishes.size(), 1u);
}

TEST_F(EnginesThroughTheDaemon, AStoppedScanEndsOnceCancelledAndAKilledOneFails)
{
    KR_REQUIRE_FUSE();
    const std::string image = m_dir.file("slow.img");
    // Every request takes half a second: the scan runs for minutes, far
    // longer than the stop or the kill takes to arrive.
    ASSERT_TRUE(makeSparseImage(image, 64 << 20));
    // 131072 sectors of 512 bytes are the whole 64 MiB image, so no part of the scan can run ahead
    // quickly.
    auto disk = FaultyDisk::start(image, FaultMap().slow(0, 131072, 500));
    KR_SKIP_IF_FAILED(disk);
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);

    const struct
    {
        bool kill;
    } rows[] = {{false}, {true}};
    // Both rows use the same slow disk but a new engine and pane, so no state of the stopped scan
    // reaches the killed one.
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
            // SIGKILL cannot be caught, so krscan has no chance to report its own end; the failure
            // has to come from the daemon noticing that its child is gone.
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
            // The fixed opening alone is not enough: some detail has to follow it.
            EXPECT_GT(pane.finishes[0].message.size(),
                      QString("A hardware failure may have occurred. ").size());
        } else {
            // A stop is told from a failure by the abort flag seen during the report and by the
            // missing title.
            EXPECT_TRUE(pane.finishes[0].abortSeen);
            EXPECT_TRUE(pane.finishes[0].title.isEmpty());
        }
        // The process itself has to go, not just the engine's command. Otherwise the next row
        // could find this row's krscan and kill the wrong one.
        EXPECT_TRUE(pumpUntil([&] { return childrenNamed(m_daemon, "krscan").empty(); }, 10s));
    }
}

TEST_F(EnginesThroughTheDaemon, RepairFixesABitmapFaultThatVerifyFinds)
{
    // The volume is damaged on purpose, whatever its label says. Bit 8000 lies inside it, as a
    // partition of about 127 MiB has some 32500 blocks of 4096 bytes.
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

    // Runs one operation on the shared engine and returns its single report. The old finishes are
    // cleared first because runToEnd would otherwise return at once, and the popup is set before
    // start because it carries the choice of operation.
    auto run = [&](int op) {
        pane.finishes.clear();
        popup.setCurrentIndex(op);
        engine.start();
        EXPECT_TRUE(runToEnd(engine, pane));
        pumpUntil([] { return false; }, 200ms);
        EXPECT_EQ(pane.finishes.size(), 1u);
        // After a timeout there is no report to return, so a blank one lets the caller's checks
        // fail instead of reading past the end.
        return pane.finishes.empty() ? FakePane::Finish{} : pane.finishes[0];
    };
    // Verify runs first to show that the fault is found and is still there afterwards, so that the
    // repair has something to do.
    FakePane::Finish verified = run(KRRepairController::Verify);
    EXPECT_FALSE(verified.success);
    EXPECT_EQ(verified.title, "Verify Failed");
    // The advice stands alone when there is no other text, and otherwise follows it after a space.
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
    // A second opinion without engine or daemon. With -n fsck_hfs answers no to every repair, so
    // it can only confirm what the repair left on the disk.
    auto outside = runCommand(kFsck + " -n " + partPath());
    EXPECT_EQ(outside.status, 0) << outside.out;
}

TEST_F(EnginesThroughTheDaemon, DefragmentUnderItsClaimKeepsEveryForkAndVerifies)
{
    // File /a is in one piece and the other three are split into 3, 4 and 6, so the fragmentation
    // figures have to start above zero.
    const std::string part = makeVolume("volume name=\"Frag\" block-size=4096\n"
                                        "file /a data=seed:1:100000\n"
                                        "file /b data=seed:2:300000 pieces=3\n"
                                        "file /c data=seed:3:200000 pieces=4\n"
                                        "file /d data=seed:4:900000 pieces=6\n");
    ASSERT_FALSE(part.empty());
    const auto before = forkHashes(partPath());
    // Two empty results would compare equal at the end and prove nothing.
    ASSERT_FALSE(before.empty());
    // 128 - 2 - 1 gives the modelled partition 125 MiB and its disk 127 MiB.
    auto model = mediaModelFor(m_loop->name(), (128ull << 20) - (2 << 20) - (1 << 20));
    ASSERT_TRUE(model);

    QWidget scroll;
    scroll.resize(500, 400);
    MapView map;
    DefragPane pane;
    QLabel message;
    ui::ProgressbarWithPercentage bar;
    KRDefragmentController engine;
    engine.setMediaController(model);
    pane.engine = &engine;
    engine.setDelegate(&pane);
    engine.setDiskMapView(&map);
    engine.setScrollView(&scroll);
    engine.setMessageField(&message);
    engine.setProgressBar(&bar);
    // Taken from the model and not made anew as in the other tests, because the claim goes through
    // the model.
    engine.setDevice(model->mediaWithBSDName(part));
    ASSERT_TRUE(engine.device());
    engine.windowDidLoad();

    // Claimed, and the map with its figures loaded.
    ASSERT_TRUE(pumpUntil([&] { return !engine.waitingForClaim(); }, 30s));
    EXPECT_TRUE(engine.device()->claimedByApplication());
    ASSERT_TRUE(pumpUntil([&] { return !engine.loadingBitmap(); }, 60s));
    EXPECT_GT(map.maps, 0);
    EXPECT_GT(engine.usedSpaceFragmentation(), 0);
    EXPECT_GT(engine.totalSpaceFragmentation(), 0);
    EXPECT_GT(pane.files, 0);

    // Another client cannot claim the disk meanwhile.
    {
        auto other = connect();
        ASSERT_TRUE(other);
        // Shared with the handler, so the list stays valid even if a callback comes after this
        // block has ended.
        auto seen = std::make_shared<std::vector<Value>>();
        other->setCallbackHandler([seen](const std::string &op, const Value &arg) {
            if (op == "mediaOperationDidComplete:" && arg["op"].toString() == "claim")
                seen->push_back(arg);
        });
        ASSERT_TRUE(other->call("setUIProxy:bundlePath:", {Value("")}, 10s));
        // The call itself succeeds although the claim is refused: the refusal comes later, as the
        // status of the completion callback. The claim is for the whole disk, while the engine
        // works on its partition.
        ASSERT_TRUE(
            other->call("claimMedia:", {Value::dictionary({{"dev", m_loop->name()}})}, 10s));
        ASSERT_TRUE(pumpUntil([&] { return !seen->empty(); }, 30s));
        EXPECT_EQ((*seen)[0]["status"].toInt64(), int64_t(media::kStatusExclusiveAccess));
    }

    engine.setFsck(true);
    engine.doDefragment();
    ASSERT_TRUE(pumpUntil([&] { return !pane.finishes.empty(); }, 300s));
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    EXPECT_EQ(pane.finishes[0].title, "Defragment Completed Successfully");
    // The map is reloaded and shows no fragmentation.
    ASSERT_TRUE(pumpUntil([&] { return engine.loadingBitmap(); }, 10s));
    // The wait for the load to begin has to come first. Without it this one could be true at once,
    // and the figure below would still be the one from before the moves.
    ASSERT_TRUE(pumpUntil([&] { return !engine.loadingBitmap(); }, 60s));
    EXPECT_DOUBLE_EQ(engine.usedSpaceFragmentation(), 0);

    engine.windowWillClose(nullptr);
    auto verified = runCommand(kVerify + " " + partPath());
    EXPECT_EQ(verified.status, 0) << verified.out;
    // The blocks have moved, but the contents of each fork must hash to the same values as before.
    EXPECT_EQ(forkHashes(partPath()), before);
}

TEST_F(EnginesThroughTheDaemon, AnUnreadableBootZoneSectorStopsTheDefragmentBeforeAnyMove)
{
    KR_REQUIRE_FUSE();
    const std::string image = m_dir.file("volume.img");
    ASSERT_TRUE(makeSparseImage(image, 64 << 20));
    ASSERT_TRUE(writeFileAtomic(m_dir.file("recipe"),
                                std::string("volume name=\"Boot\" block-size=4096\n"
                                            "file /b data=seed:2:300000 pieces=3\n")));
    // Built straight into the image with no partition table, so sector numbers of the image and of
    // the volume are the same.
    ASSERT_EQ(runCommand(kNewfs + " --recipe " + m_dir.file("recipe") + " " + image).status, 0);
    // Hashed before the faulty disk is put in front of the image.
    const auto before = forkHashes(image);
    // Sector 64 starts at byte 32768, which is block 8 of the volume.
    auto disk = FaultyDisk::start(image, FaultMap().readFail(64));
    KR_SKIP_IF_FAILED(disk);
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);
    // Forgets the writes recorded up to here, so that the list read at the end holds only those
    // made from the defragment on.
    ASSERT_TRUE(disk->clearWrites().ok());

    DefragPane pane;
    KRDefragmentController engine;
    pane.engine = &engine;
    engine.setDelegate(&pane);
    engine.setMediaController(std::shared_ptr<media::ExtFSMediaController>());
    engine.setDevice(std::make_shared<media::ExtFSMedia>((*loop)->name()));
    engine.setFsck(true);
    engine.doDefragment();
    ASSERT_TRUE(pumpUntil([&] { return !pane.finishes.empty(); }, 120s));
    pumpUntil([] { return false; }, 300ms);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_FALSE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Defragment Failed");
    // The two line breaks at the end belong to the text.
    EXPECT_EQ(pane.finishes[0].message.toStdString(),
              "The disk may have a hardware issue. Please run Scan and try again.\n\n");
    auto writes = disk->writes();
    ASSERT_TRUE(writes.ok());
    // Not a single write is allowed, not even one that would leave the files intact.
    EXPECT_TRUE(writes->empty());
    ASSERT_TRUE(disk->stop().ok());
    // The read fault exists only in the faulty disk and not in the image, so the image can be
    // hashed in full again.
    EXPECT_EQ(forkHashes(image), before);
}

} // namespace
} // namespace kr::tools::test
