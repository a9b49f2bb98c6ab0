#pragma once
// Least-squares residuals date by date over a dates x stocks x regressors cube.
//
// Each date is fitted on its usable stocks (factor value and every regressor
// not NaN) after dropping the regressor columns that are exactly 0 for all of
// them: beta = pinv(X'X) X'y, with numpy's pinv cut-off (singular values at or
// below 1e-15 times the largest are treated as 0), residuals y - X beta. The
// results agree with numpy within rounding, not bit for bit. A date whose
// usable stocks are no more than the rank of X (counted on the singular values
// of X, with numpy's matrix_rank cut-off) is fitted exactly: its residuals are
// all 0.
#include <cstddef>
#include <vector>

#include "velmora/views.hpp"

namespace velmora::lstsq {

using velmora::Cube;
using velmora::Plane;

// Residuals of every date of `y` (dates x stocks) on `x` (dates x stocks x k),
// written into `out` (dates x stocks, C order); cells of unusable stocks are
// set to NaN. Dates whose usable values hold an infinity, or whose products
// X'X or X'y overflow where the fit is not exact, are not fitted: they are
// left all NaN and returned, in ascending order, for the caller to fit.
// With `rounding` > 0, a residual within `rounding` x |y| of 0 is set to 0
// (rounding noise of an exact 0); when the date's kept columns span a
// constant, that is judged on the fit of its centred values.
// Dates are fitted in parallel on the shared worker pool.
std::vector<std::ptrdiff_t> residuals(const Plane& y, const Cube& x, double* out, double rounding);

}  // namespace velmora::lstsq
