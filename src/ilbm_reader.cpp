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

// Colours from a colour map's bytes (red, green, blue), `count` of them.
void set_colours(const uint8_t* bytes, uint32_t count) {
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
    set_colours(bytes, count);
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
    std::vector<uint8_t> cmyk;  // a CMYK chunk's colours, as a colour map's bytes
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
            if (!colour_map && !cmyk.empty())
                set_colours(cmyk.data(), static_cast<uint32_t>(cmyk.size() / 3));
            else if (!colour_map)
                grey_ramp(pic.bmhd);
            pic.body.size = chunk.size;
            // The BODY is read as it is decoded: a regular file's from its
            // place, a pipe's as it comes.
            pic.body.file = &in;
            if (is_regular_file(in))
                pic.body.at = file_position(in);
            else
                pic.body.once = true;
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
            if (!read_colour_chunk(in, chunk, pic, cmyk)) skip_forward(in, with_pad(chunk.size));
        }
    }
    return pic;
}

// --- BODY decoding ---------------------------------------------------------

namespace {

// The most one ByteRun1 run takes: its control byte, 128 bytes of a literal,
// and the next control byte.
constexpr uint64_t longest_run = 130;

// The BODY's bytes as the decoder walks them: a window that moves forward
// over the input, read in pieces, or the bytes read whole during the walk.
// Where the file ends (it may be cut short, or shrink while it is read) the
// BODY is held only up to there; what follows reads as zero.
class body_reader {
  public:
    explicit body_reader(const body_bytes& body) : body_(body) { restart(); }

    // Back to the BODY's first byte, for a second pass.
    void restart() {
        start_ = 0;
        if (!body_.file) {
            data_ = body_.held.data;
            length_ = body_.held.length;
            held_ = length_;
            return;
        }
        length_ = 0;
        held_ = body_.size;
        positioned_ = false;
    }

    // The bytes from BODY offset i (never before the last call's): count of
    // them, at least `want` unless the BODY or the file ends first; then
    // held() tells how far the file reaches.
    const uint8_t* bytes_at(uint64_t i, uint64_t want, uint64_t& count) {
        uint64_t end = start_ + length_;
        if (body_.file && end - std::min(i, end) < want && end < held_) {
            slide(i);
            end = start_ + length_;
        }
        count = end - std::min(i, end);
        return data_ + (std::min(i, end) - start_);
    }

    uint64_t size() const { return body_.size; }
    uint64_t held() const { return held_; }

  private:
    // Keeps the bytes from i on and reads the file's next piece behind them.
    void slide(uint64_t i) {
        if (!positioned_) {
            if (!window_.data)
                window_ = new_byte_buffer(std::min<uint64_t>(std::max(body_.piece, longest_run), body_.size));
            data_ = window_.data;
            if (!body_.once) seek_to(*body_.file, body_.at);
            positioned_ = true;
        }
        const uint64_t from = std::min(i, start_ + length_);
        length_ = start_ + length_ - from;
        if (length_) std::memmove(window_.data, window_.data + (from - start_), static_cast<size_t>(length_));
        start_ = from;
        const uint64_t ask = std::min(window_.length - length_, held_ - (start_ + length_));
        const uint64_t got = read_bytes(*body_.file, window_.data + length_, ask);
        length_ += got;
        if (got < ask) held_ = start_ + length_;
    }

    const body_bytes& body_;
    byte_buffer window_;
    const uint8_t* data_ = nullptr;
    uint64_t start_ = 0;   // BODY offset of data_[0]
    uint64_t length_ = 0;  // bytes at data_
    uint64_t held_ = 0;    // BODY bytes the file holds, as far as known
    bool positioned_ = false;
};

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
        if (next_row < rows) out = receive.room(band_bytes);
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

    // n bytes, of which the first `real` are at `bytes` and the rest zero.
    bool literal(const uint8_t* bytes, uint64_t real, uint64_t n) {
        return emit(n, [&](uint8_t* to, uint64_t from, uint64_t count) {
            if (from >= real) return;
            std::memcpy(to, bytes + from, static_cast<size_t>(std::min(count, real - from)));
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

    // Decodes whole runs from `bytes` on, while the run and the next control
    // byte lie among the `count` bytes and the run fits the band with room
    // to spare, and returns the bytes taken. None go this way while a mask
    // is being dropped. Runs are stored in whole 16-byte pieces, which may
    // write up to 15 bytes past the run; the next run overwrites them, and
    // what is left past the last one is cleared, so nothing beyond the
    // stream stays set. Locals, not members, carry the positions: every
    // store could alias a member.
    uint64_t runs(const uint8_t* bytes, uint64_t count) {
        const uint64_t stop = std::min(limit, band_end());
        if (keep != row || stop - at < 128 + 16 || count < longest_run) return 0;
        uint8_t* const first = out + (at - band_start);
        uint8_t* const last = out + (stop - band_start) - (128 + 16);
        const uint8_t* from = bytes;
        const uint8_t* const from_last = bytes + count - longest_run;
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
    bool literal(const uint8_t*, uint64_t, uint64_t n) { return add(n); }
    bool repeat(uint8_t, uint64_t n) { return add(n); }
    bool zeros(uint64_t n) { return add(n); }
    // As plane_sink::runs, counting, while the count stays within `most`.
    uint64_t runs(const uint8_t* bytes, uint64_t n) {
        uint64_t i = 0;
        if (n < longest_run) return 0;
        while (i <= n - longest_run && count + 128 <= most && bytes[i] != 128) {
            const unsigned c = bytes[i];
            count += c < 128 ? c + 1 : 257 - c;
            i += c < 128 ? c + 2 : 2;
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
walk_end walk_byterun1(body_reader& body, Sink& sink) {
    const uint64_t size = body.size();
    uint64_t i = 0;
    if (size == 0) return {run_stop::none, 0};
    for (;;) {
        // Enough bytes for the longest run, unless the BODY or the file ends.
        uint64_t count;
        const uint8_t* bytes = body.bytes_at(i, longest_run, count);
        // A run whose control byte, data and following control byte all lie
        // in the held BODY, and whose bytes fit the sink's free room, needs
        // none of the checks of the general step below.
        if (const uint64_t taken = sink.runs(bytes, std::min(count, size - i))) {
            i += taken;
            continue;
        }
        if (i >= body.held()) {
            // The file ended inside the BODY, whose missing bytes are zero:
            // every pair left is a one-byte literal run of zero.
            const uint64_t left = size - i;
            if (!sink.zeros(left / 2)) return {run_stop::full, i};
            return {left % 2 ? run_stop::body_size : run_stop::none, size};
        }
        const uint8_t n = bytes[0];
        ++i;
        // A control byte in the last place is not acted on, whatever it is.
        if (i >= size) return {run_stop::body_size, i};
        if (n < 128) {
            const uint64_t take = std::min<uint64_t>(n + 1u, size - i);
            if (!sink.literal(bytes + 1, std::min(take, count - 1), take)) return {run_stop::full, i};
            i += take;
        } else if (n == 128) {
            return {run_stop::end_byte, i};
        } else {
            const uint8_t v = count > 1 ? bytes[1] : 0;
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

// Whether the picture may hold a mask plane, which the BODY's decoded
// length tells.
bool may_hold_mask(const my_bitmap_header& b) {
    return b.masking == 1 && plane_row_bytes(b.w) > 0 && b.h > 0;
}

// A pipe's BODY that must be counted before it is decoded (masked and
// packed) is held, as far as decoding can read: a run gives at least half
// as many bytes as it takes, so twice the planes with a mask row a row, and
// one longest run, are more than either pass takes. The rest of it is never
// read.
void hold_counted_body(picture& pic) {
    const my_bitmap_header& b = pic.bmhd;
    body_bytes& body = pic.body;
    if (!body.once || !may_hold_mask(b) || b.compression != 1) return;
    const uint64_t with_mask = uint64_t(plane_row_bytes(b.w)) * (b.nPlanes + 1u) * b.h;
    body.held = read_up_to(*body.file, std::min<uint64_t>(body.size, 2 * with_mask + longest_run));
    body.file = nullptr;
}

// Prints the first lines and works out the layout. A mask plane follows the
// picture's planes in every row when the BODY holds more than the planes
// alone; the picture is then read as nPlanes + 1 plane rows a row and each
// mask row dropped. Counting a packed BODY reads it once more.
stream_layout announce(const picture& pic, body_reader& body, bool report) {
    const my_bitmap_header& b = pic.bmhd;
    if (report) print_line("Converting...");
    stream_layout layout{pic.pic_bytes, pic.pic_bytes, pic.pic_bytes};
    const uint64_t plane_row = uint64_t(plane_row_bytes(b.w));
    if (may_hold_mask(b)) {
        uint64_t length = pic.body.size;
        if (b.compression == 1) {
            length_counter counter{pic.pic_bytes};
            walk_byterun1(body, counter);
            length = counter.count;
            body.restart();
        }
        if (length > pic.pic_bytes) {
            layout.row = plane_row * (b.nPlanes + 1u);
            layout.keep = plane_row * b.nPlanes;
            layout.limit = layout.row * b.h;
        }
    }
    if (report) print_line(b.compression == 0 ? "Not compressed!" : "Decompressing!");
    return layout;
}

// Decodes the whole BODY into the sink and reports how it went.
void fill(const picture& pic, body_reader& body, plane_sink& sink, bool report) {
    const uint64_t size = pic.body.size;
    if (pic.bmhd.compression == 0) {
        // The BODY is the planes as they are: as much of it as they take.
        const uint64_t n = std::min(size, sink.limit);
        for (uint64_t i = 0; i < n;) {
            uint64_t count;
            const uint8_t* bytes = body.bytes_at(i, pic.body.piece, count);
            const uint64_t take = std::min(count, n - i);
            sink.literal(bytes, take, take);
            i += take;
            if (i >= body.held()) {
                sink.zeros(n - i);
                break;
            }
        }
        sink.finish();
        return;
    }
    const walk_end end = walk_byterun1(body, sink);
    sink.finish();
    if (!report) return;
    if (end.stop == run_stop::end_byte) print_line("End byte found! ", end.read, " / ", size);
    if (end.stop == run_stop::body_size) print_line("Exit due to size ", end.read, " / ", size);
    print_line("Uncompressed bytes ", sink.stored, " should be near ", pic.pic_bytes);
}

// Gives the whole planar image as one band's room.
class whole_image final : public band_receiver {
  public:
    uint8_t* room(uint64_t bytes) override {
        planes = new_byte_buffer(bytes);
        return planes.data;
    }
    void take(const uint8_t*, uint32_t, uint32_t) override {}

    byte_buffer planes;
};

// Decodes in bands of `band_bytes` planar bytes, `band_rows` rows.
void decode_bands(picture& pic, band_receiver& receive, uint64_t band_bytes, uint32_t band_rows,
                  bool report) {
    hold_counted_body(pic);
    body_reader body(pic.body);
    const stream_layout layout = announce(pic, body, report);
    plane_sink sink{layout.limit, layout.keep, layout.row, receive.room(band_bytes),
                    band_bytes,   band_rows,   pic.bmhd.h, receive};
    fill(pic, body, sink, report);
}

}  // namespace

uint8_t* band_receiver::room(uint64_t bytes) {
    if (room_.length != bytes)
        room_ = new_byte_buffer(bytes);
    else if (bytes)
        std::memset(room_.data, 0, static_cast<size_t>(bytes));
    return room_.data;
}

void decode_body(picture& pic, band_receiver& receive, uint32_t band_rows, bool report) {
    const uint32_t h = pic.bmhd.h;
    const uint32_t rows = std::clamp(band_rows, 1u, std::max(h, 1u));
    const uint64_t planar_row = uint64_t(plane_row_bytes(pic.bmhd.w)) * pic.bmhd.nPlanes;
    // A picture of no rows has no band.
    decode_bands(pic, receive, planar_row * std::min(rows, h), rows, report);
}

byte_buffer decode_body(picture& pic) {
    // One band of every row: its room is the whole planar image.
    whole_image image;
    decode_bands(pic, image, pic.pic_bytes, pic.bmhd.h, true);
    return std::move(image.planes);
}
