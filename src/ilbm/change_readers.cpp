// One way to read any colour-change chunk: the reader of its kind.
#include "ilbm/change_readers.h"

#include "ilbm/line_colours.h"
#include "ilbm/pchg.h"

std::unique_ptr<change_reader> read_changes(const colour_chunk& chunk) {
    if (chunk.kind == change_kind::pchg) return read_pchg(chunk);
    return read_line_colours(chunk);
}

bool gives_changes(const colour_chunk& chunk) {
    register_change first;
    return read_changes(chunk)->next(first);
}
