#include "ilbm/palette_rules.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(cmyk, inks_become_colours) {
    const bytes inks = {0, 0, 0, 0, 255, 0, 0, 0, 0, 128, 0, 64, 9, 9, 9, 255, 1, 2};
    // round(255 (1 - c/255) (1 - k/255)) for each of red, green and blue;
    // the last, incomplete colour is dropped.
    EXPECT_EQ(cmyk_as_colour_map(inks.data(), inks.size()),
              bytes({255, 255, 255, 0, 255, 255, 191, 95, 191, 0, 0, 0}));
}

}  // namespace
