// The BMP file: headers and bottom-up pixel rows, written under the input's
// name with ".bmp" appended.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "console_io.h"
#include "records.h"

struct band_file;

// Where the converted rows go until the picture is done. Streamed: each band
// is written into an unnamed file beside the output as soon as it is
// converted, and the file is named (or copied under the name) at the end.
// Whole: the rows are gathered in one pixel buffer, written by name at the
// end; this is the way where no unnamed file can be made.
struct bmp_output {
    std::string name;  // the output's name
    my_bmp_header header;
    my_bmp_info info;
    uint64_t row_bytes;  // bmp_row_bytes(w)
    uint32_t height;     // h
    std::string folder;  // where the unnamed file goes; empty: whole
    byte_buffer pixels;  // whole
    // Opened for a second pass straight into it; it outlives `streamed`,
    // whose thread may write into it.
    std::optional<opened_file> named;
    std::unique_ptr<band_file> streamed;
    // Work to do while waiting for a write; true when there was some. Set
    // before the first band.
    std::function<bool()> spare_work;

    bmp_output();
    bmp_output(bmp_output&&) noexcept;
    ~bmp_output();
};

// The output for a picture of bmhd's w and h, from `input_name` + ".bmp".
// Streams when `may_stream` and the system can. Nothing is made yet.
bmp_output start_bmp(const my_bitmap_header& bmhd, const std::string& input_name, bool may_stream);

// Room for the pixel rows of picture rows first to first + rows - 1, the
// bottom one first, as they lie in the file, to be said filled with
// bmp_band_filled, from any thread. Bands come top rows first. The first
// band makes the pixel buffer or the unnamed file. Rows are bmp_row_bytes(w)
// apart; the bytes beyond 3 * w in each are zero and must stay so.
struct bmp_place {
    uint8_t* rows;
    uint64_t slot;
};
bmp_place bmp_band(bmp_output& out, uint32_t first, uint32_t rows);
void bmp_band_filled(bmp_output& out, const bmp_place& place);

// Whether a second thread writes the bands; it then does the output's spare
// work when it has nothing to write, and so does bmp_band while it waits.
bool bmp_has_helper(const bmp_output& out);
// Tells the second thread that there may be spare work for it.
void bmp_wake_helper(bmp_output& out);
// Stops the second thread at once: no spare work is done after this returns.
void bmp_end_helper(bmp_output& out);

// Once every band is done: creates the file under the output name (never
// before), reports it, and writes it. Failures of the streamed writes were
// held until now and are reported as the pixel write's. True when the
// unnamed file ran out of room: the name is then open, reported, and waits
// for the bands of a second pass, after which finish_bmp is called again.
bool finish_bmp(bmp_output& out);

// Writes `output_name`: the headers for bmhd's w and h, then the pixel
// buffer (bmp_row_bytes(w) * h bytes) as it stands.
void write_bmp(const std::string& output_name, const my_bitmap_header& bmhd, const byte_buffer& pixels);
