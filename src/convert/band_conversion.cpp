// The choice of the way a picture's bands become pixels, made once a
// picture, and each way's answers.
#include "convert/band_conversion.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/console_io.h"
#include "ilbm/change_readers.h"
#include "ilbm/line_colours.h"
#include "ilbm/palette_rules.h"

namespace {

// A row's rules lie at the start of the scratch space, its work after them.
constexpr size_t rules_size = (sizeof(row_rules) + 63) / 64 * 64;

// Converts `count` rows as convert_rows does, each through its own palette
// from `palettes`: the rules are made anew for each row whose palette
// changed. `scratch` holds rules_size + row_scratch_bytes.
void convert_rows_by_palette(const my_bitmap_header& header, bool is_ham, const line_palettes& palettes,
                             const uint8_t* planes, uint8_t* band, uint32_t count, uint8_t* scratch) {
    row_rules* rules = nullptr;
    for (uint32_t k = 0; k < count; ++k) {
        if (palettes.changed[k] || !rules)
            rules = new (scratch) row_rules(make_row_rules(header, palettes.colours[k], is_ham));
        convert_rows(*rules, planes + k * rules->planar_row, band + (count - 1 - k) * rules->pixel_row, 1,
                     scratch + rules_size);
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

band_conversion::band_conversion(const picture& pic)
    : header_(pic.bmhd),
      palette_(pic.palette),
      rules_(make_row_rules(pic.bmhd, palette_.colours, palette_.ham)) {
    // Colours change from line to line only in pictures of palette indices:
    // Atari ST palettes (RAST, behind the BODY, so read last) in pictures
    // of 1 to 8 planes without HAM, else the chunk the walk kept.
    const uint8_t planes = pic.bmhd.nPlanes;
    if (pic.raster && planes > 0 && planes <= 8 && !palette_.ham)
        raster_ = &*pic.raster;
    else if (pic.changes && planes > 0 && planes < 24)
        changes_ = &*pic.changes;
    const bool by_line = raster_ || changes_;
    const box_gates gates = box_gates_of(pic.bmhd, pic.camg, pic.colour_map_colours, palette_.ham, by_line);
    if (gates.dctv || gates.hame) {
        way_ = band_way::by_box;
        boxes_ = make_box_rules(pic.bmhd, gates, box_codes_of(palette_.colours, *pic.colour_map_colours),
                                these_kernels());
        box_index_ = new_byte_buffer(boxes_->scratch_row);
    } else if (by_line) {
        way_ = band_way::by_line;
    }
}

uint32_t band_conversion::most_band_rows() const {
    return way_ == band_way::by_line ? line_palettes::most_rows : UINT32_MAX;
}

uint32_t band_conversion::rows_together() const {
    return way_ == band_way::by_palette && rules_.pair ? 2 : 1;
}

band_costs band_conversion::costs() const {
    band_costs c;
    // A plain BODY is copied; a packed one walked run by run, twice where a
    // mask row may lie between, and then byte by byte.
    c.decode_byte = header_.compression == 0 ? 0.02 : header_.masking == 1 ? 0.6 : 0.08;
    c.convert_pixel = palette_.ham ? 0.36 : header_.nPlanes >= 24 ? 0.16 : 0.065;
    switch (way_) {
        case band_way::by_palette: break;
        case band_way::by_line:
            c.convert_pixel = 0.5;
            c.notes_bytes = sizeof(line_palettes);
            break;
        case band_way::by_box:
            // Which picture a box made shows only in its first rows; those
            // the boxes took have four planes or fewer, most of the others
            // more.
            if (header_.nPlanes <= 4) c.convert_pixel = 0.85;
            c.notes_bytes = sizeof(box_notes);
            break;
    }
    return c;
}

void band_conversion::start() {
    switch (way_) {
        case band_way::by_palette: break;
        case band_way::by_line:
            above_.emplace(palette_.colours, raster_ ? read_line_colours(*raster_) : read_changes(*changes_));
            break;
        case band_way::by_box: progress_ = box_progress{}; break;
    }
}

uint64_t band_conversion::scratch_bytes() const {
    switch (way_) {
        case band_way::by_palette: break;
        case band_way::by_line: return rules_size + row_scratch_bytes(rules_);
        case band_way::by_box:
            return std::max<uint64_t>(row_scratch_bytes(rules_), box_scratch_bytes(*boxes_));
    }
    return row_scratch_bytes(rules_);
}

void band_conversion::note(const uint8_t* planes, uint32_t first, uint32_t rows, band_notes& notes) {
    switch (way_) {
        case band_way::by_palette: break;
        case band_way::by_line:
            if (!notes.palettes) notes.palettes = std::make_unique<line_palettes>();
            for (uint32_t k = 0; k < rows; ++k) {
                notes.palettes->changed[k] = above_->advance(first + k, palette_.ehb);
                std::memcpy(notes.palettes->colours[k], above_->colours(), sizeof notes.palettes->colours[k]);
            }
            break;
        case band_way::by_box:
            if (!notes.box) notes.box = std::make_unique<box_notes>();
            note_box_band(*boxes_, progress_, planes, first, rows, *notes.box, box_index_.data);
            break;
    }
}

void band_conversion::convert(const band_notes& notes, const uint8_t* planes, uint8_t* rows, uint32_t count,
                              uint8_t* scratch) const {
    switch (way_) {
        case band_way::by_palette: break;
        case band_way::by_line:
            convert_rows_by_palette(header_, palette_.ham, *notes.palettes, planes, rows, count, scratch);
            return;
        case band_way::by_box:
            // A picture the first rows showed to be no box's is converted as
            // any other.
            if (notes.box->box == video_box::none) break;
            convert_box_rows(*boxes_, *notes.box, planes, rows, count, scratch);
            return;
    }
    convert_rows(rules_, planes, rows, count, scratch);
}
