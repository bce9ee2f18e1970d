// Banner, argument and file checks, the IFF header, then the stages in order:
// the chunk walk; reading, decoding, conversion and writing together, a band
// of rows at a time; and the naming of the BMP file. Every refusal of a
// picture is a report line and status 0.
#include "tarnwick.h"

#include <cstring>
#include <optional>

#include "band_pipeline.h"
#include "bmp_writer.h"
#include "console_io.h"
#include "ilbm_reader.h"
#include "pixel_convert.h"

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
    opened_file in = open_file(name, "rb");
    read_raw(in, header);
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
    // The pipeline, a band of rows at a time: the BODY is read in pieces and
    // decoded into bitplanes, the bitplanes are converted into pixel rows,
    // and the rows are written out, until the picture is done; only then
    // is the output file named.
    std::unique_ptr<bmp_sink> sink = make_bmp_sink(name + ".bmp", pic.bmhd.w, pic.bmhd.h, !pic.body.once);
    const row_rules rules = make_row_rules(pic.bmhd, palette, ham);
    // Colours that change from line to line apply to pictures of palette
    // indices only. Their bands are kept short, as each row's palette goes
    // with its band.
    const bool changing = pic.changes && pic.bmhd.nPlanes > 0 && pic.bmhd.nPlanes < 24;
    const pipeline_plan plan = plan_pipeline(pic.bmhd, !sink->in_place(), usable_processors(),
                                             changing ? band_palettes::most_rows : UINT32_MAX);
    pic.body.piece = plan.read_piece;
    const changing_colours colours{pic.bmhd, ham};
    for (bool report = true; sink; report = false) {
        band_conversion conversion;
        std::optional<row_palette> above;  // as far as the last band handed in
        if (!changing) {
            conversion.convert = [&rules](const uint8_t* planes, uint8_t* rows, uint32_t, uint32_t count,
                                          const uint8_t*, uint8_t* scratch) {
                convert_rows(rules, planes, rows, count, scratch);
            };
            conversion.scratch_bytes = row_scratch_bytes(rules);
        } else {
            above.emplace(first_row_palette(palette, *pic.changes));
            conversion.begin = [&above](uint32_t first, uint32_t rows, uint8_t* state) {
                auto& band = *reinterpret_cast<band_palettes*>(state);
                for (uint32_t k = 0; k < rows; ++k) {
                    band.changed[k] = advance_palette(*above, first + k, ehb);
                    std::memcpy(band.colours[k], above->colours, sizeof above->colours);
                }
            };
            conversion.convert = [&colours](const uint8_t* planes, uint8_t* rows, uint32_t, uint32_t count,
                                            const uint8_t* state, uint8_t* scratch) {
                convert_changing_rows(colours, *reinterpret_cast<const band_palettes*>(state), planes, rows,
                                      count, scratch);
            };
            conversion.state_bytes = sizeof(band_palettes);
            conversion.scratch_bytes = changing_scratch_bytes(rules);
        }
        // A second pass, quietly, where the first ran out of room in a file
        // of its own and the name, now open, may have it.
        band_pipeline pipeline(plan, pic.bmhd.h, uint64_t(bmp_row_bytes(pic.bmhd.w)), std::move(conversion),
                               *sink);
        decode_body(pic, pipeline, plan.band_rows, report);
        pipeline.finish();
        sink = sink->finish();
    }
    close_file(in);
    return 0;
}
