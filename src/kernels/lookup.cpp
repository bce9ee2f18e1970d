// Palette colours for 64 pixels at a time, where the processor has byte
// permutes across 64-byte registers (AVX-512 VBMI): looked up in registers
// that hold the whole palette, 128 entries to a permute of two registers
// and the index's top bit choosing between the two halves, one channel at
// a time; then the three channels are interleaved into the 192 bytes.
#include <immintrin.h>

#include "kernels/bodies.h"

#if defined(TARNWICK_X86_CHOICE) && defined(TARNWICK_VECTORS)

namespace {

// The three channels' 64 bytes interleaved into the 192 bytes of 64
// pixels: each 64-byte part permuted from blue and green, its red bytes
// put in from red.
struct interleave_permutes {
    alignas(64) uint8_t blue_green[3][64];  // [part]: pixel, or 64 + pixel for green
    alignas(64) uint8_t red[3][64];
    uint64_t red_bytes[3];  // where the red bytes go
};

constexpr interleave_permutes make_interleave_permutes() {
    interleave_permutes t{};
    for (unsigned part = 0; part < 3; ++part)
        for (unsigned j = 0; j < 64; ++j) {
            const unsigned at = 64 * part + j;
            const unsigned pixel = at / 3;
            t.blue_green[part][j] = static_cast<uint8_t>(at % 3 == 1 ? 64 + pixel : pixel);
            t.red[part][j] = static_cast<uint8_t>(pixel);
            if (at % 3 == 2) t.red_bytes[part] |= uint64_t{1} << j;
        }
    return t;
}

constexpr interleave_permutes interleaves = make_interleave_permutes();

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t lookup_64(const uint8_t* index, size_t width,
                                                                        const uint8_t (&channel)[3][256],
                                                                        uint8_t* out) {
    __m512i table[3][4];
    for (unsigned k = 0; k < 3; ++k)
        for (unsigned q = 0; q < 4; ++q) table[k][q] = _mm512_loadu_si512(channel[k] + 64 * q);
    __m512i blue_green[3], red[3];
    for (unsigned part = 0; part < 3; ++part) {
        blue_green[part] = _mm512_load_si512(interleaves.blue_green[part]);
        red[part] = _mm512_load_si512(interleaves.red[part]);
    }
    size_t i = 0;
    for (; i + 64 <= width; i += 64) {
        const __m512i v = _mm512_loadu_si512(index + i);
        const __mmask64 high = _mm512_movepi8_mask(v);
        __m512i looked_up[3];
        for (unsigned k = 0; k < 3; ++k)
            looked_up[k] = _mm512_mask_blend_epi8(high, _mm512_permutex2var_epi8(table[k][0], v, table[k][1]),
                                                  _mm512_permutex2var_epi8(table[k][2], v, table[k][3]));
        for (unsigned part = 0; part < 3; ++part) {
            const __m512i two = _mm512_permutex2var_epi8(looked_up[0], blue_green[part], looked_up[1]);
            const __m512i three =
                _mm512_mask_permutexvar_epi8(two, interleaves.red_bytes[part], red[part], looked_up[2]);
            _mm512_storeu_si512(out + 3 * i + 64 * part, three);
        }
    }
    return i;
}

#endif
