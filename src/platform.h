// Everything that differs between operating systems: the argument list, the
// existence test, opening by name, seeking, large allocations, unnamed files
// and how a diagnostic reaches the console. Each returns plainly; console_io
// turns a refusal into the program's failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

std::vector<std::string> platform_arguments(int argc, char** argv);

// Gives each closed standard stream (descriptors 0, 1 and 2 on POSIX) a
// stand-in that refuses its use, so that no file the program opens takes
// its place and a report meant for the console lands in no file.
void platform_hold_standard_streams();

bool platform_path_exists(const std::string& name);

// nullptr with errno set when the file cannot be opened.
std::FILE* platform_open(const std::string& name, const char* mode);

// 0 on success, as fseek.
int platform_seek_forward(std::FILE* f, uint64_t count);
int platform_seek_to(std::FILE* f, uint64_t position);
// The position, or -1 with errno set, as ftell.
int64_t platform_tell(std::FILE* f);

// Bytes between the position and the end of a regular file; UINT64_MAX when
// the stream has no size to tell.
uint64_t platform_bytes_left(std::FILE* f);

// Zero-filled storage of n bytes (n > 0), or nullptr.
void* platform_alloc_zeroed(uint64_t n);
void platform_release(void* p, uint64_t n);

// The folder that holds `name`, by the system's own separators; "." for a
// bare name.
std::string platform_folder_of(const std::string& name);

// The descriptor under an open stream, for writes that bypass its buffer.
int platform_descriptor(std::FILE* f);
// Writes n bytes where the file stands; the count done, or -1 with errno set.
int64_t platform_write(int file, const void* data, uint64_t n);
// Copies up to n bytes from `from` at from_offset to where `to` stands,
// inside the kernel; the count copied (0 at the end of `from`), or -1 with
// errno set where the system cannot (the caller then copies itself).
int64_t platform_copy_range(int from, uint64_t from_offset, int to, uint64_t n);
// Cuts a file to `size` bytes; -1 with errno set where it cannot be (a device).
int platform_truncate(int file, uint64_t size);

// Unnamed files, where the system has them (Linux): a file in folder `dir`
// that has no name until platform_link gives it one, and vanishes if closed
// before. -1 where none can be made; the caller then writes by name.
int platform_unnamed_file(const std::string& dir);
// Writes or reads n bytes at an offset; the count done, or -1 with errno
// set. A read leaves the position that plain reads go on from where it was.
int64_t platform_write_at(int file, const void* data, uint64_t n, uint64_t offset);
int64_t platform_read_at(int file, void* data, uint64_t n, uint64_t offset);
// Names an unnamed file. -1 with errno set when the name exists (whatever it
// is, a dangling link included) or cannot be made.
int platform_link(int file, const std::string& name);
// Closes a file of platform_unnamed_file; -1 with errno set when that fails.
int platform_close(int file);

// Where there are no unnamed files (Windows, macOS, Linux file systems
// without them): a new file `prefix` + six characters that make it unique,
// with the mode a new file gets. POSIX removes it should SIGINT, SIGTERM or
// SIGHUP end the program (the signal then ends it as before); Windows
// marks it to be deleted when closed, however the program ends. Its name
// goes to `path`. -1 with errno set where none can be made. One at a time.
int platform_temporary_file(const std::string& prefix, std::string& path);
// Gives temporary file `file` (named `path`) the name `name`, never
// replacing one: -1 with errno set when the name exists or cannot be made,
// and the file then goes when it is closed.
int platform_name_temporary_file(int file, const std::string& path, const std::string& name);
// Removes a temporary file that is not to be named.
void platform_remove_temporary_file(const std::string& path);

// Writes a UTF-8 diagnostic to standard error.
void platform_write_diagnostic(const std::string& text);
