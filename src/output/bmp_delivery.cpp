// The delivery of the finished BMP under the output's name. The name is not
// touched until every row is there, and then in the way the plan chooses
// from one look at what stands under it:
//
// - nothing there: the staged file gets the name with a link;
// - a plain file of the user's with one name, in a folder that lets names
//   be replaced, that the new file can carry the group, permissions,
//   attributes and inode flags of: the new file, synced to the disk, takes
//   its place in one rename, so that the name holds the whole old picture
//   or the whole new one however the program ends, a power loss included;
// - anything else (a file with other links, a link, another user's file,
//   a device): written into, which keeps its inode, owner and links. The
//   old bytes are set aside first and put back on any failure, every
//   signal that would end the program waits meanwhile, and the new bytes
//   are synced before success is reported. A file that cannot be read
//   cannot have its bytes set aside, and is not written into.
//
// Lack of space while the rows were staged, or for writing them into the old
// file, may be made up by the old file's own space: the staged rows are let
// go and the picture converted a second time straight into the file, its
// old bytes set aside elsewhere. A new name gains no space that way, and an
// input that cannot be read twice (a pipe) has no second pass: the run then
// fails with the name as it was. A file the run makes under the name goes
// again on any failure.
//
// Writes under the name bypass the stream's buffer, so that a count of
// bytes written is what the file got; the pixel buffer of a picture kept in
// memory is written through a stream, as by "wb".
#include "output/bmp_delivery.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/console_io.h"
#include "platform/files.h"
#include "platform/naming.h"

namespace {

using kind = output_look::kind;

// Bytes copied with one call where the kernel cannot copy.
constexpr uint64_t copy_piece = 256 << 10;

// Whether writing `bytes` over the file the look saw fits: its own blocks
// are reused, so only what goes beyond them needs space.
bool fits_over(const output_look& look, uint64_t bytes) {
    const uint64_t need = platform_with_margin(bytes, look.block);
    return need <= look.allocated || need - look.allocated <= look.space;
}

delivery refuse(refusal why, int error) {
    delivery d;
    d.why = why;
    d.error = error;
    return d;
}

delivery by(delivery_way way, bool set_aside = false, bool sync = false, bool then_again = false) {
    delivery d;
    d.way = way;
    d.set_aside = set_aside;
    d.sync = sync;
    d.then_again = then_again;
    return d;
}

}  // namespace

delivery plan_delivery(const output_look& look, const delivery_facts& f) {
    const bool beside = f.staged == staging_kind::unnamed || f.staged == staging_kind::temporary;
    const bool regular = look.what == kind::regular;
    const bool old_bytes = regular && look.size > 0;
    // What a write into the file under the name needs that the system
    // can say in advance; the open tells the rest (a folder, no right to
    // write), with the diagnostic "wb" would give.
    const auto into = [&](delivery_way way, bool then_again) {
        if (regular && look.writable) {
            if (f.bytes > f.size_limit) return refuse(refusal::short_write, EFBIG);
            if (old_bytes && !look.readable) return refuse(refusal::unreadable, EACCES);
        }
        return by(way, old_bytes, regular, then_again);
    };

    // The rows are gone: only a second pass straight into the name can
    // make them again, with space for the new bytes beyond the old ones'.
    if (f.staged == staging_kind::dropped) {
        if (look.what == kind::none)
            return refuse(refusal::short_write, f.staging_error ? f.staging_error : ENOSPC);
        if (regular && look.writable && !fits_over(look, f.bytes) && f.bytes <= f.size_limit)
            return refuse(refusal::short_write, ENOSPC);
        return into(delivery_way::second_pass, false);
    }
    // The rows did not all reach their file. A failure other than lack of
    // space would recur; lack of space is made up only by the space of what
    // stands under the name, and only where the picture can be converted
    // once more.
    if (f.staging_error) {
        if (!f.out_of_space || look.what == kind::none || !f.rereadable)
            return refuse(refusal::short_write, f.staging_error);
        const delivery d = into(delivery_way::second_pass, false);
        return d.way == delivery_way::refuse ? d : by(delivery_way::second_pass);
    }
    switch (look.what) {
        case kind::none:
            // A link that leads nowhere is written through, making its file.
            if (beside && !look.link && !f.link_refused) return by(delivery_way::link);
            return by(delivery_way::write_into);
        case kind::other:
            // A device or FIFO takes the bytes as they come, and is not synced.
            return by(delivery_way::write_into);
        case kind::regular: break;
    }
    if (beside && !look.link && look.links == 1 && look.ours && look.writable && look.folder_renames &&
        !f.rename_refused && !f.not_dressed)
        return by(delivery_way::rename, false, true);
    const bool again_possible = f.staged != staging_kind::memory && f.rereadable;
    if (look.writable && !fits_over(look, f.bytes)) {
        const delivery d = into(delivery_way::write_into, false);
        if (d.way == delivery_way::refuse) return d;
        return again_possible ? by(delivery_way::second_pass) : refuse(refusal::short_write, ENOSPC);
    }
    return into(delivery_way::write_into, again_possible);
}

namespace {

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

// Copies the first n bytes of `from` over the start of `to`; 0 or the
// error met.
int copy_start(int from, int to, uint64_t n) {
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

// A write under the name that fell short: the record or the pixel count.
[[noreturn]] void raise_failed_write(const std::string& name, uint64_t headers_written,
                                     uint64_t pixels_written, uint64_t pixel_bytes, int error_number) {
    if (headers_written < sizeof(my_bmp_header)) raise_short_write(name, 0, 1, "my_bmp_header", error_number);
    if (headers_written < bmp_headers_bytes) raise_short_write(name, 0, 1, "my_bmp_info", error_number);
    raise_short_write(name, std::min(pixels_written, pixel_bytes), pixel_bytes, "uint8_t", error_number);
}

// The file under the output's name, opened to be written into: its old
// bytes set aside until the new ones are all there, so that any failure on
// the way puts them back, or takes away the file where the run made it.
// While a regular file's bytes are at stake, every signal that would end
// the program waits.
class file_under_name {
  public:
    // Opens what stands under the name as "wb" would, but empties nothing,
    // raising as "wb" would where it cannot.
    explicit file_under_name(const output_place& place) : place_(place) {
        file_ = platform_open_into(place, made_);
        if (file_ < 0) raise_open_failure(place.name(), "wb", errno);
        const int64_t size = platform_regular_size(file_);
        regular_ = size >= 0;
        old_size_ = made_ || size < 0 ? 0 : static_cast<uint64_t>(size);
    }

    ~file_under_name() {
        if (!done_) undo();
        if (aside_ >= 0) platform_close(aside_);
        if (file_ >= 0) platform_close(file_);
        if (deferring_) platform_let_signals_through();
    }

    file_under_name(const file_under_name&) = delete;
    file_under_name& operator=(const file_under_name&) = delete;

    int file() const { return file_; }
    // Whether a failure leaves it as it was (or gone, where the run made
    // it); else (a device) it keeps what was written.
    bool restores() const { return regular_; }

    // Sets aside the old bytes that `bytes` new ones go over (those beyond
    // stay where they are until the file is cut at the end): in a file
    // beside the name, else in the temporary folder, else, where `memory`,
    // in memory. 0, or the error that keeps them from being set aside
    // (`unreadable` where they cannot be read), with nothing changed.
    int set_aside(uint64_t bytes, bool memory, bool& unreadable) {
        unreadable = false;
        if (!regular_ || old_size_ == 0) return 0;
        aside_bytes_ = std::min(old_size_, bytes);
        const int from = platform_reopen_for_reading(file_, place_);
        if (from < 0) {
            unreadable = true;
            return errno ? errno : EACCES;
        }
        int error = ENOSPC;
        for (const bool beside : {true, false}) {
            const int aside = beside ? platform_anonymous_file_beside(place_)
                                     : platform_anonymous_file(platform_temporary_folder());
            if (aside < 0) continue;
            if (platform_space_beside(aside, aside_bytes_)) {
                error = copy_start(from, aside, aside_bytes_);
                if (error == 0) {
                    aside_ = aside;
                    break;
                }
            }
            platform_close(aside);
        }
        // No file anywhere to hold them: the picture is in memory already,
        // and the old bytes it goes over wait beside it.
        if (aside_ < 0 && memory) {
            aside_in_memory_ = new_byte_buffer(aside_bytes_);
            error = 0;
            for (uint64_t done = 0; done < aside_bytes_ && error == 0;) {
                const int64_t got =
                    platform_read_at(from, aside_in_memory_.data + done, aside_bytes_ - done, done);
                if (got <= 0) error = got < 0 ? errno : EIO;
                done += got > 0 ? static_cast<uint64_t>(got) : 0;
            }
        }
        platform_close(from);
        return error;
    }

    // From here on the file's bytes are at stake.
    void start() {
        if (regular_ && !deferring_) {
            platform_defer_signals();
            deferring_ = true;
        }
    }

    // Every byte written: the file cut to `bytes`, its data on the disk
    // where `sync`, closed; 0, or the error met (until it is closed, the
    // old bytes go back on a failure).
    int finish(uint64_t bytes, bool sync) {
        errno = 0;
        if (regular_ && old_size_ > bytes && platform_truncate(file_, bytes) != 0) return errno ? errno : EIO;
        errno = 0;
        if (sync && regular_ && !made_ && platform_sync_data(file_) != 0) return errno ? errno : EIO;
        done_ = true;
        errno = 0;
        const int closed = platform_close(std::exchange(file_, -1));
        return closed == 0 ? 0 : (errno ? errno : EIO);
    }

    // Gives up on the new bytes: the old ones go back, or the file the run
    // made goes.
    void undo() {
        done_ = true;
        if (!regular_) return;
        if (made_) {
            platform_remove_made(place_, file_);
            return;
        }
        // Nothing was written before the bytes were at stake.
        if (!deferring_) return;
        if (aside_ >= 0 && copy_start(aside_, file_, aside_bytes_) != 0) return;
        for (uint64_t done = 0; done < aside_in_memory_.length;) {
            const int64_t wrote =
                platform_write_at(file_, aside_in_memory_.data + done, aside_in_memory_.length - done, done);
            if (wrote <= 0) return;
            done += static_cast<uint64_t>(wrote);
        }
        platform_truncate(file_, old_size_);
    }

  private:
    const output_place& place_;
    int file_ = -1;
    bool made_ = false;     // the open made the file
    bool regular_ = false;  // a regular file, whose bytes can go back
    uint64_t old_size_ = 0;
    int aside_ = -1;               // the old bytes, where a file holds them
    byte_buffer aside_in_memory_;  // or where memory does
    uint64_t aside_bytes_ = 0;     // how many: as far as the new ones reach
    bool deferring_ = false;       // ending signals deferred
    bool done_ = false;
};

// A stream over the file under the name, for a picture gathered in memory:
// written through the C library's buffer as "wb" writes, so that a failure
// counts the records and bytes the stream took. Closed quietly where a
// failure leaves it open; close() raises where closing fails.
class stream_into {
  public:
    stream_into(int file, const std::string& name) : f_(platform_stream_of(file)), name_(name) {
        if (!f_) raise_open_failure(name, "wb", errno);
    }
    ~stream_into() {
        if (f_) std::fclose(f_);
    }
    stream_into(const stream_into&) = delete;
    stream_into& operator=(const stream_into&) = delete;

    // `units` units of `size` bytes, all of them taken or a failure.
    void write(const void* data, uint64_t size, uint64_t units, const char* type_name) {
        if (size == 0 || units == 0) return;
        errno = 0;
        const size_t wrote = std::fwrite(data, static_cast<size_t>(size), static_cast<size_t>(units), f_);
        if (wrote != units) raise_short_write(name_, wrote, units, type_name, errno);
    }

    void close() {
        errno = 0;
        if (std::fclose(std::exchange(f_, nullptr)) != 0) raise_close_failure(name_, errno);
    }

  private:
    std::FILE* f_;
    const std::string& name_;
};

// The second pass: the rows written straight into the file under the name.
class rows_into_name final : public bmp_sink {
  public:
    rows_into_name(const bmp_sink& layout, int file, const bmp_headers& headers)
        : bmp_sink(layout.row_bytes(), layout.height()), rows_{file} {
        rows_.headers(headers);
    }

    bool in_place() const override { return false; }
    uint8_t* rows_at(uint64_t, uint64_t) override { return nullptr; }
    void write_pieces(const write_piece* pieces, size_t count, uint64_t offset) override {
        rows_.pixels(pieces, count, offset);
    }

    const rows_in_file& rows() const { return rows_; }

  private:
    rows_in_file rows_;
};

class executor {
  public:
    executor(bmp_staging& staged, const output_place& place,
             const std::function<void(bmp_sink&)>& convert_again)
        : staged_(staged), place_(place), convert_again_(convert_again) {}

    void run() {
        delivery_facts facts;
        facts.rereadable = bool(convert_again_);
        facts.bytes = staged_.bytes();
        facts.size_limit = platform_file_size_limit();
        // A name that keeps appearing where a link is made gives up on links.
        int taken = 0;
        for (;;) {
            facts.staged = staged_.kind();
            facts.staging_error = staged_.error();
            facts.out_of_space = platform_out_of_space(facts.staging_error);
            const output_look look = platform_look_at(place_);
            const delivery d = plan_delivery(look, facts);
            switch (d.way) {
                case delivery_way::refuse: refused(d.why, d.error);
                case delivery_way::link:
                    close_staged();
                    announce();
                    switch (platform_name_file(staged_.file(), staged_.temporary(), place_, false)) {
                        case naming::named: return;
                        case naming::taken: facts.link_refused = ++taken > 2; break;
                        case naming::refused: facts.link_refused = true; break;
                        case naming::failed: raise_close_failure(place_.name(), errno ? errno : EIO);
                    }
                    break;
                case delivery_way::rename:
                    if (!platform_dress_like(staged_.file(), place_, look)) {
                        facts.not_dressed = true;
                        break;
                    }
                    close_staged();
                    // The new file's data reaches the disk before it takes the
                    // old one's place, so that a power loss leaves one of the
                    // two, and an error in writing it back ends the run with
                    // the old file in place.
                    errno = 0;
                    if (platform_sync_data(staged_.file()) != 0)
                        raise_close_failure(place_.name(), errno ? errno : EIO);
                    announce();
                    switch (platform_name_file(staged_.file(), staged_.temporary(), place_, true)) {
                        case naming::named: return;
                        case naming::failed: raise_close_failure(place_.name(), errno ? errno : EIO);
                        case naming::taken:
                        case naming::refused: facts.rename_refused = true; break;
                    }
                    break;
                case delivery_way::write_into: write_into(d); return;
                case delivery_way::second_pass: {
                    // The space the staged rows take may be what the file under
                    // the name needs: they go first, and the name is looked at
                    // anew.
                    if (staged_.kind() != staging_kind::dropped) {
                        staged_.drop();
                        break;
                    }
                    file_under_name out(place_);
                    set_aside(out, false);
                    announce();
                    second_pass(out, d);
                    return;
                }
            }
        }
    }

  private:
    // The report's last line, out on the console before the name is
    // touched, once.
    void announce() {
        if (announced_) return;
        announced_ = true;
        print_line("Saving as ", place_.name(), "...");
        flush_report();
    }

    // Every error of the staged file known before it is named.
    void close_staged() {
        if (closed_) return;
        closed_ = true;
        if (const int error = platform_close_reporting(staged_.file()))
            raise_close_failure(place_.name(), error);
    }

    // A refusal before any byte reaches the name: the rows' count, or for
    // a picture in memory, the first record's.
    [[noreturn]] void refused(refusal why, int error) {
        if (why == refusal::unreadable) raise_unreadable(place_.name(), error);
        if (staged_.kind() == staging_kind::memory)
            raise_short_write(place_.name(), 0, 1, "my_bmp_header", error);
        raise_short_write(place_.name(), 0, staged_.pixel_bytes(), "uint8_t", error);
    }

    // Whatever the file holds now, not only what the look saw.
    void set_aside(file_under_name& out, bool memory) {
        bool unreadable = false;
        if (const int error = out.set_aside(staged_.bytes(), memory, unreadable))
            refused(unreadable ? refusal::unreadable : refusal::short_write, error);
    }

    void write_into(const delivery& d) {
        const bool memory = staged_.kind() == staging_kind::memory;
        if (!memory) close_staged();
        file_under_name out(place_);
        set_aside(out, memory);
        announce();
        out.start();
        if (memory) {
            stream_into stream(out.file(), place_.name());
            stream.write(&staged_.headers().header, sizeof(my_bmp_header), 1, "my_bmp_header");
            stream.write(&staged_.headers().info, sizeof(my_bmp_info), 1, "my_bmp_info");
            // A picture of no rows comes here with no pixel buffer made.
            stream.write(staged_.pixels().data, 1, staged_.pixels().length, "uint8_t");
            stream.close();
        } else if (!copy_staged(out.file(), d.then_again)) {
            // Out of space part-way: the old bytes are still aside, and the
            // picture goes once more straight into the file.
            staged_.drop();
            second_pass(out, d);
            return;
        }
        staged_.drop();
        if (const int error = out.finish(staged_.bytes(), d.sync)) raise_close_failure(place_.name(), error);
    }

    void second_pass(file_under_name& out, const delivery& d) {
        out.start();
        rows_into_name into(staged_, out.file(), staged_.headers());
        convert_again_(into);
        const rows_in_file& rows = into.rows();
        if (rows.error) {
            if (!out.restores()) {
                // Rows are written top first, so a device that filled up
                // holds rows of the top beyond a gap; it is cut back to the
                // rows written from the bottom up, as the whole-buffer way
                // leaves it.
                const uint64_t kept =
                    rows.headers_written < bmp_headers_bytes
                        ? rows.headers_written
                        : bmp_headers_bytes + std::min(rows.pixels_written, staged_.pixel_bytes());
                platform_truncate(out.file(), kept);
            }
            out.undo();
            raise_failed_write(place_.name(), rows.headers_written, rows.pixels_written,
                               staged_.pixel_bytes(), rows.error);
        }
        if (const int error = out.finish(staged_.bytes(), d.sync)) raise_close_failure(place_.name(), error);
    }

    // Writes the headers and the staged pixels into the file opened under
    // the name. False, with nothing raised, where it ran out of space and
    // `again` lets a second pass make up for it.
    bool copy_staged(int file, bool again) {
        const uint64_t pixel_bytes = staged_.pixel_bytes();
        const int from = staged_.file();
        int failure = 0;
        uint8_t headers[bmp_headers_bytes];
        put_bmp_headers(staged_.headers(), headers);
        const uint64_t headers_written = write_all(file, headers, bmp_headers_bytes, failure);
        uint64_t done = 0;
        // In the kernel where it can, else (on any error) through a piece
        // of memory from where that got to.
        while (!failure && done < pixel_bytes) {
            const int64_t copied =
                platform_copy_range(from, bmp_headers_bytes + done, file, pixel_bytes - done);
            if (copied <= 0) break;
            done += static_cast<uint64_t>(copied);
        }
        byte_buffer piece;
        if (!failure && done < pixel_bytes) piece = new_byte_buffer(std::min(copy_piece, pixel_bytes));
        while (!failure && done < pixel_bytes) {
            const int64_t got = platform_read_at(from, piece.data, std::min(piece.length, pixel_bytes - done),
                                                 bmp_headers_bytes + done);
            if (got <= 0) raise_read_failure(got < 0 ? errno : EIO);
            done += write_all(file, piece.data, static_cast<uint64_t>(got), failure);
        }
        if (!failure) return true;
        if (platform_out_of_space(failure) && again) return false;
        raise_failed_write(place_.name(), headers_written, done, pixel_bytes, failure);
    }

    bmp_staging& staged_;
    const output_place& place_;
    const std::function<void(bmp_sink&)>& convert_again_;
    bool announced_ = false;  // "Saving as" is out
    bool closed_ = false;     // the staged file's errors are known
};

}  // namespace

void deliver_bmp(bmp_staging& staged, const output_place& place,
                 const std::function<void(bmp_sink&)>& convert_again) {
    executor(staged, place, convert_again).run();
}
