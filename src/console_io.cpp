// Console, file and memory access, and the one path by which an unforeseen
// failure ends the run.
#include "console_io.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <utility>

#include "platform.h"

namespace {

std::string base_name(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

std::string quoted(const std::string& text) {
    return "`" + text + "'";
}

}  // namespace

void raise_failure(const char* kind, const char* source, int line, std::string message) {
    throw failure{kind, base_name(source), line, std::move(message)};
}

void raise_system_failure(int error_number, const char* source, int line, std::string message) {
    message += " (";
    message += std::strerror(error_number);
    message += ")";
    raise_failure("system_error", source, line, std::move(message));
}

std::string diagnostic_text(const failure& f) {
    return "\n" + f.kind + "@" + f.file + "(" + std::to_string(f.line) + "): " + f.message + "\n";
}

// --- Console -------------------------------------------------------------

void line_piece::set_unsigned(uint64_t n) {
    length_ = static_cast<size_t>(std::to_chars(number_, number_ + sizeof number_, n).ptr - number_);
}

line_piece::line_piece(int32_t n) {
    length_ = static_cast<size_t>(std::to_chars(number_, number_ + sizeof number_, n).ptr - number_);
}

void print_pieces(std::initializer_list<line_piece> pieces) {
    // The line goes out in one write, so the stream's lock holds it together.
    char fixed[256];
    std::string spill;
    size_t total = 1;
    for (const line_piece& p : pieces) total += p.text().size();
    char* line = fixed;
    if (total > sizeof fixed) {
        spill.resize(total);
        line = spill.data();
    }
    size_t at = 0;
    for (const line_piece& p : pieces) {
        std::memcpy(line + at, p.text().data(), p.text().size());
        at += p.text().size();
    }
    line[at] = '\n';
    // Only the pieces are checked; a lost line end is not a failure.
    errno = 0;
    if (std::fwrite(line, 1, total, stdout) < at) TW_RAISE_SYSTEM(errno, "Enforcement failed");
}

// --- Files ---------------------------------------------------------------

opened_file::~opened_file() {
    if (f_) std::fclose(f_);
}

void opened_file::close() {
    if (!f_) return;
    std::FILE* f = f_;
    f_ = nullptr;
    errno = 0;
    if (std::fclose(f) != 0) TW_RAISE_SYSTEM(errno, "Could not close file " + quoted(name_));
}

bool path_exists(const std::string& name) {
    return platform_path_exists(name);
}

opened_file open_file(const std::string& name, const char* mode) {
    std::FILE* f = platform_open(name, mode);
    if (!f) TW_RAISE_SYSTEM(errno, "Cannot open file " + quoted(name) + " in mode " + quoted(mode));
    return opened_file(f, name);
}

uint64_t read_bytes(opened_file& f, void* target, uint64_t n) {
    if (n == 0) return 0;
    const size_t got = std::fread(target, 1, static_cast<size_t>(n), f.stream());
    if (got < n && std::ferror(f.stream())) TW_RAISE_SYSTEM(errno, "Enforcement failed");
    return got;
}

// Only a regular file tells its size.
bool is_regular_file(opened_file& f) {
    return bytes_left(f) != UINT64_MAX;
}

uint64_t bytes_left(opened_file& f) {
    return platform_bytes_left(f.stream());
}

uint64_t read_at(opened_file& f, uint64_t position, void* target, uint64_t n) {
    const int file = platform_descriptor(f.stream());
    uint64_t done = 0;
    while (done < n) {
        const int64_t got =
            platform_read_at(file, static_cast<uint8_t*>(target) + done, n - done, position + done);
        if (got < 0) TW_RAISE_SYSTEM(errno, "Enforcement failed");
        if (got == 0) break;
        done += static_cast<uint64_t>(got);
    }
    return done;
}

uint64_t file_position(opened_file& f) {
    const int64_t at = platform_tell(f.stream());
    if (at < 0) TW_RAISE_SYSTEM(errno, "Could not seek in file " + quoted(f.name()));
    return static_cast<uint64_t>(at);
}

byte_buffer read_up_to(opened_file& f, uint64_t size) {
    const uint64_t left = platform_bytes_left(f.stream());
    // Start from what the file says it holds, and grow only while reads keep
    // filling the buffer, so a chunk that claims gigabytes in a short file
    // costs what the file holds.
    constexpr uint64_t least = 64 * 1024;
    uint64_t capacity = std::min(size, left == UINT64_MAX ? least : std::max(left, uint64_t{1}));
    byte_buffer buffer = new_byte_buffer(capacity);
    uint64_t filled = read_bytes(f, buffer.data, capacity);
    while (filled == buffer.length && filled < size) {
        // Grown where it lies where the system can move pages, so that the
        // bytes held are never held twice.
        resize_byte_buffer(buffer, std::min(size, std::max(least, filled * 2)));
        const uint64_t got = read_bytes(f, buffer.data + filled, buffer.length - filled);
        filled += got;
        if (got == 0) break;
    }
    if (filled < buffer.length) {
        // Trim so that length says how many bytes the file held: the pages
        // beyond them are given back, the bytes staying where they are, or
        // else copied once.
        resize_byte_buffer(buffer, filled);
    }
    return buffer;
}

void skip_forward(opened_file& f, uint64_t count) {
    if (count == 0) return;
    if (!is_regular_file(f)) {
        // A pipe cannot seek: the bytes are read and dropped.
        uint8_t piece[16 << 10];
        for (uint64_t left = count; left > 0;) {
            const uint64_t ask = std::min<uint64_t>(left, sizeof piece);
            const uint64_t got = read_bytes(f, piece, ask);
            if (got < ask) return;
            left -= got;
        }
        return;
    }
    errno = 0;
    if (platform_seek_forward(f.stream(), count) != 0)
        TW_RAISE_SYSTEM(errno, "Could not seek in file " + quoted(f.name()));
}

byte_buffer new_byte_buffer(uint64_t n) {
    if (n == 0) return {};
    void* p = platform_alloc_zeroed(n);
    if (!p) TW_RAISE_NO_MEMORY();
    return byte_buffer(static_cast<uint8_t*>(p), n);
}

void seek_to(opened_file& f, uint64_t position) {
    if (platform_seek_to(f.stream(), position) == 0) return;
    TW_RAISE_SYSTEM(errno, "Could not seek in file " + quoted(f.name()));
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

void write_bytes(opened_file& f, const void* source, uint64_t size, uint64_t units, const char* type_name) {
    if (size == 0 || units == 0) return;
    errno = 0;
    const size_t wrote =
        std::fwrite(source, static_cast<size_t>(size), static_cast<size_t>(units), f.stream());
    if (wrote != units)
        TW_RAISE_SYSTEM(errno, "Wrote " + std::to_string(wrote) + " instead of " + std::to_string(units) +
                                   " objects of type " + type_name + " to file " + quoted(f.name()));
}

void close_file(opened_file& f) {
    f.close();
}

// --- Process -------------------------------------------------------------

int run_program(driver d, const std::vector<std::string>& args) {
    int status = 1;
    std::string diagnostic;
    try {
        status = d(args);
    } catch (const failure& f) {
        diagnostic = diagnostic_text(f);
    } catch (const std::bad_alloc&) {
        // Strings (the output name) allocate through the library.
        diagnostic =
            diagnostic_text({"bad_alloc", base_name(__FILE__), __LINE__, "Memory allocation failed"});
    }
    // The report goes out before the diagnostic that ends it, as a log of both shows them.
    errno = 0;
    const int unflushed = std::fflush(stdout) == 0 ? 0 : errno ? errno : EIO;
    if (!diagnostic.empty()) platform_write_diagnostic(diagnostic);
    if (unflushed)
        platform_write_diagnostic(std::string("Failed to flush stdout: ") + std::strerror(unflushed) + "\n");
    return unflushed && status == 0 ? 1 : status;
}

// --- Files written otherwise ----------------------------------------------

void raise_read_failure(int error_number) {
    TW_RAISE_SYSTEM(error_number, "Enforcement failed");
}

void raise_short_write(const std::string& name, uint64_t accepted, uint64_t asked, const char* type_name,
                       int error_number) {
    TW_RAISE_SYSTEM(error_number, "Wrote " + std::to_string(accepted) + " instead of " +
                                      std::to_string(asked) + " objects of type " + type_name + " to file " +
                                      quoted(name));
}

void raise_close_failure(const std::string& name, int error_number) {
    TW_RAISE_SYSTEM(error_number, "Could not close file " + quoted(name));
}

// --- Buffers grown and trimmed -------------------------------------------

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

// --- The report, out before the output is delivered -----------------------

void flush_report() {
    errno = 0;
    if (std::fflush(stdout) != 0) TW_RAISE_SYSTEM(errno, "Enforcement failed");
}

void raise_open_failure(const std::string& name, const char* mode, int error_number) {
    TW_RAISE_SYSTEM(error_number, "Cannot open file " + quoted(name) + " in mode " + quoted(mode));
}

void raise_unreadable(const std::string& name, int error_number) {
    TW_RAISE_SYSTEM(error_number, "Cannot read file " + quoted(name) + " to set its bytes aside");
}
