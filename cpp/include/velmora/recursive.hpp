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

// Which leading NaN a begun recursion passes over: the series', the weights'.
inline constexpr int kSkipInput = 1;
inline constexpr int kSkipWeight = 2;

// The recursion over the stretches of a contiguous series, begun anew in each.
// `member` (n doubles, or null for one stretch over the whole series) is 0 on
// the positions between stretches, whose results are NaN. In a stretch the
// recursion begins where the series (with kSkipInput in `skip`) and the
// weights (with kSkipWeight) have each had a value, with NaN before it; from
// there it is zelvo's (`alpha` null: the constant weight `w`) or
// zelvo_array's over the rest of the stretch, bit for bit.
void zelvo_begun(const double* s, const double* alpha, double w, const double* member, int skip,
                 std::ptrdiff_t n, double* out) noexcept;

}  // namespace velmora::recursive
