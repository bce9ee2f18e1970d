/*
 * Drives a running_palette through a scripted list of register changes and asks band_conversion
 * how many rows it converts together. The palette pulls its changes from a change_reader, here one
 * backed by a vector, and is advanced to line numbers in rising order.
 */
#include "convert/band_conversion.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Changes handed out from a list.
class listed_changes final : public change_reader {
  public:
    explicit listed_changes(std::vector<register_change> changes) : changes_(std::move(changes)) {}
    bool next(register_change& change) override {
        // At the end of the list change is left as it was, and every later call returns false too.
        if (next_ == changes_.size()) return false;
        change = changes_[next_++];
        return true;
    }

  private:
    std::vector<register_change> changes_;
    size_t next_ = 0;
};

TEST(running_palette, follows_the_changes_line_by_line) {
    rgb base[256] = {};
    base[1] = {100, 100, 100};
    base[33] = {7, 7, 7};
    // Line 0 sets register 1, line 2 register 1 again and register 40.
    const std::vector<register_change> changes = {
        {0, 1, {200, 100, 50}}, {2, 1, {10, 20, 30}}, {2, 40, {1, 2, 3}}};
    for (const bool half_bright : {false, true}) {
        SCOPED_TRACE(half_bright ? "half-bright" : "plain");
        running_palette p(base, std::make_unique<listed_changes>(changes));
        EXPECT_TRUE(p.advance(0, half_bright));
        EXPECT_EQ(p.colours()[1].red, 200);
        // With half-bright on, register 33 is register 1 at half strength, 200 / 2 = 100; without
        // it the register keeps its base value 7.
        EXPECT_EQ(p.colours()[33].red, half_bright ? 100 : 7);
        EXPECT_FALSE(p.advance(1, half_bright));
        EXPECT_TRUE(p.advance(5, half_bright));
        EXPECT_EQ(p.colours()[33].blue, half_bright ? 15 : 7);
        // Register 40 was set by a change of its own and shows that colour in both modes.
        EXPECT_EQ(p.colours()[40].green, 2);
        EXPECT_FALSE(p.advance(9, half_bright));
    }
}

// HAM rows are converted two at a time, unless each row has a palette of
// its own.
TEST(band_conversion, pairs_ham_rows_with_one_palette) {
    const struct {
        const char* what;
        uint8_t planes;
        bool is_ham, changes;
        uint32_t together;
    } cases[] = {{"HAM6", 6, true, false, 2},
                 {"HAM8", 8, true, false, 2},
                 {"6 planes of indices", 6, false, false, 1},
                 {"HAM6 with a palette a line", 6, true, true, 1},
                 {"24 planes", 24, true, false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        picture pic;
        pic.bmhd.w = 320;
        pic.bmhd.h = 200;
        pic.bmhd.nPlanes = c.planes;
        // A default chunk is enough: its presence alone brings the HAM6 case from two rows down to
        // one.
        if (c.changes) pic.changes = colour_chunk{};
        pic.palette.ham = c.is_ham;
        const band_conversion conversion(pic);
        EXPECT_EQ(conversion.rows_together(), c.together);
    }
}

}  // namespace
