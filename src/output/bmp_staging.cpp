// The rows of the BMP as they wait for the picture to be done: written at
// their offsets into a file of their own, or built in one pixel buffer.
#include "output/bmp_staging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/console_io.h"

namespace {

// Files larger than this have their blocks set aside in advance; up to
// it, the calls that check and set aside cost about what they save
// (192 KB: 1 % slower, 245 KB: even, 345 KB: 1 % faster, 983 KB: 4 %).
constexpr uint64_t reserve_from = 256 << 10;

}  // namespace

void bmp_sink::write(const uint8_t* bytes, uint64_t n, uint64_t offset) {
    const write_piece one{bytes, n};
    write_pieces(&one, 1, offset);
}

uint64_t rows_in_file::write_at(const uint8_t* data, uint64_t n, uint64_t offset) {
    uint64_t done = 0;
    while (done < n) {
        const int64_t wrote = platform_write_at(file, data + done, n - done, offset + done);
        if (wrote <= 0) {
            if (!error) error = wrote < 0 ? errno : EIO;
            break;
        }
        done += static_cast<uint64_t>(wrote);
    }
    return done;
}

void rows_in_file::headers(const bmp_headers& headers) {
    uint8_t bytes[bmp_headers_bytes];
    put_bmp_headers(headers, bytes);
    headers_written = write_at(bytes, bmp_headers_bytes, 0);
}

// The pieces one after the other from pixel byte `offset`: one call where
// the system takes them all, else the rest a piece at a time from where it
// stopped.
void rows_in_file::pixels(const write_piece* pieces, size_t count, uint64_t offset) {
    uint64_t n = 0;
    for (size_t i = 0; i < count; ++i) n += pieces[i].n;
    const int64_t wrote =
        count > 1 ? platform_write_pieces_at(file, pieces, count, bmp_headers_bytes + offset) : 0;
    if (wrote < 0 && !error) error = errno;
    uint64_t done = wrote > 0 ? static_cast<uint64_t>(wrote) : 0;
    if (wrote >= 0) {
        uint64_t start = 0;
        for (size_t i = 0; i < count && done < n; start += pieces[i++].n) {
            if (done >= start + pieces[i].n) continue;
            const uint64_t skip = done - start;
            const uint64_t put =
                write_at(pieces[i].data + skip, pieces[i].n - skip, bmp_headers_bytes + offset + done);
            done += put;
            if (put < pieces[i].n - skip) break;
        }
    }
    if (done < n) pixels_written = std::min(pixels_written, offset + done);
    if (write_back) platform_start_write_back(file, bmp_headers_bytes + offset, done);
}

bmp_staging::bmp_staging(const output_place& place, int32_t w, int32_t h, staging_kind kind, int file,
                         std::string temporary, bool write_back)
    : bmp_sink(uint64_t(bmp_row_bytes(w)), static_cast<uint32_t>(std::max(h, 0))),
      place_(place),
      kind_(kind),
      temporary_(std::move(temporary)),
      headers_(make_bmp_headers(w, h)),
      pixel_bytes_(uint64_t(bmp_row_bytes(w)) * uint64_t(std::max(h, 0))),
      rows_{file, write_back} {
    if (kind_ == staging_kind::memory) return;
    // The file is written whole, so its blocks are found at once where they
    // surely fit, not page by page as the rows come; where they might not,
    // the writes meet the lack of space as ever.
    const uint64_t total = bytes();
    if (total > reserve_from && total <= platform_file_size_limit() && platform_space_beside(file, total))
        platform_reserve_blocks(file, total);
    rows_.headers(headers_);
}

bmp_staging::~bmp_staging() {
    drop();
}

uint8_t* bmp_staging::rows_at(uint64_t offset, uint64_t) {
    if (kind_ != staging_kind::memory) return nullptr;
    if (!pixels_.data) pixels_ = new_byte_buffer(pixel_bytes_);
    return pixels_.data + offset;
}

void bmp_staging::write_pieces(const write_piece* pieces, size_t count, uint64_t offset) {
    if (kind_ != staging_kind::memory) {
        rows_.pixels(pieces, count, offset);
        return;
    }
    for (size_t i = 0; i < count; offset += pieces[i++].n)
        if (pieces[i].n)
            std::memcpy(rows_at(offset, pieces[i].n), pieces[i].data, static_cast<size_t>(pieces[i].n));
}

void bmp_staging::drop() {
    if (rows_.file >= 0) platform_close(std::exchange(rows_.file, -1));
    if (!temporary_.empty()) platform_remove_temporary_file(place_, std::exchange(temporary_, std::string()));
    pixels_ = byte_buffer();
    kind_ = staging_kind::dropped;
}

std::unique_ptr<bmp_staging> make_staging(const output_place& place, int32_t w, int32_t h,
                                          staging_kind first) {
    // A picture of no rows has nothing to stream.
    if (h > 0) {
        // Where a file stands under the name, the new one grants no more
        // than it does until it takes its place; and its bytes are written
        // back to the disk as they come, as they will be synced before.
        bool replacing = false;
        const unsigned mode = platform_temporary_mode(place, replacing);
        if (first <= staging_kind::unnamed) {
            const int file = platform_unnamed_file(place, mode);
            if (file >= 0)
                return std::make_unique<bmp_staging>(place, w, h, staging_kind::unnamed, file, std::string(),
                                                     replacing);
        }
        if (first <= staging_kind::temporary) {
            std::string entry;
            const int file = platform_temporary_file(place, entry, mode);
            if (file >= 0)
                return std::make_unique<bmp_staging>(place, w, h, staging_kind::temporary, file, entry,
                                                     replacing);
        }
        // A folder that takes no new file: the rows wait in the temporary
        // folder, to be copied into the file under the name.
        if (first <= staging_kind::elsewhere) {
            const int file = platform_anonymous_file(platform_temporary_folder());
            if (file >= 0) return std::make_unique<bmp_staging>(place, w, h, staging_kind::elsewhere, file);
        }
    }
    return std::make_unique<bmp_staging>(place, w, h, staging_kind::memory, -1);
}
