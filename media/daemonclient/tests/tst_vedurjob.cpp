// Installing and removing the daemon through the installer helper, against
// a helper service in this process, a fake job manager and a fake authority.

#include "framework/ipc/connection.h"
#include "framework/ipc/smjobclient.h"
#include "media/daemonclient/helperlaunch.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "platform/runloop.h"
#include "tests/support/command.h"
#include "tests/support/tempdir.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace kr {
namespace {

using namespace std::chrono_literals;

const char *kTestService = "com.quenmoor.Korvane.vedurjobtest";

// The helper's socket lives in a folder of the test's own.
class ServiceFolder
{
public:
    ServiceFolder() { QMIPCConnection::setServiceFolder(m_dir.path()); }
    ~ServiceFolder() { QMIPCConnection::setServiceFolder({}); }

private:
    test::TempDir m_dir;
};

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// timeout. Each turn of the run loop is asked to last at most 20 ms, which bounds how late a
// change made on another thread is noticed.
bool runMainUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        RunLoop::main().runOnce(20ms);
    }
    return true;
}

// Each test starts with an installed job whose program is the bundle's own helper, and with a
// service in this process that plays that helper. The service notes what it is asked in types and
// trash, and answers with failCode.
class VedurJob : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string bundle = dir.file("Korvane.app");
        const std::string services = bundle + "/Contents/Library/LaunchServices";
        ASSERT_TRUE(makeDirectories(services));
        // The installed job runs the bundle's own helper: same version, no
        // approval needed.
        const std::string plist = dir.file("helper.plist");
        ASSERT_TRUE(
            writeFileAtomic(plist,
                            *encodeXmlPlist(Value::dictionary({{"CFBundleIdentifier", kTestService},
                                                               {"CFBundleVersion", "3.0"}}))));
        const std::string helper = services + "/" + kTestService;
        // A copy of /bin/true with the property list added as a section gives a real executable
        // that carries an identifier and a version.
        const auto made
            = test::runCommand("objcopy --add-section __info_plist=" + test::shellQuote(plist)
                               + " /bin/true " + test::shellQuote(helper) + " 2>&1");
        ASSERT_EQ(made.status, 0) << made.out;
        jobs = std::make_shared<QMFakeJobManager>(dir.file("jobs"));
        ASSERT_TRUE(jobs->setJobDictionary(
            kTestService,
            Value::dictionary(
                {{"Label", kTestService}, {"ProgramArguments", Value::array({Value(helper)})}})));
        QMInstallerEnvironment env;
        env.bundlePath = bundle;
        env.productName = "Korvane";
        env.jobManager = jobs;
        env.authority = std::make_shared<QMFakeAuthority>();
        env.activateApplication = [] {};
        // The environment is shared by the whole process, so TearDown puts a default one back for
        // later tests.
        setInstallerEnvironment(env);

        service = QMIPCConnection::serviceConnnectionWithName(
            kTestService, std::nullopt, [this](QMIPCMessage::Ptr m) {
                if (!m)
                    return;
                types.push_back(m->type().value_or(""));
                trash.push_back(m->objectForKey("QMuninstallHost").toBool());
                auto reply = QMIPCMessage::replyToMessage(*m, "QMresponse");
                // Read when a message arrives, so a test can change the outcome between two runs
                // without building the service again.
                if (failCode)
                    reply->setError(Error::make("com.quenmoor.Korvane.vedur", failCode, "refused"));
                if (auto c = m->connection())
                    c->sendMessage(*reply);
            });
        ASSERT_TRUE(service);
        service->setAerrorHandler(QMIPCServiceNameTagCodec::codecBlock(kTestService));
    }
    void TearDown() override { setInstallerEnvironment(QMInstallerEnvironment{}); }

    // Runs the blocking job on its own thread while this one serves the
    // helper's side.
    int run(const std::string &name, bool moveToTrash, bool uninstall)
    {
        // The job blocks until the helper replies, and that reply is produced by this thread's run
        // loop. Called directly here, it would wait for a handler that never gets to run.
        auto job = std::async(std::launch::async,
                              [=] { return runVedurJob(name, moveToTrash, uninstall); });
        EXPECT_TRUE(
            runMainUntil([&] { return job.wait_for(0ms) == std::future_status::ready; }, 15s));
        return job.get();
    }

    // Declared first and so destroyed last: the service connection is gone before the service
    // folder is reset and its directory removed.
    ServiceFolder folder;
    test::TempDir dir;
    std::shared_ptr<QMFakeJobManager> jobs;
    QMIPCConnection::Ptr service;
    std::vector<std::string> types;
    std::vector<bool> trash;
    int failCode = 0;
};

// The code in the helper's reply becomes the job's own result, 13 here, and a reply without an
// error gives 0. All four runs must reach the helper, so trash[3] belongs to the last one.
TEST_F(VedurJob, InstallAndUninstallAnswerTheHelpersOutcome)
{
    EXPECT_EQ(run(kTestService, false, false), 0);
    failCode = 13;
    EXPECT_EQ(run(kTestService, false, false), 13);
    EXPECT_EQ(run(kTestService, true, true), 13);
    failCode = 0;
    EXPECT_EQ(run(kTestService, true, true), 0);
    ASSERT_EQ(types.size(), 4u);
    EXPECT_EQ(types[0], "QMinstall");
    EXPECT_EQ(trash[3], true) << "the move-to-trash flag reaches the helper";
}

TEST_F(VedurJob, AnUnreachableHelperGives57)
{
    EXPECT_EQ(run("com.quenmoor.Korvane.nosuchhelper", false, false), 57);
}

TEST_F(VedurJob, ADismissedAdministratorPromptIsTheUsersCancel)
{
    // No job yet: the helper must be blessed first, and the user dismisses
    // the prompt. It is not asked again.
    ASSERT_TRUE(jobs->removeJob(kTestService, QMAuthorization{}));
    // Two failures are prepared although one attempt is expected: a second attempt would fail as
    // well and show up as a bless count of 2.
    jobs->failBlesses(2, kAuthorizationCanceled);
    EXPECT_EQ(run(kTestService, true, true), kAuthorizationCanceled);
    EXPECT_EQ(jobs->blessCount(), 1);
    EXPECT_TRUE(types.empty()) << "nothing reached the helper";

    // Any other failure of the blessing stays an unreachable helper.
    jobs->failBlesses(2, 0);
    EXPECT_EQ(run(kTestService, false, true), 57);
}

} // namespace
} // namespace kr
