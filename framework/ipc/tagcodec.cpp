/*
 * Computes and checks the 8-byte tag; codecBlock() wraps both directions in one function, told
 * apart by whether the tag comes in empty.
 */
#include "framework/ipc/tagcodec.h"

namespace kr {

uint64_t QMIPCServiceNameTagCodec::fnv1a64(std::string_view bytes)
{
    uint64_t h = kOffsetBasis;
    for (char c : bytes) {
        // The cast matters where char is signed: byte 0x80 would otherwise widen to
        // 0xffffffffffffff80 and change the hash.
        h ^= static_cast<unsigned char>(c);
        h *= kPrime;
    }
    return h;
}

std::string QMIPCServiceNameTagCodec::tag(std::string_view data, std::string_view serviceName)
{
    const uint64_t t = fnv1a64(data) ^ fnv1a64(serviceName);
    std::string out(kTagSize, '\0');
    // Shifting makes the order independent of the machine: 0x0102030405060708 is stored as 08 07
    // ... 01.
    for (size_t i = 0; i < kTagSize; ++i)
        out[i] = static_cast<char>((t >> (8 * i)) & 0xff);
    return out;
}

bool QMIPCServiceNameTagCodec::verify(std::string_view data,
                                      std::string_view tag,
                                      std::string_view serviceName)
{
    if (tag.size() != kTagSize)
        return false;
    const std::string expected = QMIPCServiceNameTagCodec::tag(data, serviceName);
    // Not secret, so no constant-time compare is needed.
    return expected == tag;
}

QMIPCCodecBlock QMIPCServiceNameTagCodec::codecBlock(std::string serviceName)
{
    return [name = std::move(serviceName)](const std::string &data,
                                           std::string &tag) -> std::optional<std::string> {
        // An envelope received with an empty tag also lands here, and the empty answer refuses it.
        if (tag.empty()) {
            tag = QMIPCServiceNameTagCodec::tag(data, name);
            return std::nullopt;
        }
        if (verify(data, tag, name))
            return data;
        return std::nullopt;
    };
}

} // namespace kr
