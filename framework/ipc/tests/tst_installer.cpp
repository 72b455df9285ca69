// The installer client against a fake job manager, a fake authority and a
// helper service in this process; the embedded version reader; the systemd
// job manager with a recording systemctl.

#include "framework/ipc/embeddedinfo.h"
#include "framework/ipc/smjobclient.h"
#include "ipctest.h"
#include "platform/fileio.h"
#include "platform/plist.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kr {
namespace {

using namespace std::chrono_literals;
using test::kTestService;

// Makes a program carrying an information property list with `version`.
std::string makeHelper(const std::string &dir, const std::string &name, const std::string &version)
{
    // The list is named after the helper, so two helpers made in one folder, such as
    // installed-current and installed-old, do not overwrite each other's list.
    const std::string plist = dir + "/" + name + ".Info.plist";
    EXPECT_TRUE(
        writeFileAtomic(plist,
                        *encodeXmlPlist(Value::dictionary({{"CFBundleIdentifier", kTestService},
                                                           {"CFBundleVersion", Value(version)}}))));
    const std::string out = dir + "/" + name;
    // objcopy copies /bin/true and adds the list as a section of its own, so the result is still a
    // runnable program. The 2>&1 folds its complaints into r.output, which the check below prints
    // on failure.
    const test::CommandResult r
        = test::runCommand("objcopy --add-section __info_plist=" + test::shellQuote(plist)
                           + " /bin/true " + test::shellQuote(out) + " 2>&1");
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns a string.
    EXPECT_EQ(r.status, 0) << r.output;
    return out;
}

TEST(EmbeddedInfo, ReadsTheVersionAndRefusesOtherFiles)
{
    test::TempDir dir;
    const std::string helper = makeHelper(dir.path(), "helper", "3.2.1");
    EXPECT_EQ(embeddedBundleVersion(helper), "3.2.1");
    // A sound program without the section must answer ENOENT in particular, so a caller can tell
    // "no list" from other errors.
    EXPECT_TRUE(embeddedInfoPlist("/bin/true").error().isPosix(ENOENT));

    // Truncated and damaged copies are refused, never trusted or crashed on.
    std::string bytes = *readFileText(helper);
    // The lengths run from an empty file, through a piece of the header, to half the program. The
    // `keep` in the message names the length that failed.
    for (size_t keep : {size_t(0), size_t(16), size_t(64), bytes.size() / 2}) {
        ASSERT_TRUE(writeFileAtomic(dir / "cut", bytes.substr(0, keep)));
        EXPECT_FALSE(embeddedInfoPlist(dir / "cut")) << keep;
    }
    // Each pass damages two neighbouring bytes within the first 64 and starts from a fresh copy of
    // the good program, so the damage does not add up and a failure points to one offset.
    for (size_t at : {size_t(0x28), size_t(0x3c), size_t(0x3e)}) {
        std::string bad = bytes;
        bad[at] = char(0xff);
        bad[at + 1] = char(0x7f);
        ASSERT_TRUE(writeFileAtomic(dir / "bad", bad));
        EXPECT_FALSE(embeddedInfoPlist(dir / "bad")) << at;
    }
}

// A helper service that records what it is asked.
class Installer : public ::testing::Test
{
protected:
    // The bundle's helper has version 2.0 and is the one that installed jobs are compared with:
    // `current` matches it and `old`, at 1.0, does not. The environment is set before a test can
    // connect, since the client calls in the tests are not given the fakes directly.
    void SetUp() override
    {
        bundle = dir / "Korvane.app";
        ASSERT_TRUE(makeDirectories(bundle + "/Contents/Library/LaunchServices"));
        makeHelper(bundle + "/Contents/Library/LaunchServices", kTestService, "2.0");
        current = makeHelper(dir.path(), "installed-current", "2.0");
        old = makeHelper(dir.path(), "installed-old", "1.0");
        jobs = std::make_shared<QMFakeJobManager>(dir / "jobs");
        authority = std::make_shared<QMFakeAuthority>();
        QMInstallerEnvironment env;
        env.bundlePath = bundle;
        env.productName = "Korvane";
        env.jobManager = jobs;
        env.authority = authority;
        env.activateApplication = [this] { ++activations; };
        setInstallerEnvironment(env);

        // Plays the installed helper: it records each message, then answers with "QMresponse"
        // unless told otherwise. Tests steer it through `failWith` and `silent`, which they change
        // between requests.
        service = QMIPCConnection::serviceConnnectionWithName(
            kTestService, std::nullopt, [this](QMIPCMessage::Ptr m) {
                if (!m)
                    return;
                {
                    // The lock covers just the recording. It is released before the reply goes
                    // out, so a test that is woken by the reply can read `received` at once.
                    std::lock_guard lock(mutex);
                    received.push_back(m);
                }
                const std::string type = m->type().value_or("");
                // A "removeSelf_" message is recorded but gets no answer, so the client must be
                // able to go on without one. With `silent` set, the same happens to every request,
                // which lets it run into its time-out.
                if (type == "removeSelf_" || silent)
                    return;
                auto reply = QMIPCMessage::replyToMessage(*m, "QMresponse");
                // The error travels inside an ordinary reply, so the client sees a helper that
                // answered with a failure and not a lost connection.
                if (failWith)
                    reply->setError(*failWith);
                if (auto c = m->connection())
                    c->sendMessage(*reply);
            });
        ASSERT_TRUE(service);
        service->setAerrorHandler(QMIPCServiceNameTagCodec::codecBlock(kTestService));
    }
    // The environment outlives a single test, and its activation callback captures this fixture.
    // Putting back an empty one here, before the members are destroyed, keeps that callback from
    // reaching a dead object.
    void TearDown() override { setInstallerEnvironment(QMInstallerEnvironment{}); }

    // A failed ASSERT here leaves just this function; the calling test records the failure and
    // carries on.
    void installJob(const Value &job) { ASSERT_TRUE(jobs->setJobDictionary(kTestService, job)); }
    // The program path is the first element of ProgramArguments, which is where the tests read the
    // executable from as well.
    Value jobWith(const std::string &executable)
    {
        return Value::dictionary(
            {{"Label", kTestService}, {"ProgramArguments", Value::array({Value(executable)})}});
    }
    std::vector<std::string> receivedTypes()
    {
        // Messages are recorded on the service's side while the test runs, so the types are copied
        // out under the lock. A message without a type counts as an empty string.
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto &m : received)
            out.push_back(m->type().value_or(""));
        return out;
    }
    // Turns the callback into a plain return value by running the main loop until it comes, for at
    // most 10 seconds. A null result means that no client was given.
    std::shared_ptr<QMSMJobClient> connect()
    {
        std::shared_ptr<QMSMJobClient> client;
        std::atomic<int> calls{0};
        QMSMJobClient::connectToPrivilegedServiceNamed(kTestService,
                                                       [&](std::shared_ptr<QMSMJobClient> c) {
                                                           // The client is stored before the counter goes up,
                                                           // so whoever sees a count above zero also sees the
                                                           // client.
                                                           client = std::move(c);
                                                           ++calls;
                                                       });
        EXPECT_TRUE(test::runMainUntil([&] { return calls.load() > 0; }, 10s));
        EXPECT_EQ(calls.load(), 1);
        return client;
    }
    // Runs one install or uninstall request to its end. An empty result means success, which is
    // why tests write EXPECT_FALSE(run(...)) for the good case.
    std::optional<Error> run(const std::function<void(QMTrustedInstallClient::Completion)> &send)
    {
        std::optional<Error> result;
        std::atomic<int> calls{0};
        send([&](std::optional<Error> e) {
            result = std::move(e);
            ++calls;
        });
        EXPECT_TRUE(test::runMainUntil([&] { return calls.load() > 0; }, 15s));
        // Keeps the loop turning for another 50 ms, so a completion that is wrongly called twice
        // shows up in the count below.
        test::runMainUntil([] { return false; }, 50ms);
        EXPECT_EQ(calls.load(), 1);
        return result;
    }

    // Members are built in this order and destroyed in reverse, so both folders exist before the
    // fakes and the service use them and go away after them.
    test::ServiceFolder folder;
    test::TempDir dir;
    std::string bundle, current, old;
    std::shared_ptr<QMFakeJobManager> jobs;
    std::shared_ptr<QMFakeAuthority> authority;
    std::atomic<int> activations{0};
    QMIPCConnection::Ptr service;
    std::mutex mutex;
    std::vector<QMIPCMessage::Ptr> received;
    std::optional<Error> failWith;
    std::atomic<bool> silent{false};
};

// Installed 2.0 equals bundled 2.0, so connecting must have no side effects: no prompt, no bless
// and no message to the helper.
TEST_F(Installer, SameVersionIsUsedWithoutAPrompt)
{
    installJob(jobWith(current));
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->name(), kTestService);
    EXPECT_TRUE(authority->prompts().empty());
    EXPECT_EQ(jobs->blessCount(), 0);
    EXPECT_TRUE(receivedTypes().empty());
}

// Installed 1.0 differs from bundled 2.0, so the whole replacement runs: one "removeSelf_"
// message, one prompt, one bless and one activation of the application.
TEST_F(Installer, OtherVersionIsToldToRemoveItselfThenBlessedOnce)
{
    installJob(jobWith(old));
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(receivedTypes(), std::vector<std::string>{"removeSelf_"});
    const auto prompts = authority->prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].right, "com.apple.ServiceManagement.blesshelper");
    EXPECT_EQ(prompts[0].text, "Install Korvane\n\n");
    EXPECT_EQ(jobs->blessCount(), 1);
    EXPECT_EQ(activations.load(), 1);
    // The blessed job runs the bundle's helper.
    std::optional<Value> job = jobs->copyJobDictionary(kTestService);
    ASSERT_TRUE(job);
    EXPECT_EQ(embeddedBundleVersion((*job)["ProgramArguments"].at(0).asString()), "2.0");
    EXPECT_TRUE(QMSMJobClient::isBlessedJobInstalled(kTestService));
}

// Without a program path there is no version to compare, so the job is replaced as if outdated,
// but the helper is not told to remove itself.
TEST_F(Installer, JobWithoutProgramArgumentsIsBlessedWithoutRemoveSelf)
{
    installJob(Value::dictionary({{"Label", kTestService}}));
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_TRUE(receivedTypes().empty());
    EXPECT_EQ(authority->prompts().size(), 1u);
    EXPECT_EQ(jobs->blessCount(), 1);
}

// blessCount counts failed attempts too and runs on through the test: 0 after the refused
// approval, 2 after two failures, then one failure and one success make 4.
TEST_F(Installer, RefusedApprovalOrFailedBlessGivesNoClient)
{
    authority->setGrant(false);
    EXPECT_FALSE(connect());
    EXPECT_EQ(jobs->blessCount(), 0);

    authority->setGrant(true);
    jobs->failBlesses(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connect());
    EXPECT_EQ(jobs->blessCount(), 2); // one retry
    // The lower bound shows that the second attempt comes after a pause and not straight away.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    jobs->failBlesses(1);
    EXPECT_TRUE(connect());
    EXPECT_EQ(jobs->blessCount(), 4);
}

TEST_F(Installer, InstallReportsTheHelpersAnswer)
{
    installJob(jobWith(current));
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_FALSE(run([&](auto done) { QMTrustedInstallClient::installUsingJob(client, done); }));
    {
        std::lock_guard lock(mutex);
        // Exactly one message, because connecting to a helper of the same version sent none.
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0]->type(), "QMinstall");
        EXPECT_EQ(received[0]->objectForKey("QMurl"), Value("file://" + bundle + "/"));
    }
    // The domain, code and message must all survive the trip through the reply unchanged, so the
    // user sees the helper's own reason.
    failWith = Error::make("com.quenmoor.Korvane.vedur", 13, "The bundle is not trusted.");
    std::optional<Error> e
        = run([&](auto done) { QMTrustedInstallClient::installUsingJob(client, done); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, "com.quenmoor.Korvane.vedur");
    EXPECT_EQ(e->code, 13);
    EXPECT_EQ(e->message, "The bundle is not trusted.");
}

TEST_F(Installer, NoReplyGivesPosixError72)
{
    installJob(jobWith(current));
    auto client = connect();
    ASSERT_TRUE(client);
    silent = true;
    // The time-out of 0.3 seconds is far below the 15 seconds that run() waits, so the completion
    // comes from the client's time-out and not from the test giving up.
    client->connection()->setTimeout(0.3);
    std::optional<Error> e
        = run([&](auto done) { QMTrustedInstallClient::installUsingJob(client, done); });
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isPosix(72));
}

TEST_F(Installer, UninstallSuccessRemovesTheJobAndFailureLeavesIt)
{
    installJob(jobWith(current));
    auto client = connect();
    ASSERT_TRUE(client);

    // The helper is asked first. When it reports an error, the client stops there: the job stays
    // installed and the user is not prompted.
    failWith = Error::make("com.quenmoor.Korvane.vedur", 5, "busy");
    std::optional<Error> e
        = run([&](auto done) { QMTrustedInstallClient::uninstallUsingJob(client, true, done); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 5);
    EXPECT_TRUE(jobs->copyJobDictionary(kTestService));
    EXPECT_TRUE(authority->prompts().empty());

    failWith.reset();
    EXPECT_FALSE(
        run([&](auto done) { QMTrustedInstallClient::uninstallUsingJob(client, false, done); }));
    EXPECT_FALSE(jobs->copyJobDictionary(kTestService));
    const auto prompts = authority->prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].right, "com.apple.ServiceManagement.daemons.modify");
    EXPECT_EQ(prompts[0].text, "Uninstall Korvane\n\n");
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 2u);
    // The second argument of uninstallUsingJob reaches the helper as "QMuninstallHost": true in
    // the failed first request, false in the second.
    EXPECT_EQ(received[0]->objectForKey("QMuninstallHost"), Value(true));
    EXPECT_EQ(received[1]->objectForKey("QMuninstallHost"), Value(false));
}

TEST(InstallerURL, BundlePathsBecomeFileURLs)
{
    EXPECT_EQ(QMTrustedInstallClient::bundleURL("/opt/Korvane.app"), "file:///opt/Korvane.app/");
    // The space becomes %20 while the slashes stay as separators, and a closing slash marks the
    // bundle as a folder.
    EXPECT_EQ(QMTrustedInstallClient::bundleURL("/home/al/My Apps/Korvane.app"),
              "file:///home/al/My%20Apps/Korvane.app/");
}

TEST(PolkitAuthority, RootNeedsNoApproval)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "checks the root path of the real authority";
    QMPolkitAuthority authority;
    std::string reason;
    std::optional<QMAuthorization> auth
        = authority.obtainRight(QMSMJobClient::kBlessRight, "Install Korvane\n\n", reason);
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->privilegedPrefix.empty());
}

TEST(SystemdJobManager, ADismissedPromptAnswersCanceled)
{
    // pkexec stands in as a prefix that ends as pkexec does: 126 when the
    // user dismissed the prompt, 127 when the authority refused.
    test::TempDir dir;
    QMSystemdJobManager::Options options;
    // /bin/true accepts any arguments and succeeds, so a failure in this test can come from the
    // authorization prefix alone.
    options.systemctl = "/bin/true";
    options.unitFolder = dir / "units";
    options.installFolder = dir / "helpers";
    options.socketFolder = dir / "sockets";
    QMSystemdJobManager manager(options);
    const std::string helper = makeHelper(dir.path(), "helper", "2.0");
    struct Case
    {
        int status;
        int code;
    };
    for (const Case c : {Case{126, kAuthorizationCanceled}, Case{127, 127}, Case{1, 1}}) {
        // After -c, the shell takes "pkexec" as its $0 and anything appended later as positional
        // parameters. The script ignores them and ends with the chosen status, so the appended
        // command does not run.
        QMAuthorization auth{QMSMJobClient::kBlessRight,
                             "",
                             {"/bin/sh", "-c", "exit " + std::to_string(c.status), "pkexec"}};
        // 126 must turn into kAuthorizationCanceled, while 127 and 1 are passed on as they are.
        Status blessed = manager.blessJob(kTestService, helper, auth);
        ASSERT_FALSE(blessed) << c.status;
        EXPECT_EQ(blessed.error().code, c.code) << c.status;
    }
    EXPECT_FALSE(manager.copyJobDictionary(kTestService)) << "nothing was installed";
}

TEST_F(Installer, ADismissedPromptIsNotAskedAgain)
{
    // Two failures are queued, but a cancellation must use up just one, so blessCount ends at 1.
    // Other failures get a second attempt.
    jobs->failBlesses(2, kAuthorizationCanceled);
    std::shared_ptr<QMSMJobClient> client;
    // Starts at a value other than the expected one, so the check below cannot pass unless the
    // callback set it.
    std::atomic<int> failure{1};
    std::atomic<int> calls{0};
    QMSMJobClient::connectToPrivilegedServiceNamed(kTestService,
                                                   [&](std::shared_ptr<QMSMJobClient> c, int why) {
                                                       client = std::move(c);
                                                       failure = why;
                                                       ++calls;
                                                   });
    ASSERT_TRUE(test::runMainUntil([&] { return calls.load() > 0; }, 10s));
    EXPECT_FALSE(client);
    EXPECT_EQ(failure.load(), kAuthorizationCanceled);
    EXPECT_EQ(jobs->blessCount(), 1);
}

TEST(SystemdJobManager, BlessWritesUnitsAndRemoveTakesThemAway)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the job manager's script hands the helper to root";
    test::TempDir dir;
    const std::string log = dir / "systemctl.log";
    const std::string systemctl = dir / "systemctl";
    // This systemctl does nothing but append its arguments to the log, one line per call, which
    // lets the test check both the commands and their order.
    ASSERT_TRUE(writeFileAtomic(systemctl, "#!/bin/sh\necho \"$*\" >>" + log + "\n", 0755));
    QMSystemdJobManager::Options options;
    options.systemctl = systemctl;
    options.unitFolder = dir / "units";
    options.installFolder = dir / "helpers";
    options.socketFolder = "/run/korvaned";
    QMSystemdJobManager manager(options);
    const std::string helper = makeHelper(dir.path(), "helper", "2.0");
    // An empty prefix means the commands run directly, which works here because the test already
    // runs as root.
    QMAuthorization auth{QMSMJobClient::kBlessRight, "", {}};

    EXPECT_FALSE(manager.copyJobDictionary(kTestService));
    ASSERT_TRUE(manager.blessJob(kTestService, helper, auth));
    const std::string installed = dir / ("helpers/" + std::string(kTestService));
    struct stat st;
    ASSERT_EQ(::stat(installed.c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits along with the permissions, so the helper
    // must have none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(embeddedBundleVersion(installed), "2.0");
    const std::string socketUnit
        = *readFileText(dir / ("units/" + std::string(kTestService) + ".socket"));
    EXPECT_NE(socketUnit.find("ListenStream=/run/korvaned/" + std::string(kTestService) + ".sock"),
              std::string::npos);
    std::optional<Value> job = manager.copyJobDictionary(kTestService);
    ASSERT_TRUE(job);
    EXPECT_EQ((*job)["ProgramArguments"], Value::array({Value(installed)}));
    // The whole log is compared, so the order counts: systemd must reload its units before it can
    // enable the new socket.
    EXPECT_EQ(*readFileText(log),
              "daemon-reload\nenable --now " + std::string(kTestService) + ".socket\n");

    ASSERT_TRUE(manager.removeJob(kTestService, auth));
    EXPECT_FALSE(manager.copyJobDictionary(kTestService));
    EXPECT_NE(readFileText(log)->find("disable --now --no-block"), std::string::npos);
    // The job is already gone, so a second removal must report an error and not succeed quietly.
    EXPECT_FALSE(manager.removeJob(kTestService, auth));

    // A failing step is reported, with what the step said.
    ASSERT_TRUE(
        writeFileAtomic(systemctl, std::string("#!/bin/sh\necho no bus >&2\nexit 1\n"), 0755));
    Status failed = manager.blessJob(kTestService, helper, auth);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("no bus"), std::string::npos);
}

} // namespace
} // namespace kr
