// One pass over the planar image: per row, per 8-pixel column, the plane
// bytes are spread over eight pixel lanes by table, then every lane becomes a
// colour: through the palette, or for HAM pictures by
//   colour = (held & keep[v]) | set[v],  held = colour
// where keep names the components that v holds from the pixel to its left.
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

// Lane x (bits 8x to 8x + 7) of spread[b] is bit 7 - x of b: one plane byte
// spread over the eight pixels it covers.
constexpr std::array<uint64_t, 256> make_spread() {
    std::array<uint64_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned x = 0; x < 8; ++x) table[b] |= uint64_t{(b >> (7 - x)) & 1u} << (8 * x);
    return table;
}

constexpr std::array<uint64_t, 256> spread = make_spread();

// A colour as the four bytes blue, green, red, 0 in memory, so that one
// 4-byte store writes a pixel and the first byte of the next.
uint32_t packed(rgb c) {
    const uint8_t bytes[4] = {c.blue, c.green, c.red, 0};
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

uint8_t lane(uint64_t lanes, unsigned x) { return static_cast<uint8_t>(lanes >> (8 * x)); }

// N plane bytes, a plane row apart, as eight N-bit values; the lowest plane
// is the lowest bit.
template <unsigned N>
uint64_t gather(const uint8_t* column, size_t plane_row) {
    uint64_t lanes = 0;
    for (unsigned p = 0; p < N; ++p) lanes |= spread[column[p * plane_row]] << p;
    return lanes;
}

struct row_job {
    const uint8_t* planes;  // the row's first plane row
    size_t plane_row;
    size_t width;
    uint8_t* out;  // the row's pixels
};

// Every 8-pixel group but the row's last is stored with overlapping 4-byte
// stores; the last goes through a small buffer so that nothing is written
// past the row's 3 * width bytes.
template <class Group>
void each_group(const row_job& job, Group&& group) {
    const size_t groups = (job.width + 7) / 8;
    for (size_t k = 0; k + 1 < groups; ++k) group(job.planes + k, job.out + 24 * k);
    uint8_t last[8 * 3 + 1];
    group(job.planes + groups - 1, last);
    std::memcpy(job.out + 24 * (groups - 1), last, 3 * (job.width - 8 * (groups - 1)));
}

template <unsigned N>
void indexed_row(const row_job& job, const uint32_t* colours) {
    each_group(job, [&](const uint8_t* column, uint8_t* out) {
        const uint64_t lanes = gather<N>(column, job.plane_row);
        for (unsigned x = 0; x < 8; ++x) std::memcpy(out + 3 * x, &colours[lane(lanes, x)], 4);
    });
}

template <unsigned N>
void ham_row(const row_job& job, const uint32_t* set, const uint32_t* keep) {
    uint32_t held = 0;  // every row starts from black
    each_group(job, [&](const uint8_t* column, uint8_t* out) {
        const uint64_t lanes = gather<N>(column, job.plane_row);
        for (unsigned x = 0; x < 8; ++x) {
            const uint8_t v = lane(lanes, x);
            held = (held & keep[v]) | set[v];
            std::memcpy(out + 3 * x, &held, 4);
        }
    });
}

void true_colour_row(const row_job& job) {
    each_group(job, [&](const uint8_t* column, uint8_t* out) {
        const uint64_t red = gather<8>(column, job.plane_row);
        const uint64_t green = gather<8>(column + 8 * job.plane_row, job.plane_row);
        const uint64_t blue = gather<8>(column + 16 * job.plane_row, job.plane_row);
        for (unsigned x = 0; x < 8; ++x) {
            out[3 * x] = lane(blue, x);
            out[3 * x + 1] = lane(green, x);
            out[3 * x + 2] = lane(red, x);
        }
    });
}

using row_function = void (*)(const row_job&, const uint32_t*, const uint32_t*);

template <unsigned N>
constexpr row_function row_for(bool is_ham) {
    if (is_ham) return [](const row_job& job, const uint32_t* set, const uint32_t* keep) { ham_row<N>(job, set, keep); };
    return [](const row_job& job, const uint32_t* set, const uint32_t*) { indexed_row<N>(job, set); };
}

// Planes 8 and above add nothing to an index, so at most 8 are read.
row_function row_for(unsigned planes, bool is_ham) {
    switch (planes) {
        case 1: return row_for<1>(is_ham);
        case 2: return row_for<2>(is_ham);
        case 3: return row_for<3>(is_ham);
        case 4: return row_for<4>(is_ham);
        case 5: return row_for<5>(is_ham);
        case 6: return row_for<6>(is_ham);
        case 7: return row_for<7>(is_ham);
        default: return row_for<8>(is_ham);
    }
}

}  // namespace

void convert_planes(const byte_buffer& planes, byte_buffer& pixels, int32_t w, int32_t h, uint8_t nPlanes) {
    if (w <= 0 || h <= 0) return;
    const size_t plane_row = static_cast<size_t>(plane_row_bytes(w));
    const size_t pixel_row = static_cast<size_t>(bmp_row_bytes(w));
    const size_t planar_row = plane_row * nPlanes;
    const size_t width = static_cast<size_t>(w);
    const size_t height = static_cast<size_t>(h);
    const bool true_colour = nPlanes >= 24;
    const bool is_ham = ham && !true_colour;

    uint32_t set[256];
    uint32_t keep[256];
    for (unsigned v = 0; v < 256; ++v) {
        set[v] = packed(palette[v]);
        keep[v] = 0;
        if (is_ham) {
            // The rule read off ham_pixel itself: what it gives from black is
            // what it sets, what changes from white is what it holds.
            rgb from_black{0, 0, 0};
            rgb from_white{255, 255, 255};
            const uint8_t index = static_cast<uint8_t>(v);
            set[v] = packed(ham_pixel(index, nPlanes, palette[v], from_black));
            keep[v] = packed(ham_pixel(index, nPlanes, palette[v], from_white)) ^ set[v];
        }
    }

    if (nPlanes == 0) {
        // No planes, no buffer: every index is 0, which either rule shows
        // as palette colour 0.
        for (size_t r = 0; r < height; ++r)
            for (size_t i = 0; i < width; ++i) std::memcpy(pixels.data + r * pixel_row + 3 * i, &set[0], 3);
        return;
    }
    const row_function indexed = row_for(nPlanes, is_ham);
    for (size_t r = 0; r < height; ++r) {
        const row_job job{planes.data + r * planar_row, plane_row, width,
                          pixels.data + (height - 1 - r) * pixel_row};
        if (true_colour)
            true_colour_row(job);
        else
            indexed(job, set, keep);
    }
}
