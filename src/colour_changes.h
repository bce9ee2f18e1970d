// Colours that change from line to line: the chunks that set colour
// registers as the display's beam moves down (SHAM, CTBL and BEAM, PCHG),
// read into one list of register changes, and the palette of each row that
// follows from them. Plain code over byte buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "records.h"

// From picture line `line` on, register `reg` holds `colour`, until a later
// change to it.
struct register_change {
    uint32_t line;
    uint8_t reg;
    rgb colour;
};

// Every change a picture's chunks make, in order of line; empty for most
// pictures.
using line_changes = std::vector<register_change>;

// The bytes each kind of chunk needs at most for a picture `h` rows high,
// so that no more is held. PCHG's bound comes from its 20-byte header.
uint64_t sham_bytes_needed(uint16_t h);
uint64_t pchg_bytes_needed(const uint8_t* header, uint64_t size, uint16_t h);
// CTBL and BEAM: the bytes of each line to keep, at most 256 registers'
// worth of the size / h the chunk declares; 0 for a chunk to ignore.
uint64_t colour_table_line_bytes(uint64_t size, uint16_t h);

// The changes a chunk makes, from the `held` bytes read of its `size`.
// Damaged chunks give what is whole in them; a chunk to ignore gives none.
line_changes sham_changes(const uint8_t* bytes, uint64_t held, uint64_t size, uint16_t h);
// The held bytes are colour_table_line_bytes of each line, one after another.
line_changes colour_table_changes(const uint8_t* bytes, uint64_t held, uint64_t size, uint16_t h);
line_changes pchg_changes(const uint8_t* bytes, uint64_t held, uint16_t h);

// A CMYK chunk's colours as the bytes of a colour map (red, green, blue).
std::vector<uint8_t> cmyk_as_colour_map(const uint8_t* bytes, uint64_t size);

// The palette row by row: the picture's palette, then each line's changes
// as the rows go down. With Extra-Half-Brite, entries 32 to 63 follow the
// changes of entries 0 to 31.
struct row_palette {
    rgb colours[256];
    size_t next = 0;  // the first change not yet made
};

// The palette at the start of the list, before line 0's changes.
row_palette first_row_palette(const rgb (&base)[256]);
// Makes the changes of every line up to and including `line` not made
// yet; true when there were any.
bool advance_palette(row_palette& p, const line_changes& changes, uint32_t line, bool half_bright);
