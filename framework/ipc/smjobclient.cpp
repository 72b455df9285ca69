/*
 * Gets a privileged helper running at the version shipped in the application's bundle, connects to
 * it and sends it install and uninstall requests. QMSMJobClient first compares the installed
 * helper with the bundled one, asks an outdated one to remove itself, installs the bundled one if
 * needed and then opens the connection that it owns. QMTrustedInstallClient sends its messages
 * over that connection and turns each answer into an optional error. The job manager, the
 * authority and the bundle path come from one shared environment, which can be replaced. Much of
 * the work blocks on pauses and authorization, so connecting runs on the global queue.
 */
#include "framework/ipc/smjobclient.h"

#include "framework/bundleinfo.h"
#include "framework/ipc/embeddedinfo.h"
#include "framework/ipc/ipclog.h"
#include "platform/hooks.h"
#include "platform/paths.h"
#include "platform/queue.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace kr {

namespace {

// Guards g_env, which is filled on first use unless setInstallerEnvironment() came earlier.
std::mutex g_envMutex;
std::optional<QMInstallerEnvironment> g_env;

// A pause that resumes after signals (sleep_for retries nanosleep).
void pause(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string helperInBundle(const QMInstallerEnvironment &env, const std::string &name)
{
    return env.bundlePath + "/Contents/Library/LaunchServices/" + name;
}

} // namespace

QMInstallerEnvironment QMInstallerEnvironment::defaultEnvironment()
{
    QMInstallerEnvironment env;
    if (auto main = QMBundleInfo::mainBundle()) {
        env.bundlePath = main->bundlePath();
        env.productName = main->infoString("CFBundleName");
    }
    // Without a bundle name the folder name serves, so "Foo.app" gives "Foo".
    if (env.productName.empty()) {
        env.productName = paths::baseName(env.bundlePath);
        if (env.productName.ends_with(".app"))
            env.productName.resize(env.productName.size() - 4);
    }
    env.jobManager = std::make_shared<QMSystemdJobManager>();
    env.authority = std::make_shared<QMPolkitAuthority>();
    return env;
}

void setInstallerEnvironment(QMInstallerEnvironment environment)
{
    std::lock_guard lock(g_envMutex);
    g_env = std::move(environment);
}

QMInstallerEnvironment installerEnvironment()
{
    std::lock_guard lock(g_envMutex);
    // The default is built with the mutex held, so defaultEnvironment() must not call back into
    // this function. Callers get a copy and keep a consistent environment even if it is replaced
    // meanwhile.
    if (!g_env)
        g_env = QMInstallerEnvironment::defaultEnvironment();
    return *g_env;
}

// --- QMSMJobClient ------------------------------------------------------------

QMSMJobClient::QMSMJobClient(std::string name, QMIPCConnection::Ptr connection)
    : m_name(std::move(name))
    , m_connection(std::move(connection))
{}

QMSMJobClient::~QMSMJobClient()
{
    // The client owns its connection: dropping the last reference to the client closes it, even if
    // others still hold the connection.
    if (m_connection)
        m_connection->close();
}

std::string QMSMJobClient::promptText(const char *format)
{
    std::string text = localizedString(format);
    // Only the first "%@" is filled in, after translation, so a translation may put the product
    // name wherever it likes.
    if (const size_t at = text.find("%@"); at != std::string::npos)
        text.replace(at, 2, installerEnvironment().productName);
    return text + "\n\n";
}

QMIPCConnection::Ptr QMSMJobClient::taggedConnection(const std::string &name)
{
    QMIPCConnection::Ptr c = QMIPCConnection::connectionWithServiceName(name);
    // Set before the connection is handed out, so the callers' messages are sent with the codec
    // for this service name in place.
    if (c)
        c->setAerrorHandler(QMIPCServiceNameTagCodec::codecBlock(name));
    return c;
}

void QMSMJobClient::connectToPrivilegedServiceNamed(
    const std::string &name, std::function<void(std::shared_ptr<QMSMJobClient>)> completion)
{
    // Drops the failure code; a caller that must tell a cancelled authorization from other
    // failures uses the other overload.
    connectToPrivilegedServiceNamed(
        name, [completion = std::move(completion)](std::shared_ptr<QMSMJobClient> client, int) {
            if (completion)
                completion(std::move(client));
        });
}

void QMSMJobClient::connectToPrivilegedServiceNamed(
    const std::string &name,
    std::function<void(std::shared_ptr<QMSMJobClient>, int failure)> completion)
{
    Queue::global().async([name, completion = std::move(completion)] {
        QMIPCConnection::Ptr connection;
        if (isBlessedJobInstalled(name))
            connection = taggedConnection(name);
        // Reached without a connection both when the helper is missing or outdated and when a
        // current one does not answer; either way it is installed afresh.
        if (!connection) {
            int failure = 0;
            if (!installBlessedJobWithName(name, &failure)) {
                // The failure is kAuthorizationCanceled if blessing was cancelled, and stays 0 for
                // other causes.
                if (completion)
                    completion(nullptr, failure);
                return;
            }
            // Gives the new helper a moment to start listening; the connection is tried just once
            // after this.
            pause(0.2);
            connection = taggedConnection(name);
            if (!connection) {
                if (completion)
                    completion(nullptr, 0);
                return;
            }
        }
        // The helper's requests copy or remove the daemon and its tools.
        connection->setTimeout(QMTrustedInstallClient::kWorkTimeout);
        auto client = std::make_shared<QMSMJobClient>(name, std::move(connection));
        try {
            // The local reference goes away when this block ends, so a completion that wants to go
            // on using the client has to keep it, or the connection closes. What the completion
            // throws is logged and goes no further.
            if (completion)
                completion(client, 0);
        } catch (...) {
            ipcLogCaughtException(10);
        }
    });
}

// More than a query: on a version mismatch it tells the running helper to remove itself and blocks
// for a second. True means the same version is installed, not that the helper answers.
bool QMSMJobClient::isBlessedJobInstalled(const std::string &name)
{
    const QMInstallerEnvironment env = installerEnvironment();
    if (!env.jobManager)
        return false;
    std::optional<Value> job = env.jobManager->copyJobDictionary(name);
    if (!job)
        return false;
    // The first program argument is the path of the installed helper, whose embedded version is
    // read below.
    const Value &arguments = (*job)["ProgramArguments"];
    if (!arguments.isArray() || arguments.size() == 0 || !arguments.at(0).isString())
        return false;
    const std::string bundleVersion = embeddedBundleVersion(helperInBundle(env, name));
    const std::string installedVersion = embeddedBundleVersion(arguments.at(0).asString());
    // An unreadable version is empty, and two empty strings would compare equal, so an installed
    // helper without a version counts as outdated.
    if (!installedVersion.empty() && installedVersion == bundleVersion)
        return true;

    // Another version: ask the running helper to delete itself.
    if (QMIPCConnection::Ptr c = taggedConnection(name)) {
        // The message is sent asynchronously and no reply is awaited. The pause gives it time to
        // leave before close(), and the time-out keeps the write within that same second.
        c->setTimeout(1.0);
        c->sendMessage(*QMIPCMessage::messageWithType(kRemoveSelfType));
        pause(1.0);
        c->close();
    }
    return false;
}

std::optional<QMAuthorization> QMSMJobClient::authRefWithRight(const std::string &right,
                                                               const std::string &prompt)
{
    const QMInstallerEnvironment env = installerEnvironment();
    // Stays in the log line if the environment has no authority to ask.
    std::string reason = "no authority";
    std::optional<QMAuthorization> auth;
    if (env.authority)
        auth = env.authority->obtainRight(right, prompt, reason);
    if (!auth)
        ipcLogf(15, "Failed to get right %s: %s", right.c_str(), reason.c_str());
    return auth;
}

// Obtains the right, then has the job manager install the bundled helper. `failure` is written
// only when the first attempt is cancelled, so the caller sets it to 0 beforehand.
bool QMSMJobClient::installBlessedJobWithName(const std::string &name, int *failure)
{
    const QMInstallerEnvironment env = installerEnvironment();
    std::optional<QMAuthorization> auth = authRefWithRight(kBlessRight, promptText("Install %@"));
    if (!auth || !env.jobManager)
        return false;
    const std::string helper = helperInBundle(env, name);
    Status blessed = env.jobManager->blessJob(name, helper, *auth);
    // A cancel is the user's decision, so it is not retried.
    if (!blessed && blessed.error().code == kAuthorizationCanceled) {
        ipcLogf(15, "Failed to bless job: %s\n", blessed.error().describe().c_str());
        if (failure)
            *failure = kAuthorizationCanceled;
    } else if (!blessed) {
        ipcLogf(15, "Failed to bless job: %s\n", blessed.error().describe().c_str());
        // Other errors get one more try after a short pause, with the authorization already
        // granted, so the right is not requested again.
        pause(0.2);
        blessed = env.jobManager->blessJob(name, helper, *auth);
        if (!blessed)
            ipcLogf(1, "Failed to bless job: %s\n", blessed.error().describe().c_str());
    }
    // Done whether or not blessing worked, but not when the right was refused, since that returned
    // earlier.
    if (env.activateApplication)
        env.activateApplication();
    return blessed.ok();
}

bool QMSMJobClient::uninstallSystemDaemonWithName(const std::string &name)
{
    const QMInstallerEnvironment env = installerEnvironment();
    std::optional<QMAuthorization> auth
        = authRefWithRight(kModifyRight, promptText("Uninstall %@"));
    if (!auth || !env.jobManager)
        return false;
    Status removed = env.jobManager->removeJob(name, *auth);
    if (!removed)
        ipcLogf(
            1, "Failed to uninstall system daemon job: %s\n", removed.error().describe().c_str());
    if (env.activateApplication)
        env.activateApplication();
    // Unlike installing, removal is tried once; the result says whether the job manager removed
    // the job.
    return removed.ok();
}

bool QMSMJobClient::removePrivilegedServiceNamed(const std::string &name)
{
    return uninstallSystemDaemonWithName(name);
}

// --- QMTrustedInstallClient -----------------------------------------------------

std::string QMTrustedInstallClient::bundleURL(const std::string &bundlePath)
{
    static const char *hex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : bundlePath) {
        // Letters, digits and these marks stay as they are; everything else is escaped byte by
        // byte, so a UTF-8 character of two bytes gives two escapes.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::string_view("/-._~").find(char(c)) != std::string_view::npos) {
            url += char(c);
        } else {
            url += '%';
            // The byte is unsigned, so the shift gives an index from 0 to 15 even for bytes above
            // 127. A space, 0x20, gives 2 and 0, hence "%20".
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    // The URL names a folder, so it ends in exactly the slash it may lack; the scheme ensures that
    // back() has a character to read.
    if (url.back() != '/')
        url += '/';
    return url;
}

// Adds the bundle's URL to the caller's message and sends it. The job is not kept alive here, and
// its destructor closes the connection, so the caller holds on to it until the completion has run.
void QMTrustedInstallClient::sendMessage(const QMIPCMessage::Ptr &message,
                                         const std::shared_ptr<QMSMJobClient> &job,
                                         Completion completion)
{
    message->setObject(Value(bundleURL(installerEnvironment().bundlePath)), "QMurl");
    QMIPCConnection::Ptr connection = job ? job->connection() : nullptr;
    auto reply = [completion = std::move(completion)](QMIPCMessage::Ptr answer) {
        if (!completion)
            return;
        if (!answer)
            completion(Error::make(ErrorDomain::Posix, 72, {})); // no reply
        else
            completion(answer->error());
    };
    if (!connection) {
        // Even without a connection the completion runs later on the global queue, not inside this
        // call, so callers see the same order in both cases.
        Queue::global().async([reply] { reply(nullptr); });
        return;
    }
    connection->sendMessage(*message, reply);
}

void QMTrustedInstallClient::installUsingJob(const std::shared_ptr<QMSMJobClient> &job,
                                             Completion completion)
{
    sendMessage(QMIPCMessage::messageWithType("QMinstall"), job, std::move(completion));
}

void QMTrustedInstallClient::uninstallUsingJob(const std::shared_ptr<QMSMJobClient> &job,
                                               bool movingSelfToTrash,
                                               Completion completion)
{
    auto message = QMIPCMessage::messageWithType("QMuninstall");
    message->setObject(Value(movingSelfToTrash), "QMuninstallHost");
    // The name is copied so that the completion does not need the job. With no job it is empty,
    // but then the request ends in an error and the removal below is not reached.
    const std::string name = job ? job->name() : std::string();
    sendMessage(
        message, job, [name, completion = std::move(completion)](std::optional<Error> error) {
            // The job goes only after the helper has reported success, as the helper must still be
            // there to do its work. This step asks for a right of its own and blocks; its result
            // is not passed on, so the completion hears just the helper's answer.
            if (!error)
                QMSMJobClient::removePrivilegedServiceNamed(name);
            if (completion)
                completion(std::move(error));
        });
}

} // namespace kr
