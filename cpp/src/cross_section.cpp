#include "velmora/cross_section.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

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

namespace {

// dates ranked a tile at a time: 16, or 8 beyond kWide instruments
constexpr std::ptrdiff_t kWide = 1024;
constexpr std::ptrdiff_t kAhead = 8;
constexpr std::ptrdiff_t kInsertionMost = 32;

// An unsigned key in the order of the values (reversed when descending),
// equal for equal values: -0.0 takes the key of 0.0.
inline std::uint64_t order_key(double v, bool ascending) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    if (v == 0.0) b = 0;
    b = (b >> 63) != 0 ? ~b : b | (std::uint64_t{1} << 63);
    return ascending ? b : ~b;
}

using Sorted = std::pair<std::uint64_t*, std::uint32_t*>;

// Sorts m keys with their columns by the whole key, stably.
void insertion_sort(std::uint64_t* k, std::uint32_t* c, std::ptrdiff_t m) {
    for (std::ptrdiff_t i = 1; i < m; ++i) {
        const std::uint64_t key = k[i];
        const std::uint32_t col = c[i];
        std::ptrdiff_t j = i;
        for (; j > 0 && k[j - 1] > key; --j) {
            k[j] = k[j - 1];
            c[j] = c[j - 1];
        }
        k[j] = key;
        c[j] = col;
    }
}

// Sorts m keys with their columns, stably, by their bytes first .. last - 1
// (at most five), least significant first, skipping bytes all keys share.
// (k2, c2) hold m more; returns the pair that holds the result.
template <int first, int last>
Sorted radix_sort(std::uint64_t* k, std::uint32_t* c, std::ptrdiff_t m, std::uint64_t* k2, std::uint32_t* c2) {
    static_assert(0 <= first && first < last && last - first <= 5 && last <= 8);
    std::uint32_t counts[last - first][256];
    std::memset(counts, 0, sizeof counts);
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        const std::uint64_t key = k[i];
        for (int d = first; d < last; ++d) ++counts[d - first][(key >> (8 * d)) & 255];
    }
    for (int d = first; d < last; ++d) {
        std::uint32_t* count = counts[d - first];
        const int shift = 8 * d;
        if (count[(k[0] >> shift) & 255] == static_cast<std::uint32_t>(m)) continue;
        std::uint32_t at = 0;
        for (int b = 0; b < 256; ++b) {
            const std::uint32_t here = count[b];
            count[b] = at;
            at += here;
        }
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            const std::uint64_t key = k[i];
            const std::uint32_t to = count[(key >> shift) & 255]++;
            k2[to] = key;
            c2[to] = c[i];
        }
        std::swap(k, k2);
        std::swap(c, c2);
    }
    return {k, c};
}

// Ranks of the values of a run of equal keys, positions lo + 1 .. hi
// (pandas sums them one by one as doubles, exactly, for the average).
inline double tied_rank(RankMethod method, std::ptrdiff_t lo, std::ptrdiff_t hi, std::ptrdiff_t group) {
    switch (method) {
        case RankMethod::average: {
            double sum = 0.0;
            for (std::ptrdiff_t j = lo; j < hi; ++j) sum += static_cast<double>(j + 1);
            return sum / static_cast<double>(hi - lo);
        }
        case RankMethod::min: return static_cast<double>(lo + 1);
        case RankMethod::max: return static_cast<double>(hi);
        case RankMethod::dense: return static_cast<double>(group);
        case RankMethod::first: break;
    }
    return 0.0;
}

// Sorts one date's m keys with their columns and ranks them into res (the
// rank of column j at res[j * stride]); returns what `pct` divides the ranks
// by (1 without it): the count of values, or of groups for dense. The keys
// are sorted stably, so that equal keys keep the column order: by their top
// three bytes (sign, exponent, leading mantissa bits), then each run of keys
// sharing them by the other five; most keys are alone in their run and are
// ranked at once. (k2, c2) hold m more.
double rank_row(std::uint64_t* k, std::uint32_t* c, std::ptrdiff_t m, std::uint64_t* k2, std::uint32_t* c2,
                RankMethod method, bool pct, double* res, std::ptrdiff_t stride) {
    std::uint64_t* hk = k;
    std::uint32_t* hc = c;
    if (m <= kInsertionMost) {
        insertion_sort(k, c, m);
    } else {
        const Sorted high = radix_sort<5, 8>(k, c, m, k2, c2);
        hk = high.first;
        hc = high.second;
    }
    std::uint64_t* sk = hk == k ? k2 : k;
    std::uint32_t* sc = hc == c ? c2 : c;
    std::ptrdiff_t group = 0;
    for (std::ptrdiff_t lo = 0, hi; lo < m; lo = hi) {
        const std::uint64_t top = hk[lo] >> 40;
        for (hi = lo + 1; hi < m && hk[hi] >> 40 == top;) ++hi;
        if (hi - lo == 1) {
            ++group;
            const double v = static_cast<double>(method == RankMethod::dense ? group : lo + 1);
            res[hc[lo] * stride] = v;
            continue;
        }
        const std::ptrdiff_t run = hi - lo;
        if (m > kInsertionMost) {
            if (run <= kInsertionMost) {
                insertion_sort(hk + lo, hc + lo, run);
            } else {
                const Sorted low = radix_sort<0, 5>(hk + lo, hc + lo, run, sk + lo, sc + lo);
                if (low.first != hk + lo) {
                    std::copy(low.first, low.first + run, hk + lo);
                    std::copy(low.second, low.second + run, hc + lo);
                }
            }
        }
        for (std::ptrdiff_t g = lo, e; g < hi; g = e) {
            for (e = g + 1; e < hi && hk[e] == hk[g];) ++e;
            ++group;
            const double r = tied_rank(method, g, e, group);
            for (std::ptrdiff_t j = g; j < e; ++j) {
                const double v = method == RankMethod::first ? static_cast<double>(j + 1) : r;
                res[hc[j] * stride] = v;
            }
        }
    }
    if (!pct) return 1.0;
    return static_cast<double>(method == RankMethod::dense ? group : m);
}

}  // namespace

namespace {

template <std::ptrdiff_t kRankTile>
void rank_tiles(const Plane& x, RankMethod method, bool ascending, bool pct, double* out,
                std::ptrdiff_t out_row_stride, std::ptrdiff_t out_col_stride, RankScratch& s) {
    const std::ptrdiff_t n = x.cols;
    const auto size = static_cast<std::size_t>(n);
    s.keys.resize(size * kRankTile);
    s.columns.resize(size * kRankTile);
    s.ranks.resize(size * kRankTile);
    s.spare_keys.resize(size);
    s.spare_columns.resize(size);
    for (std::ptrdiff_t t0 = 0; t0 < x.rows; t0 += kRankTile) {
        const std::ptrdiff_t R = std::min(kRankTile, x.rows - t0);
        const double* in = x.data + t0 * x.row_stride;
        // the ranks of date t0 + t at res[j * R + t], stored as the result's
        // columns are
        double* res = s.ranks.data();
        std::uint64_t* keys = s.keys.data();
        std::uint32_t* cols = s.columns.data();
        std::ptrdiff_t count[kRankTile] = {};
        double divisor[kRankTile];
        // columns outermost: a block stored column after column is read in order
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            const double* col = in + j * x.col_stride;
            if (j + kAhead < n) {
                // the columns a few ahead: their lines are far apart
                const double* next = col + kAhead * x.col_stride;
                __builtin_prefetch(next);
                __builtin_prefetch(next + (R - 1) * x.row_stride);
            }
            for (std::ptrdiff_t t = 0; t < R; ++t) {
                const double v = col[t * x.row_stride];
                if (std::isnan(v)) {
                    res[j * R + t] = kNaN;
                } else {
                    keys[t * n + count[t]] = order_key(v, ascending);
                    cols[t * n + count[t]] = static_cast<std::uint32_t>(j);
                    ++count[t];
                }
            }
        }
        for (std::ptrdiff_t t = 0; t < R; ++t)
            divisor[t] = rank_row(keys + t * n, cols + t * n, count[t], s.spare_keys.data(), s.spare_columns.data(),
                                  method, pct, res + t, R);
        // the percentages by a division of each rank, as pandas divides
        if (!pct) std::fill(divisor, divisor + R, 1.0);
        double* o = out + t0 * out_row_stride;
        if (out_row_stride == 1 && R == kRankTile) {
            // a whole tile into a result stored column after column: vector loops
            for (std::ptrdiff_t j = 0; j < n; ++j) {
                const double* r = res + j * kRankTile;
                double* oj = o + j * out_col_stride;
                for (std::ptrdiff_t t = 0; t < kRankTile; ++t) oj[t] = r[t] / divisor[t];
            }
        } else {
            for (std::ptrdiff_t j = 0; j < n; ++j) {
                const double* r = res + j * R;
                double* oj = o + j * out_col_stride;
                for (std::ptrdiff_t t = 0; t < R; ++t) oj[t * out_row_stride] = r[t] / divisor[t];
            }
        }
    }
}

}  // namespace

void rank_rows(const Plane& x, RankMethod method, bool ascending, bool pct, double* out,
               std::ptrdiff_t out_row_stride, std::ptrdiff_t out_col_stride, RankScratch& s) {
    // a tile's keys, columns and ranks stay in a core's cache: fewer dates
    // at a time across many instruments
    if (x.cols > kWide) {
        rank_tiles<8>(x, method, ascending, pct, out, out_row_stride, out_col_stride, s);
    } else {
        rank_tiles<16>(x, method, ascending, pct, out, out_row_stride, out_col_stride, s);
    }
}

namespace {

constexpr std::ptrdiff_t kRows = 64;

// Normalises at most kRows rows, walking the columns outermost so that a
// block stored column after column is read in order.
bool normalise_tile(const Plane& x, Normalise how, double to, double* out, std::ptrdiff_t ors,
                    std::ptrdiff_t ocs) {
    const std::ptrdiff_t R = x.rows;
    double sum[kRows], count[kRows], centre[kRows], spread[kRows];
    for (std::ptrdiff_t t = 0; t < R; ++t) sum[t] = count[t] = 0.0;
    for (std::ptrdiff_t j = 0; j < x.cols; ++j) {
        const double* col = x.data + j * x.col_stride;
        for (std::ptrdiff_t t = 0; t < R; ++t) {
            const double v = col[t * x.row_stride];
            if (std::isfinite(v)) {
                sum[t] += how == Normalise::scale ? std::fabs(v) : v;
                count[t] += 1.0;
            }
        }
    }
    bool overflow = false;
    for (std::ptrdiff_t t = 0; t < R; ++t) {
        overflow |= !std::isfinite(sum[t]);
        centre[t] = count[t] > 0.0 ? sum[t] / count[t] : kNaN;
    }
    if (how == Normalise::zscore) {
        double squares[kRows];
        bool masked[kRows];
        for (std::ptrdiff_t t = 0; t < R; ++t) {
            squares[t] = 0.0;
            masked[t] = count[t] < static_cast<double>(x.cols);
        }
        // the deviations from a mean of fewer than two values are NaN
        for (std::ptrdiff_t j = 0; j < x.cols; ++j) {
            const double* col = x.data + j * x.col_stride;
            for (std::ptrdiff_t t = 0; t < R; ++t) {
                const double v = col[t * x.row_stride];
                if (count[t] > 1.0 && std::isfinite(v)) {
                    const double d = centre[t] - v;
                    squares[t] += d * d;
                }
            }
        }
        for (std::ptrdiff_t t = 0; t < R; ++t) {
            if (count[t] > 1.0) {
                // numpy squares the mean at the missing cells too before dropping them
                overflow |= !std::isfinite(squares[t]) ||
                            (masked[t] && !std::isfinite(centre[t] * centre[t]));
                spread[t] = std::sqrt(squares[t] / (count[t] - 1.0));
            } else {
                spread[t] = kNaN;
            }
        }
    }
    for (std::ptrdiff_t j = 0; j < x.cols; ++j) {
        const double* col = x.data + j * x.col_stride;
        double* o = out + j * ocs;
        switch (how) {
            case Normalise::scale:
                for (std::ptrdiff_t t = 0; t < R; ++t) o[t * ors] = col[t * x.row_stride] / sum[t] * to;
                break;
            case Normalise::demean:
                for (std::ptrdiff_t t = 0; t < R; ++t) o[t * ors] = col[t * x.row_stride] - centre[t];
                break;
            case Normalise::zscore:
                for (std::ptrdiff_t t = 0; t < R; ++t)
                    o[t * ors] = (col[t * x.row_stride] - centre[t]) / spread[t];
                break;
        }
    }
    return overflow;
}

}  // namespace

bool normalise_rows(const Plane& x, Normalise how, double to, double* out,
                    std::ptrdiff_t out_row_stride, std::ptrdiff_t out_col_stride) {
    bool overflow = false;
    for (std::ptrdiff_t t0 = 0; t0 < x.rows; t0 += kRows) {
        Plane tile = x;
        tile.data = x.data + t0 * x.row_stride;
        tile.rows = std::min(kRows, x.rows - t0);
        overflow |= normalise_tile(tile, how, to, out + t0 * out_row_stride, out_row_stride,
                                   out_col_stride);
    }
    return overflow;
}

namespace {

// numpy's lerp: a + (b - a) * t, from the far end when t >= 0.5.
double lerp(double a, double b, double t) {
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

}  // namespace

Cut quantile_row(const double* x, std::ptrdiff_t n, std::ptrdiff_t stride, const double* probs,
                 std::ptrdiff_t q, bool ascending, double* out, std::ptrdiff_t out_stride,
                 std::vector<double>& scratch) {
    scratch.clear();
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double v = x[j * stride];
        if (std::isnan(v)) continue;
        if (std::isinf(v)) return Cut::unsure;
        scratch.push_back(v);
    }
    const auto m = static_cast<std::ptrdiff_t>(scratch.size());
    std::sort(scratch.begin(), scratch.end());
    // edges behind the sorted values
    scratch.resize(static_cast<std::size_t>(m + q + 1));
    const double* sorted = scratch.data();
    double* edges = scratch.data() + m;
    bool coincide = m == 0;
    for (std::ptrdiff_t k = 0; k <= q && !coincide; ++k) {
        // numpy's virtual index (m - 1) * p; at or past the last value both
        // neighbours are the last value
        const double index = static_cast<double>(m - 1) * probs[k];
        double below = std::floor(index);
        std::ptrdiff_t lo = static_cast<std::ptrdiff_t>(below), hi = lo + 1;
        if (index >= static_cast<double>(m - 1)) {
            lo = hi = m - 1;
            below = -1.0;
        }
        const double edge = lerp(sorted[lo], sorted[hi], index - below);
        if (!std::isfinite(edge)) return Cut::unsure;
        edges[k] = edge;
    }
    // qcut refuses repeated edges; edges out of order (rounding between
    // nearly equal values) are left to qcut itself
    for (std::ptrdiff_t k = 1; k <= q && !coincide; ++k) {
        if (edges[k] < edges[k - 1]) return Cut::unsure;
        coincide = edges[k] == edges[k - 1];
    }
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double v = x[j * stride];
        double label = kNaN;
        if (!coincide && !std::isnan(v)) {
            // edges below v; the lowest edge belongs to the first group
            auto above = std::lower_bound(edges, edges + q + 1, v) - edges;
            if (v == edges[0]) above = 1;
            const double group = static_cast<double>(above);
            label = ascending ? group : static_cast<double>(q + 1) - group;
        }
        out[j * out_stride] = label;
    }
    return Cut::done;
}

}  // namespace velmora::cross_section
