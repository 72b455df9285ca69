/*
 * Runs the installer helper from launch to exit. Launch picks the job manager and user database,
 * registers the handlers, vends the service and starts the idle timer, in that order, since a
 * request may be waiting as soon as the service exists. Messages then pass through serverHandler,
 * which checks the peer and hands them to the handler for their type. Work goes to the serial
 * queue m_work, while m_running and m_lastActivity tell idleCheck whether the process may end.
 */
#include "vedur/jobserver.h"

#include "framework/ipc/embeddedinfo.h"
#include "framework/ipc/smjobclient.h"
#include "framework/ipc/socketconnection.h"
#include "framework/ipc/tagcodec.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "vedur/requests.h"
#include "vedur/vedurlog.h"

#include <chrono>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

int64_t nowSeconds()
{
    return int64_t(std::time(nullptr));
}

} // namespace

QMSMJobServer::QMSMJobServer()
    : m_work(Queue::serial("com.quenmoor.Korvane.vedur.work"))
    , m_users(QMUserDatabase::system())
{}

QMSMJobServer *QMSMJobServer::server()
{
    // Null when the running application is of another class, so callers must check.
    return dynamic_cast<QMSMJobServer *>(QMApp());
}

std::optional<Value> QMSMJobServer::jobDictionary() const
{
    // m_jobs stays empty until launch fills it; a call before that gets none.
    if (!m_jobs)
        return std::nullopt;
    return m_jobs->copyJobDictionary(m_serviceName);
}

QMJobHandler QMSMJobServer::handlerForMessageType(const std::string &type) const
{
    // The handler is returned as a copy and runs after the lock is released, so a handler may
    // itself call setHandler without a deadlock. An unknown type gives an empty function, which
    // serverHandler tests for.
    std::shared_lock lock(m_handlerLock);
    auto it = m_handlers.find(type);
    return it == m_handlers.end() ? QMJobHandler{} : it->second;
}

void QMSMJobServer::setHandler(QMJobHandler handler, const std::string &type)
{
    std::unique_lock lock(m_handlerLock);
    m_handlers[type] = std::move(handler);
}

void QMSMJobServer::touch()
{
    m_lastActivity.store(nowSeconds());
}

void QMSMJobServer::workBegan()
{
    // Called before the work is queued, so work still waiting its turn already counts as running
    // for idleCheck.
    m_running.fetch_add(1);
    touch();
}

void QMSMJobServer::workEnded()
{
    // The idle count starts again when the work is done.
    touch();
    // Lowered only after the touch: the other way round, an idle check in between could find no
    // work and an old time, and end the helper.
    m_running.fetch_sub(1);
}

std::optional<gid_t> QMSMJobServer::administratorsGroup() const
{
    const AdministratorsSetting setting = readAdministratorsSetting();
    if (setting.unsafeFileIgnored)
        vedurLogf(1,
                  "Ignoring %s: not owned by root or writable by others",
                  paths::join(paths::systemSettingsFolder(), kVedurSettingsName).c_str());
    return m_users->groupNamed(setting.group);
}

void QMSMJobServer::applicationDidFinishLaunching()
{
    QMApplication::applicationDidFinishLaunching();
    if (std::optional<OptionDictionary> o = options()) {
        if (auto it = o->find("job-folder"); it != o->end())
            m_jobs = std::make_shared<QMFakeJobManager>(it->second);
        // One of the two options is enough to leave the system's database.
        auto passwd = o->find("passwd"), group = o->find("group");
        if (passwd != o->end() || group != o->end())
            m_users = QMUserDatabase::fromFiles(passwd != o->end() ? passwd->second : "",
                                                group != o->end() ? group->second : "");
    }
    if (!m_jobs)
        m_jobs = installerEnvironment().jobManager;

    // If the property list cannot be read and the name is still empty, no service is vended and
    // launch ends in terminate(0) below.
    if (Result<Value> info = embeddedInfoPlist(paths::executablePath()))
        m_serviceName = (*info)["CFBundleIdentifier"].toString();
    touch();
    registerTrustedInstallHandlers(*this);

    setHandler([this](QMIPCMessage::Ptr) { removeSelf(); }, "removeSelf_");
    QMIPCPeerPolicy policy;
    policy.group = administratorsGroup();
    // Started by the socket's first connection, the helper finds that
    // client's request waiting: whom it serves and how requests are tagged
    // are set before it reads one, or the request would go unanswered.
    m_service
        = m_serviceName.empty()
              ? nullptr
              : QMIPCConnection::serviceConnnectionWithName(
                  m_serviceName,
                  std::nullopt,
                  [this](QMIPCMessage::Ptr m) { serverHandler(std::move(m)); },
                  [this, &policy](QMIPCConnection &service) {
                      service.setPeerPolicy(policy);
                      service.setAerrorHandler(QMIPCServiceNameTagCodec::codecBlock(m_serviceName));
                  });
    if (!m_service) {
        vedurLogf(1, "Could not vend the service %s", m_serviceName.c_str());
        terminate(0);
        return;
    }

    int64_t timeout = 10;
    if (std::optional<Value> job = jobDictionary())
        if (const Value *t = job->find("TimeOut"))
            timeout = t->toInt64(0);
    if (timeout >= 2) {
        const auto d = std::chrono::seconds(timeout);
        // With a timeout of 10 the timer is given 10 s and half of it, 5 s. A tick ends nothing by
        // itself; idleCheck compares the times.
        m_idleTimer
            = TimerSource(Queue::main(),
                          d,
                          std::chrono::nanoseconds(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() >> 1),
                          std::chrono::seconds(1),
                          [this, timeout] { idleCheck(timeout); });
    }
}

void QMSMJobServer::idleCheck(int64_t timeout)
{
    if (m_running.load() > 0)
        return;
    // A connected client may be about to ask: its request would find the
    // helper gone and get no answer. The idle count starts when it leaves.
    if (const auto service = std::dynamic_pointer_cast<QMIPCSocketConnection>(m_service);
        service && service->childCount() > 0) {
        // With a timeout of 10, a client last seen at second 5 keeps the helper until second 15 at
        // least.
        touch();
        return;
    }
    if (nowSeconds() - m_lastActivity.load() >= timeout)
        terminate(0);
}

void QMSMJobServer::serverHandler(QMIPCMessage::Ptr message)
{
    touch();
    if (!message)
        return;
    // The transport admits only allowed peers; a message without one is not
    // served either.
    std::optional<QMIPCPeerCredentials> peer = message->peerCredentials();
    QMIPCPeerPolicy policy;
    if (m_service)
        policy = m_service->peerPolicy();
    if (!peer || !policy.allows(*peer))
        return;
    QMJobHandler handler = handlerForMessageType(message->type().value_or(""));
    if (!handler)
        return;
    // One failing request is logged and the helper goes on serving. Work that the handler queued
    // runs later, outside this try.
    try {
        handler(std::move(message));
    } catch (const std::exception &e) {
        vedurLogf(1, "Exception @ %u: %s Backtrace: ()", 211u, e.what());
    }
}

void QMSMJobServer::removeSelf()
{
    // No workEnded matches this: the count stays above zero, so the idle check cannot end the
    // helper before the block does. The queue is serial, so work queued earlier finishes first.
    workBegan();
    m_work.async([this] {
        std::optional<Value> job = jobDictionary();
        // Gives the reference below something to bind to that outlives the expression when there
        // is no job.
        static const Value none;
        const Value &path = job ? (*job)["ProgramArguments"].at(0) : none;
        if (path.isString() && !path.asString().empty())
            ::unlink(path.asString().c_str());
        else
            vedurLogf(1, "could not find job path, removeSelf failed!");
        terminate(0);
    });
}

} // namespace kr
