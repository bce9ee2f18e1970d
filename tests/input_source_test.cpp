#include "input_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "test_support.h"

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

// Bytes already in memory are a whole input of their own, looked at where
// they lie.
TEST(input_source, bytes_in_memory_are_looked_at_where_they_lie) {
    const bytes input = numbered(1000);
    byte_buffer whole = new_byte_buffer(input.size());
    std::copy(input.begin(), input.end(), whole.data);
    const uint8_t* at = whole.data;
    input_source in(std::move(whole));
    input_window window(in, 100, 2000, 256);
    uint64_t count = 0;
    EXPECT_EQ(window.bytes_at(0, 130, count), at + 100);
    EXPECT_EQ(count, 900u);
    window.bytes_at(900, 1, count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(window.reach(), 900u);
}

}  // namespace
