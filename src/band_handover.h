// What the BODY decoder hands on and the stages after it take: the
// hand-over of a band of picture rows (whose bitplane rows are
// plane_row_bytes wide), and what a band's rows start from (such as the
// palettes they are converted with where colours change from line to line).
// Nothing here does any work of its own.
#pragma once

#include <cstdint>

#include "ilbm_format.h"
#include "records.h"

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

// What a band's rows start from, where that depends on the rows above it:
// noted in band order by the thread that reads the picture and read by
// whichever thread converts the band.
struct band_notes {
    virtual ~band_notes() = default;
};
