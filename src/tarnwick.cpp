// Banner, argument and file checks, the IFF header, then the stages in order:
// the chunk walk; reading, decoding, conversion and writing together, a band
// of rows at a time; and the naming of the BMP file. Every refusal of a
// picture is a report line and status 0.
#include "tarnwick.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "band_pipeline.h"
#include "bmp_format.h"
#include "bmp_writer.h"
#include "body_decoder.h"
#include "console_io.h"
#include "ilbm_reader.h"
#include "pixel_convert.h"
#include "platform.h"
#include "video_boxes.h"

buffer_limits picture_limits;

namespace {

void print_usage(const char* first_line) {
    print_line(first_line);
    print_line("Usage: tarnwick myfile.iff");
}

bool too_large(const picture& pic) {
    const uint64_t pixel_bytes = uint64_t(bmp_row_bytes(pic.bmhd.w)) * pic.bmhd.h;
    return pic.pic_bytes > picture_limits.planar_bytes || pixel_bytes > picture_limits.pixel_bytes;
}

// How each band of the picture becomes pixel rows: by one set of rules, or,
// where colours change from line to line, by each row's own palette, made
// in band order as the rows go down; a picture that may be made for a video
// box is recognised from its first band, and its bands decoded as the box
// did where it is.
struct conversion_rules {
    const colour_chunk* changes;  // nullptr where the palette stays as it is
    row_rules rules;
    changing_colours colours;
    std::optional<box_rules> boxes;    // where a box may have made the picture
    std::optional<row_palette> above;  // as far as the last band handed in
    std::unique_ptr<box_progress> progress;
    byte_buffer box_index;

    band_conversion for_bands() {
        band_conversion c;
        if (boxes) return for_box_bands();
        if (!changes) {
            c.convert = [this](const uint8_t* planes, uint8_t* rows, uint32_t count, const band_notes*,
                               uint8_t* scratch) { convert_rows(rules, planes, rows, count, scratch); };
            c.scratch_bytes = row_scratch_bytes(rules);
            return c;
        }
        above.emplace(first_row_palette(palette, *changes));
        c.make_notes = [] { return std::make_unique<band_palettes>(); };
        c.begin = [this](const uint8_t*, uint32_t first, uint32_t rows, band_notes& notes) {
            auto& band = static_cast<band_palettes&>(notes);
            for (uint32_t k = 0; k < rows; ++k) {
                band.changed[k] = advance_palette(*above, first + k, ehb);
                std::memcpy(band.colours[k], above->colours, sizeof above->colours);
            }
        };
        c.convert = [this](const uint8_t* planes, uint8_t* rows, uint32_t count, const band_notes* notes,
                           uint8_t* scratch) {
            convert_changing_rows(colours, static_cast<const band_palettes&>(*notes), planes, rows, count,
                                  scratch);
        };
        c.scratch_bytes = changing_scratch_bytes(rules);
        return c;
    }

    band_conversion for_box_bands() {
        band_conversion c;
        progress = std::make_unique<box_progress>();
        box_index = new_byte_buffer(boxes->scratch_row);
        c.make_notes = [] { return std::make_unique<box_notes>(); };
        c.begin = [this](const uint8_t* planes, uint32_t first, uint32_t rows, band_notes& notes) {
            note_box_band(*boxes, *progress, planes, first, rows, static_cast<box_notes&>(notes),
                          box_index.data);
        };
        c.convert = [this](const uint8_t* planes, uint8_t* rows, uint32_t count, const band_notes* notes,
                           uint8_t* scratch) {
            const auto& band = static_cast<const box_notes&>(*notes);
            if (band.box == video_box::none)
                convert_rows(rules, planes, rows, count, scratch);
            else
                convert_box_rows(*boxes, band, planes, rows, count, scratch);
        };
        c.scratch_bytes = std::max<uint64_t>(row_scratch_bytes(rules), box_scratch_bytes(*boxes));
        return c;
    }
};

// The colours that change from line to line, for pictures of palette
// indices only: Atari ST palettes (RAST, behind the BODY, so read last) in
// pictures of 1 to 8 planes without HAM, else the chunk the walk kept.
const colour_chunk* line_changes_of(const picture& pic) {
    const uint8_t planes = pic.bmhd.nPlanes;
    if (pic.raster && planes > 0 && planes <= 8 && !ham) return &pic.raster->chunk();
    if (pic.changes && planes > 0 && planes < 24) return &*pic.changes;
    return nullptr;
}

// Reads, decodes and converts the whole picture into `sink`, a band of rows
// at a time, reporting the decoding where `report`.
void convert_picture(input_source& in, const picture& pic, conversion_rules& rules, const pipeline_plan& plan,
                     bmp_sink& sink, bool report) {
    band_pipeline pipeline(plan, pic.bmhd.h, uint64_t(bmp_row_bytes(pic.bmhd.w)), rules.for_bands(), sink);
    decode_body(pic.bmhd, pic.pic_bytes, in, pic.body, pipeline, plan.band_rows, report, plan.read_piece);
    pipeline.finish();
}

}  // namespace

int convert(const std::vector<std::string>& args) {
    print_line("Tarnwick v0.3 (21/05/23) by Quillon (https://quillon.example)");
    print_line("------------------------------------------------------");
    if (args.size() != 2) {
        print_usage("Can convert an Amiga 8bit, 24bit, EHB or HAM6/8 IFF ILBM image to a Windows BMP file.");
        return 0;
    }
    const std::string& name = args[1];
    if (!path_exists(name)) {
        print_usage("File not found!");
        return 0;
    }
    print_line("Loading...");

    my_iff_header header;
    std::memset(header.id, 0xFF, sizeof header.id);
    header.size = 0;
    std::memset(header.type, 0xFF, sizeof header.type);
    input_source in(name);
    in.read_raw(header);
    if (std::memcmp(header.type, "ILBM", 4) != 0) {
        print_line("This does not look like an Amiga IFF ILBM file...");
        return 0;
    }

    picture pic = read_chunks(in);
    if (!pic.body_loaded) {
        print_line("No BODY chunk found so aborting!");
        return 0;
    }
    if (pic.bmhd.compression > 1) {
        print_line("Unknown compression method so aborting!");
        return 0;
    }
    if (too_large(pic)) {
        print_line("Picture too large so aborting!");
        return 0;
    }
    read_behind_body(in, pic, 8 + uint64_t{from_be32(header.size)});
    // The pipeline, a band of rows at a time: the BODY is read in pieces and
    // decoded into bitplanes, the bitplanes are converted into pixel rows,
    // and the rows are written out, until the picture is done; only then
    // is the output file named.
    const std::unique_ptr<bmp_sink> sink =
        make_bmp_sink(name + ".bmp", pic.bmhd.w, pic.bmhd.h, in.rereadable());
    const colour_chunk* changes = line_changes_of(pic);
    conversion_rules rules{changes, make_row_rules(pic.bmhd, palette, ham), {pic.bmhd, ham}, {}, {}, {}, {}};
    const box_gates gates = box_gates_of(pic.bmhd, pic.camg, pic.colour_map_colours, ham, changes != nullptr);
    if (gates.dctv || gates.hame)
        rules.boxes = make_box_rules(pic.bmhd, gates, box_codes_of(palette, *pic.colour_map_colours),
                                     rules.rules.gather);
    // Each row's palette goes with its band, so such bands are kept short.
    const pipeline_plan plan = plan_pipeline(pic.bmhd, !sink->in_place(), platform_usable_processors(),
                                             changes ? band_palettes::most_rows : UINT32_MAX);
    convert_picture(in, pic, rules, plan, *sink, true);
    if (!sink->finish()) {
        // Out of room beside the output: the file under the name, opened,
        // has given up its room, which may hold the picture. It is
        // converted once more, quietly, straight into that file.
        const std::unique_ptr<bmp_sink> named = sink->second_pass();
        convert_picture(in, pic, rules, plan, *named, false);
        named->finish();
    }
    in.close();
    return 0;
}
