// Writes the benchmark corpus, made with the test tree's ILBM builder: large
// pictures of every kind in DIR; pictures of the sizes real ones have in
// DIR/real; and two batches, many small pictures in DIR/batch-small and a
// few dozen real-size ones in DIR/batch-real. Usage: make_corpus DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "scene.h"
#include "support/ilbm_builder.h"
#include "support/test_support.h"

namespace {

// Red and blue wrap at 256, so entry 100 is {44, 155, 188}; green, 255 - i, keeps up to 256
// entries distinct. Zero gives an empty palette, as the 24- and 32-plane pictures ask for.
std::vector<colour> palette_of(int n) {
    std::vector<colour> c;
    for (int i = 0; i < n; ++i)
        c.push_back(
            {static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
    return c;
}

// `value` gives the pixel at (x, y), and the header's own size and plane count decide how many are
// asked for, so the header and the planes cannot disagree. The path goes to standard output once
// the file is written.
void write(const std::string& path, bmhd_fields header, int colours, uint32_t mode,
           const std::function<uint32_t(int, int)>& value) {
    ilbm_picture sample{.header = header, .colours = palette_of(colours), .mode = mode};
    sample.planes = planar(header.w, header.h, header.planes, value);
    write_file(path, ilbm(sample));
    std::printf("%s\n", path.c_str());
}

// Pictures made for the DCTV and HAM-E video boxes: 4 planes, hires
// interlaced, at most 2048 pixels wide, beside an ordinary picture of the
// same size and planes. Their pixels carry the scene as the box's codes.
void write_boxes(const std::string& dir) {
    const int w = 2048, h = 4096;
    const auto dctv = video_box_kind::dctv;
    const auto hame = video_box_kind::hame;
    std::vector<colour> dctv_colours, hame_colours;
    for (int i = 0; i < 16; ++i) {
        dctv_colours.push_back(box_colour(i, dctv));
        hame_colours.push_back(box_colour(i, hame));
    }
    const bmhd_fields header{.w = w, .h = h, .planes = 4, .compression = 1};
    // The length of one plane row, 2048 / 8 = 256 bytes, at which byterun1_rows is told to divide
    // the planes for packing.
    const size_t row = static_cast<size_t>(plane_row_size(w));
    // Puts the chunks together itself, since box_planar has already made the planes from the box's
    // codes, where `write` would make them from pixel values.
    const auto save = [&](const std::string& name, const std::vector<colour>& colours, const bytes& planes) {
        const std::string path = dir + "/" + name;
        write_file(path, form({bmhd(header), camg(0x8004), cmap(colours),
                               chunk("BODY", byterun1_rows(planes, row))}));
        std::printf("%s\n", path.c_str());
    };
    // The mask keeps each scene value within 4 bits, 0 to 15.
    save("dctv-4planes-2048x4096.iff", dctv_colours,
         box_planar(w, h, 4, dctv_colours, dctv,
                    dctv_codes(2, [](int x, int y) { return static_cast<int>(scene(x, y) & 15); })));
    // The second palette line holds the same 64 colours in reverse order, so that the two lines
    // differ.
    const std::vector<colour> registers = palette_of(64);
    const bytes lines[2] = {hame_palette_line(0x18, registers),
                            hame_palette_line(0x18, {registers.rbegin(), registers.rend()})};
    // Two neighbouring pixels carry one byte, so a row of 2048 pixels holds 1024 bytes and x / 2
    // is the byte's place.
    save("hame-4planes-2048x4096.iff", hame_colours,
         box_planar(w, h, 4, hame_colours, hame, [&](int x, int y) {
             // Rows 0 and 1 carry the palette lines, followed by zeros; the size test keeps the
             // index inside the line. From row 2 on the bytes come from the scene, taken at x / 2
             // so that both pixels of a pair see the same byte.
             const int b =
                 y < 2 ? (static_cast<size_t>(x / 2) < lines[y].size() ? lines[y][static_cast<size_t>(x / 2)]
                                                                       : 0)
                       : static_cast<int>(scene(x / 2, y) & 0xFF);
             // The even pixel takes the high half and the odd one the low half: byte 0xA7 at place
             // 2 gives 10 at x = 4 and 7 at x = 5.
             return x % 2 ? b & 15 : b >> 4;
         }));
    // The ordinary picture shares the header and the mode 0x8004 with the two above, so that only
    // the content sets them apart.
    write(dir + "/4planes-2048x4096.iff", header, 16, 0x8004, scene);
}

// Noise: every pixel its own, so that ByteRun1 finds literals only.
uint32_t noise(int x, int y) {
    // Unsigned arithmetic, so the products wrap by rule. The low 8 bits of a product depend only
    // on the low 8 bits of x or y and would repeat every 256 pixels; the shifts below bring the
    // high bits down into them.
    uint32_t v = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u;
    v ^= v >> 15;
    v *= 0x2C1B3C6Du;
    return v ^ v >> 12;
}

// Pictures of the sizes and kinds that archives hold, 0.3 to 2.5 Mpx.
void write_real(const std::string& dir) {
    // HAM6 looks up colours with 4 of its 6 bits, hence 16 of them; HAM8 below uses 6 bits and has
    // 64. The mode 0x8804 is 0x8004 with the 0x800 of the other HAM pictures added.
    write(dir + "/ham6-640x512.iff", {.w = 640, .h = 512, .planes = 6, .compression = 1}, 16, 0x8804, scene);
    write(dir + "/8planes-640x480.iff", {.w = 640, .h = 480, .planes = 8, .compression = 1}, 256, 0, scene);
    write(dir + "/24planes-800x600.iff", {.w = 800, .h = 600, .planes = 24, .compression = 1}, 0, 0, scene);
    // Extra half-brite stores 32 colours only: the sixth plane selects the same colour at half
    // brightness.
    write(dir + "/ehb-736x566.iff", {.w = 736, .h = 566, .planes = 6, .compression = 1}, 32, 0x80, scene);
    write(dir + "/8planes-1024x768.iff", {.w = 1024, .h = 768, .planes = 8, .compression = 1}, 256, 0, scene);
    write(dir + "/ham8-1280x1024.iff", {.w = 1280, .h = 1024, .planes = 8, .compression = 1}, 64, 0x8800,
          scene);
    write(dir + "/24planes-1600x1200.iff", {.w = 1600, .h = 1200, .planes = 24, .compression = 1}, 0, 0,
          scene);
    write(dir + "/8planes-1920x1280.iff", {.w = 1920, .h = 1280, .planes = 8, .compression = 1}, 256, 0,
          scene);
}

// A batch as a script converts an archive: many files, one run each.
void write_batches(const std::string& dir) {
    const struct {
        bmhd_fields header;
        int colours;
        uint32_t mode;
    } small[] = {{{.w = 320, .h = 200, .planes = 5, .compression = 1}, 32, 0},
                 {{.w = 320, .h = 256, .planes = 6, .compression = 1}, 16, 0x800},
                 {{.w = 320, .h = 256, .planes = 4, .compression = 1}, 16, 0},
                 {{.w = 640, .h = 400, .planes = 4, .compression = 1}, 16, 0x8004}};
    // The kinds take turns, so the 120 files are 30 of each and any run of four neighbouring files
    // has one of every kind.
    for (int i = 0; i < 120; ++i) {
        const auto& s = small[i % 4];
        char name[64];
        // Three digits with leading zeros make the order of the names the order of the numbers.
        std::snprintf(name, sizeof name, "/batch-small/small-%03d.iff", i);
        // Each file starts 7 pixels further along the scene, file 3 at column 21, so that pictures
        // of one kind are not copies of each other.
        write(dir + name, s.header, s.colours, s.mode, [i](int x, int y) { return scene(x + 7 * i, y); });
    }
    const struct {
        bmhd_fields header;
        int colours;
        uint32_t mode;
    } real[] = {{{.w = 640, .h = 512, .planes = 6, .compression = 1}, 16, 0x8804},
                {{.w = 640, .h = 480, .planes = 8, .compression = 1}, 256, 0},
                {{.w = 800, .h = 600, .planes = 24, .compression = 1}, 0, 0},
                {{.w = 1024, .h = 768, .planes = 8, .compression = 1}, 256, 0}};
    // Six files of each of the four kinds, shifted along the scene as in the small batch.
    for (int i = 0; i < 24; ++i) {
        const auto& r = real[i % 4];
        char name[64];
        std::snprintf(name, sizeof name, "/batch-real/real-%03d.iff", i);
        write(dir + name, r.header, r.colours, r.mode, [i](int x, int y) { return scene(x + 7 * i, y); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    // scene's values fit in 19 bits, too few for 24 planes, so each byte is derived by itself. At
    // (160, 32) the scene is 10 + 3 = 13, which gives 13, 39 and 2: 0x02270D.
    const auto true_colour = [](int x, int y) {
        const uint32_t s = scene(x, y);
        return (s & 0xFF) | ((s * 3) & 0xFF) << 8 | ((static_cast<uint32_t>(y) >> 4) & 0xFF) << 16;
    };
    write(dir + "/8planes-byterun1-4096.iff", {.w = 4096, .h = 4096, .planes = 8, .compression = 1}, 256, 0,
          scene);
    // The same pixels as the file before, with the compression field left at its default, so the
    // two differ in packing only.
    write(dir + "/8planes-plain-4096.iff", {.w = 4096, .h = 4096, .planes = 8}, 256, 0, scene);
    write(dir + "/ham6-4096.iff", {.w = 4096, .h = 4096, .planes = 6, .compression = 1}, 16, 0x800, scene);
    write(dir + "/ham8-4096.iff", {.w = 4096, .h = 4096, .planes = 8, .compression = 1}, 64, 0x800, scene);
    write(dir + "/24planes-byterun1-4096.iff", {.w = 4096, .h = 4096, .planes = 24, .compression = 1}, 0, 0,
          true_colour);
    write(dir + "/24planes-plain-4096.iff", {.w = 4096, .h = 4096, .planes = 24}, 0, 0, true_colour);
    write(dir + "/1plane-8192.iff", {.w = 8192, .h = 8192, .planes = 1, .compression = 1}, 2, 0, scene);
    write(dir + "/5planes-320x200.iff", {.w = 320, .h = 200, .planes = 5, .compression = 1}, 32, 0, scene);
    write(dir + "/noise-8planes-4096.iff", {.w = 4096, .h = 4096, .planes = 8, .compression = 1}, 256, 0, noise);
    write(dir + "/ehb-6planes-4096.iff", {.w = 4096, .h = 4096, .planes = 6, .compression = 1}, 32, 0x80, scene);
    // The fourth byte is the scene with x and y exchanged, so the upper 8 planes have content of
    // their own.
    write(dir + "/32planes-byterun1-4096.iff", {.w = 4096, .h = 4096, .planes = 32, .compression = 1}, 0, 0,
          [&](int x, int y) { return true_colour(x, y) | (scene(y, x) & 0xFF) << 24; });
    {
        // Put together here because `write` has no way to pass a mask on to planar.
        const bmhd_fields masked{.w = 4096, .h = 4096, .planes = 8, .compression = 1, .masking = 1};
        ilbm_picture sample{.header = masked, .colours = palette_of(256)};
        // The mask is a chequerboard of 64-pixel squares: the result is nonzero where just one of
        // x and y has bit 6 set, as at (70, 10) but not at (70, 70).
        sample.planes = planar(4096, 4096, 8, scene, 1, [](int x, int y) { return (x ^ y) & 64; });
        write_file(dir + "/masked-8planes-4096.iff", ilbm(sample));
        std::printf("%s\n", (dir + "/masked-8planes-4096.iff").c_str());
    }
    write_boxes(dir);
    // Made before the two calls below write into them; folders that exist already are left as they
    // are, so the corpus can be written again into the same DIR.
    for (const char* sub : {"/real", "/batch-small", "/batch-real"}) std::filesystem::create_directories(dir + sub);
    write_real(dir + "/real");
    write_batches(dir);
    return 0;
}
