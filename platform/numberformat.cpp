/*
 * Turns integers and doubles into text with a locale's decimal point and digit grouping. The
 * constructors all end in the one taking a std::locale, which copies the punctuation into UTF-8
 * strings, so formatting does not consult the locale again. Finite values are first written as
 * plain digits, then compose() adds sign, separators and fraction.
 */
#include "platform/numberformat.h"

#include "platform/strings.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace kr {

namespace {

std::string utf8(wchar_t wc)
{
    auto cp = static_cast<char32_t>(wc);
    std::string out;
    // A value beyond the last Unicode code point gives an empty string; as a group separator, that
    // turns grouping off in compose().
    if (cp <= 0x10FFFF)
        appendUtf8(out, cp);
    return out;
}

std::locale environmentLocale()
{
    try {
        return std::locale("");
    } catch (const std::runtime_error &) {
        return std::locale::classic();
    }
}

} // namespace

NumberFormatter::NumberFormatter(int maximumFractionDigits)
    : NumberFormatter(environmentLocale(), maximumFractionDigits)
{}

NumberFormatter::NumberFormatter(const std::string &localeName, int maximumFractionDigits)
    : NumberFormatter(std::locale(localeName), maximumFractionDigits)
{}

NumberFormatter::NumberFormatter(const std::locale &locale, int maximumFractionDigits)
    : m_maxFraction(std::clamp(maximumFractionDigits, 0, 20))
{
    // The wide facet carries separators that are not ASCII (U+202F in
    // French, for one) that the narrow facet cannot express.
    const auto &punct = std::use_facet<std::numpunct<wchar_t>>(locale);
    m_decimalPoint = utf8(punct.decimal_point());
    m_groupSeparator = utf8(punct.thousands_sep());
    m_grouping = punct.grouping();
}

std::string
NumberFormatter::compose(bool negative, std::string digits, const std::string &fraction) const
{
    std::string grouped;
    if (!m_grouping.empty() && !m_groupSeparator.empty()) {
        // Walk from the right; each grouping entry sizes one group, the last
        // one repeats, and CHAR_MAX or a non-positive size ends grouping.
        std::vector<std::string> groups;
        size_t end = digits.size();
        size_t gi = 0;
        int size = m_grouping[0];
        while (end > 0) {
            // A size that reaches the remaining digits takes them whole, so "123" gets no leading
            // separator. With sizes 3 and 2, "1234567" yields "567", "34" and "12", which read
            // "12,34,567" when the separator is a comma.
            if (size <= 0 || size == CHAR_MAX || static_cast<size_t>(size) >= end) {
                groups.push_back(digits.substr(0, end));
                break;
            }
            groups.push_back(digits.substr(end - size, size));
            end -= size;
            if (gi + 1 < m_grouping.size())
                size = m_grouping[++gi];
        }
        // The groups were collected from the right, so they are joined in reverse.
        for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
            if (it != groups.rbegin())
                grouped += m_groupSeparator;
            grouped += *it;
        }
    } else {
        grouped = std::move(digits);
    }
    std::string out = negative ? "-" : "";
    out += grouped;
    if (!fraction.empty())
        out += m_decimalPoint + fraction;
    return out;
}

std::string NumberFormatter::fromUnsigned(unsigned long long value) const
{
    return compose(false, std::to_string(value), {});
}

std::string NumberFormatter::fromSigned(long long value) const
{
    // The magnitude of LLONG_MIN only fits the unsigned type.
    const unsigned long long magnitude
        = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    return compose(value < 0, std::to_string(magnitude), {});
}

std::string NumberFormatter::stringFromDouble(double value) const
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-∞" : "∞";
    // Fixed notation rounds the exact binary value, ties to even.
    char buf[400];
    // The largest double has 309 integer digits; with the point and at most 20 fraction digits
    // that makes 330 characters, which fit the buffer.
    auto res = std::to_chars(
        buf, buf + sizeof buf, std::fabs(value), std::chars_format::fixed, m_maxFraction);
    std::string text(buf, res.ec == std::errc() ? res.ptr : buf);
    std::string integer = text, fraction;
    if (auto dot = text.find('.'); dot != std::string::npos) {
        integer = text.substr(0, dot);
        fraction = text.substr(dot + 1);
        // With three fraction digits 1.5 arrives as "1.500" and keeps "5"; 2.0 keeps nothing, and
        // compose() then omits the decimal point.
        while (!fraction.empty() && fraction.back() == '0')
            fraction.pop_back();
    }
    // Tested after rounding: -0.0004 with three digits becomes "0.000", so it reads "0" and not
    // "-0".
    const bool negative = std::signbit(value) && (integer != "0" || !fraction.empty());
    return compose(negative, integer, fraction);
}

} // namespace kr
