// Writes the benchmark corpus: large pictures of every kind, made with the
// test tree's ILBM builder. Usage: make_corpus DIR
#include <cstdio>
#include <string>

#include "ilbm_builder.h"
#include "scene.h"
#include "test_support.h"

namespace {

std::vector<colour> palette_of(int n) {
    std::vector<colour> c;
    for (int i = 0; i < n; ++i)
        c.push_back(
            {static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
    return c;
}

void write(const std::string& path, bmhd_fields header, int colours, uint32_t mode,
           const std::function<uint32_t(int, int)>& value) {
    ilbm_picture sample{.header = header, .colours = palette_of(colours), .mode = mode};
    sample.planes = planar(header.w, header.h, header.planes, value);
    write_file(path, ilbm(sample));
    std::printf("%s\n", path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const auto true_colour = [](int x, int y) {
        const uint32_t s = scene(x, y);
        return (s & 0xFF) | ((s * 3) & 0xFF) << 8 | ((static_cast<uint32_t>(y) >> 4) & 0xFF) << 16;
    };
    write(dir + "/8planes-byterun1-4096.iff", {.w = 4096, .h = 4096, .planes = 8, .compression = 1}, 256, 0,
          scene);
    write(dir + "/8planes-plain-4096.iff", {.w = 4096, .h = 4096, .planes = 8}, 256, 0, scene);
    write(dir + "/ham6-4096.iff", {.w = 4096, .h = 4096, .planes = 6, .compression = 1}, 16, 0x800, scene);
    write(dir + "/ham8-4096.iff", {.w = 4096, .h = 4096, .planes = 8, .compression = 1}, 64, 0x800, scene);
    write(dir + "/24planes-byterun1-4096.iff", {.w = 4096, .h = 4096, .planes = 24, .compression = 1}, 0, 0,
          true_colour);
    write(dir + "/24planes-plain-4096.iff", {.w = 4096, .h = 4096, .planes = 24}, 0, 0, true_colour);
    write(dir + "/1plane-8192.iff", {.w = 8192, .h = 8192, .planes = 1, .compression = 1}, 2, 0, scene);
    write(dir + "/5planes-320x200.iff", {.w = 320, .h = 200, .planes = 5, .compression = 1}, 32, 0, scene);
    return 0;
}
