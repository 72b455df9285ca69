// ext2, ext3 and ext4 superblocks, with the volume label as the name. The
// version is told as libblkid tells it: ext4 when a feature ext3 does not
// know is set, else ext3 when there is a journal, else ext2; the type code
// says whether there is a journal.
#include "tools/krprobe/probes.h"

namespace kr::krprobe {

namespace {

// Superblock fields, as offsets from the start of the device (the
// superblock is at byte 1024).
constexpr size_t kBlocksCountLo = 1028, kLogBlockSize = 1048, kMagic = 1080;
constexpr size_t kFeatureCompat = 1116, kFeatureIncompat = 1120, kFeatureRoCompat = 1124;
constexpr size_t kUuid = 1128, kVolumeName = 1144, kBlocksCountHi = 1360;

constexpr uint32_t kCompatHasJournal = 0x4;
constexpr uint32_t kIncompatJournalDev = 0x8;
constexpr uint32_t kIncompat64Bit = 0x80;
// What ext3 knows: filetype, recover and meta_bg; sparse_super, large_file
// and btree_dir.
constexpr uint32_t kExt3Incompat = 0x2 | 0x4 | 0x10;
constexpr uint32_t kExt3RoCompat = 0x1 | 0x2 | 0x4;

} // namespace

int probeExt(const ProbeContext &c, ProbeResult &r)
{
    const auto &b = c.head;
    if (le16(b, kMagic) != 0xEF53)
        return 1;
    const uint32_t logBlock = le32(b, kLogBlockSize);
    if (logBlock > 6) // blocks of 1 KiB to 64 KiB
        return 1;
    const uint32_t compat = le32(b, kFeatureCompat);
    const uint32_t incompat = le32(b, kFeatureIncompat);
    const uint32_t roCompat = le32(b, kFeatureRoCompat);
    if (incompat & kIncompatJournalDev) // an external journal, no file system
        return 1;
    const bool journal = compat & kCompatHasJournal;
    const bool ext4 = (incompat & ~kExt3Incompat) || (roCompat & ~kExt3RoCompat);
    r.type = journal ? FsType::Ext3 : FsType::Ext2;
    r.journaled = journal;
    r.extras["extVersion"] = uint64_t(ext4 ? 4 : journal ? 3 : 2);
    r.fsBlockCount = le32(b, kBlocksCountLo);
    if (incompat & kIncompat64Bit)
        r.fsBlockCount |= uint64_t(le32(b, kBlocksCountHi)) << 32;
    r.fsBlockSize = 1024u << logBlock;
    r.uuid = uuidText(b.data() + kUuid);
    // s_volume_name: 16 bytes of UTF-8, NUL-padded.
    if (std::string label = cString(b, kVolumeName, 16); !label.empty())
        r.name = label;
    return 0;
}

} // namespace kr::krprobe
