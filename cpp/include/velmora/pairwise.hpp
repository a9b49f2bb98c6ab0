#pragma once
// numpy's summation order, reproduced so that sums and means match numpy bit
// for bit: below 8 elements a plain loop, up to 128 eight interleaved
// accumulators combined as a tree, above that the halves summed recursively.
// This is the one definition of that order: pairwise_sum sums one sequence;
// row_sums and sliding_sums follow the same steps for many sums at once (the
// windows of a rolling kernel), for speed only, with the same bits.
#include <cstddef>
#include <cstring>
#include <vector>

namespace velmora::pairwise {

using std::ptrdiff_t;

// Longest run summed by the eight accumulators; longer runs are split.
constexpr ptrdiff_t kBlock = 128;

// Where a run of n > kBlock values is split: half, rounded down to a multiple of 8.
inline ptrdiff_t split(ptrdiff_t n) noexcept {
    ptrdiff_t n2 = n / 2;
    return n2 - n2 % 8;
}

// Sum of n doubles starting at `a`, `stride` elements apart (may be negative).
inline double pairwise_sum(const double* a, ptrdiff_t n, ptrdiff_t stride) noexcept {
    if (n < 8) {
        double res = 0.0;
        for (ptrdiff_t i = 0; i < n; ++i) res += a[i * stride];
        return res;
    }
    if (n <= kBlock) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j * stride];
        ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[(i + j) * stride];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i * stride];
        return res;
    }
    const ptrdiff_t n2 = split(n);
    return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

// np.add.reduce: the identity 0.0 plus the pairwise sum (turns -0.0 into 0.0).
inline double sum(const double* a, ptrdiff_t n, ptrdiff_t stride = 1) noexcept {
    return 0.0 + pairwise_sum(a, n, stride);
}

// Many sums at once: up to kTile sums of n terms each, sum t of the terms
// f(t, 0), ..., f(t, n - 1), every one in pairwise_sum's order. The sums
// advance in the innermost loop, so the compiler spreads neighbouring sums
// over the lanes of a vector register. Internal linkage: each unit compiles
// its own copy into its kernels' target clones, as if written there.
namespace {

constexpr ptrdiff_t kTile = 64;

// The same order as a postfix program over leaf blocks of at most kBlock
// values: {start, length} computes a block, {-1, 0} adds the top two results.
struct Op {
    ptrdiff_t start;
    ptrdiff_t len;
};

class Plan {
public:
    explicit Plan(ptrdiff_t n) { build(0, n); }
    const std::vector<Op>& ops() const { return ops_; }

private:
    void build(ptrdiff_t j0, ptrdiff_t n) {
        if (n <= kBlock) {
            ops_.push_back({j0, n});
            return;
        }
        const ptrdiff_t n2 = split(n);
        build(j0, n2);
        build(j0 + n2, n - n2);
        ops_.push_back({-1, 0});
    }
    std::vector<Op> ops_;
};

constexpr int kMaxDepth = 64;

// res[t] = pairwise_sum of f(t, j0), ..., f(t, j0 + n - 1), n <= kBlock: the
// leaf of pairwise_sum with the windows t innermost.
template <class F>
inline void tile_leaf(const F& f, ptrdiff_t T, ptrdiff_t j0, ptrdiff_t n, double* res) {
    if (n < 8) {
        for (ptrdiff_t t = 0; t < T; ++t) res[t] = 0.0;
        for (ptrdiff_t i = 0; i < n; ++i)
            for (ptrdiff_t t = 0; t < T; ++t) res[t] += f(t, j0 + i);
        return;
    }
    double r[8][kTile];
    for (int j = 0; j < 8; ++j)
        for (ptrdiff_t t = 0; t < T; ++t) r[j][t] = f(t, j0 + j);
    ptrdiff_t i = 8;
    for (; i < n - (n % 8); i += 8)
        for (int j = 0; j < 8; ++j)
            for (ptrdiff_t t = 0; t < T; ++t) r[j][t] += f(t, j0 + i + j);
    for (ptrdiff_t t = 0; t < T; ++t)
        res[t] = ((r[0][t] + r[1][t]) + (r[2][t] + r[3][t])) +
                 ((r[4][t] + r[5][t]) + (r[6][t] + r[7][t]));
    for (; i < n; ++i)
        for (ptrdiff_t t = 0; t < T; ++t) res[t] += f(t, j0 + i);
}

// np.add.reduce along the window axis: the identity 0.0 plus the pairwise sum.
template <class F>
inline void row_sums(const Plan& plan, const F& f, ptrdiff_t T, double* out) {
    const std::vector<Op>& ops = plan.ops();
    if (ops.size() == 1) {
        tile_leaf(f, T, ops[0].start, ops[0].len, out);
    } else {
        double stack[kMaxDepth][kTile];
        int sp = 0;
        for (const Op& op : ops) {
            if (op.start >= 0) {
                tile_leaf(f, T, op.start, op.len, stack[sp++]);
            } else {
                --sp;
                for (ptrdiff_t t = 0; t < T; ++t) stack[sp - 1][t] += stack[sp][t];
            }
        }
        for (ptrdiff_t t = 0; t < T; ++t) out[t] = stack[0][t];
    }
    for (ptrdiff_t t = 0; t < T; ++t) out[t] = 0.0 + out[t];
}

// Eight consecutive windows as one vector (GCC/Clang vector extension, lowered
// to whatever the target offers): lane l follows window l's own sequence of
// numpy's pairwise steps, so the sums stay exact while the accumulators stay
// in registers.
typedef double Lanes __attribute__((vector_size(64)));
constexpr ptrdiff_t kLanes = 8;

// Vectors pass by reference only, so no function's ABI depends on the target.
inline void load_lanes(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }

// The pairwise sum of term(j0), ..., term(j0 + n - 1), n <= kBlock, where
// term(j, v) sets v to the eight windows' j-th terms.
template <class Term>
inline void leaf_lanes(const Term& term, ptrdiff_t j0, ptrdiff_t n, Lanes& acc) {
    Lanes v;
    if (n < 8) {
        acc = Lanes{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        for (ptrdiff_t i = 0; i < n; ++i) {
            term(j0 + i, v);
            acc += v;
        }
        return;
    }
    Lanes r0, r1, r2, r3, r4, r5, r6, r7;
    term(j0, r0);
    term(j0 + 1, r1);
    term(j0 + 2, r2);
    term(j0 + 3, r3);
    term(j0 + 4, r4);
    term(j0 + 5, r5);
    term(j0 + 6, r6);
    term(j0 + 7, r7);
    ptrdiff_t i = 8;
    for (; i < n - (n % 8); i += 8) {
        term(j0 + i, v);
        r0 += v;
        term(j0 + i + 1, v);
        r1 += v;
        term(j0 + i + 2, v);
        r2 += v;
        term(j0 + i + 3, v);
        r3 += v;
        term(j0 + i + 4, v);
        r4 += v;
        term(j0 + i + 5, v);
        r5 += v;
        term(j0 + i + 6, v);
        r6 += v;
        term(j0 + i + 7, v);
        r7 += v;
    }
    acc = ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7));
    for (; i < n; ++i) {
        term(j0 + i, v);
        acc += v;
    }
}

// The eight windows' sums of their terms, before the final 0.0 is added.
template <class Term>
inline void sum_lanes(const Plan& plan, const Term& term, Lanes& sum) {
    const std::vector<Op>& ops = plan.ops();
    if (ops.size() == 1) {
        leaf_lanes(term, 0, ops[0].len, sum);
        return;
    }
    Lanes stack[kMaxDepth];
    int sp = 0;
    for (const Op& op : ops) {
        if (op.start >= 0) {
            leaf_lanes(term, op.start, op.len, stack[sp++]);
        } else {
            --sp;
            stack[sp - 1] += stack[sp];
        }
    }
    sum = stack[0];
}

// row_sums, eight sums at a time in vector lanes where lane_term(t0, j, v)
// sets v to the terms f(t0, j), ..., f(t0 + 7, j); f itself for the rest.
template <class LaneTerm, class F>
inline void row_sums_lanes(const Plan& plan, const LaneTerm& lane_term, const F& f, ptrdiff_t T, double* out) {
    ptrdiff_t t0 = 0;
    for (; t0 + kLanes <= T; t0 += kLanes) {
        Lanes s;
        sum_lanes(plan, [&lane_term, t0](ptrdiff_t j, Lanes& v) { lane_term(t0, j, v); }, s);
        for (ptrdiff_t l = 0; l < kLanes; ++l) out[t0 + l] = 0.0 + s[l];
    }
    if (t0 < T)
        row_sums(plan, [&f, t0](ptrdiff_t t, ptrdiff_t j) { return f(t0 + t, j); }, T - t0, out + t0);
}

// Window sums of p[t .. t + w - 1] for t < T, as np.add.reduce gives them.
inline void sliding_sums(const Plan& plan, const double* p, ptrdiff_t T, double* out) {
    row_sums_lanes(
        plan, [p](ptrdiff_t t0, ptrdiff_t j, Lanes& v) { load_lanes(v, p + t0 + j); },
        [p](ptrdiff_t t, ptrdiff_t j) { return p[t + j]; }, T, out);
}

}  // namespace

}  // namespace velmora::pairwise
