// The conversion's kernels on a 4096 x 4096 picture: ByteRun1 decoding, and
// the bitplane conversion for indexed, HAM and true-colour pictures. The
// library's report goes to /dev/null, the figures to standard error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "common/console_io.h"
#include "convert/band_conversion.h"
#include "convert/pixel_convert.h"
#include "ilbm/body_decoder.h"
#include "ilbm/ilbm_reader.h"
#include "output/bmp_format.h"
#include "output/bmp_staging.h"
#include "pipeline/band_pipeline.h"
#include "scene.h"
#include "support/ilbm_builder.h"

namespace {

constexpr int side = 4096;

// A palette of distinct colours.
struct test_palette {
    // The casts keep the low 8 bits, so entry 100 is {100, 44, 188}: 300 - 256 and 700 - 512. Red
    // is the index itself, which keeps all 256 entries distinct although green and blue wrap.
    rgb colours[256];
    test_palette() {
        for (int i = 0; i < 256; ++i) colours[i] = {uint8_t(i), uint8_t(i * 3), uint8_t(i * 7)};
    }
};
const test_palette palette;

byte_buffer to_buffer(const bytes& b) {
    byte_buffer out = new_byte_buffer(b.size());
    std::memcpy(out.data, b.data(), b.size());
    return out;
}

// A packed picture and its BODY, as the whole input: a file in the
// temporary folder, which the page cache holds.
struct packed_input {
    // The file holds the packed BODY alone, with no IFF chunks before it, so the header and sizes
    // that a reader would find are filled in by hand.
    picture pic;
    std::string path;
    std::unique_ptr<input_source> in;
    // The source is let go first: members are destroyed only after this body has run, so without
    // the reset the file would be removed while `in` still existed.
    ~packed_input() {
        in.reset();
        std::remove(path.c_str());
    }
};

packed_input packed_picture(int planes_count) {
    const bytes planes = planar(side, side, planes_count, scene);
    picture pic;
    pic.bmhd.w = side;
    pic.bmhd.h = side;
    pic.bmhd.nPlanes = static_cast<uint8_t>(planes_count);
    // Must agree with the byterun1 call below, as the decoder goes by the header.
    pic.bmhd.compression = 1;
    // The unpacked size, which tells the decoder how much to produce; body.size below is the
    // packed size, how much there is to read.
    pic.pic_bytes = planes.size();
    const bytes packed = byterun1(planes);
    pic.body.size = static_cast<uint32_t>(packed.size());
    // Process number and plane count together keep apart the files of two runs at once and of two
    // pictures in one run.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("tarnwick-bench-" + std::to_string(::getpid()) + "-" + std::to_string(planes_count)))
                                 .string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(packed.data(), 1, packed.size(), f);
        std::fclose(f);
    }
    // The destructor declared above leaves packed_input with no move constructor. The braces build
    // it straight in the caller's variable, so no second object can remove the file early.
    return {std::move(pic), path, std::make_unique<input_source>(path)};
}

// The whole planar image as one band's room.
class whole_image final : public band_receiver {
  public:
    uint8_t* room(uint64_t bytes) override {
        planes = new_byte_buffer(bytes);
        return planes.data;
    }
    // Decoding alone is timed, so the band is left where room put it.
    void take(const uint8_t*, uint32_t, uint32_t) override {}

    byte_buffer planes;
};

void byterun1_decoding(benchmark::State& state) {
    const packed_input p = packed_picture(8);
    const picture& pic = p.pic;
    for (auto _ : state) {
        // A new receiver each round, so the time includes getting the room: 512 bytes a plane row
        // x 8 planes x 4096 rows = 16 MiB.
        whole_image image;
        // With `side` rows a band, the whole picture is one band.
        decode_body(pic.bmhd, pic.pic_bytes, *p.in, pic.body, image, side);
        benchmark::DoNotOptimize(image.planes.data);
    }
    // Counts unpacked bytes, so the rate is that of the output, however well the scene packs.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pic.pic_bytes));
}

// Decoding and conversion a band at a time, as the program runs them.
void decoding_and_conversion(benchmark::State& state, int planes_count) {
    const packed_input p = packed_picture(planes_count);
    const picture& pic = p.pic;
    // A sink that takes no writes gives an unthreaded plan with one room: each band is converted
    // on this thread as it is handed in.
    pipeline_plan plan = plan_pipeline(pic.bmhd, uint64_t(bmp_row_bytes(side)), false, 1);
    // Replaces the plan's own choice by the benchmark's argument. With 8 planes a picture row
    // takes 8 x 512 = 4096 bytes, so 16 rows make 64 KiB of bitplanes.
    plan.band_rows = static_cast<uint32_t>(state.range(0));
    // packed_picture sets no palette, so a second picture carries the header and the colours to
    // the conversion.
    picture colours;
    colours.bmhd = pic.bmhd;
    std::copy(std::begin(palette.colours), std::end(palette.colours), colours.palette.colours);
    band_conversion conversion(colours);
    for (auto _ : state) {
        // Into a whole-picture buffer, never written out.
        const output_place nowhere("unused.bmp");
        bmp_staging pixels(nowhere, side, side, staging_kind::memory, -1);
        // One conversion serves all rounds, so it is started anew before each round's first band.
        conversion.start();
        // Declared after `pixels`, and so destroyed before it: the pipeline keeps a reference to
        // its sink.
        band_pipeline pipeline(plan, conversion, pixels);
        decode_body(pic.bmhd, pic.pic_bytes, *p.in, pic.body, pipeline, plan.band_rows, false);
        // Completes what is outstanding and raises a kept failure, so it comes before the pixels
        // are looked at.
        pipeline.finish();
        benchmark::DoNotOptimize(pixels.rows_at(0, 1));
    }
    // The cast comes first because a round is 2^24 pixels: 128 rounds would already overflow an
    // int.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * side * side);
    state.SetLabel("items are pixels; the argument is the band's rows");
}

// `rows` rows of the picture converted again and again: the whole picture,
// whose pixels do not stay in the processor's cache, or one band, whose
// pixels do, as in the program.
void conversion(benchmark::State& state, int planes_count, bool is_ham, int rows) {
    const byte_buffer planes = to_buffer(planar(side, rows, planes_count, scene));
    byte_buffer pixels = new_byte_buffer(uint64_t(bmp_row_bytes(side)) * uint64_t(rows));
    my_bitmap_header b{};
    b.w = side;
    b.h = static_cast<uint16_t>(rows);
    b.nPlanes = static_cast<uint8_t>(planes_count);
    // The rules and the scratch space sized from them are made once, outside the timed loop, so
    // the figures show convert_rows alone.
    const row_rules rules = make_row_rules(b, palette.colours, is_ham);
    const byte_buffer scratch = new_byte_buffer(row_scratch_bytes(rules));
    for (auto _ : state) {
        convert_rows(rules, planes.data, pixels.data, static_cast<uint32_t>(rows), scratch.data);
        benchmark::DoNotOptimize(pixels.data);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * side * rows);
    state.SetLabel("items are pixels");
}

void one_band_conversion(benchmark::State& state, int planes_count, bool is_ham) {
    // 16 rows are 8 KiB a plane: 64 KiB of bitplanes for 8 planes, 192 KiB for 24.
    conversion(state, planes_count, is_ham, 16);
}

void picture_conversion(benchmark::State& state, int planes_count, bool is_ham) {
    conversion(state, planes_count, is_ham, side);
}

}  // namespace

// The second argument only names the case in the report; those after it go to the function as
// planes_count and is_ham.
BENCHMARK_CAPTURE(one_band_conversion, indexed_1_plane, 1, false);
BENCHMARK_CAPTURE(one_band_conversion, indexed_5_planes, 5, false);
BENCHMARK_CAPTURE(one_band_conversion, indexed_8_planes, 8, false);
BENCHMARK_CAPTURE(one_band_conversion, true_colour_24_planes, 24, false);
BENCHMARK_CAPTURE(one_band_conversion, ham6, 6, true);
BENCHMARK_CAPTURE(one_band_conversion, ham8, 8, true);
BENCHMARK(byterun1_decoding)->Unit(benchmark::kMillisecond);
// The range runs from 4 to 256 in steps of four times: bands of 4, 16, 64 and 256 rows.
BENCHMARK_CAPTURE(decoding_and_conversion, byterun1_8_planes, 8)
    ->Unit(benchmark::kMillisecond)
    ->RangeMultiplier(4)
    ->Range(4, 256);
BENCHMARK_CAPTURE(decoding_and_conversion, byterun1_24_planes, 24)
    ->Unit(benchmark::kMillisecond)
    ->RangeMultiplier(4)
    ->Range(4, 256);
BENCHMARK_CAPTURE(picture_conversion, indexed_1_plane, 1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(picture_conversion, indexed_5_planes, 5, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(picture_conversion, indexed_8_planes, 8, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(picture_conversion, true_colour_24_planes, 24, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(picture_conversion, ham6, 6, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(picture_conversion, ham8, 8, true)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Text still buffered must leave before descriptor 1 is turned to /dev/null, or it would be
    // lost there.
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    benchmark::ConsoleReporter reporter;
    // The reporter writes to standard output unless told otherwise, and its figures would vanish
    // with the library's report.
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
