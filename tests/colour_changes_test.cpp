#include "colour_changes.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "test_support.h"

namespace {

// Changes as "line:register=rrggbb", one after another.
std::string listed(const line_changes& changes) {
    std::string out;
    for (const register_change& c : changes) {
        char text[32];
        std::snprintf(text, sizeof text, "%u:%u=%02x%02x%02x ", c.line, c.reg, c.colour.red, c.colour.green,
                      c.colour.blue);
        out += text;
    }
    return out;
}

// A chunk's data, without its header and pad.
bytes data_of(const bytes& chunk) {
    const size_t size = size_t{chunk[4]} << 24 | size_t{chunk[5]} << 16 | size_t{chunk[6]} << 8 | chunk[7];
    return bytes(chunk.begin() + 8, chunk.begin() + 8 + static_cast<long>(size));
}

line_changes sham_of(const bytes& chunk, uint16_t h) {
    const bytes d = data_of(chunk);
    return sham_changes(d.data(), d.size(), d.size(), h);
}

line_changes table_of(const bytes& chunk, uint16_t h) {
    const bytes d = data_of(chunk);
    return colour_table_changes(d.data(), d.size(), d.size(), h);
}

line_changes pchg_of(const bytes& data, uint16_t h) {
    return pchg_changes(data.data(), data.size(), h);
}

std::vector<uint16_t> sixteen(int line) {
    std::vector<uint16_t> words;
    for (int r = 0; r < 16; ++r) words.push_back(orgb(line, r, 15 - r));
    return words;
}

TEST(sham, gives_sixteen_registers_a_line_or_a_second_line) {
    // Three lines' colours for a picture of three rows, or of six or seven
    // interlaced rows; colour 2 of line 1 is 0x1, 0x2, 0xD.
    const bytes chunk = line_colours("SHAM", {sixteen(0), sixteen(1), sixteen(2)});
    line_changes every = sham_of(chunk, 3);
    ASSERT_EQ(every.size(), 48u);
    EXPECT_EQ(listed({every[18]}), "1:2=1122dd ");
    line_changes second = sham_of(chunk, 6);
    ASSERT_EQ(second.size(), 96u);
    EXPECT_EQ(listed({second[16 * 3 + 2], second[16 * 4 + 2]}), "3:2=1122dd 4:2=2222dd ");
    EXPECT_EQ(sham_of(chunk, 7).size(), 96u);  // the last row has no entry of its own
    // Any other size, or another version, is not one to read.
    EXPECT_TRUE(sham_of(chunk, 4).empty());
    bytes versioned = chunk;
    versioned[9] = 1;
    EXPECT_TRUE(sham_of(versioned, 3).empty());
}

TEST(colour_tables, give_the_registers_of_each_line) {
    const std::vector<uint16_t> thirty_two = [] {
        std::vector<uint16_t> w = sixteen(5);
        for (int r = 0; r < 16; ++r) w.push_back(orgb(r, 15, 0));
        return w;
    }();
    line_changes ctbl = table_of(line_colours("CTBL", {sixteen(0), sixteen(9)}), 2);
    ASSERT_EQ(ctbl.size(), 32u);
    EXPECT_EQ(listed({ctbl[16 + 15]}), "1:15=99ff00 ");
    line_changes beam = table_of(line_colours("BEAM", {thirty_two}), 1);
    ASSERT_EQ(beam.size(), 32u);
    EXPECT_EQ(listed({beam[31]}), "0:31=ffff00 ");
    // 32 words for a picture of 3 rows, or an odd number of bytes a line.
    EXPECT_TRUE(table_of(line_colours("CTBL", {thirty_two}), 3).empty());
    const bytes odd = chunk("CTBL", bytes(6, 0x11));
    EXPECT_TRUE(table_of(odd, 2).empty());
    EXPECT_EQ(colour_table_line_bytes(3 * 1000, 3), 512u);  // wider than 256 registers
}

TEST(pchg, twelve_bit_changes_accumulate_from_their_line) {
    // From line 2: line 2 sets register 1 and register 17, line 3 nothing,
    // line 4 register 1 again.
    const bytes chunk = pchg_small(2, {{{small_change(1, orgb(15, 0, 0))}, {small_change(1, orgb(0, 0, 15))}},
                                       {},
                                       {{small_change(1, orgb(0, 8, 0))}, {}}});
    EXPECT_EQ(listed(pchg_of(data_of(chunk), 10)), "2:1=ff0000 2:17=0000ff 4:1=008800 ");
    // Lines above the picture set what its first row starts with; lines
    // below it are dropped.
    const bytes above = pchg_small(-1, {{{orgb(1, 1, 1)}, {}}, {{small_change(3, orgb(2, 2, 2))}, {}}});
    EXPECT_EQ(listed(pchg_of(data_of(above), 10)), "0:0=111111 0:3=222222 ");
    EXPECT_EQ(listed(pchg_of(data_of(chunk), 3)), "2:1=ff0000 2:17=0000ff ");
    EXPECT_EQ(listed(pchg_of(data_of(chunk), 2)), "");
}

TEST(pchg, thirty_two_bit_changes_read_alpha_red_blue_green) {
    const bytes chunk = pchg_big(0, {{{7, {10, 20, 30}}, {300, {1, 1, 1}}, {255, {4, 5, 6}}}});
    // Register 300 is beyond the palette and passed over.
    EXPECT_EQ(listed(pchg_of(data_of(chunk), 1)), "0:7=0a141e 0:255=040506 ");
}

TEST(pchg, huffman_coded_data_reads_as_the_plain) {
    // See pchg_huffman for the tree and the code.
    const bytes d = data_of(pchg_huffman());
    EXPECT_EQ(listed(pchg_of(d, 5)), "0:16=008800 ");

    // A code that runs off its data keeps what it decoded before: here the
    // mask alone.
    bytes cut = d;
    cut.pop_back();
    EXPECT_EQ(listed(pchg_of(cut, 5)), "");
    // A tree that points outside itself ends the decoding.
    bytes wild = d;
    wild[28 + 7] = 0xF0;
    EXPECT_EQ(listed(pchg_of(wild, 5)), "");
}

TEST(pchg, damaged_chunks_give_what_is_whole) {
    const bytes whole = data_of(pchg_small(0, {{{orgb(1, 2, 3), small_change(1, orgb(4, 5, 6))}, {}}}));
    const struct {
        const char* what;
        bytes data;
        std::string want;
    } cases[] = {
        {"whole", whole, "0:0=112233 0:1=445566 "},
        {"cut in the second change", bytes(whole.begin(), whole.end() - 1), "0:0=112233 "},
        {"cut in the mask", bytes(whole.begin(), whole.begin() + 22), ""},
        {"cut in the header", bytes(whole.begin(), whole.begin() + 19), ""},
        {"unknown compression",
         [&] {
             bytes d = whole;
             d[1] = 2;
             return d;
         }(),
         ""},
        {"neither 12 nor 32 bits",
         [&] {
             bytes d = whole;
             d[3] = 0;
             return d;
         }(),
         ""},
        {"a count beyond the chunk",
         [&] {
             bytes d = whole;
             d[24] = 200;
             return d;
         }(),
         "0:0=112233 0:1=445566 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(listed(pchg_of(c.data, 4)), c.want);
    }
}

TEST(pchg, holds_no_more_than_the_picture_can_need) {
    // 1000 lines of 12-bit changes from line 0, for a picture of 10 rows:
    // the mask and ten lines of at most 1022 bytes.
    const bytes header = pchg_header(0, 1, 0, 1000);
    EXPECT_EQ(pchg_bytes_needed(header.data(), 1 << 20, 10), 20u + 128 + 10 * 1022);
    EXPECT_EQ(pchg_bytes_needed(header.data(), 100, 10), 100u);
    const bytes below = pchg_header(0, 2, 50, 1000);
    EXPECT_EQ(pchg_bytes_needed(below.data(), 1 << 20, 10), 20u + 128);
    // Coded: the tree of up to 511 words and 32 times the plain bytes,
    // from the header alone.
    const bytes coded = pchg_header(1, 1, 0, 1000);
    EXPECT_EQ(pchg_bytes_needed(coded.data(), 1 << 20, 10), 20u + 8 + 1022 + 32 * (128 + 10 * 1022));
    EXPECT_EQ(sham_bytes_needed(10), 2u + 320);
}

TEST(cmyk, inks_become_colours) {
    const bytes inks = {0, 0, 0, 0, 255, 0, 0, 0, 0, 128, 0, 64, 9, 9, 9, 255, 1, 2};
    // round(255 (1 - c/255) (1 - k/255)) for each of red, green and blue;
    // the last, incomplete colour is dropped.
    EXPECT_EQ(cmyk_as_colour_map(inks.data(), inks.size()),
              bytes({255, 255, 255, 0, 255, 255, 191, 95, 191, 0, 0, 0}));
}

TEST(row_palettes, follow_the_changes_line_by_line) {
    rgb base[256] = {};
    base[1] = {100, 100, 100};
    base[33] = {7, 7, 7};
    const line_changes changes = {{0, 1, {200, 100, 50}}, {2, 1, {10, 20, 30}}, {2, 40, {1, 2, 3}}};
    for (const bool half_bright : {false, true}) {
        SCOPED_TRACE(half_bright ? "half-bright" : "plain");
        row_palette p = first_row_palette(base);
        EXPECT_TRUE(advance_palette(p, changes, 0, half_bright));
        EXPECT_EQ(p.colours[1].red, 200);
        EXPECT_EQ(p.colours[33].red, half_bright ? 100 : 7);
        EXPECT_FALSE(advance_palette(p, changes, 1, half_bright));
        EXPECT_TRUE(advance_palette(p, changes, 5, half_bright));
        EXPECT_EQ(p.colours[33].blue, half_bright ? 15 : 7);
        EXPECT_EQ(p.colours[40].green, 2);
    }
}

}  // namespace
