// Windows: the command line is taken as UTF-16 and split by the system's
// rules, names go to the file system as UTF-16, and a diagnostic shown on a
// console is put into the console's code page.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

std::string to_utf8(const wchar_t* text, int length = -1) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    if (length == -1) out.pop_back();  // the terminating zero
    return out;
}

std::wstring to_utf16(const std::string& text) {
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

constexpr uint64_t mapped_from = 1 << 20;

}  // namespace

std::vector<std::string> platform_arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return args;
    for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

// The C library keeps descriptors 0 to 2 for the standard streams whether
// or not the process was given them, so no file takes their place.
void platform_hold_standard_streams() {}

bool platform_path_exists(const std::string& name) {
    return ::GetFileAttributesW(to_utf16(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::FILE* platform_open(const std::string& name, const char* mode) {
    return ::_wfopen(to_utf16(name).c_str(), to_utf16(mode).c_str());
}

int platform_seek_forward(std::FILE* f, uint64_t count) {
    // long is 32 bits here: a 4 GiB skip needs the 64-bit seek.
    if (count > static_cast<uint64_t>(INT64_MAX)) {
        errno = EOVERFLOW;
        return -1;
    }
    return ::_fseeki64(f, static_cast<__int64>(count), SEEK_CUR);
}

int platform_seek_to(std::FILE* f, uint64_t position) {
    if (position > static_cast<uint64_t>(INT64_MAX)) {
        errno = EOVERFLOW;
        return -1;
    }
    return ::_fseeki64(f, static_cast<__int64>(position), SEEK_SET);
}

int64_t platform_tell(std::FILE* f) {
    return ::_ftelli64(f);
}

uint64_t platform_bytes_left(std::FILE* f) {
    struct _stat64 st;
    if (::_fstat64(::_fileno(f), &st) != 0 || !(st.st_mode & _S_IFREG)) return UINT64_MAX;
    const __int64 at = ::_ftelli64(f);
    if (at < 0) return UINT64_MAX;
    return st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
}

// Large buffers come from VirtualAlloc, whose pages are zero until touched.
void* platform_alloc_zeroed(uint64_t n) {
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

int platform_descriptor(std::FILE* f) {
    return ::_fileno(f);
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

// No unnamed files: temporary files take their place.
int platform_unnamed_file(const std::string&, unsigned) {
    errno = ENOSYS;
    return -1;
}

namespace {

HANDLE handle_of(int file) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(file));
}

int errno_of(DWORD error) {
    switch (error) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_ACCESS_DENIED: return EACCES;
        case ERROR_INVALID_HANDLE: return EBADF;
        default: return EIO;
    }
}

// Writes or reads at an offset through the handle, whose own position
// nothing else uses.
OVERLAPPED at_offset(uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

bool set_delete_on_close(HANDLE h, bool on) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = on ? TRUE : FALSE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

}  // namespace

int64_t platform_write_at(int file, const void* data, uint64_t n, uint64_t offset) {
    OVERLAPPED o = at_offset(offset);
    DWORD done = 0;
    if (!::WriteFile(handle_of(file), data, static_cast<DWORD>(std::min<uint64_t>(n, 1u << 30)), &done, &o)) {
        errno = errno_of(::GetLastError());
        return -1;
    }
    return done;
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

namespace {

// The folder part of a name, separator included: "" for a bare name.
std::string folder_part(const std::string& name) {
    const size_t end = name.find_last_of("/\\:");
    return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

}  // namespace

// Files are made with the folder's permissions; `mode` has no part.
int platform_temporary_file(const std::string& name, std::string& path, unsigned) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint64_t seed = ::GetTickCount64() ^ (uint64_t{::GetCurrentProcessId()} << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A short name of the program's own beside the output, which fits
        // however long the output's name is.
        std::string candidate = folder_part(name) + ".tarnwick.partial-";
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        for (uint64_t r = seed >> 16, k = 0; k < 10; ++k, r /= 62) candidate += letters[r % 62];
        // DELETE access lets the handle rename the file and mark it.
        const HANDLE h = ::CreateFileW(to_utf16(candidate).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            errno = errno_of(error);
            return -1;
        }
        // Gone when closed, however the program ends, until it is named.
        if (!set_delete_on_close(h, true)) {
            ::CloseHandle(h);
            ::DeleteFileW(to_utf16(candidate).c_str());
            errno = EIO;
            return -1;
        }
        const int file = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
        if (file < 0) {
            ::CloseHandle(h);
            return -1;
        }
        path = candidate;
        return file;
    }
    errno = EEXIST;
    return -1;
}

int platform_name_file(int file, std::string& temporary, const std::string& name, bool replace) {
    const HANDLE h = handle_of(file);
    const std::wstring wide = to_utf16(name);
    const DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        errno = ENOENT;
        return -1;
    }
    std::wstring full(length, L'\0');
    full.resize(::GetFullPathNameW(wide.c_str(), length, full.data(), nullptr));
    // The record ends in the name, as long as it is.
    alignas(FILE_RENAME_INFO) static uint8_t record[sizeof(FILE_RENAME_INFO) + 2 * 32768];
    const size_t name_bytes = full.size() * sizeof(wchar_t);
    if (offsetof(FILE_RENAME_INFO, FileName) + name_bytes > sizeof record) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memset(record, 0, sizeof record);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(record);
    // A rename that replaces takes the place of the old file in one step.
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(record + offsetof(FILE_RENAME_INFO, FileName), full.data(), name_bytes);
    if (!set_delete_on_close(h, false)) {
        errno = EIO;
        return -1;
    }
    const auto size = static_cast<DWORD>(offsetof(FILE_RENAME_INFO, FileName) + name_bytes);
    if (::SetFileInformationByHandle(h, FileRenameInfo, rename,
                                     std::max<DWORD>(size, sizeof(FILE_RENAME_INFO)))) {
        temporary.clear();
        return 0;
    }
    const DWORD error = ::GetLastError();
    set_delete_on_close(h, true);
    errno = errno_of(error);
    return -1;
}

// Closing the file deleted it.
void platform_remove_temporary_file(const std::string&) {}

bool platform_may_replace(int, const std::string& name) {
    // A read-only file stays refused, as "wb" refuses it; hidden and system
    // files, links and folders are written into as ever.
    const std::wstring wide = to_utf16(name);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    constexpr DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & kept)) return false;
    const HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool one_name = ::GetFileInformationByHandle(h, &info) && info.nNumberOfLinks == 1;
    ::CloseHandle(h);
    return one_name;
}

bool platform_room_for(const std::string& name, uint64_t bytes) {
    const std::string part = folder_part(name);
    const std::wstring folder = part.empty() ? std::wstring(L".") : to_utf16(part);
    ULARGE_INTEGER available{};
    WIN32_FILE_ATTRIBUTE_DATA old{};
    if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr) ||
        !::GetFileAttributesExW(to_utf16(name).c_str(), GetFileExInfoStandard, &old))
        return true;
    const uint64_t has = uint64_t{old.nFileSizeHigh} << 32 | old.nFileSizeLow;
    const uint64_t need = bytes + bytes / 64 + (64 << 10);
    return need <= has || need - has <= available.QuadPart;
}

bool platform_room_beside(int, uint64_t) {
    return true;
}

// Windows has no file size limit of the process's own.
uint64_t platform_file_size_limit() {
    return UINT64_MAX;
}

int platform_anonymous_file(const std::string& dir) {
    // A temporary file is deleted when closed, however the program ends.
    std::string path;
    return platform_temporary_file(dir + "\\x", path, 0600);
}

std::string platform_temporary_folder() {
    wchar_t path[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, path);
    if (length == 0 || length > MAX_PATH) return ".";
    return to_utf8(path, static_cast<int>(length));
}

int platform_open_output(const std::string& name) {
    const int file =
        ::_wopen(to_utf16(name).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    // As "wb": a folder is refused with access denied.
    return file;
}

std::FILE* platform_stream_of(int file) {
    const int copy = ::_dup(file);
    if (copy < 0) return nullptr;
    std::FILE* f = ::_fdopen(copy, "wb");
    if (!f) ::_close(copy);
    return f;
}

unsigned platform_temporary_mode(const std::string&) {
    return 0666;
}

int64_t platform_regular_size(int file) {
    struct _stat64 st;
    if (::_fstat64(file, &st) != 0 || !(st.st_mode & _S_IFREG)) return -1;
    return st.st_size;
}

int platform_reopen_for_reading(int, const std::string& name) {
    return ::_wopen(to_utf16(name).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int platform_sync_data(int file) {
    return ::_commit(file);
}

void platform_start_write_back(int, uint64_t, uint64_t) {}

void platform_hold_signals() {
    ::SetConsoleCtrlHandler(nullptr, TRUE);
}

void platform_let_signals_through() {
    ::SetConsoleCtrlHandler(nullptr, FALSE);
}

// Windows has no file size limit of the process's own.
void platform_fail_writes_past_size_limit() {}

unsigned platform_usable_processors() {
    return std::max(1u, std::thread::hardware_concurrency());
}

long platform_thread_waits() {
    return 0;
}

// Threads run wherever the system puts them.
struct thread_placement::saved {};
thread_placement::thread_placement() = default;
thread_placement::~thread_placement() = default;
void thread_placement::keep_apart(std::thread&) {}
bool thread_placement::apart() const {
    return apart_;
}
void thread_placement::give_up(bool) {}

void platform_write_diagnostic(const std::string& text) {
    std::string out = text;
    DWORD console_mode = 0;
    if (::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &console_mode)) {
        // A console shows its own code page, not UTF-8.
        const std::wstring wide = to_utf16(text);
        const UINT page = ::GetConsoleOutputCP();
        const int size = ::WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                               0, nullptr, nullptr);
        out.assign(static_cast<size_t>(size > 0 ? size : 0), '\0');
        ::WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr,
                              nullptr);
    }
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// ---- Gathered writes ----------------------------------------------------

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
