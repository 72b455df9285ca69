#include "tests/support/loopdevice.h"

#include "tests/support/command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

#include <sys/stat.h>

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
    std::string command = "losetup --find --show";
    if (options.readOnly)
        command += " --read-only";
    if (options.sectorSize != 0)
        command += " --sector-size " + std::to_string(options.sectorSize);
    if (options.directIo)
        command += " --direct-io=on";
    command += " -- " + shellQuote(image);
    CommandResult result = runCommand(command);
    std::string path = result.out;
    while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
        path.pop_back();
    if (!result.ok() || !path.starts_with("/dev/loop"))
        return commandError(command, result, image);
    return LoopDevice(std::move(path));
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
    CommandResult added = runCommand(command);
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

    // devtmpfs makes the nodes shortly after the kernel adds the partitions.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const std::string &path : paths) {
        while (!isBlockDevice(path)) {
            if (std::chrono::steady_clock::now() > deadline)
                return Error::posix(ENOENT, "the partition device did not appear", path);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return paths;
}

Status LoopDevice::removePartitions()
{
    if (partitionNamesInSysfs().empty())
        return {};
    std::string command = "partx -d " + shellQuote(m_path);
    CommandResult result = runCommand(command);
    if (!result.ok() && !partitionNamesInSysfs().empty())
        return commandError(command, result, m_path);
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
