#pragma once
// Winsorization statistics, bit for bit numpy's: a median is numpy's mean of
// the middle order statistic(s), that is 0.0 + (a + b) divided by 2 for an
// even count and 0.0 + v for an odd one. numpy's masked median, which pandas
// takes for rows narrower than 600 values, sums an odd count's middle value
// twice and halves it (`doubled_odd`); the two differ only beyond 8.9e307.
#include <cstddef>

#include "velmora/views.hpp"

namespace velmora::winsorize {

// Median of the first n values of `scratch` (no NaN among them), reordering
// them; NaN when n is 0.
double median_in_place(double* scratch, std::ptrdiff_t n, bool doubled_odd) noexcept;

// Median of the non-NaN values among n values `stride` apart; `scratch` holds n doubles.
double nan_median(const double* x, std::ptrdiff_t n, std::ptrdiff_t stride, double* scratch,
                  bool doubled_odd) noexcept;

// out = each row of `df` clipped to its median -/+ k times the median of the
// absolute deviations from it; NaN stays NaN and a NaN bound clips nothing.
// With `sorted_bounds` a lower bound above the upper one swaps with it (as
// pandas does for scalar bounds, not for per-row ones).
// Rows run in parallel; out is rows x cols with the given strides (in elements).
void batch_mad(const Plane& df, double k, bool doubled_odd, bool sorted_bounds, double* out,
               std::ptrdiff_t out_row_stride, std::ptrdiff_t out_col_stride);

}  // namespace velmora::winsorize
