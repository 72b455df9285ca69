// The installer helper run as root with an install root in a temporary
// folder and the file-based job manager; clients talk to it through the
// installer client.

#include "framework/ipc/embeddedinfo.h"
#include "framework/ipc/smjobclient.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "platform/runloop.h"
#include "platform/spawn.h"
#include "platform/uniquefd.h"
#include "tests/support/mountns.h"
#include "tests/support/testbed.h"
#include "vedur/installer.h"
#include "vedur/manifest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The one label names the job record, the executable in the jobs folder, the helper inside the
// bundle and the socket file, so the paths below are all built from it.
constexpr const char *kLabel = "com.quenmoor.Korvane.vedur";

// Asks done() before each turn of the main loop, so a condition that already holds returns true
// without turning it. The callbacks of the clients set what done() reads.
bool runMainUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // The deadline is looked at only after done() has said no, so a condition met during the
        // last turn still counts as success.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        RunLoop::main().runOnce(20ms);
    }
    return true;
}

// Builds one "Install" resource. An empty `from` leaves the "From" key out altogether, which makes
// the entry a folder to create instead of something to copy. The mask stays a string, because its
// parsing is part of what is tested.
Value entry(std::string from, std::string to, std::string user, std::string group, std::string mask)
{
    Value e = Value::dictionary({{"CSV", Value(true)},
                                 {"To", Value(std::move(to))},
                                 {"User", Value(std::move(user))},
                                 {"Group", Value(std::move(group))},
                                 {"Mask", Value(std::move(mask))}});
    if (!from.empty())
        e.set("From", Value(std::move(from)));
    return e;
}

// `ignoreForced` marks a path that the forced clean before an install leaves in place; a plain
// uninstall removes it all the same.
Value removal(std::string path, bool ignoreForced = false)
{
    return Value::dictionary(
        {{"Path", Value(std::move(path))}, {"IgnoreForced", Value(ignoreForced)}});
}

// The defaults describe a missing path, which therefore reads as owned by 0:0 with mode 0. A check
// of uid 0 alone proves nothing unless `exists` or the mode is checked with it.
struct Stat
{
    bool exists = false;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool link = false;
};

Stat statOf(const std::string &path)
{
    struct stat st;
    Stat s;
    // lstat describes a link itself and not its target, which the alias checks depend on. Every
    // failure, not just a missing path, leaves `exists` false.
    if (::lstat(path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    // Keeps the permission bits with setuid, setgid and sticky and drops the file type: a regular
    // file's 0100755 becomes 0755.
    s.mode = st.st_mode & 07777;
    s.link = S_ISLNK(st.st_mode);
    return s;
}

// Each test has a temporary folder holding the install root, the bundle, the jobs folder, the user
// and group files and a home. The helper runs as a child process while the test thread is its
// client and turns the main loop to get answers. The usual order is writeManifest(), start(), then
// install() or uninstall(); setJob() comes before start() where a time-out matters.
class Vedur : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the installer helper runs as root";
        ::chmod(dir.path().c_str(), 0755);
        // KORVANE_ROOT puts this prefix before the absolute paths of the manifest, so
        // "/var/lib/korvane" ends up at <root>/var/lib/korvane, where lib() looks. It has to be
        // set before a helper is started, which gets it through its environment.
        root = dir.path() + "/root";
        ::setenv("KORVANE_ROOT", root.c_str(), 1);
        // Must name the same folder as socketPath(), or the clients would look for the helper's
        // socket elsewhere.
        QMIPCConnection::setServiceFolder(root + "/run/korvaned");
        makeBundle(dir.path() + "/Korvane.app");
        // The job's "ProgramArguments" name this copy while helperCommand() runs KR_VEDUR itself,
        // so a test in which the helper deletes its job's executable leaves the built binary in
        // place.
        installed = dir.path() + "/jobs/" + kLabel;
        ASSERT_TRUE(makeDirectories(dir.path() + "/jobs"));
        fs::copy_file(KR_VEDUR, installed);
        ::chmod(installed.c_str(), 0755);
        jobs = std::make_shared<QMFakeJobManager>(dir.path() + "/jobs");
        setJob(std::nullopt);
        // The ids the tests expect come from this file and the group file, not from the machine:
        // daemon is 1, nobody and nogroup are 65534. Nobody's home lies in the temporary folder,
        // so its Trash does too.
        ASSERT_TRUE(writeFileAtomic(dir.path() + "/passwd",
                                    "root:x:0:0:root:/root:/bin/sh\n"
                                    "daemon:x:1:1:daemon:/usr/sbin:/bin/sh\n"
                                    "nobody:x:65534:65534:nobody:"
                                        + dir.path() + "/home:/bin/sh\n"));
        ASSERT_TRUE(writeFileAtomic(dir.path() + "/group",
                                    std::string("root:x:0:\ndaemon:x:1:\nsudo:x:27:\n"
                                                "nogroup:x:65534:\n")));
        // The home belongs to nobody, as a real one would; the Trash made in it is later expected
        // to have the same owner.
        ASSERT_TRUE(makeDirectories(dir.path() + "/home"));
        ::chown((dir.path() + "/home").c_str(), 65534, 65534);
        QMInstallerEnvironment env = installerEnvironment();
        env.bundlePath = bundle;
        env.productName = "Korvane";
        env.jobManager = jobs;
        env.authority = std::make_shared<QMFakeAuthority>();
        setInstallerEnvironment(env);
    }
    void TearDown() override
    {
        // The helper goes first, while its root is still in place. The settings after it are
        // process-wide and would otherwise carry over into the next test.
        stop();
        setInstallerEnvironment(QMInstallerEnvironment{});
        QMIPCConnection::setServiceFolder({});
        ::unsetenv("KORVANE_ROOT");
    }

    // A bundle with the daemon, a tools folder and the helper, and the
    // installer client pointed at it.
    void makeBundle(const std::string &path)
    {
        // May be called again, for the same path or another one: it rewrites the files and moves
        // `bundle`, `support` and the client's setting together, so a later writeManifest() or
        // install() works on the new bundle.
        bundle = path;
        support = bundle + "/Contents/SharedSupport";
        ASSERT_TRUE(makeDirectories(support + "/tools"));
        ASSERT_TRUE(makeDirectories(bundle + "/Contents/Library/LaunchServices"));
        ASSERT_TRUE(writeFileAtomic(support + "/korvaned", std::string("daemon"), 0755));
        ASSERT_TRUE(writeFileAtomic(support + "/tools/krscan", std::string("tool"), 0755));
        const std::string helper = bundle + "/Contents/Library/LaunchServices/" + kLabel;
        ASSERT_TRUE(writeFileAtomic(helper, *readFileText(KR_VEDUR), 0755));
        ::chmod(helper.c_str(), 0755);
        // Starts from the current environment and changes the bundle path alone; the job manager,
        // product name and authority set in SetUp() survive a later call.
        QMInstallerEnvironment env = installerEnvironment();
        env.bundlePath = bundle;
        setInstallerEnvironment(env);
    }
    // The console user is nobody, whose home is <dir>/home.
    void nobodyAtTheSeat()
    {
        ASSERT_TRUE(makeDirectories(root + "/run/systemd/seats"));
        // The ACTIVE_UID line decides who the console user is; 65534 then leads through the
        // fixture's passwd file to the home that receives the Trash.
        ASSERT_TRUE(writeFileAtomic(root + "/run/systemd/seats/seat0",
                                    std::string("IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=65534\n")));
    }

    // Without a value the "TimeOut" key is left out, which is not the same as zero: absent gives
    // the default of ten seconds, 0 and 1 give no time-out, and 2 gives two seconds. An uninstall
    // removes the job, so tests call this again before the next one.
    void setJob(std::optional<int64_t> timeout)
    {
        Value job = Value::dictionary(
            {{"Label", Value(kLabel)}, {"ProgramArguments", Value::array({Value(installed)})}});
        if (timeout)
            job.set("TimeOut", Value(*timeout));
        ASSERT_TRUE(jobs->setJobDictionary(kLabel, job));
    }
    // Writes the manifest; its "CSV" file entries get the digests of their
    // sources as they are now, as the build signs them.
    void writeManifest(Value manifest)
    {
        // Works on its own copy of the manifest, so the caller's value gets no digests. Call it
        // once the sources have their final contents: a file changed afterwards no longer matches
        // and the install answers 22.
        for (Value &e : manifest.entry("Install").entry("Resources").asArray()) {
            const std::string from = e["From"].toString();
            // With O_NOFOLLOW a source that is a link fails to open and gets no digest. The type
            // check and the digest use the same descriptor, so both concern the same file.
            UniqueFd fd(::open((bundle + "/" + from).c_str(), O_RDONLY | O_NOFOLLOW));
            struct stat st;
            // An entry is skipped when it is plain payload, has no source or already carries a
            // digest. The tools folder opens but is no regular file, so it gets none either.
            if (e["CSV"].toBool() && !from.empty() && !e.contains(kDigestKey) && fd
                && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
                e.set(kDigestKey, Value(*sha256OfDescriptor(fd.get())));
        }
        ASSERT_TRUE(writeFileAtomic(support + "/BOM.plist", *encodeXmlPlist(manifest)));
    }
    // The usual manifest: a folder, the daemon (to "DefaultLocation"), the
    // tools folder, all below <root>/var/lib/korvane.
    Value manifest(bool forceClean = false)
    {
        // The daemon's empty "To" places it in "DefaultLocation" under its own name, giving
        // /var/lib/korvane/korvaned. The owners differ between entries so that a mix-up shows.
        // "keep" is named under "Uninstall" alone: no install creates it, and a test that needs it
        // writes it.
        return Value::dictionary(
            {{"Install",
              Value::dictionary(
                  {{"ForceClean", Value(forceClean)},
                   {"DefaultLocation", Value("/var/lib/korvane")},
                   {"Resources",
                    Value::array(
                        {entry("", "/var/lib/korvane/a/b", "", "", "755"),
                         entry("Contents/SharedSupport/korvaned", "", "daemon", "nogroup", "755"),
                         entry("Contents/SharedSupport/tools",
                               "/var/lib/korvane/tools",
                               "root",
                               "daemon",
                               "750")})}})},
             {"Uninstall",
              Value::dictionary({{"Resources",
                                  Value::array({removal("/var/lib/korvane/korvaned"),
                                                removal("/var/lib/korvane/tools"),
                                                removal("/var/lib/korvane/keep", true)})}})}});
    }

    void start(std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv = helperCommand();
        argv.insert(argv.end(), extra.begin(), extra.end());
        launch(std::move(argv));
    }
    // The helper as the init system starts it: systemd-socket-activate
    // listens at its socket and starts it on the first connection, with the
    // listening socket (and that client's request) handed over.
    void startOnFirstConnection()
    {
        ASSERT_TRUE(makeDirectories(root + "/run/korvaned"));
        // The tool hands KORVANE_ROOT on because -E names it; without that the helper would work
        // on the real root.
        std::vector<std::string> argv
            = {"systemd-socket-activate", "-l", socketPath(), "-E", "KORVANE_ROOT"};
        const std::vector<std::string> helper = helperCommand();
        argv.insert(argv.end(), helper.begin(), helper.end());
        // The socket exists as soon as the tool listens, so launch() returns before any helper
        // runs. The tool then replaces itself with the helper, so `pid` remains the process that
        // stop() has to kill.
        launch(std::move(argv));
    }
    std::vector<std::string> helperCommand() const
    {
        return {KR_VEDUR,
                "-job-folder",
                dir.path() + "/jobs",
                "-passwd",
                dir.path() + "/passwd",
                "-group",
                dir.path() + "/group"};
    }
    // Starts `argv` as the helper and waits (bounded) for its socket.
    void launch(std::vector<std::string> argv)
    {
        SpawnOptions options;
        options.argv = std::move(argv);
        Result<SpawnedProcess> p = spawnProcess(options);
        ASSERT_TRUE(p) << p.error().describe();
        // Stored before the wait, so that TearDown() still ends the child when the socket never
        // appears.
        pid = p->pid;
        // At most 500 waits of 20 ms, about 10 seconds. The socket file is the sign of readiness,
        // which is why stop() removes it: a leftover one would end this loop before the new helper
        // listens.
        for (int i = 0; i < 500 && !fs::exists(socketPath()); ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fs::exists(socketPath()));
    }
    std::string socketPath() const { return root + "/run/korvaned/" + kLabel + ".sock"; }
    // Whether the helper has ended by `within`.
    bool ended(std::chrono::milliseconds within)
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        // Looks at least once, even with a zero `within`.
        do {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // The child is reaped here and its number may be used again, so it is forgotten;
                // stop() would otherwise signal a process that is not ours.
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    void stop()
    {
        // The guard matters: kill() with -1 would signal every process that root may reach. After
        // SIGKILL the helper cannot remove its socket, so that is done below whether or not it was
        // still running.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ::unlink(socketPath().c_str());
    }

    std::shared_ptr<QMSMJobClient> connect()
    {
        std::shared_ptr<QMSMJobClient> client;
        std::atomic<int> calls{0};
        QMSMJobClient::connectToPrivilegedServiceNamed(kLabel,
                                                       [&](std::shared_ptr<QMSMJobClient> c) {
                                                           client = std::move(c);
                                                           // Raised after the result is stored. The wait looks
                                                           // at the counter and not at the pointer, so an
                                                           // answer of "no client" is told apart from no answer
                                                           // yet.
                                                           ++calls;
                                                       });
        EXPECT_TRUE(runMainUntil([&] { return calls.load() > 0; }, 10s));
        return client;
    }
    // Turns the client's asynchronous call into a blocking one; no error means success. When
    // nothing arrives in 20 seconds the result is empty too, but the failed expectation has then
    // already marked the test.
    std::optional<Error> run(const std::function<void(QMTrustedInstallClient::Completion)> &send)
    {
        std::optional<Error> result;
        std::atomic<int> calls{0};
        send([&](std::optional<Error> e) {
            result = std::move(e);
            ++calls;
        });
        EXPECT_TRUE(runMainUntil([&] { return calls.load() > 0; }, 20s));
        return result;
    }
    std::optional<Error> install()
    {
        // Each call makes a new connection, so a test can change the bundle or the job between two
        // installs by the same helper.
        auto client = connect();
        EXPECT_TRUE(client);
        return run([&](auto done) { QMTrustedInstallClient::installUsingJob(client, done); });
    }
    std::optional<Error> uninstall(bool moveHost = false)
    {
        auto client = connect();
        EXPECT_TRUE(client);
        return run(
            [&](auto done) { QMTrustedInstallClient::uninstallUsingJob(client, moveHost, done); });
    }
    // A raw request on a tagged connection; none when no reply comes.
    QMIPCMessage::Ptr request(const QMIPCMessage::Ptr &message, double timeout = 3)
    {
        QMIPCConnection::Ptr c = QMSMJobClient::taggedConnection(kLabel);
        EXPECT_TRUE(c);
        // EXPECT_TRUE records a failure without leaving the method, so the null connection has to
        // be caught here.
        if (!c)
            return nullptr;
        // The handler also runs, with no message, when this time passes. It must therefore stay
        // below the 20 seconds of the wait further down, or a missing reply would count as a
        // failure.
        c->setTimeout(timeout);
        QMIPCMessage::Ptr reply;
        std::atomic<int> calls{0};
        c->sendMessage(*message, [&](QMIPCMessage::Ptr m) {
            reply = std::move(m);
            ++calls;
        });
        EXPECT_TRUE(runMainUntil([&] { return calls.load() > 0; }, 20s));
        // An open connection keeps the helper from counting idle time, so a raw request must not
        // leave one behind.
        c->close();
        return reply;
    }
    std::string lib(const std::string &rest) const { return root + "/var/lib/korvane/" + rest; }

    test::TempDir dir;
    std::string root, bundle, support, installed;
    std::shared_ptr<QMFakeJobManager> jobs;
    // -1 means no child; start() sets it, and ended() and stop() put it back.
    pid_t pid = -1;
};

// --- Installing ----------------------------------------------------------------

TEST_F(Vedur, InstallsWithOwnersGroupsAndModesThenUninstalls)
{
    writeManifest(manifest());
    start();
    std::optional<Error> e = install();
    ASSERT_FALSE(e) << e->describe();

    const Stat folder = statOf(lib("a/b"));
    EXPECT_TRUE(folder.exists);
    const Stat daemon = statOf(lib("korvaned"));
    ASSERT_TRUE(daemon.exists);
    EXPECT_EQ(daemon.uid, 1u);
    // "nogroup" in the fixture's group file; the mode below is the mask "755" read as octal.
    EXPECT_EQ(daemon.gid, 65534u);
    EXPECT_EQ(daemon.mode, 0755u);
    EXPECT_EQ(*readFileText(lib("korvaned")), "daemon");
    const Stat tools = statOf(lib("tools"));
    EXPECT_EQ(tools.uid, 0u);
    EXPECT_EQ(tools.gid, 1u);
    EXPECT_EQ(tools.mode, 0750u);
    // The tool has no entry of its own: it takes its group from the entry of the folder it came
    // with.
    const Stat tool = statOf(lib("tools/krscan"));
    EXPECT_EQ(tool.gid, 1u);
    EXPECT_EQ(*readFileText(lib("tools/krscan")), "tool");

    // The alias is a link to the installed bundle.
    const std::string alias = lib("Korvane.alias");
    EXPECT_TRUE(statOf(alias).link);
    // The link holds the resolved path, so the expected one is resolved as well; they would differ
    // if the temporary folder were reached through a link.
    EXPECT_EQ(fs::read_symlink(alias).string(), fs::canonical(bundle).string());

    ASSERT_TRUE(writeFileAtomic(lib("keep"), std::string("x")));
    setJob(std::nullopt); // the uninstall removes the job afterwards
    e = uninstall();
    ASSERT_FALSE(e) << e->describe();
    EXPECT_FALSE(statOf(lib("korvaned")).exists);
    EXPECT_FALSE(statOf(lib("tools")).exists);
    EXPECT_FALSE(statOf(lib("keep")).exists); // a plain uninstall removes it
    EXPECT_TRUE(fs::exists(bundle));          // not moved without "QMuninstallHost"
}

TEST_F(Vedur, MaskDigitsEightAndNineEndTheNumber)
{
    // The mask is read as octal up to the first character that is no octal digit. "6497" gives 6
    // and 4 and stops at 9, so 064; "9" stops at once and gives 0. A leading zero changes nothing,
    // and the 4 of "4755" is kept as setuid.
    for (const auto &[mask, expected] : std::vector<std::pair<std::string, mode_t>>{
             {"755", 0755}, {"6497", 064}, {"9", 0}, {"0700", 0700}, {"4755", 04755}}) {
        QMInstallResource r = *QMInstallResource::installResourceWithDictionary(
            entry("", "/x", "", "", mask), dir.path(), *QMUserDatabase::system());
        EXPECT_EQ(mode_t(r.mask), expected) << mask;
    }
}

TEST_F(Vedur, ForceCleanKeepsIgnoredEntriesAndLinksAreRemovedAsLinks)
{
    writeManifest(manifest(true));
    ASSERT_TRUE(makeDirectories(lib("")));
    ASSERT_TRUE(writeFileAtomic(lib("keep"), std::string("kept")));
    ASSERT_TRUE(writeFileAtomic(dir.path() + "/target", std::string("target")));
    // "tools" is on the removal list, so the forced clean meets this link. It must remove the
    // link, leave the file behind it alone, and so make room for the real folder.
    ASSERT_EQ(::symlink((dir.path() + "/target").c_str(), lib("tools").c_str()), 0);
    start();
    ASSERT_FALSE(install());
    EXPECT_EQ(*readFileText(lib("keep")), "kept");
    EXPECT_FALSE(statOf(lib("tools")).link);
    EXPECT_EQ(*readFileText(dir.path() + "/target"), "target");
}

// --- Refusals --------------------------------------------------------------------

TEST_F(Vedur, UntrustedBundleGives88AndUntrustedSourceGives22)
{
    // Two refusals at two stages, by one helper: 88 comes from the bundle itself, and 22 from a
    // single source once the bundle passes.
    writeManifest(manifest());
    start();
    ::chmod(bundle.c_str(), 0775); // writable by its group
    std::optional<Error> e = install();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isPosix(88)) << e->describe();
    EXPECT_FALSE(fs::exists(lib("korvaned")));

    ::chmod(bundle.c_str(), 0755);
    ::chown((support + "/korvaned").c_str(), 65534, 0);
    e = install();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isPosix(22)) << e->describe();
    EXPECT_FALSE(fs::exists(lib("korvaned")));
    // The "a/b" entry comes first and has no source that could be refused, so its absence shows
    // that all sources are checked before the first entry is made.
    EXPECT_FALSE(fs::exists(lib("a/b")));
}

TEST_F(Vedur, BadEntriesGive22)
{
    start();
    // One bad entry at a time, appended after three good ones: a relative destination, an unknown
    // user and an unknown group. That the daemon is not installed shows that the whole list is
    // checked before anything is copied.
    for (const Value &bad : {entry("", "relative/path", "", "", "755"),
                             entry("", "/x", "no-such-user-here", "", "755"),
                             entry("", "/x", "", "no-such-group-here", "755")}) {
        Value m = manifest();
        m.entry("Install").entry("Resources").append(bad);
        writeManifest(m);
        std::optional<Error> e = install();
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->isPosix(22)) << e->describe();
        EXPECT_FALSE(fs::exists(lib("korvaned")));
    }
}

TEST_F(Vedur, SourceRewrittenAfterReadingGives1)
{
    // The install reads the manifest, then copies in order; the first entry
    // is a large file whose copy leaves time to rewrite the second source.
    ASSERT_TRUE(test::makeSparseImage(support + "/big", 256ull << 20));
    Value m = manifest();
    Value &resources = m.entry("Install").entry("Resources");
    // The large file is a plain payload: no digest to compute twice.
    Value big = entry("Contents/SharedSupport/big", "/var/lib/korvane/big", "", "", "644");
    big.set("CSV", Value(false));
    // The order is what the test rests on: the folder, then the slow copy, then the file that is
    // rewritten meanwhile.
    resources = Value::array({entry("", "/var/lib/korvane", "", "", "755"),
                              big,
                              entry("Contents/SharedSupport/korvaned", "", "", "", "755")});
    writeManifest(m);
    start();
    auto client = connect();
    ASSERT_TRUE(client);
    std::optional<Error> result;
    std::atomic<int> calls{0};
    // Sent without run(), which would wait for the answer; the rewrite has to happen between
    // sending and waiting.
    QMTrustedInstallClient::installUsingJob(client, [&](std::optional<Error> e) {
        result = std::move(e);
        ++calls;
    });
    // The rewrite has to fall after the manifest's digests are checked and before the second
    // source is copied. Too early, the changed bytes would give 22; too late, the install succeeds
    // and the test is skipped.
    std::this_thread::sleep_for(150ms);
    // Same inode, new contents: a rewrite in place.
    {
        // Without O_CREAT or a rename the inode, owner and mode stay as they were. The new text
        // has six bytes, as "daemon" has, so the size does not give the change away either.
        UniqueFd fd(::open((support + "/korvaned").c_str(), O_WRONLY | O_TRUNC));
        ASSERT_TRUE(fd);
        ASSERT_TRUE(writeFull(fd.get(), "evil!!", 6));
    }
    ASSERT_TRUE(runMainUntil([&] { return calls.load() > 0; }, 30s));
    if (!result && calls.load() > 0)
        GTEST_SKIP() << "the first copy ended before the rewrite";
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isPosix(1)) << result->describe();
    EXPECT_FALSE(fs::exists(lib("korvaned")));
}

TEST_F(Vedur, RequestWithoutURLGets1015AndBundleWithoutUsableManifestAnAnswer)
{
    start();
    // Sent raw, because the installer client puts the bundle's URL into its requests by itself.
    QMIPCMessage::Ptr reply = request(QMIPCMessage::messageWithType("QMinstall"));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->error());
    EXPECT_EQ(reply->error()->domain, "NSURLErrorDomain");
    EXPECT_EQ(reply->error()->code, -1015);

    // No BOM.plist in the bundle, or one that is no property list: the
    // answer says so at once, for install and uninstall alike.
    for (const char *type : {"QMinstall", "QMuninstall"}) {
        // First without the file, which gives ENOENT, then with a file that cannot be parsed,
        // which gives EINVAL.
        for (bool present : {false, true}) {
            if (present) {
                ASSERT_TRUE(writeFileAtomic(support + "/BOM.plist", std::string("not a plist")));
            }
            auto m = QMIPCMessage::messageWithType(type);
            m->setObject(Value(fileURLForPath(bundle, true)), "QMurl");
            reply = request(m, 3);
            ASSERT_TRUE(reply) << type << present;
            ASSERT_TRUE(reply->error()) << type << present;
            EXPECT_TRUE(reply->error()->isPosix(present ? EINVAL : ENOENT))
                << reply->error()->describe();
            // The error names the manifest and not the bundle, so the caller can tell which file
            // was at fault.
            EXPECT_EQ(reply->error()->info["NSURLErrorFailingURLStringErrorKey"],
                      fileURLForPath(support + "/BOM.plist"));
            ::unlink((support + "/BOM.plist").c_str());
        }
    }
    // None of the refused requests has made even the shared support folder.
    EXPECT_FALSE(fs::exists(lib("")));
}

// The manifest the build makes from the bundle: every item of the support
// folder installed with its mode, bytes and owner, the manifest itself last
// (the installed folder then holds the bundle's names); the uninstall
// leaves nothing behind, alias and helper copy included.
TEST_F(Vedur, BuiltManifestInstallsTheSupportFolderAsItIsAndUninstallRemovesAll)
{
    // A file of mode 0644 beside the 0755 ones, so that the mode comparison below is not satisfied
    // by one fixed mode.
    ASSERT_TRUE(
        writeFileAtomic(support + "/master.desktop", std::string("[Desktop Entry]\n"), 0644));
    // Has to come after the last change to the bundle, since the entries are made from what is
    // there now.
    Result<Value> made = makeInstallManifest(bundle, "/var/lib/korvane");
    ASSERT_TRUE(made) << made.error().describe();
    // Written as it was made and not through writeManifest(), which would add digests where
    // entries lack them and so hide an omission.
    ASSERT_TRUE(writeFileAtomic(support + "/BOM.plist", *encodeXmlPlist(*made)));
    start();
    std::optional<Error> e = install();
    ASSERT_FALSE(e) << e->describe();
    for (const char *item : {"korvaned", "tools/krscan", "master.desktop", "BOM.plist"}) {
        const Stat source = statOf(support + "/" + item);
        const Stat copy = statOf(lib(item));
        ASSERT_TRUE(copy.exists) << item;
        EXPECT_EQ(copy.mode, source.mode) << item;
        EXPECT_EQ(copy.uid, 0u) << item;
        EXPECT_EQ(*readFileText(lib(item)), *readFileText(support + "/" + item)) << item;
    }
    EXPECT_EQ(statOf(lib("tools")).mode, 0755u);
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(lib("")))
        names.push_back(entry.path().filename());
    // Folder order is unspecified. Sorting is by byte, so capitals come first: "Korvane.alias"
    // stands before "korvaned".
    std::sort(names.begin(), names.end());
    // Comparing the full list also shows that no temporary file is left from the copying.
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "BOM.plist", "Korvane.alias", "korvaned", "master.desktop", "tools"}));

    // What the bless and the daemon put beside it goes too.
    ASSERT_TRUE(makeDirectories(lib("PrivilegedHelperTools")));
    ASSERT_TRUE(writeFileAtomic(lib("PrivilegedHelperTools/") + kLabel, std::string("helper")));
    setJob(std::nullopt);
    e = uninstall();
    ASSERT_FALSE(e) << e->describe();
    EXPECT_FALSE(fs::exists(lib(""))) << "the shared support folder is left";
    EXPECT_TRUE(fs::exists(support + "/korvaned"));
}

// A manifest that does not match the bundle installs nothing and says 22:
// an item changed after the manifest was made, a signed file without a
// digest, a digest of another form, an item that is gone.
TEST_F(Vedur, ManifestNotMatchingTheBundleInstallsNothing)
{
    // One helper serves all four cases, so each install has to take the manifest as it is on disk
    // at that time.
    start();
    const std::vector<std::pair<const char *, std::function<void(Value &)>>> cases{
        {"changed item",
         [&](Value &) {
             ASSERT_TRUE(writeFileAtomic(support + "/korvaned", std::string("other"), 0755));
         }},
        {"no digest",
         [&](Value &m) {
             for (Value &e : m.entry("Install").entry("Resources").asArray())
                 e.remove(kDigestKey);
         }},
        {"malformed digest",
         [&](Value &m) {
             // Entries without a digest are left alone, so the malformed text is the one thing
             // wrong in this case.
             for (Value &e : m.entry("Install").entry("Resources").asArray())
                 if (e.contains(kDigestKey))
                     e.set(kDigestKey, Value("sha256-of-nothing"));
         }},
        {"missing item", [&](Value &) { ASSERT_EQ(::unlink((support + "/korvaned").c_str()), 0); }},
    };
    // The bundle is rebuilt each round, as the round before may have changed or removed the
    // daemon. `spoil` runs between making the manifest and writing it, so it can alter either the
    // bundle or the entries.
    for (const auto &[name, spoil] : cases) {
        makeBundle(bundle);
        Result<Value> made = makeInstallManifest(bundle, "/var/lib/korvane");
        ASSERT_TRUE(made);
        Value m = *made;
        spoil(m);
        ASSERT_TRUE(writeFileAtomic(support + "/BOM.plist", *encodeXmlPlist(m)));
        std::optional<Error> e = install();
        ASSERT_TRUE(e) << name;
        EXPECT_TRUE(e->isPosix(22)) << name << ": " << e->describe();
        // Every destination lies below this folder, so its absence rules out a partial install.
        EXPECT_FALSE(fs::exists(lib(""))) << name << ": something was installed";
    }
}

// --- Peers and lifetime --------------------------------------------------------

TEST_F(Vedur, PeerOutsideTheGroupGetsNoReplyAndNothingHappens)
{
    KR_REQUIRE_PROGRAM("setpriv");
    writeManifest(manifest());
    start();
    // A separate program, because the helper judges the peer by the identity of the connecting
    // process. setpriv sets user and group and drops the supplementary groups, which would
    // otherwise still be root's.
    const std::string client = std::string(KR_BINARY_DIR) + "/framework/ipc/tst_ipc_client";
    const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups "
                                + test::shellQuote(client) + " --folder "
                                + test::shellQuote(root + "/run/korvaned") + " --name " + kLabel
                                + " --type QMinstall 2>&1";
    test::CommandResult r = test::runCommand(command);
    // The command joins stderr to stdout, so the output also holds the client's own error text;
    // only the word "reply" would mean an answer.
    EXPECT_EQ(r.out.find("reply"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(lib("korvaned")));
    r = test::runCommand("setpriv --reuid=65534 --regid=65534 --clear-groups "
                         + test::shellQuote(client) + " --folder "
                         + test::shellQuote(root + "/run/korvaned") + " --name " + kLabel
                         + " --type removeSelf_ 2>&1");
    EXPECT_TRUE(fs::exists(installed));
    // A refused "removeSelf_" must neither delete the executable nor end the helper, so both are
    // checked.
    EXPECT_FALSE(ended(300ms));
    stop();

    // With the group setting naming nobody's group the same peer is served.
    ASSERT_TRUE(makeDirectories(root + "/etc/korvane"));
    // The setting lies below the install root and is written while no helper runs, so the next one
    // starts with it in place.
    ASSERT_TRUE(writeFileAtomic(
        root + "/etc/korvane/com.quenmoor.Korvane.vedur.plist",
        *encodeXmlPlist(Value::dictionary({{"AdministratorsGroup", Value("nogroup")}}))));
    start();
    r = test::runCommand(command);
    // Only that a reply comes is checked; whether it carries an error does not matter here.
    EXPECT_NE(r.out.find("reply QMresponse"), std::string::npos) << r.out;
}

TEST_F(Vedur, RemoveSelfDeletesTheJobsExecutableAndEnds)
{
    start();
    // No reply is the expected result: the helper ends instead of answering, so the one-second
    // time-out passes.
    EXPECT_FALSE(request(QMIPCMessage::messageWithType("removeSelf_"), 1));
    EXPECT_TRUE(ended(3s));
    EXPECT_FALSE(fs::exists(installed));
}

TEST_F(Vedur, IdleTimeOut)
{
    setJob(2);
    start();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(ended(5s));
    // The clock starts after launch() has seen the socket, up to one 20 ms poll after the helper
    // began to count, so slightly less than two seconds is allowed.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);

    // Both values switch the time-out off. Three seconds is well past one second, so a literal
    // reading of 1 would be noticed.
    for (int64_t none : {0, 1}) {
        setJob(none);
        start();
        EXPECT_FALSE(ended(3s)) << none;
        stop();
    }

    // A client that has connected and not yet asked keeps the helper; its
    // request is answered, and the idle count starts when it leaves.
    writeManifest(manifest());
    setJob(2);
    start();
    QMIPCConnection::Ptr c = QMSMJobClient::taggedConnection(kLabel);
    ASSERT_TRUE(c);
    // Longer than the two-second time-out, so the open connection is what keeps the helper
    // running.
    EXPECT_FALSE(ended(3s));
    QMIPCMessage::Ptr reply;
    std::atomic<int> calls{0};
    // The request has no "QMurl", so its reply is an error; here it is enough that one comes.
    c->sendMessage(*QMIPCMessage::messageWithType("QMinstall"), [&](QMIPCMessage::Ptr m) {
        reply = std::move(m);
        ++calls;
    });
    ASSERT_TRUE(runMainUntil([&] { return calls.load() > 0; }, 20s));
    EXPECT_TRUE(reply);
    c->close();
    EXPECT_TRUE(ended(5s));
}

// The request whose connection starts the helper is waiting when it comes
// up, and is answered: an install, then an uninstall, each by a helper
// started for it.
TEST_F(Vedur, TheRequestThatStartsTheHelperIsAnswered)
{
    KR_REQUIRE_PROGRAM("systemd-socket-activate");
    writeManifest(manifest());
    // The second round removes what the first installed, so the order matters.
    for (bool installing : {true, false}) {
        SCOPED_TRACE(installing ? "install" : "uninstall");
        // An ASSERT inside a fixture method leaves that method alone; this wrapper makes the test
        // stop as well.
        ASSERT_NO_FATAL_FAILURE(startOnFirstConnection());
        std::optional<Error> e = installing ? install() : uninstall();
        ASSERT_FALSE(e) << e->describe();
        EXPECT_EQ(fs::exists(lib("korvaned")), installing);
        // Ends this round's helper and removes its socket, so the next request is again the one
        // that starts a helper.
        stop();
    }
}

TEST_F(Vedur, IdleTimeOutDefaultsToTenSeconds)
{
    start();
    // SetUp() has written the job without "TimeOut". The helper must last 8 seconds and end within
    // the next 5, which brackets the default of ten.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(ended(8s));
    EXPECT_TRUE(ended(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 13s);
}

TEST_F(Vedur, InstallOutlastingTheTimeOutCompletes)
{
    ASSERT_TRUE(test::makeSparseImage(support + "/big", 1ull << 30));
    Value m = manifest();
    Value big = entry("Contents/SharedSupport/big", "/var/lib/korvane/big", "", "", "644");
    // Without this the entry would be digested, which means reading the whole gigabyte once more.
    big.set("CSV", Value(false));
    m.entry("Install").entry("Resources").append(big);
    writeManifest(m);
    setJob(2);
    start();
    const auto began = std::chrono::steady_clock::now();
    // The installer client waits for the work, longer than a message's
    // usual 5 seconds.
    auto client = connect();
    ASSERT_TRUE(client);
    std::optional<Error> result;
    std::atomic<int> calls{0};
    QMTrustedInstallClient::installUsingJob(client, [&](std::optional<Error> e) {
        result = std::move(e);
        ++calls;
    });
    ASSERT_TRUE(runMainUntil([&] { return calls.load() > 0; }, 120s));
    // The text after << is evaluated only when the expectation fails, so an empty result is not
    // dereferenced.
    EXPECT_FALSE(result) << result->describe();
    std::printf("install took %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    // The copy shows something only if it ran clearly past the two-second time-out; on a faster
    // disk the test is skipped instead of passing without proof.
    if (std::chrono::steady_clock::now() - began < 2500ms)
        GTEST_SKIP() << "the copy was faster than the time-out";
    EXPECT_TRUE(fs::exists(lib("big")));
}

// --- After the request ----------------------------------------------------------

TEST_F(Vedur, FailedInstallLeavesTheAlias)
{
    writeManifest(manifest());
    ASSERT_TRUE(makeDirectories(lib("")));
    // The link may dangle: symlink() does not look at its target and read_symlink() returns the
    // text alone. The bundle is then made writable by everyone, which makes the install fail.
    ASSERT_EQ(::symlink("/old/Korvane.app", lib("Korvane.alias").c_str()), 0);
    ::chmod(bundle.c_str(), 0777);
    start();
    ASSERT_TRUE(install());
    EXPECT_EQ(fs::read_symlink(lib("Korvane.alias")).string(), "/old/Korvane.app");
}

TEST_F(Vedur, UninstallMovesTheBundleToTheConsoleUsersTrash)
{
    writeManifest(manifest());
    nobodyAtTheSeat();
    start();
    const std::string original = bundle;
    ASSERT_FALSE(uninstall(true));
    // The freedesktop layout: the item goes to "files" and a record of the same name plus
    // ".trashinfo" to "info".
    const std::string trash = dir.path() + "/home/.local/share/Trash";
    EXPECT_FALSE(fs::exists(original));
    EXPECT_TRUE(fs::exists(trash + "/files/Korvane.app/Contents/SharedSupport/korvaned"));
    // The helper is root, but the Trash must belong to the user, who could not empty it otherwise.
    EXPECT_EQ(statOf(trash).uid, 65534u);
    const std::string info = *readFileText(trash + "/info/Korvane.app.trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\n", 0), 0u) << info;
    EXPECT_NE(info.find("Path=" + original + "\n"), std::string::npos) << info;
    // Matches the century only, so the test does not depend on the clock.
    EXPECT_NE(info.find("DeletionDate=20"), std::string::npos) << info;
    EXPECT_EQ(statOf(trash + "/info/Korvane.app.trashinfo").uid, 65534u);

    // A second bundle of the same name gets a time-stamped name.
    makeBundle(original);
    writeManifest(manifest());
    // The first uninstall removed the job; the second needs it again.
    setJob(std::nullopt);
    ASSERT_FALSE(uninstall(true));
    EXPECT_FALSE(fs::exists(original));
    int named = 0;
    for (const auto &e : fs::directory_iterator(trash + "/files")) {
        const std::string name = e.path().filename().string();
        if (name != "Korvane.app") {
            ++named;
            // "Korvane 5.02.03 PM.app"
            EXPECT_TRUE(name.starts_with("Korvane ") && name.ends_with("M.app")
                        && name.find(':') == std::string::npos)
                << name;
            // The record has to follow the new name, or the item could not be matched to its
            // original path.
            EXPECT_TRUE(fs::exists(trash + "/info/" + name + ".trashinfo"));
        }
    }
    EXPECT_EQ(named, 1);
}

TEST_F(Vedur, BundleOnAnotherVolumeGoesToItsTrashFolder)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    ASSERT_TRUE(test::makeSparseImage(dir.file("vol.img"), 256 << 20));
    ASSERT_EQ(test::runCommand("mkfs.ext4 -q -F " + test::shellQuote(dir.file("vol.img"))).status,
              0);
    auto loop = test::LoopDevice::attach(dir.file("vol.img"));
    KR_SKIP_IF_FAILED(loop);
    const std::string mnt = dir.file("mnt");
    ASSERT_TRUE(makeDirectories(mnt));
    ASSERT_EQ(test::runCommand("mount " + loop->path() + " " + test::shellQuote(mnt)).status, 0);
    // Declared after `loop` and so destroyed before it: the volume is unmounted first and the
    // device detached afterwards, also when an assertion leaves the test early.
    struct Unmount
    {
        std::string at;
        ~Unmount() { test::runCommand("umount " + test::shellQuote(at)); }
    } unmount{mnt};

    makeBundle(mnt + "/Korvane.app");
    writeManifest(manifest());
    nobodyAtTheSeat();
    // A trash folder planted as a link is not followed.
    ASSERT_TRUE(makeDirectories(dir.file("elsewhere")));
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), (mnt + "/.Trash-65534").c_str()), 0);
    start();
    ASSERT_FALSE(ended(300ms));
    // The uninstall itself succeeds although the bundle stays where it is: a failed move to the
    // Trash is not reported as an error.
    ASSERT_FALSE(uninstall(true));
    EXPECT_TRUE(fs::exists(bundle));
    EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));

    ::unlink((mnt + "/.Trash-65534").c_str());
    setJob(std::nullopt);
    ASSERT_FALSE(uninstall(true));
    EXPECT_FALSE(fs::exists(bundle));
    const Stat trash = statOf(mnt + "/.Trash-65534");
    EXPECT_EQ(trash.uid, 65534u);
    // Open to its owner alone, since the volume may be reachable by other users.
    EXPECT_EQ(trash.mode, 0700u);
    EXPECT_TRUE(fs::exists(mnt + "/.Trash-65534/files/Korvane.app"));
    EXPECT_TRUE(fs::exists(mnt + "/.Trash-65534/info/Korvane.app.trashinfo"));
    // Done here and not left to TearDown(), which runs only after the unmount: a live helper might
    // still keep the volume busy.
    stop();
}

TEST_F(Vedur, BundleOnAVolumeMountedNosuidOrNodevGives88)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    // Must come before start(): the helper inherits the namespace and so sees the volumes mounted
    // later, while the rest of the system does not.
    Status privateMounts = test::usePrivateMountNamespace();
    ASSERT_TRUE(privateMounts) << privateMounts.error().describe();
    ASSERT_TRUE(test::makeSparseImage(dir.file("vol.img"), 64 << 20));
    ASSERT_EQ(test::runCommand("mkfs.ext4 -q -F " + test::shellQuote(dir.file("vol.img"))).status,
              0);
    auto loop = test::LoopDevice::attach(dir.file("vol.img"));
    KR_SKIP_IF_FAILED(loop);
    const std::string mnt = dir.file("mnt");
    ASSERT_TRUE(makeDirectories(mnt));
    start();
    // The files on such a volume (a removable medium, a user's volume the
    // daemon mounted) may carry any owner and mode their maker gave them.
    for (const char *option : {"nosuid", "nodev"}) {
        SCOPED_TRACE(option);
        ASSERT_EQ(test::runCommand("mount -o " + std::string(option) + " " + loop->path() + " "
                                   + test::shellQuote(mnt))
                      .status,
                  0);
        // Unmounts at the end of each round, so that the next one mounts the same volume with the
        // other option.
        struct Unmount
        {
            std::string at;
            ~Unmount() { test::runCommand("umount " + test::shellQuote(at)); }
        } unmount{mnt};
        makeBundle(mnt + "/Korvane.app");
        writeManifest(manifest());
        // Owner and mode of the bundle pass the path rule, so the 88 below can only come from the
        // mount options.
        ASSERT_TRUE(isTrustedPath(bundle, false));
        std::optional<Error> e = install();
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->isPosix(88)) << e->describe();
        EXPECT_FALSE(fs::exists(lib("korvaned")));
        EXPECT_FALSE(statOf(lib("Korvane.alias")).exists);
    }
    stop();
}

// --- Trust and URLs ----------------------------------------------------------------

TEST(VedurTrust, TrustedPathRule)
{
    KR_REQUIRE_ROOT();
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string folder = dir.file("a"), item = dir.file("a/item");
    ASSERT_TRUE(makeDirectories(folder));
    ASSERT_TRUE(writeFileAtomic(item, std::string("x"), 0644));
    // The starting point, which passes. The steps below change one thing at a time and undo it
    // where the next step needs that, so each refusal has a single cause.
    EXPECT_TRUE(isTrustedPath(item, false));
    ::chmod(folder.c_str(), 0775); // others in the group could swap the item
    EXPECT_FALSE(isTrustedPath(item, false));
    ::chmod(folder.c_str(), 01777); // sticky: the root-owned item stays put
    EXPECT_TRUE(isTrustedPath(item, false));
    ::chmod(item.c_str(), 0664);
    EXPECT_FALSE(isTrustedPath(item, false));
    ::chmod(item.c_str(), 0644);
    ::chown(item.c_str(), 65534, 0);
    EXPECT_FALSE(isTrustedPath(item, false));
    // The target is an ordinary system program, so it is the link itself that is refused.
    ASSERT_EQ(::symlink("/bin/true", dir.file("a/link").c_str()), 0);
    EXPECT_FALSE(isTrustedPath(dir.file("a/link"), false));
    EXPECT_FALSE(isTrustedPath("relative", false));
}

TEST(VedurTrust, FileURLs)
{
    // "%20" decodes to a space and the final slash goes, so the first case gives "/a
    // b/Korvane.app". "localhost" counts as no host, and ".." is resolved. "%00" is refused
    // because a C path would end there, and "%2" because a digit is missing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"file:///a%20b/Korvane.app/", "/a b/Korvane.app"},
        {"file://localhost/x", "/x"},
        {"file:///a/../b", "/b"},
        {"file:///a%00b", std::nullopt},
        {"file:///a%2", std::nullopt},
        {"http://host/x", std::nullopt},
        {"/plain/path", std::nullopt},
    };
    for (const auto &[url, path] : cases)
        EXPECT_EQ(pathForFileURL(url), path) << url;
    // There and back for what needs escaping: the two UTF-8 bytes of an accented letter, a space,
    // and "#", which would otherwise start a fragment. The folder's final slash is dropped again.
    EXPECT_EQ(pathForFileURL(fileURLForPath("/t\xc3\xa9st #1", true)), "/t\xc3\xa9st #1");
}

// --- Outside checks ----------------------------------------------------------------

TEST(VedurOutside, EmbeddedInformationCarriesTheVersion)
{
    KR_REQUIRE_PROGRAM("objcopy");
    test::TempDir dir;
    const std::string out = dir.file("info.plist");
    // The last argument gives objcopy an output file of its own; without it the tool would rewrite
    // the built helper in place.
    ASSERT_EQ(test::runCommand("objcopy --dump-section __info_plist=" + test::shellQuote(out) + " "
                               + test::shellQuote(KR_VEDUR) + " " + test::shellQuote(dir.file("x")))
                  .status,
              0);
    // Python's parser reads the section independently of embeddedBundleVersion(), which is checked
    // against the same file below.
    const test::CommandResult r = test::runCommand(
        "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
        "print(d[\"CFBundleVersion\"], d[\"CFBundleIdentifier\"])' "
        + test::shellQuote(out));
    EXPECT_EQ(r.status, 0) << r.err;
    // Holds the version literally, so it has to change together with the helper's.
    EXPECT_EQ(r.out, "1.0.3 com.quenmoor.Korvane.vedur\n");
    EXPECT_EQ(embeddedBundleVersion(KR_VEDUR), "1.0.3");
}

TEST(VedurOutside, SystemdAcceptsTheUnitFiles)
{
    KR_REQUIRE_PROGRAM("systemd-analyze");
    test::TempDir dir;
    for (const char *kind : {".service", ".socket"}) {
        std::string text = *readFileText(std::string(KR_VEDUR_UNITS) + "/" + kLabel + kind);
        // With this tree's paths.
        const std::string installed = KR_VEDUR_INSTALLED;
        // systemd-analyze checks that the program of a service exists, and the installed path need
        // not exist on a build machine. A unit that does not name the path is used unchanged.
        if (size_t at = text.find(installed); at != std::string::npos)
            text.replace(at, installed.size(), KR_VEDUR);
        // The units keep their real names, because a socket finds its service by name.
        ASSERT_TRUE(writeFileAtomic(dir.file(std::string(kLabel) + kind), text));
    }
    const test::CommandResult r = test::runCommand(
        "cd " + test::shellQuote(dir.path()) + " && systemd-analyze verify --man=no "
        + std::string(kLabel) + ".socket " + kLabel + ".service");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Warnings can be printed without changing the exit status. Only lines with this label count,
    // as the tool may also complain about other units on the machine.
    EXPECT_EQ(r.err.find(kLabel), std::string::npos) << r.err;
}

} // namespace
} // namespace kr
