// Banner, argument and file checks, the IFF header, then the stages in order:
// the chunk walk; reading, decoding, conversion and writing together, a band
// of rows at a time; and the naming of the BMP file. Every refusal of a
// picture is a report line and status 0.
#include "program/tarnwick.h"

#include <cstring>
#include <functional>

#include "common/console_io.h"
#include "convert/band_conversion.h"
#include "ilbm/body_decoder.h"
#include "ilbm/ilbm_reader.h"
#include "output/bmp_delivery.h"
#include "output/bmp_format.h"
#include "output/bmp_staging.h"
#include "pipeline/band_pipeline.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace {

void print_usage(const char* first_line) {
    print_line(first_line);
    print_line("Usage: tarnwick myfile.iff");
}

bool too_large(const picture& pic, const buffer_limits& limits) {
    const uint64_t pixel_bytes = uint64_t(bmp_row_bytes(pic.bmhd.w)) * pic.bmhd.h;
    return pic.pic_bytes > limits.planar_bytes || pixel_bytes > limits.pixel_bytes;
}

// Reads, decodes and converts the whole picture into `sink`, a band of rows
// at a time, reporting the decoding where `report`.
void convert_picture(input_source& in, const picture& pic, band_conversion& conversion,
                     const pipeline_plan& plan, bmp_sink& sink, bool report) {
    conversion.start();
    band_pipeline pipeline(plan, conversion, sink);
    decode_body(pic.bmhd, pic.pic_bytes, in, pic.body, pipeline, plan.band_rows, report, plan.read_piece);
    pipeline.finish();
}

}  // namespace

int convert(const std::vector<std::string>& args) {
    return convert(args, buffer_limits{});
}

int convert(const std::vector<std::string>& args, const buffer_limits& limits) {
    print_line("Tarnwick v0.3 (21/05/23) by Quillon (https://quillon.example)");
    print_line("------------------------------------------------------");
    if (args.size() != 2) {
        print_usage("Can convert an Amiga 8bit, 24bit, EHB or HAM6/8 IFF ILBM image to a Windows BMP file.");
        return 0;
    }
    const std::string& name = args[1];
    if (!platform_path_exists(name)) {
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
    if (too_large(pic, limits)) {
        print_line("Picture too large so aborting!");
        return 0;
    }
    read_behind_body(in, pic, 8 + uint64_t{from_be32(header.size)});
    // The pipeline, a band of rows at a time: the BODY is read in pieces and
    // decoded into bitplanes, the bitplanes are converted into pixel rows,
    // and the rows are staged, until the picture is done; only then does
    // the BMP get its name.
    const output_place place(name + ".bmp");
    const std::unique_ptr<bmp_staging> staged = make_staging(place, pic.bmhd.w, pic.bmhd.h);
    band_conversion conversion(pic);
    const pipeline_plan plan =
        plan_pipeline(pic.bmhd, staged->row_bytes(), !staged->in_place(), platform_usable_processors(),
                      conversion.most_band_rows(), conversion.rows_together(), conversion.costs());
    convert_picture(in, pic, conversion, plan, *staged, true);
    // Where the old file's space must make up for the space the staged rows
    // took, the picture is converted once more, quietly, straight into it:
    // only an input that can be read again allows that.
    std::function<void(bmp_sink&)> convert_again;
    if (in.rereadable())
        convert_again = [&](bmp_sink& into) { convert_picture(in, pic, conversion, plan, into, false); };
    deliver_bmp(*staged, place, convert_again);
    in.close();
    return 0;
}
