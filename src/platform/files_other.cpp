// Files and memory on POSIX systems other than Linux (macOS, the BSDs):
// pages fault in as they are touched, copies go through memory, and synced
// data reaches past the disk's own cache where the system can tell it so.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/files.h"
#include "platform/files_system.h"

void system_fill_pages(void*, size_t) {}

void* system_move_pages(void*, size_t, size_t, bool& refused) {
    refused = false;
    return nullptr;
}

int64_t platform_copy_range(int, uint64_t, int, uint64_t) {
    errno = ENOSYS;
    return -1;
}

int64_t platform_copy_range_at(int, uint64_t, int, uint64_t, uint64_t) {
    errno = ENOSYS;
    return -1;
}

int platform_sync_data(int file) {
#ifdef F_FULLFSYNC
    // fsync leaves the data in the disk's own cache; F_FULLFSYNC (macOS)
    // asks the disk to write it, where the file system can.
    if (::fcntl(file, F_FULLFSYNC) == 0) return 0;
#endif
    return ::fsync(file);
}

void platform_start_write_back(int, uint64_t, uint64_t) {}

void platform_reserve_blocks(int, uint64_t) {}
