#pragma once

// A map of faulty 512-byte sectors, shared by the faulty disk program and the
// tests that drive it. Its text form, one entry per line ('#' starts a
// comment, numbers are decimal sector numbers, count defaults to 1):
//
//   read-fail  <first> [count]        reads touching these sectors fail (EIO)
//   write-fail <first> [count]        writes touching them fail (EIO)
//   slow       <first> <count> <ms>   requests touching them wait ms first
//
// A request (offset and length in bytes) that touches any failing sector
// fails as a whole, as a disk fails the command; nothing of a failed write
// reaches the image.

#include "platform/error.h"

#include <cstdint>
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
    };

    // Parses the text form; an error names the line.
    static Result<FaultMap> parse(std::string_view text);
    std::string toText() const;

    // Builders for tests: FaultMap().readFail(100).slow(200, 8, 50).
    FaultMap &readFail(uint64_t first, uint64_t count = 1);
    FaultMap &writeFail(uint64_t first, uint64_t count = 1);
    FaultMap &slow(uint64_t first, uint64_t count, unsigned delayMs);
    // Appends the entries of `other`.
    FaultMap &merge(const FaultMap &other);

    // Queries with offset and length in bytes.
    bool failsRead(uint64_t offset, uint64_t length) const;
    bool failsWrite(uint64_t offset, uint64_t length) const;
    // The longest delay of the slow ranges touched, 0 when none.
    unsigned delayMs(uint64_t offset, uint64_t length) const;

    bool empty() const { return m_readFail.empty() && m_writeFail.empty() && m_slow.empty(); }

private:
    std::vector<Range> m_readFail;
    std::vector<Range> m_writeFail;
    std::vector<Range> m_slow;
};

} // namespace kr::test
