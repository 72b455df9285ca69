/*
 * Keeps the window's device and volume lists in step with the media model. Model notifications
 * arrive at the handlers, which change m_devices and m_volumes at once but only schedule a reload;
 * a timer on the main run loop then sorts the list and passes it to the UI. Media queued for
 * remount are mounted by processRemountQueue, and those not ready yet wait in m_awaitedRemounts
 * until a later notification or their deadline. Callbacks hold the manager weakly, and detach()
 * must end the observers before it lets go of the UI.
 */
#include "media/mediamanager.h"

#include "framework/product/krapplication.h"
#include "framework/product/productlogger.h"
#include "media/extfsmediacontroller.h"
#include "media/naming.h"
#include "platform/hooks.h"
#include "platform/queue.h"

#include <algorithm>

namespace kr::media {

namespace {

// Icons are loaded once per process; the busy word keeps two loadings from
// running at once.
std::atomic<bool> g_iconsLoaded{false};
std::atomic<int> g_iconsBusy{0};

constexpr const char *kOpFailureIDKey = "ExtMediaKeyOpFailureID";

// The medium a notification is about: the model posts the medium itself;
// failure notices may carry it as a product medium.
MediaPtr mediumOf(const Notification &n)
{
    if (const auto *m = std::any_cast<MediaPtr>(&n.object))
        return *m;
    if (const auto *p = std::any_cast<std::shared_ptr<const ProductMedium>>(&n.object)) {
        auto media = std::dynamic_pointer_cast<const ExtFSMedia>(*p);
        // The handlers take a mutable medium, so the const of the product interface is cast away.
        // A product medium of another class gives null, and the observers then ignore the
        // notification.
        return std::const_pointer_cast<ExtFSMedia>(media);
    }
    return nullptr;
}

// Converts the values whose type is known here and drops the others. any_cast needs the exact
// type, so an int of 5 becomes a 64-bit 5, while a bare bool or double is left out. A null C
// string becomes an empty text, since std::string cannot be built from null.
Value::Dictionary userInfoOf(const Notification &n)
{
    Value::Dictionary info;
    for (const auto &[key, value] : n.userInfo) {
        if (const auto *v = std::any_cast<Value>(&value))
            info[key] = *v;
        else if (const auto *s = std::any_cast<std::string>(&value))
            info[key] = Value(*s);
        else if (const auto *c = std::any_cast<const char *>(&value))
            info[key] = Value(std::string(*c ? *c : ""));
        else if (const auto *i = std::any_cast<int>(&value))
            info[key] = Value(int64_t(*i));
        else if (const auto *i64 = std::any_cast<int64_t>(&value))
            info[key] = Value(*i64);
    }
    return info;
}

// A list of texts as the log shows an array: one quoted entry a line.
std::string describeList(const std::vector<std::string> &items)
{
    // Two items give an opening bracket, one line ending in a comma, one line without, and the
    // closing bracket; an empty list gives just the brackets on two lines.
    std::string text = "(\n";
    for (size_t i = 0; i < items.size(); ++i) {
        text += "    \"" + items[i] + "\"";
        text += i + 1 < items.size() ? ",\n" : "\n";
    }
    return text + ")";
}

void sortList(std::vector<MediaPtr> &list)
{
    // Stable, so media that compare equal do not change places from one reload to the next.
    std::stable_sort(list.begin(), list.end(), [](const MediaPtr &a, const MediaPtr &b) {
        return a->compare(*b) < 0;
    });
}

} // namespace

std::shared_ptr<MediaManager> MediaManager::create(std::shared_ptr<KorvaneUI> ui,
                                                   std::shared_ptr<MediaManagerServices> services,
                                                   Options options)
{
    // The observers, timers and queued blocks rely on weak_from_this(), which works only once a
    // shared_ptr owns the object.
    return std::shared_ptr<MediaManager>(
        new MediaManager(std::move(ui), std::move(services), options));
}

MediaManager::MediaManager(std::shared_ptr<KorvaneUI> ui,
                           std::shared_ptr<MediaManagerServices> services,
                           Options options)
    : m_ui(std::move(ui))
    , m_services(std::move(services))
    , m_options(options)
{}

MediaManager::~MediaManager()
{
    detach();
}

void MediaManager::detach()
{
    // Goes first, because handlers such as volMount use m_ui without a check and must not be
    // called once it is reset below.
    m_observers.clear();
    m_awaitedRemounts.clear();
    for (RunLoop::SourceId *id : {&m_deviceReload, &m_volumeReload, &m_droboTimer}) {
        // An id of 0 means no timer is pending. Zeroing it makes a second detach(), as from the
        // destructor, harmless.
        if (*id)
            RunLoop::main().remove(*id);
        *id = 0;
    }
    m_ui.reset();
}

bool MediaManager::mediaIconsLoaded()
{
    return g_iconsLoaded.load();
}

bool MediaManager::belongsInDeviceList(const ExtFSMedia &medium)
{
    return medium.isKRDevice();
}

bool MediaManager::belongsInVolumeList(const ExtFSMedia &medium)
{
    // Independent of the device test, so one medium can qualify for both lists.
    return medium.hasFileSystem() && !medium.isFilesystemPrivate();
}

// --- Start ------------------------------------------------------------------

void MediaManager::observe(const char *name, void (MediaManager::*handler)(const MediaPtr &))
{
    // A strong pointer here would keep the manager alive through its own observers, and its
    // destructor would not run until someone called detach().
    std::weak_ptr<MediaManager> weak = weak_from_this();
    m_observers.push_back(NotificationCenter::defaultCenter().addObserver(
        name, [weak, handler](const Notification &n) {
            auto self = weak.lock();
            MediaPtr medium = mediumOf(n);
            if (self && medium)
                ((*self).*handler)(medium);
        }));
}

void MediaManager::initializeMedia()
{
    // Dropping earlier observers first keeps a second call from handling each notification twice.
    m_observers.clear();
    observe(kMediaAppeared, &MediaManager::mediaAdd);
    observe(kMediaDisappeared, &MediaManager::mediaRemove);
    observe(kMediaMounted, &MediaManager::volMount);
    observe(kMediaUnmounted, &MediaManager::volUnmount);
    observe(kMediaUpdatedInfo, &MediaManager::volInfoUpdated);
    // Child changes need nothing here: the lists follow the children's own
    // notifications.
    std::weak_ptr<MediaManager> weak = weak_from_this();
    // Registered apart from observe(), whose handlers receive the medium but not the user info
    // that an error needs.
    m_observers.push_back(NotificationCenter::defaultCenter().addObserver(
        kMediaOpFailure, [weak](const Notification &n) {
            auto self = weak.lock();
            MediaPtr medium = mediumOf(n);
            if (self && medium)
                self->mediaError(medium, userInfoOf(n));
        }));
    probeMedia();
}

void MediaManager::probeMedia()
{
    if (!m_ui)
        return;
    m_ui->setBusy(true);
    // Both lists are shown in full below, so reloads still pending would only repeat the work.
    cancelReload(kDeviceTable);
    cancelReload(kVolumeTable);
    std::weak_ptr<MediaManager> weak = weak_from_this();
    Queue::global(Queue::Priority::Default).async([weak] {
        if (auto self = weak.lock())
            self->loadMediaIcons();
    });
    sortList(m_volumes);
    sortList(m_devices);
    m_ui->setVolumes(m_volumes);
    m_ui->setDevices(m_devices);
    m_ui->setBusy(false);
}

void MediaManager::loadMediaIcons()
{
    int expected = 0;
    // A second caller returns at once instead of waiting for the first.
    if (!g_iconsBusy.compare_exchange_strong(expected, 1))
        return;
    if (!g_iconsLoaded.load()) {
        for (const MediaPtr &medium : m_services->rootMedia())
            m_services->loadIcon(medium);
        std::weak_ptr<MediaManager> weak = weak_from_this();
        Queue::main().async([weak] {
            // Set before the manager is checked: the flag belongs to the process and holds even if
            // this manager has gone meanwhile.
            g_iconsLoaded.store(true);
            auto self = weak.lock();
            if (!self || !self->m_ui)
                return;
            self->m_ui->allMediaInfoDidChange();
            NotificationCenter::defaultCenter().post(kDidLoadMediaIconsNotification,
                                                     std::any(self));
        });
    }
    g_iconsBusy.store(0);
}

// --- Notification handlers --------------------------------------------------

std::vector<MediaPtr>::iterator MediaManager::find(std::vector<MediaPtr> &list,
                                                   const MediaPtr &medium)
{
    // Compares with isEqual() and not by pointer, because the model may present the same medium
    // through a new object. `medium` must not be null.
    return std::find_if(
        list.begin(), list.end(), [&](const MediaPtr &m) { return m->isEqual(*medium); });
}

void MediaManager::removeFrom(std::vector<MediaPtr> &list, const MediaPtr &medium)
{
    std::erase_if(list, [&](const MediaPtr &m) { return m->isEqual(*medium); });
}

void MediaManager::mediaAdd(const MediaPtr &medium)
{
    if (!m_options.agent) {
        if (medium->isPossibleOSXRecoveryVolume()) {
            // Kept private, never listed; the probe tells what it holds.
            medium->setSuppressedUI(true);
            // The block holds the services and the medium itself, so the probe does not depend on
            // the manager still existing.
            auto services = m_services;
            Queue::global(Queue::Priority::Background).async([services, medium] {
                try {
                    services->forceProbe(medium);
                } catch (...) {
                }
            });
        }
        if (medium->isDrobo())
            scheduleDroboWarning();
    }
    // Comes before the lists are touched, because the early returns below would otherwise skip a
    // mount that is being waited for.
    mountIfAwaited(medium);

    if (belongsInDeviceList(*medium)) {
        if (m_options.agent && medium->suppressedUI())
            return;
        auto it = find(m_devices, medium);
        if (it != m_devices.end()) {
            // The same object is already listed and nothing needs a reload. An equal but different
            // object takes the old one's place, so the list refers to the current one.
            if (it->get() == medium.get())
                return;
            *it = medium;
        } else {
            m_devices.push_back(medium);
        }
        scheduleReloadForTable(kDeviceTable);
    }

    if (belongsInVolumeList(*medium)) {
        auto it = find(m_volumes, medium);
        if (it != m_volumes.end()) {
            if (it->get() == medium.get())
                return;
            *it = medium;
        } else {
            m_volumes.push_back(medium);
        }
        scheduleReloadForTable(kVolumeTable);
    }
}

void MediaManager::mediaRemove(const MediaPtr &medium)
{
    // A medium that is gone must not be mounted later, so it leaves the remount queue and the
    // waiting list as well.
    removeFrom(m_remount, medium);
    std::erase_if(m_awaitedRemounts,
                  [&](const AwaitedRemount &a) { return a.medium->isEqual(*medium); });
    if (auto it = find(m_devices, medium); it != m_devices.end()) {
        m_devices.erase(it);
        scheduleReloadForTable(kDeviceTable);
    }
    if (auto it = find(m_volumes, medium); it != m_volumes.end()) {
        m_volumes.erase(it);
        scheduleReloadForTable(kVolumeTable);
    }
}

void MediaManager::volMount(const MediaPtr &medium)
{
    // Membership is judged again at each mount, since it may differ from when the medium appeared.
    // A volume that now belongs is added, one that no longer does is removed, and in the remaining
    // cases the list stays as it is and just the medium's display is refreshed.
    const bool belongs = belongsInVolumeList(*medium);
    auto it = find(m_volumes, medium);
    const bool listed = it != m_volumes.end();
    if (belongs && !listed) {
        m_volumes.push_back(medium);
        scheduleReloadForTable(kVolumeTable);
    } else if (!belongs && listed) {
        m_volumes.erase(it);
        scheduleReloadForTable(kVolumeTable);
    } else {
        m_ui->volumeInfoDidChange(medium);
    }

    MediaPtr selected = m_ui->selectedMedia();
    if (selected && selected->isEqual(*medium)) {
        m_ui->setSelectedMediaIsMounted(true);
        m_ui->updateSelectedMediaOverview();
    }
}

void MediaManager::volUnmount(const MediaPtr &medium)
{
    // An unmounted volume keeps its place in the list; only what is shown of it changes.
    if (find(m_volumes, medium) != m_volumes.end())
        m_ui->volumeInfoDidChange(medium);
    MediaPtr selected = m_ui->selectedMedia();
    if (selected && selected->isEqual(*medium)) {
        m_ui->setSelectedMediaIsMounted(false);
        m_ui->updateSelectedMediaOverview();
    }
    m_ui->removeCachedInfoForMedia(medium);
}

void MediaManager::volInfoUpdated(const MediaPtr &medium)
{
    // A probe may just have found the file system that a queued remount was waiting for.
    mountIfAwaited(medium);
    auto volume = find(m_volumes, medium);
    if (volume == m_volumes.end()) {
        if (belongsInVolumeList(*medium)) {
            m_volumes.push_back(medium);
            scheduleReloadForTable(kVolumeTable);
        }
    } else if (!medium->hasFileSystem()) {
        m_volumes.erase(volume);
        scheduleReloadForTable(kVolumeTable);
    } else {
        // A listed volume that became private stays listed.
        m_ui->volumeInfoDidChange(medium);
    }
    // What the window shows of the selection (its name among it) follows:
    // a probe may read the name after the volume was selected.
    if (MediaPtr selected = m_ui->selectedMedia(); selected && selected->isEqual(*medium))
        m_ui->updateSelectedMediaOverview();

    if (find(m_devices, medium) != m_devices.end()) {
        m_ui->deviceInfoDidChange(medium);
        return;
    }
    // The same condition as in mediaAdd: an agent does not list a device whose UI is suppressed.
    if (belongsInDeviceList(*medium) && !(m_options.agent && medium->suppressedUI())) {
        m_devices.push_back(medium);
        scheduleReloadForTable(kDeviceTable);
    }
}

void MediaManager::mediaError(const MediaPtr &medium, const Value::Dictionary &userInfo)
{
    m_services->mediaErrorAlert(medium, userInfo);
    removeFrom(m_remount, medium);
    auto id = userInfo.find(kOpFailureIDKey);
    // A failure is identified by the name of the notification that success would have posted, so a
    // failed unmount carries kMediaUnmounted.
    const bool unmountFailed
        = id != userInfo.end() && id->second.isString() && id->second.asString() == kMediaUnmounted;
    // Looking for applications that hold the volume makes sense only while it is still mounted.
    if (!unmountFailed || !medium->isMounted())
        return;
    std::weak_ptr<MediaManager> weak = weak_from_this();
    Queue::global(Queue::Priority::Background).async([weak, medium] {
        if (auto self = weak.lock())
            self->reportApplicationsUsingMedia(medium);
    });
}

void MediaManager::reportApplicationsUsingMedia(const MediaPtr &medium)
{
    // Runs on a background queue, so the volume may have been unmounted by now. In that case the
    // log shows "(null)" with an empty list, and the device is still looked up.
    auto where = medium->mountPoint();
    std::vector<std::string> atMountPoint;
    if (where)
        atMountPoint = m_services->applicationsUsingPath(*where);
    KRLog("Applications that appear to be using (%s-'%s'):\n%s",
          medium->description().c_str(),
          where ? where->c_str() : "(null)",
          describeList(atMountPoint).c_str());

    // The raw device and the block device are one node here; it is asked
    // once.
    const std::string raw = rawDevicePathForBSDName(medium->bsdName());
    const std::string block = devicePathForBSDName(medium->bsdName());
    std::vector<std::string> onDevice = m_services->applicationsUsingPath(raw);
    if (block != raw) {
        auto more = m_services->applicationsUsingPath(block);
        onDevice.insert(onDevice.end(), more.begin(), more.end());
    }
    KRLog("Applications that appear to be using (%s):\n%s",
          medium->description().c_str(),
          describeList(onDevice).c_str());
}

// --- Lists and reloads ------------------------------------------------------

void MediaManager::cancelReload(const std::string &table)
{
    // Any name other than kVolumeTable stands for the device table, here as in the other reload
    // methods.
    RunLoop::SourceId &timer = table == kVolumeTable ? m_volumeReload : m_deviceReload;
    if (timer)
        RunLoop::main().remove(timer);
    timer = 0;
}

void MediaManager::scheduleReloadForTable(const std::string &table)
{
    // Each change restarts the delay, so a burst is shown once: three media that appear within one
    // delay cause a single reload, counted from the last of them. The delay depends on whether the
    // window is the key window at that moment.
    cancelReload(table);
    const auto delay = m_ui->windowIsKey() ? m_options.keyDelay : m_options.otherDelay;
    std::weak_ptr<MediaManager> weak = weak_from_this();
    auto timer = RunLoop::main().addTimer(delay, RunLoop::Clock::duration::zero(), [weak, table] {
        if (auto self = weak.lock())
            self->doTableReload(table);
    });
    if (timer.ok())
        (table == kVolumeTable ? m_volumeReload : m_deviceReload) = *timer;
}

void MediaManager::doTableReload(const std::string &table)
{
    m_ui->setBusy(true);
    if (table == kVolumeTable) {
        // Sorting happens here and in probeMedia, not on insertion, so between reloads new entries
        // stand at the end of the list.
        sortList(m_volumes);
        m_ui->setVolumes(m_volumes);
        // The timer has gone off; a stale id would make the next cancelReload() remove a source
        // that is no longer this one.
        m_volumeReload = 0;
    } else {
        sortList(m_devices);
        m_ui->setDevices(m_devices);
        m_deviceReload = 0;
    }
    m_ui->setBusy(false);
}

bool MediaManager::isManagedDevice(const MediaPtr &medium) const
{
    return medium && std::any_of(m_devices.begin(), m_devices.end(), [&](const MediaPtr &m) {
               return m->isEqual(*medium);
           });
}

// --- Drobo warning ----------------------------------------------------------

void MediaManager::scheduleDroboWarning()
{
    // One timer serves all Drobos, and another one appearing starts the delay afresh.
    if (m_droboTimer)
        RunLoop::main().remove(m_droboTimer);
    m_droboTimer = 0;
    std::weak_ptr<MediaManager> weak = weak_from_this();
    auto timer
        = RunLoop::main().addTimer(m_options.droboDelay, RunLoop::Clock::duration::zero(), [weak] {
              if (auto self = weak.lock()) {
                  // Must be cleared before the call, which may schedule a new timer; clearing it
                  // afterwards would lose the new id, and detach() could not remove that timer.
                  self->m_droboTimer = 0;
                  self->displayDroboWarning();
              }
          });
    if (timer.ok())
        m_droboTimer = *timer;
}

void MediaManager::displayDroboWarning()
{
    if (m_services->userDefaultBool(kHasSeenDroboWarning))
        return;
    if (!m_services->launchComplete()) {
        // Before the launch is complete the warning is put off by another droboDelay, as often as
        // needed; an agent gives up instead.
        if (!m_options.agent)
            scheduleDroboWarning();
        return;
    }
    // Stored before the alert, so that a call made while it is open finds the warning already
    // seen.
    m_services->setUserDefaultBool(kHasSeenDroboWarning, true);
    m_services->alert(
        localizedString("Drobo Support"),
        localizedString(
            "Drobos are proprietary devices and due to the way they store and manipulate data on "
            "multiple physical drives, Korvane cannot safely manipulate that same data. It is the "
            "decision of Data Robotics, Inc. to not share the technical information necessary to "
            "safely support Drobo devices; as such, Korvane's support for Drobos is very limited."),
        localizedString("OK"));
}

// --- Remount queue ----------------------------------------------------------

void MediaManager::queueMediaForRemount(const MediaPtr &medium)
{
    if (!medium || find(m_remount, medium) != m_remount.end())
        return;
    m_remount.push_back(medium);
}

void MediaManager::processRemountQueue()
{
    // Works on a copy, because mediaError and mediaRemove take media out of m_remount and could do
    // so while the loop mounts.
    const std::vector<MediaPtr> queued = m_remount;
    const auto until = RunLoop::Clock::now() + m_options.remountWait;
    for (const MediaPtr &medium : queued) {
        // A volume the work has just written may not show its file system
        // yet, a disk it has just laid out not its volumes: both wait.
        std::vector<MediaPtr> volumes = medium->children();
        volumes.insert(volumes.begin(), medium);
        // A whole disk with neither children nor a file system has probably not shown its
        // partitions yet. Once children exist, they decide below whether to wait.
        bool waits = volumes.size() == 1 && medium->isWholeDisk() && !medium->hasFileSystem();
        std::vector<std::string> tried;
        for (const MediaPtr &volume : volumes) {
            if (isMountable(*volume)) {
                tried.push_back(volume->bsdName());
                m_services->mount(volume);
            } else if (volume->canMount() && !volume->isMounted() && !volume->hasFileSystem()
                       && !volume->suppressedUI() && !volume->isWholeDisk()) {
                // The volume lacks nothing but a file system. With sdb1 ready and sdb2 still
                // without one, sdb1 is mounted now and noted in `tried`, and the disk waits for
                // sdb2.
                waits = true;
            }
        }
        // An older wait for the same medium is replaced, so the new deadline and the new list of
        // tried names count.
        std::erase_if(m_awaitedRemounts,
                      [&](const AwaitedRemount &a) { return a.medium->isEqual(*medium); });
        if (waits)
            m_awaitedRemounts.push_back({medium, until, std::move(tried)});
    }
    // Removes just the media handled above, compared by pointer; whatever was queued during the
    // loop stays for the next call.
    std::erase_if(m_remount, [&](const MediaPtr &m) {
        return std::find(queued.begin(), queued.end(), m) != queued.end();
    });
}

void MediaManager::mountIfAwaited(const MediaPtr &medium)
{
    if (m_awaitedRemounts.empty())
        return;
    const auto now = RunLoop::Clock::now();
    // No timer ends a wait: expired entries are dropped here, when the next medium appears or is
    // updated.
    std::erase_if(m_awaitedRemounts, [now](const AwaitedRemount &a) { return a.until < now; });
    if (!isMountable(*medium))
        return;
    const MediaPtr parent = medium->parent();
    for (AwaitedRemount &awaited : m_awaitedRemounts) {
        // Matches the awaited medium itself or a child of it, so waiting for sdb also covers sdb1
        // when it appears. The entry stays after a mount, since further volumes of the disk may
        // follow before the deadline.
        if (!awaited.medium->isEqual(*medium) && !(parent && awaited.medium->isEqual(*parent)))
            continue;
        const std::string name = medium->bsdName();
        if (std::find(awaited.tried.begin(), awaited.tried.end(), name) != awaited.tried.end())
            return;
        // Once: a refused mount is not tried again at the next update.
        awaited.tried.push_back(name);
        m_services->mount(medium);
        return;
    }
}

bool MediaManager::isMountable(const ExtFSMedia &medium)
{
    // The file system test is the one processRemountQueue waits on; a medium failing one of the
    // others is passed over. Hidden HFS volumes and those with suppressed UI are not mounted by
    // the manager.
    return medium.canMount() && !medium.isMounted() && !medium.isHiddenHFS()
           && medium.hasFileSystem() && !medium.suppressedUI();
}

void MediaManager::mountMedia(const MediaPtr &medium)
{
    // A medium that cannot be mounted, or already is, is ignored without an error.
    if (isMountable(*medium))
        m_services->mount(medium);
}

} // namespace kr::media
