// Naming the output on every POSIX system: the output's folder opened once
// and every name made relative to it; the look at what stands under the
// name; temporary files with the signals that must not leave one behind;
// links and renames; and what a new file must carry to take an old one's
// place. What a system has its own way (Linux's unnamed files, /proc,
// extended attributes, inode flags) is in naming_linux.cpp, or, for the
// others, naming_other.cpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/naming.h"
#include "platform/naming_system.h"

output_place::output_place(const std::string& name) : name_(name), entry_(name), folder_(AT_FDCWD) {
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    const int opened = system_open_folder(folder);
    if (opened < 0) return;
    folder_ = opened;
    if (slash != std::string::npos) entry_ = name.substr(slash + 1);
}

output_place::~output_place() {
    if (folder_ >= 0) ::close(folder_);
}

namespace {

// The folder's path, where the place has no descriptor of it.
std::string folder_path(const output_place& place) {
    const size_t slash = place.entry().rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : place.entry().substr(0, slash);
}

// An entry of the program's own in the folder (with the folder's path in
// front, where the place goes by path).
std::string entry_beside(const output_place& place, const std::string& own) {
    const size_t slash = place.entry().rfind('/');
    return slash == std::string::npos ? own : place.entry().substr(0, slash + 1) + own;
}

// Whether a name in the folder can be replaced and a name of the program's
// own removed there: neither is so in a folder that is append-only or
// immutable, where a rename would leave a stray file.
bool folder_takes_renames(const output_place& place) {
    if (place.folder() >= 0) return system_folder_takes_renames(place.folder());
    const int folder = ::open(folder_path(place).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    const bool takes = system_folder_takes_renames(folder);
    ::close(folder);
    return takes;
}

}  // namespace

output_look platform_look_at(const output_place& place) {
    output_look look;
    const int at = place.folder();
    const char* entry = place.entry().c_str();
    struct stat st {};
    if (::fstatat(at, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) return look;
    look.link = S_ISLNK(st.st_mode);
    // A link that leads nowhere: writing through it makes the file.
    if (look.link && ::fstatat(at, entry, &st, 0) != 0) return look;
    look.what = S_ISREG(st.st_mode) ? output_look::kind::regular : output_look::kind::other;
    look.links = static_cast<uint64_t>(st.st_nlink);
    look.ours = st.st_uid == ::geteuid();
    look.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    look.allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    look.mode = st.st_mode & 07777;
    look.group = st.st_gid;
    look.readable = ::faccessat(at, entry, R_OK, AT_EACCESS) == 0;
    look.writable = ::faccessat(at, entry, W_OK, AT_EACCESS) == 0;
    look.folder_renames = folder_takes_renames(place);
    struct statvfs fs {};
    const int known = at >= 0 ? ::fstatvfs(at, &fs) : ::statvfs(folder_path(place).c_str(), &fs);
    const uint64_t block = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    if (known == 0 && block) {
        // Blocks the file system keeps back for the superuser are not space
        // to plan on: ext4 refuses some of them to everyone.
        look.space = static_cast<uint64_t>(fs.f_bavail) * block;
        look.block = block;
    }
    return look;
}

bool platform_dress_like(int file, const output_place& place, const output_look& look) {
    struct stat now {};
    if (::fchown(file, static_cast<uid_t>(-1), static_cast<gid_t>(look.group)) != 0 ||
        ::fchmod(file, static_cast<mode_t>(look.mode)) != 0 || ::fstat(file, &now) != 0 ||
        (now.st_mode & 07777) != look.mode || now.st_gid != look.group)
        return false;
    return system_same_attributes(place, file) && system_same_inode_flags(place, file);
}

unsigned platform_temporary_mode(const output_place& place, bool& stands) {
    struct stat old {};
    stands = ::fstatat(place.folder(), place.entry().c_str(), &old, 0) == 0;
    return stands ? old.st_mode & 0600 : 0666;
}

int platform_unnamed_file(const output_place& place, unsigned mode) {
    const std::string here = place.folder() >= 0 ? "." : folder_path(place);
    return system_unnamed_file(place.folder(), here.c_str(), mode, true);
}

std::string platform_temporary_folder() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

namespace {

// The temporary name a signal removes: its folder and entry, kept where a
// handler may read them, and whether they are set.
volatile sig_atomic_t temporary_folder = AT_FDCWD;
char temporary_entry[4096];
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
    if (temporary_set) ::unlinkat(temporary_folder, temporary_entry, 0);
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
int with_temporary_name(const output_place& place, const std::string& entry, Make make) {
    if (entry.size() >= sizeof temporary_entry) {
        errno = ENAMETOOLONG;
        return -1;
    }
    catch_ending_signals();
    const sigset_t ending = ending_signals();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    const int made = make(entry.c_str());
    if (made >= 0) {
        std::memcpy(temporary_entry, entry.c_str(), entry.size() + 1);
        temporary_folder = place.folder();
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

// A name for a file of the program's own: a short fixed prefix and random
// letters, so that it fits whatever the output's name.
std::string own_name() {
    static uint64_t state = static_cast<uint64_t>(::getpid()) << 32 ^
                            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&state)) ^
                            static_cast<uint64_t>(::time(nullptr));
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = ".tarnwick.partial-";
    // splitmix64: well spread from any start.
    uint64_t r = (state += 0x9E3779B97F4A7C15u);
    r = (r ^ (r >> 30)) * 0xBF58476D1CE4E5B9u;
    r = (r ^ (r >> 27)) * 0x94D049BB133111EBu;
    r ^= r >> 31;
    for (int k = 0; k < 10; ++k, r /= 62) name += letters[r % 62];
    return name;
}

// Tries new temporary names beside the output until `make` does not find
// one taken.
template <class Make>
int at_new_temporary_name(const output_place& place, std::string& entry, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        entry = entry_beside(place, own_name());
        const int made = with_temporary_name(place, entry, make);
        if (made >= 0 || errno != EEXIST) return made;
    }
    errno = EEXIST;
    return -1;
}

// A file in `folder` (by descriptor, or AT_FDCWD and a path in `here`)
// that is never named: unnamed where the system can, else a name removed
// at once, the file living on while it is open, with no ending signal
// between the two.
int anonymous_file_in(int folder, const std::string& here, const std::string& prefix) {
    const int unnamed = system_unnamed_file(folder, here.c_str(), 0600, false);
    if (unnamed >= 0) return unnamed;
    const sigset_t ending = ending_signals();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string entry = prefix + own_name();
        sigset_t before;
        ::sigprocmask(SIG_BLOCK, &ending, &before);
        const int file = ::openat(folder, entry.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file >= 0) ::unlinkat(folder, entry.c_str(), 0);
        const int saved = errno;
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        errno = saved;
        if (file >= 0 || errno != EEXIST) return file;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

int platform_temporary_file(const output_place& place, std::string& entry, unsigned mode) {
    // A file of the program's own could not be removed again from a folder
    // that is append-only or immutable.
    if (!folder_takes_renames(place)) {
        errno = EPERM;
        return -1;
    }
    // Made as any new file is, so that the umask and a folder's default
    // permissions apply.
    return at_new_temporary_name(place, entry, [&place, mode](const char* candidate) {
        return ::openat(place.folder(), candidate, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                        static_cast<mode_t>(mode));
    });
}

void platform_remove_temporary_file(const output_place& place, const std::string& entry) {
    ::unlinkat(place.folder(), entry.c_str(), 0);
    forget_temporary_name();
}

int platform_anonymous_file(const std::string& dir) {
    return anonymous_file_in(AT_FDCWD, dir, dir + "/");
}

int platform_anonymous_file_beside(const output_place& place) {
    if (place.folder() >= 0) return anonymous_file_in(place.folder(), ".", "");
    return anonymous_file_in(AT_FDCWD, folder_path(place), entry_beside(place, ""));
}

int platform_close_reporting(int& file) {
    const int other = ::fcntl(file, F_DUPFD_CLOEXEC, 3);
    // Without a descriptor to spare, the file stays as it is: its last
    // close is then the one that reports.
    if (other < 0) return 0;
    if (::close(std::exchange(file, other)) == 0) return 0;
    const int error = errno;
    ::close(std::exchange(file, -1));
    return error ? error : EIO;
}

naming platform_name_file(int& file, std::string& temporary, const output_place& place, bool replace) {
    const int at = place.folder();
    const char* entry = place.entry().c_str();
    if (!replace) {
        // Never replacing a name: a link.
        if (temporary.empty() ? system_link_unnamed(file, at, entry) != 0
                              : ::linkat(at, temporary.c_str(), at, entry, 0) != 0)
            return errno == EEXIST ? naming::taken : naming::refused;
        if (!temporary.empty())
            platform_remove_temporary_file(place, std::exchange(temporary, std::string()));
    } else {
        // rename replaces in one step: the name holds the old file or the
        // new one whatever happens meanwhile. An unnamed file gets a
        // temporary name for it first, which stays its own should the
        // rename be refused.
        std::string from = temporary;
        if (from.empty() && at_new_temporary_name(place, from, [file, at](const char* candidate) {
                                return system_link_unnamed(file, at, candidate);
                            }) != 0)
            return naming::refused;
        temporary = from;
        if (::renameat(at, from.c_str(), at, entry) != 0) return naming::refused;
        forget_temporary_name();
        temporary.clear();
    }
    // Nothing was written since the file's errors were last reported.
    ::close(std::exchange(file, -1));
    return naming::named;
}

int platform_open_into(const output_place& place, bool& made) {
    made = false;
    const int at = place.folder();
    const char* entry = place.entry().c_str();
    // As "wb", links followed, a FIFO waited for; only not emptied.
    const int file = ::openat(at, entry, O_WRONLY | O_CLOEXEC);
    if (file >= 0 || errno != ENOENT) return file;
    const int created = ::openat(at, entry, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (created >= 0) {
        made = true;
        return created;
    }
    if (errno != EEXIST) return -1;
    // A link that leads nowhere (which O_EXCL refuses), or a name made
    // meanwhile.
    return ::openat(at, entry, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
}

void platform_remove_made(const output_place& place, int& file) {
    struct stat have {
    }, there{};
    if (::fstat(file, &have) == 0 &&
        ::fstatat(place.folder(), place.entry().c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        have.st_dev == there.st_dev && have.st_ino == there.st_ino)
        ::unlinkat(place.folder(), place.entry().c_str(), 0);
    ::close(std::exchange(file, -1));
}

int platform_reopen_for_reading(int file, const output_place& place) {
    int reopened = -1;
    if (system_reopen(file, reopened)) return reopened;
    // By name, as long as the name still leads to the same file.
    struct stat have {
    }, got{};
    const int again = ::openat(place.folder(), place.entry().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (again < 0) return -1;
    if (::fstat(file, &have) == 0 && ::fstat(again, &got) == 0 && have.st_dev == got.st_dev &&
        have.st_ino == got.st_ino)
        return again;
    ::close(again);
    errno = ESTALE;
    return -1;
}

namespace {
sigset_t signals_before;
}

void platform_defer_signals() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &signals_before);
}

void platform_let_signals_through() {
    ::sigprocmask(SIG_SETMASK, &signals_before, nullptr);
}
