// The Defragment tool end to end: opened from the tool menu of the main
// window over an HFS+ builder volume on a GPT loop partition, its map and
// list loaded through the real daemon and krdefrag under the engine's claim,
// Start pressed, and the result checked from outside (the builder's
// verifier, every fork's SHA-256 against the builder's manifest); and over
// the FUSE faulty disk, whose unreadable sector ends the run as a failure.

#include "app/applicationside.h"
#include "app/mainwindowcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/tools/defragpane/anidefragdelegate.h"
#include "app/tools/enginecheck/tests/forkhashes.h"
#include "app/tools/engines/engineport.h"
#include "daemon/tests/daemonfixture.h"
#include "kittest.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "media/daemonclient/protocol.h"
#include "media/mediaarbitration.h"
#include "platform/plist.h"
#include "platform/strings.h"
#include "tests/support/command.h"
#include "tests/support/faultydisk.h"
#include "tests/support/loopdevice.h"
#include "tests/support/skip.h"
#include "uikit/userdefaultscontroller.h"

#include <QTest>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

const std::string kNewfs = std::string(KR_SUPPORT_DIR) + "/newfs_hfs";
const std::string kVerify = std::string(KR_BINARY_DIR) + "/platform/hfsbuild/hfsverify";

// Drops what the helper sends back. The tests read outcomes from the pane and from
// kToolOperationDidFinishNotification instead, so nothing here needs to be kept.
struct NullDelegate : HelperDelegate
{
    void endAsyncCommand(const Value &) override {}
    void progressReport(const Value &) override {}
    void commandDidCancel(const Value &) override {}
    std::string delegateID() override { return ""; }
};

// One file of the builder's manifest.
struct ManifestFile
{
    std::string path;
    // More than one entry means the file is fragmented. The start is a block number, which the
    // first test divides by the zoom to find a map cell.
    std::vector<std::pair<uint64_t, uint64_t>> extents; // start, blocks
    std::string dataSha256;
};

// Reads the tab-separated manifest, taking lines that begin with "file" and a tab and ignoring
// keys it does not know. The value "10+5,40+3" of data.extents becomes the pairs {10, 5} and {40,
// 3}. A file that cannot be opened yields an empty list rather than an error, and a number that
// does not parse makes std::stoull throw.
std::vector<ManifestFile> readManifest(const std::string &file)
{
    std::vector<ManifestFile> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // Searching backwards from position 0 can match at the start only, so this is a prefix
        // test.
        if (line.rfind("file\t", 0) != 0)
            continue;
        ManifestFile f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) {
            // The split is at the first '=', so a value may hold further ones. The leading "file"
            // word has none and is passed over here.
            const auto eq = field.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = field.substr(0, eq);
            const std::string value = field.substr(eq + 1);
            if (key == "path") {
                f.path = value;
            } else if (key == "data.sha256") {
                f.dataSha256 = value;
            } else if (key == "data.extents") {
                std::istringstream extents(value);
                for (std::string e; std::getline(extents, e, ',');) {
                    const auto plus = e.find('+');
                    if (plus != std::string::npos)
                        f.extents.emplace_back(std::stoull(e.substr(0, plus)),
                                               std::stoull(e.substr(plus + 1)));
                }
            }
        }
        out.push_back(f);
    }
    return out;
}

// Each test gets a running daemon, a helper connection to it and the registered Defragment pane.
// The image directory and the loop device live in the fixture, so they outlast the locals of a
// test body.
class DefragPaneThroughTheDaemon : public kr::test::DaemonTest
{
protected:
    void SetUp() override
    {
        ::setenv("LC_ALL", "en_US.UTF-8", 1);
        DaemonTest::SetUp();
        // A skip inside the base SetUp returns from that function alone, so it has to be looked
        // for here before going on.
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        if (!runCommand("command -v sgdisk").ok())
            GTEST_SKIP() << "sgdisk is not installed";
        tools::EngineCommandPort::install(nullptr);
        // The order matters: the daemon must be listening on its socket before the helper launch
        // connects to it, and the shared proxy is checked after that launch has succeeded.
        ASSERT_GT(startDaemon(), 0);
        ASSERT_TRUE(waitForSocket());
        HelperLaunchConfig config;
        config.socketPath = m_socket;
        ASSERT_EQ(
            launchHelperWithArgs(KR_KORVANED, {}, std::make_shared<NullDelegate>(), true, config),
            0);
        ASSERT_TRUE(KRHelperProxy::sharedHelperProxy());
        registerDefragPane();
    }
    void TearDown() override
    {
        // The proxy is let go while the daemon is still there, before the base class tears its
        // part down.
        releaseHelperRootProxy();
        DaemonTest::TearDown();
    }

    // A media model that knows `disk` and, when `partBytes` is not 0, its
    // one partition; claims go through the daemon connection.
    std::shared_ptr<media::ExtFSMediaController> model(const std::string &disk, uint64_t partBytes)
    {
        using media::test::fakeDevice;
        using media::test::fakeDisk;
        using media::test::fakePart;
        // The disk is modelled 2 MiB larger than its partition. With partBytes 0 it stands alone,
        // and the medium to select is then the disk itself.
        Value::Array devices{fakeDevice(
            disk, 900, partBytes + (2 << 20), fakeDisk("GUID_partition_scheme", partBytes == 0))};
        // The name has to be the disk's name plus "p1", because the test looks the partition up by
        // it. The type GUID is the Apple HFS+ one, matching the AF00 code given to sgdisk.
        if (partBytes)
            devices.push_back(fakeDevice(disk + "p1",
                                         901,
                                         partBytes,
                                         fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                                         Value::Dictionary{{"parent", Value(disk)}}));
        auto source = media::FakeDeviceSource::fromValue(
            Value::dictionary({{"devices", Value(devices)}, {"mounts", Value::array({})}}));
        if (!source.ok())
            return nullptr;
        auto controller = media::ExtFSMediaController::create(std::move(*source));
        // The first listing must be finished before the controller is handed out, as callers look
        // their medium up at once. A timeout gives null, which they assert on.
        if (!pumpUntil([&] { return controller->initialListingDone(); }, 20s))
            return nullptr;
        media::attachDaemonArbitration(controller);
        return controller;
    }

    // The Defragment tool opened over `medium` with confirmations off.
    AniDefragDelegate *open(AppFixture &f,
                            const media::MediaPtr &medium,
                            std::shared_ptr<media::ExtFSMediaController> controller)
    {
        // Delayed calls run in real time here, because the daemon and the engine are real
        // processes. The confirmation setting is not touched in this method: each test sets
        // DoNotConfirmOperations before calling it.
        DelayedCalls::main().useRealClock();
        MainWindowController &w = f.window();
        w.window()->resize(1200, 800);
        w.setVolumes({medium});
        openTool(w, 1);
        // The cast gives null when the opened tool is not the Defragment pane, and the caller's
        // assertion then stops the test.
        auto *pane = dynamic_cast<AniDefragDelegate *>(w.currentTool()->delegate());
        if (!pane)
            return nullptr;
        // The controller and the memory figure are in place before the medium is selected, so the
        // pane has both when the selection reaches it. The fixed 4 GiB keeps the result
        // independent of the host's memory.
        pane->setMediaController(std::move(controller));
        pane->physicalMemory = [] { return uint64_t(4) << 30; };
        w.setSelectedMedia(medium);
        pumpQueued();
        return pane;
    }

    // Members are destroyed in reverse order, so the loop device goes before the directory that
    // holds its image. Both go after TearDown has run.
    TempDir m_dir;
    std::optional<LoopDevice> m_loop;
};

TEST_F(DefragPaneThroughTheDaemon, AFragmentedVolumeIsListedMappedAndDefragmentedUnderTheClaim)
{
    const std::string image = m_dir.file("disk.img");
    ASSERT_TRUE(makeSparseImage(image, 128 << 20));
    // Partition 1 runs from sector 2048 to the end of the free space, with the HFS+ type code.
    ASSERT_EQ(runCommand("sgdisk -n 1:2048:0 -t 1:AF00 " + image).status, 0);
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    m_loop.emplace(std::move(*loop));
    ASSERT_TRUE(m_loop->addPartitions().ok());
    ASSERT_TRUE(writeFileAtomic(m_dir.file("recipe"),
                                "volume name=\"Frag\" block-size=4096\n"
                                "file /a data=seed:1:100000\n"
                                "file /b data=seed:2:300000 pieces=3\n"
                                "file /c data=seed:3:200000 pieces=4\n"
                                "file /d data=seed:4:900000 pieces=6\n"));
    const std::string partPath = m_loop->partitionPath(1);
    auto built = runCommand(kNewfs + " --recipe " + m_dir.file("recipe") + " --manifest "
                            + m_dir.file("manifest") + " " + partPath);
    ASSERT_EQ(built.status, 0) << built.err;
    const auto manifest = readManifest(m_dir.file("manifest"));
    // The recipe gives /b, /c and /d several pieces and /a none, hence three fragmented files. /a
    // still takes part in the hash comparison at the end.
    std::vector<ManifestFile> fragmented;
    for (const auto &file : manifest)
        if (file.extents.size() > 1)
            fragmented.push_back(file);
    ASSERT_EQ(fragmented.size(), 3u);

    // 128 MiB less 3 MiB gives a modelled partition of 125 MiB, and model() makes the disk 127
    // MiB.
    auto controller = model(m_loop->name(), (128ull << 20) - (3 << 20));
    ASSERT_TRUE(controller);
    const std::string partName = m_loop->name() + "p1";
    media::MediaPtr volume = controller->mediaWithBSDName(partName);
    ASSERT_TRUE(volume);

    AppFixture f;
    // The model's probes log through the application object: they end first.
    media::test::MediaModelEnd modelEnd(controller);
    // Set before the tool is opened, so that Start runs without a sheet. It is put back at the end
    // of the test.
    ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", true);
    std::vector<std::string> ends;
    auto ended = NotificationCenter::defaultCenter().addObserver(
        kToolOperationDidFinishNotification, [&](const Notification &n) {
            // The pointer form of any_cast yields null on another type instead of throwing, so a
            // notification without a string message is passed over.
            if (auto it = n.userInfo.find("message"); it != n.userInfo.end())
                if (auto text = std::any_cast<std::string>(&it->second))
                    ends.push_back(*text);
        });
    AniDefragDelegate *pane = open(f, volume, controller);
    ASSERT_TRUE(pane);
    ToolController *tool = f.window().currentTool();

    // Claimed, loaded, the three fragmented files listed and painted red.
    ASSERT_TRUE(pumpUntil([&] { return !pane->engine()->waitingForClaim(); }, 30s));
    EXPECT_TRUE(volume->claimedByApplication());
    ASSERT_TRUE(pumpUntil([&] { return !pane->engine()->loadingBitmap(); }, 60s));
    ASSERT_TRUE(pumpUntil([&] { return pane->fileList()->pendingConversions() == 0; }, 30s));
    EXPECT_EQ(pane->numberOfFragmentedFiles(), fragmented.size());
    EXPECT_TRUE(pane->verdict().startsWith("The used space is ")) << pane->verdict().toStdString();
    // One map cell covers zoom blocks. The lower bound of 1 keeps the division below valid; with a
    // zoom of 4, an extent starting at block 1000 falls in cell 250.
    const int64_t zoom = std::max(pane->engine()->zoom(), 1);
    for (const auto &file : fragmented) {
        SCOPED_TRACE(file.path);
        bool listed = false;
        // Only the last path component is compared, which is enough because the recipe puts its
        // files in the root folder.
        for (const auto &row : pane->fileList()->model()->files())
            listed = listed || ("/" + QFileInfo(row->path).fileName().toStdString()) == file.path;
        EXPECT_TRUE(listed);
        for (const auto &[start, blocks] : file.extents) {
            const int64_t cell = int64_t(start) / zoom;
            // Cells before the end of the reserved zone are left out of the colour check.
            if (cell < pane->diskMapView->reservedZoneLastBlock())
                continue;
            EXPECT_EQ(pane->diskMapView->blockAtIndex(cell), KRDefragView::Fragmented) << cell;
        }
    }
    EXPECT_TRUE(pane->allowsPerforming());

    // Start: no question, the run under the engine's claim.
    QTest::mouseClick(tool->outlets().startPerform, Qt::LeftButton);
    // Checked straight after the click, with no event pumping in between: a run that waited for an
    // answer would not have started yet.
    EXPECT_TRUE(pane->isRunning());
    ASSERT_TRUE(pumpUntil([&] { return !pane->isRunning(); }, 300s));
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back(), "Defragment Completed Successfully");

    // The volume is loaded afresh: nothing red, no file listed.
    ASSERT_TRUE(pumpUntil([&] { return pane->engine()->loadingBitmap(); }, 20s));
    ASSERT_TRUE(pumpUntil([&] { return !pane->engine()->loadingBitmap(); }, 60s));
    ASSERT_TRUE(pumpUntil([&] { return pane->fileList()->pendingConversions() == 0; }, 30s));
    EXPECT_EQ(pane->numberOfFragmentedFiles(), 0u);
    EXPECT_EQ(pane->fileList()->model()->rowCount(), 0);
    EXPECT_EQ(pane->verdict(), "The used space is not significantly fragmented.") << logText();
    const QByteArray red = pane->diskMapView->fragmentedData();
    EXPECT_EQ(red.count(char(0)), red.size()) << "no red cell";

    // The engine holds the claim again: another client's defragment fails.
    ASSERT_TRUE(pumpUntil([&] { return !pane->engine()->waitingForClaim(); }, 30s));
    {
        auto other = connect();
        ASSERT_TRUE(other);
        // The handler shares ownership of the list, so it stays valid for as long as the
        // connection keeps the handler.
        auto endSeen = std::make_shared<std::vector<Value>>();
        other->setCallbackHandler([endSeen](const std::string &op, const Value &arg) {
            if (op == UiCallback::EndAsyncCommand)
                endSeen->push_back(arg);
        });
        ASSERT_TRUE(other->call("setUIProxy:bundlePath:", {Value("")}, 10s));
        auto serial
            = other->call("startDefragment:", {Value::dictionary({{"dev", Value(partName)}})}, 10s);
        ASSERT_TRUE(serial);
        // A positive serial means the daemon took the command. The refusal arrives later, as an
        // EndAsyncCommand callback carrying the error.
        ASSERT_GT(serial->toInt64(-1), 0);
        ASSERT_TRUE(pumpUntil([&] { return !endSeen->empty(); }, 30s));
        EXPECT_EQ((*endSeen)[0]["error"].toString(), "failed");
    }
    // The pane leaves the volume before the verifier and the hashing read the partition directly.
    pane->leavingTool();
    pumpQueued();

    // From outside: the verifier passes and every file is the manifest's.
    auto verified = runCommand(kVerify + " " + partPath);
    EXPECT_EQ(verified.status, 0) << verified.out;
    const auto hashes = tools::test::forkHashes(partPath);
    // The count check keeps at() from throwing on a file that has disappeared, so the mismatch is
    // reported under its path.
    for (const auto &file : manifest)
        EXPECT_EQ(hashes.count(file.path) ? hashes.at(file.path) : "", file.dataSha256)
            << file.path;
    ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", false);
}

// Here the volume fills the whole loop disk, without a partition table. The test expects a failure
// message, no writes to the disk and unchanged file contents.
TEST_F(DefragPaneThroughTheDaemon, AnUnreadableSectorEndsTheRunAsAFailure)
{
    KR_REQUIRE_FUSE();
    const std::string image = m_dir.file("volume.img");
    ASSERT_TRUE(makeSparseImage(image, 64 << 20));
    ASSERT_TRUE(writeFileAtomic(m_dir.file("recipe"),
                                "volume name=\"Boot\" block-size=4096\n"
                                "file /b data=seed:2:300000 pieces=3\n"));
    ASSERT_EQ(runCommand(kNewfs + " --recipe " + m_dir.file("recipe") + " " + image).status, 0);
    // Formatting and this first hashing use the plain image, before the faulty disk is put over
    // it, so they do not meet the read failure.
    const auto before = tools::test::forkHashes(image);
    auto disk = FaultyDisk::start(image, FaultMap().readFail(64));
    KR_SKIP_IF_FAILED(disk);
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);
    // Forgets writes recorded while the loop device was being attached, so that the list read at
    // the end belongs to what the tool did.
    ASSERT_TRUE(disk->clearWrites().ok());

    auto controller = model((*loop)->name(), 0);
    ASSERT_TRUE(controller);
    media::MediaPtr volume = controller->mediaWithBSDName((*loop)->name());
    ASSERT_TRUE(volume);
    AppFixture f;
    // The model's probes log through the application object: they end first.
    media::test::MediaModelEnd modelEnd(controller);
    // Confirmations stay on, so Start brings up the sheet that the timer below answers.
    ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", false);
    std::vector<std::string> ends;
    auto ended = NotificationCenter::defaultCenter().addObserver(
        kToolOperationDidFinishNotification, [&](const Notification &n) {
            if (auto it = n.userInfo.find("message"); it != n.userInfo.end())
                if (auto text = std::any_cast<std::string>(&it->second))
                    ends.push_back(*text);
        });
    AniDefragDelegate *pane = open(f, volume, controller);
    ASSERT_TRUE(pane);
    ASSERT_TRUE(pumpUntil([&] { return !pane->engine()->loadingBitmap(); }, 60s));
    // The disk check first: the sheet's default button.
    QTimer poll;
    // A zero interval fires whenever the event loop is idle, including the loop that runs while
    // the sheet is up. The timer starts before the click because the run is asserted right after
    // it, so the sheet has to be answered during the click.
    poll.setInterval(0);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        // A button without a tag property converts to 0 and does not match.
        for (auto *button : modal->findChildren<QAbstractButton *>())
            if (button->property("tag").toInt() == 1 && button->isVisible()) {
                // Stopped before the click, so the timer cannot fire again and press a button in a
                // later dialog.
                poll.stop();
                QTest::mouseClick(button, Qt::LeftButton);
                return;
            }
    });
    poll.start();
    ToolController *tool = f.window().currentTool();
    QTest::mouseClick(tool->outlets().startPerform, Qt::LeftButton);
    ASSERT_TRUE(pane->isRunning());
    ASSERT_TRUE(pumpUntil([&] { return !pane->isRunning(); }, 120s));
    ASSERT_FALSE(ends.empty());
    // An rfind result of 0 means the message begins with this prefix; the reason after it is left
    // open.
    EXPECT_EQ(ends.back().rfind("Defragment Failed: ", 0), 0u) << ends.back();
    EXPECT_NE(ends.back(), "Defragment Completed Successfully");
    pane->leavingTool();
    pumpQueued();
    auto writes = disk->writes();
    ASSERT_TRUE(writes.ok());
    EXPECT_TRUE(writes->empty()) << "nothing moved";
    // The faulty disk is stopped before the image is hashed again, so the comparison reads the
    // plain file as the first hashing did.
    ASSERT_TRUE(disk->stop().ok());
    EXPECT_EQ(tools::test::forkHashes(image), before);
}

} // namespace
