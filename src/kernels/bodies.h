// The bodies kernels.cpp chooses among, each made for the instructions it
// names; where the build cannot make one, it is not declared.
#pragma once

#include "kernels/kernels.h"
#include "kernels/vectors.h"

// The gather for the first `planes` planes (1 to 8), `columns` byte columns
// at a time: 1, or 16 in 16-byte registers, or 32 in 32-byte ones (AVX2).
gather_function gather_body(unsigned planes, unsigned columns);

#if defined(TARNWICK_X86_CHOICE) && defined(TARNWICK_VECTORS)
// 16 pixels at a time with a byte shuffle (SSSE3), 32 with 32-byte
// registers (AVX2).
size_t interleave_16(const uint8_t* blue, const uint8_t* green, const uint8_t* red, size_t width,
                     uint8_t* out);
size_t interleave_32(const uint8_t* blue, const uint8_t* green, const uint8_t* red, size_t width,
                     uint8_t* out);
// 64 pixels at a time, the whole palette in 64-byte registers (AVX-512 VBMI).
size_t lookup_64(const uint8_t* index, size_t width, const uint8_t (&channel)[3][256], uint8_t* out);
#endif

#if defined(TARNWICK_VECTORS)
// DCTV's decoding eight samples at a time, in 16-byte registers.
dctv_function dctv_body(unsigned phase, bool pixels);
// ByteRun1's runs in 16-byte registers.
runs_end runs_16(const uint8_t* from, const uint8_t* from_last, uint8_t* to, const uint8_t* to_last);
#endif

#if defined(TARNWICK_X86_CHOICE) && defined(TARNWICK_VECTORS)
// And in 32-byte ones (AVX2).
runs_end runs_32(const uint8_t* from, const uint8_t* from_last, uint8_t* to, const uint8_t* to_last);
#endif
