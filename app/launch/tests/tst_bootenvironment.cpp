// The boot environment: the limited system over the user id, the mount
// table and the kernel's command line; the read-only install on a real
// read-only volume; the light edition asked to quit.

#include "launchtest.h"
#include "platform/spawn.h"
#include "tests/support/command.h"
#include "tests/support/loopdevice.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <csignal>
#include <cstring>
#include <filesystem>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::app::test {

using namespace ::kr::test;

namespace {

// Writes one line in the layout of /proc/self/mountinfo: mount point and per-mount options stand
// before the " - " separator, file system type, source and super block options after it. "ro" can
// appear in either option field, so both are parameters. The closing newline lets lines be joined
// with + into a whole table.
std::string mountLine(const std::string &mountPoint,
                      const std::string &options,
                      const std::string &type,
                      const std::string &superOptions = "rw")
{
    return "23 1 8:2 / " + mountPoint + " " + options + " shared:1 - " + type + " /dev/sda2 "
           + superOptions + "\n";
}

} // namespace

TEST(BootEnvironment, LimitedSystemFollowsUserRootVolumeAndCommandLine)
{
    // A line for a mount point other than "/". Alone, it makes a table that names no root volume
    // at all.
    const std::string proc = "17 23 0:5 / /proc rw,nosuid - proc proc rw\n";
    struct Row
    {
        const char *what;
        uid_t uid;
        std::string table;
        // What ownerOf answers for "/", which is separate from the user id of the process in
        // `uid`.
        uid_t owner;
        std::string cmdline;
        bool limited;
    };
    // A system counts as limited when the user id is 0, the table has a local root volume whose
    // folder belongs to user 0, and that volume is read-only or the command line asks for
    // single-user or rescue mode. The other rows break one condition each: uid 1000 with "ro"
    // gives false, and so does "ro" on nfs4. "ro" in the super block options alone is enough. With
    // two lines for "/", the later one decides, since it is mounted over the earlier.
    const Row rows[] = {
        {"writable root", 0, mountLine("/", "rw,relatime", "ext4") + proc, 0, "quiet", false},
        {"read-only root", 0, mountLine("/", "ro,relatime", "ext4") + proc, 0, "quiet", true},
        {"read-only in the super block",
         0,
         mountLine("/", "rw", "ext4", "ro,errors=continue"),
         0,
         "quiet",
         true},
        {"single-user start", 0, mountLine("/", "rw", "ext4"), 0, "quiet single", true},
        {"rescue target", 0, mountLine("/", "rw", "ext4"), 0, "systemd.unit=rescue.target", true},
        {"not root, read-only", 1000, mountLine("/", "ro", "ext4"), 0, "quiet", false},
        {"not root, single-user", 1000, mountLine("/", "rw", "ext4"), 0, "single", false},
        {"root folder of another user", 0, mountLine("/", "ro", "ext4"), 1000, "quiet", false},
        {"network root", 0, mountLine("/", "ro", "nfs4"), 0, "quiet", false},
        {"no root in the table", 0, proc, 0, "single", false},
        {"writable root over a read-only one",
         0,
         mountLine("/", "ro", "squashfs") + mountLine("/", "rw", "overlay"),
         0,
         "quiet",
         false},
        {"read-only root over a writable one",
         0,
         mountLine("/", "rw", "ext4") + mountLine("/", "ro", "squashfs"),
         0,
         "quiet",
         true},
    };
    for (const Row &row : rows) {
        TempDir dir;
        makeMachineTree(dir.path(), 4 << 20, {}, row.cmdline);
        QuietEnvironment quiet(dir.path());
        // The lambdas hold their own copies of the row's values, so they do not depend on the
        // loop's reference.
        quiet.env.realUserId = [uid = row.uid] { return uid; };
        quiet.env.mountTable = [table = row.table] { return table; };
        // Asking for the owner of a path other than "/" fails the test.
        quiet.env.ownerOf = [owner = row.owner](const std::string &path) {
            EXPECT_EQ(path, "/");
            return std::optional<uid_t>(owner);
        };
        // The boot check gets no settings here, so it has to work with a null Defaults pointer.
        LaunchChecks checks(quiet.env, nullptr);
        EXPECT_EQ(checks.initializeBootEnvironment().limitedSystem, row.limited) << row.what;
        // Being in the limited system is only reported in the result; this step shows the user
        // nothing about it.
        EXPECT_TRUE(quiet.alerts.empty()) << row.what;
    }
}

TEST(BootEnvironment, MountTableFieldsAreReadAsTheKernelWritesThem)
{
    // A mount point with a blank, written as octal.
    const auto none
        = rootVolumeFromMountInfo("30 1 8:3 / /mnt/my\\040disk rw - ext4 /dev/sda3 rw\n", 0);
    // The only line mounts something below /mnt, so there is no root volume to return, whatever
    // its other fields say.
    EXPECT_FALSE(none);
    // "master:4" is an optional field, and mountinfo may have none or several of them before the
    // lone "-". The type therefore has to be found from the separator and not from a fixed column.
    const auto root = rootVolumeFromMountInfo("30 1 8:3 / / rw,noatime master:4 - btrfs /dev/sda3 "
                                              "rw,ssd\n",
                                              7);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->type, "btrfs");
    // The owner is not part of the table: it is the 7 passed as the second argument, handed
    // through.
    EXPECT_EQ(root->owner, 7u);
    EXPECT_FALSE(root->readOnly);
    EXPECT_TRUE(root->local);
    // A stray word, an empty line and a line cut off after its third field are passed over and
    // give an empty result.
    EXPECT_FALSE(rootVolumeFromMountInfo("garbage\n\n30 1 8:3\n", 0));
    // "fuse.sshfs" is a network type while "fuse.exfat" below is local, so the "fuse." prefix
    // alone cannot decide.
    for (const char *network : {"nfs", "cifs", "smb3", "fuse.sshfs", "9p"})
        EXPECT_TRUE(isNetworkFileSystemType(network)) << network;
    for (const char *local : {"ext4", "xfs", "squashfs", "overlay", "tmpfs", "fuse.exfat"})
        EXPECT_FALSE(isNetworkFileSystemType(local)) << local;
}

TEST(BootEnvironment, TheRunningSystemIsExaminedWithoutFailing)
{
    // The real sources answer for this machine; a plain user is never in
    // the limited system.
    TempDir dir;
    const std::string bundle
        = makeBundle(dir.path(), "Korvane.app", "com.quenmoor.Korvane2", "3.0");
    // Starts from the real sources and replaces just the ones whose answer would depend on who
    // runs the test or what else is running.
    LaunchEnvironment env = LaunchEnvironment::system(bundle);
    // Stays empty until the callback runs, so the later assertion can tell "never recorded" from a
    // device number of 0.
    std::optional<uint64_t> recorded;
    env.recordAppVolumeDevice = [&recorded](uint64_t device) { recorded = device; };
    // Reporting no process keeps an application running on this machine from causing a prompt in
    // the middle of the test.
    env.firstProcessOf = [](const std::string &) { return std::optional<pid_t>(); };
    // A fixed ordinary user keeps the result the same when the tests run as root, for instance on
    // a machine whose own root volume is read-only.
    env.realUserId = [] { return uid_t(1000); };
    LaunchChecks checks(env, nullptr);
    const auto boot = checks.initializeBootEnvironment();
    EXPECT_FALSE(boot.limitedSystem);
    EXPECT_FALSE(boot.readOnlyInstall);
    struct stat st
    {};
    // The expected device comes from a separate stat of the bundle: what is recorded is the volume
    // that holds the bundle.
    ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(*recorded, uint64_t(st.st_dev));
}

TEST(BootEnvironment, ABundleOnAReadOnlyExt4VolumeIsAReadOnlyInstall)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    TempDir dir;
    const std::string image = dir.file("dvd.img");
    ASSERT_TRUE(makeSparseImage(image, 16 << 20).ok());
    // The volume is filled from a folder when it is made, then attached
    // read-only.
    const std::string content = dir.file("content");
    makeBundle(content, "Korvane.app", "com.quenmoor.Korvane2", "3.0.1");
    // -d fills the file system as it is created, so no writable mount is needed, and -F makes mkfs
    // accept a regular file in place of a block device. The paths are quoted because the command
    // goes through as one string.
    const CommandResult made
        = runCommand("mkfs.ext4 -q -F -d " + shellQuote(content) + " " + shellQuote(image));
    ASSERT_TRUE(made.ok()) << made.describe("mkfs.ext4");
    LoopOptions options;
    options.readOnly = true;
    Result<LoopDevice> loop = LoopDevice::attach(image, options);
    KR_SKIP_IF_FAILED(loop);
    const std::string mountPoint = dir.file("mnt");
    std::filesystem::create_directories(mountPoint);
    ASSERT_EQ(::mount(loop->path().c_str(), mountPoint.c_str(), "ext4", MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    // Takes the mount down on every way out, including an ASSERT that returns early. It is
    // declared after `dir` and `loop` and so destroyed before them, which unmounts the volume
    // before its device and folder go. MNT_DETACH detaches it even if something still uses it.
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    // The contents of the folder given to mkfs became the root of the volume, so the bundle lies
    // directly below the mount point.
    const std::string bundle = mountPoint + "/Korvane.app";
    LaunchEnvironment env = LaunchEnvironment::system(bundle);
    std::optional<uint64_t> recorded;
    env.recordAppVolumeDevice = [&recorded](uint64_t device) { recorded = device; };
    env.firstProcessOf = [](const std::string &) { return std::optional<pid_t>(); };
    // The user must not be root here: in the limited system the read-only flag stays off, as the
    // last part of this test shows.
    env.realUserId = [] { return uid_t(1000); };
    LaunchChecks checks(env, nullptr);
    const auto boot = checks.initializeBootEnvironment();
    EXPECT_TRUE(boot.readOnlyInstall);
    EXPECT_FALSE(boot.limitedSystem);
    struct stat st
    {};
    ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(*recorded, uint64_t(st.st_dev));
    // The stat device is the loop device's.
    struct stat dev
    {};
    // For a device node, st_rdev is the device it stands for, while st_dev of a file is the device
    // of the volume holding it. The two must match.
    ASSERT_EQ(::stat(loop->path().c_str(), &dev), 0);
    EXPECT_EQ(uint64_t(st.st_dev), uint64_t(dev.st_rdev));

    // In the limited system the read-only volume is expected: no flag.
    TempDir machine;
    makeMachineTree(machine.path(), 4 << 20, {}, "single");
    // The bundle stays on the read-only mount and only the machine around it changes. User 0, a
    // root folder owned by 0 and "single" on the command line make the system limited although its
    // root volume is writable.
    env.machineFacts = MachineFacts(machine.path());
    env.realUserId = [] { return uid_t(0); };
    env.ownerOf = [](const std::string &) { return std::optional<uid_t>(0); };
    env.mountTable = [] { return mountLine("/", "rw", "ext4"); };
    LaunchChecks limited(env, nullptr);
    const auto limitedBoot = limited.initializeBootEnvironment();
    EXPECT_TRUE(limitedBoot.limitedSystem);
    EXPECT_FALSE(limitedBoot.readOnlyInstall);
}

namespace {

// A light edition: a copy of `sleep` inside a bundle of the light
// edition's identifier, started for a long sleep on `display`.
struct LightEdition
{
    TempDir dir;
    // -1 means there is no child to end. It must never reach kill(), where -1 addresses every
    // process the caller may signal.
    pid_t pid = -1;
    // A failed start leaves pid at -1 and raises nothing, so each test asserts pid > 0 before it
    // goes on.
    explicit LightEdition(const std::string &display)
    {
        const std::string bundle
            = makeBundle(dir.path(), "Korvane LE.app", kLightEditionIdentifier, "3.0", "sleep");
        const std::string program = bundle + "/Contents/MacOS/sleep";
        // A real copy puts the running executable inside the bundle; a symbolic link would resolve
        // to /bin/sleep. copy_file creates no folders, so makeBundle has to have made
        // Contents/MacOS first.
        std::filesystem::copy_file("/bin/sleep", program);
        SpawnOptions options;
        options.argv = {program, "600"};
        options.program = program;
        options.environment = childEnvironment();
        options.environment->push_back("DISPLAY=" + display);
        Result<SpawnedProcess> child = spawnProcess(options);
        if (child.ok())
            pid = child->pid;
    }
    // Kills the child and then collects its exit status, so that no zombie stays behind. A test
    // that has already collected it sets pid to -1 to skip this.
    ~LightEdition()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            (void) waitForExit(pid);
        }
    }
};

// This test's own display, as a user's session has one: programs of other
// sessions (other tests) are not its own.
std::string useOwnDisplay()
{
    // The process id keeps test programs running side by side on different displays. The variable
    // is set for the whole process, so the start-up checks see the same display as the child
    // started with it.
    const std::string display = ":kr-boot-test-" + std::to_string(::getpid());
    ::setenv("DISPLAY", display.c_str(), 1);
    return display;
}

} // namespace

TEST(BootEnvironment, TheLightEditionIsAskedToQuit)
{
    const std::string display = useOwnDisplay();
    // One on another display, started first: another session's is never asked.
    LightEdition elsewhere(display + "-other");
    LightEdition light(display);
    ASSERT_GT(elsewhere.pid, 0);
    ASSERT_GT(light.pid, 0);
    // Exactly one process is found, although the one on the other display runs from a bundle with
    // the same identifier and was started earlier.
    EXPECT_EQ(processesOfApplication("COM.QUENMOOR.KORVANE3LE"), std::vector<pid_t>{light.pid});
    EXPECT_EQ(firstProcessOfApplication("COM.QUENMOOR.KORVANE3LE"), light.pid);
    EXPECT_FALSE(firstProcessOfApplication("com.quenmoor.NoSuchThing"));

    TempDir machine;
    makeMachineTree(machine.path(), 4 << 20);
    // No bundle is made at none.app; the path only says where the starting application would be.
    LaunchEnvironment env = LaunchEnvironment::system(light.dir.path() + "/none.app");
    env.machineFacts = MachineFacts(machine.path());
    env.realUserId = [] { return uid_t(1000); };
    std::vector<int> exits;
    // Records the status and returns, where the real one would end the test program.
    env.exitNow = [&exits](int status) { exits.push_back(status); };
    LaunchChecks checks(env, nullptr);
    // The answerer has to exist before the check runs, because the alert is raised and answered
    // inside that call.
    AlertAnswerer answerer({"Quit Korvane LE"});
    checks.initializeBootEnvironment();
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].title, "Quit Korvane LE");
    EXPECT_EQ(answerer.seen[0].message, "Korvane LE cannot be running while Korvane is running.");
    // Choosing to quit the light edition lets this application's start-up carry on.
    EXPECT_TRUE(exits.empty());
    // It ends through SIGTERM; start-up did not wait for it.
    Result<ExitStatus> status = waitForExit(light.pid);
    // The child has been collected, so its number may be given to another process; clearing it
    // stops the destructor from signalling a stranger.
    light.pid = -1;
    ASSERT_TRUE(status.ok());
    // `sleep` does not catch SIGTERM, so it ends by the signal itself and not with an exit code.
    EXPECT_TRUE(status->signaled);
    EXPECT_EQ(status->signal, SIGTERM);
    // Signal 0 delivers nothing and only tells whether the process exists.
    EXPECT_EQ(::kill(elsewhere.pid, 0), 0);
}

TEST(BootEnvironment, QuitBesideTheLightEditionEndsAtOnceWithStatusZero)
{
    LightEdition light(useOwnDisplay());
    ASSERT_GT(light.pid, 0);
    TempDir machine;
    makeMachineTree(machine.path(), 4 << 20);
    LaunchEnvironment env = LaunchEnvironment::system(light.dir.path() + "/none.app");
    env.machineFacts = MachineFacts(machine.path());
    std::vector<int> exits;
    env.exitNow = [&exits](int status) { exits.push_back(status); };
    LaunchChecks checks(env, nullptr);
    AlertAnswerer answerer({"Quit"});
    checks.initializeBootEnvironment();
    ASSERT_EQ(answerer.seen.size(), 1u);
    // One call with status 0. Because the recorder returns, this also shows that the steps after
    // it do not ask for a second exit.
    EXPECT_EQ(exits, std::vector<int>{0});
    // The light edition runs on.
    EXPECT_EQ(::kill(light.pid, 0), 0);
}

// Reads the host's own user and group databases, so it relies on 65534 being a user whose primary
// group is nogroup.
TEST(BootEnvironment, AdministratorsAreRootAndTheGroupsMembers)
{
    // User 0 is an administrator even when the named group does not exist.
    EXPECT_TRUE(KRUserIsAdmin(0, "no-such-group-here"));
    // nobody's primary group makes it a member of that group.
    EXPECT_TRUE(KRUserIsAdmin(65534, "nogroup"));
    // For other users an unknown group means no membership, and so does an existing group they do
    // not belong to, as with "root" in the next check.
    EXPECT_FALSE(KRUserIsAdmin(65534, "no-such-group-here"));
    EXPECT_FALSE(KRUserIsAdmin(65534, "root"));
    EXPECT_FALSE(KRUserIsAdmin(4000000, "nogroup"));
}

} // namespace kr::app::test
