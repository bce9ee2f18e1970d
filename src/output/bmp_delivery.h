// How the finished BMP reaches the output's name, and how every failure on
// the way leaves the old output whole (or no file where there was none).
//
// One plan: what stands under the name is looked at once (output_look),
// and plan_delivery, a pure function of that look and of how the rows
// wait, chooses the way. deliver_bmp carries the way out; where the system
// refuses a step (a link, a rename), or a step changes what there is to
// plan from (the rows let go for a second pass), it looks and plans again.
#pragma once

#include <cstdint>
#include <functional>

#include "output/bmp_staging.h"
#include "platform/naming.h"

// The ways of delivering.
enum class delivery_way {
    link,         // the staged file gets the new name
    rename,       // the staged file, synced, takes the old one's place in one step
    write_into,   // the rows are written into what stands under the name (or a file made there)
    second_pass,  // the picture is converted once more, straight into what stands under the name
    refuse,       // nothing under the name is touched: the run fails
};

// What keeps the delivery from any byte reaching the name.
enum class refusal {
    none,
    short_write,  // a write error, lack of space or the file size limit (`error`)
    unreadable,   // the old bytes cannot be read to be set aside
};

struct delivery {
    delivery_way way = delivery_way::refuse;
    refusal why = refusal::none;
    int error = 0;            // the error a refusal reports
    bool set_aside = false;   // the old bytes go aside first, to be put back on any failure
    bool sync = false;        // the data reaches the disk before success is reported
    bool then_again = false;  // should writing into the file run out of space, a second pass follows
};

// Everything besides the look that the choice depends on.
struct delivery_facts {
    staging_kind staged = staging_kind::unnamed;  // where the rows wait
    int staging_error = 0;                        // the first error in writing them, or 0
    bool out_of_space =
        false;  // and whether that is lack of space, which space freed elsewhere may make up for
    bool rereadable = false;  // whether the picture can be converted once more (its input is no pipe)
    uint64_t bytes = 0;       // the BMP's length
    uint64_t size_limit = UINT64_MAX;  // the largest file the process may write
    // Steps the system refused since the rows were made:
    bool link_refused = false;    // a link of a new name (no links on this file system)
    bool rename_refused = false;  // a rename over the old file
    bool not_dressed = false;     // the staged file could not be made to carry the old one's attributes
};

// The way for the rows of `facts` to reach the name, over what `look` saw.
delivery plan_delivery(const output_look& look, const delivery_facts& facts);

// Carries the plan out for the rows in `staged`, prints "Saving as" before
// any old byte is at stake, and raises failure where the plan refuses or a
// step fails, the old output whole. `convert_again` converts the picture
// once more into the sink it is given; empty where the input cannot be read
// twice.
void deliver_bmp(bmp_staging& staged, const output_place& place,
                 const std::function<void(bmp_sink&)>& convert_again);
