// Mount, unmount, eject and claims through a running daemon, on a loop
// device made by the test (GPT: ext4, exFAT, and a partition without a file
// system). The test process is one front end (a media controller with the
// daemon as its arbitration); claims between two front ends use two
// `mediaclient` processes. Checked with findmnt, losetup and mount(2).

#include "daemon/mediaops.h"
#include "daemon/tests/daemonfixture.h"
#include "media/extfsmediacontroller.h"
#include "media/medialog.h"
#include "media/mediausers.h"
#include "platform/notificationcenter.h"
#include "platform/runloop.h"
#include "platform/strings.h"

#include <mutex>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace kr;
using namespace kr::media;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any error, not
// only a missing name, gives false.
bool pathExists(const std::string &path)
{
    struct stat st
    {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string readLink(const std::string &path)
{
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure gives an empty string, which matches no path in programsUsing.
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The programs with a file open at or below `path`, from /proc (what the
// daemon's applicationsUsingPath: answers).
std::vector<std::string> programsUsing(const std::string &path)
{
    std::vector<std::string> found;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (dirent *e = ::readdir(proc)) {
        const std::string pid = e->d_name;
        // Only all-digit names in /proc are processes. Entries such as "self" are skipped, which
        // also keeps this process from being counted twice.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR *fds = ::opendir(fdDir.c_str());
        // The process may have ended since the listing, or its descriptors may not be readable; it
        // is passed over.
        if (!fds)
            continue;
        bool uses = false;
        while (dirent *f = ::readdir(fds)) {
            const std::string target = readLink(fdDir + "/" + f->d_name);
            // The slash keeps neighbours apart: for "/a/vol", "/a/vol/held" matches and
            // "/a/volume" does not.
            uses = uses || target == path || target.rfind(path + "/", 0) == 0;
        }
        ::closedir(fds);
        // Added once for each process, however many files it has open there; two processes of one
        // program give two equal entries.
        if (uses)
            found.push_back(readLink("/proc/" + pid + "/exe"));
    }
    ::closedir(proc);
    return found;
}

// A loop device over the test's image. Clean-up detaches only devices that
// still serve this image: after an eject the number may already be someone
// else's.
class ImageLoop
{
public:
    ~ImageLoop() { detachAll(); }

    bool attach(const std::string &image)
    {
        // Stored before losetup runs, so detachAll can still find the device when a later step
        // here fails and attach returns false.
        m_image = image;
        auto r = runCommand("losetup --find --show " + shellQuote(image));
        if (!r.ok())
            return false;
        m_path = stringByTrimmingWhitespace(r.out);
        if (!runCommand("partx -a " + shellQuote(m_path)).ok())
            return false;
        // The device nodes can appear after partx has returned. The third partition is the last
        // one, so its node stands for all of them; 100 tries of 20 ms give it about two seconds.
        for (int i = 0; i < 100; ++i) {
            struct stat st
            {};
            if (::stat((m_path + "p3").c_str(), &st) == 0)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Asks losetup which devices serve the image now instead of relying on m_path. It can run more
    // than once: TearDown calls it and the destructor calls it again, when the list is normally
    // empty.
    void detachAll()
    {
        if (m_image.empty())
            return;
        auto r = runCommand("losetup -n -O NAME -j " + shellQuote(m_image));
        std::istringstream in(r.out);
        for (std::string dev; in >> dev;) {
            // The partitions were added separately with partx, so they are removed before their
            // device is detached.
            runCommand("partx -d " + shellQuote(dev));
            runCommand("losetup -d " + shellQuote(dev));
        }
    }
    std::string name() const { return paths::baseName(m_path); }
    const std::string &path() const { return m_path; }
    const std::string &image() const { return m_image; }

private:
    std::string m_image;
    std::string m_path;
};

// A `mediaclient` process: commands in, event lines out.
class ClientProcess
{
public:
    // A failed spawn leaves m_pid at -1 and both pipes empty; tests check started() before they
    // talk to the process.
    explicit ClientProcess(const std::string &socket)
    {
        SpawnOptions options;
        options.argv = {KR_MEDIA_CLIENT, socket};
        options.stdinMode = ChildIo::Pipe;
        options.stdoutMode = ChildIo::Pipe;
        auto child = spawnProcess(options);
        if (child) {
            m_pid = child->pid;
            m_in = std::move(child->stdinFd);
            m_out = std::move(child->stdoutFd);
        }
    }
    ~ClientProcess() { kill(); }

    void send(const std::string &line)
    {
        // The write's result is dropped on purpose: a client that has gone shows up as a missing
        // answer in expect.
        const std::string text = line + "\n";
        (void) writeFull(m_in.get(), text.data(), text.size());
    }
    // Reads lines until one equals `line`; the lines read before it are
    // dropped.
    bool expect(const std::string &line, std::chrono::milliseconds limit = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Complete lines already in the buffer are used up before anything is read, since one
            // read can bring several. With "ready\nclai" buffered, "ready" is compared and "clai"
            // stays until the rest of its line arrives.
            for (size_t eol; (eol = m_buffer.find('\n')) != std::string::npos;) {
                const std::string got = m_buffer.substr(0, eol);
                m_buffer.erase(0, eol + 1);
                m_seen.push_back(got);
                if (got == line)
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // Checked after the buffer has been searched, so a line that was already read still
            // counts when the time is just up.
            if (left.count() <= 0 || !m_out)
                return false;
            pollfd p{m_out.get(), POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the remaining time is
            // worked out afresh and ends the loop if none is left.
            if (::poll(&p, 1, int(left.count())) <= 0)
                continue;
            char buf[1024];
            const ssize_t n = ::read(m_out.get(), buf, sizeof(buf));
            // End of file or a read error: the client will write no more, so waiting out the limit
            // would gain nothing.
            if (n <= 0)
                return false;
            m_buffer.append(buf, size_t(n));
        }
    }
    // Gives the lines expect has dropped as well as the unfinished rest in the buffer, so a
    // failure message shows the whole conversation.
    std::string seen() const
    {
        std::string all;
        for (const auto &l : m_seen)
            all += l + "\n";
        return all + m_buffer;
    }
    void kill()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            // Makes a second call harmless, such as the destructor's after a test has killed the
            // client. Once waitpid has reaped the process, its number may belong to another one.
            m_pid = -1;
        }
    }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    UniqueFd m_in;
    UniqueFd m_out;
    std::string m_buffer;
    std::vector<std::string> m_seen;
};

// One received notification. The medium's name is taken out on arrival so that waitPosted can
// compare it; it stays empty when the notification's object is not a medium.
struct Posted
{
    std::string name;
    std::string bsdName;
    Notification notification;
};

// Each test gets its own partitioned loop device, daemon and controller. Requests go from the
// controller through the arbitration over m_conn to the daemon, and the daemon's callbacks come
// back through the connection's handler. The results arrive as notifications, which the observers
// collect in m_posted and the tests wait for with waitPosted while the main run loop is turned.
class MediaOpsTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip in the base class only returns from the base's SetUp, so it has to be asked for
        // here before going on.
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        for (const char *program :
             {"sgdisk", "partx", "losetup", "mkfs.ext4", "findmnt", "blkid", "python3"})
            KR_REQUIRE_PROGRAM(program);
        const std::string image = m_images.file("disk.img");
        ASSERT_TRUE(makeSparseImage(image, 72 << 20).ok());
        // The image has 72 MiB. Partition 1 starts at sector 2048, which is 1 MiB in with 512-byte
        // sectors, and takes 24 MiB; partition 2 takes the next 24 MiB; partition 3 gets the rest,
        // a little under 23 MiB. The third is never formatted, so that a mount of it fails.
        ASSERT_TRUE(runCommand("sgdisk -n1:2048:+24M -t1:8300 -n2:0:+24M -t2:0700 -n3:0:0 "
                               "-t3:8300 "
                               + shellQuote(image))
                        .ok());
        if (!m_loop.attach(image))
            GTEST_SKIP() << "no loop device with partitions could be made";
        m_disk = m_loop.name();
        ASSERT_TRUE(runCommand("mkfs.ext4 -q -L \"KR DATA\" " + shellQuote(part(1))).ok());
        // A missing or failing exFAT formatter is no error here; it only leaves out the exFAT
        // parts of the tests.
        m_haveExFAT = runCommand("mkfs.exfat -L KREX " + shellQuote(part(2))).ok();

        ASSERT_GT(startDaemon(), 0);
        m_conn = connectFrontEnd("", false);
        ASSERT_TRUE(m_conn);

        // Registered before the controller exists, so nothing it posts from its first listing
        // onwards is missed.
        for (const char *name :
             {kMediaOpFailure, kMediaMounted, kMediaUnmounted, kMediaDisappeared})
            m_observers.push_back(NotificationCenter::defaultCenter().addObserver(
                name, [this](const Notification &n) {
                    Posted p{n.name, {}, n};
                    // The pointer form of any_cast gives null for another type instead of
                    // throwing, so notifications without a medium are recorded too.
                    if (auto m = std::any_cast<MediaPtr>(&n.object); m && *m)
                        p.bsdName = (*m)->bsdName();
                    m_posted.push_back(std::move(p));
                }));
        LinuxSourceOptions options;
        options.rescanInterval = 150ms;
        m_controller = ExtFSMediaController::create(makeLinuxDeviceSource(options));
        // The arbitration's function gets its own share of the connection, so it does not depend
        // on the fixture's member.
        auto conn = m_conn;
        m_controller->setArbitration(makeDaemonMediaArbitration([conn] { return conn; }));
        // The controller has the arbitration, the arbitration's function has the connection, and
        // the connection has this handler. A strong pointer here would close that ring and could
        // keep the controller alive after TearDown resets it.
        std::weak_ptr<ExtFSMediaController> weak = m_controller;
        m_conn->setCallbackHandler([weak](const std::string &op, const Value &arg) {
            if (auto c = weak.lock())
                c->handleArbitrationCallback(op, arg);
        });
        // The third partition is waited for because tests look media up by name straight away and
        // pass the result on.
        ASSERT_TRUE(pumpUntil([&] {
            return m_controller->initialListingDone()
                   && m_controller->mediaWithBSDName(m_disk + "p3");
        }));
    }

    void TearDown() override
    {
        // Goes first: a test's sink may refer to locals of the test body, and these are gone by
        // now.
        setMediaLogSink({});
        // With an empty root folder the prefix tested below would be "/", and every mount of the
        // machine would match.
        if (!rootFolder().empty()) {
            auto r = runCommand("findmnt -rn -o TARGET");
            std::istringstream in(r.out);
            for (std::string raw; std::getline(in, raw);) {
                // findmnt -r writes special characters as \xHH.
                std::string target;
                // "KR\x20DATA" becomes "KR DATA": at the backslash the two digits "20" are read as
                // hexadecimal 32, a space, and i moves on by three, plus the loop's own step, past
                // all four characters. The bound makes sure that both digits are there.
                for (size_t i = 0; i < raw.size(); ++i) {
                    if (raw.compare(i, 2, "\\x") == 0 && i + 3 < raw.size()) {
                        target += char(std::stoi(raw.substr(i + 2, 2), nullptr, 16));
                        i += 3;
                    } else {
                        target += raw[i];
                    }
                }
                // The trailing slash limits this to mounts below the root folder. The unmount is
                // lazy, so a mount still in use after a failed test goes as well.
                if (target.rfind(rootFolder() + "/", 0) == 0)
                    runCommand("umount -l " + shellQuote(target));
            }
        }
        // The connection is null when SetUp was skipped or failed before connecting.
        if (m_conn)
            m_conn->close();
        m_controller.reset();
        // Comes after the unmounts, since a loop device cannot really go while one of its
        // partitions is mounted.
        m_loop.detachAll();
        DaemonTest::TearDown();
    }

    std::string rootFolder() const { return m_root.path(); }
    std::string part(int n) const { return m_loop.path() + "p" + std::to_string(n); }
    std::string partName(int n) const { return m_disk + "p" + std::to_string(n); }
    MediaPtr medium(const std::string &name) { return m_controller->mediaWithBSDName(name); }

    // The bound only turns a lost event into a failure; on a loaded machine a
    // FUSE volume's unmount can take many seconds to be seen.
    bool pumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the clock, so one that already holds succeeds without
        // turning the run loop.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            // Turning the loop, rather than sleeping, lets work queued for the main thread run
            // while a test waits.
            RunLoop::main().runOnce(20ms);
        }
        return true;
    }
    // Looks through everything recorded so far, including what came before the call, so a test
    // that waits for the same event again must clear m_posted first. Of several matches the last
    // is returned, and null when the time runs out. The pointer leads into m_posted and holds only
    // until the next notification is added or the vector is cleared.
    const Posted *waitPosted(const std::string &name, const std::string &bsd)
    {
        const Posted *found = nullptr;
        pumpUntil([&] {
            for (const Posted &p : m_posted)
                if (p.name == name && p.bsdName == bsd)
                    found = &p;
            return found != nullptr;
        });
        return found;
    }
    // "source fstype options" of the mount at `target`.
    std::string findmnt(const std::string &target)
    {
        // JSON keeps a folder name with spaces intact on the way through. The three fields are
        // printed with single spaces between them, so callers find the options after the last
        // space. When nothing is mounted at the target, the script has nothing to parse and the
        // result is empty.
        auto r = runCommand("findmnt -J " + shellQuote(target)
                            + " | python3 -c 'import json,sys\n"
                              "f=json.load(sys.stdin)[\"filesystems\"][0]\n"
                              "print(f[\"source\"], f[\"fstype\"], f[\"options\"])'");
        return stringByTrimmingWhitespace(r.out);
    }
    std::string mediaFolder() const { return paths::join(rootFolder(), "media/korvane"); }
    // What was posted, a line each, for a failure's message.
    std::string postedText() const
    {
        std::string text;
        for (const Posted &p : m_posted)
            text += p.name + " " + p.bsdName + "\n";
        return text;
    }

    // A 0 from mount only says that the request was taken; the notification says that the volume
    // is there. A failed ASSERT leaves just this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void mountAndWait(int number)
    {
        ASSERT_EQ(m_controller->mount(medium(partName(number))), 0);
        ASSERT_TRUE(waitPosted(kMediaMounted, partName(number))) << partName(number);
    }

    // Declared before m_loop, so it is destroyed after it: the image file must still exist when
    // the loop's destructor looks for devices by its name.
    TempDir m_images;
    ImageLoop m_loop;
    std::string m_disk;
    bool m_haveExFAT = false;
    std::shared_ptr<HelperConnection> m_conn;
    std::shared_ptr<ExtFSMediaController> m_controller;
    std::vector<NotificationCenter::Observer> m_observers;
    std::vector<Posted> m_posted;
};

// Commas on both sides make it a whole-word test: in "rw,nodev" the word "nodev" is found, while
// "dev" is not.
bool hasWord(const std::string &options, const std::string &word)
{
    return ("," + options + ",").find("," + word + ",") != std::string::npos;
}

} // namespace

TEST_F(MediaOpsTest, MountsAtTheDefaultPlaceAndUnmounts)
{
    auto p1 = medium(partName(1));
    ASSERT_TRUE(p1);
    ASSERT_EQ(m_controller->mount(p1), 0);
    // The first mount is still pending because the run loop has not turned since. Until it ends, a
    // second mount and an unmount of the same medium are both refused at once with 36.
    EXPECT_EQ(m_controller->mount(p1), 36);
    EXPECT_EQ(m_controller->unmount(p1, false, false), 36);
    ASSERT_TRUE(waitPosted(kMediaMounted, partName(1)));
    const std::string where = paths::join(mediaFolder(), "KR DATA");
    EXPECT_EQ(p1->mountPoint().value_or(""), where);
    EXPECT_FALSE(m_controller->isPendingMount(partName(1)));
    const std::string shown = findmnt(where);
    // rfind from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(shown.rfind(part(1) + " ext4 ", 0), 0u) << shown;
    const std::string options = shown.substr(shown.rfind(' ') + 1);
    EXPECT_TRUE(hasWord(options, "nosuid")) << shown;
    EXPECT_TRUE(hasWord(options, "nodev")) << shown;

    ASSERT_EQ(m_controller->unmount(p1, false, false), 0);
    ASSERT_TRUE(waitPosted(kMediaUnmounted, partName(1)));
    EXPECT_FALSE(isMountPoint(where));
    EXPECT_FALSE(m_controller->isPendingUnmount(partName(1)));
    EXPECT_TRUE(pumpUntil([&] { return !pathExists(where); }, 5s))
        << "the folder of the default place goes with the mount";
    // Nothing is mounted now, so the request is refused at once and no notification is awaited.
    EXPECT_EQ(m_controller->unmount(p1, false, false), 22);

    if (!m_haveExFAT || !(ExtFSMediaController::hasExFATSupport()))
        GTEST_SKIP() << "no exFAT formatter or driver";
    auto p2 = medium(partName(2));
    ASSERT_EQ(m_controller->mount(p2), 0);
    ASSERT_TRUE(waitPosted(kMediaMounted, partName(2)));
    const std::string exWhere = paths::join(mediaFolder(), "KREX");
    EXPECT_EQ(p2->mountPoint().value_or(""), exWhere);
    const std::string exShown = findmnt(exWhere);
    // Only the device is compared, not the type, as findmnt shows a different type for a FUSE
    // mount than for the kernel's driver.
    EXPECT_EQ(exShown.rfind(part(2) + " ", 0), 0u) << exShown;
    EXPECT_TRUE(hasWord(exShown.substr(exShown.rfind(' ') + 1), "nosuid")) << exShown;
    EXPECT_TRUE(hasWord(exShown.substr(exShown.rfind(' ') + 1), "nodev")) << exShown;
    ASSERT_EQ(m_controller->unmount(p2, false, false), 0);
    ASSERT_TRUE(waitPosted(kMediaUnmounted, partName(2)))
        << postedText() << "mounted there: " << isMountPoint(exWhere) << "\n"
        << logText();
    EXPECT_FALSE(isMountPoint(exWhere));
}

// Any program passing through a volume (reading its figures, as every media
// model does when the mounts change) holds it for a moment, and the kernel
// answers such an unmount "busy": a hold that ends while the daemon tries
// again lets the unmount through.
TEST_F(MediaOpsTest, AnUnmountOutlastsAHoldThatEnds)
{
    ASSERT_NO_FATAL_FAILURE(mountAndWait(1));
    const std::string where = medium(partName(1))->mountPoint().value_or("");
    ASSERT_FALSE(where.empty());
    // An open descriptor on the volume's top folder is enough for the kernel to answer an unmount
    // with EBUSY.
    UniqueFd hold(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(hold);

    ASSERT_EQ(m_controller->unmount(medium(partName(1)), false, false), 0);
    // The hold ends only after the daemon has logged a busy attempt. Let go earlier, the first
    // attempt might succeed and the test would show nothing about trying again.
    ASSERT_TRUE(waitForLog("unmount of " + partName(1) + ": busy, trying again", 20s)) << logText();
    hold.reset();
    ASSERT_TRUE(waitPosted(kMediaUnmounted, partName(1))) << postedText() << logText();
    EXPECT_FALSE(isMountPoint(where));
}

// A volume mounted in a client's own folder, which the client may change
// while the daemon waits out a busy unmount: it renames the folder that
// holds the mount point and puts a link to another mount's folder in its
// place. The daemon takes down the client's mount where it now stands, and
// never the other one.
TEST_F(MediaOpsTest, AnUnmountThatWaitsTakesDownOnlyItsMountWhenTheFolderIsSwapped)
{
    TempDir dir;
    const std::string own = dir.file("own");
    const std::string moved = dir.file("moved");
    const std::string place = paths::join(own, "volume");
    const std::string other = paths::join(dir.file("other"), "volume");
    ASSERT_TRUE(makeDirectories(place));
    ASSERT_TRUE(makeDirectories(other));
    ASSERT_TRUE(runCommand("mount -t tmpfs -o size=1m kr-other " + shellQuote(other)).ok());
    // Declared after dir, so it runs before the temporary folder is removed, and also when an
    // ASSERT leaves the test early. The places cover the volume before and after the rename; the
    // loop takes down stacked mounts one by one and stops when umount fails.
    struct Unmount
    {
        std::vector<std::string> points;
        ~Unmount()
        {
            for (const std::string &p : points)
                while (isMountPoint(p) && runCommand("umount -l " + shellQuote(p)).ok()) {
                }
        }
    } unmountAtEnd{{other, place, paths::join(moved, "volume")}};
    auto p1 = medium(partName(1));
    ASSERT_EQ(m_controller->mount(p1, place), 0);
    ASSERT_TRUE(waitPosted(kMediaMounted, partName(1)));

    const std::string busyLine = "unmount of " + partName(1) + ": busy, trying again";
    auto busyLines = [&] { return logCount(busyLine); };
    // The daemon tries again for a moment only: when the swap comes after
    // it gave up (a loaded machine), the folders go back and it is asked
    // again.
    bool unmounted = false;
    for (int round = 0; !unmounted && round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        UniqueFd hold(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(hold);
        // Busy lines of earlier rounds remain in the log, so only a count above this one shows
        // that this round's unmount has met the hold.
        const size_t before = busyLines();
        // Otherwise the failure posted in an earlier round would be taken for this round's result.
        m_posted.clear();
        ASSERT_EQ(m_controller->unmount(p1, false, false), 0);
        ASSERT_TRUE(pumpUntil([&] { return busyLines() > before; }, 20s)) << logText();
        // A mount moves with the folder it stands in: the volume is now at moved/volume. The old
        // path own/volume leads through the new link to other/volume, the tmpfs, so an unmount
        // that went by the remembered path would hit the wrong mount.
        ASSERT_EQ(::rename(own.c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(paths::dirName(other).c_str(), own.c_str()), 0);
        // The descriptor has kept the volume busy through the swap, so an attempt that succeeds
        // from here on is made with the folders already exchanged.
        hold.reset();
        std::string end;
        // Both results end the wait: the unmount went through, or the daemon gave up.
        ASSERT_TRUE(pumpUntil([&] {
            for (const Posted &p : m_posted)
                if ((p.name == kMediaUnmounted || p.name == kMediaOpFailure)
                    && p.bsdName == partName(1))
                    end = p.name;
            return !end.empty();
        })) << postedText();
        ASSERT_TRUE(isMountPoint(other)) << "another mount was taken down";
        unmounted = end == kMediaUnmounted;
        if (!unmounted) {
            // Gave up before the swap: everything back as it was.
            ASSERT_EQ(::unlink(own.c_str()), 0);
            ASSERT_EQ(::rename(moved.c_str(), own.c_str()), 0);
            // The next round opens place again and asks for a new unmount, so the model must first
            // show the volume back there with no request pending.
            ASSERT_TRUE(pumpUntil([&] {
                return p1->mountPoint().value_or("") == place
                       && !m_controller->isPendingUnmount(partName(1));
            }));
        }
    }
    ASSERT_TRUE(unmounted);
    EXPECT_FALSE(isMountPoint(paths::join(moved, "volume")));
    EXPECT_TRUE(isMountPoint(other));
}

// Follows one failure from the daemon's busy answer to the log lines naming the program. The same
// report is then asked for after a failed mount, where it must write nothing.
TEST_F(MediaOpsTest, ABusyUnmountNamesTheProgramsAndAFailedMountDoesNot)
{
    ASSERT_NO_FATAL_FAILURE(mountAndWait(1));
    const std::string where = medium(partName(1))->mountPoint().value_or("");
    ASSERT_FALSE(where.empty());
    ASSERT_TRUE(writeFileAtomic(paths::join(where, "held"), std::string("x")));
    SpawnOptions holder;
    // The shell opens the file as descriptor 3 and then replaces itself with sleep. The process
    // number stays the same, so child->pid is the holder itself and killing it closes the file.
    // The second "sh" fills $0, which makes the path $1.
    holder.argv = {"sh", "-c", "exec 3<\"$1\"; exec sleep 30", "sh", paths::join(where, "held")};
    holder.stdinMode = ChildIo::Null;
    auto child = spawnProcess(holder);
    ASSERT_TRUE(child);
    // Ends the holder on every way out of the test. The test's own kill does not reap it, so the
    // number cannot be reused before the waitpid here, and the second signal does no harm.
    struct Reaper
    {
        pid_t pid;
        ~Reaper()
        {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } reaper{child->pid};
    // The shell needs a moment to open the file; an unmount sent before that could succeed.
    ASSERT_TRUE(pumpUntil([&] { return !programsUsing(where).empty(); }, 5s));

    std::vector<std::string> lines;
    std::mutex linesMutex;
    setMediaLogSink([&](bool, const std::string &line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    // Takes the sink's mutex and returns a copy, so the caller can look at the lines while more
    // are being written.
    auto usingLines = [&] {
        std::lock_guard lock(linesMutex);
        std::vector<std::string> found;
        for (const auto &l : lines)
            if (l.rfind("Applications that appear to be using", 0) == 0)
                found.push_back(l);
        return found;
    };

    ASSERT_EQ(m_controller->unmount(medium(partName(1)), false, false), 0);
    const Posted *failure = waitPosted(kMediaOpFailure, partName(1));
    ASSERT_TRUE(failure);
    auto info = failure->notification.userInfo;
    EXPECT_EQ(std::any_cast<std::string>(info[kOpFailureType]), "Unmount");
    EXPECT_EQ(std::any_cast<std::string>(info[kOpFailureErrorString]), "Device is busy");
    EXPECT_EQ(std::any_cast<std::string>(info[kOpFailureMsgString]),
              "The disk may be in use by an application.");
    // The status carries the errno in its low bits: 3 << 14 is 49152, and with Linux's EBUSY, 16,
    // it makes 49168.
    EXPECT_EQ(std::any_cast<int32_t>(info[kOpFailureError]), (3 << 14) | EBUSY);
    EXPECT_TRUE(isMountPoint(where));

    ASSERT_TRUE(reportApplicationsUsingMediaAfterFailure(failure->notification, programsUsing));
    // The lines may come after the call has returned, so the run loop is turned until both are
    // there.
    ASSERT_TRUE(pumpUntil([&] { return usingLines().size() == 2; }, 5s));
    const auto written = usingLines();
    EXPECT_NE(written[0].find("-'" + where + "'"), std::string::npos) << written[0];
    EXPECT_NE(written[0].find(readLink("/proc/" + std::to_string(child->pid) + "/exe")),
              std::string::npos)
        << written[0];

    // Once the program has let go, the unmount goes through.
    ::kill(child->pid, SIGKILL);
    // A killed process has no open files even before it is reaped, so it drops out of the list.
    ASSERT_TRUE(pumpUntil([&] { return programsUsing(where).empty(); }, 5s));
    ASSERT_EQ(m_controller->unmount(medium(partName(1)), false, false), 0);
    ASSERT_TRUE(waitPosted(kMediaUnmounted, partName(1)));

    // A partition without a file system fails to mount; nobody is named.
    m_posted.clear();
    // The request itself is accepted with 0; that the partition holds no file system comes out
    // only in the notification.
    ASSERT_EQ(m_controller->mount(medium(partName(3))), 0);
    const Posted *mountFailure = waitPosted(kMediaOpFailure, partName(3));
    ASSERT_TRUE(mountFailure);
    EXPECT_EQ(std::any_cast<std::string>(mountFailure->notification.userInfo.at(kOpFailureType)),
              "Mount");
    EXPECT_FALSE(m_controller->isPendingMount(partName(3)));
    EXPECT_FALSE(
        reportApplicationsUsingMediaAfterFailure(mountFailure->notification, programsUsing));
    // Gives a line written late a chance to arrive, so that the unchanged count of two means
    // something.
    RunLoop::main().runOnce(100ms);
    EXPECT_EQ(usingLines().size(), 2u);
}

TEST_F(MediaOpsTest, EjectingAPartitionDetachesTheLoopDisk)
{
    ASSERT_NO_FATAL_FAILURE(mountAndWait(1));
    auto p1 = medium(partName(1));
    const std::string where = p1->mountPoint().value_or("");
    ASSERT_TRUE(p1->isEjectable());
    // The third argument asks for an eject. It is given for the partition but acts on the whole
    // disk, so the disk is what becomes pending below.
    ASSERT_EQ(m_controller->unmount(p1, false, true), 0);
    // The whole disk is pending until it goes, which can be before this
    // thread looks: looked at between two of the model's updates.
    bool pendingOrGone = false;
    m_controller->syncOnMonitor([&] {
        pendingOrGone
            = m_controller->isPendingUnmount(m_disk) || !m_controller->mediaWithBSDName(m_disk);
    });
    EXPECT_TRUE(pendingOrGone);
    EXPECT_FALSE(m_controller->isPendingUnmount(partName(1)));
    ASSERT_TRUE(waitPosted(kMediaDisappeared, m_disk));
    EXPECT_TRUE(waitPosted(kMediaDisappeared, partName(1)));
    EXPECT_FALSE(isMountPoint(where));
    EXPECT_FALSE(pathExists(where));
    // The image is no longer attached. Its loop device's number is free
    // for another program at once, partitions and all: a partition found
    // counts only while nobody has the number (looked at after it).
    EXPECT_EQ(runCommand("losetup -n -O NAME -j " + shellQuote(m_loop.image())).out, "");
    struct stat st
    {};
    const bool partitionFound = ::stat(part(1).c_str(), &st) == 0;
    // losetup succeeds only while the number is in use. A partition that was found is therefore a
    // failure only when the number is free afterwards, because then nobody else can have made it.
    EXPECT_FALSE(partitionFound && !runCommand("losetup " + shellQuote(m_loop.path())).ok())
        << "the partitions are gone";
}

// Two separate processes are needed because a claim belongs to one front end. expect drops the
// lines before its match, so the answers must be awaited in the order in which each client prints
// them.
TEST_F(MediaOpsTest, ClaimsBetweenTwoClients)
{
    ClientProcess a(m_socket), b(m_socket);
    ASSERT_TRUE(a.started() && b.started());
    ASSERT_TRUE(a.expect("ready")) << a.seen();
    ASSERT_TRUE(b.expect("ready")) << b.seen();
    const std::string disk = m_disk;
    // Lines are compared whole, so the order counts: the disk first, then its partitions by
    // number, as in "reprobe loop0 loop0p1 loop0p2 loop0p3".
    const std::string reprobe
        = "reprobe " + disk + " " + partName(1) + " " + partName(2) + " " + partName(3);
    // The status is written as a signed number: 0xF8DA0004 as int32_t is -119930876.
    const std::string denied
        = "claim " + disk + " " + std::to_string(static_cast<int32_t>(0xF8DA0004u));

    a.send("claim " + disk);
    ASSERT_TRUE(a.expect("claim " + disk + " 0")) << a.seen();
    // Sent only after A's claim is confirmed; sent together, either client might win.
    b.send("claim " + disk);
    ASSERT_TRUE(b.expect(denied)) << b.seen();
    // B's probe skips what is claimed.
    b.send("claimed " + partName(1));
    EXPECT_TRUE(b.expect("claimed " + partName(1) + " 1")) << b.seen();

    // Nobody mounts a partition by hand meanwhile.
    TempDir place;
    errno = 0;
    // Goes straight to the kernel, past the daemon. EBUSY shows that the claim also binds programs
    // that never ask the daemon.
    EXPECT_NE(::mount(part(1).c_str(), place.path().c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr),
              0);
    EXPECT_EQ(errno, EBUSY);
    // Should the mount succeed after all, it must be gone before TempDir removes the folder.
    if (isMountPoint(place.path()))
        ::umount2(place.path().c_str(), 0);

    // A releases: both probe the disk and its partitions again.
    a.send("release " + disk);
    EXPECT_TRUE(a.expect(reprobe)) << a.seen();
    EXPECT_TRUE(b.expect(reprobe)) << b.seen();
    b.send("claimed " + partName(1));
    EXPECT_TRUE(b.expect("claimed " + partName(1) + " 0")) << b.seen();

    // A claims again and is killed: B probes again.
    a.send("claim " + disk);
    ASSERT_TRUE(a.expect("claim " + disk + " 0")) << a.seen();
    // No release is sent. The daemon has to give up the claim by itself when the client is gone,
    // and B sees the same line as after a release.
    a.kill();
    EXPECT_TRUE(b.expect(reprobe)) << b.seen();

    // A disk with a mounted partition cannot be claimed.
    ASSERT_NO_FATAL_FAILURE(mountAndWait(1));
    // No client holds a claim now; the mount alone leads to the refusal, with the same status as
    // before.
    b.send("claim " + disk);
    EXPECT_TRUE(b.expect(denied)) << b.seen();
    ASSERT_EQ(m_controller->unmount(medium(partName(1)), false, false), 0);
    EXPECT_TRUE(waitPosted(kMediaUnmounted, partName(1)));
}

TEST_F(MediaOpsTest, AFolderTheClientNamesMustBeAnEmptyRealFolder)
{
    TempDir dir;
    const std::string place = dir.file("place");
    ASSERT_TRUE(makeDirectories(place));
    ASSERT_TRUE(writeFileAtomic(paths::join(place, "file"), std::string("x")));
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(place.c_str(), link.c_str()), 0);
    auto p1 = medium(partName(1));

    struct Case
    {
        std::string where;
        MediaPtr medium;
        int32_t status; // 0: any failure
    };
    // The link is tried while its target still holds a file, so no particular error is expected
    // for it. ENOTEMPTY is 39 on Linux, which makes the first status 49152 + 39 = 49191.
    std::vector<Case> refused = {{place, p1, (3 << 14) | ENOTEMPTY}, {link, p1, 0}};
    // The temporary folder itself holds "place" and "link", so it is not empty either.
    if (m_haveExFAT && ExtFSMediaController::hasExFATSupport())
        refused.push_back({dir.path(), medium(partName(2)), 0}); // a FUSE volume
    for (const Case &c : refused) {
        SCOPED_TRACE(c.where);
        // The first two cases use the same medium; without this the first one's failure would
        // answer for the second.
        m_posted.clear();
        ASSERT_EQ(m_controller->mount(c.medium, c.where), 0);
        const Posted *failure = waitPosted(kMediaOpFailure, c.medium->bsdName());
        ASSERT_TRUE(failure);
        const auto status
            = std::any_cast<int32_t>(failure->notification.userInfo.at(kOpFailureError));
        EXPECT_NE(status, 0);
        if (c.status) {
            EXPECT_EQ(status, c.status);
        }
        EXPECT_FALSE(isMountPoint(place));
        EXPECT_FALSE(isMountPoint(dir.path()));
    }

    // Empty: mounted there, with the same options; the folder stays after
    // the unmount (it is the client's).
    ASSERT_EQ(::unlink(paths::join(place, "file").c_str()), 0);
    ASSERT_EQ(m_controller->mount(p1, place), 0);
    ASSERT_TRUE(waitPosted(kMediaMounted, partName(1)));
    EXPECT_EQ(p1->mountPoint().value_or(""), place);
    const std::string shown = findmnt(place);
    EXPECT_TRUE(hasWord(shown.substr(shown.rfind(' ') + 1), "nosuid")) << shown;
    EXPECT_TRUE(hasWord(shown.substr(shown.rfind(' ') + 1), "nodev")) << shown;
    ASSERT_EQ(m_controller->unmount(p1, false, false), 0);
    ASSERT_TRUE(waitPosted(kMediaUnmounted, partName(1)));
    // The pending mark may outlast the notification. Once it is cleared, the check that the folder
    // remains is made after the unmount has fully ended.
    EXPECT_TRUE(pumpUntil([&] { return !m_controller->isPendingUnmount(partName(1)); }, 5s));
    EXPECT_TRUE(pathExists(place));
}

// A driver the kernel lists, or one its mount loads as a module, mounts; no
// FUSE program or refusal is needed for it.
TEST(MediaOpsNames, TheKernelMountsWhatItListsOrLoadsOnTheMount)
{
    // The form of /proc/filesystems: "nodev" marks types that need no block device, and the others
    // start with a tab.
    const std::string filesystems = "nodev\tsysfs\nnodev\tproc\n\text4\n\tvfat\n";
    // The form of the kernel's module aliases. An "fs-" alias is what lets a mount load the driver
    // of that type.
    const std::string aliases = "alias fs-hfsplus hfsplus\nalias fs-exfat exfat\n"
                                "alias devname:fuse fuse\n";
    // ext4 and vfat are listed, hfsplus and exfat come in through their aliases. "hfs" and "ext"
    // are only beginnings of known names and must not match. fuse has a device alias but no "fs-"
    // one, ntfs3 is in neither text, and an empty type is refused.
    const struct
    {
        const char *type;
        bool mounts;
    } cases[] = {
        {"ext4", true},
        {"vfat", true},
        {"hfsplus", true},
        {"exfat", true},
        {"hfs", false},
        {"ext", false},
        {"fuse", false},
        {"ntfs3", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kernelMounts(c.type, filesystems, aliases), c.mounts) << c.type;
    // The same type without its alias, or with the alias commented out, is refused, so the alias
    // alone made the difference above.
    EXPECT_FALSE(kernelMounts("hfsplus", filesystems, ""));
    EXPECT_FALSE(kernelMounts("hfsplus", filesystems, "# alias fs-hfsplus hfsplus\n"));
}

TEST(MediaFolderNames, LabelsBecomeOneSafeFolderName)
{
    // The second argument of the call, "sdb1", is the name used when nothing usable is left of the
    // label. In "../../etc" the slashes become underscores, giving ".._.._etc", and the leading
    // dots go, which leaves "_.._etc".
    const std::pair<std::string, std::string> cases[] = {
        {"My Disk", "My Disk"},
        {"a/b", "a_b"},
        {"..", "sdb1"},
        {".", "sdb1"},
        {".hidden", "hidden"},
        {"   ", "sdb1"},
        {"", "sdb1"},
        {"tab\there", "tab_here"},
        {"../../etc", "_.._etc"},
    };
    for (const auto &[label, expected] : cases)
        EXPECT_EQ(safeMountFolderName(label, "sdb1"), expected) << label;
    std::string longLabel;
    // Makes 300 bytes, well above the 200 allowed. Every character has two bytes, so an odd length
    // after the cut would mean half a character at the end.
    for (int i = 0; i < 150; ++i)
        longLabel += "\xC3\xA9"; // é, two bytes
    const std::string cut = safeMountFolderName(longLabel, "sdb1");
    EXPECT_LE(cut.size(), 200u);
    EXPECT_EQ(cut.size() % 2, 0u) << "cut inside a character";
}
