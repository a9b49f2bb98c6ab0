#pragma once
// numpy's summation order, reproduced so that sums and means match numpy bit
// for bit: below 8 elements a plain loop, up to 128 eight interleaved
// accumulators combined as a tree, above that the halves summed recursively.
#include <cstddef>

namespace velmora::pairwise {

// Sum of n doubles starting at `a`, `stride` elements apart (may be negative).
inline double pairwise_sum(const double* a, std::ptrdiff_t n, std::ptrdiff_t stride) noexcept {
    constexpr std::ptrdiff_t block = 128;
    if (n < 8) {
        double res = 0.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) res += a[i * stride];
        return res;
    }
    if (n <= block) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j * stride];
        std::ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[(i + j) * stride];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i * stride];
        return res;
    }
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

// np.add.reduce: the identity 0.0 plus the pairwise sum (turns -0.0 into 0.0).
inline double sum(const double* a, std::ptrdiff_t n, std::ptrdiff_t stride = 1) noexcept {
    return 0.0 + pairwise_sum(a, n, stride);
}

}  // namespace velmora::pairwise
