// The space-recovery operations: the commands "LX_removeFiles",
// "LX_trimBinaries" and "LX_makeArchiveImage" run by the space-recovery
// engine inside the daemon (the image's programs are its only children),
// and the progress adapter through which the engine reports.

#include "daemon/command.h"
#include "daemon/controller.h"
#include "daemon/spacerecovery.h"

namespace kr {

using SpaceRecoveryStart
    = Status (*)(const Value &args, const ClientIdentity &who, RSProgressBlock block);

static int32_t startSpaceRecovery(Controller &controller,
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
    const Status started = job(args, controller.identity(), std::move(block));
    if (!started) {
        // Refused for its arguments: no end follows; the client's proxy
        // makes the one end of a start that answered -1.
        server().log(1, command->shortName() + ": not started: " + started.error().describe());
        command->setDelegate(nullptr);
        return -1;
    }
    controller.addCommand(command);
    return command->serial();
}

int32_t Controller::startRemoveFiles(const Value &args)
{
    return startSpaceRecovery(*this, args, "LX_removeFiles", &RSEngine::removeFiles);
}

int32_t Controller::startTrimUniversalBinaries(const Value &args)
{
    return startSpaceRecovery(*this, args, "LX_trimBinaries", &RSEngine::trimUniversalBinaries);
}

int32_t Controller::startMakeArchiveImage(const Value &args)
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
