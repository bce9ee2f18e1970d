// The BODY's reading, through a window over the input that moves forward a
// piece at a time, and its decoding: a plain copy, or ByteRun1 in which
// control byte 128 ends the data rather than being a no-op. The planar image
// is handed on a band of rows at a time.
#include "ilbm/body_decoder.h"

#include <algorithm>
#include <cstring>

#include "common/console_io.h"

namespace {

// What the decoder is given of the picture.
struct body_picture {
    const my_bitmap_header& bmhd;
    uint64_t pic_bytes;
    input_source& in;
    const body_bytes& body;
    uint64_t piece;
    runs_function fast_runs;  // the processor's kernel for runs, if any
};

// The most one ByteRun1 run takes: its control byte, 128 bytes of a literal,
// and the next control byte.
constexpr uint64_t longest_run = 130;

// The BODY's bytes as the decoder walks them, as far as `reach` bytes (all
// of them, or what was kept to be read twice). Where the input ends (it may
// be cut short, or shrink while it is read) the BODY is read only up to
// there; what follows reads as zero.
class body_reader {
  public:
    body_reader(const body_picture& pic, uint64_t reach)
        : size_(pic.body.size),
          reach_(reach),
          window_(pic.in, pic.body.at, reach, std::max(pic.piece, longest_run)) {}

    // Back to the BODY's first byte, for a second pass.
    void restart() { window_.restart(reach_); }

    // The bytes from BODY offset i (never before the last call's): count of
    // them, at least `want` unless the BODY or the input ends first; then
    // reach() tells how far the input reaches.
    const uint8_t* bytes_at(uint64_t i, uint64_t want, uint64_t& count) {
        return window_.bytes_at(i, want, count);
    }

    uint64_t size() const { return size_; }
    uint64_t reach() const { return window_.reach(); }

  private:
    uint64_t size_;
    uint64_t reach_;
    input_window window_;
};

// Receives the byte stream of the BODY and stores it in the planar image,
// which lives in a window of `band_bytes` planar bytes (`band_rows` picture
// rows) that is handed over whenever the stream moves past it and then
// cleared. Of every `row` stream bytes the first `plane_bytes` are stored
// and the rest (a mask plane row) dropped; nothing passes `limit`. Stream positions
// only grow, so every byte is stored at most once and zeros need no store.
struct plane_writer {
    uint64_t limit;
    uint64_t plane_bytes;
    uint64_t row;
    uint8_t* out;
    uint64_t band_bytes;
    uint32_t band_rows;
    uint32_t rows;
    band_receiver& receive;
    runs_function fast_runs;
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
        if (plane_bytes == row) {
            place(at, 0, n, put);
            at += n;
            stored += n;
            return fits;
        }
        for (uint64_t done = 0; done < n;) {
            const uint64_t r = at / row;
            const uint64_t c = at % row;
            uint64_t count;
            if (c < plane_bytes) {
                count = std::min(n - done, plane_bytes - c);
                place(r * plane_bytes + c, done, count, put);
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

    // Up to n bytes of a stream without mask rows, read from the input at
    // `from` on straight into the bands; the count that came, short where
    // the input ends.
    uint64_t read_into(input_source& in, uint64_t from, uint64_t n) {
        uint64_t done = 0;
        while (done < n) {
            while (at >= band_end()) hand_over();
            const uint64_t want = std::min(n - done, band_end() - at);
            const uint64_t got = in.read_at(from + done, out + (at - band_start), want);
            at += got;
            stored += got;
            done += got;
            if (got < want) break;
        }
        return done;
    }

    // Decodes whole runs from `bytes` on, while the run and the next control
    // byte lie among the `count` bytes and the run fits the band with bytes
    // to spare, and returns the bytes taken. None go this way while a mask
    // is being dropped. Runs are stored with 32 bytes and then 16-byte
    // stores (or by the processor's kernel), which may write up to 31 bytes
    // past the run; the next run overwrites them, and what is left past the
    // last one is cleared, so nothing beyond the stream stays set. Locals,
    // not members, carry the positions: every store could alias a member.
    uint64_t runs(const uint8_t* bytes, uint64_t count) {
        const uint64_t stop = std::min(limit, band_end());
        constexpr unsigned slack = 31;  // bytes a run's stores may reach past it
        if (plane_bytes != row || stop - at < 128 + slack || count < longest_run) return 0;
        uint8_t* const first = out + (at - band_start);
        uint8_t* const last = out + (stop - band_start) - (128 + slack);
        const uint8_t* from = bytes;
        const uint8_t* const from_last = bytes + count - longest_run;
        uint8_t* to = first;
        if (fast_runs) {
            const runs_end end = fast_runs(from, from_last, to, last);
            from = end.from;
            to = end.to;
        }
        while (to <= last && from <= from_last && *from != 128) {
            const unsigned n = *from;
            // Most runs are short: one 32-byte store holds them, and only
            // longer ones go round the loop.
            if (n < 128) {
                std::memcpy(to, from + 1, 32);
                for (unsigned k = 32; k <= n; k += 16) std::memcpy(to + k, from + 1 + k, 16);
                to += n + 1;
                from += n + 2;
            } else {
                uint8_t run[32];
                std::memset(run, from[1], sizeof run);
                std::memcpy(to, run, 32);
                for (unsigned k = 32; k < 257 - n; k += 16) std::memcpy(to + k, run, 16);
                to += 257 - n;
                from += 2;
            }
        }
        const auto made = static_cast<uint64_t>(to - first);
        at += made;
        stored += made;
        std::memset(to, 0, static_cast<size_t>(std::min<uint64_t>(slack, stop - at)));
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
    // As plane_writer::runs, counting, while the count stays within `most`.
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

template <class Out>
walk_end walk_byterun1(body_reader& body, Out& out) {
    const uint64_t size = body.size();
    uint64_t i = 0;
    if (size == 0) return {run_stop::none, 0};
    for (;;) {
        // Enough bytes for the longest run, unless the BODY or the file ends.
        uint64_t count;
        const uint8_t* bytes = body.bytes_at(i, longest_run, count);
        // A run whose control byte, data and following control byte all lie
        // in the BODY the input holds, and whose bytes fit the band's free bytes, needs
        // none of the checks of the general step below.
        if (const uint64_t taken = out.runs(bytes, std::min(count, size - i))) {
            i += taken;
            continue;
        }
        if (i >= body.reach()) {
            // The file ended inside the BODY, whose missing bytes are zero:
            // every pair left is a one-byte literal run of zero.
            const uint64_t left = size - i;
            if (!out.zeros(left / 2)) return {run_stop::full, i};
            return {left % 2 ? run_stop::body_size : run_stop::none, size};
        }
        const uint8_t n = bytes[0];
        ++i;
        // A control byte in the last place is not acted on, whatever it is.
        if (i >= size) return {run_stop::body_size, i};
        if (n < 128) {
            const uint64_t take = std::min<uint64_t>(n + 1u, size - i);
            if (!out.literal(bytes + 1, std::min(take, count - 1), take)) return {run_stop::full, i};
            i += take;
        } else if (n == 128) {
            return {run_stop::end_byte, i};
        } else {
            const uint8_t v = count > 1 ? bytes[1] : 0;
            ++i;
            if (!out.repeat(v, 257u - n)) return {run_stop::full, i};
        }
        if (i >= size) return {run_stop::none, i};
    }
}

// How the BODY's byte stream lies over the planar image: see plane_writer.
struct stream_layout {
    uint64_t limit;
    uint64_t plane_bytes;
    uint64_t row;
};

// Whether the picture may hold a mask plane, which the BODY's decoded
// length tells.
bool may_hold_mask(const my_bitmap_header& b) {
    return b.masking == 1 && plane_row_bytes(b.w) > 0 && b.h > 0;
}

// A BODY that must be counted before it is decoded (masked and packed) is
// read twice, so it is kept, as far as decoding can read: a run gives at
// least half as many bytes as it takes, so twice the planes with a mask row
// a row, and one longest run, are more than either pass takes. The rest of
// it is never read.
bool read_twice(const my_bitmap_header& b) {
    return may_hold_mask(b) && b.compression == 1;
}

uint64_t twice_read_bytes(const body_picture& pic) {
    const my_bitmap_header& b = pic.bmhd;
    const uint64_t with_mask = uint64_t(plane_row_bytes(b.w)) * (b.nPlanes + 1u) * b.h;
    return std::min<uint64_t>(pic.body.size, 2 * with_mask + longest_run);
}

// Prints the first lines and works out the layout. A mask plane follows the
// picture's planes in every row when the BODY holds more than the planes
// alone; the picture is then read as nPlanes + 1 plane rows a row and each
// mask row dropped. Counting a packed BODY reads it once more.
stream_layout announce(const body_picture& pic, body_reader& body, bool report) {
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
            layout.plane_bytes = plane_row * b.nPlanes;
            layout.limit = layout.row * b.h;
        }
    }
    if (report) print_line(b.compression == 0 ? "Not compressed!" : "Decompressing!");
    return layout;
}

// Decodes the whole BODY into the planes and reports how it went.
void fill(const body_picture& pic, body_reader& body, plane_writer& planes, bool report) {
    const uint64_t size = pic.body.size;
    if (pic.bmhd.compression == 0) {
        // The BODY is the planes as they are: as much of it as they take,
        // read into them where no mask rows lie between.
        const uint64_t n = std::min(size, planes.limit);
        if (planes.plane_bytes == planes.row) {
            const uint64_t got = planes.read_into(pic.in, pic.body.at, n);
            planes.zeros(n - got);
            planes.finish();
            return;
        }
        for (uint64_t i = 0; i < n;) {
            uint64_t count;
            const uint8_t* bytes = body.bytes_at(i, pic.piece, count);
            const uint64_t take = std::min(count, n - i);
            planes.literal(bytes, take, take);
            i += take;
            if (i >= body.reach()) {
                planes.zeros(n - i);
                break;
            }
        }
        planes.finish();
        return;
    }
    const walk_end end = walk_byterun1(body, planes);
    planes.finish();
    if (!report) return;
    if (end.stop == run_stop::end_byte) print_line("End byte found! ", end.read, " / ", size);
    if (end.stop == run_stop::body_size) print_line("Exit due to size ", end.read, " / ", size);
    print_line("Uncompressed bytes ", planes.stored, " should be near ", pic.pic_bytes);
}

// Decodes in bands of `band_bytes` planar bytes, `band_rows` rows.
void decode_bands(const body_picture& pic, band_receiver& receive, uint64_t band_bytes, uint32_t band_rows,
                  bool report) {
    const bool twice = read_twice(pic.bmhd);
    const kept_bytes kept = twice ? pic.in.keep(pic.body.at, twice_read_bytes(pic)) : kept_bytes();
    body_reader body(pic, twice ? kept.reach() : pic.body.size);
    const stream_layout layout = announce(pic, body, report);
    plane_writer planes{layout.limit, layout.plane_bytes, layout.row, receive.room(band_bytes),
                        band_bytes,   band_rows,          pic.bmhd.h, receive,
                        pic.fast_runs};
    fill(pic, body, planes, report);
}

}  // namespace

void decode_body(const my_bitmap_header& bmhd, uint64_t pic_bytes, input_source& in, const body_bytes& body,
                 band_receiver& receive, uint32_t band_rows, bool report, uint64_t piece,
                 const kernel_set& kernels) {
    const uint32_t h = bmhd.h;
    const uint32_t rows = std::clamp(band_rows, 1u, std::max(h, 1u));
    const uint64_t planar_row = uint64_t(plane_row_bytes(bmhd.w)) * bmhd.nPlanes;
    // A picture of no rows has no band.
    decode_bands({bmhd, pic_bytes, in, body, piece, kernels.runs}, receive, planar_row * std::min(rows, h),
                 rows, report);
}
