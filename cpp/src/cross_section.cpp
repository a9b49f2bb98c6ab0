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
              std::vector<std::ptrdiff_t>& order) {
    order.clear();
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        if (std::isnan(x[j * stride]))
            out[j * out_stride] = kNaN;
        else
            order.push_back(j);
    }
    if (ascending)
        std::stable_sort(order.begin(), order.end(),
                         [&](std::ptrdiff_t a, std::ptrdiff_t b) { return x[a * stride] < x[b * stride]; });
    else
        std::stable_sort(order.begin(), order.end(),
                         [&](std::ptrdiff_t a, std::ptrdiff_t b) { return x[a * stride] > x[b * stride]; });
    const auto m = static_cast<std::ptrdiff_t>(order.size());
    std::ptrdiff_t groups = 0;
    for (std::ptrdiff_t lo = 0; lo < m;) {
        std::ptrdiff_t hi = lo + 1;
        const double v = x[order[lo] * stride];
        while (hi < m && x[order[hi] * stride] == v) ++hi;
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
            out[order[j] * out_stride] = r;
        }
        lo = hi;
    }
    if (pct) {
        const double total = static_cast<double>(method == RankMethod::dense ? groups : m);
        for (std::ptrdiff_t j = 0; j < m; ++j) out[order[j] * out_stride] /= total;
    }
}

}  // namespace velmora::cross_section
