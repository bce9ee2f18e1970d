// The picture's way from the decoder to the BMP sink, a band of rows at a
// time: the only part of the program that runs a second thread.
#pragma once

#include <cstdint>
#include <memory>

#include "common/records.h"
#include "convert/band_conversion.h"
#include "ilbm/body_decoder.h"
#include "output/bmp_staging.h"

// Everything that shapes the pipeline, made once per picture.
struct pipeline_plan {
    uint32_t band_rows;   // picture rows decoded and converted as one band
    uint64_t read_piece;  // BODY bytes read with one call
    uint64_t slot_bytes;  // bytes gathered for one write: whole rows, a band at least
    uint32_t rooms;       // rooms: bands of bitplanes in memory at once
    uint32_t slots;       // slots of converted rows in memory at once
    bool threaded;        // a second thread writes the slots and converts bands
    // Where writes start in the file (a multiple of it, counted from the
    // file's first byte, headers included), or 0 for anywhere.
    uint64_t write_align = 0;
};

// The plan for a picture of `b`'s size, whose pixel rows are `pixel_row`
// bytes, into a sink that takes writes (else builds them in place), on a
// machine with `processors` this program may use, with bands of at most
// `most_band_rows` rows, each band a multiple of `rows_together` rows (those
// converted as one, see row_rules::pair) where it can hold more than one.
pipeline_plan plan_pipeline(const my_bitmap_header& b, uint64_t pixel_row, bool sink_writes,
                            unsigned processors, uint32_t most_band_rows = UINT32_MAX,
                            uint32_t rows_together = 1);

// Takes the decoder's bands, has `conversion` convert them and hands the
// rows to the sink: built in place where the sink has them in memory, else gathered in
// slots written where the sink says they go. Threaded, the second thread
// writes the slots and converts bands whenever it has nothing to write,
// while this one decodes; either converts the oldest band not yet begun, so
// neither idles while the other has work. Unthreaded, each band is
// converted as it comes and each slot written as it fills. The sink is
// used by one thread only: the one that writes.
class band_pipeline final : public band_receiver {
  public:
    band_pipeline(const pipeline_plan& plan, band_converter& conversion, bmp_sink& sink);
    // Stops the second thread, if any, and waits for it: a failure on the way
    // out leaves nothing running.
    ~band_pipeline();

    uint8_t* room(uint64_t bytes) override;
    void take(const uint8_t* planes, uint32_t first, uint32_t rows) override;
    // Once the decoder is done: every band converted and every slot written.
    // A failure of the second thread is raised here, or at the next band.
    void finish();

  private:
    struct state;  // what both threads use, under one mutex
    std::unique_ptr<state> s_;
};
