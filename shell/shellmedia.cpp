/*
 * A mutex guards one slot that can override the media controller. Setting null empties it, and
 * callers get the process-wide controller again.
 */
#include "shell/shellmedia.h"

#include <mutex>

namespace kr::shell {

namespace {

std::mutex &mediaMutex()
{
    // Never freed, so code running during static destruction can still lock it.
    static auto *m = new std::mutex;
    return *m;
}

std::shared_ptr<media::ExtFSMediaController> &mediaSlot()
{
    static auto *slot = new std::shared_ptr<media::ExtFSMediaController>;
    return *slot;
}

} // namespace

std::shared_ptr<media::ExtFSMediaController> shellMediaController()
{
    {
        std::lock_guard lock(mediaMutex());
        if (mediaSlot())
            return mediaSlot();
    }
    // Reached with the mutex released.
    return media::ExtFSMediaController::mediaController();
}

void setShellMediaController(std::shared_ptr<media::ExtFSMediaController> controller)
{
    std::lock_guard lock(mediaMutex());
    mediaSlot() = std::move(controller);
}

} // namespace kr::shell
