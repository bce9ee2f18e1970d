// What the Windows platform files share: names between UTF-8 and UTF-16,
// the handle under a descriptor, and the system's errors as errno values.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

std::string to_utf8(const wchar_t* text, int length = -1);
std::wstring to_utf16(const std::string& text);
HANDLE handle_of(int file);
int errno_of(DWORD error);
// The folder part of a name, separator included: "" for a bare name.
std::string folder_part(const std::string& name);
