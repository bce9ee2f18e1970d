// Everything that differs between operating systems: the argument list, the
// existence test, opening by name, seeking, large allocations and how a
// diagnostic reaches the console. Each returns plainly; console_io turns a
// refusal into the program's failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

std::vector<std::string> platform_arguments(int argc, char** argv);

bool platform_path_exists(const std::string& name);

// nullptr with errno set when the file cannot be opened.
std::FILE* platform_open(const std::string& name, const char* mode);

// 0 on success, as fseek.
int platform_seek_forward(std::FILE* f, uint64_t count);

// Bytes between the position and the end of a regular file; UINT64_MAX when
// the stream has no size to tell.
uint64_t platform_bytes_left(std::FILE* f);

// Zero-filled storage of n bytes (n > 0), or nullptr.
void* platform_alloc_zeroed(uint64_t n);
void platform_release(void* p, uint64_t n);

// A view of the next n bytes, never written to, of a regular file (from its current
// position, which does not move), or nullptr where views are not used. The
// view's mapping and length go to *mapping and *mapping_length, for
// platform_unmap. Smaller parts than platform_view_from are read instead.
extern const uint64_t platform_view_from;
void* platform_view(std::FILE* f, uint64_t n, void** mapping, uint64_t* mapping_length);
void platform_unmap(void* mapping, uint64_t mapping_length);

// Writes a UTF-8 diagnostic to standard error.
void platform_write_diagnostic(const std::string& text);
