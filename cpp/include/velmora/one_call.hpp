#pragma once
// Per-date kernels of the one-call factor analysis.
#include <cstddef>

#include "velmora/stats.hpp"

namespace velmora::one_call {

// IC decay of one date. fs: the date's n factor values; block: k rows of n
// returns (C order), row t the return of the t-th period from the date on.
// Each column is compounded down the rows, a missing return left missing and
// passed over (1 + r multiplied in order, then 1 subtracted). For t = 1 ..
// k - 1, out[t - 1] is the correlation of sign * fs with the compounded row t
// over the instruments with a factor value: Pearson, or Pearson of average
// ranks when `rank`; the factor is ranked once. No factor value gives 0, one
// gives NaN, a missing compounded return among them gives NaN.
void decay_ics(const double* fs, std::ptrdiff_t n, const double* block, std::ptrdiff_t k,
               bool rank, double sign, double* out, stats::Scratch& scratch);

}  // namespace velmora::one_call
