#pragma once

// The application's side of the privileged installer helper.
//
// QMSMJobClient makes sure the helper is registered as a privileged job at
// the version the application bundle carries (blessing it, with an
// administrator's approval, when it is missing or of another version) and
// opens a tagged connection to it. QMTrustedInstallClient sends the helper
// an install or uninstall request for the application bundle and reports
// the helper's answer; after a successful uninstall it also removes the job.
//
// What the client works with (bundle, job manager, authority, how to bring
// the application to the front) is one process-wide environment, set at
// start-up; tests set fakes.
//
// Threads: connecting runs on a global queue and blocks one of its threads
// for seconds (approval, pauses of 0.2 and 1 second). Completion blocks run
// on global queues, exactly once.

#include "framework/ipc/authority.h"
#include "framework/ipc/connection.h"
#include "framework/ipc/jobmanager.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kr {

struct QMInstallerEnvironment
{
    std::string bundlePath;  // the application bundle (".../Korvane.app")
    std::string productName; // the bundle's name, shown in prompts
    std::shared_ptr<QMJobManager> jobManager;
    std::shared_ptr<QMAuthority> authority;
    std::function<void()> activateApplication;

    // The bundle around the running program, systemd and polkit.
    static QMInstallerEnvironment defaultEnvironment();
};

void setInstallerEnvironment(QMInstallerEnvironment environment);
QMInstallerEnvironment installerEnvironment();

class QMSMJobClient
{
public:
    static constexpr const char *kBlessRight = "com.apple.ServiceManagement.blesshelper";
    static constexpr const char *kModifyRight = "com.apple.ServiceManagement.daemons.modify";
    static constexpr const char *kRemoveSelfType = "removeSelf_";

    QMSMJobClient(std::string name, QMIPCConnection::Ptr connection);
    // Closes the connection.
    ~QMSMJobClient();
    QMSMJobClient(const QMSMJobClient &) = delete;
    QMSMJobClient &operator=(const QMSMJobClient &) = delete;

    // Returns at once; `completion` runs once on a global queue with a
    // connected client, or nil.
    static void
    connectToPrivilegedServiceNamed(const std::string &name,
                                    std::function<void(std::shared_ptr<QMSMJobClient>)> completion);
    // The same; without a client, `failure` says why: kAuthorizationCanceled
    // when the user dismissed the administrator prompt, else 0.
    static void connectToPrivilegedServiceNamed(
        const std::string &name,
        std::function<void(std::shared_ptr<QMSMJobClient>, int failure)> completion);
    // True when the job exists and its executable has the bundle's version;
    // a job with an executable of another version is first told to delete
    // itself ("removeSelf_").
    static bool isBlessedJobInstalled(const std::string &name);
    // `failure` (when given) receives kAuthorizationCanceled when the user
    // dismissed the prompt; a dismissed prompt is not asked again.
    static bool installBlessedJobWithName(const std::string &name, int *failure = nullptr);
    static bool uninstallSystemDaemonWithName(const std::string &name);
    static bool removePrivilegedServiceNamed(const std::string &name);
    static std::optional<QMAuthorization> authRefWithRight(const std::string &right,
                                                           const std::string &prompt);
    // A client connection to `name` whose codec is the service-name tag.
    static QMIPCConnection::Ptr taggedConnection(const std::string &name);
    // "Install %@" / "Uninstall %@" with the product name, then two line feeds.
    static std::string promptText(const char *format);

    const std::string &name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }
    QMIPCConnection::Ptr connection() const { return m_connection; }
    void setConnection(QMIPCConnection::Ptr connection) { m_connection = std::move(connection); }

private:
    std::string m_name;
    QMIPCConnection::Ptr m_connection;
};

class QMTrustedInstallClient
{
public:
    using Completion = std::function<void(std::optional<Error>)>;

    // The time-out of a connected job's connection (connectToPrivileged-
    // ServiceNamed): how long an install or uninstall may take before the
    // client gives up (POSIX 72). Copying the daemon and its tools takes
    // longer than a message's usual 5 seconds on a slow disk; a helper that
    // dies ends the wait at once, and the helper answers every request it
    // takes in.
    static constexpr double kWorkTimeout = 300;

    static void installUsingJob(const std::shared_ptr<QMSMJobClient> &job, Completion completion);
    static void uninstallUsingJob(const std::shared_ptr<QMSMJobClient> &job,
                                  bool movingSelfToTrash,
                                  Completion completion);
    // Adds "QMurl" (the bundle's URL) and sends with a reply; no reply gives
    // POSIX error 72, a reply gives its error (none: success).
    static void sendMessage(const QMIPCMessage::Ptr &message,
                            const std::shared_ptr<QMSMJobClient> &job,
                            Completion completion);
    // The bundle's location as an absolute file URL ("file:///...app/").
    static std::string bundleURL(const std::string &bundlePath);
};

} // namespace kr
