#pragma once

// The pass sequences of the secure-erase tool and the bytes each pass
// writes. A pass is either a repeating pattern (one to eight bytes, three
// for the Gutmann patterns) that continues without a break across chunks,
// or fresh random bytes from the kernel for every chunk.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kr::krse {

enum class Method {
    Zeros,     // -z: one pass of 00
    Random,    // -s, -n N: N passes of random bytes
    SevenPass, // -m: F6, 00, FF, random, 00, FF, random
    Gutmann,   // -h: 35 passes
    User,      // -u hex: one pass of the user's pattern
};

// Fills a buffer with random bytes: 0, or an errno when none could be had.
using RandomSource = std::function<int(void *buf, size_t size)>;
// The kernel's random bytes (getrandom).
RandomSource kernelRandom();

struct PassContent
{
    bool random = false;
    std::vector<uint8_t> pattern; // when not random

    bool operator==(const PassContent &) const = default;
};

// The 27 fixed three-byte patterns of the Gutmann method, passes 5 to 31 in
// some order.
const std::vector<std::vector<uint8_t>> &gutmannPatterns();

// The user pattern from its hexadecimal text: the significant bytes of the
// value, most significant first (0 is the single byte 00). Nothing for text
// that is not a hexadecimal number.
std::optional<std::vector<uint8_t>> parseUserPattern(const std::string &hex);

// The passes for one operand. The Gutmann order is drawn anew for each
// operand; a failed draw answers the errno.
class PassPlan
{
public:
    PassPlan(Method method, unsigned randomPasses, std::vector<uint8_t> userPattern);

    // Draws what is random about the sequence (the Gutmann order).
    int prepare(const RandomSource &random);
    unsigned passes() const { return unsigned(m_passes.size()); }
    // Pass n, counted from 1.
    const PassContent &pass(unsigned n) const { return m_passes.at(n - 1); }

private:
    Method m_method;
    std::vector<PassContent> m_passes;
};

// The random bytes of one pass, made at memory speed: AES-128 in counter
// mode over zeros, under a key and a starting counter drawn from a random
// source when the pass starts. Without the cipher (a library that offers
// none) the bytes come from the random source itself.
class RandomStream
{
public:
    RandomStream();
    ~RandomStream();
    RandomStream(const RandomStream &) = delete;
    RandomStream &operator=(const RandomStream &) = delete;

    // Starts a new stream from `random`: 0 or the source's errno.
    int start(const RandomSource &random);
    bool started() const { return m_source != nullptr; }
    // The stream's next `size` bytes: 0 or the source's errno.
    int fill(uint8_t *buf, size_t size);

private:
    void *m_cipher = nullptr; // the cipher's context, when started with one
    const RandomSource *m_source = nullptr;
};

// Fills `size` bytes for a pass: a pattern at the phase of byte `offset` of
// the pass, or random bytes. Answers 0 or the random source's errno.
int fillPass(const PassContent &pass,
             uint8_t *buf,
             size_t size,
             uint64_t offset,
             const RandomSource &random);

} // namespace kr::krse
