#include "velmora/cross_section.hpp"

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

}  // namespace velmora::cross_section
