#pragma once

// The individual recognizers, in the order krprobe runs them. Each answers
// 0 when it recognized the medium and filled in the result, nonzero when
// not.

#include "tools/krprobe/probe.h"

namespace kr::krprobe {

int probeAppleRaid(const ProbeContext &c, ProbeResult &r);
int probeHfs(const ProbeContext &c, ProbeResult &r);
int probeGpt(const ProbeContext &c, ProbeResult &r);
int probeFat(const ProbeContext &c, ProbeResult &r); // also NTFS, exFAT and MBR
int probeNtfs(const ProbeContext &c, ProbeResult &r);
int probeExFat(const ProbeContext &c, ProbeResult &r);
int probeUfs(const ProbeContext &c, ProbeResult &r);
int probeExt(const ProbeContext &c, ProbeResult &r);
int probeHfsAlternate(const ProbeContext &c, ProbeResult &r);

// The HFS family probe on an area whose volume header (or master directory
// block) sits at byte 1024 of `area`.
int probeHfsArea(const ProbeContext &c, std::span<const uint8_t> area, ProbeResult &r);

// Little-endian field readers with the bounds of the 16 KiB head.
uint16_t le16(std::span<const uint8_t> b, size_t off);
uint32_t le32(std::span<const uint8_t> b, size_t off);
uint64_t le64(std::span<const uint8_t> b, size_t off);
// The standard UUID text (upper case) of 16 bytes in RFC 4122 order.
std::string uuidText(const uint8_t *bytes);
// Texts read from the medium, decoded as their format defines them. Each
// answers valid UTF-8: a sequence that does not decode becomes U+FFFD and
// control characters are left out, so the medium's bytes never reach the
// output as they are.
// A NUL-terminated UTF-8 text of at most `max` bytes at `off`.
std::string cString(std::span<const uint8_t> b, size_t off, size_t max);
// At most `units` little-endian UTF-16 code units at `off`, up to the first
// NUL unit.
std::string utf16LeText(std::span<const uint8_t> b, size_t off, size_t units);
// `size` bytes at `off` in the OEM code page of FAT volumes (437).
std::string oemText(std::span<const uint8_t> b, size_t off, size_t size);

} // namespace kr::krprobe
