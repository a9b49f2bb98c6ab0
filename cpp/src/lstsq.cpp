#include "velmora/lstsq.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "velmora/parallel.hpp"

namespace velmora::lstsq {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// numpy's default relative cut-off of pinv.
constexpr double kRcond = 1e-15;

// Per-thread buffers, reused from date to date.
struct Work {
    std::vector<std::ptrdiff_t> rows;  // usable stocks of the date
    std::vector<std::ptrdiff_t> cols;  // kept regressors
    RowMatrix X;
    Vector yv;
};

thread_local Work work_of_thread;
[[maybe_unused]] const bool touched = parallel::at_thread_start([] { parallel::touch(work_of_thread); });

// The norm of `values`, scaled only when the sum of squares over- or underflows.
double norm(const Vector& values) {
    const double squares = values.squaredNorm();
    return squares > 1e-280 && squares < 1e280 ? std::sqrt(squares) : values.blueNorm();
}

// Sets to 0 the residuals `res` of `w.yv` whose exact value is 0 but which the
// fit left as rounding noise: those within `rounding` x |y| of 0, y the values
// whose residuals are finite. That noise follows the values' level, so when the
// kept columns span a constant (the residuals are then those of the centred
// values) such a residual is kept unless the fit of the centred values, on the
// same `solve`, puts it within `rounding` x their norm of 0 too: a common
// offset of the values then zeroes nothing more.
template <class Solve>
void zero_rounding(Vector& res, const Work& w, double rounding, std::ptrdiff_t kk, const Solve& solve) {
    const std::ptrdiff_t n = res.size();
    Vector finite = w.yv;
    for (std::ptrdiff_t a = 0; a < n; ++a)
        if (!std::isfinite(res[a])) finite[a] = 0.0;
    const double bound = rounding * norm(finite);
    std::vector<std::ptrdiff_t> small;
    for (std::ptrdiff_t a = 0; a < n; ++a)
        if (res[a] != 0.0 && std::abs(res[a]) <= bound) small.push_back(a);
    if (small.empty()) return;
    const double centre = w.yv.mean();
    if (kk > 0 && std::isfinite(centre)) {
        Matrix b(n, 2);
        b.col(0).setOnes();
        b.col(1) = w.yv.array() - centre;
        const Matrix coef = solve(b);
        const Vector off = b.col(0) - w.X * coef.col(0);
        if (coef.allFinite() && norm(off) <= rounding * std::sqrt(static_cast<double>(n))) {
            const double centred = rounding * norm(b.col(1));
            for (std::ptrdiff_t a : small)
                if (std::abs(b(a, 1) - w.X.row(a).dot(coef.col(1))) <= centred) res[a] = 0.0;
            return;
        }
    }
    for (std::ptrdiff_t a : small) res[a] = 0.0;
}

// Whether the fit of `X` (n x k', every value finite) is exact: no more rows
// than its rank, so y lies in the span of its columns and every residual is 0.
// The rank is counted on the singular values of X itself, with numpy's
// matrix_rank cut-off (largest x max(n, k') x eps): the fit through X'X squares
// the conditioning and can leave noise far above the rounding rule there.
bool exact_fit(const RowMatrix& X) {
    const std::ptrdiff_t n = X.rows();
    const std::ptrdiff_t kk = X.cols();
    if (n == 0 || n > kk) return false;
    const Eigen::JacobiSVD<RowMatrix> svd(X);
    const Vector& s = svd.singularValues();
    return s[n - 1] > s[0] * static_cast<double>(kk) * std::numeric_limits<double>::epsilon();
}

// Fits one date; false when a usable value is infinite (the date is left to the caller).
bool fit_date(const Plane& y, const Cube& x, std::ptrdiff_t i, double* out, Work& w, double rounding) {
    const std::ptrdiff_t m = y.cols;
    const std::ptrdiff_t k = x.n2;
    const double* yrow = y.data + i * y.row_stride;
    const double* xrow = x.data + i * x.s0;
    std::fill(out, out + m, kNaN);

    w.rows.clear();
    for (std::ptrdiff_t j = 0; j < m; ++j) {
        if (std::isnan(yrow[j * y.col_stride])) continue;
        const double* xj = xrow + j * x.s1;
        bool usable = true;
        for (std::ptrdiff_t r = 0; r < k; ++r)
            if (std::isnan(xj[r * x.s2])) {
                usable = false;
                break;
            }
        if (usable) w.rows.push_back(j);
    }
    const auto n = static_cast<std::ptrdiff_t>(w.rows.size());
    if (n == 0) return true;

    bool finite = true;
    w.cols.clear();
    for (std::ptrdiff_t r = 0; r < k; ++r) {
        bool all_zero = true;
        for (std::ptrdiff_t j : w.rows) {
            const double v = xrow[j * x.s1 + r * x.s2];
            if (v != 0.0) all_zero = false;
            if (std::isinf(v)) finite = false;
        }
        if (!all_zero) w.cols.push_back(r);
    }
    w.yv.resize(n);
    for (std::ptrdiff_t a = 0; a < n; ++a) {
        const double v = yrow[w.rows[a] * y.col_stride];
        if (std::isinf(v)) finite = false;
        w.yv[a] = v;
    }
    if (!finite) return false;

    const auto kk = static_cast<std::ptrdiff_t>(w.cols.size());
    if (kk == 0) {
        Vector res = w.yv;
        if (rounding > 0.0) zero_rounding(res, w, rounding, 0, [](const Matrix& b) { return b; });
        for (std::ptrdiff_t a = 0; a < n; ++a) out[w.rows[a]] = res[a];
        return true;
    }
    w.X.resize(n, kk);
    for (std::ptrdiff_t a = 0; a < n; ++a) {
        const double* xj = xrow + w.rows[a] * x.s1;
        double* dst = w.X.row(a).data();
        for (std::ptrdiff_t c = 0; c < kk; ++c) dst[c] = xj[w.cols[c] * x.s2];
    }
    // An exact fit has every residual 0. Its test, an SVD of X that costs more
    // than the fit, runs only where it can change the outcome: a date whose
    // products overflow, or whose fit leaves a residual other than +0.
    const auto zero_if_exact = [&] {
        if (!exact_fit(w.X)) return false;
        for (std::ptrdiff_t a = 0; a < n; ++a) out[w.rows[a]] = 0.0;
        return true;
    };

    // pinv of the symmetric X'X through its eigen-decomposition: the singular
    // values are the absolute eigenvalues.
    Matrix xtx = Matrix::Zero(kk, kk);
    xtx.selfadjointView<Eigen::Lower>().rankUpdate(w.X.transpose());
    // Products that overflow take numpy's road too, with numpy's outcome,
    // unless the fit is exact.
    if (!xtx.triangularView<Eigen::Lower>().toDenseMatrix().allFinite()) return zero_if_exact();
    Eigen::SelfAdjointEigenSolver<Matrix> eig(xtx.selfadjointView<Eigen::Lower>());
    const Vector& lambda = eig.eigenvalues();
    const double largest = lambda.cwiseAbs().maxCoeff();
    const double cutoff = kRcond * largest;
    Vector inv(kk);
    for (std::ptrdiff_t c = 0; c < kk; ++c)
        inv[c] = std::abs(lambda[c]) > cutoff ? 1.0 / lambda[c] : 0.0;
    const Matrix& v = eig.eigenvectors();
    const Vector xty = w.X.transpose() * w.yv;
    if (!xty.allFinite()) return zero_if_exact();
    const Vector beta = v * (inv.asDiagonal() * (v.transpose() * xty));
    Vector res = w.yv - w.X * beta;
    if (rounding > 0.0)
        zero_rounding(res, w, rounding, kk, [&](const Matrix& b) -> Matrix {
            return v * (inv.asDiagonal() * (v.transpose() * (w.X.transpose() * b)));
        });
    if (n <= kk && std::any_of(res.begin(), res.end(), [](double r) { return r != 0.0 || std::signbit(r); }) &&
        zero_if_exact())
        return true;
    for (std::ptrdiff_t a = 0; a < n; ++a) out[w.rows[a]] = res[a];
    return true;
}

}  // namespace

std::vector<std::ptrdiff_t> residuals(const Plane& y, const Cube& x, double* out, double rounding) {
    const std::ptrdiff_t dates = y.rows;
    const std::ptrdiff_t m = y.cols;
    // 0: fitted, 1: left to the caller (an infinity), 2: out of memory.
    std::vector<unsigned char> state(static_cast<std::size_t>(dates), 0);
    const std::ptrdiff_t work = dates * m * (x.n2 + 1) * (x.n2 + 1);
    parallel::for_each(dates, work, [&](std::ptrdiff_t i) {
        try {
            if (!fit_date(y, x, i, out + i * m, work_of_thread, rounding)) state[static_cast<std::size_t>(i)] = 1;
        } catch (const std::bad_alloc&) {
            state[static_cast<std::size_t>(i)] = 2;
        }
    });
    std::vector<std::ptrdiff_t> deferred;
    for (std::ptrdiff_t i = 0; i < dates; ++i) {
        if (state[static_cast<std::size_t>(i)] == 2) throw std::bad_alloc();
        if (state[static_cast<std::size_t>(i)] == 1) deferred.push_back(i);
    }
    return deferred;
}

}  // namespace velmora::lstsq
