#pragma once

// Message signing of the daemon connection. Every message frame carries a
// short digest over the message bytes and a 128-byte constant that the
// daemon and every client share; the receiver recomputes it and refuses a
// message whose digest differs.
//
// The signing identifies the product's own peers to each other; it is not
// what keeps strangers out. The constant is readable by every client (it is
// the default of a root-owned setting, see helpersettings.h), so anyone on
// the machine can compute a valid digest. The daemon admits a peer by its
// kernel credentials (SO_PEERCRED) before it reads a single frame.
//
// KRVeritasNexus is the current 8-byte form (XOR of CRC-64/WE values);
// KRVeritasNexusMort the older 4-byte byte sum, which only clients fall back
// to and the daemon never accepts. Both are stateless and thread-safe.

#include "platform/crc64.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr size_t kNexusConstantSize = 128;
using NexusConstant = std::array<uint8_t, kNexusConstantSize>;

// The built-in value of the shared constant.
const NexusConstant &defaultNexusConstant();

// XOR of the CRC-64/WE of every non-empty component, as 8 bytes, least
// significant first.
std::string nexusCRC64Digest(const std::vector<std::string_view> &components);
// The wrapping 32-bit byte sum of every component but the last (of the only
// one, when there is one), as 4 bytes, least significant first.
std::string nexusByteSumDigest(const std::vector<std::string_view> &components);

class KRVeritasNexus
{
public:
    explicit KRVeritasNexus(NexusConstant constant);
    virtual ~KRVeritasNexus() = default;

    // The digest of one message's data components (the constant is
    // appended here).
    virtual std::string
    authenticationDataForComponents(const std::vector<std::string_view> &components) const;
    // True exactly when `data` equals the digest of `components`.
    bool authenticateComponents(const std::vector<std::string_view> &components,
                                std::string_view data) const;

    // The current form, with the constant from the settings.
    static std::unique_ptr<KRVeritasNexus> copyAuthenticator();
    // The clients' fallback form.
    static std::unique_ptr<KRVeritasNexus> copyObsoleteAuthenticator();

protected:
    std::vector<std::string_view>
    withConstant(const std::vector<std::string_view> &components) const;

    NexusConstant m_constant;
};

class KRVeritasNexusMort : public KRVeritasNexus
{
public:
    using KRVeritasNexus::KRVeritasNexus;
    std::string
    authenticationDataForComponents(const std::vector<std::string_view> &components) const override;
};

} // namespace kr
