/*
 * Converts bytes to padded Base64 text and back. The encoder packs three bytes into a 24-bit
 * number and cuts it into four 6-bit alphabet indexes; the decoder gathers four 6-bit values in an
 * accumulator and emits three bytes. Both treat a shorter last group separately, and the decoder
 * gives up at the first character it can neither skip nor decode.
 */
#include "platform/base64.h"

#include <stdexcept>

namespace kr {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool isSkipped(unsigned char c)
{
    return c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

std::string base64Encoding(std::span<const uint8_t> data)
{
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = data.size() - i;
    // The absent bytes count as zero bits: a lone 0x4D gives indexes 19 and 16, hence "TQ==".
    if (rest > 0) {
        const uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<uint8_t>> dataWithBase64EncodedString(const char *text)
{
    if (!text)
        throw std::invalid_argument("Input string cannot be nil.");
    return dataWithBase64EncodedString(std::string_view(text));
}

std::optional<std::vector<uint8_t>> dataWithBase64EncodedString(std::string_view text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int held = 0;
    for (unsigned char c : text) {
        if (isSkipped(c))
            continue;
        const int v = decodeChar(c);
        if (v < 0)
            return std::nullopt;
        acc = acc << 6 | static_cast<uint32_t>(v);
        if (++held == 4) {
            out.push_back(static_cast<uint8_t>(acc >> 16));
            out.push_back(static_cast<uint8_t>(acc >> 8));
            out.push_back(static_cast<uint8_t>(acc));
            acc = 0;
            held = 0;
        }
    }
    // A single character carries 6 bits, too few for a byte.
    if (held == 1)
        return std::nullopt;
    // Two characters hold 12 bits, of which the low 4 are dropped; three hold 18, and the low 2
    // go.
    if (held == 2) {
        out.push_back(static_cast<uint8_t>(acc >> 4));
    } else if (held == 3) {
        out.push_back(static_cast<uint8_t>(acc >> 10));
        out.push_back(static_cast<uint8_t>(acc >> 2));
    }
    return out;
}

} // namespace kr
