// The walk over the chunks up to the BODY: the picture's header, its
// display mode and colour map (or CMYK inks), handed to the palette's
// rules, the bounded reading of the colour-change chunks, and where the
// BODY lies. Every other chunk is reported and passed over.
#include "ilbm_reader.h"

#include <algorithm>
#include <cstring>

#include "change_readers.h"
#include "ilbm_format.h"
#include "line_colours.h"
#include "palette_rules.h"
#include "pchg.h"

namespace {

void read_bmhd(opened_file& in, picture& pic) {
    my_bitmap_header& b = pic.bmhd;
    read_raw(in, b);
    b.w = from_be16(b.w);
    b.h = from_be16(b.h);
    b.pageWidth = from_be16(b.pageWidth);
    b.pageHeight = from_be16(b.pageHeight);
    pic.pic_bytes = uint64_t(plane_row_bytes(b.w)) * b.h * b.nPlanes;

    print_line("Loading Bitmap Header");
    print_line("--> Dimensions  : ", b.w, " x ", b.h, " x ", b.nPlanes);
    print_line("--> Page  : ", b.pageWidth, " x ", b.pageHeight);
    print_line("--> Compression  : ", b.compression);
    print_line("--> Mask  : ", b.masking);
    print_line("--> Pic Bytes  : ", pic.pic_bytes);
}

uint32_t read_camg(opened_file& in) {
    print_line("Loading CAMG");
    uint32_t camg = 0;
    read_raw(in, camg);
    camg = from_be32(camg);
    if (camg & 0x80) {
        print_line("--> Extra Half Bright");
        turn_on_half_bright();
    }
    if (camg & 0x800) {
        print_line("--> Hold And Modify (HAM)");
        ham = true;
    }
    return camg;
}

void read_cmap(opened_file& in, uint32_t size) {
    print_line("Loading Colour Map");
    const uint32_t count = size / 3;
    print_line("--> Colours  : ", static_cast<int32_t>(count));

    // Only the first 256 colours have an entry; the rest of the chunk is
    // passed over, not held in memory.
    uint8_t bytes[256 * 3] = {};
    const uint64_t wanted = std::min<uint64_t>(size, sizeof bytes);
    read_bytes(in, bytes, wanted);
    skip_forward(in, with_pad(size) - wanted);
    set_colour_map(bytes, count);
}

// Appends n bytes to what `b` holds of a pipe's chunk, in pieces sized for
// `total` bytes in all: read from the pipe, or copied from `from`. False
// when the pipe ended first.
bool hold(opened_file& in, chunk_bytes& b, uint64_t total, uint64_t n, const uint8_t* from = nullptr) {
    constexpr uint64_t piece = chunk_bytes::piece_bytes;
    while (n > 0) {
        const uint64_t at = b.length % piece;
        if (at == 0) b.held.push_back(new_byte_buffer(std::min(piece, total - b.length)));
        byte_buffer& last = b.held.back();
        const uint64_t ask = std::min(n, last.length - at);
        uint64_t got = ask;
        if (from) {
            std::memcpy(last.data + at, from, static_cast<size_t>(ask));
            from += ask;
        } else {
            got = read_bytes(in, last.data + at, ask);
        }
        b.length += got;
        n -= got;
        if (got < ask) return false;
    }
    return true;
}

// What a colour-change chunk's data hold, as far as the picture can need
// them (`need` bytes, or for CTBL and BEAM `line` bytes of each line). From
// a regular file they are read where they lie as the rows need them, so
// nothing is held; a pipe's are held once, as they come. The rest of the
// chunk is passed over.
void colour_chunk_bytes(opened_file& in, colour_chunk& c, uint64_t need, uint64_t line = 0) {
    const uint64_t padded = with_pad(static_cast<uint32_t>(c.size));
    const uint64_t left = bytes_left(in);
    if (left != UINT64_MAX) {
        const uint64_t at = file_position(in);
        c.bytes.length = std::min({c.size, need, left});
        c.bytes.read_at = [&in, at](uint64_t offset, uint8_t* to, uint64_t n) {
            return read_at(in, at + offset, to, n);
        };
        skip_forward(in, padded);
        return;
    }
    if (line == 0 || line == c.line_stride) {
        const uint64_t wanted = std::min(c.size, need);
        hold(in, c.bytes, wanted, wanted);
        skip_forward(in, padded - wanted);
        return;
    }
    // Wider than 256 registers: the first 256 of each line.
    for (uint32_t y = 0; y < c.h; ++y) {
        if (!hold(in, c.bytes, line * c.h, line)) break;
        skip_forward(in, c.line_stride - line);
    }
    skip_forward(in, padded - c.size);
    c.line_stride = line;
}

// The colour-change chunks and CMYK. Each is reported as an unknown chunk,
// as ever; what it holds is read only as far as the picture can need it.
// The picture's height comes from a BMHD read before; before one, they are
// passed over.
bool read_colour_chunk(opened_file& in, const my_chunk_header& chunk, picture& pic,
                       std::vector<uint8_t>& cmyk) {
    const uint16_t h = pic.bmhd.h;
    colour_chunk c;
    c.size = chunk.size;
    c.h = h;
    if (is_id(chunk, "CMYK")) {
        uint8_t inks[256 * 4];
        const uint64_t wanted = std::min<uint64_t>(chunk.size, sizeof inks);
        const uint64_t got = read_bytes(in, inks, wanted);
        skip_forward(in, with_pad(chunk.size) - wanted);
        cmyk = cmyk_as_colour_map(inks, got);
        return true;
    }
    if (is_id(chunk, "SHAM")) {
        c.kind = change_kind::sham;
        if (h == 0) return false;
        colour_chunk_bytes(in, c, sham_bytes_needed(h));
    } else if (is_id(chunk, "CTBL") || is_id(chunk, "BEAM")) {
        c.kind = change_kind::colour_table;
        const uint64_t line = colour_table_line_bytes(chunk.size, h);
        if (line == 0) return false;
        c.line_stride = chunk.size / h;
        colour_chunk_bytes(in, c, chunk.size, line);
    } else if (is_id(chunk, "PCHG")) {
        c.kind = change_kind::pchg;
        if (h == 0) return false;
        // Its header tells how much of it the picture can need.
        const uint64_t head = std::min<uint64_t>(chunk.size, 20);
        uint8_t header[20];
        uint64_t need = head;
        if (is_regular_file(in)) {
            if (read_at(in, file_position(in), header, head) == 20)
                need = pchg_bytes_needed(header, chunk.size, h);
            colour_chunk_bytes(in, c, need);
        } else {
            const uint64_t got = read_bytes(in, header, head);
            if (got == 20) need = pchg_bytes_needed(header, chunk.size, h);
            if (hold(in, c.bytes, need, got, header) && got == head) hold(in, c.bytes, need, need - head);
            skip_forward(in, with_pad(chunk.size) - need);
        }
    } else {
        return false;
    }
    if (gives_changes(c)) pic.changes = std::move(c);
    return true;
}

}  // namespace

picture read_chunks(opened_file& in) {
    picture pic;
    bool mode = false;          // whether a CAMG chunk was read
    uint64_t at = 12;           // where the next chunk starts, as the walk counts
    std::vector<uint8_t> cmyk;  // a CMYK chunk's colours, as a colour map's bytes
    my_chunk_header chunk;
    std::memset(chunk.id, 0xFF, sizeof chunk.id);
    chunk.size = 0;
    while (!pic.body_loaded) {
        // The walk's only other way out: the file ends before a whole header.
        if (read_bytes(in, &chunk, sizeof chunk) < sizeof chunk) break;
        chunk.size = from_be32(chunk.size);
        at += sizeof chunk + with_pad(chunk.size);
        if (is_id(chunk, "BMHD")) {
            read_bmhd(in, pic);
            at += sizeof(my_bitmap_header) - with_pad(chunk.size);
        } else if (is_id(chunk, "BODY")) {
            print_line("Loading BODY");
            settle_palette(pic.bmhd, pic.colour_map_colours, cmyk, mode);
            pic.body.size = chunk.size;
            // The BODY is read as it is decoded: a regular file's from its
            // place, a pipe's as it comes.
            pic.body.file = &in;
            if (is_regular_file(in)) {
                pic.body.at = file_position(in);
            } else {
                pic.body.at = at - with_pad(chunk.size);
                pic.body.once = true;
            }
            pic.body_loaded = true;
        } else if (is_id(chunk, "CAMG")) {
            pic.camg = read_camg(in);
            at += sizeof(uint32_t) - with_pad(chunk.size);
            mode = true;
        } else if (is_id(chunk, "CMAP")) {
            read_cmap(in, chunk.size);
            pic.colour_map_colours = chunk.size / 3;
        } else {
            chunk_id id;
            std::memcpy(id.bytes, chunk.id, sizeof id.bytes);
            print_line("Unknown Chunk! ", id);
            if (!read_colour_chunk(in, chunk, pic, cmyk)) skip_forward(in, with_pad(chunk.size));
        }
    }
    return pic;
}

namespace {

// A pipe's BODY up to this size is held, so that the chunks behind it can be
// read before it is decoded.
constexpr uint64_t held_body_most = 2 << 20;

}  // namespace

void read_behind_body(opened_file& in, picture& pic, uint64_t form_end) {
    body_bytes& body = pic.body;
    if (!body.file || pic.bmhd.h == 0) return;
    const uint64_t end = body.at + body.size;
    uint64_t at = body.at + with_pad(body.size);
    // Atari ST pictures may end their FORM at the end of an odd BODY and
    // carry their RAST chunks straight after it, outside the FORM, with or
    // without the pad byte.
    const bool outside = body.size % 2 && form_end == end;
    if (!body.once) {
        seek_to(in, outside ? end : at);
    } else {
        if (body.size > held_body_most) return;
        body.held = read_up_to(in, body.size);
        body.file = nullptr;
        if (body.held.length < body.size) return;
        if (!outside) skip_forward(in, at - end);
    }
    my_chunk_header chunk;
    auto* header = reinterpret_cast<uint8_t*>(&chunk);
    uint64_t ahead = 0;  // bytes of the first chunk header read already
    if (outside) {
        uint8_t next[5];
        ahead = read_bytes(in, next, sizeof next);
        const bool unpadded = ahead >= 4 && std::memcmp(next, "RAST", 4) == 0;
        const bool padded = ahead == 5 && std::memcmp(next + 1, "RAST", 4) == 0;
        if (!unpadded && !padded) return;
        // From there to the end of the file.
        at = unpadded ? end : end + 1;
        form_end = UINT64_MAX;
        if (!unpadded) --ahead;
        std::memcpy(header, next + (unpadded ? 0 : 1), static_cast<size_t>(ahead));
    }
    if (body.once) {
        // A pipe is read no further than the picture's RAST records could
        // reach, each in a chunk of its own, whatever the FORM's size says:
        // past that nothing read could change the picture.
        const uint64_t most = uint64_t{pic.bmhd.h} * (raster_records::record_bytes + sizeof(my_chunk_header)) +
                              sizeof(my_chunk_header);
        form_end = std::min(form_end, at + most);
    }
    raster_records raster(pic.bmhd.h);
    while (form_end > at && form_end - at >= sizeof chunk) {
        const uint64_t rest = sizeof chunk - ahead;
        if (read_bytes(in, header + ahead, rest) < rest) break;
        ahead = 0;
        at += sizeof chunk;
        const uint64_t size = from_be32(chunk.size);
        // A chunk that runs past the FORM is read as far as the FORM goes.
        const uint64_t inside = std::min(size, form_end - at);
        uint64_t used = 0;
        if (is_id(chunk, "RAST")) {
            uint8_t record[raster_records::record_bytes];
            for (; inside - used >= sizeof record; used += sizeof record) {
                if (read_bytes(in, record, sizeof record) < sizeof record) break;
                raster.add(record);
            }
        }
        if (inside < size) break;
        skip_forward(in, with_pad(static_cast<uint32_t>(size)) - used);
        at += with_pad(static_cast<uint32_t>(size));
    }
    if (!raster.empty()) pic.raster = std::move(raster);
}
