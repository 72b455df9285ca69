/*
 * Decides what each overwrite pass consists of and produces the bytes. A PassPlan turns a method
 * into an ordered list of passes, each random or a repeating pattern, and fillPass fills a buffer
 * for one of them. A Gutmann plan needs prepare() before use, or its pattern passes stay random.
 * Random bytes come from a RandomSource, which returns 0 or an error number; RandomStream
 * stretches one seed from such a source into a long AES-128 counter-mode stream.
 */
#include "tools/krse/passes.h"

#include "platform/uuid.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

namespace kr::krse {

RandomSource kernelRandom()
{
    return [](void *buf, size_t size) {
        kr::randomBytes(buf, size);
        return 0;
    };
}

// prepare() relies on there being exactly 27 entries; a change here needs its array size, modulus
// and pass range changed too.
const std::vector<std::vector<uint8_t>> &gutmannPatterns()
{
    static const std::vector<std::vector<uint8_t>> patterns = {
        {0x55, 0x55, 0x55}, {0xAA, 0xAA, 0xAA}, {0x92, 0x49, 0x24}, {0x49, 0x24, 0x92},
        {0x24, 0x92, 0x49}, {0x00, 0x00, 0x00}, {0x11, 0x11, 0x11}, {0x22, 0x22, 0x22},
        {0x33, 0x33, 0x33}, {0x44, 0x44, 0x44}, {0x55, 0x55, 0x55}, {0x66, 0x66, 0x66},
        {0x77, 0x77, 0x77}, {0x88, 0x88, 0x88}, {0x99, 0x99, 0x99}, {0xAA, 0xAA, 0xAA},
        {0xBB, 0xBB, 0xBB}, {0xCC, 0xCC, 0xCC}, {0xDD, 0xDD, 0xDD}, {0xEE, 0xEE, 0xEE},
        {0xFF, 0xFF, 0xFF}, {0x92, 0x49, 0x24}, {0x49, 0x24, 0x92}, {0x24, 0x92, 0x49},
        {0x6D, 0xB6, 0xDB}, {0xB6, 0xDB, 0x6D}, {0xDB, 0x6D, 0xB6},
    };
    return patterns;
}

// Takes up to 64 bits and drops leading zero bytes: "00FF10" gives FF 10, and "0" gives a single
// 00. Empty input, no hex digits or overflow give nullopt.
std::optional<std::vector<uint8_t>> parseUserPattern(const std::string &hex)
{
    if (hex.empty())
        return std::nullopt;
    // strtoull leaves errno alone on success, so an old value would look like an overflow.
    errno = 0;
    char *end = nullptr;
    unsigned long long value = std::strtoull(hex.c_str(), &end, 16);
    if (errno != 0 || end == hex.c_str())
        return std::nullopt;
    std::vector<uint8_t> bytes;
    for (int shift = 56; shift >= 0; shift -= 8) {
        uint8_t b = uint8_t(value >> shift);
        if (b != 0 || !bytes.empty())
            bytes.push_back(b);
    }
    if (bytes.empty())
        bytes.push_back(0);
    return bytes;
}

PassPlan::PassPlan(Method method, unsigned randomPasses, std::vector<uint8_t> userPattern)
    : m_method(method)
{
    const PassContent random{true, {}};
    auto fixed = [](std::vector<uint8_t> p) { return PassContent{false, std::move(p)}; };
    switch (method) {
    case Method::Zeros:
        m_passes = {fixed({0x00})};
        break;
    case Method::Random:
        m_passes.assign(randomPasses ? randomPasses : 1, random);
        break;
    case Method::SevenPass:
        m_passes = {fixed({0xF6}),
                    fixed({0x00}),
                    fixed({0xFF}),
                    random,
                    fixed({0x00}),
                    fixed({0xFF}),
                    random};
        break;
    case Method::Gutmann:
        // prepare() replaces passes 5 to 31, leaving the first four and the last four random.
        m_passes.assign(35, random);
        break;
    case Method::User:
        m_passes = {fixed(userPattern.empty() ? std::vector<uint8_t>{0} : userPattern)};
        break;
    }
}

int PassPlan::prepare(const RandomSource &random)
{
    if (m_method != Method::Gutmann)
        return 0;
    const auto &patterns = gutmannPatterns();
    bool used[27] = {};
    for (unsigned pass = 5; pass <= 31; ++pass) {
        unsigned pick = 0;
        // Draws again until an unused pattern turns up. 27 passes share 27 patterns, so each is
        // used once, in random order. The source has to vary: a constant one would never leave
        // this loop.
        do {
            uint32_t r = 0;
            if (int err = random(&r, sizeof r))
                return err;
            pick = r % 27;
        } while (used[pick]);
        used[pick] = true;
        m_passes[pass - 1] = PassContent{false, patterns[pick]};
    }
    return 0;
}

RandomStream::RandomStream() = default;

RandomStream::~RandomStream()
{
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(m_cipher));
}

// Drops the old state first, so after a failed seed fill() returns EINVAL. If the cipher cannot be
// set up this still returns 0, and fill() reads from the source directly; its address is kept, so
// it must outlive the stream.
int RandomStream::start(const RandomSource &random)
{
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(m_cipher));
    m_cipher = nullptr;
    m_source = nullptr;
    // A key and a starting counter.
    uint8_t seed[32];
    if (int err = random(seed, sizeof seed))
        return err;
    m_source = &random;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, seed, seed + 16) == 1)
        m_cipher = ctx;
    else
        EVP_CIPHER_CTX_free(ctx);
    std::memset(seed, 0, sizeof seed);
    return 0;
}

int RandomStream::fill(uint8_t *buf, size_t size)
{
    auto *ctx = static_cast<EVP_CIPHER_CTX *>(m_cipher);
    if (!ctx)
        return m_source ? (*m_source)(buf, size) : EINVAL;
    // Counter mode XORs its key stream into the input, so encrypting zeros in place leaves the
    // bare key stream.
    std::memset(buf, 0, size);
    while (size > 0) {
        // EVP_EncryptUpdate takes an int length, so larger buffers go in pieces.
        const int piece = int(std::min<size_t>(size, INT_MAX / 2));
        int out = 0;
        if (EVP_EncryptUpdate(ctx, buf, &out, buf, piece) != 1 || out != piece)
            return EIO;
        buf += piece;
        size -= size_t(piece);
    }
    return 0;
}

int fillPass(
    const PassContent &pass, uint8_t *buf, size_t size, uint64_t offset, const RandomSource &random)
{
    if (size == 0)
        return 0;
    if (pass.random)
        return random(buf, size);
    const size_t period = pass.pattern.size();
    if (period == 1) {
        std::memset(buf, pass.pattern[0], size);
        return 0;
    }
    // One period at the right phase, then doubled until the buffer is full.
    const size_t phase = size_t(offset % period);
    size_t have = std::min(size, period);
    for (size_t i = 0; i < have; ++i)
        buf[i] = pass.pattern[(phase + i) % period];
    // Before each copy the filled part is a whole number of periods, so copying from the start
    // stays in phase: for 10 bytes and period 3 it grows 3, 6, 10.
    while (have < size) {
        size_t n = std::min(have, size - have);
        std::memcpy(buf + have, buf, n);
        have += n;
    }
    return 0;
}

} // namespace kr::krse
