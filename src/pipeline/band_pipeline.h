// The picture's way from the decoder to the BMP sink, a band of rows at a
// time: the only part of the program that runs more than one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "common/records.h"
#include "convert/band_conversion.h"
#include "ilbm/body_decoder.h"
#include "output/bmp_staging.h"

// Everything that shapes the pipeline, made once per picture.
struct pipeline_plan {
    uint32_t band_rows;    // picture rows decoded and converted as one band
    uint64_t read_piece;   // BODY bytes read with one call
    uint64_t piece_bytes;  // the rows between two of its multiples in the file go out in one write
    uint32_t threads;      // threads that convert and write, this one among them
    uint32_t rooms;        // bands of bitplanes in memory at once
};

// The plan for a picture of `b`'s size, whose pixel rows are `pixel_row`
// bytes, into a sink that takes writes (else builds them in place), on a
// machine with `processors` this program may use, with bands of at most
// `most_band_rows` rows, each band a multiple of `rows_together` rows (those
// converted as one, see row_rules::pair) where it can hold more than one.
// More threads than one are planned only where the picture's `costs` show
// that they pay.
pipeline_plan plan_pipeline(const my_bitmap_header& b, uint64_t pixel_row, bool sink_writes,
                            unsigned processors, uint32_t most_band_rows = UINT32_MAX,
                            uint32_t rows_together = 1, const band_costs& costs = {});

// Takes the decoder's bands, has `conversion` convert them and hands the
// rows to the sink: built in place where the sink has them in memory, else
// written a piece of the file at a time, each piece by the thread that
// converted its rows, so that the rows stay in that processor's cache
// until they are written. This thread decodes; the others each take the
// next piece whose bands come, convert them and write it, and this one
// takes a piece as well where its rooms are all full. The sink is used by
// one thread at a time.
class band_pipeline final : public band_receiver {
  public:
    band_pipeline(const pipeline_plan& plan, band_converter& conversion, bmp_sink& sink);
    // Stops the other threads, if any, and waits for them: a failure on the
    // way out leaves nothing running.
    ~band_pipeline();

    uint8_t* room(uint64_t bytes) override;
    void take(const uint8_t* planes, uint32_t first, uint32_t rows) override;
    // Once the decoder is done: every band converted and every piece
    // written. A failure of another thread is raised here, or at the next
    // band.
    void finish();

  private:
    struct state;  // what the threads share, under one mutex
    std::unique_ptr<state> s_;
};
