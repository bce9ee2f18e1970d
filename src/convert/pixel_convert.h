// Bitplanes to 24-bit pixels: through the palette, by the Hold-And-Modify
// rules, or straight from the planes for true colour. Plain code on the
// buffers it is given: no threads, no program state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/records.h"
#include "ilbm/ilbm_format.h"
#include "kernels/kernels.h"

// One HAM pixel: v's colour by its control bits, from the palette colour of v
// and the colour of the pixel to its left, which becomes the result. Fewer
// than 7 planes follow the HAM6 rule, 7 and more the HAM8 rule.
rgb ham_pixel(uint8_t v, uint8_t nPlanes, rgb palette_colour, rgb& left);

struct row_rules;
// Converts one row: see convert_rows.
using row_function = void (*)(const row_rules&, const uint8_t* planes, uint8_t* out, uint8_t* scratch);

// Everything a picture's rows are converted with, made once per picture
// from its header, its palette and whether it is HAM.
struct row_rules {
    uint32_t set[256];        // each index's colour as blue, green, red, 0
    uint32_t from_left[256];  // HAM: the components an index takes from the pixel to its left
    union {
        uint8_t eight[256][24];   // one plane: the eight pixels of each plane byte
        uint8_t channel[3][256];  // more: each index's blue, green and red, for lookups in registers
    };
    row_function row;
    gather_function gather;          // a row's indices from its planes (8 a channel for true colour)
    interleave_function interleave;  // where the processor has one, true colour's channels into pixels
    lookup_function lookup;          // where it has one, indices through the palette into pixels
    row_function pair;  // two rows, the second below the first, where that is quicker; else nullptr
    uint8_t planes;
    size_t channel_planes;  // true colour: planes from one channel's first to the next's
    size_t plane_row;
    size_t pixel_row;
    size_t planar_row;
    size_t width;
    size_t scratch_row;  // bytes of one row of indices or of one channel in the scratch space
};

// With this processor's kernels.
row_rules make_row_rules(const my_bitmap_header& b, const rgb (&colours)[256], bool is_ham);
// With the kernels given (the same pixels), so that every set can be
// compared with plain code.
row_rules make_row_rules_for(const my_bitmap_header& b, const rgb (&colours)[256], bool is_ham,
                             const kernel_set& kernels);

// Scratch memory the caller gives convert_rows for its work: one row's indices, or
// for true colour one row of each channel.
size_t row_scratch_bytes(const row_rules& rules);

// Converts `count` picture rows, whose planes start at `planes` (nPlanes
// plane rows a row), into `band`, which holds their pixel rows bottom-up,
// bmp_row_bytes(w) apart, blue, green, red. The bytes that pad a row are
// not touched. `scratch` holds row_scratch_bytes(rules).
void convert_rows(const row_rules& rules, const uint8_t* planes, uint8_t* band, uint32_t count,
                  uint8_t* scratch);
