// S.M.A.R.T. status of media: the per-medium answer and its age, the
// controller's query through its S.M.A.R.T. service, the status texts, and
// the monitor thread "extfs.SMARTmonitor".

#include "media/daemonmediaservices.h"
#include "media/extfsmedia.h"
#include "media/extfsmediacontroller.h"
#include "media/medialog.h"
#include "media/mediareport.h"
#include "platform/notificationcenter.h"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>

#include <pthread.h>
#include <unistd.h>

namespace kr::media {

namespace {

int64_t smartClockSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// Seconds a stored status stays fresh.
std::atomic<int64_t> g_cacheWindow{300};

// The media whose query is running.
std::mutex g_runningMutex;
std::set<std::string> &runningQueries()
{
    static std::set<std::string> names;
    return names;
}

int severityOf(int32_t code)
{
    switch (code) {
    case -2:
    case 0:
    case 1:
    case 3:
        return 0;
    case -1:
    case 2:
        return 1;
    default:
        return 2;
    }
}

const char *severityText(int severity)
{
    static const char *const texts[]
        = {"Informational Status", "Warning Status", "!! Critical Error !!"};
    return texts[severity];
}

} // namespace

// --- Medium ------------------------------------------------------------------

int64_t ExtFSMedia::lastSMARTUpdate() const
{
    std::shared_lock guard(m_lock);
    return m_lastSMARTUpdate;
}

void ExtFSMedia::setNotSMART()
{
    std::unique_lock guard(m_lock);
    if (!m_smartServiceKept)
        m_attributeFlags |= MediaAttr::NotSMART;
}

void ExtFSMedia::setSMARTServiceKept()
{
    std::unique_lock guard(m_lock);
    m_smartServiceKept = true;
    m_attributeFlags &= ~MediaAttr::NotSMART;
}

bool ExtFSMedia::hasSMARTService() const
{
    std::shared_lock guard(m_lock);
    return m_smartServiceKept;
}

int32_t ExtFSMedia::SMART()
{
    auto c = controller();
    const int32_t code = c ? c->SMARTStatusForMedia(shared_from_this()) : SMARTCode::Failed;
    if (code == SMARTCode::Busy)
        return SMARTCode::InProgress;
    const int64_t now = smartClockSeconds();
    std::unique_lock guard(m_lock);
    m_smartStatus.store(code);
    if (now > m_lastSMARTUpdate)
        m_lastSMARTUpdate = now;
    return code;
}

int32_t ExtFSMedia::conditionalSMART()
{
    if (lastSMARTUpdate() + ExtFSMediaController::SMARTCacheWindow() > smartClockSeconds())
        return SMARTCode::Busy;
    return SMART();
}

int32_t ExtFSMedia::SMARTStatus()
{
    for (auto p = parent(); p; p = p->parent())
        if (p->isWholeDisk())
            return p->SMARTStatus();
    int32_t stored;
    int64_t updated;
    {
        std::shared_lock guard(m_lock);
        stored = m_smartStatus.load();
        updated = m_lastSMARTUpdate;
    }
    // A drive without the service keeps answering so; a status never
    // stored is due.
    if (updated != 0
        && (updated + ExtFSMediaController::SMARTCacheWindow() > smartClockSeconds()
            || stored == SMARTCode::NotSupported))
        return stored;
    return SMART();
}

// --- Controller: query and texts ---------------------------------------------

int64_t ExtFSMediaController::SMARTCacheWindow()
{
    return g_cacheWindow.load();
}

std::shared_ptr<SMARTService> ExtFSMediaController::SMARTServiceInUse() const
{
    std::lock_guard guard(m_servicesMutex);
    if (m_smartService)
        return m_smartService;
    // The pass-through needs root; others ask the daemon.
    if (::geteuid() != 0)
        if (auto requests = DaemonMediaRequests::overHelperProxy())
            return std::make_shared<DaemonSMARTService>(requests);
    return std::make_shared<TransportSMARTService>();
}

void ExtFSMediaController::setSMARTService(std::shared_ptr<SMARTService> service)
{
    std::lock_guard guard(m_servicesMutex);
    m_smartService = std::move(service);
}

void ExtFSMediaController::setShouldProbeSMARTStatus(std::function<bool()> question)
{
    std::lock_guard guard(m_servicesMutex);
    m_shouldProbeSMART = std::move(question);
}

int32_t ExtFSMediaController::SMARTStatusForMedia(const MediaPtr &medium)
{
    if (!medium)
        return SMARTCode::Failed;
    const std::string name = medium->bsdName();
    {
        std::lock_guard guard(g_runningMutex);
        if (!runningQueries().insert(name).second)
            return SMARTCode::Busy;
    }
    int32_t result;
    if (!medium->hasSMARTService() && !medium->isSMART()) {
        result = SMARTCode::NotSupported;
    } else {
        // The drive answers for all its partitions.
        const std::string drive = medium->progenitor()->bsdName();
        result = SMARTServiceInUse()->queryStatus(drive);
        if (result == SMARTCode::NotSupported)
            medium->setNotSMART();
        else if (result != SMARTCode::Failed)
            medium->setSMARTServiceKept();
    }
    {
        std::lock_guard guard(g_runningMutex);
        runningQueries().erase(name);
    }
    return result;
}

Value::Dictionary ExtFSMediaController::SMARTStatusDescription(int32_t code)
{
    const int severity = severityOf(code);
    Value::Dictionary d{
        {"ExtFSMediaKeySMARTStatus", Value(code)},
        {"ExtFSMediaKeySMARTStatusSeverity", Value(severity)},
        {"ExtFSMediaKeySMARTStatusSeverityDescription", Value(severityText(severity))},
    };
    if (const std::string text = smartStatusDescription(code); !text.empty())
        d["ExtFSMediaKeySMARTStatusDescription"] = Value(text);
    return d;
}

// --- Controller: monitor ----------------------------------------------------------

// Shared by the controller and its monitor thread, so that the thread never
// touches a controller that is gone.
struct ExtFSMediaController::SMARTMonitor
{
    std::mutex mutex;
    std::condition_variable wake;
    int condition = 0; // 1: check the drives at once
    std::atomic<bool> active{false};
    std::atomic<uint64_t> pollInterval{0}; // ms; 0 when stopped
    std::thread thread;
    NotificationCenter::Observer appeared;

    void signal()
    {
        {
            std::lock_guard guard(mutex);
            condition = 1;
        }
        wake.notify_all();
    }
};

bool ExtFSMediaController::SMARTMonitorActive() const
{
    std::lock_guard guard(m_servicesMutex);
    return m_smon && m_smon->active.load();
}

bool ExtFSMediaController::monitorSMARTStatusWithPollInterval(uint64_t intervalMs, uint32_t flags)
{
    if (intervalMs == 0)
        return false;
    std::shared_ptr<SMARTMonitor> mon;
    {
        std::lock_guard guard(m_servicesMutex);
        if (!m_smon)
            m_smon = std::make_shared<SMARTMonitor>();
        mon = m_smon;
    }
    bool expected = false;
    if (!mon->active.compare_exchange_strong(expected, true))
        return false;
    if (mon->thread.joinable())
        mon->thread.join(); // the previous monitor has ended
    std::weak_ptr<ExtFSMediaController> weak = weak_from_this();
    mon->appeared = NotificationCenter::defaultCenter().addObserver(
        kMediaAppeared, [weak](const Notification &n) {
            auto self = weak.lock();
            if (auto m = std::any_cast<MediaPtr>(&n.object); self && m && *m)
                self->SMARTMediaDidAppear(*m);
        });
    mon->pollInterval.store(intervalMs);
    g_cacheWindow.store(int64_t(intervalMs / 1000));
    {
        std::lock_guard guard(mon->mutex);
        mon->condition = 0;
    }
    mon->thread = std::thread([weak, mon, flags] {
        pthread_setname_np(pthread_self(), "extfs.SMARTmonitor");
        const bool reportVerified = flags & 1;
        const uint64_t interval = mon->pollInterval.load();
        std::function<bool()> question;
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->m_servicesMutex);
            question = self->m_shouldProbeSMART;
        }
        while (mon->pollInterval.load() != 0) {
            if (auto self = weak.lock()) {
                std::vector<MediaPtr> roots = self->rootMedia();
                if (question && !question())
                    roots.clear();
                for (const MediaPtr &disk : roots) {
                    if (!disk->isWholeDisk() || !disk->isSMART())
                        continue;
                    const int32_t status = disk->conditionalSMART();
                    if (status == SMARTCode::Busy)
                        continue;
                    // A drive without the service is said to have none once:
                    // it is remembered as such and not asked again. Disk
                    // images (other programs' come and go) are passed over.
                    if (status == SMARTCode::NotSupported
                        && (disk->transportType() == Transport::Virtual
                            || (disk->transportBus() & Transport::BusDiskImage)))
                        continue;
                    if (status == SMARTCode::Verified && !reportVerified)
                        continue;
                    std::map<std::string, std::any> info;
                    for (const auto &[key, value] : SMARTStatusDescription(status))
                        info[key] = value;
                    self->postNotificationOnMain({kMediaSMARTStatus, std::any(disk), info});
                }
            } else {
                break;
            }
            std::unique_lock lock(mon->mutex);
            mon->wake.wait_for(lock, std::chrono::milliseconds(interval), [&] {
                return mon->condition == 1 || mon->pollInterval.load() == 0;
            });
            mon->condition = 0;
        }
        mon->active.store(false);
    });
    return true;
}

void ExtFSMediaController::monitorSMARTStatusStop()
{
    std::shared_ptr<SMARTMonitor> mon;
    {
        std::lock_guard guard(m_servicesMutex);
        mon = m_smon;
    }
    if (!mon)
        return;
    mon->appeared.reset();
    mon->pollInterval.store(0);
    mon->signal();
}

void ExtFSMediaController::SMARTMediaDidAppear(const MediaPtr &medium)
{
    std::shared_ptr<SMARTMonitor> mon;
    {
        std::lock_guard guard(m_servicesMutex);
        mon = m_smon;
    }
    if (mon && mon->active.load() && medium && medium->isWholeDisk() && medium->isSMART())
        mon->signal();
}

void ExtFSMediaController::stopSMARTMonitorForGood()
{
    std::shared_ptr<SMARTMonitor> mon;
    {
        std::lock_guard guard(m_servicesMutex);
        mon = std::move(m_smon);
    }
    if (!mon)
        return;
    mon->appeared.reset();
    mon->pollInterval.store(0);
    mon->signal();
    if (mon->thread.joinable()) {
        if (mon->thread.get_id() == std::this_thread::get_id())
            mon->thread.detach(); // the thread holds `mon` and ends by itself
        else
            mon->thread.join();
    }
}

} // namespace kr::media
