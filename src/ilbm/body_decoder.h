// The BODY decoder: reads the BODY where the walk found it and hands the
// planar image on a band of rows at a time.
#pragma once

#include <cstdint>

#include "common/records.h"
#include "ilbm/ilbm_format.h"
#include "input/input_source.h"
#include "kernels/kernels.h"

// Takes the planar image a band of picture rows at a time, in room it gives.
class band_receiver {
  public:
    // Room for the next band's planes: `bytes` zero bytes, which the decoder
    // fills and hands to take.
    virtual uint8_t* room(uint64_t bytes) = 0;
    // `rows` picture rows from row `first`, each nPlanes plane rows of
    // plane_row_bytes(w) bytes, in the room given last.
    virtual void take(const uint8_t* planes, uint32_t first, uint32_t rows) = 0;

  protected:
    ~band_receiver() = default;
};

// Reports "Converting...", decodes the BODY (read from `in`, `piece` bytes
// at a time, at least 130) and reports how it went, handing
// the planar image to `receive` in bands of `band_rows` rows (the last may be
// shorter), top rows first, each of the h rows once, so that neither the
// BODY nor the planar image is ever in memory whole. Rows the BODY does not reach
// are zero. Expects compression 0 or 1 and pic_bytes of plane_row_bytes(w) *
// h * nPlanes. With `report` false, nothing is printed: a second pass over a
// BODY already reported on. ByteRun1's runs go through `kernels`' where it
// has one.
void decode_body(const my_bitmap_header& bmhd, uint64_t pic_bytes, input_source& in, const body_bytes& body,
                 band_receiver& receive, uint32_t band_rows, bool report = true, uint64_t piece = 256 << 10,
                 const kernel_set& kernels = these_kernels());
