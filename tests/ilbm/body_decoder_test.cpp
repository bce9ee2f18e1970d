/*
 * Runs BODY decoding, packed and plain, on small hand-made bodies and long random ones, and
 * compares both the planes and the printed report. decode feeds one body through decode_body in a
 * single band; the band tests call it with several band heights, piece sizes or kernel sets and
 * put the bands together again with a band_joiner. Expected results come from hand-worked bytes,
 * from decode_whole, or from plain_byterun1, a second decoder written for clarity. Standard output
 * is flushed before each capture, since text left in the buffer would otherwise be counted in the
 * report.
 */
#include "ilbm/body_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "common/console_io.h"
#include "ilbm/ilbm_reader.h"
#include "support/decode_support.h"
#include "support/kernel_sets.h"
#include "support/test_support.h"

namespace {

struct decoded {
    bytes planes;
    std::string report;
};

// Decodes `body` as the BODY of a picture of `pic_bytes` bytes of planes.
// Without a header of its own, the picture stands in as pic_bytes rows of
// one 16-pixel plane, of which the first pic_bytes bytes are looked at.
decoded decode(const bytes& body, uint64_t pic_bytes, uint8_t compression, int64_t declared = -1,
               my_bitmap_header header = {}) {
    if (header.w == 0) {
        header.w = 16;
        header.nPlanes = 1;
        // The height has 16 bits, so a call without a header must ask for at most 65535 bytes. The
        // rows come to twice pic_bytes, as each takes two bytes.
        header.h = static_cast<uint16_t>(pic_bytes);
    }
    header.compression = compression;
    body_bytes b;
    // declared is the chunk's own size, which may claim more bytes than body holds, as in a file
    // cut short; a negative value means the two agree.
    b.size = static_cast<uint32_t>(declared < 0 ? static_cast<int64_t>(body.size()) : declared);
    const auto in = held_input(body);
    band_joiner joiner(uint64_t(plane_row_bytes(header.w)) * header.nPlanes);
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    decode_body(header, pic_bytes, *in, b, joiner, header.h);
    std::fflush(stdout);
    decoded d{joiner.planes_seen, testing::internal::GetCapturedStdout()};
    d.planes.resize(pic_bytes);
    return d;
}

// Values go up by one from the first and return to 0 after 255, so a byte copied from the wrong
// place shows.
bytes counting(size_t n, uint8_t from = 1) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// A control byte n below 128 copies the next n + 1 bytes, one above 128 repeats the next byte 257
// - n times, and 128 ends the data. So {0, 9, 255, 4} gives 9, then 4 twice: 3 bytes of the 4
// wanted, with the last left zero.
TEST(byterun1, decodes_each_kind_of_run) {
    const std::string prefix = "Converting...\nDecompressing!\n";
    bytes literal_128{127};
    append(literal_128, counting(128));
    // One control byte and 48 literals take 49 bytes, so the end byte is the 50th, and 50 more
    // bytes bring the body to 100.
    bytes end_at_50{47};
    append(end_at_50, counting(48));
    end_at_50.push_back(128);
    append(end_at_50, bytes(50, 0x55));

    // A full buffer does not end decoding at once: if the last run fits exactly, the next control
    // byte is still looked at, so {1, 5, 6, 128, 0, 1} reports the end byte at 4 of 6. A run cut
    // by the end of the buffer stops it there, with neither an end nor an exit line: of four 9s
    // after a single 1, only two are kept in a buffer of 3. A control byte in the last place of
    // the body is reported as an exit due to size.
    const struct {
        const char* name;
        bytes body;
        uint64_t pic_bytes;
        bytes want;
        std::string lines;
    } cases[] = {
        {"literal of one", {0, 9, 255, 4}, 4, {9, 4, 4, 0}, "Uncompressed bytes 3 should be near 4\n"},
        {"literal of 128", literal_128, 128, counting(128), "Uncompressed bytes 128 should be near 128\n"},
        {"repeat of two", {255, 7}, 2, {7, 7}, "Uncompressed bytes 2 should be near 2\n"},
        {"repeat of 128", {129, 7}, 128, bytes(128, 7), "Uncompressed bytes 128 should be near 128\n"},
        {"end byte 50th of 100", end_at_50, 60,
         [] {
             bytes b = counting(48);
             b.resize(60);
             return b;
         }(),
         "End byte found! 50 / 100\nUncompressed bytes 48 should be near 60\n"},
        {"trailing literal control",
         {255, 3, 0},
         2,
         {3, 3},
         "Exit due to size 3 / 3\nUncompressed bytes 2 should be near 2\n"},
        {"trailing end byte",
         {255, 3, 128},
         3,
         {3, 3, 0},
         "Exit due to size 3 / 3\nUncompressed bytes 2 should be near 3\n"},
        {"one byte", {0}, 2, {0, 0}, "Exit due to size 1 / 1\nUncompressed bytes 0 should be near 2\n"},
        {"empty", {}, 2, {0, 0}, "Uncompressed bytes 0 should be near 2\n"},
        {"full, then an end byte",
         {1, 5, 6, 128, 0, 1},
         2,
         {5, 6},
         "End byte found! 4 / 6\nUncompressed bytes 2 should be near 2\n"},
        {"full, then a last control byte",
         {1, 5, 6, 0},
         2,
         {5, 6},
         "Exit due to size 4 / 4\nUncompressed bytes 2 should be near 2\n"},
        {"a repeat past the buffer",
         {0, 1, 253, 9, 0, 2},
         3,
         {1, 9, 9},
         "Uncompressed bytes 3 should be near 3\n"},
        {"a literal past the buffer",
         {4, 1, 2, 3, 4, 5, 128, 0},
         3,
         {1, 2, 3},
         "Uncompressed bytes 3 should be near 3\n"},
        {"nothing fits", {0, 1}, 0, {}, "Uncompressed bytes 0 should be near 0\n"},
        {"a literal past the body", {5, 1, 2}, 4, {1, 2, 0, 0}, "Uncompressed bytes 2 should be near 4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const decoded d = decode(c.body, c.pic_bytes, 1);
        EXPECT_TRUE(same_bytes(d.planes, c.want));
        EXPECT_EQ(d.report, prefix + c.lines);
    }
}

TEST(byterun1, long_streams_decode_run_by_run) {
    // Thousands of runs of every length, then an end byte and bytes that
    // must not be read; the buffer is larger than the stream or cuts it.
    std::mt19937 random(99);
    bytes body, want;
    // The stream and its decoded result are built side by side, so want ends exactly where the
    // last run does.
    while (want.size() < 20000) {
        const unsigned n = random() % 256;
        if (n == 128) continue;
        body.push_back(static_cast<uint8_t>(n));
        if (n < 128) {
            for (unsigned k = 0; k <= n; ++k) {
                body.push_back(static_cast<uint8_t>(random()));
                want.push_back(body.back());
            }
        } else {
            body.push_back(static_cast<uint8_t>(random() % 3 ? random() : 0));
            want.insert(want.end(), 257 - n, body.back());
        }
    }
    body.push_back(128);
    // Read as a run, 0x77 would be a literal of 120 bytes and show up in the extra 100 bytes of
    // the largest buffer.
    body.insert(body.end(), 300, 0x77);
    for (const size_t pic_bytes : {want.size() + 100, want.size(), want.size() - 1000, size_t{7777}}) {
        SCOPED_TRACE(pic_bytes);
        bytes expected = want;
        expected.resize(pic_bytes, 0);
        const decoded d = decode(body, pic_bytes, 1);
        EXPECT_TRUE(same_bytes(d.planes, expected));
        const size_t stored = std::min(pic_bytes, want.size());
        EXPECT_NE(d.report.find("Uncompressed bytes " + std::to_string(stored) + " should be near "),
                  std::string::npos);
        // The end byte is reached when the runs fit the buffer, even exactly; with a smaller
        // buffer decoding stops at an earlier run.
        EXPECT_EQ(d.report.find("End byte found!") != std::string::npos, pic_bytes >= want.size());
    }
}

TEST(byterun1, a_body_cut_short_decodes_its_missing_bytes_as_zero) {
    // The file held 3 of 11 bytes: 0 9 | 0 (0) | then 7 zeros: three more
    // one-byte runs of zero and a last control byte.
    const decoded d = decode({0, 9, 0}, 8, 1, 11);
    EXPECT_TRUE(same_bytes(d.planes, {9, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(d.report,
              "Converting...\nDecompressing!\nExit due to size 11 / 11\n"
              "Uncompressed bytes 5 should be near 8\n");
}

TEST(byterun1, a_vast_missing_tail_costs_no_more_than_the_buffer) {
    // The two bytes held give 128 ones. The other 872 bytes are one-byte literals of zero from the
    // missing tail, two bytes each, so only 1744 bytes of the vast declared size matter before the
    // buffer is full.
    const decoded d = decode({129, 1}, 1000, 1, 0xFFFFFFFF);
    EXPECT_EQ(d.report, "Converting...\nDecompressing!\nUncompressed bytes 1000 should be near 1000\n");
    EXPECT_EQ(std::count(d.planes.begin(), d.planes.end(), 1), 128);
}

TEST(plain_body, copies_the_shorter_of_the_two_lengths) {
    const std::string lines = "Converting...\nNot compressed!\n";
    EXPECT_EQ(decode({1, 2, 3}, 3, 0).report, lines);
    EXPECT_TRUE(same_bytes(decode({1, 2, 3}, 3, 0).planes, {1, 2, 3}));
    EXPECT_TRUE(same_bytes(decode({1, 2, 3, 4, 5}, 3, 0).planes, {1, 2, 3}));
    EXPECT_TRUE(same_bytes(decode({1, 2}, 4, 0).planes, {1, 2, 0, 0}));
    EXPECT_TRUE(same_bytes(decode({1, 2}, 4, 0, 0xFFFFFFFF).planes, {1, 2, 0, 0}));
}

// A 17 x 2 picture of 2 planes (plane rows of 4 bytes) with a mask row after
// the planes of each row.
struct masked_case {
    my_bitmap_header header{};
    bytes planes;     // without the mask
    bytes with_mask;  // as the BODY carries it
    masked_case() {
        header.w = 17;
        header.h = 2;
        header.nPlanes = 2;
        header.masking = 1;
        // Values 0 to 3 need both planes. A row is then 8 bytes of planes and 4 of mask, so the
        // planes come to 16 bytes and the BODY to 24.
        const auto value = [](int x, int y) { return static_cast<uint32_t>((x * 3 + y) % 4); };
        planes = planar(17, 2, 2, value);
        with_mask = planar(17, 2, 2, value, 1, [](int x, int) { return x % 3 == 0; });
    }
};

TEST(mask_plane, is_dropped_from_a_plain_body) {
    const masked_case m;
    const decoded d = decode(m.with_mask, m.planes.size(), 0, -1, m.header);
    EXPECT_TRUE(same_bytes(d.planes, m.planes));
    EXPECT_EQ(d.report, "Converting...\nNot compressed!\n");
}

TEST(mask_plane, is_dropped_from_a_packed_body_and_not_counted) {
    const masked_case m;
    // The mask bytes are packed along with the rest, yet the report counts the 16 plane bytes and
    // not all 24.
    const decoded d = decode(byterun1(m.with_mask), m.planes.size(), 1, -1, m.header);
    EXPECT_TRUE(same_bytes(d.planes, m.planes));
    EXPECT_EQ(d.report, "Converting...\nDecompressing!\nUncompressed bytes 16 should be near 16\n");
}

TEST(mask_plane, is_assumed_only_when_the_body_holds_more_than_the_planes) {
    // Masking is set to 1 but the body is only the 16 bytes of planes; dropping a mask row from it
    // would lose picture data.
    masked_case m;
    // No more than the planes: taken as they stand.
    EXPECT_TRUE(same_bytes(decode(m.planes, m.planes.size(), 0, -1, m.header).planes, m.planes));
    EXPECT_TRUE(same_bytes(decode(byterun1(m.planes), m.planes.size(), 1, -1, m.header).planes, m.planes));
    // Other masking values carry no mask plane: the first bytes are the planes.
    m.header.masking = 2;
    // The first 16 of 24 bytes are row 0 with its mask and the first plane of row 1, so mask bytes
    // must turn up in the result.
    const bytes first(m.with_mask.begin(), m.with_mask.begin() + static_cast<long>(m.planes.size()));
    EXPECT_TRUE(same_bytes(decode(m.with_mask, m.planes.size(), 0, -1, m.header).planes, first));
}

// --- Decoding a band at a time -------------------------------------------------

picture body_picture(const my_bitmap_header& header, uint32_t declared) {
    picture pic;
    pic.bmhd = header;
    pic.pic_bytes = uint64_t(plane_row_bytes(header.w)) * header.h * header.nPlanes;
    pic.body.size = declared;
    return pic;
}

TEST(bands, join_up_to_the_whole_planar_image) {
    std::mt19937 random(7);
    // Rows of noise and rows of nothing, so that zero runs, which store
    // nothing, follow bands that held data.
    const auto striped = [&](int, int y) { return (y / 3) % 2 ? 0u : static_cast<uint32_t>(random()); };
    const auto header = [](int w, int h, int planes, int compression, int masking = 0) {
        my_bitmap_header b{};
        b.w = static_cast<uint16_t>(w);
        b.h = static_cast<uint16_t>(h);
        b.nPlanes = static_cast<uint8_t>(planes);
        b.compression = static_cast<uint8_t>(compression);
        b.masking = static_cast<uint8_t>(masking);
        return b;
    };
    // A planar row is 5 planes of 20 bytes, so 40 rows give 4000 bytes; the cases with 47, 41, 39
    // and 31 rows ask for more or less than that from the same body.
    const bytes noise = planar(160, 40, 5, striped);
    const bytes packed = byterun1(noise);
    const bytes masked = planar(40, 30, 3, striped, 1, [](int x, int y) { return (x + y) % 2 == 0; });
    const bytes true_colour = planar(33, 9, 24, striped);
    const struct {
        const char* name;
        my_bitmap_header header;
        bytes body;
        int64_t declared;
    } cases[] = {
        {"packed", header(160, 40, 5, 1), packed, -1},
        {"packed, runs out early", header(160, 47, 5, 1), packed, -1},
        {"packed, more than fits", header(160, 31, 5, 1), packed, -1},
        {"packed, file cut short", header(160, 40, 5, 1), bytes(packed.begin(), packed.begin() + 900),
         static_cast<int64_t>(packed.size())},
        {"packed true colour", header(33, 9, 24, 1), byterun1_rows(true_colour, 5), -1},
        {"packed with a mask", header(40, 30, 3, 1, 1), byterun1(masked), -1},
        {"plain with a mask", header(40, 30, 3, 0, 1), masked, -1},
        {"plain", header(160, 40, 5, 0), noise, -1},
        {"plain, short", header(160, 41, 5, 0), noise, -1},
        {"plain, long", header(160, 39, 5, 0), noise, -1},
        {"no planes", header(16, 5, 0, 1), {129, 3}, -1},
        {"no width", header(0, 5, 4, 1), {129, 3}, -1},
    };
    for (const auto& c : cases) {
        const uint32_t declared = static_cast<uint32_t>(c.declared < 0 ? int64_t(c.body.size()) : c.declared);
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        const picture whole_pic = body_picture(c.header, declared);
        const bytes whole = decode_whole(*held_input(c.body), whole_pic);
        std::fflush(stdout);
        const std::string whole_report = testing::internal::GetCapturedStdout();

        // The BODY read whole, or from a file in pieces of every size from
        // the least, so that runs straddle the pieces.
        scratch_dir dir;
        // The BODY starts 7 bytes into the file, matching body.at below, so a read that ignored
        // the offset would pick up these bytes.
        bytes file{'j', 'u', 'n', 'k', '!', '!', '!'};
        append(file, c.body);
        write_file(dir / "body", file);
        input_source in(dir / "body");
        const auto held = held_input(c.body);
        const uint64_t planar_row = uint64_t(plane_row_bytes(c.header.w)) * c.header.nPlanes;
        // 65535 rows is more than any of these pictures has, so everything comes in one band.
        for (const uint32_t rows : {1u, 3u, 65535u}) {
            for (const uint64_t piece : {uint64_t{0}, uint64_t{130}, uint64_t{173}, uint64_t{256} << 10}) {
                SCOPED_TRACE(testing::Message() << c.name << ", bands of " << rows << " rows, "
                                                << (piece ? "read in pieces of " : "read whole ") << piece);
                picture pic = body_picture(c.header, declared);
                if (piece) pic.body.at = 7;
                band_joiner joiner(planar_row);
                std::fflush(stdout);
                testing::internal::CaptureStdout();
                decode_body(pic.bmhd, pic.pic_bytes, piece ? in : *held, pic.body, joiner, rows, true,
                            piece ? piece : 256 << 10);
                std::fflush(stdout);
                // The report describes the picture and not the bands, so it must come out once and
                // unchanged however many bands there are.
                EXPECT_EQ(testing::internal::GetCapturedStdout(), whole_report);
                // Rows are handed over up to the full height even where the data ends early or a
                // row has no bytes at all.
                EXPECT_EQ(joiner.rows_seen, c.header.h);
                EXPECT_TRUE(same_bytes(joiner.planes_seen, whole));
            }
        }
    }
}

// ByteRun1 as plainly as it can be written, one byte at a time: a control
// byte in the last place is not acted on, 128 ends the data, bytes past what
// the file holds are zero.
bytes plain_byterun1(const bytes& held, uint64_t size, uint64_t pic_bytes, uint64_t& stored) {
    const auto at = [&](uint64_t i) -> uint8_t { return i < held.size() ? held[i] : 0; };
    bytes out;
    // The room is checked only between runs, so the last run may overshoot: with 3 bytes wanted,
    // {0, 1, 253, 9} makes 5. stored is then cut to 3, and the final resize removes the surplus.
    for (uint64_t i = 0; i < size && out.size() < pic_bytes;) {
        const uint8_t n = at(i++);
        // i already points past the control byte here, so one in the last place of the data ends
        // the loop before its run.
        if (i >= size || n == 128) break;
        if (n < 128) {
            // A literal stops where the declared data ends, but bytes below that size which the
            // file does not hold count as zeros.
            for (unsigned k = 0; k <= n && i < size; ++k) out.push_back(at(i++));
        } else {
            out.insert(out.end(), 257u - n, at(i++));
        }
    }
    stored = std::min<uint64_t>(out.size(), pic_bytes);
    out.resize(pic_bytes, 0);
    return out;
}

// Runs that make `length` bytes: literals and repeats of random lengths.
bytes random_runs(std::mt19937& random, uint64_t length) {
    bytes body;
    while (length) {
        const unsigned n = static_cast<unsigned>(std::min<uint64_t>(1 + random() % 128, length));
        if (random() % 2) {
            body.push_back(static_cast<uint8_t>(n - 1));
            for (unsigned k = 0; k < n; ++k) body.push_back(static_cast<uint8_t>(random() | 1));
        } else if (n > 1) {
            // n is 2 to 128 here, giving control bytes 255 to 129. A repeat of one would need 256,
            // which no byte holds, so that case becomes a literal of a single zero.
            body.push_back(static_cast<uint8_t>(257 - n));
            body.push_back(static_cast<uint8_t>(random() % 4 ? random() : 0));
        } else {
            body.push_back(0);
            body.push_back(0);
        }
        length -= n;
    }
    return body;
}

// Where runs end or cross a plane row, a picture row, a band or the room,
// in bands large enough for the decoder's quick path and too small for it,
// with each set of kernels this processor can run, the bands give what the
// plain decoder gives.
TEST(byterun1, bands_match_the_plain_decoder_wherever_runs_end) {
    // 640 pixels: plane rows of 80 bytes, four planes, 12 rows.
    my_bitmap_header header{};
    header.w = 640;
    header.h = 12;
    header.nPlanes = 4;
    header.compression = 1;
    const uint64_t plane_row = 80, planar_row = 320, pic_bytes = planar_row * 12;
    std::mt19937 random(2024);
    // Fills length in steps of every, so that a run ends at each multiple of it, while runs inside
    // a step end where chance puts them.
    const auto runs_to = [&](uint64_t length, uint64_t every) {
        bytes body;
        for (uint64_t done = 0; done < length; done += every)
            append(body, random_runs(random, std::min(every, length - done)));
        return body;
    };
    const auto then = [](bytes body, const bytes& more) {
        append(body, more);
        return body;
    };
    const bytes on_plane_rows = runs_to(pic_bytes, plane_row);
    const bytes on_bands_of_two = runs_to(pic_bytes, 2 * planar_row);
    bytes long_literals;  // 128-byte literals from 7 bytes on cross every boundary
    // Runs end at 7, 135, 263 and so on, all odd, while every plane row ends at a multiple of 80,
    // so no run stops on a boundary. The repeats below are placed the same way.
    append(long_literals, {6, 1, 2, 3, 4, 5, 6, 7});
    while (long_literals.size() < pic_bytes + 200) append(long_literals, then({127}, counting(128, 3)));
    bytes long_repeats{6, 1, 2, 3, 4, 5, 6, 7};
    for (int k = 0; k < 40; ++k) append(long_repeats, {129, static_cast<uint8_t>(k + 1)});
    const bytes to_second_band = runs_to(2 * planar_row, 2 * planar_row);
    // The runs make 3740 bytes and the literal the last 100. With the declared size 40 short, only
    // 60 of those are stored, 3800 in all; with the file 40 short but the size kept, the missing
    // 40 are read as zeros and count, 3840 in all.
    const bytes literal_last = then(runs_to(pic_bytes - 100, 200), then({99}, counting(100, 9)));
    const struct {
        const char* name;
        bytes body;
        int64_t declared;
    } cases[] = {
        {"runs end at every plane row", on_plane_rows, -1},
        {"runs end at every second picture row", on_bands_of_two, -1},
        {"literals cross every boundary", long_literals, -1},
        {"repeats cross every boundary", long_repeats, -1},
        {"an end byte where a band ends", then(to_second_band, {128, 5, 5, 5}), -1},
        {"an end byte where the room ends", then(on_plane_rows, {128, 1}), -1},
        {"the data ends inside a literal", literal_last, static_cast<int64_t>(literal_last.size() - 40)},
        {"the data ends after a repeat's control byte", then(to_second_band, {200}), -1},
        {"the file ends inside a literal", bytes(literal_last.begin(), literal_last.end() - 40),
         static_cast<int64_t>(literal_last.size())},
        {"the file ends inside the picture", bytes(on_plane_rows.begin(), on_plane_rows.begin() + 1001),
         static_cast<int64_t>(on_plane_rows.size() + 64)},
        {"runs fill the room and go on", then(literal_last, long_literals), -1},
    };
    for (const auto& c : cases) {
        const uint64_t size = c.declared < 0 ? c.body.size() : static_cast<uint64_t>(c.declared);
        uint64_t stored = 0;
        const bytes want = plain_byterun1(c.body, size, pic_bytes, stored);
        std::string one_band_report;
        // Bands of 12 rows hold the whole picture, and bands of 5 end with a short one of 2.
        for (const processor_features& features : feature_sets_here())
            for (const uint32_t band_rows : {12u, 5u, 2u, 1u}) {
                SCOPED_TRACE(testing::Message()
                             << c.name << ", bands of " << band_rows << " rows, " << describe(features));
                const picture pic = body_picture(header, static_cast<uint32_t>(size));
                const auto in = held_input(c.body);
                band_joiner joiner(planar_row);
                std::fflush(stdout);
                testing::internal::CaptureStdout();
                decode_body(pic.bmhd, pic.pic_bytes, *in, pic.body, joiner, band_rows, true, 256 << 10,
                            kernels_for(features));
                std::fflush(stdout);
                const std::string report = testing::internal::GetCapturedStdout();
                // The first report is kept, and all later ones, for other bands and kernels, must
                // equal it.
                if (one_band_report.empty()) one_band_report = report;
                EXPECT_TRUE(same_bytes(joiner.planes_seen, want));
                EXPECT_EQ(report, one_band_report);
                // Equal reports could still share a wrong count, so the number is also checked
                // against the plain decoder.
                EXPECT_NE(report.find("Uncompressed bytes " + std::to_string(stored) + " should be near "),
                          std::string::npos);
            }
    }
}

// Another program may cut the input short while it is read: what can no
// longer be read is the end of the file, as if the file had been cut before.
TEST(streamed_body, a_file_cut_after_the_walk_reads_as_if_cut_before) {
    const auto index = [](int x, int y) { return static_cast<uint64_t>(x * 7 + y * 3 + x * y); };
    const auto picture_of = [&](uint8_t compression, uint8_t masking) {
        ilbm_picture p{
            .header = {.w = 300, .h = 40, .planes = 5, .compression = compression, .masking = masking}};
        p.planes = planar(300, 40, 5, index, masking, [](int x, int) { return x % 3 == 0; });
        return ilbm(p);
    };
    const struct {
        const char* name;
        bytes file;
    } cases[] = {
        {"packed", picture_of(1, 0)}, {"plain", picture_of(0, 0)}, {"packed with a mask", picture_of(1, 1)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cut has to fall inside the BODY: the chunks before it must be whole, and some of the
        // rows must be missing.
        const size_t cut = c.file.size() * 2 / 3;
        const auto decoded_from = [](const std::string& path, const std::function<void()>& after_walk) {
            input_source in(path);
            uint8_t header[12];
            // The 12 header bytes are taken off first, as the chunk walk goes on from where
            // reading stands.
            in.read_raw(header);
            std::fflush(stdout);
            testing::internal::CaptureStdout();
            picture pic = read_chunks(in);
            // The walk is over when the file shrinks here, so it is the decoding that meets the
            // missing bytes.
            after_walk();
            const bytes planes = decode_whole(in, pic);
            std::fflush(stdout);
            return decoded{planes, testing::internal::GetCapturedStdout()};
        };
        scratch_dir dir;
        write_file(dir / "before", bytes(c.file.begin(), c.file.begin() + static_cast<long>(cut)));
        const decoded want = decoded_from(dir / "before", [] {});
        write_file(dir / "during", c.file);
        // The uncut decoding has to come before the next one, which shortens this same file.
        const decoded whole = decoded_from(dir / "during", [] {});
        const decoded have = decoded_from(dir / "during", [&] { fs::resize_file(dir / "during", cut); });
        EXPECT_EQ(have.report, want.report);
        EXPECT_TRUE(same_bytes(have.planes, want.planes));
        EXPECT_FALSE(same_bytes(want.planes, whole.planes)) << "the cut must fall in the picture's rows";
    }
}

}  // namespace
