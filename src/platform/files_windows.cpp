// Files and memory on Windows: names go to the file system as UTF-16,
// reads and writes at an offset go through the file's handle, and large
// buffers come from VirtualAlloc.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/windows.h"

namespace {

constexpr uint64_t mapped_from = 1 << 20;

// Writes or reads at an offset through the handle, whose own position
// nothing else uses.
OVERLAPPED at_offset(uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

}  // namespace

bool platform_path_exists(const std::string& name) {
    return ::GetFileAttributesW(to_utf16(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

int platform_open_read(const std::string& name) {
    // A folder is refused with access denied.
    return ::_wopen(to_utf16(name).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int64_t platform_read(int file, void* data, uint64_t n) {
    return ::_read(file, data, static_cast<unsigned>(std::min<uint64_t>(n, 1u << 30)));
}

// Large buffers come from VirtualAlloc, whose pages are zero until touched:
// they are made as they are first used, whatever is asked.
void* platform_alloc_zeroed(uint64_t n, bool) {
    if (n > SIZE_MAX) return nullptr;
    if (n < mapped_from) return std::calloc(1, static_cast<size_t>(n));
    return ::VirtualAlloc(nullptr, static_cast<size_t>(n), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void platform_release(void* p, uint64_t n) {
    if (!p) return;
    if (n < mapped_from)
        std::free(p);
    else
        ::VirtualFree(p, 0, MEM_RELEASE);
}

void* platform_resize(void* p, uint64_t n, uint64_t to) {
    void* q = platform_alloc_zeroed(to);
    if (!q) return nullptr;
    if (p) std::memcpy(q, p, static_cast<size_t>(std::min(n, to)));
    platform_release(p, n);
    return q;
}

std::string platform_folder_of(const std::string& name) {
    const size_t slash = name.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return slash == 0 ? name.substr(0, 1) : name.substr(0, slash);
}

int64_t platform_write(int file, const void* data, uint64_t n) {
    return ::_write(file, data, static_cast<unsigned>(std::min<uint64_t>(n, 1u << 30)));
}

int64_t platform_copy_range(int, uint64_t, int, uint64_t) {
    errno = ENOSYS;
    return -1;
}

int64_t platform_copy_range_at(int, uint64_t, int, uint64_t, uint64_t) {
    errno = ENOSYS;
    return -1;
}

int platform_truncate(int file, uint64_t size) {
    return ::_chsize_s(file, static_cast<__int64>(size)) == 0 ? 0 : -1;
}

int64_t platform_write_at(int file, const void* data, uint64_t n, uint64_t offset) {
    OVERLAPPED o = at_offset(offset);
    DWORD done = 0;
    if (!::WriteFile(handle_of(file), data, static_cast<DWORD>(std::min<uint64_t>(n, 1u << 30)), &done, &o)) {
        errno = errno_of(::GetLastError());
        return -1;
    }
    return done;
}

int64_t platform_write_pieces_at(int file, const write_piece* pieces, size_t count, uint64_t offset) {
    uint64_t done = 0;
    for (size_t i = 0; i < count; ++i) {
        const int64_t wrote = platform_write_at(file, pieces[i].data, pieces[i].n, offset + done);
        if (wrote < 0) return done ? static_cast<int64_t>(done) : -1;
        done += static_cast<uint64_t>(wrote);
        if (static_cast<uint64_t>(wrote) < pieces[i].n) break;
    }
    return static_cast<int64_t>(done);
}

int64_t platform_read_at(int file, void* data, uint64_t n, uint64_t offset) {
    // A read at an offset moves the position of a handle opened for plain
    // reads, which the C library's own reads go on from: it is put back.
    const HANDLE h = handle_of(file);
    LARGE_INTEGER here{};
    const bool known = ::SetFilePointerEx(h, LARGE_INTEGER{}, &here, FILE_CURRENT) != 0;
    OVERLAPPED o = at_offset(offset);
    DWORD done = 0;
    const bool read =
        ::ReadFile(h, data, static_cast<DWORD>(std::min<uint64_t>(n, 1u << 30)), &done, &o) != 0;
    const DWORD error = ::GetLastError();
    if (known) ::SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
    if (!read) {
        if (error == ERROR_HANDLE_EOF) return 0;
        errno = errno_of(error);
        return -1;
    }
    return done;
}

int platform_close(int file) {
    return ::_close(file);
}

uint64_t platform_with_margin(uint64_t bytes, uint64_t block) {
    return bytes + bytes / 64 + 16 * block;
}

bool platform_space_beside(int, uint64_t) {
    return true;
}

// Windows has no file size limit of the process's own.
uint64_t platform_file_size_limit() {
    return UINT64_MAX;
}

std::FILE* platform_stream_of(int file) {
    const int copy = ::_dup(file);
    if (copy < 0) return nullptr;
    std::FILE* f = ::_fdopen(copy, "wb");
    if (!f) ::_close(copy);
    return f;
}

int64_t platform_regular_size(int file) {
    struct _stat64 st;
    if (::_fstat64(file, &st) != 0 || !(st.st_mode & _S_IFREG)) return -1;
    return st.st_size;
}

int platform_sync_data(int file) {
    return ::_commit(file);
}

void platform_start_write_back(int, uint64_t, uint64_t) {}

void platform_reserve_blocks(int, uint64_t) {}

// Windows has no file size limit of the process's own.
void platform_fail_writes_past_size_limit() {}

bool platform_out_of_space(int error_number) {
    return error_number == ENOSPC;
}
