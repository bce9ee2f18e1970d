// The choice of how rows get their colours, made once a picture, and the
// conversion of rows that each have a palette of their own.
#include "row_colours.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "change_readers.h"
#include "console_io.h"
#include "line_colours.h"
#include "palette_rules.h"

namespace {

// A row's rules lie at the start of the scratch space, its work after them.
constexpr size_t rules_room = (sizeof(row_rules) + 63) / 64 * 64;

// Converts `count` rows as convert_rows does, each through its own palette
// from `palettes`: the rules are made anew for each row whose palette
// changed. `scratch` holds rules_room + row_scratch_bytes.
void convert_rows_by_palette(const my_bitmap_header& header, bool is_ham, const band_palettes& palettes,
                             const uint8_t* planes, uint8_t* band, uint32_t count, uint8_t* scratch) {
    row_rules* rules = nullptr;
    for (uint32_t k = 0; k < count; ++k) {
        if (palettes.changed[k] || !rules)
            rules = new (scratch) row_rules(make_row_rules(header, palettes.colours[k], is_ham));
        convert_rows(*rules, planes + k * rules->planar_row, band + (count - 1 - k) * rules->pixel_row, 1,
                     scratch + rules_room);
    }
}

}  // namespace

running_palette::running_palette(const rgb (&base)[256], std::unique_ptr<change_reader> changes)
    : changes_(std::move(changes)) {
    std::copy(std::begin(base), std::end(base), colours_);
}

bool running_palette::advance(uint32_t line, bool extra_half_brite) {
    bool any = false;
    for (;;) {
        if (!pending_ && !(pending_ = changes_->next(waiting_))) return any;
        const register_change& c = waiting_;
        if (c.line > line) return any;
        set_register(colours_, c.reg, c.colour, extra_half_brite);
        pending_ = false;
        any = true;
    }
}

row_colours::row_colours(const picture& pic)
    : header_(pic.bmhd), palette_(pic.palette), rules_(make_row_rules(pic.bmhd, palette_.colours, palette_.ham)) {
    // Colours change from line to line only in pictures of palette indices:
    // Atari ST palettes (RAST, behind the BODY, so read last) in pictures
    // of 1 to 8 planes without HAM, else the chunk the walk kept.
    const uint8_t planes = pic.bmhd.nPlanes;
    if (pic.raster && planes > 0 && planes <= 8 && !palette_.ham)
        raster_ = &*pic.raster;
    else if (pic.changes && planes > 0 && planes < 24)
        changes_ = &*pic.changes;
    const box_gates gates = box_gates_of(pic.bmhd, pic.camg, pic.colour_map_colours, palette_.ham, by_line());
    if (gates.dctv || gates.hame)
        boxes_ = make_box_rules(pic.bmhd, gates, box_codes_of(palette_.colours, *pic.colour_map_colours),
                                rules_.gather);
}

std::unique_ptr<change_reader> row_colours::read_line_changes() const {
    return raster_ ? read_line_colours(*raster_) : read_changes(*changes_);
}

band_conversion row_colours::for_bands() {
    band_conversion c;
    if (boxes_) return for_box_bands();
    if (!by_line()) {
        c.convert = [this](const uint8_t* planes, uint8_t* rows, uint32_t count, const band_notes*,
                           uint8_t* scratch) { convert_rows(rules_, planes, rows, count, scratch); };
        c.scratch_bytes = row_scratch_bytes(rules_);
        return c;
    }
    above_.emplace(palette_.colours, read_line_changes());
    c.make_notes = [] { return std::make_unique<band_palettes>(); };
    c.begin = [this](const uint8_t*, uint32_t first, uint32_t rows, band_notes& notes) {
        auto& band = static_cast<band_palettes&>(notes);
        for (uint32_t k = 0; k < rows; ++k) {
            band.changed[k] = above_->advance(first + k, palette_.ehb);
            std::memcpy(band.colours[k], above_->colours(), sizeof band.colours[k]);
        }
    };
    c.convert = [this](const uint8_t* planes, uint8_t* rows, uint32_t count, const band_notes* notes,
                       uint8_t* scratch) {
        convert_rows_by_palette(header_, palette_.ham, static_cast<const band_palettes&>(*notes), planes, rows,
                                count, scratch);
    };
    c.scratch_bytes = rules_room + row_scratch_bytes(rules_);
    return c;
}

band_conversion row_colours::for_box_bands() {
    band_conversion c;
    progress_ = std::make_unique<box_progress>();
    box_index_ = new_byte_buffer(boxes_->scratch_row);
    c.make_notes = [] { return std::make_unique<box_notes>(); };
    c.begin = [this](const uint8_t* planes, uint32_t first, uint32_t rows, band_notes& notes) {
        note_box_band(*boxes_, *progress_, planes, first, rows, static_cast<box_notes&>(notes),
                      box_index_.data);
    };
    c.convert = [this](const uint8_t* planes, uint8_t* rows, uint32_t count, const band_notes* notes,
                       uint8_t* scratch) {
        const auto& band = static_cast<const box_notes&>(*notes);
        if (band.box == video_box::none)
            convert_rows(rules_, planes, rows, count, scratch);
        else
            convert_box_rows(*boxes_, band, planes, rows, count, scratch);
    };
    c.scratch_bytes = std::max<uint64_t>(row_scratch_bytes(rules_), box_scratch_bytes(*boxes_));
    return c;
}
