// The chunks, as the format documents give them:
//
// SHAM: a version word (0), then 16 colours of one 0RGB word each for every
// line, or for every second line of an interlaced picture.
// CTBL and BEAM: the same words for every line, without the version; the
// chunk's size over the picture's height gives the bytes a line.
// PCHG: a 20-byte header (Compression, Flags, StartLine, LineCount,
// ChangedLines, MinReg, MaxReg, MaxChanges, TotalChanges), then, plain or
// Huffman-coded, a mask of LineCount bits (the first line's the highest bit,
// padded to 32-bit words) of the lines that change, and for each line that
// changes, either (12-bit flag) two counts and that many words of register
// (top 4 bits) and 0RGB, the first count's for registers 0 to 15, the
// second's for 16 to 31; or (32-bit flag) a count and that many changes of
// a register word and alpha, red, blue and green bytes.
#include "colour_changes.h"

#include <algorithm>

namespace {

uint16_t word_at(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

uint32_t long_at(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// A 12-bit colour's nibbles become bytes by repetition: 0xA becomes 0xAA.
rgb from_0rgb(uint16_t word) {
    const auto spread = [](unsigned nibble) { return static_cast<uint8_t>(nibble * 17); };
    return {spread(word >> 8 & 0xF), spread(word >> 4 & 0xF), spread(word & 0xF)};
}

// One line's registers 0 upwards from 0RGB words.
void add_words(line_changes& out, uint32_t line, const uint8_t* words, unsigned count) {
    for (unsigned r = 0; r < count; ++r)
        out.push_back({line, static_cast<uint8_t>(r), from_0rgb(word_at(words + 2 * r))});
}

constexpr uint64_t pchg_header = 20;
constexpr uint64_t pchg_comp_header = 8;
// The most a line can need: two counts of up to 255 words each, or 256
// changes of 6 bytes (a line that lists more is cut there).
constexpr uint64_t small_line_most = 2 + 2 * (255 + 255);
constexpr uint64_t big_line_most = 2 + 6 * 256;
// A Huffman code of 256 symbols is at most 255 bits long, and its tree at
// most 511 words.
constexpr uint64_t coded_bytes_per_byte = 32;
constexpr uint64_t tree_most = 2 * 511;

struct pchg_fields {
    uint16_t compression, flags;
    int32_t start;
    uint32_t lines;
};

pchg_fields fields_of(const uint8_t* header) {
    return {word_at(header), word_at(header + 2), static_cast<int16_t>(word_at(header + 4)),
            word_at(header + 6)};
}

uint64_t mask_bytes(uint32_t lines) {
    return (uint64_t{lines} + 31) / 32 * 4;
}

// The plain data the picture can need: the mask, and the lines that lie
// above its last row.
uint64_t plain_needed(const pchg_fields& f, uint16_t h) {
    const int64_t below = std::clamp<int64_t>(int64_t{h} - f.start, 0, f.lines);
    return mask_bytes(f.lines) +
           static_cast<uint64_t>(below) * ((f.flags & 1) ? small_line_most : big_line_most);
}

// Decodes up to `want` bytes coded with the chunk's tree: 16-bit words, the
// root last. From a node, a 0 bit goes to the word before it, which is a
// leaf where its high byte is 0x01 (of the bits 0x81), and a 1 bit takes the
// node's own word: a leaf where it is not negative, else the byte offset to
// the node to go on from. Stops where the bits or the tree run out.
std::vector<uint8_t> huffman_decode(const uint8_t* tree, uint64_t tree_words, const uint8_t* data,
                                    uint64_t size, uint64_t want) {
    std::vector<uint8_t> out;
    if (tree_words == 0) return out;
    uint64_t bit = 0;
    const uint64_t bits = size * 8;
    while (out.size() < want) {
        uint64_t node = tree_words - 1;
        for (;;) {
            if (bit == bits) return out;
            const bool one = (data[bit / 8] >> (7 - bit % 8)) & 1;
            ++bit;
            if (!one) {
                if (node == 0) return out;
                --node;
                const uint16_t w = word_at(tree + 2 * node);
                if ((w >> 8 & 0x81) == 0x01) {
                    out.push_back(static_cast<uint8_t>(w));
                    break;
                }
            } else {
                const auto w = static_cast<int16_t>(word_at(tree + 2 * node));
                if (w >= 0) {
                    out.push_back(static_cast<uint8_t>(w));
                    break;
                }
                const int64_t to = static_cast<int64_t>(2 * node) + w;
                if (to < 0 || to % 2) return out;
                node = static_cast<uint64_t>(to / 2);
            }
        }
    }
    return out;
}

// The mask and the lines after it, as far as they are whole.
line_changes pchg_lines(const pchg_fields& f, const uint8_t* data, uint64_t size, uint16_t h) {
    line_changes out;
    const uint64_t mask = mask_bytes(f.lines);
    if (size < mask) return out;
    uint64_t at = mask;
    for (uint32_t k = 0; k < f.lines; ++k) {
        if (!((data[k / 8] >> (7 - k % 8)) & 1)) continue;
        const int64_t line = int64_t{f.start} + k;
        if (line >= h) break;
        // Lines above the picture set what its first row starts with.
        const auto from = static_cast<uint32_t>(std::max<int64_t>(line, 0));
        if (f.flags & 1) {
            if (size - at < 2) break;
            const unsigned low = data[at], high = data[at + 1];
            at += 2;
            for (unsigned i = 0; i < low + high; ++i, at += 2) {
                if (size - at < 2) return out;
                const uint16_t w = word_at(data + at);
                out.push_back({from, static_cast<uint8_t>((w >> 12) + (i < low ? 0 : 16)), from_0rgb(w)});
            }
        } else {
            if (size - at < 2) break;
            const unsigned count = word_at(data + at);
            at += 2;
            for (unsigned i = 0; i < count; ++i, at += 6) {
                if (size - at < 6) return out;
                const uint16_t reg = word_at(data + at);
                if (reg > 255) continue;
                out.push_back({from, static_cast<uint8_t>(reg), {data[at + 3], data[at + 5], data[at + 4]}});
            }
        }
    }
    return out;
}

}  // namespace

uint64_t sham_bytes_needed(uint16_t h) {
    return 2 + 32 * uint64_t{h};
}

uint64_t pchg_bytes_needed(const uint8_t* header, uint64_t size, uint16_t h) {
    if (size < pchg_header) return size;
    const pchg_fields f = fields_of(header);
    const uint64_t plain = plain_needed(f, h);
    if (f.compression != 1) return std::min(size, pchg_header + plain);
    return std::min(size, pchg_header + pchg_comp_header + tree_most + coded_bytes_per_byte * plain);
}

uint64_t colour_table_line_bytes(uint64_t size, uint16_t h) {
    if (h == 0 || size % h != 0 || size / h % 2 != 0) return 0;
    return std::min<uint64_t>(size / h, 2 * 256);
}

line_changes sham_changes(const uint8_t* bytes, uint64_t held, uint64_t size, uint16_t h) {
    line_changes out;
    if (held < 2 || word_at(bytes) != 0) return out;
    const bool every_line = size == 2 + 32 * uint64_t{h};
    const bool every_second = h / 2 > 0 && size == 2 + 32 * uint64_t{h / 2u};
    if (!every_line && !every_second) return out;
    const uint64_t entries = (held - 2) / 32;
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t entry = every_line ? y : y / 2;
        if (entry < entries) add_words(out, y, bytes + 2 + 32 * uint64_t{entry}, 16);
    }
    return out;
}

line_changes colour_table_changes(const uint8_t* bytes, uint64_t held, uint64_t size, uint16_t h) {
    line_changes out;
    const uint64_t line = colour_table_line_bytes(size, h);
    if (line == 0) return out;
    for (uint32_t y = 0; y < h && (y + 1) * line <= held; ++y)
        add_words(out, y, bytes + y * line, static_cast<unsigned>(line / 2));
    return out;
}

line_changes pchg_changes(const uint8_t* bytes, uint64_t held, uint16_t h) {
    if (held < pchg_header) return {};
    const pchg_fields f = fields_of(bytes);
    if (!(f.flags & 3) || f.compression > 1) return {};
    if (f.compression == 0) return pchg_lines(f, bytes + pchg_header, held - pchg_header, h);
    if (held < pchg_header + pchg_comp_header) return {};
    const uint64_t tree = long_at(bytes + pchg_header);
    const uint64_t original = long_at(bytes + pchg_header + 4);
    const uint64_t coded_at = pchg_header + pchg_comp_header + tree;
    if (tree > held - pchg_header - pchg_comp_header) return {};
    const std::vector<uint8_t> plain =
        huffman_decode(bytes + pchg_header + pchg_comp_header, tree / 2, bytes + coded_at, held - coded_at,
                       std::min(original, plain_needed(f, h)));
    return pchg_lines(f, plain.data(), plain.size(), h);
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

row_palette first_row_palette(const rgb (&base)[256]) {
    row_palette p;
    std::copy(std::begin(base), std::end(base), p.colours);
    return p;
}

bool advance_palette(row_palette& p, const line_changes& changes, uint32_t line, bool half_bright) {
    bool any = false;
    for (; p.next < changes.size() && changes[p.next].line <= line; ++p.next) {
        const register_change& c = changes[p.next];
        p.colours[c.reg] = c.colour;
        if (half_bright && c.reg < 32)
            p.colours[c.reg + 32] = {static_cast<uint8_t>(c.colour.red >> 1),
                                     static_cast<uint8_t>(c.colour.green >> 1),
                                     static_cast<uint8_t>(c.colour.blue >> 1)};
        any = true;
    }
    return any;
}
