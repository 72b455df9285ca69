#pragma once

// QMSMJobServer: the installer helper's application. It vends its service
// (the socket the socket unit hands over, or one it binds itself when root
// starts it by hand), serves root and the administrators' group only (a
// root-owned setting, default "sudo"), dispatches requests by type to the
// registered handlers, and ends when idle for the job's "TimeOut" (default
// 10 seconds; below 2: never) or after "removeSelf_".
//
// Requests that do work (install, uninstall, removeSelf_) run one at a time
// on the work queue; the helper never ends while one runs.
//
// Options (for tests and hand starts, read at launch):
//   -job-folder DIR   the file-based job manager in DIR in place of systemd
//   -passwd FILE -group FILE   a user database from these files

#include "framework/application.h"
#include "framework/ipc/connection.h"
#include "framework/ipc/jobmanager.h"
#include "platform/administrators.h"
#include "platform/queue.h"
#include "vedur/userdatabase.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace kr {

using QMJobHandler = std::function<void(QMIPCMessage::Ptr)>;

class QMSMJobServer : public QMApplication
{
public:
    QMSMJobServer();

    static QMSMJobServer *server();

    const std::string &serviceName() const { return m_serviceName; }
    void setServiceName(std::string name) { m_serviceName = std::move(name); }

    std::optional<Value> jobDictionary() const;
    QMJobHandler handlerForMessageType(const std::string &type) const;
    void setHandler(QMJobHandler handler, const std::string &type);

    // The queue on which installs, uninstalls and removeSelf_ run, one at a
    // time; workBegan/workEnded bracket each so that the idle check waits.
    const Queue &workQueue() const { return m_work; }
    void workBegan();
    void workEnded();

    const std::shared_ptr<QMUserDatabase> &users() const { return m_users; }
    // The group whose members may use the helper; none when it is unknown.
    std::optional<gid_t> administratorsGroup() const;

    void applicationDidFinishLaunching() override;

private:
    void serverHandler(QMIPCMessage::Ptr message);
    void removeSelf();
    void idleCheck(int64_t timeout);
    void touch();

    std::string m_serviceName;
    mutable std::shared_mutex m_handlerLock;
    std::map<std::string, QMJobHandler> m_handlers;
    QMIPCConnection::Ptr m_service;
    std::atomic<int64_t> m_lastActivity{0};
    std::atomic<int> m_running{0};
    Queue m_work;
    TimerSource m_idleTimer;
    std::shared_ptr<QMJobManager> m_jobs;
    std::shared_ptr<QMUserDatabase> m_users;
};

} // namespace kr
