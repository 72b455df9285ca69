#pragma once

// Byte-order wrappers for on-disk structures. A field declared as
// LittleEndian<uint32_t> or BigEndian<uint16_t> has alignment 1 and exactly
// the size of its integer, so structures built from them match the disk
// layout byte for byte and can be overlaid on any buffer.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kr::partition {

template<class T, bool Big>
class EndianInt
{
    static_assert(std::is_unsigned_v<T>, "on-disk integers are unsigned");

public:
    constexpr T get() const
    {
        T v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            const size_t shift = Big ? 8 * (sizeof(T) - 1 - i) : 8 * i;
            v |= T(m_bytes[i]) << shift;
        }
        return v;
    }
    constexpr void set(T v)
    {
        for (size_t i = 0; i < sizeof(T); ++i) {
            const size_t shift = Big ? 8 * (sizeof(T) - 1 - i) : 8 * i;
            m_bytes[i] = uint8_t(v >> shift);
        }
    }
    constexpr operator T() const { return get(); }
    constexpr EndianInt &operator=(T v)
    {
        set(v);
        return *this;
    }

private:
    uint8_t m_bytes[sizeof(T)]; // no initialiser: on-disk structures stay trivial
};

template<class T>
using LittleEndian = EndianInt<T, false>;
template<class T>
using BigEndian = EndianInt<T, true>;

static_assert(sizeof(LittleEndian<uint64_t>) == 8 && alignof(LittleEndian<uint64_t>) == 1);
static_assert(sizeof(BigEndian<uint16_t>) == 2 && alignof(BigEndian<uint16_t>) == 1);
static_assert(std::is_trivial_v<LittleEndian<uint32_t>>);

} // namespace kr::partition
