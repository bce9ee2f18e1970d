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

pipeline_plan plan_of(uint32_t band_rows, uint64_t piece_bytes, uint32_t threads) {
    return {band_rows, 1024, piece_bytes, threads, threads > 1 ? 4 * threads : 1};
}

TEST(band_pipeline, every_row_lands_once_in_its_place) {
    const uint64_t row_bytes = 8;
    const struct {
        uint32_t band_rows;
        uint64_t piece_bytes;
        uint32_t h;
    } shapes[] = {{1, 8, 1},      {1, 24, 10},   {3, 24, 10}, {3, 56, 100},
                  {16, 128, 250}, {5, 320, 249}, {7, 16, 200}};
    for (const uint32_t threads : {1u, 2u, 3u}) {
        for (const bool in_place : {false, true}) {
            if (in_place && threads > 1) continue;
            for (const auto& shape : shapes) {
                SCOPED_TRACE(testing::Message() << threads << " threads" << (in_place ? ", in place" : "")
                                                << ", bands of " << shape.band_rows << ", pieces of "
                                                << shape.piece_bytes << ", " << shape.h << " rows");
                recording_sink sink(row_bytes, shape.h, in_place);
                stamping conversion(row_bytes);
                band_pipeline pipeline(plan_of(shape.band_rows, shape.piece_bytes, threads), conversion,
                                       sink);
                decode(pipeline, shape.h, shape.band_rows);
                pipeline.finish();
                EXPECT_TRUE(same_bytes(sink.file, expected(shape.h, row_bytes)));
            }
        }
    }
}

// Each piece of the file goes out in one write: every write starts at a
// multiple of the piece in the file (the headers before the pixels counted)
// but the one beside the headers, and ends at the next but the one at the
// file's end, whether bands are smaller than a piece or reach over several.
TEST(band_pipeline, each_piece_goes_out_in_one_write) {
    const uint64_t piece = 64;
    const struct {
        uint64_t row_bytes;
        uint32_t band_rows, h;
    } shapes[] = {
        {12, 2, 40},  // rows across every multiple
        {12, 3, 41},  // a short band at the bottom
        {10, 1, 64},  // bands of one row
        {16, 4, 50},  // bands of a whole piece
        {40, 3, 13},  // bands over two or three pieces
        {12, 2, 3},   // within one piece, headers included
        {2, 5, 5},
    };
    for (const uint32_t threads : {1u, 2u, 3u}) {
        for (const auto& shape : shapes) {
            SCOPED_TRACE(testing::Message()
                         << threads << " threads, rows of " << shape.row_bytes << ", bands of "
                         << shape.band_rows << ", " << shape.h << " rows");
            const uint64_t pixel_bytes = shape.h * shape.row_bytes;
            recording_sink sink(shape.row_bytes, shape.h);
            stamping conversion(shape.row_bytes);
            band_pipeline pipeline(plan_of(shape.band_rows, piece, threads), conversion, sink);
            decode(pipeline, shape.h, shape.band_rows);
            pipeline.finish();
            EXPECT_TRUE(same_bytes(sink.file, expected(shape.h, shape.row_bytes)));
            EXPECT_EQ(sink.writes.size(), (bmp_headers_bytes + pixel_bytes - 1) / piece + 1);
            for (const auto& w : sink.writes) {
                SCOPED_TRACE(testing::Message() << "write of " << w.from << " to " << w.to);
                EXPECT_TRUE(w.from == 0 || (bmp_headers_bytes + w.from) % piece == 0);
                EXPECT_TRUE(w.to == pixel_bytes || (bmp_headers_bytes + w.to) % piece == 0);
                EXPECT_EQ((bmp_headers_bytes + w.from) / piece, (bmp_headers_bytes + w.to - 1) / piece);
            }
        }
    }
}

// Each thread waits for the others where they are the slower, and is woken:
// behind a slow sink, and behind slow conversions on the other threads.
TEST(band_pipeline, waits_for_the_slower_threads) {
    const struct {
        const char* what;
        std::chrono::milliseconds sink_delay, convert_delay;
        uint32_t threads;
    } cases[] = {{"a slow sink", std::chrono::milliseconds(2), {}, 2},
                 {"a slow sink, three threads", std::chrono::milliseconds(1), {}, 3},
                 {"slow conversions", {}, std::chrono::milliseconds(1), 2},
                 {"slow conversions, three threads", {}, std::chrono::milliseconds(1), 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recording_sink sink(4, 64);
        sink.delay = c.sink_delay;
        stamping slow(4, c.convert_delay);
        band_pipeline pipeline(plan_of(1, 16, c.threads), slow, sink);
        decode(pipeline, 64, 1);
        pipeline.finish();
        EXPECT_TRUE(same_bytes(sink.file, expected(64, 4)));
    }
}

// A failure on any thread ends the picture with the other threads joined
// and the failure raised on the first.
TEST(band_pipeline, raises_a_failure_of_any_thread) {
    for (const uint32_t threads : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        recording_sink decoded(4, 64);
        stamping conversion(4);
        try {
            band_pipeline pipeline(plan_of(1, 8, threads), conversion, decoded);
            decode(pipeline, 64, 1, 20);
            ADD_FAILURE() << "the decoder's failure went by";
        } catch (const failure& f) {
            EXPECT_EQ(f.message, "cut short");
        }

        recording_sink refusing(4, 64);
        refusing.throws_at_write = 3;
        try {
            band_pipeline pipeline(plan_of(1, 8, threads), conversion, refusing);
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
    EXPECT_GT(plan_pipeline(large, row, true, 2).threads, 1u);
    EXPECT_EQ(plan_pipeline(large, row, true, 1).threads, 1u);
    EXPECT_EQ(plan_pipeline(large, row, false, 2).threads, 1u);
    EXPECT_EQ(plan_pipeline(small, row, true, 2).threads, 1u);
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

// Past one piece of 256 KiB, the file goes out a piece at a time; within
// one, in one write.
TEST(plan_pipeline, writes_a_piece_at_a_time_past_one_piece) {
    my_bitmap_header b{};
    b.nPlanes = 24;
    const struct {
        int32_t w, h;
        bool pieces;
    } cases[] = {
        {4096, 4096, true}, {1000, 100, true}, {100, 100, false}, {21846, 5, true}, {256, 341, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        b.w = static_cast<uint16_t>(std::min(c.w, 65535));
        b.h = static_cast<uint16_t>(c.h);
        const uint64_t row = uint64_t(bmp_row_bytes(b.w));
        const pipeline_plan plan = plan_pipeline(b, row, true, 2);
        if (c.pieces)
            EXPECT_EQ(plan.piece_bytes, uint64_t{256 << 10});
        else
            EXPECT_GE(plan.piece_bytes, bmp_headers_bytes + row * b.h);
    }
}

}  // namespace
