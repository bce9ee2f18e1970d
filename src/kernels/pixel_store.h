// Pixels go out with stores wider than a pixel: each 4-byte store writes a
// pixel and the first byte of the next, each 8-byte store two pixels and
// two bytes of the next, so that rows are written front to back with a
// store a pixel or a pair; the last pixel of a row goes with 3 bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Whether two pixels, each in the low three bytes of a word (blue, green,
// red), make six bytes in the low end of eight: little-endian machines.
constexpr bool pairs_in_one_store = std::endian::native == std::endian::little;

// Stores the pair at `out`, writing eight bytes.
inline void store_pixel_pair(uint8_t* out, uint32_t first, uint32_t second) {
    const uint64_t two = first | uint64_t{second} << 24;
    std::memcpy(out, &two, 8);
}
