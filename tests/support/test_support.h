// Scratch folders, files and byte comparisons that explain themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
// Lets scratch_dir call ::getpid() on both systems.
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "support/ilbm_builder.h"

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class scratch_dir {
  public:
    // The process id keeps test programs running side by side apart, the serial number the folders
    // within one of them.
    scratch_dir() {
        static int serial = 0;
        path_ = fs::temp_directory_path() /
                ("tarnwick-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
        // An earlier process with the same id may have left its folder behind.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    // A test may have taken away access to the folder, which would stop its removal. The
    // error_code overloads matter: an exception leaving a destructor ends the program.
    ~scratch_dir() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

inline void write_file(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as empty. run_tarnwick relies on this when output was sent
// elsewhere and no .stdout exists.
inline bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// Up to eight bytes before `at`, then the byte itself in brackets and up to seven more. With `at`
// at the end of the data, nothing is bracketed.
inline std::string hex_excerpt(const bytes& b, size_t at) {
    std::ostringstream out;
    const size_t from = at >= 8 ? at - 8 : 0;
    for (size_t i = from; i < b.size() && i < at + 8; ++i) {
        char cell[8];
        std::snprintf(cell, sizeof cell, i == at ? "[%02x]" : " %02x ", b[i]);
        out << cell;
    }
    return out.str();
}

// Equal bytes, or the first differing offset with both sides around it.
inline testing::AssertionResult same_bytes(const bytes& have, const bytes& want) {
    const size_t common = std::min(have.size(), want.size());
    size_t at = 0;
    while (at < common && have[at] == want[at]) ++at;
    // Reaching the end of the shorter side is not enough: 4 bytes against 6 that begin alike
    // differ at byte 4.
    if (at == common && have.size() == want.size()) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "first difference at byte " << at << " (have " << have.size() << " bytes, want " << want.size()
           << ")\n  have: " << hex_excerpt(have, at) << "\n  want: " << hex_excerpt(want, at);
}

