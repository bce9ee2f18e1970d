// The walk over the chunks of an ILBM file and the decoding of its BODY into
// plain interleaved bitplanes.
#pragma once

#include <cstdint>
#include <optional>

#include "colour_changes.h"
#include "console_io.h"
#include "records.h"

// The BODY as the chunk declares it: `size` bytes. A regular file's BODY is
// read from `file` at offset `at` as it is decoded, a piece at a time, and
// can be read again. A pipe's is read from where the walk left it, once
// (`once`), except where the decoder must look at it twice (a masked,
// packed BODY): the decoder then holds as much of it as it can use in
// `held`, and `file` is no longer read. Missing bytes read as zero.
struct body_bytes {
    uint32_t size = 0;
    opened_file* file = nullptr;
    uint64_t at = 0;
    bool once = false;
    uint64_t piece = 256 << 10;  // bytes read at a time (at least 130 are)
    byte_buffer held;
};

// What the walk gathers for the later stages.
struct picture {
    my_bitmap_header bmhd{};
    uint64_t pic_bytes = 0;  // plane_row_bytes(w) * h * nPlanes, exact
    body_bytes body;
    bool body_loaded = false;
    // Colours that change from line to line (SHAM, CTBL, BEAM or PCHG,
    // the last read of them that gives any), applied over the palette.
    std::optional<colour_chunk> changes;
};

// Bytes in one bitplane row: rows are whole 16-bit words.
int32_t plane_row_bytes(int32_t width);

// Walks the chunks from the current position up to and including the first
// BODY, reporting each and filling palette, ham and ehb. A CMYK chunk gives
// the colours where there is no CMAP chunk. Returns with
// body_loaded false when the file ends before a BODY. `in` must outlive the
// picture's decoding.
picture read_chunks(opened_file& in);

// Takes the planar image a band of picture rows at a time, in room it gives.
class band_receiver {
  public:
    // Room for the next band's planes: `bytes` zero bytes, which the decoder
    // fills and hands to take. The room given here is one, cleared each time.
    virtual uint8_t* room(uint64_t bytes);
    // `rows` picture rows from row `first`, each nPlanes plane rows of
    // plane_row_bytes(w) bytes, in the room given last.
    virtual void take(const uint8_t* planes, uint32_t first, uint32_t rows) = 0;

  protected:
    ~band_receiver() = default;

  private:
    byte_buffer room_;
};

// Reports "Converting...", decodes the BODY and reports how it went, handing
// the planar image to `receive` in bands of `band_rows` rows (the last may be
// shorter), top rows first, each of the h rows once, so that neither the
// BODY nor the planar image is ever held whole. Rows the BODY does not reach
// are zero. Expects compression 0 or 1 and pic_bytes of plane_row_bytes(w) *
// h * nPlanes. With `report` false, nothing is printed: a second pass over a
// BODY already reported on.
void decode_body(picture& pic, band_receiver& receive, uint32_t band_rows, bool report = true);

// The same, into one planar image buffer of pic_bytes bytes.
byte_buffer decode_body(picture& pic);
