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
    // ties keep the column order: the column breaks them
    if (ascending)
        std::sort(items.begin(), items.end(), [](const RankItem& a, const RankItem& b) {
            return a.value < b.value || (a.value == b.value && a.column < b.column);
        });
    else
        std::sort(items.begin(), items.end(), [](const RankItem& a, const RankItem& b) {
            return a.value > b.value || (a.value == b.value && a.column < b.column);
        });
    const auto m = static_cast<std::ptrdiff_t>(items.size());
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

}  // namespace velmora::cross_section
