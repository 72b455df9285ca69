// The format probe of a medium: running the probe tool, the rules that skip
// a probe, and the background batches of the controller.

#include "framework/application.h"
#include "media/daemonmediaservices.h"
#include "media/extfsmedia.h"
#include "media/extfsmediacontroller.h"
#include "media/medialog.h"
#include "platform/plist.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include <unistd.h>

namespace kr::media {

namespace {

void logException(const char *where, unsigned line, const char *what)
{
    mediaLog("%s::%u Exception: %s\n", where, line, what);
}

} // namespace

bool ExtFSMedia::claimedInTree() const
{
    if (hasAttr(MediaAttr::Claimed))
        return true;
    auto p = parent();
    return p && p->claimedInTree();
}

void ExtFSMedia::setIconAttributes(uint32_t bits, bool on)
{
    bits &= MediaAttr::NoIcon | MediaAttr::CustomIcon;
    std::unique_lock guard(m_lock);
    if (on)
        m_attributeFlags |= bits;
    else
        m_attributeFlags &= ~bits;
}

std::optional<Value::Dictionary> ExtFSMedia::runProbe()
{
    try {
        auto c = controller();
        std::shared_ptr<ProbeRunner> runner = c ? c->probeRunner() : nullptr;
        if (!runner)
            return std::nullopt;
        auto run = runner->run(m_bsdName);
        if (!run) {
            logException("-[ExtFSMedia runProbe]", __LINE__, run.error().describe().c_str());
            return std::nullopt;
        }
        if (run->exitStatus != 0 || m_bsdName.empty()
            || c->mediaWithBSDName(m_bsdName).get() != this) {
            mediaDebugLog("EFS: probe failed with '%d'.\n", run->exitStatus);
            return std::nullopt;
        }
        if (run->output.empty())
            return std::nullopt;
        auto parsed = decodePlist(run->output);
        if (!parsed || !parsed->isDictionary())
            return std::nullopt;
        return parsed->asDictionary();
    } catch (const std::exception &e) {
        logException("-[ExtFSMedia runProbe]", __LINE__, e.what());
    } catch (...) {
        logException("-[ExtFSMedia runProbe]", __LINE__, "unknown");
    }
    return std::nullopt;
}

void ExtFSMedia::probe(bool force)
{
    const uint32_t f = attributeFlags();
    if (!force && (f & MediaAttr::Private))
        return;
    // A disk another process holds exclusively (or one of its parts) is
    // left alone.
    if (!force && (claimedInTree() || claimedExclusive()))
        return;
    if (f & MediaAttr::ProbeBlocked)
        return;
    if (!force && (f & MediaAttr::CannotMount) && !(f & (MediaAttr::Whole | MediaAttr::RAIDMember)))
        return;
    {
        std::unique_lock guard(m_lock);
        if (m_attributeFlags & MediaAttr::ProbeBlocked)
            return;
        m_attributeFlags |= MediaAttr::ProbeBlocked;
    }
    auto clearBlocked = [this] {
        std::unique_lock guard(m_lock);
        // A device that is not writable stays blocked for good.
        if (m_attributeFlags & MediaAttr::DeviceWritable)
            m_attributeFlags &= ~MediaAttr::ProbeBlocked;
    };
    std::optional<Value::Dictionary> result = runProbe();
    if (!result) {
        clearBlocked();
        return;
    }
    try {
        applyProbeResult(*result);
    } catch (const std::exception &e) {
        logException("-[ExtFSMedia probe:]", __LINE__, e.what());
    } catch (...) {
        logException("-[ExtFSMedia probe:]", __LINE__, "unknown");
    }
    clearBlocked();
}

void ExtFSMedia::probe()
{
    auto c = controller();
    if (c && c->mediaWithBSDName(m_bsdName).get() == this)
        probe(false);
}

void ExtFSMedia::forceProbe()
{
    auto c = controller();
    if (c && c->mediaWithBSDName(m_bsdName).get() == this)
        probe(true);
}

void ExtFSMedia::forceProbeChildren()
{
    auto c = controller();
    if (!c || c->mediaWithBSDName(m_bsdName).get() != this)
        return;
    for (const auto &child : children())
        child->probe(true);
}

// --- Controller ------------------------------------------------------------

void ExtFSMediaController::bgprobe(std::vector<MediaPtr> media)
{
    std::sort(media.begin(), media.end(), [](const MediaPtr &a, const MediaPtr &b) {
        return a->bsdName() < b->bsdName();
    });
    for (const MediaPtr &m : media) {
        bool stopped = false;
        {
            std::lock_guard guard(m_probeMutex);
            stopped = m_probingStopped;
        }
        if (!stopped) {
            try {
                if (probedUnderClaim(*m))
                    m->forceProbe();
                else
                    m->probe();
            } catch (...) {
            }
        }
        std::lock_guard guard(m_probeMutex);
        if (auto it = m_probesPending.find(m->bsdName()); it != m_probesPending.end())
            m_probesPending.erase(it);
    }
}

bool ExtFSMediaController::probedUnderClaim(const ExtFSMedia &medium) const
{
    const MediaPtr disk = medium.parent();
    if (!disk)
        return false;
    std::lock_guard guard(m_probeMutex);
    return m_probedUnderClaim.count(disk->bsdName()) > 0;
}

void ExtFSMediaController::probeNewPartitions(const MediaPtr &disk)
{
    if (!disk)
        return;
    {
        std::lock_guard guard(m_probeMutex);
        m_probedUnderClaim.insert(disk->bsdName());
    }
    scheduleProbes(disk->children());
}

std::shared_ptr<ProbeRunner> ExtFSMediaController::probeRunner() const
{
    std::lock_guard guard(m_servicesMutex);
    if (m_probeRunnerSet)
        return m_probeRunner;
    // The tool reads the raw device: only root runs it itself; others ask
    // the daemon.
    if (::geteuid() != 0) {
        auto requests = DaemonMediaRequests::overHelperProxy();
        return requests ? std::make_shared<DaemonProbeRunner>(requests) : nullptr;
    }
    QMApplication *app = QMApp();
    if (!app)
        return nullptr;
    const std::string folder = app->sharedApplicationSupportPath();
    if (folder.empty())
        return nullptr;
    return std::make_shared<ToolProbeRunner>(probeToolPath(folder));
}

void ExtFSMediaController::setProbeRunner(std::shared_ptr<ProbeRunner> runner)
{
    std::lock_guard guard(m_servicesMutex);
    m_probeRunner = std::move(runner);
    m_probeRunnerSet = true;
}

} // namespace kr::media
