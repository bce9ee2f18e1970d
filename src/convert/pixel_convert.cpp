// One pass over the planar image, row by row: the plane bytes of a row become
// the pixels' indices (a kernel's gather), then every index becomes a
// colour: through the palette, or for HAM pictures by
//   colour = (left & from_left[v]) | set[v],  left = colour
// where from_left names the components that v takes from the pixel to its
// left.
#include "convert/pixel_convert.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kernels/pixel_store.h"
#include "output/bmp_format.h"

rgb ham_pixel(uint8_t v, uint8_t nPlanes, rgb palette_colour, rgb& left) {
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
        case 1: c = {left.red, left.green, value}; break;
        case 2: c = {value, left.green, left.blue}; break;
        case 3: c = {left.red, value, left.blue}; break;
        default: break;
    }
    left = c;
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

// Pixels i to width - 1 of a row, from their indices through the palette;
// nothing is written past the row's 3 * width bytes (see pixel_store.h).
void indexed_pixels(const row_rules& rules, const uint8_t* index, size_t i, uint8_t* out) {
    const uint32_t* colours = rules.set;
    const size_t last = rules.width - 1;
    if constexpr (pairs_in_one_store)
        for (; i + 2 < last; i += 2) store_pixel_pair(out + 3 * i, colours[index[i]], colours[index[i + 1]]);
    for (; i < last; ++i) std::memcpy(out + 3 * i, &colours[index[i]], 4);
    std::memcpy(out + 3 * last, &colours[index[last]], 3);
}

void indexed_row(const row_rules& rules, const uint8_t* planes, uint8_t* out, uint8_t* index) {
    rules.gather(planes, rules.plane_row, rules.width, index);
    const size_t done = rules.lookup ? rules.lookup(index, rules.width, rules.channel, out) : 0;
    if (done < rules.width) indexed_pixels(rules, index, done, out);
}

// K rows at once, the first at `out` and each next one a pixel row below it
// in the band (rows are stored bottom-up): each pixel depends on the one to
// its left, and the rows' chains, interleaved, keep the processor busy.
template <unsigned K>
void ham_rows(const row_rules& rules, const uint8_t* planes, uint8_t* out, uint8_t* scratch) {
    const uint32_t* set = rules.set;
    const uint32_t* from_left = rules.from_left;
    const uint8_t* index[K];
    uint8_t* to[K];
    uint32_t left[K];
    for (unsigned k = 0; k < K; ++k) {
        rules.gather(planes + k * rules.planar_row, rules.plane_row, rules.width,
                     scratch + k * rules.scratch_row);
        index[k] = scratch + k * rules.scratch_row;
        to[k] = out - k * rules.pixel_row;
        left[k] = 0;  // every row starts from black
    }
    const size_t last = rules.width - 1;
    size_t i = 0;
    if constexpr (pairs_in_one_store) {
        for (; i + 2 < last; i += 2) {
            for (unsigned k = 0; k < K; ++k) {
                const uint8_t* v = index[k] + i;
                const uint32_t first = (left[k] & from_left[v[0]]) | set[v[0]];
                left[k] = (first & from_left[v[1]]) | set[v[1]];
                store_pixel_pair(to[k] + 3 * i, first, left[k]);
            }
        }
    }
    for (; i < last; ++i) {
        for (unsigned k = 0; k < K; ++k) {
            left[k] = (left[k] & from_left[index[k][i]]) | set[index[k][i]];
            std::memcpy(to[k] + 3 * i, &left[k], 4);
        }
    }
    for (unsigned k = 0; k < K; ++k) {
        left[k] = (left[k] & from_left[index[k][last]]) | set[index[k][last]];
        std::memcpy(to[k] + 3 * last, &left[k], 3);
    }
}

// One plane: each plane byte is eight pixels of two colours, copied whole
// from the picture's table.
void one_plane_row(const row_rules& rules, const uint8_t* planes, uint8_t* out, uint8_t*) {
    const size_t whole = rules.width / 8;
    for (size_t k = 0; k < whole; ++k) std::memcpy(out + 24 * k, rules.eight[planes[k]], 24);
    for (size_t i = 8 * whole; i < rules.width; ++i) {
        const unsigned bit = (unsigned{planes[i / 8]} >> (7 - i % 8)) & 1u;
        std::memcpy(out + 3 * i, &rules.set[bit], 3);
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

channels gather_channels(const row_rules& rules, const uint8_t* planes, uint8_t* scratch) {
    const channels ch{scratch, scratch + rules.scratch_row, scratch + 2 * rules.scratch_row};
    const size_t channel = rules.channel_planes * rules.plane_row;
    rules.gather(planes, rules.plane_row, rules.width, ch.red);
    rules.gather(planes + channel, rules.plane_row, rules.width, ch.green);
    rules.gather(planes + 2 * channel, rules.plane_row, rules.width, ch.blue);
    return ch;
}

// The channels put together by the kernel where the processor has one,
// the rest here.
void true_colour_row(const row_rules& rules, const uint8_t* planes, uint8_t* out, uint8_t* scratch) {
    const channels ch = gather_channels(rules, planes, scratch);
    const size_t done = rules.interleave ? rules.interleave(ch.blue, ch.green, ch.red, rules.width, out) : 0;
    true_colour_tail(ch.blue, ch.green, ch.red, done, rules.width, out);
}

// 24 planes and more are true colour; one plane has a table of its own.
row_function row_for(unsigned planes, bool is_ham) {
    if (planes >= 24) return true_colour_row;
    if (planes == 1 && !is_ham) return one_plane_row;
    return is_ham ? ham_rows<1> : indexed_row;
}

// Two rows at once, where that pays: HAM.
row_function pair_for(unsigned planes, bool is_ham) {
    return is_ham && planes < 24 ? ham_rows<2> : nullptr;
}

}  // namespace

row_rules make_row_rules(const my_bitmap_header& b, const rgb (&colours)[256], bool is_ham) {
    return make_row_rules_for(b, colours, is_ham, these_kernels());
}

row_rules make_row_rules_for(const my_bitmap_header& b, const rgb (&colours)[256], bool is_ham_picture,
                             const kernel_set& kernels) {
    row_rules rules;
    rules.plane_row = static_cast<size_t>(plane_row_bytes(b.w));
    rules.pixel_row = static_cast<size_t>(bmp_row_bytes(b.w));
    rules.planar_row = rules.plane_row * b.nPlanes;
    rules.width = b.w;
    rules.planes = b.nPlanes;
    // Whole columns of 8 pixels, as the indices are gathered.
    rules.scratch_row = rules.plane_row * 8;
    // 48 and 64 planes hold 16 bits a channel, the high byte's planes first;
    // only the high bytes are read.
    rules.channel_planes = b.nPlanes == 48 || b.nPlanes == 64 ? 16 : 8;
    const bool is_ham = is_ham_picture && b.nPlanes < 24;
    rules.row = row_for(b.nPlanes, is_ham);
    // Below 24 planes, planes 8 and above add nothing to an index, so at
    // most 8 are read; true colour reads 8 a channel.
    rules.gather = b.nPlanes > 0 ? kernels.gather[std::min<unsigned>(b.nPlanes, 8) - 1] : nullptr;
    rules.interleave = kernels.interleave;
    rules.lookup = kernels.lookup;
    rules.pair = pair_for(b.nPlanes, is_ham);
    for (unsigned v = 0; v < 256; ++v) {
        rules.set[v] = packed(colours[v]);
        rules.from_left[v] = 0;
        if (is_ham) {
            // The rule read off ham_pixel itself: what it gives from black is
            // what it sets, what changes from white is what it takes from the
            // left.
            rgb from_black{0, 0, 0};
            rgb from_white{255, 255, 255};
            const uint8_t index = static_cast<uint8_t>(v);
            rules.set[v] = packed(ham_pixel(index, b.nPlanes, colours[v], from_black));
            rules.from_left[v] = packed(ham_pixel(index, b.nPlanes, colours[v], from_white)) ^ rules.set[v];
        }
    }
    if (b.nPlanes == 1) {
        for (unsigned v = 0; v < 256; ++v)
            for (unsigned x = 0; x < 8; ++x)
                std::memcpy(&rules.eight[v][3 * x], &rules.set[(v >> (7 - x)) & 1u], 3);
    } else {
        for (unsigned v = 0; v < 256; ++v) {
            rules.channel[0][v] = colours[v].blue;
            rules.channel[1][v] = colours[v].green;
            rules.channel[2][v] = colours[v].red;
        }
    }
    return rules;
}

size_t row_scratch_bytes(const row_rules& rules) {
    return (rules.planes >= 24 ? 3 : rules.pair ? 2 : 1) * rules.scratch_row;
}

void convert_rows(const row_rules& rules, const uint8_t* planes, uint8_t* band, uint32_t count,
                  uint8_t* scratch) {
    if (rules.width == 0) return;
    for (uint32_t k = 0; k < count;) {
        uint8_t* out = band + (count - 1 - k) * rules.pixel_row;
        if (rules.planes == 0) {
            // No planes, no buffer: every index is 0, which either rule
            // shows as palette colour 0.
            for (size_t i = 0; i < rules.width; ++i) std::memcpy(out + 3 * i, &rules.set[0], 3);
            ++k;
        } else if (rules.pair && k + 1 < count) {
            rules.pair(rules, planes + k * rules.planar_row, out, scratch);
            k += 2;
        } else {
            rules.row(rules, planes + k * rules.planar_row, out, scratch);
            ++k;
        }
    }
}
