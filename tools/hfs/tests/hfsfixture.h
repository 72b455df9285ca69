#pragma once

// Test helpers shared by the HFS Plus library's and the tools' tests: images
// made by the HFS Plus builder from a recipe, its verifier, the builder's
// manifest, and byte-level access to image files. The including test
// program defines KR_NEWFS_HFS and KR_HFSVERIFY (paths of the builder's
// programs).

#include "tests/support/testbed.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kr::hfstest {

inline kr::test::CommandResult
buildVolume(const std::string &image, const std::string &recipe, const std::string &extraArgs = {})
{
    const std::string recipePath = image + ".recipe";
    std::ofstream(recipePath) << recipe;
    return kr::test::runCommand(std::string(KR_NEWFS_HFS) + " --recipe "
                                + kr::test::shellQuote(recipePath) + " --manifest "
                                + kr::test::shellQuote(image + ".manifest") + " " + extraArgs + " "
                                + kr::test::shellQuote(image));
}

// hfsverify's findings; status 0 when the volume is consistent.
inline kr::test::CommandResult verifyVolume(const std::string &image,
                                            const std::string &extraArgs = {})
{
    return kr::test::runCommand(std::string(KR_HFSVERIFY) + " " + extraArgs + " "
                                + kr::test::shellQuote(image));
}

inline std::string readBytes(const std::string &path, uint64_t offset, size_t size)
{
    std::string out(size, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    ssize_t n = ::pread(fd, out.data(), size, off_t(offset));
    ::close(fd);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

inline bool writeBytes(const std::string &path, uint64_t offset, const std::string &bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)) == ssize_t(bytes.size());
    ::close(fd);
    return ok;
}

inline std::string wholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A short fingerprint of a whole file, for "unchanged" checks that print
// well when they fail.
inline std::string fileDigest(const std::string &path)
{
    return std::to_string(std::hash<std::string>{}(wholeFile(path)));
}

inline uint32_t be32(const std::string &bytes, size_t offset)
{
    auto b = [&](size_t i) { return uint32_t(uint8_t(bytes[offset + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

inline std::string be32Bytes(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// One fork of a file as the builder's manifest lists it.
struct ManifestFork
{
    std::string path;
    uint64_t size = 0;
    std::vector<std::pair<uint32_t, uint32_t>> extents; // start, count
};

struct ManifestVolume
{
    uint32_t blockSize = 0;
    uint32_t totalBlocks = 0;
    uint64_t offset = 0;
    std::string uuid;
    std::vector<ManifestFork> forks; // data and resource forks of files
};

inline ManifestVolume readManifest(const std::string &image)
{
    ManifestVolume m;
    std::istringstream in(wholeFile(image + ".manifest"));
    std::string line;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> f;
        std::istringstream fields(line);
        std::string kind, field;
        std::getline(fields, kind, '\t');
        while (std::getline(fields, field, '\t')) {
            auto eq = field.find('=');
            if (eq != std::string::npos)
                f[field.substr(0, eq)] = field.substr(eq + 1);
        }
        if (kind == "volume") {
            m.blockSize = uint32_t(std::stoul(f["block-size"]));
            m.totalBlocks = uint32_t(std::stoul(f["total-blocks"]));
            m.offset = std::stoull(f["offset"]);
            m.uuid = f["uuid"];
        } else if (kind == "file") {
            for (const char *which : {"data", "rsrc"}) {
                ManifestFork fork;
                fork.path = f["path"] + "/" + which;
                fork.size = std::stoull(f[std::string(which) + ".size"]);
                std::istringstream ext(f[std::string(which) + ".extents"]);
                std::string piece;
                while (std::getline(ext, piece, ',')) {
                    auto plus = piece.find('+');
                    if (plus != std::string::npos)
                        fork.extents.emplace_back(uint32_t(std::stoul(piece.substr(0, plus))),
                                                  uint32_t(std::stoul(piece.substr(plus + 1))));
                }
                m.forks.push_back(fork);
            }
        }
    }
    return m;
}

// The logical bytes of every file fork the manifest lists, read from
// `device` (an image or a block device holding the volume at offset 0).
inline std::map<std::string, std::string> forkContents(const std::string &device,
                                                       const ManifestVolume &m)
{
    std::map<std::string, std::string> out;
    for (const auto &fork : m.forks) {
        std::string bytes;
        for (auto [start, count] : fork.extents)
            bytes += readBytes(
                device, m.offset + uint64_t(start) * m.blockSize, size_t(count) * m.blockSize);
        bytes.resize(std::min<size_t>(bytes.size(), fork.size));
        out[fork.path] = bytes;
    }
    return out;
}

} // namespace kr::hfstest
