// Loaded into the program with LD_PRELOAD, fails one system call the way a
// failing disk or file system would, as the environment asks:
//   TW_FAULT_CALL   write (any write into the file TW_FAULT_INODE), open (of
//                   that file for writing, as a network file system may
//                   fail one), fdatasync, rename, or close (of a file open
//                   for writing other than TW_FAULT_INODE: the new file, as
//                   NFS reports a failed write-back)
//   TW_FAULT_ERRNO  the error it fails with
//   TW_FAULT_AFTER  bytes written into the file before the write that fails
// Each fault happens once; the calls after it work again.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* wanted_call() {
    const char* call = std::getenv("TW_FAULT_CALL");
    return call ? call : "";
}

long long number(const char* name) {
    const char* text = std::getenv(name);
    return text ? std::atoll(text) : 0;
}

bool fired = false;
long long written = 0;

// Whether this call is the one to fail; errno is then set.
bool fails(const char* call) {
    if (fired || std::strcmp(wanted_call(), call) != 0) return false;
    fired = true;
    errno = static_cast<int>(number("TW_FAULT_ERRNO"));
    return true;
}

// Whether a write of n bytes into `file` is the one to fail.
bool write_fails(int file, size_t n) {
    if (fired || std::strcmp(wanted_call(), "write") != 0) return false;
    struct stat st {};
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_ino != static_cast<ino_t>(number("TW_FAULT_INODE")))
        return false;
    if (written + static_cast<long long>(n) <= number("TW_FAULT_AFTER")) {
        written += static_cast<long long>(n);
        return false;
    }
    return fails("write");
}

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int file, const void* data, size_t n) {
    if (write_fails(file, n)) return -1;
    return real<ssize_t (*)(int, const void*, size_t)>("write")(file, data, n);
}

ssize_t pwrite(int file, const void* data, size_t n, off_t at) {
    if (write_fails(file, n)) return -1;
    return real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(file, data, n, at);
}

ssize_t pwrite64(int file, const void* data, size_t n, off_t at) {
    if (write_fails(file, n)) return -1;
    return real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64")(file, data, n, at);
}

// The program copies by reads and writes where the kernel cannot: into the
// file the fault is aimed at, it never can, so that each byte goes
// through a write.
ssize_t copy_file_range(int from, off_t* from_at, int to, off_t* to_at, size_t n, unsigned flags) {
    struct stat st {};
    if (std::strcmp(wanted_call(), "write") == 0 && ::fstat(to, &st) == 0 &&
        st.st_ino == static_cast<ino_t>(number("TW_FAULT_INODE"))) {
        errno = EXDEV;
        return -1;
    }
    return real<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range")(from, from_at, to,
                                                                                            to_at, n, flags);
}

// Whether opening `path` in `folder` with `flags` is the open to fail.
bool open_fails(int folder, const char* path, int flags) {
    if (fired || std::strcmp(wanted_call(), "open") != 0 || (flags & O_ACCMODE) == O_RDONLY) return false;
    struct stat st {};
    if (::fstatat(folder, path, &st, 0) != 0 || st.st_ino != static_cast<ino_t>(number("TW_FAULT_INODE")))
        return false;
    return fails("open");
}

int openat(int folder, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(rest, int)) : 0;
    va_end(rest);
    if (open_fails(folder, path, flags)) return -1;
    return real<int (*)(int, const char*, int, ...)>("openat")(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(rest, int)) : 0;
    va_end(rest);
    if (open_fails(folder, path, flags)) return -1;
    return real<int (*)(int, const char*, int, ...)>("openat64")(folder, path, flags, mode);
}

int close(int file) {
    struct stat st {};
    if (std::strcmp(wanted_call(), "close") == 0 && ::fstat(file, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_ino != static_cast<ino_t>(number("TW_FAULT_INODE")) &&
        (::fcntl(file, F_GETFL) & O_ACCMODE) != O_RDONLY && fails("close")) {
        // The descriptor is gone all the same, as after any failed close.
        real<int (*)(int)>("close")(file);
        errno = static_cast<int>(number("TW_FAULT_ERRNO"));
        return -1;
    }
    return real<int (*)(int)>("close")(file);
}

int fdatasync(int file) {
    if (fails("fdatasync")) return -1;
    return real<int (*)(int)>("fdatasync")(file);
}

int rename(const char* from, const char* to) {
    if (fails("rename")) return -1;
    return real<int (*)(const char*, const char*)>("rename")(from, to);
}
}
