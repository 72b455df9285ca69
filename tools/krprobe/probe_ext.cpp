// ext2, ext3 and ext4 superblocks (a journal makes it ext3), with the
// volume label as the name.
#include "tools/krprobe/probes.h"

namespace kr::krprobe {

int probeExt(const ProbeContext &c, ProbeResult &r)
{
    const auto &b = c.head;
    if (le16(b, 1080) != 0xEF53)
        return 1;
    const uint32_t logBlock = le32(b, 1048);
    if (logBlock > 6) // blocks of 1 KiB to 64 KiB
        return 1;
    const bool journal = le32(b, 1116) & 4;
    r.type = journal ? FsType::Ext3 : FsType::Ext2;
    r.journaled = journal;
    r.fsBlockCount = le32(b, 1028);
    r.fsBlockSize = 1024u << logBlock;
    r.uuid = uuidText(b.data() + 1128);
    // s_volume_name: 16 bytes of UTF-8, NUL-padded.
    if (std::string label = cString(b, 1144, 16); !label.empty())
        r.name = label;
    return 0;
}

} // namespace kr::krprobe
