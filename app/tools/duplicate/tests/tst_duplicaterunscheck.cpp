// The Duplicate pane end to end through korvaned and krdupe, each run
// started with the pane's Start button and checked from outside: a source
// with unreadable sectors answered on the engine's sheet, an HFS Plus volume
// copied onto another volume, a mounted source unmounted for the copy and
// mounted again after it, and a run stopped on its sheet while another
// client of the daemon is refused the destination.

#include "app/applicationside.h"
#include "app/mainwindowcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/engineconfirmation.h"
#include "app/tools/confirm/panequestion.h"
#include "app/tools/duplicate/duplicatepane.h"
#include "app/tools/enginecheck/tests/enginecheck.h"
#include "app/tools/enginecheck/tests/forkhashes.h"
#include "app/tools/enginecheck/tests/modelunmount.h"
#include "app/tools/enginecheck/tests/remountingside.h"
#include "media/mediaarbitration.h"
#include "media/mediaservices.h"
#include "tests/support/faultydisk.h"
#include "tests/support/skip.h"
#include "tools/hfs/tests/hfsfixture.h"
#include "uikit/buttoncell.h"
#include "uikit/textfield.h"
#include "uikit/userdefaultscontroller.h"

#include <QApplication>
#include <QListWidget>
#include <QTest>
#include <QTimer>

#include <sstream>

#include <sys/mount.h>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using kr::test::runCommand;
using kr::test::shellQuote;

constexpr int kDuplicateTool = 9;
const char *const kLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
const char *const kAppleHfs = "48465300-0000-11AA-AA11-00306543ECAC";

// Answers the engine's sheets while it lives: once a sheet is up it notes
// the texts shown and clicks the button tagged with the next of `tags` (the
// last one again when they run out).
class SheetAnswerer
{
public:
    explicit SheetAnswerer(std::vector<int> tags)
        : m_tags(std::move(tags))
    {
        m_poll.setInterval(0);
        QObject::connect(&m_poll, &QTimer::timeout, [this] { answer(); });
        m_poll.start();
    }
    // The texts of each sheet answered, joined by "|".
    std::vector<QString> shown;
    // The button title clicked on each sheet.
    std::vector<QString> clicked;

private:
    void answer()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == m_answered)
            return;
        const auto buttons = modal->findChildren<ui::CellButton *>();
        if (buttons.size() < 2)
            return;
        const int tag = m_tags.empty() ? 0 : m_tags[std::min(shown.size(), m_tags.size() - 1)];
        ui::CellButton *target = nullptr;
        for (ui::CellButton *button : buttons)
            if (button->property("tag").toInt() == tag)
                target = button;
        if (!target)
            return;
        QStringList texts;
        for (QWidget *w : modal->findChildren<QWidget *>())
            if (auto *field = dynamic_cast<ui::TextField *>(w))
                texts << field->stringValue();
        shown.push_back(texts.join("|"));
        clicked.push_back(target->title());
        m_answered = modal;
        QTest::mouseClick(
            target, Qt::LeftButton, {}, QPoint(target->width() / 2, target->height() / 2));
    }

    std::vector<int> m_tags;
    QPointer<QWidget> m_answered;
    QTimer m_poll;
};

// The daemon as the engines reach it, with the asynchronous starts noted.
class RecordingPort : public EngineCommandPort
{
public:
    int32_t startCommand(const std::string &op,
                         Value command,
                         std::shared_ptr<HelperDelegate> delegate) override
    {
        starts.push_back(op);
        return m_proxy.startCommand(op, std::move(command), std::move(delegate));
    }
    Value call(const std::string &op, Value::Array args) override
    {
        if (beforeCall)
            beforeCall(op);
        return m_proxy.call(op, std::move(args));
    }
    std::vector<std::string> starts;
    // Run before each synchronous call reaches the daemon.
    std::function<void(const std::string &)> beforeCall;

private:
    HelperProxyEnginePort m_proxy;
};

class DuplicateRunCheck : public EngineCheck
{
protected:
    void copyDriveWithoutRebuildableTable(bool mbr);
    void copyHfsVolumeOntoAnother(bool identifierFails);
    void stopBeforeTheCopyStarts(bool duringTheClaim);

    void SetUp() override
    {
        EngineCheck::SetUp();
        if (IsSkipped())
            return;
        for (const char *program : {"sgdisk", "cmp", "blkid", "findmnt"})
            if (!runCommand(std::string("command -v ") + program).ok())
                GTEST_SKIP() << program << " is not installed";
    }
    void TearDown() override
    {
        m_media.reset();
        // Whatever the daemon mounted again is let go before the disks go.
        for (auto *disk : {m_loop ? &*m_loop : nullptr, m_other ? &*m_other : nullptr})
            for (int i = 1; disk && i <= 2; ++i)
                for (int n = 0; n < 4 && !mountPointOf(disk->partitionPath(i)).empty(); ++n)
                    (void) runCommand("umount " + disk->partitionPath(i));
        if (m_other)
            (void) m_other->removePartitions();
        m_other.reset();
        if (m_loop)
            (void) m_loop->removePartitions();
        tools::KROperationController::setConfirmationSheet({});
        EngineCommandPort::install(nullptr);
        app::setPaneQuestionHook({});
        app::AniDuplicateDelegate::setImageChooser({});
        app::AniDuplicateDelegate::setUnmountAll({});
        m_faulty.reset();
        EngineCheck::TearDown();
    }

    static std::string mountPointOf(const std::string &device)
    {
        auto found = runCommand("findmnt -rno TARGET -S " + device);
        std::string where = found.out;
        while (!where.empty() && (where.back() == '\n' || where.back() == ' '))
            where.pop_back();
        return where;
    }

    // A GPT loop disk of `bytes` with one partition of `partBytes` of type
    // `type` from sector 2048, in `disk`.
    bool makeTableDisk(std::optional<kr::test::LoopDevice> &disk,
                       const std::string &file,
                       uint64_t bytes,
                       uint64_t partBytes,
                       const char *type)
    {
        const std::string image = m_root.file(file);
        if (!runCommand("truncate -s " + std::to_string(bytes) + " " + shellQuote(image)).ok())
            return false;
        auto table = runCommand("sgdisk -n 1:2048:+" + std::to_string(partBytes >> 10)
                                + "K -t 1:" + type + " " + shellQuote(image));
        EXPECT_TRUE(table.ok()) << table.err;
        auto loop = kr::test::LoopDevice::attach(image);
        if (!loop)
            return false;
        disk.emplace(std::move(*loop));
        auto parts = disk->addPartitions();
        EXPECT_TRUE(parts) << parts.error().describe();
        return bool(parts);
    }

    // The media list: each entry a disk, and its one partition of
    // `partBytes` when `partType` is given.
    struct Listed
    {
        std::string disk;
        uint64_t bytes;
        const char *partType; // none: a disk without partitions
        uint64_t partBytes;
        const char *scheme = "GUID_partition_scheme";
    };
    void listMedia(const std::vector<Listed> &disks, Value::Array mounts = {})
    {
        Value::Array devices;
        uint32_t minor = 300;
        for (const Listed &d : disks) {
            devices.push_back(media::test::fakeDevice(
                d.disk,
                minor++,
                d.bytes,
                media::test::fakeDisk(d.partType ? d.scheme : "", !d.partType)));
            if (d.partType)
                devices.push_back(media::test::fakeDevice(d.disk + "p1",
                                                          minor++,
                                                          d.partBytes,
                                                          media::test::fakePart(d.partType),
                                                          {{"parent", Value(d.disk)}}));
        }
        auto source = media::FakeDeviceSource::fromValue(Value::dictionary(
            {{"devices", Value(std::move(devices))}, {"mounts", Value(std::move(mounts))}}));
        ASSERT_TRUE(source);
        m_fake = source->get();
        m_media = media::ExtFSMediaController::create(std::move(*source));
        ASSERT_TRUE(pump([&] { return m_media->initialListingDone(); }, 20s));
        // Claims, unmounts and mounts go to the daemon, as in the program;
        // the list's mount table follows the daemon's unmounts.
        media::attachDaemonArbitration(m_media);
        app::AniDuplicateDelegate::setUnmountAll(unmountThroughModel(m_media));
        m_unmountObserver = NotificationCenter::defaultCenter().addObserver(
            media::kMediaApplicationWillUnmount, [this](const Notification &) {
                if (m_fake)
                    m_fake->setMounts({});
            });
    }

    // The Duplicate pane of the main window with `source` selected; the
    // engine's questions go to its sheet over the window, the pane's erase
    // question is answered yes.
    void openPane(app::test::AppFixture &f, const std::string &source)
    {
        DelayedCalls::main().useRealClock(); // the engine's steps run on the real clock
        ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", false);
        tools::KROperationController::setConfirmationSheet(
            app::engineConfirmationSheet(&f.window()));
        app::registerDuplicatePane();
        app::setPaneQuestionHook([this](const app::PaneQuestion &q) {
            m_questions.push_back(q);
            return std::optional<int>(1);
        });
        app::MainWindowController &w = f.window();
        if (w.runEntry(kDuplicateTool))
            w.newEntry(kDuplicateTool);
        m_tool = w.tools()[kDuplicateTool];
        m_pane = dynamic_cast<app::AniDuplicateDelegate *>(m_tool->delegate());
        ASSERT_TRUE(m_pane);
        m_pane->engine()->setMediaController(m_media);
        media::MediaPtr medium = m_media->mediaWithBSDName(source);
        ASSERT_TRUE(medium) << source;
        // The source as the user picks it in the window's list.
        w.setDevices(m_media->rootMedia());
        std::vector<media::MediaPtr> volumes;
        for (const media::MediaPtr &m : m_media->media())
            if (!m->isWholeDisk())
                volumes.push_back(m);
        w.setVolumes(volumes);
        w.selectMedia(medium);
        pump(
            [&] {
                QCoreApplication::processEvents();
                return w.selectedMedia() == medium;
            },
            10s);
        ASSERT_EQ(w.selectedMedia(), medium);
        if (m_pane->engine()->device() != medium)
            m_pane->selectedMediaDidChange(medium);
    }
    // Clicks the destination's row (none: the "New Disk Image" row, whose
    // file is `image`).
    void chooseDestination(const std::string &target, const std::string &image = {})
    {
        if (target.empty()) {
            app::AniDuplicateDelegate::setImageChooser(
                [image](const QString &, const auto &check) -> std::optional<QString> {
                    const QString path = QString::fromStdString(image);
                    if (check(path))
                        return std::nullopt;
                    return path;
                });
        }
        const media::MediaPtr destination
            = target.empty() ? m_pane->newDiskImage() : m_media->mediaWithBSDName(target);
        const auto &valid = m_pane->validMedia();
        const auto row = std::find(valid.begin(), valid.end(), destination);
        ASSERT_TRUE(destination && row != valid.end())
            << (target.empty() ? "New Disk Image" : target) << " is not offered";
        QListWidget *list = m_pane->destinationDevices();
        QListWidgetItem *item = list->item(int(row - valid.begin()));
        ASSERT_TRUE(item);
        QTest::mouseClick(
            list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
        ASSERT_EQ(m_pane->selectedMedia(), destination);
    }
    void clickStart()
    {
        ASSERT_TRUE(m_pane->allowsPerforming());
        QTest::mouseClick(m_tool->outlets().startPerform, Qt::LeftButton);
    }
    // Pumps until the run has started and ended (or `limit` passed);
    // `meanwhile` is called on every turn.
    bool runToEnd(std::chrono::seconds limit, const std::function<void()> &meanwhile = {})
    {
        bool started = false;
        return pump(
            [&] {
                QCoreApplication::processEvents();
                started = started || m_pane->isRunning();
                if (meanwhile)
                    meanwhile();
                return started && !m_pane->isRunning() && !m_pane->unmountInProgress();
            },
            limit);
    }
    QString endText() const
    {
        return (m_pane->helpDescription ? m_pane->helpDescription->stringValue() : QString()) + "|"
               + (m_pane->abortDoneMessage ? m_pane->abortDoneMessage->stringValue() : QString());
    }
    void closePane()
    {
        m_unmountObserver.reset();
        app::ToolInterfaceRegistry::unregisterInterface("AniDuplicate");
    }

    // The daemon's answer to a claim `client` asked for (its callbacks
    // recorded), once it has come in.
    std::optional<Value> claimOutcome(HelperConnection &client, const Value &dev)
    {
        std::optional<Value> found;
        pump(
            [&] {
                QCoreApplication::processEvents(); // callbacks come on the main queue
                for (const auto &[op, arg] : m_callbacks)
                    if (op == "mediaOperationDidComplete:" && arg["op"].toString() == "claim")
                        found = arg;
                if (!found) // a call lets the callbacks before its answer in
                    (void) client.call("isMediaClaimed:", {dev}, 20s);
                return found.has_value();
            },
            60s);
        return found;
    }

    // The differing bytes `cmp -l` lists: offsets from 0.
    static std::vector<uint64_t> differingOffsets(const std::string &a, const std::string &b)
    {
        auto listed = runCommand("cmp -l " + shellQuote(a) + " " + shellQuote(b));
        std::vector<uint64_t> out;
        std::istringstream in(listed.out);
        for (std::string line; std::getline(in, line);) {
            uint64_t at = 0;
            std::istringstream fields(line);
            if (fields >> at)
                out.push_back(at - 1);
        }
        return out;
    }

    std::optional<kr::test::LoopDevice> m_other;
    std::optional<kr::test::FaultyDisk> m_faulty;
    media::FakeDeviceSource *m_fake = nullptr;
    NotificationCenter::Observer m_unmountObserver;
    std::vector<app::PaneQuestion> m_questions;
    app::ToolController *m_tool = nullptr;
    app::AniDuplicateDelegate *m_pane = nullptr;
};

// A source with unreadable sectors copied to a new disk image: each bad
// block is asked about on the engine's sheet and skipped; the copy ends in
// success and differs from the source only in the skipped sectors, which
// are zeros. "Always Skip Bad Blocks" asks once for all of them.
struct BadBlockCase
{
    const char *name;
    int button; // the sheet's button clicked
    std::vector<uint64_t> badSectors;
    size_t questions;
};

class DuplicateBadBlocks : public DuplicateRunCheck,
                           public ::testing::WithParamInterface<BadBlockCase>
{};

TEST_P(DuplicateBadBlocks, SkippedOnTheSheetTheCopyDiffersOnlyThere)
{
    KR_REQUIRE_FUSE();
    const BadBlockCase c = GetParam();
    constexpr uint64_t kBytes = 8ull << 20;
    const std::string image = m_root.file("faulty.img");
    ASSERT_TRUE(
        runCommand("head -c " + std::to_string(kBytes) + " /dev/urandom > " + shellQuote(image))
            .ok());
    kr::test::FaultMap map;
    for (uint64_t sector : c.badSectors)
        map.readFail(sector);
    auto faulty = kr::test::FaultyDisk::start(image, map);
    KR_SKIP_IF_FAILED(faulty);
    m_faulty.emplace(std::move(*faulty));
    auto loop = m_faulty->attachLoop();
    KR_SKIP_IF_FAILED(loop);
    const std::string source = (*loop)->name();

    ASSERT_TRUE(launch({KR_KRDUPE}));
    app::test::AppFixture f;
    // The media model's probes log through the application object: they end first.
    media::test::MediaModelEnd modelEnd(m_media);
    ASSERT_NO_FATAL_FAILURE(listMedia({{source, kBytes, nullptr, 0}}));
    ASSERT_NO_FATAL_FAILURE(openPane(f, source));
    const std::string copy = m_root.file("copy.dmg");
    ASSERT_NO_FATAL_FAILURE(chooseDestination("", copy));
    SheetAnswerer sheet({c.button});
    ASSERT_NO_FATAL_FAILURE(clickStart());
    ASSERT_TRUE(runToEnd(300s)) << "no end: " << endText().toStdString();

    EXPECT_TRUE(endText().contains("Duplication Completed Successfully"))
        << endText().toStdString() << "\n"
        << logText();
    ASSERT_EQ(sheet.shown.size(), c.questions);
    for (const QString &texts : sheet.shown) {
        EXPECT_TRUE(texts.contains("Duplication Error")) << texts.toStdString();
        EXPECT_TRUE(texts.contains("A possible bad block was found at offset"))
            << texts.toStdString();
    }
    // Every differing byte lies in a bad sector, and the copy has zeros
    // there.
    const std::vector<uint64_t> differing = differingOffsets(image, copy);
    EXPECT_FALSE(differing.empty());
    for (uint64_t at : differing)
        EXPECT_TRUE(std::any_of(
            c.badSectors.begin(), c.badSectors.end(), [&](uint64_t s) { return at / 512 == s; }))
            << "byte " << at << " differs outside the bad sectors";
    for (uint64_t sector : c.badSectors) {
        const std::string bytes = kr::hfstest::readBytes(copy, sector * 512, 512);
        EXPECT_EQ(bytes, std::string(512, '\0')) << "sector " << sector;
    }
    auto size = runCommand("stat -c %s " + shellQuote(copy));
    EXPECT_EQ(std::strtoull(size.out.c_str(), nullptr, 10), kBytes);
    closePane();
    m_media.reset();
    ASSERT_TRUE(m_faulty->stop().ok());
}

INSTANTIATE_TEST_SUITE_P(Answers,
                         DuplicateBadBlocks,
                         ::testing::Values(BadBlockCase{"SkipOne", 1, {5000}, 1},
                                           BadBlockCase{"SkipEach", 1, {3000, 12000}, 2},
                                           BadBlockCase{"AlwaysSkip", -1, {3000, 12000}, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// An HFS Plus volume copied onto another volume: the volume path of the
// tool; the copy passes the verifier, holds the same files and has an
// identifier of its own. When the daemon cannot give the copy a new
// identifier (its volume header was changed after the copy), the run is not
// reported a success: it names the volume and the reason.
void DuplicateRunCheck::copyHfsVolumeOntoAnother(bool identifierFails)
{
    constexpr uint64_t kPart = 32ull << 20, kDisk = 40ull << 20;
    ASSERT_TRUE(makeTableDisk(m_loop, "source.img", kDisk, kPart, "AF00"));
    ASSERT_TRUE(makeTableDisk(m_other, "target.img", kDisk, kPart, "AF00"));
    const std::string sourcePart = m_loop->partitionPath(1), targetPart = m_other->partitionPath(1);
    // The destination holds a volume of its own before the copy.
    ASSERT_TRUE(runCommand("head -c 4M /dev/urandom | dd of=" + targetPart
                           + " bs=1M conv=fsync status=none")
                    .ok());
    const std::string volume = m_root.file("volume.img");
    auto built = kr::hfstest::buildVolume(volume,
                                          "volume size=32M name=Source journal\n"
                                          "folder /Docs\n"
                                          "file /Docs/a.bin data=seed:1:300K rsrc=seed:2:5K\n"
                                          "generate /Many count=30 size=9K seed=7\n");
    ASSERT_TRUE(built.ok()) << built.describe("newfs_hfs");
    ASSERT_TRUE(runCommand("dd if=" + shellQuote(volume) + " of=" + sourcePart
                           + " bs=1M conv=fsync status=none")
                    .ok());
    const auto before = forkHashes(sourcePart);
    ASSERT_GT(before.size(), 30u);
    const std::string sourceUuid = runCommand("blkid -p -s UUID -o value " + sourcePart).out;
    ASSERT_FALSE(sourceUuid.empty());
    const std::string sourceSha = runCommand("sha256sum " + sourcePart).out.substr(0, 64);

    ASSERT_TRUE(launch({KR_KRDUPE}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    ASSERT_NO_FATAL_FAILURE(listMedia(
        {{m_loop->name(), kDisk, kAppleHfs, kPart}, {m_other->name(), kDisk, kAppleHfs, kPart}}));
    const std::string sourceName = paths::baseName(sourcePart);
    const std::string targetName = paths::baseName(targetPart);
    for (const std::string &name : {sourceName, targetName})
        m_media->mediaWithBSDName(name)->applyProbeResult(
            {{"fstype", Value(int64_t(media::FSType::HFSPlusJournaled))},
             {"name", Value(name == sourceName ? "Source" : "Old")}});
    // The format probe the program runs, for what the model reads again.
    m_media->setProbeRunner(
        std::make_shared<media::ToolProbeRunner>(media::probeToolPath(KR_SUPPORT_DIR)));
    ASSERT_NO_FATAL_FAILURE(openPane(f, sourceName));
    ASSERT_TRUE(m_pane->engine()->device()->isHFS());
    ASSERT_NO_FATAL_FAILURE(chooseDestination(targetName));
    auto port = std::make_shared<RecordingPort>();
    if (identifierFails) {
        // Just before the daemon is asked for the new identifier, the
        // copy's volume header claims more blocks than the partition has:
        // the header copies cannot be written.
        port->beforeCall = [&](const std::string &op) {
            if (op == "initUUID:") {
                EXPECT_TRUE(kr::hfstest::writeBytes(targetPart, 1024 + 44, std::string(4, '\xff')));
                EXPECT_TRUE(runCommand("sync " + targetPart).ok());
            }
        };
    }
    EngineCommandPort::install(port);
    ASSERT_NO_FATAL_FAILURE(clickStart());
    ASSERT_TRUE(runToEnd(300s)) << "no end: " << endText().toStdString();
    EXPECT_EQ(m_questions.size(), 1u) << "the destination is erased after the question";
    ASSERT_FALSE(port->starts.empty());
    EXPECT_EQ(port->starts.front(), "startDuplicateVolume:") << "the volume path was not taken";
    closePane();
    if (identifierFails) {
        const std::string end = endText().toStdString();
        EXPECT_EQ(end.find("Completed Successfully"), std::string::npos) << end;
        EXPECT_NE(end.find("Duplication Partially Completed"), std::string::npos) << end;
        // The copy by the name its row shows, as the source by its own.
        EXPECT_NE(end.find("'Source' was duplicated to 'Old', but the copy on 'Old' could not be "
                           "given a new volume identifier"),
                  std::string::npos)
            << end;
        EXPECT_NE(end.find("Could not update volume."), std::string::npos) << end;
        EXPECT_EQ(freeForAnotherClient(m_other->name()), "") << logText();
        EXPECT_EQ(runCommand("sha256sum " + sourcePart).out.substr(0, 64), sourceSha);
        return;
    }
    EXPECT_TRUE(endText().contains("Duplication Completed Successfully"))
        << endText().toStdString() << "\n"
        << logText();

    auto verified = kr::hfstest::verifyVolume(targetPart);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(forkHashes(targetPart), before);
    const std::string copyUuid = runCommand("blkid -p -s UUID -o value " + targetPart).out;
    EXPECT_FALSE(copyUuid.empty());
    EXPECT_NE(copyUuid, sourceUuid);
    auto probe = runCommand("blkid -p -o export " + targetPart);
    EXPECT_NE(probe.out.find("TYPE=hfsplus"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("LABEL=Source"), std::string::npos) << probe.out;
    // The source is only read.
    EXPECT_EQ(runCommand("sha256sum " + sourcePart).out.substr(0, 64), sourceSha);
    EXPECT_EQ(freeForAnotherClient(m_other->name()), "") << logText();
    // The program's media model shows the destination as it now is: the
    // copy's volume, though the system announced no change of it.
    const media::MediaPtr copied = m_media->mediaWithBSDName(targetName);
    ASSERT_TRUE(copied);
    EXPECT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return copied->volumeName().value_or("") == "Source";
        },
        30s))
        << "the model still names the destination " << copied->volumeName().value_or("(nothing)");
}

// A drive holding a bare volume (no partition table) copied onto another
// drive: there is no table to rebuild, the run ends in success and the
// destination holds the source's bytes.
// A drive whose copy carries no table the daemon rebuilds (a volume made on
// the bare drive, or an MBR) is copied whole and the run ends as the copy
// ended: no rebuild is asked for, so a good copy is never reported failed.
void DuplicateRunCheck::copyDriveWithoutRebuildableTable(bool mbr)
{
    if (!runCommand("command -v mkfs.ext4").ok())
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    constexpr uint64_t kBytes = 16ull << 20, kPart = 12ull << 20;
    for (const char *file : {"source.img", "target.img"})
        ASSERT_TRUE(runCommand("truncate -s " + std::to_string(kBytes) + " "
                               + shellQuote(m_root.file(file)))
                        .ok());
    if (mbr) {
        ASSERT_TRUE(runCommand("echo 'start=2048, size=" + std::to_string(kPart / 512)
                               + ", type=83' | sfdisk -q -X dos "
                               + shellQuote(m_root.file("source.img")))
                        .ok());
    }
    auto source = kr::test::LoopDevice::attach(m_root.file("source.img"));
    ASSERT_TRUE(source) << source.error().describe();
    m_loop.emplace(std::move(*source));
    auto target = kr::test::LoopDevice::attach(m_root.file("target.img"));
    if (!target)
        GTEST_SKIP() << "a second loop device cannot be made here";
    m_other.emplace(std::move(*target));
    std::string volume = m_loop->path();
    if (mbr) {
        auto parts = m_loop->addPartitions();
        ASSERT_TRUE(parts) << parts.error().describe();
        volume = m_loop->partitionPath(1);
    }
    // The volume has files of its own; the destination holds other bytes
    // before the copy.
    const std::string files = m_root.file("files");
    ASSERT_TRUE(runCommand("mkdir -p " + shellQuote(files) + " && head -c 300K /dev/urandom > "
                           + shellQuote(files + "/a.bin"))
                    .ok());
    auto made = runCommand("mkfs.ext4 -q -F -L Bare -d " + shellQuote(files) + " " + volume);
    ASSERT_TRUE(made.ok()) << made.err;
    ASSERT_TRUE(runCommand("head -c 4M /dev/urandom | dd of=" + m_other->path()
                           + " bs=1M conv=fsync status=none")
                    .ok());
    auto probe = runCommand("blkid -p -o export " + volume);
    ASSERT_NE(probe.out.find("TYPE=ext4"), std::string::npos) << probe.out;
    const std::string sourceSha = runCommand("sha256sum " + m_loop->path()).out.substr(0, 64);

    ASSERT_TRUE(launch({KR_KRDUPE}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    if (mbr) {
        ASSERT_NO_FATAL_FAILURE(
            listMedia({{m_loop->name(), kBytes, "Linux", kPart, "FDisk_partition_scheme"},
                       {m_other->name(), kBytes, nullptr, 0}}));
    } else {
        ASSERT_NO_FATAL_FAILURE(listMedia(
            {{m_loop->name(), kBytes, nullptr, 0}, {m_other->name(), kBytes, nullptr, 0}}));
    }
    ASSERT_NO_FATAL_FAILURE(openPane(f, m_loop->name()));
    ASSERT_NO_FATAL_FAILURE(chooseDestination(m_other->name()));
    auto port = std::make_shared<RecordingPort>();
    EngineCommandPort::install(port);
    ASSERT_NO_FATAL_FAILURE(clickStart());
    ASSERT_TRUE(runToEnd(300s)) << "no end: " << endText().toStdString();
    EXPECT_TRUE(endText().contains("Duplication Completed Successfully"))
        << endText().toStdString() << "\n"
        << logText();
    EXPECT_FALSE(endText().contains("Failed")) << endText().toStdString();
    ASSERT_FALSE(port->starts.empty());
    EXPECT_EQ(port->starts.front(), "startDuplicateDisk:");
    EXPECT_EQ(std::count(port->starts.begin(), port->starts.end(), "startRebuildPartitionTable:"),
              0)
        << "a table was rebuilt on a drive whose copy has none the daemon rebuilds";
    closePane();

    // The destination starts with the source's bytes; the source is only
    // read.
    auto same = runCommand("cmp -n " + std::to_string(kBytes) + " " + m_loop->path() + " "
                           + m_other->path());
    EXPECT_TRUE(same.ok()) << same.out << same.err;
    if (mbr) {
        auto table = runCommand("sfdisk -d " + m_other->path());
        EXPECT_NE(table.out.find("label: dos"), std::string::npos) << table.out;
    } else {
        auto copied = runCommand("blkid -p -o export " + m_other->path());
        EXPECT_NE(copied.out.find("TYPE=ext4"), std::string::npos) << copied.out;
        EXPECT_NE(copied.out.find("LABEL=Bare"), std::string::npos) << copied.out;
    }
    EXPECT_EQ(runCommand("sha256sum " + m_loop->path()).out.substr(0, 64), sourceSha);
    EXPECT_EQ(freeForAnotherClient(m_other->name()), "") << logText();
}

TEST_F(DuplicateRunCheck, AnHfsVolumeOntoAnotherVolumeKeepsItsFilesUnderANewIdentifier)
{
    copyHfsVolumeOntoAnother(false);
}

TEST_F(DuplicateRunCheck, ACopyThatCannotGetANewIdentifierIsNotReportedASuccess)
{
    copyHfsVolumeOntoAnother(true);
}

TEST_F(DuplicateRunCheck, ADriveWithoutAPartitionTableIsCopiedWhole)
{
    copyDriveWithoutRebuildableTable(false);
}

TEST_F(DuplicateRunCheck, AnMbrDriveIsCopiedWholeWithoutATableRebuild)
{
    copyDriveWithoutRebuildableTable(true);
}

// A drive with a mounted volume is unmounted before the copy and its volume
// mounted again once the tool lets it go (the application's remount queue, run when the engine's
// operation is over, as in the program).
TEST_F(DuplicateRunCheck, AMountedSourceIsUnmountedForTheCopyAndMountedAgainAfterwards)
{
    if (!runCommand("command -v mkfs.ext4").ok())
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    constexpr uint64_t kPart = 48ull << 20, kDisk = 64ull << 20;
    ASSERT_TRUE(makeTableDisk(m_loop, "source.img", kDisk, kPart, "8300"));
    const std::string part = m_loop->partitionPath(1);
    ASSERT_TRUE(runCommand("mkfs.ext4 -q -F -L Source " + part).ok());
    const std::string mnt = m_root.file("mnt");
    ASSERT_TRUE(runCommand("mkdir -p " + shellQuote(mnt) + " && mount " + part + " "
                           + shellQuote(mnt) + " && echo kept > " + shellQuote(mnt + "/kept"))
                    .ok());
    ASSERT_EQ(mountPointOf(part), mnt);

    ASSERT_TRUE(launch({KR_KRDUPE}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    ASSERT_NO_FATAL_FAILURE(listMedia({{m_loop->name(), kDisk, kLinuxData, kPart}},
                                      {app::test::fakeMount(paths::baseName(part), mnt, "ext4")}));
    media::MediaPtr volume = m_media->mediaWithBSDName(paths::baseName(part));
    ASSERT_TRUE(volume && volume->isMounted());
    // What the format probe finds on the partition.
    volume->applyProbeResult(
        {{"fstype", Value(int64_t(media::FSType::Ext3))}, {"name", Value("Source")}});
    auto side = std::make_shared<RemountingSide>(m_media);
    auto previousSide = app::setApplicationSide(side);
    struct Restore
    {
        std::shared_ptr<app::ApplicationSide> side;
        ~Restore() { app::setApplicationSide(side); }
    } restore{previousSide};

    // The drive holding the volume is the source.
    ASSERT_NO_FATAL_FAILURE(openPane(f, m_loop->name()));
    const std::string copy = m_root.file("copy.dmg");
    ASSERT_NO_FATAL_FAILURE(chooseDestination("", copy));
    ASSERT_NO_FATAL_FAILURE(clickStart());
    bool unmountedWhileRunning = false, mountedWhileRunning = false;
    ASSERT_TRUE(runToEnd(
        300s,
        [&] {
            if (!m_pane->isRunning())
                return;
            (mountPointOf(part).empty() ? unmountedWhileRunning : mountedWhileRunning) = true;
        }))
        << "no end: " << endText().toStdString();
    EXPECT_TRUE(endText().contains("Duplication Completed Successfully"))
        << endText().toStdString() << "\n"
        << logText();
    EXPECT_TRUE(unmountedWhileRunning);
    EXPECT_FALSE(mountedWhileRunning) << "the source was mounted during the copy";
    EXPECT_EQ(side->queued, std::vector<std::string>{m_loop->name()});
    // Done, and the user moves on: the tool lets the source go, which
    // mounts it again (at the daemon's place for it), its file there.
    QTest::mouseClick(m_tool->outlets().stopPerform, Qt::LeftButton);
    m_pane->selectedMediaDidChange(nullptr);
    std::string where;
    EXPECT_TRUE(pump(
        [&] {
            where = mountPointOf(part);
            return !where.empty();
        },
        60s))
        << "the source was not mounted again\n"
        << logText();
    if (!where.empty()) {
        auto kept = runCommand("cat " + shellQuote(where + "/kept"));
        EXPECT_EQ(kept.out, "kept\n");
    }
    closePane();
}

// While a copy onto a drive runs, the destination is the tool's alone:
// another client of the daemon is refused it. Stop asks on the sheet;
// "Continue Duplication" goes on, cancelling ends the run, which never
// reports success, and lets the destination go.
TEST_F(DuplicateRunCheck, WhileACopyRunsOthersAreRefusedTheDestinationAndAStopLetsItGo)
{
    KR_REQUIRE_FUSE();
    constexpr uint64_t kBytes = 32ull << 20;
    const std::string image = m_root.file("slow.img");
    ASSERT_TRUE(
        runCommand("head -c " + std::to_string(kBytes) + " /dev/urandom > " + shellQuote(image))
            .ok());
    // The reads of the source's third quarter wait until the test lets them
    // go: the copy stays at that place, running, through the test's steps,
    // however long they take.
    constexpr uint64_t kQuarter = kBytes / 4 / 512;
    auto faulty
        = kr::test::FaultyDisk::start(image, kr::test::FaultMap().holdRead(2 * kQuarter, kQuarter));
    KR_SKIP_IF_FAILED(faulty);
    m_faulty.emplace(std::move(*faulty));
    auto loop = m_faulty->attachLoop();
    KR_SKIP_IF_FAILED(loop);
    const std::string source = (*loop)->name();
    const std::string targetImage = m_root.file("target.img");
    ASSERT_TRUE(
        runCommand("truncate -s " + std::to_string(kBytes) + " " + shellQuote(targetImage)).ok());
    auto target = kr::test::LoopDevice::attach(targetImage);
    if (!target)
        GTEST_SKIP() << "a second loop device cannot be made here";
    m_other.emplace(std::move(*target));
    const std::string targetName = m_other->name();

    ASSERT_TRUE(launch({KR_KRDUPE}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    ASSERT_NO_FATAL_FAILURE(
        listMedia({{source, kBytes, nullptr, 0}, {targetName, kBytes, nullptr, 0}}));
    ASSERT_NO_FATAL_FAILURE(openPane(f, source));
    ASSERT_NO_FATAL_FAILURE(chooseDestination(targetName));
    ASSERT_NO_FATAL_FAILURE(clickStart());
    // Copying: the engine holds the destination, its first progress report
    // is in (only the reports set the status line while it runs) and the
    // copy waits at the held place.
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return m_pane->isRunning() && m_pane->engine()->helperCommand() > 0
                   && !m_pane->engine()->completedText().isEmpty()
                   && m_faulty->heldReads().valueOr(0) > 0;
        },
        120s))
        << "the copy did not start: " << endText().toStdString() << "\n"
        << logText();

    auto other = connectFrontEnd("", true);
    ASSERT_TRUE(other);
    const Value dev = Value::dictionary({{"dev", targetName}});
    auto claimed = other->call("isMediaClaimed:", {dev}, 20s);
    EXPECT_TRUE(claimed && claimed->toBool());
    auto asked = other->call("claimMedia:", {dev}, 20s);
    ASSERT_TRUE(asked);
    const std::optional<Value> outcome = claimOutcome(*other, dev);
    ASSERT_TRUE(outcome) << "no answer to the other client's claim; callbacks: " << [&] {
        std::string seen;
        for (const auto &[op, arg] : m_callbacks)
            seen += op + " " + arg.toString() + "; ";
        return seen;
    }() << "\n" << logText();
    EXPECT_NE((*outcome)["status"].toInt64(0), 0) << "the other client got the destination";
    other.reset();

    // Stop: first "Continue Duplication", then cancel.
    ui::CellButton *stop = m_tool->outlets().stopPerform;
    ASSERT_TRUE(stop);
    {
        SheetAnswerer sheet({1});
        QTest::mouseClick(stop, Qt::LeftButton);
        ASSERT_TRUE(pump(
            [&] {
                QCoreApplication::processEvents();
                return !sheet.shown.empty();
            },
            20s))
            << "no sheet on Stop";
        EXPECT_TRUE(sheet.shown[0].contains("Cancel Duplication?")) << sheet.shown[0].toStdString();
        EXPECT_EQ(sheet.clicked[0], "Continue Duplication");
    }
    EXPECT_TRUE(m_pane->isRunning()) << "continuing stopped the run";
    EXPECT_FALSE(m_pane->engine()->abort());
    {
        SheetAnswerer sheet({0});
        ASSERT_TRUE(m_pane->isRunning()) << "the copy ended before the stop";
        QTest::mouseClick(stop, Qt::LeftButton);
        // Once the engine has asked the daemon to stop the copy (it waits
        // for the daemon's answer), the held reads go on and the copy ends,
        // as a cancelled one.
        ASSERT_TRUE(pump(
            [&] {
                QCoreApplication::processEvents();
                return m_pane->engine()->abort();
            },
            20s))
            << "the stop was not taken";
        ASSERT_TRUE(m_faulty->setMap({}).ok());
        ASSERT_TRUE(runToEnd(120s)) << "no end after the stop: " << endText().toStdString();
        EXPECT_EQ(sheet.shown.size(), 1u);
    }
    EXPECT_FALSE(endText().contains("Completed Successfully")) << endText().toStdString();
    EXPECT_FALSE(endText().contains("successfully duplicated")) << endText().toStdString();
    // The destination is free for another client, and no copying tool is
    // left running.
    EXPECT_EQ(freeForAnotherClient(targetName), "") << logText();
    const std::string daemon = std::to_string(m_daemons.back());
    EXPECT_TRUE(pump([&] { return !runCommand("pgrep -P " + daemon + " krdupe").ok(); }, 60s))
        << "krdupe still runs after the stop";
    closePane();
    m_media.reset();
    ASSERT_TRUE(m_faulty->stop().ok());
}

// A Stop confirmed before the copy was sent: while the destination's claim
// is on its way (its answer held back), or in the wait after it was granted
// (the delayed start held on the manual clock). Nothing is written to the
// destination, the run does not report success, and the destination is free
// afterwards.
void DuplicateRunCheck::stopBeforeTheCopyStarts(bool duringTheClaim)
{
    constexpr uint64_t kBytes = 8ull << 20;
    const std::string sourceImage = m_root.file("source.img"),
                      targetImage = m_root.file("target.img"),
                      original = m_root.file("original.img");
    for (const std::string &image : {sourceImage, targetImage})
        ASSERT_TRUE(
            runCommand("head -c " + std::to_string(kBytes) + " /dev/urandom > " + shellQuote(image))
                .ok());
    ASSERT_TRUE(runCommand("cp " + shellQuote(targetImage) + " " + shellQuote(original)).ok());
    auto source = kr::test::LoopDevice::attach(sourceImage);
    if (!source)
        GTEST_SKIP() << "no loop device can be made here";
    m_loop.emplace(std::move(*source));
    auto target = kr::test::LoopDevice::attach(targetImage);
    if (!target)
        GTEST_SKIP() << "a second loop device cannot be made here";
    m_other.emplace(std::move(*target));
    const std::string targetName = m_other->name();

    ASSERT_TRUE(launch({KR_KRDUPE}));
    app::test::AppFixture f;
    media::test::MediaModelEnd modelEnd(m_media);
    ASSERT_NO_FATAL_FAILURE(
        listMedia({{m_loop->name(), kBytes, nullptr, 0}, {targetName, kBytes, nullptr, 0}}));
    ASSERT_NO_FATAL_FAILURE(openPane(f, m_loop->name()));
    ASSERT_NO_FATAL_FAILURE(chooseDestination(targetName));
    HeldClaimAnswers claims(m_media);
    ASSERT_NO_FATAL_FAILURE(clickStart());
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return claims.answerHeld();
        },
        60s))
        << "the destination was never claimed: " << endText().toStdString() << "\n"
        << logText();
    if (!duringTheClaim) {
        // Granted; the copy is due half a second later.
        DelayedCalls::main().useManualClock();
        claims.release();
        ASSERT_TRUE(pump(
            [&] {
                QCoreApplication::processEvents();
                auto asked = m_pane->engine()->helperCommand();
                return asked == 0 && m_media->claimsHeld(targetName) > 0;
            },
            20s))
            << "the claim was not granted";
    }
    ASSERT_EQ(m_pane->engine()->helperCommand(), 0) << "the copy started already";
    ui::CellButton *stop = m_tool->outlets().stopPerform;
    ASSERT_TRUE(stop && stop->isEnabled());
    {
        SheetAnswerer sheet({0});
        QTest::mouseClick(stop, Qt::LeftButton);
        ASSERT_TRUE(pump(
            [&] {
                QCoreApplication::processEvents();
                return !sheet.shown.empty();
            },
            20s))
            << "no sheet on Stop";
    }
    claims.release();
    DelayedCalls::main().advance(std::chrono::seconds(1));
    DelayedCalls::main().useRealClock();
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return !m_pane->isRunning();
        },
        60s))
        << "no end after the stop: " << endText().toStdString();
    EXPECT_FALSE(endText().contains("Completed Successfully")) << endText().toStdString();
    EXPECT_FALSE(endText().contains("successfully duplicated")) << endText().toStdString();
    ASSERT_TRUE(m_other->flush());
    auto same = runCommand("cmp " + m_other->path() + " " + shellQuote(original));
    EXPECT_TRUE(same.ok()) << "the destination was written after the stop: " << same.out
                           << same.err;
    EXPECT_EQ(freeForAnotherClient(targetName), "") << logText();
    closePane();
}

TEST_F(DuplicateRunCheck, AStopWhileTheDestinationIsClaimedLeavesItUntouched)
{
    stopBeforeTheCopyStarts(true);
}

TEST_F(DuplicateRunCheck, AStopInTheWaitBeforeTheCopyLeavesTheDestinationUntouched)
{
    stopBeforeTheCopyStarts(false);
}

} // namespace
} // namespace kr::tools::test
