// Naming the output on Linux and macOS: unnamed files (Linux's), temporary
// files beside the output with the signals that must not leave one behind,
// and the rules for when a new file may take an old one's place (owner,
// permissions, extended attributes, inode flags, the folder's flags).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "platform_files.h"
#include "platform_output.h"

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

naming platform_name_file(int& file, std::string& temporary, const std::string& name, bool replace) {
    // Closing a descriptor is what reports the file's errors (write-back on
    // NFS), whichever descriptor of the file it is: the file is closed
    // first, while a descriptor of the same open file keeps it (unnamed, it
    // would vanish) for the naming, and for the caller should the name be
    // refused.
    const int kept = ::fcntl(file, F_DUPFD_CLOEXEC, 3);
    if (kept < 0) return naming::refused;
    if (::close(std::exchange(file, kept)) != 0) {
        const int saved = errno;
        ::close(std::exchange(file, -1));
        if (!temporary.empty()) platform_remove_temporary_file(std::exchange(temporary, std::string()));
        errno = saved;
        return naming::failed;
    }
    if (!replace) {
        // Never replacing a name: a link.
        if (temporary.empty() ? link_descriptor(file, name.c_str()) != 0
                              : ::link(temporary.c_str(), name.c_str()) != 0)
            return naming::refused;
        if (!temporary.empty()) platform_remove_temporary_file(std::exchange(temporary, std::string()));
    } else {
        // rename replaces in one step: the name holds the old file or the
        // new one whatever happens meanwhile. An unnamed file gets a
        // temporary name for it first, which stays its own should the
        // rename be refused.
        std::string from = temporary;
        if (from.empty() && at_new_temporary_name(name, from, [file](const char* candidate) {
                                return link_descriptor(file, candidate);
                            }) != 0)
            return naming::refused;
        temporary = from;
        if (::rename(from.c_str(), name.c_str()) != 0) return naming::refused;
        forget_temporary_name();
        temporary.clear();
    }
    // Nothing was written since the first descriptor closed: the last one
    // has nothing of the file's left to report.
    ::close(std::exchange(file, -1));
    return naming::named;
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

unsigned platform_temporary_mode(const std::string& name) {
    struct stat old {};
    if (::stat(name.c_str(), &old) != 0) return 0666;
    return old.st_mode & 0600;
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

