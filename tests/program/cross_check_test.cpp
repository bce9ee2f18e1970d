// Pictures made by an independent encoder (netpbm's ppmtoilbm) or by the test
// tree's builder, converted by tarnwick and by an independent decoder
// (ilbmtoppm), compared pixel by pixel; and tarnwick's BMPs read back by the
// readers people reach for next.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "support/program_runner.h"
#include "support/test_support.h"

namespace {

bool have(const std::string& tools) {
    return std::system(("for t in " + tools + "; do command -v $t >/dev/null || exit 1; done").c_str()) == 0;
}

bool have_netpbm() {
    return have("ppmtoilbm ilbmtoppm");
}

struct image {
    int w = 0, h = 0;
    bytes rgb;  // top row first, red, green, blue
};

// A binary PPM as netpbm writes it: "P6 w h 255" and the samples.
image read_ppm(const bytes& file) {
    image img;
    size_t at = 0;
    int fields[4] = {};
    for (int f = 0; f < 4; ++f) {
        while (at < file.size() && std::isspace(file[at])) ++at;
        if (f == 0) {
            at += 2;
            continue;
        }
        while (at < file.size() && std::isdigit(file[at])) fields[f] = fields[f] * 10 + (file[at++] - '0');
    }
    ++at;
    img.w = fields[1];
    img.h = fields[2];
    img.rgb.assign(file.begin() + static_cast<long>(at), file.end());
    return img;
}

// The BMP's pixels in the same order as a PPM's.
image read_bmp(const bytes& file) {
    image img;
    std::memcpy(&img.w, &file[18], 4);
    std::memcpy(&img.h, &file[22], 4);
    const size_t row = (static_cast<size_t>(img.w) * 3 + 3) / 4 * 4;
    for (int y = img.h - 1; y >= 0; --y)
        for (int x = 0; x < img.w; ++x) {
            const uint8_t* px = &file[54 + static_cast<size_t>(y) * row + 3 * static_cast<size_t>(x)];
            img.rgb.insert(img.rgb.end(), {px[2], px[1], px[0]});
        }
    return img;
}

bytes ppm(int w, int h, const std::function<std::array<uint8_t, 3>(int, int)>& colour) {
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    bytes out(head.begin(), head.end());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto c = colour(x, y);
            out.insert(out.end(), c.begin(), c.end());
        }
    return out;
}

// Runs a shell command in the folder and tells whether it succeeded.
bool shell_in(const scratch_dir& dir, const std::string& command) {
    return std::system(("cd '" + dir.path().string() + "' && " + command).c_str()) == 0;
}

// tarnwick's picture of in.iff in the folder, compared with the other
// decoder's, ignoring the `loose_bits` low bits of every component.
void expect_same_picture(const scratch_dir& dir, const image& want, int loose_bits = 0) {
    const run_result r = run_tarnwick(dir.path(), {"in.iff"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const image have = read_bmp(read_file(dir / "in.iff.bmp"));
    ASSERT_EQ(have.w, want.w);
    ASSERT_EQ(have.h, want.h);
    bytes have_high = have.rgb, want_high = want.rgb;
    for (uint8_t& b : have_high) b = static_cast<uint8_t>(b >> loose_bits);
    for (uint8_t& b : want_high) b = static_cast<uint8_t>(b >> loose_bits);
    EXPECT_TRUE(same_bytes(have_high, want_high));
}

struct mode {
    const char* name;
    std::string options;
    int colours;     // distinct colours in the picture; 0 for a smooth true-colour one
    int loose_bits;  // low bits of each component that the decoders define differently
};

TEST(cross_check, agrees_with_an_independent_decoder) {
    if (!have_netpbm()) GTEST_SKIP() << "netpbm is not installed";
    const mode modes[] = {
        {"1 plane", "-fixplanes 1", 2, 0},
        {"2 planes, plain", "-fixplanes 2 -nocompress", 4, 0},
        {"3 planes", "-fixplanes 3", 8, 0},
        {"4 planes, plain", "-fixplanes 4 -nocompress", 16, 0},
        {"5 planes", "-fixplanes 5", 32, 0},
        {"6 planes, plain", "-fixplanes 6 -nocompress", 64, 0},
        {"7 planes", "-fixplanes 7", 128, 0},
        {"8 planes", "-fixplanes 8", 256, 0},
        {"8 planes, plain", "-fixplanes 8 -nocompress", 200, 0},
        {"24 bits", "-24force", 0, 0},
        {"24 bits, plain", "-24force -nocompress", 0, 0},
        {"with a mask plane", "-fixplanes 4 -maskfile mask.pbm", 16, 0},
        // HAM data sets the high bits of a component in both decoders; the
        // low bits differ by definition: tarnwick repeats the HAM6 nibble
        // and leaves HAM8's two low bits zero, the other decoder keeps the
        // low bits of the colour to the left.
        {"HAM6", "-hamforce -ham6", 0, 4},
        {"HAM8", "-hamforce -ham8", 0, 2},
    };
    for (const mode& m : modes) {
        SCOPED_TRACE(m.name);
        scratch_dir dir;
        const int w = 37, h = 23;
        write_file(dir / "in.ppm", ppm(w, h, [&](int x, int y) -> std::array<uint8_t, 3> {
                       if (m.colours == 0)
                           return {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 11),
                                   static_cast<uint8_t>((x + y) * 3)};
                       const int k = (x * 3 + y * 5 + x * y) % m.colours;
                       return {static_cast<uint8_t>(k * 37), static_cast<uint8_t>(255 - k),
                               static_cast<uint8_t>(k * 5 + y)};
                   }));
        write_file(dir / "mask.pbm", [&] {
            const std::string head = "P1\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
            std::string body;
            for (int i = 0; i < w * h; ++i) body += (i % 3) ? "1 " : "0 ";
            const std::string all = head + body + "\n";
            return bytes(all.begin(), all.end());
        }());
        ASSERT_TRUE(shell_in(dir, "ppmtoilbm " + m.options + " in.ppm > in.iff 2>/dev/null"));
        ASSERT_TRUE(shell_in(dir, "ilbmtoppm in.iff > want.ppm 2>/dev/null"));
        expect_same_picture(dir, read_ppm(read_file(dir / "want.ppm")), m.loose_bits);
    }
}

// Pictures as paint programs write them, which the other encoder does not
// make: the mode chunk behind the colour map, and no colour map at all.
TEST(cross_check, agrees_on_chunk_orders_and_missing_colour_maps) {
    if (!have_netpbm()) GTEST_SKIP() << "netpbm is not installed";
    const int w = 37, h = 23;
    const auto index = [](int levels) {
        return [levels](int x, int y) {
            return static_cast<uint64_t>(x * 3 + y * 5 + x * y) % uint64_t(levels);
        };
    };
    std::vector<colour> colours;
    for (int k = 0; k < 32; ++k)
        colours.push_back({static_cast<uint8_t>(k * 8 + 3), static_cast<uint8_t>(255 - k * 5),
                           static_cast<uint8_t>(k * 3 + 100)});
    const bytes ehb_body = chunk("BODY", byterun1_rows(planar(w, h, 6, index(64)), 6));
    const bytes ehb_header = bmhd({.w = w, .h = h, .planes = 6, .compression = 1});
    struct picture_case {
        std::string name;
        bytes file;
    };
    std::vector<picture_case> cases{
        {"Extra-Half-Brite, mode first", form({ehb_header, camg(0x80), cmap(colours), ehb_body})},
        {"Extra-Half-Brite, mode last", form({ehb_header, cmap(colours), camg(0x80), ehb_body})},
    };
    // Colours that change from line to line, which the other decoder applies
    // too: SHAM's sixteen registers a line, and 12-bit PCHG changes that
    // accumulate.
    std::vector<std::vector<uint16_t>> sham_lines(h);
    for (int y = 0; y < h; ++y)
        for (int i = 0; i < 16; ++i) sham_lines[size_t(y)].push_back(orgb((y + i) % 16, (y * 3) % 16, i));
    std::vector<small_line> changes(h);
    for (int y = 0; y < h; y += 3)
        changes[size_t(y)] = {{small_change(y % 16, orgb(y % 16, 15, 0))},
                              {small_change(y % 5, orgb(0, y % 16, 15))}};
    cases.push_back({"SHAM", form({bmhd({.w = w, .h = h, .planes = 4, .compression = 1}), cmap(colours),
                                   line_colours("SHAM", sham_lines),
                                   chunk("BODY", byterun1_rows(planar(w, h, 4, index(16)), 6))})});
    cases.push_back({"PCHG, 12 bits", form({bmhd({.w = w, .h = h, .planes = 5, .compression = 1}),
                                            cmap(colours), pchg_small(0, changes),
                                            chunk("BODY", byterun1_rows(planar(w, h, 5, index(32)), 6))})});
    for (int planes = 1; planes <= 8; ++planes) {
        ilbm_picture grey{
            .header = {.w = w, .h = h, .planes = static_cast<uint8_t>(planes), .compression = 1}};
        grey.planes = planar(w, h, planes, index(1 << planes));
        cases.push_back({"no colour map, " + std::to_string(planes) + " planes", ilbm(grey)});
    }
    for (const picture_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        write_file(dir / "in.iff", c.file);
        ASSERT_TRUE(shell_in(dir, "ilbmtoppm in.iff 2>/dev/null | ppmtobmp -bpp=24 > want.bmp 2>/dev/null"));
        expect_same_picture(dir, read_bmp(read_file(dir / "want.bmp")));
    }
}

// Readers check the BMP's headers against the file (its length above all)
// and refuse or warn where they disagree: every one must read tarnwick's
// BMPs silently, with the same pixels.
TEST(cross_check, readers_open_the_bmp_silently) {
    struct reader {
        const char* name;
        const char* tools;    // what must be installed
        const char* command;  // reads in.iff.bmp, writes a binary PPM to out.ppm
    };
    const reader readers[] = {
        {"FFmpeg", "ffmpeg", "ffmpeg -nostdin -v warning -i in.iff.bmp -f image2pipe -c:v ppm - > out.ppm"},
        {"ImageMagick", "convert identify", "convert in.iff.bmp ppm:out.ppm"},
        {"netpbm", "bmptopnm", "bmptopnm -quiet in.iff.bmp > out.ppm"},
    };
    const auto value = [](int x, int y) { return static_cast<uint64_t>(x * 3 + y * 5 + x * y); };
    const auto true_colour = [](int x, int y) {
        return static_cast<uint64_t>(x * 7) | static_cast<uint64_t>(y * 11) << 8 |
               static_cast<uint64_t>((x + y) * 3) << 16;
    };
    std::vector<colour> colours;
    for (int k = 0; k < 64; ++k)
        colours.push_back({static_cast<uint8_t>(k * 4 + 3), static_cast<uint8_t>(255 - k * 3),
                           static_cast<uint8_t>(k * 2 + 60)});
    struct picture_case {
        const char* name;
        ilbm_picture sample;
        std::function<uint64_t(int, int)> value;
    };
    const picture_case pictures[] = {
        {"1 by 1", {.header = {.w = 1, .h = 1, .planes = 1}, .colours = colours}, value},
        {"5 planes, odd width", {.header = {.w = 37, .h = 23, .planes = 5, .compression = 1}, .colours = colours},
         value},
        {"Extra-Half-Brite", {.header = {.w = 30, .h = 9, .planes = 6}, .colours = colours, .mode = 0x80}, value},
        {"HAM8", {.header = {.w = 41, .h = 6, .planes = 8, .compression = 1}, .colours = colours, .mode = 0x800},
         value},
        {"24 planes", {.header = {.w = 19, .h = 17, .planes = 24, .compression = 1}}, true_colour},
    };
    for (const reader& rd : readers) {
        SCOPED_TRACE(rd.name);
        if (!have(rd.tools)) {
            std::printf("%s is not installed: not read with it\n", rd.name);
            continue;
        }
        for (const picture_case& c : pictures) {
            SCOPED_TRACE(c.name);
            scratch_dir dir;
            ilbm_picture sample = c.sample;
            sample.planes = planar(sample.header.w, sample.header.h, sample.header.planes, c.value);
            write_file(dir / "in.iff", ilbm(sample));
            ASSERT_EQ(run_tarnwick(dir.path(), {"in.iff"}).status, 0);
            EXPECT_TRUE(shell_in(dir, std::string(rd.command) + " 2> err.txt"));
            const bytes err = read_file(dir / "err.txt");
            EXPECT_EQ(std::string(err.begin(), err.end()), "");
            const image want = read_bmp(read_file(dir / "in.iff.bmp"));
            const image have = read_ppm(read_file(dir / "out.ppm"));
            EXPECT_EQ(have.w, want.w);
            EXPECT_EQ(have.h, want.h);
            EXPECT_TRUE(same_bytes(have.rgb, want.rgb));
        }
    }
}

}  // namespace
