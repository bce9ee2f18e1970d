// One way to read any colour-change chunk: the reader of its kind.
#include "change_readers.h"

#include "line_colours.h"
#include "pchg.h"

std::unique_ptr<change_reader> read_changes(const colour_chunk& chunk) {
    if (chunk.kind == change_kind::pchg) return read_pchg(chunk);
    return read_line_colours(chunk);
}

bool gives_changes(const colour_chunk& chunk) {
    register_change first;
    return read_changes(chunk)->next(first);
}
