#pragma once

// KRElapsedTime turns progress samples of a long operation into a short
// phrase built on "about %@ remaining", which the tools append to their
// progress messages. Two ways of estimating:
// - addUnitSample: the mean of per-interval rates, fed with absolute unit
//   counts as they arrive (surface scan, shred, duplicate, repartition);
//   samples less than a whole second after the last accepted one are
//   ignored;
// - setUnitSample: the overall rate since the first call (defragment, which
//   feeds a percentage with a total of 100).
// Units are whatever the caller counts (blocks, bytes, percent); done must not
// exceed the total and, for addUnitSample, never goes down. Only the last
// phrase is kept. Main thread; the clock is injected and must read above 0.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kr::app {

class KRElapsedTime
{
public:
    // Seconds with their fraction, from a clock that is positive at all
    // times; the default is the monotonic clock shifted by one second.
    using Clock = std::function<double()>;

    explicit KRElapsedTime(Clock clock = {});
    static std::unique_ptr<KRElapsedTime> elapsedTime(Clock clock = {});

    void addUnitSample(uint64_t done, uint64_t total);
    void setUnitSample(uint64_t done, uint64_t total);
    // Forgets every sample and the phrase: the next sample is a first one.
    void reset();

    // The last phrase, or "Estimating…" while there is none.
    std::string stringValue() const;
    // stringValue with its first letter upper-cased and a closing full stop.
    std::string sentenceValue() const;

    // The phrase for a number of remaining seconds.
    static std::string phraseForSeconds(uint64_t seconds);

    double lastSampleUpdate() const { return m_lastSampleUpdate; }
    uint64_t lastUnit() const { return m_lastUnit; }

private:
    Clock m_clock;
    std::optional<std::string> m_timeLeftText;
    double m_lastSampleUpdate = 0;
    uint64_t m_lastUnit = 0;
    uint64_t m_upsTotal = 0;
    uint32_t m_upsSamples = 0;
};

} // namespace kr::app
