// One pass over the planar image, row by row: the plane bytes of a row become
// the pixels' indices (gather_kernels.cpp), then every index becomes a
// colour: through the palette, or for HAM pictures by
//   colour = (held & keep[v]) | set[v],  held = colour
// where keep names the components that v holds from the pixel to its left.
#include "pixel_convert.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Wider instructions than the build assumes are chosen as the program
// starts, where the compiler can build functions for them.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TARNWICK_X86_CHOICE 1
#include <immintrin.h>
#endif

#include "bmp_format.h"
#include "console_io.h"

rgb ham_pixel(uint8_t v, uint8_t nPlanes, rgb palette_colour, rgb& held) {
    rgb c = palette_colour;
    uint8_t code;
    uint8_t value;
    if (nPlanes < 7) {
        code = v & 0x30;
        value = static_cast<uint8_t>((v & 0x0F) * 17);
        code >>= 4;
    } else {
        code = v >> 6;
        value = static_cast<uint8_t>((v & 0x3F) << 2);
    }
    switch (code) {
        case 1: c = {held.red, held.green, value}; break;
        case 2: c = {value, held.green, held.blue}; break;
        case 3: c = {held.red, value, held.blue}; break;
        default: break;
    }
    held = c;
    return c;
}

namespace {

// A colour as the four bytes blue, green, red, 0 in memory, so that one
// 4-byte store writes a pixel and the first byte of the next.
uint32_t packed(rgb c) {
    const uint8_t bytes[4] = {c.blue, c.green, c.red, 0};
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

// Pixels are stored with 4-byte stores, each writing the first byte of the
// next pixel too; the row's last pixel is stored with 3 bytes, so nothing is
// written past the row's 3 * width bytes.
// Two pixels as six bytes in the low end of eight, for one 8-byte store.
constexpr bool two_at_once = std::endian::native == std::endian::little;

uint64_t two_pixels(uint32_t first, uint32_t second) {
    return first | uint64_t{second} << 24;
}

// Pixels i to width - 1 of a row, from their indices through the palette.
void indexed_pixels(const row_rules& c, const uint8_t* index, size_t i, uint8_t* out) {
    const uint32_t* colours = c.set;
    const size_t last = c.width - 1;
    if constexpr (two_at_once) {
        for (; i + 2 < last; i += 2) {
            const uint64_t two = two_pixels(colours[index[i]], colours[index[i + 1]]);
            std::memcpy(out + 3 * i, &two, 8);
        }
    }
    for (; i < last; ++i) std::memcpy(out + 3 * i, &colours[index[i]], 4);
    std::memcpy(out + 3 * last, &colours[index[last]], 3);
}

void indexed_row(const row_rules& c, const uint8_t* planes, uint8_t* out, uint8_t* index) {
    c.gather(planes, c.plane_row, c.width, index);
    indexed_pixels(c, index, 0, out);
}

// K rows at once, the first at `out` and each next one a pixel row below it
// in the band (rows are stored bottom-up): each pixel depends on the one to
// its left, and the rows' chains, interleaved, keep the processor busy.
template <unsigned K>
void ham_rows(const row_rules& c, const uint8_t* planes, uint8_t* out, uint8_t* scratch) {
    const uint32_t* set = c.set;
    const uint32_t* keep = c.keep;
    const uint8_t* index[K];
    uint8_t* to[K];
    uint32_t held[K];
    for (unsigned k = 0; k < K; ++k) {
        c.gather(planes + k * c.planar_row, c.plane_row, c.width, scratch + k * c.scratch_row);
        index[k] = scratch + k * c.scratch_row;
        to[k] = out - k * c.pixel_row;
        held[k] = 0;  // every row starts from black
    }
    const size_t last = c.width - 1;
    size_t i = 0;
    if constexpr (two_at_once) {
        for (; i + 2 < last; i += 2) {
            for (unsigned k = 0; k < K; ++k) {
                const uint8_t* v = index[k] + i;
                const uint32_t first = (held[k] & keep[v[0]]) | set[v[0]];
                held[k] = (first & keep[v[1]]) | set[v[1]];
                const uint64_t two = two_pixels(first, held[k]);
                std::memcpy(to[k] + 3 * i, &two, 8);
            }
        }
    }
    for (; i < last; ++i) {
        for (unsigned k = 0; k < K; ++k) {
            held[k] = (held[k] & keep[index[k][i]]) | set[index[k][i]];
            std::memcpy(to[k] + 3 * i, &held[k], 4);
        }
    }
    for (unsigned k = 0; k < K; ++k) {
        held[k] = (held[k] & keep[index[k][last]]) | set[index[k][last]];
        std::memcpy(to[k] + 3 * last, &held[k], 3);
    }
}

// One plane: each plane byte is eight pixels of two colours, copied whole
// from the picture's table.
void one_plane_row(const row_rules& c, const uint8_t* planes, uint8_t* out, uint8_t*) {
    const size_t whole = c.width / 8;
    for (size_t k = 0; k < whole; ++k) std::memcpy(out + 24 * k, c.eight[planes[k]], 24);
    for (size_t i = 8 * whole; i < c.width; ++i) {
        const unsigned bit = (unsigned{planes[i / 8]} >> (7 - i % 8)) & 1u;
        std::memcpy(out + 3 * i, &c.set[bit], 3);
    }
}

// Pixels i to width - 1 of a true-colour row from its channels, with
// 4-byte stores where the byte order allows; the last pixel with 3 bytes.
void true_colour_tail(const uint8_t* blue, const uint8_t* green, const uint8_t* red, size_t i, size_t width,
                      uint8_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 1 < width; ++i) {
            const uint32_t pixel = blue[i] | uint32_t{green[i]} << 8 | uint32_t{red[i]} << 16;
            std::memcpy(out + 3 * i, &pixel, 4);
        }
    }
    for (; i < width; ++i) {
        out[3 * i] = blue[i];
        out[3 * i + 1] = green[i];
        out[3 * i + 2] = red[i];
    }
}

// The three channels of a true-colour row, each as a row of 8-bit values.
struct channels {
    uint8_t* red;
    uint8_t* green;
    uint8_t* blue;
};

channels gather_channels(const row_rules& c, const uint8_t* planes, uint8_t* scratch) {
    const channels ch{scratch, scratch + c.scratch_row, scratch + 2 * c.scratch_row};
    const size_t channel = c.channel_planes * c.plane_row;
    c.gather(planes, c.plane_row, c.width, ch.red);
    c.gather(planes + channel, c.plane_row, c.width, ch.green);
    c.gather(planes + 2 * channel, c.plane_row, c.width, ch.blue);
    return ch;
}

void true_colour_row(const row_rules& c, const uint8_t* planes, uint8_t* out, uint8_t* scratch) {
    const channels ch = gather_channels(c, planes, scratch);
    const uint8_t* const red = ch.red;
    const uint8_t* const green = ch.green;
    const uint8_t* const blue = ch.blue;
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen pixels at a time: blue, green, red and a zero byte interleaved
    // in registers, each four pixels packed to twelve bytes in the register,
    // then stored with 16 bytes that reach four bytes into the two pixels
    // still to be written after them.
    const __m128i first_of_two = _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF);
    const __m128i second_of_two =
        _mm_set_epi32(0xFFFF, static_cast<int>(0xFF000000u), 0xFFFF, static_cast<int>(0xFF000000u));
    const __m128i low_six = _mm_set_epi32(0, 0, 0xFFFF, -1);
    const __m128i next_six = _mm_set_epi32(0, -1, static_cast<int>(0xFFFF0000u), 0);
    for (; i + 17 < c.width; i += 16) {
        const auto load = [&](const uint8_t* from) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        };
        const __m128i b = load(blue), g = load(green), r = load(red), zero = _mm_setzero_si128();
        const __m128i bg[2] = {_mm_unpacklo_epi8(b, g), _mm_unpackhi_epi8(b, g)};
        const __m128i r0[2] = {_mm_unpacklo_epi8(r, zero), _mm_unpackhi_epi8(r, zero)};
        for (unsigned q = 0; q < 4; ++q) {
            const __m128i four =
                q % 2 ? _mm_unpackhi_epi16(bg[q / 2], r0[q / 2]) : _mm_unpacklo_epi16(bg[q / 2], r0[q / 2]);
            // Two pixels to six bytes in each half, then the halves together.
            const __m128i six = _mm_or_si128(_mm_and_si128(four, first_of_two),
                                             _mm_and_si128(_mm_srli_epi64(four, 8), second_of_two));
            const __m128i twelve =
                _mm_or_si128(_mm_and_si128(six, low_six), _mm_and_si128(_mm_srli_si128(six, 2), next_six));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * (i + 4 * q)), twelve);
        }
    }
#endif
    true_colour_tail(blue, green, red, i, c.width, out);
}

#if defined(TARNWICK_X86_CHOICE)
// For processors with a byte shuffle (SSSE3): byte j of the 48 that sixteen
// pixels take is byte j / 3 of channel j % 3 (blue, green, red), so each
// 16-byte piece of them is three shuffles, one from each channel, that
// leave the other channels' places zero (0x80).
struct piece_shuffles {
    alignas(16) uint8_t from[3][3][16];  // [piece][channel]
};

constexpr piece_shuffles make_piece_shuffles() {
    piece_shuffles s{};
    for (unsigned piece = 0; piece < 3; ++piece)
        for (unsigned channel = 0; channel < 3; ++channel)
            for (unsigned j = 0; j < 16; ++j) {
                const unsigned at = 16 * piece + j;
                s.from[piece][channel][j] = static_cast<uint8_t>(at % 3 == channel ? at / 3 : 0x80);
            }
    return s;
}

constexpr piece_shuffles shuffles = make_piece_shuffles();

// Sixteen pixels from i on, as above.
[[gnu::always_inline]] inline void __attribute__((target("ssse3")))
true_colour_sixteen(const channels& ch, size_t i, uint8_t* out) {
    const uint8_t* const in[3] = {ch.blue + i, ch.green + i, ch.red + i};
    __m128i channel[3];
    for (unsigned k = 0; k < 3; ++k) channel[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[k]));
    for (unsigned piece = 0; piece < 3; ++piece) {
        __m128i bytes = _mm_setzero_si128();
        for (unsigned k = 0; k < 3; ++k)
            bytes = _mm_or_si128(
                bytes,
                _mm_shuffle_epi8(channel[k],
                                 _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles.from[piece][k]))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i + 16 * piece), bytes);
    }
}

__attribute__((target("ssse3"))) void true_colour_row_shuffled(const row_rules& c, const uint8_t* planes,
                                                               uint8_t* out, uint8_t* scratch) {
    const channels ch = gather_channels(c, planes, scratch);
    size_t i = 0;
    for (; i + 16 <= c.width; i += 16) true_colour_sixteen(ch, i, out);
    true_colour_tail(ch.blue, ch.green, ch.red, i, c.width, out);
}

// With 32-byte registers as well (AVX2): 32 pixels at a time, the two
// 16-byte lanes each shuffling sixteen of them as above, so that lane 0
// holds the first three 16-byte pieces of the 96 bytes and lane 1 the last
// three; the pieces are put in order as three 32-byte stores.
__attribute__((target("avx2"))) void true_colour_row_wide(const row_rules& c, const uint8_t* planes,
                                                          uint8_t* out, uint8_t* scratch) {
    const channels ch = gather_channels(c, planes, scratch);
    __m256i from[3][3];
    for (unsigned piece = 0; piece < 3; ++piece)
        for (unsigned k = 0; k < 3; ++k)
            from[piece][k] = _mm256_broadcastsi128_si256(
                _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles.from[piece][k])));
    size_t i = 0;
    for (; i + 32 <= c.width; i += 32) {
        const uint8_t* const in[3] = {ch.blue + i, ch.green + i, ch.red + i};
        __m256i channel[3];
        for (unsigned k = 0; k < 3; ++k)
            channel[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[k]));
        __m256i piece[3];
        for (unsigned p = 0; p < 3; ++p) {
            piece[p] = _mm256_shuffle_epi8(channel[0], from[p][0]);
            for (unsigned k = 1; k < 3; ++k)
                piece[p] = _mm256_or_si256(piece[p], _mm256_shuffle_epi8(channel[k], from[p][k]));
        }
        __m256i* const to = reinterpret_cast<__m256i*>(out + 3 * i);
        _mm256_storeu_si256(to, _mm256_permute2x128_si256(piece[0], piece[1], 0x20));
        _mm256_storeu_si256(to + 1, _mm256_permute2x128_si256(piece[2], piece[0], 0x30));
        _mm256_storeu_si256(to + 2, _mm256_permute2x128_si256(piece[1], piece[2], 0x31));
    }
    for (; i + 16 <= c.width; i += 16) true_colour_sixteen(ch, i, out);
    true_colour_tail(ch.blue, ch.green, ch.red, i, c.width, out);
}
#endif

#if defined(TARNWICK_X86_CHOICE)
// For processors with byte permutes across 64-byte registers (AVX-512
// VBMI): 64 pixels at a time, looked up in registers that hold the whole
// palette, 128 entries to a permute of two registers and the index's top
// bit choosing between the two halves, one channel at a time; then the
// three channels are interleaved into the 192 bytes, each 64-byte piece
// permuted from blue and green and its red bytes put in from red.
struct interleave_permutes {
    alignas(64) uint8_t blue_green[3][64];  // [piece]: pixel, or 64 + pixel for green
    alignas(64) uint8_t red[3][64];
    uint64_t red_bytes[3];  // where the red bytes go
};

constexpr interleave_permutes make_interleave_permutes() {
    interleave_permutes t{};
    for (unsigned piece = 0; piece < 3; ++piece)
        for (unsigned j = 0; j < 64; ++j) {
            const unsigned at = 64 * piece + j;
            const unsigned pixel = at / 3;
            t.blue_green[piece][j] = static_cast<uint8_t>(at % 3 == 1 ? 64 + pixel : pixel);
            t.red[piece][j] = static_cast<uint8_t>(pixel);
            if (at % 3 == 2) t.red_bytes[piece] |= uint64_t{1} << j;
        }
    return t;
}

constexpr interleave_permutes interleaves = make_interleave_permutes();

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void indexed_row_permuted(const row_rules& c,
                                                                                 const uint8_t* planes,
                                                                                 uint8_t* out,
                                                                                 uint8_t* index) {
    c.gather(planes, c.plane_row, c.width, index);
    __m512i table[3][4];
    for (unsigned k = 0; k < 3; ++k)
        for (unsigned q = 0; q < 4; ++q) table[k][q] = _mm512_loadu_si512(c.channel[k] + 64 * q);
    __m512i blue_green[3], red[3];
    for (unsigned piece = 0; piece < 3; ++piece) {
        blue_green[piece] = _mm512_load_si512(interleaves.blue_green[piece]);
        red[piece] = _mm512_load_si512(interleaves.red[piece]);
    }
    size_t i = 0;
    for (; i + 64 <= c.width; i += 64) {
        const __m512i v = _mm512_loadu_si512(index + i);
        const __mmask64 high = _mm512_movepi8_mask(v);
        __m512i channel[3];
        for (unsigned k = 0; k < 3; ++k)
            channel[k] = _mm512_mask_blend_epi8(high, _mm512_permutex2var_epi8(table[k][0], v, table[k][1]),
                                                _mm512_permutex2var_epi8(table[k][2], v, table[k][3]));
        for (unsigned piece = 0; piece < 3; ++piece) {
            const __m512i two = _mm512_permutex2var_epi8(channel[0], blue_green[piece], channel[1]);
            const __m512i three =
                _mm512_mask_permutexvar_epi8(two, interleaves.red_bytes[piece], red[piece], channel[2]);
            _mm512_storeu_si512(out + 3 * i + 64 * piece, three);
        }
    }
    if (i < c.width) indexed_pixels(c, index, i, out);
}
#endif

// The true-colour row function for a processor with `features`.
row_function true_colour_for(const processor_features& features) {
#if defined(TARNWICK_X86_CHOICE)
    if (features.wide_registers && features.byte_shuffle) return true_colour_row_wide;
    if (features.byte_shuffle) return true_colour_row_shuffled;
#else
    (void)features;
#endif
    return true_colour_row;
}

// The indexed row function for a processor with `features`.
row_function indexed_for(const processor_features& features) {
#if defined(TARNWICK_X86_CHOICE)
    if (features.byte_permute) return indexed_row_permuted;
#else
    (void)features;
#endif
    return indexed_row;
}

// 24 planes and more are true colour; one plane has a table of its own.
row_function row_for(unsigned planes, bool is_ham, const processor_features& features) {
    if (planes >= 24) return true_colour_for(features);
    if (planes == 1 && !is_ham) return one_plane_row;
    return is_ham ? ham_rows<1> : indexed_for(features);
}

// Two rows at once, where that pays: HAM.
row_function pair_for(unsigned planes, bool is_ham) {
    return is_ham && planes < 24 ? ham_rows<2> : nullptr;
}

}  // namespace

row_rules make_row_rules(const my_bitmap_header& b, const rgb (&colours)[256], bool is_ham) {
    return make_row_rules_for(b, colours, is_ham, this_processor());
}

row_rules make_row_rules_for(const my_bitmap_header& b, const rgb (&colours)[256], bool is_ham_picture,
                             const processor_features& features) {
    row_rules c;
    c.plane_row = static_cast<size_t>(plane_row_bytes(b.w));
    c.pixel_row = static_cast<size_t>(bmp_row_bytes(b.w));
    c.planar_row = c.plane_row * b.nPlanes;
    c.width = b.w;
    c.planes = b.nPlanes;
    // Whole columns of 8 pixels, as the indices are gathered.
    c.scratch_row = c.plane_row * 8;
    // 48 and 64 planes hold 16 bits a channel, the high byte's planes first;
    // only the high bytes are read.
    c.channel_planes = b.nPlanes == 48 || b.nPlanes == 64 ? 16 : 8;
    const bool is_ham = is_ham_picture && b.nPlanes < 24;
    c.row = row_for(b.nPlanes, is_ham, features);
    // Below 24 planes, planes 8 and above add nothing to an index, so at
    // most 8 are read; true colour reads 8 a channel.
    c.gather = b.nPlanes > 0 ? gather_for(std::min<unsigned>(b.nPlanes, 8), features) : nullptr;
    c.pair = pair_for(b.nPlanes, is_ham);
    for (unsigned v = 0; v < 256; ++v) {
        c.set[v] = packed(colours[v]);
        c.keep[v] = 0;
        if (is_ham) {
            // The rule read off ham_pixel itself: what it gives from black is
            // what it sets, what changes from white is what it holds.
            rgb from_black{0, 0, 0};
            rgb from_white{255, 255, 255};
            const uint8_t index = static_cast<uint8_t>(v);
            c.set[v] = packed(ham_pixel(index, b.nPlanes, colours[v], from_black));
            c.keep[v] = packed(ham_pixel(index, b.nPlanes, colours[v], from_white)) ^ c.set[v];
        }
    }
    if (b.nPlanes == 1) {
        for (unsigned v = 0; v < 256; ++v)
            for (unsigned x = 0; x < 8; ++x) std::memcpy(&c.eight[v][3 * x], &c.set[(v >> (7 - x)) & 1u], 3);
    } else {
        for (unsigned v = 0; v < 256; ++v) {
            c.channel[0][v] = colours[v].blue;
            c.channel[1][v] = colours[v].green;
            c.channel[2][v] = colours[v].red;
        }
    }
    return c;
}

size_t row_scratch_bytes(const row_rules& rules) {
    return (rules.planes >= 24 ? 3 : rules.pair ? 2 : 1) * rules.scratch_row;
}

void convert_rows(const row_rules& c, const uint8_t* planes, uint8_t* band, uint32_t count,
                  uint8_t* scratch) {
    if (c.width == 0) return;
    for (uint32_t k = 0; k < count;) {
        uint8_t* out = band + (count - 1 - k) * c.pixel_row;
        if (c.planes == 0) {
            // No planes, no buffer: every index is 0, which either rule
            // shows as palette colour 0.
            for (size_t i = 0; i < c.width; ++i) std::memcpy(out + 3 * i, &c.set[0], 3);
            ++k;
        } else if (c.pair && k + 1 < count) {
            c.pair(c, planes + k * c.planar_row, out, scratch);
            k += 2;
        } else {
            c.row(c, planes + k * c.planar_row, out, scratch);
            ++k;
        }
    }
}
