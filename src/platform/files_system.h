// What files_posix.cpp asks of the system it runs on, made by
// files_linux.cpp on Linux and by files_other.cpp elsewhere.
#pragma once

#include <cstddef>

// Fills the n bytes of new pages at p in one call rather than one fault
// each; nothing where the system cannot.
void system_fill_pages(void* p, size_t n);
// The pages of n bytes at p moved to a mapping of `to` bytes by the page
// tables, or nullptr: `refused` where the system tried and failed (there is
// no space), else it cannot, and the caller copies.
void* system_move_pages(void* p, size_t n, size_t to, bool& refused);
