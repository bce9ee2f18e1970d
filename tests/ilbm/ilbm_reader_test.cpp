/*
 * Writes hand-built runs of chunks to a scratch file, lets read_chunks walk them, and compares
 * both the text it prints and the picture it returns. The fixture's walk does this for the tests,
 * so a case is mostly a list of chunks handed to join and then to walk. No IFF header precedes the
 * chunks, so body offsets count from the start of the first chunk. The cases cover the palette
 * built from CMAP and CAMG chunks, the header fields, unknown or misdeclared chunks, and files
 * that end before a BODY.
 */
#include "ilbm/ilbm_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "support/test_support.h"

namespace {

// The picture comes first because walk brace-initialises it from read_chunks and fills in the
// report only once the capture has ended.
struct walked {
    picture pic;
    std::string report;
};

class chunk_walk : public testing::Test {
  protected:
    // Walks `chunks` as they would follow the IFF header. The file stays
    // open, for the BODY is read from it later.
    walked walk(const bytes& chunks) {
        write_file(dir / "in", chunks);
        // Each walk's input lives as long as the test: its picture reads it.
        inputs.push_back(std::make_unique<input_source>(dir / "in"));
        in = inputs.back().get();
        // Text still buffered from before would otherwise be flushed into the capture and show up
        // in this walk's report.
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        walked w{read_chunks(*in), ""};
        std::fflush(stdout);
        w.report = testing::internal::GetCapturedStdout();
        return w;
    }

    // Members are destroyed in reverse order, so the inputs go before the directory that holds
    // their file.
    scratch_dir dir;
    std::vector<std::unique_ptr<input_source>> inputs;
    // The input of the latest walk, owned by the vector above; the next walk points it elsewhere.
    input_source* in = nullptr;
};

bytes body_chunk(const bytes& data) {
    return chunk("BODY", data);
}

// Puts the parts end to end and adds nothing between them, so each part must bring its own pad
// byte.
bytes join(const std::vector<bytes>& parts) {
    bytes out;
    for (const bytes& p : parts) append(out, p);
    return out;
}

TEST_F(chunk_walk, reports_every_chunk_in_file_order_and_stops_at_the_body) {
    const walked w = walk(join(
        {bmhd(
             {.w = 320, .h = 200, .planes = 5, .compression = 1, .masking = 2, .page_w = 352, .page_h = 280}),
         chunk("ANNO", bytes(17, 'a')), camg(0x880), cmap({{1, 2, 3}, {255, 128, 1}}), body_chunk({9, 8, 7}),
         cmap({{7, 7, 7}}), chunk("ZZZZ", {})}));
    // Pic Bytes is 40 bytes a row x 200 rows x 5 planes. The mode 0x880 holds both 0x80 and 0x800,
    // hence two mode lines, and neither chunk behind the BODY leaves a trace.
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
    // The offset checked next adds up whole chunks, each with an 8-byte header: BMHD 8 + 20, ANNO
    // 8 + 17 + 1 pad, CAMG 8 + 4, CMAP 8 + 6, then the BODY's own header, 88 in all.
    EXPECT_EQ(w.pic.body.size, 3u);
    // The BODY is read later, from right behind its header.
    EXPECT_EQ(w.pic.body.at, 28u + 26 + 12 + 14 + 8);
    const picture_palette& palette = w.pic.palette;
    EXPECT_TRUE(palette.ham);
    EXPECT_TRUE(palette.ehb);
    // The CMAP behind the BODY was never read.
    EXPECT_EQ(palette.colours[0].red, 1);
    // EHB came first: colour 1 halved lands at 33.
    EXPECT_EQ(palette.colours[33].red, 127);
    // Halving drops the remainder: 255 gives 127, 128 gives 64 and 1 gives 0.
    EXPECT_EQ(palette.colours[33].green, 64);
    EXPECT_EQ(palette.colours[33].blue, 0);
}

TEST_F(chunk_walk, a_body_first_leaves_the_description_zero) {
    const walked w = walk(body_chunk({1}));
    EXPECT_EQ(w.report, "Loading BODY\n");
    EXPECT_EQ(w.pic.pic_bytes, 0u);
    EXPECT_EQ(w.pic.bmhd.w, 0);
}

TEST_F(chunk_walk, odd_chunks_are_followed_by_their_pad_byte) {
    // 9 CMAP bytes and a pad, then 17 unknown bytes and a pad, then the BODY.
    const walked w =
        walk(join({cmap({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}), chunk("ANNO", bytes(17, 0)), body_chunk({5})}));
    // Were a pad byte not skipped, the next id would be read one byte early and neither ANNO nor
    // BODY would be recognised.
    EXPECT_EQ(w.report, "Loading Colour Map\n--> Colours  : 3\nUnknown Chunk! ANNO\nLoading BODY\n");
    EXPECT_EQ(w.pic.palette.colours[2].blue, 9);
}

TEST_F(chunk_walk, a_colour_map_drops_its_remainder_bytes) {
    bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    const walked w = walk(join({chunk("CMAP", data), body_chunk({})}));
    // 100 bytes hold 33 colours and one byte over. Byte 99 is the blue of colour 32; byte 100 must
    // not become the red of colour 33, yet must be passed over for the BODY to be found.
    EXPECT_NE(w.report.find("--> Colours  : 33\n"), std::string::npos);
    EXPECT_EQ(w.pic.palette.colours[32].blue, 99);
    EXPECT_EQ(w.pic.palette.colours[33].red, 0);
    EXPECT_TRUE(w.pic.body_loaded);
}

// The palette as 768 bytes: red, green, blue of each entry.
bytes palette_bytes(const picture& pic) {
    // Relies on colours being an array inside the palette, so that sizeof covers every entry, and
    // on an entry being three bytes without padding.
    const auto* first = reinterpret_cast<const uint8_t*>(pic.palette.colours);
    return bytes(first, first + sizeof pic.palette.colours);
}

TEST_F(chunk_walk, an_empty_colour_map_changes_nothing) {
    const walked w = walk(join({chunk("CMAP", {}), body_chunk({})}));
    EXPECT_EQ(w.report, "Loading Colour Map\n--> Colours  : 0\nLoading BODY\n");
    EXPECT_TRUE(same_bytes(palette_bytes(w.pic), bytes(768, 0)));
}

// Red climbs by 4 an entry and wraps past 255, green depends on the seed alone and blue is the
// index, so two maps with different seeds differ in every entry they share.
std::vector<colour> colours_from(int n, int seed) {
    std::vector<colour> c;
    for (int i = 0; i < n; ++i)
        c.push_back(
            {static_cast<uint8_t>(4 * i + seed), static_cast<uint8_t>(200 - seed), static_cast<uint8_t>(i)});
    return c;
}

TEST_F(chunk_walk, half_bright_colours_are_the_halves_of_the_first_colours) {
    const walked w = walk(join({cmap(colours_from(64, 3)), camg(0x80), body_chunk({})}));
    // Entries 32 to 95 are the halves of colours 0 to 63, replacing the
    // chunk's own colours 32 to 63.
    const rgb* palette = w.pic.palette.colours;
    EXPECT_EQ(palette[31].red, 4 * 31 + 3);
    // Colour 0 has red 3, halved to 1. Colour 63, the last of the map, has red 255 and blue 63, so
    // entry 95 gets 127 and 31; entry 96 has no colour to halve and stays black.
    EXPECT_EQ(palette[32].red, 1);
    EXPECT_EQ(palette[95].red, (4 * 63 + 3) / 2);
    EXPECT_EQ(palette[95].green, 197 / 2);
    EXPECT_EQ(palette[95].blue, 31);
    EXPECT_EQ(palette[96].red, 0);
}

TEST_F(chunk_walk, half_bright_colours_are_the_same_whatever_the_chunk_order) {
    // Each case's chunks with the mode chunk moved to every place among the
    // colour maps: the palette must come out as with the mode chunk first.
    const bytes ehb_mode = camg(0x80);
    const struct {
        const char* name;
        std::vector<bytes> maps;
    } cases[] = {
        {"one map of 32", {cmap(colours_from(32, 1))}},
        {"a large map, then a smaller one", {cmap(colours_from(64, 1)), cmap(colours_from(40, 2))}},
        {"a small map, then a larger one", {cmap(colours_from(8, 1)), cmap(colours_from(64, 2))}},
        {"maps beyond the palette and empty ones",
         {cmap(colours_from(300, 1)), chunk("CMAP", {}), cmap(colours_from(5, 9)), chunk("CMAP", {1, 2})}},
    };
    for (const auto& c : cases) {
        std::vector<bytes> first{ehb_mode};
        first.insert(first.end(), c.maps.begin(), c.maps.end());
        first.push_back(body_chunk({}));
        const bytes want = palette_bytes(walk(join(first)).pic);
        // Starts at 1 because the mode chunk ahead of every map is the reference palette itself.
        // At the last position it follows all the maps.
        for (size_t at = 1; at <= c.maps.size(); ++at) {
            SCOPED_TRACE(testing::Message() << c.name << ", mode chunk after map " << at);
            std::vector<bytes> later = c.maps;
            later.insert(later.begin() + static_cast<long>(at), ehb_mode);
            // A second mode chunk changes nothing.
            later.push_back(ehb_mode);
            later.push_back(body_chunk({}));
            const walked w = walk(join(later));
            EXPECT_NE(w.report.find("--> Extra Half Bright\n"), std::string::npos);
            EXPECT_TRUE(same_bytes(palette_bytes(w.pic), want));
        }
    }
}

TEST_F(chunk_walk, without_the_half_bright_mode_the_map_stays_as_it_is) {
    const walked w = walk(join({cmap(colours_from(64, 3)), camg(0x800), body_chunk({})}));
    // Red 131 is the chunk's own colour 32; half-bright would have put 1 here, and the half of
    // colour 32 in entry 64.
    EXPECT_EQ(w.pic.palette.colours[32].red, 4 * 32 + 3);
    EXPECT_EQ(w.pic.palette.colours[64].red, 0);
}

TEST_F(chunk_walk, a_picture_without_a_colour_map_gets_a_ramp_of_greys) {
    // With n planes entry i is i * 255 / (2^n - 1), rounded down: for 3 planes entry 6 is 1530 / 7
    // = 218, not 219. Entries past the ramp stay black, which the checks of entry 2, 8 and 64 pin
    // down.
    const struct {
        const char* name;
        std::vector<bytes> chunks;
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
        std::vector<bytes> chunks = c.chunks;
        chunks.push_back(body_chunk({}));
        const walked w = walk(join(chunks));
        for (const auto& [entry, grey] : c.want) {
            // The loop variable is traced too, so a failure names the entry as well as the case.
            SCOPED_TRACE(entry);
            EXPECT_EQ(w.pic.palette.colours[entry].red, grey);
            EXPECT_EQ(w.pic.palette.colours[entry].green, grey);
            EXPECT_EQ(w.pic.palette.colours[entry].blue, grey);
        }
    }
}

TEST_F(chunk_walk, colours_beyond_the_palette_are_dropped) {
    std::vector<colour> many;
    // Colours from 256 on have green 1 and a red that starts again at 0.
    for (int i = 0; i < 300; ++i) many.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 77});
    const walked w = walk(join({camg(0x80), cmap(many), body_chunk({})}));
    EXPECT_NE(w.report.find("--> Colours  : 300\n"), std::string::npos);
    EXPECT_EQ(w.pic.palette.colours[31].red, 31);
    // Halves start at entry 32, so colour 223 is the last whose half still fits: 32 + 223 = 255.
    EXPECT_EQ(w.pic.palette.colours[255].red, 223 / 2);  // the half of colour 223
    EXPECT_TRUE(w.pic.body_loaded);
}

TEST_F(chunk_walk, mode_flags_are_reported_in_order_and_only_ever_set) {
    // The zero mode in the middle must not clear HAM, and 0x4 is neither of the two reported
    // modes, so both chunks print just their loading line.
    const walked w = walk(join({camg(0x800), camg(0), camg(0x4), body_chunk({})}));
    EXPECT_EQ(w.report,
              "Loading CAMG\n--> Hold And Modify (HAM)\nLoading CAMG\nLoading CAMG\nLoading BODY\n");
    EXPECT_TRUE(w.pic.palette.ham);
    EXPECT_FALSE(w.pic.palette.ehb);
}

TEST_F(chunk_walk, ids_match_exactly_or_are_unknown) {
    // The explicit length 4 keeps the zero byte inside the id; a string built from the pointer
    // alone would end there.
    const walked w = walk(join({chunk("bmhd", bytes(20, 1)), chunk(std::string("\x80\xFF\0B", 4), {}),
                                chunk("BOD ", {}), body_chunk({})}));
    using namespace std::string_literals;
    // The s suffix makes the expected text a std::string of full length, so the comparison runs
    // past the embedded zero byte.
    EXPECT_EQ(w.report,
              "Unknown Chunk! bmhd\nUnknown Chunk! \x80\xFF\0B\nUnknown Chunk! BOD \nLoading BODY\n"s);
}

TEST_F(chunk_walk, header_and_mode_chunks_take_a_fixed_length_whatever_they_declare) {
    // A BMHD declaring 4 bytes still takes 20; a CAMG declaring 40 takes 4.
    bytes header = bmhd({.w = 3, .h = 2, .planes = 1});
    // Byte 7 is the lowest byte of the big-endian size behind the four id letters, so only the
    // declared length changes, not the data.
    header[7] = 4;
    bytes mode = camg(0x80);
    mode[7] = 40;
    const walked w = walk(join({header, mode, body_chunk({1, 2})}));
    EXPECT_EQ(w.pic.bmhd.w, 3);
    EXPECT_TRUE(w.pic.palette.ehb);
    // Skipping the 40 bytes the CAMG declares would have run past the end of the file, and no BODY
    // would be found.
    EXPECT_TRUE(w.pic.body_loaded);
}

TEST_F(chunk_walk, a_later_header_replaces_the_earlier_one) {
    const walked w = walk(
        join({bmhd({.w = 1, .h = 1, .planes = 1}), bmhd({.w = 17, .h = 3, .planes = 2}), body_chunk({})}));
    EXPECT_EQ(w.pic.bmhd.w, 17);
    // 17 pixels take 4 bytes a row, times 3 rows and 2 planes: 24, with nothing left of the first
    // header's 2.
    EXPECT_EQ(w.pic.pic_bytes, 4u * 3 * 2);
    EXPECT_NE(w.report.find("--> Pic Bytes  : 2\n"), std::string::npos);
    EXPECT_NE(w.report.find("--> Pic Bytes  : 24\n"), std::string::npos);
}

TEST_F(chunk_walk, the_exact_pic_bytes_are_kept_beyond_32_bits) {
    const walked w = walk(join({bmhd({.w = 65535, .h = 65535, .planes = 255}), body_chunk({})}));
    // The ull suffix makes the whole product 64 bits wide; in int it would overflow at the factor
    // 255.
    EXPECT_EQ(w.pic.pic_bytes, 8192ull * 65535 * 255);
    EXPECT_NE(w.report.find("--> Pic Bytes  : 136899993600\n"), std::string::npos);
}

TEST_F(chunk_walk, a_body_cut_short_keeps_its_declared_size) {
    // Declares 1000 bytes but holds 3. The walk takes the size as declared and the offset right
    // behind the 8-byte header, without needing the data to be there.
    const walked w = walk(raw_chunk("BODY", 1000, {1, 2, 3}));
    ASSERT_TRUE(w.pic.body_loaded);
    EXPECT_EQ(w.pic.body.size, 1000u);
    EXPECT_EQ(w.pic.body.at, 8u);
}

// Wherever a chunk is skipped too far, a whole BODY still lies behind it, so a skip that wrapped
// round or stopped short could find it and fail the case.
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

}  // namespace
