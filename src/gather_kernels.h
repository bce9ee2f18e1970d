// The first step of converting a row: its plane bytes become the pixels'
// indices, a bit transpose in the widest registers the processor has.
#pragma once

#include <cstddef>
#include <cstdint>

// The palette index of each of a row's `width` pixels, from its planes.
using gather_function = void (*)(const uint8_t* planes, size_t plane_row, size_t width, uint8_t* index);

// What the processor offers beyond what the build assumes.
struct processor_features {
    bool wide_registers = false;  // 32-byte registers (AVX2)
    bool byte_shuffle = false;    // a byte shuffle (SSSE3)
    bool byte_permute = false;    // 64-byte registers with byte permutes across them (AVX-512 VBMI)
};

// This processor's, found once as the program starts.
const processor_features& this_processor();

// The gather for the first `planes` planes (1 to 8) of a row, with the
// widest registers `features` has.
gather_function gather_for(unsigned planes, const processor_features& features);
