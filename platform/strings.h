#pragma once

// Text helpers shared by every program: comparison in the order people
// expect for names, character-set removal and replacement, trimming, and
// time intervals as text. Text is UTF-8; bytes that are not valid UTF-8 are
// kept as they are and never match a character set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

// Compares ignoring case and diacritics, with runs of decimal digits compared
// by their numeric value ("file9" < "File10", "é" == "E"). Answers -1, 0 or 1.
int caseInsensitiveNumericCompare(std::string_view a, std::string_view b);

// The leading decimal number of the text (strtoull, base 10); 0 for none.
uint64_t unsignedLongLongValue(std::string_view text);

// In the two functions below, `set` lists the characters of the set (UTF-8).
// The text without any character of the set.
std::string qm_stringByRemovingCharactersInSet(std::string_view text, std::string_view set);
// Each run of set characters that follows other characters becomes one copy
// of `replacement` (also at the end); a run at the start is dropped:
// "..a..b.." with "." and "-" gives "a-b-".
std::string qm_stringByReplacingCharactersInSet(std::string_view text,
                                                std::string_view set,
                                                std::string_view replacement);

// Appends the UTF-8 form of one code point (at most U+1FFFFF, which four
// bytes hold).
void appendUtf8(std::string &out, char32_t codePoint);

// Text read from outside (a volume's label, a name on a medium) made fit for
// any reader of text, an XML property list included. Control characters
// (U+0000 to U+001F, U+007F to U+009F) are left out; surrogates, U+FFFE,
// U+FFFF and values above U+10FFFF become U+FFFD.
void appendOutsideCodePoint(std::string &out, char32_t codePoint);
// Bytes meant as UTF-8, by the rule above; each byte that does not start a
// valid sequence becomes U+FFFD.
std::string outsideUtf8Text(std::string_view bytes);

// Without leading and trailing white space and newlines (Unicode's).
std::string stringByTrimmingWhitespace(std::string_view text);
void trimWhitespace(std::string &text);

// The form of the text to hand to the file system, or none when it has none:
// text with a NUL byte or that is not valid UTF-8.
std::optional<std::string> safeFileSystemRepresentation(std::string_view text);

// A time interval in seconds as text. Format 0: clock style, "0:07",
// "12:05", "1:02:03" (seconds rounded). Format 1: localized words with
// truncated counts, "45 seconds", "1 minute", "3 hours". Any other format,
// or a value that is not finite: the empty string.
std::string stringWithTimeInterval(double seconds, int format);

} // namespace kr
