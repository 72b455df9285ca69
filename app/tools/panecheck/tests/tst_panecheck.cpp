// The panes end to end: the real daemon and tools on loop devices made
// here, through the shared helper proxy, each pane driven as the tool
// framework drives it and checked from outside (the HFS+ builder's
// verifier, fsck_hfs -n, its manifest, dd, cmp and sha256sum).

#include "app/applicationside.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/toolinterface.h"
#include "app/tools/benchtest/benchtestpane.h"
#include "app/tools/enginecheck/tests/modelunmount.h"
#include "app/tools/enginecheck/tests/remountingside.h"
#include "app/tools/information/informationpane.h"
#include "app/tools/integrity/integritypane.h"
#include "app/tools/repair/repairpane.h"
#include "app/tools/sectoredit/sectoreditpane.h"
#include "app/tools/unmountall/unmountall.h"
#include "daemon/tests/daemonfixture.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "media/devicesource_fake.h"
#include "media/mediaarbitration.h"
#include "media/mediamanager.h"
#include "media/mediamanagerservices.h"
#include "media/mediareport.h"
#include "media/mediaservices.h"
#include "media/tests/onedisksource.h"
#include "platform/notificationcenter.h"
#include "platform/plist.h"
#include "platform/strings.h"
#include "tests/support/loopdevice.h"
#include "tests/support/mountns.h"
#include "uikit/imageview.h"
#include "uikit/textfield.h"

#include <QFile>
#include <QTextBlock>

#include <sstream>
#include <thread>
#include <type_traits>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kr::app::test {
namespace {

using namespace std::chrono_literals;
using namespace kr::test;

// These programs run as processes of their own, so what they find does not rest on the panes or
// the daemon under test.
const std::string kNewfs = std::string(KR_SUPPORT_DIR) + "/newfs_hfs";
const std::string kVerify = std::string(KR_BINARY_DIR) + "/platform/hfsbuild/hfsverify";
const std::string kFsck = std::string(KR_SUPPORT_DIR) + "/fsck_hfs";

// Launching the helper takes a delegate, but nothing here needs its messages, so they are dropped.
struct NullDelegate : HelperDelegate
{
    void endAsyncCommand(const Value &) override {}
    void progressReport(const Value &) override {}
    void commandDidCancel(const Value &) override {}
    std::string delegateID() override { return ""; }
};

// A media model that knows the loop disk and its partition (of the given
// partition type) and claims through the helper proxy's daemon connection.
std::shared_ptr<media::ExtFSMediaController>
mediaModelFor(const std::string &disk, uint64_t partBytes, const char *partType)
{
    using media::test::fakeDevice;
    using media::test::fakeDisk;
    using media::test::fakePart;
    // The whole disk is given 2 MiB more than its partition: 62 MiB makes 64 MiB, the size of the
    // images most of these tests use. The "parent" entry ties the partition to its disk.
    Value devices = Value::array({
        fakeDevice(disk, 900, partBytes + (2 << 20), fakeDisk("GUID_partition_scheme")),
        fakeDevice(disk + "p1",
                   901,
                   partBytes,
                   fakePart(partType),
                   Value::Dictionary{{"parent", Value(disk)}}),
    });
    auto xml
        = encodeXmlPlist(Value::dictionary({{"devices", devices}, {"mounts", Value::array({})}}));
    auto source = media::FakeDeviceSource::fromPlist(xml ? *xml : std::string());
    // Failures come back as null, so callers assert on the result.
    if (!source.ok())
        return nullptr;
    auto controller = media::ExtFSMediaController::create(std::move(*source));
    // The first listing must be complete before callers look media up by name; a timeout also
    // gives null.
    if (!pumpUntil([&] { return controller->initialListingDone(); }))
        return nullptr;
    media::attachDaemonArbitration(controller);
    return controller;
}

// The machine's own media model (sysfs, mountinfo, the probe tool) whose
// mounts, unmounts and claims go to the daemon, as in the program; it sees
// only the test's `disk` and its partitions, and leaves other programs' loop
// devices alone.
std::shared_ptr<media::ExtFSMediaController> machineMediaModel(const std::string &disk)
{
    media::LinuxSourceOptions options;
    // A short interval, so that mounts and unmounts made outside the model show up within a
    // fraction of a second.
    options.rescanInterval = std::chrono::milliseconds(150);
    auto controller = media::ExtFSMediaController::create(
        std::make_unique<media::test::OneDiskSource>(disk, options));
    controller->setProbeRunner(
        std::make_shared<media::ToolProbeRunner>(media::probeToolPath(KR_SUPPORT_DIR)));
    // Returns without waiting for the first listing, unlike mediaModelFor; callers pump until the
    // media they need are there.
    media::attachDaemonArbitration(controller);
    return controller;
}

// Starts a daemon, connects the shared helper proxy to it and offers a loop disk and a pane built
// like the framework's. Which model, if one at all, is up to the test.
class PanesThroughTheDaemon : public kr::test::DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip inside the base's SetUp ends that function alone, so it has to be checked here
        // before going on.
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        for (const char *program : {"sgdisk", "mkfs.ext4", "dd", "cmp"})
            if (!runCommand(std::string("command -v ") + program).ok())
                GTEST_SKIP() << program << " is not installed";
        // The volumes these checks mount, and the daemon started here that
        // mounts and unmounts them, stay out of other programs' sight: each
        // korvaned start elsewhere goes over the mounted volumes.
        Status privateMounts = kr::test::usePrivateMountNamespace();
        // Comes before startDaemon, because a child process inherits the mount namespace of its
        // parent. Started earlier, the daemon would mount in the shared one.
        ASSERT_TRUE(privateMounts) << privateMounts.error().describe();
        // Silences the beeps; ui::beepCount() still counts them, and several tests rely on that.
        ui::setBeepHook([] {});
        // Takes off a port that may still be installed, so the panes' commands go over the proxy
        // made below.
        tools::EngineCommandPort::install(nullptr);
        m_daemon = startDaemon();
        ASSERT_GT(m_daemon, 0);
        // The helper can connect only when the daemon's socket is there.
        ASSERT_TRUE(waitForSocket());
        HelperLaunchConfig config;
        config.socketPath = m_socket;
        ASSERT_EQ(
            launchHelperWithArgs(KR_KORVANED, {}, std::make_shared<NullDelegate>(), true, config),
            0);
        ASSERT_TRUE(KRHelperProxy::sharedHelperProxy());
    }
    // The order runs from user to used: pane, widgets, media model, proxy, loop device, and the
    // daemon's fixture last.
    void TearDown() override
    {
        tools::KROperationController::setConfirmationSheet({});
        m_pane.reset();
        if (m_interface) {
            // No window owns these widgets here, so they are deleted by hand. The fields are
            // guarded pointers: one that went with its parent reads as null by its turn, and
            // deleting null does nothing.
            ToolInterface &t = *m_interface;
            for (QWidget *w : {t.toolView.data(),
                               t.helpView.data(),
                               t.progressView.data(),
                               t.abortDoneMessageView.data(),
                               static_cast<QWidget *>(t.startPerform.data()),
                               static_cast<QWidget *>(t.stopPerform.data()),
                               static_cast<QWidget *>(t.smallIcon.data())})
                delete w;
        }
        m_interface.reset();
        // The model's claims and unmounts go through the daemon connection, so it ends before the
        // proxy is released. A probe that outlives it counts as a failure.
        EXPECT_TRUE(media::test::endMediaModel(m_model)) << "a media probe still runs";
        releaseHelperRootProxy();
        if (m_loop)
            (void) m_loop->removePartitions();
        // Partitions are taken away before the device itself is given back. The result is ignored,
        // since clean-up has to go on in either case.
        m_loop.reset();
        ui::setBeepHook({});
        DaemonTest::TearDown();
    }

    // A GPT disk of `bytes` (sectors of `sectorSize`) with one partition.
    bool makeDisk(uint64_t bytes, unsigned sectorSize = 0, const char *type = "AF00")
    {
        const std::string image = m_dir.file("disk.img");
        // A sparse file takes up room only for what is written, so a 64 MiB disk costs little.
        EXPECT_TRUE(makeSparseImage(image, bytes));
        // Zero leaves sgdisk at its default. Another value has to reach both sgdisk and the loop
        // device, or the table would be laid out for sectors the device does not have.
        const std::string sectors = sectorSize ? " -b " + std::to_string(sectorSize) : "";
        // "-n 1:0:0" makes partition 1 with default start and end, which gives it the largest free
        // stretch of the disk.
        auto made = runCommand("sgdisk" + sectors + " -n 1:0:0 -t 1:" + type + " " + image);
        EXPECT_EQ(made.status, 0) << made.err;
        LoopOptions options;
        options.sectorSize = sectorSize;
        auto loop = LoopDevice::attach(image, options);
        // Failure to attach is reported and answered with false, so the caller can stop before it
        // uses an empty m_loop.
        if (!loop.ok()) {
            ADD_FAILURE() << loop.error().describe();
            return false;
        }
        m_loop.emplace(std::move(*loop));
        EXPECT_TRUE(m_loop->addPartitions().ok());
        return true;
    }
    // An HFS+ partition built from `recipe`; its name.
    std::string makeVolume(const std::string &recipe)
    {
        // An empty name means that there is no disk; callers assert on it.
        if (!makeDisk(64 << 20))
            return "";
        EXPECT_TRUE(writeFileAtomic(m_dir.file("recipe"), recipe));
        // The builder also writes a manifest of what it made, which the information test later
        // compares with the pane's text.
        auto built = runCommand(kNewfs + " --recipe " + m_dir.file("recipe") + " --manifest "
                                + m_dir.file("manifest") + " " + partPath());
        EXPECT_EQ(built.status, 0) << built.err;
        return m_loop->name() + "p1";
    }
    std::string partPath() const { return m_loop->partitionPath(1); }
    // Builds a registered interface and takes its delegate through the framework's calls. Gives
    // null for an unknown name or when the delegate is not a Pane.
    template<class Pane>
    Pane *build(const QString &name)
    {
        m_interface = ToolInterfaceRegistry::build(name);
        if (!m_interface)
            return nullptr;
        auto *pane = dynamic_cast<Pane *>(m_interface->delegate);
        // The fixture owns the pane from here on; tests use the plain pointer and must not delete
        // it. The interface is kept for its widgets.
        m_pane.reset(pane);
        if (pane) {
            // The order matters: awakeFromNib makes what prepareTool then sets up, as with the
            // integrity pane's engine, and runTool comes last.
            pane->awakeFromNib();
            pane->prepareTool();
            pane->runTool();
        }
        return pane;
    }
    // Hashes what lies before and after one 512-byte sector. For sector 5 the first dd takes
    // sectors 0 to 4 and the second starts at 6, so two equal results mean that no other sector
    // changed.
    std::string sha256Except(uint64_t sector)
    {
        // Every sector but `sector` of the partition.
        const std::string p = partPath();
        auto before = runCommand("dd if=" + p + " bs=512 count=" + std::to_string(sector)
                                 + " status=none | sha256sum");
        auto after = runCommand("dd if=" + p + " bs=512 skip=" + std::to_string(sector + 1)
                                + " status=none | sha256sum");
        return before.out + after.out;
    }

    pid_t m_daemon = 0;
    TempDir m_dir;
    std::optional<LoopDevice> m_loop;
    std::shared_ptr<media::ExtFSMediaController> m_model;
    std::optional<ToolInterface> m_interface;
    std::unique_ptr<ToolDelegate> m_pane;
};

// Takes a volume with one wrong allocation bitmap bit through verify, repair and verify again, and
// asks two outside checkers for their view.
TEST_F(PanesThroughTheDaemon, RepairPaneVerifiesFindsAFaultAndRepairsIt)
{
    registerRepairPane();
    const std::string name = makeVolume("volume name=\"Faulty\" block-size=4096\n"
                                        "file /a data=seed:1:100000\n"
                                        "corrupt bitmap-bit 8000\n");
    ASSERT_FALSE(name.empty());
    auto *pane = build<RepairDelegate>("AniRepair");
    ASSERT_TRUE(pane);
    pane->selectedMediaDidChange(std::make_shared<media::ExtFSMedia>(name));
    // The log as it stands when the run ends (the main window would then
    // hand the pane the same medium again and keep it).
    QString log;
    bool firstBold = false;
    // The signal with false marks the end of a run. Text and weight are taken there, because the
    // next selection would replace them.
    QObject::connect(pane, &ToolDelegate::isRunningChanged, [&](bool running) {
        if (running)
            return;
        log = pane->resultText->toPlainText();
        const QTextBlock first = pane->resultText->document()->firstBlock();
        // An empty block has no fragment, so begin is compared with end before it is read.
        firstBold = first.begin() != first.end()
                    && first.begin().fragment().charFormat().fontWeight() == QFont::Bold;
    });
    // Does one whole round for an operation and returns the end message.
    auto run = [&](int op) {
        // The main window hands the pane its selection again after each run.
        pane->selectedMediaDidChange(std::make_shared<media::ExtFSMedia>(name));
        pane->operationPopup->setCurrentIndex(op);
        pane->performActionWithAC(nullptr);
        EXPECT_TRUE(pumpUntil([&] { return !pane->isRunning(); }, 120s));
        // The condition is never true, so this simply keeps the event loop going for 200 ms and
        // lets late messages arrive before Done.
        pumpUntil([] { return false; }, 200ms);
        pane->performDone();
        return pane->abortDoneMessage->stringValue();
    };
    const QString failed = run(tools::KRRepairController::Verify);
    EXPECT_TRUE(failed.startsWith("Verify Failed: ")) << failed.toStdString();
    // Two endings are right: after a reason ending in a full stop the advice follows a space, and
    // without a reason it follows the colon directly.
    EXPECT_TRUE(failed.endsWith(" Please run Repair.") || failed.endsWith(": Please run Repair."))
        << failed.toStdString();

    const QString repaired = run(tools::KRRepairController::Repair);
    EXPECT_EQ(repaired, "Repair Completed Successfully")
        << pane->resultText->toPlainText().toStdString() << logText();
    // The independent verifier must accept the volume before the pane's own second verify is
    // believed.
    EXPECT_EQ(runCommand(kVerify + " " + partPath()).status, 0);

    EXPECT_EQ(run(tools::KRRepairController::Verify), "Verify Completed Successfully");
    // log holds the last run, as each end overwrites it; here that is the second verify.
    EXPECT_TRUE(log.startsWith("Verifying volume...\n")) << log.toStdString();
    EXPECT_TRUE(firstBold);
    auto outside = runCommand(kFsck + " -n " + partPath());
    EXPECT_EQ(outside.status, 0) << outside.out;
}

// Compares the pane's text with three other sources: the builder's manifest, blkid and lsblk.
TEST_F(PanesThroughTheDaemon, InformationPaneShowsAJournaledVolumesHeader)
{
    registerInformationPane();
    const std::string name = makeVolume("volume name=\"Journaled\" block-size=4096 journal\n"
                                        "file /a data=seed:1:5000\n");
    ASSERT_FALSE(name.empty());
    m_model = mediaModelFor(m_loop->name(), 62 << 20, "48465300-0000-11AA-AA11-00306543ECAC");
    ASSERT_TRUE(m_model);
    auto medium = m_model->mediaWithBSDName(name);
    ASSERT_TRUE(medium);
    auto *pane = build<AniDetailedInfoDelegate>("AniDrivedetails");
    ASSERT_TRUE(pane);
    pane->setDevice(medium);
    // The model was fed by hand, so it may not know the file system. Either way the text comes
    // from the daemon and through the pane.
    if (medium->isHFS()) {
        pane->loadDeviceDetails();
        ASSERT_TRUE(pumpUntil(
            [&] {
                // The pane puts work off in delayed calls; they are run on each pass, or the wait
                // could end with nothing done.
                DelayedCalls::main().runDue();
                return pane->detailedText->toPlainText() != " ";
            },
            30s));
    } else {
        // The test's media list has no probe to name the file system: the
        // daemon's answer is shown as the pane shows it.
        pane->displayResults(tools::EngineCommandPort::current().call(
            "getHFSInfo:", {Value::dictionary({{"dev", Value(name)}})}));
    }
    const std::string details = pane->detailedText->toPlainText().toStdString();
    EXPECT_NE(details.find("signature: H+\n"), std::string::npos) << details;
    EXPECT_NE(details.find("lastMountedVersion: HFSJ\n"), std::string::npos) << details;
    const std::string manifest = readFileText(m_dir.file("manifest")).valueOr("");
    // Finds the first "key=" in the manifest and reads the number behind it, so "block-size=4096"
    // gives 4096. An absent key gives 0, which the assertions below refuse.
    auto field = [&](const std::string &key) -> uint64_t {
        const size_t at = manifest.find(key + "=");
        return at == std::string::npos ? 0 : std::stoull(manifest.substr(at + key.size() + 1));
    };
    const uint64_t totalBlocks = field("total-blocks");
    const uint64_t blockSize = field("block-size");
    ASSERT_GT(totalBlocks, 0u) << manifest;
    ASSERT_EQ(blockSize, 4096u) << manifest;
    // Uses the standard report formatter, so the expected number has the same digit grouping as
    // the pane's text.
    auto grouped = [](uint64_t n) { return media::ReportFormatters::standard().integer(n); };
    EXPECT_NE(details.find("blockSize: " + grouped(blockSize) + "\n"), std::string::npos)
        << details;
    EXPECT_NE(details.find("totalBlocks: " + grouped(totalBlocks) + "\n"), std::string::npos)
        << details;
    // Outside views of the same partition: blkid's type, lsblk's size.
    auto type = runCommand("blkid -p -o value -s TYPE " + partPath());
    // With -p blkid probes the device itself and passes over its cache, which could hold an older
    // answer for this loop name.
    EXPECT_EQ(type.out, "hfsplus\n") << type.err;
    auto size = runCommand("lsblk -b -n -d -o SIZE " + partPath());
    ASSERT_EQ(size.status, 0) << size.err;
    const uint64_t partBytes = std::stoull(size.out);
    // The volume must fill the partition to within one block. With 10000 bytes and 4096-byte
    // blocks, 2 blocks pass: 8192 is at most 10000 and more than 5904.
    EXPECT_LE(totalBlocks * blockSize, partBytes);
    EXPECT_GT(totalBlocks * blockSize, partBytes - blockSize);
}

// Uses a second client as the outside world: it can write before the claim, is refused during it
// and can write again once the editor is left.
TEST_F(PanesThroughTheDaemon, SectorEditorReadsAndWritesAnExt4PartitionUnderItsClaim)
{
    registerSectorEditPane();
    ASSERT_TRUE(makeDisk(64 << 20, 0, "8300"));
    ASSERT_EQ(runCommand("mkfs.ext4 -q -F " + partPath()).status, 0);
    m_model = mediaModelFor(m_loop->name(), 62 << 20, "0FC63DAF-8483-4772-8E79-3D69D8E47DE4");
    ASSERT_TRUE(m_model);
    const std::string name = m_loop->name() + "p1";
    auto medium = m_model->mediaWithBSDName(name);
    ASSERT_TRUE(medium);
    auto *pane = build<SectorEditDelegate>("AniSectedit");
    ASSERT_TRUE(pane);
    // Answers 1, go on, to each question, so that writes are not held up.
    tools::KROperationController::setConfirmationSheet(
        [](const tools::ConfirmQuestion &) -> std::optional<int> { return 1; });
    // Another client may write the partition while nobody claims it.
    auto other = connect();
    ASSERT_TRUE(other);
    // The other client writes these same bytes back to sector 6, byte 3072 onward, so its trials
    // leave the contents as they were.
    auto sector6 = runCommand("dd if=" + partPath() + " bs=512 skip=6 count=1 status=none");
    ASSERT_EQ(sector6.out.size(), 512u);
    // Gives the daemon's error text: empty for success, "no answer" when the call itself failed.
    auto otherWrite = [&] {
        auto r = other->call("writeSector:",
                             {Value::dictionary({{"dev", Value(name)},
                                                 {"addr", Value(int64_t(6 * 512))},
                                                 {"data", Value::data(sector6.out)}})},
                             30s);
        return r ? (*r)["error"].toString("?") : std::string("no answer");
    };
    ASSERT_EQ(otherWrite(), "");
    // The claim and its release go to the daemon over the pane's own
    // connection (the test's media model hears no arbitration callbacks).
    pane->setClaimHook([](const media::MediaPtr &m, bool on) {
        tools::EngineCommandPort::current().call(on ? "claimMedia:" : "releaseClaimOnMedia:",
                                                 {Value::dictionary({{"dev", m->bsdName()}})});
    });
    pane->selectedMediaDidChange(medium);
    // Claiming and any unmount take place while inProgress() is true, so the first read waits for
    // them to end.
    ASSERT_TRUE(pumpUntil([&] { return !pane->inProgress(); }, 30s));

    // Each read reloads the table.
    int reads = 0;
    QObject::connect(pane->sectorTable->model(), &QAbstractItemModel::modelReset, [&] { ++reads; });
    auto goTo = [&](const char *sector) {
        // Remembers the count before asking, so a reload from an earlier read cannot be taken for
        // this one.
        const int before = reads;
        pane->sectorText->setText(sector);
        pane->sectorTextAction();
        return pumpUntil(
            [&] {
                DelayedCalls::main().runDue();
                return reads > before;
            },
            10s);
    };
    // Sector 2 holds the superblock's magic 0xEF53 at offset 0x38.
    ASSERT_TRUE(goTo("2"));
    // The ext4 superblock starts at byte 1024, which is sector 2 of 512 bytes. A row shows 16
    // bytes, so 0x38 is in row 3, and its third group of four holds bytes 8 to 11. The magic is
    // stored low byte first and reads 53 ef.
    ASSERT_TRUE(pane->sectorData().has_value());
    const QString hex08
        = pane->sectorTable->model()->index(3, 3).data().toString(); // row 0x30, "hex08"
    EXPECT_TRUE(hex08.startsWith("53ef")) << hex08.toStdString();

    // Another client cannot write the claimed disk.
    EXPECT_EQ(otherWrite(), "file_open");

    // A byte of sector 5 written through the pane; every other sector kept.
    // Nor can the partition be mounted meanwhile.
    const std::string mountPoint = m_dir.file("mnt");
    ASSERT_TRUE(makeDirectories(mountPoint));
    auto mounted = runCommand("mount -t ext4 " + partPath() + " " + mountPoint);
    // Should the mount succeed after all, it is undone at once, so the later steps and the
    // clean-up do not meet a mounted partition.
    if (mounted.status == 0)
        (void) runCommand("umount " + mountPoint);
    EXPECT_NE(mounted.status, 0) << "mounted under the editor's claim";

    ASSERT_TRUE(goTo("5"));
    ASSERT_TRUE(pane->sectorData().has_value());
    // Taken before the edit; the same hash afterwards shows that the write stayed inside sector 5.
    const std::string others = sha256Except(5);
    auto *model = pane->sectorTable->model();
    model->setData(model->index(0, 1), "a5", Qt::EditRole);
    // Reads the buffer back after the edit, so the test need not know how the short input "a5"
    // fills a four-byte cell.
    const Value::Data expected = *pane->sectorData();
    pane->write();
    ASSERT_TRUE(pumpUntil(
        [&] {
            DelayedCalls::main().runDue();
            return !pane->inProgress();
        },
        10s));
    // The end of inProgress() says that the write is over; a buffer no longer dirty says that it
    // succeeded.
    EXPECT_FALSE(pane->dirty());
    const std::string want = m_dir.file("want");
    ASSERT_TRUE(writeFileAtomic(want, std::string(expected.begin(), expected.end())));
    // Reads the sector with dd, past the pane and the daemon, and compares it with the buffer that
    // was to be written.
    auto cmp
        = runCommand("dd if=" + partPath() + " bs=512 skip=5 count=1 status=none | cmp - " + want);
    EXPECT_EQ(cmp.status, 0) << cmp.out;
    EXPECT_EQ(sha256Except(5), others);

    // Leaving releases the claim: the other client may write (sector 6 as
    // it is).
    pane->leavingTool();
    std::string last;
    EXPECT_TRUE(pumpUntil(
        [&] {
            // The release may take a moment to reach the daemon, so the write is tried again until
            // it succeeds. The last error is kept for the failure message.
            last = otherWrite();
            return last.empty();
        },
        10s))
        << last << logText();
}

// Reads sector `sector` in the editor and waits for the table's reload.
bool readInEditor(SectorEditDelegate *pane, int64_t sector)
{
    int reads = 0;
    // Kept so that it can be cut before returning: the handler counts in a local variable that
    // ends with this function.
    auto connection = QObject::connect(
        pane->sectorTable->model(), &QAbstractItemModel::modelReset, [&] { ++reads; });
    pane->sectorText->setText(QString::number(sector));
    pane->sectorTextAction();
    // False after ten seconds without a reload. A refused read also reloads the table, so true
    // does not mean that there is data; callers look at sectorData().
    const bool done = pumpUntil(
        [&] {
            DelayedCalls::main().runDue();
            return reads > 0;
        },
        10s);
    // Without this, the next reload would write to a counter that no longer exists.
    QObject::disconnect(connection);
    return done;
}

// Writes the editor's buffer and waits for the end of the write.
bool writeInEditor(SectorEditDelegate *pane)
{
    pane->write();
    // True means that the write has ended, not that it was accepted. Callers check dirty(), the
    // beep count or the bytes themselves.
    return pumpUntil(
        [&] {
            DelayedCalls::main().runDue();
            return !pane->inProgress();
        },
        10s);
}

// The editor works in 512-byte sectors, but this disk takes writes in units of 4096. The other
// seven eighths of the unit must come through unchanged.
TEST_F(PanesThroughTheDaemon, SectorEditorWrites512BytesOfA4096ByteSectorDisk)
{
    registerSectorEditPane();
    ASSERT_TRUE(makeDisk(8 << 20, 4096));
    // Random bytes after the partition table (which the test's clean-up
    // reads), up to the backup table at the end.
    ASSERT_EQ(runCommand("dd if=/dev/urandom of=" + m_loop->path()
                         + " bs=4096 seek=16 count=1000 conv=notrunc status=none")
                  .status,
              0);
    m_model = mediaModelFor(m_loop->name(), 6 << 20, "0FC63DAF-8483-4772-8E79-3D69D8E47DE4");
    ASSERT_TRUE(m_model);
    auto disk = m_model->mediaWithBSDName(m_loop->name());
    ASSERT_TRUE(disk);
    auto *pane = build<SectorEditDelegate>("AniSectedit");
    ASSERT_TRUE(pane);
    tools::KROperationController::setConfirmationSheet(
        [](const tools::ConfirmQuestion &) -> std::optional<int> { return 1; });
    pane->setClaimHook([](const media::MediaPtr &m, bool on) {
        tools::EngineCommandPort::current().call(on ? "claimMedia:" : "releaseClaimOnMedia:",
                                                 {Value::dictionary({{"dev", m->bsdName()}})});
    });
    pane->selectedMediaDidChange(disk);
    ASSERT_TRUE(pumpUntil([&] { return !pane->inProgress(); }, 30s));
    // Keeps device sectors 16 to 19, so the written one and its neighbours can be compared
    // afterwards.
    const std::string before = m_dir.file("before");
    ASSERT_EQ(runCommand("dd if=" + m_loop->path() + " of=" + before
                         + " bs=4096 skip=16 count=4 status=none")
                  .status,
              0);
    // 512-byte sector 16 * 8 + 3 lies inside the device's 4096-byte sector 16.
    ASSERT_TRUE(readInEditor(pane, 16 * 8 + 3));
    // The sector is number 131. It starts 3 * 512 = 1536 bytes into device sector 16 and ends at
    // 2048, which gives the limits used with cmp below.
    ASSERT_TRUE(pane->sectorData());
    auto *model = pane->sectorTable->model();
    // Changes the first and the last four bytes of the 512, row 31 and group 4 being bytes 508 to
    // 511, so a write shifted or cut at either edge shows.
    model->setData(model->index(0, 1), "0badcafe", Qt::EditRole);
    model->setData(model->index(31, 4), "12345678", Qt::EditRole);
    const Value::Data written = *pane->sectorData();
    ASSERT_TRUE(writeInEditor(pane));
    EXPECT_FALSE(pane->dirty());
    const std::string after = m_dir.file("after");
    ASSERT_EQ(runCommand("dd if=" + m_loop->path() + " of=" + after
                         + " bs=4096 skip=16 count=4 status=none")
                  .status,
              0);
    // Before and after the written 512 bytes, nothing moved.
    EXPECT_EQ(runCommand("cmp -n 1536 " + before + " " + after).status, 0);
    // Both files are skipped to 2048, which leaves the rest of sector 16 and the three sectors
    // after it.
    EXPECT_EQ(runCommand("cmp -i 2048 " + before + " " + after).status, 0);
    const std::string want = m_dir.file("want");
    ASSERT_TRUE(writeFileAtomic(want, std::string(written.begin(), written.end())));
    // Skips 1536 bytes in the copy of the disk and none in the expected buffer, so the two line
    // up.
    EXPECT_EQ(runCommand("cmp -n 512 -i 1536:0 " + after + " " + want).status, 0);
    pane->leavingTool();
}

// A file whose length is no multiple of 512: the last sector is short, and writing it must not pad
// the file.
TEST_F(PanesThroughTheDaemon, SectorEditorWritesAFileWithoutGrowingIt)
{
    registerSectorEditPane();
    const std::string file = m_dir.file("thousand.bin");
    std::string content(1000, '\0');
    // A running pattern instead of zeros, so that bytes put in the wrong place stand out.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 11 + 5);
    ASSERT_TRUE(writeFileAtomic(file, content));
    auto *pane = build<SectorEditDelegate>("AniSectedit");
    ASSERT_TRUE(pane);
    tools::KROperationController::setConfirmationSheet(
        [](const tools::ConfirmQuestion &) -> std::optional<int> { return 1; });
    pane->setFile(QString::fromStdString(file));
    // 1000 bytes make sectors 0 and 1. The second holds 1000 - 512 = 488 bytes, shown in 31 rows
    // of 16 with the last one half full.
    EXPECT_EQ(pane->maxSector(), 1);
    ASSERT_TRUE(readInEditor(pane, 1));
    ASSERT_TRUE(pane->sectorData());
    EXPECT_EQ(pane->sectorData()->size(), 488u);
    EXPECT_EQ(pane->numberOfRows(), 31);
    auto *model = pane->sectorTable->model();
    model->setData(model->index(30, 2), "ffeeddcc", Qt::EditRole); // bytes 484-487
    ASSERT_TRUE(writeInEditor(pane));
    EXPECT_FALSE(pane->dirty());
    std::string expected = content;
    // Bytes 996 to 999, the very last of the file.
    expected[512 + 484] = char(0xff);
    expected[512 + 485] = char(0xee);
    expected[512 + 486] = char(0xdd);
    expected[512 + 487] = char(0xcc);
    EXPECT_EQ(readFileText(file).valueOr(""), expected);
    struct stat st
    {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Padding to a whole sector would have made it 1024.
    EXPECT_EQ(st.st_size, 1000);

    // A link in the file's place is refused: a beep and an empty table.
    const std::string link = m_dir.file("link.bin");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const uint64_t beeps = ui::beepCount();
    pane->setFile(QString::fromStdString(link));
    // The read is still answered with a reload, of an empty table, so the helper returns true and
    // the refusal shows in the missing data and the beep.
    ASSERT_TRUE(readInEditor(pane, 0));
    EXPECT_FALSE(pane->sectorData());
    EXPECT_EQ(ui::beepCount(), beeps + 1);
    pane->leavingTool();
}

// Runs a real write test on the whole disk, stops it part way and compares digests from before and
// after.
TEST_F(PanesThroughTheDaemon, IntegrityWriteTestCancelledAfterThreeSamplesLeavesTheDisk)
{
    registerIntegrityPane();
    ASSERT_TRUE(makeDisk(64 << 20, 0, "8300"));
    m_model = mediaModelFor(m_loop->name(), 62 << 20, "0FC63DAF-8483-4772-8E79-3D69D8E47DE4");
    ASSERT_TRUE(m_model);
    auto disk = m_model->mediaWithBSDName(m_loop->name());
    ASSERT_TRUE(disk);
    // sha256sum prints the digest and then the name; the first 64 characters are the digest alone.
    const std::string before = runCommand("sha256sum " + m_loop->path()).out.substr(0, 64);
    auto *pane = build<IntegrityDelegate>("AniIntegrity");
    ASSERT_TRUE(pane);
    int asked = 0;
    tools::KROperationController::setConfirmationSheet(
        [&](const tools::ConfirmQuestion &q) -> std::optional<int> {
            // Adds one for the integrity question and nothing for another title, while each
            // question is answered with 1.
            asked += q.title == "Continue With Integrity Check?";
            return 1;
        });
    pane->selectedMediaDidChange(disk);
    pane->testTypePopup->setCurrentIndex(1); // Sustained Write
    pane->sizePopup->setCurrentIndex(0);     // 32KiB
    pane->timePopup->setCurrentIndex(0);     // 1 minute
    // Nothing on the disk is mounted, so the answer is true at once and no unmount stands between
    // it and the run.
    ASSERT_TRUE(pane->shouldPerformAction(nullptr));
    EXPECT_EQ(asked, 1);
    pane->performActionWithAC(nullptr);
    ASSERT_TRUE(pane->isRunning());
    ASSERT_TRUE(pumpUntil([&] { return pane->engine()->nSamples() >= 3; }, 120s));
    // Only asks for the end. The engine still has to hear from the daemon, hence the wait that
    // follows.
    pane->cancel();
    ASSERT_TRUE(pumpUntil([&] { return !pane->isRunning(); }, 60s));
    EXPECT_TRUE(pane->cancelled);
    EXPECT_GE(pane->graphView->testSampleCount(), 3);
    // A sample that arrives around the cancel may make it more than three, but graph and engine
    // must agree on the number.
    EXPECT_EQ(pane->graphView->testSampleCount(), pane->engine()->nSamples());
    // The loop device is read from outside: the cancelled write test must leave the same contents
    // on it that were there before.
    EXPECT_EQ(runCommand("sha256sum " + m_loop->path()).out.substr(0, 64), before);
    pane->performDone();
    EXPECT_TRUE(pane->testTypePopup->isEnabled());
    pane->leavingTool();
}

// Four tests with ten samples each make the forty measurements, and the disk's digest must be the
// same at the end.
TEST_F(PanesThroughTheDaemon, BenchtestRunsFortyMeasurementsAndLeavesTheDisk)
{
    // Sends what is stored under the user's data folder to the test's own folder; the variable is
    // taken off again at the end.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(m_dir.file("data")));
    registerBenchtestPane();
    ASSERT_TRUE(makeDisk(64 << 20, 0, "8300"));
    m_model = mediaModelFor(m_loop->name(), 62 << 20, "0FC63DAF-8483-4772-8E79-3D69D8E47DE4");
    ASSERT_TRUE(m_model);
    auto disk = m_model->mediaWithBSDName(m_loop->name());
    ASSERT_TRUE(disk);
    const std::string before = runCommand("sha256sum " + m_loop->path()).out.substr(0, 64);
    // Must be set before the pane is built, and it is taken off right after: it belongs to the
    // class, not to one pane, and holds a pointer to this fixture.
    BenchtestDelegate::setEngineSetUp([this](tools::KRBenchtestController &engine) {
        tools::BenchmarkResultsLocations where;
        where.user = m_dir.file("results.plist");
        where.legacy = m_dir.file("legacy.plist");
        engine.setResultsFile(tools::BenchmarkResultsFile(where));
        // Nothing creates this folder, so no saved profiles from elsewhere come into the run.
        engine.setProfileFolder(m_dir.file("none"));
    });
    auto *pane = build<BenchtestDelegate>("AniBenchmark");
    BenchtestDelegate::setEngineSetUp({});
    ASSERT_TRUE(pane);
    tools::KROperationController::setConfirmationSheet(
        [](const tools::ConfirmQuestion &) -> std::optional<int> { return 1; });
    pane->selectedMediaDidChange(disk);
    ASSERT_TRUE(pane->shouldPerformAction(nullptr)) << "nothing mounted: at once";
    pane->performActionWithAC(nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !pane->isRunning(); }, 600s));
    EXPECT_EQ(pane->abortDoneMessage->stringValue(), "Bench Test Completed Successfully");
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(pane->engine()->maxSamples(t), 10) << t;
    EXPECT_EQ(runCommand("sha256sum " + m_loop->path()).out.substr(0, 64), before);
    EXPECT_TRUE(pane->canSave());
    pane->leavingTool();
    qunsetenv("XDG_DATA_HOME");
}

// Puts two sound preference files beside a cut one and expects the check to name the cut one alone
// and the button to remove just that.
TEST_F(PanesThroughTheDaemon, VerifyPreferencesFindsTheTruncatedFileAndRemovesOnlyIt)
{
    registerRepairPane();
    if (!runCommand("command -v python3").ok())
        GTEST_SKIP() << "python3 is not installed";
    // The user's preference folder (one of the four the check reads).
    const std::string config = m_dir.file("config");
    const std::string prefs = config + "/quenmoor";
    ASSERT_TRUE(makeDirectories(prefs));
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config));
    // Writes the same dictionary as XML and as binary, and then the first 60 bytes of the XML
    // form, which is too short to be a whole property list.
    auto made = runCommand(
        "python3 -c 'import plistlib,sys; d={\"a\": 1, \"b\": [\"x\"]}; "
        "open(sys.argv[1],\"wb\").write(plistlib.dumps(d)); "
        "open(sys.argv[2],\"wb\").write(plistlib.dumps(d, fmt=plistlib.FMT_BINARY)); "
        "open(sys.argv[3],\"wb\").write(plistlib.dumps(d)[:60])' "
        + prefs + "/good.xml.plist " + prefs + "/good.binary.plist " + prefs + "/broken.plist");
    ASSERT_EQ(made.status, 0) << made.err;
    auto *pane = build<RepairDelegate>("AniRepair");
    ASSERT_TRUE(pane);
    RepairDelegate::setWorkspaceActiveHook([] { return false; });
    tools::KROperationController::setConfirmationSheet(
        [](const tools::ConfirmQuestion &) -> std::optional<int> { return 1; });
    // This operation reads files and not a disk, so a medium by a name that no device has will do.
    pane->selectedMediaDidChange(std::make_shared<media::ExtFSMedia>("nosuchdisk"));
    pane->operationPopup->setCurrentIndex(tools::KRRepairController::VerifyPreferences);
    QString log;
    QObject::connect(pane, &ToolDelegate::isRunningChanged, [&](bool running) {
        // Taken as HTML, since the colour of the marked line is part of what is checked.
        if (!running)
            log = pane->resultText->toHtml();
    });
    pane->performActionWithAC(nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !pane->isRunning(); }, 60s));
    EXPECT_EQ(pane->abortDoneMessage->stringValue(),
              "Verify Preferences Completed Successfully: 1 preference file may be corrupted.");
    // The button carries the paths it will delete, so they are checked before it is pressed.
    EXPECT_EQ(RepairDelegate::representedPaths(pane->removeButton),
              QStringList{QString::fromStdString(prefs + "/broken.plist")});
    // isVisible() would also ask whether the window is on screen, which it is not here; this asks
    // about the button within its parent.
    EXPECT_TRUE(pane->removeButton->isVisibleTo(pane->removeButton->parentWidget()));
    EXPECT_EQ(log.count("color:#ff0000"), 1) << log.toStdString();
    pane->removeButton->click();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(prefs + "/broken.plist")));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(prefs + "/good.xml.plist")));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(prefs + "/good.binary.plist")));
    RepairDelegate::setWorkspaceActiveHook({});
    // A null value means that the variable was not set at all, which is not the same as empty, so
    // it is removed instead of set to nothing.
    if (oldConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);
}

// --- Real mounts -------------------------------------------------------------------

using tools::test::RemountingSide;

// The daemon's operations as the panes ask them, over `connection` (which
// may be another user's), each one recorded.
class ConnectionPort : public tools::EngineCommandPort
{
public:
    // Shares the connection with whoever made it; the port keeps it alive for as long as it is
    // installed.
    explicit ConnectionPort(std::shared_ptr<HelperConnection> connection)
        : m_connection(std::move(connection))
    {}
    // Long-running commands are not offered here; the panes used with this port are driven through
    // call().
    int32_t startCommand(const std::string &, Value, std::shared_ptr<HelperDelegate>) override
    {
        return -1;
    }
    // Blocks for up to 60 seconds. A failed call gives an empty Value, so to the pane it is an
    // answer without contents.
    Value call(const std::string &op, Value::Array args) override
    {
        // Noted before the call goes out, so refused and failed requests are counted too.
        ops.push_back(op);
        auto answer = m_connection->call(op, std::move(args), 60s);
        return answer ? *answer : Value();
    }
    std::vector<std::string> ops;

private:
    std::shared_ptr<HelperConnection> m_connection;
};

// A GPT loop disk of two ext4 partitions under the machine's own media model
// (sysfs, mountinfo), whose mounts, unmounts and claims go to the daemon, as
// in the program; the tests mount what they need.
class PanesOnMountedVolumes : public PanesThroughTheDaemon
{
protected:
    void SetUp() override
    {
        PanesThroughTheDaemon::SetUp();
        // A fatal assertion in the base's SetUp only leaves that function, so both ways of
        // stopping early are checked before m_dir and the daemon are relied on.
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char *program : {"findmnt", "mount", "umount"})
            if (!runCommand(std::string("command -v ") + program).ok())
                GTEST_SKIP() << program << " is not installed";
        const std::string image = m_dir.file("disk.img");
        ASSERT_TRUE(makeSparseImage(image, 96 << 20));
        // Partition 1 gets 40 MiB of the 96 and partition 2 what is left; both need room for an
        // ext4 file system.
        ASSERT_EQ(runCommand("sgdisk -n 1:0:+40M -n 2:0:0 -t 1:8300 -t 2:8300 " + image).status, 0);
        auto loop = LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(loop);
        m_loop.emplace(std::move(*loop));
        auto parts = m_loop->addPartitions();
        ASSERT_TRUE(parts && parts->size() == 2);
        for (int i = 1; i <= 2; ++i)
            ASSERT_EQ(runCommand("mkfs.ext4 -q -F " + m_loop->partitionPath(i)).status, 0);
        // The model is made after both file systems exist, so its first look at the partitions
        // finds them.
        m_model = machineMediaModel(m_loop->name());
        ASSERT_TRUE(pumpUntil(
            [&] {
                // Waits for the second partition and its link to the disk as well, as the tests
                // depend on knowing which volumes are siblings.
                return m_model->initialListingDone() && m_model->mediaWithBSDName(part(2))
                       && m_model->mediaWithBSDName(part(2))->parent();
            },
            30s));
        m_side = std::make_shared<RemountingSide>(m_model);
        // The side before this one is kept, so TearDown can put it back.
        m_previousSide = setApplicationSide(m_side);
    }
    void TearDown() override
    {
        // SetUp may have stopped before a side was installed, in which case there is nothing to
        // put back.
        if (m_side)
            setApplicationSide(m_previousSide);
        // A partition can be mounted in more than one place, so up to four unmounts are tried for
        // each. They have to be gone before the base class removes the partitions and the loop
        // device.
        for (int i = 1; m_loop && i <= 2; ++i)
            for (int n = 0; n < 4 && mountedNow(i); ++n)
                (void) runCommand("umount " + m_loop->partitionPath(i));
        // The side was made from the media model, so it is let go before the base class ends that
        // model.
        m_side.reset();
        PanesThroughTheDaemon::TearDown();
    }

    std::string part(int i) const { return m_loop->name() + "p" + std::to_string(i); }
    media::MediaPtr medium(const std::string &name) const
    {
        auto m = m_model->mediaWithBSDName(name);
        // Marks the test as failed but still returns the null; callers that go on to use the
        // medium assert on it.
        EXPECT_TRUE(m) << name;
        return m;
    }
    // Asks the system with findmnt instead of the model, so a model that lags behind cannot hide a
    // mount. No output means not mounted.
    bool mountedNow(int i) const
    {
        auto r = runCommand("findmnt -rno TARGET -S " + m_loop->partitionPath(i));
        return !stringByTrimmingWhitespace(r.out).empty();
    }
    // Mounts partition `i` at a folder of the test; waits until the media
    // model has seen it.
    void mountPartition(int i)
    {
        const std::string place = m_dir.file("mnt" + std::to_string(i));
        ASSERT_TRUE(makeDirectories(place));
        ASSERT_EQ(runCommand("mount " + m_loop->partitionPath(i) + " " + place).status, 0);
        // The mount was made behind the model's back, which learns of it on a later look.
        // Selecting the volume earlier would pass over the unmount the tests are about.
        ASSERT_TRUE(pumpUntil(
            [&] {
                auto m = m_model->mediaWithBSDName(part(i));
                return m && m->isMounted();
            },
            30s))
            << part(i) << " never showed as mounted";
    }
    // The status of the last claim request the media model heard of.
    struct ClaimWatch
    {
        // Starts listening when it is made, so it has to stand before the selection that causes
        // the claim.
        ClaimWatch()
            : observer(NotificationCenter::defaultCenter().addObserver(
                media::kMediaClaimRequestDidComplete, [this](const Notification &n) {
                    // No error entry means success and gives 0, a 32-bit status is taken as it is,
                    // and a value of another type gives -1, so it cannot pass for success.
                    auto it = n.userInfo.find(media::kOpFailureError);
                    if (it == n.userInfo.end())
                        status = 0;
                    else if (auto *v = std::any_cast<int32_t>(&it->second))
                        status = *v;
                    else
                        status = -1;
                }))
        {}
        // Empty until a notification comes, which lets a test wait for has_value(). It is declared
        // before the observer, so the observer is destroyed first and cannot write to it
        // afterwards.
        std::optional<int32_t> status;
        NotificationCenter::Observer observer;
    };

    // The panes' unmounts and claims go to the test's media model (the
    // program's panes use the process's, the same one there).
    template<class Pane>
    void useTheTestsMediaModel(Pane *pane)
    {
        // The hooks hold the model weakly, so a pane that still exists does not keep it alive when
        // TearDown ends it.
        std::weak_ptr<media::ExtFSMediaController> model = m_model;
        pane->setUnmountAll(tools::test::unmountThroughModel(model));
        // The claim hook is compiled in for the sector editor alone; the other pane used here is
        // given just the unmount.
        if constexpr (std::is_same_v<Pane, SectorEditDelegate>)
            pane->setClaimHook([model](const media::MediaPtr &m, bool on) {
                if (auto c = model.lock())
                    on ? c->claimMedia(m) : c->releaseClaimOnMedia(m);
            });
    }

    std::shared_ptr<RemountingSide> m_side;
    std::shared_ptr<ApplicationSide> m_previousSide;
};

// Follows one volume all the way round: mounted, unmounted for the run, measured and mounted
// again.
TEST_F(PanesOnMountedVolumes, BenchtestUnmountsAMountedPartitionAndMountsItAgainAfterwards)
{
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(m_dir.file("data")));
    registerBenchtestPane();
    ASSERT_NO_FATAL_FAILURE(mountPartition(1));
    auto volume = medium(part(1));
    ASSERT_TRUE(volume);
    BenchtestDelegate::setEngineSetUp([this](tools::KRBenchtestController &engine) {
        tools::BenchmarkResultsLocations where;
        where.user = m_dir.file("results.plist");
        where.legacy = m_dir.file("legacy.plist");
        engine.setResultsFile(tools::BenchmarkResultsFile(where));
        engine.setProfileFolder(m_dir.file("none"));
    });
    auto *pane = build<BenchtestDelegate>("AniBenchmark");
    BenchtestDelegate::setEngineSetUp({});
    ASSERT_TRUE(pane);
    useTheTestsMediaModel(pane);
    tools::KROperationController::setConfirmationSheet(
        [](const tools::ConfirmQuestion &) -> std::optional<int> { return 1; });
    pane->selectedMediaDidChange(volume);
    // False here says that the start has to wait, not that it is refused. unmountInProgress()
    // tells the two apart.
    EXPECT_FALSE(pane->shouldPerformAction(nullptr)) << "the volume is unmounted first";
    EXPECT_TRUE(pane->unmountInProgress());
    EXPECT_FALSE(pane->allowsPerforming()) << "Start is off while it unmounts";
    ASSERT_TRUE(pumpUntil([&] { return !pane->unmountInProgress(); }, 60s));
    EXPECT_FALSE(mountedNow(1));
    // The volume is queued for mounting when its unmount succeeds, well before the run it makes
    // way for.
    EXPECT_EQ(m_side->queued, std::vector<std::string>{part(1)});
    // The tool controller's Start after the unmount.
    pane->performActionWithAC(nullptr);
    // The measurements are real ones, so the limit is ten minutes.
    ASSERT_TRUE(pumpUntil([&] { return !pane->isRunning(); }, 600s));
    EXPECT_EQ(pane->abortDoneMessage->stringValue(), "Bench Test Completed Successfully");
    // The end of the run mounts it again (at the daemon's place for it).
    EXPECT_TRUE(pumpUntil([&] { return mountedNow(1); }, 60s)) << logText();
    // At least one finish must have been reported; the mount itself is what the wait above checks.
    EXPECT_GE(m_side->finishes, 1);
    pane->leavingTool();
    qunsetenv("XDG_DATA_HOME");
}

// The editor has to take the disk for itself, keep others off it and give everything back when it
// is left.
TEST_F(PanesOnMountedVolumes, SectorEditorUnmountsClaimsAndRemountsWhenLeft)
{
    registerSectorEditPane();
    ASSERT_NO_FATAL_FAILURE(mountPartition(1));
    auto volume = medium(part(1));
    ASSERT_TRUE(volume);
    auto *pane = build<SectorEditDelegate>("AniSectedit");
    ASSERT_TRUE(pane);
    useTheTestsMediaModel(pane);
    ClaimWatch claim;
    pane->selectedMediaDidChange(volume);
    EXPECT_TRUE(pane->inProgress());
    ASSERT_TRUE(pumpUntil([&] { return !pane->inProgress(); }, 60s));
    EXPECT_FALSE(mountedNow(1));
    EXPECT_EQ(m_side->queued, std::vector<std::string>{part(1)});
    // The claim's answer arrives on its own and may come after inProgress() has ended, so it is
    // waited for separately.
    ASSERT_TRUE(pumpUntil([&] { return claim.status.has_value(); }, 30s));
    EXPECT_EQ(*claim.status, 0) << "the disk is claimed for the editor";
    // The first read shows the superblock's magic.
    ASSERT_TRUE(readInEditor(pane, 2));
    ASSERT_TRUE(pane->sectorData());
    EXPECT_TRUE(pane->sectorTable->model()->index(3, 3).data().toString().startsWith("53ef"));

    // Another client's claim is refused, and so is a mount from outside.
    auto other = connect();
    ASSERT_TRUE(other);
    auto isClaimed = [&] {
        auto r
            = other->call("isMediaClaimed:", {Value::dictionary({{"dev", Value(part(1))}})}, 30s);
        return r && r->toBool();
    };
    EXPECT_TRUE(isClaimed());
    // The data differ from what sector 6 holds, so an accepted write would be a real change;
    // "file_open" is the refusal expected.
    auto refused = other->call("writeSector:",
                               {Value::dictionary({{"dev", Value(part(1))},
                                                   {"addr", Value(int64_t(6 * 512))},
                                                   {"data", Value::data(std::string(512, 'x'))}})},
                               30s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"].toString(), "file_open");
    const std::string place = m_dir.file("outside");
    ASSERT_TRUE(makeDirectories(place));
    auto mounted = runCommand("mount " + m_loop->partitionPath(1) + " " + place);
    if (mounted.status == 0)
        (void) runCommand("umount " + place);
    EXPECT_NE(mounted.status, 0) << "mounted under the editor's claim";

    // Leaving gives the disk back and mounts the volume again.
    const int finishes = m_side->finishes;
    // Leaving is what ends the claim and starts the mount. Both go through the daemon, so the
    // result is waited for.
    pane->leavingTool();
    EXPECT_TRUE(pumpUntil([&] { return mountedNow(1); }, 60s)) << logText();
    // Counted from just before leaving, so exactly one finish belongs to it.
    EXPECT_EQ(m_side->finishes, finishes + 1);
    EXPECT_FALSE(isClaimed());
}

// Here the claim cannot be had, because the other partition of the disk is in use. The editor must
// go on without it and still keep to its own partition.
TEST_F(PanesOnMountedVolumes, SectorEditorBesideAMountedSiblingWorksWithoutItsClaim)
{
    registerSectorEditPane();
    ASSERT_NO_FATAL_FAILURE(mountPartition(2));
    auto volume = medium(part(1));
    ASSERT_TRUE(volume);
    auto *pane = build<SectorEditDelegate>("AniSectedit");
    ASSERT_TRUE(pane);
    useTheTestsMediaModel(pane);
    tools::KROperationController::setConfirmationSheet(
        [](const tools::ConfirmQuestion &) -> std::optional<int> { return 1; });
    ClaimWatch claim;
    // The count must be the same at the end: the failed claim is not to be reported to the user
    // with a beep.
    const uint64_t beeps = ui::beepCount();
    pane->selectedMediaDidChange(volume);
    ASSERT_TRUE(pumpUntil([&] { return !pane->inProgress(); }, 60s));
    // The kernel refuses the whole disk while a partition of it is mounted.
    ASSERT_TRUE(pumpUntil([&] { return claim.status.has_value(); }, 30s));
    // The actual status is left open; what counts is that an answer came and was not success.
    EXPECT_NE(*claim.status, 0);
    EXPECT_FALSE(pane->cancelled);
    EXPECT_TRUE(mountedNow(2));
    EXPECT_TRUE(m_side->queued.empty()) << "nothing of it was mounted";

    // The partition is still read and written.
    ASSERT_TRUE(readInEditor(pane, 2));
    ASSERT_TRUE(pane->sectorData());
    EXPECT_TRUE(pane->sectorTable->model()->index(3, 3).data().toString().startsWith("53ef"));
    ASSERT_TRUE(readInEditor(pane, 5));
    ASSERT_TRUE(pane->sectorData());
    const std::string others = sha256Except(5);
    auto *model = pane->sectorTable->model();
    // Row 1, second group of four, which is bytes 20 to 23 of sector 5.
    model->setData(model->index(1, 2), "c0ffee00", Qt::EditRole);
    const Value::Data expected = *pane->sectorData();
    ASSERT_TRUE(writeInEditor(pane));
    EXPECT_FALSE(pane->dirty());
    EXPECT_EQ(ui::beepCount(), beeps);
    const std::string want = m_dir.file("want");
    ASSERT_TRUE(writeFileAtomic(want, std::string(expected.begin(), expected.end())));
    EXPECT_EQ(
        runCommand("dd if=" + partPath() + " bs=512 skip=5 count=1 status=none | cmp - " + want)
            .status,
        0);
    EXPECT_EQ(sha256Except(5), others);
    pane->leavingTool();
    // The sibling was mounted throughout, and partition 1, which was not mounted at the start,
    // must not be mounted by leaving.
    EXPECT_TRUE(mountedNow(2));
    EXPECT_FALSE(mountedNow(1));
}

// Marks a mounted partition as the application's own volume and checks that it and its whole disk
// are refused, while the sibling partition may be chosen.
TEST_F(PanesOnMountedVolumes, TheApplicationsVolumeAndItsDiskCannotBeChosenForSectorEdit)
{
    registerSectorEditPane();
    ASSERT_NO_FATAL_FAILURE(mountPartition(1));
    AppFixture f;
    // The model's probes log through the application object: they end first.
    media::test::MediaModelEnd modelEnd(m_model);
    // The mounted partition stands for the volume the application runs from.
    struct stat st
    {};
    // For a folder on a mounted volume st_dev is the number of that volume's device, which is what
    // the media model is given to compare with.
    ASSERT_EQ(::stat(m_dir.file("mnt1").c_str(), &st), 0);
    media::ExtFSMedia::setAppVolumeDevice(uint64_t(st.st_dev));
    auto disk = medium(m_loop->name());
    auto volume = medium(part(1));
    auto sibling = medium(part(2));
    ASSERT_TRUE(disk && volume && sibling);
    MainWindowController &w = f.window();
    w.setDevices({disk});
    w.setVolumes({volume, sibling});
    constexpr int kSectorTool = 12;
    openTool(w, kSectorTool);
    ASSERT_TRUE(w.currentTool());
    ASSERT_EQ(w.currentTool()->uuid(), "8CBE8A5B-DE6F-48FC-BC97-001D548DDEBE");
    EXPECT_TRUE(w.isMediaSelectable(sibling)) << "a volume of the same disk, not the application's";
    for (const auto &m : {volume, disk}) {
        SCOPED_TRACE(m->bsdName());
        EXPECT_FALSE(w.isMediaSelectable(m));
        // Tries to select the medium all the same: the window must refuse it, not merely show it
        // as not selectable.
        w.selectMedia(m);
        EXPECT_FALSE(w.selectedMedia());
    }
    auto *pane = dynamic_cast<SectorEditDelegate *>(w.currentTool()->delegate());
    ASSERT_TRUE(pane);
    EXPECT_FALSE(pane->device());
    // Leaves 300 ms for an unmount that should not have been started, so the check after it means
    // something.
    pumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(mountedNow(1)) << "the application's volume stays mounted";
    EXPECT_FALSE(volume->claimedByApplication() || disk->claimedByApplication());
}

// Connects to the daemon as "nobody": the connecting thread alone takes that
// user's credentials (the kernel records them with the socket), then ends.
std::shared_ptr<HelperConnection> connectAsNobody(const std::string &socket)
{
    std::shared_ptr<HelperConnection> connection;
    // The raw system calls change the credentials of this thread alone, where the C library's
    // functions would change the whole process. Groups go before the user, since the right to
    // change them is lost along with root. If one call fails, the thread ends without connecting.
    std::thread([&] {
        if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0
            || ::syscall(SYS_setgroups, 0, nullptr) != 0
            || ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
            return;
        auto made = HelperConnection::connect(socket, KRVeritasNexus::copyAuthenticator());
        if (made)
            connection = *made;
    }).join();
    // The thread has been joined by now, so the variable it wrote to is final. Null means that the
    // credentials or the connection failed.
    return connection;
}

// The daemon runs as root but must judge a file by the rights of the user who is connected.
// Reading and writing are tried separately.
TEST_F(PanesThroughTheDaemon, SectorEditorForNobodyRefusesARootOnlyFileAndALink)
{
    registerSectorEditPane();
    // "nobody" is served through its group.
    const std::string settings = HelperSettings::settingsPath();
    ASSERT_TRUE(makeDirectories(paths::dirName(settings)));
    ASSERT_TRUE(writeFileAtomic(settings,
                                std::string("<plist version=\"1.0\"><dict><key>AllowedGroup</key>"
                                            "<string>nogroup</string></dict></plist>"),
                                0644));
    ::chmod(settings.c_str(), 0644);
    ::chmod(m_dir.path().c_str(), 0755);
    // Three files for three rules: one that only root may read, one that others may read but not
    // write, and a link to the second.
    const std::string secret = m_dir.file("secret.bin");
    const std::string open = m_dir.file("open.bin");
    const std::string link = m_dir.file("link.bin");
    ASSERT_TRUE(writeFileAtomic(secret, std::string(1000, 's'), 0600));
    ASSERT_TRUE(writeFileAtomic(open, std::string(1000, 'o'), 0644));
    ::chmod(secret.c_str(), 0600);
    ::chmod(open.c_str(), 0644);
    ASSERT_EQ(::symlink(open.c_str(), link.c_str()), 0);

    auto nobody = connectAsNobody(m_socket);
    ASSERT_TRUE(nobody) << logText();
    ASSERT_EQ(nobody->peer().uid, 0u) << "the daemon runs as root";
    // Puts the other user's connection between pane and daemon, so the pane itself needs no
    // change.
    auto port = std::make_shared<ConnectionPort>(nobody);
    tools::EngineCommandPort::install(port);
    auto *pane = build<SectorEditDelegate>("AniSectedit");
    ASSERT_TRUE(pane);
    tools::KROperationController::setConfirmationSheet(
        [](const tools::ConfirmQuestion &) -> std::optional<int> { return 1; });

    struct Case
    {
        const std::string *path;
        bool readable;
    };
    for (const Case &c : {Case{&open, true}, Case{&secret, false}, Case{&link, false}}) {
        SCOPED_TRACE(*c.path);
        const uint64_t beeps = ui::beepCount();
        pane->setFile(QString::fromStdString(*c.path));
        ASSERT_TRUE(readInEditor(pane, 1));
        // The read did go out even in the refused cases, so the refusal is the daemon's answer and
        // not a check in the pane.
        EXPECT_EQ(port->ops.back(), "readSector:");
        EXPECT_EQ(pane->sectorData().has_value(), c.readable);
        EXPECT_EQ(ui::beepCount(), beeps + (c.readable ? 0 : 1));
        if (!c.readable) {
            // A refused read leaves one row with empty cells, and nothing of an earlier file stays
            // on show.
            EXPECT_EQ(pane->numberOfRows(), 1);
            EXPECT_EQ(pane->cellText(0, "hex00"), "");
        }
    }
    // Nor may nobody write root's file it can read.
    pane->setFile(QString::fromStdString(open));
    ASSERT_TRUE(readInEditor(pane, 0));
    ASSERT_TRUE(pane->sectorData());
    pane->sectorTable->model()->setData(
        pane->sectorTable->model()->index(0, 1), "00000000", Qt::EditRole);
    const uint64_t beeps = ui::beepCount();
    // True only says that the write came to its end; the beep and the unchanged file below show
    // that it was refused.
    ASSERT_TRUE(writeInEditor(pane));
    EXPECT_EQ(port->ops.back(), "writeSector:");
    EXPECT_EQ(ui::beepCount(), beeps + 1);
    EXPECT_EQ(readFileText(open).valueOr(""), std::string(1000, 'o'));
    EXPECT_EQ(readFileText(secret).valueOr(""), std::string(1000, 's'));
    pane->leavingTool();
    tools::EngineCommandPort::install(nullptr);
}

// The volume header's attributes, read from outside (big-endian at byte 4
// of the header, which starts 1024 bytes into the volume).
std::optional<uint32_t> hfsAttributes(const std::string &device)
{
    // Prints four single bytes as decimal numbers without addresses; 1028 is the header's 1024
    // plus 4.
    auto r = runCommand("od -An -tu1 -j1028 -N4 " + device);
    std::istringstream in(r.out);
    uint32_t value = 0;
    int bytes = 0;
    // Puts the bytes together with the highest first: 0 0 32 0 becomes 0x2000, which is bit 13.
    // Fewer than four bytes give no value.
    for (unsigned b = 0; in >> b; ++bytes)
        value = value << 8 | b;
    if (r.status != 0 || bytes != 4)
        return std::nullopt;
    return value;
}

// Turns the journal on through the pane's switch, first while another client holds the disk and
// then without it, and reads the volume's header from outside each time.
TEST_F(PanesThroughTheDaemon, InformationPaneSwitchesTheJournalOfAnUnmountedVolume)
{
    registerInformationPane();
    const std::string name = makeVolume("volume name=\"Plain\" block-size=4096\n"
                                        "file /a data=seed:1:5000\n");
    ASSERT_FALSE(name.empty());
    // 1 << 13, or 0x2000, within the attributes that hfsAttributes() returns.
    constexpr uint32_t kJournaledBit = 1u << 13;
    auto before = hfsAttributes(partPath());
    ASSERT_TRUE(before);
    ASSERT_FALSE(*before & kJournaledBit);
    m_model = machineMediaModel(m_loop->name());
    ASSERT_TRUE(pumpUntil([&] { return m_model->mediaWithBSDName(name) != nullptr; }, 30s));
    auto volume = m_model->mediaWithBSDName(name);
    // Asks for the probe now, because the file system type and journal state checked next come
    // from it.
    volume->forceProbe();
    ASSERT_TRUE(volume->isHFSPlus());
    ASSERT_FALSE(volume->isJournaled());

    // The same daemon connection the panes normally use, wrapped so that the calls can be counted.
    auto port = std::make_shared<ConnectionPort>(helperRootProxy());
    tools::EngineCommandPort::install(port);
    std::vector<QStringList> alerts;
    // Collects the alerts in place of a dialog, which would stop the test until somebody closed
    // it.
    AniDetailedInfoDelegate::setAlertHook(
        [&](const QString &title, const QString &message, const QString &button) {
            alerts.push_back({title, message, button});
        });
    auto *pane = build<AniDetailedInfoDelegate>("AniDrivedetails");
    ASSERT_TRUE(pane);
    // The main window's selection, as the pane takes it (the switch follows
    // "hasJournalOption").
    pane->setDevice(volume);
    ASSERT_TRUE(pane->hasJournalOption());
    // Done by hand here, as no main window is there to keep the switch in step with the option.
    pane->journalSwitch->setEnabled(pane->hasJournalOption());
    EXPECT_FALSE(pane->journalSwitch->isChecked());
    auto journalCalls
        = [&] { return std::count(port->ops.begin(), port->ops.end(), "setJournal:"); };
    // Runs events and delayed calls for a full 300 ms, as its condition is never true. A second
    // request or alert set off by mistake would turn up in that time.
    auto settle = [&] {
        pumpUntil(
            [&] {
                DelayedCalls::main().runDue();
                return false;
            },
            300ms);
    };

    // Another program holds the disk: the daemon refuses, the switch falls
    // back, and its echo is not taken for a request.
    auto other = connect();
    ASSERT_TRUE(other);
    // The whole disk is claimed and not the partition, and that must be enough to refuse a change
    // to the partition.
    const Value disk = Value::dictionary({{"dev", Value(m_loop->name())}});
    ASSERT_TRUE(other->call("claimMedia:", {disk}, 30s));
    // The claim is in force only once the daemon says so; clicking earlier could let the change
    // through.
    ASSERT_TRUE(pumpUntil(
        [&] {
            auto r = other->call("isMediaClaimed:", {disk}, 30s);
            return r && r->toBool();
        },
        30s));
    pane->journalSwitch->click();
    ASSERT_TRUE(pumpUntil(
        [&] {
            DelayedCalls::main().runDue();
            return !alerts.empty();
        },
        30s));
    settle();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0][0], "Failed to Enable Journal");
    EXPECT_EQ(alerts[0][1], "The disk is claimed by another program.");
    EXPECT_EQ(alerts[0][2], "OK");
    EXPECT_FALSE(pane->journalSwitch->isChecked());
    // Falling back changes the switch a second time, and that change must not send a second
    // "setJournal:".
    EXPECT_EQ(journalCalls(), 1);
    EXPECT_FALSE(*hfsAttributes(partPath()) & kJournaledBit);

    // Given back, the next toggle asks the daemon again and the journal is
    // on: the switch shows it, the builder's verifier accepts the volume.
    ASSERT_TRUE(other->call("releaseClaimOnMedia:", {disk}, 30s));
    pane->journalSwitch->click();
    ASSERT_TRUE(pumpUntil(
        [&] {
            DelayedCalls::main().runDue();
            // One call from the refused try and one from this click.
            return journalCalls() == 2;
        },
        30s));
    settle();
    // Still the one alert from the first try, so the second raised none.
    EXPECT_EQ(alerts.size(), 1u) << alerts.back().join(" | ").toStdString();
    EXPECT_EQ(journalCalls(), 2);
    EXPECT_TRUE(volume->isJournaled());
    EXPECT_TRUE(pane->journalSwitch->isChecked());
    // With the journal on, the pane no longer offers the option.
    EXPECT_FALSE(pane->hasJournalOption());
    auto after = hfsAttributes(partPath());
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after & kJournaledBit);
    auto verified = runCommand(kVerify + " " + partPath());
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    AniDetailedInfoDelegate::setAlertHook({});
    // Takes off the recording port, so later tests do not send their commands through this one.
    tools::EngineCommandPort::install(nullptr);
}

} // namespace
} // namespace kr::app::test
