#include "tools/krdupe/hfsroute.h"

#include "platform/blockdevice.h"
#include "platform/uniquefd.h"
#include "tools/common/records.h"
#include "tools/hfs/hfsvolume.h"

#include <cerrno>

#include <fcntl.h>

namespace kr::krdupe {

using namespace kr::hfs;
using toolcommon::ToolCode::BadUsage;
using toolcommon::ToolCode::NoMemory;

namespace {

// A descriptor of the library's own on the device or image the block I/O
// object names: uncached where the file allows it, so what the copy wrote
// is what is read back.
UniqueFd openOwn(const std::string &path, int access)
{
    auto fd = openDeviceDescriptor(path, access | O_DIRECT);
    return fd ? std::move(*fd) : UniqueFd();
}

} // namespace

Result<std::optional<VolumeRanges>> planVolumeRanges(const HfsRouteInput &in,
                                                     toolcommon::ToolEnvironment &env)
{
    using None = std::optional<VolumeRanges>;
    if (!in.source)
        return None();
    UniqueFd fd = openOwn(in.source->path(), O_RDONLY);
    if (!fd.valid())
        return None();
    std::unique_ptr<hfs_volume> volume;
    if (hfs_open_volume(fd.get(), volume, nullptr) != 0 || !volume)
        return None();
    // Range copies write whole volume blocks; they must be whole target
    // blocks too.
    if (in.targetBlock == 0 || volume->blockSize < in.targetBlock
        || volume->blockSize % in.targetBlock != 0)
        return None();

    std::string reason;
    if (hfs_check_volume(volume.get(), &reason) != 0) {
        const char *text = "The file system on the source device needs repair.";
        if (reason.empty())
            env.warn(BadUsage, text);
        else
            env.warn(BadUsage,
                     "%@ (%@)",
                     {env.localizer->localized(text), env.localizer->localized(reason)});
        return None();
    }

    std::unique_ptr<hfs_bitmap> bitmap = hfs_alloc_bitmap(*volume);
    if (!bitmap)
        return Error::posix(env.fatal(NoMemory, "Memory allocation failure."),
                            "no memory for the allocation file");
    if (hfs_read_allocation(*volume, *bitmap) != 0)
        return None();

    const uint32_t freeBlocks = volume->field32(vh::freeBlocks);
    auto ranges = usedRanges(
        bitmap->bytes,
        {volume->blockSize, volume->totalBlocks, freeBlocks},
        [&env](std::string_view line) { env.sink->writeLine(toolcommon::Stream::Out, line); });
    if (!ranges)
        return None();

    VolumeRanges plan;
    plan.volumeStart = hfs_volume_start(*volume);
    plan.blockSize = volume->blockSize;
    plan.ranges = std::move(*ranges);
    // The bitmap must agree with the header's free count, or the list
    // misses blocks the volume uses.
    if (freeBlocks > volume->totalBlocks)
        return None();
    const uint64_t total = uint64_t(volume->totalBlocks - freeBlocks) * volume->blockSize;
    uint64_t sum = 0;
    for (const ByteRange &r : plan.ranges)
        sum += r.length;
    if (sum != total)
        return None();
    return std::optional<VolumeRanges>(std::move(plan));
}

int finishVolumeOnTarget(const std::shared_ptr<kr::BlockDevice> &target,
                         toolcommon::ToolEnvironment &env)
{
    if (!target)
        return -1;
    UniqueFd fd = openOwn(target->path(), O_RDWR);
    if (!fd.valid())
        return -1;
    std::unique_ptr<hfs_volume> volume;
    if (hfs_open_volume(fd.get(), volume, nullptr) != 0 || !volume || volume->volumeStart != 0)
        return -1;
    // A header whose volume does not fit the device is no volume of ours
    // to stamp.
    const uint64_t volumeEnd = uint64_t(volume->totalBlocks) * volume->blockSize;
    if (volume->blockSize == 0 || volumeEnd < 2 * kHeaderOffset || volumeEnd > volume->deviceSize)
        return -1;
    if (int err = hfs_update_header(*volume))
        return env.fatal(err | toolcommon::ToolCode::TargetSide,
                         "A target write error occurred at offset %llu.",
                         {(unsigned long long) kHeaderOffset});
    if (int err = flushDevice(fd.get()))
        return env.fatal(err | toolcommon::ToolCode::TargetSide,
                         "A target write error occurred at offset %llu.",
                         {(unsigned long long) kHeaderOffset});
    return 0;
}

} // namespace kr::krdupe
