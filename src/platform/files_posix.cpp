// Files and memory on every POSIX system: opening by name, reading and
// writing through descriptors, large zeroed buffers from the kernel, and
// the space a file system has left. Names go to the file system as they
// are. What one system does its own way is in files_linux.cpp or, for the
// others (macOS, the BSDs), files_other.cpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/files_system.h"

bool platform_path_exists(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0;
}

int platform_open_read(const std::string& name) {
    const int file = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return -1;
    // A folder opens for reading here; Windows refuses it with access
    // denied, and so does this program everywhere.
    struct stat st;
    if (::fstat(file, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(file);
        errno = EACCES;
        return -1;
    }
    return file;
}

int64_t platform_read(int file, void* data, uint64_t n) {
    return ::read(file, data, static_cast<size_t>(std::min<uint64_t>(n, SSIZE_MAX)));
}

namespace {
// Buffers from 64 KiB up come straight from the kernel, which zeroes their
// pages. They are filled in one call rather than one fault per page: on the
// virtual machines it was measured on, a fault costs some 14 microseconds,
// twice as much as a page filled in the call. Huge pages came out slower
// there: they are taken from memory the host has to back afresh, while small
// pages are mostly ones just freed. Under AddressSanitizer every buffer comes
// from the checked heap instead.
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
constexpr uint64_t mapped_from = 64 << 10;
#endif
}  // namespace

void* platform_alloc_zeroed(uint64_t n, bool touch) {
    if (n > SIZE_MAX) return nullptr;
    if (n < mapped_from) return std::calloc(1, static_cast<size_t>(n));
    const size_t size = static_cast<size_t>(n);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (touch) system_fill_pages(p, size);
    return p;
}

void platform_release(void* p, uint64_t n) {
    if (!p) return;
    if (n < mapped_from)
        std::free(p);
    else
        ::munmap(p, static_cast<size_t>(n));
}

void* platform_resize(void* p, uint64_t n, uint64_t to) {
    if (to > SIZE_MAX) return nullptr;
    if (p && n >= mapped_from && to >= mapped_from) {
        bool refused = false;
        void* moved = system_move_pages(p, static_cast<size_t>(n), static_cast<size_t>(to), refused);
        if (moved || refused) return moved;
    }
    void* q = platform_alloc_zeroed(to);
    if (!q) return nullptr;
    if (p) std::memcpy(q, p, static_cast<size_t>(std::min(n, to)));
    platform_release(p, n);
    return q;
}

std::string platform_folder_of(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

int64_t platform_write(int file, const void* data, uint64_t n) {
    return ::write(file, data, static_cast<size_t>(std::min<uint64_t>(n, SSIZE_MAX)));
}

int platform_truncate(int file, uint64_t size) {
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return -1;
    }
    return ::ftruncate(file, static_cast<off_t>(size));
}

int64_t platform_write_at(int file, const void* data, uint64_t n, uint64_t offset) {
    if (n > SSIZE_MAX || offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return -1;
    }
    return ::pwrite(file, data, static_cast<size_t>(n), static_cast<off_t>(offset));
}

int64_t platform_write_pieces_at(int file, const write_piece* pieces, size_t count, uint64_t offset) {
    // Up to 64 pieces at a time: the bands of a write, a few as a rule; the
    // rest of more goes by the caller's next call.
    constexpr size_t most = 64;
    iovec runs[most];
    uint64_t total = 0;
    size_t used = 0;
    for (; used < count && used < most; ++used) {
        if (pieces[used].n > SSIZE_MAX - total) break;
        runs[used] = {const_cast<uint8_t*>(pieces[used].data), static_cast<size_t>(pieces[used].n)};
        total += pieces[used].n;
    }
    if (used == 0) return count ? platform_write_at(file, pieces[0].data, pieces[0].n, offset) : 0;
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return -1;
    }
    return ::pwritev(file, runs, static_cast<int>(used), static_cast<off_t>(offset));
}

int64_t platform_read_at(int file, void* data, uint64_t n, uint64_t offset) {
    if (n > SSIZE_MAX || offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    return ::pread(file, data, static_cast<size_t>(n), static_cast<off_t>(offset));
}

int platform_close(int file) {
    return ::close(file);
}

namespace {

// Bytes free to an ordinary user in a file system, and its block size:
// the blocks kept back for the superuser are not space to plan on, as ext4
// refuses some of them even to it.
bool free_bytes(const struct statvfs& fs, uint64_t& free, uint64_t& block) {
    block = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    if (block == 0) return false;
    free = static_cast<uint64_t>(fs.f_bavail) * block;
    return true;
}

}  // namespace

uint64_t platform_with_margin(uint64_t bytes, uint64_t block) {
    return bytes + bytes / 64 + 16 * block;
}

bool platform_space_beside(int file, uint64_t bytes) {
    struct statvfs fs {};
    if (::fstatvfs(file, &fs) != 0) return true;
    uint64_t free = 0, block = 0;
    if (!free_bytes(fs, free, block)) return true;
    return platform_with_margin(bytes, block) <= free;
}

uint64_t platform_file_size_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

std::FILE* platform_stream_of(int file) {
    const int copy = ::fcntl(file, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return nullptr;
    std::FILE* f = ::fdopen(copy, "wb");
    if (!f) ::close(copy);
    return f;
}

int64_t platform_regular_size(int file) {
    struct stat st {};
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

void platform_fail_writes_past_size_limit() {
    ::signal(SIGXFSZ, SIG_IGN);
}

bool platform_out_of_space(int error_number) {
    return error_number == ENOSPC || error_number == EDQUOT;
}
