// The controller's side of commands: callbacks to the client, the end of a
// command, aborts and prompt answers.

#include "daemon/command.h"
#include "daemon/controller.h"
#include "daemon/mediaops.h"
#include "daemon/mountrefusal.h"
#include "platform/queue.h"
#include "platform/runloop.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kr {

namespace {

// With these values a terminated command is looked at about twenty times, once every 100 ms,
// before it is killed.
constexpr auto kAbortWait = std::chrono::seconds(2);
constexpr auto kAbortRound = std::chrono::milliseconds(100);

} // namespace

// Returns false when there is no proxy, or when the connection is gone or closed. Callers differ
// in what they make of that: an ending command is removed all the same, while a failed progress
// report aborts its command.
bool Controller::sendToClient(const char *callback, const Value &payload)
{
    if (!m_hasUiProxy)
        return false;
    auto connection = m_connection.lock();
    if (!connection || !connection->isOpen())
        return false;
    return connection->sendCallback(callback, payload);
}

void Controller::addCommand(std::shared_ptr<Command> command)
{
    m_commands.push_back(std::move(command));
    server().commandAdded(m_identity.uid);
}

void Controller::removeCommand(const Command *command)
{
    // Matches by address, so removing a command that is no longer listed erases nothing and leaves
    // the server's count for this uid untouched.
    const size_t removed = std::erase_if(
        m_commands, [&](const std::shared_ptr<Command> &c) { return c.get() == command; });
    for (size_t i = 0; i < removed; ++i)
        server().commandRemoved(m_identity.uid);
}

std::shared_ptr<Command> Controller::commandWithSerial(int64_t serial) const
{
    for (const auto &c : m_commands)
        if (c->serial() == serial)
            return c;
    return nullptr;
}

void Controller::handleCommandEnd(Command &command)
{
    // A command keeps its controller alive; the last one may be ending.
    auto self = shared_from_this();
    // Clearing the delegate and leaving the list may drop the last other references, while
    // `results` still points into the command.
    auto keep = command.shared_from_this();
    const Value &results = command.results();
    const std::string error = results["error"].toString();
    const std::string info = results["info"].toString();
    if (error.empty())
        server().log(15, "Sending result: success");
    else if (!info.empty())
        server().log(15, "Sending result: " + error + ": " + info);
    else
        server().log(15, "Sending result: " + error);
    sendToClient(UiCallback::EndAsyncCommand, command.proxyArgs(results));
    command.setDelegate(nullptr);
    removeCommand(&command);
}

// Taken instead of handleCommandEnd when the engine's end finds wasAborted set. The client gets an
// empty error, and a failed send is only logged.
void Controller::handleCommandCancelled(Command &command)
{
    auto self = shared_from_this();
    auto keep = command.shared_from_this();
    if (!sendToClient(UiCallback::CommandDidCancel,
                      command.proxyArgs(Value::dictionary({{"error", ""}}))))
        server().log(15, "handleCommandCancelled: send to proxy failed with no connection");
    command.setDelegate(nullptr);
    removeCommand(&command);
}

void Controller::reportCommandProgress(Command &command, Value progress)
{
    if (!sendToClient(UiCallback::ProgressReport, command.proxyArgs(std::move(progress)))) {
        server().log(3, "reportCommandProgress: send to proxy failed with no connection");
        // Nothing is stopped here: doAbort makes the next handleCommandProgress call terminate the
        // command, and wasAborted turns its end into a cancellation.
        command.wasAborted.store(true);
        command.doAbort.store(true);
    }
}

void Controller::abortAsyncCommand(const Value &args)
{
    auto command = commandWithSerial(args[HelperKey::CmdSerial].toInt64(0));
    // An abort can arrive after its command has ended, so an unknown serial is ignored.
    if (!command || command->terminated())
        return;
    command->wasAborted.store(true);
    const bool debug = server().debugLevel() > 0;
    // Without DieNow the abort is only a request, left for the command's own progress handling to
    // act on.
    if (!args[HelperKey::DieNow].toBool()) {
        command->doAbort.store(true);
        if (debug)
            server().log(3, "Aborting " + command->shortName());
        return;
    }
    command->terminate();
    if (debug)
        server().log(3, "Aborted " + command->shortName());
    // Tools that outlive the interrupt for two seconds are killed.
    std::weak_ptr<Command> weak = command;
    // The wait runs on a global queue so that the caller returns at once, and holds the command
    // weakly so that a finished one can go away.
    Queue::global().async([weak, debug] {
        const auto end = std::chrono::steady_clock::now() + kAbortWait;
        while (std::chrono::steady_clock::now() < end) {
            auto c = weak.lock();
            if (!c || c->terminated())
                return;
            if (debug)
                server().log(3, "Waiting for " + c->shortName() + " to exit.");
            // Without this reset the command would be kept alive through the sleep.
            c.reset();
            std::this_thread::sleep_for(kAbortRound);
        }
        // The command may have exited during the last sleep, so it is checked once more before the
        // kill.
        if (auto c = weak.lock(); c && !c->terminated()) {
            server().log(3, c->shortName() + " failed to exit within the timeout period");
            c->kill();
        }
    });
}

void Controller::respondToPrompt(const Value &args)
{
    auto command = commandWithSerial(args[HelperKey::CmdSerial].toInt64(0));
    if (!command || command->terminated() || !command->interactiveHandler())
        return;
    Value answer = args;
    answer.remove(HelperKey::CmdSerial);
    // The command can end before the main loop gets to this, hence the second check inside.
    RunLoop::main().perform([command, answer] {
        if (!command->terminated() && command->interactiveHandler())
            command->interactiveHandler()(*command, answer);
    });
}

void Controller::connectionDied()
{
    // Cleared first, so that callbacks from the aborts below stop in sendToClient.
    m_hasUiProxy = false;
    DeviceSlots::shared().closeAll(this);
    releaseMediaClaimsOf(this);
    dropMountRefusalsOf(this);
    // Iterates over a copy, because a command ending meanwhile would change m_commands under the
    // loop.
    const auto commands = m_commands;
    for (const auto &command : commands) {
        // Caught for each command, so that one failure doesn't leave the remaining ones running.
        try {
            abortAsyncCommand(Value::dictionary(
                {{HelperKey::DieNow, true}, {HelperKey::CmdSerial, command->serial()}}));
        } catch (const std::exception &e) {
            server().log(1, std::string("Exception @ 2: ") + e.what());
        }
    }
}

} // namespace kr
