// Builds ILBM files byte by byte for the tests: chunks with their pad bytes,
// the BMHD, CMAP and CAMG records, interleaved bitplanes from pixel values,
// and a ByteRun1 packer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

inline void put_be16(bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

inline void put_be32(bytes& out, uint32_t v) {
    put_be16(out, v >> 16);
    put_be16(out, v & 0xFFFF);
}

inline void append(bytes& out, const bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// A chunk whose header declares `declared` bytes; `data` follows as given.
inline bytes raw_chunk(const std::string& id, uint32_t declared, const bytes& data) {
    bytes out(id.begin(), id.end());
    put_be32(out, declared);
    append(out, data);
    return out;
}

// A well-formed chunk: size from the data, a pad byte after odd data.
inline bytes chunk(const std::string& id, const bytes& data) {
    bytes out = raw_chunk(id, static_cast<uint32_t>(data.size()), data);
    if (data.size() % 2) out.push_back(0);
    return out;
}

inline void append_all(std::vector<bytes>& chunks, const std::vector<bytes>& more) {
    chunks.insert(chunks.end(), more.begin(), more.end());
}

inline bytes form(const std::vector<bytes>& chunks, const std::string& type = "ILBM") {
    bytes body(type.begin(), type.end());
    for (const bytes& c : chunks) append(body, c);
    bytes out{'F', 'O', 'R', 'M'};
    put_be32(out, static_cast<uint32_t>(body.size()));
    append(out, body);
    return out;
}

struct bmhd_fields {
    uint16_t w = 0;
    uint16_t h = 0;
    uint8_t planes = 0;
    uint8_t compression = 0;
    uint8_t masking = 0;
    uint16_t page_w = 320;
    uint16_t page_h = 200;
};

inline bytes bmhd(const bmhd_fields& f) {
    bytes d;
    put_be16(d, f.w);
    put_be16(d, f.h);
    put_be16(d, 0);  // x
    put_be16(d, 0);  // y
    d.push_back(f.planes);
    d.push_back(f.masking);
    d.push_back(f.compression);
    d.push_back(0);  // pad1
    put_be16(d, 0);  // transparentColor
    d.push_back(10);
    d.push_back(11);
    put_be16(d, f.page_w);
    put_be16(d, f.page_h);
    return chunk("BMHD", d);
}

struct colour {
    uint8_t r, g, b;
};

inline bytes cmap(const std::vector<colour>& colours) {
    bytes d;
    for (const colour& c : colours) {
        d.push_back(c.r);
        d.push_back(c.g);
        d.push_back(c.b);
    }
    return chunk("CMAP", d);
}

inline bytes camg(uint32_t flags) {
    bytes d;
    put_be32(d, flags);
    return chunk("CAMG", d);
}

// --- Colours that change from line to line ---------------------------------

// A 12-bit colour word, 0RGB, from components of 0 to 15.
inline uint16_t orgb(int r, int g, int b) {
    return static_cast<uint16_t>(r << 8 | g << 4 | b);
}

// A 12-bit PCHG change: the register's low 4 bits over a 0RGB word.
inline uint16_t small_change(int reg, uint16_t word) {
    return static_cast<uint16_t>((reg & 15) << 12 | word);
}

// The colour a 12-bit word stands for: each nibble repeated.
inline colour from_orgb(uint16_t w) {
    return {static_cast<uint8_t>((w >> 8 & 15) * 17), static_cast<uint8_t>((w >> 4 & 15) * 17),
            static_cast<uint8_t>((w & 15) * 17)};
}

// SHAM (version 0) or, with `id` CTBL or BEAM (no version), the words of
// each line's registers from 0 up.
inline bytes line_colours(const std::string& id, const std::vector<std::vector<uint16_t>>& lines) {
    bytes d;
    if (id == "SHAM") put_be16(d, 0);
    for (const auto& line : lines)
        for (uint16_t w : line) put_be16(d, w);
    return chunk(id, d);
}

// The 20-byte PCHG header. The counts after the line count are there for
// other readers; tarnwick goes by the data itself.
struct pchg_counts {
    uint16_t changed_lines = 0, min_reg = 0, max_reg = 0, max_changes = 0;
    uint32_t total_changes = 0;
    void add_line(const std::vector<uint16_t>& regs) {
        if (regs.empty()) return;
        for (uint16_t r : regs) {
            min_reg = total_changes ? std::min(min_reg, r) : r;
            max_reg = total_changes ? std::max(max_reg, r) : r;
            ++total_changes;
        }
        ++changed_lines;
        max_changes = std::max(max_changes, static_cast<uint16_t>(regs.size()));
    }
};
inline bytes pchg_header(uint16_t compression, uint16_t flags, int16_t start, uint16_t lines,
                         const pchg_counts& n = {}) {
    bytes d;
    for (uint16_t v : {compression, flags, static_cast<uint16_t>(start), lines, n.changed_lines, n.min_reg,
                       n.max_reg, n.max_changes})
        put_be16(d, v);
    put_be32(d, n.total_changes);
    return d;
}

// The line mask of a PCHG chunk: bit k (from the top of each byte) for line
// start + k, padded to 32-bit words.
inline bytes pchg_mask(const std::vector<bool>& changed) {
    bytes d((changed.size() + 31) / 32 * 4, 0);
    for (size_t k = 0; k < changed.size(); ++k)
        if (changed[k]) d[k / 8] = static_cast<uint8_t>(d[k / 8] | 0x80 >> (k % 8));
    return d;
}

// A plain 12-bit PCHG: for each line from `start`, the changes to registers
// 0 to 15 and to 16 to 31, as (register & 15) << 12 | 0RGB words; a line
// with neither is unchanged.
struct small_line {
    std::vector<uint16_t> low, high;
};
inline bytes pchg_small_data(const std::vector<small_line>& lines) {
    std::vector<bool> changed;
    for (const auto& l : lines) changed.push_back(!l.low.empty() || !l.high.empty());
    bytes d = pchg_mask(changed);
    for (const auto& l : lines) {
        if (l.low.empty() && l.high.empty()) continue;
        d.push_back(static_cast<uint8_t>(l.low.size()));
        d.push_back(static_cast<uint8_t>(l.high.size()));
        for (uint16_t w : l.low) put_be16(d, w);
        for (uint16_t w : l.high) put_be16(d, w);
    }
    return d;
}
inline bytes pchg_small(int16_t start, const std::vector<small_line>& lines) {
    pchg_counts n;
    for (const auto& l : lines) {
        std::vector<uint16_t> regs;
        for (uint16_t w : l.low) regs.push_back(static_cast<uint16_t>(w >> 12));
        for (uint16_t w : l.high) regs.push_back(static_cast<uint16_t>(16 + (w >> 12)));
        n.add_line(regs);
    }
    bytes d = pchg_header(0, 1, start, static_cast<uint16_t>(lines.size()), n);
    append(d, pchg_small_data(lines));
    return chunk("PCHG", d);
}

// A Huffman-coded PCHG of one 12-bit change, register 16 to 0x080 on line
// 0. Its tree has three leaves, the root last: "0" is 0x00, "10" is 0x80
// and "11" is 0x01. From the root a 0 goes to the word before, a leaf of
// high byte 1; a 1 takes the root's own word, -4: two words back, where a
// 0 gives the leaf before it and a 1 the node's own word, a leaf.
inline bytes pchg_huffman() {
    const uint16_t tree[] = {0x0180, 0x0001, 0x0100, 0xFFFC};
    // Plain: the mask of one changed line (80 00 00 00), no change to
    // registers 0-15 and one to 16-31 (00 01), the change 00 80; coded
    // 10 0 0 0 0 11 0 10, padded: 1000 0011 0100 0000.
    const bytes plain = {0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x80};
    const bytes coded = {0x83, 0x40};
    pchg_counts n;
    n.add_line({16});
    bytes d = pchg_header(1, 1, 0, 1, n);
    put_be32(d, sizeof tree);
    put_be32(d, static_cast<uint32_t>(plain.size()));
    for (uint16_t w : tree) put_be16(d, w);
    append(d, coded);
    return chunk("PCHG", d);
}

// A Huffman tree of the chunk's kind that codes every byte by its own 8
// bits, the highest first: for the bytes from `low` on, `count` of them, a
// node whose 0 bit goes to the lower half (its word comes right before the
// node's) and whose 1 bit goes to the upper half (by the node's own word: a
// leaf's value, or the byte offset back to that half's node).
inline std::vector<uint16_t> byte_tree(unsigned low = 0, unsigned count = 256) {
    if (count == 2) return {static_cast<uint16_t>(0x0100 | low), static_cast<uint16_t>(low + 1)};
    const std::vector<uint16_t> lower = byte_tree(low, count / 2);
    std::vector<uint16_t> words = byte_tree(low + count / 2, count / 2);
    words.insert(words.end(), lower.begin(), lower.end());
    words.push_back(static_cast<uint16_t>(-2 * static_cast<int>(lower.size() + 1)));
    return words;
}

// A PCHG chunk coded with byte_tree: the same changes as the plain `chunk`.
inline bytes pchg_coded(const bytes& plain_chunk) {
    const size_t size = size_t{plain_chunk[4]} << 24 | size_t{plain_chunk[5]} << 16 |
                        size_t{plain_chunk[6]} << 8 | plain_chunk[7];
    const bytes header(plain_chunk.begin() + 8, plain_chunk.begin() + 28);
    const bytes plain(plain_chunk.begin() + 28, plain_chunk.begin() + 8 + static_cast<long>(size));
    const std::vector<uint16_t> tree = byte_tree();
    bytes d = header;
    d[1] = 1;  // Huffman-coded
    put_be32(d, static_cast<uint32_t>(2 * tree.size()));
    put_be32(d, static_cast<uint32_t>(plain.size()));
    for (uint16_t w : tree) put_be16(d, w);
    append(d, plain);
    return chunk("PCHG", d);
}

// A plain 32-bit PCHG: each change a register word, then alpha, red, blue
// and green bytes.
struct big_change {
    uint16_t reg;
    colour c;
};
inline bytes pchg_big(int16_t start, const std::vector<std::vector<big_change>>& lines) {
    pchg_counts n;
    for (const auto& l : lines) {
        std::vector<uint16_t> regs;
        for (const big_change& c : l) regs.push_back(c.reg);
        n.add_line(regs);
    }
    bytes d = pchg_header(0, 2, start, static_cast<uint16_t>(lines.size()), n);
    std::vector<bool> changed;
    for (const auto& l : lines) changed.push_back(!l.empty());
    append(d, pchg_mask(changed));
    for (const auto& l : lines) {
        if (l.empty()) continue;
        put_be16(d, static_cast<uint16_t>(l.size()));
        for (const big_change& c : l) {
            put_be16(d, c.reg);
            d.insert(d.end(), {0xAA, c.c.r, c.c.b, c.c.g});
        }
    }
    return chunk("PCHG", d);
}

// An Atari ST colour word from components of 0 to 15: the three high bits
// of each in its nibble's low bits, the lowest bit above them (the STE's).
inline uint16_t st_word(int r, int g, int b) {
    const auto nibble = [](int c) { return (c >> 1 & 7) | (c & 1) << 3; };
    return static_cast<uint16_t>(nibble(r) << 8 | nibble(g) << 4 | nibble(b));
}

// A RAST chunk: for each record, its line and 16 ST colour words; `extra`
// bytes of a record cut short after them.
struct raster_line {
    uint16_t line;
    std::vector<uint16_t> words;  // 16
};
inline bytes rast(const std::vector<raster_line>& records, size_t extra = 0) {
    bytes d;
    for (const raster_line& r : records) {
        put_be16(d, r.line);
        for (uint16_t w : r.words) put_be16(d, w);
    }
    d.insert(d.end(), extra, 0x77);
    return chunk("RAST", d);
}

inline int plane_row_size(int w) {
    return (w + 15) / 16 * 2;
}

// Interleaved bitplanes: for each row, plane 0 first, bit p of value(x, y)
// in plane p; `extra` whole plane rows (a mask) follow each row's planes,
// filled with mask(x, y).
inline bytes planar(int w, int h, int planes, const std::function<uint64_t(int, int)>& value, int extra = 0,
                    const std::function<bool(int, int)>& mask = nullptr) {
    const int row = plane_row_size(w);
    bytes out(static_cast<size_t>(row) * static_cast<size_t>(h) * static_cast<size_t>(planes + extra));
    size_t at = 0;
    for (int y = 0; y < h; ++y) {
        for (int p = 0; p < planes + extra; ++p) {
            for (int x = 0; x < w; ++x) {
                const bool bit = p < planes ? (value(x, y) >> p) & 1 : (mask && mask(x, y));
                if (bit) out[at + static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
            at += static_cast<size_t>(row);
        }
    }
    return out;
}

// ByteRun1: repeats of three or more as runs, the rest as literals of at
// most 128 bytes.
inline bytes byterun1(const bytes& in) {
    bytes out;
    size_t i = 0;
    while (i < in.size()) {
        size_t run = 1;
        while (i + run < in.size() && run < 128 && in[i + run] == in[i]) ++run;
        if (run >= 3) {
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(in[i]);
            i += run;
            continue;
        }
        size_t start = i;
        size_t n = 0;
        while (i < in.size() && n < 128) {
            size_t ahead = 1;
            while (i + ahead < in.size() && ahead < 3 && in[i + ahead] == in[i]) ++ahead;
            if (ahead >= 3) break;
            ++i;
            ++n;
        }
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), in.begin() + static_cast<long>(start), in.begin() + static_cast<long>(i));
    }
    return out;
}

// ByteRun1 as ILBM writers use it: each plane row packed on its own, so that
// no run crosses a row.
inline bytes byterun1_rows(const bytes& in, size_t row) {
    bytes out;
    for (size_t at = 0; at < in.size(); at += row)
        append(out, byterun1(bytes(in.begin() + static_cast<long>(at),
                                   in.begin() + static_cast<long>(std::min(in.size(), at + row)))));
    return out;
}

// A whole picture: header, optional mode, colour map, and the BODY packed as
// asked.
struct ilbm_picture {
    bmhd_fields header;
    std::vector<colour> colours;
    uint32_t mode = 0;  // CAMG flags; no CAMG chunk when 0
    bytes planes;       // the interleaved planes (with any mask rows)
};

inline bytes ilbm(const ilbm_picture& p) {
    std::vector<bytes> chunks{bmhd(p.header)};
    if (p.mode) chunks.push_back(camg(p.mode));
    if (!p.colours.empty()) chunks.push_back(cmap(p.colours));
    const size_t row = static_cast<size_t>(plane_row_size(p.header.w));
    chunks.push_back(
        chunk("BODY", p.header.compression == 1 && row ? byterun1_rows(p.planes, row) : p.planes));
    return form(chunks);
}

// --- Pictures for the DCTV and HAM-E video boxes -----------------------------

// Both boxes read four lines of each pixel's colour: the top bits of red,
// green and blue, and the low bit of a 4-bit blue (bit 4 of the byte).
// DCTV takes them as the code I R B G, HAM-E as R G B I.
enum class video_box_kind { dctv, hame };

inline int box_code(colour c, video_box_kind box) {
    const int r = c.r >> 7, g = c.g >> 7, b = c.b >> 7, i = c.b >> 4 & 1;
    return box == video_box_kind::dctv ? i << 3 | r << 2 | b << 1 | g : r << 3 | g << 2 | b << 1 | i;
}

// The colour that gives `code`, with other bits of noise that the boxes
// do not see.
inline colour box_colour(int code, video_box_kind box, uint8_t noise = 0) {
    const auto line = [](bool on, int bit) { return on ? bit : 0; };
    const bool dctv = box == video_box_kind::dctv;
    const bool r = code >> (dctv ? 2 : 3) & 1, g = code >> (dctv ? 0 : 2) & 1, b = code >> 1 & 1,
               i = code >> (dctv ? 3 : 0) & 1;
    return {static_cast<uint8_t>(line(r, 0x80) | (noise & 0x7F)),
            static_cast<uint8_t>(line(g, 0x80) | (noise & 0x6E)),
            static_cast<uint8_t>(line(b, 0x80) | line(i, 0x10) | (noise & 0x6F))};
}

// The first index of `colours` that gives each code (0 where none does).
inline std::vector<uint32_t> box_indices(const std::vector<colour>& colours, video_box_kind box) {
    std::vector<uint32_t> index_of(16, 0);
    for (size_t i = colours.size(); i-- > 0;)
        index_of[static_cast<size_t>(box_code(colours[i], box))] = static_cast<uint32_t>(i);
    return index_of;
}

// Planes whose pixel (x, y) shows the box code(x, y) through box_indices.
inline bytes box_planar(int w, int h, int planes, const std::vector<colour>& colours, video_box_kind box,
                        const std::function<int(int, int)>& code) {
    const std::vector<uint32_t> index_of = box_indices(colours, box);
    return planar(w, h, planes,
                  [&](int x, int y) { return uint64_t{index_of[static_cast<size_t>(code(x, y) & 15)]}; });
}

// The DCTV signature: the I line of pixels 0 to 255 of the first row (and
// of the second, interlaced), these 256 bits from the highest of each byte.
inline bool dctv_signature_bit(int x) {
    static const uint8_t bits[32] = {0x00, 0x49, 0x87, 0x28, 0xDE, 0x11, 0x0B, 0xEF, 0xD2, 0x0C, 0x8E,
                                     0x8B, 0x35, 0x5B, 0x75, 0xEC, 0xB8, 0x29, 0x6B, 0x03, 0xF9, 0x2B,
                                     0xB4, 0x34, 0xEE, 0x67, 0x1E, 0x7C, 0x4F, 0x53, 0x63, 0x15};
    return x >= 0 && x < 256 && (bits[x / 8] >> (7 - x % 8) & 1);
}

// A DCTV picture's codes: the signature rows (1, or 2 interlaced), then
// data(x, row below them).
inline std::function<int(int, int)> dctv_codes(int signature_rows, const std::function<int(int, int)>& data) {
    return [=](int x, int y) {
        return y < signature_rows ? (dctv_signature_bit(x) ? 8 : 0) : data(x, y - signature_rows);
    };
}

// A HAM-E palette line: the cookie, the mode (0x14 REG, 0x18 HAM-E) and 64
// colours (black for those not given).
inline bytes hame_palette_line(uint8_t mode, const std::vector<colour>& colours) {
    bytes b = {0xA2, 0xF5, 0x84, 0xDC, 0x6D, 0xB0, 0x7F, mode};
    for (size_t i = 0; i < 64; ++i) {
        const colour c = i < colours.size() ? colours[i] : colour{0, 0, 0};
        b.insert(b.end(), {c.r, c.g, c.b});
    }
    return b;
}

// A HAM-E picture's codes from its rows of bytes, each byte two pixels
// (the left one its high nibble); bytes not given are 0.
inline std::function<int(int, int)> hame_codes(const std::vector<bytes>& rows) {
    return [rows](int x, int y) {
        const bytes& row = rows[static_cast<size_t>(y)];
        const size_t k = static_cast<size_t>(x / 2);
        const int b = k < row.size() ? row[k] : 0;
        return x % 2 ? b & 15 : b >> 4;
    };
}
