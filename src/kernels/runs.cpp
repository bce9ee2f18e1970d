// ByteRun1's runs, a register at a time: a literal's bytes loaded and
// stored W at a time, a repeat's byte spread over a register and stored W
// at a time. One body for 16-byte registers and for 32-byte ones. The walk
// from one control byte to the next is the one chain of the loop; wide
// stores keep the rest off it.
#include <cstring>

#include "kernels/bodies.h"

#if defined(TARNWICK_VECTORS)

namespace {

template <size_t W>
[[gnu::always_inline]] inline runs_end runs_body(const uint8_t* from, const uint8_t* from_last, uint8_t* to,
                                                 const uint8_t* to_last) {
    using bytes = typename registers<W>::bytes;
    using loose_bytes = typename registers<W>::loose_bytes;
    while (to <= to_last && from <= from_last && *from != 128) {
        const unsigned n = *from;
        if (n < 128) {
            for (unsigned k = 0; k <= n; k += W) {
                const bytes literal = *reinterpret_cast<const loose_bytes*>(from + 1 + k);
                std::memcpy(to + k, &literal, W);
            }
            to += n + 1;
            from += n + 2;
        } else {
            const bytes repeat = bytes{} | from[1];
            for (unsigned k = 0; k < 257 - n; k += W) std::memcpy(to + k, &repeat, W);
            to += 257 - n;
            from += 2;
        }
    }
    return {from, to};
}

}  // namespace

runs_end runs_16(const uint8_t* from, const uint8_t* from_last, uint8_t* to, const uint8_t* to_last) {
    return runs_body<16>(from, from_last, to, to_last);
}

#if defined(TARNWICK_X86_CHOICE)
__attribute__((target("avx2"), flatten)) runs_end runs_32(const uint8_t* from, const uint8_t* from_last,
                                                          uint8_t* to, const uint8_t* to_last) {
    return runs_body<32>(from, from_last, to, to_last);
}
#endif

#endif
