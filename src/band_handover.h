// What the BODY decoder hands on and the stages after it take: the size of
// a bitplane row, the hand-over of a band of picture rows, and what a
// band's rows start from (such as the palettes they are converted with
// where colours change from line to line).
// Nothing here does any work of its own.
#pragma once

#include <cstdint>

#include "records.h"

// Bytes in one bitplane row: rows are whole 16-bit words.
inline int32_t plane_row_bytes(int32_t width) {
    if (width <= 0) return 0;
    const int64_t groups = (int64_t{width} + 7) / 8;
    return static_cast<int32_t>(groups + (groups & 1));
}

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

// The palettes of a band's rows, where colours change from line to line; a
// band of such a picture has at most most_rows rows.
struct band_palettes : band_notes {
    static constexpr uint32_t most_rows = 64;
    rgb colours[most_rows][256];
    bool changed[most_rows];  // whether the row's palette differs from the one above it
};
