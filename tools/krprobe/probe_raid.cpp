// Apple software-RAID members: a header block in the device's last 4 KiB.
#include "tools/krprobe/probes.h"

#include <cstring>
#include <vector>

namespace kr::krprobe {

int probeAppleRaid(const ProbeContext &c, ProbeResult &r)
{
    const uint64_t bytes = c.geometry.bytes;
    if (bytes < 4096)
        return 1;
    const uint64_t offset = (bytes - 4096) / 4096 * 4096;
    std::vector<uint8_t> block(4096);
    if (c.read(block.data(), block.size(), offset) != 0)
        return 1;
    static const char kMagic[] = "AppleRAIDHeader";
    if (std::memcmp(block.data(), kMagic, sizeof kMagic - 1) != 0)
        return 1;
    r.type = FsType::AppleRaidMember;
    // The identifiers are texts; one that holds nothing readable is left
    // out.
    if (std::string member = cString(block, 80, 63); !member.empty())
        r.uuid = member;
    if (std::string set = cString(block, 16, 63); !set.empty())
        r.extras["raiduuid"] = set;
    return 0;
}

} // namespace kr::krprobe
