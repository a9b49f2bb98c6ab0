#include "velmora/winsorize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "velmora/parallel.hpp"

namespace velmora::winsorize {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

double median_in_place(double* v, std::ptrdiff_t n, bool doubled_odd) noexcept {
    if (n == 0) return kNaN;
    const std::ptrdiff_t h = n / 2;
    std::nth_element(v, v + h, v + n);
    const double high = v[h];
    if (n % 2 == 1) return doubled_odd ? (0.0 + (high + high)) / 2.0 : 0.0 + high;
    const double low = *std::max_element(v, v + h);
    return (0.0 + (low + high)) / 2.0;
}

double nan_median(const double* x, std::ptrdiff_t n, std::ptrdiff_t stride, double* scratch,
                  bool doubled_odd) noexcept {
    std::ptrdiff_t m = 0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double v = x[j * stride];
        if (!std::isnan(v)) scratch[m++] = v;
    }
    return median_in_place(scratch, m, doubled_odd);
}

void batch_mad(const Plane& df, double k, bool doubled_odd, bool sorted_bounds, double* out) {
    const std::ptrdiff_t cols = df.cols;
    parallel::for_each(df.rows, df.rows * cols * 4, [&](std::ptrdiff_t i) {
        thread_local std::vector<double> scratch;
        if (static_cast<std::ptrdiff_t>(scratch.size()) < cols)
            scratch.resize(static_cast<std::size_t>(cols));
        const double* x = df.data + i * df.row_stride;
        const std::ptrdiff_t s = df.col_stride;
        const double median = nan_median(x, cols, s, scratch.data(), doubled_odd);
        std::ptrdiff_t m = 0;
        for (std::ptrdiff_t j = 0; j < cols; ++j) {
            const double d = std::fabs(x[j * s] - median);
            if (!std::isnan(d)) scratch[m++] = d;
        }
        const double mad = median_in_place(scratch.data(), m, doubled_odd);
        double lower = median - mad * k;
        double upper = median + mad * k;
        if (sorted_bounds && !std::isnan(lower) && !std::isnan(upper)) {
            // Python's min and max: the first argument wins a tie
            const double lo = upper < lower ? upper : lower;
            const double hi = upper > lower ? upper : lower;
            lower = lo;
            upper = hi;
        }
        // pandas clips the lower bound first and the upper second, both tested on
        // the original value; a NaN bound is no bound.
        const double lower_test = std::isnan(lower) ? -kInf : lower;
        const double upper_test = std::isnan(upper) ? kInf : upper;
        double* o = out + i * cols;
        for (std::ptrdiff_t j = 0; j < cols; ++j) {
            const double v = x[j * s];
            double r = v;
            if (!std::isnan(v)) {
                if (!(v >= lower_test)) r = lower;
                if (!(v <= upper_test)) r = upper;
            }
            o[j] = r;
        }
    });
}

}  // namespace velmora::winsorize
