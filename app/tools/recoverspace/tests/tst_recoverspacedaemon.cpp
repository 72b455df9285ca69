// The pane end to end with the real daemon: a large old file found by the
// search, marked and removed through the daemon without an archive, or
// archived first into a squashfs image by the bundle's image tool; the
// other files of the tree are left as they were.

#include "app/tools/engines/engineport.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "app/tools/recoverspace/tests/pumpevents.h"
#include "daemon/tests/daemonfixture.h"
#include "framework/product/standarddefaults.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "media/daemonclient/helpersettings.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/runloop.h"
#include "tests/support/testbed.h"

#include <QCoreApplication>
#include <QDir>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

namespace kr::app::test {
namespace {

using namespace std::chrono_literals;

// Drives the space-recovery pane against a daemon started for each test, then checks the result on
// disk with ordinary commands such as cmp, readlink and unsquashfs. The pane's steps run in a
// fixed order: search, wait until the run leaves Searching, mark an item, install an answer for
// the removal sheet, call recoverSpace, and pump events until the run is Finished. The first
// fixture connects the test process itself to the daemon and keeps its defaults in a temporary
// folder. The second runs the pane in a separate program under another user id and learns what
// happened from its printed lines. There the test compares a listing and a copy of the tree taken
// beforehand with what is left.
struct NullDelegate : HelperDelegate
{
    void endAsyncCommand(const Value &) override {}
    void progressReport(const Value &) override {}
    void commandDidCancel(const Value &) override {}
    std::string delegateID() override { return ""; }
};

// Fills the file with a single repeated letter, so two files made with the same size are byte for
// byte duplicates, while files of different sizes are not. The volume test relies on the first,
// the other tests on the second.
void makeOld(const std::string &path, size_t bytes)
{
    // The stream is a temporary, closed and flushed at the end of this statement. The times have
    // to be set after that, since a later write would make the file recent again.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'y');
    const time_t when = ::time(nullptr) - 90 * 86400;
    // Access time first, then modification time. Both go back 90 days, so neither makes the file
    // look recently used.
    const timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class RecoverSpaceThroughTheDaemon : public kr::test::DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip raised in the base SetUp returns from that function alone, so it has to be
        // checked here before a daemon is started.
        if (IsSkipped())
            return;
        tools::EngineCommandPort::install(nullptr);
        ASSERT_GT(startDaemon(), 0);
        // The launch below connects to this socket, so it must be there first.
        ASSERT_TRUE(waitForSocket());
        HelperLaunchConfig config;
        // Points the client at the socket of this fixture's daemon.
        config.socketPath = m_socket;
        ASSERT_EQ(
            launchHelperWithArgs(KR_KORVANED, {}, std::make_shared<NullDelegate>(), true, config),
            0);
        ASSERT_TRUE(KRHelperProxy::sharedHelperProxy());
        setStandardUserDefaults(std::make_shared<Defaults>("com.quenmoor.rse2e", prefs.path()));
    }
    void TearDown() override
    {
        // The defaults and the helper proxy are global to the process, so they are dropped before
        // the base teardown and do not carry over into the next test. This also runs when SetUp
        // stopped early.
        setStandardUserDefaults(nullptr);
        releaseHelperRootProxy();
        DaemonTest::TearDown();
    }
    // Three separate folders: the archive lands outside the searched tree, and a listing of
    // archives shows just what a test or the archiving put there.
    kr::test::TempDir prefs, tree, archives;
};

// The three files are equally old and differ in size and folder. Just the 12,000,000-byte one is
// expected in the list, so the 2,000,000-byte file shows that age alone does not select a file.
TEST_F(RecoverSpaceThroughTheDaemon, AMarkedLargeFileIsRemovedAndNothingElse)
{
    std::filesystem::create_directories(tree.file("keep"));
    makeOld(tree.file("keep/big.iso"), 12'000'000);
    makeOld(tree.file("keep/notes.txt"), 300);
    makeOld(tree.file("other.bin"), 2'000'000);
    ToolInterface shared;
    // The view is deleted by hand after the inner block. The block ends the pane first, so the
    // pane does not outlive the view it was given.
    shared.toolView = new QWidget;
    {
        AniRecoverSpaceDelegate pane(shared);
        pane.prepareTool();
        pane.setFile(QString::fromStdString(tree.path()));
        // Starts the search. It goes on while events are pumped, hence the wait for the state to
        // leave Searching.
        pane.performActionWithAC(nullptr);
        ASSERT_TRUE(recoverspace::pumpEventsUntil(
            [&] { return pane.run().searchState() != RSRecoverSpaceRun::Searching; }));
        ASSERT_EQ(pane.run().searchState(), RSRecoverSpaceRun::Results);
        // Tag 0 is the plan that lists the large old file; the duplicates are under tag 1, as the
        // volume test uses it.
        RSSearchController *plan = pane.run().searchControllerForTag(0);
        ASSERT_EQ(plan->numberOfSearchResults(), 1u);
        // The mark is set directly on the item, so the plan has to be told afterwards for the run
        // to take the change into account.
        plan->withList([](const auto &list) { list.front()->setState(true); });
        plan->notifyDelegateOfMarkedChanges();
        // Answers in place of the removal sheet, so no one has to click. It accepts the items
        // offered, and the empty optional stands for no archive path. It must be installed before
        // recoverSpace asks.
        pane.setSheetRunner([](RSRemovalSheetModel &sheet, const QString &) {
            return std::optional<AniRecoverSpaceDelegate::SheetAnswer>(
                AniRecoverSpaceDelegate::SheetAnswer{sheet.items(), std::nullopt});
        });
        pane.recoverSpace();
        ASSERT_TRUE(recoverspace::pumpEventsUntil(
            [&] { return pane.run().searchState() == RSRecoverSpaceRun::Finished; }));
        EXPECT_FALSE(std::filesystem::exists(tree.file("keep/big.iso")));
        EXPECT_EQ(std::filesystem::file_size(tree.file("keep/notes.txt")), 300u);
        EXPECT_EQ(std::filesystem::file_size(tree.file("other.bin")), 2'000'000u);
        // The archive state is back at -1 once the run is over, here without an archive and in the
        // next test with one.
        EXPECT_EQ(pane.archiveRun().archiveState(), -1);
    }
    delete shared.toolView;
}

// Checks both halves of the promise: the original is gone from the tree, and the archive gives
// back the same bytes and mode under the original's full path.
TEST_F(RecoverSpaceThroughTheDaemon, AnArchiveIsMadeBeforeTheMarkedFileIsRemoved)
{
    for (const char *program : {"mksquashfs", "unsquashfs", "cmp"})
        KR_REQUIRE_PROGRAM(program);
    std::filesystem::create_directories(tree.file("keep"));
    makeOld(tree.file("keep/big.iso"), 12'000'000);
    makeOld(tree.file("keep/notes.txt"), 300);
    // A mode other than the usual 644, so the check of the restored file at the end shows that the
    // mode came from the archive and not from a default.
    ASSERT_EQ(::chmod(tree.file("keep/big.iso").c_str(), 0640), 0);
    // The same bytes, written apart: reading the original would make it
    // recent.
    const std::string copy = archives.file("big.iso.before");
    // Same letter and same length as big.iso, so it can stand in for the original in the cmp
    // below, when the original no longer exists.
    makeOld(copy, 12'000'000);
    const std::string archive = archives.file("Korvane Archive.sqfs");
    ToolInterface shared;
    shared.toolView = new QWidget;
    {
        AniRecoverSpaceDelegate pane(shared);
        pane.prepareTool();
        pane.setFile(QString::fromStdString(tree.path()));
        pane.performActionWithAC(nullptr);
        ASSERT_TRUE(recoverspace::pumpEventsUntil(
            [&] { return pane.run().searchState() != RSRecoverSpaceRun::Searching; }));
        RSSearchController *plan = pane.run().searchControllerForTag(0);
        ASSERT_EQ(plan->numberOfSearchResults(), 1u);
        plan->withList([](const auto &list) { list.front()->setState(true); });
        plan->notifyDelegateOfMarkedChanges();
        // Same answer as in the test before, but with a path: this makes the run archive the items
        // before removing them.
        pane.setSheetRunner([&](RSRemovalSheetModel &sheet, const QString &) {
            return std::optional<AniRecoverSpaceDelegate::SheetAnswer>(
                AniRecoverSpaceDelegate::SheetAnswer{sheet.items(), archive});
        });
        pane.recoverSpace();
        ASSERT_TRUE(recoverspace::pumpEventsUntil(
            [&] { return pane.run().searchState() == RSRecoverSpaceRun::Finished; }));
        EXPECT_EQ(pane.archiveRun().archiveState(), -1);
    }
    delete shared.toolView;
    EXPECT_FALSE(std::filesystem::exists(tree.file("keep/big.iso")));
    EXPECT_EQ(std::filesystem::file_size(tree.file("keep/notes.txt")), 300u);
    // The archive folder holds the image and the copy taken before, no
    // working folder.
    auto listed = kr::test::runCommand("ls -A " + kr::test::shellQuote(archives.path()));
    // The capital K comes before the small b, so this expects ls to sort by byte value and not by
    // a language's rules. The listing is taken before anything is unpacked into the same folder.
    EXPECT_EQ(listed.out, "Korvane Archive.sqfs\nbig.iso.before\n");
    auto names = kr::test::runCommand("unsquashfs -l " + kr::test::shellQuote(archive));
    ASSERT_EQ(names.status, 0) << names.err;
    // unsquashfs -l puts squashfs-root before each entry, and tree.path() begins with a slash, so
    // the text sought is squashfs-root, the absolute tree path and /keep/big.iso. The newline at
    // the end keeps a longer name from matching.
    EXPECT_NE(names.out.find("squashfs-root" + tree.path() + "/keep/big.iso\n"), std::string::npos)
        << names.out;
    // The unmarked neighbour in the same folder must not have been taken along.
    EXPECT_EQ(names.out.find("notes.txt"), std::string::npos) << names.out;
    const std::string restored = archives.file("restored");
    ASSERT_EQ(kr::test::runCommand("unsquashfs -q -n -d " + kr::test::shellQuote(restored) + " "
                                   + kr::test::shellQuote(archive))
                  .status,
              0);
    // The archive keeps absolute paths, so the file lies below the restore folder under its whole
    // former path.
    const std::string back = restored + tree.path() + "/keep/big.iso";
    auto same = kr::test::runCommand("cmp " + kr::test::shellQuote(back) + " "
                                     + kr::test::shellQuote(copy));
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    auto mode = kr::test::runCommand("stat -c '%a' " + kr::test::shellQuote(back));
    EXPECT_EQ(mode.out, "640\n");
}

// A duplicate removed on a volume leaves a link to the copy that is kept;
// the volume is then mounted elsewhere, and the link still leads there.
TEST_F(RecoverSpaceThroughTheDaemon, ARemovedDuplicatesLinkHoldsWhereverTheVolumeIsMounted)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    const std::string image = m_root.file("dupes.img");
    ASSERT_TRUE(kr::test::makeSparseImage(image, 32 << 20));
    // The -F is needed because the target is a regular file and not a block device.
    ASSERT_EQ(kr::test::runCommand("mkfs.ext4 -q -F " + kr::test::shellQuote(image)).status, 0);
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    const std::string first = m_root.file("first"), second = m_root.file("second");
    ASSERT_TRUE(makeDirectories(first) && makeDirectories(second));
    // Unmounts when the test leaves early through a failed ASSERT. It is declared after the loop
    // device and so destroyed before it, which takes the volume off the device before the device
    // is let go. An empty path means nothing is mounted.
    struct Unmount
    {
        std::string at;
        ~Unmount()
        {
            if (!at.empty())
                (void) kr::test::runCommand("umount " + kr::test::shellQuote(at));
        }
    } mounted;
    // Records the mount point only when the mount worked, so the cleanup does not try to unmount a
    // folder that was not mounted. With noatime, reading the files does not make them recent.
    auto mount = [&](const std::string &at) {
        auto done = kr::test::runCommand("mount -t ext4 -o noatime " + loop->path() + " "
                                         + kr::test::shellQuote(at));
        if (done.status == 0)
            mounted.at = at;
        return done.status == 0;
    };
    ASSERT_TRUE(mount(first));
    std::filesystem::create_directories(first + "/Docs");
    std::filesystem::create_directories(first + "/Keep/old");
    // Same letter and length in two folders at different depths: a duplicate pair whose link has
    // to climb out of one folder and down into the other.
    makeOld(first + "/Docs/a.bin", 2'000'000);
    makeOld(first + "/Keep/old/b.bin", 2'000'000);
    ToolInterface shared;
    shared.toolView = new QWidget;
    std::string duplicate, master;
    {
        AniRecoverSpaceDelegate pane(shared);
        pane.prepareTool();
        pane.setFile(QString::fromStdString(first));
        pane.performActionWithAC(nullptr);
        ASSERT_TRUE(recoverspace::pumpEventsUntil(
            [&] { return pane.run().searchState() != RSRecoverSpaceRun::Searching; }));
        RSSearchController *plan = pane.run().searchControllerForTag(1);
        // The pair gives one entry: the copy is listed, and the file to be kept is named by its
        // duplicateOf.
        ASSERT_EQ(plan->numberOfSearchResults(), 1u) << "one of the two is the copy";
        plan->withList([&](const auto &list) {
            // Which of the two is the copy is up to the search, so both paths are noted here,
            // before the removal, and the checks below hold either way.
            list.front()->setState(true);
            duplicate = list.front()->path();
            master = list.front()->duplicateOf();
        });
        plan->notifyDelegateOfMarkedChanges();
        // The path is cut by the length of the mount point below, and substr throws when the text
        // is shorter than that.
        ASSERT_FALSE(master.empty());
        pane.setSheetRunner([](RSRemovalSheetModel &sheet, const QString &) {
            return std::optional<AniRecoverSpaceDelegate::SheetAnswer>(
                AniRecoverSpaceDelegate::SheetAnswer{sheet.items(), std::nullopt});
        });
        pane.recoverSpace();
        ASSERT_TRUE(recoverspace::pumpEventsUntil(
            [&] { return pane.run().searchState() == RSRecoverSpaceRun::Finished; }));
    }
    delete shared.toolView;
    struct stat st
    {};
    // lstat looks at the link itself; stat would follow it and report the kept file.
    ASSERT_EQ(::lstat(duplicate.c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode)) << duplicate;
    // Cuts off the mount point: with first as /r/first, the path /r/first/Docs/a.bin becomes
    // /Docs/a.bin, which can then be put below the second mount point.
    const std::string inVolume = duplicate.substr(first.size());
    const std::string masterInVolume = master.substr(first.size());

    // The volume, now mounted on the other folder.
    ASSERT_EQ(kr::test::runCommand("umount " + kr::test::shellQuote(first)).status, 0);
    // The volume is already off, so the cleanup has nothing to do until the next mount sets the
    // path again.
    mounted.at.clear();
    ASSERT_TRUE(mount(second));
    // cmp follows the link. One that held an absolute path below the first folder would lead
    // nowhere now, as that folder is empty.
    auto same = kr::test::runCommand("cmp " + kr::test::shellQuote(second + inVolume) + " "
                                     + kr::test::shellQuote(second + masterInVolume));
    EXPECT_EQ(same.status, 0)
        << "the link leads nowhere: " << same.err
        << kr::test::runCommand("readlink " + kr::test::shellQuote(second + inVolume)).out;
    // With -e readlink resolves the whole path and prints nothing if a part is missing, so this
    // also shows that the link reaches the kept file itself and not another file with equal bytes.
    EXPECT_EQ(kr::test::runCommand("readlink -e " + kr::test::shellQuote(second + inVolume)).out,
              second + masterInVolume + "\n");
}

// The pane as an ordinary user of the daemon's group, on an ext4 volume
// holding files of that user and of another owner.
class RecoverSpaceAsAUser : public kr::test::DaemonTest
{
protected:
    // The setpriv commands and the expected stat output spell this number out as text, so they
    // have to change along with it. It serves as group id too.
    static constexpr uid_t kUser = 65534;
    static constexpr uid_t kOther = 4321;

    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        for (const char *program : {"setpriv", "mkfs.ext4", "mksquashfs", "unsquashfs", "cmp"})
            KR_REQUIRE_PROGRAM(program);
        const std::string image = m_root.file("vol.img");
        // 128 MiB, room for the 12,000,000-byte file and the smaller ones. The copies and the
        // archive are kept outside this volume.
        ASSERT_TRUE(kr::test::makeSparseImage(image, 128 << 20));
        ASSERT_EQ(run("mkfs.ext4 -q -F " + q(image)).status, 0);
        auto loop = kr::test::LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(loop);
        // Moved into a member so that the device stays attached after SetUp and is released at a
        // chosen point in TearDown.
        m_loop = std::make_unique<kr::test::LoopDevice>(std::move(*loop));
        m_vol = m_root.file("vol");
        ASSERT_TRUE(makeDirectories(m_vol));
        // No access-time updates: reading the tree for the manifest must
        // not make its old files recent.
        auto mounted = run("mount -t ext4 -o noatime " + m_loop->path() + " " + q(m_vol));
        ASSERT_EQ(mounted.status, 0) << mounted.err;
        // Set only after the mount was confirmed, so TearDown does not unmount a volume that was
        // not mounted.
        m_mounted = true;
        ::chmod(m_vol.c_str(), 0755);
        const std::string settings = HelperSettings::settingsPath();
        ASSERT_TRUE(makeDirectories(paths::dirName(settings)));
        // Written before the daemon starts, so the setting is there from its first read. The group
        // named here has to be the one the driven program runs under, group id 65534.
        ASSERT_TRUE(writeFileAtomic(settings,
                                    std::string("<plist version=\"1.0\"><dict><key>AllowedGroup"
                                                "</key><string>nogroup</string></dict></plist>"),
                                    0644));
        ASSERT_GT(startDaemon(), 0);
        ASSERT_TRUE(waitForSocket());
        // Connected until the end, so the daemon never quits for being idle
        // while the tree is prepared.
        m_keep = connectFrontEnd("", false);
        ASSERT_TRUE(m_keep);
    }
    void TearDown() override
    {
        // Null when SetUp stopped before connecting.
        if (m_keep)
            m_keep->close();
        DaemonTest::TearDown();
        // Comes after the base teardown and before the loop device is released, because a device
        // with a mounted volume is still in use.
        if (m_mounted)
            run("umount " + q(m_vol));
        m_loop.reset();
    }

    // Commands are handed over as shell text, and the archive's name contains a space.
    static std::string q(const std::string &text) { return kr::test::shellQuote(text); }
    static kr::test::CommandResult run(const std::string &command)
    {
        return kr::test::runCommand(command);
    }
    // Missing parents are created too, but just the last folder gets the owner and mode. A caller
    // that cares about a parent has to name it first, as with .cache and then .cache/app. The
    // explicit chmod makes the mode independent of the umask. The checks are EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    std::string folderAs(const std::string &path, uid_t owner, mode_t mode = 0755)
    {
        EXPECT_TRUE(makeDirectories(path));
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    // The content depends only on the tag and the size, so equal arguments give duplicates and
    // another tag gives other bytes. The owner and mode are set after the write because the file
    // is created by the test process, and the times come last so that no later step renews them.
    std::string fileAs(const std::string &path, char tag, size_t bytes, uid_t owner, int ageDays)
    {
        std::string text(bytes, tag);
        // Overwrites the first byte of each 4096-byte block with a letter that goes round the
        // alphabet: a at 0, b at 4096, and a again at 106,496, which is 26 blocks on. Neighbouring
        // blocks thus differ, and a block out of place would show in a comparison.
        for (size_t i = 0; i < bytes; i += 4096)
            text[i] = char('a' + (i / 4096) % 26);
        EXPECT_TRUE(writeFileAtomic(path, text, 0644));
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
        const time_t when = ::time(nullptr) - ageDays * 86400;
        const timespec times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        return path;
    }
    // path -> "type size mode mtime sha256" for every entry below `root`
    // (folders without their times, which change with their entries).
    std::map<std::string, std::string> manifest(const std::string &root)
    {
        // Regular files get their hash at the end of the line, other entries a dash. Feeding the
        // file to sha256sum through standard input keeps its name out of the output, and cut keeps
        // the 64 hex digits.
        auto listed = run("cd " + q(root)
                          + " && find . \\( -type d -printf '%p\\t%y %s %m -\\n' \\) -o \\( "
                            "-printf '%p\\t%y %s %m %T@ ' -a \\( -type f -exec sh -c "
                            "'sha256sum < \"$1\" | cut -c1-64' sh {} \\; -o -printf '-\\n' \\) "
                            "\\)");
        EXPECT_EQ(listed.status, 0) << listed.err;
        std::map<std::string, std::string> out;
        std::istringstream in(listed.out);
        for (std::string line; std::getline(in, line);)
            if (auto tab = line.find('\t'); tab != std::string::npos)
                out[line.substr(1, tab - 1)] = line.substr(tab + 1);
        return out;
    }

    std::unique_ptr<kr::test::LoopDevice> m_loop;
    std::shared_ptr<HelperConnection> m_keep;
    bool m_mounted = false;
    std::string m_vol;
};

// Three items are to be marked: the user's large old file, one of the two equal media files and
// the cache item, the last two owned by someone else. The notes and the other owner's folder are
// there to show that nothing else changes.
TEST_F(RecoverSpaceAsAUser, ItemsOfTwoOwnersAreArchivedThenRemoved)
{
    // The user's home on the volume; a duplicate pair and a cache item of
    // another owner in folders the user may change.
    const std::string home = folderAs(m_vol + "/home", kUser);
    const std::string big = fileAs(home + "/big.iso", 'b', 12'000'000, kUser, 60);
    folderAs(home + "/media", kUser);
    // Both files belong to the other owner, but the folder is the user's, and on Linux it is write
    // access to the folder that allows an entry to be removed.
    fileAs(home + "/media/a.dat", 'd', 2'000'000, kOther, 1);
    fileAs(home + "/media/b.dat", 'd', 2'000'000, kOther, 1);
    folderAs(home + "/.cache", kUser);
    folderAs(home + "/.cache/app", kUser);
    const std::string cached = fileAs(home + "/.cache/app/blob", 'c', 500'000, kOther, 30);
    fileAs(home + "/notes.txt", 'n', 3000, kUser, 0);
    folderAs(home + "/other", kOther);
    fileAs(home + "/other/keep.bin", 'k', 4000, kOther, 0);
    const std::string archives = folderAs(m_root.file("archives"), kUser);
    const std::string archive = archives + "/Korvane Archive.sqfs";
    const std::string userHome = folderAs(m_root.file("userhome"), kUser, 0700);
    const std::string copies = m_root.file("copies");
    // Since the copies folder exists already, cp puts the tree below it as copies/home. The
    // originals are gone by the time the archive is compared, so this copy is what it is compared
    // with.
    ASSERT_EQ(run("mkdir " + q(copies) + " && cp -a " + q(home) + " " + q(copies)).status, 0);
    const auto before = manifest(home);

    // The test process mounts and changes owners, so the pane runs in a program of its own with
    // user and group 65534 and no further groups. Its home and XDG folders point into a folder of
    // that user, and the offscreen platform needs no display.
    auto driven = run("setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" + q(userHome)
                      + " XDG_CONFIG_HOME=" + q(userHome + "/config") + " XDG_DATA_HOME="
                      + q(userHome + "/data") + " XDG_STATE_HOME=" + q(userHome + "/state")
                      + " XDG_CACHE_HOME=" + q(userHome + "/cache") + " QT_QPA_PLATFORM=offscreen "
                      + q(KR_RECOVERSPACE_USER) + " " + q(userHome) + " " + q(home) + " "
                      + q(archive) + " " + q(big) + " " + q(cached));
    ASSERT_EQ(driven.status, 0) << driven.out << driven.err;
    std::set<std::string> marked;
    std::string duplicate, master;
    std::istringstream lines(driven.out);
    // A marked line keeps the rest of its text as one path, while an alias line is split at white
    // space into the copy and the file kept, so those two paths must be free of spaces.
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("marked ", 0) == 0)
            marked.insert(line.substr(7));
        if (line.rfind("alias ", 0) == 0) {
            std::istringstream words(line.substr(6));
            words >> duplicate >> master;
        }
    }
    ASSERT_EQ(marked.size(), 3u) << driven.out << driven.err;
    EXPECT_TRUE(marked.count(big));
    EXPECT_TRUE(marked.count(cached));
    // Which of the media files is the copy is up to the search; it just has to be among the marked
    // ones. This also ensures that the path is not empty when it is cut below.
    ASSERT_TRUE(marked.count(duplicate)) << driven.out;
    // The newlines on both sides make this match a whole line of the output, not a part of one.
    EXPECT_NE(driven.out.find("\nwelcome\n"), std::string::npos) << driven.out;
    EXPECT_EQ(driven.out.find("Failed"), std::string::npos) << driven.out;

    // The marked files are gone, the duplicate is a link to its master.
    struct stat st
    {};
    // lstat fails only if there is no entry at all, so this also rules out a link left in the
    // file's place; a link is expected for the duplicate alone.
    EXPECT_NE(::lstat(big.c_str(), &st), 0);
    EXPECT_NE(::lstat(cached.c_str(), &st), 0);
    ASSERT_EQ(::lstat(duplicate.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Through the volume: the two are in one folder.
    EXPECT_EQ(run("readlink " + q(duplicate)).out, paths::baseName(master) + "\n");
    EXPECT_EQ(run("readlink -e " + q(duplicate)).out, master + "\n");

    // Everything else is as it was.
    auto after = manifest(home);
    // The first listing has 11 entries, the home folder included. Without the three marked ones 8
    // are left. The later listing has 9, as the duplicate is still there as a link, and it is
    // taken out as well before the two are compared.
    std::map<std::string, std::string> expected = before;
    for (const std::string &path : marked)
        expected.erase(path.substr(home.size()));
    after.erase(duplicate.substr(home.size()));
    EXPECT_EQ(after, expected);

    // The archive holds each marked file below its path, equal to the copy
    // taken before; no working folder is left beside it.
    EXPECT_EQ(run("ls -A " + q(archives)).out, "Korvane Archive.sqfs\n");
    // The archive belongs to the user although it holds files of another owner, and with mode 600
    // no other ordinary user can read it.
    EXPECT_EQ(run("stat -c '%u %a' " + q(archive)).out, "65534 600\n");
    const std::string restored = m_root.file("restored");
    // Unpacked as the same user, into a folder that user may write to, which shows that the
    // archive's owner can get the files back without the daemon.
    auto unpacked = run("setpriv --reuid=65534 --regid=65534 --clear-groups unsquashfs -q -n -d "
                        + q(userHome + "/restored") + " " + q(archive));
    EXPECT_EQ(unpacked.status, 0) << unpacked.err;
    for (const std::string &path : marked) {
        SCOPED_TRACE(path);
        // For home/big.iso the copy is copies/home/big.iso, while the unpacked file lies below the
        // restore folder under its full path on the volume.
        const std::string copy = copies + "/home" + path.substr(home.size());
        auto same = run("cmp " + q(userHome + "/restored" + path) + " " + q(copy));
        EXPECT_EQ(same.status, 0) << same.out << same.err;
    }
    auto files = run("cd " + q(userHome + "/restored") + " && find . -type f | sort");
    // One line per regular file: the archive is expected to unpack to four, one more than the
    // marked files compared above.
    EXPECT_EQ(std::count(files.out.begin(), files.out.end(), '\n'), 4) << files.out;
}

} // namespace
} // namespace kr::app::test
