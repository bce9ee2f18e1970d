// The walk over the chunks of an ILBM file, up to and including its BODY.
#pragma once

#include <cstdint>
#include <optional>

#include "common/records.h"
#include "ilbm/colour_changes.h"
#include "ilbm/line_colours.h"
#include "ilbm/palette_rules.h"
#include "input/input_source.h"

// What the walk gathers for the later stages.
struct picture {
    my_bitmap_header bmhd{};
    uint64_t pic_bytes = 0;  // plane_row_bytes(w) * h * nPlanes, exact
    body_bytes body;
    bool body_loaded = false;
    // The BODY kept to be read after what stands behind it, where it was.
    kept_bytes body_kept;
    // Colours that change from line to line (SHAM, CTBL, BEAM or PCHG,
    // the last read of them that gives any), applied over the palette.
    std::optional<colour_chunk> changes;
    // Atari ST palettes a line (RAST chunks behind the BODY), where read.
    std::optional<raster_records> raster;
    // The display mode of the last CAMG chunk, and the colours of the last
    // colour map, where there are such chunks.
    std::optional<uint32_t> camg;
    std::optional<uint32_t> colour_map_colours;
    // The palette and the display modes at the BODY.
    picture_palette palette;
};

// Walks the chunks from the current position up to and including the first
// BODY, reporting each and filling the picture's palette and modes. A CMYK chunk gives
// the colours where there is no CMAP chunk. Returns with
// body_loaded false when the file ends before a BODY. `in` must outlive the
// picture.
picture read_chunks(input_source& in);

// Reads what stands behind the BODY, up to `form_end` (the end of the FORM,
// as its header gives it) or the end of the file, for RAST chunks, which
// go to pic.raster; nothing is reported. Where the FORM ends at the end of
// an odd BODY and a RAST chunk follows it, after the pad byte or without
// one, the chunks are read from there to the end of the file. They are read
// before the BODY is decoded, which is kept to be read then: where that
// would hold more than 2 MiB (a pipe's BODY; every Atari ST picture's is
// smaller), nothing behind it is read. What cannot be read again is read no
// further than the picture's RAST records could reach.
void read_behind_body(input_source& in, picture& pic, uint64_t form_end);
