// Byte buffers: zeroed storage from the system, moved, grown and trimmed.
#include "common/buffers.h"

#include <algorithm>
#include <cstring>

#include "common/console_io.h"
#include "platform/files.h"

byte_buffer new_byte_buffer(uint64_t n, bool touch) {
    if (n == 0) return {};
    void* p = platform_alloc_zeroed(n, touch);
    if (!p) TW_RAISE_NO_MEMORY();
    return byte_buffer(static_cast<uint8_t*>(p), n);
}

void byte_buffer::release() {
    platform_release(data, length);
}

byte_buffer& byte_buffer::operator=(byte_buffer&& other) noexcept {
    if (this != &other) {
        release();
        data = std::exchange(other.data, nullptr);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

byte_buffer::~byte_buffer() {
    release();
}

void resize_byte_buffer(byte_buffer& buffer, uint64_t n) {
    void* p = n ? platform_resize(buffer.data, buffer.length, n) : nullptr;
    if (p) {
        (void)std::exchange(buffer.data, nullptr);
        buffer = byte_buffer(static_cast<uint8_t*>(p), n);
        return;
    }
    // Where the pages cannot move (or n is 0): a new buffer, raising as
    // any buffer that cannot be had, and the bytes copied.
    byte_buffer other = new_byte_buffer(n);
    if (n) std::memcpy(other.data, buffer.data, static_cast<size_t>(std::min(n, buffer.length)));
    buffer = std::move(other);
}
