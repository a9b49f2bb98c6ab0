#pragma once
// Floating-point exception flags as numpy's error bits: 1 divide by zero,
// 2 overflow, 4 underflow, 8 invalid.
#include <cfenv>
#include <cstdint>

namespace velmora {

inline std::uint8_t numpy_bits(int raised) {
    return static_cast<std::uint8_t>(((raised & FE_DIVBYZERO) ? 1 : 0) | ((raised & FE_OVERFLOW) ? 2 : 0) |
                                     ((raised & FE_UNDERFLOW) ? 4 : 0) | ((raised & FE_INVALID) ? 8 : 0));
}

}  // namespace velmora
