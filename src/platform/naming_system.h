// What naming_posix.cpp asks of the system it runs on, made by
// naming_linux.cpp on Linux and by naming_other.cpp elsewhere.
#pragma once

#include <string>

#include "platform/naming.h"

// A descriptor of the folder at `path` for *at calls, where the user may
// search it, read it or not; -1 where none can be had.
int system_open_folder(const std::string& path);
// Whether the folder (a descriptor) lets a name be replaced and a name of
// the program's own be removed: not so where it is append-only or
// immutable. False where that cannot be known.
bool system_folder_takes_renames(int folder);
// A file with no name in the folder at `here` (relative to `folder`), made
// with permission bits `mode`; where `linked`, only one that can be linked
// later. -1 with errno set where none can be made.
int system_unnamed_file(int folder, const char* here, unsigned mode, bool linked);
// Links the unnamed file `file` as entry `to` of `folder`, never replacing
// one; -1 with errno set.
int system_link_unnamed(int file, int folder, const char* to);
// Whether the file under the name and `file` carry the same extended
// attributes and ACLs; false where they cannot be read alike.
bool system_same_attributes(const output_place& place, int file);
// Whether `file` has (or could be given) the inode flags of the file under
// the name that a user can set; false for an append-only or immutable old
// file.
bool system_same_inode_flags(const output_place& place, int file);
// A descriptor that reads `file` from its start, by the system's own way
// (`again`, -1 with errno set where that refuses); false where it has none,
// and the caller opens the name.
bool system_reopen(int file, int& again);
