/*
 * Turns progress counts into a localized phrase for the time left. A caller feeds done and total
 * counts through one of two sampling methods, which read the clock, estimate the seconds left and
 * store the finished phrase for the string getters. The first sample after construction or a reset
 * only sets the starting time, so no estimate exists until a later one. Both samplers share that
 * start time but use it differently: one moves it forward, the other measures from it throughout.
 */
#include "app/tools/elapsedtime/elapsedtime.h"

#include "platform/hooks.h"
#include "platform/strings.h"

#include <cctype>
#include <chrono>

namespace kr::app {

namespace {

double monotonicSeconds()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    // One second added so that the clock never reads 0, which marks "no
    // sample yet".
    return std::chrono::duration<double>(since).count() + 1.0;
}

// Replaces each "%u" and "%@" of a localized template in turn.
std::string fill(std::string templ, std::initializer_list<std::string> values)
{
    // Searching resumes after the inserted text, so a '%' inside a value is not taken for a
    // placeholder. Other '%' sequences are skipped, and surplus values are dropped.
    size_t from = 0;
    for (const std::string &value : values) {
        size_t at = templ.find('%', from);
        while (at != std::string::npos && at + 1 < templ.size() && templ[at + 1] != 'u'
               && templ[at + 1] != '@') {
            at = templ.find('%', at + 1);
        }
        if (at == std::string::npos || at + 1 >= templ.size()) {
            break;
        }
        templ.replace(at, 2, value);
        from = at + value.size();
    }
    return templ;
}

std::string num(uint64_t value)
{
    return std::to_string(value);
}

} // namespace

// An empty clock selects the steady one. A supplied clock must return seconds above 0, since 0
// means that no sample was taken.
KRElapsedTime::KRElapsedTime(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(monotonicSeconds))
{}

std::unique_ptr<KRElapsedTime> KRElapsedTime::elapsedTime(Clock clock)
{
    return std::make_unique<KRElapsedTime>(std::move(clock));
}

// Averages the whole-number rates of the intervals between calls. Gaining 10 units in 3.9 s counts
// as 10 / 3 = 3 per second; with that mean, 100 units left give 33 s.
void KRElapsedTime::addUnitSample(uint64_t done, uint64_t total)
{
    const double now = m_clock();
    if (!(m_lastSampleUpdate > 0)) {
        m_lastSampleUpdate = now;
        m_lastUnit = done;
        return;
    }
    const double elapsed = now - m_lastSampleUpdate;
    const uint64_t interval = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
    // Under a second, the baseline stays put, so this progress counts in the next interval and the
    // division by zero is avoided.
    if (interval == 0) {
        return;
    }
    ++m_upsSamples;
    // A count that went backwards adds a zero rate instead of wrapping the unsigned subtraction.
    const uint64_t gained = done >= m_lastUnit ? done - m_lastUnit : 0;
    m_upsTotal += gained / interval;
    m_lastSampleUpdate = now;
    m_lastUnit = done;

    const uint64_t meanRate = m_upsTotal / m_upsSamples;
    uint64_t remaining = 0;
    if (meanRate != 0 && total > done) {
        remaining = static_cast<uint64_t>(static_cast<double>(total - done)
                                          / static_cast<double>(meanRate));
    }
    m_timeLeftText = phraseForSeconds(remaining);
}

// Uses the average pace since the first sample, so the start time is not moved. With 20 of 100
// done after 10 s, each unit takes 0.5 s and 40 s remain.
void KRElapsedTime::setUnitSample(uint64_t done, uint64_t total)
{
    const double now = m_clock();
    if (!(m_lastSampleUpdate > 0)) {
        m_lastSampleUpdate = now;
        return;
    }
    const double elapsed = now - m_lastSampleUpdate;
    if (elapsed < 1.0 || done == 0) {
        return;
    }
    const double perUnit = elapsed / static_cast<double>(done);
    const double left = total > done ? static_cast<double>(total - done) * perUnit : 0.0;
    m_timeLeftText = phraseForSeconds(static_cast<uint64_t>(left));
}

void KRElapsedTime::reset()
{
    m_timeLeftText.reset();
    m_lastSampleUpdate = 0;
    m_lastUnit = 0;
    m_upsTotal = 0;
    m_upsSamples = 0;
}

std::string KRElapsedTime::phraseForSeconds(uint64_t seconds)
{
    const uint64_t days = seconds / 86400;
    const uint64_t inDay = seconds % 86400;
    const uint64_t hours = inDay / 3600;
    const uint64_t inHour = inDay % 3600;
    const uint64_t minutes = inHour / 60;

    std::string piece;
    if (days >= 1) {
        // Half an hour or more rounds up: 95400 s is 1 day, 2 hours and 1800 s, giving "1 day, 3
        // hours". A rounded value below 2 is left out, so no singular form is needed.
        const uint64_t roundedHours = inHour >= 1800 ? hours + 1 : hours;
        if (roundedHours >= 2) {
            piece = days >= 2
                        ? fill(localizedString("%u days, %u hours"), {num(days), num(roundedHours)})
                        : fill(localizedString("1 day, %u hours"), {num(roundedHours)});
        } else {
            piece = days >= 2 ? fill(localizedString("%u days"), {num(days)})
                              : localizedString("1 day");
        }
    } else if (inDay < 3600) {
        if (inHour < 120) {
            // Already a full phrase, so it bypasses the "about" wrapper below.
            return localizedString("less than one minute remaining");
        }
        piece = fill(localizedString("%u minutes"), {num(minutes)});
    } else {
        const uint64_t roundedMinutes = inHour % 60 >= 30 ? minutes + 1 : minutes;
        if (roundedMinutes >= 2) {
            piece = inDay < 7200
                        ? fill(localizedString("1 hour, %u minutes"), {num(roundedMinutes)})
                        : fill(localizedString("%u hours, %u minutes"),
                               {num(hours), num(roundedMinutes)});
        } else {
            piece = inDay < 7200 ? localizedString("1 hour")
                                 : fill(localizedString("%u hours"), {num(hours)});
        }
    }
    return fill(localizedString("about %@ remaining"), {piece});
}

std::string KRElapsedTime::stringValue() const
{
    if (m_timeLeftText) {
        return *m_timeLeftText;
    }
    std::string text = localizedString("Estimating");
    appendUtf8(text, U'\u2026');
    return text;
}

std::string KRElapsedTime::sentenceValue() const
{
    std::string text = stringValue();
    if (text.empty()) {
        return text;
    }
    // Only an ASCII first byte is capitalized; changing one byte of a multi-byte UTF-8 character
    // could corrupt it.
    if (static_cast<unsigned char>(text[0]) < 0x80) {
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    }
    if (text.back() != '.') {
        text += '.';
    }
    return text;
}

} // namespace kr::app
