#pragma once

// The system's registry of privileged jobs, in place of launchd's system
// domain. A job has a label (also its service name) and a dictionary with
// "Label" and "ProgramArguments" (the installed executable first).
//
// QMSystemdJobManager registers a job as a systemd socket unit and service
// unit: the helper is copied to a root-owned folder, the socket unit listens
// on the service's socket and starts the helper on the first connection.
// Its privileged steps run as one fixed script, directly when the process is
// root and through the authorization's prefix (pkexec) otherwise; labels
// and paths reach the script as arguments, never as script text.
//
// QMFakeJobManager keeps one XML property list per job in a folder, for
// tests and demonstrations; blessing copies the helper into that folder.

#include "framework/ipc/authority.h"
#include "platform/error.h"
#include "platform/value.h"

#include <mutex>
#include <optional>
#include <string>

namespace kr {

// The code of a privileged step whose administrator prompt the user
// dismissed (pkexec's status 126): nothing was changed, and callers end
// silently instead of reporting a failure.
inline constexpr int kAuthorizationCanceled = -60006;

class QMJobManager
{
public:
    virtual ~QMJobManager() = default;
    // The job's dictionary; none when there is no such job.
    virtual std::optional<Value> copyJobDictionary(const std::string &label) = 0;
    // Installs `helperPath` as the privileged job `label`. A dismissed
    // administrator prompt answers kAuthorizationCanceled.
    virtual Status
    blessJob(const std::string &label, const std::string &helperPath, const QMAuthorization &auth)
        = 0;
    // Removes the job without waiting for it to stop.
    virtual Status removeJob(const std::string &label, const QMAuthorization &auth) = 0;
};

class QMSystemdJobManager : public QMJobManager
{
public:
    struct Options
    {
        // The default construction takes KORVANE_SYSTEMCTL when it is set
        // (a stand-in on a machine that runs no systemd).
        std::string systemctl = "systemctl";
        std::string unitFolder;    // default: <root>/etc/systemd/system
        std::string installFolder; // default: <shared support>/PrivilegedHelperTools
        std::string socketFolder;  // default: the IPC's service folder
    };

    QMSystemdJobManager();
    explicit QMSystemdJobManager(Options options);

    std::optional<Value> copyJobDictionary(const std::string &label) override;
    Status blessJob(const std::string &label,
                    const std::string &helperPath,
                    const QMAuthorization &auth) override;
    Status removeJob(const std::string &label, const QMAuthorization &auth) override;

private:
    Status runPrivileged(const char *script,
                         const std::vector<std::string> &args,
                         const QMAuthorization &auth);
    Options m_options;
};

class QMFakeJobManager : public QMJobManager
{
public:
    explicit QMFakeJobManager(std::string folder);

    std::optional<Value> copyJobDictionary(const std::string &label) override;
    Status blessJob(const std::string &label,
                    const std::string &helperPath,
                    const QMAuthorization &auth) override;
    Status removeJob(const std::string &label, const QMAuthorization &auth) override;

    // Writes a job dictionary as it stands (for setting up a case).
    Status setJobDictionary(const std::string &label, const Value &job);
    // The next `count` blesses fail (with `code`; kAuthorizationCanceled
    // stands for a dismissed prompt).
    void failBlesses(int count, int code = 0);
    int blessCount() const;
    int removeCount() const;

private:
    std::string jobPath(const std::string &label) const;
    std::string m_folder;
    mutable std::mutex m_mutex;
    int m_failBlesses = 0;
    int m_failCode = 0;
    int m_blesses = 0;
    int m_removes = 0;
};

} // namespace kr
