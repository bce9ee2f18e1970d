// Everything that differs between operating systems: the argument list, the
// existence test, opening by name, seeking, large allocations, unnamed files,
// signals, where threads run and how a diagnostic reaches the console. Each
// returns plainly; console_io turns a refusal into the program's failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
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
// Storage of platform_alloc_zeroed from n bytes to `to` bytes (to > 0), its
// bytes kept and any new ones zero: moved by the page tables where it can,
// so that the old and the new storage are never both held. nullptr, with
// `p` still held, where there is no room.
void* platform_resize(void* p, uint64_t n, uint64_t to);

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
// The same from `from` at from_offset to `to` at to_offset, neither
// position moved.
int64_t platform_copy_range_at(int from, uint64_t from_offset, int to, uint64_t to_offset, uint64_t n);
// Cuts a file to `size` bytes; -1 with errno set where it cannot be (a device).
int platform_truncate(int file, uint64_t size);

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
// Writes or reads n bytes at an offset; the count done, or -1 with errno
// set. A read leaves the position that plain reads go on from where it was.
int64_t platform_write_at(int file, const void* data, uint64_t n, uint64_t offset);
int64_t platform_read_at(int file, void* data, uint64_t n, uint64_t offset);
// Closes a file of platform_unnamed_file; -1 with errno set when that fails.
int platform_close(int file);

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

// Gives `file` (unnamed, or the temporary file `temporary`, whose own name
// then goes and is cleared) the name `name`: never replacing one, or with
// `replace` taking the place of what stands there in one step, so that the
// name holds the old file or the new one whatever ends the program. -1
// with errno set when it cannot be done (without `replace`, when the name
// exists, a dangling link included).
int platform_name_file(int file, std::string& temporary, const std::string& name, bool replace);
// Whether `file` may take the place of the file under `name` with nothing
// but the file's identity to tell them apart: a regular file, no link, with
// one name only, the program's user's and writable by it, whose group and
// permission bits `file` now has and whose extended attributes, ACLs and
// inode flags (no-dump, no-atime, synchronous…) it has as well, in a folder
// that lets a name be replaced (not append-only or immutable). Where this
// cannot be known, false.
bool platform_may_replace(int file, const std::string& name);
// Whether the file under `name` can be written over with `bytes` bytes
// (it is not emptied first: its own blocks are reused), with a margin for
// the blocks the file system keeps for itself; true where this cannot be
// known.
bool platform_room_for(const std::string& name, uint64_t bytes);
// Whether `bytes` more bytes fit in the file system that holds `file`,
// with the same margin; true where this cannot be known.
bool platform_room_beside(int file, uint64_t bytes);
// The largest file this process may write (RLIMIT_FSIZE); UINT64_MAX for
// no limit.
uint64_t platform_file_size_limit();

// Opens `name` for writing as "wb" would (made when missing, by the same
// rules), without emptying it: -1 with errno set where "wb" would fail.
int platform_open_output(const std::string& name);
// A stream of its own that writes where `file` stands, for "wb" writes;
// nullptr with errno set.
std::FILE* platform_stream_of(int file);
// The permission bits for a file that is to replace the one under `name`:
// no more than that one grants (its owner's, where it grants them), or
// 0666 where none stands there.
unsigned platform_temporary_mode(const std::string& name);
// The size of `file` where it is a regular file, else -1.
int64_t platform_regular_size(int file);
// A descriptor that reads the file `file` (opened under `name`) from its
// start; -1 where it cannot be read.
int platform_reopen_for_reading(int file, const std::string& name);
// The file's data on the disk: 0, or -1 with errno set with the error
// that writing it back met.
int platform_sync_data(int file);
// Starts writing back n bytes of `file` from `offset`, without waiting,
// so that a later platform_sync_data waits less; nothing where the system
// cannot.
void platform_start_write_back(int file, uint64_t offset, uint64_t n);

// Holds back every signal that would end the program (Ctrl-C on Windows)
// until platform_let_signals_through, which then acts on those that came.
void platform_hold_signals();
void platform_let_signals_through();
// A write past the process's file size limit fails (EFBIG) rather than
// ending the program.
void platform_fail_writes_past_size_limit();

// Processors this program may run on.
unsigned platform_usable_processors();
// Involuntary switches of the calling thread so far: the times it was taken
// off its processor while it could have run on; 0 where unknown.
long platform_thread_waits();

// Where two threads run, for one pipeline; nothing here is process-wide:
// the set of processors the program had is kept and given back. Where the
// system cannot place threads, nothing is done.
class thread_placement {
  public:
    thread_placement();
    ~thread_placement();
    thread_placement(const thread_placement&) = delete;
    thread_placement& operator=(const thread_placement&) = delete;
    // Keeps the calling thread on its processor and `other` off it, unless
    // another program is running or waiting to run as this is asked.
    void keep_apart(std::thread& other);
    bool apart() const;
    // Both threads may run anywhere the program could before. Called with
    // the other thread still running, or with it joined (`other_running`
    // false).
    void give_up(bool other_running = true);

  private:
    struct saved;
    std::unique_ptr<saved> s_;
    bool apart_ = false;
};

// Writes a UTF-8 diagnostic to standard error.
void platform_write_diagnostic(const std::string& text);

// ---- Gathered writes ----------------------------------------------------

// One run of bytes of a gathered write.
struct write_piece {
    const uint8_t* data;
    uint64_t n;
};
// Writes the pieces one after the other from `offset`, with one call where
// the system has one; the count done (short where a piece fell short), or
// -1 with errno set.
int64_t platform_write_pieces_at(int file, const write_piece* pieces, size_t count, uint64_t offset);
