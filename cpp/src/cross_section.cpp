#include "velmora/cross_section.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velmora/pairwise.hpp"

namespace velmora::cross_section {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

double group_mean(const double* x, std::ptrdiff_t stride, const std::ptrdiff_t* members,
                  std::ptrdiff_t m, double* scratch) noexcept {
    std::ptrdiff_t count = 0;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        const double v = x[members[i] * stride];
        const bool finite = std::isfinite(v);
        scratch[i] = finite ? v : 0.0;
        count += finite;
    }
    if (count == 0) return kNaN;
    return pairwise::sum(scratch, m, 1) / static_cast<double>(count);
}

void neutralize_row(const double* x, std::ptrdiff_t stride, const Groups& groups,
                    double* scratch, double* out, std::ptrdiff_t out_stride) noexcept {
    for (std::ptrdiff_t g = 0; g < groups.count; ++g) {
        const std::ptrdiff_t* members = groups.members + groups.offsets[g];
        const std::ptrdiff_t m = groups.offsets[g + 1] - groups.offsets[g];
        const double mean = group_mean(x, stride, members, m, scratch);
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            const double v = x[members[i] * stride];
            out[members[i] * out_stride] = std::isfinite(v) ? v - mean : kNaN;
        }
    }
}

void fill_row(const double* x, std::ptrdiff_t stride, const Groups& groups, double* scratch,
              double* out, std::ptrdiff_t out_stride) noexcept {
    for (std::ptrdiff_t g = 0; g < groups.count; ++g) {
        const std::ptrdiff_t* members = groups.members + groups.offsets[g];
        const std::ptrdiff_t m = groups.offsets[g + 1] - groups.offsets[g];
        const double mean = group_mean(x, stride, members, m, scratch);
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            const double v = x[members[i] * stride];
            out[members[i] * out_stride] = std::isfinite(v) ? v : mean;
        }
    }
}

void rank_row(const double* x, std::ptrdiff_t n, std::ptrdiff_t stride, RankMethod method,
              bool ascending, bool pct, double* out, std::ptrdiff_t out_stride,
              std::vector<RankItem>& items) {
    items.clear();
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double v = x[j * stride];
        if (std::isnan(v))
            out[j * out_stride] = kNaN;
        else
            items.push_back({v, j});
    }
    if (ascending)
        std::sort(items.begin(), items.end(),
                  [](const RankItem& a, const RankItem& b) { return a.value < b.value; });
    else
        std::sort(items.begin(), items.end(),
                  [](const RankItem& a, const RankItem& b) { return a.value > b.value; });
    const auto m = static_cast<std::ptrdiff_t>(items.size());
    // ties keep the column order, which only "first" can see
    if (method == RankMethod::first)
        for (std::ptrdiff_t lo = 0, hi; lo < m; lo = hi) {
            for (hi = lo + 1; hi < m && items[hi].value == items[lo].value;) ++hi;
            if (hi - lo > 1)
                std::sort(items.begin() + lo, items.begin() + hi,
                          [](const RankItem& a, const RankItem& b) { return a.column < b.column; });
        }
    std::ptrdiff_t groups = 0;
    for (std::ptrdiff_t lo = 0; lo < m;) {
        std::ptrdiff_t hi = lo + 1;
        const double v = items[lo].value;
        while (hi < m && items[hi].value == v) ++hi;
        ++groups;
        // positions lo + 1 .. hi; pandas sums them one by one as doubles (exact)
        double sum = 0.0;
        for (std::ptrdiff_t j = lo; j < hi; ++j) sum += static_cast<double>(j + 1);
        const double dups = static_cast<double>(hi - lo);
        for (std::ptrdiff_t j = lo; j < hi; ++j) {
            double r;
            switch (method) {
                case RankMethod::average: r = sum / dups; break;
                case RankMethod::min: r = static_cast<double>(lo + 1); break;
                case RankMethod::max: r = static_cast<double>(hi); break;
                case RankMethod::first: r = static_cast<double>(j + 1); break;
                default: r = static_cast<double>(groups); break;
            }
            out[items[j].column * out_stride] = r;
        }
        lo = hi;
    }
    if (pct) {
        const double total = static_cast<double>(method == RankMethod::dense ? groups : m);
        for (std::ptrdiff_t j = 0; j < m; ++j) out[items[j].column * out_stride] /= total;
    }
}

namespace {

constexpr std::ptrdiff_t kRows = 64;

// Normalises at most kRows rows, walking the columns outermost so that a
// block stored column after column is read in order.
bool normalise_tile(const Plane& x, Normalise how, double to, double* out, std::ptrdiff_t ors,
                    std::ptrdiff_t ocs) {
    const std::ptrdiff_t R = x.rows;
    double sum[kRows], count[kRows], centre[kRows], spread[kRows];
    for (std::ptrdiff_t t = 0; t < R; ++t) sum[t] = count[t] = 0.0;
    for (std::ptrdiff_t j = 0; j < x.cols; ++j) {
        const double* col = x.data + j * x.col_stride;
        for (std::ptrdiff_t t = 0; t < R; ++t) {
            const double v = col[t * x.row_stride];
            if (std::isfinite(v)) {
                sum[t] += how == Normalise::scale ? std::fabs(v) : v;
                count[t] += 1.0;
            }
        }
    }
    bool overflow = false;
    for (std::ptrdiff_t t = 0; t < R; ++t) {
        overflow |= !std::isfinite(sum[t]);
        centre[t] = count[t] > 0.0 ? sum[t] / count[t] : kNaN;
    }
    if (how == Normalise::zscore) {
        double squares[kRows];
        bool masked[kRows];
        for (std::ptrdiff_t t = 0; t < R; ++t) {
            squares[t] = 0.0;
            masked[t] = count[t] < static_cast<double>(x.cols);
        }
        // the deviations from a mean of fewer than two values are NaN
        for (std::ptrdiff_t j = 0; j < x.cols; ++j) {
            const double* col = x.data + j * x.col_stride;
            for (std::ptrdiff_t t = 0; t < R; ++t) {
                const double v = col[t * x.row_stride];
                if (count[t] > 1.0 && std::isfinite(v)) {
                    const double d = centre[t] - v;
                    squares[t] += d * d;
                }
            }
        }
        for (std::ptrdiff_t t = 0; t < R; ++t) {
            if (count[t] > 1.0) {
                // numpy squares the mean at the missing cells too before dropping them
                overflow |= !std::isfinite(squares[t]) ||
                            (masked[t] && !std::isfinite(centre[t] * centre[t]));
                spread[t] = std::sqrt(squares[t] / (count[t] - 1.0));
            } else {
                spread[t] = kNaN;
            }
        }
    }
    for (std::ptrdiff_t j = 0; j < x.cols; ++j) {
        const double* col = x.data + j * x.col_stride;
        double* o = out + j * ocs;
        switch (how) {
            case Normalise::scale:
                for (std::ptrdiff_t t = 0; t < R; ++t) o[t * ors] = col[t * x.row_stride] / sum[t] * to;
                break;
            case Normalise::demean:
                for (std::ptrdiff_t t = 0; t < R; ++t) o[t * ors] = col[t * x.row_stride] - centre[t];
                break;
            case Normalise::zscore:
                for (std::ptrdiff_t t = 0; t < R; ++t)
                    o[t * ors] = (col[t * x.row_stride] - centre[t]) / spread[t];
                break;
        }
    }
    return overflow;
}

}  // namespace

bool normalise_rows(const Plane& x, Normalise how, double to, double* out,
                    std::ptrdiff_t out_row_stride, std::ptrdiff_t out_col_stride) {
    bool overflow = false;
    for (std::ptrdiff_t t0 = 0; t0 < x.rows; t0 += kRows) {
        Plane tile = x;
        tile.data = x.data + t0 * x.row_stride;
        tile.rows = std::min(kRows, x.rows - t0);
        overflow |= normalise_tile(tile, how, to, out + t0 * out_row_stride, out_row_stride,
                                   out_col_stride);
    }
    return overflow;
}

namespace {

// numpy's lerp: a + (b - a) * t, from the far end when t >= 0.5.
double lerp(double a, double b, double t) {
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

}  // namespace

Cut quantile_row(const double* x, std::ptrdiff_t n, std::ptrdiff_t stride, const double* probs,
                 std::ptrdiff_t q, bool ascending, double* out, std::ptrdiff_t out_stride,
                 std::vector<double>& scratch) {
    scratch.clear();
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double v = x[j * stride];
        if (std::isnan(v)) continue;
        if (std::isinf(v)) return Cut::unsure;
        scratch.push_back(v);
    }
    const auto m = static_cast<std::ptrdiff_t>(scratch.size());
    std::sort(scratch.begin(), scratch.end());
    // edges behind the sorted values
    scratch.resize(static_cast<std::size_t>(m + q + 1));
    const double* sorted = scratch.data();
    double* edges = scratch.data() + m;
    bool coincide = m == 0;
    for (std::ptrdiff_t k = 0; k <= q && !coincide; ++k) {
        // numpy's virtual index (m - 1) * p; at or past the last value both
        // neighbours are the last value
        const double index = static_cast<double>(m - 1) * probs[k];
        double below = std::floor(index);
        std::ptrdiff_t lo = static_cast<std::ptrdiff_t>(below), hi = lo + 1;
        if (index >= static_cast<double>(m - 1)) {
            lo = hi = m - 1;
            below = -1.0;
        }
        const double edge = lerp(sorted[lo], sorted[hi], index - below);
        if (!std::isfinite(edge)) return Cut::unsure;
        edges[k] = edge;
    }
    // qcut refuses repeated edges; edges out of order (rounding between
    // nearly equal values) are left to qcut itself
    for (std::ptrdiff_t k = 1; k <= q && !coincide; ++k) {
        if (edges[k] < edges[k - 1]) return Cut::unsure;
        coincide = edges[k] == edges[k - 1];
    }
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double v = x[j * stride];
        double label = kNaN;
        if (!coincide && !std::isnan(v)) {
            // edges below v; the lowest edge belongs to the first group
            auto above = std::lower_bound(edges, edges + q + 1, v) - edges;
            if (v == edges[0]) above = 1;
            const double group = static_cast<double>(above);
            label = ascending ? group : static_cast<double>(q + 1) - group;
        }
        out[j * out_stride] = label;
    }
    return Cut::done;
}

}  // namespace velmora::cross_section
