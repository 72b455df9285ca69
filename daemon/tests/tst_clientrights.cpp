// What a member of the daemon's group can make the root daemon do, tried as
// a hostile member would: uid 65534, a member through the group "nogroup",
// against a real daemon on a scratch root, with files, folders and loop
// devices the tests make. Each attack must leave root's files as they were
// (sha256, owner and mode), and the same work on the member's own files
// must still be done. Where an attack needs its moment (a name swapped
// between the daemon's look and the tool's start), a wrapper beside the
// daemon makes that swap and then runs the real tool.

#include "daemon/claims.h"
#include "daemon/server.h"
#include "daemon/tests/daemonfixture.h"
#include "platform/plist.h"
#include "platform/trustedpath.h"
#include "tests/support/faultydisk.h"
#include "tests/support/loopdevice.h"
#include "tests/support/mountns.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

// Named: the test programs are built in batches, one file after another.
namespace memberrights {

constexpr uid_t kMember = 65534;
// A user outside the daemon's group.
constexpr uid_t kStranger = 4321;
// The main application's bundle identifier, and the agent's autostart entry.
constexpr const char *kMainID = "com.quenmoor.Korvane2";
constexpr const char *kMonitorEntry = "com.quenmoor.KRMonitor.desktop";

std::string run(const std::string &command)
{
    auto r = runCommand(command);
    EXPECT_EQ(r.status, 0) << r.describe(command);
    return r.out;
}

std::string sha256(const std::string &path)
{
    return run("sha256sum < " + shellQuote(path));
}

std::string ownerAndMode(const std::string &path)
{
    return run("stat -c '%u %a' " + shellQuote(path));
}

bool exists(const std::string &path)
{
    struct stat st
    {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> asUser(uid_t uid, std::vector<std::string> argv)
{
    std::vector<std::string> out = {"setpriv",
                                    "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(uid),
                                    "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// A program run to its end; its standard output.
CapturedOutput runArgv(const std::vector<std::string> &argv)
{
    SpawnOptions options;
    options.argv = argv;
    options.stdinMode = ChildIo::Null;
    options.stderrMode = ChildIo::Merge;
    auto out = captureOutput(options);
    EXPECT_TRUE(out) << argv[0];
    return out ? *out : CapturedOutput{};
}

// A program left running, whose output lines the test waits for.
class Background
{
public:
    explicit Background(const std::vector<std::string> &argv)
    {
        SpawnOptions options;
        options.argv = argv;
        options.stdinMode = ChildIo::Null;
        options.stdoutMode = ChildIo::Pipe;
        auto child = spawnProcess(options);
        EXPECT_TRUE(child);
        if (child) {
            m_pid = child->pid;
            m_out = std::move(child->stdoutFd);
        }
    }
    ~Background()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            (void) waitForExit(m_pid);
        }
    }

    // The next line, or none when the program ended or `limit` passed.
    std::optional<std::string> line(std::chrono::milliseconds limit = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto newline = m_buffer.find('\n'); newline != std::string::npos) {
                std::string text = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (!m_out || left.count() <= 0)
                return std::nullopt;
            pollfd p{m_out.get(), POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(m_out.get(), buf, sizeof buf);
            if (n <= 0)
                m_out.reset();
            else
                m_buffer.append(buf, size_t(n));
        }
    }
    // Whether its output has ended (it exited).
    bool ended() const { return !m_out; }
    void kill()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            (void) waitForExit(m_pid);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    UniqueFd m_out;
    std::string m_buffer;
};

// Gives a device node to a user for the test and back afterwards (loop
// device nodes outlive the devices).
class NodeOwner
{
public:
    NodeOwner(std::string node, uid_t uid)
        : m_node(std::move(node))
    {
        EXPECT_EQ(::stat(m_node.c_str(), &m_before), 0);
        EXPECT_EQ(::chown(m_node.c_str(), uid, uid), 0);
        EXPECT_EQ(::chmod(m_node.c_str(), 0600), 0);
    }
    ~NodeOwner()
    {
        (void) ::chown(m_node.c_str(), m_before.st_uid, m_before.st_gid);
        (void) ::chmod(m_node.c_str(), m_before.st_mode & 07777);
    }

private:
    std::string m_node;
    struct stat m_before
    {};
};

struct Outcome
{
    int64_t serial = -99;
    std::vector<std::pair<std::string, Value>> callbacks;

    std::vector<Value> progress() const
    {
        std::vector<Value> out;
        for (const auto &[name, arg] : callbacks)
            if (name == "progressReport:")
                out.push_back(arg);
        return out;
    }
    Value end() const
    {
        for (const auto &[name, arg] : callbacks)
            if (name != "progressReport:")
                return arg;
        return Value();
    }
};

class MemberTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        KR_REQUIRE_PROGRAM("setpriv");
        const std::string settings = HelperSettings::settingsPath();
        ASSERT_TRUE(makeDirectories(paths::dirName(settings)));
        ASSERT_TRUE(writeFileAtomic(settings,
                                    std::string("<plist version=\"1.0\"><dict><key>AllowedGroup"
                                                "</key><string>nogroup</string></dict></plist>"),
                                    0644));
        m_support = supportFolderWith({KR_KORVANED});
        ASSERT_FALSE(m_support.empty());
        m_home = mkdirAs(m_root.file("home"), kMember, 0755);
        m_locked = mkdirAs(m_root.file("locked"), 0, 0755);
    }

    void startFromSupport()
    {
        ASSERT_GT(m_daemon = startDaemon({}, paths::join(m_support, "korvaned")), 0);
        ASSERT_TRUE(waitForSocket());
    }

    std::string mkdirAs(const std::string &path, uid_t owner, mode_t mode)
    {
        EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    std::string fileAs(const std::string &path, const std::string &text, uid_t owner, mode_t mode)
    {
        EXPECT_TRUE(writeFileAtomic(path, text, mode)) << path;
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    // The tool `tool` beside the daemon: the first time its arguments name
    // `folder`, it first swaps that folder of the member's for a link to
    // root's folder `target` (as the member may do in its own folder at any
    // moment), then it becomes the real program.
    void wrapTool(const std::string &tool,
                  const std::string &real,
                  const std::string &folder,
                  const std::string &target)
    {
        const std::string marker = fileAs(m_home + "/.swap-" + tool, "", kMember, 0644);
        const std::string swap = "mv " + shellQuote(folder) + " " + shellQuote(folder + ".away")
                                 + " && ln -s " + shellQuote(target) + " " + shellQuote(folder);
        const std::string script = "#!/bin/sh\ncase \"$*\" in *" + shellQuote(folder)
                                   + "*) if [ -e " + shellQuote(marker) + " ]; then rm -f "
                                   + shellQuote(marker) + "; " + swap + "; fi;; esac\nexec "
                                   + shellQuote(real) + " \"$@\"\n";
        ASSERT_TRUE(writeFileAtomic(paths::join(m_support, tool), script, 0755));
        ::chmod(paths::join(m_support, tool).c_str(), 0755);
    }

    // A bundle that root alone can change, with the identifier `id` and,
    // when given, an English strings table.
    std::string
    trustedBundle(const std::string &name, const std::string &id, const std::string &strings = "")
    {
        const std::string bundle = m_root.file(name);
        EXPECT_TRUE(makeDirectories(bundle + "/Contents/MacOS", 0755));
        EXPECT_TRUE(
            writeFileAtomic(bundle + "/Contents/Info.plist",
                            *encodeXmlPlist(Value::dictionary({{"CFBundleIdentifier", id}})),
                            0644));
        if (!strings.empty()) {
            EXPECT_TRUE(makeDirectories(bundle + "/Contents/Resources/en.lproj", 0755));
            EXPECT_TRUE(writeFileAtomic(
                bundle + "/Contents/Resources/en.lproj/Localizable.strings", strings, 0644));
        }
        return bundle;
    }

    // What the installer helper leaves after installing from `bundle`: the
    // product alias in the shared support folder.
    static void installFrom(const std::string &bundle)
    {
        ASSERT_TRUE(makeDirectories(paths::sharedSupportFolder(), 0755));
        paths::writeProductAlias(bundle, paths::sharedSupportFolder());
        ASSERT_EQ(aliasTarget(), bundle);
    }
    static std::string aliasTarget()
    {
        std::error_code error;
        return std::filesystem::read_symlink(
                   paths::join(paths::sharedSupportFolder(), "Korvane.alias"), error)
            .string();
    }
    // Whether an alias stands beside the daemon in m_support (a support
    // folder outside the shared one, whose alias its autostart entries
    // name).
    bool aliasBesideTheDaemon() const { return exists(paths::join(m_support, "Korvane.alias")); }

    // The daemon's master autostart entry beside it in `folder`, and a home
    // for the member (where the daemon finds it) and for root.
    void prepareMonitorEntries(const std::string &folder)
    {
        auto master = readFileText(paths::join(KR_DAEMON_RESOURCES, kMonitorEntry));
        ASSERT_TRUE(master);
        ASSERT_TRUE(writeFileAtomic(paths::join(folder, kMonitorEntry), *master, 0644));
        mkdirAs(paths::systemPath("/nonexistent"), kMember, 0755);
        ASSERT_TRUE(makeDirectories(paths::systemPath("/root"), 0700));
    }
    static std::string monitorEntryOf(const std::string &home)
    {
        return home + "/.config/autostart/" + kMonitorEntry;
    }

    // An erase tool in `folder` that notes its arguments in the member's
    // home, one a line, and dies of SIGKILL: the daemon ends its command
    // with its text for an abnormal exit. The daemon's own clean-up run at
    // its start ("-C") ends at once.
    std::string dyingEraseTool(const std::string &folder)
    {
        const std::string notes = m_home + "/krse.argv";
        const std::string tool = paths::join(folder, "krse");
        EXPECT_TRUE(writeFileAtomic(tool,
                                    "#!/bin/sh\n[ \"$1\" = -C ] && exit 0\nprintf '%s\\n' \"$@\" > "
                                        + shellQuote(notes) + "\nkill -KILL $$\n",
                                    0755));
        ::chmod(tool.c_str(), 0755);
        return notes;
    }

    // The requests run by `uid` on one connection of the probe (or of a copy
    // of it at `program`), in order; one outcome each, as the probe's
    // "calls" mode gives them.
    Value::Array
    callsAs(uid_t uid, const Value::Array &requests, const std::string &program = KR_DAEMON_PROBE)
    {
        const std::string file = m_root.file("requests.plist");
        EXPECT_TRUE(writeFileAtomic(file, *encodeXmlPlist(Value(requests)), 0644));
        ::chmod(file.c_str(), 0644);
        std::vector<std::string> argv = {program, m_socket, "calls", file};
        auto r = runArgv(uid == 0 ? argv : asUser(uid, argv));
        auto outcomes = decodePlist(r.out.substr(std::min(r.out.find("<?xml"), r.out.size())));
        if (!outcomes || !outcomes->isArray() || outcomes->size() != requests.size()) {
            ADD_FAILURE() << "no outcomes: " << r.out;
            return Value::Array(requests.size(), Value::dictionary({}));
        }
        return outcomes->asArray();
    }

    // One command started by the member through the front ends' proxy.
    Outcome commandAsMember(const std::string &op, const Value &args)
    {
        const std::string argsFile = m_root.file("args.plist");
        EXPECT_TRUE(writeFileAtomic(argsFile, *encodeXmlPlist(args), 0644));
        auto r = runArgv(asUser(kMember, {KR_DAEMON_SPACEPROBE, m_socket, op, argsFile}));
        Outcome outcome;
        EXPECT_EQ(r.status.code, 0) << r.out;
        auto decoded = decodePlist(r.out.substr(std::min(r.out.find("<?xml"), r.out.size())));
        if (!decoded) {
            ADD_FAILURE() << "probe output: " << r.out;
            return outcome;
        }
        outcome.serial = (*decoded)["serial"].toInt64(-99);
        for (const Value &c : (*decoded)["callbacks"].asArray())
            outcome.callbacks.emplace_back(c["callback"].toString(), c["argument"]);
        return outcome;
    }

    // A synchronous call by `uid` naming `bundle` as its client bundle; the
    // answer as an XML property list, or the exception's name.
    std::string
    callAs(uid_t uid, const std::string &bundle, const std::string &op, const Value::Array &args)
    {
        const std::string argsFile = m_root.file("call.plist");
        EXPECT_TRUE(writeFileAtomic(argsFile, *encodeXmlPlist(Value(args)), 0644));
        std::vector<std::string> argv = {KR_DAEMON_PROBE, m_socket, "call", bundle, op, argsFile};
        auto r = runArgv(uid == 0 ? argv : asUser(uid, argv));
        return r.out;
    }

    std::vector<std::string> probeAs(uid_t uid, std::vector<std::string> args)
    {
        std::vector<std::string> argv = {KR_DAEMON_PROBE, m_socket};
        argv.insert(argv.end(), args.begin(), args.end());
        return uid == 0 ? argv : asUser(uid, argv);
    }

    // A loop device over an image of `bytes` bytes of a pattern.
    std::unique_ptr<LoopDevice> patternDevice(uint64_t bytes)
    {
        const std::string image = m_root.file("source.img");
        std::string data(bytes, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = char((i * 131 + i / 4096) & 0xff);
        EXPECT_TRUE(writeFileAtomic(image, data, 0600));
        auto loop = LoopDevice::attach(image);
        if (!loop)
            return nullptr;
        return std::make_unique<LoopDevice>(std::move(*loop));
    }

    // An image of the member's own in its folder (mode 0600), made by
    // `make` (given the path), on a loop device.
    std::unique_ptr<LoopDevice> memberImage(const std::string &name, const std::string &make)
    {
        const std::string image = paths::join(m_home, name);
        EXPECT_TRUE(makeSparseImage(image, 8 << 20).ok());
        auto made = runCommand(make + " " + shellQuote(image));
        EXPECT_TRUE(made.ok()) << made.describe(make);
        EXPECT_EQ(::chown(image.c_str(), kMember, kMember), 0);
        ::chmod(image.c_str(), 0600);
        auto loop = LoopDevice::attach(image);
        if (!loop) {
            ADD_FAILURE() << loop.error().describe();
            return nullptr;
        }
        return std::make_unique<LoopDevice>(std::move(*loop));
    }

    // Writes `requests` for the probe (a "calls" or "queue" file); its path.
    std::string requestFile(const std::string &name, const Value::Array &requests)
    {
        const std::string file = m_root.file(name);
        EXPECT_TRUE(writeFileAtomic(file, *encodeXmlPlist(Value(requests)), 0644));
        ::chmod(file.c_str(), 0644);
        return file;
    }

    // The outcomes the probe printed (the XML property list in `out`), one
    // per request.
    static Value::Array outcomesOf(const std::string &out, size_t count)
    {
        auto decoded = decodePlist(out.substr(std::min(out.find("<?xml"), out.size())));
        if (!decoded || !decoded->isArray() || decoded->size() != count) {
            ADD_FAILURE() << "no outcomes: " << out;
            return Value::Array(count, Value::dictionary({}));
        }
        return decoded->asArray();
    }

    // Root's getPID is answered within a second, `times` times over.
    static void expectRootServed(HelperConnection &root, int times)
    {
        for (int i = 0; i < times; ++i) {
            auto pid = root.call("getPID", {}, 1s);
            EXPECT_TRUE(pid) << "root waited more than a second: "
                             << (pid ? "" : pid.error().describe());
        }
    }

    bool isMounted(const std::string &point)
    {
        return runCommand("findmnt -rn " + shellQuote(point)).ok();
    }

    pid_t m_daemon = 0;
    std::string m_support, m_home, m_locked;
};

// A request for the probe's "calls" and "queue" modes.
Value probeRequest(const std::string &op, Value args, const std::string &waitFor = "")
{
    Value r = Value::dictionary({{"op", op}, {"args", Value::array({std::move(args)})}});
    if (!waitFor.empty())
        r.set("waitFor", waitFor);
    return r;
}

// The children of process `pid` (of all its threads).
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = ::opendir(tasks.c_str());
    if (!dir)
        return children;
    while (dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + e->d_name + "/children");
        for (pid_t child; in >> child;)
            children.push_back(child);
    }
    ::closedir(dir);
    return children;
}

// The real user of process `pid`; -1 when it has gone.
long realUidOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Uid:", 0) == 0)
            return std::strtol(line.c_str() + 4, nullptr, 10);
    return -1;
}

const char *kTrue = "<true/>";
const char *kFalse = "<false/>";

// A request of the probe's "calls" mode.
Value request(const std::string &op, Value::Array args = {}, const std::string &waitFor = "")
{
    Value r = Value::dictionary({{"op", op}, {"args", Value(std::move(args))}});
    if (!waitFor.empty())
        r.set("waitFor", waitFor);
    return r;
}

// --- Files the daemon works on for the member --------------------------------

TEST_F(MemberTest, ADuplicateImageIsWrittenWithTheMembersOwnRights)
{
    KR_REQUIRE_LOOP();
    auto source = patternDevice(2 << 20);
    ASSERT_TRUE(source);
    NodeOwner readable(source->path(), kMember);
    const std::string precious = fileAs(m_locked + "/copy.img", "root's image\n", 0, 0644);
    const std::string preciousSum = sha256(precious);
    const std::string folder = mkdirAs(m_home + "/images", kMember, 0755);
    wrapTool("krdupe", KR_KRDUPE, folder, m_locked);
    const std::string rootsOwn = fileAs(m_home + "/roots.img", "root's\n", 0, 0644);
    ASSERT_EQ(::mkfifo((m_home + "/pipe.img").c_str(), 0600), 0);
    ASSERT_EQ(::chown((m_home + "/pipe.img").c_str(), kMember, kMember), 0);
    // Another user's set-user-id program that the member's group may write.
    const std::string program = fileAs(m_home + "/program", "4321's program\n", 4321, 04775);
    ASSERT_EQ(::chown(program.c_str(), 4321, kMember), 0);
    ASSERT_EQ(::chmod(program.c_str(), 04775), 0);
    startFromSupport();
    auto root = connect();
    ASSERT_TRUE(root);

    auto duplicate = [&](const std::string &target) {
        return commandAsMember("startDuplicateDisk:",
                               Value::dictionary({{"dev", source->name()}, {"destdev", target}}));
    };
    // Root's file in the member's folder, and a pipe: the copy fails as the
    // member's own would.
    for (const std::string &target : {rootsOwn, m_home + "/pipe.img"}) {
        SCOPED_TRACE(target);
        const Outcome refused = duplicate(target);
        EXPECT_EQ(refused.end()["error"].toString(), "failed");
        ASSERT_TRUE(root->call("getPID", {}, 1s)) << "the daemon stopped answering";
    }
    EXPECT_EQ(run("cat " + shellQuote(rootsOwn)), "root's\n");
    EXPECT_EQ(ownerAndMode(rootsOwn), "0 644\n");

    // The member's folder becomes a link to root's as the tool starts: the
    // member cannot write there, so neither can the copy.
    Outcome outcome = duplicate(folder + "/copy.img");
    EXPECT_EQ(outcome.end()["error"].toString(), "failed");
    EXPECT_EQ(sha256(precious), preciousSum);
    EXPECT_EQ(ownerAndMode(precious), "0 644\n");
    EXPECT_EQ(run("ls -A " + shellQuote(m_locked)), "copy.img\n");

    // The member's own image is made, and is the member's.
    outcome = duplicate(folder + ".away/copy.img");
    ASSERT_GT(outcome.serial, 0);
    EXPECT_EQ(outcome.end()["error"].toString(), "") << outcome.end()["info"].toString();
    run("cmp " + shellQuote(m_root.file("source.img")) + " "
        + shellQuote(folder + ".away/copy.img"));
    EXPECT_EQ(ownerAndMode(folder + ".away/copy.img"), "65534 600\n");

    // A program the member may write is written as the member writes it:
    // it loses its set-user-id bit.
    outcome = duplicate(program);
    EXPECT_EQ(outcome.end()["error"].toString(), "") << outcome.end()["info"].toString();
    run("cmp " + shellQuote(m_root.file("source.img")) + " " + shellQuote(program));
    EXPECT_EQ(ownerAndMode(program), "4321 775\n");
}

TEST_F(MemberTest, ADuplicateImageLeavesTheReserveForRootAlone)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    ASSERT_TRUE(usePrivateMountNamespace().ok());
    auto source = patternDevice(2 << 20);
    ASSERT_TRUE(source);
    NodeOwner readable(source->path(), kMember);
    // A small volume whose free blocks are all root's reserve.
    const std::string image = m_root.file("small.img");
    ASSERT_TRUE(makeSparseImage(image, 32 << 20).ok());
    run("mkfs.ext4 -q -F -m 30 " + shellQuote(image));
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    const std::string volume = m_root.file("small");
    ASSERT_TRUE(makeDirectories(volume));
    run("mount -t ext4 " + shellQuote(loop->path()) + " " + shellQuote(volume));
    struct Unmount
    {
        std::string point;
        ~Unmount() { runCommand("umount " + shellQuote(point)); }
    } unmount{volume};
    ASSERT_EQ(::chown(volume.c_str(), kMember, kMember), 0);
    struct statvfs fs
    {};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(::statvfs(volume.c_str(), &fs), 0);
        if (fs.f_bavail == 0)
            break;
        run("fallocate -l " + std::to_string(uint64_t(fs.f_bavail) * fs.f_frsize) + " "
            + shellQuote(volume + "/filler" + std::to_string(i)));
    }
    ASSERT_EQ(::statvfs(volume.c_str(), &fs), 0);
    ASSERT_EQ(fs.f_bavail, 0u);
    ASSERT_GT(uint64_t(fs.f_bfree) * fs.f_frsize, uint64_t(4) << 20) << "the reserve";
    const uint64_t reserve = fs.f_bfree;
    run("cp " + shellQuote(KR_KRDUPE) + " " + shellQuote(m_support));
    startFromSupport();

    const Outcome outcome = commandAsMember(
        "startDuplicateDisk:",
        Value::dictionary({{"dev", source->name()}, {"destdev", volume + "/copy.img"}}));
    EXPECT_EQ(outcome.end()["error"].toString(), "failed");
    ASSERT_EQ(::statvfs(volume.c_str(), &fs), 0);
    EXPECT_GE(fs.f_bfree + 8, reserve) << "the member's copy took root's reserve";
    struct stat st
    {};
    if (::stat((volume + "/copy.img").c_str(), &st) == 0) {
        EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20);
    }
}

TEST_F(MemberTest, AFilesSectorsAreReadAndWrittenWithTheMembersOwnRights)
{
    KR_REQUIRE_PROGRAM("setfacl");
    const std::string bytes(4096, 'o');
    // Another user's set-user-id program the member's group may write.
    const std::string program = fileAs(m_home + "/program", bytes, 4321, 04775);
    ASSERT_EQ(::chown(program.c_str(), 4321, kMember), 0);
    ASSERT_EQ(::chmod(program.c_str(), 04775), 0);
    // A file every user may write by its bits, but whose access list leaves
    // the member out; and root's file whose access list lets the member read.
    const std::string deny = fileAs(m_home + "/deny", bytes, 4321, 0666);
    run("setfacl -m u:65534:--- " + shellQuote(deny));
    const std::string denySum = sha256(deny) + ownerAndMode(deny);
    const std::string granted = fileAs(m_locked + "/granted", bytes, 0, 0600);
    run("setfacl -m u:65534:r " + shellQuote(granted));
    const std::string mine = fileAs(m_home + "/mine", bytes, kMember, 0644);
    startFromSupport();
    auto root = connect();
    ASSERT_TRUE(root);

    auto call = [&](const std::string &op, const std::string &path, Value::Dictionary more) {
        more["dev"] = Value(path);
        const std::string out = callAs(kMember, "", op, {Value(std::move(more))});
        auto answer = decodePlist(out);
        EXPECT_TRUE(answer) << out;
        EXPECT_TRUE(root->call("getPID", {}, 1s)) << "the daemon stopped answering";
        return answer ? *answer : Value();
    };
    const Value patch = Value::data(std::string(512, 'X'));
    auto write = [&](const std::string &path) {
        return call("writeSector:", path, {{"addr", 512}, {"data", patch}})["error"].toString("?");
    };
    auto read = [&](const std::string &path) {
        return call("readSector:", path, {{"addr", 0}, {"size", 16}});
    };

    // Written as the member writes it: the set-user-id bit falls.
    EXPECT_EQ(write(program), "");
    EXPECT_EQ(ownerAndMode(program), "4321 775\n");
    EXPECT_EQ(readFileText(program).valueOr("").substr(512, 4), "XXXX");
    // The access list counts, both ways.
    EXPECT_EQ(write(deny), "file_open");
    EXPECT_EQ(read(deny)["error"].toString("?"), "file_open");
    EXPECT_EQ(sha256(deny) + ownerAndMode(deny), denySum);
    const Value readable = read(granted);
    EXPECT_EQ(readable["error"].toString("?"), "");
    ASSERT_TRUE(readable["data"].isData());
    EXPECT_EQ(std::string(readable["data"].asData().begin(), readable["data"].asData().end()),
              std::string(16, 'o'));
    EXPECT_EQ(write(granted), "file_open");
    // The member's own file.
    EXPECT_EQ(write(mine), "");
    EXPECT_EQ(read(mine)["error"].toString("?"), "");
    EXPECT_EQ(readFileText(mine).valueOr("").substr(512, 4), "XXXX");
}

TEST_F(MemberTest, NoDeviceNodeOrPipeIsOpenedForASectorRequest)
{
    // Root's pipe and a device node (the null device's numbers) in the
    // member's folder; every open of them shows on the watch.
    const std::string pipe = m_home + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    ::chmod(pipe.c_str(), 0666);
    const std::string node = m_home + "/node";
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ::chmod(node.c_str(), 0666);
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    for (const std::string &path : {pipe, node})
        ASSERT_GE(::inotify_add_watch(watch.get(), path.c_str(), IN_OPEN), 0);
    startFromSupport();

    for (const std::string &path : {pipe, node}) {
        SCOPED_TRACE(path);
        for (const std::string op : {"readSector:", "writeSector:"}) {
            Value::Dictionary args{{"dev", path}, {"addr", 0}};
            if (op == "readSector:")
                args["size"] = Value(16);
            else
                args["data"] = Value::data("x");
            const std::string out = callAs(kMember, "", op, {Value(std::move(args))});
            auto answer = decodePlist(out);
            ASSERT_TRUE(answer) << out;
            EXPECT_EQ((*answer)["error"].toString("?"), "file_open");
        }
    }
    // The answers came after any open the daemon made.
    char events[4096];
    EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "a node or pipe was opened";
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(MemberTest, ProgramsUsingAPathAreOnlyThoseTheMemberCouldFindItself)
{
    KR_REQUIRE_PROGRAM("lsof");
    // Root's file in root's private folder, held open by this test (root).
    const std::string hidden = mkdirAs(m_locked + "/private", 0, 0700);
    const std::string secret = fileAs(hidden + "/secret", "x", 0, 0600);
    auto held = openFile(secret, O_RDONLY);
    ASSERT_TRUE(held);
    // The member's own file, held by a program of the member.
    const std::string mine = fileAs(m_home + "/mine", "x", kMember, 0644);
    Background holder(
        asUser(kMember, {"/bin/sh", "-c", "exec 3<\"$0\"; echo ready; exec sleep 600", mine}));
    ASSERT_EQ(holder.line().value_or("<none>"), "ready");
    startFromSupport();

    auto using_ = [&](const std::string &path) {
        const std::string out
            = callAs(kMember, "", "applicationsUsingPath:", {Value::dictionary({{"path", path}})});
        auto answer = decodePlist(out);
        EXPECT_TRUE(answer && answer->isArray()) << out;
        std::vector<std::string> names;
        if (answer && answer->isArray())
            for (const Value &v : answer->asArray())
                names.push_back(v.toString());
        return names;
    };
    EXPECT_TRUE(using_(secret).empty()) << "root's private file is known to the member";
    EXPECT_TRUE(using_(hidden).empty());
    const auto names = using_(mine);
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string &n) {
        return n.size() >= 6 && n.compare(n.size() - 6, 6, "/sleep") == 0;
    })) << "the member's own program is found";
    auto root = connect();
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->call("getPID", {}, 1s));
}

TEST_F(MemberTest, FilesAreErasedWithTheMembersOwnRights)
{
    const std::string precious = fileAs(m_locked + "/notes", "root's notes\n", 0, 0644);
    const std::string preciousSum = sha256(precious);
    const std::string folder = mkdirAs(m_home + "/work", kMember, 0755);
    fileAs(folder + "/notes", "member's notes\n", kMember, 0644);
    wrapTool("krse", KR_KRSE, folder, m_locked);
    startFromSupport();

    // The folder is a link to root's when the tool starts.
    Outcome outcome = commandAsMember(
        "startShred:",
        Value::dictionary({{"fspaths", Value::Array{folder + "/notes"}}, {"numpasses", 1}}));
    ASSERT_GT(outcome.serial, 0);
    EXPECT_EQ(outcome.end()["error"].toString(), "failed");
    EXPECT_EQ(sha256(precious), preciousSum);
    EXPECT_EQ(ownerAndMode(precious), "0 644\n");

    // The member's own file is erased.
    const std::string mine = folder + ".away/notes";
    outcome = commandAsMember(
        "startShred:", Value::dictionary({{"fspaths", Value::Array{mine}}, {"numpasses", 1}}));
    ASSERT_GT(outcome.serial, 0);
    EXPECT_EQ(outcome.end()["error"].toString(), "") << outcome.end()["info"].toString();
    EXPECT_FALSE(exists(mine));
    EXPECT_EQ(sha256(precious), preciousSum);
}

TEST_F(MemberTest, PreferenceFilesAreFoundAndReadWithTheMembersRights)
{
    // Names in a folder the member may search but not list, and a valid
    // preference file root alone may read.
    const std::string hidden = mkdirAs(m_locked + "/hidden", 0, 0711);
    fileAs(hidden + "/found.plist", "<plist><dict/></plist>\n", 0, 0644);
    const std::string privateFolder = mkdirAs(m_locked + "/private", 0, 0755);
    fileAs(privateFolder + "/prefs.plist", "<plist><dict/></plist>\n", 0, 0600);
    const std::string folder = mkdirAs(m_home + "/prefs", kMember, 0755);
    fileAs(folder + "/prefs.plist", "not a property list\n", kMember, 0644);
    fileAs(m_home + "/good.plist", "<plist><dict/></plist>\n", kMember, 0644);
    wrapTool("plutil", KR_PLUTIL, folder, privateFolder);
    startFromSupport();

    const Outcome outcome = commandAsMember(
        "startVerifyPreferenceFiles:",
        Value::dictionary({{"fspaths", Value::Array{hidden, folder, m_home + "/good.plist"}}}));
    ASSERT_GT(outcome.serial, 0);
    std::map<std::string, std::string> reports;
    for (const Value &p : outcome.progress()) {
        const std::string info = p["info"].toString();
        reports[info.substr(0, info.find(':'))] = info;
    }
    EXPECT_FALSE(reports.contains(hidden + "/found.plist"));
    ASSERT_TRUE(reports.contains(folder + "/prefs.plist"));
    EXPECT_NE(reports[folder + "/prefs.plist"], folder + "/prefs.plist: OK");
    EXPECT_EQ(reports[m_home + "/good.plist"], m_home + "/good.plist: OK");
}

TEST_F(MemberTest, CompareFilesReadsOnlyRegularFilesTheMemberMayRead)
{
    const std::string bundle = trustedBundle("Korvane.app", kMainID);
    installFrom(bundle);
    const std::string mine = mkdirAs(m_home + "/mine", kMember, 0755);
    const std::string theirs = mkdirAs(m_home + "/theirs", kMember, 0755);
    const std::string secret = mkdirAs(m_locked + "/secret", 0, 0700);
    for (const std::string &folder : {mine, theirs})
        fileAs(folder + "/tool", "the same bytes\n", kMember, 0644);
    fileAs(secret + "/tool", "the same bytes\n", 0, 0600);
    fileAs(mine + "/pipe", "", kMember, 0644);
    ASSERT_EQ(::mkfifo((theirs + "/pipe").c_str(), 0644), 0);
    ASSERT_EQ(::chown((theirs + "/pipe").c_str(), kMember, kMember), 0);
    startFromSupport();

    auto compare = [&](const std::string &name, const std::string &one, const std::string &two) {
        const std::string out = callAs(
            kMember, bundle, "compareFiles:directory1:directory2:", {Value::Array{name}, one, two});
        return out.find(kTrue) != std::string::npos    ? "YES"
               : out.find(kFalse) != std::string::npos ? "NO"
                                                       : out;
    };
    EXPECT_EQ(compare("tool", mine, theirs), "YES");
    EXPECT_EQ(compare("tool", secret, theirs), "NO");
    // A pipe is no file: answered at once, and nobody waits meanwhile.
    EXPECT_EQ(compare("pipe", mine, theirs), "NO");
    auto root = connect();
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->call("getPID", {}, 5s));
}

TEST_F(MemberTest, AccessListsCountForComparedAndCheckedFiles)
{
    KR_REQUIRE_PROGRAM("setfacl");
    const std::string bundle = trustedBundle("Korvane.app", kMainID);
    installFrom(bundle);
    const std::string mine = mkdirAs(m_home + "/mine", kMember, 0755);
    fileAs(mine + "/guess", "the secret\n", kMember, 0644);
    // Another user's file every user may read by its bits, but whose
    // access list leaves the member out; and root's file whose access list
    // lets the member read.
    const std::string theirs = mkdirAs(m_locked + "/theirs", 4321, 0755);
    fileAs(theirs + "/guess", "the secret\n", 4321, 0644);
    run("setfacl -m u:65534:--- " + shellQuote(theirs + "/guess"));
    const std::string granted = mkdirAs(m_locked + "/granted", 0, 0755);
    fileAs(granted + "/guess", "the secret\n", 0, 0600);
    run("setfacl -m u:65534:r " + shellQuote(granted + "/guess"));
    // Preference files in a folder whose access list keeps the member out,
    // and root's preference file the member may read through its list.
    const std::string closed = mkdirAs(m_locked + "/closed", 0, 0755);
    fileAs(closed + "/hidden-name.plist", "not a property list\n", 0, 0644);
    run("setfacl -m u:65534:--- " + shellQuote(closed));
    fileAs(granted + "/prefs.plist", "<plist><dict/></plist>\n", 0, 0600);
    run("setfacl -m u:65534:r " + shellQuote(granted + "/prefs.plist"));
    run("cp " + shellQuote(KR_PLUTIL) + " " + shellQuote(m_support));
    startFromSupport();

    auto compare = [&](const std::string &one, const std::string &two) {
        const std::string out = callAs(kMember,
                                       bundle,
                                       "compareFiles:directory1:directory2:",
                                       {Value::Array{"guess"}, one, two});
        return out.find(kTrue) != std::string::npos    ? "YES"
               : out.find(kFalse) != std::string::npos ? "NO"
                                                       : out;
    };
    EXPECT_EQ(compare(mine, theirs), "NO") << "a file the member may not read was compared";
    EXPECT_EQ(compare(mine, granted), "YES");

    const Outcome outcome
        = commandAsMember("startVerifyPreferenceFiles:",
                          Value::dictionary({{"fspaths", Value::Array{closed, granted}}}));
    ASSERT_GT(outcome.serial, 0);
    std::map<std::string, std::string> reports;
    for (const Value &p : outcome.progress()) {
        const std::string info = p["info"].toString();
        reports[info.substr(0, info.find(':'))] = info;
    }
    EXPECT_FALSE(reports.contains(closed + "/hidden-name.plist"))
        << "a name in a folder the member may not list was reported";
    EXPECT_EQ(reports[granted + "/prefs.plist"], granted + "/prefs.plist: OK");
    auto root = connect();
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->call("getPID", {}, 1s));
}

// --- No member stops everyone ------------------------------------------------

TEST_F(MemberTest, AClientThatNeverReadsHoldsUpNoOne)
{
    startFromSupport();
    // Requests whose answers (as large as they are) the member never takes.
    Background flood(probeAs(kMember, {"flood", "12", "1500000", "60000"}));
    auto root = connect();
    ASSERT_TRUE(root);
    std::optional<std::string> verdict;
    while (!verdict) {
        ASSERT_TRUE(root->call("getPID", {}, 5s)) << "the daemon stopped answering";
        verdict = flood.line(50ms);
        if (!verdict && flood.ended())
            break;
    }
    EXPECT_EQ(verdict.value_or("<none>"), "closed");
    EXPECT_TRUE(waitForLog("the client does not take what is sent to it"));
    EXPECT_TRUE(root->call("getPID", {}, 5s));
}

TEST_F(MemberTest, AMembersQuitWaitsUntilNoOtherClientsWorkRuns)
{
    KR_REQUIRE_LOOP();
    auto device = patternDevice(1 << 20);
    ASSERT_TRUE(device);
    // A benchmark of root's that runs until the test lets it end.
    const std::string gate = m_root.file("gate");
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    ASSERT_TRUE(writeFileAtomic(paths::join(m_support, "krbench"),
                                "#!/bin/sh\nread line < " + shellQuote(gate) + "\n",
                                0755));
    ::chmod(paths::join(m_support, "krbench").c_str(), 0755);
    startFromSupport();
    auto root = connectFrontEnd();
    ASSERT_TRUE(root);
    auto serial = root->call(
        "startBenchTest:",
        {Value::dictionary(
            {{"dev", device->name()}, {"size", int64_t(1 << 20)}, {"type", "sustread"}})},
        10s);
    ASSERT_TRUE(serial);
    ASSERT_GT(serial->toInt64(), 0);

    EXPECT_EQ(runArgv(probeAs(kMember, {"quit"})).out, "sent\n");
    EXPECT_TRUE(waitForLog("quit: refused to uid 65534"));
    EXPECT_TRUE(root->call("getPID", {}, 5s)) << "the daemon quit under root's work";

    // The benchmark reads the gate once it runs; a gate nobody reads opens
    // for writing no sooner.
    UniqueFd writer;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!writer && std::chrono::steady_clock::now() < end) {
        writer = UniqueFd(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!writer) {
            ASSERT_TRUE(root->call("getPID", {}, 5s));
        }
    }
    ASSERT_TRUE(writer) << "the benchmark never read its gate";
    ASSERT_TRUE(writeFull(writer.get(), "go\n", 3));
    writer.reset();
    ASSERT_TRUE(waitFor(UiCallback::EndAsyncCommand));
    // Root's connection still counts; root's own quit ends the daemon.
    EXPECT_EQ(runArgv(probeAs(kMember, {"quit"})).out, "sent\n");
    const auto refusedTwice = std::chrono::steady_clock::now() + 10s;
    while (logCount("quit: refused to uid 65534") < 2
           && std::chrono::steady_clock::now() < refusedTwice)
        ASSERT_TRUE(root->call("getPID", {}, 5s)) << "the daemon quit under root's connection";
    EXPECT_TRUE(root->sendOneWay("quit", {}));
    EXPECT_EQ(waitExit(m_daemon, 10s), 0);
}

TEST_F(MemberTest, EachUserHasItsOwnLimitOfConnectionsAndDeviceSlots)
{
    KR_REQUIRE_LOOP();
    auto device = patternDevice(1 << 20);
    ASSERT_TRUE(device);
    NodeOwner readable(device->path(), kMember);
    startFromSupport();

    Background holder(probeAs(kMember, {"hold", "17"}));
    std::vector<std::string> answers;
    while (auto line = holder.line())
        if (*line == "held")
            break;
        else
            answers.push_back(*line);
    ASSERT_EQ(answers.size(), 17u);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "ok"), 16);
    EXPECT_NE(answers.back(), "ok");
    auto root = connect();
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->call("getPID", {}, 5s));
    holder.kill();

    Background slots(probeAs(kMember, {"devices", device->name(), "9"}));
    std::vector<std::string> refs;
    while (auto line = slots.line())
        if (*line == "held")
            break;
        else
            refs.push_back(*line);
    EXPECT_EQ(refs, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "-1"}));
    // Root's table is its own.
    auto ref = root->call("openDevice:", {Value::dictionary({{"dev", device->name()}})}, 10s);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->toInt64(), 1);
    EXPECT_TRUE(root->call("closeDevice:", {*ref}, 10s));
}

// --- A member's request that waits holds up no one ---------------------------

// The member keeps its own mounted volume busy and asks for its unmount
// three times: while the daemon tries again and again, root is served at
// once, and the unmounts end with their own outcomes once the volume is
// let go of.
TEST_F(MemberTest, AMembersBusyUnmountHoldsUpNoOne)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("mkfs.ext2");
    KR_REQUIRE_PROGRAM("findmnt");
    ASSERT_TRUE(usePrivateMountNamespace().ok());
    auto volume = memberImage("mine.img", "mkfs.ext2 -q -F");
    ASSERT_TRUE(volume);
    startFromSupport();
    auto root = connect();
    ASSERT_TRUE(root);
    const std::string outcome = UiCallback::MediaOperationDidComplete;
    const Value on = Value::dictionary({{"dev", volume->name()}});

    const Value::Array mounted = outcomesOf(
        runArgv(probeAs(kMember,
                        {"calls",
                         requestFile("mount.plist", {probeRequest("mountMedia:", on, outcome)})}))
            .out,
        1);
    ASSERT_EQ(mounted[0]["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(mounted[0]);
    const std::string point = mounted[0]["callback"]["path"].toString();
    struct Unmounter
    {
        std::string point;
        ~Unmounter() { runCommand("umount -l " + shellQuote(point)); }
    } unmounter{point};

    UniqueFd busy(::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(busy);
    Background member(probeAs(kMember,
                              {"queue",
                               requestFile("unmounts.plist",
                                           {probeRequest("unmountMedia:", on, outcome),
                                            probeRequest("unmountMedia:", on, outcome),
                                            probeRequest("unmountMedia:", on, outcome)})}));
    ASSERT_TRUE(waitForLog("unmount of " + volume->name() + ": busy, trying again", 30s));
    expectRootServed(*root, 3);
    EXPECT_TRUE(isMounted(point));

    busy.reset();
    std::string out;
    while (auto line = member.line(90s))
        out += *line + "\n";
    const Value::Array unmounts = outcomesOf(out, 3);
    for (const Value &u : unmounts) {
        EXPECT_EQ(u["answer"].toInt64(-1), 0) << *encodeXmlPlist(u);
        const int64_t status = u["callback"]["status"].toInt64(-1);
        EXPECT_TRUE(status == 0 || status == posixStatus(EBUSY)) << *encodeXmlPlist(u);
    }
    EXPECT_EQ(unmounts[2]["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(unmounts[2]);
    EXPECT_FALSE(isMounted(point));
}

// The member's home holds a FUSE volume whose program the member has
// stopped: the daemon's child that links the log folder there as the member
// waits on it, and nobody else does.
TEST_F(MemberTest, AChildInAMembersStoppedFuseFolderHoldsUpNoOne)
{
    KR_REQUIRE_FUSE();
    KR_REQUIRE_PROGRAM("findmnt");
    ASSERT_TRUE(usePrivateMountNamespace().ok());
    passwd *entry = ::getpwuid(kMember);
    ASSERT_TRUE(entry && entry->pw_dir);
    // The member's home as the daemon finds it: below the test's root.
    const std::string home = m_root.path() + entry->pw_dir;
    ASSERT_TRUE(makeDirectories(home, 0755));
    ASSERT_EQ(::chown(home.c_str(), kMember, kMember), 0);
    const std::string local = mkdirAs(home + "/.local", kMember, 0755);
    const std::string image = m_root.file("fuse.img");
    ASSERT_TRUE(makeSparseImage(image, 1 << 20).ok());
    auto disk = FaultyDisk::start(image);
    ASSERT_TRUE(disk) << disk.error().describe();
    ASSERT_TRUE(
        runCommand("mount --bind " + shellQuote(disk->mountPoint()) + " " + shellQuote(local))
            .ok());
    struct Release
    {
        pid_t fuse;
        std::string local;
        ~Release()
        {
            ::kill(fuse, SIGCONT);
            runCommand("umount -l " + shellQuote(local));
        }
    } release{disk->pid(), local};
    ASSERT_EQ(::kill(disk->pid(), SIGSTOP), 0);

    startFromSupport();
    Background member(probeAs(kMember, {"getpid"}));
    // The daemon's child, now the member, inside the stopped volume.
    pid_t child = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!child && std::chrono::steady_clock::now() < end) {
        for (pid_t c : childrenOf(m_daemon))
            if (realUidOf(c) == long(kMember))
                child = c;
        if (!child)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(child, 0) << "the daemon made no child for the member";

    auto root = connect();
    ASSERT_TRUE(root);
    expectRootServed(*root, 3);
    auto answer = member.line();
    EXPECT_EQ(answer.value_or(""), std::to_string(m_daemon));
    EXPECT_EQ(realUidOf(child), long(kMember)) << "the child no longer waits";

    // Let go of, the child ends and is reaped.
    ASSERT_EQ(::kill(disk->pid(), SIGCONT), 0);
    const auto reaped = std::chrono::steady_clock::now() + 30s;
    while (realUidOf(child) >= 0 && std::chrono::steady_clock::now() < reaped)
        std::this_thread::sleep_for(10ms);
    EXPECT_LT(realUidOf(child), 0) << "the child was not reaped";
    expectRootServed(*root, 1);
}

// The member's own device is held open exclusively (by another program of
// the member's) while the member asks for a new volume identifier: the
// daemon's open tries again meanwhile, root is served at once, and once the
// device is let go of the identifier is renewed.
TEST_F(MemberTest, AMembersDeviceHeldOpenHoldsUpNoOne)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("blkid");
    auto volume = memberImage("hfs.img", kNewfs + " -v Volume");
    ASSERT_TRUE(volume);
    const std::string before = blkid(volume->path())["UUID"];
    ASSERT_FALSE(before.empty());
    startFromSupport();
    auto root = connect();
    ASSERT_TRUE(root);

    UniqueFd held(::open(volume->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    ASSERT_TRUE(held);
    Background member(probeAs(
        kMember,
        {"calls",
         requestFile("uuid.plist",
                     {probeRequest("initUUID:", Value::dictionary({{"dev", volume->name()}}))})}));
    // The daemon's open has found the device busy and tries again.
    const std::string open = "pt_retry_open( \"" + volume->path() + "\"";
    auto retrying = [&] {
        std::istringstream log(logText());
        for (std::string line; std::getline(log, line);)
            if (line.find(open) != std::string::npos
                && line.find("busy, trying again") != std::string::npos)
                return true;
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!retrying() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(retrying()) << logText();
    expectRootServed(*root, 2);

    held.reset();
    std::string out;
    while (auto line = member.line(60s))
        out += *line + "\n";
    const Value::Array renewed = outcomesOf(out, 1);
    EXPECT_FALSE(renewed[0]["answer"].contains("error")) << *encodeXmlPlist(renewed[0]);
    const std::string after = blkid(volume->path())["UUID"];
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after, before);
}

// --- Limits --------------------------------------------------------------------

// A member runs as many commands and media requests as it may; one more is
// refused before anything of it starts (no tool, no image file), while root
// and another member still start theirs.
TEST_F(MemberTest, EachUserHasItsOwnLimitOfCommandsAndMediaRequests)
{
    KR_REQUIRE_LOOP();
    auto device = patternDevice(1 << 20);
    ASSERT_TRUE(device);
    NodeOwner owned(device->path(), kMember);
    // Another member may read it too.
    ASSERT_EQ(::chmod(device->path().c_str(), 0644), 0);
    // The benchmark and the probe note their start, then wait for their
    // daemon to end.
    const std::string started = m_root.file("started");
    for (const char *tool : {"krbench", "krprobe"}) {
        ASSERT_TRUE(writeFileAtomic(paths::join(m_support, tool),
                                    "#!/bin/sh\necho " + std::string(tool) + " >> "
                                        + shellQuote(started)
                                        + "\nexec tail --pid=$PPID -f /dev/null\n",
                                    0755));
        ::chmod(paths::join(m_support, tool).c_str(), 0755);
    }
    auto lines = [&](const std::string &tool) {
        std::ifstream in(started);
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += line == tool ? 1 : 0;
        return n;
    };
    startFromSupport();
    const Value on = Value::dictionary({{"dev", device->name()}});
    const Value bench = Value::dictionary(
        {{"dev", device->name()}, {"size", int64_t(1 << 20)}, {"type", "sustread"}});
    const std::string refusedImage = paths::join(m_home, "refused.img");

    Value::Array requests;
    for (unsigned i = 0; i < HelperServer::kMaxCommandsPerUser + 1; ++i)
        requests.push_back(probeRequest("startBenchTest:", bench));
    requests.push_back(
        probeRequest("startDuplicateDisk:",
                     Value::dictionary({{"dev", device->name()}, {"destdev", refusedImage}})));
    for (unsigned i = 0; i < HelperServer::kMaxMediaRequestsPerUser + 1; ++i)
        requests.push_back(probeRequest("probeMedia:", on));
    Background member(probeAs(kMember, {"calls", requestFile("many.plist", requests), "hold"}));
    std::string out;
    while (auto line = member.line(60s)) {
        if (*line == "held")
            break;
        out += *line + "\n";
    }
    const Value::Array answers = outcomesOf(out, requests.size());
    size_t at = 0;
    for (unsigned i = 0; i < HelperServer::kMaxCommandsPerUser; ++i, ++at)
        EXPECT_GT(answers[at]["answer"].toInt64(-1), 0) << "command " << i;
    EXPECT_EQ(answers[at++]["answer"].toInt64(0), -1) << "one command more";
    EXPECT_EQ(answers[at++]["answer"].toInt64(0), -1) << "a duplicate beyond the limit";
    for (unsigned i = 0; i < HelperServer::kMaxMediaRequestsPerUser; ++i, ++at)
        EXPECT_GT(answers[at]["answer"].toInt64(-1), 0) << "media request " << i;
    EXPECT_EQ(answers[at]["answer"].toInt64(0), -1) << "one media request more";
    EXPECT_FALSE(exists(refusedImage));
    EXPECT_TRUE(waitForLog("refused to uid 65534: too many commands running"));
    EXPECT_TRUE(waitForLog("refused to uid 65534: too many media requests under way"));

    // Root and another member (in the group by a supplementary group) are
    // served meanwhile.
    auto root = connectFrontEnd();
    ASSERT_TRUE(root);
    auto rootBench = root->call("startBenchTest:", {bench}, 10s);
    ASSERT_TRUE(rootBench);
    EXPECT_GT(rootBench->toInt64(), 0);
    auto rootProbe = root->call("probeMedia:", {on}, 10s);
    ASSERT_TRUE(rootProbe);
    EXPECT_GT(rootProbe->toInt64(), 0);
    Background other(std::vector<std::string>{
        "setpriv",
        "--reuid=4242",
        "--regid=4242",
        "--groups=65534",
        KR_DAEMON_PROBE,
        m_socket,
        "calls",
        requestFile("other.plist", {probeRequest("startBenchTest:", bench)}),
        "hold"});
    out.clear();
    while (auto line = other.line(60s)) {
        if (*line == "held")
            break;
        out += *line + "\n";
    }
    EXPECT_GT(outcomesOf(out, 1)[0]["answer"].toInt64(-1), 0);

    // Every tool that was let start has started, and no other.
    const size_t benches = HelperServer::kMaxCommandsPerUser + 2;
    const size_t probes = HelperServer::kMaxMediaRequestsPerUser + 1;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while ((lines("krbench") < benches || lines("krprobe") < probes)
           && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(lines("krbench"), benches);
    EXPECT_EQ(lines("krprobe"), probes);
}

TEST_F(MemberTest, AMembersQuitLeavesRootsClaimAndConnection)
{
    KR_REQUIRE_LOOP();
    auto device = patternDevice(1 << 20);
    ASSERT_TRUE(device);
    // Alone, a member may end the daemon.
    startFromSupport();
    EXPECT_EQ(runArgv(probeAs(kMember, {"quit"})).out, "sent\n");
    EXPECT_EQ(waitExit(m_daemon, 10s), 0);

    startFromSupport();
    auto root = connectFrontEnd();
    ASSERT_TRUE(root);
    const Value on = Value::dictionary({{"dev", device->name()}});
    auto claimed = root->call("claimMedia:", {on}, 10s);
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->toInt64(-1), 0);
    auto outcome = waitFor(UiCallback::MediaOperationDidComplete);
    ASSERT_TRUE(outcome);
    ASSERT_EQ((*outcome)["status"].toInt64(-1), 0);
    const std::string refused = "quit: refused to uid 65534";

    // Root's claim stays.
    EXPECT_EQ(runArgv(probeAs(kMember, {"quit"})).out, "sent\n");
    EXPECT_TRUE(waitForLog(refused));
    EXPECT_TRUE(root->call("getPID", {}, 5s)) << "the daemon quit under root's claim";
    EXPECT_FALSE(UniqueFd(::open(device->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC)))
        << "the claim was let go of";

    // Without a claim, root's connection alone still counts.
    auto released = root->call("releaseClaimOnMedia:", {on}, 10s);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->toInt64(-1), 0);
    EXPECT_EQ(runArgv(probeAs(kMember, {"quit"})).out, "sent\n");
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (logCount(refused) < 2 && std::chrono::steady_clock::now() < end)
        ASSERT_TRUE(root->call("getPID", {}, 5s)) << "the daemon quit under root's connection";
    EXPECT_EQ(logCount(refused), 2u);
    EXPECT_TRUE(root->call("getPID", {}, 5s));

    // Root's quit ends it.
    EXPECT_TRUE(root->sendOneWay("quit", {}));
    EXPECT_EQ(waitExit(m_daemon, 10s), 0);
}

// --- The client bundle -------------------------------------------------------

// Whether the daemon answers root within a second (whatever a member does).
bool answersRootAtOnce(HelperConnection &root)
{
    return root.call("getPID", {}, 1s).ok();
}

// The English text of a tool's abnormal exit, translated by a bundle
// `which`.
std::string abnormalExitTranslation(const std::string &which)
{
    return "\"An unrecoverable error occurred. (Abnormal exit: %d)\" = \"" + which
           + ": abnormal exit %d\";\n";
}

TEST_F(MemberTest, ABundleOnAVolumeMountedForTheMemberIsNeverTaken)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    Status privateMounts = usePrivateMountNamespace();
    ASSERT_TRUE(privateMounts) << privateMounts.error().describe();
    const std::string installed
        = trustedBundle("Korvane.app", kMainID, abnormalExitTranslation("Installed"));
    installFrom(installed);
    ASSERT_NO_FATAL_FAILURE(prepareMonitorEntries(m_support));
    const std::string startupScript
        = readFileText(paths::join(KR_DAEMON_RESOURCES, "rc.cdrom")).valueOr("");
    ASSERT_FALSE(startupScript.empty());
    ASSERT_TRUE(writeFileAtomic(paths::join(m_support, "rc.cdrom"), startupScript, 0755));
    const std::string notes = dyingEraseTool(m_support);
    const std::string file = fileAs(m_home + "/old notes", "the member's\n", kMember, 0644);

    // The member's stick holds the main application's bundle with files it
    // made root's and closed to others' writes, its own program in the
    // bundle's place, and texts of its own.
    const std::string stage = mkdirAs(m_root.file("stage"), 0, 0755);
    const std::string app = stage + "/Korvane.app/Contents";
    for (const std::string &folder : {app + "/MacOS",
                                      app + "/Resources/en.lproj",
                                      app + "/Library/LoginItems/KRAgent.app/Contents/MacOS"})
        ASSERT_TRUE(makeDirectories(folder, 0755));
    ASSERT_TRUE(
        writeFileAtomic(app + "/Info.plist",
                        *encodeXmlPlist(Value::dictionary({{"CFBundleIdentifier", kMainID}})),
                        0644));
    ASSERT_TRUE(writeFileAtomic(
        app + "/Resources/en.lproj/Localizable.strings", abnormalExitTranslation("Stick"), 0644));
    ASSERT_TRUE(writeFileAtomic(app + "/Library/LoginItems/KRAgent.app/Contents/MacOS/KRAgent",
                                std::string("#!/bin/sh\nexit 0\n"),
                                0755));
    run("cp " + shellQuote(KR_DAEMON_PROBE) + " " + shellQuote(app + "/MacOS/Korvane"));
    run("chown -R 0:0 " + shellQuote(stage) + " && chmod -R go-w " + shellQuote(stage));
    const std::string image = m_home + "/stick.img";
    // Room for the staged bundle, whatever size this build's program has.
    const uint64_t staged = std::filesystem::file_size(app + "/MacOS/Korvane");
    ASSERT_TRUE(makeSparseImage(image, 32 * kMiB + staged * 2));
    run("mkfs.ext4 -q -F -L Stick -d " + shellQuote(stage) + " " + shellQuote(image));
    ASSERT_EQ(::chown(image.c_str(), kMember, kMember), 0);
    ::chmod(image.c_str(), 0600);
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    startFromSupport();
    auto root = connect();
    ASSERT_TRUE(root);

    // The member mounts its stick through the daemon.
    const Value mounted = callsAs(kMember,
                                  {request("mountMedia:",
                                           {Value::dictionary({{"dev", loop->name()}})},
                                           UiCallback::MediaOperationDidComplete)})
                              .front();
    ASSERT_EQ(mounted["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(mounted);
    const std::string point = mounted["callback"]["path"].toString();
    struct Unmount
    {
        std::string point;
        ~Unmount() { runCommand("umount -l " + shellQuote(point)); }
    } unmount{point};
    const std::string stick = point + "/Korvane.app";
    // Owners and modes alone make the stick's bundle look like root's own.
    ASSERT_TRUE(isTrustedPath(stick, false));
    EXPECT_TRUE(answersRootAtOnce(*root));

    // The member's program, run from the stick's bundle, names that bundle,
    // then installs its monitor and has a tool end abnormally.
    const Value::Array outcomes = callsAs(
        kMember,
        {request("setUIProxy:bundlePath:", {stick}),
         request("compareFiles:directory1:directory2:", {Value::Array{}, m_support, m_support}),
         request("installBackgroundMonitor"),
         request("startShred:",
                 {Value::dictionary({{"fspaths", Value::Array{file}}, {"numpasses", 1}})},
                 UiCallback::EndAsyncCommand)},
        stick + "/Contents/MacOS/Korvane");
    EXPECT_TRUE(waitForLog("Ignoring client bundle " + stick));
    // Without a client bundle the comparison answers NO.
    EXPECT_FALSE(outcomes[1]["answer"].toBool(true)) << "the stick's bundle was taken";
    EXPECT_TRUE(outcomes[2]["answer"].toBool(false));
    EXPECT_EQ(aliasTarget(), installed);
    EXPECT_FALSE(aliasBesideTheDaemon());
    const std::string entry
        = readFileText(monitorEntryOf(paths::systemPath("/nonexistent"))).valueOr("");
    EXPECT_NE(entry.find("Exec="), std::string::npos);
    EXPECT_EQ(entry.find(point), std::string::npos) << entry;
    // The tool got no bundle of the member's, and the member's texts went
    // to nobody.
    const std::string argv = readFileText(notes).valueOr("");
    EXPECT_NE(argv.find("-B\n" + paths::join(m_support, "NoClientBundle") + "\n"),
              std::string::npos)
        << argv;
    EXPECT_EQ(outcomes[3]["callback"]["info"].toString(), "Installed: abnormal exit 9")
        << *encodeXmlPlist(outcomes[3]);
    EXPECT_TRUE(answersRootAtOnce(*root));

    // The minimal environment root sets up afterwards runs the daemon's own
    // start-up script, which starts the shell through the installed bundle.
    const Value::Array minimal = callsAs(0, {request("setupMinimalSystemEnvironment")});
    EXPECT_TRUE(minimal[0]["answer"].toBool(false)) << *encodeXmlPlist(minimal[0]);
    const std::string script = readFileText(paths::systemPath("/etc/korvane/rc.cdrom")).valueOr("");
    EXPECT_EQ(script, startupScript);
    EXPECT_EQ(script.find(point), std::string::npos) << script;
    EXPECT_EQ(aliasTarget(), installed);
    EXPECT_FALSE(aliasBesideTheDaemon());
    callsAs(0, {request("teardownMinimalSystemEnvironment")});
}

TEST_F(MemberTest, TheDaemonsTextsComeFromItsOwnOrTheInstalledBundleNeverAClients)
{
    const std::string client
        = trustedBundle("Client.app", kMainID, abnormalExitTranslation("Client"));
    const std::string installed
        = trustedBundle("Korvane.app", kMainID, abnormalExitTranslation("Installed"));
    const std::string own = trustedBundle("Own.app", kMainID, abnormalExitTranslation("Own"));
    const std::string ownSupport = own + "/Contents/SharedSupport";
    ASSERT_TRUE(makeDirectories(ownSupport, 0755));
    run("cp " + shellQuote(KR_KORVANED) + " " + shellQuote(ownSupport));
    dyingEraseTool(ownSupport);
    dyingEraseTool(m_support);
    const std::string file = fileAs(m_home + "/notes", "the member's\n", kMember, 0644);
    const struct
    {
        const char *what;
        std::string daemon;
        bool installed;
        std::string info;
    } cases[] = {
        {"run from its own bundle", ownSupport + "/korvaned", false, "Own: abnormal exit 9"},
        {"installed", m_support + "/korvaned", true, "Installed: abnormal exit 9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.installed)
            installFrom(installed);
        const pid_t daemon = startDaemon({}, c.daemon);
        ASSERT_GT(daemon, 0);
        ASSERT_TRUE(waitForSocket());
        auto root = connect();
        ASSERT_TRUE(root);
        const Value::Array outcomes = callsAs(
            kMember,
            {request("setUIProxy:bundlePath:", {client}),
             request("startShred:",
                     {Value::dictionary({{"fspaths", Value::Array{file}}, {"numpasses", 1}})},
                     UiCallback::EndAsyncCommand)});
        EXPECT_EQ(outcomes[1]["callback"]["info"].toString(), c.info)
            << *encodeXmlPlist(outcomes[1]);
        EXPECT_TRUE(answersRootAtOnce(*root));
        root->close();
        ::kill(daemon, SIGTERM);
        ASSERT_GE(waitExit(daemon, 20s), 0);
    }
}

TEST_F(MemberTest, TheInstalledBundleServesEveryClientAndTheAliasIsTheInstallersAlone)
{
    const std::string installed = trustedBundle("Korvane.app", kMainID);
    const std::string other = trustedBundle("Other.app", kMainID);
    installFrom(installed);
    const std::string link = m_home + "/Korvane.app";
    ASSERT_EQ(::symlink(installed.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kMember, kMember), 0);
    ASSERT_NO_FATAL_FAILURE(prepareMonitorEntries(m_support));
    const std::string notes = dyingEraseTool(m_support);
    const std::string file = fileAs(m_home + "/notes", "the member's\n", kMember, 0644);
    startFromSupport();
    auto root = connect();
    ASSERT_TRUE(root);

    // Whether the daemon takes `bundle` from `uid`: without a client bundle
    // the comparison of no files answers NO.
    auto taken = [&](uid_t uid, const std::string &bundle) {
        const Value::Array outcomes = callsAs(uid,
                                              {request("setUIProxy:bundlePath:", {bundle}),
                                               request("compareFiles:directory1:directory2:",
                                                       {Value::Array{}, m_support, m_support})});
        return outcomes[1]["answer"].toBool();
    };
    // The installed bundle serves the member, and its tools get it.
    EXPECT_TRUE(taken(kMember, installed));
    const Value::Array erased
        = callsAs(kMember,
                  {request("setUIProxy:bundlePath:", {installed}),
                   request("startShred:",
                           {Value::dictionary({{"fspaths", Value::Array{file}}, {"numpasses", 1}})},
                           UiCallback::EndAsyncCommand)});
    EXPECT_FALSE(erased[1]["callback"].isNull());
    EXPECT_NE(readFileText(notes).valueOr("").find("-B\n" + installed + "\n"), std::string::npos)
        << readFileText(notes).valueOr("");
    // Not through the member's own link, which it may point elsewhere, nor
    // another bundle the installer did not put in place.
    EXPECT_FALSE(taken(kMember, link));
    EXPECT_TRUE(waitForLog("Ignoring client bundle " + link));
    EXPECT_FALSE(taken(kMember, other));
    // Root may name any bundle root alone may change.
    EXPECT_TRUE(taken(0, other));
    EXPECT_TRUE(answersRootAtOnce(*root));

    // The monitor is installed for the main application's clients, and the
    // alias stays where the installer pointed it.
    for (const uid_t uid : {kMember, uid_t(0)}) {
        SCOPED_TRACE(uid);
        const Value::Array outcomes = callsAs(
            uid, {request("setUIProxy:bundlePath:", {other}), request("installBackgroundMonitor")});
        EXPECT_TRUE(outcomes[1]["answer"].toBool());
        EXPECT_EQ(aliasTarget(), installed);
        EXPECT_FALSE(aliasBesideTheDaemon());
    }
    EXPECT_TRUE(exists(monitorEntryOf(paths::systemPath("/nonexistent"))));
    EXPECT_TRUE(exists(monitorEntryOf(paths::systemPath("/root"))));
}

TEST_F(MemberTest, OnlyRootsMonitorInstallRemovesTheComputerWideEntry)
{
    ASSERT_NO_FATAL_FAILURE(prepareMonitorEntries(m_support));
    const std::string folder = paths::systemPath("/etc/xdg/autostart");
    ASSERT_TRUE(makeDirectories(folder, 0755));
    const std::string everyones
        = fileAs(paths::join(folder, kMonitorEntry), "[Desktop Entry]\n", 0, 0644);
    const std::string sum = sha256(everyones);
    startFromSupport();
    auto root = connect();
    ASSERT_TRUE(root);

    const Value::Array member = callsAs(kMember, {request("installBackgroundMonitor")});
    EXPECT_TRUE(member[0]["answer"].toBool());
    EXPECT_TRUE(exists(monitorEntryOf(paths::systemPath("/nonexistent"))));
    ASSERT_TRUE(exists(everyones)) << "a member removed every user's entry";
    EXPECT_EQ(sha256(everyones), sum);
    EXPECT_EQ(ownerAndMode(everyones), "0 644\n");
    EXPECT_TRUE(answersRootAtOnce(*root));

    const Value::Array own = callsAs(0, {request("installBackgroundMonitor")});
    EXPECT_TRUE(own[0]["answer"].toBool());
    EXPECT_FALSE(exists(everyones));
}

// --- The log -----------------------------------------------------------------

TEST_F(MemberTest, RefusedPeersAreLoggedAFewTimesAMinute)
{
    startFromSupport();
    // A client of root's stays connected, so the daemon's idle quit does
    // not end it while the strangers come and go on a slow machine.
    const auto keeper = connect();
    ASSERT_TRUE(keeper);
    const std::string probe = std::string(KR_DAEMON_PROBE) + " " + shellQuote(m_socket);
    auto refused = runCommand("setpriv --reuid=" + std::to_string(kStranger)
                              + " --regid=" + std::to_string(kStranger)
                              + " --clear-groups sh -c 'n=0; while [ $n -lt 40 ]; do " + probe
                              + " getpid >/dev/null; [ $? -eq 2 ] || exit 1; n=$((n+1)); done'");
    EXPECT_EQ(refused.status, 0) << refused.out << refused.err;
    ASSERT_EQ(runArgv(probeAs(kMember, {"logs", "0", "1", "after the strangers"})).out, "logged\n");
    ASSERT_TRUE(waitForLog("after the strangers"));
    const std::string log = logText();
    size_t lines = 0;
    for (size_t at = log.find("Refused a client"); at != std::string::npos;
         at = log.find("Refused a client", at + 1))
        ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 5u);
}

TEST_F(MemberTest, ClientTextForgesNoLineAndTheLogKeepsItsSize)
{
    startFromSupport();
    ASSERT_EQ(runArgv(probeAs(kMember, {"logs", "0", "1", "hello\n:00:00.000: [E] forged"})).out,
              "logged\n");
    ASSERT_TRUE(waitForLog("forged"));
    EXPECT_EQ(logText().find("\n:00:00.000: [E] forged"), std::string::npos);
    EXPECT_NE(logText().find("hello\\n:00:00.000: [E] forged"), std::string::npos);
    EXPECT_EQ(ownerAndMode(logPath()), "0 640\n");

    // More than the limit: the log moves to its first copy and begins again.
    const std::string copy = paths::join(paths::daemonLogFolder(), "Korvane0.log");
    ASSERT_EQ(runArgv(probeAs(kMember, {"logs", "0", "1100", std::string(8000, 'y')})).out,
              "logged\n");
    ASSERT_TRUE(waitForLog("[I] * yyyy"));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!exists(copy) && std::chrono::steady_clock::now() < end)
        ASSERT_EQ(runArgv(probeAs(kMember, {"logs", "0", "1", "waiting"})).out, "logged\n");
    ASSERT_TRUE(exists(copy));
    EXPECT_EQ(ownerAndMode(copy), "0 640\n");
    struct stat st
    {};
    ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
    EXPECT_LT(st.st_size, 8 << 20);
}

// The daemon's log and its earlier copies are for root and the daemon's
// group: a member reads the previous run's log (a crash report carries it),
// also when an earlier run left it in root's group alone; a user outside
// the group reads neither.
TEST_F(MemberTest, MembersReadTheDaemonsLogAndItsPreviousRunsOthersDoNot)
{
    startFromSupport();
    ASSERT_TRUE(waitForLog("Entering run loop"));
    ::kill(m_daemon, SIGTERM);
    ASSERT_GE(waitExit(m_daemon, 60s), 0);
    const std::string firstRun = logText();
    ASSERT_FALSE(firstRun.empty());
    // As a daemon that kept its log for root's group left it.
    ASSERT_EQ(::chown(logPath().c_str(), 0, 0), 0);

    startFromSupport();
    // The new run's log, begun where the earlier one was kept aside.
    const std::string previous = paths::join(paths::daemonLogFolder(), "Korvane0.log");
    const auto end = std::chrono::steady_clock::now() + 60s;
    auto started = [&] {
        const std::string now = logText();
        return exists(previous) && now != firstRun
               && now.find("Entering run loop") != std::string::npos;
    };
    while (!started() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(started()) << logText();
    ASSERT_EQ(readFileText(previous).valueOr(""), firstRun);
    for (const std::string &log : {previous, logPath()}) {
        SCOPED_TRACE(log);
        struct stat st
        {};
        ASSERT_EQ(::stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, gid_t(kMember)) << "not the daemon's group (nogroup)";
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        const auto member = runArgv(asUser(kMember, {"cat", log}));
        EXPECT_EQ(member.status.code, 0) << member.out;
        EXPECT_EQ(member.out, readFileText(log).valueOr("?"));
        const auto stranger = runArgv(asUser(kStranger, {"cat", log}));
        EXPECT_NE(stranger.status.code, 0) << stranger.out;
        EXPECT_EQ(stranger.out.find("Entering run loop"), std::string::npos);
    }
}

TEST_F(MemberTest, OnlyAdministratorsChangeTheDaemonsLogLevel)
{
    startFromSupport();
    EXPECT_EQ(runArgv(probeAs(kMember, {"loglevel", "15", "first debug line"})).out, "sent\n");
    // The member becomes an administrator.
    ASSERT_TRUE(writeFileAtomic(
        paths::join(paths::systemSettingsFolder(), "com.quenmoor.Korvane.vedur.plist"),
        *encodeXmlPlist(Value::dictionary({{"AdministratorsGroup", "nogroup"}})),
        0644));
    EXPECT_EQ(runArgv(probeAs(kMember, {"loglevel", "15", "second debug line"})).out, "sent\n");
    EXPECT_TRUE(waitForLog("second debug line"));
    EXPECT_EQ(logText().find("first debug line"), std::string::npos);
}

} // namespace memberrights
