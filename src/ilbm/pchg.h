// PCHG, the palette-change chunk: a header, a mask of the lines that
// change, and each such line's changes, plain or Huffman-coded.
#pragma once

#include <cstdint>
#include <memory>

#include "ilbm/colour_changes.h"

// The bytes a PCHG chunk of `size` needs at most for a picture `h` rows
// high, from its 20-byte header, so that no more is read.
uint64_t pchg_bytes_needed(const uint8_t* header, uint64_t size, uint16_t h);

// The reader of a PCHG chunk. The chunk must outlive it.
std::unique_ptr<change_reader> read_pchg(const colour_chunk& chunk);
