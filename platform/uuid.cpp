/*
 * Fills buffers from the kernel's random source and converts 16-byte identifiers to and from their
 * 36-character text, whose digit pairs follow the order of the bytes.
 */
#include "platform/uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/random.h>

namespace kr {

void randomBytes(void *buf, size_t size)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (size > 0) {
        // May deliver fewer bytes than asked for, so the loop moves on by n; a call interrupted by
        // a signal is repeated.
        ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror("getrandom");
            std::abort();
        }
        p += n;
        size -= size_t(n);
    }
}

Uuid Uuid::random()
{
    Uuid u;
    randomBytes(u.bytes.data(), u.bytes.size());
    // Marks version 4 in the high nibble (0xAB becomes 0x4B) and, below, the variant in the top
    // two bits (0xC5 becomes 0x85).
    u.bytes[6] = uint8_t((u.bytes[6] & 0x0f) | 0x40);
    u.bytes[8] = uint8_t((u.bytes[8] & 0x3f) | 0x80);
    return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Uuid u;
    size_t byte = 0;
    for (size_t i = 0; i < 36;) {
        // The groups between the dashes have even lengths, so a digit pair never spans a dash, and
        // the 32 digits fill exactly 16 bytes.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        int v = 0;
        for (int k = 0; k < 2; ++k, ++i) {
            char c = text[i];
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0)
                return std::nullopt;
            v = v * 16 + d;
        }
        u.bytes[byte++] = uint8_t(v);
    }
    return u;
}

static std::string format(const Uuid &u, const char *digits)
{
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Counted in bytes: 4 bytes are 8 digits, which puts the first dash at text position 8, as
        // parse() expects.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s += '-';
        s += digits[u.bytes[i] >> 4];
        s += digits[u.bytes[i] & 15];
    }
    return s;
}

std::string Uuid::toString() const
{
    return format(*this, "0123456789ABCDEF");
}
std::string Uuid::toLowerString() const
{
    return format(*this, "0123456789abcdef");
}

bool Uuid::isNull() const
{
    for (uint8_t b : bytes)
        if (b)
            return false;
    return true;
}

} // namespace kr
