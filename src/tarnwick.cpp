// Banner, argument and file checks, the IFF header, then the stages in order:
// the chunk walk; reading, decoding, conversion and writing together, a band
// of rows at a time; and the naming of the BMP file. Every refusal of a
// picture is a report line and status 0.
#include "tarnwick.h"

#include <algorithm>
#include <cstring>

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

// Rows a band: as many as keep its bitplanes and its pixels small enough to
// stay in the processor's cache, and at least one (the decoder takes no more
// than the picture has).
uint32_t band_rows(const my_bitmap_header& b) {
    constexpr uint64_t planes_most = 64 << 10;
    constexpr uint64_t pixels_most = 64 << 10;
    const uint64_t planar_row = uint64_t(plane_row_bytes(b.w)) * b.nPlanes;
    const uint64_t pixel_row = uint64_t(bmp_row_bytes(b.w));
    const uint64_t rows =
        std::min(planar_row ? planes_most / planar_row : pixels_most, pixels_most / pixel_row);
    return static_cast<uint32_t>(std::clamp<uint64_t>(rows, 1, UINT32_MAX));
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
    bmp_output out = start_bmp(pic.bmhd, name, is_regular_file(in));
    bool again;
    {
        pixel_converter to_pixels(pic.bmhd, out);
        decode_body(pic, to_pixels, band_rows(pic.bmhd));
        to_pixels.finish();
        again = finish_bmp(out);
    }
    if (again) {
        // The unnamed file ran out of room: the picture once more, quietly,
        // into the file now open under the name.
        pixel_converter to_pixels(pic.bmhd, out);
        decode_body(pic, to_pixels, band_rows(pic.bmhd), false);
        to_pixels.finish();
        finish_bmp(out);
    }
    close_file(in);
    return 0;
}
