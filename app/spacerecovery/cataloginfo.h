#pragma once

// Catalog information of one entry as the space-recovery walk reads it, and
// the node flags it carries.
//
// On Linux a file has one fork: the data fork is the file, the resource fork
// counts 0. Dates are kept in the compact UTC date-time form (seconds since
// 1904-01-01 00:00 UTC in 48 bits and a 1/65536-second fraction); all zero
// means "no date" (a creation date the file system does not keep).

#include <cstdint>
#include <ctime>

namespace kr {

struct UTCDateTime
{
    uint16_t highSeconds = 0;
    uint32_t lowSeconds = 0;
    uint16_t fraction = 0;

    // Seconds from 1904-01-01 to 1970-01-01.
    static constexpr int64_t kUnixOffset = 2082844800;

    static UTCDateTime fromUnix(int64_t seconds, uint32_t nanoseconds);
    bool isZero() const { return highSeconds == 0 && lowSeconds == 0 && fraction == 0; }
    // Seconds since 1904 with the fraction.
    double seconds1904() const;
    // Unix seconds with the fraction; NaN for a zero date.
    double unixTime() const;
    static UTCDateTime fromUnixTime(double unixSeconds);
    bool operator==(const UTCDateTime &) const = default;
};

int compareDates(const UTCDateTime &a, const UTCDateTime &b);

enum KRNodeFlag : uint16_t {
    KRNodeIsDirectory = 0x0010,
    KRNodeForkOpen = 0x0080,
    KRNodeHardLink = 0x0100,
    KRNodePrivateWalk = 0x2000,
    KRNodeInPackage = 0x4000,
    KRNodeSigned = 0x8000,
};

struct KRCatalogInfo
{
    uint16_t nodeFlags = 0;
    // The mount the entry lies on (the mount id); entries of another mount
    // are never entered.
    uint64_t volume = 0;
    UTCDateTime createDate;
    UTCDateTime contentModDate;
    UTCDateTime accessDate;
    uint64_t dataLogicalSize = 0;
    uint64_t dataPhysicalSize = 0;
    uint64_t rsrcLogicalSize = 0;
    uint64_t rsrcPhysicalSize = 0;
    uint32_t valence = 0; // items in a folder
    uint32_t mode = 0;    // type and permission bits
    // Identity of the file, for the open-file test.
    uint64_t device = 0;
    uint64_t inode = 0;

    bool isFolder() const { return nodeFlags & KRNodeIsDirectory; }
    uint64_t logicalSize() const { return dataLogicalSize + rsrcLogicalSize; }
    uint64_t physicalSize() const { return dataPhysicalSize + rsrcPhysicalSize; }
};

} // namespace kr
