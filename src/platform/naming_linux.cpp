// Naming the output as Linux allows beyond what every POSIX system does:
// unnamed files (O_TMPFILE), linked through /proc or by their descriptor,
// folders opened only to name files in them (O_PATH), and what a new file
// must carry to take an old one's place: its extended attributes and ACLs,
// and its inode flags (chattr's), the folder's too.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/naming_system.h"

namespace {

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

std::string proc_entry(int file) {
    return "/proc/self/fd/" + std::to_string(file);
}

// A file's inode flags; 0 where the file system keeps none.
bool inode_flags(int file, int& flags) {
    flags = 0;
    if (::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0) return true;
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL;
}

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

// A path to the entry that is no longer than the entry's own name, where
// /proc can lead to the folder: the attribute calls take no folder.
std::string short_path(const output_place& place) {
    if (place.folder() >= 0 && proc_descriptors()) return proc_entry(place.folder()) + "/" + place.entry();
    return place.entry();
}

}  // namespace

int system_open_folder(const std::string& path) {
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder the user may search and write but not list.
    return folder >= 0 ? folder : ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool system_folder_takes_renames(int folder) {
    int flags = 0;
    return inode_flags(folder, flags) && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
}

int system_unnamed_file(int folder, const char* here, unsigned mode, bool linked) {
    // A file that could not be linked at the end is of no use.
    static const bool linkable = proc_descriptors() || may_link_descriptors();
    if (linked && !linkable) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::openat(folder, here, O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
}

int system_link_unnamed(int file, int folder, const char* to) {
    // Through its entry in /proc, which needs no privilege, else by its
    // descriptor.
    if (proc_descriptors())
        return ::linkat(AT_FDCWD, proc_entry(file).c_str(), folder, to, AT_SYMLINK_FOLLOW);
    return ::linkat(file, "", folder, to, AT_EMPTY_PATH);
}

bool system_same_attributes(const output_place& place, int file) {
    const std::string path = short_path(place);
    std::vector<std::pair<std::string, std::string>> old_ones, new_ones;
    return attributes_of(
               [&](char* to, size_t n) { return ::llistxattr(path.c_str(), to, n); },
               [&](const char* a, void* to, size_t n) { return ::lgetxattr(path.c_str(), a, to, n); },
               old_ones) &&
           attributes_of([&](char* to, size_t n) { return ::flistxattr(file, to, n); },
                         [&](const char* a, void* to, size_t n) { return ::fgetxattr(file, a, to, n); },
                         new_ones) &&
           old_ones == new_ones;
}

bool system_same_inode_flags(const output_place& place, int file) {
    const int old_file =
        ::openat(place.folder(), place.entry().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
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
}

bool system_reopen(int file, int& again) {
    if (!proc_descriptors()) return false;
    again = ::open(proc_entry(file).c_str(), O_RDONLY | O_CLOEXEC);
    // A file its user may not read is refused here as by name.
    return again >= 0 || errno == EACCES;
}
