// A front end's media model for the daemon's media tests, run as a separate
// process so that two clients can claim against each other and one can be
// killed while it holds a claim.
//
//   mediaclient <socket>
//
// It keeps a media controller over the machine's devices with the daemon as
// its arbitration and takes commands on standard input, one a line:
//   claim <dev>     claims the medium
//   release <dev>   gives its claim up
//   claimed <dev>   prints "claimed <dev> 0|1" (claimedExclusive)
// and prints on standard output "ready" once the devices are listed,
// "claim <dev> <status>" when a claim completes, and "reprobe <dev> ..."
// (sorted) when media are handed back for a probe after a claim ended.

#include "media/daemonclient/helperconnection.h"
#include "media/daemonclient/helpersettings.h"
#include "media/extfsmediacontroller.h"
#include "platform/notificationcenter.h"
#include "platform/queue.h"
#include "platform/runloop.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <unistd.h>

using namespace kr;
using namespace kr::media;

namespace {

void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 64;
    auto conn = HelperConnection::connect(argv[1], KRVeritasNexus::copyAuthenticator());
    if (!conn) {
        say("error " + conn.error().describe());
        return 3;
    }
    std::shared_ptr<HelperConnection> connection = *conn;
    if (!connection->call("setUIProxy:bundlePath:", {Value("")}, std::chrono::seconds(10)))
        return 4;
    LinuxSourceOptions options;
    options.rescanInterval = std::chrono::milliseconds(150);
    auto controller = ExtFSMediaController::create(makeLinuxDeviceSource(options));
    controller->setArbitration(makeDaemonMediaArbitration([connection] { return connection; }));
    std::weak_ptr<ExtFSMediaController> weak = controller;
    connection->setCallbackHandler([weak](const std::string &op, const Value &arg) {
        if (auto c = weak.lock())
            c->handleArbitrationCallback(op, arg);
    });
    connection->setDeathHandler([] { RunLoop::main().stop(); });
    controller->setReprobeHandler([](std::vector<MediaPtr> media) {
        std::vector<std::string> names;
        for (const auto &m : media)
            names.push_back(m->bsdName());
        std::sort(names.begin(), names.end());
        std::string line = "reprobe";
        for (const auto &n : names)
            line += " " + n;
        Queue::main().async([line] { say(line); });
    });
    auto observer = NotificationCenter::defaultCenter().addObserver(
        kMediaClaimRequestDidComplete, [](const Notification &n) {
            auto m = std::any_cast<MediaPtr>(&n.object);
            auto status = n.userInfo.find(kOpFailureError);
            if (m && *m && status != n.userInfo.end())
                say("claim " + (*m)->bsdName() + " "
                    + std::to_string(std::any_cast<int32_t>(status->second)));
        });
    while (!controller->initialListingDone())
        RunLoop::main().runOnce(std::chrono::milliseconds(20));
    say("ready");

    std::string pending;
    auto input = RunLoop::main().addFd(STDIN_FILENO, FdEvent::Readable, [&](unsigned) {
        char buf[512];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
        if (n <= 0) {
            RunLoop::main().stop();
            return;
        }
        pending.append(buf, size_t(n));
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            std::istringstream words(pending.substr(0, eol));
            pending.erase(0, eol + 1);
            std::string command, dev;
            words >> command >> dev;
            MediaPtr medium = controller->mediaWithBSDName(dev);
            if (!medium) {
                say("unknown " + dev);
                continue;
            }
            if (command == "claim")
                controller->claimMedia(medium);
            else if (command == "release")
                controller->releaseClaimOnMedia(medium);
            else if (command == "claimed")
                say("claimed " + dev + " " + (medium->claimedExclusive() ? "1" : "0"));
        }
    });
    if (!input)
        return 5;
    RunLoop::main().run();
    return 0;
}
