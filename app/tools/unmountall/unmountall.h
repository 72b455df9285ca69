#pragma once

// KRUnmountAllController: unmounts every mounted volume of one medium, one at
// a time, children before their parents and the medium itself last, waiting
// for each unmount to be announced before the next starts, and tells its
// delegate once at the end whether all went well.
//
// A sequencer owns itself: unmountAllWithMedia() starts one and returns; it
// lives until its completion was delivered. Its first step runs on a later
// turn of the main run loop, so the caller has returned by then.
//
// The sequence never stalls: an unmount that cannot be started, a failure
// the media model reports for a listed medium, or the root medium
// disappearing ends it with failure YES; a listed medium that disappears, or
// the medium being unmounted announced after a child change dropped it from
// the list, moves it on.
//
// Main thread only: the media notifications arrive there and every step is
// scheduled on the main queue.

#include "media/extfsmediacontroller.h"
#include "platform/notificationcenter.h"

#include <functional>
#include <memory>
#include <vector>

namespace kr::tools {

struct UnmountAllDelegate
{
    // Asked with the root before every single unmount; false ends the
    // sequence at once without failure. Absent: always go on. An exception
    // counts as true.
    std::function<bool(const media::MediaPtr &root)> shouldContinue;
    // Told exactly once at the end. An exception is logged.
    std::function<void(const media::MediaPtr &root, bool failure)> didComplete;
};

struct UnmountAllOptions
{
    // Force every unmount (the limited or minimal start-up system).
    bool force = false;
    // Sounded when an unmount cannot be started; none: silent.
    std::function<void()> beep;
    // The media controller; none: the process's.
    std::shared_ptr<media::ExtFSMediaController> controller;
};

class KRUnmountAllController : public std::enable_shared_from_this<KRUnmountAllController>
{
public:
    static void unmountAllWithMedia(const media::MediaPtr &medium,
                                    UnmountAllDelegate delegate,
                                    UnmountAllOptions options = {});

    ~KRUnmountAllController();
    KRUnmountAllController(const KRUnmountAllController &) = delete;
    KRUnmountAllController &operator=(const KRUnmountAllController &) = delete;

    // The media still to be unmounted, in order (for tests).
    std::vector<media::MediaPtr> mounts() const { return m_mounts; }
    // Sequencers alive now (started and not yet completed).
    static size_t liveCount();

private:
    KRUnmountAllController(media::MediaPtr root,
                           UnmountAllDelegate delegate,
                           UnmountAllOptions options);
    void start();
    void addChildren(const media::MediaPtr &medium);
    void collect();
    void beginUnmountAll();
    void unmountMedia(const media::MediaPtr &medium);
    void scheduleNext();
    void volUnmount(const Notification &notification);
    void childChanged(const Notification &notification);
    void mediaError(const Notification &notification);
    void mediaGone(const Notification &notification);
    void unmountAllDidComplete();
    bool isListed(const media::MediaPtr &medium) const;
    void removeListed(const media::MediaPtr &medium);

    UnmountAllDelegate m_delegate;
    media::MediaPtr m_root;
    std::vector<media::MediaPtr> m_mounts;
    bool m_failed = false;
    bool m_done = false;
    media::MediaPtr m_current; // the medium whose unmount was started last
    UnmountAllOptions m_options;
    std::vector<NotificationCenter::Observer> m_observers;
    std::shared_ptr<KRUnmountAllController> m_self;
};

} // namespace kr::tools
