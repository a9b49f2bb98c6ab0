#pragma once
// Group kernels over one date of a dates x instruments frame.
//
// A group mean is numpy's nanmean over the group's values of the date, taken
// in column order: missing and infinite values count as 0.0 in numpy's
// pairwise sum and are left out of the count, and the sum is divided by the
// count. Results therefore match numpy bit for bit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "velmora/views.hpp"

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

// Ranks of each date's values as pandas ranks a row (method average, min,
// max, first or dense; NaN ranked as NaN and not counted), optionally divided
// by the count of values (by the number of distinct values for dense). Ties
// are equal values (-0.0 equals 0.0); "first" keeps the column order among
// ties in either direction. Columns are numbered with 32 bits.
enum class RankMethod { average, min, max, first, dense };

// Buffers a worker keeps from one call to the next.
struct RankScratch {
    std::vector<std::uint64_t> keys, spare_keys;
    std::vector<std::uint32_t> columns, spare_columns;
    std::vector<double> ranks;
};

// Ranks the rows of `x` into `out` (same extents, own strides), a few dates
// at a time through contiguous buffers.
void rank_rows(const Plane& x, RankMethod method, bool ascending, bool pct, double* out,
               std::ptrdiff_t out_row_stride, std::ptrdiff_t out_col_stride, RankScratch& scratch);

// Row normalisation of dates as pandas computes it on a frame held as one
// float64 block stored instrument after instrument: a date's statistics skip
// missing and infinite values, sums run in column order from 0.0 (numpy's
// reduction across the block's rows), the mean divides the sum by the count,
// the standard deviation is two-pass with ddof 1.
//   scale   x / (sum of |finite|) * to
//   demean  x - mean
//   zscore  (x - mean) / std
enum class Normalise { scale, demean, zscore };

// Normalises the rows of `x` into `out` (same extents, own strides). Returns
// true when a statistic overflowed, where numpy would have warned.
bool normalise_rows(const Plane& x, Normalise how, double to, double* out,
                    std::ptrdiff_t out_row_stride, std::ptrdiff_t out_col_stride);

// Quantile groups of one date as pandas' qcut labels them with 1 .. q: edges
// interpolated linearly (numpy's lerp) at the probabilities `probs` (q + 1
// of them) between the sorted values; a value is in group k when edge k-1 <
// value <= edge k, the lowest edge included. out[j] is the label (reversed
// when `ascending` is false), NaN for a missing value, the whole row NaN
// when the row holds no value or two edges coincide.
enum class Cut : std::uint8_t { done, unsure };

// Returns unsure, writing nothing, for a row qcut may treat otherwise: an
// infinite value, or an edge that overflowed.
Cut quantile_row(const double* x, std::ptrdiff_t n, std::ptrdiff_t stride, const double* probs,
                 std::ptrdiff_t q, bool ascending, double* out, std::ptrdiff_t out_stride,
                 std::vector<double>& scratch);

}  // namespace velmora::cross_section
