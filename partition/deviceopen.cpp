/*
 * Opens disks and images by path, riding out busy devices, and tells which partition table a disk
 * carries. openBlockDevice resolves the name, picks the open flags, gets a descriptor from
 * pt_retry_open and wraps it with FileBlockDevice::fromFd. pt_waitopen instead polls until a path
 * opens at all, and pt_wait_openable reduces that to a status. These opens and pauses go through
 * the functions held in DeviceAccess, which also carries the retry limits and the unmount helpers.
 * pt_detect_type judges only the bytes at the start of an open device.
 */
#include "partition/deviceopen.h"

#include "partition/ptlog.h"
#include "platform/fileio.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace kr::partition {

std::string DiskHelpers::blockDeviceName(const std::string &rawPath) const
{
    // rfind with position 0 is a prefix test: /dev/rdisk2 becomes /dev/disk2. Only the text
    // changes; whether the result exists is for the caller to check.
    if (rawPath.rfind("/dev/r", 0) == 0)
        return "/dev/" + rawPath.substr(6);
    return rawPath;
}

const char *tableTypeName(TableType type)
{
    switch (type) {
    case TableType::None:
        return "none";
    case TableType::AppleMap:
        return "apm";
    case TableType::Gpt:
        return "gpt";
    case TableType::MbrOnly:
        return "mbr";
    case TableType::GptHybrid:
        return "gpt-hybrid";
    }
    return "unknown";
}

DeviceAccess::DeviceAccess()
    : open([](const std::string &path, int flags) { return openFile(path, flags); })
    , sleep([](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); })
{}

namespace {

std::string hexFlags(int flags)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", unsigned(flags));
    return buf;
}

} // namespace

Result<UniqueFd> pt_retry_open(const std::string &path, int flags, const DeviceAccess &access)
{
    if (access.underClaim) {
        flags &= ~O_EXCL;
        // Without the exclusive open, the kernel no longer refuses a device
        // under a mounted file system: that check is made here.
        if (access.helpers) {
            auto mounted = access.helpers->mountedVolumesOfDisk(path);
            if (mounted && !mounted->empty()) {
                ptLog("Unmounting " + path);
                if (auto st = access.helpers->unmountVolumes(path); !st) {
                    ptLog("Unmounting failed: " + st.error().describe());
                    return Error::posix(EBUSY, "device is busy", path);
                }
            }
        }
    }
    int tries = 0;
    Result<UniqueFd> fd = access.open(path, flags);
    // Only EBUSY earns another try. busyTries includes the first open: with 3, two retries follow
    // it and the third increment ends the loop.
    while (!fd && fd.error().isPosix(EBUSY) && ++tries < access.busyTries) {
        if (tries == 1)
            ptLog("pt_retry_open( \"" + path + "\", flags=" + hexFlags(flags)
                  + "): busy, trying again");
        access.sleep(access.interval);
        fd = access.open(path, flags);
    }
    if (fd) {
        if (tries > 0)
            ptDebug("pt_retry_open( \"" + path + "\", flags=" + hexFlags(flags)
                    + "): Succeeded after " + std::to_string(tries) + " retries");
        return fd;
    }
    ptLog("pt_retry_open( \"" + path + "\", flags=" + hexFlags(flags)
          + "): " + std::strerror(fd.error().code));
    if (!fd.error().isPosix(EBUSY))
        return fd.error();

    // Still busy. Only mounted volumes of this disk are ours to release, and
    // only by an ordinary unmount: forcing would pull a file system from
    // under the programs using it.
    const Error busy = Error::posix(EBUSY, "device is busy", path);
    if (!access.helpers)
        return busy;
    auto mounted = access.helpers->mountedVolumesOfDisk(path);
    if (!mounted || mounted->empty())
        return busy;
    ptLog("Unmounting " + path);
    if (auto st = access.helpers->unmountVolumes(path); !st) {
        ptLog("Unmounting failed: " + st.error().describe());
        return busy;
    }
    // After the unmount there is a single try, with no more waiting.
    fd = access.open(path, flags);
    if (!fd) {
        ptLog("Unmounting failed: " + std::string(std::strerror(fd.error().code)));
        return fd.error().isPosix(EBUSY) ? busy : fd.error();
    }
    ptLog("Unmounting succeeded");
    return fd;
}

Result<UniqueFd> pt_waitopen(const std::string &path, const DeviceAccess &access)
{
    // This error stands if waitTries is zero or less; otherwise the result of the latest open
    // replaces it.
    Result<UniqueFd> fd = Error::posix(ENODEV, {}, path);
    for (int i = 0; i < access.waitTries; ++i) {
        // The pause comes before each try but the first, so 5 tries sleep at most 4 times. Any
        // error is retried here, not just EBUSY, since the device node may not exist yet.
        if (i > 0)
            access.sleep(access.interval);
        fd = access.open(path, O_RDWR);
        if (fd) {
            if (i > 0)
                ptDebug("pt_waitopen: " + path + ": Time until openable = "
                        + std::to_string(i * access.interval.count()) + " msec");
            return fd;
        }
    }
    ptLog("Timeout waiting for device " + path + " to be openable: " + fd.error().describe());
    return fd.error();
}

// The descriptor is dropped on return, so success says only that the path could be opened at that
// moment.
Status pt_wait_openable(const std::string &path, const DeviceAccess &access)
{
    auto fd = pt_waitopen(path, access);
    if (!fd)
        return fd.error();
    return {};
}

Result<std::unique_ptr<FileBlockDevice>> openBlockDevice(const std::string &given,
                                                         OpenMode mode,
                                                         const DeviceAccess &access,
                                                         uint32_t imageSectorSize)
{
    std::string path = given;
    struct stat st
    {};
    // A bare name is looked up in the current directory first, and only a missing one is tried
    // under /dev: sda becomes /dev/sda.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT && given.find('/') == std::string::npos)
        path = "/dev/" + given; // a bare device name
    // This second stat also refreshes st for the path just chosen, as the flags below depend on
    // its mode.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        const std::string block = access.helpers ? access.helpers->blockDeviceName(path)
                                                 : NoDiskHelpers().blockDeviceName(path);
        if (block != path && ::stat(block.c_str(), &st) == 0)
            path = block;
    }
    int flags = mode == OpenMode::ReadWrite ? O_RDWR : O_RDONLY;
    // On Linux, O_EXCL makes the open of a block device fail with EBUSY while it is mounted or
    // otherwise claimed.
    if (mode == OpenMode::ReadWrite && S_ISBLK(st.st_mode) && !access.underClaim)
        flags |= O_EXCL;
    auto fd = pt_retry_open(path, flags, access);
    if (!fd)
        return fd.error();
    return FileBlockDevice::fromFd(
        std::move(*fd), path, mode == OpenMode::ReadWrite, imageSectorSize);
}

Result<TableType> pt_detect_type(BlockDevice &device)
{
    // The probe covers each index used below: the map signature ends at byte 4097 at the latest
    // and the GPT one at 4103.
    constexpr size_t kProbe = 8192;
    const uint32_t bs = device.sectorSize();
    if (bs > 4096 || device.sizeBytes() < kProbe)
        return TableType::None;
    auto head = device.readBytes(0, kProbe);
    if (!head)
        return head.error();
    const uint8_t *b = head->data();

    if (b[0] == 'E' && b[1] == 'R') {
        // The block size is big-endian: bytes 02 00 give 512, and the first map entry is expected
        // there. If it is missing, the later tests still run.
        const size_t mapBlock = size_t(b[2]) << 8 | b[3];
        if (mapBlock > 0 && mapBlock <= 4096 && b[mapBlock] == 'P' && b[mapBlock + 1] == 'M')
            return TableType::AppleMap;
    }
    // The GPT header sits in sector 1, so its place depends on the sector size. It is tested
    // before the MBR signature because a GPT disk normally carries both.
    if (std::memcmp(b + bs, "EFI PART", 8) == 0) {
        for (int i = 0; i < 4; ++i) {
            // The type bytes of the four primary MBR entries lie at 450, 466, 482 and 498. 0xEE
            // marks the protective entry of a plain GPT disk; another nonzero type means a hybrid.
            const uint8_t type = b[446 + 16 * i + 4];
            if (type != 0 && type != 0xEE)
                return TableType::GptHybrid;
        }
        return TableType::Gpt;
    }
    if (b[510] == 0x55 && b[511] == 0xAA)
        return TableType::MbrOnly;
    return TableType::None;
}

// A failed open or read comes back as None, just like a disk without a table; callers that must
// tell them apart need pt_detect_type.
TableType pt_detect_type_at(const std::string &path, uint32_t imageSectorSize)
{
    auto dev = openBlockDevice(path, OpenMode::ReadOnly, DeviceAccess(), imageSectorSize);
    if (!dev)
        return TableType::None;
    return pt_detect_type(**dev).valueOr(TableType::None);
}

} // namespace kr::partition
