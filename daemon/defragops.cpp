// The defragmenter operations of the connection: a command record for each
// run of DefragController, and the progress adapter through which the
// in-process engines report.

#include "daemon/claims.h"
#include "daemon/command.h"
#include "daemon/controller.h"
#include "daemon/defragcontroller.h"
#include "daemon/devicenames.h"
#include "framework/bundleinfo.h"
#include "platform/paths.h"

#include <sys/stat.h>

namespace kr {

namespace {

// Follows links, so a link to a regular file counts. A path that is missing or cannot be examined
// counts as no file.
bool isFile(const std::string &path)
{
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The client bundle's "Localizable.strings" for the first of its
// localizations the user's languages prefer; "" in the minimal system or
// when there is none.
std::string localizedStringsPath(const std::string &clientBundle)
{
    if (server().options().minimalSystem || clientBundle.empty())
        return {};
    try {
        auto bundle = QMBundleInfo::bundleWithPath(clientBundle);
        if (!bundle)
            return {};
        const auto localizations = bundle->localizations();
        std::vector<std::string> wanted = preferredLanguages();
        // The user's languages come first, then English, then whatever the bundle has, so a bundle
        // with other languages only still gives its strings. For a user who prefers "fr" and a
        // bundle with "de" and "en", "fr" is skipped for lack of a localization and "en" is tried
        // before "de". A language that comes twice is merely tried again.
        wanted.insert(wanted.end(), {"en", "English", "Base"});
        wanted.insert(wanted.end(), localizations.begin(), localizations.end());
        for (const std::string &language : wanted) {
            if (std::find(localizations.begin(), localizations.end(), language)
                == localizations.end())
                continue;
            const std::string path
                = paths::join(bundle->resourcePath(), language + ".lproj/Localizable.strings");
            if (isFile(path))
                return path;
        }
    } catch (const std::exception &e) {
        // A failure here costs the translation, not the operation: it is logged and the caller
        // goes on with an empty path.
        server().log(1, std::string("localizedStringsPath::1 Exception: ") + e.what());
    }
    return {};
}

} // namespace

namespace {

// Both outcomes return the command's serial. A device that cannot be used is reported through the
// command's results and its end, not through the return value.
int32_t startDefragOperation(Controller &controller, const Value &args, bool bitmapLoad)
{
    auto command = Command::create(bitmapLoad ? "bitmapLoad" : "defrag");
    command->setDelegate(controller.shared_from_this());
    command->setParams(args);
    // Work for the holder keeps its claim until the command has ended.
    command->setHandlers(nullptr,
                         [hold = claims::holdWhileRunning(args[HelperKey::Dev].toString(),
                                                          &controller)](Command &c) {
                             if (auto d = c.delegate())
                                 d->handleCommandEnd(c);
                         });
    // Added before the device is checked, so that a refused device ends through the same
    // registered command as a run that fails later.
    controller.addCommand(command);

    auto device = devicePathForName(args[HelperKey::Dev].toString());
    // A claim by another client replaces the path with an EBUSY error, so a bad name, an unknown
    // device and a claimed one all take the one failure branch below.
    if (device && claims::claimedByOther(args[HelperKey::Dev].toString(), &controller))
        device = Error::posix(EBUSY, kClaimedByOtherInfo, *device);
    if (!device) {
        server().log(1, "defrag: " + device.error().describe());
        // The results must be set before the command is ended, since its end handler runs from
        // there. The client gets this general text; the precise error goes to the log.
        command->results().set(HelperKey::Error, "failed");
        command->results().set(HelperKey::Info, "Failed to open disk device.");
        command->endKRCommand();
        return command->serial();
    }

    Value request = args;
    request.set("localizedStringsPath", localizedStringsPath(controller.clientBundle()));
    DefragController::Environment env;
    env.toolPath = server().toolPath("krdefrag");
    env.safeBoot = server().options().minimalSystem;
    env.claimHeld = claims::heldBy(args[HelperKey::Dev].toString(), &controller);
    env.log = [](unsigned level, const std::string &text) { server().log(level, text); };

    // Weak references, because the run holds the progress callback: it must not keep the
    // connection or the command alive. Once either is gone, the callback answers 1 and the tool is
    // stopped.
    std::weak_ptr<Controller> weak = controller.shared_from_this();
    std::weak_ptr<Command> weakCommand = command;
    auto progress = [weak, weakCommand](const std::optional<Value> &result) -> int {
        auto self = weak.lock();
        auto c = weakCommand.lock();
        if (!self || !c)
            return 1;
        if (!result) {
            // The end: marks the command ended, then its end or cancelled
            // handler on the main thread.
            c->endKRCommand();
            return 0;
        }
        // A true answer from the connection becomes 1, which asks the run to stop.
        return self->handleCommandProgress(*c, result) ? 1 : 0;
    };
    auto stop = bitmapLoad ? DefragController::startBitmapload(request, progress, std::move(env))
                           : DefragController::startDefragment(request, progress, std::move(env));
    command->setTerminationHandler(stop);
    return command->serial();
}

} // namespace

// The right is checked before a command exists, so a refused client gets kStartNotPermitted
// instead of a serial and no progress or end follows.
int32_t Controller::startDefragment(const Value &args)
{
    if (!mayUseDevice("startDefragment", args[HelperKey::Dev].toString(), DeviceUse::Write))
        return kStartNotPermitted;
    return startDefragOperation(*this, args, false);
}

// Loading the block map changes nothing on the volume, so the read right is enough here.
int32_t Controller::startBitmapLoad(const Value &args)
{
    if (!mayUseDevice("startBitmapLoad", args[HelperKey::Dev].toString(), DeviceUse::Read))
        return kStartNotPermitted;
    return startDefragOperation(*this, args, true);
}

} // namespace kr
