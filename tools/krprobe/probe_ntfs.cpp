// NTFS boot sectors.
#include "tools/krprobe/probes.h"

#include <cstdio>
#include <cstring>

namespace kr::krprobe {

// The eight characters at byte 3 alone decide the match, and r is untouched on a mismatch, so
// probeFat can hand the same result on to probeExFat.
int probeNtfs(const ProbeContext &c, ProbeResult &r)
{
    const auto &b = c.head;
    if (std::memcmp(b.data() + 3, "NTFS    ", 8) != 0)
        return 1;
    r.type = FsType::Ntfs;
    r.fsBlockCount = le64(b, 40);
    r.fsBlockSize = le16(b, 11);
    const uint64_t serial = le64(b, 72);
    if (serial == 0) {
        r.uuid = generatedUuid(b.first(1024));
        r.uuidGenerated = true;
    } else {
        char text[24];
        // A serial of 0x0123456789ABCDEF becomes 0123-4567-89AB-CDEF: 19 characters and the NUL
        // fit in text.
        std::snprintf(text,
                      sizeof text,
                      "%04X-%04X-%04X-%04X",
                      unsigned(serial >> 48),
                      unsigned((serial >> 32) & 0xFFFF),
                      unsigned((serial >> 16) & 0xFFFF),
                      unsigned(serial & 0xFFFF));
        r.uuid = text;
    }
    return 0;
}

} // namespace kr::krprobe
