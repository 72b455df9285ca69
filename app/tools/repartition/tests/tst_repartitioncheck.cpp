// The repartition engine end to end: korvaned on loop devices made by the
// test, the engine claiming the disk and editing its map, each result checked
// from outside (sfdisk, sgdisk -v, e2fsck, cmp of the partition's bytes). A
// shift that fails half way on a disk with unreadable or unwritable sectors
// leaves the entry and every byte where they were.

#include "app/tools/engines/defragmentcontroller.h"
#include "app/tools/repartition/repartitioncontroller.h"
#include "enginecheck.h"
#include "forkhashes.h"
// Adjacent string literals join at compile time, so KR_SUPPORT_DIR has to be a string literal; a
// variable or a function call would not compile here or in the launch lists that use this macro.
#define KR_NEWFS_HFS KR_SUPPORT_DIR "/newfs_hfs"
// Serves as the check command of the Apple_HFS case in LayoutCheck, where a space and the
// partition's node are appended to it.
#define KR_HFSVERIFY KR_BINARY_DIR "/platform/hfsbuild/hfsverify"
#include "media/mediaarbitration.h"
#include "media/naming.h"
#include "tests/support/faultydisk.h"
#include "tests/support/skip.h"
#include "tools/hfs/tests/hfsfixture.h"

#include <QRegularExpression>

#include <map>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using kr::test::runCommand;
using kr::test::shellQuote;

// A block is 512 bytes, so 2048 of them are 1048576 bytes. Starts and sizes in these tests are in
// blocks, while the engine's shift limits are in bytes and its resize takes GB, so watch for the
// factor 512 at those borders.
constexpr int64_t kMiB = 2048; // blocks
// The layout: p1 (40 MiB of pattern), 24 MiB free, p2 (48 MiB ext4), free.
constexpr int64_t kP1Start = 2048, kP1Size = 40 * kMiB;
// Worked out: p1 covers blocks 2048 to 83967, the gap is 49152 blocks, p2 starts at 133120 and
// ends before 231424. On the 160 MiB image (327680 blocks) that leaves about 47 MiB free after p2.
constexpr int64_t kP2Start = kP1Start + kP1Size + 24 * kMiB, kP2Size = 48 * kMiB;

// Stands in for the tool's pane: it records what the engine reports, so a test can wait for the
// end with pump and then compare titles, messages and action numbers. It must outlive the engine,
// which is given a plain pointer to it.
struct Pane : RepartitionEngineDelegate
{
    // One entry for each reported end. Tests wait for this to become non-empty and then require
    // exactly one, so it has to be cleared before a second operation on the same engine.
    std::vector<RecordingPane::Finish> finishes;
    // The action numbers in the order they were set. Comparing the whole vector with {9}, {11} or
    // {13} also shows that the action was set exactly once.
    std::vector<int> completed;
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &title) override
    {
        finishes.push_back({success, message, title, false});
    }
    void reinitializeOperation() override {}
    void setCompletedAction(int action) override { completed.push_back(action); }
    // Answers with the latest number set, or 0 as long as nothing has been completed.
    int completedAction() const override { return completed.empty() ? 0 : completed.back(); }
    void mediaFailure() override { ++failures; }
    void unmountAllDidCompleteFor(const media::MediaPtr &, bool failed) override
    {
        // Sticky: once one unmount has failed, a later success does not clear the flag.
        unmountFailed = unmountFailed || failed;
    }
    void doDefrag() override
    {
        ++defrags;
        // Calling an empty std::function throws std::bad_function_call, so without a hook the
        // request is just counted and no defragmenter is started.
        if (onDefrag)
            onDefrag();
    }
    int failures = 0;
    int defrags = 0;
    bool unmountFailed = false;
    // Set by the test that shrinks through a defragmentation; it creates and starts the second
    // engine from inside the callback.
    std::function<void()> onDefrag;
};

// The Defragment tool's pane as it runs for a resize: not started by the user.
struct ResizeDefragPane : DefragEngineDelegate
{
    std::vector<RecordingPane::Finish> finishes;
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &title) override
    {
        finishes.push_back({success, message, title, false});
    }
    void reinitializeOperation() override {}
    // Tells the defragmenter that another engine asked for the run; this is the one answer in
    // which this pane takes a side.
    bool isRunByUser() const override { return false; }
};

// One partition as sfdisk -J lists it.
struct SfRow
{
    int number = 0;
    int64_t start = 0, size = 0;
    std::string type, uuid;
    // Compares all five fields, so an EXPECT_EQ of two listings covers number, start, size, type
    // and unique GUID of each row and their order as well.
    bool operator==(const SfRow &) const = default;
};

// GoogleTest prints a row through this operator when a comparison fails, for example
// "2:133120+98304 type uuid". Without it the output would be raw bytes.
std::ostream &operator<<(std::ostream &out, const SfRow &r)
{
    return out << r.number << ":" << r.start << "+" << r.size << " " << r.type << " " << r.uuid;
}

// Reads the map from the disk itself, without the engine. Python turns the JSON into one line of
// five words per partition and takes the number from the digits at the end of the node, so
// /dev/loop0p2 gives 2. A table without partitions gives no rows.
std::vector<SfRow> sfdisk(const std::string &dev)
{
    auto r
        = runCommand("sfdisk -J " + shellQuote(dev)
                     + " | python3 -c 'import json,sys,re\n"
                       "for p in json.load(sys.stdin)[\"partitiontable\"].get(\"partitions\",[]):\n"
                       "  n=int(re.search(r\"(\\d+)$\",p[\"node\"]).group(1))\n"
                       "  print(n,p[\"start\"],p[\"size\"],p[\"type\"],p[\"uuid\"])'");
    // Not fatal: after a failed listing the caller gets whatever rows were read, perhaps none, so
    // the number of rows should be asserted before one is indexed. If sfdisk prints nothing,
    // json.load raises and the pipe fails too.
    EXPECT_TRUE(r.ok()) << r.err;
    std::vector<SfRow> rows;
    std::istringstream in(r.out);
    // A row is kept when all five words could be read; the end of the text, or a line cut short,
    // ends the loop.
    for (SfRow row; in >> row.number >> row.start >> row.size >> row.type >> row.uuid;)
        rows.push_back(row);
    return rows;
}

// The usual order in a test is layOut, copies of the bytes, launch, mediaOf, takeOver, the
// operation, waitForEnd, close, and then the checks from outside. The copies come before the
// engine claims the disk, and the partition nodes are removed before the loop device goes.
class RepartitionCheck : public EngineCheck
{
protected:
    void SetUp() override
    {
        EngineCheck::SetUp();
        // A GTEST_SKIP in the base class returns from the base's SetUp alone; without this test
        // the rest would run for a test that is already skipped.
        if (IsSkipped())
            return;
        // The skip leaves SetUp before the hooks below are set. TearDown runs all the same, which
        // does no harm as it clears the alert hook.
        for (const char *program : {"sgdisk", "sfdisk", "mkfs.ext4", "e2fsck", "cmp"})
            if (::kr::test::whyNoProgram(program))
                GTEST_SKIP() << program << " is not installed";
        // The hook is static and captures this fixture, so it must be cleared in TearDown or it
        // would point to a destroyed object. It answers 0 at once, so no alert waits for a user,
        // and it keeps the text for the tests.
        KRRepartitionController::setAlertHook(
            [this](const QString &title, const QString &message, const QStringList &) {
                alerts.push_back(title + ": " + message);
                return 0;
            });
        // The confirmation sheet is static too. Clearing it here means a test starts without one
        // left by an earlier test that stopped at a failed assertion.
        KROperationController::setConfirmationSheet({});
    }
    void TearDown() override
    {
        KRRepartitionController::setAlertHook({});
        EngineCheck::TearDown();
    }

    // The GPT layout and file systems on `loop`, p2 of the type `p2Type`
    // (an sgdisk type code) from block `p2Start`; the files' hashes are kept.
    void layOut(kr::test::LoopDevice &loop,
                const std::string &p2Type = "0700",
                int64_t p2Start = kP2Start)
    {
        // The "-a 8" matters for p2Start: with sgdisk's usual alignment of 2048 sectors a start of
        // 84992, which is 41.5 MiB, would be moved up to 86016. 84992 is a multiple of 8 and
        // stays. A size such as "+98304" without a unit counts sectors.
        const std::string dev = loop.path();
        auto made
            = runCommand("sgdisk -o -a 8 -n 1:" + std::to_string(kP1Start) + ":+"
                         + std::to_string(kP1Size) + " -t 1:AF00 -n 2:" + std::to_string(p2Start)
                         + ":+" + std::to_string(kP2Size) + " -t 2:" + p2Type + " " + dev);
        ASSERT_TRUE(made.ok()) << made.err;
        // The nodes have to exist before the next commands, which write to partitionPath(1) and
        // partitionPath(2).
        auto parts = loop.addPartitions();
        ASSERT_TRUE(parts) << parts.error().describe();
        // p1: a pattern; p2: ext4 with files near its start.
        ASSERT_TRUE(runCommand("head -c 40M /dev/urandom | dd of=" + loop.partitionPath(1)
                               + " bs=1M iflag=fullblock oflag=direct status=none")
                        .ok());
        ASSERT_TRUE(runCommand("mkfs.ext4 -q -F -b 4096 -L ShiftMe " + loop.partitionPath(2)).ok());
        // The directory is made here and used again by expectExt4Intact, which does not create it.
        // The checksums are taken from inside the mount with bare file names, so that "sha256sum
        // -c" finds the files when it is run inside a later mount.
        const std::string mnt = m_root.file("mnt");
        ASSERT_TRUE(runCommand("mkdir -p " + mnt + " && mount " + loop.partitionPath(2) + " " + mnt
                               + " && for i in 1 2 3 4 5; do head -c 1M /dev/urandom > " + mnt
                               + "/f$i; done && (cd " + mnt + " && sha256sum f1 f2 f3 f4 f5 > "
                               + m_root.file("sums") + ") && umount " + mnt)
                        .ok());
    }

    // The bytes of `count` blocks from `start` into `file`.
    void copyRegion(const std::string &dev, int64_t start, int64_t count, const std::string &file)
    {
        // Skip and count are in 512-byte blocks to match the map. Direct reads go past the page
        // cache, so what is compared is what the device returns and not pages cached before the
        // engine wrote.
        auto r = runCommand("dd if=" + dev + " of=" + file + " bs=512 skip=" + std::to_string(start)
                            + " count=" + std::to_string(count) + " iflag=direct status=none");
        ASSERT_TRUE(r.ok()) << r.err;
    }

    // Writes the present bytes next to the kept copy and compares the two files. cmp also fails
    // when one file is shorter, so a truncated read does not pass as equal. A read error is
    // recorded by copyRegion itself.
    bool sameRegion(const std::string &dev, int64_t start, int64_t count, const std::string &file)
    {
        const std::string now = file + ".now";
        copyRegion(dev, start, count, now);
        return runCommand("cmp " + now + " " + file).ok();
    }

    // The partition's file system: clean, and every file as it was.
    void expectExt4Intact(const std::string &node)
    {
        // The -f forces a full check even if the file system is marked clean; -n answers no to
        // each question and leaves the volume unwritten.
        auto fsck = runCommand("e2fsck -fn " + node);
        EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
        const std::string mnt = m_root.file("mnt");
        // Mounted read-only so that the check does not alter what it checks. The status is saved
        // in r before umount, or a successful umount would hide a wrong checksum; if the mount
        // fails, r holds that failure.
        auto sums
            = runCommand("mount -o ro " + node + " " + mnt + " && (cd " + mnt + " && sha256sum -c "
                         + m_root.file("sums") + "); r=$?; umount " + mnt + "; exit $r");
        EXPECT_TRUE(sums.ok()) << sums.out << sums.err;
    }

    // The media list of `loop` with two partitions.
    media::MediaPtr mediaOf(kr::test::LoopDevice &loop)
    {
        // A made-up device list: the disk and two partitions under the loop device's real names.
        // The partitions get the same type GUID here whatever type layOut wrote, so the types the
        // tests compare come from the map on the disk.
        Value::Array devices{media::test::fakeDevice(
            loop.name(), 250, 1ull << 30, media::test::fakeDisk("GUID_partition_scheme", false))};
        for (int i = 1; i <= 2; ++i)
            devices.push_back(media::test::fakeDevice(
                paths::baseName(loop.partitionPath(i)),
                uint32_t(250 + i),
                1ull << 25,
                media::test::fakePart("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
                {{"parent", Value(loop.name())}}));
        // With no mounts in the list, the controller sees no mounted volume on this disk.
        auto source = media::FakeDeviceSource::fromValue(Value::dictionary(
            {{"devices", Value(std::move(devices))}, {"mounts", Value::array({})}}));
        if (!source)
            return nullptr;
        // Kept in the fixture because takeOver hands it to the engine. The order counts: the first
        // listing must be done before the disk can be looked up by name, and the arbitration is
        // attached before an engine asks for a claim.
        m_media = media::ExtFSMediaController::create(std::move(*source));
        pump([&] { return m_media->initialListingDone(); }, 20s);
        media::attachDaemonArbitration(m_media);
        // May be null, as may the early return above; takeOver asserts on the pointer, so a failed
        // lookup ends there.
        return m_media->mediaWithBSDName(loop.name());
    }

    // Until nothing holds the disk (the tools the test ran have let it go).
    static bool waitUntilFree(const std::string &disk)
    {
        // On a block device, O_EXCL without O_CREAT fails while the disk is mounted or held
        // exclusively by someone else. The descriptor is closed within the same try, so the probe
        // does not become a holder. False means it was still held after 30 s.
        return pump(
            [&] {
                const int fd = ::open(("/dev/" + disk).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
                return fd >= 0;
            },
            30s);
    }

    // The engine on the disk, its map loaded; the row of partition `number`
    // selected.
    void takeOver(KRRepartitionController &engine, Pane &pane, const media::MediaPtr &disk)
    {
        ASSERT_TRUE(disk);
        // The engine claims the disk as a whole, so a tool from the set-up that still has it open
        // would make the claim fail. Waiting here keeps that race out of the test.
        ASSERT_TRUE(waitUntilFree(disk->bsdName()));
        engine.setMediaController(m_media);
        // The delegate and the device are set before initInternals and windowDidLoad, after which
        // the engine begins to report and to claim.
        engine.setDelegate(&pane);
        engine.setDevice(disk);
        engine.initInternals();
        engine.windowDidLoad();
        // Having the disk is not enough: while the engine is busy its rows cannot be relied on, so
        // both conditions are awaited before a row is looked up.
        ASSERT_TRUE(pump([&] { return engine.hasTakenOver() && !engine.isBusy(); }, 30s))
            << "the engine did not take the disk over: taken " << engine.hasTakenOver() << " busy "
            << engine.isBusy() << " action " << engine.action() << "\n"
            << logText();
        ASSERT_FALSE(engine.volumes().empty()) << "no rows";
    }
    // Finds the table row of a partition number. The two differ because free space has rows of its
    // own: the gap between p1 and p2 pushes p2 further down. The row has to be looked up again
    // after an edit, as rows can appear or go.
    int rowOf(const KRRepartitionController &engine, int number)
    {
        for (size_t i = 0; i < engine.volumes().size(); ++i)
            if (engine.volumes()[i].index == number)
                return int(i);
        // Records a failure but does not stop the test; the caller receives -1.
        ADD_FAILURE() << "no row for partition " << number;
        return -1;
    }
    // Closes the engine; its claim is released once a later request of the
    // same connection has been answered.
    void close(KRRepartitionController &engine)
    {
        // The name and the claim are read before the engine closes, so the wait below has a name
        // to probe and the failure message can tell the state from before the release.
        const std::string disk = engine.device() ? engine.device()->bsdName() : std::string();
        const bool claimedBefore = engine.device() && engine.device()->claimedByApplication();
        engine.windowWillClose(nullptr);
        // The daemon lets the disk go after the release reached it: then the
        // disk opens exclusively.
        EXPECT_TRUE(waitUntilFree(disk))
            << "the daemon still holds " << disk << " claimed before " << claimedBefore << "\n"
            << runCommand("for f in /proc/[0-9]*/fd/*; do l=$(readlink $f); case $l in *" + disk
                          + "*) echo $f $l;; esac; done; cat /sys/block/" + disk
                          + "/holders/* 2>&1; ls /sys/block/" + disk + "/")
                   .out
            << logText();
    }
    void waitForEnd(Pane &pane)
    {
        // Returns at once if an old entry is still in finishes, which is why tests with several
        // operations clear it first. The long limit allows for copying whole partitions.
        ASSERT_TRUE(pump([&] { return !pane.finishes.empty(); }, 300s)) << "no end";
    }

    void shiftUpOverItsOldPlace(const std::string &p2Type);

    // One "title: message" string for each alert the engine raised, in order.
    std::vector<QString> alerts;
};

// sgdisk -i's line starting with `label` for partition `number`.
std::string sgdiskInfo(const std::string &dev, int number, const std::string &label)
{
    // Returns the whole line, label included. The tests compare the line before and after an edit
    // as text, so the type's name as sgdisk prints it is compared along with the GUID.
    auto r = runCommand("sgdisk -i " + std::to_string(number) + " " + shellQuote(dev));
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(label, 0) == 0)
            return line;
    // An empty string means that no line had the label; callers that keep the line for later
    // assert that it is not empty, or two missing lines would compare as equal.
    return {};
}

// The GUID table's partition names by number, as sgdisk -p lists them.
std::map<int, std::string> gptNames(const std::string &dev)
{
    auto r = runCommand("sgdisk -p " + shellQuote(dev));
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    std::map<int, std::string> names;
    std::istringstream in(r.out);
    // sgdisk prints facts about the disk before the table; lines up to the heading that starts
    // with "Number" are passed over.
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Number", 0) == 0) {
            inTable = true;
            continue;
        }
        std::istringstream fields(line);
        int number = 0;
        // A row reads like "1 2048 83967 40.0 MiB AF00 Mac Volume": the size takes two words,
        // number and unit, so the code is the sixth word and the name is what follows.
        std::string start, end, size, unit, code, name;
        if (!inTable || !(fields >> number >> start >> end >> size >> unit >> code))
            continue;
        // The rest of the line is taken whole because a name may contain spaces, as "Mac Volume"
        // does.
        std::getline(fields, name);
        // For an entry without a name find_first_not_of gives npos; the minimum brings that down
        // to the string's length, and the name becomes empty.
        name.erase(0, std::min(name.size(), name.find_first_not_of(' ')));
        names[number] = name;
    }
    return names;
}

// An overlapping shift up of the ext4 partition p2, of the sgdisk type
// `p2Type`: the entry moves with its size, type and unique GUID, the bytes
// with it.
void RepartitionCheck::shiftUpOverItsOldPlace(const std::string &p2Type)
{
    // Shared by the tests for two partition types. p2 moves from block 133120 to 83968, the block
    // right after p1, by 49152 blocks. That is less than its 98304 blocks, so blocks 133120 to
    // 182271 belong to both the old and the new place.
    const std::string image = m_root.file("disk.img");
    // A sparse file: it has its full length of 327680 blocks but takes up space as blocks are
    // written.
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop, p2Type);
    const std::string typeLine = sgdiskInfo(loop->path(), 2, "Partition GUID code:");
    const std::string uniqueLine = sgdiskInfo(loop->path(), 2, "Partition unique GUID:");
    ASSERT_FALSE(typeLine.empty());
    ASSERT_FALSE(uniqueLine.empty());
    const auto before = sfdisk(loop->path());
    ASSERT_EQ(before.size(), 2u);
    const std::string copy = m_root.file("p2.bin");
    // The reference for the moved bytes, taken before the engine runs and at the old start.
    copyRegion(loop->path(), kP2Start, kP2Size, copy);

    ASSERT_TRUE(launch({}));
    // Declared before the engine and so destroyed after it; the engine holds a pointer to it
    // through setDelegate.
    Pane pane;
    KRRepartitionController engine;
    takeOver(engine, pane, mediaOf(*loop));
    engine.setSelectedRow(rowOf(engine, 2));
    // The refusal's reason comes as an alert, so the last one is printed on failure, if there is
    // one.
    ASSERT_TRUE(engine.prepareShift()) << (alerts.empty() ? "" : alerts.back().toStdString());
    // The limit is in bytes: 49152 blocks are 25165824 bytes, the whole gap between p1 and p2.
    EXPECT_EQ(engine.shiftLimits().maxShiftUp, 24 * kMiB * 512);
    engine.shiftUp();
    waitForEnd(pane);
    // Exactly one end: a second report would mean the engine finished the same job twice.
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    EXPECT_EQ(pane.finishes[0].title, "Shift Volume succeeded");
    // The engine gives up the disk before the outside tools look at it, so they see the final
    // state and the nodes can be made anew.
    close(engine);

    const auto after = sfdisk(loop->path());
    ASSERT_EQ(after.size(), 2u);
    // The whole row of p1 is compared; it now touches p2's new start and must not have been
    // changed.
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1].start, kP2Start - 24 * kMiB);
    EXPECT_EQ(after[1].size, kP2Size);
    EXPECT_EQ(after[1].uuid, before[1].uuid);
    // Both the exit status and the sentence are required, so a run that reports problems and still
    // exits with 0 does not pass.
    auto verify = runCommand("sgdisk -v " + loop->path());
    EXPECT_TRUE(verify.ok() && verify.out.find("No problems found") != std::string::npos)
        << verify.out;
    EXPECT_EQ(sgdiskInfo(loop->path(), 2, "Partition GUID code:"), typeLine);
    EXPECT_EQ(sgdiskInfo(loop->path(), 2, "Partition unique GUID:"), uniqueLine);
    EXPECT_TRUE(sameRegion(loop->path(), kP2Start - 24 * kMiB, kP2Size, copy));
    // The partition nodes are made again from the map on the disk. Otherwise the file system check
    // could read p2 through a node that still describes the old start.
    ASSERT_TRUE(loop->removePartitions());
    ASSERT_TRUE(loop->addPartitions());
    expectExt4Intact(loop->partitionPath(2));
    ASSERT_TRUE(loop->removePartitions());
}

TEST_F(RepartitionCheck, ShiftUpOverItsOldPlaceKeepsTheDataAndTheIdentity)
{
    // The type code layOut uses by default, passed here by name to set it against the Linux type
    // in the next test.
    shiftUpOverItsOldPlace("0700");
}

// A Linux file system's partition (a type the map has no name for) is made
// again by its type GUID.
TEST_F(RepartitionCheck, ShiftOfALinuxFileSystemPartitionKeepsItsType)
{
    shiftUpOverItsOldPlace("8300");
}

// Works on p1, whose type AF00 is the one that can be hidden. The same hide call is made twice:
// the first changes the type to the hidden one, the second, on the hidden row, puts it back.
TEST_F(RepartitionCheck, HideAndRevealChangeOnlyTheType)
{
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    const auto before = sfdisk(loop->path());
    ASSERT_EQ(before.size(), 2u);
    const std::string copy = m_root.file("p1.bin");
    // The full 40 MiB of the random pattern, so a write anywhere inside the partition during hide
    // or reveal would show.
    copyRegion(loop->path(), kP1Start, kP1Size, copy);

    ASSERT_TRUE(launch({}));
    Pane pane;
    KRRepartitionController engine;
    takeOver(engine, pane, mediaOf(*loop));
    engine.setSelectedRow(rowOf(engine, 1));
    // The hide is prepared; the reveal further down goes straight to hide on the hidden row.
    ASSERT_TRUE(engine.prepareHide());
    engine.hide();
    waitForEnd(pane);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    const auto hidden = sfdisk(loop->path());
    ASSERT_EQ(hidden.size(), 2u);
    // The type is the one field of p1 that may differ; the lines below hold the others and the
    // whole of p2 to their old values.
    EXPECT_NE(hidden[0].type, before[0].type);
    EXPECT_EQ(hidden[0].uuid, before[0].uuid);
    EXPECT_EQ(hidden[0].start, before[0].start);
    EXPECT_EQ(hidden[0].size, before[0].size);
    EXPECT_EQ(hidden[1], before[1]);

    // Without the clear, waitForEnd would return at once with the first result, and without the
    // wait for idle the second hide could meet an engine still at work on the first.
    pane.finishes.clear();
    ASSERT_TRUE(pump([&] { return !engine.isBusy(); }, 10s));
    // Selected anew by partition number, as the table is read afresh after the edit.
    engine.setSelectedRow(rowOf(engine, 1));
    ASSERT_EQ(engine.volumes()[size_t(rowOf(engine, 1))].type, "Hidden_HFS");
    engine.hide(); // a hidden row is revealed
    waitForEnd(pane);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_EQ(pane.finishes[0].title, "Reveal Volume succeeded");
    close(engine);
    const auto revealed = sfdisk(loop->path());
    // Compares the complete listings, so the reveal must restore exactly the old type GUID and not
    // merely some visible type.
    EXPECT_EQ(revealed, before);
    EXPECT_TRUE(runCommand("sgdisk -v " + loop->path()).ok());
    EXPECT_TRUE(sameRegion(loop->path(), kP1Start, kP1Size, copy));
    ASSERT_TRUE(loop->removePartitions());
}

// p1 moves from block 2048 to 51200 and then ends at 133120, exactly where p2 begins. The move of
// 49152 blocks is shorter than its 81920, so a plain copy from the front would overwrite source
// blocks 51200 to 83967 before they were read.
TEST_F(RepartitionCheck, ShiftDownIntoTheGapAfterKeepsTheDataAndTheIdentity)
{
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    const auto before = sfdisk(loop->path());
    ASSERT_EQ(before.size(), 2u);
    const std::string copy = m_root.file("p1.bin");
    copyRegion(loop->path(), kP1Start, kP1Size, copy);

    ASSERT_TRUE(launch({}));
    Pane pane;
    KRRepartitionController engine;
    takeOver(engine, pane, mediaOf(*loop));
    engine.setSelectedRow(rowOf(engine, 1));
    ASSERT_TRUE(engine.prepareShift());
    // The same gap as in the shift up, seen from the other side: 49152 blocks or 25165824 bytes.
    EXPECT_EQ(engine.shiftLimits().maxShiftDown, 24 * kMiB * 512);
    engine.shiftDown();
    waitForEnd(pane);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    EXPECT_EQ(pane.finishes[0].title, "Shift Volume succeeded");
    // A finished shift sets action 9 once; a failed one sets none, which FailedShiftCheck tests.
    EXPECT_EQ(pane.completed, std::vector<int>{9});
    close(engine);

    const auto after = sfdisk(loop->path());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].start, kP1Start + 24 * kMiB);
    EXPECT_EQ(after[0].size, kP1Size);
    EXPECT_EQ(after[0].uuid, before[0].uuid);
    EXPECT_EQ(after[0].type, before[0].type);
    // p2 now follows p1 without a gap, so an entry or a copy one block too long would touch it.
    EXPECT_EQ(after[1], before[1]);
    auto verify = runCommand("sgdisk -v " + loop->path());
    EXPECT_TRUE(verify.ok() && verify.out.find("No problems found") != std::string::npos)
        << verify.out;
    EXPECT_TRUE(sameRegion(loop->path(), kP1Start + 24 * kMiB, kP1Size, copy));
    ASSERT_TRUE(loop->removePartitions());
    ASSERT_TRUE(loop->addPartitions());
    // p2 was not moved, but the end of the copied p1 lies right before it, so its files are
    // checked too.
    expectExt4Intact(loop->partitionPath(2));
    ASSERT_TRUE(loop->removePartitions());
}

// The reset writes a new map over the same disk. Comparing the listings covers the unique GUIDs,
// which a newly made entry would otherwise get at random.
TEST_F(RepartitionCheck, ResetRebuildsTheMapWithEveryEntryAsItWas)
{
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    const auto before = sfdisk(loop->path());
    ASSERT_EQ(before.size(), 2u);
    const std::string copy = m_root.file("disk.bin");
    // From the start of p1 to the end of p2 in one piece, 229376 blocks or 112 MiB. The gap is
    // included, so a stray write between the partitions would show as well.
    copyRegion(loop->path(), kP1Start, kP2Start + kP2Size - kP1Start, copy);

    ASSERT_TRUE(launch({}));
    Pane pane;
    KRRepartitionController engine;
    takeOver(engine, pane, mediaOf(*loop));
    ASSERT_TRUE(engine.prepareReset());
    engine.reset();
    // The pane still gets its end, so this wait works as elsewhere; the title is then looked for
    // among the alerts.
    waitForEnd(pane);
    // A reset's success is the engine's own alert.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].startsWith("Reset Partition Map succeeded")) << alerts[0].toStdString();
    close(engine);

    EXPECT_EQ(sfdisk(loop->path()), before);
    auto verify = runCommand("sgdisk -v " + loop->path());
    EXPECT_TRUE(verify.ok() && verify.out.find("No problems found") != std::string::npos)
        << verify.out;
    EXPECT_TRUE(sameRegion(loop->path(), kP1Start, kP2Start + kP2Size - kP1Start, copy));
    ASSERT_TRUE(loop->removePartitions());
    ASSERT_TRUE(loop->addPartitions());
    expectExt4Intact(loop->partitionPath(2));
    ASSERT_TRUE(loop->removePartitions());
}

// An HFS Plus volume in p1 grown into the gap after it and shrunk back: the
// map first and then the file system, or the other way round; the entry
// keeps its start and unique GUID, the volume passes the builder's verifier
// and every file's bytes stay.
TEST_F(RepartitionCheck, GrowAndShrinkOfAnHfsPlusVolume)
{
    // Runs four operations on one engine with one claim: grow, shrink, a resize to the present
    // size, and a rename. Each starts from the state the one before left, so their order cannot be
    // changed freely.
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    const std::string recipe = m_root.file("recipe");
    // Replaces the random pattern that layOut put into p1. File data is given as seed and length
    // in bytes, so a run produces the same content each time.
    ASSERT_TRUE(writeFileAtomic(recipe,
                                "volume name=\"Grow\" block-size=4096 journal\n"
                                "file /a data=seed:1:300000\n"
                                "file /b data=seed:2:900000 pieces=3\n"
                                "file /c data=seed:3:200000\n"));
    // The builder is given the full name with ".manifest", whereas readManifest takes the base
    // name without it.
    const std::string manifestBase = m_root.file("p1");
    auto built = runCommand(std::string(KR_NEWFS_HFS) + " --recipe " + recipe + " --manifest "
                            + manifestBase + ".manifest " + loop->partitionPath(1));
    ASSERT_TRUE(built.ok()) << built.out << built.err;
    const auto manifest = hfstest::readManifest(manifestBase);
    ASSERT_FALSE(manifest.forks.empty());
    // Read before the engine runs; after each step the same forks are read again and must give the
    // same content.
    const auto contents = hfstest::forkContents(loop->partitionPath(1), manifest);
    const auto before = sfdisk(loop->path());
    ASSERT_EQ(before.size(), 2u);

    // The resizing tests name the krfs helper for the launch, while the tests that merely shift or
    // hide launch with an empty list.
    ASSERT_TRUE(launch({KR_SUPPORT_DIR "/krfs"}));
    Pane pane;
    KRRepartitionController engine;
    takeOver(engine, pane, mediaOf(*loop));

    // The volume as it is after each step, from outside.
    auto expectVolume = [&](int64_t size, const char *step) {
        // Adds the step's name to failures inside the lambda, which is called four times with the
        // same checks.
        SCOPED_TRACE(step);
        const auto rows = sfdisk(loop->path());
        // A failed ASSERT here leaves the lambda, not the test; it guards the indexing of the rows
        // below.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].start, kP1Start);
        EXPECT_EQ(rows[0].size, size);
        EXPECT_EQ(rows[0].uuid, before[0].uuid);
        EXPECT_EQ(rows[0].type, before[0].type);
        EXPECT_EQ(rows[1], before[1]);
        auto verify = runCommand("sgdisk -v " + loop->path());
        EXPECT_TRUE(verify.ok() && verify.out.find("No problems found") != std::string::npos)
            << verify.out;
        const std::string node = loop->partitionPath(1);
        auto checked = hfstest::verifyVolume(node);
        EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
        // With -p blkid probes the device itself and does not answer from its cache, which could
        // still hold an older result.
        EXPECT_EQ(runCommand("blkid -p -o value -s TYPE " + node).out, "hfsplus\n");
        EXPECT_EQ(hfstest::forkContents(node, manifest), contents);
    };
    // A size in GB that makes exactly `blocks` blocks.
    auto gbOf = [](int64_t blocks) { return (double(blocks) * 512 + 100) / 1e9; };
    // 81920 + 32768 = 114688 blocks, which leaves 8 MiB of the gap free. gbOf makes 58720256 + 100
    // bytes of it, or 0.058720356 GB: the extra 100 bytes keep a rounding error in the double from
    // costing a block, and being less than 512 they do not add one.
    const int64_t grown = kP1Size + 16 * kMiB;

    engine.setSelectedRow(rowOf(engine, 1));
    ASSERT_TRUE(engine.prepareResize());
    engine.setResize(gbOf(grown));
    engine.resize();
    waitForEnd(pane);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    EXPECT_EQ(pane.finishes[0].title, "Resize Volume succeeded");
    // Growing sets action 11 and the shrink below sets 13, so the number shows which way the
    // engine went.
    EXPECT_EQ(pane.completed, std::vector<int>{11});
    // The checks from outside start when the engine is idle. It keeps its claim meanwhile, so
    // these checks must do no more than read the disk.
    ASSERT_TRUE(pump([&] { return !engine.isBusy(); }, 30s));
    expectVolume(grown, "grown");

    // Both lists start empty for the shrink; otherwise the wait would end at once and the action
    // list would read {11, 13}.
    pane.finishes.clear();
    pane.completed.clear();
    engine.setSelectedRow(rowOf(engine, 1));
    ASSERT_TRUE(engine.prepareResize());
    engine.setResize(gbOf(kP1Size));
    engine.resize();
    waitForEnd(pane);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    EXPECT_EQ(pane.completed, std::vector<int>{13});
    ASSERT_TRUE(pump([&] { return !engine.isBusy(); }, 30s));
    expectVolume(kP1Size, "shrunk");

    // The size it has now: nothing is asked, started or written.
    pane.finishes.clear();
    // Cleared so that an empty finishes list at the end of this step proves that nothing was
    // reported.
    pane.completed.clear();
    int asked = 0;
    // Answers 1, the reply that lets the shrink go on in AShrinkThroughDefragmentNeeded. An
    // unwanted question is therefore counted and agreed to, and a start that follows would show in
    // the checks below.
    KROperationController::setConfirmationSheet([&](const ConfirmQuestion &) {
        ++asked;
        return std::optional<int>(1);
    });
    engine.setSelectedRow(rowOf(engine, 1));
    ASSERT_TRUE(engine.prepareResize());
    engine.setResize(gbOf(kP1Size));
    // False because there is nothing to do. The resize call after it must also be harmless when it
    // is made in spite of that answer.
    EXPECT_FALSE(engine.prepareResize2());
    engine.resize();
    // The sheet refers to the local counter, so it is taken out before the counter goes out of
    // scope.
    KROperationController::setConfirmationSheet({});
    EXPECT_EQ(asked, 0);
    // There is no wait here because no end is expected; the engine must be idle straight after the
    // call.
    EXPECT_FALSE(engine.isBusy());
    EXPECT_TRUE(pane.finishes.empty());
    expectVolume(kP1Size, "unchanged");

    // The volume renamed in place under the engine's claim.
    pane.finishes.clear();
    engine.setSelectedRow(rowOf(engine, 1));
    ASSERT_TRUE(engine.prepareMisc());
    engine.renameVolume("Renamed Volume");
    // The rename has finished when the call returns: the result is read from the engine directly,
    // with no pump and no wait on the pane.
    EXPECT_EQ(engine.resultMsg(), "Rename Volume succeeded") << engine.resultInfo().toStdString();
    EXPECT_EQ(runCommand("blkid -p -o value -s LABEL " + loop->partitionPath(1)).out,
              "Renamed Volume\n");
    // A rename must leave the entry's size, the neighbour and the file contents alone and still
    // pass the verifier.
    expectVolume(kP1Size, "renamed");
    close(engine);
    ASSERT_TRUE(loop->removePartitions());
    ASSERT_TRUE(loop->addPartitions());
    expectExt4Intact(loop->partitionPath(2));
    ASSERT_TRUE(loop->removePartitions());
}

// Partition names of a GUID table: a grown or shrunk partition keeps its
// own, and its neighbour's stays; a partition the engine adds is named after
// its type ("Apple_HFS_Partition"). Checked with sgdisk -p after each step.
TEST_F(RepartitionCheck, ResizeKeepsPartitionNamesAndAnAddedPartitionIsNamed)
{
    // Names live in the GUID table's entries, so an engine that deletes and re-creates an entry
    // while resizing has to carry the name across. The names contain spaces to test that as well.
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    // The kernel's partitions are taken away while sgdisk rewrites the table and added again
    // afterwards from the new one.
    ASSERT_TRUE(loop->removePartitions());
    auto named = runCommand("sgdisk -c '1:Mac Volume' -c '2:Linux Data' " + loop->path());
    ASSERT_TRUE(named.ok()) << named.err;
    ASSERT_TRUE(loop->addPartitions());
    const std::string recipe = m_root.file("recipe");
    ASSERT_TRUE(writeFileAtomic(recipe,
                                "volume name=\"Named\" block-size=4096\n"
                                "file /a data=seed:1:300000\n"));
    auto built = runCommand(std::string(KR_NEWFS_HFS) + " --recipe " + recipe + " "
                            + loop->partitionPath(1));
    ASSERT_TRUE(built.ok()) << built.out << built.err;
    const std::map<int, std::string> asMade{{1, "Mac Volume"}, {2, "Linux Data"}};
    // Makes sure that the names were there before the engine ran; otherwise a later match would
    // prove nothing about keeping them.
    ASSERT_EQ(gptNames(loop->path()), asMade);

    // Both helpers are named: krfs as in the other resizes, and the builder for the volume that is
    // added at the end.
    ASSERT_TRUE(launch({KR_SUPPORT_DIR "/krfs", KR_NEWFS_HFS}));
    Pane pane;
    KRRepartitionController engine;
    takeOver(engine, pane, mediaOf(*loop));
    auto gbOf = [](int64_t blocks) { return (double(blocks) * 512 + 100) / 1e9; };
    struct Step
    {
        const char *what;
        int64_t size;
    };
    // Grows to 114688 blocks first and then shrinks back to 81920; the second step relies on the
    // first, since from the original size it would change nothing.
    for (const Step &s : {Step{"grow", kP1Size + 16 * kMiB}, Step{"shrink", kP1Size}}) {
        SCOPED_TRACE(s.what);
        pane.finishes.clear();
        engine.setSelectedRow(rowOf(engine, 1));
        ASSERT_TRUE(engine.prepareResize());
        engine.setResize(gbOf(s.size));
        engine.resize();
        waitForEnd(pane);
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
        ASSERT_TRUE(pump([&] { return !engine.isBusy(); }, 30s));
        // The size is checked along with the names, so a resize that did nothing could not pass by
        // leaving the names as they were.
        EXPECT_EQ(sfdisk(loop->path())[0].size, s.size);
        EXPECT_EQ(gptNames(loop->path()), asMade);
    }

    // A volume added in the free space after p2.
    pane.finishes.clear();
    // Free space has no partition number to search by, so the row is found by its start: block
    // 231424, right after p2.
    int freeRow = -1;
    for (size_t i = 0; i < engine.volumes().size(); ++i)
        if (engine.volumes()[i].start == kP2Start + kP2Size)
            freeRow = int(i);
    ASSERT_GE(freeRow, 0);
    engine.setSelectedRow(freeRow);
    // The add path goes through prepareAddDelete, prepareAdd and showDelete before the fields are
    // set; showDelete belongs to it despite its name.
    ASSERT_TRUE(engine.prepareAddDelete());
    ASSERT_TRUE(engine.prepareAdd());
    engine.showDelete();
    // In GB, so 30000000 bytes or about 28.6 MiB, which fits into the roughly 47 MiB after p2.
    engine.setSize(0.03);
    engine.setFormatIndex(0);
    // Asserts that index 0 is the HFS Plus format, since a change in the order of the list would
    // make the test add something else.
    ASSERT_EQ(engine.formatItems()[0].type, "Apple_HFS");
    engine.setVolumeName("Added");
    engine.add();
    waitForEnd(pane);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_EQ(pane.finishes[0].title, "Add Volume Completed Successfully")
        << pane.finishes[0].message.toStdString();
    ASSERT_TRUE(pump([&] { return !engine.isBusy(); }, 30s));
    close(engine);

    const std::map<int, std::string> withAdded{
        {1, "Mac Volume"}, {2, "Linux Data"}, {3, "Apple_HFS_Partition"}};
    // Compares the whole map of names: the new entry must be number 3 and the two old names must
    // be untouched.
    EXPECT_EQ(gptNames(loop->path()), withAdded);
    auto verify = runCommand("sgdisk -v " + loop->path());
    EXPECT_TRUE(verify.ok() && verify.out.find("No problems found") != std::string::npos)
        << verify.out;
    // Makes the nodes from the new table, so that partition 3 has one for the probe below.
    ASSERT_TRUE(loop->removePartitions());
    ASSERT_TRUE(loop->addPartitions());
    EXPECT_EQ(runCommand("blkid -p -o value -s TYPE " + loop->partitionPath(3)).out, "hfsplus\n");
    auto checked = hfstest::verifyVolume(loop->partitionPath(1));
    EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
    ASSERT_TRUE(loop->removePartitions());
}

// A shrink far below the used extent asks "Defragment Needed"; the
// defragmenter compacts the volume under the engine's claim and the shrink
// goes on: the map and the file system are smaller, the volume passes the
// builder's verifier and every file's bytes are as before.
TEST_F(RepartitionCheck, AShrinkThroughDefragmentNeeded)
{
    // Combines two engines: the repartition engine finds that the volume does not fit, asks, and
    // calls doDefrag on its pane; the test starts the defragmenter from there and closes it when
    // it ends, and the shrink carries on.
    const std::string image = m_root.file("disk.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    layOut(*loop);
    // 40 MiB of 4 KiB blocks (10240); one file lies near the end.
    const std::string recipe = m_root.file("recipe");
    // The extent 9000+100 holds 100 blocks of 4096 bytes, the 409600 bytes of the file. It starts
    // about 35.2 MiB into the volume, far past the 20 MiB asked for (block 5120), so cutting the
    // end off would lose it.
    ASSERT_TRUE(writeFileAtomic(recipe,
                                "volume name=\"Full\" block-size=4096\n"
                                "file /a data=seed:1:300000\n"
                                "file /late data=seed:2:409600 data-extents=9000+100\n"));
    const std::string manifestBase = m_root.file("p1");
    auto built = runCommand(std::string(KR_NEWFS_HFS) + " --recipe " + recipe + " --manifest "
                            + manifestBase + ".manifest " + loop->partitionPath(1));
    ASSERT_TRUE(built.ok()) << built.out << built.err;
    // Hashes by path and not by the manifest's forks, because the defragmenter gives the files new
    // places inside the volume.
    const auto hashes = forkHashes(loop->partitionPath(1));
    ASSERT_EQ(hashes.size(), 4u);
    const auto before = sfdisk(loop->path());
    ASSERT_EQ(before.size(), 2u);

    ASSERT_TRUE(launch({KR_SUPPORT_DIR "/krfs", KR_SUPPORT_DIR "/krdefrag"}));
    Pane pane;
    KRRepartitionController engine;
    takeOver(engine, pane, mediaOf(*loop));
    std::vector<QString> questions;
    // Keeps the titles so the test can look for the one it expects, and answers 1 so that the
    // engine goes on.
    KROperationController::setConfirmationSheet([&](const ConfirmQuestion &q) {
        questions.push_back(q.title);
        return std::optional<int>(1);
    });
    ResizeDefragPane defragPane;
    // Created inside the callback but owned here, since the run goes on after the callback has
    // returned. It is declared after its pane and so destroyed before it.
    std::unique_ptr<KRDefragmentController> defrag;
    pane.onDefrag = [&] {
        defrag = std::make_unique<KRDefragmentController>();
        defrag->setMediaController(m_media);
        defrag->setDelegate(&defragPane);
        // The defragmenter works on the partition, while the resize engine holds the whole disk.
        defrag->setDevice(m_media->mediaWithBSDName(paths::baseName(loop->partitionPath(1))));
        defrag->windowDidLoad();
        // Starts the run; its end arrives later on defragPane, and the pump below picks it up.
        defrag->doDefragment();
    };

    // 40960 blocks, 20 MiB: half of the partition, and well above what the two files need once
    // they are packed together.
    const int64_t target = 20 * kMiB;
    engine.setSelectedRow(rowOf(engine, 1));
    ASSERT_TRUE(engine.prepareResize());
    engine.setResize((double(target) * 512 + 100) / 1e9);
    engine.resize();
    // The Defragment pane closes its engine when the run ends: then the
    // resize goes on.
    bool defragClosed = false;
    ASSERT_TRUE(pump(
        [&] {
            if (defrag && !defragPane.finishes.empty() && !defragClosed) {
                // Set before the call, so the close happens once even if the condition is
                // evaluated again while the window is closing.
                defragClosed = true;
                defrag->windowWillClose(nullptr);
            }
            return !pane.finishes.empty();
        },
        120s))
        << "no end: questions " << questions.size() << " defrags " << pane.defrags
        << " defrag ends " << defragPane.finishes.size()
        << (defragPane.finishes.empty()
                ? QString()
                : defragPane.finishes[0].title + " " + defragPane.finishes[0].message)
               .toStdString()
        << " action " << engine.action()
        << (defrag ? " defrag waiting for claim " + std::to_string(defrag->waitingForClaim()) : "")
        << "\n"
        << logText();
    // The sheet refers to the local list of questions, so it is removed right after the wait and
    // before the assertions, which may leave the test early.
    KROperationController::setConfirmationSheet({});
    // One run must do: a shrink that asked again after defragmenting would count a second one.
    ASSERT_EQ(pane.defrags, 1);
    EXPECT_NE(std::find(questions.begin(), questions.end(), "Defragment Needed"), questions.end());
    ASSERT_EQ(defragPane.finishes.size(), 1u);
    EXPECT_TRUE(defragPane.finishes[0].success) << defragPane.finishes[0].message.toStdString();
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    EXPECT_EQ(pane.completed, std::vector<int>{13});
    ASSERT_TRUE(pump([&] { return !engine.isBusy(); }, 30s));

    const auto rows = sfdisk(loop->path());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].start, kP1Start);
    // A range and not one number: the result has to be at least the 40960 blocks asked for and at
    // most 73728, which is 4 MiB less than before. The engine may settle above the target.
    EXPECT_LE(rows[0].size, kP1Size - 4 * kMiB);
    EXPECT_GE(rows[0].size, target);
    EXPECT_EQ(rows[0].uuid, before[0].uuid);
    EXPECT_EQ(rows[1], before[1]);
    auto verify = runCommand("sgdisk -v " + loop->path());
    EXPECT_TRUE(verify.ok() && verify.out.find("No problems found") != std::string::npos)
        << verify.out;
    close(engine);
    ASSERT_TRUE(loop->removePartitions());
    ASSERT_TRUE(loop->addPartitions());
    const std::string node = loop->partitionPath(1);
    auto checked = hfstest::verifyVolume(node);
    // The verifier checks the volume's structures, which both the move of the files and the shrink
    // have rewritten; the hashes below cover the contents.
    EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
    // The files moved: their bytes, by path, as before.
    EXPECT_EQ(forkHashes(node), hashes);
    expectExt4Intact(loop->partitionPath(2));
    ASSERT_TRUE(loop->removePartitions());
}

// On an Apple partition map the reserve lies before a large partition: a
// volume added in the free space before one of 1.5 GiB ends at least 128 MiB
// before it (parted's listing), and the new volume is HFS Plus.
TEST_F(RepartitionCheck, AnAddOnAnAppleMapKeepsTheReserveBeforeALargePartition)
{
    if (::kr::test::whyNoProgram("parted"))
        GTEST_SKIP() << "parted is not installed";
    // Sparse, so the 8 GiB cost little. The size gives room for a partition of 1.5 GiB and 2 GiB
    // before it.
    const std::string image = m_root.file("apm.img");
    ASSERT_TRUE(runCommand("truncate -s 8G " + image).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    // 2048MiB to 3584MiB makes a partition of 1536 MiB, which is 1.5 GiB, with a free stretch
    // before it for the added volume.
    ASSERT_TRUE(
        runCommand("parted -s " + loop->path() + " mklabel mac mkpart Big hfs+ 2048MiB 3584MiB")
            .ok());
    // parted's partitions as number, start, end (blocks) and name.
    struct Parted
    {
        int number = 0;
        // The end is the partition's last block, not the one after it, hence the "+ 1" where the
        // distance to the next partition is computed.
        int64_t start = 0, end = 0;
        std::string name;
    };
    // Lists the map with parted, independently of the engine. The unit s makes positions exact
    // block numbers, and LC_ALL=C keeps the output free of the user's language.
    auto parted = [&] {
        auto r = runCommand("LC_ALL=C parted -m -s " + loop->path() + " unit s print");
        EXPECT_TRUE(r.ok()) << r.err;
        std::vector<Parted> rows;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            // number:start:end:size:file system:name:flags;
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string field; std::getline(fields, field, ':');)
                f.push_back(field);
            // The first lines name the unit and the disk itself, as in "BYT;" and "/dev/...". They
            // do not begin with a digit, so they are dropped along with lines of fewer than six
            // fields.
            if (f.size() < 6 || f[0].empty() || !std::isdigit(uint8_t(f[0][0])))
                continue;
            rows.push_back({std::stoi(f[0]), std::stoll(f[1]), std::stoll(f[2]), f[5]});
        }
        return rows;
    };
    const auto before = parted();
    ASSERT_FALSE(before.empty());
    const int64_t bigStart = 2048 * kMiB;
    // Block 4194304. Asserted because the rest of the test computes from it, and parted could have
    // moved the start to align it.
    ASSERT_EQ(before.back().start, bigStart);

    // Just the disk is listed, with no partitions, so this list is built here and not by mediaOf.
    Value::Array devices{media::test::fakeDevice(
        loop->name(), 250, 8ull << 30, media::test::fakeDisk("Apple_partition_scheme", false))};
    auto source = media::FakeDeviceSource::fromValue(
        Value::dictionary({{"devices", Value(std::move(devices))}, {"mounts", Value::array({})}}));
    ASSERT_TRUE(source);
    m_media = media::ExtFSMediaController::create(std::move(*source));
    ASSERT_TRUE(pump([&] { return m_media->initialListingDone(); }, 20s));
    media::attachDaemonArbitration(m_media);

    ASSERT_TRUE(launch({KR_NEWFS_HFS}));
    Pane pane;
    KRRepartitionController engine;
    takeOver(engine, pane, m_media->mediaWithBSDName(loop->name()));
    EXPECT_EQ(engine.scheme(), repartition::Scheme::APM);
    int gap = -1;
    for (size_t i = 0; i < engine.volumes().size(); ++i) {
        const auto &row = engine.volumes()[i];
        // The row has to end exactly at the large partition's start; other free rows on the disk
        // would not show anything about the reserve before it.
        if (row.type == "Apple_Free" && row.start < bigStart && row.start + row.size == bigStart)
            gap = int(i);
    }
    ASSERT_GE(gap, 0) << "no free space before the large partition";
    engine.setSelectedRow(gap);
    ASSERT_TRUE(engine.prepareAddDelete());
    ASSERT_TRUE(engine.prepareAdd());
    engine.showDelete();
    // Asks for the largest size the engine offers. If the limit did not allow for the reserve, the
    // volume would reach too close to the large partition and the check below would fail.
    engine.setSize(engine.limits().maxSize);
    engine.setVolumeName("Added");
    engine.setFormatIndex(0);
    engine.add();
    waitForEnd(pane);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
    EXPECT_EQ(pane.finishes[0].title, "Add Volume Completed Successfully");
    close(engine);

    const auto after = parted();
    ASSERT_EQ(after.size(), before.size() + 1);
    const Parted *added = nullptr;
    // The map's first entry lies before the large partition as well, so it is left out by its
    // name. The pointer stays valid because the list is not changed afterwards.
    for (const auto &p : after)
        if (p.start < bigStart && p.name != before.front().name)
            added = &p;
    ASSERT_TRUE(added);
    // end + 1 is the first block after the volume. With a reserve of 128 MiB, or 262144 blocks, it
    // must be 3932160 or lower.
    EXPECT_GE(bigStart - (added->end + 1), repartition::kReserveBlocks) << added->end;
    // The upper bound: less than 8 MiB, or 16384 blocks, may be lost on top of the reserve, so the
    // first block after the volume lies above 3915776. A volume that was simply too small would
    // fail here.
    EXPECT_LT(bigStart - (added->end + 1), repartition::kReserveBlocks + 8 * kMiB) << added->end;
    EXPECT_EQ(after.back().start, bigStart);
    EXPECT_EQ(after.back().end, before.back().end);
    // The new volume: HFS Plus with its name, the builder's verifier clean.
    const std::string node
        = "/dev/" + media::partitionBSDName(loop->name(), unsigned(added->number));
    // The test does not call addPartitions after the edit, so the node has to be there as a result
    // of the engine's own work.
    ASSERT_EQ(::access(node.c_str(), F_OK), 0) << node;
    EXPECT_EQ(runCommand("blkid -p -o value -s LABEL " + node).out, "Added\n");
    auto verified = hfstest::verifyVolume(node);
    EXPECT_TRUE(verified.ok()) << verified.out << verified.err;
    (void) loop->removePartitions();
}

// A shift up over the partition's old place that fails part way (a source
// the disk cannot read, or a destination it cannot write) moves the moved
// blocks back: the entry and the data are as before.
class FailedShiftCheck : public RepartitionCheck
{
protected:
    // Runs one shift up of p2 on a disk with the given faults and expects it to fail and to undo
    // itself. The faults must lie where the shift will read or write; the callers compute them
    // from the layout.
    void failShift(const kr::test::FaultMap &map, const std::string &p2Type = "0700")
    {
        const std::string image = m_root.file("faulty.img");
        ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
        // The loop device is attached to an image served by this object, so a read or write of the
        // chosen sectors fails as on a damaged disk.
        auto disk = kr::test::FaultyDisk::start(image);
        KR_SKIP_IF_FAILED(disk);
        auto loop = disk->attachLoop();
        KR_SKIP_IF_FAILED(loop);
        layOut(**loop, p2Type);
        const std::string typeLine = sgdiskInfo((*loop)->path(), 2, "Partition GUID code:");
        ASSERT_FALSE(typeLine.empty());
        const auto before = sfdisk((*loop)->path());
        ASSERT_EQ(before.size(), 2u);
        const std::string copy = m_root.file("p2.bin");
        copyRegion((*loop)->path(), kP2Start, kP2Size, copy);
        // Set after the layout and the copy, which would otherwise run into the faults themselves,
        // and before the engine starts.
        ASSERT_TRUE(disk->setMap(map));

        ASSERT_TRUE(launch({}));
        Pane pane;
        KRRepartitionController engine;
        takeOver(engine, pane, mediaOf(**loop));
        engine.setSelectedRow(rowOf(engine, 2));
        ASSERT_TRUE(engine.prepareShift());
        engine.shiftUp();
        waitForEnd(pane);
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_FALSE(pane.finishes[0].success);
        EXPECT_EQ(pane.finishes[0].title, "Shift Volume Failed");
        // The failure's text must not say that blocks stayed behind, since both faults used here
        // leave the way back open.
        EXPECT_FALSE(pane.finishes[0].message.contains("could not be moved back"))
            << pane.finishes[0].message.toStdString();
        EXPECT_TRUE(pane.completed.empty());
        close(engine);

        // Start, size, type and unique GUID of both entries must be as before, whether or not the
        // engine had already altered the map when the copy failed.
        EXPECT_EQ(sfdisk((*loop)->path()), before);
        EXPECT_EQ(sgdiskInfo((*loop)->path(), 2, "Partition GUID code:"), typeLine);
        auto verify = runCommand("sgdisk -v " + (*loop)->path());
        EXPECT_TRUE(verify.ok() && verify.out.find("No problems found") != std::string::npos)
            << verify.out;
        // The faults are lifted before the comparison, because the test's own read would fail on
        // the unreadable sectors.
        ASSERT_TRUE(disk->setMap({}));
        // The free gap may hold moved copies; the partition's bytes are back.
        EXPECT_TRUE(sameRegion((*loop)->path(), kP2Start, kP2Size, copy));
        ASSERT_TRUE((*loop)->removePartitions());
        ASSERT_TRUE((*loop)->addPartitions());
        expectExt4Intact((*loop)->partitionPath(2));
        ASSERT_TRUE((*loop)->removePartitions());
        // Stopped last, after the partitions on top of it are gone.
        ASSERT_TRUE(disk->stop());
    }
};

// The fault lies at block 133120 + 98304 - 2048 + 100 = 229476. An overlapping move up has to copy
// from the front, so about 95 MiB have been moved and half of the old place is overwritten when
// the read fails; nearly everything must be moved back.
TEST_F(FailedShiftCheck, UnreadableSectorsInThePartitionsLastMiB)
{
    KR_REQUIRE_FUSE();
    failShift(kr::test::FaultMap().readFail(uint64_t(kP2Start + kP2Size - kMiB + 100), 16));
}

// The fault lies at block 133120 - 49152 + 40960 = 124928, which is 20 MiB into the new place and
// still in the gap, 4 MiB before the old place begins.
TEST_F(FailedShiftCheck, ADestinationRefusingWrites)
{
    KR_REQUIRE_FUSE();
    failShift(kr::test::FaultMap().writeFail(uint64_t(kP2Start - 24 * kMiB + 20 * kMiB), 8));
}

// A shift up by half a MiB, less than one chunk of the daemon's copy, whose
// write fails inside the partition's first MiB (the old place and the new
// one overlap there): afterwards every byte of the partition is where it
// was, or the end says where the ones that are not now lie, and they do.
TEST_F(FailedShiftCheck, AShortShiftWhoseWriteFailsInsideAChunk)
{
    KR_REQUIRE_FUSE();
    // Half a MiB gives a shift shorter than one copied piece, so source and destination overlap
    // within a single piece. In that case a failed write may have destroyed source blocks already.
    constexpr int64_t kGap = 1024; // blocks: 512 KiB
    // Block 84992; after the shift the partition would begin at 83968. The fault set below at
    // 84992 + 512 = 85504 is therefore 1536 blocks into the new place, and blocks 84992 to 85503
    // before it belong to the old one.
    constexpr int64_t kStart = kP1Start + kP1Size + kGap;
    const std::string image = m_root.file("faulty.img");
    ASSERT_TRUE(runCommand("truncate -s 160M " + image).ok());
    auto disk = kr::test::FaultyDisk::start(image);
    KR_SKIP_IF_FAILED(disk);
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);
    // The type is spelled out because the start is the argument after it.
    layOut(**loop, "0700", kStart);
    // The device takes requests of 64 KiB, as many disks take less than a
    // chunk at once: the pieces of a chunk before and after the failing one
    // reach the disk.
    ASSERT_TRUE(
        runCommand("echo 64 > /sys/block/" + (*loop)->name() + "/queue/max_sectors_kb").ok());
    const auto before = sfdisk((*loop)->path());
    ASSERT_EQ(before.size(), 2u);
    const std::string copy = m_root.file("p2.bin");
    // Kept whole: the later comparisons cut their expected parts from this file, whose block 0 is
    // the partition's first block.
    copyRegion((*loop)->path(), kStart, kP2Size, copy);
    // 256 KiB into the partition: inside the old place, and inside the
    // first MiB a copy moves.
    ASSERT_TRUE(disk->setMap(kr::test::FaultMap().writeFail(uint64_t(kStart + 512), 8)));

    ASSERT_TRUE(launch({}));
    Pane pane;
    KRRepartitionController engine;
    takeOver(engine, pane, mediaOf(**loop));
    engine.setSelectedRow(rowOf(engine, 2));
    ASSERT_TRUE(engine.prepareShift()) << (alerts.empty() ? "" : alerts.back().toStdString());
    // Asserted because the fault's position is meant for a shift of exactly 1024 blocks, 524288
    // bytes; with another distance the write would fail elsewhere. The lambda that lists the rows
    // is evaluated on failure alone.
    ASSERT_EQ(engine.shiftLimits().maxShiftUp, kGap * 512) << [&] {
        std::string rows;
        for (const auto &row : engine.volumes())
            rows += row.type + " " + std::to_string(row.start) + "+" + std::to_string(row.size)
                    + "; ";
        return rows;
    }();
    engine.shiftUp();
    waitForEnd(pane);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_FALSE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Shift Volume Failed");
    const QString message = pane.finishes[0].message;
    close(engine);
    // Cleared before the reads below, as in failShift.
    ASSERT_TRUE(disk->setMap({}));
    // The entry must stand unchanged in both outcomes, even when some blocks could not be put
    // back.
    EXPECT_EQ(sfdisk((*loop)->path()), before);

    // "blocks A to B of the disk hold the partition's blocks C to D"
    const QRegularExpression held(
        "blocks (\\d+) to (\\d+) of the disk hold the partition's blocks (\\d+) to (\\d+)");
    // Two outcomes are accepted. Without a match the partition must be unchanged; with one, the
    // numbers in the message are taken and put to the test.
    const QRegularExpressionMatch said = held.match(message);
    if (!said.hasMatch()) {
        EXPECT_TRUE(sameRegion((*loop)->path(), kStart, kP2Size, copy))
            << "the partition's bytes changed, and the end says nothing of it: "
            << message.toStdString();
        ASSERT_TRUE(disk->stop());
        return;
    }
    // Where the end says the partition's blocks lie, they lie; the others
    // are in their place.
    const int64_t diskFirst = said.captured(1).toLongLong(),
                  partFirst = said.captured(3).toLongLong(),
                  partLast = said.captured(4).toLongLong();
    // Both ends are inclusive, so blocks 0 to 1023 are 1024 blocks. A reversed range would give dd
    // a negative count.
    ASSERT_LE(partFirst, partLast);
    const std::string moved = m_root.file("moved.bin"), expected = m_root.file("expected.bin");
    // Reads the blocks from the place on the disk that the message names; the expected ones are
    // cut from the kept copy, where the partition's block numbers serve as offsets directly.
    copyRegion((*loop)->path(), diskFirst, partLast - partFirst + 1, moved);
    ASSERT_TRUE(runCommand("dd if=" + copy + " of=" + expected
                           + " bs=512 skip=" + std::to_string(partFirst)
                           + " count=" + std::to_string(partLast - partFirst + 1) + " status=none")
                    .ok());
    EXPECT_TRUE(runCommand("cmp " + moved + " " + expected).ok()) << message.toStdString();
    const std::string rest = m_root.file("rest.bin"), restExpected = m_root.file("rest-exp.bin");
    // The first block behind the reported range. From there to the end of the partition the bytes
    // must be in their old place.
    const int64_t after = partLast + 1;
    copyRegion((*loop)->path(), kStart + after, kP2Size - after, rest);
    ASSERT_TRUE(runCommand("dd if=" + copy + " of=" + restExpected
                           + " bs=512 skip=" + std::to_string(after) + " status=none")
                    .ok());
    EXPECT_TRUE(runCommand("cmp " + rest + " " + restExpected).ok()) << message.toStdString();
    ASSERT_TRUE(disk->stop());
}

// The same two faults under a Linux file system's partition (type 8300),
// which the map re-creates by its type GUID when the entry goes back.
TEST_F(FailedShiftCheck, ALinuxFileSystemPartitionWithUnreadableSectors)
{
    KR_REQUIRE_FUSE();
    failShift(kr::test::FaultMap().readFail(uint64_t(kP2Start + kP2Size - kMiB + 100), 16), "8300");
}

TEST_F(FailedShiftCheck, ALinuxFileSystemPartitionWithADestinationRefusingWrites)
{
    KR_REQUIRE_FUSE();
    failShift(kr::test::FaultMap().writeFail(uint64_t(kP2Start - 24 * kMiB + 20 * kMiB), 8),
              "8300");
}

// A drive as it is found in use: a sparse 8 GiB GPT disk with a journaled
// 1.25 GiB HFS Plus volume, a small HFS Plus volume, an ext4 volume and a
// FAT volume, gaps between them. Each step of the table runs on the engine
// with its own claim; after each, the map and every volume are checked from
// outside: sgdisk -v, lsblk against sfdisk, the builder's verifier with the
// manifests' bytes, e2fsck and fsck.fat, every file's hash.
class LayoutCheck : public RepartitionCheck
{
protected:
    // In blocks, the large volume covers 2048 to 2623487. At 1.25 GiB it is large enough for the
    // engine to keep a reserve after it.
    static constexpr int64_t kL1Start = 2048, kL1Size = 1280 * kMiB;
    // 320 MiB, or 655360 blocks. After the reserve of 262144 there are 393216 left, enough for an
    // added volume and for the last shift of the table.
    static constexpr int64_t kGapA = 320 * kMiB;
    // Starts at block 3278848 and ends before 3344384.
    static constexpr int64_t kL2Start = kL1Start + kL1Size + kGapA, kL2Size = 32 * kMiB;
    static constexpr int64_t kGapB = 16 * kMiB;
    // Starts at block 3377152 and ends before 3573760.
    static constexpr int64_t kL3Start = kL2Start + kL2Size + kGapB, kL3Size = 96 * kMiB;
    static constexpr int64_t kGapC = 24 * kMiB;
    // Starts at block 3622912 and ends before 3721216; the rest of the 16777216 blocks is free.
    static constexpr int64_t kL4Start = kL3Start + kL3Size + kGapC, kL4Size = 48 * kMiB;

    // The partition's node by its unique GUID (sfdisk's listing).
    std::string nodeOf(const std::string &uuid)
    {
        // Looks in the map as it is now, since an edit may give a partition another number, while
        // its unique GUID is what the tests expect to stay.
        for (const SfRow &row : sfdisk(loop->path()))
            if (row.uuid == uuid)
                return loop->partitionPath(row.number);
        ADD_FAILURE() << "no partition " << uuid;
        return {};
    }
    SfRow rowOfUuid(const std::string &uuid)
    {
        for (const SfRow &row : sfdisk(loop->path()))
            if (row.uuid == uuid)
                return row;
        // The failure is recorded and an empty row is returned, so the caller goes on with zeros.
        ADD_FAILURE() << "no partition " << uuid;
        return {};
    }

    void build()
    {
        const std::string image = m_root.file("layout.img");
        ASSERT_TRUE(runCommand("truncate -s 8G " + image).ok());
        auto attached = kr::test::LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(attached);
        // Moved into the fixture so that the helpers and the steps, each with its own engine,
        // share one device.
        loop.emplace(std::move(*attached));
        const std::string dev = loop->path();
        // Makes the arguments for one partition, such as " -n 1:2048:+2621440 -t 1:AF00"; the
        // leading space lets the parts be joined directly.
        auto part = [](int n, int64_t start, int64_t size, const char *type) {
            return " -n " + std::to_string(n) + ":" + std::to_string(start) + ":+"
                   + std::to_string(size) + " -t " + std::to_string(n) + ":" + type;
        };
        // No alignment is given here, unlike in layOut: each of the four starts is a multiple of
        // 2048, so sgdisk's default leaves them alone.
        auto made = runCommand(
            "sgdisk -o" + part(1, kL1Start, kL1Size, "AF00") + part(2, kL2Start, kL2Size, "AF00")
            + part(3, kL3Start, kL3Size, "8300") + part(4, kL4Start, kL4Size, "0700") + " " + dev);
        ASSERT_TRUE(made.ok()) << made.err;
        ASSERT_TRUE(loop->addPartitions());
        // The two HFS Plus volumes from recipes, with manifests.
        const char *recipes[] = {"volume name=\"Large\" block-size=4096 journal\n"
                                 "file /big data=seed:11:3000000 pieces=4\n"
                                 "file /small data=seed:12:20000\n",
                                 "volume name=\"Small\" block-size=4096\n"
                                 "file /a data=seed:21:400000\n"
                                 "file /b data=seed:22:700000 pieces=2\n"};
        // Index i belongs to partition i + 1 here and in the arrays manifests, contents and uuids.
        for (int i = 0; i < 2; ++i) {
            const std::string recipe = m_root.file("recipe" + std::to_string(i + 1));
            ASSERT_TRUE(writeFileAtomic(recipe, recipes[i]));
            const std::string base = m_root.file("hfs" + std::to_string(i + 1));
            auto built
                = runCommand(std::string(KR_NEWFS_HFS) + " --recipe " + recipe + " --manifest "
                             + base + ".manifest " + loop->partitionPath(i + 1));
            ASSERT_TRUE(built.ok()) << built.out << built.err;
            manifests[i] = hfstest::readManifest(base);
            ASSERT_FALSE(manifests[i].forks.empty());
            contents[i] = hfstest::forkContents(loop->partitionPath(i + 1), manifests[i]);
        }
        // ext4 with files written through a mount.
        const std::string mnt = m_root.file("mnt");
        ASSERT_TRUE(runCommand("mkfs.ext4 -q -F -b 4096 -L Linux " + loop->partitionPath(3)).ok());
        ASSERT_TRUE(runCommand("mkdir -p " + mnt + " && mount " + loop->partitionPath(3) + " " + mnt
                               + " && for i in 1 2 3; do head -c 700K /dev/urandom > " + mnt
                               + "/e$i; done && (cd " + mnt + " && sha256sum e1 e2 e3 > "
                               + m_root.file("ext4.sums") + ") && umount " + mnt)
                        .ok());
        // FAT with files put in by mcopy.
        ASSERT_TRUE(runCommand("mkfs.fat -F 16 -n FATVOL " + loop->partitionPath(4)).ok());
        // mcopy writes through the partition's node, so the FAT volume is filled without being
        // mounted.
        for (int i = 1; i <= 3; ++i) {
            const std::string file = m_root.file("fat" + std::to_string(i));
            ASSERT_TRUE(runCommand("head -c 300K /dev/urandom > " + file + " && mcopy -i "
                                   + loop->partitionPath(4) + " " + file + " ::F"
                                   + std::to_string(i) + ".BIN")
                            .ok());
            // Hashed from standard input, so the line carries "-" in place of a file name and
            // equals the line that checkAll gets when it pipes mcopy into sha256sum.
            fatSums[i - 1] = runCommand("sha256sum < " + file).out;
        }
        // The order of this first listing fixes which volume an index means from here on: 0 large,
        // 1 small, 2 ext4, 3 FAT.
        for (const SfRow &row : sfdisk(dev))
            uuids.push_back(row.uuid);
        ASSERT_EQ(uuids.size(), 4u);
    }

    // Called for each step, so an engine starts from a fresh listing. It names the four original
    // partitions even while a fifth exists; the engine's rows come from the map on the disk.
    media::MediaPtr layoutMedia()
    {
        Value::Array devices{media::test::fakeDevice(
            loop->name(), 250, 8ull << 30, media::test::fakeDisk("GUID_partition_scheme", false))};
        // In blocks, as in the map; multiplied by 512 below because the device list takes bytes.
        const int64_t sizes[] = {kL1Size, kL2Size, kL3Size, kL4Size};
        for (int i = 1; i <= 4; ++i)
            devices.push_back(media::test::fakeDevice(
                paths::baseName(loop->partitionPath(i)),
                uint32_t(250 + i),
                uint64_t(sizes[i - 1]) * 512,
                media::test::fakePart("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
                {{"parent", Value(loop->name())}}));
        auto source = media::FakeDeviceSource::fromValue(Value::dictionary(
            {{"devices", Value(std::move(devices))}, {"mounts", Value::array({})}}));
        if (!source)
            return nullptr;
        m_media = media::ExtFSMediaController::create(std::move(*source));
        pump([&] { return m_media->initialListingDone(); }, 20s);
        media::attachDaemonArbitration(m_media);
        return m_media->mediaWithBSDName(loop->name());
    }

    // The map and the four volumes from outside.
    void checkAll(const std::string &step)
    {
        SCOPED_TRACE(step);
        // Finds the volumes by unique GUID and not by number or start, so the same checks hold
        // after a shift, an add or a delete.
        const std::string dev = loop->path();
        auto verify = runCommand("sgdisk -v " + dev);
        EXPECT_TRUE(verify.ok() && verify.out.find("No problems found") != std::string::npos)
            << verify.out;
        // The kernel's partitions (lsblk) as the map has them (sfdisk).
        auto lsblk = runCommand(
            "lsblk -b -J -o NAME,START,SIZE " + dev
            + " | python3 -c 'import json,sys\n"
              "d=json.load(sys.stdin)[\"blockdevices\"][0]\n"
              "for c in sorted(d.get(\"children\",[]),key=lambda c:int(c[\"start\"])):\n"
              "  print(int(c[\"start\"]),int(c[\"size\"])//512)'");
        ASSERT_TRUE(lsblk.ok()) << lsblk.err;
        // lsblk gives the start in sectors but, with -b, the size in bytes, hence the division by
        // 512 above. Both lists are sorted by start because the partition numbers need not follow
        // the order on the disk.
        std::string fromMap;
        for (const SfRow &row : sfdisk(dev))
            fromMap += std::to_string(row.start) + " " + std::to_string(row.size) + "\n";
        // The format '%s' prints the text as it is, with no further newline, so the two outputs
        // can be compared as strings.
        auto sorted = runCommand("printf '%s' " + shellQuote(fromMap) + " | sort -n");
        EXPECT_EQ(lsblk.out, sorted.out);
        for (int i = 0; i < 2; ++i) {
            const std::string node = nodeOf(uuids[size_t(i)]);
            auto checked = hfstest::verifyVolume(node);
            EXPECT_TRUE(checked.ok()) << node << "\n" << checked.out << checked.err;
            // The bytes are read through the volume's current node, so a volume that was shifted
            // must show the same contents at its new place.
            EXPECT_EQ(hfstest::forkContents(node, manifests[i]), contents[i]) << node;
        }
        const std::string ext4 = nodeOf(uuids[2]);
        auto fsck = runCommand("e2fsck -fn " + ext4);
        EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
        const std::string mnt = m_root.file("mnt");
        auto sums
            = runCommand("mount -o ro " + ext4 + " " + mnt + " && (cd " + mnt + " && sha256sum -c "
                         + m_root.file("ext4.sums") + "); r=$?; umount " + mnt + "; exit $r");
        EXPECT_TRUE(sums.ok()) << sums.out << sums.err;
        const std::string fat = nodeOf(uuids[3]);
        // With -n fsck.fat just checks and changes nothing, so the check can be repeated after
        // each step.
        auto fatCheck = runCommand("fsck.fat -n " + fat);
        EXPECT_TRUE(fatCheck.ok()) << fatCheck.out << fatCheck.err;
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(
                runCommand("mcopy -i " + fat + " ::F" + std::to_string(i) + ".BIN - | sha256sum")
                    .out,
                fatSums[i - 1])
                << "F" << i;
    }

    // One step: the engine on the disk, `run` on it, its end, the disk let go.
    void step(const std::string &what,
              const std::function<void(KRRepartitionController &)> &run,
              const QString &title)
    {
        // Names the step in failures, including those from the helpers called below.
        SCOPED_TRACE(what);
        Pane pane;
        KRRepartitionController engine;
        takeOver(engine, pane, layoutMedia());
        // A failed ASSERT in a helper or in run returns from that function alone. Without these
        // two checks the step would go on with an engine that has no disk, or wait 300 s for an
        // end that does not come.
        if (HasFatalFailure())
            return;
        run(engine);
        if (HasFatalFailure())
            return;
        waitForEnd(pane);
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_TRUE(pane.finishes[0].success) << pane.finishes[0].message.toStdString();
        EXPECT_EQ(pane.finishes[0].title, title);
        // The end can be reported while the engine is still busy, so the close waits until it is
        // idle. The next step needs the disk free for its own claim.
        ASSERT_TRUE(pump([&] { return !engine.isBusy(); }, 30s));
        close(engine);
    }
    // Searches by first block, which works for free space and for partitions alike; -1 comes with
    // a recorded failure.
    int rowAtStart(KRRepartitionController &engine, int64_t start)
    {
        for (size_t i = 0; i < engine.volumes().size(); ++i)
            if (engine.volumes()[i].start == start)
                return int(i);
        ADD_FAILURE() << "no row at " << start;
        return -1;
    }

    // Empty until build has attached the image, since a loop device is obtained through attach.
    std::optional<kr::test::LoopDevice> loop;
    hfstest::ManifestVolume manifests[2];
    std::map<std::string, std::string> contents[2];
    std::string fatSums[3];
    // The key to the volumes throughout the test: a partition that is not in this list is one the
    // engine has added.
    std::vector<std::string> uuids; // p1..p4 as made
};

// Runs the adds and deletes first, then hide and reveal, then the shifts. The deletes and the
// reveal return the map to its first state, so the shifts can be computed from the constants.
TEST_F(LayoutCheck, EveryEditOfAFourVolumeDriveKeepsEveryVolumeWhole)
{
    for (const char *program : {"mkfs.fat", "fsck.fat", "mcopy", "lsblk", "blkid", "python3"})
        if (::kr::test::whyNoProgram(program))
            GTEST_SKIP() << program << " is not installed";
    build();
    // build returns on its own after a failure or a skip; without this check the test would go on
    // with no device.
    if (HasFatalFailure() || IsSkipped())
        return;
    // A baseline: it shows that the checks pass on the untouched disk, so a later failure points
    // to the step before it.
    checkAll("as made");
    ASSERT_TRUE(launch({KR_NEWFS_HFS}));

    // Add of each format in the gap after the large volume: it begins the
    // reserve of 128 MiB after it; then it goes again.
    struct AddCase
    {
        // The strings that vary with the format: the engine's type, blkid's name for it, the label
        // expected, and the command that checks the volume.
        const char *type, *blkidType, *label, *check;
    };
    // The name entered is "Added" in each case; on the FAT volume the label is expected in
    // capitals.
    std::vector<AddCase> adds{{"Apple_HFS", "hfsplus", "Added", KR_HFSVERIFY},
                              {"MSDOS", "vfat", "ADDED", "fsck.fat -n"}};
    // exFAT joins in if its two tools are there; their absence shortens the test but does not skip
    // it.
    if (!::kr::test::whyNoProgram("mkfs.exfat") && !::kr::test::whyNoProgram("fsck.exfat"))
        adds.push_back({"ExFAT", "exfat", "Added", "fsck.exfat -n"});
    for (const AddCase &c : adds) {
        const std::string what = std::string("add ") + c.type;
        step(
            what,
            [&](KRRepartitionController &engine) {
                // The free row that starts at block 2623488, right after the large volume.
                engine.setSelectedRow(rowAtStart(engine, kL1Start + kL1Size));
                ASSERT_TRUE(engine.prepareAddDelete());
                ASSERT_TRUE(engine.prepareAdd());
                engine.showDelete();
                // 50000000 bytes, about 47.7 MiB, far less than the 192 MiB that the gap has left
                // after the reserve.
                engine.setSize(0.05);
                // The format is looked up by its type, so the cases do not depend on the order of
                // the engine's list.
                int item = -1;
                for (size_t i = 0; i < engine.formatItems().size(); ++i)
                    if (engine.formatItems()[i].type == c.type)
                        item = int(i);
                ASSERT_GE(item, 0) << c.type;
                engine.setFormatIndex(item);
                engine.setVolumeName("Added");
                engine.add();
            },
            "Add Volume Completed Successfully");
        ASSERT_FALSE(HasFatalFailure());
        const auto rows = sfdisk(loop->path());
        ASSERT_EQ(rows.size(), 5u) << what;
        // The new partition is the one whose unique GUID is not among the first four; its number
        // is not assumed.
        const SfRow *added = nullptr;
        for (const SfRow &row : rows)
            if (std::find(uuids.begin(), uuids.end(), row.uuid) == uuids.end())
                added = &row;
        ASSERT_TRUE(added);
        // 2623488 + 262144 = 2885632: the volume begins one reserve of 128 MiB after the large one
        // and not at the start of the gap.
        EXPECT_EQ(added->start, kL1Start + kL1Size + 262144) << what;
        // A second opinion from sgdisk. The space after the number keeps a longer number with the
        // same leading digits from matching.
        EXPECT_EQ(
            sgdiskInfo(loop->path(), added->number, "First sector:")
                .rfind("First sector: " + std::to_string(kL1Start + kL1Size + 262144) + " ", 0),
            0u)
            << what;
        const std::string node = loop->partitionPath(added->number);
        EXPECT_EQ(runCommand("blkid -p -o value -s TYPE " + node).out,
                  std::string(c.blkidType) + "\n")
            << what;
        EXPECT_EQ(runCommand("blkid -p -o value -s LABEL " + node).out, std::string(c.label) + "\n")
            << what;
        auto checked = runCommand(std::string(c.check) + " " + node);
        EXPECT_TRUE(checked.ok()) << what << "\n" << checked.out << checked.err;
        checkAll(what);
        const int64_t addedStart = added->start;
        step(
            "delete " + std::string(c.type),
            [&](KRRepartitionController &engine) {
                engine.setSelectedRow(rowAtStart(engine, addedStart));
                ASSERT_TRUE(engine.prepareAddDelete());
                // The delete shares prepareAddDelete and showDelete with the add; prepareDelete
                // takes the place of prepareAdd, and showDelete is the call that sets it going.
                ASSERT_TRUE(engine.prepareDelete());
                engine.showDelete();
            },
            "Delete Volume succeeded");
        ASSERT_FALSE(HasFatalFailure());
        // Back to four partitions, so the next format finds the gap as it was.
        EXPECT_EQ(sfdisk(loop->path()).size(), 4u);
        checkAll("delete " + std::string(c.type));
    }

    // Hide and reveal the small HFS Plus volume: only its type changes.
    const SfRow small = rowOfUuid(uuids[1]);
    const std::string smallCopy = m_root.file("p2.bin");
    // All 32 MiB of the small volume, compared after the hide and again after the reveal.
    copyRegion(loop->path(), small.start, small.size, smallCopy);
    for (const bool hide : {true, false}) {
        step(
            hide ? "hide" : "reveal",
            [&](KRRepartitionController &engine) {
                engine.setSelectedRow(rowAtStart(engine, small.start));
                // As in the test of hide alone, the reveal is not prepared: the same hide call on
                // the hidden row puts the type back.
                if (hide) {
                    ASSERT_TRUE(engine.prepareHide());
                }
                engine.hide();
            },
            hide ? "Hide Volume succeeded" : "Reveal Volume succeeded");
        ASSERT_FALSE(HasFatalFailure());
        const SfRow now = rowOfUuid(uuids[1]);
        EXPECT_EQ(now.start, small.start);
        EXPECT_EQ(now.size, small.size);
        if (hide) {
            EXPECT_NE(now.type, small.type);
        } else {
            // After the reveal the type GUID must be the original one, which also lets the shifts
            // below treat the volume as before.
            EXPECT_EQ(now.type, small.type);
        }
        EXPECT_TRUE(sameRegion(loop->path(), small.start, small.size, smallCopy));
        if (!hide) {
            checkAll("reveal");
        }
    }

    // Shifts: the moved volume's start by the computed blocks, its size and
    // GUIDs kept.
    struct ShiftCase
    {
        const char *what;
        int volume; // 1..4
        bool up;
        // Zero turns the comparison with a fixed distance off; the move is still checked against
        // the limit the engine reported.
        int64_t expected; // blocks; 0: whatever the engine computes
    };
    // The order matters. The first shift takes the small volume 32768 blocks down to 3311616. The
    // ext4 volume then goes 49152 down and the same way back up. For the last line the gap before
    // the small volume is 688128 blocks; less the reserve that makes 425984, and the volume lands
    // on 2885632.
    const ShiftCase shifts[] = {
        {"small HFS Plus down, overlapping", 2, false, kGapB},
        {"ext4 down, overlapping", 3, false, kGapC},
        {"ext4 up, overlapping", 3, true, kGapC},
        {"FAT down to the end, not overlapping", 4, false, 0},
        {"small HFS Plus up, not overlapping", 2, true, kGapA + kGapB - 262144},
    };
    for (const ShiftCase &c : shifts) {
        // Read anew for each case, since an earlier one may have moved this volume.
        const SfRow was = rowOfUuid(uuids[size_t(c.volume - 1)]);
        const std::string typeLine = sgdiskInfo(loop->path(), was.number, "Partition GUID code:");
        // Filled in by the lambda while the engine runs and used after the step, so the checks
        // compare with the limit of that very run.
        int64_t blocks = 0;
        step(
            c.what,
            [&](KRRepartitionController &engine) {
                engine.setSelectedRow(rowAtStart(engine, was.start));
                ASSERT_TRUE(engine.prepareShift());
                const auto &limits = engine.shiftLimits();
                // The limits are in bytes and the map is in blocks. The shift goes the full
                // distance offered.
                blocks = (c.up ? limits.maxShiftUp : limits.maxShiftDown) / 512;
                ASSERT_GT(blocks, 0);
                if (c.up)
                    engine.shiftUp();
                else
                    engine.shiftDown();
            },
            "Shift Volume succeeded");
        ASSERT_FALSE(HasFatalFailure());
        // Tests the engine's own figure against the layout; the checks below then test that the
        // partition really moved by that figure.
        if (c.expected) {
            EXPECT_EQ(blocks, c.expected) << c.what;
        }
        const SfRow now = rowOfUuid(uuids[size_t(c.volume - 1)]);
        EXPECT_EQ(now.start, was.start + (c.up ? -blocks : blocks)) << c.what;
        EXPECT_EQ(now.size, was.size) << c.what;
        EXPECT_EQ(now.type, was.type) << c.what;
        EXPECT_EQ(sgdiskInfo(loop->path(), now.number, "Partition GUID code:"), typeLine);
        // Source and destination overlap exactly when the distance is less than the size: 32768 of
        // 65536 for the first case, 425984 of 65536 not for the last. The case's text states which
        // is meant, so changing the wording of a case changes what is checked here.
        EXPECT_EQ((blocks < was.size),
                  std::string(c.what).find("not overlapping") == std::string::npos)
            << c.what << ": " << blocks << " of " << was.size;
        checkAll(c.what);
    }
    ASSERT_TRUE(loop->removePartitions());
}

} // namespace
} // namespace kr::tools::test
