#include "app/tools/defrag/defragrules.h"

#include "framework/product/krapplication.h"
#include "platform/hooks.h"
#include "tools/hfs/metadatazone.h"

namespace kr::app {

namespace {

constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t kMiB = uint64_t(1) << 20;

QString localized(const char *english)
{
    return QString::fromStdString(localizedString(english));
}

} // namespace

uint64_t defragSpaceNeeded(uint64_t physicalMemory)
{
    return physicalMemory < kGiB ? physicalMemory / 16 : 64 * kMiB;
}

bool canDefragVolume(const DefragVolumeSpace &volume, uint64_t physicalMemory)
{
    if (volume.blockCount == 0 || volume.blockSize == 0)
        return true;
    const uint64_t size = volume.blockCount * volume.blockSize;
    uint64_t free = volume.freeBytes;
    if (size > 10 * kGiB && volume.journaled) {
        const uint64_t zone = hfs::hfs_metadata_zone_size(size, volume.blockSize);
        free = free < zone ? 0 : free - zone;
    }
    return free >= defragSpaceNeeded(physicalMemory);
}

bool canDefragMedia(media::ExtFSMedia &volume, uint64_t physicalMemory)
{
    DefragVolumeSpace space;
    space.blockCount = volume.fsBlockCount();
    space.blockSize = volume.fsBlockSize();
    space.freeBytes
        = volume.isMounted() ? volume.availableSize() : volume.fsFreeBlockCount() * space.blockSize;
    space.journaled = volume.isJournaled();
    return canDefragVolume(space, physicalMemory);
}

QString fragmentationVerdict(
    double used, double total, double threshold, bool solidState, uint64_t size, uint64_t available)
{
    if (used < 1) {
        return used >= 0 ? localized("The used space is not significantly fragmented.")
                         : localized("Could not load fragmentation info");
    }
    const KRNumberFormatter &percent = KRPercentFormatter();
    QString text = localized("The used space is %1 fragmented (%2 of total space).")
                       .arg(QString::fromStdString(percent.stringFromDouble(used / 100)),
                            QString::fromStdString(percent.stringFromDouble(total / 100)));
    const uint64_t usedBytes = available == 0 || available > size ? 0 : size - available;
    if (used >= threshold && total > 0 && !solidState && usedBytes >= size / 10)
        text += QStringLiteral(" ") + localized("A defrag is recommended.");
    return text;
}

} // namespace kr::app
