#pragma once
// Statistics of the factor analysis: ranks, correlations, information
// coefficients, quantile groups, group returns and turnover.
//
// Means are numpy's (pairwise sum divided by the count) wherever a result is
// compared with numpy or scipy, so deviations from the mean match theirs bit
// for bit; the remaining reductions agree to rounding.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velmora::stats {

// Reusable buffers of the row kernels; one per thread.
using Keyed = std::vector<std::pair<double, std::ptrdiff_t>>;

struct Scratch {
    std::vector<double> x, y, rx, ry;
    Keyed order;
    void reserve(std::ptrdiff_t n);
};

// 1-based average ranks of the n values x[0], x[stride], ... (ties share the
// mean of their positions); a NaN value gets a NaN rank and counts for nothing.
void average_rank(const double* x, std::ptrdiff_t n, std::ptrdiff_t stride, double* out,
                  Scratch& scratch);

// average_rank of every row of a C-ordered T x N array, rows in parallel.
void average_rank_rows(const double* x, std::ptrdiff_t T, std::ptrdiff_t N, double* out);

// Average ranks of m values without NaN, written to out[0..m).
void average_rank_dense(const double* x, std::ptrdiff_t m, double* out, Keyed& order);

// Pearson correlation of m pairs without NaN; NaN for m < 2 or a constant
// input. Two pairs give exactly -1 or 1.
double pearson_dense(const double* x, const double* y, std::ptrdiff_t m);

// Spearman correlation of m pairs without NaN: the correlation of their
// average ranks; NaN for m < 2 or a constant input.
double spearman_dense(const double* x, const double* y, std::ptrdiff_t m, Scratch& scratch);

struct Correlation {
    double r;
    std::ptrdiff_t pairs;  // pairs where neither value is NaN
};

// Correlation of the pairs of two strided series where neither value is NaN.
Correlation correlate(const double* x, std::ptrdiff_t xs, const double* y, std::ptrdiff_t ys,
                      std::ptrdiff_t n, bool rank, Scratch& scratch);

// Per-date correlation of factor rows with each return field.
// factor: T x N (row stride fs), returns: P fields of T x N each (C order).
// r and pairs: T x P.
void ic_table(const double* factor, std::ptrdiff_t T, std::ptrdiff_t N, const double* returns,
              std::ptrdiff_t P, bool rank, double* r, std::int64_t* pairs);

// IC at the lags 1 .. max_decay - 1: for lag d and date t < T - d the
// instruments with a factor value on t and every field present on t + d are
// correlated (returns first); one such instrument gives 0.
// r: (max_decay - 1) x T x P, kept: (max_decay - 1) x T (1 when at least
// one instrument took part).
void ic_decay(const double* factor, std::ptrdiff_t T, std::ptrdiff_t N, const double* returns,
              std::ptrdiff_t P, std::ptrdiff_t max_decay, bool rank, double* r,
              std::uint8_t* kept);

// Quantile groups of the first-come ranks of each row (ties ranked in column
// order; `ascending` false ranks the largest value first), cut as
// quantile_codes_row cuts the ranks 1 .. m. codes: T x N, -1 for NaN.
void first_rank_quantile_codes(const double* values, std::ptrdiff_t T, std::ptrdiff_t N,
                               bool ascending, const double* probs, std::ptrdiff_t q,
                               std::int32_t* codes);

// Group of each value of a row: the values are cut at the linearly
// interpolated quantiles `probs` (q + 1 of them, numpy's linspace) of the
// row's values, the lowest edge lowered by 1, groups closed on the right.
// codes[j] is the 0-based group, -1 for NaN.
void quantile_codes_row(const double* x, std::ptrdiff_t n, const double* probs, std::ptrdiff_t q,
                        std::int32_t* codes, std::vector<double>& sorted);

// Daily returns of the groups under the staggered rebalancing of one holding
// period: offset lv (1 .. period) forms its groups on the rows lv, lv +
// period, ... from `codes` and holds each instrument's growth cum[t] /
// prev[r] since the rebalancing row r. out: period x q x T, NaN where a
// group has no daily return.
void group_period_returns(const std::int32_t* codes, const double* cum, const double* prev,
                          std::ptrdiff_t T, std::ptrdiff_t N, std::ptrdiff_t q,
                          std::ptrdiff_t period, double* out);

// Share of new members of each group under the same schedule: on a
// rebalancing row the members that were not in the group on its previous
// date with members, 0 inside a block, NaN on a date without members.
// out: period x q x T.
void group_turnover(const std::int32_t* codes, std::ptrdiff_t T, std::ptrdiff_t N,
                    std::ptrdiff_t q, std::ptrdiff_t period, double* out);

// Daily returns of the factor-weighted portfolios of one holding period:
// offset lv (1 .. period) takes the weights of the rows lv, lv + period, ...
// and holds them, each instrument keeping its last known weight and base
// level; the day's return is the change of 1 + sum(weight * (cum / base - 1)),
// and on a rebalancing row that sum itself. out: period x T, NaN on row 0.
void factor_period_returns(const double* weights, const double* cum, const double* base,
                           std::ptrdiff_t T, std::ptrdiff_t N, std::ptrdiff_t period, double* out);

}  // namespace velmora::stats
