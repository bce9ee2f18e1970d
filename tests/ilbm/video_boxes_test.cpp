#include "ilbm/video_boxes.h"

#include <gtest/gtest.h>

#include <random>

#include "convert/pixel_convert.h"
#include "output/bmp_format.h"
#include "support/kernel_sets.h"
#include "support/test_support.h"

namespace {

TEST(screen_shape, from_the_aspect_then_a_known_monitor_and_its_mode) {
    const struct {
        uint8_t x, y;
        std::optional<uint32_t> camg;
        screen_shape want;
    } cases[] = {
        {10, 11, std::nullopt, screen_shape::square}, {0, 0, std::nullopt, screen_shape::square},
        {10, 20, std::nullopt, screen_shape::tall},   {20, 11, std::nullopt, screen_shape::other},
        {10, 31, std::nullopt, screen_shape::other},  {10, 11, 0x8000, screen_shape::tall},  // hires
        {10, 11, 0x8004, screen_shape::square},   // hires interlaced
        {20, 11, 0xC004, screen_shape::square},   // the mode overrides the aspect
        {10, 11, 0x0000, screen_shape::square},   // lores
        {10, 11, 0x0004, screen_shape::other},    // lores interlaced
        {10, 11, 0x8020, screen_shape::other},    // super-hires
        {10, 11, 0x19004, screen_shape::square},  // NTSC hires interlaced
        {10, 11, 0x51000, screen_shape::other},   // a monitor whose base is -1
        {10, 11, 0x59000, screen_shape::square},  // and hires
        {20, 11, 0x41000, screen_shape::square},  // A2024
        {10, 20, 0xF1000, screen_shape::tall},    // an unknown monitor: the aspect
        {10, 20, 0x99200, screen_shape::tall},    // modes that make no sense: the aspect
        {10, 20, 0x39001, screen_shape::tall},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.x) << ":" << int(c.y) << " camg " << std::hex
                                        << (c.camg ? *c.camg : 0xFFFFFFFF));
        EXPECT_EQ(screen_shape_of(c.x, c.y, c.camg), c.want);
    }
}

// A picture's rows converted band by band, as the pipeline does: each band
// noted in order, then converted from its notes alone.
class box_bands : public testing::Test {
  protected:
    void make(int w, int h, uint32_t camg, video_box_kind kind, const std::function<int(int, int)>& code) {
        header = {};
        header.w = static_cast<uint16_t>(w);
        header.h = static_cast<uint16_t>(h);
        header.nPlanes = 4;
        header.xAspect = 10;
        header.yAspect = 11;
        rgb colours[256] = {};
        std::vector<colour> map;
        for (int i = 0; i < 16; ++i) {
            const colour c = box_colour(15 - i, kind, static_cast<uint8_t>(i * 11));
            map.push_back(c);
            colours[i] = {c.r, c.g, c.b};
        }
        planes = box_planar(w, h, 4, map, kind, code);
        const box_gates gates = box_gates_of(header, camg, 16, false, false);
        rules = make_box_rules(header, gates, box_codes_of(colours, 16), these_kernels());
    }

    // The BMP rows (bottom-up) in bands of `band_rows`.
    bytes convert(uint32_t band_rows, video_box& found) {
        const size_t pixel_row = static_cast<size_t>(bmp_row_bytes(header.w));
        bytes out(pixel_row * header.h, 0);
        bytes index(rules.scratch_row), scratch(box_scratch_bytes(rules));
        box_progress progress;
        box_notes notes;
        for (uint32_t first = 0; first < header.h; first += band_rows) {
            const uint32_t rows = std::min<uint32_t>(band_rows, header.h - first);
            const uint8_t* band = planes.data() + first * rules.planar_row;
            note_box_band(rules, progress, band, first, rows, notes, index.data());
            convert_box_rows(rules, notes, band, out.data() + (header.h - first - rows) * pixel_row, rows,
                             scratch.data());
        }
        found = progress.box;
        return out;
    }

    void expect_any_band_size_alike(video_box want) {
        video_box found;
        const bytes whole = convert(header.h, found);
        EXPECT_EQ(found, want);
        // The first band holds the first two rows, as the pipeline's bands
        // do for every picture a box can have made.
        for (uint32_t band_rows = 2; band_rows <= 6; ++band_rows) {
            SCOPED_TRACE(band_rows);
            EXPECT_TRUE(same_bytes(convert(band_rows, found), whole));
        }
    }

    my_bitmap_header header{};
    bytes planes;
    box_rules rules{};
};

// Each row's chroma comes from the row above of its field, and at an odd
// width the last slot from two rows above: bands of any size carry it.
TEST_F(box_bands, dctv_rows_carry_their_chroma_across_bands) {
    std::mt19937 random(7);
    std::vector<int> noise(4000);
    for (int& n : noise) n = static_cast<int>(random() % 16);
    for (const int w : {256, 257, 300, 301}) {
        for (const uint32_t camg : {0x8000u, 0x8004u}) {
            SCOPED_TRACE(testing::Message() << w << " wide, mode " << std::hex << camg);
            const int signature_rows = camg == 0x8004 ? 2 : 1;
            make(w, 11, camg, video_box_kind::dctv, dctv_codes(signature_rows, [&](int x, int y) {
                     return noise[static_cast<size_t>(x + 13 * y) % noise.size()];
                 }));
            expect_any_band_size_alike(video_box::dctv);
        }
    }
}

// Palette lines load the registers for the rows below them wherever they
// stand, whichever band they fall in.
TEST_F(box_bands, ham_e_palette_lines_reach_the_rows_below_in_later_bands) {
    std::vector<colour> colours;
    for (int i = 0; i < 64; ++i)
        colours.push_back(
            {static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i * 5), static_cast<uint8_t>(200 - i)});
    const bytes image = {1, 2, 62, 0x41, 0x82, 0xC3, 5, 61, 7, 60, 70, 130};
    for (const auto& [camg, mode] : {std::pair{0x8000u, 0x14}, {0x8004u, 0x18}, {0x8000u, 0x18}}) {
        SCOPED_TRACE(testing::Message() << std::hex << camg << " mode " << mode);
        const std::vector<bytes> rows = {
            hame_palette_line(static_cast<uint8_t>(mode), colours),
            image,
            image,
            hame_palette_line(0x14, {colours.rbegin(), colours.rend()}),
            image,
            image,
            hame_palette_line(static_cast<uint8_t>(mode), {colours.begin() + 9, colours.end()}),
            image,
            image};
        make(401, static_cast<int>(rows.size()), camg, video_box_kind::hame, hame_codes(rows));
        expect_any_band_size_alike(video_box::hame);
    }
}

// A row's pixels do not depend on how far the row goes on past them, so
// samples decoded eight at a time and those decoded one at a time (at the
// end of a row) agree: rows of 270 and 286 pixels with the same codes, in
// both phases, below a row that left chroma in every slot.
TEST(dctv_row, pixels_do_not_depend_on_the_rest_of_the_row) {
    std::mt19937 random(3);
    uint8_t codes[256];
    for (unsigned i = 0; i < 256; ++i)
        codes[i] = static_cast<uint8_t>((i & 8) << 3 | (i & 4) << 2 | (i & 2) << 1 | (i & 1));
    bytes above(286), row(286);
    for (uint8_t& b : above) b = static_cast<uint8_t>(random() % 16);
    for (uint8_t& b : row) b = static_cast<uint8_t>(random() % 16);
    auto work = std::make_unique<dctv_work>();
    for (const uint32_t y : {1u, 2u}) {
        SCOPED_TRACE(y);
        bytes pixels[2];
        for (const size_t width : {size_t{270}, size_t{286}}) {
            std::vector<int16_t> memory(dctv_slots, 0);
            bytes out(3 * width);
            dctv_row(these_kernels(), above.data(), codes, width, y - 1, 1, memory.data(), out.data(), *work);
            dctv_row(these_kernels(), row.data(), codes, width, y, 1, memory.data(), out.data(), *work);
            pixels[width == 286].assign(out.begin(), out.begin() + 3 * 266);
        }
        EXPECT_TRUE(same_bytes(pixels[0], pixels[1]));
    }
}

// Every set of kernels this processor can run decodes a DCTV row as plain
// code does, eight samples at a time and one at a time alike: rows of many
// widths, both phases, both fields of an interlaced picture, and a row
// decoded only for the chroma it leaves.
TEST(dctv_row, every_kernel_set_decodes_as_plain_code) {
    std::mt19937 random(8);
    uint8_t codes[256];
    for (unsigned i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(random() & 0x55);
    const kernel_set& plain = kernels_for({});
    auto work = std::make_unique<dctv_work>();
    for (const processor_features& features : feature_sets_here()) {
        const kernel_set& kernels = kernels_for(features);
        for (const size_t width : {size_t{256}, size_t{257}, size_t{271}, size_t{1000}, size_t{2048}}) {
            for (const unsigned signature_rows : {1u, 2u}) {
                SCOPED_TRACE(testing::Message() << describe(features) << ", width " << width << ", "
                                                << signature_rows << " signature rows");
                std::vector<bytes> rows(6, bytes(width));
                for (bytes& r : rows)
                    for (uint8_t& b : r) b = static_cast<uint8_t>(random());
                std::vector<int16_t> have_memory(dctv_slots, 0), want_memory(dctv_slots, 0);
                for (uint32_t y = 0; y < rows.size(); ++y) {
                    bytes have(3 * width, 0), want(3 * width, 0);
                    // Every third row only for its chroma.
                    const bool pixels = y % 3 != 2;
                    dctv_row(kernels, rows[y].data(), codes, width, y, signature_rows, have_memory.data(),
                             pixels ? have.data() : nullptr, *work);
                    dctv_row(plain, rows[y].data(), codes, width, y, signature_rows, want_memory.data(),
                             pixels ? want.data() : nullptr, *work);
                    EXPECT_TRUE(same_bytes(have, want)) << "row " << y;
                    EXPECT_EQ(have_memory, want_memory) << "row " << y;
                }
            }
        }
    }
}

}  // namespace
