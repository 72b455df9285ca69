/*
 * Works through a list of mounted media as a chain of short steps on the main queue. start() fills
 * m_mounts, subscribes to the media notifications and queues the first step. unmountMedia() starts
 * one unmount and returns, and the notification handlers then strike the finished medium and queue
 * the next step, or mark a failure. The steps share m_mounts, m_current, m_failed and m_done, and
 * unmountAllDidComplete() closes the sequence by releasing the object's reference to itself.
 */
#include "app/tools/unmountall/unmountall.h"

#include "framework/product/productlogger.h"
#include "platform/queue.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace kr::tools {

using media::MediaPtr;

namespace {

// Raised in the constructor and lowered in the destructor, so a sequencer still counts while its
// didComplete runs.
std::atomic<size_t> g_live{0};

MediaPtr mediumOf(const Notification &notification)
{
    // The pointer form of any_cast gives null for another type instead of throwing. The null
    // medium returned then matches nothing in same().
    if (const auto *medium = std::any_cast<MediaPtr>(&notification.object))
        return *medium;
    return nullptr;
}

// Null equals nothing, not even null, so a notification without a medium is not taken for an empty
// m_current.
bool same(const MediaPtr &a, const MediaPtr &b)
{
    return a && b && a->isEqual(*b);
}

} // namespace

void KRUnmountAllController::unmountAllWithMedia(const MediaPtr &medium,
                                                 UnmountAllDelegate delegate,
                                                 UnmountAllOptions options)
{
    // The constructor is private, which rules out make_shared. A shared_ptr must own the object
    // before start() runs, because shared_from_this() throws otherwise.
    std::shared_ptr<KRUnmountAllController> sequencer(
        new KRUnmountAllController(medium, std::move(delegate), std::move(options)));
    sequencer->start();
}

size_t KRUnmountAllController::liveCount()
{
    return g_live.load();
}

KRUnmountAllController::KRUnmountAllController(MediaPtr root,
                                               UnmountAllDelegate delegate,
                                               UnmountAllOptions options)
    : m_delegate(std::move(delegate))
    , m_root(std::move(root))
    , m_options(std::move(options))
{
    if (!m_options.controller)
        m_options.controller = media::ExtFSMediaController::mediaController();
    ++g_live;
}

KRUnmountAllController::~KRUnmountAllController()
{
    --g_live;
}

void KRUnmountAllController::start()
{
    // A deliberate reference cycle: it keeps the object alive after the caller's pointer is gone,
    // until unmountAllDidComplete() moves it out. The callbacks hold only weak pointers.
    m_self = shared_from_this();
    collect();
    auto &center = NotificationCenter::defaultCenter();
    std::weak_ptr<KRUnmountAllController> weak = weak_from_this();
    // Wraps a member handler so that the object is locked for the length of the call and
    // notifications after completion are dropped.
    auto bind = [weak](void (KRUnmountAllController::*handler)(const Notification &)) {
        return [weak, handler](const Notification &n) {
            if (auto self = weak.lock(); self && !self->m_done)
                ((*self).*handler)(n);
        };
    };
    m_observers.push_back(
        center.addObserver(media::kMediaUnmounted, bind(&KRUnmountAllController::volUnmount)));
    m_observers.push_back(
        center.addObserver(media::kMediaChildChange, bind(&KRUnmountAllController::childChanged)));
    m_observers.push_back(
        center.addObserver(media::kMediaOpFailure, bind(&KRUnmountAllController::mediaError)));
    m_observers.push_back(
        center.addObserver(media::kMediaDisappeared, bind(&KRUnmountAllController::mediaGone)));
    Queue::main().async([weak] {
        if (auto self = weak.lock(); self && !self->m_done)
            self->beginUnmountAll();
    });
}

void KRUnmountAllController::addChildren(const MediaPtr &medium)
{
    // Depth first: if C holds mounted D, and C and A are mounted children of the root, the list
    // becomes D, C, A, and collect() adds the root last. An unmounted child is still searched for
    // mounted ones below it.
    for (const auto &child : medium->children()) {
        if (child->childCount() > 0)
            addChildren(child);
        if (child->isMounted())
            m_mounts.push_back(child);
    }
}

void KRUnmountAllController::collect()
{
    // Starting from empty lets childChanged() call this again without listing a medium twice. A
    // null root leaves nothing to do, and the sequence then ends without failure.
    m_mounts.clear();
    if (!m_root)
        return;
    addChildren(m_root);
    if (m_root->isMounted())
        m_mounts.push_back(m_root);
}

void KRUnmountAllController::beginUnmountAll()
{
    if (m_mounts.empty())
        unmountAllDidComplete();
    else
        unmountMedia(m_mounts.front());
}

void KRUnmountAllController::unmountMedia(const MediaPtr &medium)
{
    // Completion may release m_self during this call, so a local reference holds the object until
    // it returns.
    auto keep = shared_from_this();
    if (m_delegate.shouldContinue) {
        bool goOn = true;
        try {
            goOn = m_delegate.shouldContinue(m_root);
        } catch (...) {
            goOn = true;
        }
        if (!goOn) {
            // With media still listed and no failure, unmountAllDidComplete() would return without
            // ending anything, so a stop by the delegate empties the list first. That also ends
            // the reference in medium, which is not used again.
            m_mounts.clear();
            unmountAllDidComplete();
            return;
        }
    }
    // Set before the unmount starts, so an announcement made during the call already finds it.
    m_current = medium;
    const int status
        = m_options.controller ? m_options.controller->unmount(medium, m_options.force, false) : -1;
    // A missing controller counts as a refused unmount (-1). On 0 nothing more happens here: the
    // next step waits for a notification.
    if (status != 0) {
        if (m_options.beep)
            m_options.beep();
        m_failed = true;
        unmountAllDidComplete();
    }
}

void KRUnmountAllController::scheduleNext()
{
    std::weak_ptr<KRUnmountAllController> weak = weak_from_this();
    Queue::main().async([weak] {
        auto self = weak.lock();
        if (!self || self->m_done)
            return;
        // The list is read when the step runs, not when it is queued, so changes made in between
        // count.
        if (self->m_mounts.empty())
            self->unmountAllDidComplete();
        else
            self->unmountMedia(self->m_mounts.front());
    });
}

bool KRUnmountAllController::isListed(const MediaPtr &medium) const
{
    return std::any_of(
        m_mounts.begin(), m_mounts.end(), [&](const MediaPtr &m) { return same(m, medium); });
}

void KRUnmountAllController::removeListed(const MediaPtr &medium)
{
    std::erase_if(m_mounts, [&](const MediaPtr &m) { return same(m, medium); });
}

void KRUnmountAllController::volUnmount(const Notification &notification)
{
    const MediaPtr medium = mediumOf(notification);
    if (isListed(medium)) {
        removeListed(medium);
    } else if (!same(medium, m_current)) {
        return;
    }
    // With the medium struck and m_current empty, a repeated announcement of it is ignored above.
    if (same(medium, m_current))
        m_current.reset();
    scheduleNext();
}

void KRUnmountAllController::childChanged(const Notification &notification)
{
    const MediaPtr medium = mediumOf(notification);
    if (!same(medium, m_root))
        return;
    // The notification's object replaces the stored root, so the list is rebuilt from the children
    // it has now. m_current stays as it is.
    m_root = medium;
    collect();
}

void KRUnmountAllController::mediaError(const Notification &notification)
{
    const MediaPtr medium = mediumOf(notification);
    if (!isListed(medium) && !same(medium, m_current))
        return;
    // Set at once, as it lets the queued completion pass although media are still listed.
    m_failed = true;
    std::weak_ptr<KRUnmountAllController> weak = weak_from_this();
    Queue::main().async([weak] {
        if (auto self = weak.lock(); self && !self->m_done)
            self->unmountAllDidComplete();
    });
}

void KRUnmountAllController::mediaGone(const Notification &notification)
{
    const MediaPtr medium = mediumOf(notification);
    if (same(medium, m_root)) {
        m_failed = true;
        std::weak_ptr<KRUnmountAllController> weak = weak_from_this();
        Queue::main().async([weak] {
            if (auto self = weak.lock(); self && !self->m_done)
                self->unmountAllDidComplete();
        });
        return;
    }
    const bool wasCurrent = same(medium, m_current);
    if (!isListed(medium) && !wasCurrent)
        return;
    // A drive that goes takes its volumes first: when the root is no longer
    // known, the sequence failed.
    if (m_options.controller && m_root
        && m_options.controller->mediaWithBSDName(m_root->bsdName()) != m_root) {
        m_failed = true;
        m_mounts.clear();
        std::weak_ptr<KRUnmountAllController> weak = weak_from_this();
        Queue::main().async([weak] {
            if (auto self = weak.lock(); self && !self->m_done)
                self->unmountAllDidComplete();
        });
        return;
    }
    removeListed(medium);
    // Only the loss of the medium being unmounted calls for a new step. One still waiting its turn
    // is just struck, and the running unmount goes on.
    if (wasCurrent) {
        m_current.reset();
        scheduleNext();
    }
}

void KRUnmountAllController::unmountAllDidComplete()
{
    // With two media left and no failure this does nothing; with two left and m_failed set, or
    // with none left, it completes. m_done makes later calls harmless.
    if (m_done || (!m_mounts.empty() && !m_failed))
        return;
    m_done = true;
    // Takes over the self reference, so the object survives the delegate call below and can go
    // when this function returns.
    auto keep = std::move(m_self);
    m_observers.clear();
    if (m_delegate.didComplete) {
        try {
            m_delegate.didComplete(m_root, m_failed);
        } catch (const std::exception &e) {
            KRDebugLog("unmountAll delegate exception %s", e.what());
        } catch (...) {
            KRDebugLog("unmountAll delegate exception %s", "unknown exception");
        }
    }
}

} // namespace kr::tools
