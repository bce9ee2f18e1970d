// The two boxes as their public decoders read them.
//
// DCTV: two adjacent hires pixels are one 8-bit sample of a composite video
// signal. Along a row, samples are taken at every second pixel from the
// row's phase (0 or 1, alternating from row to row, in pairs when the
// picture is interlaced); the luma is the mean of a sample and the one
// before it, the chroma the second difference of three on a subcarrier of
// alternating sign, and each row carries one colour difference, the row
// above of the same field the other. The first row (two when interlaced)
// is the signature and shows black.
//
// HAM-E: every two hires pixels are one byte. Palette lines (a cookie, a
// mode byte and 64 colours) load the box's 256 registers, one set for each
// field of an interlaced picture, and choose REG mode (a byte is a
// register) or HAM-E mode (a register of the current bank of 64, a change
// of bank, or one component set to 6 bits); palette lines show black.
#include "ilbm/video_boxes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "kernels/pixel_store.h"

namespace {

// The four lines of a colour: the top bits of red, green and blue, and the
// lowest bit of a 4-bit blue.
struct lines {
    bool r, g, b, i;
};

lines lines_of(rgb c) {
    return {(c.red & 0x80) != 0, (c.green & 0x80) != 0, (c.blue & 0x80) != 0, (c.blue & 0x10) != 0};
}

// The signature's 256 I bits: pixel 0 clear, then the complement of a
// shift register's output bit.
constexpr std::array<bool, 256> make_signature() {
    std::array<bool, 256> bits{};
    unsigned r = 125;
    for (unsigned x = 1; x < 256; ++x) {
        const unsigned out = r & 1;
        bits[x] = out == 0;
        if (out) r ^= 390;
        r >>= 1;
    }
    return bits;
}

constexpr std::array<bool, 256> signature = make_signature();

constexpr uint8_t cookie[7] = {0xA2, 0xF5, 0x84, 0xDC, 0x6D, 0xB0, 0x7F};
constexpr uint8_t reg_mode = 0x14;
constexpr uint8_t ham_mode = 0x18;

// DCTV sample levels 64 to 224 span black to white.
constexpr std::array<uint8_t, 256> make_luma() {
    std::array<uint8_t, 256> t{};
    for (int y = 0; y < 256; ++y)
        t[static_cast<size_t>(y)] = static_cast<uint8_t>(y <= 64 ? 0 : y >= 224 ? 255 : (y - 64) * 8 / 5);
    return t;
}

constexpr std::array<uint8_t, 256> luma = make_luma();

uint8_t clamped(int v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// The monitors whose modes tell the shape of a pixel: the base of the sum
// that tells it, and the bits of the mode that add to it.
struct monitor {
    uint32_t id;
    int base;
    uint32_t mode_bits;
};

constexpr monitor monitors[] = {
    {0x00000, 0, 0x802C},  {0x11000, 0, 0x802C},  {0x21000, 0, 0x802C},  {0x71000, 0, 0x802C},
    {0xC1000, 0, 0x802C},  {0xD1000, 0, 0x802C},  {0x51000, -1, 0x802C}, {0x81000, -1, 0x802C},
    {0xB1000, -1, 0x802C}, {0xE1000, -1, 0x802C}, {0x31000, -1, 0x8025}, {0x61000, -1, 0x8025},
    {0x91000, 0, 0x8205},  {0xA1000, 0, 0x8205},
};

}  // namespace

screen_shape screen_shape_of(uint8_t x_aspect, uint8_t y_aspect, std::optional<uint32_t> camg) {
    screen_shape shape = screen_shape::square;
    const int x = x_aspect, y = y_aspect;
    if (x > 0 && y > 0) {
        if (x > 3 * y || 2 * x > 3 * y || y > 3 * x)
            shape = screen_shape::other;
        else if (2 * y > 3 * x)
            shape = screen_shape::tall;
    }
    if (!camg) return shape;
    // The monitor's part of the mode: a known monitor gives a base and the
    // mode bits that count; an unknown one leaves the aspect's answer.
    const uint32_t id = *camg & 0xFFFF1000u;
    if (id == 0x41000) return screen_shape::square;
    const auto known =
        std::find_if(std::begin(monitors), std::end(monitors), [id](const monitor& m) { return m.id == id; });
    if (known == std::end(monitors)) return shape;
    int total = known->base;
    const uint32_t mode = *camg & known->mode_bits;
    switch (mode & 0x8220) {
        case 0: break;
        case 0x8000: total += 1; break;  // hires
        case 0x8020: total += 2; break;  // super-hires
        case 0x0200: total -= 1; break;
        default: return shape;
    }
    switch (mode & 0xD) {
        case 0: break;
        case 4: total -= 1; break;  // interlaced
        case 5: total -= 2; break;
        case 8: total += 1; break;
        default: return shape;
    }
    if (total == 0) return screen_shape::square;
    if (total == 1) return screen_shape::tall;
    if ((total >= -3 && total <= -1) || total == 2) return screen_shape::other;
    return shape;
}

box_codes box_codes_of(const rgb (&colours)[256], uint32_t colour_count) {
    box_codes c{};
    for (uint32_t v = 0; v < std::min<uint32_t>(colour_count, 256); ++v) {
        const lines l = lines_of(colours[v]);
        c.dctv[v] = static_cast<uint8_t>(l.i << 6 | l.r << 4 | l.b << 2 | l.g);
        c.hame[v] = static_cast<uint8_t>(l.r << 3 | l.g << 2 | l.b << 1 | l.i);
    }
    return c;
}

box_gates box_gates_of(const my_bitmap_header& b, std::optional<uint32_t> camg,
                       std::optional<uint32_t> colour_count, bool is_ham, bool line_changes) {
    box_gates g;
    if (!colour_count || is_ham || line_changes) return g;
    const screen_shape shape = screen_shape_of(b.xAspect, b.yAspect, camg);
    if (shape == screen_shape::other) return g;
    g.interlaced = shape == screen_shape::square;
    g.hame = b.nPlanes == 4 && b.w >= 400 && b.h >= 1;
    // Six planes with 16 colours are taken for HAM without a mode.
    g.dctv = b.nPlanes >= 1 && b.nPlanes <= 8 && b.w >= 256 && b.w <= dctv_widest && b.h >= 3 &&
             !(b.nPlanes == 6 && *colour_count == 16);
    return g;
}

namespace {

// The DCTV signature: the I line of pixels 0 to 255 of a row, from the
// row's DCTV codes.
bool dctv_signature(const uint8_t* codes) {
    for (size_t x = 0; x < 256; ++x)
        if (((codes[x] >> 6) & 1) != signature[x]) return false;
    return true;
}

}  // namespace

bool hame_palette_line(const uint8_t* bytes) {
    return std::memcmp(bytes, cookie, sizeof cookie) == 0 && (bytes[7] == reg_mode || bytes[7] == ham_mode);
}

namespace {

// A row's HAM-E bytes, `width` / 2 of them, from its palette indices.
void hame_bytes(const box_codes& codes, const uint8_t* index, size_t width, uint8_t* bytes) {
    for (size_t k = 0; k < width / 2; ++k)
        bytes[k] = static_cast<uint8_t>(codes.hame[index[2 * k]] << 4 | codes.hame[index[2 * k + 1]]);
}

// Loads a palette line's 64 colours (bytes 8 to 199) into `field`'s
// registers and takes its mode.
void hame_load(hame_registers& r, const uint8_t* bytes, unsigned field) {
    for (unsigned i = 0; i < 64; ++i) {
        const uint8_t* c = bytes + 8 + 3 * i;
        r.colours[field][(r.fill[field] + i) & 255] = c[2] | uint32_t{c[1]} << 8 | uint32_t{c[0]} << 16;
    }
    r.fill[field] = static_cast<uint8_t>(r.fill[field] + 64);
    r.ham_mode = bytes[7] == ham_mode;
}

// HAM-E mode, byte by byte without a branch:
//   colour = (colour & unchanged[b]) | set[b] | (registers[bank * 64 + (b & 63)] & pick[b])
// where a register byte (0 to 59) picks its register of the bank, a bank
// byte (60 to 63) keeps the colour and changes the bank, and the others set
// one component to their 6 bits times 4.
struct ham_e_rules {
    uint32_t unchanged[256], set[256], pick[256];
};

constexpr ham_e_rules make_ham_e_rules() {
    ham_e_rules t{};
    for (unsigned b = 0; b < 256; ++b) {
        const uint32_t value = (b & 63) << 2;
        switch (b >> 6) {
            case 0:
                t.unchanged[b] = b < 60 ? 0 : 0xFFFFFF;
                t.pick[b] = b < 60 ? 0xFFFFFF : 0;
                break;
            case 1: t.unchanged[b] = 0xFFFF00, t.set[b] = value; break;        // blue
            case 2: t.unchanged[b] = 0x00FFFF, t.set[b] = value << 16; break;  // red
            default: t.unchanged[b] = 0xFF00FF, t.set[b] = value << 8; break;  // green
        }
    }
    return t;
}

constexpr ham_e_rules ham_e = make_ham_e_rules();

// A pixel (blue, green, red in the low three bytes) two pixels wide at
// pixel x of a row `width` wide.
void put_pair(uint8_t* out, size_t x, size_t width, uint32_t pixel) {
    const uint8_t bytes[6] = {static_cast<uint8_t>(pixel),       static_cast<uint8_t>(pixel >> 8),
                              static_cast<uint8_t>(pixel >> 16), static_cast<uint8_t>(pixel),
                              static_cast<uint8_t>(pixel >> 8),  static_cast<uint8_t>(pixel >> 16)};
    std::memcpy(out + 3 * x, bytes, x + 1 < width ? 6 : 3);
}

// Pairs of pixels from x = first, first + 2, ... while eight bytes fit in
// the row, each stored with eight bytes whose last two are the next pixel's,
// written after; returns how many were stored.
template <class Pixel>
size_t put_pairs(uint8_t* out, size_t first, size_t width, Pixel pixel) {
    size_t j = 0;
    if constexpr (pairs_in_one_store) {
        for (size_t x = first; 3 * x + 8 <= 3 * width; x += 2, ++j) {
            const uint32_t p = pixel(j);
            store_pixel_pair(out + 3 * x, p, p);
        }
    }
    return j;
}

// A HAM-E image row of `width` pixels into `out`, from its bytes, byte(k)
// for k below width / 2: each byte two pixels wide; an odd last pixel is
// black.
template <class Byte>
void hame_pixels(const hame_registers& r, unsigned field, size_t width, uint8_t* out, Byte byte) {
    const uint32_t* colours = r.colours[field];
    const size_t count = width / 2;
    size_t k = 0;
    if (!r.ham_mode) {
        const auto pixel = [&](size_t j) { return colours[byte(j)]; };
        for (k = put_pairs(out, 0, width, pixel); k < count; ++k) put_pair(out, 2 * k, width, pixel(k));
    } else {
        uint32_t c = 0;
        unsigned bank = 0;
        const auto pixel = [&](size_t j) {
            const uint8_t b = byte(j);
            c = (c & ham_e.unchanged[b]) | ham_e.set[b] |
                (colours[(bank << 6 | (b & 63u)) & 255] & ham_e.pick[b]);
            bank = b >= 60 && b < 64 ? b - 60u : bank;
            return c;
        };
        for (k = put_pairs(out, 0, width, pixel); k < count; ++k) put_pair(out, 2 * k, width, pixel(k));
    }
    if (width % 2) std::memset(out + 3 * (width - 1), 0, 3);
}

// The colour differences' share of each component, over the 2560 steps of
// the box's scale, for chroma values of -127 to 127.
struct chroma_tables {
    int16_t red[255];   // V * 4655 / 2560
    int16_t blue[255];  // U * 8286 / 2560
};

constexpr chroma_tables make_chroma_tables() {
    chroma_tables t{};
    for (int c = -127; c <= 127; ++c) {
        t.red[c + 127] = static_cast<int16_t>(c * 4655 / 2560);
        t.blue[c + 127] = static_cast<int16_t>(c * 8286 / 2560);
    }
    return t;
}

constexpr chroma_tables chroma = make_chroma_tables();

// A pixel as blue, green, red in the low three bytes.
uint32_t dctv_pixel(int level, int u, int v) {
    const uint32_t red = clamped(level + chroma.red[v + 127]);
    const uint32_t green = clamped(level - (v * 2372 + u * 1616) / 2560);
    const uint32_t blue = clamped(level + chroma.blue[u + 127]);
    return blue | green << 8 | red << 16;
}

// The samples of a row in one phase: taken at x = phase, phase + 2, ...
// (sample j at x = phase + 2j); the one at the last pixel has no right half
// and is 0. Returns their count.
template <size_t Phase>
size_t dctv_samples(const uint8_t* index, const uint8_t* codes, size_t width, int16_t* samples) {
    size_t j = 0, x = Phase;
    for (; x + 1 < width; x += 2, ++j)
        samples[j] = static_cast<int16_t>(codes[index[x]] << 1 | codes[index[x + 1]]);
    if (x < width) samples[j++] = 0;
    return j;
}

// Decodes a row's n samples, s[-2] and s[-1] being 0: each sample's chroma
// is the second difference of it and the two before, negated where bit 1
// of x + 1 is clear (every other sample), truncated toward zero as the
// decoders' arithmetic does, and goes to its slot of `memory` (this
// field's), whose old value is the other colour difference; the luma is
// the mean of the sample and the one before. Where Pixels, the colours go
// to `pixels`. The kernels decode eight at a time the same way.
template <size_t Phase, bool Pixels>
void dctv_decode(const kernel_set& kernels, const int16_t* s, size_t n, int16_t* memory, uint32_t* pixels) {
    // Eight samples at a time where the processor can, then one at a time.
    const dctv_function eights = kernels.dctv[Phase][Pixels];
    size_t j = eights ? eights(s, n, memory, pixels) : 0;
    for (; j < n; ++j) {
        const int sample = s[j], prev = s[j - 1], prev2 = s[j - 2];
        const int quarter = (sample + prev2 - 2 * prev) / 4;
        const int c = (j & 1) == Phase ? -quarter : quarter;
        const int old = memory[j];
        memory[j] = static_cast<int16_t>(c);
        if constexpr (Pixels) {
            const int level = luma[static_cast<size_t>((prev + sample) >> 1)];
            pixels[j] = Phase ? dctv_pixel(level, c, old) : dctv_pixel(level, old, c);
        }
    }
}

template <size_t Phase>
void dctv_phase_row(const kernel_set& kernels, const uint8_t* index, const uint8_t* codes, size_t width,
                    int16_t* memory, uint8_t* out, dctv_work& work) {
    int16_t* const samples = work.samples + 8;
    samples[-2] = samples[-1] = 0;
    const size_t n = dctv_samples<Phase>(index, codes, width, samples);
    if (!out) {
        dctv_decode<Phase, false>(kernels, samples, n, memory, nullptr);
        return;
    }
    dctv_decode<Phase, true>(kernels, samples, n, memory, work.pixels);
    // Each colour covers its pixel and the next; pixel 0 of a phase-1 row
    // is black.
    if (Phase) std::memset(out, 0, 3);
    const uint32_t* pixels = work.pixels;
    for (size_t j = put_pairs(out, Phase, width, [pixels](size_t k) { return pixels[k]; }); j < n; ++j)
        put_pair(out, Phase + 2 * j, width, pixels[j]);
}

}  // namespace

void dctv_row(const kernel_set& kernels, const uint8_t* index, const uint8_t (&codes)[256], size_t width,
              uint32_t y, unsigned signature_rows, int16_t* memory, uint8_t* out, dctv_work& work) {
    const unsigned interlaced = signature_rows - 1;  // 0 or 1
    const bool phase = (y >> interlaced) & 1;
    int16_t* const field_memory = memory + (y & interlaced) * dctv_work::most;
    (phase ? dctv_phase_row<1> : dctv_phase_row<0>)(kernels, index, codes, width, field_memory, out, work);
}

box_rules make_box_rules(const my_bitmap_header& b, const box_gates& gates, const box_codes& codes,
                         const kernel_set& kernels) {
    box_rules r{gates,    codes,
                &kernels, b.nPlanes > 0 ? kernels.gather[std::min<unsigned>(b.nPlanes, 8) - 1] : nullptr,
                b.w,      0,
                0,        0,
                0,        {}};
    r.plane_row = static_cast<size_t>(plane_row_bytes(b.w));
    r.planar_row = r.plane_row * b.nPlanes;
    r.pixel_row = (3 * r.width + 3) / 4 * 4;
    r.scratch_row = r.plane_row * 8;
    for (unsigned v = 0; v < 256; ++v)
        r.hame_pairs[v] = static_cast<uint8_t>(codes.hame[v >> 4] << 4 | codes.hame[v & 15]);
    return r;
}

namespace {

// The DCTV codes of a row's first `count` pixels, into `codes`.
void dctv_codes(const box_rules& r, const uint8_t* planes, size_t count, uint8_t* codes) {
    r.gather(planes, r.plane_row, count, codes);
    for (size_t x = 0; x < count; ++x) codes[x] = r.codes.dctv[codes[x]];
}

// The row's first `count` HAM-E bytes, `index` holding 2 * count bytes
// for the indices on the way.
void hame_row_bytes(const box_rules& r, const uint8_t* planes, size_t count, uint8_t* index, uint8_t* bytes) {
    r.gather(planes, r.plane_row, 2 * count, index);
    hame_bytes(r.codes, index, 2 * count, bytes);
}

// Whether the row is a palette line; its first 8 bytes go to `bytes`.
bool palette_line(const box_rules& r, const uint8_t* planes, uint8_t* index, uint8_t* bytes) {
    hame_row_bytes(r, planes, 8, index, bytes);
    return hame_palette_line(bytes);
}

video_box recognise(const box_rules& r, const uint8_t* planes, uint32_t rows, uint8_t* index,
                    unsigned& signature_rows) {
    uint8_t bytes[8];
    if (r.gates.hame && rows >= 1 && palette_line(r, planes, index, bytes)) return video_box::hame;
    if (!r.gates.dctv) return video_box::none;
    signature_rows = r.gates.interlaced ? 2 : 1;
    if (rows < signature_rows) return video_box::none;
    for (unsigned k = 0; k < signature_rows; ++k) {
        dctv_codes(r, planes + k * r.planar_row, 256, index);
        if (!dctv_signature(index)) return video_box::none;
    }
    return video_box::dctv;
}

unsigned field_of(const box_rules& r, uint32_t row) {
    return r.gates.interlaced ? row & 1 : 0;
}

// Palette lines carry 200 bytes.
constexpr size_t palette_line_bytes = 200;

}  // namespace

void note_box_band(const box_rules& r, box_progress& p, const uint8_t* planes, uint32_t first, uint32_t rows,
                   box_notes& notes, uint8_t* index) {
    if (!p.decided) {
        p.decided = true;
        if (first == 0) p.box = recognise(r, planes, rows, index, p.signature_rows);
    }
    notes.box = p.box;
    notes.first = first;
    notes.signature_rows = p.signature_rows;
    if (p.box == video_box::hame) {
        notes.registers = p.registers;
        // Palette lines anywhere load the registers for the rows below.
        for (uint32_t k = 0; k < rows; ++k) {
            uint8_t bytes[palette_line_bytes];
            const uint8_t* row = planes + k * r.planar_row;
            if (!palette_line(r, row, index, bytes)) continue;
            hame_row_bytes(r, row, palette_line_bytes, index, bytes);
            hame_load(p.registers, bytes, field_of(r, first + k));
        }
    } else if (p.box == video_box::dctv) {
        std::memcpy(notes.memory, p.memory, sizeof p.memory);
        // Each slot holds the chroma of the last row of its field that set
        // it: the last row of each field sets every slot but, at an odd
        // width, the last one, which only rows of phase 0 set, so the last
        // two rows of each field leave the memory as all the band's would.
        const unsigned s = p.signature_rows;
        const uint32_t carried = r.width % 2 ? 2 * s : s;
        for (uint32_t k = rows - std::min(rows, carried); k < rows; ++k) {
            const uint32_t y = first + k;
            if (y < s) continue;
            r.gather(planes + k * r.planar_row, r.plane_row, r.width, index);
            dctv_row(*r.kernels, index, r.codes.dctv, r.width, y - s, s, p.memory, nullptr, p.work);
        }
    }
}

size_t box_scratch_bytes(const box_rules& r) {
    return 2 * r.scratch_row + sizeof(dctv_work);
}

void convert_box_rows(const box_rules& r, const box_notes& notes, const uint8_t* planes, uint8_t* band,
                      uint32_t count, uint8_t* scratch) {
    // The state the band starts from, carried down its rows; a row's
    // indices and its codes in the scratch space.
    int16_t memory[dctv_slots];
    hame_registers registers;
    uint8_t* index = scratch;
    uint8_t* codes = scratch + r.scratch_row;
    // Whole rows of indices are a multiple of 16 bytes.
    auto* work = new (scratch + 2 * r.scratch_row) dctv_work;
    if (notes.box == video_box::dctv)
        std::memcpy(memory, notes.memory, sizeof memory);
    else
        registers = notes.registers;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t y = notes.first + k;
        const uint8_t* row = planes + k * r.planar_row;
        uint8_t* out = band + (count - 1 - k) * r.pixel_row;
        if (notes.box == video_box::dctv) {
            const unsigned s = notes.signature_rows;
            if (y < s) {
                std::memset(out, 0, 3 * r.width);
                continue;
            }
            r.gather(row, r.plane_row, r.width, index);
            dctv_row(*r.kernels, index, r.codes.dctv, r.width, y - s, s, memory, out, *work);
            continue;
        }
        const unsigned field = field_of(r, y);
        r.gather(row, r.plane_row, 2 * (r.width / 2), index);
        // Four planes: two indices of 4 bits are a byte's two codes.
        const auto byte = [index, &r](size_t b) {
            return r.hame_pairs[(index[2 * b] << 4 | index[2 * b + 1]) & 255];
        };
        for (size_t b = 0; b < 8; ++b) codes[b] = byte(b);
        if (hame_palette_line(codes)) {
            for (size_t b = 8; b < palette_line_bytes; ++b) codes[b] = byte(b);
            hame_load(registers, codes, field);
            std::memset(out, 0, 3 * r.width);
            continue;
        }
        hame_pixels(registers, field, r.width, out, byte);
    }
}
