#pragma once
// Floating-point exception flags as numpy's error bits (the kinds of its
// error state): divide by zero, overflow, underflow, invalid.
#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velmora/platform.hpp"

#if VELMORA_MXCSR_ROAD
#include <xmmintrin.h>
#endif

namespace velmora {

constexpr std::uint8_t kErrDivide = 1;
constexpr std::uint8_t kErrOver = 2;
constexpr std::uint8_t kErrUnder = 4;
constexpr std::uint8_t kErrInvalid = 8;

// Beside numpy's bits: every value the run read was moderate (below).
constexpr std::uint8_t kModerate = 16;

// Clearing and reading the floating-point exceptions a kernel raises. On
// x86-64 the kernels' double arithmetic is SSE's, whose flags sit in MXCSR
// (in fenv's bit layout): clearing them there alone is far cheaper than
// feclearexcept, which also saves and reloads the x87 environment.
inline void clear_raised() {
#if VELMORA_MXCSR_ROAD
    _mm_setcsr(_mm_getcsr() & ~0x3Fu);
#else
    std::feclearexcept(FE_ALL_EXCEPT);
#endif
}

// The exceptions raised since clear_raised(), as fetestexcept gives them.
inline int raised() {
#if VELMORA_MXCSR_ROAD
    return static_cast<int>(_mm_getcsr()) & FE_ALL_EXCEPT;
#else
    return std::fetestexcept(FE_ALL_EXCEPT);
#endif
}

inline std::uint8_t numpy_bits(int raised) {
    return static_cast<std::uint8_t>(((raised & FE_DIVBYZERO) ? kErrDivide : 0) |
                                     ((raised & FE_OVERFLOW) ? kErrOver : 0) |
                                     ((raised & FE_UNDERFLOW) ? kErrUnder : 0) |
                                     ((raised & FE_INVALID) ? kErrInvalid : 0));
}

// Whether every value is NaN, a zero or of magnitude in [2^-64, 2^64): values
// on which the window formulas can neither overflow nor underflow, nor meet
// an infinity, so that an exception comes only from a division by a spread.
inline bool moderate(const double* x, std::ptrdiff_t len, std::ptrdiff_t stride) {
    bool all = true;
    for (std::ptrdiff_t i = 0; i < len; ++i) {
        std::uint64_t b;
        std::memcpy(&b, x + i * stride, sizeof b);
        const std::uint64_t e = (b >> 52) & 0x7ff, m = b & 0xfffffffffffffULL;
        all &= (e >= 1023 - 64 && e < 1023 + 64) | (e == 0 && m == 0) | (e == 0x7ff && m != 0);
    }
    return all;
}

}  // namespace velmora
