// The sets of kernels a test can compare with plain code on this machine.
#pragma once

#include <string>
#include <vector>

#include "kernels/kernels.h"

// Every set of features this processor has some of, down to none: each
// gives a set of kernels the tests can compare with plain code.
inline std::vector<processor_features> feature_sets_here() {
    const processor_features& here = this_processor();
    std::vector<processor_features> sets;
    for (unsigned key = 0; key < 16; ++key) {
        const processor_features f{(key & 1) != 0, (key & 2) != 0, (key & 4) != 0, (key & 8) != 0};
        if ((!f.vectors || here.vectors) && (!f.wide_registers || here.wide_registers) &&
            (!f.byte_shuffle || here.byte_shuffle) && (!f.byte_permute || here.byte_permute))
            sets.push_back(f);
    }
    return sets;
}

inline std::string describe(const processor_features& f) {
    std::string text = f.vectors ? "16-byte registers" : "plain code";
    if (f.wide_registers) text += ", 32-byte registers";
    if (f.byte_shuffle) text += ", byte shuffle";
    if (f.byte_permute) text += ", byte permute";
    return text;
}
