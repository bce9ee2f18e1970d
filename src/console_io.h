// The program's only way to the console, the file system and memory. No
// operation returns an error: each succeeds or raises `failure`, which only
// main catches.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"

struct failure {
    std::string kind;
    std::string file;
    int line;
    std::string message;
};

[[noreturn]] void raise_failure(const char* kind, const char* source, int line, std::string message);
// Appends " (" + the system's text for error_number + ")".
[[noreturn]] void raise_system_failure(int error_number, const char* source, int line, std::string message);

#define TW_RAISE_SYSTEM(error_number, message) \
    raise_system_failure((error_number), __FILE__, __LINE__, (message))
#define TW_RAISE_NO_MEMORY() raise_failure("bad_alloc", __FILE__, __LINE__, "Memory allocation failed")

// The diagnostic as it goes to standard error: a lone line end, then
// kind@file(line): message.
std::string diagnostic_text(const failure& f);

// --- Console -------------------------------------------------------------

// A chunk id goes to the console as its four raw bytes.
struct chunk_id {
    uint8_t bytes[4];
};

// One piece of a report line: text as its bytes, numbers in plain decimal.
class line_piece {
  public:
    line_piece(const char* text) : line_piece(std::string_view(text)) {}
    line_piece(std::string_view text) : text_(text.data()), length_(text.size()) {}
    line_piece(const std::string& text) : line_piece(std::string_view(text)) {}
    line_piece(uint8_t n) { set_unsigned(n); }
    line_piece(uint16_t n) { set_unsigned(n); }
    line_piece(uint32_t n) { set_unsigned(n); }
    line_piece(uint64_t n) { set_unsigned(n); }
    line_piece(int32_t n);
    line_piece(const chunk_id& id)
        : text_(reinterpret_cast<const char*>(id.bytes)), length_(sizeof id.bytes) {}
    std::string_view text() const { return {text_ ? text_ : number_, length_}; }

  private:
    void set_unsigned(uint64_t n);
    const char* text_ = nullptr;
    size_t length_ = 0;
    char number_[24];
};

void print_pieces(std::initializer_list<line_piece> pieces);

template <class... Pieces>
void print_line(const Pieces&... pieces) {
    print_pieces({line_piece(pieces)...});
}

// --- Files ---------------------------------------------------------------

// An open file and the name it was opened under. It closes when its owner's
// scope is left, quietly: a file written to is closed by close_file, which
// raises when the close fails, before its owner lets it go.
class opened_file {
  public:
    opened_file(std::FILE* f, std::string name) : f_(f), name_(std::move(name)) {}
    opened_file(opened_file&& other) noexcept : f_(other.f_), name_(std::move(other.name_)) {
        other.f_ = nullptr;
    }
    opened_file(const opened_file&) = delete;
    opened_file& operator=(const opened_file&) = delete;
    opened_file& operator=(opened_file&&) = delete;
    ~opened_file();

    std::FILE* stream() const { return f_; }
    const std::string& name() const { return name_; }
    void close();

  private:
    std::FILE* f_;
    std::string name_;
};

bool path_exists(const std::string& name);

// mode is "rb" or "wb".
opened_file open_file(const std::string& name, const char* mode);

// Reads up to n bytes into target and returns how many came. The end of the
// file is no failure; bytes not delivered keep their values.
uint64_t read_bytes(opened_file& f, void* target, uint64_t n);

template <class Record>
void read_raw(opened_file& f, Record& record) {
    read_bytes(f, &record, sizeof record);
}

inline void read_raw(opened_file& f, byte_buffer& buffer) {
    read_bytes(f, buffer.data, buffer.length);
}

// Reads what the file holds of the next `size` bytes; memory follows the
// bytes delivered, not the size asked for.
byte_buffer read_up_to(opened_file& f, uint64_t size);

// A regular file can be read again from any place; a pipe cannot.
bool is_regular_file(opened_file& f);
// Bytes from the position to the end of a regular file; UINT64_MAX for a
// pipe.
uint64_t bytes_left(opened_file& f);
// Reads up to n bytes of a regular file from `position` on, without moving
// the position the file's other reads go on from; the count that came.
uint64_t read_at(opened_file& f, uint64_t position, void* target, uint64_t n);
uint64_t file_position(opened_file& f);
void seek_to(opened_file& f, uint64_t position);

// Moving past the end is no failure; later reads deliver nothing. What
// cannot seek (a pipe) is read forward.
void skip_forward(opened_file& f, uint64_t count);

byte_buffer new_byte_buffer(uint64_t n);
// The buffer made n bytes long, its bytes kept (as far as they reach) and
// any new ones zero, without holding the old and the new storage at once
// where the system can move pages.
void resize_byte_buffer(byte_buffer& buffer, uint64_t n);

void write_bytes(opened_file& f, const void* source, uint64_t size, uint64_t units, const char* type_name);

template <class Record>
void write_raw(opened_file& f, const Record& record, const char* type_name) {
    write_bytes(f, &record, sizeof record, 1, type_name);
}

inline void write_raw(opened_file& f, const byte_buffer& buffer) {
    write_bytes(f, buffer.data, 1, buffer.length, "uint8_t");
}

void close_file(opened_file& f);

// The diagnostics of the operations above, for files handled otherwise.
[[noreturn]] void raise_read_failure(int error_number);
[[noreturn]] void raise_short_write(const std::string& name, uint64_t accepted, uint64_t asked,
                                    const char* type_name, int error_number);
[[noreturn]] void raise_close_failure(const std::string& name, int error_number);
[[noreturn]] void raise_open_failure(const std::string& name, const char* mode, int error_number);
// An old file whose bytes cannot be read to be set aside, and so cannot be
// written into.
[[noreturn]] void raise_unreadable(const std::string& name, int error_number);

// Sends what the report holds on to the console, raising as print_line
// does where it cannot: a console that takes no report fails the run
// before the output is delivered.
void flush_report();

// --- Process -------------------------------------------------------------

using driver = int (*)(const std::vector<std::string>& args);

// Runs the driver, reports an uncaught failure, flushes standard output and
// gives the exit status.
int run_program(driver d, const std::vector<std::string>& args);
