// Linux and macOS: arguments arrive split and are taken as UTF-8, names go to
// the file system as they are.
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform.h"

std::vector<std::string> platform_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

bool platform_path_exists(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0;
}

std::FILE* platform_open(const std::string& name, const char* mode) {
    std::FILE* f = std::fopen(name.c_str(), mode);
    if (!f) return nullptr;
    // The C library opens a directory for reading here; Windows refuses it
    // with access denied, and so does this program everywhere.
    struct stat st;
    if (::fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        errno = EACCES;
        return nullptr;
    }
    return f;
}

int platform_seek_forward(std::FILE* f, uint64_t count) {
    if (count > static_cast<uint64_t>(INT64_MAX)) {
        errno = EOVERFLOW;
        return -1;
    }
    return ::fseeko(f, static_cast<off_t>(count), SEEK_CUR);
}

uint64_t platform_bytes_left(std::FILE* f) {
    struct stat st;
    if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return UINT64_MAX;
    const off_t at = ::ftello(f);
    if (at < 0) return UINT64_MAX;
    return st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
}

namespace {
// Large buffers come straight from the kernel, which zeroes their pages. They
// are filled in one call rather than one fault per page: on the virtual
// machines it was measured on, that halves the cost of the first touch. Huge
// pages came out slower there: they are taken from memory the host has to
// back afresh, while small pages are mostly ones just freed. Under
// AddressSanitizer every buffer comes from the checked heap instead.
#if defined(__SANITIZE_ADDRESS__)
#define TW_CHECKED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_CHECKED_HEAP 1
#endif
#endif
#ifdef TW_CHECKED_HEAP
constexpr uint64_t mapped_from = UINT64_MAX;
#else
constexpr uint64_t mapped_from = 1 << 20;
#endif
constexpr size_t page = 4096;
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and fault page by page
#endif
}  // namespace

void* platform_alloc_zeroed(uint64_t n) {
    if (n > SIZE_MAX) return nullptr;
    if (n < mapped_from) return std::calloc(1, static_cast<size_t>(n));
    const size_t size = static_cast<size_t>(n);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef __linux__
    ::madvise(p, size, MADV_POPULATE_WRITE);
#endif
    return p;
}

void platform_release(void* p, uint64_t n) {
    if (!p) return;
    if (n < mapped_from)
        std::free(p);
    else
        ::munmap(p, static_cast<size_t>(n));
}

#ifdef TW_CHECKED_HEAP
const uint64_t platform_view_from = UINT64_MAX;
#else
const uint64_t platform_view_from = 1 << 20;
#endif

void* platform_view(std::FILE* f, uint64_t n, void** mapping, uint64_t* mapping_length) {
    const off_t at = ::ftello(f);
    if (at < 0 || n > SIZE_MAX - page) return nullptr;
    const uint64_t start = static_cast<uint64_t>(at) & ~uint64_t{page - 1};
    const uint64_t lead = static_cast<uint64_t>(at) - start;
    void* p = ::mmap(nullptr, static_cast<size_t>(lead + n), PROT_READ, MAP_PRIVATE, fileno(f),
                     static_cast<off_t>(start));
    if (p == MAP_FAILED) return nullptr;
    ::madvise(p, static_cast<size_t>(lead + n), MADV_SEQUENTIAL);
    *mapping = p;
    *mapping_length = lead + n;
    return static_cast<uint8_t*>(p) + lead;
}

void platform_unmap(void* mapping, uint64_t mapping_length) {
    ::munmap(mapping, static_cast<size_t>(mapping_length));
}

void platform_write_diagnostic(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
