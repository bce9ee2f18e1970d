// The byte buffers that carry a picture from one stage to the next: zero
// bytes from the system, at their final length, released by their owner.
#pragma once

#include <cstdint>
#include <utility>

// A zero-filled block of bytes, allocated once at its final length and
// released by its owner. Length 0 holds no storage.
struct byte_buffer {
    uint8_t* data = nullptr;
    uint64_t length = 0;

    byte_buffer() = default;
    byte_buffer(uint8_t* d, uint64_t n) : data(d), length(n) {}
    byte_buffer(byte_buffer&& other) noexcept { *this = std::move(other); }
    byte_buffer& operator=(byte_buffer&& other) noexcept;
    byte_buffer(const byte_buffer&) = delete;
    byte_buffer& operator=(const byte_buffer&) = delete;
    ~byte_buffer();

  private:
    void release();
};

// n zero bytes, raising failure where there is no memory for them; where
// not `touch`, their pages are made only as they are first used.
byte_buffer new_byte_buffer(uint64_t n, bool touch = true);
// The buffer made n bytes long, its bytes kept (as far as they reach) and
// any new ones zero, without holding the old and the new storage at once
// where the system can move pages.
void resize_byte_buffer(byte_buffer& buffer, uint64_t n);
