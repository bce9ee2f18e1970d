// PCHG as the format documents give it: a 20-byte header (Compression,
// Flags, StartLine, LineCount, ChangedLines, MinReg, MaxReg, MaxChanges,
// TotalChanges), then, plain or Huffman-coded, a mask of LineCount bits
// (the first line's the highest bit, padded to 32-bit words) of the lines
// that change, and for each line that changes, either (12-bit flag) two
// counts and that many words of register (top 4 bits) and 0RGB, the first
// count's for registers 0 to 15, the second's for 16 to 31; or (32-bit
// flag) a count and that many changes of a register word and alpha, red,
// blue and green bytes.
//
// The chunk is read front to back as the rows go down, a piece at a time,
// so that memory does not grow with it.
#include "ilbm/pchg.h"

#include <algorithm>
#include <vector>

#include "ilbm/ilbm_format.h"

namespace {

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

// The Huffman-coded data of a chunk, decoded a byte at a time: the tree's
// words, the root last, then the code's bits, the first the highest of
// its byte.
class huffman_decoder {
  public:
    // The code is read through `code`, the tree through a window of its own.
    huffman_decoder(input_window& code, const chunk_bytes& bytes) : code_(code), tree_(window_over(bytes)) {}

    // The tree of `tree_words` words at `tree_at`, the code in the bytes
    // from `code_at` to the chunk's end, `wanted` bytes to give.
    void start(uint64_t tree_at, uint64_t tree_words, uint64_t code_at, uint64_t length, uint64_t wanted) {
        tree_at_ = tree_at;
        tree_words_ = tree_words;
        code_at_ = code_at;
        code_bits_ = (length - code_at) * 8;
        wanted_ = wanted;
    }

    // The next byte; false once `wanted` are given, or where the code runs
    // off its data or out of its tree.
    bool next(uint8_t& b) {
        // From a node, a 0 bit goes to the word before it, which is a leaf
        // where its high byte is 0x01 (of the bits 0x81), and a 1 bit takes
        // the node's own word: a leaf where it is not negative, else the
        // byte offset to the node to go on from.
        if (given_ >= wanted_ || tree_words_ == 0) return false;
        uint64_t node = tree_words_ - 1;
        for (;;) {
            if (next_bit_ == code_bits_) return stop();
            if (next_bit_ % 8 == 0) code_byte_ = code_.byte(code_at_ + next_bit_ / 8);
            const bool one = (code_byte_ >> (7 - next_bit_ % 8)) & 1;
            ++next_bit_;
            if (!one) {
                if (node == 0) return stop();
                --node;
                const uint16_t w = tree_.word(tree_at_ + 2 * node);
                if ((w >> 8 & 0x81) == 0x01) {
                    b = static_cast<uint8_t>(w);
                    break;
                }
            } else {
                const auto w = static_cast<int16_t>(tree_.word(tree_at_ + 2 * node));
                if (w >= 0) {
                    b = static_cast<uint8_t>(w);
                    break;
                }
                const int64_t to = static_cast<int64_t>(2 * node) + w;
                if (to < 0 || to % 2) return stop();
                node = static_cast<uint64_t>(to / 2);
            }
        }
        ++given_;
        return true;
    }

  private:
    // A damaged code gives nothing more.
    bool stop() {
        wanted_ = given_;
        return false;
    }

    input_window& code_;
    input_window tree_;
    uint64_t tree_at_ = 0, tree_words_ = 0;
    uint64_t code_at_ = 0, code_bits_ = 0;
    uint64_t next_bit_ = 0;
    uint8_t code_byte_ = 0;  // the byte that holds next_bit_
    uint64_t wanted_ = 0, given_ = 0;
};

class pchg_reader final : public change_reader {
  public:
    explicit pchg_reader(const colour_chunk& chunk)
        : h_(chunk.h), bytes_(window_over(chunk.bytes)), coded_(bytes_, chunk.bytes) {
        const uint64_t have = chunk.bytes.length;
        if (have < pchg_header) return;
        uint8_t header[pchg_header];
        for (uint64_t b = 0; b < pchg_header; ++b) header[b] = bytes_.byte(b);
        fields_ = fields_of(header);
        if (!(fields_.flags & 3) || fields_.compression > 1) return;
        is_coded_ = fields_.compression == 1;
        if (!is_coded_) {
            plain_at_ = pchg_header;
            plain_end_ = have;
        } else {
            if (have < pchg_header + pchg_comp_header) return;
            const uint64_t tree_size =
                uint64_t{bytes_.word(pchg_header)} << 16 | bytes_.word(pchg_header + 2);
            const uint64_t original =
                uint64_t{bytes_.word(pchg_header + 4)} << 16 | bytes_.word(pchg_header + 6);
            if (tree_size > have - pchg_header - pchg_comp_header) return;
            const uint64_t tree_at = pchg_header + pchg_comp_header;
            coded_.start(tree_at, tree_size / 2, tree_at + tree_size, have,
                         std::min(original, plain_needed(fields_, h_)));
        }
        changed_lines_.resize(mask_bytes(fields_.lines));
        for (uint8_t& b : changed_lines_)
            if (!data_byte(b)) return;
        done_ = false;
    }

    bool next(register_change& c) override {
        if (done_) return false;
        const bool small = fields_.flags & 1;
        for (;;) {
            if (changes_read_ < changes_in_line_) {
                uint8_t d[6];
                if (!data_bytes(d, small ? 2 : 6)) break;
                const uint16_t w = word_of(d);
                ++changes_read_;
                if (small) {
                    const unsigned high = changes_read_ <= low_changes_ ? 0 : 16;
                    c = {line_, static_cast<uint8_t>((w >> 12) + high), from_0rgb(w)};
                    return true;
                }
                if (w > 255) continue;
                c = {line_, static_cast<uint8_t>(w), {d[3], d[5], d[4]}};
                return true;
            }
            while (next_mask_line_ < fields_.lines && !changed(next_mask_line_)) ++next_mask_line_;
            if (next_mask_line_ >= fields_.lines) break;
            const int64_t line_number = int64_t{fields_.start} + next_mask_line_;
            if (line_number >= h_) break;
            // Lines above the picture set what its first row starts with.
            line_ = static_cast<uint32_t>(std::max<int64_t>(line_number, 0));
            ++next_mask_line_;
            uint8_t counts[2];
            if (!data_bytes(counts, 2)) break;
            low_changes_ = small ? counts[0] : 0;
            changes_in_line_ = small ? unsigned{counts[0]} + counts[1] : word_of(counts);
            changes_read_ = 0;
        }
        done_ = true;
        return false;
    }

  private:
    // Whether line k of the chunk's lines changes, as the mask says.
    bool changed(uint32_t k) const { return (changed_lines_[k / 8] >> (7 - k % 8)) & 1; }

    // The next byte of the plain data; false at its end.
    bool data_byte(uint8_t& b) {
        if (is_coded_) return coded_.next(b);
        if (plain_at_ >= plain_end_) return false;
        b = bytes_.byte(plain_at_++);
        return true;
    }

    bool data_bytes(uint8_t* to, unsigned n) {
        for (unsigned b = 0; b < n; ++b)
            if (!data_byte(to[b])) return false;
        return true;
    }

    uint16_t h_;
    input_window bytes_;
    pchg_fields fields_{};
    bool done_ = true;

    // The plain data: where it lies in the chunk, or decoded.
    bool is_coded_ = false;
    uint64_t plain_at_ = 0, plain_end_ = 0;
    huffman_decoder coded_;

    std::vector<uint8_t> changed_lines_;  // the mask
    uint32_t next_mask_line_ = 0;         // the next of the chunk's lines to look at
    // The line being read: where its changes start in the picture, how many
    // it has (the first low_changes_ of them, 12-bit, for registers 0 to
    // 15) and how many are read.
    uint32_t line_ = 0;
    unsigned low_changes_ = 0, changes_in_line_ = 0, changes_read_ = 0;
};

}  // namespace

uint64_t pchg_bytes_needed(const uint8_t* header, uint64_t size, uint16_t h) {
    if (size < pchg_header) return size;
    const pchg_fields f = fields_of(header);
    const uint64_t plain = plain_needed(f, h);
    if (f.compression != 1) return std::min(size, pchg_header + plain);
    return std::min(size, pchg_header + pchg_comp_header + tree_most + coded_bytes_per_byte * plain);
}

std::unique_ptr<change_reader> read_pchg(const colour_chunk& chunk) {
    return std::make_unique<pchg_reader>(chunk);
}
