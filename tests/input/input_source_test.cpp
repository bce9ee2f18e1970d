#include "input/input_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "common/console_io.h"
#include "support/test_support.h"

namespace {

// 3 MiB of bytes that tell their offset, so that a byte from the wrong
// place shows: more than a pipe keeps in memory, so that the rest lies in
// the temporary folder.
bytes numbered(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

// The same input from a file and through a pipe gives the same bytes, by
// offset as in order: what is kept is read again however often, from
// anywhere; a pipe's bytes passed without being kept are gone, a file's
// are not; bytes passed over between kept lines read as zero from a pipe.
TEST(input_source, a_file_and_a_pipe_give_the_same_bytes) {
    const bytes input = numbered(3 << 20);
    const uint64_t kept_from = 100, kept_length = (5 << 20) / 2;  // to 2.5 MiB and 100 bytes
    const uint64_t lines_from = kept_from + kept_length + 1000, line = 300, stride = 1000, lines = 40;
    const struct {
        const char* name;
        bool piped;
        const char* temporary_folder;  // TMPDIR, where set
    } cases[] = {
        {"a file", false, nullptr},
        {"a pipe", true, nullptr},
        {"a pipe with no temporary folder", true, "/nonexistent/folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string path = dir / "in";
        std::thread feed;
        if (c.piped) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            feed = std::thread([&] { write_file(path, input); });
        } else {
            write_file(path, input);
        }
        const char* was = std::getenv("TMPDIR");
        const std::string saved = was ? was : "";
        if (c.temporary_folder) ::setenv("TMPDIR", c.temporary_folder, 1);
        {
            input_source in(path);
            EXPECT_EQ(in.rereadable(), !c.piped);
            uint8_t first[10];
            EXPECT_EQ(in.read(first, sizeof first), sizeof first);
            EXPECT_EQ(first[9], input[9]);
            in.skip_to(kept_from);
            kept_bytes kept = in.keep(kept_from, 20);
            EXPECT_EQ(kept.reach(), 20u);
            in.keep_more(kept, kept_length);
            EXPECT_EQ(kept.reach(), kept_length);
            const kept_bytes table = in.keep_lines(lines_from, lines, line, stride);
            // Every line reached (a file tells of the bytes past the last too).
            EXPECT_GE(table.reach(), (lines - 1) * stride + line);
            in.skip_to(lines_from + lines * stride);
            EXPECT_EQ(in.position(), lines_from + lines * stride);

            // Kept bytes, in pieces that cross what memory holds, twice.
            for (int pass = 0; pass < 2; ++pass) {
                bytes got(kept_length);
                for (uint64_t at = 0; at < kept_length; at += 100'000) {
                    const uint64_t n = std::min<uint64_t>(100'000, kept_length - at);
                    ASSERT_EQ(in.read_at(kept_from + at, got.data() + at, n), n);
                }
                EXPECT_TRUE(std::equal(got.begin(), got.end(), input.begin() + kept_from)) << "pass " << pass;
            }
            // A line and what follows it up to the next one.
            bytes row(stride + line);
            const uint64_t third = lines_from + 3 * stride;
            ASSERT_EQ(in.read_at(third, row.data(), row.size()), row.size());
            for (uint64_t i = 0; i < row.size(); ++i) {
                const bool passed_over = c.piped && i >= line && i < stride;
                ASSERT_EQ(row[i], passed_over ? 0 : input[third + i]) << i;
            }
            // Not kept and behind the position: a file's still, a pipe's gone.
            uint8_t behind[4] = {};
            EXPECT_EQ(in.read_at(5, behind, sizeof behind), c.piped ? 0u : 4u);
            // Ahead of the position: read as it comes, through a window.
            input_window ahead(in, input.size() - 5000, 10'000, 4096);
            uint64_t count = 0;
            const uint8_t* last = ahead.bytes_at(4990, 10, count);
            EXPECT_EQ(count, 10u);
            EXPECT_EQ(last[9], input.back());
            ahead.bytes_at(5000, 1, count);
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(ahead.reach(), 5000u);
        }
        if (c.temporary_folder) {
            if (was)
                ::setenv("TMPDIR", saved.c_str(), 1);
            else
                ::unsetenv("TMPDIR");
        }
        if (feed.joinable()) feed.join();
    }
}

// A pipe's bytes held in memory are looked at where they lie, more of them
// in a row than a piece of the window holds.
TEST(input_source, bytes_in_memory_are_looked_at_where_they_lie) {
    const bytes input = numbered(1000);
    scratch_dir dir;
    const std::string path = dir / "in";
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    std::thread feed([&] { write_file(path, input); });
    input_source in(path);
    const kept_bytes kept = in.keep(0, input.size());
    feed.join();
    input_window window(in, 100, 2000, 256);
    uint64_t count = 0;
    const uint8_t* at = window.bytes_at(0, 130, count);
    EXPECT_EQ(count, 900u);
    EXPECT_TRUE(same_bytes(bytes(at, at + count), bytes(input.begin() + 100, input.end())));
    window.bytes_at(900, 1, count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(window.reach(), 900u);
}

// Reads in order: a record the input ends inside keeps the bytes not
// delivered, an empty read moves nowhere, and skips past the end are no
// failure, for a file and for a pipe.
TEST(input_source, reads_in_order_as_far_as_the_input_goes) {
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "a pipe" : "a file");
        for (const uint64_t skip : {uint64_t{0}, uint64_t{4294967295u}, uint64_t{4294967296u}, uint64_t{5}}) {
            SCOPED_TRACE(skip);
            scratch_dir dir;
            const std::string path = dir / "f";
            const bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
            std::thread feed;
            if (piped) {
                ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
                feed = std::thread([&] { write_file(path, data); });
            } else {
                write_file(path, data);
            }
            input_source in(path);
            uint8_t record[8];
            EXPECT_EQ(in.read(record, 0), 0u);
            in.read_raw(record);
            EXPECT_EQ(record[7], 8);
            if (skip) {
                in.skip_to(in.position() + skip);
                uint8_t after = 0x77;
                EXPECT_EQ(in.read(&after, 1), 0u);
                EXPECT_EQ(after, 0x77);
            } else {
                std::memset(record, 0xEE, sizeof record);
                in.read_raw(record);
                EXPECT_EQ(bytes(record, record + 8), (bytes{9, 10, 11, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
                std::memset(record, 0xDD, sizeof record);
                EXPECT_EQ(in.read(record, sizeof record), 0u);
                EXPECT_EQ(record[0], 0xDD);
            }
            in.close();
            if (feed.joinable()) feed.join();
        }
    }
}

TEST(input_source, skips_move_forward_from_the_position) {
    scratch_dir dir;
    write_file(dir / "f", {1, 2, 3, 4, 5});
    input_source in(dir / "f");
    uint8_t b = 0;
    in.read_raw(b);
    in.skip_to(in.position() + 2);
    in.read_raw(b);
    EXPECT_EQ(b, 4);
}

failure caught(const std::function<void()>& action) {
    try {
        action();
    } catch (const failure& f) {
        return f;
    }
    ADD_FAILURE() << "no failure raised";
    return {};
}

TEST(input_source, a_failed_open_names_the_file_the_mode_and_the_system_reason) {
    scratch_dir dir;
    const failure missing = caught([&] { input_source in(dir / "none"); });
    EXPECT_EQ(missing.kind, "system_error");
    EXPECT_EQ(missing.file, "console_io.cpp");
    EXPECT_EQ(missing.message,
              "Cannot open file `" + (dir / "none") + "' in mode `rb' (No such file or directory)");

    const failure directory = caught([&] { input_source in(dir.path().string()); });
    EXPECT_EQ(directory.message,
              "Cannot open file `" + dir.path().string() + "' in mode `rb' (Permission denied)");
}

// A window reads forward a piece at a time, and back before the piece it
// holds where asked: the bytes are the input's wherever it is asked, and
// zero past the input's end.
TEST(input_window, reads_any_byte_again_and_zeros_past_the_end) {
    const bytes input = numbered(100000);
    scratch_dir dir;
    write_file(dir / "in", input);
    input_source in(dir / "in");
    input_window window(in, 10, 200000, 4096);
    for (const uint64_t i : {uint64_t{0}, uint64_t{5000}, uint64_t{4095}, uint64_t{99989}, uint64_t{17},
                             uint64_t{60000}, uint64_t{99990}, uint64_t{150000}}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(window.byte(i), i + 10 < input.size() ? input[i + 10] : 0);
    }
    EXPECT_EQ(window.word(20), input[30] << 8 | input[31]);
}

}  // namespace
