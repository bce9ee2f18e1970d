// How each row of a picture gets its colours, band by band: through the
// palette, by one set of row rules for the whole picture; through a palette
// of its own where colours change from line to line (the Atari ST's RAST
// records, or the colour-change chunk the walk kept), made in band order as
// the rows go down; or, where a video box may have made the picture, as
// the box decoded it. The driver asks for the bands' conversion here and
// hands it to the pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "band_handover.h"
#include "band_pipeline.h"
#include "colour_changes.h"
#include "ilbm_reader.h"
#include "pixel_convert.h"
#include "records.h"
#include "video_boxes.h"

// The palettes of a band's rows, where colours change from line to line; a
// band of such a picture has at most most_rows rows.
struct band_palettes : band_notes {
    static constexpr uint32_t most_rows = 64;
    rgb colours[most_rows][256];
    bool changed[most_rows];  // whether the row's palette differs from the one above it
};

// The palette as the rows go down: the picture's palette, then each line's
// changes, read as they are reached.
class running_palette {
  public:
    running_palette(const rgb (&base)[256], std::unique_ptr<change_reader> changes);
    // Makes the changes of every line up to and including `line` not made
    // yet; true when there were any. With Extra-Half-Brite, entries 32 to
    // 63 follow the changes of entries 0 to 31.
    bool advance(uint32_t line, bool extra_half_brite);
    const rgb (&colours() const)[256] { return colours_; }

  private:
    rgb colours_[256];
    std::unique_ptr<change_reader> changes_;
    bool pending_ = false;  // `waiting_` is read and not yet made
    register_change waiting_{};
};

// The colours of a picture's rows, from what the walk and the reading
// behind the BODY found and the palette and modes they left. `pic` must
// outlive it.
class row_colours {
  public:
    explicit row_colours(const picture& pic);
    // The conversions it hands out point back at it.
    row_colours(const row_colours&) = delete;
    row_colours& operator=(const row_colours&) = delete;

    // Whether colours change from line to line.
    bool by_line() const { return raster_ || changes_; }
    // The most rows a band may have: each row's palette goes with its band,
    // so such bands are kept short.
    uint32_t most_band_rows() const { return by_line() ? band_palettes::most_rows : UINT32_MAX; }
    // Rows converted together: two where the picture's rules pair them.
    uint32_t rows_together() const { return !by_line() && rules_.pair ? 2 : 1; }
    // How the bands become pixel rows, from the picture's first row on:
    // asked for anew for each pass over the picture.
    band_conversion for_bands();

  private:
    band_conversion for_box_bands();
    std::unique_ptr<change_reader> read_line_changes() const;

    const my_bitmap_header header_;
    const picture_palette& palette_;
    // The colours that change from line to line, at most one of them.
    const raster_records* raster_ = nullptr;
    const colour_chunk* changes_ = nullptr;
    row_rules rules_;
    std::optional<box_rules> boxes_;        // where a box may have made the picture
    std::optional<running_palette> above_;  // as far as the last band handed in
    std::unique_ptr<box_progress> progress_;
    byte_buffer box_index_;
};
