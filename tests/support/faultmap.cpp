/*
 * Converts a fault map to and from text and decides, for a byte range, whether a request fails,
 * waits or is slowed. parse() and the builders fill one list of ranges per kind of fault; the
 * queries turn bytes into sector spans and look for an overlap. Two kinds carry state: takeRead()
 * advances the counters in m_readsTaken, which run parallel to m_readFailTimes, and noteWrite()
 * adds sectors to m_rewritten. failsRead() consults both without changing them, so whoever serves
 * requests calls takeRead() for a read and noteWrite() after a write that reached the image.
 */
#include "tests/support/faultmap.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace kr::test {

namespace {

// Carriage returns count as blanks, so text with CRLF line ends parses the same. Runs of blanks
// give no empty words, and a blank line gives an empty list. The words are views into the caller's
// text.
std::vector<std::string_view> splitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Takes decimal digits only: from_chars accepts no leading blank or sign here and reports a value
// that does not fit in 64 bits. The end check refuses trailing text, so "12a" fails although 12
// was read.
bool parseNumber(std::string_view word, uint64_t &value)
{
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 10);
    return ec == std::errc() && end == word.data() + word.size();
}

// Does [offset, offset + length) in bytes touch one of the sector ranges?
bool touches(const FaultMap::Range &range, uint64_t offset, uint64_t length)
{
    // The inclusive ends below subtract 1, so neither span may be empty.
    if (length == 0 || range.count == 0)
        return false;
    // A request of 100 bytes at offset 1000 covers bytes 1000 to 1099, hence sectors 1 and 2; it
    // touches a range starting at 2 but not one starting at 3.
    uint64_t firstSector = offset / FaultMap::SectorSize;
    uint64_t lastSector = (offset + length - 1) / FaultMap::SectorSize;
    // Adding count - 1 rather than count lets a range end on the largest 64-bit sector number
    // without wrapping.
    uint64_t rangeLast = range.first + (range.count - 1);
    return firstSector <= rangeLast && lastSector >= range.first;
}

bool touchesAny(const std::vector<FaultMap::Range> &ranges, uint64_t offset, uint64_t length)
{
    return std::any_of(ranges.begin(), ranges.end(), [&](const FaultMap::Range &r) {
        return touches(r, offset, length);
    });
}

} // namespace

// The first bad line ends the parse with its error; no partial map is returned.
Result<FaultMap> FaultMap::parse(std::string_view text)
{
    FaultMap map;
    size_t lineNumber = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the text.
        ++lineNumber;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line needs no newline: the rest is taken whole and text becomes empty, which
        // ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        std::vector<std::string_view> words = splitWords(line);
        if (words.empty())
            continue;

        auto bad = [&](const std::string &why) {
            return Error::make(ErrorDomain::Korvane,
                               EINVAL,
                               "fault map line " + std::to_string(lineNumber) + ": " + why,
                               std::string(line));
        };
        std::string_view kind = words[0];
        enum class Kind { ReadFail, WriteFail, Slow, ReadFailTimes, UntilWrite, HoldRead };
        Kind k;
        if (kind == "read-fail")
            k = Kind::ReadFail;
        else if (kind == "write-fail")
            k = Kind::WriteFail;
        else if (kind == "slow")
            k = Kind::Slow;
        else if (kind == "read-fail-times")
            k = Kind::ReadFailTimes;
        else if (kind == "read-fail-until-write")
            k = Kind::UntilWrite;
        else if (kind == "hold-read")
            k = Kind::HoldRead;
        else
            return bad("unknown entry \"" + std::string(kind) + "\"");
        // The last number of slow and read-fail-times entries is not a count.
        bool hasValue = k == Kind::Slow || k == Kind::ReadFailTimes;
        // The limits include the kind itself. Where the count may be left out, Range's default of
        // 1 stands.
        size_t minWords = hasValue ? 4 : 2, maxWords = hasValue ? 4 : 3;
        if (words.size() < minWords || words.size() > maxWords)
            return bad(k == Kind::Slow ? "expected: slow <first> <count> <ms>"
                       : k == Kind::ReadFailTimes
                           ? "expected: read-fail-times <first> <count> <n>"
                           : "expected: " + std::string(kind) + " <first> [count]");
        Range range;
        if (!parseNumber(words[1], range.first))
            return bad("the first sector is not a number");
        if (words.size() > 2 && !parseNumber(words[2], range.count))
            return bad("the sector count is not a number");
        // Must come before the next check, whose count - 1 would wrap for zero.
        if (range.count == 0)
            return bad("the sector count is zero");
        // Keeps first + (count - 1) within 64 bits, which touches() and the sector loops rely on.
        // A range starting at the largest number may have a count of 1 but not 2.
        if (range.first > std::numeric_limits<uint64_t>::max() - (range.count - 1))
            return bad("the range runs past the last possible sector");
        if (k == Kind::Slow) {
            uint64_t ms = 0;
            if (!parseNumber(words[3], ms) || ms > 600000)
                return bad("the delay is not a number of milliseconds up to 600000");
            range.delayMs = static_cast<unsigned>(ms);
        }
        if (k == Kind::ReadFailTimes) {
            uint64_t times = 0;
            if (!parseNumber(words[3], times) || times == 0 || times > 1000000)
                return bad("the number of failing reads is not a number from 1 to 1000000");
            range.times = static_cast<unsigned>(times);
        }
        switch (k) {
        case Kind::ReadFail:
            map.m_readFail.push_back(range);
            break;
        case Kind::WriteFail:
            map.m_writeFail.push_back(range);
            break;
        case Kind::Slow:
            map.m_slow.push_back(range);
            break;
        case Kind::ReadFailTimes:
            // Goes through the builder because it also adds the range's counter; a bare push_back
            // would leave m_readsTaken shorter than the list it is indexed with.
            map.readFailTimes(range.first, range.count, range.times);
            break;
        case Kind::UntilWrite:
            map.m_untilWrite.push_back(range);
            break;
        case Kind::HoldRead:
            map.m_holdRead.push_back(range);
            break;
        }
    }
    return map;
}

// Entries come out grouped by kind, in the order added within each kind, with the count always
// written. A read-fail-times entry is written with its full number of failures, however many are
// used up.
std::string FaultMap::toText() const
{
    std::string text;
    for (const Range &r : m_readFail)
        text += "read-fail " + std::to_string(r.first) + " " + std::to_string(r.count) + "\n";
    for (const Range &r : m_writeFail)
        text += "write-fail " + std::to_string(r.first) + " " + std::to_string(r.count) + "\n";
    for (const Range &r : m_slow)
        text += "slow " + std::to_string(r.first) + " " + std::to_string(r.count) + " "
                + std::to_string(r.delayMs) + "\n";
    for (const Range &r : m_readFailTimes)
        text += "read-fail-times " + std::to_string(r.first) + " " + std::to_string(r.count) + " "
                + std::to_string(r.times) + "\n";
    for (const Range &r : m_untilWrite)
        text += "read-fail-until-write " + std::to_string(r.first) + " " + std::to_string(r.count)
                + "\n";
    for (const Range &r : m_holdRead)
        text += "hold-read " + std::to_string(r.first) + " " + std::to_string(r.count) + "\n";
    return text;
}

FaultMap &FaultMap::readFail(uint64_t first, uint64_t count)
{
    m_readFail.push_back({first, count, 0});
    return *this;
}

FaultMap &FaultMap::writeFail(uint64_t first, uint64_t count)
{
    m_writeFail.push_back({first, count, 0});
    return *this;
}

FaultMap &FaultMap::slow(uint64_t first, uint64_t count, unsigned delayMs)
{
    m_slow.push_back({first, count, delayMs});
    return *this;
}

FaultMap &FaultMap::readFailTimes(uint64_t first, uint64_t count, unsigned times)
{
    m_readFailTimes.push_back({first, count, 0, times});
    // The counter must sit at the same index as its range.
    m_readsTaken.push_back(0);
    return *this;
}

FaultMap &FaultMap::readFailUntilWrite(uint64_t first, uint64_t count)
{
    m_untilWrite.push_back({first, count, 0, 0});
    return *this;
}

FaultMap &FaultMap::holdRead(uint64_t first, uint64_t count)
{
    m_holdRead.push_back({first, count, 0, 0});
    return *this;
}

// Carries over the progress of the other map too: counters are appended in step with their ranges,
// so the indexes still match, and the rewritten sectors are united. A sector rewritten there
// therefore counts as rewritten for this map's own ranges.
FaultMap &FaultMap::merge(const FaultMap &other)
{
    m_holdRead.insert(m_holdRead.end(), other.m_holdRead.begin(), other.m_holdRead.end());
    m_readFailTimes.insert(
        m_readFailTimes.end(), other.m_readFailTimes.begin(), other.m_readFailTimes.end());
    m_readsTaken.insert(m_readsTaken.end(), other.m_readsTaken.begin(), other.m_readsTaken.end());
    m_untilWrite.insert(m_untilWrite.end(), other.m_untilWrite.begin(), other.m_untilWrite.end());
    m_rewritten.insert(other.m_rewritten.begin(), other.m_rewritten.end());
    m_readFail.insert(m_readFail.end(), other.m_readFail.begin(), other.m_readFail.end());
    m_writeFail.insert(m_writeFail.end(), other.m_writeFail.begin(), other.m_writeFail.end());
    m_slow.insert(m_slow.end(), other.m_slow.begin(), other.m_slow.end());
    return *this;
}

bool FaultMap::failsRead(uint64_t offset, uint64_t length) const
{
    if (touchesAny(m_readFail, offset, length))
        return true;
    for (size_t i = 0; i < m_readFailTimes.size(); ++i) {
        if (m_readsTaken[i] < m_readFailTimes[i].times
            && touches(m_readFailTimes[i], offset, length))
            return true;
    }
    if (length == 0)
        return false;
    // One touched sector that has not been rewritten is enough to fail the whole read.
    for (const Range &r : m_untilWrite) {
        if (!touches(r, offset, length))
            continue;
        // Cuts the request to its overlap with the range. For sectors 10 to 13 and a read of 2048
        // bytes at 6144, which spans 12 to 15, only 12 and 13 are looked up.
        uint64_t first = std::max(r.first, offset / SectorSize);
        uint64_t last = std::min(r.first + (r.count - 1), (offset + length - 1) / SectorSize);
        // The exit test comes before the increment because a condition of sector <= last would
        // never turn false if last were the largest 64-bit number.
        for (uint64_t sector = first;; ++sector) {
            if (!m_rewritten.contains(sector))
                return true;
            if (sector == last)
                break;
        }
    }
    return false;
}

bool FaultMap::takeRead(uint64_t offset, uint64_t length)
{
    // Decided before counting, so an entry with times 2 fails the first two reads and lets the
    // third through. A read uses up one failure of each unspent range it touches, even if another
    // entry made it fail.
    bool fails = failsRead(offset, length);
    for (size_t i = 0; i < m_readFailTimes.size(); ++i) {
        if (m_readsTaken[i] < m_readFailTimes[i].times
            && touches(m_readFailTimes[i], offset, length))
            ++m_readsTaken[i];
    }
    return fails;
}

void FaultMap::noteWrite(uint64_t offset, uint64_t length)
{
    if (length == 0)
        return;
    for (const Range &r : m_untilWrite) {
        if (!touches(r, offset, length))
            continue;
        // Only whole sectors count as rewritten.
        uint64_t firstWhole = (offset + SectorSize - 1) / SectorSize;
        // One past the last fully covered sector. A write of 1024 bytes at 256 gives firstWhole 1
        // and endWhole 2, so only sector 1 counts; 200 bytes at 100 give 1 and 0, so none does.
        uint64_t endWhole = (offset + length) / SectorSize;
        if (endWhole <= firstWhole)
            continue;
        uint64_t first = std::max(r.first, firstWhole);
        uint64_t last = std::min(r.first + (r.count - 1), endWhole - 1);
        // The overlap may be empty although the range was touched: 1100 bytes at 512 cover sectors
        // 1 and 2 and part of 3, so a range of sector 3 alone gives first 3 and last 2.
        for (uint64_t sector = first; first <= last; ++sector) {
            m_rewritten.insert(sector);
            if (sector == last)
                break;
        }
    }
}

bool FaultMap::failsWrite(uint64_t offset, uint64_t length) const
{
    return touchesAny(m_writeFail, offset, length);
}

bool FaultMap::holdsRead(uint64_t offset, uint64_t length) const
{
    return touchesAny(m_holdRead, offset, length);
}

unsigned FaultMap::delayMs(uint64_t offset, uint64_t length) const
{
    // Overlapping ranges do not add up: a request touching ranges of 50 and 200 ms waits 200.
    unsigned delay = 0;
    for (const Range &r : m_slow) {
        if (touches(r, offset, length))
            delay = std::max(delay, r.delayMs);
    }
    return delay;
}

} // namespace kr::test
