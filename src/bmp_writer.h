// Where the pixel rows of the BMP file go until the picture is done, and the
// naming of the file under the input's name with ".bmp" appended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bmp_format.h"
#include "platform_files.h"
#include "records.h"

// The rows' destination, used by one thread at a time. A sink either gives
// room to build rows in place (rows_at) or takes finished bytes (write),
// never both. Offsets count from the first pixel byte.
class bmp_sink {
  public:
    virtual ~bmp_sink() = default;

    // Whether rows_at gives room; else rows are written.
    virtual bool in_place() const = 0;
    // Room for the pixel bytes from offset to offset + n, or nullptr where
    // the sink takes writes instead.
    virtual uint8_t* rows_at(uint64_t offset, uint64_t n) = 0;
    // Writes the pieces' finished bytes one after the other from offset,
    // with one call where it can. A failure is held until finish, so that it
    // is reported where a single thread would meet it.
    virtual void write_pieces(const write_piece* pieces, size_t count, uint64_t offset) = 0;
    // The same for n bytes in one piece.
    void write(const uint8_t* bytes, uint64_t n, uint64_t offset);
    // Once every row is there: creates or names the file under the output
    // name (never before), reports "Saving as", closes it, and raises a held
    // failure. False where the rows ran out of room beside the output: the
    // file under the name is then open (the room it held freed), and the
    // picture must be converted once more, into second_pass().
    virtual bool finish() = 0;
    // After finish() gave false: the sink that writes straight into the file
    // under the name.
    virtual std::unique_ptr<bmp_sink> second_pass() { return nullptr; }
};

// The BMP for a picture of w by h pixels, to be named `name`: streamed
// into an unnamed file in the name's folder where the system can make one,
// else into a temporary file there (".tarnwick.partial-" and ten
// characters), else into a file in the temporary folder (copied into the
// file under the name at the end), else gathered whole in memory. `second_pass`: whether the input can be
// converted once more, should the unnamed file run out of room.
std::unique_ptr<bmp_sink> make_bmp_sink(const std::string& name, int32_t w, int32_t h, bool second_pass);

// The whole pixel buffer, written with the headers by name at the end.
std::unique_ptr<bmp_sink> make_memory_sink(const std::string& name, int32_t w, int32_t h);

// `file`, a file with no name yet that the sink now owns (or one that
// refuses writes, to show how failures end), linked under the name at the end.
std::unique_ptr<bmp_sink> make_unnamed_file_sink(const std::string& name, int32_t w, int32_t h, int file,
                                                 bool second_pass = true);

// The same over `file`, a temporary file of platform_temporary_file named
// `path`, which is removed unless the picture gets its name.
std::unique_ptr<bmp_sink> make_temporary_file_sink(const std::string& name, int32_t w, int32_t h, int file,
                                                   const std::string& path, bool second_pass = true);
