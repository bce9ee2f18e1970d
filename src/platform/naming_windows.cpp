// Naming the output on Windows: names go by their whole path; no unnamed
// files, so temporary files beside the output, deleted when closed however
// the program ends until they are renamed by their handle (with POSIX
// semantics where the system has them, so that a viewer holding the old
// file open does not stop the replacement); Ctrl-C deferred while an old file's
// bytes are at stake.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/files.h"
#include "platform/naming.h"
#include "platform/windows.h"

output_place::output_place(const std::string& name) : name_(name), entry_(name), folder_(-1) {}

output_place::~output_place() = default;

namespace {

bool set_delete_on_close(HANDLE h, bool on) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = on ? TRUE : FALSE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Attributes that a new file would not carry: the old one is written into.
constexpr DWORD not_carried = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

}  // namespace

output_look platform_look_at(const output_place& place) {
    output_look look;
    const std::wstring wide = to_utf16(place.name());
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return look;
    const DWORD attributes = data.dwFileAttributes;
    look.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    look.what = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
                    ? output_look::kind::other
                    : output_look::kind::regular;
    look.ours = true;
    look.readable = true;
    // A read-only file stays refused, as "wb" refuses it.
    look.writable = (attributes & FILE_ATTRIBUTE_READONLY) == 0;
    look.size = uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
    look.allocated = look.size;
    look.folder_renames = true;
    look.links = 1;
    const HANDLE h = ::CreateFileW(
        wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileInformationByHandle(h, &info)) look.links = info.nNumberOfLinks;
        ::CloseHandle(h);
    }
    const std::string part = folder_part(place.name());
    const std::wstring folder = part.empty() ? std::wstring(L".") : to_utf16(part);
    ULARGE_INTEGER available{};
    if (::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) look.space = available.QuadPart;
    return look;
}

bool platform_dress_like(int, const output_place& place, const output_look&) {
    const DWORD attributes = ::GetFileAttributesW(to_utf16(place.name()).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & not_carried) == 0;
}

// Files are made with the folder's permissions.
unsigned platform_temporary_mode(const output_place& place, bool& stands) {
    stands = ::GetFileAttributesW(to_utf16(place.name()).c_str()) != INVALID_FILE_ATTRIBUTES;
    return 0666;
}

// No unnamed files: temporary files take their place.
int platform_unnamed_file(const output_place&, unsigned) {
    errno = ENOSYS;
    return -1;
}

// Files are made with the folder's permissions; `mode` has no part.
int platform_temporary_file(const output_place& place, std::string& entry, unsigned) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint64_t seed = ::GetTickCount64() ^ (uint64_t{::GetCurrentProcessId()} << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A short name of the program's own beside the output, which fits
        // however long the output's name is.
        std::string candidate = folder_part(place.name()) + ".tarnwick.partial-";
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
        entry = candidate;
        return file;
    }
    errno = EEXIST;
    return -1;
}

// Closing the file deleted it.
void platform_remove_temporary_file(const output_place&, const std::string&) {}

int platform_anonymous_file(const std::string& dir) {
    // A temporary file is deleted when closed, however the program ends.
    const output_place beside(dir + "\\x");
    std::string entry;
    return platform_temporary_file(beside, entry, 0600);
}

int platform_anonymous_file_beside(const output_place& place) {
    return platform_anonymous_file(platform_folder_of(place.name()));
}

std::string platform_temporary_folder() {
    wchar_t path[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, path);
    if (length == 0 || length > MAX_PATH) return ".";
    return to_utf8(path, static_cast<int>(length));
}

// Closing a handle reports nothing of the file's data, which a replacement
// has flushed to the disk before (platform_sync_data); the file is closed
// once it has its name.
int platform_close_reporting(int&) {
    return 0;
}

namespace {

// SetFileInformationByHandle's rename with flags (Windows 10 1607 on), and
// its flags, which older headers do not name.
constexpr auto rename_with_flags = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD replace_if_exists = 0x1;
constexpr DWORD posix_semantics = 0x2;

}  // namespace

// The file is renamed by its handle, which it must keep until then to be
// deleted should the program end, and closed after.
naming platform_name_file(int& file, std::string& temporary, const output_place& place, bool replace) {
    const HANDLE h = handle_of(file);
    const std::wstring wide = to_utf16(place.name());
    const DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        errno = ENOENT;
        return naming::refused;
    }
    std::wstring full(length, L'\0');
    full.resize(::GetFullPathNameW(wide.c_str(), length, full.data(), nullptr));
    // The record ends in the name, as long as it is.
    alignas(FILE_RENAME_INFO) static uint8_t record[sizeof(FILE_RENAME_INFO) + 2 * 32768];
    const size_t name_bytes = full.size() * sizeof(wchar_t);
    if (offsetof(FILE_RENAME_INFO, FileName) + name_bytes > sizeof record) {
        errno = ENAMETOOLONG;
        return naming::refused;
    }
    std::memset(record, 0, sizeof record);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(record);
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(record + offsetof(FILE_RENAME_INFO, FileName), full.data(), name_bytes);
    if (!set_delete_on_close(h, false)) {
        errno = EIO;
        return naming::refused;
    }
    const auto size = std::max<DWORD>(static_cast<DWORD>(offsetof(FILE_RENAME_INFO, FileName) + name_bytes),
                                      sizeof(FILE_RENAME_INFO));
    // Replacing with POSIX semantics takes the old file's place even while
    // another program holds it open (it keeps reading the old bytes); the
    // flags share their place with ReplaceIfExists, the first field.
    bool renamed = false;
    if (replace) {
        const DWORD flags = replace_if_exists | posix_semantics;
        std::memcpy(record, &flags, sizeof flags);
        renamed = ::SetFileInformationByHandle(h, rename_with_flags, rename, size) != 0;
        std::memset(record, 0, sizeof flags);
    }
    // Elsewhere, a plain rename, which replaces in one step too.
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    if (!renamed) renamed = ::SetFileInformationByHandle(h, FileRenameInfo, rename, size) != 0;
    if (renamed) {
        temporary.clear();
        if (::_close(std::exchange(file, -1)) == 0) return naming::named;
        const int saved = errno;
        if (!replace) ::DeleteFileW(wide.c_str());
        errno = saved;
        return naming::failed;
    }
    const DWORD error = ::GetLastError();
    set_delete_on_close(h, true);
    errno = errno_of(error);
    return !replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) ? naming::taken
                                                                                     : naming::refused;
}

int platform_open_into(const output_place& place, bool& made) {
    made = false;
    const std::wstring wide = to_utf16(place.name());
    const int file = ::_wopen(wide.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (file >= 0 || errno != ENOENT) return file;
    const int created = ::_wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                                 _S_IREAD | _S_IWRITE);
    made = created >= 0;
    // As "wb": a folder is refused with access denied.
    return created;
}

void platform_remove_made(const output_place& place, int& file) {
    // A file open here cannot be deleted: it is closed first.
    ::_close(std::exchange(file, -1));
    ::DeleteFileW(to_utf16(place.name()).c_str());
}

int platform_reopen_for_reading(int, const output_place& place) {
    return ::_wopen(to_utf16(place.name()).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

void platform_defer_signals() {
    ::SetConsoleCtrlHandler(nullptr, TRUE);
}

void platform_let_signals_through() {
    ::SetConsoleCtrlHandler(nullptr, FALSE);
}
