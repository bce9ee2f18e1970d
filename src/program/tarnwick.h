// The conversion driver: the command line, the order of the stages and the
// console report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The largest planar image buffer and pixel buffer a picture may need: the
// former is counted in 32 bits, the latter's offsets in signed 32 bits. An
// in-process harness may lower them to keep each run small.
struct buffer_limits {
    uint64_t planar_bytes = UINT32_MAX;
    uint64_t pixel_bytes = INT32_MAX;
};

// args: the program's path, then the arguments. Returns the exit status of
// every outcome it foresees; anything else raises `failure`. Pictures past
// `limits` are refused as too large.
int convert(const std::vector<std::string>& args, const buffer_limits& limits);
// The same within the largest buffers the formats allow: the program.
int convert(const std::vector<std::string>& args);
