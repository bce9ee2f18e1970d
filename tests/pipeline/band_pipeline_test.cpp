#include "pipeline/band_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/console_io.h"
#include "output/bmp_format.h"
#include "output/bmp_staging.h"
#include "support/test_support.h"

namespace {

// Keeps every write and where it went, and checks that no two overlap and
// that only one thread writes at a time.
class recording_sink final : public bmp_sink {
  public:
    recording_sink(uint64_t row_bytes, uint32_t height, bool in_place = false)
        : bmp_sink(row_bytes, height), file(row_bytes * height, 0), in_place_(in_place) {}

    bool in_place() const override { return in_place_; }
    uint8_t* rows_at(uint64_t offset, uint64_t) override {
        return in_place_ ? file.data() + offset : nullptr;
    }
    void write_pieces(const write_piece* pieces, size_t count, uint64_t offset) override {
        EXPECT_FALSE(writing.exchange(true));
        if (delay.count()) std::this_thread::sleep_for(delay);
        const uint64_t from = offset;
        for (size_t p = 0; p < count; ++p) {
            for (uint64_t i = 0; i < pieces[p].n; ++i, ++offset) {
                EXPECT_EQ(file.at(offset), 0) << "written twice at " << offset;
                file.at(offset) = pieces[p].data[i];
            }
        }
        writes.push_back({from, offset, count});
        writing = false;
        if (writes.size() == throws_at_write) raise_failure("test", "sink", 1, "refused");
    }

    struct write {
        uint64_t from, to;  // pixel bytes
        size_t pieces;
    };
    bytes file;
    std::vector<write> writes;
    std::chrono::milliseconds delay{0};
    size_t throws_at_write = 0;

  private:
    bool in_place_;
    std::atomic<bool> writing{false};
};

// Stamps every pixel byte of a row with the row's number from the planes,
// so that each row's place shows where it landed; on any thread but the
// first, after `delay`.
class stamping final : public band_converter {
  public:
    explicit stamping(uint64_t row_bytes, std::chrono::milliseconds delay = {})
        : row_bytes_(row_bytes), delay_(delay) {}

    uint64_t scratch_bytes() const override { return 0; }
    void note(const uint8_t*, uint32_t, uint32_t, band_notes&) override {}
    void convert(const band_notes&, const uint8_t* planes, uint8_t* rows, uint32_t count,
                 uint8_t*) const override {
        if (delay_.count() && std::this_thread::get_id() != first_) std::this_thread::sleep_for(delay_);
        for (uint32_t k = 0; k < count; ++k)
            std::memset(rows + (count - 1 - k) * row_bytes_, planes[k] + 1, row_bytes_);
    }

  private:
    uint64_t row_bytes_;
    std::chrono::milliseconds delay_;
    std::thread::id first_ = std::this_thread::get_id();
};

// Hands over h rows of one plane byte each (the row's number) in bands of
// band_rows, as the decoder does.
void decode(band_pipeline& pipeline, uint32_t h, uint32_t band_rows, int throw_at_band = -1) {
    for (uint32_t first = 0, band = 0; first < h; first += band_rows, ++band) {
        const uint32_t rows = std::min(band_rows, h - first);
        uint8_t* room = pipeline.room(band_rows);
        for (uint32_t k = 0; k < rows; ++k) room[k] = static_cast<uint8_t>(first + k);
        if (static_cast<int>(band) == throw_at_band) raise_failure("test", "decoder", 1, "cut short");
        pipeline.take(room, first, rows);
    }
}

bytes expected(uint32_t h, uint64_t row_bytes) {
    bytes file;
    for (uint32_t r = h; r-- > 0;) file.insert(file.end(), row_bytes, static_cast<uint8_t>(r + 1));
    return file;
}

pipeline_plan plan_of(uint32_t band_rows, uint64_t slot_bytes, bool threaded, uint64_t write_align = 0) {
    const uint32_t slots = (threaded ? 3u : 1u) + (write_align ? 1u : 0u);
    return {band_rows, 1024, slot_bytes, threaded ? 4u : 1u, slots, threaded, write_align};
}

TEST(band_pipeline, every_row_lands_once_in_its_place) {
    const uint64_t row_bytes = 8;
    const struct {
        uint32_t band_rows;
        uint64_t slot_rows;
        uint32_t h;
    } shapes[] = {{1, 1, 1}, {1, 3, 10}, {3, 3, 10}, {3, 7, 100}, {16, 16, 250}, {5, 40, 249}};
    for (const bool threaded : {false, true}) {
        for (const bool in_place : {false, true}) {
            for (const auto& shape : shapes) {
                SCOPED_TRACE(testing::Message()
                             << (threaded ? "threaded" : "one thread") << (in_place ? ", in place" : "")
                             << ", bands of " << shape.band_rows << ", slots of " << shape.slot_rows << ", "
                             << shape.h << " rows");
                recording_sink sink(row_bytes, shape.h, in_place);
                stamping conversion(row_bytes);
                band_pipeline pipeline(
                    plan_of(shape.band_rows, shape.slot_rows * row_bytes, threaded && !in_place), conversion,
                    sink);
                decode(pipeline, shape.h, shape.band_rows);
                pipeline.finish();
                EXPECT_TRUE(same_bytes(sink.file, expected(shape.h, row_bytes)));
            }
        }
    }
}

// Aligned, every write starts at a multiple of the alignment in the file
// (the headers before the pixels counted) but the one beside the headers,
// and ends at one but the one at the file's end: rows that straddle a
// multiple go out in two writes, a slot's head with the slot below it.
TEST(band_pipeline, aligned_writes_start_and_end_at_multiples) {
    const uint64_t align = 64;
    const struct {
        uint64_t row_bytes;
        uint32_t band_rows, bands_a_slot, h;
    } shapes[] = {
        {12, 2, 3, 40},  // rows across every multiple, slots of 72 bytes
        {12, 3, 2, 41},  // a short band at the bottom
        {10, 1, 7, 64},  // slots of 70: a multiple in each, rarely two
        {16, 4, 1, 50},  // one band a slot, bands of a whole piece
        {40, 1, 2, 13},  // rows longer than half a piece
        {12, 2, 3, 3},   // within one slot, past a piece: one write
        {2, 5, 2, 5},    // within one piece, headers included
    };
    for (const bool threaded : {false, true}) {
        for (const auto& shape : shapes) {
            SCOPED_TRACE(testing::Message()
                         << (threaded ? "threaded" : "one thread") << ", rows of " << shape.row_bytes
                         << ", bands of " << shape.band_rows << ", " << shape.h << " rows");
            const uint64_t pixel_bytes = shape.h * shape.row_bytes;
            recording_sink sink(shape.row_bytes, shape.h);
            stamping conversion(shape.row_bytes);
            band_pipeline pipeline(
                plan_of(shape.band_rows, shape.bands_a_slot * shape.band_rows * shape.row_bytes, threaded,
                        align),
                conversion, sink);
            decode(pipeline, shape.h, shape.band_rows);
            pipeline.finish();
            EXPECT_TRUE(same_bytes(sink.file, expected(shape.h, shape.row_bytes)));
            ASSERT_FALSE(sink.writes.empty());
            // Pictures within one slot: one write, from the headers on.
            if (shape.h <= shape.bands_a_slot * shape.band_rows) EXPECT_EQ(sink.writes.size(), 1u);
            for (const auto& w : sink.writes) {
                SCOPED_TRACE(testing::Message() << "write of " << w.from << " to " << w.to);
                EXPECT_TRUE(w.from == 0 || (bmp_headers_bytes + w.from) % align == 0);
                EXPECT_TRUE(w.to == pixel_bytes || (bmp_headers_bytes + w.to) % align == 0);
                EXPECT_LE(w.pieces, 2u);
            }
        }
    }
}

// A plan whose slots hold less than a piece still puts every row in its
// place, writing such slots from their start.
TEST(band_pipeline, slots_short_of_a_piece_are_written_all_the_same) {
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "one thread");
        recording_sink sink(4, 100);
        stamping conversion(4);
        band_pipeline pipeline(plan_of(3, 3 * 4, threaded, 64), conversion, sink);
        decode(pipeline, 100, 3);
        pipeline.finish();
        EXPECT_TRUE(same_bytes(sink.file, expected(100, 4)));
    }
}

// Each thread waits for the other where that is the slower, and is woken:
// the decoder for free slots behind a slow sink (with heads held back where
// writes are aligned), and for a band's room behind slow conversions on the
// second thread.
TEST(band_pipeline, waits_for_the_slower_thread) {
    const struct {
        const char* what;
        std::chrono::milliseconds sink_delay, convert_delay;
        uint64_t slot_bytes, align;
    } cases[] = {{"a slow sink", std::chrono::milliseconds(2), {}, 8, 0},
                 {"a slow sink, aligned", std::chrono::milliseconds(2), {}, 16, 16},
                 {"slow conversions", {}, std::chrono::milliseconds(1), 16, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recording_sink sink(4, 64);
        sink.delay = c.sink_delay;
        stamping slow(4, c.convert_delay);
        band_pipeline pipeline(plan_of(1, c.slot_bytes, true, c.align), slow, sink);
        decode(pipeline, 64, 1);
        pipeline.finish();
        EXPECT_TRUE(same_bytes(sink.file, expected(64, 4)));
    }
}

// A failure on either thread ends the picture with the other thread joined
// and the failure raised on the first.
TEST(band_pipeline, raises_a_failure_of_either_thread) {
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "one thread");
        recording_sink decoded(4, 64);
        stamping conversion(4);
        try {
            band_pipeline pipeline(plan_of(1, 8, threaded), conversion, decoded);
            decode(pipeline, 64, 1, 20);
            ADD_FAILURE() << "the decoder's failure went by";
        } catch (const failure& f) {
            EXPECT_EQ(f.message, "cut short");
        }

        recording_sink refusing(4, 64);
        refusing.throws_at_write = 3;
        try {
            band_pipeline pipeline(plan_of(1, 8, threaded), conversion, refusing);
            decode(pipeline, 64, 1);
            pipeline.finish();
            ADD_FAILURE() << "the sink's failure went by";
        } catch (const failure& f) {
            EXPECT_EQ(f.message, "refused");
        }
    }
}

TEST(plan_pipeline, threads_only_where_it_pays_and_can) {
    my_bitmap_header large{};
    large.w = 4096;
    large.h = 4096;
    large.nPlanes = 8;
    my_bitmap_header small = large;
    small.h = 100;
    const uint64_t row = uint64_t(bmp_row_bytes(large.w));
    EXPECT_TRUE(plan_pipeline(large, row, true, 2).threaded);
    EXPECT_FALSE(plan_pipeline(large, row, true, 1).threaded);
    EXPECT_FALSE(plan_pipeline(large, row, false, 2).threaded);
    EXPECT_FALSE(plan_pipeline(small, row, true, 2).threaded);
    const pipeline_plan plan = plan_pipeline(large, row, true, 2);
    EXPECT_EQ(plan.slot_bytes % uint64_t(bmp_row_bytes(large.w)), 0u);
    EXPECT_GE(plan.slot_bytes, plan.band_rows * uint64_t(bmp_row_bytes(large.w)));
}

// Where rows are converted two at a time, a band holds whole pairs unless
// it holds a single row.
TEST(plan_pipeline, bands_hold_whole_pairs) {
    my_bitmap_header b{};
    b.h = 4096;
    b.nPlanes = 6;
    const struct {
        uint16_t w;
        uint32_t together, rows;
    } cases[] = {{4096, 1, 5}, {4096, 2, 4}, {2048, 2, 10}, {30000, 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " wide, " << c.together << " together");
        b.w = c.w;
        EXPECT_EQ(plan_pipeline(b, uint64_t(bmp_row_bytes(b.w)), true, 2, UINT32_MAX, c.together).band_rows,
                  c.rows);
    }
}

// Writes are aligned wherever the pixels pass one piece and the sink takes
// writes, threaded or not; slots then hold whole bands of at least a piece.
TEST(plan_pipeline, aligns_writes_past_one_piece) {
    my_bitmap_header b{};
    b.nPlanes = 24;
    const struct {
        int32_t w, h;
        bool sink_writes;
        unsigned processors;
        bool aligned;
    } cases[] = {{4096, 4096, true, 2, true},   {4096, 4096, true, 1, true}, {1000, 100, true, 2, true},
                 {4096, 4096, false, 2, false}, {100, 100, true, 2, false},  {21846, 5, true, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", " << c.processors << " processors");
        b.w = static_cast<uint16_t>(std::min(c.w, 65535));
        b.h = static_cast<uint16_t>(c.h);
        const pipeline_plan plan = plan_pipeline(b, uint64_t(bmp_row_bytes(b.w)), c.sink_writes, c.processors);
        EXPECT_EQ(plan.write_align, c.aligned ? uint64_t{256 << 10} : 0u);
        if (!c.aligned) continue;
        const uint64_t band_bytes = plan.band_rows * uint64_t(bmp_row_bytes(b.w));
        EXPECT_EQ(plan.slot_bytes % band_bytes, 0u);
        EXPECT_GE(plan.slot_bytes, plan.write_align);
        EXPECT_GE(plan.slots, 2u);
    }
}

}  // namespace
