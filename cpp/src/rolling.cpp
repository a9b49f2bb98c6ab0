// Trailing-window kernels. Window sums are numpy's pairwise sums, computed for
// a tile of consecutive windows at once by pairwise.hpp's row_sums and
// sliding_sums.
#include "velmora/rolling.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "velmora/pairwise.hpp"
#include "velmora/platform.hpp"

#if VELMORA_TARGET_CLONES
// Each kernel marked with this is compiled for AVX-512F, AVX2 and a baseline, and the copy that
// suits the CPU is chosen as the program loads; flatten inlines the calls inside each copy, so the
// pairwise helpers share its target.
#define VELMORA_CLONES __attribute__((flatten, target_clones("avx512f", "avx2", "default")))
#else
#define VELMORA_CLONES
#endif

namespace velmora::rolling {
namespace {

using pairwise::kTile;
using pairwise::Lanes;
using pairwise::load_lanes;
using pairwise::Plan;
using pairwise::row_sums;
using pairwise::row_sums_lanes;
using pairwise::sliding_sums;

// A contiguous view of a strided series, copied only when needed.
class Series {
public:
    // Stride 1 borrows x without copying, so x must outlive the view; any other stride gathers the
    // len values into buf_ once, so every later pass reads them contiguously.
    Series(const double* x, ptrdiff_t len, ptrdiff_t stride) {
        if (stride == 1) {
            ptr_ = x;
        } else {
            buf_.resize(static_cast<std::size_t>(len));
            for (ptrdiff_t i = 0; i < len; ++i) buf_[i] = x[i * stride];
            ptr_ = buf_.data();
        }
    }
    const double* data() const { return ptr_; }

private:
    std::vector<double> buf_;
    const double* ptr_ = nullptr;
};

// Calls body(k0, T) for consecutive tiles of at most kTile windows, the last one shorter: m = 2 *
// kTile + 5 gives (0, kTile), (kTile, kTile), (2 * kTile, 5); an m of 0 or less makes no call.
template <class Body>
inline void for_tiles(ptrdiff_t m, const Body& body) {
    for (ptrdiff_t k0 = 0; k0 < m; k0 += kTile) body(k0, std::min(kTile, m - k0));
}

// Window means of p[t .. t + w - 1]: the sum over w, as numpy's mean.
inline void tile_mean(const Plan& plan, const double* p, ptrdiff_t T, ptrdiff_t w, double* mu) {
    // Each sum is divided by w rather than multiplied by 1/w, so every mean rounds as one division
    // of its sum.
    sliding_sums(plan, p, T, mu);
    const double dw = static_cast<double>(w);
    for (ptrdiff_t t = 0; t < T; ++t) mu[t] = mu[t] / dw;
}

// numpy's two-pass variance (ddof 0) given the window means.
inline void tile_var(const Plan& plan, const double* p, ptrdiff_t T, ptrdiff_t w, const double* mu, double* v) {
    // Two forms of one term: the first fills the lanes of consecutive windows from t0 with their
    // squared deviations at offset j, the second gives window t's alone; both square p[t + j] -
    // mu[t].
    row_sums_lanes(
        plan,
        [p, mu](ptrdiff_t t0, ptrdiff_t j, Lanes& d) {
            Lanes m;
            load_lanes(d, p + t0 + j);
            load_lanes(m, mu + t0);
            d -= m;
            d *= d;
        },
        [p, mu](ptrdiff_t t, ptrdiff_t j) {
            double d = p[t + j] - mu[t];
            return d * d;
        },
        T, v);
    const double dw = static_cast<double>(w);
    for (ptrdiff_t t = 0; t < T; ++t) v[t] = v[t] / dw;
}

inline void tile_std(const Plan& plan, const double* p, ptrdiff_t T, ptrdiff_t w, const double* mu, double* sd) {
    tile_var(plan, p, T, w, mu, sd);
    for (ptrdiff_t t = 0; t < T; ++t) sd[t] = std::sqrt(sd[t]);
}

// Window extremes. `newer_wins(a, b)` tells whether b, the newer of two
// candidates, replaces a: NaN beats everything and the first NaN stays, then
// the strictly smaller (Less) or larger value wins, so ties keep the older.
template <bool Less>
inline bool newer_wins(double a, double b) {
    // Bitwise, not short-circuit, so that the compiler can vectorise it.
    return (a == a) & ((b != b) | (Less ? b < a : b > a));
}

// Short windows are scanned directly, several windows at a time (the values
// vectorise, the positions less so); longer ones use block prefix and suffix
// extremes (three passes whatever the window).
constexpr ptrdiff_t kDirectScan = 24;
// So argmin and argmax already take the block route at w 7, while min and max scan directly up to
// w 24.
constexpr ptrdiff_t kDirectScanArg = 6;

// Extreme value (Arg = false) or its position from the window's start.
template <bool Less, bool Arg>
void extreme(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out) {
    Series s(x, len, stride);
    const double* p = s.data();
    const ptrdiff_t m = len - w + 1;
    // Each window t keeps its running extreme and the offset it came from, taking in newer values
    // one at a time: with Less and window 3, 1, 2, best starts at 3, 1 wins at j 1 and 2 does not,
    // giving 1 at offset 1.
    if (w <= (Arg ? kDirectScanArg : kDirectScan)) {
        for_tiles(m, [&](ptrdiff_t k0, ptrdiff_t T) {
            const double* q = p + k0;
            double best[kTile], pos[kTile];
            for (ptrdiff_t t = 0; t < T; ++t) {
                best[t] = q[t];
                pos[t] = 0.0;
            }
            for (ptrdiff_t j = 1; j < w; ++j) {
                const double dj = static_cast<double>(j);
                for (ptrdiff_t t = 0; t < T; ++t) {
                    const bool take = newer_wins<Less>(best[t], q[t + j]);
                    best[t] = take ? q[t + j] : best[t];
                    pos[t] = take ? dj : pos[t];
                }
            }
            for (ptrdiff_t t = 0; t < T; ++t) out[k0 + t] = Arg ? pos[t] : best[t];
        });
        return;
    }
    // Blocks of w values from 0: a window is the suffix of one block followed
    // by the prefix of the next (or exactly one block).
    std::vector<double> pre(static_cast<std::size_t>(len)), suf(static_cast<std::size_t>(len));
    std::vector<ptrdiff_t> pre_at(static_cast<std::size_t>(len)), suf_at(static_cast<std::size_t>(len));
    // pre[i] holds the extreme from its block's start through i, suf[i] from i through its block's
    // end, each with the index it came from; the last block may be shorter than w.
    for (ptrdiff_t b0 = 0; b0 < len; b0 += w) {
        const ptrdiff_t b1 = std::min(b0 + w, len);
        pre[b0] = p[b0];
        pre_at[b0] = b0;
        for (ptrdiff_t i = b0 + 1; i < b1; ++i) {
            const bool take = newer_wins<Less>(pre[i - 1], p[i]);
            pre[i] = take ? p[i] : pre[i - 1];
            pre_at[i] = take ? i : pre_at[i - 1];
        }
        suf[b1 - 1] = p[b1 - 1];
        suf_at[b1 - 1] = b1 - 1;
        for (ptrdiff_t i = b1 - 2; i >= b0; --i) {
            // Going backward, the suffix found so far is the newer side, so it is passed as b: on
            // a tie the older p[i] stays, as in the forward scan.
            const bool keep_newer = newer_wins<Less>(p[i], suf[i + 1]);
            suf[i] = keep_newer ? suf[i + 1] : p[i];
            suf_at[i] = keep_newer ? suf_at[i + 1] : i;
        }
    }
    // Window k covers k to k + w - 1: suf[k] gives the part up to its block's end, and pre[k + w -
    // 1] the newer rest, so it is passed as b. With w 4 and k 2, suf[2] covers 2 and 3 and pre[5]
    // covers 4 and 5; a window that starts a block is that block alone.
    for (ptrdiff_t k = 0; k < m; ++k) {
        double v = suf[k];
        ptrdiff_t at = suf_at[k];
        if (k % w != 0 && newer_wins<Less>(v, pre[k + w - 1])) {
            v = pre[k + w - 1];
            at = pre_at[k + w - 1];
        }
        out[k] = Arg ? static_cast<double>(at - k) : v;
    }
}

}  // namespace

// Window sums only; the Plan built from w is made once and reused for every tile, as in the other
// kernels that take one.
VELMORA_CLONES
void sum(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out) {
    Series s(x, len, stride);
    const double* base = s.data();
    const Plan plan(w);
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) {
        const double* p = base + k0;
        sliding_sums(plan, p, T, out + k0);
    });
}

VELMORA_CLONES
void mean(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out) {
    Series s(x, len, stride);
    const double* base = s.data();
    const Plan plan(w);
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) { tile_mean(plan, base + k0, T, w, out + k0); });
}

// Each tile's means stay on the stack and then centre the two-pass variance of the same windows;
// out is the population variance.
VELMORA_CLONES
void var(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out) {
    Series s(x, len, stride);
    const double* base = s.data();
    const Plan plan(w);
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) {
        double mu[kTile];
        tile_mean(plan, base + k0, T, w, mu);
        tile_var(plan, base + k0, T, w, mu, out + k0);
    });
}

VELMORA_CLONES
void stddev(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out) {
    Series s(x, len, stride);
    const double* base = s.data();
    const Plan plan(w);
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) {
        double mu[kTile];
        tile_mean(plan, base + k0, T, w, mu);
        tile_std(plan, base + k0, T, w, mu, out + k0);
    });
}

// weights[j] multiplies the value at offset j of every window, weights[0] the oldest, so weights
// must hold w values; the products are summed in row_sums' order.
VELMORA_CLONES
void weighted_sum(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w,
                  const double* weights, double* out) {
    Series s(x, len, stride);
    const double* base = s.data();
    const Plan plan(w);
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) {
        const double* p = base + k0;
        row_sums(plan, [p, weights](ptrdiff_t t, ptrdiff_t j) { return p[t + j] * weights[j]; }, T,
                 out + k0);
    });
}

// sumx and divisor come from the caller; the numerator is sy * sumx - w * sxy, with sxy weighting
// offset j by j. With w 3, window 1, 2, 3 and sumx 3: sy 6, sxy 0 + 2 + 6 = 8, numerator 18 - 24 =
// -6, then divided by divisor.
VELMORA_CLONES
void slope(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double sumx,
           double divisor, double* out) {
    Series s(x, len, stride);
    const double* base = s.data();
    const Plan plan(w);
    const double dw = static_cast<double>(w);
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) {
        const double* p = base + k0;
        double sy[kTile], sxy[kTile];
        sliding_sums(plan, p, T, sy);
        row_sums(plan, [p](ptrdiff_t t, ptrdiff_t j) { return p[t + j] * static_cast<double>(j); }, T,
                 sxy);
        for (ptrdiff_t t = 0; t < T; ++t) out[k0 + t] = (sy[t] * sumx - dw * sxy[t]) / divisor;
    });
}

// A window holding a NaN gives NaN, since a NaN replaces any number and is never replaced itself.
VELMORA_CLONES
void min(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out) {
    extreme<true, false>(x, len, stride, w, out);
}

VELMORA_CLONES
void max(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out) {
    extreme<false, false>(x, len, stride, w, out);
}

// Offset from the window's start, as a double, of the first largest value, or of the first NaN
// when there is one; 0 is the oldest value.
VELMORA_CLONES
void argmax(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out) {
    extreme<false, true>(x, len, stride, w, out);
}

VELMORA_CLONES
void argmin(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out) {
    extreme<true, true>(x, len, stride, w, out);
}

// Counts nonzero values, NaN among them since NaN != 0.0 holds, in one running total: each
// window's total is written once its newest value is in, then its oldest is taken out. With w 2
// and x 1, 0, 3: out[0] 1, out[1] 1. Reads x through stride with no copy.
void count(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, std::int64_t* out) {
    std::int64_t c = 0;
    for (ptrdiff_t i = 0; i < len; ++i) {
        c += x[i * stride] != 0.0;
        const ptrdiff_t k = i - w + 1;
        if (k < 0) continue;
        out[k] = c;
        c -= x[k * stride] != 0.0;
    }
}

// Older values at or below the newest, over w; the newest is not counted, so results run from 0 to
// (w - 1)/w. Window 1, 5, 2 gives 1/3, and a NaN newest counts every older value.
VELMORA_CLONES
void rank(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out) {
    Series s(x, len, stride);
    const double* base = s.data();
    const double dw = static_cast<double>(w);
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) {
        const double* p = base + k0;
        double newest[kTile];
        std::int64_t below[kTile], nan_newest[kTile];
        for (ptrdiff_t t = 0; t < T; ++t) {
            newest[t] = p[t + w - 1];
            nan_newest[t] = std::isnan(newest[t]) ? 1 : 0;
            below[t] = 0;
        }
        // An older value sorts below the newest one unless it is larger, or it
        // is NaN and the newest is not.
        for (ptrdiff_t j = 0; j < w - 1; ++j)
            for (ptrdiff_t t = 0; t < T; ++t) below[t] += (p[t + j] <= newest[t]) | nan_newest[t];
        for (ptrdiff_t t = 0; t < T; ++t) out[k0 + t] = static_cast<double>(below[t]) / dw;
    });
}

// Each window is multiplied oldest to newest on its own, with nothing shared between windows, so a
// zero or NaN affects only the windows that hold it.
VELMORA_CLONES
void product(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out) {
    Series s(x, len, stride);
    const double* base = s.data();
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) {
        const double* p = base + k0;
        double* o = out + k0;
        for (ptrdiff_t t = 0; t < T; ++t) o[t] = p[t];
        for (ptrdiff_t j = 1; j < w; ++j)
            for (ptrdiff_t t = 0; t < T; ++t) o[t] *= p[t + j];
    });
}

// Mean absolute deviation from the window's mean: window 1, 2, 6 has mean 3 and deviations 2, 1,
// 3, so 6/3 = 2.
VELMORA_CLONES
void avedev(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out) {
    Series s(x, len, stride);
    const double* base = s.data();
    const Plan plan(w);
    const double dw = static_cast<double>(w);
    // numpy reduces the transposed deviations row by row (oldest to newest)
    // unless there is a single window, which it sums pairwise.
    const bool single = len == w;
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) {
        const double* p = base + k0;
        double* o = out + k0;
        double mu[kTile];
        tile_mean(plan, p, T, w, mu);
        if (single) {
            row_sums(
                plan, [p, &mu](ptrdiff_t t, ptrdiff_t j) { return std::fabs(p[t + j] - mu[t]); },
                T, o);
        } else {
            // One running total per window, adding offsets 0 to w - 1 in turn, the row-by-row
            // order described above.
            for (ptrdiff_t t = 0; t < T; ++t) o[t] = 0.0;
            for (ptrdiff_t j = 0; j < w; ++j)
                for (ptrdiff_t t = 0; t < T; ++t) o[t] += std::fabs(p[t + j] - mu[t]);
        }
        for (ptrdiff_t t = 0; t < T; ++t) o[t] = o[t] / dw;
    });
}

// The newest value's distance from the window mean in population standard deviations; an sd of 0
// gives inf or NaN by IEEE division.
VELMORA_CLONES
void zscore(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out) {
    Series s(x, len, stride);
    const double* base = s.data();
    const Plan plan(w);
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) {
        const double* p = base + k0;
        double mu[kTile], sd[kTile];
        tile_mean(plan, p, T, w, mu);
        tile_std(plan, p, T, w, mu, sd);
        for (ptrdiff_t t = 0; t < T; ++t) out[k0 + t] = (p[t + w - 1] - mu[t]) / sd[t];
    });
}

// Third central moment over sd cubed, by E[(x - m)^3] = E[x^3] - 3 m s^2 - m^3 with s the
// population sd. Window 0, 0, 3: m 1, E[x^3] 9, s^2 2, so (9 - 6 - 1)/2^1.5, about 0.71; adjust
// multiplies that by the caller's factor.
VELMORA_CLONES
void skew(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, bool adjust,
          double factor, double* out) {
    Series s(x, len, stride);
    const double* base = s.data();
    const Plan plan(w);
    std::vector<double> cubes(static_cast<std::size_t>(len));
    // The cubes are taken once for the whole series, so overlapping windows share them.
    for (ptrdiff_t i = 0; i < len; ++i) cubes[i] = base[i] * base[i] * base[i];
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) {
        const double* p = base + k0;
        double u[kTile], u3[kTile], sd[kTile];
        tile_mean(plan, p, T, w, u);
        tile_mean(plan, cubes.data() + k0, T, w, u3);
        tile_std(plan, p, T, w, u, sd);
        for (ptrdiff_t t = 0; t < T; ++t) {
            double r = (u3[t] - 3.0 * u[t] * sd[t] * sd[t] - u[t] * u[t] * u[t]) /
                       (sd[t] * sd[t] * sd[t]);
            out[k0 + t] = adjust ? factor * r : r;
        }
    });
}

// Bias-corrected sample excess kurtosis, ((w^2 - 1) v4/v2^2 - 3(w - 1)^2)/((w - 2)(w - 3)) with
// v2, v4 the population central moments; for w 4 that is (15 v4/v2^2 - 27)/2. A w of 2 or 3 makes
// scale infinite.
VELMORA_CLONES
void kurt(const double* x, ptrdiff_t len, ptrdiff_t stride, ptrdiff_t w, double* out) {
    Series s(x, len, stride);
    const double* base = s.data();
    const Plan plan(w);
    const double dw = static_cast<double>(w);
    const double scale = 1.0 / static_cast<double>((w - 2) * (w - 3));
    const double lead = static_cast<double>(w * w) - 1.0;
    const double shift = static_cast<double>(3 * (w - 1) * (w - 1));
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) {
        const double* p = base + k0;
        double mu[kTile], m2[kTile], m4[kTile];
        tile_mean(plan, p, T, w, mu);
        // Both moments are summed around the window means, not expanded from raw powers as skew
        // does.
        row_sums(
            plan, [p, &mu](ptrdiff_t t, ptrdiff_t j) {
                double d = p[t + j] - mu[t];
                return d * d;
            },
            T, m2);
        row_sums(
            plan, [p, &mu](ptrdiff_t t, ptrdiff_t j) {
                double d = p[t + j] - mu[t];
                double d2 = d * d;
                return d2 * d2;
            },
            T, m4);
        for (ptrdiff_t t = 0; t < T; ++t) {
            double v2 = m2[t] / dw;
            double v4 = m4[t] / dw;
            out[k0 + t] = scale * (lead * v4 / (v2 * v2) - shift);
        }
    });
}

// Population covariance E[ab] - E[a]E[b], with the products taken once over the series: a 1, 2, 3
// with b 2, 4, 6 gives 28/3 - 2 * 4 = 4/3.
VELMORA_CLONES
void covariance(ptrdiff_t w, const double* a, ptrdiff_t sa, const double* b, ptrdiff_t sb,
                ptrdiff_t len, double* out) {
    Series as(a, len, sa), bs(b, len, sb);
    const double* pa = as.data();
    const double* pb = bs.data();
    const Plan plan(w);
    std::vector<double> ab(static_cast<std::size_t>(len));
    for (ptrdiff_t i = 0; i < len; ++i) ab[i] = pa[i] * pb[i];
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) {
        double ma[kTile], mb[kTile], mab[kTile];
        tile_mean(plan, pa + k0, T, w, ma);
        tile_mean(plan, pb + k0, T, w, mb);
        tile_mean(plan, ab.data() + k0, T, w, mab);
        for (ptrdiff_t t = 0; t < T; ++t) out[k0 + t] = mab[t] - ma[t] * mb[t];
    });
}

VELMORA_CLONES
void correlation(ptrdiff_t w, const double* a, ptrdiff_t sa, const double* b, ptrdiff_t sb,
                 ptrdiff_t len, double* out) {
    Series as(a, len, sa), bs(b, len, sb);
    const double* pa = as.data();
    const double* pb = bs.data();
    const Plan plan(w);
    // aa and bb feed only the residue_spread test, not the correlation itself.
    std::vector<double> ab(static_cast<std::size_t>(len)), aa(static_cast<std::size_t>(len)),
        bb(static_cast<std::size_t>(len));
    for (ptrdiff_t i = 0; i < len; ++i) {
        ab[i] = pa[i] * pb[i];
        aa[i] = pa[i] * pa[i];
        bb[i] = pb[i] * pb[i];
    }
    const double dw = static_cast<double>(w);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) {
        double ma[kTile], mb[kTile], mab[kTile], sda[kTile], sdb[kTile], maa[kTile], mbb[kTile];
        tile_mean(plan, pa + k0, T, w, ma);
        tile_mean(plan, pb + k0, T, w, mb);
        tile_mean(plan, ab.data() + k0, T, w, mab);
        tile_mean(plan, aa.data() + k0, T, w, maa);
        tile_mean(plan, bb.data() + k0, T, w, mbb);
        tile_std(plan, pa + k0, T, w, ma, sda);
        tile_std(plan, pb + k0, T, w, mb, sdb);
        // The formula runs on every window, residue ones too, so that its
        // floating-point flags are raised as numpy's would be.
        for (ptrdiff_t t = 0; t < T; ++t)
            out[k0 + t] = (mab[t] - ma[t] * mb[t]) / (sda[t] * sdb[t]);
        // residue_spread gets each series' squared two-pass sd, its mean of squares and w; a
        // window it flags for either series gets NaN in place of the formula's result.
        for (ptrdiff_t t = 0; t < T; ++t)
            if (residue_spread(sda[t] * sda[t], maa[t], dw) | residue_spread(sdb[t] * sdb[t], mbb[t], dw))
                out[k0 + t] = nan;
    });
}

// Slope of y on x, (sum xy - w mx my)/(sum xx - w mx^2): x 1, 2, 3 with y 2, 4, 6 gives (28 -
// 24)/(14 - 12) = 2.
VELMORA_CLONES
void regression(ptrdiff_t w, const double* x, ptrdiff_t sx, const double* y, ptrdiff_t sy,
                ptrdiff_t len, double* out) {
    Series xs(x, len, sx), ys(y, len, sy);
    const double* px = xs.data();
    const double* py = ys.data();
    const Plan plan(w);
    std::vector<double> xy(static_cast<std::size_t>(len)), xx(static_cast<std::size_t>(len));
    for (ptrdiff_t i = 0; i < len; ++i) {
        xy[i] = px[i] * py[i];
        xx[i] = px[i] * px[i];
    }
    const double dw = static_cast<double>(w);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for_tiles(len - w + 1, [&](ptrdiff_t k0, ptrdiff_t T) {
        double mx[kTile], my[kTile], sxy[kTile], sxx[kTile];
        tile_mean(plan, px + k0, T, w, mx);
        tile_mean(plan, py + k0, T, w, my);
        const double* pxy = xy.data() + k0;
        const double* pxx = xx.data() + k0;
        sliding_sums(plan, pxy, T, sxy);
        sliding_sums(plan, pxx, T, sxx);
        // den is kept for the check below: den/w is the population variance of x, and sxx/w its
        // mean of squares.
        double den[kTile];
        for (ptrdiff_t t = 0; t < T; ++t) {
            double num = sxy[t] - mx[t] * my[t] * dw;
            den[t] = sxx[t] - mx[t] * mx[t] * dw;
            out[k0 + t] = num / den[t];
        }
        // after the formula, as in correlation
        for (ptrdiff_t t = 0; t < T; ++t)
            if (residue_spread(den[t] / dw, sxx[t] / dw, dw)) out[k0 + t] = nan;
    });
}

}  // namespace velmora::rolling
