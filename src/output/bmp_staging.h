// Where the BMP's rows wait until the picture is done, so that nothing
// under the output's name is touched before: a file with no name yet beside
// the output, a temporary file there under a name of the program's own, a
// file in the temporary folder, or one pixel buffer. The pipeline sees each
// as a bmp_sink; bmp_delivery gives the finished rows the output's name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/buffers.h"
#include "common/records.h"
#include "output/bmp_format.h"
#include "platform/files.h"
#include "platform/naming.h"

// The rows' destination, used by one thread at a time. A sink either has
// the rows in memory, to be built where they lie (rows_at), or takes
// finished bytes (write), never both. Offsets count from the first pixel byte; the sink says where
// a row lies, so that nothing else need know the BMP's layout.
class bmp_sink {
  public:
    // `height` rows of `row_bytes`, stored bottom-up.
    bmp_sink(uint64_t row_bytes, uint32_t height) : row_bytes_(row_bytes), height_(height) {}
    virtual ~bmp_sink() = default;

    uint64_t row_bytes() const { return row_bytes_; }
    uint32_t height() const { return height_; }
    // Where the pixel bytes of picture rows first to first + rows - 1 begin.
    uint64_t offset_of(uint32_t first, uint32_t rows) const {
        return bmp_band_offset(height_, row_bytes_, first, rows);
    }
    // Which piece of the file holds pixel byte `offset`, the file cut at
    // the multiples of `piece` bytes, its headers counted.
    uint64_t piece_of(uint64_t offset, uint64_t piece) const { return (bmp_headers_bytes + offset) / piece; }
    // Where piece q's pixel bytes begin.
    uint64_t piece_start(uint64_t q, uint64_t piece) const {
        return q * piece > bmp_headers_bytes ? q * piece - bmp_headers_bytes : 0;
    }

    // Whether rows_at gives where rows lie; else rows are written.
    virtual bool in_place() const = 0;
    // Where the pixel bytes from offset to offset + n lie in memory, or
    // nullptr where the sink takes writes instead.
    virtual uint8_t* rows_at(uint64_t offset, uint64_t n) = 0;
    // Writes the pieces' finished bytes one after the other from offset,
    // with one call where it can. A failure is noted, not raised, so that
    // it is reported where a single thread would meet it.
    virtual void write_pieces(const write_piece* pieces, size_t count, uint64_t offset) = 0;
    // The same for n bytes in one piece.
    void write(const uint8_t* bytes, uint64_t n, uint64_t offset);

  private:
    uint64_t row_bytes_;
    uint32_t height_;
};

// Writes at offsets into a file: the headers at 0, the pixels behind them.
// Every write is tried, whatever failed before, so that what lies below the
// lowest failure is all written; the first failure is noted.
struct rows_in_file {
    int file = -1;
    bool write_back = false;  // start writing each piece back to the disk at once
    uint64_t headers_written = 0;
    uint64_t pixels_written = UINT64_MAX;  // pixel bytes from the start written, if not all
    int error = 0;

    void headers(const bmp_headers& headers);
    void pixels(const write_piece* pieces, size_t count, uint64_t offset);

  private:
    uint64_t write_at(const uint8_t* data, uint64_t n, uint64_t offset);
};

// The ways rows can wait, in the order they are tried.
enum class staging_kind {
    unnamed,    // a file in the output's folder with no name (Linux)
    temporary,  // a file there under a temporary name of the program's own
    elsewhere,  // an unnamed file in the temporary folder: the output's folder takes no new file
    memory,     // one pixel buffer: no file could be made at all
    dropped,    // none any more: the rows are gone, to be made again
};

// The rows of one picture, waiting.
class bmp_staging final : public bmp_sink {
  public:
    // Over `file` (a file of `kind`, owned from here on; -1 for memory),
    // whose temporary name in the place's folder, if any, is `temporary`.
    // `write_back`: each piece starts on its way to the disk as it is
    // written, as a file that is to replace another is synced before.
    bmp_staging(const output_place& place, int32_t w, int32_t h, staging_kind kind, int file,
                std::string temporary = {}, bool write_back = false);
    ~bmp_staging() override;
    bmp_staging(const bmp_staging&) = delete;
    bmp_staging& operator=(const bmp_staging&) = delete;

    bool in_place() const override { return kind_ == staging_kind::memory; }
    uint8_t* rows_at(uint64_t offset, uint64_t n) override;
    void write_pieces(const write_piece* pieces, size_t count, uint64_t offset) override;

    staging_kind kind() const { return kind_; }
    // The first error writing the rows met, or 0.
    int error() const { return rows_.error; }
    const bmp_headers& headers() const { return headers_; }
    uint64_t pixel_bytes() const { return pixel_bytes_; }
    uint64_t bytes() const { return bmp_headers_bytes + pixel_bytes_; }

    // The staged file and its temporary name, for naming it; the pixels,
    // for writing them by name.
    int& file() { return rows_.file; }
    std::string& temporary() { return temporary_; }
    const byte_buffer& pixels() const { return pixels_; }

    // Lets the rows go: the file closed, its temporary name removed, so
    // that the space it took is free again.
    void drop();

  private:
    const output_place& place_;
    staging_kind kind_;
    std::string temporary_;
    bmp_headers headers_;
    uint64_t pixel_bytes_;
    rows_in_file rows_;
    byte_buffer pixels_;
};

// The rows of a picture of w by h pixels for the output at `place`: the
// first kind from `first` on that can be made there.
std::unique_ptr<bmp_staging> make_staging(const output_place& place, int32_t w, int32_t h,
                                          staging_kind first = staging_kind::unnamed);
