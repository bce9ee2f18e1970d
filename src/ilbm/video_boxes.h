// Pictures made for two video boxes of the Amiga, DCTV and HAM-E, which
// read the computer's four digital video lines (the top bit of red, green
// and blue, and the low bit of blue) from a hires screen and decoded them
// into thousands of colours. Such a picture is an ordinary ILBM of 2 to 4
// planes whose first rows carry the box's signature; the colour map's
// colours, never the indices, give each pixel's four lines.
//
// Plain code on the buffers it is given: the recognition from the first
// rows, each box's decoding of one row, and the notes a band of rows starts
// from, made in band order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/records.h"
#include "ilbm/ilbm_format.h"
#include "kernels/kernels.h"

// The shape of the screen a picture was saved from, by its BMHD aspect and
// its CAMG display mode: square pixels (hires interlaced, or lores), tall
// ones (hires, not interlaced), or any other.
enum class screen_shape { square, tall, other };
screen_shape screen_shape_of(uint8_t x_aspect, uint8_t y_aspect, std::optional<uint32_t> camg);

enum class video_box : uint8_t { none, dctv, hame };

// The codes each palette index gives either box. DCTV reads the lines as
// I R B G and takes two pixels as one sample: its code is kept with the
// four bits spread to bits 6, 4, 2 and 0, so that a pixel pair's sample is
// left << 1 | right. HAM-E reads them as R G B I, two pixels a byte.
struct box_codes {
    uint8_t dctv[256];
    uint8_t hame[256];
};
// From the colours of the first `colour_count` indices; the rest give 0.
box_codes box_codes_of(const rgb (&colours)[256], uint32_t colour_count);

// Which boxes a picture may be made for, from what the chunk walk found:
// a colour map of `colour_count` colours (none: nullopt), the HAM flag,
// colours that change from line to line, the BMHD and the CAMG mode.
// `interlaced` says how the picture's rows fall into fields.
struct box_gates {
    bool dctv = false;
    bool hame = false;
    bool interlaced = false;
};
box_gates box_gates_of(const my_bitmap_header& b, std::optional<uint32_t> camg,
                       std::optional<uint32_t> colour_count, bool is_ham, bool line_changes);

// A HAM-E palette line: bytes 0 to 6 the cookie, byte 7 the mode (REG or
// HAM-E); `bytes` holds at least 8.
bool hame_palette_line(const uint8_t* bytes);

// The HAM-E box's registers: 256 colours for each field (blue, green, red
// in the low three bytes), where the next palette line of each field goes,
// and the mode the last one set.
struct hame_registers {
    uint32_t colours[2][256];
    uint8_t fill[2];
    bool ham_mode;
};

// Scratch memory for the work on one DCTV row's samples (one every two pixels), and
// the chroma memory: a slot a sample for each field. DCTV pictures are at
// most dctv_widest pixels wide.
constexpr size_t dctv_widest = 2048;
struct dctv_work {
    static constexpr size_t most = dctv_widest / 2 + 1;
    int16_t samples[8 + most];
    uint32_t pixels[most];
};
constexpr size_t dctv_slots = 2 * dctv_work::most;

// One DCTV row below the signature rows, with `kernels`: output row y
// (file row y + signature_rows) from its pixels' palette indices, `width` of them, and
// the DCTV code of each index. `memory` holds the chroma each slot was left
// with by the rows above, and takes this row's. `out` (blue, green, red),
// where not nullptr, gets the pixels.
void dctv_row(const kernel_set& kernels, const uint8_t* index, const uint8_t (&codes)[256], size_t width,
              uint32_t y, unsigned signature_rows, int16_t* memory, uint8_t* out, dctv_work& work);

// --- A band's rows -------------------------------------------------------------

// What the rows of a picture that may be made for a box are converted
// with, fixed once a picture.
struct box_rules {
    box_gates gates;
    box_codes codes;
    const kernel_set* kernels;  // the DCTV decoding, eight samples at a time where it can
    gather_function gather;     // a row's indices from its planes
    size_t width;
    size_t plane_row;
    size_t planar_row;
    size_t pixel_row;
    size_t scratch_row;       // bytes of one row of indices
    uint8_t hame_pairs[256];  // HAM-E: the byte of two pixels of indices i and j, at i << 4 | j
};
box_rules make_box_rules(const my_bitmap_header& b, const box_gates& gates, const box_codes& codes,
                         const kernel_set& kernels);

// What a band's rows start from, noted in band order: the box the picture
// was found to be made for, the band's first row, and the box's state as
// the rows above left it.
struct box_notes {
    video_box box = video_box::none;
    uint32_t first = 0;
    unsigned signature_rows = 0;  // DCTV
    hame_registers registers{};
    int16_t memory[dctv_slots]{};
};

// The state carried from band to band by the thread that hands bands in.
struct box_progress {
    bool decided = false;
    video_box box = video_box::none;
    unsigned signature_rows = 0;
    hame_registers registers{};
    int16_t memory[dctv_slots]{};
    dctv_work work;
};

// Notes where `rows` rows from `first`, whose planes start at `planes`,
// begin, and carries the state past them. The first band recognises the
// box from its first rows, and must hold two of them where the picture
// has two (the pipeline's bands for a picture of at most dctv_widest
// pixels' width hold ten or more). `index` holds scratch_row bytes.
void note_box_band(const box_rules& rules, box_progress& progress, const uint8_t* planes, uint32_t first,
                   uint32_t rows, box_notes& notes, uint8_t* index);

// Scratch memory convert_box_rows needs for its work.
size_t box_scratch_bytes(const box_rules& rules);

// Converts a band of a box's picture into its BMP rows (bottom-up, as
// convert_rows does): signature rows and palette lines black.
void convert_box_rows(const box_rules& rules, const box_notes& notes, const uint8_t* planes, uint8_t* band,
                      uint32_t count, uint8_t* scratch);
