// A row's indices from its planes. Each plane byte covers eight pixels; the
// bytes of one column in the N planes are an 8 x 8 bit matrix (plane by
// pixel), and transposing it gives the eight pixels' indices. One body does
// that for 16 columns in 16-byte registers and for 32 in 32-byte ones, in
// the compiler's vector types; columns left over go one at a time through a
// table.
#include <array>
#include <cstring>
#include <utility>

#include "kernels/bodies.h"

namespace {

// Lane x (bits 8x to 8x + 7) of spread[b] is bit 7 - x of b: one plane byte
// spread over the eight pixels it covers.
constexpr std::array<uint64_t, 256> make_spread() {
    std::array<uint64_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned x = 0; x < 8; ++x) table[b] |= uint64_t{(b >> (7 - x)) & 1u} << (8 * x);
    return table;
}

constexpr std::array<uint64_t, 256> spread = make_spread();

uint8_t lane(uint64_t lanes, unsigned x) {
    return static_cast<uint8_t>(lanes >> (8 * x));
}

// N plane bytes, a plane row apart, as eight N-bit values; the lowest plane
// is the lowest bit.
template <unsigned N>
uint64_t gather(const uint8_t* column, size_t plane_row) {
    uint64_t lanes = 0;
    for (unsigned p = 0; p < N; ++p) lanes |= spread[column[p * plane_row]] << p;
    return lanes;
}

#if defined(TARNWICK_VECTORS)
// Exchanges bit c + D of each byte of a with bit c of the same byte of b,
// for every c with c & D clear: one step of an 8 x 8 bit transpose.
template <int D, class V>
[[gnu::always_inline]] inline void swap_bits(V& a, V& b) {
    using words = typename registers<sizeof(V)>::words;
    constexpr uint8_t mask = D == 1 ? 0x55 : D == 2 ? 0x33 : 0x0F;
    const V t = (__builtin_bit_cast(V, __builtin_bit_cast(words, a) >> D) ^ b) & mask;
    b ^= t;
    a ^= __builtin_bit_cast(V, __builtin_bit_cast(words, t) << D);
}

// The indices of the pixels of W byte columns, 8 * W of them. Transposed,
// plane register r holds in byte j the index of pixel 8j + 7 - r, and
// interleaving the registers puts the indices in pixel order, each 16-byte
// lane those of its own 16 columns.
template <size_t W, unsigned N>
[[gnu::always_inline]] inline void gather_block_body(const uint8_t* column, size_t plane_row,
                                                     uint8_t* index) {
    using bytes = typename registers<W>::bytes;
    using loose_bytes = typename registers<W>::loose_bytes;
    using words = typename registers<W>::words;
    using longs = typename registers<W>::longs;
    bytes p[8];
    for (unsigned i = 0; i < 8; ++i)
        p[i] = i < N ? *reinterpret_cast<const loose_bytes*>(column + i * plane_row) : bytes{};
    swap_bits<1>(p[0], p[1]);
    swap_bits<1>(p[2], p[3]);
    swap_bits<1>(p[4], p[5]);
    swap_bits<1>(p[6], p[7]);
    swap_bits<2>(p[0], p[2]);
    swap_bits<2>(p[1], p[3]);
    swap_bits<2>(p[4], p[6]);
    swap_bits<2>(p[5], p[7]);
    swap_bits<4>(p[0], p[4]);
    swap_bits<4>(p[1], p[5]);
    swap_bits<4>(p[2], p[6]);
    swap_bits<4>(p[3], p[7]);
    for (unsigned half = 0; half < 2; ++half) {
        words s[4];  // planes 7 and 6, 5 and 4, 3 and 2, 1 and 0
        for (unsigned j = 0; j < 4; ++j) {
            bytes two;
            if (half)
                interleave<true>(two, p[7 - 2 * j], p[6 - 2 * j]);
            else
                interleave<false>(two, p[7 - 2 * j], p[6 - 2 * j]);
            s[j] = __builtin_bit_cast(words, two);
        }
        words high[2], low[2];
        interleave<false>(high[0], s[0], s[1]);
        interleave<true>(high[1], s[0], s[1]);
        interleave<false>(low[0], s[2], s[3]);
        interleave<true>(low[1], s[2], s[3]);
        for (unsigned q = 0; q < 2; ++q) {
            const longs h = __builtin_bit_cast(longs, high[q]), l = __builtin_bit_cast(longs, low[q]);
            longs four[2];
            interleave<false>(four[0], h, l);
            interleave<true>(four[1], h, l);
            // Lane k's indices follow the 128 of the lanes before it.
            for (unsigned j = 0; j < 2; ++j)
                for (size_t k = 0; k < W / 16; ++k)
                    std::memcpy(index + 128 * k + 64 * half + 16 * (2 * q + j),
                                reinterpret_cast<const uint8_t*>(&four[j]) + 16 * k, 16);
        }
    }
}
#endif

// The indices of the pixels of byte columns k to columns - 1, from the first
// N planes: W columns at a time in registers of W bytes, then 16 at a time,
// then one column at a time. Only the ceil(width / 8) columns that hold
// pixels are read.
template <size_t W, unsigned N>
[[gnu::always_inline]] inline void gather_columns(const uint8_t* planes, size_t plane_row, size_t width,
                                                  uint8_t* index) {
    const size_t columns = (width + 7) / 8;
    size_t k = 0;
#if defined(TARNWICK_VECTORS)
    if constexpr (W == 32)
        for (; k + 32 <= columns; k += 32) gather_block_body<32, N>(planes + k, plane_row, index + 8 * k);
    if constexpr (W >= 16)
        for (; k + 16 <= columns; k += 16) gather_block_body<16, N>(planes + k, plane_row, index + 8 * k);
#endif
    for (; k < columns; ++k) {
        const uint64_t lanes = gather<N>(planes + k, plane_row);
        for (unsigned x = 0; x < 8; ++x) index[8 * k + x] = lane(lanes, x);
    }
}

// Where the build has vectors, the plain body runs only where a caller asks
// for a processor without them: it is kept apart from the code that runs.
#if defined(TARNWICK_VECTORS)
#define TARNWICK_UNLESS_ASKED __attribute__((cold))
#else
#define TARNWICK_UNLESS_ASKED
#endif

template <unsigned N>
TARNWICK_UNLESS_ASKED void gather_plain(const uint8_t* planes, size_t plane_row, size_t width,
                                        uint8_t* index) {
    gather_columns<1, N>(planes, plane_row, width, index);
}

#if defined(TARNWICK_VECTORS)
template <unsigned N>
void gather_16(const uint8_t* planes, size_t plane_row, size_t width, uint8_t* index) {
    gather_columns<16, N>(planes, plane_row, width, index);
}
#endif

#if defined(TARNWICK_X86_CHOICE) && defined(TARNWICK_VECTORS)
template <unsigned N>
__attribute__((target("avx2"))) void gather_32(const uint8_t* planes, size_t plane_row, size_t width,
                                               uint8_t* index) {
    gather_columns<32, N>(planes, plane_row, width, index);
}
#endif

}  // namespace

gather_function gather_body(unsigned planes, unsigned columns) {
    static constexpr gather_function plain[8] = {gather_plain<1>, gather_plain<2>, gather_plain<3>,
                                                 gather_plain<4>, gather_plain<5>, gather_plain<6>,
                                                 gather_plain<7>, gather_plain<8>};
#if defined(TARNWICK_VECTORS)
    static constexpr gather_function sixteen[8] = {gather_16<1>, gather_16<2>, gather_16<3>, gather_16<4>,
                                                   gather_16<5>, gather_16<6>, gather_16<7>, gather_16<8>};
    if (columns == 16) return sixteen[planes - 1];
#endif
#if defined(TARNWICK_X86_CHOICE) && defined(TARNWICK_VECTORS)
    static constexpr gather_function wide[8] = {gather_32<1>, gather_32<2>, gather_32<3>, gather_32<4>,
                                                gather_32<5>, gather_32<6>, gather_32<7>, gather_32<8>};
    if (columns == 32) return wide[planes - 1];
#endif
    return plain[planes - 1];
}
