#include "tests/support/loopdevice.h"

#include "platform/fileio.h"
#include "platform/uniquefd.h"
#include "tests/support/command.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/blkpg.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::test {

namespace {

Error commandError(const std::string &command, const CommandResult &result, std::string where)
{
    return Error::make(
        ErrorDomain::Korvane, result.status, result.describe(command), std::move(where));
}

bool isBlockDevice(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

bool answeredBusy(const CommandResult &result)
{
    return !result.ok()
           && (result.err.find("Device or resource busy") != std::string::npos
               || result.err.find("error adding partition") != std::string::npos);
}

// Runs partx -a again while adding a partition fails: a partition of the
// same number that udev's or blkid's probe still held open when it was to go
// keeps its number busy for that moment. (partx does not always say why.)
CommandResult runPartx(const std::string &command)
{
    // Other programs probe new partitions as they come (udev, the daemons
    // of tests beside this one): on a busy machine that can take a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto pause = std::chrono::milliseconds(5);
    CommandResult result = runCommand(command);
    while (answeredBusy(result) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
        result = runCommand(command);
    }
    return result;
}

// Waits until every path of `paths` is a block device node. devtmpfs makes
// the nodes shortly after the kernel adds the partitions; each one made is an
// inotify event in /dev, so the wait ends with the last node, not after a
// guessed time. `limit` only bounds a kernel that never makes one.
Status waitForNodes(const std::vector<std::string> &paths, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    const bool watching
        = watch.valid()
          && ::inotify_add_watch(watch.get(), "/dev", IN_CREATE | IN_ATTRIB | IN_MOVED_TO) >= 0;
    for (;;) {
        // Checked after the watch is in place, so no node made in between
        // is missed.
        auto missing = std::find_if(paths.begin(), paths.end(), [](const std::string &path) {
            return !isBlockDevice(path);
        });
        if (missing == paths.end())
            return {};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Error::posix(ENOENT, "the partition device did not appear", *missing);
        if (!watching) {
            // No inotify here: look again now and then.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
            continue;
        }
        pollfd p{watch.get(), POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) > 0) {
            alignas(inotify_event) char events[4096];
            while (::read(watch.get(), events, sizeof events) > 0) {
            }
        }
    }
}

} // namespace

LoopDevice::LoopDevice(std::string path)
    : m_path(std::move(path))
{}

LoopDevice::LoopDevice(LoopDevice &&other) noexcept
    : m_path(std::exchange(other.m_path, {}))
{}

LoopDevice &LoopDevice::operator=(LoopDevice &&other) noexcept
{
    if (this != &other) {
        (void) detach();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

LoopDevice::~LoopDevice()
{
    Status done = detach();
    if (!done)
        std::fprintf(stderr, "testbed: %s\n", done.error().describe().c_str());
}

Result<LoopDevice> LoopDevice::attach(const std::string &image, const LoopOptions &options)
{
    std::string command = options.device.empty() ? "losetup --find --show" : "losetup --show";
    if (options.readOnly)
        command += " --read-only";
    if (options.sectorSize != 0)
        command += " --sector-size " + std::to_string(options.sectorSize);
    if (options.directIo)
        command += " --direct-io=on";
    command += " -- ";
    if (!options.device.empty())
        command += shellQuote(options.device) + " ";
    command += shellQuote(image);
    CommandResult result = runCommand(command);
    std::string path = result.out;
    while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
        path.pop_back();
    if (!result.ok() || !path.starts_with("/dev/loop"))
        return commandError(command, result, image);
    LoopDevice device(std::move(path));
    // A loop device's node outlives its attachment where no device manager
    // resets it: a node an earlier test gave to a user would give that user
    // this disk. It starts as the kernel makes a node: root's, mode 0600.
    if (::chown(device.m_path.c_str(), 0, 0) != 0 || ::chmod(device.m_path.c_str(), 0600) != 0)
        return Error::posix(
            errno, "cannot give the loop device's node back to root", device.m_path);
    // The kernel keeps partitions added with BLKPG when a loop device is
    // detached; an earlier user that did not remove them leaves them to the
    // next, and partx -a then finds their numbers taken.
    if (Status cleared = device.removePartitions(); !cleared)
        return cleared.error();
    return device;
}

std::string LoopDevice::name() const
{
    return m_path.substr(m_path.rfind('/') + 1);
}

std::string LoopDevice::partitionPath(int number) const
{
    return m_path + "p" + std::to_string(number);
}

std::vector<std::string> LoopDevice::partitionNamesInSysfs() const
{
    std::vector<std::string> names;
    if (m_path.empty())
        return names;
    std::string base = name();
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/sys/block/" + base, ec)) {
        std::string entryName = entry.path().filename().string();
        if (entryName.starts_with(base + "p"))
            names.push_back(entryName);
    }
    return names;
}

Result<std::vector<std::string>> LoopDevice::addPartitions()
{
    std::string command = "partx -a " + shellQuote(m_path);
    CommandResult added = runPartx(command);
    if (!added.ok())
        return commandError(command, added, m_path);

    // partx -g -o NR lists the partition numbers of the table, in order.
    std::string list = "partx -g -o NR " + shellQuote(m_path);
    CommandResult numbers = runCommand(list);
    if (!numbers.ok())
        return commandError(list, numbers, m_path);
    std::vector<std::string> paths;
    std::istringstream in(numbers.out);
    for (int number; in >> number;)
        paths.push_back(partitionPath(number));

    if (auto nodes = waitForNodes(paths, std::chrono::seconds(60)); !nodes)
        return nodes.error();
    return paths;
}

namespace {

// Other programs probe new partitions as they come (udev, the daemons of
// tests beside this one): on a busy machine that can take a while.
constexpr auto kBusyPatience = std::chrono::seconds(60);

// What partx -d does for partition `number` of the open disk, tried again
// while the partition is busy (partx does not always say why it failed); a
// partition gone meanwhile is fine.
Status deletePartition(int disk,
                       int number,
                       const std::string &node,
                       std::chrono::steady_clock::time_point deadline,
                       const std::function<void()> &whileBusy)
{
    blkpg_partition part{};
    part.pno = number;
    blkpg_ioctl_arg arg{};
    arg.op = BLKPG_DEL_PARTITION;
    arg.datalen = sizeof part;
    arg.data = &part;
    auto pause = std::chrono::milliseconds(5);
    while (::ioctl(disk, BLKPG, &arg) != 0) {
        if (errno == ENXIO)
            return {}; // gone meanwhile
        if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline)
            return Error::fromErrno("cannot remove the partition device", node);
        if (whileBusy)
            whileBusy();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    return {};
}

} // namespace

Status LoopDevice::removePartitions(const std::function<void()> &whileBusy)
{
    const std::vector<std::string> names = partitionNamesInSysfs();
    if (names.empty())
        return {};
    UniqueFd disk(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!disk.valid())
        return Error::fromErrno("cannot open the loop device", m_path);
    const auto deadline = std::chrono::steady_clock::now() + kBusyPatience;
    const std::string sysfs = "/sys/block/" + name() + "/";
    for (const std::string &partition : names) {
        auto number = readFileText(sysfs + partition + "/partition");
        if (!number)
            continue; // gone meanwhile
        if (Status removed = deletePartition(
                disk.get(), std::atoi(number->c_str()), "/dev/" + partition, deadline, whileBusy);
            !removed)
            return removed;
    }
    return {};
}

Status LoopDevice::removePartition(int number, const std::function<void()> &whileBusy)
{
    UniqueFd disk(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!disk.valid())
        return Error::fromErrno("cannot open the loop device", m_path);
    return deletePartition(disk.get(),
                           number,
                           partitionPath(number),
                           std::chrono::steady_clock::now() + kBusyPatience,
                           whileBusy);
}

Status LoopDevice::flush() const
{
    if (m_path.empty())
        return {};
    std::vector<std::string> nodes{m_path};
    for (const std::string &name : partitionNamesInSysfs())
        nodes.push_back("/dev/" + name);
    for (const std::string &node : nodes) {
        UniqueFd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
        // A partition dropped since the listing has nothing left to flush.
        if (!fd.valid() && (errno == ENOENT || errno == ENXIO) && node != m_path)
            continue;
        if (!fd.valid() || ::fsync(fd.get()) != 0)
            return Error::fromErrno("cannot flush the device", node);
    }
    return {};
}

Status LoopDevice::detach()
{
    if (m_path.empty())
        return {};
    Status removed = removePartitions();
    std::string command = "losetup --detach " + shellQuote(m_path);
    CommandResult result = runCommand(command);
    // A device still open elsewhere (a partition node, a tool that crashed)
    // may answer busy for a moment.
    for (int attempt = 0; !result.ok() && attempt < 20; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        result = runCommand(command);
    }
    std::string path = std::exchange(m_path, {});
    if (!result.ok())
        return commandError(command, result, path);
    return removed;
}

} // namespace kr::test
