/*
 * Checks the conversion of planar rows to bottom-up rows of blue, green and red bytes against
 * hand-worked pixels and against a slow bit-by-bit version. The file-wide palette is shared state:
 * each fixture refills it in SetUp, and the random tests fill it themselves before reference or
 * convert reads it. Both of those take the same planes and return a whole picture, so their
 * results compare byte for byte; the band test calls convert_rows directly to place each band
 * itself.
 */
#include "convert/pixel_convert.h"

#include <gtest/gtest.h>

#include <random>

#include "ilbm/ilbm_reader.h"
#include "output/bmp_format.h"
#include "support/kernel_sets.h"
#include "support/test_support.h"

namespace {

struct ham_case {
    uint8_t v;
    rgb want;
};

// The palette the cases below are converted with.
rgb palette[256];

void expect_row(uint8_t planes, const std::vector<ham_case>& row) {
    // The row starts from black, and ham_pixel updates held with each result so that the next
    // pixel can modify it.
    rgb held{0, 0, 0};
    for (size_t i = 0; i < row.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "pixel " << i << " value " << int(row[i].v));
        const rgb got = ham_pixel(row[i].v, planes, palette[row[i].v], held);
        EXPECT_EQ(got.red, row[i].want.red);
        EXPECT_EQ(got.green, row[i].want.green);
        EXPECT_EQ(got.blue, row[i].want.blue);
        EXPECT_EQ(held.red, got.red);
        EXPECT_EQ(held.blue, got.blue);
    }
}

class ham : public testing::Test {
  protected:
    void SetUp() override {
        std::fill(std::begin(palette), std::end(palette), rgb{0, 0, 0});
        palette[0] = {1, 2, 3};
        palette[3] = {30, 31, 32};
        palette[63] = {60, 61, 62};
    }
};

// The top two of six bits choose: 0 takes the palette, 1 sets blue, 2 red and 3 green, and the low
// four are scaled by 17. So 0x25 is control 2 with data 5, red 85, and 0x3A then sets green to 10
// * 17 = 170 and keeps that red.
TEST_F(ham, six_planes_modify_one_component_by_the_control_bits) {
    expect_row(6, {{0x25, {85, 0, 0}},
                   {0x3A, {85, 170, 0}},
                   {0x1F, {85, 170, 255}},
                   {0x03, {30, 31, 32}},
                   {0x10, {30, 31, 0}},
                   {0x28, {136, 31, 0}},
                   {0x00, {1, 2, 3}}});
}

// The same control bits stand above six data bits: 0xBF is control 2 with data 63, red 63 * 4 =
// 252, so full data stops short of 255.
TEST_F(ham, eight_planes_scale_data_by_four) {
    expect_row(8, {{0xBF, {252, 0, 0}},
                   {0xC1, {252, 4, 0}},
                   {0x40, {252, 4, 0}},
                   {0x3F, {60, 61, 62}},
                   {0x80, {0, 61, 62}}});
}

TEST_F(ham, a_first_modify_pixel_holds_black) {
    expect_row(6, {{0x11, {0, 0, 17}}});
    expect_row(6, {{0x21, {17, 0, 0}}});
    expect_row(6, {{0x31, {0, 17, 0}}});
    expect_row(8, {{0x41, {0, 0, 4}}});
}

// Five planes reach only the lower control bit, so a pixel can take the palette or set blue; 0x1F
// is control 1 with data 15, blue 255. With seven planes, 0x7F is control 1 with data 63, blue
// 252.
TEST_F(ham, odd_plane_counts_follow_the_nearest_rule) {
    expect_row(5, {{0x1F, {0, 0, 255}}, {0x03, {30, 31, 32}}});  // HAM6 rule
    expect_row(7, {{0x7F, {0, 0, 252}}, {0x3F, {60, 61, 62}}});  // HAM8 rule
}

// The conversion rules written out bit by bit, as slowly as they read.
bytes reference(const bytes& planes, int w, int h, int n, bool is_ham) {
    const size_t P = static_cast<size_t>(plane_row_bytes(w));
    const size_t R = static_cast<size_t>(bmp_row_bytes(w));
    bytes out(R * static_cast<size_t>(h));
    for (int r = 0; r < h; ++r) {
        rgb held{0, 0, 0};
        for (int i = 0; i < w; ++i) {
            uint8_t acc[3] = {0, 0, 0};
            // True colour: eight planes a channel, or sixteen (high byte
            // first) in 48 and 64 planes, of which the high byte is read.
            const int channel = n == 48 || n == 64 ? 16 : 8;
            // Planes after the last blue bit wanted are skipped: 24 are read with 8 a channel, and
            // 40 with 16, where the low byte of blue would begin.
            const int read = n >= 24 ? 2 * channel + 8 : n;
            for (int p = 0; p < read; ++p) {
                const size_t at = static_cast<size_t>(r) * P * static_cast<size_t>(n) +
                                  static_cast<size_t>(p) * P + static_cast<size_t>(i / 8);
                // The leftmost pixel is the top bit of its byte: pixel 9 is bit 6 of the second
                // byte.
                const int bit = (planes[at] >> (7 - i % 8)) & 1;
                const int group = n >= 24 ? p / channel : 0;
                const int shift = n >= 24 ? p % channel : p;
                // A shift of 8 or more means the low byte of a 16-plane channel, or a plane past
                // the eighth of an indexed picture; neither adds anything.
                acc[group] = static_cast<uint8_t>(acc[group] + (shift < 8 ? bit << shift : 0));
            }
            rgb c;
            if (n >= 24) {
                c = {acc[0], acc[1], acc[2]};
            } else {
                c = palette[acc[0]];
                // held is passed on from pixel to pixel, which is why a row must be walked from
                // left to right.
                if (is_ham) c = ham_pixel(acc[0], static_cast<uint8_t>(n), c, held);
            }
            // The top row is written last in the buffer: with h = 3, row 0 goes to output row 2.
            uint8_t* px = &out[static_cast<size_t>(h - 1 - r) * R + 3 * static_cast<size_t>(i)];
            px[0] = c.blue;
            px[1] = c.green;
            px[2] = c.red;
        }
    }
    return out;
}

// The whole picture converted at once, with `palette`.
bytes convert(const bytes& planes, int w, int h, int n, bool is_ham = false) {
    bytes out(static_cast<size_t>(bmp_row_bytes(w)) * static_cast<size_t>(h));
    // Without columns or rows there is nothing to convert, and the zeroed buffer is the answer.
    if (w <= 0 || h <= 0) return out;
    my_bitmap_header b{};
    b.w = static_cast<uint16_t>(w);
    b.h = static_cast<uint16_t>(h);
    b.nPlanes = static_cast<uint8_t>(n);
    const row_rules rules = make_row_rules(b, palette, is_ham);
    bytes scratch(row_scratch_bytes(rules));
    convert_rows(rules, planes.data(), out.data(), static_cast<uint32_t>(h), scratch.data());
    return out;
}

TEST(convert_rows, matches_the_rules_for_every_kind_of_picture) {
    // A fixed seed gives the same planes and palette on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    for (auto& c : palette)
        c = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()), static_cast<uint8_t>(random())};
    // Counts on both sides of 8 and 24, where index bits stop counting and true colour starts,
    // plus 0 and the 16-plane channels of 48 and 64.
    for (const int n : {0, 1, 2, 5, 6, 7, 8, 9, 12, 23, 24, 25, 32, 40, 48, 64}) {
        // Widths from one column to several 16-column blocks and a remainder.
        for (const int w : {1, 3, 5, 8, 16, 17, 33, 127, 128, 129, 255, 301}) {
            for (const bool is_ham : {false, true}) {
                SCOPED_TRACE(testing::Message() << n << " planes, width " << w << (is_ham ? ", HAM" : ""));
                const int h = 3;
                bytes planes(static_cast<size_t>(plane_row_bytes(w) * h * n));
                for (auto& b : planes) b = static_cast<uint8_t>(random());
                EXPECT_TRUE(same_bytes(convert(planes, w, h, n, is_ham), reference(planes, w, h, n, is_ham)));
            }
        }
    }
}

// Rows converted a band at a time, each band into its place, give the
// picture converted whole, with every set of kernels this processor can
// run: plain code, and each of its wider instructions.
TEST(convert_rows, any_split_into_bands_gives_the_whole_picture) {
    std::mt19937 random(4321);
    rgb colours[256];
    for (auto& c : colours)
        c = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()), static_cast<uint8_t>(random())};
    for (const int n : {0, 1, 5, 6, 8, 24, 48}) {
        // Widths whole blocks of 16 and 32 pixels, with 16 and 64 pixels
        // over, and short of either.
        for (const int w : {1, 16, 37, 64, 301, 400, 1000}) {
            for (const bool is_ham : {false, true}) {
                const int h = 7;
                bytes planes(static_cast<size_t>(plane_row_bytes(w) * h * n));
                for (auto& b : planes) b = static_cast<uint8_t>(random());
                // reference reads the file-wide palette while the rules are made from colours, so
                // both must hold the same entries.
                std::copy(std::begin(colours), std::end(colours), palette);
                const bytes whole = reference(planes, w, h, n, is_ham);
                my_bitmap_header header{};
                header.w = static_cast<uint16_t>(w);
                header.h = h;
                header.nPlanes = static_cast<uint8_t>(n);
                const size_t planar_row = static_cast<size_t>(plane_row_bytes(w) * n);
                const size_t pixel_row = static_cast<size_t>(bmp_row_bytes(w));
                // Odd bands end with a row converted on its own.
                for (const processor_features& features : feature_sets_here()) {
                    const row_rules rules = make_row_rules_for(header, colours, is_ham, kernels_for(features));
                    bytes scratch(row_scratch_bytes(rules));
                    for (const uint32_t band_rows : {1u, 3u, 7u}) {
                        SCOPED_TRACE(testing::Message() << n << " planes, width " << w << (is_ham ? ", HAM" : "")
                                                        << ", " << describe(features) << ", bands of " << band_rows
                                                        << " rows");
                        bytes pixels(whole.size());
                        for (uint32_t first = 0; first < h; first += band_rows) {
                            // The last band may be short: 7 rows in bands of 3 go as 3, 3 and 1.
                            const uint32_t rows = std::min<uint32_t>(band_rows, h - first);
                            // The planes are read from the top down while the output is filled
                            // from the bottom up: rows 3 to 5 of 7 belong in output rows 1 to 3.
                            convert_rows(rules, planes.data() + first * planar_row,
                                         pixels.data() + bmp_band_offset(h, pixel_row, first, rows), rows,
                                         scratch.data());
                        }
                        EXPECT_TRUE(same_bytes(pixels, whole));
                    }
                }
            }
        }
    }
}

class small_pictures : public testing::Test {
  protected:
    void SetUp() override {
        std::fill(std::begin(palette), std::end(palette), rgb{0, 0, 0});
        palette[0] = {10, 11, 12};
        palette[1] = {20, 21, 22};
        palette[2] = {30, 31, 32};
        palette[255] = {250, 251, 252};
    }
};

TEST_F(small_pictures, one_pixel_of_one_plane) {
    // Plane rows fill whole 16-pixel words, so one pixel takes two bytes; its set bit is index 1,
    // written blue first and followed by one filler byte.
    EXPECT_TRUE(same_bytes(convert({0x80, 0x00}, 1, 1, 1), {22, 21, 20, 0}));
}

TEST_F(small_pictures, rows_go_bottom_up_with_zero_filler) {
    const bytes planes = planar(3, 2, 2, [](int, int y) { return y == 0 ? 1u : 2u; });
    EXPECT_TRUE(same_bytes(convert(planes, 3, 2, 2), {32, 31, 30, 32, 31, 30, 32, 31, 30, 0, 0, 0,
                                                      22, 21, 20, 22, 21, 20, 22, 21, 20, 0, 0, 0}));
}

TEST_F(small_pictures, empty_pictures_write_nothing) {
    // A row of no width still takes 4 bytes in the output, so three rows make 12 zeros. With no
    // planes, as in the last case, every index is 0 and shows palette entry 0.
    EXPECT_TRUE(same_bytes(convert({}, 0, 3, 4), bytes(12, 0)));
    EXPECT_TRUE(same_bytes(convert({}, 5, 0, 4), {}));
    EXPECT_TRUE(same_bytes(convert({}, 2, 1, 0), {12, 11, 10, 12, 11, 10, 0, 0}));
}

TEST_F(small_pictures, planes_beyond_eight_add_nothing_to_an_index) {
    const bytes planes = planar(2, 1, 12, [](int x, int) { return x == 0 ? 0x1FFu : 0x100u; });
    EXPECT_TRUE(same_bytes(convert(planes, 2, 1, 12), {252, 251, 250, 12, 11, 10, 0, 0}));
}

TEST_F(small_pictures, true_colour_takes_red_from_the_lowest_planes) {
    const bytes planes = planar(3, 1, 24, [](int x, int) { return 0xFFu << (8 * x); });
    EXPECT_TRUE(same_bytes(convert(planes, 3, 1, 24), {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0}));
    // A 32-plane picture is the same whatever its last eight planes hold.
    const bytes with_alpha = planar(3, 2, 32, [](int x, int) { return 0xAB000000u | (0xFFu << (8 * x)); });
    const bytes without = planar(3, 2, 24, [](int x, int) { return 0xFFu << (8 * x); });
    EXPECT_TRUE(same_bytes(convert(with_alpha, 3, 2, 32), convert(without, 3, 2, 24)));
}

TEST_F(small_pictures, sixteen_bit_channels_give_their_high_bytes) {
    // Red 0x12AB, green 0x34CD, blue 0x56EF, alpha 0x7788, each high byte
    // in the lower eight planes; low bytes and alpha differ from every high
    // byte, so reading one in any place shows.
    const auto deep = [](int, int) -> uint64_t { return 0x8877EF56CD34AB12ull; };
    const bytes want = {0x56, 0x34, 0x12, 0};
    EXPECT_TRUE(same_bytes(convert(planar(1, 1, 48, deep), 1, 1, 48), want));
    EXPECT_TRUE(same_bytes(convert(planar(1, 1, 64, deep), 1, 1, 64), want));
    // Other plane counts of 24 and more keep eight planes a channel.
    EXPECT_TRUE(same_bytes(convert(planar(1, 1, 40, deep), 1, 1, 40), {0x34, 0xAB, 0x12, 0}));
}

TEST_F(small_pictures, ham_resets_to_black_at_every_row) {
    // Row 0 ends on a modified colour; row 1 begins with a blue modify.
    const bytes planes = planar(2, 2, 6, [](int x, int y) { return y == 0 ? (x ? 0x2Fu : 0x01u) : 0x11u; });
    EXPECT_TRUE(
        same_bytes(convert(planes, 2, 2, 6, true), {17, 0, 0, 17, 0, 0, 0, 0, 22, 21, 20, 22, 21, 255, 0, 0}));
}

}  // namespace
