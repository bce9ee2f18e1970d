// Naming the output on Windows: no unnamed files, so temporary files
// beside the output, deleted when closed however the program ends until
// they are renamed by their handle; Ctrl-C held while an old file's bytes
// are at stake.
#include "platform_windows.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform_files.h"
#include "platform_output.h"

namespace {

bool set_delete_on_close(HANDLE h, bool on) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = on ? TRUE : FALSE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

}  // namespace

// No unnamed files: temporary files take their place.
int platform_unnamed_file(const std::string&, unsigned) {
    errno = ENOSYS;
    return -1;
}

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

// The file is renamed by its handle, which it must keep until then to be
// deleted should the program end, and closed after: closing a handle
// reports nothing of the file's data, which a replacement has flushed to
// the disk before (platform_sync_data).
naming platform_name_file(int& file, std::string& temporary, const std::string& name, bool replace) {
    const HANDLE h = handle_of(file);
    const std::wstring wide = to_utf16(name);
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
    // A rename that replaces takes the place of the old file in one step.
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(record + offsetof(FILE_RENAME_INFO, FileName), full.data(), name_bytes);
    if (!set_delete_on_close(h, false)) {
        errno = EIO;
        return naming::refused;
    }
    const auto size = static_cast<DWORD>(offsetof(FILE_RENAME_INFO, FileName) + name_bytes);
    if (::SetFileInformationByHandle(h, FileRenameInfo, rename,
                                     std::max<DWORD>(size, sizeof(FILE_RENAME_INFO)))) {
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
    return naming::refused;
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

unsigned platform_temporary_mode(const std::string&) {
    return 0666;
}

int platform_reopen_for_reading(int, const std::string& name) {
    return ::_wopen(to_utf16(name).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

void platform_hold_signals() {
    ::SetConsoleCtrlHandler(nullptr, TRUE);
}

void platform_let_signals_through() {
    ::SetConsoleCtrlHandler(nullptr, FALSE);
}

