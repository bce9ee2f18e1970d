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
//
// RAST (Atari ST): records of a big-endian line number and 16 colour words
// 0000 rRRR gGGG bBBB: three bits a component, and on the STE a fourth,
// less significant one stored above them.
//
// Every kind is read front to back as the rows go down, a piece at a time,
// so that memory does not grow with the chunk.
#include "colour_changes.h"

#include <algorithm>
#include <cstring>

#include "console_io.h"

namespace {

// A 12-bit colour's nibbles become bytes by repetition: 0xA becomes 0xAA.
rgb from_0rgb(uint16_t word) {
    const auto spread = [](unsigned nibble) { return static_cast<uint8_t>(nibble * 17); };
    return {spread(word >> 8 & 0xF), spread(word >> 4 & 0xF), spread(word & 0xF)};
}

// An ST colour word: each component's four bits (the STE's low bit stored
// above the other three) repeated to a byte.
rgb from_st(uint16_t word) {
    const auto spread = [](unsigned c) { return static_cast<uint8_t>(((c & 7) << 1 | (c >> 3 & 1)) * 17); };
    return {spread(word >> 8 & 0xF), spread(word >> 4 & 0xF), spread(word & 0xF)};
}

// Held raster records: a byte that says whether the line has one, a byte
// unused, and its 16 words, for every line of the picture.
constexpr uint64_t raster_line_bytes = 34;

uint16_t word_of(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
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
    return {word_of(header), word_of(header + 2), static_cast<int16_t>(word_of(header + 4)),
            word_of(header + 6)};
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

// A chunk's bytes by offset: straight from memory, or through a piece read
// from the input. Bytes the input no longer holds read as zero.
class window {
  public:
    explicit window(const chunk_bytes& bytes) : bytes_(bytes) {}

    // The byte at `at`, which lies below the chunk's length.
    uint8_t at(uint64_t at) {
        if (!bytes_.in)
            return bytes_.held[at / chunk_bytes::piece_bytes].data[at % chunk_bytes::piece_bytes];
        if (at - start_ >= count_) refill(at);
        return piece_[at - start_];
    }
    uint16_t word(uint64_t at) { return static_cast<uint16_t>(this->at(at) << 8 | this->at(at + 1)); }

  private:
    static constexpr uint64_t piece_bytes = 16 << 10;

    void refill(uint64_t at) {
        if (piece_.empty()) piece_.resize(piece_bytes);
        const uint64_t n = std::min<uint64_t>(piece_bytes, bytes_.length - at);
        const uint64_t got = bytes_.in->read_at(bytes_.at + at, piece_.data(), n);
        std::fill(piece_.begin() + static_cast<long>(got), piece_.begin() + static_cast<long>(n), 0);
        start_ = at;
        count_ = n;
    }

    const chunk_bytes& bytes_;
    std::vector<uint8_t> piece_;
    uint64_t start_ = 0;
    uint64_t count_ = 0;
};

}  // namespace

struct change_reader::cursor {
    explicit cursor(const colour_chunk& c) : chunk(c), bytes(c.bytes), tree(c.bytes) {}

    const colour_chunk& chunk;
    window bytes;
    bool done = false;

    // SHAM, CTBL and BEAM: the next line and register.
    uint32_t y = 0;
    unsigned r = 0;
    uint64_t entries = 0;    // SHAM: whole entries held
    bool every_line = true;  // SHAM: an entry a line, else a line pair
    uint64_t line = 0;       // CTBL and BEAM: bytes read of each line

    // PCHG.
    pchg_fields f{};
    bool coded = false;
    uint64_t plain_at = 0, plain_end = 0;  // plain data, by offset in the chunk
    window tree;                           // coded: the tree's words, the root last
    uint64_t tree_at = 0, tree_words = 0;
    uint64_t data_at = 0, bits = 0, bit = 0;  // the coded bits
    uint8_t current = 0;                      // the byte that holds `bit`
    uint64_t want = 0, produced = 0;          // plain bytes to decode, and decoded
    std::vector<uint8_t> mask;
    uint32_t k = 0;  // the next line of the mask
    uint32_t from = 0;
    unsigned low = 0, count = 0, i = 0;  // the line's changes: i of count, low for 0 to 15

    void start_sham() {
        const uint64_t held = chunk.bytes.length, size = chunk.size, h = chunk.h;
        every_line = size == 2 + 32 * h;
        const bool every_second = h / 2 > 0 && size == 2 + 32 * (h / 2);
        if (held < 2 || bytes.word(0) != 0 || (!every_line && !every_second)) {
            done = true;
            return;
        }
        entries = (held - 2) / 32;
    }

    bool next_sham(register_change& c) {
        for (; y < chunk.h; ++y, r = 0) {
            const uint64_t entry = every_line ? y : y / 2;
            if (entry >= entries) break;
            if (r < 16) {
                c = {y, static_cast<uint8_t>(r), from_0rgb(bytes.word(2 + 32 * entry + 2 * r))};
                ++r;
                return true;
            }
        }
        done = true;
        return false;
    }

    bool next_raster(register_change& c) {
        for (; y < chunk.h; ++y, r = 0) {
            const uint64_t at = uint64_t{y} * raster_line_bytes;
            if (bytes.at(at) == 0) continue;
            if (r < 16) {
                c = {y, static_cast<uint8_t>(r), from_st(bytes.word(at + 2 + 2 * r))};
                ++r;
                return true;
            }
        }
        done = true;
        return false;
    }

    bool next_colour_table(register_change& c) {
        const uint64_t held = chunk.bytes.length;
        for (; y < chunk.h && line > 0; ++y, r = 0) {
            const uint64_t at = uint64_t{y} * chunk.line_stride;
            if (at > held || line > held - at) break;
            if (r < line / 2) {
                c = {y, static_cast<uint8_t>(r), from_0rgb(bytes.word(at + 2 * r))};
                ++r;
                return true;
            }
        }
        done = true;
        return false;
    }

    void start_pchg() {
        const uint64_t held = chunk.bytes.length;
        done = true;
        if (held < pchg_header) return;
        uint8_t header[pchg_header];
        for (uint64_t b = 0; b < pchg_header; ++b) header[b] = bytes.at(b);
        f = fields_of(header);
        if (!(f.flags & 3) || f.compression > 1) return;
        coded = f.compression == 1;
        if (!coded) {
            plain_at = pchg_header;
            plain_end = held;
        } else {
            if (held < pchg_header + pchg_comp_header) return;
            const uint64_t tree_size = uint64_t{bytes.word(pchg_header)} << 16 | bytes.word(pchg_header + 2);
            const uint64_t original =
                uint64_t{bytes.word(pchg_header + 4)} << 16 | bytes.word(pchg_header + 6);
            if (tree_size > held - pchg_header - pchg_comp_header) return;
            tree_at = pchg_header + pchg_comp_header;
            tree_words = tree_size / 2;
            data_at = tree_at + tree_size;
            bits = (held - data_at) * 8;
            want = std::min(original, plain_needed(f, chunk.h));
        }
        mask.resize(mask_bytes(f.lines));
        for (uint8_t& b : mask)
            if (!plain_byte(b)) return;
        done = false;
    }

    // The next byte of the plain data; false at its end, or where the code
    // runs off its data or out of its tree.
    bool plain_byte(uint8_t& b) {
        if (!coded) {
            if (plain_at >= plain_end) return false;
            b = bytes.at(plain_at++);
            return true;
        }
        // From a node, a 0 bit goes to the word before it, which is a leaf
        // where its high byte is 0x01 (of the bits 0x81), and a 1 bit takes
        // the node's own word: a leaf where it is not negative, else the
        // byte offset to the node to go on from.
        if (produced >= want || tree_words == 0) return false;
        uint64_t node = tree_words - 1;
        for (;;) {
            if (bit == bits) return stop();
            if (bit % 8 == 0) current = bytes.at(data_at + bit / 8);
            const bool one = (current >> (7 - bit % 8)) & 1;
            ++bit;
            if (!one) {
                if (node == 0) return stop();
                --node;
                const uint16_t w = tree.word(tree_at + 2 * node);
                if ((w >> 8 & 0x81) == 0x01) {
                    b = static_cast<uint8_t>(w);
                    break;
                }
            } else {
                const auto w = static_cast<int16_t>(tree.word(tree_at + 2 * node));
                if (w >= 0) {
                    b = static_cast<uint8_t>(w);
                    break;
                }
                const int64_t to = static_cast<int64_t>(2 * node) + w;
                if (to < 0 || to % 2) return stop();
                node = static_cast<uint64_t>(to / 2);
            }
        }
        ++produced;
        return true;
    }

    bool stop() {
        want = produced;
        return false;
    }

    bool plain_bytes(uint8_t* to, unsigned n) {
        for (unsigned b = 0; b < n; ++b)
            if (!plain_byte(to[b])) return false;
        return true;
    }

    bool next_pchg(register_change& c) {
        const bool small = f.flags & 1;
        for (;;) {
            if (i < count) {
                uint8_t d[6];
                if (!plain_bytes(d, small ? 2 : 6)) break;
                const uint16_t w = word_of(d);
                ++i;
                if (small) {
                    c = {from, static_cast<uint8_t>((w >> 12) + (i <= low ? 0 : 16)), from_0rgb(w)};
                    return true;
                }
                if (w > 255) continue;
                c = {from, static_cast<uint8_t>(w), {d[3], d[5], d[4]}};
                return true;
            }
            while (k < f.lines && !((mask[k / 8] >> (7 - k % 8)) & 1)) ++k;
            if (k >= f.lines) break;
            const int64_t line_number = int64_t{f.start} + k;
            if (line_number >= chunk.h) break;
            // Lines above the picture set what its first row starts with.
            from = static_cast<uint32_t>(std::max<int64_t>(line_number, 0));
            ++k;
            uint8_t counts[2];
            if (!plain_bytes(counts, 2)) break;
            low = small ? counts[0] : 0;
            count = small ? unsigned{counts[0]} + counts[1] : word_of(counts);
            i = 0;
        }
        done = true;
        return false;
    }
};

change_reader::change_reader(const colour_chunk& chunk) : s_(std::make_unique<cursor>(chunk)) {
    switch (chunk.kind) {
        case change_kind::sham: s_->start_sham(); break;
        case change_kind::colour_table: s_->line = colour_table_line_bytes(chunk.size, chunk.h); break;
        case change_kind::pchg: s_->start_pchg(); break;
        case change_kind::raster: break;
    }
}

change_reader::change_reader(change_reader&&) noexcept = default;
change_reader::~change_reader() = default;

bool change_reader::next(register_change& change) {
    if (s_->done) return false;
    switch (s_->chunk.kind) {
        case change_kind::sham: return s_->next_sham(change);
        case change_kind::colour_table: return s_->next_colour_table(change);
        case change_kind::pchg: return s_->next_pchg(change);
        case change_kind::raster: return s_->next_raster(change);
    }
    return false;
}

bool gives_changes(const colour_chunk& chunk) {
    change_reader reader(chunk);
    register_change first;
    return reader.next(first);
}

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

raster_records::raster_records(uint16_t h) {
    chunk_.kind = change_kind::raster;
    chunk_.h = h;
}

void raster_records::add(const uint8_t* record) {
    const uint16_t line = word_of(record);
    if (line >= chunk_.h) return;
    chunk_bytes& b = chunk_.bytes;
    if (b.held.empty()) {
        b.length = uint64_t{chunk_.h} * raster_line_bytes;
        for (uint64_t made = 0; made < b.length; made += chunk_bytes::piece_bytes)
            b.held.push_back(new_byte_buffer(std::min(chunk_bytes::piece_bytes, b.length - made)));
    }
    // A line's bytes may straddle two pieces.
    uint8_t held[raster_line_bytes] = {1, 0};
    std::memcpy(held + 2, record + 2, 32);
    for (uint64_t k = 0, at = uint64_t{line} * raster_line_bytes; k < raster_line_bytes; ++k, ++at)
        b.held[at / chunk_bytes::piece_bytes].data[at % chunk_bytes::piece_bytes] = held[k];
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

row_palette first_row_palette(const rgb (&base)[256], const colour_chunk& chunk) {
    row_palette p{{}, change_reader(chunk)};
    std::copy(std::begin(base), std::end(base), p.colours);
    return p;
}

bool advance_palette(row_palette& p, uint32_t line, bool extra_half_brite) {
    bool any = false;
    for (;;) {
        if (!p.pending && !(p.pending = p.changes.next(p.waiting))) return any;
        const register_change& c = p.waiting;
        if (c.line > line) return any;
        p.colours[c.reg] = c.colour;
        if (extra_half_brite && c.reg < 32)
            p.colours[c.reg + 32] = {static_cast<uint8_t>(c.colour.red >> 1),
                                     static_cast<uint8_t>(c.colour.green >> 1),
                                     static_cast<uint8_t>(c.colour.blue >> 1)};
        p.pending = false;
        any = true;
    }
}
