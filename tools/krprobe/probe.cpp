#include "tools/krprobe/probe.h"

#include "platform/paths.h"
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
#include <linux/fs.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kr::krprobe {

int ProbeContext::read(void *buf, size_t size, uint64_t offset) const
{
    ++extraReads;
    return hfs::readExact(fd, buf, size, offset);
}

uint16_t le16(std::span<const uint8_t> b, size_t off)
{
    return off + 2 <= b.size() ? uint16_t(b[off] | (b[off + 1] << 8)) : 0;
}

uint32_t le32(std::span<const uint8_t> b, size_t off)
{
    return off + 4 <= b.size() ? uint32_t(le16(b, off)) | (uint32_t(le16(b, off + 2)) << 16) : 0;
}

uint64_t le64(std::span<const uint8_t> b, size_t off)
{
    return off + 8 <= b.size() ? uint64_t(le32(b, off)) | (uint64_t(le32(b, off + 4)) << 32) : 0;
}

std::string uuidText(const uint8_t *bytes)
{
    Uuid u;
    std::memcpy(u.bytes.data(), bytes, 16);
    return u.toString();
}

std::string cString(std::span<const uint8_t> b, size_t off, size_t max)
{
    std::string s;
    for (size_t i = off; i < b.size() && i < off + max && b[i] != 0; ++i)
        s += char(b[i]);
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
    static const Probe probes[] = {probeAppleRaid,
                                   probeHfs,
                                   probeGpt,
                                   probeFat,
                                   probeNtfs,
                                   probeUfs,
                                   probeExt,
                                   probeHfsAlternate};
    bool matched = false;
    if (context.head.size() >= kProbeBytes) {
        for (Probe probe : probes) {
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
    if (int rc = ::posix_memalign(&raw, 4096, kProbeBytes); rc != 0) {
        err << program << ": malloc failed, " << std::strerror(rc) << "\n";
        return 22;
    }
    std::unique_ptr<uint8_t, FreeDeleter> buffer(static_cast<uint8_t *>(raw));

    const std::string path = toolcommon::rawDevicePath("/dev/" + name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    if (fd < 0 && errno == EINVAL)
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 22;
    UniqueFd device(fd);

    ProbeContext context;
    context.fd = device.get();
    {
        int sector = 0;
        uint64_t bytes = 0;
        if (::ioctl(fd, BLKSSZGET, &sector) == 0 && sector > 0
            && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0)
            context.geometry = {uint32_t(sector), bytes};
    }
    const bool locked = ::geteuid() == 0 && ::mlock(buffer.get(), kProbeBytes) == 0;

    if (int rc = hfs::readExact(fd, buffer.get(), kProbeBytes, 0); rc != 0) {
        err << program << ": device read '" << path << "' failed, " << std::strerror(rc) << "\n";
        ::explicit_bzero(buffer.get(), kProbeBytes);
        if (locked)
            ::munlock(buffer.get(), kProbeBytes);
        return 22;
    }
    context.head = std::span<const uint8_t>(buffer.get(), kProbeBytes);
    ProbeResult result = probeMedium(context);
    device.reset();
    ::explicit_bzero(buffer.get(), kProbeBytes);
    if (locked)
        ::munlock(buffer.get(), kProbeBytes);

    out << propertyListXml(result);
    out.flush();
    return 0;
}

} // namespace kr::krprobe
