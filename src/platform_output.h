// Naming the output, as each system allows it: unnamed and temporary files
// (with the signals that must not leave one behind), giving a file its name
// or another's place, and the rules for when that place may be taken.
#pragma once

#include <string>

// Unnamed files, where the system has them (Linux): a file in folder `dir`
// that has no name until platform_name_file gives it one, and vanishes if
// closed before, made with permission bits `mode` (the umask applies). -1
// where none can be made, or where it could not be named later (no /proc
// and no right to link a descriptor); the caller then writes by name.
int platform_unnamed_file(const std::string& dir, unsigned mode = 0666);
// A file in folder `dir` that is never named and goes when closed,
// however the program ends, readable only by its owner; -1 with errno set
// where none can be made.
int platform_anonymous_file(const std::string& dir);
// The folder for files of the program's own that need not lie beside the
// output.
std::string platform_temporary_folder();
// Where there are no unnamed files (Windows, macOS, Linux file systems
// without them): a new file beside `name`, under a short name of the
// program's own and random letters, made as any new file is with `mode`
// (the umask and a folder's default permissions apply). POSIX removes it should a signal
// end the program (the signal then ends it as before); Windows marks it to
// be deleted when closed, however the program ends. Its name goes to
// `path`. -1 with errno set where none can be made. One at a time.
int platform_temporary_file(const std::string& name, std::string& path, unsigned mode = 0666);
// Removes a temporary file that is not to be named.
void platform_remove_temporary_file(const std::string& path);
// How giving a file its name ended.
enum class naming {
    named,    // the file has the name and is closed
    refused,  // the name was not given, errno set: the file is still open
    failed,   // closing the file failed, errno set: it is gone, the name untouched
};
// Gives `file` (unnamed, or the temporary file `temporary`) the name `name`
// and closes it, every error of the file known before the name is
// touched: never replacing one, or with `replace` taking the place of what
// stands there in one step, so that the name holds the old file or the new
// one whatever ends the program. Where the name is refused (without
// `replace`, where the name exists, a dangling link included), `file` may
// be another descriptor of the same file, and `temporary` its name of its
// own, to be removed as ever.
naming platform_name_file(int& file, std::string& temporary, const std::string& name, bool replace);
// Whether `file` may take the place of the file under `name` with nothing
// but the file's identity to tell them apart: a regular file, no link, with
// one name only, the program's user's and writable by it, whose group and
// permission bits `file` now has and whose extended attributes, ACLs and
// inode flags (no-dump, no-atime, synchronous…) it has as well, in a folder
// that lets a name be replaced (not append-only or immutable). Where this
// cannot be known, false.
bool platform_may_replace(int file, const std::string& name);
// The permission bits for a file that is to replace the one under `name`:
// no more than that one grants (its owner's, where it grants them), or
// 0666 where none stands there.
unsigned platform_temporary_mode(const std::string& name);
// A descriptor that reads the file `file` (opened under `name`) from its
// start; -1 where it cannot be read.
int platform_reopen_for_reading(int file, const std::string& name);
// Holds back every signal that would end the program (Ctrl-C on Windows)
// until platform_let_signals_through, which then acts on those that came.
void platform_hold_signals();
void platform_let_signals_through();
