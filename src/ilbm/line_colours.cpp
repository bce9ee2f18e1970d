// The chunks, as the format documents give them:
//
// SHAM: a version word (0), then 16 colours of one 0RGB word each for every
// line, or for every second line of an interlaced picture.
// CTBL and BEAM: the same words for every line, without the version; the
// chunk's size over the picture's height gives the bytes a line.
// RAST (Atari ST): records of a big-endian line number and 16 colour words
// 0000 rRRR gGGG bBBB: three bits a component, and on the STE a fourth,
// less significant one stored above them.
//
// Each kind gives the one reader a line_table: where its records lie, how
// many lines a record covers, how many registers it sets and how its words
// become colours. The reader walks the lines and the registers of each; a
// record the chunk does not have whole ends the reading, a line RAST gives
// no record is passed.
#include "ilbm/line_colours.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

#include "common/console_io.h"
#include "ilbm/ilbm_format.h"

namespace {

// How one chunk lays out its lines' records.
struct line_table {
    uint64_t first = 0;       // the offset of the first record in the chunk
    uint64_t stride = 0;      // bytes from one record to the next
    unsigned line_shift = 0;  // a record covers 1 << line_shift lines: 2 for interlaced SHAM
    uint64_t records = 0;     // whole records the chunk has
    unsigned registers = 0;   // registers a record sets
    bool st_words = false;    // colour words of the Atari ST, else 0RGB
};

// The table of a SHAM chunk; no records where it is not one to read.
line_table sham_table(const colour_chunk& chunk, input_window& bytes) {
    const uint64_t have = chunk.bytes.length, size = chunk.size, h = chunk.h;
    const bool every_line = size == 2 + 32 * h;
    const bool every_second = h / 2 > 0 && size == 2 + 32 * (h / 2);
    if (have < 2 || bytes.word(0) != 0 || (!every_line && !every_second)) return {};
    return {2, 32, every_line ? 0u : 1u, (have - 2) / 32, 16, false};
}

// CTBL and BEAM: the first `line` bytes of each line are read.
line_table colour_table_table(const colour_chunk& chunk) {
    const uint64_t line = colour_table_line_bytes(chunk.size, chunk.h);
    const uint64_t have = chunk.bytes.length;
    if (line == 0 || have < line) return {};
    const uint64_t records = (have - line) / chunk.line_stride + 1;
    return {0, chunk.line_stride, 0, records, static_cast<unsigned>(line / 2), false};
}

// One reader for every kind: its table says where each line's record lies;
// the words come from the chunk's bytes, or from the RAST records.
class line_reader final : public change_reader {
  public:
    explicit line_reader(const colour_chunk& chunk) : h_(chunk.h), bytes_(window_over(chunk.bytes)) {
        table_ = chunk.kind == change_kind::sham ? sham_table(chunk, *bytes_) : colour_table_table(chunk);
    }
    explicit line_reader(const raster_records& raster) : h_(raster.height()), raster_(&raster) {
        table_ = {0, 0, 0, raster.empty() ? 0u : raster.height(), 16, true};
    }

    bool next(register_change& c) override {
        for (; y_ < h_; ++y_, reg_ = 0) {
            const uint64_t record = y_ >> table_.line_shift;
            if (record >= table_.records) break;
            if (raster_ && !raster_->given(y_)) continue;
            if (reg_ < table_.registers) {
                const uint16_t w = word(record, reg_);
                c = {y_, static_cast<uint8_t>(reg_), table_.st_words ? from_st(w) : from_0rgb(w)};
                ++reg_;
                return true;
            }
        }
        return false;
    }

  private:
    uint16_t word(uint64_t record, unsigned reg) {
        if (raster_) return raster_->word(static_cast<uint32_t>(record), reg);
        return bytes_->word(table_.first + table_.stride * record + 2 * reg);
    }

    uint16_t h_;
    const raster_records* raster_ = nullptr;
    std::optional<input_window> bytes_;
    line_table table_;
    uint32_t y_ = 0;    // the next line
    unsigned reg_ = 0;  // and its next register
};

}  // namespace

uint64_t sham_bytes_needed(uint16_t h) {
    return 2 + 32 * uint64_t{h};
}

uint64_t colour_table_line_bytes(uint64_t size, uint16_t h) {
    if (h == 0 || size % h != 0 || size / h % 2 != 0) return 0;
    return std::min<uint64_t>(size / h, 2 * 256);
}

std::unique_ptr<change_reader> read_line_colours(const colour_chunk& chunk) {
    return std::make_unique<line_reader>(chunk);
}

void raster_records::add(const uint8_t* record) {
    const uint16_t line = word_of(record);
    if (line >= h_) return;
    if (lines_.length == 0) lines_ = new_byte_buffer(uint64_t{h_} * sizeof(line_record));
    line_record parsed{1, 0, {}};
    for (unsigned r = 0; r < 16; ++r) parsed.words[r] = word_of(record + 2 + 2 * r);
    std::memcpy(lines_.data + uint64_t{line} * sizeof parsed, &parsed, sizeof parsed);
}

bool raster_records::given(uint32_t y) const {
    return lines_.data[uint64_t{y} * sizeof(line_record) + offsetof(line_record, given)] != 0;
}

uint16_t raster_records::word(uint32_t y, unsigned reg) const {
    uint16_t w;
    std::memcpy(&w, lines_.data + uint64_t{y} * sizeof(line_record) + offsetof(line_record, words) + 2 * reg,
                sizeof w);
    return w;
}

std::unique_ptr<change_reader> read_line_colours(const raster_records& raster) {
    return std::make_unique<line_reader>(raster);
}
