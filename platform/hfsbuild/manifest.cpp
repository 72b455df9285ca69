/*
 * Renders what was built as text, one line per item, and computes the hashes and the volume UUID.
 * Manifest::text writes the volume line first, then the special files, then the catalog entries,
 * each as tab-separated fields. forkText adds the four fields of a fork, and escape keeps entry
 * paths and the volume name from breaking a line apart. sha256Hex and volumeUuid digest through
 * OpenSSL and share hex for printing.
 */
#include "platform/hfsbuild/manifest.h"

#include "platform/hfsbuild/hfsformat.h"

#include <cstdio>
#include <sstream>

#include <openssl/evp.h>

namespace kr::hfsbuild {

namespace {

std::string hex(const uint8_t *p, size_t n, bool upper = false)
{
    static const char *lo = "0123456789abcdef";
    static const char *up = "0123456789ABCDEF";
    const char *digits = upper ? up : lo;
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Paths may hold any character but tab, newline and '%' are escaped so a
// manifest line stays one line of tab-separated fields.
std::string escape(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '\t' || c == '\n' || c == '%' || c == '\r' || c == 0) {
            // Percent sign, two hex digits and the terminator fill these four bytes exactly; a tab
            // becomes %09.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

void forkText(std::ostringstream &o, const char *tag, const ManifestFork &f)
{
    o << '\t' << tag << ".size=" << f.logicalSize << '\t' << tag << ".blocks=" << f.totalBlocks
      << '\t' << tag << ".extents=";
    // Extents at 10 (4 blocks) and 20 (2 blocks) print as 10+4,20+2; a fork without extents leaves
    // the value empty.
    for (size_t i = 0; i < f.extents.size(); ++i)
        o << (i ? "," : "") << f.extents[i].start << '+' << f.extents[i].count;
    o << '\t' << tag << ".sha256=" << f.sha256;
}

const char *kindName(EntryKind k)
{
    switch (k) {
    case EntryKind::Folder:
        return "folder";
    case EntryKind::File:
        return "file";
    case EntryKind::Symlink:
        return "symlink";
    }
    return "?";
}

} // namespace

std::string sha256Hex(const void *data, size_t size)
{
    uint8_t md[32];
    unsigned len = 0;
    EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr);
    return hex(md, 32);
}

std::string volumeUuid(const std::array<uint8_t, 8> &volumeId)
{
    // The 16 namespace bytes come before the 8 identifier bytes; swapping them would give a
    // different UUID.
    uint8_t buf[24];
    std::copy(kVolumeUuidNamespace.begin(), kVolumeUuidNamespace.end(), buf);
    std::copy(volumeId.begin(), volumeId.end(), buf + 16);
    uint8_t md[16];
    unsigned len = 0;
    EVP_Digest(buf, sizeof buf, md, &len, EVP_md5(), nullptr);
    // The high nibble of byte 6 becomes version 3 (name-based, MD5) and the top two bits of byte 8
    // become binary 10, so 0xFF there turns into 0xBF.
    md[6] = uint8_t((md[6] & 0x0F) | 0x30);
    md[8] = uint8_t((md[8] & 0x3F) | 0x80);
    std::string h = hex(md, 16, true);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4)
           + "-" + h.substr(20);
}

// Linear search by exact path through entries, not specialFiles. The pointer refers into the
// vector and goes stale when entries is changed; null means no match.
const ManifestEntry *Manifest::find(const std::string &path) const
{
    for (const auto &e : entries) {
        if (e.path == path)
            return &e;
    }
    return nullptr;
}

std::string Manifest::text() const
{
    std::ostringstream o;
    o << "volume\tname=" << escape(name) << "\tsignature=" << (signature == kSigHFSX ? "HX" : "H+")
      << "\tblock-size=" << blockSize << "\ttotal-blocks=" << totalBlocks
      << "\tfree-blocks=" << freeBlocks << "\toffset=" << volumeOffset << "\tbytes=" << volumeBytes
      << "\tjournaled=" << (journaled ? 1 : 0) << "\twrapped=" << (wrapped ? 1 : 0)
      << "\tuuid=" << uuid << '\n';
    for (const auto &e : specialFiles) {
        o << "special\tpath=" << e.path << "\tcnid=" << e.cnid;
        forkText(o, "data", e.data);
        o << '\n';
    }
    for (const auto &e : entries) {
        o << kindName(e.kind) << "\tpath=" << escape(e.path) << "\tcnid=" << e.cnid
          << "\tparent=" << e.parent;
        // Folders have no forks, so their lines end after the parent field.
        if (e.kind != EntryKind::Folder) {
            forkText(o, "data", e.data);
            forkText(o, "rsrc", e.rsrc);
        }
        o << '\n';
    }
    return o.str();
}

} // namespace kr::hfsbuild
