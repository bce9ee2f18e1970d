// Colours that change from line to line: what every chunk that sets colour
// registers as the display's beam moves down has in common (SHAM, CTBL and
// BEAM, PCHG, and the Atari ST's RAST): the changes they make, their
// bytes, and the reader every kind has, one change at a time in line
// order. Each kind's own reading is in line_colours (SHAM, CTBL, BEAM, RAST)
// and pchg (PCHG); change_readers picks a chunk's. Plain code over a
// chunk's bytes where the input keeps them, handed in through chunk_bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/buffers.h"
#include "common/records.h"
#include "input/input_source.h"

// From picture line `line` on, register `reg` holds `colour`, until a later
// change to it.
struct register_change {
    uint32_t line;
    uint8_t reg;
    rgb colour;
};

// The bytes of a chunk's data, `length` of them: in the input `in` from
// offset `at` on, kept there to be read as the rows need them (`kept`).
struct chunk_bytes {
    uint64_t length = 0;
    input_source* in = nullptr;
    uint64_t at = 0;
    kept_bytes kept;
};

enum class change_kind { sham, colour_table, pchg };

// A colour-change chunk as the walk found it: its kind, its declared size,
// the picture's height when it was read, and as much of its bytes as the
// picture can need. CTBL and BEAM lines lie `line_stride` bytes apart.
struct colour_chunk {
    change_kind kind = change_kind::sham;
    uint64_t size = 0;
    uint16_t h = 0;
    uint64_t line_stride = 0;
    chunk_bytes bytes;
};

// A window over a chunk's bytes, for reading them by offset; bytes the
// input no longer holds read as zero.
inline input_window window_over(const chunk_bytes& bytes) {
    return input_window(*bytes.in, bytes.at, bytes.length, 16 << 10);
}

// A chunk's changes one at a time, in order of line, read from its bytes
// as they are asked for; nothing is expanded in advance. Damaged chunks
// give what is whole in them; a chunk to ignore gives none.
class change_reader {
  public:
    virtual ~change_reader() = default;
    // The next change; false once there are no more.
    virtual bool next(register_change& change) = 0;
};
