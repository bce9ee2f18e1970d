/*
 * Checks that one bitplane row fills whole 16-bit words: 16 pixels fit in 2 bytes, while 17
 * already take 4.
 */
#include "ilbm/ilbm_format.h"

#include <gtest/gtest.h>

namespace {

TEST(plane_row_bytes, rounds_up_to_whole_words) {
    const struct {
        int32_t width, want;
    } cases[] = {{0, 0},  {1, 2},    {8, 2},    {9, 2},    {16, 2},
                 {17, 4}, {320, 40}, {321, 42}, {640, 80}, {65535, 8192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(plane_row_bytes(c.width), c.want);
    }
}

}  // namespace
