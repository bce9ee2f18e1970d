// The input, a regular file or a pipe, and the only place that tells them
// apart: a file is read where its bytes lie, by offset, as often as asked,
// and keeps nothing; a pipe is read as it comes, and holds what must be
// read again in stretches of its own, a part at a time.
#include "input/input_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/console_io.h"
#include "platform/files.h"
#include "platform/naming.h"

namespace {

// A stretch's parts: the first few in memory, the rest in an unnamed
// file in the temporary folder, else in the input's folder (the output's
// too); where neither takes them, in memory again, up to a bound for the
// whole input, past which the run fails.
constexpr uint64_t part_bytes = 256 << 10;
constexpr uint64_t parts_in_memory = 4;
constexpr uint64_t most_spilled_in_memory = 4 << 20;
// The walk's small reads are served from a piece read ahead: a page, which
// holds the headers and colour map of most pictures.
constexpr uint64_t ahead_piece = 4 << 10;

}  // namespace

// Where parts beyond each stretch's first few go, for the whole input.
struct input_source::spill {
    std::string folder;      // the input's folder, where the temporary folder takes none
    uint64_t in_memory = 0;  // bytes of such parts that memory holds
};

// Bytes a pipe held: from `at` on, the first `line` bytes of every `stride`
// (all of them where the two are equal), `kept` of them in all, one line
// after another, part by part.
struct input_source::stretch {
    uint64_t id = 0;
    uint64_t at = 0;
    uint64_t line = 0;
    uint64_t stride = 0;
    uint64_t lines = 0;
    uint64_t kept = 0;
    uint64_t part = part_bytes;
    std::vector<byte_buffer> parts;  // part k from kept byte k * part; empty where it lies in a file
    // The files, in the temporary folder and in the input's folder, where
    // part k may lie at (k - parts_in_memory) * part (-1 not made yet,
    // -2 none to be had), and whether each is full.
    int files[2] = {-1, -1};
    bool full[2] = {false, false};
    std::vector<uint8_t> in_file;  // for part k, 1 + the file it lies in, or 0
    spill* places = nullptr;
    uint64_t spilled_in_memory = 0;

    stretch() = default;
    stretch(const stretch&) = delete;
    stretch& operator=(const stretch&) = delete;
    ~stretch() {
        for (const int file : files)
            if (file >= 0) platform_close(file);
        if (places) places->in_memory -= spilled_in_memory;
    }

    uint64_t end() const { return at + lines * stride; }

    // The kept byte for input offset `offset` (inside the stretch), and how
    // many follow it in a row; 0 where it was passed over or never came.
    uint64_t find(uint64_t offset, uint64_t& index) const {
        const uint64_t from = offset - at;
        const uint64_t x = from % stride;
        if (x >= line) return 0;
        index = from / stride * line + x;
        return index < kept ? std::min(line - x, kept - index) : 0;
    }

    // A full part beyond those kept in memory goes to a file: the
    // temporary folder's, else the input folder's, once one is full or
    // none can be made.
    void set_aside(uint64_t k) {
        if (k < parts_in_memory || !places) return;
        byte_buffer& p = parts[k];
        const uint64_t to = (k - parts_in_memory) * part;
        int error = ENOSPC;
        for (int f = 0; f < 2; ++f) {
            if (files[f] == -1) {
                files[f] = platform_anonymous_file(f == 0 ? platform_temporary_folder() : places->folder);
                if (files[f] < 0) {
                    error = errno;
                    files[f] = -2;
                }
            }
            if (files[f] < 0 || full[f]) continue;
            uint64_t done = 0;
            while (done < p.length) {
                const int64_t wrote = platform_write_at(files[f], p.data + done, p.length - done, to + done);
                if (wrote <= 0) {
                    error = wrote < 0 ? errno : EIO;
                    break;
                }
                done += static_cast<uint64_t>(wrote);
            }
            if (done == p.length) {
                if (in_file.size() <= k) in_file.resize(k + 1);
                in_file[k] = static_cast<uint8_t>(f + 1);
                p = byte_buffer();
                return;
            }
            // Full: the parts it holds stay there, no more go in.
            full[f] = true;
        }
        // Neither folder takes it: it stays in memory, as long as the input
        // holds no more than the bound there.
        spilled_in_memory += p.length;
        places->in_memory += p.length;
        if (places->in_memory > most_spilled_in_memory) raise_read_failure(error);
    }

    // Up to n kept bytes from kept byte `index` on, inside one part.
    uint64_t copy(uint64_t index, uint8_t* to, uint64_t n) const {
        const uint64_t k = index / part, in_part = index % part;
        n = std::min(n, part - in_part);
        const byte_buffer& p = parts[k];
        if (p.data) {
            std::memcpy(to, p.data + in_part, static_cast<size_t>(n));
            return n;
        }
        const int file = k < in_file.size() && in_file[k] ? files[in_file[k] - 1] : -1;
        const uint64_t from = (k - parts_in_memory) * part + in_part;
        for (uint64_t done = 0; done < n;) {
            const int64_t got = platform_read_at(file, to + done, n - done, from + done);
            if (got < 0) raise_read_failure(errno);
            if (got == 0) return done;
            done += static_cast<uint64_t>(got);
        }
        return n;
    }
};

kept_bytes& kept_bytes::operator=(kept_bytes&& other) noexcept {
    if (this != &other) {
        if (in_) in_->let_go(id_);
        in_ = std::exchange(other.in_, nullptr);
        id_ = other.id_;
        at_ = other.at_;
        reach_ = other.reach_;
    }
    return *this;
}

kept_bytes::~kept_bytes() {
    if (in_) in_->let_go(id_);
}

input_source::input_source(const std::string& name) : name_(name), spill_(std::make_unique<spill>()) {
    file_ = platform_open_read(name);
    if (file_ < 0) raise_open_failure(name, "rb", errno);
    // Only a regular file tells its size.
    streams_ = platform_regular_size(file_) < 0;
    spill_->folder = platform_folder_of(name);
}

input_source::~input_source() {
    held_.clear();
    if (file_ >= 0) platform_close(file_);
}

uint64_t input_source::gather(uint8_t* to, uint64_t n, uint64_t at) {
    // A file's bytes where they lie; a pipe's as they come, from `at`,
    // which is where the pipe stands.
    for (;;) {
        const int64_t got = streams_ ? platform_read(file_, to, n) : platform_read_at(file_, to, n, at);
        if (got >= 0) return static_cast<uint64_t>(got);
        if (errno != EINTR) raise_read_failure(errno);
    }
}

uint64_t input_source::read(void* to, uint64_t n) {
    auto* bytes = static_cast<uint8_t*>(to);
    uint64_t done = 0;
    while (done < n) {
        if (position_ >= ahead_at_ && position_ - ahead_at_ < ahead_count_) {
            const uint64_t in_ahead = position_ - ahead_at_;
            const uint64_t c = std::min(n - done, ahead_count_ - in_ahead);
            std::memcpy(bytes + done, ahead_.data + in_ahead, static_cast<size_t>(c));
            position_ += c;
            done += c;
            continue;
        }
        // Nothing read ahead at the position: a large read goes straight
        // into the target, a small one through a piece read ahead.
        const uint64_t want = n - done;
        if (want >= ahead_piece) {
            const uint64_t got = gather(bytes + done, want, position_);
            if (got == 0) break;
            position_ += got;
            done += got;
            continue;
        }
        if (!ahead_.data) ahead_ = new_byte_buffer(ahead_piece);
        ahead_at_ = position_;
        ahead_count_ = gather(ahead_.data, ahead_piece, position_);
        if (ahead_count_ == 0) break;
    }
    return done;
}

void input_source::skip_to(uint64_t offset) {
    if (offset <= position_) return;
    if (!streams_) {
        position_ = offset;
        return;
    }
    // A pipe cannot seek: the bytes are read and dropped.
    uint8_t dropped[16 << 10];
    while (position_ < offset) {
        if (read(dropped, std::min<uint64_t>(offset - position_, sizeof dropped)) == 0) {
            // Moving past the end is no failure: later reads deliver
            // nothing.
            position_ = offset;
            return;
        }
    }
}

input_source::stretch* input_source::holding(uint64_t offset) const {
    for (const auto& s : held_)
        if (offset >= s->at && offset < s->end()) return s.get();
    return nullptr;
}

kept_bytes input_source::keep(uint64_t at, uint64_t n, uint64_t most) {
    kept_bytes k;
    k.at_ = at;
    if (const stretch* s = holding(at); s && s->line == s->stride) {
        uint64_t index = 0;
        k.reach_ = std::min(n, s->find(at, index));
        return k;
    }
    if (streams_ && n > most) return k;
    return hold(at, 1, n, n);
}

kept_bytes input_source::keep_lines(uint64_t at, uint64_t lines, uint64_t line, uint64_t stride) {
    return hold(at, lines, line, stride);
}

kept_bytes input_source::hold(uint64_t at, uint64_t lines, uint64_t line, uint64_t stride) {
    kept_bytes k;
    k.at_ = at;
    const uint64_t length = lines * stride;
    if (!streams_) {
        k.reach_ = std::min(length, file_left(at));
        return k;
    }
    if (at < position_ || length == 0) return k;
    skip_to(at);
    auto s = std::make_unique<stretch>();
    s->id = next_id_++;
    s->places = spill_.get();
    s->at = at;
    s->lines = lines;
    s->line = line;
    s->stride = stride;
    // Line by line, until the pipe ends.
    for (uint64_t y = 0; y < lines; ++y) {
        if (y > 0) skip_to(position_ + stride - line);
        const uint64_t got = append(*s, line, lines * line);
        k.reach_ = y * stride + got;
        if (got < line) break;
    }
    k.in_ = this;
    k.id_ = s->id;
    held_.push_back(std::move(s));
    return k;
}

void input_source::keep_more(kept_bytes& k, uint64_t n) {
    if (!streams_) {
        k.reach_ = std::min(n, file_left(k.at_));
        return;
    }
    stretch* s = nullptr;
    for (const auto& h : held_)
        if (k.in_ == this && h->id == k.id_) s = h.get();
    // Only what was kept whole, up to the position, can grow.
    if (!s || s->lines != 1 || s->kept != s->line || s->end() != position_ || n <= s->line) return;
    const uint64_t more = n - s->line;
    s->line = s->stride = n;
    k.reach_ += append(*s, more, n);
}

uint64_t input_source::file_left(uint64_t at) const {
    const int64_t size = platform_regular_size(file_);
    return size > 0 && static_cast<uint64_t>(size) > at ? static_cast<uint64_t>(size) - at : 0;
}

uint64_t input_source::append(stretch& s, uint64_t n, uint64_t total) {
    uint64_t done = 0;
    while (done < n) {
        const uint64_t in_part = s.kept % s.part;
        if (in_part == 0) s.parts.push_back(new_byte_buffer(std::min(s.part, total - s.kept)));
        byte_buffer& last = s.parts.back();
        // A last part made short for a stretch that has since grown.
        if (in_part == last.length) resize_byte_buffer(last, std::min(s.part, in_part + total - s.kept));
        const uint64_t ask = std::min(n - done, last.length - in_part);
        const uint64_t got = read(last.data + in_part, ask);
        s.kept += got;
        done += got;
        if (in_part + got == s.part) s.set_aside(s.parts.size() - 1);
        if (got < ask) break;
    }
    return done;
}

void input_source::let_go(uint64_t id) {
    std::erase_if(held_, [id](const std::unique_ptr<stretch>& s) { return s->id == id; });
}

uint64_t input_source::read_at(uint64_t offset, void* to, uint64_t n) {
    auto* bytes = static_cast<uint8_t*>(to);
    uint64_t done = 0;
    while (done < n) {
        const uint64_t at = offset + done;
        uint64_t got = 0;
        if (const stretch* s = holding(at)) {
            uint64_t index = 0;
            const uint64_t row = s->find(at, index);
            const uint64_t x = (at - s->at) % s->stride;
            if (x >= s->line) {
                // Passed over between two lines: zeros, up to the next.
                got = std::min(s->stride - x, n - done);
                std::memset(bytes + done, 0, static_cast<size_t>(got));
            } else {
                if (row == 0) break;
                got = s->copy(index, bytes + done, std::min(row, n - done));
            }
        } else if (!streams_) {
            // Where a file's bytes lie; the position the walk reads on
            // from stays where it is.
            got = gather(bytes + done, n - done, at);
        } else {
            if (at < position_) break;
            // A pipe's bytes as they come: what was held lies behind them.
            skip_to(at);
            got = read(bytes + done, n - done);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

const uint8_t* input_source::in_memory(uint64_t offset, uint64_t& count) const {
    count = 0;
    const stretch* s = holding(offset);
    if (!s) return nullptr;
    uint64_t index = 0;
    const uint64_t row = s->find(offset, index);
    if (row == 0) return nullptr;
    const byte_buffer& p = s->parts[index / s->part];
    if (!p.data) return nullptr;
    count = std::min(row, s->part - index % s->part);
    return p.data + index % s->part;
}

void input_source::close() {
    held_.clear();
    if (file_ < 0) return;
    errno = 0;
    if (platform_close(std::exchange(file_, -1)) != 0) raise_close_failure(name_, errno ? errno : EIO);
}

input_window::input_window(input_source& in, uint64_t at, uint64_t length, uint64_t piece)
    : in_(in), at_(at), piece_(piece), reach_(length) {}

const uint8_t* input_window::bytes_at(uint64_t i, uint64_t want, uint64_t& count) {
    uint64_t end = start_ + length_;
    if ((i < start_ && i < reach_) || (end - std::min(i, end) < want && end < reach_)) {
        slide(i, want);
        end = start_ + length_;
    }
    if (i < start_) {
        count = 0;
        return data_;
    }
    count = end - std::min(i, end);
    return data_ + (std::min(i, end) - start_);
}

void input_window::restart(uint64_t reach) {
    data_ = nullptr;
    start_ = 0;
    length_ = 0;
    reach_ = reach;
}

void input_window::slide(uint64_t i, uint64_t want) {
    const uint64_t end = start_ + length_;
    // Where the bytes lie in memory, enough of them in a row: looked at
    // where they are.
    uint64_t count = 0;
    const uint8_t* in_place = i < reach_ ? in_.in_memory(at_ + i, count) : nullptr;
    if (in_place && (count >= want || i + count >= reach_)) {
        data_ = in_place;
        start_ = i;
        length_ = std::min(count, reach_ - i);
        return;
    }
    if (!buffer_.data) buffer_ = new_byte_buffer(std::min(piece_, reach_));
    // The bytes from i on that the window has stay, moved to its front; the
    // next piece is read behind them. A read before the window starts
    // afresh.
    const uint64_t from = i < start_ ? i : std::max(start_, std::min(i, end));
    const uint64_t staying = i < start_ ? 0 : end - from;
    if (staying) std::memmove(buffer_.data, data_ + (from - start_), static_cast<size_t>(staying));
    data_ = buffer_.data;
    start_ = i > end ? i : from;
    length_ = staying;
    const uint64_t ask = std::min(buffer_.length - length_, reach_ - std::min(reach_, start_ + length_));
    const uint64_t got = in_.read_at(at_ + start_ + length_, buffer_.data + length_, ask);
    length_ += got;
    if (got < ask) reach_ = start_ + length_;
}
