#pragma once

// A map of faulty 512-byte sectors, shared by the faulty disk program and the
// tests that drive it. Its text form, one entry per line ('#' starts a
// comment, numbers are decimal sector numbers, count defaults to 1):
//
//   read-fail  <first> [count]        reads touching these sectors fail (EIO)
//   write-fail <first> [count]        writes touching them fail (EIO)
//   slow       <first> <count> <ms>   requests touching them wait ms first
//   read-fail-times <first> <count> <n>
//                                     the first n reads touching the range
//                                     fail, later ones read (a marginal sector)
//   read-fail-until-write <first> [count]
//                                     reads touching a sector fail until a
//                                     write covers it (a drive that reallocates
//                                     a sector when it is rewritten)
//   hold-read  <first> [count]        reads touching these sectors wait until
//                                     a map without the entry is in force (a
//                                     test holds a tool at a place on the
//                                     disk, then lets it go)
//
// A request (offset and length in bytes) that touches any failing sector
// fails as a whole, as a disk fails the command; nothing of a failed write
// reaches the image. The last two kinds have state: takeRead() counts the
// reads, noteWrite() records rewritten sectors; the text form holds only the
// entries, so a map read again starts afresh.

#include "platform/error.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kr::test {

class FaultMap
{
public:
    static constexpr uint64_t SectorSize = 512;

    struct Range
    {
        uint64_t first = 0;
        uint64_t count = 1;
        unsigned delayMs = 0; // slow ranges only
        unsigned times = 0;   // read-fail-times ranges only
    };

    // Parses the text form; an error names the line.
    static Result<FaultMap> parse(std::string_view text);
    std::string toText() const;

    // Builders for tests: FaultMap().readFail(100).slow(200, 8, 50).
    FaultMap &readFail(uint64_t first, uint64_t count = 1);
    FaultMap &writeFail(uint64_t first, uint64_t count = 1);
    FaultMap &slow(uint64_t first, uint64_t count, unsigned delayMs);
    FaultMap &readFailTimes(uint64_t first, uint64_t count, unsigned times);
    FaultMap &readFailUntilWrite(uint64_t first, uint64_t count = 1);
    FaultMap &holdRead(uint64_t first, uint64_t count = 1);
    // Appends the entries of `other`.
    FaultMap &merge(const FaultMap &other);

    // Queries with offset and length in bytes. failsRead() answers for the
    // next read without counting it.
    bool failsRead(uint64_t offset, uint64_t length) const;
    // A read request arrives: answers whether it fails, and counts it.
    bool takeRead(uint64_t offset, uint64_t length);
    // A write request reached the image: its sectors read again.
    void noteWrite(uint64_t offset, uint64_t length);
    bool failsWrite(uint64_t offset, uint64_t length) const;
    // The longest delay of the slow ranges touched, 0 when none.
    unsigned delayMs(uint64_t offset, uint64_t length) const;
    // Whether a read must wait for another map.
    bool holdsRead(uint64_t offset, uint64_t length) const;

    bool empty() const
    {
        return m_readFail.empty() && m_writeFail.empty() && m_slow.empty()
               && m_readFailTimes.empty() && m_untilWrite.empty() && m_holdRead.empty();
    }

private:
    std::vector<Range> m_readFail;
    std::vector<Range> m_writeFail;
    std::vector<Range> m_slow;
    std::vector<Range> m_readFailTimes;
    std::vector<unsigned> m_readsTaken; // per read-fail-times range
    std::vector<Range> m_untilWrite;
    std::set<uint64_t> m_rewritten; // sectors of read-fail-until-write ranges
    std::vector<Range> m_holdRead;
};

} // namespace kr::test
