// The input's bytes, for every stage that reads them: the walk reads in
// order from the position; everything after it reads by offset, through a
// window or a piece at a time. Behind the one interface stands a regular
// file, which can be read again anywhere, or a pipe, which gives each byte
// once: what must be read again of a pipe is held as it comes (`keep`), in
// memory up to a bound and beyond it in an unnamed file in the temporary
// folder, so that holding costs a few MiB of memory whatever it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/buffers.h"
#include "common/records.h"

class input_source;

// Bytes that keep() made readable again: how far from where they start the
// input reaches (`reach`). What a pipe held for them is let go with the last
// of them.
class kept_bytes {
  public:
    kept_bytes() = default;
    kept_bytes(kept_bytes&& other) noexcept { *this = std::move(other); }
    kept_bytes& operator=(kept_bytes&& other) noexcept;
    kept_bytes(const kept_bytes&) = delete;
    kept_bytes& operator=(const kept_bytes&) = delete;
    ~kept_bytes();

    uint64_t reach() const { return reach_; }

  private:
    friend class input_source;
    input_source* in_ = nullptr;  // the source holding them, where it holds any
    uint64_t id_ = 0;
    uint64_t at_ = 0;
    uint64_t reach_ = 0;
};

class input_source {
  public:
    // The file under `name`, opened for reading, raising as "rb" would.
    explicit input_source(const std::string& name);
    input_source(const input_source&) = delete;
    input_source& operator=(const input_source&) = delete;
    ~input_source();

    // --- In order, as the walk reads ---------------------------------------

    // Up to n bytes from the position on; the count that came, by which the
    // position moves. Bytes not delivered keep their values.
    uint64_t read(void* to, uint64_t n);
    template <class Record>
    void read_raw(Record& record) {
        read(&record, sizeof record);
    }
    // Moves the position on to `offset` (nowhere where it is there or past
    // it). Past the end is no failure: later reads deliver nothing.
    void skip_to(uint64_t offset);
    uint64_t position() const { return position_; }

    // --- By offset, after the walk ------------------------------------------

    // Makes the n bytes from `at` on (never before the position, unless
    // they are kept already) readable by offset however the input is read
    // later, holding no more than `most` bytes to do so: where it would
    // have to hold more, nothing is kept and the reach is 0. A pipe is read
    // up to their end.
    kept_bytes keep(uint64_t at, uint64_t n, uint64_t most = UINT64_MAX);
    // The same for the first `line` bytes of each of `lines` lines that lie
    // `stride` bytes apart from `at` on; the rest of each line is passed
    // over and reads as missing.
    kept_bytes keep_lines(uint64_t at, uint64_t lines, uint64_t line, uint64_t stride);
    // Makes what `k` keeps (of keep(), whole, nothing read behind it since)
    // the n bytes from where it starts.
    void keep_more(kept_bytes& k, uint64_t n);
    // Up to n bytes from `offset` on: from where they lie or are kept, or,
    // at or past the position, as they come. The count that came, short
    // where the input ends or a pipe's bytes were passed without being kept.
    uint64_t read_at(uint64_t offset, void* to, uint64_t n);
    // Where the bytes from `offset` on lie in memory, `count` of them in a
    // row; nullptr where they do not.
    const uint8_t* in_memory(uint64_t offset, uint64_t& count) const;
    // Whether the whole input can be read again, from anywhere, at no cost
    // beyond the reading (a regular file); else what is passed over is read
    // and dropped, and what is not kept cannot be read twice.
    bool rereadable() const { return !streams_; }

    // Closes the file, raising where that fails.
    void close();

  private:
    friend class kept_bytes;
    struct stretch;
    struct spill;

    stretch* holding(uint64_t offset) const;
    kept_bytes hold(uint64_t at, uint64_t lines, uint64_t line, uint64_t stride);
    uint64_t append(stretch& s, uint64_t n, uint64_t total);
    uint64_t file_left(uint64_t at) const;
    void let_go(uint64_t id);
    // Up to n bytes from the input at `at` (for a pipe, where it stands);
    // 0 at its end.
    uint64_t gather(uint8_t* to, uint64_t n, uint64_t at);

    std::string name_;
    int file_ = -1;
    bool streams_ = true;  // each byte comes once
    uint64_t position_ = 0;
    // Bytes read ahead of the position, from input offset ahead_at_ on.
    byte_buffer ahead_;
    uint64_t ahead_at_ = 0;
    uint64_t ahead_count_ = 0;
    std::unique_ptr<spill> spill_;  // where a pipe's pieces go beyond those in memory
    std::vector<std::unique_ptr<stretch>> held_;
    uint64_t next_id_ = 1;
};

// A view over the `length` bytes from `at` on, `piece` bytes read at a
// time, or looked at where they lie in memory: the one way to read the input
// after the walk. It moves forward as it is read, and reads a piece again
// where a read goes back before it.
class input_window {
  public:
    input_window(input_source& in, uint64_t at, uint64_t length, uint64_t piece);

    // The bytes from i on (counted from `at`): `count` of them, at least
    // `want` (up to `piece`) unless the view or the input ends first;
    // reach() then tells how far the input goes.
    const uint8_t* bytes_at(uint64_t i, uint64_t want, uint64_t& count);
    uint64_t reach() const { return reach_; }
    // Back to the first byte, for a second pass, the input reaching `reach`
    // bytes as far as known.
    void restart(uint64_t reach);

    // The byte at i, below the length: 0 where the input holds none there.
    uint8_t byte(uint64_t i) {
        if (i >= start_ && i - start_ < length_) return data_[i - start_];
        uint64_t count = 0;
        const uint8_t* b = bytes_at(i, 1, count);
        return count ? *b : 0;
    }
    // The big-endian word at i.
    uint16_t word(uint64_t i) { return static_cast<uint16_t>(byte(i) << 8 | byte(i + 1)); }

  private:
    void slide(uint64_t i, uint64_t want);

    input_source& in_;
    uint64_t at_;
    uint64_t piece_;
    byte_buffer buffer_;
    const uint8_t* data_ = nullptr;
    uint64_t start_ = 0;   // offset from `at` of data_[0]
    uint64_t length_ = 0;  // bytes at data_
    uint64_t reach_;       // bytes from `at` the input holds, as far as known
};
