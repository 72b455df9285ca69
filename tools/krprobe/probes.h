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
// A NUL-terminated text of at most `max` bytes at `off`.
std::string cString(std::span<const uint8_t> b, size_t off, size_t max);

} // namespace kr::krprobe
