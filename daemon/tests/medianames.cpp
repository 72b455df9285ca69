// A front end's media model that prints what it knows of some devices, for
// the test of content names read through the daemon by a user who is not
// root.
//
//   medianames <socket> <device>...
//
// Connects like a front end (launchHelperWithArgs), lists the machine's
// media and prints one line per medium of the given whole disks and their
// partitions: "<name> content=<Content> name=<registry name>" (an absent
// content prints as "-"). Exit 3 when the connection fails.

#include "media/daemonclient/helperlaunch.h"
#include "media/extfsmediacontroller.h"
#include "platform/runloop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

using namespace kr;
using namespace kr::media;
using namespace std::chrono_literals;

int main(int argc, char **argv)
{
    if (argc < 3)
        return 64;
    HelperLaunchConfig config;
    config.socketPath = argv[1];
    config.polls = 1;
    const int launched = launchHelperWithArgs("korvaned", {}, nullptr, true, config);
    if (launched != 0) {
        std::fprintf(stderr, "launch: %d\n", launched);
        return 3;
    }
    std::set<std::string> disks(argv + 2, argv + argc);
    auto controller = ExtFSMediaController::create(makeLinuxDeviceSource());
    while (!controller->initialListingDone())
        RunLoop::main().runOnce(20ms);
    std::vector<MediaPtr> media = controller->media();
    std::sort(media.begin(), media.end(), [](const MediaPtr &a, const MediaPtr &b) {
        return a->compare(*b) < 0;
    });
    for (const MediaPtr &m : media) {
        const auto disk = m->progenitor();
        if (!disk || !disks.contains(disk->bsdName()))
            continue;
        const auto content = m->content();
        std::printf("%s content=%s name=%s\n",
                    m->bsdName().c_str(),
                    content ? content->c_str() : "-",
                    m->ioRegistryName().c_str());
    }
    // Background probes and refreshes may still be talking to the daemon:
    // leave without running the static destructors under them.
    std::fflush(stdout);
    std::_Exit(0);
}
