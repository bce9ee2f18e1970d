/*
 * Checks that an ILBM file is walked chunk by chunk into a header, a palette and a BODY position,
 * and that the BODY is then unpacked into interleaved planes, whole or in bands. The walking tests
 * write chunks to a scratch file, run read_chunks on it with stdout captured, and compare both the
 * printed report and the resulting state. The palette and the ham and ehb flags are globals, so
 * they must be reset before a walk whose outcome is compared. The decoding tests mostly skip the
 * walk and hand decode_body a picture built in memory. The later ones compare whole decoding with
 * banded and piecewise reading, and a file cut during reading with one cut beforehand.
 */
#include "ilbm_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "test_support.h"

namespace {

TEST(plane_row_bytes, rounds_up_to_whole_words) {
    // A plane row takes two bytes for every 16 pixels begun: 17 pixels need two words, so 4 bytes,
    // and 65535 pixels need 4096 words, so 8192 bytes.
    const struct {
        int32_t width, want;
    } cases[] = {{0, 0},  {1, 2},    {8, 2},    {9, 2},    {16, 2},
                 {17, 4}, {320, 40}, {321, 42}, {640, 80}, {65535, 8192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(plane_row_bytes(c.width), c.want);
    }
}

// What one walk leaves behind: the picture as read and everything printed meanwhile. The palette
// and mode flags are not in here; tests read them from the globals.
struct walked {
    picture pic;
    std::string report;
};

// Resets the global palette and flags before every test. A test that walks several files and looks
// at the palette has to reset again itself, since walk() does not.
class chunk_walk : public testing::Test {
  protected:
    void SetUp() override { reset_program_state(); }

    // Walks `chunks` as they would follow the IFF header. The file stays
    // open, for the BODY is read from it later.
    walked walk(const bytes& chunks) {
        // A second walk in the same test overwrites this file and replaces the opened one, so a
        // BODY still to be read through an earlier result has to be read before that.
        write_file(dir / "in", chunks);
        in.emplace(open_file(dir / "in", "rb"));
        // Text still buffered in stdio would otherwise be flushed into the capture and appear at
        // the head of the report. The flush after the walk is the counterpart: it brings the last
        // lines into the capture.
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        // The report starts empty because it can only be fetched once read_chunks has returned and
        // its output is flushed.
        walked w{read_chunks(*in), ""};
        std::fflush(stdout);
        w.report = testing::internal::GetCapturedStdout();
        return w;
    }

    scratch_dir dir;
    // Kept as a member because the picture's BODY points at this very object, which must outlive
    // walk(). Declared after the directory, it is destroyed before it.
    std::optional<opened_file> in;
};

bytes body_chunk(const bytes& data) {
    return chunk("BODY", data);
}

bytes join(const std::vector<bytes>& parts) {
    bytes out;
    for (const bytes& p : parts) append(out, p);
    return out;
}

// Mode 0x880 combines 0x800 (HAM) and 0x80 (half-bright), so both lines appear, half-bright first.
// Pic Bytes is 40 bytes a plane row x 200 rows x 5 planes = 40000. The two chunks behind the BODY
// must leave no line.
TEST_F(chunk_walk, reports_every_chunk_in_file_order_and_stops_at_the_body) {
    const walked w = walk(join(
        {bmhd(
             {.w = 320, .h = 200, .planes = 5, .compression = 1, .masking = 2, .page_w = 352, .page_h = 280}),
         chunk("ANNO", bytes(17, 'a')), camg(0x880), cmap({{1, 2, 3}, {255, 128, 1}}), body_chunk({9, 8, 7}),
         cmap({{7, 7, 7}}), chunk("ZZZZ", {})}));
    EXPECT_EQ(w.report,
              "Loading Bitmap Header\n"
              "--> Dimensions  : 320 x 200 x 5\n"
              "--> Page  : 352 x 280\n"
              "--> Compression  : 1\n"
              "--> Mask  : 2\n"
              "--> Pic Bytes  : 40000\n"
              "Unknown Chunk! ANNO\n"
              "Loading CAMG\n"
              "--> Extra Half Bright\n"
              "--> Hold And Modify (HAM)\n"
              "Loading Colour Map\n"
              "--> Colours  : 2\n"
              "Loading BODY\n");
    ASSERT_TRUE(w.pic.body_loaded);
    EXPECT_EQ(w.pic.pic_bytes, 40000u);
    EXPECT_EQ(w.pic.bmhd.w, 320);
    EXPECT_EQ(w.pic.bmhd.nPlanes, 5);
    // The declared size, without the pad byte that follows three bytes of data.
    EXPECT_EQ(w.pic.body.size, 3u);
    // The BODY is read later, from right behind its header.
    EXPECT_EQ(w.pic.body.file, &*in);
    // Chunk sizes with their 8-byte headers: BMHD 8 + 20, ANNO 8 + 17 + 1 pad, CAMG 8 + 4, CMAP 8
    // + 6, then the BODY's own header: byte 88.
    EXPECT_EQ(w.pic.body.at, 28u + 26 + 12 + 14 + 8);
    EXPECT_TRUE(ham);
    EXPECT_TRUE(ehb);
    // The CMAP behind the BODY was never read.
    EXPECT_EQ(palette[0].red, 1);
    // EHB came first: colour 1 halved lands at 33.
    EXPECT_EQ(palette[33].red, 127);
    // Halving drops the fraction: 255 gives 127, 128 gives 64 and 1 gives 0.
    EXPECT_EQ(palette[33].green, 64);
    EXPECT_EQ(palette[33].blue, 0);
}

// Nothing before the BODY describes the picture, so its size stays 0 rather than being made up,
// yet the walk still ends normally.
TEST_F(chunk_walk, a_body_first_leaves_the_description_zero) {
    const walked w = walk(body_chunk({1}));
    EXPECT_EQ(w.report, "Loading BODY\n");
    EXPECT_EQ(w.pic.pic_bytes, 0u);
    EXPECT_EQ(w.pic.bmhd.w, 0);
}

// If a pad byte were not skipped, the next id would be read one byte early and the following
// chunks would no longer be recognised.
TEST_F(chunk_walk, odd_chunks_are_followed_by_their_pad_byte) {
    // 9 CMAP bytes and a pad, then 17 unknown bytes and a pad, then the BODY.
    const walked w =
        walk(join({cmap({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}), chunk("ANNO", bytes(17, 0)), body_chunk({5})}));
    EXPECT_EQ(w.report, "Loading Colour Map\n--> Colours  : 3\nUnknown Chunk! ANNO\nLoading BODY\n");
    EXPECT_EQ(palette[2].blue, 9);
}

// 100 bytes make 33 colours and one byte over. Byte i holds i + 1, so the last blue, at index 98,
// is 99, and the value 100 must not show up as the red of entry 33. The odd byte still has to be
// consumed for the BODY to be found.
TEST_F(chunk_walk, a_colour_map_drops_its_remainder_bytes) {
    bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    const walked w = walk(join({chunk("CMAP", data), body_chunk({})}));
    EXPECT_NE(w.report.find("--> Colours  : 33\n"), std::string::npos);
    EXPECT_EQ(palette[32].blue, 99);
    EXPECT_EQ(palette[33].red, 0);
    EXPECT_TRUE(w.pic.body_loaded);
}

TEST_F(chunk_walk, an_empty_colour_map_changes_nothing) {
    // A marker colour, set after the fixture's reset, that any write to entry 0 would destroy.
    palette[0] = {9, 9, 9};
    const walked w = walk(join({chunk("CMAP", {}), body_chunk({})}));
    EXPECT_EQ(w.report, "Loading Colour Map\n--> Colours  : 0\nLoading BODY\n");
    EXPECT_EQ(palette[0].red, 9);
}

// The palette as 768 bytes: red, green, blue of each entry.
bytes palette_bytes() {
    // Viewing the entries as plain bytes lets whole palettes be compared in one go. It relies on
    // palette being a true array here, so that sizeof gives the size of all entries and not of a
    // pointer.
    const auto* first = reinterpret_cast<const uint8_t*>(palette);
    return bytes(first, first + sizeof palette);
}

// Makes maps that can be told apart: red changes with entry and seed, green with the seed alone,
// blue with the entry alone. Red wraps at 256, so with seed 1 entry 64 has red 1 again.
std::vector<colour> colours_from(int n, int seed) {
    std::vector<colour> c;
    for (int i = 0; i < n; ++i)
        c.push_back(
            {static_cast<uint8_t>(4 * i + seed), static_cast<uint8_t>(200 - seed), static_cast<uint8_t>(i)});
    return c;
}

TEST_F(chunk_walk, half_bright_colours_are_the_halves_of_the_first_colours) {
    walk(join({cmap(colours_from(64, 3)), camg(0x80), body_chunk({})}));
    // Entries 32 to 95 are the halves of colours 0 to 63, replacing the
    // chunk's own colours 32 to 63.
    EXPECT_EQ(palette[31].red, 4 * 31 + 3);
    // Half of colour 0, whose red is 3.
    EXPECT_EQ(palette[32].red, 1);
    // Shows that the halves come from the chunk's colours and not from entries already replaced.
    // Colour 63 has red 255, half of which is 127. Entry 63 by then holds 63, the half of colour
    // 31, and would have given 31.
    EXPECT_EQ(palette[95].red, (4 * 63 + 3) / 2);
    EXPECT_EQ(palette[95].green, 197 / 2);
    EXPECT_EQ(palette[95].blue, 31);
    // The map had 64 colours, so the halves end at 32 + 63 = 95.
    EXPECT_EQ(palette[96].red, 0);
}

TEST_F(chunk_walk, half_bright_colours_are_the_same_whatever_the_chunk_order) {
    // Each case's chunks with the mode chunk moved to every place among the
    // colour maps: the palette must come out as with the mode chunk first.
    const bytes ehb_mode = camg(0x80);
    const struct {
        const char* name;
        // Two maps of unequal length are the hard cases: after 64 colours and then 40, the second
        // map's halves end at entry 71 while the first map's reach 95. A mode chunk that comes
        // last must still produce what halving along the way would have given.
        std::vector<bytes> maps;
    } cases[] = {
        {"one map of 32", {cmap(colours_from(32, 1))}},
        {"a large map, then a smaller one", {cmap(colours_from(64, 1)), cmap(colours_from(40, 2))}},
        {"a small map, then a larger one", {cmap(colours_from(8, 1)), cmap(colours_from(64, 2))}},
        {"maps beyond the palette and empty ones",
         {cmap(colours_from(300, 1)), chunk("CMAP", {}), cmap(colours_from(5, 9)), chunk("CMAP", {1, 2})}},
    };
    for (const auto& c : cases) {
        // Entries beyond a case's maps would otherwise keep colours from the case before.
        reset_program_state();
        std::vector<bytes> first{ehb_mode};
        first.insert(first.end(), c.maps.begin(), c.maps.end());
        first.push_back(body_chunk({}));
        walk(join(first));
        const bytes want = palette_bytes();
        // Starts at 1 because place 0, the mode chunk before every map, is the reference just
        // taken. The last place is behind all maps.
        for (size_t at = 1; at <= c.maps.size(); ++at) {
            SCOPED_TRACE(testing::Message() << c.name << ", mode chunk after map " << at);
            reset_program_state();
            std::vector<bytes> later = c.maps;
            later.insert(later.begin() + static_cast<long>(at), ehb_mode);
            // A second mode chunk changes nothing.
            later.push_back(ehb_mode);
            later.push_back(body_chunk({}));
            const walked w = walk(join(later));
            EXPECT_NE(w.report.find("--> Extra Half Bright\n"), std::string::npos);
            EXPECT_TRUE(same_bytes(palette_bytes(), want));
        }
    }
}

// 0x800 sets HAM alone, so colour 32 keeps its own red of 131 and nothing is written past the 64
// colours of the map.
TEST_F(chunk_walk, without_the_half_bright_mode_the_map_stays_as_it_is) {
    walk(join({cmap(colours_from(64, 3)), camg(0x800), body_chunk({})}));
    EXPECT_EQ(palette[32].red, 4 * 32 + 3);
    EXPECT_EQ(palette[64].red, 0);
}

TEST_F(chunk_walk, a_picture_without_a_colour_map_gets_a_ramp_of_greys) {
    const struct {
        const char* name;
        std::vector<bytes> chunks;
        // With n planes the grey of entry i is i x 255 / (2^n - 1), rounded down: for 3 planes
        // entry 6 gives 1530 / 7 = 218, and for 6 planes entry 32 gives 8160 / 63 = 129. The entry
        // just past the ramp is listed as 0 to show where the ramp ends.
        std::vector<std::pair<int, int>> want;  // entry, grey
    } cases[] = {
        {"1 plane", {bmhd({.w = 1, .h = 1, .planes = 1})}, {{0, 0}, {1, 255}, {2, 0}}},
        {"3 planes", {bmhd({.w = 1, .h = 1, .planes = 3})}, {{1, 36}, {3, 109}, {6, 218}, {7, 255}, {8, 0}}},
        {"8 planes", {bmhd({.w = 1, .h = 1, .planes = 8})}, {{1, 1}, {128, 128}, {255, 255}}},
        {"12 planes, of which 8 make the index", {bmhd({.w = 1, .h = 1, .planes = 12})}, {{255, 255}}},
        {"Extra-Half-Brite: 64 greys, no halves",
         {bmhd({.w = 1, .h = 1, .planes = 6}), camg(0x80)},
         {{32, 129}, {63, 255}, {64, 0}}},
        {"no planes", {bmhd({.w = 1, .h = 1, .planes = 0})}, {{0, 0}, {1, 0}}},
        {"HAM keeps the black palette", {bmhd({.w = 1, .h = 1, .planes = 6}), camg(0x800)}, {{15, 0}}},
        {"true colour", {bmhd({.w = 1, .h = 1, .planes = 24})}, {{255, 0}}},
        {"a colour map too short for a colour still counts",
         {bmhd({.w = 1, .h = 1, .planes = 2}), chunk("CMAP", {7, 7})},
         {{1, 0}, {3, 0}}},
        {"an empty colour map still counts",
         {bmhd({.w = 1, .h = 1, .planes = 2}), chunk("CMAP", {})},
         {{3, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The entries expected to be 0 would otherwise still hold a longer ramp from an earlier
        // case.
        reset_program_state();
        std::vector<bytes> chunks = c.chunks;
        chunks.push_back(body_chunk({}));
        walk(join(chunks));
        for (const auto& [entry, grey] : c.want) {
            SCOPED_TRACE(entry);
            EXPECT_EQ(palette[entry].red, grey);
            EXPECT_EQ(palette[entry].green, grey);
            EXPECT_EQ(palette[entry].blue, grey);
        }
    }
}

TEST_F(chunk_walk, colours_beyond_the_palette_are_dropped) {
    std::vector<colour> many;
    // Red holds the low byte of the index and green the high byte, so a colour from 256 on that
    // wrapped round into the palette would show by its green of 1.
    for (int i = 0; i < 300; ++i) many.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 77});
    const walked w = walk(join({camg(0x80), cmap(many), body_chunk({})}));
    EXPECT_NE(w.report.find("--> Colours  : 300\n"), std::string::npos);
    EXPECT_EQ(palette[31].red, 31);
    // The halves run from 32 up and stop at the palette's end: 255 - 32 = 223, and the halves of
    // later colours have no entry. The report still counts all 300, and all 900 bytes must be
    // consumed for the BODY to be found.
    EXPECT_EQ(palette[255].red, 223 / 2);  // the half of colour 223
    EXPECT_TRUE(w.pic.body_loaded);
}

// The chunks without 0x800 that follow must not clear ham. Flag 0x4 has no line of its own, so
// only the chunk's heading is printed for it.
TEST_F(chunk_walk, mode_flags_are_reported_in_order_and_only_ever_set) {
    const walked w = walk(join({camg(0x800), camg(0), camg(0x4), body_chunk({})}));
    EXPECT_EQ(w.report,
              "Loading CAMG\n--> Hold And Modify (HAM)\nLoading CAMG\nLoading CAMG\nLoading BODY\n");
    EXPECT_TRUE(ham);
    EXPECT_FALSE(ehb);
}

TEST_F(chunk_walk, ids_match_exactly_or_are_unknown) {
    // The length 4 is given because the id contains a zero byte, at which a plain C string would
    // end. Case and trailing blanks count too: neither bmhd nor "BOD " is taken for the chunk it
    // resembles.
    const walked w = walk(join({chunk("bmhd", bytes(20, 1)), chunk(std::string("\x80\xFF\0B", 4), {}),
                                chunk("BOD ", {}), body_chunk({})}));
    using namespace std::string_literals;
    // The id is printed byte for byte, zero byte included, so the expected text needs the s suffix
    // to keep what comes after that zero.
    EXPECT_EQ(w.report,
              "Unknown Chunk! bmhd\nUnknown Chunk! \x80\xFF\0B\nUnknown Chunk! BOD \nLoading BODY\n"s);
}

TEST_F(chunk_walk, header_and_mode_chunks_take_a_fixed_length_whatever_they_declare) {
    // A BMHD declaring 4 bytes still takes 20; a CAMG declaring 40 takes 4.
    bytes header = bmhd({.w = 3, .h = 2, .planes = 1});
    // Byte 7 is the lowest byte of the big-endian length that follows the four id bytes. Going by
    // a length of 4 would resume the walk inside the header's own data.
    header[7] = 4;
    bytes mode = camg(0x80);
    // Skipping 40 bytes would pass over the whole BODY chunk, which is 10 bytes long, and the walk
    // would end without one.
    mode[7] = 40;
    const walked w = walk(join({header, mode, body_chunk({1, 2})}));
    EXPECT_EQ(w.pic.bmhd.w, 3);
    EXPECT_TRUE(ehb);
    EXPECT_TRUE(w.pic.body_loaded);
}

// Both headers are reported, but only the last one counts: 17 pixels take 4 bytes a plane row,
// times 3 rows and 2 planes, is 24, against 2 for the first.
TEST_F(chunk_walk, a_later_header_replaces_the_earlier_one) {
    const walked w = walk(
        join({bmhd({.w = 1, .h = 1, .planes = 1}), bmhd({.w = 17, .h = 3, .planes = 2}), body_chunk({})}));
    EXPECT_EQ(w.pic.bmhd.w, 17);
    EXPECT_EQ(w.pic.pic_bytes, 4u * 3 * 2);
    EXPECT_NE(w.report.find("--> Pic Bytes  : 2\n"), std::string::npos);
    EXPECT_NE(w.report.find("--> Pic Bytes  : 24\n"), std::string::npos);
}

TEST_F(chunk_walk, the_exact_pic_bytes_are_kept_beyond_32_bits) {
    const walked w = walk(join({bmhd({.w = 65535, .h = 65535, .planes = 255}), body_chunk({})}));
    // The largest picture a BMHD can describe, since width and height have 16 bits and the plane
    // count 8. The product is far above 2^32, so it must be formed in 64 bits.
    EXPECT_EQ(w.pic.pic_bytes, 8192ull * 65535 * 255);
    EXPECT_NE(w.report.find("--> Pic Bytes  : 136899993600\n"), std::string::npos);
}

// The walk does not compare the declared size with what the file holds. The missing 997 bytes only
// matter when the BODY is decoded, where they count as zeros.
TEST_F(chunk_walk, a_body_cut_short_keeps_its_declared_size) {
    const walked w = walk(raw_chunk("BODY", 1000, {1, 2, 3}));
    ASSERT_TRUE(w.pic.body_loaded);
    EXPECT_EQ(w.pic.body.size, 1000u);
    EXPECT_EQ(w.pic.body.at, 8u);
}

// Running out of file is an ordinary end of the walk: it returns a picture whose body_loaded is
// false. Where a BODY chunk follows an oversized one, it lies inside the bytes to be skipped and
// must not be found.
TEST_F(chunk_walk, ends_without_a_body_when_the_file_runs_out) {
    const struct {
        const char* name;
        bytes file;
    } cases[] = {
        {"nothing", {}},
        {"no body", join({bmhd({.w = 1, .h = 1, .planes = 1}), cmap({{1, 1, 1}})})},
        {"a cut header", bytes{'B', 'O', 'D', 'Y', 0, 0}},
        {"a skip beyond the end", join({raw_chunk("ANNO", 100, {}), body_chunk({})})},
        // 0xFFFFFFFF plus its pad byte is 2^32, which must not wrap to 0.
        {"a 4 GiB skip", join({raw_chunk("ANNO", 0xFFFFFFFF, {}), body_chunk({})})},
        {"a 4 GiB colour map", join({raw_chunk("CMAP", 0xFFFFFFFF, {}), body_chunk({})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(walk(c.file).pic.body_loaded);
    }
}

// --- BODY decoding -----------------------------------------------------------

struct decoded {
    bytes planes;
    std::string report;
};

// Decodes a BODY held in memory, so no file is needed. A declared size above body.size() plays a
// file cut short; -1 means the size as given. The compression argument replaces the one in the
// header, so one header serves both plain and packed tests.
decoded decode(const bytes& body, uint64_t pic_bytes, uint8_t compression, int64_t declared = -1,
               my_bitmap_header header = {}) {
    picture pic;
    pic.bmhd = header;
    pic.bmhd.compression = compression;
    pic.pic_bytes = pic_bytes;
    // The parameter is a 64-bit signed number so that a declared 0xFFFFFFFF remains distinct from
    // -1.
    pic.body.size = static_cast<uint32_t>(declared < 0 ? static_cast<int64_t>(body.size()) : declared);
    pic.body.held = new_byte_buffer(body.size());
    // An empty vector may give a null pointer, which memcpy must not be passed even for zero
    // bytes.
    if (!body.empty()) std::memcpy(pic.body.held.data, body.data(), body.size());
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    const byte_buffer planes = decode_body(pic);
    std::fflush(stdout);
    decoded d{bytes(planes.data, planes.data + planes.length), testing::internal::GetCapturedStdout()};
    return d;
}

bytes counting(size_t n, uint8_t from = 1) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

TEST(byterun1, decodes_each_kind_of_run) {
    const std::string prefix = "Converting...\nDecompressing!\n";
    // A control byte n below 128 is followed by n + 1 literal bytes, so 127 is the longest
    // literal.
    bytes literal_128{127};
    append(literal_128, counting(128));
    // Control 47 with its 48 literals fills 49 bytes, so the end byte is the 50th. The 50 bytes
    // behind it must not reach the output.
    bytes end_at_50{47};
    append(end_at_50, counting(48));
    end_at_50.push_back(128);
    append(end_at_50, bytes(50, 0x55));

    const struct {
        const char* name;
        bytes body;
        // The size of the output buffer, set apart from what the stream yields: bytes the stream
        // does not reach stay zero, and a run that is too long is cut.
        uint64_t pic_bytes;
        bytes want;
        // How decoding ended. An end byte is reported as such only if more bytes follow it; a
        // control byte in last place, 128 included, gives "Exit due to size". A buffer filled
        // exactly still lets the next control byte be looked at, whereas a run cut by the buffer's
        // end stops decoding with no such line, even with an end byte behind it.
        std::string lines;
    } cases[] = {
        {"literal of one", {0, 9, 255, 4}, 4, {9, 4, 4, 0}, "Uncompressed bytes 3 should be near 4\n"},
        {"literal of 128", literal_128, 128, counting(128), "Uncompressed bytes 128 should be near 128\n"},
        {"repeat of two", {255, 7}, 2, {7, 7}, "Uncompressed bytes 2 should be near 2\n"},
        {"repeat of 128", {129, 7}, 128, bytes(128, 7), "Uncompressed bytes 128 should be near 128\n"},
        {"end byte 50th of 100", end_at_50, 60,
         [] {
             bytes b = counting(48);
             b.resize(60);
             return b;
         }(),
         "End byte found! 50 / 100\nUncompressed bytes 48 should be near 60\n"},
        {"trailing literal control",
         {255, 3, 0},
         2,
         {3, 3},
         "Exit due to size 3 / 3\nUncompressed bytes 2 should be near 2\n"},
        {"trailing end byte",
         {255, 3, 128},
         3,
         {3, 3, 0},
         "Exit due to size 3 / 3\nUncompressed bytes 2 should be near 3\n"},
        {"one byte", {0}, 2, {0, 0}, "Exit due to size 1 / 1\nUncompressed bytes 0 should be near 2\n"},
        {"empty", {}, 2, {0, 0}, "Uncompressed bytes 0 should be near 2\n"},
        {"full, then an end byte",
         {1, 5, 6, 128, 0, 1},
         2,
         {5, 6},
         "End byte found! 4 / 6\nUncompressed bytes 2 should be near 2\n"},
        {"full, then a last control byte",
         {1, 5, 6, 0},
         2,
         {5, 6},
         "Exit due to size 4 / 4\nUncompressed bytes 2 should be near 2\n"},
        {"a repeat past the buffer",
         {0, 1, 253, 9, 0, 2},
         3,
         {1, 9, 9},
         "Uncompressed bytes 3 should be near 3\n"},
        {"a literal past the buffer",
         {4, 1, 2, 3, 4, 5, 128, 0},
         3,
         {1, 2, 3},
         "Uncompressed bytes 3 should be near 3\n"},
        {"nothing fits", {0, 1}, 0, {}, "Uncompressed bytes 0 should be near 0\n"},
        {"a literal past the body", {5, 1, 2}, 4, {1, 2, 0, 0}, "Uncompressed bytes 2 should be near 4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const decoded d = decode(c.body, c.pic_bytes, 1);
        EXPECT_TRUE(same_bytes(d.planes, c.want));
        EXPECT_EQ(d.report, prefix + c.lines);
    }
}

TEST(byterun1, long_streams_decode_run_by_run) {
    // Thousands of runs of every length, then an end byte and bytes that
    // must not be read; the buffer is larger than the stream or cuts it.
    std::mt19937 random(99);
    bytes body, want;
    // Ends with the first run that reaches 20000 bytes, so the length lies between 20000 and
    // 20127.
    while (want.size() < 20000) {
        const unsigned n = random() % 256;
        // 128 is the end byte and would stop the stream early.
        if (n == 128) continue;
        body.push_back(static_cast<uint8_t>(n));
        if (n < 128) {
            for (unsigned k = 0; k <= n; ++k) {
                body.push_back(static_cast<uint8_t>(random()));
                want.push_back(body.back());
            }
        } else {
            // About a third of the repeats are runs of zeros, which leave a zeroed buffer looking
            // the same but must still move the position on.
            body.push_back(static_cast<uint8_t>(random() % 3 ? random() : 0));
            // A control byte n above 128 repeats the next byte 257 - n times: 255 gives 2 and 129
            // gives 128.
            want.insert(want.end(), 257 - n, body.back());
        }
    }
    body.push_back(128);
    // Read on by mistake, 0x77 would be a control byte for 120 literals, and the bytes would show
    // in the 100 spare ones of the largest buffer.
    body.insert(body.end(), 300, 0x77);
    for (const size_t pic_bytes : {want.size() + 100, want.size(), want.size() - 1000, size_t{7777}}) {
        SCOPED_TRACE(pic_bytes);
        bytes expected = want;
        expected.resize(pic_bytes, 0);
        const decoded d = decode(body, pic_bytes, 1);
        EXPECT_TRUE(same_bytes(d.planes, expected));
        const size_t stored = std::min(pic_bytes, want.size());
        EXPECT_NE(d.report.find("Uncompressed bytes " + std::to_string(stored) + " should be near "),
                  std::string::npos);
        // The end byte is met even when the buffer is exactly full, but not when it is too small,
        // for then decoding stops before getting there.
        EXPECT_EQ(d.report.find("End byte found!") != std::string::npos, pic_bytes >= want.size());
    }
}

TEST(byterun1, a_body_cut_short_decodes_its_missing_bytes_as_zero) {
    // The file held 3 of 11 bytes: 0 9 | 0 (0) | then 7 zeros: three more
    // one-byte runs of zero and a last control byte.
    const decoded d = decode({0, 9, 0}, 8, 1, 11);
    // Five bytes are stored, the 9 and four zeros; the other three are the buffer's own zeros. The
    // two kinds look alike here, so only the count in the report tells them apart.
    EXPECT_TRUE(same_bytes(d.planes, {9, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(d.report,
              "Converting...\nDecompressing!\nExit due to size 11 / 11\n"
              "Uncompressed bytes 5 should be near 8\n");
}

TEST(byterun1, a_vast_missing_tail_costs_no_more_than_the_buffer) {
    // 129 yields 128 ones, then the missing bytes act as one-byte runs of zero until the buffer is
    // full. Decoding must stop there instead of going through the 4 GiB declared.
    const decoded d = decode({129, 1}, 1000, 1, 0xFFFFFFFF);
    EXPECT_EQ(d.report, "Converting...\nDecompressing!\nUncompressed bytes 1000 should be near 1000\n");
    EXPECT_EQ(std::count(d.planes.begin(), d.planes.end(), 1), 128);
}

TEST(plain_body, copies_the_shorter_of_the_two_lengths) {
    const std::string lines = "Converting...\nNot compressed!\n";
    EXPECT_EQ(decode({1, 2, 3}, 3, 0).report, lines);
    EXPECT_TRUE(same_bytes(decode({1, 2, 3}, 3, 0).planes, {1, 2, 3}));
    EXPECT_TRUE(same_bytes(decode({1, 2, 3, 4, 5}, 3, 0).planes, {1, 2, 3}));
    EXPECT_TRUE(same_bytes(decode({1, 2}, 4, 0).planes, {1, 2, 0, 0}));
    // The declared size alone must not decide how much is copied: only two bytes are held, and the
    // rest of the buffer reads as zero.
    EXPECT_TRUE(same_bytes(decode({1, 2}, 4, 0, 0xFFFFFFFF).planes, {1, 2, 0, 0}));
}

// A 17 x 2 picture of 2 planes (plane rows of 4 bytes) with a mask row after
// the planes of each row.
struct masked_case {
    my_bitmap_header header{};
    bytes planes;     // without the mask
    bytes with_mask;  // as the BODY carries it
    masked_case() {
        header.w = 17;
        header.h = 2;
        header.nPlanes = 2;
        header.masking = 1;
        // Values from 0 to 3, just what two planes can hold. The planes come to 4 x 2 x 2 = 16
        // bytes, and to 24 with the mask rows.
        const auto value = [](int x, int y) { return static_cast<uint32_t>((x * 3 + y) % 4); };
        planes = planar(17, 2, 2, value);
        with_mask = planar(17, 2, 2, value, 1, [](int x, int) { return x % 3 == 0; });
    }
};

TEST(mask_plane, is_dropped_from_a_plain_body) {
    const masked_case m;
    const decoded d = decode(m.with_mask, m.planes.size(), 0, -1, m.header);
    EXPECT_TRUE(same_bytes(d.planes, m.planes));
    EXPECT_EQ(d.report, "Converting...\nNot compressed!\n");
}

TEST(mask_plane, is_dropped_from_a_packed_body_and_not_counted) {
    const masked_case m;
    // The image is packed as one stream, so a run may cross from a plane row into the mask row
    // behind it. Mask bytes therefore have to be dropped from the unpacked data, not by skipping
    // whole runs. The report counts the 16 bytes kept, not the 24 unpacked.
    const decoded d = decode(byterun1(m.with_mask), m.planes.size(), 1, -1, m.header);
    EXPECT_TRUE(same_bytes(d.planes, m.planes));
    EXPECT_EQ(d.report, "Converting...\nDecompressing!\nUncompressed bytes 16 should be near 16\n");
}

TEST(mask_plane, is_assumed_only_when_the_body_holds_more_than_the_planes) {
    masked_case m;
    // No more than the planes: taken as they stand.
    EXPECT_TRUE(same_bytes(decode(m.planes, m.planes.size(), 0, -1, m.header).planes, m.planes));
    EXPECT_TRUE(same_bytes(decode(byterun1(m.planes), m.planes.size(), 1, -1, m.header).planes, m.planes));
    // Other masking values carry no mask plane: the first bytes are the planes.
    m.header.masking = 2;
    // Taken as plain planes, the first 16 of the 24 bytes include the mask row at bytes 8 to 11,
    // and the second plane of the last row is lost.
    const bytes first(m.with_mask.begin(), m.with_mask.begin() + static_cast<long>(m.planes.size()));
    EXPECT_TRUE(same_bytes(decode(m.with_mask, m.planes.size(), 0, -1, m.header).planes, first));
}

// --- Decoding a band at a time -------------------------------------------------

picture body_picture(const my_bitmap_header& header, const bytes& body, uint32_t declared) {
    picture pic;
    pic.bmhd = header;
    // The mask rows are left out of this size, as in a picture that was walked. The cast comes
    // first so that the whole product is formed in 64 bits.
    pic.pic_bytes = uint64_t(plane_row_bytes(header.w)) * header.h * header.nPlanes;
    pic.body.size = declared;
    // An empty body leaves nothing held; the caller then sets file, at and piece so that the BODY
    // is read from the file instead.
    pic.body.held = new_byte_buffer(body.size());
    if (!body.empty()) std::memcpy(pic.body.held.data, body.data(), body.size());
    return pic;
}

// Puts the bands together again, checking that they come in order.
class band_joiner final : public band_receiver {
  public:
    explicit band_joiner(uint64_t planar_row) : planar_row_(planar_row) {}

    void take(const uint8_t* planes, uint32_t first, uint32_t rows) override {
        // Bands must follow each other with neither gap nor overlap, starting from row 0.
        EXPECT_EQ(first, rows_seen);
        EXPECT_GT(rows, 0u);
        rows_seen = first + rows;
        // Without planes or width a row has no bytes, yet its bands are still announced, so the
        // row count is checked all the same.
        if (planar_row_) planes_seen.insert(planes_seen.end(), planes, planes + rows * planar_row_);
    }

    bytes planes_seen;
    uint32_t rows_seen = 0;

  private:
    uint64_t planar_row_;
};

TEST(bands, join_up_to_the_whole_planar_image) {
    std::mt19937 random(7);
    // Rows of noise and rows of nothing, so that zero runs, which store
    // nothing, follow bands that held data.
    const auto striped = [&](int, int y) { return (y / 3) % 2 ? 0u : static_cast<uint32_t>(random()); };
    const auto header = [](int w, int h, int planes, int compression, int masking = 0) {
        my_bitmap_header b{};
        b.w = static_cast<uint16_t>(w);
        b.h = static_cast<uint16_t>(h);
        b.nPlanes = static_cast<uint8_t>(planes);
        b.compression = static_cast<uint8_t>(compression);
        b.masking = static_cast<uint8_t>(masking);
        return b;
    };
    // The random function gives new noise at every call, once per pixel and plane, so the packed
    // form has to be made from these bytes and not from a second call of planar.
    const bytes noise = planar(160, 40, 5, striped);
    const bytes packed = byterun1(noise);
    const bytes masked = planar(40, 30, 3, striped, 1, [](int x, int y) { return (x + y) % 2 == 0; });
    const bytes true_colour = planar(33, 9, 24, striped);
    const struct {
        const char* name;
        my_bitmap_header header;
        bytes body;
        // The size the BODY claims, or -1 for the size of the bytes given. Only the case of the
        // cut file claims more than it has.
        int64_t declared;
    } cases[] = {
        {"packed", header(160, 40, 5, 1), packed, -1},
        {"packed, runs out early", header(160, 47, 5, 1), packed, -1},
        {"packed, more than fits", header(160, 31, 5, 1), packed, -1},
        {"packed, file cut short", header(160, 40, 5, 1), bytes(packed.begin(), packed.begin() + 900),
         static_cast<int64_t>(packed.size())},
        {"packed true colour", header(33, 9, 24, 1), byterun1_rows(true_colour, 5), -1},
        {"packed with a mask", header(40, 30, 3, 1, 1), byterun1(masked), -1},
        {"plain with a mask", header(40, 30, 3, 0, 1), masked, -1},
        {"plain", header(160, 40, 5, 0), noise, -1},
        {"plain, short", header(160, 41, 5, 0), noise, -1},
        {"plain, long", header(160, 39, 5, 0), noise, -1},
        {"no planes", header(16, 5, 0, 1), {129, 3}, -1},
        {"no width", header(0, 5, 4, 1), {129, 3}, -1},
    };
    for (const auto& c : cases) {
        const uint32_t declared = static_cast<uint32_t>(c.declared < 0 ? int64_t(c.body.size()) : c.declared);
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        picture whole_pic = body_picture(c.header, c.body, declared);
        // The reference for all combinations below: planes and report must not depend on the band
        // height or on how the BODY is read.
        const byte_buffer whole = decode_body(whole_pic);
        std::fflush(stdout);
        const std::string whole_report = testing::internal::GetCapturedStdout();

        // The BODY read whole, or from a file in pieces of every size from
        // the least, so that runs straddle the pieces.
        scratch_dir dir;
        // Seven bytes in front of the BODY, so that reading from the start of the file instead of
        // from body.at gives wrong data.
        bytes file{'j', 'u', 'n', 'k', '!', '!', '!'};
        append(file, c.body);
        write_file(dir / "body", file);
        opened_file in = open_file(dir / "body", "rb");
        const uint64_t planar_row = uint64_t(plane_row_bytes(c.header.w)) * c.header.nPlanes;
        // 65535 rows exceed every height here, so the whole picture comes as a single band.
        for (const uint32_t rows : {1u, 3u, 65535u}) {
            // 0 stands for a BODY already in memory. The longest literal run takes 129 bytes with
            // its control byte, so pieces of 130 and 173 bytes split many runs, while 256 KiB
            // holds any of these bodies at once.
            for (const uint64_t piece : {uint64_t{0}, uint64_t{130}, uint64_t{173}, uint64_t{256} << 10}) {
                SCOPED_TRACE(testing::Message() << c.name << ", bands of " << rows << " rows, "
                                                << (piece ? "read in pieces of " : "read whole ") << piece);
                picture pic = body_picture(c.header, piece ? bytes{} : c.body, declared);
                if (piece) {
                    pic.body.file = &in;
                    pic.body.at = 7;
                    pic.body.piece = piece;
                }
                band_joiner joiner(planar_row);
                std::fflush(stdout);
                testing::internal::CaptureStdout();
                decode_body(pic, joiner, rows);
                std::fflush(stdout);
                EXPECT_EQ(testing::internal::GetCapturedStdout(), whole_report);
                // All rows must arrive even if the stream ends early or the rows are empty.
                EXPECT_EQ(joiner.rows_seen, c.header.h);
                EXPECT_TRUE(same_bytes(joiner.planes_seen, bytes(whole.data, whole.data + whole.length)));
            }
        }
    }
}

// Another program may cut the input short while it is read: what can no
// longer be read is the end of the file, as if the file had been cut before.
TEST(streamed_body, a_file_cut_after_the_walk_reads_as_if_cut_before) {
    const auto index = [](int x, int y) { return static_cast<uint64_t>(x * 7 + y * 3 + x * y); };
    const auto picture_of = [&](uint8_t compression, uint8_t masking) {
        ilbm_picture p{
            .header = {.w = 300, .h = 40, .planes = 5, .compression = compression, .masking = masking}};
        // The masking value, 0 or 1, doubles as the number of mask rows added after the planes of
        // each row.
        p.planes = planar(300, 40, 5, index, masking, [](int x, int) { return x % 3 == 0; });
        return ilbm(p);
    };
    const struct {
        const char* name;
        bytes file;
    } cases[] = {
        {"packed", picture_of(1, 0)}, {"plain", picture_of(0, 0)}, {"packed with a mask", picture_of(1, 1)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two thirds in is well past the header chunks, so the walk sees the same chunks and sizes
        // either way and only BODY data is missing.
        const size_t cut = c.file.size() * 2 / 3;
        // Walks and decodes one file, calling after_walk in between: the moment when the BODY's
        // place and size are known but its data is still to be read.
        const auto decoded_from = [](const std::string& path, const std::function<void()>& after_walk) {
            reset_program_state();
            opened_file in = open_file(path, "rb");
            uint8_t header[12];
            // Takes the 12 bytes of FORM, its size and ILBM, because read_chunks expects to start
            // at the first chunk.
            read_raw(in, header);
            std::fflush(stdout);
            testing::internal::CaptureStdout();
            picture pic = read_chunks(in);
            after_walk();
            const byte_buffer planes = decode_body(pic);
            std::fflush(stdout);
            return decoded{bytes(planes.data, planes.data + planes.length),
                           testing::internal::GetCapturedStdout()};
        };
        scratch_dir dir;
        write_file(dir / "before", bytes(c.file.begin(), c.file.begin() + static_cast<long>(cut)));
        const decoded want = decoded_from(dir / "before", [] {});
        write_file(dir / "during", c.file);
        // Decoded before the next call, which shortens this same file.
        const decoded whole = decoded_from(dir / "during", [] {});
        const decoded have = decoded_from(dir / "during", [&] { fs::resize_file(dir / "during", cut); });
        EXPECT_EQ(have.report, want.report);
        EXPECT_TRUE(same_bytes(have.planes, want.planes));
        // Guards the test itself: if the cut changed nothing in the planes, the two comparisons
        // above would prove nothing.
        EXPECT_FALSE(same_bytes(want.planes, whole.planes)) << "the cut must fall in the picture's rows";
    }
}

}  // namespace
