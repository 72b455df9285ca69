#include "daemon/mountrefusal.h"

#include "daemon/devicenames.h"
#include "daemon/devicequeue.h"
#include "daemon/server.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/spawn.h"

#include <cerrno>
#include <filesystem>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

// device name -> client -> count
std::map<std::string, std::map<const Controller *, int>> &refusals()
{
    static auto *r = new std::map<std::string, std::map<const Controller *, int>>;
    return *r;
}

bool udevRunning()
{
    struct stat st
    {};
    return ::stat(paths::systemPath("/run/udev/control").c_str(), &st) == 0;
}

// Asks udev to apply its rules to the device (and a disk's partitions)
// again. udevadm runs to its end on the disk's queue, after the work asked
// for the disk before.
void retrigger(const std::string &bsdName)
{
    if (!udevRunning())
        return;
    SpawnOptions options;
    options.argv = {"udevadm",
                    "trigger",
                    "--action=change",
                    "--subsystem-match=block",
                    "--sysname-match=" + bsdName,
                    "--sysname-match=" + bsdName + "*"};
    options.stderrMode = ChildIo::Merge;
    (void) devicequeue::run(devicequeue::queueFor(bsdName), nullptr, [options, bsdName] {
        if (auto r = captureOutput(options); !r || !r->status.success())
            HelperServer::shared().log(1, "udevadm trigger for " + bsdName + " failed");
    });
}

int writeRule(const std::string &bsdName)
{
    const std::string path = mountRefusalRulePath(bsdName);
    if (auto st = makeDirectories(paths::dirName(path)); !st)
        return st.error().code ? st.error().code : EIO;
    // KERNELS matches the device itself and, for a whole disk, every
    // partition below it. The name was checked against the kernel's
    // devices, so it holds no quote or pattern character.
    const std::string rule = "# Written by korvaned while a front end refuses mounts of " + bsdName
                             + ".\nSUBSYSTEM==\"block\", KERNELS==\"" + bsdName
                             + "\", ENV{UDISKS_IGNORE}=\"1\"\n";
    if (auto st = writeFileAtomic(path, rule, 0644); !st)
        return st.error().code ? st.error().code : EIO;
    retrigger(bsdName);
    return 0;
}

void removeRule(const std::string &bsdName)
{
    if (::unlink(mountRefusalRulePath(bsdName).c_str()) == 0)
        retrigger(bsdName);
}

} // namespace

std::string mountRefusalRulePath(const std::string &bsdName)
{
    return paths::systemPath("/run/udev/rules.d/90-korvane-refuse-" + bsdName + ".rules");
}

int setMountRefused(const Controller *controller, const std::string &bsdName, bool refused)
{
    // A refusal of a device that has gone can still be lifted: its rule
    // would otherwise hide the next device of that name.
    if (refused && !devicePathForName(bsdName))
        return ENOENT;
    if (!refused && !refusals().count(bsdName))
        return EINVAL;
    auto &byClient = refusals()[bsdName];
    if (refused) {
        if (byClient.empty())
            if (int err = writeRule(bsdName); err != 0) {
                refusals().erase(bsdName);
                return err;
            }
        ++byClient[controller];
        return 0;
    }
    auto it = byClient.find(controller);
    if (it == byClient.end()) {
        if (byClient.empty())
            refusals().erase(bsdName);
        return EINVAL;
    }
    if (--it->second <= 0)
        byClient.erase(it);
    if (byClient.empty()) {
        refusals().erase(bsdName);
        removeRule(bsdName);
    }
    return 0;
}

void clearStaleMountRefusals()
{
    const std::string folder = paths::dirName(mountRefusalRulePath("x"));
    const std::string prefix = "90-korvane-refuse-", suffix = ".rules";
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string file = entry.path().filename().string();
        if (file.size() <= prefix.size() + suffix.size() || file.rfind(prefix, 0) != 0
            || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string name
            = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
        if (refusals().count(name))
            continue;
        HelperServer::shared().log(3, "Removing the mount refusal of " + name + " left behind");
        removeRule(name);
    }
}

void dropMountRefusalsOf(const Controller *controller)
{
    for (auto it = refusals().begin(); it != refusals().end();) {
        it->second.erase(controller);
        if (it->second.empty()) {
            removeRule(it->first);
            it = refusals().erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace kr
