// Naming the output on POSIX systems other than Linux (macOS, the BSDs):
// no unnamed files, so temporary files take their place; folders opened to
// be read; and, since their attributes and flags cannot be read as Linux
// reads them, an old file with a second look is written into rather than
// replaced.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/naming_system.h"

int system_open_folder(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool system_folder_takes_renames(int) {
    return true;
}

int system_unnamed_file(int, const char*, unsigned, bool) {
    errno = EOPNOTSUPP;
    return -1;
}

int system_link_unnamed(int, int, const char*) {
    errno = ENOSYS;
    return -1;
}

bool system_same_attributes(const output_place&, int) {
    return false;
}

bool system_same_inode_flags(const output_place&, int) {
    return true;
}

bool system_reopen(int, int&) {
    return false;
}
