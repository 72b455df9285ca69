/*
 * Computes and checks the digests that sign messages between the daemon and its clients. An
 * authenticator appends its constant to the message components and passes the list to one of two
 * digest functions; checking computes the digest again and compares. The base class uses the CRC
 * form and the derived class overrides only that choice. The factory functions read the constant
 * from the settings on each call, and an authenticator keeps its own copy.
 */
#include "media/daemonclient/veritasnexus.h"

#include "media/daemonclient/helpersettings.h"

namespace kr {

namespace {

// Lowest byte first: 0x0126 in 4 bytes gives 26 01 00 00. At most 8 bytes may be asked for, as a
// shift by 64 is undefined.
std::string littleEndian(uint64_t value, size_t bytes)
{
    std::string out(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

} // namespace

const NexusConstant &defaultNexusConstant()
{
    static const NexusConstant constant = {
        0x14, 0xd6, 0x06, 0x76, 0xc1, 0x6b, 0xf1, 0xfe, 0x2a, 0x2e, 0xd9, 0xb8, 0x85, 0xaf, 0xd3,
        0xe6, 0xf4, 0x5b, 0xa4, 0xf8, 0x69, 0x94, 0xfd, 0x9c, 0x0a, 0x42, 0x84, 0x7d, 0x58, 0xff,
        0x8e, 0xe0, 0x2d, 0x27, 0x31, 0xe8, 0x04, 0xe3, 0xea, 0xb4, 0x01, 0x1f, 0x94, 0x16, 0xf8,
        0xc3, 0xc1, 0x32, 0x1c, 0x9e, 0x5e, 0x02, 0x69, 0x6a, 0xbd, 0xb6, 0xfc, 0x38, 0x8d, 0x40,
        0x3e, 0x6c, 0x5a, 0x40, 0xd9, 0x7c, 0x1b, 0xac, 0x6a, 0x68, 0x6e, 0xaa, 0xe7, 0x9a, 0x81,
        0xa0, 0x6b, 0xb4, 0x92, 0x5e, 0x0d, 0x5c, 0x51, 0x2c, 0x2a, 0x4f, 0x85, 0x38, 0x45, 0xec,
        0x2c, 0xb5, 0xc6, 0x36, 0xc4, 0x3d, 0x19, 0x37, 0xbb, 0xf3, 0x35, 0x12, 0xab, 0xab, 0x5f,
        0xe3, 0x13, 0x05, 0xc0, 0xb0, 0x51, 0x49, 0x61, 0x28, 0x8b, 0x21, 0x44, 0x85, 0xb5, 0x7a,
        0x64, 0xa6, 0xc2, 0x31, 0x17, 0x6a, 0xa2, 0x92,
    };
    return constant;
}

std::string nexusCRC64Digest(const std::vector<std::string_view> &components)
{
    uint64_t acc = 0;
    for (std::string_view item : components)
        if (!item.empty())
            acc ^= crc64we(item);
    return littleEndian(acc, 8);
}

std::string nexusByteSumDigest(const std::vector<std::string_view> &components)
{
    // Three components give a count of 2, one gives 1 and none gives 0, which leaves the sum at 0.
    size_t count = components.size() >= 2 ? components.size() - 1 : components.size();
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        for (unsigned char b : components[i])
            sum += b;
    return littleEndian(sum, 4);
}

KRVeritasNexus::KRVeritasNexus(NexusConstant constant)
    : m_constant(constant)
{}

std::vector<std::string_view>
KRVeritasNexus::withConstant(const std::vector<std::string_view> &components) const
{
    // The views are borrowed, the last one from m_constant, so the list must not outlive this
    // object or the caller's strings.
    std::vector<std::string_view> all(components);
    all.emplace_back(reinterpret_cast<const char *>(m_constant.data()), m_constant.size());
    return all;
}

std::string KRVeritasNexus::authenticationDataForComponents(
    const std::vector<std::string_view> &components) const
{
    return nexusCRC64Digest(withConstant(components));
}

bool KRVeritasNexus::authenticateComponents(const std::vector<std::string_view> &components,
                                            std::string_view data) const
{
    // The virtual call picks the form, so a digest of the other form already differs in length, 8
    // bytes against 4.
    return authenticationDataForComponents(components) == data;
}

std::unique_ptr<KRVeritasNexus> KRVeritasNexus::copyAuthenticator()
{
    return std::make_unique<KRVeritasNexus>(HelperSettings::load().nexusConstant);
}

std::unique_ptr<KRVeritasNexus> KRVeritasNexus::copyObsoleteAuthenticator()
{
    return std::make_unique<KRVeritasNexusMort>(HelperSettings::load().nexusConstant);
}

std::string KRVeritasNexusMort::authenticationDataForComponents(
    const std::vector<std::string_view> &components) const
{
    return nexusByteSumDigest(withConstant(components));
}

} // namespace kr
