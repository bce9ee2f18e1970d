// Writes sample pictures that no independent encoder makes. Usage:
//   sample_maker ehb FILE   an Extra-Half-Brite picture, 96 x 64, 6 planes
#include <cstdio>
#include <string>

#include "ilbm_builder.h"
#include "test_support.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "ehb") {
        std::fprintf(stderr, "usage: sample_maker ehb FILE\n");
        return 2;
    }
    // 32 colours around the colour wheel; the lower half of the picture uses
    // their half-bright copies.
    std::vector<colour> colours;
    for (int i = 0; i < 32; ++i) {
        const int phase = i * 6 * 256 / 32;
        const auto ramp = [&](int offset) {
            const int p = (phase + offset) % 1536;
            return static_cast<uint8_t>(p < 256 ? p : p < 768 ? 255 : p < 1024 ? 1023 - p : 0);
        };
        colours.push_back({ramp(512), ramp(0), ramp(1024)});
    }
    picture_spec spec{
        .header = {.w = 96, .h = 64, .planes = 6, .compression = 1}, .colours = colours, .mode = 0x80};
    spec.planes = planar(
        96, 64, 6, [](int x, int y) { return static_cast<uint32_t>((x / 3) % 32 + (y >= 32 ? 32 : 0)); });
    write_file(argv[2], ilbm(spec));
    return 0;
}
