/*
 * Correlates one cross-section of factor values with each instrument's compounded return from row
 * 0 through each later row t of a row-major k-by-n return block, writing k-1 results. Instruments
 * whose factor is NaN are dropped first. The correlation is Pearson on the signed factor, or on
 * average ranks of both sides when rank is set. Scratch supplies the buffers and the rank order
 * reused for every horizon.
 */
#include "velmora/one_call.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace velmora::one_call {

void decay_ics(const double* fs, std::ptrdiff_t n, const double* block, std::ptrdiff_t k,
               bool rank, double sign, double* out, stats::Scratch& scratch) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::ptrdiff_t> cols;
    cols.reserve(static_cast<std::size_t>(n));
    for (std::ptrdiff_t j = 0; j < n; ++j)
        if (!std::isnan(fs[j])) cols.push_back(j);
    const auto m = static_cast<std::ptrdiff_t>(cols.size());
    // Fewer than two instruments leave nothing to correlate: an empty cross-section writes 0 per
    // horizon and a single instrument writes NaN; nothing is written when k is 1 or less.
    if (m < 2) {
        for (std::ptrdiff_t t = 1; t < k; ++t) out[t - 1] = m == 0 ? 0.0 : kNaN;
        return;
    }
    scratch.reserve(m);
    double* x = scratch.x.data();
    double* rx = scratch.rx.data();
    double* y = scratch.y.data();
    double* ry = scratch.ry.data();
    for (std::ptrdiff_t i = 0; i < m; ++i) x[i] = fs[cols[static_cast<std::size_t>(i)]] * sign;
    if (rank) stats::average_rank_dense(x, m, rx, scratch.order);
    const double* fx = rank ? rx : x;

    // running products of 1 + r per instrument, as a cumulative product skipping NaN
    std::vector<double> growth(static_cast<std::size_t>(m), 1.0);
    // Row 0 seeds the product, so horizon t covers rows 0 to t: returns 0.1 then 0.2 give growth
    // 1.32 and y 0.32 at t of 1. A NaN leaves growth unchanged but makes that whole horizon NaN.
    for (std::ptrdiff_t i = 0; i < m && k > 0; ++i) {
        const double v = block[cols[static_cast<std::size_t>(i)]];
        if (!std::isnan(v)) growth[static_cast<std::size_t>(i)] = v + 1.0;
    }
    for (std::ptrdiff_t t = 1; t < k; ++t) {
        const double* row = block + t * n;
        bool missing = false;
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            const double v = row[cols[static_cast<std::size_t>(i)]];
            double& g = growth[static_cast<std::size_t>(i)];
            if (std::isnan(v)) {
                y[i] = kNaN;
                missing = true;
            } else {
                g = g * (v + 1.0);
                y[i] = g - 1.0;
            }
        }
        if (missing) {
            out[t - 1] = kNaN;
            continue;
        }
        if (rank) {
            stats::average_rank_dense(y, m, ry, scratch.order);
            out[t - 1] = stats::pearson_dense(fx, ry, m);
        } else {
            out[t - 1] = stats::pearson_dense(fx, y, m);
        }
    }
}

}  // namespace velmora::one_call
