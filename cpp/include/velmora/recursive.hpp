#pragma once
// First-order recursive moving averages over a strided 1-D series.
//
//   out[0] = s[0]
//   out[i] = (1 - alpha) * out[i-1] + alpha * s[i]
//
// Each product and the sum are rounded on their own (the build disables
// floating-point contraction), so results match the same recursion written in
// Python floats bit for bit. No value is treated specially: NaN and infinities
// follow IEEE arithmetic.
#include <cstddef>

namespace velmora::recursive {

// Constant weight. `s` holds n doubles `s_stride` elements apart (the stride
// may be negative); `out` is contiguous and holds n doubles.
void zelvo(const double* s, std::ptrdiff_t n, std::ptrdiff_t s_stride, double alpha,
           double* out) noexcept;

// One weight per position: alpha[i] weighs the step into position i, so
// alpha[0] is never read. Both series hold n doubles.
void zelvo_array(const double* s, std::ptrdiff_t s_stride, const double* alpha,
                 std::ptrdiff_t alpha_stride, std::ptrdiff_t n, double* out) noexcept;

}  // namespace velmora::recursive
