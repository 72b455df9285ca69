// The repartition pane end to end: its buttons, through the engine and
// korvaned, on a loop device the test makes; each result checked from
// outside (sfdisk, sgdisk -v, cmp of the partition's bytes).

#include "app/tools/hfsstrip/embeddinghfsstripper.h"
#include "app/tools/repartitionpane/repartitiondelegate.h"
#include "enginecheck.h"
#ifndef KR_NEWFS_HFS
#define KR_NEWFS_HFS KR_SUPPORT_DIR "/newfs_hfs"
#define KR_HFSVERIFY KR_BINARY_DIR "/platform/hfsbuild/hfsverify"
#endif
#include "media/devicesource.h"
#include "media/extfsmediacontroller.h"
#include "media/gui/mediaicons.h"
#include "media/mediaarbitration.h"
#include "media/mediaservices.h"
#include "platform/delayedcalls.h"
#include "platform/fileio.h"
#include "platform/hfsbuild/verifier.h"
#include "tests/support/faultydisk.h"
#include "tests/support/skip.h"
#include "tools/hfs/tests/hfsfixture.h"
#include "uikit/icnsimage.h"
#include "uikit/piechartview.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <cerrno>
#include <map>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using app::RepartitionDelegate;
using kr::test::runCommand;
using kr::test::shellQuote;

constexpr int64_t kCheckMiB = 2048; // blocks
constexpr int64_t kFirstStart = 2048, kFirstSize = 40 * kCheckMiB;
constexpr int64_t kSecondStart = kFirstStart + kFirstSize + 24 * kCheckMiB,
                  kSecondSize = 48 * kCheckMiB;

struct PaneCheckRow
{
    int number = 0;
    int64_t start = 0, size = 0;
    std::string type, uuid;
    bool operator==(const PaneCheckRow &) const = default;
};

std::ostream &operator<<(std::ostream &out, const PaneCheckRow &r)
{
    return out << r.number << ":" << r.start << "+" << r.size << " " << r.type << " " << r.uuid;
}

std::vector<PaneCheckRow> sfdiskRows(const std::string &dev)
{
    auto r
        = runCommand("sfdisk -J " + shellQuote(dev)
                     + " | python3 -c 'import json,sys,re\n"
                       "for p in json.load(sys.stdin)[\"partitiontable\"].get(\"partitions\",[]):\n"
                       "  n=int(re.search(r\"(\\d+)$\",p[\"node\"]).group(1))\n"
                       "  print(n,p[\"start\"],p[\"size\"],p[\"type\"],p[\"uuid\"])'");
    EXPECT_TRUE(r.ok()) << r.err;
    std::vector<PaneCheckRow> rows;
    std::istringstream in(r.out);
    for (PaneCheckRow row; in >> row.number >> row.start >> row.size >> row.type >> row.uuid;)
        rows.push_back(row);
    return rows;
}

class RepartitionPaneCheck : public EngineCheck
{
protected:
    void SetUp() override
    {
        EngineCheck::SetUp();
        if (IsSkipped())
            return;
        for (const char *program : {"sgdisk", "sfdisk", "cmp", "python3"})
            if (::kr::test::whyNoProgram(program))
                GTEST_SKIP() << program << " is not installed";
        KRRepartitionController::setAlertHook(
            [this](const QString &title, const QString &message, const QStringList &) {
                alerts.push_back(title + ": " + message);
                return 0;
            });
        KROperationController::setConfirmationSheet({});
        observer = NotificationCenter::defaultCenter().addObserver(
            app::kToolOperationDidFinishNotification, [this](const Notification &) { ++ends; });
    }
    void TearDown() override
    {
        observer.reset();
        KRRepartitionController::setAlertHook({});
        KROperationController::setConfirmationSheet({});
        EngineCheck::TearDown();
    }

    // An HFS Plus volume built from a recipe in p1, with what the checks
    // compare against: the builder's manifest, every fork's bytes, the map
    // and a copy of p2.
    struct HfsInFirst
    {
        hfstest::ManifestVolume manifest;
        std::map<std::string, std::string> contents;
        std::vector<PaneCheckRow> before;
        std::string p2Copy;
    };
    void putHfsInFirst(kr::test::LoopDevice &loop, const std::string &name, HfsInFirst &out)
    {
        const std::string recipe = m_root.file("recipe");
        ASSERT_TRUE(writeFileAtomic(recipe,
                                    "volume name=\"" + name
                                        + "\" block-size=4096 journal\n"
                                          "file /a data=seed:1:300000\n"
                                          "file /b data=seed:2:900000 pieces=3\n"
                                          "file /c data=seed:3:200000\n"));
        const std::string manifestBase = m_root.file("p1");
        auto built = runCommand(std::string(KR_NEWFS_HFS) + " --recipe " + recipe + " --manifest "
                                + manifestBase + ".manifest " + loop.partitionPath(1));
        ASSERT_TRUE(built.ok()) << built.out << built.err;
        out.manifest = hfstest::readManifest(manifestBase);
        ASSERT_FALSE(out.manifest.forks.empty());
        out.contents = hfstest::forkContents(loop.partitionPath(1), out.manifest);
        out.before = sfdiskRows(loop.path());
        ASSERT_EQ(out.before.size(), 2u);
        out.p2Copy = m_root.file("p2.bin");
        ASSERT_TRUE(runCommand("dd if=" + loop.path() + " of=" + out.p2Copy
                               + " bs=512 skip=" + std::to_string(kSecondStart) + " count="
                               + std::to_string(kSecondSize) + " iflag=direct status=none")
                        .ok());
    }
    // p1 from outside: its start, type and GUID kept (its size as
    // `sizeCheck` wants it), p2 untouched, the volume whole with every
    // fork's bytes.
    void expectHfsInFirst(kr::test::LoopDevice &loop,
                          const HfsInFirst &p1,
                          const std::function<void(int64_t)> &sizeCheck)
    {
        const auto rows = sfdiskRows(loop.path());
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].start, kFirstStart);
        sizeCheck(rows[0].size);
        EXPECT_EQ(rows[0].uuid, p1.before[0].uuid);
        EXPECT_EQ(rows[0].type, p1.before[0].type);
        EXPECT_EQ(rows[1], p1.before[1]);
        auto verify = runCommand("sgdisk -v " + loop.path());
        EXPECT_TRUE(verify.ok() && verify.out.find("No problems found") != std::string::npos)
            << verify.out;
        const std::string node = loop.partitionPath(1);
        auto checked = hfstest::verifyVolume(node);
        EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
        EXPECT_EQ(runCommand("blkid -p -o value -s TYPE " + node).out, "hfsplus\n");
        EXPECT_EQ(hfstest::forkContents(node, p1.manifest), p1.contents);
        EXPECT_TRUE(runCommand("dd if=" + loop.path()
                               + " bs=512 skip=" + std::to_string(kSecondStart)
                               + " count=" + std::to_string(kSecondSize)
                               + " iflag=direct status=none | cmp - " + p1.p2Copy)
                        .ok());
    }

    void layOut(kr::test::LoopDevice &loop)
    {
        auto made = runCommand("sgdisk -o -n 1:" + std::to_string(kFirstStart) + ":+"
                               + std::to_string(kFirstSize)
                               + " -t 1:AF00 -n 2:" + std::to_string(kSecondStart) + ":+"
                               + std::to_string(kSecondSize) + " -t 2:0700 " + loop.path());
        ASSERT_TRUE(made.ok()) << made.err;
        auto parts = loop.addPartitions();
        ASSERT_TRUE(parts) << parts.error().describe();
        for (int i = 1; i <= 2; ++i)
            ASSERT_TRUE(runCommand("head -c " + std::to_string(i == 1 ? 40 : 48)
                                   + "M /dev/urandom | dd of=" + loop.partitionPath(i)
                                   + " bs=1M iflag=fullblock oflag=direct status=none")
                            .ok());
    }

    // `firstContent`: the type GUID the media list gives p1.
    media::MediaPtr mediaOf(kr::test::LoopDevice &loop,
                            const char *firstContent = "0FC63DAF-8483-4772-8E79-3D69D8477DE4")
    {
        Value::Array devices{media::test::fakeDevice(
            loop.name(), 250, 160ull << 20, media::test::fakeDisk("GUID_partition_scheme", false))};
        const uint64_t sizes[] = {uint64_t(kFirstSize) * 512, uint64_t(kSecondSize) * 512};
        for (int i = 1; i <= 2; ++i)
            devices.push_back(media::test::fakeDevice(
                paths::baseName(loop.partitionPath(i)),
                uint32_t(250 + i),
                sizes[i - 1],
                media::test::fakePart(i == 1 ? firstContent
                                             : "0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
                {{"parent", Value(loop.name())}}));
        auto source = media::FakeDeviceSource::fromValue(Value::dictionary(
            {{"devices", Value(std::move(devices))}, {"mounts", Value::array({})}}));
        if (!source)
            return nullptr;
        m_media = media::ExtFSMediaController::create(std::move(*source));
        pump([&] { return m_media->initialListingDone(); }, 20s);
        media::attachDaemonArbitration(m_media);
        return m_media->mediaWithBSDName(loop.name());
    }

    static bool diskIsFree(const std::string &disk)
    {
        return pump(
            [&] {
                const int fd = ::open(("/dev/" + disk).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
                return fd >= 0;
            },
            30s);
    }

    // The pane on the disk, its rows shown.
    void choose(RepartitionDelegate &pane, const media::MediaPtr &disk)
    {
        ASSERT_TRUE(disk);
        ASSERT_TRUE(diskIsFree(disk->bsdName()));
        pane.mediaController = m_media;
        pane.driveInfoFile = m_root.file("drive-info.plist");
        pane.iconsFolder = KR_VOLUME_ICONS;
        pane.alert = [this](const QString &title, const QString &text) {
            alerts.push_back(title + ": " + text);
        };
        pane.prepareTool();
        pane.selectedMediaDidChange(disk);
        ASSERT_TRUE(pump(
            [&] {
                return pane.engine()->hasTakenOver() && !pane.engine()->isBusy()
                       && pane.tvName->count() > 0;
            },
            30s))
            << logText();
    }
    // Selects the row of partition `number` in the pie by a click.
    // A probe's late update of a medium makes the manager read the table
    // again, and the pane shows the new rows once the daemon has answered:
    // the click waits for the row and for the pie that shows it.
    void clickRow(RepartitionDelegate &pane, int number)
    {
        int row = -1;
        repartition::Rows rows;
        const bool shown = pump(
            [&] {
                rows = pane.manager()->volumeList();
                row = -1;
                for (size_t i = 0; i < rows.size(); ++i)
                    if (rows[i].index == number)
                        row = int(i);
                return row >= 0 && pane.pieChart->sliceAngles().size() == rows.size() + 1;
            },
            30s);
        ASSERT_TRUE(shown) << "no row for partition " << number << " among " << [&] {
            std::string text;
            for (const auto &r : rows)
                text
                    += std::to_string(r.index) + ":" + r.type + "@" + std::to_string(r.start) + " ";
            return text;
        }();
        const auto &angles = pane.pieChart->sliceAngles();
        const double middle = (angles[size_t(row)] + angles[size_t(row) + 1]) / 2;
        const QPointF p
            = pane.pieChart->centre()
              + QPointF(std::cos(middle), std::sin(middle)) * 0.5 * pane.pieChart->radius();
        QTest::mouseClick(
            pane.pieChart, Qt::LeftButton, {}, pane.pieChart->convertToWidget(p).toPoint());
        ASSERT_EQ(pane.pieChart->indexOfSelectedItem(), row);
    }
    void waitForEnds(int count)
    {
        ASSERT_TRUE(pump([&] { return ends >= count; }, 300s)) << "no end\n" << logText();
    }
    void close(RepartitionDelegate &pane, const std::string &disk)
    {
        pane.leavingTool();
        EXPECT_TRUE(diskIsFree(disk)) << logText();
    }

    // The volume's icon from outside: ".VolumeIcon.icns" at its root holds
    // the bytes of `iconFile` and the root folder has the custom-icon flag.
    static void expectVolumeIcon(const std::string &node, const QString &iconFile)
    {
        auto verifier = hfsbuild::Verifier::open(node);
        ASSERT_TRUE(verifier.ok());
        EXPECT_TRUE(verifier->verify().empty()) << verifier->table();
        const auto *file = verifier->find("/.VolumeIcon.icns");
        ASSERT_TRUE(file) << "no icon file on " << node;
        auto bytes = verifier->readFork(*file, hfsbuild::kForkData);
        ASSERT_TRUE(bytes.ok());
        QFile expected(iconFile);
        ASSERT_TRUE(expected.open(QIODevice::ReadOnly));
        const QByteArray want = expected.readAll();
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), want.toStdString());
        const auto *root = verifier->find("/");
        ASSERT_TRUE(root);
        EXPECT_TRUE(root->finderFlags & 0x0400);
    }

    // The HFS Plus volume `node` mounted through the media list and
    // korvaned as the program mounts a volume. Where the kernel mounts HFS
    // Plus, the icons the list shows take the volume's own icon at the mount
    // (the picture of `iconFile`), and the volume is unmounted again. A
    // kernel without the driver refuses the mount: the refusal must say so,
    // and the icon stays for the volume's next mount where it can be read.
    void expectIconAfterMount(const std::string &node, const QString &iconFile)
    {
        const media::MediaPtr volume = m_media->mediaWithBSDName(paths::baseName(node));
        ASSERT_TRUE(volume);
        ASSERT_FALSE(volume->isMounted());
        const auto mountIcons = media::MediaIcons::shared().followMounts();
        auto &center = NotificationCenter::defaultCenter();
        bool mounted = false, unmounted = false;
        auto onMount = center.addObserver(media::kMediaMounted, [&](const Notification &n) {
            if (const auto *m = std::any_cast<media::MediaPtr>(&n.object); m && *m == volume)
                mounted = true;
        });
        auto onUnmount = center.addObserver(media::kMediaUnmounted, [&](const Notification &n) {
            if (const auto *m = std::any_cast<media::MediaPtr>(&n.object); m && *m == volume)
                unmounted = true;
        });
        std::optional<int32_t> refusal;
        std::string refusalText;
        auto onFailure = center.addObserver(media::kMediaOpFailure, [&](const Notification &n) {
            const auto *m = std::any_cast<media::MediaPtr>(&n.object);
            if (!m || *m != volume)
                return;
            auto status = n.userInfo.find(media::kOpFailureError);
            const auto *code
                = status == n.userInfo.end() ? nullptr : std::any_cast<int32_t>(&status->second);
            refusal = code ? *code : -1;
            auto text = n.userInfo.find(media::kOpFailureErrorString);
            if (const auto *t
                = text == n.userInfo.end() ? nullptr : std::any_cast<std::string>(&text->second))
                refusalText = *t;
        });
        ASSERT_EQ(m_media->mount(volume), 0);
        ASSERT_TRUE(pump([&] { return mounted || refusal; }, 60s)) << logText();
        const bool driver = readFileText("/proc/filesystems").valueOr("").find("\thfsplus\n")
                            != std::string::npos;
        if (!mounted) {
            // korvaned's answer for a file system the kernel does not have.
            EXPECT_EQ(*refusal, int32_t((3u << 14) | ENODEV)) << refusalText;
            EXPECT_FALSE(driver) << "the mount was refused although the kernel has HFS Plus: "
                                 << refusalText;
            return;
        }
        EXPECT_TRUE(volume->attributeFlags() & media::MediaAttr::CustomIcon);
        EXPECT_EQ(media::MediaIcons::shared().icon(volume), ui::imageFromIcnsFile(iconFile));
        ASSERT_EQ(m_media->unmount(volume, false, false), 0);
        ASSERT_TRUE(pump([&] { return unmounted; }, 60s)) << logText();
        EXPECT_FALSE(volume->attributeFlags() & media::MediaAttr::CustomIcon);
    }

    std::vector<QString> alerts;
    int ends = 0;
    NotificationCenter::Observer observer;
};

TEST_F(RepartitionPaneCheck, HideRevealAndDeleteThroughThePanesButtons)
{
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    const auto before = sfdiskRows(loop->path());
    ASSERT_EQ(before.size(), 2u);
    const std::string copy = m_root.file("p1.bin");
    ASSERT_TRUE(runCommand("dd if=" + loop->path() + " of=" + copy
                           + " bs=512 skip=" + std::to_string(kFirstStart)
                           + " count=" + std::to_string(kFirstSize) + " iflag=direct status=none")
                    .ok());
    ASSERT_TRUE(launch({}));

    QWidget view;
    view.resize(700, 360);
    RepartitionDelegate pane(&view);
    view.show();
    ASSERT_NO_FATAL_FAILURE(choose(pane, mediaOf(*loop)));
    // The space before p1, p1, the gap, p2 and the free space at the end.
    ASSERT_EQ(pane.tvName->count(), 5);
    EXPECT_EQ(pane.tvName->itemText(2), "Free space #2");

    // Hide p1: only its type changes.
    clickRow(pane, 1);
    ASSERT_TRUE(pane.tvHideButton->isEnabled());
    EXPECT_EQ(pane.tvHideButton->text(), "Hide");
    QTest::mouseClick(pane.tvHideButton, Qt::LeftButton);
    waitForEnds(1);
    ASSERT_TRUE(pump([&] { return !pane.isBusy() && !pane.engine()->isBusy(); }, 30s));
    EXPECT_TRUE(alerts.empty()) << alerts.front().toStdString();
    const auto hidden = sfdiskRows(loop->path());
    ASSERT_EQ(hidden.size(), 2u);
    EXPECT_NE(hidden[0].type, before[0].type);
    EXPECT_EQ(hidden[0].uuid, before[0].uuid);
    EXPECT_EQ(hidden[0].start, before[0].start);
    EXPECT_EQ(hidden[0].size, before[0].size);
    EXPECT_EQ(hidden[1], before[1]);

    // Reveal it again from the same button.
    ASSERT_TRUE(pump([&] { return pane.tvHideButton->text() == "Reveal"; }, 30s))
        << pane.tvHideButton->text().toStdString();
    clickRow(pane, 1);
    QTest::mouseClick(pane.tvHideButton, Qt::LeftButton);
    waitForEnds(2);
    ASSERT_TRUE(pump([&] { return !pane.isBusy() && !pane.engine()->isBusy(); }, 30s));
    EXPECT_EQ(sfdiskRows(loop->path()), before);

    // Delete p2 with the Add/Delete button.
    clickRow(pane, 2);
    EXPECT_EQ(pane.tvAddButton->text(), "Delete");
    QTest::mouseClick(pane.tvAddButton, Qt::LeftButton);
    waitForEnds(3);
    ASSERT_TRUE(pump([&] { return !pane.isBusy() && !pane.engine()->isBusy(); }, 30s));
    close(pane, loop->name());

    const auto after = sfdiskRows(loop->path());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], before[0]);
    auto verify = runCommand("sgdisk -v " + loop->path());
    EXPECT_TRUE(verify.ok() && verify.out.find("No problems found") != std::string::npos)
        << verify.out;
    EXPECT_TRUE(runCommand("dd if=" + loop->path() + " bs=512 skip=" + std::to_string(kFirstStart)
                           + " count=" + std::to_string(kFirstSize)
                           + " iflag=direct status=none | cmp - " + copy)
                    .ok());
}

TEST_F(RepartitionPaneCheck, AShiftFromThePaneMovesThePartitionWithItsData)
{
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    const auto before = sfdiskRows(loop->path());
    ASSERT_EQ(before.size(), 2u);
    const std::string copy = m_root.file("p2.bin");
    ASSERT_TRUE(runCommand("dd if=" + loop->path() + " of=" + copy
                           + " bs=512 skip=" + std::to_string(kSecondStart)
                           + " count=" + std::to_string(kSecondSize) + " iflag=direct status=none")
                    .ok());
    ASSERT_TRUE(launch({}));

    QWidget view;
    view.resize(700, 360);
    RepartitionDelegate pane(&view);
    view.show();
    ASSERT_NO_FATAL_FAILURE(choose(pane, mediaOf(*loop)));

    // p2 has free space on both sides: the slider chooses; the start of the
    // gap is the first choice.
    clickRow(pane, 2);
    ASSERT_TRUE(pane.tvShiftButton->isEnabled());
    QTest::mouseClick(pane.tvShiftButton, Qt::LeftButton);
    ASSERT_EQ(pane.action(), RepartitionDelegate::Shift) << alerts.size();
    EXPECT_TRUE(pane.shiftSlider->isEnabled());
    EXPECT_TRUE(pane.shiftUp());
    EXPECT_EQ(pane.shiftSliderText->text(), "Move partition to <b>start</b> of free space");
    EXPECT_TRUE(pane.creatingSpaceText->text().startsWith("Will leave "));
    EXPECT_FALSE(pane.pieChart->sliceView()->isHidden());
    QTest::mouseClick(pane.startButton, Qt::LeftButton);
    waitForEnds(1);
    ASSERT_TRUE(pump([&] { return !pane.isBusy() && !pane.engine()->isBusy(); }, 30s));
    EXPECT_TRUE(alerts.empty()) << alerts.front().toStdString();
    EXPECT_FALSE(pane.inSubview());
    close(pane, loop->name());

    const auto after = sfdiskRows(loop->path());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1].start, kSecondStart - 24 * kCheckMiB);
    EXPECT_EQ(after[1].size, kSecondSize);
    EXPECT_EQ(after[1].uuid, before[1].uuid);
    auto verify = runCommand("sgdisk -v " + loop->path());
    EXPECT_TRUE(verify.ok() && verify.out.find("No problems found") != std::string::npos)
        << verify.out;
    EXPECT_TRUE(runCommand("dd if=" + loop->path()
                           + " bs=512 skip=" + std::to_string(kSecondStart - 24 * kCheckMiB)
                           + " count=" + std::to_string(kSecondSize)
                           + " iflag=direct status=none | cmp - " + copy)
                    .ok());
}

// A shift through the pane on a disk that cannot read the partition's last
// MiB ends in the engine's failure, shown in the pane's alert, with the
// entry and every byte where they were.
TEST_F(RepartitionPaneCheck, AShiftFailingOnTheDiskLeavesEverythingInPlace)
{
    KR_REQUIRE_FUSE();
    const std::string image = m_root.file("faulty.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto disk = kr::test::FaultyDisk::start(image);
    KR_SKIP_IF_FAILED(disk);
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);
    layOut(**loop);
    const std::string dev = (*loop)->path();
    const auto before = sfdiskRows(dev);
    ASSERT_EQ(before.size(), 2u);
    const std::string copy = m_root.file("p2.bin");
    ASSERT_TRUE(runCommand("dd if=" + dev + " of=" + copy
                           + " bs=512 skip=" + std::to_string(kSecondStart)
                           + " count=" + std::to_string(kSecondSize) + " iflag=direct status=none")
                    .ok());
    ASSERT_TRUE(disk->setMap(
        kr::test::FaultMap().readFail(uint64_t(kSecondStart + kSecondSize - kCheckMiB + 100), 16)));
    ASSERT_TRUE(launch({}));

    QWidget view;
    view.resize(700, 360);
    RepartitionDelegate pane(&view);
    view.show();
    ASSERT_NO_FATAL_FAILURE(choose(pane, mediaOf(**loop)));
    clickRow(pane, 2);
    QTest::mouseClick(pane.tvShiftButton, Qt::LeftButton);
    ASSERT_EQ(pane.action(), RepartitionDelegate::Shift);
    QTest::mouseClick(pane.startButton, Qt::LeftButton);
    waitForEnds(1);
    ASSERT_TRUE(pump([&] { return !pane.isBusy() && !pane.engine()->isBusy(); }, 30s));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].startsWith("Shift Volume Failed: ")) << alerts[0].toStdString();
    EXPECT_TRUE(pane.endMessage().startsWith("Shift Volume Failed"));
    close(pane, (*loop)->name());

    EXPECT_EQ(sfdiskRows(dev), before);
    EXPECT_TRUE(runCommand("sgdisk -v " + dev).ok());
    ASSERT_TRUE(disk->setMap({}));
    EXPECT_TRUE(runCommand("dd if=" + dev + " bs=512 skip=" + std::to_string(kSecondStart)
                           + " count=" + std::to_string(kSecondSize)
                           + " iflag=direct status=none | cmp - " + copy)
                    .ok());
    ASSERT_TRUE((*loop)->removePartitions());
    ASSERT_TRUE(disk->stop());
}

// Add in the free space at the end, once per format the pane offers.
struct PaneAddCase
{
    const char *type;     // the format item's partition type
    const char *programs; // what the format and the check need
    const char *blkidType;
    const char *label;
    std::string check; // a command given the node, empty: none
};

class RepartitionPaneAdd : public RepartitionPaneCheck,
                           public ::testing::WithParamInterface<PaneAddCase>
{};

const std::string kPaneVerify = std::string(KR_BINARY_DIR) + "/platform/hfsbuild/hfsverify";
const std::string kPaneNewfs = std::string(KR_SUPPORT_DIR) + "/newfs_hfs";

TEST_P(RepartitionPaneAdd, AVolumeOfEachFormatInTheFreeSpaceAtTheEnd)
{
    const PaneAddCase &c = GetParam();
    std::istringstream programs(c.programs);
    for (std::string program; programs >> program;)
        if (::kr::test::whyNoProgram(program))
            GTEST_SKIP() << program << " is not installed";
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    const auto before = sfdiskRows(loop->path());
    ASSERT_EQ(before.size(), 2u);
    if (std::string(c.type) == "Apple_HFS")
        ASSERT_TRUE(launch({kPaneNewfs}));
    else
        ASSERT_TRUE(launch({}));

    QWidget view;
    view.resize(700, 360);
    RepartitionDelegate pane(&view);
    view.show();
    ASSERT_NO_FATAL_FAILURE(choose(pane, mediaOf(*loop)));
    const repartition::Rows rows = pane.manager()->volumeList();
    ASSERT_EQ(rows.back().type, "Apple_Free");
    const int64_t freeStart = rows.back().start;
    const int64_t freeEnd = rows.back().start + rows.back().size;

    // The free slice at the end, Add, the format, a name, Start.
    const int last = int(rows.size()) - 1;
    const auto &angles = pane.pieChart->sliceAngles();
    const double middle = (angles[size_t(last)] + angles[size_t(last) + 1]) / 2;
    QTest::mouseClick(pane.pieChart,
                      Qt::LeftButton,
                      {},
                      pane.pieChart
                          ->convertToWidget(pane.pieChart->centre()
                                            + QPointF(std::cos(middle), std::sin(middle)) * 0.5
                                                  * pane.pieChart->radius())
                          .toPoint());
    ASSERT_EQ(pane.pieChart->indexOfSelectedItem(), last);
    ASSERT_TRUE(pane.tvAddButton->isEnabled());
    QTest::mouseClick(pane.tvAddButton, Qt::LeftButton);
    ASSERT_EQ(pane.action(), RepartitionDelegate::Add);
    int item = -1;
    const auto items = pane.engine()->formatItems();
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].type == c.type)
            item = int(i);
    ASSERT_GE(item, 0) << c.type << " is not offered";
    pane.formatType->setCurrentIndex(item);
    pane.nameText->setText("Transfer");
    // An icon for the new volume (only HFS Plus keeps one).
    QTest::mouseClick(pane.addNextIconButton, Qt::LeftButton);
    ASSERT_EQ(pane.engine()->selectedIcon(), 0);
    const QString icon = pane.engine()->icons().value(0);
    QTest::mouseClick(pane.startButton, Qt::LeftButton);
    waitForEnds(1);
    ASSERT_TRUE(pump([&] { return !pane.isBusy() && !pane.engine()->isBusy(); }, 30s));
    EXPECT_TRUE(alerts.empty()) << alerts.front().toStdString();
    close(pane, loop->name());

    const auto after = sfdiskRows(loop->path());
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_GE(after[2].start, freeStart);
    EXPECT_LE(after[2].start + after[2].size, freeEnd);
    EXPECT_EQ(after[2].size % 8, 0);
    auto verify = runCommand("sgdisk -v " + loop->path());
    EXPECT_TRUE(verify.ok() && verify.out.find("No problems found") != std::string::npos)
        << verify.out;
    ASSERT_TRUE(loop->removePartitions());
    ASSERT_TRUE(loop->addPartitions());
    const std::string node = loop->partitionPath(after[2].number);
    auto type = runCommand("blkid -p -o value -s TYPE " + node);
    EXPECT_EQ(type.out, std::string(c.blkidType) + "\n");
    auto label = runCommand("blkid -p -o value -s LABEL " + node);
    EXPECT_EQ(label.out, std::string(c.label) + "\n");
    if (!c.check.empty()) {
        auto checked = runCommand(c.check + " " + node);
        EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
    }
    if (std::string(c.type) == "Apple_HFS")
        expectVolumeIcon(node, icon);
    ASSERT_TRUE(loop->removePartitions());
}

INSTANTIATE_TEST_SUITE_P(
    Formats,
    RepartitionPaneAdd,
    ::testing::Values(
        PaneAddCase{"MSDOS", "mkfs.fat fsck.fat blkid", "vfat", "TRANSFER", "fsck.fat -n"},
        PaneAddCase{"ExFAT", "mkfs.exfat fsck.exfat blkid", "exfat", "Transfer", "fsck.exfat -n"},
        PaneAddCase{"Apple_HFS", "blkid", "hfsplus", "Transfer", kPaneVerify}),
    [](const ::testing::TestParamInfo<PaneAddCase> &info) {
        return std::string(info.param.type) == "Apple_HFS" ? std::string("HFSPlus")
                                                           : std::string(info.param.type);
    });

// The user's path through the pane on an HFS Plus volume in p1: rename it
// and reset the map; after each step the map and the volume are checked
// from outside: sgdisk -v, sfdisk, the builder's verifier, blkid, and every
// fork's bytes against the builder's manifest.
TEST_F(RepartitionPaneCheck, RenameAndResetThroughThePanesButtons)
{
    if (::kr::test::whyNoProgram("blkid"))
        GTEST_SKIP() << "blkid is not installed";
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    HfsInFirst p1;
    ASSERT_NO_FATAL_FAILURE(putHfsInFirst(*loop, "Pane", p1));
    ASSERT_TRUE(launch({KR_SUPPORT_DIR "/krfs"}));

    QWidget view;
    view.resize(700, 360);
    RepartitionDelegate pane(&view);
    view.show();
    const media::MediaPtr disk = mediaOf(*loop, "48465300-0000-11AA-AA11-00306543ECAC");
    ASSERT_TRUE(disk);
    // The media list knows p1's file system, as a probe would.
    const media::MediaPtr volume
        = m_media->mediaWithBSDName(paths::baseName(loop->partitionPath(1)));
    ASSERT_TRUE(volume);
    volume->applyProbeResult({{"fstype", Value(int64_t(media::FSType::HFSPlusJournaled))}});
    ASSERT_NO_FATAL_FAILURE(choose(pane, disk));

    auto expectVolume = [&](const char *step, std::function<void(int64_t)> sizeCheck) {
        SCOPED_TRACE(step);
        expectHfsInFirst(*loop, p1, sizeCheck);
    };
    // Rename through Customize.
    clickRow(pane, 1);
    ASSERT_TRUE(pane.tvCustomizeButton->isEnabled());
    QTest::mouseClick(pane.tvCustomizeButton, Qt::LeftButton);
    ASSERT_EQ(pane.action(), RepartitionDelegate::Customize);
    pane.miscVolumeName->setText("Renamed In Pane");
    // And an icon: the last one offered.
    ASSERT_TRUE(pane.miscPreviousIconButton->isEnabled());
    QTest::mouseClick(pane.miscPreviousIconButton, Qt::LeftButton);
    const QString icon = pane.engine()->icons().value(pane.engine()->selectedIcon());
    ASSERT_FALSE(icon.isEmpty());
    QTest::mouseClick(pane.startButton, Qt::LeftButton);
    ASSERT_TRUE(pump([&] { return !pane.isBusy() && !pane.engine()->isBusy(); }, 60s));
    EXPECT_TRUE(alerts.empty()) << alerts.front().toStdString();
    EXPECT_EQ(runCommand("blkid -p -o value -s LABEL " + loop->partitionPath(1)).out,
              "Renamed In Pane\n");
    expectVolume("renamed", [](int64_t size) { EXPECT_EQ(size, kFirstSize); });
    expectVolumeIcon(loop->partitionPath(1), icon);
    // The partition list shows the volume's new icon.
    EXPECT_EQ(pane.volumeIcon(), ui::imageFromIcnsFile(icon));
    const auto renamed = sfdiskRows(loop->path());

    // Reset: the map is rebuilt with every entry as it was.
    ASSERT_TRUE(pane.resetButton->isEnabled());
    const size_t alertsBefore = alerts.size();
    QTest::mouseClick(pane.resetButton, Qt::LeftButton);
    const int endsBefore = ends;
    ASSERT_TRUE(pump([&] { return ends > endsBefore || alerts.size() > alertsBefore; }, 120s))
        << logText();
    ASSERT_TRUE(pump([&] { return !pane.isBusy() && !pane.engine()->isBusy(); }, 60s));
    close(pane, loop->name());
    EXPECT_EQ(sfdiskRows(loop->path()), renamed);
    expectVolume("reset", [](int64_t size) { EXPECT_EQ(size, kFirstSize); });
    EXPECT_EQ(runCommand("blkid -p -o value -s LABEL " + loop->partitionPath(1)).out,
              "Renamed In Pane\n");
    expectVolumeIcon(loop->partitionPath(1), icon);

    // The disk given back, the volume is mounted again through korvaned,
    // and the program's mount-time code (the icons following the mounts,
    // as Korvane sets them up) takes the volume's own icon from its root.
    ASSERT_NO_FATAL_FAILURE(expectIconAfterMount(loop->partitionPath(1), icon));
    expectVolume("mounted again", [](int64_t size) { EXPECT_EQ(size, kFirstSize); });
    ASSERT_TRUE(loop->removePartitions());
}

// A rename that fails (p1 is named an HFS Plus volume but holds none) is
// shown as any other failed operation: the alert and the end message; the
// disk is left as it was.
TEST_F(RepartitionPaneCheck, AFailedRenameIsShown)
{
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    const auto before = sfdiskRows(loop->path());
    const std::string copy = m_root.file("p1.bin");
    ASSERT_TRUE(runCommand("dd if=" + loop->partitionPath(1) + " of=" + copy
                           + " bs=1M iflag=direct status=none")
                    .ok());
    ASSERT_TRUE(launch({KR_SUPPORT_DIR "/krfs"}));

    QWidget view;
    view.resize(700, 360);
    RepartitionDelegate pane(&view);
    view.show();
    const media::MediaPtr disk = mediaOf(*loop, "48465300-0000-11AA-AA11-00306543ECAC");
    ASSERT_TRUE(disk);
    const media::MediaPtr volume
        = m_media->mediaWithBSDName(paths::baseName(loop->partitionPath(1)));
    ASSERT_TRUE(volume);
    volume->applyProbeResult({{"fstype", Value(int64_t(media::FSType::HFSPlusJournaled))}});
    ASSERT_NO_FATAL_FAILURE(choose(pane, disk));

    clickRow(pane, 1);
    ASSERT_TRUE(pane.tvCustomizeButton->isEnabled());
    QTest::mouseClick(pane.tvCustomizeButton, Qt::LeftButton);
    ASSERT_EQ(pane.action(), RepartitionDelegate::Customize);
    pane.miscVolumeName->setText("Never Named");
    QTest::mouseClick(pane.startButton, Qt::LeftButton);
    ASSERT_TRUE(pump([&] { return !pane.isBusy() && !pane.engine()->isBusy(); }, 60s));
    ASSERT_EQ(alerts.size(), 1u) << "the failed rename was not shown";
    EXPECT_TRUE(alerts[0].startsWith("Rename Volume failed")) << alerts[0].toStdString();
    EXPECT_TRUE(pane.endMessage().startsWith("Rename Volume failed"))
        << pane.endMessage().toStdString();
    EXPECT_FALSE(pane.inSubview());
    close(pane, loop->name());
    EXPECT_EQ(sfdiskRows(loop->path()), before);
    EXPECT_TRUE(runCommand("dd if=" + loop->partitionPath(1)
                           + " bs=1M iflag=direct status=none | cmp - " + copy)
                    .ok());
    ASSERT_TRUE(loop->removePartitions());
}

// Icons the daemon will not put on a volume: one inside an HFS wrapper, one
// not unmounted cleanly. Customize's Start shows each refusal as it shows a
// failed rename: the alert and the end message with the daemon's reason; the
// volume keeps every byte and gets no icon file, and its row no new icon.
TEST_F(RepartitionPaneCheck, ARefusedIconIsShown)
{
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    // Both partitions of the Apple HFS type, as Customize offers them.
    ASSERT_TRUE(runCommand("sgdisk -t 2:AF00 " + loop->path()).ok());
    ASSERT_TRUE(loop->removePartitions());
    ASSERT_TRUE(loop->addPartitions());
    struct Case
    {
        int partition;
        const char *recipe;
        const char *reason;
    } cases[] = {
        {1,
         "volume wrapper name=\"Wrapped\" block-size=4096\nfile /a data=seed:1:300000\n",
         "The volume is inside an HFS wrapper."},
        {2,
         "volume name=\"Unclean\" block-size=4096\nfile /a data=seed:2:300000\n"
         "corrupt unmounted-bit\n",
         "The volume was not unmounted cleanly. Repair it first."},
    };
    std::map<int, std::string> copies;
    for (const auto &c : cases) {
        const std::string node = loop->partitionPath(c.partition);
        const std::string recipe = m_root.file("recipe" + std::to_string(c.partition));
        ASSERT_TRUE(writeFileAtomic(recipe, c.recipe));
        auto built = runCommand(std::string(KR_NEWFS_HFS) + " --recipe " + recipe + " " + node);
        ASSERT_TRUE(built.ok()) << built.out << built.err;
        copies[c.partition] = m_root.file("p" + std::to_string(c.partition) + ".bin");
        ASSERT_TRUE(runCommand("dd if=" + node + " of=" + copies[c.partition]
                               + " bs=1M iflag=direct status=none")
                        .ok());
    }
    ASSERT_TRUE(launch({KR_SUPPORT_DIR "/krfs"}));

    QWidget view;
    view.resize(700, 360);
    RepartitionDelegate pane(&view);
    view.show();
    const media::MediaPtr disk = mediaOf(*loop, "48465300-0000-11AA-AA11-00306543ECAC");
    ASSERT_TRUE(disk);
    for (const auto &c : cases) {
        const media::MediaPtr volume
            = m_media->mediaWithBSDName(paths::baseName(loop->partitionPath(c.partition)));
        ASSERT_TRUE(volume);
        volume->applyProbeResult({{"fstype", Value(int64_t(media::FSType::HFSPlus))}});
    }
    ASSERT_NO_FATAL_FAILURE(choose(pane, disk));

    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        alerts.clear();
        clickRow(pane, c.partition);
        ASSERT_TRUE(pane.tvCustomizeButton->isEnabled());
        QTest::mouseClick(pane.tvCustomizeButton, Qt::LeftButton);
        ASSERT_EQ(pane.action(), RepartitionDelegate::Customize);
        ASSERT_TRUE(pane.miscNextIconButton->isEnabled());
        QTest::mouseClick(pane.miscNextIconButton, Qt::LeftButton);
        const QString icon = pane.engine()->icons().value(pane.engine()->selectedIcon());
        ASSERT_FALSE(icon.isEmpty());
        QTest::mouseClick(pane.startButton, Qt::LeftButton);
        ASSERT_TRUE(pump([&] { return !pane.isBusy() && !pane.engine()->isBusy(); }, 60s));
        const QString shown = "Changing the Volume Icon Failed: " + QString(c.reason);
        ASSERT_EQ(alerts.size(), 1u) << "the refused icon was not shown";
        EXPECT_EQ(alerts[0], shown) << alerts[0].toStdString();
        EXPECT_EQ(pane.endMessage(), "Changing the Volume Icon Failed " + QString(c.reason))
            << pane.endMessage().toStdString();
        EXPECT_FALSE(pane.inSubview());
        EXPECT_NE(pane.volumeIcon(), ui::imageFromIcnsFile(icon));
        const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
        QDir().mkpath(folder);
        EXPECT_TRUE(view.grab().toImage().save(folder + "/repartition-icon-refused-"
                                               + QString::number(c.partition) + ".png"));
    }
    close(pane, loop->name());
    for (const auto &c : cases) {
        const std::string node = loop->partitionPath(c.partition);
        EXPECT_TRUE(runCommand("dd if=" + node + " bs=1M iflag=direct status=none | cmp - "
                               + copies[c.partition])
                        .ok())
            << node << " was changed";
        auto verifier = hfsbuild::Verifier::open(node);
        ASSERT_TRUE(verifier.ok());
        EXPECT_FALSE(verifier->find("/.VolumeIcon.icns")) << node;
    }
    ASSERT_TRUE(loop->removePartitions());
}

// A shrink the daemon does not start (korvaned has no resize tool beside it)
// ends once: the daemon's refusal comes back as the helper proxy's own end,
// and the pane shows one alert and ends the operation once; the map and the
// volume stay as they were.
TEST_F(RepartitionPaneCheck, AResizeTheDaemonDoesNotStartEndsOnce)
{
    if (::kr::test::whyNoProgram("blkid"))
        GTEST_SKIP() << "blkid is not installed";
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    HfsInFirst p1;
    ASSERT_NO_FATAL_FAILURE(putHfsInFirst(*loop, "Kept", p1));
    ASSERT_TRUE(launch({}));

    QWidget view;
    view.resize(700, 360);
    RepartitionDelegate pane(&view);
    view.show();
    const media::MediaPtr disk = mediaOf(*loop, "48465300-0000-11AA-AA11-00306543ECAC");
    ASSERT_TRUE(disk);
    const media::MediaPtr volume
        = m_media->mediaWithBSDName(paths::baseName(loop->partitionPath(1)));
    ASSERT_TRUE(volume);
    volume->applyProbeResult({{"fstype", Value(int64_t(media::FSType::HFSPlusJournaled))}});
    ASSERT_NO_FATAL_FAILURE(choose(pane, disk));

    clickRow(pane, 1);
    ASSERT_TRUE(pane.tvResizeButton->isEnabled());
    QTest::mouseClick(pane.tvResizeButton, Qt::LeftButton);
    ASSERT_EQ(pane.action(), RepartitionDelegate::Resize);
    pane.resizeText->selectAll();
    QTest::keyClicks(pane.resizeText,
                     QString::number((double(30 * kCheckMiB) * 512 + 100) / 1e9, 'f', 9));
    QTest::keyClick(pane.resizeText, Qt::Key_Return);
    QTest::mouseClick(pane.startButton, Qt::LeftButton);
    waitForEnds(1);
    // The proxy has handed the command's end over (its delegate left the
    // table) and the engine has acted on every end it got.
    const auto proxy = KRHelperProxy::sharedHelperProxy();
    ASSERT_TRUE(proxy);
    const auto *engine = static_cast<const KROperationController *>(pane.engine());
    ASSERT_TRUE(pump(
        [&] {
            return proxy->delegateCount() == 0 && DelayedCalls::main().pending(engine) == 0
                   && !pane.isBusy() && !pane.engine()->isBusy();
        },
        60s))
        << logText();
    EXPECT_EQ(ends, 1);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Resize Volume failed: Asynchronous command could not be started.");
    close(pane, loop->name());
    expectHfsInFirst(*loop, p1, [](int64_t size) { EXPECT_EQ(size, kFirstSize); });
    ASSERT_TRUE(loop->removePartitions());
}

// Resize through the pane on the machine's own media model (sysfs, uevents,
// the probe tool), as in the program: a resize makes the volume's entry
// again, so the kernel's partition is a new medium, probed although the
// disk is claimed, and Resize stays offered for it. Shrunk, then grown, each
// time checked from outside: sfdisk (start, type and unique GUID kept),
// sgdisk -v, the builder's verifier, every fork's bytes, the neighbour's
// bytes.
class RepartitionPaneResize : public RepartitionPaneCheck
{
protected:
    // The machine's media model once it knows `loop`'s p1 as an HFS Plus
    // volume; the loop disk's medium.
    media::MediaPtr machineMediaOf(kr::test::LoopDevice &loop)
    {
        media::LinuxSourceOptions options;
        options.rescanInterval = 150ms;
        m_media = media::ExtFSMediaController::create(media::makeLinuxDeviceSource(options));
        m_media->setProbeRunner(
            std::make_shared<media::ToolProbeRunner>(media::probeToolPath(KR_SUPPORT_DIR)));
        media::attachDaemonArbitration(m_media);
        const std::string p1 = paths::baseName(loop.partitionPath(1));
        const bool known = pump(
            [&] {
                const media::MediaPtr volume = m_media->mediaWithBSDName(p1);
                return volume && volume->isHFSPlus();
            },
            60s);
        EXPECT_TRUE(known) << p1 << " is not known as an HFS Plus volume";
        return known ? m_media->mediaWithBSDName(loop.name()) : nullptr;
    }
    // Resizes the selected partition to `blocks` through the strip.
    void resizeTo(RepartitionDelegate &pane, int64_t blocks)
    {
        ASSERT_TRUE(pane.tvResizeButton->isEnabled());
        QTest::mouseClick(pane.tvResizeButton, Qt::LeftButton);
        ASSERT_EQ(pane.action(), RepartitionDelegate::Resize) << logText();
        ASSERT_TRUE(pane.inSubview());
        EXPECT_TRUE(pane.resizeToolView->isVisible());
        // The size in GB, a little over the exact blocks (the engine takes
        // whole blocks of it).
        pane.resizeText->selectAll();
        QTest::keyClicks(pane.resizeText,
                         QString::number((double(blocks) * 512 + 100) / 1e9, 'f', 9));
        QTest::keyClick(pane.resizeText, Qt::Key_Return);
        const int endsBefore = ends;
        QTest::mouseClick(pane.startButton, Qt::LeftButton);
        waitForEnds(endsBefore + 1);
        ASSERT_TRUE(pump([&] { return !pane.isBusy() && !pane.engine()->isBusy(); }, 30s));
        EXPECT_TRUE(alerts.empty()) << alerts.front().toStdString();
        EXPECT_FALSE(pane.inSubview());
        EXPECT_EQ(pane.engine()->resultMsg(), "Resize Volume succeeded")
            << pane.engine()->resultInfo().toStdString();
    }
    // One selection, shown one way: the pop-up names the row the pie
    // selects, which is partition `number`, the engine works on it, and no
    // size preview is left over the map.
    void expectOneSelection(RepartitionDelegate &pane, int number)
    {
        const repartition::Rows rows = pane.engine()->volumes();
        const int row = int(pane.pieChart->indexOfSelectedItem());
        ASSERT_TRUE(row >= 0 && size_t(row) < rows.size());
        EXPECT_EQ(rows[size_t(row)].index, number);
        EXPECT_EQ(pane.tvName->currentIndex(), row);
        EXPECT_EQ(pane.tvName->currentText().toStdString(), rows[size_t(row)].displayName);
        EXPECT_EQ(pane.engine()->selectedRow(), row);
        EXPECT_TRUE(!pane.pieChart->sliceView() || pane.pieChart->sliceView()->isHidden())
            << "a size preview is left over the map";
    }
    // Until p1's row is selected and offered for Resize again: its new
    // medium has been probed.
    bool resizeOfferedFor(RepartitionDelegate &pane, int number)
    {
        return pump(
            [&] {
                const repartition::Rows rows = pane.engine()->volumes();
                const int row = int(pane.pieChart->indexOfSelectedItem());
                return row >= 0 && size_t(row) < rows.size() && rows[size_t(row)].index == number
                       && pane.tvResizeButton->isEnabled();
            },
            60s);
    }
};

TEST_F(RepartitionPaneResize, ShrinkAndGrowThroughThePanesButtons)
{
    for (const char *program : {"blkid", "partx"})
        if (::kr::test::whyNoProgram(program))
            GTEST_SKIP() << program << " is not installed";
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    HfsInFirst p1;
    ASSERT_NO_FATAL_FAILURE(putHfsInFirst(*loop, "Sizes", p1));
    ASSERT_TRUE(launch({KR_SUPPORT_DIR "/krfs"}));

    QWidget view;
    view.resize(700, 360);
    RepartitionDelegate pane(&view);
    std::vector<QString> questions;
    pane.ask = [&](const QString &title, const QString &, const QString &, const QString &) {
        questions.push_back(title);
        return false;
    };
    // The sheet asks once for each resize; its OK button carries the
    // operation's name.
    std::vector<std::string> confirmations;
    KROperationController::setConfirmationSheet(
        [&confirmations](const ConfirmQuestion &question) -> std::optional<int> {
            confirmations.push_back(question.okTitle.toStdString());
            return 1;
        });
    view.show();
    ASSERT_NO_FATAL_FAILURE(choose(pane, machineMediaOf(*loop)));

    auto expectVolume = [&](const char *step, int64_t size) {
        SCOPED_TRACE(step);
        expectHfsInFirst(*loop, p1, [size](int64_t rowSize) { EXPECT_EQ(rowSize, size); });
    };

    // Shrink by 8 MiB: the file system first, then the entry.
    const int64_t shrunk = kFirstSize - 8 * kCheckMiB;
    clickRow(pane, 1);
    ASSERT_TRUE(resizeOfferedFor(pane, 1)) << logText();
    resizeTo(pane, shrunk);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(confirmations, std::vector<std::string>{"Resize Volume"});
    // 32 MiB free after it: a new volume is offered there (and declined).
    EXPECT_EQ(questions, std::vector<QString>{"Add a New Volume?"});
    expectVolume("shrunk", shrunk);
    // The entry made again is a new medium, probed under the claim.
    ASSERT_TRUE(resizeOfferedFor(pane, 1)) << "Resize is no longer offered\n" << logText();
    expectOneSelection(pane, 1);

    // Grow by 12 MiB into the space after it: the entry first.
    const int64_t grown = kFirstSize + 4 * kCheckMiB;
    resizeTo(pane, grown);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_EQ(confirmations, (std::vector<std::string>{"Resize Volume", "Resize Volume"}));
    expectVolume("grown", grown);
    EXPECT_TRUE(resizeOfferedFor(pane, 1)) << "Resize is no longer offered\n" << logText();
    expectOneSelection(pane, 1);
    close(pane, loop->name());
    expectVolume("released", grown);
    ASSERT_TRUE(loop->removePartitions());
}

// A volume inside an HFS wrapper: Resize first asks to convert it, the
// wrapper comes off through the daemon (the entry now begins at the plain
// volume), and Resize then grows the plain volume. Checked from outside
// after each step: sfdisk, sgdisk -v, the builder's verifier, blkid.
TEST_F(RepartitionPaneResize, AWrappedVolumeIsConvertedThenResized)
{
    for (const char *program : {"blkid", "partx"})
        if (::kr::test::whyNoProgram(program))
            GTEST_SKIP() << program << " is not installed";
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    const std::string node = loop->partitionPath(1);
    const std::string recipe = m_root.file("recipe");
    ASSERT_TRUE(writeFileAtomic(recipe,
                                "volume wrapper name=\"Wrapped\" block-size=4096\n"
                                "file /a data=seed:1:300000\n"
                                "file /b data=seed:2:200000 pieces=2\n"));
    auto built = runCommand(std::string(KR_NEWFS_HFS) + " --recipe " + recipe + " " + node);
    ASSERT_TRUE(built.ok()) << built.out << built.err;
    const auto before = sfdiskRows(loop->path());
    ASSERT_EQ(before.size(), 2u);
    ASSERT_TRUE(launch({KR_SUPPORT_DIR "/krfs"}));

    std::vector<ConfirmQuestion> questions;
    KROperationController::setConfirmationSheet([&](const ConfirmQuestion &question) {
        questions.push_back(question);
        return 1;
    });
    std::vector<KREmbeddingHFSStripper::Alert> stripAlerts;
    KREmbeddingHFSStripper::setAlertPresenter(
        [&](const KREmbeddingHFSStripper::Alert &alert) { stripAlerts.push_back(alert); });
    struct Restore
    {
        ~Restore()
        {
            KROperationController::setConfirmationSheet({});
            KREmbeddingHFSStripper::setAlertPresenter({});
        }
    } restore;

    QWidget view;
    view.resize(700, 360);
    RepartitionDelegate pane(&view);
    pane.ask
        = [](const QString &, const QString &, const QString &, const QString &) { return false; };
    view.show();
    const media::MediaPtr disk = machineMediaOf(*loop);
    ASSERT_TRUE(disk);
    const media::MediaPtr wrapped = m_media->mediaWithBSDName(paths::baseName(node));
    ASSERT_TRUE(wrapped && wrapped->isEmbeddedHFSPlus())
        << "the wrapped volume is not known as one";
    ASSERT_NO_FATAL_FAILURE(choose(pane, disk));

    // Resize on the wrapped volume: the question, then the conversion.
    clickRow(pane, 1);
    ASSERT_TRUE(resizeOfferedFor(pane, 1)) << logText();
    QTest::mouseClick(pane.tvResizeButton, Qt::LeftButton);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "Convert Volume?");
    EXPECT_EQ(questions[0].okTitle, "Convert");
    EXPECT_NE(questions[0].message.indexOf("Resize cannot be used"), -1)
        << questions[0].message.toStdString();
    ASSERT_TRUE(pump([&] { return !stripAlerts.empty(); }, 120s)) << logText();
    EXPECT_EQ(stripAlerts[0].title, "Volume Conversion Successful")
        << stripAlerts[0].message.toStdString();
    EXPECT_FALSE(pane.inSubview());

    const auto stripped = sfdiskRows(loop->path());
    ASSERT_EQ(stripped.size(), 2u);
    EXPECT_GT(stripped[0].start, before[0].start);
    EXPECT_LE(stripped[0].start + stripped[0].size, before[0].start + before[0].size);
    EXPECT_EQ(stripped[0].uuid, before[0].uuid);
    EXPECT_EQ(stripped[1], before[1]);
    auto checked = hfstest::verifyVolume(node);
    EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
    EXPECT_EQ(runCommand("blkid -p -o value -s TYPE " + node).out, "hfsplus\n");

    // Now a plain volume: Resize grows it by 4 MiB.
    ASSERT_TRUE(pump(
        [&] {
            const media::MediaPtr volume = m_media->mediaWithBSDName(paths::baseName(node));
            return volume && volume->isHFSPlus() && !volume->isEmbeddedHFSPlus();
        },
        60s))
        << logText();
    ASSERT_TRUE(pump(
        [&] {
            for (const auto &row : pane.manager()->volumeList())
                if (row.index == 1 && row.start == stripped[0].start)
                    return true;
            return false;
        },
        60s))
        << "the map is not shown again\n"
        << logText();
    clickRow(pane, 1);
    ASSERT_TRUE(resizeOfferedFor(pane, 1)) << logText();
    const int64_t grown = stripped[0].size + 4 * kCheckMiB;
    resizeTo(pane, grown);
    if (HasFatalFailure())
        return;
    // The plain volume is not offered a conversion again.
    EXPECT_EQ(std::count_if(questions.begin(),
                            questions.end(),
                            [](const ConfirmQuestion &q) { return q.title == "Convert Volume?"; }),
              1);
    close(pane, loop->name());
    const auto after = sfdiskRows(loop->path());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].start, stripped[0].start);
    EXPECT_EQ(after[0].size, grown);
    EXPECT_EQ(after[1], before[1]);
    auto verify = runCommand("sgdisk -v " + loop->path());
    EXPECT_TRUE(verify.ok() && verify.out.find("No problems found") != std::string::npos)
        << verify.out;
    checked = hfstest::verifyVolume(node);
    EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
    EXPECT_EQ(runCommand("blkid -p -o value -s TYPE " + node).out, "hfsplus\n");
    EXPECT_EQ(runCommand("blkid -p -o value -s LABEL " + node).out, "Wrapped\n");
    ASSERT_TRUE(loop->removePartitions());
}

} // namespace
} // namespace kr::tools::test
