// Hostile files end quickly in memory that follows the picture they declare,
// not the sizes their chunks claim. Measured on the plain build only: the
// sanitizers' shadow memory grows with every allocation.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "support/file_systems.h"
#include "support/program_runner.h"
#include "support/test_support.h"

namespace {

constexpr uint64_t mib = 1 << 20;

struct hostile {
    const char* name;
    bytes file;
    uint64_t needs;  // planar image buffer and pixel buffer, or the memory allowed, in bytes
};

uint64_t buffers(int w, int h, int planes) {
    const uint64_t pixel_row = std::max<uint64_t>(4, (uint64_t(w) * 3 + 3) / 4 * 4);
    return uint64_t(plane_row_size(w)) * h * planes + pixel_row * h;
}

bytes repeats_only(size_t pairs) {
    bytes body;
    for (size_t i = 0; i < pairs; ++i) append(body, {129, static_cast<uint8_t>(i)});
    return body;
}

// Runs every case with space for what it needs and 64 MiB more, and checks
// that its peak stays within what it needs and 8 MiB more; or, `added`
// false, within what it needs. `piped`: the file comes through a named pipe.
template <size_t N>
void check_peaks(const hostile (&cases)[N], bool added = true, bool piped = false) {
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::thread feed;
        if (piped) {
            ASSERT_EQ(::mkfifo((dir / "x.iff").c_str(), 0644), 0);
            feed = std::thread([&] { write_file(dir / "x.iff", c.file); });
        } else {
            write_file(dir / "x.iff", c.file);
        }
        const run_result r = run_tarnwick(
            dir.path(), {"x.iff"}, {.address_limit = c.needs + 64 * mib, .seconds = 20, .own_peak = true});
        if (feed.joinable()) feed.join();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_LE(uint64_t(r.peak_kib) * 1024, c.needs + (added ? 8 * mib : 0));
        std::cout << "  " << c.name << (piped ? ", piped" : "") << ": peak " << r.peak_kib << " KiB, file "
                  << c.file.size() / 1024 << " KiB, " << (added ? "buffers " : "allowed ") << c.needs / 1024
                  << " KiB\n";
    }
}

TEST(resources, stay_bounded_for_hostile_files) {
#ifdef TARNWICK_SANITIZED
    GTEST_SKIP() << "memory is not measured under the sanitizers";
#endif
    if (windows_program()) GTEST_SKIP() << "wine's own memory would be measured";
    const bytes small_header = bmhd({.w = 16, .h = 4, .planes = 1});
    const bytes packed_header = bmhd({.w = 16, .h = 4, .planes = 1, .compression = 1});
    const hostile cases[] = {
        {"a 4 GiB plain BODY", form({small_header, raw_chunk("BODY", 0xFFFFFFFF, {1, 2, 3})}),
         buffers(16, 4, 1)},
        {"a 4 GiB packed BODY", form({packed_header, raw_chunk("BODY", 0xFFFFFFFF, {129, 7})}),
         buffers(16, 4, 1)},
        {"a 4 GiB colour map", form({small_header, raw_chunk("CMAP", 0xFFFFFFFF, {1, 2, 3})}), 0},
        {"a 4 GiB unknown chunk", form({raw_chunk("ANNO", 0xFFFFFFFE, {}), chunk("BODY", {})}), 0},
        {"the largest dimensions", form({bmhd({.w = 65535, .h = 65535, .planes = 255}), chunk("BODY", {})}),
         0},
        {"255 planes",
         form(
             {bmhd({.w = 65535, .h = 1, .planes = 255, .compression = 1}), chunk("BODY", repeats_only(300))}),
         buffers(65535, 1, 255)},
        {"repeat runs only",
         form(
             {bmhd({.w = 2048, .h = 2048, .planes = 8, .compression = 1}), chunk("BODY", repeats_only(400))}),
         buffers(2048, 2048, 8)},
        {"a masked picture declaring more than it holds",
         form({bmhd({.w = 4000, .h = 4000, .planes = 4, .compression = 1, .masking = 1}),
               raw_chunk("BODY", 0xFFFFFFFF, repeats_only(100))}),
         buffers(4000, 4000, 4)},
    };
    for (const hostile& c : cases) ASSERT_LT(c.file.size(), 1024u) << c.name;
    check_peaks(cases);
}

// Pictures written through an unnamed file are held a band at a time, so
// their memory does not grow with them, whether they come from a file or
// through a pipe.
TEST(resources, stay_small_for_streamed_pictures_of_any_size) {
#ifdef TARNWICK_SANITIZED
    GTEST_SKIP() << "memory is not measured under the sanitizers";
#endif
    if (windows_program()) GTEST_SKIP() << "wine's own memory would be measured";
    const auto repeats_to_fill = [](int w, int h, int planes) {
        return repeats_only(size_t(plane_row_size(w)) * size_t(h) * size_t(planes) / 128 + 1);
    };
    const hostile cases[] = {
        {"8 planes, 4096 x 2048",
         form({bmhd({.w = 4096, .h = 2048, .planes = 8, .compression = 1}), cmap({{1, 2, 3}}),
               chunk("BODY", repeats_to_fill(4096, 2048, 8))}),
         8 * mib},
        {"24 planes, 4096 x 2048",
         form({bmhd({.w = 4096, .h = 2048, .planes = 24, .compression = 1}),
               chunk("BODY", repeats_to_fill(4096, 2048, 24))}),
         8 * mib},
        {"1 plane, 8192 x 8192",
         form({bmhd({.w = 8192, .h = 8192, .planes = 1, .compression = 1}),
               chunk("BODY", repeats_to_fill(8192, 8192, 1))}),
         8 * mib},
        {"255 planes, 65535 x 2",
         form({bmhd({.w = 65535, .h = 2, .planes = 255, .compression = 1}),
               chunk("BODY", repeats_to_fill(65535, 2, 255))}),
         8 * mib},
    };
    check_peaks(cases, false);
    check_peaks(cases, false, true);
}

// Runs the program on `path`, read from the file or fed through a named
// pipe from it a piece at a time, and checks that its peak stays within
// `most` bytes. Large inputs lie on disk only: a child starts with its
// parent's resident memory counted in its peak.
void check_peak_of_file(const std::string& what, const fs::path& path, uint64_t most, bool piped) {
    SCOPED_TRACE(what + (piped ? ", piped" : ""));
    scratch_dir dir;
    std::thread feed;
    // The program stops reading once it has what it needs.
    const auto was = ::signal(SIGPIPE, SIG_IGN);
    if (piped) {
        ASSERT_EQ(::mkfifo((dir / "x.iff").c_str(), 0644), 0);
        feed = std::thread([&] {
            std::ifstream in(path, std::ios::binary);
            std::ofstream out(dir / "x.iff", std::ios::binary);
            std::vector<char> piece(1 << 16);
            while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
                if (!out.write(piece.data(), in.gcount())) break;
        });
    } else {
        fs::create_symlink(path, dir.path() / "x.iff");
    }
    const run_result r = run_tarnwick(dir.path(), {"x.iff"}, {.seconds = 60, .own_peak = true});
    if (feed.joinable()) feed.join();
    ::signal(SIGPIPE, was);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_LE(uint64_t(r.peak_kib) * 1024, most);
    std::cout << "  " << what << (piped ? ", piped" : "") << ": peak " << r.peak_kib << " KiB, file "
              << fs::file_size(path) / 1024 << " KiB, allowed " << most / 1024 << " KiB\n";
}

// 65535 lines of 256 register changes each, as a CTBL chunk, a 12-bit PCHG
// or the same coded with a Huffman tree; written to `path`.
uint64_t write_many_changes(const fs::path& path, int kind) {
    const uint16_t h = 65535;
    std::vector<bytes> chunks{bmhd({.w = 16, .h = h, .planes = 8, .compression = 1})};
    if (kind == 0) {
        std::vector<std::vector<uint16_t>> table(h);
        for (int y = 0; y < h; ++y)
            for (int r = 0; r < 256; ++r) table[size_t(y)].push_back(static_cast<uint16_t>((y + r) & 0xFFF));
        chunks.push_back(line_colours("CTBL", table));
    } else {
        // 12-bit changes reach registers 0 to 31: eight changes to each.
        std::vector<small_line> lines(h);
        for (int y = 0; y < h; ++y)
            for (int r = 0; r < 256; ++r) {
                const uint16_t change = small_change(r % 16, static_cast<uint16_t>((y + r) & 0xFFF));
                (r % 32 < 16 ? lines[size_t(y)].low : lines[size_t(y)].high).push_back(change);
            }
        const bytes plain = pchg_small(0, lines);
        chunks.push_back(kind == 1 ? plain : pchg_coded(plain));
    }
    const uint64_t changes = chunks.back().size();
    chunks.push_back(chunk("BODY", repeats_only(size_t(plane_row_size(16)) * h * 8 / 128 + 1)));
    write_file(path.string(), form(chunks));
    return changes;
}

// The test's own memory back to the system, as far as it is free, so that
// the program started next does not begin with it.
void give_back_memory() {
    ::malloc_trim(0);
}

// An Atari ST palette for each of 65535 lines behind a plain BODY of just
// under 2 MiB, the most a pipe's BODY is held for them; written to `path`.
void write_many_st_palettes(const fs::path& path) {
    const uint16_t h = 65535;
    std::vector<raster_line> records;
    for (uint32_t y = h; y-- > 0;)
        records.push_back({static_cast<uint16_t>(y), std::vector<uint16_t>(16, uint16_t(y))});
    write_file(path.string(),
               form({bmhd({.w = 32, .h = h, .planes = 8}), cmap({{1, 2, 3}}),
                     chunk("BODY", bytes(size_t(plane_row_size(32)) * h * 8, 0x5A)), rast(records)}));
}

// What a pipe's BODY and the colour-change chunks cost does not grow with
// them: a masked, packed BODY is held only as far as decoding reads, and
// colour changes are read as the rows need them, from the file where they
// lie or, through a pipe, from the chunk's bytes held once, beyond 1 MiB in
// the temporary folder.
TEST(resources, stay_small_for_long_bodies_and_colour_changes) {
#ifdef TARNWICK_SANITIZED
    GTEST_SKIP() << "memory is not measured under the sanitizers";
#endif
    if (windows_program()) GTEST_SKIP() << "wine's own memory would be measured";
    scratch_dir inputs;
    const fs::path long_body = inputs.path() / "long-body.iff";
    write_file(long_body.string(), form({bmhd({.w = 1, .h = 1, .planes = 1, .compression = 1, .masking = 1}),
                                         chunk("BODY", repeats_only(50'000'000))}));
    for (bool piped : {false, true})
        check_peak_of_file("a masked, packed 1 x 1 picture with a 100 MB BODY", long_body, 8 * mib, piped);

    const fs::path st = inputs.path() / "st.iff";
    write_many_st_palettes(st);
    give_back_memory();
    for (bool piped : {false, true}) check_peak_of_file("65535 lines of ST palettes", st, 8 * mib, piped);

    const char* names[] = {"CTBL", "12-bit PCHG", "Huffman-coded PCHG"};
    for (int kind = 0; kind < 3; ++kind) {
        const fs::path path = inputs.path() / "changes.iff";
        const uint64_t chunk_bytes = write_many_changes(path, kind);
        give_back_memory();
        const std::string what = std::string("65535 lines of 256 changes, ") + names[kind];
        std::cout << "  (" << what << ": " << chunk_bytes / 1024 << " KiB of chunk)\n";
        for (bool piped : {false, true}) check_peak_of_file(what, path, 8 * mib, piped);
    }
}

}  // namespace

namespace {

// A FORM through a pipe that claims 4 GiB and is followed by endless
// bytes is read no further than its RAST records could reach.
TEST(resources, a_pipe_is_read_no_further_than_the_picture_needs) {
    if (windows_program()) GTEST_SKIP() << "named pipes are POSIX's";
    bytes file = form({bmhd({.w = 16, .h = 4, .planes = 1}), cmap({{1, 2, 3}, {4, 5, 6}}),
                       chunk("BODY", bytes(2 * 4, 0x55))});
    const bytes picture = file;
    for (int i = 4; i < 8; ++i) file[static_cast<size_t>(i)] = 0xFF;
    scratch_dir dir;
    write_file(dir / "file.iff", picture);
    const run_result from_file = run_tarnwick(dir.path(), {"file.iff"});
    ASSERT_EQ(::mkfifo((dir / "pipe.iff").c_str(), 0644), 0);
    const auto was = ::signal(SIGPIPE, SIG_IGN);
    uint64_t fed = 0;
    std::thread feed([&] {
        const int out = ::open((dir / "pipe.iff").c_str(), O_WRONLY);
        if (out < 0) return;
        const bytes zeros(64 << 10, 0);
        if (::write(out, file.data(), file.size()) > 0) fed = file.size();
        for (; fed < (uint64_t{1} << 30);) {
            const ssize_t wrote = ::write(out, zeros.data(), zeros.size());
            if (wrote <= 0) break;
            fed += static_cast<uint64_t>(wrote);
        }
        ::close(out);
    });
    const run_result r = run_tarnwick(dir.path(), {"pipe.iff"}, {.seconds = 20});
    feed.join();
    ::signal(SIGPIPE, was);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want = from_file.out;
    want.replace(want.find("file.iff.bmp"), 12, "pipe.iff.bmp");
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(read_file(dir / "pipe.iff.bmp"), read_file(dir / "file.iff.bmp"));
    // What the pipe holds besides: its own buffer, and some.
    EXPECT_LT(fed, uint64_t{4} << 20);
    std::cout << "  fed " << fed << " bytes before the program closed the pipe\n";
}

}  // namespace

namespace {

// A masked, packed BODY through a pipe is held to be counted and then
// decoded: it costs a few MiB of memory whatever it holds, the rest lying
// in the temporary folder.
TEST(resources, a_held_body_costs_what_it_holds) {
#ifdef TARNWICK_SANITIZED
    GTEST_SKIP() << "memory is not measured under the sanitizers";
#endif
    if (windows_program()) GTEST_SKIP() << "wine's own memory would be measured";
    scratch_dir inputs;
    const fs::path masked = inputs.path() / "masked.iff";
    const int w = 4096, h = 4096;
    for (const int planes : {4, 8}) {
        uint64_t body_size = 0;
        {
            uint64_t state = 1;
            const bytes image = planar(
                w, h, planes,
                [&](int, int) {
                    state = state * 6364136223846793005u + 1442695040888963407u;
                    return state >> (64 - planes);
                },
                1);
            const bytes body = byterun1_rows(image, size_t(plane_row_size(w)));
            body_size = body.size();
            write_file(masked.string(),
                       form({bmhd({.w = w, .h = h, .planes = static_cast<uint8_t>(planes), .compression = 1,
                                   .masking = 1}),
                             cmap(std::vector<colour>(size_t{1} << planes, colour{1, 2, 3})), chunk("BODY", body)}));
        }
        give_back_memory();
        check_peak_of_file("a masked, packed 4096 x 4096 picture of " + std::to_string(planes) + " planes, " +
                               std::to_string(body_size >> 20) + " MiB",
                           masked, 8 * mib, true);
    }
}

}  // namespace

namespace {

// Where the output's folder takes no new file (read-only, or immutable for
// the superuser), the rows still stream through a file, in the temporary
// folder, and no BMP is held in memory.
TEST(resources, a_folder_that_takes_no_file_holds_no_bmp_in_memory) {
#ifdef TARNWICK_SANITIZED
    GTEST_SKIP() << "memory is not measured under the sanitizers";
#endif
    if (windows_program()) GTEST_SKIP() << "permissions and inode flags are POSIX's";
    scratch_dir dir;
    const fs::path folder = dir.path() / "closed";
    fs::create_directory(folder);
    const int w = 8192, h = 8192;
    write_file((folder / "x.iff").string(),
               form({bmhd({.w = w, .h = h, .planes = 1, .compression = 1}), cmap({{1, 2, 3}, {4, 5, 6}}),
                     chunk("BODY", repeats_only(size_t(plane_row_size(w)) * h / 128 + 1))}));
    write_file((folder / "x.iff.bmp").string(), bytes(1000, 0xEE));
    const auto close = [&](bool closed) {
        if (::geteuid() != 0) return ::chmod(folder.c_str(), closed ? 0555 : 0755) == 0;
        const std::string how = closed ? "+i" : "-i";
        return std::system(("chattr " + how + " '" + folder.string() + "' 2>/dev/null").c_str()) == 0;
    };
    if (!close(true)) GTEST_SKIP() << "no folder that takes no file here";
    give_back_memory();
    const run_result r = run_tarnwick(dir.path(), {"closed/x.iff"}, {.seconds = 60, .own_peak = true});
    close(false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(folder / "x.iff.bmp"), 54u + uint64_t(w) * 3 * h);
    EXPECT_LE(uint64_t(r.peak_kib) * 1024, 8 * mib);
    std::cout << "  8192 x 8192 into a folder that takes no file: peak " << r.peak_kib << " KiB\n";
}

}  // namespace

namespace {

// What a pipe holds beyond its first MiB a stretch goes to the temporary
// folder, else to the input's folder where that is missing or full; where
// neither takes it, memory holds at most 4 MiB more, and a picture that
// needs more fails, its memory bounded all the same.
TEST(resources, a_pipe_without_a_temporary_folder_holds_its_bytes_beside_the_input) {
#ifdef TARNWICK_SANITIZED
    GTEST_SKIP() << "memory is not measured under the sanitizers";
#endif
    if (windows_program()) GTEST_SKIP() << "named pipes are POSIX's";
    scratch_dir dir;
    const fs::path changes = dir.path() / "changes.iff";
    write_many_changes(changes, 0);
    const run_result from_file = run_tarnwick(dir.path(), {"changes.iff"});
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    small_file_system full(dir.path() / "full", 64 << 10);
    if (full.mounted()) write_file(dir / "full/filler", bytes(60 << 10, 0));
    const fs::path folder = dir.path() / "in";
    fs::create_directory(folder);
    const struct {
        const char* what;
        fs::path temporary;
        bool closed_folder;  // the input's folder takes no file either
    } cases[] = {
        {"a missing temporary folder", dir.path() / "missing", false},
        {"a full temporary folder", dir.path() / "full", false},
        {"neither folder", dir.path() / "missing", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.temporary.filename() == "full" && !full.mounted()) continue;
        ASSERT_EQ(::mkfifo((folder / "x.iff").c_str(), 0644), 0);
        const auto close = [&](bool closed) {
            if (::geteuid() != 0) return ::chmod(folder.c_str(), closed ? 0555 : 0755) == 0;
            return std::system(("chattr " + std::string(closed ? "+i" : "-i") + " '" + folder.string() +
                                "' 2>/dev/null")
                                   .c_str()) == 0;
        };
        if (c.closed_folder && !close(true)) {
            std::cout << "  no folder that takes no file here\n";
            fs::remove(folder / "x.iff");
            continue;
        }
        const auto was = ::signal(SIGPIPE, SIG_IGN);
        // Fed from the file a piece at a time: a child starts with its
        // parent's resident memory counted in its peak.
        std::thread feed([&] {
            std::ifstream in(changes, std::ios::binary);
            std::ofstream out(folder / "x.iff", std::ios::binary);
            std::vector<char> piece(1 << 16);
            while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
                if (!out.write(piece.data(), in.gcount())) break;
        });
        give_back_memory();
        const run_result r = run_tarnwick(
            dir.path(), {"in/x.iff"},
            {.seconds = 60, .environment = {{"TMPDIR", c.temporary.string()}}, .own_peak = true});
        feed.join();
        ::signal(SIGPIPE, was);
        if (c.closed_folder) close(false);
        EXPECT_LE(uint64_t(r.peak_kib) * 1024, 8 * mib);
        std::cout << "  " << c.what << ": peak " << r.peak_kib << " KiB\n";
        if (c.closed_folder) {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err.starts_with("\nsystem_error@console_io.cpp(")) << r.err;
            EXPECT_NE(r.err.find("): Enforcement failed ("), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(same_bytes(read_file((folder / "x.iff.bmp").string()), read_file(dir / "changes.iff.bmp")));
        }
        for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    }
}

}  // namespace
