// The readers of every kind of colour-change chunk, through read_changes.
#include "ilbm/change_readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "common/console_io.h"
#include "ilbm/line_colours.h"
#include "ilbm/pchg.h"
#include "support/test_support.h"

namespace {

// A chunk's data, without its header and pad.
bytes data_of(const bytes& chunk) {
    const size_t size = size_t{chunk[4]} << 24 | size_t{chunk[5]} << 16 | size_t{chunk[6]} << 8 | chunk[7];
    return bytes(chunk.begin() + 8, chunk.begin() + 8 + static_cast<long>(size));
}

// The chunk as the walk would find it: `data` (of a declared `size`, by
// default the data's own), where the input keeps it, here a file of its own.
struct chunk_in_file {
    chunk_in_file(change_kind kind, const bytes& data, uint16_t h, uint64_t size = UINT64_MAX) {
        bytes file{'j', 'u', 'n', 'k'};
        append(file, data);
        write_file(dir / "chunk", file);
        in = std::make_unique<input_source>(dir / "chunk");
        chunk.kind = kind;
        chunk.size = size == UINT64_MAX ? data.size() : size;
        chunk.h = h;
        chunk.line_stride = h ? chunk.size / h : 0;
        chunk.bytes.length = data.size();
        chunk.bytes.in = in.get();
        chunk.bytes.at = 4;
    }
    scratch_dir dir;
    std::unique_ptr<input_source> in;
    colour_chunk chunk;
};

// Changes as "line:register=rrggbb", one after another.
std::string listed(const chunk_in_file& c) {
    std::string out;
    const std::unique_ptr<change_reader> reader = read_changes(c.chunk);
    for (register_change ch; reader->next(ch);) {
        char text[32];
        std::snprintf(text, sizeof text, "%u:%u=%02x%02x%02x ", ch.line, ch.reg, ch.colour.red, ch.colour.green,
                      ch.colour.blue);
        out += text;
    }
    EXPECT_EQ(gives_changes(c.chunk), !out.empty());
    return out;
}

std::string sham_of(const bytes& chunk, uint16_t h) {
    return listed(chunk_in_file(change_kind::sham, data_of(chunk), h));
}

std::string table_of(const bytes& chunk, uint16_t h) {
    return listed(chunk_in_file(change_kind::colour_table, data_of(chunk), h));
}

std::string pchg_of(const bytes& data, uint16_t h) {
    return listed(chunk_in_file(change_kind::pchg, data, h));
}

// The changes listed for `line`, of a listing.
std::string of_line(const std::string& listing, int line) {
    std::string out;
    const std::string prefix = std::to_string(line) + ":";
    for (size_t at = 0; at < listing.size();) {
        const size_t end = listing.find(' ', at) + 1;
        if (listing.compare(at, prefix.size(), prefix) == 0) out += listing.substr(at, end - at);
        at = end;
    }
    return out;
}

size_t count_of(const std::string& listing) {
    return static_cast<size_t>(std::count(listing.begin(), listing.end(), ' '));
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
    const std::string every = sham_of(chunk, 3);
    EXPECT_EQ(count_of(every), 48u);
    EXPECT_NE(every.find("1:2=1122dd "), std::string::npos);
    const std::string second = sham_of(chunk, 6);
    EXPECT_EQ(count_of(second), 96u);
    EXPECT_NE(of_line(second, 3).find("3:2=1122dd "), std::string::npos);
    EXPECT_NE(of_line(second, 4).find("4:2=2222dd "), std::string::npos);
    EXPECT_EQ(count_of(sham_of(chunk, 7)), 96u);  // the last row has no entry of its own
    // Any other size, or another version, is not one to read.
    EXPECT_EQ(sham_of(chunk, 4), "");
    bytes versioned = chunk;
    versioned[9] = 1;
    EXPECT_EQ(sham_of(versioned, 3), "");
    // Held in part: the whole entries.
    bytes cut = data_of(chunk);
    cut.resize(2 + 32 + 31);
    EXPECT_EQ(count_of(listed(chunk_in_file(change_kind::sham, cut, 3, 2 + 3 * 32))), 16u);
}

TEST(colour_tables, give_the_registers_of_each_line) {
    const std::vector<uint16_t> thirty_two = [] {
        std::vector<uint16_t> w = sixteen(5);
        for (int r = 0; r < 16; ++r) w.push_back(orgb(r, 15, 0));
        return w;
    }();
    const std::string ctbl = table_of(line_colours("CTBL", {sixteen(0), sixteen(9)}), 2);
    EXPECT_EQ(count_of(ctbl), 32u);
    EXPECT_NE(ctbl.find("1:15=99ff00 "), std::string::npos);
    const std::string beam = table_of(line_colours("BEAM", {thirty_two}), 1);
    EXPECT_EQ(count_of(beam), 32u);
    EXPECT_TRUE(beam.ends_with("0:31=ffff00 "));
    // 32 words for a picture of 3 rows, or an odd number of bytes a line.
    EXPECT_EQ(table_of(line_colours("CTBL", {thirty_two}), 3), "");
    const bytes odd = chunk("CTBL", bytes(6, 0x11));
    EXPECT_EQ(table_of(odd, 2), "");
    EXPECT_EQ(colour_table_line_bytes(3 * 1000, 3), 512u);  // wider than 256 registers
    // Lines wider than 256 registers: the first 256 of each, lines apart.
    std::vector<uint16_t> wide(300, orgb(1, 1, 1));
    wide[255] = orgb(2, 2, 2);
    wide[256] = orgb(3, 3, 3);
    const std::string first_of_wide = table_of(line_colours("CTBL", {wide, wide}), 2);
    EXPECT_EQ(count_of(first_of_wide), 512u);
    EXPECT_TRUE(first_of_wide.ends_with("1:254=111111 1:255=222222 "));
}

TEST(pchg, twelve_bit_changes_accumulate_from_their_line) {
    // From line 2: line 2 sets register 1 and register 17, line 3 nothing,
    // line 4 register 1 again.
    const bytes chunk = pchg_small(2, {{{small_change(1, orgb(15, 0, 0))}, {small_change(1, orgb(0, 0, 15))}},
                                       {},
                                       {{small_change(1, orgb(0, 8, 0))}, {}}});
    EXPECT_EQ(pchg_of(data_of(chunk), 10), "2:1=ff0000 2:17=0000ff 4:1=008800 ");
    // Lines above the picture set what its first row starts with; lines
    // below it are dropped.
    const bytes above = pchg_small(-1, {{{orgb(1, 1, 1)}, {}}, {{small_change(3, orgb(2, 2, 2))}, {}}});
    EXPECT_EQ(pchg_of(data_of(above), 10), "0:0=111111 0:3=222222 ");
    EXPECT_EQ(pchg_of(data_of(chunk), 3), "2:1=ff0000 2:17=0000ff ");
    EXPECT_EQ(pchg_of(data_of(chunk), 2), "");
}

TEST(pchg, thirty_two_bit_changes_read_alpha_red_blue_green) {
    const bytes chunk = pchg_big(0, {{{7, {10, 20, 30}}, {300, {1, 1, 1}}, {255, {4, 5, 6}}}});
    // Register 300 is beyond the palette and passed over.
    EXPECT_EQ(pchg_of(data_of(chunk), 1), "0:7=0a141e 0:255=040506 ");
}

TEST(pchg, huffman_coded_data_reads_as_the_plain) {
    // See pchg_huffman for the tree and the code.
    const bytes d = data_of(pchg_huffman());
    EXPECT_EQ(pchg_of(d, 5), "0:16=008800 ");
    // A tree of all 256 bytes.
    const bytes plain =
        pchg_small(1, {{{small_change(2, orgb(1, 2, 3))}, {small_change(15, orgb(15, 14, 13))}}, {}});
    EXPECT_EQ(pchg_of(data_of(pchg_coded(plain)), 5), "1:2=112233 1:31=ffeedd ");

    // A code that runs off its data keeps what it decoded before: here the
    // mask alone.
    bytes cut = d;
    cut.pop_back();
    EXPECT_EQ(pchg_of(cut, 5), "");
    // A tree that points outside itself ends the decoding.
    bytes wild = d;
    wild[28 + 7] = 0xF0;
    EXPECT_EQ(pchg_of(wild, 5), "");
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
        EXPECT_EQ(pchg_of(c.data, 4), c.want);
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

// Atari ST palettes: 16 colours a record, each component 3 bits and the
// STE's fourth, lowest bit stored above them.
TEST(raster, records_give_sixteen_colours_from_their_line_on) {
    const auto record = [](uint16_t line, uint16_t word) {
        bytes r;
        put_be16(r, line);
        for (int i = 0; i < 16; ++i) put_be16(r, static_cast<uint16_t>(word + (i == 15 ? 0x001 : 0)));
        return r;
    };
    raster_records raster(6);
    EXPECT_TRUE(raster.empty());
    // Out of line order, a line given twice (the last wins) and a line past
    // the picture.
    for (const bytes& r : {record(4, 0x0F00), record(1, 0x0777), record(9, 0x0123), record(4, 0x0088)})
        raster.add(r.data());
    std::string listed;
    const std::unique_ptr<change_reader> reader = read_line_colours(raster);
    for (register_change ch; reader->next(ch);)
        if (ch.reg == 0 || ch.reg == 15) {
            char text[32];
            std::snprintf(text, sizeof text, "%u:%u=%02x%02x%02x ", ch.line, ch.reg, ch.colour.red,
                          ch.colour.green, ch.colour.blue);
            listed += text;
        }
    // 0x7 is 7 in the three high bits: 14, shown as 238; 0x8 is the STE's
    // low bit alone: 1, or 17; 0x9 is 2 and 1: 3, or 51.
    EXPECT_EQ(listed, "1:0=eeeeee 1:15=eeee11 4:0=001111 4:15=001133 ");
}

}  // namespace
