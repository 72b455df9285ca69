#pragma once

// KRAgentServiceController: the agent's secure-erase service. File managers
// offer it through the desktop entry "com.quenmoor.KRAgent.SecureErase"
// ("Open With"), whose command hands the chosen items to the running agent
// over the session bus (secureeraseservice.h). The controller sorts the
// items: a mounted volume's root means its free space (only a writable
// volume of a known medium without a sparse backing store; other volume
// roots are dropped), anything else is a file or folder to destroy (only
// existing items that are no system files and that the user may change).
// It asks for confirmation of each kind, then queues one erase of all the
// files and one free-space erase per volume on a task queue of its own,
// separate from the scheduler's. The daemon checks every path again as the
// calling user before it overwrites anything.
//
// Entry point for the program: serviceController() makes the shared
// controller (and its queue) on first use.
//
// Threads: main thread; the confirmations are modal.

#include "agent/tasks/taskcontroller.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::agent {

// What a request carries: file URLs and plain strings (each string may
// hold several paths, one a line).
struct SecureEraseSelection
{
    std::vector<std::string> urls;
    std::vector<std::string> strings;
};

// The request of a command line or bus call: "file:" URIs are URLs, other
// arguments strings.
SecureEraseSelection secureEraseSelectionFromArguments(const std::vector<std::string> &arguments);

// A confirmation: message, informative text, first button (the one that
// goes on) and second button ("Cancel").
struct SecureEraseAlert
{
    std::string message;
    std::string informativeText;
    std::string firstButton;
    std::string secondButton;
    std::vector<std::string> paths; // the items, for the icon
};

// The confirmation as the agent shows it: a modal box brought to the front,
// with the items' icon; true for the first button.
bool runSecureEraseAlert(const SecureEraseAlert &alert);

class KRAgentServiceController
{
public:
    struct Hooks
    {
        // Mount points of the local volumes (the media controller's by
        // default).
        std::function<std::vector<std::string>()> mountedLocalVolumePaths;
        std::function<media::MediaPtr(const std::string &path)> mediaMountedAtPath;
        // The name of the volume mounted at a path; none when it has none.
        std::function<std::optional<std::string>(const std::string &path)> volumeName;
        std::function<bool(const std::string &path)> possibleSystemFile;
        std::function<bool(const std::string &path)> userMayChange;
        // Runs a confirmation modally; answers true for the first button.
        std::function<bool(const SecureEraseAlert &alert)> confirm;
        // The one-button alert of an empty selection.
        std::function<void(
            const std::string &title, const std::string &message, const std::string &button)>
            notice;
        std::function<void(const std::string &line)> log;
    };

    // Unset hooks take the running agent's facilities.
    explicit KRAgentServiceController(Hooks hooks = {});
    ~KRAgentServiceController();
    KRAgentServiceController(const KRAgentServiceController &) = delete;
    KRAgentServiceController &operator=(const KRAgentServiceController &) = delete;

    // The shared controller, made on first use; it lives until the process
    // ends.
    static KRAgentServiceController &serviceController();
    static KRAgentServiceController *sharedIfAny();

    // YES while an erase of this service runs.
    bool serviceTasksRunning() const;
    tasks::KRTaskController &taskQueue() { return *m_queue; }

    // The service: sorts, confirms and queues (see the class comment).
    void secureEraseService(const SecureEraseSelection &selection);

private:
    void secureErase(const SecureEraseSelection &selection);

    Hooks m_hooks;
    std::unique_ptr<tasks::KRTaskController> m_queue;
};

} // namespace kr::agent
