// The built program, run in a fresh folder: standard output byte for byte,
// standard error, the exit status and the files left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "support/file_systems.h"
#include "support/program_runner.h"
#include "support/test_support.h"

namespace {

const std::string banner = "Tarnwick v0.3 (21/05/23) by Quillon (https://quillon.example)";
const std::string dashes(54, '-');

std::string report(const std::vector<std::string>& lines) {
    std::string out = banner + "\n" + dashes + "\n";
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

class program : public testing::Test {
  protected:
    run_result run(const std::vector<std::string>& args, const run_options& options = {}) {
        return run_tarnwick(dir.path(), args, options);
    }
    void put(const std::string& name, const bytes& data) { write_file(dir / name, data); }
    void expect_files(const std::set<std::string>& names) { EXPECT_EQ(files_in(dir.path()), names); }

    scratch_dir dir;
};

// --- Command line and IFF header ---------------------------------------------

TEST_F(program, shows_usage_unless_given_exactly_one_argument) {
    put("pic.iff", ilbm({.header = {.w = 1, .h = 1, .planes = 1}, .planes = {0x80, 0}}));
    const std::string usage =
        report({"Can convert an Amiga 8bit, 24bit, EHB or HAM6/8 IFF ILBM image to a Windows "
                "BMP file.",
                "Usage: tarnwick myfile.iff"});
    for (const auto& args : {std::vector<std::string>{}, {"pic.iff", "pic.iff"}, {"pic.iff", "x", "y"}}) {
        SCOPED_TRACE(args.size());
        const run_result r = run(args);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    expect_files({"pic.iff"});
}

TEST_F(program, says_so_when_the_file_is_not_there) {
    const run_result r = run({"missing.iff"});
    EXPECT_EQ(r.out, report({"File not found!", "Usage: tarnwick myfile.iff"}));
    EXPECT_EQ(r.status, 0);
    expect_files({});
}

TEST_F(program, cannot_open_a_directory) {
    fs::create_directory(dir.path() / "folder.iff");
    const run_result r = run({"folder.iff"});
    EXPECT_EQ(r.out, report({"Loading..."}));
    EXPECT_EQ(
        without_line_number(r.err),
        "\nsystem_error@console_io.cpp(N): Cannot open file `folder.iff' in mode `rb' (Permission denied)\n");
    EXPECT_EQ(r.status, 1);
    expect_files({"folder.iff"});
}

TEST_F(program, refuses_files_whose_form_type_is_not_ilbm) {
    const std::string refused = report({"Loading...", "This does not look like an Amiga IFF ILBM file..."});
    const bytes whole = form({chunk("BODY", {})});
    std::vector<bytes> cases{{}, form({}, "ilbm"), form({}, "PBM "), form({}, "ILBN")};
    // Every file shorter than the header, even one holding "ILBM" early on.
    for (size_t n = 1; n < 12; ++n)
        cases.push_back(bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
    cases.push_back(bytes{'I', 'L', 'B', 'M', 'I', 'L', 'B', 'M', 'I', 'L', 'B'});
    for (const bytes& file : cases) {
        SCOPED_TRACE(hex_excerpt(file, 0));
        put("x.iff", file);
        const run_result r = run({"x.iff"});
        EXPECT_EQ(r.out, refused);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        expect_files({"x.iff"});
    }
}

TEST_F(program, looks_only_at_the_form_type) {
    ilbm_picture sample{.header = {.w = 2, .h = 1, .planes = 1}, .colours = {{9, 9, 9}, {1, 2, 3}}};
    sample.planes = planar(2, 1, 1, [](int x, int) { return static_cast<uint32_t>(x); });
    bytes file = ilbm(sample);
    std::memcpy(file.data(), "LIST\xFF\xFF\xFF\xFF", 8);  // any group id, any form size
    put("x.iff", file);
    const run_result r = run({"x.iff"});
    EXPECT_TRUE(r.out.ends_with("Saving as x.iff.bmp...\n")) << r.out;
    EXPECT_EQ(r.status, 0);
}

TEST_F(program, reports_a_failed_flush_of_standard_output) {
    const run_result r = run({}, {.stdout_path = "/dev/full"});
    if (windows_program()) {
        // The Windows C library writes the first line through at once.
        EXPECT_EQ(without_line_number(r.err),
                  "\nsystem_error@console_io.cpp(N): Enforcement failed (No space left on device)\n");
    } else {
        EXPECT_EQ(r.err, "Failed to flush stdout: No space left on device\n");
    }
    EXPECT_EQ(r.status, 1);
}

TEST_F(program, ends_its_lines_as_the_platform_does) {
    run_options raw{.stdout_path = (dir / "report.txt")};
    run({}, raw);
    const bytes report_bytes = read_file(dir / "report.txt");
    const std::string text(report_bytes.begin(), report_bytes.end());
    const std::string end = windows_program() ? "\r\n" : "\n";
    EXPECT_EQ(text,
              banner + end + dashes + end +
                  "Can convert an Amiga 8bit, 24bit, EHB or HAM6/8 IFF ILBM image to a Windows BMP file." +
                  end + "Usage: tarnwick myfile.iff" + end);
}

// --- Refusals after the chunk walk ----------------------------------------------

const std::vector<std::string> small_header = {
    "Loading...",
    "Loading Bitmap Header",
    "--> Dimensions  : 5 x 2 x 1",
    "--> Page  : 320 x 200",
};

TEST_F(program, refuses_pictures_it_cannot_convert) {
    const struct {
        const char* name;
        bytes file;
        std::vector<std::string> lines;
    } cases[] = {
        {"no BODY chunk",
         form({bmhd({.w = 5, .h = 2, .planes = 1}), cmap({{1, 2, 3}})}),
         {"--> Compression  : 0", "--> Mask  : 0", "--> Pic Bytes  : 4", "Loading Colour Map",
          "--> Colours  : 1", "No BODY chunk found so aborting!"}},
        {"a file cut inside a chunk header",
         [] {
             bytes f = form({bmhd({.w = 5, .h = 2, .planes = 1})});
             append(f, {'B', 'O', 'D', 'Y', 0});
             return f;
         }(),
         {"--> Compression  : 0", "--> Mask  : 0", "--> Pic Bytes  : 4", "No BODY chunk found so aborting!"}},
        {"compression 2",
         form({bmhd({.w = 5, .h = 2, .planes = 1, .compression = 2}), chunk("BODY", {1, 2, 3, 4})}),
         {"--> Compression  : 2", "--> Mask  : 0", "--> Pic Bytes  : 4", "Loading BODY",
          "Unknown compression method so aborting!"}},
        {"compression 255",
         form({bmhd({.w = 5, .h = 2, .planes = 1, .compression = 255}), chunk("BODY", {1, 2, 3, 4})}),
         {"--> Compression  : 255", "--> Mask  : 0", "--> Pic Bytes  : 4", "Loading BODY",
          "Unknown compression method so aborting!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("x.iff", c.file);
        std::vector<std::string> lines = small_header;
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        const run_result r = run({"x.iff"});
        EXPECT_EQ(r.out, report(lines));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        expect_files({"x.iff"});
    }
}

TEST_F(program, refuses_pictures_too_large_for_its_buffers) {
    const struct {
        bmhd_fields header;
        std::string dimensions, pic_bytes;
    } cases[] = {
        // Planar image buffer over 4 GiB.
        {{.w = 65535, .h = 65535, .planes = 255, .compression = 1}, "65535 x 65535 x 255", "136899993600"},
        // Planar buffer 8192 * 65535 bytes fits; the pixel buffer, 196608 * 65535, does not.
        {{.w = 65535, .h = 65535, .planes = 1}, "65535 x 65535 x 1", "536862720"},
        // Just past 2^31 - 1 pixel buffer bytes: 196608 * 10923.
        {{.w = 65535, .h = 10923, .planes = 1}, "65535 x 10923 x 1", "89481216"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dimensions);
        put("big.iff", form({bmhd(c.header), chunk("BODY", {0x80})}));
        const run_result r = run({"big.iff"});
        EXPECT_EQ(r.out, report({"Loading...", "Loading Bitmap Header", "--> Dimensions  : " + c.dimensions,
                                 "--> Page  : 320 x 200",
                                 "--> Compression  : " + std::to_string(c.header.compression),
                                 "--> Mask  : 0", "--> Pic Bytes  : " + c.pic_bytes, "Loading BODY",
                                 "Picture too large so aborting!"}));
        EXPECT_EQ(r.status, 0);
        expect_files({"big.iff"});
    }
}

// --- Whole conversions ------------------------------------------------------------

void put_le32(bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The BMP the converter must write, from the colour of every pixel.
bytes bmp_of(int w, int h, const std::function<colour(int, int)>& pixel) {
    const size_t row = std::max<size_t>(4, (static_cast<size_t>(w) * 3 + 3) / 4 * 4);
    bytes out{'B', 'M'};
    put_le32(out, static_cast<uint32_t>(54 + row * static_cast<size_t>(h)));  // the file's length
    append(out, {0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0});
    put_le32(out, static_cast<uint32_t>(w));
    put_le32(out, static_cast<uint32_t>(h));
    append(out, {1, 0, 24, 0});
    out.resize(54, 0);
    for (int y = h - 1; y >= 0; --y) {
        bytes line;
        for (int x = 0; x < w; ++x) {
            const colour c = pixel(x, y);
            append(line, {c.b, c.g, c.r});
        }
        line.resize(row, 0);
        append(out, line);
    }
    return out;
}

std::vector<colour> ramp(int n) {
    std::vector<colour> colours;
    for (int i = 0; i < n; ++i)
        colours.push_back({static_cast<uint8_t>(i * 8 + 1), static_cast<uint8_t>(255 - i * 3),
                           static_cast<uint8_t>(i * 5 + 100)});
    return colours;
}

// Colour v of an Extra-Half-Brite picture: from 32 on, colour v - 32 halved.
colour half_bright(const std::vector<colour>& colours, uint32_t v) {
    const colour c = colours[v % 32];
    return v < 32 ? c
                  : colour{static_cast<uint8_t>(c.r / 2), static_cast<uint8_t>(c.g / 2),
                           static_cast<uint8_t>(c.b / 2)};
}

TEST_F(program, converts_a_picture_with_the_whole_report) {
    const std::vector<colour> colours = ramp(32);
    const auto index = [](int x, int y) { return static_cast<uint32_t>((x * 3 + y * 7 + x * y) % 32); };
    ilbm_picture sample{.header = {.w = 19, .h = 7, .planes = 5, .compression = 1}, .colours = colours};
    sample.planes = planar(19, 7, 5, index);
    bytes file = form({bmhd(sample.header), chunk("ANNO", {'h', 'i', '!'}), cmap(colours),
                       chunk("BODY", byterun1(sample.planes)), chunk("TAIL", {})});
    put("pic.iff", file);
    const run_result r = run({"pic.iff"});
    EXPECT_EQ(r.out, report({"Loading...", "Loading Bitmap Header", "--> Dimensions  : 19 x 7 x 5",
                             "--> Page  : 320 x 200", "--> Compression  : 1", "--> Mask  : 0",
                             "--> Pic Bytes  : 140", "Unknown Chunk! ANNO", "Loading Colour Map",
                             "--> Colours  : 32", "Loading BODY", "Converting...", "Decompressing!",
                             "Uncompressed bytes 140 should be near 140", "Saving as pic.iff.bmp..."}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_files({"pic.iff", "pic.iff.bmp"});
    EXPECT_TRUE(same_bytes(read_file(dir / "pic.iff.bmp"),
                           bmp_of(19, 7, [&](int x, int y) { return colours[index(x, y)]; })));
}

TEST_F(program, converts_every_kind_of_picture) {
    const std::vector<colour> colours = ramp(32);
    const auto smooth = [](int x, int y) {
        return colour{static_cast<uint8_t>(x * 9), static_cast<uint8_t>(y * 13 + 1),
                      static_cast<uint8_t>(x + y + 2)};
    };
    const auto packed = [&](int x, int y) {
        const colour c = smooth(x, y);
        return uint32_t{c.r} | uint32_t{c.g} << 8 | uint32_t{c.b} << 16 | 0x5A000000u;
    };
    // 16 bits a channel, high byte first, each low byte unlike its high one.
    const auto deep = [&](int x, int y) {
        const colour c = smooth(x, y);
        const auto sample = [](uint8_t high) { return uint64_t{high} | uint64_t{uint8_t(high ^ 0xA5)} << 8; };
        return sample(c.r) | sample(c.g) << 16 | sample(c.b) << 32 | uint64_t{0x1234} << 48;
    };
    const auto grey = [](int levels) {
        return [levels](int x, int y) {
            const auto g =
                static_cast<uint8_t>(static_cast<uint32_t>(x * 7 + y) % levels * 255 / (levels - 1));
            return colour{g, g, g};
        };
    };
    const auto grey_index = [](int levels) {
        return [levels](int x, int y) {
            return static_cast<uint64_t>(x * 7 + y) % static_cast<uint64_t>(levels);
        };
    };
    const auto index = [](int x, int y) { return static_cast<uint32_t>(x * 5 + y) % 64; };
    // HAM8, three pixels a row: colour 2, then red 63 * 4, then blue 1 * 4.
    const auto ham8_value = [](int x, int) { return x == 0 ? 0x02u : x == 1 ? 0xBFu : 0x41u; };
    const auto ham8_colour = [&](int x, int) {
        const colour c2 = colours[2];
        return x == 0 ? c2 : x == 1 ? colour{252, c2.g, c2.b} : colour{252, c2.g, 4};
    };

    const struct {
        const char* name;
        ilbm_picture sample;
        std::function<uint64_t(int, int)> value;
        std::function<colour(int, int)> want;
        int mask_rows = 0;
    } cases[] = {
        {"1 plane, plain",
         {.header = {.w = 5, .h = 3, .planes = 1}, .colours = colours},
         [](int x, int y) { return static_cast<uint32_t>(x + y) & 1; },
         [&](int x, int y) { return colours[static_cast<size_t>(x + y) & 1]; }},
        {"8 planes, packed",
         {.header = {.w = 17, .h = 4, .planes = 8, .compression = 1}, .colours = ramp(256)},
         [](int x, int y) { return static_cast<uint32_t>(x * 16 + y * 3) % 256; },
         [](int x, int y) { return ramp(256)[static_cast<size_t>(x * 16 + y * 3) % 256]; }},
        {"Extra-Half-Brite",
         {.header = {.w = 13, .h = 5, .planes = 6, .compression = 1}, .colours = colours, .mode = 0x80},
         index,
         [&](int x, int y) { return half_bright(colours, index(x, y)); }},
        {"HAM8",
         {.header = {.w = 3, .h = 2, .planes = 8}, .colours = colours, .mode = 0x800},
         ham8_value,
         ham8_colour},
        {"no colour map, 1 plane", {.header = {.w = 9, .h = 3, .planes = 1}}, grey_index(2), grey(2)},
        {"no colour map, 3 planes",
         {.header = {.w = 9, .h = 3, .planes = 3, .compression = 1}},
         grey_index(8),
         grey(8)},
        {"no colour map, 8 planes", {.header = {.w = 40, .h = 9, .planes = 8}}, grey_index(256), grey(256)},
        {"24 planes, packed", {.header = {.w = 21, .h = 6, .planes = 24, .compression = 1}}, packed, smooth},
        {"48 planes", {.header = {.w = 13, .h = 3, .planes = 48}}, deep, smooth},
        {"64 planes, packed", {.header = {.w = 13, .h = 3, .planes = 64, .compression = 1}}, deep, smooth},
        {"32 planes, plain", {.header = {.w = 9, .h = 2, .planes = 32}}, packed, smooth},
        // Over a megabyte of BODY, which is viewed in the file rather than read.
        {"24 planes, plain, large", {.header = {.w = 1001, .h = 400, .planes = 24}}, packed, smooth},
        {"a mask plane, packed",
         {.header = {.w = 11, .h = 3, .planes = 5, .compression = 1, .masking = 1}, .colours = colours},
         index,
         [&](int x, int y) { return colours[index(x, y) % 32]; },
         1},
        {"a mask plane, plain",
         {.header = {.w = 11, .h = 3, .planes = 5, .masking = 1}, .colours = colours},
         index,
         [&](int x, int y) { return colours[index(x, y) % 32]; },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ilbm_picture sample = c.sample;
        const int w = sample.header.w, h = sample.header.h;
        sample.planes =
            planar(w, h, sample.header.planes, c.value, c.mask_rows, [](int x, int) { return x % 2 == 0; });
        put("in.iff", ilbm(sample));
        const run_result r = run({"in.iff"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Saving as in.iff.bmp...\n"), std::string::npos) << r.out;
        EXPECT_TRUE(same_bytes(read_file(dir / "in.iff.bmp"), bmp_of(w, h, c.want)));
    }
}

TEST_F(program, shows_half_bright_colours_whatever_the_chunk_order) {
    const std::vector<colour> colours = ramp(32);
    const auto index = [](int x, int y) { return static_cast<uint32_t>(x * 5 + y * 3) % 64; };
    const bytes header = bmhd({.w = 13, .h = 5, .planes = 6, .compression = 1});
    const bytes body = chunk("BODY", byterun1_rows(planar(13, 5, 6, index), 2));
    put("mode-first.iff", form({header, camg(0x80), cmap(colours), body}));
    put("mode-last.iff", form({header, cmap(colours), camg(0x80), body}));
    for (const char* name : {"mode-first.iff", "mode-last.iff"}) {
        SCOPED_TRACE(name);
        const run_result r = run({name});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(
            same_bytes(read_file(dir / (std::string(name) + ".bmp")),
                       bmp_of(13, 5, [&](int x, int y) { return half_bright(colours, index(x, y)); })));
    }
}

// Colours that change from line to line, each case against pixels worked
// out by hand from the chunk's rules; the report lists the chunks as
// unknown ones, as ever.
TEST_F(program, applies_colours_that_change_from_line_to_line) {
    const std::vector<colour> colours = ramp(32);
    const auto index = [](int x, int) { return static_cast<uint32_t>(x); };
    // SHAM: line y's register i is 0RGB (y, i, 15 - i).
    std::vector<std::vector<uint16_t>> sham_lines;
    for (int y = 0; y < 4; ++y) {
        sham_lines.emplace_back();
        for (int i = 0; i < 16; ++i) sham_lines.back().push_back(orgb(y, i, 15 - i));
    }
    const auto sham_colour = [](int line, int i) { return from_orgb(orgb(line, i, 15 - i)); };
    // PCHG from line 1: register 3 red, then from line 2 register 20 green.
    const bytes pchg =
        pchg_small(1, {{{small_change(3, orgb(15, 0, 0))}, {}}, {{}, {small_change(4, orgb(0, 15, 0))}}});
    const auto pchg_colour = [&](int x, int y) {
        if (y >= 1 && x == 3) return colour{255, 0, 0};
        if (y >= 1 && x == 35) return colour{127, 0, 0};
        if (y >= 2 && x == 20) return colour{0, 255, 0};
        if (y >= 2 && x == 52) return colour{0, 127, 0};
        return half_bright(colours, static_cast<uint32_t>(x));
    };
    // HAM6: colour 1 of the palette, then red 15; colour 1 is 10, 20, 30
    // from line 2 on.
    const auto ham_value = [](int x, int) { return x == 0 ? 0x01u : 0x2Fu; };
    const auto ham_colour = [&](int x, int y) {
        const colour base = y >= 2 ? colour{10, 20, 30} : colours[1];
        return x == 0 ? base : colour{255, base.g, base.b};
    };
    // CTBL lines of 300 registers, each word its own.
    const auto wide_line = [](int y) {
        std::vector<uint16_t> line;
        for (int k = 0; k < 300; ++k) line.push_back(orgb(y * 7 + k / 256, k % 16, k / 16 % 16));
        return line;
    };
    // CMYK: white, cyan, and black as inks.
    const bytes inks = chunk("CMYK", {0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 0, 128, 0, 64});
    const colour cmyk_colours[] = {{255, 255, 255}, {0, 255, 255}, {0, 0, 0}, {191, 95, 191}};

    const bytes ehb = bmhd({.w = 64, .h = 4, .planes = 6});
    const struct {
        const char* name;
        std::vector<bytes> before_body;
        bmhd_fields header;
        std::function<uint64_t(int, int)> value;
        std::function<colour(int, int)> want;
        std::string unknown;  // the report's lines for the chunks
    } cases[] = {
        {"SHAM, a line each",
         {cmap(colours), line_colours("SHAM", sham_lines)},
         {.w = 16, .h = 4, .planes = 4, .compression = 1},
         index,
         [&](int x, int y) { return sham_colour(y, x); },
         "Unknown Chunk! SHAM\n"},
        {"SHAM, interlaced",
         {line_colours("SHAM", {sham_lines[0], sham_lines[1]}), cmap(colours)},
         {.w = 16, .h = 4, .planes = 4},
         index,
         [&](int x, int y) { return sham_colour(y / 2, x); },
         "Unknown Chunk! SHAM\n"},
        {"CTBL, 32 registers, on a picture of 5 planes",
         {cmap(colours), line_colours("CTBL", {std::vector<uint16_t>(32, orgb(1, 2, 3)),
                                               std::vector<uint16_t>(32, orgb(3, 2, 1))})},
         {.w = 32, .h = 2, .planes = 5},
         index,
         [&](int, int y) { return from_orgb(y ? orgb(3, 2, 1) : orgb(1, 2, 3)); },
         "Unknown Chunk! CTBL\n"},
        // The SHAM chunk is replaced by the PCHG after it; the mode comes last.
        {"PCHG on Extra-Half-Brite, after SHAM",
         {cmap(colours), line_colours("SHAM", sham_lines), pchg, camg(0x80)},
         {.w = 64, .h = 4, .planes = 6},
         index,
         pchg_colour,
         "Unknown Chunk! SHAM\nUnknown Chunk! PCHG\nLoading CAMG\n"},
        {"PCHG, 32 bits, on HAM6",
         {camg(0x800), cmap(colours), pchg_big(2, {{{1, {10, 20, 30}}}})},
         {.w = 2, .h = 4, .planes = 6},
         ham_value,
         ham_colour,
         "Unknown Chunk! PCHG\n"},
        {"CTBL wider than 256 registers, the first 256 of each line",
         {cmap(colours), line_colours("CTBL", {wide_line(0), wide_line(1)})},
         {.w = 256, .h = 2, .planes = 8},
         index,
         [&](int x, int y) { return from_orgb(wide_line(y)[static_cast<size_t>(x)]); },
         "Unknown Chunk! CTBL\n"},
        {"CMYK without CMAP",
         {inks},
         {.w = 4, .h = 2, .planes = 2},
         index,
         [&](int x, int) { return cmyk_colours[x]; },
         "Unknown Chunk! CMYK\n"},
        {"CMYK beside a CMAP, which wins",
         {inks, cmap(colours)},
         {.w = 4, .h = 2, .planes = 2},
         index,
         [&](int x, int) { return colours[static_cast<size_t>(x)]; },
         "Unknown Chunk! CMYK\n"},
        {"PCHG on 24 planes, which take no palette",
         {pchg},
         {.w = 3, .h = 3, .planes = 24},
         [](int x, int y) { return static_cast<uint64_t>(x * 50 + y * 70); },
         [](int x, int y) {
             return colour{static_cast<uint8_t>(x * 50 + y * 70), 0, 0};
         },
         "Unknown Chunk! PCHG\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bytes> chunks{bmhd(c.header)};
        append_all(chunks, c.before_body);
        const bytes planes = planar(c.header.w, c.header.h, c.header.planes, c.value);
        const size_t row = static_cast<size_t>(plane_row_size(c.header.w));
        chunks.push_back(chunk("BODY", c.header.compression ? byterun1_rows(planes, row) : planes));
        put("in.iff", form(chunks));
        const run_result r = run({"in.iff"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.unknown), std::string::npos) << r.out;
        EXPECT_TRUE(same_bytes(read_file(dir / "in.iff.bmp"), bmp_of(c.header.w, c.header.h, c.want)));
        // Through a pipe, whose chunks are held as they come: the same.
        if (windows_program()) continue;
        ASSERT_EQ(::mkfifo((dir / "pipe.iff").c_str(), 0644), 0);
        std::thread feed([&] { write_file(dir / "pipe.iff", form(chunks)); });
        const run_result piped = run({"pipe.iff"});
        feed.join();
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_TRUE(same_bytes(read_file(dir / "pipe.iff.bmp"), bmp_of(c.header.w, c.header.h, c.want)));
        fs::remove(dir / "pipe.iff");
    }
}

// The colour an ST word shows: each component's 3 high bits and the STE's
// low bit above them, as 4 bits, times 17.
colour from_st(uint16_t w) {
    const auto c = [](unsigned n) { return static_cast<uint8_t>(((n & 7) << 1 | (n >> 3 & 1)) * 17); };
    return {c(w >> 8 & 15), c(w >> 4 & 15), c(w & 15)};
}

// Atari ST pictures with a palette a line in RAST chunks behind the BODY:
// each record's 16 colours from its line down, rows above the first record
// with the colour map's; the same from a file and through a pipe, whatever
// the records' order, a record past the picture, a chunk that is not whole
// records, or a file that ends inside a chunk.
TEST_F(program, applies_atari_st_palettes_behind_the_body) {
    const int w = 19, h = 5;
    const std::vector<colour> colours = ramp(16);
    const auto index = [](int x, int y) { return static_cast<uint32_t>(x + 3 * y) % 16; };
    const auto words = [](int k) {
        std::vector<uint16_t> out;
        for (int i = 0; i < 16; ++i) out.push_back(st_word(i, (k * 5 + i) % 16, 15 - k));
        return out;
    };
    // Line 1 and line 3 change the palette; line 0 keeps the colour map's.
    const auto want = [&](int x, int y) {
        const uint32_t v = index(x, y);
        return y < 1 ? colours[v] : from_st(words(y < 3 ? 1 : 3)[v]);
    };
    const bytes header = bmhd({.w = w, .h = h, .planes = 4, .compression = 1});
    const bytes body = chunk("BODY", byterun1_rows(planar(w, h, 4, index), size_t(plane_row_size(w))));
    const bytes in_order = rast({{1, words(1)}, {3, words(3)}});
    bytes cut = form({header, cmap(colours), body, rast({{1, words(1)}}), chunk("ANNO", {'x'}),
                      rast({{3, words(3)}, {2, words(2)}})});
    cut.resize(cut.size() - 20);  // inside the second record of the last chunk
    const struct {
        const char* name;
        bytes file;
    } cases[] = {
        {"one chunk", form({header, cmap(colours), body, in_order})},
        {"records out of order, past the picture, cut short; a chunk between",
         form({header, cmap(colours), body, chunk("ANNO", {'a', 'b', 'c'}),
               rast({{99, words(9)}, {3, words(3)}}), rast({{1, words(1)}}, 10)})},
        {"a file that ends inside a chunk", cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("file.iff", c.file);
        const run_result from_file = run({"file.iff"});
        EXPECT_EQ(from_file.status, 0) << from_file.err;
        EXPECT_TRUE(same_bytes(read_file(dir / "file.iff.bmp"), bmp_of(w, h, want)));
        if (windows_program()) continue;
        ASSERT_EQ(::mkfifo((dir / "pipe.iff").c_str(), 0644), 0);
        std::thread feed([&] { write_file(dir / "pipe.iff", c.file); });
        const run_result piped = run({"pipe.iff"});
        feed.join();
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_TRUE(same_bytes(read_file(dir / "pipe.iff.bmp"), bmp_of(w, h, want)));
        fs::remove(dir / "pipe.iff");
    }
}

// Converts `file` by name and through a pipe and expects `want`, and the
// report the same either way.
class pictures_both_ways : public program {
  protected:
    void expect_picture(const bytes& file, int w, int h, const std::function<colour(int, int)>& want) {
        put("in.iff", file);
        const run_result from_file = run({"in.iff"});
        EXPECT_EQ(from_file.status, 0) << from_file.err;
        EXPECT_TRUE(same_bytes(read_file(dir / "in.iff.bmp"), bmp_of(w, h, want)));
        fs::remove(dir / "in.iff");
        fs::remove(dir / "in.iff.bmp");
        if (windows_program()) return;
        ASSERT_EQ(::mkfifo((dir / "in.iff").c_str(), 0644), 0);
        std::thread feed([&] { write_file(dir / "in.iff", file); });
        const run_result piped = run({"in.iff"});
        feed.join();
        EXPECT_EQ(piped.out, from_file.out);
        EXPECT_TRUE(same_bytes(read_file(dir / "in.iff.bmp"), bmp_of(w, h, want)));
        fs::remove(dir / "in.iff");
        fs::remove(dir / "in.iff.bmp");
    }
};

// RAST beside the other colour rules: its palettes replace a SHAM or PCHG
// chunk's changes (from line 0 on) in pictures of 1 to 8 planes, and are
// passed over in HAM pictures (whose own colour changes still apply), in
// pictures of more than 8 planes and in true colour; the same from a file
// and through a pipe.
TEST_F(pictures_both_ways, atari_st_palettes_apply_only_to_pictures_of_up_to_8_planes_without_ham) {
    const int w = 16, h = 5;
    const std::vector<colour> colours = ramp(16);
    const auto index = [](int x, int y) { return static_cast<uint32_t>(x + 3 * y) % 16; };
    const auto words = [](int k) {
        std::vector<uint16_t> out;
        for (int i = 0; i < 16; ++i) out.push_back(st_word(i, 15 - k, (k * 7 + i) % 16));
        return out;
    };
    const bytes behind = rast({{1, words(1)}, {3, words(3)}});
    const auto applied = [&](int x, int y) {
        const uint32_t v = index(x, y);
        return y < 1 ? colours[v] : from_st(words(y < 3 ? 1 : 3)[v]);
    };
    const auto mapped = [&](int x, int y) { return colours[index(x, y)]; };
    std::vector<std::vector<uint16_t>> sham_lines(h, std::vector<uint16_t>(16, orgb(15, 15, 0)));
    const bytes pchg = pchg_small(0, {{{small_change(2, orgb(15, 0, 0))}, {}}});
    // HAM6: colour 1 of the palette, then red 15; with the PCHG, colour 1
    // is 10, 20, 30 from line 2 on.
    const auto ham_value = [](int x, int) { return x == 0 ? 0x01u : 0x2Fu; };
    const auto ham_colour = [&](bool changed) {
        return [&, changed](int x, int y) {
            const colour base = changed && y >= 2 ? colour{10, 20, 30} : colours[1];
            return x == 0 ? base : colour{255, base.g, base.b};
        };
    };
    const struct {
        const char* name;
        std::vector<bytes> before_body;
        int planes;
        std::function<uint64_t(int, int)> value;
        std::function<colour(int, int)> want;
    } cases[] = {
        {"beside SHAM", {cmap(colours), line_colours("SHAM", sham_lines)}, 4, index, applied},
        {"beside PCHG", {pchg, cmap(colours)}, 4, index, applied},
        {"on 8 planes", {cmap(colours)}, 8, index, applied},
        {"on 9 planes", {cmap(colours)}, 9, index, mapped},
        {"on HAM6", {camg(0x800), cmap(colours)}, 6, ham_value, ham_colour(false)},
        {"on HAM6 beside PCHG",
         {camg(0x800), cmap(colours), pchg_big(2, {{{1, {10, 20, 30}}}})},
         6,
         ham_value,
         ham_colour(true)},
        {"on 24 planes",
         {cmap(colours)},
         24,
         [](int x, int y) { return static_cast<uint64_t>(x * 5 + y * 40); },
         [](int x, int y) {
             return colour{static_cast<uint8_t>(x * 5 + y * 40), 0, 0};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bytes> chunks{bmhd({.w = w, .h = h, .planes = static_cast<uint8_t>(c.planes)})};
        append_all(chunks, c.before_body);
        chunks.push_back(chunk("BODY", planar(w, h, c.planes, c.value)));
        chunks.push_back(behind);
        expect_picture(form(chunks), w, h, c.want);
    }
}

// An Atari ST picture whose FORM ends at the end of its odd BODY and whose
// RAST chunks stand behind the FORM, straight after the BODY or after a pad
// byte: read from there to the end of the file, from a file and through a
// pipe. Anything else behind such a FORM, or RAST behind a FORM that takes
// the pad byte, is left alone.
TEST_F(program, reads_atari_st_palettes_behind_a_form_that_ends_at_an_odd_body) {
    const int w = 19, h = 5;
    const std::vector<colour> colours = ramp(16);
    const auto index = [](int x, int y) { return static_cast<uint32_t>(x + 3 * y) % 16; };
    const auto words = [](int k) {
        std::vector<uint16_t> out;
        for (int i = 0; i < 16; ++i) out.push_back(st_word(15 - i, (k * 3 + i) % 16, k));
        return out;
    };
    const auto applied = [&](int x, int y) {
        const uint32_t v = index(x, y);
        return y < 1 ? colours[v] : from_st(words(y < 3 ? 1 : 3)[v]);
    };
    const auto plain = [&](int x, int y) { return colours[index(x, y)]; };
    // A plain BODY of the planes and one byte more: odd.
    bytes planes = planar(w, h, 4, index);
    planes.push_back(0x42);
    const auto form_to_body = [&](bool with_pad) {
        bytes f = form({bmhd({.w = w, .h = h, .planes = 4}), cmap(colours), raw_chunk("BODY", 81, planes)});
        if (with_pad) {
            f.push_back(0);
            f[7] = static_cast<uint8_t>(f[7] + 1);
        }
        return f;
    };
    const bytes behind = [&] {
        bytes b = rast({{1, words(1)}});
        append(b, chunk("ANNO", {'x'}));
        append(b, rast({{3, words(3)}}));
        return b;
    }();
    const auto file = [&](bool form_pad, const bytes& gap, const bytes& after) {
        bytes f = form_to_body(form_pad);
        append(f, gap);
        append(f, after);
        return f;
    };
    const struct {
        const char* name;
        bytes file;
        std::function<colour(int, int)> want;
    } cases[] = {
        {"straight after the BODY", file(false, {}, behind), applied},
        {"after a pad byte", file(false, {0}, behind), applied},
        {"another chunk behind the FORM", file(false, {}, chunk("ANNO", {'a', 'b'})), plain},
        {"two bytes between", file(false, {0, 0}, behind), plain},
        {"a FORM that takes the pad byte", file(true, {}, behind), plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("in.iff", c.file);
        const run_result from_file = run({"in.iff"});
        EXPECT_EQ(from_file.status, 0) << from_file.err;
        EXPECT_TRUE(same_bytes(read_file(dir / "in.iff.bmp"), bmp_of(w, h, c.want)));
        fs::remove(dir / "in.iff");
        fs::remove(dir / "in.iff.bmp");
        if (windows_program()) continue;
        ASSERT_EQ(::mkfifo((dir / "in.iff").c_str(), 0644), 0);
        std::thread feed([&] { write_file(dir / "in.iff", c.file); });
        const run_result piped = run({"in.iff"});
        feed.join();
        EXPECT_EQ(piped.out, from_file.out);
        EXPECT_TRUE(same_bytes(read_file(dir / "in.iff.bmp"), bmp_of(w, h, c.want)));
        fs::remove(dir / "in.iff");
    }
}

// RAST behind a BODY that comes through a pipe: the BODY is held, so that
// what stands behind it can be read first, where it is at most 2 MiB (in
// memory and beyond that in the temporary folder, or all in memory where
// that takes no file), and the picture is the one read from a file; behind
// a larger piped BODY, which streams, the RAST chunk is not applied.
TEST_F(program, a_piped_body_of_up_to_2_mib_is_held_to_read_rast_behind_it) {
    if (windows_program()) GTEST_SKIP() << "named pipes are POSIX's";
    const int w = 256, h = 16384, planes = 4;  // planes of exactly 2 MiB
    const auto index = [](int x, int y) { return static_cast<uint32_t>(x / 16 + y) % 16; };
    std::vector<uint16_t> words;
    for (int i = 0; i < 16; ++i) words.push_back(st_word(15 - i, i, 7));
    const bytes planar_image = planar(w, h, planes, index);
    ASSERT_EQ(planar_image.size(), size_t{2} << 20);
    const auto file_of = [&](size_t extra, bool with_rast) {
        bytes body = planar_image;
        body.resize(body.size() + extra, 0x33);
        std::vector<bytes> chunks{bmhd({.w = w, .h = h, .planes = planes}), cmap(ramp(16)), chunk("BODY", body)};
        if (with_rast) chunks.push_back(rast({{1, words}, {h / 2, words}}));
        return form(chunks);
    };
    const auto convert = [&](const bytes& file, bool piped, const run_options& options = {}) {
        fs::remove(dir / "in.iff");
        fs::remove(dir / "in.iff.bmp");
        std::thread feed;
        if (piped) {
            EXPECT_EQ(::mkfifo((dir / "in.iff").c_str(), 0644), 0);
            feed = std::thread([&] { write_file(dir / "in.iff", file); });
        } else {
            put("in.iff", file);
        }
        const run_result r = run({"in.iff"}, options);
        if (feed.joinable()) feed.join();
        EXPECT_EQ(r.status, 0) << r.err;
        return std::pair{r.out, read_file(dir / "in.iff.bmp")};
    };
    const run_options no_temporary_folder{.environment = {{"TMPDIR", dir / "missing"}}};
    const struct {
        const char* name;
        size_t extra;  // BODY bytes beyond the planes
        run_options options;
        bool applied;  // whether the pipe gives the file's picture
    } cases[] = {
        {"a BODY of 2 MiB", 0, {}, true},
        {"a BODY of 2 MiB, no temporary folder", 0, no_temporary_folder, true},
        {"a BODY of 2 MiB and 2 bytes", 2, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = file_of(c.extra, true);
        const auto from_file = convert(file, false);
        const auto without_rast = convert(file_of(c.extra, false), false);
        ASSERT_FALSE(same_bytes(from_file.second, without_rast.second)) << "RAST must change the picture";
        const auto piped = convert(file, true, c.options);
        EXPECT_EQ(piped.first, from_file.first);
        EXPECT_TRUE(same_bytes(piped.second, c.applied ? from_file.second : without_rast.second));
    }
}

// --- Pictures made for the DCTV and HAM-E video boxes -----------------------

class video_box_pictures : public pictures_both_ways {};

const colour black{0, 0, 0}, white{255, 255, 255};

// DCTV rows of 256 pixels worked out by hand. A row of code F everywhere
// is samples of 255 (the last pixel's sample 0). With no chroma above, in
// phase 0 (row A), at x = 0: luma (0 + 255) / 2 = 127 -> (127 - 64) * 8 / 5
// = 100, chroma 255 / 4 = 63, negated: V = -63, U = 0, so red 100 - 114 ->
// 0, green 100 + 58 = 158, blue 100, for pixels 0 and 1; at x = 2: luma
// 255, chroma (255 - 510) / 4 = -63, so red 141, green and blue 255; from
// x = 4 on the chroma is 0: white.
colour dctv_row_a(int x) {
    return x < 2 ? colour{0, 158, 100} : x < 4 ? colour{141, 255, 255} : white;
}

// Phase 1 below row A (U this row's chroma, V row A's): pixel 0 black; x =
// 1: luma 100, U = 63, V = -63: red 0, green 100 + 18 = 118, blue 100 + 203
// -> 255; x = 3: U = 63, V = -63, luma 255: 141, 255, 255; then white; x =
// 255 (sample 0): luma 100, U = 63, V = 0: 100, 100 - 39 = 61, 255.
colour dctv_row_b(int x, int w = 256) {
    return x == 0      ? black
           : x < 3     ? colour{0, 118, 255}
           : x < 5     ? colour{141, 255, 255}
           : x < w - 1 ? white
                       : colour{100, 61, 255};
}

// Phase 1 below a row of zero samples (V = 0): x = 1: 100, 61, 255; x = 3:
// luma 255, U = 63: 255, 216, 255; then white, and x = 255 as in row B.
colour dctv_row_c(int x) {
    return x == 0    ? black
           : x < 3   ? colour{100, 61, 255}
           : x < 5   ? colour{255, 216, 255}
           : x < 255 ? white
                     : colour{100, 61, 255};
}

// An interlaced picture (two signature rows, its rows in two fields, each
// row's chroma from the row above of its field) through a colour map whose
// indices are not the codes, and one not interlaced (hires, one signature
// row) of 2 planes. The signature rows are black; the size stays.
TEST_F(video_box_pictures, dctv_pictures_show_the_box_decoding) {
    const auto kind = video_box_kind::dctv;
    std::vector<colour> shuffled;
    for (int i = 0; i < 16; ++i) shuffled.push_back(box_colour(15 - i, kind, static_cast<uint8_t>(37 * i)));
    // Rows below the signature: F, zeros, F, F.
    const auto interlaced_data = [](int, int y) { return y == 1 ? 0 : 15; };
    const bytes interlaced =
        form({bmhd({.w = 256, .h = 6, .planes = 4, .compression = 1}), camg(0x8004), cmap(shuffled),
              chunk("BODY", byterun1_rows(
                                box_planar(256, 6, 4, shuffled, kind, dctv_codes(2, interlaced_data)), 32))});
    expect_picture(interlaced, 256, 6, [](int x, int y) {
        const colour rows[] = {black, black, dctv_row_a(x), black, dctv_row_b(x), dctv_row_c(x)};
        return rows[y];
    });

    const std::vector<colour> two = {box_colour(0, kind), box_colour(8, kind, 0x33), box_colour(15, kind),
                                     box_colour(8, kind)};
    const bytes hires =
        form({bmhd({.w = 256, .h = 3, .planes = 2}), camg(0x8000), cmap(two),
              chunk("BODY", box_planar(256, 3, 2, two, kind, dctv_codes(1, [](int, int) { return 15; })))});
    expect_picture(hires, 256, 3, [](int x, int y) {
        const colour rows[] = {black, dctv_row_a(x), dctv_row_b(x)};
        return rows[y];
    });
}

// Phase 0 below a phase-1 row of code F (U from its chroma, V this row's):
// x = 0: U = 63, V = -63, luma 100: 0, 118, 255; x = 2: luma 255: 141,
// 255, 255; then white; the last sample (x = w - 2) below the phase-1 row's
// last, whose sample was 0: U = 63, V = 0, luma 255: 255, 216, 255.
colour dctv_row_d(int x, int w) {
    return x < 2       ? colour{0, 118, 255}
           : x < 4     ? colour{141, 255, 255}
           : x < w - 2 ? white
                       : colour{255, 216, 255};
}

// Large enough that bands are converted on both threads: each band from
// the chroma the rows above it left, in a picture of code F throughout
// whose rows, in pairs of fields, go A, B, D, B, D ...
TEST_F(video_box_pictures, dctv_bands_survive_the_threads) {
    const int w = 2048, h = 400;
    const auto kind = video_box_kind::dctv;
    const std::vector<colour> colours = {box_colour(0, kind), box_colour(8, kind), box_colour(15, kind)};
    const bytes file = form(
        {bmhd({.w = w, .h = h, .planes = 2, .compression = 1}), camg(0x8004), cmap(colours),
         chunk("BODY",
               byterun1_rows(box_planar(w, h, 2, colours, kind, dctv_codes(2, [](int, int) { return 15; })),
                             size_t(plane_row_size(w))))});
    expect_picture(file, w, h, [](int x, int y) {
        if (y < 2) return black;
        const int pair = (y - 2) / 2;
        return pair == 0 ? dctv_row_a(x) : pair % 2 ? dctv_row_b(x, w) : dctv_row_d(x, w);
    });
}

std::vector<colour> some_colours(int seed) {
    std::vector<colour> c;
    for (int i = 0; i < 64; ++i)
        c.push_back({static_cast<uint8_t>(i * 4 + seed), static_cast<uint8_t>(255 - i * 3 - seed),
                     static_cast<uint8_t>(i * 2 + 1 + seed)});
    return c;
}

// Each HAM-E byte is two pixels. REG mode, not interlaced: every row uses
// the one set of registers, a palette line below the first rows fills the
// next 64, and registers not loaded are black. HAM-E mode, interlaced: a
// set of registers for each field, components set to 6 bits, banks of 64
// chosen within a row and reset at the next. Palette lines are black rows.
TEST_F(video_box_pictures, ham_e_pictures_show_the_box_decoding) {
    const auto kind = video_box_kind::hame;
    std::vector<colour> codes_as_indices;
    for (int i = 0; i < 16; ++i) codes_as_indices.push_back(box_colour(i, kind, static_cast<uint8_t>(i * 5)));
    const int w = 400;
    const auto picture = [&](uint32_t mode, const std::vector<bytes>& rows) {
        const int h = static_cast<int>(rows.size());
        return form({bmhd({.w = w, .h = static_cast<uint16_t>(h), .planes = 4, .compression = 1}), camg(mode),
                     cmap(codes_as_indices),
                     chunk("BODY", byterun1_rows(
                                       box_planar(w, h, 4, codes_as_indices, kind, hame_codes(rows)), 50))});
    };
    const std::vector<colour> p0 = some_colours(0), p1 = some_colours(1), p2 = some_colours(2);
    const auto pairs = [](const std::vector<colour>& shown, colour rest) {
        return [shown, rest](int x) {
            return static_cast<size_t>(x / 2) < shown.size() ? shown[static_cast<size_t>(x / 2)] : rest;
        };
    };

    const bytes reg = picture(
        0x8000, {hame_palette_line(0x14, p0), {0, 1, 63, 64, 200}, hame_palette_line(0x14, p1), {64, 65, 1}});
    const auto reg_row1 = pairs({p0[0], p0[1], p0[63], black, black}, p0[0]);
    const auto reg_row3 = pairs({p1[0], p1[1], p0[1]}, p0[0]);
    expect_picture(reg, w, 4, [&](int x, int y) {
        return y == 1 ? reg_row1(x) : y == 3 ? reg_row3(x) : black;
    });

    const colour c5 = p0[5];
    const bytes ham = picture(0x8004, {hame_palette_line(0x18, p0),
                                       hame_palette_line(0x18, p1),
                                       {5, 0x40 | 10, 0x80 | 20, 0xC0 | 63, 61, 3, 60, 3},
                                       {5},
                                       hame_palette_line(0x18, p2),
                                       {5},
                                       {61, 3, 60, 3}});
    const auto ham_row2 = pairs(
        {c5, {c5.r, c5.g, 40}, {80, c5.g, 40}, {80, 252, 40}, {80, 252, 40}, black, black, p0[3]}, p0[0]);
    const auto ham_row3 = pairs({p1[5]}, p1[0]);
    const auto ham_row6 = pairs({black, p2[3], p2[3], p0[3]}, p0[0]);
    expect_picture(ham, w, 7, [&](int x, int y) {
        switch (y) {
            case 2: return ham_row2(x);
            case 3:
            case 5: return ham_row3(x);
            case 6: return ham_row6(x);
            default: return black;
        }
    });
}

// A palette line far down a picture large enough for both threads: the
// rows below it, in later bands, take its registers; those above show the
// registers it fills black.
TEST_F(video_box_pictures, ham_e_palette_lines_reach_later_bands_on_both_threads) {
    const int w = 2048, h = 400, later = 300;
    const auto kind = video_box_kind::hame;
    std::vector<colour> colours;
    for (int i = 0; i < 16; ++i) colours.push_back(box_colour(i, kind));
    const std::vector<colour> p0 = some_colours(0), p1 = some_colours(1);
    const auto image = [](int y) {
        bytes row;
        for (int k = 0; k < 1024; ++k) row.push_back(static_cast<uint8_t>((k % 2 ? 64 : 0) + (k + y) % 64));
        return row;
    };
    std::vector<bytes> rows;
    for (int y = 0; y < h; ++y)
        rows.push_back(y == 0       ? hame_palette_line(0x14, p0)
                       : y == later ? hame_palette_line(0x14, p1)
                                    : image(y));
    const bytes file =
        form({bmhd({.w = w, .h = h, .planes = 4, .compression = 1}), camg(0x8000), cmap(colours),
              chunk("BODY", byterun1_rows(box_planar(w, h, 4, colours, kind, hame_codes(rows)),
                                          size_t(plane_row_size(w))))});
    expect_picture(file, w, h, [&](int x, int y) {
        if (y == 0 || y == later) return black;
        const int k = x / 2;
        const size_t v = static_cast<size_t>((k + y) % 64);
        return k % 2 == 0 ? p0[v] : y > later ? p1[v] : black;
    });
}

// One bit off either signature, or a screen the boxes did not show, and
// the picture converts as any other: through its colour map.
TEST_F(video_box_pictures, near_misses_convert_as_any_other_picture) {
    const auto dctv = video_box_kind::dctv;
    const auto hame = video_box_kind::hame;
    std::vector<colour> dctv_colours, hame_colours;
    for (int i = 0; i < 16; ++i) {
        dctv_colours.push_back(box_colour(i, dctv, static_cast<uint8_t>(i * 9)));
        hame_colours.push_back(box_colour(i, hame, static_cast<uint8_t>(i * 9)));
    }
    const auto data = [](int x, int y) { return (x * 7 + y * 3) % 16; };
    const auto dctv_picture = [&](uint32_t mode, uint8_t x_aspect, const std::function<int(int, int)>& code) {
        bytes header = bmhd({.w = 256, .h = 4, .planes = 4});
        header[22] = x_aspect;
        std::vector<bytes> chunks{header, cmap(dctv_colours)};
        if (mode) chunks.push_back(camg(mode));  // else the aspect tells the screen
        chunks.push_back(chunk("BODY", box_planar(256, 4, 4, dctv_colours, dctv, code)));
        return form(chunks);
    };
    // The I bit of pixel 100 flipped in row `row`.
    const auto off_by_one = [&](int signature_rows, int row) {
        const auto code = dctv_codes(signature_rows, data);
        return [code, row](int x, int y) { return y == row && x == 100 ? code(x, y) ^ 8 : code(x, y); };
    };
    const auto hame_picture = [&](bytes first_row) {
        return form(
            {bmhd({.w = 400, .h = 2, .planes = 4}), cmap(hame_colours),
             chunk("BODY", box_planar(400, 2, 4, hame_colours, hame, hame_codes({first_row, {1, 2, 3}})))});
    };
    bytes cookie_off = hame_palette_line(0x14, some_colours(0)), mode_off = cookie_off;
    cookie_off[3] ^= 1;
    mode_off[7] ^= 1;
    const struct {
        const char* name;
        bytes file;
        int w, h;
        video_box_kind box;
        std::function<int(int, int)> code;
    } cases[] = {
        {"DCTV signature one bit off", dctv_picture(0x8000, 10, off_by_one(1, 0)), 256, 4, dctv,
         off_by_one(1, 0)},
        {"DCTV second signature row one bit off", dctv_picture(0x8004, 10, off_by_one(2, 1)), 256, 4, dctv,
         off_by_one(2, 1)},
        {"DCTV pixels three times as wide as high", dctv_picture(0, 33, dctv_codes(2, data)), 256, 4, dctv,
         dctv_codes(2, data)},
        {"HAM-E cookie one bit off", hame_picture(cookie_off), 400, 2, hame,
         hame_codes({cookie_off, {1, 2, 3}})},
        {"HAM-E mode one bit off", hame_picture(mode_off), 400, 2, hame, hame_codes({mode_off, {1, 2, 3}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<colour>& colours = c.box == dctv ? dctv_colours : hame_colours;
        const std::vector<uint32_t> index_of = box_indices(colours, c.box);
        expect_picture(c.file, c.w, c.h,
                       [&](int x, int y) { return colours[index_of[static_cast<size_t>(c.code(x, y))]]; });
    }
}

// A six-plane picture saved without a display mode and with 32 colours was
// shown by the Amiga as Extra-Half-Brite; with a mode, or with 16 or 64
// colours, it stays as it was.
TEST_F(program, six_planes_without_a_mode_and_32_colours_are_half_bright) {
    const auto index = [](int x, int y) { return static_cast<uint32_t>(x * 5 + y) % 64; };
    const auto shown = [&](const std::vector<colour>& colours, bool halved) {
        return [&colours, halved, index](int x, int y) {
            const uint32_t v = index(x, y);
            if (v < colours.size()) return colours[v];
            return halved && v < 64 ? half_bright(colours, v) : colour{0, 0, 0};
        };
    };
    const std::vector<colour> c16 = ramp(16), c32 = ramp(32), c64 = ramp(64);
    const bytes header = bmhd({.w = 13, .h = 5, .planes = 6, .compression = 1});
    const bytes body = chunk("BODY", byterun1_rows(planar(13, 5, 6, index), 2));
    const struct {
        const char* name;
        bytes file;
        std::function<colour(int, int)> want;
    } cases[] = {
        {"no mode, 32 colours", form({header, cmap(c32), body}), shown(c32, true)},
        {"a mode without half-bright", form({header, camg(0), cmap(c32), body}), shown(c32, false)},
        {"no mode, 64 colours", form({header, cmap(c64), body}), shown(c64, false)},
        {"no mode, 16 colours", form({header, cmap(c16), body}), shown(c16, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("in.iff", c.file);
        const run_result r = run({"in.iff"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(read_file(dir / "in.iff.bmp"), bmp_of(13, 5, c.want)));
    }
}

// Large enough that bands are converted on both threads, each from the
// palette its first row starts with: a register that changes on every line.
TEST_F(program, colours_that_change_on_every_line_survive_the_threads) {
    const int w = 1024, h = 1024;
    std::vector<small_line> lines(h);
    for (int y = 0; y < h; ++y)
        lines[static_cast<size_t>(y)].low = {small_change(1, static_cast<uint16_t>(y % 4096))};
    const auto value = [](int x, int) { return static_cast<uint32_t>(x % 4); };
    const bytes file =
        form({bmhd({.w = w, .h = h, .planes = 2, .compression = 1}), cmap(ramp(4)), pchg_small(0, lines),
              chunk("BODY", byterun1_rows(planar(w, h, 2, value), 128))});
    put("in.iff", file);
    const run_result r = run({"in.iff"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(dir / "in.iff.bmp"), bmp_of(w, h, [&](int x, int y) {
                               return x % 4 == 1 ? from_orgb(static_cast<uint16_t>(y % 4096))
                                                 : ramp(4)[static_cast<size_t>(x % 4)];
                           })));
}

TEST_F(program, writes_headers_and_filler_for_any_size) {
    const struct {
        uint16_t w, h;
        size_t length;
    } cases[] = {{1, 1, 58}, {4, 2, 54 + 12 * 2}, {5, 2, 54 + 16 * 2}, {0, 3, 54 + 4 * 3}, {7, 0, 54}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        ilbm_picture sample{.header = {.w = c.w, .h = c.h, .planes = 1},
                            .colours = {{200, 100, 50}, {1, 2, 3}}};
        sample.planes = planar(c.w, c.h, 1, [](int, int) { return 1u; });
        put("in.iff", ilbm(sample));
        ASSERT_EQ(run({"in.iff"}).status, 0);
        const bytes out = read_file(dir / "in.iff.bmp");
        EXPECT_EQ(out.size(), c.length);
        EXPECT_TRUE(same_bytes(out, bmp_of(c.w, c.h, [](int, int) { return colour{1, 2, 3}; })));
    }
}

TEST_F(program, names_the_output_after_the_input_and_replaces_an_old_one) {
    ilbm_picture sample{.header = {.w = 2, .h = 1, .planes = 1}, .colours = {{9, 9, 9}, {1, 2, 3}}};
    sample.planes = planar(2, 1, 1, [](int x, int) { return static_cast<uint32_t>(x); });
    fs::create_directory(dir.path() / "sub dir");
    const struct {
        std::string input, output;
    } cases[] = {{"pic", "pic.bmp"},
                 {"pic.bmp", "pic.bmp.bmp"},
                 {"sub dir/pic.iff", "sub dir/pic.iff.bmp"},
                 {"\xc3\x96lbild \xc3\xa9t\xc3\xa9.iff", "\xc3\x96lbild \xc3\xa9t\xc3\xa9.iff.bmp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        put(c.input, ilbm(sample));
        put(c.output, bytes(1000, 0xEE));
        const run_result r = run({c.input});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("\nSaving as " + c.output + "...\n"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(dir / c.output).size(), 62u);
        EXPECT_EQ(read_file(dir / c.input), ilbm(sample));
    }
}

TEST_F(program, reports_output_it_cannot_open_or_write) {
    ilbm_picture small{.header = {.w = 3, .h = 2, .planes = 1}, .colours = {{9, 9, 9}, {1, 2, 3}}};
    small.planes = planar(3, 2, 1, [](int x, int) { return static_cast<uint32_t>(x & 1); });
    ilbm_picture large{.header = {.w = 1024, .h = 64, .planes = 1, .compression = 1}};
    large.planes = planar(1024, 64, 1, [](int x, int) { return static_cast<uint32_t>(x & 1); });
    put("small.iff", ilbm(small));
    put("large.iff", ilbm(large));

    fs::create_directory(dir.path() / "small.iff.bmp");
    run_result r = run({"small.iff"});
    EXPECT_TRUE(r.out.ends_with("Not compressed!\n")) << r.out;
    EXPECT_EQ(
        without_line_number(r.err),
        std::string("\nsystem_error@console_io.cpp(N): Cannot open file `small.iff.bmp' in mode `wb' (") +
            (windows_program() ? "Permission denied" : "Is a directory") + ")\n");
    EXPECT_EQ(r.status, 1);
    fs::remove(dir.path() / "small.iff.bmp");
    // wine writes to /dev/full without an error, so the failed writes can
    // only be shown by the native program.
    if (windows_program()) GTEST_SKIP() << "no device that refuses writes under wine";

    // Writes under the name bypass the stream's buffer, so the count is what
    // the device took: nothing, from the first header on.
    for (const char* name : {"small.iff", "large.iff"}) {
        SCOPED_TRACE(name);
        fs::create_symlink("/dev/full", dir.path() / (std::string(name) + ".bmp"));
        r = run({name});
        EXPECT_TRUE(r.out.ends_with(std::string("Saving as ") + name + ".bmp...\n")) << r.out;
        EXPECT_EQ(without_line_number(r.err),
                  std::string("\nsystem_error@console_io.cpp(N): Wrote 0 instead of 1 objects of type "
                              "my_bmp_header to file `") +
                      name + ".bmp' (No space left on device)\n");
        EXPECT_EQ(r.status, 1);
    }
}

// --- The output file ----------------------------------------------------------------

// A picture large enough that its rows are written by a second thread while
// the next are converted, and one small enough to be written as it comes.
struct sized_picture {
    const char* name;
    ilbm_picture sample;
};

std::vector<sized_picture> output_pictures() {
    const std::vector<colour> colours = ramp(32);
    const auto index = [](int x, int y) { return static_cast<uint64_t>(x * 3 + y * 5 + x * y) % 32; };
    ilbm_picture large{.header = {.w = 1003, .h = 1001, .planes = 5, .compression = 1}, .colours = colours};
    large.planes = planar(1003, 1001, 5, index);
    ilbm_picture small{.header = {.w = 301, .h = 23, .planes = 5}, .colours = colours};
    small.planes = planar(301, 23, 5, index);
    return {{"large", large}, {"small", small}};
}

bytes bmp_of(const ilbm_picture& p) {
    return bmp_of(p.header.w, p.header.h,
                  [&](int x, int y) { return p.colours[static_cast<size_t>(x * 3 + y * 5 + x * y) % 32]; });
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct stat status_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

bool has_partial_file(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".partial-") != std::string::npos) return true;
    return false;
}

// Whether process `pid` has a file open in `folder` (an unnamed one among
// them, which shows as "folder/#inode (deleted)"), other than the input.
bool has_file_open_in(pid_t pid, const fs::path& folder) {
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        const fs::path target = fs::read_symlink(e.path(), ignored);
        if (target.parent_path() == folder && target.filename() != "in.iff") return true;
    }
    return false;
}

// Where the rows go through a temporary file (Windows, and systems without
// unnamed files), a program ended in the middle of a picture leaves neither
// it nor an output; one that ends well leaves only the output, in the file
// that stood under its name.
TEST_F(program, leaves_no_temporary_file_however_it_ends) {
    const int w = 4096, h = 2048;
    put("in.iff",
        form({bmhd({.w = w, .h = h, .planes = 8, .compression = 1}), cmap(ramp(256)),
              chunk("BODY", byterun1_rows(planar(w, h, 8, [](int x, int y) { return uint32_t(x ^ y) & 255; }),
                                          size_t(plane_row_size(w))))}));
    put("in.iff.bmp", bytes(100, 0xEE));
    const run_result r = run({"in.iff"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "in.iff.bmp").size(), 54u + size_t(w) * 3 * h);
    EXPECT_FALSE(has_partial_file(dir.path()));
    fs::remove(dir / "in.iff.bmp");

    // A name it cannot open: the run fails after the picture, and the
    // temporary file goes with it.
    fs::create_directory(dir / "in.iff.bmp");
    EXPECT_EQ(run({"in.iff"}).status, 1);
    EXPECT_FALSE(has_partial_file(dir.path()));
    fs::remove(dir / "in.iff.bmp");

    // Started as a user would and ended in the middle of the picture:
    // SIGTERM for the native program, its input coming through a named
    // pipe held open half-way through the BODY, once it has its unnamed
    // file open; SIGKILL for wine, which no program can catch, once its
    // temporary file shows.
    const bytes whole = read_file(dir / "in.iff");
    const bool piped = !windows_program();
    if (piped) {
        fs::remove(dir / "in.iff");
        ASSERT_EQ(::mkfifo((dir / "in.iff").c_str(), 0644), 0);
    }
    const auto was = ::signal(SIGPIPE, SIG_IGN);
    const pid_t child = start_tarnwick(dir.path(), {"in.iff"});
    const int feed = piped ? ::open((dir / "in.iff").c_str(), O_WRONLY) : -1;
    for (size_t done = 0; piped && done < whole.size() / 2;) {
        const ssize_t wrote = ::write(feed, whole.data() + done, whole.size() / 2 - done);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    bool seen = false;
    for (int waited = 0; waited < 20000 && !seen; waited += 2) {
        seen = piped ? has_file_open_in(child, dir.path()) : has_partial_file(dir.path());
        if (!seen) ::usleep(2000);
    }
    EXPECT_TRUE(seen) << "no file of the picture's own was made";
    ::kill(-child, piped ? SIGTERM : SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (feed >= 0) ::close(feed);
    ::signal(SIGPIPE, was);
    // wine's server closes a killed program's files a moment later.
    for (int waited = 0; waited < 5000 && has_partial_file(dir.path()); waited += 50) ::usleep(50000);
    EXPECT_FALSE(has_partial_file(dir.path()));
    EXPECT_TRUE(WIFSIGNALED(status)) << "the picture was done before the signal";
    EXPECT_FALSE(fs::exists(dir / "in.iff.bmp")) << "a picture ended early has no output";
}

// Whatever stands under the output's name, the picture ends up where a
// program that opens the name for writing would put it, and an existing
// file keeps its inode, mode and links.
TEST_F(program, writes_through_whatever_stands_under_the_output_name) {
    if (windows_program()) GTEST_SKIP() << "links are the POSIX file system's";
    for (const sized_picture& p : output_pictures()) {
        SCOPED_TRACE(p.name);
        const bytes want = bmp_of(p.sample);

        put("new.iff", ilbm(p.sample));
        EXPECT_EQ(run({"new.iff"}).status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "new.iff.bmp"), want));

        put("old.iff", ilbm(p.sample));
        put("old.iff.bmp", bytes(100000, 0xEE));
        ::chmod((dir / "old.iff.bmp").c_str(), 0640);
        fs::create_hard_link(dir / "old.iff.bmp", dir / "other link");
        const struct stat before = status_of(dir / "old.iff.bmp");
        run_result r = run({"old.iff"});
        EXPECT_EQ(r.status, 0) << r.err;
        const struct stat after = status_of(dir / "old.iff.bmp");
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_TRUE(same_bytes(read_file(dir / "other link"), want));

        put("dangling.iff", ilbm(p.sample));
        fs::create_symlink("target.bmp", dir.path() / "dangling.iff.bmp");
        EXPECT_EQ(run({"dangling.iff"}).status, 0);
        EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling.iff.bmp"));
        EXPECT_TRUE(same_bytes(read_file(dir / "target.bmp"), want));

        // The input is read to its end before the name is opened, so that
        // a name that leads back to it ends up holding the picture.
        put("self.iff", ilbm(p.sample));
        fs::create_symlink("self.iff", dir.path() / "self.iff.bmp");
        r = run({"self.iff"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with("Saving as self.iff.bmp...\n")) << r.out;
        EXPECT_TRUE(same_bytes(read_file(dir / "self.iff"), want));

        put("folder.iff", ilbm(p.sample));
        fs::create_directory(dir.path() / "folder.iff.bmp");
        r = run({"folder.iff"});
        EXPECT_FALSE(r.out.ends_with("...\n")) << r.out;
        EXPECT_EQ(without_line_number(r.err),
                  "\nsystem_error@console_io.cpp(N): Cannot open file `folder.iff.bmp' in mode `wb' (Is a "
                  "directory)\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(is_directory(dir / "folder.iff.bmp"));
        EXPECT_TRUE(fs::is_empty(dir.path() / "folder.iff.bmp"));

        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    }
}

// A file size limit (`ulimit -f`) is no lack of space: writing past it
// fails, with SIGXFSZ ignored or at its default, and the name is not
// touched, whether or not a file stands there.
TEST_F(program, a_file_size_limit_leaves_the_name_untouched) {
    if (windows_program()) GTEST_SKIP() << "file size limits are POSIX's";
    for (const sized_picture& p : output_pictures()) {
        const bytes want = bmp_of(p.sample);
        put("in.iff", ilbm(p.sample));
        for (const bool ignored : {true, false})
            for (const bool existing : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << p.name << (ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ default")
                             << (existing ? ", an old output" : ", a new name"));
                if (existing) put("in.iff.bmp", bytes(1000, 0xEE));
                const run_result r =
                    run({"in.iff"}, {.file_size_limit = want.size() / 2, .size_signal_ignored = ignored});
                EXPECT_EQ(r.out.find("Saving as"), std::string::npos) << r.out;
                EXPECT_EQ(without_line_number(r.err),
                          "\nsystem_error@console_io.cpp(N): Wrote 0 instead of " +
                              std::to_string(want.size() - 54) +
                              " objects of type uint8_t to file `in.iff.bmp' (File too large)\n");
                EXPECT_EQ(r.status, 1);
                if (existing)
                    EXPECT_TRUE(same_bytes(read_file(dir / "in.iff.bmp"), bytes(1000, 0xEE)));
                else
                    EXPECT_FALSE(fs::exists(dir / "in.iff.bmp"));
                EXPECT_FALSE(has_partial_file(dir.path()));
                fs::remove(dir / "in.iff.bmp");
            }
    }
}

// However a run that replaces an existing output ends, the name holds the
// whole old picture or the whole new one, never a part: where the new file
// takes the old one's place in one step (a file with one name), and where
// the old file is written into (one with a second link), with signals held
// back meanwhile. Each kind of ending is tried at moments spread over the
// run. Only SIGKILL, which no program can answer, may leave a temporary
// file behind.
TEST_F(program, an_old_output_is_whole_old_or_whole_new_however_the_run_ends) {
    if (windows_program()) GTEST_SKIP() << "signals are POSIX's";
    const int w = 4096, h = 2048;
    const bytes picture =
        form({bmhd({.w = w, .h = h, .planes = 8, .compression = 1}), cmap(ramp(256)),
              chunk("BODY", byterun1_rows(planar(w, h, 8, [](int x, int y) { return uint32_t(x ^ y) & 255; }),
                                          size_t(plane_row_size(w))))});
    put("in.iff", picture);
    ASSERT_EQ(run({"in.iff"}).status, 0);
    const bytes want = read_file(dir / "in.iff.bmp");
    const bytes old(100000, 0xEE);
    // How long a whole run takes, replacing.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"in.iff"}).status, 0);
    const auto whole = std::chrono::steady_clock::now() - started;

    const struct {
        const char* name;
        int signal_number;
        bool second_link;
    } cases[] = {{"SIGTERM, one name", SIGTERM, false},
                 {"SIGINT, one name", SIGINT, false},
                 {"SIGQUIT, one name", SIGQUIT, false},
                 {"SIGKILL, one name", SIGKILL, false},
                 {"SIGTERM, a second link", SIGTERM, true}};
    constexpr int tries = 8;
    for (const auto& c : cases) {
        for (int t = 0; t <= tries; ++t) {
            SCOPED_TRACE(testing::Message() << c.name << ", at " << t << "/" << tries << " of the run");
            put("in.iff.bmp", old);
            if (c.second_link) fs::create_hard_link(dir / "in.iff.bmp", dir / "other link");
            const pid_t child = start_tarnwick(dir.path(), {"in.iff"});
            std::this_thread::sleep_for(whole * t / tries);
            ::kill(child, c.signal_number);
            int status = 0;
            ::waitpid(child, &status, 0);
            const bytes have = read_file(dir / "in.iff.bmp");
            EXPECT_TRUE(have == old || have == want) << "the name holds " << have.size() << " bytes";
            if (c.signal_number != SIGKILL) EXPECT_FALSE(has_partial_file(dir.path()));
            for (const auto& e : fs::directory_iterator(dir.path()))
                if (e.path().filename() != "in.iff") fs::remove(e.path());
        }
    }
}

// Whatever fails once the picture is done, an existing output is kept unless
// the whole-buffer way (the name opened with "wb", then written) would have
// replaced it, and the diagnostic says what reached the file.
TEST_F(program, failures_at_the_end_leave_what_writing_by_name_would) {
    if (windows_program()) GTEST_SKIP() << "mounts, groups and descriptors are POSIX's";
    const ilbm_picture large = output_pictures()[0].sample;
    const bytes picture = ilbm(large);
    const bytes want = bmp_of(large);
    put("in.iff", picture);
    const run_result normal = run({"in.iff"});
    ASSERT_EQ(normal.status, 0) << normal.err;

    {
        SCOPED_TRACE("a name with a backslash, beside a folder of that name with its own group");
        const std::string name = "sub\\in.iff";
        put(name, picture);
        fs::create_directory(dir / "sub");
        // Where the folder can be given another group, a file made in it
        // would take that group.
        const gid_t other = ::getegid() + 1;
        const bool other_group = ::chown((dir / "sub").c_str(), static_cast<uid_t>(-1), other) == 0 &&
                                 ::chmod((dir / "sub").c_str(), 02777) == 0;
        const run_result r = run({name});
        EXPECT_EQ(r.status, 0) << r.err;
        // Left: the picture beside the input, made there, not in `sub`.
        EXPECT_TRUE(same_bytes(read_file(dir / (name + ".bmp")), want));
        if (other_group) EXPECT_EQ(status_of(dir / (name + ".bmp")).st_gid, ::getegid());
        EXPECT_TRUE(fs::is_empty(dir / "sub"));
    }
    {
        SCOPED_TRACE("standard input and output closed");
        // A report that fills the stream's 4 KiB buffer just before its
        // last lines, so that the buffer is written out while the picture
        // is being written.
        const size_t before = normal.out.find("Uncompressed bytes");
        const size_t unknown_lines = (4096 - before) / std::string("Unknown Chunk! ANNO\n").size();
        std::vector<bytes> chunks{bmhd(large.header), cmap(large.colours)};
        for (size_t i = 0; i < unknown_lines; ++i) chunks.push_back(chunk("ANNO", {}));
        chunks.push_back(chunk("BODY", byterun1_rows(large.planes, plane_row_size(large.header.w))));
        put("long.iff", form(chunks));
        const run_result r = run({"long.iff"}, {.closed_in_and_out = true});
        EXPECT_TRUE(r.err.starts_with("\nsystem_error@console_io.cpp(")) << r.err;
        EXPECT_TRUE(r.err.ends_with("): Enforcement failed (Bad file descriptor)\n")) << r.err;
        EXPECT_EQ(r.status, 1);
        // Left: no file; the report failed before the picture was done.
        EXPECT_FALSE(fs::exists(dir / "long.iff.bmp"));
        // A short report fails where it is flushed, after the "Saving as"
        // line and before the picture gets its name: an old output stays.
        put("in.iff.bmp", bytes(1000, 0xEE));
        const run_result short_report = run({"in.iff"}, {.closed_in_and_out = true});
        EXPECT_EQ(without_line_number(short_report.err),
                  "\nsystem_error@console_io.cpp(N): Enforcement failed (Bad file descriptor)\n");
        EXPECT_EQ(short_report.status, 1);
        EXPECT_TRUE(same_bytes(read_file(dir / "in.iff.bmp"), bytes(1000, 0xEE)));
        fs::remove(dir / "in.iff.bmp");
    }
    // Last, as a system that refuses the mount skips what follows.
    {
        SCOPED_TRACE("a full file system with space for one copy, the old output in it");
        const fs::path small = dir / "small";
        small_file_system space(small, picture.size() + want.size() + (256 << 10));
        if (!space.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
        write_file(small / "in.iff", picture);
        write_file(small / "in.iff.bmp", bytes(want.size(), 0xEE));
        const ino_t inode = status_of(small / "in.iff.bmp").st_ino;
        const run_result r = run_tarnwick(small, {"in.iff"}, {.stdout_path = dir / "out.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const bytes out = read_file(dir / "out.txt");
        EXPECT_EQ(std::string(out.begin(), out.end()), normal.out);
        // Left: the new picture, in the old file.
        EXPECT_TRUE(same_bytes(read_file(small / "in.iff.bmp"), want));
        EXPECT_EQ(status_of(small / "in.iff.bmp").st_ino, inode);
    }
    {
        SCOPED_TRACE("a full file system with space for half a copy, no old output");
        const fs::path tiny = dir / "tiny";
        small_file_system space(tiny, picture.size() + want.size() / 2);
        ASSERT_TRUE(space.mounted());
        write_file(tiny / "in.iff", picture);
        const run_result r = run_tarnwick(tiny, {"in.iff"}, {.stdout_path = dir / "out.txt"});
        EXPECT_EQ(r.status, 1);
        const bytes out = read_file(dir / "out.txt");
        EXPECT_EQ(std::string(out.begin(), out.end()), normal.out.substr(0, normal.out.find("Saving as")));
        EXPECT_EQ(without_line_number(r.err),
                  "\nsystem_error@console_io.cpp(N): Wrote 0 instead of " + std::to_string(want.size() - 54) +
                      " objects of type uint8_t to file `in.iff.bmp' (No space left on device)\n");
        // Left: no file, where there was none.
        EXPECT_FALSE(fs::exists(tiny / "in.iff.bmp"));
        EXPECT_FALSE(has_partial_file(tiny));
    }
    {
        SCOPED_TRACE("a pipe, and space for the new picture but not for a copy into the old output");
        const fs::path full = dir / "full";
        small_file_system space(full, want.size() + (64 << 10));
        ASSERT_TRUE(space.mounted());
        // With a second link the old file is written into, not replaced.
        write_file(full / "in.iff.bmp", bytes(100, 0xEE));
        fs::create_hard_link(full / "in.iff.bmp", full / "other link");
        ASSERT_EQ(::mkfifo((full / "in.iff").c_str(), 0644), 0);
        std::thread feed([&] { write_file(full / "in.iff", picture); });
        const run_result r = run_tarnwick(full, {"in.iff"}, {.stdout_path = dir / "out.txt"});
        feed.join();
        EXPECT_EQ(r.status, 1);
        const bytes out = read_file(dir / "out.txt");
        EXPECT_EQ(std::string(out.begin(), out.end()), normal.out.substr(0, normal.out.find("Saving as")));
        EXPECT_EQ(without_line_number(r.err),
                  "\nsystem_error@console_io.cpp(N): Wrote 0 instead of " + std::to_string(want.size() - 54) +
                      " objects of type uint8_t to file `in.iff.bmp' (No space left "
                      "on device)\n");
        // Left: the old output as it was.
        EXPECT_TRUE(same_bytes(read_file(full / "in.iff.bmp"), bytes(100, 0xEE)));
        EXPECT_FALSE(has_partial_file(full));
    }
}

// Run by an ordinary user (the superuser hands the run to one), whom
// permissions bind.
TEST_F(program, a_folder_it_cannot_write_in_gets_no_file) {
    if (windows_program()) GTEST_SKIP() << "permissions are POSIX's";
    const ilbm_picture large = output_pictures()[0].sample;
    fs::create_directory(dir.path() / "locked");
    put("locked/in.iff", ilbm(large));
    give_to_user(dir.path());
    give_to_user(dir.path() / "locked");
    give_to_user(dir.path() / "locked/in.iff");
    fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const run_result r = run({"locked/in.iff"}, {.as_user = true});
    EXPECT_EQ(without_line_number(r.err),
              "\nsystem_error@console_io.cpp(N): Cannot open file `locked/in.iff.bmp' in mode `wb' "
              "(Permission denied)\n");
    EXPECT_EQ(r.status, 1);
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    expect_files({"locked"});
}

// Through a named pipe, as from a file: the same report, status and BMP,
// odd-sized chunks (whose pad bytes cannot be skipped by seeking) and a
// masked, packed BODY (read whole to be counted) included.
TEST_F(program, reads_a_picture_from_a_pipe_as_from_a_file) {
    if (windows_program()) GTEST_SKIP() << "named pipes are POSIX's";
    const ilbm_picture large = output_pictures()[0].sample;
    ilbm_picture masked{.header = {.w = 37, .h = 9, .planes = 4, .compression = 1, .masking = 1},
                        .colours = ramp(16)};
    masked.planes = planar(
        37, 9, 4, [](int x, int y) { return static_cast<uint32_t>(x + y) % 16; }, 1);
    const struct {
        const char* name;
        bytes file;
    } cases[] = {
        {"large, packed", ilbm(large)},
        {"odd-sized chunks",
         form({chunk("ANNO", bytes(17, 'a')), bmhd(large.header), chunk("AUTH", bytes(3, 'b')),
               cmap(large.colours),
               chunk("BODY",
                     byterun1_rows(large.planes, static_cast<size_t>(plane_row_size(large.header.w))))})},
        {"masked, packed", ilbm(masked)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("file.iff", c.file);
        const run_result from_file = run({"file.iff"});
        ASSERT_EQ(from_file.status, 0) << from_file.err;
        ASSERT_EQ(::mkfifo((dir / "pipe.iff").c_str(), 0644), 0);
        std::thread feed([&] { write_file(dir / "pipe.iff", c.file); });
        const run_result r = run({"pipe.iff"});
        feed.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string want = from_file.out;
        want.replace(want.find("file.iff.bmp"), 12, "pipe.iff.bmp");
        EXPECT_EQ(r.out, want);
        EXPECT_TRUE(same_bytes(read_file(dir / "pipe.iff.bmp"), read_file(dir / "file.iff.bmp")));
        fs::remove(dir / "pipe.iff");
    }
}

}  // namespace
