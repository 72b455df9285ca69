#pragma once

// The HFS Plus side of a copy: whether the source holds a volume that can
// be copied by its allocated blocks (and where those are), and the header
// rewrite of the volume at the target's start once the copy is done. Both
// use the tools' HFS Plus volume library on descriptors of their own.

#include "platform/blockdevice.h"
#include "platform/error.h"
#include "tools/common/toolenv.h"
#include "tools/krdupe/duplicate.h"

#include <memory>
#include <optional>

namespace kr::krdupe {

struct HfsRouteInput
{
    std::shared_ptr<kr::BlockDevice> source;
    uint32_t sourceBlock = 0; // 0 for an image file
    uint32_t targetBlock = 0;
};

// Nothing: copy every byte (no volume, a volume that needs repair, one whose
// block size does not suit the target; warnings are written). An error
// carries a fatal code that has been reported already.
Result<std::optional<VolumeRanges>> planVolumeRanges(const HfsRouteInput &in,
                                                     toolcommon::ToolEnvironment &env);

// Rewrites the header copies of an unwrapped HFS Plus volume at the start of
// the target. Answers -1 when the target holds no such volume, 0 after the
// rewrite, or a fatal code that has been reported.
int finishVolumeOnTarget(const std::shared_ptr<kr::BlockDevice> &target,
                         toolcommon::ToolEnvironment &env);

} // namespace kr::krdupe
