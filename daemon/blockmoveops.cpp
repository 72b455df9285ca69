// The block move operation: a command without a child whose job runs on a
// global queue and reports every chunk to the client.

#include "daemon/blockmove.h"
#include "daemon/claims.h"
#include "daemon/command.h"
#include "daemon/controller.h"
#include "daemon/devicenames.h"
#include "daemon/diskutil.h"
#include "daemon/localized.h"
#include "partition/blockdevice.h"
#include "partition/deviceopen.h"
#include "platform/blockdevice.h"
#include "platform/fileio.h"
#include "platform/queue.h"
#include "platform/runloop.h"

#include <fcntl.h>

namespace kr {

namespace {

// Opens the device for uncached reading and writing, waiting while it is
// not (yet) openable: exclusively (`exclusive` is O_EXCL), so a mounted
// volume or another program's exclusive open keeps the move out, or
// without O_EXCL under the caller's own claim. Falls back to cached I/O
// where the kernel refuses O_DIRECT (an image file on tmpfs).
Result<std::unique_ptr<partition::FileBlockDevice>> openForMove(const std::string &path,
                                                                int exclusive)
{
    partition::DeviceAccess access;
    access.open = [exclusive](const std::string &p, int flags) -> Result<UniqueFd> {
        return openDeviceDescriptor(p, flags | O_DIRECT | exclusive);
    };
    auto fd = partition::pt_waitopen(path, access);
    if (!fd)
        return fd.error();
    return partition::FileBlockDevice::fromFd(std::move(*fd), path, true);
}

void runBlockMove(const std::shared_ptr<Command> &command,
                  const std::shared_ptr<Controller> &owner,
                  int exclusive)
{
    const Value &args = command->params();
    BlockMoveRequest request;
    request.device = args[HelperKey::Dev].toString();
    request.from = args["from"].toUInt64();
    request.to = args["to"].toUInt64();
    request.nblocks = args["nblocks"].toUInt64();
    request.size = static_cast<uint32_t>(args["size"].toUInt64());

    auto fail = [&](const std::string &info) {
        command->results().set(HelperKey::Error, "failed");
        command->results().set(HelperKey::Info, localizedDaemonString(info));
    };
    auto path = devicePathForName(request.device);
    auto device = path ? openForMove(*path, exclusive)
                       : Result<std::unique_ptr<partition::FileBlockDevice>>(path.error());
    if (!device) {
        server().log(1, "blockMove: " + request.device + ": " + device.error().describe());
        fail("Failed to open disk device.");
        command->endKRCommand();
        return;
    }
    BlockMoveHooks hooks;
    hooks.verbose = server().debugLevel() > 0;
    hooks.log = [](const std::string &line) { server().log(3, line); };
    hooks.shouldStop = [&] { return command->doAbort.load(); };
    const Value max(static_cast<int64_t>(request.nblocks));
    std::weak_ptr<Controller> weakOwner = owner;
    hooks.progress = [&](int64_t current) {
        Value report = Value::dictionary({{"current", current}, {"max", max}});
        RunLoop::main().perform([command, weakOwner, report] {
            auto controller = weakOwner.lock();
            if (controller && !command->terminated())
                controller->reportCommandProgress(*command, report);
        });
    };
    const BlockMoveOutcome outcome = moveBlocks(
        (*device)->fd(), (*device)->sizeBytes(), (*device)->sectorSize(), request, hooks);
    device->reset();
    if (outcome.kind == BlockMoveOutcome::Kind::Failed && !outcome.infoFormat.empty()) {
        command->results().set(HelperKey::Error, "failed");
        command->results().set(
            HelperKey::Info,
            localizedDaemonFormat(outcome.infoFormat,
                                  {(unsigned long long) outcome.infoOffset, outcome.infoError}));
    } else if (outcome.kind == BlockMoveOutcome::Kind::Failed) {
        fail(outcome.info);
    } else if (outcome.kind == BlockMoveOutcome::Kind::Cancelled)
        command->doAbort.store(false);
    command->endKRCommand();
}

} // namespace

int32_t Controller::startBlockMove(const Value &args)
{
    const std::string dev = args[HelperKey::Dev].toString();
    if (!mayUseDevice("startBlockMove", dev, DeviceUse::Write))
        return kStartNotPermitted;
    if (claims::claimedByOther(dev, this)) {
        server().log(1, "blockMove: " + dev + ": " + kClaimedByOtherInfo);
        return -1;
    }
    // Never under a mounted file system (under the caller's claim the open
    // is not exclusive, so the mount table is asked).
    if (isMountedVolume(dev)) {
        server().log(1, "blockMove: " + dev + " is mounted");
        return -1;
    }
    const int exclusive = claims::exclusiveFlagFor(dev, this);
    auto command = Command::create("blockMoveThread");
    command->setDelegate(shared_from_this());
    command->setParams(args);
    command->setHandlers(nullptr, [](Command &c) {
        if (auto d = c.delegate())
            d->handleCommandEnd(c);
    });
    addCommand(command);
    // A move for the holder keeps its claim until it has ended.
    Queue::global().async([command,
                           owner = shared_from_this(),
                           hold = claims::holdWhileRunning(dev, this),
                           exclusive] { runBlockMove(command, owner, exclusive); });
    return command->serial();
}

} // namespace kr
