// Mount, unmount, eject and exclusive claims of the media controller: the
// pending lists, the time-out of each mount request, the failure report and
// the claims.
//
// Requests are made on the main thread (or any thread with a run loop, which
// then receives the time-out); outcomes reach the disk-monitor thread, where
// they change the model and post their notifications.

#include "framework/application.h"
#include "media/extfsmediacontroller.h"
#include "media/medialog.h"
#include "platform/hooks.h"
#include "platform/queue.h"
#include "platform/runloop.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace kr::media {

namespace {

// Indexed by the codes 0 to 12 of opFailureCode, so the order is fixed: code 2 must stay "Device
// is busy". A new entry also moves the bound in opFailureErrorText and the cut at 13 in
// opFailureCode.
constexpr const char *kErrorTexts[] = {"",
                                       "Unknown Error",
                                       "Device is busy",
                                       "Bad argument",
                                       "Device is locked",
                                       "Resource shortage",
                                       "Device not found",
                                       "Device not mounted",
                                       "Operation not permitted",
                                       "Not authorized",
                                       "Device not ready",
                                       "Device is read only",
                                       "Unsupported request"};

struct OperationText
{
    const char *name;
    const char *notification;
    const char *advice; // nullptr: none
};

// An operation not listed reads "Unknown", with an empty notification name and no advice, so
// callers need no check of their own.
OperationText operationText(int operation)
{
    switch (operation) {
    case MediaOp::Eject:
    case MediaOp::EjectAfterUnmount:
        return {"Eject", kMediaUnmounted, nullptr};
    case MediaOp::Unmount:
        return {"Unmount", kMediaUnmounted, "The disk may be in use by an application."};
    case MediaOp::ChangeRequest:
        return {"Change Request", "", nullptr};
    case MediaOp::Mount:
        return {
            "Mount", kMediaMounted, "Please Verify the filesystem, it may need to be repaired."};
    default:
        return {"Unknown", "", nullptr};
    }
}

// The system error number of a status in the system error scheme, or none.
std::optional<int> posixError(int32_t status)
{
    // Bits 14 to 25 must hold 3, and the low 14 bits are then the error number: 0xC010 gives 3 and
    // 16, so the result is 16.
    const auto word = static_cast<uint32_t>(status);
    if (((word >> 14) & 0xFFF) != 3)
        return std::nullopt;
    return static_cast<int>(word & 0x3FFF);
}

} // namespace

// Folds a status into an index of kErrorTexts, or 60 for a time-out. 60 comes through only from a
// status outside the system error scheme, such as the plain 60 of mountDidTimeOut; system error
// number 60 (0xC03C) ends as 1.
int opFailureCode(int32_t status)
{
    const auto word = static_cast<uint32_t>(status);
    int code = static_cast<int>(word & 0xFF);
    if (((word >> 14) & 0xFFF) == 3) {
        // Error numbers with a fitting text of their own get its index: 0xC010 carries 16 and
        // becomes 2, "Device is busy". The rest become 1, the code that lets the longer
        // opFailureErrorText look for a more exact text.
        switch (word & 0x3FFF) {
        case 0:
            code = 0;
            break;
        case 1:
            code = 8;
            break;
        case 2:
            code = 6;
            break;
        case 6:
            code = 10;
            break;
        case 16:
            code = 2;
            break;
        case 22:
            code = 3;
            break;
        default:
            code = 1;
        }
    }
    // Codes from 13 up would lie past the table. A plain 16 is read as busy, just as system error
    // 16 is; -1 has the low byte 255 and becomes 1.
    if (code >= 13)
        code = code == 16 ? 2 : code == 60 ? 60 : 1;
    return code;
}

std::string opFailureErrorText(int code)
{
    if (code == 0)
        return "";
    // Tested before the range check, which would otherwise turn the time-out into "Unknown Error".
    if (code == 60)
        return localizedString("Operation timed out");
    if (code < 0 || code > 12)
        return localizedString("Unknown Error");
    return localizedString(kErrorTexts[code]);
}

// Refines the table's text only where the code is 1 and the status carries a system error number;
// every other status keeps the short text of its code. A mount that fails with ENODEV names the
// file system, other numbers get the C library's description.
std::string opFailureErrorText(int operation, int32_t status, const std::string &fileSystem)
{
    const int code = opFailureCode(status);
    const std::optional<int> error = posixError(status);
    if (code != 1 || !error || *error == 0)
        return opFailureErrorText(code);
    if (operation == MediaOp::Mount && *error == ENODEV) {
        // The kernel has no driver for the type, and no program of this
        // system mounts it either.
        if (fileSystem.empty() || fileSystem == "Unknown")
            return localizedString("This system has no driver for this volume's file system.");
        // The name goes in after translation, so a translation can put the placeholder where its
        // grammar wants it. One without a placeholder is used unchanged.
        std::string text = localizedString("This system has no driver for %@ volumes.");
        if (const auto at = text.find("%@"); at != std::string::npos)
            text.replace(at, 2, fileSystem);
        return text;
    }
    // Null for a number the C library doesn't know, which then falls back to "Unknown Error". The
    // description itself is not translated.
    if (const char *name = ::strerrordesc_np(*error))
        return name;
    return opFailureErrorText(code);
}

// A system error number settles the question alone: EIO or EUCLEAN may mean damage, EBUSY or
// ENODEV does not. Only a status without such a number is judged by its code.
bool mountFailureMayLieInFileSystem(int32_t status)
{
    if (const std::optional<int> error = posixError(status))
        return *error == EINVAL || *error == EIO || *error == EUCLEAN || *error == EBADMSG;
    // The arbitration's own refusals (claimed, not permitted, not found)
    // say nothing of the file system; a mount that hung or failed for a
    // reason not given may.
    const int code = opFailureCode(status);
    return code == 60 || code == 1;
}

std::map<std::string, std::any> opFailureUserInfo(const std::string &bsdName,
                                                  int operation,
                                                  int32_t status,
                                                  const std::string &fileSystem)
{
    // The result carries the raw status beside its text. The advice key is left out, not set
    // empty, when there is nothing to advise, so a reader must test for it.
    const OperationText op = operationText(operation);
    std::map<std::string, std::any> info;
    // Made a std::string on purpose: std::any keeps the exact type, and a bare const char* would
    // fail an any_cast to std::string.
    info[kOpFailureID] = std::string(op.notification);
    info[kOpFailureType] = localizedString(op.name);
    info[kOpFailureBSDName] = bsdName;
    info[kOpFailureError] = status;
    info[kOpFailureErrorString] = opFailureErrorText(operation, status, fileSystem);
    // A check is advised only where the file system may be at fault: a
    // volume the system cannot mount for another reason may well be sound.
    if (op.advice && (operation != MediaOp::Mount || mountFailureMayLieInFileSystem(status)))
        info[kOpFailureMsgString] = localizedString(op.advice);
    return info;
}

// --- Claimed bit of a medium ---------------------------------------------------

void ExtFSMedia::setClaimedExclusive(bool claimed)
{
    std::unique_lock guard(m_lock);
    if (claimed)
        m_attributeFlags |= MediaAttr::Claimed;
    else
        m_attributeFlags &= ~MediaAttr::Claimed;
}

// A claim on a disk covers what lies below it, so the question climbs through the parents first:
// with sdb claimed, sdb1 reads as claimed too. The arbitration is asked last, and only if neither
// a parent nor the medium's own mark has answered.
bool ExtFSMedia::claimedExclusive() const
{
    if (auto p = parent(); p && p->claimedExclusive())
        return true;
    if (claimedByApplication())
        return true;
    auto c = controller();
    return c && c->isClaimedByAnyProcess(m_bsdName);
}

// --- Set-up ----------------------------------------------------------------------

void ExtFSMediaController::setArbitration(std::shared_ptr<MediaArbitration> arbitration)
{
    std::unique_lock guard(m_lock);
    m_arbitration = std::move(arbitration);
}

// Hands out a shared copy, so a caller's session lives through its call even if setArbitration
// replaces it meanwhile. It takes m_lock itself and must not be called with that lock held.
std::shared_ptr<MediaArbitration> ExtFSMediaController::arbitration() const
{
    std::shared_lock guard(m_lock);
    return m_arbitration;
}

void ExtFSMediaController::setMediaTimers(std::shared_ptr<MediaTimers> timers)
{
    std::unique_lock guard(m_lock);
    m_timers = std::move(timers);
}

void ExtFSMediaController::setReprobeHandler(std::function<void(std::vector<MediaPtr>)> handler)
{
    std::unique_lock guard(m_lock);
    m_reprobe = std::move(handler);
}

// The block is dropped without a word when there is no monitor loop, or when the controller is
// gone by the time its turn comes. The strong reference held while it runs is what lets callers
// capture a bare `this`. An exception is logged here, so it does not unwind into the run loop.
void ExtFSMediaController::performOnMonitor(std::function<void()> block)
{
    RunLoop *loop = m_loop.load();
    if (!loop)
        return;
    std::weak_ptr<ExtFSMediaController> weak = weak_from_this();
    loop->perform([weak, block = std::move(block)] {
        if (auto self = weak.lock()) {
            try {
                block();
            } catch (...) {
                QMLogCaughtException("ExtFSMediaController::performOnMonitor", __LINE__);
            }
        }
    });
}

// --- Mount -------------------------------------------------------------------------

int ExtFSMediaController::mount(const MediaPtr &medium,
                                const std::optional<std::string> &path,
                                MountAsker asker)
{
    // A return of 0 means only that the request is under way; its outcome comes later through
    // handleArbitrationCallback or the time-out. Any other value means it has ended here and its
    // pending entry is gone or was never made.
    const std::string name = medium->bsdName();
    uint64_t request;
    {
        std::unique_lock guard(m_lock);
        // The check and the insertion share one lock, so two threads cannot both start work on the
        // same name. A pending unmount blocks a mount as well.
        if (m_pendingMounts.count(name) || m_pendingUnmounts.count(name)) {
            guard.unlock();
            mediaDebugLog("ExtFS: Can't mount '%s'. Operation is already in progress.",
                          name.c_str());
            return 36;
        }
        // The number tells successive requests for one name apart. If request 4 has ended and 5 is
        // pending, a late timer of 4 finds 5 in the entry and does nothing.
        request = ++m_nextRequest;
        m_pendingMounts[name] = PendingMount{request, 0, false};
        // Remembers who asked last, for the failure report. The user's mount erases the mark of an
        // earlier program mount, or its failure would be reported as unasked.
        if (asker == MountAsker::Program)
            m_programMounts.insert(name);
        else
            m_programMounts.erase(name);
    }
    const int result = arbitration() ? diskArbMount(medium, path) : manualMount(medium, path);
    if (result != 0) {
        // No answer will follow a refusal given at once. Left in place, the entry would make later
        // mounts and unmounts of this name return 36.
        endPendingMount(name);
        return result;
    }
    std::shared_ptr<MediaTimers> timers;
    {
        std::shared_lock guard(m_lock);
        timers = m_timers;
    }
    if (!timers) {
        timers = makeRunLoopMediaTimers();
        std::unique_lock guard(m_lock);
        // Another thread may have set timers since the first look. The first set wins and is read
        // back, so that endPendingMount later cancels on the same object that scheduled.
        if (!m_timers)
            m_timers = timers;
        timers = m_timers;
    }
    // The timer belongs to this request: it ends with it.
    std::weak_ptr<ExtFSMediaController> weak = weak_from_this();
    const uint64_t timer
        = timers->schedule(std::chrono::seconds(kMountTimeOutSeconds), [weak, name, request] {
              if (auto self = weak.lock())
                  self->mountDidTimeOut(name, request);
          });
    // The answer may have come before the timer was noted in the entry. endPendingMount then had
    // no timer to cancel, so an entry that is missing or belongs to a newer request means the
    // timer must be cancelled here.
    bool ended = false;
    {
        std::unique_lock guard(m_lock);
        auto it = m_pendingMounts.find(name);
        if (it != m_pendingMounts.end() && it->second.request == request) {
            it->second.timer = timer;
            it->second.timed = true;
        } else {
            ended = true;
        }
    }
    if (ended)
        timers->cancel(timer);
    return 0;
}

int ExtFSMediaController::diskArbMount(const MediaPtr &medium,
                                       const std::optional<std::string> &path)
{
    // Looked up again, because setArbitration may have taken the session away since mount()
    // checked.
    auto session = arbitration();
    if (!session)
        return 2;
    const std::string name = medium->bsdName();
    postNotificationOnMain({kMediaApplicationWillMount, std::any(medium), {}});
    if (isMountDenied(name)) {
        // A refused mount fails as a refusal by the arbitration would.
        mediaDebugLog("ExtFS: Mount '%s' %s.\n", name.c_str(), "denied");
        // The 0 below makes a denial look like an accepted request: diskArbReportFailure clears
        // the pending entry on the monitor thread and posts the failure. That may happen before
        // mount() has its timer, which the check after scheduling covers.
        performOnMonitor(
            [this, name] { diskArbReportFailure(name, MediaOp::Mount, kStatusExclusiveAccess); });
        return 0;
    }
    return session->mount(name, path);
}

int ExtFSMediaController::manualMount(const MediaPtr &, const std::optional<std::string> &)
{
    return 45;
}

// The request number is compared under the lock, but the report runs after it is released, since
// diskArbReportFailure takes m_lock itself. The status 60 becomes "Operation timed out".
void ExtFSMediaController::mountDidTimeOut(const std::string &bsdName, uint64_t request)
{
    bool pending;
    {
        std::shared_lock guard(m_lock);
        auto it = m_pendingMounts.find(bsdName);
        pending = it != m_pendingMounts.end() && it->second.request == request;
    }
    if (pending)
        diskArbReportFailure(bsdName, MediaOp::Mount, 60);
}

// Ends the request whatever its outcome; a name with no entry is ignored. An entry not yet timed
// is simply erased, and mount() cancels the timer when it finds the entry gone.
void ExtFSMediaController::endPendingMount(const std::string &bsdName)
{
    std::optional<uint64_t> timer;
    std::shared_ptr<MediaTimers> timers;
    {
        std::unique_lock guard(m_lock);
        auto it = m_pendingMounts.find(bsdName);
        if (it == m_pendingMounts.end())
            return;
        if (it->second.timed)
            timer = it->second.timer;
        m_pendingMounts.erase(it);
        timers = m_timers;
    }
    // Cancelled outside the lock: mountDidTimeOut takes m_lock, so a cancel that waited for a
    // running time-out would deadlock if it were still held.
    if (timer && timers)
        timers->cancel(*timer);
}

bool ExtFSMediaController::isPendingMount(const std::string &bsdName) const
{
    std::shared_lock guard(m_lock);
    return m_pendingMounts.count(bsdName) > 0;
}

bool ExtFSMediaController::isPendingUnmount(const std::string &bsdName) const
{
    std::shared_lock guard(m_lock);
    return m_pendingUnmounts.count(bsdName) > 0;
}

// --- Unmount and eject -----------------------------------------------------------------

int ExtFSMediaController::unmount(const MediaPtr &medium, bool force, bool eject)
{
    // An eject applies to the whole disk: asked for sdb1, the loop climbs to sdb, and the pending
    // entry is made under "sdb". A medium that isn't ejectable is just unmounted, and one with no
    // whole disk above it stays the target itself.
    const bool doEject = eject && medium->isEjectable();
    MediaPtr target = medium;
    if (doEject) {
        for (MediaPtr m = medium; m; m = m->parent())
            if (m->isWholeDisk()) {
                target = m;
                break;
            }
    }
    const std::string name = target->bsdName();
    {
        std::unique_lock guard(m_lock);
        if (m_pendingMounts.count(name) || m_pendingUnmounts.count(name)) {
            guard.unlock();
            mediaDebugLog("ExtFS: Can't unmount '%s'. Operation is already in progress.",
                          name.c_str());
            return 36;
        }
        // No timer is set for an unmount. The entry goes when volumeDidUnmount handles the success
        // or removePending the failure.
        m_pendingUnmounts.insert(name);
    }
    const int result = arbitration() ? diskArbUnmount(target, force, doEject)
                                     : manualUnmount(target, force, doEject);
    if (result != 0)
        removePending(target);
    return result;
}

int ExtFSMediaController::diskArbUnmount(const MediaPtr &medium, bool force, bool eject)
{
    auto session = arbitration();
    if (!session)
        return 2;
    const std::string name = medium->bsdName();
    // A whole disk is often not mounted itself while its partitions are: for sdb with sdb1
    // mounted, the child's state decides that an unmount is needed.
    bool anyMounted = medium->isMounted();
    for (const auto &child : medium->children())
        anyMounted = anyMounted || child->isMounted();
    // With nothing mounted an eject can go straight to the session, skipping the will-unmount
    // notice. A plain unmount has nothing to do and returns 22, upon which unmount() clears the
    // pending entry.
    if (!anyMounted)
        return eject ? session->eject(name) : 22;
    // The interface lets go of the volume first.
    MediaNotificationRequest willUnmount{kMediaApplicationWillUnmount, std::any(medium), {}};
    // Observers must have finished before the session unmounts, so the notice is delivered
    // synchronously. The main thread posts it directly, since a sync onto its own queue would wait
    // for itself. Elsewhere sync waits for the block, which is why the request can be captured by
    // reference.
    if (RunLoop::isMainThread()) {
        postNotification(std::move(willUnmount));
    } else {
        std::weak_ptr<ExtFSMediaController> weak = weak_from_this();
        Queue::main().sync([weak, &willUnmount] {
            if (auto self = weak.lock())
                self->postNotification(std::move(willUnmount));
        });
    }
    return session->unmount(name, force, eject);
}

int ExtFSMediaController::manualUnmount(const MediaPtr &, bool, bool)
{
    return 45;
}

bool ExtFSMediaController::volumeDidUnmount(const std::string &bsdName)
{
    MediaPtr medium;
    {
        std::unique_lock guard(m_lock);
        auto it = m_media.find(bsdName);
        if (it == m_media.end())
            return false;
        // A medium neither mounted nor pending has nothing to change, so a repeated answer returns
        // false. The pending test matters for an ejected disk, which may not be mounted itself but
        // still has an entry to clear.
        if (!it->second->isMounted() && !m_pendingUnmounts.count(bsdName))
            return false;
        m_pendingUnmounts.erase(bsdName);
        medium = it->second;
    }
    medium->setIsMounted(nullptr);
    return true;
}

void ExtFSMediaController::removePending(const MediaPtr &medium)
{
    const std::string name = medium->bsdName();
    mediaDebugLog("Attempting to remove %s from pending states.\n", name.c_str());
    // Takes m_lock itself, so it has to run before the guard below.
    endPendingMount(name);
    std::unique_lock guard(m_lock);
    m_pendingUnmounts.erase(name);
}

// --- Failure report ------------------------------------------------------------------------

void ExtFSMediaController::diskArbReportFailure(const std::string &bsdName,
                                                int operation,
                                                int32_t status)
{
    MediaPtr medium = mediaWithBSDName(bsdName);
    if (!medium)
        return;
    bool unasked = false;
    if (operation == MediaOp::Mount) {
        std::shared_lock guard(m_lock);
        // Read here because the report needs to know whether a program, not the user, asked for
        // the mount. Other operations are never marked unasked.
        unasked = m_programMounts.count(bsdName) > 0;
    }
    removePending(medium);
    // A time-out or a late failure can cross with a mount that worked. The pending entry is
    // already cleared above, so only the false report is dropped.
    if (operation == MediaOp::Mount && medium->isMounted())
        return;
    auto info = opFailureUserInfo(
        bsdName, operation, status, formatNameForFSType(medium->fsType()).value_or(""));
    if (unasked)
        info[kOpFailureUnasked] = Value(true);
    postNotificationOnMain({kMediaOpFailure, std::any(medium), std::move(info)});
    mediaLog("ExtFS: DiskArb failure for device '%s', with type %d and status 0x%X\n",
             bsdName.c_str(),
             operation,
             static_cast<unsigned>(status));
}

// --- Outcomes from the arbitration ---------------------------------------------------------

void ExtFSMediaController::handleArbitrationCallback(const std::string &op, const Value &argument)
{
    if (op == "claimWasReleased:") {
        claimWasReleased(argument["dev"].toString());
        return;
    }
    if (op != "mediaOperationDidComplete:")
        return;
    const std::string kind = argument["op"].toString();
    const std::string dev = argument["dev"].toString();
    // A missing status reads as -1 and so counts as a failure; without a system error number it is
    // reported as "Unknown Error".
    const auto status = static_cast<int32_t>(argument["status"].toInt64(-1));
    // The strings and the status are copied into the block, which may run after the caller's
    // argument is gone.
    performOnMonitor([this, kind, dev, status] {
        if (kind == "mount") {
            if (status == 0)
                updateMountStatus();
            else
                diskArbReportFailure(dev, MediaOp::Mount, status);
        } else if (kind == "unmount") {
            if (status == 0) {
                volumeDidUnmount(dev);
                updateMountStatus();
            } else {
                diskArbReportFailure(dev, MediaOp::Unmount, status);
            }
        } else if (kind == "eject") {
            if (status == 0) {
                volumeDidUnmount(dev);
                updateMountStatus();
            } else {
                diskArbReportFailure(dev, MediaOp::Eject, status);
            }
        } else if (kind == "claim") {
            claimDidCompleteWithDevice(dev, status);
        }
    });
}

// --- Claims ----------------------------------------------------------------------------------

void ExtFSMediaController::claimMedia(const MediaPtr &medium)
{
    // The request is counted before the session is asked, because the answer may reach the monitor
    // thread before claim() returns. Without a session the claim is granted at once through the
    // same completion, so counts, mark and notification come out alike.
    const std::string name = medium->bsdName();
    auto session = arbitration();
    if (!session) {
        {
            std::unique_lock guard(m_lock);
            ++m_claims[name].asked;
        }
        claimDidCompleteWithDevice(name, 0);
        return;
    }
    {
        std::unique_lock guard(m_lock);
        ++m_claims[name].asked;
    }
    // A claim refused at once gets no later answer, so the completion is run here to take back the
    // count and tell the observers.
    if (const int refused = session->claim(name); refused != 0)
        claimDidCompleteWithDevice(name, refused == EPERM ? kStatusNotPermitted : kStatusNotFound);
}

// Keeps three counts per name: requests awaiting an answer, claims held, and grants to hand back
// on arrival. Two requests make asked 2; two grants make asked 0 and held 2. If one request is
// given up while it waits, its grant lowers releaseOnGrant instead of raising held, and goes back
// to the session.
void ExtFSMediaController::claimDidCompleteWithDevice(const std::string &bsdName, int32_t status)
{
    bool giveBack = false;
    {
        std::unique_lock guard(m_lock);
        auto it = m_claims.find(bsdName);
        if (it != m_claims.end() && it->second.asked > 0)
            --it->second.asked;
        if (status == 0) {
            ClaimCount &count = m_claims[bsdName];
            if (count.releaseOnGrant > 0) {
                --count.releaseOnGrant;
                giveBack = true;
            } else {
                ++count.held;
            }
        }
        // Looked up again, since the operator[] above may have just created the entry. An entry
        // with all counts at zero is erased, so the map keeps only names in use.
        it = m_claims.find(bsdName);
        if (it != m_claims.end() && it->second.asked == 0 && it->second.held == 0
            && it->second.releaseOnGrant == 0)
            m_claims.erase(it);
    }
    if (giveBack) {
        // Given up while the answer was on the way: the holder is gone.
        mediaDebugLog("exclusive claim of '%s' granted after it was given up; released\n",
                      bsdName.c_str());
        if (auto session = arbitration())
            (void) session->release(bsdName);
        return;
    }
    MediaPtr medium = mediaWithBSDName(bsdName);
    if (!medium)
        return;
    // Only a grant sets the mark, but the notification goes out for a denial too; observers must
    // read its status.
    if (status == 0)
        medium->setClaimedExclusive(true);
    mediaDebugLog(
        "exclusive claim of '%s' %s\n", bsdName.c_str(), status == 0 ? "granted" : "denied");
    postNotificationOnMain(
        {kMediaClaimRequestDidComplete, std::any(medium), {{kOpFailureError, status}}});
}

// Only gives the answer and changes no state: true lets the claim go, false keeps it because the
// application has marked the medium. An unknown medium has nothing to keep.
bool ExtFSMediaController::releaseClaimForDevice(const std::string &bsdName)
{
    MediaPtr medium = mediaWithBSDName(bsdName);
    if (!medium)
        return true;
    const bool release = !medium->claimedByApplication();
    mediaDebugLog(
        "exclusive claim of '%s' %s\n", bsdName.c_str(), release ? "released" : "retained");
    return release;
}

int ExtFSMediaController::claimsHeld(const std::string &bsdName) const
{
    std::shared_lock guard(m_lock);
    auto it = m_claims.find(bsdName);
    return it == m_claims.end() ? 0 : it->second.held;
}

// Stays true for a request already given up, since asked falls only when its answer arrives.
bool ExtFSMediaController::awaitsClaim(const std::string &bsdName) const
{
    std::shared_lock guard(m_lock);
    auto it = m_claims.find(bsdName);
    return it != m_claims.end() && it->second.asked > 0;
}

void ExtFSMediaController::releaseClaimOnMedia(const MediaPtr &medium)
{
    const std::string name = medium->bsdName();
    // What this process holds under the name: a granted claim, one still
    // awaiting its answer, or only the medium's mark (set by its user).
    enum class Held { None, Granted, Asked, Marked } held = Held::None;
    bool last = true;
    {
        std::unique_lock guard(m_lock);
        auto it = m_claims.find(name);
        if (it != m_claims.end() && it->second.held > 0) {
            held = Held::Granted;
            // Each grant is matched by one release to the session, but the mark falls with the
            // last: from held 2, the first call leaves 1 and keeps the mark, the second reaches 0
            // and clears it.
            last = --it->second.held == 0;
        } else if (it != m_claims.end() && it->second.asked > it->second.releaseOnGrant) {
            held = Held::Asked;
            ++it->second.releaseOnGrant;
            last = false;
        } else if (medium->claimedByApplication()) {
            held = Held::Marked;
        }
        if (it != m_claims.end() && it->second.asked == 0 && it->second.held == 0
            && it->second.releaseOnGrant == 0)
            m_claims.erase(it);
    }
    if (last) {
        // The disk's partitions go back to the ordinary background probes.
        std::lock_guard guard(m_probeMutex);
        m_probedUnderClaim.erase(name);
    }
    auto session = arbitration();
    if (!session) {
        if (last) {
            medium->setClaimedExclusive(false);
            if (MediaPtr known = mediaWithBSDName(name))
                known->setClaimedExclusive(false);
        }
        return;
    }
    if (held == Held::None || held == Held::Asked)
        return;
    // The marks go before the release is sent, so that a probe set off by the daemon's message
    // doesn't find them still set. The caller's medium may be a different object from the one the
    // model now holds under the name, so both are cleared.
    if (last) {
        medium->setClaimedExclusive(false);
        if (MediaPtr known = mediaWithBSDName(name); known && known != medium)
            known->setClaimedExclusive(false);
    }
    if (session->release(name) != 0)
        return;
    mediaDebugLog("exclusive claim of '%s' released (by self)\n", name.c_str());
    // Every process, this one too, hears of it from the daemon and probes
    // the disk again (claimWasReleased).
    postNotificationOnMain({kMediaDidReleaseClaim, std::any(medium), {}});
}

void ExtFSMediaController::claimWasReleased(const std::string &bsdName)
{
    MediaPtr medium = mediaWithBSDName(bsdName);
    if (!medium)
        return;
    // The disk and its direct children are held by shared pointers, which keeps them alive until
    // the queued probe has run.
    std::vector<MediaPtr> media{medium};
    for (const auto &child : medium->children())
        media.push_back(child);
    std::function<void(std::vector<MediaPtr>)> reprobe;
    {
        std::shared_lock guard(m_lock);
        reprobe = m_reprobe;
    }
    // The handler was copied under the lock and runs on the global queue without it, so it may
    // call back into the controller. With no handler set, refreshDisk does the work on this
    // thread.
    if (reprobe)
        Queue::global().async([reprobe, media] { reprobe(media); });
    else
        refreshDisk(bsdName);
}

// Without an arbitration session the answer is false: claims of other processes cannot be seen
// then.
bool ExtFSMediaController::isClaimedByAnyProcess(const std::string &bsdName) const
{
    auto session = arbitration();
    return session && session->isClaimed(bsdName);
}

} // namespace kr::media
