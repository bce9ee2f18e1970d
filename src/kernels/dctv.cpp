// DCTV's decoding of a row's samples, eight at a time in 16-bit lanes of
// 16-byte registers, exactly as dctv_decode does it one sample at a time
// (video_boxes.cpp): the chroma a second difference, truncated toward zero;
// the luma the mean of a sample and the one before, levels 64 to 224
// spanning black to white; the colour differences' shares in integer
// arithmetic over the box's scale of 2560.
#include <emmintrin.h>

#include "kernels/bodies.h"

#if defined(TARNWICK_VECTORS)

namespace {

// a * b / 2560 truncated, for the sign of a * b in `negative` and its size
// in `size` (at most 127 * 3988): size / 512 / 5, the division by 5 as a
// multiplication that is exact for every value it meets here.
__m128i over_2560(__m128i size_low, __m128i size_high, __m128i negative) {
    const __m128i fifths = _mm_mulhi_epu16(
        _mm_packs_epi32(_mm_srli_epi32(size_low, 9), _mm_srli_epi32(size_high, 9)), _mm_set1_epi16(13108));
    return _mm_sub_epi16(_mm_xor_si128(fifths, negative), negative);
}

__m128i size_of(__m128i v, __m128i negative) {
    return _mm_sub_epi16(_mm_xor_si128(v, negative), negative);
}

// The pixels of eight samples from their luma and colour differences, in
// 16-bit lanes: V * 4655 / 2560 is V + V * 53632 / 65536 exactly (for V's
// size, then its sign); U * 8286 and V * 2372 + U * 1616 are made in 32
// bits and divided by 2560 as over_2560 does.
void eight_pixels(__m128i y, __m128i u, __m128i v, uint32_t* pixels) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v_negative = _mm_srai_epi16(v, 15);
    const __m128i v_size = size_of(v, v_negative);
    const __m128i red =
        size_of(_mm_add_epi16(v_size, _mm_mulhi_epu16(v_size, _mm_set1_epi16(-11904))), v_negative);
    const __m128i u_negative = _mm_srai_epi16(u, 15);
    const __m128i u_size = size_of(u, u_negative);
    const __m128i blue_factor = _mm_set1_epi32(8286);
    const __m128i blue = over_2560(_mm_madd_epi16(_mm_unpacklo_epi16(u_size, zero), blue_factor),
                                   _mm_madd_epi16(_mm_unpackhi_epi16(u_size, zero), blue_factor), u_negative);
    const __m128i green_factors = _mm_set1_epi32(1616 << 16 | 2372);
    const __m128i green_low = _mm_madd_epi16(_mm_unpacklo_epi16(v, u), green_factors);
    const __m128i green_high = _mm_madd_epi16(_mm_unpackhi_epi16(v, u), green_factors);
    const __m128i low_negative = _mm_srai_epi32(green_low, 31),
                  high_negative = _mm_srai_epi32(green_high, 31);
    const __m128i green = over_2560(_mm_sub_epi32(_mm_xor_si128(green_low, low_negative), low_negative),
                                    _mm_sub_epi32(_mm_xor_si128(green_high, high_negative), high_negative),
                                    _mm_packs_epi32(low_negative, high_negative));
    const __m128i r8 = _mm_packus_epi16(_mm_add_epi16(y, red), zero);
    const __m128i g8 = _mm_packus_epi16(_mm_sub_epi16(y, green), zero);
    const __m128i b8 = _mm_packus_epi16(_mm_add_epi16(y, blue), zero);
    const __m128i bg = _mm_unpacklo_epi8(b8, g8);
    const __m128i r0 = _mm_unpacklo_epi8(r8, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), _mm_unpacklo_epi16(bg, r0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 4), _mm_unpackhi_epi16(bg, r0));
}

template <size_t Phase, bool Pixels>
size_t dctv_eights(const int16_t* s, size_t n, int16_t* memory, uint32_t* pixels) {
    size_t j = 0;
    const __m128i negated =
        Phase ? _mm_set_epi16(-1, 0, -1, 0, -1, 0, -1, 0) : _mm_set_epi16(0, -1, 0, -1, 0, -1, 0, -1);
    for (; j + 8 <= n; j += 8) {
        const auto load = [](const int16_t* from) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        };
        const __m128i a = load(s + j), b = load(s + j - 1), c2 = load(s + j - 2);
        const __m128i d = _mm_sub_epi16(_mm_add_epi16(a, c2), _mm_slli_epi16(b, 1));
        const __m128i quarter =
            _mm_srai_epi16(_mm_add_epi16(d, _mm_and_si128(_mm_srai_epi16(d, 15), _mm_set1_epi16(3))), 2);
        const __m128i c = _mm_sub_epi16(_mm_xor_si128(quarter, negated), negated);
        const __m128i old = load(memory + j);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(memory + j), c);
        if constexpr (Pixels) {
            // Levels of 64 to 224 span black to white: (mean - 64) * 8 / 5.
            const __m128i above_black = _mm_min_epi16(
                _mm_max_epi16(_mm_sub_epi16(_mm_srli_epi16(_mm_add_epi16(a, b), 1), _mm_set1_epi16(64)),
                              _mm_setzero_si128()),
                _mm_set1_epi16(160));
            const __m128i y = _mm_min_epi16(
                _mm_mulhi_epu16(_mm_slli_epi16(above_black, 3), _mm_set1_epi16(13108)), _mm_set1_epi16(255));
            eight_pixels(y, Phase ? c : old, Phase ? old : c, pixels + j);
        }
    }
    return j;
}

}  // namespace

dctv_function dctv_body(unsigned phase, bool pixels) {
    static constexpr dctv_function bodies[2][2] = {{dctv_eights<0, false>, dctv_eights<0, true>},
                                                   {dctv_eights<1, false>, dctv_eights<1, true>}};
    return bodies[phase & 1][pixels];
}

#endif
