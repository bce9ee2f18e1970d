// The chunk walk (BMHD, CAMG, CMAP, BODY, everything else skipped) and the
// BODY decoder: a plain copy, or ByteRun1 in which control byte 128 ends the
// data rather than being a no-op.
#include "ilbm_reader.h"

#include <algorithm>
#include <cstring>

rgb palette[256];
bool ham;
bool ehb;

namespace {

// The half-bright colours the colour maps read so far would have made, from
// entry 32 up to half_bright_end, kept whether or not the mode is known yet:
// paint programs often write the CAMG chunk after the CMAP chunk, and the
// format fixes no order.
rgb half_bright[256];
uint32_t half_bright_end = 32;

}  // namespace

void reset_program_state() {
    std::memset(palette, 0, sizeof palette);
    ham = false;
    ehb = false;
    std::memset(half_bright, 0, sizeof half_bright);
    half_bright_end = 32;
}

int32_t plane_row_bytes(int32_t width) {
    if (width <= 0) return 0;
    const int64_t groups = (int64_t{width} + 7) / 8;
    return static_cast<int32_t>(groups + (groups & 1));
}

namespace {

bool is_id(const my_chunk_header& chunk, const char* id) {
    return std::memcmp(chunk.id, id, 4) == 0;
}

uint64_t with_pad(uint32_t size) {
    return uint64_t{size} + (size & 1);
}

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

void read_camg(opened_file& in) {
    print_line("Loading CAMG");
    uint32_t camg = 0;
    read_raw(in, camg);
    camg = from_be32(camg);
    if (camg & 0x80) {
        print_line("--> Extra Half Bright");
        ehb = true;
        // The palette ends as if this chunk had come before every colour map.
        std::copy(half_bright + 32, half_bright + half_bright_end, palette + 32);
    }
    if (camg & 0x800) {
        print_line("--> Hold And Modify (HAM)");
        ham = true;
    }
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

    const uint32_t set = std::min<uint32_t>(count, 256);
    for (uint32_t i = 0; i < set; ++i) palette[i] = {bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]};
    // Half-bright colours are halved from the chunk's own bytes, never from
    // entries just set, and go over the chunk's own colours from 32 on.
    const uint32_t halved = std::min<uint32_t>(count, 256 - 32);
    for (uint32_t k = 0; k < halved; ++k)
        half_bright[k + 32] = {static_cast<uint8_t>(bytes[3 * k] >> 1),
                               static_cast<uint8_t>(bytes[3 * k + 1] >> 1),
                               static_cast<uint8_t>(bytes[3 * k + 2] >> 1)};
    half_bright_end = std::max(half_bright_end, 32 + halved);
    if (ehb) std::copy(half_bright + 32, half_bright + 32 + halved, palette + 32);
}

// A picture without a colour map shows its indices as a ramp of greys from
// black to white, as other decoders do. HAM pictures keep the black palette
// and true colour needs none.
void grey_ramp(const my_bitmap_header& b) {
    if (ham || b.nPlanes == 0 || b.nPlanes >= 24) return;
    const uint32_t levels = 1u << std::min<uint32_t>(b.nPlanes, 8);
    for (uint32_t i = 0; i < levels; ++i) {
        const auto grey = static_cast<uint8_t>(i * 255 / (levels - 1));
        palette[i] = {grey, grey, grey};
    }
}

}  // namespace

picture read_chunks(opened_file& in) {
    picture pic;
    bool colour_map = false;
    my_chunk_header chunk;
    std::memset(chunk.id, 0xFF, sizeof chunk.id);
    chunk.size = 0;
    while (!pic.body_loaded) {
        // The walk's only other way out: the file ends before a whole header.
        if (read_bytes(in, &chunk, sizeof chunk) < sizeof chunk) break;
        chunk.size = from_be32(chunk.size);
        if (is_id(chunk, "BMHD")) {
            read_bmhd(in, pic);
        } else if (is_id(chunk, "BODY")) {
            print_line("Loading BODY");
            if (!colour_map) grey_ramp(pic.bmhd);
            pic.body.size = chunk.size;
            pic.body.held = read_up_to(in, chunk.size);
            pic.body_loaded = true;
        } else if (is_id(chunk, "CAMG")) {
            read_camg(in);
        } else if (is_id(chunk, "CMAP")) {
            read_cmap(in, chunk.size);
            colour_map = true;
        } else {
            chunk_id id;
            std::memcpy(id.bytes, chunk.id, sizeof id.bytes);
            print_line("Unknown Chunk! ", id);
            skip_forward(in, with_pad(chunk.size));
        }
    }
    return pic;
}

// --- BODY decoding ---------------------------------------------------------

namespace {

// Receives the byte stream of the BODY and stores it in the planar image,
// which lives in a window of `band_bytes` planar bytes (`band_rows` picture
// rows) that is handed over whenever the stream moves past it and then
// cleared. Of every `row` stream bytes the first `keep` are stored and the
// rest (a mask plane row) dropped; nothing passes `limit`. Stream positions
// only grow, so every byte is stored at most once and zeros need no store.
struct plane_sink {
    uint64_t limit;
    uint64_t keep;
    uint64_t row;
    uint8_t* out;
    uint64_t band_bytes;
    uint32_t band_rows;
    uint32_t rows;
    band_receiver& receive;
    uint64_t at = 0;
    uint64_t stored = 0;
    uint64_t band_start = 0;  // planar offset of out[0]
    uint32_t next_row = 0;    // picture row of out[0]

    uint64_t band_end() const { return band_start + band_bytes; }

    void hand_over() {
        const uint32_t count = std::min(band_rows, rows - next_row);
        receive.take(out, next_row, count);
        next_row += count;
        band_start += band_bytes;
        if (next_row < rows) std::memset(out, 0, static_cast<size_t>(band_bytes));
    }

    // Hands over the rest of the picture, rows the stream never reached
    // included.
    void finish() {
        while (next_row < rows) hand_over();
    }

    // put(destination, offset in the run, count) for `count` planar bytes
    // from planar offset `to`, split where a band ends. Offsets stay below
    // the planes' size, so a band holding `to` always comes.
    template <class Put>
    void place(uint64_t to, uint64_t from, uint64_t count, Put& put) {
        while (count) {
            while (to >= band_end()) hand_over();
            const uint64_t n = std::min(count, band_end() - to);
            put(out + (to - band_start), from, n);
            to += n;
            from += n;
            count -= n;
        }
    }

    // put as above. False when the run did not fit and the stream must stop.
    template <class Put>
    bool emit(uint64_t n, Put&& put) {
        const bool fits = n <= limit - at;
        if (!fits) n = limit - at;
        if (keep == row) {
            place(at, 0, n, put);
            at += n;
            stored += n;
            return fits;
        }
        for (uint64_t done = 0; done < n;) {
            const uint64_t r = at / row;
            const uint64_t c = at % row;
            uint64_t count;
            if (c < keep) {
                count = std::min(n - done, keep - c);
                place(r * keep + c, done, count, put);
                stored += count;
            } else {
                count = std::min(n - done, row - c);
            }
            at += count;
            done += count;
        }
        return fits;
    }

    bool literal(const body_bytes& body, uint64_t start, uint64_t n) {
        return emit(n, [&](uint8_t* to, uint64_t from, uint64_t count) {
            const uint64_t src = start + from;
            if (src >= body.held.length) return;
            const uint64_t real = std::min(count, body.held.length - src);
            std::memcpy(to, body.held.data + src, static_cast<size_t>(real));
        });
    }

    bool repeat(uint8_t v, uint64_t n) {
        return emit(n, [&](uint8_t* to, uint64_t, uint64_t count) {
            if (v) std::memset(to, v, static_cast<size_t>(count));
        });
    }

    bool zeros(uint64_t n) {
        return emit(n, [](uint8_t*, uint64_t, uint64_t) {});
    }

    // Decodes whole runs from bytes[i] on, while the run and the next
    // control byte lie before bytes[end] and the run fits the band with room
    // to spare, and returns where it stopped. None go this way while a mask
    // is being dropped. Runs are stored in whole 16-byte pieces, which may
    // write up to 15 bytes past the run; the next run overwrites them, and
    // what is left past the last one is cleared, so nothing beyond the
    // stream stays set. Locals, not members, carry the positions: every
    // store could alias a member.
    uint64_t runs(const uint8_t* bytes, uint64_t i, uint64_t end) {
        const uint64_t stop = std::min(limit, band_end());
        if (keep != row || stop - at < 128 + 16 || i + 130 > end) return i;
        uint8_t* const first = out + (at - band_start);
        uint8_t* const last = out + (stop - band_start) - (128 + 16);
        const uint8_t* from = bytes + i;
        const uint8_t* const from_last = bytes + end - 130;
        uint8_t* to = first;
        while (to <= last && from <= from_last && *from != 128) {
            const unsigned n = *from;
            if (n < 128) {
                for (unsigned k = 0; k <= n; k += 16) std::memcpy(to + k, from + 1 + k, 16);
                to += n + 1;
                from += n + 2;
            } else {
                uint8_t piece[16];
                std::memset(piece, from[1], sizeof piece);
                for (unsigned k = 0; k < 257 - n; k += 16) std::memcpy(to + k, piece, 16);
                to += 257 - n;
                from += 2;
            }
        }
        const auto made = static_cast<uint64_t>(to - first);
        at += made;
        stored += made;
        std::memset(to, 0, static_cast<size_t>(std::min<uint64_t>(15, stop - at)));
        return static_cast<uint64_t>(from - bytes);
    }
};

// Counts the bytes a ByteRun1 stream decodes to, stopping once past `most`.
struct length_counter {
    uint64_t most;
    uint64_t count = 0;

    bool add(uint64_t n) {
        count += n;
        return count <= most;
    }
    bool literal(const body_bytes&, uint64_t, uint64_t n) { return add(n); }
    bool repeat(uint8_t, uint64_t n) { return add(n); }
    bool zeros(uint64_t n) { return add(n); }
    // As plane_sink::runs, counting, while the count stays within `most`.
    uint64_t runs(const uint8_t* bytes, uint64_t i, uint64_t end) {
        if (end < 130) return i;
        while (i <= end - 130 && count + 128 <= most && bytes[i] != 128) {
            const unsigned n = bytes[i];
            count += n < 128 ? n + 1 : 257 - n;
            i += n < 128 ? n + 2 : 2;
        }
        return i;
    }
};

// How a ByteRun1 walk over a BODY ended.
enum class run_stop { none, end_byte, body_size, full };

struct walk_end {
    run_stop stop;
    uint64_t read;  // BODY bytes taken
};

template <class Sink>
walk_end walk_byterun1(const body_bytes& body, Sink& sink) {
    const uint64_t size = body.size;
    const uint64_t held = body.held.length;
    const uint8_t* bytes = body.held.data;
    uint64_t i = 0;
    if (size == 0) return {run_stop::none, 0};
    // A run whose control byte, data and following control byte all lie in
    // the held BODY, and whose bytes fit the sink's free room, needs none of
    // the checks of the general step below.
    const uint64_t checked = std::min(held, uint64_t{size});
    for (;;) {
        i = sink.runs(bytes, i, checked);
        if (i >= held) {
            // The file ended inside the BODY, whose missing bytes are zero:
            // every pair left is a one-byte literal run of zero.
            const uint64_t left = size - i;
            if (!sink.zeros(left / 2)) return {run_stop::full, i};
            return {left % 2 ? run_stop::body_size : run_stop::none, size};
        }
        const uint8_t n = bytes[i++];
        // A control byte in the last place is not acted on, whatever it is.
        if (i >= size) return {run_stop::body_size, i};
        if (n < 128) {
            const uint64_t take = std::min<uint64_t>(n + 1u, size - i);
            if (!sink.literal(body, i, take)) return {run_stop::full, i};
            i += take;
        } else if (n == 128) {
            return {run_stop::end_byte, i};
        } else {
            const uint8_t v = i < held ? bytes[i] : 0;
            ++i;
            if (!sink.repeat(v, 257u - n)) return {run_stop::full, i};
        }
        if (i >= size) return {run_stop::none, i};
    }
}

// How the BODY's byte stream lies over the planar image: see plane_sink.
struct stream_layout {
    uint64_t limit;
    uint64_t keep;
    uint64_t row;
};

// Prints the first lines and works out the layout. A mask plane follows the
// picture's planes in every row when the BODY holds more than the planes
// alone; the picture is then read as nPlanes + 1 plane rows a row and each
// mask row dropped.
stream_layout announce(const picture& pic) {
    const my_bitmap_header& b = pic.bmhd;
    print_line("Converting...");
    stream_layout layout{pic.pic_bytes, pic.pic_bytes, pic.pic_bytes};
    const uint64_t plane_row = uint64_t(plane_row_bytes(b.w));
    if (b.masking == 1 && plane_row > 0 && b.h > 0) {
        uint64_t length = pic.body.size;
        if (b.compression == 1) {
            length_counter counter{pic.pic_bytes};
            walk_byterun1(pic.body, counter);
            length = counter.count;
        }
        if (length > pic.pic_bytes) {
            layout.row = plane_row * (b.nPlanes + 1u);
            layout.keep = plane_row * b.nPlanes;
            layout.limit = layout.row * b.h;
        }
    }
    print_line(b.compression == 0 ? "Not compressed!" : "Decompressing!");
    return layout;
}

// The usual plain BODY already is the planar image.
bool is_planar_image(const picture& pic, const stream_layout& layout) {
    return pic.bmhd.compression == 0 && layout.keep == layout.row && pic.body.held.length == pic.pic_bytes;
}

// Decodes the whole BODY into the sink and reports how it went.
void fill(const picture& pic, plane_sink& sink) {
    const body_bytes& body = pic.body;
    if (pic.bmhd.compression == 0) {
        sink.literal(body, 0, std::min<uint64_t>(body.size, sink.limit));
        sink.finish();
        return;
    }
    const walk_end end = walk_byterun1(body, sink);
    sink.finish();
    if (end.stop == run_stop::end_byte) print_line("End byte found! ", end.read, " / ", body.size);
    if (end.stop == run_stop::body_size) print_line("Exit due to size ", end.read, " / ", body.size);
    print_line("Uncompressed bytes ", sink.stored, " should be near ", pic.pic_bytes);
}

class no_receiver final : public band_receiver {
  public:
    void take(const uint8_t*, uint32_t, uint32_t) override {}
};

}  // namespace

byte_buffer decode_body(picture& pic) {
    const stream_layout layout = announce(pic);
    if (is_planar_image(pic, layout)) return std::move(pic.body.held);
    byte_buffer planes = new_byte_buffer(pic.pic_bytes);
    no_receiver none;
    plane_sink sink{layout.limit,  layout.keep, layout.row, planes.data,
                    pic.pic_bytes, pic.bmhd.h,  pic.bmhd.h, none};
    fill(pic, sink);
    return planes;
}

void decode_body(picture& pic, band_receiver& receive, uint64_t band_bytes) {
    const stream_layout layout = announce(pic);
    const uint32_t h = pic.bmhd.h;
    if (is_planar_image(pic, layout)) {
        if (h) receive.take(pic.body.held.data, 0, h);
        return;
    }
    const uint64_t planar_row = uint64_t(plane_row_bytes(pic.bmhd.w)) * pic.bmhd.nPlanes;
    const uint32_t rows =
        planar_row ? static_cast<uint32_t>(std::clamp<uint64_t>(band_bytes / planar_row, 1, std::max(h, 1u)))
                   : h;
    byte_buffer window = new_byte_buffer(planar_row * rows);
    plane_sink sink{layout.limit, layout.keep, layout.row, window.data, planar_row * rows, rows, h, receive};
    fill(pic, sink);
}
