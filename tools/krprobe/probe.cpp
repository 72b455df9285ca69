/*
 * Identifies what a device under /dev holds by running a fixed list of probes over its first 16
 * KiB and printing the outcome as an XML property list. runKrprobe checks the name, fills an
 * aligned buffer from the device and hands it to probeMedium through a ProbeContext that only
 * borrows the buffer and descriptor. The bounded integer and text readers turn raw on-disk bytes
 * into values and strings. The result owns its strings, so it is serialized after the device is
 * closed and the buffer wiped.
 */
#include "tools/krprobe/probe.h"

#include "platform/paths.h"
#include "platform/strings.h"
#include "platform/uniquefd.h"
#include "platform/uuid.h"
#include "tools/common/mounts.h"
#include "tools/krprobe/probes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>

#include <fcntl.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kr::krprobe {

int ProbeContext::read(void *buf, size_t size, uint64_t offset) const
{
    // Counted before the read, so failed reads are included; the counter is mutable because probes
    // get a const context.
    ++extraReads;
    return kr::readExact(fd, buf, size, offset);
}

uint16_t le16(std::span<const uint8_t> b, size_t off)
{
    // A field past the end reads as 0, which a caller cannot tell from a stored zero. Bytes 34 12
    // give 0x1234.
    return off + 2 <= b.size() ? uint16_t(b[off] | (b[off + 1] << 8)) : 0;
}

uint32_t le32(std::span<const uint8_t> b, size_t off)
{
    // The full width is checked first, so a value cut off by the end reads as 0 and not as its
    // lower half.
    return off + 4 <= b.size() ? uint32_t(le16(b, off)) | (uint32_t(le16(b, off + 2)) << 16) : 0;
}

uint64_t le64(std::span<const uint8_t> b, size_t off)
{
    return off + 8 <= b.size() ? uint64_t(le32(b, off)) | (uint64_t(le32(b, off + 4)) << 32) : 0;
}

std::string uuidText(const uint8_t *bytes)
{
    // No length comes with the pointer, so the caller must have made sure that 16 bytes are there.
    Uuid u;
    std::memcpy(u.bytes.data(), bytes, 16);
    return u.toString();
}

std::string cString(std::span<const uint8_t> b, size_t off, size_t max)
{
    std::string s;
    // The text need not be terminated: a zero byte, max bytes or the end of the span stops it,
    // whichever comes first.
    for (size_t i = off; i < b.size() && i < off + max && b[i] != 0; ++i)
        s += char(b[i]);
    return outsideUtf8Text(s);
}

std::string utf16LeText(std::span<const uint8_t> b, size_t off, size_t units)
{
    std::string s;
    for (size_t i = 0; i < units && off + 2 * i + 2 <= b.size(); ++i) {
        const char32_t u = le16(b, off + 2 * i);
        if (u == 0)
            break;
        // A high surrogate is joined only with a low one inside the same field. D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra ++i skips the second unit.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
            const char32_t low = le16(b, off + 2 * i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                appendOutsideCodePoint(s, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        appendOutsideCodePoint(s, u); // a lone surrogate becomes U+FFFD
    }
    return s;
}

std::string oemText(std::span<const uint8_t> b, size_t off, size_t size)
{
    // Code page 437 from 0x80 on; below it is ASCII.
    static const char16_t kHigh[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
        0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
        0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
        0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
        0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
        0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
        0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
        0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
        0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
        0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
        0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
        0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
    };
    std::string s;
    // Unlike cString, this does not stop at a zero byte, and padding stays in the text. Byte 0x81
    // takes entry 1 of the table, U+00FC.
    for (size_t i = off; i < b.size() && i < off + size; ++i)
        appendOutsideCodePoint(s, b[i] < 0x80 ? char32_t(b[i]) : char32_t(kHigh[b[i] - 0x80]));
    return s;
}

std::string generatedUuid(std::span<const uint8_t> bytes)
{
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr) != 1)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

ProbeResult probeMedium(const ProbeContext &context)
{
    ProbeResult result;
    result.deviceBlockCount = context.geometry.blockCount();
    result.deviceBlockSize = context.geometry.blockSize;
    using Probe = int (*)(const ProbeContext &, ProbeResult &);
    // The order matters, because the first probe to return 0 ends the search; probeHfsAlternate
    // runs only when all the others have declined.
    static const Probe probes[] = {probeAppleRaid,
                                   probeHfs,
                                   probeGpt,
                                   probeFat,
                                   probeNtfs,
                                   probeUfs,
                                   probeExt,
                                   probeHfsAlternate};
    bool matched = false;
    // With a shorter head no probe runs, so each may count on kProbeBytes bytes being present.
    if (context.head.size() >= kProbeBytes) {
        for (Probe probe : probes) {
            // Each probe fills its own copy, so fields set by one that then fails do not leak into
            // the next attempt or the final result.
            ProbeResult attempt = result;
            int rc = 1;
            try {
                rc = probe(context, attempt);
            } catch (...) {
                rc = 1;
            }
            if (rc == 0) {
                result = std::move(attempt);
                matched = true;
                break;
            }
        }
    }
    // A probe that returns 0 but leaves the type Unset also ends as Unknown. Its other fields are
    // kept, but its uuid is replaced by the generated one.
    if (!matched || result.type == FsType::Unset) {
        result.uuid
            = generatedUuid(context.head.first(std::min<size_t>(2048, context.head.size())));
        result.uuidGenerated = true;
        result.type = FsType::Unknown;
    }
    return result;
}

std::string propertyListXml(const ProbeResult &r)
{
    // The dictionary takes ownership of every node set in it, so the single plist_free below
    // releases them all.
    plist_t dict = plist_new_dict();
    if (r.name)
        plist_dict_set_item(dict, "name", plist_new_string(r.name->c_str()));
    if (r.uuid)
        plist_dict_set_item(
            dict, r.uuidGenerated ? "genuuid" : "uuid", plist_new_string(r.uuid->c_str()));
    plist_dict_set_item(dict, "journaled", plist_new_bool(r.journaled));
    plist_dict_set_item(dict, "fsBlockSize", plist_new_uint(r.fsBlockSize));
    plist_dict_set_item(dict, "fsBlockCount", plist_new_uint(r.fsBlockCount));
    plist_dict_set_item(dict, "blessed", plist_new_bool(r.blessed));
    plist_dict_set_item(dict, "hLocked", plist_new_bool(r.hardwareLocked));
    plist_dict_set_item(dict, "sLocked", plist_new_bool(r.softwareLocked));
    plist_dict_set_item(dict, "embedded", plist_new_bool(r.embedded));
    plist_dict_set_item(dict, "fstype", plist_new_uint(uint64_t(uint32_t(r.type))));
    // Extras go in last, so one that shares a key with a fixed entry above replaces it.
    for (const auto &[key, value] : r.extras) {
        if (const auto *s = std::get_if<std::string>(&value))
            plist_dict_set_item(dict, key.c_str(), plist_new_string(s->c_str()));
        else
            plist_dict_set_item(dict, key.c_str(), plist_new_uint(std::get<uint64_t>(value)));
    }
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    std::string out = xml ? std::string(xml, length) : std::string();
    if (xml)
        std::free(xml);
    plist_free(dict);
    return out;
}

namespace {

// Memory from posix_memalign must be released with free, not delete.
struct FreeDeleter
{
    void operator()(void *p) const { std::free(p); }
};

} // namespace

int runKrprobe(const std::vector<std::string> &argv, std::ostream &out, std::ostream &err)
{
    if (argv.size() != 2)
        return 22;
    const std::string program = argv[0].empty() ? "krprobe" : paths::baseName(argv[0]);
    const std::string &name = argv[1];
    // A device name, never a path: the caller's name cannot reach a file
    // outside /dev.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return 22;

    void *raw = nullptr;
    // O_DIRECT needs an aligned buffer, hence the 4096-byte alignment. The error comes back as the
    // return value, not in errno.
    if (int rc = ::posix_memalign(&raw, 4096, kProbeBytes); rc != 0) {
        err << program << ": malloc failed, " << std::strerror(rc) << "\n";
        return 22;
    }
    std::unique_ptr<uint8_t, FreeDeleter> buffer(static_cast<uint8_t *>(raw));

    const std::string path = toolcommon::rawDevicePath("/dev/" + name);
    auto opened = openDeviceDescriptor(path, O_RDONLY | O_DIRECT);
    if (!opened)
        return 22;
    UniqueFd device = std::move(*opened);
    const int fd = device.get();

    ProbeContext context;
    context.fd = fd;
    {
        // Only what the driver says: an image file has no geometry here.
        auto sector = driverBlockSize(fd);
        auto bytes = sector ? driverSizeBytes(fd) : Result<uint64_t>(sector.error());
        // Geometry is set only when both values are known; otherwise it keeps its defaults and
        // probing still goes ahead.
        if (sector && bytes)
            context.geometry = {*sector, *bytes};
    }
    // Locking is best effort: a failure does not stop the run, and the flag makes sure only a
    // successful lock is undone.
    const bool locked = ::geteuid() == 0 && ::mlock(buffer.get(), kProbeBytes) == 0;

    if (int rc = kr::readExact(fd, buffer.get(), kProbeBytes, 0); rc != 0) {
        err << program << ": device read '" << path << "' failed, " << std::strerror(rc) << "\n";
        ::explicit_bzero(buffer.get(), kProbeBytes);
        if (locked)
            ::munlock(buffer.get(), kProbeBytes);
        return 22;
    }
    // The span borrows the buffer, so probing has to finish before the wipe below.
    context.head = std::span<const uint8_t>(buffer.get(), kProbeBytes);
    ProbeResult result = probeMedium(context);
    // From here the descriptor number in context is stale and must not be used.
    device.reset();
    ::explicit_bzero(buffer.get(), kProbeBytes);
    if (locked)
        ::munlock(buffer.get(), kProbeBytes);

    out << propertyListXml(result);
    out.flush();
    return 0;
}

} // namespace kr::krprobe
