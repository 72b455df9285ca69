#pragma once

// The defragment tool's rules that need no engine: how much free space a run
// needs, whether a volume has it, and the verdict line under the block map.

#include "media/extfsmedia.h"

#include <QString>

#include <cstdint>

namespace kr::app {

// The free space a run needs: a sixteenth of the installed memory below
// 1 GiB, else 64 MiB.
uint64_t defragSpaceNeeded(uint64_t physicalMemory);

// What the free-space rule looks at of a volume.
struct DefragVolumeSpace
{
    uint64_t blockCount = 0;
    uint32_t blockSize = 0;
    uint64_t freeBytes = 0;
    bool journaled = false;
};

// Whether the volume has room for a run. A volume above 10 GiB that is
// journaled first gives up its metadata zone (a free space below the zone
// counts as none). Unknown geometry (no blocks or no block size) is allowed.
bool canDefragVolume(const DefragVolumeSpace &volume, uint64_t physicalMemory);
// The same for a medium: its free space while mounted, else its free blocks.
bool canDefragMedia(media::ExtFSMedia &volume, uint64_t physicalMemory);

// The verdict line for the used and total space fragmentation (percentages;
// a negative used figure means the figures could not be loaded).
// `threshold` is the "fragWarningThreshold" setting; `size` and `available`
// are the volume's bytes.
QString fragmentationVerdict(double usedFragmentation,
                             double totalFragmentation,
                             double threshold,
                             bool solidState,
                             uint64_t size,
                             uint64_t available);

// Whether a run may go ahead on the volume's drive: not on an "OWC Mercury
// Extreme" solid-state drive when the user started the tool.
bool allowDefragOfMedia(bool runByUser, bool solidState, const QString &wholeDiskRegistryName);

// The startup volume can't be defragmented live here (no restart into a
// minimal system for it).
inline constexpr bool kSystemSupportsLiveDefrag = false;

// What the tool says about a selected volume, first rule that applies.
struct DefragVolumeFacts
{
    bool allowed = true; // allowDefragOfMedia
    bool noFreeSpace = false;
    bool appRootExclusive = false;
    bool solidState = false;
    bool isRoot = false;
};
struct DefragHelp
{
    QString text;
    // A solid-state drive: the tool waits 30 seconds before it may start.
    bool delayStart = false;
};
DefragHelp defragHelpFor(const DefragVolumeFacts &facts,
                         bool liveDefrag = kSystemSupportsLiveDefrag);
QString defragWelcomeText();

// Whether Start may be enabled, beside the pane's own state.
bool defragMayStart(const DefragVolumeFacts &facts,
                    bool unmountInProgress,
                    bool liveDefrag = kSystemSupportsLiveDefrag);

} // namespace kr::app
