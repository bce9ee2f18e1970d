// One whole conversion of one input, in process: the bytes become a file and
// the driver converts it to a BMP, each run from nothing but its input. The
// program's own failure is an accepted outcome; anything else (a crash, a
// sanitizer report, another exception, a leak) is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/console_io.h"
#include "program/tarnwick.h"

namespace {

std::string scratch_name() {
    namespace fs = std::filesystem;
    const fs::path folder = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return (folder / ("tarnwick-fuzz-" + std::to_string(::getpid()) + ".iff")).string();
}

void quiet_console() {
    // The report goes nowhere; only the outcome matters here.
#ifdef _WIN32
    std::FILE* nowhere = std::freopen("NUL", "w", stdout);
#else
    std::FILE* nowhere = std::freopen("/dev/null", "w", stdout);
#endif
    (void)nowhere;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string input = [] {
        quiet_console();
        return scratch_name();
    }();
    // Pictures of up to 16 MiB of pixels keep every run short; larger ones
    // take the too-large path, which the tests cover at full size.
    constexpr buffer_limits small{16u << 20, 16u << 20};
    std::FILE* f = std::fopen(input.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    try {
        convert({"tarnwick", input}, small);
    } catch (const failure&) {
    }
    std::remove((input + ".bmp").c_str());
    return 0;
}
