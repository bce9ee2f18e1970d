// Colours that change from line to line: the chunks that set colour
// registers as the display's beam moves down (SHAM, CTBL and BEAM, PCHG),
// read as the rows need them, and the palette of each row that follows from
// them. Plain code over a chunk's bytes: where they lie in the input, or
// bytes made in memory, handed in through chunk_bytes.
#pragma once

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

enum class change_kind { sham, colour_table, pchg, raster };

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

// The bytes each kind of chunk needs at most for a picture `h` rows high,
// so that no more is read. PCHG's bound comes from its 20-byte header.
uint64_t sham_bytes_needed(uint16_t h);
uint64_t pchg_bytes_needed(const uint8_t* header, uint64_t size, uint16_t h);
// CTBL and BEAM: the bytes of each line to read, at most 256 registers'
// worth of the size / h the chunk declares; 0 for a chunk to ignore.
uint64_t colour_table_line_bytes(uint64_t size, uint16_t h);

// A chunk's changes one at a time, in order of line, read from its bytes
// as they are asked for; nothing is expanded in advance. Damaged chunks
// give what is whole in them; a chunk to ignore gives none.
class change_reader {
  public:
    explicit change_reader(const colour_chunk& chunk);
    change_reader(change_reader&&) noexcept;
    ~change_reader();
    // The next change; false once there are no more.
    bool next(register_change& change);

  private:
    struct cursor;  // where the reading stands, for each kind of chunk
    std::unique_ptr<cursor> s_;
};

// Whether the chunk makes any change at all.
bool gives_changes(const colour_chunk& chunk);

// RAST, behind the BODY of Atari ST pictures: records of 34 bytes, a line
// number and 16 ST colour words, whose colours are palette entries 0 to 15
// from that line down. Gathers the records of every RAST chunk as they are
// read, keeping for each line of the picture the last record for it;
// records of lines beyond the picture are dropped. Memory follows the
// picture's height, never the chunks' size.
class raster_records {
  public:
    static constexpr uint64_t record_bytes = 34;

    explicit raster_records(uint16_t h);
    void add(const uint8_t* record);
    bool empty() const { return chunk_.bytes.held.empty(); }
    // The records in line order, as a chunk of change_kind::raster.
    const colour_chunk& chunk() const { return chunk_; }

  private:
    colour_chunk chunk_;
};

// A CMYK chunk's colours as the bytes of a colour map (red, green, blue).
std::vector<uint8_t> cmyk_as_colour_map(const uint8_t* bytes, uint64_t size);

// The palette row by row: the picture's palette, then each line's changes
// as the rows go down. With Extra-Half-Brite, entries 32 to 63 follow the
// changes of entries 0 to 31.
struct row_palette {
    rgb colours[256];
    change_reader changes;
    bool pending = false;  // `waiting` is read and not yet made
    register_change waiting{};
};

// The palette before line 0's changes.
row_palette first_row_palette(const rgb (&base)[256], const colour_chunk& chunk);
// Makes the changes of every line up to and including `line` not made
// yet; true when there were any.
bool advance_palette(row_palette& p, uint32_t line, bool extra_half_brite);
