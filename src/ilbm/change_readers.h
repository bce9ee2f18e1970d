// The reader of any colour-change chunk: its kind's, from line_colours
// (SHAM, CTBL, BEAM) or pchg (PCHG).
#pragma once

#include <memory>

#include "ilbm/colour_changes.h"

// The reader for the chunk's kind. The chunk must outlive it.
std::unique_ptr<change_reader> read_changes(const colour_chunk& chunk);

// Whether the chunk makes any change at all.
bool gives_changes(const colour_chunk& chunk);
