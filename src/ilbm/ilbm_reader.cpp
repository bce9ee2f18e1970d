// The walk over the chunks up to the BODY: the picture's header, its
// display mode and colour map (or CMYK inks), handed to the palette's
// rules, the bounded reading of the colour-change chunks, and where the
// BODY lies. Every other chunk is reported and passed over.
#include "ilbm/ilbm_reader.h"

#include <algorithm>
#include <cstring>

#include "common/console_io.h"
#include "ilbm/change_readers.h"
#include "ilbm/ilbm_format.h"
#include "ilbm/line_colours.h"
#include "ilbm/palette_rules.h"
#include "ilbm/pchg.h"

namespace {

void read_bmhd(input_source& in, picture& pic) {
    my_bitmap_header& b = pic.bmhd;
    in.read_raw(b);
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

uint32_t read_camg(input_source& in, picture_palette& palette) {
    print_line("Loading CAMG");
    uint32_t camg = 0;
    in.read_raw(camg);
    camg = from_be32(camg);
    if (camg & 0x80) {
        print_line("--> Extra Half Bright");
        turn_on_half_bright(palette);
    }
    if (camg & 0x800) {
        print_line("--> Hold And Modify (HAM)");
        turn_on_ham(palette);
    }
    return camg;
}

void read_cmap(input_source& in, uint32_t size, picture_palette& palette) {
    print_line("Loading Colour Map");
    const uint32_t count = size / 3;
    print_line("--> Colours  : ", static_cast<int32_t>(count));

    // Only the first 256 colours have an entry; the rest of the chunk is
    // passed over, not read into memory.
    uint8_t bytes[256 * 3] = {};
    const uint64_t end = in.position() + with_pad(size);
    in.read(bytes, std::min<uint64_t>(size, sizeof bytes));
    in.skip_to(end);
    set_colour_map(palette, bytes, count);
}

// What a colour-change chunk's data hold, as far as the picture can need
// them (`need` bytes, or for CTBL and BEAM `line` bytes of each line),
// kept where the input can give them again as the rows need them; the rest
// of the chunk is passed over.
void colour_chunk_bytes(input_source& in, colour_chunk& c, uint64_t need, uint64_t line = 0) {
    const uint64_t at = in.position();
    const uint64_t end = at + with_pad(static_cast<uint32_t>(c.size));
    c.bytes.in = &in;
    c.bytes.at = at;
    if (line == 0 || line == c.line_stride)
        c.bytes.kept = in.keep(at, std::min(c.size, need));
    else  // wider than 256 registers: the first 256 of each line
        c.bytes.kept = in.keep_lines(at, c.h, line, c.line_stride);
    c.bytes.length = c.bytes.kept.reach();
    in.skip_to(end);
}

// The colour-change chunks and CMYK. Each is reported as an unknown chunk,
// as ever; what it holds is read only as far as the picture can need it.
// The picture's height comes from a BMHD read before; before one, they are
// passed over.
bool read_colour_chunk(input_source& in, const my_chunk_header& chunk, picture& pic,
                       std::vector<uint8_t>& cmyk) {
    const uint16_t h = pic.bmhd.h;
    colour_chunk c;
    c.size = chunk.size;
    c.h = h;
    if (is_id(chunk, "CMYK")) {
        uint8_t inks[256 * 4];
        const uint64_t end = in.position() + with_pad(chunk.size);
        const uint64_t got = in.read(inks, std::min<uint64_t>(chunk.size, sizeof inks));
        in.skip_to(end);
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
        // Its header tells how much of it the picture can need: kept first,
        // then the rest of what is needed after it.
        const uint64_t at = in.position();
        const uint64_t head = std::min<uint64_t>(chunk.size, 20);
        c.bytes.in = &in;
        c.bytes.at = at;
        c.bytes.kept = in.keep(at, head);
        uint8_t header[20];
        uint64_t need = head;
        if (in.read_at(at, header, head) == 20) need = pchg_bytes_needed(header, chunk.size, h);
        if (c.bytes.kept.reach() == head) in.keep_more(c.bytes.kept, need);
        c.bytes.length = c.bytes.kept.reach();
        in.skip_to(at + with_pad(chunk.size));
    } else {
        return false;
    }
    if (gives_changes(c)) pic.changes = std::move(c);
    return true;
}

}  // namespace

picture read_chunks(input_source& in) {
    picture pic;
    bool mode = false;          // whether a CAMG chunk was read
    std::vector<uint8_t> cmyk;  // a CMYK chunk's colours, as a colour map's bytes
    my_chunk_header chunk;
    std::memset(chunk.id, 0xFF, sizeof chunk.id);
    chunk.size = 0;
    while (!pic.body_loaded) {
        // The walk's only other way out: the file ends before a whole header.
        if (in.read(&chunk, sizeof chunk) < sizeof chunk) break;
        chunk.size = from_be32(chunk.size);
        if (is_id(chunk, "BMHD")) {
            read_bmhd(in, pic);
        } else if (is_id(chunk, "BODY")) {
            print_line("Loading BODY");
            settle_palette(pic.palette, pic.bmhd, pic.colour_map_colours, cmyk, mode);
            // The BODY is read as it is decoded, from where it lies.
            pic.body.size = chunk.size;
            pic.body.at = in.position();
            pic.body_loaded = true;
        } else if (is_id(chunk, "CAMG")) {
            pic.camg = read_camg(in, pic.palette);
            mode = true;
        } else if (is_id(chunk, "CMAP")) {
            read_cmap(in, chunk.size, pic.palette);
            pic.colour_map_colours = chunk.size / 3;
        } else {
            chunk_id id;
            std::memcpy(id.bytes, chunk.id, sizeof id.bytes);
            print_line("Unknown Chunk! ", id);
            if (!read_colour_chunk(in, chunk, pic, cmyk)) in.skip_to(in.position() + with_pad(chunk.size));
        }
    }
    return pic;
}

namespace {

// A pipe's BODY up to this size is held, so that the chunks behind it can be
// read before it is decoded.
constexpr uint64_t held_body_most = 2 << 20;

}  // namespace

void read_behind_body(input_source& in, picture& pic, uint64_t form_end) {
    const body_bytes& body = pic.body;
    if (!pic.body_loaded || pic.bmhd.h == 0) return;
    const uint64_t end = body.at + body.size;
    uint64_t at = body.at + with_pad(body.size);
    // The BODY is decoded after what stands behind it is read: kept (a
    // pipe's held, where it is small enough).
    pic.body_kept = in.keep(body.at, body.size, held_body_most);
    if (pic.body_kept.reach() < body.size) return;
    // Atari ST pictures may end their FORM at the end of an odd BODY and
    // carry their RAST chunks straight after it, outside the FORM, with or
    // without the pad byte: the five bytes that tell are kept to be read
    // again as the chunks'.
    kept_bytes next_kept;
    if (body.size % 2 && form_end == end) {
        next_kept = in.keep(end, 5);
        uint8_t next[5];
        const uint64_t got = in.read_at(end, next, sizeof next);
        const bool unpadded = got >= 4 && std::memcmp(next, "RAST", 4) == 0;
        const bool padded = got == 5 && std::memcmp(next + 1, "RAST", 4) == 0;
        if (!unpadded && !padded) return;
        // From there to the end of the file.
        at = unpadded ? end : end + 1;
        form_end = UINT64_MAX;
    }
    if (!in.rereadable()) {
        // What cannot be read again is read no further than the picture's
        // RAST records could reach, each in a chunk of its own, whatever
        // the FORM's size says: past that nothing read could change the
        // picture.
        const uint64_t most =
            uint64_t{pic.bmhd.h} * (raster_records::record_bytes + sizeof(my_chunk_header)) +
            sizeof(my_chunk_header);
        form_end = std::min(form_end, at + most);
    }
    if (form_end <= at) return;
    // Read a piece at a time by offset, the position the walk left at the
    // BODY staying where it is.
    const uint64_t from = at;
    input_window behind(in, from, form_end - from, 16 << 10);
    my_chunk_header chunk;
    raster_records raster(pic.bmhd.h);
    while (form_end - at >= sizeof chunk) {
        uint64_t count = 0;
        const uint8_t* header = behind.bytes_at(at - from, sizeof chunk, count);
        if (count < sizeof chunk) break;
        std::memcpy(&chunk, header, sizeof chunk);
        at += sizeof chunk;
        const uint64_t size = from_be32(chunk.size);
        // A chunk that runs past the FORM is read as far as the FORM goes.
        const uint64_t inside = std::min(size, form_end - at);
        if (is_id(chunk, "RAST")) {
            constexpr uint64_t record = raster_records::record_bytes;
            for (uint64_t used = 0; inside - used >= record; used += record) {
                const uint8_t* bytes = behind.bytes_at(at + used - from, record, count);
                if (count < record) break;
                raster.add(bytes);
            }
        }
        if (inside < size) break;
        at += with_pad(static_cast<uint32_t>(size));
        if (at >= form_end) break;
    }
    if (!raster.empty()) pic.raster = std::move(raster);
}
