// One pass over the planar image: per row, per 8-pixel column, the plane
// bytes are spread over eight pixel lanes by table, then every lane becomes a
// colour through one rule shared by indexed and HAM pictures:
//   colour = (held & keep[v]) | set[v],  held = colour
// where keep is empty for indexed pictures and names the held components for
// HAM ones.
#include "pixel_convert.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ilbm_reader.h"

int32_t bmp_row_bytes(int32_t width) {
    if (width <= 0) return 4;
    return static_cast<int32_t>((int64_t{width} * 3 + 3) / 4 * 4);
}

rgb ham_pixel(uint8_t v, uint8_t nPlanes, rgb palette_colour, rgb& held) {
    rgb c = palette_colour;
    uint8_t code;
    uint8_t value;
    if (nPlanes < 7) {
        code = v & 0x30;
        value = static_cast<uint8_t>((v & 0x0F) * 17);
        code >>= 4;
    } else {
        code = v >> 6;
        value = static_cast<uint8_t>((v & 0x3F) << 2);
    }
    switch (code) {
        case 1: c = {held.red, held.green, value}; break;
        case 2: c = {value, held.green, held.blue}; break;
        case 3: c = {held.red, value, held.blue}; break;
        default: break;
    }
    held = c;
    return c;
}

namespace {

// Lane x (the x-th byte in memory) of spread[b] is bit 7 - x of b.
std::array<uint64_t, 256> make_spread() {
    std::array<uint64_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        uint8_t lanes[8];
        for (unsigned x = 0; x < 8; ++x) lanes[x] = (b >> (7 - x)) & 1;
        std::memcpy(&table[b], lanes, 8);
    }
    return table;
}

const std::array<uint64_t, 256> spread = make_spread();

uint32_t packed(rgb c) {
    const uint8_t bytes[4] = {c.blue, c.green, c.red, 0};
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

// The bytes at `at` of `count` planes from `first`, as eight 8-bit values.
// Offsets rather than pointers: a picture of no planes has no buffer.
uint64_t gather(const uint8_t* planes, size_t at, size_t plane_row, unsigned first, unsigned count) {
    uint64_t lanes = 0;
    for (unsigned p = 0; p < count; ++p) lanes |= spread[planes[at + (first + p) * plane_row]] << p;
    return lanes;
}

}  // namespace

void convert_planes(const byte_buffer& planes, byte_buffer& pixels, int32_t w, int32_t h, uint8_t nPlanes) {
    if (w <= 0 || h <= 0) return;
    const size_t plane_row = static_cast<size_t>(plane_row_bytes(w));
    const size_t pixel_row = static_cast<size_t>(bmp_row_bytes(w));
    const size_t planar_row = plane_row * nPlanes;
    const size_t groups = (static_cast<size_t>(w) + 7) / 8;
    const bool true_colour = nPlanes >= 24;

    uint32_t set[256];
    uint32_t keep[256];
    for (unsigned v = 0; v < 256; ++v) {
        set[v] = packed(palette[v]);
        keep[v] = 0;
        if (ham && !true_colour) {
            // The rule read off ham_pixel itself: what it gives from black is
            // what it sets, what changes from white is what it holds.
            rgb from_black{0, 0, 0};
            rgb from_white{255, 255, 255};
            const uint8_t index = static_cast<uint8_t>(v);
            set[v] = packed(ham_pixel(index, nPlanes, palette[v], from_black));
            keep[v] = packed(ham_pixel(index, nPlanes, palette[v], from_white)) ^ set[v];
        }
    }
    const unsigned index_planes = std::min<unsigned>(nPlanes, 8);

    for (size_t r = 0; r < static_cast<size_t>(h); ++r) {
        const size_t row = r * planar_row;
        uint8_t* out = pixels.data + (static_cast<size_t>(h) - 1 - r) * pixel_row;
        uint32_t held = 0;  // every row starts from black
        for (size_t k = 0; k < groups; ++k) {
            uint8_t group[8 * 3 + 1];
            if (true_colour) {
                uint8_t red[8], green[8], blue[8];
                const uint64_t r0 = gather(planes.data, row + k, plane_row, 0, 8);
                const uint64_t g0 = gather(planes.data, row + k, plane_row, 8, 8);
                const uint64_t b0 = gather(planes.data, row + k, plane_row, 16, 8);
                std::memcpy(red, &r0, 8);
                std::memcpy(green, &g0, 8);
                std::memcpy(blue, &b0, 8);
                for (unsigned x = 0; x < 8; ++x) {
                    group[3 * x] = blue[x];
                    group[3 * x + 1] = green[x];
                    group[3 * x + 2] = red[x];
                }
            } else {
                uint8_t index[8];
                const uint64_t lanes = gather(planes.data, row + k, plane_row, 0, index_planes);
                std::memcpy(index, &lanes, 8);
                for (unsigned x = 0; x < 8; ++x) {
                    held = (held & keep[index[x]]) | set[index[x]];
                    std::memcpy(group + 3 * x, &held, 4);
                }
            }
            const size_t count = std::min<size_t>(8, static_cast<size_t>(w) - 8 * k);
            std::memcpy(out + 24 * k, group, 3 * count);
        }
    }
}
