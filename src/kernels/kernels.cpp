// What the processor offers, found once as the program starts, and the one
// choice of kernels for each set of features.
#include "kernels/kernels.h"

#include <array>

#include "kernels/bodies.h"

// The C library's own record of the processor's features, where it keeps
// one (glibc 2.33 on).
#if defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#if defined(__clang__)
// The header is C and names bool as C does; clang's C++ knows no _Bool.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define TARNWICK_SYSTEM_CPU_FEATURES 1
#endif
#endif

namespace {

processor_features detect() {
    processor_features found;
#if defined(TARNWICK_VECTORS)
    found.vectors = true;
#endif
#if defined(TARNWICK_X86_CHOICE) && defined(TARNWICK_VECTORS) && defined(TARNWICK_SYSTEM_CPU_FEATURES)
    // What the C library found as the program started: asking the
    // processor again costs a virtual machine tens of microseconds.
    found.wide_registers = CPU_FEATURE_ACTIVE(AVX2);
    found.byte_shuffle = CPU_FEATURE_ACTIVE(SSSE3);
    found.byte_permute = CPU_FEATURE_ACTIVE(AVX512BW) && CPU_FEATURE_ACTIVE(AVX512_VBMI);
#elif defined(TARNWICK_X86_CHOICE) && defined(TARNWICK_VECTORS)
    __builtin_cpu_init();
    found.wide_registers = __builtin_cpu_supports("avx2") != 0;
    found.byte_shuffle = __builtin_cpu_supports("ssse3") != 0;
    found.byte_permute = __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vbmi") != 0;
#endif
    return found;
}

const processor_features detected = detect();

kernel_set make_set(const processor_features& f) {
    kernel_set k{};
    const unsigned columns = f.vectors && f.wide_registers ? 32 : f.vectors ? 16 : 1;
    for (unsigned planes = 1; planes <= 8; ++planes) k.gather[planes - 1] = gather_body(planes, columns);
#if defined(TARNWICK_X86_CHOICE) && defined(TARNWICK_VECTORS)
    if (f.vectors && f.byte_shuffle) k.interleave = f.wide_registers ? interleave_32 : interleave_16;
    if (f.vectors && f.byte_permute) k.lookup = lookup_64;
#endif
#if defined(TARNWICK_VECTORS)
    if (f.vectors) {
        for (unsigned phase = 0; phase < 2; ++phase)
            for (const bool pixels : {false, true}) k.dctv[phase][pixels] = dctv_body(phase, pixels);
        k.runs = runs_16;
    }
#endif
#if defined(TARNWICK_X86_CHOICE) && defined(TARNWICK_VECTORS)
    if (f.vectors && f.wide_registers) k.runs = runs_32;
#endif
    return k;
}

unsigned key_of(const processor_features& f) {
    return unsigned{f.vectors} | unsigned{f.wide_registers} << 1 | unsigned{f.byte_shuffle} << 2 |
           unsigned{f.byte_permute} << 3;
}

// A set for each of the 16 ways the features can be, made as the program
// starts.
const std::array<kernel_set, 16> sets = [] {
    std::array<kernel_set, 16> all{};
    for (unsigned key = 0; key < all.size(); ++key)
        all[key] = make_set({(key & 1) != 0, (key & 2) != 0, (key & 4) != 0, (key & 8) != 0});
    return all;
}();

}  // namespace

const processor_features& this_processor() {
    return detected;
}

const kernel_set& kernels_for(const processor_features& f) {
    return sets[key_of(f)];
}

const kernel_set& these_kernels() {
    return sets[key_of(detected)];
}
