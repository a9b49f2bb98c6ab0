#pragma once
// Trailing-window kernels over one series.
//
// Every kernel reads `len` doubles x[0], x[stride], ..., takes the windows
// x[k .. k + w - 1] for k = 0 .. len - w and writes one result per window into
// the caller's buffer `out` (len - w + 1 values); callers guarantee
// 1 <= w <= len. Results are bit-identical to the plain numpy formulas over a
// sliding window view: each window sum follows numpy's pairwise order, means
// and variances are numpy's (sum / w, then the two-pass variance), products run
// oldest to newest, and every expression is evaluated in the formula's order.
// Nothing here touches the floating-point environment; the binding reads the
// exception flags to learn whether numpy would have warned.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace velmora::rolling {

using std::ptrdiff_t;

void sum(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out);
void mean(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out);
void var(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out);
void stddev(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out);
// Sum over j of x[k + j] * weights[j].
void weighted_sum(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w,
                  const double* weights, double* out);
// (S(x) * sumx - w * S(x * j)) / divisor, j the position in the window.
void slope(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double sumx,
           double divisor, double* out);
// Window minimum and maximum; a NaN in the window gives NaN. Which zero comes
// back from a window holding both 0.0 and -0.0 is not fixed here.
void min(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out);
void max(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out);
// Position of the first maximum (minimum) from the oldest value, or of the
// first NaN when the window holds one.
void argmax(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out);
void argmin(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out);
// Number of nonzero values (NaN counts as nonzero).
void count(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, std::int64_t* out);
// Rank of the newest value in its window over w, in a stable order with NaN
// above everything: equal older values rank below it.
void rank(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out);
void product(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out);
// Mean absolute deviation about the window mean; the outer mean is summed
// oldest to newest, as numpy reduces the transposed deviation matrix (pairwise
// when there is a single window).
void avedev(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out);
void zscore(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out);
// Biased skewness from raw moments, times `factor` when `adjust` is set.
void skew(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, bool adjust,
          double factor, double* out);
// Excess kurtosis; w >= 4.
void kurt(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out);

// a <= b, false when either is NaN, compared on the values' bits: compilers
// turn floating-point comparisons, islessequal included, into signalling ones
// when they vectorise them, and those raise "invalid" on NaN.
inline bool quiet_less_equal(double a, double b) {
    std::uint64_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    constexpr std::uint64_t kMagnitude = 0x7fffffffffffffffULL, kInf = 0x7ff0000000000000ULL;
    const std::uint64_t ma = ia & kMagnitude, mb = ib & kMagnitude;
    // keys in the order of the values, both zeros 0
    const std::int64_t sa = -static_cast<std::int64_t>(ia >> 63), sb = -static_cast<std::int64_t>(ib >> 63);
    const std::int64_t ka = (static_cast<std::int64_t>(ma) ^ sa) - sa, kb = (static_cast<std::int64_t>(mb) ^ sb) - sb;
    return (ma <= kInf) & (mb <= kInf) & (ka <= kb);
}

// A window's spread is rounding residue when its variance is at most
// 16 * w * eps times its mean square (the mean of x * x): correlation and
// regression give NaN there, as for an exactly flat window. A NaN variance is
// no residue, and the comparison raises no flag.
inline bool residue_spread(double var, double mean_square, double w) {
    return quiet_less_equal(var, 16.0 * w * std::numeric_limits<double>::epsilon() * mean_square);
}

// Two-series kernels: a and b hold len values each. Correlation is NaN where
// either series' spread is residue, regression where x's is (variance Sxx / w).
void covariance(ptrdiff_t w, const double* a, ptrdiff_t sa, const double* b, ptrdiff_t sb,
                ptrdiff_t len, double* out);
void correlation(ptrdiff_t w, const double* a, ptrdiff_t sa, const double* b, ptrdiff_t sb,
                 ptrdiff_t len, double* out);
// Least-squares slope of y on x.
void regression(ptrdiff_t w, const double* x, ptrdiff_t sx, const double* y, ptrdiff_t sy,
                ptrdiff_t len, double* out);

}  // namespace velmora::rolling
