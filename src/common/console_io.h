// The program's only way to the console, and the one failure type: every
// report line goes out through print_line, and every failure the program
// does not foresee is raised as `failure`, which only run_program catches.
// Each diagnostic's message is made here, whichever unit meets the failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// One item of a report line: text as its bytes, numbers in plain decimal.
class line_item {
  public:
    line_item(const char* text) : line_item(std::string_view(text)) {}
    line_item(std::string_view text) : text_(text.data()), length_(text.size()) {}
    line_item(const std::string& text) : line_item(std::string_view(text)) {}
    line_item(uint8_t n) { set_unsigned(n); }
    line_item(uint16_t n) { set_unsigned(n); }
    line_item(uint32_t n) { set_unsigned(n); }
    line_item(uint64_t n) { set_unsigned(n); }
    line_item(int32_t n);
    line_item(const chunk_id& id)
        : text_(reinterpret_cast<const char*>(id.bytes)), length_(sizeof id.bytes) {}
    std::string_view text() const { return {text_ ? text_ : number_, length_}; }

  private:
    void set_unsigned(uint64_t n);
    const char* text_ = nullptr;
    size_t length_ = 0;
    char number_[24];
};

void print_items(std::initializer_list<line_item> pieces);

template <class... Items>
void print_line(const Items&... items) {
    print_items({line_item(items)...});
}

// Sends what the report holds on to the console, raising as print_line
// does where it cannot: a console that takes no report fails the run
// before the output is delivered.
void flush_report();

// --- The diagnostics of files --------------------------------------------

[[noreturn]] void raise_open_failure(const std::string& name, const char* mode, int error_number);
[[noreturn]] void raise_read_failure(int error_number);
[[noreturn]] void raise_short_write(const std::string& name, uint64_t accepted, uint64_t asked,
                                    const char* type_name, int error_number);
[[noreturn]] void raise_close_failure(const std::string& name, int error_number);
// An old file whose bytes cannot be read to be set aside, and so cannot be
// written into.
[[noreturn]] void raise_unreadable(const std::string& name, int error_number);

// --- Process -------------------------------------------------------------

using driver = int (*)(const std::vector<std::string>& args);

// Runs the driver, reports an uncaught failure, flushes standard output and
// gives the exit status.
int run_program(driver d, const std::vector<std::string>& args);
