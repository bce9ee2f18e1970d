// The rules that fill a picture's palette and modes.
#include "ilbm/palette_rules.h"

#include <algorithm>

namespace {

// A picture without a colour map shows its indices as a ramp of greys from
// black to white, as other decoders do. HAM pictures keep the black palette
// and true colour needs none.
void grey_ramp(picture_palette& p, const my_bitmap_header& b) {
    if (p.ham || b.nPlanes == 0 || b.nPlanes >= 24) return;
    const uint32_t levels = 1u << std::min<uint32_t>(b.nPlanes, 8);
    for (uint32_t i = 0; i < levels; ++i) {
        const auto grey = static_cast<uint8_t>(i * 255 / (levels - 1));
        p.colours[i] = {grey, grey, grey};
    }
}

}  // namespace

void set_colour_map(picture_palette& p, const uint8_t* bytes, uint32_t count) {
    const uint32_t set = std::min<uint32_t>(count, 256);
    for (uint32_t i = 0; i < set; ++i) p.colours[i] = {bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]};
    // Half-bright colours are halved from the chunk's own bytes, never from
    // entries just set, and go over the chunk's own colours from 32 on.
    const uint32_t count_halved = std::min<uint32_t>(count, 256 - 32);
    for (uint32_t k = 0; k < count_halved; ++k)
        p.halved[k + 32] = half_bright({bytes[3 * k], bytes[3 * k + 1], bytes[3 * k + 2]});
    p.halved_end = std::max(p.halved_end, 32 + count_halved);
    if (p.ehb) std::copy(p.halved + 32, p.halved + 32 + count_halved, p.colours + 32);
}

std::vector<uint8_t> cmyk_as_colour_map(const uint8_t* bytes, uint64_t size) {
    std::vector<uint8_t> map;
    const auto ink = [](unsigned colour, unsigned black) {
        return static_cast<uint8_t>(((255 - colour) * (255 - black) + 127) / 255);
    };
    for (uint64_t at = 0; at + 4 <= size; at += 4) {
        const uint8_t* c = bytes + at;
        map.push_back(ink(c[0], c[3]));
        map.push_back(ink(c[1], c[3]));
        map.push_back(ink(c[2], c[3]));
    }
    return map;
}

void turn_on_half_bright(picture_palette& p) {
    p.ehb = true;
    std::copy(p.halved + 32, p.halved + p.halved_end, p.colours + 32);
}

void turn_on_ham(picture_palette& p) {
    p.ham = true;
}

void settle_palette(picture_palette& p, const my_bitmap_header& b, std::optional<uint32_t> colour_map_colours,
                    const std::vector<uint8_t>& cmyk, bool mode) {
    if (!colour_map_colours && !cmyk.empty())
        set_colour_map(p, cmyk.data(), static_cast<uint32_t>(cmyk.size() / 3));
    else if (!colour_map_colours)
        grey_ramp(p, b);
    else if (!mode && *colour_map_colours == 32 && b.nPlanes == 6)
        // Such a picture saved without a display mode: the Amiga showed it
        // as Extra-Half-Brite.
        turn_on_half_bright(p);
}
