// The planar image as the decoder hands it on, put together again.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ilbm/body_decoder.h"
#include "ilbm/ilbm_reader.h"
#include "support/ilbm_builder.h"
#include "support/test_support.h"

// Puts the bands together again, checking that they come in order.
class band_joiner final : public band_receiver {
  public:
    explicit band_joiner(uint64_t planar_row) : planar_row_(planar_row) {}

    uint8_t* room(uint64_t bytes) override {
        room_.assign(bytes, 0);
        return room_.data();
    }

    void take(const uint8_t* planes, uint32_t first, uint32_t rows) override {
        EXPECT_EQ(first, rows_seen);
        EXPECT_GT(rows, 0u);
        rows_seen = first + rows;
        if (planar_row_) planes_seen.insert(planes_seen.end(), planes, planes + rows * planar_row_);
    }

    bytes planes_seen;
    uint32_t rows_seen = 0;

  private:
    uint64_t planar_row_;
    bytes room_;
};

// The whole planar image of a walked picture, with the decoder's report.
inline bytes decode_whole(input_source& in, const picture& pic) {
    band_joiner joiner(uint64_t(plane_row_bytes(pic.bmhd.w)) * pic.bmhd.nPlanes);
    decode_body(pic.bmhd, pic.pic_bytes, in, pic.body, joiner, pic.bmhd.h);
    return joiner.planes_seen;
}

// `b` as a whole input, in a file of its own that lasts as long as it.
class input_file {
  public:
    explicit input_file(const bytes& b) : in_((write_file(dir_ / "in", b), dir_ / "in")) {}
    operator input_source&() { return in_; }

  private:
    scratch_dir dir_;
    input_source in_;
};

inline std::unique_ptr<input_file> held_input(const bytes& b) {
    return std::make_unique<input_file>(b);
}
