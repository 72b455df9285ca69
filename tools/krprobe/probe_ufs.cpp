// UFS superblocks at 8 KiB; the label area at 7 KiB.
#include "tools/hfs/hfsformat.h"
#include "tools/krprobe/probes.h"

#include <cstdio>
#include <cstring>

namespace kr::krprobe {

int probeUfs(const ProbeContext &c, ProbeResult &r)
{
    const auto &b = c.head;
    // Offsets count from the start of the device: 9564 is byte 1372 of the superblock at 8192.
    if (hfs::be32At(b.data() + 9564) != 0x00011954)
        return 1;
    r.type = FsType::Ufs;
    r.fsBlockCount = hfs::be32At(b.data() + 8228);
    r.fsBlockSize = hfs::be32At(b.data() + 8240);
    // Without this mark the volume is still recognized, but r.uuid stays unset. The %llX below
    // drops leading zeros.
    if (std::memcmp(b.data() + 7168, "LABL", 4) == 0) {
        char text[24];
        std::snprintf(text,
                      sizeof text,
                      "%llX",
                      static_cast<unsigned long long>(hfs::be64At(b.data() + 7700)));
        r.uuid = text;
    }
    return 0;
}

} // namespace kr::krprobe
