// Linux and macOS: arguments arrive split and are taken as UTF-8, names go to
// the file system as they are. Unnamed files are Linux's.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform.h"

std::vector<std::string> platform_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void platform_hold_standard_streams() {
    // Opened the other way round, so that reading standard input or writing
    // the report fails with EBADF, as it does on a closed descriptor.
    const int stand_in[3] = {O_WRONLY, O_RDONLY, O_RDONLY};
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", stand_in[fd]);
        // Opening takes the lowest free descriptor, which is this one.
        if (held >= 0 && held != fd) ::close(held);
    }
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

int platform_seek_to(std::FILE* f, uint64_t position) {
    if (position > static_cast<uint64_t>(INT64_MAX)) {
        errno = EOVERFLOW;
        return -1;
    }
    return ::fseeko(f, static_cast<off_t>(position), SEEK_SET);
}

int64_t platform_tell(std::FILE* f) {
    return ::ftello(f);
}

uint64_t platform_bytes_left(std::FILE* f) {
    struct stat st;
    if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return UINT64_MAX;
    const off_t at = ::ftello(f);
    if (at < 0) return UINT64_MAX;
    return st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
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

std::string platform_folder_of(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

int platform_descriptor(std::FILE* f) {
    return ::fileno(f);
}

int64_t platform_write(int file, const void* data, uint64_t n) {
    return ::write(file, data, static_cast<size_t>(std::min<uint64_t>(n, SSIZE_MAX)));
}

int64_t platform_copy_range(int from, uint64_t from_offset, int to, uint64_t n) {
#ifdef __linux__
    if (from_offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    off_t at = static_cast<off_t>(from_offset);
    return ::copy_file_range(from, &at, to, nullptr, static_cast<size_t>(std::min<uint64_t>(n, SSIZE_MAX)),
                             0);
#else
    (void)from, (void)from_offset, (void)to, (void)n;
    errno = ENOSYS;
    return -1;
#endif
}

int platform_truncate(int file, uint64_t size) {
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return -1;
    }
    return ::ftruncate(file, static_cast<off_t>(size));
}

int platform_unnamed_file(const std::string& dir) {
#ifdef O_TMPFILE
    return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
#else
    (void)dir;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

int64_t platform_write_at(int file, const void* data, uint64_t n, uint64_t offset) {
    if (n > SSIZE_MAX || offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return -1;
    }
    return ::pwrite(file, data, static_cast<size_t>(n), static_cast<off_t>(offset));
}

int64_t platform_read_at(int file, void* data, uint64_t n, uint64_t offset) {
    if (n > SSIZE_MAX || offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    return ::pread(file, data, static_cast<size_t>(n), static_cast<off_t>(offset));
}

int platform_link(int file, const std::string& name) {
    // An unnamed file is named through its entry in /proc, which needs no
    // privilege; linkat never replaces an existing name.
    const std::string entry = "/proc/self/fd/" + std::to_string(file);
    return ::linkat(AT_FDCWD, entry.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
}

int platform_close(int file) {
    return ::close(file);
}

namespace {

// The temporary file a signal removes: its name, kept where a handler may
// read it, and whether it is set.
char temporary_path[4096];
volatile sig_atomic_t temporary_set = 0;

void remove_and_end(int signal_number) {
    if (temporary_set) ::unlink(temporary_path);
    // The default action, now that the file is gone.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

}  // namespace

int platform_temporary_file(const std::string& prefix, std::string& path) {
    std::string pattern = prefix + "XXXXXX";
    if (pattern.size() >= sizeof temporary_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Blocked while the file is made, so that no signal finds it unnamed here.
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, s);
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    const int file = ::mkstemp(pattern.data());
    if (file >= 0) {
        // mkstemp makes the file for its owner alone; a new output gets what
        // the process's umask lets through.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(file, 0666 & ~mask);
        ::fcntl(file, F_SETFD, FD_CLOEXEC);
        std::memcpy(temporary_path, pattern.c_str(), pattern.size() + 1);
        temporary_set = 1;
        for (int s : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction now {};
            struct sigaction was {};
            ::sigaction(s, nullptr, &was);
            // A signal the caller ignores stays ignored.
            if (was.sa_handler == SIG_IGN) continue;
            now.sa_handler = remove_and_end;
            sigemptyset(&now.sa_mask);
            ::sigaction(s, &now, nullptr);
        }
        path = pattern;
    }
    const int saved = errno;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
    return file;
}

namespace {

void forget_temporary_file() {
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, s);
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    temporary_set = 0;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

int platform_name_temporary_file(int, const std::string& path, const std::string& name) {
    // The temporary name goes either way: a file not named is unnamed now.
    const int linked = ::link(path.c_str(), name.c_str());
    const int saved = errno;
    platform_remove_temporary_file(path);
    errno = saved;
    return linked;
}

void platform_remove_temporary_file(const std::string& path) {
    ::unlink(path.c_str());
    forget_temporary_file();
}

void platform_write_diagnostic(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
