#include "velmora/recursive.hpp"

namespace velmora::recursive {

void zelvo(const double* s, std::ptrdiff_t n, std::ptrdiff_t s_stride, double alpha,
           double* out) noexcept {
    if (n <= 0) return;
    out[0] = s[0];
    const double m = 1.0 - alpha;
    double prev = out[0];
    for (std::ptrdiff_t i = 1; i < n; ++i) {
        const double a = m * prev;
        const double b = alpha * s[i * s_stride];
        prev = a + b;
        out[i] = prev;
    }
}

void zelvo_array(const double* s, std::ptrdiff_t s_stride, const double* alpha,
                 std::ptrdiff_t alpha_stride, std::ptrdiff_t n, double* out) noexcept {
    if (n <= 0) return;
    out[0] = s[0];
    double prev = out[0];
    for (std::ptrdiff_t i = 1; i < n; ++i) {
        const double w = alpha[i * alpha_stride];
        const double a = (1.0 - w) * prev;
        const double b = w * s[i * s_stride];
        prev = a + b;
        out[i] = prev;
    }
}

}  // namespace velmora::recursive
