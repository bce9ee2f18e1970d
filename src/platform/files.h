// Files and memory, as each system has them: opening by name, descriptor
// I/O in order, at offsets and in the kernel, large zeroed allocations,
// space on the disk and the file size limit, and which errors mean that
// space ran out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

bool platform_path_exists(const std::string& name);

// Opens `name` for reading, as "rb" would: -1 with errno set where it
// cannot be (a folder is refused with EACCES, as Windows refuses it).
int platform_open_read(const std::string& name);
// Reads up to n bytes where the file stands (a pipe: as they come); the
// count read, 0 at the end, or -1 with errno set.
int64_t platform_read(int file, void* data, uint64_t n);

// Zero-filled storage of n bytes (n > 0), or nullptr; where `touch`, its
// pages made at once, so that no first use of them waits for one.
void* platform_alloc_zeroed(uint64_t n, bool touch = true);
void platform_release(void* p, uint64_t n);
// Storage of platform_alloc_zeroed from n bytes to `to` bytes (to > 0), its
// bytes kept and any new ones zero: moved by the page tables where it can,
// so that the old and the new storage are never both taken. nullptr, with
// `p` as it was, where there is no memory.
void* platform_resize(void* p, uint64_t n, uint64_t to);

// The folder that holds `name`, by the system's own separators; "." for a
// bare name.
std::string platform_folder_of(const std::string& name);

// Writes n bytes where the file stands; the count done, or -1 with errno set.
int64_t platform_write(int file, const void* data, uint64_t n);
// Copies up to n bytes from `from` at from_offset to where `to` stands,
// inside the kernel; the count copied (0 at the end of `from`), or -1 with
// errno set where the system cannot (the caller then copies itself).
int64_t platform_copy_range(int from, uint64_t from_offset, int to, uint64_t n);
// The same from `from` at from_offset to `to` at to_offset, neither
// position moved.
int64_t platform_copy_range_at(int from, uint64_t from_offset, int to, uint64_t to_offset, uint64_t n);
// Cuts a file to `size` bytes; -1 with errno set where it cannot be (a device).
int platform_truncate(int file, uint64_t size);
// Writes or reads n bytes at an offset; the count done, or -1 with errno
// set. A read leaves the position that plain reads go on from where it was.
int64_t platform_write_at(int file, const void* data, uint64_t n, uint64_t offset);
int64_t platform_read_at(int file, void* data, uint64_t n, uint64_t offset);
// One run of bytes of a gathered write.
struct write_piece {
    const uint8_t* data;
    uint64_t n;
};
// Writes the pieces one after the other from `offset`, with one call where
// the system has one; the count done (short where a piece fell short), or
// -1 with errno set.
int64_t platform_write_pieces_at(int file, const write_piece* pieces, size_t count, uint64_t offset);
// Closes a descriptor of the platform's; -1 with errno set when that fails.
int platform_close(int file);

// Whether `bytes` more bytes fit in the file system that holds `file`,
// as an ordinary user may write them, with a margin for the blocks that map
// them; true where this cannot be known.
bool platform_space_beside(int file, uint64_t bytes);
// The bytes of disk that writing `bytes` takes: the data, a block for each
// 64 that map it (indirect or extent blocks) at the most, and a few blocks
// besides.
uint64_t platform_with_margin(uint64_t bytes, uint64_t block);
// The largest file this process may write (RLIMIT_FSIZE); UINT64_MAX for
// no limit.
uint64_t platform_file_size_limit();

// A stream of its own that writes where `file` stands, for writes through
// the C library's buffer as "wb" makes them; nullptr with errno set.
std::FILE* platform_stream_of(int file);
// The size of `file` where it is a regular file, else -1.
int64_t platform_regular_size(int file);
// The file's data on the disk, past the disk's own cache where the system
// can tell it so: 0, or -1 with errno set with the error that writing it
// back met.
int platform_sync_data(int file);
// Starts writing back n bytes of `file` from `offset`, without waiting,
// so that a later platform_sync_data waits less; nothing where the system
// cannot.
void platform_start_write_back(int file, uint64_t offset, uint64_t n);
// Sets aside the disk blocks for the first `bytes` bytes of `file`, a new
// file that will be written whole, without changing its length, on file
// systems where writes into blocks found in advance cost less than writes
// that find them page by page; nothing elsewhere.
void platform_reserve_blocks(int file, uint64_t bytes);
// A write past the process's file size limit fails (EFBIG) rather than
// ending the program.
void platform_fail_writes_past_size_limit();

// Whether a write's error number means lack of space (no space left, or the
// user's quota spent), which space freed elsewhere may make up for; a file
// size limit (EFBIG) is not.
bool platform_out_of_space(int error_number);
