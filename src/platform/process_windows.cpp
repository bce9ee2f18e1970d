// The process on Windows: the command line is taken as UTF-16 and split by
// the system's rules, and a diagnostic shown on a console is put into the
// console's code page.
#include "platform/windows.h"
// clang-format off
#include <shellapi.h>
// clang-format on
#include <io.h>

#include <cerrno>
#include <cstdio>

#include "platform/process.h"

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
void platform_stand_in_for_closed_streams() {}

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
