// Naming the output, as each system allows it: the output's folder, opened
// once, and every name made in it relative to it; what stands under the
// output's name, looked at once; unnamed and temporary files (with the
// signals that must not leave one behind); giving a file the name, or the
// place of what stands there; and the careful open of the name for writing
// into.
#pragma once

#include <cstdint>
#include <string>

// The output's folder, opened once, and the output's entry in it. Names are
// made, linked, renamed and removed relative to the folder, so that the
// length of the path before them plays no part. Where the folder cannot be
// opened, names go by the whole path as given.
class output_place {
  public:
    explicit output_place(const std::string& name);
    ~output_place();
    output_place(const output_place&) = delete;
    output_place& operator=(const output_place&) = delete;

    // The name as given: for the report and the diagnostics.
    const std::string& name() const { return name_; }
    // The folder as the system's *at calls take it, and the name within it.
    int folder() const { return folder_; }
    const std::string& entry() const { return entry_; }

  private:
    std::string name_;
    std::string entry_;
    int folder_;
};

// What stands under the output's name, from one look.
struct output_look {
    enum class kind : uint8_t {
        none,     // nothing, or a symbolic link that leads nowhere
        regular,  // a regular file, reached through a link or not
        other,    // a folder, device, FIFO or socket
    };
    kind what = kind::none;
    bool link = false;       // the entry is a symbolic link
    uint64_t links = 0;      // the names the file has
    bool ours = false;       // the program's user owns it
    bool readable = false;   // the program could read it
    bool writable = false;   // and write it
    uint64_t size = 0;       // its bytes
    uint64_t allocated = 0;  // the bytes of disk its blocks take
    // Whether the folder lets a name be replaced and a name of the
    // program's own be removed again (not append-only or immutable).
    bool folder_renames = false;
    uint64_t space = UINT64_MAX;  // bytes an ordinary user may still write there
    uint64_t block = 4096;        // the file system's block
    unsigned mode = 0;            // permission bits (POSIX)
    unsigned group = 0;           // group (POSIX)
};

output_look platform_look_at(const output_place& place);

// Gives `file`, which is to take the place of the regular file that `look`
// saw, the group, permission bits and inode flags (no-dump, no-atime,
// synchronous…) of that file; true where it now carries them, and the
// same extended attributes and ACLs: then nothing but its identity tells
// the two apart. False where this cannot be so (an append-only or
// immutable file, attributes it does not carry) or cannot be known.
bool platform_dress_like(int file, const output_place& place, const output_look& look);

// The permission bits for a file that is to replace what stands under the
// name: no more than that grants (its owner's, where it grants them), or
// 0666 where nothing stands there; `stands` tells which.
unsigned platform_temporary_mode(const output_place& place, bool& stands);

// Unnamed files, where the system has them (Linux): a file in the folder
// that has no name until it is linked, and vanishes if closed before,
// made with permission bits `mode` (the umask applies). -1 where none can
// be made, or where it could not be linked later (no /proc and no right
// to link a descriptor); the caller then writes by name.
int platform_unnamed_file(const output_place& place, unsigned mode = 0666);
// Where there are no unnamed files (Windows, macOS, Linux file systems
// without them): a new file in the folder, under a short name of the
// program's own and random letters (so that it fits however long the
// output's name is), made as any new file is with `mode` (the umask and a
// folder's default permissions apply). POSIX removes it should a signal
// end the program (the signal then ends it as before); Windows marks it to
// be deleted when closed, however the program ends. Its entry in the
// folder goes to `entry`. -1 with errno set where none can be made. One at
// a time.
int platform_temporary_file(const output_place& place, std::string& entry, unsigned mode = 0666);
// Removes a temporary file that is not to be named.
void platform_remove_temporary_file(const output_place& place, const std::string& entry);
// A file that is never named and goes when closed, however the program
// ends, readable only by its owner: in folder `dir`, or beside the output;
// -1 with errno set where none can be made.
int platform_anonymous_file(const std::string& dir);
int platform_anonymous_file_beside(const output_place& place);
// The folder for files of the program's own that need not lie beside the
// output.
std::string platform_temporary_folder();

// Closes `file` and goes on with another descriptor of the same open file
// in its place: closing is what reports a file's errors (write-back on
// NFS), and an unnamed file would vanish with its last descriptor. 0, or
// the error of the close (`file` is then -1).
int platform_close_reporting(int& file);

// How giving a file the output's name ended.
enum class naming {
    named,    // the file has the name and is closed
    taken,    // a name that was not to be replaced exists (the file still open)
    refused,  // the system would not, errno set (the file still open)
    failed,   // closing the file after naming it failed, errno set (Windows, which
              // closes last): it is gone, a new name with it
};
// Gives `file` (unnamed, or the temporary file of entry `temporary`) the
// output's name and closes it: never replacing what stands there (a link),
// or, with `replace`, taking its place in one step (a rename, through a
// temporary name of the program's own for an unnamed file), so that the
// name holds the old file or the new one whatever ends the program. Where
// the name is not given, `temporary` may now be the file's own temporary
// name, to be removed as ever.
naming platform_name_file(int& file, std::string& temporary, const output_place& place, bool replace);

// Opens what stands under the name for writing into, as "wb" would open
// it (made where missing, by the same rules, links followed) but without
// emptying it; `made` tells whether this open made the file. -1 with errno
// set where "wb" would fail.
int platform_open_into(const output_place& place, bool& made);
// Closes `file`, made under the name by platform_open_into, and removes
// it where the name still leads to it.
void platform_remove_made(const output_place& place, int& file);
// A descriptor that reads `file`, opened under the name, from its start;
// -1 with errno set where it cannot be read.
int platform_reopen_for_reading(int file, const output_place& place);

// Holds back every signal that would end the program (Ctrl-C on Windows)
// until platform_let_signals_through, which then acts on those that came.
void platform_defer_signals();
void platform_let_signals_through();
