#pragma once

// Numbers as text in decimal style for a locale: the locale's decimal
// separator and digit grouping, at most a given number of fraction digits
// (rounded half to even, trailing zeros dropped). With en_US.UTF-8, 1000
// reads "1,000" and 1.5 reads "1.5"; with the C locale, "1000" and "1.5".
//
// A formatter is immutable once made and may be shared between threads.

#include <cstdint>
#include <locale>
#include <string>

namespace kr {

class NumberFormatter
{
public:
    // The user's locale from the environment (LC_ALL, LC_NUMERIC, LANG),
    // or the C locale when that names no installed locale.
    explicit NumberFormatter(int maximumFractionDigits = 3);
    // A named locale ("en_US.UTF-8"); throws std::runtime_error when it is
    // not installed.
    NumberFormatter(const std::string &localeName, int maximumFractionDigits);
    NumberFormatter(const std::locale &locale, int maximumFractionDigits);

    int maximumFractionDigits() const { return m_maxFraction; }

    std::string stringFromUnsignedInt(unsigned int value) const { return fromUnsigned(value); }
    std::string stringFromInt(int value) const { return fromSigned(value); }
    std::string stringFromUnsignedInteger(unsigned long value) const { return fromUnsigned(value); }
    std::string stringFromInteger(long value) const { return fromSigned(value); }
    std::string stringFromUnsignedLongLong(unsigned long long value) const
    {
        return fromUnsigned(value);
    }
    std::string stringFromFloat(float value) const { return stringFromDouble(value); }
    std::string stringFromDouble(double value) const;

private:
    std::string fromUnsigned(unsigned long long value) const;
    std::string fromSigned(long long value) const;
    // Groups a string of integer digits and appends the fraction digits.
    std::string
    compose(bool negative, std::string integerDigits, const std::string &fractionDigits) const;

    int m_maxFraction;
    std::string m_decimalPoint;
    std::string m_groupSeparator;
    std::string m_grouping; // as std::numpunct::grouping
};

} // namespace kr
