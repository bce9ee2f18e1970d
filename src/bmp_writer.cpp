// The file under the output's name is created only once the picture is
// done, so that a refused or failed conversion leaves an existing file as it
// was. Until then the rows go either into one pixel buffer, or, streamed,
// into an unnamed file in the output's folder (in the temporary folder
// where that takes no file), each at its place as soon as it is converted.
// At the end the unnamed file is closed, so that every error it meets is
// known, and gets the name. Where the name exists, the new file, synced to
// the disk, takes its place in one step wherever nothing
// but the file's identity tells the two apart (a plain file of the user's,
// with one name, whose group, permissions, attributes and inode flags the
// new one takes, in a folder that lets names be replaced), so that the
// name holds the whole old picture or the whole new one however the
// program ends, a power loss included. Anything else under the name (a
// file with other links, a link, another user's file, a device) is written
// into, which keeps its inode, owner and links: its old bytes are set
// aside first and put back should anything fail, and every signal that
// would end the program is held back while they are at stake.
//
// Nothing under the name is touched unless what goes into it is there. A
// failed write into the unnamed file ends the run with the name untouched,
// unless the failure is lack of room: the room the unnamed file takes may
// be what the old file needs, so the picture is then converted a second
// time, straight into the file opened under the name, its old bytes set
// aside elsewhere. The same happens where the copy would not fit. An input
// that cannot be read twice (a pipe) gets no second pass: the old file then
// stays as it was. Writes under the name bypass the stream's buffer, so
// that a count of bytes written is what the file got.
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
// Files larger than this have their blocks set aside in advance; up to
// it, the calls that check and set aside cost about what they save
// (192 KB: 1 % slower, 245 KB: even, 345 KB: 1 % faster, 983 KB: 4 %).
constexpr uint64_t reserve_from = 256 << 10;

// The file under the output's name, written over in place with its old
// bytes kept aside until the new ones are all there: any failure on the
// way puts them back, so that the name holds the whole old file or the
// whole new one. While a regular file's bytes are at stake, every signal
// that would end the program waits.
class output_in_place {
  public:
    // Opens the name as "wb" would, raising as open_file does, but changes
    // nothing yet.
    explicit output_in_place(const std::string& name) : name_(name) {
        existed_ = platform_path_exists(name);
        file_ = platform_open_output(name);
        if (file_ < 0) open_file(name, "wb");  // raises the same diagnostic as ever
        old_size_ = platform_regular_size(file_);
    }

    ~output_in_place() {
        if (file_ >= 0 && !kept_) put_back();
        if (aside_ >= 0) platform_close(aside_);
        if (file_ >= 0) platform_close(file_);
        if (holding_) platform_let_signals_through();
    }

    output_in_place(const output_in_place&) = delete;
    output_in_place& operator=(const output_in_place&) = delete;

    int file() const { return file_; }
    const std::string& name() const { return name_; }
    // Whether a failure leaves the file as it was; else (a file made by the
    // run, a device) it keeps what was written.
    bool restores() const { return existed_ && old_size_ >= 0; }

    // Checks that `bytes` can be written (the file size limit, room with a
    // margin) and sets the old bytes aside, beside the name or else in the
    // temporary folder; 0, or the error that the writing would meet, with
    // nothing changed.
    int set_aside(uint64_t bytes) {
        // A file the run made, or a device, is written as ever.
        if (old_size_ < 0 || !existed_) return 0;
        const uint64_t limit = platform_file_size_limit();
        if (bytes > limit) return EFBIG;
        if (!platform_room_for(name_, bytes)) return ENOSPC;
        if (old_size_ == 0) return 0;
        // Only the bytes the new ones go over: those beyond stay where
        // they are until the file is cut at the end.
        aside_bytes_ = std::min(static_cast<uint64_t>(old_size_), bytes);
        const int from = platform_reopen_for_reading(file_, name_);
        // A file the user may write but not read is written as ever.
        if (from < 0) return 0;
        int error = ENOSPC;
        for (const std::string& folder : {platform_folder_of(name_), platform_temporary_folder()}) {
            const int aside = platform_anonymous_file(folder);
            if (aside < 0) continue;
            if (platform_room_beside(aside, aside_bytes_)) {
                error = copy_file(from, aside, aside_bytes_);
                if (error == 0) {
                    aside_ = aside;
                    break;
                }
            }
            platform_close(aside);
        }
        platform_close(from);
        return error;
    }

    // From here on the file's bytes are at stake.
    void start() {
        if (old_size_ >= 0 && !holding_) {
            platform_hold_signals();
            holding_ = true;
        }
    }

    // Every byte written: the file cut to `bytes`, closed; 0, or the error
    // of cutting or closing it (a file that could not be cut gets its old
    // bytes back).
    int keep(uint64_t bytes) {
        errno = 0;
        if (old_size_ > 0 && static_cast<uint64_t>(old_size_) > bytes && platform_truncate(file_, bytes) != 0)
            return errno ? errno : EIO;
        kept_ = true;
        errno = 0;
        const int closed = platform_close(std::exchange(file_, -1));
        return closed == 0 ? 0 : (errno ? errno : EIO);
    }

    // Gives up on the new bytes: the old ones go back.
    void put_back() {
        kept_ = true;
        if (!restores() || !holding_) return;
        if (aside_ >= 0 && copy_file(aside_, file_, aside_bytes_) != 0) return;
        platform_truncate(file_, static_cast<uint64_t>(old_size_));
    }

  private:
    // Copies the first n bytes of `from` over the start of `to`; 0 or the
    // error met.
    static int copy_file(int from, int to, uint64_t n) {
        uint64_t done = 0;
        while (done < n) {
            const int64_t copied = platform_copy_range_at(from, done, to, done, n - done);
            if (copied <= 0) break;
            done += static_cast<uint64_t>(copied);
        }
        if (done == n) return 0;
        byte_buffer piece = new_byte_buffer(std::min(copy_piece, n - done));
        while (done < n) {
            const int64_t got = platform_read_at(from, piece.data, std::min(piece.length, n - done), done);
            if (got <= 0) return got < 0 ? errno : EIO;
            for (int64_t put = 0; put < got;) {
                const int64_t wrote = platform_write_at(to, piece.data + put, static_cast<uint64_t>(got - put),
                                                        done + static_cast<uint64_t>(put));
                if (wrote <= 0) return wrote < 0 ? errno : EIO;
                put += wrote;
            }
            done += static_cast<uint64_t>(got);
        }
        return 0;
    }

    std::string name_;
    bool existed_ = false;
    int file_ = -1;
    int aside_ = -1;         // the old bytes, where there were any to keep
    uint64_t aside_bytes_ = 0;  // how many: as far as the new ones reach
    int64_t old_size_ = -1;  // -1 where the name is no regular file
    bool holding_ = false;   // signals held
    bool kept_ = false;
};

// A stream over the file, for writes through the C library's buffer.
opened_file open_stream(const output_in_place& out) {
    std::FILE* f = platform_stream_of(out.file());
    if (!f) TW_RAISE_SYSTEM(errno, "Cannot open file `" + out.name() + "' in mode `wb'");
    return opened_file(f, out.name());
}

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
    bool write_back = false;  // start writing each piece back to the disk at once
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

    // The pieces one after the other from pixel byte `offset`: one call
    // where the system takes them all, else the rest a piece at a time
    // from where it stopped.
    void pixels(const write_piece* pieces, size_t count, uint64_t offset) {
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

    void write_pieces(const write_piece* pieces, size_t count, uint64_t offset) override {
        for (size_t i = 0; i < count; offset += pieces[i++].n)
            if (pieces[i].n)
                std::memcpy(rows_at(offset, pieces[i].n), pieces[i].data, static_cast<size_t>(pieces[i].n));
    }

    bool finish() override {
        output_in_place out(name_);
        const uint64_t total = bmp_headers_bytes + pixels_.length;
        if (const int error = out.set_aside(total)) raise_short_write(name_, 0, 1, "my_bmp_header", error);
        print_line("Saving as ", name_, "...");
        out.start();
        {
            opened_file file = open_stream(out);
            write_raw(file, headers_.header, "my_bmp_header");
            write_raw(file, headers_.info, "my_bmp_info");
            // A picture of no rows comes here with no pixel buffer made.
            write_raw(file, pixels_);
            close_file(file);
        }
        if (const int error = out.keep(total)) raise_close_failure(name_, error);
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
    named_file_sink(std::unique_ptr<output_in_place> out, const bmp_headers& headers, uint64_t pixel_bytes)
        : out_(std::move(out)), pixel_bytes_(pixel_bytes), held_{out_->file()} {
        out_->start();
        held_.headers(headers);
    }

    bool in_place() const override { return false; }
    uint8_t* rows_at(uint64_t, uint64_t) override { return nullptr; }

    void write_pieces(const write_piece* pieces, size_t count, uint64_t offset) override {
        held_.pixels(pieces, count, offset);
    }

    bool finish() override {
        if (held_.error) {
            if (out_->restores()) {
                out_->put_back();
            } else {
                // Rows are written top first, so a file that filled up
                // holds rows of the top beyond a gap; it is cut back to the
                // rows written from the bottom up, as the whole-buffer way
                // leaves it.
                const uint64_t kept = held_.headers_written < bmp_headers_bytes
                                          ? held_.headers_written
                                          : bmp_headers_bytes + std::min(held_.pixels_written, pixel_bytes_);
                platform_truncate(held_.file, kept);
            }
            raise_failed_write(out_->name(), held_.headers_written, held_.pixels_written, pixel_bytes_,
                               held_.error);
        }
        if (const int error = out_->keep(bmp_headers_bytes + pixel_bytes_))
            raise_close_failure(out_->name(), error);
        return true;
    }

  private:
    std::unique_ptr<output_in_place> out_;
    uint64_t pixel_bytes_;
    held_writes held_;
};

class unnamed_file_sink final : public bmp_sink {
  public:
    unnamed_file_sink(std::string name, int32_t w, int32_t h, int file, bool second_pass,
                      std::string temporary = {}, bool beside = true, bool replacing = false)
        : second_pass_(second_pass),
          beside_(beside),
          temporary_(std::move(temporary)),
          name_(std::move(name)),
          headers_(make_bmp_headers(w, h)),
          pixel_bytes_(uint64_t(bmp_row_bytes(w)) * uint64_t(std::max(h, 0))),
          held_{file, replacing} {
        // The file is written whole, so its blocks are found at once where
        // they surely fit, not page by page as the rows come; where they
        // might not, the writes meet the lack of room as ever.
        const uint64_t total = bmp_headers_bytes + pixel_bytes_;
        if (total > reserve_from && total <= platform_file_size_limit() && platform_room_beside(file, total))
            platform_reserve_blocks(file, total);
        held_.headers(headers_);
    }

    ~unnamed_file_sink() override { drop(); }

    bool in_place() const override { return false; }
    uint8_t* rows_at(uint64_t, uint64_t) override { return nullptr; }

    void write_pieces(const write_piece* pieces, size_t count, uint64_t offset) override {
        held_.pixels(pieces, count, offset);
    }

    bool finish() override {
        if (held_.error) {
            // A failure other than lack of room would recur, and without a
            // second pass over the input nothing could make up for it: the
            // name is not touched.
            if (!platform_out_of_room(held_.error) || !second_pass_)
                raise_short_write(name_, 0, pixel_bytes_, "uint8_t", held_.error);
            return open_for_second_pass();
        }
        if (beside_ && name_file(false)) return named();
        if (beside_ && platform_may_replace(held_.file, name_)) {
            // The new file's data reaches the disk before it takes the old
            // one's place, so that a power loss leaves one of the two, and
            // an error in writing it back ends the run with the old file
            // in place.
            errno = 0;
            if (platform_sync_data(held_.file) != 0) raise_close_failure(name_, errno ? errno : EIO);
            if (name_file(true)) return named();
        }
        const uint64_t total = bmp_headers_bytes + pixel_bytes_;
        // Writing over the old file needs room beyond its own blocks.
        if (!platform_room_for(name_, total)) {
            if (!second_pass_) raise_short_write(name_, 0, pixel_bytes_, "uint8_t", ENOSPC);
            return open_for_second_pass();
        }
        auto out = std::make_unique<output_in_place>(name_);
        if (const int error = out->set_aside(total)) raise_short_write(name_, 0, pixel_bytes_, "uint8_t", error);
        print_line("Saving as ", name_, "...");
        out->start();
        const bool copied = copy_into(out->file());
        drop();
        if (copied) {
            if (const int error = out->keep(total)) raise_close_failure(name_, error);
            return true;
        }
        // Out of room part-way: the old bytes are still aside, and the
        // picture goes once more straight into the file.
        again_ = std::make_unique<named_file_sink>(std::move(out), headers_, pixel_bytes_);
        return false;
    }

    std::unique_ptr<bmp_sink> second_pass() override { return std::move(again_); }

  private:
    // The room this file holds may be what the file under the name needs:
    // it goes, and the name is opened for the picture to be converted once
    // more straight into it.
    bool open_for_second_pass() {
        drop();
        auto out = std::make_unique<output_in_place>(name_);
        if (const int error = out->set_aside(bmp_headers_bytes + pixel_bytes_))
            raise_short_write(name_, 0, pixel_bytes_, "uint8_t", error);
        print_line("Saving as ", name_, "...");
        again_ = std::make_unique<named_file_sink>(std::move(out), headers_, pixel_bytes_);
        return false;
    }

    // Gives the file the name, closed; false where the name is refused (the
    // file still open). An error in closing it ends the run with nothing
    // under the name changed.
    bool name_file(bool replace) {
        errno = 0;
        const naming done = platform_name_file(held_.file, temporary_, name_, replace);
        if (done == naming::failed) raise_close_failure(name_, errno ? errno : EIO);
        return done == naming::named;
    }

    // The file has its name: the report.
    bool named() {
        print_line("Saving as ", name_, "...");
        return true;
    }

    void drop() {
        if (held_.file >= 0) platform_close(std::exchange(held_.file, -1));
        if (!temporary_.empty()) platform_remove_temporary_file(std::exchange(temporary_, std::string()));
    }

    // Writes the headers and the pixels into the file opened under the
    // name. False, with nothing raised, when it ran out of room.
    bool copy_into(int file) {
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
        if (platform_out_of_room(failure) && second_pass_) return false;
        raise_failed_write(name_, headers_written, done, pixel_bytes_, failure);
    }

    bool second_pass_;       // whether the input can be converted once more
    bool beside_;            // whether the file lies beside the name and may take it
    std::string temporary_;  // the file's name until it is named or dropped, if it has one
    std::string name_;
    bmp_headers headers_;
    uint64_t pixel_bytes_;
    held_writes held_;
    std::unique_ptr<bmp_sink> again_;  // the second pass, where one is needed
};

}  // namespace

void bmp_sink::write(const uint8_t* bytes, uint64_t n, uint64_t offset) {
    const write_piece one{bytes, n};
    write_pieces(&one, 1, offset);
}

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
        // Where a file stands under the name, the new one grants no more
        // than it does until it takes its place; and its bytes are written
        // back to the disk as they come, as they will be synced before.
        const unsigned mode = platform_temporary_mode(name);
        const bool replacing = platform_path_exists(name);
        const int file = platform_unnamed_file(platform_folder_of(name), mode);
        if (file >= 0)
            return std::make_unique<unnamed_file_sink>(name, w, h, file, second_pass, std::string(), true,
                                                       replacing);
        std::string path;
        const int named = platform_temporary_file(name, path, mode);
        if (named >= 0)
            return std::make_unique<unnamed_file_sink>(name, w, h, named, second_pass, path, true, replacing);
        // A folder that takes no new file: the rows wait in the temporary
        // folder, to be copied into the file under the name.
        const int elsewhere = platform_anonymous_file(platform_temporary_folder());
        if (elsewhere >= 0)
            return std::make_unique<unnamed_file_sink>(name, w, h, elsewhere, second_pass, std::string(), false);
    }
    return make_memory_sink(name, w, h);
}
