// How a band's bitplanes become its BMP rows, in one of three ways chosen
// once a picture: through the picture's palette, by one set of row rules;
// through each row's own palette, where colours change from line to line
// (the Atari ST's RAST records, or the colour-change chunk the walk kept),
// made in band order as the rows go down; or as a video box decoded the
// picture. Each question the pipeline asks (how many rows a band may hold,
// whether rows go in pairs, what a band's rows start from, the band's
// pixels) is answered in one place for all three, by a switch on the way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/buffers.h"
#include "common/records.h"
#include "convert/pixel_convert.h"
#include "ilbm/colour_changes.h"
#include "ilbm/ilbm_reader.h"
#include "ilbm/video_boxes.h"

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

// The palettes of a band's rows, where colours change from line to line; a
// band of such a picture has at most most_rows rows.
struct line_palettes {
    static constexpr uint32_t most_rows = 64;
    rgb colours[most_rows][256];
    bool changed[most_rows];  // whether the row's palette differs from the one above it
};

// What a band's rows start from, where that depends on the rows above them:
// their palettes, or a video box's state, made for the way that needs it.
// Noted in band order by the thread that hands bands in, read by whichever
// thread converts the band.
struct band_notes {
    std::unique_ptr<line_palettes> palettes;
    std::unique_ptr<box_notes> box;
};

// What a band of a kind of picture costs, for the pipeline to weigh:
// nanoseconds to decode a byte of its planes and to convert one of its
// pixels, as measured on a machine of 2026 (only their ratios to each
// other and to writing matter).
struct band_costs {
    double decode_byte = 0.08;
    double convert_pixel = 0.1;
    uint64_t notes_bytes = 0;  // memory a band's notes take
};

// How bands become pixel rows, as the pipeline sees it.
class band_converter {
  public:
    // Scratch memory each converting thread gives `convert` for its work.
    virtual uint64_t scratch_bytes() const = 0;
    // Notes what the `rows` rows from `first`, whose planes it is given,
    // start from, in band order.
    virtual void note(const uint8_t* planes, uint32_t first, uint32_t rows, band_notes& notes) = 0;
    // Converts `count` rows into `rows`, which holds their pixel rows
    // bottom-up (see convert_rows), from what `notes` noted for them.
    virtual void convert(const band_notes& notes, const uint8_t* planes, uint8_t* rows, uint32_t count,
                         uint8_t* scratch) const = 0;

  protected:
    ~band_converter() = default;
};

// The ways.
enum class band_way : uint8_t {
    by_palette,  // the picture's palette for every row
    by_line,     // each row through its own palette
    by_box,      // as a video box decoded it, where the picture may be one's
};

// A picture's bands, from what the walk and the reading behind the BODY
// found. `pic` must outlive it.
class band_conversion final : public band_converter {
  public:
    explicit band_conversion(const picture& pic);
    band_conversion(const band_conversion&) = delete;
    band_conversion& operator=(const band_conversion&) = delete;

    band_way way() const { return way_; }
    // The most rows a band may hold: each row's palette goes with its band,
    // so such bands are kept short.
    uint32_t most_band_rows() const;
    // Rows converted together: two where the picture's rules pair them.
    uint32_t rows_together() const;
    // From the picture's first row on, for a pass over it.
    void start();
    band_costs costs() const;

    uint64_t scratch_bytes() const override;
    void note(const uint8_t* planes, uint32_t first, uint32_t rows, band_notes& notes) override;
    void convert(const band_notes& notes, const uint8_t* planes, uint8_t* rows, uint32_t count,
                 uint8_t* scratch) const override;

  private:
    const my_bitmap_header header_;
    const picture_palette& palette_;
    band_way way_ = band_way::by_palette;
    row_rules rules_;
    // By line: the colours that change, one of the two, and the palette as
    // far as the last band noted.
    const raster_records* raster_ = nullptr;
    const colour_chunk* changes_ = nullptr;
    std::optional<running_palette> above_;
    // By box.
    std::optional<box_rules> boxes_;
    box_progress progress_;
    byte_buffer box_index_;
};
