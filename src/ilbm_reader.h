// The walk over the chunks of an ILBM file and the decoding of its BODY into
// plain interleaved bitplanes.
#pragma once

#include <cstdint>

#include "console_io.h"
#include "records.h"

// What the walk gathers for the later stages.
struct picture {
    my_bitmap_header bmhd{};
    uint64_t pic_bytes = 0;  // plane_row_bytes(w) * h * nPlanes, exact
    body_bytes body;
    bool body_loaded = false;
};

// Bytes in one bitplane row: rows are whole 16-bit words.
int32_t plane_row_bytes(int32_t width);

// Walks the chunks from the current position up to and including the first
// BODY, reporting each and filling palette, ham and ehb. Returns with
// body_loaded false when the file ends before a BODY.
picture read_chunks(opened_file& in);

// Turns the BODY into the planar image buffer of pic_bytes bytes, reporting
// as it goes. Expects compression 0 or 1 and pic_bytes within 32 bits. A plain
// BODY of exactly the planes' size is handed over, not copied.
byte_buffer decode_body(picture& pic);

// Takes the planar image a band of picture rows at a time.
class band_receiver {
  public:
    // `rows` picture rows from row `first`, each nPlanes plane rows of
    // plane_row_bytes(w) bytes. The bytes live until take returns.
    virtual void take(const uint8_t* planes, uint32_t first, uint32_t rows) = 0;

  protected:
    ~band_receiver() = default;
};

// Decodes and reports as the function above, but hands the planar image to
// `receive` in bands of about band_bytes (at least one row each), top rows
// first, each of the h rows once, so that the whole image is never held. Rows
// the BODY does not reach are zero. pic_bytes must be plane_row_bytes(w) * h *
// nPlanes.
void decode_body(picture& pic, band_receiver& receive, uint64_t band_bytes);
