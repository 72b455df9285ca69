#include "media/extfsmediacontroller.h"

#include "framework/application.h"
#include "framework/bundleinfo.h"
#include "media/daemonmediaservices.h"
#include "media/medialog.h"
#include "platform/fileio.h"
#include "platform/notificationcenter.h"
#include "platform/paths.h"
#include "platform/queue.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <set>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::media {

namespace {

constexpr auto kUpdateDelay = std::chrono::milliseconds(200);
constexpr const char *kDirectKey = "$direct$";

std::string bsdNameOf(const std::any &object)
{
    if (auto m = std::any_cast<MediaPtr>(&object); m && *m)
        return (*m)->bsdName();
    if (auto s = std::any_cast<std::string>(&object))
        return *s;
    return {};
}

// The whole disk of a name such as "sdb12" or "loop3p1", for the refusal
// set; the name itself when it names no partition.
std::string wholeDiskGuess(const std::string &name)
{
    std::string text = name;
    size_t end = text.size();
    while (end > 0 && std::isdigit(static_cast<unsigned char>(text[end - 1])))
        --end;
    if (end == text.size() || end == 0)
        return name;
    if (text[end - 1] == 'p' && end >= 2 && std::isdigit(static_cast<unsigned char>(text[end - 2])))
        return text.substr(0, end - 1);
    if (std::isdigit(static_cast<unsigned char>(text[end - 1])))
        return name;
    // "sdb12" -> "sdb"; "loop3" stays (no partition digits after letters).
    return text.substr(0, end);
}

} // namespace

std::shared_ptr<ExtFSMediaController> ExtFSMediaController::mediaController()
{
    static std::mutex startMutex;
    static std::shared_ptr<ExtFSMediaController> shared;
    std::lock_guard guard(startMutex);
    if (!shared) {
        try {
            shared = create(makeLinuxDeviceSource());
            // The daemon connection is the arbitration session, except in
            // the single-user case.
            if (!shared->singleUserBoot())
                attachDaemonArbitration(shared);
            // A program ending through its application object lets the
            // running probes finish first: the exit tears down libraries a
            // probe uses (the identifier's digest), under it.
            static auto *ending = new NotificationCenter::Observer; // lives until exit
            std::weak_ptr<ExtFSMediaController> weak = shared;
            *ending = NotificationCenter::defaultCenter().addObserver(
                kApplicationWillTerminateNotification, [weak](const Notification &) {
                    if (auto self = weak.lock(); self && !self->stopProbing(kProbeEndWait))
                        mediaLog("ExtFS: a media probe is still running at exit.\n");
                });
        } catch (const std::exception &e) {
            mediaLog("ExtFS: Failed to allocate lock for media controller! (%s)\n", e.what());
            return nullptr;
        }
    }
    return shared;
}

std::shared_ptr<ExtFSMediaController>
ExtFSMediaController::create(std::unique_ptr<DeviceSource> source)
{
    // The monitor thread holds the controller for moments of its own work;
    // when the last other user lets go during such a moment, the controller
    // is ended on a thread of its own, which stops and joins the monitor.
    std::shared_ptr<ExtFSMediaController> controller(
        new ExtFSMediaController(std::move(source)), [](ExtFSMediaController *p) {
            if (p->m_thread.get_id() == std::this_thread::get_id())
                std::thread([p] { delete p; }).detach();
            else
                delete p;
        });
    controller->start();
    return controller;
}

ExtFSMediaController::ExtFSMediaController(std::unique_ptr<DeviceSource> source)
    : m_source(std::move(source))
{
    m_bootTime = m_source->bootTime();
}

ExtFSMediaController::~ExtFSMediaController()
{
    stopSMARTMonitorForGood();
    if (RunLoop *loop = m_loop.load())
        loop->stop();
    if (m_thread.joinable())
        m_thread.join();
    // A running batch holds the controller, so the probe threads left are
    // past their work; the one ending the controller cannot join itself.
    std::map<std::thread::id, std::thread> probeThreads;
    {
        std::lock_guard guard(m_probeMutex);
        probeThreads.swap(m_probeThreads);
    }
    for (auto &[id, thread] : probeThreads) {
        if (id == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    // Break the parent links so that the tree goes with the controller.
    std::map<std::string, MediaPtr> media;
    {
        std::unique_lock guard(m_lock);
        media.swap(m_media);
    }
    for (auto &[name, medium] : media)
        medium->forgetTree();
}

void ExtFSMediaController::start()
{
    std::unique_lock guard(m_startMutex);
    std::condition_variable started;
    bool ready = false;
    m_thread = std::thread([this, &started, &ready] {
        pthread_setname_np(pthread_self(), "extfs.diskmonitor");
        RunLoop &loop = RunLoop::current();
        {
            std::lock_guard inner(m_startMutex);
            m_loop.store(&loop);
            ready = true;
        }
        started.notify_all();
        monitorThread();
    });
    started.wait(guard, [&] { return ready; });
}

void ExtFSMediaController::monitorThread()
{
    RunLoop &loop = *m_loop.load();
    // Watching starts before the first look, so a change made while the
    // devices and the mount table are read is queued on this loop and
    // handled right after the listing instead of being lost; the handlers
    // run only once the loop runs.
    DeviceSource::Handler handler;
    handler.devices = [this](const std::vector<DeviceEvent> &events) { updateMedia(events); };
    handler.mountsChanged = [this] { updateMountStatus(); };
    if (Status s = m_source->start(loop, std::move(handler)); !s)
        mediaLog("ExtFS: cannot watch devices: %s\n", s.error().describe().c_str());
    try {
        std::vector<DeviceRecord> records = m_source->enumerate();
        std::vector<MediaPtr> created;
        for (const DeviceRecord &record : records) {
            if (!mediaWithBSDName(record.name))
                if (MediaPtr m = createMedia(record))
                    created.push_back(m);
        }
        updateMountStatus();
        scheduleProbes(std::move(created));
    } catch (...) {
        QMLogCaughtException("-[ExtFSMediaController processDiskNotifications:]", __LINE__);
    }
    m_listed.store(true);
    loop.run();
    m_source->stop();
}

void ExtFSMediaController::syncOnMonitor(const std::function<void()> &block)
{
    RunLoop *loop = m_loop.load();
    if (!loop)
        return;
    Semaphore done;
    loop->perform([&] {
        try {
            block();
        } catch (...) {
            QMLogCaughtException("ExtFSMediaController::syncOnMonitor", __LINE__);
        }
        done.signal();
    });
    done.wait();
}

bool ExtFSMediaController::initialListingDone() const
{
    return m_listed.load();
}

bool ExtFSMediaController::probePending(const std::string &bsdName) const
{
    std::lock_guard guard(m_probeMutex);
    return bsdName.empty() ? !m_probesPending.empty() : m_probesPending.count(bsdName) > 0;
}

// --- Look-ups --------------------------------------------------------------

size_t ExtFSMediaController::mediaCount() const
{
    std::shared_lock guard(m_lock);
    return m_media.size();
}

std::vector<MediaPtr> ExtFSMediaController::media() const
{
    std::shared_lock guard(m_lock);
    std::vector<MediaPtr> all;
    for (const auto &[name, m] : m_media)
        all.push_back(m);
    return all;
}

std::vector<MediaPtr> ExtFSMediaController::rootMedia() const
{
    std::vector<MediaPtr> roots;
    for (const auto &m : media())
        if (!m->parent())
            roots.push_back(m);
    return roots;
}

std::vector<MediaPtr> ExtFSMediaController::mediaWithFSType(int32_t type) const
{
    std::vector<MediaPtr> found;
    for (const auto &m : media())
        if (m->fsType() == type)
            found.push_back(m);
    return found;
}

std::vector<MediaPtr> ExtFSMediaController::mediaWithIOTransportBus(uint32_t bus) const
{
    std::vector<MediaPtr> found;
    for (const auto &m : media())
        if (m->transportBus() == bus)
            found.push_back(m);
    return found;
}

MediaPtr ExtFSMediaController::mediaWithBSDName(const std::string &bsdName) const
{
    std::shared_lock guard(m_lock);
    auto it = m_media.find(bsdName);
    return it == m_media.end() ? nullptr : it->second;
}

MediaPtr ExtFSMediaController::mediaWithDevice(uint32_t major, uint32_t minor) const
{
    for (const auto &m : media())
        if (m->deviceMajor() == major && m->deviceMinor() == minor)
            return m;
    return nullptr;
}

MediaPtr ExtFSMediaController::mediaMountedAtPath(const std::string &path) const
{
    for (const auto &m : media()) {
        auto where = m->mountPoint();
        if (m->isMounted() && where && *where == path)
            return m;
    }
    return nullptr;
}

MediaPtr ExtFSMediaController::mediaWithPersistentID(const std::string &id) const
{
    for (const auto &m : media()) {
        Value stored = m->valueForKey("$persistantID$");
        if (stored.isString() && stored.asString() == id)
            return m;
    }
    return nullptr;
}

bool ExtFSMediaController::singleUserBoot() const
{
    if (QMApplication *app = QMApp())
        return app->minimalSystem();
    auto cmdline = readFileText("/proc/cmdline");
    if (!cmdline)
        return false;
    std::string text = " " + *cmdline + " ";
    for (char &c : text)
        if (c == '\n')
            c = ' ';
    return text.find(" single ") != std::string::npos || text.find(" S ") != std::string::npos
           || text.find(" 1 ") != std::string::npos;
}

bool ExtFSMediaController::hasExFATSupport()
{
    if (auto fs = readFileText("/proc/filesystems");
        fs && fs->find("\texfat\n") != std::string::npos)
        return true;
    for (const char *helper : {"/sbin/mount.exfat",
                               "/usr/sbin/mount.exfat",
                               "/sbin/mount.exfat-fuse",
                               "/usr/sbin/mount.exfat-fuse"})
        if (::access(helper, X_OK) == 0)
            return true;
    return false;
}

// --- Mount refusals --------------------------------------------------------

void ExtFSMediaController::mountDenyAdd(const std::string &bsdName)
{
    bool first;
    {
        std::unique_lock guard(m_lock);
        first = ++m_mountDeny[bsdName] == 1;
    }
    // Mounts by other programs are refused through the daemon while the
    // first refusal stands.
    if (auto session = arbitration(); session && first)
        if (int err = session->setMountRefused(bsdName, true); err != 0 && err != 45)
            mediaDebugLog("ExtFS: Could not refuse mounts of '%s' to the system (%d).\n",
                          bsdName.c_str(),
                          err);
}

void ExtFSMediaController::mountDenyRemove(const std::string &bsdName)
{
    bool last = false;
    {
        std::unique_lock guard(m_lock);
        auto it = m_mountDeny.find(bsdName);
        if (it != m_mountDeny.end() && --it->second <= 0) {
            m_mountDeny.erase(it);
            last = true;
        }
    }
    if (auto session = arbitration(); session && last)
        (void) session->setMountRefused(bsdName, false);
}

void ExtFSMediaController::resendMountRefusals()
{
    std::vector<std::string> names;
    {
        std::shared_lock guard(m_lock);
        for (const auto &[name, count] : m_mountDeny)
            if (count > 0)
                names.push_back(name);
    }
    if (auto session = arbitration())
        for (const std::string &name : names)
            if (int err = session->setMountRefused(name, true); err != 0 && err != 45)
                mediaDebugLog("ExtFS: Could not refuse mounts of '%s' to the system (%d).\n",
                              name.c_str(),
                              err);
}

void ExtFSMediaController::nameOfDevice(const std::string &bsdName, const std::string &newName)
{
    (void) newName; // the file system's own answer is taken
    if (auto medium = mediaWithBSDName(bsdName))
        medium->fsInfoUsingCache(false);
}

std::optional<std::string> ExtFSMediaController::pathForResource(const std::string &name) const
{
    if (name.empty() || name.find('/') != std::string::npos)
        return std::nullopt;
    auto bundle = QMBundleInfo::mainBundle();
    if (!bundle) {
        mediaLog("ExtFS: Could not find bundle!\n");
        return std::nullopt;
    }
    const std::string folder = bundle->resourcePath();
    const std::string exact = paths::join(folder, name);
    struct stat st
    {};
    if (::stat(exact.c_str(), &st) == 0)
        return exact;
    // Any type: the first entry (in name order) called name.<extension>.
    std::vector<std::string> entries;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(folder, ec))
        entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    for (const std::string &entry : entries)
        if (entry.size() > name.size() + 1 && entry.compare(0, name.size(), name) == 0
            && entry[name.size()] == '.' && entry.find('.', name.size() + 1) == std::string::npos)
            return paths::join(folder, entry);
    return std::nullopt;
}

bool ExtFSMediaController::isMountDenied(const std::string &bsdName) const
{
    std::string whole;
    if (auto m = mediaWithBSDName(bsdName)) {
        auto p = m->progenitor();
        whole = p->bsdName();
    } else {
        whole = wholeDiskGuess(bsdName);
    }
    std::shared_lock guard(m_lock);
    return m_mountDeny.count(bsdName) || m_mountDeny.count(whole);
}

// --- Monitor-thread work ---------------------------------------------------

MediaPtr ExtFSMediaController::createMedia(const DeviceRecord &record)
{
    auto medium = std::make_shared<ExtFSMedia>(record.properties, weak_from_this());
    if (medium->bsdName().empty()) {
        postNotificationOnMain({kMediaCreationFailed, std::any(record.name), {}});
        return nullptr;
    }
    if (!medium->updateAttributesFromDevice(record))
        return nullptr;
    {
        std::unique_lock guard(m_lock);
        m_media[medium->bsdName()] = medium;
    }
    auto parent = medium->parent();
    mediaDebugLog("ExtFS: Media %s created with parent %s.\n",
                  medium->description().c_str(),
                  parent ? parent->description().c_str() : "(null)");
    postNotificationOnMain({kMediaAppeared, std::any(medium), {}});
    return medium;
}

MediaPtr ExtFSMediaController::ensureMedia(const std::string &name)
{
    if (auto known = mediaWithBSDName(name))
        return known;
    auto record = m_source->read(name);
    if (!record)
        return nullptr;
    return createMedia(*record);
}

void ExtFSMediaController::removeMedia(const MediaPtr &medium)
{
    // Partitions go before their disk: a disk that is gone has none.
    for (const auto &child : medium->children())
        if (mediaWithBSDName(child->bsdName()) == child)
            removeMedia(child);
    if (medium->isMounted())
        mediaDebugLog("ExtFS: Oops! Media '%s' removed while still mounted!",
                      medium->bsdName().c_str());
    if (medium->claimedByApplication())
        mediaDebugLog("ExtFS: Oops! Media '%s' removed while still claimed!",
                      medium->bsdName().c_str());
    medium->setClaimedExclusive(false);
    MediaPtr keep = medium;
    removePending(medium);
    if (auto parent = medium->parent())
        parent->remChild(medium);
    {
        std::unique_lock guard(m_lock);
        auto it = m_media.find(medium->bsdName());
        if (it != m_media.end() && it->second == medium)
            m_media.erase(it);
    }
    postNotificationOnMain({kMediaDisappeared, std::any(keep), {}});
    mediaDebugLog("ExtFS: Media '%s' removed. Retain count = %lu.\n",
                  keep->bsdName().c_str(),
                  static_cast<unsigned long>(keep.use_count()));
}

void ExtFSMediaController::scheduleProbes(std::vector<MediaPtr> media)
{
    if (media.empty())
        return;
    // A thread of its own per batch, which ends with the batch: the probe's
    // identifier work leaves per-thread library state behind that only a
    // thread's end releases.
    std::weak_ptr<ExtFSMediaController> weak = weak_from_this();
    std::vector<std::thread> done = takeDoneProbeThreads();
    for (std::thread &thread : done)
        thread.join();
    std::lock_guard guard(m_probeMutex);
    if (m_probingStopped)
        return;
    for (const MediaPtr &m : media)
        m_probesPending.insert(m->bsdName());
    std::thread thread([weak, media = std::move(media)] {
        pthread_setname_np(pthread_self(), "extfs.bgprobe");
        if (auto self = weak.lock()) {
            self->bgprobe(media);
            {
                std::lock_guard inner(self->m_probeMutex);
                self->m_probeThreadsDone.push_back(std::this_thread::get_id());
            }
            self->m_probesEnded.notify_all();
        }
    });
    const std::thread::id id = thread.get_id();
    m_probeThreads.emplace(id, std::move(thread));
}

std::vector<std::thread> ExtFSMediaController::takeDoneProbeThreads()
{
    std::vector<std::thread> done;
    std::lock_guard guard(m_probeMutex);
    for (const std::thread::id &id : m_probeThreadsDone) {
        if (auto it = m_probeThreads.find(id); it != m_probeThreads.end()) {
            done.push_back(std::move(it->second));
            m_probeThreads.erase(it);
        }
    }
    m_probeThreadsDone.clear();
    return done;
}

bool ExtFSMediaController::probingStopped() const
{
    std::lock_guard guard(m_probeMutex);
    return m_probingStopped;
}

void ExtFSMediaController::resumeProbing()
{
    std::lock_guard guard(m_probeMutex);
    m_probingStopped = false;
    DaemonMediaRequests::setEnding(false);
}

bool ExtFSMediaController::stopProbing(std::chrono::milliseconds limit)
{
    // A probe or a table read waiting for the daemon's answer gives up: the
    // answer comes through the main queue, which runs no more.
    DaemonMediaRequests::setEnding(true);
    bool idle = false;
    {
        std::unique_lock guard(m_probeMutex);
        m_probingStopped = true;
        idle = m_probesEnded.wait_for(
            guard, limit, [this] { return m_probeThreadsDone.size() == m_probeThreads.size(); });
    }
    if (!idle)
        return false;
    for (std::thread &thread : takeDoneProbeThreads())
        thread.join();
    return true;
}

void ExtFSMediaController::updateMedia(const std::vector<DeviceEvent> &events)
{
    std::vector<MediaPtr> toProbe;
    std::vector<MediaPtr> renamed;
    for (const DeviceEvent &event : events) {
        MediaPtr known = mediaWithBSDName(event.name);
        if (event.kind == DeviceEvent::Kind::Remove) {
            if (known)
                removeMedia(known);
            continue;
        }
        std::optional<DeviceRecord> record = m_source->read(event.name);
        if (!record) {
            // The device holds no medium any more (a detached loop device).
            if (known)
                removeMedia(known);
            continue;
        }
        if (!known) {
            if (MediaPtr m = createMedia(*record))
                toProbe.push_back(m);
            continue;
        }
        mediaDebugLog("ExtFS: Existing media %s appeared again.\n", known->description().c_str());
        known->updateProperties(record->properties);
        if (known->updateAttributesFromDevice(*record)) {
            postNotificationOnMain({kMediaUpdatedInfo, std::any(known), {}});
            toProbe.push_back(known);
            // A change of the volume (its name, for one): its file-system
            // information is read again, not taken from the cache.
            if (event.kind == DeviceEvent::Kind::Change)
                renamed.push_back(known);
        } else {
            mediaDebugLog("ExtFS: failed to update existing media %s!\n",
                          known->description().c_str());
        }
    }
    updateMountStatus();
    for (const MediaPtr &medium : renamed)
        nameOfDevice(medium->bsdName(), medium->displayName());
    scheduleProbes(std::move(toProbe));
}

void ExtFSMediaController::refreshDisk(const std::string &bsdName)
{
    std::weak_ptr<ExtFSMediaController> weak = weak_from_this();
    performOnMonitor([weak, bsdName] {
        auto self = weak.lock();
        if (!self)
            return;
        MediaPtr known = self->mediaWithBSDName(bsdName);
        std::string disk = bsdName;
        if (known)
            if (MediaPtr whole = known->progenitor())
                disk = whole->bsdName();
        // The partitions as listed now and as known: the ones gone first,
        // then the disk and every partition read again.
        std::set<std::string> listed;
        for (const DeviceRecord &record : self->m_source->enumerate())
            if (record.parent == disk)
                listed.insert(record.name);
        std::vector<DeviceEvent> events;
        if (MediaPtr whole = self->mediaWithBSDName(disk))
            for (const MediaPtr &child : whole->children())
                if (child && !listed.count(child->bsdName()))
                    events.push_back({DeviceEvent::Kind::Remove, child->bsdName()});
        events.push_back({DeviceEvent::Kind::Change, disk});
        for (const std::string &name : listed)
            events.push_back({DeviceEvent::Kind::Change, name});
        self->updateMedia(events);
    });
}

void ExtFSMediaController::updateMountStatus()
{
    std::vector<MountEntry> entries = m_source->mounts();
    // One entry per device: the first that mounts the whole file system,
    // else the first at all.
    std::map<std::pair<uint32_t, uint32_t>, const MountEntry *> chosen;
    for (const MountEntry &e : entries) {
        auto key = std::make_pair(e.major, e.minor);
        auto it = chosen.find(key);
        if (it == chosen.end())
            chosen[key] = &e;
        else if (it->second->root != "/" && e.root == "/")
            it->second = &e;
    }
    for (const MediaPtr &m : media()) {
        auto it = chosen.find({m->deviceMajor(), m->deviceMinor()});
        if (it != chosen.end() && (m->deviceMajor() != 0 || m->deviceMinor() != 0)) {
            // A mount request of this medium has completed.
            endPendingMount(m->bsdName());
            m->setIsMounted(it->second);
        } else if (!m->isMounted() || !volumeDidUnmount(m->bsdName())) {
            // An unmount that ends a pending unmount request goes through
            // volumeDidUnmount.
            m->setIsMounted(nullptr);
        }
    }
}

Result<FsStats> ExtFSMediaController::statFileSystem(const std::string &path)
{
    return m_source->statFileSystem(path);
}

// --- Notifications -----------------------------------------------------------

void ExtFSMediaController::postNotificationOnMain(MediaNotificationRequest request)
{
    std::weak_ptr<ExtFSMediaController> weak = weak_from_this();
    Queue::main().async([weak, request = std::move(request)]() mutable {
        if (auto self = weak.lock())
            self->postNotification(std::move(request));
    });
}

void ExtFSMediaController::postNotification(MediaNotificationRequest request)
{
    if (request.userInfo.erase(kDirectKey)) {
        deliver(request);
        return;
    }
    if (request.name != kMediaUpdatedInfo) {
        deliver(request);
        return;
    }
    std::string key = request.name + "\n" + bsdNameOf(request.object);
    uint64_t generation = ++m_updateGeneration;
    m_pendingUpdates[key] = generation;
    std::weak_ptr<ExtFSMediaController> weak = weak_from_this();
    Queue::main().after(kUpdateDelay, [weak, key, generation, request = std::move(request)] {
        auto self = weak.lock();
        if (!self)
            return;
        auto it = self->m_pendingUpdates.find(key);
        if (it == self->m_pendingUpdates.end() || it->second != generation)
            return;
        self->m_pendingUpdates.erase(it);
        self->deliver(request);
    });
}

void ExtFSMediaController::deliver(const MediaNotificationRequest &request)
{
    if (auto m = std::any_cast<MediaPtr>(&request.object); m && *m) {
        if (request.name != kMediaDisappeared && request.name != kMediaChildChange
            && !mediaWithBSDName((*m)->bsdName()))
            return;
    }
    try {
        NotificationCenter::defaultCenter().post(
            Notification{request.name, request.object, request.userInfo});
    } catch (const std::exception &e) {
        mediaDebugLog(
            "exception while posting ExtFS notification %s (%s)\n", request.name.c_str(), e.what());
    } catch (...) {
        mediaDebugLog("exception while posting ExtFS notification %s\n", request.name.c_str());
    }
}

} // namespace kr::media
