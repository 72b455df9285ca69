#pragma once

// Exclusive claims of whole disks, and the rule that a claim serves its
// holder.
//
// A claim is the daemon's exclusive open (O_EXCL, read-only) of a whole
// disk on behalf of one client connection. It is counted: each claim by
// the holder adds one, each release takes one away, and the exclusive open
// is held while the count is above 0. Another client's claim of the disk is
// refused (0xF8DA0004) while it is held; the end of the holder's connection
// drops all its counts; work that runs for the holder keeps the claim
// until it ends (holdWhileRunning). Every end of a claim (release to 0, end of the
// connection, eject, a claim lost during a set-aside) sends every connected
// client "claimWasReleased:" with {"dev": the whole disk's name}, once.
//
// The holder's own work on the claimed disk or any of its partitions runs
// under the claim: the daemon opens the device without O_EXCL (the claim
// keeps everyone else out), and the tools it starts for the holder get
// kClaimHeldOption so that they open without O_EXCL too. Any other client's
// change to a claimed disk is refused before anything is written.
//
// Outside programs that insist on an exclusive open of their own (mkfs.fat,
// mkfs.exfat, mkfs.ext4, exfatlabel, mount) run inside a ClaimSetAside: the
// claim's open is closed for the program's run only, the claim stays in the
// table (other clients stay refused), and the exclusive open is taken back
// as soon as the program ends. When it cannot be taken back, the claim is
// lost: it leaves the table, every client gets "claimWasReleased:", and the
// operation reports kClaimLostInfo instead of success.
//
// Threads: any; the table has a lock of its own, and the claim-release
// notice always goes out from the main thread. The opens a claim makes
// (claim(), ClaimSetAside::retake()) may wait on the device: the daemon
// makes them on the disk's work queue (daemon/devicequeue.h), never on the
// main thread.

#include <cstdint>
#include <memory>
#include <string>

namespace kr {

class Controller;

inline constexpr int32_t kExclusiveAccessStatus = static_cast<int32_t>(0xF8DA0004u);

// A POSIX error number as a status of the system error scheme.
constexpr int32_t posixStatus(int error)
{
    return error == 0 ? 0 : static_cast<int32_t>((3u << 14) | static_cast<uint32_t>(error));
}

// The option that tells krdefrag, newfs_hfs and fsck_hfs that the daemon
// holds the disk's exclusive open for them: they open without O_EXCL.
inline constexpr const char *kClaimHeldOption = "--claim-held";

// The info text of a change refused because another client holds the disk.
inline constexpr const char *kClaimedByOtherInfo = "The disk is claimed by another program.";

// The info text of an operation whose claim was lost during a set-aside.
inline constexpr const char *kClaimLostInfo
    = "The exclusive claim on the disk was lost while another program used it.";

namespace claims {

enum class Holder {
    None,   // nobody has claimed the disk
    Caller, // the asking client holds the claim
    Other,  // another client holds it
};

// Who holds the claim of the disk of `dev` (a disk or partition name), as
// seen by `who`.
Holder holderOf(const std::string &dev, const Controller *who);
inline bool claimedByOther(const std::string &dev, const Controller *who)
{
    return holderOf(dev, who) == Holder::Other;
}
inline bool heldBy(const std::string &dev, const Controller *who)
{
    return holderOf(dev, who) == Holder::Caller;
}
bool isClaimed(const std::string &dev);
// Whether any disk is claimed by another than `who` (a connection, or work
// still running for one that has ended).
bool heldByOtherThan(const Controller *who);
// How many claims `who` holds on the disk of `dev`.
int countOf(const std::string &dev, const Controller *who);

// One more claim of whole disk `disk` by `who`: 0, kExclusiveAccessStatus
// when another client or process holds it, or a POSIX status.
int32_t claim(const std::string &disk, const Controller *who);
// One claim less; false when `who` holds none on the disk.
bool release(const std::string &disk, const Controller *who);
// All of `who`'s claims on `disk` (an eject) or on every disk (the end of
// its connection).
void releaseAll(const std::string &disk, const Controller *who);
void releaseAll(const Controller *who);

// Keeps the claim of the disk of `dev` while work started for its holder
// `who` runs (a tool, a command's thread): when the holder releases its
// last claim, or its connection ends, meanwhile, the exclusive open stays,
// other clients stay refused, and the claim ends (with its notice) only
// once the last token is gone. Null when `who` does not hold the disk.
// Tokens may end on any thread.
std::shared_ptr<void> holdWhileRunning(const std::string &dev, const Controller *who);

// The O_EXCL bit for an open of the device `dev` that changes it on behalf
// of `who`: 0 under the caller's own claim, O_EXCL otherwise. Callers
// refuse a device another client holds before they open anything.
int exclusiveFlagFor(const std::string &dev, const Controller *who);

} // namespace claims

// Sets the claim's open aside for one outside program's run (see above).
// Does nothing when `who` does not hold the disk of `dev`.
class ClaimSetAside
{
public:
    ClaimSetAside(const std::string &dev, const Controller *who);
    // Takes the open back when that has not happened yet.
    ~ClaimSetAside();
    ClaimSetAside(const ClaimSetAside &) = delete;
    ClaimSetAside &operator=(const ClaimSetAside &) = delete;

    // Whether the claim was set aside (the caller held it).
    bool active() const { return m_active; }
    // Takes the exclusive open back; false when it was lost (the claim has
    // then ended and been announced). True when nothing was set aside.
    bool retake();

private:
    std::string m_disk;
    const Controller *m_who = nullptr;
    bool m_active = false;
    bool m_done = false;
    bool m_kept = true;
};

} // namespace kr
