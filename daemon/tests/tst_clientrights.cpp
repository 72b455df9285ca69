// What a member of the daemon's group can make the root daemon do, tried as
// a hostile member would: uid 65534, a member through the group "nogroup",
// against a real daemon on a scratch root, with files, folders and loop
// devices the tests make. Each attack must leave root's files as they were
// (sha256, owner and mode), and the same work on the member's own files
// must still be done. Where an attack needs its moment (a name swapped
// between the daemon's look and the tool's start), a wrapper beside the
// daemon makes that swap and then runs the real tool.

#include "daemon/tests/daemonfixture.h"
#include "platform/plist.h"
#include "tests/support/loopdevice.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

// Named: the test programs are built in batches, one file after another.
namespace memberrights {

constexpr uid_t kMember = 65534;
// A user outside the daemon's group.
constexpr uid_t kStranger = 4321;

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

    // A bundle that root alone can change, with the identifier `id`.
    std::string trustedBundle(const std::string &name, const std::string &id)
    {
        const std::string bundle = m_root.file(name);
        EXPECT_TRUE(makeDirectories(bundle + "/Contents/MacOS", 0755));
        EXPECT_TRUE(
            writeFileAtomic(bundle + "/Contents/Info.plist",
                            *encodeXmlPlist(Value::dictionary({{"CFBundleIdentifier", id}})),
                            0644));
        return bundle;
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

    pid_t m_daemon = 0;
    std::string m_support, m_home, m_locked;
};

const char *kTrue = "<true/>";
const char *kFalse = "<false/>";

// --- Files the daemon works on for the member --------------------------------

TEST_F(MemberTest, ADuplicateImageGoesOnlyIntoTheFileTheDaemonOpenedForTheMember)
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
    startFromSupport();

    // Refused before anything starts: root's file in the member's folder,
    // and a pipe.
    for (const std::string &target : {rootsOwn, m_home + "/pipe.img"}) {
        SCOPED_TRACE(target);
        const Outcome refused
            = commandAsMember("startDuplicateDisk:",
                              Value::dictionary({{"dev", source->name()}, {"destdev", target}}));
        EXPECT_EQ(refused.serial, -1);
    }
    EXPECT_EQ(run("cat " + shellQuote(rootsOwn)), "root's\n");
    EXPECT_EQ(ownerAndMode(rootsOwn), "0 644\n");

    // The member's folder becomes a link to root's as the tool starts: the
    // copy still lands in the file made in the member's folder.
    const Outcome outcome = commandAsMember(
        "startDuplicateDisk:",
        Value::dictionary({{"dev", source->name()}, {"destdev", folder + "/copy.img"}}));
    ASSERT_GT(outcome.serial, 0);
    EXPECT_EQ(outcome.end()["error"].toString(), "") << outcome.end()["info"].toString();
    EXPECT_EQ(sha256(precious), preciousSum);
    EXPECT_EQ(ownerAndMode(precious), "0 644\n");
    run("cmp " + shellQuote(m_root.file("source.img")) + " "
        + shellQuote(folder + ".away/copy.img"));
    EXPECT_EQ(ownerAndMode(folder + ".away/copy.img"), "65534 600\n");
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
    const std::string bundle = trustedBundle("Client.app", "com.example.client");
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
    EXPECT_EQ(runArgv(probeAs(kMember, {"quit"})).out, "sent\n");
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

// --- The client bundle -------------------------------------------------------

TEST_F(MemberTest, OnlyTheInstallerOrTheMainApplicationPointsTheAliasAtItsBundle)
{
    const std::string app = trustedBundle("Korvane.app", "com.quenmoor.Korvane2");
    const std::string link = m_home + "/Korvane.app";
    ASSERT_EQ(::symlink(app.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kMember, kMember), 0);
    startFromSupport();
    const std::string alias = paths::join(m_support, "Korvane.alias");

    // Through the member's own link, which it could point elsewhere later.
    callAs(kMember, link, "installBackgroundMonitor", {});
    EXPECT_FALSE(exists(alias));
    EXPECT_TRUE(waitForLog("Ignoring client bundle " + link));
    // The bundle itself, but from a program that is not the application.
    callAs(kMember, app, "installBackgroundMonitor", {});
    EXPECT_FALSE(exists(alias));
    // Root, as the installer.
    callAs(0, app, "installBackgroundMonitor", {});
    EXPECT_EQ(run("readlink " + shellQuote(alias)), app + "\n");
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
