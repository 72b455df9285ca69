// krsh on a pseudo-terminal as root, with the real daemon (started by the
// shell from the build's support folder) and loop disks made in the test:
// banner and prompt, listing against lsblk and blkid, the information
// reports' errors, mounting and unmounting against findmnt, repair of an
// HFS+ volume under the shell's claim against the builder's verifier.

#include "daemon/tests/daemonfixture.h"
#include "media/daemonclient/protocol.h"
#include "platform/hfsbuild/verifier.h"
#include "platform/runloop.h"
#include "platform/trustedpath.h"
#include "tests/support/faultydisk.h"
#include "tests/support/ptysession.h"
#include "tests/support/testbed.h"

#include <fstream>

#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Strips newlines and spaces from the end only, so text at the front is kept; command output such
// as "ext4\n" becomes "ext4" and can be compared directly. An empty string comes back empty.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Fixture for a shell on a pseudo-terminal and the disks it works on. A test builds its disk
// first, then calls startShell(), and only after that type(), which uses m_shell without checking
// it. The disk makers answer nullopt at the first step that fails, so the test can stop with one
// assertion.
class ShellTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // GTEST_SKIP in the base SetUp returns from that function alone, so a skip has to be
        // noticed here before going on.
        if (IsSkipped())
            return;
        if (!isTrustedPath(KR_SUPPORT_DIR))
            GTEST_SKIP() << "the build's support folder is not one root may trust: "
                         << KR_SUPPORT_DIR;
    }
    void TearDown() override
    {
        // Dropped first, so the session object is gone before the daemon it worked with is killed.
        m_shell.reset();
        // The daemon the shell started: asked for its process, then ended.
        if (auto conn = connect()) {
            // Only a positive pid may reach kill(): 0 would signal the test's own process group
            // and -1 nearly every process on the machine, and this runs as root.
            if (auto pid = conn->call("getPID", {}, 5s); pid && pid->toInt64(0) > 0) {
                ::kill(static_cast<pid_t>(pid->toInt64()), SIGKILL);
                // SIGKILL takes effect some time after the call returns. The loop waits up to 5
                // seconds (250 times 20 ms) for the socket to stop answering, so that what follows
                // does not meet the dying daemon.
                for (int i = 0; i < 250 && ipcsocket::connectTo(m_socket); ++i)
                    std::this_thread::sleep_for(20ms);
            }
        }
        DaemonTest::TearDown();
    }
    std::vector<std::string> environment() const
    {
        // Home, configuration and data all lie under the test's own root folder, which keeps the
        // user's settings out of the results. Leak detection is off because in an ASan build a
        // leak report would add output and make the exit status nonzero, and several tests expect
        // status 0.
        return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                "HOME=" + m_root.path(),
                "LANG=C.UTF-8",
                "KORVANE_ROOT=" + m_root.path(),
                "XDG_CONFIG_HOME=" + m_root.file("config"),
                "XDG_DATA_HOME=" + m_root.file("data"),
                "ASAN_OPTIONS=detect_leaks=0"};
    }
    PtySession &startShell()
    {
        auto session = PtySession::start({KR_KRSH, "-tool-path", KR_SUPPORT_DIR}, environment());
        EXPECT_TRUE(session.ok());
        m_shell = std::make_unique<PtySession>(std::move(*session));
        // The first prompt gets a long limit because the start of the shell includes the start of
        // the daemon. The output read up to here holds the banner.
        EXPECT_TRUE(m_shell->waitFor("kr# ", 120s)) << m_shell->output();
        // The session stays owned by m_shell: the reference is good until TearDown or another
        // startShell().
        return *m_shell;
    }
    // Types a command and answers what it wrote up to the next prompt.
    std::string type(const std::string &line, std::chrono::milliseconds limit = 120s)
    {
        // Marked before the line is sent, so the mark cannot fall behind output the command has
        // already produced.
        m_shell->mark();
        m_shell->send(line + "\n");
        // The answer begins at this offset. Callers depend on where that is: the list test expects
        // a newline as the very first character and the disk's name right after it.
        const size_t from = m_shell->output().size();
        EXPECT_TRUE(m_shell->waitFor("kr# ", limit)) << m_shell->output().substr(from);
        const std::string all = m_shell->output();
        const size_t end = all.rfind("kr# ");
        // If the last prompt lies before `from`, the command never came back to one; everything
        // written since is then returned, so a failed expectation still shows the partial output.
        return end == std::string::npos || end < from ? all.substr(from)
                                                      : all.substr(from, end - from);
    }
    // A GPT disk with two ext4 partitions labelled A and B.
    std::optional<LoopDevice> ext4Disk()
    {
        const std::string image = m_root.file("disk.img");
        if (!makeSparseImage(image, 96 << 20))
            return std::nullopt;
        // Partition 1 starts at sector 2048 and is 40 MiB long; the zeros for partition 2 let
        // sgdisk pick the next free start and the end of the free space. The sizes expected by the
        // list test follow from this layout.
        if (!runCommand("sgdisk -n 1:2048:+40M -t 1:8300 -n 2:0:0 -t 2:8300 " + shellQuote(image))
                 .ok())
            return std::nullopt;
        auto loop = LoopDevice::attach(image);
        if (!loop)
            return std::nullopt;
        // The partitions must exist as devices before mkfs can write to them, and any count other
        // than two means the table was not taken over as written.
        auto parts = loop->addPartitions();
        if (!parts || parts->size() != 2)
            return std::nullopt;
        for (int i = 1; i <= 2; ++i)
            if (!runCommand("mkfs.ext4 -q -F -L " + std::string(i == 1 ? "A" : "B") + " "
                            + loop->partitionPath(i))
                     .ok())
                return std::nullopt;
        return std::move(*loop);
    }
    std::string startupDevice()
    {
        // A source of /dev/sda2 gives "sda2". A root without a device of its own gives a word such
        // as "overlay", and a failed findmnt gives an empty string, so callers check the name
        // before they use it.
        auto r = runCommand("findmnt -no SOURCE /");
        return paths::baseName(trimmed(r.out));
    }
    bool mountedBy(const std::string &device)
    {
        // findmnt prints nothing when no mount has this source, so empty output means not mounted.
        // `device` is the full path, not the bare name.
        return !trimmed(runCommand("findmnt -rno TARGET -S " + device).out).empty();
    }
    bool waitMounted(const std::string &device, bool mounted)
    {
        // Polls for either state, for at least 30 seconds (1500 times 20 ms, plus the time findmnt
        // takes). The prompt coming back is not taken as proof that the mount table has changed.
        for (int i = 0; i < 1500; ++i) {
            if (mountedBy(device) == mounted)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // A GPT disk whose one partition holds an HFS+ volume "Bad" with a
    // block marked used that nothing uses.
    std::optional<LoopDevice> hfsDiskWithBitmapFault()
    {
        const std::string image = m_root.file("hfs.img");
        if (!makeSparseImage(image, 64 << 20))
            return std::nullopt;
        if (!runCommand("sgdisk -n 1:2048:+60M -t 1:af00 " + shellQuote(image)).ok())
            return std::nullopt;
        auto loop = LoopDevice::attach(image);
        if (!loop)
            return std::nullopt;
        auto parts = loop->addPartitions();
        if (!parts || parts->size() != 1)
            return std::nullopt;
        const std::string recipe = m_root.file("recipe");
        // 60M in blocks of 4096 bytes is more than 14,600 blocks, so block 8000 lies well inside
        // the volume. The volume holds no files, which leaves that block unused and its set bit a
        // plain fault.
        if (!writeFileAtomic(recipe,
                             "volume size=60M block-size=4096 name=\"Bad\"\n"
                             "corrupt bitmap-bit 8000\n"))
            return std::nullopt;
        if (!runCommand(std::string(KR_SUPPORT_DIR) + "/newfs_hfs --recipe " + shellQuote(recipe)
                        + " " + loop->partitionPath(1))
                 .ok())
            return std::nullopt;
        return std::move(*loop);
    }
    // The verifier's findings on the volume at `path` (empty when clean).
    std::string findings(const std::string &path)
    {
        auto v = hfsbuild::Verifier::open(path);
        // A volume that cannot be opened yields text, never an empty string, so a comparison with
        // "" fails and shows the reason instead of passing as clean.
        if (!v.ok())
            return "cannot open: " + v.error().describe();
        // verify() has to run before table(), which puts its findings into words for the failure
        // message.
        return v->verify().empty() ? std::string() : v->table();
    }

    // Null until startShell() and again once TearDown has reset it.
    std::unique_ptr<PtySession> m_shell;
};

// Whether a process runs fsck_hfs on `device`.
bool fsckRunsOn(const std::string &device)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    while (dirent *e = ::readdir(proc)) {
        // Process folders in /proc are named by number; the other entries are passed over.
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        // A process that ends during the scan, or a zombie, gives an empty command line and so
        // does not count as running.
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Arguments in cmdline are each ended by a NUL. Turned into spaces, they let the search
        // below ask for the device followed by a space: "/dev/loop1 " is found for loop1 but not
        // in "/dev/loop12 " or "/dev/loop1p1 ", and it also works for the last argument.
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find("fsck_hfs") != std::string::npos
            && line.find(device + " ") != std::string::npos)
            found = true;
    }
    ::closedir(proc);
    return found;
}

// A second client of the daemon the shell started; it keeps its callbacks.
struct OtherClient
{
    std::shared_ptr<HelperConnection> conn;
    // Shared with the callback handler, which holds its own reference, so the list stays valid for
    // the handler even if this struct goes before the connection does.
    std::shared_ptr<std::vector<std::pair<std::string, Value>>> received
        = std::make_shared<std::vector<std::pair<std::string, Value>>>();

    explicit OtherClient(std::shared_ptr<HelperConnection> c)
        : conn(std::move(c))
    {
        auto sink = received;
        // The handler is installed before the call that registers this client, so a callback sent
        // right after registration finds it in place. It captures the list and not `this`.
        conn->setCallbackHandler([sink](const std::string &op, const Value &arg) {
            sink->push_back({op, arg});
        });
        EXPECT_TRUE(conn->call("setUIProxy:bundlePath:", {Value("")}, 10s));
    }
    std::optional<Value>
    waitFor(const std::string &op, const std::function<bool(const Value &)> &match, size_t from)
    {
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < end) {
            // Looks at what is already there before waiting, beginning at `from`, so a callback
            // that came in during an earlier call is still found. Indexes are used because the
            // list may grow, and move in memory, while the loop below runs.
            for (size_t i = from; i < received->size(); ++i)
                if ((*received)[i].first == op && match((*received)[i].second))
                    return (*received)[i].second;
            // Turns the main run loop for up to 50 ms so that new callbacks can be delivered; a
            // plain sleep would leave them waiting.
            RunLoop::main().runOnce(50ms);
        }
        return std::nullopt;
    }
    // Claims `disk`; the claim's status.
    int64_t claim(const std::string &disk)
    {
        // Taken before the call, since the completion may arrive while the reply is still awaited.
        const size_t from = received->size();
        auto r = conn->call("claimMedia:", {Value::dictionary({{"dev", disk}})}, 60s);
        // The reply only says that the request was accepted. Whether the claim was granted comes
        // later in a MediaOperationDidComplete callback: status 0 when granted, something else
        // when refused. A refused claim must therefore pass this expectation too.
        EXPECT_TRUE(r && r->toInt64(-1) == 0);
        auto done = waitFor(
            UiCallback::MediaOperationDidComplete,
            [](const Value &v) { return v["op"].toString() == "claim"; },
            from);
        EXPECT_TRUE(done);
        return done ? (*done)["status"].toInt64(-1) : -1;
    }
    bool release(const std::string &disk)
    {
        // Here the reply itself is the result; no callback is awaited.
        auto r = conn->call("releaseClaimOnMedia:", {Value::dictionary({{"dev", disk}})}, 60s);
        return r && r->toInt64(-1) == 0;
    }
};

TEST_F(ShellTest, BannerAndPrompt)
{
    auto &s = startShell();
    EXPECT_NE(s.output().find("// Korvane 3, krsh "), std::string::npos) << s.output();
    EXPECT_NE(s.output().find(" (Intel 64-bit)\n"), std::string::npos);
    const std::string info = type("info");
    EXPECT_NE(info.find("Korvane 3, krsh "), std::string::npos);
    EXPECT_NE(info.find("Memory: "), std::string::npos) << info;
    // Sent directly and not through type(), which would wait for a prompt that never follows a
    // quit.
    s.send("quit\n");
    auto status = s.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST_F(ShellTest, AUserWithoutADaemonCannotStartOne)
{
    passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody";
    KR_REQUIRE_PROGRAM("setpriv");
    auto env = environment();
    // Runs the shell as nobody. Changing user and group alone would leave root's supplementary
    // groups in force, hence --clear-groups. The session is local, so m_shell stays null and
    // TearDown has no shell to drop.
    auto session = PtySession::start({"setpriv",
                                      "--reuid=" + std::to_string(nobody->pw_uid),
                                      "--regid=" + std::to_string(nobody->pw_gid),
                                      "--clear-groups",
                                      KR_KRSH},
                                     env);
    ASSERT_TRUE(session.ok());
    EXPECT_TRUE(session->waitFor("Proxy launch failed (-57).", 60s)) << session->output();
    auto status = session->waitForExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
}

TEST_F(ShellTest, ListAgreesWithLsblkAndBlkid)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("sgdisk");
    auto disk = ext4Disk();
    ASSERT_TRUE(disk) << "cannot make the test disk";
    startShell();
    const std::string name = disk->name();
    const std::string listed = type("list " + name);
    // lsblk: the disk and its two partitions, in order, with their sizes.
    auto lsblk = runCommand("lsblk -J -b -o NAME,SIZE " + disk->path());
    ASSERT_TRUE(lsblk.ok());
    // Position 0 fixes the start of the answer: a newline, then the disk's own line, with the
    // image's file name in brackets, before any volume line.
    EXPECT_EQ(listed.find("\n" + name + " (disk.img); GUID_partition_scheme; "), 0u) << listed;
    for (int i = 1; i <= 2; ++i) {
        const std::string part = name + "p" + std::to_string(i);
        // The quotes belong to lsblk's JSON and make the match exact: "loop0p1" cannot be found
        // inside "loop0p10".
        EXPECT_NE(lsblk.out.find("\"" + part + "\""), std::string::npos);
        // With -p blkid probes the device itself and does not answer from its cache, which could
        // still describe an earlier use of the same loop device.
        EXPECT_EQ(trimmed(runCommand("blkid -p -o value -s TYPE " + disk->partitionPath(i)).out),
                  "ext4");
        // A volume line: name, the volume's label and format (blkid's
        // LABEL and TYPE), then the size.
        const std::string label
            = trimmed(runCommand("blkid -p -o value -s LABEL " + disk->partitionPath(i)).out);
        EXPECT_EQ(label, i == 1 ? "A" : "B");
        const size_t at = listed.find("\t" + part + "; ");
        ASSERT_NE(at, std::string::npos) << listed;
        const std::string line = listed.substr(at, listed.find('\n', at) - at);
        // Sizes are in decimal megabytes. Partition 1 is 40 MiB, or 41,943,040 bytes: 41.94 MB.
        // Partition 2 begins at sector 83968 and ends at 196574, the last one the GPT leaves
        // usable on a 96 MiB disk; 112,607 sectors of 512 bytes are about 57.65 MB. Changing the
        // image or the layout changes both figures.
        const std::string bytes = i == 1 ? "41.94 MB" : "57.65 MB";
        EXPECT_EQ(line, "\t" + part + "; " + label + "; Linux Ext4 (Journaled); " + bytes);
        const std::string details = type("info -l " + part);
        EXPECT_NE(details.find("Display Name: " + label + "\n"), std::string::npos) << details;
        EXPECT_NE(details.find("Formatted As: Linux Ext4 (Journaled)\n"), std::string::npos)
            << details;
    }
    EXPECT_LT(listed.find(name + "p1"), listed.find(name + "p2"));
    // Everything: the startup volume closes the list.
    const std::string all = type("list");
    const std::string boot = startupDevice();
    // Left out where the root has no plain disk behind it, as with an overlay in a container,
    // because there is then no device name to expect in the list.
    if (!boot.empty() && boot.rfind("overlay", 0) != 0 && boot.find('/') == std::string::npos) {
        EXPECT_NE(all.find(boot + " is the current startup volume.\n"), std::string::npos) << all;
    }
    // A partition alone: its own line, nothing else.
    const std::string one = type("list " + name + "p2");
    EXPECT_EQ(one.find("\n" + name + "p2; "), 0u) << one;
    EXPECT_EQ(one.find(name + "p1"), std::string::npos) << one;
    EXPECT_EQ(one.find("startup volume"), std::string::npos);
}

// Each ext version is named as it is (blkid's TYPE tells which), in the
// list and in the long information; a volume keeps its size mounted: the
// superblock's, not the figure the kernel gives without the file system's
// own metadata.
TEST_F(ShellTest, EachExtVersionIsNamedAsItIsAndKeepsItsSizeMounted)
{
    KR_REQUIRE_LOOP();
    for (const char *program : {"sgdisk", "mkfs.ext2", "mkfs.ext3", "mkfs.ext4", "blkid"})
        KR_REQUIRE_PROGRAM(program);
    // The last two rows have the same blkid type and differ only in the journal, so the type alone
    // cannot account for the format's name: the shell must also tell whether the volume has a
    // journal.
    struct Volume
    {
        const char *make;
        const char *label;
        const char *blkidType;
        const char *format;
    } volumes[] = {
        {"mkfs.ext2 -q -F", "Two", "ext2", "Linux Ext2"},
        {"mkfs.ext3 -q -F", "Three", "ext3", "Linux Ext3 (Journaled)"},
        {"mkfs.ext4 -q -F", "Four", "ext4", "Linux Ext4 (Journaled)"},
        {"mkfs.ext4 -q -F -O ^has_journal", "Bare", "ext4", "Linux Ext4"},
    };
    const std::string image = m_root.file("ext.img");
    ASSERT_TRUE(makeSparseImage(image, 128 << 20));
    ASSERT_TRUE(runCommand("sgdisk -n 1:2048:+24M -n 2:0:+24M -n 3:0:+24M -n 4:0:+24M -t 1:8300 "
                           "-t 2:8300 -t 3:8300 -t 4:8300 "
                           + shellQuote(image))
                    .ok());
    auto disk = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(disk);
    auto parts = disk->addPartitions();
    ASSERT_TRUE(parts && parts->size() == 4);
    for (int i = 1; i <= 4; ++i) {
        const Volume &v = volumes[i - 1];
        ASSERT_TRUE(
            runCommand(std::string(v.make) + " -L " + v.label + " " + disk->partitionPath(i)).ok());
        ASSERT_EQ(trimmed(runCommand("blkid -p -o value -s TYPE " + disk->partitionPath(i)).out),
                  v.blkidType);
    }
    startShell();
    const std::string listed = type("list " + disk->name());
    for (int i = 1; i <= 4; ++i) {
        const Volume &v = volumes[i - 1];
        SCOPED_TRACE(v.format);
        const std::string part = disk->name() + "p" + std::to_string(i);
        const size_t at = listed.find("\t" + part + "; ");
        ASSERT_NE(at, std::string::npos) << listed;
        // 24 MiB is 25,165,824 bytes, shown as 25.17 MB. All four partitions have that size, so
        // the lines differ only in name, label and format.
        EXPECT_EQ(listed.substr(at, listed.find('\n', at) - at),
                  "\t" + part + "; " + v.label + "; " + v.format + "; 25.17 MB");
        const std::string details = type("info -l " + part);
        EXPECT_NE(details.find("Formatted As: " + std::string(v.format) + "\n"), std::string::npos)
            << details;
    }

    // The journaled ext4 volume mounted: the same size and name.
    const std::string part = disk->name() + "p3";
    // Cuts out the size line without its newlines, as in "Size: 25.17 MB". The newline in the
    // search ties the match to the start of a line; without such a line the result is empty.
    const auto sizeLine = [](const std::string &details) {
        const size_t at = details.find("\nSize: ");
        return at == std::string::npos
                   ? std::string()
                   : details.substr(at + 1, details.find('\n', at + 1) - at - 1);
    };
    const std::string unmounted = sizeLine(type("info -l " + part));
    // Two missing size lines would compare equal further down, so an empty one has to stop the
    // test here.
    ASSERT_FALSE(unmounted.empty());
    type("mount " + part);
    ASSERT_TRUE(waitMounted(disk->partitionPath(3), true)) << m_shell->output();
    std::string details;
    // findmnt may see the mount before the shell reports it, so the information is asked for
    // again, up to 100 times, until it says the volume is mounted. The size is compared in that
    // same answer.
    for (int i = 0; i < 100; ++i) {
        details = type("info -l " + part);
        if (details.find("Mounted: Yes\n") != std::string::npos)
            break;
    }
    ASSERT_NE(details.find("Mounted: Yes\n"), std::string::npos) << details;
    EXPECT_EQ(sizeLine(details), unmounted) << details;
    EXPECT_NE(details.find("Formatted As: Linux Ext4 (Journaled)\n"), std::string::npos) << details;
    type("unmount " + part);
    EXPECT_TRUE(waitMounted(disk->partitionPath(3), false)) << m_shell->output();
    // Comes after the wait for the unmount, as a partition still mounted is busy and cannot be
    // taken away.
    ASSERT_TRUE(disk->removePartitions());
}

TEST_F(ShellTest, ReportErrors)
{
    startShell();
    EXPECT_NE(type("info -l").find("// Bad argument: a disk ID is required for the long form.\n"),
              std::string::npos);
    EXPECT_NE(type("info nosuchdisk").find("// \"nosuchdisk\" is not a recognized disk ID.\n"),
              std::string::npos);
    EXPECT_NE(type("mount").find("// Bad argument: a disk ID is required.\n"), std::string::npos);
    EXPECT_NE(type("unmount").find("// Bad argument: a disk ID is required.\n"), std::string::npos);
    EXPECT_NE(type("repair nosuchdisk").find("// \"nosuchdisk\" is not a recognized disk ID.\n"),
              std::string::npos);
    const std::string boot = startupDevice();
    // The name is that of the machine's real root file system; the shell has to refuse the unmount
    // with this message.
    if (!boot.empty()) {
        EXPECT_NE(type("unmount " + boot).find("// The startup volume cannot be unmounted.\n"),
                  std::string::npos);
    }
}

TEST_F(ShellTest, MountAndUnmountAgreeWithFindmnt)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("sgdisk");
    auto disk = ext4Disk();
    ASSERT_TRUE(disk) << "cannot make the test disk";
    startShell();
    const std::string p1 = disk->name() + "p1";
    const std::string p2 = disk->name() + "p2";
    type("mount " + p1);
    // Has to stop the test on failure: for a volume that was never mounted, the later wait for
    // "not mounted" would succeed at once and prove nothing.
    ASSERT_TRUE(waitMounted(disk->partitionPath(1), true)) << m_shell->output();
    type("mount " + p2);
    ASSERT_TRUE(waitMounted(disk->partitionPath(2), true)) << m_shell->output();
    // The whole disk: both partitions go.
    type("unmount " + disk->name());
    EXPECT_TRUE(waitMounted(disk->partitionPath(1), false)) << m_shell->output();
    EXPECT_TRUE(waitMounted(disk->partitionPath(2), false)) << m_shell->output();
    EXPECT_TRUE(trimmed(runCommand("findmnt -rn -S " + disk->partitionPath(1)).out).empty());
}

TEST_F(ShellTest, TasksRefuseWhatTheyCannotWorkOn)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("sgdisk");
    auto disk = ext4Disk();
    ASSERT_TRUE(disk) << "cannot make the test disk";
    startShell();
    // The message is matched from the space after the volume's name, so the test does not depend
    // on how the shell names the volume.
    EXPECT_NE(type("repair " + disk->name() + "p1").find(" cannot be repaired.\n"),
              std::string::npos);
    EXPECT_NE(type("defrag " + disk->name() + "p1").find(" cannot be defragmented.\n"),
              std::string::npos);
}

// The repair claims the volume's disk through the daemon and runs fsck_hfs
// -y under that claim: refused while another client holds the disk (the
// volume untouched), then mended with every finding printed, and the disk
// free again for others once the task has ended.
TEST_F(ShellTest, RepairMendsAnHfsVolumeUnderTheShellsClaim)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("sgdisk");
    auto disk = hfsDiskWithBitmapFault();
    ASSERT_TRUE(disk) << "cannot make the test disk";
    const std::string volume = disk->name() + "p1";
    // Shows that the damage is really there; without it, the clean result after the repair would
    // say nothing.
    ASSERT_NE(findings(disk->partitionPath(1)), "");
    startShell();
    auto conn = connect();
    ASSERT_TRUE(conn);
    // Connects after startShell(), since it is the shell that brings up the daemon.
    OtherClient other(conn);

    // Another client's claim keeps the repair out.
    ASSERT_EQ(other.claim(disk->name()), 0);
    const std::string refused = type("repair " + volume);
    EXPECT_NE(refused.find("// The Bad volume could not be repaired.\n"), std::string::npos)
        << refused;
    // This line belongs to the repair's own output, seen in the successful run below. Its absence,
    // together with the findings still present, shows that nothing was written.
    EXPECT_EQ(refused.find("Repairing volume."), std::string::npos) << refused;
    EXPECT_NE(findings(disk->partitionPath(1)), "");
    ASSERT_TRUE(other.release(disk->name()));

    // Taken before the repair, because the release of the shell's claim may be reported while
    // type() is still waiting for the prompt.
    const size_t mark = other.received->size();
    const std::string repaired = type("repair " + volume);
    for (const char *line : {"Repairing Bad...\n",
                             "Checking HFS Plus volume.\n",
                             "Checking volume bitmap.\n",
                             "Repairing volume.\n",
                             "The volume Bad was repaired successfully.\n"})
        EXPECT_NE(repaired.find(line), std::string::npos) << line << "\n" << repaired;
    EXPECT_EQ(repaired.find("in use"), std::string::npos) << repaired;
    EXPECT_EQ(repaired.find("could not be repaired"), std::string::npos) << repaired;
    EXPECT_EQ(findings(disk->partitionPath(1)), "");
    // A second opinion from another checker: -n answers no to every repair, so this run cannot
    // mend what the first one left behind. Status 0 means no fault was found.
    auto check = runCommand(std::string(KR_SUPPORT_DIR) + "/fsck_hfs -n " + disk->partitionPath(1));
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    // The shell's claim ends with its task; then the disk is the other's.
    ASSERT_TRUE(other.waitFor(
        UiCallback::ClaimWasReleased,
        [&](const Value &v) { return v["dev"].toString() == disk->name(); },
        mark));
    EXPECT_EQ(other.claim(disk->name()), 0);
    EXPECT_TRUE(other.release(disk->name()));
}

// A defragment of a volume whose files are partly in place already: the
// percentages rise in place, the last one is 100 and ends its line before
// the success message.
TEST_F(ShellTest, DefragEndsItsPercentagesAtOneHundred)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("sgdisk");
    const std::string image = m_root.file("frag.img");
    ASSERT_TRUE(makeSparseImage(image, 64 << 20));
    ASSERT_TRUE(runCommand("sgdisk -n 1:2048:+60M -t 1:af00 " + shellQuote(image)).ok());
    auto disk = LoopDevice::attach(image);
    ASSERT_TRUE(disk);
    auto parts = disk->addPartitions();
    ASSERT_TRUE(parts && parts->size() == 1);
    const std::string recipe = m_root.file("recipe");
    // The 40 files under /whole are made in one piece (10 MiB in all); the 100 files under /f are
    // cut into 8 pieces of 24K each and interleaved (18.75 MiB). Both together leave about half of
    // the volume free for moving data.
    ASSERT_TRUE(writeFileAtomic(recipe,
                                "volume size=60M block-size=4096 name=\"Frag\"\n"
                                "generate /whole count=40 size=256K seed=2\n"
                                "generate /f count=100 size=192K pieces=8 seed=7 interleave\n"));
    ASSERT_TRUE(runCommand(std::string(KR_SUPPORT_DIR) + "/newfs_hfs --recipe " + shellQuote(recipe)
                           + " " + disk->partitionPath(1))
                    .ok());
    startShell();
    const std::string out = type("defrag " + disk->name() + "p1", 300s);
    const size_t done = out.find("Defragment succeeded\n");
    ASSERT_NE(done, std::string::npos) << out;
    const size_t last = out.rfind('%', done);
    ASSERT_NE(last, std::string::npos) << out;
    // The text before the message must end in "%" and one newline. If the message starts at offset
    // 500, the sign is at 498 and the newline at 499, so the length 500 equals last + 2; any
    // further character between them fails.
    EXPECT_EQ(out.substr(0, done).size(), last + 2) << out;
    // Three digits, the sign and the newline: with the sign at 498 these are offsets 495 to 499.
    EXPECT_EQ(out.substr(last - 3, 5), "100%\n") << out;
    // Each percentage once: 100 appears a single time.
    EXPECT_EQ(out.find("100%"), last - 3) << out;
    auto check = runCommand(std::string(KR_SUPPORT_DIR) + "/fsck_hfs -n " + disk->partitionPath(1));
    EXPECT_EQ(check.status, 0) << check.out;
}

// Ctrl-C while a repair crawls over slow sectors: the tasks are cancelled,
// fsck_hfs is stopped, the prompt comes back and the volume is as sound as
// before; Ctrl-C at the prompt then ends the shell with status 0.
TEST_F(ShellTest, CtrlCCancelsARunningRepair)
{
    KR_REQUIRE_FUSE();
    const std::string image = m_root.file("slow.img");
    ASSERT_TRUE(makeSparseImage(image, 32 << 20));
    const std::string recipe = m_root.file("recipe");
    ASSERT_TRUE(writeFileAtomic(recipe,
                                "volume size=32M block-size=4096 name=\"Slow\"\n"
                                "generate /f count=300 size=8K seed=2\n"));
    // Written straight into the image, without a partition table, and before the faulty disk
    // serves it. The volume therefore fills the whole loop device, and the disk's own name is the
    // one to repair.
    ASSERT_TRUE(runCommand(std::string(KR_SUPPORT_DIR) + "/newfs_hfs --recipe " + shellQuote(recipe)
                           + " " + shellQuote(image))
                    .ok());
    auto faulty = FaultyDisk::start(image);
    KR_SKIP_IF_FAILED(faulty);
    auto loop = faulty->attachLoop();
    ASSERT_TRUE(loop.ok()) << loop.error().describe();
    const std::string device = (*loop)->path();
    auto &s = startShell();
    // Listed and probed while fast; every request slow from here on.
    ASSERT_NE(type("list " + (*loop)->name()).find("Slow; Mac OS Extended"), std::string::npos);
    // 32 MiB in sectors of 512 bytes is 65,536 sectors, so the slow range covers the entire image.
    ASSERT_TRUE(faulty->setMap(FaultMap().slow(0, (32 << 20) / 512, 400)).ok());
    s.mark();
    s.send("repair " + (*loop)->name() + "\n");
    // Waits for the checker's first words, so that Ctrl-C meets a running task and not the bare
    // prompt, where it would end the shell instead.
    ASSERT_TRUE(s.waitFor("Checking HFS Plus volume.", 120s)) << s.sinceMark();
    EXPECT_TRUE(fsckRunsOn(device));
    s.send("\x03");
    EXPECT_TRUE(s.waitFor("Canceling tasks...", 60s)) << s.sinceMark();
    EXPECT_TRUE(s.waitFor("kr# ", 120s)) << s.sinceMark();
    // Asked once, without polling: by the time the prompt is back, fsck_hfs must already have
    // ended.
    EXPECT_FALSE(fsckRunsOn(device));
    EXPECT_EQ(s.sinceMark().find("repaired successfully"), std::string::npos);
    // An empty map lifts the delay, so the check that follows reads at normal speed.
    ASSERT_TRUE(faulty->setMap(FaultMap()).ok());
    auto check = runCommand(std::string(KR_SUPPORT_DIR) + "/fsck_hfs -n " + device);
    EXPECT_EQ(check.status, 0) << check.out;

    s.send("\x03");
    auto status = s.waitForExit(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << s.output();
}

// While a repair runs, the shell holds its disk's claim: another client's
// claim is refused then, and granted once the repair has ended.
TEST_F(ShellTest, ARunningRepairHoldsItsDisksClaim)
{
    KR_REQUIRE_FUSE();
    const std::string image = m_root.file("held.img");
    ASSERT_TRUE(makeSparseImage(image, 32 << 20));
    const std::string recipe = m_root.file("recipe");
    ASSERT_TRUE(writeFileAtomic(recipe,
                                "volume size=32M block-size=4096 name=\"Held\"\n"
                                "generate /f count=300 size=8K seed=3\n"));
    ASSERT_TRUE(runCommand(std::string(KR_SUPPORT_DIR) + "/newfs_hfs --recipe " + shellQuote(recipe)
                           + " " + shellQuote(image))
                    .ok());
    auto faulty = FaultyDisk::start(image);
    KR_SKIP_IF_FAILED(faulty);
    auto loop = faulty->attachLoop();
    ASSERT_TRUE(loop.ok()) << loop.error().describe();
    const std::string name = (*loop)->name();
    auto &s = startShell();
    // Lists the disk while it is still fast, so that its first probing does not run against slow
    // sectors.
    ASSERT_NE(type("list " + name).find("Held; Mac OS Extended"), std::string::npos);
    auto conn = connect();
    ASSERT_TRUE(conn);
    OtherClient other(conn);

    // Slow sectors keep the repair running while the other client asks.
    ASSERT_TRUE(faulty->setMap(FaultMap().slow(0, (32 << 20) / 512, 200)).ok());
    const size_t from = s.output().size();
    s.send("repair " + name + "\n");
    ASSERT_TRUE(s.waitFor("Checking HFS Plus volume.", 120s)) << s.output().substr(from);
    ASSERT_TRUE(fsckRunsOn((*loop)->path()));
    EXPECT_NE(other.claim(name), 0);
    // Looked at before and after the claim: only if fsck_hfs was running at both moments does the
    // refusal come from the running repair.
    ASSERT_TRUE(fsckRunsOn((*loop)->path())) << "the repair ended before the claim was asked";

    // Taken before the disk is made fast again, for from then on the repair may end, and its claim
    // be released, at any moment.
    const size_t mark = other.received->size();
    ASSERT_TRUE(faulty->setMap(FaultMap()).ok());
    ASSERT_TRUE(s.waitFor("kr# ", 240s)) << s.output().substr(from);
    // The volume was built without damage, so the task ends by calling it OK and not by reporting
    // a repair.
    EXPECT_NE(s.output().find("The volume Held appears to be OK.", from), std::string::npos)
        << s.output().substr(from);
    ASSERT_TRUE(other.waitFor(
        UiCallback::ClaimWasReleased,
        [&](const Value &v) { return v["dev"].toString() == name; },
        mark));
    // Claimed only after the release was reported; the returned prompt alone is not relied on for
    // that.
    EXPECT_EQ(other.claim(name), 0);
    EXPECT_TRUE(other.release(name));
}

// Ctrl-Z aborts the tasks and ends the shell with status 0.
TEST_F(ShellTest, CtrlZAbortsAndExits)
{
    auto &s = startShell();
    s.mark();
    // Sent with no task running: the shell still announces the abort, and it must exit and not
    // merely be stopped, as a terminal's Ctrl-Z would normally do.
    s.send("\x1a");
    EXPECT_TRUE(s.waitFor("Aborting tasks...", 60s)) << s.sinceMark();
    auto status = s.waitForExit(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << s.output();
}

} // namespace
