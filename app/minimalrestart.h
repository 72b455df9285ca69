#pragma once

// The restart into the minimal environment, where the shell krsh has the
// startup volume to itself and plays an action playlist (defragmenting or
// repairing the startup volume): the built-in playlists, and the user's
// consent before anything is written. The playlist and the settings
// snapshot go to the daemon, which keeps them root-owned where the shell of
// the minimal environment reads them; the environment's set-up, tear-down
// and the restart itself go through MinimalSystemBackend, so tests hand in
// a fake.
//
// Main thread.

#include "platform/value.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kr::app {

inline constexpr const char *kStartupRepairActionID = "941F318E-6045-418C-835D-8D17040C12DC";

class MinimalSystemBackend
{
public:
    virtual ~MinimalSystemBackend() = default;
    // The daemon's setMinimalSystemFiles: {"playlist", "settings"}; false
    // when the playlist could not be written.
    virtual bool setMinimalSystemFiles(const Value::Dictionary &playlist,
                                       const Value::Dictionary &settings)
        = 0;
    virtual bool setupMinimalSystemEnvironment() = 0;
    virtual void teardownMinimalSystemEnvironment() = 0;
    virtual void restartSystem() = 0;
};

// The playlist of the defragment and repair tools; none for other tools.
std::optional<Value::Dictionary> actionPlaylistForTool(const std::string &toolID);

// The prompt and the hand-over of the files. `alert` shows an alert
// (title, buttons, message) and answers the index of the button pressed.
class MinimalRestartPrompt
{
public:
    using Alert = std::function<int(const std::string &title,
                                    const std::vector<std::string> &buttons,
                                    const std::string &message)>;
    MinimalRestartPrompt(MinimalSystemBackend &backend, Alert alert);

    // Asks the user, then hands the files to the daemon. Answers YES when
    // the restart is under way (the caller then shows its progress).
    bool promptUserAndRebootToMinimalSystem(const Value::Dictionary &playlist,
                                            const Value::Dictionary &settings);
    bool restartInProgress() const { return m_inProgress.load(); }
    void cancel() { m_inProgress.store(false); }

private:
    MinimalSystemBackend &m_backend;
    Alert m_alert;
    std::atomic<bool> m_inProgress{false};
};

} // namespace kr::app
