#include "band_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "bmp_writer.h"
#include "console_io.h"
#include "test_support.h"

namespace {

// Keeps every write, and checks that no two overlap and that only one
// thread writes at a time.
class recording_sink final : public bmp_sink {
  public:
    explicit recording_sink(uint64_t bytes, bool in_place = false) : file(bytes, 0), in_place_(in_place) {}

    bool in_place() const override { return in_place_; }
    uint8_t* rows_at(uint64_t offset, uint64_t) override {
        return in_place_ ? file.data() + offset : nullptr;
    }
    void write(const uint8_t* data, uint64_t n, uint64_t offset) override {
        // The exchange returns the previous value, so a second thread entering before the reset
        // below sees true and fails the test; `delay` holds that window open longer.
        EXPECT_FALSE(writing.exchange(true));
        if (delay.count()) std::this_thread::sleep_for(delay);
        for (uint64_t i = 0; i < n; ++i) {
            // Zero means not yet written, which works only because the stamps are never zero: rows
            // 0 to 249, the most used here, give 1 to 250, while row 255 would wrap to 0.
            EXPECT_EQ(file.at(offset + i), 0) << "written twice at " << offset + i;
            file.at(offset + i) = data[i];
        }
        writing = false;
        // Counted from 1, and raised only after the bytes are stored and the flag is cleared; 0
        // never refuses.
        if (throws_at_write && ++writes == throws_at_write) raise_failure("test", "sink", 1, "refused");
    }
    bool finish() override { return true; }

    bytes file;
    std::chrono::milliseconds delay{0};
    int throws_at_write = 0;

  private:
    bool in_place_;
    std::atomic<bool> writing{false};
    int writes = 0;
};

// Stamps every pixel byte of a row with the row's number from the planes,
// so that each row's place shows where it landed.
band_conversion stamping(uint64_t row_bytes) {
    band_conversion c;
    c.convert = [row_bytes](const uint8_t* planes, uint8_t* rows, uint32_t count, const band_notes*,
                            uint8_t*) {
        // Rows come in top first and leave bottom first: in a band of 3, row k = 0 goes to the
        // third place.
        for (uint32_t k = 0; k < count; ++k)
            std::memset(rows + (count - 1 - k) * row_bytes, planes[k] + 1, row_bytes);
    };
    return c;
}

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

// The whole file as it should be, last row first: for h = 3 the rows hold 3, 2, 1.
bytes expected(uint32_t h, uint64_t row_bytes) {
    bytes file;
    for (uint32_t r = h; r-- > 0;) file.insert(file.end(), row_bytes, static_cast<uint8_t>(r + 1));
    return file;
}

pipeline_plan plan_of(uint32_t band_rows, uint64_t slot_bytes, bool threaded) {
    return {band_rows, 1024, slot_bytes, threaded ? 4u : 1u, threaded ? 3u : 1u, threaded};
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
                recording_sink sink(shape.h * row_bytes, in_place);
                band_pipeline pipeline(
                    plan_of(shape.band_rows, shape.slot_rows * row_bytes, threaded && !in_place), shape.h,
                    row_bytes, stamping(row_bytes), sink);
                decode(pipeline, shape.h, shape.band_rows);
                pipeline.finish();
                EXPECT_TRUE(same_bytes(sink.file, expected(shape.h, row_bytes)));
            }
        }
    }
}

TEST(band_pipeline, waits_for_a_slow_sink) {
    recording_sink sink(64 * 4);
    sink.delay = std::chrono::milliseconds(2);
    // Slots of 8 bytes hold two rows, so the 64 rows need 32 slots and decoding soon runs ahead of
    // the delayed writes.
    band_pipeline pipeline(plan_of(1, 8, true), 64, 4, stamping(4), sink);
    decode(pipeline, 64, 1);
    pipeline.finish();
    EXPECT_TRUE(same_bytes(sink.file, expected(64, 4)));
}

// A failure on either thread ends the picture with the other thread joined
// and the failure raised on the first.
TEST(band_pipeline, raises_a_failure_of_either_thread) {
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "one thread");
        recording_sink decoded(64 * 4);
        try {
            // Declared inside the try, so the pipeline is destroyed, without finish, before the
            // handler runs, and the sink outside outlives it.
            band_pipeline pipeline(plan_of(1, 8, threaded), 64, 4, stamping(4), decoded);
            decode(pipeline, 64, 1, 20);
            ADD_FAILURE() << "the decoder's failure went by";
        } catch (const failure& f) {
            EXPECT_EQ(f.message, "cut short");
        }

        recording_sink refusing(64 * 4);
        refusing.throws_at_write = 3;
        try {
            band_pipeline pipeline(plan_of(1, 8, threaded), 64, 4, stamping(4), refusing);
            decode(pipeline, 64, 1);
            // With a writing thread the refusal may surface during decode or only here, so both
            // calls stand inside the try.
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
    EXPECT_TRUE(plan_pipeline(large, true, 2).threaded);
    EXPECT_FALSE(plan_pipeline(large, true, 1).threaded);
    EXPECT_FALSE(plan_pipeline(large, false, 2).threaded);
    EXPECT_FALSE(plan_pipeline(small, true, 2).threaded);
    const pipeline_plan plan = plan_pipeline(large, true, 2);
    // A slot must hold whole rows and, by the next check, at least one full band.
    EXPECT_EQ(plan.slot_bytes % uint64_t(bmp_row_bytes(large.w)), 0u);
    EXPECT_GE(plan.slot_bytes, plan.band_rows * uint64_t(bmp_row_bytes(large.w)));
}

}  // namespace
