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
//
// Nothing under the name is touched unless what goes into it is there. A
// failed write into the unnamed file ends the run with the name untouched,
// unless the failure is lack of room: opening the name frees the room of
// the file that stood there, which may be enough, so the picture is then
// converted a second time, straight into the file opened under the name, as
// the whole-buffer way would have written it. Writes under the name bypass
// the stream's buffer, so that a count of bytes written is what the file got.
#include "bmp_writer.h"

#include <atomic>
#include <cerrno>
#include <functional>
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

}  // namespace

// The unnamed file and the rows on their way into it. Bands are gathered in
// slots of about slot_target bytes, each written with one call once every
// band in it is filled. With a second thread, it writes the slots while the
// next are filled, and when it has none to write it does the spare work it is
// given (converting bands). A failed write is noted, never raised: the
// writer may be the second thread, and a failure is reported where a single
// thread would meet it, when the file is named.
struct band_file {
    int file;
    bool owned;           // closed here; else the stream that holds it closes it
    uint64_t slot_bytes;  // whole rows, at least a band's
    byte_buffer space;    // the slots, one after the other
    uint64_t slot_count = 1;
    // The file's bytes from low to high of slot n % slot_count lie at its
    // end; bands come to descending offsets, so a slot fills from the end.
    uint64_t lows[slots] = {};
    uint64_t highs[slots] = {};
    uint32_t bands[slots] = {};                // bands placed in the slot
    std::atomic<uint32_t> filled[slots] = {};  // and those of them filled
    uint64_t filling = 0;                      // the slot being filled
    bool open = false;                         // and whether it holds a band yet
    std::atomic<uint64_t> handed{0};           // slots handed to the writer
    std::atomic<uint64_t> written{0};          // slots the writer is done with
    std::atomic<uint64_t> events{0};           // changes the writer waits for
    std::atomic<int> stopping{0};              // 1: when all is written, 2: now
    const std::function<bool()>* spare_work = nullptr;
    std::thread writer;

    uint64_t headers_written = headers_bytes;  // if fewer, the failure was there
    int error = 0;                             // errno of the first failed write
    uint64_t pixels_written = UINT64_MAX;      // pixel bytes from the start written, if not all

    band_file(int f, bool own, uint64_t slot) : file(f), owned(own), slot_bytes(slot) {}

    ~band_file() {
        stop(false);
        if (owned && file >= 0) platform_close(file);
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

    bool ready(uint64_t n) {
        const uint64_t k = n % slot_count;
        return handed.load(std::memory_order_acquire) > n &&
               filled[k].load(std::memory_order_acquire) == bands[k];
    }

    // Every slot is written once all have been handed over, so what lies
    // below the lowest failure is all written.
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
    void start(bool threaded, const std::function<bool()>& work) {
        slot_count = threaded ? slots : 1;
        space = new_byte_buffer(slot_count * slot_bytes);
        if (!threaded) return;
        spare_work = &work;
        try {
            writer = std::thread([this] { write_slots(); });
            platform_keep_apart(writer);
        } catch (const std::system_error&) {
            // Without it, the slots are written as they fill.
        }
    }

    void write_slots() {
        for (uint64_t n = 0;;) {
            const uint64_t seen = events.load(std::memory_order_acquire);
            const int stop = stopping.load(std::memory_order_acquire);
            if (stop == 2) return;
            if (ready(n)) {
                write_slot(n);
                written.store(++n, std::memory_order_release);
                written.notify_one();
                continue;
            }
            if (*spare_work && (*spare_work)()) continue;
            if (stop == 1 && handed.load(std::memory_order_acquire) == n) return;
            events.wait(seen, std::memory_order_acquire);
        }
    }

    // Tells the second thread that something may be there for it.
    void wake() {
        if (!writer.joinable()) return;
        events.fetch_add(1, std::memory_order_release);
        events.notify_one();
    }

    void hand_over() {
        if (!open) return;
        open = false;
        if (!writer.joinable()) write_slot(filling);
        handed.store(++filling, std::memory_order_release);
        wake();
    }

    // Room for the file's bytes from offset to offset + length, in slot
    // `slot`; the band must be said filled before the slot is written.
    uint8_t* band(uint64_t offset, uint64_t length, uint64_t& slot) {
        uint64_t k = filling % slot_count;
        if (open && (offset + length != lows[k] || highs[k] - offset > slot_bytes)) hand_over();
        if (!open) {
            // Waiting for a slot to be written, the spare work may be what
            // it waits for.
            while (writer.joinable() && filling - written.load(std::memory_order_acquire) >= slot_count) {
                const uint64_t seen = written.load(std::memory_order_acquire);
                if (filling - seen < slot_count || (*spare_work && (*spare_work)())) continue;
                written.wait(seen, std::memory_order_acquire);
            }
            k = filling % slot_count;
            highs[k] = offset + length;
            bands[k] = 0;
            filled[k].store(0, std::memory_order_relaxed);
            open = true;
        }
        lows[k] = offset;
        ++bands[k];
        slot = filling;
        return slot_end(filling) - (highs[k] - offset);
    }

    void band_filled(uint64_t slot) {
        filled[slot % slot_count].fetch_add(1, std::memory_order_acq_rel);
        wake();
    }

    // Hands over the last slot and waits until every slot is written or has
    // failed; or, `finishing` false, stops the second thread at once.
    void stop(bool finishing) {
        hand_over();
        if (!writer.joinable()) return;
        stopping.store(finishing ? 1 : 2, std::memory_order_release);
        wake();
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
    if (may_stream) out.folder = platform_folder_of(out.name);
    return out;
}

namespace {

void put_headers(const bmp_output& out, uint8_t* to) {
    std::memcpy(to, &out.header, sizeof out.header);
    std::memcpy(to + sizeof out.header, &out.info, sizeof out.info);
}

// The file the bands go into: the unnamed one, or on the second pass the
// one opened under the name.
std::unique_ptr<band_file> start_band_file(bmp_output& out, uint32_t rows) {
    int file = -1;
    if (out.named) {
        file = platform_descriptor(out.named->stream());
    } else {
        file = platform_unnamed_file(out.folder);
        out.folder.clear();
        if (file < 0) return nullptr;
    }
    const uint64_t pixel_bytes = out.row_bytes * out.height;
    // Whole rows a slot, so that each row's filler bytes, which are never
    // written, lie at the same places whichever slot holds it.
    const uint64_t slot_rows = std::max<uint64_t>(rows, std::min(slot_target, pixel_bytes) / out.row_bytes);
    auto f = std::make_unique<band_file>(file, !out.named, slot_rows * out.row_bytes);
    uint8_t headers[headers_bytes];
    put_headers(out, headers);
    f->headers_written = f->write_at_offset(headers, headers_bytes, 0, f->error);
    f->start(pixel_bytes >= threaded_from, out.spare_work);
    return f;
}

}  // namespace

bmp_place bmp_band(bmp_output& out, uint32_t first, uint32_t rows) {
    const uint64_t pixel_bytes = out.row_bytes * out.height;
    if (!out.streamed && !out.pixels.data && (out.named || !out.folder.empty()))
        out.streamed = start_band_file(out, rows);
    // Rows lie bottom-up: the band's last row comes first in the file.
    const uint64_t at = (out.height - first - rows) * out.row_bytes;
    bmp_place place{nullptr, 0};
    if (out.streamed) {
        place.rows = out.streamed->band(headers_bytes + at, rows * out.row_bytes, place.slot);
    } else {
        if (!out.pixels.data) out.pixels = new_byte_buffer(pixel_bytes);
        place.rows = out.pixels.data + at;
    }
    return place;
}

void bmp_band_filled(bmp_output& out, const bmp_place& place) {
    if (out.streamed) out.streamed->band_filled(place.slot);
}

namespace {

// Lack of room, which the file that stands under the name may make up for
// once it is opened.
bool lack_of_room(int error_number) {
#ifdef EDQUOT
    if (error_number == EDQUOT) return true;
#endif
    return error_number == ENOSPC || error_number == EFBIG;
}

// A write under the name that fell short: the record or the pixel count.
[[noreturn]] void raise_failed_write(const std::string& name, uint64_t headers_written,
                                     uint64_t pixels_written, uint64_t pixel_bytes, int error_number) {
    if (headers_written < sizeof(my_bmp_header)) raise_short_write(name, 0, 1, "my_bmp_header", error_number);
    if (headers_written < headers_bytes) raise_short_write(name, 0, 1, "my_bmp_info", error_number);
    raise_short_write(name, std::min(pixels_written, pixel_bytes), pixel_bytes, "uint8_t", error_number);
}

// Writes n bytes where the file stands; the count written, and the reason
// in `failure` when fewer.
uint64_t write_all(int file, const uint8_t* data, uint64_t n, int& failure) {
    uint64_t done = 0;
    while (done < n) {
        const int64_t wrote = platform_write(file, data + done, n - done);
        if (wrote <= 0) {
            failure = wrote < 0 ? errno : EIO;
            break;
        }
        done += static_cast<uint64_t>(wrote);
    }
    return done;
}

// Writes the headers and the unnamed file's pixels, a slot's worth at a
// time, into the file opened under the name. False, with nothing raised,
// when it ran out of room.
bool copy_into(bmp_output& out, opened_file& to) {
    band_file& f = *out.streamed;
    const int file = platform_descriptor(to.stream());
    const uint64_t pixel_bytes = out.row_bytes * out.height;
    int failure = 0;
    uint8_t headers[headers_bytes];
    put_headers(out, headers);
    const uint64_t headers_written = write_all(file, headers, headers_bytes, failure);
    uint64_t done = 0;
    uint8_t* const piece = f.space.data;
    while (!failure && done < pixel_bytes) {
        const int64_t got =
            platform_read_at(f.file, piece, std::min(f.slot_bytes, pixel_bytes - done), headers_bytes + done);
        if (got <= 0) raise_read_failure(got < 0 ? errno : EIO);
        done += write_all(file, piece, static_cast<uint64_t>(got), failure);
    }
    if (!failure) return true;
    if (lack_of_room(failure)) return false;
    raise_failed_write(out.name, headers_written, done, pixel_bytes, failure);
}

}  // namespace

bool finish_bmp(bmp_output& out) {
    if (!out.streamed) {
        // A picture of no rows comes here with no pixel buffer made.
        if (!out.pixels.data) out.pixels = new_byte_buffer(out.row_bytes * out.height);
        write_headers_and(out, out.pixels);
        return false;
    }
    band_file& f = *out.streamed;
    f.stop(true);
    const uint64_t pixel_bytes = out.row_bytes * out.height;
    if (out.named) {
        // The second pass, straight under the name: what failed now stays.
        // Rows are written top first, so a file that filled up holds rows
        // of the top beyond a gap; it is cut back to the rows written from
        // the bottom up, as the whole-buffer way would have left it.
        if (f.error) {
            const uint64_t kept = f.headers_written < headers_bytes
                                      ? f.headers_written
                                      : headers_bytes + std::min(f.pixels_written, pixel_bytes);
            platform_truncate(f.file, kept);
            raise_failed_write(out.name, f.headers_written, f.pixels_written, pixel_bytes, f.error);
        }
        out.streamed.reset();
        out.named->close();
        return false;
    }
    if (!f.error && platform_link(f.file, out.name) == 0) {
        print_line("Saving as ", out.name, "...");
        errno = 0;
        if (platform_close(std::exchange(f.file, -1)) != 0) raise_close_failure(out.name, errno);
        return false;
    }
    // A failure other than lack of room would recur: the name is not touched.
    if (f.error && !lack_of_room(f.error)) raise_short_write(out.name, 0, pixel_bytes, "uint8_t", f.error);
    // The room the unnamed file holds may be what the file under the name needs.
    if (f.error) out.streamed.reset();
    opened_file file = open_file(out.name, "wb");
    print_line("Saving as ", out.name, "...");
    if (out.streamed && copy_into(out, file)) {
        close_file(file);
        return false;
    }
    out.streamed.reset();
    out.named.emplace(std::move(file));
    return true;
}

bool bmp_has_helper(const bmp_output& out) {
    return out.streamed && out.streamed->writer.joinable();
}

void bmp_wake_helper(bmp_output& out) {
    if (out.streamed) out.streamed->wake();
}

void bmp_end_helper(bmp_output& out) {
    if (out.streamed) out.streamed->stop(false);
}

void write_bmp(const std::string& output_name, const my_bitmap_header& bmhd, const byte_buffer& pixels) {
    bmp_output out;
    out.name = output_name;
    fill_headers(out, bmhd);
    write_headers_and(out, pixels);
}
