/*
 * Exercises the console and file helpers from the outside: text is compared as captured from
 * standard output or error, and file contents are read back from disk. The file tests write a
 * known file, take one step that moves the position, then read one more byte to see where the
 * position ended up. Error tests turn the raised failure into a value through a small helper, so
 * its fields can be compared. The last tests run a driver function through the program wrapper and
 * check status and report.
 */
#include "console_io.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

namespace {

// The capture redirects the descriptor beneath stdout, so text still buffered from earlier must be
// flushed first or it would land in this result.
std::string printed(const std::function<void()>& print) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    print();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// uint8_t is a character type to C++ streams, so 255 and 0 check that it comes out as digits.
TEST(print_line, renders_numbers_in_plain_decimal_at_their_limits) {
    EXPECT_EQ(printed([] { print_line("a ", uint8_t{255}, " b ", uint8_t{0}); }), "a 255 b 0\n");
    EXPECT_EQ(printed([] { print_line(uint16_t{65535}, " x ", uint16_t{7}); }), "65535 x 7\n");
    EXPECT_EQ(printed([] { print_line(uint32_t{4294967295u}); }), "4294967295\n");
    EXPECT_EQ(printed([] { print_line(uint64_t{136902082560u}); }), "136902082560\n");
    EXPECT_EQ(printed([] { print_line("--> Colours  : ", int32_t{1431655765}); }),
              "--> Colours  : 1431655765\n");
}

// The expected length is explicit because the zero byte would end a C string: 15 characters of
// text, 4 of the id and the line's own newline make 20.
TEST(print_line, writes_chunk_ids_as_their_raw_bytes) {
    const chunk_id id{{0x00, 0x80, 0xFF, '\n'}};
    EXPECT_EQ(printed([&] { print_line("Unknown Chunk! ", id); }),
              std::string("Unknown Chunk! \x00\x80\xFF\n\n", 20));
}

TEST(print_line, holds_long_lines_whole) {
    const std::string name(1000, 'n');
    EXPECT_EQ(printed([&] { print_line("Saving as ", name, "..."); }), "Saving as " + name + "...\n");
}

class file_layer : public testing::Test {
  protected:
    scratch_dir dir;
};

// Of 11 bytes the first read takes 8 and the second finds 3, leaving five bytes of the 0xEE fill.
// Running short raises nothing; only read_bytes tells the count.
TEST_F(file_layer, a_partial_record_read_keeps_the_bytes_not_delivered) {
    write_file(dir / "f", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    opened_file f = open_file(dir / "f", "rb");
    uint8_t record[8];
    read_raw(f, record);
    EXPECT_EQ(record[7], 8);
    std::memset(record, 0xEE, sizeof record);
    read_raw(f, record);
    EXPECT_EQ(bytes(record, record + 8), (bytes{9, 10, 11, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    std::memset(record, 0xDD, sizeof record);
    EXPECT_EQ(read_bytes(f, record, sizeof record), 0u);
    EXPECT_EQ(record[0], 0xDD);
}

TEST_F(file_layer, an_empty_buffer_reads_nothing_and_moves_nowhere) {
    write_file(dir / "f", {1, 2, 3});
    opened_file f = open_file(dir / "f", "rb");
    byte_buffer empty = new_byte_buffer(0);
    EXPECT_EQ(empty.data, nullptr);
    read_raw(f, empty);
    uint8_t first = 0;
    read_raw(f, first);
    EXPECT_EQ(first, 1);
}

TEST_F(file_layer, skips_past_the_end_are_no_failure) {
    write_file(dir / "f", {1, 2, 3, 4});
    // Only 3 bytes remain after the first read. Cut to 32 bits, 4294967296 would be a skip of 0,
    // and the next read would then deliver a byte.
    for (const uint64_t count : {uint64_t{4294967295u}, uint64_t{4294967296u}, uint64_t{5}}) {
        SCOPED_TRACE(count);
        opened_file f = open_file(dir / "f", "rb");
        uint8_t b = 0;
        read_raw(f, b);
        skip_forward(f, count);
        uint8_t after = 0x77;
        EXPECT_EQ(read_bytes(f, &after, 1), 0u);
        EXPECT_EQ(after, 0x77);
    }
}

TEST_F(file_layer, skips_move_forward_from_the_position) {
    write_file(dir / "f", {1, 2, 3, 4, 5});
    opened_file f = open_file(dir / "f", "rb");
    uint8_t b = 0;
    read_raw(f, b);
    skip_forward(f, 2);
    read_raw(f, b);
    EXPECT_EQ(b, 4);
}

TEST_F(file_layer, read_up_to_holds_what_the_file_holds_and_moves_past_it) {
    // Large parts may be viewed in place rather than read: both must agree.
    bytes data(3 << 20);
    // The product alone repeats every 256 bytes; the added term makes neighbouring 4096-byte
    // blocks differ, so data taken from the wrong block shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    write_file(dir / "f", data);
    for (const uint64_t asked : {uint64_t{0}, uint64_t{10}, uint64_t{100000}, uint64_t{(2 << 20) + 5},
                                 uint64_t{data.size() - 1}, uint64_t{4294967295u}}) {
        SCOPED_TRACE(asked);
        opened_file f = open_file(dir / "f", "rb");
        uint8_t first = 0;
        read_raw(f, first);  // the part starts off a page boundary
        const byte_buffer got = read_up_to(f, asked);
        const uint64_t want = std::min<uint64_t>(asked, data.size() - 1);
        ASSERT_EQ(got.length, want);
        EXPECT_TRUE(same_bytes(bytes(got.data, got.data + got.length),
                               bytes(data.begin() + 1, data.begin() + 1 + static_cast<long>(want))));
        // The byte after the part lies at want + 1, since one byte was read before it: asked for
        // 10, the part is bytes 1 to 10 and the next is data[11]. The last two sizes use up the
        // file.
        uint8_t next = 0x55;
        const uint64_t more = read_bytes(f, &next, 1);
        EXPECT_EQ(more, want + 1 < data.size() ? 1u : 0u);
        if (more) EXPECT_EQ(next, data[want + 1]);
    }
}

TEST(byte_buffer, is_zero_filled) {
    for (const uint64_t n : {uint64_t{1}, uint64_t{4096}, uint64_t{3} << 20}) {
        const byte_buffer b = new_byte_buffer(n);
        ASSERT_EQ(b.length, n);
        EXPECT_EQ(std::count(b.data, b.data + n, 0), static_cast<long>(n));
    }
}

// A size of 2 shows both that the 50 old bytes are gone and that the empty buffer wrote none.
TEST_F(file_layer, writing_empties_an_existing_file_and_an_empty_buffer_adds_nothing) {
    write_file(dir / "out", bytes(50, 9));
    {
        opened_file f = open_file(dir / "out", "wb");
        write_raw(f, new_byte_buffer(0));
        const uint16_t two = 0x0201;
        write_raw(f, two, "uint16_t");
        close_file(f);
        close_file(f);  // a second close does nothing
    }
    EXPECT_EQ(read_file(dir / "out").size(), 2u);
}

// Other exception types pass through to the test framework. If nothing is raised the test is
// marked failed, but an empty failure is returned and the caller's checks still run.
failure caught(const std::function<void()>& action) {
    try {
        action();
    } catch (const failure& f) {
        return f;
    }
    ADD_FAILURE() << "no failure raised";
    return {};
}

TEST_F(file_layer, failures_name_the_file_the_mode_and_the_system_reason) {
    const failure missing = caught([&] { open_file(dir / "none", "rb"); });
    EXPECT_EQ(missing.kind, "system_error");
    EXPECT_EQ(missing.file, "console_io.cpp");
    EXPECT_EQ(missing.message,
              "Cannot open file `" + (dir / "none") + "' in mode `rb' (No such file or directory)");

    // On Linux fopen itself accepts a directory for reading and only a later read fails, so the
    // refusal expected here has to come from open_file.
    const failure directory = caught([&] { open_file(dir.path().string(), "rb"); });
    EXPECT_EQ(directory.message,
              "Cannot open file `" + dir.path().string() + "' in mode `rb' (Permission denied)");
}

#ifndef _WIN32  // /dev/full: a device that refuses every write
TEST(file_failures, a_short_write_names_the_counts_the_type_and_the_file) {
    const failure f = caught([] {
        opened_file out = open_file("/dev/full", "wb");
        // A megabyte is more than stdio normally buffers, so the device's refusal shows in the
        // write and not at the close. How many objects count as written depends on buffering, so
        // that number is left unchecked.
        const byte_buffer big = new_byte_buffer(1 << 20);
        write_raw(out, big);
    });
    EXPECT_EQ(f.message.rfind("Wrote ", 0), 0u);
    EXPECT_NE(f.message.find(" instead of 1048576 objects of type uint8_t to file `/dev/full' "
                             "(No space left on device)"),
              std::string::npos)
        << f.message;
}

// A file written to is closed by close_file, which raises when the close
// fails; leaving the scope closes quietly, as a failure on its way out does.
TEST(file_failures, a_failed_close_is_raised_by_close_file_and_never_by_leaving_the_scope) {
    // Four bytes fit in the stream's buffer, so the write succeeds and the error appears only when
    // the close flushes them.
    const failure f = caught([] {
        opened_file out = open_file("/dev/full", "wb");
        write_raw(out, uint32_t{1}, "uint32_t");
        close_file(out);
    });
    EXPECT_EQ(f.message, "Could not close file `/dev/full' (No space left on device)");
    // The stream still holds unwritten bytes while the exception unwinds; a second exception from
    // its destructor would terminate the program instead of delivering "the first".
    const failure first = caught([] {
        opened_file out = open_file("/dev/full", "wb");
        write_raw(out, uint32_t{1}, "uint32_t");
        raise_failure("first", "here.cpp", 1, "the first");
    });
    EXPECT_EQ(first.message, "the first");
    EXPECT_NO_THROW({
        opened_file out = open_file("/dev/full", "wb");
        write_raw(out, uint32_t{1}, "uint32_t");
    });
}

#endif

TEST(run_program, reports_a_failure_on_standard_error_with_status_1) {
    testing::internal::CaptureStderr();
    // The return type is spelled out because the body has no return statement and would be deduced
    // as void. The report keeps only the last part of the path.
    const int status = run_program(
        [](const std::vector<std::string>&) -> int {
            raise_failure("system_error", "/some/dir/unit.cpp", 42, "Something (Reason)");
        },
        {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nsystem_error@unit.cpp(42): Something (Reason)\n");
    EXPECT_EQ(status, 1);
}

// Two arguments less 2 give 0, which shows that the arguments arrive and that the result comes
// back unchanged.
TEST(run_program, passes_the_driver_status_through) {
    EXPECT_EQ(
        run_program([](const std::vector<std::string>& args) { return static_cast<int>(args.size()) - 2; },
                    {"a", "b"}),
        0);
}

}  // namespace
