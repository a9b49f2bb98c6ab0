#pragma once
// Group kernels over one date of a dates x instruments frame.
//
// A group mean is numpy's nanmean over the group's values of the date, taken
// in column order: missing and infinite values count as 0.0 in numpy's
// pairwise sum and are left out of the count, and the sum is divided by the
// count. Results therefore match numpy bit for bit.
#include <cstddef>
#include <vector>

namespace velmora::cross_section {

// Groups in compressed form: the members of group g are the column positions
// members[offsets[g]] .. members[offsets[g + 1] - 1], in column order.
struct Groups {
    const std::ptrdiff_t* offsets;
    const std::ptrdiff_t* members;
    std::ptrdiff_t count;
};

// Mean of the finite values among `m` members of the row `x` (stride in
// elements); NaN when none is finite. `scratch` holds at least m doubles.
double group_mean(const double* x, std::ptrdiff_t stride, const std::ptrdiff_t* members,
                  std::ptrdiff_t m, double* scratch) noexcept;

// out[j] = x[j] - mean of j's group; a missing or infinite x[j] gives NaN.
void neutralize_row(const double* x, std::ptrdiff_t stride, const Groups& groups,
                    double* scratch, double* out, std::ptrdiff_t out_stride) noexcept;

// out[j] = x[j] where finite, else the mean of j's group (NaN when the group
// has no finite value on this date).
void fill_row(const double* x, std::ptrdiff_t stride, const Groups& groups, double* scratch,
              double* out, std::ptrdiff_t out_stride) noexcept;

// Ranks of one date's values as pandas ranks a row (method average, min, max,
// first or dense; NaN ranked as NaN and not counted), optionally divided by
// the count of values (by the number of distinct values for dense). Ties are
// equal values; "first" keeps the column order among ties in either direction.
enum class RankMethod { average, min, max, first, dense };

struct RankItem {
    double value;
    std::ptrdiff_t column;
};

void rank_row(const double* x, std::ptrdiff_t n, std::ptrdiff_t stride, RankMethod method,
              bool ascending, bool pct, double* out, std::ptrdiff_t out_stride,
              std::vector<RankItem>& items);

}  // namespace velmora::cross_section
