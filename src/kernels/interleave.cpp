// True colour's last step: three rows of channel bytes into pixels of blue,
// green and red. Byte j of the 48 that sixteen pixels take is byte j / 3 of
// channel j % 3, so each 16-byte part of them is the OR of three byte
// shuffles, one from each channel, that leave the other channels' places
// zero. One body does that for 16 pixels in 16-byte registers and for 32
// in 32-byte ones, each 16-byte lane shuffling sixteen pixels of its own,
// with the processor's byte shuffle.
#include <immintrin.h>

#include <cstring>

#include "kernels/bodies.h"

#if defined(TARNWICK_X86_CHOICE) && defined(TARNWICK_VECTORS)

namespace {

// The processor's byte shuffle within each 16-byte lane, a mask byte with
// its top bit set giving zero: one for registers of each width. Registers
// go by reference, so that none crosses a call (see vectors.h).
inline __attribute__((target("ssse3"))) void byte_shuffle(registers<16>::bytes& out,
                                                          const registers<16>::bytes& v,
                                                          const registers<16>::bytes& mask) {
    out = __builtin_bit_cast(registers<16>::bytes, _mm_shuffle_epi8(__builtin_bit_cast(__m128i, v),
                                                                    __builtin_bit_cast(__m128i, mask)));
}

inline __attribute__((target("avx2"))) void byte_shuffle(registers<32>::bytes& out,
                                                         const registers<32>::bytes& v,
                                                         const registers<32>::bytes& mask) {
    out = __builtin_bit_cast(registers<32>::bytes, _mm256_shuffle_epi8(__builtin_bit_cast(__m256i, v),
                                                                       __builtin_bit_cast(__m256i, mask)));
}

// Byte j of part P of sixteen pixels comes from byte j / 3 of channel
// j % 3: the mask that takes channel C's bytes for part P, in every lane.
struct part_masks {
    alignas(32) uint8_t from[3][3][32];  // [part][channel]
};

constexpr part_masks make_part_masks() {
    part_masks m{};
    for (unsigned part = 0; part < 3; ++part)
        for (unsigned channel = 0; channel < 3; ++channel)
            for (unsigned j = 0; j < 32; ++j) {
                const unsigned at = 16 * part + j % 16;
                m.from[part][channel][j] = static_cast<uint8_t>(at % 3 == channel ? at / 3 : 0x80);
            }
    return m;
}

constexpr part_masks masks = make_part_masks();

// The 3 * W bytes of W pixels, from W bytes of each channel.
template <size_t W>
inline void interleave_block(const uint8_t* blue, const uint8_t* green, const uint8_t* red, uint8_t* out) {
    using bytes = typename registers<W>::bytes;
    using loose_bytes = typename registers<W>::loose_bytes;
    const bytes channel[3] = {*reinterpret_cast<const loose_bytes*>(blue),
                              *reinterpret_cast<const loose_bytes*>(green),
                              *reinterpret_cast<const loose_bytes*>(red)};
    bytes part[3];
    for (unsigned p = 0; p < 3; ++p) {
        byte_shuffle(part[p], channel[0], *reinterpret_cast<const bytes*>(masks.from[p][0]));
        for (unsigned k = 1; k < 3; ++k) {
            bytes more;
            byte_shuffle(more, channel[k], *reinterpret_cast<const bytes*>(masks.from[p][k]));
            part[p] |= more;
        }
    }
    // Lane k's 48 bytes follow those of the lanes before it. With two
    // lanes the parts' lanes are put in that order first, so that the
    // stores go forward through whole registers: out of the cache, stores
    // out of order cost a quarter more.
    if constexpr (W == 16) {
        for (unsigned p = 0; p < 3; ++p) std::memcpy(out + 16 * p, &part[p], 16);
    } else {
        typedef uint64_t lanes __attribute__((vector_size(32)));
        const lanes first = __builtin_shufflevector(lanes(part[0]), lanes(part[1]), 0, 1, 4, 5);
        const lanes second = __builtin_shufflevector(lanes(part[2]), lanes(part[0]), 0, 1, 6, 7);
        const lanes third = __builtin_shufflevector(lanes(part[1]), lanes(part[2]), 2, 3, 6, 7);
        std::memcpy(out, &first, 32);
        std::memcpy(out + 32, &second, 32);
        std::memcpy(out + 64, &third, 32);
    }
}

}  // namespace

// Each is flattened: the block and its shuffles are made for its own
// instructions.
__attribute__((target("ssse3"), flatten)) size_t interleave_16(const uint8_t* blue, const uint8_t* green,
                                                               const uint8_t* red, size_t width,
                                                               uint8_t* out) {
    size_t i = 0;
    for (; i + 16 <= width; i += 16) interleave_block<16>(blue + i, green + i, red + i, out + 3 * i);
    return i;
}

__attribute__((target("avx2"), flatten)) size_t interleave_32(const uint8_t* blue, const uint8_t* green,
                                                              const uint8_t* red, size_t width,
                                                              uint8_t* out) {
    size_t i = 0;
    for (; i + 32 <= width; i += 32) interleave_block<32>(blue + i, green + i, red + i, out + 3 * i);
    for (; i + 16 <= width; i += 16) interleave_block<16>(blue + i, green + i, red + i, out + 3 * i);
    return i;
}

#endif
