// The benchmark pictures' content: smooth areas and noisy ones, so that
// ByteRun1 finds both runs and literals, as in real artwork and scans.
#pragma once

#include <cstdint>

inline uint32_t scene(int x, int y) {
    const uint32_t noise = (static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u) >> 13;
    const bool busy = ((x >> 7) + (y >> 7)) % 3 == 0;
    return busy ? noise : static_cast<uint32_t>((x >> 4) + (y >> 5) * 3);
}
