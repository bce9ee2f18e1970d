// The conversion's hot loops in the widest registers a processor has, and
// the one place that chooses among them: what the processor offers is found
// once as the program starts, and one set of kernels is chosen for it.
// Every kernel is plain code on the buffers it is given; each has a loop in
// plain C++ beside it (in the code that calls it, or here as the narrowest
// set), which gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// What the processor offers beyond plain instructions.
struct processor_features {
    bool vectors = false;         // 16-byte registers (SSE2, which every x86-64 build assumes)
    bool wide_registers = false;  // 32-byte registers (AVX2)
    bool byte_shuffle = false;    // a byte shuffle (SSSE3)
    bool byte_permute = false;    // 64-byte registers with byte permutes across them (AVX-512 VBMI)
};

// This processor's, found once as the program starts; only what the build
// can make use of.
const processor_features& this_processor();

// The palette index of each of a row's `width` pixels, from its planes.
using gather_function = void (*)(const uint8_t* planes, size_t plane_row, size_t width, uint8_t* index);
// Pixels from i = 0 on as blue, green and red bytes, from the three
// channels' rows; returns how many it did (the caller does the rest, and
// writes the last pixel with three bytes): stores reach the first byte of
// the pixel after each.
using interleave_function = size_t (*)(const uint8_t* blue, const uint8_t* green, const uint8_t* red,
                                       size_t width, uint8_t* out);
// Pixels from i = 0 on from their indices, through tables of each index's
// blue, green and red; returns how many it did, as above.
using lookup_function = size_t (*)(const uint8_t* index, size_t width, const uint8_t (&channel)[3][256],
                                   uint8_t* out);
// DCTV: decodes samples j = 0, 8, ... of a row while eight more remain, as
// dctv_decode does (video_boxes.cpp), and returns how many it did.
using dctv_function = size_t (*)(const int16_t* samples, size_t n, int16_t* memory, uint32_t* pixels);
// ByteRun1: decodes whole runs from the control byte at `from` into `to`
// while the run starts at or before `from_last`, its bytes at or before
// `to_last`, and the control byte is not 128; returns where it stopped.
// Reads up to 129 bytes past a run's control byte, and stores up to 31
// bytes past a run's end (the next run overwrites them).
struct runs_end {
    const uint8_t* from;
    uint8_t* to;
};
using runs_function = runs_end (*)(const uint8_t* from, const uint8_t* from_last, uint8_t* to,
                                   const uint8_t* to_last);

// The kernels for one processor. A null one means none beats plain code.
struct kernel_set {
    gather_function gather[8];  // for the first 1 to 8 planes of a row
    interleave_function interleave;
    lookup_function lookup;
    dctv_function dctv[2][2];  // [phase][with pixels]
    runs_function runs;
};

// The set for a processor with `features`, made once for each.
const kernel_set& kernels_for(const processor_features& features);
// This processor's.
const kernel_set& these_kernels();
