// A row's indices from its planes. Each plane byte covers eight pixels; the
// bytes of one column in the N planes are an 8 x 8 bit matrix (plane by
// pixel), and transposing it gives the eight pixels' indices. One body does
// that for 16 columns in 16-byte registers and for 32 in 32-byte ones, in
// the compiler's vector types, built once for the processors every build
// runs on and once more for those with 32-byte registers, chosen as the
// program starts; columns left over go one at a time through a table.
#include "gather_kernels.h"

#include <array>
#include <cstring>
#include <utility>

// Wider instructions than the build assumes are chosen as the program
// starts, where the compiler can build functions for them.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TARNWICK_X86_CHOICE 1
#endif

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

#if defined(__SSE2__)
// Registers of W bytes, seen as bytes, 16-bit and 32-bit words. Every
// function on them below is inlined into the kernel it serves and none
// returns one, so that a register never crosses a call, whose way of
// passing it would depend on the instructions the caller was built for.
template <size_t W>
struct registers {
    typedef uint8_t bytes __attribute__((vector_size(W)));
    // The same at any address, for loading plane bytes straight into a
    // register.
    typedef uint8_t loose_bytes __attribute__((vector_size(W), aligned(1), may_alias));
    typedef uint16_t words __attribute__((vector_size(W)));
    typedef uint32_t longs __attribute__((vector_size(W)));
};

// Interleaves the low (or High) halves of each 16-byte lane of a and b,
// element by element, as the processor's unpack instructions do: a lane
// never takes elements from another.
template <bool High, class V, size_t... R>
[[gnu::always_inline]] inline void interleave(V& out, const V& a, const V& b, std::index_sequence<R...>) {
    constexpr size_t count = sizeof(V) / sizeof(a[0]);
    constexpr size_t per_lane = 16 / sizeof(a[0]);
    out = __builtin_shufflevector(a, b,
                                  (per_lane * (R / per_lane) + (R % per_lane) / 2 + (High ? per_lane / 2 : 0) +
                                   (R % 2 ? count : 0))...);
}

template <bool High, class V>
[[gnu::always_inline]] inline void interleave(V& out, const V& a, const V& b) {
    interleave<High>(out, a, b, std::make_index_sequence<sizeof(V) / sizeof(a[0])>());
}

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
[[gnu::always_inline]] inline void gather_block_body(const uint8_t* column, size_t plane_row, uint8_t* index) {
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
// N planes: 16 columns at a time where the processor has 16-byte registers,
// then one column at a time.
template <unsigned N>
void gather_columns(const uint8_t* planes, size_t plane_row, size_t columns, size_t k, uint8_t* index) {
#if defined(__SSE2__)
    for (; k + 16 <= columns; k += 16) gather_block_body<16, N>(planes + k, plane_row, index + 8 * k);
#endif
    for (; k < columns; ++k) {
        const uint64_t lanes = gather<N>(planes + k, plane_row);
        for (unsigned x = 0; x < 8; ++x) index[8 * k + x] = lane(lanes, x);
    }
}

// The index of every pixel of a row, from its first N planes. Only the
// ceil(width / 8) columns that hold pixels are read.
template <unsigned N>
void gather_row(const uint8_t* planes, size_t plane_row, size_t width, uint8_t* index) {
    gather_columns<N>(planes, plane_row, (width + 7) / 8, 0, index);
}

#if defined(TARNWICK_X86_CHOICE) && defined(__SSE2__)
// The same for processors with 32-byte registers (AVX2): 32 columns at a
// time, then as gather_row.
template <unsigned N>
__attribute__((target("avx2"))) void gather_row_wide(const uint8_t* planes, size_t plane_row, size_t width,
                                                     uint8_t* index) {
    const size_t columns = (width + 7) / 8;
    size_t k = 0;
    for (; k + 32 <= columns; k += 32) gather_block_body<32, N>(planes + k, plane_row, index + 8 * k);
    gather_columns<N>(planes, plane_row, columns, k, index);
}
#endif

processor_features detect() {
    processor_features found;
#if defined(TARNWICK_X86_CHOICE)
    __builtin_cpu_init();
    found.wide_registers = __builtin_cpu_supports("avx2") != 0;
    found.byte_shuffle = __builtin_cpu_supports("ssse3") != 0;
    found.byte_permute = __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vbmi") != 0;
#endif
    return found;
}

const processor_features detected = detect();

}  // namespace

const processor_features& this_processor() {
    return detected;
}

gather_function gather_for(unsigned planes, const processor_features& features) {
    static constexpr gather_function narrow[8] = {gather_row<1>, gather_row<2>, gather_row<3>, gather_row<4>,
                                                  gather_row<5>, gather_row<6>, gather_row<7>, gather_row<8>};
#if defined(TARNWICK_X86_CHOICE) && defined(__SSE2__)
    static constexpr gather_function wide[8] = {gather_row_wide<1>, gather_row_wide<2>, gather_row_wide<3>,
                                                gather_row_wide<4>, gather_row_wide<5>, gather_row_wide<6>,
                                                gather_row_wide<7>, gather_row_wide<8>};
    if (features.wide_registers) return wide[planes - 1];
#else
    (void)features;
#endif
    return narrow[planes - 1];
}
