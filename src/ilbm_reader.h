// The walk over the chunks of an ILBM file, up to and including its BODY.
#pragma once

#include <cstdint>
#include <optional>

#include "colour_changes.h"
#include "console_io.h"
#include "line_colours.h"
#include "records.h"

// What the walk gathers for the later stages.
struct picture {
    my_bitmap_header bmhd{};
    uint64_t pic_bytes = 0;  // plane_row_bytes(w) * h * nPlanes, exact
    body_bytes body;
    bool body_loaded = false;
    // Colours that change from line to line (SHAM, CTBL, BEAM or PCHG,
    // the last read of them that gives any), applied over the palette.
    std::optional<colour_chunk> changes;
    // Atari ST palettes a line (RAST chunks behind the BODY), where read.
    std::optional<raster_records> raster;
    // The display mode of the last CAMG chunk, and the colours of the last
    // colour map, where there are such chunks.
    std::optional<uint32_t> camg;
    std::optional<uint32_t> colour_map_colours;
};

// Walks the chunks from the current position up to and including the first
// BODY, reporting each and filling palette, ham and ehb. A CMYK chunk gives
// the colours where there is no CMAP chunk. Returns with
// body_loaded false when the file ends before a BODY. `in` must outlive the
// picture's decoding.
picture read_chunks(opened_file& in);

// Reads what stands behind the BODY, up to `form_end` (the end of the FORM,
// as its header gives it) or the end of the file, for RAST chunks, which
// go to pic.raster; nothing is reported. Where the FORM ends at the end of
// an odd BODY and a RAST chunk follows it, after the pad byte or without
// one, the chunks are read from there to the end of the file. A regular
// file is read before its BODY is decoded; a pipe's BODY is first held
// where it is small enough (every Atari ST picture is), else a pipe is
// left to stream as it is; a pipe is read no further than the picture's
// RAST records could reach.
void read_behind_body(opened_file& in, picture& pic, uint64_t form_end);
