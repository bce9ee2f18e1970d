// The chunks that give a palette a line, each line's record setting
// registers 0 to n - 1 from its colour words: SHAM, CTBL and BEAM (in the
// chunk's bytes, read as the rows need them), and the Atari ST's RAST
// (records gathered from behind the BODY). One reader serves them all,
// told by a table where each line's record lies and how its words read.
#pragma once

#include <cstdint>
#include <memory>

#include "common/buffers.h"
#include "common/records.h"
#include "ilbm/colour_changes.h"

// The bytes SHAM needs at most for a picture `h` rows high, so that no more
// is read.
uint64_t sham_bytes_needed(uint16_t h);
// CTBL and BEAM: the bytes of each line to read, at most 256 registers'
// worth of the size / h the chunk declares; 0 for a chunk to ignore.
uint64_t colour_table_line_bytes(uint64_t size, uint16_t h);

// The reader of a SHAM, CTBL or BEAM chunk. The chunk must outlive it.
std::unique_ptr<change_reader> read_line_colours(const colour_chunk& chunk);

// RAST, behind the BODY of Atari ST pictures: records of 34 bytes, a line
// number and 16 ST colour words, whose colours are palette entries 0 to 15
// from that line down. Gathers the records of every RAST chunk as they are
// read, keeping for each line of the picture the last record for it;
// records of lines beyond the picture are dropped. Memory follows the
// picture's height, never the chunks' size.
class raster_records {
  public:
    static constexpr uint64_t record_bytes = 34;

    explicit raster_records(uint16_t h) : h_(h) {}
    // A record as the chunk holds it.
    void add(const uint8_t* record);
    bool empty() const { return lines_.length == 0; }
    uint16_t height() const { return h_; }
    // Whether line `y` has a record, and its colour words.
    bool given(uint32_t y) const;
    uint16_t word(uint32_t y, unsigned reg) const;

  private:
    // A line's record, parsed.
    struct line_record {
        uint8_t given;
        uint8_t unused;
        uint16_t words[16];
    };

    uint16_t h_;
    byte_buffer lines_;  // a line_record for every line of the picture, once one is given
};

// The reader of the records, in line order. They must outlive it.
std::unique_ptr<change_reader> read_line_colours(const raster_records& raster);
