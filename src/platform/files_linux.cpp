// Files and memory as Linux has them beyond what every POSIX system has:
// pages filled in one call and moved by the page tables, copies inside the
// kernel, data synced without its metadata, write-back started early, and
// blocks set aside on ext4.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/files.h"
#include "platform/files_system.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and fault page by page
#endif

void system_fill_pages(void* p, size_t n) {
    ::madvise(p, n, MADV_POPULATE_WRITE);
}

void* system_move_pages(void* p, size_t n, size_t to, bool& refused) {
    void* moved = ::mremap(p, n, to, MREMAP_MAYMOVE);
    refused = moved == MAP_FAILED;
    return refused ? nullptr : moved;
}

int64_t platform_copy_range(int from, uint64_t from_offset, int to, uint64_t n) {
    if (from_offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    off_t at = static_cast<off_t>(from_offset);
    return ::copy_file_range(from, &at, to, nullptr, static_cast<size_t>(std::min<uint64_t>(n, SSIZE_MAX)),
                             0);
}

int64_t platform_copy_range_at(int from, uint64_t from_offset, int to, uint64_t to_offset, uint64_t n) {
    if (from_offset > static_cast<uint64_t>(INT64_MAX) || to_offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    off_t in = static_cast<off_t>(from_offset), out = static_cast<off_t>(to_offset);
    return ::copy_file_range(from, &in, to, &out, static_cast<size_t>(std::min<uint64_t>(n, SSIZE_MAX)), 0);
}

int platform_sync_data(int file) {
    return ::fdatasync(file);
}

void platform_start_write_back(int file, uint64_t offset, uint64_t n) {
    if (offset > static_cast<uint64_t>(INT64_MAX) || n > static_cast<uint64_t>(INT64_MAX)) return;
    ::sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
}

void platform_reserve_blocks(int file, uint64_t bytes) {
    // Only on ext4, which otherwise prepares a block for each page as it is
    // first written: 50 MB in 256 KiB pieces take 40 % less time with
    // their blocks set aside. XFS and Btrfs write as fast either way, and
    // tmpfs, which would clear every page in advance, takes 10 % longer.
    struct statfs fs {};
    if (bytes == 0 || bytes > static_cast<uint64_t>(INT64_MAX)) return;
    if (::fstatfs(file, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) return;
    // The system's own call: the C library's stand-in, where that has
    // none, would write zeros over the whole length.
    ::fallocate(file, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
}
