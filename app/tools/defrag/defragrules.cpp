/*
 * Decides whether a volume may be defragmented and supplies the wording the tool shows about it.
 * Space figures flow from canDefragMedia into canDefragVolume, which measures them against
 * defragSpaceNeeded. The pair defragHelpFor and defragMayStart read the same facts, one to choose
 * a text and the other to gate the start, so a new fact has to be considered in both. Nothing here
 * keeps state, so the functions can be called in whatever order suits the caller.
 */
#include "app/tools/defrag/defragrules.h"

#include "framework/product/krapplication.h"
#include "platform/hooks.h"
#include "tools/hfs/metadatazone.h"
#include "app/localized.h"

namespace kr::app {

namespace {

constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t kMiB = uint64_t(1) << 20;

} // namespace

// The two branches meet without a jump: 512 MiB of memory asks for 32 MiB, and at 1 GiB a
// sixteenth is exactly the fixed 64 MiB.
uint64_t defragSpaceNeeded(uint64_t physicalMemory)
{
    return physicalMemory < kGiB ? physicalMemory / 16 : 64 * kMiB;
}

bool canDefragVolume(const DefragVolumeSpace &volume, uint64_t physicalMemory)
{
    // Without a geometry no size can be worked out, so the free figure is not judged at all.
    if (volume.blockCount == 0 || volume.blockSize == 0)
        return true;
    const uint64_t size = volume.blockCount * volume.blockSize;
    uint64_t free = volume.freeBytes;
    // The limit is strict, so a volume of exactly 10 GiB keeps its whole free figure.
    if (size > 10 * kGiB && volume.journaled) {
        const uint64_t zone = hfs::hfs_metadata_zone_size(size, volume.blockSize);
        // The figures are unsigned; subtracting a larger zone would wrap to a huge free space and
        // let a full volume pass.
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
    // Below one percent no figures are printed. Zero up to one counts as not fragmented, a
    // negative value as a failed load.
    if (used < 1) {
        return used >= 0 ? app::localized("The used space is not significantly fragmented.")
                         : app::localized("Could not load fragmentation info");
    }
    // The formatter takes a fraction while the arguments are percentages, so 12.5 is passed on as
    // 0.125.
    const KRNumberFormatter &percent = KRPercentFormatter();
    QString text = app::localized("The used space is %1 fragmented (%2 of total space).")
                       .arg(QString::fromStdString(percent.stringFromDouble(used / 100)),
                            QString::fromStdString(percent.stringFromDouble(total / 100)));
    // An available figure of zero, or one larger than the volume, gives zero used bytes instead of
    // an unsigned wrap. With size 100 and available 95 the used part is 5, below the tenth
    // required, so no defrag is recommended.
    const uint64_t usedBytes = available == 0 || available > size ? 0 : size - available;
    if (used >= threshold && total > 0 && !solidState && usedBytes >= size / 10)
        text += QStringLiteral(" ") + app::localized("A defrag is recommended.");
    return text;
}

bool allowDefragOfMedia(bool runByUser, bool solidState, const QString &wholeDiskRegistryName)
{
    return !(runByUser && solidState
             && wholeDiskRegistryName.contains(QStringLiteral("OWC Mercury Extreme")));
}

QString defragWelcomeText()
{
    return app::localized("Welcome to the Defragment tool. You can optimize the performance of your "
                         "computer by re-organizing each file in a continuous area of your volume "
                         "(defragmenting). Please select a volume to begin.");
}

DefragHelp defragHelpFor(const DefragVolumeFacts &f, bool liveDefrag)
{
    // The order of the tests matters because the first match returns. This refusal has to precede
    // the general solid-state case below, which would offer a delayed start.
    if (!f.allowed)
        return {app::localized("There is no need to defragment the selected volume as Solid State "
                              "Drives do not benefit from defragmentation."),
                false};
    if (f.noFreeSpace)
        return {
            app::localized("There is not enough free space to defragment this volume. You can use "
                          "Lorvex\u2122 to identify and remove unused files."),
            false};
    if (f.appRootExclusive)
        return {
            app::localized("Korvane is running from this volume. Please start Korvane from another "
                          "volume if you'd like to defragment this volume."),
            false};
    if (f.solidState)
        return {
            app::localized("There is no need to defragment the selected volume as Solid State "
                          "Drives do not benefit from defragmentation. However, if you would like "
                          "to proceed please click the Start button when it becomes available."),
            true};
    if (f.isRoot)
        return {liveDefrag
                    ? app::localized("Korvane can display how fragmented the startup volume is, "
                                    "but must restart the system into a minimal environment in "
                                    "order to defragment the startup volume.")
                    : app::localized("Korvane can display how fragmented the startup volume is, "
                                    "but cannot defragment the volume with the current OS X "
                                    "version. Please restart from another startup volume if "
                                    "you'd like to defragment this volume."),
                false};
    return {app::localized("Korvane is now ready to defragment your volume; please click the Start "
                          "button to begin."),
            false};
}

bool defragMayStart(const DefragVolumeFacts &f, bool unmountInProgress, bool liveDefrag)
{
    // Being solid-state is no obstacle here; the waiting time travels separately in
    // DefragHelp::delayStart.
    return !f.noFreeSpace && !unmountInProgress && !f.appRootExclusive && f.allowed
           && (!f.isRoot || liveDefrag);
}

} // namespace kr::app
