/*
 * Computes cross-sectional statistics over row-major T×N panels: NaN-aware average ranks, Pearson
 * and Spearman correlations of pairwise-complete values, per-date correlation tables and their
 * decay over lags, quantile group codes, and per-offset group returns, group turnover and factor
 * portfolio returns. Row work is split into chunks and handed to parallel::for_each through the
 * local parallel_for helper. Each chunk builds its own Scratch or buffers, so workers write only
 * to disjoint output slices. correlate compacts the valid pairs into Scratch and then calls
 * pearson_dense or spearman_dense. The period functions write one block per rebalancing offset o,
 * which rebalances on dates o+1, o+1+period, and so on.
 */
#include "velmora/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velmora/pairwise.hpp"
#include "velmora/parallel.hpp"

namespace velmora::stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs body(begin, end) over [0, n) in chunks of `chunk` items on the shared
// pool; `work` is a rough count of elementary steps (small loops run inline).
template <class Body>
void parallel_for(std::ptrdiff_t n, std::ptrdiff_t chunk, std::ptrdiff_t work, Body body) {
    // Rounds up, so n = 35 with chunk 16 gives 3 chunks, the last clamped to [32, 35); n = 0 gives
    // no chunks and body never runs.
    const std::ptrdiff_t chunks = (n + chunk - 1) / chunk;
    parallel::for_each(chunks, work, [&](std::ptrdiff_t c) {
        body(c * chunk, std::min(n, (c + 1) * chunk));
    });
}

// Uses !(a == b), so a NaN anywhere makes the row non-constant; m of 0 or 1 counts as constant.
bool constant(const double* x, std::ptrdiff_t m) {
    for (std::ptrdiff_t i = 1; i < m; ++i)
        if (!(x[i] == x[0])) return false;
    return true;
}

// Divides by m, so m must be positive; every caller here reaches it only with m of at least 2.
double mean(const double* x, std::ptrdiff_t m) {
    return pairwise::sum(x, m) / static_cast<double>(m);
}

}  // namespace

// Resizes rather than reserves, so each buffer holds n usable elements and can shrink; correlate
// calls it only when the buffers are smaller than n.
void Scratch::reserve(std::ptrdiff_t n) {
    const auto size = static_cast<std::size_t>(n);
    x.resize(size);
    y.resize(size);
    rx.resize(size);
    ry.resize(size);
    order.resize(size);
}

// Sorts (value, index) pairs by value and writes each rank back at the original index; out needs m
// entries. The unstable sort is harmless because tied values share one rank. NaN breaks the
// ordering, so callers strip it first.
void average_rank_dense(const double* x, std::ptrdiff_t m, double* out, Keyed& order) {
    order.resize(static_cast<std::size_t>(m));
    for (std::ptrdiff_t i = 0; i < m; ++i) order[static_cast<std::size_t>(i)] = {x[i], i};
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Example: {30, 10, 30, 20} sorts to 10, 20, 30, 30; the run i=2..j=3 gets (2+3+2)/2 = 3.5, so
    // out = {3.5, 1, 3.5, 2}.
    std::ptrdiff_t i = 0;
    while (i < m) {
        std::ptrdiff_t j = i;
        const double v = order[static_cast<std::size_t>(i)].first;
        while (j + 1 < m && order[static_cast<std::size_t>(j + 1)].first == v) ++j;
        // positions i+1 .. j+1 share their mean, a whole or half number
        const double rank = static_cast<double>(i + j + 2) / 2.0;
        for (std::ptrdiff_t k = i; k <= j; ++k) out[order[static_cast<std::size_t>(k)].second] = rank;
        i = j + 1;
    }
}

// Gathers the strided non-NaN values densely, ranks them, then scatters the ranks back. k advances
// only on non-NaN positions, in the same order as the gather. Example: {5, NaN, 2} gives {2, NaN,
// 1}.
void average_rank(const double* x, std::ptrdiff_t n, std::ptrdiff_t stride, double* out,
                  Scratch& scratch) {
    scratch.x.resize(static_cast<std::size_t>(n));
    scratch.rx.resize(static_cast<std::size_t>(n));
    std::ptrdiff_t m = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = x[i * stride];
        if (!std::isnan(v)) scratch.x[static_cast<std::size_t>(m++)] = v;
    }
    average_rank_dense(scratch.x.data(), m, scratch.rx.data(), scratch.order);
    std::ptrdiff_t k = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i)
        out[i] = std::isnan(x[i * stride]) ? kNaN : scratch.rx[static_cast<std::size_t>(k++)];
}

// Ranks each row of the contiguous T×N block independently; each chunk owns its Scratch.
void average_rank_rows(const double* x, std::ptrdiff_t T, std::ptrdiff_t N, double* out) {
    parallel_for(T, 16, T * N * 8, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        Scratch scratch;
        for (std::ptrdiff_t t = begin; t < end; ++t) average_rank(x + t * N, N, 1, out + t * N, scratch);
    });
}

// Fewer than two pairs or a constant side gives NaN. That early exit also keeps xmax and ymax
// nonzero for the divisions below.
double pearson_dense(const double* x, const double* y, std::ptrdiff_t m) {
    if (m < 2 || constant(x, m) || constant(y, m)) return kNaN;
    const double xmean = mean(x, m);
    const double ymean = mean(y, m);
    double xmax = 0.0, ymax = 0.0;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        xmax = std::max(xmax, std::fabs(x[i] - xmean));
        ymax = std::max(ymax, std::fabs(y[i] - ymean));
    }
    // deviations scaled by their largest magnitude keep the norms from overflowing
    double sx = 0.0, sy = 0.0;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        const double a = (x[i] - xmean) / xmax;
        const double b = (y[i] - ymean) / ymax;
        sx += a * a;
        sy += b * b;
    }
    // xmax * sqrt(sum of (dev/xmax)^2) equals the Euclidean norm of the deviations without
    // squaring large values directly.
    const double normx = xmax * std::sqrt(sx);
    const double normy = ymax * std::sqrt(sy);
    double r = 0.0;
    // r is the cosine of the two centred vectors. Rounding can push it slightly past ±1, hence the
    // clamp below.
    for (std::ptrdiff_t i = 0; i < m; ++i) r += ((x[i] - xmean) / normx) * ((y[i] - ymean) / normy);
    if (std::isnan(r)) return r;
    // two pairs give exactly -1 or 1, as scipy promises
    return m == 2 ? std::round(r) : std::clamp(r, -1.0, 1.0);
}

namespace {

// Correlation of two rank vectors as numpy's correlation matrix computes it:
// covariances scaled by 1 / (m - 1), then divided by each standard deviation.
double rank_correlation(const double* rx, const double* ry, std::ptrdiff_t m) {
    // Needs m of at least 2, or fact divides by zero. A side with zero variance gives 0/0, which
    // is returned as NaN. Example: ranks {1,2,3} against {3,2,1} give sxy = -2 and sxx = syy = 2,
    // so r = -1.
    const double xmean = mean(rx, m);
    const double ymean = mean(ry, m);
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        const double a = rx[i] - xmean;
        const double b = ry[i] - ymean;
        sxx += a * a;
        syy += b * b;
        sxy += a * b;
    }
    const double fact = 1.0 / static_cast<double>(m - 1);
    // spearman_dense and the rank path of ic_decay both reach this one expression, so equal ranks
    // give equal results on either path.
    const double r = sxy * fact / std::sqrt(syy * fact) / std::sqrt(sxx * fact);
    if (std::isnan(r)) return r;
    return std::clamp(r, -1.0, 1.0);
}

// Positions of the non-NaN values of a row, in ascending order of value.
std::ptrdiff_t sorted_positions(const double* x, std::ptrdiff_t n, std::int32_t* order) {
    // order must hold n slots and column indices must fit in int32. NaNs are dropped before
    // sorting because they would break the comparator; the count of non-NaN values is returned.
    std::ptrdiff_t m = 0;
    for (std::ptrdiff_t j = 0; j < n; ++j)
        if (!std::isnan(x[j])) order[m++] = static_cast<std::int32_t>(j);
    std::sort(order, order + m, [x](std::int32_t a, std::int32_t b) { return x[a] < x[b]; });
    return m;
}

// Average ranks among the members marked in `valid`, read off a row's sorted
// positions without sorting again: rank[j] for every valid j. Returns whether
// the valid values are all equal.
bool ranks_of_subset(const double* x, const std::int32_t* order, std::ptrdiff_t count,
                     const std::uint8_t* valid, std::vector<std::int32_t>& members, double* rank) {
    // Filters the presorted positions, so members stay in ascending value order without a new
    // sort. rank is indexed by column, and only valid columns are written. Example: valid values
    // 7, 3, 7 become members ordered 3, 7, 7 with ranks 1, 2.5, 2.5.
    members.clear();
    for (std::ptrdiff_t k = 0; k < count; ++k)
        if (valid[order[k]]) members.push_back(order[k]);
    const auto m = static_cast<std::ptrdiff_t>(members.size());
    std::ptrdiff_t i = 0;
    bool single = true;
    while (i < m) {
        std::ptrdiff_t j = i;
        const double v = x[members[static_cast<std::size_t>(i)]];
        while (j + 1 < m && x[members[static_cast<std::size_t>(j + 1)]] == v) ++j;
        // Reaching a second run means at least two distinct values. An empty subset therefore also
        // reports true.
        if (i > 0) single = false;
        const double r = static_cast<double>(i + j + 2) / 2.0;
        for (std::ptrdiff_t k = i; k <= j; ++k) rank[members[static_cast<std::size_t>(k)]] = r;
        i = j + 1;
    }
    return single;
}

}  // namespace

// Both rank calls reuse scratch.order, which average_rank_dense rebuilds each time; rx and ry are
// sized to m before being written.
double spearman_dense(const double* x, const double* y, std::ptrdiff_t m, Scratch& scratch) {
    if (m < 2 || constant(x, m) || constant(y, m)) return kNaN;
    scratch.rx.resize(static_cast<std::size_t>(m));
    scratch.ry.resize(static_cast<std::size_t>(m));
    average_rank_dense(x, m, scratch.rx.data(), scratch.order);
    average_rank_dense(y, m, scratch.ry.data(), scratch.order);
    return rank_correlation(scratch.rx.data(), scratch.ry.data(), m);
}

// Reads x and y with their own strides and keeps only positions where both are non-NaN, compacted
// into scratch. The buffers grow first because they are written by index. The pair count is
// returned even when r is NaN.
Correlation correlate(const double* x, std::ptrdiff_t xs, const double* y, std::ptrdiff_t ys,
                      std::ptrdiff_t n, bool rank, Scratch& scratch) {
    if (static_cast<std::ptrdiff_t>(scratch.x.size()) < n) scratch.reserve(n);
    std::ptrdiff_t m = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double a = x[i * xs];
        const double b = y[i * ys];
        if (std::isnan(a) || std::isnan(b)) continue;
        scratch.x[static_cast<std::size_t>(m)] = a;
        scratch.y[static_cast<std::size_t>(m)] = b;
        ++m;
    }
    const double r = rank ? spearman_dense(scratch.x.data(), scratch.y.data(), m, scratch)
                          : pearson_dense(scratch.x.data(), scratch.y.data(), m);
    return {r, m};
}

// factor is T×N and returns holds P stacked T×N blocks, row p*T+t. r and pairs are T×P row-major.
void ic_table(const double* factor, std::ptrdiff_t T, std::ptrdiff_t N, const double* returns,
              std::ptrdiff_t P, bool rank, double* r, std::int64_t* pairs) {
    parallel_for(T, 16, T * N * 8, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        Scratch scratch;
        scratch.reserve(N);
        for (std::ptrdiff_t t = begin; t < end; ++t)
            for (std::ptrdiff_t p = 0; p < P; ++p) {
                const Correlation c = correlate(factor + t * N, 1, returns + (p * T + t) * N, 1, N,
                                                rank, scratch);
                r[t * P + p] = c.r;
                pairs[t * P + p] = c.pairs;
            }
    });
}

// Each job is a (lag, date) pair with job = (d-1)*T + t for lags d = 1 … max_decay-1. max_decay of
// 1 or less leaves r and kept untouched. r holds jobs×P values.
void ic_decay(const double* factor, std::ptrdiff_t T, std::ptrdiff_t N, const double* returns,
              std::ptrdiff_t P, std::ptrdiff_t max_decay, bool rank, double* r,
              std::uint8_t* kept) {
    const std::ptrdiff_t lags = std::max<std::ptrdiff_t>(0, max_decay - 1);
    const std::ptrdiff_t jobs = lags * T;
    if (jobs == 0) return;
    // Rank correlations: every row is sorted once; a lag's ranks are read off
    // the sorted rows for the instruments that take part.
    std::vector<std::int32_t> order, count;
    if (rank) {
        // The first T rows are factor rows and the next P*T are returns rows in p*T+t order, so
        // row T + p*T + t' is returns block p on date t'.
        const std::ptrdiff_t rows = (P + 1) * T;
        order.resize(static_cast<std::size_t>(rows * N));
        count.resize(static_cast<std::size_t>(rows));
        parallel_for(rows, 16, rows * N * 8, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
            for (std::ptrdiff_t row = begin; row < end; ++row) {
                const double* x = row < T ? factor + row * N : returns + (row - T) * N;
                count[static_cast<std::size_t>(row)] = static_cast<std::int32_t>(
                    sorted_positions(x, N, order.data() + row * N));
            }
        });
    }
    parallel_for(jobs, 64, jobs * N * (P + 1) * 4, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        Scratch scratch;
        scratch.reserve(N);
        std::vector<std::ptrdiff_t> valid(static_cast<std::size_t>(N));
        std::vector<std::uint8_t> mark(static_cast<std::size_t>(N), 0);
        std::vector<std::int32_t> members;
        members.reserve(static_cast<std::size_t>(N));
        std::vector<double> f(static_cast<std::size_t>(N)), x(static_cast<std::size_t>(N));
        std::vector<double> frank(static_cast<std::size_t>(N)), xrank(static_cast<std::size_t>(N));
        for (std::ptrdiff_t job = begin; job < end; ++job) {
            // Example with T = 5: job 7 gives d = 2 and t = 2, pairing the factor on date 2 with
            // returns on date 4.
            const std::ptrdiff_t d = job / T + 1;
            const std::ptrdiff_t t = job % T;
            double* out = r + job * P;
            // The lagged date lies past the end, so the job is marked not kept and gets NaN.
            if (t + d >= T) {
                kept[job] = 0;
                for (std::ptrdiff_t p = 0; p < P; ++p) out[p] = kNaN;
                continue;
            }
            std::ptrdiff_t m = 0;
            // An instrument counts only if the factor and every one of the P returns are non-NaN,
            // so all p share one set. mark flags it by column, and valid lists it in column order.
            for (std::ptrdiff_t j = 0; j < N; ++j) {
                bool all = !std::isnan(factor[t * N + j]);
                for (std::ptrdiff_t p = 0; p < P && all; ++p)
                    all = !std::isnan(returns[(p * T + t + d) * N + j]);
                mark[static_cast<std::size_t>(j)] = all ? 1 : 0;
                if (all) valid[static_cast<std::size_t>(m++)] = j;
            }
            kept[job] = m > 0 ? 1 : 0;
            // A single instrument yields 0.0 and kept = 1; none yields NaN and kept = 0.
            if (m < 2) {
                for (std::ptrdiff_t p = 0; p < P; ++p) out[p] = m == 1 ? 0.0 : kNaN;
                continue;
            }
            if (rank) {
                // The factor's subset ranks are computed once per job and reused for every p. They
                // are gathered in valid's column order so that f and x line up.
                const bool fconst = ranks_of_subset(factor + t * N, order.data() + t * N,
                                                    count[static_cast<std::size_t>(t)], mark.data(),
                                                    members, frank.data());
                for (std::ptrdiff_t k = 0; k < m; ++k)
                    f[static_cast<std::size_t>(k)] = frank[static_cast<std::size_t>(valid[static_cast<std::size_t>(k)])];
                for (std::ptrdiff_t p = 0; p < P; ++p) {
                    const std::ptrdiff_t row = T + p * T + t + d;
                    const bool xconst = ranks_of_subset(returns + (row - T) * N, order.data() + row * N,
                                                        count[static_cast<std::size_t>(row)], mark.data(),
                                                        members, xrank.data());
                    // A subset with a single value on either side gives NaN, matching the
                    // constant() guard in pearson_dense.
                    if (fconst || xconst) {
                        out[p] = kNaN;
                        continue;
                    }
                    for (std::ptrdiff_t k = 0; k < m; ++k)
                        x[static_cast<std::size_t>(k)] = xrank[static_cast<std::size_t>(valid[static_cast<std::size_t>(k)])];
                    out[p] = rank_correlation(x.data(), f.data(), m);
                }
                continue;
            }
            // The Pearson path copies the raw values of the valid columns; f is filled once per
            // job.
            for (std::ptrdiff_t k = 0; k < m; ++k)
                f[static_cast<std::size_t>(k)] = factor[t * N + valid[static_cast<std::size_t>(k)]];
            for (std::ptrdiff_t p = 0; p < P; ++p) {
                const double* row = returns + (p * T + t + d) * N;
                for (std::ptrdiff_t k = 0; k < m; ++k)
                    x[static_cast<std::size_t>(k)] = row[valid[static_cast<std::size_t>(k)]];
                out[p] = pearson_dense(x.data(), f.data(), m);
            }
        }
    });
}

namespace {

// Edges as numpy computes them over m sorted values: a + (b - a) * fraction
// between neighbouring order statistics, the next one taken cyclically as
// np.roll does; the lowest edge lowered by 1.
void quantile_edges(const double* sorted, std::ptrdiff_t m, const double* probs, std::ptrdiff_t q,
                    double* bins) {
    // probs needs q+1 entries in [0, 1] and m must be positive. Example: m = 5 and prob 0.3 give
    // idx 1.2, so the edge is sorted[1] + 0.2*(sorted[2] - sorted[1]).
    for (std::ptrdiff_t i = 0; i <= q; ++i) {
        const double idx = probs[i] * static_cast<double>(m - 1);
        const double fraction = std::fmod(idx, 1.0);
        const auto pos = static_cast<std::ptrdiff_t>(idx);
        const double a = sorted[pos];
        // The wrap keeps the index in range when pos = m-1; for prob 1, fraction is 0, so b adds
        // nothing.
        const double b = sorted[(pos + 1) % m];
        bins[i] = a + (b - a) * fraction;
    }
    // Lowering the first edge puts the minimum strictly above bins[0], so it falls in group 0
    // rather than -1.
    bins[0] -= 1;
}

// Group of v: bins[k - 1] < v <= bins[k] gives k - 1 (np.digitize, right=True).
std::int32_t digitize(const double* bins, std::ptrdiff_t q, double v) {
    // Example: bins {-1, 2, 4, 6} map v = 2 to group 0 and v = 2.5 to group 1. Values at or below
    // bins[0] give -1, and values above the last edge give q.
    return static_cast<std::int32_t>(std::lower_bound(bins, bins + q + 1, v) - bins - 1);
}

}  // namespace

// sorted is a caller-owned buffer reused across rows. NaN cells get -1, and an all-NaN row is all
// -1. Heavy ties can repeat edges, leaving some groups empty.
void quantile_codes_row(const double* x, std::ptrdiff_t n, const double* probs, std::ptrdiff_t q,
                        std::int32_t* codes, std::vector<double>& sorted) {
    sorted.clear();
    for (std::ptrdiff_t j = 0; j < n; ++j)
        if (!std::isnan(x[j])) sorted.push_back(x[j]);
    const auto m = static_cast<std::ptrdiff_t>(sorted.size());
    if (m == 0) {
        std::fill(codes, codes + n, -1);
        return;
    }
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> bins(static_cast<std::size_t>(q + 1));
    quantile_edges(sorted.data(), m, probs, q, bins.data());
    for (std::ptrdiff_t j = 0; j < n; ++j)
        codes[j] = std::isnan(x[j]) ? -1 : digitize(bins.data(), q, x[j]);
}

// Replaces the values with ordinal ranks 1..m in sort order and cuts those ranks into quantiles.
// Tied values can therefore land in different groups; ascending=false ranks the largest value
// first.
void first_rank_quantile_codes(const double* values, std::ptrdiff_t T, std::ptrdiff_t N,
                               bool ascending, const double* probs, std::ptrdiff_t q,
                               std::int32_t* codes) {
    parallel_for(T, 16, T * N * 8, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        std::vector<std::ptrdiff_t> order(static_cast<std::size_t>(N));
        std::vector<double> ranks(static_cast<std::size_t>(N)), bins(static_cast<std::size_t>(q + 1));
        for (std::ptrdiff_t t = begin; t < end; ++t) {
            const double* x = values + t * N;
            std::int32_t* out = codes + t * N;
            std::ptrdiff_t m = 0;
            for (std::ptrdiff_t j = 0; j < N; ++j) {
                out[j] = -1;
                if (!std::isnan(x[j])) order[static_cast<std::size_t>(m++)] = j;
            }
            if (m == 0) continue;
            // ties keep column order in either direction
            if (ascending)
                std::stable_sort(order.begin(), order.begin() + m,
                                 [x](std::ptrdiff_t a, std::ptrdiff_t b) { return x[a] < x[b]; });
            else
                std::stable_sort(order.begin(), order.begin() + m,
                                 [x](std::ptrdiff_t a, std::ptrdiff_t b) { return x[a] > x[b]; });
            // Because the ranks are distinct, group sizes depend only on m and probs, not on the
            // spread of the values.
            for (std::ptrdiff_t k = 0; k < m; ++k) ranks[static_cast<std::size_t>(k)] = static_cast<double>(k + 1);
            quantile_edges(ranks.data(), m, probs, q, bins.data());
            for (std::ptrdiff_t k = 0; k < m; ++k)
                out[order[static_cast<std::size_t>(k)]] = digitize(bins.data(), q, static_cast<double>(k + 1));
        }
    });
}

namespace {

// Members of each group on one row, in column order.
struct RowGroups {
    // Counting sort: counts go into offsets[g+1] and a prefix sum turns them into start positions.
    // Codes outside [0, q) are ignored. Example: codes {1, -1, 0, 1} with q = 2 give offsets {0,
    // 1, 3} and members {2, 0, 3}.
    std::vector<std::ptrdiff_t> offsets, members;
    void build(const std::int32_t* codes, std::ptrdiff_t N, std::ptrdiff_t q) {
        offsets.assign(static_cast<std::size_t>(q + 1), 0);
        members.resize(static_cast<std::size_t>(N));
        for (std::ptrdiff_t j = 0; j < N; ++j)
            if (codes[j] >= 0 && codes[j] < q) ++offsets[static_cast<std::size_t>(codes[j]) + 1];
        for (std::ptrdiff_t g = 0; g < q; ++g) offsets[static_cast<std::size_t>(g + 1)] += offsets[static_cast<std::size_t>(g)];
        // next starts as a copy of the q group starts and advances as each member is placed.
        std::vector<std::ptrdiff_t> next(offsets.begin(), offsets.end() - 1);
        for (std::ptrdiff_t j = 0; j < N; ++j)
            if (codes[j] >= 0 && codes[j] < q) members[static_cast<std::size_t>(next[static_cast<std::size_t>(codes[j])]++)] = j;
    }
    std::ptrdiff_t size(std::ptrdiff_t g) const {
        return offsets[static_cast<std::size_t>(g + 1)] - offsets[static_cast<std::size_t>(g)];
    }
    std::ptrdiff_t total() const { return offsets.back(); }
};

}  // namespace

// out holds period blocks of q×T, block o starting at o*q*T. Groups are fixed from the codes on
// each rebalance date r, and each date t in [r, r+period) takes the members' mean of
// cum[t]/prev[r]. The first date of a block stores growth minus 1; later dates store the step
// change from the last known value.
void group_period_returns(const std::int32_t* codes, const double* cum, const double* prev,
                          std::ptrdiff_t T, std::ptrdiff_t N, std::ptrdiff_t q,
                          std::ptrdiff_t period, double* out) {
    // Only dates inside rebalance blocks are written, so everything else stays NaN.
    std::fill(out, out + period * q * T, kNaN);
    // an offset at or beyond the last date rebalances on no date: all NaN
    const std::ptrdiff_t offsets = std::min(period, T);
    // Chunks of one offset each; offsets write disjoint blocks.
    parallel_for(offsets, 1, offsets * T * N, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        RowGroups groups;
        std::vector<double> last(static_cast<std::size_t>(q)), value(static_cast<std::size_t>(q));
        for (std::ptrdiff_t o = begin; o < end; ++o) {
            const std::ptrdiff_t lv = o + 1;
            double* res = out + o * q * T;
            // last is reset per offset but carries across blocks, so a NaN group value at r leaves
            // the previous block's level in place.
            std::fill(last.begin(), last.end(), kNaN);
            for (std::ptrdiff_t r = lv; r < T; r += period) {
                groups.build(codes + r * N, N, q);
                // Skipping leaves that block NaN and last unchanged.
                if (groups.total() == 0) continue;  // no date of this block has members
                const std::ptrdiff_t stop = std::min(T, r + period);
                for (std::ptrdiff_t t = r; t < stop; ++t) {
                    for (std::ptrdiff_t g = 0; g < q; ++g) {
                        // equally weighted mean of the members' growth, summed with
                        // compensation as pandas' group means are
                        double sum = 0.0, comp = 0.0;
                        std::ptrdiff_t count = 0;
                        for (std::ptrdiff_t k = groups.offsets[static_cast<std::size_t>(g)];
                             k < groups.offsets[static_cast<std::size_t>(g + 1)]; ++k) {
                            const std::ptrdiff_t j = groups.members[static_cast<std::size_t>(k)];
                            const double v = cum[t * N + j] / prev[r * N + j];
                            if (std::isnan(v)) continue;
                            ++count;
                            // Compensated summation. comp is reset when it turns NaN, as inf - inf
                            // does, so one infinite term does not poison later corrections.
                            const double y = v - comp;
                            const double s = sum + y;
                            comp = (s - sum) - y;
                            if (std::isnan(comp)) comp = 0.0;
                            sum = s;
                        }
                        value[static_cast<std::size_t>(g)] = count > 0 ? sum / static_cast<double>(count) : kNaN;
                    }
                    for (std::ptrdiff_t g = 0; g < q; ++g) {
                        const double v = value[static_cast<std::size_t>(g)];
                        double& known = last[static_cast<std::size_t>(g)];
                        if (t == r) {
                            res[g * T + t] = v - 1.0;
                            if (!std::isnan(v)) known = v;
                        } else {
                            const double filled = std::isnan(v) ? known : v;
                            // Example: group values 1.02 at r and 1.05 at r+1 give 0.02, then
                            // 1.05/1.02 - 1 ≈ 0.0294.
                            res[g * T + t] = filled / known - 1.0;
                            known = filled;
                        }
                    }
                }
            }
        }
    });
}

// For each offset and rebalance date, the share of a group's members whose code differed on that
// group's previous populated rebalance date; the first populated date gives 0. Later dates of the
// block get 0. Empty groups stay NaN and keep their previous date.
void group_turnover(const std::int32_t* codes, std::ptrdiff_t T, std::ptrdiff_t N,
                    std::ptrdiff_t q, std::ptrdiff_t period, double* out) {
    std::fill(out, out + period * q * T, kNaN);
    // an offset at or beyond the last date rebalances on no date: all NaN
    const std::ptrdiff_t offsets = std::min(period, T);
    parallel_for(offsets, 1, offsets * T * N, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        RowGroups groups;
        std::vector<std::ptrdiff_t> previous(static_cast<std::size_t>(q));
        for (std::ptrdiff_t o = begin; o < end; ++o) {
            const std::ptrdiff_t lv = o + 1;
            double* res = out + o * q * T;
            std::fill(previous.begin(), previous.end(), -1);
            for (std::ptrdiff_t r = lv; r < T; r += period) {
                groups.build(codes + r * N, N, q);
                const std::ptrdiff_t stop = std::min(T, r + period);
                for (std::ptrdiff_t g = 0; g < q; ++g) {
                    const std::ptrdiff_t size = groups.size(g);
                    if (size == 0) continue;
                    double share = 0.0;
                    const std::ptrdiff_t pr = previous[static_cast<std::size_t>(g)];
                    if (pr >= 0) {
                        std::ptrdiff_t fresh = 0;
                        for (std::ptrdiff_t k = groups.offsets[static_cast<std::size_t>(g)];
                             k < groups.offsets[static_cast<std::size_t>(g + 1)]; ++k) {
                            const std::ptrdiff_t j = groups.members[static_cast<std::size_t>(k)];
                            // A member coded -1 last time also counts as fresh. Example: 1 changed
                            // member out of 4 gives 0.25.
                            if (codes[pr * N + j] != g) ++fresh;
                        }
                        share = static_cast<double>(fresh) / static_cast<double>(size);
                    }
                    res[g * T + r] = share;
                    for (std::ptrdiff_t t = r + 1; t < stop; ++t) res[g * T + t] = 0.0;
                    previous[static_cast<std::size_t>(g)] = r;
                }
            }
        }
    });
}

// out holds period rows of length T. On rebalance dates, only non-NaN weights and base levels
// overwrite held and level, so stale entries carry over. Each date sums wr = Σ held·(cum/level -
// 1); rebalance dates store wr directly.
void factor_period_returns(const double* weights, const double* cum, const double* base,
                           std::ptrdiff_t T, std::ptrdiff_t N, std::ptrdiff_t period, double* out) {
    if (T == 0) return;
    // the offsets from T - 1 on (rebalancing on no date) share one row
    const std::ptrdiff_t offsets = std::min(period, T);
    parallel_for(offsets, 1, offsets * T * N, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        std::vector<double> held(static_cast<std::size_t>(N)), level(static_cast<std::size_t>(N));
        for (std::ptrdiff_t o = begin; o < end; ++o) {
            const std::ptrdiff_t lv = o + 1;
            double* res = out + o * T;
            std::fill(held.begin(), held.end(), kNaN);
            std::fill(level.begin(), level.end(), kNaN);
            double previous = kNaN;
            // Before the first rebalance held is NaN, so wr is 0 and the stored return is 0,
            // except NaN on date 0.
            for (std::ptrdiff_t t = 0; t < T; ++t) {
                const bool rebalance = t >= lv && (t - lv) % period == 0;
                if (rebalance) {
                    for (std::ptrdiff_t j = 0; j < N; ++j) {
                        const double w = weights[t * N + j];
                        const double b = base[t * N + j];
                        if (!std::isnan(w)) held[static_cast<std::size_t>(j)] = w;
                        if (!std::isnan(b)) level[static_cast<std::size_t>(j)] = b;
                    }
                }
                // products with a missing value are left out
                double wr = 0.0;
                for (std::ptrdiff_t j = 0; j < N; ++j) {
                    const double v = held[static_cast<std::size_t>(j)] *
                                     (cum[t * N + j] / level[static_cast<std::size_t>(j)] - 1.0);
                    if (!std::isnan(v)) wr += v;
                }
                if (rebalance)
                    res[t] = wr;
                else
                    res[t] = t == 0 ? kNaN : (wr + 1.0) / (previous + 1.0) - 1.0;
                previous = wr;
            }
        }
    });
    // Offsets T-1 and above never rebalance and give identical rows, so row offsets-1 is copied
    // into the rest; when period ≤ T the loop does nothing.
    const double* last = out + (offsets - 1) * T;
    for (std::ptrdiff_t o = offsets; o < period; ++o) std::copy(last, last + T, out + o * T);
}

}  // namespace velmora::stats
