// The built program, run in a fresh folder: standard output byte for byte,
// standard error, the exit status and the files left behind.
#include <gtest/gtest.h>

#include <set>

#include "program_runner.h"
#include "test_support.h"

namespace {

const std::string banner = "Tarnwick v0.3 (21/05/23) by Quillon (https://quillon.example)";
const std::string dashes(54, '-');

// Everything the program prints, from the banner on, so that a stray or missing line anywhere
// fails the comparison.
std::string report(const std::vector<std::string>& lines) {
    std::string out = banner + "\n" + dashes + "\n";
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// A set, because a directory is listed in no fixed order.
std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Each test gets a fixture and so a folder of its own; put places the input there and run then
// starts the program on it. expect_files names everything that must be in the folder afterwards,
// so an output file left by a refusal fails the test.
class program : public testing::Test {
  protected:
    run_result run(const std::vector<std::string>& args, const run_options& options = {}) {
        return run_tarnwick(dir.path(), args, options);
    }
    void put(const std::string& name, const bytes& data) { write_file(dir / name, data); }
    void expect_files(const std::set<std::string>& names) { EXPECT_EQ(files_in(dir.path()), names); }

    scratch_dir dir;
};

// --- Command line and IFF header ---------------------------------------------

TEST_F(program, shows_usage_unless_given_exactly_one_argument) {
    // A one-pixel picture is there to convert, so the wrong number of arguments is the only reason
    // for the usage text.
    put("pic.iff", ilbm({.header = {.w = 1, .h = 1, .planes = 1}, .planes = {0x80, 0}}));
    const std::string usage = report({"Can convert an Amiga 8bit, 24bit, EHB or HAM6/8 IFF ILBM image to a Windows "
                                      "BMP file.",
                                      "Usage: tarnwick myfile.iff"});
    for (const auto& args : {std::vector<std::string>{}, {"pic.iff", "pic.iff"}, {"pic.iff", "x", "y"}}) {
        SCOPED_TRACE(args.size());
        const run_result r = run(args);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    expect_files({"pic.iff"});
}

TEST_F(program, says_so_when_the_file_is_not_there) {
    const run_result r = run({"missing.iff"});
    EXPECT_EQ(r.out, report({"File not found!", "Usage: tarnwick myfile.iff"}));
    // Refusals like this one go to standard output and end with status 0; a failure to open, as
    // with the folder below, goes to standard error with status 1.
    EXPECT_EQ(r.status, 0);
    expect_files({});
}

TEST_F(program, cannot_open_a_directory) {
    fs::create_directory(dir.path() / "folder.iff");
    const run_result r = run({"folder.iff"});
    EXPECT_EQ(r.out, report({"Loading..."}));
    // The line number in the message moves with edits to the source, so it is replaced by N before
    // the comparison.
    EXPECT_EQ(without_line_number(r.err),
              "\nsystem_error@console_io.cpp(N): Cannot open file `folder.iff' in mode `rb' (Permission denied)\n");
    EXPECT_EQ(r.status, 1);
    expect_files({"folder.iff"});
}

TEST_F(program, refuses_files_whose_form_type_is_not_ilbm) {
    const std::string refused = report({"Loading...", "This does not look like an Amiga IFF ILBM file..."});
    // The header is 12 bytes with the type in the last four, so none of the cuts at 1 to 11 bytes
    // holds a complete type.
    const bytes whole = form({chunk("BODY", {})});
    std::vector<bytes> cases{{}, form({}, "ilbm"), form({}, "PBM "), form({}, "ILBN")};
    // Every file shorter than the header, even one holding "ILBM" early on.
    for (size_t n = 1; n < 12; ++n) cases.push_back(bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
    cases.push_back(bytes{'I', 'L', 'B', 'M', 'I', 'L', 'B', 'M', 'I', 'L', 'B'});
    for (const bytes& file : cases) {
        SCOPED_TRACE(hex_excerpt(file, 0));
        put("x.iff", file);
        const run_result r = run({"x.iff"});
        EXPECT_EQ(r.out, refused);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        expect_files({"x.iff"});
    }
}

TEST_F(program, reports_a_failed_flush_of_standard_output) {
    // Every write to this device fails for lack of space, so the usage text is lost at the flush,
    // and the status must say so.
    const run_result r = run({}, {.stdout_path = "/dev/full"});
    EXPECT_EQ(r.err, "Failed to flush stdout: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

// --- Refusals after the chunk walk ----------------------------------------------

const std::vector<std::string> small_header = {
    "Loading...",           "Loading Bitmap Header", "--> Dimensions  : 5 x 2 x 1", "--> Page  : 320 x 200",
};

// Each picture is 5 x 2 x 1: a plane row takes two bytes, so two rows give the 4 picture bytes
// reported. small_header holds the lines common to all the cases, and each case adds its own after
// them.
TEST_F(program, refuses_pictures_it_cannot_convert) {
    const struct {
        const char* name;
        bytes file;
        std::vector<std::string> lines;
    } cases[] = {
        {"no BODY chunk",
         form({bmhd({.w = 5, .h = 2, .planes = 1}), cmap({{1, 2, 3}})}),
         {"--> Compression  : 0", "--> Mask  : 0", "--> Pic Bytes  : 4", "Loading Colour Map", "--> Colours  : 1",
          "No BODY chunk found so aborting!"}},
        {"a file cut inside a chunk header",
         [] {
             bytes f = form({bmhd({.w = 5, .h = 2, .planes = 1})});
             // Five of the eight bytes of a chunk header: the name is there but its size is cut
             // off, so the walk ends as if there were no BODY.
             append(f, {'B', 'O', 'D', 'Y', 0});
             return f;
         }(),
         {"--> Compression  : 0", "--> Mask  : 0", "--> Pic Bytes  : 4", "No BODY chunk found so aborting!"}},
        {"compression 2",
         form({bmhd({.w = 5, .h = 2, .planes = 1, .compression = 2}), chunk("BODY", {1, 2, 3, 4})}),
         {"--> Compression  : 2", "--> Mask  : 0", "--> Pic Bytes  : 4", "Loading BODY",
          "Unknown compression method so aborting!"}},
        {"compression 255",
         form({bmhd({.w = 5, .h = 2, .planes = 1, .compression = 255}), chunk("BODY", {1, 2, 3, 4})}),
         {"--> Compression  : 255", "--> Mask  : 0", "--> Pic Bytes  : 4", "Loading BODY",
          "Unknown compression method so aborting!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("x.iff", c.file);
        std::vector<std::string> lines = small_header;
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        const run_result r = run({"x.iff"});
        EXPECT_EQ(r.out, report(lines));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        expect_files({"x.iff"});
    }
}

// The sizes come from the header alone, and the refusal comes before decoding: the BODY holds a
// single byte, and no converting line is printed. A row of 65535 pixels takes 8192 bytes a plane,
// and 65535 * 3 + 3 = 196608 bytes as pixels.
TEST_F(program, refuses_pictures_too_large_for_its_buffers) {
    const struct {
        bmhd_fields header;
        std::string dimensions, pic_bytes;
    } cases[] = {
        // Planar image buffer over 4 GiB.
        {{.w = 65535, .h = 65535, .planes = 255, .compression = 1}, "65535 x 65535 x 255", "136899993600"},
        // Planar buffer 8192 * 65535 bytes fits; the pixel buffer, 196608 * 65535, does not.
        {{.w = 65535, .h = 65535, .planes = 1}, "65535 x 65535 x 1", "536862720"},
        // Just past 2^31 - 1 pixel buffer bytes: 196608 * 10923.
        {{.w = 65535, .h = 10923, .planes = 1}, "65535 x 10923 x 1", "89481216"},
    };
    // In the last case 10923 rows make 2147549184 bytes, just over 2147483647, while 10922 would
    // make 2147352576.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dimensions);
        put("big.iff", form({bmhd(c.header), chunk("BODY", {0x80})}));
        const run_result r = run({"big.iff"});
        EXPECT_EQ(r.out, report({"Loading...", "Loading Bitmap Header", "--> Dimensions  : " + c.dimensions,
                                 "--> Page  : 320 x 200",
                                 "--> Compression  : " + std::to_string(c.header.compression), "--> Mask  : 0",
                                 "--> Pic Bytes  : " + c.pic_bytes, "Loading BODY", "Picture too large so aborting!"}));
        EXPECT_EQ(r.status, 0);
        expect_files({"big.iff"});
    }
}

}  // namespace
