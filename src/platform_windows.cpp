// The process on Windows: the command line is taken as UTF-16 and split by
// the system's rules, and a diagnostic shown on a console is put into the
// console's code page. Also the conversions and error numbers the other
// Windows platform files share.
#include "platform_windows.h"
// clang-format off
#include <shellapi.h>
// clang-format on
#include <io.h>

#include <cerrno>
#include <cstdio>

#include "platform.h"

std::string to_utf8(const wchar_t* text, int length) {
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

// The folder part of a name, separator included: "" for a bare name.
std::string folder_part(const std::string& name) {
    const size_t end = name.find_last_of("/\\:");
    return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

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
