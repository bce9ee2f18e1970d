// The small rules of the ILBM format that every stage shares: how chunks
// are padded, how its numbers and colour words read, and how wide a
// bitplane row is. Nothing here does any work beyond its arithmetic.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/records.h"

inline bool is_id(const my_chunk_header& chunk, const char* id) {
    return std::memcmp(chunk.id, id, 4) == 0;
}

// A chunk's data with the pad byte that follows an odd size.
inline uint64_t with_pad(uint32_t size) {
    return uint64_t{size} + (size & 1);
}

// A big-endian 16-bit word from two bytes.
inline uint16_t word_of(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// A 12-bit colour word 0RGB: each nibble becomes a byte by repetition, so
// 0xA becomes 0xAA.
inline rgb from_0rgb(uint16_t word) {
    const auto spread = [](unsigned nibble) { return static_cast<uint8_t>(nibble * 17); };
    return {spread(word >> 8 & 0xF), spread(word >> 4 & 0xF), spread(word & 0xF)};
}

// An Atari ST colour word 0000 rRRR gGGG bBBB: each component's four bits
// (the STE's low bit stored above the other three) repeated to a byte.
inline rgb from_st(uint16_t word) {
    const auto spread = [](unsigned c) { return static_cast<uint8_t>(((c & 7) << 1 | (c >> 3 & 1)) * 17); };
    return {spread(word >> 8 & 0xF), spread(word >> 4 & 0xF), spread(word & 0xF)};
}

// Bytes in one bitplane row: rows are whole 16-bit words.
inline int32_t plane_row_bytes(int32_t width) {
    if (width <= 0) return 0;
    const int64_t groups = (int64_t{width} + 7) / 8;
    return static_cast<int32_t>(groups + (groups & 1));
}
