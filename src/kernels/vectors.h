// What the kernels' bodies share: the compiler's vector types for registers
// of W bytes, the interleave of two registers' halves, and whether wider
// instructions than the build assumes can be chosen as the program starts.
// Only the kernel bodies include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

// Functions for instructions beyond the build's are made with the
// compiler's target attribute, on x86 where GCC and clang have it.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TARNWICK_X86_CHOICE 1
#endif

#if defined(__SSE2__)
#define TARNWICK_VECTORS 1

// Registers of W bytes, seen as bytes, 16-bit and 32-bit words. Every
// function on them is inlined into the kernel it serves and none returns
// one, so that a register never crosses a call, whose way of passing it
// would depend on the instructions the caller was built for.
template <size_t W>
struct registers {
    typedef uint8_t bytes __attribute__((vector_size(W)));
    // The same at any address, for loading plane bytes straight into a
    // register.
    typedef uint8_t loose_bytes __attribute__((vector_size(W), aligned(1), may_alias));
    typedef uint16_t words __attribute__((vector_size(W)));
    typedef uint32_t longs __attribute__((vector_size(W)));
};

// Interleaves the low (or High) halves of each 16-byte lane of a and b,
// element by element, as the processor's unpack instructions do: a lane
// never takes elements from another.
template <bool High, class V, size_t... R>
[[gnu::always_inline]] inline void interleave(V& out, const V& a, const V& b, std::index_sequence<R...>) {
    constexpr size_t count = sizeof(V) / sizeof(a[0]);
    constexpr size_t per_lane = 16 / sizeof(a[0]);
    out = __builtin_shufflevector(a, b,
                                  (per_lane * (R / per_lane) + (R % per_lane) / 2 +
                                   (High ? per_lane / 2 : 0) + (R % 2 ? count : 0))...);
}

template <bool High, class V>
[[gnu::always_inline]] inline void interleave(V& out, const V& a, const V& b) {
    interleave<High>(out, a, b, std::make_index_sequence<sizeof(V) / sizeof(a[0])>());
}
#endif
