#include "tools/krdupe/hfsroute.h"

namespace kr::krdupe {

Result<std::optional<VolumeRanges>> planVolumeRanges(const HfsRouteInput &,
                                                     toolcommon::ToolEnvironment &)
{
    return std::optional<VolumeRanges>();
}

int finishVolumeOnTarget(const std::shared_ptr<toolcommon::BlockDevice> &,
                         toolcommon::ToolEnvironment &)
{
    return -1;
}

} // namespace kr::krdupe
