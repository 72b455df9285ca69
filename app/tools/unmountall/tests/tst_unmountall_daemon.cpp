// The unmount-all sequencer against the real daemon: a media model over the
// machine's devices with korvaned as its arbitration, on a GPT loop disk
// made here with three ext4 partitions mounted by the test. Checked from
// outside with findmnt.

#include "app/tools/unmountall/unmountall.h"
#include "daemon/tests/daemonfixture.h"
#include "media/mediaarbitration.h"
#include "media/tests/mediatestsupport.h"
#include "media/tests/onedisksource.h"
#include "platform/notificationcenter.h"
#include "platform/strings.h"
#include "tests/support/loopdevice.h"
#include "tests/support/mountns.h"

#include <fcntl.h>

using namespace kr;
using namespace kr::media;
using namespace kr::tools;
using namespace std::chrono_literals;

namespace daemonbacked {

// Unmounts real ext4 volumes through a running daemon and compares the sequencer's result with
// what findmnt reports. SetUp builds the disk image, attaches it as a loop device, starts the
// daemon and connects the media model to it in both directions: requests go out through the
// arbitration, outcomes come back through the connection's callback handler. Tests mount
// partitions with the mount command, wait until the model notices, then run the sequencer on the
// whole disk. Unmount notices are collected in m_order, and TearDown undoes the set-up even after
// a failed test.
class UnmountAllThroughTheDaemon : public kr::test::DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here
        // too.
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        KR_REQUIRE_PROGRAM("sgdisk");
        KR_REQUIRE_PROGRAM("mkfs.ext4");
        KR_REQUIRE_PROGRAM("findmnt");
        // The volumes mounted here, and the daemon that unmounts them, stay
        // out of other programs' sight: each korvaned start elsewhere goes
        // over the mounted volumes.
        Status privateMounts = kr::test::usePrivateMountNamespace();
        ASSERT_TRUE(privateMounts) << privateMounts.error().describe();
        const std::string image = m_dir.file("disk.img");
        // 96 << 20 is 100663296 bytes, or 96 MiB. Two partitions of 24 MiB leave the rest to the
        // third, whose 0:0 means from the next free sector to the end.
        ASSERT_TRUE(kr::test::makeSparseImage(image, 96 << 20));
        ASSERT_TRUE(kr::test::runCommand("sgdisk -n 1:2048:+24M -n 2:0:+24M -n 3:0:0 -t 1:8300 "
                                         "-t 2:8300 -t 3:8300 "
                                         + kr::test::shellQuote(image))
                        .ok());
        auto loop = kr::test::LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(loop);
        // The fixture owns the loop device from here on, so TearDown can release it if a later
        // step fails.
        m_loop.emplace(std::move(*loop));
        auto parts = m_loop->addPartitions();
        ASSERT_TRUE(parts && parts->size() == 3);
        for (int i = 1; i <= 3; ++i)
            ASSERT_TRUE(kr::test::runCommand("mkfs.ext4 -q -F " + m_loop->partitionPath(i)).ok());

        ASSERT_GT(startDaemon(), 0);
        ASSERT_TRUE(waitForSocket());
        auto conn = connect();
        ASSERT_TRUE(conn);
        m_conn = conn;
        ASSERT_TRUE(m_conn->call("setUIProxy:bundlePath:", {Value("")}, 10s));
        LinuxSourceOptions options;
        options.rescanInterval = 150ms;
        // The machine's model, narrowed to the test's disk: other programs'
        // loop devices are neither listed nor probed.
        m_controller = ExtFSMediaController::create(
            std::make_unique<kr::media::test::OneDiskSource>(m_loop->name(), options));
        // The arbitration gets this same connection each time it asks, and its lambda keeps the
        // connection alive.
        std::shared_ptr<HelperConnection> shared = m_conn;
        m_controller->setArbitration(makeDaemonMediaArbitration([shared] { return shared; }));
        // Weak, because the connection holds this handler while the arbitration holds the
        // connection: a strong pointer here could keep controller and connection alive through
        // each other.
        std::weak_ptr<ExtFSMediaController> weak = m_controller;
        m_conn->setCallbackHandler([weak](const std::string &op, const Value &arg) {
            if (auto c = weak.lock())
                c->handleArbitrationCallback(op, arg);
        });
        // Records the order in which media are reported unmounted, which is what the daemon
        // achieved and not merely what was requested. A notice whose object is not a medium, or is
        // an empty pointer, is skipped.
        m_unmounted = NotificationCenter::defaultCenter().addObserver(
            kMediaUnmounted, [this](const Notification &n) {
                if (auto m = std::any_cast<MediaPtr>(&n.object); m && *m)
                    m_order.push_back((*m)->bsdName());
            });
    }

    // The order matters: the open file goes first, as it would keep its volume busy, then the
    // mounts, then the observer and the model, and the loop device only after its users.
    void TearDown() override
    {
        if (m_busy >= 0)
            ::close(m_busy);
        // Partitions may already be unmounted, so errors are ignored. The m_loop test covers a
        // SetUp that stopped before attaching the disk.
        for (int i = 1; m_loop && i <= 3; ++i)
            (void) kr::test::runCommand("umount " + m_loop->partitionPath(i) + " 2>/dev/null");
        m_unmounted.reset();
        EXPECT_TRUE(kr::media::test::endMediaModel(m_controller)) << "a media probe still runs";
        m_conn.reset();
        m_loop.reset();
        DaemonTest::TearDown();
    }

    // Partitions count from 1: on a disk named loop0, part(2) is loop0p2.
    std::string part(int i) const { return m_loop->name() + "p" + std::to_string(i); }

    // Asks the system rather than the media model; findmnt prints a target only for a mounted
    // source.
    bool mountedNow(int i) const
    {
        auto r = kr::test::runCommand("findmnt -rno TARGET -S " + m_loop->partitionPath(i));
        return !stringByTrimmingWhitespace(r.out).empty();
    }

    // Mounts partition `i` at a folder of the test; waits until the media
    // model has seen it.
    void mountPartition(int i)
    {
        const std::string place = m_dir.file("mnt" + std::to_string(i));
        ASSERT_TRUE(makeDirectories(place));
        ASSERT_TRUE(kr::test::runCommand("mount " + m_loop->partitionPath(i) + " " + place).ok());
        m_places[i] = place;
        // The mount command bypasses the model, which has to notice the new mount by itself before
        // a sequencer can act on it.
        ASSERT_TRUE(pumpUntil([&] {
            auto m = m_controller->mediaWithBSDName(part(i));
            return m && m->isMounted();
        })) << part(i)
            << " never showed as mounted";
    }

    bool pumpUntil(const std::function<bool()> &done, std::chrono::seconds limit = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            RunLoop::main().runOnce(50ms);
        }
        return true;
    }

    // Runs the sequencer on the whole disk; its failure flag.
    std::optional<bool> unmountAll()
    {
        auto disk = m_controller->mediaWithBSDName(m_loop->name());
        EXPECT_TRUE(disk);
        // ASSERT cannot be used in a function that returns a value, hence the explicit return.
        if (!disk)
            return std::nullopt;
        std::optional<bool> outcome;
        int completions = 0;
        UnmountAllDelegate delegate;
        delegate.didComplete = [&](const MediaPtr &, bool failure) {
            outcome = failure;
            ++completions;
        };
        UnmountAllOptions options;
        options.controller = m_controller;
        KRUnmountAllController::unmountAllWithMedia(disk, delegate, options);
        // The delegate writes to locals of this function, so it waits for the sequencer to be gone
        // before returning.
        EXPECT_TRUE(pumpUntil([&] { return KRUnmountAllController::liveCount() == 0; }));
        EXPECT_EQ(completions, 1);
        return outcome;
    }

    kr::test::TempDir m_dir;
    std::optional<kr::test::LoopDevice> m_loop;
    std::shared_ptr<HelperConnection> m_conn;
    std::shared_ptr<ExtFSMediaController> m_controller;
    NotificationCenter::Observer m_unmounted;
    std::vector<std::string> m_order;
    std::map<int, std::string> m_places;
    // -1 means that no file is open.
    int m_busy = -1;
};

TEST_F(UnmountAllThroughTheDaemon, EveryPartitionGoesInTheDrivesOrder)
{
    ASSERT_TRUE(pumpUntil([&] { return m_controller->initialListingDone(); }));
    // Mounted out of order, so that the order 1, 2, 3 expected below cannot come from the
    // mounting.
    for (int i : {3, 1, 2})
        mountPartition(i);
    // An ASSERT that fails in mountPartition ends only that helper, so the test has to stop
    // itself.
    if (HasFatalFailure())
        return;
    auto failure = unmountAll();
    ASSERT_TRUE(failure);
    EXPECT_FALSE(*failure);
    for (int i = 1; i <= 3; ++i)
        EXPECT_FALSE(mountedNow(i)) << part(i);
    auto json = kr::test::runCommand("findmnt -J -S " + m_loop->partitionPath(1));
    EXPECT_EQ(stringByTrimmingWhitespace(json.out), "") << json.out;
    EXPECT_EQ(m_order, (std::vector<std::string>{part(1), part(2), part(3)}));
}

TEST_F(UnmountAllThroughTheDaemon, ABusyVolumeEndsItWithFailure)
{
    ASSERT_TRUE(pumpUntil([&] { return m_controller->initialListingDone(); }));
    for (int i : {1, 2})
        mountPartition(i);
    if (HasFatalFailure())
        return;
    // An open file keeps the second volume busy.
    m_busy = ::open((m_places[2] + "/busy").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // The descriptor stays open until TearDown, so the second volume is in use for the whole run.
    ASSERT_GE(m_busy, 0);
    auto failure = unmountAll();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(*failure);
    // The first partition was unmounted before the failure, and it stays that way.
    EXPECT_FALSE(mountedNow(1));
    EXPECT_TRUE(mountedNow(2));
}

} // namespace daemonbacked
