// Space recovery: thinning of universal files, and the daemon's removal,
// archiving and thinning for a client that runs as an ordinary user, on an
// ext4 volume of a loop device.

#include "daemon/callerrights.h"
#include "daemon/spacerecovery.h"
#include "daemon/tests/daemonfixture.h"
#include "daemon/universalbinary.h"
#include "media/daemonclient/helpersettings.h"
#include "platform/plist.h"
#include "platform/runloop.h"
#include "platform/spawn.h"
#include "tests/support/machofile.h"

#include <algorithm>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kI386 = kMachI386;
constexpr uint32_t kX86_64 = kMachX86_64;
constexpr uint32_t kPPC = kMachPPC;
constexpr uint32_t kPPC64 = kMachPPC64;
// The setpriv commands and the expected stat lines below spell this number out, so a change here
// has to be made there too.
constexpr uid_t kNobody = 65534;

std::string pattern(char tag, size_t size)
{
    return bytePattern(tag, size);
}

std::string universal(const std::vector<SliceSpec> &slices)
{
    return universalFile(slices);
}

// An alignment of 12 means multiples of 2^12 = 4096 bytes. The slices therefore start at 4096,
// 12288 and 20480, with gaps between them because none of the sizes is a multiple of 4096.
// Different fill letters and lengths show at once which slice a result came from.
std::vector<SliceSpec> threeSlices()
{
    return {{kI386, 12, pattern('a', 5000)},
            {kX86_64, 12, pattern('b', 7000)},
            {kPPC, 12, pattern('c', 3000)}};
}

// A file that cannot be read gives a marker text instead of ending the test, so a comparison with
// the expected contents fails and shows why.
std::string contents(const std::string &path)
{
    return readFileText(path).valueOr("<missing>");
}

// Uses lstat, so a link counts as existing even when its target is gone, and a removed link is not
// mistaken for a present one because of its target.
bool exists(const std::string &path)
{
    struct stat st
    {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A non-zero exit is a test failure in itself. Calls that ignore the result, such as those to cmp,
// are therefore checks in their own right.
std::string run(const std::string &command)
{
    auto r = runCommand(command);
    EXPECT_EQ(r.status, 0) << r.describe(command);
    return r.out;
}

// Owner, group, mode and modification time in whole seconds on one line, such as "65534 65534 751
// ...". The time comes last, so a test can cut off the first three fields and compare the rest.
std::string statLine(const std::string &path)
{
    return run("stat -c '%u %g %a %Y' " + shellQuote(path));
}

// The slice table as python's struct module reads it: one "type offset size
// align" line per slice after a "count" line.
std::string tableByPython(const std::string &path)
{
    // An independent reading of the table: an 8-byte big-endian header with magic and count, then
    // 20 bytes per slice, so slice i starts at 8 + 20 * i. The CPU subtype is read but not
    // printed. A wrong magic trips the assert, and run() reports the exit status.
    const std::string script = "import struct,sys\n"
                               "d=open(sys.argv[1],'rb').read()\n"
                               "m,n=struct.unpack('>II',d[:8])\n"
                               "assert m==0xCAFEBABE\n"
                               "print(n)\n"
                               "for i in range(n):\n"
                               "  t,s,o,z,a=struct.unpack('>IIIII',d[8+20*i:28+20*i])\n"
                               "  print(t,o,z,a)\n";
    // The system's interpreter starts fastest; any python3 will do.
    const std::string python
        = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    return run(python + " -c " + shellQuote(script) + " " + shellQuote(path));
}

// --- Thinning, on its own -------------------------------------------------

TEST(UniversalThinning, AnswersAndResultsByCase)
{
    TempDir dir;
    const auto three = threeSlices();
    // Family and word size say what to remove; a slice goes when either of them matches. The
    // answer is 0, one of the thinning's own codes or an errno value.
    struct Case
    {
        const char *what;
        std::string file;
        int family;
        int wordSize;
        int answer;
        std::string expected; // "" when the file must stay as it was
    } cases[] = {
        {"PowerPC and 32-bit removed: a plain 64-bit Intel file",
         universal(three),
         kThinFamilyPowerPC,
         kThinWordSize32,
         0,
         three[1].bytes},
        {"Intel removed: a plain PowerPC file",
         universal(three),
         kThinFamilyIntel,
         0,
         0,
         three[2].bytes},
        {"only slices of the removed family",
         universal({{kPPC, 12, pattern('c', 100)}, {kPPC64, 12, pattern('d', 100)}}),
         kThinFamilyPowerPC,
         0,
         kThinNoKeptSlice,
         ""},
        {"every slice kept",
         universal({{kI386, 12, pattern('a', 100)}, {kX86_64, 12, pattern('b', 100)}}),
         kThinFamilyPowerPC,
         0,
         kThinNothingToThin,
         ""},
        {"one slice", universal({three[0]}), kThinFamilyPowerPC, 0, kThinNothingToThin, ""},
        {"not universal", std::string(64, 'x'), kThinFamilyPowerPC, 0, kThinNotUniversal, ""},
        {"nine slices",
         [] {
             // Starts from a valid file with one slice and overwrites the count at byte 4, behind
             // the magic, with 9. A count this large has to be answered as "not universal" and not
             // as a short file.
             std::string f = universal({{kI386, 0, "a"}});
             putBig32(f, 4, 9);
             return f;
         }(),
         kThinFamilyPowerPC,
         0,
         kThinNotUniversal,
         ""},
        {"a slice past the end of the file",
         universal(three).substr(0, 3 * 4096 + 100),
         kThinFamilyPowerPC,
         kThinWordSize32,
         kThinShortTransfer,
         ""},
        {"a bad family", universal(three), 3, 0, EINVAL, ""},
    };
    // Numbers the files, so the cases do not meet each other's results or leftovers.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("f" + std::to_string(n++));
        ASSERT_TRUE(writeFileAtomic(path, c.file, 0751));
        EXPECT_EQ(thin_universal_file(path, c.family, c.wordSize), c.answer);
        // A failed thinning has to leave the bytes as they were, so an empty expectation is
        // compared with the input itself.
        EXPECT_EQ(contents(path), c.expected.empty() ? c.file : c.expected);
        // The rewritten file is prepared under this name; it must not stay behind after a success
        // or after a failure.
        EXPECT_FALSE(exists(path + "_temp"));
    }
}

TEST(UniversalThinning, TwoKeptSlicesGetANewAlignedTable)
{
    TempDir dir;
    auto slices = threeSlices();
    // Aligns the second slice to 16384 bytes while the first keeps 4096. A table that used one
    // alignment for both would fail the checks below.
    slices[1].align = 14;
    const std::string path = dir.file("fat");
    ASSERT_TRUE(writeFileAtomic(path, universal(slices), 0755));
    // Removing the PowerPC family keeps the first two slices in their order, which is why index i
    // below fits the input list and the new table alike.
    ASSERT_EQ(thin_universal_file(path, kThinFamilyPowerPC, 0), 0);
    const std::string table = tableByPython(path);
    std::istringstream in(table);
    int count = 0;
    in >> count;
    ASSERT_EQ(count, 2) << table;
    const std::string data = contents(path);
    // The first slice cannot start before the end of the new header and its two entries, 48 bytes.
    uint64_t end = 8 + 20 * 2;
    for (int i = 0; i < 2; ++i) {
        uint64_t type = 0, offset = 0, size = 0, align = 0;
        in >> type >> offset >> size >> align;
        EXPECT_EQ(type, slices[i].cpuType);
        EXPECT_EQ(align, slices[i].align);
        EXPECT_EQ(offset % (uint64_t(1) << align), 0u);
        // With the next check this pins the offset down. The first slice has to be at 4096, the
        // first multiple after 48; it ends at 9096, so the second has to be at 16384.
        EXPECT_GE(offset, end);
        // The next multiple of the alignment, no further.
        EXPECT_LT(offset - end, uint64_t(1) << align);
        EXPECT_EQ(data.substr(offset, size), slices[i].bytes);
        end = offset + size;
    }
}

TEST(UniversalThinning, APlantedLinkAtTheTemporaryNameIsNotFollowed)
{
    TempDir dir;
    const std::string path = dir.file("fat");
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(writeFileAtomic(path, universal(threeSlices())));
    ASSERT_TRUE(writeFileAtomic(victim, std::string("precious")));
    ASSERT_EQ(::symlink(victim.c_str(), (path + "_temp").c_str()), 0);
    // The name is taken by a link, and the answer has to be EEXIST, as for an exclusive create.
    // Opening through the link would have overwritten the victim.
    EXPECT_EQ(thin_universal_file(path, kThinFamilyPowerPC, 0), EEXIST);
    EXPECT_EQ(contents(victim), "precious");
    EXPECT_EQ(contents(path), universal(threeSlices()));
}

// --- Rights and paths ---------------------------------------------------------

TEST(CallerRights, DecidesByOwnerGroupOtherAndTheStickyBit)
{
    ClientIdentity who;
    who.uid = kNobody;
    who.gid = kNobody;
    const CallerRights rights(who);
    // Fills in stat records by hand, so the decision is tested without files, and without the need
    // to run as root.
    auto node = [](mode_t mode, uid_t uid, gid_t gid) {
        struct stat st
        {};
        st.st_mode = mode;
        st.st_uid = uid;
        st.st_gid = gid;
        return st;
    };
    // The two entries differ in their owner alone, which matters just in the sticky-folder cases.
    const struct stat mine = node(S_IFREG | 0644, kNobody, 0);
    const struct stat others = node(S_IFREG | 0644, 0, 0);
    struct Case
    {
        const char *what;
        // The folder's own bits decide: removal takes both write and search permission on it. The
        // 0555 case lacks the first and the 0600 case the second.
        struct stat folder;
        // A reference to one of the two records above, which live as long as the table does.
        const struct stat &entry;
        bool removable;
    } cases[] = {
        {"own folder", node(S_IFDIR | 0755, kNobody, 0), others, true},
        {"own folder without write", node(S_IFDIR | 0555, kNobody, 0), mine, false},
        {"own folder without search", node(S_IFDIR | 0600, kNobody, 0), mine, false},
        {"group folder", node(S_IFDIR | 0770, 0, kNobody), others, true},
        {"owner bits rule before group bits", node(S_IFDIR | 0070, kNobody, kNobody), mine, false},
        {"root's folder", node(S_IFDIR | 0755, 0, 0), mine, false},
        {"world-writable folder", node(S_IFDIR | 0777, 0, 0), others, true},
        {"sticky folder, own entry", node(S_IFDIR | 01777, 0, 0), mine, true},
        {"sticky folder, another's entry", node(S_IFDIR | 01777, 0, 0), others, false},
        {"not a folder", node(S_IFREG | 0777, kNobody, 0), mine, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // With mode 0070 the user is both owner and group member, and the answer is no: the
        // owner's bits apply, and they grant nothing, whatever the group's bits say.
        EXPECT_EQ(rights.mayRemoveEntry(c.folder, c.entry), c.removable);
    }
    ClientIdentity root;
    root.uid = 0;
    root.gid = 0;
    // Root is let through even with a folder mode of 0 and another owner.
    EXPECT_TRUE(CallerRights(root).mayRemoveEntry(node(S_IFDIR | 0, 1, 1), others));
}

TEST(CallerRights, OnlyPlainAbsolutePathsAreSplit)
{
    std::vector<std::string> parts;
    // Doubled and trailing slashes add no empty components.
    EXPECT_TRUE(splitAbsolutePath("/a//b/c/", parts));
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "c"}));
    // Refused are paths that are empty, relative or without any component, and those with a "." or
    // ".." in them. What the vector holds after a refusal is not checked.
    for (const char *bad : {"", "/", "a/b", "/a/../b", "/a/./b", "/..", "//"})
        EXPECT_FALSE(splitAbsolutePath(bad, parts)) << bad;
}

TEST(CallerRights, ATreeIsRemovedOnlyAsFarAsTheUserMay)
{
    // The test gives files to other users, which takes root.
    KR_REQUIRE_ROOT();
    TempDir dir;
    ClientIdentity who;
    who.uid = kNobody;
    who.gid = kNobody;
    const CallerRights rights(who);
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    const std::string item = dir.file("item");
    // Made by this process, both folders first belong to root. The next line hands over just the
    // outer one, so the user may enter "sub" but not change it.
    ASSERT_TRUE(makeDirectories(item + "/sub"));
    ASSERT_EQ(::chown(item.c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(writeFileAtomic(item + "/sub/f", std::string("root's")));
    // The removal takes a descriptor of the parent and a name inside it. O_PATH is enough for
    // that, since the folder is not listed through this descriptor.
    UniqueFd parent(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
    // "sub" belongs to root: the user cannot empty it.
    EXPECT_EQ(removeTreeAt(parent.get(), "item", &rights), EACCES);
    EXPECT_TRUE(exists(item + "/sub/f"));
    // A link inside the tree is removed, not followed.
    ASSERT_EQ(::chown((item + "/sub").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((item + "/sub/f").c_str(), kNobody, kNobody), 0);
    const std::string outside = dir.file("outside");
    ASSERT_TRUE(makeDirectories(outside));
    ASSERT_TRUE(writeFileAtomic(outside + "/keep", std::string("keep")));
    // The folder "outside" lies next to the item, reachable from the tree just through this link.
    // Following it would delete "keep".
    ASSERT_EQ(::symlink(outside.c_str(), (item + "/link").c_str()), 0);
    EXPECT_EQ(removeTreeAt(parent.get(), "item", &rights), 0);
    EXPECT_FALSE(exists(item));
    EXPECT_EQ(contents(outside + "/keep"), "keep");
}

// --- Through the daemon, for a client running as "nobody" -------------------

struct Outcome
{
    // -99 means that no serial was read from the probe's output. That keeps it apart from -1, the
    // answer for a refused job, and from the positive serial of an accepted one.
    int64_t serial = -99;
    // Name and argument of the callbacks in the order the probe lists them.
    std::vector<std::pair<std::string, Value>> callbacks;

    std::vector<Value> progress() const
    {
        std::vector<Value> out;
        for (const auto &[name, arg] : callbacks)
            if (name == "progressReport:")
                out.push_back(arg);
        return out;
    }
    // Whatever is not a progress report counts as an end. An unexpected callback therefore shows
    // up as a second end and fails theEnd().
    std::vector<std::pair<std::string, Value>> ends() const
    {
        std::vector<std::pair<std::string, Value>> out;
        for (const auto &c : callbacks)
            if (c.first != "progressReport:")
                out.push_back(c);
        return out;
    }
};

// Runs a real daemon against a small ext4 volume mounted from a loop device. SetUp makes a folder
// owned by the unprivileged user and one owned by root, and starts the daemon after its settings
// and test environment are in place. Tests lay out files as root, send a command through
// runAsNobody() and then compare the Outcome and the disk with what that user could have done
// alone.
class SpaceRecoveryTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip in the base class just returns from its SetUp, so this one has to stop by itself.
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        for (const char *program :
             {"setpriv", "mkfs.ext4", "setfattr", "getfattr", "setfacl", "chattr"})
            KR_REQUIRE_PROGRAM(program);
        const std::string image = m_root.file("vol.img");
        ASSERT_TRUE(makeSparseImage(image, 96 << 20));
        run("mkfs.ext4 -q -F " + shellQuote(image));
        auto loop = LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(loop);
        m_loop = std::make_unique<LoopDevice>(std::move(*loop));
        m_vol = m_root.file("vol");
        ASSERT_TRUE(makeDirectories(m_vol));
        auto mounted = runCommand("mount -t ext4 " + m_loop->path() + " " + shellQuote(m_vol));
        ASSERT_TRUE(mounted.ok()) << mounted.err;
        // Set after the mount has succeeded, so that TearDown does not unmount something that was
        // never mounted.
        m_mounted = true;
        ::chmod(m_vol.c_str(), 0755);
        // The two sides of most tests: what lies directly in the first folder the user may remove,
        // what lies in the second it may not, though it can look inside.
        m_home = mkdirAs(m_vol + "/home", kNobody, 0755);
        m_locked = mkdirAs(m_vol + "/locked", 0, 0755);

        // The settings are written before the daemon starts, so they are there for its first
        // request. The group named in them has to be the one behind the probe's group number
        // 65534.
        const std::string settings = HelperSettings::settingsPath();
        ASSERT_TRUE(makeDirectories(paths::dirName(settings)));
        ASSERT_TRUE(writeFileAtomic(settings,
                                    std::string("<plist version=\"1.0\"><dict><key>AllowedGroup"
                                                "</key><string>nogroup</string></dict></plist>"),
                                    0644));
        // The daemon pauses at a job's first item where a test has put the
        // pause's FIFOs in this folder.
        m_pause = m_root.file("pause");
        ASSERT_EQ(::mkdir(m_pause.c_str(), 0755), 0);
        // The environment is handed over at the start of the process, so this has to come before
        // startDaemon().
        m_daemonEnvironment.push_back("KORVANE_TEST_LORVEX_PAUSE=" + m_pause);
        ASSERT_GT(startDaemon(), 0);
        ASSERT_TRUE(waitForSocket());
    }

    // The base class finishes first, while the volume is still there. A test that stopped early
    // may have left an immutable file, so that flag is cleared before the unmount. The loop device
    // goes last, when nothing is mounted from it any more.
    void TearDown() override
    {
        DaemonTest::TearDown();
        if (m_mounted) {
            runCommand("chattr -R -i " + shellQuote(m_vol) + " 2>/dev/null");
            runCommand("umount " + shellQuote(m_vol));
        }
        m_loop.reset();
    }

    // The owner's number is used for the group too. mkdir applies the umask, so a mode such as
    // 0777 has to be set again with chmod.
    std::string mkdirAs(const std::string &path, uid_t owner, mode_t mode)
    {
        EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    // The mode is set last because a change of owner clears the set-user-id and set-group-id bits
    // of a regular file, even for root. With the two calls swapped, the set-id tests would work on
    // ordinary files.
    std::string fileAs(const std::string &path,
                       const std::string &text,
                       uid_t owner = kNobody,
                       mode_t mode = 0644)
    {
        EXPECT_TRUE(writeFileAtomic(path, text, mode)) << path;
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    // The file list travels as a binary property list inside the arguments, so it is encoded twice
    // in the end. An alias maps the duplicate to its master; the key is left out when there are no
    // aliases.
    static Value filesPlist(const std::vector<std::string> &files,
                            const std::map<std::string, std::string> &aliases = {})
    {
        Value::Array list;
        for (const auto &f : files)
            list.emplace_back(f);
        Value::Dictionary map;
        for (const auto &[from, to] : aliases)
            map.insert_or_assign(from, Value(to));
        Value inner = Value::dictionary({{"files", Value(list)}});
        if (!map.empty())
            inner.set("duplicateAliases", Value(map));
        auto bytes = encodeBinaryPlist(inner);
        EXPECT_TRUE(bytes);
        return Value::data(bytes ? *bytes : std::string());
    }

    // Runs the command through the space-recovery probe as "nobody".
    // With `abort`, the probe aborts at the first item's report and then
    // opens the FIFO `resume` (when given) for writing.
    Outcome runAsNobody(const std::string &op,
                        const Value &args,
                        bool abort = false,
                        const std::string &resume = "")
    {
        // The probe reads its arguments after it has given up root, so the file has to be readable
        // for everyone.
        const std::string argsFile = m_root.file("args.plist");
        auto xml = encodeXmlPlist(args);
        EXPECT_TRUE(xml);
        EXPECT_TRUE(writeFileAtomic(argsFile, *xml, 0644));
        // Drops the user, the group and the supplementary groups, so the daemon sees a client with
        // none of root's rights. The probe's optional words come last and in a fixed order:
        // "abort", then the FIFO.
        const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups "
                                    + shellQuote(KR_DAEMON_SPACEPROBE) + " " + shellQuote(m_socket)
                                    + " " + op + " " + shellQuote(argsFile)
                                    + (abort ? " abort" : "")
                                    + (resume.empty() ? "" : " " + shellQuote(resume));
        // The daemon quits when it has been idle for a while.
        if (!ipcsocket::connectTo(m_socket)) {
            EXPECT_GT(startDaemon(), 0);
            EXPECT_TRUE(waitForSocket());
        }
        auto r = runCommand(command);
        Outcome outcome;
        EXPECT_EQ(r.status, 0) << r.describe(command) << r.out;
        auto decoded = decodePlist(r.out);
        // Output that is no property list is reported in full, and the Outcome keeps its -99 and
        // its empty list, so the caller's checks fail without a crash.
        if (!decoded) {
            ADD_FAILURE() << "probe output: " << r.out;
            return outcome;
        }
        outcome.serial = (*decoded)["serial"].toInt64(-99);
        for (const Value &c : (*decoded)["callbacks"].asArray())
            outcome.callbacks.emplace_back(c["callback"].toString(), c["argument"]);
        return outcome;
    }

    // One end, and what it says.
    static Value theEnd(const Outcome &outcome, const char *expected = "endAsyncCommand:")
    {
        // Insists on a single end, so a job that reported a failure and then an ordinary end as
        // well would be noticed. Without any end the result is an empty Value, on which the
        // callers' comparisons fail.
        const auto ends = outcome.ends();
        EXPECT_EQ(ends.size(), 1u);
        if (ends.empty())
            return Value();
        EXPECT_EQ(ends[0].first, expected);
        return ends[0].second;
    }

    // Owners, bits, times, attributes and contents of a tree, for comparing
    // an archive copy with its original (paths relative to `root`).
    std::string treeSignature(const std::string &root)
    {
        // Works from inside the tree, so the paths start with "." and two trees in different
        // places can be compared. The names are sorted because find gives them in no fixed order.
        // The "; true" keeps a getfattr error from counting as a failed command. The folders' own
        // times are part of the text, so adding or removing an entry shows too.
        const std::string q = shellQuote(root);
        return run("cd " + q
                   + " && find . -print0 | sort -z | xargs -0 stat -c '%n %F %u %g %a %Y'")
               + run("cd " + q + " && getfattr -R -P -d -m - . 2>/dev/null; true")
               + run("cd " + q
                     + " && find . -type f -print0 | sort -z | xargs -0 -r md5sum; "
                       "find . -type l -print0 | sort -z | xargs -0 -r -n1 readlink");
    }

    std::unique_ptr<LoopDevice> m_loop;
    bool m_mounted = false;
    std::string m_vol, m_home, m_locked;
    std::string m_pause; // the folder of the daemon's test pause
};

TEST_F(SpaceRecoveryTest, RemovalWithArchiveKeepsEverythingInTheArchive)
{
    // The archive is on the same volume and belongs to the user, because the daemon writes there
    // with the user's rights in mind.
    const std::string archive = mkdirAs(m_vol + "/archive", kNobody, 0755);
    // The archive repeats the full path below itself. An absolute path starts with a slash, so
    // simply joining the two strings gives the place of the copy.
    auto below = [&](const std::string &path) { return archive + path; };
    // A document with attributes, an access list and an old time; a file of
    // another owner in the same folder.
    mkdirAs(m_home + "/docs", kNobody, 0750);
    const std::string report = fileAs(m_home + "/docs/report.txt", "quarterly\n", kNobody, 0640);
    run("setfattr -n user.colour -v blue " + shellQuote(report));
    run("setfacl -m u:daemon:r " + shellQuote(report));
    run("touch -m -d '2001-02-03 04:05:06' " + shellQuote(report));
    // Belongs to neither the user nor root. The user can read it through the bits for others and
    // remove it through the folder, but could not have made a copy with this owner.
    const std::string other = fileAs(m_home + "/docs/other.txt", "someone else's\n", 4321, 0604);
    // A bundle with one file listed.
    const std::string app = m_home + "/Foo.app";
    mkdirAs(app, kNobody, 0755);
    mkdirAs(app + "/Contents", kNobody, 0755);
    mkdirAs(app + "/Contents/MacOS", kNobody, 0755);
    mkdirAs(app + "/Contents/Resources", kNobody, 0755);
    fileAs(app + "/Contents/Info.plist", "<plist/>\n");
    fileAs(app + "/Contents/MacOS/Foo", pattern('e', 100000), kNobody, 0755);
    // The one file of the bundle that is listed. The others are there to show that the archive
    // takes the bundle as a whole while the removal does not.
    const std::string big = fileAs(app + "/Contents/Resources/big.dat", pattern('f', 1 << 20));
    run("setfattr -n user.kind -v data " + shellQuote(big));
    // A folder item, a link item, duplicates, and an item archived before.
    const std::string cache = mkdirAs(m_home + "/cache", kNobody, 0700);
    mkdirAs(cache + "/sub", kNobody, 0755);
    fileAs(cache + "/sub/a", "a\n");
    fileAs(cache + "/b", "b\n", kNobody, 0600);
    ASSERT_EQ(::symlink("sub/a", (cache + "/to-a").c_str()), 0);
    ASSERT_EQ(::lchown((cache + "/to-a").c_str(), kNobody, kNobody), 0);
    const std::string link = m_home + "/passwd-link";
    ASSERT_EQ(::symlink("/etc/passwd", link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
    const std::string master = fileAs(m_home + "/master.txt", "same\n");
    const std::string dup = fileAs(m_home + "/dup.txt", "same\n");
    const std::string old = fileAs(m_home + "/old.txt", "new contents\n");
    // Puts a different text where the copy of old.txt would go, so that a second copy over it
    // could be seen.
    ASSERT_TRUE(makeDirectories(paths::dirName(below(old))));
    ASSERT_TRUE(writeFileAtomic(below(old), std::string("archived before\n")));
    // The archive's copies are the user's, as an earlier job made them.
    run("chown -R 65534:65534 " + shellQuote(archive));

    // Runs getfattr from the file's own folder with the bare name, since the name is part of its
    // output. The original and the copy then give the same heading. The access list appears as the
    // system.posix_acl_access attribute.
    auto fileSignature = [&](const std::string &path) {
        return statLine(path)
               + run("cd " + shellQuote(paths::dirName(path)) + " && getfattr -d -m - "
                     + shellQuote(paths::baseName(path)));
    };
    // The signatures and copies are taken now because the job removes the originals.
    const std::string reportBefore = fileSignature(report);
    const std::string otherBefore = fileSignature(other);
    const std::string originals = m_root.file("originals");
    ASSERT_TRUE(makeDirectories(originals));
    run("cp -a " + shellQuote(report) + " " + shellQuote(big) + " " + shellQuote(originals));
    const std::string appBefore = treeSignature(app);
    const std::string cacheBefore = treeSignature(cache);
    const std::string passwdBefore = contents("/etc/passwd");

    // The job has to report the items in this order, which the loop over the progress below relies
    // on.
    const std::vector<std::string> items = {report, other, big, cache, link, dup, old};
    auto outcome = runAsNobody("startRemoveFiles:",
                               Value::dictionary({{"plist", filesPlist(items, {{dup, master}})},
                                                  {"archivePath", archive}}));
    ASSERT_GT(outcome.serial, 0);

    // Progress: before and after each item, in order.
    const auto progress = outcome.progress();
    ASSERT_EQ(progress.size(), 2 * items.size());
    // Item i has reports 2 * i and 2 * i + 1. For the third item these are numbers 4 and 5, and
    // its "current" is 3, as that count starts at 1.
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i]);
        const Value &before = progress[2 * i];
        const Value &after = progress[2 * i + 1];
        EXPECT_EQ(before["current"].toInt64(), int64_t(i + 1));
        EXPECT_EQ(before["max"].toInt64(), int64_t(items.size()));
        EXPECT_EQ(before["fspath"].toString(), items[i]);
        EXPECT_EQ(after["fspath"].toString(), items[i]);
        // This holds for old.txt too: a copy that was already in the archive counts as archived.
        EXPECT_TRUE(after["archived"].toBool());
    }
    EXPECT_EQ(theEnd(outcome)["error"].toString(), "");

    // The archive holds equal copies; the originals are gone.
    run("cmp " + shellQuote(below(report)) + " " + shellQuote(originals + "/report.txt"));
    run("cmp " + shellQuote(below(big)) + " " + shellQuote(originals + "/big.dat"));
    EXPECT_EQ(fileSignature(below(report)), reportBefore);
    // Shows that the access list really was in the signature. Had it been missing from the start,
    // the equality above would have passed without testing it.
    EXPECT_NE(reportBefore.find("system.posix_acl_access"), std::string::npos) << reportBefore;
    EXPECT_NE(reportBefore.find("user.colour=\"blue\""), std::string::npos) << reportBefore;
    // Another owner's file the user could read: the copy is the user's.
    EXPECT_EQ(otherBefore.substr(0, 14), "4321 4321 604 ");
    // The first 14 characters are "4321 4321 604 ", owner, group and mode with their blanks. They
    // are replaced by the user's numbers; the time and the attributes after them have to be the
    // same as before.
    EXPECT_EQ(fileSignature(below(other)), "65534 65534 604 " + otherBefore.substr(14));
    EXPECT_FALSE(exists(report));
    EXPECT_FALSE(exists(other));
    // The whole bundle is archived; only the listed file is removed.
    EXPECT_EQ(treeSignature(below(app)), appBefore);
    EXPECT_FALSE(exists(big));
    // The file next to the removed one in the bundle is still in place, although it was archived.
    EXPECT_TRUE(exists(app + "/Contents/MacOS/Foo"));
    // A folder item is archived with what it holds.
    EXPECT_EQ(treeSignature(below(cache)), cacheBefore);
    EXPECT_FALSE(exists(cache));
    // A link is archived and removed as a link.
    EXPECT_EQ(run("readlink " + shellQuote(below(link))), "/etc/passwd\n");
    EXPECT_FALSE(exists(link));
    // Archiving or removing through the link would have touched this file.
    EXPECT_EQ(contents("/etc/passwd"), passwdBefore);
    // The duplicate became a link to its master through the volume, owned
    // by the user.
    EXPECT_EQ(run("readlink " + shellQuote(dup)), "master.txt\n");
    // The link's text is relative, "master.txt". With -e, readlink also fails if the target does
    // not exist.
    EXPECT_EQ(run("readlink -e " + shellQuote(dup)), master + "\n");
    // stat without -L describes the link itself, so this is the owner of the link and not of its
    // master.
    EXPECT_EQ(run("stat -c '%u' " + shellQuote(dup)), "65534\n");
    // The archive got the duplicate's data, not the link that took its place.
    EXPECT_EQ(contents(below(dup)), "same\n");
    // What was archived before is not copied again.
    EXPECT_EQ(contents(below(old)), "archived before\n");
    EXPECT_FALSE(exists(old));
    EXPECT_EQ(run("stat -c '%a %F' " + shellQuote(archive + "/.com.quenmoor.Korvane.archive")),
              "600 regular empty file\n");
}

// The daemon reads files as root but copies them for the user, so the copies must not carry rights
// that the user could not have given them. The tree is archived once as a whole, then a device
// node by itself, because the two are answered differently.
TEST_F(SpaceRecoveryTest, TheArchiveCarriesNoSetIdBitsCapabilitiesOrSpecialFiles)
{
    KR_REQUIRE_PROGRAM("python3");
    const std::string archive = mkdirAs(m_vol + "/archive", kNobody, 0755);
    auto below = [&](const std::string &path) { return archive + path; };
    // Root's set-user-id and set-group-id programs and a program with a file
    // capability, in a set-group-id folder of the user's, with the user's
    // own block-device node of the volume's disk, a pipe and a socket.
    const std::string tools = mkdirAs(m_home + "/tools", kNobody, 02755);
    const std::string shell = fileAs(tools + "/shell", pattern('s', 70000), 0, 04755);
    // An attribute in the user namespace, which has to survive the copy that loses the set-user-id
    // bit.
    run("setfattr -n user.note -v kept " + shellQuote(shell));
    const std::string gid = fileAs(tools + "/gid", "g\n", 0, 02754);
    const std::string capped = fileAs(tools + "/capped", "c\n", 0, 0755);
    // Revision 2, effective, permitted cap_net_raw.
    run("setfattr -n security.capability -v 0x0100000200200000000000000000000000000000 "
        + shellQuote(capped));
    // Makes sure that the capability was stored before the job runs. Without it, the empty
    // attribute list expected of the copy would prove nothing.
    ASSERT_NE(run("getfattr -d -m - " + shellQuote(capped)).find("security.capability"),
              std::string::npos);
    struct stat disk
    {};
    ASSERT_EQ(::stat(m_loop->path().c_str(), &disk), 0);
    // Makes a block device with the volume's own device number, and a pipe, for which that number
    // has no meaning. Both belong to the user, so ownership is no ground for leaving them out.
    for (const std::string node : {"disk", "pipe"}) {
        const mode_t type = node == "disk" ? S_IFBLK : S_IFIFO;
        ASSERT_EQ(::mknod((tools + "/" + node).c_str(), type | 0600, disk.st_rdev), 0);
        ASSERT_EQ(::chown((tools + "/" + node).c_str(), kNobody, kNobody), 0);
    }
    run("python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "
        + shellQuote(tools + "/socket"));
    ASSERT_EQ(::chown((tools + "/socket").c_str(), kNobody, kNobody), 0);
    const std::string shellSum = run("sha256sum < " + shellQuote(shell));

    auto outcome = runAsNobody(
        "startRemoveFiles:",
        Value::dictionary({{"plist", filesPlist({tools})}, {"archivePath", archive}}));
    ASSERT_GT(outcome.serial, 0);
    EXPECT_EQ(theEnd(outcome)["error"].toString(), "");
    // The folder is gone with the node, the pipe and the socket in it. Special files inside a
    // folder are left out of the archive without failing the item.
    EXPECT_FALSE(exists(tools));
    // Data and the user's attribute come along; the copies are the user's,
    // and the rights root's files would have given the user do not.
    EXPECT_EQ(run("sha256sum < " + shellQuote(below(shell))), shellSum);
    // 04755 has become 755 and the owner is now the user. The next two stat checks show the same
    // for the set-group-id file and the set-group-id folder.
    EXPECT_EQ(run("stat -c '%u %a' " + shellQuote(below(shell))), "65534 755\n");
    EXPECT_EQ(run("getfattr --only-values -n user.note " + shellQuote(below(shell))), "kept");
    EXPECT_EQ(run("stat -c '%u %a' " + shellQuote(below(gid))), "65534 754\n");
    EXPECT_EQ(run("stat -c '%u %a' " + shellQuote(below(tools))), "65534 755\n");
    EXPECT_EQ(contents(below(capped)), "c\n");
    EXPECT_EQ(run("getfattr -d -m - " + shellQuote(below(capped))), "");
    // Three regular files came along, and none of the entries made by mknod or by the socket.
    EXPECT_EQ(run("ls -A " + shellQuote(below(tools))), "capped\ngid\nshell\n");

    // A device node archived by itself fails and stays where it was.
    const std::string lone = m_home + "/lone";
    // The same kind of node as above, but now the item itself. Leaving it out quietly and then
    // removing it would lose it, so the archive step has to fail.
    ASSERT_EQ(::mknod(lone.c_str(), S_IFBLK | 0600, disk.st_rdev), 0);
    ASSERT_EQ(::chown(lone.c_str(), kNobody, kNobody), 0);
    outcome
        = runAsNobody("startRemoveFiles:",
                      Value::dictionary({{"plist", filesPlist({lone})}, {"archivePath", archive}}));
    const Value end = theEnd(outcome);
    EXPECT_EQ(end["error"].toString(), "failed");
    EXPECT_EQ(end["info"].toString(), "ARCHIVE");
    EXPECT_EQ(end["RSError"]["code"].toInt64(), EPERM);
    // The node still has its type and owner, so the removal did not follow the failed archive
    // step.
    EXPECT_EQ(run("stat -c '%F %u' " + shellQuote(lone)), "block special file 65534\n");
    EXPECT_FALSE(exists(below(lone)));
}

TEST_F(SpaceRecoveryTest, TheUsersRightsLimitTheWorkAndLinksAreNotFollowed)
{
    // Readable for everyone, but in a folder where the user may not write: what protects it from
    // removal is the folder and not its own mode.
    const std::string kept = fileAs(m_locked + "/keep.txt", "root's\n", 0, 0644);
    const std::string free = fileAs(m_home + "/free.txt", "mine\n");
    // A link on the way to an item.
    const std::string inner = fileAs(m_locked + "/inner.txt", "root's too\n", 0, 0666);
    // The item's path goes through this link, so the removal must refuse the way there. The file
    // behind it is writable for everyone and could not refuse by its own bits.
    ASSERT_EQ(::symlink(m_locked.c_str(), (m_home + "/lnk").c_str()), 0);
    const std::string throughLink = m_home + "/lnk/inner.txt";
    // An alias to a file the user may not read.
    const std::string secret = fileAs(m_locked + "/secret", "x", 0, 0600);
    // Same content as the alias's master, which the user cannot read. Answering as if the two were
    // equal would tell the user what is in the master, so the duplicate has to stay a file.
    const std::string dup = fileAs(m_home + "/dup", "x");

    auto outcome = runAsNobody(
        "startRemoveFiles:",
        Value::dictionary(
            {{"plist", filesPlist({kept, free, throughLink, dup}, {{dup, secret}})}}));
    ASSERT_GT(outcome.serial, 0);
    const Value end = theEnd(outcome);
    EXPECT_EQ(end["error"].toString(), "failed");
    // Three of the four items fail; the end names the first of them.
    EXPECT_EQ(end["fspath"].toString(), kept);
    EXPECT_EQ(end["RSError"]["code"].toInt64(), EACCES);
    EXPECT_EQ(contents(kept), "root's\n");
    // The second item is removed although the one before it failed.
    EXPECT_FALSE(exists(free));
    EXPECT_EQ(contents(inner), "root's too\n");
    EXPECT_EQ(contents(dup), "x");
    // Two reports for each of the four items, the failed ones included.
    EXPECT_EQ(outcome.progress().size(), 8u);

    // A link planted at the thinning's temporary name.
    const std::string target = fileAs(m_locked + "/target", "precious\n", 0, 0644);
    const std::string fat = fileAs(m_home + "/fat", universal(threeSlices()));
    // The link points at a file of root's, which the daemon could overwrite if it opened the
    // temporary name without care.
    ASSERT_EQ(::symlink(target.c_str(), (fat + "_temp").c_str()), 0);
    outcome = runAsNobody("startTrimUniversalBinaries:",
                          Value::dictionary({{"plist", filesPlist({fat})}, {"trimArch", "ppc"}}));
    EXPECT_EQ(theEnd(outcome)["fspath"].toString(), fat);
    EXPECT_EQ(contents(target), "precious\n");
    EXPECT_EQ(contents(fat), universal(threeSlices()));

    // A file the user may not write is not thinned.
    const std::string rootFat = fileAs(m_home + "/rootfat", universal(threeSlices()), 0, 0644);
    outcome
        = runAsNobody("startTrimUniversalBinaries:",
                      Value::dictionary({{"plist", filesPlist({rootFat})}, {"trimArch", "ppc"}}));
    EXPECT_EQ(theEnd(outcome)["fspath"].toString(), rootFat);
    // The user owns the folder and could replace the file there, but has no write permission on
    // the file itself. That is enough to leave it as it is.
    EXPECT_EQ(contents(rootFat), universal(threeSlices()));

    // A link planted in the archive's folder chain.
    const std::string archive = mkdirAs(m_home + "/archive", kNobody, 0755);
    // Writable for everyone, so a copy that followed the link would succeed and leave something
    // behind here.
    const std::string dest = mkdirAs(m_locked + "/dest", 0, 0777);
    // The first folder name in the test root's path: for "/tmp/abc" the second slash is at 4, and
    // the three characters from position 1 are "tmp". The archive would create a folder of that
    // name first, so the link is put in its place.
    const std::string firstComponent = m_root.path().substr(1, m_root.path().find('/', 1) - 1);
    ASSERT_EQ(::symlink(dest.c_str(), (archive + "/" + firstComponent).c_str()), 0);
    const std::string item = fileAs(m_home + "/item", "item\n");
    outcome
        = runAsNobody("startRemoveFiles:",
                      Value::dictionary({{"plist", filesPlist({item})}, {"archivePath", archive}}));
    const Value archiveEnd = theEnd(outcome);
    EXPECT_EQ(archiveEnd["error"].toString(), "failed");
    EXPECT_EQ(archiveEnd["info"].toString(), "ARCHIVE");
    EXPECT_EQ(archiveEnd["fspath"].toString(), item);
    // Nothing was written through the link, and the item was not removed after its archiving had
    // failed.
    EXPECT_EQ(run("ls -A " + shellQuote(dest)), "");
    EXPECT_EQ(contents(item), "item\n");

    // An archive folder the user may not write: refused, one end only.
    outcome = runAsNobody(
        "startRemoveFiles:",
        Value::dictionary({{"plist", filesPlist({item})}, {"archivePath", m_locked}}));
    // Refused before the job began: the serial is -1, the end says "not_started" and there is no
    // progress. In the cases above the job had begun and failed at an item.
    EXPECT_EQ(outcome.serial, -1);
    EXPECT_EQ(theEnd(outcome)["error"].toString(), "not_started");
    EXPECT_TRUE(outcome.progress().empty());
    EXPECT_EQ(contents(item), "item\n");
    // Not even the marker was written into the folder the user may not change.
    EXPECT_FALSE(exists(m_locked + "/.com.quenmoor.Korvane.archive"));
}

TEST_F(SpaceRecoveryTest, AnImmutableFileFailsAndTheNextItemsAreHandled)
{
    const std::string stuck = fileAs(m_home + "/stuck", "stuck\n");
    const std::string next = fileAs(m_home + "/next", "next\n");
    const std::string last = fileAs(m_home + "/last", "last\n");
    // The immutable flag stops root as well, so the removal fails with EPERM although the user's
    // rights would allow it.
    run("chattr +i " + shellQuote(stuck));
    // The file that cannot be removed stands in the middle of the list, so the checks cover an
    // item before it and one after it.
    auto outcome = runAsNobody("startRemoveFiles:",
                               Value::dictionary({{"plist", filesPlist({next, stuck, last})}}));
    // Cleared as soon as the job is over, before the checks, so that the file can be cleaned up
    // whatever they find.
    run("chattr -i " + shellQuote(stuck));
    const Value end = theEnd(outcome);
    EXPECT_EQ(end["error"].toString(), "failed");
    EXPECT_EQ(end["info"].toString(), "REMOVE");
    EXPECT_EQ(end["fspath"].toString(), stuck);
    EXPECT_EQ(end["RSError"]["code"].toInt64(), EPERM);
    EXPECT_TRUE(exists(stuck));
    EXPECT_FALSE(exists(next));
    EXPECT_FALSE(exists(last));
}

TEST_F(SpaceRecoveryTest, ThinningKeepsTheFilesIdentityAndFailsOnNothingToKeep)
{
    const auto three = threeSlices();
    const std::string fat = fileAs(m_home + "/fat", universal(three), kNobody, 0751);
    // An old time, so a file rewritten without its time being put back would show today's.
    run("touch -m -d '2005-06-07 08:09:10' " + shellQuote(fat));
    const std::string before = statLine(fat);
    // Both of its slices are PowerPC, so removing that family would leave nothing. The job has to
    // fail on this file and still finish the other.
    const std::string onlyPpc
        = fileAs(m_home + "/onlyppc",
                 universal({{kPPC, 12, pattern('c', 100)}, {kPPC64, 12, pattern('d', 100)}}));
    const std::string slice = m_root.file("x86_64.slice");
    ASSERT_TRUE(writeFileAtomic(slice, three[1].bytes));
    const std::string archive = mkdirAs(m_home + "/archive", kNobody, 0755);

    // Removing PowerPC and the 32-bit slices takes two of the three, i386 and ppc. One slice is
    // left, so the result is that slice's bytes with no table around them.
    auto outcome = runAsNobody("startTrimUniversalBinaries:",
                               Value::dictionary({{"plist", filesPlist({fat, onlyPpc})},
                                                  {"trimArch", "ppc"},
                                                  {"trimVariant", "32"},
                                                  {"archivePath", archive}}));
    ASSERT_GT(outcome.serial, 0);
    run("cmp " + shellQuote(fat) + " " + shellQuote(slice));
    EXPECT_EQ(statLine(fat), before);
    // The archive has the file as it was before the thinning, all three slices included.
    EXPECT_EQ(contents(archive + fat), universal(three));
    EXPECT_EQ(contents(onlyPpc),
              universal({{kPPC, 12, pattern('c', 100)}, {kPPC64, 12, pattern('d', 100)}}));
    const Value end = theEnd(outcome);
    EXPECT_EQ(end["error"].toString(), "failed");
    EXPECT_EQ(end["info"].toString(), "THIN");
    EXPECT_EQ(end["fspath"].toString(), onlyPpc);

    // Two kept slices: a universal file with a new table.
    const std::string fat2 = fileAs(m_home + "/fat2", universal(three), kNobody, 0755);
    // An empty variant means that no word size is removed, so i386 stays this time.
    outcome = runAsNobody(
        "startTrimUniversalBinaries:",
        Value::dictionary(
            {{"plist", filesPlist({fat2})}, {"trimArch", "ppc"}, {"trimVariant", ""}}));
    EXPECT_EQ(theEnd(outcome)["error"].toString(), "");
    // 7 is i386 and 16777223, or 0x01000007, is x86_64. The first slice ends at 4096 + 5000 =
    // 9096, and the next multiple of 4096 is 12288.
    EXPECT_EQ(tableByPython(fat2), "2\n7 4096 5000 12\n16777223 12288 7000 12\n");
}

TEST_F(SpaceRecoveryTest, AnAbortAfterTheFirstItemEndsBeforeTheSecond)
{
    const std::string many = mkdirAs(m_home + "/many", kNobody, 0755);
    for (int f = 0; f < 10; ++f)
        fileAs(many + "/" + std::to_string(f), "x");
    const std::string second = fileAs(m_home + "/second", "second\n");
    // The daemon holds the first item, once its start is reported, until the
    // probe's abort has reached it: the probe then opens "resume".
    const std::string resume = m_pause + "/resume";
    // Creating the two FIFOs is what turns the daemon's test pause on. They have to be there
    // before the job starts.
    ASSERT_EQ(::mkfifo((m_pause + "/paused").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(resume.c_str(), 0600), 0);
    // The probe runs as the unprivileged user and has to open this one for writing. The mode goes
    // through chmod because mkfifo applies the umask.
    ASSERT_EQ(::chmod(resume.c_str(), 0622), 0);
    // Opened for reading and writing, "paused" takes the daemon's line
    // without anybody reading at that moment.
    UniqueFd paused(::open((m_pause + "/paused").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(paused);

    auto outcome = runAsNobody("startRemoveFiles:",
                               Value::dictionary({{"plist", filesPlist({many, second})}}),
                               /*abort*/ true,
                               resume);
    ASSERT_GT(outcome.serial, 0);
    // The job is over, so the line is already in the pipe. With O_NONBLOCK an empty pipe gives -1
    // instead of hanging, which the maximum with 0 turns into an empty string that fails the
    // comparison.
    char line[512] = {};
    const ssize_t n = ::read(paused.get(), line, sizeof line - 1);
    EXPECT_EQ(std::string(line, size_t(std::max<ssize_t>(n, 0))), "paused " + many + "\n");
    // A cancelled job ends with a callback of its own, and there must be no ordinary end beside
    // it.
    theEnd(outcome, "commandDidCancel:");
    EXPECT_FALSE(exists(many)) << "the item under way when the abort came is done";
    EXPECT_TRUE(exists(second));
    // The second item was not even announced, so the abort took effect between the two items.
    for (const Value &p : outcome.progress())
        EXPECT_NE(p["fspath"].toString(), second);
}

TEST_F(SpaceRecoveryTest, AStopDuringAnArchiveCopyEndsTheJobAndDropsThePartialCopy)
{
    // Like the test before, but with an archive. There the item under way was finished; here the
    // abort stops the copy, and an item without a complete copy must not be removed.
    const std::string archive = mkdirAs(m_home + "/archive", kNobody, 0755);
    const std::string item = mkdirAs(m_home + "/item", kNobody, 0755);
    for (int i = 0; i < 5; ++i)
        fileAs(item + "/f" + std::to_string(i), "data");
    const std::string second = fileAs(m_home + "/second", "second\n");
    // The first item is held once its start is reported until the abort
    // has reached the daemon; the copy then stops at its first file.
    const std::string resume = m_pause + "/resume";
    ASSERT_EQ(::mkfifo((m_pause + "/paused").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(resume.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(resume.c_str(), 0622), 0);
    UniqueFd paused(::open((m_pause + "/paused").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(paused);

    auto outcome = runAsNobody(
        "startRemoveFiles:",
        Value::dictionary({{"plist", filesPlist({item, second})}, {"archivePath", archive}}),
        /*abort*/ true,
        resume);
    ASSERT_GT(outcome.serial, 0);
    theEnd(outcome, "commandDidCancel:");
    // Only the first item's start came; no "archived" and no failure.
    const auto progress = outcome.progress();
    // One report and not two: the report that follows a finished item is missing.
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0]["current"].toInt64(), 1);
    // The last of the five files is still there, so the removal had not started.
    EXPECT_TRUE(exists(item + "/f4"));
    EXPECT_TRUE(exists(second));
    // What had been copied of the item is taken back. The marker checked below stays, since it
    // belongs to the archive and not to the item.
    EXPECT_FALSE(exists(archive + item));
    EXPECT_TRUE(exists(archive + "/.com.quenmoor.Korvane.archive"));
}

TEST_F(SpaceRecoveryTest, AnArchiveInsideTheItemIsAnArchiveFailure)
{
    const std::string item = mkdirAs(m_home + "/item", kNobody, 0755);
    // Copying the item would copy the archive into itself, and removing the item would remove the
    // archive with it.
    const std::string archive = mkdirAs(item + "/archive", kNobody, 0755);
    fileAs(item + "/f", "data");
    auto outcome
        = runAsNobody("startRemoveFiles:",
                      Value::dictionary({{"plist", filesPlist({item})}, {"archivePath", archive}}));
    // The job is accepted, because the archive folder itself is fine. The conflict shows when the
    // item is reached and is reported as that item's failure.
    ASSERT_GT(outcome.serial, 0);
    const Value end = theEnd(outcome);
    EXPECT_EQ(end["info"].toString(), "ARCHIVE");
    EXPECT_EQ(end["fspath"].toString(), item);
    EXPECT_EQ(contents(item + "/f"), "data");
}

TEST_F(SpaceRecoveryTest, ThinningRewritesOnlyWhatTheMemberCouldRewriteItself)
{
    // Another user's set-user-id program that the member's group may write,
    // in the member's own folder.
    const std::string theirs = fileAs(m_home + "/theirs", universal(threeSlices()), 4321, 04775);
    // fileAs() gives the file's owner and group the same number, so the group is set here by
    // itself. The change clears the set-user-id bit, which is why the mode is set once more.
    ASSERT_EQ(::chown(theirs.c_str(), 4321, kNobody), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 04775), 0);
    const std::string before = run("sha256sum < " + shellQuote(theirs)) + statLine(theirs);
    const std::string mine = fileAs(m_home + "/mine", universal(threeSlices()), kNobody, 0755);

    // The refused file comes first, so the member's own file also shows that the job went on.
    auto outcome = runAsNobody(
        "startTrimUniversalBinaries:",
        Value::dictionary({{"plist", filesPlist({theirs, mine})}, {"trimArch", "ppc"}}));
    ASSERT_GT(outcome.serial, 0);
    const Value end = theEnd(outcome);
    EXPECT_EQ(end["info"].toString(), "THIN");
    EXPECT_EQ(end["fspath"].toString(), theirs);
    // The group's write bit alone does not settle it. A rewritten file has to get its owner and
    // mode back, and the member could not give a file to user 4321.
    EXPECT_EQ(end["RSError"]["code"].toInt64(), EPERM);
    // The program keeps its owner, its bits and its bytes.
    EXPECT_EQ(run("sha256sum < " + shellQuote(theirs)) + statLine(theirs), before);
    EXPECT_EQ(run("stat -c '%u %g %a' " + shellQuote(theirs)), "4321 65534 4775\n");
    EXPECT_FALSE(exists(theirs + "_temp"));
    // The member's own program is thinned.
    EXPECT_EQ(tableByPython(mine), "2\n7 4096 5000 12\n16777223 12288 7000 12\n");
    EXPECT_EQ(run("stat -c '%u %a' " + shellQuote(mine)), "65534 755\n");
}

// Sixteen jobs of four users are stopped at their first item, and then root starts one more. Were
// the workers shared by a limited number of jobs, the held ones could take up all the places and
// the last job would wait behind them.
TEST_F(SpaceRecoveryTest, JobsThatMembersHoldUpHoldUpNoOtherJob)
{
    // Held jobs of several members, four each. Each waits at its first
    // item, as a job whose worker its member stopped waits.
    constexpr int kMembers = 4;
    constexpr int kHeld = 4 * kMembers;
    ASSERT_EQ(::mkfifo((m_pause + "/paused").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((m_pause + "/resume").c_str(), 0600), 0);
    // Blocking this time, because poll() below waits for the data. Opened for both directions, the
    // pipe gives no end of file when a writer closes it.
    UniqueFd paused(::open((m_pause + "/paused").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(paused);
    const std::string shared = mkdirAs(m_vol + "/shared", 0, 01777);
    std::string script;
    for (int i = 0; i < kHeld; ++i) {
        // Jobs 0, 4, 8 and 12 belong to user 65534 and the others to users 4321 to 4323; job 5,
        // for example, to 4321. The group stays 65534 for all of them, so that the daemon accepts
        // them.
        const uid_t uid = i % kMembers == 0 ? kNobody : uid_t(4320 + i % kMembers);
        const std::string n = std::to_string(i);
        fileAs(shared + "/held" + n, "x\n", uid);
        const std::string argsFile = m_root.file("held" + n + ".plist");
        auto xml
            = encodeXmlPlist(Value::dictionary({{"plist", filesPlist({shared + "/held" + n})}}));
        ASSERT_TRUE(xml && writeFileAtomic(argsFile, *xml, 0644));
        // The trailing "&" starts each probe in the background, so they all wait at the same time.
        // The "wait" added at the end keeps the shell alive as long as they run.
        script += "setpriv --reuid=" + std::to_string(uid) + " --regid=65534 --clear-groups "
                  + shellQuote(KR_DAEMON_SPACEPROBE) + " " + shellQuote(m_socket)
                  + " startRemoveFiles: " + shellQuote(argsFile) + " & ";
    }
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", script + "wait"};
    options.stdinMode = ChildIo::Null;
    options.stdoutMode = ChildIo::Null;
    // The shell and its probes get a process group of their own, so one signal to the negative
    // process number reaches them all and leaves the test alone.
    options.newProcessGroup = true;
    auto probes = spawnProcess(options);
    ASSERT_TRUE(probes);
    // Nothing opens the "resume" FIFO in this test, so the probes would not end by themselves. The
    // destructor also runs when an ASSERT leaves the test early.
    struct Reap
    {
        pid_t pid;
        ~Reap()
        {
            ::kill(-pid, SIGKILL);
            (void) waitForExit(pid);
        }
    } reap{probes->pid};

    // Every held job has reached its first item.
    std::string lines;
    // Counts line ends and not reads, since one read can bring the lines of several jobs. The
    // limit of 120 seconds applies to each wait for more data.
    while (std::count(lines.begin(), lines.end(), '\n') < kHeld) {
        pollfd p{paused.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 120000), 1)
            << "held jobs at their first item: " << std::count(lines.begin(), lines.end(), '\n');
        char buf[4096];
        const ssize_t n = ::read(paused.get(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        lines.append(buf, size_t(n));
    }

    // Root's job still runs to its end.
    const std::string archive = mkdirAs(m_locked + "/archive", 0, 0755);
    const std::string argsFile = m_root.file("root.plist");
    // An empty file list: this job has no first item and so cannot be held at the pause itself. It
    // still has an archive to mark, which shows that it ran.
    auto xml
        = encodeXmlPlist(Value::dictionary({{"plist", filesPlist({})}, {"archivePath", archive}}));
    ASSERT_TRUE(xml && writeFileAtomic(argsFile, *xml, 0644));
    const std::string command = shellQuote(KR_DAEMON_SPACEPROBE) + " " + shellQuote(m_socket)
                                + " startRemoveFiles: " + shellQuote(argsFile);
    // Started without setpriv, so this probe connects as root, a user none of the held jobs
    // belongs to.
    auto r = runCommand(command);
    ASSERT_EQ(r.status, 0) << r.describe(command) << r.out;
    auto decoded = decodePlist(r.out);
    ASSERT_TRUE(decoded) << r.out;
    EXPECT_GT((*decoded)["serial"].toInt64(-99), 0);
    const Value &callbacks = (*decoded)["callbacks"];
    ASSERT_TRUE(callbacks.isArray() && !callbacks.asArray().empty()) << r.out;
    // The end has to be the last callback; with no items there is nothing that could come after
    // it.
    const Value &end = callbacks.asArray().back();
    EXPECT_EQ(end["callback"].toString(), "endAsyncCommand:");
    EXPECT_EQ(end["argument"]["error"].toString("?"), "");
    EXPECT_TRUE(exists(archive + "/.com.quenmoor.Korvane.archive"));
}

TEST_F(SpaceRecoveryTest, ABadArchitectureIsRefusedWithExactlyOneEnd)
{
    const std::string fat = fileAs(m_home + "/fat", universal(threeSlices()));
    // An unknown architecture and an empty one are both refused before the job starts. An empty
    // one must not be read as "remove nothing".
    for (const char *arch : {"arm", ""}) {
        SCOPED_TRACE(arch);
        auto outcome
            = runAsNobody("startTrimUniversalBinaries:",
                          Value::dictionary({{"plist", filesPlist({fat})}, {"trimArch", arch}}));
        EXPECT_EQ(outcome.serial, -1);
        EXPECT_EQ(theEnd(outcome)["error"].toString(), "not_started");
        EXPECT_TRUE(outcome.progress().empty());
    }
    // No file list at all.
    auto outcome = runAsNobody("startRemoveFiles:", Value::dictionary({{"archivePath", m_home}}));
    // The archive folder given here is usable, so the refusal comes from the missing file list.
    EXPECT_EQ(outcome.serial, -1);
    EXPECT_EQ(theEnd(outcome)["error"].toString(), "not_started");
    EXPECT_EQ(contents(fat), universal(threeSlices()));
}

// The archive image: what an archive job copied into the user's working
// folder becomes a squashfs image of the user, made by the daemon.
class ArchiveImageTest : public SpaceRecoveryTest
{
protected:
    void SetUp() override
    {
        SpaceRecoveryTest::SetUp();
        // Needed again here, since a skip inside the parent's SetUp does not stop this one.
        if (IsSkipped())
            return;
        for (const char *program : {"mksquashfs", "unsquashfs", "cmp"})
            KR_REQUIRE_PROGRAM(program);
        // A front end stays connected, as the pane does, so the daemon
        // does not quit between the archive job and the image.
        m_frontEnd = connectFrontEnd();
        ASSERT_TRUE(m_frontEnd);
    }

    // Our image tool as "nobody".
    CommandResult hdiutilAsNobody(const std::vector<std::string> &arguments)
    {
        // Quotes the arguments one by one, because the archive names in these tests contain a
        // blank.
        std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        command += shellQuote(KR_HDIUTIL);
        for (const auto &a : arguments) {
            command += ' ';
            command += shellQuote(a);
        }
        return runCommand(command);
    }
    // The options are the same for all conversions, "-ov" included. The tests count on it that
    // this option does not lead to an existing file being replaced.
    CommandResult convert(const std::string &folder, const std::string &archive)
    {
        return hdiutilAsNobody(
            {"convert", folder, "-puppetstrings", "-format", "UDRO", "-ov", "-o", archive});
    }
    // The working folder, made by the tool as the user and filled by an
    // archive job of the user with `items` (which it removes).
    std::string filledFolder(const std::string &name, const std::vector<std::string> &items)
    {
        // A folder, in spite of its name. The tool makes it as the user, and the archive job that
        // follows is the user's too; both are needed before the folder may become an image.
        const std::string folder = m_home + "/." + name + ".sparseimage";
        auto made = hdiutilAsNobody({"create", "-puppetstrings", "-volName", "-A", folder});
        EXPECT_EQ(made.status, 0) << made.err;
        auto outcome = runAsNobody(
            "startRemoveFiles:",
            Value::dictionary({{"plist", filesPlist(items)}, {"archivePath", folder}}));
        EXPECT_GT(outcome.serial, 0);
        EXPECT_EQ(theEnd(outcome)["error"].toString(), "");
        return folder;
    }

    // Opened by the test process itself, so to the daemon this is root's connection and not the
    // user's.
    std::shared_ptr<HelperConnection> m_frontEnd;
};

TEST_F(ArchiveImageTest, TheImageHoldsWhatWasArchivedAndBelongsToTheUser)
{
    mkdirAs(m_home + "/docs", kNobody, 0755);
    const std::string mine = fileAs(m_home + "/docs/mine.txt", pattern('m', 300000), kNobody, 0640);
    const std::string theirs = fileAs(m_home + "/docs/theirs.bin", pattern('t', 70000), 4321, 0604);
    const std::string cache = mkdirAs(m_home + "/cache", kNobody, 0700);
    fileAs(cache + "/entry", "cached\n", kNobody, 0600);
    const std::string originals = m_root.file("originals");
    ASSERT_TRUE(makeDirectories(originals));
    // The archive job removes the items, so copies with owners, modes and times are put aside for
    // the comparison with the restored files.
    run("cp -a " + shellQuote(mine) + " " + shellQuote(theirs) + " " + shellQuote(cache) + " "
        + shellQuote(originals));
    const std::vector<std::string> items = {mine, theirs, cache};
    const std::string folder = filledFolder("A1", items);
    ASSERT_FALSE(exists(mine));

    const std::string archive = m_home + "/Korvane Archive.sqfs";
    auto converted = convert(folder, archive);
    ASSERT_EQ(converted.status, 0) << converted.err << converted.out;
    EXPECT_NE(converted.out.find("PERCENT:-1"), std::string::npos) << converted.out;
    EXPECT_EQ(run("stat -c '%u %a %F' " + shellQuote(archive)), "65534 600 regular file\n");
    const std::string super = run("unsquashfs -s " + shellQuote(archive));
    EXPECT_NE(super.find("Data is uncompressed"), std::string::npos) << super;
    EXPECT_NE(super.find("Inodes are uncompressed"), std::string::npos) << super;
    // The working folder is removed once its image exists.
    EXPECT_FALSE(exists(folder));
    // "docs" is still there because its files were the items and not the folder. The order of the
    // two lines, capitals first, is that of the C locale.
    EXPECT_EQ(run("ls -A " + shellQuote(m_home)), "Korvane Archive.sqfs\ndocs\n");

    // Restored by root: every file byte for byte, with owner and mode.
    const std::string restored = m_root.file("restored");
    // Run as root, so that unsquashfs can give the files back their recorded owners.
    run("unsquashfs -q -n -d " + shellQuote(restored) + " " + shellQuote(archive));
    // The image holds full paths, so the user's folder appears below the place of extraction with
    // its whole path.
    const std::string below = restored + m_home;
    run("cmp " + shellQuote(below + "/docs/mine.txt") + " " + shellQuote(originals + "/mine.txt"));
    run("cmp " + shellQuote(below + "/docs/theirs.bin") + " "
        + shellQuote(originals + "/theirs.bin"));
    run("cmp " + shellQuote(below + "/cache/entry") + " " + shellQuote(originals + "/cache/entry"));
    EXPECT_EQ(run("stat -c '%u %a' " + shellQuote(below + "/docs/mine.txt")), "65534 640\n");
    // The user's copy of another owner's file is the user's.
    EXPECT_EQ(run("stat -c '%u %a' " + shellQuote(below + "/docs/theirs.bin")), "65534 604\n");
    EXPECT_EQ(run("stat -c '%u %a' " + shellQuote(below + "/cache")), "65534 700\n");
    // Only the archived items and their folder chain.
    EXPECT_EQ(run("cd " + shellQuote(restored) + " && find . -type f | sort"),
              "./.com.quenmoor.Korvane.archive\n." + m_home + "/cache/entry\n." + m_home
                  + "/docs/mine.txt\n." + m_home + "/docs/theirs.bin\n");
}

TEST_F(ArchiveImageTest, OnlyAFolderTheUsersArchiveJobFilledBecomesAnImage)
{
    const std::string item = fileAs(m_home + "/item", "item\n");
    const std::string folder = filledFolder("A2", {item});
    // Taken before the refusals and compared after them: a refused conversion must not change the
    // folder.
    const std::string before = treeSignature(folder);

    // An unrelated folder of the user.
    const std::string unrelated = mkdirAs(m_home + "/.B.sparseimage", kNobody, 0700);
    fileAs(unrelated + "/x", "x\n");
    // A link to the filled folder.
    const std::string link = m_home + "/link.sparseimage";
    // The target is a folder that may be converted, so a refusal here can come just from the
    // source being a link.
    ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
    // Two sources that lead to an exit status of 1 and no output file: one that no archive job
    // filled, and one that merely points to a folder that a job did.
    for (const std::string &source : {unrelated, link}) {
        SCOPED_TRACE(source);
        auto refused = convert(source, m_home + "/out.sqfs");
        EXPECT_EQ(refused.status, 1) << refused.out;
        EXPECT_FALSE(exists(m_home + "/out.sqfs"));
    }
    EXPECT_EQ(contents(unrelated + "/x"), "x\n");

    // Another user (root's connection) may not convert the user's folder.
    auto serial = m_frontEnd->call(
        "startMakeArchiveImage:",
        {Value::dictionary({{"folder", folder}, {"archivePath", m_root.file("root.sqfs")}})},
        std::chrono::seconds(10));
    // A refusal is an ordinary answer, so the call itself has to succeed and deliver -1. Even
    // root's connection has no claim on a folder that another user's job filled.
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->toInt64(), -1);
    EXPECT_FALSE(exists(m_root.file("root.sqfs")));

    // Something at the archive path is never replaced.
    const std::string taken = fileAs(m_home + "/taken.sqfs", "mine\n");
    // The command line carries "-ov", and still the existing file has to keep its contents.
    EXPECT_EQ(convert(folder, taken).status, 1);
    EXPECT_EQ(contents(taken), "mine\n");
    EXPECT_EQ(treeSignature(folder), before);

    // The folder is still the user's to convert.
    auto converted = convert(folder, m_home + "/good.sqfs");
    // The earlier refusals did not use up the folder's right to be converted.
    EXPECT_EQ(converted.status, 0) << converted.err;
    EXPECT_FALSE(exists(folder));
}

TEST_F(ArchiveImageTest, AFailedImageLeavesTheArchivePathAndTheWorkingFolder)
{
    // 2 MiB of data go into an image that is not compressed, far more than the 256 KiB of the file
    // system it is to be written to.
    const std::string item = fileAs(m_home + "/big", pattern('b', 2 << 20));
    const std::string folder = filledFolder("A3", {item});
    const std::string before = treeSignature(folder);
    const std::string small = mkdirAs(m_root.file("small"), kNobody, 0755);
    // The mount belongs to the user, so the conversion gets past the permission check and fails
    // for lack of space.
    run("mount -t tmpfs -o size=256k,mode=0755,uid=65534 tmpfs " + shellQuote(small));
    auto failed = convert(folder, small + "/Korvane Archive.sqfs");
    // Read before the unmount, because what a tmpfs holds is gone afterwards. The checks wait
    // until it is unmounted, so a failure cannot leave it in place.
    const std::string left = run("ls -A " + shellQuote(small));
    run("umount " + shellQuote(small));
    EXPECT_EQ(failed.status, 1) << failed.out;
    // The part of the image that did fit was removed.
    EXPECT_EQ(left, "");
    // The archived data now exists nowhere else, so after a failure the working folder has to be
    // complete.
    EXPECT_EQ(treeSignature(folder), before);
    EXPECT_EQ(run("stat -c '%u %a' " + shellQuote(folder)), "65534 700\n");
}

TEST_F(ArchiveImageTest, AnItemTheUserMayNotReadIsNotArchived)
{
    const std::string folder = m_home + "/.A4.sparseimage";
    // Made by the user as in the other tests, so the archive itself is in order and the failure
    // can come from the item alone.
    ASSERT_EQ(hdiutilAsNobody({"create", folder}).status, 0);
    // In the user's folder, so the user may remove it, but not read it.
    const std::string secret = fileAs(m_home + "/secret", "root's\n", 0, 0600);
    auto outcome = runAsNobody(
        "startRemoveFiles:",
        Value::dictionary({{"plist", filesPlist({secret})}, {"archivePath", folder}}));
    const Value end = theEnd(outcome);
    EXPECT_EQ(end["error"].toString(), "failed");
    EXPECT_EQ(end["info"].toString(), "ARCHIVE");
    EXPECT_EQ(end["fspath"].toString(), secret);
    // The user could have deleted this file, but the archive was asked for. With no copy made, the
    // original has to stay.
    EXPECT_EQ(contents(secret), "root's\n");
    EXPECT_FALSE(exists(folder + secret));
}

// A job with nothing to archive can name any folder the member may write as its archive. This must
// not turn the folder into one the daemon reads as root and then deletes as a used-up working
// folder.
TEST_F(ArchiveImageTest, AMembersImageHoldsNothingItCouldNotReadAndRemovesNothingOfOthers)
{
    KR_REQUIRE_PROGRAM("setfacl");
    // Folders the member may write holding what it may not read: its own
    // home, a folder its group shares, and a sticky folder for everyone.
    const std::string shared = mkdirAs(m_vol + "/shared", 0, 0770);
    // Root owns the folder and the member's group may write to it, so the member's access comes
    // from the group bits alone.
    ASSERT_EQ(::chown(shared.c_str(), 0, kNobody), 0);
    const std::string sticky = mkdirAs(m_vol + "/sticky", 0, 01777);
    const std::string out = mkdirAs(m_vol + "/out", kNobody, 0755);
    // A folder and the files in it that the member cannot read. They belong to root and to a third
    // user, in folders reached as owner, as group member and as anyone.
    struct Target
    {
        std::string folder;
        std::vector<std::string> secrets;
    } targets[] = {
        {m_home,
         {fileAs(m_home + "/roots.key", "root's secret\n", 0, 0600),
          fileAs(m_home + "/theirs.key", "4321's secret\n", 4321, 0600)}},
        {shared, {fileAs(shared + "/theirs.key", "shared but 4321's\n", 4321, 0600)}},
        {sticky,
         {fileAs(sticky + "/roots.key", "root's in /tmp\n", 0, 0600),
          fileAs(sticky + "/theirs.key", "4321's in /tmp\n", 4321, 0640)}},
    };
    // Gives one secret an access list, so that the comparison of the lists below has something to
    // lose.
    run("setfacl -m u:4321:r " + shellQuote(m_home + "/roots.key"));
    int n = 0;
    for (const Target &t : targets) {
        SCOPED_TRACE(t.folder);
        // An archive job of the member with nothing to archive names the
        // folder as its archive (and leaves its marker there, as the member
        // could).
        auto outcome = runAsNobody(
            "startRemoveFiles:",
            Value::dictionary({{"plist", filesPlist({})}, {"archivePath", t.folder}}));
        ASSERT_GT(outcome.serial, 0);
        EXPECT_EQ(theEnd(outcome)["error"].toString(), "");
        // Taken after the empty job, because its marker changes the folder. What follows has to
        // leave the folder in exactly this state.
        const std::string before = treeSignature(t.folder) + statLine(t.folder);
        std::vector<std::string> secretsBefore;
        for (const std::string &secret : t.secrets)
            secretsBefore.push_back(run("sha256sum < " + shellQuote(secret)) + statLine(secret)
                                    + run("getfacl -cp " + shellQuote(secret)));

        // The output goes to a folder outside the three targets, so that even a wrongly made image
        // would not disturb their signatures.
        const std::string archive = out + "/stolen" + std::to_string(n++) + ".sqfs";
        auto made = convert(t.folder, archive);
        EXPECT_EQ(made.status, 1) << made.out << made.err;
        // The daemon has to answer a simple call within a second, so a crash or a hang during the
        // refused conversion is told apart from a proper refusal.
        ASSERT_TRUE(m_frontEnd->call("getPID", {}, 1s)) << "the daemon stopped answering";
        // No image of what the member may not read, and nothing removed or
        // changed.
        EXPECT_EQ(run("ls -A " + shellQuote(out)), "");
        EXPECT_EQ(treeSignature(t.folder) + statLine(t.folder), before);
        // Compares data, owner, mode, time and access list of each secret with what was noted
        // before the conversion.
        for (size_t i = 0; i < t.secrets.size(); ++i)
            EXPECT_EQ(run("sha256sum < " + shellQuote(t.secrets[i])) + statLine(t.secrets[i])
                          + run("getfacl -cp " + shellQuote(t.secrets[i])),
                      secretsBefore[i]);
    }
}

} // namespace
