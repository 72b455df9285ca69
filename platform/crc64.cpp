#include "platform/crc64.h"

namespace kr {

namespace {

struct Crc64Table
{
    uint64_t t[256];
    constexpr Crc64Table()
        : t()
    {
        for (uint64_t i = 0; i < 256; ++i) {
            uint64_t crc = i << 56;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & (uint64_t(1) << 63)) ? (crc << 1) ^ 0x42F0E1EBA9EA3693ull : crc << 1;
            t[i] = crc;
        }
    }
};

constexpr Crc64Table kTable;

} // namespace

uint64_t crc64weUpdate(uint64_t crc, const void *bytes, size_t size)
{
    crc = ~crc;
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < size; ++i)
        crc = (crc << 8) ^ kTable.t[((crc >> 56) ^ p[i]) & 0xff];
    return ~crc;
}

uint64_t crc64we(std::string_view bytes)
{
    return crc64weUpdate(0, bytes.data(), bytes.size());
}

} // namespace kr
