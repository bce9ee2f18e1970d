#include "output/bmp_format.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(bmp_row_bytes, is_a_multiple_of_4_and_never_less_than_4) {
    const struct {
        int32_t width, want;
    } cases[] = {{0, 4}, {1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {100, 300}, {101, 304}, {65535, 196608}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(bmp_row_bytes(c.width), c.want);
    }
}

TEST(bmp_headers, are_the_54_bytes_of_the_format) {
    bytes have(bmp_headers_bytes);
    // 0x102 pixels make rows of 776 bytes; 54 + 776 * 0x304 = 599,126 = 0x00092456.
    put_bmp_headers(make_bmp_headers(0x0102, 0x0304), have.data());
    const bytes want = {'B', 'M', 0x56, 0x24, 9, 0, 0, 0, 0, 0, 54, 0, 0, 0,  // type, size, reserved, offset
                        40,  0,   0,    0,    2, 1, 0, 0, 4, 3, 0,  0, 1, 0,  // info size, width, height, planes
                        24,  0,   0,    0,    0, 0, 0, 0, 0, 0, 0,  0, 0, 0,  // bits, compression, image size, x
                        0,   0,   0,    0,    0, 0, 0, 0, 0, 0, 0,  0};       // y, colours used, important
    EXPECT_TRUE(same_bytes(have, want));
}

// bfSize is the file's length wherever 32 bits hold it, 0 beyond.
TEST(bmp_headers, state_the_file_length_where_it_fits) {
    const struct {
        int32_t w, h;
        uint32_t want;
    } cases[] = {
        {1, 1, 58},
        {0, 3, 54 + 4 * 3},
        {7, 0, 54},
        {65535, 21845, 4294901814u},  // 54 + 196,608 * 21,845: the largest that fits
        {65535, 21846, 0},            // 196,608 bytes more, past 4 GiB - 1
        {65535, 65535, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        bytes have(bmp_headers_bytes);
        put_bmp_headers(make_bmp_headers(c.w, c.h), have.data());
        EXPECT_EQ(uint32_t(have[2]) | uint32_t(have[3]) << 8 | uint32_t(have[4]) << 16 | uint32_t(have[5]) << 24,
                  c.want);
    }
}

TEST(bmp_band_offset, puts_the_bottom_rows_first) {
    // Rows of 16 bytes in a picture of 10 rows.
    EXPECT_EQ(bmp_band_offset(10, 16, 0, 3), 7u * 16);
    EXPECT_EQ(bmp_band_offset(10, 16, 9, 1), 0u);
    EXPECT_EQ(bmp_band_offset(10, 16, 0, 10), 0u);
}

}  // namespace
