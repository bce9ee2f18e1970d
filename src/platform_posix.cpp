// Linux and macOS: arguments arrive split and are taken as UTF-8, names go to
// the file system as they are. Unnamed files are Linux's.
#include <fcntl.h>
#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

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

void* platform_resize(void* p, uint64_t n, uint64_t to) {
    if (to > SIZE_MAX) return nullptr;
#ifdef __linux__
    if (p && n >= mapped_from && to >= mapped_from) {
        void* moved = ::mremap(p, static_cast<size_t>(n), static_cast<size_t>(to), MREMAP_MAYMOVE);
        return moved == MAP_FAILED ? nullptr : moved;
    }
#endif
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

int64_t platform_copy_range_at(int from, uint64_t from_offset, int to, uint64_t to_offset, uint64_t n) {
#ifdef __linux__
    if (from_offset > static_cast<uint64_t>(INT64_MAX) || to_offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    off_t in = static_cast<off_t>(from_offset), out = static_cast<off_t>(to_offset);
    return ::copy_file_range(from, &in, to, &out, static_cast<size_t>(std::min<uint64_t>(n, SSIZE_MAX)), 0);
#else
    (void)from, (void)from_offset, (void)to, (void)to_offset, (void)n;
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

namespace {

#ifdef __linux__
// Whether the process may link a file by its descriptor (AT_EMPTY_PATH),
// which takes the right to read any folder.
bool may_link_descriptors() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_DAC_READ_SEARCH / 32].effective & (1u << (CAP_DAC_READ_SEARCH % 32))) != 0;
}

// Whether an unnamed file can be reached through /proc to be linked.
bool proc_descriptors() {
    static const bool there = ::access("/proc/self/fd", X_OK) == 0;
    return there;
}
#endif

// Gives the unnamed file `file` the name `to`, never replacing one: through
// its entry in /proc, which needs no privilege, else by its descriptor.
int link_descriptor(int file, const char* to) {
#ifdef __linux__
    if (proc_descriptors()) {
        const std::string entry = "/proc/self/fd/" + std::to_string(file);
        return ::linkat(AT_FDCWD, entry.c_str(), AT_FDCWD, to, AT_SYMLINK_FOLLOW);
    }
    return ::linkat(file, "", AT_FDCWD, to, AT_EMPTY_PATH);
#else
    (void)file, (void)to;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

int platform_unnamed_file(const std::string& dir, unsigned mode) {
#if defined(O_TMPFILE) && defined(__linux__)
    // A file that could not be named at the end is of no use.
    static const bool nameable = proc_descriptors() || may_link_descriptors();
    if (!nameable) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
#else
    (void)dir, (void)mode;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

std::string platform_temporary_folder() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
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

int platform_close(int file) {
    return ::close(file);
}

namespace {

// The temporary name a signal removes: kept where a handler may read it,
// and whether it is set.
char temporary_path[4096];
volatile sig_atomic_t temporary_set = 0;

// The signals whose default action ends the program; a temporary file must
// not outlive any of them.
sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                  SIGVTALRM, SIGPROF})
        sigaddset(&set, s);
#ifdef SIGPOLL
    sigaddset(&set, SIGPOLL);
#endif
#ifdef SIGPWR
    sigaddset(&set, SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigaddset(&set, SIGSTKFLT);
#endif
#ifdef SIGRTMIN
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
#endif
    return set;
}

void remove_and_end(int signal_number) {
    if (temporary_set) ::unlink(temporary_path);
    // The default action, now that the file is gone; it takes effect once
    // the handler returns and the signal is no longer blocked.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void catch_ending_signals() {
    static bool caught = false;
    if (caught) return;
    caught = true;
    const sigset_t ending = ending_signals();
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&ending, s) != 1) continue;
        struct sigaction was {};
        // A signal the caller ignores stays ignored.
        if (::sigaction(s, nullptr, &was) != 0 || was.sa_handler == SIG_IGN) continue;
        struct sigaction now {};
        now.sa_handler = remove_and_end;
        sigemptyset(&now.sa_mask);
        ::sigaction(s, &now, nullptr);
    }
}

// Runs `make` with the ending signals blocked, so that no signal finds a
// name made and not yet known to the handler, and keeps the name for the
// handler where `make` gave a descriptor or 0.
template <class Make>
int with_temporary_name(const std::string& path, Make make) {
    if (path.size() >= sizeof temporary_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    catch_ending_signals();
    const sigset_t ending = ending_signals();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    const int made = make(path.c_str());
    if (made >= 0) {
        std::memcpy(temporary_path, path.c_str(), path.size() + 1);
        temporary_set = 1;
    }
    const int saved = errno;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
    return made;
}

void forget_temporary_name() {
    const sigset_t ending = ending_signals();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    temporary_set = 0;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

// A name beside `name` for a file of the program's own: a short fixed
// prefix and random letters, so that it fits whatever the name's length.
std::string temporary_name_beside(const std::string& name) {
    static uint64_t state = static_cast<uint64_t>(::getpid()) << 32 ^
                            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&state)) ^
                            static_cast<uint64_t>(::time(nullptr));
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const size_t slash = name.rfind('/');
    std::string path = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    path += ".tarnwick.partial-";
    // splitmix64: well spread from any start.
    uint64_t r = (state += 0x9E3779B97F4A7C15u);
    r = (r ^ (r >> 30)) * 0xBF58476D1CE4E5B9u;
    r = (r ^ (r >> 27)) * 0x94D049BB133111EBu;
    r ^= r >> 31;
    for (int k = 0; k < 10; ++k, r /= 62) path += letters[r % 62];
    return path;
}

// Tries new temporary names beside `name` until `make` does not find one
// taken.
template <class Make>
int at_new_temporary_name(const std::string& name, std::string& path, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = temporary_name_beside(name);
        const int made = with_temporary_name(path, make);
        if (made >= 0 || errno != EEXIST) return made;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

namespace {
bool folder_takes_renames(const std::string& name);
}

int platform_temporary_file(const std::string& name, std::string& path, unsigned mode) {
    // A file of the program's own could not be removed again from a folder
    // that is append-only or immutable.
    if (!folder_takes_renames(name)) {
        errno = EPERM;
        return -1;
    }
    // Made as any new file is, so that the umask and a folder's default
    // permissions apply.
    return at_new_temporary_name(name, path, [mode](const char* candidate) {
        return ::open(candidate, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    });
}

int platform_anonymous_file(const std::string& dir) {
#ifdef O_TMPFILE
    const int unnamed = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0) return unnamed;
#endif
    // A name, removed at once: the file lives on while it is open. No
    // ending signal comes between the two.
    const sigset_t ending = ending_signals();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = temporary_name_beside(dir + "/x");
        sigset_t before;
        ::sigprocmask(SIG_BLOCK, &ending, &before);
        const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file >= 0) ::unlink(path.c_str());
        const int saved = errno;
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        errno = saved;
        if (file >= 0 || errno != EEXIST) return file;
    }
    errno = EEXIST;
    return -1;
}

int platform_name_file(int file, std::string& temporary, const std::string& name, bool replace) {
    if (!replace) {
        if (temporary.empty()) return link_descriptor(file, name.c_str());
        if (::link(temporary.c_str(), name.c_str()) != 0) return -1;
        platform_remove_temporary_file(std::exchange(temporary, std::string()));
        return 0;
    }
    // rename replaces in one step: the name holds the old file or the new
    // one whatever happens meanwhile. An unnamed file gets a temporary
    // name for it first.
    std::string from = temporary;
    if (from.empty() && at_new_temporary_name(name, from, [file](const char* candidate) {
                            return link_descriptor(file, candidate);
                        }) != 0)
        return -1;
    if (::rename(from.c_str(), name.c_str()) == 0) {
        forget_temporary_name();
        temporary.clear();
        return 0;
    }
    const int saved = errno;
    if (temporary.empty()) platform_remove_temporary_file(from);
    errno = saved;
    return -1;
}

void platform_remove_temporary_file(const std::string& path) {
    ::unlink(path.c_str());
    forget_temporary_name();
}

namespace {

#ifdef __linux__
// The names of a file's extended attributes (ACLs among them) and their
// values, from `list` and `get` calls of the path or descriptor kind.
template <class List, class Get>
bool attributes_of(List list, Get get, std::vector<std::pair<std::string, std::string>>& out) {
    const ssize_t size = list(nullptr, 0);
    if (size < 0) return false;
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t got = list(names.data(), names.size());
    if (got < 0) return false;
    names.resize(static_cast<size_t>(got));
    for (size_t at = 0; at < names.size();) {
        const std::string attribute = names.c_str() + at;
        at += attribute.size() + 1;
        const ssize_t length = get(attribute.c_str(), nullptr, 0);
        if (length < 0) return false;
        std::string value(static_cast<size_t>(length), '\0');
        if (get(attribute.c_str(), value.data(), value.size()) != length) return false;
        out.emplace_back(attribute, value);
    }
    std::sort(out.begin(), out.end());
    return true;
}
#endif

// Whether the file under `name` and `file` carry the same extended
// attributes and ACLs.
bool same_attributes(const std::string& name, int file) {
#ifdef __linux__
    std::vector<std::pair<std::string, std::string>> old_ones, new_ones;
    return attributes_of(
               [&](char* to, size_t n) { return ::llistxattr(name.c_str(), to, n); },
               [&](const char* a, void* to, size_t n) { return ::lgetxattr(name.c_str(), a, to, n); },
               old_ones) &&
           attributes_of([&](char* to, size_t n) { return ::flistxattr(file, to, n); },
                         [&](const char* a, void* to, size_t n) { return ::fgetxattr(file, a, to, n); },
                         new_ones) &&
           old_ones == new_ones;
#else
    // Where they cannot be read alike, the old file is written into.
    (void)name, (void)file;
    return false;
#endif
}

}  // namespace

namespace {

#ifdef __linux__
// A file's inode flags (chattr's); 0 where the file system keeps none.
bool inode_flags(int file, int& flags) {
    flags = 0;
    if (::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0) return true;
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL;
}
#endif

// Whether a name in the folder of `name` can be replaced and a name of the
// program's own removed there: neither is so in a folder that is
// append-only or immutable, where a rename would leave a stray file.
bool folder_takes_renames(const std::string& name) {
#ifdef __linux__
    const int folder = ::open(platform_folder_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    int flags = 0;
    const bool known = inode_flags(folder, flags);
    ::close(folder);
    return known && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
#else
    (void)name;
    return true;
#endif
}

// Whether `file` has (or could be given) the inode flags of the file under
// `name` that a user can set: no-dump, no-atime, synchronous and the like.
// An append-only or immutable old file cannot be replaced.
bool same_inode_flags(const std::string& name, int file) {
#ifdef __linux__
    const int old_file = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    // A file its user may not read shows no flags: it is replaced as ever.
    if (old_file < 0) return errno == EACCES;
    int old_flags = 0, new_flags = 0;
    const bool known = inode_flags(old_file, old_flags);
    ::close(old_file);
    if (!known || (old_flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0 || !inode_flags(file, new_flags))
        return false;
    constexpr int settable = FS_FL_USER_MODIFIABLE;
    if (((old_flags ^ new_flags) & settable) == 0) return true;
    int wanted = (new_flags & ~settable) | (old_flags & settable);
    if (::ioctl(file, FS_IOC_SETFLAGS, &wanted) != 0 || !inode_flags(file, new_flags)) return false;
    return ((old_flags ^ new_flags) & settable) == 0;
#else
    (void)name, (void)file;
    return true;
#endif
}

}  // namespace

bool platform_may_replace(int file, const std::string& name) {
    struct stat old {};
    if (::lstat(name.c_str(), &old) != 0 || !S_ISREG(old.st_mode) || old.st_nlink != 1 ||
        old.st_uid != ::geteuid())
        return false;
    // A file "wb" could not open stays refused as it was.
    if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0) return false;
    const mode_t bits = old.st_mode & 07777;
    struct stat now {};
    if (::fchown(file, static_cast<uid_t>(-1), old.st_gid) != 0 || ::fchmod(file, bits) != 0 ||
        ::fstat(file, &now) != 0 || (now.st_mode & 07777) != bits || now.st_gid != old.st_gid)
        return false;
    return same_attributes(name, file) && folder_takes_renames(name) && same_inode_flags(name, file);
}

namespace {

// Bytes free to this user in a file system, and its block size.
bool free_bytes(const struct statvfs& fs, uint64_t& free, uint64_t& block) {
    block = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    if (block == 0) return false;
    free = (::geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * block;
    return true;
}

// What writing `bytes` costs beyond its data: the blocks that map the data
// (indirect or extent blocks), a block for each 64 at the most, and a few
// blocks besides.
uint64_t with_margin(uint64_t bytes, uint64_t block) {
    return bytes + bytes / 64 + 16 * block;
}

}  // namespace

bool platform_room_for(const std::string& name, uint64_t bytes) {
    struct statvfs fs {};
    struct stat old {};
    if (::statvfs(name.c_str(), &fs) != 0 || ::stat(name.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
        return true;
    uint64_t free = 0, block = 0;
    if (!free_bytes(fs, free, block)) return true;
    const uint64_t has = static_cast<uint64_t>(old.st_blocks) * 512;
    const uint64_t need = with_margin(bytes, block);
    return need <= has || need - has <= free;
}

bool platform_room_beside(int file, uint64_t bytes) {
    struct statvfs fs {};
    if (::fstatvfs(file, &fs) != 0) return true;
    uint64_t free = 0, block = 0;
    if (!free_bytes(fs, free, block)) return true;
    return with_margin(bytes, block) <= free;
}

uint64_t platform_file_size_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

int platform_open_output(const std::string& name) {
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
}

std::FILE* platform_stream_of(int file) {
    const int copy = ::fcntl(file, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return nullptr;
    std::FILE* f = ::fdopen(copy, "wb");
    if (!f) ::close(copy);
    return f;
}

unsigned platform_temporary_mode(const std::string& name) {
    struct stat old {};
    if (::stat(name.c_str(), &old) != 0) return 0666;
    return old.st_mode & 0600;
}

int64_t platform_regular_size(int file) {
    struct stat st {};
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

int platform_reopen_for_reading(int file, const std::string& name) {
#ifdef __linux__
    if (proc_descriptors()) {
        const std::string entry = "/proc/self/fd/" + std::to_string(file);
        const int again = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
        if (again >= 0) return again;
    }
#endif
    // By name, as long as the name still leads to the same file.
    struct stat have {}, got {};
    const int again = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (again < 0) return -1;
    if (::fstat(file, &have) == 0 && ::fstat(again, &got) == 0 && have.st_dev == got.st_dev &&
        have.st_ino == got.st_ino)
        return again;
    ::close(again);
    return -1;
}

int platform_sync_data(int file) {
#ifdef __APPLE__
    return ::fsync(file);
#else
    return ::fdatasync(file);
#endif
}

void platform_start_write_back(int file, uint64_t offset, uint64_t n) {
#ifdef __linux__
    if (offset > static_cast<uint64_t>(INT64_MAX) || n > static_cast<uint64_t>(INT64_MAX)) return;
    ::sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#else
    (void)file, (void)offset, (void)n;
#endif
}

namespace {
sigset_t signals_before;
}

void platform_hold_signals() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &signals_before);
}

void platform_let_signals_through() {
    ::sigprocmask(SIG_SETMASK, &signals_before, nullptr);
}

void platform_fail_writes_past_size_limit() {
    ::signal(SIGXFSZ, SIG_IGN);
}

unsigned platform_usable_processors() {
#ifdef __linux__
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

long platform_thread_waits() {
#ifdef __linux__
    rusage usage{};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : 0;
#else
    return 0;
#endif
}

#ifdef __linux__
struct thread_placement::saved {
    cpu_set_t allowed{};
    pthread_t main{};
    pthread_t other{};
};

namespace {

// Whether the system runs anything but this thread: the fourth field of
// /proc/loadavg counts the threads running or ready to run, this one among
// them (the other thread is still starting, or waiting).
bool others_running() {
    char text[128] = {};
    const int file = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (file < 0) return true;
    const ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    const char* field = text;
    for (int spaces = 0; got > 0 && *field && spaces < 3; ++field) spaces += *field == ' ';
    return std::atoi(field) > 2;
}

}  // namespace

thread_placement::thread_placement() : s_(std::make_unique<saved>()) {}

void thread_placement::keep_apart(std::thread& other) {
    if (others_running()) return;
    const int here = ::sched_getcpu();
    if (here < 0 || here >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof s_->allowed, &s_->allowed) != 0)
        return;
    cpu_set_t elsewhere = s_->allowed;
    CPU_CLR(static_cast<size_t>(here), &elsewhere);
    if (CPU_COUNT(&elsewhere) == 0) return;
    cpu_set_t this_one;
    CPU_ZERO(&this_one);
    CPU_SET(static_cast<size_t>(here), &this_one);
    s_->main = ::pthread_self();
    s_->other = other.native_handle();
    if (::pthread_setaffinity_np(s_->other, sizeof elsewhere, &elsewhere) != 0) return;
    apart_ = true;
    if (::pthread_setaffinity_np(s_->main, sizeof this_one, &this_one) != 0) give_up();
}

void thread_placement::give_up(bool other_running) {
    if (!apart_) return;
    apart_ = false;
    if (other_running) ::pthread_setaffinity_np(s_->other, sizeof s_->allowed, &s_->allowed);
    ::pthread_setaffinity_np(s_->main, sizeof s_->allowed, &s_->allowed);
}
#else
struct thread_placement::saved {};
thread_placement::thread_placement() = default;
void thread_placement::keep_apart(std::thread&) {}
void thread_placement::give_up(bool) {}
#endif

thread_placement::~thread_placement() = default;

bool thread_placement::apart() const {
    return apart_;
}

void platform_write_diagnostic(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// ---- Gathered writes ----------------------------------------------------

#include <sys/uio.h>

int64_t platform_write_pieces_at(int file, const write_piece* pieces, size_t count, uint64_t offset) {
    // A few pieces at a time: the callers hand over two or three.
    constexpr size_t most = 8;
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
