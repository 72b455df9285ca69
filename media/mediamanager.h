#pragma once

// MediaManager: the front end's view of the media model. It turns the media
// notifications into the two lists a front end shows, the device list
// (drives) and the volume list, keeps them sorted and hands them to the
// window (KorvaneUI) with reloads gathered by short timers. It also loads the
// media icons once, warns once per user about Drobo devices, keeps the queue
// of media to mount again after a tool has finished, and logs which
// applications hold a volume that could not be unmounted.
//
// List rules: a medium is a device when isKRDevice(); a volume when it has a
// file system and is not private. A listed volume that becomes private stays
// listed until it loses its file system or disappears. Media are found in
// the lists by BSD name.
//
// The same code serves the main application and the agent
// (MediaManager::Options::agent): the agent does no recovery-volume
// handling, shows no Drobo warning and keeps suppressed devices out of the
// device list.
//
// Threads: every handler, the lists and the remount queue belong to the main
// thread. Icon loading, the forced probe of a recovery volume and the report
// of applications run on global queues; what they change on the window is
// done back on the main queue.

#include "media/extfsmedia.h"
#include "platform/notificationcenter.h"
#include "platform/runloop.h"
#include "platform/value.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace kr::media {

// What the manager calls on the window (the main window in the main
// application, the status menu in the agent). Main thread only.
class KorvaneUI
{
public:
    virtual ~KorvaneUI() = default;

    // The lists are the manager's own arrays, not copies: the window may
    // keep the reference and read it later; every change to a list is
    // followed by another call of these.
    virtual void setDevices(const std::vector<MediaPtr> &devices) = 0;
    virtual void setVolumes(const std::vector<MediaPtr> &volumes) = 0;
    virtual void volumeInfoDidChange(const MediaPtr &medium) = 0;
    virtual void deviceInfoDidChange(const MediaPtr &medium) = 0;
    virtual void allMediaInfoDidChange() = 0;
    virtual void removeCachedInfoForMedia(const MediaPtr &medium) = 0;
    virtual void setBusy(bool busy) = 0;
    virtual MediaPtr selectedMedia() const = 0;
    virtual void updateSelectedMediaOverview() = 0;
    // The key "selectedMediaIsMounted".
    virtual void setSelectedMediaIsMounted(bool mounted) = 0;
    // Whether the window is the key window.
    virtual bool windowIsKey() const = 0;
};

// What the manager needs from the rest of the front end: the media
// operations, the daemon, the application's alerts and the user's settings.
class MediaManagerServices
{
public:
    virtual ~MediaManagerServices() = default;

    // Mounts at the default place (no mount point given); the outcome
    // arrives as a notification. Main thread.
    virtual void mount(const MediaPtr &medium) = 0;
    // Probes the medium even where a probe would be skipped. Blocks; runs
    // on a background queue.
    virtual void forceProbe(const MediaPtr &medium) = 0;
    // Loads the medium's icon. Blocks; runs on a global queue.
    virtual void loadIcon(const MediaPtr &medium) = 0;
    // The whole disks and other media without a parent (any thread).
    virtual std::vector<MediaPtr> rootMedia() = 0;
    // The programs that have files open under `path` (the daemon's answer;
    // empty when it cannot tell). Blocks; runs on a background queue.
    virtual std::vector<std::string> applicationsUsingPath(const std::string &path) = 0;
    // The application's alert for a failed media operation. Main thread.
    virtual void mediaErrorAlert(const MediaPtr &medium, const Value::Dictionary &userInfo) = 0;
    virtual bool launchComplete() const = 0;
    // An informational alert with one button. Main thread.
    virtual void
    alert(const std::string &title, const std::string &message, const std::string &button)
        = 0;
    virtual bool userDefaultBool(const std::string &key) const = 0;
    virtual void setUserDefaultBool(const std::string &key, bool value) = 0;
};

// Posted on the default centre (object: the manager) once the media icons
// have been loaded.
inline constexpr const char *kDidLoadMediaIconsNotification = "KRDidLoadMediaIconsNotification";
// Table names of the reload timers.
inline constexpr const char *kDeviceTable = "devTable";
inline constexpr const char *kVolumeTable = "volTable";
// The user default that records that the Drobo warning was shown.
inline constexpr const char *kHasSeenDroboWarning = "HasSeenDroboWarning";

class MediaManager : public std::enable_shared_from_this<MediaManager>
{
public:
    struct Options
    {
        bool agent = false;
        // Reload delays while the window is key and while it is not.
        RunLoop::Clock::duration keyDelay = std::chrono::milliseconds(100);
        RunLoop::Clock::duration otherDelay = std::chrono::milliseconds(500);
        // Delay of the Drobo warning and of its retries before the launch
        // is complete.
        RunLoop::Clock::duration droboDelay = std::chrono::milliseconds(100);
        // How long after the remount queue ran a queued medium's volume that
        // did not yet show its file system is still mounted once it does.
        RunLoop::Clock::duration remountWait = std::chrono::seconds(30);
    };

    static std::shared_ptr<MediaManager> create(std::shared_ptr<KorvaneUI> ui,
                                                std::shared_ptr<MediaManagerServices> services,
                                                Options options);
    static std::shared_ptr<MediaManager> create(std::shared_ptr<KorvaneUI> ui,
                                                std::shared_ptr<MediaManagerServices> services)
    {
        return create(std::move(ui), std::move(services), Options{});
    }
    ~MediaManager();
    MediaManager(const MediaManager &) = delete;
    MediaManager &operator=(const MediaManager &) = delete;

    // Observes the media notifications, then probeMedia().
    void initializeMedia();
    // The user interface goes (the front end ends): no more notices reach
    // the manager, pending reloads are dropped and nothing reaches the
    // interface from now on, even while work in the background still holds
    // the manager. Main thread.
    void detach();
    // Hands both lists over at once (cancelling pending reloads) and starts
    // the icon loading.
    void probeMedia();
    // Loads every root medium's icon once per process; returns at once while
    // another loading runs.
    void loadMediaIcons();
    // Whether the media icons have been loaded in this process.
    static bool mediaIconsLoaded();

    // Notification handlers (object: the medium).
    void mediaAdd(const MediaPtr &medium);
    void mediaRemove(const MediaPtr &medium);
    void volMount(const MediaPtr &medium);
    void volUnmount(const MediaPtr &medium);
    void volInfoUpdated(const MediaPtr &medium);
    void mediaError(const MediaPtr &medium, const Value::Dictionary &userInfo);
    // Logs the two "Applications that appear to be using" lines for the
    // medium. Blocks on the daemon.
    void reportApplicationsUsingMedia(const MediaPtr &medium);

    // Lists and reloads.
    void scheduleReloadForTable(const std::string &table);
    void doTableReload(const std::string &table);
    bool isManagedDevice(const MediaPtr &medium) const;
    const std::vector<MediaPtr> &devices() const { return m_devices; }
    const std::vector<MediaPtr> &volumes() const { return m_volumes; }

    void displayDroboWarning();

    // Remount queue.
    void queueMediaForRemount(const MediaPtr &medium);
    void processRemountQueue();
    void mountMedia(const MediaPtr &medium);
    // Whether the medium could be mounted now.
    static bool isMountable(const ExtFSMedia &medium);
    const std::vector<MediaPtr> &remountQueue() const { return m_remount; }

    static bool belongsInDeviceList(const ExtFSMedia &medium);
    static bool belongsInVolumeList(const ExtFSMedia &medium);

private:
    MediaManager(std::shared_ptr<KorvaneUI> ui,
                 std::shared_ptr<MediaManagerServices> services,
                 Options options);
    void observe(const char *name, void (MediaManager::*handler)(const MediaPtr &));
    void cancelReload(const std::string &table);
    void scheduleDroboWarning();
    static void removeFrom(std::vector<MediaPtr> &list, const MediaPtr &medium);
    static std::vector<MediaPtr>::iterator find(std::vector<MediaPtr> &list,
                                                const MediaPtr &medium);
    // Mounts `medium` if the remount queue left it (or the disk it lies on)
    // waiting for its file system.
    void mountIfAwaited(const MediaPtr &medium);

    std::shared_ptr<KorvaneUI> m_ui;
    const std::shared_ptr<MediaManagerServices> m_services;
    const Options m_options;

    std::vector<MediaPtr> m_devices;
    std::vector<MediaPtr> m_volumes;
    std::vector<MediaPtr> m_remount;
    // Queued media whose volumes were not known yet when the queue ran: the
    // work that ended has just written them, and what the system learns of
    // them arrives after it. Each volume among them is mounted once, when
    // it shows its file system before `until`.
    struct AwaitedRemount
    {
        MediaPtr medium;
        RunLoop::Clock::time_point until;
        std::vector<std::string> tried;
    };
    std::vector<AwaitedRemount> m_awaitedRemounts;
    RunLoop::SourceId m_deviceReload = 0;
    RunLoop::SourceId m_volumeReload = 0;
    RunLoop::SourceId m_droboTimer = 0;
    std::vector<NotificationCenter::Observer> m_observers;
};

} // namespace kr::media
