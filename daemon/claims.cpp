#include "daemon/claims.h"

#include "daemon/devicenames.h"
#include "daemon/server.h"
#include "daemon/testpause.h"
#include "platform/fileio.h"
#include "platform/runloop.h"

#include <map>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace kr {

namespace {

struct Claim
{
    const Controller *owner = nullptr;
    int count = 0; // the holder's claims
    int holds = 0; // work started for the holder that still runs
    UniqueFd fd;   // closed while set aside
};

std::map<std::string, Claim> &table()
{
    static auto *claims = new std::map<std::string, Claim>;
    return *claims;
}

// Guards the table: the main thread and the device queues' threads use it.
// Never held across a device open or a message to a client.
std::mutex &tableMutex()
{
    static auto *mutex = new std::mutex;
    return *mutex;
}

Claim *claimOf(const std::string &dev)
{
    const std::string disk = wholeDiskOf(dev);
    if (disk.empty())
        return nullptr;
    auto it = table().find(disk);
    return it == table().end() ? nullptr : &it->second;
}

// Called without the table's lock; the notice goes out from the main
// thread.
void announceEnd(const std::string &disk, const std::string &how)
{
    server().log(15, "exclusive claim of '" + disk + "' " + how);
    auto broadcast = [disk] {
        server().broadcastCallback(UiCallback::ClaimWasReleased,
                                   Value::dictionary({{HelperKey::Dev, disk}}));
    };
    if (RunLoop::isMainThread())
        broadcast();
    else
        RunLoop::main().perform(broadcast);
}

Result<UniqueFd> openExclusive(const std::string &disk)
{
    return openFile("/dev/" + disk, O_RDONLY | O_EXCL | O_CLOEXEC);
}

} // namespace

namespace claims {

Holder holderOf(const std::string &dev, const Controller *who)
{
    std::lock_guard lock(tableMutex());
    const Claim *c = claimOf(dev);
    if (!c)
        return Holder::None;
    return c->owner == who ? Holder::Caller : Holder::Other;
}

bool isClaimed(const std::string &dev)
{
    std::lock_guard lock(tableMutex());
    return claimOf(dev) != nullptr;
}

bool heldByOtherThan(const Controller *who)
{
    std::lock_guard lock(tableMutex());
    for (const auto &[disk, c] : table())
        if (c.owner != who)
            return true;
    return false;
}

int countOf(const std::string &dev, const Controller *who)
{
    std::lock_guard lock(tableMutex());
    const Claim *c = claimOf(dev);
    return c && c->owner == who ? c->count : 0;
}

int32_t claim(const std::string &disk, const Controller *who)
{
    {
        std::lock_guard lock(tableMutex());
        auto it = table().find(disk);
        if (it != table().end()) {
            if (it->second.owner != who)
                return kExclusiveAccessStatus;
            ++it->second.count;
            return 0;
        }
    }
    // The open may take its time (the device's own driver): outside the
    // lock. The queue of the disk runs one claim at a time; a claim that
    // another thread made meanwhile is counted instead.
    auto fd = openExclusive(disk);
    std::lock_guard lock(tableMutex());
    auto it = table().find(disk);
    if (it != table().end()) {
        if (it->second.owner != who)
            return kExclusiveAccessStatus;
        ++it->second.count;
        return 0;
    }
    if (!fd)
        return fd.error().code == EBUSY ? kExclusiveAccessStatus : posixStatus(fd.error().code);
    table()[disk] = Claim{who, 1, 0, std::move(*fd)};
    return 0;
}

bool release(const std::string &disk, const Controller *who)
{
    UniqueFd closing;
    {
        std::lock_guard lock(tableMutex());
        auto it = table().find(disk);
        if (it == table().end() || it->second.owner != who)
            return false;
        if (it->second.count == 0)
            return false; // only running work keeps it
        if (--it->second.count > 0 || it->second.holds > 0)
            return true;
        closing = std::move(it->second.fd);
        table().erase(it);
    }
    closing.reset();
    announceEnd(disk, "released");
    return true;
}

void releaseAll(const std::string &disk, const Controller *who)
{
    UniqueFd closing;
    {
        std::lock_guard lock(tableMutex());
        auto it = table().find(disk);
        if (it == table().end() || it->second.owner != who)
            return;
        it->second.count = 0;
        if (it->second.holds > 0)
            return;
        closing = std::move(it->second.fd);
        table().erase(it);
    }
    closing.reset();
    announceEnd(disk, "released");
}

void releaseAll(const Controller *who)
{
    std::vector<std::string> held;
    {
        std::lock_guard lock(tableMutex());
        for (const auto &[disk, c] : table())
            if (c.owner == who)
                held.push_back(disk);
    }
    for (const std::string &disk : held)
        releaseAll(disk, who);
}

std::shared_ptr<void> holdWhileRunning(const std::string &dev, const Controller *who)
{
    {
        std::lock_guard lock(tableMutex());
        Claim *c = claimOf(dev);
        if (!c || c->owner != who)
            return nullptr;
        ++c->holds;
    }
    const std::string disk = wholeDiskOf(dev);
    // The token may end on any thread.
    return std::shared_ptr<void>(nullptr, [disk, who](void *) {
        UniqueFd closing;
        {
            std::lock_guard lock(tableMutex());
            auto it = table().find(disk);
            if (it == table().end() || it->second.owner != who || it->second.holds == 0)
                return;
            if (--it->second.holds > 0 || it->second.count > 0)
                return;
            closing = std::move(it->second.fd);
            table().erase(it);
        }
        closing.reset();
        announceEnd(disk, "released");
    });
}

int exclusiveFlagFor(const std::string &dev, const Controller *who)
{
    return holderOf(dev, who) == Holder::Caller ? 0 : O_EXCL;
}

} // namespace claims

// --- ClaimSetAside -------------------------------------------------------------

ClaimSetAside::ClaimSetAside(const std::string &dev, const Controller *who)
    : m_disk(wholeDiskOf(dev))
    , m_who(who)
{
    UniqueFd closing;
    {
        std::lock_guard lock(tableMutex());
        auto it = table().find(m_disk);
        if (it == table().end() || it->second.owner != who || !it->second.fd)
            return;
        closing = std::move(it->second.fd);
    }
    closing.reset();
    m_active = true;
    server().log(15, "exclusive claim of '" + m_disk + "' set aside");
}

ClaimSetAside::~ClaimSetAside()
{
    (void) retake();
}

bool ClaimSetAside::retake()
{
    if (!m_active || m_done)
        return m_kept;
    m_done = true;
    // The tests' pause inside a set-aside, after the program and before the
    // exclusive open is taken back.
    testPause("KORVANE_TEST_SETASIDE_PAUSE", "paused " + m_disk);
    {
        std::lock_guard lock(tableMutex());
        auto it = table().find(m_disk);
        if (it == table().end() || it->second.owner != m_who) {
            // Released meanwhile: there is nothing to take back.
            return m_kept;
        }
    }
    auto fd = openExclusive(m_disk);
    {
        std::lock_guard lock(tableMutex());
        auto it = table().find(m_disk);
        if (it == table().end() || it->second.owner != m_who) {
            // Released while the open was made: the open goes again.
            return m_kept;
        }
        if (fd) {
            it->second.fd = std::move(*fd);
        } else {
            m_kept = false;
            table().erase(it);
        }
    }
    if (m_kept) {
        server().log(15, "exclusive claim of '" + m_disk + "' taken back");
        return m_kept;
    }
    announceEnd(m_disk, "lost: " + fd.error().describe());
    return m_kept;
}

} // namespace kr
