#pragma once

// The media controller's way to mount, unmount, eject and claim media, and
// the timers of its mount requests.
//
// Front ends run as the user, so every such request goes to korvaned: the
// daemon connection is this process's arbitration session. Each request
// answers at once whether it was sent (0) or why not (an error number);
// the outcome arrives later as the daemon's "mediaOperationDidComplete:"
// callback, and a claim given up anywhere as "claimWasReleased:". Whoever
// receives the callbacks hands them to
// ExtFSMediaController::handleArbitrationCallback on the main thread.
//
// MediaTimers schedules the one-shot time-outs of mount requests; tests give
// the controller their own clock.

#include "platform/value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kr {
class HelperConnection;
}

namespace kr::media {

class MediaArbitration
{
public:
    virtual ~MediaArbitration() = default;
    // 0: sent; otherwise an error number and nothing follows.
    virtual int mount(const std::string &bsdName, const std::optional<std::string> &path) = 0;
    virtual int unmount(const std::string &bsdName, bool force, bool eject) = 0;
    virtual int eject(const std::string &bsdName) = 0;
    virtual int claim(const std::string &bsdName) = 0;
    // 0 when a claim of this process was given up.
    virtual int release(const std::string &bsdName) = 0;
    // Any process holds a claim on the disk of `bsdName`.
    virtual bool isClaimed(const std::string &bsdName) = 0;
    // This process starts (refused) or stops refusing mounts of `bsdName`,
    // so that the system's automounter leaves it alone meanwhile. 0, or an
    // error number (45 without a session that can pass it on).
    virtual int setMountRefused(const std::string &bsdName, bool refused)
    {
        (void) bsdName;
        (void) refused;
        return 45;
    }
};

// Requests over a daemon connection; `connection` gives the current one
// (none: every request answers 45, nothing is claimed).
std::shared_ptr<MediaArbitration>
makeDaemonMediaArbitration(std::function<std::shared_ptr<HelperConnection>()> connection);

class ExtFSMediaController;

// Makes the current daemon connection (helperRootProxy) the controller's
// arbitration and routes the helper proxy's media callbacks to it.
void attachDaemonArbitration(const std::shared_ptr<ExtFSMediaController> &controller);

class MediaTimers
{
public:
    virtual ~MediaTimers() = default;
    // Calls `fire` once after `delay` on the calling thread's run loop; an
    // id for cancel().
    virtual uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    // From any thread; a timer that has fired or is unknown is ignored.
    virtual void cancel(uint64_t id) = 0;
};

std::shared_ptr<MediaTimers> makeRunLoopMediaTimers();

} // namespace kr::media
