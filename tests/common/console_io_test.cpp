/*
 * Checks the exact bytes that the console helpers send to standard output and standard error, that
 * new byte buffers come zeroed, and how run_program turns a driver's result or failure into a
 * status. Output is compared through printed, which captures standard output around one call.
 */
#include "common/console_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/buffers.h"

#include "support/test_support.h"

namespace {

std::string printed(const std::function<void()>& print) {
    // Text still buffered from earlier would otherwise be written after the capture starts and be
    // counted as part of this output.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    print();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(print_line, renders_numbers_in_plain_decimal_at_their_limits) {
    EXPECT_EQ(printed([] { print_line("a ", uint8_t{255}, " b ", uint8_t{0}); }), "a 255 b 0\n");
    EXPECT_EQ(printed([] { print_line(uint16_t{65535}, " x ", uint16_t{7}); }), "65535 x 7\n");
    EXPECT_EQ(printed([] { print_line(uint32_t{4294967295u}); }), "4294967295\n");
    EXPECT_EQ(printed([] { print_line(uint64_t{136902082560u}); }), "136902082560\n");
    EXPECT_EQ(printed([] { print_line("--> Colours  : ", int32_t{1431655765}); }),
              "--> Colours  : 1431655765\n");
}

TEST(print_line, writes_chunk_ids_as_their_raw_bytes) {
    // The zero byte would end an ordinary C string, so the expected text is built with its length:
    // 15 characters, four id bytes and the line end make 20.
    const chunk_id id{{0x00, 0x80, 0xFF, '\n'}};
    EXPECT_EQ(printed([&] { print_line("Unknown Chunk! ", id); }),
              std::string("Unknown Chunk! \x00\x80\xFF\n\n", 20));
}

TEST(print_line, holds_long_lines_whole) {
    const std::string name(1000, 'n');
    EXPECT_EQ(printed([&] { print_line("Saving as ", name, "..."); }), "Saving as " + name + "...\n");
}

TEST(byte_buffer, is_zero_filled) {
    for (const uint64_t n : {uint64_t{1}, uint64_t{4096}, uint64_t{3} << 20}) {
        const byte_buffer b = new_byte_buffer(n);
        ASSERT_EQ(b.length, n);
        EXPECT_EQ(std::count(b.data, b.data + n, 0), static_cast<long>(n));
    }
    // Asking for no bytes gives a null pointer, not an empty allocation.
    const byte_buffer empty = new_byte_buffer(0);
    EXPECT_EQ(empty.data, nullptr);
}

TEST(run_program, reports_a_failure_on_standard_error_with_status_1) {
    testing::internal::CaptureStderr();
    const int status = run_program(
        [](const std::vector<std::string>&) -> int {
            raise_failure("system_error", "/some/dir/unit.cpp", 42, "Something (Reason)");
        },
        {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nsystem_error@unit.cpp(42): Something (Reason)\n");
    EXPECT_EQ(status, 1);
}

TEST(run_program, passes_the_driver_status_through) {
    // Two arguments minus 2 make 0; a lost argument list would give -2.
    EXPECT_EQ(
        run_program([](const std::vector<std::string>& args) { return static_cast<int>(args.size()) - 2; },
                    {"a", "b"}),
        0);
}

}  // namespace
