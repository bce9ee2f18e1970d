// The file under the output's name is created only once the picture is
// done, so that a refused or failed conversion leaves an existing file as it
// was. Until then the rows go either into one pixel buffer, or, streamed,
// into an unnamed file in the output's folder, each at its place as soon as
// it is converted. At the end the unnamed file gets the name. Where the name
// exists, the new file takes its place in one step wherever nothing but the
// file's identity tells the two apart (a plain file of the user's, with one
// name, whose group, permissions and attributes the new one takes), so that
// the name holds the whole old picture or the whole new one however the
// program ends. Anything else under the name (a file with other links, a
// link, another user's file, a device) is opened with "wb" as ever, which
// keeps its inode, owner and links, and the pixels are copied into it with
// every signal that would end the program held back until they are there.
//
// Nothing under the name is touched unless what goes into it is there. A
// failed write into the unnamed file ends the run with the name untouched,
// unless the failure is lack of room: opening the name frees the room of
// the file that stood there, which may be enough, so the picture is then
// converted a second time, straight into the file opened under the name, as
// the whole-buffer way would have written it. The same happens where the
// copy would not fit. An input that cannot be read twice (a pipe) gets no
// second pass: the old file then stays as it was. Writes under the name
// bypass the stream's buffer, so that a count of bytes written is what the
// file got.
#include "bmp_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "console_io.h"
#include "platform.h"

namespace {

// Bytes copied from the unnamed file with one call.
constexpr uint64_t copy_piece = 256 << 10;

// Lack of room, which the file that stands under the name may make up for
// once it is opened. A file size limit (EFBIG) is not: the same picture
// would pass it again.
bool lack_of_room(int error_number) {
#ifdef EDQUOT
    if (error_number == EDQUOT) return true;
#endif
    return error_number == ENOSPC;
}

// Every signal that would end the program waits while this lives.
struct signals_held {
    signals_held() { platform_hold_signals(); }
    ~signals_held() { platform_let_signals_through(); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

// A write under the name that fell short: the record or the pixel count.
[[noreturn]] void raise_failed_write(const std::string& name, uint64_t headers_written,
                                     uint64_t pixels_written, uint64_t pixel_bytes, int error_number) {
    if (headers_written < sizeof(my_bmp_header)) raise_short_write(name, 0, 1, "my_bmp_header", error_number);
    if (headers_written < bmp_headers_bytes) raise_short_write(name, 0, 1, "my_bmp_info", error_number);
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

// Writes at offsets into a file, holding the first failure. Every write is
// tried, whatever failed before, so what lies below the lowest failure is
// all written.
struct held_writes {
    int file;
    uint64_t headers_written = 0;
    uint64_t pixels_written = UINT64_MAX;  // pixel bytes from the start written, if not all
    int error = 0;

    uint64_t write_at(const uint8_t* data, uint64_t n, uint64_t offset) {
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

    void headers(const bmp_headers& headers) {
        uint8_t bytes[bmp_headers_bytes];
        put_bmp_headers(headers, bytes);
        headers_written = write_at(bytes, bmp_headers_bytes, 0);
    }

    void pixels(const uint8_t* data, uint64_t n, uint64_t offset) {
        const uint64_t done = write_at(data, n, bmp_headers_bytes + offset);
        if (done < n) pixels_written = std::min(pixels_written, offset + done);
    }
};

class memory_sink final : public bmp_sink {
  public:
    memory_sink(std::string name, int32_t w, int32_t h)
        : name_(std::move(name)),
          headers_(make_bmp_headers(w, h)),
          pixel_bytes_(uint64_t(bmp_row_bytes(w)) * uint64_t(std::max(h, 0))) {}

    bool in_place() const override { return true; }

    uint8_t* rows_at(uint64_t offset, uint64_t) override {
        if (!pixels_.data) pixels_ = new_byte_buffer(pixel_bytes_);
        return pixels_.data + offset;
    }

    void write(const uint8_t* bytes, uint64_t n, uint64_t offset) override {
        std::memcpy(rows_at(offset, n), bytes, static_cast<size_t>(n));
    }

    bool finish() override {
        opened_file file = open_file(name_, "wb");
        print_line("Saving as ", name_, "...");
        write_raw(file, headers_.header, "my_bmp_header");
        write_raw(file, headers_.info, "my_bmp_info");
        // A picture of no rows comes here with no pixel buffer made.
        write_raw(file, pixels_);
        close_file(file);
        return true;
    }

  private:
    std::string name_;
    bmp_headers headers_;
    uint64_t pixel_bytes_;
    byte_buffer pixels_;
};

// The second pass: the rows written straight into the file opened under
// the name, whose failures are now final.
class named_file_sink final : public bmp_sink {
  public:
    named_file_sink(opened_file file, const bmp_headers& headers, uint64_t pixel_bytes)
        : file_(std::move(file)), pixel_bytes_(pixel_bytes), held_{platform_descriptor(file_.stream())} {
        held_.headers(headers);
    }

    bool in_place() const override { return false; }
    uint8_t* rows_at(uint64_t, uint64_t) override { return nullptr; }

    void write(const uint8_t* bytes, uint64_t n, uint64_t offset) override { held_.pixels(bytes, n, offset); }

    bool finish() override {
        if (held_.error) {
            // Rows are written top first, so a file that filled up holds
            // rows of the top beyond a gap; it is cut back to the rows
            // written from the bottom up, as the whole-buffer way leaves it.
            const uint64_t kept = held_.headers_written < bmp_headers_bytes
                                      ? held_.headers_written
                                      : bmp_headers_bytes + std::min(held_.pixels_written, pixel_bytes_);
            platform_truncate(held_.file, kept);
            raise_failed_write(file_.name(), held_.headers_written, held_.pixels_written, pixel_bytes_,
                               held_.error);
        }
        close_file(file_);
        return true;
    }

  private:
    opened_file file_;
    uint64_t pixel_bytes_;
    held_writes held_;
};

class unnamed_file_sink final : public bmp_sink {
  public:
    unnamed_file_sink(std::string name, int32_t w, int32_t h, int file, bool second_pass,
                      std::string temporary = {})
        : second_pass_(second_pass),
          temporary_(std::move(temporary)),
          name_(std::move(name)),
          headers_(make_bmp_headers(w, h)),
          pixel_bytes_(uint64_t(bmp_row_bytes(w)) * uint64_t(std::max(h, 0))),
          held_{file} {
        held_.headers(headers_);
    }

    ~unnamed_file_sink() override { drop(); }

    bool in_place() const override { return false; }
    uint8_t* rows_at(uint64_t, uint64_t) override { return nullptr; }

    void write(const uint8_t* bytes, uint64_t n, uint64_t offset) override { held_.pixels(bytes, n, offset); }

    bool finish() override {
        if (held_.error) {
            // A failure other than lack of room would recur, and without a
            // second pass over the input nothing could make up for it: the
            // name is not touched.
            if (!lack_of_room(held_.error) || !second_pass_)
                raise_short_write(name_, 0, pixel_bytes_, "uint8_t", held_.error);
            return open_for_second_pass();
        }
        if (platform_name_file(held_.file, temporary_, name_, false) == 0 ||
            (platform_may_replace(held_.file, name_) &&
             platform_name_file(held_.file, temporary_, name_, true) == 0)) {
            print_line("Saving as ", name_, "...");
            errno = 0;
            if (platform_close(std::exchange(held_.file, -1)) != 0) raise_close_failure(name_, errno);
            return true;
        }
        // Emptying the old file for a copy that would not fit would lose it.
        if (!platform_room_for(name_, bmp_headers_bytes + pixel_bytes_)) {
            if (!second_pass_) raise_short_write(name_, 0, pixel_bytes_, "uint8_t", ENOSPC);
            return open_for_second_pass();
        }
        const signals_held held;
        opened_file file = open_file(name_, "wb");
        print_line("Saving as ", name_, "...");
        const bool copied = copy_into(file);
        drop();
        if (copied) {
            close_file(file);
            return true;
        }
        again_ = std::make_unique<named_file_sink>(std::move(file), headers_, pixel_bytes_);
        return false;
    }

    std::unique_ptr<bmp_sink> second_pass() override { return std::move(again_); }

  private:
    // The room this file holds may be what the file under the name needs:
    // it goes, and the name is opened for the picture to be converted once
    // more straight into it.
    bool open_for_second_pass() {
        drop();
        opened_file file = open_file(name_, "wb");
        print_line("Saving as ", name_, "...");
        again_ = std::make_unique<named_file_sink>(std::move(file), headers_, pixel_bytes_);
        return false;
    }

    void drop() {
        if (held_.file >= 0) platform_close(std::exchange(held_.file, -1));
        if (!temporary_.empty()) platform_remove_temporary_file(std::exchange(temporary_, std::string()));
    }

    // Writes the headers and the pixels into the file opened under the
    // name. False, with nothing raised, when it ran out of room.
    bool copy_into(opened_file& to) {
        const int file = platform_descriptor(to.stream());
        int failure = 0;
        uint8_t headers[bmp_headers_bytes];
        put_bmp_headers(headers_, headers);
        const uint64_t headers_written = write_all(file, headers, bmp_headers_bytes, failure);
        uint64_t done = 0;
        // In the kernel where it can, else (on any error) through a piece
        // of memory from where that got to.
        while (!failure && done < pixel_bytes_) {
            const int64_t copied =
                platform_copy_range(held_.file, bmp_headers_bytes + done, file, pixel_bytes_ - done);
            if (copied <= 0) break;
            done += static_cast<uint64_t>(copied);
        }
        byte_buffer piece;
        if (!failure && done < pixel_bytes_) piece = new_byte_buffer(std::min(copy_piece, pixel_bytes_));
        while (!failure && done < pixel_bytes_) {
            const int64_t got =
                platform_read_at(held_.file, piece.data, std::min(piece.length, pixel_bytes_ - done),
                                 bmp_headers_bytes + done);
            if (got <= 0) raise_read_failure(got < 0 ? errno : EIO);
            done += write_all(file, piece.data, static_cast<uint64_t>(got), failure);
        }
        if (!failure) return true;
        if (lack_of_room(failure) && second_pass_) return false;
        raise_failed_write(name_, headers_written, done, pixel_bytes_, failure);
    }

    bool second_pass_;       // whether the input can be converted once more
    std::string temporary_;  // the file's name until it is named or dropped, if it has one
    std::string name_;
    bmp_headers headers_;
    uint64_t pixel_bytes_;
    held_writes held_;
    std::unique_ptr<bmp_sink> again_;  // the second pass, where one is needed
};

}  // namespace

std::unique_ptr<bmp_sink> make_memory_sink(const std::string& name, int32_t w, int32_t h) {
    return std::make_unique<memory_sink>(name, w, h);
}

std::unique_ptr<bmp_sink> make_unnamed_file_sink(const std::string& name, int32_t w, int32_t h, int file,
                                                 bool second_pass) {
    return std::make_unique<unnamed_file_sink>(name, w, h, file, second_pass);
}

std::unique_ptr<bmp_sink> make_temporary_file_sink(const std::string& name, int32_t w, int32_t h, int file,
                                                   const std::string& path, bool second_pass) {
    return std::make_unique<unnamed_file_sink>(name, w, h, file, second_pass, path);
}

std::unique_ptr<bmp_sink> make_bmp_sink(const std::string& name, int32_t w, int32_t h, bool second_pass) {
    // A picture of no rows has nothing to stream.
    if (h > 0) {
        const int file = platform_unnamed_file(platform_folder_of(name));
        if (file >= 0) return make_unnamed_file_sink(name, w, h, file, second_pass);
        std::string path;
        const int named = platform_temporary_file(name, path);
        if (named >= 0) return make_temporary_file_sink(name, w, h, named, path, second_pass);
    }
    return make_memory_sink(name, w, h);
}
