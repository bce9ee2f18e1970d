// The console and the one path by which an unforeseen failure ends the run.
#include "common/console_io.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "platform/process.h"

namespace {

// Cuts at the last slash of either kind, so "src/common/buffers.cpp" gives "buffers.cpp"; a path
// with no slash comes back whole, and one that ends in a slash gives an empty name.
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

// Diagnostics carry only the base name of `source`, so they do not depend on the directory the
// build passed to the compiler.
void raise_failure(const char* kind, const char* source, int line, std::string message) {
    throw failure{kind, base_name(source), line, std::move(message)};
}

void raise_system_failure(int error_number, const char* source, int line, std::string message) {
    // The number arrives as an argument, so building the message here cannot disturb it even if an
    // allocation changes errno.
    message += " (";
    message += std::strerror(error_number);
    message += ")";
    raise_failure("system_error", source, line, std::move(message));
}

std::string diagnostic_text(const failure& f) {
    return "\n" + f.kind + "@" + f.file + "(" + std::to_string(f.line) + "): " + f.message + "\n";
}

// --- Console -------------------------------------------------------------

void line_item::set_unsigned(uint64_t n) {
    // The digits get no terminating zero, so length_ alone marks their end. The largest 64-bit
    // value takes 20 digits, which fits the 24 bytes; text_ stays null, and that is what makes
    // text() return number_.
    length_ = static_cast<size_t>(std::to_chars(number_, number_ + sizeof number_, n).ptr - number_);
}

line_item::line_item(int32_t n) {
    length_ = static_cast<size_t>(std::to_chars(number_, number_ + sizeof number_, n).ptr - number_);
}

void print_items(std::initializer_list<line_item> items) {
    // The line goes out in one write, so the stream's lock holds it together.
    char fixed[256];
    std::string spill;
    // Starts at 1 to leave room for the line end.
    size_t total = 1;
    for (const line_item& p : items) total += p.text().size();
    char* line = fixed;
    // Items of 255 bytes make a total of 256 and still fit `fixed`; one byte more moves the line
    // to the heap.
    if (total > sizeof fixed) {
        spill.resize(total);
        line = spill.data();
    }
    size_t at = 0;
    for (const line_item& p : items) {
        std::memcpy(line + at, p.text().data(), p.text().size());
        at += p.text().size();
    }
    line[at] = '\n';
    // Only the items are checked; a lost line end is not a failure.
    errno = 0;
    // Here `at` counts the items' bytes without the line end: for "abc", total is 4 and at is 3,
    // so a result of 3 passes and 2 raises.
    if (std::fwrite(line, 1, total, stdout) < at) TW_RAISE_SYSTEM(errno, "Enforcement failed");
}

void flush_report() {
    errno = 0;
    if (std::fflush(stdout) != 0) TW_RAISE_SYSTEM(errno, "Enforcement failed");
}

// --- The diagnostics of files --------------------------------------------

void raise_open_failure(const std::string& name, const char* mode, int error_number) {
    TW_RAISE_SYSTEM(error_number, "Cannot open file " + quoted(name) + " in mode " + quoted(mode));
}

void raise_read_failure(int error_number) {
    // The macro expands here, so the diagnostic names this file and line, not the caller's; the
    // same holds for the other raise functions of this group.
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

void raise_unreadable(const std::string& name, int error_number) {
    TW_RAISE_SYSTEM(error_number, "Cannot read file " + quoted(name) + " to set its bytes aside");
}

// --- Process -------------------------------------------------------------

int run_program(driver d, const std::vector<std::string>& args) {
    // Stays 1 when the driver throws, since the assignment below is then never reached.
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
    // EIO stands in where the flush fails but leaves errno at 0, so that a failure never looks
    // like success.
    const int unflushed = std::fflush(stdout) == 0 ? 0 : errno ? errno : EIO;
    if (!diagnostic.empty()) platform_write_diagnostic(diagnostic);
    if (unflushed)
        platform_write_diagnostic(std::string("Failed to flush stdout: ") + std::strerror(unflushed) + "\n");
    // A failed flush turns only a status of 0 into 1; a driver's own nonzero status is kept.
    return unflushed && status == 0 ? 1 : status;
}
