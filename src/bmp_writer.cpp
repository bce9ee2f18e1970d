// Uncompressed 24-bit BMP: a 14-byte file header, a 40-byte info header and
// bottom-up rows. bfSize and biSizeImage are left 0, as the format allows
// for uncompressed pictures.
//
// The file under the output's name is created only once the picture is
// done, so that a refused or failed conversion leaves an existing file as it
// was. Until then the rows go either into one pixel buffer, or, streamed,
// into an unnamed file in the output's folder: each band at its place as soon
// as it is converted, written by a second thread while the next is
// converted, so that only a few bands are ever held. At the end the unnamed
// file is linked under the name; where the name exists (a file, a link, a
// folder) it is opened with "wb" as ever, which keeps its inode, owner and
// links, and the pixels are copied into it.
#include "bmp_writer.h"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "console_io.h"
#include "pixel_convert.h"
#include "platform.h"

namespace {

constexpr uint64_t headers_bytes = sizeof(my_bmp_header) + sizeof(my_bmp_info);
// Slots in flight: one being filled, the others waiting to be written.
constexpr int slots = 3;
// Bytes written with one call, as a rule: large enough that the calls cost
// little, small enough that the slots stay in the processor's cache.
constexpr uint64_t slot_target = 256 << 10;
// Pictures smaller than this are written without a second thread.
constexpr uint64_t threaded_from = 2 << 20;

std::string folder_of(const std::string& name) {
    const size_t slash = name.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

void fill_headers(bmp_output& out, const my_bitmap_header& bmhd) {
    std::memset(&out.header, 0, sizeof out.header);
    out.header.bfType[0] = 'B';
    out.header.bfType[1] = 'M';
    out.header.bfOffBits = to_le32(headers_bytes);

    std::memset(&out.info, 0, sizeof out.info);
    out.info.biSize = to_le32(sizeof(my_bmp_info));
    out.info.biWidth = static_cast<int32_t>(to_le32(bmhd.w));
    out.info.biHeight = static_cast<int32_t>(to_le32(bmhd.h));
    out.info.biPlanes = to_le16(1);
    out.info.biBitCount = to_le16(24);
}

// Opened only now, so that nothing before leaves a file behind.
void write_headers_and(const bmp_output& out, const byte_buffer& pixels) {
    opened_file file = open_file(out.name, "wb");
    print_line("Saving as ", out.name, "...");
    write_raw(file, out.header, "my_bmp_header");
    write_raw(file, out.info, "my_bmp_info");
    write_raw(file, pixels);
    close_file(file);
}

// Waits for `ready`, which `changes` changing may bring about.
template <class Ready>
void wait_until(std::atomic<uint64_t>& changes, Ready ready) {
    for (;;) {
        const uint64_t seen = changes.load(std::memory_order_acquire);
        if (ready()) return;
        changes.wait(seen, std::memory_order_acquire);
    }
}

}  // namespace

// The unnamed file and the rows on their way into it. Bands are gathered in
// slots of about slot_bytes, each written with one call, so that the second
// thread wakes once a slot rather than once a band. A failed write is noted,
// never raised: the writer may be the second thread, and a failure is
// reported where a single thread would meet it, when the file is named.
struct band_file {
    static constexpr uint64_t stop_bit = uint64_t{1} << 63;

    int file;
    uint64_t slot_bytes;  // at least a band
    byte_buffer space;    // the slots, one after the other
    uint64_t slot_count = 1;
    // The file's bytes from low to high of slot n % slot_count lie at its
    // end; bands come to descending offsets, so a slot fills from the end.
    uint64_t lows[slots] = {};
    uint64_t highs[slots] = {};
    uint64_t filling = 0;              // the slot being filled
    bool open = false;                 // and whether it holds a band yet
    std::atomic<uint64_t> handed{0};   // slots handed to the writer, and stop_bit
    std::atomic<uint64_t> written{0};  // slots the writer is done with
    std::thread writer;

    bool headers_written = false;
    int error = 0;                         // errno of the first failed pixel write
    uint64_t pixels_written = UINT64_MAX;  // pixel bytes from the start written, if not all

    band_file(int f, uint64_t slot) : file(f), slot_bytes(slot) {}

    ~band_file() {
        stop();
        if (file >= 0) platform_close(file);
    }

    // Writes until done; the count written when it fails.
    uint64_t write_at_offset(const uint8_t* data, uint64_t n, uint64_t offset, int& failure) {
        uint64_t done = 0;
        while (done < n) {
            const int64_t wrote = platform_write_at(file, data + done, n - done, offset + done);
            if (wrote <= 0) {
                failure = wrote < 0 ? errno : EIO;
                break;
            }
            done += static_cast<uint64_t>(wrote);
        }
        return done;
    }

    uint8_t* slot_end(uint64_t n) { return space.data + (n % slot_count + 1) * slot_bytes; }

    // Slots go to descending offsets, so what lies below the lowest
    // failure is all written.
    void write_slot(uint64_t n) {
        const uint64_t k = n % slot_count;
        const uint64_t length = highs[k] - lows[k];
        int failure = 0;
        const uint64_t done = write_at_offset(slot_end(n) - length, length, lows[k], failure);
        if (!failure) return;
        if (!error) error = failure;
        pixels_written = std::min(pixels_written, lows[k] + done - headers_bytes);
    }

    // With a second thread the slots are written while the next are
    // filled; without one, as they fill.
    void start(bool threaded) {
        if (threaded) {
            try {
                writer = std::thread([this] { write_slots(); });
                slot_count = slots;
                platform_keep_apart(writer);
            } catch (const std::system_error&) {
            }
        }
        space = new_byte_buffer(slot_count * slot_bytes);
    }

    void write_slots() {
        for (uint64_t n = 0;; ++n) {
            wait_until(handed, [&] { return handed.load(std::memory_order_acquire) != n; });
            if ((handed.load(std::memory_order_acquire) & ~stop_bit) == n) return;
            write_slot(n);
            written.store(n + 1, std::memory_order_release);
            written.notify_one();
        }
    }

    void hand_over() {
        if (!open) return;
        open = false;
        if (!writer.joinable()) write_slot(filling);
        handed.store(++filling, std::memory_order_release);
        handed.notify_one();
    }

    // Room for the file's bytes from offset to offset + length.
    uint8_t* band(uint64_t offset, uint64_t length) {
        uint64_t k = filling % slot_count;
        if (open && (offset + length != lows[k] || highs[k] - offset > slot_bytes)) hand_over();
        if (!open) {
            if (writer.joinable())
                wait_until(written,
                           [&] { return filling - written.load(std::memory_order_acquire) < slot_count; });
            k = filling % slot_count;
            highs[k] = offset + length;
            open = true;
        }
        lows[k] = offset;
        return slot_end(filling) - (highs[k] - offset);
    }

    // Waits until every band is written or has failed.
    void stop() {
        hand_over();
        if (!writer.joinable()) return;
        handed.fetch_or(stop_bit, std::memory_order_release);
        handed.notify_one();
        writer.join();
        platform_end_apart();
    }
};

bmp_output::bmp_output() = default;
bmp_output::bmp_output(bmp_output&&) noexcept = default;
bmp_output::~bmp_output() = default;

bmp_output start_bmp(const my_bitmap_header& bmhd, const std::string& input_name, bool may_stream) {
    bmp_output out;
    out.name = input_name + ".bmp";
    fill_headers(out, bmhd);
    out.row_bytes = uint64_t(bmp_row_bytes(bmhd.w));
    out.height = bmhd.h;
    if (may_stream) out.folder = folder_of(out.name);
    return out;
}

uint8_t* bmp_band(bmp_output& out, uint32_t first, uint32_t rows) {
    const uint64_t pixel_bytes = out.row_bytes * out.height;
    if (!out.streamed && !out.pixels.data && !out.folder.empty()) {
        const int file = platform_unnamed_file(out.folder);
        if (file >= 0) {
            // Whole rows a slot, so that each row's filler bytes, which are
            // never written, lie at the same places whichever slot holds it.
            const uint64_t slot_rows =
                std::max<uint64_t>(rows, std::min(slot_target, pixel_bytes) / out.row_bytes);
            out.streamed = std::make_unique<band_file>(file, slot_rows * out.row_bytes);
            band_file& f = *out.streamed;
            uint8_t headers[headers_bytes];
            std::memcpy(headers, &out.header, sizeof out.header);
            std::memcpy(headers + sizeof out.header, &out.info, sizeof out.info);
            int failure = 0;
            f.headers_written = f.write_at_offset(headers, headers_bytes, 0, failure) == headers_bytes;
            f.start(pixel_bytes >= threaded_from);
        }
        out.folder.clear();
    }
    // Rows lie bottom-up: the band's last row comes first in the file.
    const uint64_t at = (out.height - first - rows) * out.row_bytes;
    if (out.streamed) return out.streamed->band(headers_bytes + at, rows * out.row_bytes);
    if (!out.pixels.data) out.pixels = new_byte_buffer(pixel_bytes);
    return out.pixels.data + at;
}

namespace {

// Copies the first n pixel bytes of the unnamed file through the stream,
// a band's worth at a time; a short write is reported as the pixel write.
void copy_pixels(band_file& f, opened_file& to, uint64_t n, uint64_t pixel_bytes) {
    uint8_t* const piece = f.space.data;
    for (uint64_t done = 0; done < n;) {
        const int64_t got =
            platform_read_at(f.file, piece, std::min(f.slot_bytes, n - done), headers_bytes + done);
        if (got <= 0) raise_read_failure(got < 0 ? errno : EIO);
        const uint64_t taken = write_part(to, piece, static_cast<uint64_t>(got));
        if (taken < static_cast<uint64_t>(got))
            raise_short_write(to.name(), done + taken, pixel_bytes, "uint8_t", errno);
        done += taken;
    }
}

}  // namespace

void finish_bmp(bmp_output& out) {
    if (!out.streamed) {
        // A picture of no rows comes here with no pixel buffer made.
        if (!out.pixels.data) out.pixels = new_byte_buffer(out.row_bytes * out.height);
        write_headers_and(out, out.pixels);
        return;
    }
    band_file& f = *out.streamed;
    f.stop();
    const uint64_t pixel_bytes = out.row_bytes * out.height;
    if (f.headers_written && !f.error && platform_link(f.file, out.name) == 0) {
        print_line("Saving as ", out.name, "...");
        errno = 0;
        if (platform_close(std::exchange(f.file, -1)) != 0) raise_close_failure(out.name, errno);
        return;
    }
    opened_file file = open_file(out.name, "wb");
    print_line("Saving as ", out.name, "...");
    write_raw(file, out.header, "my_bmp_header");
    write_raw(file, out.info, "my_bmp_info");
    const uint64_t written = std::min(f.pixels_written, pixel_bytes);
    copy_pixels(f, file, written, pixel_bytes);
    // What could not be written into the unnamed file cannot be written now.
    if (written < pixel_bytes) raise_short_write(out.name, written, pixel_bytes, "uint8_t", f.error);
    close_file(file);
}

void write_bmp(const std::string& output_name, const my_bitmap_header& bmhd, const byte_buffer& pixels) {
    bmp_output out;
    out.name = output_name;
    fill_headers(out, bmhd);
    write_headers_and(out, pixels);
}
