#pragma once

// ExtFSMediaController: the owner of the media model. It keeps one
// ExtFSMedia per kernel device name, arranges them in a tree (whole disks,
// then their partitions), keeps their mount state in step with the mount
// table and announces every change as a media notification on the main
// thread.
//
// All discovery runs on the controller's own thread, "extfs.diskmonitor",
// which runs the device source: a first listing of every medium, then the
// source's change reports. Callers learn about media from the notifications,
// never from the constructor's return.
//
// Notifications are posted on NotificationCenter::defaultCenter() on the main
// thread, with the medium (MediaPtr) as object, in the order they reached the
// main thread; "ExtFSMediaNotificationUpdatedInfo" is coalesced per medium
// and delivered 0.2 s after the last request. Requests about a medium the
// controller no longer knows are dropped, except its disappearance.
//
// Lock order: the controller's lock before a medium's; nothing takes the
// controller's lock while holding a medium's. No lock is held while a
// notification is posted.
//
// New and re-matched media are probed in the background (bgprobe) after
// they are announced.

#include "media/devicesource.h"
#include "media/extfsmedia.h"
#include "media/mediaarbitration.h"
#include "media/mediaservices.h"
#include "platform/runloop.h"

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace kr::media {

// Notification names.
inline constexpr const char *kMediaAppeared = "ExtFSMediaNotificationAppeared";
inline constexpr const char *kMediaDisappeared = "ExtFSMediaNotificationDisappeared";
inline constexpr const char *kMediaCreationFailed = "ExtFSMediaNotificationCreationFailed";
inline constexpr const char *kMediaUpdatedInfo = "ExtFSMediaNotificationUpdatedInfo";
inline constexpr const char *kMediaChildChange = "ExtFSMediaNotificationChildChange";
inline constexpr const char *kMediaProbed = "ExtFSMediaNotificationProbed";
inline constexpr const char *kMediaMounted = "ExtFSMediaNotificationMounted";
inline constexpr const char *kMediaUnmounted = "ExtFSMediaNotificationUnmounted";
inline constexpr const char *kMediaApplicationWillMount
    = "ExtFSMediaNotificationApplicationWillMount";
inline constexpr const char *kMediaApplicationWillUnmount
    = "ExtFSMediaNotificationApplicationWillUnmount";
inline constexpr const char *kMediaOpFailure = "ExtFSMediaNotificationOpFailure";
inline constexpr const char *kMediaClaimRequestDidComplete
    = "ExtFSMediaNotificationClaimRequestDidComplete";
inline constexpr const char *kMediaDidReleaseClaim = "ExtFSMediaNotificationDidReleaseClaim";
inline constexpr const char *kMediaSMARTStatus = "ExtFSMediaNotificationSMARTStatus";

// Keys of an operation failure's user information.
inline constexpr const char *kOpFailureID = "ExtMediaKeyOpFailureID";
inline constexpr const char *kOpFailureType = "ExtMediaKeyOpFailureType";
inline constexpr const char *kOpFailureBSDName = "ExtMediaKeyOpFailureBSDName";
inline constexpr const char *kOpFailureError = "ExtMediaKeyOpFailureError";
inline constexpr const char *kOpFailureErrorString = "ExtMediaKeyOpFailureErrorString";
inline constexpr const char *kOpFailureMsgString = "ExtMediaKeyOpFailureMsgString";
// Present (YES) when the program asked for the operation on its own, as the
// mount of a volume after a tool's work: the failure is logged, not shown.
inline constexpr const char *kOpFailureUnasked = "ExtMediaKeyOpFailureUnasked";

// Operation codes of a failure report.
namespace MediaOp {
inline constexpr int Eject = 1;
inline constexpr int Unmount = 2;
inline constexpr int EjectAfterUnmount = 3;
inline constexpr int ChangeRequest = 4;
inline constexpr int Mount = 5;
} // namespace MediaOp

// Who asks for a mount: the user, who is told when it fails, or the program
// on its own (the volumes of a disk a tool worked on), whose failures are
// logged.
enum class MountAsker { User, Program };

// Statuses of the arbitration.
inline constexpr int32_t kStatusExclusiveAccess = static_cast<int32_t>(0xF8DA0004u);
inline constexpr int32_t kStatusNotFound = static_cast<int32_t>(0xF8DA0006u);
// The daemon refused: the user's own rights do not reach the device.
inline constexpr int32_t kStatusNotPermitted = static_cast<int32_t>(0xF8DA0008u);
inline constexpr int kMountTimeOutSeconds = 30;
// How long a program's end waits for the media probes running then.
inline constexpr std::chrono::seconds kProbeEndWait{10};

// The failure report's user information for a device, operation code and
// status (values are std::string, or int32_t for the status); the texts are
// localized. `fileSystem` names the volume's file system where it is known
// ("" where not); a mount the system has no driver for names it.
std::map<std::string, std::any> opFailureUserInfo(const std::string &bsdName,
                                                  int operation,
                                                  int32_t status,
                                                  const std::string &fileSystem = {});
// The report code of a status (0 to 12, or 60) and its error text.
int opFailureCode(int32_t status);
std::string opFailureErrorText(int code);
// The error text of a failed operation: the code's text, except that a
// system error the codes do not tell apart ("Unknown Error") is named, and a
// mount that no driver of this system can make says so.
std::string opFailureErrorText(int operation, int32_t status, const std::string &fileSystem = {});
// Whether a failed mount may come from the volume's own file system (the
// driver refused its structure, or the mount hung), so that the report
// advises a check; never for a cause that lies elsewhere (no driver, no
// right, the device busy or claimed).
bool mountFailureMayLieInFileSystem(int32_t status);

// A notification request: name, object (a MediaPtr, or the BSD name as
// std::string) and optional user information.
struct MediaNotificationRequest
{
    std::string name;
    std::any object;
    std::map<std::string, std::any> userInfo;
};

class ExtFSMediaController : public std::enable_shared_from_this<ExtFSMediaController>
{
public:
    // The process's controller over the Linux device source, made on first
    // use and never destroyed; none when it cannot be made.
    static std::shared_ptr<ExtFSMediaController> mediaController();

    // A controller over `source`, its disk-monitor thread started. Tests
    // make their own; the destructor stops the thread.
    static std::shared_ptr<ExtFSMediaController> create(std::unique_ptr<DeviceSource> source);
    ~ExtFSMediaController();
    ExtFSMediaController(const ExtFSMediaController &) = delete;
    ExtFSMediaController &operator=(const ExtFSMediaController &) = delete;

    // Look-ups; arrays are snapshots. Any thread.
    size_t mediaCount() const;
    std::vector<MediaPtr> media() const;
    std::vector<MediaPtr> rootMedia() const;
    std::vector<MediaPtr> mediaWithFSType(int32_t type) const;
    std::vector<MediaPtr> mediaWithIOTransportBus(uint32_t bus) const;
    MediaPtr mediaWithBSDName(const std::string &bsdName) const;
    MediaPtr mediaWithDevice(uint32_t major, uint32_t minor) const;
    MediaPtr mediaMountedAtPath(const std::string &path) const;
    // The first medium whose stored persistent identifier equals `id`.
    MediaPtr mediaWithPersistentID(const std::string &id) const;
    // True once the first listing is done.
    bool initialListingDone() const;
    // Whether a background format probe of the medium named `bsdName` (of
    // any medium, when empty) is still to come: a medium's name and format
    // are known only after its probe.
    bool probePending(const std::string &bsdName = {}) const;
    // Before the process ends: no probe starts any more, the running ones
    // are waited for up to `limit` (a probe reads the device and uses
    // libraries the process's exit tears down), and what waits for the
    // daemon's answer gives up. True when no probe runs now.
    bool stopProbing(std::chrono::milliseconds limit);
    // Whether stopProbing was called: the process is ending.
    bool probingStopped() const;
    // Probes start again after stopProbing (a program made anew in the same
    // process takes the process's controller).
    void resumeProbing();
    bool singleUserBoot() const;
    static bool hasExFATSupport();

    // The counted set of names whose mounting is refused (a whole disk's
    // name refuses its partitions too).
    void mountDenyAdd(const std::string &bsdName);
    void mountDenyRemove(const std::string &bsdName);
    bool isMountDenied(const std::string &bsdName) const;

    // The volume of `bsdName` was renamed to `newName`: its file-system
    // figures (the name among them) are read again, past the cache.
    void nameOfDevice(const std::string &bsdName, const std::string &newName);
    // Sends every standing mount refusal to the arbitration again (a new
    // daemon after the last one died).
    void resendMountRefusals();
    // The path of the resource `name` (any type: the exact file name, or
    // the name with any extension) in the main bundle's Resources folder;
    // none without a main bundle or such a resource.
    std::optional<std::string> pathForResource(const std::string &name) const;

    // Posting. From any thread: the request goes to the main thread without
    // waiting. postNotification() itself must run on the main thread.
    void postNotificationOnMain(MediaNotificationRequest request);
    void postNotification(MediaNotificationRequest request);

    // Runs `block` on the disk-monitor thread and waits for it (for tests
    // and for work that must see a settled model).
    void syncOnMonitor(const std::function<void()> &block);

    // Figures of a mounted file system through the source.
    Result<FsStats> statFileSystem(const std::string &path);
    int64_t bootTime() const { return m_bootTime; }

    // --- Format probe ---------------------------------------------------
    // Probes `media` one after the other in BSD-name order (plain text,
    // ascending) on the calling thread; an exception ends the batch.
    void bgprobe(std::vector<MediaPtr> media);
    // The runner of the probe tool: by default, for a process running as
    // root, "krprobe" in the application's shared support folder (none
    // without an application object), for others the daemon's probe (none
    // without a daemon connection).
    std::shared_ptr<ProbeRunner> probeRunner() const;
    // Probes the partitions of `disk`, a disk this process holds claimed
    // and whose map it has changed: those the model knows now and those
    // that appear or change until the claim is given up, although the
    // background probes otherwise leave a claimed disk alone (the entries
    // made again under the claim are new media, unprobed). In the
    // background; each result comes as its medium's info update.
    void probeNewPartitions(const MediaPtr &disk);
    void setProbeRunner(std::shared_ptr<ProbeRunner> runner);

    // --- S.M.A.R.T. -----------------------------------------------------
    // One synchronous query of the medium's drive through the S.M.A.R.T.
    // service; -8999 when a query of the same medium is running.
    int32_t SMARTStatusForMedia(const MediaPtr &medium);
    // The description dictionary of a status code: "ExtFSMediaKeySMARTStatus",
    // "ExtFSMediaKeySMARTStatusSeverity", "...SeverityDescription" and, for
    // codes that have one, "ExtFSMediaKeySMARTStatusDescription".
    static Value::Dictionary SMARTStatusDescription(int32_t code);
    // Starts the monitor thread "extfs.SMARTmonitor" (interval in
    // milliseconds; flag bit 0: report verified drives too). False when the
    // interval is 0 or a monitor thread still runs.
    bool monitorSMARTStatusWithPollInterval(uint64_t intervalMs, uint32_t flags);
    // Stops the monitor; its thread ends as soon as it wakes.
    void monitorSMARTStatusStop();
    // A new whole disk with S.M.A.R.T. support makes a waiting monitor check
    // the drives at once.
    void SMARTMediaDidAppear(const MediaPtr &medium);
    bool SMARTMonitorActive() const;
    // Seconds a stored status stays fresh: 300 until a monitor starts, then
    // its poll interval. Process-wide.
    static int64_t SMARTCacheWindow();
    // By default the query runs in this process over SG_IO for root, and
    // in the daemon for others.
    std::shared_ptr<SMARTService> SMARTServiceInUse() const;
    void setSMARTService(std::shared_ptr<SMARTService> service);
    // Asked before each monitor pass; a pass with the answer false checks
    // no drive (a front end pauses the checks on battery power).
    void setShouldProbeSMARTStatus(std::function<bool()> question);

    // --- Monitor-thread operations ------------------------------------
    MediaPtr createMedia(const DeviceRecord &record);
    void removeMedia(const MediaPtr &medium);
    void updateMedia(const std::vector<DeviceEvent> &events);
    void updateMountStatus();
    // The known medium of that name, or one created from the source's record
    // (announced); none when the source has no such device.
    MediaPtr ensureMedia(const std::string &name);
    // Reads the disk of `bsdName` again as it is now, on the monitor thread:
    // partitions the system lists appear, ones it no longer lists go, and
    // the disk and each partition are probed afresh. For work on a disk the
    // system does not announce (a new file system, a rewritten table).
    void refreshDisk(const std::string &bsdName);

    // --- Mount, unmount, eject and exclusive claims (mediarequests.cpp) ---
    // The arbitration session; none (the single-user case): mounts and
    // unmounts answer 45, claims are granted within this process.
    void setArbitration(std::shared_ptr<MediaArbitration> arbitration);
    std::shared_ptr<MediaArbitration> arbitration() const;
    void setMediaTimers(std::shared_ptr<MediaTimers> timers);
    // Media handed back for a new probe when a claim on them ended.
    void setReprobeHandler(std::function<void(std::vector<MediaPtr>)> handler);

    // Requests: 0 sent, 2 no such device, 22 nothing to unmount, 36 an
    // operation on the medium is under way, 45 no arbitration. The outcome
    // follows as a notification on the main thread; the failure of a mount
    // the program asked for on its own carries kOpFailureUnasked.
    int mount(const MediaPtr &medium,
              const std::optional<std::string> &path = std::nullopt,
              MountAsker asker = MountAsker::User);
    int unmount(const MediaPtr &medium, bool force, bool eject);
    int diskArbMount(const MediaPtr &medium, const std::optional<std::string> &path);
    int manualMount(const MediaPtr &medium, const std::optional<std::string> &path);
    int diskArbUnmount(const MediaPtr &medium, bool force, bool eject);
    int manualUnmount(const MediaPtr &medium, bool force, bool eject);
    // The time-out of mount request `request` of `bsdName`.
    void mountDidTimeOut(const std::string &bsdName, uint64_t request);
    bool volumeDidUnmount(const std::string &bsdName);
    void removePending(const MediaPtr &medium);
    bool isPendingMount(const std::string &bsdName) const;
    bool isPendingUnmount(const std::string &bsdName) const;

    void claimMedia(const MediaPtr &medium);
    // Gives up a claim this process was granted on the medium's name, even
    // when the medium's mark of it was lost meanwhile; one still awaiting
    // its answer is given up as it is granted. Nothing when none was asked.
    void releaseClaimOnMedia(const MediaPtr &medium);
    // Claims this process holds on `bsdName` (granted, not given up).
    int claimsHeld(const std::string &bsdName) const;
    // A claim of `bsdName` was asked for here and its answer has not come.
    bool awaitsClaim(const std::string &bsdName) const;
    void claimDidCompleteWithDevice(const std::string &bsdName, int32_t status);
    bool releaseClaimForDevice(const std::string &bsdName);
    // A claim on the disk `bsdName` ended (in any process): the disk may
    // have been changed under it, so it is read again (refreshDisk), or
    // handed to the reprobe handler when one is set.
    void claimWasReleased(const std::string &bsdName);
    // Any process holds a claim on the disk of `bsdName` (the arbitration).
    bool isClaimedByAnyProcess(const std::string &bsdName) const;

    void diskArbReportFailure(const std::string &bsdName, int operation, int32_t status);
    // The daemon's "mediaOperationDidComplete:" and "claimWasReleased:".
    void handleArbitrationCallback(const std::string &op, const Value &argument);

private:
    explicit ExtFSMediaController(std::unique_ptr<DeviceSource> source);
    void start();
    void monitorThread();
    void deliver(const MediaNotificationRequest &request);

    mutable std::shared_mutex m_lock;
    std::map<std::string, MediaPtr> m_media; // guarded by m_lock
    std::map<std::string, int> m_mountDeny;  // guarded by m_lock
    std::unique_ptr<DeviceSource> m_source;
    int64_t m_bootTime = 0;

    // Coalescing of information updates: a generation per request key, main
    // thread only.
    std::map<std::string, uint64_t> m_pendingUpdates;
    uint64_t m_updateGeneration = 0;

    // Mount, unmount and claims; guarded by m_lock.
    struct PendingMount
    {
        uint64_t request = 0;
        uint64_t timer = 0;
        bool timed = false;
    };
    std::map<std::string, PendingMount> m_pendingMounts;
    // Names whose latest mount the program asked for on its own: a failure
    // reported for them, even one that comes after the time-out, is not the
    // user's to hear.
    std::set<std::string> m_programMounts;
    std::set<std::string> m_pendingUnmounts;
    std::shared_ptr<MediaArbitration> m_arbitration;
    std::shared_ptr<MediaTimers> m_timers;
    std::function<void(std::vector<MediaPtr>)> m_reprobe;
    // The claims this process asked for and holds, by the name asked with:
    // the daemon counts them per name's disk whatever becomes of the medium
    // objects (a disk's partitions are made again as its map changes, the
    // model clears their marks). A claim given up while its answer was still
    // on the way is given up as the grant arrives.
    struct ClaimCount
    {
        int asked = 0;
        int held = 0;
        int releaseOnGrant = 0;
    };
    std::map<std::string, ClaimCount> m_claims;
    uint64_t m_nextRequest = 0;
    // Takes `bsdName` out of the pending mounts and cancels its timer.
    void endPendingMount(const std::string &bsdName);
    void performOnMonitor(std::function<void()> block);
    // Format probe and S.M.A.R.T.
    struct SMARTMonitor;
    void stopSMARTMonitorForGood();
    // Hands media to bgprobe on a background thread.
    void scheduleProbes(std::vector<MediaPtr> media);
    mutable std::mutex m_servicesMutex;
    std::shared_ptr<ProbeRunner> m_probeRunner;   // guarded by m_servicesMutex
    bool m_probeRunnerSet = false;                // guarded by m_servicesMutex
    std::shared_ptr<SMARTService> m_smartService; // guarded by m_servicesMutex
    std::function<bool()> m_shouldProbeSMART;     // guarded by m_servicesMutex
    std::shared_ptr<SMARTMonitor> m_smon;

    std::thread m_thread;
    std::atomic<RunLoop *> m_loop{nullptr};
    std::atomic<bool> m_listed{false};
    mutable std::mutex m_probeMutex;
    std::multiset<std::string> m_probesPending; // guarded by m_probeMutex
    // The probe threads: joined once their batch is done (at the next
    // batch, when probing stops, or with the controller), so none is still
    // in its thread-exit work when the process ends.
    std::map<std::thread::id, std::thread> m_probeThreads; // guarded by m_probeMutex
    std::vector<std::thread::id> m_probeThreadsDone;       // guarded by m_probeMutex
    bool m_probingStopped = false;                         // guarded by m_probeMutex
    // Disks whose partitions are probed under this process's own claim.
    std::set<std::string> m_probedUnderClaim; // guarded by m_probeMutex
    bool probedUnderClaim(const ExtFSMedia &medium) const;
    std::condition_variable m_probesEnded;
    // Takes out the threads whose batch is done, to be joined.
    std::vector<std::thread> takeDoneProbeThreads();
    std::mutex m_startMutex;
};

} // namespace kr::media
