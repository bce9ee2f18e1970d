// Writes pictures that no independent encoder makes. Usage:
//   sample_maker ehb FILE    an Extra-Half-Brite picture, 96 x 64, 6 planes
//   sample_maker seeds DIR   small pictures of every kind, to seed the fuzzer
#include <cstdio>
#include <string>

#include "support/ilbm_builder.h"
#include "support/test_support.h"

namespace {

// A repeatable hash of the position, so each run writes the same noisy pixels. The cast comes
// before the large multiplication, which therefore wraps modulo 2^32 instead of overflowing a
// signed int. The shift comes last and leaves 25 bits: (0, 0) gives 0, (1, 0) gives 29100333.
uint32_t mixed(int x, int y) {
    return static_cast<uint32_t>(x * 37 + y * 11 + x * y * 5) * 2654435761u >> 7;
}

// The casts keep the low 8 bits, so long lists wrap instead of stopping at a limit: entry 7 has
// red 280 - 256 = 24, entry 37 has green -4, stored as 252. With n = 0 the list is empty, as the
// 24- and 32-plane kinds below need.
std::vector<colour> wheel(int n) {
    std::vector<colour> colours;
    for (int i = 0; i < n; ++i)
        colours.push_back(
            {static_cast<uint8_t>(i * 40), static_cast<uint8_t>(255 - i * 7), static_cast<uint8_t>(i * 3)});
    return colours;
}

// The folder must exist already, since write_file creates none.
void write_seeds(const std::string& dir) {
    const struct {
        const char* name;
        bmhd_fields header;
        int colours;
        // The CAMG value: 0x80 is Extra-Half-Brite, 0x800 is HAM. Both need fewer colours than
        // their planes could number, hence 32 for six planes in the first case and 16 or 64 in the
        // second.
        uint32_t mode;
        // Must agree with the header: it is 1 just where .masking is 1.
        int mask_rows;
    } kinds[] = {
        {"one-plane-plain", {.w = 9, .h = 3, .planes = 1}, 2, 0, 0},
        {"five-planes-packed", {.w = 19, .h = 5, .planes = 5, .compression = 1}, 32, 0, 0},
        {"eight-planes-packed", {.w = 33, .h = 4, .planes = 8, .compression = 1}, 256, 0, 0},
        {"ehb-packed", {.w = 17, .h = 4, .planes = 6, .compression = 1}, 32, 0x80, 0},
        {"ham6-packed", {.w = 21, .h = 3, .planes = 6, .compression = 1}, 16, 0x800, 0},
        {"ham8-plain", {.w = 13, .h = 3, .planes = 8}, 64, 0x800, 0},
        {"ham5-packed", {.w = 7, .h = 2, .planes = 5, .compression = 1}, 16, 0x800, 0},
        {"twelve-planes", {.w = 5, .h = 2, .planes = 12}, 256, 0, 0},
        {"true-colour-packed", {.w = 11, .h = 3, .planes = 24, .compression = 1}, 0, 0, 0},
        {"true-colour-32-plain", {.w = 6, .h = 2, .planes = 32}, 0, 0, 0},
        {"masked-packed", {.w = 25, .h = 3, .planes = 4, .compression = 1, .masking = 1}, 16, 0, 1},
        {"masked-plain", {.w = 10, .h = 2, .planes = 3, .masking = 1}, 8, 0, 1},
        {"empty-picture", {.w = 0, .h = 3, .planes = 4, .compression = 1}, 16, 0, 0},
    };
    for (const auto& k : kinds) {
        ilbm_picture sample{.header = k.header, .colours = wheel(k.colours), .mode = k.mode};
        // The last function marks every third pixel and moves one to the left with each row: x =
        // 0, 3, 6 in row 0, x = 2, 5, 8 in row 1.
        sample.planes = planar(k.header.w, k.header.h, k.header.planes, mixed, k.mask_rows,
                               [](int x, int y) { return (x + y) % 3 == 0; });
        write_file(dir + "/" + k.name + ".iff", ilbm(sample));
    }
    // The walk's odd corners: unknown and odd-sized chunks, a late CAMG, a
    // control byte 128 inside the BODY, and chunks behind it.
    write_file(
        dir + "/odd-chunks.iff",
        form({chunk("ANNO", bytes(17, 'a')), bmhd({.w = 8, .h = 2, .planes = 2, .compression = 1}),
              cmap(wheel(3)), camg(0x880), chunk("BODY", {1, 5, 6, 128, 0, 7, 255, 3}), cmap(wheel(2))}));
    write_file(dir + "/no-body.iff", form({bmhd({.w = 8, .h = 2, .planes = 2}), cmap(wheel(4))}));
    // Colours that change from line to line, and inks for colours.
    const bytes header = bmhd({.w = 16, .h = 4, .planes = 5, .compression = 1});
    // Five planes give pixel values 0 to 31, which the 32-entry maps cover. Header and body are
    // shared by the SHAM, CTBL, 12-bit and Huffman PCHG pictures, which thus differ only in their
    // colour chunks and mode.
    const bytes body = chunk("BODY", byterun1_rows(planar(16, 4, 5, mixed), 4));
    std::vector<std::vector<uint16_t>> lines(4);
    for (int y = 0; y < 4; ++y)
        for (int i = 0; i < 32; ++i) lines[size_t(y)].push_back(orgb(y * 4, i % 16, 15 - i % 16));
    std::vector<std::vector<uint16_t>> halves;
    // SHAM gets 16 colours a line where CTBL gets 32.
    for (const auto& l : lines) halves.emplace_back(l.begin(), l.begin() + 16);
    write_file(dir + "/sham.iff", form({header, cmap(wheel(32)), line_colours("SHAM", halves), body}));
    write_file(dir + "/ctbl.iff", form({header, cmap(wheel(32)), line_colours("CTBL", lines), body}));
    // The four entries have a change in the first list only, in the second only, none at all, and
    // in the first again.
    write_file(dir + "/pchg-12-bit.iff", form({header, camg(0x80), cmap(wheel(32)),
                                               pchg_small(-1, {{{small_change(1, orgb(15, 0, 0))}, {}},
                                                               {{}, {small_change(2, orgb(0, 15, 0))}},
                                                               {},
                                                               {{small_change(1, orgb(0, 0, 15))}, {}}}),
                                               body}));
    std::vector<big_change> base_changes;
    // Replaces all sixteen base colours at once; r * 16 ends at 240, so nothing wraps. Register 3
    // becomes (48, 100, 252).
    for (uint16_t r = 0; r < 16; ++r)
        base_changes.push_back({r, {static_cast<uint8_t>(r * 16), 100, static_cast<uint8_t>(255 - r)}});
    // The entries go from sixteen changes to none, then to two, of which one names register 200,
    // far beyond the 16 colours of the map.
    write_file(dir + "/pchg-32-bit.iff",
               form({bmhd({.w = 16, .h = 4, .planes = 6, .compression = 1}), camg(0x800), cmap(wheel(16)),
                     pchg_big(1, {base_changes, {}, {{3, {7, 8, 9}}, {200, {4, 5, 6}}}}),
                     chunk("BODY", byterun1_rows(planar(16, 4, 6, mixed), 4))}));
    write_file(dir + "/pchg-huffman.iff", form({header, cmap(wheel(32)), pchg_huffman(), body}));
    // Atari ST palettes a line, behind the BODY.
    std::vector<raster_line> raster;
    for (uint16_t line : {2, 0})
        raster.push_back({line, std::vector<uint16_t>(16, st_word(line * 5, 15 - line, 9))});
    write_file(dir + "/rast.iff",
               form({bmhd({.w = 16, .h = 4, .planes = 4, .compression = 1}), cmap(wheel(16)),
                     chunk("BODY", byterun1_rows(planar(16, 4, 4, mixed), 2)), rast(raster)}));
    // Behind a FORM that ends at an odd BODY, as Atari ST converters wrote
    // it, with no pad byte.
    bytes st_planes = planar(16, 4, 4, mixed);
    // 16 pixels in 4 planes over 4 rows take 32 bytes; one more makes the length odd.
    st_planes.push_back(0x42);
    bytes st = form({bmhd({.w = 16, .h = 4, .planes = 4}), cmap(wheel(16)),
                     raw_chunk("BODY", static_cast<uint32_t>(st_planes.size()), st_planes)});
    // Appended to the finished FORM, so these bytes lie outside it, whereas in rast.iff they are
    // one of its chunks.
    append(st, rast(raster));
    write_file(dir + "/rast-behind-the-form.iff", st);
    // Pictures for the two video boxes: DCTV's signature rows (interlaced),
    // and HAM-E's palette lines in REG and in HAM-E mode.
    std::vector<colour> box_map;
    // One colour for each 4-bit code. The same map goes into the CMAP and to box_planar, so that
    // pixels and palette agree.
    for (int code = 0; code < 16; ++code) box_map.push_back(box_colour(code, video_box_kind::dctv));
    write_file(
        dir + "/dctv.iff",
        form({bmhd({.w = 256, .h = 6, .planes = 4, .compression = 1}), camg(0x8004), cmap(box_map),
              chunk("BODY", byterun1_rows(box_planar(256, 6, 4, box_map, video_box_kind::dctv,
                                                     dctv_codes(2, [](int x, int y) { return x + y; })),
                                          32))}));
    // Without this the new colours would land behind the sixteen of the other box.
    box_map.clear();
    for (int code = 0; code < 16; ++code) box_map.push_back(box_colour(code, video_box_kind::hame));
    for (const uint8_t mode : {0x14, 0x18}) {
        std::vector<colour> registers = wheel(64);
        // Two palette lines, of 64 and 40 colours, each followed by a short row of data, make up
        // the four rows of the picture.
        const std::vector<bytes> rows = {hame_palette_line(mode, registers),
                                         {1, 0x45, 0x8A, 0xC3, 200, 7},
                                         hame_palette_line(mode, wheel(40)),
                                         {0x41, 2, 0xFF}};
        write_file(dir + (mode == 0x14 ? "/hame-reg.iff" : "/hame-ham.iff"),
                   form({bmhd({.w = 400, .h = 4, .planes = 4, .compression = 1}), camg(0x8004), cmap(box_map),
                         chunk("BODY", byterun1_rows(box_planar(400, 4, 4, box_map, video_box_kind::hame,
                                                                hame_codes(rows)),
                                                     50))}));
    }
    // Four bytes a colour and four colours, as many as two planes can number; there is no CMAP
    // beside them.
    write_file(dir + "/cmyk.iff",
               form({bmhd({.w = 8, .h = 2, .planes = 2}),
                     chunk("CMYK", {0, 0, 0, 0, 255, 0, 0, 0, 0, 128, 0, 64, 9, 9, 9, 255}),
                     chunk("BODY", planar(8, 2, 2, mixed))}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "seeds") {
        write_seeds(argv[2]);
        return 0;
    }
    if (argc != 3 || std::string(argv[1]) != "ehb") {
        std::fprintf(stderr, "usage: sample_maker ehb FILE | sample_maker seeds DIR\n");
        return 2;
    }
    // 32 colours around the colour wheel; the lower half of the picture uses
    // their half-bright copies.
    std::vector<colour> colours;
    for (int i = 0; i < 32; ++i) {
        // Steps of 48 around a wheel of 1536, six sections of 256.
        const int phase = i * 6 * 256 / 32;
        // Rises over 256 steps, holds 255 for 512, falls over 256 and stays 0 for the rest. Colour
        // 0 is pure red: ramp(512) is 255, the others 0. Colour 16, at phase 768, is cyan.
        const auto ramp = [&](int offset) {
            const int p = (phase + offset) % 1536;
            return static_cast<uint8_t>(p < 256 ? p : p < 768 ? 255 : p < 1024 ? 1023 - p : 0);
        };
        colours.push_back({ramp(512), ramp(0), ramp(1024)});
    }
    ilbm_picture sample{
        .header = {.w = 96, .h = 64, .planes = 6, .compression = 1}, .colours = colours, .mode = 0x80};
    // 32 columns of three pixels each. From row 32 on, bit 5 is set, which selects the half-bright
    // copy: x = 10, y = 40 gives 3 + 32 = 35.
    sample.planes = planar(
        96, 64, 6, [](int x, int y) { return static_cast<uint32_t>((x / 3) % 32 + (y >= 32 ? 32 : 0)); });
    write_file(argv[2], ilbm(sample));
    return 0;
}
