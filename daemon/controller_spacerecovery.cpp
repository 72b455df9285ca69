// The space-recovery operations: the commands "LX_removeFiles",
// "LX_trimBinaries" and "LX_makeArchiveImage" run by the space-recovery
// engine (its work done by a worker with the client's rights), and the
// progress adapter through which the engine reports.

#include "daemon/command.h"
#include "daemon/controller.h"
#include "daemon/spacerecovery.h"

namespace kr {

using SpaceRecoveryStart = Status (*)(const Value &args,
                                      const ClientIdentity &who,
                                      RSProgressBlock block,
                                      RSStartBlock started);

// The command is the connection's from the request on (a connection that
// dies stops it); the client learns its serial once the job's worker has
// started the work, or -1.
static std::optional<Value> startSpaceRecovery(Controller &controller,
                                               const Value &args,
                                               const char *name,
                                               SpaceRecoveryStart job)
{
    auto command = Command::create(name);
    command->setDelegate(controller.shared_from_this());
    command->setParams(args);
    // The block holds the command until the engine's end has been handled.
    RSProgressBlock block = [command](const std::optional<Value> &progress) {
        auto delegate = command->delegate();
        if (!delegate)
            return true;
        return delegate->handleCommandProgress(*command, progress);
    };
    // Filled in once the request is taken; the start block runs later, on
    // the main thread.
    auto reply = std::make_shared<ReplyLater>();
    std::weak_ptr<Controller> weak = controller.weak_from_this();
    RSStartBlock started = [weak, command, reply](const Status &status) {
        if (status) {
            (*reply)(Value(int64_t(command->serial())));
            return;
        }
        // Refused: no end follows; the client's proxy makes the one end of
        // a start that answered -1.
        server().log(1, command->shortName() + ": not started: " + status.error().describe());
        if (auto self = weak.lock())
            self->removeCommand(command.get());
        command->setDelegate(nullptr);
        (*reply)(Value(int64_t(-1)));
    };
    const Status taken = job(args, controller.identity(), std::move(block), std::move(started));
    if (!taken) {
        server().log(1, command->shortName() + ": not started: " + taken.error().describe());
        command->setDelegate(nullptr);
        return Value(int64_t(-1));
    }
    *reply = controller.replyLater();
    controller.addCommand(command);
    return std::nullopt;
}

std::optional<Value> Controller::startRemoveFiles(const Value &args)
{
    return startSpaceRecovery(*this, args, "LX_removeFiles", &RSEngine::removeFiles);
}

std::optional<Value> Controller::startTrimUniversalBinaries(const Value &args)
{
    return startSpaceRecovery(*this, args, "LX_trimBinaries", &RSEngine::trimUniversalBinaries);
}

std::optional<Value> Controller::startMakeArchiveImage(const Value &args)
{
    return startSpaceRecovery(*this, args, "LX_makeArchiveImage", &RSEngine::makeArchiveImage);
}

bool Controller::handleCommandProgress(Command &command, const std::optional<Value> &progress)
{
    if (!progress) {
        // The engine's end.
        if (command.wasAborted.load())
            handleCommandCancelled(command);
        else
            handleCommandEnd(command);
        return false;
    }
    if (command.terminating())
        return true;
    if (command.doAbort.load()) {
        command.terminate();
        return true;
    }
    if (progress->contains("error")) {
        for (const auto &[key, value] : progress->asDictionary())
            command.results().set(key, value);
        command.doAbort.store(true);
        command.terminate();
        return true;
    }
    if (progress->isDictionary() && !progress->asDictionary().empty())
        reportCommandProgress(command, *progress);
    return false;
}

} // namespace kr
