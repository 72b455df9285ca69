#pragma once

// The envelope tag of the message IPC: FNV-1a (64-bit) of the packet data
// XOR FNV-1a of the service name, stored least significant byte first.
//
// The tag tells a receiver that the data was produced for its service and
// arrived whole. It is not authentication: anyone who knows the public
// service name can compute it. Peers are identified by their socket
// credentials (see machconnection.h).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

// The codec block of a connection: on sending, `tag` comes in empty and the
// block fills it with the 8-byte tag; on receiving, `tag` holds the tag that
// came with the envelope. The answer is the data to use: on sending, none
// leaves the packet as it is; on receiving, none refuses the envelope.
using QMIPCCodecBlock
    = std::function<std::optional<std::string>(const std::string &data, std::string &tag)>;

class QMIPCServiceNameTagCodec
{
public:
    static constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
    static constexpr uint64_t kPrime = 0x100000001b3ull;
    static constexpr size_t kTagSize = 8;

    static uint64_t fnv1a64(std::string_view bytes);
    // The 8 tag bytes for `data` sent to or from the service `serviceName`.
    static std::string tag(std::string_view data, std::string_view serviceName);
    // True when `tag` is exactly the tag of `data` for the service.
    static bool verify(std::string_view data, std::string_view tag, std::string_view serviceName);

    // A codec block bound to the service name (its UTF-8 bytes).
    static QMIPCCodecBlock codecBlock(std::string serviceName);
};

} // namespace kr
