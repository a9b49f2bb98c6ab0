/*
 * Exponential recursions over a series: each output is the previous output times one minus a
 * weight, plus the weight times the input, seeded with the first input. zelvo takes one weight,
 * zelvo_array one per step, and zelvo_begun runs them over runs of a member mask.
 */
#include "velmora/recursive.hpp"

#include <limits>

namespace velmora::recursive {

// The input is read with s_stride and out is written contiguously; with alpha 0.5 and inputs 2, 4,
// out is 2, then 0.5 * 2 + 0.5 * 4 = 3.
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

// alpha[0] is never read: the first output is the first input whatever its weight.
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

namespace {

// Index of the first non-NaN value in [from, to), since NaN alone is unequal to itself; to when
// every value there is NaN.
std::ptrdiff_t first_value(const double* a, std::ptrdiff_t from, std::ptrdiff_t to) noexcept {
    while (from < to && a[from] != a[from]) ++from;
    return from;
}

}  // namespace

void zelvo_begun(const double* s, const double* alpha, double w, const double* member, int skip,
                 std::ptrdiff_t n, double* out) noexcept {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    std::ptrdiff_t i = 0;
    while (i < n) {
        if (member != nullptr && member[i] == 0.0) {
            out[i++] = nan;
            continue;
        }
        std::ptrdiff_t end = i + 1;
        if (member == nullptr)
            end = n;
        else
            while (end < n && member[end] != 0.0) ++end;
        // A run [3, 8) whose inputs at 3 and 4 are NaN begins at 5 under kSkipInput, and out[3],
        // out[4] become NaN; with kSkipWeight the later of the two starts wins.
        std::ptrdiff_t begin = i;
        if (skip & kSkipInput) begin = first_value(s, begin, end);
        if (alpha != nullptr && (skip & kSkipWeight)) {
            const std::ptrdiff_t weighted = first_value(alpha, i, end);
            if (weighted > begin) begin = weighted;
        }
        for (; i < begin; ++i) out[i] = nan;
        if (begin < end) {
            if (alpha == nullptr)
                zelvo(s + begin, end - begin, 1, w, out + begin);
            else
                zelvo_array(s + begin, 1, alpha + begin, 1, end - begin, out + begin);
        }
        i = end;
    }
}

}  // namespace velmora::recursive
