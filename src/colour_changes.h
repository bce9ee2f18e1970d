// Colours that change from line to line: what every chunk that sets colour
// registers as the display's beam moves down has in common (SHAM, CTBL and
// BEAM, PCHG, and the Atari ST's RAST): the changes they make, their
// bytes, and the reader every kind has, one change at a time in line
// order. Each kind's own reading is in line_colours (SHAM, CTBL, BEAM, RAST)
// and pchg (PCHG); change_readers picks a chunk's. Plain code over a
// chunk's bytes: where they lie in the input, or bytes made in memory,
// handed in through chunk_bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "input_source.h"
#include "records.h"

// From picture line `line` on, register `reg` holds `colour`, until a later
// change to it.
struct register_change {
    uint32_t line;
    uint8_t reg;
    rgb colour;
};

// The bytes of a chunk's data, `length` of them: in the input `in` from
// offset `at` on, kept there to be read as the rows need them (`kept`), or
// where there is no input, made in memory, in pieces of piece_bytes (the
// last may be shorter).
struct chunk_bytes {
    static constexpr uint64_t piece_bytes = 1 << 20;
    uint64_t length = 0;
    input_source* in = nullptr;
    uint64_t at = 0;
    kept_bytes kept;
    std::vector<byte_buffer> held;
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

// A chunk's bytes by offset: straight from memory, or through a piece read
// from the input. Bytes the input no longer holds read as zero.
class chunk_window {
  public:
    explicit chunk_window(const chunk_bytes& bytes) : bytes_(bytes) {}

    // The byte at `at`, which lies below the chunk's length.
    uint8_t at(uint64_t at) {
        if (!bytes_.in)
            return bytes_.held[at / chunk_bytes::piece_bytes].data[at % chunk_bytes::piece_bytes];
        if (at - start_ >= count_) refill(at);
        return piece_[at - start_];
    }
    uint16_t word(uint64_t at) { return static_cast<uint16_t>(this->at(at) << 8 | this->at(at + 1)); }

  private:
    static constexpr uint64_t piece_bytes = 16 << 10;

    void refill(uint64_t at) {
        if (piece_.empty()) piece_.resize(piece_bytes);
        const uint64_t n = std::min<uint64_t>(piece_bytes, bytes_.length - at);
        const uint64_t got = bytes_.in->read_at(bytes_.at + at, piece_.data(), n);
        std::fill(piece_.begin() + static_cast<long>(got), piece_.begin() + static_cast<long>(n), 0);
        start_ = at;
        count_ = n;
    }

    const chunk_bytes& bytes_;
    std::vector<uint8_t> piece_;
    uint64_t start_ = 0;
    uint64_t count_ = 0;
};

// A chunk's changes one at a time, in order of line, read from its bytes
// as they are asked for; nothing is expanded in advance. Damaged chunks
// give what is whole in them; a chunk to ignore gives none.
class change_reader {
  public:
    virtual ~change_reader() = default;
    // The next change; false once there are no more.
    virtual bool next(register_change& change) = 0;
};
